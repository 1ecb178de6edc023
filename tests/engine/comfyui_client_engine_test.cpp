// The client against the engine stand-in: language-model and image runs, refusals with
// the one retry, engine errors, dropped sockets, silence, cancellation, aimed time-out
// clean-up, going offline and upload names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/fs.h"
#include "engine/comfyui_client.h"
#include "engine/comfyui_transport.h"
#include "engine/llm_runner.h"
#include "engine/workflow_convert.h"
#include "engine_fixture.h"
#include "fake_engine/fake_engine.h"
#include "image_prompt.h"

using namespace orvane;
using namespace orvane::engine;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Adds a model runner and a workflow converter to the engine and client of the base fixture,
// together with wait limits short enough for tests. Both helpers work through the same client, so
// the tuning set here applies to them too.
class ComfyEngineRun : public testing_support::EngineClientTest {
 protected:
  void SetUp() override {
    client->set_comfyui_root(engine->root());
    runner = std::make_unique<LlmRunner>(*client);
    convert = std::make_unique<WorkflowConverter>(*client);
    // The tuning is read, changed and written back, so values not named here keep their defaults.
    // With a stuck limit of 2 s, the nodes delayed for longer than that test the handling of
    // silence.
    WaitTuning t = client->wait_tuning();
    t.loading_grace = 0;
    t.stuck_timeout = 2;
    t.stuck_pause = 0;
    client->set_wait_tuning(t);
  }
  void TearDown() override {
    // Both were built on a reference to the client, so they are released before the base fixture
    // lets go of it.
    convert.reset();
    runner.reset();
  }
  // The first node takes a moment, so the wait is connected before the rest runs.
  void slow_start(std::chrono::milliseconds d = 500ms) {
    // Meant to be set before the prompt is queued. Otherwise the run could be over before the
    // WebSocket is listening, and no progress would be seen.
    fake::NodeScript s;
    s.delay = d;
    s.progress_steps = 0;
    engine->set_node_script("4", s);
  }
  // The parsed bodies of the POST requests to one path, in the order in which the engine recorded
  // them; requests by other methods to that path are left out.
  std::vector<Json> bodies(const std::string& path) {
    std::vector<Json> out;
    for (const auto& r : engine->requests_to(path))
      if (r.method == "POST") out.push_back(r.json());
    return out;
  }

  static Json image_workflow(const std::string& prompt) { return testing_support::image_prompt(prompt); }

  std::unique_ptr<LlmRunner> runner;
  std::unique_ptr<WorkflowConverter> convert;
};

}  // namespace

TEST_F(ComfyEngineRun, LanguageModelCallReturnsTheScriptedText) {
  // The scripted answer has ASCII spaces, an ideographic space and a newline around it. The
  // expected result shows that all of them are removed, not just the ASCII ones.
  engine->set_llm_answer("  \u3000第一幕：雨夜。\n");
  std::vector<std::string> status;
  std::vector<Json> progress;
  LlmRequest a;
  a.system_prompt = "你是编剧";
  a.on_status = [&](const std::string& s) { status.push_back(s); };
  a.on_progress = [&](const Json& d) { progress.push_back(d); };
  EXPECT_EQ(runner->run_llm("写第一幕", a), "第一幕：雨夜。");
  EXPECT_EQ(status.size(), 3u);
  auto calls = engine->llm_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].custom_prompt, "写第一幕");
  EXPECT_EQ(calls[0].system_prompt, "你是编剧");

  // The pushed answers are used up one per call, ahead of the fixed answer set above: the chat
  // gets the first and the next call the second.
  engine->push_llm_answers({"答一", "答二"});
  EXPECT_EQ(runner->run_llm_chat(Json::parse(R"([{"role": "user", "content": "你好"}])")), "答一");
  // The chat becomes one text: a role label before each message, a blank line between turns, and
  // an open assistant label at the end for the model to continue.
  EXPECT_EQ(engine->llm_calls().back().custom_prompt, "用户: 你好\n\n助手: ");
  EXPECT_EQ(runner->run_llm("再来"), "答二");
}

