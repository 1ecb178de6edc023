// The pipeline's face: each operation handed to the part that owns it.
#include "production/pipeline/asset_queue.h"
#include "production/pipeline/asset_resets.h"
#include "production/pipeline/auto_road.h"
#include "production/pipeline/pipeline.h"
#include "production/pipeline/task_reports.h"

namespace orvane::production {

// --- queueing, memory, batches and the task map ---------------------------------------------

std::optional<std::string> Pipeline::queue_single(const std::string& pid, const std::string& asset_id) {
  // The library is asked for the asset first, so an unknown id gives no value straight away. No
  // value can also mean that the asset exists but was refused or has to wait, so callers can't
  // read it as "not found".
  return queue_->queue_single(pid, asset_id);
}

// The id returned isn't proof of a new task: when the asset is already queued or generating under
// a live task, the queue hands back that task's id and creates nothing. Exceptions other than the
// payload's RuntimeError can reach the caller.
std::optional<std::string> Pipeline::queue_asset_generation(const std::string& pid, const std::string& asset_id) {
  return queue_->queue_asset_generation(pid, asset_id);
}

// The choice is read from the project's parameters but set on the selector by task type alone, so
// a call for another project with the same kind replaces it. The queue repeats this step for each
// asset it submits.
void Pipeline::apply_workflow_overrides(const std::string& pid, const std::string& kind) {
  queue_->apply_workflow_overrides(pid, kind);
}

// A failed release is logged and swallowed in the queue, so a caller can run this at the end of a
// task without guarding it.
void Pipeline::cleanup_after_task(const std::string& asset_kind, const Json& engine) {
  queue_->cleanup_after_task(asset_kind, engine);
}

// This can block the calling thread: the queue polls up to 30 times, one second apart, for the
// orchestrator to become idle, and sleeps two more seconds after a release.
void Pipeline::cleanup_between_stages(const std::string& new_stage) { queue_->cleanup_between_stages(new_stage); }

// Returns after one reading when at least 2 GiB are available; below that it releases memory and
// sleeps three seconds, so callers must tolerate the delay.
void Pipeline::check_ram_and_cleanup() { queue_->check_ram_and_cleanup(); }

int64_t Pipeline::batch_generate(const std::string& pid, const std::string& kind) {
  return queue_->batch_generate(pid, kind);
}

Json Pipeline::snapshot(const std::string& pid) { return queue_->snapshot(pid); }

int64_t Pipeline::sync_assets(const std::string& pid) { return queue_->sync_assets(pid); }

std::optional<std::pair<std::string, std::string>> Pipeline::task_entry(const std::string& task_id) const {
  // The queue copies the entry out under its lock, so the pair stays valid even if another thread
  // removes the task right afterwards.
  return queue_->task_entry(task_id);
}

// Removing an id that isn't in the map does nothing. Only the link from task to asset goes; the
// orchestrator's task isn't touched by this call.
void Pipeline::remove_task_entry(const std::string& task_id) { queue_->remove_task_entry(task_id); }

// The count is taken under the map's lock but may be outdated once returned, because other threads
// can map or remove tasks meanwhile.
size_t Pipeline::task_map_size() const { return queue_->task_map_size(); }

void Pipeline::clear_task_map() { queue_->clear_task_map(); }

// --- task reports and retries ---------------------------------------------------------------

void Pipeline::on_task_update(const TaskPtr& task) { reports_->on_task_update(task); }

void Pipeline::finalize_generated_asset(const std::string& pid, const std::string& asset_id,
                                        const std::string& asset_kind, const std::string& asset_display,
                                        const std::string& local_path, const std::string& media_type,
                                        const Json& seed, const std::optional<std::string>& task_id) {
  // The task id stays optional on its way through, so a result without a task arrives as no value
  // and not as an empty id.
  reports_->finalize_generated_asset(pid, asset_id, asset_kind, asset_display, local_path, media_type, seed, task_id);
}

bool Pipeline::is_asset_in_flight(const std::string& pid, const std::string& asset_id) const {
  return reports_->is_asset_in_flight(pid, asset_id);
}

void Pipeline::log_stage_for_asset(const std::string& pid, const std::string& asset_kind, const std::string& message) {
  reports_->log_stage_for_asset(pid, asset_kind, message);
}

void Pipeline::auto_retry_failed_asset(const std::string& pid, const std::string& asset_id,
                                       const std::string& asset_kind, const std::string& asset_display,
                                       const std::optional<std::string>& error_msg) {
  // A failure without a message is passed on as no value, which keeps it distinct from an empty
  // message.
  reports_->auto_retry_failed_asset(pid, asset_id, asset_kind, asset_display, error_msg);
}

void Pipeline::stop_retry_threads(const std::string& pid) { reports_->stop_retry_threads(pid); }

void Pipeline::clear_retry_stop_flag(const std::string& pid) { reports_->clear_retry_stop_flag(pid); }

std::pair<int, int> Pipeline::wait_retry_threads_exit(const std::string& pid, double timeout) {
  return reports_->wait_retry_threads_exit(pid, timeout);
}

void Pipeline::forget_asset_marks(const std::string& pid, const std::string& asset_id) {
  reports_->forget_asset_marks(pid, asset_id);
}

void Pipeline::clear_marks() { reports_->clear_marks(); }

// --- stage confirmation, the automatic road and recovery -------------------------------------

Json Pipeline::on_stage_confirmed(const std::string& pid, const std::string& stage) {
  return road_->on_stage_confirmed(pid, stage);
}

void Pipeline::auto_run_next_stage(const std::string& pid) { road_->auto_run_next_stage(pid); }

bool Pipeline::wait_auto_threads(double timeout_seconds) { return road_->wait_auto_threads(timeout_seconds); }

bool Pipeline::is_auto_running(const std::string& pid) const { return road_->is_auto_running(pid); }

int64_t Pipeline::sync_task_status_with_comfyui() { return road_->sync_task_status_with_comfyui(); }

bool Pipeline::aligned() const { return road_->aligned(); }

std::vector<RecoveryRecord> Pipeline::recover_auto_pipeline() { return road_->recover_auto_pipeline(); }

bool Pipeline::recovery_done() const { return road_->recovery_done(); }

void Pipeline::forget_recovery() { road_->forget_recovery(); }

int64_t Pipeline::cleanup_orphan_assets() { return road_->cleanup_orphan_assets(); }

std::vector<AuditIssue> Pipeline::audit_asset_consistency(const std::string& pid, bool auto_fix) {
  return road_->audit_asset_consistency(pid, auto_fix);
}

// --- stop, resets and redo -----------------------------------------------------------------

int64_t Pipeline::reset_interrupted_assets(const std::string& pid, const std::string& kind, bool keep_live) {
  // A queued or generating asset that no reset has reached isn't locked for good: the queue checks
  // its old task on the next queueing call and puts the asset back to prompt_ready when that task
  // is dead.
  return resets_->reset_interrupted_assets(pid, kind, keep_live);
}

Json Pipeline::stop_asset(const std::string& pid, const std::string& asset_id) {
  return resets_->stop_asset(pid, asset_id);
}

int64_t Pipeline::reset_all_assets(const std::string& pid, const std::string& kind) {
  return resets_->reset_all_assets(pid, kind);
}

std::optional<std::string> Pipeline::redo_asset(const std::string& pid, const std::string& asset_id, bool keep_seed,
                                                const std::optional<std::string>& instruction,
                                                const StatusFn& on_status) {
  // The queue refuses assets that are generated or confirmed, so a finished asset has to leave
  // that state before it can get a new task. The callback and the instruction are passed by
  // reference and must outlive this call.
  return resets_->redo_asset(pid, asset_id, keep_seed, instruction, on_status);
}

int64_t Pipeline::cascade_delete_view_crops(const std::string& pid, const std::string& parent_asset_id) {
  return resets_->cascade_delete_view_crops(pid, parent_asset_id);
}

Json Pipeline::force_reset_stage_tasks(const std::string& pid, const std::string& kind, const std::string& reason) {
  return resets_->force_reset_stage_tasks(pid, kind, reason);
}

}  // namespace orvane::production
