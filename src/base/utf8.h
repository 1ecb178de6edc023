// UTF-8 text by code points: lengths, slices, Python's white space, case.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::utf8 {

bool valid(std::string_view s);
// Bad bytes become U+FFFD.
std::string sanitize(std::string_view s);

std::u32string decode(std::string_view s);  // bad bytes become U+FFFD
std::string encode(std::u32string_view s);
std::string encode(char32_t c);

// Length in code points.
size_t length(std::string_view s);
// Python slicing s[start:end] by code points (negative indexes count from the end).
std::string slice(std::string_view s, long start, std::optional<long> end = std::nullopt);
// First n code points.
std::string head(std::string_view s, size_t n);
// Byte offset of code point index i (clamped to the end).
size_t byte_offset(std::string_view s, size_t i);
// Code point index of byte offset b.
size_t cp_index(std::string_view s, size_t b);

// Python's str.isspace set (includes U+3000, U+00A0, U+2028, \x1c-\x1f ...).
bool is_space(char32_t c);
// Unicode decimal digits (Nd), full-width digits included.
bool is_digit(char32_t c);
bool is_alpha(char32_t c);
// Python's str.isnumeric: Nd, Nl, No and the other characters with a numeric value.
bool is_numeric(char32_t c);
// Python's str.isalnum: a letter or a numeric character.
bool is_alnum(char32_t c);
bool is_cjk(char32_t c);  // U+4E00..U+9FFF

std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Strip the given set of characters (by code point).
std::string strip(std::string_view s, std::string_view chars);
std::string lstrip(std::string_view s, std::string_view chars);
std::string rstrip(std::string_view s, std::string_view chars);

// str.split() on white space runs; str.split(sep) with a separator.
std::vector<std::string> split(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
// str.splitlines()
std::vector<std::string> splitlines(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace(std::string_view s, std::string_view from, std::string_view to);

std::string lower(std::string_view s);
std::string upper(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);

}  // namespace orvane::utf8
