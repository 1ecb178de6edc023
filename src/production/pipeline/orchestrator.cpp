/*
 * Keeps a table of generation tasks and runs them in the background. A submitted task enters the
 * table and the queue; one worker thread takes it out, gives it to a runner thread and waits for
 * it to end, be cancelled or sit too long on a silent engine, in which case it goes on with the
 * next. The runner calls the language model or an engine workflow and records the outcome in the
 * task, while listeners hear of each log line and state change. lock_ guards the table and its
 * indexes, queue_mu_ the queue, and each task its own state; listeners are called with none of
 * these held. Where locks nest, lock_ comes before queue_mu_ or a task's mutex, and nothing runs
 * before start().
 */
#include "production/pipeline/orchestrator.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/llm.h"
#include "engine/comfyui_client.h"
#include "engine/comfyui_transport.h"
#include "production/assets/asset_library.h"

namespace orvane::production {

namespace {

// Compared with std::string values throughout, so == compares the text and not the pointers. A
// task ends in one of the last three.
constexpr char kQueued[] = "queued";
constexpr char kRunning[] = "running";
constexpr char kDone[] = "done";
constexpr char kFailed[] = "failed";
constexpr char kCancelled[] = "cancelled";

// Messages holding one of these are echoed to the console.
constexpr const char* kEchoWords[] = {"失败", "错误", "error", "Error", "选择工作流", "开始执行", "完成"};

// A task's log keeps its last lines, at most kLogLines (the oldest kLogDrop go at once), and
// each line at most kLogLineBytes, whatever the engine sent.
constexpr size_t kLogLines = 500;
constexpr size_t kLogDrop = 100;
constexpr size_t kLogLineBytes = 4096;

// What is kept of an engine progress report: the node, the prompt and the numbers (for a
// cached report, the cached nodes), each text cut short; whatever else a node pack sent is left
// out. Its log line stays within kProgressTextBytes.
constexpr const char* kProgressKeys[] = {"value", "max", "prompt_id", "node", "cached"};
// Measured in bytes on the printed record, before log() adds its time and label.
constexpr size_t kProgressTextBytes = 512;
constexpr size_t kProgressFieldBytes = 64;

// A text cut to at most `bytes` bytes, never inside a character.
std::string cut_text(const std::string& s, size_t bytes) {
  // Past this return s is longer than `bytes`, so s[end] below is a valid index.
  if (s.size() <= bytes) return s;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  // With "失败" (two characters of three bytes) cut to 4 bytes, s[4] is a continuation byte and s[3]
  // starts the second character, so end stops at 3 and one whole character is left.
  return s.substr(0, end);
}

// A scalar of a report as kept: numbers and flags as they are, texts cut; lists and records are
// not kept.
std::optional<Json> kept_scalar(const Json& v) {
  // Cutting by bytes, not characters, keeps the size bound true for Chinese text too.
  if (v.is_string()) return Json(cut_text(v.get_ref<const std::string&>(), kProgressFieldBytes));
  // nullopt means "leave this out"; a null value is a scalar and is kept as null, so the two must
  // not be merged.
  if (v.is_structured() || v.is_binary()) return std::nullopt;
  return v;
}

// Builds the small record that exec_asset stores as the latest progress and that both kinds of
// task print to their log. Fields outside kProgressKeys are dropped first, then lists are
// shortened until the printed text fits.
Json progress_record(const Json& rec) {
  // A report that is itself a list becomes null; a bare text or number is kept as a scalar.
  if (!rec.is_object()) return kept_scalar(rec).value_or(Json());
  Json out = Json::object();
  bool lists = false;
  for (auto it = rec.begin(); it != rec.end(); ++it) {
    if (std::find(std::begin(kProgressKeys), std::end(kProgressKeys), it.key()) == std::end(kProgressKeys)) continue;
    if (it->is_array()) {
      Json list = Json::array();
      // Only scalars inside the list survive; a list or record nested in it is skipped.
      for (const Json& item : *it)
        if (auto kept = kept_scalar(item)) list.push_back(std::move(*kept));
      out[it.key()] = std::move(list);
      lists = true;
    } else if (auto kept = kept_scalar(*it)) {
      out[it.key()] = std::move(*kept);
    }
  }
  // The scalars alone stay well within the line; a long list keeps as many of its first items
  // as there is room for.
  if (!lists) return out;
  // The printed text is what ends up in the log, so its length is measured rather than the JSON's.
  size_t text = py::str(out).size();
  // Lists are shortened in the record's key order, and the loop ends as soon as the whole text
  // fits, so a later list may stay untouched.
  for (auto it = out.begin(); it != out.end() && text > kProgressTextBytes; ++it) {
    if (!it->is_array()) continue;
    Json& list = *it;
    // The +2 puts back the brackets of the emptied list. With a text of 900 bytes of which the
    // list takes 850, room starts at 52, leaving 460 bytes for items.
    size_t keep = 0, room = text - py::str(list).size() + 2;  // the line without the list's items
    while (keep < list.size()) {
      // The first item costs its own text, each further one two bytes more for its separator.
      const size_t item = py::repr(list[keep]).size() + (keep ? 2 : 0);  // and its ", "
      if (room + item > kProgressTextBytes) break;
      room += item;
      ++keep;
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(keep), list.end());
    // The next list, if there is one, is measured against the text as already shortened.
    text = room;
  }
  return out;
}

// How often the worker looks at the run it waits for, and how long an engine request of that
// run may wait on a silent engine before the worker goes on to the next task.
constexpr int kRunLookMs = 50;
// In seconds, while kRunLookMs is in milliseconds.
constexpr double kHandOff = 5.0;
// Runs handed off on a silent engine that may go on at once.
constexpr size_t kHandedOff = 3;
// Runners kept waiting for a run; one more ends once its run does.
constexpr size_t kIdleRunners = kHandedOff + 1;

// The project and stage a task works for: a silent request of one holds back no other.
std::string work_group(const Task& t) {
  const std::string stage = jstr(t.payload(), "_stage");
  return jstr(t.payload(), "_pid") + "\n" + (stage.empty() ? t.type() : stage);
}

// The first twelve hex digits of a random UUID: six random bytes (its fixed bits come after).
std::string new_task_id() { return random_hex(6); }

// A time not yet set is shown as null, not as 0.
Json opt_num(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

bool of_project(const Task& t, const std::string& pid) { return jget(t.payload(), "_pid") == pid; }

// A filter that is not given matches everything, so with neither project nor stage every task is
// in scope.
bool of_scope(const Task& t, const std::optional<std::string>& pid, const std::optional<std::string>& stage,
              const std::set<std::string>& stage_assets) {
  return (!pid || of_project(t, *pid)) && (!stage || payload_of_stage(t.payload(), *stage, stage_assets));
}

// Number of items of a payload value that should hold a list.
int64_t item_count(const Json& v) {
  // A text counts its characters, not its bytes; a missing value or a number counts 0.
  if (v.is_array() || v.is_object()) return static_cast<int64_t>(v.size());
  if (v.is_string()) return static_cast<int64_t>(utf8::length(v.get<std::string>()));
  return 0;
}

}  // namespace

// A stage named in the payload decides alone. The asset set is looked at only for a payload
// without one: with `_stage` "a", asking for "b" gives false even when the set holds its asset.
bool payload_of_stage(const Json& payload, const std::string& stage, const std::set<std::string>& stage_assets) {
  const std::string named = jstr(payload, "_stage");
  if (!named.empty()) return named == stage;
  const Json& aid = jget(payload, "_asset_id");
  return aid.is_string() && stage_assets.count(aid.get<std::string>()) > 0;
}

// --- Task ---------------------------------------------------------------------------

Task::Task(std::string task_type, Json payload, std::string title, double created_at)
    : task_id_(new_task_id()),
      type_(std::move(task_type)),
      payload_(std::move(payload)),
      title_(title.empty() ? type_ : std::move(title)),
      created_at_(created_at >= 0 ? created_at : now_ts()) {}

// This and the readers below return copies taken under mu_, as the runner, the worker and a
// cancelling caller use the task from different threads. Two separate reads may show two different
// moments; to_dict reads everything in one.
std::string Task::status() const {
  std::lock_guard<std::mutex> l(mu_);
  return status_;
}
Json Task::result() const {
  std::lock_guard<std::mutex> l(mu_);
  return result_;
}
std::optional<std::string> Task::error() const {
  std::lock_guard<std::mutex> l(mu_);
  return error_;
}
int Task::progress() const {
  std::lock_guard<std::mutex> l(mu_);
  return progress_;
}
Json Task::latest_progress() const {
  std::lock_guard<std::mutex> l(mu_);
  return latest_progress_;
}
std::optional<double> Task::started_at() const {
  std::lock_guard<std::mutex> l(mu_);
  return started_at_;
}
std::optional<double> Task::finished_at() const {
  std::lock_guard<std::mutex> l(mu_);
  return finished_at_;
}
std::vector<std::string> Task::log() const {
  std::lock_guard<std::mutex> l(mu_);
  return log_;
}
// An n larger than the log gives the whole log.
std::vector<std::string> Task::log_tail(size_t n) const {
  std::lock_guard<std::mutex> l(mu_);
  const size_t from = log_.size() > n ? log_.size() - n : 0;
  return std::vector<std::string>(log_.begin() + static_cast<std::ptrdiff_t>(from), log_.end());
}

// Takes mu_ once for all fields, so status, result and times belong to the same moment. It reads
// the members directly: calling status() or log_tail() here would lock the same mutex twice and
// hang.
Json Task::to_dict() const {
  std::lock_guard<std::mutex> l(mu_);
  Json d = Json::object();
  d["task_id"] = task_id_;
  d["type"] = type_;
  d["title"] = title_;
  d["status"] = status_;
  d["progress"] = progress_;
  d["latest_progress"] = latest_progress_;
  d["result"] = result_;
  d["error"] = error_ ? Json(*error_) : Json(nullptr);
  d["created_at"] = created_at_;
  d["started_at"] = opt_num(started_at_);
  d["finished_at"] = opt_num(finished_at_);
  Json tail = Json::array();
  // A log of 35 lines starts at 15 and gives the last 20; the size is compared first because the
  // unsigned subtraction would wrap on a short log.
  const size_t from = log_.size() > 20 ? log_.size() - 20 : 0;
  for (size_t i = from; i < log_.size(); ++i) tail.push_back(log_[i]);
  d["log"] = std::move(tail);
  return d;
}

// Check and change happen under one lock, so a cancel comes either before, and the worker drops
// the task, or after, and finds it running.
bool Task::start_running(double now) {
  std::lock_guard<std::mutex> l(mu_);
  if (status_ == kCancelled) return false;
  status_ = kRunning;
  started_at_ = now;
  return true;
}

// Returns the state the task was in, or nothing when it had already ended. Of two callers
// cancelling at once only one gets a value, so a task is counted and announced once.
std::optional<std::string> Task::cancel_if_active(const std::string& error, double now) {
  std::lock_guard<std::mutex> l(mu_);
  if (status_ != kQueued && status_ != kRunning) return std::nullopt;
  std::string was = status_;
  status_ = kCancelled;
  error_ = error;
  finished_at_ = now;
  return was;
}

// Sets the state whatever it was; clear_queue uses it on tasks it has already taken out of the
// queue, which the worker can no longer start.
void Task::mark_cancelled(const std::string& error, double now) {
  std::lock_guard<std::mutex> l(mu_);
  status_ = kCancelled;
  error_ = error;
  finished_at_ = now;
}

// Result, status and progress change together, so a to_dict that shows the task done also shows
// its result.
void Task::finish_done(Json result, double now) {
  std::lock_guard<std::mutex> l(mu_);
  result_ = std::move(result);
  status_ = kDone;
  progress_ = 100;
  finished_at_ = now;
}

void Task::finish_failed(const std::string& error, double now) {
  std::lock_guard<std::mutex> l(mu_);
  status_ = kFailed;
  error_ = error;
  finished_at_ = now;
}

// A done or failed task still counts as alive until run_task has told the listeners (settled_) and
// every hold is released. A cancelled one is not alive, held or not.
bool Task::alive() const {
  std::lock_guard<std::mutex> l(mu_);
  if (status_ == kQueued || status_ == kRunning) return true;
  return (status_ == kDone || status_ == kFailed) && (!settled_ || holds_ > 0);
}

// Holds are counted: two holders need two releases before a settled task stops being alive.
void Task::hold() {
  std::lock_guard<std::mutex> l(mu_);
  ++holds_;
}

void Task::release() {
  std::lock_guard<std::mutex> l(mu_);
  // A release without a hold is ignored, so the count never goes below zero.
  if (holds_ > 0) --holds_;
}

// Called by run_task after its last notification; before that, alive() stays true even for a task
// already done.
void Task::mark_settled() {
  std::lock_guard<std::mutex> l(mu_);
  settled_ = true;
}

std::string Task::engine_prompt() const {
  std::lock_guard<std::mutex> l(mu_);
  return engine_prompt_;
}

// Go through Orchestrator::keep_prompt_locked to change it: by_prompt_ finds tasks by this value
// and must change with it.
void Task::set_engine_prompt(std::string prompt_id) {
  std::lock_guard<std::mutex> l(mu_);
  engine_prompt_ = std::move(prompt_id);
}

void Task::set_latest_progress(const Json& record) {
  std::lock_guard<std::mutex> l(mu_);
  latest_progress_ = record;
}

void Task::append_log(std::string line) {
  if (line.size() > kLogLineBytes) line = cut_text(line, kLogLineBytes) + "…";
  std::lock_guard<std::mutex> l(mu_);
  // Dropping a block keeps the costly erase at the front rare: the append to a log of 500 lines
  // first cuts it to 400, then leaves 401, and the next 99 appends erase nothing.
  if (log_.size() >= kLogLines) log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(kLogDrop));
  log_.push_back(std::move(line));
}

// --- the prompts of the records -------------------------------------------------------

std::optional<std::string> LibraryPromptRecords::prompt_recorded_by(const std::string& pid,
                                                                    const std::string& prompt_id,
                                                                    const std::string& asset_id) {
  // An empty id names no prompt, so the records are not asked for an owner.
  if (prompt_id.empty()) return std::nullopt;
  return library_.index().prompt_owner(pid, prompt_id, asset_id);
}

// --- Orchestrator: table and queue --------------------------------------------------

Orchestrator::Orchestrator(LlmFn llm, std::optional<OrchestratorEngine> engine, Clock& clock)
    : llm_(std::move(llm)),
      engine_(std::move(engine)),
      clock_(clock),
      progress_callbacks_(std::make_shared<const std::vector<Listener>>()) {}

// What the worker and the runner share about one execution. Both hold it by shared_ptr, because
// the worker may go on to other tasks long before the runner is finished. `mu` guards done and
// handed_off.
struct Orchestrator::Run {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool handed_off = false;  // left to itself on a silent engine
  // The work_group of the task, by which queue_pop passes over tasks likely to meet the same
  // silence.
  std::string group;
  engine::RequestWatch watch;
};

// A thread that is used for one run after another. `mu` guards job, leave and ended; the thread
// object is joined in reap_runs.
struct Orchestrator::Runner {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> job;  // the run it is given
  bool leave = false;         // ends once idle
  bool ended = false;         // its loop has returned: the thread may be joined
  std::thread thread;
};

// The order matters. closing_ makes the stop check of each running task true, so its engine
// requests end; then the worker is joined, as it could still add runners; only then can
// reap_runs(true) be sure that it joins them all.
Orchestrator::~Orchestrator() {
  closing_ = true;
  stop();
  {
    std::lock_guard<std::mutex> l(start_mu_);
    if (worker_thread_.joinable()) worker_thread_.join();
  }
  reap_runs(true);
}

// Does nothing while the loop is running. After a stop() it starts a new loop on the same queue,
// with the tasks still waiting there.
void Orchestrator::start() {
  std::lock_guard<std::mutex> l(start_mu_);
  if (running_) return;
  // A loop told to stop earlier leaves within a second or after its task.
  if (worker_thread_.joinable()) worker_thread_.join();
  // Set before the thread starts, or the loop could read false and return at once.
  running_ = true;
  // Assigning to a std::thread that is still joinable ends the program, hence the join above.
  worker_thread_ = std::thread([this] { worker_loop(); });
}

// Only asks the loop to end, without waiting for it. A task being run is not cancelled by this,
// and queued tasks stay queued.
void Orchestrator::stop() {
  {
    // The flag changes under queue_mu_ so that a waiting worker cannot miss it between testing its
    // condition and going to sleep.
    std::lock_guard<std::mutex> q(queue_mu_);
    running_ = false;
  }
  queue_cv_.notify_all();
}

double Orchestrator::now() const { return clock_.now(); }

// Puts the task in the table only; it does not run until enqueue_task is given it.
TaskPtr Orchestrator::create_task(const std::string& task_type, Json payload, const std::string& title) {
  auto task = std::make_shared<Task>(task_type, std::move(payload), title, now());
  std::lock_guard<std::mutex> l(lock_);
  // The payload has been moved into the first task by now, so a redraw copies it from there and
  // keeps the creation time.
  while (index_.count(task->task_id()))  // a repeated random id: draw again
    task = std::make_shared<Task>(task_type, Json(task->payload()), title, task->created_at());
  index_.emplace(task->task_id(), task);
  tasks_.push_back(task);
  // Keeps by_time_ sorted even when the clock has been set back: after times 10 and 30, a task
  // created at 20 goes between them. list_tasks relies on this order.
  const auto at = std::lower_bound(by_time_.begin(), by_time_.end(), task->created_at(),
                                   [](const TaskPtr& t, double created) { return t->created_at() < created; });
  by_time_.insert(at, task);
  return task;
}

// The queue lock is released before the listeners are called, so one of them may submit another
// task.
void Orchestrator::enqueue_task(const TaskPtr& task) {
  {
    std::lock_guard<std::mutex> q(queue_mu_);
    queue_.push_back(task);
  }
  queue_cv_.notify_one();
  notify_progress(task);
}

std::string Orchestrator::submit(const std::string& task_type, Json payload, const std::string& title) {
  TaskPtr t = create_task(task_type, std::move(payload), title);
  enqueue_task(t);
  return t->task_id();
}

// Null for an unknown id, or one whose task was removed from the table.
TaskPtr Orchestrator::get_task(const std::string& task_id) const {
  std::lock_guard<std::mutex> l(lock_);
  auto it = index_.find(task_id);
  return it == index_.end() ? nullptr : it->second;
}

// The copied pointers keep their tasks valid after they leave the table.
std::vector<TaskPtr> Orchestrator::snapshot_tasks() const {
  std::lock_guard<std::mutex> l(lock_);
  return tasks_;
}

// `pick` runs with lock_ held, so it must not call an Orchestrator method that takes that lock.
// Returns how many tasks went.
size_t Orchestrator::remove_tasks(const std::function<bool(const Task&)>& pick) {
  std::lock_guard<std::mutex> l(lock_);
  const size_t before = tasks_.size();
  // A partition, unlike std::remove_if, leaves the removed pointers intact behind keep_end, where
  // the next two steps still read them. Being stable, it also keeps the order of the rest.
  auto keep_end = std::stable_partition(tasks_.begin(), tasks_.end(), [&](const TaskPtr& t) { return !pick(*t); });
  for (auto it = keep_end; it != tasks_.end(); ++it) index_.erase((*it)->task_id());
  forget_locked(std::vector<TaskPtr>(keep_end, tasks_.end()));
  tasks_.erase(keep_end, tasks_.end());
  return before - tasks_.size();
}

// Waits for a task up to the timeout. Null means that none came or that the loop is to stop; in
// the latter case waiting tasks are left in the queue.
TaskPtr Orchestrator::queue_pop(double timeout_seconds, const std::set<std::string>& silent) {
  std::unique_lock<std::mutex> q(queue_mu_);
  queue_cv_.wait_for(q, std::chrono::duration<double>(timeout_seconds),
                     [this] { return !queue_.empty() || !running_; });
  if (queue_.empty() || !running_) return nullptr;
  // The front task is the default, so when every waiting task belongs to a silent group the oldest
  // is still taken instead of none.
  auto pick = queue_.begin();
  if (!silent.empty()) {
    // With a queue of A1, A2, B1 and group A silent, B1 is taken and the A tasks keep their
    // places.
    auto other = std::find_if(queue_.begin(), queue_.end(),
                              [&](const TaskPtr& t) { return !silent.count(work_group(*t)); });
    if (other != queue_.end()) pick = other;
  }
  TaskPtr t = std::move(*pick);
  queue_.erase(pick);
  return t;
}

// Takes the matching tasks out in queue order and leaves the others in theirs. It changes neither
// their state nor the table; that is up to the caller.
std::vector<TaskPtr> Orchestrator::drain_queue(const std::optional<std::string>& pid,
                                               const std::optional<std::string>& stage,
                                               const std::set<std::string>& stage_assets) {
  std::lock_guard<std::mutex> q(queue_mu_);
  std::vector<TaskPtr> taken;
  std::deque<TaskPtr> kept;
  for (auto& t : queue_) {
    if (of_scope(*t, pid, stage, stage_assets))
      taken.push_back(std::move(t));
    else
      kept.push_back(std::move(t));
  }
  queue_.swap(kept);
  return taken;
}

// --- listeners and log --------------------------------------------------------------

ListenerHandle Orchestrator::on_progress(TaskListener listener) {
  std::lock_guard<std::mutex> l(progress_callbacks_lock_);
  // The list is replaced, never changed in place: a notification under way keeps reading the one
  // it started with. A listener can therefore add or remove listeners from inside its own call.
  auto next = std::make_shared<std::vector<Listener>>(*progress_callbacks_);
  const ListenerHandle h = next_handle_++;
  next->push_back({h, std::move(listener)});
  progress_callbacks_ = std::move(next);
  return h;
}

// A notification that took its copy of the list earlier may still call the listener after this
// returns. An unknown handle is ignored.
void Orchestrator::off_progress(ListenerHandle handle) {
  std::lock_guard<std::mutex> l(progress_callbacks_lock_);
  const auto& cur = *progress_callbacks_;
  auto it = std::find_if(cur.begin(), cur.end(), [&](const Listener& x) { return x.handle == handle; });
  if (it == cur.end()) return;
  auto next = std::make_shared<std::vector<Listener>>(cur);
  next->erase(next->begin() + (it - cur.begin()));
  progress_callbacks_ = std::move(next);
}

// Calls the listeners one after another on the calling thread, so a slow one delays whoever
// reports. Do not call it with lock_ held: a listener that asks for a task would hang.
void Orchestrator::notify_progress(const TaskPtr& task) {
  std::shared_ptr<const std::vector<Listener>> copy;
  {
    std::lock_guard<std::mutex> l(progress_callbacks_lock_);
    copy = progress_callbacks_;
  }
  for (const auto& listener : *copy) {
    try {
      listener.fn(task);
    } catch (...) {
      // A listener's failure never reaches the orchestrator.
    }
  }
}

// Claims the prompt id for this task, or throws when it belongs to another. Tasks in the table are
// checked first, then the assets' records, which also cover tasks already removed.
void Orchestrator::name_engine_prompt(const TaskPtr& task, const std::string& prompt_id) {
  // A prompt another asset's task recorded is not this one's: nothing of it is kept.
  {
    const std::string pid = jstr(task->payload(), "_pid");
    const Json& aid = jget(task->payload(), "_asset_id");
    std::lock_guard<std::mutex> l(lock_);
    const auto named = by_prompt_.find(prompt_id);
    for (const TaskPtr& t : named == by_prompt_.end() ? std::vector<TaskPtr>{} : named->second) {
      // Only a holder whose current prompt is still this one counts.
      if (t == task || t->engine_prompt() != prompt_id) continue;
      // Two tasks for the same asset of the same project may share a prompt, as when one follows
      // what the other sent.
      if (jstr(t->payload(), "_pid") == pid && aid.is_string() && jget(t->payload(), "_asset_id") == aid) continue;
      log_line("[orchestrator] task=" + task->task_id() + " ComfyUI 答复的任务编号 " + prompt_id + " 属于任务 " +
               t->task_id() + "，不予采用");
      throw engine::ComfyUIError(std::string(engine::kNotOurPrompt) + "（ComfyUI 答复的任务 " + prompt_id +
                                     " 是另一个任务的），已放弃，未保存它的结果",
                                 engine::kNotOurPrompt);
    }
    // Still under the lock of the check above: of two tasks given the same id at once, the second
    // finds the first already listed.
    keep_prompt_locked(task, prompt_id);
  }
  // Nor one another asset of the project records, its task gone from the table or not.
  if (const std::string pid = jstr(task->payload(), "_pid"); engine_ && engine_->records && !pid.empty()) {
    // Asked after lock_ is released, so the lookup holds up no other user of the table.
    if (const auto owner = engine_->records->prompt_recorded_by(pid, prompt_id, jstr(task->payload(), "_asset_id"))) {
      log_line("[orchestrator] task=" + task->task_id() + " ComfyUI 答复的任务编号 " + prompt_id + " 已记录在资产 " +
               *owner + " 上，不予采用");
      throw engine::ComfyUIError(std::string(engine::kNotOurPrompt) + "（ComfyUI 答复的任务 " + prompt_id +
                                     " 是另一个资产的），已放弃，未保存它的结果",
                                 engine::kNotOurPrompt);
    }
  }
  // Before the prompt goes out: the log line's report tells the listeners, which keep it with
  // the asset, so that a restart finds the prompt on the engine whatever became of the answer.
  log(task, "ComfyUI 任务编号: " + prompt_id);
}

// The caller holds lock_. Moves the task from the list of its old prompt to that of the new one,
// so by_prompt_ lists it under the id it carries.
void Orchestrator::keep_prompt_locked(const TaskPtr& task, const std::string& prompt_id) {
  const std::string before = task->engine_prompt();
  // Also prevents a task from being listed twice under the same prompt.
  if (before == prompt_id) return;
  if (!before.empty()) {
    auto& holders = by_prompt_[before];
    std::erase(holders, task);
    // Empty lists are erased, or the map would grow with every prompt ever seen.
    if (holders.empty()) by_prompt_.erase(before);
  }
  task->set_engine_prompt(prompt_id);
  if (!prompt_id.empty()) by_prompt_[prompt_id].push_back(task);
}

// The caller holds lock_ and removes the tasks from tasks_ and index_ itself; this clears the
// other two indexes. Leaving one out would keep the task in memory, and by_time_ would go on
// listing it.
void Orchestrator::forget_locked(const std::vector<TaskPtr>& gone) {
  if (gone.empty()) return;
  // A set of the leaving tasks lets by_time_ be cleaned in one pass, however many go.
  std::unordered_set<const Task*> out;
  for (const TaskPtr& t : gone) {
    out.insert(t.get());
    const std::string prompt = t->engine_prompt();
    if (auto it = by_prompt_.find(prompt); it != by_prompt_.end()) {
      std::erase(it->second, t);
      if (it->second.empty()) by_prompt_.erase(it);
    }
  }
  std::erase_if(by_time_, [&](const TaskPtr& t) { return out.count(t.get()) > 0; });
}

// Every line also reaches the listeners, so it must not be called with lock_ or a run's mutex
// held.
void Orchestrator::log(const TaskPtr& task, const std::string& msg) {
  task->append_log("[" + local_time("%H:%M:%S", now()) + "] " + msg);
  for (const char* word : kEchoWords) {
    if (msg.find(word) != std::string::npos) {
      log_line("[orchestrator] task=" + task->task_id() + " type=" + task->type() + " | " + msg);
      // One matching word is enough; a message holding several is echoed once.
      break;
    }
  }
  notify_progress(task);
}

// --- worker and execution -----------------------------------------------------------

void Orchestrator::worker_loop() {
  while (running_) {
    reap_runs(false);
    size_t handed = 0;
    const std::set<std::string> silent = silent_groups(handed);
    if (handed >= kHandedOff) {
      // As many runs wait on a silent engine as may: the next task waits for one to end.
      std::unique_lock<std::mutex> q(queue_mu_);
      queue_cv_.wait_for(q, std::chrono::milliseconds(kRunLookMs), [this] { return !running_.load(); });
      continue;
    }
    // Returns at least once a second, so that ended runs are reaped and the silent groups looked
    // at afresh even when nothing is submitted.
    TaskPtr task = queue_pop(1.0, silent);
    if (!task) continue;
    if (!task->start_running(now())) continue;  // cancelled while waiting: dropped
    auto run = std::make_shared<Run>();
    run->group = work_group(*task);
    {
      // Listed until reap_runs finds it done, so silent_groups still counts it after this loop has
      // gone on.
      std::lock_guard<std::mutex> l(runs_mu_);
      runs_.push_back(run);
    }
    start_run(task, run);
    std::unique_lock<std::mutex> l(run->mu);
    while (!run->done) {
      // Only the end of the run signals cv. A cancel, the closing and the engine's silence are
      // noticed by looking again every 50 ms.
      run->cv.wait_for(l, std::chrono::milliseconds(kRunLookMs));
      // A cancelled run is left here without waiting for its end: its runner finishes by itself
      // while the next task is taken.
      if (run->done || task->status() == kCancelled || closing_) break;
      if (const double silent_for = run->watch.silent_for(); silent_for >= kHandOff) {
        run->handed_off = true;
        // Released before logging: the listeners may take long, and the runner needs this mutex to
        // report its end.
        l.unlock();
        log(task, "ComfyUI 已 " + std::to_string(static_cast<int>(silent_for)) +
                      " 秒没有应答，本任务继续等待，先处理队列中的下一个任务");
        break;
      }
    }
  }
}

// Counts runs, not groups: two handed-off runs of one stage give a count of 2 and a single group.
// A run stays counted until it is done, even if the engine answers again.
std::set<std::string> Orchestrator::silent_groups(size_t& count) {
  std::set<std::string> groups;
  count = 0;
  std::lock_guard<std::mutex> l(runs_mu_);
  for (const auto& run : runs_) {
    // runs_mu_ first, then the run's own mutex, the same order as in reap_runs.
    std::lock_guard<std::mutex> rl(run->mu);
    if (run->done || !run->handed_off) continue;
    ++count;
    groups.insert(run->group);
  }
  return groups;
}

// Runs on a runner thread. The end is reported in a fixed order: the outcome is stored, the
// listeners are told, the task is settled, and last the waiting worker is woken.
void Orchestrator::run_task(const TaskPtr& task, Run& run) {
  {
    // A stop ends the task's engine requests within a slice, and none goes out after it.
    const engine::TransportStopScope stop([this, task] { return closing_ || task->status() == kCancelled; });
    // The worker reads the same watch to see how long the engine has been silent.
    const engine::RequestWatchScope watch(run.watch);
    // Passed down by reference and updated on the way, so a failure's log names the step that was
    // under way.
    std::string step = "start";
    // Called from the catch handlers below, where an exception getting out would end the whole
    // program; so it swallows its own.
    auto fail = [&](const std::string& kind, const std::string& message) {
      try {
        const std::string text = kind + ": " + message;
        task->finish_failed(text, now());
        log(task, "失败: " + text);
        log_line("[orchestrator] ★任务失败TRACEBACK task=" + task->task_id() + " type=" + task->type());
        log_line("  step: " + step + "\n" + text);
      } catch (...) {
      }
    };
    try {
      log(task, "开始执行: " + task->title());
      notify_progress(task);
      step = "execute";
      Json result = execute(task, step);
      step = "record";
      const double finished = now();
      // Without a start time the duration is 0 rather than the time since the epoch.
      const double took = finished - task->started_at().value_or(finished);
      // Stored before the log line below, whose notification then shows listeners the finished
      // state and result.
      task->finish_done(std::move(result), finished);
      // A run of 12.34 seconds is logged as 12.3s.
      log(task, "完成，耗时" + py::float_repr(py::round(took, 1)) + "s");
    } catch (const std::exception& e) {
      fail(error_kind(e), e.what());
    } catch (...) {
      fail("Exception", "unknown error");
    }
    notify_progress(task);
    // Only after the listeners have had the result; whoever asks alive() before that is told the
    // task is not over yet.
    task->mark_settled();
  }
  // The stop and watch scopes ended with the block above, so the worker is told only once the run
  // has let go of them.
  std::lock_guard<std::mutex> l(run.mu);
  run.done = true;
  run.cv.notify_all();
}

// The worker calls it with false on each turn to collect what has ended; the destructor calls it
// with true to end and join everything.
void Orchestrator::reap_runs(bool all) {
  {
    std::lock_guard<std::mutex> l(runs_mu_);
    std::erase_if(runs_, [&](const std::shared_ptr<Run>& run) {
      std::lock_guard<std::mutex> rl(run->mu);
      // Dropping a run from the list does not destroy it while its runner still holds it.
      return run->done || all;
    });
  }
  // The runners whose loops returned; with `all` every one, once its run has ended.
  std::vector<std::unique_ptr<Runner>> ending;
  {
    std::lock_guard<std::mutex> l(runners_mu_);
    for (auto it = runners_.begin(); it != runners_.end();) {
      Runner& r = **it;
      bool go;
      {
        std::lock_guard<std::mutex> rl(r.mu);
        // A busy runner sees this after its job, an idle one when notified below.
        if (all) r.leave = true;
        go = r.ended || all;
      }
      if (!go) {
        ++it;
        continue;
      }
      // idle_ holds plain pointers, so the runner must leave it before it is destroyed, or
      // start_run could pick a dead one.
      std::erase(idle_, &r);
      r.cv.notify_all();
      ending.push_back(std::move(*it));
      it = runners_.erase(it);
    }
  }
  // Joined without runners_mu_: a runner takes that mutex after its job, so joining under it would
  // hang both.
  for (auto& r : ending)
    if (r->thread.joinable()) r->thread.join();
}

// Reuses an idle runner, or starts a thread when none is idle, which happens while earlier runs
// are still waiting on the engine.
void Orchestrator::start_run(const TaskPtr& task, const std::shared_ptr<Run>& run) {
  Runner* runner = nullptr;
  {
    std::lock_guard<std::mutex> l(runners_mu_);
    if (!idle_.empty()) {
      runner = idle_.back();
      idle_.pop_back();
    } else {
      runners_.push_back(std::make_unique<Runner>());
      runner = runners_.back().get();
      // The new thread finds no job yet and waits for the one set below.
      runner->thread = std::thread([this, runner] { runner_loop(*runner); });
    }
  }
  {
    std::lock_guard<std::mutex> l(runner->mu);
    // The job owns the task and the run, so both outlive a reset of the table or a worker that has
    // gone on.
    runner->job = [this, task, run] { run_task(task, *run); };
  }
  runner->cv.notify_one();
}

// Waits for a job, runs it and goes back to the idle list, until told to leave or enough others
// are idle.
void Orchestrator::runner_loop(Runner& runner) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> l(runner.mu);
      runner.cv.wait(l, [&] { return runner.job || runner.leave; });
      // A job is looked at before `leave`, so one already given is still run.
      if (!runner.job) break;
      job = std::exchange(runner.job, nullptr);
    }
    job();
    job = nullptr;  // the task goes with its run
    // runners_mu_ before the runner's own mutex, as in reap_runs; the other way round the two
    // could block each other.
    std::lock_guard<std::mutex> l(runners_mu_);
    std::lock_guard<std::mutex> rl(runner.mu);
    // With four runners already idle, the fifth to finish ends here. It is not in idle_, so no job
    // can be given to it any more.
    if (runner.leave || idle_.size() >= kIdleRunners) break;
    idle_.push_back(&runner);
  }
  std::lock_guard<std::mutex> rl(runner.mu);
  // The last thing done under the lock; reap_runs then joins a thread that has nothing left but to
  // return.
  runner.ended = true;
}

