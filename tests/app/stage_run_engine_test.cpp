// Stage runs end to end: the program's wiring of the stage runner, its model call through the
// engine client against the stand-in over real sockets (retry sleeps injected), a real store,
// asset library and issue log.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/services.h"
#include "engine/llm_runner.h"
#include "engine_fixture.h"
#include "stages/parse/json_repair.h"
#include "stages/stage_parts.h"
#include "stages/stage_port_fakes.h"

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
using testing_support::EngineClientTest;

// Runs whole outline and script stages against a model whose answers are scripted on the fake
// engine. A responder sorts calls by text found in the system prompt: builds and reviews each take
// the next answer from their own queue, and summaries get one fixed sentence. A test saves a
// project with the stage statuses it needs, queues the answers, and calls run_stage. It then
// checks the returned record, the files and statuses in the store, and the prompts the engine
// recorded. Answers must be queued in the order the run asks for them.
const char* const kReviewTask = "本任务：审核某阶段产物的质量与一致性";
const char* const kSummaryTask = "本任务：为剧本片段生成简洁摘要";

// The scene count matters to the script test: four scenes are generated as a group of three and a
// group of one.
const Json kGoodOutline = {{"title", "雨夜"},
                           {"acts", {{{"act", 1}, {"title", "起"}, {"summary", "雨夜相遇"}}}},
                           {"character_list", {"林夏", "周沉"}},
                           {"scene_list",
                            {{{"scene_id", "S1"}, {"name", "街口"}},
                             {{"scene_id", "S2"}, {"name", "旧书店"}},
                             {{"scene_id", "S3"}, {"name", "天台"}},
                             {{"scene_id", "S4"}, {"name", "车站"}}}}};
const Json kPass = {{"pass", true}, {"issues", Json::array()}, {"suggestions", Json::array()}};
// The issue text is looked for again in the next build's prompt and in the saved review, so
// changing it here breaks the outline test.
const Json kFail = {{"pass", false}, {"issues", {"第二幕动机不足"}}, {"suggestions", Json::array()}};

// Each scene holds a single beat, so the number of scenes is also the number of beats counted
// against the script's budget.
Json script_scene(const std::string& id) {
  return Json{{"scene_id", id},
              {"location", "街口"},
              {"time", "夜"},
              {"characters", {"林夏"}},
              {"estimated_sec", 20},
              {"beats",
               {{{"beat_id", id + "-1"},
                 {"action", "林夏在雨中停下脚步"},
                 {"dialogue", {{{"speaker", "林夏"}, {"line", "你来了。"}}}},
                 {"narration", ""}}}}};
}

engine::EngineManagerOptions quiet_manager_options() {
  engine::EngineManagerOptions o;
  o.probe_thread = false;
  return o;
}

// Members are initialised in declaration order, and later ones take earlier ones in their
// constructors: llm needs llm_runner and retry_clock, and engine_port needs manager and
// orchestrator. Keep that order when adding a member.
class StageRunEngine : public EngineClientTest {
 protected:
  StageRunEngine() {
    // Records each confirmation as "pid/stage" under the lock. Tests read the list without the
    // lock, after run_stage has returned.
    pipeline.stage_confirmed = [this](const std::string& pid, const std::string& stage) {
      std::lock_guard<std::mutex> lock(mu);
      confirmed.push_back(pid + "/" + stage);
      return Json::array();
    };
    // Built in the constructor body, when every member passed to it already exists.
    parts = std::make_unique<stages::StageParts>(store, llm, assets, pipeline, engine_port, exports, state,
                                                          system_clock(), stages::StageHooks{.issue_log = &issue_log});
    stages::set_debug_json_base(dir);
  }
  // The debug folder is set through a free function, so the setting outlasts this object; clearing
  // it keeps later tests from pointing into this test's folder.
  ~StageRunEngine() override { stages::set_debug_json_base(std::nullopt); }

