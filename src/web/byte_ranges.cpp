/*
 * Turns a Range header into first and last byte offsets, both inclusive, for a file of known size.
 */
#include "web/byte_ranges.h"

#include <algorithm>

#include "web/http_text.h"

namespace orvane::web::detail {

std::optional<ByteRange> parse_range(std::string_view header, uint64_t size) {
  if (!istarts_with(header, "bytes=")) return std::nullopt;
  std::string_view clip_spec = header.substr(6);
  if (clip_spec.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = clip_spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view t, uint64_t& out) {
    // Nineteen digits stay below 10^19, which fits in uint64_t, so the sum below cannot overflow.
    if (t.empty() || t.size() > 19) return false;
    out = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  ByteRange r;
  std::string_view a = clip_spec.substr(0, dash), b = clip_spec.substr(dash + 1);
  uint64_t x = 0, y = 0;
  if (a.empty()) {
    if (!number(b, y)) return std::nullopt;
    if (y == 0 || size == 0) {
      r.unsatisfiable = true;
      return r;
    }
    // The form "-500" asks for the tail: of 2000 bytes it gives 1500 to 1999, and a tail longer
    // than the file gives all of it.
    r.first = y >= size ? 0 : size - y;
    r.last = size - 1;
    return r;
  }
  if (!number(a, x)) return std::nullopt;
  if (!b.empty() && (!number(b, y) || y < x)) return std::nullopt;
  if (x >= size) {
    r.unsatisfiable = true;
    return r;
  }
  r.first = x;
  // An end past the file is cut back: "100-9999" of 2000 bytes gives 100 to 1999.
  r.last = b.empty() ? size - 1 : std::min(y, size - 1);
  return r;
}

}  // namespace orvane::web::detail
