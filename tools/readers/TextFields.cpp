/*
 * Cuts lines of text into fields, parses fields as numbers and words messages about counts, names
 * and failed parses. The functions keep no state between calls, and fields are views into the
 * caller's line, so they hold only while its characters do. ParseDouble, HasNumberForm and
 * NotANumber read the same three-way result of ParseDecimal, so they agree on what a number is.
 * Float and unsigned parsing share the trimming and sign handling but know no decimal comma.
 */
#include "TextFields.h"

#include "InputFile.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace tlxtool {

namespace {

// Counting '\r' as a blank lets TrimBlanks drop the one that a CRLF line end leaves behind.
bool IsBlank(char aChar) { return aChar == ' ' || aChar == '\t' || aChar == '\r' || aChar == '\f' || aChar == '\v'; }

// from_chars accepts neither a leading '+' nor surrounding blanks.
std::string_view NumberBody(std::string_view aText) {
  aText = TrimBlanks(aText);
  // Only one '+' goes: "++5" becomes "+5", which from_chars then refuses.
  if (!aText.empty() && aText.front() == '+')
    aText.remove_prefix(1);
  return aText;
}

enum class TParsed { Value,
                     OutOfRange,
                     NotANumber };

template <typename T>
TParsed ParseText(std::string_view aText, T &aValue) {
  if (aText.empty())
    return TParsed::NotANumber;
  const auto result = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
  // Checked before the range, because from_chars moves ptr past the whole number even when it
  // overflows: "1e400x" is not a number, while "1e400" is out of range.
  if (result.ptr != aText.data() + aText.size())
    return TParsed::NotANumber;
  if (result.ec == std::errc::result_out_of_range)
    return TParsed::OutOfRange;
  return result.ec == std::errc() ? TParsed::Value : TParsed::NotANumber;
}

template <typename T>
bool ParseWhole(std::string_view aText, T &aValue) {
  return ParseText(aText, aValue) == TParsed::Value;
}

// A double from a text that may use a decimal comma.
TParsed ParseDecimal(std::string_view aText, double &aValue, bool aDecimalComma) {
  aText = NumberBody(aText);
  // from_chars knows only '.', and the view is read-only, so the comma is replaced in a local
  // copy. "1,5" gives 1.5; "1,2,3" becomes "1.2.3", stops at the second point and is refused. A
  // text with a comma may have at most 63 characters.
  if (aDecimalComma && aText.find(',') != std::string_view::npos) {
    char copy[64];
    if (aText.size() >= sizeof(copy))
      return TParsed::NotANumber;
    std::memcpy(copy, aText.data(), aText.size());
    std::replace(copy, copy + aText.size(), ',', '.');
    return ParseText(std::string_view(copy, aText.size()), aValue);
  }
  return ParseText(aText, aValue);
}

} // namespace

std::string_view TrimBlanks(std::string_view aText) {
  while (!aText.empty() && IsBlank(aText.front()))
    aText.remove_prefix(1);
  while (!aText.empty() && IsBlank(aText.back()))
    aText.remove_suffix(1);
  return aText;
}

bool EqualsNoCase(std::string_view aLeft, std::string_view aRight) {
  // The sizes are compared first because std::equal takes the right side's length on trust.
  return aLeft.size() == aRight.size() &&
         std::equal(aLeft.begin(), aLeft.end(), aRight.begin(), [](char aA, char aB) {
           // tolower is undefined for negative values, which a plain char above 127 can be.
           return std::tolower(static_cast<unsigned char>(aA)) == std::tolower(static_cast<unsigned char>(aB));
         });
}

bool StartsWithNoCase(std::string_view aText, std::string_view aPrefix) {
  return aText.size() >= aPrefix.size() && EqualsNoCase(aText.substr(0, aPrefix.size()), aPrefix);
}

