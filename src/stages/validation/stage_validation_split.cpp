// Splitting of over-long storyboard shots: a dialogue shot is cut one second before its
// first line, any other goes to the model.
#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "stages/validation/stage_validation.h"
#include "stages/validation/stage_validation_detail.h"

namespace orvane::stages {

namespace vd = validation_detail;
using vd::Num;

namespace {

// Breaks storyboard shots of more than 10 seconds into sub-shots. split_long_shots chooses the
// route: a shot with dialogue is cut in two by arithmetic in cut_dialogue_shot, and one without
// goes through model_split to llm_split_action_shot, which asks the model and repairs its reply.
// Either route can answer nullopt, and the shot then stays whole. Results are collected by index
// first, and the list is rebuilt only if at least one shot was split.
constexpr int64_t kHardLimit = 10;  // longer shots are split; also the longest "-A" part
// Lower bound for the cut point and for the length of a model's sub-shot; what remains after a cut
// must be longer than this.
constexpr int64_t kShortest = 5;

const char* const kSplitSystem =
    "你是专业的视频分镜师，擅长把长镜头拆分为多个短镜头，保持动作连贯性和剧情完整性。只输出JSON，不要输出其他内容。";
const char* const kSplitLabel = "[动作镜头拆分]";
const char* const kContinued = "承接上一镜：";

// The id suffixes and the opening words demanded here are the ones llm_split_action_shot tests in
// the reply, so the two must be changed together.
std::string split_prompt(const Json& shot) {
  const Json& dur_v = vd::get(shot, "duration_sec", vd::kZero);
  const std::string dur = py::str(dur_v);
  const std::string sid = py::str(vd::get(shot, "shot_id", vd::kEmptyText));
  const Json& dialogue = vd::get(shot, "dialogue");
  std::string p;
  p += "你是视频分镜专家。以下是一个时长";
  p += dur;
  p += "秒的打斗/动作镜头，需要拆分为2-3个子镜头，每个子镜头时长5-8秒。\n\n原镜头信息：\n- shot_id: ";
  p += sid;
  p += "\n- duration_sec: ";
  p += dur;
  p += "\n- action: ";
  p += py::str(vd::get(shot, "action", vd::kEmptyText));
  p += "\n- characters_in_shot: ";
  p += py::str(vd::get(shot, "characters_in_shot", vd::kEmptyList));
  p += "\n- scene_id: ";
  p += py::str(vd::get(shot, "scene_id", vd::kEmptyText));
  p += "\n- dialogue: ";
  p += dump_stream(truthy(dialogue) ? dialogue : vd::kEmptyList);
  p += "\n\n拆分要求（必须严格遵守）：\n1. 每个子镜头 duration_sec 在 5-8 秒之间（不得 >8，不得 <5）\n2. 所有子镜头 duration_sec 之和 ≈ ";
  p += dur;
  p += " 秒（误差≤±10%）\n3. 各子镜头时长可灵活组合（如 7+5、6+6、8+5+5 等，根据动作节奏分配，不必均等）\n4. shot_id 用 ";
  p += sid + "-A, " + sid + "-B";
  // Two parts of at most 8 s cover no more than 16 s, so a third id is offered only above that: 16
  // can be 8+8, while 17 needs three parts.
  if (Num::of(dur_v) > Num::integer(16)) p += ", " + sid + "-C";
  p += " 后缀\n5. action 按时间切片分配（前半段动作归前镜头，后半段归后镜头），每个子镜头的 action 必须是完整自然的描述\n6. 前段末帧姿态 = 后段首帧姿态（动作无缝衔接，无瞬移跳变）\n7. 如果原镜头有对白，按 start_sec 分配到对应子镜头，时序重新映射到子镜头本地时间（start_sec/end_sec 减去前序子镜头的 duration_sec 之和）\n8. characters_in_shot 和 scene_id 继承原镜头\n9. shot_mode 继承原镜头（通常为 cut）\n";
  p += R"B(10. ★V6.2续接模式标记：第一个子镜头(-A)的continuation_mode="anchor"，后续子镜头(-B/-C)的continuation_mode="continue_tail"；-B/-C的action开头必须写"承接上一镜："+姿态描述

输出JSON格式：{"shots": [{"shot_id": ")B";
  p += sid;
  p += R"B(-A", "duration_sec": 7, "continuation_mode": "anchor", "action": "前半段动作描述，结尾姿态稳定", "dialogue": [], "characters_in_shot": [], "scene_id": "", "shot_mode": "cut"}, {"shot_id": ")B";
  p += sid;
  p += R"B(-B", "duration_sec": 6, "continuation_mode": "continue_tail", "action": "承接上一镜：[前一镜结尾姿态描述]，后半段动作", "dialogue": [], "characters_in_shot": [], "scene_id": "", "shot_mode": "cut"}]})B";
  return p;
}

// Lines that start before the cut stay in the first part, held within it; the others go to
// the second, their times made local to it.
void split_lines(const Json& list, int64_t cut, Json& early, Json& late) {
  const Num c = Num::integer(cut);
  for (const Json& d : list) {
    if (!d.is_object()) continue;
    Json line = d;
    // A missing time counts as 0, so a line without start_sec goes to the first part.
    const Num s = vd::num_at(d, "start_sec", 0), e = vd::num_at(d, "end_sec", 0);
    if (s < c) {
      auto [hs, he] = vd::hold(s, e, c);
      // A time is rewritten only if it moved or was absent; otherwise the value in the copy stays
      // exactly as given.
      if (!(hs == s) || !vd::find(d, "start_sec")) line["start_sec"] = hs.json();
      if (!(he == e) || !vd::find(d, "end_sec")) line["end_sec"] = he.json();
      early.push_back(std::move(line));
    } else {
      // With the cut at 7, a line from 8.5 to 10 becomes 1.5 to 3, and one that starts at exactly
      // 7 starts at 0. The lower limit of 0 matters for an end that lies before the cut.
      line["start_sec"] = py_max(Num::integer(0), s - c).json();
      line["end_sec"] = py_max(Num::integer(0), e - c).json();
      late.push_back(std::move(line));
    }
  }
}

// Rule B: two parts at the cut point, or nullopt when the rest would be 5 s or less.
std::optional<Json> cut_dialogue_shot(const Json& shot, const Json& source, Num dur) {
  // The caller must pass a non-empty list. The first entry in list order sets the cut, not the one
  // with the earliest start.
  const Json& first = source[0];
  const int64_t first_start =
      first.is_object() ? py::to_int(vd::get(first, "start_sec", vd::kZero)) : 0;
  // A first line at 8 gives a cut at 7, one at 3 is raised to 5, and one at 20 is held to 10.
  const int64_t cut = std::max<int64_t>(kShortest, std::min<int64_t>(kHardLimit, first_start - 1));
  // With a cut at 7, a shot of 12 s would leave just 5 s and stays whole, while one of 13 s
  // becomes 7+6.
  if (Num::integer(cut) >= dur - Num::integer(kShortest)) return std::nullopt;

  const std::string sid = vd::text(vd::get(shot, "shot_id", vd::kEmptyText));
  const std::string action = vd::text_or_empty(shot, "action");
  Json early = Json::array(), late = Json::array();
  split_lines(source, cut, early, late);
  // Both parts begin as full copies, so fields not set below, such as the scene and the
  // characters, are inherited.
  Json a = shot, b = shot;
  a["shot_id"] = sid + "-A";
  a["duration_sec"] = cut;
  // source may be the dialogue_in_video list, in which case its lines take the place of the shot's
  // own dialogue in both parts.
  a["dialogue"] = early;
  a["continuation_mode"] = "anchor";
  a["action"] = action + "（前半段铺垫，结尾动作姿态稳定）";
  b["shot_id"] = sid + "-B";
  b["duration_sec"] = (dur - Num::integer(cut)).json();
  b["continuation_mode"] = "continue_tail";
  b["dialogue"] = late;
  b["action"] = kContinued + action + "（后半段对白，姿态延续上一镜结尾）";
  // The clip's own lines are cut the same way, not copied into both parts.
  const Json& div = vd::get(shot, "dialogue_in_video");
  if (truthy(div)) {
    Json div_early = Json::array(), div_late = Json::array();
    split_lines(vd::iterable(div), cut, div_early, div_late);
    a["dialogue_in_video"] = std::move(div_early);
    b["dialogue_in_video"] = std::move(div_late);
  }
  log_line("[stages] V6.2策略B拆分: " + sid + " " + dur.str() + "秒→[" + std::to_string(cut) + "+" +
           (dur - Num::integer(cut)).str() + "]秒，-A=anchor/-B=continue_tail（有对白，8秒硬上限）");
  return Json::array({std::move(a), std::move(b)});
}

// Rule C: the model's sub-shots, or nullopt when it gave none or failed.
std::optional<Json> model_split(const Json& shot, Num dur, const Json& up, const LlmCaller& llm) {
  const std::string sid = py::str(vd::get(shot, "shot_id", vd::kEmptyText));
  // A failed call or an unusable reply costs only this one split: the exception is logged and the
  // remaining shots are still handled.
  try {
    std::optional<Json> parts = llm_split_action_shot(shot, up, llm);
    if (parts && parts->is_array() && parts->size() >= 2) {
      log_line("[stages] 策略C拆分: " + sid + " " + dur.str() + "秒→" + std::to_string(parts->size()) +
               "个子镜头（LLM智能拆分，8秒硬上限）");
      return parts;
    }
    log_line("[stages] ⚠️ 策略C拆分失败: " + sid + " 保留原镜头（LLM返回无效）");
  } catch (const std::exception& e) {
    log_line("[stages] ⚠️ 策略C拆分异常: " + sid + " 保留原镜头: " + e.what());
  }
  return std::nullopt;
}

}  // namespace

