// Requests of the ComfyUI client: engine queries, submission and history, engine
// control, upload names, the engine error texts. Most cases go
// through the transport seam; time-outs and refused connections use real sockets.
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "comfyui_client_support.h"
#include "core/config.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/regex.h"
#include "engine/workflow_convert.h"
#include "test_util.h"

using namespace orvane;
using namespace orvane::engine;
using namespace orvane::testing_support;

namespace {

// Each test gets a real client whose HTTP traffic goes to a scripted transport, so the test plays
// the engine. A test assigns `route` to choose the answers and can swap it halfway without
// building a new client.
class ComfyRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    transport = std::make_shared<ScriptedTransport>();
    // The handler calls `route` through `this` on each request instead of copying it, which is why
    // a later assignment to `route` takes effect at once.
    transport->handler = [this](const Request& r) { return route(r); };
    client = std::make_unique<ComfyUIClient>("http://127.0.0.1:1", "ws://127.0.0.1:1/ws", transport);
    // The random suffix keeps test processes running side by side out of one another's folder,
    // since TearDown removes the whole tree.
    dir = std::filesystem::temp_directory_path() / ("orvane_client_" + random_hex(6));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Until a test sets its own route, any request is answered with 404 and an empty body.
  std::function<HttpResponse(const Request&)> route = [](const Request&) { return HttpResponse{404, ""}; };
  std::shared_ptr<ScriptedTransport> transport;
  std::unique_ptr<ComfyUIClient> client;
  std::filesystem::path dir;
};

using testing_support::free_port;

}  // namespace

TEST_F(ComfyRequests, QueueStatusFromServerEntries) {
  // A queue entry may be an array that starts with number and id, or an object with named keys.
  // Damaged entries still count and give defaults: `[3]` is too short, so it yields id "" and
  // number 0; `["abc", 12]` yields id "12" and number 0; `[" 4 ", null]` yields number 4 and id
  // "". A reply that is unusable as a whole yields the offline record with the same keys, so
  // callers need not test for missing ones.
  struct Case {
    const char* what;
    HttpResponse reply;
    Json want;
  } cases[] = {
      {"list and map entries",
       {200, R"({"queue_running": [[7, "p-7", {}, {}, ["9"]]], "queue_pending": [[8.0, "p-8"], {"prompt_id": "p-9", "number": 9}]})"},
       Json::parse(R"({"online": true, "running_count": 1, "pending_count": 2,
                       "running_tasks": [{"prompt_id": "p-7", "number": 7}],
                       "pending_tasks": [{"prompt_id": "p-8", "number": 8}, {"prompt_id": "p-9", "number": 9}]})")},
      {"short and odd entries",
       {200, R"({"queue_running": [[3], ["abc", 12], [" 4 ", null]]})"},
       Json::parse(R"({"online": true, "running_count": 3, "pending_count": 0,
                       "running_tasks": [{"prompt_id": "", "number": 0}, {"prompt_id": "12", "number": 0},
                                         {"prompt_id": "", "number": 4}], "pending_tasks": []})")},
      {"status 503", {503, "{}"},
       Json::parse(R"({"online": false, "running_count": 0, "pending_count": 0, "running_tasks": [], "pending_tasks": []})")},
      {"not JSON", {200, "<html>"},
       Json::parse(R"({"online": false, "running_count": 0, "pending_count": 0, "running_tasks": [], "pending_tasks": []})")},
      {"JSON that is no object", {200, "[[1, \"p-1\"]]"},
       Json::parse(R"({"online": false, "running_count": 0, "pending_count": 0, "running_tasks": [], "pending_tasks": []})")},
  };
  for (const auto& c : cases) {
    // With other paths answering 404, the expectations below also pin down that both calls ask
    // `/queue`.
    route = [&](const Request& r) { return r.path == "/queue" ? c.reply : HttpResponse{404, ""}; };
    EXPECT_EQ(client->get_queue_status(), c.want) << c.what;
    // `is_running` goes by the status alone, while the queue status also needs a JSON object. The
    // "<html>" case with status 200 therefore counts as running although its `online` is false.
    EXPECT_EQ(client->is_running(), c.reply.status == 200) << c.what;
  }
  // Offline requests fail with a connection error, which both of these calls must turn into a
  // plain "not online" value instead of passing it on.
  transport->offline = true;
  EXPECT_FALSE(client->get_queue_status()["online"].get<bool>());
  EXPECT_FALSE(client->is_running());
}

// The two calls differ on failure: `object_info` throws, so its caller can tell a bad status from
// a lost connection, while `check_node_available` turns both into false.
TEST_F(ComfyRequests, ObjectInfoAndNodeAvailability) {
  // The explicit return type is needed because one branch returns a braced list, from which a
  // lambda cannot deduce its type.
  route = [](const Request& r) -> HttpResponse {
    if (r.path == "/object_info/LoadImage") return json_reply(Json{{"LoadImage", {{"input", Json::object()}}}});
    if (r.path == "/object_info") return json_reply(Json{{"A", Json::object()}});
    if (r.path == "/object_info/Broken") return {500, ""};
    return json_reply(Json::object());
  };
  EXPECT_EQ(client->object_info(), Json({{"A", Json::object()}}));
  EXPECT_TRUE(client->check_node_available("LoadImage"));
  // An unknown node gets status 200 with an empty object here, so availability must be decided by
  // the node's key in the reply and not by the status.
  EXPECT_FALSE(client->check_node_available("Missing"));
  EXPECT_THROW(client->object_info("Broken"), EngineHttpError);
  EXPECT_FALSE(client->check_node_available("Broken"));
  transport->offline = true;
  EXPECT_THROW(client->object_info("LoadImage"), RequestConnectionError);
  EXPECT_FALSE(client->check_node_available("LoadImage"));
}

