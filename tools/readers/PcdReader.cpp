// PCD (the Point Cloud Library's format) ascii, binary and binary_compressed.
#include "DecodingReader.h"
#include "FormatReaders.h"
#include "Scalars.h"
#include "TextFields.h"

#include <lzf.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>

namespace tlxtool {

namespace {

enum class TPcdData { Ascii,
                      Binary,
                      BinaryCompressed };

// One entry of the FIELDS line. The defaults describe a single 4-byte float, which is what a field
// stays when the header has no SIZE, TYPE or COUNT line.
struct TPcdField {
  std::string Name;
  std::size_t Size = 4;
  char Type = 'F';
  std::size_t Count = 1;
  TScalarType Scalar = TScalarType::Float32;
  std::size_t Offset = 0;     // in a binary record
  // Counts values, not fields: with COUNT 1 3 1 the third field starts at token 4.
  std::size_t FirstToken = 0; // in an ascii line
  std::size_t Bytes() const { return Size * Count; }
};

struct TPcdHeader {
  std::string Version;
  std::vector<TPcdField> Fields;
  uint64_t Width = 0, Height = 1;
  // Empty until a POINTS line is read; Layout fills it otherwise, so it holds a value in every
  // header that Parse returns.
  std::optional<uint64_t> Points;
  TPcdData Data = TPcdData::Ascii;
  // Blank and comment lines count too, so that line numbers in the messages about ascii points
  // match the file.
  uint64_t Lines = 0;
  std::size_t PointSize = 0;
  std::size_t TokenCount = 0;
};

constexpr uint64_t kMaxHeaderLines = 10000;
// binary_compressed holds all points in one LZF block that has to be expanded
// in memory; the block is refused beyond this size.
constexpr uint64_t kMaxDecompressedBytes = uint64_t(2) << 30;
// LZF expands at most about 88 times (a 3-byte back reference copies 264 bytes);
// a header claiming more than this lies about one of the sizes.
constexpr uint64_t kMaxLzfExpansion = 100;

// Gives nothing for a pair with no scalar type, such as a float of 2 bytes. TYPE and SIZE stand on
// separate lines, in either order, so the pair can be judged only once the whole header is read.
std::optional<TScalarType> ScalarOf(char aType, std::size_t aSize) {
  switch (aType) {
  case 'F':
    if (aSize == 4)
      return TScalarType::Float32;
    if (aSize == 8)
      return TScalarType::Float64;
    break;
  case 'U':
  case 'I': {
    const bool isSigned = aType == 'I';
    if (aSize == 1)
      return isSigned ? TScalarType::Int8 : TScalarType::UInt8;
    if (aSize == 2)
      return isSigned ? TScalarType::Int16 : TScalarType::UInt16;
    if (aSize == 4)
      return isSigned ? TScalarType::Int32 : TScalarType::UInt32;
    if (aSize == 8)
      return isSigned ? TScalarType::Int64 : TScalarType::UInt64;
    break;
  }
  }
  return std::nullopt;
}

// Reads the header from the start of the file and stops right behind the DATA line. TPcdReader's
// constructor takes that position as the start of the points, so nothing may read from the file in
// between.
class THeaderParser {
public:
  explicit THeaderParser(TInputFile &aFile) : FFile(aFile) {}

  TPcdHeader Parse() {
    std::string_view line;
    std::vector<std::string_view> words;
    bool haveData = false;
    FFile.Seek(0);
    while (!haveData) {
      if (!FFile.ReadLine(line))
        FFile.Fail("truncated: the PCD header has no DATA line");
      if (++FHeader.Lines > kMaxHeaderLines)
        FFile.Fail("PCD header of more than " + std::to_string(kMaxHeaderLines) + " lines");
      line = TrimBlanks(line);
      if (line.empty() || line.front() == '#')
        continue;
      SplitFields(line, ' ', words);
      haveData = Keyword(words);
    }
    Layout();
    // The header is moved out, so a parser serves for one Parse.
    return std::move(FHeader);
  }

private:
  [[noreturn]] void Fail(const std::string &aCause) const {
    FFile.Fail("PCD header line " + std::to_string(FHeader.Lines) + ": " + aCause);
  }

