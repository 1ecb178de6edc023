// Whole-file text decoding as a text-mode read does it: the entire content must decode in
// the encoding tried, and CR LF and lone CR line ends become LF.
//   UTF-8    strict; a leading byte-order mark is not part of the text
//   GBK, GB2312  through the C library's iconv
//   UTF-16   FF FE or FE FF picks the byte order (the mark is dropped); without one,
//            little-endian; an odd length or an unpaired surrogate fails
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

enum class TextEncoding { Utf8, Gbk, Gb2312, Utf16 };

// The text as UTF-8 with LF line ends; nothing when any part of the bytes does not decode.
std::optional<std::string> decode_text(std::string_view bytes, TextEncoding encoding);
// The first encoding of the list that decodes the whole content.
std::optional<std::string> decode_text_first(std::string_view bytes,
                                             std::span<const TextEncoding> encodings);

// Encodings tried for a ".txt" document, and for a document of any other text name.
inline constexpr TextEncoding kTxtEncodings[] = {TextEncoding::Utf8, TextEncoding::Gbk,
                                                TextEncoding::Gb2312, TextEncoding::Utf16};
inline constexpr TextEncoding kOtherTextEncodings[] = {TextEncoding::Utf8, TextEncoding::Gbk};

// CR LF and lone CR as LF.
std::string universal_newlines(std::string_view text);

}  // namespace orvane