Json Orchestrator::execute(const TaskPtr& task, std::string& step) {
  return task->type() == "llm_text" ? exec_llm(task, step) : exec_asset(task, step);
}

// Builds the model request from the payload, with defaults for the token limit and temperature.
// Its progress goes to the log only, not to the task's latest progress.
Json Orchestrator::exec_llm(const TaskPtr& task, std::string& step) {
  const Json& p = task->payload();
  LlmRequest r;
  r.custom_prompt = jstr(p, "prompt");
  r.system_prompt = jstr(p, "system_prompt");
  r.max_tokens = static_cast<int>(jint(p, "max_tokens", 4096));
  r.temperature = jnum(p, "temperature", 0.8);
  r.on_progress = [this, task](const Json& rec) { log(task, "进度: " + py::str(progress_record(rec))); };
  r.on_status = [this, task](const std::string& s) { log(task, s); };
  r.cancel_check = [task] { return task->status() == kCancelled; };
  r.on_submitted = [this, task](const std::string& prompt_id) { name_engine_prompt(task, prompt_id); };
  step = "run_llm";
  Json out = Json::object();
  // Thrown after the step is set, so the failure is logged under run_llm.
  if (!llm_) throw ImportError("语言模型调用未接入");
  out["text"] = llm_(r);
  return out;
}

