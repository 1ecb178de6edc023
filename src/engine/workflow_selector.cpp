/*
 * Picks a registry key and its binding for a logical task type, and gives the reason as text. A
 * select call tries the manual choice first, then the rules for storyboard videos or images, and
 * for other types a plain lookup. Both rule sets run through usable, which drops bindings that
 * name no workflow, so a missing first choice leads to the next candidate or to a null entry. The
 * family tables serve the listing and the key check, not the choice itself. The mutex covers only
 * the map of manual choices and is released before the registry is asked.
 */
#include "engine/workflow_selector.h"

#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/shot_id.h"
#include "engine/workflow_registry.h"

namespace orvane::engine {

namespace {

// Row order is the order in which list_variants returns the variants. A row whose key has no
// usable binding is left out there, so a row may stand here without being registered.
const std::vector<VariantRow> kVideoFamily = {
    {"storyboard_video_short", "H3_ref2va_Turbo加速（默认，6步，速度提升3-5倍）"},
    {"storyboard_video_short_legacy", "H3_i2v_Turbo加速（空镜转场，6步）"},
    {"storyboard_video_short_standard", "H3_ref2va标准版（20步，质量优先）"},
    {"storyboard_video_short_legacy_standard", "H3_i2v标准版（空镜转场，20步）"},
    {"storyboard_video_long", "H3_ref2va_Turbo（仅手动选择）"},
    {"storyboard_video_firstlast_legacy", "H3_fl2v_Turbo首尾帧（6步，前端工具/手动覆盖）"},
    {"storyboard_video_firstlast_legacy_standard", "H3_fl2v标准版首尾帧（20步，质量优先）"},
};

const std::vector<VariantRow> kImageFamily = {
    {"storyboard_image", "无参考-Krea2文生图（默认）"},
    {"storyboard_image_flux2", "无参考-Flux2文生图"},
    {"storyboard_image_1ref", "1图参考-Flux2单图（默认，V2.1.8）"},
    {"storyboard_image_1ref_flux2", "1图参考-Flux2单图（别名）"},
    {"storyboard_image_2ref", "2图参考-Flux2双图（默认，V2.1.8）"},
    {"storyboard_image_2ref_flux2", "2图参考-Flux2双图（别名）"},
    {"storyboard_image_3ref", "3图参考-Flux2三图（默认，V2.1.8）"},
    {"storyboard_image_3ref_flux2", "3图参考-Flux2三图（别名）"},
    {"storyboard_image_4ref_flux2", "4图参考-Flux2多角色（3人场景）"},
    {"storyboard_image_5ref_flux2", "5图参考-Flux2多角色（4人场景）"},
    {"storyboard_image_6ref_flux2", "6图参考-Flux2多角色（5人场景）"},
    {"storyboard_image_7ref_flux2", "7图参考-Flux2多角色（6人场景）"},
    {"storyboard_image_5ref_ipadapter", "5图参考-SDXL+IPAdapter（已废弃，回退用）"},
    {"storyboard_image_6ref_ipadapter", "6图参考-SDXL+IPAdapter（已废弃，回退用）"},
    {"storyboard_image_7ref_ipadapter", "7图参考-SDXL+IPAdapter（已废弃，回退用）"},
};

const std::vector<VariantRow> kCharacterFamily = {
    {"character_three_view", "Krea2文生图（默认）"},
    {"character_three_view_flux2", "Flux2文生图"},
};

const std::vector<VariantRow> kSceneFamily = {
    {"scene_image", "Krea2文生图（默认）"},
    {"scene_image_flux2", "Flux2文生图"},
};

// The type test must come first, because get_ref throws on a value that is not a string. A null or
// missing engine therefore simply compares as false.
bool is_text(const Json& v, const char* s) { return v.is_string() && v.get_ref<const std::string&>() == s; }

// The value as the reasons write it (texts as they are).
std::string shown(const Json& v) { return v.is_string() ? v.get<std::string>() : py::str(v); }

// A whole number of references from a constraint value.
int64_t count_of(const Json& v) {
  if (v.is_null()) return 0;
  // The cast drops the fraction, so 2.9 counts as 2 references. A value that yields no integer
  // below counts as 0.
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return py::try_int(v).value_or(0);
}

}  // namespace

// The pointer refers to a table that lives as long as the program, so callers must not free it.
// Null means the type has no family, and callers then treat the type itself as its only variant.
const std::vector<VariantRow>* variant_family(const std::string& task_type) {
  if (task_type == "storyboard_video") return &kVideoFamily;
  if (task_type == "storyboard_image") return &kImageFamily;
  if (task_type == "character_three_view") return &kCharacterFamily;
  if (task_type == "scene_image") return &kSceneFamily;
  return nullptr;
}

bool is_known_variant(WorkflowRegistry& registry, const std::string& task_type, const std::string& reg_key) {
  bool in_family = false;
  if (const auto* family = variant_family(task_type)) {
    for (const auto& row : *family) in_family = in_family || reg_key == row.reg_key;
  } else {
    in_family = reg_key == task_type;
  }
  // The registry is asked only after the family test passes, so a registered key of another task
  // type is still refused.
  return in_family && registry.has_task(reg_key);
}

WorkflowSelector::WorkflowSelector(WorkflowRegistry& registry) : registry_(registry) {}

void WorkflowSelector::set_manual_override(const std::string& task_type, const std::optional<std::string>& reg_key) {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty key is stored like any other; select later reads it as the automatic choice.
  if (reg_key) manual_overrides_[task_type] = *reg_key;
  else manual_overrides_.erase(task_type);
}

std::optional<std::string> WorkflowSelector::get_manual_override(const std::string& task_type) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = manual_overrides_.find(task_type);
  if (it == manual_overrides_.end()) return std::nullopt;
  return it->second;
}

