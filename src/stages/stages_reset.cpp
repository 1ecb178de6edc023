// Downstream reset: the stages built on a stage that is produced again go back to pending.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/stage_table.h"
#include "stages/stage_resets.h"
#include "stages/stages_detail.h"

namespace orvane::stages {

namespace {

// When a stage is produced again, each later stage in STAGE_ORDER loses its draft, review and
// result files, has its assets reset and goes back to pending. What happens to the assets depends
// on three things: the project's continuation mode, whether the starting stage is itself a
// generation stage, and whether a clip is newer than the images it was made from. Stages with a
// run under way are passed over whole. Asset failures are logged rather than thrown, so one bad
// asset does not stop the remaining stages.
constexpr size_t kMaxAlerts = 100;

// Continuation mode keeps assets of these kinds and repairs their states; clips are not covered
// and can still be deleted.
bool is_protected_kind(const std::string& kind) {
  return kind == "character_image" || kind == "scene_image";
}

// Queued and generating count as abnormal because reset_downstream_stages has already passed over
// any stage whose run claim is held.
bool is_abnormal_state(const Json& state) {
  return state == "failed" || state == "queued" || state == "generating";
}

// Removes a regular file; anything else, or a failure, is passed over.
void remove_file(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(p, ec)) std::filesystem::remove(p, ec);
}

// Whether assets of `kind` are made from the images of generation stage `stage`: clips from
// the character and scene images; character and scene images only from text stages.
bool kind_depends_on(const std::string& kind, const std::string& stage) {
  return kind == "storyboard_video" && (stage == "character_gen" || stage == "scene_gen");
}

bool is_done(const Json& asset) {
  const Json& state = jget(asset, "state");
  return state == "generated" || state == "confirmed";
}

// The media file's time of last change, none when the record names no file there.
std::optional<std::filesystem::file_time_type> media_time(const Json& asset) {
  // No path, a missing file and an unreadable time all give none, which made_after_its_inputs
  // takes as a reason not to keep the clip.
  const Json& p = jget(asset, "media_path");
  if (!p.is_string() || p.get<std::string>().empty()) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path file(p.get<std::string>());
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  const auto t = std::filesystem::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return t;
}

// Every asset a clip may depend on, by id.
std::map<std::string, Json> clip_inputs(const std::string& pid, AssetPort& assets) {
  // Clips are included since a clip may list another clip among its inputs.
  std::map<std::string, Json> out;
  for (const char* k : {"character_image", "scene_image", "storyboard_video"})
    for (const auto& a : assets.list_by_kind(pid, k))
      if (jget(a, "asset_id").is_string()) out[a["asset_id"].get<std::string>()] = a;
  return out;
}

// A generated clip whose every input is still done, with media older than the clip's own.
bool made_after_its_inputs(const Json& clip, const std::map<std::string, Json>& inputs) {
  if (!is_done(clip)) return false;
  const auto own = media_time(clip);
  if (!own) return false;
  const Json& deps = jget(clip, "depends_on");
  // A clip with no recorded inputs counts as unchanged; any other value that is not a list does
  // not.
  if (!deps.is_array()) return deps.is_null();
  for (const auto& d : deps) {
    if (!d.is_string()) return false;
    auto it = inputs.find(d.get<std::string>());
    if (it == inputs.end() || !is_done(it->second)) return false;
    const auto t = media_time(it->second);
    // Equal times pass. A clip written at 12:00 is kept with an image from 11:00 or 12:00, but not
    // with one from 12:30.
    if (!t || *t > *own) return false;
  }
  return true;
}

}  // namespace

StageResets::StageResets(StageRunner& runner) : r_(runner), s_(runner.s_), state_(runner.state_) {}

