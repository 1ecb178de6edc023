#include "stages/validation/stage_numbers.h"

#include <cmath>
#include <cstdlib>

#include "base/pyfmt.h"

namespace orvane::stages {

namespace {

// The value as a number: a JSON number or a text that is one; nothing otherwise.
std::optional<double> number_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  if (!end || *end != '\0' || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::string shown(const Json& v) { return v.is_string() ? v.get<std::string>() : py::str(v); }

std::optional<std::string> positive(const Json& v, const std::string& label) {
  const auto d = number_of(v);
  if (d && !(*d > 0)) return label + "必须大于 0 秒（当前为 " + shown(v) + "）";
  return std::nullopt;
}

std::optional<std::string> episodes_ok(const Json& v, const std::string& label) {
  const auto d = number_of(v);
  if (d && (*d < 1 || std::floor(*d) != *d)) return label + "必须是不小于 1 的整数（当前为 " + shown(v) + "）";
  return std::nullopt;
}

std::optional<std::string> fps_ok(const Json& v) {
  const auto d = number_of(v);
  if (d && (*d < kMinFps || *d > kMaxFps || std::floor(*d) != *d))
    return "帧率必须是 " + std::to_string(kMinFps) + "–" + std::to_string(kMaxFps) + " 之间的整数（当前为 " + shown(v) + "）";
  return std::nullopt;
}

const Json& at(const Json& obj, const char* key) {
  static const Json none;
  return obj.is_object() && obj.contains(key) ? obj[key] : none;
}

std::optional<std::string> shots_ok(const Json& list) {
  const Json& shots = at(list, "shots");
  if (!shots.is_array()) return std::nullopt;
  for (size_t i = 0; i < shots.size(); ++i) {
    const Json& id = at(shots[i], "shot_id");
    const std::string name = id.is_string() && !id.get<std::string>().empty() ? "镜头 " + id.get<std::string>() + " "
                                                                               : "第 " + std::to_string(i + 1) + " 个镜头";
    if (auto p = positive(at(shots[i], "duration_sec"), name + "的时长")) return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> project_numbers_problem(const Json& target_sec, const Json& episodes) {
  if (auto p = positive(target_sec, "目标总时长")) return p;
  return episodes_ok(episodes, "集数");
}

std::optional<std::string> stage_numbers_problem(const std::string& stage, const Json& data) {
  if (!data.is_object()) return std::nullopt;
  if (stage == "setup") {
    if (auto p = positive(at(data, "target_total_sec"), "目标总时长")) return p;
    if (auto p = episodes_ok(at(data, "episode_count"), "集数")) return p;
    return fps_ok(at(data, "fps"));
  }
  if (stage == "outline") {
    const Json& acts = at(data, "acts");
    if (!acts.is_array()) return std::nullopt;
    for (size_t i = 0; i < acts.size(); ++i)
      if (auto p = positive(at(acts[i], "target_sec"), "第 " + std::to_string(i + 1) + " 幕的目标时长")) return p;
    return std::nullopt;
  }
  if (stage == "prompt_overview") {
    if (auto p = shots_ok(at(data, "storyboard"))) return p;
    return shots_ok(at(data, "video_prompts"));
  }
  return std::nullopt;
}

}  // namespace orvane::stages