// Gives up on the whole reply if it has fewer than two sub-shots or one that is not an object;
// smaller defects are repaired field by field. The sum of the lengths is not compared with the
// original shot.
std::optional<Json> llm_split_action_shot(const Json& shot, const Json& /*up*/, const LlmCaller& llm) {
  const Json reply =
      llm.call_json(split_prompt(shot), kSplitSystem, 2048, 0.7, {}, {}, std::nullopt, kSplitLabel);
  if (!truthy(reply) || !reply.is_object()) return std::nullopt;
  const Json& subs_v = vd::get(reply, "shots", vd::kEmptyList);
  if (!truthy(subs_v) || !subs_v.is_array() || subs_v.size() < 2) return std::nullopt;
  Json subs = subs_v;
  for (Json& sub : subs) {
    if (!sub.is_object()) return std::nullopt;
    const Json& d = vd::get(sub, "duration_sec", vd::kZero);
    const bool number = d.is_number() || d.is_boolean();
    // A length that is not a number becomes 7; a number is held to 5-8, so 12 becomes 8 and 3
    // becomes 5. One already in range is not rewritten.
    const Num n = number ? Num::of(d) : Num::integer(7);
    if (!number || n < Num::integer(kShortest) || n > Num::integer(8))
      sub["duration_sec"] = py_max(Num::integer(kShortest), py_min(Num::integer(8), n)).json();
    // Only an absent key is inherited; a value the model gave, even an empty one, is kept.
    if (!vd::find(sub, "characters_in_shot"))
      sub["characters_in_shot"] = vd::get(shot, "characters_in_shot", vd::kEmptyList);
    if (!vd::find(sub, "scene_id")) sub["scene_id"] = vd::get(shot, "scene_id", vd::kEmptyText);
    if (!vd::find(sub, "dialogue")) sub["dialogue"] = Json::array();
    if (!vd::find(sub, "shot_mode")) sub["shot_mode"] = vd::get(shot, "shot_mode", Json("cut"));
    const std::string& id = vd::text(vd::get(sub, "shot_id", vd::kEmptyText));
    // The suffix decides the mode, whatever the model wrote; a sub-shot with another ending keeps
    // what it has.
    if (utf8::ends_with(id, "-A")) {
      sub["continuation_mode"] = "anchor";
    } else if (utf8::ends_with(id, "-B") || utf8::ends_with(id, "-C")) {
      sub["continuation_mode"] = "continue_tail";
      const Json& act = vd::get(sub, "action", vd::kEmptyText);
      if (truthy(act)) {
        const std::string& a = vd::text(act);
        // Accepts the full-width and the ASCII colon, so the opening is not put in front twice.
        if (!utf8::starts_with(a, kContinued) && !utf8::starts_with(a, "承接上一镜:"))
          sub["action"] = kContinued + a;
      }
    }
  }
  return subs;
}

