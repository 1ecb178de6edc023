// Confirm and edit: a stage's output becomes its official result and the project moves on.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/pyfmt.h"
#include "stages/stage_runner.h"

namespace orvane::stages {

// Confirming and editing both end in commit, which writes a stage's data to the store in the way
// that stage needs and then marks it confirmed. Confirming first finds the draft, or rebuilds one
// from the assets of a generation stage, and afterwards notifies the pipeline; editing passes the
// caller's data straight in. Setup goes into the project meta, the prompt overview is split into
// several stage records, and a generation stage must have all its assets done. The status is
// written last, so an exception on the way leaves it unchanged.
const std::vector<std::string> SETUP_KEYS = {"title", "genre", "style", "synopsis",
                                             "target_total_sec", "episode_count", "fps", "notes"};

namespace {

const Json& require_record(const Json& data, const std::string& stage) {
  if (!data.is_object())
    throw TypeError(stage + " 数据必须是映射，而不是 " + std::string(data.type_name()));
  return data;
}

// data.get(key, default)
Json get_or(const Json& data, const char* key, Json def) {
  return data.contains(key) ? data[key] : std::move(def);
}

const Json& field(const Json& asset, const char* key) {
  // Stricter than jget: a missing key stops the operation, so an asset without an id is never
  // silently accepted.
  if (!asset.is_object() || !asset.contains(key)) throw KeyError(py::repr_str(key));
  return asset[key];
}

bool is_done_state(const Json& state) { return state == "generated" || state == "confirmed"; }

void save_characters_and_scenes(ProjectStore& store, const std::string& pid, const Json& data) {
  // A missing list is saved as an empty one, replacing whatever that stage held before.
  store.save_stage(pid, "characters", Json{{"characters", get_or(data, "characters", Json::array())}});
  store.save_stage(pid, "scenes", Json{{"scenes", get_or(data, "scenes", Json::array())}});
}

}  // namespace

Json StageRunner::rebuilt_summary(const std::string& kind, const Json& assets) const {
  // Only finished and failed assets are counted; the rest show up in the total alone. States
  // generated, confirmed, failed and queued give total 4, generated 2 and failed 1.
  int64_t generated = 0, failed = 0;
  Json list = Json::array();
  for (const auto& a : assets) {
    Json rec = Json::object();
    rec["asset_id"] = field(a, "asset_id");
    rec["owner_display"] = field(a, "owner_display");
    rec["state"] = field(a, "state");
    rec["media_url"] = jget(a, "media_url");
    rec["error"] = jget(a, "error");
    if (is_done_state(rec["state"])) ++generated;
    if (rec["state"] == "failed") ++failed;
    list.push_back(std::move(rec));
  }
  Json out = Json::object();
  out["kind"] = kind;
  out["total"] = assets.size();
  out["generated"] = generated;
  out["failed"] = failed;
  out["assets"] = std::move(list);
  return out;
}

void StageRunner::confirm_stage(const std::string& pid, const std::string& stage) {
  Json draft = load_draft(pid, stage);
  // Generation stages can be confirmed without a draft because their results live in the asset
  // records. An empty asset list leaves the draft null and leads to the error below.
  if (draft.is_null() && GEN_STAGE_KIND.contains(stage)) {
    const std::string kind = GEN_STAGE_KIND[stage].get<std::string>();
    const Json assets = wired(s_.list_assets_by_kind, "list_assets_by_kind")(pid, kind);
    if (assets.is_array() && !assets.empty()) draft = rebuilt_summary(kind, assets);
  }
  if (draft.is_null()) throw ValueError("无草稿可确认: " + stage);
  commit(pid, stage, std::move(draft));
  // The commit is already stored at this point, so a failing trigger is logged and does not turn
  // the confirmation into an error.
  try {
    wired(s_.on_stage_confirmed, "on_stage_confirmed")(pid, stage);
  } catch (const std::exception& e) {
    log_line(std::string("[stages] pipeline trigger warning: ") + e.what());
  }
}

void StageRunner::edit_stage(const std::string& pid, const std::string& stage, const Json& data) {
  commit(pid, stage, data);
}

void StageRunner::commit_generation_stage(const std::string& pid, const std::string& stage,
                                          const Json& data) {
  const std::string kind = GEN_STAGE_KIND[stage].get<std::string>();
  const Json assets = wired(s_.list_assets_by_kind, "list_assets_by_kind")(pid, kind);
  // Incomplete assets counted per state, in the order each state first occurs.
  std::vector<std::pair<Json, int64_t>> counts;
  int64_t incomplete = 0;
  for (const auto& a : assets) {
    const Json& state = jget(a, "state");
    if (is_done_state(state)) continue;
    ++incomplete;
    // A linear search keeps the states in order of first occurrence for the message; failed,
    // queued, failed becomes failed 2, queued 1.
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == state; });
    if (it == counts.end()) counts.emplace_back(state, 1);
    else ++it->second;
  }
  if (incomplete > 0) {
    std::string per_state = "{";
    for (size_t i = 0; i < counts.size(); ++i)
      per_state += (i ? ", " : "") + py::repr(counts[i].first) + ": " + std::to_string(counts[i].second);
    per_state += "}";
    throw ValueError("无法确认" + stage + "阶段：还有 " + std::to_string(incomplete) + " 个资产未完成 (" +
                     per_state + ")。请先完成或删除这些资产，或使用「回退阶段」功能。");
  }
  // An empty list passes the check above with nothing incomplete, so it needs its own refusal.
  if (assets.empty())
    throw ValueError("无法确认" + stage + "阶段：未找到任何 " + kind +
                     " 资产。可能是上游阶段数据异常（如提示词总纲缺少必要字段导致资产生成失败）。"
                     "请回退到 prompt_overview 阶段重新确认，或检查 characters/scenes 数据。");
  // Reached only once every asset is generated or confirmed. Those already confirmed are skipped,
  // so confirming a stage again does not confirm them twice.
  for (const auto& a : assets) {
    if (jget(a, "state") != "generated") continue;
    wired(s_.confirm_asset, "confirm_asset")(pid, py::str(field(a, "asset_id")));
  }
  s_.store.save_stage(pid, stage, data);
}

