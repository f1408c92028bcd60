/*
 * Turns the projection records of a LAS file into one descriptive text, and sorts such texts into
 * groups that mean the same system. Reading collects the raw payloads first and then takes the
 * best form on offer: WKT, an EPSG code built from the GeoTIFF keys, or a plain listing of those
 * keys. Grouping hands PROJ the texts it may be able to read and falls back on exact text for the
 * others. The two halves share no state, and the PROJ context lives only as long as one grouping
 * call.
 */
#include "LasCoordinateSystem.h"

#include "Scalars.h"

#include <proj.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace tlxtool {

namespace {

// A WKT text is a few kilobytes; the cap bounds what a lying length can cost.
constexpr uint64_t kMaxProjectionPayload = 1 << 20;

constexpr uint16_t kWktRecord = 2112;
constexpr uint16_t kGeoKeysRecord = 34735, kGeoDoublesRecord = 34736, kGeoAsciiRecord = 34737;

// GeoTIFF keys that carry meaning for the comparison, and the citations that
// only name things.
constexpr uint16_t kModelTypeKey = 1024, kGeographicTypeKey = 2048, kProjectedTypeKey = 3072,
                   kVerticalTypeKey = 4096;
// DescribeGeoKeys leaves these out, so that files differing only in the wording of a name get the
// same text.
constexpr uint16_t kCitationKeys[] = {1026, 2049, 3073, 4097};
constexpr uint16_t kModelGeographic = 2;
constexpr uint16_t kUserDefined = 32767;

// Raw payloads by kind; an empty vector means that no usable record has been found.
struct TProjectionRecords {
  std::vector<uint8_t> Wkt, Keys, Doubles, Ascii;
};

// The result points into aRecords, so the caller fills the right payload in place; nullptr marks a
// record that is of no interest here.
std::vector<uint8_t> *RecordOfKind(TProjectionRecords &aRecords, uint16_t aId) {
  switch (aId) {
  case kWktRecord:
    return &aRecords.Wkt;
  case kGeoKeysRecord:
    return &aRecords.Keys;
  case kGeoDoublesRecord:
    return &aRecords.Doubles;
  case kGeoAsciiRecord:
    return &aRecords.Ascii;
  default:
    return nullptr;
  }
}

// The first record of each kind (LAS 1.4 files may repeat the WKT after the points).
TProjectionRecords ReadProjectionRecords(TInputFile &aFile, const TLasRecordArea &aArea) {
  TProjectionRecords records;
  ForEachLasRecord(aFile, aArea, [&](const TLasVariableRecord &aRecord) {
    std::vector<uint8_t> *target = RecordOfKind(records, aRecord.Id);
    // An empty target means the kind is still wanted. A record that is too large, or that is
    // cleared below after a short read, therefore leaves room for a later one of its kind.
    if (aRecord.User != "LASF_Projection" || target == nullptr || !target->empty() ||
        aRecord.PayloadLength > kMaxProjectionPayload)
      return;
    target->resize(static_cast<std::size_t>(aRecord.PayloadLength));
    aFile.Seek(aRecord.PayloadOffset);
    if (aFile.ReadSome(target->data(), target->size()) != target->size())
      target->clear();
  });
  return records;
}

// Padding would make equal texts compare as different. A payload of nothing but NULs becomes "",
// which lets the caller go on to the GeoTIFF keys.
std::string WithoutTrailingNuls(const std::vector<uint8_t> &aPayload) {
  std::string_view text(reinterpret_cast<const char *>(aPayload.data()), aPayload.size());
  while (!text.empty() && text.back() == '\0')
    text.remove_suffix(1);
  return std::string(text);
}

// With Location 0, Value is the value itself. Otherwise Location is the id of the record that
// holds it, and Value is the index of the first of Count items there. The fields stand in the
// order of the shorts in the directory, which ParseGeoKeys relies on.
struct TGeoKey {
  uint16_t Id, Location, Count, Value;
};

// The key directory: a header of four shorts (the last the key count), then
// four shorts per key. Keys beyond the record are left out.
std::vector<TGeoKey> ParseGeoKeys(const std::vector<uint8_t> &aKeys) {
  std::vector<TGeoKey> keys;
  if (aKeys.size() < 8)
    return keys;
  // The declared count is capped by the whole entries present: a record of 30 bytes has room for
  // 30 / 8 - 1 = 2 keys. The size check above keeps the subtraction from wrapping.
  const std::size_t count = std::min<std::size_t>(LoadLE<uint16_t>(aKeys.data() + 6), aKeys.size() / 8 - 1);
  for (std::size_t k = 1; k <= count; ++k) {
    const uint8_t *at = aKeys.data() + 8 * k;
    keys.push_back({LoadLE<uint16_t>(at), LoadLE<uint16_t>(at + 2), LoadLE<uint16_t>(at + 4), LoadLE<uint16_t>(at + 6)});
  }
  // Files that list the same keys in another order then get the same description.
  std::sort(keys.begin(), keys.end(), [](const TGeoKey &a, const TGeoKey &b) { return a.Id < b.Id; });
  return keys;
}

// A key whose value lies in another record counts as absent, since codes are stored in the key
// itself.
std::optional<uint16_t> KeyValue(const std::vector<TGeoKey> &aKeys, uint16_t aId) {
  for (const TGeoKey &key : aKeys)
    if (key.Id == aId && key.Location == 0)
      return key.Value;
  return std::nullopt;
}

// GeoTIFF uses 0 for undefined and 32767 for user-defined, so neither names an EPSG entry.
bool IsEpsgCode(std::optional<uint16_t> aCode) { return aCode && *aCode != 0 && *aCode != kUserDefined; }

// "EPSG:2994", "EPSG:2994+5703"; empty when the keys name no EPSG system.
std::string EpsgOf(const std::vector<TGeoKey> &aKeys) {
  const std::optional<uint16_t> model = KeyValue(aKeys, kModelTypeKey);
  std::optional<uint16_t> code = KeyValue(aKeys, kProjectedTypeKey);
  if ((model && *model == kModelGeographic) || !IsEpsgCode(code))
    code = KeyValue(aKeys, kGeographicTypeKey);
  if (!IsEpsgCode(code))
    return "";
  std::string system = "EPSG:" + std::to_string(*code);
  // A vertical code is only ever added to a horizontal one; alone it gives no EPSG text and shows
  // up in the key listing instead.
  if (const std::optional<uint16_t> vertical = KeyValue(aKeys, kVerticalTypeKey); IsEpsgCode(vertical))
    system += "+" + std::to_string(*vertical);
  return system;
}

// "GeoTIFF 1024=1 2057=6378137 ...": each key with its value, wherever it is kept.
std::string DescribeGeoKeys(const std::vector<TGeoKey> &aKeys, const TProjectionRecords &aRecords) {
  std::string text = "GeoTIFF";
  for (const TGeoKey &key : aKeys) {
    if (std::find(std::begin(kCitationKeys), std::end(kCitationKeys), key.Id) != std::end(kCitationKeys))
      continue;
    text += " " + std::to_string(key.Id) + "=";
    if (key.Location == 0) {
      text += std::to_string(key.Value);
    } else if (key.Location == kGeoDoublesRecord) {
      // Value counts doubles, not bytes, and the loop stops at the last whole one. Value 2 and
      // Count 3 in a record of 32 bytes give the doubles at bytes 16 and 24, and the third is
      // dropped.
      for (std::size_t k = key.Value; k < std::size_t{key.Value} + key.Count && 8 * k + 8 <= aRecords.Doubles.size(); ++k) {
        char number[32];
        // Seventeen significant digits keep different finite doubles different in the text. The
        // longest number with its comma takes 25 characters, which fits the array.
        std::snprintf(number, sizeof(number), "%s%.17g", k == key.Value ? "" : ",",
                      LoadLE<double>(aRecords.Doubles.data() + 8 * k));
        text += number;
      }
    } else if (key.Location == kGeoAsciiRecord) {
      // Both ends are clamped to the record, so a key pointing past it gives a shorter or empty
      // text.
      const std::size_t begin = std::min<std::size_t>(key.Value, aRecords.Ascii.size());
      const std::size_t end = std::min<std::size_t>(begin + key.Count, aRecords.Ascii.size());
      std::string value(aRecords.Ascii.begin() + static_cast<std::ptrdiff_t>(begin),
                        aRecords.Ascii.begin() + static_cast<std::ptrdiff_t>(end));
      // GeoTIFF closes its ASCII values with '|'; terminators are dropped so that they do not
      // affect the comparison of texts.
      while (!value.empty() && (value.back() == '|' || value.back() == '\0'))
        value.pop_back();
      text += "'" + value + "'";
    } else {
      text += "?";
    }
  }
  return text;
}

// ---- comparing through PROJ ---------------------------------------------------

struct TProjContextDeleter {
  void operator()(PJ_CONTEXT *aContext) const { proj_context_destroy(aContext); }
};
struct TProjDeleter {
  void operator()(PJ *aObject) const { proj_destroy(aObject); }
};
using TProjContext = std::unique_ptr<PJ_CONTEXT, TProjContextDeleter>;
using TProjObject = std::unique_ptr<PJ, TProjDeleter>;

// Checks only the opening keyword after white space, in capitals and with its bracket directly
// behind; whether the rest is valid is left to PROJ.
bool LooksLikeWkt(const std::string &aText) {
  static constexpr std::string_view kKeywords[] = {"PROJCS[", "GEOGCS[", "GEOCCS[", "COMPD_CS[", "VERT_CS[",
                                                   "PROJCRS[", "GEOGCRS[", "GEODCRS[", "COMPOUNDCRS[", "VERTCRS[",
                                                   "BOUNDCRS[", "ENGCRS[", "LOCAL_CS["};
  const std::size_t start = aText.find_first_not_of(" \t\r\n");
  if (start == std::string::npos)
    return false;
  const std::string_view text = std::string_view(aText).substr(start);
  return std::any_of(std::begin(kKeywords), std::end(kKeywords),
                     [&](std::string_view aKeyword) { return text.substr(0, aKeyword.size()) == aKeyword; });
}

// The system PROJ reads from a description; nullptr when it reads none (the
// description is then compared as text).
TProjObject ReadSystem(PJ_CONTEXT *aContext, const std::string &aText) {
  PJ *system = nullptr;
  if (LooksLikeWkt(aText)) {
    const char *const options[] = {"STRICT=NO", nullptr};
    // PROJ hands both lists over to the caller, so they are freed even though nobody reads them.
    PROJ_STRING_LIST warnings = nullptr, errors = nullptr;
    system = proj_create_from_wkt(aContext, aText.c_str(), options, &warnings, &errors);
    proj_string_list_destroy(warnings);
    proj_string_list_destroy(errors);
  } else if (aText.rfind("EPSG:", 0) == 0 && aText.find_first_not_of("0123456789+", 5) == std::string::npos) {
    // proj_create accepts many other kinds of text, so only digits and plus signs may follow the
    // prefix. "EPSG:2994+5703" passes, a "GeoTIFF ..." listing does not.
    system = proj_create(aContext, aText.c_str());
  }
  // PROJ can also return objects that are not coordinate systems, such as operations; these count
  // as unread.
  if (system != nullptr && proj_is_crs(system) == 0) {
    proj_destroy(system);
    system = nullptr;
  }
  return TProjObject(system);
}

void Quietly(void *, int, const char *) {}

} // namespace

