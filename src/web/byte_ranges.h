// Byte ranges of a file reply: the one range a Range header asks for. Private to the transport.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane::web::detail {

// A single byte range of a file of `size` bytes: nothing when the header asks for none or for
// several (the whole file is sent); `unsatisfiable` when it lies outside the file.
struct ByteRange {
  uint64_t first = 0, last = 0;
  bool unsatisfiable = false;
};
std::optional<ByteRange> parse_range(std::string_view header, uint64_t size);

}  // namespace orvane::web::detail