TEST_F(ComfyEngineRun, ImageRunEndsWithItsOutput) {
  slow_start();
  Json wf = image_workflow("a red bottle");
  auto [pid, cid] = client->queue_prompt(wf);
  std::vector<Json> progress;
  WaitOptions o;
  o.on_progress = [&](const Json& d) { progress.push_back(d); };
  o.asset_run = true;
  EXPECT_TRUE(client->wait_for_completion(pid, cid, o));
  EXPECT_FALSE(progress.empty());
  Json h = client->get_history(pid);
  const Json& images = h[pid]["outputs"]["9"]["images"];
  ASSERT_EQ(images.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_regular_file(engine->output_dir() / images[0]["filename"].get<std::string>()));
  // The pair says that the prompt has finished and carries no error text.
  EXPECT_EQ(client->check_history_status(pid), std::make_pair(true, std::optional<std::string>()));
  EXPECT_TRUE(client->is_running());
  Json stats = client->get_system_stats();
  EXPECT_TRUE(stats["ok"].get<bool>()) << stats.dump();
}

// The engine resets, closes or cuts its answer to POST /prompt, before or after it queued the
// prompt, or answers too late: a model call and an image run each leave one prompt on the
// engine, under the name the caller was told last, and take its output.
TEST_F(ComfyEngineRun, ALostSubmissionAnswerLeavesOnePromptAndItsOutput) {
  // The client gives up on an answer after 0.5 s, while the last case below delays it by 1.5 s.
  // The prompt is then queued although the client saw a time-out.
  WaitTuning t = client->wait_tuning();
  t.submit_timeout = 0.5;
  t.settle_pause = 0.05;
  client->set_wait_tuning(t);
  engine->set_llm_answer("第一幕");
  struct Loss {
    const char* name;
    fake::Cut cut;
    // True when the connection is cut before the engine queued the prompt, so the submission is
    // really lost. False means that the prompt is queued and just the answer is missing.
    bool before;
    std::chrono::milliseconds delay;
  };
  const Loss losses[] = {
      {"reset before queueing", fake::Cut::Reset, true, 0ms},
      {"reset after queueing", fake::Cut::Reset, false, 0ms},
      {"closed before queueing", fake::Cut::Close, true, 0ms},
      {"closed after queueing", fake::Cut::Close, false, 0ms},
      {"half an answer after queueing", fake::Cut::Half, false, 0ms},
      {"an answer too late", fake::Cut::None, false, 1500ms},
  };
  // The prompts the engine holds, queued or finished.
  auto held = [&] {
    // A prompt moves from pending to running to the history, so all three places are read. The set
    // keeps an id once even if it shows up in two of them.
    std::set<std::string> ids;
    const Json history = parse_json(client->transport().get("/history", 10).body);
    for (const auto& [id, entry] : history.items()) ids.insert(id);
    const Json queue = client->get_queue_status();
    for (const char* key : {"running_tasks", "pending_tasks"})
      for (const auto& task : queue[key]) ids.insert(task["prompt_id"].get<std::string>());
    return ids;
  };
  for (const char* call : {"model call", "image run"}) {
    for (const Loss& loss : losses) {
      SCOPED_TRACE(std::string(call) + ", " + loss.name);
      // The engine has to be idle before the snapshot, or a prompt of the previous case could blur
      // the comparison. Clearing the requests lets the count of submissions at the end start from
      // zero.
      ASSERT_TRUE(engine->wait_idle(30s));
      engine->clear_requests();
      const std::set<std::string> before = held();
      // A kept connection first, as the client has one in its use.
      ASSERT_TRUE(client->is_running());
      fake::HttpFault f;
      f.method = "POST";
      f.path = "/prompt";
      f.status = 0;
      f.cut = loss.cut;
      f.before = loss.before;
      f.delay = loss.delay;
      engine->add_http_fault(f);
      // Collects each id that the caller is told. A second submission may bring another id, so the
      // last one is what counts.
      std::vector<std::string> named;
      std::string prompt_id;
      if (std::string(call) == "model call") {
        LlmRequest a;
        a.on_submitted = [&](const std::string& id) { named.push_back(id); };
        EXPECT_EQ(runner->run_llm("写第一幕", a), "第一幕");
        ASSERT_FALSE(named.empty());
        prompt_id = named.back();
      } else {
        Json wf = image_workflow("a red bottle");
        auto [pid, cid] = client->queue_prompt(wf, [&](const std::string& id) { named.push_back(id); });
        prompt_id = pid;
        EXPECT_EQ(named.back(), pid);
        WaitOptions o;
        o.asset_run = true;
        EXPECT_TRUE(client->wait_for_completion(pid, cid, o));
        const Json history = client->get_history(pid);
        const Json& images = history[pid]["outputs"]["9"]["images"];
        ASSERT_EQ(images.size(), 1u);
        EXPECT_TRUE(std::filesystem::is_regular_file(engine->output_dir() / images[0]["filename"].get<std::string>()));
      }
      ASSERT_TRUE(engine->wait_idle(30s));
      // What the engine holds now, less the snapshot from before. Exactly one new id may remain:
      // two would mean that the prompt was queued twice, none that it was lost.
      std::set<std::string> added;
      for (const auto& id : held())
        if (!before.count(id)) added.insert(id);
      EXPECT_EQ(added, std::set<std::string>{prompt_id}) << "one prompt on the engine";
      // A prompt lost before queueing takes two submissions. One that was queued takes a single
      // one: the client has to find it on the engine instead of sending it again.
      EXPECT_EQ(bodies("/prompt").size(), loss.before ? 2u : 1u);
    }
  }
}