TEST_F(ComfyRequests, SubmissionBodyCloudPathsAndRefusals) {
  // Overwritten by each POST to `/prompt`, so after a call it holds the body sent last.
  Json sent;
  HttpResponse reply{200, R"({"prompt_id": "p-1", "number": 3, "node_errors": {}})"};
  route = [&](const Request& r) {
    if (r.path == "/prompt") sent = parse_json(r.body);
    return reply;
  };
  // Both nodes carry a single backslash in a string, one in a model path and one in free text.
  // Cloud mode must rewrite the first and leave the second, so a blanket replacement over all
  // strings would fail here.
  Json wf = {{"1", {{"class_type", "UNETLoader"}, {"inputs", {{"unet_name", "wan\\model.safetensors"}, {"seed", 5}}}}},
             {"2", {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", "a\\b"}}}}}};
  // `queue_prompt` may change the workflow it is given, so an untouched copy is kept to compare
  // with.
  const Json original = wf;

  auto [pid, cid] = client->queue_prompt(wf);
  EXPECT_EQ(pid, "p-1");
  // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(cid.size(), 36u);
  EXPECT_EQ(sent["client_id"], cid);
  EXPECT_EQ(sent["prompt"], original) << "local mode leaves the workflow alone";
  EXPECT_EQ(wf, original);
  EXPECT_NE(client->queue_prompt(wf).second, cid) << "a fresh client id per submission";

  // The padded, capitalised value checks that the mode is recognised regardless of case and
  // surrounding blanks.
  client->set_engine_mode_reader([] { return std::string(" Cloud "); });
  client->queue_prompt(wf);
  EXPECT_EQ(sent["prompt"]["1"]["inputs"]["unet_name"], "wan/model.safetensors");
  EXPECT_EQ(wf["1"]["inputs"]["unet_name"], "wan/model.safetensors") << "changed in the caller's object";
  EXPECT_EQ(wf["2"]["inputs"]["text"], "a\\b");
  EXPECT_EQ(wf["1"]["inputs"]["seed"], 5);

  client->set_engine_mode_reader([]() -> std::string { throw std::runtime_error("no settings"); });
  // A fresh copy is needed because `wf` already has its slashes converted and could no longer show
  // whether the path was rewritten.
  Json wf2 = original;
  client->queue_prompt(wf2);
  EXPECT_EQ(wf2, original) << "a failing settings read counts as local";

  // Refusals in words: each refused node input named from `node_errors`, else the error's
  // kind; an answer that is no JSON says so. The engine's own record stays in the detail.
  struct Refusal {
    HttpResponse reply;
    // The text starts with the status, then joins the node complaints with "；". For node 7 above,
    // no `extra_info` names the input, so it comes from `details` up to the comma ("seed, x" gives
    // seed), and without a `class_type` the node is shown as #7 alone. A status of 200 with an
    // `error` still counts as a refusal. A page that is no JSON gets the status prefix at 500 but
    // not at 200.
    std::string message;
  } refusals[] = {
      {{200, R"({"error": "no prompt", "node_errors": []})"}, "提交失败(200): ComfyUI 拒绝了这个任务: no prompt"},
      {{400, R"({"error": {"type": "prompt_outputs_failed_validation", "message": "Prompt outputs failed validation"},
                 "node_errors": {"3": {"errors": [{"type": "value_not_in_list", "message": "Value not in list",
                   "details": "sampler_name: 'euler_x' not in ['euler']",
                   "extra_info": {"input_name": "sampler_name", "received_value": "euler_x"}}],
                   "dependent_outputs": ["9"], "class_type": "KSampler"}}})"},
       "提交失败(400): 节点 KSampler (#3) 的输入 sampler_name 的值 'euler_x' 不在可选列表中"},
      {{400, R"({"error": {"type": "prompt_outputs_failed_validation"}, "node_errors": {
                 "4": {"class_type": "EmptyLatentImage", "errors": [
                   {"type": "value_bigger_than_max", "extra_info": {"input_name": "width", "received_value": 20000}},
                   {"type": "required_input_missing", "details": "height", "extra_info": {"input_name": "height"}}]},
                 "7": {"errors": [{"type": "exception_during_validation", "message": "boom", "details": "seed, x"}]}}})"},
       "提交失败(400): 节点 EmptyLatentImage (#4) 的输入 width 的值 20000 大于允许的最大值；"
       "节点 EmptyLatentImage (#4) 缺少必需的输入 height；节点 #7 的输入 seed 未通过校验（boom）"},
      {{400, R"({"error": {"type": "missing_node_type", "message": "Node 'X' not found.",
                 "extra_info": {"class_type": "SamplerCustomAdvanced"}}, "node_errors": {}})"},
       "提交失败(400): ComfyUI 缺少节点 SamplerCustomAdvanced（节点包可能未安装）"},
      {{400, R"({"error": {"type": "prompt_no_outputs", "message": "Prompt has no outputs"}, "node_errors": {}})"},
       "提交失败(400): 工作流没有输出节点"},
      {{500, R"({"x": 1})"}, "提交失败(500): ComfyUI 拒绝了这个任务"},
      {{200, "<!DOCTYPE html><html><body>请登录</body></html>"}, "ComfyUI 返回的不是有效数据（可能是代理或隧道的登录页）"},
      {{500, "Internal Server Error"}, "提交失败(500): ComfyUI 返回的不是有效数据（可能是代理或隧道的登录页）"},
  };
  for (const auto& r : refusals) {
    reply = r.reply;
    // A try block is used instead of EXPECT_THROW because the texts carried by the exception are
    // checked; ADD_FAILURE catches the case where nothing is thrown.
    try {
      client->queue_prompt(wf2);
      ADD_FAILURE() << "expected a refusal";
    } catch (const ComfyUIError& e) {
      EXPECT_EQ(e.what(), r.message);
      EXPECT_EQ(e.short_message(), r.message);
      EXPECT_NE(e.full_detail(), r.message) << "the engine's own record is kept as the detail";
    }
  }
}