// Turns a storyboard payload into constraints for choosing a workflow. An empty `logical` tells
// exec_asset to use the workflow registered under the task's type instead.
WorkflowQuery workflow_query(const std::string& type, const Json& payload) {
  WorkflowQuery q;
  if (type != "storyboard_video" && type != "storyboard_image" && type != "storyboard_keyframe") return q;
  Json& c = q.constraints;
  if (payload.is_object() && payload.contains("duration_sec")) c["duration_sec"] = payload["duration_sec"];
  if (truthy(jget(payload, "has_reference"))) c["has_reference"] = true;
  // The default applies only when the key is absent; a null in the payload is passed on as null.
  c["storyboard_engine"] =
      payload.is_object() && payload.contains("storyboard_engine") ? payload["storyboard_engine"] : Json("flux2");
  // Keys not in the payload are left out of the constraints rather than set to null.
  for (const char* key : {"has_characters", "video_engine"})
    if (payload.is_object() && payload.contains(key)) c[key] = payload[key];
  q.logical = "storyboard_video";
  // Images and keyframes share one logical name and add the number of references: a
  // storyboard_keyframe with two reference images gives storyboard_image with ref_count 2.
  if (type != "storyboard_video") {
    c["ref_count"] = item_count(jget(payload, "reference_images"));
    q.logical = "storyboard_image";
  }
  return q;
}