TEST_F(ComfyEngineRun, ConvertedEditorWorkflowRunsOnTheEngine) {
  Json ui = read_json_file(std::filesystem::path(ORVANE_TEST_DATA) / "comfyui" / "image_groups_setget.json");
  // The second argument names the group to convert, out of an editor file that has several.
  Json api = convert->ui_to_api(ui, std::string("文生图"));
  EXPECT_TRUE(convert->validate_required_inputs(api).empty());
  // The converted nodes carry an "order" entry, which is dropped before submission. Erasing a key
  // that a node does not have does nothing.
  for (auto& [id, node] : api.items()) node.erase("order");
  auto [pid, cid] = client->queue_prompt(api);
  EXPECT_TRUE(client->wait_for_completion(pid, cid));
}

TEST_F(ComfyEngineRun, ValidationRefusalThenOneRetry) {
  int builds = 0;
  std::vector<std::string> status;
  // The workflow is handed over as a builder, which runs again for the retry. The first build
  // lacks the model input and is refused; the second is complete and is accepted, with one status
  // message for the retry.
  auto [pid, cid] = client->queue_prompt_with_retry(
      [&] {
        Json wf = image_workflow("x");
        if (++builds == 1) wf["3"]["inputs"].erase("model");
        return wf;
      },
      [&](const std::string& s) { status.push_back(s); });
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(status.size(), 1u);
  EXPECT_TRUE(client->wait_for_completion(pid, cid));

  // The plain submission has no retry, so the same defect reaches the caller as an exception.
  Json bad = image_workflow("x");
  bad["3"]["inputs"].erase("model");
  try {
    client->queue_prompt(bad);
    FAIL() << "expected a refusal";
  } catch (const ComfyUIError& e) {
    std::string m = e.what();
    // The message starts with the HTTP status and names the node and the missing input. The
    // engine's own error code is kept for the full detail.
    EXPECT_EQ(m.rfind("提交失败(400): 节点 KSampler (#3) 缺少必需的输入 model", 0), 0u) << m;
    EXPECT_NE(e.full_detail().find("prompt_outputs_failed_validation"), std::string::npos) << e.full_detail();
  }
}

