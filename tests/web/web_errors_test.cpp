/*
 * Checks how failures are turned into text for the user. Each table row throws a real exception;
 * the test catches it as std::exception and passes it to cn_error, user_failure, failure_kind or
 * trace_text, which have to recover its kind from the object itself. One group looks at the
 * Chinese wording and the traces, another at paths, which must shrink to the bare file name. The
 * last group uses text_leaks as the judge of whether programmer's words remain, and then tests
 * that judge on fixed texts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <system_error>
#include <vector>
#include <algorithm>
#include <functional>

#include "base/errors.h"
#include "web/error_reply.h"

using namespace orvane;
using namespace orvane::web;

namespace {

TEST(CnError, MessageForms) {
  // The wording has two shapes. Without a prefix it is kind：message, as in 参数值无效：bad. With one,
  // the prefix leads and the message moves into brackets: 读取失败：参数值无效（bad）. An empty message keeps
  // the colon or the empty brackets. Standard library exceptions get the same kinds as the
  // program's own, so std::out_of_range reads as an index error.
  struct Case {
    std::string name;
    std::function<void()> raise;
    std::string prefix, want;
  } cases[] = {
      {"value, no prefix", [] { throw ValueError("bad"); }, "", "参数值无效：bad"},
      {"value, prefix", [] { throw ValueError("bad"); }, "读取失败", "读取失败：参数值无效（bad）"},
      {"empty message", [] { throw ValueError(""); }, "", "参数值无效："},
      {"empty message, prefix", [] { throw ValueError(""); }, "读取失败", "读取失败：参数值无效（）"},
      {"most specific kind", [] { throw ConnectionRefusedError("port 8188"); }, "", "连接被拒绝（服务未启动）：port 8188"},
      // a kind the table leaves out still reads in Chinese
      {"kind not in the table", [] { throw LookupError("x"); }, "", "缺少必要字段：x"},
      {"json decode", [] { throw JSONDecodeError("Expecting value"); }, "", "数据格式错误（JSON解析失败）：缺少内容"},
      {"timeout", [] { throw TimeoutError("60s"); }, "", "请求超时：60s"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, "", "内存不足：std::bad_alloc"},
      {"std::out_of_range", [] { throw std::out_of_range("idx"); }, "", "索引超出范围：idx"},
      {"std::runtime_error", [] { throw std::runtime_error("r"); }, "", "运行时错误：r"},
      {"not implemented", [] { throw NotImplementedError("n"); }, "", "功能暂未实现：n"},
      {"client connection", [] { throw RequestConnectionError("无法连接 x"); }, "确认阶段失败",
       "确认阶段失败：网络连接失败（无法连接 x）"},
      {"client time-out", [] { throw Timeout("读取超时"); }, "", "请求超时：读取超时"},
      // the engine's lasting failures read as its other failures do
      {"engine refusal", [] { throw RuntimeError("提交失败(400): 工作流没有输出节点", "EngineRefusal"); }, "",
       "ComfyUI 执行失败：提交失败(400): 工作流没有输出节点"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      // Reached only if the row threw nothing; without it such a row would pass unnoticed.
      FAIL();
    } catch (const std::exception& e) {
      auto [msg, tb] = cn_error(e, c.prefix);
      EXPECT_EQ(msg, c.want);
      // The trace has to name the source file of the throw, which for these rows is this one.
      EXPECT_NE(tb.find("web_errors_test.cpp"), std::string::npos) << tb;
      EXPECT_EQ(tb.rfind("Traceback (most recent call last):\n", 0), 0u);
    }
  }
}

// A trace names the files of this machine by their names alone.
TEST(CnError, TracesNameNoPathOfThisMachine) {
  namespace fs = std::filesystem;
  // The folder is never created, so the file system calls in the table fail and their messages
  // carry the whole path. Its own name is distinctive enough to search for in the traces.
  const std::string folder = (fs::temp_directory_path() / "orvane_trace_probe" / "项目一").generic_string();
  struct Case {
    std::string name;
    std::function<void()> raise;
    // Shows that the trace is shortened, not emptied: the file name and the words around it have
    // to survive.
    std::string kept;  // what of the message the trace keeps
  } cases[] = {
      {"a library failure naming a file", [&] { (void)fs::file_size(folder + "/meta.json"); }, "meta.json"},
      {"two paths", [&] { fs::copy_file(folder + "/a.png", folder + "/b.png"); }, "b.png"},
      {"a path in quotes", [&] { throw RuntimeError("无法读取 '" + folder + "/script.json'，已跳过"); },
       "无法读取 'script.json'，已跳过"},
      {"a path in Chinese brackets", [&] { throw ValueError("文件（" + folder + "/x.mp4）损坏"); }, "文件（x.mp4）损坏"},
      {"a file address", [&] { throw ValueError("file://" + folder + "/v.mp4"); }, "v.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      FAIL();
    } catch (const std::exception& e) {
      const std::string tb = cn_error(e, "读取失败").second;
      EXPECT_EQ(tb.find(fs::temp_directory_path().generic_string()), std::string::npos) << tb;
      EXPECT_EQ(tb.find("orvane_trace_probe"), std::string::npos) << tb;
      EXPECT_NE(tb.find(c.kept), std::string::npos) << tb;
      EXPECT_EQ(trace_text(e, "").find("orvane_trace_probe"), std::string::npos);
    }
  }
  // what is no path stays as it is
  for (const std::string& text : {std::string("比例 16/9，第 1/3 步"), std::string("a/b c"), std::string("/"),
                                  std::string("整数 10 / 2"), std::string("")})
    EXPECT_EQ(without_machine_paths(text), text);
  // An absolute path shrinks to its last part. A slash at the end does not leave it empty: /tmp/x/
  // becomes x. Fractions such as 16/9 and a lone slash, above, are not taken for paths.
  EXPECT_EQ(without_machine_paths("/home/u/orvane/assets/p1/a.png"), "a.png");
  EXPECT_EQ(without_machine_paths("在 /tmp/x/ 下"), "在 x 下");
}

TEST(CnError, KindsOfLibraryFailures) {
  // Returns the kind of whatever the function throws, or an empty text if it throws nothing. No
  // expected kind is empty, so a missing exception fails the comparison.
  auto kind_of = [](auto&& raise) -> std::string {
    try {
      raise();
    } catch (const std::exception& e) {
      return failure_kind(e);
    }
    return "";
  };
  namespace fs = std::filesystem;
  // Library failures have no kind name of their own. The expected names differ between two system
  // errors of the same C++ type, so the error code has to be looked at, not just the class.
  EXPECT_EQ(kind_of([] { (void)fs::file_size("/nonexistent/orvane/x"); }), "FileNotFoundError");
  EXPECT_EQ(kind_of([] { throw std::system_error(std::make_error_code(std::errc::connection_reset)); }),
            "ConnectionResetError");
  EXPECT_EQ(kind_of([] { throw std::system_error(std::make_error_code(std::errc::permission_denied)); }),
            "PermissionError");
  EXPECT_EQ(kind_of([] { Json j = Json::parse("{"); (void)j; }), "JSONDecodeError");
  EXPECT_EQ(kind_of([] { (void)Json::object().at("missing"); }), "KeyError");
  EXPECT_EQ(kind_of([] { (void)Json::array().at(3); }), "IndexError");
  EXPECT_EQ(kind_of([] { (void)Json("s").get<int>(); }), "TypeError");
  // Pins the size of the table: whoever adds or removes a kind has to change this number too.
  EXPECT_EQ(ERR_TYPE_MAP.size(), 30u);
}

// Messages that carry the programmer's words: the checker finds what leaks in the text the
// page was given before, and the reply a route builds from the failure carries none of it,
// while the user's own values stay in it.
TEST(UserTexts, FailuresReachTheUserInTheirWords) {
  struct Case {
    std::string name;
    std::function<void()> raise;
    std::string kept;  // a piece of the user's own that stays
  } cases[] = {
      {"a cleared number", [] { throw TypeError("'NoneType' is not a number"); }, "数字"},
      {"the JSON reader", [] { throw JSONDecodeError("Expecting value: line 1 column 1 (char 0)"); }, "第1行第1列"},
      {"a repair that failed",
       [] { throw ValueError("JSON格式失败(未找到JSON边界)，JSON语法修复仍失败(Expecting value: line 3 column 7 (char 20))"); },
       "第3行第7列"},
      {"a value of the wrong type", [] { throw AttributeError("'int' object has no attribute 'strip'"); }, "整数"},
      {"a record that is a list", [] { throw AttributeError("'list' object has no attribute 'get'"); }, "列表"},
      {"a stage record of the wrong type", [] { throw TypeError("数据必须是映射，而不是 list"); }, "列表"},
      {"a text for a whole number", [] { throw ValueError("invalid literal for int() with base 10: 'abc'"); }, "abc"},
      {"a list of issues", [] { throw ValueError("规则校验发现问题: ['镜头过短', '缺少对白']"); }, "镜头过短、缺少对白"},
      {"a kind inside the message", [] { throw RuntimeError("ValueError: 分辨率格式无效"); }, "分辨率格式无效"},
      {"the engine's failure", [] { throw std::runtime_error("boom"); }, "boom"},
      // paths of this machine: the file's name alone
      {"a file system failure",
       [] { (void)std::filesystem::file_size("/tmp/orvane_nowhere/projects/p1/clip.mp4"); }, "clip.mp4"},
      {"a path in a message", [] { throw OSError("无法写入临时文件: /home/someone/orvane/tool_uploads/a.png"); },
       "a.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      FAIL();
    } catch (const std::exception& e) {
      // The raw text must be found leaking first. Otherwise the row would prove nothing when the
      // rewritten text comes out without leaks.
      const std::string before = failure_kind(e) + ": " + e.what();
      EXPECT_FALSE(text_leaks(before).empty()) << before;
      // All three ways of wording the failure are held to the same rule, with and without a
      // prefix, and each must still contain the user's own value.
      for (const std::string& shown : {user_failure(e), cn_error(e).first, cn_error(e, "生成失败").first}) {
        EXPECT_EQ(text_leaks(shown), std::vector<std::string>()) << shown;
        EXPECT_NE(shown.find(c.kept), std::string::npos) << shown;
      }
    }
  }
}

TEST(UserTexts, TheCheckerNamesWhatIsNotTheUsers) {
  // An empty list means the text may be shown as it is. Words are found even where Chinese
  // characters touch them, and characters_in_shot is reported whole beside the separate word
  // characters. For a path the leak is its beginning, /tmp/, while file names, web addresses and
  // /api/ paths pass.
  struct Case {
    std::string text;
    std::vector<std::string> leaks;
  } cases[] = {
      {"请在characters中补上「王阿姨」，或从该镜头的characters_in_shot中去掉", {"characters_in_shot", "characters"}},
      {"✅ V2.0 continuity_rules 已保存到项目元数据", {"continuity_rules"}},
      {"王阿姨（front视角）", {"front"}},
      {"场景覆盖100%：['S1', 'S2']", {"['S1', 'S2']"}},
      {"任务 3f2a9c1e-8b7d-4c6a-9e5f-0a1b2c3d4e5f 失败", {"3f2a9c1e-8b7d-4c6a-9e5f-0a1b2c3d4e5f"}},
      {"文件不存在：/tmp/orvane/projects/x/a.png", {"/tmp/"}},
      {"Traceback (most recent call last): ValueError", {"Traceback", "ValueError"}},
      {"执行 os._exit(0) 强制退出", {"os._exit"}},
      // the user's words, file names, addresses and names of programs pass
      {"已写入 setup.json 与 /api/project/x/run/setup", {}},
      {"无法连接 http://127.0.0.1:8188：ComfyUI 可能未启动", {}},
      {"人物三视图·王阿姨（正面视角）：已确认，共 8，已生成 8", {}},
      {"🚀 提交 LLM 生成（首次需加载模型，约 1-2 分钟）...", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got = text_leaks(c.text);
    std::vector<std::string> want = c.leaks;
    // Both lists are sorted because the order of the findings is not part of the rule. Their
    // number is: a word reported twice would fail.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

}  // namespace
