#include "core/shot_id.h"

#include "base/utf8.h"

namespace orvane {

const Regex& shot_id_grammar() {
  static const Regex re(R"(^[Ss]?(\d+)[\-_](\d+)(?:[\-_]([A-Za-z0-9]+))?$)");
  return re;
}

std::optional<SubShotId> sub_shot_id(std::string_view id) {
  const std::optional<Match> m = shot_id_grammar().fullmatch(id);
  if (!m || !m->matched(3)) return std::nullopt;
  const std::string suffix = m->group(3);
  const char c = suffix.size() == 1 ? suffix[0] : '\0';
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  // The separator before the suffix is one byte.
  return SubShotId{std::string(id.substr(0, static_cast<size_t>(m->byte_start(3)) - 1)), suffix};
}

namespace {

// Value of a Unicode decimal digit: digits come in runs of ten starting at zero.
int digit_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  char32_t start = c;
  while (start > 0 && utf8::is_digit(start - 1)) --start;
  return static_cast<int>((c - start) % 10);
}

}  // namespace

std::string digit_run_number(std::string_view digits) {
  std::string out;
  for (char32_t c : utf8::decode(digits)) {
    const char d = static_cast<char>('0' + digit_value(c));
    if (out.empty() && d == '0') continue;
    out.push_back(d);
  }
  return out.empty() ? "0" : out;
}

}  // namespace orvane