TEST_F(ComfyEngineRun, ExecutionErrorGivesTheShortText) {
  fake::NodeScript s;
  s.error_type = "torch.OutOfMemoryError";
  s.error_message = "CUDA out of memory";
  // Scripts can be set by node class, as here, or by node id, as slow_start does with "4".
  engine->set_node_script("KSampler", s);
  slow_start();
  Json wf = image_workflow("x");
  auto [pid, cid] = client->queue_prompt(wf);
  try {
    client->wait_for_completion(pid, cid);
    FAIL() << "expected ComfyUIError";
  } catch (const ComfyUIError& e) {
    // The short text replaces the engine's message with advice and still names the node that
    // failed. The original wording stays available in the full detail.
    EXPECT_EQ(e.short_message(), "显存不足：ComfyUI 在 KSampler 节点用尽了显存。降低分辨率或时长，或关闭其他占用显存的程序后再点生成");
    EXPECT_EQ(std::string(e.what()), e.short_message());
    EXPECT_EQ(error_kind(e), kEngineOutOfMemory);
    EXPECT_NE(e.full_detail().find("CUDA out of memory"), std::string::npos) << "the engine's own text";
  }
}

TEST_F(ComfyEngineRun, DroppedSocketReconnectsAndTakesTheResult) {
  fake::NodeScript s;
  // The socket is dropped at a node that takes another 1.5 s, so the end of the run comes after
  // the drop and has to be learned over a new connection or from the history.
  s.drop_ws = true;
  s.delay = 1500ms;
  s.progress_steps = 3;
  engine->set_node_script("3", s);
  slow_start();
  Json wf = image_workflow("x");
  auto [pid, cid] = client->queue_prompt(wf);
  EXPECT_TRUE(client->wait_for_completion(pid, cid));
  size_t upgrades = 0;
  for (const auto& r : engine->requests())
    if (r.path == "/ws") ++upgrades;
  // One upgrade is the first connection and at least one more is the reconnect. How many tries the
  // reconnect takes is left open.
  EXPECT_GE(upgrades, 2u);
}

TEST_F(ComfyEngineRun, SilentModelNodeThatTheEngineRunsIsNotStuck) {
  // The model node writes for twice the stuck limit without a message.
  engine->set_llm_answer("长篇回答");
  fake::NodeScript s;
  // 4.5 s without a message against a stuck limit of 2 s. Silence alone must not count as stuck
  // while the engine still reports the prompt as running.
  s.delay = 4500ms;
  s.progress_steps = 0;
  engine->set_node_script("llama_cpp_instruct_adv", s);
  EXPECT_EQ(runner->run_llm("x"), "长篇回答");
  // Neither recovery step was taken: the run was not interrupted and no memory was freed.
  EXPECT_TRUE(bodies("/interrupt").empty());
  EXPECT_TRUE(bodies("/free").empty());
}

TEST_F(ComfyEngineRun, CancelStopsWithinAboutASecond) {
  fake::NodeScript s;
  s.delay = 10000ms;
  s.progress_steps = 0;
  engine->set_node_script("llama_cpp_instruct_adv", s);
  // Raises the fixture's 2 s stuck limit to 60 s, so that the cancel is what ends the wait and not
  // the handling of a silent node.
  client->set_wait_tuning([&] {
    WaitTuning t = client->wait_tuning();
    t.stuck_timeout = 60;
    return t;
  }());
  std::atomic<bool> cancelled{false};
  LlmRequest a;
  a.cancel_check = [&] { return cancelled.load(); };
  std::thread canceller([&] {
    std::this_thread::sleep_for(800ms);
    cancelled = true;
  });
  auto t0 = Steady::now();
  try {
    runner->run_llm("x", a);
    // ADD_FAILURE does not return from the test. FAIL would, and leaving while the thread is still
    // joinable ends the whole process.
    ADD_FAILURE() << "expected a cancel";
  } catch (const ComfyUIError& e) {
    EXPECT_STREQ(e.what(), "任务已被取消");
  }
  canceller.join();
  // The cancel comes after 0.8 s and has 1.5 s to take effect, 2.3 s in all, while the node itself
  // would take 10 s.
  EXPECT_LT(std::chrono::duration<double>(Steady::now() - t0).count(), 0.8 + 1.5);
  ASSERT_EQ(bodies("/interrupt").size(), 1u);
  // At most about 7.3 s have passed when this wait runs out, less than the node's 10 s, so an idle
  // engine means that the interrupt took effect.
  EXPECT_TRUE(engine->wait_idle(5000ms)) << "the interrupt reached our running prompt";
}