// True only when project and asset are both non-empty texts; exec_asset then asks for
// RunOutputs::Later, otherwise for RunOutputs::Listed.
bool outputs_listed_by_report(const Json& payload) {
  const Json& pid = jget(payload, "_pid");
  const Json& aid = jget(payload, "_asset_id");
  return pid.is_string() && aid.is_string() && !pid.get<std::string>().empty() && !aid.get<std::string>().empty();
}

// Either follows a prompt the engine already has, or makes sure the engine runs, chooses a
// workflow and submits it. Each failure on the way is an exception, which run_task turns into the
// failed state.
Json Orchestrator::exec_asset(const TaskPtr& task, std::string& step) {
  const std::string& type = task->type();
  const Json& payload = task->payload();
  const StatusFn on_status = [this, task](const std::string& s) { log(task, s); };
  if (!engine_) throw ImportError("生成引擎不可用");
  const OrchestratorEngine& engine = *engine_;
  const RunOutputs outputs = outputs_listed_by_report(payload) ? RunOutputs::Later : RunOutputs::Listed;

  // A prompt the engine already holds (queued by an earlier run of the program) is only
  // waited for and its outputs collected.
  if (const Json& follow = jget(payload, "_follow_prompt"); follow.is_string() && !follow.get<std::string>().empty()) {
    step = "follow_prompt";
    const std::string prompt_id = follow.get<std::string>();
    {
      std::lock_guard<std::mutex> l(lock_);
      // Listed under its prompt like a newly sent one, so name_engine_prompt refuses the same id
      // to a task of another asset.
      keep_prompt_locked(task, prompt_id);
    }
    log(task, "跟进 ComfyUI 中已有的任务: " + prompt_id);
    const ProgressFn on_progress = [this, task](const Json& rec) {
      const Json kept = progress_record(rec);
      task->set_latest_progress(kept);
      log(task, "进度: " + py::str(kept));
    };
    const CancelFn cancel_check = [task] { return task->status() == kCancelled; };
    // Returns before the start of the engine and the choice of a workflow; nothing new is
    // submitted, so no on_submitted is needed.
    return engine.runs.follow_prompt(prompt_id, on_progress, on_status, cancel_check, outputs);
  }

  step = "ensure_running";
  std::string why;  // the start's own "❌" line
  const StatusFn starting = [&](const std::string& s) {
    // When several such lines come, the last one goes into the error below.
    if (s.rfind("❌", 0) == 0) why = s;
    on_status(s);
  };
  if (!engine.starter.ensure_running(starting)) throw_worded<RuntimeError>(engine::engine_down_message(why));

  engine::WorkflowSelection choice;
  const std::string manual_key = jstr(payload, "_reg_key");
  if (const WorkflowQuery q = workflow_query(type, payload); !q.logical.empty()) {
    step = "select";
    // The user's own choice goes along with the constraints; nullopt means that none was made.
    choice = engine.choices.select(q.logical, q.constraints,
                                   manual_key.empty() ? std::nullopt : std::optional<std::string>(manual_key));
  } else {
    step = "registry_task";
    choice = {type, engine.lookup.get_task(type), "使用注册的" + type + "工作流"};
    // The payload carries the parameters of the variant the user chose: its workflow runs
    // when its file is there.
    if (!manual_key.empty() && manual_key != type) {
      // Without a workflow file the entry is null, and the registered workflow chosen above stays
      // in place.
      Json chosen = engine.lookup.get_workflow_path(manual_key) ? engine.lookup.get_task(manual_key) : Json();
      if (truthy(chosen)) {
        choice = {manual_key, std::move(chosen), "使用所选变体工作流: " + manual_key};
      } else {
        log(task, "所选变体 " + manual_key + " 的工作流文件不存在，使用注册的" + type + "工作流");
      }
    }
  }
  // Stops here before anything is sent to the engine.
  if (!truthy(choice.entry)) throw RuntimeError("无可用工作流: " + type);
  // The project's own workflow file for its chosen variant, for this task alone.
  if (const std::string file = jstr(payload, "_workflow_file");
      !file.empty() && !manual_key.empty() && choice.reg_key == manual_key && choice.entry.is_object()) {
    // Only when the variant the user chose was really selected: after a fallback to another
    // workflow the project's file would not belong to it.
    choice.entry["workflow"] = file;
    choice.reason += "，项目所选工作流文件: " + file;
  }
  log(task, "选择工作流: " + py::str(jget(choice.entry, "workflow")) + " (" + choice.reason + ")");

  step = "run_asset_workflow";
  const ProgressFn on_progress = [this, task](const Json& rec) {
    const Json kept = progress_record(rec);
    // The cut record, not the engine's report, is stored, as to_dict sends it out with every
    // listing.
    task->set_latest_progress(kept);
    log(task, "进度: " + py::str(kept));
  };
  const CancelFn cancel_check = [task] { return task->status() == kCancelled; };
  const SubmittedFn on_submitted = [this, task](const std::string& prompt_id) { name_engine_prompt(task, prompt_id); };
  // A selection without a key of its own runs under the task's type.
  return engine.runs.run_asset_workflow(choice.reg_key.empty() ? type : choice.reg_key, choice.entry, payload,
                                        on_progress, on_status, cancel_check, on_submitted, outputs);
}

