// The toolbox routes over real HTTP against the engine stand-in: catalogue and forms, the
// streamed and workflow-only runs with their faults, the stop, the chat and the text tools.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "base/url.h"
#include "base/utf8.h"
#include "tool_run_fixture.h"

namespace orvane::tools {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const char* kFlux2Image = "【软件专用】Flux2单图生图.json";

class ToolRoutesTest : public ToolRunTest {
 protected:
  // Waits until a toolbox run has a prompt registered and the engine runs it.
  std::string wait_running_prompt() {
    // At most 400 rounds with 25 ms between them, so about 10 s of sleeping. Both conditions are
    // needed, because a prompt can be registered before the engine starts it, and a stop sent in
    // that gap would test a pending prompt and not a running one.
    for (int i = 0; i < 400; ++i) {
      auto ids = runs->prompts();
      if (!ids.empty()) {
        Json q = client->get_queue_status();
        for (const auto& t : q["running_tasks"])
          if (jget(t, "prompt_id") == ids.front()) return ids.front();
      }
      std::this_thread::sleep_for(25ms);
    }
    // ADD_FAILURE marks the test as failed without leaving it, so the caller gets an empty id and
    // still reaches the join of its run thread.
    ADD_FAILURE() << "no running tool prompt";
    return "";
  }
  // Later posts overwrite earlier ones, so this gives the last prompt posted since the requests
  // were cleared, or null if there was none. Clear the requests before a run whose prompt is to be
  // read, or a prompt of an earlier run may be returned.
  Json submitted_prompt() {
    Json last;
    // The method is checked because `/prompt` can also be asked with a GET, which carries no
    // prompt to read.
    for (const auto& q : engine->requests_to("/prompt"))
      if (q.method == "POST") last = q.json()["prompt"];
    return last;
  }
  // Each comparison adds 1 or 0, so the result is the number of nodes of exactly that class.
  static int count_class(const Json& prompt, const std::string& cls) {
    int n = 0;
    for (const auto& [id, node] : prompt.items()) n += node["class_type"] == cls;
    return n;
  }
};

TEST_F(ToolRoutesTest, CatalogueFormsAndStopReplies) {
  auto r = web.get_t("/api/tools");
  ASSERT_EQ(r.status, 200);
  Json tools = parse_json(r.body)["tools"];
  // The chat is a tool that can be run but is not listed, so it is not among the 19, and its form
  // is answered with 404 like that of an unknown tool.
  EXPECT_EQ(tools.size(), 19u);
  for (const auto& t : tools) EXPECT_NE(t["id"], "llm_chat");

  r = web.get_t("/api/tools/llm_chat/params");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(parse_json(r.body)["error"], "未知工具");

  r = web.get_t("/api/tools/video_concat/params");
  ASSERT_EQ(r.status, 200);
  Json body = parse_json(r.body);
  const Json defaults = get_default_params("video_concat");
  // The equal sizes rule out extra keys and the loop below rules out missing or changed ones, so
  // together they compare the whole set of defaults.
  EXPECT_EQ(body["defaults"].size(), defaults.size());
  for (const auto& [k, v] : defaults.items()) EXPECT_EQ(body["defaults"][k], v) << k;
  EXPECT_EQ(body["meta"]["name"], "视频合并");

  // With the engine unreachable the stop must still answer 200 and mark the runs as cancelled: the
  // reply does not depend on the engine hearing of it.
  engine->go_offline();
  r = web.post_t("/api/tools/stop", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parse_json(r.body)["message"], "工具任务停止请求已发送");
  EXPECT_TRUE(runs->cancelled());
  engine->go_online();
}

// Tools × faults: every stream ends with one `done` right after its one outcome.
TEST_F(ToolRoutesTest, FaultsEndEveryStreamOnce) {
  // `arrange` runs after the loop has reset the common state, so it alone sets up the fault.
  // `error` is the start of the expected message, not all of it: the engine_error row leaves open
  // what follows its last colon.
  struct Case {
    std::string name, tool;
    std::function<void()> arrange;
    std::string error;  // empty: a result
  };
  // A workflow in the canvas form, with `nodes`, `links` and `widgets_values`, holding a single
  // loader that names an fp4 model file.
  const Json nunchaku = {
      {"nodes",
       {{{"id", 1}, {"type", "NunchakuQwenImageDiTLoader"}, {"mode", 0}, {"inputs", Json::array()},
         {"outputs", Json::array({{{"name", "MODEL"}, {"type", "MODEL"}, {"links", Json::array()}}})},
         {"widgets_values", {"svdq-fp4_r32-qwen-image.safetensors", "auto", 1, "disable"}}}}},
      {"links", Json::array()}};
  // The offline rows use a known tool, an unknown one and the chat to show that the engine check
  // comes before the lookup of the name: `nope` is reported as offline while the engine is down
  // and as unknown once it is up. The order of rows matters, since the workflow file removed by
  // missing_file is not put back; every later `flux2_image` row puts its own workflow first.
  std::vector<Case> cases = {
      {"offline", "upscale", [this] { engine_up = false; }, "ComfyUI 未运行，请先启动 ComfyUI"},
      {"offline_unknown", "nope", [this] { engine_up = false; }, "ComfyUI 未运行，请先启动 ComfyUI"},
      {"offline_chat", "llm_chat", [this] { engine_up = false; }, "ComfyUI 未运行，请先启动 ComfyUI"},
      {"unknown", "nope", [] {}, "未知工具: nope"},
      {"composite_on_run_route", "batch_storyboard", [] {}, ""},
      {"missing_file", "flux2_image", [this] { fs::remove(app_dir / "workflows" / path_from(kFlux2Image)); },
       std::string("工作流文件不存在: ") + kFlux2Image},
      {"empty_conversion", "flux2_image",
       [this] { put_workflow(kFlux2Image, {{"nodes", Json::array()}, {"links", Json::array()}}); }, "工作流转换失败"},
      {"nunchaku_rtx3060", "flux2_image",
       [&] {
         // The engine reports a 30-series card and lists only the fp4 file, so the run ends by
         // naming the missing INT4 model. The loop below has no step that undoes the devices or
         // the model files, so they are still set for the rows that follow.
         put_workflow(kFlux2Image, nunchaku);
         fake::Device d;
         d.name = "cuda:0 NVIDIA GeForce RTX 3060 : cudaMallocAsync";
         engine->set_devices({d});
         engine->set_model_files("diffusion_models", {"svdq-fp4_r32-qwen-image.safetensors"});
       },
       "缺少INT4模型（30系显卡需要）"},
      {"engine_error", "flux2_image",
       [this] {
         put_workflow(kFlux2Image, load_and("SaveImage"));
         fake::NodeScript s;
         s.error_type = "RuntimeError";
         s.error_message = "显存不足";
         engine->set_node_script("SaveImage", s);
       },
       "任务失败: 执行失败(error): "},
      {"temp_only", "flux2_image", [this] { put_workflow(kFlux2Image, load_and("PreviewImage")); },
       "任务完成但未获取到输出文件"},
      {"success", "flux2_image", [this] { put_workflow(kFlux2Image, load_and("SaveImage", "结果 图/a")); }, ""},
  };
  // A filled prompt and a real image satisfy the checks on prompt and input, which leaves the
  // row's own fault as the thing that ends the run.
  const Json prompted = {{"params", {{"positive_prompt", "海边的灯塔"}}},
                         {"files", Json::array({{{"path", upload_image("photo.png")}, {"type", "image"}}})}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What a row may have changed is put back before the next one is arranged: the engine's state,
    // its node scripts and the workflow folder.
    engine_up = true;
    engine->clear_node_scripts();
    engine->clear_requests();
    fs::remove_all(workflow_dir);
    fs::create_directories(workflow_dir);
    c.arrange();
    if (c.name == "composite_on_run_route") {
      // the workflow-only route knows workflow tools only
      auto msgs = stream(c.tool, prompted, "run");
      expect_well_ended(msgs);
      EXPECT_EQ(msgs[msgs.size() - 2]["message"], "未知工具: batch_storyboard");
      // This row's `error` is empty, so the shared checks below would demand a result from it.
      continue;
    }
    for (const char* route : {"run_stream", "run"}) {
      SCOPED_TRACE(route);
      // Cleared once more for each route, because the `/free` count below is meant for one run
      // only.
      engine->clear_requests();
      auto msgs = stream(c.tool, prompted, route);
      EXPECT_EQ(last_content_type, "text/event-stream");
      expect_well_ended(msgs);
      // The engine check is announced first whatever the fault, even when the engine is down or
      // the tool is unknown.
      EXPECT_EQ(msgs.front()["message"], "🔍 检查 ComfyUI 是否在线...");
      const Json& outcome = msgs[msgs.size() - 2];
      if (c.error.empty()) {
        // An ASSERT, because the lines below read `filename` and `url`, which an error message
        // would not give them.
        ASSERT_EQ(outcome["type"], "result") << outcome.dump();
        // The two routes differ in their result: `run_stream` includes a `text` key and `run`
        // leaves it out.
        EXPECT_EQ(outcome.contains("text"), std::string(route) == "run_stream");
        // A finished run asks the engine to free its memory exactly once; the error branch below
        // expects no such request.
        EXPECT_EQ(engine->requests_to("/free").size(), 1u);
        const std::string name = outcome["filename"];
        // The save prefix is `结果 图/a`: the part before the slash becomes the subfolder and the
        // file name begins with `a_`.
        EXPECT_TRUE(utf8::starts_with(name, "a_")) << name;
        EXPECT_EQ(outcome["primary"]["subfolder"], "结果 图");
        const std::string url = outcome["url"];
        EXPECT_TRUE(utf8::starts_with(url, client->base_url() + "/view?")) << url;
        // The subfolder holds a space and Chinese characters, so this fails if the address is
        // built without escaping them: after decoding, the three values must be exactly the ones
        // in the message.
        EXPECT_EQ(testing_support::query_of(url),
                  (std::map<std::string, std::string>{{"filename", name}, {"subfolder", "结果 图"}, {"type", "output"}}));
        // the engine serves the file at that address
        httplib::Client view(client->base_url());
        // The client already holds the host, so the base address is cut off and only the path with
        // its query is requested.
        const auto got = view.Get(url.substr(client->base_url().size()));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, 200);
      } else {
        ASSERT_EQ(outcome["type"], "error") << outcome.dump();
        EXPECT_TRUE(utf8::starts_with(outcome["message"].get<std::string>(), c.error)) << outcome.dump();
        EXPECT_TRUE(engine->requests_to("/free").empty());
      }
    }
  }
}

