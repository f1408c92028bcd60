// PLY ascii, binary_little_endian and binary_big_endian: the vertex element's
// positions, intensity and colour; every other property and element is skipped.
#include "DecodingReader.h"
#include "FormatReaders.h"
#include "Scalars.h"
#include "TextFields.h"

#include <array>
#include <optional>

namespace tlxtool {

namespace {

// Turns a PLY file into points. OpenPlyReader parses the header, then the TPlyReader constructor
// steps over the elements stored ahead of the vertices, matches properties to channels and
// remembers where the vertex data starts. ReadRaw then decodes vertices by one of three routes:
// text lines, fixed-size binary records, or property by property when the vertex holds lists.
// These steps share one file position and one line counter, so the header must be read first, the
// leading elements skipped next, and the data offset taken only after that.
enum class TPlyEncoding { Ascii,
                          BinaryLittleEndian,
                          BinaryBigEndian };

// What a vertex property means to the reader.
enum class TRole { None,
                   X,
                   Y,
                   Z,
                   Intensity,
                   Red,
                   Green,
                   Blue };

// For a list, Type is the type of its items and CountType that of the length stored ahead of them;
// for a scalar CountType has no meaning. Role and Offset keep their defaults until AssignRoles
// fills them in on the reader's copy of the vertex element.
struct TPlyProperty {
  std::string Name;
  TScalarType Type = TScalarType::Float32;
  bool IsList = false;
  TScalarType CountType = TScalarType::UInt8;
  TRole Role = TRole::None;
  std::size_t Offset = 0; // within a fixed-size binary record
};

// Properties stay in header order, which is also the order of their values in the data, so
// reordering them would break decoding.
struct TPlyElement {
  std::string Name;
  uint64_t Count = 0;
  std::vector<TPlyProperty> Properties;

