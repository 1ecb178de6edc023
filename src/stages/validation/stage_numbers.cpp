/*
 * Tests the numbers of forms, projects and stage results and words the first failure in Chinese
 * together with the path of its field. number_of is the common reader for numbers and for text
 * that holds one. The range checks positive, episodes_ok and fps_ok call not_a_number first, which
 * is why they may dereference number_of's result afterwards. The public checks choose which fields
 * to test and leave their input unchanged.
 */
#include "stages/validation/stage_numbers.h"

#include <cmath>
#include <cstdlib>

#include "base/pyfmt.h"
#include "base/utf8.h"
#include "web/route_util.h"

namespace orvane::stages {

// Gives a value only when it is finite; booleans, lists, records and null give none.
std::optional<double> number_of(const Json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  if (!v.is_string()) return std::nullopt;
  const std::string s = utf8::strip(v.get<std::string>());
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // The whole text must be consumed: "24" and "1e3" are read, while "24s" stops at the "s" and is
  // refused. strtod also accepts "inf" and "nan", which the finite test turns away.
  if (!end || *end != '\0' || !std::isfinite(d)) return std::nullopt;
  return d;
}

namespace {

// Separates "please fill in" from "must be a number". Zero and false are not blank.
bool blank(const Json& v) { return v.is_null() || (v.is_string() && utf8::strip(v.get<std::string>()).empty()); }

// A present value that is no number: empty, or of another kind.
std::optional<FieldProblem> not_a_number(const Json& v, const std::string& field, const std::string& label) {
  if (blank(v)) return FieldProblem{field, "请填写" + label};
  if (!number_of(v)) return FieldProblem{field, label + "必须是数字（" + web::currently(v) + "）"};
  return std::nullopt;
}

// The upper limit itself is allowed. Text is judged by its numeric value, so "30" is treated like
// 30.
std::optional<FieldProblem> positive(const Json& v, const std::string& field, const std::string& label) {
  if (auto p = not_a_number(v, field, label)) return p;
  if (!(*number_of(v) > 0)) return FieldProblem{field, label + "必须大于 0 秒（" + web::currently(v) + "）"};
  if (*number_of(v) > kMaxLengthSec)
    return FieldProblem{field, label + "不能超过 " + std::to_string(kMaxLengthSec) + " 秒（" + web::currently(v) + "）"};
  return std::nullopt;
}

std::optional<FieldProblem> episodes_ok(const Json& v, const std::string& field, const std::string& label) {
  if (auto p = not_a_number(v, field, label)) return p;
  const double d = *number_of(v);
  // Comparing with the floor rejects fractions: 2.5 has floor 2 and fails, while 2.0 passes.
  if (d < 1 || std::floor(d) != d)
    return FieldProblem{field, label + "必须是不小于 1 的整数（" + web::currently(v) + "）"};
  if (d > kMaxEpisodes)
    return FieldProblem{field, label + "不能超过 " + std::to_string(kMaxEpisodes) + "（" + web::currently(v) + "）"};
  return std::nullopt;
}

std::optional<FieldProblem> fps_ok(const Json& v) {
  if (auto p = not_a_number(v, "fps", "帧率")) return p;
  const double d = *number_of(v);
  // Both bounds are inclusive, and a fractional rate such as 23.976 is refused.
  if (d < kMinFps || d > kMaxFps || std::floor(d) != d)
    return FieldProblem{"fps", "帧率必须是 " + std::to_string(kMinFps) + "–" + std::to_string(kMaxFps) +
                                    " 之间的整数（" + web::currently(v) + "）"};
  return std::nullopt;
}

// Returns a pointer into obj, or null when obj is no record or lacks the key, so callers can probe
// JSON whose shape is not known. The pointer is valid only while obj lives unchanged.
const Json* member(const Json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) ? &obj[key] : nullptr;
}

// shots[].duration_sec of one shot list; prefix is the list's own path ("" or "storyboard.").
std::optional<FieldProblem> shots_ok(const Json& list, const std::string& prefix) {
  const Json* shots = member(list, "shots");
  // A shot list of the wrong kind is no problem here; this function judges durations only.
  if (!shots || !shots->is_array()) return std::nullopt;
  for (size_t i = 0; i < shots->size(); ++i) {
    const Json* d = member((*shots)[i], "duration_sec");
    // A missing duration is accepted, but one present as null reaches positive and is reported as
    // not filled in.
    if (!d) continue;
    // The message uses the shot's own id only when that is a non-empty string. Otherwise, and also
    // for a numeric id, it counts from 1, so index 1 is "第 2 个镜头".
    const Json* id = member((*shots)[i], "shot_id");
    const std::string name = id && id->is_string() && !id->get<std::string>().empty()
                                 ? "镜头 " + id->get<std::string>() + " "
                                 : "第 " + std::to_string(i + 1) + " 个镜头";
    if (auto p = positive(*d, prefix + "shots." + std::to_string(i) + ".duration_sec", name + "的时长")) return p;
  }
  return std::nullopt;
}

std::string text_or_key(const Json& def, const char* name, const std::string& fallback) {
  const Json* v = member(def, name);
  return v && v->is_string() && !v->get<std::string>().empty() ? v->get<std::string>() : fallback;
}

std::optional<FieldProblem> form_value_problem(const std::string& key, const Json& def, const Json& v) {
  const Json* type = member(def, "type");
  const std::string kind = type && type->is_string() ? type->get<std::string>() : "";
  const std::string label = text_or_key(def, "label", key);
  // Only "int" and "float" definitions are tested; a value of another type passes.
  if (kind == "int" || kind == "float") {
    if (blank(v)) return FieldProblem{key, "请填写“" + label + "”"};
    const std::optional<double> d = number_of(v);
    if (!d) return FieldProblem{key, "“" + label + "”必须是数字（" + web::currently(v) + "）"};
    if (kind == "int" && std::floor(*d) != *d)
      return FieldProblem{key, "“" + label + "”必须是整数（" + web::currently(v) + "）"};
    const Json* lo = member(def, "min");
    const Json* hi = member(def, "max");
    // A bound that is absent or not a number is ignored, and a value equal to a bound is accepted.
    const bool has_lo = lo && lo->is_number(), has_hi = hi && hi->is_number();
    if ((has_lo && *d < lo->get<double>()) || (has_hi && *d > hi->get<double>())) {
      // The last branch may read hi because this point is reached only with at least one bound
      // present.
      const std::string range = has_lo && has_hi ? py::str(*lo) + "–" + py::str(*hi)
                                : has_lo          ? "不小于 " + py::str(*lo)
                                                  : "不大于 " + py::str(*hi);
      return FieldProblem{key, "参数“" + label + "”超出范围：应为 " + range + "（" + web::currently(v) + "）"};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<FieldProblem> form_params_problem(const Json& schema, const Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto check = [&](const std::string& key, const Json& def) -> std::optional<FieldProblem> {
    // A parameter that was not sent is no problem, whatever the schema says about it.
    if (key.empty() || !def.is_object() || !params.contains(key)) return std::nullopt;
    return form_value_problem(key, def, params[key]);
  };
  // The schema may be a list of definitions that carry their own key, or a record keyed by
  // parameter.
  if (schema.is_array()) {
    for (const Json& def : schema) {
      // "key" wins over "name"; a definition with neither yields an empty key, which check skips.
      const std::string key = text_or_key(def, "key", text_or_key(def, "name", ""));
      if (auto p = check(key, def)) return p;
    }
  } else if (schema.is_object()) {
    for (const auto& [key, def] : schema.items())
      if (auto p = check(key, def)) return p;
  }
  return std::nullopt;
}

std::optional<FieldProblem> project_numbers_problem(const Json& target_sec, const Json& episodes) {
  // the store keeps both as whole numbers: a text must be one
  auto whole_text = [](const Json& v, const std::string& field,
                       const std::string& label) -> std::optional<FieldProblem> {
    if (v.is_string() && !py::try_int(v))
      return FieldProblem{field, label + "必须是整数（" + web::currently(v) + "）"};
    return std::nullopt;
  };
  // positive runs first, so whole_text only sees text that already reads as a number. A target of
  // "90.5" passes the first test and is stopped by the second.
  if (auto p = positive(target_sec, "target_sec", "目标总时长")) return p;
  if (auto p = whole_text(target_sec, "target_sec", "目标总时长")) return p;
  if (auto p = episodes_ok(episodes, "episodes", "集数")) return p;
  return whole_text(episodes, "episodes", "集数");
}

std::optional<FieldProblem> stage_numbers_problem(const std::string& stage, const Json& data) {
  if (!data.is_object()) return std::nullopt;
  if (stage == "setup") {
    if (const Json* v = member(data, "target_total_sec"))
      if (auto p = positive(*v, "target_total_sec", "目标总时长")) return p;
    if (const Json* v = member(data, "episode_count"))
      if (auto p = episodes_ok(*v, "episode_count", "集数")) return p;
    if (const Json* v = member(data, "fps")) return fps_ok(*v);
    return std::nullopt;
  }
  if (stage == "outline") {
    const Json* acts = member(data, "acts");
    if (!acts) return std::nullopt;
    // Unlike a shot list, acts of the wrong kind are reported here.
    if (!acts->is_array()) return FieldProblem{"acts", "分幕必须是列表（" + web::currently(*acts) + "）"};
    for (size_t i = 0; i < acts->size(); ++i)
      if (const Json* v = member((*acts)[i], "target_sec"))
        if (auto p = positive(*v, "acts." + std::to_string(i) + ".target_sec",
                              "第 " + std::to_string(i + 1) + " 幕的目标时长"))
          return p;
    return std::nullopt;
  }
  if (stage == "prompt_overview") {
    // The storyboard is tested before the video prompts, so with faults in both, the storyboard's
    // is returned. The prefix makes the path start at the overview's root.
    if (const Json* board = member(data, "storyboard"))
      if (auto p = shots_ok(*board, "storyboard.")) return p;
    if (const Json* prompts = member(data, "video_prompts")) return shots_ok(*prompts, "video_prompts.");
    return std::nullopt;
  }
  if (stage == "storyboard" || stage == "video_prompts") return shots_ok(data, "");
  return std::nullopt;
}

// Describes the numeric rules as data, keyed by field name. The fps limits share their constants
// with fps_ok, but the episode minimum of 1 is a literal here and in episodes_ok, so the two must
// be changed together.
Json number_rules_json() {
  auto length = [](const char* name) { return Json{{"positive", true}, {"name", name}}; };
  Json rules = Json::object();
  rules["target_total_sec"] = length("目标总时长");
  rules["target_sec"] = length("目标时长");
  rules["duration_sec"] = length("时长");
  rules["episode_count"] = {{"min", 1}, {"int", true}, {"name", "集数"}};
  rules["fps"] = {{"min", kMinFps}, {"max", kMaxFps}, {"int", true}, {"name", "帧率"}};
  return rules;
}

// The field can be an empty string, as when a stage result as a whole is not a record.
Json field_problem_reply(const FieldProblem& p) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = p.message;
  out["field"] = p.field;
  return out;
}

}  // namespace orvane::stages