void StageResets::reset_assets(const std::string& pid, const std::string& stage,
                               const std::string& kind, bool continuation, bool keep_unchanged) {
  if (continuation && is_protected_kind(kind)) {
    try {
      log_line("[stages] 续传模式：保留 " + stage + " 的 " + kind + " 资产");
      const Json assets = s_.assets.list_by_kind(pid, kind);
      int64_t reset = 0;
      for (const auto& a : assets) {
        const Json before = jget(a, "state");
        // Finished assets and those already at prompt_ready stay untouched, so only the broken
        // ones are generated again.
        if (!is_abnormal_state(before)) continue;
        const std::string aid = py::str(jget(a, "asset_id"));
        // The old task id and error are cleared along with the state, so the asset no longer
        // points at its earlier attempt.
        s_.assets.set_state(pid, aid, "prompt_ready",
                            Json{{"task_id", nullptr}, {"error", nullptr}});
        log_line("[stages] ★续传重置 aid=" + aid + " owner=" + py::str(jget(a, "owner_display")) +
                 " state=" + py::str(before) + "→prompt_ready");
        ++reset;
      }
      if (reset > 0) {
        log_line("[stages] 续传模式 " + stage + ": 重置 " + std::to_string(reset) + " 个异常态 " + kind +
                 " 资产为 prompt_ready");
        Json alert = Json::object();
        alert["type"] = "continuation_reset";
        alert["asset_id"] = nullptr;
        alert["message"] = "续传模式重置了 " + std::to_string(reset) + " 个异常态" + kind + "资产，将自动重新生成";
        alert["severity"] = "info";
        alert["timestamp"] = local_time("%Y-%m-%d %H:%M:%S", r_.now());
        // The alert is only a notice: if it cannot be stored, the asset resets above still stand.
        try {
          s_.store.update_meta(pid, [&](Json& meta) {
            Json& alerts = meta["alerts"];
            if (alerts.is_null()) alerts = Json::array();
            // Throwing leaves a value of another type as it is; the catch below swallows the
            // error.
            if (!alerts.is_array()) throw TypeError("alerts is not a list");
            alerts.push_back(alert);
            // The oldest entries go first: 103 alerts lose the first 3.
            if (alerts.size() > kMaxAlerts)
              alerts.erase(alerts.begin(), alerts.begin() + static_cast<std::ptrdiff_t>(alerts.size() - kMaxAlerts));
          });
        } catch (...) {
        }
      }
    } catch (const std::exception& e) {
      log_line("[stages] 续传状态重置失败 " + stage + ": " + e.what());
    }
    // Protected kinds stop here in continuation mode, even after a failure, so the deletion below
    // never reaches them.
    return;
  }
  try {
    const Json listed = s_.assets.list_by_kind(pid, kind);
    Json assets = Json::array();
    int64_t kept = 0;
    // Read once, before any removal, so that clips depending on other clips are judged against the
    // full set. The map stays empty when nothing is to be kept, and the test in the loop is then
    // skipped.
    const std::map<std::string, Json> inputs = keep_unchanged && kind == "storyboard_video"
                                                   ? clip_inputs(pid, s_.assets)
                                                   : std::map<std::string, Json>{};
    for (const auto& a : listed) {
      if (!inputs.empty() && made_after_its_inputs(a, inputs)) {
        ++kept;
        continue;
      }
      assets.push_back(a);
      // Each removal has its own try, so one failure does not keep the remaining assets from being
      // removed.
      try {
        s_.assets.remove(pid, py::str(jget(a, "asset_id")));
      } catch (...) {
      }
    }
    if (kept > 0)
      log_line("[stages] 保留 " + stage + " 的 " + std::to_string(kept) + " 个输入未变的已生成 " + kind + " 资产");
    if (!assets.empty())
      log_line(std::string("[stages] ") + (continuation ? "续传" : "全量") + "删除 " + stage + " 的 " +
               std::to_string(assets.size()) + " 个 " + kind + " 资产");
  } catch (const std::exception& e) {
    log_line("[stages] 清除 " + stage + " 资产失败: " + e.what());
  }
}

int64_t StageResets::reset_downstream_stages(const std::string& pid, const std::string& stage) {
  auto it = std::find(STAGE_ORDER.begin(), STAGE_ORDER.end(), stage);
  // An unknown stage resets nothing, and neither does the last one, which has no stages after it.
  if (it == STAGE_ORDER.end()) return 0;
  const std::vector<std::string> downstream(it + 1, STAGE_ORDER.end());
  if (downstream.empty()) return 0;

  const std::filesystem::path dir = s_.store.project_dir(pid);
  // A meta that cannot be read stops the reset here: continuation mode must not read as off.
  const Json meta = s_.store.get_meta(pid);
  const bool continuation = truthy(jget(meta, "continuation"));
  if (continuation)
    log_line("[stages] 续传模式：reset_downstream_stages(" + stage + ") 保留人物/场景资产，只删分镜资产");

  // Starting from a text stage, every later asset kind is reset, as the prompts behind it may
  // change. Starting from a generation stage, only kinds made from its images are.
  const bool from_generation = is_generation_stage(stage);
  int64_t count = 0;
  for (const auto& ds : downstream) {
    // A stage under way keeps what its run is making; the run owns its status.
    if (state_.stage_run_active(pid, ds)) {
      log_line("[stages] 跳过运行中的下游阶段 " + ds);
      continue;
    }
    remove_file(dir / detail::draft_file_name(ds));
    remove_file(dir / detail::review_file_name(ds));
    remove_file(dir / stage_file_name(ds));
    // Committing the overview also writes these four records, so they have to go with it or they
    // would outlive their source.
    if (ds == "prompt_overview")
      for (const char* split : {"characters", "scenes", "storyboard", "video_prompts"})
        remove_file(dir / stage_file_name(split));
    if (const auto ds_kind = generation_kind(ds)) {
      const std::string& kind = *ds_kind;
      // With scene_gen as the start, a later image stage keeps its assets, while clips go to
      // reset_assets, which spares those newer than all their inputs.
      if (from_generation && !kind_depends_on(kind, stage))
        log_line("[stages] 保留 " + ds + " 的 " + kind + " 资产（不依赖 " + stage + "）");
      else
        reset_assets(pid, ds, kind, continuation, from_generation);
    }
    // Applies even where the assets were kept, so the stage has to be confirmed again.
    s_.store.set_stage_status(pid, ds, "pending");
    state_.clear_stage_logs(pid, ds);
    ++count;
  }
  // Done after the loop, so an exception from the store on the way leaves the project's current
  // stage as it was.
  s_.store.update_meta(pid, [&](Json& m) { m["current_stage"] = stage; });
  Json names = Json::array();
  for (const auto& ds : downstream) names.push_back(ds);
  log_line("[stages] 回退 " + std::to_string(count) + " 个下游阶段: " + py::repr(names));
  return count;
}

}  // namespace orvane::stages