  bool HasLists() const {
    for (const TPlyProperty &property : Properties)
      if (property.IsList)
        return true;
    return false;
  }
  // Holds only for an element without lists, as a list would count as a single item. Float x, y, z
  // with uchar red, green, blue give 3 * 4 + 3 * 1 = 15 bytes.
  std::size_t FixedSize() const {
    std::size_t size = 0;
    for (const TPlyProperty &property : Properties)
      size += SizeOf(property.Type);
    return size;
  }
};

struct TPlyHeader {
  TPlyEncoding Encoding = TPlyEncoding::Ascii;
  std::vector<TPlyElement> Elements;
  uint64_t Lines = 0; // header lines, for the line numbers of ascii errors
};

// Bounds the search for end_header in a file that never has one.
constexpr uint64_t kMaxHeaderLines = 100000;

// Accepts the plain and the sized spelling of a type, so "uchar" and "uint8" both give UInt8. The
// comparison is exact, case included; any other name gives nullopt, which ParseProperty reports.
std::optional<TScalarType> ScalarTypeNamed(std::string_view aName) {
  static const std::pair<const char *, TScalarType> kNames[] = {
      {"char", TScalarType::Int8}, {"int8", TScalarType::Int8}, {"uchar", TScalarType::UInt8}, {"uint8", TScalarType::UInt8}, {"short", TScalarType::Int16}, {"int16", TScalarType::Int16}, {"ushort", TScalarType::UInt16}, {"uint16", TScalarType::UInt16}, {"int", TScalarType::Int32}, {"int32", TScalarType::Int32}, {"uint", TScalarType::UInt32}, {"uint32", TScalarType::UInt32}, {"float", TScalarType::Float32}, {"float32", TScalarType::Float32}, {"double", TScalarType::Float64}, {"float64", TScalarType::Float64}, {"int64", TScalarType::Int64}, {"uint64", TScalarType::UInt64}};
  for (const auto &[name, type] : kNames)
    if (aName == name)
      return type;
  return std::nullopt;
}

bool IsOneOf(std::string_view aName, std::initializer_list<std::string_view> aNames) {
  for (std::string_view name : aNames)
    if (EqualsNoCase(aName, name))
      return true;
  return false;
}

// No name stands in two lists, so the order of the tests does not matter. A name that matches
// none, such as "nx", gets None and ends up among the dropped attributes.
TRole RoleOf(std::string_view aName) {
  if (IsOneOf(aName, {"x"}))
    return TRole::X;
  if (IsOneOf(aName, {"y"}))
    return TRole::Y;
  if (IsOneOf(aName, {"z"}))
    return TRole::Z;
  if (IsOneOf(aName, {"intensity", "scalar_intensity", "reflectance", "scalar_reflectance", "i"}))
    return TRole::Intensity;
  if (IsOneOf(aName, {"red", "r", "diffuse_red"}))
    return TRole::Red;
  if (IsOneOf(aName, {"green", "g", "diffuse_green"}))
    return TRole::Green;
  if (IsOneOf(aName, {"blue", "b", "diffuse_blue"}))
    return TRole::Blue;
  return TRole::None;
}

bool IsVertexElement(std::string_view aName) { return IsOneOf(aName, {"vertex", "vertices"}); }

// Takes the words of one header line: "property float x" has 3, "property list uchar int
// vertex_indices" has 5. The size test ahead of aWords[1] covers a line holding just the keyword.
TPlyProperty ParseProperty(const TInputFile &aFile, const std::vector<std::string_view> &aWords, uint64_t aLine) {
  const auto fail = [&](const std::string &aCause) { aFile.Fail("PLY header line " + std::to_string(aLine) + ": " + aCause); };
  TPlyProperty property;
  const bool isList = aWords.size() >= 2 && aWords[1] == "list";
  if (aWords.size() != (isList ? 5u : 3u))
    fail("malformed property line");
  property.IsList = isList;
  if (isList) {
    const auto countType = ScalarTypeNamed(aWords[2]);
    const auto itemType = ScalarTypeNamed(aWords[3]);
    // A floating-point length is refused here, so the data routines meet integer length types
    // only.
    if (!countType || !itemType || IsFloating(*countType))
      fail("unknown list types '" + std::string(aWords[2]) + " " + std::string(aWords[3]) + "'");
    property.CountType = *countType;
    property.Type = *itemType;
  } else {
    const auto type = ScalarTypeNamed(aWords[1]);
    if (!type)
      fail("unknown property type '" + std::string(aWords[1]) + "'");
    property.Type = *type;
  }
  property.Name = std::string(aWords.back());
  return property;
}

// Reads from the start of the file through the end_header line and leaves the file position just
// behind it, where the constructor expects the first element's data.
TPlyHeader ParseHeader(TInputFile &aFile) {
  TPlyHeader header;
  std::string_view line;
  std::vector<std::string_view> words;
  bool haveFormat = false;
  aFile.Seek(0);
  for (;;) {
    if (!aFile.ReadLine(line))
      aFile.Fail("truncated: the PLY header has no end_header line");
    // Counted before any check, so messages number lines from 1. Comments and blank lines count
    // too, because the ascii reader continues this count in FLine.
    if (++header.Lines > kMaxHeaderLines)
      aFile.Fail("PLY header of more than " + std::to_string(kMaxHeaderLines) + " lines");
    SplitFields(line, ' ', words);
    if (header.Lines == 1) {
      if (words.size() != 1 || words[0] != "ply")
        aFile.Fail("not a PLY file (no 'ply' line)");
      continue;
    }
    if (words.empty() || words[0] == "comment" || words[0] == "obj_info")
      continue;
    const std::string lineNumber = std::to_string(header.Lines);
    // Nothing behind this line may be read as header text: in a binary file the next byte is
    // already data.
    if (words[0] == "end_header")
      break;
    if (words[0] == "format") {
      if (words.size() < 2)
        aFile.Fail("PLY header line " + lineNumber + ": malformed format line");
      if (words[1] == "ascii")
        header.Encoding = TPlyEncoding::Ascii;
      else if (words[1] == "binary_little_endian")
        header.Encoding = TPlyEncoding::BinaryLittleEndian;
      else if (words[1] == "binary_big_endian")
        header.Encoding = TPlyEncoding::BinaryBigEndian;
      else
        aFile.Fail("PLY header line " + lineNumber + ": unknown format '" + std::string(words[1]) + "'");
      haveFormat = true;
    } else if (words[0] == "element") {
      uint64_t count = 0;
      if (words.size() != 3 || !ParseUnsigned(words[2], count))
        aFile.Fail("PLY header line " + lineNumber + ": malformed element line");
      // The words are views, so the name is copied into a string that outlives the line.
      header.Elements.push_back({std::string(words[1]), count, {}});
    } else if (words[0] == "property") {
      if (header.Elements.empty())
        aFile.Fail("PLY header line " + lineNumber + ": property before any element");
      // A property belongs to the latest element line above it, which is why one without an
      // element is refused.
      header.Elements.back().Properties.push_back(ParseProperty(aFile, words, header.Lines));
    } else {
      aFile.Fail("PLY header line " + lineNumber + ": unknown keyword '" + std::string(words[0]) + "'");
    }
  }
  if (!haveFormat)
    aFile.Fail("PLY header has no format line");
  return header;
}

const char *EncodingName(TPlyEncoding aEncoding) {
  switch (aEncoding) {
  case TPlyEncoding::Ascii:
    return "ascii";
  case TPlyEncoding::BinaryLittleEndian:
    return "binary_little_endian";
  case TPlyEncoding::BinaryBigEndian:
    return "binary_big_endian";
  }
  // Reached only by a value outside the enumerators, each of which returns above.
  return "";
}

class TPlyReader final : public TDecodingReader {
public:
  // FBigEndian is set from FHeader, not from the moved-from aHeader, which works because FHeader
  // is declared ahead of it. SkipElement needs both, as list lengths are decoded in the file's
  // byte order.
  TPlyReader(TInputFile &&aFile, TPlyHeader &&aHeader)
      : TDecodingReader(std::move(aFile)), FHeader(std::move(aHeader)),
        FBigEndian(FHeader.Encoding == TPlyEncoding::BinaryBigEndian) {
    FInfo.Format = std::string("PLY ") + EncodingName(FHeader.Encoding);
    FLine = FHeader.Lines;
    std::size_t vertexIndex = FHeader.Elements.size();
    // Elements are stored one after the other in header order, so each one ahead of the vertices
    // must be consumed to reach them. The loop ends at the first vertex element; an index equal to
    // the element count means none was found.
    for (std::size_t i = 0; i < FHeader.Elements.size() && vertexIndex == FHeader.Elements.size(); ++i) {
      if (IsVertexElement(FHeader.Elements[i].Name))
        vertexIndex = i;
      else
        SkipElement(FHeader.Elements[i]);
    }
    if (vertexIndex == FHeader.Elements.size())
      Fail("PLY file has no vertex element");
    // A copy, since AssignRoles writes roles and offsets into it while the parsed header stays as
    // it was.
    FVertex = FHeader.Elements[vertexIndex];
    AssignRoles();
    ListDropped(vertexIndex);
    // Needs the roles from AssignRoles. In an ascii file the declared type does not tell how many
    // digits the text carries, so nothing is noted.
    if (FHeader.Encoding != TPlyEncoding::Ascii)
      NotePositionTypes(TypeOf(TRole::X), TypeOf(TRole::Y), TypeOf(TRole::Z));
    FInfo.DeclaredCount = FVertex.Count;
    // SkipElement has brought the file to the first vertex, so offset and line are taken here,
    // before the count below can move the position.
    FDataOffset = FFile.Tell();
    FDataLine = FLine;
    WarnAboutUndeclaredVertices(vertexIndex);
    // Returns to the first vertex, as counting ascii lines reads through the file.
    RewindRaw();
  }

