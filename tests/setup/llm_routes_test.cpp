// The language-model test stream and the single call over real HTTP, the engine stand-in on
// the engine manager's port.
#include <gtest/gtest.h>

#include <chrono>

#include "core/settings.h"
#include "engine/comfyui_client.h"
#include "engine/engine_manager.h"
#include "engine/llm_runner.h"
#include "event_stream_reader.h"
#include "fake_engine/fake_engine.h"
#include "setup/llm_routes.h"
#include "test_util.h"
#include "web_fixture.h"

namespace orvane::setup {
namespace {

using namespace std::chrono_literals;
using testing_support::free_port;
using testing_support::has;
using testing_support::TempFolder;
namespace fs = std::filesystem;

// Order matters here: the full sequence expects entries 0, 1 and 2 ahead of the three later status
// texts, and the offline cloud test expects entry 0 alone before its own message.
const std::vector<std::string> kOwnTexts = {"🔍 检查 ComfyUI 是否在线...", "🧪 校验 LLM 与 ShowText 节点...",
                                            "🚀 提交 LLM 生成（首次需加载模型，约 1-2 分钟）..."};

class LlmRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    settings_ = std::make_unique<Settings>(tmp_.path / "settings.json");
    engine::EngineManagerOptions o;
    o.port = port_;
    o.probe_thread = false;
    o.cache_ttl = 0.05;
    manager_ = std::make_unique<engine::EngineManager>(o, *settings_);
    client_ = std::make_unique<engine::ComfyUIClient>("http://127.0.0.1:" + std::to_string(port_),
                                                      "ws://127.0.0.1:" + std::to_string(port_) + "/ws");
    // The tuning is read, changed in one field and written back, so the other wait settings keep
    // the client's own values.
    engine::WaitTuning t = client_->wait_tuning();
    t.history_interval = 1;
    client_->set_wait_tuning(t);
    runner_ = std::make_unique<engine::LlmRunner>(*client_);
    routes_ = std::make_unique<LlmRoutes>(*manager_, *client_, runner_->fn());
    // The callback dereferences routes_, so the routes have to exist before the server is started.
    web_.start({}, [this](web::WebApp& a) { a.router().mount(routes_->group()); });
  }
  // gtest calls TearDown before it destroys the fixture, so the server is told to stop while the
  // routes, the client and the manager it uses still exist.
  void TearDown() override { web_.server->stop(); }

  // Listens on the port the manager and the client were already given in SetUp. Until this has run
  // engine_ is null, so scripts, answers and faults can be set only after it.
  void engine_up() {
    fake::Options o;
    o.root = tmp_.path / "engine";
    o.port = port_;
    engine_ = std::make_unique<fake::FakeEngine>(o);
  }
  // Blocks until the server ends the reply or the reader's default deadline of 90000 ms is
  // reached. Checks on engine_ placed after it therefore look at a finished run.
  webtest::EventStream test_stream() { return webtest::read_event_stream(web_.port, "/api/llm_test", webtest::kToken); }
  // Inputs of the parameters node of each submitted language-model workflow.
  std::vector<Json> parameters_sent() {
    std::vector<Json> out;
    for (const auto& r : engine_->requests_to("/prompt")) {
      if (r.method != "POST") continue;
      const Json body = r.json();
      for (const auto& [id, node] : body["prompt"].items())
        if (node["class_type"] == "llama_cpp_parameters") out.push_back(node["inputs"]);
    }
    return out;
  }
  // Answers the class query with status 200 and an empty object. The request itself succeeds, and
  // the route has to notice that the class is not in the reply. The fault stays until
  // clear_http_faults().
  void missing_node(const std::string& cls) {
    engine_->add_http_fault({"GET", "/object_info/" + cls, 200, "{}", "application/json", -1});
  }

  // Declared first and so destroyed last: the settings file and the engine's folder lie below it.
  TempFolder tmp_{"llm_routes"};
  int port_ = 0;
  std::unique_ptr<Settings> settings_;
  // Null until engine_up(), and null again once a test resets it to take the engine away.
  std::unique_ptr<fake::FakeEngine> engine_;
  std::unique_ptr<engine::EngineManager> manager_;
  std::unique_ptr<engine::ComfyUIClient> client_;
  std::unique_ptr<engine::LlmRunner> runner_;
  std::unique_ptr<LlmRoutes> routes_;
  // Declared last and so destroyed first, ahead of the routes mounted on it.
  webtest::WebApp web_;
};

