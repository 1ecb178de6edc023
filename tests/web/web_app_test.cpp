// The application's own routes, the exit choice, the setup wizard's guarded attachment and the
// start-up threads, for a folder of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "core/issue_log.h"
#include "base/log.h"
#include "web/app.h"
#include "web_fixture.h"

using namespace orvane;
using namespace orvane::web;
using namespace orvane::webtest;

namespace {

// Collects what the program prints while it lives, split into ordinary and error output. The tee
// holds a pointer to this object, so the destructor has to take it out again before the vectors
// go. Create it before the action whose lines are wanted; earlier lines are not seen.
struct Captured {
  std::mutex m;
  std::vector<std::string> out, err;
  Captured() {
    set_tee([this](std::string_view t, bool is_err) {
      std::lock_guard<std::mutex> l(m);
      std::string s(t);
      // One trailing newline is cut, so the expected lists can be written without it. An empty
      // text is tested first because back() on it is undefined.
      if (!s.empty() && s.back() == '\n') s.pop_back();
      (is_err ? err : out).push_back(s);
    });
  }
  ~Captured() { set_tee(nullptr); }
  // Returns a copy made under the lock, since server or exit threads may still be adding lines.
  // Error output is left out, so a test that finds its line here also proves which of the two
  // outputs it went to.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(m);
    return out;
  }
};

using testing_support::slurp;

TEST(WebAppBuild, FoldersSharedStateAndRoutes) {
  webtest::WebApp w;
  w.start();
  EXPECT_TRUE(fs::is_directory(w.dir.path / "projects"));
  EXPECT_TRUE(fs::is_directory(w.dir.path / "assets"));
  EXPECT_FALSE(w.app->exit_choice().has_value());
  EXPECT_FALSE(w.app->startup_threads_started);
  EXPECT_EQ(w.app->cloud_logger->name(), "app.cloud");
  EXPECT_EQ(w.app->cloud_logger->effective_level(), LogLevel::INFO);
  // without an issue log the two issue routes are left out
  EXPECT_EQ(w.get_t("/api/project/p1/issues").status, 404);
}

TEST(WebAppRoutes, CheckUpdateCases) {
  struct Case {
    std::string name;
    std::function<std::optional<Json>()> check;
    std::string want;
  } cases[] = {
      {"update",
       [] {
         // min_version is in the callback's answer but not in the expected body: the route passes
         // on a chosen set of keys, not the whole record.
         return std::optional<Json>(Json{{"has_update", true}, {"current_version", "2.5.0"}, {"latest_version", "2.6.0"},
                                         {"release_notes", "n"}, {"download_url", "u"}, {"force_update", false},
                                         {"min_version", "2.0.0"}});
       },
       R"({"current_version":"2.5.0","download_url":"u","force_update":false,"has_update":true,"latest_version":"2.6.0","release_notes":"n"})"},
      {"none", [] { return std::optional<Json>(); }, R"({"current_version":"2.5.0","has_update":false})"},
      {"failure", []() -> std::optional<Json> { throw RuntimeError("updater broken"); },
       R"({"error":"updater broken","has_update":false})"},
      {"no updater", nullptr, R"({"error":"\u66f4\u65b0\u68c0\u6d4b\u7ec4\u4ef6\u672a\u52a0\u8f7d","has_update":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    webtest::WebApp w;
    w.start([&](AppOptions& o) { o.check_update = c.check; });
    RawReply r = w.get_t("/api/check_update");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want + "\n");
  }
}

