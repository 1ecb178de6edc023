// The language model as a workflow: the workflow shapes, the text read back from the
// history, and whole calls against a transport that finishes every prompt at once.
#include "engine/llm_models.h"
#include "engine/llm_runner.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "comfyui_client_support.h"
#include "core/config.h"
#include "base/fs.h"

using namespace orvane;
using namespace orvane::engine;
using namespace orvane::testing_support;

namespace {

class LlmRunnerRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    transport = std::make_shared<ScriptedTransport>();
    transport->handler = [this](const Request& r) { return route(r); };
    client = std::make_unique<ComfyUIClient>("http://127.0.0.1:1", "ws://127.0.0.1:1/ws", transport);
    llm = std::make_unique<LlmRunner>(*client);
    dir = std::filesystem::temp_directory_path() / ("orvane_llm_" + random_hex(6));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::function<HttpResponse(const Request&)> route = [](const Request&) { return HttpResponse{404, ""}; };
  std::shared_ptr<ScriptedTransport> transport;
  std::unique_ptr<ComfyUIClient> client;
  std::unique_ptr<LlmRunner> llm;
  std::filesystem::path dir;
};

}  // namespace

TEST_F(LlmRunnerRequests, LanguageModelWorkflowShape) {
  LlmWorkflowArgs a;
  a.seed = 18446744073709551615ULL;
  a.model_key = "vl_abliterated_8b_q4";
  a.n_ctx = 8192;
  auto [wf, node] = llm->build_llm_workflow("写一首诗", a);
  EXPECT_EQ(node, "4");
  std::vector<std::string> ids;
  for (const auto& [k, v] : wf.items()) ids.push_back(k);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(wf["1"]["inputs"]["model"], LLM_MODELS["vl_abliterated_8b_q4"]["model"]);
  EXPECT_EQ(wf["1"]["inputs"]["n_ctx"], 8192);
  EXPECT_EQ(dumps(wf["3"]["inputs"]["seed"]), "18446744073709551615");
  EXPECT_EQ(dumps(wf["2"]["inputs"]), R"({"max_tokens": 4096, "top_k": 40, "top_p": 0.9, "min_p": 0.05, "typical_p": 1.0, "temperature": 0.8, "repeat_penalty": 1.1, "frequency_penalty": 0.0, "presence_penalty": 1.0, "mirostat_mode": 0, "mirostat_eta": 0.1, "mirostat_tau": 5.0})");
  EXPECT_EQ(wf["3"]["inputs"]["video_input"], false);
  EXPECT_EQ(wf["4"], Json({{"class_type", "ShowText|pysssss"}, {"inputs", {{"text", {"3", 0}}}}}));

  LlmWorkflowArgs d;
  d.model_key = "no-such-key";
  d.n_ctx = 0;
  auto [w1, n1] = llm->build_llm_workflow("x", d);
  auto [w2, n2] = llm->build_llm_workflow("x", d);
  EXPECT_EQ(w1["1"]["inputs"]["model"], LLM_MODEL);
  EXPECT_EQ(w1["1"]["inputs"]["n_ctx"], LLM_N_CTX);
  EXPECT_NE(w1["3"]["inputs"]["seed"], w2["3"]["inputs"]["seed"]);
  d.seed = 0;
  EXPECT_EQ(llm->build_llm_workflow("x", d).first["3"]["inputs"]["seed"], 0);
}

