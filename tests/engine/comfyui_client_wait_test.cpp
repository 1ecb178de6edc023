// The wait loop through the client's transport seam: WebSocket scripts, history
// fallback, reconnects, the offline and stuck tests, cancellation and the deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "comfyui_client_support.h"

using namespace orvane;
using namespace orvane::engine;
using namespace orvane::testing_support;
using Steady = std::chrono::steady_clock;

namespace {

const std::string kPid = "3f0c6f6e-1f7e-4c55-9d0b-2a6f0e1f9b41";

class ComfyWait : public ::testing::Test {
 protected:
  void SetUp() override {
    transport = std::make_shared<ScriptedTransport>();
    transport->handler = [this](const Request& r) -> HttpResponse {
      std::lock_guard<std::mutex> lock(mu);
      if (r.method == "GET" && r.path == "/history/" + kPid) return json_reply(history);
      if (r.method == "GET" && r.path == "/queue") {
        if (queue_down) throw RequestConnectionError("refused");
        return json_reply(Json{{"queue_running", running}, {"queue_pending", pending}});
      }
      if (r.method == "POST") return HttpResponse{200, ""};
      return HttpResponse{404, ""};
    };
    client = std::make_unique<ComfyUIClient>("http://127.0.0.1:1", "ws://127.0.0.1:1/ws", transport);
    WaitTuning t;
    t.loading_grace = 0;
    t.stuck_timeout = 1;
    t.history_interval = 0.3;
    t.receive_slice = 0.2;
    t.reconnect_first = 0.05;
    t.reconnect_max = 0.2;
    t.stuck_pause = 0;
    client->set_wait_tuning(t);
  }
  void set_history(Json h) {
    std::lock_guard<std::mutex> lock(mu);
    history = std::move(h);
  }
  // The engine writes the prompt's history entry (before it tells the end, as ComfyUI does).
  WsStep written() {
    return WsStep::act([this] { set_history(done_entry("success", true)); });
  }
  static Json done_entry(const std::string& status_str, bool completed, Json messages = Json::array()) {
    return Json{{kPid, {{"outputs", Json::object()},
                        {"status", {{"status_str", status_str}, {"completed", completed}, {"messages", messages}}}}}};
  }
  std::vector<Request> posts(const std::string& path) {
    std::vector<Request> out;
    for (const auto& r : transport->requests())
      if (r.method == "POST" && r.path == path) out.push_back(r);
    return out;
  }
  std::string wait_error(const WaitOptions& o) {
    try {
      client->wait_for_completion(kPid, "cid-1", o);
    } catch (const ComfyUIError& e) {
      return e.what();
    }
    return "(no error)";
  }

  std::mutex mu;
  Json history = Json::object();
  Json running = Json::array();
  Json pending = Json::array();
  bool queue_down = false;
  std::shared_ptr<ScriptedTransport> transport;
  std::unique_ptr<ComfyUIClient> client;
};

}  // namespace

TEST_F(ComfyWait, HistoryDecidesBeforeAnyConnection) {
  set_history(done_entry("success", true));
  EXPECT_TRUE(client->wait_for_completion(kPid, "cid-1"));
  EXPECT_TRUE(transport->ws_urls.empty());

  set_history(done_entry("error", false, Json::array({Json::array({"execution_error", {{"prompt_id", kPid}}})})));
  std::string err = wait_error({});
  EXPECT_EQ(err.rfind("执行失败(error): [[\"execution_error\", {\"prompt_id\": ", 0), 0u) << err;
  EXPECT_TRUE(transport->ws_urls.empty());

  // `completed` wins over the status text.
  set_history(done_entry("weird", true));
  EXPECT_TRUE(client->wait_for_completion(kPid, "cid-1"));
}

