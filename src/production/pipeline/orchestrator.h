// The one serial queue of generation work on the engine: tasks made and queued by callers,
// run one at a time by a single worker thread, with progress listeners, a per-task log,
// cancellation, clearing and a forced reset.
//
// Locks: the task table lock, then the queue's lock, then the listener-list lock, then a
// task's own lock; listeners are always called with none of the orchestrator's locks held,
// so a listener may call any operation (get_task, is_busy included).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/callbacks.h"
#include "base/clock.h"
#include "base/json.h"
#include "core/llm.h"
#include "engine/engine_manager.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_selector.h"
#include "production/assets/asset_run.h"

namespace orvane::production {

class AssetLibrary;

// One unit of work, shared by the table and the queue. Identity, type, payload and creation
// time never change; the rest sits behind the task's own mutex.
class Task {
 public:
  // task_id: 12 hex digits of a random UUID; an empty title takes the type.
  Task(std::string task_type, Json payload, std::string title = "", double created_at = -1);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const std::string& task_id() const { return task_id_; }
  const std::string& type() const { return type_; }
  const std::string& title() const { return title_; }
  const Json& payload() const { return payload_; }
  double created_at() const { return created_at_; }

  std::string status() const;
  Json result() const;  // null when none
  std::optional<std::string> error() const;
  int progress() const;
  Json latest_progress() const;  // null when none
  std::optional<double> started_at() const;
  std::optional<double> finished_at() const;
  std::vector<std::string> log() const;
  std::vector<std::string> log_tail(size_t n) const;
  // The engine prompt the task's run queued ("" before it queued one).
  std::string engine_prompt() const;
  // Queued or running, or done or failed while its final report is still being handled (a
  // result downloading): the task still owns its asset.
  bool alive() const;
  // A report handled past its notice (the download of the result on a worker of its own)
  // keeps the task alive from hold() to its release().
  void hold();
  void release();

  // The web form: twelve keys, the last 20 log lines, no payload.
  Json to_dict() const;

 private:
  friend class Orchestrator;

  // Queued → running unless cancelled meanwhile; false when cancelled.
  bool start_running(double now);
  // Queued or running → cancelled; the status it had, or none when it had neither.
  std::optional<std::string> cancel_if_active(const std::string& error, double now);
  // Any status → cancelled (the queue clear).
  void mark_cancelled(const std::string& error, double now);
  void finish_done(Json result, double now);
  void finish_failed(const std::string& error, double now);
  void set_latest_progress(const Json& record);
  void append_log(std::string line);
  void set_engine_prompt(std::string prompt_id);
  // The listeners have handled the final report.
  void mark_settled();

  const std::string task_id_;
  const std::string type_;
  const Json payload_;
  const std::string title_;
  const double created_at_;

  mutable std::mutex mu_;
  std::string status_ = "queued";
  Json result_;
  std::optional<std::string> error_;
  int progress_ = 0;
  Json latest_progress_;
  std::optional<double> started_at_;
  std::optional<double> finished_at_;
  std::vector<std::string> log_;
  std::string engine_prompt_;
  bool settled_ = false;
  int holds_ = 0;
};

using TaskPtr = std::shared_ptr<Task>;
using TaskListener = std::function<void(const TaskPtr&)>;
using ListenerHandle = uint64_t;

// Whether a task payload works for `stage`: its `_stage` names it, or it names no stage and its
// asset is one of `stage_assets`.
bool payload_of_stage(const Json& payload, const std::string& stage, const std::set<std::string>& stage_assets);

// What the worker asks for the workflow of an asset task: the selector's logical type and its
// constraints, or an empty logical type where the registry's binding of the type serves.
struct WorkflowQuery {
  std::string logical;
  Json constraints = Json::object();
};
WorkflowQuery workflow_query(const std::string& type, const Json& payload);

// An asset task of the pipeline (its payload names its project and its asset) ends after the
// wait with its prompt id alone: the pipeline's report lists and fetches its outputs off the
// worker. Other asset tasks end with {files, prompt_id}.
bool outputs_listed_by_report(const Json& payload);

// Which asset of a project records an engine prompt as its own: the asset library's records,
// a stand-in in tests.
class PromptRecords {
 public:
  virtual ~PromptRecords() = default;
  // An asset of the project other than `asset_id` whose record names the prompt; none when
  // none does.
  virtual std::optional<std::string> prompt_recorded_by(const std::string& pid, const std::string& prompt_id,
                                                        const std::string& asset_id) = 0;
};

// The prompts the asset library's pipeline records name (`extra.prompt_id`).
class LibraryPromptRecords final : public PromptRecords {
 public:
  explicit LibraryPromptRecords(AssetLibrary& library) : library_(library) {}
  std::optional<std::string> prompt_recorded_by(const std::string& pid, const std::string& prompt_id,
                                                const std::string& asset_id) override;