TEST_F(ToolRoutesTest, UpscaleGroupsAndFlux2ImageCount) {
  const std::string photo = upload_image("photo.png");
  const std::string clip = make_clip(app_dir / "tool_uploads" / "clip.mp4", 1);
  // Clearing before the run ties the returned prompt to this run, so the counts below cannot come
  // from the one before.
  auto run = [&](const Json& params, const Json& files) {
    engine->clear_requests();
    auto msgs = stream("upscale", {{"params", params}, {"files", files}});
    expect_well_ended(msgs);
    return submitted_prompt();
  };
  // In video mode just the video loader is left in the prompt, so the engine is not asked to load
  // an image that was not given.
  Json p = run({{"mode", "video"}}, Json::array({{{"path", clip}, {"type", "video"}}}));
  EXPECT_EQ(count_class(p, "VHS_LoadVideo"), 1);
  EXPECT_EQ(count_class(p, "LoadImage"), 0);
  // Without a `mode` the image group is used. The second file has an empty path and no type; it is
  // tolerated and adds no second loader.
  p = run(Json::object(), Json::array({{{"path", photo}, {"type", "image"}}, {{"path", ""}}}));
  EXPECT_EQ(count_class(p, "VHS_LoadVideo"), 0);
  EXPECT_EQ(count_class(p, "LoadImage"), 1);
  // With `both` the two groups are kept, so the prompt must have more nodes than the image group
  // alone, here even though only a photo is sent.
  Json all = run({{"mode", "both"}}, Json::array({{{"path", photo}, {"type", "image"}}}));
  EXPECT_GT(all.size(), p.size());

  // ref_count picks the 7-, 5- or 6-image workflow
  std::map<std::string, size_t> loaders;
  // A count of 8 takes the 7-image workflow, 5 takes the 5-image one, and `x`, which is no number,
  // falls back to the 6-image one.
  for (const auto& [count, file] : std::vector<std::pair<Json, const char*>>{
           {8, FLUX2_MULTI_CHARACTER_7}, {5, FLUX2_MULTI_CHARACTER_5}, {"x", FLUX2_MULTI_CHARACTER_6}}) {
    engine->clear_requests();
    auto msgs = stream("flux2_multi_character", {{"params", {{"ref_count", count}, {"positive_prompt", "两人同框"}}},
                                                 {"files", Json::array({{{"path", photo}, {"type", "image"}}})}});
    expect_well_ended(msgs);
    // The expected number of loaders comes from converting the workflow file itself, so the test
    // keeps holding when the file's nodes are edited.
    Json expected = converter->ui_to_api(store.read_workflow_json(file));
    EXPECT_EQ(count_class(submitted_prompt(), "LoadImage"), count_class(expected, "LoadImage")) << file;
  }
}