TEST_F(ComfyWait, RunOverTheSocketReportsProgressAndEnds) {
  transport->connections.push_back(std::deque<WsStep>{
      WsStep::text(msg("status", {{"status", {{"exec_info", {{"queue_remaining", 1}}}}}, {"sid", "cid-1"}})),
      WsStep::text(msg("execution_start", {{"prompt_id", kPid}})),
      WsStep::text(msg("execution_cached", {{"prompt_id", kPid}})),
      WsStep::text(msg("executing", {{"node", "3"}, {"prompt_id", kPid}})),
      WsStep::binary(std::string("\x00\x00\x00\x01\x00\x00\x00\x02PNG", 11)),
      WsStep::raw("not json"),
      WsStep::text(msg("progress", {{"value", 0}, {"max", 0}, {"prompt_id", kPid}})),
      WsStep::text(msg("progress", {{"value", 1}, {"max", 2}, {"prompt_id", kPid}})),
      WsStep::text(msg("executing", {{"node", nullptr}, {"prompt_id", "someone-else"}})),
      WsStep::text(msg("executing", {{"node", nullptr}})),
      written(),
      WsStep::text(msg("executing", {{"node", nullptr}, {"prompt_id", kPid}})),
  });
  std::vector<Json> seen;
  WaitOptions o;
  o.on_progress = [&](const Json& d) { seen.push_back(d); };
  EXPECT_TRUE(client->wait_for_completion(kPid, "cid 1", o));
  ASSERT_EQ(transport->ws_urls.size(), 1u);
  EXPECT_EQ(transport->ws_urls[0], "ws://127.0.0.1:1/ws?clientId=cid%201");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], Json({{"cached", Json::array()}}));
  EXPECT_EQ(seen[1]["max"], 0);
  EXPECT_EQ(seen[2]["value"], 1);
}

TEST_F(ComfyWait, EngineFailuresOfOurPromptOnly) {
  Json err_data = {{"prompt_id", kPid}, {"node_id", "3"}, {"node_type", "KSampler"},
                   {"exception_type", "CUDAOutOfMemoryError"}, {"exception_message", "CUDA out of memory"},
                   {"traceback", {"line 1"}}};
  transport->connections.push_back(std::deque<WsStep>{
      WsStep::text(msg("execution_error", {{"prompt_id", "other"}, {"exception_type", "ValueError"}})),
      WsStep::text(msg("execution_interrupted", {{"prompt_id", "other"}})),
      WsStep::text(msg("execution_error", err_data)),
  });
  try {
    client->wait_for_completion(kPid, "cid-1");
    FAIL() << "expected ComfyUIError";
  } catch (const ComfyUIError& e) {
    EXPECT_STREQ(e.what(), "显存不足：ComfyUI 在 KSampler 节点用尽了显存。降低分辨率或时长，或关闭其他占用显存的程序后再点生成");
    EXPECT_EQ(e.short_message(), e.what());
    EXPECT_EQ(error_kind(e), kEngineOutOfMemory);
    EXPECT_NE(e.full_detail().find("\"traceback\""), std::string::npos);
  }
  transport->connections.push_back(std::deque<WsStep>{WsStep::text(msg("execution_interrupted", {{"prompt_id", kPid}}))});
  EXPECT_EQ(wait_error({}), "执行被中断");
}

TEST_F(ComfyWait, DroppedSocketReconnectsAndTakesTheResult) {
  running = Json::array({Json::array({3, kPid, Json::object(), Json::object(), Json::array()})});
  transport->connections.push_back(std::deque<WsStep>{
      WsStep::text(msg("executing", {{"node", "3"}, {"prompt_id", kPid}})), WsStep::drop()});
  transport->connections.push_back(std::deque<WsStep>{
      written(), WsStep::text(msg("executing", {{"node", nullptr}, {"prompt_id", kPid}}))});
  EXPECT_TRUE(client->wait_for_completion(kPid, "cid-1"));
  EXPECT_EQ(transport->ws_urls.size(), 2u);
  set_history(Json::object());

  // Dropped, and the engine finished meanwhile: the history says so before reconnecting.
  transport->ws_urls.clear();
  transport->connections.push_back(std::deque<WsStep>{WsStep::silence(0.1), WsStep::drop()});
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    set_history(done_entry("success", true));
  });
  EXPECT_TRUE(client->wait_for_completion(kPid, "cid-1"));
  finisher.join();
  EXPECT_EQ(transport->ws_urls.size(), 1u);
}