// --- task control -------------------------------------------------------------------

std::vector<Json> Orchestrator::list_tasks(int limit) const {
  // Newest first. Only the pointers are gathered under lock_; the larger work of writing out the
  // tasks follows without it.
  std::vector<TaskPtr> newest;
  {
    std::lock_guard<std::mutex> l(lock_);
    const int64_t size = static_cast<int64_t>(by_time_.size());
    // A negative limit leaves out that many of the oldest: of 10 tasks, -3 gives the 7 newest and
    // -20 none. A limit of 50 gives all 10.
    const int64_t n = limit >= 0 ? std::min<int64_t>(limit, size) : std::max<int64_t>(0, size + limit);
    newest.assign(by_time_.rbegin(), by_time_.rbegin() + n);
  }
  std::vector<Json> out;
  out.reserve(newest.size());
  for (const TaskPtr& t : newest) out.push_back(t->to_dict());
  return out;
}

void Orchestrator::clear_done() {
  // The pick takes each task's mutex while lock_ is held, the usual order of the two.
  remove_tasks([](const Task& t) {
    const std::string s = t.status();
    return s == kDone || s == kFailed;
  });
}

// Touches only tasks still in the queue, not one the worker has taken. They stay in the table as
// cancelled, and one cancelled earlier while waiting is counted again.
int Orchestrator::clear_queue(const std::optional<std::string>& pid) {
  int count = 0;
  for (const TaskPtr& t : drain_queue(pid)) {
    t->mark_cancelled("用户停止生成，任务已取消", now());
    notify_progress(t);
    ++count;
  }
  if (count > 0) log_line("[orchestrator] 清空 " + std::to_string(count) + " 个待执行任务");
  return count;
}