TEST_F(ToolRoutesTest, ToolRunsKeepWrittenValuesWithinTheAdvertisedBounds) {
  // An engine whose sampler takes at most 5 steps (its default within them).
  Json sampler = client->object_info("KSampler");
  // An input is described as a type followed by its options, so index 1 is the options object that
  // holds `max` and `default`.
  sampler["KSampler"]["input"]["required"]["steps"][1]["max"] = 5;
  sampler["KSampler"]["input"]["required"]["steps"][1]["default"] = 4;
  testing_support::describe_class(*engine, "KSampler", dumps(sampler));
  const std::string photo = upload_image("photo.png");
  engine->clear_requests();
  // The form accepts 30 steps, but the engine advertises at most 5, so the value is lowered to 5
  // when written and the run is not refused.
  expect_well_ended(stream("upscale", {{"params", {{"steps", 30}}}, {"files", Json::array({{{"path", photo}, {"type", "image"}}})}}));
  const Json p = submitted_prompt();
  // Without exactly one sampler the loop below could pass without having compared anything.
  ASSERT_EQ(count_class(p, "KSampler"), 1) << p.dump();
  for (const auto& [id, node] : p.items()) {
    if (node["class_type"] == "KSampler") {
      EXPECT_EQ(node["inputs"]["steps"], 5);
    }
  }
}

