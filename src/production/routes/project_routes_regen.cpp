// The two regeneration streams of a generation stage: the old run ended, the task state
// cleared, the assets reset (the unfinished ones, or all), "pending", then a new run.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/project_store.h"
#include "engine/comfyui_client.h"
#include "engine/engine_manager.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/pipeline/pipeline.h"
#include "production/routes/project_routes_detail.h"
#include "stages/stage_runner.h"
#include "web/error_reply.h"
#include "web/sse.h"

namespace orvane::production::project_detail {

namespace {

// What sets the two streams apart.
struct RegenPolicy {
  const char* name;        // "regen_unconfirmed" / "regen_all": reason and log tag
  bool all_assets;         // reset every asset of the main kind, or the unfinished ones of every kind
  const char* first_line;  // "🔄 重新生成 " / "🔄 全部重做 "
  const char* first_tail;  // " 个未确认资产..." / " 个资产..."
};

const RegenPolicy kUnconfirmed{"regen_unconfirmed", false, "🔄 重新生成 ", " 个未确认资产..."};
const RegenPolicy kAll{"regen_all", true, "🔄 全部重做 ", " 个资产..."};

namespace fs = std::filesystem;

bool is_done(const Json& a) { return jstr(a, "state") == STATE_GENERATED || jstr(a, "state") == STATE_CONFIRMED; }

// Whether `p` lies inside `dir`, links followed.
bool inside(const fs::path& dir, const fs::path& p) {
  std::error_code ec;
  const fs::path d = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  const fs::path f = fs::weakly_canonical(p, ec);
  if (ec) return false;
  auto di = d.begin(), fi = f.begin();
  for (; di != d.end(); ++di, ++fi)
    if (fi == f.end() || *di != *fi) return false;
  return true;
}

// The finished assets a regeneration of every asset replaces, kept until their new ones have
// arrived: each record (a sheet's view crops with it) and a copy of its media, listed in a
// manifest in the project's asset folder. When the run ends (done, stopped, failed), every
// asset whose new media did not arrive gets its old record and media back; with all of them
// back, the stage's confirmation is back too. A manifest left by a run that never ended (the
// program ended) is put back before the stage's next run.
class KeptMedia {
 public:
  KeptMedia(const ProjectRouteServices& s, std::string pid, std::string stage)
      : s_(s), pid_(std::move(pid)), stage_(std::move(stage)) {}

  fs::path dir() const { return s_.library.project_assets_dir(pid_) / "pipeline" / (".kept_" + stage_); }
  fs::path manifest() const { return dir() / "manifest.json"; }

  // Copies the finished assets of the stage's kinds aside; false when nothing is kept.
  bool keep(const std::string& status_before) {
    const fs::path root = s_.library.project_assets_dir(pid_);
    Json items = Json::array();
    std::error_code ec;
    fs::create_directories(dir(), ec);
    if (ec) throw OSError("无法保留原有资产: " + ec.message());
    std::set<std::string> sheets;
    const Json live = live_assets(s_, pid_, stage_);
    for (const Json& a : live)
      if (is_done(a) && !truthy(jget(jget(a, "extra"), "is_view_crop"))) sheets.insert(jstr(a, "asset_id"));
    for (const Json& a : live) {
      const Json& extra = jget(a, "extra");
      const bool crop = truthy(jget(extra, "is_view_crop"));
      if (crop ? !sheets.count(jstr(extra, "parent_asset_id")) : !is_done(a)) continue;
      Json item = Json::object();
      item["record"] = a;
      const std::string media = jstr(a, "media_path");
      if (!media.empty() && fs::is_regular_file(path_from(media), ec) && inside(root, path_from(media))) {
        const fs::path copy = dir() / (jstr(a, "asset_id") + "_" + path_from(media).filename().string());
        fs::copy_file(path_from(media), copy, fs::copy_options::overwrite_existing, ec);
        if (ec) throw OSError("无法保留原有资产: " + ec.message());
        item["copy"] = path_str(copy);
      }
      items.push_back(std::move(item));
    }
    if (items.empty()) {
      fs::remove_all(dir(), ec);
      return false;
    }
    atomic_write(manifest(), dump_stored(Json{{"status", status_before}, {"items", items}}));
    log_line("[regen_all] " + pid_ + "/" + stage_ + ": 已保留 " + std::to_string(items.size()) + " 个原有资产，新资产生成前不替换");
    return true;
  }

