// The XML section of an E57 file, read with pugixml into the scans' descriptions.
#include "E57Format.h"

#include <pugixml.hpp>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace tlxtool::e57 {

namespace {

// The shortest text that reads back as aValue.
std::string Shortest(double aValue) {
  // The shortest round-trip form of a double needs at most 24 characters, such as
  // -2.2250738585072014e-308, so to_chars cannot run out of room. It writes no terminator, hence
  // the string is built from the end pointer.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof(text), aValue).ptr;
  return std::string(text, end);
}

// Nesting a point record deeper than this describes no scanner's data; it bounds
// the recursion whatever the file says.
constexpr int kMaxRecordDepth = 16;
// Counted in bytes, and applied to the scan's name alone, not to the words Name() puts around it.
constexpr std::size_t kMaxLabelLength = 60;

// Turns the parsed XML tree into TScan values. The only state is the file, used to raise errors; a
// check that does not hold ends in Fail(), so a scan that is returned has passed them all.
class TXmlReader {
public:
  explicit TXmlReader(const TInputFile &aFile) : FFile(aFile) {}

  std::vector<TScan> Scans(const pugi::xml_node &aRoot) const {
    CheckVersion(aRoot);
    std::vector<TScan> scans;
    // A missing data3D gives a null node without children, hence an empty list. Scan numbers start
    // at 1 and count elements only, so an XML comment between two scans does not shift them.
    for (const pugi::xml_node &child : aRoot.child("data3D").children())
      if (child.type() == pugi::node_element)
        scans.push_back(Scan(child, scans.size() + 1));
    return scans;
  }

private:
  // Callers use values straight after their checks, without a return, so this relies on
  // TInputFile::Fail never returning.
  [[noreturn]] void Fail(const std::string &aWhere, const std::string &aCause) const {
    FFile.Fail(aWhere + ": " + aCause);
  }

  // The result is a view into aText and lives no longer than that text. Blank text gives an empty
  // view.
  static std::string_view Trimmed(std::string_view aText) {
    const std::size_t first = aText.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
      return {};
    return aText.substr(first, aText.find_last_not_of(" \t\r\n") - first + 1);
  }

  // Numbers as E57 writes them (from_chars: independent of the locale).
  template <typename T>
  std::optional<T> Number(std::string_view aText) const {
    std::string_view text = Trimmed(aText);
    // from_chars accepts a minus but no plus, so "+5" is cut to "5". A lone "+" is left in place
    // and fails to parse.
    if (text.size() > 1 && text[0] == '+')
      text.remove_prefix(1);
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up the whole text: "12abc", or "1.5" read as an integer, gives nullopt,
    // and so does a value out of T's range.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
      return std::nullopt;
    return value;
  }

  // The default stands in only for a missing attribute. One that is present but empty or malformed
  // is an error, so damage is not mistaken for an omission.
  template <typename T>
  T Attribute(const pugi::xml_node &aNode, const char *aName, T aDefault, const std::string &aWhere) const {
    const pugi::xml_attribute attribute = aNode.attribute(aName);
    if (!attribute)
      return aDefault;
    const std::optional<T> value = Number<T>(attribute.value());
    if (!value)
      Fail(aWhere, std::string("attribute ") + aName + " is not a number: '" + attribute.value() + "'");
    return *value;
  }

  // The value of an Integer, ScaledInteger or Float element (empty: 0).
  double Value(const pugi::xml_node &aNode, const std::string &aWhere) const {
    // pugixml returns an empty string for a missing attribute, so an element without a type passes
    // both branches and reaches the last Fail().
    const std::string_view type = aNode.attribute("type").value();
    const std::string_view text = Trimmed(aNode.child_value());
    if (type == "Float") {
      // from_chars also reads "inf" and "nan" as doubles, so a successful parse alone does not
      // make the value finite.
      const std::optional<double> value = text.empty() ? 0.0 : Number<double>(text);
      if (!value || !std::isfinite(*value))
        Fail(aWhere, "not a finite number: '" + std::string(text) + "'");
      return *value;
    }
    if (type == "Integer" || type == "ScaledInteger") {
      // Parsed as int64_t even though the result is a double, so "1.5" in an integer element is
      // refused rather than rounded.
      const std::optional<int64_t> raw = text.empty() ? int64_t{0} : Number<int64_t>(text);
      if (!raw)
        Fail(aWhere, "not an integer: '" + std::string(text) + "'");
      if (type == "Integer")
        return static_cast<double>(*raw);
      // A raw 3 with scale 0.5 and offset 10 gives 11.5. Finite factors can still overflow in the
      // product, which the check below catches.
      const double value = static_cast<double>(*raw) * Attribute<double>(aNode, "scale", 1.0, aWhere) +
                           Attribute<double>(aNode, "offset", 0.0, aWhere);
      if (!std::isfinite(value))
        Fail(aWhere, "the scaled value is not finite");
      return value;
    }
    Fail(aWhere, "a number was expected, the element has type '" + std::string(type) + "'");
  }