  uint64_t Number(const std::vector<std::string_view> &aWords) const {
    uint64_t value = 0;
    if (aWords.size() != 2 || !ParseUnsigned(aWords[1], value))
      Fail("malformed " + std::string(aWords[0]) + " line");
    return value;
  }

  // Values of a per-field line (SIZE, TYPE, COUNT), one per field.
  std::vector<std::string_view> PerField(const std::vector<std::string_view> &aWords) const {
    // The values are matched against the fields known so far, so these lines have to follow
    // FIELDS: "SIZE 4 4 4" ahead of it fails with 3 values for 0 fields.
    if (aWords.size() != FHeader.Fields.size() + 1)
      Fail(std::string(aWords[0]) + " has " + std::to_string(aWords.size() - 1) + " values for " +
           std::to_string(FHeader.Fields.size()) + " fields");
    return {aWords.begin() + 1, aWords.end()};
  }

  // Returns true at the DATA line, the last of the header.
  bool Keyword(const std::vector<std::string_view> &aWords) {
    const std::string_view key = aWords[0];
    if (EqualsNoCase(key, "VERSION")) {
      FHeader.Version = aWords.size() > 1 ? std::string(aWords[1]) : "";
    } else if (EqualsNoCase(key, "FIELDS") || EqualsNoCase(key, "COLUMNS")) {
      // A later FIELDS line replaces an earlier one, and its fields start again from the default
      // size, type and count.
      FHeader.Fields.clear();
      for (std::size_t i = 1; i < aWords.size(); ++i)
        FHeader.Fields.push_back({std::string(aWords[i])});
    } else if (EqualsNoCase(key, "SIZE")) {
      const auto values = PerField(aWords);
      for (std::size_t i = 0; i < values.size(); ++i) {
        uint64_t size = 0;
        if (!ParseUnsigned(values[i], size) || (size != 1 && size != 2 && size != 4 && size != 8))
          Fail("field size '" + std::string(values[i]) + "' (1, 2, 4 or 8 expected)");
        FHeader.Fields[i].Size = size;
      }
    } else if (EqualsNoCase(key, "TYPE")) {
      const auto values = PerField(aWords);
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i].size() != 1 || std::string_view("FUI").find(values[i][0]) == std::string_view::npos)
          Fail("field type '" + std::string(values[i]) + "' (F, U or I expected)");
        FHeader.Fields[i].Type = values[i][0];
      }
    } else if (EqualsNoCase(key, "COUNT")) {
      const auto values = PerField(aWords);
      for (std::size_t i = 0; i < values.size(); ++i) {
        uint64_t count = 0;
        // With at most 1048576 values of at most 8 bytes, one field adds no more than 8 MiB to a
        // record. Zero is refused, so each field takes up at least one byte and one token.
        if (!ParseUnsigned(values[i], count) || count == 0 || count > 1 << 20)
          Fail("field count '" + std::string(values[i]) + "'");
        FHeader.Fields[i].Count = count;
      }
    } else if (EqualsNoCase(key, "WIDTH")) {
      FHeader.Width = Number(aWords);
    } else if (EqualsNoCase(key, "HEIGHT")) {
      FHeader.Height = Number(aWords);
    } else if (EqualsNoCase(key, "POINTS")) {
      FHeader.Points = Number(aWords);
    } else if (EqualsNoCase(key, "VIEWPOINT")) {
      // The sensor pose; positions are delivered as stored.
    } else if (EqualsNoCase(key, "DATA")) {
      if (aWords.size() != 2)
        Fail("malformed DATA line");
      // Unlike the keywords, the encoding is compared with its case: "DATA ASCII" is refused as
      // unknown.
      if (aWords[1] == "ascii")
        FHeader.Data = TPcdData::Ascii;
      else if (aWords[1] == "binary")
        FHeader.Data = TPcdData::Binary;
      else if (aWords[1] == "binary_compressed")
        FHeader.Data = TPcdData::BinaryCompressed;
      else
        Fail("unknown DATA encoding '" + std::string(aWords[1]) + "'");
      return true;
    } else {
      Fail("unknown keyword '" + std::string(key) + "'");
    }
    return false;
  }

  void Layout() {
    if (FHeader.Fields.empty())
      FFile.Fail("PCD header has no FIELDS line");
    for (TPcdField &field : FHeader.Fields) {
      const auto scalar = ScalarOf(field.Type, field.Size);
      if (!scalar)
        FFile.Fail("PCD field '" + field.Name + "' has type " + field.Type + " of size " + std::to_string(field.Size));
      field.Scalar = *scalar;
      // A field starts where the ones before it end: x, y, z and rgb of 4 bytes each get the
      // offsets 0, 4, 8 and 12, and PointSize ends at 16. It cannot end at 0, which
      // WarnAboutUndeclaredPoints relies on when it divides by it.
      field.Offset = FHeader.PointSize;
      field.FirstToken = FHeader.TokenCount;
      FHeader.PointSize += field.Bytes();
      FHeader.TokenCount += field.Count;
    }
    // A POINTS line is taken as it stands. Without one the count is WIDTH x HEIGHT, 640 x 480
    // giving 307200; the overflow test divides before anything is multiplied, and leaves out a
    // height of 0, for which the product is simply 0.
    if (!FHeader.Points) {
      if (FHeader.Height != 0 && FHeader.Width > std::numeric_limits<uint64_t>::max() / FHeader.Height)
        FFile.Fail("PCD WIDTH x HEIGHT overflows");
      FHeader.Points = FHeader.Width * FHeader.Height;
    }
  }

  TInputFile &FFile;
  TPcdHeader FHeader;
};