struct WebIssues : ::testing::Test {
  webtest::WebApp w;
  std::unique_ptr<IssueLog> log;
  // When set, the next listing throws from inside the route, which lets a test see a storage
  // failure without damaging any file.
  bool fail = false;
  void SetUp() override {
    // The log has to exist before the server starts, because both callbacks reach it through this
    // fixture.
    log = std::make_unique<IssueLog>(w.dir.path / "projects");
    w.start([this](AppOptions& o) {
      o.list_issues = [this](const std::string& pid, const std::optional<std::string>& level, int64_t limit) {
        if (fail) throw OSError("disk gone");
        return log->list_issues(pid, level, static_cast<long>(limit));
      };
      o.clear_issues = [this](const std::string& pid) { return log->clear_issues(pid); };
    });
    fs::create_directories(w.dir.path / "projects" / "p1");
    // 120 events are more than the 100 a listing returns by default. Every tenth is an ERROR (0,
    // 10, ... 110), which makes 12 of them.
    for (int i = 0; i < 120; ++i)
      log->log_issue("p1", i % 10 == 0 ? "ERROR" : "INFO", "test", "event " + std::to_string(i));
  }
};

TEST_F(WebIssues, LimitAndLevel) {
  // A limit that is missing or no number falls back to 100, and blanks around it are ignored.
  // Numbers beyond the 64-bit range count as very large or very small instead of failing:
  // 9223372036854775808 is one past the maximum and still yields all 120, while the huge negative
  // one yields 0. A level of blanks filters nothing.
  struct Case {
    std::string query;
    size_t count;
  } cases[] = {{"", 100}, {"?limit=abc", 100}, {"?limit=5", 5}, {"?limit=%205%20", 5},
               {"?level=ERROR", 12}, {"?level=%20%20", 100}, {"?level=ERROR&limit=3", 3},
               {"?limit=9223372036854775807", 120}, {"?limit=9223372036854775808", 120},
               {"?limit=123456789012345678901234567890", 120}, {"?limit=-99999999999999999999", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    RawReply r = w.get_t("/api/project/p1/issues" + c.query);
    ASSERT_EQ(r.status, 200);
    Json j = parse_json(r.body);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["count"], c.count);
    EXPECT_EQ(j["issues"].size(), c.count);
  }
  Json err = parse_json(w.get_t("/api/project/p1/issues?level=ERROR").body);
  for (const auto& line : err["issues"]) EXPECT_NE(line.get<std::string>().find("[ERROR]"), std::string::npos);
  EXPECT_NE(err["issues"][0].get<std::string>().find("event 110"), std::string::npos);  // newest first
}

TEST_F(WebIssues, ClearAndFailures) {
  RawReply c = w.post_t("/api/project/p1/issues/clear", "");
  EXPECT_EQ(parse_json(c.body)["ok"], true);
  Json after = parse_json(w.get_t("/api/project/p1/issues").body);
  EXPECT_EQ(after["count"], 0);
  // Clearing or listing a project that has no folder is no failure; it answers ok and a count of
  // 0.
  EXPECT_EQ(parse_json(w.post_t("/api/project/none/issues/clear", "").body)["ok"], true);
  EXPECT_EQ(parse_json(w.get_t("/api/project/none/issues").body)["count"], 0);
  fail = true;
  RawReply r = w.get_t("/api/project/p1/issues");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(parse_json(r.body), (Json{{"error", "系统文件操作失败：disk gone"}, {"ok", false}}));
}

