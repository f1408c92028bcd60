// A small E57 writer of the tests' own, shared with the benchmark and the fuzz
// seeds: scans of any record layout (floats, integers and scaled integers of any
// bit width), poses, limits, several scans, multi-packet sections whose fields
// are cut into packets at different places, empty and index packets, and files
// of any size written page by page.
//
// It writes what the format describes and nothing more: it is the reader's
// counterpart for fixtures, not a general E57 writer (no images, no codecs other
// than bit packing, no string fields).
#pragma once

#include "Crc32c.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace e57test {

constexpr uint64_t kPageSize = 1024;
constexpr uint64_t kPagePayload = 1020;

inline uint64_t PhysicalOf(uint64_t aLogical) { return aLogical / kPagePayload * kPageSize + aLogical % kPagePayload; }

enum class TKind { Float32,
                   Float64,
                   Integer,
                   ScaledInteger };

struct TField {
  std::string Name;
  TKind Kind = TKind::Float64;
  int64_t Minimum = 0, Maximum = 0; // integers
  double Scale = 1, Offset = 0;     // scaled integers

  unsigned Bits() const {
    if (Kind == TKind::Float32)
      return 32;
    if (Kind == TKind::Float64)
      return 64;
    return static_cast<unsigned>(std::bit_width(static_cast<uint64_t>(Maximum) - static_cast<uint64_t>(Minimum)));
  }
};

inline TField Float32Field(std::string aName) { return {std::move(aName), TKind::Float32}; }
inline TField Float64Field(std::string aName) { return {std::move(aName), TKind::Float64}; }
inline TField IntegerField(std::string aName, int64_t aMinimum, int64_t aMaximum) {
  return {std::move(aName), TKind::Integer, aMinimum, aMaximum};
}
inline TField ScaledField(std::string aName, int64_t aMinimum, int64_t aMaximum, double aScale, double aOffset) {
  return {std::move(aName), TKind::ScaledInteger, aMinimum, aMaximum, aScale, aOffset};
}

struct TPose {
  double W = 1, X = 0, Y = 0, Z = 0; // rotation quaternion
  double Translation[3] = {0, 0, 0};
};

struct TLimits {
  double Low = 0, High = 0;
};

struct TScan {
  std::string Name;
  std::vector<TField> Fields;
  uint64_t RecordCount = 0;
  // Fills one value per field for record aIndex: the value of a float, the
  // stored integer of an Integer or ScaledInteger field.
  std::function<void(uint64_t aIndex, double *aValues)> Record;
  std::optional<TPose> Pose;
  std::optional<TLimits> IntensityLimits;
  std::optional<std::array<TLimits, 3>> ColorLimits;
  uint32_t RecordsPerPacket = 1024;
  // Fields take different numbers of records per packet (alternating around
  // RecordsPerPacket), so that their streams are out of step.
  bool Staggered = false;
  // An empty packet and an index packet after the first data packet.
  bool ExtraPackets = false;
};

// Where the parts of a written file lie (logical offsets).
struct TLayout {
  std::vector<uint64_t> Sections;     // each scan's section header
  std::vector<uint64_t> FirstPackets; // each scan's first data packet
  uint64_t Xml = 0, XmlLength = 0;
  uint64_t PhysicalLength = 0;
};