TEST_F(LlmRoutesTest, TheFullTestSequence) {
  engine_up();
  // The blanks around the answer are there to be trimmed: the result message below is expected
  // without them.
  engine_->set_llm_answer("  时间倒流的清晨。  ");
  fake::NodeScript steps;
  steps.progress_steps = 3;
  steps.delay = std::chrono::milliseconds(600);  // the client listens by then
  engine_->set_node_script("llama_cpp_instruct_adv", steps);
  const auto s = test_stream();
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.content_type, "text/event-stream");
  EXPECT_EQ(s.cache_control, "no-cache");
  EXPECT_EQ(s.accel_buffering, "no");
  const auto statuses = s.of_type("status");
  EXPECT_EQ(statuses, (std::vector<std::string>{kOwnTexts[0], kOwnTexts[1], kOwnTexts[2], "📤 提交 LLM 工作流...",
                                                "⏳ 等待 LLM 生成...", "📥 取回生成文本..."}))
      << s.body;
  // Guards the size() - 2 index below, which would wrap around on a shorter list.
  ASSERT_GE(s.messages.size(), 2u);
  EXPECT_EQ(s.messages.back(), (Json{{"type", "done"}}));
  // Whole objects are compared, so an extra key in the last two messages fails the test. The
  // result comes directly before "done", with no progress in between.
  EXPECT_EQ(s.messages[s.messages.size() - 2], (Json{{"type", "result"}, {"text", "时间倒流的清晨。"}}));
  size_t progress = 0;
  for (const auto& m : s.messages)
    if (m["type"] == "progress") {
      ++progress;
      EXPECT_TRUE(m["data"].is_object()) << m;
    }
  // Only the presence of progress is required, not a count, although the script asks for three
  // steps.
  EXPECT_GT(progress, 0u) << s.body;
  EXPECT_EQ(std::count(s.pieces.begin(), s.pieces.end(), "data"), static_cast<long>(s.messages.size()));
  EXPECT_TRUE(has(s.body, "\"type\": \"status\", \"message\": \"🔍"));  // the stream form, non-ASCII as is

  const auto calls = engine_->llm_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].system_prompt, "你是一位资深短剧编剧，擅长用精炼的文字营造悬念。");
  EXPECT_TRUE(has(calls[0].custom_prompt, "发现时间倒流了一天"));
  // The test stream sends limits of its own, 512 tokens and 0.85. They differ from the 4096 and
  // 0.8 that /api/llm uses when the caller names none.
  const auto params = parameters_sent();
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0]["max_tokens"], 512);
  EXPECT_EQ(params[0]["temperature"], 0.85);
}

// Runs the stream twice, first with one class missing, then with every class of LLM_TEST_NODES
// missing. The two status messages are the online check and the node check; the third text, the
// submission, must not appear.
TEST_F(LlmRoutesTest, MissingNodesStopTheTestBeforeTheModel) {
  engine_up();
  missing_node("ShowText|pysssss");
  auto s = test_stream();
  EXPECT_EQ(s.types(), (std::vector<std::string>{"status", "status", "error", "done"})) << s.body;
  EXPECT_EQ(s.of_type("error"), std::vector<std::string>{"节点不可用: ShowText|pysssss。请确认自定义节点已安装。"});
  EXPECT_TRUE(engine_->requests_to("/prompt").empty());

  engine_->clear_http_faults();
  for (const auto& n : LLM_TEST_NODES) missing_node(n);
  // Drops the class queries of the first run, which would otherwise be counted in asked.
  engine_->clear_requests();
  s = test_stream();
  EXPECT_EQ(s.of_type("error"), std::vector<std::string>{"节点不可用: llama_cpp_model_loader。请确认自定义节点已安装。"});
  size_t asked = 0;
  for (const auto& r : engine_->requests())
    if (r.path.rfind("/object_info/", 0) == 0) ++asked;
  EXPECT_EQ(asked, 1u);  // the later classes are not asked about
  EXPECT_TRUE(engine_->requests_to("/prompt").empty());
}

// engine_up() is not called, so nothing of the test answers on port_. The offline text comes as a
// status, then the error, and the stream is still closed by "done".
TEST_F(LlmRoutesTest, CloudModeWithTheEngineOfflineSendsFourMessages) {
  settings_->set("engine_mode", "cloud");
  const auto s = test_stream();
  ASSERT_EQ(s.messages.size(), 4u) << s.body;
  EXPECT_EQ(s.messages[0], (Json{{"type", "status"}, {"message", kOwnTexts[0]}}));
  EXPECT_EQ(s.messages[1], (Json{{"type", "status"}, {"message", "❌ 云端引擎离线：请检查云端实例是否开机（算力中心→测试连接）"}}));
  EXPECT_EQ(s.messages[2], (Json{{"type", "error"}, {"message", "ComfyUI 未运行且自动启动失败，请在 ComfyUI 根目录中运行 python main.py 手动启动（或用设置中填写的启动器启动）"}}));
  EXPECT_EQ(s.messages[3], (Json{{"type", "done"}}));
}