// An H3 tool gets the stages' pre-check: a node lacking a required input is reported in the
// stages' words and nothing is sent.
TEST_F(ToolRoutesTest, H3ToolsAreCheckedBeforeTheyAreSent) {
  Json i2v = client->object_info("MiniMaxH3ImageToVideo");
  // Adds a required input that the tool's workflow does not fill. The advertised default of 1.0
  // does not count as a value, so the check still reports `motion` as missing, with the node's id
  // and class.
  i2v["MiniMaxH3ImageToVideo"]["input"]["required"]["motion"] = Json::array({"FLOAT", {{"default", 1.0}}});
  testing_support::describe_class(*engine, "MiniMaxH3ImageToVideo", dumps(i2v));
  const std::string photo = upload_image("photo.png");
  engine->clear_requests();
  const auto msgs = stream("h3_i2v", {{"files", Json::array({{{"path", photo}, {"type", "image"}}})}});
  expect_well_ended(msgs);
  const Json* error = find_type(msgs, "error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ((*error)["message"], "工作流参数预检失败—节点30(MiniMaxH3ImageToVideo)缺少:motion");
  // Only a POST would submit a prompt, so other requests to this path are allowed.
  for (const auto& q : engine->requests_to("/prompt")) EXPECT_NE(q.method, "POST") << q.body;
}

TEST_F(ToolRoutesTest, RequestBodies) {
  // lenient stream body: nothing, not JSON, empty values
  for (const std::string body : {"", "not json", "[]", "0", "null"}) {
    auto msgs = stream("nope", body.empty() ? Json("") : Json(body));
    EXPECT_EQ(last_status, 200) << body;
    expect_well_ended(msgs);
  }
  // values of the wrong kind are refused
  stream("nope", Json("[1]"));
  // The refusal shows in the HTTP status, so there is no stream to check, only `last_status`.
  EXPECT_EQ(last_status, 400);
  stream("nope", Json(R"({"files": 3})"));
  EXPECT_EQ(last_status, 400);
  stream("nope", Json(R"({"params": 3})"));
  EXPECT_EQ(last_status, 400);
  // strict workflow-only body
  stream("nope", Json(""), "run");
  // The empty body that `run_stream` accepts is refused on `run`, as is text that does not parse.
  EXPECT_EQ(last_status, 400);
  stream("nope", Json("{bad"), "run");
  EXPECT_EQ(last_status, 400);
  stream("nope", Json("[1]"), "run");
  EXPECT_EQ(last_status, 400);
  // An empty object is enough for the strict route; the unknown name then becomes an error in the
  // stream, not in the status.
  auto msgs = stream("nope", Json("{}"), "run");
  EXPECT_EQ(last_status, 200);
  expect_well_ended(msgs);
}

TEST_F(ToolRoutesTest, RefusedUploadPaths) {
  fs::create_directories(folder.path / "outside");
  webtest::write(folder.path / "outside" / "secret.png", "x");
  // The link itself lies in the upload folder and only its target is outside, so a check that
  // looked at the path without resolving the link would let it through.
  fs::create_symlink(folder.path / "outside" / "secret.png", app_dir / "tool_uploads" / "link.png");
  put_workflow(kFlux2Image, load_and("SaveImage"));
  // Three ways out of the upload folder: an absolute path elsewhere, a link, and a path that
  // begins in the folder and climbs out with `..`.
  for (const std::string& path : {std::string("/etc/passwd"), path_str(app_dir / "tool_uploads" / "link.png"),
                                 path_str(app_dir / "tool_uploads") + "/../../outside/secret.png"}) {
    for (const char* tool : {"flux2_image", "llm_chat"}) {
      SCOPED_TRACE(path + " " + tool);
      engine->clear_requests();
      auto msgs = stream(tool, {{"params", {{"positive_prompt", "灯塔"}}}, {"files", {{{"path", path}, {"type", "image"}}}}});
      expect_well_ended(msgs);
      EXPECT_TRUE(utf8::starts_with(msgs[msgs.size() - 2]["message"].get<std::string>(), "❌ 文件不在允许的目录中: "));
      // The refusal has to come before any transfer: neither the file nor a prompt may have
      // reached the engine.
      EXPECT_TRUE(engine->requests_to("/upload/image").empty());
      EXPECT_TRUE(engine->requests_to("/prompt").empty());
    }
  }
}

// The names replies give files (inside the program's folder, inside the engine's input and output
// folders) are files a run takes; a name leading out of those folders is refused all the same.
TEST_F(ToolRoutesTest, FilesNamedAsRepliesNameThem) {
  // Real PNG bytes are written because the content of an input is checked too, and a dummy text
  // would be refused for that reason instead.
  webtest::write(comfy_dir / "output" / "sub" / "made.png", png_bytes());
  webtest::write(comfy_dir / "input" / "given.png", png_bytes());
  upload_image("face.png");
  webtest::write(folder.path / "outside.png", png_bytes());
  struct Case {
    std::string path;
    bool taken;
  };
  // The last two rows begin with an allowed folder name and then leave it, so comparing the front
  // of the path is not enough to accept a file.
  for (const Case& c : std::vector<Case>{{"output/sub/made.png", true},
                                        {"input/given.png", true},
                                        {"tool_uploads/face.png", true},
                                        {"output/../../outside.png", false},
                                        {"tool_uploads/../../outside.png", false}}) {
    SCOPED_TRACE(c.path);
    engine->clear_requests();
    auto msgs = stream("llm_chat", {{"files", {{{"path", c.path}, {"type", "image"}}}}});
    expect_well_ended(msgs);
    // An accepted image is passed to the engine exactly once, which shows the short name was
    // resolved to the real file; a refused one is not sent at all.
    EXPECT_EQ(engine->requests_to("/upload/image").size(), c.taken ? 1u : 0u);
    if (!c.taken) {
      EXPECT_TRUE(utf8::starts_with(msgs[msgs.size() - 2]["message"].get<std::string>(), "❌ 文件不在允许的目录中: "));
    }
  }
}

// A stop interrupts only the toolbox's own prompt; another client's queued prompt goes on.
TEST_F(ToolRoutesTest, StopIsAimedAtToolPrompts) {
  put_workflow(kFlux2Image, load_and("SaveImage"));
  fake::NodeScript slow;
  // The delay keeps the tool's prompt running long enough for the other client to queue its own
  // and for the stop to arrive in between.
  slow.delay = 20s;
  engine->set_node_script("SaveImage", slow);
  // Filled by the run thread, so it must not be read until that thread has been joined.
  std::vector<Json> msgs;
  const Json files = Json::array({{{"path", upload_image("photo.png")}, {"type", "image"}}});
  std::thread run([&] { msgs = stream("flux2_image", {{"params", {{"positive_prompt", "灯塔"}}}, {"files", files}}); });
  // Waiting for the engine to run the prompt guarantees that the stop meets a running prompt and
  // that the other client's prompt is queued behind it.
  const std::string tool_prompt = wait_running_prompt();

  auto other = testing_support::client_on(*engine);
  engine::LlmRunner other_llm(*other);
  Json other_wf = other_llm.build_llm_workflow("hello").first;
  other_llm.fit_to_engine(other_wf);
  auto [other_id, other_client] = other->queue_prompt(other_wf);

  auto r = web.post_t("/api/tools/stop", "");
  EXPECT_EQ(r.status, 200);
  run.join();
  expect_well_ended(msgs);
  EXPECT_EQ(msgs[msgs.size() - 2]["type"], "error");

  EXPECT_FALSE(engine->requests_to("/interrupt").empty());
  // A cleared queue would also take the other client's prompt, so a POST here may only delete, and
  // only the tool's own id.
  for (const auto& q : engine->requests_to("/queue")) {
    if (q.method != "POST") continue;
    EXPECT_FALSE(q.json().contains("clear")) << q.body;
    EXPECT_EQ(q.json()["delete"], Json::array({tool_prompt})) << q.body;
  }
  // The proof that the stop was aimed: the prompt queued by the other client still runs to its
  // end.
  EXPECT_TRUE(other->wait_for_completion(other_id, other_client));
  EXPECT_TRUE(runs->prompts().empty());
}

// A tool run whose prompt the engine stops holding (its queue cleared by another client, or an
// id the engine answered but never queued) ends with the reason, well within a minute, and
// leaves no prompt registered; a run that outlasts its deadline is stopped, aimed at its prompt.
TEST_F(ToolRoutesTest, ARunWhosePromptTheEngineNoLongerHoldsEndsWithAReason) {
  put_workflow(kFlux2Image, load_and("SaveImage"));
  const std::string vanished = "ComfyUI 的队列中已没有这个任务（可能被清空），工具任务已结束，请重新运行";
  struct Case {
    const char* name;
    bool cleared;  // else never queued
  };
  for (const Case c : {Case{"cleared by another client", true}, Case{"answered, never queued", false}}) {
    SCOPED_TRACE(c.name);
    // Holding the queue keeps the prompt pending, so that another client can clear it. In the
    // other row the queue moves freely, and the engine answers one prompt with an id without ever
    // queueing it.
    engine->hold_queue(c.cleared);
    if (!c.cleared) engine->forget_prompts(1);
    std::vector<Json> msgs;
    const auto t0 = std::chrono::steady_clock::now();
    const Json files = Json::array({{{"path", upload_image("photo.png")}, {"type", "image"}}});
    std::thread run([&] { msgs = stream("flux2_image", {{"params", {{"positive_prompt", "a lighthouse"}}}, {"files", files}}); });
    if (c.cleared) {
      bool pending = false;
      // Clearing too early would remove nothing and the prompt would be queued afterwards, so the
      // loop waits until the registered id shows among the pending tasks, with up to 400 pauses of
      // 10 ms, about 4 s.
      for (int i = 0; i < 400 && !pending; ++i) {
        const auto ids = runs->prompts();
        const Json q = client->get_queue_status();
        for (const auto& t : q["pending_tasks"]) pending = pending || (!ids.empty() && jget(t, "prompt_id") == ids.front());
        if (!pending) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(pending);
      auto other = testing_support::client_on(*engine);
      EXPECT_TRUE(other->clear_queue().first);
    }
    run.join();
    expect_well_ended(msgs);
    EXPECT_EQ(msgs[msgs.size() - 2]["message"], vanished);
    // The clock starts before the image is uploaded, so the 10 s cover the whole run, including
    // the wait for the prompt to become pending.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_TRUE(runs->prompts().empty());
  }
  engine->hold_queue(false);
}

// A run whose prompt the engine holds past the run's deadline is stopped: its prompt is taken
// out of the queue, and the page is told why.
TEST_F(ToolRoutesTest, ARunPastItsDeadlineIsStopped) {
  // A runner of its own with a deadline of 1 second, sharing the fixture's services and `runs`, so
  // the timeout is reached quickly without changing the options of the routes.
  ToolRunOptions o = options(web.port);
  o.run_timeout = 1;
  ToolRunner runner(services(), *runs, o);
  put_workflow(kFlux2Image, load_and("SaveImage"));
  // A held queue never starts the prompt, so the deadline is the only thing that can end this run.
  engine->hold_queue(true);
  std::vector<Json> msgs;
  runner.run_workflow(RunKind::Stream, "flux2_image", effective_params("flux2_image", {{"positive_prompt", "a lighthouse"}}),
                      Json::array(), [&](const Json& m) { msgs.push_back(m); });
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back()["type"], "error");
  EXPECT_EQ(msgs.back()["message"], "等待 ComfyUI 超时（1秒），工具任务已停止");
  // Reporting the timeout is not enough: the prompt would stay in the held queue and run once it
  // is released.
  EXPECT_TRUE(client->get_queue_status()["pending_tasks"].empty()) << "its prompt was deleted";
  engine->hold_queue(false);
}

TEST_F(ToolRoutesTest, ChatChunksAndConversions) {
  engine->set_llm_answer("一二三四五六七八九十abcdefg");  // 17 characters
  auto msgs = stream("llm_chat", {{"params", {{"messages", {{{"role", "user"}, {"content", "你好"}}}}}}});
  expect_well_ended(msgs);
  std::vector<std::string> chunks;
  for (const auto& m : msgs)
    if (m["type"] == "chunk") chunks.push_back(m["text"]);
  // The answer is cut every 8 characters, not bytes: 17 characters give 8, 8 and 1, and the
  // Chinese ones, three bytes each in UTF-8, are not split.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], "一二三四五六七八");
  EXPECT_EQ(chunks[1], "九十abcdef");
  EXPECT_EQ(chunks[2], "g");
  // The result carries the whole answer again, with `url` and `filename` present as null and an
  // empty `files` list.
  EXPECT_EQ(msgs[msgs.size() - 2].dump(),
            Json({{"type", "result"}, {"text", "一二三四五六七八九十abcdefg"}, {"url", nullptr}, {"filename", nullptr},
                  {"files", Json::array()}})
                .dump());

  // the call's limits as the engine received them (the tool's own cap of 8192, then the
  // node's advertised maximum of 4096)
  struct Conv {
    // One value is sent as both `max_tokens` and `temperature`; a null `temperature` means that
    // side is not compared for the row.
    Json value;
    Json max_tokens;  // expected, or null
    Json temperature;
  };
  // For `max_tokens`, 10 is raised to 64, 100.9 is cut to 100 and true counts as 1, then 64, while
  // the text `1.5` is no whole number and gives the default 2048. For `temperature`, -1 becomes
  // 0.0 and 5 becomes 1.0, `warm` gives the default 0.7, but `nan` ends at 1.0. The chat adjusts
  // such values, whereas the tools with a form answer 400 to a number out of range.
  std::vector<Conv> table = {{10, 64, nullptr},       {100000, 4096, nullptr}, {"512", 512, nullptr},
                             {100.9, 100, nullptr},   {"abc", 2048, nullptr},  {"1.5", 2048, nullptr},
                             {nullptr, 2048, 0.7},    {true, 64, 1.0},         {-1, 64, 0.0},
                             {5, 64, 1.0},          {"0.3", 2048, 0.3},      {"warm", 2048, 0.7},
                             {"nan", 2048, 1.0}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.value.dump());
    engine->clear_requests();
    Json params = {{"messages", Json::array()}, {"max_tokens", c.value}, {"temperature", c.value}, {"model_key", ""}};
    expect_well_ended(stream("llm_chat", {{"params", params}}));
    Json p = submitted_prompt();
    // Node 2 of the submitted prompt is the one that carries the limits of the call.
    EXPECT_EQ(p["2"]["inputs"]["max_tokens"], c.max_tokens);
    if (!c.temperature.is_null()) {
      EXPECT_DOUBLE_EQ(p["2"]["inputs"]["temperature"].get<double>(), c.temperature.get<double>());
    }
  }

  // video-only files give no image; an image goes up to the engine
  const std::string clip = make_clip(app_dir / "tool_uploads" / "clip.mp4", 1);
  engine->clear_requests();
  expect_well_ended(stream("llm_chat", {{"files", {{{"path", clip}, {"type", "video"}}}}}));
  EXPECT_TRUE(engine->requests_to("/upload/image").empty());
  EXPECT_EQ(count_class(submitted_prompt(), "LoadImage"), 0);
  const std::string photo = upload_image("face.png");
  expect_well_ended(stream("llm_chat", {{"files", {{{"path", photo}, {"type", "image"}}}}}));
  // The requests were not cleared since the run with the clip, so the count of one covers both
  // runs: none for the clip and one for the image.
  EXPECT_EQ(engine->requests_to("/upload/image").size(), 1u);
}