  // Answers keyed on the system prompt: reviews, summaries, and the stage's own calls.
  void script(std::vector<std::string> stage_answers, std::vector<std::string> reviews) {
    // Shared ownership, because the responder runs after script() has returned and any copy of it
    // must draw from the same queues. First holds the build answers, second the review answers.
    auto state_ = std::make_shared<std::pair<std::vector<std::string>, std::vector<std::string>>>(
        std::move(stage_answers), std::move(reviews));
    engine->set_llm_responder([state_](const fake::LlmCall& c) -> std::string {
      auto take = [](std::vector<std::string>& q) {
        // An unplanned call gets plain text that is not JSON, so a run that asks too often meets
        // an unusable answer instead of reading an empty vector.
        if (q.empty()) return std::string("没有更多回答");
        // Copied before the erase, which would invalidate a reference to the front element.
        std::string a = q.front();
        q.erase(q.begin());
        return a;
      };
      // A call that matches neither task text counts as a build. If a prompt's wording changes and
      // the constant does not, its calls silently eat build answers.
      if (c.system_prompt.find(kReviewTask) != std::string::npos) return take(state_->second);
      if (c.system_prompt.find(kSummaryTask) != std::string::npos) return "林夏与周沉在雨夜重逢，误会未解。";
      return take(state_->first);
    });
  }
  std::string project(const Json& status, const Json& extra = Json::object()) {
    const std::string pid = "P" + std::to_string(++projects_);
    Json meta = {{"project_id", pid}, {"title", "雨夜"}, {"target_total_sec", 60}, {"stage_status", status}};
    // Top-level keys in extra replace those set above, so passing a stage_status there would
    // override the status argument.
    meta.update(extra);
    store.save_meta(pid, meta);
    return pid;
  }
  // Without a task this returns the builds, meaning calls that are neither review nor summary;
  // with one, the calls whose system prompt contains it. Order of arrival is kept.
  std::vector<fake::LlmCall> stage_calls(const char* task = nullptr) {
    std::vector<fake::LlmCall> out;
    for (const auto& c : engine->llm_calls()) {
      const bool review = c.system_prompt.find(kReviewTask) != std::string::npos;
      const bool summary = c.system_prompt.find(kSummaryTask) != std::string::npos;
      if (task ? c.system_prompt.find(task) != std::string::npos : !review && !summary) out.push_back(c);
    }
    return out;
  }
  std::filesystem::path file(const std::string& pid, const std::string& name) { return store.project_dir(pid) / name; }

  ProjectStore store{dir / "projects"};
  IssueLog issue_log{dir / "projects"};
  engine::LlmRunner llm_runner{*client};
  ManualClock retry_clock;
  stages::LlmCaller llm{llm_runner.fn(), retry_clock};
  production::AssetLibrary library{dir / "projects", dir / "assets"};
  production::ElementResolver resolver{store, dir / "projects", dir / "assets"};
  production::DocumentExporter documents{store, library};
  production::Orchestrator orchestrator{LlmFn{}};
  Settings settings{dir / "settings.json"};
  engine::EngineManager manager{quiet_manager_options(), settings};
  // Shared by the runner and the test, which is how a cancel requested from another thread reaches
  // the run in progress.
  stages::StageState state;
  production::LibraryAssetPort assets{library, store, &resolver};
  StageEnginePort engine_port{manager, *client, orchestrator};
  production::DocumentExportPort exports{documents};
  stages::testing::FakePorts pipeline;  // records the confirmations
  std::unique_ptr<stages::StageParts> parts;
  std::mutex mu;
  std::vector<std::string> confirmed;

 private:
  int projects_ = 0;
};