namespace detail {

// Where the physical file goes: appended, and read and rewritten for patches.
class TSink {
public:
  virtual ~TSink() = default;
  virtual void Append(const uint8_t *aBytes, std::size_t aCount) = 0;
  virtual void ReadAt(uint64_t aOffset, uint8_t *aOut, std::size_t aCount) = 0;
  virtual void WriteAt(uint64_t aOffset, const uint8_t *aBytes, std::size_t aCount) = 0;
};

class TMemorySink final : public TSink {
public:
  void Append(const uint8_t *aBytes, std::size_t aCount) override { Bytes.insert(Bytes.end(), aBytes, aBytes + aCount); }
  void ReadAt(uint64_t aOffset, uint8_t *aOut, std::size_t aCount) override {
    std::memcpy(aOut, Bytes.data() + aOffset, aCount);
  }
  void WriteAt(uint64_t aOffset, const uint8_t *aBytes, std::size_t aCount) override {
    std::memcpy(Bytes.data() + aOffset, aBytes, aCount);
  }
  std::vector<uint8_t> Bytes;
};

class TFileSink final : public TSink {
public:
  explicit TFileSink(const std::string &aPath) : FFile(std::fopen(aPath.c_str(), "w+b")) {
    if (FFile == nullptr)
      throw std::runtime_error("cannot create " + aPath);
  }
  ~TFileSink() override {
    if (FFile != nullptr)
      std::fclose(FFile);
  }
  void Append(const uint8_t *aBytes, std::size_t aCount) override {
    Check(std::fseek(FFile, 0, SEEK_END) == 0 && std::fwrite(aBytes, 1, aCount, FFile) == aCount);
  }
  void ReadAt(uint64_t aOffset, uint8_t *aOut, std::size_t aCount) override {
    Check(std::fseek(FFile, static_cast<long>(aOffset), SEEK_SET) == 0 && std::fread(aOut, 1, aCount, FFile) == aCount);
  }
  void WriteAt(uint64_t aOffset, const uint8_t *aBytes, std::size_t aCount) override {
    Check(std::fseek(FFile, static_cast<long>(aOffset), SEEK_SET) == 0 && std::fwrite(aBytes, 1, aCount, FFile) == aCount);
  }
  void Close() {
    const bool closed = std::fclose(FFile) == 0;
    FFile = nullptr;
    Check(closed);
  }

private:
  static void Check(bool aOk) {
    if (!aOk)
      throw std::runtime_error("cannot write the E57 fixture");
  }
  std::FILE *FFile;
};

inline void Seal(uint8_t *aPage) {
  const uint32_t crc = tlxtool::Crc32c(aPage, kPagePayload);
  for (int k = 0; k < 4; ++k) // stored most significant byte first
    aPage[kPagePayload + static_cast<std::size_t>(k)] = static_cast<uint8_t>(crc >> (24 - 8 * k));
}

// Logical bytes in, sealed pages out.
class TPagedWriter {
public:
  explicit TPagedWriter(TSink &aSink) : FSink(aSink) {}

  uint64_t Logical() const { return FFlushedPages * kPagePayload + FFill; }

  void Append(const void *aBytes, std::size_t aCount) {
    const auto *bytes = static_cast<const uint8_t *>(aBytes);
    while (aCount > 0) {
      const std::size_t part = std::min<std::size_t>(aCount, kPagePayload - FFill);
      std::memcpy(FPage.data() + FFill, bytes, part);
      FFill += part, bytes += part, aCount -= part;
      if (FFill == kPagePayload)
        Flush();
    }
  }
  template <typename T>
  void Put(T aValue) { Append(&aValue, sizeof(T)); }
  void Zeros(std::size_t aCount) {
    static constexpr uint8_t kZeros[64] = {};
    for (; aCount > 0; aCount -= std::min<std::size_t>(aCount, sizeof(kZeros)))
      Append(kZeros, std::min<std::size_t>(aCount, sizeof(kZeros)));
  }

  // Overwrites logical bytes already appended, resealing their pages.
  void Patch(uint64_t aLogical, const void *aBytes, std::size_t aCount) {
    const auto *bytes = static_cast<const uint8_t *>(aBytes);
    while (aCount > 0) {
      const uint64_t page = aLogical / kPagePayload;
      const std::size_t inPage = static_cast<std::size_t>(aLogical % kPagePayload);
      const std::size_t part = std::min<std::size_t>(aCount, kPagePayload - inPage);
      if (page == FFlushedPages) {
        std::memcpy(FPage.data() + inPage, bytes, part);
      } else {
        std::array<uint8_t, kPageSize> stored{};
        FSink.ReadAt(page * kPageSize, stored.data(), kPageSize);
        std::memcpy(stored.data() + inPage, bytes, part);
        Seal(stored.data());
        FSink.WriteAt(page * kPageSize, stored.data(), kPageSize);
      }
      aLogical += part, bytes += part, aCount -= part;
    }
  }
  template <typename T>
  void PatchValue(uint64_t aLogical, T aValue) { Patch(aLogical, &aValue, sizeof(T)); }

  // Pads the last page; the physical length.
  uint64_t Finish() {
    if (FFill > 0)
      Zeros(kPagePayload - FFill);
    return FFlushedPages * kPageSize;
  }

private:
  void Flush() {
    Seal(FPage.data());
    FSink.Append(FPage.data(), kPageSize);
    ++FFlushedPages;
    FFill = 0;
  }