TEST_F(ToolRoutesTest, ChatStopDuringChunks) {
  // Forty characters would make five chunks of 8, so a stop after the second leaves three that
  // must not be sent.
  engine->set_llm_answer(std::string(40, 'x'));
  std::vector<Json> msgs;
  int chunks = 0;
  // Calling the handler directly lets the stop be requested from inside the second chunk's
  // callback, which fixes its place between two chunks; over HTTP the moment would depend on
  // timing.
  routes->llm_chat(Json::object(), Json::array(), [&](const Json& m) {
    msgs.push_back(m);
    if (m["type"] == "chunk" && ++chunks == 2) runs->request_stop();
  });
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(chunks, 2);
  EXPECT_EQ(msgs.back()["message"], "⏹ 任务已停止");
  EXPECT_EQ(find_type(msgs, "result"), nullptr);
}

TEST_F(ToolRoutesTest, TextToolsAndTheirStop) {
  engine->set_llm_answer("  大纲正文  ");
  // A prompt of blanks counts as none, so the tool's default prompt must reach the engine, as
  // `calls.back()` confirms below.
  auto msgs = stream("llm_script", {{"params", {{"custom_prompt", "   "}}}});
  expect_well_ended(msgs);
  EXPECT_EQ(msgs[1]["message"], "🧠 构建 LLM 提示词（llm_script）...");
  // The engine's answer has two blanks on each side, and the result gives it trimmed.
  EXPECT_EQ(msgs[msgs.size() - 2]["text"], "大纲正文");
  const auto calls = engine->llm_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().custom_prompt, LLM_DEFAULT_CUSTOM_PROMPTS["llm_script"]);
  EXPECT_EQ(submitted_prompt()["2"]["inputs"]["max_tokens"], 4096);

  // An empty answer is still an outcome: the result has an empty `text`, and the stream ends in
  // the usual way.
  engine->set_llm_answer("");
  msgs = stream("llm_extract", Json::object());
  expect_well_ended(msgs);
  EXPECT_EQ(msgs[msgs.size() - 2]["text"], "");

  fake::NodeScript slow;
  slow.delay = 20s;
  // The delay sits on the language model node, so the stop arrives while the engine is still
  // working on the answer.
  engine->set_node_script("llama_cpp_instruct_adv", slow);
  std::thread run([&] { msgs = stream("llm_outline", Json::object()); });
  wait_running_prompt();
  web.post_t("/api/tools/stop", "");
  run.join();
  expect_well_ended(msgs);
  EXPECT_TRUE(utf8::starts_with(msgs[msgs.size() - 2]["message"].get<std::string>(), "❌ 工具执行失败："))
      << msgs[msgs.size() - 2].dump();
}

