// The pipeline's automatic road and recovery: stage confirmation (its assets derived and
// registered, the next automatic run planned), the automatic production (one kept thread per
// project at most), the start-up alignment with the engine's history and queue (with its
// follow-up thread while the engine does not answer), the recovery of interrupted automatic
// runs, the orphan clean-up and the consistency audit.
//
// Locks: `align_mu_` keeps one alignment at a time and is held across the library, the
// orchestrator and the other parts; `auto_lock_` and `align_thread_mu_` are held for one
// operation on their own structure only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "production/pipeline/pipeline_common.h"

namespace orvane::production {

class AssetQueue;
class PipelineChanges;
class Task;
class TaskMap;
class TaskReports;
using TaskPtr = std::shared_ptr<Task>;

// Whether a project's automatic production runs, as the stage routes ask it: the road's, a
// stand-in in tests.
class AutoRuns {
 public:
  virtual ~AutoRuns() = default;
  virtual bool is_auto_running(const std::string& pid) const = 0;
  // A generation stage confirmed before, stored pending or waiting, whose every asset is
  // confirmed and none at work, is confirmed again when that asks nothing of later work; true
  // when it was.
  virtual bool settle_confirmed_stage(const std::string&, const std::string&) { return false; }
};

class AutoRoad final : public AutoRuns {
 public:
  AutoRoad(PipelineBase base, TaskMap& tasks, AssetQueue& queue, TaskReports& reports, StageDerivation& derivation,
           PipelineChanges& changes, Clock& clock);
  ~AutoRoad() override;
  AutoRoad(const AutoRoad&) = delete;
  AutoRoad& operator=(const AutoRoad&) = delete;

  // Derives and registers the confirmed stage's assets; in automatic mode plans the next run.
  Json on_stage_confirmed(const std::string& pid, const std::string& stage);
  // Plans the project's next stage on a thread of its own, unless one runs for it.
  void auto_run_next_stage(const std::string& pid);
  // Waits until no automatic thread runs (they are joined); true when none is left.
  bool wait_auto_threads(double timeout_seconds);
  bool is_auto_running(const std::string& pid) const override;
  bool settle_confirmed_stage(const std::string& pid, const std::string& stage) override;

  // The number of assets changed by the alignment with the engine.
  int64_t sync_task_status_with_comfyui();
  // The finished assets a regeneration kept aside and a run that never ended left so, put back
  // (with their crops and the stage's confirmation) in every project, stages under way left to
  // their runs; the number put back. Done first by the alignment and the recovery.
  int64_t restore_left_over_media();
  // Assets that failed while the prompt of their failed task finished on the engine with
  // outputs (a download lost, a wait given up): that result is fetched through the task
  // reports, no new prompt sent. Reads the engine's /history (none when it does not answer);
  // the number of assets taken up.
  int64_t fetch_finished_of_failed();
  bool aligned() const { return aligned_.load(); }
  std::vector<RecoveryRecord> recover_auto_pipeline();
  bool recovery_done() const { return recovery_done_.load(); }
  void forget_recovery() { recovery_done_ = false; }
  int64_t cleanup_orphan_assets();
  // Confirmed generation stages with unconfirmed assets (pid empty: every project).
  std::vector<AuditIssue> audit_asset_consistency(const std::string& pid = "", bool auto_fix = true);

  // Stops the follow-up alignment and lets no new automatic run start; joins both kinds of
  // thread.
  void close();

 private:
  struct AutoThread {
    std::thread thread;
    std::shared_ptr<bool> finished;  // written under auto_lock_
  };

  void auto_run(const std::string& pid, const std::string& nxt);
  // Waits while assets of the stages a generation stage is built on are at work (a redo
  // queued again by the recovery), so that its run does not refuse them.
  void wait_for_input_assets(const std::string& pid, const std::string& stage);
  // One project of the recovery; `put_back`: its stages the audit moved back from confirmed.
  void recover_project(const std::string& pid, const std::vector<std::string>& put_back,
                       std::vector<RecoveryRecord>& records);
  // A run cut short: its assets left queued or generating without a live task (none an
  // alignment still follows) reset, the stage back to pending.
  void reset_cut_short_run(const std::string& pid, const std::string& stage);
  // A waiting draft confirmed, or left to the user (true); false when the stage is put back to
  // pending to run again.
  bool settle_waiting_draft(const std::string& pid, const std::string& stage, std::vector<RecoveryRecord>& records);
  // Assets of those stages left unfinished by a lost task are queued again.
  void requeue_lost_redos(const std::string& pid, const std::vector<std::string>& stages,
                          std::vector<RecoveryRecord>& records);
  // Whether confirming the stage's draft would reset or mark later finished work (true when
  // that cannot be worked out).
  bool confirm_would_touch_later_work(const std::string& pid, const std::string& stage);
  // A generation stage's assets, a shot's newest clip only.
  Json stage_assets(const std::string& pid, const std::string& stage);
  void finish_auto_thread(const std::string& pid);
  bool engine_running();
  // The alignment with a history and queue answer; the number of assets changed.
  int64_t align_orphaned_assets(const Json& history, const std::set<std::string>& on_engine);
  int64_t fetch_finished_of_failed(const Json& history);
  // The tasks a pass made to follow prompts of one project, handed to the worker as it ends.
  struct HeldFollows {
    AutoRoad& road;
    std::string pid;
    std::vector<TaskPtr> tasks;
    ~HeldFollows();
  };
  // Calls `fn(pid, asset, follows)` for every pipeline asset of every project whose index
  // reads; the tasks put in `follows` go to the worker once the project's pass has ended.
  template <class Fn>
  void for_each_pipeline_asset(Fn&& fn);
  // A task that waits for the engine prompt of an asset whose task is gone, kept in `held`
  // for the worker; false when the record changed meanwhile.
  // `from_failed`: the asset may also be failed (its finished prompt's result fetched).
  bool follow_engine_prompt(const std::string& pid, const Json& asset, const std::string& prompt, bool from_failed,
                            std::vector<TaskPtr>& held);
  // Starts (once) the thread that aligns when the engine answers again.
  void follow_up_alignment();
  // The engine prompt the asset's task queued, which the alignment can follow; "" when the
  // record names none for its task.
  static std::string followable_prompt(const Json& asset);
  // Whether the asset is left for an alignment still to come: the engine has not answered
  // yet and the asset's prompt may still finish there.
  bool awaits_alignment(const Json& asset) const;
  static constexpr double kAlignRetrySeconds = 5.0;
  static constexpr double kInputWaitSeconds = 3600.0;

  PipelineBase parts_;
  TaskMap& tasks_;
  AssetQueue& queue_;
  TaskReports& reports_;
  StageDerivation& derivation_;
  PipelineChanges& changes_;
  Clock& clock_;

  mutable std::mutex auto_lock_;
  std::map<std::string, bool> auto_running_;
  std::vector<AutoThread> auto_handles_;
  std::condition_variable auto_cv_;
  bool auto_closing_ = false;
  std::atomic<bool> recovery_done_{false};

  std::mutex align_mu_;
  std::mutex align_thread_mu_;
  std::thread align_thread_;
  StopEvent align_stop_;
  std::atomic<bool> aligned_{false};
};

}  // namespace orvane::production
