// The program killed with SIGKILL while character sheets generate, then started again, over HTTP
// against the stand-in (which keeps running the prompts it holds): the sheet the engine was
// working on is followed and kept, the sheets it never got go back to be generated with the
// reason, without a sync or a recovery asked for; the temporaries of cut-off writes are gone.
// Killed after the engine queued a sheet and before its answer came, the restart fetches that
// sheet and sends no second prompt for it. Ended by SIGTERM just after a sheet starts, its mark
// is in the index file.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <set>
#include <thread>

#include "e2e/e2e_stack.h"

namespace orvane::e2e {
namespace {

const std::vector<std::string> kTextStages = {"setup", "outline", "script", "prompt_overview"};

class RestartAlignment : public ::testing::Test {
 protected:
  // Each sheet takes long enough to kill the program while one is on the engine.
  virtual Json engine_settings() { return {{"nodes", {{"SaveImage", {{"delay_ms", 2500}}}}}}; }
  void SetUp() override {
    StackOptions o;
    o.engine_settings = engine_settings();
    stack = std::make_unique<Stack>(o);
    std::string why;
    if (!stack->start(why)) GTEST_SKIP() << why;
    const Reply r = stack->post("/api/project", Json{{"idea", "海边小镇的邮递员给灯塔守护人送一封迟到三十年的信"},
                                                     {"target_sec", 36},
                                                     {"episodes", 1}});
    pid = jstr(r.body, "project_id");
    ASSERT_FALSE(pid.empty()) << r.text;
    stack->step_mode(pid);
  }
  void TearDown() override {
    if (HasFailure() && stack) std::cout << "--- program console ---\n" << stack->console() << "\n";
  }
  void run_and_confirm(const std::string& stage) {
    const Stream s = stack->stream("/api/project/" + pid + "/run/" + stage);
    ASSERT_EQ(jget(jget(s.first("result"), "data"), "ok"), true) << stage << ": " << dump_stream(s.first("error"));
    const Reply c = stack->post("/api/project/" + pid + "/confirm/" + stage, Json::object());
    ASSERT_EQ(jget(c.body, "ok"), true) << stage << ": " << c.text;
  }
  Json sheets() {
    Json out = Json::array();
    const Reply r = stack->get("/api/project/" + pid + "/pipeline");
    const Json& list = jget(jget(r.body, "assets_grouped"), "character_image");
    if (list.is_array())
      for (const auto& a : list)
        if (!truthy(jget(a, "view"))) out.push_back(a);
    return out;
  }
  fs::path media_of(const Json& asset) const { return stack->media_of(asset); }