TEST_F(LlmRunnerRequests, ReadBackFailuresAndChatText) {
  Json history = Json::parse(R"({"p-1": {"outputs": {"3": {"images": []}, "4": {"text": ["  答案 \n"]}, "6": {"text": []}}}})");
  route = [&](const Request& r) -> HttpResponse {
    if (r.path.rfind("/history/", 0) == 0) return json_reply(r.path == "/history/p-1" ? history : Json::object());
    return {404, ""};
  };
  EXPECT_EQ(llm->get_text_output("p-1", "4"), "  答案 \n");
  auto msg_of = [&](const std::string& pid, const std::string& node) -> std::string {
    try {
      llm->get_text_output(pid, node);
    } catch (const ComfyUIError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(msg_of("p-2", "4"), "history 中无 prompt_id=p-2");
  EXPECT_EQ(msg_of("p-1", "5"), "outputs 中无节点 5（可用: ['3', '4', '6']）");
  EXPECT_EQ(msg_of("p-1", "3"), "节点 3 无 text 输出: {'images': []}");
  EXPECT_THROW(llm->get_text_output("p-1", "6"), IndexError);
  // What an engine put in place of the text is named only in part: the reason stays short.
  history["p-1"]["outputs"]["7"] = Json{{"images", std::string(4u << 20, 'x')}};
  for (int i = 0; i < 50000; ++i) history["p-1"]["outputs"]["n" + std::to_string(i)] = Json::object();
  for (const char* node : {"7", "missing"}) {
    const std::string msg = msg_of("p-1", node);
    EXPECT_FALSE(msg.empty()) << node;
    EXPECT_LT(msg.size(), 1000u) << node;
  }
}

namespace {

// An engine that finishes every prompt at once, under the id it was given, with the given
// answer on every text node.
class ComfyLlmRun : public LlmRunnerRequests {
 protected:
  void SetUp() override {
    LlmRunnerRequests::SetUp();
    route = [this](const Request& r) -> HttpResponse {
      if (r.path == "/prompt") {
        const Json body = parse_json(r.body);
        prompts.push_back(body["prompt"]);
        return json_reply(Json{{"prompt_id", body["prompt_id"]}, {"number", 1}, {"node_errors", Json::object()}});
      }
      if (r.path == "/upload/image") return json_reply(Json{{"name", r.parts[0].filename}, {"subfolder", ""}, {"type", "input"}});
      if (r.path.rfind("/history/", 0) == 0) {
        std::string pid = r.path.substr(9);
        Json outputs = {{"4", {{"text", {answer}}}}, {"5", {{"text", {answer}}}}};
        return json_reply(Json{{pid, {{"outputs", outputs}, {"status", {{"status_str", "success"}, {"completed", true}}}}}});
      }
      return {404, ""};
    };
  }
  std::vector<Json> prompts;
  std::string answer = " \u3000 生成的文本 \n";
};

}  // namespace

TEST_F(ComfyLlmRun, RunLlmReturnsTrimmedTextAndReportsThreeSteps) {
  std::vector<std::string> status;
  LlmRequest a;
  a.on_status = [&](const std::string& s) { status.push_back(s); };
  a.system_prompt = "你是编剧";
  a.seed = 0;
  EXPECT_EQ(llm->run_llm("写大纲", a), "生成的文本");
  EXPECT_EQ(status, (std::vector<std::string>{"📤 提交 LLM 工作流...", "⏳ 等待 LLM 生成...", "📥 取回生成文本..."}));
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["3"]["inputs"]["custom_prompt"], "写大纲");
  EXPECT_EQ(prompts[0]["3"]["inputs"]["system_prompt"], "你是编剧");
  EXPECT_EQ(prompts[0]["3"]["inputs"]["seed"], 0);
  EXPECT_TRUE(transport->ws_urls.empty()) << "the history already had the answer";
  EXPECT_EQ(llm->run_llm("x"), "生成的文本") << "no status callback is fine";
}

TEST_F(ComfyLlmRun, ChatConversationText) {
  struct Case {
    Json messages;
    std::string text;
  } cases[] = {
      {Json::array(), "\n\n助手: "},
      {Json::parse(R"([{"role": "user", "content": "A"}, {"role": "assistant", "content": "B"}, {"role": "user", "content": "C"}])"),
       "用户: A\n\n助手: B\n\n用户: C\n\n助手: "},
      {Json::parse(R"([{"role": "system", "content": "S"}, {"role": "User", "content": "U"}, {"content": "无角色"}, {"role": "user"}])"),
       "用户: 无角色\n\n用户: \n\n助手: "},
  };
  for (const auto& c : cases) {
    prompts.clear();
    llm->run_llm_chat(c.messages);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0]["3"]["inputs"]["custom_prompt"], c.text);
  }
  size_t before = transport->requests().size();
  EXPECT_THROW(llm->run_llm_chat(Json::parse(R"([{"role": "user", "content": 5}])")), TypeError);
  EXPECT_EQ(transport->requests().size(), before) << "nothing sent for a bad message";
}

