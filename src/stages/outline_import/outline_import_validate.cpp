// Structural check of an outline: issues reject it, warnings pass to the page.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/pyfmt.h"
#include "stages/outline_import/outline_import.h"
#include "stages/outline_import/outline_import_detail.h"

namespace orvane::stages {

namespace {

using namespace outline_detail;

// Stands in for continuity_rules only as a whole, when the section is null or not an object. A map
// that lacks some keys is taken as it is and not filled up from here. The values for
// character_consistency, scene_lighting_lock and axis_rule match the fallbacks in check_rules, so
// keep the two in step.
Json default_rules() {
  Json r = Json::object();
  r["character_consistency"] = "strict";
  r["scene_lighting_lock"] = true;
  r["prop_tracking"] = Json::array();
  r["axis_rule"] = "180_degree";
  r["color_grading"] = "default";
  return r;
}

// Exact, case-sensitive match. A value that is not a string matches nothing, so a number or a list
// given as a rule is reported like an unknown word.
bool one_of(const Json& v, std::initializer_list<const char*> texts) {
  if (!v.is_string()) return false;
  for (const char* t : texts)
    if (v.get_ref<const std::string&>() == t) return true;
  return false;
}

// A recounted number: an integer while every part is one.
struct Count {
  bool is_int = true;
  int64_t i = 0;
  double d = 0.0;
  // The value must be a number, because nothing here checks it; check_summary filters with
  // is_number first.
  void add(const Json& v) {
    if (is_int && v.is_number_integer()) {
      i += v.get<int64_t>();
    } else {
      // The integer sum moves over once, at the first non-integer part; from then on integers go
      // into d as well. Adding 5, 6 and 2.5 gives i = 11, then d = 11.0, then 13.5.
      if (is_int) d = static_cast<double>(i);
      is_int = false;
      d += v.get<double>();
    }
  }
  // With nothing added this is the integer 0, which is what a missing or empty shot list is
  // compared with.
  Json value() const { return is_int ? Json(i) : Json(d); }
};

double number(const Json& v) { return v.get<double>(); }

// A declared value against a recount: equal only when it is a number of the same value.
bool same_count(const Json& declared, const Json& actual) {
  return is_number(declared) && equal(declared, actual);
}

// A declared total against the recount: more than one second apart, or not a number.
bool total_differs(const Json& declared, const Json& actual) {
  if (!is_number(declared)) return true;
  // Two integers are compared without going through double, so large values lose no digits.
  // Subtracting the smaller from the larger gives the distance: 60 against 61 passes, 60 against
  // 62 is reported.
  if (declared.is_number_integer() && actual.is_number_integer()) {
    const int64_t a = declared.get<int64_t>(), b = actual.get<int64_t>();
    return (a > b ? a - b : b - a) > 1;
  }
  return std::fabs(number(declared) - number(actual)) > 1.0;
}

// Nothing here rejects the outline: each problem is a warning. The chosen rules leave twice, in
// `partial` for a failed check and in `rules` for a passed one.
void check_rules(const Json& data, Json& partial, std::vector<std::string>& warnings, Json& rules) {
  const Json& cr = get(data, "continuity_rules");
  if (cr.is_null()) {
    warnings.push_back("缺少 continuity_rules（连续性规则）字段，将使用默认规则");
    rules = default_rules();
  } else if (!cr.is_object()) {
    warnings.push_back("continuity_rules 不是对象，将使用默认规则");
    rules = default_rules();
  } else {
    // The map is kept whole, including values warned about below; they are reported, not replaced.
    rules = cr;
    // Each fallback is itself a legal value, so a key that is absent draws no warning.
    static const Json kStrict = "strict", kTrue = true, kAxis = "180_degree";
    const Json& cc = get(cr, "character_consistency", kStrict);
    if (!one_of(cc, {"strict", "normal", "loose"}))
      warnings.push_back("continuity_rules.character_consistency 值 '" + py::str(cc) +
                         "' 无效，应为 strict/normal/loose");
    if (!get(cr, "scene_lighting_lock", kTrue).is_boolean())
      warnings.push_back("continuity_rules.scene_lighting_lock 应为布尔值");
    const Json& axis = get(cr, "axis_rule", kAxis);
    if (!one_of(axis, {"180_degree", "none"}))
      warnings.push_back("continuity_rules.axis_rule 值 '" + py::str(axis) +
                         "' 无效，应为 180_degree/none");
  }
  partial["continuity_rules"] = rules;
}

// The storyboard's shots list, when the storyboard is a map holding one.
const Json* storyboard_shots(const Json& data) {
  const Json& sb = get(data, "storyboard");
  if (!sb.is_object()) return nullptr;
  // A storyboard map without a shots key gives the empty list, not null. Null is left for a
  // storyboard that is no map or shots that are no list, so callers have to handle both.
  const Json& shots = get(sb, "shots", empty_list());
  return shots.is_array() ? &shots : nullptr;
}

// Compares what the document claims about itself with a recount. An absent summary is fine, and a
// mismatch only warns, since the lists themselves are what the other checks judge.
void check_summary(const Json& data, Json& partial, std::vector<std::string>& warnings) {
  const Json& summary = get(data, "asset_summary");
  if (summary.is_null()) return;
  if (!summary.is_object()) {
    warnings.push_back("asset_summary 不是对象，将忽略");
    return;
  }
  // An undeclared count is treated as 0, so a summary without scenes_count beside two scenes warns
  // that 0 differs from 2.
  static const Json kZero = 0;
  const Json& chars = get(summary, "characters_count", kZero);
  const Json& scenes = get(summary, "scenes_count", kZero);
  const Json& shots = get(summary, "shots_count", kZero);
  const Json& total = get(summary, "total_duration_sec", kZero);

  // A missing or mistyped section counts as 0 here; the section's own check raises the issue for
  // it.
  auto list_size = [&](const char* key) -> Json {
    const Json& v = get(data, key);
    return v.is_array() ? v.size() : 0;
  };
  Json shot_count = 0;
  Count duration;
  if (const Json* list = storyboard_shots(data)) {
    shot_count = list->size();
    // Durations that are no number count 0 (they are issues of their own).
    for (const Json& s : *list)
      if (s.is_object() && is_number(get(s, "duration_sec"))) duration.add(get(s, "duration_sec"));
  }
  const struct {
    const char* label;
    const Json& declared;
    Json actual;
  } counts[] = {{"characters_count", chars, list_size("characters")},
                {"scenes_count", scenes, list_size("scenes")},
                {"shots_count", shots, shot_count}};
  // Counts have to match exactly, unlike the total duration below, which may be off by one second.
  for (const auto& c : counts)
    if (!same_count(c.declared, c.actual))
      warnings.push_back(std::string("asset_summary.") + c.label + "=" + py::str(c.declared) +
                         " 与实际数量 " + py::str(c.actual) + " 不一致");
  if (total_differs(total, duration.value()))
    warnings.push_back("asset_summary.total_duration_sec=" + py::str(total) + " 与实际总和 " +
                       py::str(duration.value()) + " 不一致");

  // The declared values are recorded, not the recounted ones, so `partial` shows what the document
  // said.
  Json declared = Json::object();
  declared["characters_count"] = chars;
  declared["scenes_count"] = scenes;
  declared["shots_count"] = shots;
  declared["total_duration_sec"] = total;
  partial["asset_summary"] = std::move(declared);
}

// The list of a section; an issue when it is missing, mistyped or empty.
const Json* section_list(const Json& data, const char* key, Json& partial,
                         std::vector<std::string>& issues) {
  // Exactly one issue is raised for a bad section, and null then tells the caller to stop. Only a
  // non-empty list gets its size into `partial`. The returned pointer looks into `data`, so it is
  // valid only as long as `data` is unchanged.
  const Json& v = get(data, key);
  if (v.is_null()) issues.push_back(std::string("缺少 ") + key + " 数组");
  else if (!v.is_array()) issues.push_back(std::string(key) + " 不是数组");
  else if (v.empty()) issues.push_back(std::string(key) + " 数组为空");
  else {
    partial[key] = v.size();
    return &v;
  }
  return nullptr;
}

void check_characters(const Json& data, Json& partial, std::vector<std::string>& issues) {
  const Json* list = section_list(data, "characters", partial, issues);
  if (list == nullptr) return;
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& c = (*list)[i];
    const std::string at = "characters[" + std::to_string(i) + "]";
    if (!c.is_object()) {
      issues.push_back(at + " 不是对象");
      continue;
    }
    // Falls back to empty text so the messages below can be built for a nameless character too;
    // the index in `at` still identifies it.
    const std::string name = py::str(get(c, "name", empty_text()));
    if (!truthy(get(c, "name"))) issues.push_back(at + " 缺少 name");
    if (!truthy(get(c, "tag"))) issues.push_back(at + " (" + name + ") 缺少 tag");
    if (!truthy(get(c, "three_view_prompt")))
      issues.push_back(at + " (" + name + ") 缺少 three_view_prompt");
  }
}

void check_scenes(const Json& data, Json& partial, std::vector<std::string>& issues) {
  const Json* list = section_list(data, "scenes", partial, issues);
  if (list == nullptr) return;
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& s = (*list)[i];
    const std::string at = "scenes[" + std::to_string(i) + "]";
    if (!s.is_object()) {
      issues.push_back(at + " 不是对象");
      continue;
    }
    // The check goes on after a missing id, so one scene can raise two issues; the second then
    // shows empty brackets.
    if (!truthy(get(s, "scene_id"))) issues.push_back(at + " 缺少 scene_id");
    if (!truthy(get(s, "image_prompt")))
      issues.push_back(at + " (" + py::str(get(s, "scene_id", empty_text())) + ") 缺少 image_prompt");
  }
}

