// Client of a ComfyUI server: the engine's HTTP and WebSocket endpoints. Queries,
// submission and history, the wait over the WebSocket with reconnects and history
// polling, image upload, interrupt and queue control, engine control, and the
// simplification of engine errors. The network sits behind EngineTransport
// (comfyui_transport.h); the program's one instance is built by the composition root.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/live_value.h"
#include "base/callbacks.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/json.h"

namespace orvane::engine {

class EngineTransport;

// Kinds of an engine failure that the same prompt meets again however often it is sent: the
// engine refused the prompt (its validation, an unknown node), or a node ran out of graphics
// memory. Any other ComfyUIError may pass on a later try.
inline constexpr const char* kEngineRefusal = "EngineRefusal";
inline constexpr const char* kEngineOutOfMemory = "EngineOutOfMemory";
// Whether a failure of that kind name lasts (see above).
bool is_lasting_failure(const std::string& kind);

// The client's own failure: message plus a short text (asset cards) and a full one
// (details view); both fall back to the message.
class ComfyUIError : public RuntimeError {
 public:
  explicit ComfyUIError(const std::string& message, const std::string& short_message = "",
                        const std::string& full_detail = "", const char* kind = "ComfyUIError")
      : RuntimeError(message, kind),
        short_message_(short_message.empty() ? message : short_message),
        full_detail_(full_detail.empty() ? message : full_detail) {}
  const std::string& short_message() const noexcept { return short_message_; }
  const std::string& full_detail() const noexcept { return full_detail_; }

 private:
  std::string short_message_;
  std::string full_detail_;
};

// A reply of the engine with status 400 or above, raised where the HTTP client's status
// error is; its kind prints as "HTTPError".
class EngineHttpError : public RequestException {
 public:
  explicit EngineHttpError(int status)
      : RequestException(std::to_string(status) + " Error", "HTTPError"), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// Thresholds of the wait; the defaults are the configured ones. Tests shorten them.
struct WaitTuning {
  double loading_grace = 300;      // LLM_LOADING_GRACE
  double stuck_timeout = 180;      // LLM_STUCK_TIMEOUT
  double history_interval = 15;    // history re-check while connected
  double presence_interval = 15;   // between the looks whether the engine still holds the prompt
  double receive_slice = 1.0;      // longest single receive; a cancel is checked after each
  double reconnect_first = 2;      // first pause before a new connection attempt
  double reconnect_max = 15;
  double silence_report = 60;      // silence that is logged once per stretch
  double stuck_pause = 2;          // between interrupt and memory release on the stuck path
  int offline_probes = 3;
  double submit_timeout = 30;      // of POST /prompt
  double settle_pause = 1;         // between the looks for a prompt whose answer was lost
  int settle_looks = 3;            // looks before such a prompt counts as not taken
  double transit_linger = 10;      // how long a stopped prompt that may be on its way is looked for
  double transit_look = 0.5;       // between those looks
  double catalogue_timeout = 30;   // of a read of the node catalogue
  double catalogue_retry = 30;     // a class whose read failed or came back empty is asked again after this
};

struct WaitOptions {
  double timeout = 0;  // seconds; 0: LLM_CALL_TIMEOUT
  ProgressFn on_progress;
  CancelFn cancel_check;
  // Image and video runs: silence counts as stuck only when the engine no longer lists
  // the prompt as running (or does not answer /queue).
  bool asset_run = false;
  // When given: receives the history reply that showed the end, so that the caller need not
  // ask for it again; left as it was when the end came over the WebSocket.
  Json* history = nullptr;
};

// (success, message) of interrupt / clear_queue.
using ControlResult = std::pair<bool, std::string>;

// What the tier check asks of the engine: the client's, a stand-in in tests.
class EngineFacts {
 public:
  virtual ~EngineFacts() = default;
  virtual Json object_info(const std::string& node_type) = 0;
  virtual Json get_system_stats(double timeout) = 0;
  virtual std::filesystem::path comfyui_root() const = 0;
};

class ComfyUIClient : public EngineFacts {
 public:
  // Empty addresses take the configured COMFYUI_BASE_URL / COMFYUI_WS_URL. The waits and
  // pauses are timed by `clock`, which outlives the client.
  ComfyUIClient(const std::string& base_url = "", const std::string& ws_url = "", Clock& clock = system_clock());
  // Same, over a transport of the caller's (tests).
  ComfyUIClient(const std::string& base_url, const std::string& ws_url,
                std::shared_ptr<EngineTransport> transport, Clock& clock = system_clock());
  ~ComfyUIClient();
  ComfyUIClient(const ComfyUIClient&) = delete;
  ComfyUIClient& operator=(const ComfyUIClient&) = delete;