// The order of aNames decides before the order of the fields: with both "i" and "intensity" in a
// file, "intensity" is chosen wherever it stands. Of two fields with the same name the first is
// found. The result points into aHeader.Fields and holds only as long as that vector is left
// alone.
const TPcdField *FindField(const TPcdHeader &aHeader, std::initializer_list<std::string_view> aNames) {
  for (std::string_view name : aNames)
    for (const TPcdField &field : aHeader.Fields)
      if (EqualsNoCase(field.Name, name))
        return &field;
  return nullptr;
}

const char *DataName(TPcdData aData) {
  switch (aData) {
  case TPcdData::Ascii:
    return "ascii";
  case TPcdData::Binary:
    return "binary";
  case TPcdData::BinaryCompressed:
    return "binary_compressed";
  }
  return "";
}

// Delivers the declared points of one PCD file. The constructor resolves the fields once; a pass
// then goes through ReadRaw, which decodes point FRead by the file's encoding, and RewindRaw
// starts the next pass.
class TPcdReader final : public TDecodingReader {
public:
  TPcdReader(TInputFile &&aFile, TPcdHeader &&aHeader) : TDecodingReader(std::move(aFile)), FHeader(std::move(aHeader)) {
    FCount = *FHeader.Points;
    // The lookups run on the member FHeader, not on the constructor's argument, because the
    // pointers they return are used for as long as the reader lives.
    FX = FindField(FHeader, {"x"});
    FY = FindField(FHeader, {"y"});
    FZ = FindField(FHeader, {"z"});
    if (FX == nullptr || FY == nullptr || FZ == nullptr)
      FailWithoutCoordinates();
    FIntensity = FindField(FHeader, {"intensity", "scalar_intensity", "reflectance", "i"});
    FColor = FindField(FHeader, {"rgb", "rgba"});
    // UnpackColor works on exactly four bytes, so a packed colour of another size is refused here
    // rather than misread for each point.
    if (FColor != nullptr && FColor->Size != 4)
      Fail("PCD colour field '" + FColor->Name + "' of " + std::to_string(FColor->Size) + " bytes (4 expected)");
    if (FColor == nullptr)
      FindSeparateColorFields();
    // Ascii values are parsed as doubles whatever TYPE and SIZE say, so the declared types
    // describe stored positions only in the two binary encodings.
    if (FHeader.Data != TPcdData::Ascii)
      NotePositionTypes(FX->Scalar, FY->Scalar, FZ->Scalar);
    ListDroppedFields();
    FInfo.Format = "PCD " + (FHeader.Version.empty() ? std::string() : FHeader.Version + " ") + DataName(FHeader.Data);
    if (FHeader.Height > 1)
      FInfo.Format += ", organised " + std::to_string(FHeader.Width) + "x" + std::to_string(FHeader.Height);
    FInfo.DeclaredCount = FCount;
    // Taken before Expand and WarnAboutUndeclaredPoints, which read on from here. The RewindRaw at
    // the end of the constructor brings the file back to this offset for the first pass.
    FDataOffset = FFile.Tell();
    if (FHeader.Data == TPcdData::BinaryCompressed)
      Expand();
    WarnAboutUndeclaredPoints();
    RewindRaw();
  }