// Faults of the container end the check at once with one issue, while faults of single shots are
// collected over the whole list. Only a short duration is a warning.
void check_storyboard(const Json& data, Json& partial, std::vector<std::string>& issues,
                      std::vector<std::string>& warnings) {
  const Json& sb = get(data, "storyboard");
  if (sb.is_null()) {
    issues.push_back("缺少 storyboard 对象（必须字段，缺它无法生成视频；请确保LLM输出包含 storyboard.shots）");
    return;
  }
  if (!sb.is_object()) {
    issues.push_back("storyboard 不是对象（必须字段，缺它无法生成视频）");
    return;
  }
  // Tested apart from the type so that an absent list and a mistyped one get different messages; a
  // shots key holding null falls under the latter.
  if (!sb.contains("shots")) {
    issues.push_back("storyboard 缺少 shots 数组（必须字段，缺它无法生成视频；请确保LLM输出包含 shots）");
    return;
  }
  const Json& shots = sb["shots"];
  if (!shots.is_array()) {
    issues.push_back("storyboard.shots 不是数组");
    return;
  }
  if (shots.empty()) {
    issues.push_back("storyboard.shots 为空");
    return;
  }
  partial["shots"] = shots.size();
  for (size_t i = 0; i < shots.size(); ++i) {
    const Json& s = shots[i];
    const std::string at = "shots[" + std::to_string(i) + "]";
    if (!s.is_object()) {
      issues.push_back(at + " 不是对象");
      continue;
    }
    const std::string sid = py::str(get(s, "shot_id", empty_text()));
    if (!truthy(get(s, "shot_id"))) issues.push_back(at + " 缺少 shot_id");
    // The order of the tests matters: number() is reached only once the value is known to be a
    // number. A duration of 4.5 warns, 5 passes without a word.
    const Json& d = get(s, "duration_sec");
    if (!truthy(d)) issues.push_back(at + " (" + sid + ") 缺少 duration_sec");
    else if (!is_number(d)) issues.push_back(at + " (" + sid + ") duration_sec 不是数字");
    else if (number(d) < 5)
      warnings.push_back(at + " (" + sid + ") duration_sec=" + py::str(d) +
                         "（建议≥5秒，可在后续步骤调整）");
  }
}

