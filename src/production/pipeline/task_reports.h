// The pipeline's task reports: the orchestrator's task changes written back to asset states
// (running, done with its download and finalising, failed), the automatic retry of failed
// assets with its kept threads and per-project stop events, the stage-log marks and the
// in-flight set of reports being handled and retries pending.
//
// It reaches the queue (a retry's queueing, the continuations, the tail frame, the automatic
// confirmation, the memory release) only once tasks report, so it is built before the queue,
// which asks it which assets are in flight.
//
// Locks: `retry_lock_` (stop events, registered and kept retry threads) may be held while
// `marks_lock_` (marks and in-flight counts) is taken, never the other way; neither is held
// while the library, the store, the engine, a listener or another part is called.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "base/json.h"
#include "production/assets/asset_library.h"
#include "production/pipeline/download_workers.h"
#include "production/pipeline/in_flight_assets.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/output_download.h"
#include "production/pipeline/pipeline_common.h"

namespace orvane::production {

class AssetQueue;
class PipelineChanges;
class TaskMap;

class TaskReports final : public InFlightAssets {
 public:
  // `queue` may be built after the reports: it is first reached when a task reports.
  TaskReports(PipelineBase base, TaskMap& tasks, AssetQueue& queue, PipelineChanges& changes, Clock& clock);
  ~TaskReports() override;
  TaskReports(const TaskReports&) = delete;
  TaskReports& operator=(const TaskReports&) = delete;

  void on_task_update(const TaskPtr& task);
  // The claim under which a finished output of task `task_id` becomes the asset's media: the
  // record still names that task and waits for it (queued, generating, failed); it is then
  // made, with the file, its type and the task's seed.
  static LandFn made_by_task(const std::string& task_id, const std::string& media_type, const Json& seed,
                             const std::string& stamp);
  // What follows a made asset whose record took its file: the tail frame, continuations, the
  // stage log and, in automatic mode, the confirmation.
  void finalize_generated_asset(const std::string& pid, const std::string& asset_id, const std::string& asset_kind,
                                const std::string& asset_display, const std::string& local_path,
                                const std::string& media_type);
  // True while a done or failed report of the asset's task is handled or its retry pends.
  bool is_asset_in_flight(const std::string& pid, const std::string& asset_id) const override;
  void log_stage_for_asset(const std::string& pid, const std::string& asset_kind, const std::string& message);

  // `stops_seen`: the stage's stop count when the failure's work began; a stage stopped since
  // starts no retry.
  void auto_retry_failed_asset(const std::string& pid, const std::string& asset_id, const std::string& asset_kind,
                               const std::string& asset_display, const std::optional<std::string>& error_msg,
                               std::optional<uint64_t> stops_seen = std::nullopt);
  // The retries of the project's stage (every stage without one) end and no new one starts
  // until the flag is cleared; other stages' retries go on.
  void stop_retry_threads(const std::string& pid, const std::optional<std::string>& stage = std::nullopt);
  void clear_retry_stop_flag(const std::string& pid, const std::optional<std::string>& stage = std::nullopt);
  // (retry threads of the project's stage, or of all its stages, still running; threads that
  // ended meanwhile).
  std::pair<int, int> wait_retry_threads_exit(const std::string& pid, double timeout = 6.0,
                                              const std::optional<std::string>& stage = std::nullopt);

  // The asset's start and completion marks.
  void forget_asset_marks(const std::string& pid, const std::string& asset_id);
  // The project's start and completion marks of the assets `of_stage` names, and the
  // failure marks of `tasks`.
  void forget_project_marks(const std::string& pid, const std::function<bool(const std::string&)>& of_stage,
                            const std::set<std::string>& tasks);
  // Start and completion marks of the `live` assets only; no failure marks.
  void keep_marks_of(const std::set<AssetKey>& live);

  // The output file an asset keeps: the first of its media type (a clip's with audio first),
  // else the first file. `files` is not empty.
  static Json choose_output(const Json& files, const std::string& asset_kind);
  // The engine's download address of an output file; "" for a name that is not plain.
  std::string output_url(const Json& file) const;
  // The output files of a finished prompt from the engine's history (null when the history no
  // longer holds the prompt); the read ends at once when `stop` answers true (then it throws).
  Json list_outputs(const std::string& prompt, const std::function<bool()>& stop);

  // Cancels every download, stops, wakes and joins every retry thread and download worker;
  // no retry starts afterwards.
  void close();

  // The failure of a download that found the disk full.
  static constexpr const char* kDiskFullText =
      "磁盘空间不足，结果未能保存：清理磁盘后再点生成，将取回 ComfyUI 已生成的结果";
  // The failure of a download whose file the engine no longer has (its history still names it).
  static constexpr const char* kGoneText = "ComfyUI 上的结果文件已不存在，将重新生成";

 private:
  friend class OutputDownload;  // the download's steps report through the reports' own

  struct RetryThread {
    std::thread thread;
    std::shared_ptr<bool> finished;  // written under retry_lock_
  };