  std::unique_ptr<Stack> stack;
  std::string pid;
};

TEST_F(RestartAlignment, KilledDuringSheetGenerationTheRestartFreesAndFinishesTheSheets) {
  for (const auto& stage : kTextStages) {
    run_and_confirm(stage);
    ASSERT_FALSE(HasFailure()) << stage;
  }
  std::jthread runner([&] { stack->stream("/api/project/" + pid + "/run/character_gen", 120s); });
  // Killed while one sheet's prompt is on the engine and another waits behind it.
  std::string on_engine;
  for (int i = 0; i < 2400 && on_engine.empty(); ++i) {
    std::this_thread::sleep_for(25ms);
    const Json list = sheets();
    std::string generating;
    int waiting = 0;
    for (const auto& a : list) {
      const std::string st = jstr(a, "state");
      if (st == "generating" && !jstr(jget(a, "extra"), "prompt_id").empty()) generating = jstr(a, "asset_id");
      if (st == "queued") ++waiting;
    }
    if (!generating.empty() && waiting > 0) on_engine = generating;
  }
  ASSERT_FALSE(on_engine.empty()) << dump_stream(sheets());
  std::cout << "[restart] killed while " << on_engine << " was on the engine\n";
  // What a write cut off by the kill leaves beside its file.
  const fs::path project = stack->projects_dir() / pid;
  const std::vector<fs::path> temporaries = {project / ".script.json.0123456789ab.tmp",
                                             project / ".assets_index.json.fedcba987654.tmp"};
  for (const auto& t : temporaries) atomic_write(t, "{\"cut");
  stack->kill_program();
  runner.join();
  std::string why;
  ASSERT_TRUE(stack->restart_program(why)) << why;
  for (const auto& t : temporaries) EXPECT_FALSE(fs::exists(t)) << t;
  EXPECT_TRUE(fs::exists(project / "script.json"));

  // Nothing asked of the program: its start-up alignment decides every sheet.
  bool settled = false;
  Json list;
  for (int i = 0; i < 600 && !settled; ++i) {
    std::this_thread::sleep_for(100ms);
    list = sheets();
    settled = !list.empty();
    for (const auto& a : list) {
      const std::string st = jstr(a, "state");
      if (st == "queued" || st == "generating") settled = false;
      if (jstr(a, "asset_id") == on_engine && st != "generated") settled = false;
    }
  }
  ASSERT_TRUE(settled) << dump_stream(list);
  int freed = 0;
  for (const auto& a : list) {
    const std::string st = jstr(a, "state");
    if (jstr(a, "asset_id") == on_engine || st == "generated") {
      EXPECT_EQ(st, "generated") << dump_stream(a);
      EXPECT_TRUE(fs::is_regular_file(media_of(a))) << dump_stream(a);
      continue;
    }
    EXPECT_EQ(st, "prompt_ready") << dump_stream(a);
    EXPECT_NE(jstr(a, "error").find("已重置为待生成"), std::string::npos) << dump_stream(a);
    ++freed;
  }
  EXPECT_GT(freed, 0);
  EXPECT_NE(stack->console().find("跟进 ComfyUI 任务"), std::string::npos);

  // The board's batch then makes the freed sheets.
  const Reply batch = stack->post("/api/project/" + pid + "/assets/batch_generate", Json{{"kind", "character_image"}});
  EXPECT_EQ(jget(batch.body, "queued"), freed) << batch.text;
  bool all = false;
  for (int i = 0; i < 1200 && !all; ++i) {
    std::this_thread::sleep_for(100ms);
    list = sheets();
    all = !list.empty();
    for (const auto& a : list) all = all && jstr(a, "state") == "generated";
  }
  EXPECT_TRUE(all) << dump_stream(list);
}

// SIGTERM moments after a sheet's running mark, a change that joins the index's next write:
// the program ends with the mark in the index file itself.
TEST_F(RestartAlignment, ASigtermJustAfterASheetStartsLeavesItsMarkInTheIndexFile) {
  for (const auto& stage : kTextStages) {
    run_and_confirm(stage);
    ASSERT_FALSE(HasFailure()) << stage;
  }
  std::jthread runner([&] { stack->stream("/api/project/" + pid + "/run/character_gen", 120s); });
  std::string started;
  for (int i = 0; i < 20000 && started.empty(); ++i)
    for (const auto& a : sheets())
      if (jstr(a, "state") == "generating") started = jstr(a, "asset_id");
  ASSERT_FALSE(started.empty()) << dump_stream(sheets());
  stack->stop_program();
  runner.join();
  const Json on_disk = parse_json(testing_support::slurp(stack->projects_dir() / pid / "assets_index.json"));
  Json mark;
  for (const auto& a : on_disk["pipeline_assets"])
    if (jstr(a, "asset_id") == started) mark = a;
  EXPECT_EQ(jstr(mark, "state"), "generating") << dump_stream(mark);
  EXPECT_FALSE(jstr(jget(mark, "extra"), "prompt_id").empty()) << dump_stream(mark);
}

// The engine holds back its answer to the first sheet's prompt (queued, run, finished) long
// enough for the program to be killed in between.
class RestartInTheAnswersWindow : public RestartAlignment {
 protected:
  Json engine_settings() override {
    Json s = RestartAlignment::engine_settings();
    s["http_faults"] = Json::array({{{"method", "POST"}, {"path", "/prompt"}, {"status", 0}, {"delay_ms", 15000},
                                     {"times", 1}, {"body_contains", "SaveImage"}}});
    return s;
  }
  // The engine's prompts that save an image, queued, running or finished.
  std::set<std::string> sheet_prompts() {
    httplib::Client engine("127.0.0.1", stack->engine_port());
    std::set<std::string> out;
    auto take = [&](const Json& item) {
      if (item.is_array() && item.size() > 2 && item[2].dump().find("\"SaveImage\"") != std::string::npos)
        out.insert(item[1].get<std::string>());
    };
    if (auto r = engine.Get("/history"); r && r->status == 200) {
      const Json history = parse_json(r->body);
      for (const auto& [id, entry] : history.items()) take(entry["prompt"]);
    }
    if (auto r = engine.Get("/queue"); r && r->status == 200) {
      const Json q = parse_json(r->body);
      for (const char* key : {"queue_running", "queue_pending"})
        for (const auto& item : q[key]) take(item);
    }
    return out;
  }
};

TEST_F(RestartInTheAnswersWindow, KilledBeforeTheEngineAnsweredTheRestartFetchesTheSheet) {
  for (const auto& stage : kTextStages) {
    run_and_confirm(stage);
    ASSERT_FALSE(HasFailure()) << stage;
  }
  std::jthread runner([&] { stack->stream("/api/project/" + pid + "/run/character_gen", 120s); });
  std::set<std::string> held;
  for (int i = 0; i < 2400 && held.empty(); ++i) {
    std::this_thread::sleep_for(25ms);
    held = sheet_prompts();
  }
  ASSERT_EQ(held.size(), 1u) << "the first sheet is on the engine, its answer held back";
  const std::string prompt = *held.begin();
  stack->kill_program();
  runner.join();
  std::cout << "[restart] killed while the engine held " << prompt << " unanswered\n";
  std::string why;
  ASSERT_TRUE(stack->restart_program(why)) << why;

  // The start-up alignment finds the sheet by the prompt it named and keeps its output.
  Json sheet;
  bool settled = false;
  for (int i = 0; i < 600 && !settled; ++i) {
    std::this_thread::sleep_for(100ms);
    for (const auto& a : sheets())
      if (jstr(jget(a, "extra"), "prompt_id") == prompt) sheet = a;
    settled = jstr(sheet, "state") == "generated";
  }
  ASSERT_TRUE(settled) << dump_stream(sheets());
  EXPECT_TRUE(fs::is_regular_file(media_of(sheet))) << dump_stream(sheet);
  EXPECT_EQ(sheet_prompts(), held) << "no second prompt";
}

}  // namespace
}  // namespace orvane::e2e
