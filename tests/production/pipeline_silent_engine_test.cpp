// An engine that takes a request of one asset and never answers it (the submit, the WebSocket
// upgrade, the node list), trickles its history, tells an end before its history holds it, or
// answers another prompt's id: each holds only its own asset, a stop frees the queue at once
// and sends nothing more of it, and another prompt's result is never taken.
#include <gtest/gtest.h>

#include "pipeline_fixture.h"

namespace orvane::production::testing_pipeline {
namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What of the first asset's the engine takes and does not answer.
enum class Silent { SubmitDropped, SubmitTaken, Upgrade, NodeList };

struct SilentCase {
  const char* name;
  Silent what;
};

const std::vector<SilentCase> kSilentCases = {
    {"submit taken in and dropped unanswered", Silent::SubmitDropped},
    {"submit queued, its answer never sent", Silent::SubmitTaken},
    {"WebSocket upgrade never answered", Silent::Upgrade},
    {"node list never answered", Silent::NodeList},
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class SilentEngine : public PipelineFixture {
 protected:
  // A request the engine keeps for ten minutes without a byte of answer.
  static fake::HttpFault held(const std::string& method, const std::string& path) {
    fake::HttpFault f;
    f.method = method;
    f.path = path;
    f.status = 0;
    f.delay = std::chrono::minutes(10);
    f.times = 1;
    return f;
  }
  // The first asset's request of the case goes unanswered.
  void make_silent(Silent what, const std::string& marker) {
    switch (what) {
      case Silent::SubmitDropped: {
        fake::HttpFault f = held("POST", "/prompt");
        f.body_contains = marker;
        f.before = true;  // dropped unhandled when the ten minutes are over
        f.cut = fake::Cut::Close;
        engine->add_http_fault(f);
        break;
      }
      case Silent::SubmitTaken: {
        fake::HttpFault f = held("POST", "/prompt");
        f.body_contains = marker;
        engine->add_http_fault(f);
        break;
      }
      case Silent::Upgrade:
        engine->hold_websocket_upgrades(1);
        break;
      case Silent::NodeList:
        engine->add_http_fault(held("GET", "/object_info"));
        break;
    }
  }
  // The silent request has reached the engine.
  bool silent_request_in(Silent what, const std::string& marker) {
    switch (what) {
      case Silent::SubmitDropped:
      case Silent::SubmitTaken:
        return !prompts_with(marker).empty();
      case Silent::Upgrade:
        return !engine->requests_to("/ws").empty();
      case Silent::NodeList:
        return !engine->requests_to("/object_info").empty();
    }
    return false;
  }
  std::vector<fake::Request> prompts_with(const std::string& marker) {
    std::vector<fake::Request> out;
    for (const auto& r : engine->requests_to("/prompt"))
      if (r.method == "POST" && r.body.find(marker) != std::string::npos) out.push_back(r);
    return out;
  }
};

class SilentRequest : public SilentEngine, public ::testing::WithParamInterface<SilentCase> {
 protected:
  // Two assets queued in turn, the first one's request of the case left unanswered.
  void queue_two() {
    make_pipeline();
    first = add(KIND_SCENE_IMAGE, "S01");
    second = add(KIND_SCENE_IMAGE, "S02");
    make_silent(GetParam().what, "S01");
    ASSERT_TRUE(pl->queue.queue_single(kPid, first["asset_id"]));
    ASSERT_TRUE(pl->queue.queue_single(kPid, second["asset_id"]));
  }
  Json first, second;
};

// While one asset's request is silent, the next one is submitted and made as if the first were
// not there.
TEST_P(SilentRequest, TheNextAssetIsMadeMeanwhile) {
  const SilentCase& c = GetParam();
  const auto start = Clock::now();
  queue_two();
  ASSERT_TRUE(eventually([&] { return state_of(second) == STATE_GENERATED; }, 20000))
      << state_of(second) << " " << jstr(stored(second), "error");
  EXPECT_LT(since(start), 12.0);
  if (c.what == Silent::Upgrade) {
    // its end is read from the history while the upgrade waits
    EXPECT_EQ(state_of(first), STATE_GENERATED);
  } else {
    EXPECT_NE(state_of(first), STATE_GENERATED);
  }
  EXPECT_EQ(prompts_with("S02").size(), 1u);
  EXPECT_LE(prompts_with("S01").size(), 1u) << "never sent again";
  pl->resets.force_reset_stage_tasks(kPid, KIND_SCENE_IMAGE, "test end");
}

// A stop while the request is silent frees the queue at once: the asset is out of flight
// within two seconds, the next one is made before the silence could have handed it on, and
// nothing of the stopped asset is submitted after the stop.
TEST_P(SilentRequest, AStopFreesTheQueueAtOnce) {
  const SilentCase& c = GetParam();
  // A prompt the engine has taken stays queued until the stop, so that it is not made by then.
  engine->hold_queue(true);
  queue_two();
  ASSERT_TRUE(eventually([&] { return silent_request_in(c.what, "S01"); }, 10000));
  const size_t first_prompts = prompts_with("S01").size();
  const size_t uploads = engine->requests_to("/upload/image").size();
  const auto stop = Clock::now();
  ASSERT_TRUE(pl->resets.stop_asset(kPid, jstr(first, "asset_id"))["ok"].get<bool>());
  engine->hold_queue(false);
  EXPECT_TRUE(eventually([&] { return !pl->reports.is_asset_in_flight(kPid, jstr(first, "asset_id")); }, 5000));
  EXPECT_LT(since(stop), 2.0);
  ASSERT_TRUE(eventually([&] { return state_of(second) == STATE_GENERATED; }, 20000)) << state_of(second);
  EXPECT_LT(since(stop), 4.0) << "the queue went on at the stop, not after the silence";
  EXPECT_NE(state_of(first), STATE_GENERATED);
  EXPECT_EQ(prompts_with("S01").size(), first_prompts) << "nothing of the stopped asset is submitted after the stop";
  EXPECT_EQ(engine->requests_to("/upload/image").size(), uploads);
}

INSTANTIATE_TEST_SUITE_P(Cases, SilentRequest, ::testing::ValuesIn(kSilentCases),
                         [](const ::testing::TestParamInfo<SilentCase>& info) {
                           switch (info.param.what) {
                             case Silent::SubmitDropped: return std::string("SubmitDropped");
                             case Silent::SubmitTaken: return std::string("SubmitTaken");
                             case Silent::Upgrade: return std::string("Upgrade");
                             case Silent::NodeList: return std::string("NodeList");
                           }
                           return std::string("Other");
                         });

class EngineWord : public SilentEngine {
 protected:
  // A prompt's run lasts a while.
  void slow_runs() {
    fake::NodeScript slow;
    slow.delay = std::chrono::milliseconds(800);
    engine->set_node_script("KSampler", slow);
  }
  std::string prompt_of(const Json& asset) {
    std::string prompt;
    EXPECT_TRUE(eventually([&] {
      prompt = jstr(jget(stored(asset), "extra"), "prompt_id");
      return !prompt.empty();
    }));
    return prompt;
  }
  size_t history_reads(const std::string& prompt) { return engine->requests_to("/history/" + prompt).size(); }
  static fake::HttpFault history_answer(const std::string& prompt) {
    fake::HttpFault f;
    f.method = "GET";
    f.path = "/history/" + prompt;
    f.status = 200;
    f.content_type = "application/json";
    f.times = -1;
    return f;
  }
};

// The end message comes before the engine's history holds the prompt (a relay that reorders
// them): the wait reads the history on until it does, and the output comes home from one prompt.
TEST_F(EngineWord, AnEarlyEndMessageWaitsForTheHistory) {
  slow_runs();
  make_pipeline();
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
  const std::string prompt = prompt_of(scene);
  fake::HttpFault empty = history_answer(prompt);
  empty.body = "{}";
  engine->add_http_fault(empty);
  // The run ends and its end message goes out while the history still shows nothing; the wait
  // is seen reading it twice more.
  ASSERT_TRUE(engine->wait_idle(std::chrono::seconds(20)));
  const size_t reads = history_reads(prompt);
  ASSERT_TRUE(eventually([&] { return history_reads(prompt) >= reads + 2; }, 10000)) << state_of(scene);
  engine->clear_http_faults();
  ASSERT_TRUE(eventually([&] { return state_of(scene) == STATE_GENERATED; }, 20000)) << jstr(stored(scene), "error");
  EXPECT_EQ(engine->requests_to("/prompt").size(), 1u);
  for (const auto& line : stage_lines("scene_gen")) EXPECT_EQ(line.find("无产物文件"), std::string::npos) << line;
}

// A history that trickles for a prompt whose socket tells nothing: each read is ended and made
// again, and the prompt, gone from the queue, is decided within a minute, not at the wait's
// 30-minute deadline.
TEST_F(EngineWord, ATricklingHistoryIsDecidedWithinAMinute) {
  slow_runs();
  engine->set_silent(true);
  make_pipeline();
  const Json scene = add(KIND_SCENE_IMAGE, "S01");
  ASSERT_TRUE(pl->queue.queue_single(kPid, scene["asset_id"]));
  const std::string prompt = prompt_of(scene);
  fake::HttpFault trickle = history_answer(prompt);
  trickle.status = 0;
  trickle.trickle = std::chrono::milliseconds(3000);
  engine->add_http_fault(trickle);
  const auto start = Clock::now();
  ASSERT_TRUE(eventually([&] { return !orch->is_busy(); }, 70000));
  EXPECT_LT(since(start), 60.0);
  EXPECT_GE(history_reads(prompt), 3u) << "ended by its bounds and read again";
  EXPECT_EQ(engine->requests_to("/prompt").size(), 1u);
  pl->resets.force_reset_stage_tasks(kPid, KIND_SCENE_IMAGE, "test end");
}

// An engine answering the submit of one asset with another asset's finished prompt: the asset
// fails in words, and nothing of the other prompt is stored as its own.
TEST_F(EngineWord, AnotherPromptsIdIsRefused) {
  clock.block_when = [](double s) { return s == RETRY_DELAY; };
  make_pipeline();
  const Json first = add(KIND_SCENE_IMAGE, "S01");
  ASSERT_TRUE(pl->queue.queue_single(kPid, first["asset_id"]));
  ASSERT_TRUE(eventually([&] { return state_of(first) == STATE_GENERATED; }, 20000));
  const std::string taken = prompt_of(first);
  const Json second = add(KIND_SCENE_IMAGE, "S02");
  fake::HttpFault f;
  f.method = "POST";
  f.path = "/prompt";
  f.body_contains = "S02";
  f.status = 200;
  f.content_type = "application/json";
  f.body = Json{{"prompt_id", taken}, {"number", 7}, {"node_errors", Json::object()}}.dump();
  engine->add_http_fault(f);
  ASSERT_TRUE(pl->queue.queue_single(kPid, second["asset_id"]));
  ASSERT_TRUE(eventually([&] { return state_of(second) == STATE_FAILED; }, 20000)) << state_of(second);
  const Json got = stored(second);
  EXPECT_NE(jstr(got, "error").find("ComfyUI 返回的任务与提交的不符"), std::string::npos) << jstr(got, "error");
  EXPECT_TRUE(jstr(got, "media_path").empty());
  EXPECT_NE(jstr(jget(got, "extra"), "prompt_id"), taken);
  pl->resets.force_reset_stage_tasks(kPid, KIND_SCENE_IMAGE, "test end");
}

}  // namespace
}  // namespace orvane::production::testing_pipeline
