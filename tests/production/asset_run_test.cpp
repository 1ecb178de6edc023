// Asset runs end to end against the engine stand-in: editor-format fixture workflows
// loaded from a workflow folder, converted, filled in, queued, waited for, collected.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <opencv2/imgcodecs.hpp>

#include "base/errors.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "engine/comfyui_client.h"
#include "engine/llm_runner.h"
#include "engine/workflow_convert.h"
#include "engine_fixture.h"
#include "fake_engine/fake_engine.h"
#include "log_capture.h"
#include "production/assets/asset_run.h"

using namespace orvane::engine;

namespace orvane::production {
namespace {

using testing_support::LogCapture;

// The two names differ only in their fp4 and int4 parts; NunchakuModelFollowsTheGpu offers one or
// both of them and checks which one ends up in the prompt.
const char* kFp4 = "svdq-fp4_r128-qwen-image-lightning-8steps.safetensors";
const char* kInt4 = "svdq-int4_r128-qwen-image-lightning-8steps.safetensors";

// Each test gets its own object of this class, so the folder tree, the engine, the client and the
// runner's caches all start fresh. A test sets up the engine first, then calls run() and reads the
// outcome from the result, the status lines and the requests the engine recorded.
class AssetRun : public ::testing::Test {
 protected:
  // The order matters at the end: the engine must be running before make_stack(), which reads its
  // HTTP and socket addresses. The workflow folder is filled before either of them exists.
  void SetUp() override {
    // The random suffix gives test processes running side by side separate trees, so that one
    // TearDown cannot delete another's files.
    root_ = fs::temp_directory_path() / ("assetrun_" + random_hex(8));
    wf_dir_ = root_ / "ComfyUI" / "user" / "default" / "workflows";
    fs::create_directories(wf_dir_);
    fs::create_directories(root_ / "app");
    fs::create_directories(root_ / "media");
    // The copies get the same name prefix that entry() puts in front of a workflow name. A new
    // fixture has to be listed here too, or a run of it ends in the error for a workflow file that
    // does not exist.
    for (const char* f : {"image_flux2_refs", "image_nunchaku", "clip_ltx", "clip_wan", "clip_h3_ref2v"})
      fs::copy_file(fs::path(ORVANE_TEST_DATA) / "workflows" / (std::string(f) + ".json"),
                    wf_dir_ / (std::string("【软件专用】") + f + ".json"));
    fake::Options o;
    o.root = root_ / "engine";
    engine_ = std::make_unique<fake::FakeEngine>(o);
    stack_ = make_stack();
  }
  void TearDown() override {
    // The stack goes before the engine, so the client is destroyed while the server it talks to
    // still exists; the files go last, when neither is left to use them.
    stack_.reset();
    engine_.reset();
    // With an error code passed in, remove_all reports a failed removal there and does not throw
    // out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A client with the conversion, the language model and the asset run over it.
  struct Stack {
    Stack(const std::string& base_url, const std::string& ws_url, const fs::path& wf_dir, const fs::path& app_dir)
        : client(base_url, ws_url),
          convert(client),
          llm(client),
          runner(client, convert, llm.fn(), WorkflowStore(wf_dir, app_dir)) {}
    // C++ builds members in the order they are declared, whatever the initialiser list says. The
    // client has to stay first, because the other three are built from it, and the runner last,
    // because it takes all of them; destruction then runs the other way round.
    ComfyUIClient client;
    WorkflowConverter convert;
    LlmRunner llm;
    production::AssetRunner runner;
  };
  // Gives a second, independent set over the same engine and folders. The GPU test needs this,
  // since a runner that has already looked at one card would carry that knowledge into the next
  // case.
  std::unique_ptr<Stack> make_stack() {
    return std::make_unique<Stack>(engine_->base_url(), engine_->ws_url(), wf_dir_, root_ / "app");
  }
  // Writes a plain coloured picture and returns its path as a string, ready to be put into a
  // payload. cv::Mat takes rows first, so the height goes before the width.
  std::string image(const std::string& name, int w = 64, int h = 48) {
    const fs::path p = root_ / "media" / name;
    cv::imwrite(p.string(), cv::Mat(h, w, CV_8UC3, cv::Scalar(30, 120, 200)));
    return path_str(p);
  }
  static Json entry(const std::string& f) { return {{"workflow", std::string("【软件专用】") + f}}; }
  // Runs under the task name storyboard_image whichever workflow is given, the clips included.
  // Without a status vector the lines are dropped; with one, the callback keeps the bare pointer,
  // so the vector has to live until the run returns.
  Json run(const std::string& f, const Json& payload, std::vector<std::string>* status = nullptr) {
    return stack_->runner.run_asset_workflow("storyboard_image", entry(f), payload, nullptr,
                                       [status](const std::string& s) {
                                         if (status) status->push_back(s);
                                       });
  }
  // The asset prompts the engine received (language-model runs left out).
  std::vector<Json> submitted() {
    std::vector<Json> out;
    // These are requests, not accepted prompts: a submission that the engine refused is counted
    // too, in the order of arrival. The retry tests rely on this when they expect two entries for
    // one successful run.
    for (const auto& r : engine_->requests_to("/prompt")) {
      if (r.method != "POST") continue;
      Json body = r.json();
      bool llm = false;
      // One node of this class is enough to mark the whole prompt as a language-model run.
      for (const auto& [id, node] : body["prompt"].items()) llm = llm || node["class_type"] == "llama_cpp_instruct_adv";
      if (!llm) out.push_back(body["prompt"]);
    }
    return out;
  }

  fs::path root_, wf_dir_;
  std::unique_ptr<fake::FakeEngine> engine_;
  std::unique_ptr<Stack> stack_;
};

TEST_F(AssetRun, ImageAssetReturnsItsFiles) {
  // The answer is wrapped in quotation marks on purpose: the text checked in node 4 below has
  // none, so the run must have taken them off.
  engine_->set_llm_answer("\"A cat on a red sofa\"");
  std::vector<std::string> status;
  Json result = run("image_flux2_refs",
                    {{"positive_prompt", "一只猫在红色沙发上"},
                     {"negative_prompt", "blurry"},
                     {"seed", 7},
                     {"width", 512},
                     {"height", 384},
                     {"reference_images", {image("r1.png"), image("r2.png")}}},
                    &status);
  ASSERT_EQ(result.size(), 2u);
  const Json& files = result["files"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["type"], "image");
  const std::string name = files[0]["filename"];
  EXPECT_TRUE(fs::is_regular_file(engine_->output_dir() / path_from(jstr(files[0], "subfolder")) / path_from(name)));
  EXPECT_EQ(files[0]["url"], engine_->base_url() + "/view?filename=" + name + "&subfolder=&type=output");
  auto prompts = submitted();
  ASSERT_EQ(prompts.size(), 1u);
  const Json& p = prompts[0];
  EXPECT_EQ(p["4"]["inputs"]["text"], "A cat on a red sofa");
  EXPECT_EQ(p["5"]["inputs"]["text"], "blurry");
  EXPECT_EQ(p["50"]["inputs"]["seed"], 7);
  EXPECT_EQ(p["40"]["inputs"]["width"], 512);
  EXPECT_EQ(p["40"]["inputs"]["height"], 384);
  // An editor-format node carries its place in the execution order; a node in the prompt format
  // does not, so a leftover key would mean that the editor's data had been passed through
  // unconverted.
  EXPECT_FALSE(p["4"].contains("order"));
  // The uploaded images are in the engine's input folder under the names the nodes carry.
  for (const char* id : {"20", "21", "22"})
    EXPECT_TRUE(fs::is_regular_file(engine_->input_dir() / path_from(jstr(p[id]["inputs"], "image")))) << id;
  // The files come from the history of the prompt that ran.
  const std::string pid = result["prompt_id"];
  EXPECT_FALSE(engine_->requests_to("/history/" + pid).empty());
  const std::vector<std::string> want = {"📂 加载工作流: 【软件专用】image_flux2_refs", "✅ 节点校验通过（11 个节点）",
                                         "🔄 转换工作流格式...", "⚙️ 填入参数...",
                                         "📤 提交工作流...", "⏳ 等待生成完成...", "📥 取回产物...", "✅ 生成完成，1 个产物"};
  // Only the lines listed above are kept, so other status lines, such as progress, may come
  // between them. The comparison still fails when a listed line is missing, repeated or out of
  // order.
  std::vector<std::string> own;
  for (const auto& s : status)
    if (std::find(want.begin(), want.end(), s) != want.end()) own.push_back(s);
  EXPECT_EQ(own, want);
}

TEST_F(AssetRun, ClipAssetsReturnVideos) {
  engine_->set_h3_nodes(fake::H3Nodes::Vendor);  // the H3 fixture is written for the vendor pack's nodes
  struct Case {
    const char* workflow;
    Json payload;
  } cases[] = {
      {"clip_ltx", {{"positive_prompt", "rain"}, {"first_frame_path", image("f.png")}, {"last_frame_path", image("l.png")},
                    {"ltx_duration", 2}, {"ltx_fps", 12}, {"length", 25}, {"storyboard_engine", "ltx"}}},
      {"clip_wan", {{"positive_prompt", "镜头推进"}, {"image_path", image("s.png")}, {"length", 17}, {"storyboard_engine", "wan"}}},
      {"clip_h3_ref2v", {{"positive_prompt", "女孩回头"}, {"reference_images", {image("a.png"), image("b.png")}},
                         {"storyboard_engine", "h3_ref2va"}, {"h3_length", 25}, {"h3_steps", 4}}},
  };
  // The three runs share one engine and its request record is not cleared between them, so
  // prompts[0], [1] and [2] below follow the order of the cases.
  for (const auto& c : cases) {
    Json result = run(c.workflow, c.payload);
    ASSERT_EQ(result["files"].size(), 1u) << c.workflow;
    EXPECT_EQ(result["files"][0]["type"], "video") << c.workflow;
    const std::string name = result["files"][0]["filename"];
    EXPECT_TRUE(utf8::ends_with(name, ".mp4")) << name;
    EXPECT_TRUE(fs::is_regular_file(engine_->output_dir() / path_from(jstr(result["files"][0], "subfolder")) / path_from(name)))
        << c.workflow;
  }
  auto prompts = submitted();
  ASSERT_EQ(prompts.size(), 3u);
  // Node 12 takes ltx_duration, 2, and not the frame count, 25, which the same payload also
  // carries.
  EXPECT_EQ(prompts[0]["12"]["inputs"]["value"], 2);
  EXPECT_EQ(prompts[1]["8"]["inputs"]["length"], 17);
  EXPECT_FALSE(prompts[2].contains("3"));  // the unused reference slots are removed
  EXPECT_EQ(prompts[2]["7"]["inputs"]["length"], 25);
}

TEST_F(AssetRun, AMisdescribedClassIsReadAgainAfterTheEnginesRefusal) {
  // The first catalogue names the latent's width wrongly; the prompt built from it is refused
  // by the engine, whose catalogue read again describes it properly: one rebuild, one resend.
  testing_support::describe_class(*engine_, "EmptyFlux2LatentImage",
                                  R"({"EmptyFlux2LatentImage": {"input": {"required": {"w": ["INT", {}], "height": ["INT", {}],
                  "batch_size": ["INT", {}]}}, "output": ["LATENT"]}})", 1);
  engine_->set_llm_answer("a cat");
  std::vector<std::string> status;
  Json result = run("image_flux2_refs", {{"positive_prompt", "一只猫"}}, &status);
  EXPECT_EQ(result["files"].size(), 1u);
  // Exactly one such line: the rebuild happens, and it does not turn into a loop.
  EXPECT_EQ(std::count(status.begin(), status.end(), "⚠ 节点参数缺失，刷新缓存后重试..."), 1);
  // The rebuild finds the translation in the run's cache.
  EXPECT_EQ(engine_->llm_calls().size(), 1u);
  auto prompts = submitted();
  ASSERT_EQ(prompts.size(), 2u);
  // The payload has no width, so 1024 is not the caller's value; what counts is that it now stands
  // under the proper input name.
  EXPECT_EQ(prompts[1]["40"]["inputs"]["width"], 1024);
  EXPECT_FALSE(prompts[1]["40"]["inputs"].contains("w"));
}

