// What the pipeline's parts share: the keywords, the derivation with the resolver, the video
// log line and the helpers of more than one part.
#include "production/pipeline/pipeline_common.h"

#include <algorithm>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "core/project_store.h"
#include "core/stage_table.h"
#include "engine/comfyui_client.h"
#include "engine/comfyui_transport.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/pipeline/orchestrator.h"

namespace orvane::production {

const std::vector<std::string> WAIT_KEYWORDS = {"尾帧尚未生成", "依赖未就绪", "尾帧不存在", "等待前序", "无可用首帧"};
const std::vector<std::string> RETRY_SKIP_KEYWORDS = {"无产物文件", "依赖", "未确认", "未完成", "找不到", "not found"};

bool is_wait_error(const std::string& err_msg) {
  for (const auto& k : WAIT_KEYWORDS)
    if (err_msg.find(k) != std::string::npos) return true;
  return false;
}

bool all_stages_confirmed(const Json& meta) {
  const Json& status = jget(meta, "stage_status");
  for (const auto& stage : STAGE_ORDER) {
    const Json& s = jget(status, stage);
    if (!s.is_string() || s.get<std::string>() != "confirmed") return false;
  }
  return true;
}

Json ResolverDerivation::derive(const std::string& pid, const std::string& stage) {
  return derive_assets_from_stage(pid, stage, store_, &resolver_);
}

namespace {

// The thread's id as a stream writes it, made once per thread.
const std::string& thread_text() {
  thread_local const std::string text = [] {
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
  }();
  return text;
}

}  // namespace

void vlog(const std::string& pid, const std::string& asset_id, const std::string& msg) noexcept {
  try {
    log_line("[video_gen] [pid=" + pid + "] [tid=" + thread_text() + "] [asset=" + (asset_id.empty() ? "-" : asset_id) +
             "] " + msg);
  } catch (...) {
  }
}

namespace pipeline_detail {

std::string stamp(const Clock& clock) { return local_time("%Y-%m-%d %H:%M:%S", clock.now()); }

std::string recorded_prompt(const Json& asset) {
  const std::string tid = jstr(asset, "task_id");
  const Json& extra = jget(asset, "extra");
  return !tid.empty() && jstr(extra, "prompt_task") == tid ? jstr(extra, "prompt_id") : std::string();
}

void put_task_stage(Json& payload, const std::string& kind) { payload["_stage"] = stage_of_kind(kind).value_or(""); }

bool reset_unless_alive(const PipelineBase& base, const Clock& clock, const std::string& pid,
                        const std::string& asset_id, const std::vector<std::string>& states, const Json& fields,
                        bool put_back_redo) {
  const std::string at = stamp(clock);
  return base.library.edit_pipeline_asset(pid, asset_id, [&](Json& r) {
    const std::string st = jstr(r, "state");
    if (std::find(states.begin(), states.end(), st) == states.end()) return false;
    const std::string tid = jstr(r, "task_id");
    if (!tid.empty() && base.orchestrator.task_alive(tid)) return false;
    // An interrupted redo leaves the made asset as it was.
    if (put_back_redo && AssetLibrary::put_back_redone(r, "重做已中断，已保留原有结果")) return true;
    r["state"] = STATE_PROMPT_READY;
    r["updated_at"] = at;
    for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
    return true;
  });
}

std::pair<size_t, size_t> engine_queue_counts(engine::ComfyUIClient& client, double timeout) {
  const engine::HttpResponse r = client.transport().get("/queue", timeout);
  const Json q = parse_json(r.body);
  auto len = [&](const char* key) {
    const Json& v = jget(q, key);
    return v.is_array() ? v.size() : size_t{0};
  };
  return {len("queue_running"), len("queue_pending")};
}

void remove_project_file(const AssetLibrary& library, const std::string& pid, const Json& media_path) {
  if (!media_path.is_string() || media_path.get<std::string>().empty()) return;
  try {
    const std::optional<std::filesystem::path> inside =
        confine(library.project_assets_dir(pid), path_from(media_path.get<std::string>()));
    if (!inside) {
      log_line("[pipeline] 跳过项目资产目录外的文件: " + media_path.get<std::string>());
      return;
    }
    std::error_code ec;
    if (std::filesystem::is_regular_file(*inside, ec)) std::filesystem::remove(*inside, ec);
  } catch (const std::exception&) {
  }
}

}  // namespace pipeline_detail

}  // namespace orvane::production
