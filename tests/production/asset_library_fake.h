// The asset library's engine as a test scripts it: each operation a function the test sets;
// an empty task check knows no task, any other empty operation raises ImportError.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/errors.h"
#include "production/assets/asset_library.h"

namespace orvane::production::testing_library {

struct LibraryEngineScript {
  std::function<bool()> ensure_running;
  std::function<std::string(const VisionRequest&)> run_llm_vision;
  std::function<bool(const std::string& task_id)> task_alive;
  std::function<std::string()> base_url;
};

class ScriptedLibraryEngine final : public AssetLibraryEngine {
 public:
  explicit ScriptedLibraryEngine(LibraryEngineScript script = {}) : s_(std::move(script)) {}

  bool ensure_running() override { return need(s_.ensure_running, "ensure_running")(); }
  std::string run_llm_vision(const VisionRequest& request) override {
    return need(s_.run_llm_vision, "run_llm_vision")(request);
  }
  bool task_alive(const std::string& task_id) const override { return s_.task_alive && s_.task_alive(task_id); }
  std::string base_url() const override { return need(s_.base_url, "base_url")(); }

 private:
  template <class F>
  static const F& need(const F& f, const char* name) {
    if (!f) throw ImportError(std::string("not scripted: ") + name);
    return f;
  }
  LibraryEngineScript s_;
};

}  // namespace orvane::production::testing_library
