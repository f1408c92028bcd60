// Pieces of the text formats: fields of a line and the numbers in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tlxtool {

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
// A float parsed straight to single precision, so that a packed colour written
// as a float keeps its exact bit pattern.
bool ParseFloat(std::string_view aText, float &aValue);
bool ParseUnsigned(std::string_view aText, uint64_t &aValue);
// True when aText holds only digits (after an optional '+').
bool IsUnsignedInteger(std::string_view aText);

// "1 value", "3 values": counts in messages.
std::string CountOf(std::size_t aCount, const char *aNoun);

} // namespace tlxtool
