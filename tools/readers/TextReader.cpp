// Text point files: XYZ, PTS and CSV, one point per line as x y z [intensity]
// [r g b], separated by blanks, commas or semicolons.
#include "DecodingReader.h"
#include "FormatReaders.h"
#include "TextFields.h"
#include "Utf8.h"

#include <algorithm>
#include <cstring>

namespace tlxtool {

namespace {

// Lines before the first point that may be comments, a count or column names.
constexpr uint64_t kMaxPreambleLines = 100;

constexpr int kNoColumn = -1;

// Zero-based field indexes of one line. Needed is the highest index in use plus one: 3 for x y z,
// 7 when b sits at index 6. HasColor may look at R alone because ColumnsNamed and ColumnsByCount
// set all three colour columns or none.
struct TColumns {
  int X = 0, Y = 1, Z = 2, I = kNoColumn, R = kNoColumn, G = kNoColumn, B = kNoColumn;
  std::size_t Needed() const { return static_cast<std::size_t>(std::max({X, Y, Z, I, R, G, B}) + 1); }
  bool HasColor() const { return R != kNoColumn; }
};

// An excerpt of a line for a message; binary bytes would garble the terminal.
std::string Excerpt(std::string_view aLine) { return Printable(aLine.substr(0, 60)); }

// aLine must not be empty, as front() is undefined then; both callers test for that first.
bool IsComment(std::string_view aLine) {
  return aLine.front() == '#' || aLine.front() == '%' || aLine.substr(0, 2) == "//";
}

// Takes off a whole run of markers, so "## x y z" and "//X Y Z" both leave names that ColumnsNamed
// can read.
std::string_view WithoutCommentMarker(std::string_view aLine) {
  while (!aLine.empty() && (aLine.front() == '#' || aLine.front() == '%' || aLine.front() == '/'))
    aLine.remove_prefix(1);
  return TrimBlanks(aLine);
}

// Semicolons leave the comma free to be a decimal comma; otherwise a comma
// separates; otherwise blanks do.
char SeparatorOf(std::string_view aLine) {
  if (aLine.find(';') != std::string_view::npos)
    return ';';
  if (aLine.find(',') != std::string_view::npos)
    return ',';
  return ' ';
}

// A line of numbers only is a point, also when one of them is beyond double
// precision: it is reported as the line it is, not taken for a title.
bool AllNumbers(const std::vector<std::string_view> &aFields, bool aDecimalComma) {
  return !aFields.empty() && std::all_of(aFields.begin(), aFields.end(), [&](std::string_view aField) {
    return HasNumberForm(aField, aDecimalComma);
  });
}

bool NameIn(std::string_view aName, std::initializer_list<std::string_view> aNames) {
  for (std::string_view name : aNames)
    if (EqualsNoCase(aName, name))
      return true;
  return false;
}

// Columns from a line of names; none when the names do not include x, y and z.
std::optional<TColumns> ColumnsNamed(const std::vector<std::string_view> &aNames) {
  TColumns columns;
  columns.X = columns.Y = columns.Z = kNoColumn;
  // The first column of a kind wins: with x, y, z, red, r the red channel stays at index 3, and
  // index 4 ends up among the unused columns.
  const auto take = [](int &aColumn, int aIndex) {
    if (aColumn == kNoColumn)
      aColumn = aIndex;
  };
  for (std::size_t i = 0; i < aNames.size(); ++i) {
    std::string_view name = aNames[i];
    // CSV writers may quote names, so "X" in quotes is read as X. The length test keeps a lone
    // quote character from counting as both ends.
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
      name = name.substr(1, name.size() - 2);
    const int index = static_cast<int>(i);
    if (NameIn(name, {"x"}))
      take(columns.X, index);
    else if (NameIn(name, {"y"}))
      take(columns.Y, index);
    else if (NameIn(name, {"z"}))
      take(columns.Z, index);
    else if (NameIn(name, {"intensity", "scalar_intensity", "reflectance", "scalar_reflectance", "i"}))
      take(columns.I, index);
    else if (NameIn(name, {"r", "red", "rf", "diffuse_red"}))
      take(columns.R, index);
    else if (NameIn(name, {"g", "green", "gf", "diffuse_green"}))
      take(columns.G, index);
    else if (NameIn(name, {"b", "blue", "bf", "diffuse_blue"}))
      take(columns.B, index);
  }
  if (columns.X == kNoColumn || columns.Y == kNoColumn || columns.Z == kNoColumn)
    return std::nullopt;
  // Colour needs all three channels. With only one or two named, they are given up, and
  // ListUnusedColumns then reports them as dropped.
  if (columns.R == kNoColumn || columns.G == kNoColumn || columns.B == kNoColumn)
    columns.R = columns.G = columns.B = kNoColumn;
  return columns;
}

// Without names the number of columns decides: 3 x y z, 4 with intensity, 6
// with colour, 7 with both; any other count reads x y z and ignores the rest.
TColumns ColumnsByCount(std::size_t aCount) {
  TColumns columns;
  if (aCount == 4 || aCount == 7)
    columns.I = 3;
  if (aCount == 6 || aCount == 7) {
    // Colour takes the last three columns: 6 values give r, g, b at 3, 4, 5, and 7 values at 4, 5,
    // 6 behind the intensity.
    columns.R = static_cast<int>(aCount) - 3;
    columns.G = columns.R + 1;
    columns.B = columns.R + 2;
  }
  return columns;
}

std::string Describe(TTextFlavour aFlavour, char aSeparator, const TColumns &aColumns, std::size_t aFieldCount) {
  std::string text = aFlavour == TTextFlavour::Pts ? "PTS" : aFlavour == TTextFlavour::Csv ? "CSV"
                                                                                           : "XYZ";
  text += aSeparator == ' ' ? " text (blank-separated: " : aSeparator == ',' ? " text (comma-separated: "
                                                                             : " text (semicolon-separated: ";
  std::vector<std::string> names(aFieldCount, "-");
  const auto name = [&](int aColumn, const char *aName) {
    if (aColumn != kNoColumn && static_cast<std::size_t>(aColumn) < names.size())
      names[aColumn] = aName;
  };
  name(aColumns.X, "x");
  name(aColumns.Y, "y");
  name(aColumns.Z, "z");
  name(aColumns.I, "intensity");
  name(aColumns.R, "r");
  name(aColumns.G, "g");
  name(aColumns.B, "b");
  for (std::size_t i = 0; i < names.size(); ++i)
    text += (i ? " " : "") + names[i];
  return text + ")";
}

class TTextReader final : public TDecodingReader {
public:
  TTextReader(TInputFile &&aFile, TTextFlavour aFlavour) : TDecodingReader(std::move(aFile)), FFlavour(aFlavour) {
    ReadPreamble();
    // ReadPreamble has already consumed the first point's line; this goes back to it, so that the
    // first pass starts in the same state as any later one.
    RewindRaw();
  }

