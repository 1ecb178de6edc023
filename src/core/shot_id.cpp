#include "core/shot_id.h"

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

}  // namespace orvane