// The engine restarted under a running prompt: after the reconnect its queue and history no
// longer know the prompt, and the wait ends at once instead of at the loading grace or time-out.
TEST_F(ComfyWait, PromptLostByARestartedEngineFailsAtTheReconnect) {
  client->set_wait_tuning([&] {
    WaitTuning t = client->wait_tuning();
    t.loading_grace = 300;
    t.stuck_timeout = 180;
    t.history_interval = 15;
    return t;
  }());
  const Json ours = Json::array({Json::array({3, kPid, Json::object(), Json::object(), Json::array()})});
  const Json others = Json::array({Json::array({4, "other-client-prompt", Json::object(), Json::object(), Json::array()})});
  struct Case {
    const char* name;
    Json running, pending;
    bool queue_down;
    bool ends_lost;
  };
  const std::vector<Case> cases = {
      {"lost: neither queued nor in history", Json::array(), others, false, true},
      {"still running", ours, Json::array(), false, false},
      {"still pending", others, ours, false, false},
      {"queue unreadable: undecided", Json::array(), Json::array(), true, false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mu);
      running = c.running;
      pending = c.pending;
      queue_down = c.queue_down;
      history = Json::object();
    }
    transport->ws_urls.clear();
    transport->connections.clear();
    transport->connections.push_back(std::deque<WsStep>{
        WsStep::text(msg("executing", {{"node", "3"}, {"prompt_id", kPid}})), WsStep::drop()});
    transport->connections.push_back(std::nullopt);  // the engine is down for a moment
    transport->connections.push_back(std::deque<WsStep>{WsStep::silence(0.3), written(),
        WsStep::text(msg("executing", {{"node", nullptr}, {"prompt_id", kPid}}))});
    auto t0 = Steady::now();
    try {
      EXPECT_TRUE(client->wait_for_completion(kPid, "cid-1")) << c.name;
      EXPECT_FALSE(c.ends_lost) << c.name;
    } catch (const ComfyUIError& e) {
      EXPECT_TRUE(c.ends_lost) << c.name << ": " << e.what();
      EXPECT_STREQ(e.what(), "ComfyUI 已重启，任务已丢失（不在队列中，也不在历史记录中），请重试");
      EXPECT_EQ(e.short_message(), "ComfyUI 已重启，任务已丢失");
    }
    EXPECT_LT(std::chrono::duration<double>(Steady::now() - t0).count(), 5.0) << c.name;
    EXPECT_EQ(transport->ws_urls.size(), 3u) << c.name;
  }

  // The prompt ended between the queue read and the reconnect: the history read after the queue
  // finds it.
  {
    std::lock_guard<std::mutex> lock(mu);
    running = Json::array();
    pending = Json::array();
    queue_down = false;
  }
  int history_reads = 0;
  auto base = transport->handler;
  transport->handler = [&, base](const Request& r) -> HttpResponse {
    if (r.path == "/history/" + kPid) return json_reply(++history_reads >= 5 ? done_entry("success", true) : Json::object());
    return base(r);
  };
  transport->connections.clear();
  transport->connections.push_back(std::deque<WsStep>{WsStep::drop()});
  transport->connections.push_back(std::deque<WsStep>{WsStep::silence(5)});
  EXPECT_TRUE(client->wait_for_completion(kPid, "cid-1"));
  EXPECT_EQ(history_reads, 5) << "start, after connecting, next cycle, after reconnecting, after the queue";
}

TEST_F(ComfyWait, CancelWhileTheSocketIsSilentStopsWithinASecond) {
  client->set_wait_tuning([&] {
    WaitTuning t = client->wait_tuning();
    t.receive_slice = 1.0;  // the default
    t.history_interval = 15;
    t.stuck_timeout = 180;
    return t;
  }());
  running = Json::array({Json::array({3, kPid, Json::object(), Json::object(), Json::array()})});
  pending = Json::array({Json::array({4, "other-client-prompt", Json::object(), Json::object(), Json::array()})});
  transport->refuse_when_empty = false;  // an open connection that says nothing
  std::atomic<bool> cancelled{false};
  WaitOptions o;
  o.cancel_check = [&] { return cancelled.load(); };
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancelled = true;
  });
  auto t0 = Steady::now();
  EXPECT_EQ(wait_error(o), "任务已被取消");
  double took = std::chrono::duration<double>(Steady::now() - t0).count();
  canceller.join();
  EXPECT_LT(took, 0.5 + 1.3);

  auto interrupts = posts("/interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  EXPECT_EQ(parse_json(interrupts[0].body), Json({{"prompt_id", kPid}}));
  auto queue_posts = posts("/queue");
  ASSERT_EQ(queue_posts.size(), 1u);
  EXPECT_EQ(parse_json(queue_posts[0].body), Json({{"delete", {kPid}}})) << "never the whole queue";
}