  // Puts back every kept asset whose new media has not arrived; the number put back.
  int64_t restore() {
    std::error_code ec;
    if (!fs::is_regular_file(manifest(), ec)) return 0;
    Json kept;
    try {
      kept = read_json_file(manifest());
    } catch (const std::exception& e) {
      log_line("[regen_all] " + pid_ + "/" + stage_ + ": 保留清单无法读取: " + e.what());
      return 0;
    }
    const fs::path root = s_.library.project_assets_dir(pid_);
    int64_t back = 0;
    bool all_back = true;
    std::set<std::string> restored_sheets;
    auto copy_back = [&](const Json& item) {
      const std::string media = jstr(item["record"], "media_path");
      const std::string copy = jstr(item, "copy");
      if (media.empty() || copy.empty() || !inside(root, path_from(media))) return;
      if (fs::is_regular_file(path_from(media), ec)) return;
      fs::create_directories(path_from(media).parent_path(), ec);
      fs::copy_file(path_from(copy), path_from(media), fs::copy_options::overwrite_existing, ec);
    };
    for (const Json& item : jget(kept, "items")) {
      const Json& rec = item["record"];
      if (truthy(jget(jget(rec, "extra"), "is_view_crop"))) continue;
      const std::string id = jstr(rec, "asset_id");
      const std::optional<Json> now = s_.library.get_asset(pid_, id);
      if (!now) {
        all_back = false;
        continue;
      }
      const std::string media = jstr(*now, "media_path");
      if (is_done(*now) && media == jstr(rec, "media_path")) {
        restored_sheets.insert(id);  // back already
        continue;
      }
      const bool arrived = is_done(*now) && !media.empty() && fs::is_regular_file(path_from(media), ec);
      const bool coming = (jstr(*now, "state") == STATE_QUEUED || jstr(*now, "state") == STATE_GENERATING) &&
                          s_.tasks.task_alive(jstr(*now, "task_id"));
      if (arrived || coming) {
        all_back = false;
        continue;
      }
      copy_back(item);
      s_.library.set_asset_state(pid_, id, jstr(rec, "state"),
                                 Json{{"media_path", jget(rec, "media_path")},
                                      {"media_url", jget(rec, "media_url")},
                                      {"media_type", jget(rec, "media_type")},
                                      {"seed", jget(rec, "seed")},
                                      {"extra", jget(rec, "extra")},
                                      {"error", nullptr},
                                      {"task_id", nullptr}});
      restored_sheets.insert(id);
      ++back;
    }
    // The view crops of a sheet put back come back with it.
    Json crops = Json::array();
    for (const Json& item : jget(kept, "items")) {
      const Json& rec = item["record"];
      if (!truthy(jget(jget(rec, "extra"), "is_view_crop"))) continue;
      if (!restored_sheets.count(jstr(jget(rec, "extra"), "parent_asset_id"))) continue;
      if (s_.library.get_asset(pid_, jstr(rec, "asset_id"))) continue;
      copy_back(item);
      crops.push_back(rec);
    }
    if (!crops.empty()) s_.library.register_pipeline_assets(pid_, crops);
    if (!restored_sheets.empty() && all_back && jstr(kept, "status") == "confirmed")
      s_.store.set_stage_status(pid_, stage_, "confirmed");
    fs::remove_all(dir(), ec);
    if (back > 0)
      log_line("[regen_all] " + pid_ + "/" + stage_ + ": 新资产未生成，已恢复 " + std::to_string(back) + " 个原有资产" +
               (crops.empty() ? "" : "及 " + std::to_string(crops.size()) + " 个视角裁剪图"));
    return back;
  }

 private:
  const ProjectRouteServices& s_;
  std::string pid_, stage_;
};

struct RegenJob {
  const ProjectRouteServices& s;
  const RegenPolicy& policy;
  std::string pid, stage, kind;
  std::optional<std::string> instruction;
  int64_t reset_count = 0;
  stages::StageRunClaim claim;
  bool kept = false;  // finished assets kept aside until their new ones arrive

  std::string tag() const { return std::string("[") + policy.name + "] "; }