  // The compressed block is expanded when the file is opened; a pass moves
  // through the expanded points, which stand for the block's bytes.
  uint64_t BytesDone() const override {
    // An empty cloud goes to the base class as well, since the share below would divide by a count
    // of 0.
    if (FHeader.Data != TPcdData::BinaryCompressed || FCount == 0)
      return TDecodingReader::BytesDone();
    const uint64_t block = FFile.Size() - FDataOffset;
    // The share of points delivered is applied to the bytes behind the header: with the data at
    // 200, a block of 1000 bytes and 250 of 500 points read, the result is 700. Doubles keep the
    // product of block and points from overflowing.
    return FDataOffset + static_cast<uint64_t>(static_cast<double>(block) * static_cast<double>(FRead) /
                                               static_cast<double>(FCount));
  }

  // Packed colour is 8-bit; separate channels follow the convention of their type.
  TColorEncoding ColorEncoding() const {
    if (FColor != nullptr)
      return TColorEncoding::Bits8;
    if (FRed == nullptr)
      return TColorEncoding::None;
    // The three channels get one encoding, so a single float channel makes all of them floating
    // and the widest one sets the size: channels of 1, 2 and 1 bytes, all integers, count as 2
    // bytes.
    bool floating = false;
    std::size_t size = 0;
    for (const TPcdField *channel : {FRed, FGreen, FBlue}) {
      floating = floating || channel->Type == 'F';
      size = std::max(size, channel->Size);
    }
    return ColorEncodingOf(floating, size);
  }
  bool HasIntensityField() const { return FIntensity != nullptr; }

protected:
  // Returns fewer than aMax points only when the declared count is reached; a file that ends
  // earlier fails instead.
  std::size_t ReadRaw(TInputPoint *aOut, std::size_t aMax) override {
    std::size_t count = 0;
    while (count < aMax && FRead < FCount) {
      TInputPoint &point = aOut[count++];
      switch (FHeader.Data) {
      case TPcdData::Ascii:
        ReadAsciiPoint(point);
        break;
      case TPcdData::Binary:
        ReadBinaryPoint(point);
        break;
      case TPcdData::BinaryCompressed:
        ReadExpandedPoint(point);
        break;
      }
      // Raised only after the point is decoded: ReadExpandedPoint uses FRead as the index of the
      // current point, and the truncation messages as the number of points read before it.
      ++FRead;
    }
    return count;
  }

  // FExpanded is left as it is, so a further pass over a compressed file does not expand the block
  // again.
  void RewindRaw() override {
    FFile.Seek(FDataOffset);
    FLine = FHeader.Lines;
    FRead = 0;
  }

private:
  // Points behind the declared count are not read, as in LAS, but the user
  // learns that the file holds them. A compressed block holds exactly the
  // declared points: its expanded size is checked against them.
  void WarnAboutUndeclaredPoints() {
    if (FHeader.Data == TPcdData::BinaryCompressed)
      return;
    const bool ascii = FHeader.Data == TPcdData::Ascii;
    // Binary records are counted by size, whole ones only: 1000 bytes of 16-byte records hold 62.
    // Fewer than declared is not reported here; the pass fails when it reaches the missing point.
    const uint64_t held = ascii ? CountNonBlankLines(FFile) : (FFile.Size() - FDataOffset) / FHeader.PointSize;
    if (held > FCount)
      FInfo.Warnings.push_back(MoreThanDeclared("the file", held, ascii ? "point line" : "point record", "its header", FCount));
  }