Json WorkflowSelector::usable(const std::string& key) {
  Json entry = registry_.get_task(key);
  // The entry comes from get_task, so an override that sets or blanks the workflow name decides
  // the result here.
  if (entry.empty() || !truthy(jget(entry, "workflow"))) return nullptr;
  return entry;
}

WorkflowSelection WorkflowSelector::select(const std::string& task_type, const Json& constraints,
                                           const std::optional<std::string>& manual_key) {
  const Json c = constraints.is_object() ? constraints : Json::object();
  // A key given for this call hides the stored one even when it is empty, which lets a caller
  // force the automatic choice without clearing the stored override.
  const std::optional<std::string> manual = manual_key ? manual_key : get_manual_override(task_type);
  if (manual && !manual->empty()) {
    // A manual key without a binding is not an error: control falls through to the automatic
    // rules. Unlike usable, this path accepts a binding that names no workflow, and the reason
    // then shows the key instead.
    Json entry = registry_.get_task(*manual);
    if (!entry.empty()) {
      // The text is built before the entry is moved into the result, since the moved-from entry
      // can no longer be relied on.
      const std::string what = entry.contains("workflow") ? shown(entry["workflow"]) : *manual;
      return {*manual, std::move(entry), "用户指定工作流: " + what};
    }
  }
  if (task_type == "storyboard_video") return select_video(c);
  if (task_type == "storyboard_image") return select_storyboard_image(c);
  Json entry = registry_.get_task(task_type);
  if (!entry.empty()) return {task_type, std::move(entry), "使用注册的" + task_type + "工作流"};
  return {task_type, nullptr, "未注册: " + task_type};
}

WorkflowSelection WorkflowSelector::select_video(const Json& c) {
  // The duration only appears in the reason text; it does not influence which variant is chosen.
  const std::string d = c.contains("duration_sec") ? py::str(c["duration_sec"]) : std::to_string(DEFAULT_CLIP_SECONDS);
  const Json& engine = jget(c, "video_engine");
  // A missing flag counts as having characters, so an empty constraint record leads to
  // storyboard_video_short.
  const bool has_characters = c.contains("has_characters") ? truthy(c["has_characters"]) : true;
  // The first/last-frame engines are tested before the characters flag and so win over it.
  if (is_text(engine, "ltx_firstlast") || is_text(engine, "h3_fl2v")) {
    Json e = usable("storyboard_video_firstlast_legacy");
    if (!e.is_null())
      return {"storyboard_video_firstlast_legacy", std::move(e), "H3_fl2v 首尾视频（手动指定/前端工具，时长 " + d + "s）"};
  } else if (has_characters) {
    Json e = usable("storyboard_video_short");
    if (!e.is_null())
      return {"storyboard_video_short", std::move(e),
              "H3_ref2va Turbo 4步加速（有角色，场景图+角色立绘，时长 " + d + "s）"};
  } else {
    Json e = usable("storyboard_video_short_legacy");
    if (!e.is_null())
      return {"storyboard_video_short_legacy", std::move(e), "H3_i2v Turbo 4步加速（空镜转场，无角色，时长 " + d + "s）"};
  }
  // Reached when the variant preferred above is not usable. The other branches' variants are not
  // tried, only this common last resort.
  Json e = usable("storyboard_video_long");
  if (!e.is_null()) return {"storyboard_video_long", std::move(e), "H3 Turbo 工作流（最终回退，时长 " + d + "s）"};
  return {"storyboard_video", nullptr, "未注册视频工作流"};
}