  bool engine_online(const StatusFn& on_status) const {
    return s.engine.ensure_running(on_status);
  }

  void run(const web::PushFn& push) {
    const StatusFn on_status = status_lines(push);
    const ProgressFn on_progress = progress_lines(push);
    on_status("🔍 检查 ComfyUI 是否在线...");
    if (!engine_online(on_status)) {
      push(Json{{"type", "error"}, {"message", "ComfyUI 未运行且自动启动失败"}});
      return;
    }
    on_status(policy.first_line + std::to_string(reset_count) + policy.first_tail);
    const Json result =
        s.run.run_stage(pid, stage, on_status, on_progress, instruction);
    push_run_end(push, result);
  }

  void failed(const web::PushFn& push, const std::exception& e) {
    std::string text;
    if (policy.all_assets) {
      const auto [unused, trace] = web::cn_error(e, "重新生成失败");
      text = web::user_failure(e);
      log_line(tag() + pid + "/" + stage + " 错误: " + e.what() + "\n" + trace);
    } else {
      const auto [cn, trace] = web::cn_error(e, "重新生成失败");
      text = cn;
      log_line(tag() + trace);
    }
    push(Json{{"type", "error"}, {"message", "❌ " + text + "。" + GENERATION_RETRY_ADVICE}});
    try {
      s.store.set_stage_status(pid, stage, "pending");
      if (run_checks_pass(s, pid, stage))  // a refused run interrupted nothing
        s.pipeline.reset_interrupted_assets(pid, kind, false);
    } catch (...) {
    }
  }

