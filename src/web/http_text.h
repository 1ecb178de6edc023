// Small text helpers of the HTTP transport, private to its sources.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "web/error_reply.h"

namespace orvane::web::detail {

constexpr uint32_t kHeaderLimit = 64 * 1024;

inline bool istarts_with(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 127 would be where char is signed.
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

inline bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && istarts_with(a, b); }

inline std::string mib(uint64_t n) {
  // GiB is used just for exact multiples, so 1.5 GiB reads as "1536 MiB"; the smaller units drop
  // their remainder, so 1536 bytes read as "1 KiB".
  if (n >= (1ull << 30) && n % (1ull << 30) == 0) return std::to_string(n >> 30) + " GiB";
  if (n >= (1ull << 20)) return std::to_string(n >> 20) + " MiB";
  if (n >= 1024) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " 字节";
}

// The pointer must not be null, as std::rethrow_exception requires.
inline std::string failure_text(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return failure_kind(e) + ": " + e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace orvane::web::detail