  TSink &FSink;
  std::array<uint8_t, kPageSize> FPage{};
  std::size_t FFill = 0;
  uint64_t FFlushedPages = 0;
};

// One field's bitstream, least significant bit first, handed out in whole bytes.
class TBitPacker {
public:
  void Put(uint64_t aValue, unsigned aBits) {
    if (aBits == 0)
      return;
    const unsigned space = 64 - FBits;
    FWord |= aValue << FBits;
    if (aBits < space) {
      FBits += aBits;
      return;
    }
    Emit(FWord);
    FWord = aBits > space ? aValue >> space : 0;
    FBits = aBits - space;
  }
  // The complete bytes so far (all of them, the last one padded, when aFinal).
  std::vector<uint8_t> &Take(bool aFinal) {
    while (FBits >= 8 || (aFinal && FBits > 0)) {
      FBytes.push_back(static_cast<uint8_t>(FWord));
      FWord >>= 8;
      FBits = FBits >= 8 ? FBits - 8 : 0;
    }
    return FBytes;
  }

private:
  void Emit(uint64_t aWord) {
    for (int k = 0; k < 8; ++k)
      FBytes.push_back(static_cast<uint8_t>(aWord >> (8 * k)));
  }
  std::vector<uint8_t> FBytes;
  uint64_t FWord = 0;
  unsigned FBits = 0;
};

inline uint64_t Stored(const TField &aField, double aValue) {
  if (aField.Kind == TKind::Float32) {
    const float value = static_cast<float>(aValue);
    return std::bit_cast<uint32_t>(value);
  }
  if (aField.Kind == TKind::Float64)
    return std::bit_cast<uint64_t>(aValue);
  const auto raw = static_cast<int64_t>(aValue);
  const unsigned bits = aField.Bits();
  const uint64_t mask = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  return (static_cast<uint64_t>(raw) - static_cast<uint64_t>(aField.Minimum)) & mask;
}

inline std::string Number(double aValue) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof(text), aValue).ptr;
  return std::string(text, end);
}

inline std::string FloatElement(const std::string &aName, double aValue) {
  return "<" + aName + " type=\"Float\">" + Number(aValue) + "</" + aName + ">";
}

inline std::string FieldXml(const TField &aField) {
  std::string xml = "<" + aField.Name;
  switch (aField.Kind) {
  case TKind::Float32:
    xml += " type=\"Float\" precision=\"single\"";
    break;
  case TKind::Float64:
    xml += " type=\"Float\" precision=\"double\"";
    break;
  case TKind::Integer:
  case TKind::ScaledInteger:
    xml += aField.Kind == TKind::Integer ? " type=\"Integer\"" : " type=\"ScaledInteger\"";
    xml += " minimum=\"" + std::to_string(aField.Minimum) + "\" maximum=\"" + std::to_string(aField.Maximum) + "\"";
    if (aField.Kind == TKind::ScaledInteger)
      xml += " scale=\"" + Number(aField.Scale) + "\" offset=\"" + Number(aField.Offset) + "\"";
    break;
  }
  return xml + "/>";
}

inline std::string ScanXml(const TScan &aScan, uint64_t aSectionPhysical) {
  std::string xml = "<vectorChild type=\"Structure\"><name type=\"String\"><![CDATA[" + aScan.Name + "]]></name>";
  if (aScan.Pose) {
    const TPose &pose = *aScan.Pose;
    xml += "<pose type=\"Structure\"><rotation type=\"Structure\">" + FloatElement("w", pose.W) +
           FloatElement("x", pose.X) + FloatElement("y", pose.Y) + FloatElement("z", pose.Z) +
           "</rotation><translation type=\"Structure\">" + FloatElement("x", pose.Translation[0]) +
           FloatElement("y", pose.Translation[1]) + FloatElement("z", pose.Translation[2]) + "</translation></pose>";
  }
  if (aScan.IntensityLimits)
    xml += "<intensityLimits type=\"Structure\">" + FloatElement("intensityMinimum", aScan.IntensityLimits->Low) +
           FloatElement("intensityMaximum", aScan.IntensityLimits->High) + "</intensityLimits>";
  if (aScan.ColorLimits) {
    static const char *const kChannels[] = {"Red", "Green", "Blue"};
    xml += "<colorLimits type=\"Structure\">";
    for (std::size_t k = 0; k < 3; ++k)
      xml += FloatElement(std::string("color") + kChannels[k] + "Minimum", (*aScan.ColorLimits)[k].Low) +
             FloatElement(std::string("color") + kChannels[k] + "Maximum", (*aScan.ColorLimits)[k].High);
    xml += "</colorLimits>";
  }
  xml += "<points type=\"CompressedVector\" fileOffset=\"" + std::to_string(aSectionPhysical) + "\" recordCount=\"" +
         std::to_string(aScan.RecordCount) + "\"><prototype type=\"Structure\">";
  for (const TField &field : aScan.Fields)
    xml += FieldXml(field);
  return xml + "</prototype><codecs type=\"Vector\" allowHeterogeneousChildren=\"1\"/></points></vectorChild>";
}