 private:
  AssetLibrary& library_;
};

// The engine side of asset tasks: the engine's start, the selector's choice, the registry's
// bindings and the asset run; each outlives the orchestrator. `records` (when given) tells
// whose prompt an id the engine answers is.
struct OrchestratorEngine {
  engine::EngineStarter& starter;
  engine::WorkflowChoices& choices;
  engine::WorkflowLookup& lookup;
  AssetRuns& runs;
  PromptRecords* records = nullptr;
};

// The task table as the stage routes ask it: the orchestrator's, a stand-in in tests.
class TaskControl {
 public:
  virtual ~TaskControl() = default;
  virtual bool task_alive(const std::string& task_id) const = 0;
  virtual std::vector<TaskPtr> snapshot_tasks() const = 0;
  virtual Json cancel_tasks(const std::optional<std::string>& pid, const std::optional<std::string>& stage,
                            const std::string& reason) = 0;
};

class Orchestrator : public TaskControl {
 public:
  // `llm` answers the language-model tasks, `engine` the asset tasks (none: they fail with
  // ImportError); the neighbours `engine` names outlive the orchestrator.
  explicit Orchestrator(LlmFn llm, std::optional<OrchestratorEngine> engine = std::nullopt,
                        Clock& clock = system_clock());
  // Stops the worker and joins it; the engine requests of the tasks still running end, and
  // their runs are joined.
  ~Orchestrator();
  // The neighbours of the asset tasks it was built with.
  const std::optional<OrchestratorEngine>& engine() const { return engine_; }
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // Starts the worker thread; a second call while running does nothing.
  void start();
  // Asks the worker to leave its loop; does not wait.
  void stop();

  // Enters a new task in the table; does not queue it.
  TaskPtr create_task(const std::string& task_type, Json payload, const std::string& title = "");
  // Hands the task to the worker (tail of the queue), then notifies the listeners.
  void enqueue_task(const TaskPtr& task);
  // create_task + enqueue_task; the task id.
  std::string submit(const std::string& task_type, Json payload, const std::string& title = "");
  TaskPtr get_task(const std::string& task_id) const;
  // The status of the task of that id ("queued", "running", ...), none when the table has none.
  std::optional<std::string> task_status(const std::string& task_id) const;
  // Whether the task of that id is alive (Task::alive); false when the table has none.
  bool task_alive(const std::string& task_id) const override;

  // The table in creation order.
  std::vector<TaskPtr> snapshot_tasks() const override;
  // Removes the tasks `pick` chooses (called under the table lock: it must not call the
  // orchestrator); the number removed.
  size_t remove_tasks(const std::function<bool(const Task&)>& pick);

  // Listeners, called with every changed task; the handle removes one registration.
  ListenerHandle on_progress(TaskListener listener);
  void off_progress(ListenerHandle handle);

  // The `limit` newest tasks (creation time, ties in creation order) as web records.
  std::vector<Json> list_tasks(int limit = 50) const;
  // Removes done and failed records.
  void clear_done();
  // Drains the queue (only that project's entries when pid is given), marking each drained
  // task cancelled; the number drained.
  int clear_queue(const std::optional<std::string>& pid = std::nullopt);
  // Cancels the queued and running tasks of a project and stage (all when absent):
  // {cancelled, queued, running}.
  Json cancel_tasks(const std::optional<std::string>& pid = std::nullopt,
                    const std::optional<std::string>& stage = std::nullopt,
                    const std::string& reason = "") override;
  // Cancels the one task of that id when it is queued or running: the status it had, none
  // otherwise (unknown, or already ended).
  std::optional<std::string> cancel_task(const std::string& task_id, const std::string& reason = "");
  // Drains the queue, marks queued and running tasks cancelled, empties the table (only
  // that project's entries and tasks when pid is given, and only the stage's when stage is
  // given: those whose payload names it, and those naming no stage whose asset is one of
  // `stage_assets`). A finished task whose report is still being handled stays:
  // {cleared_tasks, cleared_queue, cancelled_running}.
  Json force_reset_all(const std::string& reason = "",
                       const std::optional<std::string>& pid = std::nullopt,
                       const std::optional<std::string>& stage = std::nullopt,
                       const std::set<std::string>& stage_assets = {});
  // Any task queued or running.
  bool is_busy() const;