  // Gives nullopt only when the element is absent; one with a bad value still fails. A null
  // aParent counts as absent too, so callers need not test for the enclosing structure first.
  std::optional<double> OptionalValue(const pugi::xml_node &aParent, const char *aName, const std::string &aWhere) const {
    const pugi::xml_node node = aParent.child(aName);
    if (!node)
      return std::nullopt;
    return Value(node, aWhere + "/" + aName);
  }

  TField IntegerField(const pugi::xml_node &aNode, TField aField, bool aScaled, const std::string &aWhere) const {
    aField.Kind = aScaled ? TFieldKind::ScaledInteger : TFieldKind::Integer;
    // A missing bound becomes the end of the int64_t range, so a field that declares neither is 64
    // bits wide.
    aField.Minimum = Attribute<int64_t>(aNode, "minimum", std::numeric_limits<int64_t>::min(), aWhere);
    aField.Maximum = Attribute<int64_t>(aNode, "maximum", std::numeric_limits<int64_t>::max(), aWhere);
    if (aField.Maximum < aField.Minimum)
      Fail(aWhere, "maximum " + std::to_string(aField.Maximum) + " is below minimum " + std::to_string(aField.Minimum));
    // Subtracted as unsigned because the signed difference can overflow: the full int64_t range
    // gives 2^64 - 1 here, hence 64 bits.
    const uint64_t span = static_cast<uint64_t>(aField.Maximum) - static_cast<uint64_t>(aField.Minimum);
    // The width holds the distance from the minimum, not the value itself: -10 to 10 spans 20 and
    // takes 5 bits, 0 to 255 takes 8. Equal bounds give 0 bits.
    aField.Bits = static_cast<unsigned>(std::bit_width(span));
    // A plain Integer ignores these attributes and keeps the scale and offset that TField starts
    // with; the range below is computed from those.
    if (aScaled) {
      aField.Scale = Attribute<double>(aNode, "scale", 1.0, aWhere);
      aField.Offset = Attribute<double>(aNode, "offset", 0.0, aWhere);
      if (!std::isfinite(aField.Scale) || !std::isfinite(aField.Offset))
        Fail(aWhere, "scale and offset must be finite");
    }
    const double low = static_cast<double>(aField.Minimum) * aField.Scale + aField.Offset;
    const double high = static_cast<double>(aField.Maximum) * aField.Scale + aField.Offset;
    // Values beyond double's range would be skipped as points without a
    // position: the whole scan could vanish from an exit-0 conversion.
    if (!std::isfinite(low) || !std::isfinite(high))
      Fail(aWhere, "its values from " + std::to_string(aField.Minimum) + " to " + std::to_string(aField.Maximum) +
                       " times the scale " + Shortest(aField.Scale) + " plus the offset " + Shortest(aField.Offset) +
                       " lie beyond the range of double; the scale or offset is damaged");
    // A negative scale swaps the ends: 0 to 100 with scale -0.5 and offset 0 gives low 0 and high
    // -50, stored as -50 to 0.
    aField.Declared = TRange{std::min(low, high), std::max(low, high)};
    return aField;
  }