  const std::string& base_url() const { return base_url_; }
  const std::string& ws_url() const { return ws_url_; }

  // --- engine state -------------------------------------------------------------
  bool is_running();
  // {online, running_count, pending_count, running_tasks, pending_tasks}; never throws.
  Json get_queue_status();
  // GET /object_info[/<class>]; throws on any failure.
  Json object_info(const std::string& node_type = "") override;
  // The same answers from the engine's node catalogue, read once and kept until the engine
  // restarts or refuses a prompt for its nodes (forget_catalogue): the whole map when it could
  // be read, else the class alone (a failed or empty class read again only after
  // catalogue_retry). Each read waits catalogue_timeout at most; a whole map that does not come
  // in that time fails with kCatalogueSilent.
  Json catalogue_info(const std::string& node_type = "");
  // Drops these classes from the catalogue: the next look reads them again.
  void forget_classes(const std::vector<std::string>& classes);
  bool check_node_available(const std::string& node_type);

  // --- submission and history ---------------------------------------------------
  // Returns (prompt_id, client_id). In cloud mode "*_name" inputs get forward slashes,
  // written into `workflow` itself. Every prompt is named here (a fresh UUID in `prompt_id`);
  // `on_named` receives the name before the request goes out, and the engine's own id when
  // it answers another, once the engine shows our prompt under it (another prompt's id is
  // refused). When the answer is lost (the connection dropped, a time-out, a cut reply), the
  // engine is asked for the name: a prompt it holds or has finished is taken as queued; one it
  // does not know is sent once more under a new name after a dropped connection, never after
  // a time-out. A stop meanwhile takes our prompt out of the engine and sends nothing more. A
  // refusal names the refused node inputs; an answer that is no JSON says so.
  std::pair<std::string, std::string> queue_prompt(Json& workflow, const SubmittedFn& on_named = {});
  // Queues what `build` makes; when the engine refuses it for a failed validation or a
  // missing required input, reports it, calls `before_rebuild` (where the caller drops
  // what the build learnt from the engine), builds again and queues once more. Other
  // refusals and the second one reach the caller.
  std::pair<std::string, std::string> queue_prompt_with_retry(
      const std::function<Json()>& build, const StatusFn& on_status = {},
      const std::function<void()>& before_rebuild = {}, const SubmittedFn& on_named = {});
  Json get_history(const std::string& prompt_id);
  // (done, error text): (true, none) ended well; (false, text) failed or interrupted;
  // (false, none) undecided. Never throws for an unreachable server.
  std::pair<bool, std::optional<std::string>> check_history_status(const std::string& prompt_id);
  // Same; `reply` receives the history reply it was read from (null when none was read).
  std::pair<bool, std::optional<std::string>> check_history_status(const std::string& prompt_id, Json& reply);
  // What the engine holds of a prompt of ours: queued or running (Held, also a history entry
  // without an end yet), finished well (Finished) or not (Failed), neither queued nor in the
  // history (Unknown), or no readable answer (NoAnswer). The queue is read first: a prompt
  // leaves it only for the history.
  enum class PromptFate { Held, Finished, Failed, Unknown, NoAnswer };
  PromptFate prompt_fate(const std::string& prompt_id);
  // Blocks until the prompt ended well (true) or throws ComfyUIError / TimeoutError (stuck).
  // Every `presence_interval` it also asks whether the engine still holds the prompt: one in
  // neither its queue nor its history on two looks in a row ends the wait (ComfyUIError). A
  // cancel stops the prompt, aimed; one that had finished all the same ends well. An end the
  // socket tells is final once the history holds it; a prompt out of the queue whose history
  // gives no readable answer on two looks ends the wait well, and the reading of its outputs
  // tells how it ended. Each history read is bounded and made again. The phases are
  // PromptWait's (prompt_wait.h).
  bool wait_for_completion(const std::string& prompt_id, const std::string& client_id,
                           const WaitOptions& options = {});

  // --- engine control -----------------------------------------------------------
  ControlResult interrupt();     // global, as the stop actions of the page use it
  ControlResult clear_queue();   // the whole pending queue, only where the user asks
  // Aimed forms used by waits: interrupt only when our prompt is the running one,
  // and take our prompt out of the pending queue. `sent` (when given) tells whether the
  // interrupt request went out.
  ControlResult interrupt_prompt(const std::string& prompt_id, bool* sent = nullptr);
  ControlResult delete_queued(const std::string& prompt_id);
  // Ends a prompt of ours that was stopped: interrupted while it runs and taken out of the
  // queue now, and, since it may still be on its way to the engine, looked for again every
  // `transit_look` for `transit_linger` seconds and ended when it appears. Never blocks on
  // the later looks; never throws.
  void end_prompt(const std::string& prompt_id);
  // The prompts end_prompt still looks for.
  std::vector<std::string> prompts_in_transit() const;
  Json free_memory(bool unload_models = true, bool free_memory = true, double timeout = 30);
  Json get_system_stats(double timeout = 5) override;