 private:
  // One task's run on a thread that is its own while it lasts. The worker waits for it to end,
  // but not for a stopped task, nor for one whose engine request has waited on a silent engine
  // for kHandOff: that one goes on by itself and the worker takes the next task, one of another
  // project or stage first. At most kHandedOff runs go on so; beyond that the next task waits.
  struct Run;
  void worker_loop();
  void run_task(const TaskPtr& task, Run& run);
  // Forgets the runs that ended and joins the runners that left; with `all`, every runner
  // leaves once its run has ended.
  void reap_runs(bool all);
  // A thread that runs one task's run after another, kept idle in between (at most
  // kIdleRunners of them), so a task waits neither for a thread to start nor the worker for one
  // to end.
  struct Runner;
  void start_run(const TaskPtr& task, const std::shared_ptr<Run>& run);
  void runner_loop(Runner& runner);
  // The work groups (project and stage) of the runs handed off and still going.
  std::set<std::string> silent_groups(size_t& count);
  // The first queued task of a group not in `silent`, else the first.
  TaskPtr queue_pop(double timeout_seconds, const std::set<std::string>& silent = {});
  std::vector<TaskPtr> drain_queue(const std::optional<std::string>& pid,
                                   const std::optional<std::string>& stage = std::nullopt,
                                   const std::set<std::string>& stage_assets = {});

  Json execute(const TaskPtr& task, std::string& step);
  Json exec_llm(const TaskPtr& task, std::string& step);
  Json exec_asset(const TaskPtr& task, std::string& step);

  void notify_progress(const TaskPtr& task);
  void log(const TaskPtr& task, const std::string& msg);
  // The engine prompt a run names, kept on the task and reported.
  void name_engine_prompt(const TaskPtr& task, const std::string& prompt_id);
  // Sets the task's engine prompt and files it under that id; the table lock is held.
  void keep_prompt_locked(const TaskPtr& task, const std::string& prompt_id);
  // Takes the tasks from the prompt map and the time order; the table lock is held.
  void forget_locked(const std::vector<TaskPtr>& gone);
  double now() const;

  LlmFn llm_;
  std::optional<OrchestratorEngine> engine_;
  Clock& clock_;

  mutable std::mutex lock_;  // the task table
  std::vector<TaskPtr> tasks_;
  std::unordered_map<std::string, TaskPtr> index_;
  // Kept with the table: the tasks that named each engine prompt, in the order they named it,
  // and the table by creation time (oldest first; among equal times the later created first),
  // so the newest are read from the back.
  std::unordered_map<std::string, std::vector<TaskPtr>> by_prompt_;
  std::vector<TaskPtr> by_time_;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<TaskPtr> queue_;

  struct Listener {
    ListenerHandle handle;
    TaskListener fn;
  };
  std::mutex progress_callbacks_lock_;
  // Replaced, never changed in place, so a notification copies one pointer.
  std::shared_ptr<const std::vector<Listener>> progress_callbacks_;
  ListenerHandle next_handle_ = 1;

  std::mutex start_mu_;
  std::atomic<bool> running_{false};
  std::atomic<bool> closing_{false};
  std::thread worker_thread_;

  std::mutex runs_mu_;
  std::vector<std::shared_ptr<Run>> runs_;

  std::mutex runners_mu_;
  std::vector<std::unique_ptr<Runner>> runners_;
  std::vector<Runner*> idle_;
};

// The name the rest of the program knows it by.
using TaskOrchestrator = Orchestrator;

}  // namespace orvane::production