void SplitFields(std::string_view aLine, char aSeparator, std::vector<std::string_view> &aFields) {
  aFields.clear();
  if (aSeparator == ' ') {
    std::size_t position = 0;
    while (position < aLine.size()) {
      while (position < aLine.size() && IsBlank(aLine[position]))
        ++position;
      const std::size_t start = position;
      while (position < aLine.size() && !IsBlank(aLine[position]))
        ++position;
      // Trailing blanks leave position at the end with nothing after start, so they add no field.
      if (position > start)
        aFields.push_back(aLine.substr(start, position - start));
    }
    return;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = aLine.find(aSeparator, start);
    aFields.push_back(TrimBlanks(aLine.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  // Only one empty field is dropped: "1;2;;" gives "1", "2" and "". An empty line keeps its single
  // empty field.
  if (aFields.size() > 1 && aFields.back().empty())
    aFields.pop_back();
}

bool ParseDouble(std::string_view aText, double &aValue, bool aDecimalComma) {
  return ParseDecimal(aText, aValue, aDecimalComma) == TParsed::Value;
}

bool HasNumberForm(std::string_view aText, bool aDecimalComma) {
  double value = 0;
  return ParseDecimal(aText, value, aDecimalComma) != TParsed::NotANumber;
}

std::string NotANumber(std::string_view aText, bool aDecimalComma) {
  double value = 0;
  const std::string quoted = "'" + std::string(aText.substr(0, 60)) + "'";
  return quoted + (ParseDecimal(aText, value, aDecimalComma) == TParsed::OutOfRange ? " lies beyond double precision"
                                                                                    : " is not a number");
}

bool ParseFloat(std::string_view aText, float &aValue) { return ParseWhole(NumberBody(aText), aValue); }

// from_chars takes no minus sign for an unsigned type, and a value of 2^64 or more fails too.
bool ParseUnsigned(std::string_view aText, uint64_t &aValue) { return ParseWhole(NumberBody(aText), aValue); }

bool IsUnsignedInteger(std::string_view aText) {
  aText = NumberBody(aText);
  // all_of is true for an empty range, hence the separate test. Length is not limited, so digits
  // that pass here can still overflow in ParseUnsigned.
  return !aText.empty() && std::all_of(aText.begin(), aText.end(), [](char aChar) { return aChar >= '0' && aChar <= '9'; });
}

uint64_t CountNonBlankLines(TInputFile &aFile) {
  uint64_t count = 0;
  std::string_view line;
  while (aFile.ReadLine(line))
    count += TrimBlanks(line).empty() ? 0 : 1;
  return count;
}

std::string CountOf(std::size_t aCount, const char *aNoun) {
  return std::to_string(aCount) + " " + aNoun + (aCount == 1 ? "" : "s");
}

std::string MissingCoordinates(const bool aFound[3], const char *aNoun) {
  std::vector<std::string> missing;
  for (int axis = 0; axis < 3; ++axis)
    if (!aFound[axis])
      missing.push_back(std::string(1, "xyz"[axis]));
  std::string text = "no ";
  for (std::size_t k = 0; k < missing.size(); ++k)
    text += (k == 0 ? "" : k + 1 == missing.size() ? " and "
                                                   : ", ") +
            missing[k];
  const std::string noun = aNoun;
  const bool plural = missing.size() > 1;
  if (!plural)
    return text + " " + noun;
  // Gives "properties" for "property" and "fields" for "field"; back() needs a noun that is not
  // empty.
  return text + " " + (noun.back() == 'y' ? noun.substr(0, noun.size() - 1) + "ies" : noun + "s");
}

// Compares each name with those before it and returns the later spelling: "X", "y", "x" gives "x".
std::optional<std::string> RepeatedName(const std::vector<std::string> &aNames) {
  for (std::size_t k = 0; k < aNames.size(); ++k)
    for (std::size_t j = 0; j < k; ++j)
      if (aNames[k] != "_" && EqualsNoCase(aNames[j], aNames[k]))
        return aNames[k];
  return std::nullopt;
}

std::string MoreThanDeclared(const std::string &aHolder, uint64_t aHeld, const char *aUnit,
                             const std::string &aDeclarer, uint64_t aDeclared) {
  return aHolder + " holds " + CountOf(aHeld, aUnit) + " but " + aDeclarer + " declares " + std::to_string(aDeclared) +
         (aDeclared == 0 ? "; none of them is read" : "; only the first " + std::to_string(aDeclared) + " are read");
}

} // namespace tlxtool