struct WebExit : ::testing::Test {
  webtest::WebApp w;
  std::mutex m;
  std::vector<std::string> events;
  // Atomic because the exit callback raises it on another thread while wait_exit reads it without
  // taking the lock.
  std::atomic<int> exits{0};
  Json stop_answer = Json{{"ok", false}, {"message", "未找到 ComfyUI 进程（端口 8188 无监听）"}};
  void SetUp() override {
    w.start([this](AppOptions& o) {
      // In seconds. The delay leaves a test time to look at the reply and at the exit count of 0
      // before the exit callback runs.
      o.exit_delay = 0.2;
      o.stop_engine = [this] {
        std::lock_guard<std::mutex> l(m);
        events.push_back("stop");
        return stop_answer;
      };
      // Stands in for ending the process, which would end the test run as well. The event is
      // stored before the counter goes up, so a test that has seen the counter finds the event in
      // the list.
      o.exit_process = [this](int code) {
        std::lock_guard<std::mutex> l(m);
        events.push_back("exit " + std::to_string(code));
        ++exits;
      };
    });
  }
  // Waits until n exits have been counted in total, for at most 100 x 20 ms = 2 s. Running out of
  // time reports nothing here; the expectations that follow it fail instead.
  void wait_exit(int n) {
    for (int i = 0; i < 100 && exits < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
};

TEST_F(WebExit, InvalidChoices) {
  // A body of {}, null or 0 counts as a record without a choice, so nothing follows the colon in
  // the message. A choice given as null is different: it is shown as None. The value is matched
  // with its case, so "Stop" is refused.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"choice": "Stop"})", 400, "无效的 choice: Stop"},
      {"{}", 400, "无效的 choice: "},
      {"null", 400, "无效的 choice: "},
      {"0", 400, "无效的 choice: "},
      {R"({"choice": 5})", 400, "无效的 choice: 5"},
      {R"({"choice": null})", 400, "无效的 choice: None"},
      // a body of the wrong kind is refused in Chinese, not failed
      {"not json", 400, "请求内容不是有效的 JSON"},
      {"[1]", 400, "请求内容必须是 JSON 记录（键值对），当前为列表"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RawReply r = w.post_t("/api/set_exit_choice", c.body);
    EXPECT_EQ(r.status, c.status);
    Json j = parse_json(r.body);
    EXPECT_EQ(j["ok"], false);
    if (!c.error.empty()) {
      EXPECT_EQ(j["error"], c.error);
    }
    else EXPECT_EQ(j["error"].get<std::string>().rfind("数据格式错误（JSON解析失败）：", 0), 0u);
  }
  // 300 ms is longer than the 200 ms exit delay, so an exit wrongly started by one of the refused
  // bodies would have been counted by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(w.app->exit_choice().has_value());
  EXPECT_EQ(exits.load(), 0);
}

// The terminal says the engine stopped only when the stop says so.
TEST_F(WebExit, StopStopsTheEngineThenExits) {
  struct Case {
    Json answer;
    std::string line;
  };
  // Both cases are built before the first round, so the second keeps the fixture's original
  // failure answer even though the loop body overwrites stop_answer.
  for (const Case& c : {Case{Json{{"ok", true}, {"message", "ComfyUI 已停止 (PID 42)"}}, "[exit] ComfyUI 已停止"},
                        Case{stop_answer, "[exit] ComfyUI 未停止: 未找到 ComfyUI 进程（端口 8188 无监听）"}}) {
    SCOPED_TRACE(c.line);
    stop_answer = c.answer;
    Captured cap;
    RawReply r = w.post_t("/api/set_exit_choice", R"({"choice": "stop"})", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(r.status, 200);
    // The exit is still held back by its delay when the reply arrives, so the current count plus
    // one names this round's exit. The second round therefore waits for 2, not for the exit
    // already counted in the first.
    wait_exit(exits + 1);
    auto lines = cap.lines();
    std::vector<std::string> want = {"[exit] 用户选择: stop（停止ComfyUI）", "[exit] 延迟退出线程触发，choice=stop", c.line,
                                     "[exit] 程序即将退出..."};
    EXPECT_EQ(lines, want);
  }
}

TEST_F(WebExit, StopThenExitsAfterTheReply) {
  stop_answer = Json{{"ok", true}, {"message", "ComfyUI 已停止 (PID 42)"}};
  Captured cap;
  RawReply r = w.post_t("/api/set_exit_choice", R"({"choice": "stop"})", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"choice\":\"stop\",\"ok\":true}\n");
  EXPECT_EQ(w.app->exit_choice().value_or(""), "stop");
  EXPECT_EQ(exits.load(), 0);  // the reply comes first
  wait_exit(1);
  {
    // Held while comparing, because the callbacks change the list on another thread. The order
    // matters: the engine is stopped before the process ends.
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(events, (std::vector<std::string>{"stop", "exit 0"}));
  }
  auto lines = cap.lines();
  std::vector<std::string> want = {"[exit] 用户选择: stop（停止ComfyUI）", "[exit] 延迟退出线程触发，choice=stop",
                                   "[exit] ComfyUI 已停止", "[exit] 程序即将退出..."};
  EXPECT_EQ(lines, want);
}

TEST_F(WebExit, KeepLeavesTheEngine) {
  RawReply r = w.post_t("/api/set_exit_choice", R"({"choice": "keep"})");
  EXPECT_EQ(r.status, 200);
  wait_exit(1);
  std::lock_guard<std::mutex> l(m);
  // A single event shows that the stop callback was not called at all for "keep".
  EXPECT_EQ(events, (std::vector<std::string>{"exit 0"}));
  EXPECT_EQ(w.app->exit_choice().value_or(""), "keep");
}

TEST(WebSetupWizard, AttachedGroupAndItsLogs) {
  webtest::WebApp w;
  // Put in place before start, because the line about the wizard is printed while the application
  // is being built.
  Captured cap;
  w.start([](AppOptions& o) {
    o.attach_setup_wizard = [](Router& r) {
      RouteGroup g("setup_wizard", "/api/setup_wizard");
      g.get("/status", "status", [](Request&) { return json_reply({{"ok", true}}); });
      r.mount(g);
    };
  });
  EXPECT_EQ(w.get_t("/api/setup_wizard/status").status, 200);
  std::string status = slurp(w.dir.path / "_setup_wizard_status.log");
  // A successful attachment adds exactly one line to the status log, and the error log is not
  // created. The failing case below is the mirror image.
  EXPECT_EQ(std::count(status.begin(), status.end(), '\n'), 1);
  EXPECT_NE(status.find("] setup_wizard 路由组 注册成功\n"), std::string::npos);
  EXPECT_EQ(status[0], '[');
  EXPECT_FALSE(fs::exists(w.dir.path / "_setup_wizard_error.log"));
  EXPECT_EQ(cap.lines().front(), "[app] setup_wizard 路由组 注册成功");
}

TEST(WebSetupWizard, FailedAttachIsLoggedAndTheRestWorks) {
  webtest::WebApp w;
  Captured cap;
  // The failure is thrown while the application starts. It must not leave start: the wizard's
  // routes are missing afterwards, but the other routes answer.
  w.start([](AppOptions& o) { o.attach_setup_wizard = [](Router&) { throw RuntimeError("wizard broken"); }; });
  EXPECT_EQ(w.get_t("/api/setup_wizard/status").status, 404);
  EXPECT_EQ(w.get_t("/api/app_version").status, 200);
  std::string err = slurp(w.dir.path / "_setup_wizard_error.log");
  EXPECT_NE(err.find("] setup_wizard 注册失败: wizard broken\nTraceback"), std::string::npos);
  EXPECT_NE(err.find("RuntimeError: wizard broken"), std::string::npos);
  EXPECT_FALSE(fs::exists(w.dir.path / "_setup_wizard_status.log"));
  // Found through lines(), so this failure is printed to ordinary output, not to the error output.
  EXPECT_EQ(cap.lines().front(), "[app] ★★★ setup_wizard 注册失败: wizard broken");
}

TEST(WebStartup, WorkflowSyncLines) {
  // The printed lines depend on the lists in the sync answer. With all of them empty, the summary
  // decides: if it is absent or "无变化" the workflows count as up to date, and another text is
  // printed as the reason why no sync took place.
  struct Case {
    std::string name;
    std::function<Json(bool)> sync;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing to do", [](bool) { return Json{{"synced", Json::array()}, {"backed_up", Json::array()}, {"errors", Json::array()}}; },
       {"[startup] ✅ 工作流已是最新（无需同步）"}},
      {"updated",
       [](bool v) {
         EXPECT_TRUE(v);
         return Json{{"synced", {"【软件专用】a.json", "【软件专用】b.json"}}, {"backed_up", {"【软件专用】a.json"}},
                     {"errors", Json::array()}};
       },
       {"[startup] 🔄 工作流同步: 更新 2 个工作流到 ComfyUI", "  ✅ 【软件专用】a.json", "  ✅ 【软件专用】b.json",
        "[startup] 📦 已备份 1 个旧版工作流"}},
      {"not run",
       [](bool) {
         return Json{{"synced", Json::array()}, {"backed_up", Json::array()}, {"errors", Json::array()},
                     {"summary", "ComfyUI 未配置，跳过同步"}};
       },
       {"[startup] ⏭️ 工作流未同步：ComfyUI 未配置，跳过同步"}},
      {"nothing changed",
       [](bool) {
         return Json{{"synced", Json::array()}, {"backed_up", Json::array()}, {"errors", Json::array()}, {"summary", "无变化"}};
       },
       {"[startup] ✅ 工作流已是最新（无需同步）"}},
      {"errors", [](bool) { return Json{{"synced", Json::array()}, {"backed_up", Json::array()}, {"errors", {"x 失败"}}}; },
       {"[startup] ⚠️ 工作流同步有 1 个错误:", "  ❌ x 失败"}},
      {"fails", [](bool) -> Json { throw OSError("no root"); }, {"[startup] ❌ 工作流同步失败: no root"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppOptions o;
    // With no delay, and the function called directly instead of on a thread, all its lines are
    // there when it returns.
    o.workflow_sync_delay = 0;
    o.sync_workflows = c.sync;
    Captured cap;
    startup_sync_workflows(o);
    EXPECT_EQ(cap.lines(), c.want);
  }
}

TEST(WebStartup, TaskStatusLines) {
  // The count picks the line: 3 is reported as a number of tasks, 0 gets the wording for nothing
  // to do, and an exception is turned into a line of its own.
  struct Case {
    std::function<int64_t()> sync;
    std::string want;
  } cases[] = {
      {[] { return int64_t{3}; }, "[startup] ✅ 同步了 3 个任务的状态（与 ComfyUI /history 对齐）"},
      {[] { return int64_t{0}; }, "[startup] ✅ 无需同步的任务（无 generating 状态任务或 ComfyUI 离线）"},
      {[]() -> int64_t { throw RuntimeError("x"); }, "[startup] ❌ 任务状态同步失败: x"},
  };
  for (const auto& c : cases) {
    AppOptions o;
    o.task_sync_delay = 0;
    o.sync_task_status = c.sync;
    Captured cap;
    startup_sync_task_status(o);
    EXPECT_EQ(cap.lines(), std::vector<std::string>{c.want});
  }
}

}  // namespace

namespace {

TEST(WebPages, ShippedPagesAndIcon) {
  webtest::WebApp w;
  // Serves the resources that ship with the program instead of the test folder's pages, so a
  // missing title or version script in a real page shows up here.
  w.start([](AppOptions& o) { o.static_dir = fs::path(ORVANE_RESOURCES) / "static"; });
  for (const char* page : {"/", "/setup_wizard", "/canvas"}) {
    SCOPED_TRACE(page);
    RawReply r = w.get_t(page);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<title>"), std::string::npos);
    EXPECT_NE(r.body.find("/static/version.js"), std::string::npos);
  }
  // get sends no token, unlike get_t above: files under /static/ are served without one.
  RawReply js = w.get("/static/version.js");
  ASSERT_EQ(js.status, 200);
  EXPECT_NE(js.body.find("/api/app_version"), std::string::npos);
  RawReply ico = w.get("/static/app_icon.ico");
  ASSERT_EQ(ico.status, 200);
  EXPECT_EQ(ico.header("content-type"), "image/vnd.microsoft.icon");
  // Six bytes is the size of an icon file's header.
  ASSERT_GE(ico.body.size(), 6u);
  // The length is passed because the text begins with a zero byte; without it the string would be
  // empty and the comparison meaningless.
  EXPECT_EQ(ico.body.substr(0, 4), std::string("\0\0\1\0", 4));  // icon resource, type 1
}

}  // namespace