TEST_F(AssetRun, ValuesWrittenIntoTheWorkflowStayWithinTheAdvertisedBounds) {
  // The minimum height is set to 256 so that the requested 128 falls below it, while the requested
  // width, 2304, lies above 2048. Both are multiples of the step (144 × 16 and 8 × 16), so only
  // the bounds can be the reason for a change.
  testing_support::describe_class(*engine_, "EmptyFlux2LatentImage", R"({"EmptyFlux2LatentImage": {"input": {"required": {
      "width": ["INT", {"default": 1024, "min": 16, "max": 2048, "step": 16}],
      "height": ["INT", {"default": 1024, "min": 256, "max": 2048, "step": 16}],
      "batch_size": ["INT", {"default": 1, "min": 1, "max": 4096}]}}, "output": ["LATENT"]}})");
  engine_->set_llm_answer("a cat");
  LogCapture log;
  Json result = run("image_flux2_refs", {{"positive_prompt", "一只猫"}, {"width", 2304}, {"height", 128}});
  EXPECT_EQ(result["files"].size(), 1u);
  auto prompts = submitted();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["40"]["inputs"]["width"], 2048);
  EXPECT_EQ(prompts[0]["40"]["inputs"]["height"], 256);
  // Each adjustment is logged once, with the node, the input, the value asked for and the value
  // used, so that a user can find out why the picture has another size.
  EXPECT_EQ(log.with("节点40(EmptyFlux2LatentImage) 的 width = 2304 超出引擎范围，改用 2048").size(), 1u) << log.text();
  EXPECT_EQ(log.with("的 height = 128 超出引擎范围，改用 256").size(), 1u) << log.text();
}

