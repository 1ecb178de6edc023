// The stage run driver on scripted builds and reviews, the real outline validator, a real
// store and issue log: status lines, results, drafts, statuses and the downstream reset.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "stage_runner_fixture.h"

namespace orvane::stages {
namespace {

using testing::BuildStep;
using testing::StageRunTest;

// Satisfies the outline validator: one act with its number, title and summary, one character and
// one scene. A build that returns it ends the rule retries at once, so rows that expect empty
// rule_issues depend on these fields staying filled.
const Json kGoodOutline = {{"acts", {{{"act", 1}, {"title", "起"}, {"summary", "雨夜相遇"}}}},
                           {"character_list", {"林"}},
                           {"scene_list", {{{"scene_id", "S1"}, {"name", "街"}}}}};
// The outline validator's three issues for an empty outline.
const Json kThreeIssues = {"acts 为空", "character_list 为空", "scene_list 为空"};
// Serves twice: as the model's scripted answer for a passing review, and as the review that a
// setup run reports without asking the model.
const Json kPass = {{"pass", true}, {"issues", Json::array()}, {"suggestions", Json::array()}};

// The issues passed in reappear as the prev_issues of the build that follows the review, so a row
// can trace the same text from the review to the rebuild.
Json failing_review(const Json& issues) {
  return Json{{"pass", false}, {"issues", issues}, {"suggestions", {"加快节奏"}}};
}

// Both notices are named because the table test filters them out by exact text when it derives the
// expected stage log.
const char* const kPrereq = "✅ 前置阶段检查通过：setup 已确认";
// outline_project holds one downstream stage with data: the confirmed script.
const char* const kReset = "🔄 已回退 1 个下游阶段（数据已失效），需重新生成";

// Runs a stage through the driver and keeps what the status callback could observe at each line.
// The recordings outlive a single run, so a test with several runs clears them in between.
class StageRun : public StageRunTest {
 protected:
  // An outline project with its downstream script confirmed on disk.
  std::string outline_project(const Json& extra = Json::object()) {
    // With setup confirmed the outline may start; with script confirmed there is something
    // downstream that a reset would visibly undo.
    Json meta = {{"stage_status", {{"setup", "confirmed"}, {"script", "confirmed"}}}};
    // The merge works on top-level keys, so an extra that carried its own stage_status would
    // replace both confirmations above, not add to them.
    meta.update(extra);
    const std::string pid = project(meta);
    // Writes script.json, the fixture's default downstream_file; each scripted build checks that
    // it is still there.
    store.save_stage(pid, "script", Json{{"scenes", Json::array()}});
    return pid;
  }
  // Runs with a callback that records each line and the stage status it was sent under.
  Json run(const std::string& pid, const std::string& stage, const std::optional<std::string>& instruction = {}) {
    // The callback runs inside the driver, between its steps, so what it reads from the store is
    // the state at that moment and not the final one.
    return parts->runner.run_stage(
        pid, stage,
        [this, pid, stage](const std::string& line) {
          // Returns before the status is sampled too, so a status seen only under a model line
          // would not enter path.
          if (testing::is_model_line(line)) return;
          lines.push_back(line);
          const std::string st = store.stage_status(pid, stage);
          // Consecutive repeats collapse: lines sent under pending, generating, generating,
          // self_checking leave three entries. A return to an earlier status still shows, as in
          // pending, generating, pending for a stopped run.
          if (path.empty() || path.back() != st) path.push_back(st);
          // Looks at the disk while the reset notice is being delivered, which proves that the
          // draft was saved before the reset. Without a notice the flag keeps its former value.
          if (line.rfind("🔄", 0) == 0) draft_before_reset = std::filesystem::exists(file(pid, "." + stage + "_draft.json"));
        },
        {}, instruction);
  }
  // Keeps the object's own iteration order, so comparing with a list checks the order of the
  // result's keys as well as their presence.
  std::vector<std::string> keys(const Json& r) {
    std::vector<std::string> out;
    for (auto it = r.begin(); it != r.end(); ++it) out.push_back(it.key());
    return out;
  }