// An id the engine answers in place of ours is followed when the engine holds our prompt under
// it (an engine that names its prompts itself), or shows it nowhere; an id under which it
// holds another prompt is refused and never told.
TEST_F(ComfyRequests, AnAnsweredIdIsFollowedOnlyWhenItHoldsOurPrompt) {
  WaitTuning t = client->wait_tuning();
  // The client pauses between its looks at the queue and history; a short pause keeps the cases
  // that need several looks fast.
  t.settle_pause = 0.01;
  client->set_wait_tuning(t);
  // `Json` keeps keys in insertion order and writes 1.0 and 1 differently, so comparing serialized
  // text would call this and `as_kept` different prompts. The client has to compare by meaning.
  // `other` differs in one input value, which must be enough to tell it apart.
  const Json wf = {{"9", {{"class_type", "SaveImage"}, {"inputs", {{"filename_prefix", "a"}, {"w", 1.0}}}}}};
  // The same prompt as the engine keeps it: keys in another order, 1.0 written as 1.
  const Json as_kept = Json::parse(R"({"9": {"inputs": {"w": 1, "filename_prefix": "a"}, "class_type": "SaveImage"}})");
  const Json other = {{"9", {{"class_type", "SaveImage"}, {"inputs", {{"filename_prefix", "b"}, {"w", 1.0}}}}}};
  enum class Where { Pending, History, Nowhere, NoAnswer };
  struct Case {
    const char* name;
    Where where;
    Json held;  // the prompt the engine holds under the answered id
    // True when `queue_prompt` must return the answered id, false when it must throw.
    bool followed;
  };
  const std::vector<Case> cases = {
      {"queued under its own id", Where::Pending, as_kept, true},
      {"finished under its own id", Where::History, as_kept, true},
      {"another prompt's finished id", Where::History, other, false},
      {"another prompt's queued id", Where::Pending, other, false},
      {"shown nowhere", Where::Nowhere, Json(), true},
      {"no answer", Where::NoAnswer, Json(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    route = [&](const Request& r) -> HttpResponse {
      // Whatever id the client sent, the engine claims "e-1". What "e-1" really holds shows only
      // in the later requests to `/queue` and `/history/e-1`.
      if (r.path == "/prompt") return json_reply(Json{{"prompt_id", "e-1"}, {"number", 1}, {"node_errors", Json::object()}});
      // This comes after the `/prompt` branch so that the submission succeeds and just the check
      // of the id fails. Being unable to check is no proof of a foreign prompt, so the id is
      // followed.
      if (c.where == Where::NoAnswer) return {502, "<html>"};
      // The engine's queue tuple: number, id, prompt, extra data, output nodes. The history entry
      // below carries the same tuple under `prompt`, so the prompt sits at index 2 in both places.
      const Json item = Json::array({1, "e-1", c.held, Json::object(), Json::array({"9"})});
      if (r.path == "/queue") {
        Json q = {{"queue_running", Json::array()}, {"queue_pending", Json::array()}};
        if (c.where == Where::Pending) q["queue_pending"].push_back(item);
        return json_reply(q);
      }
      if (r.path == "/history/e-1" && c.where == Where::History)
        return json_reply(Json{{"e-1", {{"prompt", item}, {"outputs", Json::object()}, {"status", {{"completed", true}}}}}});
      // An empty object means the engine answered and knows no such id, which differs from a
      // failed request.
      if (r.path.rfind("/history/", 0) == 0) return json_reply(Json::object());
      return {404, ""};
    };
    std::vector<std::string> named;
    Json sent = wf;
    try {
      const auto got = client->queue_prompt(sent, [&](const std::string& id) { named.push_back(id); });
      EXPECT_TRUE(c.followed);
      EXPECT_EQ(got.first, "e-1");
      // The caller is told the client's own id first and the engine's id after it, so the last one
      // told is the one to follow.
      EXPECT_EQ(named.back(), "e-1");
    } catch (const ComfyUIError& e) {
      EXPECT_FALSE(c.followed) << e.what();
      // `rfind` with position 0 tests for a prefix, so details may follow the constant text.
      EXPECT_EQ(std::string(e.what()).rfind(kNotOurPrompt, 0), 0u) << e.what();
      // An ASSERT, because `named[0]` is read on the next line.
      ASSERT_EQ(named.size(), 1u) << "the other prompt's id is never told";
      EXPECT_NE(named[0], "e-1");
    }
  }
}

// The verdict is a pair of "finished well" and an optional error. False without an error means
// undecided, so a running prompt, an unknown id, a bad status and an unreadable body all leave the
// caller free to ask again.
TEST_F(ComfyRequests, HistoryVerdicts) {
  HttpResponse reply;
  route = [&](const Request& r) { return r.path == "/history/p-1" ? reply : HttpResponse{404, ""}; };
  using V = std::pair<bool, std::optional<std::string>>;
  std::string long_msg(600, 'x');
  // `completed` outranks `status_str`: the entry with completed true and "error" still counts as
  // done. The interrupted case shows that the error text carries the messages as JSON with
  // non-ASCII characters left unescaped.
  struct Case {
    const char* what;
    HttpResponse reply;
    V want;
  } cases[] = {
      {"empty", {200, "{}"}, {false, std::nullopt}},
      {"completed wins", {200, R"({"p-1": {"status": {"completed": true, "status_str": "error"}}})"}, {true, std::nullopt}},
      {"success", {200, R"({"p-1": {"status": {"status_str": "success"}}})"}, {true, std::nullopt}},
      {"running", {200, R"({"p-1": {"status": {"status_str": "running"}}})"}, {false, std::nullopt}},
      {"interrupted", {200, R"({"p-1": {"status": {"status_str": "interrupted", "messages": [["a", {"b": "中"}]]}}})"},
       {false, std::string(R"(执行失败(interrupted): [["a", {"b": "中"}]])")}},
      {"error status", {500, "{}"}, {false, std::nullopt}},
      {"bad body", {200, "nope"}, {false, std::nullopt}},
  };
  for (const auto& c : cases) {
    reply = c.reply;
    EXPECT_EQ(client->check_history_status("p-1"), c.want) << c.what;
  }
  reply = {200, Json{{"p-1", {{"status", {{"status_str", "error"}, {"messages", {long_msg}}}}}}}.dump()};
  auto [done, err] = client->check_history_status("p-1");
  ASSERT_TRUE(err);
  // The messages are cut after 500 characters: the serialized list opens with `["`, which takes 2,
  // leaving room for 498 of the 600 x's and dropping the closing quote and bracket.
  EXPECT_EQ(*err, "执行失败(error): [\"" + std::string(498, 'x'));
  transport->offline = true;
  EXPECT_EQ(client->check_history_status("p-1"), V(false, std::nullopt));
  // `get_history` passes on the connection error that `check_history_status` absorbs.
  EXPECT_THROW(client->get_history("p-1"), RequestConnectionError);
}

TEST_F(ComfyRequests, ControlRequestsAndSystemStats) {
  // Status 200 with an empty body is a success for the control calls, and `free_memory` returns an
  // empty object for it instead of failing to parse.
  HttpResponse reply{200, ""};
  std::vector<Request> seen;
  route = [&](const Request& r) {
    seen.push_back(r);
    return reply;
  };
  EXPECT_EQ(client->interrupt(), ControlResult(true, "中断请求已发送(200)"));
  EXPECT_EQ(seen.back().body, "");
  EXPECT_EQ(client->clear_queue(), ControlResult(true, "队列清空请求已发送(200)"));
  EXPECT_EQ(parse_json(seen.back().body), Json({{"clear", true}}));
  EXPECT_EQ(client->free_memory(), Json::object());
  // Called without arguments, `free_memory` sets both flags and uses a timeout of 30.
  EXPECT_EQ(parse_json(seen.back().body), Json({{"unload_models", true}, {"free_memory", true}}));
  EXPECT_EQ(seen.back().timeout, 30);
  // On a bad status `interrupt` reports false with the status in its text, whereas `free_memory`
  // throws.
  reply = {503, ""};
  EXPECT_EQ(client->interrupt(), ControlResult(false, "中断请求已发送(503)"));
  EXPECT_THROW(client->free_memory(false, true, 10), EngineHttpError);

  // Used memory is total minus free: 34359738368 - 8589934592 = 25769803776, which is 75.0
  // percent. For graphics memory, 1393692672 of 25393692672 is 5.488, rounded to 5.5. Free above
  // total (150 of 100) gives 0 used, not a negative figure. An empty device name falls back to its
  // type, and a null index becomes 0.
  struct Case {
    const char* what;
    HttpResponse reply;
    bool ok;
    // Empty together with `ok` false means the exact wording is left open and the text need only
    // contain "Error: ".
    std::string error;
    // Just the listed keys are compared; the stats may hold more.
    Json check;
  } cases[] = {
      {"real figures",
       {200, R"({"system": {"ram_total": 34359738368, "ram_free": 8589934592},
                 "devices": [{"name": "", "type": "cuda", "index": 0, "vram_total": 25393692672, "vram_free": 24000000000}]})"},
       true, "",
       {{"ram_used", 25769803776LL}, {"ram_used_pct", 75.0}, {"gpu_name", "cuda"}, {"vram_used", 1393692672LL},
        {"vram_used_pct", 5.5}}},
      {"zeros are bad data", {200, R"({"system": {"ram_total": 0, "ram_free": 0}, "devices": []})"}, false,
       "ComfyUI 返回异常资源数据（GPU 高负载，稍后重试）", {{"online", true}}},
      {"tiny VRAM is bad data",
       {200, R"({"system": {"ram_total": 100, "ram_free": 50}, "devices": [{"name": "x", "vram_total": 52428800, "vram_free": 1}]})"},
       false, "ComfyUI 返回异常资源数据（GPU 高负载，稍后重试）", {{"vram_total", 52428800}}},
      {"no VRAM of its own, CPU index null",
       {200, R"({"system": {"ram_total": 100, "ram_free": 150}, "devices": [{"name": "cpu", "type": "cpu", "index": null, "vram_total": 0, "vram_free": 0}]})"},
       true, "", {{"ram_used", 0}, {"ram_used_pct", 0.0}, {"gpu_name", "cpu"}, {"gpu_index", 0}}},
      {"status 500", {500, ""}, false, "HTTP 500", {{"online", true}, {"ram_total", 0}}},
      {"unreadable number", {200, R"({"system": {"ram_total": "lots", "ram_free": 1}})"}, false, "", {{"online", true}}},
  };
  for (const auto& c : cases) {
    reply = c.reply;
    Json s = client->get_system_stats();
    EXPECT_EQ(s["ok"].get<bool>(), c.ok) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(s["error"], c.error) << c.what;
    } else if (!c.ok) {
      EXPECT_NE(s["error"].get<std::string>().find("Error: "), std::string::npos) << s.dump();
    }
    for (const auto& [k, v] : c.check.items()) EXPECT_EQ(s[k], v) << c.what << " " << k;
  }
  // Without a connection, `interrupt` and `clear_queue` return a fixed text, the stats report
  // `online` false, and `free_memory` throws. A bad status above left `online` true, since the
  // engine did answer.
  transport->offline = true;
  EXPECT_EQ(client->interrupt(), ControlResult(false, "ComfyUI 连接失败，可能已退出"));
  EXPECT_EQ(client->clear_queue(), ControlResult(false, "ComfyUI 连接失败，可能已退出"));
  Json s = client->get_system_stats();
  EXPECT_EQ(s["error"], "ComfyUI 未在线");
  EXPECT_FALSE(s["online"].get<bool>());
  EXPECT_THROW(client->free_memory(), RequestConnectionError);
}

