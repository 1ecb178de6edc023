/*
 * Checks the UTF-8 helpers, which work on byte strings but count and cut by code point. The
 * expected results follow Python's str for slicing, stripping, splitting, replacing and character
 * classes. Invalid input is counted and decoded without an error, with U+FFFD in place of the bad
 * bytes. Many tests loop over a table and stream the row's input on failure.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/utf8.h"

using namespace orvane;
using Strings = std::vector<std::string>;

TEST(Utf8Length, CountsCodePoints) {
  struct Case {
    std::string s;
    size_t n;
  } cases[] = {
      {"", 0}, {"abc", 3}, {"中文", 2}, {"é😀a", 3}, {"\xff\xfe", 2}, {"a\xe4\xb8", 2},
  };
  // A stray byte counts as one, and so does a sequence cut short: \xe4\xb8 after the a adds 1,
  // giving 2.
  for (const auto& c : cases) EXPECT_EQ(utf8::length(c.s), c.n) << c.s;
}

TEST(Utf8Slice, PythonSemanticsByCodePoint) {
  const std::string s = "雨夜ab😀c";  // 6 code points
  struct Case {
    long start;
    // An end of -1 already means before the last character, so having no end at all needs nullopt.
    std::optional<long> end;
    std::string want;
  } cases[] = {
      {0, 1, "雨"},       {1, 3, "夜a"},    {0, std::nullopt, s}, {-2, std::nullopt, "😀c"},
      {-1, std::nullopt, "c"}, {4, 5, "😀"}, {2, -1, "ab😀"},    {-100, 2, "雨夜"},
      {3, 100, "b😀c"},   {5, 2, ""},       {6, std::nullopt, ""}, {100, std::nullopt, ""},
      {0, -100, ""},
  };
  // Negative indices count from the end, and results out of range are clamped: {2, -1} is 2 to 5
  // of 6, and {-100, 2} starts at 0. An end before the start gives an empty string.
  for (const auto& c : cases) {
    const std::string got = utf8::slice(s, c.start, c.end);
    EXPECT_EQ(got, c.want) << c.start;
    EXPECT_TRUE(utf8::valid(got)) << c.start;
  }
}

TEST(Utf8Slice, HeadAndOffsetsNeverCutACharacter) {
  const std::string s = "中文字幕";
  for (size_t n = 0; n <= 5; ++n) {
    const std::string h = utf8::head(s, n);
    EXPECT_TRUE(utf8::valid(h)) << n;
    EXPECT_EQ(utf8::length(h), std::min<size_t>(n, 4));
  }
  EXPECT_EQ(utf8::byte_offset(s, 1), 3u);
  EXPECT_EQ(utf8::byte_offset(s, 9), s.size());
  EXPECT_EQ(utf8::cp_index(s, 6), 2u);
  // cp_index counts the characters that begin before the given byte: those at 0 and 3 begin before
  // byte 4, so the result is 2, the same as for byte 6.
  EXPECT_EQ(utf8::cp_index(s, 4), 2u);  // inside the second character
  EXPECT_EQ(utf8::cp_index(s, 100), 4u);
}

TEST(Utf8Validity, SanitizeAndDecode) {
  // \xc0, \xed\xa0 and \xf4\x90 cannot begin a valid sequence, so their bytes are replaced one by
  // one, while \xe4\xb8 is a proper start cut short and gets a single U+FFFD.
  struct Case {
    std::string in;
    bool valid;
    std::string clean;
  } cases[] = {
      {"plain", true, "plain"},
      {"中文😀", true, "中文😀"},
      {"a\xff" "b", false, "a\uFFFD" "b"},
      {"\xc0\xaf", false, "\uFFFD\uFFFD"},          // overlong
      {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xe4\xb8", false, "\uFFFD"},                  // truncated: one replacement
      {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xe4\xb8" "a", false, "\uFFFD" "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::valid(c.in), c.valid) << c.clean;
    EXPECT_EQ(utf8::sanitize(c.in), c.clean);
    // decode makes the same replacements, so the round trip has to equal sanitize.
    EXPECT_EQ(utf8::encode(utf8::decode(c.in)), c.clean);
  }
  EXPECT_EQ(utf8::encode(U'😀'), "😀");
  EXPECT_EQ(utf8::encode(char32_t{0xD800}), "\uFFFD");
  EXPECT_EQ(utf8::decode("a中"), std::u32string(U"a中"));
}

TEST(Utf8Classes, PythonCharacterSets) {
  const char32_t spaces[] = {'\t', '\n', 0x0B, 0x0C, '\r', 0x1C, 0x1F, ' ', 0x85, 0xA0,
                             0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(utf8::is_space(c)) << std::hex << static_cast<uint32_t>(c);
  // The zero-width space and the byte order mark are invisible but do not count as white space.
  const char32_t not_spaces[] = {'a', 0x200B, 0xFEFF, 0x180E, 0x00, 0x1B, 0x4E00};
  for (char32_t c : not_spaces) EXPECT_FALSE(utf8::is_space(c)) << std::hex << static_cast<uint32_t>(c);

  const char32_t digits[] = {'0', '9', 0x0660, 0x0669, 0x0966, 0xFF10, 0xFF19, 0x1D7CE};
  for (char32_t c : digits) EXPECT_TRUE(utf8::is_digit(c)) << std::hex << static_cast<uint32_t>(c);
  // Superscript two and circled one have a digit value but are not decimal digits.
  const char32_t not_digits[] = {'a', 0x00B2, 0x2460, 0x4E00, 0xFF21, '/', ':'};
  for (char32_t c : not_digits) EXPECT_FALSE(utf8::is_digit(c)) << std::hex << static_cast<uint32_t>(c);

  const char32_t alpha[] = {'a', 'Z', 0xE9, 0x3B1, 0x436, 0x4E2D, 0x3042, 0x30AB, 0xAC00, 0xFF21};
  for (char32_t c : alpha) EXPECT_TRUE(utf8::is_alpha(c)) << std::hex << static_cast<uint32_t>(c);
  const char32_t not_alpha[] = {'1', ' ', '_', 0x3000, 0xFF10, 0x3002, 0x1F600};
  for (char32_t c : not_alpha) EXPECT_FALSE(utf8::is_alpha(c)) << std::hex << static_cast<uint32_t>(c);

  EXPECT_TRUE(utf8::is_alnum(0xFF10));
  EXPECT_TRUE(utf8::is_alnum(0x4E2D));
  EXPECT_FALSE(utf8::is_alnum(0x3002));
  EXPECT_TRUE(utf8::is_cjk(0x4E00));
  EXPECT_TRUE(utf8::is_cjk(0x9FFF));
  EXPECT_FALSE(utf8::is_cjk(0x3042));
}

TEST(Utf8Strip, PythonWhiteSpace) {
  struct Case {
    std::string in, both, left, right;
  } cases[] = {
      {"\u3000 标题\u3000\n", "标题", "标题\u3000\n", "\u3000 标题"},
      {"\u00a0\u2028x y\x1c\xc2\x85", "x y", "x y\x1c\xc2\x85", "\u00a0\u2028x y"},
      {"   ", "", "", ""},
      {"", "", "", ""},
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},  // not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::strip(c.in), c.both) << c.in;
    EXPECT_EQ(utf8::lstrip(c.in), c.left) << c.in;
    EXPECT_EQ(utf8::rstrip(c.in), c.right) << c.in;
  }
}

TEST(Utf8Strip, CharacterSet) {
  // The second argument is a set of characters, taken off in any order and number, not a fixed
  // prefix or suffix.
  EXPECT_EQ(utf8::strip("《《标题》", "《》"), "标题");
  EXPECT_EQ(utf8::lstrip("xxyabcyx", "xy"), "abcyx");
  EXPECT_EQ(utf8::rstrip("xxyabcyx", "xy"), "xxyabc");
  EXPECT_EQ(utf8::strip("中文中", "中"), "文");
  // An empty set strips nothing; it does not fall back to white space.
  EXPECT_EQ(utf8::strip("  a  ", ""), "  a  ");
  // A set character must match whole code points, not a byte of one.
  EXPECT_EQ(utf8::strip("中", "\xe4"), "中");
}

// Without a separator a run of white space is one cut and the ends give no empty pieces, so a
// blank string yields an empty list.
TEST(Utf8Split, WhiteSpaceRuns) {
  struct Case {
    std::string in;
    Strings want;
  } cases[] = {
      {"a b", {"a", "b"}},
      {"  a \t\n b\u3000c  ", {"a", "b", "c"}},
      {"", {}},
      {" \u3000 ", {}},
      {"一句话", {"一句话"}},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::split(c.in), c.want) << c.in;
}

// With a separator empty fields stay, so "" gives one empty piece. maxsplit counts cuts, and -1
// sets no limit. Scanning goes from the left: in "a--b---c" the last cut takes the first two of
// three dashes, which leaves -c.
TEST(Utf8Split, Separator) {
  struct Case {
    std::string in, sep;
    int maxsplit;
    Strings want;
  } cases[] = {
      {"a,b,,c", ",", -1, {"a", "b", "", "c"}},
      {"", ",", -1, {""}},
      {",", ",", -1, {"", ""}},
      {"a,b,c", ",", 1, {"a", "b,c"}},
      {"a,b,c", ",", 0, {"a,b,c"}},
      {"甲，乙，丙", "，", -1, {"甲", "乙", "丙"}},
      {"a--b---c", "--", -1, {"a", "b", "-c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::split(c.in, c.sep, c.maxsplit), c.want) << c.in;
  EXPECT_THROW(utf8::split("abc", ""), ValueError);
}

// \r\n is one break, and a break at the end starts no further line: "a\n" is one line, where a
// split at \n would give two pieces.
TEST(Utf8Split, Lines) {
  struct Case {
    std::string in;
    Strings want;
  } cases[] = {
      {"a\nb\r\nc\rd", {"a", "b", "c", "d"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"", {}},
      {"\n", {""}},
      {"x\x0by\x0cz\x1cw\xc2\x85v\u2028u\u2029t", {"x", "y", "z", "w", "v", "u", "t"}},
      {"\r\n\r\n", {"", ""}},
      {"a\u3000b", {"a\u3000b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::splitlines(c.in), c.want) << c.in;
}

TEST(Utf8Text, JoinReplaceAndTests) {
  EXPECT_EQ(utf8::join({"a", "b", "c"}, "、"), "a、b、c");
  EXPECT_EQ(utf8::join({}, ","), "");
  EXPECT_EQ(utf8::replace("a.b.c", ".", "--"), "a--b--c");
  EXPECT_EQ(utf8::replace("aaa", "aa", "b"), "ba");
  // An empty search string matches at each character boundary, both ends included, but not between
  // the bytes of a character.
  EXPECT_EQ(utf8::replace("中文", "", "|"), "|中|文|");
  EXPECT_EQ(utf8::replace("", "", "x"), "x");
  EXPECT_TRUE(utf8::starts_with("第一集", "第一"));
  EXPECT_TRUE(utf8::ends_with("第一集", "集"));
  EXPECT_FALSE(utf8::ends_with("集", "第一集"));
  EXPECT_TRUE(utf8::contains("ab中cd", "中c"));
  EXPECT_FALSE(utf8::contains("ab", "c"));
}

// One code point maps to one code point; the titlecase ǅ differs from both its lower and its upper
// form.
TEST(Utf8Case, UnicodeSimpleMapping) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"Hello World", "hello world", "HELLO WORLD"},
      {"ÀÉÎ ΑΒΓ абв", "àéî αβγ абв", "ÀÉÎ ΑΒΓ АБВ"},
      {"ＡＢＣｘｙｚ", "ａｂｃｘｙｚ", "ＡＢＣＸＹＺ"},
      {"中文 123", "中文 123", "中文 123"},
      {"ǅ", "ǆ", "Ǆ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::lower(c.in), c.lower) << c.in;
    EXPECT_EQ(utf8::upper(c.in), c.upper) << c.in;
  }
}
