// Test support for the validators and repairs: a scripted model behind an stages::LlmCaller, the
// root log's info and debug entries, and the stage fixtures.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/log.h"
#include "base/log_handler.h"
#include "log_capture.h"
#include "stages/llm/llm_call.h"

namespace orvane::testing_support {

// Each model call takes the next scripted step (an answer or a failure) and is recorded.
class ScriptedModel {
 public:
  ScriptedModel()
      : caller_(
            [this](const LlmRequest& r) -> std::string {
              calls.push_back(r);
              if (steps_.empty()) throw RuntimeError("no scripted answer");
              auto step = std::move(steps_.front());
              steps_.pop_front();
              return step();
            },
            clock_) {}
  ScriptedModel(const ScriptedModel&) = delete;
  ScriptedModel& operator=(const ScriptedModel&) = delete;

  void answer(std::string text) {
    steps_.push_back([text] { return text; });
  }
  void answer_json(const Json& reply) { answer(dump_stream(reply)); }
  template <class E>
  void fail(std::string message) {
    steps_.push_back([message]() -> std::string { throw E(message); });
  }
  const stages::LlmCaller& caller() const { return caller_; }

  std::vector<LlmRequest> calls;

 private:
  std::deque<std::function<std::string()>> steps_;
  ManualClock clock_;
  stages::LlmCaller caller_;
};

// Lets the root log's info and debug entries through while it lives, as "LEVEL:name:text"
// lines on standard error, which a LogCapture sees.
class RootLogEntries {
 public:
  RootLogEntries() {
    get_logger("").set_level(LogLevel::DEBUG);
    set_log_handler("", [](LogLevel level, const std::string& logger, std::string_view text) {
      return std::string(log_level_name(level)) + ":" + logger + ":" + std::string(text);
    });
  }
  ~RootLogEntries() {
    set_log_handler("", nullptr);
    get_logger("").set_level(LogLevel::WARNING);
  }
  RootLogEntries(const RootLogEntries&) = delete;
  RootLogEntries& operator=(const RootLogEntries&) = delete;
};

// A fixture record of tests/data/stages/<file>.
inline Json stage_fixture(const std::string& file) {
  return read_json_file(std::string(ORVANE_TEST_DATA) + "/stages/" + file);
}

}  // namespace orvane::testing_support
