/*
 * Checks the repair of damaged JSON as language models write it, first pass by pass and then
 * through robust_json_parse as a whole. The single passes map text to text, and their expected
 * results may still be invalid JSON, because a pass mends one kind of fault and leaves the others.
 * robust_json_parse finds the JSON part of a text, repairs it where needed and returns the value
 * or throws ValueError. When parsing fails after a JSON part was found, it writes its intermediate
 * texts to a dump folder. That folder is process-wide state, so the tests redirect it to a
 * temporary place.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "stages/parse/json_repair.h"
#include "test_util.h"

using namespace orvane;
using namespace orvane::stages;

namespace {

struct PassCase {
  std::string in, want;
};

// The expectations are not fatal, so one wrong row does not hide the rows after it, and the input
// is printed to tell them apart.
void run_pass(std::string (*pass)(std::string_view), const std::vector<PassCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(pass(c.in), c.want) << "input: " << c.in;
}

// Valid JSON texts, some of them of the shapes that the pattern repairs would break.
const std::vector<std::string> kValidJson = {
    R"({"a": 1, "b": [1, 2], "c": "x"})",
    R"({"a": ""})",
    R"({"a":"","b":1})",
    R"({"t": "注意:", "b": 1})",
    R"(["", "b"])",
    R"({"": 1})",
    R"({"t": "a \"q\": yes, ok"})",
    R"({"a": "说了“走吧”。"})",
    R"({"a": "‘单引号’"})",
    "{\n  \"shots\": [\n    {\"id\": 1, \"d\": \"x\"},\n    {\"id\": 2}\n  ],\n  \"n\": null\n}",
    R"([{"a": 1}, {"b": [true, false]}])",
};

// Sends the debug dumps to a fresh folder for each test. The override is process-wide, so TearDown
// has to clear it, or later tests would write to a folder that no longer belongs to them.
class RobustJsonParse : public ::testing::Test {
 protected:
  void SetUp() override { set_debug_json_base(dir_); }
  void TearDown() override { set_debug_json_base(std::nullopt); }
  std::vector<std::string> dump_files() const {
    std::vector<std::string> names;
    // The folder is missing until the first dump, and iterating a missing directory would throw.
    if (!fs::exists(dir_ / "_debug_json")) return names;
    for (const auto& e : fs::directory_iterator(dir_ / "_debug_json"))
      names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before tests index or
    // compare them.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Must be declared before dir_, which is initialised from its path.
  testing_support::TempFolder tmp_{"orvane_repair"};
  fs::path dir_ = tmp_.path;
};

}  // namespace

TEST(JsonRepairPasses, CurlyQuotes) {
  // A curly quote that acts as structure becomes a plain quote, and one inside a string becomes an
  // escaped quote. What follows the quote decides: in 他说“好”了 the ” is followed by more text and is
  // escaped, but a ” before a comma, or before a line break and "}", is taken as the end of the
  // string. The third row shows the price: the string ends at the comma and 然后 is left outside it.
  run_pass(fix_curly_quotes, {
      {"{“k”: “v”}", R"({"k": "v"})"},
      {"{\"k\": \"他说“好”了\"}", R"({"k": "他说\"好\"了"})"},
      {"{\"k\": \"“好”, 然后\"}", R"({"k": "\"好", 然后"})"},
      {"{\"k\": \"x”\n}", "{\"k\": \"x\"\n}"},
      {"a ” b", "a \" b"},
      {"{\"k\": \"a\\”b\"}", "{\"k\": \"a\\”b\"}"},  // an escaped pair passes unchanged
      {"", ""},
  });
}

TEST(JsonRepairPasses, UnescapedQuotes) {
  // A quote inside a string closes it only if structure follows. In the first row the quotes
  // before 启 and 。 are escaped, while the one before the comma closes. A following "{" also counts
  // as structure, but another quote does not, so in "x" "b" the two strings merge into one. A
  // quote at the very end of the text is escaped too.
  run_pass(fix_unescaped_quotes, {
      {R"({"v": "他说："启动"。", "x": 1})", R"({"v": "他说：\"启动\"。", "x": 1})"},
      {R"({"a": "x" {"b": 1}})", R"({"a": "x" {"b": 1}})"},
      {R"({"a": "x" "b": 1})", R"({"a": "x\" \"b": 1})"},
      {R"({"a": "xyz")", R"({"a": "xyz\")"},
      {R"({"a": "q\"x"})", R"({"a": "q\"x"})"},
      {"", ""},
  });
}

TEST(JsonRepairPasses, MissingCommas) {
  // The comma goes directly before the next value, behind the blanks, as in "x", line break,
  // comma, "b". Strings and closed objects are followed up this way, but a bare number is not: 1
  // "b" stays as it is.
  run_pass(fix_missing_commas, {
      {"{\"a\": \"x\"\n\"b\": 2}", "{\"a\": \"x\"\n,\"b\": 2}"},
      {R"([{"a":1} {"b":2}])", R"([{"a":1} ,{"b":2}])"},
      {R"(["a" "b"])", R"(["a" ,"b"])"},
      {R"(["x" -1])", R"(["x" ,-1])"},
      {R"({"a": 1 "b": 2})", R"({"a": 1 "b": 2})"},
      {"[\"a\" ²]", "[\"a\" ,²]"},    // a digit by numeric type
      {"[\"a\" １]", "[\"a\" ,１]"},  // a full-width digit
      {R"(["a\" [1]"])", R"(["a\" [1]"])"},  // inside a string nothing is added
      {"", ""},
  });
}

TEST(JsonRepairPasses, UnclosedObjectsInArray) {
  // A "{" where an object expects its next key means that the object was never closed, so a "}" is
  // put before the comma. The third row needs the nesting: {"b": 2} stands inside an inner array
  // and is left alone, while {"c": 3} comes after that array has closed and ends the outer object.
  // The fifth row shows that this also happens outside arrays, where a surplus "}" remains.
  run_pass(fix_unclosed_objects_in_array, {
      {R"([{"a":1, {"b":2}])", R"([{"a":1}, {"b":2}])"},
      {R"([1, {"a":1}])", R"([1, {"a":1}])"},
      {R"([{"a": [1, {"b": 2}], {"c": 3}])", R"([{"a": [1, {"b": 2}]}, {"c": 3}])"},
      {R"([{"a": "x, {y"}])", R"([{"a": "x, {y"}])"},
      {R"({"a": 1, {"b": 2}})", R"({"a": 1}, {"b": 2}})"},
      {"", ""},
  });
}

TEST(JsonRepairPasses, TruncatedJson) {
  // Open strings and brackets are closed from the inside out, after an incomplete tail is dropped:
  // a trailing comma, or a key without a value. A complete string at the end is kept only when it
  // is known to be a value. After "b": the "cd" stays, but the "b" of ["a", "b" is removed.
  run_pass(fix_truncated_json, {
      {R"({"a": [1, 2)", R"({"a": [1, 2]})"},
      {R"({"a": "tex)", R"({"a": "tex"})"},
      {R"({"a": 1, "b":)", R"({"a": 1})"},
      {R"({"b":)", R"({})"},
      {R"({"a": 1,)", R"({"a": 1})"},
      {R"(["a", "b")", R"(["a"])"},
      {R"({"a": 1, "b": "cd")", R"({"a": 1, "b": "cd"})"},
      {R"({"a": "x\)", R"({"a": "x\"})"},
      {" \n\t　", ""},
      {"{\"a\": 1}\n\n", "{\"a\": 1}"},
  });
}

TEST(JsonRepairPasses, UnquotedValues) {
  // The quotes enclose the bare text up to the comma or bracket, without trailing blanks. Only
  // whole JSON literals and numbers are spared, so True and trueness become strings. The pass does
  // not know whether it is inside a string: the last row is valid JSON before it and broken after
  // it, so it must not run on text that already parses.
  run_pass(fix_unquoted_values, {
      {R"({"role": 核心主角, "x": 1})", R"({"role": "核心主角", "x": 1})"},
      {R"({"a": 核心 主角 })", R"({"a": "核心 主角" })"},
      {R"({"a": true, "b": null})", R"({"a": true, "b": null})"},
      {R"({"n": 12, "m": -1})", R"({"n": 12, "m": -1})"},
      {R"({"a": True})", R"({"a": "True"})"},
      {R"({"a": trueness})", R"({"a": "trueness"})"},
      {R"({"t": "a \"q\": yes, ok"})", R"({"t": "a \"q\": "yes", ok"})"},
  });
}

// The curly quote and unquoted value passes are left out because they do change some of these
// texts, such as the one with “走吧” inside a string.
TEST(JsonRepairPasses, ValidJsonPassesThroughTheScans) {
  for (const std::string& v : kValidJson) {
    EXPECT_EQ(fix_unescaped_quotes(v), v);
    EXPECT_EQ(fix_missing_commas(v), v);
    EXPECT_EQ(fix_unclosed_objects_in_array(v), v);
    // The added line break and blanks must be trimmed without anything being closed or dropped.
    EXPECT_EQ(fix_truncated_json(v + "\n  "), v);
  }
}

TEST_F(RobustJsonParse, RobustParseRepairsModelFaults) {
  // Many rows need several steps together. In the shots row cut off at "de, the string is closed
  // first, then the object, the array and the outer object. In the row cut off at "start_sec, the
  // unfinished key is dropped and only the id survives.
  struct Case {
    std::string in;
    Json want;
  } cases[] = {
      {R"(text before {"a": 1} text after)", Json{{"a", 1}}},
      {"```json\n{\"a\": 1}\n```", Json{{"a", 1}}},
      {"```python\n{\"a\": 1}\n```", Json{{"a", 1}}},
      {"{“name”: “男主”, “role”: “主角”}", Json{{"name", "男主"}, {"role", "主角"}}},
      {"{“a”: “他说“走吧”。”}", Json{{"a", "他说\"走吧\"。"}}},
      {"{“a”: “‘单引号’”}", Json{{"a", "'单引号'"}}},
      {R"({"role": 核心主角, "x": 1})", Json{{"role", "核心主角"}, {"x", 1}}},
      {R"({"v": "他说："启动"。", "x": 1})", Json{{"v", "他说：\"启动\"。"}, {"x", 1}}},
      {R"({"a": [1, 2,],})", Json{{"a", {1, 2}}}},
      {R"({"a": [1, 2] "b": 3})", Json{{"a", {1, 2}}, {"b", 3}}},
      {R"({"list": [{"a":1, {"b":2}]})", Json{{"list", {{{"a", 1}}, {{"b", 2}}}}}},
      {R"({"shots": [{"id": 1, "d": "abc"}, {"id": 2, "d": "de)",
       Json{{"shots", {{{"id", 1}, {"d", "abc"}}, {{"id", 2}, {"d", "de"}}}}}},
      {R"({"shots": [{"id": 1, "start_sec)", Json{{"shots", {{{"id", 1}}}}}},
      {"{\"a\": \"\n}", Json{{"a", ""}}},
      {R"(["a", "b"])", Json{"a", "b"}},
      {"[1, 2]", Json{1, 2}},
      // The first bracket decides the cut: an array of objects stays an array.
      {R"([{"a":1},{"b":2}])", Json{{{"a", 1}}, {{"b", 2}}}},
      {"结果如下：\n[{\"a\": 1} {\"b\": 2}]", Json{{{"a", 1}}, {{"b", 2}}}},
      // A "[" in prose before the object does not lose the object.
      {R"(见[附注]：{"a": 1})", Json{{"a", 1}}},
      {R"([注] {"a": [1, 2] "b": 3})", Json{{"a", {1, 2}}, {"b", 3}}},
      // An object is preferred over a list that closes before it; a list that
      // holds the objects stays a list.
      {R"([1] {"a": 1})", Json{{"a", 1}}},
      {R"(["x", "y"] 然后 {"a": [1]})", Json{{"a", {1}}}},
      {R"(["]", {"a": 1}])", Json{"]", {{"a", 1}}}},
      {R"([1, {"a": 1}])", Json{1, {{"a", 1}}}},
  };
  for (const auto& c : cases) {
    // The exception is caught per row, so a text that cannot be repaired is reported with its
    // input and the remaining rows still run.
    try {
      EXPECT_EQ(robust_json_parse(c.in), c.want) << c.in;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.in << " -> " << e.what();
    }
  }
  // A successful repair leaves no dumps behind.
  EXPECT_TRUE(dump_files().empty());
}

TEST_F(RobustJsonParse, RobustParseLeavesValidJsonUnchanged) {
  for (const std::string& v : kValidJson) {
    try {
      // The strict parser gives the reference value. A curly quote inside a valid string must
      // therefore survive, although the repair passes would turn it into a plain one.
      EXPECT_EQ(robust_json_parse(v), parse_json(v)) << v;
      EXPECT_EQ(robust_json_parse("```json\n" + v + "\n```"), parse_json(v)) << v;
      EXPECT_EQ(robust_json_parse("\u3000 ```json\n" + v + "  \n```\n"), parse_json(v)) << v;
      // The tail is an ideographic space, a line separator and a no-break space in UTF-8. They are
      // not JSON whitespace, so a strict parse of the uncut text would fail.
      EXPECT_EQ(robust_json_parse(v + " \u3000\u2028\xc2\xa0"), parse_json(v)) << v;
    } catch (const std::exception& e) {
      ADD_FAILURE() << v << " -> " << e.what();
    }
  }
}

TEST_F(RobustJsonParse, RobustParseFailures) {
  // Returns a marker when nothing is thrown, so a missing error shows up as a wrong message.
  // Exceptions of other types pass through and fail the test.
  auto message = [](auto&& fn) -> std::string {
    try {
      fn();
    } catch (const ValueError& e) {
      return e.what();
    }
    return "(no error)";
  };
  EXPECT_EQ(message([] { robust_json_parse(nullptr); }), "空文本");
  EXPECT_EQ(message([] { robust_json_parse(""); }), "未找到 JSON 边界");
  EXPECT_EQ(message([] { robust_json_parse("  只是说明文字  "); }), "未找到 JSON 边界");
  // Without a JSON boundary there is nothing to repair, so the failures above end before any dump
  // is written.
  EXPECT_TRUE(dump_files().empty());

  const std::string broken = "前言 {:: x}";
  std::string msg = message([&] { robust_json_parse(broken); });
  EXPECT_EQ(msg.rfind("JSON 解析失败: Expecting property name enclosed in double quotes: line 1",
                      0),
            0u)
      << msg;
  std::vector<std::string> files = dump_files();
  ASSERT_EQ(files.size(), 8u);  // raw, fixed2, error and the five named variants
  std::string ts = files[0].substr(files[0].find('_', 6) + 1);
  for (const char* prefix : {"error_", "fixed2_", "fixed_", "fixed_comma_", "fixed_unclosed_",
                             "fixed_trunc_", "raw_", "s_full_"}) {
    bool found = false;
    for (const auto& f : files) found = found || f.rfind(prefix, 0) == 0;
    EXPECT_TRUE(found) << prefix;
  }
  const fs::path dir = dir_ / "_debug_json";
  std::string raw_name, error_name;
  for (const auto& f : files) {
    if (f.rfind("raw_", 0) == 0) raw_name = f;
    if (f.rfind("error_", 0) == 0) error_name = f;
  }
  // The raw dump holds the whole input with its prose, not the part cut out for parsing.
  EXPECT_EQ(read_file(dir / raw_name), broken);
  std::string info = read_file(dir / error_name);
  EXPECT_EQ(info.rfind("Error: Expecting property name", 0), 0u) << info;
  // Lengths count characters, not bytes: 前言, a blank and the six characters of {:: x} make 9,
  // though the text takes 13 bytes. The cut part alone has 6, and position 1 is the first colon.
  EXPECT_NE(info.find("\nraw length: 9\nfixed2 length: 6\n\n--- fixed2 around error pos 1 ---\n{:: x}"),
            std::string::npos)
      << info;
}

TEST_F(RobustJsonParse, OnlyTheNewestDumpsAreKept) {
  fs::create_directories(dir_ / "_debug_json");
  // Written in rising order, so a lower number is also an older file. With 60 old dumps and 8 new
  // ones, 68 compete for 50 places and the 18 oldest go, raw_1000 to raw_1017.
  for (int k = 0; k < 60; ++k)
    atomic_write(dir_ / "_debug_json" / ("raw_" + std::to_string(1000 + k) + ".txt"), "old");
  // A file that is not a dump neither takes one of the 50 places nor gets deleted.
  atomic_write(dir_ / "_debug_json" / "notes.md", "not a dump");
  EXPECT_THROW(robust_json_parse("{:: x}"), ValueError);
  std::vector<std::string> files = dump_files();
  EXPECT_EQ(files.size(), 51u);  // 50 dumps and the foreign file
  EXPECT_NE(std::find(files.begin(), files.end(), "notes.md"), files.end());
  // The old ones go first: the 8 new files and the 42 newest old ones stay.
  EXPECT_EQ(std::find(files.begin(), files.end(), "raw_1017.txt"), files.end());
  EXPECT_NE(std::find(files.begin(), files.end(), "raw_1018.txt"), files.end());
  int fresh = 0;
  for (const auto& f : files)
    if (f.rfind("error_", 0) == 0) ++fresh;
  EXPECT_EQ(fresh, 1);
}

TEST_F(RobustJsonParse, LongTextsAreCutToTheirJsonPart) {
  // A "{" in the prose before the fenced JSON breaks the plain cut; long texts are
  // first reduced to their fenced JSON block.
  const std::string json = R"({"k": "v", "list": [1, 2, 3]})";
  // Pads the prose until the text has exactly total characters. The filler takes three bytes per
  // character, so a limit counted in bytes would be passed long before 2000.
  auto make = [&](size_t total) {
    std::string head = "注意 {x} 示例：";
    std::string tail = "\n```json\n" + json + "\n```";
    size_t fixed = utf8::length(head) + utf8::length(tail);
    std::string pad;
    for (size_t k = fixed; k < total; ++k) pad += "说";
    return head + pad + tail;
  };
  std::string at_limit = make(2000), over = make(2001);
  ASSERT_EQ(utf8::length(at_limit), 2000u);
  // The reduction starts above 2000 characters. At the limit the cut still begins at the {x} of
  // the prose, and no repair can make JSON of that.
  EXPECT_THROW(robust_json_parse(at_limit), ValueError);
  EXPECT_EQ(robust_json_parse(over), parse_json(json));
}

TEST(JsonRepair, ExtractLongestJsonBlock) {
  const std::string obj60 = R"({"a": "0123456789", "b": "0123456789", "c": "01234567"})";
  ASSERT_GT(obj60.size(), 50u);
  std::string cjk45;
  for (int k = 0; k < 45; ++k) cjk45 += "说";
  // This block has 59 characters and 59 bytes. The block around cjk45 has 7 + 45 + 2 = 54
  // characters but 144 bytes, so the two measures pick different winners.
  const std::string ascii59 = "{\"k\": \"" + std::string(50, 'x') + "\"}";
  // Fenced blocks are tried first, then balanced brace blocks. If neither gives a result, want is
  // the whole text without its outer blanks. The row ending in a cut-off E3 80 shows that these
  // two bytes, the start of an ideographic space, are kept because they do not form a complete
  // blank.
  struct Case {
    std::string in, want;
  } cases[] = {
      // Two fenced blocks of equal length: the first.
      {"```json\n{\"a\": 1}\n```\n```json\n{\"b\": 2}\n```", R"({"a": 1})"},
      // Lengths count before stripping: blank lines make the second one longer.
      {"```json\n{\"a\": 12}\n```\n```json\n{\"b\": 2}\n\n\n\n```", R"({"b": 2})"},
      // The longest fenced block is no JSON: the brace scan decides.
      {"```\n| a | b |\n|---|---|\n| 1 | 2 | 3 | 4 | 5 | 6 | 7 |\n```\n```json\n{\"s\": 1}\n```\n" +
           obj60,
       obj60},
      // A brace block of 50 characters or fewer is not taken.
      {"说明 {\"a\": 1} 结束 ", "说明 {\"a\": 1} 结束"},
      // Equal brace blocks: the first; braces in strings do not count.
      {"x " + obj60 + " y " + obj60 + " z", obj60},
      {R"(p {"q": "}}}", "a": "0123456789012345678901234567890123456789"} r)",
       R"({"q": "}}}", "a": "0123456789012345678901234567890123456789"})"},
      // An unclosed "{" ends the scan: the complete object after it is not found.
      {"  前 { 未闭合 " + obj60 + "  ", "前 { 未闭合 " + obj60},
      // Lengths are characters: the shorter block in bytes is the longer one in characters.
      {"{\"k\": \"" + cjk45 + "\"} " + ascii59, ascii59},
      // Wide blanks around a fenced block are stripped; a bad byte is no blank.
      {"```json\n" + obj60 + "\u3000\n```", obj60},
      {"\u3000 无 JSON \xe3\x80 \u3000", "无 JSON \xe3\x80"},
      // A bad byte inside the block comes back as U+FFFD.
      {"x {\"a\": \"\xff" + std::string(50, 'a') + "\"} y", "{\"a\": \"\xEF\xBF\xBD" + std::string(50, 'a') + "\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_longest_json_block(c.in), c.want) << c.in;
}

TEST(JsonRepairDumpFolder, DumpsGoToTheConfiguredAppFolder) {
  testing_support::TempFolder tmp{"orvane_appdir"};
  const fs::path dir = tmp.path;
  init_config(dir);
  release_web_port_reservation();
  // With no override set, the dump folder comes from the configuration just loaded. This is why
  // the test does not use the fixture, which sets an override.
  set_debug_json_base(std::nullopt);
  EXPECT_EQ(debug_json_dir(), fs::absolute(dir) / "_debug_json");
  EXPECT_THROW(robust_json_parse("{:: x}"), ValueError);
  size_t files = 0;
  // Each entry adds 1 if it is a regular file and 0 otherwise.
  for (const auto& e : fs::directory_iterator(dir / "_debug_json")) files += e.is_regular_file();
  EXPECT_EQ(files, 8u);
}
