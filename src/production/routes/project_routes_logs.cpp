// The stage log, the stage health record and the log stream.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "core/project_store.h"
#include "production/routes/project_routes_detail.h"
#include "stages/stage_runner.h"
#include "web/error_reply.h"
#include "web/sse.h"

namespace orvane::production::project_detail {

namespace {

// Looks at the stage's log and status every poll; sends the lines numbered after the last one
// it sent, a keepalive after a quiet spell, and stage_done once the stage is no longer at work.
// Between looks it holds no thread: the connection's timer polls it again after one pause.
class LogStream : public web::AsyncStreamBody {
 public:
  LogStream(const ProjectRouteServices& s, std::string pid, std::string stage)
      : s_(s), pid_(std::move(pid)), stage_(std::move(stage)) {}

  void set_wake(std::function<void()>) override {}  // nothing pushes: every look is timed

  std::chrono::milliseconds pending_wait() const override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(s_.log_poll_seconds));
    return std::max(ms, std::chrono::milliseconds(1));
  }

  // The first look comes at once, each later one after a pause (an idle tick).
  Poll poll(std::string& piece, bool idle_tick) override {
    if (ended_) return Poll::End;
    if (!started_) {
      started_ = true;
      last_send_ = s_.clock.now();
      log_line(tag() + " SSE 已开启");
    }
    if (looked_ && !idle_tick) return Poll::Pending;
    looked_ = true;
    try {
      piece = look();
    } catch (const std::exception&) {
      ended_ = true;
      return Poll::End;
    }
    return piece.empty() ? Poll::Pending : Poll::Piece;
  }

  // The blocking form, for a caller without the connection's timer.
  std::optional<std::string> next() override {
    return next_polled([this] {
      s_.clock.sleep(std::chrono::duration<double>(pending_wait()).count());
      return false;
    });
  }

 private:
  std::string tag() const { return "[stage_log_stream] " + pid_ + "/" + stage_; }

  std::string look() {
    std::string out;
    int64_t last = sent_;
    const Json entries = s_.stages.state.stage_logs_after(pid_, stage_, sent_, last);
    if (!entries.empty()) {
      for (const auto& e : entries) out += "data: " + dump_stream(e) + "\n\n";
      sent_ = last;
      last_send_ = s_.clock.now();
    }
    // Open while the stage reads as at work: its run, or its assets being made.
    const std::string status = shown_stage_status(s_, pid_, stage_, s_.store.stage_status(pid_, stage_));
    if (!is_running_status(status) && status != "stopping") {
      log_line(tag() + " 阶段结束(status=" + status + ")，关闭SSE");
      out += "data: " + dump_stream(Json{{"type", "stage_done"}, {"status", status}}) + "\n\n";
      ended_ = true;
      return out;
    }
    if (s_.clock.now() - last_send_ >= s_.log_keepalive_seconds) {
      out += ": keepalive\n\n";
      last_send_ = s_.clock.now();
    }
    return out;
  }

  const ProjectRouteServices& s_;
  std::string pid_, stage_;
  bool started_ = false;
  bool looked_ = false;
  bool ended_ = false;
  int64_t sent_ = 0;  // number of the last line sent
  double last_send_ = 0;
};

}  // namespace

web::Reply stage_logs(const ProjectRouteServices& s, web::Request& req) {
  Json logs = s.stages.state.get_stage_logs(req.param("pid"), req.param("stage"));
  Json out = Json::object();
  out["logs"] = logs;
  out["count"] = logs.size();
  return web::json_reply(out);
}

web::Reply stage_health(const ProjectRouteServices& s, web::Request& req) {
  try {
    return web::json_reply(s.stages.health.get_stage_health(req.param("pid"), req.param("stage")));
  } catch (const std::exception& e) {
    return web::json_reply(Json{{"error", web::user_failure(e)}}, 500);
  }
}

web::Reply stage_log_stream(const ProjectRouteServices& s, web::Request& req) {
  return web::event_stream_reply(std::make_shared<LogStream>(s, req.param("pid"), req.param("stage")));
}

}  // namespace orvane::production::project_detail
