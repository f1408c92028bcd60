/*
 * Turns JSON text into a tree of TJson values by recursive descent and throws std::runtime_error
 * at the first fault. ParseJson runs a TJsonParser, whose Document reads one value and then
 * insists on the end of the text. Value picks the reader by the next character; Object and Array
 * call Value back one level deeper. The readers share FAt, the offset of the next unread
 * character, and error messages quote it, so the offset given can lie just past the fault.
 */
#include "JsonReader.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Utf8.h"

namespace tlxtool {

// A value that is not an object fails like a missing key. The reference points into Members and is
// valid only as long as that member is.
const TJson &TJson::operator[](const std::string &aKey) const {
  const auto found = Members.find(aKey);
  if (Kind != TKind::Object || found == Members.end())
    throw std::runtime_error("no member '" + aKey + "'");
  return found->second;
}

namespace {

class TJsonParser {
public:
  explicit TJsonParser(const std::string &aText) : FText(aText) {}

  TJson Document() {
    TJson value = Value(0);
    Blanks();
    if (FAt != FText.size())
      Fail("text after the value");
    return value;
  }

private:
  [[noreturn]] void Fail(const std::string &aWhat) const {
    throw std::runtime_error("JSON: " + aWhat + " at offset " + std::to_string(FAt));
  }
  void Blanks() {
    // strchr also finds the terminating NUL of its list, so without the last test a NUL in the
    // text would pass as a blank.
    while (FAt < FText.size() && std::strchr(" \t\r\n", FText[FAt]) != nullptr && FText[FAt] != '\0')
      ++FAt;
  }
  // Leading blanks stay consumed even when the character does not match.
  bool Take(char aChar) {
    Blanks();
    if (FAt < FText.size() && FText[FAt] == aChar)
      return ++FAt, true;
    return false;
  }
  void Expect(char aChar) {
    if (!Take(aChar))
      Fail(std::string("'") + aChar + "' expected");
  }
  // Moves FAt only on a full match and skips no blanks. What follows the word is left to the
  // caller: "truex" is read as true, and the x then fails where a comma, a bracket or the end is
  // due.
  bool Word(const char *aWord) {
    const std::size_t length = std::strlen(aWord);
    if (FText.compare(FAt, length, aWord) != 0)
      return false;
    FAt += length;
    return true;
  }

