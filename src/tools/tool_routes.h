// The toolbox routes under "/api/tools": the catalogue, a tool's parameter form, the stop,
// the streamed run (every tool: workflow tools, the language-model chat and text tools, the
// composite tools batch storyboard, video join and final export), the workflow-only run, and
// the upload of an input file. Every run reports on its event stream and ends with one `done`
// right after its one `result` or `error`.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "tools/tool_run_follow.h"
#include "tools/tool_run_ledger.h"
#include "tools/tool_runner.h"
#include "web/router.h"

namespace orvane::tools {

class ToolRoutes {
 public:
  // Runs that an earlier process left on the engine are followed from here on.
  ToolRoutes(ToolServices services, ToolRuns& runs, ToolRunOptions options);
  ~ToolRoutes();
  ToolRoutes(const ToolRoutes&) = delete;
  ToolRoutes& operator=(const ToolRoutes&) = delete;

  web::Reply list_tools(web::Request& req);        // GET  /api/tools
  web::Reply get_tool_params(web::Request& req);   // GET  /api/tools/<tool_id>/params
  web::Reply stop_tool(web::Request& req);         // POST /api/tools/stop
  web::Reply run_tool_stream(web::Request& req);   // POST /api/tools/<tool_id>/run_stream
  web::Reply run_tool(web::Request& req);          // POST /api/tools/<tool_id>/run
  web::Reply upload_tool_file(web::Request& req);  // POST /api/tools/upload
  web::Reply left_runs(web::Request& req);         // GET  /api/tools/left_runs
  web::Reply dismiss_left_run(web::Request& req);  // POST /api/tools/left_runs/dismiss

  // The routes; the group keeps a reference to this object.
  web::RouteGroup group();

  // The workers of the two run routes (each pushes `done` last).
  void stream_worker(const std::string& tool_id, const Json& params, const Json& files, const PushFn& push);
  void workflow_worker(const std::string& tool_id, const Json& params, const Json& files, const PushFn& push);

  // The branches of the streamed run; none pushes `done`.
  void llm_chat(const Json& params, const Json& files, const PushFn& push);
  void llm_text_tool(const std::string& tool_id, const Json& params, const PushFn& push);
  void video_concat(const Json& params, const PushFn& push);
  void out_final(const Json& params, const PushFn& push);
  void batch_storyboard(const Json& params, const PushFn& push);

  ToolRunner& runner() { return runner_; }
  ToolRunLedger& ledger() { return ledger_; }

 private:
  bool engine_online();
  bool ready_to_run(const std::string& tool_id, const Json& params, const Json& files, const PushFn& push);
  std::optional<std::string> unusable_input(const Json& files) const;

  ToolRunner runner_;
  // The workflow runs under way, kept beside the program (tool_runs.json).
  ToolRunLedger ledger_;
  LeftRunFollower follower_;
};

// The figures of a video file {video_frame_count, video_fps, video_duration}; {} when it
// cannot be read. Never throws.
Json analyze_video(const std::string& video_path);

}  // namespace orvane::tools