// A history read that the engine answers slowly runs beside the socket: the end, a failure or an
// interruption the socket tells, or a cancel (with the socket open or refused), ends the wait at
// once; the read in flight is stopped and has ended when the wait returns, and the caller's
// history is left as it was.
TEST_F(ComfyWait, ASlowHistoryReadHoldsNothingAndEndsWithTheWait) {
  running = Json::array({Json::array({3, kPid, Json::object(), Json::object(), Json::array()})});
  std::atomic<int> in_flight{0};
  std::atomic<int> stopped{0};
  auto base = transport->handler;
  transport->handler = [&, base](const Request& r) -> HttpResponse {
    if (r.path != "/history/" + kPid) return base(r);
    ++in_flight;
    const std::function<bool()>* stop = TransportStopScope::current();
    const auto until = Steady::now() + std::chrono::seconds(20);
    while (Steady::now() < until) {
      if (stop && (*stop)()) {
        ++stopped;
        --in_flight;
        throw RequestException("stopped");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    --in_flight;
    return json_reply(Json::object());
  };
  const WsStep later = WsStep::silence(0.3);
  const std::deque<WsStep> ends = {later, WsStep::text(msg("executing", {{"node", nullptr}, {"prompt_id", kPid}}))};
  struct Case {
    const char* name;
    std::optional<std::deque<WsStep>> socket;  // none: refused
    bool cancel;
    std::string error;  // empty: ends well
    bool cancel_check = true;
  };
  const std::vector<Case> cases = {
      {"the end", ends, false, ""},
      {"the end, for a wait without a cancel check", ends, false, "", false},
      {"a failure",
       std::deque<WsStep>{later, WsStep::text(msg("execution_error", {{"prompt_id", kPid}, {"exception_type", "ValueError"},
                                                                     {"exception_message", "bad"}}))},
       false, "执行错误: 参数错误 - bad"},
      {"an interruption", std::deque<WsStep>{later, WsStep::text(msg("execution_interrupted", {{"prompt_id", kPid}}))},
       false, "执行被中断"},
      {"a cancel", std::deque<WsStep>{}, true, "任务已被取消"},
      {"a cancel, the socket refused", std::nullopt, true, "任务已被取消"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport->connections.clear();
    if (c.socket) transport->connections.push_back(c.socket);
    transport->refuse_when_empty = !c.socket;
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
      if (!c.cancel) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancelled = true;
    });
    Json seen = "untouched";
    WaitOptions o;
    o.timeout = 60;
    o.history = &seen;
    if (c.cancel_check) o.cancel_check = [&] { return cancelled.load(); };
    const int stopped_before = stopped;
    const auto t0 = Steady::now();
    std::string error;
    try {
      EXPECT_TRUE(client->wait_for_completion(kPid, "cid-1", o));
    } catch (const ComfyUIError& e) {
      error = e.what();
    }
    const double took = std::chrono::duration<double>(Steady::now() - t0).count();
    EXPECT_EQ(in_flight.load(), 0) << "no read outlives the wait";
    canceller.join();
    EXPECT_EQ(error, c.error);
    EXPECT_LT(took, 4.0) << "a held read lasts 20 s";
    EXPECT_GT(stopped.load(), stopped_before) << "the read in flight was stopped";
    EXPECT_EQ(seen, Json("untouched"));
  }
}

TEST_F(ComfyWait, OfflineAfterThreeFailedProbes) {
  queue_down = true;
  auto t0 = Steady::now();
  try {
    client->wait_for_completion(kPid, "cid-1");
    FAIL() << "expected ComfyUIError";
  } catch (const ComfyUIError& e) {
    EXPECT_STREQ(e.what(), "ComfyUI 已离线（连续3次探测失败），任务终止");
    EXPECT_EQ(e.short_message(), "ComfyUI 进程已退出");
  }
  EXPECT_EQ(transport->ws_urls.size(), 3u);
  // Pauses of 0.05 and 0.1 s between the three attempts, none after the last.
  double took = std::chrono::duration<double>(Steady::now() - t0).count();
  EXPECT_GE(took, 0.14);
  EXPECT_LT(took, 1.0);
  EXPECT_TRUE(posts("/interrupt").empty()) << "nothing runs on an engine that does not answer";
}

TEST_F(ComfyWait, AConnectionDoesNotResetTheOfflineCount) {
  queue_down = true;
  transport->connections = {std::nullopt, std::nullopt,
                            std::deque<WsStep>{WsStep::text(msg("status", Json::object())), WsStep::drop()}};
  EXPECT_EQ(wait_error({}), "ComfyUI 已离线（连续3次探测失败），任务终止");
  EXPECT_EQ(transport->ws_urls.size(), 4u) << "two failures, one connection, then the third failure";
}

TEST_F(ComfyWait, RefusedSocketWithLiveEngineWaitsUntilTheDeadline) {
  pending = Json::array({Json::array({5, kPid, Json::object(), Json::object(), Json::array()}),
                         Json::array({6, "other-client-prompt", Json::object(), Json::object(), Json::array()})});
  WaitOptions o;
  o.timeout = 1.2;
  EXPECT_EQ(wait_error(o), "等待 prompt " + kPid + " 超时 (1.2s)");
  EXPECT_GE(transport->ws_urls.size(), 4u);
  EXPECT_TRUE(posts("/interrupt").empty()) << "our prompt was not running";
  auto queue_posts = posts("/queue");
  ASSERT_EQ(queue_posts.size(), 1u);
  EXPECT_EQ(parse_json(queue_posts[0].body), Json({{"delete", {kPid}}}));
  ASSERT_EQ(posts("/free").size(), 1u);
  EXPECT_EQ(parse_json(posts("/free")[0].body), Json({{"unload_models", false}, {"free_memory", true}}));
}

TEST_F(ComfyWait, SilenceIsJudgedOnlyAtTheStartOfACycle) {
  running = Json::array({Json::array({3, kPid, Json::object(), Json::object(), Json::array()})});
  // Execution started, then a silence past the stuck limit on a connection that stays open:
  // the model is still writing, and the end comes over the same connection.
  transport->connections.push_back(std::deque<WsStep>{
      WsStep::text(msg("executing", {{"node", "4"}, {"prompt_id", kPid}})), WsStep::silence(2.5), written(),
      WsStep::text(msg("executing", {{"node", nullptr}, {"prompt_id", kPid}}))});
  WaitOptions o;
  o.timeout = 20;
  EXPECT_TRUE(client->wait_for_completion(kPid, "cid-1", o));
  EXPECT_TRUE(posts("/interrupt").empty());
  EXPECT_TRUE(posts("/free").empty());
  set_history(Json::object());

  // The same silence, then the connection drops: the next cycle finds the run stuck.
  transport->connections.push_back(std::deque<WsStep>{
      WsStep::text(msg("executing", {{"node", "4"}, {"prompt_id", kPid}})), WsStep::silence(1.5), WsStep::drop()});
  auto t0 = Steady::now();
  try {
    client->wait_for_completion(kPid, "cid-1", o);
    FAIL() << "expected the time-out error";
  } catch (const ComfyUIError&) {
    FAIL() << "stuck is not a ComfyUIError";
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "LLM推理假死（连续1秒无进度更新），已自动中断，将重试");
  }
  EXPECT_LT(std::chrono::duration<double>(Steady::now() - t0).count(), 3.0);
  ASSERT_EQ(posts("/interrupt").size(), 1u);
  EXPECT_EQ(parse_json(posts("/free")[0].body), Json({{"unload_models", false}, {"free_memory", true}}));
}