  TJson Value(int aDepth) {
    // The outermost value has depth 0, so 64 arrays around a number pass, the number being at
    // depth 64, and a 65th makes it fail.
    if (aDepth > kMaxJsonDepth)
      Fail("nesting deeper than " + std::to_string(kMaxJsonDepth));
    Blanks();
    if (FAt >= FText.size())
      Fail("value expected");
    const char c = FText[FAt];
    if (c == '{')
      return Object(aDepth);
    if (c == '[')
      return Array(aDepth);
    TJson value;
    if (c == '"') {
      value.Kind = TJson::TKind::String;
      value.Text = String();
    } else if (Word("true") || Word("false")) {
      value.Kind = TJson::TKind::Bool;
      // FAt is already past the word, so its last two letters tell them apart: "ue" for true, "se"
      // for false.
      value.Bool = FText[FAt - 1] == 'e' && FText[FAt - 2] == 'u';
    } else if (!Word("null")) {
      // Whatever is no other kind of value is tried as a number, so a misspelt word such as "nul"
      // ends as "bad value".
      value.Kind = TJson::TKind::Number;
      value.Number = Number();
    }
    return value;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, exactly.
  double Number() {
    const std::size_t start = FAt;
    const auto digits = [&] {
      const std::size_t from = FAt;
      while (FAt < FText.size() && FText[FAt] >= '0' && FText[FAt] <= '9')
        ++FAt;
      return FAt - from;
    };
    if (FAt < FText.size() && FText[FAt] == '-')
      ++FAt;
    const std::size_t whole = FAt;
    // A lone 0 passes; in "007" the run starts with 0 and is 3 long, so it fails.
    if (digits() == 0 || (FText[whole] == '0' && FAt - whole > 1))
      Fail("bad value");
    if (FAt < FText.size() && FText[FAt] == '.' && (++FAt, digits() == 0))
      Fail("bad number");
    if (FAt < FText.size() && (FText[FAt] == 'e' || FText[FAt] == 'E')) {
      ++FAt;
      if (FAt < FText.size() && (FText[FAt] == '+' || FText[FAt] == '-'))
        ++FAt;
      if (digits() == 0)
        Fail("bad number");
    }
    // strtod alone would also take forms such as hex or "inf", so it gets only the characters
    // checked above.
    return std::strtod(FText.substr(start, FAt - start).c_str(), nullptr);
  }

  TJson Object(int aDepth) {
    TJson value;
    value.Kind = TJson::TKind::Object;
    Expect('{');
    if (Take('}'))
      return value;
    // A comma commits to another member, so in {"a":1,} String meets the brace and fails.
    do {
      Blanks();
      const std::string key = String();
      Expect(':');
      // The value is parsed before the key is inserted, so a duplicate is reported at the offset
      // after its second value.
      if (!value.Members.emplace(key, Value(aDepth + 1)).second)
        Fail("member '" + key + "' twice");
    } while (Take(','));
    Expect('}');
    return value;
  }

  TJson Array(int aDepth) {
    TJson value;
    value.Kind = TJson::TKind::Array;
    Expect('[');
    if (Take(']'))
      return value;
    do
      value.Items.push_back(Value(aDepth + 1));
    while (Take(','));
    Expect(']');
    return value;
  }

  unsigned Hex4() {
    if (FAt + 4 > FText.size())
      Fail("short \\u escape");
    unsigned code = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = FText[FAt++];
      // Upper-case digits are folded to lower case, and the position in the list is the digit's
      // value: "00E9" gives 14 * 16 + 9 = 233.
      const char *digit = std::strchr("0123456789abcdef", c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
      if (digit == nullptr || c == '\0')
        Fail("bad \\u escape");
      code = code * 16 + static_cast<unsigned>(digit - "0123456789abcdef");
    }
    return code;
  }

  // A \u escape, a surrogate pair taken whole, as UTF-8.
  void Escaped(std::string &aText) {
    unsigned code = Hex4();
    if (code >= 0xDC00 && code <= 0xDFFF)
      Fail("a lone low surrogate");
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (!Word("\\u"))
        Fail("a high surrogate without its low one");
      const unsigned low = Hex4();
      if (low < 0xDC00 || low > 0xDFFF)
        Fail("a high surrogate without its low one");
      // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(aText, code);
  }

  // Skips no blanks itself, so callers must stand on the opening quote.
  std::string String() {
    if (FAt >= FText.size() || FText[FAt] != '"')
      Fail("string expected");
    ++FAt;
    std::string text;
    while (FAt < FText.size() && FText[FAt] != '"') {
      const char c = FText[FAt++];
      if (static_cast<unsigned char>(c) < 0x20)
        Fail("control character in a string");
      if (c != '\\') {
        text += c;
        continue;
      }
      if (FAt >= FText.size())
        Fail("unfinished escape");
      const char e = FText[FAt++];
      if (e == 'u') {
        Escaped(text);
        continue;
      }
      // The two lists run in parallel: the letter at an index in the first stands for the
      // character at the same index in the second, as n at 6 for a line feed.
      const char *from = "\"\\/bfnrt", *to = "\"\\/\b\f\n\r\t";
      const char *at = std::strchr(from, e);
      if (at == nullptr || e == '\0')
        Fail("bad escape");
      text += to[at - from];
    }
    if (FAt >= FText.size())
      Fail("unfinished string");
    ++FAt;
    // Bytes outside escapes are copied unchecked, so the whole string is validated once at its
    // end.
    if (!IsValidUtf8(text))
      Fail("a string that is not UTF-8");
    return text;
  }

  // Held by reference: the text must outlive the parser.
  const std::string &FText;
  std::size_t FAt = 0;
};

} // namespace

TJson ParseJson(const std::string &aText) { return TJsonParser(aText).Document(); }

} // namespace tlxtool