// Marks tasks without taking them out of the queue: the worker drops a waiting one when
// start_running refuses it, and a running one notices through its cancel check. The stage is
// matched by `_stage` alone, not by the asset.
Json Orchestrator::cancel_tasks(const std::optional<std::string>& pid, const std::optional<std::string>& stage,
                                const std::string& reason) {
  const std::string text = reason.empty() ? "任务已取消" : reason;
  int64_t queued = 0, running = 0;
  std::vector<TaskPtr> marked;
  {
    std::lock_guard<std::mutex> l(lock_);
    for (const TaskPtr& t : tasks_) {
      if (pid && !of_project(*t, *pid)) continue;
      if (stage && jget(t->payload(), "_stage") != *stage) continue;
      auto was = t->cancel_if_active(text, now());
      if (!was) continue;
      (*was == kQueued ? queued : running) += 1;
      marked.push_back(t);
    }
  }
  // After lock_ is released, as a listener may ask for tasks.
  for (const TaskPtr& t : marked) notify_progress(t);
  Json out = Json::object();
  out["cancelled"] = queued + running;
  out["queued"] = queued;
  out["running"] = running;
  return out;
}

// Nothing is returned both for an unknown id and for a task that had already ended; otherwise the
// state it was cancelled from.
std::optional<std::string> Orchestrator::cancel_task(const std::string& task_id, const std::string& reason) {
  const std::string text = reason.empty() ? "任务已取消" : reason;
  TaskPtr task;
  std::optional<std::string> was;
  {
    std::lock_guard<std::mutex> l(lock_);
    auto it = index_.find(task_id);
    if (it == index_.end()) return std::nullopt;
    task = it->second;
    was = task->cancel_if_active(text, now());
  }
  if (was) notify_progress(task);
  return was;
}