TEST_F(AssetRun, InputsStillMissingAfterTheRebuildFailTheRun) {
  // Two classes described with a required input nothing provides, for as long as the run lasts.
  for (const auto& [cls, body] : std::vector<std::pair<std::string, std::string>>{
           {"EmptyFlux2LatentImage",
            R"({"EmptyFlux2LatentImage": {"input": {"required": {"width": ["INT", {}], "height": ["INT", {}],
                "batch_size": ["INT", {}], "strength": ["FLOAT", {}]}}, "output": ["LATENT"]}})"},
           {"SaveImage", R"({"SaveImage": {"input": {"required": {"images": ["IMAGE"], "filename_prefix": ["STRING", {}],
                "quality": ["INT", {}], "dpi": ["INT", {}]}}, "output": []}})"}}) {
    // No count is given, so the rereading of the catalogue brings back the same description and
    // the rebuild cannot help.
    testing_support::describe_class(*engine_, cls, body);
  }
  std::vector<std::string> status;
  try {
    run("image_flux2_refs", {{"positive_prompt", "cat"}}, &status);
    // FAIL() records the failure and returns from the test without throwing, so the handler below
    // cannot mistake it for the expected error.
    FAIL() << "no error";
  } catch (const ComfyUIError& e) {
    // Every incomplete node is named in one message, nodes separated by semicolons and inputs by
    // commas, so that a user does not meet the gaps one run at a time.
    EXPECT_STREQ(e.what(), "工作流参数预检失败—节点40(EmptyFlux2LatentImage)缺少:strength; 节点70(SaveImage)缺少:quality,dpi");
    EXPECT_EQ(error_kind(e), engine::kEngineRefusal) << "the same prompt meets it again";
  }
  EXPECT_EQ(std::count(status.begin(), status.end(), "⚠ 预检发现参数缺失，刷新缓存后重新构建..."), 1);
  // The check comes before submission: even after the rebuild, no asset prompt has reached the
  // engine.
  EXPECT_TRUE(submitted().empty());
}