// A tool input is checked by its content, as the material library checks an upload, before
// the run asks anything of the engine: a text file named .png, a fake clip, a broken image.
TEST_F(ToolRoutesTest, InputsWhoseContentIsNotTheirKindAreRefusedBeforeTheEngine) {
  put_workflow(kFlux2Image, load_and("SaveImage"));
  const fs::path uploads = app_dir / "tool_uploads";
  struct Case {
    std::string name, content, type, tool, why;
  };
  // The PNG row starts with the real 8-byte signature, so it is recognised as an image and fails
  // only when decoded, which gives it a different reason from the plain text rows. The file
  // without an extension shows that the content decides, not the name.
  const std::vector<Case> cases = {
      {"fake.png", "这只是一段文字，不是图片", "image", "flux2_image", "文件内容不是图片"},
      {"broken.png", std::string("\x89PNG\r\n\x1a\n", 8) + "cut short", "image", "flux2_image", "图片已损坏或无法解码"},
      {"fake.mp4", "not a video", "video", "upscale", "文件内容不是视频"},
      {"chat.png", "plain text", "image", "llm_chat", "文件内容不是图片"},
      {"noext", "plain text", "image", "flux2_image", "文件内容不是图片"},
  };
  for (const auto& c : cases) {
    for (const char* route : {"run_stream", "run"}) {
      // The chat is not a workflow tool, so only the stream route applies to it.
      if (c.tool == "llm_chat" && std::string(route) == "run") continue;
      SCOPED_TRACE(c.name + " " + route);
      webtest::write(uploads / c.name, c.content);
      engine->clear_requests();
      const Json body = {{"params", {{"positive_prompt", "海边的灯塔"}}},
                         {"files", {{{"path", path_str(uploads / c.name)}, {"type", c.type}}}}};
      auto msgs = stream(c.tool, body, route);
      expect_well_ended(msgs);
      // Two messages are the error and `done`; even the notice of the engine check must be absent.
      ASSERT_EQ(msgs.size(), 2u) << msgs.front().dump();
      const std::string message = msgs[0]["message"];
      EXPECT_TRUE(utf8::starts_with(message, "❌ 输入文件 " + c.name + " 无法使用：" + c.why)) << message;
      EXPECT_TRUE(engine->requests_to("/upload/image").empty());
      EXPECT_TRUE(engine->requests_to("/prompt").empty());
    }
  }

  // the same run with a real image goes on to the engine
  engine->clear_requests();
  // The counterpart to the rows above: without it, a check that refused every file would pass this
  // test.
  const std::string photo = upload_image("photo.png");
  auto msgs = stream("flux2_image", {{"params", {{"positive_prompt", "海边的灯塔"}}},
                                     {"files", {{{"path", photo}, {"type", "image"}}}}});
  expect_well_ended(msgs);
  EXPECT_EQ(msgs[msgs.size() - 2]["type"], "result") << msgs[msgs.size() - 2].dump();
  EXPECT_EQ(engine->requests_to("/upload/image").size(), 1u);
}

// A run refused with `message` and ended before the engine check, or (empty) gone on to it.
void expect_refused_before_the_engine(const std::vector<Json>& msgs, const std::string& message) {
  expect_well_ended(msgs);
  if (message.empty()) {
    EXPECT_EQ(msgs.front()["message"], "🔍 检查 ComfyUI 是否在线...");
    return;
  }
  // An ASSERT in a helper leaves only the helper, so the calling loop goes on with its next row.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["type"], "error");
  EXPECT_EQ(msgs[0]["message"], message);
}