// Three builds and two reviews: the first build breaks the rules and is rebuilt without a review,
// the second passes the rules but fails review, the third passes both.
TEST_F(StageRunEngine, OutlineFailsItsRulesOnceAndItsReviewOnce) {
  const std::string pid = project({{"setup", "confirmed"}});
  script({R"({"acts": []})", dump_stream(kGoodOutline), dump_stream(kGoodOutline)}, {dump_stream(kFail), dump_stream(kPass)});
  std::vector<std::string> lines;
  const Json r = parts->runner.run_stage(pid, "outline", [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["data"], kGoodOutline);
  EXPECT_EQ(r["rule_issues"], Json::array());
  EXPECT_EQ(r["review"]["pass"], true);
  const auto builds = stage_calls();
  // An assertion that stops the test, since the lines below index into the list.
  ASSERT_EQ(builds.size(), 3u);
  EXPECT_NE(builds[1].custom_prompt.find("上次生成存在问题，请修正：acts 为空；character_list 为空；scene_list 为空"),
            std::string::npos);
  EXPECT_NE(builds[2].custom_prompt.find("上次生成存在问题，请修正：第二幕动机不足"), std::string::npos);
  EXPECT_EQ(stage_calls(kReviewTask).size(), 2u);
  // The saved list joins both rounds in order, three rule issues and then the review's one, while
  // the progress line checked below counts just the review's.
  EXPECT_EQ(parts->drafts.load_review(pid, "outline")["fixed_issues"],
            (Json{"acts 为空", "character_list 为空", "scene_list 为空", "第二幕动机不足"}));
  EXPECT_EQ(store.stage_status(pid, "outline"), "awaiting_confirm");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "✅ 复核发现 1 个问题，已全部修复"), lines.end());
}

TEST_F(StageRunEngine, ScriptOfFourScenesInTwoGroups) {
  const std::string pid = project({{"setup", "confirmed"}, {"outline", "confirmed"}});
  // The script stage takes its scenes from the saved outline, so a confirmed status alone would
  // not be enough.
  store.save_stage(pid, "outline", kGoodOutline);
  // One build answer per group, in group order, and a single review for the assembled script.
  script({dump_stream(Json{{"scenes", {script_scene("S1"), script_scene("S2"), script_scene("S3")}}}),
          dump_stream(Json{{"scenes", {script_scene("S4")}}})},
         {dump_stream(kPass)});
  const Json r = parts->runner.run_stage(pid, "script");
  ASSERT_EQ(r["ok"], true) << dump_stream(r);
  EXPECT_EQ(r["rule_issues"], Json::array());
  ASSERT_EQ(r["data"]["scenes"].size(), 4u);
  const auto groups = stage_calls();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_NE(groups[0].custom_prompt.find("本次生成第 1/2 组场景"), std::string::npos);
  EXPECT_NE(groups[0].custom_prompt.find("（本段为开头，无前文摘要）"), std::string::npos);
  EXPECT_NE(groups[1].custom_prompt.find("本次生成第 2/2 组场景"), std::string::npos);
  EXPECT_NE(groups[1].custom_prompt.find("林夏与周沉在雨夜重逢，误会未解。"), std::string::npos);
  // 60 s: a budget of 12 beats, 3 used by the first group.
  EXPECT_NE(groups[1].custom_prompt.find("最多还能生成 9 个beat"), std::string::npos);
  const auto summaries = stage_calls(kSummaryTask);
  // Two groups need one summary: it feeds the following group, and the last group has none after
  // it.
  ASSERT_EQ(summaries.size(), 1u);
  // Compares serialised text, so the summary prompt must carry the first group's scenes exactly as
  // dump_stream writes them.
  EXPECT_NE(summaries[0].custom_prompt.find(dump_stream(Json{{"scenes", {script_scene("S1"), script_scene("S2"), script_scene("S3")}}})),
            std::string::npos);
  // Group, summary, group: in that order.
  const auto all = engine->llm_calls();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[1].system_prompt.find(kSummaryTask) != std::string::npos, true);
}

// With production_mode set to auto the run confirms its own draft, so the outline ends as
// confirmed rather than awaiting_confirm. The exact list comparison also catches a second
// notification.
TEST_F(StageRunEngine, AutomaticModeConfirmsAndNotifiesThePipeline) {
  const std::string pid = project({{"setup", "confirmed"}}, {{"production_mode", "auto"}, {"llm_model", "qwen"}});
  script({dump_stream(kGoodOutline)}, {dump_stream(kPass)});
  const Json r = parts->runner.run_stage(pid, "outline");
  EXPECT_EQ(r["auto_confirmed"], true);
  EXPECT_EQ(store.stage_status(pid, "outline"), "confirmed");
  EXPECT_EQ(store.load_stage(pid, "outline"), kGoodOutline);
  EXPECT_EQ(confirmed, (std::vector<std::string>{pid + "/outline"}));
}