TEST_F(ComfyLlmRun, ImagesGoThroughTheFiveNodeWorkflow) {
  write_file(dir / "one.png", "1");
  write_file(dir / "two.png", "2");
  std::vector<std::string> status;
  LlmChatArgs a;
  a.image_paths = {path_str(dir / "one.png"), path_str(dir / "two.png")};
  a.on_status = [&](const std::string& s) { status.push_back(s); };
  a.n_ctx = 0;
  a.model_key = "vl_abliterated_8b_q4";
  EXPECT_EQ(llm->run_llm_chat(Json::parse(R"([{"role": "user", "content": "看图"}])"), a), "生成的文本");
  EXPECT_EQ(status.size(), 5u);
  EXPECT_EQ(transport->count("POST /upload/image"), 1u) << "only the first image";
  ASSERT_EQ(prompts.size(), 1u);
  const Json& wf = prompts[0];
  EXPECT_EQ(wf["3"], Json({{"class_type", "LoadImage"}, {"inputs", {{"image", "one.png"}}}}));
  EXPECT_EQ(wf["4"]["inputs"]["images"], Json::array({"3", 0}));
  EXPECT_EQ(wf["4"]["inputs"]["video_input"], true);
  EXPECT_EQ(wf["4"]["inputs"]["max_frames"], 1);
  EXPECT_EQ(wf["1"]["inputs"]["n_ctx"], LLM_N_CTX);
  EXPECT_EQ(wf["1"]["inputs"]["model"], LLM_MODELS["vl_abliterated_8b_q4"]["model"]);
  EXPECT_EQ(wf["5"]["inputs"]["text"], Json::array({"4", 0}));

  status.clear();
  LlmVisionArgs v;
  v.on_status = [&](const std::string& s) { status.push_back(s); };
  EXPECT_EQ(llm->run_llm_vision(path_str(dir / "two.png"), "这是谁", v), "生成的文本");
  EXPECT_EQ(status, (std::vector<std::string>{"📤 上传图片...", "📤 提交视觉识别工作流...", "⏳ 等待识别...",
                                              "📥 取回识别结果..."}));
  EXPECT_EQ(prompts.back()["1"]["inputs"]["model"], LLM_MODEL);
  Request last_upload;
  for (const auto& r : transport->requests())
    if (r.path == "/upload/image") last_upload = r;
  EXPECT_EQ(last_upload.parts[0].filename, "two.png");
  EXPECT_EQ(last_upload.parts[1].content, "true") << "overwrite on";
}

// The history reply that showed the end of the wait is the one the text is read from.
TEST_F(ComfyLlmRun, TheTextComesFromTheHistoryThatEndedTheWait) {
  write_file(dir / "one.png", "1");
  const std::function<std::string()> calls[] = {
      [&] { return llm->run_llm("写大纲"); },
      [&] { return llm->run_llm_chat(Json::array()); },
      [&] { return llm->run_llm_vision(path_str(dir / "one.png"), "这是谁"); },
  };
  auto history_requests = [&] {
    size_t n = 0;
    for (const auto& r : transport->requests()) n += r.path.rfind("/history/", 0) == 0;
    return n;
  };
  for (const auto& call : calls) {
    const size_t before = history_requests();
    EXPECT_EQ(call(), "生成的文本");
    EXPECT_EQ(history_requests() - before, 1u);
  }
}
