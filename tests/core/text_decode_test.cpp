/*
 * Checks decode_text against a table of byte strings, one encoding at a time, and then
 * decode_text_first, which tries a list of encodings in order. Both give either the whole text as
 * UTF-8 or no value, never a partial result. The byte constants are shared by the two tests, so
 * changing one affects both.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/text_decode.h"

namespace orvane {
namespace {

const std::string kBom = "\xEF\xBB\xBF";
const std::string kGbk = "\xD6\xD0\xCE\xC4";  // 中文 in GBK
// The length is given because the bytes contain a NUL, where construction from a plain literal
// would stop.
const std::string kUtf16LeBom = std::string("\xFF\xFE\x2D\x4E\x61\x00", 6);  // 中a
const std::string kUtf16BeBom = std::string("\xFE\xFF\x4E\x2D\x00\x61", 6);
const std::string kUtf16NoBom = std::string("\x2D\x4E\x61\x00", 4);

// One row of the table. An empty optional in the last field means the bytes must be refused, which
// differs from an empty string: empty input decodes successfully to empty text.
struct Case {
  const char* what;
  std::string bytes;
  TextEncoding encoding;
  std::optional<std::string> want;
};

TEST(TextDecode, EachEncodingDecodesTheWholeContentOrNothing) {
  // In the surrogate pair row, the bytes 3D D8 00 DE read little-endian as D83D DE00, which
  // combine to U+1F600. The last row holds a, CR, LF, CR: the pair becomes one LF and the lone CR
  // another.
  const std::vector<Case> cases = {
      {"utf-8", "中文\nab", TextEncoding::Utf8, "中文\nab"},
      {"utf-8 drops one byte-order mark", kBom + kBom + "x", TextEncoding::Utf8, "\xEF\xBB\xBFx"},
      {"utf-8 refuses a stray byte at the end", "ab\xFF", TextEncoding::Utf8, std::nullopt},
      {"utf-8 refuses an encoded surrogate", "\xED\xA0\x80", TextEncoding::Utf8, std::nullopt},
      {"utf-8 of nothing", "", TextEncoding::Utf8, ""},
      {"gbk", kGbk + "ab", TextEncoding::Gbk, "中文ab"},
      {"gbk refuses a cut pair", kGbk + "\xD6", TextEncoding::Gbk, std::nullopt},
      {"gb2312", kGbk, TextEncoding::Gb2312, "中文"},
      {"utf-16 little-endian by its mark", kUtf16LeBom, TextEncoding::Utf16, "中a"},
      {"utf-16 big-endian by its mark", kUtf16BeBom, TextEncoding::Utf16, "中a"},
      {"utf-16 without a mark is little-endian", kUtf16NoBom, TextEncoding::Utf16, "中a"},
      {"utf-16 surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), TextEncoding::Utf16, "😀"},
      {"utf-16 refuses an odd length", kUtf16LeBom + "x", TextEncoding::Utf16, std::nullopt},
      {"utf-16 refuses a lone surrogate", std::string("\xFF\xFE\x3D\xD8\x61\x00", 6), TextEncoding::Utf16,
       std::nullopt},
      {"line ends: CR LF and lone CR become LF", "a\r\nb\rc\n\r\n", TextEncoding::Utf8, "a\nb\nc\n\n"},
      {"line ends after gbk", kGbk + "\r\n", TextEncoding::Gbk, "中文\n"},
      {"line ends after utf-16", std::string("\xFF\xFE\x61\x00\x0D\x00\x0A\x00\x0D\x00", 10), TextEncoding::Utf16,
       "a\n\n"},
  };
  // The label names the failing row, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(decode_text(c.bytes, c.encoding), c.want) << c.what;
}

TEST(TextDecode, TheFirstEncodingThatDecodesWins) {
  // GBK text is no UTF-8; UTF-16 with its mark is neither UTF-8 nor GBK.
  EXPECT_EQ(decode_text_first(kGbk, kTxtEncodings), "中文");
  EXPECT_EQ(decode_text_first(kUtf16LeBom, kTxtEncodings), "中a");
  // The same bytes that the other list decodes get no value here: a list without a matching
  // encoding must not fall back to garbled text.
  EXPECT_EQ(decode_text_first(kUtf16LeBom, kOtherTextEncodings), std::nullopt);
  EXPECT_EQ(decode_text_first(kBom + "中文", kOtherTextEncodings), "中文");
  // Bytes that are valid UTF-8 are read as UTF-8 even when they would pass as GBK too.
  EXPECT_EQ(decode_text_first("\xE4\xB8\xAD", kTxtEncodings), "中");
}

}  // namespace
}  // namespace orvane