  [[noreturn]] void FailWithoutCoordinates() const {
    const bool found[3] = {FX != nullptr, FY != nullptr, FZ != nullptr};
    std::vector<std::string> names;
    for (const TPcdField &field : FHeader.Fields)
      names.push_back(field.Name);
    // A repeated name often explains the missing one: "FIELDS x y y" lacks z because y stands in
    // its place, and the message then says so.
    const std::optional<std::string> repeated = RepeatedName(names);
    Fail("PCD file has " + MissingCoordinates(found, "field") +
         (repeated ? ", and field '" + *repeated + "' appears twice in its FIELDS line"
                   : " (it may hold features or normals only)"));
  }

  // Colour as three fields of their own (r g b, red green blue, any case),
  // used only when all three are there.
  void FindSeparateColorFields() {
    FRed = FindField(FHeader, {"r", "red"});
    FGreen = FindField(FHeader, {"g", "green"});
    FBlue = FindField(FHeader, {"b", "blue"});
    // All three are cleared together, so that testing FRed alone tells the other methods whether
    // separate colour is in use. A lone "r" or "g" then ends up among the dropped attributes.
    if (FRed == nullptr || FGreen == nullptr || FBlue == nullptr)
      FRed = FGreen = FBlue = nullptr;
  }

  void ListDroppedFields() {
    for (const TPcdField &field : FHeader.Fields) {
      // Fields are compared by address, not by name, so the second of two fields called
      // "intensity" is listed as dropped. Pointers that found no field are null and match nothing.
      const bool used = &field == FX || &field == FY || &field == FZ || &field == FIntensity || &field == FColor ||
                        &field == FRed || &field == FGreen || &field == FBlue;
      if (!used && field.Name != "_") // "_" names padding
        FInfo.DroppedAttributes.push_back(field.Name);
    }
  }

  // The packed colour PCL writes: 0x00RRGGBB (or 0xAARRGGBB) in a float's or an
  // integer's four bytes, little endian.
  static void UnpackColor(uint32_t aPacked, TInputPoint &aPoint) {
    // 0x00FF8000 gives red 255, green 128 and blue 0; the top byte is ignored.
    aPoint.R = static_cast<float>((aPacked >> 16) & 0xFF);
    aPoint.G = static_cast<float>((aPacked >> 8) & 0xFF);
    aPoint.B = static_cast<float>(aPacked & 0xFF);
  }

  // aAt(field) gives the bytes of a field of the current point.
  template <typename TLocate>
  void DecodeBinary(TInputPoint &aPoint, TLocate aAt) const {
    // Shared by both binary encodings, which differ only in where aAt finds a field. Of a field
    // with a COUNT above 1, the first value is the one decoded.
    aPoint.X = DecodeScalar(aAt(*FX), FX->Scalar, false);
    aPoint.Y = DecodeScalar(aAt(*FY), FY->Scalar, false);
    aPoint.Z = DecodeScalar(aAt(*FZ), FZ->Scalar, false);
    aPoint.I = FIntensity ? static_cast<float>(DecodeScalar(aAt(*FIntensity), FIntensity->Scalar, false)) : 0.0f;
    // Zeroed first because aOut may hold earlier points and a file without colour sets none of the
    // three below.
    aPoint.R = aPoint.G = aPoint.B = 0;
    if (FColor)
      UnpackColor(LoadLE<uint32_t>(aAt(*FColor)), aPoint);
    if (FRed) {
      aPoint.R = static_cast<float>(DecodeScalar(aAt(*FRed), FRed->Scalar, false));
      aPoint.G = static_cast<float>(DecodeScalar(aAt(*FGreen), FGreen->Scalar, false));
      aPoint.B = static_cast<float>(DecodeScalar(aAt(*FBlue), FBlue->Scalar, false));
    }
  }

