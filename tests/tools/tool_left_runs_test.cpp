// Toolbox runs an earlier process left under way: kept in the ledger file beside the program,
// settled by their prompt's fate on the stand-in, listed until dismissed.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "base/fs.h"
#include "tool_run_fixture.h"
#include "tools/tool_run_follow.h"
#include "tools/tool_run_ledger.h"
#include "image_prompt.h"

namespace orvane::tools {
namespace {

using namespace testing;

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Json save_image_workflow(int seed) { return testing_support::image_prompt("x", "tool", seed); }

std::map<std::string, Json> by_prompt(const Json& runs) {
  std::map<std::string, Json> out;
  for (const Json& r : runs) out[jstr(r, "prompt_id")] = r;
  return out;
}

class LeftToolRuns : public ToolRunTest {
 protected:
  fs::path ledger_file() const { return folder.path / "left" / "tool_runs.json"; }
  void write_ledger(const Json& runs) {
    fs::create_directories(ledger_file().parent_path());
    atomic_write(ledger_file(), dump_stored(Json{{"runs", runs}}));
  }
};

// A run ended by its own process leaves nothing; one it left running is, for the next process,
// a run to settle, listed until its end is dismissed; a damaged file is read as empty.
TEST_F(LeftToolRuns, TheLedgerKeepsWhatARestartMustSettle) {
  fs::create_directories(ledger_file().parent_path());
  {
    ToolRunLedger ledger(ledger_file());
    ledger.started("p-ended", "flux2_image");
    ledger.ended("p-ended");
    ledger.started("p-left", "flux2_image");
    EXPECT_TRUE(ledger.to_settle().empty()) << "this process's own runs are not settled by it";
    EXPECT_EQ(ledger.left_runs(), Json::array());
  }
  {
    ToolRunLedger ledger(ledger_file());
    const auto left = ledger.to_settle();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(jstr(left[0], "prompt_id"), "p-left");
    EXPECT_EQ(jstr(ledger.left_runs()[0], "state"), "following");
    EXPECT_FALSE(ledger.dismiss("p-left")) << "a run still followed stays";
    ledger.settled_done("p-left", Json{{"type", "result"}, {"filename", "tool_00001_.png"}});
  }
  {
    ToolRunLedger ledger(ledger_file());
    EXPECT_TRUE(ledger.to_settle().empty()) << "settled once";
    const Json runs = ledger.left_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(jstr(runs[0], "state"), "done");
    EXPECT_EQ(jstr(jget(runs[0], "result"), "filename"), "tool_00001_.png");
    EXPECT_TRUE(ledger.dismiss("p-left"));
    EXPECT_FALSE(ledger.dismiss("p-left"));
  }
  EXPECT_EQ(ToolRunLedger(ledger_file()).left_runs(), Json::array());

  atomic_write(ledger_file(), "{\"runs\": [ {\"prompt_id\": ");
  ToolRunLedger damaged(ledger_file());
  EXPECT_TRUE(damaged.to_settle().empty());
  damaged.started("p-new", "flux2_image");
  EXPECT_EQ(ToolRunLedger(ledger_file()).to_settle().size(), 1u) << "the damaged file is replaced whole";
}

// Each left run takes its prompt's fate: held past the deadline, stopped on the engine (aimed);
// held within it, followed to its result; unknown to the engine, ended with the reason; an
// earlier end stays as it was. No prompt is sent.
TEST_F(LeftToolRuns, EachLeftRunTakesItsPromptsFate) {
  ToolRunOptions o = options(web.port);
  o.run_timeout = 60;
  ToolRunner runner(services(), *runs, o);
  engine->hold_queue(true);
  Json first = save_image_workflow(1), second = save_image_workflow(2);
  const std::string overdue = client->queue_prompt(first).first;
  const std::string recent = client->queue_prompt(second).first;
  const size_t sent = engine->requests_to("/prompt").size();
  const double now = wall_now();
  write_ledger(Json::array({
      {{"prompt_id", overdue}, {"tool_id", "flux2_image"}, {"state", "running"}, {"started_at", now - 600}},
      {{"prompt_id", recent}, {"tool_id", "flux2_image"}, {"state", "running"}, {"started_at", now}},
      {{"prompt_id", "p-unheard-of"}, {"tool_id", "flux2_image"}, {"state", "running"}, {"started_at", now}},
      {{"prompt_id", "p-earlier"}, {"tool_id", "flux2_image"}, {"state", "failed"}, {"error", "任务失败: 早先的"}},
  }));
  ToolRunLedger ledger(ledger_file());
  ASSERT_EQ(ledger.to_settle().size(), 3u);
  LeftRunFollower follower(runner, ledger);
  EXPECT_TRUE(follower.look());
  EXPECT_TRUE(follower.look());
  engine->hold_queue(false);
  bool left = true;
  for (int i = 0; i < 400 && left; ++i) {
    left = follower.look();
    if (left) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_FALSE(left) << dump_stream(ledger.left_runs());

  auto runs_now = by_prompt(ledger.left_runs());
  ASSERT_EQ(runs_now.size(), 4u);
  EXPECT_EQ(jstr(runs_now[overdue], "state"), "failed");
  EXPECT_EQ(jstr(runs_now[overdue], "error"), "等待 ComfyUI 超时（60秒），工具任务已停止");
  EXPECT_EQ(jstr(runs_now[recent], "state"), "done") << dump_stream(runs_now[recent]);
  const Json& result = jget(runs_now[recent], "result");
  EXPECT_EQ(jstr(result, "type"), "result");
  EXPECT_EQ(jstr(result, "url").rfind(client->base_url() + "/view?filename=tool", 0), 0u) << dump_stream(result);
  EXPECT_EQ(jstr(runs_now["p-unheard-of"], "state"), "failed");
  EXPECT_NE(jstr(runs_now["p-unheard-of"], "error").find("ComfyUI 的队列和历史记录中已没有这个任务"), std::string::npos);
  EXPECT_EQ(jstr(runs_now["p-earlier"], "error"), "任务失败: 早先的");

  // the overdue prompt was taken out of the queue, never run; nothing was sent anew
  EXPECT_EQ(client->get_history(overdue), Json::object());
  EXPECT_TRUE(client->get_queue_status()["pending_tasks"].empty());
  EXPECT_EQ(engine->requests_to("/prompt").size(), sent);
  EXPECT_TRUE(runs->prompts().empty());
}

// A toolbox stop while left runs are followed stops their prompts on the engine.
TEST_F(LeftToolRuns, AStopEndsTheFollowedRuns) {
  ToolRunner runner(services(), *runs, options(web.port));
  engine->hold_queue(true);
  Json wf = save_image_workflow(3);
  const std::string held = client->queue_prompt(wf).first;
  write_ledger(Json::array(
      {{{"prompt_id", held}, {"tool_id", "flux2_image"}, {"state", "running"}, {"started_at", wall_now()}}}));
  ToolRunLedger ledger(ledger_file());
  LeftRunFollower follower(runner, ledger);
  EXPECT_TRUE(follower.look());
  runs->request_stop();
  EXPECT_FALSE(follower.look());
  runs->clear_cancel();
  EXPECT_EQ(jstr(ledger.left_runs()[0], "error"), "⏹ 工具任务已停止");
  EXPECT_TRUE(client->get_queue_status()["pending_tasks"].empty());
  engine->hold_queue(false);
}

}  // namespace
}  // namespace orvane::tools
