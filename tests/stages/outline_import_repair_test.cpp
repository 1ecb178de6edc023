/*
 * Runs two text-level steps over tables of broken or split JSON: joining several top-level objects
 * into one map, and mending commas, quotes and brackets so that a strict parser may accept the
 * text. Merge results are compared as dumps, repair results as exact text plus the fixes reported
 * and whether the outcome parses. The merge cases need their fixture, which points the debug dumps
 * at a temporary folder and takes that setting back; the repair cases need none. A last test
 * parses a repaired text and reads its values back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "stages/outline_import/outline_import.h"
#include "stages/parse/json_repair.h"
#include "test_util.h"

using namespace orvane;
using namespace orvane::stages;

namespace {

// The merge parses pieces that may be broken; their dumps go to a folder of the test.
class OutlineMerge : public ::testing::Test {
 protected:
  // dir_ is built with the fixture object, before SetUp runs, and destroyed after TearDown, so its
  // path outlives the setting that points at it.
  void SetUp() override { set_debug_json_base(dir_.path); }
  // The setting lives outside the fixture object, so without this reset later tests would go on
  // using this test's folder.
  void TearDown() override { set_debug_json_base(std::nullopt); }
  testing_support::TempFolder dir_{"orvane_outline_merge"};
};

struct MergeCase {
  const char* what;
  std::string text;
  const char* want;  // JSON text of the merged map, or "null"
};

// Fewer than two objects that can be parsed give null: {"a": 1} {:::} does, while one more good
// object lets the good ones merge. A repeated key keeps its first place and takes its last value.
// Top-level shots meet a storyboard only if they are a list; then whichever comes later wins.
TEST_F(OutlineMerge, MergesTopLevelObjects) {
  const std::vector<MergeCase> cases = {
      {"empty text", "", "null"},
      {"one object, nested", R"({"a": {"b": {"c": [{"d": 1}, {"e": 2}]}}})", "null"},
      {"prose between two objects",
       "第一部分：\n```json\n{\"characters\": [{\"name\": \"甲\"}]}\n```\n第二部分 {\"scenes\": []}",
       R"({"characters": [{"name": "甲"}], "scenes": []})"},
      {"array of objects: each object counts", R"([{"a": 1}, {"b": 2}, {"a": 3}])",
       R"({"a": 3, "b": 2})"},
      {"braces in strings, after escaped quotes too",
       R"({"t": "x\"}{\"y"} {"u": "}"})", R"({"t": "x\"}{\"y", "u": "}"})"},
      {"a stray closer first hides the objects", R"(} {"a": 1} {"b": 2})", "null"},
      {"three objects, one beyond repair", R"({"a": 1} {:::} {"b": 2})", R"({"a": 1, "b": 2})"},
      {"two objects, one beyond repair", R"({"a": 1} {:::})", "null"},
      {"last value wins in the first place",
       R"({"characters": [1], "meta": {"x": 1}} {"characters": [2]})",
       R"({"characters": [2], "meta": {"x": 1}})"},
      {"shots then a storyboard: the storyboard replaces the shots",
       R"({"shots": [{"shot_id": "S1-1"}]} {"storyboard": {"title": "t"}})",
       R"({"storyboard": {"title": "t"}})"},
      {"a storyboard then shots: the shots replace its shots",
       R"({"storyboard": {"shots": [1], "title": "t"}} {"shots": [{"shot_id": "S1-1"}]})",
       R"({"storyboard": {"shots": [{"shot_id": "S1-1"}], "title": "t"}})"},
      {"shots that are no list stay at the top", R"({"shots": "none"} {"x": 1})",
       R"({"shots": "none", "x": 1})"},
      {"a storyboard that is no map gives way to shots",
       R"({"storyboard": [1]} {"shots": [2]})", R"({"storyboard": {"shots": [2]}})"},
  };
  for (const auto& c : cases) {
    const Json got = merge_multi_json_document(c.text);
    // Comparing dumps makes key order count too; the wanted text takes the same way through parse
    // and dump, so its spacing does not matter.
    EXPECT_EQ(dump_stream(got), dump_stream(parse_json(c.want))) << c.what;
  }
}

struct RepairCase {
  const char* what;
  std::string in;
  std::string want;
  // In reporting order: commas, quotes, closers. Empty when the text comes back as it was, even if
  // still broken, as with one closer too many.
  std::vector<std::string> fixes;
  bool parses;  // the repaired text is strict JSON
};

// Closers are added innermost first, so open { [ { gets }]}. A comma left at the very end is not
// dropped when closers follow it: in the case with all three repairs the text ends in ", ]}",
// which strict JSON refuses.
TEST(OutlineSyntaxRepair, RepairsOnlyOutsideStrings) {
  const std::vector<RepairCase> cases = {
      {"balanced, nothing to do", R"({"a": [1, 2], "b": "x"})", R"({"a": [1, 2], "b": "x"})", {},
       true},
      {"trailing commas before closers", "{\"a\": [1, 2,\n ], \"b\": 1,}",
       "{\"a\": [1, 2\n ], \"b\": 1}", {"移除尾部逗号"}, true},
      {"values with Chinese quotes and \", ]\" stay as written",
       R"({"line": "他说“你好”", "s": "a, ]", "list": [1, 2,])",
       R"({"line": "他说“你好”", "s": "a, ]", "list": [1, 2]})",
       {"移除尾部逗号", "补全 1 个右括号（}）"}, true},
      {"white space before the closer is any Unicode white space", "[1,\u3000]", "[1\u3000]",
       {"移除尾部逗号"}, false},
      {"an escaped quote does not end the string", R"({"a": "x\",]", "b": [1,]})",
       R"({"a": "x\",]", "b": [1]})", {"移除尾部逗号"}, true},
      {"curly quotes around keys and values", R"({“name”: “张三”, "line": "说“走”"})",
       R"({"name": "张三", "line": "说“走”"})", {"中文引号转英文引号"}, true},
      {"a curly string closed by a straight quote", R"({“name": 1})", R"({"name": 1})",
       {"中文引号转英文引号"}, true},
      {"single curly quotes outside strings", R"({"a": ‘x’, "b": "‘y’"})",
       R"({"a": 'x', "b": "‘y’"})", {"中文引号转英文引号"}, false},
      {"all three repairs", R"({“k”: [1, {"b": "“,]”",}, )", R"({"k": [1, {"b": "“,]”"}, ]})",
       {"移除尾部逗号", "中文引号转英文引号", "补全 2 个右括号（]}）"}, false},
      {"missing closers, innermost first", R"({"a": [1, {"b": 2)", R"({"a": [1, {"b": 2}]})",
       {"补全 3 个右括号（}]}）"}, true},
      {"an extra closer stays", R"({"a": 1}})", R"({"a": 1}})", {}, false},
      {"a mismatched closer is ignored", R"({"a": [1}, "b": 2)", R"({"a": [1}, "b": 2]})",
       {"补全 2 个右括号（]}）"}, false},
      {"an open string gets the closers inside it", R"({"a": "abc)", R"({"a": "abc})",
       {"补全 1 个右括号（}）"}, false},
  };
  for (const auto& c : cases) {
    const SyntaxRepair r = auto_fix_json_syntax(c.in);
    EXPECT_EQ(r.text, c.want) << c.what;
    EXPECT_EQ(r.fixes, c.fixes) << c.what;
    // A repair can be right and still leave invalid JSON, such as 'x' in single quotes, so parsing
    // is checked against the table and not simply required.
    bool parsed = true;
    try {
      parse_json(r.text);
    } catch (const std::exception&) {
      parsed = false;
    }
    EXPECT_EQ(parsed, c.parses) << c.what;
  }
}

// The input needs all three repairs, while its string values hold the very signs they act on:
// curly quotes in greet, a comma before ] in s.
TEST(OutlineSyntaxRepair, RepairedValuesKeepTheirText) {
  const SyntaxRepair r =
      auto_fix_json_syntax(R"({“greet”: "他说“你好”", "s": "a, ]", "n": [1,])");
  const Json v = parse_json(r.text);
  EXPECT_EQ(v["greet"], "他说“你好”");
  EXPECT_EQ(v["s"], "a, ]");
  EXPECT_EQ(v["n"], Json::parse("[1]"));
}

}  // namespace