// A tool that generates from its prompt refuses an empty or blank one, on both run routes,
// before the engine is asked; the form names the keys it cannot go without.
TEST_F(ToolRoutesTest, EmptyRequiredPromptIsRefused) {
  struct Case {
    std::string tool;
    Json params;
    std::string message;  // empty: the run goes on to the engine check
  };
  // A missing key, an empty text, null and a text of blanks, including the full-width space, are
  // refused alike where the form has no default to use. In the `h3_unified` row the first prompt
  // is filled, so the message must name the second one.
  const std::vector<Case> cases = {
      {"text_to_image", Json::object(), "❌ 请填写“正面提示词”，不能为空"},
      {"text_to_image", {{"positive_prompt", " \n\u3000"}}, "❌ 请填写“正面提示词”，不能为空"},
      {"h3_i2v", {{"positive_prompt", ""}}, "❌ 请填写“正向提示词”，不能为空"},
      {"h3_unified", {{"character_desc", "一位少女"}, {"scenes_prompt", ""}}, "❌ 请填写“分镜提示词（每行一格）”，不能为空"},
      {"character_sheet", {{"character_desc", nullptr}}, "❌ 请填写“角色描述”，不能为空"},
      {"h3_t2va", Json::object(), ""},  // its form's default prompt
      {"upscale", Json::object(), ""},  // no prompt at all
      {"llm_outline", {{"custom_prompt", ""}}, ""},  // the tool's default prompt
  };
  // The engine stays down for the whole table: refused rows must not notice it, and accepted rows
  // end at the engine check.
  engine_up = false;
  for (const auto& c : cases) {
    for (const char* route : {"run_stream", "run"}) {
      if (is_llm_tool(c.tool) && std::string(route) == "run") continue;
      SCOPED_TRACE(c.tool + " " + c.params.dump() + " " + route);
      // an input image given: the prompt alone is in question
      auto msgs = stream(c.tool, {{"params", c.params}, {"files", Json::array({{{"path", "in.png"}, {"type", "image"}}})}}, route);
      expect_refused_before_the_engine(msgs, c.message);
    }
  }
  engine_up = true;

  // A tool without a prompt and one with a default prompt both serve an empty list, so the form
  // marks only the prompts that a run would refuse as empty.
  for (const auto& [tool, keys] : std::vector<std::pair<std::string, Json>>{
           {"text_to_image", {"positive_prompt"}},
           {"h3_unified", {"character_desc", "scenes_prompt"}},
           {"upscale", Json::array()},
           {"llm_script", Json::array()}}) {
    auto r = web.get_t("/api/tools/" + tool + "/params");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(parse_json(r.body)["required"], keys) << tool;
  }
}

// A tool whose workflow takes an image (or a clip) refuses a run without it, naming the input
// as the canvas does, before anything reaches the engine; images fill the inputs in order.
TEST_F(ToolRoutesTest, ARunWithoutARequiredInputIsRefusedBeforeTheEngine) {
  struct Case {
    std::string tool;
    std::vector<std::string> types;  // of the files sent
    std::string missing;             // empty: the run goes on to the engine check
  };
  // Files are matched by type and then by order: a video does not fill the first frame of
  // `h3_i2v`, and a single image for `h3_fl2v` fills the first frame and leaves the last one
  // missing. `upscale` is satisfied by either kind.
  const std::vector<Case> cases = {
      {"h3_i2v", {}, "首帧"},
      {"h3_i2v", {"video"}, "首帧"},
      {"h3_i2v", {"image"}, ""},
      {"h3_fl2v", {"image"}, "尾帧"},
      {"h3_fl2v", {"image", "image"}, ""},
      {"flux2_image", {}, "源图片"},
      {"multi_ref_image", {}, "参考图"},
      {"h3_ref2va", {"image", "image", "image"}, ""},
      {"upscale", {}, "图片/视频"},
      {"upscale", {"video"}, ""},
      {"text_to_image", {}, ""},
      {"h3_t2va", {}, ""},
  };
  engine_up = false;
  for (const auto& c : cases) {
    Json files = Json::array();
    // Only the names and types are made up and no such files are written; the checks before the
    // engine check must still accept them.
    for (size_t i = 0; i < c.types.size(); ++i)
      files.push_back({{"path", "input_" + std::to_string(i) + (c.types[i] == "video" ? ".mp4" : ".png")}, {"type", c.types[i]}});
    for (const char* route : {"run_stream", "run"}) {
      SCOPED_TRACE(c.tool + " " + files.dump() + " " + route);
      engine->clear_requests();
      auto msgs = stream(c.tool, {{"params", {{"positive_prompt", "灯塔下的邮递员"}}}, {"files", files}}, route);
      // For `h3_i2v` without files this gives `❌ 未运行：缺少输入“首帧”：请上传图片或从素材库选择`; only `upscale` asks
      // for an image or a video.
      expect_refused_before_the_engine(msgs, c.missing.empty() ? "" : "❌ 未运行：缺少输入“" + c.missing + "”：请上传" +
                                                  (c.tool == "upscale" ? "图片或视频" : "图片") + "或从素材库选择");
      EXPECT_TRUE(engine->requests_to("/prompt").empty());
    }
  }
  engine_up = true;
}