  // --- upload -------------------------------------------------------------------
  // The stored name in the engine's input folder.
  std::string upload_image(const std::filesystem::path& file_path, bool overwrite = false);

  // --- settings of this instance ------------------------------------------------
  void set_wait_tuning(const WaitTuning& tuning) { tuning_ = tuning; }
  const WaitTuning& wait_tuning() const { return tuning_; }
  // Forgets the node catalogue (the engine restarted, or its nodes changed).
  void forget_catalogue();
  // The `engine_mode` setting as read at each submission ("local", "cloud", "").
  void set_engine_mode_reader(std::function<std::string()> reader) {
    engine_mode_reader_ = std::move(reader);
  }
  // Whether the `engine_mode` setting reads "cloud" now; a failing read counts as local.
  bool is_cloud_mode();
  // The local ComfyUI folder, where the upload looks for its stored copy; empty: none.
  void set_comfyui_root(const std::filesystem::path& root) { comfyui_root_.set(root); }
  std::filesystem::path comfyui_root() const override { return comfyui_root_.get(); }

  EngineTransport& transport() { return *transport_; }
  // The clock of the client's waits and pauses.
  Clock& clock() const { return clock_; }

 private:
  friend class PromptWait;

  ControlResult control_post(const std::string& path, const std::string& body,
                             const std::string& sent_text, const std::string& timeout_text,
                             const std::string& fail_prefix);
  bool prompt_is_running(const std::string& prompt_id, bool* answered);
  // Where the engine has a prompt whose answer was lost.
  enum class PromptPlace { Held, Finished, Unknown, NoAnswer };
  // `found` receives the engine's id of it (ours, or the one an engine that ignores ours gave
  // the prompt of `client_id`).
  PromptPlace locate_prompt(const std::string& prompt_id, const std::string& client_id, std::string& found);
  PromptPlace locate_once(const std::string& prompt_id, const std::string& client_id, std::string& found);
  void aimed_stop(const std::string& prompt_id);
  void transit_loop();
  // The queue number of a prompt the engine took: a smaller one than the last means a restart.
  void note_queue_number(const Json& number);
  // The whole catalogue once read, else one class's read (a class the catalogue lacks is
  // an empty answer).
  Json catalogue_read(const std::string& node_type);
  // An id the engine answered in place of ours is ours only when the prompt it holds under it
  // is the one sent; another prompt's (ComfyUIError naming kNotOurPrompt). Undecided when the
  // engine shows it nowhere.
  void check_answered_id(const std::string& id, const Json& workflow);
  std::string upload_name_for(const std::filesystem::path& file_path, const std::string& digest);

  std::string base_url_;
  std::string ws_url_;
  std::shared_ptr<EngineTransport> transport_;
  Clock& clock_;
  WaitTuning tuning_;
  std::function<std::string()> engine_mode_reader_;
  LiveValue<std::filesystem::path> comfyui_root_;
  // The node catalogue: the whole map once read, and the classes read one by one (with the
  // steady time of a failed or empty read, asked again only after catalogue_retry).
  std::mutex catalogue_mu_;
  std::optional<Json> catalogue_;
  std::map<std::string, std::pair<Json, double>> class_reads_;
  std::map<std::string, double> class_misses_;
  std::set<std::string> forgotten_;  // left out of the map until read again
  double last_number_ = -1;  // the queue number of the last prompt the engine took
  // Stopped prompts looked for: id -> steady time of the last look.
  mutable std::mutex transit_mu_;
  std::condition_variable transit_cv_;
  std::map<std::string, double> transit_;
  bool transit_closing_ = false;
  std::thread transit_thread_;
  // Base name -> (source path, content digest) of the first upload under that name.
  std::mutex upload_mutex_;
  std::map<std::string, std::pair<std::string, std::string>> upload_names_;
};

// The start of the failure of a prompt whose answered id is another prompt's.
extern const char* const kNotOurPrompt;
// The failure of a build whose node catalogue did not come.
extern const char* const kCatalogueSilent;

// Exception type names of the engine -> Chinese names.
extern const std::map<std::string, std::string> ERROR_TYPE_CN_MAP;
// (short text, full detail) of an execution_error message's data. An out-of-memory failure
// reads as what happened and what to do ("显存不足：ComfyUI 在 SaveVideo 节点申请 20 GiB 失败。…").
std::pair<std::string, std::string> simplify_comfyui_error(const Json& data);
// Whether an execution_error message's data tells of graphics memory run out.
bool is_out_of_memory(const Json& data);

}  // namespace orvane::engine