  TColorEncoding ColorEncoding() const { return FColorEncoding; }
  bool HasIntensity() const { return FHasIntensity; }

protected:
  // Returns fewer than aMax points only when the declared count is reached, and 0 from then on.
  // FRead grows after a vertex is decoded, so during decoding it is the zero-based index that
  // error messages show.
  std::size_t ReadRaw(TInputPoint *aOut, std::size_t aMax) override {
    std::size_t count = 0;
    while (count < aMax && FRead < FVertex.Count) {
      TInputPoint &point = aOut[count++];
      // Channels without a property keep this 0, and nothing is left over from an earlier batch in
      // aOut.
      point = TInputPoint{0, 0, 0, 0, 0, 0, 0};
      if (FHeader.Encoding == TPlyEncoding::Ascii)
        ReadAsciiVertex(point);
      else if (FFixedSize != 0)
        ReadFixedVertex(point);
      else
        ReadListVertex(point);
      ++FRead;
    }
    return count;
  }

  // Position, line number and vertex index must go back together, or a second pass would stop
  // early or report wrong lines.
  void RewindRaw() override {
    FFile.Seek(FDataOffset);
    FLine = FDataLine;
    FRead = 0;
  }

private:
  void AssignRoles() {
    // Indexed by TRole, from None = 0 to Blue = 7; a new role needs a larger array.
    bool seen[8] = {};
    std::size_t offset = 0;
    std::optional<TScalarType> colorType;
    for (TPlyProperty &property : FVertex.Properties) {
      // Offsets are used only by ReadFixedVertex, so the values that come out when a list is
      // present do not matter.
      property.Offset = offset;
      offset += SizeOf(property.Type);
      const TRole role = property.IsList ? TRole::None : RoleOf(property.Name);
      if (role == TRole::None || seen[static_cast<int>(role)])
        continue; // a second property of the same meaning is left alone
      seen[static_cast<int>(role)] = true;
      property.Role = role;
      if (role == TRole::Red || role == TRole::Green || role == TRole::Blue) {
        // One type stands for all three channels. With uchar red, ushort green and uchar blue,
        // ushort replaces uchar because 2 > 1, and the last uchar leaves it in place.
        if (!colorType || IsFloating(property.Type) || SizeOf(property.Type) > SizeOf(*colorType))
          colorType = property.Type;
      }
    }
    const bool found[3] = {seen[static_cast<int>(TRole::X)], seen[static_cast<int>(TRole::Y)],
                           seen[static_cast<int>(TRole::Z)]};
    if (!found[0] || !found[1] || !found[2])
      FailWithoutCoordinates(found);
    FHasIntensity = seen[static_cast<int>(TRole::Intensity)];
    const bool hasColor = seen[static_cast<int>(TRole::Red)] && seen[static_cast<int>(TRole::Green)] &&
                          seen[static_cast<int>(TRole::Blue)];
    // Colour counts only when all three channels exist. Otherwise the lone channels lose their
    // role, so they are not decoded and ListDropped names them.
    if (hasColor)
      FColorEncoding = ColorEncodingOf(IsFloating(*colorType), SizeOf(*colorType));
    else
      for (TPlyProperty &property : FVertex.Properties)
        if (property.Role == TRole::Red || property.Role == TRole::Green || property.Role == TRole::Blue)
          property.Role = TRole::None;
    // The zero sends binary vertices to ReadListVertex. It cannot arise without lists, as x, y and
    // z were found above and take up space.
    FFixedSize = FVertex.HasLists() ? 0 : FVertex.FixedSize();
  }