TEST_F(ComfyWait, ProgressWithoutCallbackDoesNotStartExecution) {
  transport->connections.push_back(std::deque<WsStep>{
      WsStep::text(msg("progress", {{"value", 1}, {"max", 5}, {"prompt_id", kPid}}))});
  WaitOptions o;
  o.timeout = 2.3;
  EXPECT_EQ(wait_error(o), "等待 prompt " + kPid + " 超时 (2.3s)");
}

TEST_F(ComfyWait, SilentAssetRunIsStuckOnlyWhenTheEngineNoLongerRunsIt) {
  running = Json::array({Json::array({3, kPid, Json::object(), Json::object(), Json::array()})});
  transport->connections.push_back(std::deque<WsStep>{
      WsStep::text(msg("executing", {{"node", "4"}, {"prompt_id", kPid}})), WsStep::silence(1.5),
      WsStep::drop()});
  WaitOptions o;
  o.timeout = 2.5;
  o.asset_run = true;
  EXPECT_EQ(wait_error(o), "等待 prompt " + kPid + " 超时 (2.5s)") << "a long silent video step is not killed";

  {
    std::lock_guard<std::mutex> lock(mu);
    running = Json::array();
  }
  transport->connections.push_back(std::deque<WsStep>{
      WsStep::text(msg("executing", {{"node", "4"}, {"prompt_id", kPid}})), WsStep::silence(1.5),
      WsStep::drop()});
  EXPECT_THROW(client->wait_for_completion(kPid, "cid-1", o), TimeoutError);
}