// Records aFirst.. of one field for a packet.
inline uint64_t RecordsOfField(const TScan &aScan, std::size_t aField, uint64_t aPacket) {
  if (!aScan.Staggered)
    return aScan.RecordsPerPacket;
  const uint64_t swing = std::min<uint64_t>(7 * aField, aScan.RecordsPerPacket - 1);
  return aPacket % 2 == 0 ? aScan.RecordsPerPacket + swing : aScan.RecordsPerPacket - swing;
}

inline void WritePacket(TPagedWriter &aOut, const std::vector<std::vector<uint8_t>> &aShares) {
  const std::size_t tableEnd = 6 + 2 * aShares.size();
  std::size_t length = tableEnd;
  for (const auto &share : aShares)
    length += share.size();
  const std::size_t padded = (length + 3) / 4 * 4;
  if (padded > 65536)
    throw std::length_error("an E57 data packet of " + std::to_string(padded) + " bytes; use fewer records per packet");
  aOut.Put<uint8_t>(1);
  aOut.Put<uint8_t>(0);
  aOut.Put<uint16_t>(static_cast<uint16_t>(padded - 1));
  aOut.Put<uint16_t>(static_cast<uint16_t>(aShares.size()));
  for (const auto &share : aShares)
    aOut.Put<uint16_t>(static_cast<uint16_t>(share.size()));
  for (const auto &share : aShares)
    aOut.Append(share.data(), share.size());
  aOut.Zeros(padded - length);
}

inline void WriteExtraPackets(TPagedWriter &aOut, uint64_t aFirstPacket) {
  aOut.Put<uint8_t>(2); // empty
  aOut.Put<uint8_t>(0);
  aOut.Put<uint16_t>(3);
  aOut.Put<uint8_t>(0); // index, one entry: record 0 in the first data packet
  aOut.Put<uint8_t>(0);
  aOut.Put<uint16_t>(31);
  aOut.Put<uint16_t>(1);
  aOut.Put<uint8_t>(0);
  aOut.Zeros(9);
  aOut.Put<uint64_t>(0);
  aOut.Put<uint64_t>(PhysicalOf(aFirstPacket));
}

// The data packets of one scan: each packet carries the next records of every
// field (as many as RecordsOfField says), a field's stream continuing across
// packets bit for bit.
inline void WritePackets(TPagedWriter &aOut, const TScan &aScan, uint64_t aFirstPacket) {
  const std::size_t fieldCount = aScan.Fields.size();
  std::vector<TBitPacker> packers(fieldCount);
  std::vector<uint64_t> cursor(fieldCount, 0);
  std::vector<double> values(fieldCount);
  std::vector<std::vector<uint8_t>> shares(fieldCount);
  for (uint64_t packet = 0;; ++packet) {
    bool any = false;
    for (std::size_t k = 0; k < fieldCount; ++k) {
      const uint64_t end = std::min(aScan.RecordCount, cursor[k] + RecordsOfField(aScan, k, packet));
      for (; cursor[k] < end; ++cursor[k]) {
        aScan.Record(cursor[k], values.data());
        packers[k].Put(Stored(aScan.Fields[k], values[k]), aScan.Fields[k].Bits());
      }
      std::vector<uint8_t> &bytes = packers[k].Take(cursor[k] == aScan.RecordCount);
      shares[k].swap(bytes);
      bytes.clear();
      any = any || !shares[k].empty();
    }
    bool done = true;
    for (std::size_t k = 0; k < fieldCount; ++k)
      done = done && cursor[k] == aScan.RecordCount;
    if (!any && done)
      return;
    if (any)
      WritePacket(aOut, shares);
    if (packet == 0 && aScan.ExtraPackets)
      WriteExtraPackets(aOut, aFirstPacket);
    if (done)
      return;
  }
}