// Every tool's inputs and output are served with its form and in the catalogue, and the run
// check holds to them: a run short of the last required image input is refused naming it, a
// run holding them all goes on to the engine.
TEST_F(ToolRoutesTest, ServedInputsAndOutputsAreThoseTheRunChecks) {
  struct Case {
    std::string tool;
    std::string inputs;  // each input's kind; "+" takes several, "*" required
    std::string output;
  };
  // Keep one row for each listed tool: the sizes are compared below and each row is looked up by
  // its id, so a new tool needs a row here as well.
  const std::vector<Case> cases = {
      {"upscale", "media*", "image"},
      {"text_to_image", "text", "image"},
      {"multi_ref_image", "text image+*", "image"},
      {"flux2_image", "text image*", "image"},
      {"flux2_multi_character", "text image+*", "image"},
      {"h3_i2v", "text image*", "video"},
      {"h3_fl2v", "text image* image*", "video"},
      {"h3_ref2va", "text image+*", "video"},
      {"h3_t2va", "text", "video"},
      {"character_sheet", "text", "image"},
      {"storyboard_grid", "text image", "image"},
      {"h3_unified", "text", "video"},
      {"llm_outline", "text*", "text"},
      {"llm_script", "text*", "text"},
      {"llm_prompt_overview", "text*", "text"},
      {"llm_extract", "text*", "text"},
      {"batch_storyboard", "text*", "video"},
      {"video_concat", "video+*", "video"},
      {"out_final", "video*", "video"},
  };
  auto r = web.get_t("/api/tools");
  ASSERT_EQ(r.status, 200);
  const Json listed = parse_json(r.body)["tools"];
  ASSERT_EQ(listed.size(), cases.size());
  // Fills the required prompts of the tools in the table at once, so that only the files are left
  // to decide.
  const Json params = {{"positive_prompt", "灯塔下的邮递员"}, {"character_desc", "一位少女"}, {"scenes_prompt", "镜头1：灯塔"}};
  engine_up = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    r = web.get_t("/api/tools/" + c.tool + "/params");
    ASSERT_EQ(r.status, 200);
    const Json body = parse_json(r.body);
    const Json* item = nullptr;
    // `item` points into `listed`, which must therefore stay alive and unchanged for as long as it
    // is used.
    for (const Json& t : listed)
      if (t["id"] == c.tool) item = &t;
    ASSERT_NE(item, nullptr);
    EXPECT_EQ((*item)["inputs"], body["inputs"]);
    EXPECT_EQ((*item)["output"], body["output"]);

    std::string kinds;
    std::vector<std::string> needed;  // the labels of the required image inputs, in order
    for (const Json& in : body["inputs"]) {
      const std::string kind = in["kind"].get<std::string>();
      // Rebuilds the notation of the table from the served form: `h3_fl2v` serves a text and two
      // required images and becomes `text image* image*`.
      kinds += (kinds.empty() ? "" : " ") + kind + (in["many"].get<bool>() ? "+" : "") + (in["required"].get<bool>() ? "*" : "");
      // Text inputs name the form parameter that holds them; the inputs filled by files must not
      // have that key.
      EXPECT_EQ(in.contains("param"), kind == "text") << in.dump();
      // Required video inputs are left out, so `video_concat` and `out_final` are run without
      // files and are expected to reach the engine check all the same.
      if (in["required"].get<bool>() && (kind == "image" || kind == "media")) needed.push_back(in["label"].get<std::string>());
    }
    EXPECT_EQ(kinds, c.inputs);
    EXPECT_EQ(body["output"]["kind"], c.output);

    const std::vector<const char*> routes = is_llm_tool(c.tool) ? std::vector<const char*>{"run_stream"}
                                                                 : std::vector<const char*>{"run_stream", "run"};
    for (const char* route : routes) {
      Json files = Json::array();
      // With k images sent, the input at position k must be the one named. For `h3_fl2v` that is
      // the first frame with none, the last frame with one, and after the loop both are given and
      // the run goes on.
      for (size_t k = 0; k < needed.size(); ++k) {
        SCOPED_TRACE(std::string(route) + " with " + std::to_string(k) + " images");
        const bool media = body["inputs"][0]["kind"] == "media";
        expect_refused_before_the_engine(stream(c.tool, {{"params", params}, {"files", files}}, route),
                                         "❌ 未运行：缺少输入“" + needed[k] + "”：请上传" + (media ? "图片或视频" : "图片") + "或从素材库选择");
        files.push_back({{"path", "input_" + std::to_string(k) + ".png"}, {"type", "image"}});
      }
      SCOPED_TRACE(std::string(route) + " with every required input");
      expect_refused_before_the_engine(stream(c.tool, {{"params", params}, {"files", files}}, route), "");
    }
  }
  engine_up = true;

  // upscale makes what its mode says
  r = web.get_t("/api/tools/upscale/params");
  // The form serves the parameter and the kind for each of its values, and `tool_output_kind` must
  // resolve them in the same way for a given set of parameters.
  const Json out = parse_json(r.body)["output"];
  EXPECT_EQ(out["param"], "mode");
  EXPECT_EQ(out["kinds"]["video"], "video");
  EXPECT_EQ(tool_output_kind("upscale", {{"mode", "video"}}), "video");
  EXPECT_EQ(tool_output_kind("upscale", {{"mode", "image"}}), "image");
}

// A number of a tool's form that is no number or outside the form's range is refused before
// anything runs, with the field named; the engine is sent nothing.
TEST_F(ToolRoutesTest, NumbersOutsideTheFormAreRefusedBeforeTheRun) {
  struct Case {
    std::string tool;
    Json params;
    std::string field, reason;
  };
  const Json prompt = {{"positive_prompt", "海边的灯塔"}};
  // Works on a copy of the valid prompt, so each row differs from an acceptable request by one
  // number only.
  auto with = [&prompt](const std::string& key, Json v) {
    Json p = prompt;
    p[key] = std::move(v);
    return p;
  };
  // Text that holds a number is read as one, so `60` fails on the range and not on its type, while
  // 2.5 is refused for a field that takes whole numbers. The lower bound of the seed is -1, so -2
  // is the first value below it. The message shows the value as it was sent, such as 9.0.
  const std::vector<Case> cases = {
      {"h3_i2v", with("fps", 0), "fps", "参数“帧率”超出范围：应为 8–30（当前为 0）"},
      {"h3_i2v", with("duration_sec", 999), "duration_sec", "参数“时长(秒)”超出范围：应为 1–10（当前为 999）"},
      {"h3_i2v", with("fps", nullptr), "fps", "请填写“帧率”"},
      {"h3_i2v", with("fps", "每秒24"), "fps", "“帧率”必须是数字（当前为 每秒24）"},
      {"h3_i2v", with("fps", "60"), "fps", "参数“帧率”超出范围：应为 8–30（当前为 60）"},
      {"h3_t2va", with("duration_sec", 2.5), "duration_sec", "“时长(秒)”必须是整数（当前为 2.5）"},
      {"h3_t2va", with("seed", -2), "seed", "参数“种子”超出范围：应为 -1–4294967295（当前为 -2）"},
      {"upscale", {{"scale_by", 9.0}}, "scale_by", "参数“放大倍数”超出范围：应为 1.0–4.0（当前为 9.0）"},
      {"upscale", {{"steps", Json::array()}}, "steps", "“采样步数”必须是数字（当前为列表）"},
      {"batch_storyboard", {{"fps", 0}}, "fps", "参数“帧率”超出范围：应为 8–30（当前为 0）"},
      {"llm_outline", {{"max_tokens", 0}}, "max_tokens", "参数“最大token数”超出范围：应为 64–8192（当前为 0）"},
  };
  engine->clear_requests();
  for (const auto& c : cases) {
    // Both routes must refuse even the tools that `run` does not know and the rows that send no
    // input file, so the numbers are checked before the tool's route and its inputs.
    for (const char* route : {"run_stream", "run"}) {
      SCOPED_TRACE(c.tool + " " + c.params.dump() + " " + route);
      auto r = web.post_t("/api/tools/" + c.tool + "/" + route, Json{{"params", c.params}}.dump());
      EXPECT_EQ(r.status, 400);
      // The refusal is a plain JSON reply with status 400, not a stream, and comparing the whole
      // object also rules out extra keys.
      EXPECT_EQ(parse_json(r.body), (Json{{"error", c.reason}, {"field", c.field}, {"ok", false}}));
    }
  }
  for (const auto& q : engine->requests_to("/prompt")) EXPECT_NE(q.method, "POST") << q.body;
}

}  // namespace
}  // namespace orvane::tools
