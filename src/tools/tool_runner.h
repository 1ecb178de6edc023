// Toolbox runs on the engine: one workflow tool from its file to its output records, reported
// either as stream messages (the streamed run and the workflow-only run) or as a result
// record (a sub-run of a composite tool); the download of a video reference into a private
// temporary file; and the folders, addresses and file names the toolbox works with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/callbacks.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/json.h"

namespace orvane::engine {
class ComfyUIClient;
class EngineStarter;
class LlmRunner;
class WorkflowConverter;
class WorkflowStore;
}  // namespace orvane::engine

namespace orvane::production {
class AssetRunner;
class VideoConcatenator;
}

namespace orvane::tools {

class ToolCatalogue;
class ToolRuns;

// One stream message to the page.
using PushFn = std::function<void(const Json&)>;

// What the toolbox runs use of the rest of the program.
struct ToolServices {
  engine::ComfyUIClient& client;
  engine::WorkflowConverter& converter;
  const engine::WorkflowStore& workflows;
  const ToolCatalogue& catalogue;
  production::AssetRunner& models;  // the model files adapted to the GPU
  engine::LlmRunner& llm;
  engine::EngineStarter& engine;
  production::VideoConcatenator& videos;  // the join of downloaded clips
};

struct ToolRunOptions {
  // Folder of the executable and working directory: tool_uploads, tool_assets, the cloud
  // cache; relative paths of requests resolve against it.
  std::filesystem::path app_dir;
  std::filesystem::path assets_dir;
  std::filesystem::path comfyui_root;  // empty: the engine's folders lie in app_dir
  // The application's own server (references under "/api/" and the access token).
  std::string web_host = "127.0.0.1";
  int web_port = 0;
  std::string access_token;
  std::filesystem::path export_dir;  // empty: ~/Orvane/作品导出
  // Folder of temporary files; empty: the system's temporary folder at each use.
  std::function<std::filesystem::path()> temp_dir;
  double poll_interval = 2.0;    // seconds between history polls
  double run_timeout = 1800;     // longest wait for a submitted prompt
  double presence_interval = 15; // between the looks whether the engine still holds the prompt
  double free_timeout = 15;      // the memory release after a run
  double download_timeout = 300;
  uint64_t download_cap = 4ull << 30;  // bytes of one downloaded reference
  Clock* clock = &system_clock();      // the polls' pauses and the run's deadline
};

// A local file outside the toolbox's folders; the message is the text the page sees.
class PathRefused : public ValueError {
 public:
  explicit PathRefused(const std::string& name) : ValueError("❌ 文件不在允许的目录中: " + name) {}

 protected:
  struct Worded {};
  PathRefused(Worded, const std::string& message) : ValueError(message) {}
};

// An address of neither this program nor the engine's outputs (`host` with its port); a run
// never fetches it.
class HostRefused : public PathRefused {
 public:
  explicit HostRefused(const std::string& host)
      : PathRefused(Worded{}, "❌ 不下载其他主机的文件: " + host + "（请先将它加入素材库）") {}
};

// How a workflow run reports.
enum class RunKind {
  Stream,        // streamed run: "[run_tool_stream]", step and poll logs, `text` null in the result
  WorkflowOnly,  // workflow-only run: "[run_tool]", no result `text`
  Sub,           // sub-run of a composite tool: a result record, status texts through a callback
};

class ToolRunner {
 public:
  ToolRunner(ToolServices services, ToolRuns& runs, ToolRunOptions options);
  ToolRunner(const ToolRunner&) = delete;
  ToolRunner& operator=(const ToolRunner&) = delete;

  ToolServices& services() { return services_; }
  ToolRuns& runs() { return runs_; }
  const ToolRunOptions& options() const { return options_; }

  // The workflow branch of a streamed or workflow-only run (the engine is online); pushes
  // its statuses, progress and one result or error, never `done`. Unexpected failures
  // reach the caller.
  void run_workflow(RunKind kind, const std::string& tool_id, const Json& params, const Json& files,
                    const PushFn& push);
  // A sub-run: {ok, url, filename, files, error, primary, all_results}; never throws.
  Json execute_subtool(const std::string& tool_id, const Json& params, const Json& files,
                       const StatusFn& on_status = {});

  // The outputs of a prompt that finished well, as a sub-run reports them (`ok` false with
  // the reason when it has no output file). Engine failures reach the caller.
  Json finished_result(const std::string& prompt_id);
  // The stream's "result" message of a successful workflow result; `text` null where asked.
  static Json result_message(const Json& r, bool with_text);

  // A new temporary file holding the reference's content (local file, "/api/..." path of
  // this server, other path of the engine, or an http(s) address); the caller deletes it.
  // PathRefused for a local file outside the toolbox's folders.
  std::filesystem::path download_url_to_temp(const std::string& url, const std::string& suffix = ".mp4");

  // Engine view address of an output file, form-encoded.
  std::string view_url(const std::string& filename, const std::string& type, const std::string& subfolder) const;
  // The address the page reaches a joined video in the engine's output folder by.
  std::string joined_video_url(const std::filesystem::path& file) const;
  // ComfyUI's "input", "output" or "temp" folder.
  std::filesystem::path comfy_folder(const char* sub) const;
  std::filesystem::path temp_dir() const;
  std::filesystem::path export_dir() const;
  // A request's path made absolute against the working directory.
  std::filesystem::path local_path(const std::string& text) const;
  // Whether the path lies in a toolbox folder, links resolved.
  bool allowed_local(const std::filesystem::path& p) const;
  // The base name of the first uploaded-file record whose path lies outside them.
  std::optional<std::string> refused_upload(const Json& files) const;

  std::vector<std::filesystem::path> toolbox_roots() const;

  // The ComfyUI folder from now on (the setup wizard sets it while the program runs).
  void set_comfyui_root(std::filesystem::path root);

 private:
  Json workflow_core(RunKind kind, const std::string& tool_id, const Json& params, const Json& files,
                     const StatusFn& status, const std::function<void()>& progress);

  ToolServices services_;
  ToolRuns& runs_;
  ToolRunOptions options_;
  mutable std::mutex root_lock_;
  std::filesystem::path comfyui_root_;
};

// The effective parameters: the tool's defaults overlaid, one level deep, with `params`.
// TypeError for `params` that is neither null nor an object.
Json effective_params(const std::string& tool_id, const Json& params);
// Letters and digits of any script and ". _ - （ ） ( )"; the fallback when nothing is left.
std::string safe_file_name(const std::string& text, const std::string& fallback);
// Text split into pieces of n code points.
std::vector<std::string> chunk_text(const std::string& text, size_t n = 8);

}  // namespace orvane::tools
