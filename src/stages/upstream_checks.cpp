// Prerequisites of a stage run and the upstream record it builds on.
#include <algorithm>
#include <string>
#include <vector>

#include "core/stage_table.h"
#include "stages/parse/json_repair.h"
#include "stages/upstream_checks.h"

namespace orvane::stages {

namespace {

// The chain stages and "setup" with the stages each is built on, read from the stage table.
Json prerequisites_of_table() {
  // An entry exists for each row whose order is not negative. A row without inputs gets an empty
  // array, which validate_stage_prerequisites reads the same way as a stage with no entry: nothing
  // to wait for.
  Json out = Json::object();
  for (const StageInfo& s : stage_table()) {
    if (s.order < 0) continue;
    Json inputs = Json::array();
    for (auto i : s.inputs) inputs.push_back(std::string(i));
    out[std::string(s.name)] = std::move(inputs);
  }
  return out;
}

}  // namespace

// Filled during static initialization, so stage_table() must work before main starts. Initializers
// in other translation units must not read this value, because their order relative to this one is
// not fixed. The extern declaration in the header gives the const external linkage.
const Json STAGE_PREREQUISITES = prerequisites_of_table();

namespace {

bool among(const std::string& stage, std::initializer_list<const char*> stages) {
  return std::any_of(stages.begin(), stages.end(), [&](const char* s) { return stage == s; });
}

// The five needs_ lists decide which records gather_upstream adds. They match literal names, so a
// stage found in none of them, such as "setup", receives only "meta". A new stage has to be
// entered in each list it depends on.
bool needs_outline(const std::string& st) {
  return among(st, {"script", "prompt_overview", "character_gen", "scene_gen", "storyboard_gen",
                    "video_gen", "final_delivery", "characters", "storyboard", "video_prompts",
                    "document"});
}
bool needs_script(const std::string& st) {
  return among(st, {"prompt_overview", "character_gen", "scene_gen", "storyboard_gen", "video_gen",
                    "final_delivery", "characters", "storyboard", "video_prompts", "document"});
}
bool needs_characters(const std::string& st) {
  return among(st, {"character_gen", "scene_gen", "storyboard_gen", "video_gen", "final_delivery",
                    "storyboard", "video_prompts", "h3_enhancer", "document"});
}
bool needs_storyboard(const std::string& st) {
  return among(st, {"video_gen", "final_delivery", "video_prompts", "document"});
}
bool needs_video_prompts(const std::string& st) {
  return among(st, {"video_gen", "final_delivery", "h3_enhancer"});
}

std::string text_content(const Json& asset) {
  const Json& t = jget(asset, "text_content");
  return t.is_string() ? t.get<std::string>() : std::string();
}

// A custom outline or script: its JSON, else the text kept as {"raw_text": text}.
Json custom_text_record(const Json& asset) {
  // Whatever parses is returned as it is, even when it is not a record. Only a parser exception
  // leads to the raw_text form.
  const std::string text = text_content(asset);
  try {
    return robust_json_parse(text);
  } catch (const std::exception&) {
    return Json{{"raw_text", text}};
  }
}

// A list from the custom overview wrapped under its key; a false value as an empty one.
Json wrapped_list(const Json& po, const char* key) {
  // A truthy value that is not an array is returned unchanged, so a record is taken as already
  // wrapped. With key "scenes", [a] becomes {"scenes": [a]}, while {"scenes": [a]} stays as it is.
  const Json value = po.contains(key) ? po[key] : Json::array();
  if (value.is_array()) return Json{{key, value}};
  if (!truthy(value)) return Json{{key, Json::array()}};
  return value;
}

Json record_or_empty(const Json& po, const char* key) {
  const Json& value = jget(po, key);
  return truthy(value) ? value : Json::object();
}

}  // namespace

// Only references are kept, so the store and the asset port must outlive this object.
UpstreamChecks::UpstreamChecks(ProjectStore& store, AssetPort& assets) : store_(store), assets_(assets) {}

bool UpstreamChecks::validate_stage_prerequisites(const std::string& pid, const std::string& stage,
                                               const StatusFn& on_status) {
  const Json& prerequisites = jget(STAGE_PREREQUISITES, stage);
  if (!prerequisites.is_array() || prerequisites.empty()) return true;
  std::string names;
  for (const auto& p : prerequisites) {
    const std::string prev_stage = p.get<std::string>();
    // The name is added before its status is tested, so the closing message also lists a
    // prerequisite that was passed over.
    names += (names.empty() ? "" : ",") + prev_stage;
    const std::string prev_status = store_.stage_status(pid, prev_stage);
    if (prev_status == "confirmed") continue;
    // This exemption covers one pair only; other prerequisites of "prompt_overview" are still
    // tested. An uploaded overview is enough by being present, since its text is not parsed here,
    // and a failed lookup counts as no upload.
    if (stage == "prompt_overview" && prev_stage == "script") {
      Json custom;
      try {
        custom = assets_.custom_text(pid, "prompt_overview");
      } catch (const std::exception&) {
        custom = nullptr;
      }
      if (!custom.is_null()) {
        if (on_status) on_status("📋 检测到自定义提示词总纲文档，跳过 " + prev_stage + " 前置检查");
        continue;
      }
    }
    const std::string msg =
        "无法运行「" + stage_label(stage) + "」阶段：前置阶段「" + stage_label(prev_stage) + "」未确认（当前状态: " +
        stage_status_label(prev_status) +
        "）。\n"
        "正确流程：1.立项 → 2.大纲 → 3.剧本 → 4.提示词总纲 → "
        "5.人物 → 6.场景 → 7.分镜视频。\n"
        "或上传提示词大纲文档从第4步开始（自动补全1-3步状态）。";
    // The status callback hears the message before the throw. It is tested first because the
    // default argument is empty.
    if (on_status) on_status("❌ " + msg);
    throw ValueError(msg);
  }
  if (on_status) on_status("✅ 前置阶段检查通过：" + names + " 已确认");
  return true;
}

Json UpstreamChecks::gather_upstream(const std::string& pid, const std::string& stage) {
  Json up = Json::object();
  up["meta"] = store_.get_meta(pid);

  Json custom_outline, custom_script, custom_po;
  // The three lookups share one try. If the third throws, the two already read are dropped as
  // well, and the stored outputs are used throughout.
  try {
    custom_outline = assets_.custom_text(pid, "outline");
    custom_script = assets_.custom_text(pid, "script");
    custom_po = assets_.custom_text(pid, "prompt_overview");
  } catch (const std::exception&) {
    custom_outline = custom_script = custom_po = nullptr;
  }
  // A custom overview counts only when it parses to a record.
  Json po = nullptr;
  // From here on, a null po means the stored outputs are used. Text that fails to parse, or parses
  // to a list, leaves it null.
  if (!custom_po.is_null()) {
    try {
      Json parsed = robust_json_parse(text_content(custom_po));
      if (parsed.is_object()) po = std::move(parsed);
    } catch (const std::exception&) {
    }
  }

  if (needs_outline(stage))
    up["outline"] = custom_outline.is_null() ? store_.load_stage(pid, "outline")
                                             : custom_text_record(custom_outline);
  if (needs_script(stage))
    up["script"] = custom_script.is_null() ? store_.load_stage(pid, "script")
                                           : custom_text_record(custom_script);
  if (needs_characters(stage)) {
    // An overview that counts replaces the stored records completely. One without "scenes" gives
    // {"scenes": []}, not the stored scenes.
    if (!po.is_null()) {
      up["characters"] = wrapped_list(po, "characters");
      up["scenes"] = wrapped_list(po, "scenes");
    } else {
      up["characters"] = store_.load_stage(pid, "characters");
      up["scenes"] = store_.load_stage(pid, "scenes");
    }
  }
  if (needs_storyboard(stage))
    up["storyboard"] = po.is_null() ? store_.load_stage(pid, "storyboard")
                                    : record_or_empty(po, "storyboard");
  // "h3_enhancer" is in this list and in the characters list, but not in the storyboard list, so
  // it gets prompts, characters and scenes without the shots behind them.
  if (needs_video_prompts(stage))
    up["video_prompts"] = po.is_null() ? store_.load_stage(pid, "video_prompts")
                                       : record_or_empty(po, "video_prompts");
  return up;
}

}  // namespace orvane::stages
