// Pieces of the text formats: fields of a line and the numbers in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tlxtool {

class TInputFile;

std::string_view TrimBlanks(std::string_view aText);
bool EqualsNoCase(std::string_view aLeft, std::string_view aRight);
bool StartsWithNoCase(std::string_view aText, std::string_view aPrefix);

// Splits aLine into fields. aSeparator ' ' means runs of blanks and tabs; any
// other separator splits at every occurrence, fields trimmed of blanks (an
// empty last field, from a trailing separator, is dropped).
void SplitFields(std::string_view aLine, char aSeparator, std::vector<std::string_view> &aFields);

// A decimal number as text formats write it: optional sign ('+' included),
// nan/inf accepted. With aDecimalComma a ',' stands for the decimal point.
bool ParseDouble(std::string_view aText, double &aValue, bool aDecimalComma = false);
// True when aText is written as a number, one beyond double precision (1e400)
// included: a field a reader must report rather than take for a word.
bool HasNumberForm(std::string_view aText, bool aDecimalComma = false);
// Why ParseDouble refused aText, for a message: "'1e400' lies beyond double
// precision", "'abc' is not a number".
std::string NotANumber(std::string_view aText, bool aDecimalComma = false);
// A float parsed straight to single precision, so that a packed colour written
// as a float keeps its exact bit pattern.
bool ParseFloat(std::string_view aText, float &aValue);
bool ParseUnsigned(std::string_view aText, uint64_t &aValue);
// True when aText holds only digits (after an optional '+').
bool IsUnsignedInteger(std::string_view aText);

// The lines from aFile's position to its end that hold more than blanks; the
// position is then the end of the file.
uint64_t CountNonBlankLines(TInputFile &aFile);

// "1 value", "3 values": counts in messages.
std::string CountOf(std::size_t aCount, const char *aNoun);

// What a header lacks of the coordinates, aFound telling which of x, y and z
// it has: "no y field", "no x, y and z properties" (aNoun "field", "property").
std::string MissingCoordinates(const bool aFound[3], const char *aNoun);
// The first name that aNames hold twice, case aside ("_", PCD's padding, may
// repeat): a repeated coordinate often stands where a missing one should.
std::optional<std::string> RepeatedName(const std::vector<std::string> &aNames);

// The warning of a file that holds more points than it declares, of which
// only the declared ones are read: "the file holds 1065 point records but its
// header declares 1000; only the first 1000 are read". aHolder is what holds
// them ("the file", "scan 2 ('A4')"), aUnit what they are ("point record"),
// aDeclarer what declares the count ("its header").
std::string MoreThanDeclared(const std::string &aHolder, uint64_t aHeld, const char *aUnit,
                             const std::string &aDeclarer, uint64_t aDeclared);

} // namespace tlxtool