  void ReadBinaryPoint(TInputPoint &aPoint) {
    const uint8_t *record = FFile.Take(FHeader.PointSize);
    if (record == nullptr)
      FailTruncated(FCount, FRead);
    DecodeBinary(aPoint, [record](const TPcdField &aField) { return record + aField.Offset; });
  }

  // binary_compressed stores the fields one after the other, each for all points.
  void ReadExpandedPoint(TInputPoint &aPoint) {
    const uint8_t *block = FExpanded.data();
    const uint64_t index = FRead;
    const uint64_t count = FCount;
    // Offset is a field's place within one record, so multiplied by the number of points it gives
    // the start of that field's column. With 100 points of 4-byte x, y and z, the y of point 2
    // lies at 4 * 100 + 2 * 4 = 408.
    DecodeBinary(aPoint, [block, index, count](const TPcdField &aField) {
      return block + aField.Offset * count + index * aField.Bytes();
    });
  }

  // The block starts with its compressed and its expanded size, 4 bytes each. Both are checked
  // against the header and the file before any buffer is allocated, so a corrupt size ends in a
  // message and not in a huge allocation.
  void Expand() {
    const uint8_t *sizes = FFile.Take(8);
    if (sizes == nullptr)
      Fail("truncated: the binary_compressed block has no size fields");
    const uint32_t compressed = LoadLE<uint32_t>(sizes);
    const uint32_t expanded = LoadLE<uint32_t>(sizes + 4);
    // Dividing the limit avoids a product that could wrap round to a small number. With 16-byte
    // points up to 134217728 fit; for more, limit + 1 stands in for the real size and the next
    // test refuses it.
    const uint64_t expected = FHeader.PointSize == 0 || FCount <= kMaxDecompressedBytes / FHeader.PointSize
                                  ? FCount * FHeader.PointSize
                                  : kMaxDecompressedBytes + 1;
    if (expected > kMaxDecompressedBytes)
      Fail(std::to_string(FCount) + " points of " + std::to_string(FHeader.PointSize) +
           " bytes are too many for one binary_compressed block (at most " + std::to_string(kMaxDecompressedBytes) +
           " bytes are expanded in memory); save the cloud as binary PCD instead");
    // From here on expanded and expected are the same number, so either can serve as the length of
    // the output buffer.
    if (expanded != expected)
      Fail("the binary_compressed block expands to " + std::to_string(expanded) + " bytes, but " +
           std::to_string(FCount) + " points of " + std::to_string(FHeader.PointSize) + " bytes need " +
           std::to_string(expected));
    const uint64_t available = FFile.Size() - FFile.Tell();
    if (compressed > available)
      Fail("truncated: the binary_compressed block declares " + std::to_string(compressed) + " bytes, the file holds " +
           std::to_string(available));
    // The 64 bytes on top leave room for very small blocks: 10 compressed bytes may claim up to
    // 1064.
    if (expected > uint64_t(compressed) * kMaxLzfExpansion + 64)
      Fail("the binary_compressed block cannot expand " + std::to_string(compressed) + " bytes to " +
           std::to_string(expected) + " (corrupt header)");
    // A record is never 0 bytes long, so this is a cloud of no points; ReadRaw then never looks
    // into the empty FExpanded.
    if (expected == 0)
      return;
    // lzf_decompress reads its first byte before it looks at the length.
    if (compressed == 0)
      Fail("the binary_compressed block is empty, but " + std::to_string(FCount) + " points of " +
           std::to_string(FHeader.PointSize) + " bytes need " + std::to_string(expected));
    std::vector<uint8_t> packed(compressed);
    if (FFile.ReadSome(packed.data(), packed.size()) != packed.size())
      Fail("truncated inside the binary_compressed block");
    FExpanded.resize(expected);
    // lzf_decompress returns 0 on an error and otherwise the bytes written, so comparing with the
    // expected size catches both corrupt data and a block that ends early.
    const unsigned done = lzf_decompress(packed.data(), compressed, FExpanded.data(), expanded);
    if (done != expected)
      Fail("corrupt binary_compressed data (LZF expanded " + std::to_string(done) + " of " +
           std::to_string(expected) + " bytes)");
  }