TEST_F(ComfyWait, PromptThatEndedWhileConnectingIsFoundAtOnce) {
  client->set_wait_tuning([&] {
    WaitTuning t = client->wait_tuning();
    t.history_interval = 15;
    return t;
  }());
  int history_reads = 0;
  transport->handler = [&](const Request& r) -> HttpResponse {
    if (r.path == "/history/" + kPid) return json_reply(++history_reads >= 2 ? done_entry("success", true) : Json::object());
    return HttpResponse{404, ""};
  };
  transport->refuse_when_empty = false;  // connected, but the end was before
  auto t0 = Steady::now();
  EXPECT_TRUE(client->wait_for_completion(kPid, "cid-1"));
  EXPECT_LT(std::chrono::duration<double>(Steady::now() - t0).count(), 1.0);
  EXPECT_EQ(transport->ws_urls.size(), 1u);
}

// The wait's clock: with the default tuning, the reconnect pauses (2, 4, 8, then 15 s, in
// slices of a second) and the overall deadline are the clock's, so both endings come without
// that time going by: three failed probes after 2 + 4 s, the ten-minute deadline of an engine
// that answers but refuses the socket.
TEST_F(ComfyWait, ReconnectPausesAndTheDeadlineAreTheClocks) {
  struct Case {
    const char* name;
    bool queue_down;
    double waited;
    size_t connects;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"offline", true, 6, 3, "ComfyUI 已离线（连续3次探测失败），任务终止"},
      // 2 + 4 + 8 + 39 × 15 = 599, then the last pause ends at the deadline
      {"refused until the deadline", false, 600, 43, "等待 prompt " + kPid + " 超时 (600s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queue_down = c.queue_down;
    // The engine holds the prompt all along: only the deadline ends the wait.
    pending = Json::array({Json::array({5, kPid, Json::object(), Json::object(), Json::array()})});
    transport->ws_urls.clear();
    ManualClock clock;
    ComfyUIClient timed("http://127.0.0.1:1", "ws://127.0.0.1:1/ws", transport, clock);
    const auto t0 = Steady::now();
    std::string error = "(no error)";
    try {
      timed.wait_for_completion(kPid, "cid-1");
    } catch (const ComfyUIError& e) {
      error = e.what();
    }
    EXPECT_LT(std::chrono::duration<double>(Steady::now() - t0).count(), 10.0);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(transport->ws_urls.size(), c.connects);
    EXPECT_EQ(clock.steady(), c.waited);
    const std::vector<double> pauses = clock.pauses();
    EXPECT_EQ(pauses.size(), static_cast<size_t>(c.waited));
    for (double p : pauses) EXPECT_EQ(p, 1.0);
  }
}

