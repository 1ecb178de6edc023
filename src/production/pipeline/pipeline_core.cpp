// The pipeline object: construction and destruction (its parts made, closed in order), the
// change listeners, the helpers its parts share, the tail-frame path and resolution, the readiness test and
// the continuation trigger.
#include <algorithm>
#include <chrono>
#include <sstream>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/project_store.h"
#include "engine/comfyui_client.h"
#include "engine/comfyui_transport.h"
#include "engine/workflow_params.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/record_read.h"
#include "production/assets/shot_order.h"
#include "production/pipeline/asset_queue.h"
#include "production/pipeline/asset_resets.h"
#include "production/pipeline/auto_road.h"
#include "production/pipeline/pipeline.h"
#include "production/pipeline/task_reports.h"
#include "stages/stage_state.h"
#include "web/error_reply.h"

namespace orvane::production {

using record_read::get_or;
using record_read::text_of;

// Builds the pipeline object around its parts, passes the orchestrator's task updates to them and
// takes the whole down again in a fixed order. Updates enter through one counted function, so the
// destructor can wait for those still running. The dependency test works on a single listing of
// the project's records, indexed by id. When an asset completes, the continuation trigger uses
// that index to queue the waiting clips whose dependencies are now met, then tells the project's
// change listeners.
const std::vector<std::string> WAIT_KEYWORDS = {"尾帧尚未生成", "依赖未就绪", "尾帧不存在", "等待前序", "无可用首帧"};
const std::vector<std::string> RETRY_SKIP_KEYWORDS = {"无产物文件", "依赖", "未确认", "未完成", "找不到", "not found"};

bool is_wait_error(const std::string& err_msg) {
  // A plain substring search, so a keyword is found inside a longer message such as the tail-frame
  // reason built by deps_ready_in.
  for (const auto& k : WAIT_KEYWORDS)
    if (err_msg.find(k) != std::string::npos) return true;
  return false;
}

bool all_stages_confirmed(const Json& meta) {
  const Json& status = jget(meta, "stage_status");
  for (const auto& stage : STAGE_ORDER) {
    const Json& s = jget(status, stage);
    // The type is tested first, because get<std::string>() throws on a missing or non-string
    // status.
    if (!s.is_string() || s.get<std::string>() != "confirmed") return false;
  }
  return true;
}

// --- construction ------------------------------------------------------------------

Pipeline::Pipeline(PipelineParts parts, PipelineServices services, Clock& clock)
    : parts_(parts), services_(std::move(services)), clock_(clock) {
  // The parts receive the pipeline while it is still being built. A part's constructor cannot use
  // one made after it: the pointer is still null then.
  reports_ = std::make_unique<TaskReports>(*this);
  queue_ = std::make_unique<AssetQueue>(*this);
  road_ = std::make_unique<AutoRoad>(*this);
  resets_ = std::make_unique<AssetResets>(*this);
  // Last: from here on every task change reaches the pipeline.
  listener_ = parts_.orchestrator.on_progress([this](const TaskPtr& t) { listener_entry(t); });
}

Pipeline::~Pipeline() {
  // The order matters: the road closes while updates still arrive, then the listener is removed
  // and the running calls drain, and the reports close last, when no update is being handled.
  road_->close();
  parts_.orchestrator.off_progress(listener_);
  {
    // A report copied before the removal may still arrive: it is dropped, and the ones
    // being handled are waited for.
    std::unique_lock<std::mutex> l(listener_mu_);
    // Set under the mutex that guards the counter, so a call has either been counted already or
    // sees the flag and leaves. The wait releases the mutex so that running calls can count down.
    // Destroying the pipeline from inside a listener call would wait for that call itself and
    // never end.
    closing_ = true;
    listener_cv_.wait(l, [this] { return listener_calls_ == 0; });
  }
  reports_->close();
}

void Pipeline::listener_entry(const TaskPtr& task) {
  {
    std::lock_guard<std::mutex> l(listener_mu_);
    if (closing_) return;
    ++listener_calls_;
  }
  // Counts the call down on an exception as well; a missed count would leave the destructor
  // waiting forever.
  struct Leave {
    Pipeline& p;
    ~Leave() {
      {
        std::lock_guard<std::mutex> l(p.listener_mu_);
        --p.listener_calls_;
      }
      p.listener_cv_.notify_all();
    }
  } leave{*this};
  on_task_update(task);
}

double Pipeline::now() const { return clock_.now(); }

void Pipeline::sleep_for(double seconds) const { clock_.sleep(seconds); }

bool Pipeline::wait(StopEvent& event, double seconds) const { return clock_.wait(event, seconds); }

void Pipeline::vlog(const std::string& pid, const std::string& asset_id, const std::string& msg) const noexcept {
  // The function is noexcept, so a failure while building or writing the line has to end here.
  try {
    std::ostringstream tid;
    tid << std::this_thread::get_id();
    log_line("[video_gen] [pid=" + pid + "] [tid=" + tid.str() + "] [asset=" + (asset_id.empty() ? "-" : asset_id) +
             "] " + msg);
  } catch (...) {
  }
}

// --- change listeners ----------------------------------------------------------------

ChangeHandle Pipeline::on_change(const std::string& pid, ChangeListener callback) {
  ChangeHandle h;
  size_t mine = 0, all = 0;
  {
    std::lock_guard<std::mutex> l(change_callbacks_lock_);
    // Taken under the lock, so two threads registering at once get different handles.
    h = next_change_handle_++;
    change_callbacks_.push_back({pid, h, std::move(callback)});
    for (const auto& e : change_callbacks_) mine += e.pid == pid ? 1 : 0;
    all = change_callbacks_.size();
  }
  vlog(pid, "", "on_change 注册: 本pid回调数=" + std::to_string(mine) + " 全部回调数=" + std::to_string(all));
  return h;
}

void Pipeline::off_change(const std::string& pid, ChangeHandle handle) {
  size_t mine = 0, all = 0;
  {
    std::lock_guard<std::mutex> l(change_callbacks_lock_);
    auto it = std::find_if(change_callbacks_.begin(), change_callbacks_.end(),
                           [&](const ChangeEntry& e) { return e.pid == pid && e.handle == handle; });
    // An unknown handle, or one registered under another project, leaves the list as it is.
    if (it != change_callbacks_.end()) change_callbacks_.erase(it);
    for (const auto& e : change_callbacks_) mine += e.pid == pid ? 1 : 0;
    all = change_callbacks_.size();
  }
  vlog(pid, "", "off_change 注销: 本pid回调数=" + std::to_string(mine) + " 全部回调数=" + std::to_string(all));
}

void Pipeline::notify_change(const std::string& pid) {
  // Listeners run on a copy with the lock released, so they may register or remove listeners
  // themselves. One that throws does not keep the next from being called.
  std::vector<ChangeListener> copy;
  {
    std::lock_guard<std::mutex> l(change_callbacks_lock_);
    for (const auto& e : change_callbacks_)
      if (e.pid == pid) copy.push_back(e.callback);
  }
  for (const auto& cb : copy) {
    try {
      cb();
    } catch (...) {
    }
  }
}

// --- helpers the parts share ------------------------------------------------------------

Json Pipeline::derive(const std::string& pid, const std::string& stage) {
  // A derivation given in the services takes precedence over the built-in one.
  if (services_.derive_assets_from_stage) return services_.derive_assets_from_stage(pid, stage);
  return derive_assets_from_stage(pid, stage, parts_.store, &parts_.resolver);
}

bool Pipeline::task_alive(const std::string& task_id) const { return parts_.orchestrator.task_alive(task_id); }

bool Pipeline::reset_unless_alive(const std::string& pid, const std::string& asset_id,
                                  const std::vector<std::string>& states, const Json& fields) {
  const std::string stamp = local_time("%Y-%m-%d %H:%M:%S");
  // Checks and change belong to one edit. The answer is false when the state is not in the list or
  // the task is still alive, and the fields come last so that they can override the state.
  return parts_.library.edit_pipeline_asset(pid, asset_id, [&](Json& r) {
    const std::string st = jstr(r, "state");
    if (std::find(states.begin(), states.end(), st) == states.end()) return false;
    const std::string tid = jstr(r, "task_id");
    if (!tid.empty() && task_alive(tid)) return false;
    r["state"] = STATE_PROMPT_READY;
    r["updated_at"] = stamp;
    for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
    return true;
  });
}

std::pair<size_t, size_t> Pipeline::engine_queue_counts(double timeout) {
  const engine::HttpResponse r = parts_.client.transport().get("/queue", timeout);
  const Json q = parse_json(r.body);
  auto len = [&](const char* key) {
    const Json& v = jget(q, key);
    // A key that is absent or not a list counts as an empty queue.
    return v.is_array() ? v.size() : size_t{0};
  };
  return {len("queue_running"), len("queue_pending")};
}

// --- clip chaining ---------------------------------------------------------------------

std::filesystem::path Pipeline::tail_frame_path(const std::string& pid, const std::string& video_asset_id) const {
  return production::tail_frame_path(parts_.library, pid, video_asset_id);
}

std::pair<int, int> Pipeline::get_project_resolution(const std::string& pid) {
  try {
    const Json wp = parts_.workflow_params.get_params(pid, "video_gen");
    const Json& stored = jget(wp, "params");
    const Json params = stored.is_object() ? stored : Json::object();
    // Rounds down to a multiple of 32: 750 / 32 is 23, giving 736. Division truncates toward zero,
    // so a negative value with a remainder needs one step more: -40 gives -1, then -2, so -64. The
    // defaults 736 and 416 are multiples already.
    auto floor32 = [](int64_t v) {
      int64_t q = v / 32;
      if (v % 32 != 0 && v < 0) --q;
      return static_cast<int>(q * 32);
    };
    const int w = floor32(py::to_int(get_or(params, "width", 736)));
    const int h = floor32(py::to_int(get_or(params, "height", 416)));
    return {w, h};
  } catch (const std::exception& e) {
    log_line(std::string("[tail_frame] 获取项目分辨率失败，使用默认值: ") + e.what());
    // A value that cannot be converted discards both sizes, so a readable width is not paired with
    // the default height.
    return {736, 416};
  }
}

// The map points into `records`, which must outlive it and stay unchanged; a temporary passed here
// would leave dangling pointers. With a duplicate id the first record stays, because emplace does
// not overwrite.
Pipeline::AssetsById Pipeline::assets_by_id(const Json& records) {
  AssetsById out;
  out.reserve(records.size());
  for (const Json& r : records) {
    const Json& id = jget(r, "asset_id");
    if (id.is_string()) out.emplace(id.get<std::string>(), &r);
  }
  return out;
}

std::pair<bool, std::string> Pipeline::check_asset_deps_ready(const std::string& pid, const Json& asset) {
  if (!truthy(jget(asset, "depends_on"))) return {true, ""};
  // Held in a local variable because the index points into it during the test.
  const Json records = parts_.library.list_pipeline_assets(pid);
  return deps_ready_in(pid, asset, assets_by_id(records));
}

// Gives the first reason found, or "" when nothing holds the asset back. Dependencies come before
// the character check, which applies to storyboard clips that carry a list of names.
std::string Pipeline::wait_reason(const std::string& pid, const Json& asset) {
  if (auto [ready, reason] = check_asset_deps_ready(pid, asset); !ready) return reason;
  if (jstr(asset, "kind") != KIND_STORYBOARD_VIDEO) return "";
  const Json& names = jget(jget(jget(asset, "extra"), "elements"), "character_names");
  if (!names.is_array()) return "";
  auto [blocked, reason] = check_video_character_refs(pid, names);
  return blocked ? reason : "";
}

// The first unmet dependency decides the reason. `by_id` has to come from the same project's
// listing, since an id absent from it is reported as not existing.
std::pair<bool, std::string> Pipeline::deps_ready_in(const std::string& pid, const Json& asset, const AssetsById& by_id) {
  const Json& deps = jget(asset, "depends_on");
  if (!truthy(deps)) return {true, ""};
  for (const Json& d : deps) {
    const std::string id = text_of(d);
    const auto found = by_id.find(id);
    if (found == by_id.end()) return {false, "依赖资产" + id + "不存在"};
    const Json& dep = *found->second;
    const std::string state = text_of(get_or(dep, "state", nullptr));
    const Json& st = jget(dep, "state");
    // A dependency is met by a generated or a confirmed asset; a missing or non-string state is
    // not ready.
    if (!(st.is_string() && (state == STATE_GENERATED || state == STATE_CONFIRMED)))
      return {false, "依赖资产" + id + "未就绪(state=" + py::str(st) + ")"};
    std::error_code ec;
    // A finished clip is not enough for the next one, which also needs its tail frame on disk. The
    // reason below contains 尾帧不存在, which is_wait_error recognises as a cause to wait.
    if (jstr(dep, "kind") == KIND_STORYBOARD_VIDEO && !std::filesystem::is_regular_file(tail_frame_path(pid, id), ec))
      return {false, "前序视频" + id + "尾帧不存在"};
  }
  return {true, ""};
}

void Pipeline::trigger_waiting_continuations(const std::string& pid, const std::string& completed_asset_id) {
  try {
    // One listing answers the candidates and every dependency of the pass.
    const Json records = parts_.library.list_pipeline_assets(pid);
    const AssetsById by_id = assets_by_id(records);
    // A finished clip always chains its continuation shots. The images of an upstream stage
    // start clips only where the clips' own stage may run: automatic production, or a video_gen
    // run that was started (its claim held, or its run under way).
    const auto completed = by_id.find(completed_asset_id);
    // An id absent from the listing counts as not coming from a clip, so the run check below
    // applies to it.
    const bool from_clip = completed != by_id.end() && jstr(*completed->second, "kind") == KIND_STORYBOARD_VIDEO;
    if (!from_clip && production_mode_of(parts_.store.get_meta(pid)) != "auto" &&
        !parts_.stage_state.stage_run_active(pid, "video_gen") &&
        parts_.store.stage_status(pid, "video_gen") != "generating") {
      vlog(pid, completed_asset_id, "video_gen 未在运行且非 auto 模式，不自动排队视频镜头");
      return;
    }
    // One clip for each shot is considered, the latest, so an older take left in prompt_ready is
    // not queued beside it.
    const Json latest = latest_video_asset_per_shot(AssetLibrary::records_of_kind(records, KIND_STORYBOARD_VIDEO));
    std::vector<Json> clips(latest.begin(), latest.end());
    // The queueing below follows this order, so earlier shots are queued first.
    if (clips.size() > 1) sort_by_shot(clips);
    int queued = 0;
    vlog(pid, completed_asset_id,
         "检查等待队列: 共" + std::to_string(clips.size()) + "个视频资产，completed=" + completed_asset_id);
    for (const Json& clip : clips) {
      const Json& extra_v = jget(clip, "extra");
      const Json extra = truthy(extra_v) && extra_v.is_object() ? extra_v : Json::object();
      const std::string mode = py::str(get_or(extra, "continuation_mode", "anchor"));
      const std::string aid = clip.at("asset_id").get<std::string>();
      const std::string display = clip.contains("owner_display") ? py::str(clip["owner_display"]) : aid;
      const std::string timeline = py::str(get_or(extra, "is_timeline_segment", false));
      // Clips in another state are passed over, which keeps one that has left prompt_ready from
      // being queued again by a later completion.
      if (jstr(clip, "state") != STATE_PROMPT_READY) continue;
      const Json& dv = jget(clip, "depends_on");
      const Json deps = truthy(dv) && dv.is_array() ? dv : Json::array();
      // Looks just at clips that name the completed asset. Others that happen to be ready are not
      // picked up by this pass.
      if (std::find(deps.begin(), deps.end(), Json(completed_asset_id)) == deps.end()) continue;
      vlog(pid, aid, "依赖检查: " + display + " cont=" + mode + " deps=" + py::repr(deps) + " is_timeline=" + timeline);
      // Judged on the listing taken at the start. A clip that depends on A and B is skipped when A
      // completes first and is looked at again when B does.
      auto [ready, reason] = deps_ready_in(pid, clip, by_id);
      if (!ready) {
        vlog(pid, aid, "依赖未就绪: " + reason);
        continue;
      }
      log_line("[pipeline] V6.3自动触发: " + display + " cont=" + mode + " 所有依赖已满足，自动排队 (timeline=" + timeline +
               ")");
      vlog(pid, aid, "✅ 所有依赖满足，触发排队");
      queue_asset_generation(pid, aid);
      ++queued;
    }
    // One notice for the whole pass, and none when nothing was queued.
    if (queued > 0) {
      notify_change(pid);
      vlog(pid, "", "V6.3自动排队: 共排队" + std::to_string(queued) + "个视频镜头");
    }
  } catch (const std::exception& e) {
    log_line(std::string("[pipeline] V6.3自动触发异常: ") + e.what() + "（不影响主流程）");
    // An exception ends the pass: clips queued before it stay queued, the remaining ones are not
    // looked at, and the caller does not see the error.
    log_err_line("[pipeline] 出错：" + web::user_failure(e));
  }
}

}  // namespace orvane::production