  void ReadAsciiPoint(TInputPoint &aPoint) {
    std::string_view line;
    // Blank lines between points are skipped but still counted, which keeps FLine the number of
    // the line just read.
    do {
      if (!FFile.ReadLine(line))
        FailTruncated(FCount, FRead);
      ++FLine;
    } while (TrimBlanks(line).empty());
    // The words are views into this line, so they have to be used before the next ReadLine. Values
    // beyond the declared ones are ignored; only too few are an error.
    SplitFields(line, ' ', FWords);
    if (FWords.size() < FHeader.TokenCount)
      Fail("line " + std::to_string(FLine) + ": " + CountOf(FWords.size(), "value") + ", " +
           std::to_string(FHeader.TokenCount) + " expected");
    aPoint.X = AsciiNumber(*FX);
    aPoint.Y = AsciiNumber(*FY);
    aPoint.Z = AsciiNumber(*FZ);
    aPoint.I = FIntensity ? static_cast<float>(AsciiNumber(*FIntensity)) : 0.0f;
    aPoint.R = aPoint.G = aPoint.B = 0;
    if (FColor)
      UnpackColor(AsciiPackedColor(*FColor), aPoint);
    if (FRed) {
      aPoint.R = static_cast<float>(AsciiNumber(*FRed));
      aPoint.G = static_cast<float>(AsciiNumber(*FGreen));
      aPoint.B = static_cast<float>(AsciiNumber(*FBlue));
    }
  }

  double AsciiNumber(const TPcdField &aField) const {
    const std::string_view text = FWords[aField.FirstToken];
    double value = 0;
    if (!ParseDouble(text, value))
      Fail("line " + std::to_string(FLine) + ": " + NotANumber(text) + " (field '" + aField.Name + "')");
    return value;
  }

  // Writers put a packed colour either as the integer of its bits or as the
  // float those bits make; both keep the bits exactly.
  uint32_t AsciiPackedColor(const TPcdField &aField) const {
    const std::string_view text = FWords[aField.FirstToken];
    uint64_t integer = 0;
    // Digits alone are taken as the bits even in a field of type F: 16744448 is 0xFF8000, an
    // orange. An integer beyond 32 bits falls through to the float, which only a field of type F
    // accepts.
    if (IsUnsignedInteger(text) && ParseUnsigned(text, integer) && integer <= 0xFFFFFFFFu)
      return static_cast<uint32_t>(integer);
    float value = 0;
    // Parsed as a float and not through AsciiNumber's double, because here the four bytes of the
    // value matter and not its size.
    if (aField.Type != 'F' || !ParseFloat(text, value))
      Fail("line " + std::to_string(FLine) + ": '" + std::string(text) + "' is not a packed colour");
    return std::bit_cast<uint32_t>(value);
  }

  // FX to FBlue point into its Fields, so the list must not change once the constructor has run.
  TPcdHeader FHeader;
  const TPcdField *FX = nullptr, *FY = nullptr, *FZ = nullptr, *FIntensity = nullptr, *FColor = nullptr;
  const TPcdField *FRed = nullptr, *FGreen = nullptr, *FBlue = nullptr;
  uint64_t FCount = 0;
  uint64_t FDataOffset = 0;
  // Points delivered in this pass, and so the index of the next one.
  uint64_t FRead = 0;
  uint64_t FLine = 0;
  std::vector<uint8_t> FExpanded;
  std::vector<std::string_view> FWords;
};

} // namespace

// The header is parsed while the file is still held here; the file then moves into the reader at
// its position behind the DATA line. Settle comes last because both its arguments depend on the
// fields the constructor has found.
std::unique_ptr<TPointReader> OpenPcdReader(TInputFile &&aFile) {
  TPcdHeader header = THeaderParser(aFile).Parse();
  auto reader = std::make_unique<TPcdReader>(std::move(aFile), std::move(header));
  reader->Settle(reader->ColorEncoding(),
                 reader->HasIntensityField() ? TIntensityPresence::Present : TIntensityPresence::Absent);
  return reader;
}

} // namespace tlxtool