TEST_F(AssetRun, ValidationRefusalRebuildsAndSubmitsOnce) {
  // Here the catalogue is right from the start and the refusal is injected, so the engine's answer
  // alone has to set off the rebuild. The fault strikes one request and is then used up, which
  // lets the second submission through.
  fake::HttpFault fault;
  fault.method = "POST";
  fault.path = "/prompt";
  fault.status = 400;
  fault.content_type = "application/json";
  fault.body = R"({"error": {"type": "prompt_outputs_failed_validation", "message": "Prompt outputs failed validation",
                  "details": "Required input is missing: width"}, "node_errors": {}})";
  engine_->add_http_fault(fault);
  std::vector<std::string> status;
  Json result = run("image_flux2_refs", {{"positive_prompt", "cat"}}, &status);
  EXPECT_EQ(result["files"].size(), 1u);
  EXPECT_EQ(std::count(status.begin(), status.end(), "⚠ 节点参数缺失，刷新缓存后重试..."), 1);
  // The raw count works here because the prompt is already English: no translation run adds a
  // request of its own to this path.
  EXPECT_EQ(engine_->requests_to("/prompt").size(), 2u);  // refused, then the rebuilt one
  EXPECT_EQ(submitted().size(), 2u);
  EXPECT_FALSE(engine_->requests_to("/history/" + result["prompt_id"].get<std::string>()).empty());
  // Any other refusal is not retried.
  fault.status = 500;
  fault.body = R"({"error": {"type": "server_error", "message": "boom"}})";
  engine_->add_http_fault(fault);
  // The requests of the first half are still on record, so the second half is measured against
  // this count.
  const size_t before = engine_->requests_to("/prompt").size();
  try {
    run("image_flux2_refs", {{"positive_prompt", "cat"}});
    FAIL() << "no error";
  } catch (const ComfyUIError& e) {
    EXPECT_TRUE(utf8::starts_with(e.what(), "提交失败(500)")) << e.what();
  }
  EXPECT_EQ(engine_->requests_to("/prompt").size(), before + 1);
}

