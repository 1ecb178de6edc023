/*
 * Runs lenient_json_parse on literal texts and checks either the value it returns or the
 * JSONSyntaxError it throws. Accepted texts are compared as whole Json values, so a wrong number
 * type or a mangled character shows up as a mismatch. Rejected texts are checked for message,
 * line, column and character position together. Two further tests pin down repeated keys and the
 * limit on nesting. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/json.h"
#include "stages/parse/lenient_json.h"

using namespace orvane;
using namespace orvane::stages;

TEST(LenientJson, ReadsWhatStrictJsonReadsAndMore) {
  struct Case {
    std::string text;
    Json want;
  } cases[] = {
      {R"({"a": 1, "b": [true, false, null], "c": "x"})",
       Json{{"a", 1}, {"b", {true, false, nullptr}}, {"c", "x"}}},
      {"  [1, -2, 3.5, 1e3, -0, 0.25E-1]\n", Json{1, -2, 3.5, 1000.0, 0, 0.025}},
      // Raw control characters inside strings stand as they are.
      {"{\"a\": \"line1\nline2\ttab\x01\"}", Json{{"a", "line1\nline2\ttab\x01"}}},
      {R"({"u": "\u4e2d\ud83d\ude00\n\"\\\/"})", Json{{"u", "中😀\n\"\\/"}}},
      // A lone surrogate cannot be kept in UTF-8 text.
      {R"(["\ud800x"])", Json{"\xEF\xBF\xBDx"}},
      {"{\"名字\": \"盘古\"}", Json{{"名字", "盘古"}}},
      // Bad bytes are read as U+FFFD: a cut-off character is one.
      {"[\"a\xe4\xb8\", \"\xff\"]", Json{"a\xEF\xBF\xBD", "\xEF\xBF\xBD"}},
      {"18446744073709551615", Json(uint64_t{18446744073709551615ull})},
      {"[]", Json::array()},
      {"{ }", Json::object()},
  };
  // Streaming the source text into the check names the failing case, since all cases share one
  // loop.
  for (const auto& c : cases) {
    Json got = lenient_json_parse(c.text);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(LenientJson, NanAndInfinity) {
  // NaN never equals itself, so the list cannot be compared as a whole and the first item needs
  // isnan.
  Json v = lenient_json_parse("[NaN, Infinity, -Infinity]");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_TRUE(std::isnan(v[0].get<double>()));
  EXPECT_EQ(v[1].get<double>(), INFINITY);
  EXPECT_EQ(v[2].get<double>(), -INFINITY);
}

TEST(LenientJson, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  Json v = lenient_json_parse(R"({"a": 1, "b": 2, "a": 3})");
  // Two entries remain from three pairs: the later 3 overwrites the 1, and "a" still prints ahead
  // of "b".
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v.begin().key(), "a");
  EXPECT_EQ(v["a"], 3);
  EXPECT_EQ(dump_stream(v), R"({"a": 3, "b": 2})");
}

// Positions start at 0, lines and columns at 1. In the two-line case the newline is character 5
// and the x is character 13, so the column is 13 - 5 = 8.
TEST(LenientJson, SyntaxErrorsCarryPositionInCharacters) {
  struct Case {
    std::string text, msg;
    long line, col, pos;
  } cases[] = {
      {"", "Expecting value", 1, 1, 0},
      {R"({"a": 1,})", "Expecting property name enclosed in double quotes", 1, 9, 8},
      {"[1, 2", "Expecting ',' delimiter", 1, 6, 5},
      {R"({"a" 1})", "Expecting ':' delimiter", 1, 6, 5},
      {R"({"a": "x)", "Unterminated string starting at", 1, 7, 6},
      {"{\"名字\": x}", "Expecting value", 1, 8, 7},  // 7 characters in, 11 bytes
      {"[1]\n  x", "Extra data", 2, 3, 6},
      {R"(["\q"])", "Invalid \\escape", 1, 3, 2},
      {R"(["\u12G4"])", "Invalid \\uXXXX escape", 1, 3, 2},
      {"[1,]", "Expecting value", 1, 4, 3},
      {"{\"a\": nul}", "Expecting value", 1, 7, 6},
      // Lines and columns count characters too.
      {"{\"名\":\n  \"字\", x}", "Expecting property name enclosed in double quotes", 2, 8, 13},
      {"[\"\xe4\xb8\", x]", "Expecting value", 1, 7, 6},
  };
  for (const auto& c : cases) {
    try {
      lenient_json_parse(c.text);
      // Reached only when the parser accepts a text it must reject; without it such a case would
      // pass unnoticed.
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const JSONSyntaxError& e) {
      EXPECT_EQ(e.msg(), c.msg) << c.text;
      EXPECT_EQ(e.lineno(), c.line) << c.text;
      EXPECT_EQ(e.colno(), c.col) << c.text;
      EXPECT_EQ(e.pos(), c.pos) << c.text;
      EXPECT_EQ(e.kind(), "JSONDecodeError");
      EXPECT_EQ(std::string(e.what()), c.msg + ": line " + std::to_string(c.line) + " column " +
                                           std::to_string(c.col) + " (char " +
                                           std::to_string(c.pos) + ")");
    }
  }
}

// The nesting limit must lie somewhere from 500 up to below 100000 levels. Unbounded recursion on
// the first text could exhaust the stack and end the whole test program.
TEST(LenientJson, DeepNestingIsAnErrorNotACrash) {
  std::string deep(100000, '[');
  EXPECT_THROW(lenient_json_parse(deep), JSONSyntaxError);
  std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_NO_THROW(lenient_json_parse(ok));
}
