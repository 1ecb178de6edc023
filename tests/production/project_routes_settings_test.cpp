// The generation settings and the stage templates over real HTTP: resolution defaults and
// the store's refusal, the stage parameters with the real registry and selector, the model
// and the storyboard engine (the proposal from the stand-in's card), the template table,
// and many writers of one meta record at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "production/project_routes_fixture.h"
#include "stages/prompts/default_templates.h"

namespace orvane::production::routes_test {
namespace {

// Replies in these tests are compared with expected objects passed through sorted(), while records
// read straight from the store are compared as written.
Json body_of(const webtest::RawReply& r) { return parse_json(r.body); }

// One project goes through the whole sequence, so each step starts from the sizes the last
// accepted post left behind.
TEST_F(ProjectRoutesTest, ResolutionSettingsTakeTheDefaultsAndARefusedSizeChangesNothing) {
  serve();
  const std::string pid = project();
  const std::string url = "/api/project/" + pid + "/resolution_settings";
  // Before anything is posted the reply holds the orientation alone, with no sizes.
  auto r = web.get_t(url);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r), sorted(Json{{"ok", true}, {"settings", {{"orientation", "landscape"}}}}));

  // An empty object is a valid post and stores a default for all three sizes. The video size
  // "736x416" is also split into numbers for the stage that uses it, which is why video_gen gets a
  // width of 736.
  r = web.post_t(url, "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json stored = store.get_meta(pid)["resolution_settings"];
  EXPECT_EQ(stored, (Json{{"character_res", "1280x720"}, {"scene_res", "1280x720"}, {"video_res", "736x416"}}));
  EXPECT_EQ(store.get_meta(pid)["workflow_params"]["video_gen"]["params"]["width"], 736);

  // The whole record is compared with this copy after the refusal, so a change to any key shows,
  // not just one to the sizes.
  const auto before = store.get_meta(pid);
  r = web.post_t(url, R"({"video_res": "big"})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(body_of(r)["ok"], false);
  // rfind with position 0 giving 0 is a "starts with" test. Whatever the message says after the
  // quoted value is left open.
  EXPECT_EQ(body_of(r)["error"].get<std::string>().rfind("参数值无效：分辨率格式无效: 视频分辨率「big」", 0), 0u) << r.body;
  EXPECT_EQ(store.get_meta(pid), before);

  // A cleared field leaves its size as it is; the reply names the sizes that changed.
  struct Case {
    const char* body;
    // Null marks a row that must be refused. Otherwise this is the exact list of names in the
    // reply, and an empty list is still a success.
    Json changed;
    const char* character, *scene, *video;
  } cases[] = {
      {R"({"character_res": "", "scene_res": "1024x1024", "video_res": ""})", Json::array({"scene_res"}), "1280x720",
       "1024x1024", "736x416"},
      {R"({"character_res": "", "scene_res": "", "video_res": ""})", Json::array(), "1280x720", "1024x1024",
       "736x416"},
      {R"({"character_res": "512x512", "scene_res": "1024x1024", "video_res": " "})", nullptr, "1280x720",
       "1024x1024", "736x416"},
  };
  // The rows share one project, so their order matters: 1024x1024 is stored by the first row and
  // is what the other two expect to find. In the last row a single space is not a cleared field
  // but a bad size, and the valid 512x512 beside it must not be stored either, so character_res
  // stays 1280x720.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    r = web.post_t(url, c.body);
    if (c.changed.is_null()) {
      EXPECT_EQ(r.status, 400) << r.body;
    } else {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(body_of(r), sorted(Json{{"ok", true}, {"changed", c.changed}}));
    }
    const Json m = store.get_meta(pid);
    EXPECT_EQ(m["resolution_settings"]["character_res"], c.character);
    EXPECT_EQ(m["resolution_settings"]["scene_res"], c.scene);
    EXPECT_EQ(m["resolution_settings"]["video_res"], c.video);
    // No row changes the character size, so the width derived from it holds at 1280 through
    // accepted and refused posts alike.
    EXPECT_EQ(m["workflow_params"]["character_gen"]["params"]["width"], 1280);
  }
  // The scene size changed in the first row has to reach the stage parameters too: "1024x1024"
  // gives a height of 1024.
  EXPECT_EQ(store.get_meta(pid)["workflow_params"]["scene_gen"]["params"]["height"], 1024);

  // An empty body is refused here, unlike "{}", which took the defaults above. The storyboard
  // engine route, by contrast, accepts an empty body.
  EXPECT_EQ(web.post_t(url, "").status, 400);
  EXPECT_EQ(web.post_t(url, "not json").status, 400);
  r = web.post_t(url, "[1]");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["error"], "请求内容必须是 JSON 记录（键值对），当前为列表");
}