  // Vertices behind the declared count are not read, as in LAS, but the user
  // learns that the file holds them. Only where the vertices end the file:
  // bytes behind them belong to the elements that follow, and binary vertices
  // with lists cannot be counted without decoding them.
  void WarnAboutUndeclaredVertices(std::size_t aVertexIndex) {
    for (std::size_t i = aVertexIndex + 1; i < FHeader.Elements.size(); ++i)
      if (FHeader.Elements[i].Count > 0)
        return;
    const bool ascii = FHeader.Encoding == TPlyEncoding::Ascii;
    if (!ascii && FFixedSize == 0)
      return;
    // In a 1000-byte file with data from offset 200 and 15-byte records, 800 / 15 gives 53
    // records; a partial one at the end is not counted.
    const uint64_t held = ascii ? CountNonBlankLines(FFile) : (FFile.Size() - FDataOffset) / FFixedSize;
    if (held > FVertex.Count)
      FInfo.Warnings.push_back(
          MoreThanDeclared("the file", held, ascii ? "vertex line" : "vertex record", "its header", FVertex.Count));
  }

  // A repeated name is added to the message because a column named twice is often the reason
  // another one is missing.
  [[noreturn]] void FailWithoutCoordinates(const bool aFound[3]) const {
    std::vector<std::string> names;
    for (const TPlyProperty &property : FVertex.Properties)
      names.push_back(property.Name);
    const std::optional<std::string> repeated = RepeatedName(names);
    Fail("PLY vertex element has " + MissingCoordinates(aFound, "property") +
         (repeated ? ", and property '" + *repeated + "' appears twice" : ""));
  }