// Built without a scripted transport, these clients run against real sockets, so an actual refused
// connection and an actual read time-out must be mapped to the right texts.
TEST(ComfyRealSockets, RefusedAndSilentServers) {
  // The test relies on nothing listening on this port, so the connection is refused at once.
  ComfyUIClient refused("http://127.0.0.1:" + std::to_string(free_port()), "ws://127.0.0.1:1/ws");
  EXPECT_FALSE(refused.is_running());
  EXPECT_EQ(refused.interrupt(), ControlResult(false, "ComfyUI 连接失败，可能已退出"));
  EXPECT_EQ(refused.get_system_stats()["error"], "ComfyUI 未在线");

  httplib::Server slow;
  slow.Get("/system_stats", [](const httplib::Request&, httplib::Response& res) {
    // The reply takes 1.5 seconds against a client limit of 0.5, so the time-out strikes after the
    // connection is made and before any answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("{}", "application/json");
  });
  // Binding comes before the thread starts so that the port is known here; the loop below then
  // waits until the server listens, so that neither the request nor `stop()` comes too early.
  int port = slow.bind_to_any_port("127.0.0.1");
  std::thread th([&] { slow.listen_after_bind(); });
  while (!slow.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ComfyUIClient c("http://127.0.0.1:" + std::to_string(port), "ws://127.0.0.1:1/ws");
  Json s = c.get_system_stats(0.5);
  EXPECT_EQ(s["error"], "请求超时（GPU 可能高负载）");
  // A time-out still counts as online: something accepted the connection, unlike in the refused
  // case.
  EXPECT_TRUE(s["online"].get<bool>());
  // Stopping makes `listen_after_bind` return so that the join can finish; destroying a thread
  // that is still joinable would end the program.
  slow.stop();
  th.join();
}

TEST_F(ComfyRequests, UploadNamesAndForm) {
  std::vector<Request> uploads;
  // While this is empty the reply has no `name`, so the client must fall back on a name of its
  // own.
  Json reply_extra = Json::object();
  route = [&](const Request& r) -> HttpResponse {
    uploads.push_back(r);
    Json rep = reply_extra;
    return json_reply(rep);
  };
  // The files form two pairs: `face.png` exists twice with different content, `same.png` twice
  // with equal content. Only the first pair may lead to a new name.
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  write_file(dir / "a" / "face.png", "first image");
  write_file(dir / "b" / "face.png", "second image");
  write_file(dir / "b" / "same.png", "same");
  std::filesystem::create_directories(dir / "c");
  write_file(dir / "c" / "same.png", "same");

  EXPECT_EQ(client->upload_image(dir / "a" / "face.png"), "face.png") << "no name in the reply: the local one";
  // An ASSERT, since the parts are read by index below.
  ASSERT_EQ(uploads.back().parts.size(), 2u);
  EXPECT_EQ(uploads.back().parts[0].name, "image");
  EXPECT_EQ(uploads.back().parts[0].filename, "face.png");
  EXPECT_EQ(uploads.back().parts[0].content, "first image");
  EXPECT_EQ(uploads.back().parts[1].name, "overwrite");
  EXPECT_EQ(uploads.back().parts[1].content, "false");

  std::string other = client->upload_image(dir / "b" / "face.png", true);
  EXPECT_NE(other, "face.png") << "another file of the same name must not replace the first";
  // The new name keeps stem and extension and puts something in between, as in `face_….png`, so
  // the file type stays recognisable.
  EXPECT_EQ(other.rfind("face_", 0), 0u);
  EXPECT_EQ(other.substr(other.size() - 4), ".png");
  EXPECT_EQ(uploads.back().parts[1].content, "true");
  // The upload in between went out under another name, so `face.png` still stands for this file.
  // The client has to remember across calls which content a name was used for.
  EXPECT_EQ(client->upload_image(dir / "a" / "face.png", true), "face.png") << "the same file keeps its name";

  client->upload_image(dir / "b" / "same.png", true);
  EXPECT_EQ(client->upload_image(dir / "c" / "same.png", true), "same.png") << "identical content may share";

  reply_extra = {{"name", "face (1).png"}, {"subfolder", "refs"}, {"type", "input"}};
  // A name in the reply wins over the one sent, and the subfolder is not added to the returned
  // value.
  EXPECT_EQ(client->upload_image(dir / "a" / "face.png", true), "face (1).png");

  // Counting requests before and after shows that the file is checked before anything goes out.
  size_t before = uploads.size();
  EXPECT_THROW(client->upload_image(dir / "missing.png", true), FileNotFoundError);
  EXPECT_EQ(uploads.size(), before) << "nothing is sent for a missing file";
}

TEST_F(ComfyRequests, StoredCopyIsComparedOnlyInsideTheInputFolder) {
  const auto root = dir / "comfy";
  std::filesystem::create_directories(root / "input");
  // With the root known, the client can compare the uploaded file with the copy under `input` on
  // disk. The result goes to the log.
  client->set_comfyui_root(root);
  write_file(dir / "src.png", "pixels");
  write_file(root / "input" / "src.png", "pixels");
  write_file(root / "input" / "changed.png", "other pixels");
  write_file(dir / "outside.png", "pixels");
  std::string stored_name;
  // The engine's reply decides which stored file the client looks for, so this name is outside
  // input.
  route = [&](const Request&) { return json_reply(Json{{"name", stored_name}}); };
  std::string logged;
  // The tee catches the log text in `logged`, because the verdict of the comparison shows nowhere
  // else.
  set_tee([&](std::string_view text, bool) { logged += std::string(text); });
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"src.png", "ComfyUI端验证: size=6, hash="},
      {"src.png", "✅匹配"},
      {"changed.png", "❌不匹配!!!"},
      {"gone.png", "⚠ ComfyUI端文件不存在: "},
      {"../outside.png", "ComfyUI端验证异常(可忽略): "},
      {path_str(dir / "outside.png"), "ComfyUI端验证异常(可忽略): "},
  };
  for (const auto& c : cases) {
    logged.clear();
    stored_name = c.name;
    // The engine's name is returned in every case, even on a mismatch or a missing copy: the
    // comparison informs and does not fail the upload.
    EXPECT_EQ(client->upload_image(dir / "src.png", true), c.name) << c.name;
    EXPECT_NE(logged.find(c.want), std::string::npos) << c.name << "\n" << logged;
    // `outside.png` has the same content as the source, so a comparison that did read it would log
    // a normal result line. That line's absence shows that both the relative and the absolute path
    // were turned down first.
    if (c.name.find("outside") != std::string::npos) {
      EXPECT_EQ(logged.find("ComfyUI端验证: "), std::string::npos) << "a name from the engine must not reach outside";
    }
  }
  // The tee holds a reference to the local `logged`, so it must be removed before this function
  // returns.
  set_tee(nullptr);
}