TEST_F(ProjectRoutesTest, StageParametersMergeAndCheckTheWorkflowFile) {
  sfs::create_directories(folder.path / "workflows");
  testing_support::spit(folder.path / "workflows" / "mine.json", "{}");
  serve();
  // This key is sent as reg_key below, and its workflow is the file just written.
  registry.update_task("storyboard_video_short", Json{{"workflow", "mine.json"}});
  const std::string pid = project();
  const std::string url = "/api/project/" + pid + "/stage/video_gen/params";

  auto r = web.post_t(url, R"({"params": {"steps": 8}, "reg_key": "storyboard_video_short"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // This post names neither steps nor reg_key. Both must survive it: params are merged key by key,
  // and an absent field leaves the stored one alone.
  r = web.post_t(url, R"({"params": {"cfg": 2}})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json current = body_of(r)["current"];
  EXPECT_EQ(current["params"]["steps"], 8);
  EXPECT_EQ(current["params"]["cfg"], 2);
  EXPECT_EQ(current["reg_key"], "storyboard_video_short");

  // An empty reg_key is different from an absent one: it clears the choice to null. The stored
  // params are not touched by that.
  r = web.post_t(url, R"({"reg_key": ""})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(body_of(r)["current"]["reg_key"].is_null());
  EXPECT_EQ(body_of(r)["current"]["params"]["steps"], 8);

  // Only a file the registry lists; an empty name goes back to the variant's own file.
  r = web.post_t(url, R"({"workflow_file": "../../etc/passwd"})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(body_of(r)["error"], "参数值无效：工作流文件不存在: ../../etc/passwd");
  EXPECT_TRUE(store.get_meta(pid)["workflow_params"]["video_gen"]["workflow_file"].is_null());
  r = web.post_t(url, R"({"workflow_file": "mine.json"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["current"]["workflow_file"], "mine.json");
  r = web.post_t(url, R"({"workflow_file": ""})");
  EXPECT_TRUE(body_of(r)["current"]["workflow_file"].is_null());

  // The engine in the query picks which schema comes back. The current values are still the
  // project's stored ones, so steps is 8 from the first post.
  r = web.get_t(url + "?engine=wan22");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json got = body_of(r);
  EXPECT_EQ(got["schema"], sorted(engine::get_param_schema("video_gen", "wan22")));
  EXPECT_EQ(got["available_workflows"], Json::array({"mine.json"}));
  EXPECT_TRUE(got["variants"].is_array());
  EXPECT_EQ(got["current"]["params"]["steps"], 8);

  // This reply is not looked at; the request is made for the call it leaves in the record. The two
  // lookups show that video_gen asks for variants under the task name storyboard_video, while
  // outline asks under its own name.
  web.get_t("/api/project/" + pid + "/stage/outline/params");
  const auto calls = recorded();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "list_variants storyboard_video"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "list_variants outline"), calls.end());
}

// A stage's chosen variant is one its task type has, kept as text: any other key or value is
// refused with the field named, and nothing is stored.
TEST_F(ProjectRoutesTest, AStageKeepsOnlyAVariantItsTaskHas) {
  serve();
  registry.update_task("scene_image_flux2", Json{{"workflow", "mine.json"}});
  // This key is in the registry but belongs to another stage's task, so its refusal below shows
  // that existing is not enough: the variant must fit the stage.
  registry.update_task("storyboard_video_short", Json{{"workflow", "mine.json"}});
  const std::string pid = project();
  const std::string url = "/api/project/" + pid + "/stage/scene_gen/params";
  // Taken after both updates, so the comparison at the end covers only what the posts to the stage
  // did.
  const std::string registry_before = testing_support::slurp(folder.path / "registry.json");
  struct Case {
    Json reg_key;
    std::string error;
  };
  // Text that names no variant of this stage is reported as unknown. Any other JSON type is
  // refused as not being text, and there a number is quoted by value while the rest are named by
  // type.
  const std::vector<Case> refused = {
      {"storyboard_video_short", "未知的工作流方案: storyboard_video_short（该阶段没有这个方案）"},
      {"scene_image_nowhere", "未知的工作流方案: scene_image_nowhere（该阶段没有这个方案）"},
      {"__proto__", "未知的工作流方案: __proto__（该阶段没有这个方案）"},
      {7, "工作流方案必须是文本（当前为 7）"},
      {true, "工作流方案必须是文本（当前为真假值）"},
      {Json::array({"scene_image_flux2"}), "工作流方案必须是文本（当前为列表）"},
      {Json{{"k", 1}}, "工作流方案必须是文本（当前为对象）"},
  };
  // The raw bytes of the file are compared, so even a rewrite that changed one unrelated field
  // would show.
  const std::string meta_before = testing_support::slurp(store.dir() / pid / "meta.json");
  for (const auto& c : refused) {
    // Valid params travel with each bad key. Were they stored before the key was checked, the file
    // would differ afterwards.
    auto r = web.post_t(url, Json{{"reg_key", c.reg_key}, {"params", {{"steps", 8}}}}.dump());
    EXPECT_EQ(r.status, 400) << c.reg_key.dump();
    EXPECT_EQ(body_of(r), sorted(Json{{"ok", false}, {"error", c.error}, {"field", "reg_key"}})) << c.reg_key.dump();
  }
  EXPECT_EQ(testing_support::slurp(store.dir() / pid / "meta.json"), meta_before);
  auto r = web.post_t(url, R"({"reg_key": "scene_image_flux2"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // An accepted choice belongs to the project. The registry file that defines the variant must
  // stay byte for byte the same.
  EXPECT_EQ(body_of(r)["current"]["reg_key"], "scene_image_flux2");
  EXPECT_EQ(testing_support::slurp(folder.path / "registry.json"), registry_before);
}

TEST_F(ProjectRoutesTest, TheLanguageModelIsAKeyOfTheTable) {
  serve();
  const std::string pid = project();
  auto r = web.get_t("/api/llm_models");
  ASSERT_EQ(r.status, 200);
  const Json list = body_of(r);
  // The list is sent bare, without the ok flag that many other replies carry.
  EXPECT_FALSE(list.contains("ok"));
  EXPECT_EQ(list["default"], "vl_abliterated_8b_q8");
  ASSERT_EQ(list["models"].size(), 2u);
  EXPECT_EQ(list["models"][0]["key"], "vl_abliterated_8b_q8");
  EXPECT_EQ(list["models"][1]["key"], "vl_abliterated_8b_q4");

  const std::string url = "/api/project/" + pid + "/llm_model";
  r = web.post_t(url, R"({"model_key": "vl_abliterated_8b_q4"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["label"], "Qwen3-VL-8B 无限制版 (Q4_K_M·视觉·速度优先)");
  EXPECT_EQ(store.get_meta(pid)["llm_model"], "vl_abliterated_8b_q4");

  struct Case {
    std::string body, error;
  };
  // An empty body and the bare number 0 both count as having no key, which the message shows as
  // None. An empty string is a key that was given, so it is quoted as it is, with nothing after
  // the colon.
  for (const Case& c : {Case{R"({"model_key": "gpt"})", "无效的模型 key: gpt"}, Case{"", "无效的模型 key: None"},
                        Case{"0", "无效的模型 key: None"}, Case{R"({"model_key": ""})", "无效的模型 key: "}}) {
    r = web.post_t(url, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(body_of(r)["error"], c.error) << c.body;
  }
  // Four refusals later the model chosen above is still the stored one.
  EXPECT_EQ(store.get_meta(pid)["llm_model"], "vl_abliterated_8b_q4");
}

TEST_F(ProjectRoutesTest, TheStoryboardEngineIsStoredExactlyAndProposedFromTheCard) {
  serve();
  const std::string pid = project();
  const std::string url = "/api/project/" + pid + "/storyboard_engine";

  // Offline: undetermined, "qwen", and not kept.
  engine->go_offline();
  // The offline answer is only a fallback. If it were remembered, the next request would still say
  // "qwen" although the card can now be asked.
  EXPECT_EQ(body_of(web.get_t(url)), sorted(Json{{"ok", true}, {"engine", "qwen"}, {"selected", false}}));
  engine->go_online();
  engine->set_devices({fake::Device{}});  // RTX 4090
  EXPECT_EQ(body_of(web.get_t(url))["engine"], "flux2");
  // A definite answer is kept.
  fake::Device d5090;
  d5090.name = "cuda:0 NVIDIA GeForce RTX 5090 : cudaMallocAsync";
  // This card would lead to "qwen" on a first request, as the next test shows. Getting "flux2"
  // again proves the earlier proposal was reused and the card not asked afresh.
  engine->set_devices({d5090});
  EXPECT_EQ(body_of(web.get_t(url))["engine"], "flux2");
  // A proposal is never written to the project; only a post does that, and it is what turns
  // selected to true.
  EXPECT_FALSE(store.get_meta(pid).contains("storyboard_engine"));

  // The name must match exactly, including case, so "Flux2" is refused rather than folded to
  // "flux2".
  auto r = web.post_t(url, R"({"engine": "Flux2"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["error"], "engine 必须是 qwen 或 flux2");
  EXPECT_FALSE(store.get_meta(pid).contains("storyboard_engine"));

  // With no body the engine defaults to "qwen", and this counts as a real choice: the engine is
  // the same as in the offline reply, but selected is now true.
  r = web.post_t(url, "");
  EXPECT_EQ(body_of(r), sorted(Json{{"ok", true}, {"engine", "qwen"}}));
  EXPECT_EQ(body_of(web.get_t(url)), sorted(Json{{"ok", true}, {"engine", "qwen"}, {"selected", true}}));
  r = web.post_t(url, R"({"engine": "flux2"})");
  EXPECT_EQ(body_of(web.get_t(url)), sorted(Json{{"ok", true}, {"engine", "flux2"}, {"selected", true}}));
  EXPECT_EQ(web.post_t(url, "[1]").status, 400);
}

// This needs its own test because a definite proposal is kept: the card has to be in place before
// the first request.
TEST_F(ProjectRoutesTest, AnRtx50CardProposesQwen) {
  fake::Device d;
  d.name = "cuda:0 NVIDIA GeForce RTX 5090 : cudaMallocAsync";
  engine->set_devices({d});
  serve();
  const std::string pid = project();
  EXPECT_EQ(body_of(web.get_t("/api/project/" + pid + "/storyboard_engine"))["engine"], "qwen");
  // "qwen" is also the offline answer, so the value alone proves little. The request to
  // /system_stats shows that the card was really consulted.
  EXPECT_FALSE(engine->requests_to("/system_stats").empty());
}

TEST_F(ProjectRoutesTest, TemplatesFallBackToTheDefaultsAndOnlyTheTablesStagesAreKept) {
  serve();
  const std::string pid = project();
  auto r = web.get_t("/api/templates/defaults");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), sorted(stages::DEFAULT_TEMPLATES));

  const std::string url = "/api/project/" + pid + "/template/outline";
  r = web.get_t(url);
  EXPECT_EQ(body_of(r), sorted(Json{{"template", *stages::get_default_template("outline")}, {"is_default", true}}));

  // An empty body stores a template of two empty strings. That is the project's own template, not
  // a missing one, so is_default is false and the default text does not come back.
  r = web.post_t(url, "");
  const Json empty = {{"requirements", ""}, {"example", ""}};
  EXPECT_EQ(body_of(r), sorted(Json{{"ok", true}, {"template", empty}, {"is_default", false}}));
  EXPECT_EQ(body_of(web.get_t(url)), sorted(Json{{"template", empty}, {"is_default", false}}));

  // Only the two known fields are kept and "other" is dropped. Values are not converted: the
  // number 3 stays a number.
  r = web.post_t(url, R"({"requirements": "短句", "example": 3, "other": 1})");
  EXPECT_EQ(store.get_template(pid, "outline"), (Json{{"requirements", "短句"}, {"example", 3}}));
  EXPECT_EQ(web.post_t(url, "[1]").status, 400);

  // Deleting replies with what now applies, the default, and leaves no record of its own in the
  // store.
  r = http_delete(url);
  EXPECT_EQ(body_of(r)["is_default"], true);
  EXPECT_EQ(body_of(r)["template"], sorted(*stages::get_default_template("outline")));
  EXPECT_FALSE(store.get_template(pid, "outline"));

  // a stage of the table without a default template
  ASSERT_EQ(stages::get_default_template("scenes"), nullptr);
  const std::string custom = "/api/project/" + pid + "/template/scenes";
  EXPECT_EQ(body_of(web.get_t(custom)), sorted(Json{{"template", nullptr}, {"is_default", true}}));
  web.post_t(custom, R"({"requirements": "r"})");
  EXPECT_EQ(body_of(web.get_t(custom))["is_default"], false);
  EXPECT_EQ(body_of(http_delete(custom)), sorted(Json{{"ok", true}, {"template", nullptr}, {"is_default", true}}));
  // Deleting again when nothing is stored is still a success.
  EXPECT_EQ(http_delete(custom).status, 200);

  // a name the table does not hold is stored under no circumstances
  const std::string unknown = "/api/project/" + pid + "/template/my_stage";
  for (const char* method : {"GET", "POST", "DELETE"}) {
    // The request is built by hand here so that one loop can cover all three methods with the same
    // token and body.
    r = webtest::http(web.port, method, unknown, {{"X-Access-Token", webtest::kToken}}, R"({"requirements": "r"})");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(body_of(r), sorted(Json{{"ok", false}, {"error", "未知阶段: my_stage"}})) << method;
  }
  EXPECT_FALSE(store.get_template(pid, "my_stage"));
}

TEST_F(ProjectRoutesTest, ManyWritersOfOneMetaRecordLoseNothing) {
  serve();
  const std::string pid = project();
  std::atomic<bool> stop{false};
  // This thread goes to the store directly, without HTTP, and keeps rewriting the same record
  // while the requests run. A save made from an outdated copy would then drop another writer's
  // key.
  std::thread stage_writer([&] {
    for (int i = 0; !stop; ++i) store.set_stage_status(pid, "outline", i % 2 ? "generating" : "awaiting_confirm");
  });
  std::vector<std::thread> threads;
  // The threads only count their failures; the check is made once, on the main thread, after they
  // have all ended.
  std::atomic<int> failures{0};
  std::vector<std::string> names;
  for (const StageInfo& row : stage_table()) names.emplace_back(row.name);
  const int writers = static_cast<int>(names.size());
  for (int t = 0; t < writers; ++t) {
    // The index is captured by value, since the loop goes on changing t while the threads run.
    threads.emplace_back([&, t] {
      const std::string stage = names[t];
      if (web.post_t("/api/project/" + pid + "/template/" + stage, R"({"requirements": ")" + stage + R"("})").status != 200)
        ++failures;
      // every row has a template; only the chain's stages have parameters
      if (is_chain_stage(stage) && web.post_t("/api/project/" + pid + "/stage/" + stage + "/params",
                                              R"({"params": {"n": )" + std::to_string(t) + "}}")
                                           .status != 200)
        ++failures;
      // The first two writers also set keys outside templates and workflow_params, so the race
      // covers several parts of the record. This relies on the table having at least two rows.
      if (t == 0 && web.post_t("/api/project/" + pid + "/llm_model", R"({"model_key": "vl_abliterated_8b_q4"})").status != 200)
        ++failures;
      if (t == 1 && web.post_t("/api/project/" + pid + "/storyboard_engine", R"({"engine": "flux2"})").status != 200)
        ++failures;
    });
  }
  // The request threads are joined before the flag is set, so the status writer competes with them
  // until the last one is done.
  for (auto& th : threads) th.join();
  stop = true;
  stage_writer.join();
  EXPECT_EQ(failures, 0);
  const Json meta = store.get_meta(pid);
  // Each stage must hold the value its own thread sent: thread 2, for instance, wrote its stage
  // name as the requirements and, for a chain stage, 2 as n.
  for (int t = 0; t < writers; ++t) {
    const std::string& stage = names[t];
    EXPECT_EQ(meta["templates"][stage]["requirements"], stage);
    if (is_chain_stage(stage)) {
      EXPECT_EQ(meta["workflow_params"][stage]["params"]["n"], t);
    }
  }
  EXPECT_EQ(meta["llm_model"], "vl_abliterated_8b_q4");
  EXPECT_EQ(meta["storyboard_engine"], "flux2");
  // Which status was written last depends on timing, so only its presence can be checked.
  EXPECT_TRUE(meta["stage_status"].contains("outline"));
}

}  // namespace
}  // namespace orvane::production::routes_test