TEST_F(LlmRoutesTest, AFailingModelEndsWithOneErrorAndNoResult) {
  engine_up();
  fake::NodeScript boom;
  boom.error_type = "RuntimeError";
  boom.error_message = "model exploded";
  engine_->set_node_script("llama_cpp_instruct_adv", boom);
  const auto s = test_stream();
  const auto errors = s.of_type("error");
  ASSERT_EQ(errors.size(), 1u) << s.body;
  // A starts-with test: rfind with position 0 can match only at the start. The text after the
  // fixed prefix is left open.
  EXPECT_EQ(errors[0].rfind("❌ ComfyUI 执行失败：", 0), 0u) << errors[0];
  EXPECT_TRUE(s.of_type("result").empty());
  EXPECT_EQ(s.types().back(), "done");
  EXPECT_EQ(s.of_type("done").size(), 1u);
}

// With previews off and the node held for 3.5 seconds, the stream has a long silent stretch for
// the keep-alives to fill. The count is a lower bound because it depends on timing.
TEST_F(LlmRoutesTest, AnIdleTestSendsKeepAlives) {
  engine_up();
  fake::NodeScript slow;
  slow.delay = 3500ms;
  engine_->set_node_script("llama_cpp_instruct_adv", slow);
  engine_->set_previews(false);
  const auto s = test_stream();
  EXPECT_GE(s.keepalives(), 2u) << s.body;
  // The last piece has to be the "done" message, so no keep-alive may follow it.
  EXPECT_EQ(s.pieces.back(), "data");
  EXPECT_EQ(s.types().back(), "done");
  EXPECT_EQ(s.of_type("result").size(), 1u);
}

TEST_F(LlmRoutesTest, TheSingleCall) {
  engine_up();
  engine_->set_llm_answer(" 答案 ");
  auto r = web_.post_t("/api/llm", R"({"prompt": "写一句话"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_json(r.body), (Json{{"ok", true}, {"text", "答案"}}));
  auto calls = engine_->llm_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].custom_prompt, "写一句话");
  // A system prompt left out of the request reaches the engine as an empty string.
  EXPECT_EQ(calls[0].system_prompt, "");
  auto params = parameters_sent();
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0]["max_tokens"], 4096);
  EXPECT_EQ(params[0]["temperature"], 0.8);

  r = web_.post_t("/api/llm", R"({"prompt": "p", "system_prompt": "s", "max_tokens": 77, "temperature": 0.1})");
  EXPECT_EQ(r.status, 200);
  params = parameters_sent();
  // The first call's parameters are still recorded, so this call is found at index 1.
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[1]["max_tokens"], 77);
  EXPECT_EQ(params[1]["temperature"], 0.1);

  // From here on each request must be refused before it reaches the engine. Clearing the record
  // lets the empty "/prompt" check below speak for all of them.
  engine_->clear_requests();
  // a missing or wrongly typed value is refused naming the field
  r = web_.post_t("/api/llm", "{}");
  EXPECT_EQ(r.status, 400);
  Json j = parse_json(r.body);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"], "缺少提示词（prompt）");
  EXPECT_EQ(j["field"], "prompt");
  r = web_.post_t("/api/llm", "[1]");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parse_json(r.body)["ok"], false);
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. NaN is no
  // standard JSON, yet that reply has to name a field as well.
  for (const char* bad : {R"({"prompt": 5})", R"({"prompt": "p", "max_tokens": 9223372036854775808})",
                          R"({"prompt": "p", "temperature": NaN})", R"({"prompt": "p", "max_tokens": "many"})"}) {
    r = web_.post_t("/api/llm", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(parse_json(r.body).contains("field")) << bad << r.body;
  }
  r = web_.post_t("/api/llm", "prompt=x", {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(engine_->requests_to("/prompt").empty());

  engine_.reset();  // the route does not start the engine: the engine away is 503
  r = web_.post_t("/api/llm", R"({"prompt": "p"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(parse_json(r.body)["ok"], false);
}

}  // namespace
}  // namespace orvane::setup