// Looks only at the shape of the list, first fault wins. The entries are not inspected here; their
// ids are compared in cross_check.
void check_video_prompts(const Json& data, Json& partial, std::vector<std::string>& issues) {
  const Json& vp = get(data, "video_prompts");
  if (vp.is_null()) issues.push_back("缺少 video_prompts 对象");
  else if (!vp.is_object()) issues.push_back("video_prompts 不是对象");
  else if (!vp.contains("shots")) issues.push_back("video_prompts 缺少 shots 数组");
  else if (!vp["shots"].is_array()) issues.push_back("video_prompts.shots 不是数组");
  else if (vp["shots"].empty()) issues.push_back("video_prompts.shots 为空");
  else partial["video_prompts"] = vp["shots"].size();
}

// Ids of a section's map shots (null for one without), each once, by Python's equality.
struct IdSet {
  // The ids in order of first appearance, kept as values for the messages, while `keys` holds
  // their text forms for lookup.
  std::vector<Json> ids;
  std::unordered_set<std::string> keys;
  void add(const Json& id) {
    // Ids for which try_key gives nothing are keyed by their repr. holds() must build its key in
    // the same way, or ids that were added would not be found.
    const std::string k = try_key(id).value_or("R" + py::repr(id));
    if (keys.insert(k).second) ids.push_back(id);
  }
  bool holds(const Json& id) const { return keys.count(try_key(id).value_or("R" + py::repr(id))) > 0; }
};