// A history answer that trickles does not hold a cancel: the read in flight ends at once, the
// prompt is taken out of the queue, and the look for a result that came all the same is brief.
TEST_F(ComfyEngineRun, CancelEndsATricklingHistoryReadAtOnce) {
  // With the queue held the prompt stays pending, so the cancel has to remove it from the queue
  // rather than interrupt a run.
  engine->hold_queue(true);
  Json wf = image_workflow("雨夜");
  auto [pid, cid] = client->queue_prompt(wf);
  fake::HttpFault f;
  f.method = "GET";
  f.path = "/history/" + pid;
  f.status = 200;
  f.content_type = "application/json";
  f.body = "{}" + std::string(4000, ' ');  // a byte a second: the floor rate ends it only after 15 s
  f.trickle = 1000ms;
  // The fault applies to each read of this prompt's history, so the client cannot get past it by
  // asking again.
  f.times = -1;
  engine->add_http_fault(f);
  std::atomic<bool> cancelled{false};
  Steady::time_point cancelled_at;
  std::thread canceller([&] {
    // Waits up to 200 × 25 ms = 5 s for the first history request, because a cancel before it
    // would not meet a read in flight.
    for (int i = 0; i < 200 && engine->requests_to("/history/" + pid).empty(); ++i) std::this_thread::sleep_for(25ms);
    std::this_thread::sleep_for(700ms);  // the read is under way
    // The time is written before the atomic flag is set and read after the join, so it needs no
    // protection of its own.
    cancelled_at = Steady::now();
    cancelled = true;
  });
  WaitOptions o;
  o.timeout = 120;
  o.asset_run = true;
  o.cancel_check = [&] { return cancelled.load(); };
  try {
    client->wait_for_completion(pid, cid, o);
    ADD_FAILURE() << "expected a cancel";
  } catch (const ComfyUIError& e) {
    EXPECT_STREQ(e.what(), "任务已被取消");
  }
  // Taken before the join, so that the time spent waiting for the thread does not count as part of
  // the cancel.
  const Steady::time_point ended = Steady::now();
  canceller.join();
  EXPECT_LT(std::chrono::duration<double>(ended - cancelled_at).count(), 2.5);
  bool deleted = false;
  // The id is searched for in the dumped delete entry, so the check does not depend on how the
  // list is laid out.
  for (const Json& b : bodies("/queue"))
    if (b.is_object() && b.contains("delete")) deleted = deleted || b["delete"].dump().find(pid) != std::string::npos;
  EXPECT_TRUE(deleted) << "the cancelled prompt was taken out of the queue";
  engine->clear_http_faults();
  engine->hold_queue(false);
}