  TField Field(const pugi::xml_node &aNode, const std::string &aPath, const std::string &aWhere) const {
    TField field;
    field.Path = aPath;
    const std::string_view type = aNode.attribute("type").value();
    if (type == "Integer" || type == "ScaledInteger")
      return IntegerField(aNode, field, type == "ScaledInteger", aWhere);
    if (type != "Float")
      Fail(aWhere, "a point field of type '" + std::string(type) + "' is not supported (Integer, ScaledInteger and Float are)");
    // An absent precision reads as an empty string and means double.
    const std::string_view precision = aNode.attribute("precision").value();
    if (precision == "single")
      field.Kind = TFieldKind::Float32, field.Bits = 32;
    else if (precision.empty() || precision == "double")
      field.Kind = TFieldKind::Float64, field.Bits = 64;
    else
      Fail(aWhere, "unknown precision '" + std::string(precision) + "'");
    // A single bound is not enough for a range and is ignored. As both attributes exist here, the
    // 0.0 defaults are never used.
    if (aNode.attribute("minimum") && aNode.attribute("maximum"))
      field.Declared = TRange{Attribute<double>(aNode, "minimum", 0.0, aWhere), Attribute<double>(aNode, "maximum", 0.0, aWhere)};
    return field;
  }

  // The terminal fields depth first: the order of the bytestreams.
  void CollectFields(const pugi::xml_node &aNode, const std::string &aPrefix, int aDepth, const std::string &aWhere,
                     std::vector<TField> &aFields) const {
    // The prototype itself is depth 0, so 16 structures inside one another pass and the 17th
    // fails.
    if (aDepth > kMaxRecordDepth)
      Fail(aWhere, "the point record nests deeper than " + std::to_string(kMaxRecordDepth) + " levels");
    for (const pugi::xml_node &child : aNode.children()) {
      if (child.type() != pugi::node_element)
        continue;
      // The path keeps nested names apart: cartesianX inside a structure "extra" becomes
      // "extra/cartesianX", which RoleOfName() does not match.
      const std::string path = aPrefix + child.name();
      const std::string_view type = child.attribute("type").value();
      // Containers add no field of their own, only those of their children. Anything else must be
      // a type Field() knows, or the scan is refused.
      if (type == "Structure" || type == "Vector")
        CollectFields(child, path + "/", aDepth + 1, aWhere, aFields);
      else
        aFields.push_back(Field(child, path, aWhere + ", field " + path));
    }
  }

  // The match is exact and case-sensitive. A field with another name gets -1: it stays in Fields,
  // where its position still counts, but has no role.
  static int RoleOfName(std::string_view aName) {
    static constexpr std::pair<std::string_view, TRole> kRoles[] = {
        {"cartesianX", kX},
        {"cartesianY", kY},
        {"cartesianZ", kZ},
        {"sphericalRange", kRange},
        {"sphericalAzimuth", kAzimuth},
        {"sphericalElevation", kElevation},
        {"cartesianInvalidState", kCartesianInvalid},
        {"sphericalInvalidState", kSphericalInvalid},
        {"intensity", kIntensity},
        {"colorRed", kRed},
        {"colorGreen", kGreen},
        {"colorBlue", kBlue},
        {"isIntensityInvalid", kIntensityInvalid},
        {"isColorInvalid", kColorInvalid},
    };
    for (const auto &[name, role] : kRoles)
      if (aName == name)
        return static_cast<int>(role);
    return -1;
  }

  void AssignRoles(TScan &aScan) const {
    // -1 marks a role without a field. The other entries are indices into Fields, so that vector
    // must not be reordered afterwards. If a path occurs twice, the later field takes the role.
    aScan.FieldOfRole.fill(-1);
    for (std::size_t k = 0; k < aScan.Fields.size(); ++k) {
      const int role = RoleOfName(aScan.Fields[k].Path);
      if (role >= 0)
        aScan.FieldOfRole[static_cast<std::size_t>(role)] = static_cast<int>(k);
    }
    const auto has = [&](TRole aRole) { return aScan.FieldOfRole[aRole] >= 0; };
    // Complete Cartesian coordinates win even if spherical ones are present too. An incomplete
    // Cartesian set falls through to the spherical check.
    if (has(kX) && has(kY) && has(kZ))
      return;
    if (!(has(kRange) && has(kAzimuth) && has(kElevation)))
      Fail(aScan.Label, "the points have neither cartesianX/Y/Z nor sphericalRange/Azimuth/Elevation");
    aScan.Spherical = true;
  }