namespace validation_detail {

int64_t split_long_shots(Json& data, Json& shots, const Json& up, const LlmCaller& llm,
                         Twins* twins) {
  // One slot per shot; shots is not modified until all decisions are made, so data stays untouched
  // when nothing is split.
  std::vector<std::optional<Json>> parts(shots.size());
  int64_t split = 0;
  for (size_t i = 0; i < shots.size(); ++i) {
    const Json& shot = shots[i];
    if (!shot.is_object()) continue;
    const Json& div = get(shot, "dialogue_in_video");
    const Json& dlg = get(shot, "dialogue");
    const Json* source = &kEmptyList;
    const char* source_name = "none";
    // The clip's own lines take precedence over the storyboard dialogue and so determine the cut.
    if (truthy(div)) source = &div, source_name = "dialogue_in_video";
    else if (truthy(dlg)) source = &dlg, source_name = "dialogue";
    const Json& dur_v = get(shot, "duration_sec", kZero);
    log_line("[V6.3.4拆分诊断] " + py::str(get(shot, "shot_id", Json("?"))) + " dur=" + py::str(dur_v) +
             "s 对白来源=" + source_name + " 对白数=" +
             std::to_string(source->is_array() ? source->size() : 0));
    const Num dur = Num::of(dur_v);
    // A shot of exactly 10 s stays whole.
    if (dur <= Num::integer(kHardLimit)) continue;
    // A dialogue shot that cannot be cut is not passed on to the model; an empty slot leaves it as
    // it is.
    if (source->is_array() && !source->empty()) parts[i] = cut_dialogue_shot(shot, *source, dur);
    else parts[i] = model_split(shot, dur, up, llm);
    if (parts[i]) ++split;
  }
  if (split == 0) return 0;
  Json next = Json::array();
  for (size_t i = 0; i < shots.size(); ++i) {
    if (!parts[i]) {
      next.push_back(std::move(shots[i]));
      continue;
    }
    // The split shot leaves the pairing while it is still in place; its parts are not paired.
    drop(twins, shots[i]);
    for (Json& p : *parts[i]) next.push_back(std::move(p));
  }
  // When shots refers to data's own list, this replaces its content, so elements moved out above
  // must not be read through it afterwards.
  data["shots"] = std::move(next);
  log_line("[stages] 8秒硬上限拆分: " + std::to_string(split) + " 个超长镜头已拆分");
  return split;
}

}  // namespace validation_detail

}  // namespace orvane::stages