// A prompt the engine stops holding while it is waited for (its queue cleared or the prompt
// deleted by another client, or an id it answered but never queued) is noticed on the second
// look that finds it neither queued nor in the history, with the socket open or refused; an
// engine that holds it, has it in its history, or does not answer /queue leaves it waited for.
TEST_F(ComfyWait, APromptTheEngineNoLongerHoldsIsNoticed) {
  client->set_wait_tuning([&] {
    WaitTuning t = client->wait_tuning();
    t.loading_grace = 300;
    t.stuck_timeout = 180;
    t.history_interval = 15;
    t.presence_interval = 0.4;
    return t;
  }());
  const Json ours = Json::array({Json::array({3, kPid, Json::object(), Json::object(), Json::array()})});
  const Json others = Json::array({Json::array({4, "other-client-prompt", Json::object(), Json::object(), Json::array()})});
  const Json unfinished = Json{{kPid, {{"outputs", Json::object()}, {"status", Json::object()}}}};
  struct Case {
    const char* name;
    Json running, pending, history;
    bool queue_down;
    bool socket_open;
    bool vanishes;
  };
  const std::vector<Case> cases = {
      {"cleared while the socket is open", others, Json::array(), Json::object(), false, true, true},
      {"never queued, socket refused", Json::array(), Json::array(), Json::object(), false, false, true},
      {"still pending", others, ours, Json::object(), false, true, false},
      {"still running", ours, Json::array(), Json::object(), false, true, false},
      {"in the history, unfinished", Json::array(), Json::array(), unfinished, false, true, false},
      {"queue unreadable", Json::array(), Json::array(), Json::object(), true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu);
      running = c.running;
      pending = c.pending;
      history = c.history;
      queue_down = c.queue_down;
    }
    const size_t interrupts = posts("/interrupt").size();
    transport->connections.clear();
    transport->refuse_when_empty = !c.socket_open;
    WaitOptions o;
    o.timeout = 2.5;
    o.asset_run = true;
    const auto t0 = Steady::now();
    const std::string err = wait_error(o);
    const double took = std::chrono::duration<double>(Steady::now() - t0).count();
    if (c.vanishes) {
      EXPECT_EQ(err, "ComfyUI 的队列中已没有这个任务（可能被清空），已停止等待，将重新提交");
      EXPECT_GE(took, 0.7) << "two looks, an interval apart";
      EXPECT_LT(took, 1.8);
    } else {
      EXPECT_EQ(err, "等待 prompt " + kPid + " 超时 (2.5s)");
    }
    if (c.vanishes) {
      EXPECT_EQ(posts("/interrupt").size(), interrupts) << "nothing of ours runs";
    }
  }
  transport->refuse_when_empty = true;

  // The prompt ends between the queue read and the history read: the end is taken.
  {
    std::lock_guard<std::mutex> lock(mu);
    running = Json::array();
    pending = Json::array();
    history = Json::object();
    queue_down = false;
  }
  int history_reads = 0;
  auto base = transport->handler;
  transport->handler = [&, base](const Request& r) -> HttpResponse {
    if (r.path == "/history/" + kPid) return json_reply(++history_reads >= 3 ? done_entry("success", true) : Json::object());
    return base(r);
  };
  Json seen;
  WaitOptions o;
  o.timeout = 5;
  o.history = &seen;
  EXPECT_TRUE(client->wait_for_completion(kPid, "cid-1", o));
  EXPECT_TRUE(seen.contains(kPid)) << "the history reply that showed the end is handed back";
}

// A cancel stops our prompt (aimed: deleted from the queue, interrupted only while it runs); a
// prompt that had finished all the same keeps its result, one that had not ends cancelled.
TEST_F(ComfyWait, ACancelledPromptThatFinishedAllTheSameKeepsItsResult) {
  WaitOptions o;
  o.cancel_check = [] { return true; };
  Json seen;
  o.history = &seen;
  set_history(done_entry("success", true));
  EXPECT_TRUE(client->wait_for_completion(kPid, "cid-1", o));
  EXPECT_TRUE(seen.contains(kPid));
  EXPECT_TRUE(posts("/interrupt").empty()) << "not running";
  ASSERT_EQ(posts("/queue").size(), 1u);
  EXPECT_EQ(parse_json(posts("/queue")[0].body), Json({{"delete", {kPid}}}));

  set_history(Json::object());
  EXPECT_EQ(wait_error(o), "任务已被取消");
}