  // The limits of a scan's structure, each end falling back to the range the
  // field itself declares.
  std::optional<TRange> Limits(const pugi::xml_node &aScanNode, const char *aStructure, const char *aLow,
                               const char *aHigh, const TScan &aScan, TRole aRole) const {
    // Reads the role table, so AssignRoles() must have run on the scan before.
    const int field = aScan.FieldOfRole[aRole];
    if (field < 0)
      return std::nullopt;
    const std::optional<TRange> declared = aScan.Fields[static_cast<std::size_t>(field)].Declared;
    const pugi::xml_node limits = aScanNode.child(aStructure);
    const std::string where = aScan.Label + ", " + aStructure;
    const std::optional<double> low = OptionalValue(limits, aLow, where);
    const std::optional<double> high = OptionalValue(limits, aHigh, where);
    // With intensityMinimum 5 alone and a declared range of 0 to 2047 the result is 5 to 2047.
    // Past this check, declared is set whenever an end is missing, so the dereferences below hold.
    if ((!low || !high) && !declared)
      return std::nullopt;
    return TRange{low ? *low : declared->Low, high ? *high : declared->High};
  }

  TPose Pose(const pugi::xml_node &aScanNode, const std::string &aWhere) const {
    TPose pose;
    const pugi::xml_node node = aScanNode.child("pose");
    if (!node)
      return pose;
    const std::string where = aWhere + ", pose";
    const pugi::xml_node rotation = node.child("rotation");
    const pugi::xml_node translation = node.child("translation");
    // The quaternion for no rotation, kept when the pose has no rotation element. If the element
    // exists, its missing components count as 0, so an empty one has no length and fails.
    double w = 1, x = 0, y = 0, z = 0;
    if (rotation) {
      w = OptionalValue(rotation, "w", where).value_or(0);
      x = OptionalValue(rotation, "x", where).value_or(0);
      y = OptionalValue(rotation, "y", where).value_or(0);
      z = OptionalValue(rotation, "z", where).value_or(0);
    }
    const double norm = std::sqrt(w * w + x * x + y * y + z * z);
    // Written as a negated comparison so that NaN fails as well. The squares of huge components
    // can overflow to infinity, which the second test catches.
    if (!(norm > 1e-12) || !std::isfinite(norm))
      Fail(where, "the rotation quaternion has no length");
    w /= norm, x /= norm, y /= norm, z /= norm;
    // This formula holds only for a unit quaternion, hence the division above. With w and z both
    // the square root of 1/2, it is a quarter turn about z that takes the x axis to the y axis.
    const double rotationMatrix[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                                         {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                                         {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    for (int row = 0; row < 3; ++row)
      for (int column = 0; column < 3; ++column)
        pose.Rotation[row][column] = rotationMatrix[row][column];
    if (translation) {
      pose.Translation[0] = OptionalValue(translation, "x", where).value_or(0);
      pose.Translation[1] = OptionalValue(translation, "y", where).value_or(0);
      pose.Translation[2] = OptionalValue(translation, "z", where).value_or(0);
    }
    // Compared after normalising, so a stored quaternion of 2, 0, 0, 0 counts as no rotation.
    pose.Identity = w == 1 && pose.Translation[0] == 0 && pose.Translation[1] == 0 && pose.Translation[2] == 0;
    return pose;
  }

  // The file header's version is checked before the XML is read; the XML
  // states it again, and a file whose XML declares another major version is
  // not of the format this reader decodes either.
  void CheckVersion(const pugi::xml_node &aRoot) const {
    // A file that does not repeat its version in the XML is accepted.
    const pugi::xml_node major = aRoot.child("versionMajor");
    if (!major)
      return;
    const double value = Value(major, "versionMajor");
    if (value == 1)
      return;
    // The minor version serves the message only, as in "2.0"; it does not decide whether the file
    // is accepted.
    const std::optional<double> minor = OptionalValue(aRoot, "versionMinor", "e57Root");
    const auto text = [](double aNumber) {
      char digits[32];
      return std::string(digits, std::to_chars(digits, digits + sizeof(digits), aNumber).ptr);
    };
    FFile.Fail("the XML section declares E57 version " + text(value) + (minor ? "." + text(*minor) : "") +
               " (versionMajor " + text(value) + "), which is not supported (1.x is)");
  }

  // The third scan, named Hall, gets the label "scan 3 ('Hall')" and the name "scan 'Hall'".
  // Without a name both are "scan 3".
  static void Name(const pugi::xml_node &aScanNode, std::size_t aNumber, TScan &aScan) {
    std::string name = std::string(Trimmed(aScanNode.child("name").child_value())).substr(0, kMaxLabelLength);
    const std::string number = "scan " + std::to_string(aNumber);
    aScan.Label = number + (name.empty() ? "" : " ('" + name + "')");
    aScan.Name = name.empty() ? number : "scan '" + name + "'";
  }

  // The order matters: the label comes first because the error messages use it, AssignRoles()
  // needs the collected fields, and Limits() needs the assigned roles.
  TScan Scan(const pugi::xml_node &aNode, std::size_t aNumber) const {
    TScan scan;
    Name(aNode, aNumber, scan);
    const pugi::xml_node points = aNode.child("points");
    if (!points || std::string_view(points.attribute("type").value()) != "CompressedVector")
      Fail(scan.Label, "no points element of type CompressedVector");
    const std::string where = scan.Label + ", points";
    // Both must be present, as the default of 0 below would otherwise pass for a real offset or an
    // empty scan.
    if (!points.attribute("fileOffset") || !points.attribute("recordCount"))
      Fail(where, "fileOffset or recordCount is missing");
    const int64_t offset = Attribute<int64_t>(points, "fileOffset", 0, where);
    const int64_t count = Attribute<int64_t>(points, "recordCount", 0, where);
    if (offset < 0 || count < 0)
      Fail(where, "negative fileOffset or recordCount");
    // The casts keep the value, since negative numbers were refused above.
    scan.SectionOffset = static_cast<uint64_t>(offset);
    scan.RecordCount = static_cast<uint64_t>(count);
    const pugi::xml_node prototype = points.child("prototype");
    if (!prototype)
      Fail(where, "no prototype");
    CollectFields(prototype, "", 0, where, scan.Fields);
    // Without a codecs element this gets a null node, finds nothing to refuse, and the default
    // codec applies.
    CheckCodecs(points.child("codecs"), where);
    AssignRoles(scan);
    scan.Pose = Pose(aNode, scan.Label);
    scan.Intensity = Limits(aNode, "intensityLimits", "intensityMinimum", "intensityMaximum", scan, kIntensity);
    scan.Color[0] = Limits(aNode, "colorLimits", "colorRedMinimum", "colorRedMaximum", scan, kRed);
    scan.Color[1] = Limits(aNode, "colorLimits", "colorGreenMinimum", "colorGreenMaximum", scan, kGreen);
    scan.Color[2] = Limits(aNode, "colorLimits", "colorBlueMinimum", "colorBlueMaximum", scan, kBlue);
    return scan;
  }

  // The bit-pack codec is the default and the only one E57 defines; a section
  // that names another cannot be decoded.
  void CheckCodecs(const pugi::xml_node &aCodecs, const std::string &aWhere) const {
    // The names to check sit two levels down: each child of codecs is an entry, whose own child
    // elements are its inputs and the codec.
    for (const pugi::xml_node &codec : aCodecs.children()) {
      if (codec.type() != pugi::node_element)
        continue;
      for (const pugi::xml_node &part : codec.children())
        if (part.type() == pugi::node_element && std::string_view(part.name()) != "inputs" &&
            std::string_view(part.name()) != "bitPackCodec")
          Fail(aWhere, "codec '" + std::string(part.name()) + "' is not supported (only the bit-pack codec is)");
    }
  }

  // Held by reference, so the file must outlive the reader.
  const TInputFile &FFile;
};

} // namespace

std::vector<TScan> ParseScans(const TInputFile &aFile, std::string_view aXml) {
  pugi::xml_document document;
  // load_buffer takes a length and works on its own copy, so aXml needs no terminator and is not
  // changed. The encoding is fixed to UTF-8 instead of being detected.
  const pugi::xml_parse_result parsed = document.load_buffer(aXml.data(), aXml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed)
    aFile.Fail(std::string("the XML section does not parse: ") + parsed.description() + " at byte " +
               std::to_string(parsed.offset) + " of the section");
  const pugi::xml_node root = document.child("e57Root");
  if (!root)
    aFile.Fail("the XML section has no e57Root element");
  return TXmlReader(aFile).Scans(root);
}

} // namespace tlxtool::e57