TEST_F(ComfyRequests, OneRetryAfterAValidationRefusal) {
  std::vector<HttpResponse> replies = {
      {400, R"({"error": {"type": "prompt_outputs_failed_validation", "message": "Prompt outputs failed validation"}, "node_errors": {}})"},
      {200, R"({"prompt_id": "p-2", "number": 1, "node_errors": {}})"},
  };
  size_t next = 0;
  route = [&](const Request& r) -> HttpResponse {
    // `next` counts the submissions. The index stops at the last reply, so extra submissions get
    // that one again instead of running past the end.
    if (r.path == "/prompt") return replies[std::min(next++, replies.size() - 1)];
    if (r.path.rfind("/object_info/", 0) == 0) return json_reply(Json{{"KSampler", {{"input", {{"required", {{"seed", {"INT"}}}}}}}}});
    return {404, ""};
  };
  WorkflowConverter convert(*client);
  // Fills the converter's cache, so that finding it empty at the end shows that the refresh
  // callback ran.
  convert.get_widget_inputs_order("KSampler");
  ASSERT_FALSE(convert.object_info_cache_snapshot().empty());
  int builds = 0;
  std::vector<std::string> status;
  // the fresh node definitions give the input the first build lacked
  auto [pid, cid] = client->queue_prompt_with_retry(
      [&] {
        ++builds;
        // The first build lacks `seed` and the second has it. The difference matters, because a
        // rebuild equal to the refused prompt is not sent.
        Json inputs = builds == 1 ? Json::object() : Json{{"seed", 1}};
        return Json{{"1", {{"class_type", "KSampler"}, {"inputs", inputs}}}};
      },
      [&](const std::string& s) { status.push_back(s); }, [&] { convert.clear_object_info_cache(); });
  EXPECT_EQ(pid, "p-2");
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(next, 2u);
  EXPECT_EQ(status, (std::vector<std::string>{"⚠ 节点参数缺失，刷新缓存后重试..."}));
  EXPECT_TRUE(convert.object_info_cache_snapshot().empty());

  // Another refusal passes on at once; a second validation refusal too. A rebuild that is the
  // refused prompt again is not sent: the engine would refuse it again.
  struct Case {
    std::string refusal;
    // 1 means the refusal was passed on without a rebuild; 2 means it was rebuilt, found unchanged
    // and not sent. The second case has no `type`, so its message alone must mark it as a
    // validation refusal.
    int builds;
    const char* kind;
  } cases[] = {
      {R"({"error": {"type": "prompt_no_outputs"}, "node_errors": {}})", 1, kEngineRefusal},
      {R"({"error": {"message": "Required input is missing: model"}})", 2, kEngineRefusal},
      {R"({"error": {"type": "prompt_outputs_failed_validation"}, "node_errors": {}})", 2, kEngineRefusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    // The second reply would accept the prompt, so a needless second submission would succeed and
    // run into ADD_FAILURE.
    replies = {{400, c.refusal}, {200, R"({"prompt_id": "p-3", "number": 1, "node_errors": {}})"}};
    next = 0;
    builds = 0;
    try {
      client->queue_prompt_with_retry([&] {
        ++builds;
        return Json{{"1", {{"class_type", "KSampler"}, {"inputs", Json::object()}}}};
      });
      ADD_FAILURE() << "expected the refusal";
    } catch (const ComfyUIError& e) {
      EXPECT_EQ(error_kind(e), c.kind);
    }
    EXPECT_EQ(builds, c.builds);
    EXPECT_EQ(next, 1u) << "sent once";
  }
  // a failure of the engine itself may pass on a later try
  replies = {{503, R"({"error": "busy"})"}};
  // The one 503 reply serves every submission here. The error kind must differ from
  // `kEngineRefusal`, so that callers can tell a busy engine from a rejected prompt.
  next = 0;
  try {
    client->queue_prompt_with_retry([&] { return Json::object(); });
    ADD_FAILURE() << "expected the failure";
  } catch (const ComfyUIError& e) {
    EXPECT_EQ(error_kind(e), "ComfyUIError");
  }
}

// Every submission names its prompt: a fresh canonical UUID in `prompt_id`, told to the caller
// before the request goes out; an engine that answers another id has that one used and told.
TEST_F(ComfyRequests, EveryPromptIsNamedBeforeItGoesOut) {
  // Accepts version 4 UUIDs in lower case: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  const Regex canonical("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::vector<std::string> named;
  std::vector<std::string> sent;
  std::string answer_id;  // empty: the engine answers with the name it was given
  bool named_first = true;
  route = [&](const Request& r) -> HttpResponse {
    // Other paths answer 404, so when the engine later names the prompt "p-engine", the check of
    // that id finds nothing against it and the id is followed.
    if (r.path != "/prompt") return {404, ""};
    const std::string id = parse_json(r.body)["prompt_id"].get<std::string>();
    sent.push_back(id);
    // Evaluated while the request is being answered, so it can hold only if the callback ran
    // earlier. The `&&` chain keeps a single failure visible to the end, and the empty check
    // guards `back()`.
    named_first = named_first && !named.empty() && named.back() == id;
    return json_reply(Json{{"prompt_id", answer_id.empty() ? id : answer_id}, {"number", 1}, {"node_errors", Json::object()}});
  };
  const auto on_named = [&](const std::string& id) { named.push_back(id); };
  Json wf = {{"9", {{"class_type", "SaveImage"}, {"inputs", Json::object()}}}};
  const auto first = client->queue_prompt(wf, on_named);
  const auto second = client->queue_prompt(wf, on_named);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(named_first) << "the name is told before the request goes out";
  for (const auto& id : sent) EXPECT_TRUE(canonical.test(id)) << id;
  EXPECT_NE(sent[0], sent[1]);
  EXPECT_EQ(first.first, sent[0]);
  EXPECT_EQ(second.first, sent[1]);
  EXPECT_EQ(named, sent);
  EXPECT_EQ(parse_json(transport->requests().back().body)["client_id"], second.second);

  answer_id = "p-engine";
  named.clear();
  EXPECT_EQ(client->queue_prompt(wf, on_named).first, "p-engine");
  // Two calls of the callback for one submission: first the client's own id, then the one the
  // engine answered.
  EXPECT_EQ(named, (std::vector<std::string>{sent.back(), "p-engine"}));
}

// A submission whose answer is lost asks the engine for the prompt it named: held or finished,
// it is taken as queued; unknown after a dropped connection, it is sent once more under a new
// name, after a time-out never (it fails in words); an engine that does not answer leaves the
// failure as it was. A connection never made asks nothing.
TEST_F(ComfyRequests, ALostAnswerIsSettledByAskingTheEngine) {
  WaitTuning t = client->wait_tuning();
  t.settle_pause = 0.01;
  client->set_wait_tuning(t);
  // `Refused` means the request never reached the engine; with the other three the engine may have
  // taken the prompt although the client has no usable answer.
  enum class Loss { Dropped, TimedOut, CutReply, Refused };
  // What the engine shows when asked afterwards. `OwnId` queues the prompt under an id the client
  // never sent, and `Silent` fails every such question.
  enum class Engine { Queued, Running, Finished, OwnId, Unknown, Silent };
  struct Case {
    const char* name;
    Loss loss;
    Engine engine;
    bool second_lost;     // the second sending loses its answer too
    // How many times `/prompt` must be called: 2 just where the engine does not know the prompt
    // and the loss was no time-out.
    size_t posts;
    bool settled;         // queue_prompt returns
  };
  const std::vector<Case> cases = {
      {"dropped, queued", Loss::Dropped, Engine::Queued, false, 1, true},
      {"dropped, running", Loss::Dropped, Engine::Running, false, 1, true},
      {"timed out, finished", Loss::TimedOut, Engine::Finished, false, 1, true},
      {"cut reply, queued", Loss::CutReply, Engine::Queued, false, 1, true},
      {"dropped, queued under the engine's own id", Loss::Dropped, Engine::OwnId, false, 1, true},
      {"dropped, unknown, sent again", Loss::Dropped, Engine::Unknown, false, 2, true},
      {"cut reply, unknown, sent again", Loss::CutReply, Engine::Unknown, false, 2, true},
      {"dropped, unknown twice", Loss::Dropped, Engine::Unknown, true, 2, false},
      {"timed out, unknown, never sent again", Loss::TimedOut, Engine::Unknown, false, 1, false},
      {"dropped, engine silent", Loss::Dropped, Engine::Silent, false, 1, false},
      {"no connection", Loss::Refused, Engine::Unknown, false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sent;
    std::string client_id;
    size_t queue_looks = 0;
    route = [&](const Request& r) -> HttpResponse {
      if (r.path == "/prompt") {
        const Json body = parse_json(r.body);
        sent.push_back(body["prompt_id"].get<std::string>());
        client_id = body["client_id"].get<std::string>();
        // The first submission loses its answer, the second only if the case says so; otherwise it
        // falls through to the normal reply below.
        if (sent.size() == 1 || c.second_lost) {
          switch (c.loss) {
            case Loss::Dropped: throw AnswerLost("连接被断开");
            case Loss::TimedOut: throw Timeout("读取超时");
            // Status 200, but the JSON breaks off inside the id after 10 characters. The client
            // must treat it as a lost answer, because the prompt may well be queued.
            case Loss::CutReply: return {200, R"({"prompt_id": ")" + sent.back().substr(0, 10)};
            case Loss::Refused: throw RequestConnectionError("无法连接");
          }
        }
        return json_reply(Json{{"prompt_id", sent.back()}, {"number", 2}, {"node_errors", Json::object()}});
      }
      // Counted before the silent engine throws, so failed looks are included.
      if (r.path == "/queue") ++queue_looks;
      if (c.engine == Engine::Silent) throw RequestConnectionError("offline");
      const std::string first = sent.empty() ? "" : sent.front();
      // With "e-own" the id gives no match, and the prompt in this tuple is empty, so the
      // `client_id` in the extra data is what ties the entry to this submission.
      const Json item = Json::array({0, c.engine == Engine::OwnId ? "e-own" : first, Json::object(),
                                     Json{{"client_id", client_id}}, Json::array({"9"})});
      if (r.path == "/queue") {
        Json q = {{"queue_running", Json::array()}, {"queue_pending", Json::array()}};
        if (c.engine == Engine::Running) q["queue_running"].push_back(item);
        if (c.engine == Engine::Queued || c.engine == Engine::OwnId) q["queue_pending"].push_back(item);
        return json_reply(q);
      }
      if (r.path == "/history/" + first && c.engine == Engine::Finished)
        return json_reply(Json{{first, {{"outputs", Json::object()}, {"status", {{"completed", true}}}}}});
      if (r.path.rfind("/history/", 0) == 0) return json_reply(Json::object());
      return {404, ""};
    };
    std::vector<std::string> named;
    Json wf = {{"9", {{"class_type", "SaveImage"}, {"inputs", Json::object()}}}};
    std::optional<std::pair<std::string, std::string>> got;
    std::string error_kind_seen;
    try {
      got = client->queue_prompt(wf, [&](const std::string& id) { named.push_back(id); });
    } catch (const std::exception& e) {
      error_kind_seen = error_kind(e);
    }
    EXPECT_EQ(sent.size(), c.posts);
    ASSERT_EQ(got.has_value(), c.settled) << error_kind_seen;
    if (c.loss == Loss::Refused) {
      // Since the request never arrived, there is nothing to settle and the queue must not be
      // asked.
      EXPECT_EQ(queue_looks, 0u);
    }
    if (c.engine == Engine::Silent) {
      // An engine that stays silent is asked the configured number of times before the client
      // gives up.
      EXPECT_EQ(queue_looks, static_cast<size_t>(t.settle_looks));
    }
    // A time-out becomes a `ComfyUIError` with its own wording, since the prompt might still run.
    // The dropped and refused cases keep the kind `RequestConnectionError`.
    if (!got) {
      // the failure of the last sending, as the transport raised it; a silent one in words
      EXPECT_EQ(error_kind_seen, c.loss == Loss::TimedOut ? "ComfyUIError" : "RequestConnectionError");
      continue;
    }
    // After a second sending `sent.back()` is the new id, so the caller must no longer follow the
    // first one.
    const std::string want = c.engine == Engine::OwnId ? "e-own" : sent.back();
    EXPECT_EQ(got->first, want);
    EXPECT_EQ(named.back(), want) << "the id the prompt is followed by is the one told last";
    if (c.posts == 2) {
      EXPECT_NE(sent[0], sent[1]) << "sent again as a new prompt";
    }
  }
}

TEST_F(ComfyRequests, FreshClientStateAndAddresses) {
  EXPECT_EQ(client->base_url(), "http://127.0.0.1:1");
  EXPECT_EQ(client->ws_url(), "ws://127.0.0.1:1/ws");
  EXPECT_TRUE(transport->requests().empty()) << "construction sends nothing";
}

TEST(ComfyErrorTexts, SimplifiedExecutionErrors) {
  // Exactly at the limit: 100 characters are kept whole, while 101 are cut to 100 with "..."
  // added.
  std::string hundred(100, 'm');
  // The text is built from the translated type, " - " with the trimmed message, and the node;
  // empty parts drop out, and a message of blanks counts as empty. Exhausted graphics memory is
  // recognised by the type or by "out of memory" in the message, so a RuntimeError can qualify,
  // while MemoryError means ordinary memory. The requested size loses its trailing zeros: 20.00
  // GiB becomes 20 GiB, 512.50 MiB becomes 512.5 MiB.
  struct Case {
    Json data;
    std::string short_text;
  } cases[] = {
      {Json{{"exception_type", "MemoryError"}, {"exception_message", ""}, {"node_type", "SamplerCustom"},
            {"node_id", "SG1240_1215"}},
       "内存不足  | 节点: SamplerCustom #SG1240_1215"},
      {Json{{"exception_type", "RuntimeError"}, {"exception_message", "  boom  "}}, "运行时错误 - boom"},
      {Json::object(), "执行错误"},
      // graphics memory run out: what happened and what to do
      {Json{{"exception_type", "torch.OutOfMemoryError"}}, "显存不足：ComfyUI 用尽了显存。降低分辨率或时长，或关闭其他占用显存的程序后再点生成"},
      {Json{{"exception_type", "torch.OutOfMemoryError"}, {"node_type", "SaveVideo"}, {"node_id", "12"},
            {"exception_message", "CUDA out of memory. Tried to allocate 20.00 GiB (GPU 0; 23.99 GiB total)"}},
       "显存不足：ComfyUI 在 SaveVideo 节点申请 20 GiB 失败。降低分辨率或时长，或关闭其他占用显存的程序后再点生成"},
      {Json{{"exception_type", "RuntimeError"}, {"exception_message", "CUDA error: out of memory"},
            {"node_type", "VAEDecode"}},
       "显存不足：ComfyUI 在 VAEDecode 节点用尽了显存。降低分辨率或时长，或关闭其他占用显存的程序后再点生成"},
      {Json{{"exception_type", "OutOfMemoryError"}, {"exception_message", "Tried to allocate 512.50 MiB"}},
       "显存不足：ComfyUI 申请 512.5 MiB 显存失败。降低分辨率或时长，或关闭其他占用显存的程序后再点生成"},
      {Json{{"exception_message", hundred}}, hundred},
      {Json{{"exception_message", hundred + "x"}}, hundred + "..."},
      {Json{{"exception_message", "   "}, {"node_id", "7"}}, "执行错误  | 节点: #7"},
      {Json{{"node_type", "KSampler"}}, "执行错误  | 节点: KSampler"},
  };
  for (const auto& c : cases) EXPECT_EQ(simplify_comfyui_error(c.data).first, c.short_text) << c.data.dump();

  Json data = {{"exception_type", "ValueError"}, {"exception_message", "坏了"}};
  // The second value is the full record for the detail view: indented by two spaces, keys in their
  // given order, Chinese text unescaped.
  EXPECT_EQ(simplify_comfyui_error(data).second, "{\n  \"exception_type\": \"ValueError\",\n  \"exception_message\": \"坏了\"\n}");
  EXPECT_EQ(simplify_comfyui_error(Json::object()).second, "{}");
  // Data that is no object gives a fixed short text. A string becomes the detail without JSON
  // quotes, and null gives an empty detail, not the word "null".
  EXPECT_EQ(simplify_comfyui_error(Json("oops")), std::make_pair(std::string("执行错误: 未知原因"), std::string("oops")));
  EXPECT_EQ(simplify_comfyui_error(Json()), std::make_pair(std::string("执行错误: 未知原因"), std::string()));
}