  bool HasColorColumns() const { return FColumns.HasColor(); }
  bool HasIntensityColumn() const { return FColumns.I != kNoColumn; }

protected:
  std::size_t ReadRaw(TInputPoint *aOut, std::size_t aMax) override {
    std::size_t count = 0;
    std::string_view line;
    while (count < aMax) {
      // Without data no line is read, yet the check still runs: a file holding just the count 100
      // fails as truncated instead of passing for an empty cloud.
      if (!FHaveData || !FFile.ReadLine(line)) {
        CheckBlockComplete("");
        break;
      }
      ++FLine;
      line = TrimBlanks(line);
      // TrimBlanks has removed a carriage return at the line's end, so CR LF files pass. The test
      // stands before the comment test because a comment ending in CR alone would otherwise
      // swallow the points behind it.
      RefuseCarriageReturnInside(line);
      if (line.empty() || IsComment(line))
        continue;
      SplitFields(line, FSeparator, FFields);
      // A PTS file may hold several scans, each opened by its own count. In the other flavours
      // such a line falls through to ParsePoint, which refuses it for having too few values.
      if (FFlavour == TTextFlavour::Pts && FFields.size() == 1 && IsUnsignedInteger(FFields[0])) {
        CheckBlockComplete(" before the count line " + std::to_string(FLine));
        StartBlock(FFields[0]);
        continue;
      }
      ParsePoint(aOut[count++]);
      ++FBlockRead;
      ++FRead;
    }
    return count;
  }