TEST_F(AssetRun, ExecutionErrorGivesTheShortChineseText) {
  fake::NodeScript script;
  script.error_type = "RuntimeError";
  script.error_message = "CUDA error: out of memory";
  // Long enough for the socket to be connected when the failure is reported; a run that
  // ended before that is read from the history, in that path's own form.
  script.delay = std::chrono::milliseconds(600);
  engine_->set_node_script("VAEDecode", script);
  try {
    run("clip_wan", {{"positive_prompt", "x"}, {"storyboard_engine", "wan"}});
    FAIL() << "no error";
  } catch (const ComfyUIError& e) {
    // The text names the node class that failed, taken from the engine's report, and replaces the
    // raw message about memory.
    EXPECT_STREQ(e.what(), "显存不足：ComfyUI 在 VAEDecode 节点用尽了显存。降低分辨率或时长，或关闭其他占用显存的程序后再点生成");
    EXPECT_EQ(e.short_message(), e.what());
    // The engine's own exception data is not lost with the short text; it stays in the full detail
    // for diagnosis.
    EXPECT_NE(e.full_detail().find("\"exception_type\": \"RuntimeError\""), std::string::npos);
  }
}

TEST_F(AssetRun, CancelWhileWaiting) {
  fake::NodeScript slow;
  // Three seconds in one node keep the run from finishing before the cancel question has been
  // asked a second time.
  slow.delay = std::chrono::milliseconds(3000);
  engine_->set_node_script("KSamplerAdvanced", slow);
  std::atomic<int> asked{0};
  try {
    // The first question is answered no (1 > 1 is false) and the second yes (2 > 1), so the run is
    // let past one check and stopped at a later one.
    stack_->runner.run_asset_workflow("storyboard_video", entry("clip_wan"), {{"positive_prompt", "x"}}, nullptr, nullptr,
                                [&] { return ++asked > 1; });
    FAIL() << "no error";
  } catch (const ComfyUIError& e) {
    EXPECT_STREQ(e.what(), "任务已被取消");
  }
  EXPECT_GT(asked.load(), 1);
}

