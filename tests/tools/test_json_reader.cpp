// The tool's JSON reader: what it gives of valid documents, and the documents
// it refuses (a catalog of tiles may come from anyone).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "JsonReader.h"

namespace {

using tlxtool::ParseJson;
using tlxtool::TJson;

TEST(JsonReader, GivesValuesAsTheyAreWritten) {
  const TJson document = ParseJson(
      " {\"n\": -12.5e2, \"zero\": 0, \"t\": true, \"f\": false, \"none\": null,"
      " \"text\": \"a\\\"b\\\\c\\/d\\n\\u00e9\\u20ac\\ud83d\\ude00\", \"list\": [1, [2], {}]}\n");
  EXPECT_EQ(document["n"].Number, -1250.0);
  EXPECT_EQ(document["zero"].Number, 0.0);
  EXPECT_TRUE(document["t"].Bool);
  // A false Bool alone would not show that a boolean was parsed, so the kind is checked with it.
  EXPECT_EQ(document["f"].Kind, TJson::TKind::Bool);
  EXPECT_FALSE(document["f"].Bool);
  EXPECT_EQ(document["none"].Kind, TJson::TKind::Null);
  // The two surrogates make one character: 0x10000 + (0x3D << 10) + 0x200 is U+1F600, in UTF-8 the
  // four bytes F0 9F 98 80.
  EXPECT_EQ(document["text"].Text, "a\"b\\c/d\n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  ASSERT_EQ(document["list"].Items.size(), 3u);
  EXPECT_EQ(document["list"].Items[1].Items.at(0).Number, 2.0);
  EXPECT_EQ(document["list"].Items[2].Kind, TJson::TKind::Object);
  EXPECT_THROW(document["absent"], std::runtime_error);
}

TEST(JsonReader, RefusesWhatIsNotJson) {
  // No bracket is closed, so the depth must be refused on the way down, before the missing end is
  // noticed.
  const std::string deep(tlxtool::kMaxJsonDepth + 2, '[');
  // Fault is a part of the expected message, which pins the reason and not just the refusal. The
  // hexadecimal case stops at the x: the 0 before it is a whole number, so the closing bracket is
  // what the reader misses.
  const struct {
    const char *Name;
    std::string Text;
    const char *Fault;
  } cases[] = {
      {"nothing", "", "value expected"},
      {"text after the value", "{} x", "text after the value"},
      {"a leading zero", "[01]", "bad value"},
      {"a bare minus", "[-]", "bad value"},
      {"a point without digits", "[1.]", "bad number"},
      {"an exponent without digits", "[1e+]", "bad number"},
      {"hexadecimal", "[0x10]", "']' expected"},
      {"infinity", "[Infinity]", "bad value"},
      {"a member twice", "{\"a\": 1, \"a\": 2}", "member 'a' twice"},
      {"a control character", "[\"a\tb\"]", "control character"},
      {"a lone low surrogate", "[\"\\udc00\"]", "lone low surrogate"},
      {"a high surrogate alone", "[\"\\ud83dx\"]", "without its low one"},
      {"a bad escape", "[\"\\x\"]", "bad escape"},
      {"a short escape", "[\"\\u12\"]", "escape"},
      {"bytes that are not UTF-8", "[\"\xC3\x28\"]", "not UTF-8"},
      {"an unfinished string", "[\"abc", "unfinished string"},
      {"deep nesting", deep, "nesting deeper than"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    // Caught by hand to look into the message. ADD_FAILURE lets the remaining cases run; an
    // exception of another type is not caught here and ends the test as failed.
    try {
      ParseJson(c.Text);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &error) {
      EXPECT_NE(std::string(error.what()).find(c.Fault), std::string::npos) << error.what();
    }
  }
}

} // namespace