  void RewindRaw() override {
    FFile.Seek(FDataOffset);
    // The number of the line before the first point, because ReadRaw increments FLine before using
    // it.
    FLine = FDataLine;
    FRead = 0;
    FBlockRead = 0;
    FBlockDeclared = FFirstBlockDeclared;
    FDeclaredSoFar = FFirstBlockDeclared.value_or(0);
  }

private:
  // A UTF-8 byte order mark (some editors on Windows write one) is not part
  // of the first line, whether that line holds names or a point.
  void SkipByteOrderMark() {
    FFile.Seek(0);
    const uint8_t *start = FFile.Take(3);
    // Take giving nullptr counts as no mark, and reading starts again from byte 0.
    if (start == nullptr || std::memcmp(start, "\xEF\xBB\xBF", 3) != 0)
      FFile.Seek(0);
  }

  // Lines that end in a carriage return alone (old Mac text) would run into
  // one, whose numbers became one point's columns: refused, not misread. So is
  // a stray carriage return inside a line of a file whose lines end otherwise.
  void RefuseCarriageReturnInside(std::string_view aLine) const {
    if (aLine.find('\r') == std::string_view::npos)
      return;
    Fail("line " + std::to_string(FLine) + " holds a " +
         (EndsLinesInCarriageReturns(aLine) ? "carriage return: " + OldMacAdvice() : StrayCarriageReturn(aLine)));
  }

  // Before the first point, a line that is left out (a comment, a title, a
  // line of units) must not be a point gone wrong: a carriage return inside a
  // line that holds a number, or that follows the column names, is refused;
  // so are lines that end in CR alone in a comment, where they would hide the
  // points. A title of words, such as a binary file's first line, is reported
  // when no point follows it.
  void CheckCarriageReturnBeforePoints(std::string_view aLine, bool aIsComment, bool aAfterNames, char aSeparator) const {
    if (aLine.find('\r') == std::string_view::npos)
      return;
    const bool refused = aIsComment ? EndsLinesInCarriageReturns(aLine) : aAfterNames || AnyNumber(aSeparator);
    if (refused)
      RefuseCarriageReturnInside(aLine);
  }

  bool AnyNumber(char aSeparator) const {
    return std::any_of(FFields.begin(), FFields.end(),
                       [&](std::string_view aField) { return HasNumberForm(aField, aSeparator == ';'); });
  }

  void RefusePartlyNumericLine(char aSeparator) const {
    if (!AnyNumber(aSeparator))
      return;
    double value = 0;
    const auto wrong = std::find_if_not(FFields.begin(), FFields.end(), [&](std::string_view aField) {
      return ParseDouble(aField, value, aSeparator == ';');
    });
    Fail("line " + std::to_string(FLine) + ": " + NotANumber(Excerpt(*wrong), aSeparator == ';'));
  }

  // Whether the carriage returns inside aLine, the line just read, end lines.
  // Lines that end in CR alone run into one up to the next line feed or the
  // end of the file: two of them or more, or one in a line that reaches the end
  // of the file without a line feed. One inside a line that a line feed ends
  // is a stray character.
  bool EndsLinesInCarriageReturns(std::string_view aLine) const {
    const std::size_t first = aLine.find('\r');
    return aLine.find('\r', first + 1) != std::string_view::npos || RanToTheEndWithoutLineFeed();
  }

  static std::string OldMacAdvice() {
    return "its lines end in CR alone (old Mac text), which is not read; change the line ends to LF first, e.g. "
           "tr '\\r' '\\n' < IN > OUT";
  }

  static std::string StrayCarriageReturn(std::string_view aLine) {
    return "stray carriage return after '" + Excerpt(aLine.substr(0, aLine.find('\r'))) +
           "' (the file's lines do not end in CR alone); mend that line";
  }

  // After "line N 'text' is not a row of numbers".
  std::string CarriageReturnNote(std::string_view aLine) const {
    if (aLine.find('\r') == std::string_view::npos)
      return "";
    return ": " + (EndsLinesInCarriageReturns(aLine) ? OldMacAdvice() : "it holds a " + StrayCarriageReturn(aLine));
  }