  // The steps of a report. The asset of a task the task map does not know, named by its payload:
  // false when there is none; the asset takes the task up while it runs no live task of its own.
  bool take_up_from_payload(const TaskPtr& task, const std::string& task_id, const std::string& status,
                            const std::string& type, std::string& pid, std::string& asset_id);
  // True when the asset is gone, made, reset or runs another task: the report writes nothing.
  // `asset` is the record as read (none when there is none).
  bool asset_refuses_report(const std::string& task_id, const std::string& status, bool ends,
                            const std::string& pid, const std::string& asset_id, std::optional<Json>& asset);
  void report_running(const TaskPtr& task, const std::string& task_id, const std::string& pid,
                      const std::string& asset_id, const std::string& asset_kind, const std::string& asset_display,
                      const std::optional<Json>& asset);
  // A done or failed report, the asset in flight meanwhile.
  void report_ended(const TaskPtr& task, const std::string& task_id, const std::string& status,
                    const std::string& pid, const std::string& asset_id, const std::string& asset_kind,
                    const std::string& asset_display, const std::optional<Json>& asset);
  // True when the output's download was handed to a worker.
  bool handle_done(const TaskPtr& task, const std::string& pid, const std::string& asset_id,
                   const std::string& asset_kind, const std::string& asset_display, const Json& asset);
  // Hands the download of `chosen` (null: listed first) to a download worker; false when none
  // takes it (closing).
  bool post_download(const TaskPtr& task, const std::string& pid, const std::string& asset_id,
                     const std::string& asset_kind, const std::string& asset_display, const Json& chosen);
  // The asset's task `tid` failed with `error` (a redo puts back what it kept); false when the
  // record no longer names the task.
  bool fail_record(const std::string& pid, const std::string& aid, const std::string& tid, const std::string& error);
  void handle_failed(const TaskPtr& task, const std::string& pid, const std::string& asset_id,
                     const std::string& asset_kind, const std::string& asset_display);
  // The end of a report whose state write the record refused (it no longer runs that task).
  void report_refused(const std::string& pid, const std::string& asset_id, const std::string& asset_kind,
                      const std::string& asset_display, const std::string& task_id);
  void delayed_retry(const std::string& pid, const std::string& asset_id, const std::string& asset_display,
                     std::shared_ptr<StopEvent> stop);
  // The retry stop event of the project's stage ("" for a kind of no stage).
  std::shared_ptr<StopEvent> retry_event(const std::string& pid, const std::string& stage);
  // How often the project's stage was stopped (its retries stopped) so far.
  uint64_t stage_stops(const std::string& pid, const std::string& stage);
  // The events of the project's stage, or of all its stages.
  std::vector<std::shared_ptr<StopEvent>> retry_events(const std::string& pid, const std::optional<std::string>& stage);
  // A kept image of a regeneration whose download has ended comes back now when its new one did
  // not arrive, unless a run of the stage holds it (that run puts it back as it ends).
  void restore_kept_after_download(const std::string& pid, const std::string& asset_kind);
  void mark_in_flight(std::map<AssetKey, int>& counts, const AssetKey& key, int delta);
  // A generation stage left "generating" with no run of its own (its tasks outlived the run
  // that started them) is settled once the last of them has ended: awaiting confirmation when
  // every asset is made, pending otherwise.
  void settle_stage_without_run(const std::string& pid, const std::string& asset_id, const std::string& asset_kind,
                                const std::string& task_id);
  // Whether the record keeps `prompt` as the engine prompt of task `task_id`.
  static bool keeps_prompt(const Json& record, const std::string& task_id, const std::string& prompt);
  // The engine prompt of the asset's task kept on its record (extra.prompt_id, prompt_task).
  void keep_engine_prompt(const std::string& pid, const std::string& asset_id, const std::string& task_id,
                          const std::string& prompt);

  PipelineBase parts_;
  TaskMap& tasks_;
  AssetQueue& queue_;
  PipelineChanges& changes_;
  Clock& clock_;

  mutable std::mutex marks_lock_;
  std::set<AssetKey> logged_running_;
  std::set<AssetKey> logged_done_;
  std::set<std::string> processed_failed_tasks_;
  std::set<std::string> processed_done_tasks_;
  // pid -> (asset, its download in flight)
  std::multimap<std::string, std::pair<std::string, std::shared_ptr<CancelFlag>>> downloads_;
  std::map<AssetKey, int> handling_;       // done or failed reports being handled
  std::map<AssetKey, int> retry_pending_;  // retries decided and not yet ended

  mutable std::mutex retry_lock_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<StopEvent>> retry_stop_events_;  // (pid, stage)
  std::map<std::pair<std::string, std::string>, uint64_t> stage_stops_;  // (pid, stage) -> stops so far
  std::multimap<std::string, std::pair<std::string, std::thread::id>> retry_threads_;  // pid -> (stage, thread)
  std::vector<RetryThread> retry_handles_;
  bool shutting_down_ = false;
  StopEvent closing_;  // set by close(): ends the pauses between a download's tries

  DownloadWorkers download_workers_{3};
};

}  // namespace orvane::production