void StageRunner::commit(const std::string& pid, const std::string& stage, Json data) {
  // Comes before any write, so a refused name leaves the store as it was.
  require_plain_stage_name(stage);
  if (stage == "setup") {
    require_record(data, stage);
    s_.store.update_meta(pid, [&](Json& meta) {
      for (const auto& key : SETUP_KEYS) {
        // A given key overwrites, even with null; a key not given keeps its stored value, or
        // becomes null if there is none. Keys outside SETUP_KEYS are ignored.
        if (data.contains(key)) meta[key] = data[key];
        else if (!meta.contains(key)) meta[key] = nullptr;
      }
    });
  } else if (stage == "prompt_overview") {
    require_record(data, stage);
    // Copied here to serve as the upstream input of the storyboard repair below.
    const Json characters = get_or(data, "characters", Json::array());
    save_characters_and_scenes(s_.store, pid, data);
    // Repaired in place inside `data`, so the saved overview holds the same storyboard.
    Json absent = Json::object();
    // A reference, not a copy, so that the repair reaches the overview saved last. Without a
    // storyboard the empty object is saved for that stage, and the overview itself gains no key.
    Json& storyboard = data.contains("storyboard") ? data["storyboard"] : absent;
    try {
      if (truthy(storyboard) && truthy(jget(storyboard, "shots"))) {
        ModelKeyScope model(s_.store, pid);  // the shot split asks the project's model
        const Json up = Json{{"characters", Json{{"characters", characters}}}};
        wired(s_.auto_fix_storyboard, "auto_fix_storyboard")(storyboard, up);
        log_line("[_commit] V6.3.4修复: storyboard 保存前已调用 _auto_fix_storyboard 填充 "
                 "scene_id/characters_in_shot");
      }
    } catch (const std::exception& e) {
      // Repair is best effort: saving goes on with the storyboard as the failed call left it.
      log_line(std::string("[_commit] _auto_fix_storyboard 异常（不影响保存）: ") + e.what());
    }
    s_.store.save_stage(pid, "storyboard", storyboard);
    s_.store.save_stage(pid, "video_prompts", get_or(data, "video_prompts", Json::object()));
    s_.store.save_stage(pid, "prompt_overview", data);
  } else if (GEN_STAGE_KIND.contains(stage)) {
    // Throws while assets are missing or unfinished, which keeps the stage from reaching the
    // confirmed status below.
    commit_generation_stage(pid, stage, data);
  } else if (stage == "characters") {
    require_record(data, stage);
    save_characters_and_scenes(s_.store, pid, data);
  } else {
    s_.store.save_stage(pid, stage, data);
  }
  s_.store.set_stage_status(pid, stage, "confirmed");
}

}  // namespace orvane::stages