// Following a prompt the engine already holds: its looks are paced by the runner's clock and
// its deadline (half an hour) is the clock's, so a prompt held past it ends in the time-out
// without that time going by.
TEST_F(AssetRun, FollowingAHeldPromptEndsByTheClock) {
  struct Case {
    const char* name;
    bool queued;  // a prompt is queued (else an id the engine never saw)
    bool held;    // the engine keeps it in its queue
    std::vector<double> pauses;
    std::string error;  // empty: the result
    const char* kind = "ComfyUIError";
  };
  const std::vector<Case> cases = {
      {"finished", true, false, {}, ""},
      {"unknown: looked at twice", false, false, {0.5}, "ComfyUI 任务已丢失（不在队列中，也不在历史记录中），请重新生成"},
      {"held past the deadline", true, true, {0.5, 0.5, 0.5, 0.5}, "等待 ComfyUI 任务超时: ", "TimeoutError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    // after the third look the clock is moved to half a second before the deadline
    clock.on_pause([&clock](double) {
      if (clock.pauses().size() == 3) clock.advance(1800 - 1.5 - 0.5);
    });
    // A separate runner, because the one in the stack was not given this clock. The clock is
    // declared first and so outlives it.
    AssetRunner runner(stack_->client, stack_->convert, stack_->llm.fn(), WorkflowStore(wf_dir_, root_ / "app"), clock);
    // The hold is set before the prompt is queued; the other way round, the engine could finish it
    // first and there would be nothing to wait for.
    engine_->hold_queue(c.held);
    std::string id = "no-such-prompt";
    if (c.queued) {
      auto [wf, node] = stack_->llm.build_llm_workflow("held");
      stack_->llm.fit_to_engine(wf);
      id = stack_->client.queue_prompt(wf).first;
      if (!c.held) {
        // Once the engine is idle the result is already there for the first look, so this case
        // expects no pause at all.
        ASSERT_TRUE(engine_->wait_idle(std::chrono::seconds(5)));
      }
    }
    const auto began = std::chrono::steady_clock::now();
    std::string error;
    try {
      const Json r = runner.follow_prompt(id);
      EXPECT_EQ(r["prompt_id"], id);
    } catch (const std::exception& e) {
      error = e.what();
      EXPECT_EQ(error_kind(e), c.kind);
    }
    // This measures real time, unlike the pauses: half an hour passes on the manual clock only.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    // The time-out text ends with the prompt's id, which for a queued prompt is known only now, so
    // it is added here and not in the table.
    const std::string want = std::string(c.kind) == "TimeoutError" ? c.error + id : c.error;
    EXPECT_EQ(error, want);
    EXPECT_EQ(clock.pauses(), c.pauses);
    // Releases the held prompt and lets it run out, so that the next case starts with an empty
    // queue.
    engine_->hold_queue(false);
    ASSERT_TRUE(engine_->wait_idle(std::chrono::seconds(5)));
  }
}

// A held prompt that finished while its history answer trickles is not taken for lost: once
// the queue no longer holds it, it is handed on to the listing of its outputs (which has tries
// of its own), without waiting out the slow read.
TEST_F(AssetRun, FollowingAPromptWhoseHistoryTricklesHandsItOn) {
  ManualClock clock;
  AssetRunner runner(stack_->client, stack_->convert, stack_->llm.fn(), WorkflowStore(wf_dir_, root_ / "app"), clock);
  auto [wf, node] = stack_->llm.build_llm_workflow("held");
  stack_->llm.fit_to_engine(wf);
  const std::string id = stack_->client.queue_prompt(wf).first;
  ASSERT_TRUE(engine_->wait_idle(std::chrono::seconds(5)));
  fake::HttpFault f;
  f.method = "GET";
  f.path = "/history/" + id;
  f.status = 0;
  // A count of -1 keeps the fault in place for every matching request until it is cleared, so
  // looking again cannot get a quick answer.
  f.times = -1;
  f.trickle = std::chrono::milliseconds(2000);
  engine_->add_http_fault(f);
  const auto began = std::chrono::steady_clock::now();
  Json r;
  // With RunOutputs::Later the runner returns the prompt's id without listing the files, which is
  // why the result has no files entry.
  EXPECT_NO_THROW(r = runner.follow_prompt(id, nullptr, nullptr, nullptr, RunOutputs::Later));
  EXPECT_EQ(jget(r, "prompt_id"), id);
  EXPECT_FALSE(r.contains("files"));
  // A trickled read would end by the transport's floor rate after 15 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(12));
  engine_->clear_http_faults();
}

TEST_F(AssetRun, NunchakuModelFollowsTheGpu) {
  struct Case {
    const char* gpu;
    std::vector<std::string> offered;
    std::string want;  // "" : the run fails for the missing file
  } cases[] = {
      {"cuda:0 NVIDIA GeForce RTX 5090 : cudaMallocAsync", {kFp4}, kFp4},
      {"cuda:0 NVIDIA GeForce RTX 4090 : cudaMallocAsync", {kFp4, kInt4}, kInt4},
      {"cuda:0 NVIDIA GeForce RTX 3060 : cudaMallocAsync", {kFp4}, ""},
  };
  for (const auto& c : cases) {
    fake::Device d;
    d.name = c.gpu;
    engine_->set_devices({d});
    engine_->set_model_files("diffusion_models", c.offered);
    // Clears the earlier cases' prompts, so that submitted() shows this run alone.
    engine_->clear_requests();
    auto fresh = make_stack();
    std::vector<std::string> status;
    try {
      fresh->runner.run_asset_workflow("storyboard_image", entry("image_nunchaku"),
                                {{"positive_prompt", "cat"}, {"storyboard_engine", "qwen"}}, nullptr,
                                [&](const std::string& s) { status.push_back(s); });
      // Reaching this line means the run succeeded, so a case that expects the missing-file error
      // fails here.
      ASSERT_FALSE(c.want.empty()) << c.gpu;
      auto prompts = submitted();
      ASSERT_EQ(prompts.size(), 1u);
      EXPECT_EQ(prompts[0]["1"]["inputs"]["model_name"], c.want) << c.gpu;
      // The line tells of a switch, so it appears for the 4090, which is moved to the INT4 file,
      // and not for the 5090, which stays with FP4.
      EXPECT_EQ(std::count(status.begin(), status.end(), "🔧 检测到非50系显卡，已切换INT4量化模型"), c.want == kInt4 ? 1 : 0);
    } catch (const ComfyUIError& e) {
      ASSERT_TRUE(c.want.empty()) << c.gpu << ": " << e.what();
      // The 3060 is offered only the FP4 file and must not fall back to it: the run stops with a
      // message naming the card's series, before any asset prompt is sent.
      EXPECT_EQ(e.short_message(), "缺少INT4模型（30系显卡需要）");
      EXPECT_TRUE(submitted().empty());
    }
  }
}

// Before anything is queued the workflow's node types are compared with the engine's node
// list: missing ones fail the run by name; a list that cannot be read skips the check.
TEST_F(AssetRun, NodeCheckBeforeSubmit) {
  engine_->set_llm_answer("\"A cat\"");
  const Json payload = {{"positive_prompt", "猫"}, {"reference_images", {image("r1.png")}}};
  auto node_list = [&](int status, const Json& body) {
    // The previous case's fault has no end of its own, so it has to be removed before the new one
    // is added.
    engine_->clear_http_faults();
    fake::HttpFault f;
    f.method = "GET";
    f.path = "/object_info";
    f.status = status;
    // A string is sent as it stands, so "boom" arrives as text that is not valid JSON; anything
    // else is serialised. The array case is valid JSON with status 200, and only its shape is
    // wrong.
    f.body = body.is_string() ? body.get<std::string>() : body.dump();
    f.content_type = "application/json";
    f.times = -1;
    engine_->add_http_fault(f);
  };
  // The engine lists every type of the workflow but four.
  Json offered = Json::object();
  for (const char* t : {"CLIPLoader", "CLIPTextEncode", "KSampler", "LoadImage", "SaveImage", "VAEDecode", "VAELoader"})
    offered[t] = Json::object();
  struct Case {
    const char* name;
    int status;
    Json body;
    const char* error;        // none: the run goes on
    const char* status_line;  // the one after loading, when the run goes on
  } cases[] = {
      {"four missing", 200, offered,
       "工作流 【软件专用】image_flux2_refs 缺失节点: EmptyFlux2LatentImage, ReferenceLatent, UNETLoader, VAEEncode", nullptr},
      {"list refused", 500, "boom", nullptr, "⚠️ 获取 ComfyUI 节点列表失败，跳过节点校验: "},
      {"list not a map", 200, Json::array({"KSampler"}), nullptr, "⚠️ 获取 ComfyUI 节点列表失败，跳过节点校验: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node_list(c.status, c.body);
    stack_->client.forget_catalogue();  // an engine of another node list
    engine_->clear_requests();
    std::vector<std::string> status;
    try {
      run("image_flux2_refs", payload, &status);
      EXPECT_EQ(c.error, nullptr);
    } catch (const ComfyUIError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.error);
      EXPECT_EQ(error_kind(e), engine::kEngineRefusal);
    }
    if (c.error) {
      EXPECT_TRUE(submitted().empty());
      // The loading line is the only one, so the check stops the run before the conversion begins.
      EXPECT_EQ(status, std::vector<std::string>{"📂 加载工作流: 【软件专用】image_flux2_refs"});
    } else {
      EXPECT_EQ(submitted().size(), 1u);
      ASSERT_GE(status.size(), 2u);
      // Only the beginning is compared, because the reason for the failure follows it and differs
      // between the two cases.
      EXPECT_EQ(status[1].rfind(c.status_line, 0), 0u) << status[1];
      EXPECT_EQ(status[2], "🔄 转换工作流格式...");
    }
  }
}

TEST_F(AssetRun, EntriesWithoutAFile) {
  struct Case {
    Json entry;
    const char* message;
  } cases[] = {
      {Json::object(), "任务 storyboard_image 无工作流文件"},
      {{{"workflow", ""}}, "任务 storyboard_image 无工作流文件"},
      {{{"workflow", "<builtin_llm>"}}, "任务 storyboard_image 无工作流文件"},
      {{{"workflow", "不存在的工作流"}}, "工作流文件不存在: 不存在的工作流"},
      {{{"workflow", "../../../etc/passwd"}}, "工作流文件不存在: ../../../etc/passwd"},
  };
  for (const auto& c : cases) {
    try {
      // An absent name, an empty one and the <builtin_llm> marker all count as having no file. A
      // name that climbs out of the workflow folder gets the same answer as one that does not
      // exist, which gives away nothing about the path.
      stack_->runner.run_asset_workflow("storyboard_image", c.entry, Json::object());
      FAIL() << c.entry.dump();
    } catch (const ComfyUIError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_TRUE(engine_->requests_to("/prompt").empty());
  // A group the workflow lacks fails in the conversion.
  try {
    stack_->runner.run_asset_workflow("storyboard_image", {{"workflow", "【软件专用】clip_wan"}, {"activate_group", "没有"}},
                                Json::object());
    FAIL();
  } catch (const ComfyUIError& e) {
    EXPECT_STREQ(e.what(), "未找到 Group: 没有");
  }
}

TEST_F(AssetRun, FreshCachesAndTheirStores) {
  production::AssetRunner& r = stack_->runner;
  EXPECT_FALSE(r.blackwell_cache().has_value());
  EXPECT_FALSE(r.blackwell_detected());
  EXPECT_FALSE(r.nunchaku_models_cache().has_value());
  EXPECT_FALSE(r.cached_translation("abc"));
  r.store_translation("abc", "");
  EXPECT_FALSE(r.cached_translation("abc")) << "empty translations are not kept";
  r.store_translation("abc", "hello");
  EXPECT_EQ(r.cached_translation("abc"), "hello");
  // An empty value is stored as a result in its own right: detection then counts as done, which
  // keeps "asked, but could not tell" apart from "not asked yet".
  r.store_blackwell(std::nullopt);
  EXPECT_TRUE(r.blackwell_detected());
  // Covers the cache lookups and stores above as well: none of them contacts the engine.
  EXPECT_TRUE(engine_->requests().empty()) << "construction sends nothing";
}

}  // namespace
}  // namespace orvane::production
