/*
 * Tests the check that decides whether a text is exactly one complete JSON value. A table of named
 * texts, each with its required answer, runs through one parameterized test, with Nested and Long
 * building the inputs too big to write out. A separate test mixes large, small, whole and cut
 * texts over two rounds, to catch an answer that depends on an earlier call.
 */
#include "queue/json_value.h"

#include <gtest/gtest.h>

#include <string>

namespace hollenby {
namespace {

struct ValueCase {
  // Becomes the last part of the generated test's name, so it must be unique in the table and hold
  // only letters, digits and underscores.
  const char* name;
  // A std::string, not a C string, so that a text can carry NUL bytes. Such rows give their
  // length, as in std::string("{}\0", 3); without it the text would end at the NUL and be a plain
  // {}, which is a whole value.
  std::string text;
  bool joins;
};

class JsonValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(JsonValueTest, OnlyOneWholeValueMayShareARequest) {
  EXPECT_EQ(IsOneJsonValue(GetParam().text), GetParam().joins);
}

// Equal counts give a whole value, so the rows for 1024 and 1025 differ in depth alone;
// Nested(100000, 99999) leaves one array open.
std::string Nested(std::size_t depth, std::size_t closed) {
  return std::string(depth, '[') + std::string(closed, ']');
}

// A string value of `size` bytes in all, or its first size - 1 bytes.
std::string Long(std::size_t size, bool whole = true) {
  // The quotes count towards size: Long(200000) holds 199998 letters. A size below 2 would wrap
  // around in the unsigned subtraction.
  std::string text = '"' + std::string(size - 2, 'x') + '"';
  if (!whole) text.pop_back();
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonValueTest,
    ::testing::Values(
        ValueCase{"object", R"({"Value":21.5})", true},
        ValueCase{"array", R"([1,{"a":[]},"x"])", true}, ValueCase{"string", R"("text")", true},
        ValueCase{"number", "-0.5e3", true}, ValueCase{"literal", "null", true},
        ValueCase{"whiteSpaceAround", " \t\r\n{\"a\":1}\n ", true},
        ValueCase{"utf8InStrings", "{\"t\":\"20 \xE2\x82\xAC \xC3\xBC \xF0\x9F\x8C\xA1\"}", true},
        ValueCase{"escapedPair", R"("\ud83c\udf21 \u00fc")", true},
        // The halves of an unfinished text, as a publisher may send them.
        ValueCase{"truncated", R"({"a":1,"x":[0)", false}, ValueCase{"closingHalf", "0]}", false},
        ValueCase{"unclosedString", R"({"a":"b)", false}, ValueCase{"twoValues", "1,2", false},
        ValueCase{"twoObjects", R"({"a":1}{"b":2})", false}, ValueCase{"twoSpaced", "{} {}", false},
        ValueCase{"leadingComma", ",1", false}, ValueCase{"trailingComma", "1,", false},
        ValueCase{"trailingCommaInArray", "[1,2,]", false},
        ValueCase{"trailingCommaInObject", R"({"a":1,})", false}, ValueCase{"empty", "", false},
        ValueCase{"whiteSpaceOnly", " \t\r\n", false}, ValueCase{"invalidByte", "\"\xFF\"", false},
        ValueCase{"overlong", "\"\xC0\xAF\"", false},
        ValueCase{"encodedSurrogate", "\"\xED\xA0\x80\"", false},
        ValueCase{"cutSequence", "\"\xE2\x82\"", false},
        ValueCase{"loneEscapedSurrogate", R"("\ud800")", false},
        ValueCase{"rawControl", "\"a\x01z\"", false},
        ValueCase{"nulAfter", std::string("{}\0", 3), false},
        ValueCase{"nulThenMore", std::string("{}\0,{\"x\":[0", 11), false},
        ValueCase{"garbageAfter", "{}x", false},
        ValueCase{"byteOrderMark", "\xEF\xBB\xBF{}", false},
        ValueCase{"blockComment", "/*c*/1", false}, ValueCase{"lineComment", "1 // c", false},
        ValueCase{"singleQuotes", "{'a':1}", false}, ValueCase{"bareWord", "NaN", false},
        ValueCase{"leadingZero", "01", false}, ValueCase{"bareDot", "1.", false},
        // Deeper than the parser follows: alone, as the default mode sends it.
        ValueCase{"nestedToTheLimit", Nested(1024, 1024), true},
        ValueCase{"nestedDeeper", Nested(1025, 1025), false},
        ValueCase{"deepAndUnclosed", Nested(100000, 99999), false},
        ValueCase{"large", Long(200000), true},
        ValueCase{"largeAndCut", Long(200000, false), false},
        ValueCase{"largestJudged", Long(kLargestJudgedJson), true},
        ValueCase{"beyondTheLargestJudged", Long(kLargestJudgedJson + 1), false}),
    [](const auto& info) { return std::string(info.param.name); });

// The thread's parser judges one text after another: what it judged
// before, small or large, whole or not, does not change the next answer.
TEST(IsOneJsonValue, EachTextIsJudgedOnItsOwn) {
  const std::string large = Long(100000);
  // The second round judges the large text after the small ones, an order the first round does not
  // reach.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(IsOneJsonValue(large));
    EXPECT_FALSE(IsOneJsonValue(R"({"a":1,"x":[0)"));
    EXPECT_TRUE(IsOneJsonValue(R"({"Value":21.5})"));
    // The opening quote and 4999 letters: the string is not closed.
    EXPECT_FALSE(IsOneJsonValue(large.substr(0, 5000)));
    // Joined to the cut object above by a comma, this would read {"a":1,"x":[0,0]}, which is valid
    // JSON, so each half has to be refused by itself.
    EXPECT_FALSE(IsOneJsonValue("0]}"));
    EXPECT_TRUE(IsOneJsonValue("1"));
  }
}

}  // namespace
}  // namespace hollenby