// An end the socket tells is final only once the history holds it (a relay may pass the message
// on before the engine has written the entry): the wait goes on reading the history, takes the
// end or the failure it shows, and a prompt that never reaches it is noticed as gone.
TEST_F(ComfyWait, AnEndMessageIsFinalOnlyOnceTheHistoryHoldsIt) {
  client->set_wait_tuning([&] {
    WaitTuning t = client->wait_tuning();
    t.history_interval = 15;
    t.presence_interval = 0.4;
    return t;
  }());
  const Json failed = done_entry("error", false, Json::array({Json::array({"execution_error", {{"prompt_id", kPid}}})}));
  struct Case {
    const char* name;
    std::optional<Json> later;  // what the history holds a while after the end message; none: nothing
    std::string error;          // empty: ends well
  };
  const std::vector<Case> cases = {
      {"the entry comes", done_entry("success", true), ""},
      {"the entry tells a failure", failed, "执行失败(error): [[\"execution_error\", {\"prompt_id\": \"" + kPid + "\"}]]"},
      {"the entry never comes", std::nullopt, "ComfyUI 的队列中已没有这个任务（可能被清空），已停止等待，将重新提交"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_history(Json::object());
    std::atomic<bool> told{false};
    std::atomic<bool> written{false};
    transport->connections.clear();
    transport->connections.push_back(std::deque<WsStep>{
        WsStep::act([&] { told = true; }),
        WsStep::text(msg("executing", {{"node", nullptr}, {"prompt_id", kPid}})),
    });
    std::thread engine([&] {
      // The entry is written a good while after the end message went out.
      while (!told) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      if (!c.later) return;
      set_history(*c.later);
      written = true;
    });
    Json seen = "untouched";
    WaitOptions o;
    o.timeout = 5;
    o.history = &seen;
    std::string error;
    try {
      EXPECT_TRUE(client->wait_for_completion(kPid, "cid-1", o));
      EXPECT_TRUE(written.load()) << "ended before the history held the end";
      EXPECT_TRUE(seen.contains(kPid));
    } catch (const ComfyUIError& e) {
      error = e.what();
    }
    engine.join();
    EXPECT_EQ(error, c.error);
  }
}

// A prompt out of the queue whose history cannot be read (a page that is no JSON) has ended:
// the wait leaves the verdict to the reading of its outputs rather than waiting out its
// deadline; one the engine still holds is waited for.
TEST_F(ComfyWait, APromptOutOfTheQueueWithAnUnreadableHistoryIsHandedOn) {
  client->set_wait_tuning([&] {
    WaitTuning t = client->wait_tuning();
    t.history_interval = 0.3;
    t.presence_interval = 0.3;
    return t;
  }());
  auto base = transport->handler;
  transport->handler = [&, base](const Request& r) -> HttpResponse {
    if (r.path == "/history/" + kPid) return HttpResponse{200, "<html><body>login</body></html>"};
    return base(r);
  };
  const Json ours = Json::array({Json::array({3, kPid, Json::object(), Json::object(), Json::array()})});
  struct Case {
    const char* name;
    Json running;
    bool handed_on;
  };
  const std::vector<Case> cases = {
      {"out of the queue", Json::array(), true},
      {"still running", ours, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu);
      running = c.running;
    }
    transport->connections.clear();
    transport->refuse_when_empty = false;  // a socket that stays open and tells nothing
    WaitOptions o;
    o.timeout = 4;
    o.asset_run = true;
    const auto t0 = Steady::now();
    const std::string err = wait_error(o);
    const double took = std::chrono::duration<double>(Steady::now() - t0).count();
    if (c.handed_on) {
      EXPECT_EQ(err, "(no error)");
      EXPECT_LT(took, 3.0);
    } else {
      EXPECT_EQ(err, "等待 prompt " + kPid + " 超时 (4s)");
    }
  }
}