// Entries that are not maps are passed over, but a map without shot_id adds null. If only the
// storyboard has such a shot, cross_check reports a missing None.
IdSet shot_ids(const Json& section) {
  IdSet out;
  const Json& shots = get(section, "shots");
  if (!shots.is_array()) return out;
  for (const Json& s : shots)
    if (s.is_object()) out.add(get(s, "shot_id"));
  return out;
}

// Python's repr of a set, its members sorted: None, numbers, texts, then the rest.
std::string set_repr(std::vector<Json> ids) {
  // Values of different kinds have no common order, so they are grouped by rank first and compared
  // only within a group. This gives the sort the consistent ordering it requires.
  auto rank = [](const Json& v) {
    if (v.is_null()) return 0;
    if (v.is_boolean() || v.is_number()) return 1;
    if (v.is_string()) return 2;
    return 3;
  };
  std::stable_sort(ids.begin(), ids.end(), [&](const Json& a, const Json& b) {
    const int ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    if (ra == 1) return (a.is_boolean() ? double(a.get<bool>()) : a.get<double>()) <
                        (b.is_boolean() ? double(b.get<bool>()) : b.get<double>());
    if (ra == 2) return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
    if (ra == 3) return py::repr(a) < py::repr(b);
    return false;
  });
  std::string out = "{";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + py::repr(ids[i]);
  return out + "}";
}

// Compares the two sections as sets, so order and repeated ids make no difference. With S1-1 and
// S1-2 on the board and S1-2 and S1-3 in the video prompts, S1-1 is missing and S1-3 is extra.
void cross_check(const Json& data, std::vector<std::string>& issues) {
  const Json& sb = get(data, "storyboard");
  const Json& vp = get(data, "video_prompts");
  if (!sb.is_object() || !vp.is_object()) return;
  const IdSet board = shot_ids(sb), video = shot_ids(vp);
  // With no ids on one side the comparison would merely list every id of the other.
  if (board.ids.empty() || video.ids.empty()) return;
  std::vector<Json> missing, extra;
  for (const Json& id : board.ids)
    if (!video.holds(id)) missing.push_back(id);
  for (const Json& id : video.ids)
    if (!board.holds(id)) extra.push_back(id);
  if (!missing.empty()) issues.push_back("video_prompts 缺少 shot: " + set_repr(missing));
  if (!extra.empty()) issues.push_back("video_prompts 多余 shot: " + set_repr(extra));
}

}  // namespace

// Runs all checks even after one has failed, so a single answer can name several problems. `data`
// is never changed: the rules to use come back in the result. A failure carries error, partial and
// warnings; a pass carries warnings and continuity_rules.
Json validate_prompt_overview(const Json& data) {
  Json result = Json::object();
  // The checks below look up keys, so anything but a map ends here, with an error but neither
  // partial nor warnings.
  if (!data.is_object()) {
    result["ok"] = false;
    result["error"] = "JSON顶层不是对象";
    return result;
  }
  std::vector<std::string> issues, warnings;
  Json partial = Json::object();
  Json rules;
  check_rules(data, partial, warnings, rules);
  check_summary(data, partial, warnings);
  check_characters(data, partial, issues);
  check_scenes(data, partial, issues);
  check_storyboard(data, partial, issues, warnings);
  check_video_prompts(data, partial, issues);
  cross_check(data, issues);

  if (!issues.empty()) {
    std::string error;
    // At most ten issues are shown, in the order of the calls above. Twelve faulty characters
    // would therefore crowd out a missing storyboard.
    for (size_t i = 0; i < issues.size() && i < 10; ++i) error += (i ? "；" : "") + issues[i];
    result["ok"] = false;
    result["error"] = error;
    result["partial"] = std::move(partial);
    result["warnings"] = warnings;
    return result;
  }
  result["ok"] = true;
  result["warnings"] = warnings;
  result["continuity_rules"] = std::move(rules);
  return result;
}

