// The language-model routes: a test stream that makes sure the engine runs, checks the four
// node classes of the model workflow and runs one fixed sample prompt; and one model call with
// the caller's prompt, answered as JSON. Both call the model directly, outside the task queue.
#pragma once

#include <string>
#include <vector>

#include "core/llm.h"
#include "web/router.h"

namespace orvane::engine {
class ComfyUIClient;
class EngineManager;
}  // namespace orvane::engine

namespace orvane::setup {

// The node classes the test requires, in the order they are checked.
extern const std::vector<std::string> LLM_TEST_NODES;

class LlmRoutes {
 public:
  // llm: the engine's model call (the client's default model when no key is given).
  LlmRoutes(engine::EngineManager& manager, engine::ComfyUIClient& client, LlmFn llm);

  web::Reply llm_test(web::Request& req);  // GET  /api/llm_test (event stream)
  web::Reply llm_call(web::Request& req);  // POST /api/llm

  // The two routes; the group keeps a reference to this object.
  web::RouteGroup group();

 private:
  engine::EngineManager& manager_;
  engine::ComfyUIClient& client_;
  LlmFn llm_;
};

}  // namespace orvane::setup