TEST_F(StageRunEngine, StopWhileTheEngineDelaysASuccessfulBuild) {
  const std::string pid = project({{"setup", "confirmed"}, {"script", "confirmed"}});
  store.save_stage(pid, "script", Json{{"scenes", Json::array()}});
  script({dump_stream(kGoodOutline)}, {dump_stream(kPass)});
  fake::NodeScript slow;
  // Holds the build's answer long enough for the cancel to arrive first: it is sent about 100 ms
  // after the call is seen, well inside the 1500 ms.
  slow.delay = 1500ms;
  engine->set_node_script("llama_cpp_instruct_adv", slow);
  std::thread stopper([&] {
    // Waits for the engine to record the call, for at most 200 rounds of 10 ms, about 2 s, so a
    // run that makes no call cannot hang the test.
    for (int i = 0; i < 200 && engine->llm_calls().empty(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    state.request_cancel(pid, "outline");
  });
  const Json r = parts->runner.run_stage(pid, "outline");
  stopper.join();
  // Whole-record equality: a stopped run carries no data or error field.
  EXPECT_EQ(r, (Json{{"ok", false}, {"stopped", true}, {"stage", "outline"}}));
  EXPECT_EQ(store.stage_status(pid, "outline"), "pending");
  EXPECT_FALSE(std::filesystem::exists(file(pid, ".outline_draft.json")));
  EXPECT_TRUE(std::filesystem::exists(file(pid, "script.json")));
  EXPECT_EQ(store.stage_status(pid, "script"), "confirmed");
}

TEST_F(StageRunEngine, GarbageTwiceIsAnErrorAndDownstreamStays) {
  const std::string pid = project({{"setup", "confirmed"}, {"script", "confirmed"}});
  store.save_stage(pid, "script", Json{{"scenes", Json::array()}});
  // The review queue is empty because unparsable builds must end the run before any review. The
  // second text answers the retry after the first.
  script({"我不会写JSON", "还是不会"}, {});
  EXPECT_THROW(parts->runner.run_stage(pid, "outline"), ValueError);
  EXPECT_EQ(store.stage_status(pid, "outline"), "pending");
  EXPECT_TRUE(std::filesystem::exists(file(pid, "script.json")));
  EXPECT_EQ(store.stage_status(pid, "script"), "confirmed");
  EXPECT_FALSE(std::filesystem::exists(file(pid, ".outline_draft.json")));
}

// A clean run stores its draft and leaves what is built on the stage; the confirmation of the
// draft resets it.
TEST_F(StageRunEngine, CleanRunLeavesDownstreamUntilItsDraftIsConfirmed) {
  const std::string pid = project({{"setup", "confirmed"}, {"script", "confirmed"}});
  store.save_stage(pid, "script", Json{{"scenes", Json::array()}});
  script({dump_stream(kGoodOutline)}, {dump_stream(kPass)});
  std::vector<std::string> seen;
  // Notes which files exist at the moment each progress line is reported, tying every message to
  // the state on disk.
  parts->runner.run_stage(pid, "outline", [&](const std::string& l) {
    // The model call's own progress lines.
    if (l.rfind("📤", 0) == 0 || l.rfind("📥", 0) == 0 || l.rfind("⏳", 0) == 0) return;
    const bool draft = std::filesystem::exists(file(pid, ".outline_draft.json"));
    const bool script_file = std::filesystem::exists(file(pid, "script.json"));
    seen.push_back(l + (draft ? " draft" : "") + (script_file ? " script" : ""));
  });
  // The draft appears with the last line alone, so it is written after the review and before the
  // run reports that it waits for confirmation.
  EXPECT_EQ(seen, (std::vector<std::string>{"✅ 前置阶段检查通过：setup 已确认 script", "🧪 生成中... script",
                                            "🔍 LLM 复核中... script", "✅ 已生成，等待确认 draft script"}));
  EXPECT_EQ(store.stage_status(pid, "script"), "confirmed");
  // Confirming is the step that sets script back to pending and deletes its file.
  parts->commits.confirm_stage(pid, "outline");
  EXPECT_EQ(store.stage_status(pid, "script"), "pending");
  EXPECT_FALSE(std::filesystem::exists(file(pid, "script.json")));
}

}  // namespace
}  // namespace orvane::app