  // The roles must be assigned first. The constructor asks only for X, Y and Z, which AssignRoles
  // has made sure of, so the fallback is not reached from there.
  TScalarType TypeOf(TRole aRole) const {
    for (const TPlyProperty &property : FVertex.Properties)
      if (property.Role == aRole)
        return property.Type;
    return TScalarType::Float64;
  }

  // The vertex properties without a role and the other elements (faces, ...).
  void ListDropped(std::size_t aVertexIndex) {
    for (const TPlyProperty &property : FVertex.Properties)
      if (property.Role == TRole::None)
        FInfo.DroppedAttributes.push_back(property.Name);
    // Elements declared with a count of 0 hold nothing and are not listed.
    for (std::size_t i = 0; i < FHeader.Elements.size(); ++i)
      if (i != aVertexIndex && FHeader.Elements[i].Count > 0)
        FInfo.DroppedAttributes.push_back(FHeader.Elements[i].Name + " element (" +
                                          std::to_string(FHeader.Elements[i].Count) + ")");
  }

  static void Assign(TInputPoint &aPoint, TRole aRole, double aValue) {
    switch (aRole) {
    case TRole::None:
      break;
    case TRole::X:
      aPoint.X = aValue;
      break;
    case TRole::Y:
      aPoint.Y = aValue;
      break;
    case TRole::Z:
      aPoint.Z = aValue;
      break;
    case TRole::Intensity:
      aPoint.I = static_cast<float>(aValue);
      break;
    case TRole::Red:
      aPoint.R = static_cast<float>(aValue);
      break;
    case TRole::Green:
      aPoint.G = static_cast<float>(aValue);
      break;
    case TRole::Blue:
      aPoint.B = static_cast<float>(aValue);
      break;
    }
  }

  // Takes the whole record at once, even where no property in it has a role, so the next call
  // starts at the next vertex.
  void ReadFixedVertex(TInputPoint &aPoint) {
    const uint8_t *record = FFile.Take(FFixedSize);
    if (record == nullptr)
      FailTruncated(FVertex.Count, FRead);
    for (const TPlyProperty &property : FVertex.Properties)
      if (property.Role != TRole::None)
        Assign(aPoint, property.Role, DecodeScalar(record + property.Offset, property.Type, FBigEndian));
  }

  // The place of a value depends on the lengths of the lists before it, so the properties are
  // walked in order. A value without a role is still taken to move on; Assign then ignores it.
  void ReadListVertex(TInputPoint &aPoint) {
    for (const TPlyProperty &property : FVertex.Properties) {
      if (property.IsList) {
        if (!SkipBinaryList(property))
          FailTruncated(FVertex.Count, FRead);
        continue;
      }
      const uint8_t *value = FFile.Take(SizeOf(property.Type));
      if (value == nullptr)
        FailTruncated(FVertex.Count, FRead);
      Assign(aPoint, property.Role, DecodeScalar(value, property.Type, FBigEndian));
    }
  }

  // False when the file ends inside the list.
  bool SkipBinaryList(const TPlyProperty &aProperty) {
    const uint8_t *countBytes = FFile.Take(SizeOf(aProperty.CountType));
    if (countBytes == nullptr)
      return false;
    const auto count = DecodeCount(countBytes, aProperty.CountType, FBigEndian);
    if (!count)
      Fail("PLY list '" + aProperty.Name + "' with a negative length at offset " + std::to_string(FFile.Tell()));
    const uint64_t itemSize = SizeOf(aProperty.Type);
    // Dividing keeps the product below from overflowing. With 4-byte items in a 1000-byte file,
    // 250 passes and 251 does not.
    if (*count > FFile.Size() / itemSize)
      return false; // longer than the file: it cannot end inside it
    return FFile.Skip(*count * itemSize);
  }

  // Blank lines are passed over but still counted, so FLine matches the line an editor shows. The
  // two numbers serve only the message about a truncated file.
  void NextDataLine(std::string_view &aLine, uint64_t aDeclared, uint64_t aRead) {
    do {
      if (!FFile.ReadLine(aLine))
        FailTruncated(aDeclared, aRead);
      ++FLine;
    } while (TrimBlanks(aLine).empty());
  }