// A history answer that trickles (the floor rate ends one only after 15 s) holds neither the end
// the socket tells, nor a failure it tells, nor a cancel: each ends the wait at once. An engine
// whose socket says nothing still ends the wait by its history, which is then handed on; an end
// told by the socket leaves the caller's history untouched.
TEST_F(ComfyEngineRun, ASlowHistoryAnswerHoldsNoEndOfTheWait) {
  struct Case {
    const char* name;
    bool trickle;       // the prompt's history answer comes at a byte per 2 s
    bool silent;        // the socket says nothing
    bool fails;         // the sampler fails
    bool cancel;        // a cancel while the prompt runs
    std::string error;  // empty: the wait ends well
  };
  const std::vector<Case> cases = {
      {"ends over the socket", true, false, false, false, ""},
      {"fails over the socket", true, false, true, false,
       "显存不足：ComfyUI 在 KSampler 节点用尽了显存。降低分辨率或时长，或关闭其他占用显存的程序后再点生成"},
      {"cancelled while a read is under way", true, false, false, true, "任务已被取消"},
      {"the socket says nothing: the history ends it", false, true, false, false, ""},
  };
  engine->set_caching(false);  // each prompt runs its slow first node
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts and faults stay until they are cleared, so each case starts by removing those of the
    // case before it.
    engine->clear_node_scripts();
    engine->clear_http_faults();
    engine->set_silent(c.silent);
    slow_start(3000ms);
    if (c.fails) {
      fake::NodeScript s;
      s.error_type = "torch.OutOfMemoryError";
      s.error_message = "CUDA out of memory";
      engine->set_node_script("KSampler", s);
    }
    Json wf = image_workflow(c.name);
    auto [pid, cid] = client->queue_prompt(wf);
    if (c.trickle) {
      // Added after queueing, because the path contains the prompt id, which is not known earlier.
      fake::HttpFault f;
      f.method = "GET";
      f.path = "/history/" + pid;
      f.status = 200;
      f.content_type = "application/json";
      f.body = "{}";
      f.body.append(4000, ' ');
      f.trickle = 2000ms;
      f.times = -1;
      engine->add_http_fault(f);
    }
    std::atomic<bool> cancelled{false};
    Steady::time_point cancelled_at{};
    std::thread canceller([&] {
      // The thread is created in each case and returns at once when there is nothing to cancel, so
      // the join below needs no condition.
      if (!c.cancel) return;
      std::this_thread::sleep_for(1500ms);  // the prompt runs, a history read is under way
      cancelled_at = Steady::now();
      cancelled = true;
    });
    // A marker that is not an object, so the checks below can tell a history that was handed on
    // from one that was left alone.
    Json seen = "untouched";
    WaitOptions o;
    o.timeout = 40;
    o.asset_run = true;
    o.history = &seen;
    o.cancel_check = [&] { return cancelled.load(); };
    const auto t0 = Steady::now();
    std::string error;
    try {
      EXPECT_TRUE(client->wait_for_completion(pid, cid, o));
    } catch (const ComfyUIError& e) {
      error = e.what();
    }
    const Steady::time_point ended = Steady::now();
    canceller.join();
    EXPECT_EQ(error, c.error);
    // The prompt runs about 3 s: a wait held by a trickled read ends after 15 s at the earliest.
    EXPECT_LT(std::chrono::duration<double>(ended - t0).count(), 11.0);
    if (c.cancel) {
      EXPECT_LT(std::chrono::duration<double>(ended - cancelled_at).count(), 2.5);
    }
    if (c.silent) {
      EXPECT_TRUE(seen.is_object() && seen.contains(pid)) << "the reply that showed the end is handed on";
    } else {
      EXPECT_EQ(seen, Json("untouched"));
    }
    // A cancelled or failed prompt has to be off the engine before the next case sets new scripts.
    EXPECT_TRUE(engine->wait_idle(10000ms));
  }
  engine->clear_http_faults();
  engine->set_silent(false);
}

