/*
 * Turns the bytes of a whole file into UTF-8 text with LF line ends, or into nothing when any part
 * fails to decode. decode_text picks a converter by encoding, then normalizes line ends;
 * decode_text_first tries a list in order and stops at the first success.
 */
#include "core/text_decode.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

#include "base/utf8.h"

namespace orvane {

namespace {

// Strict conversion to UTF-8; nothing on an invalid or incomplete sequence.
std::optional<std::string> iconv_to_utf8(std::string_view bytes, const char* from) {
  iconv_t cd = ::iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // A two-byte GBK character usually becomes three bytes in UTF-8, hence the factor 3/2: 10 bytes
  // hold 5 characters and give 15.
  out.reserve(bytes.size() * 3 / 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buf[16384];
  bool ok = true;
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    const size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, sizeof buf - o_left);
    // E2BIG only means buf is full. iconv has advanced in and in_left past what it converted, so
    // the loop goes on from there with an empty buffer.
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      ok = false;  // EILSEQ or EINVAL (cut short)
      break;
    }
  }
  if (ok) {
    char* o = buf;
    size_t o_left = sizeof buf;
    // A call without input makes the converter write out whatever it still holds, so this must
    // come before closing.
    if (::iconv(cd, nullptr, nullptr, &o, &o_left) == static_cast<size_t>(-1)) ok = false;
    out.append(buf, sizeof buf - o_left);
  }
  ::iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> utf16_to_utf8(std::string_view bytes) {
  bool little = true;
  if (bytes.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFF && b1 == 0xFE) {
      bytes.remove_prefix(2);
    } else if (b0 == 0xFE && b1 == 0xFF) {
      little = false;
      bytes.remove_prefix(2);
    }
  }
  if (bytes.size() % 2 != 0) return std::nullopt;
  auto unit = [&](size_t i) -> uint32_t {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return little ? (uint32_t{b} << 8 | a) : (uint32_t{a} << 8 | b);
  };
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs two more bytes after its own; the text ending here is a failure.
      if (i + 3 >= bytes.size()) return std::nullopt;
      const uint32_t lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // Each surrogate carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    out += utf8::encode(static_cast<char32_t>(u));
  }
  return out;
}

}  // namespace

// "a\r\nb\rc" becomes "a\nb\nc": the LF after a CR is skipped so that the pair yields one line
// end.
std::string universal_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::optional<std::string> decode_text(std::string_view bytes, TextEncoding encoding) {
  std::optional<std::string> text;
  switch (encoding) {
    case TextEncoding::Utf8:
      if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
      if (utf8::valid(bytes)) text.emplace(bytes);
      break;
    case TextEncoding::Gbk: text = iconv_to_utf8(bytes, "GBK"); break;
    case TextEncoding::Gb2312: text = iconv_to_utf8(bytes, "GB2312"); break;
    case TextEncoding::Utf16: text = utf16_to_utf8(bytes); break;
  }
  if (!text) return std::nullopt;
  if (text->find('\r') == std::string::npos) return text;
  return universal_newlines(*text);
}

std::optional<std::string> decode_text_first(std::string_view bytes,
                                             std::span<const TextEncoding> encodings) {
  // The order of the list decides, since the same bytes can be well formed in several encodings.
  // Empty content succeeds with the first.
  for (TextEncoding e : encodings)
    if (auto text = decode_text(bytes, e)) return text;
  return std::nullopt;
}

}  // namespace orvane