  // The worker: the run, then the claim released, then the one done.
  void work(const web::PushFn& push) {
    try {
      run(push);
    } catch (const std::exception& e) {
      if (run_cancelled(s, pid, stage))
        push_stopped(push);
      else
        failed(push, e);
    } catch (...) {
      push(Json{{"type", "error"}, {"message", std::string("❌ 重新生成失败：未知异常。") + GENERATION_RETRY_ADVICE}});
    }
    if (kept) {
      try {
        // A stop puts the stage back to pending once its run ended: the kept assets come back after.
        if (run_cancelled(s, pid, stage)) {
          const double start = s.clock.steady();
          while (s.store.stage_status(pid, stage) == "stopping" && s.clock.steady() - start < s.stop_wait_seconds + 5)
            s.clock.sleep(0.2);
        }
        if (const int64_t n = KeptMedia(s, pid, stage).restore(); n > 0)
          push(Json{{"type", "status"}, {"message", "↩️ 已恢复 " + std::to_string(n) + " 个未重新生成的原有资产"}});
      } catch (const std::exception& e) {
        log_line(tag() + pid + "/" + stage + ": 恢复原有资产失败: " + e.what());
      }
    }
    // The user's keep answer was for this run only.
    s.stages.commits.keep_later_in_run(pid, stage, false);
    claim.release();
    push(Json{{"type", "done"}});
  }
};

// Each asset of the kind in state "failed" back to "prompt_ready" without error; the count.
int64_t sweep_failed(const ProjectRouteServices& s, const std::string& pid, const std::string& kind) {
  int64_t n = 0;
  for (const auto& a : s.library.list_assets_by_kind(pid, kind)) {
    if (jget(a, "state") != STATE_FAILED) continue;
    s.library.set_asset_state(pid, jstr(a, "asset_id"), STATE_PROMPT_READY, Json{{"error", nullptr}});
    ++n;
  }
  return n;
}

// The stage's task state cleared and its assets reset as the policy says; the count reset.
int64_t reset_stage(const ProjectRouteServices& s, const RegenPolicy& policy, const std::string& pid,
                    const std::string& stage, const std::string& kind) {
  const Json r = s.pipeline.force_reset_stage_tasks(
      pid, kind, std::string(policy.name) + "(" + stage + ")");
  log_line(std::string("[") + policy.name + "] " + pid + "/" + stage + ": 强制清理 " + py::str(r));
  if (policy.all_assets) return s.pipeline.reset_all_assets(pid, kind);
  std::vector<std::string> kinds{kind};
  for (auto& k : extra_kinds(stage)) kinds.push_back(std::move(k));
  int64_t n = 0;
  for (const auto& k : kinds) n += s.pipeline.reset_interrupted_assets(pid, k, false);
  for (const auto& k : kinds) n += sweep_failed(s, pid, k);
  return n;
}

web::Reply regenerate(const ProjectRouteServices& s, web::Request& req, const RegenPolicy& policy) {
  const std::string& pid = req.param("pid");
  const std::string& stage = req.param("stage");
  if (const auto why = retired_stage_refusal(stage)) return web::json_reply(failure(*why), 400);
  const auto kind = stage_kind(stage);
  if (!kind) return web::json_reply(failure("未知生成阶段: " + stage), 400);
  const std::string tag = std::string("[") + policy.name + "] ";

  // A later stage at work would lose the assets this run resets: refused, as the run route does.
  if (later_work_under_way(s, pid, stage)) return web::json_reply(failure(busy_text("generating")), 409);
  // A result confirmed at once (the automatic mode) resets the later work built on it.
  LaterGate gate = gate_later_work(s, pid, stage, policy.name, later_answer(req));
  if (gate.refused) return std::move(*gate.refused);

  // The old run, if any, ends before anything is reset; the new run holds the claim.
  const std::string status = s.store.stage_status(pid, stage);
  stages::StageRunClaim claim = s.stages.state.claim_stage_run(pid, stage);
  if (is_running_status(status) || !claim) {
    s.stages.state.request_cancel(pid, stage);
    stop_engine_work(s, pid, stage, tag, std::string(policy.name) + "(" + stage + ")");
  }
  if (!claim) {
    if (s.stages.state.wait_stage_run_end(pid, stage, s.stop_wait_seconds))
      claim = s.stages.state.claim_stage_run(pid, stage);
    // The old run was stopped above and has not ended yet: said as it is.
    if (!claim) return web::json_reply(failure("已停止，请稍后重试"), 409);
  }

  s.stages.commits.keep_later_in_run(pid, stage, gate.keep);
  // 重新生成 makes the stage again: it no longer stands on an earlier version.
  if (policy.all_assets) s.stages.commits.clear_mark(pid, stage);

  // A run the stage runner will refuse keeps the stage's tasks and assets as they are. The
  // finished assets a regeneration of all replaces stay aside until their new ones arrive; a
  // run that never ended left its own to put back first.
  int64_t reset_count = 0;
  bool kept = false;
  KeptMedia keeper(s, pid, stage);
  try {
    keeper.restore();
  } catch (const std::exception& e) {
    log_line(tag + pid + "/" + stage + ": 恢复原有资产失败: " + e.what());
  }
  if (run_checks_pass(s, pid, stage)) {
    if (policy.all_assets) {
      try {
        kept = keeper.keep(status);
      } catch (const std::exception& e) {
        return web::json_reply(failure(std::string("无法保留原有资产，未做任何改动: ") + e.what()), 500);
      }
    }
    reset_count = reset_stage(s, policy, pid, stage, *kind);
  } else
    log_line(tag + pid + "/" + stage + ": 前置检查未通过，保留现有资产");

  s.store.set_stage_status(pid, stage, "pending");
  s.stages.state.clear_cancel(pid, stage);
  s.stages.state.clear_stage_logs(pid, stage);

  const std::string instruction = req.query_or("instruction", "");
  auto job = std::make_shared<RegenJob>(RegenJob{
      s, policy, pid, stage, *kind,
      instruction.empty() ? std::nullopt : std::optional<std::string>(instruction), reset_count, std::move(claim), kept});
  return web::event_stream_reply(web::sse_runner([job](web::PushFn push) { job->work(push); }));
}

}  // namespace

int64_t restore_kept_media(const ProjectRouteServices& s, const std::string& pid, const std::string& stage) {
  try {
    return KeptMedia(s, pid, stage).restore();
  } catch (const std::exception& e) {
    log_line("[regen_all] " + pid + "/" + stage + ": 恢复原有资产失败: " + e.what());
    return 0;
  }
}

web::Reply regen_unconfirmed(const ProjectRouteServices& s, web::Request& req) {
  return regenerate(s, req, kUnconfirmed);
}

web::Reply regen_all(const ProjectRouteServices& s, web::Request& req) { return regenerate(s, req, kAll); }

}  // namespace orvane::production::project_detail