  // One line holds one vertex. With properties x, y, z and a list, "1 2 3 2 7 8" yields the
  // position from the first three words, then the length 2, then steps over 7 and 8. Words beyond
  // the last property are ignored.
  void ReadAsciiVertex(TInputPoint &aPoint) {
    std::string_view line;
    NextDataLine(line, FVertex.Count, FRead);
    SplitFields(line, ' ', FWords);
    std::size_t word = 0;
    const auto nextWord = [&]() -> std::string_view {
      if (word >= FWords.size())
        Fail("line " + std::to_string(FLine) + ": vertex " + std::to_string(FRead) + " has fewer values than its " +
             std::to_string(FVertex.Properties.size()) + " properties");
      return FWords[word++];
    };
    for (const TPlyProperty &property : FVertex.Properties) {
      const std::string_view text = nextWord();
      if (property.IsList) {
        uint64_t length = 0;
        // A list cannot hold more items than the line has words, so a huge length fails at once
        // with a message naming the list.
        if (!ParseUnsigned(text, length) || length > FWords.size())
          Fail("line " + std::to_string(FLine) + ": bad length '" + std::string(text) + "' of list '" + property.Name + "'");
        for (uint64_t i = 0; i < length; ++i)
          nextWord();
        continue;
      }
      // The word has been consumed but is not parsed, so text that is no number does no harm in a
      // property nobody reads.
      if (property.Role == TRole::None)
        continue;
      double value = 0;
      if (!ParseDouble(text, value))
        Fail("line " + std::to_string(FLine) + ": " + NotANumber(text) + " (property '" + property.Name + "')");
      Assign(aPoint, property.Role, value);
    }
  }

  // Moves the file past one element ahead of the vertices and, for ascii, keeps FLine in step.
  // Without lists the size is known and one skip is enough; with lists each length must be read to
  // find the next value.
  void SkipElement(const TPlyElement &aElement) {
    const auto failEnded = [&]() {
      Fail("truncated: the file ends inside the '" + aElement.Name + "' element, before the vertices");
    };
    if (FHeader.Encoding == TPlyEncoding::Ascii) {
      std::string_view line;
      for (uint64_t i = 0; i < aElement.Count; ++i) {
        do {
          if (!FFile.ReadLine(line))
            failEnded();
          ++FLine;
        } while (TrimBlanks(line).empty());
      }
      return;
    }
    if (!aElement.HasLists()) {
      const uint64_t size = aElement.FixedSize();
      // Guards the multiplication below against overflow; size is 0 for an element without
      // properties, which would otherwise divide by zero.
      if (size != 0 && aElement.Count > FFile.Size() / size)
        failEnded();
      if (!FFile.Skip(aElement.Count * size))
        failEnded();
      return;
    }
    for (uint64_t i = 0; i < aElement.Count; ++i)
      for (const TPlyProperty &property : aElement.Properties)
        if (property.IsList ? !SkipBinaryList(property) : !FFile.Skip(SizeOf(property.Type)))
          failEnded();
  }

  TPlyHeader FHeader;
  bool FBigEndian;
  // The vertex element with its roles and offsets; decoding uses this and not the entry in
  // FHeader.
  TPlyElement FVertex;
  std::size_t FFixedSize = 0; // 0 when the vertex holds lists
  TColorEncoding FColorEncoding = TColorEncoding::None;
  bool FHasIntensity = false;
  // Offset and line of the first vertex, fixed by the constructor and restored by RewindRaw.
  uint64_t FDataOffset = 0;
  uint64_t FDataLine = 0;
  uint64_t FLine = 0;
  uint64_t FRead = 0;
  // Kept between vertices to reuse its storage; the views point into the line last read and are
  // split anew for each vertex.
  std::vector<std::string_view> FWords;
};

} // namespace

// The header is parsed before the file is moved into the reader, which carries on from the
// position ParseHeader left.
std::unique_ptr<TPointReader> OpenPlyReader(TInputFile &&aFile) {
  TPlyHeader header = ParseHeader(aFile);
  auto reader = std::make_unique<TPlyReader>(std::move(aFile), std::move(header));
  // Passes on what the constructor found in the properties, so it has to follow construction and
  // come before the reader is handed out.
  reader->Settle(reader->ColorEncoding(),
                 reader->HasIntensity() ? TIntensityPresence::Present : TIntensityPresence::Absent);
  return reader;
}

} // namespace tlxtool