  std::vector<std::string> lines;
  std::vector<std::string> path;
  bool draft_before_reset = false;
};

// Drives whole outline runs from a table: each row scripts the builds and reviews, then states the
// lines, statuses, result and files they must lead to. The checks after the run are shared, so a
// new row needs no code of its own.
TEST_F(StageRun, TextRunTable) {
  struct Row {
    const char* name;
    std::vector<BuildStep> builds;
    std::vector<Json> reviews;
    bool auto_mode;
    std::vector<std::string> lines;
    Json rule_issues;          // of the result and the review file; null: a stopped run
    // Compared with the review file, not with the result, which has no such key. Null in the
    // stopped rows, where the comparison is not reached.
    Json fixed_issues;
    std::vector<Json> prev_issues;  // what each build was handed
    std::vector<std::string> path;  // stage statuses seen, in order
    std::string final_status;
    bool reset;  // the reset notice came: in the automatic mode, once the draft is confirmed
  };
  // An empty object parses but fails the validator in all three places, giving exactly
  // kThreeIssues.
  const Json bad = Json::object();
  // Act 1 lacks title and summary, which is a new issue, and scene_list is still missing, an old
  // one. Against the three issues of an empty outline, acts and character_list are gone, so 2
  // count as fixed and 2 remain.
  const Json one_new_one_old = {{"acts", {{{"act", 1}}}}, {"character_list", {"林"}}};
  // The rows pin these rules. Rule checking gets two builds at most, and remaining issues go on to
  // the review. A failed review earns one more build, handed the review's issues. A build that
  // fails to parse hands on its error as an issue, but that is not counted as fixed later. Fixes
  // add up across both phases: three rule issues and one review issue give four fixed_issues. A
  // rebuild that fails leaves the earlier output and its failed review in place.
  const std::vector<Row> rows = {
      {"clean, waits for the user",
       {{kGoodOutline}},
       {kPass},
       false,
       {kPrereq, "🧪 生成中...", "🔍 LLM 复核中...", "✅ 已生成，等待确认"},
       Json::array(), Json::array(), {nullptr}, {"pending", "generating", "self_checking", "awaiting_confirm"},
       "awaiting_confirm", false},
      {"issues on both attempts, automatic mode confirms anyway",
       {{bad}, {bad}},
       {kPass},
       true,
       {kPrereq, "🧪 生成中...", "⚠️ 规则校验发现问题，重试: acts 为空；character_list 为空；scene_list 为空",
        "🧪 生成中（第2次）...", "⚠️ 规则校验发现问题，重试: acts 为空；character_list 为空；scene_list 为空",
        "🔍 LLM 复核中...", kReset,
        "⚠ 存在规则问题但auto模式继续确认: ['acts 为空', 'character_list 为空', 'scene_list 为空']"},
       kThreeIssues, Json::array(), {nullptr, kThreeIssues}, {"pending", "generating", "self_checking", "confirmed"},
       "confirmed", true},
      {"first build fails, second is clean: nothing counted as fixed",
       {{nullptr, "模型输出残缺"}, {kGoodOutline}},
       {kPass},
       false,
       {kPrereq, "🧪 生成中...", "⚠️ 模型的回答无法解析（模型输出残缺），重试...", "🧪 生成中（第2次）...",
        "🔍 LLM 复核中...", "✅ 已生成，等待确认"},
       Json::array(), Json::array(), {nullptr, {"解析失败: 模型输出残缺"}},
       {"pending", "generating", "self_checking", "awaiting_confirm"}, "awaiting_confirm", false},
      {"three issues, then one new and one old: two fixed, two left, no third build",
       {{bad}, {one_new_one_old}},
       {kPass},
       false,
       {kPrereq, "🧪 生成中...", "⚠️ 规则校验发现问题，重试: acts 为空；character_list 为空；scene_list 为空",
        "🧪 生成中（第2次）...", "⚠️ 规则校验：已修复 2 个问题，剩余 2 个，重试中...", "🔍 LLM 复核中...",
        "✅ 已生成，等待确认"},
       {"第1幕缺 title/summary", "scene_list 为空"}, {"acts 为空", "character_list 为空"}, {nullptr, kThreeIssues},
       {"pending", "generating", "self_checking", "awaiting_confirm"}, "awaiting_confirm", false},
      {"rule fixes, then a failed review mended by the rebuild",
       {{bad}, {kGoodOutline}, {kGoodOutline}},
       {failing_review({"节奏拖沓"}), kPass},
       true,
       {kPrereq, "🧪 生成中...", "⚠️ 规则校验发现问题，重试: acts 为空；character_list 为空；scene_list 为空",
        "🧪 生成中（第2次）...", "✅ 自检发现 3 个问题，已全部修复", "🔍 LLM 复核中...", "🔍 复核发现问题，重试生成(1)...",
        "🔍 LLM 复核中...", "✅ 复核发现 1 个问题，已全部修复", kReset, "✅ 【outline】阶段已自动确认，继续下一阶段"},
       Json::array(), {"acts 为空", "character_list 为空", "scene_list 为空", "节奏拖沓"},
       {nullptr, kThreeIssues, {"节奏拖沓"}}, {"pending", "generating", "self_checking", "confirmed"}, "confirmed", true},
      {"the review rebuild fails: earlier output and failed review kept",
       {{kGoodOutline}, {nullptr, "第三次失败"}},
       {failing_review({"节奏拖沓"})},
       true,
       {kPrereq, "🧪 生成中...", "🔍 LLM 复核中...", "🔍 复核发现问题，重试生成(1)...", kReset,
        "⚠ 复核有建议但auto模式继续确认，继续下一阶段"},
       Json::array(), Json::array(), {nullptr, {"节奏拖沓"}}, {"pending", "generating", "self_checking", "confirmed"},
       "confirmed", true},
      {"a stop while the first build fails: stopped, not an error",
       {{nullptr, "连接中断", true}},
       {},
       false,
       {kPrereq, "🧪 生成中...", "⏹ 生成已停止"},
       nullptr, nullptr, {nullptr}, {"pending", "generating", "pending"}, "pending", false},
      {"a stop while a build succeeds: noticed before the review asks the model",
       {{kGoodOutline, "", true}},
       {},
       false,
       {kPrereq, "🧪 生成中...", "⏹ 生成已停止"},
       nullptr, nullptr, {nullptr}, {"pending", "generating", "self_checking", "pending"}, "pending", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new project for each row keeps files, statuses and stage logs apart. The fixture's members
    // are shared by the rows and have to be cleared below.
    const std::string pid = outline_project(row.auto_mode ? Json{{"production_mode", "auto"}} : Json::object());
    lines.clear();
    path.clear();
    build_calls.clear();
    model.calls.clear();
    // Assigning also drops steps an earlier row left unused, so a failed row cannot feed its
    // builds to the next one.
    steps.assign(row.builds.begin(), row.builds.end());
    // Answers are queued, not replaced. The later check that model calls equal reviews shows that
    // a row has used up its own.
    for (const auto& r : row.reviews) model.answer_json(r);
    draft_before_reset = false;

    const Json result = run(pid, "outline");
    // The last line may be sent before the final status is written, so that status is added by
    // hand if the callback did not see it. This relies on at least one line having been recorded,
    // which the prerequisite notice ensures.
    if (path.back() != store.stage_status(pid, "outline")) path.push_back(store.stage_status(pid, "outline"));
    EXPECT_EQ(lines, row.lines);
    EXPECT_EQ(path, row.path);
    EXPECT_EQ(store.stage_status(pid, "outline"), row.final_status);
    // Stops the test on a mismatch, because the loop below indexes both lists by the same counter
    // and back() needs an element.
    ASSERT_EQ(build_calls.size(), row.prev_issues.size());
    for (size_t i = 0; i < build_calls.size(); ++i) {
      EXPECT_EQ(build_calls[i].prev_issues, row.prev_issues[i]) << i;
      // Holds for repeated builds too: nothing downstream may be lost while the outcome of the run
      // is still open.
      EXPECT_TRUE(build_calls[i].downstream_intact) << i;
    }
    bool review_failed = false;
    for (const auto& r : row.reviews) review_failed = review_failed || r["pass"] == false;
    // Builds of the rule phase are numbered from 0, so two of them end at 1. The rebuild after a
    // failed review gets attempt 99 instead, which lets a builder tell it from a rule retry: in
    // the row with three builds the last is 99, not 2.
    EXPECT_EQ(build_calls.back().attempt, review_failed ? 99 : int(row.prev_issues.size()) - 1);
    // One model call for each scripted review. In the stopped rows this means zero, so the stop
    // was noticed before any review was requested.
    EXPECT_EQ(model.calls.size(), row.reviews.size());
    // Every line from the first build on reaches the stage log; the prerequisite and reset
    // notices reach only the caller.
    std::vector<std::string> logged;
    // Reads the run's log from the shared state, independently of the callback, so that the two
    // records can be compared line by line.
    for (const auto& e : state.get_stage_logs(pid, "outline"))
      if (!testing::is_model_line(e["message"])) logged.push_back(e["message"]);
    std::vector<std::string> expected_log;
    for (const auto& l : row.lines)
      if (l != kPrereq && l != kReset) expected_log.push_back(l);
    EXPECT_EQ(logged, expected_log);

    // A stopped run is a normal return with ok false, not an exception. It leaves no draft and
    // keeps the downstream script, both its file and its confirmation.
    if (row.rule_issues.is_null()) {
      EXPECT_EQ(result, (Json{{"ok", false}, {"stopped", true}, {"stage", "outline"}}));
      EXPECT_FALSE(std::filesystem::exists(file(pid, ".outline_draft.json")));
      EXPECT_TRUE(std::filesystem::exists(file(pid, "script.json")));
      EXPECT_EQ(store.stage_status(pid, "script"), "confirmed");
      continue;
    }
    // Listed in the order the driver inserts them. The auto_confirmed key is absent in a waiting
    // run, not present with false.
    std::vector<std::string> want_keys = {"ok", "stage", "data", "rule_issues", "review"};
    if (row.auto_mode) want_keys.push_back("auto_confirmed");
    EXPECT_EQ(keys(result), want_keys);
    EXPECT_EQ(result["rule_issues"], row.rule_issues);
    // Holds in both modes, so the draft can still be loaded after an automatic confirmation.
    EXPECT_EQ(parts->drafts.load_draft(pid, "outline"), result["data"]);
    // The review file repeats the result's rule_issues and review and adds fixed_issues, so the
    // outcome can be read again after the run has returned.
    const Json review_file = parts->drafts.load_review(pid, "outline");
    EXPECT_EQ(review_file["rule_issues"], row.rule_issues);
    EXPECT_EQ(review_file["review"], result["review"]);
    EXPECT_EQ(review_file["fixed_issues"], row.fixed_issues);
    EXPECT_EQ(draft_before_reset, row.reset);
    // A draft changes nothing after its stage; its confirmation resets what is built on it.
    EXPECT_EQ(std::filesystem::exists(file(pid, "script.json")), !row.auto_mode);
    // The reset takes back the status as well as the file; a script that stayed confirmed without
    // its data would let later stages start on nothing.
    EXPECT_EQ(store.stage_status(pid, "script"), row.auto_mode ? "pending" : "confirmed");
    const auto calls = fakes.recorded();
    // The recorded calls pile up over the rows. Searching for the text with this row's project id
    // keeps an earlier confirmation from matching.
    const bool notified = std::find(calls.begin(), calls.end(), "on_stage_confirmed " + pid + " outline") != calls.end();
    EXPECT_EQ(notified, row.auto_mode);
    if (row.auto_mode) {
      // Confirmation must store exactly the data that the run returned.
      EXPECT_EQ(store.load_stage(pid, "outline"), result["data"]);
    }
  }
}

// Setup has no earlier stage, so no prerequisite line appears, and its output goes to neither the
// validator nor the model. What it shares with the other text runs is the second build after an
// answer that cannot be parsed.
TEST_F(StageRun, SetupIsBuiltOnlyAndNeverChecked) {
  const std::string pid = project();
  steps = {{nullptr, "坏的JSON"}, {Json{{"title", "雨夜"}}}};
  const Json result = run(pid, "setup");
  EXPECT_EQ(lines, (std::vector<std::string>{"🧪 生成中...", "⚠️ 模型的回答无法解析（坏的JSON），重试...", "🧪 生成中（第2次）...",
                                             "✅ 已生成，等待确认"}));
  // An object with nothing but a title is accepted, and the result still has the usual shape, with
  // an empty issue list and a passing review.
  EXPECT_EQ(result["rule_issues"], Json::array());
  EXPECT_EQ(result["review"], kPass);
  EXPECT_TRUE(model.calls.empty());
  // The unreadable first answer was followed by a good one, yet it is not listed as a fixed issue.
  EXPECT_EQ(parts->drafts.load_review(pid, "setup")["fixed_issues"], Json::array());
  EXPECT_EQ(store.stage_status(pid, "setup"), "awaiting_confirm");
}

// With both builds failing there is no output to keep, so the error leaves the run, unlike a
// failed rebuild after a review, which falls back on earlier output.
TEST_F(StageRun, GarbageTwiceRaisesAndLeavesThePipelineAsItWas) {
  const std::string pid = outline_project();
  steps = {{nullptr, "第一次"}, {nullptr, "第二次"}};
  try {
    run(pid, "outline");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    // The caller gets the error of the last attempt; the first was already reported as a status
    // line.
    EXPECT_STREQ(e.what(), "第二次");
  }
  // The stage had moved to generating, so the failure path has to set it back, or the project
  // would look busy with no run behind it.
  EXPECT_EQ(store.stage_status(pid, "outline"), "pending");
  EXPECT_FALSE(std::filesystem::exists(file(pid, ".outline_draft.json")));
  EXPECT_TRUE(std::filesystem::exists(file(pid, "script.json")));
  EXPECT_EQ(store.stage_status(pid, "script"), "confirmed");
}

TEST_F(StageRun, FailingReviewModelLeavesTheStagePending) {
  // A status callback that fails after the validation: the error leaves, the stage is not busy.
  const std::string pid = outline_project();
  steps = {{kGoodOutline}};
  model.answer_json(kPass);
  // The driver must neither swallow an exception from the caller's callback nor change its type.
  // The text matched here is the line that announces the review, so the throw comes after a
  // successful build.
  EXPECT_THROW(parts->runner.run_stage(pid, "outline",
                                 [](const std::string& line) {
                                   if (line == "🔍 LLM 复核中...") throw RuntimeError("页面断开");
                                 }),
               RuntimeError);
  EXPECT_EQ(store.stage_status(pid, "outline"), "pending");
  // The error came before any confirmation, so the downstream reset was not reached.
  EXPECT_TRUE(std::filesystem::exists(file(pid, "script.json")));
}

// The log is written by the driver itself, not by the callback. The prerequisite notice is missing
// from the expected lines because it goes only to a caller that listens.
TEST_F(StageRun, NoCallbackStillFillsTheStageLog) {
  const std::string pid = outline_project();
  steps = {{kGoodOutline}};
  model.answer_json(kPass);
  parts->runner.run_stage(pid, "outline");
  std::vector<std::string> logged;
  for (const auto& e : state.get_stage_logs(pid, "outline"))
    if (!testing::is_model_line(e["message"])) logged.push_back(e["message"]);
  EXPECT_EQ(logged, (std::vector<std::string>{"🧪 生成中...", "🔍 LLM 复核中...", "✅ 已生成，等待确认"}));
}

// The draft changes nothing downstream; the automatic confirmation resets the later stages and
// its notice counts those that held something.
TEST_F(StageRun, ResetNoticeCountsOnlyTheStagesThatHeldSomething) {
  struct Row {
    const char* name;
    bool auto_mode;
    Json status;
    std::vector<std::string> files;
    std::vector<std::string> notice;
  };
  // One stage holds a status beyond pending. Together with the script's draft and the video_gen
  // file below, three different stages hold something, each in a different form, hence the 3 in
  // the notice.
  const Json held = {{"setup", "confirmed"}, {"prompt_overview", "awaiting_confirm"}};
  const std::vector<Row> rows = {
      {"nothing downstream yet", true, {{"setup", "confirmed"}, {"script", "pending"}}, {}, {}},
      {"a draft, a waiting stage and a file", true, held, {".script_draft.json", "video_gen.json"},
       {"🔄 已回退 3 个下游阶段（数据已失效），需重新生成"}},
      {"the same, waiting for the user", false, held, {".script_draft.json", "video_gen.json"}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json meta = {{"stage_status", row.status}};
    if (row.auto_mode) meta["production_mode"] = "auto";
    const std::string pid = project(meta);
    // A plain stream creates no folders, so this has to come after project(), which saves the
    // project's meta first. The content does not matter, only that the file exists.
    for (const auto& f : row.files) std::ofstream(file(pid, f)) << "{}";
    steps = {{kGoodOutline}};
    model.answer_json(kPass);
    lines.clear();
    run(pid, "outline");
    std::vector<std::string> notice;
    for (const auto& l : lines)
      if (l.rfind("🔄", 0) == 0) notice.push_back(l);
    // An empty expectation means no notice at all, not one that counts zero stages.
    EXPECT_EQ(notice, row.notice);
    // The row's own status is read only when the mode is not automatic; the first row has no
    // prompt_overview entry to read.
    EXPECT_EQ(store.stage_status(pid, "prompt_overview"), row.auto_mode ? "pending" : jget(row.status, "prompt_overview").get<std::string>());
    for (const char* st : {"script", "video_gen", "final_delivery"}) EXPECT_EQ(store.stage_status(pid, st), "pending") << st;
    // The reset deletes drafts as well as stage files; without a confirmation both stay.
    for (const auto& f : row.files) EXPECT_EQ(std::filesystem::exists(file(pid, f)), !row.auto_mode) << f;
  }
}

// Setup awaits its confirmation, which does not count as confirmed, so the run is refused with a
// ValueError before it changes anything.
TEST_F(StageRun, PrerequisiteRefusalTouchesNothing) {
  const std::string pid = project({{"stage_status", {{"setup", "awaiting_confirm"}, {"script", "confirmed"}}}});
  store.save_stage(pid, "script", Json::object());
  // The stop flag and the log line are traces of an earlier run. Both must survive, which shows
  // that the prerequisite check comes before the driver clears them for a new run.
  state.request_cancel(pid, "outline");
  state.log_stage_status(pid, "outline", "上一次");
  EXPECT_THROW(run(pid, "outline"), ValueError);
  EXPECT_TRUE(state.is_cancelled(pid, "outline"));
  EXPECT_EQ(state.get_stage_logs(pid, "outline").size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(file(pid, "script.json")));
  EXPECT_TRUE(build_calls.empty());
}

// A stop request belongs to the run it was made for. If the flag outlived it, the next run would
// end as stopped at its first check, so a run that passes the prerequisites clears it.
TEST_F(StageRun, EarlierStopIsForgottenAtStart) {
  const std::string pid = outline_project();
  state.request_cancel(pid, "outline");
  steps = {{kGoodOutline}};
  model.answer_json(kPass);
  EXPECT_TRUE(truthy(run(pid, "outline")["ok"]));
}

TEST_F(StageRun, EveryModelCallOfTheRunCarriesTheStagesCancelCheck) {
  const std::string pid = outline_project();
  steps = {{kGoodOutline}};
  model.answer_json(kPass);
  run(pid, "outline");
  ASSERT_EQ(model.calls.size(), 1u);
  // The check is copied out of the recorded call and asked after the run has ended. It reads the
  // live state, so later requests show in its answer.
  const CancelFn check = model.calls[0].cancel_check;
  ASSERT_TRUE(check) << "the review call carries no cancel check";
  // The flag is kept per stage, so stopping the script must not stop an outline run of the same
  // project.
  state.request_cancel(pid, "script");
  EXPECT_FALSE(check()) << "another stage's flag is not this run's";
  state.request_cancel(pid, "outline");
  EXPECT_TRUE(check());
}

// The model key is put into the caller's context for the length of a run and taken out again, so
// one project's choice cannot reach the next.
TEST_F(StageRun, ProjectModelKeyHoldsForTheRunOnly) {
  const std::string pid = outline_project({{"llm_model", "qwen3-14b"}});
  steps = {{kGoodOutline}};
  model.answer_json(kPass);
  run(pid, "outline");
  ASSERT_EQ(model.calls.size(), 1u);
  EXPECT_EQ(model.calls[0].model_key, "qwen3-14b");
  // Outside a run the context holds no key at all.
  EXPECT_EQ(parts->runner.neighbours().llm.context().model_key, std::nullopt);
  // Without a project key the configured default applies, also after a failing run.
  const std::string plain = outline_project();
  // Two failing builds make the run throw, so this checks that the context is restored on the way
  // out of an exception too.
  steps = {{nullptr, "a"}, {nullptr, "b"}};
  EXPECT_THROW(run(plain, "outline"), ValueError);
  EXPECT_EQ(parts->runner.neighbours().llm.context().model_key, std::nullopt);
  steps = {{kGoodOutline}};
  model.answer_json(kPass);
  run(plain, "outline");
  // The failing run ended before its review and made no model call, so the call at index 1 belongs
  // to the last run.
  ASSERT_EQ(model.calls.size(), 2u);
  EXPECT_EQ(model.calls[1].model_key, "");
}

// Follows the completion of missing frame_prompt fields after a storyboard build: first where it
// succeeds and is recorded as a fix, then where it throws and the run carries on.
TEST_F(StageRun, KeyframeCompletionIsRecorded) {
  const Json shot = testing_support::stage_fixture("keyframes.json")["worked_example"]["shot"];
  const std::string pid = project();
  // The storyboard check may keep finding issues: the rebuild gets the same shots.
  steps = {{Json{{"shots", {shot}}}}, {Json{{"shots", {shot}}}}};
  model.answer_json(kPass);
  const Json result = run(pid, "storyboard");
  const Json fixed = parts->drafts.load_review(pid, "storyboard")["fixed_issues"];
  // Must stop the test when it fails, since back() on an empty list is not valid.
  ASSERT_FALSE(fixed.empty());
  // Looks at the last entry because issues fixed by a rebuild may stand before it; the completion
  // note is appended after them.
  EXPECT_EQ(fixed.back(), "自动补全 1 个 keyframe 的 frame_prompt 字段");
  EXPECT_TRUE(truthy(result["data"]["shots"][0]["keyframes"][1]["frame_prompt"]));
  // Exactly one warning for the run, even though a second build is scripted with the same
  // incomplete shot.
  EXPECT_EQ(issue_lines(pid), (std::vector<std::string>{
                                  "[WARNING] [stages] storyboard keyframe frame_prompt 缺失已自动补全 1 个 | extra: "
                                  "{\"stage\": \"storyboard\"}"}));

  // A completion that raises is shown and recorded; the run goes on with its data.
  const std::string broken = project();
  // A prompt that is not a text makes the completion of the next keyframe fail.
  const Json bad_shots = {
      {"shots", {{{"shot_id", "S1"}, {"keyframes", {{{"key_id", "K1"}, {"frame_prompt", 5}}, {{"key_id", "K2"}}}}}}}};
  steps = {{bad_shots}, {bad_shots}};
  model.answer_json(kPass);
  // The first run's lines are still recorded, and the search below must see those of the second
  // run alone.
  lines.clear();
  const Json r2 = run(broken, "storyboard");
  EXPECT_TRUE(truthy(r2["ok"]));
  // Matches the fixed beginning only, as the rest of the line is the text of the exception.
  const auto it = std::find_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.rfind("⚠️ keyframe校验异常: ", 0) == 0; });
  ASSERT_NE(it, lines.end());
  const std::vector<std::string> logged = issue_lines(broken);
  // The failed completion leaves one error entry and no warning about completed prompts.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("[ERROR] [stages] keyframe校验异常: ", 0), 0u) << logged[0];
}

// These two stages assemble text through a port instead of building, checking and reviewing it.
// They still share the draft, the waiting status and the automatic confirmation with the other
// stages.
TEST_F(StageRun, DocumentStages) {
  struct Row {
    const char* stage;
    bool auto_mode;
    std::vector<std::string> lines;
    std::string status;
  };
  const std::vector<Row> rows = {
      {"document", true, {"📄 组装文档...", "✅ 文档已自动确认"}, "confirmed"},
      {"document", false, {"📄 组装文档...", "✅ 文档已生成，等待确认"}, "awaiting_confirm"},
      {"final_delivery", true, {"✅ 前置阶段检查通过：video_gen 已确认", "📦 整理最终交付物...", "✅ 最终交付已自动确认"}, "confirmed"},
      {"final_delivery", false, {"✅ 前置阶段检查通过：video_gen 已确认", "📦 整理最终交付物...", "✅ 最终交付已整理，等待确认"},
       "awaiting_confirm"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.stage) + (row.auto_mode ? " auto" : " step"));
    // Only final_delivery reports video_gen as its prerequisite; document runs without such a
    // line.
    Json meta = {{"stage_status", {{"video_gen", "confirmed"}}}};
    if (row.auto_mode) meta["production_mode"] = "auto";
    const std::string pid = project(meta);
    lines.clear();
    // Passes an instruction to show that it has no effect here: no model call and no build
    // follows.
    const Json result = run(pid, row.stage, std::string("不会用到"));
    EXPECT_EQ(lines, row.lines);
    EXPECT_EQ(store.stage_status(pid, row.stage), row.status);
    EXPECT_EQ(result["data"], parts->drafts.load_draft(pid, row.stage));
    // The draft of these stages is a plain string, where the text stages store an object.
    EXPECT_TRUE(result["data"].is_string());
    EXPECT_EQ(result.contains("auto_confirmed"), row.auto_mode);
    EXPECT_TRUE(model.calls.empty());
    EXPECT_TRUE(build_calls.empty());
  }
}

// Follows a generation stage from the user's instruction to the hand-over: the prompts are
// rewritten first, and then the generation run starts with both callbacks and the hook for a saved
// draft.
TEST_F(StageRun, GenerationHandOver) {
  const std::string pid = project({{"stage_status", {{"prompt_overview", "confirmed"}}}});
  store.save_stage(pid, "scene_gen", Json::object());
  // The asset's kind belongs to character_gen, which makes it the one asset the instruction
  // applies to, hence the 1/1 in the expected lines.
  fakes.add_asset(pid, "c1", "character_image", "generated", {{"prompt", "a girl"}});
  std::vector<std::string> seen_before_draft;
  generation = [&](const std::string& p, const std::string& stage, const StatusFn& st, const ProgressFn& pr,
                   const std::function<void()>& on_draft_saved) {
    st("🚀 开始批量生成 人物三视图...");
    if (pr) pr(Json{{"active", 1}, {"total", 1}});
    // Sampled just before the draft hook is called, so the file's state here cannot be an effect
    // of that hook.
    seen_before_draft.push_back(std::filesystem::exists(file(p, "scene_gen.json")) ? "kept" : "gone");
    on_draft_saved();
    return Json{{"ok", true}, {"stage", stage}};
  };
  // The rewrite answer pairs an asset id with its new prompt. It is used up before the generation
  // starts, as the order of the expected lines shows.
  model.answer_json(Json::array({{{"asset_id", "c1"}, {"new_prompt", "an older girl"}}}));
  std::vector<Json> progress;
  // Calls the driver directly because the run() helper passes no progress callback.
  const Json result = parts->runner.run_stage(
      pid, "character_gen",
      [&](const std::string& l) {
        if (!testing::is_model_line(l)) lines.push_back(l);
      },
      [&](const Json& p) { progress.push_back(p); }, std::string("年纪大一些"));
  EXPECT_EQ(result, (Json{{"ok", true}, {"stage", "character_gen"}}));
  EXPECT_EQ(lines, (std::vector<std::string>{"✅ 前置阶段检查通过：prompt_overview 已确认",
                                             "📝 正在根据您的修改意见调整 1 个资产的提示词...",
                                             "✅ 已根据您的意见调整 1/1 个资产的提示词", "🚀 开始批量生成 人物三视图..."}));
  EXPECT_EQ(progress, (std::vector<Json>{{{"active", 1}, {"total", 1}}}));
  EXPECT_EQ(seen_before_draft, (std::vector<std::string>{"kept"}));
  // The draft changes nothing after it, and scene images are not built on sheets.
  EXPECT_TRUE(std::filesystem::exists(file(pid, "scene_gen.json")));
  // The new prompt arrived through the update_asset_prompt port, which changes the fake library's
  // own entry.
  EXPECT_EQ(fakes.asset("c1")["prompt"], "an older girl");

  // storyboard_gen has no asset kind: no rewrite. A failed generation run resets nothing.
  store.save_stage(pid, "video_gen", Json::object());
  lines.clear();
  model.calls.clear();
  // Returns a failure without calling the draft hook.
  generation = [](const std::string&, const std::string& stage, const StatusFn&, const ProgressFn&,
                  const std::function<void()>&) { return Json{{"ok", false}, {"stage", stage}, {"error", "x"}}; };
  parts->runner.run_stage(pid, "storyboard_gen", [&](const std::string& l) { lines.push_back(l); }, {}, std::string("更亮"));
  EXPECT_TRUE(model.calls.empty());
  EXPECT_TRUE(std::filesystem::exists(file(pid, "video_gen.json")));
  const auto calls = fakes.recorded();
  // The instruction still reaches the generation run, although no prompt was rewritten for it.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "run_generation_stage storyboard_gen 更亮"), calls.end());
}

// An automatic confirmation inside the run repairs the overview's storyboard with the run's
// model call: the project's model and the stage's cancel check.
TEST_F(StageRun, AutomaticConfirmationRepairsWithTheRunsModelCall) {
  const std::string pid = project({{"production_mode", "auto"},
                                   {"llm_model", "qwen3-14b"},
                                   {"stage_status", {{"script", "confirmed"}}}});
  store.save_stage(pid, "script", Json{{"scenes", Json::array()}});
  const Json overview = read_json_file(std::string(ORVANE_TEST_DATA) + "/stages/overview.json");
  std::vector<std::optional<std::string>> keys;
  CancelFn check;
  // Stands in for the repair and copies the context it is called with, because that context
  // applies only while the run is active.
  fakes.fix = [&](Json&, const Json&, const LlmCaller& llm) {
    keys.push_back(llm.context().model_key);
    check = llm.context().cancel_check;
  };
  // Two equal builds let the run finish even if the validator objects to the first one.
  steps = {{overview}, {overview}};
  // More answers than a passing run needs; nothing here counts the calls, so spare ones do no
  // harm.
  for (int i = 0; i < 4; ++i) model.answer_json(kPass);
  const Json r = run(pid, "prompt_overview");
  ASSERT_EQ(r["auto_confirmed"], true) << dump_stream(r);
  // A single entry, so the repair ran exactly once, and with the project's key instead of the
  // default.
  EXPECT_EQ(keys, (std::vector<std::optional<std::string>>{"qwen3-14b"}));
  ASSERT_TRUE(check) << "the repair's model call carries no cancel check";
  EXPECT_FALSE(check());
  // The copied check follows the live state of this stage, so a stop request during a repair would
  // be seen by its model call.
  state.request_cancel(pid, "prompt_overview");
  EXPECT_TRUE(check());
}

// With the program's generation run a generation stage goes to GenerationRun, which reaches the
// asset library first.
TEST_F(StageRun, UnwiredNeighboursRaiseImportError) {
  testing::FakePorts none;
  // Built without hooks and on ports with nothing wired, so the program's own generation run is
  // used in place of the fixture's scripted one.
  StageParts plain(store, model.caller(), none, state);
  const std::string pid = project({{"stage_status", {{"prompt_overview", "confirmed"}}}});
  // Two routes to a missing neighbour: document calls its port directly, while scene_gen gets
  // there through the generation run. Both must name the port in the error.
  for (const auto& [stage, name] : std::vector<std::pair<std::string, std::string>>{
           {"document", "build_document"}, {"scene_gen", "list_assets_by_kind"}}) {
    try {
      plain.runner.run_stage(pid, stage);
      FAIL() << stage;
    } catch (const ImportError& e) {
      EXPECT_EQ(std::string(e.what()), name + " 未接入");
    }
  }
}

// The streamed form turns the callbacks into events and closes with one event for the outcome, so
// a reader can tell from the last event how the run ended.
TEST_F(StageRun, StreamedRunSendsEventsThenTheOutcome) {
  const std::string pid = outline_project();
  steps = {{kGoodOutline}};
  model.answer_json(kPass);
  std::vector<Json> events;
  run_stage_streamed(parts->runner, pid, "outline", [&](const Json& e) { events.push_back(e); });
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), (Json{{"type", "status"}, {"message", kPrereq}}));
  EXPECT_EQ(events.back()["type"], "result");
  EXPECT_EQ(events.back()["data"]["stage"], "outline");

  // The build succeeds but asks for a stop, so the same project now ends with a stopped event
  // instead of a result. The review answer queued next is not needed.
  steps = {{kGoodOutline, "", true}};
  model.answer_json(kPass);
  events.clear();
  run_stage_streamed(parts->runner, pid, "outline", [&](const Json& e) { events.push_back(e); });
  EXPECT_EQ(events.back(), (Json{{"type", "stopped"}, {"message", "生成已停止"}}));
  // The payload is nested under data unchanged, so its own keys cannot collide with the event's
  // type.
  EXPECT_EQ(progress_event(Json{{"value", 1}}), (Json{{"type", "progress"}, {"data", {{"value", 1}}}}));
}

}  // namespace
}  // namespace orvane::stages