// Unlike cancel_tasks, this also removes the tasks from the table and the queue, ended ones
// included, and finds a task without a named stage through stage_assets.
Json Orchestrator::force_reset_all(const std::string& reason, const std::optional<std::string>& pid,
                                   const std::optional<std::string>& stage,
                                   const std::set<std::string>& stage_assets) {
  const std::string text = reason.empty() ? "强制重置" : "强制重置: " + reason;
  int64_t cleared_tasks = 0, cleared_queue = 0, cancelled_running = 0;
  std::vector<TaskPtr> marked;
  {
    std::lock_guard<std::mutex> l(lock_);
    // Drained with lock_ held, so the queue and the table are cleared in one step for anyone who
    // takes that lock.
    cleared_queue = static_cast<int64_t>(drain_queue(pid, stage, stage_assets).size());
    std::vector<TaskPtr> kept, gone;
    for (TaskPtr& t : tasks_) {
      // A finished task whose result is still being taken in stays until it has been.
      const std::string st = t->status();
      if (!of_scope(*t, pid, stage, stage_assets) || ((st == kDone || st == kFailed) && t->alive())) {
        kept.push_back(std::move(t));
        continue;
      }
      // The counts overlap. With one running and two waiting tasks, cleared_tasks is 3,
      // cleared_queue 2 and cancelled_running 3, since that last one counts waiting tasks as well.
      ++cleared_tasks;
      if (t->cancel_if_active(text, now())) {
        ++cancelled_running;
        marked.push_back(t);
      }
      // Before the move below, which leaves t empty.
      index_.erase(t->task_id());
      gone.push_back(std::move(t));
    }
    tasks_.swap(kept);
    forget_locked(gone);
  }
  for (const TaskPtr& t : marked) notify_progress(t);
  if (cleared_tasks > 0 || cleared_queue > 0)
    log_line("[orchestrator] force_reset_all: 清空 _tasks=" + std::to_string(cleared_tasks) +
             " (其中 running/queued=" + std::to_string(cancelled_running) + ") + 队列=" +
             std::to_string(cleared_queue) + " reason=" + (reason.empty() ? "N/A" : reason));
  Json out = Json::object();
  out["cleared_tasks"] = cleared_tasks;
  out["cleared_queue"] = cleared_queue;
  out["cancelled_running"] = cancelled_running;
  return out;
}

// Goes by the status alone: a done task whose result is still being taken in is alive but does not
// make this true.
bool Orchestrator::is_busy() const {
  std::lock_guard<std::mutex> l(lock_);
  for (const TaskPtr& t : tasks_) {
    const std::string s = t->status();
    if (s == kQueued || s == kRunning) return true;
  }
  return false;
}

// Nothing for an id that is unknown or whose task has been removed.
std::optional<std::string> Orchestrator::task_status(const std::string& task_id) const {
  const TaskPtr task = get_task(task_id);
  if (!task) return std::nullopt;
  return task->status();
}

// A task no longer in the table counts as not alive, even if its runner has not returned yet.
bool Orchestrator::task_alive(const std::string& task_id) const {
  const TaskPtr task = get_task(task_id);
  return task && task->alive();
}

}  // namespace orvane::production