TEST_F(ComfyEngineRun, TimeoutStopsOnlyOurPrompt) {
  fake::NodeScript s;
  s.delay = 6000ms;
  s.progress_steps = 0;
  engine->set_node_script("llama_cpp_instruct_adv", s);
  auto [wf, node] = runner->build_llm_workflow("ours");
  runner->fit_to_engine(wf);
  auto [pid, cid] = client->queue_prompt(wf);
  // A second client with a prompt of its own on the same engine. Our prompt runs for 6 s, so
  // theirs is still waiting behind it when our wait times out after 1.5 s.
  ComfyUIClient other(engine->base_url(), engine->ws_url());
  LlmRunner other_llm(other);
  auto [wf2, node2] = other_llm.build_llm_workflow("theirs");
  other_llm.fit_to_engine(wf2);
  auto [other_pid, other_cid] = other.queue_prompt(wf2);

  WaitOptions o;
  o.timeout = 1.5;
  try {
    client->wait_for_completion(pid, cid, o);
    FAIL() << "expected the time-out";
  } catch (const ComfyUIError& e) {
    EXPECT_EQ(std::string(e.what()), "等待 prompt " + pid + " 超时 (1.5s)");
  }
  // A clear would empty the queue for everyone, including the other client.
  for (const auto& b : bodies("/queue")) EXPECT_FALSE(b.contains("clear")) << b.dump();
  Json q = client->get_queue_status();
  // Stopping our prompt lets theirs move up, so it may be found as running or still as pending.
  // Both count as alive.
  bool other_alive = false;
  for (const auto& t : q["running_tasks"]) other_alive |= t["prompt_id"] == other_pid;
  for (const auto& t : q["pending_tasks"]) other_alive |= t["prompt_id"] == other_pid;
  EXPECT_TRUE(other_alive) << q.dump();
  auto interrupts = bodies("/interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  // The interrupt names our prompt, so it cannot hit whatever happens to be running when it
  // arrives.
  EXPECT_EQ(interrupts[0]["prompt_id"], pid);

  // Still pending when the wait gives up: taken out of the queue, nothing interrupted.
  engine->clear_requests();
  engine->hold_queue(true);
  auto [wf3, node3] = runner->build_llm_workflow("queued");
  runner->fit_to_engine(wf3);
  auto [pid3, cid3] = client->queue_prompt(wf3);
  o.timeout = 1.0;
  EXPECT_THROW(client->wait_for_completion(pid3, cid3, o), ComfyUIError);
  EXPECT_TRUE(bodies("/interrupt").empty());
  q = client->get_queue_status();
  for (const auto& t : q["pending_tasks"]) EXPECT_NE(t["prompt_id"], pid3);
}

TEST_F(ComfyEngineRun, EngineGoingOfflineEndsTheWait) {
  fake::NodeScript s;
  s.delay = 10000ms;
  engine->set_node_script("llama_cpp_instruct_adv", s);
  auto [wf, node] = runner->build_llm_workflow("x");
  runner->fit_to_engine(wf);
  auto [pid, cid] = client->queue_prompt(wf);
  // Half a second in, the 10 s node is still running, so the result cannot arrive before the
  // engine goes away.
  std::thread off([&] {
    std::this_thread::sleep_for(500ms);
    engine->go_offline();
  });
  try {
    client->wait_for_completion(pid, cid);
    // As the thread has to be joined below, the failure is recorded without leaving the test.
    ADD_FAILURE() << "expected the offline error";
  } catch (const ComfyUIError& e) {
    EXPECT_EQ(e.short_message(), "ComfyUI 进程已退出");
  }
  off.join();
  EXPECT_FALSE(client->is_running());
  // After the engine has gone, interrupt reports the failure in its result and does not throw.
  EXPECT_EQ(client->interrupt(), ControlResult(false, "ComfyUI 连接失败，可能已退出"));
}

TEST_F(ComfyEngineRun, UploadsKeepDifferentFilesApart) {
  // Two folders hold files of the same name, with a space and non-ASCII letters, but with
  // different content. The second upload must not replace the first on the engine.
  std::filesystem::create_directories(dir / "p1");
  std::filesystem::create_directories(dir / "p2");
  write_file(dir / "p1" / "角色 A.png", "first");
  write_file(dir / "p2" / "角色 A.png", "second");
  std::string a = client->upload_image(dir / "p1" / "角色 A.png", true);
  std::string b = client->upload_image(dir / "p2" / "角色 A.png", true);
  EXPECT_EQ(a, "角色 A.png");
  EXPECT_NE(a, b);
  EXPECT_EQ(read_file(engine->input_dir() / a), "first");
  EXPECT_EQ(read_file(engine->input_dir() / b), "second");
  // Uploading the first file again returns the name it already has, so repeated uploads of the
  // same content do not pile up under new names.
  EXPECT_EQ(client->upload_image(dir / "p1" / "角色 A.png", true), a);
  EXPECT_EQ(read_file(engine->input_dir() / a), "first");

  std::string llm = runner->run_llm_vision(path_str(dir / "p2" / "角色 A.png"), "这是谁");
  EXPECT_FALSE(llm.empty());
  // The image reaches the model node as a link, not as a file name: output 0 of node "3".
  EXPECT_EQ(engine->llm_calls().back().inputs["images"], Json::array({"3", 0}));
}