  bool RanToTheEndWithoutLineFeed() const {
    uint8_t last = 0;
    return FFile.Tell() >= FFile.Size() && FFile.ReadAt(FFile.Size() - 1, &last, 1) == 1 && last != '\n';
  }

  void ReadPreamble() {
    SkipByteOrderMark();
    std::string_view line;
    std::optional<TColumns> named;
    std::size_t namedCount = 0;
    uint64_t namesLine = 0;
    bool anyComment = false;
    std::string firstUnreadable;
    for (;;) {
      const uint64_t lineStart = FFile.Tell();
      if (!FFile.ReadLine(line))
        break;
      ++FLine;
      line = TrimBlanks(line);
      if (line.empty())
        continue;
      const bool isComment = IsComment(line);
      anyComment = anyComment || isComment;
      const std::string_view content = isComment ? WithoutCommentMarker(line) : line;
      const char separator = SeparatorOf(content);
      SplitFields(content, separator, FFields);
      CheckCarriageReturnBeforePoints(line, isComment, named.has_value(), separator);
      if (FLine > kMaxPreambleLines)
        Fail("no point data in the first " + std::to_string(kMaxPreambleLines) + " lines");
      if (!isComment && AllNumbers(FFields, separator == ';')) {
        if (FFields.size() == 1 && IsUnsignedInteger(FFields[0]) && !FFirstBlockDeclared) {
          StartBlock(FFields[0]);
          FFirstBlockDeclared = FBlockDeclared;
          continue;
        }
        if (FFields.size() < 3)
          Fail("line " + std::to_string(FLine) + ": " + CountOf(FFields.size(), "value") +
               ", at least 3 (x y z) expected");
        FHaveData = true;
        FDataOffset = lineStart;
        FDataLine = FLine - 1;
        FSeparator = separator;
        const bool useNames = named && namedCount == FFields.size();
        FColumns = useNames ? *named : ColumnsByCount(FFields.size());
        FInfo.Format = Describe(FFlavour, FSeparator, FColumns, FFields.size());
        ListUnusedColumns(FFields.size());
        break;
      }
      // Column names, or a title or comment that says nothing about columns.
      if (const auto columns = ColumnsNamed(FFields)) {
        named = columns;
        namedCount = FFields.size();
        namesLine = FLine;
      } else if (!isComment) {
        if (!firstUnreadable.empty() && !named)
          Fail("line " + std::to_string(FLine) + ": '" + Excerpt(line) +
               "' is neither a point nor a header");
        // After the names, a line of units holds no number; one that holds
        // some is a point gone wrong, and leaving it out would lose it unsaid.
        if (named)
          RefusePartlyNumericLine(separator);
        // A title line, or a line of units after the names, is tolerated; a
        // file of nothing else has no points to give.
        if (firstUnreadable.empty())
          firstUnreadable = "line " + std::to_string(FLine) + " '" + Excerpt(line) + "' is not a row of numbers" +
                            CarriageReturnNote(line);
      }
    }
    FInfo.DeclaredCount = FFirstBlockDeclared;
    if (!FHaveData && !firstUnreadable.empty())
      Fail("no point data: " + firstUnreadable);
    // A count line of 0 declares an empty cloud; without one, a file of no
    // point is refused, as one of nothing readable is.
    if (!FHaveData && !FFirstBlockDeclared)
      Fail("no point data: " + (named        ? "line " + std::to_string(namesLine) + " names the columns, but no point follows"
                                : anyComment ? std::string("the file holds only comments and blank lines")
                                             : std::string("the file holds only blank lines")));
    if (!FHaveData) {
      FDataOffset = FFile.Tell();
      FDataLine = FLine;
      FInfo.Format = Describe(FFlavour, ' ', FColumns, 3);
    }
  }