inline TLayout Write(TSink &aSink, const std::vector<TScan> &aScans, const std::function<std::string(std::string)> &aEditXml) {
  TPagedWriter out(aSink);
  TLayout layout;
  out.Zeros(48); // the file header, written last
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<e57Root type=\"Structure\" "
                    "xmlns=\"http://www.astm.org/COMMIT/E57/2010-e57-v1.0\"><formatName type=\"String\">"
                    "<![CDATA[ASTM E57 3D Imaging Data File]]></formatName><versionMajor type=\"Integer\">1</versionMajor>"
                    "<versionMinor type=\"Integer\">0</versionMinor><data3D type=\"Vector\" allowHeterogeneousChildren=\"1\">";
  for (const TScan &scan : aScans) {
    const uint64_t section = out.Logical();
    out.Zeros(32);
    const uint64_t firstPacket = out.Logical();
    WritePackets(out, scan, firstPacket);
    const uint64_t end = out.Logical();
    out.PatchValue<uint8_t>(section, 1);
    out.PatchValue<uint64_t>(section + 8, end - section);
    out.PatchValue<uint64_t>(section + 16, PhysicalOf(firstPacket));
    layout.Sections.push_back(section);
    layout.FirstPackets.push_back(firstPacket);
    xml += ScanXml(scan, PhysicalOf(section));
  }
  xml += "</data3D><images2D type=\"Vector\" allowHeterogeneousChildren=\"1\"/></e57Root>\n";
  if (aEditXml)
    xml = aEditXml(xml);
  layout.Xml = out.Logical();
  layout.XmlLength = xml.size();
  out.Append(xml.data(), xml.size());
  layout.PhysicalLength = out.Finish();
  out.Patch(0, "ASTM-E57", 8);
  out.PatchValue<uint32_t>(8, 1);
  out.PatchValue<uint32_t>(12, 0);
  out.PatchValue<uint64_t>(16, layout.PhysicalLength);
  out.PatchValue<uint64_t>(24, PhysicalOf(layout.Xml));
  out.PatchValue<uint64_t>(32, layout.XmlLength);
  out.PatchValue<uint64_t>(40, kPageSize);
  return layout;
}

} // namespace detail

static_assert(std::endian::native == std::endian::little, "the writer stores host-order numbers");

// The file as bytes; aEditXml may change the XML section before it is written.
inline std::vector<uint8_t> E57Bytes(const std::vector<TScan> &aScans, TLayout *aLayout = nullptr,
                                     const std::function<std::string(std::string)> &aEditXml = {}) {
  detail::TMemorySink sink;
  const TLayout layout = detail::Write(sink, aScans, aEditXml);
  if (aLayout != nullptr)
    *aLayout = layout;
  return std::move(sink.Bytes);
}

// The file written page by page: memory stays small whatever its size.
inline TLayout WriteE57File(const std::string &aPath, const std::vector<TScan> &aScans) {
  detail::TFileSink sink(aPath);
  const TLayout layout = detail::Write(sink, aScans, {});
  sink.Close();
  return layout;
}

// Two scans that carry different attributes: 'with-color' has colour but no
// intensity, 'no-color' intensity but no colour; two points each.
inline std::vector<TScan> ScansOfDifferentAttributes() {
  const auto scan = [](std::string aName, std::vector<std::string> aAttributes, double aX) {
    TScan scan;
    scan.Name = std::move(aName);
    scan.Fields = {Float64Field("cartesianX"), Float64Field("cartesianY"), Float64Field("cartesianZ")};
    for (std::string &name : aAttributes)
      scan.Fields.push_back(IntegerField(std::move(name), 0, 255));
    scan.RecordCount = 2;
    const std::size_t fields = scan.Fields.size();
    scan.Record = [aX, fields](uint64_t aIndex, double *aValues) {
      aValues[0] = aX + static_cast<double>(aIndex), aValues[1] = 2, aValues[2] = 3;
      for (std::size_t k = 3; k < fields; ++k)
        aValues[k] = 100 + static_cast<double>(k);
    };
    return scan;
  };
  return {scan("with-color", {"colorRed", "colorGreen", "colorBlue"}, 10), scan("no-color", {"intensity"}, 20)};
}

// Recomputes every page's checksum after a test changed bytes on purpose.
inline void Reseal(std::vector<uint8_t> &aBytes) {
  for (std::size_t page = 0; page + kPageSize <= aBytes.size(); page += kPageSize)
    detail::Seal(aBytes.data() + page);
}

// Writes aValue over the logical bytes at aLogical (and reseals).
template <typename T>
void PatchLogical(std::vector<uint8_t> &aBytes, uint64_t aLogical, T aValue) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(&aValue);
  for (std::size_t k = 0; k < sizeof(T); ++k)
    aBytes[PhysicalOf(aLogical + k)] = bytes[k];
  Reseal(aBytes);
}

} // namespace e57test
