// Image prompts for storyboard keyframes that lack one, built from the keyframe's role
// states and the shot, closed with the "no text" clause the shot's other keyframes use.
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/pyfmt.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "stages/validation/stage_validation.h"
#include "stages/validation/stage_validation_detail.h"

namespace orvane::stages {

namespace vd = validation_detail;

namespace {

const Regex NO_TEXT_RE(Regex::first_use, "no text", Regex::IGNORECASE);
const char* const kDefaultSuffix = "no text, no words, no letters, no watermark, no subtitles";

// rec.get(key) or "": a text (TypeError for another kind of value that is not empty).
std::string text_of(const Json& rec, const char* key) { return vd::text_or_empty(rec, key); }

std::string role_description(const Json& role_states) {
  std::vector<std::string> parts;
  for (const Json& rs : role_states) {
    if (!rs.is_object()) continue;
    std::string name = text_of(rs, "character_id");
    if (name.empty()) name = text_of(rs, "name");
    std::string pose = text_of(rs, "pose");
    if (pose.empty()) pose = text_of(rs, "action");
    const std::string expression = text_of(rs, "expression");
    std::string desc = name;
    if (!pose.empty()) desc += desc.empty() ? pose : "（" + pose + "）";
    if (!expression.empty()) desc += "，表情：" + expression;
    if (!desc.empty()) parts.push_back(std::move(desc));
  }
  return utf8::join(parts, "，");
}

// The closing clause: the last prompted keyframe's from its "no text" on, or the default.
std::string style_suffix(const Json* last_ref) {
  if (!last_ref) return kDefaultSuffix;
  const std::string& last = vd::text(*last_ref);
  const auto m = NO_TEXT_RE.search(last);
  if (!m) return kDefaultSuffix;
  return utf8::strip(std::string_view(last).substr(static_cast<size_t>(m->byte_start())));
}

// Completes the keyframes of one shot; returns how many.
int64_t complete_shot(Json& shot, const StatusFn& on_status) {
  const std::string sid = py::str(vd::get(shot, "shot_id", Json("?")));
  Json* kfs = vd::find(shot, "keyframes");
  if (!kfs || !truthy(*kfs) || !kfs->is_array()) return 0;

  // The reference is fixed before any keyframe of the shot is completed.
  std::optional<Json> last_ref;
  for (const Json& kf : *kfs)
    if (kf.is_object() && truthy(vd::get(kf, "frame_prompt"))) last_ref = kf["frame_prompt"];

  int64_t count = 0;
  for (Json& kf : *kfs) {
    if (!kf.is_object() || truthy(vd::get(kf, "frame_prompt"))) continue;
    const std::string kid = py::str(vd::get(kf, "key_id", Json("?")));
    const Json& role_states = vd::get(kf, "role_states", vd::kEmptyList);
    const bool have_roles = role_states.is_array() && !role_states.empty();
    const std::string roles = have_roles ? role_description(role_states) : "";

    const std::string scene = text_of(shot, "scene_id");
    const std::string action = text_of(shot, "action");
    std::string framing = text_of(shot, "shot_type");
    if (framing.empty()) framing = text_of(shot, "camera");

    std::vector<std::string> parts;
    if (have_roles) parts.push_back("画面中有" + std::to_string(role_states.size()) + "个人物");
    if (!scene.empty()) parts.push_back("场景" + scene);
    for (const std::string* p : {&action, &roles, static_cast<const std::string*>(&framing)})
      if (!p->empty()) parts.push_back(*p);
    const std::string prompt = utf8::join(parts, "。") + "。" + style_suffix(last_ref ? &*last_ref : nullptr);

    kf["frame_prompt"] = prompt;
    ++count;
    if (on_status) on_status("⚠️ 自动补全 keyframe " + sid + "/" + kid + " 的 frame_prompt 字段");
    log_line("[stages] 补全 keyframe " + sid + "/" + kid + " frame_prompt: " + utf8::head(prompt, 80) + "...");
  }
  return count;
}

}  // namespace

int64_t validate_and_fix_storyboard_keyframes(const std::string& stage, Json& data, const StatusFn& on_status) {
  if (!data.is_object()) return 0;
  Json* shots = nullptr;
  Json* vp_shots = nullptr;
  if (stage == "storyboard") {
    auto it = data.find("shots");
    if (it != data.end()) shots = &*it;
  } else if (stage == "prompt_overview") {
    auto sb = data.find("storyboard");
    if (sb == data.end()) return 0;
    if (!sb->is_object()) return 0;
    auto it = sb->find("shots");
    if (it != sb->end()) shots = &*it;
    auto vp = data.find("video_prompts");
    if (vp != data.end() && vp->is_object()) {
      auto v = vp->find("shots");
      if (v != vp->end()) vp_shots = &*v;
    }
  } else {
    return 0;
  }
  if (!shots || !truthy(*shots) || !shots->is_array()) return 0;

  // In an overview a shot held alike in both lists keeps its twin equal.
  Twins twins;
  const bool paired = vp_shots && vd::pair_shot_twins(*shots, *vp_shots, twins);

  int64_t count = 0;
  for (Json& shot : *shots) {
    if (!shot.is_object()) continue;
    const int64_t n = complete_shot(shot, on_status);
    if (n > 0 && paired) vd::touched(&twins, shot, "keyframes");
    count += n;
  }
  return count;
}

}  // namespace orvane::stages