WorkflowSelection WorkflowSelector::select_storyboard_image(const Json& c) {
  int64_t n = count_of(jget(c, "ref_count"));
  // A caller may only say that there is a reference. With has_reference true and no count, n
  // becomes 1, and under the default flux2 engine the 5ref workflow is chosen.
  if (truthy(jget(c, "has_reference")) && n == 0) n = 1;
  const Json e = c.contains("storyboard_engine") ? c["storyboard_engine"] : Json("flux2");
  const bool flux2 = is_text(e, "flux2");
  const bool qwen = is_text(e, "qwen");
  const std::string ns = std::to_string(n);

  // A fixed key with no fallback of its own.
  auto fixed = [&](const std::string& key, const std::string& reason, const std::string& missing) -> WorkflowSelection {
    Json entry = usable(key);
    if (!entry.is_null()) return {key, std::move(entry), reason};
    return {key, nullptr, missing + key};
  };

  if (qwen && n >= 6) {
    // Counts above 7 share the 7ref key, while the reason keeps the real number: 9 references give
    // storyboard_image_7ref_flux2 and a text that starts with 9.
    if (n >= 7)
      return fixed("storyboard_image_7ref_flux2", ns + "张参考图（6人及以上场景），超出Qwen 5图限制，回退Flux2多角色（截断到7ref）",
                   "Flux2多角色回退变体未注册: ");
    return fixed("storyboard_image_6ref_flux2", "6张参考图（5人场景），超出Qwen 5图限制，回退Flux2多角色",
                 "Flux2多角色回退变体未注册: ");
  }
  if (flux2 && n >= 5) {
    if (n >= 7)
      return fixed("storyboard_image_7ref_flux2", ns + "张参考图（6人及以上场景），Flux2多角色（截断到7ref）",
                   "Flux2多角色变体未注册: ");
    if (n == 6) return fixed("storyboard_image_6ref_flux2", "6张参考图（5人场景），Flux2多角色", "Flux2多角色变体未注册: ");
    return fixed("storyboard_image_5ref_flux2", "5张参考图（4人场景），Flux2多角色", "Flux2多角色变体未注册: ");
  }
  if (flux2 && n >= 1 && n < 4)
    return fixed("storyboard_image_5ref_flux2", ns + "张参考图，Flux2用5ref工作流(空缺复用第1张)", "Flux2多角色变体未注册: ");

  // What remains here is any engine with no references, flux2 with exactly 4, qwen with 1 to 5,
  // and other engine values with any count.
  std::string key, reason;
  if (n <= 0) {
    key = "storyboard_image";
    reason = qwen ? "无参考图，使用Krea2文生图" : "无参考图，Flux2合集文生图组不完整，回退Krea2";
  } else if (n <= 3) {
    // n is 1 to 3 in this branch, so the index stays inside the table; the empty first element
    // only keeps the index equal to the count.
    static const char* const kWords[] = {"", "单图", "双图", "三图"};
    key = "storyboard_image_" + ns + "ref" + (qwen ? "" : "_flux2");
    reason = ns + "张参考图，使用Flux2" + kWords[n] + "多图参考";
  } else if (n == 4) {
    key = "storyboard_image_4ref_flux2";
    reason = "4张参考图（3人场景），Flux2 4ref多角色专用工作流";
  } else {
    key = "storyboard_image_" + std::to_string(n >= 7 ? 7 : n) + "ref_flux2";
    reason = ns + "张参考图，Qwen3图限制，回退Flux2多角色";
  }
  Json entry = usable(key);
  if (!entry.is_null()) return {key, std::move(entry), reason};
  // The second try switches between the plain and the _flux2 key. For example, qwen with 2
  // references tries storyboard_image_2ref, then storyboard_image_2ref_flux2; flux2 with 4 tries
  // the 4ref_flux2 key, then storyboard_image_4ref.
  const std::string other = flux2 ? utf8::replace(key, "_flux2", "") : key + "_flux2";
  entry = usable(other);
  if (!entry.is_null()) return {other, std::move(entry), shown(e) + "引擎不可用，回退到" + (qwen ? "Flux2" : "Qwen")};
  // This last step asks the registry directly, so a binding without a workflow name is accepted
  // here, unlike in the two tries before.
  entry = registry_.get_task("storyboard_image");
  if (!entry.empty()) return {"storyboard_image", std::move(entry), "参考图变体不可用，回退到Krea2文生图"};
  return {"storyboard_image", nullptr, "未注册分镜图工作流"};
}

std::vector<WorkflowVariant> WorkflowSelector::list_variants(const std::string& task_type) {
  std::vector<WorkflowVariant> out;
  if (const auto* family = variant_family(task_type)) {
    for (const auto& row : *family) {
      Json entry = usable(row.reg_key);
      if (!entry.is_null()) out.push_back({row.reg_key, std::move(entry), row.label});
    }
    return out;
  }
  // A type without a family offers itself as its single variant, labelled with the binding's note
  // when there is one.
  Json entry = usable(task_type);
  if (!entry.is_null()) {
    const std::string label = entry.contains("note") ? shown(entry["note"]) : task_type;
    out.push_back({task_type, std::move(entry), label});
  }
  return out;
}

}  // namespace orvane::engine