  void ListUnusedColumns(std::size_t aFieldCount) {
    const int used[] = {FColumns.X, FColumns.Y, FColumns.Z, FColumns.I, FColumns.R, FColumns.G, FColumns.B};
    // Columns are numbered from 1 in the report: x y z with two more values gives "column 4" and
    // "column 5".
    for (std::size_t i = 0; i < aFieldCount; ++i)
      if (std::find(std::begin(used), std::end(used), static_cast<int>(i)) == std::end(used))
        FInfo.DroppedAttributes.push_back("column " + std::to_string(i + 1));
  }

  void StartBlock(std::string_view aCount) {
    uint64_t count = 0;
    // Callers have checked that aCount is all digits, so parsing fails only for a number too large
    // for 64 bits.
    if (!ParseUnsigned(aCount, count))
      Fail("line " + std::to_string(FLine) + ": bad point count '" + std::string(aCount) + "'");
    FBlockDeclared = count;
    FBlockRead = 0;
    // The running sum lets CheckBlockComplete tell a lone scan from a later one.
    FDeclaredSoFar += count;
  }

  void CheckBlockComplete(const std::string &aWhere) const {
    // Only too few points are an error; a block may run past its count. Without a count line there
    // is nothing to check.
    if (FBlockDeclared && FBlockRead < *FBlockDeclared) {
      // After counts of 100 and 50 the sum is 150, not 50, so the message says "a scan of 50
      // points"; with a single count the two are equal.
      const bool firstScan = FDeclaredSoFar == *FBlockDeclared;
      Fail(std::string("truncated: ") + (firstScan ? "" : "a scan of ") + CountOf(*FBlockDeclared, "point") +
           " declared, " + std::to_string(FBlockRead) + " read" + aWhere);
    }
  }

  void ParsePoint(TInputPoint &aPoint) {
    // Extra values are ignored, but every column up to the highest one in use must be there, or
    // Number would index past the end of FFields.
    if (FFields.size() < FColumns.Needed())
      Fail("line " + std::to_string(FLine) + ": " + CountOf(FFields.size(), "value") + ", " +
           std::to_string(FColumns.Needed()) + " expected");
    aPoint.X = Number(FColumns.X);
    aPoint.Y = Number(FColumns.Y);
    aPoint.Z = Number(FColumns.Z);
    aPoint.I = FColumns.I == kNoColumn ? 0.0f : static_cast<float>(Number(FColumns.I));
    aPoint.R = aPoint.G = aPoint.B = 0;
    if (FColumns.HasColor()) {
      aPoint.R = static_cast<float>(Number(FColumns.R));
      aPoint.G = static_cast<float>(Number(FColumns.G));
      aPoint.B = static_cast<float>(Number(FColumns.B));
    }
  }

  double Number(int aColumn) const {
    const std::string_view text = FFields[static_cast<std::size_t>(aColumn)];
    double value = 0;
    if (!ParseDouble(text, value, FSeparator == ';'))
      Fail("line " + std::to_string(FLine) + ": " + NotANumber(text, FSeparator == ';'));
    return value;
  }

  TTextFlavour FFlavour;
  char FSeparator = ' ';
  TColumns FColumns;
  bool FHaveData = false;
  uint64_t FDataOffset = 0;
  uint64_t FDataLine = 0;
  uint64_t FLine = 0;
  uint64_t FRead = 0;
  // Kept apart from FBlockDeclared, which moves on with each scan, so that RewindRaw can restore
  // the first scan's count.
  std::optional<uint64_t> FFirstBlockDeclared;
  std::optional<uint64_t> FBlockDeclared;
  uint64_t FBlockRead = 0;
  uint64_t FDeclaredSoFar = 0;
  std::vector<std::string_view> FFields;
};

} // namespace

std::unique_ptr<TPointReader> OpenTextReader(TInputFile &&aFile, TTextFlavour aFlavour) {
  auto reader = std::make_unique<TTextReader>(std::move(aFile), aFlavour);
  // Which columns exist is known only once the constructor has read the preamble, so settling has
  // to follow it. Text does not say how its colours are encoded; ByValue leaves that to the values
  // themselves.
  reader->Settle(reader->HasColorColumns() ? TColorEncoding::ByValue : TColorEncoding::None,
                 reader->HasIntensityColumn() ? TIntensityPresence::Present : TIntensityPresence::Absent);
  return reader;
}

} // namespace tlxtool