std::string ReadLasCoordinateSystem(TInputFile &aFile, const TLasRecordArea &aArea) {
  const TProjectionRecords records = ReadProjectionRecords(aFile, aArea);
  if (const std::string wkt = WithoutTrailingNuls(records.Wkt); !wkt.empty())
    return wkt;
  const std::vector<TGeoKey> keys = ParseGeoKeys(records.Keys);
  if (keys.empty())
    return "";
  const std::string epsg = EpsgOf(keys);
  return epsg.empty() ? DescribeGeoKeys(keys, records) : epsg;
}

std::vector<std::size_t> GroupCoordinateSystems(const std::vector<std::string> &aSystems) {
  std::vector<std::size_t> groups(aSystems.size(), kNoCoordinateSystem);
  // Declared before the list of systems, so that it is destroyed after the PROJ objects created in
  // it.
  TProjContext context(proj_context_create());
  if (context)
    proj_log_func(context.get(), nullptr, Quietly); // PROJ would otherwise write its complaints to stderr
  std::vector<TProjObject> found;                   // the system of each group's first description
  std::map<std::string, std::size_t> byText;        // each distinct text is read once
  for (std::size_t i = 0; i < aSystems.size(); ++i) {
    const std::string &text = aSystems[i];
    if (text.empty())
      continue;
    // This is also the only way two descriptions PROJ cannot read come together, because a null
    // system matches nothing below.
    if (const auto known = byText.find(text); known != byText.end()) {
      groups[i] = known->second;
      continue;
    }
    TProjObject system = context ? ReadSystem(context.get(), text) : nullptr;
    // The value found.size() means no match yet: it keeps the loop going and afterwards calls for
    // a new group. If PROJ finds B equivalent to A, the texts A, "", A, B get 0,
    // kNoCoordinateSystem, 0, 0.
    std::size_t group = found.size();
    for (std::size_t g = 0; g < found.size() && group == found.size(); ++g)
      if (system && found[g] &&
          proj_is_equivalent_to_with_ctx(context.get(), system.get(), found[g].get(),
                                         PJ_COMP_EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS) != 0)
        group = g;
    // A null system is stored as well, so that an index into found remains the group's number.
    if (group == found.size())
      found.push_back(std::move(system));
    byText.emplace(text, group);
    groups[i] = group;
  }
  return groups;
}

} // namespace tlxtool
