/*
 * Decodes UTF-8 by hand, one sequence at a time. Utf8SequenceAt is the strict gate: the validating
 * and printing loops step by the length it returns, so they must deal with 0 first or they would
 * never advance. CodePointAt and Utf16Of do not validate and rely on text that has passed that
 * gate.
 */
#include "Utf8.h"

namespace tlxtool {

namespace {

// Continuation bytes of the sequence a lead byte starts, or -1 when it starts none.
int ContinuationCount(unsigned char aLead) {
  if (aLead < 0x80)
    return 0;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (aLead >= 0xC2 && aLead <= 0xDF)
    return 1;
  if (aLead >= 0xE0 && aLead <= 0xEF)
    return 2;
  if (aLead >= 0xF0 && aLead <= 0xF4)
    return 3;
  return -1;
}

// The range of the first continuation byte: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool FirstContinuationFits(unsigned char aLead, unsigned char aNext) {
  if (aLead == 0xE0)
    return aNext >= 0xA0;
  // ED A0 80 would decode to U+D800, the first surrogate.
  if (aLead == 0xED)
    return aNext <= 0x9F;
  if (aLead == 0xF0)
    return aNext >= 0x90;
  if (aLead == 0xF4)
    return aNext <= 0x8F;
  return true;
}

} // namespace

std::size_t Utf8SequenceAt(std::string_view aText, std::size_t aAt) {
  const unsigned char lead = static_cast<unsigned char>(aText[aAt]);
  const int continuations = ContinuationCount(lead);
  // The remaining size counts the lead byte too, so it must exceed the continuations: E2 with one
  // byte after it leaves 2, and 2 <= 2 refuses it. This also keeps the loop below inside the text.
  if (continuations < 0 || aText.size() - aAt <= static_cast<std::size_t>(continuations))
    return 0;
  for (int c = 1; c <= continuations; ++c) {
    const unsigned char next = static_cast<unsigned char>(aText[aAt + static_cast<std::size_t>(c)]);
    if ((next & 0xC0) != 0x80 || (c == 1 && !FirstContinuationFits(lead, next)))
      return 0;
  }
  return static_cast<std::size_t>(continuations) + 1;
}

uint32_t CodePointAt(std::string_view aText, std::size_t aAt, std::size_t aLength) {
  static constexpr unsigned char kLeadBits[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // The mask is indexed by sequence length and strips the length marker from the lead. E2 82 AC
  // runs through 0x02 and 0x82 to 0x20AC.
  uint32_t code = static_cast<unsigned char>(aText[aAt]) & kLeadBits[aLength];
  for (std::size_t k = 1; k < aLength; ++k)
    code = (code << 6) | (static_cast<unsigned char>(aText[aAt + k]) & 0x3F);
  return code;
}

bool IsControlCodePoint(uint32_t aCodePoint) {
  return aCodePoint < 0x20 || (aCodePoint >= 0x7F && aCodePoint <= 0x9F) ||
         (aCodePoint >= 0x202A && aCodePoint <= 0x202E) || (aCodePoint >= 0x2066 && aCodePoint <= 0x2069);
}

std::string Printable(std::string_view aText) {
  std::string shown;
  shown.reserve(aText.size());
  for (std::size_t k = 0; k < aText.size();) {
    const std::size_t length = Utf8SequenceAt(aText, k);
    if (length == 0 || IsControlCodePoint(CodePointAt(aText, k, length))) {
      shown += '?';
      k += length == 0 ? 1 : length; // one mark per character, or per stray byte
      continue;
    }
    shown.append(aText, k, length);
    k += length;
  }
  return shown;
}

bool IsValidUtf8(std::string_view aText) {
  // Empty text is valid, since the loop never runs.
  for (std::size_t k = 0; k < aText.size();) {
    const std::size_t length = Utf8SequenceAt(aText, k);
    if (length == 0)
      return false;
    k += length;
  }
  return true;
}

std::u16string Utf16Of(std::string_view aUtf8) {
  std::u16string out;
  for (std::size_t i = 0; i < aUtf8.size();) {
    const unsigned char lead = static_cast<unsigned char>(aUtf8[i]);
    const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2
                                     : (lead >> 4) == 0xE   ? 3
                                                            : 4;
    uint32_t code = length == 1 ? lead : length == 2 ? (lead & 0x1F)
                                     : length == 3   ? (lead & 0x0F)
                                                     : (lead & 0x07);
    // The size test stops a sequence cut off at the end from reading past the text.
    for (int k = 1; k < length && i + k < aUtf8.size(); ++k)
      code = (code << 6) | (static_cast<unsigned char>(aUtf8[i + k]) & 0x3F);
    i += static_cast<std::size_t>(length);
    // Code points above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, which splits into
    // D83D and DE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
  }
  return out;
}

} // namespace tlxtool