// Words the gaps as instructions for someone writing the tag format. It covers characters, scenes
// and storyboard shots, not video_prompts or the rules, so an empty result does not mean
// validate_prompt_overview will pass. It is also empty when `data` is no map.
std::vector<std::string> tag_outline_gaps(const Json& data) {
  std::vector<std::string> out;
  if (!data.is_object()) return out;
  // Folds missing, mistyped and empty into null, since the same hint to add a block answers all
  // three.
  auto list_of = [](const Json& v) -> const Json* { return v.is_array() && !v.empty() ? &v : nullptr; };
  // Counts from 1 for the reader: index 0 becomes 第 1 个, whereas the validation messages show the
  // raw index.
  auto ordinal = [](size_t i) { return "第 " + std::to_string(i + 1) + " 个"; };
  auto named = [](const Json& item, const char* key) { return "「" + py::str(get(item, key, empty_text())) + "」"; };

  if (const Json* chars = list_of(get(data, "characters"))) {
    for (size_t i = 0; i < chars->size(); ++i) {
      const Json& c = (*chars)[i];
      if (!c.is_object()) continue;
      if (!truthy(get(c, "name"))) {
        out.push_back(ordinal(i) + "角色没有名字：请写“角色名：……”");
        // Later hints refer to the character by name, so without one only this gap is reported.
        // Scenes and shots do the same with their ids.
        continue;
      }
      if (!truthy(get(c, "tag"))) out.push_back("角色" + named(c, "name") + "缺少标签：请写“标签：……”");
      if (!truthy(get(c, "three_view_prompt")))
        out.push_back("角色" + named(c, "name") + "缺少三视图提示词：请写“三视图提示词：……”");
    }
  } else {
    out.push_back("没有角色：请加一个「═════ 角色 ═════」块，每个角色以“角色名：……”起一行");
  }

  if (const Json* scenes = list_of(get(data, "scenes"))) {
    for (size_t i = 0; i < scenes->size(); ++i) {
      const Json& s = (*scenes)[i];
      if (!s.is_object()) continue;
      if (!truthy(get(s, "scene_id"))) {
        out.push_back(ordinal(i) + "场景没有编号：请写“场景ID：S1”");
        continue;
      }
      if (!truthy(get(s, "image_prompt")))
        out.push_back("场景" + named(s, "scene_id") + "缺少画面：请写“描述：……”说明场景的样子");
    }
  } else {
    out.push_back("没有场景：请加一个「═════ 场景 ═════」块，每个场景以“场景ID：S1”起一行");
  }

  const Json* shots = storyboard_shots(data);
  // Both results of storyboard_shots that offer nothing to walk through, null and an empty list,
  // lead to the same hint.
  if (shots == nullptr || shots->empty()) {
    out.push_back("没有分镜：请加一个「═════ 分镜 ═════」块，每个镜头以“镜头ID：S1-1”起一行");
    return out;
  }
  for (size_t i = 0; i < shots->size(); ++i) {
    const Json& s = (*shots)[i];
    if (!s.is_object()) continue;
    if (!truthy(get(s, "shot_id"))) {
      out.push_back(ordinal(i) + "镜头没有编号：请写“镜头ID：S1-1”");
      continue;
    }
    const Json& d = get(s, "duration_sec");
    if (!truthy(d)) out.push_back("镜头" + named(s, "shot_id") + "缺少时长：请写“时长：6秒”");
    else if (!is_number(d)) out.push_back("镜头" + named(s, "shot_id") + "的时长不是数字：请写“时长：6秒”");
  }
  return out;
}

}  // namespace orvane::stages
