// The production document, the final delivery document and the plain-text form, against
// golden texts, with a real project store and asset library on temporary folders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "log_capture.h"
#include "production/assets/asset_library.h"
#include "production/exports/exports.h"
#include "test_util.h"

namespace orvane::production {
namespace {

using testing_support::LogCapture;
using testing_support::spit;
using testing_support::TempFolder;

const double T0 = 1767225600.0;  // a fixed moment; printed in local time
// Shared by every export in these tests and not moved on by them, so the time printed in each
// document can be predicted.
ManualClock CLOCK{T0};
// Formats the same moment through local_time, so the golden texts hold in whatever time zone the
// tests run.
std::string when() { return local_time("%Y-%m-%d %H:%M", T0); }

// Joins without a closing line break, so a list must end in "" for its text to end in one: {"a",
// ""} gives "a\n", {"a"} gives "a".
std::string lines(const std::vector<std::string>& ls) { return utf8::join(ls, "\n"); }

// With empty meta and null stages each section still writes its heading, with a placeholder as its
// body. The other meta fields show a dash, but the title has a fallback text of its own. The
// synopsis line is absent, since there is no synopsis to print.
TEST(ProductionDocument, EmptyProjectGivesTheFortySixLinePlaceholderDocument) {
  const std::string doc = export_markdown(Json::object(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, CLOCK);
  const std::string expected = lines({
      "# 未命名短剧", "",
      "> 题材：— | 风格：— | 目标时长：—秒 | 集数：— | 帧率：—fps | 生成时间：" + when(), "",
      "---", "", "## 一、故事大纲", "", "（大纲尚未生成）", "",
      "---", "", "## 二、完整剧本", "", "（剧本尚未生成）", "",
      "---", "", "## 三、人物设定与三视图提示词", "", "（人物设定尚未生成）", "",
      "---", "", "## 四、场景图提示词", "", "（场景设定尚未生成）", "",
      "---", "", "## 五、分镜表", "", "（分镜尚未生成）", "",
      "---", "", "## 六、分镜图生视频提示词", "", "（视频提示词尚未生成）", "",
      "---", "", "## 七、统计", "", "（暂无统计数据）", "",
  });
  EXPECT_EQ(doc, expected);
  // 4 head lines plus 7 sections of 6 lines each: rule, blank, heading, blank, placeholder, blank.
  // The last of the 46 pieces is the empty one after the closing line break.
  EXPECT_EQ(utf8::split(doc, "\n").size(), 46u);
  EXPECT_EQ(doc.back(), '\n');
}

// The frame rate of 0 must come out as "0fps": zero is a value here, not a gap, so a plain truth
// test in the exporter would turn it into a dash. The synopsis adds a quoted line of its own.
Json rich_meta() {
  return {{"title", "雨夜"}, {"genre", "悬疑"}, {"style", "写实"}, {"target_total_sec", 60},
          {"episode_count", 1}, {"fps", 0}, {"synopsis", "一场雨夜的追逐"}, {"idea", ""}};
}
// The second act has an empty title and a null summary, both shown as a dash, and no key events,
// so that block is left out. A character without a name becomes "?". The plain texts among the
// records each become one bullet.
Json rich_outline() {
  return {{"premise", "P"},
          {"themes", {"孤独", "救赎"}},
          {"acts", Json::array({{{"act", 1}, {"title", "开端"}, {"summary", "雨夜相遇"}, {"key_events", {"相遇", "争吵"}}},
                                {{"act", 2}, {"title", ""}, {"summary", nullptr}},
                                "幕外"})},
          {"character_list", Json::array({{{"name", "林"}, {"role", "主角"}, {"one_line", "警探"}},
                                          {{"role", "配角"}},
                                          "路人"})},
          {"scene_list", Json::array({{{"scene_id", "S1"}, {"name", "街头"}, {"one_line", "雨"}}})}};
}
Json rich_script() {
  // A missing action leaves nothing after the beat's label, while a null one prints "None"; B2 and
  // B3 pin down this difference. The times of a dialogue line are not printed in the script
  // section, and a dialogue entry that is plain text is indented like a spoken line.
  Json beats = Json::array(
      {{{"beat_id", "B1"}, {"action", "林追赶"}, {"narration", "雨很大"},
        {"dialogue", Json::array({{{"speaker", "林"}, {"line", "站住！"}, {"start_sec", 0}, {"end_sec", 1.5}}, "（喘息）"})}},
       {{"beat_id", "B2"}},
       {{"beat_id", "B3"}, {"action", nullptr}},
       "杂项"});
  // A scene id may be a number and is printed as it stands. The second scene has neither cast nor
  // beats, so just its heading and a blank line remain.
  return {{"scenes", Json::array({{{"scene_id", "S1"}, {"location", "街头"}, {"time", "夜"}, {"characters", {"林", "陈"}}, {"beats", beats}},
                                  {{"scene_id", 2}, {"location", ""}, {"time", nullptr}},
                                  "场景外"})}};
}
Json rich_characters() {
  // An empty or null view gives a dash. For the second character the views are a text instead of a
  // map; the text is dropped and the three views show dashes. The bare 42 becomes a bullet and
  // still counts, which makes 3 characters in the statistics.
  return {{"characters", Json::array({{{"name", "林"}, {"role", "主角"}, {"appearance", "高个"}, {"personality", "冷静"},
                                       {"three_view_prompt", {{"front", "F"}, {"side", ""}, {"back", nullptr}}}},
                                      {{"name", "陈"}, {"three_view_prompt", "文本"}},
                                      42})}};
}
Json rich_scenes() {
  return {{"scenes", Json::array({{{"scene_id", "S1"}, {"name", "街头"}, {"description", "湿漉漉"}, {"time_of_day", "夜"},
                                   {"mood", "紧张"}, {"image_prompt", "rainy street"}},
                                  "x"})}};
}
Json rich_storyboard() {
  // The action holds a pipe and a line break, either of which would break the table row, so they
  // become a full-width pipe and a space. The second dialogue line has no times and gets no
  // bracket. The text entry fills the first cell of its row and counts as a shot without a length.
  return {{"shots", Json::array({{{"shot_id", "S1-1"}, {"scene_id", "S1"}, {"shot_type", "近景"}, {"duration_sec", 5},
                                  {"characters_in_shot", {"林", "陈"}}, {"action", "林|奔跑\n回头"},
                                  {"dialogue", Json::array({{{"speaker", "林"}, {"line", "站住"}, {"start_sec", 0}, {"end_sec", 2.5}},
                                                            {{"speaker", "陈"}, {"line", "不"}}})},
                                  {"camera", "跟拍"}, {"storyboard_image_prompt", "man running"}},
                                 {{"shot_id", "S1-2"}, {"duration_sec", 2.5}},
                                 "备用镜头"})}};
}
Json rich_video_prompts() {
  // The length in each heading comes from the storyboard, matched by shot id: S1-1 finds 5, S9-9
  // has no match and shows "?". An empty image prompt gives a dash, but absent dialogue and notes
  // leave out their lines.
  return {{"shots", Json::array({{{"shot_id", "S1-1"}, {"image_prompt", "first frame"}, {"video_prompt", "he runs"},
                                  {"dialogue_in_video", Json::array({{{"speaker", "林"}, {"line", "站住"}, {"start_sec", 0}, {"end_sec", 2.5}}})},
                                  {"notes", "慢动作"}},
                                 {{"shot_id", "S9-9"}, {"image_prompt", ""}, {"video_prompt", "v"}},
                                 "附注"})}};
}

std::string rich_document() {
  // One golden text for two tests, the direct call and the one through the store. Acts, scenes and
  // character sections close with a blank line, but a plain text bullet among them does not, so "-
  // 幕外" is followed at once by the next block. The total is 5 + 2.5 = 7.5 seconds over 3 shots,
  // the text entry included.
  return lines({
      "# 雨夜", "",
      "> 题材：悬疑 | 风格：写实 | 目标时长：60秒 | 集数：1 | 帧率：0fps | 生成时间：" + when(), "",
      "> 梗概：一场雨夜的追逐", "",
      "---", "", "## 一、故事大纲", "",
      "**故事前提**：P", "",
      "**主题**：孤独、救赎", "",
      "### 第1幕：开端", "雨夜相遇", "", "**关键事件**：", "- 相遇", "- 争吵", "",
      "### 第2幕：—", "—", "",
      "- 幕外",
      "**人物清单**：", "- 林（主角）：警探", "- ?（配角）：—", "- 路人", "",
      "**场景清单**：", "- S1 街头：雨", "",
      "---", "", "## 二、完整剧本", "",
      "### 场景 S1：街头（夜）", "*出场角色：林、陈*", "",
      "**[B1]** 林追赶", "*旁白：雨很大*", "\u3000\u3000林：站住！", "\u3000\u3000（喘息）", "",
      "**[B2]** ", "",
      "**[B3]** None", "",
      "- 杂项",
      "### 场景 2：—（—）", "",
      "- 场景外",
      "---", "", "## 三、人物设定与三视图提示词", "",
      "### 角色：林（主角）", "- **外观**：高个", "- **性格**：冷静", "- **正视图提示词**：F", "- **侧视图提示词**：—",
      "- **背视图提示词**：—", "",
      "### 角色：陈（—）", "- **外观**：—", "- **性格**：—", "- **正视图提示词**：—", "- **侧视图提示词**：—",
      "- **背视图提示词**：—", "",
      "- 42",
      "---", "", "## 四、场景图提示词", "",
      "### 场景 S1：街头", "- **描述**：湿漉漉", "- **时段**：夜 | **氛围**：紧张", "- **场景图提示词**：rainy street", "",
      "- x",
      "---", "", "## 五、分镜表", "",
      "| 镜头 | 场景 | 景别 | 时长(秒) | 角色 | 动作 | 对白(时序) | 镜头运动 | 分镜图提示词 |",
      "|---|---|---|---|---|---|---|---|---|",
      "| S1-1 | S1 | 近景 | 5 | 林, 陈 | 林｜奔跑 回头 | [0-2.5s] 林：站住；陈：不 | 跟拍 | man running |",
      "| S1-2 | ? | — | 2.5 |  | — |  | — | — |",
      "| 备用镜头 | | | | | | | | |",
      "", "**镜头总数**：3 | **总时长**：7.5秒", "",
      "---", "", "## 六、分镜图生视频提示词", "",
      "### 镜头 S1-1（5秒）", "- **首帧图提示词**：first frame", "- **图生视频提示词**：he runs",
      "- **对白时序**：[0-2.5s] 林：站住", "- **备注**：慢动作", "",
      "### 镜头 S9-9（?秒）", "- **首帧图提示词**：—", "- **图生视频提示词**：v", "",
      "- 附注",
      "---", "", "## 七、统计", "", "镜头数：3、总时长：7.5秒、角色数：3、场景数：2", "",
  });
}

TEST(ProductionDocument, RichFixtureWritesEverySection) {
  // The stages go in by position and share one type, so two swapped arguments would still compile
  // and show up in the text alone.
  EXPECT_EQ(export_markdown(rich_meta(), rich_outline(), rich_script(), rich_characters(), rich_scenes(),
                            rich_storyboard(), rich_video_prompts(), CLOCK),
            rich_document());
}

// The storyboard table and totals of a document holding only that stage.
std::vector<std::string> storyboard_part(const Json& shots) {
  // The other stages stay null, so the statistics line holds the shot count and the length without
  // the character and scene counts.
  const std::string doc = export_markdown(Json::object(), nullptr, nullptr, nullptr, nullptr, Json{{"shots", shots}},
                                          nullptr, CLOCK);
  std::vector<std::string> all = utf8::split(doc, "\n"), out;
  bool in = false;
  for (const auto& l : all) {
    if (l == "## 五、分镜表") in = true;
    else if (l == "## 六、分镜图生视频提示词") in = false;
    // The result starts with the header row and the separator row, then has one row for each shot
    // and the totals line, so a caller finds the first shot at index 2.
    if (in && (l.rfind("|", 0) == 0 || l.rfind("**镜头总数**", 0) == 0)) out.push_back(l);
    // The statistics stand in a later section, where the flag is off again, so they are matched on
    // their own and end the result.
    if (l.rfind("镜头数：", 0) == 0) out.push_back(l);
  }
  return out;
}

TEST(ProductionDocument, DurationTotalsFollowPythonSums) {
  struct Case {
    Json shots;
    std::string totals, stats;
  };
  // The kinds of the numbers decide the printed form: 2 + 3.0 holds a float and prints 5.0, while
  // 5 + 5 stays whole and prints 10. A text entry counts as a shot but adds no time.
  const std::vector<Case> cases = {
      {Json::array({{{"duration_sec", 5}}, {{"duration_sec", 2.5}}, "文本"}), "**镜头总数**：3 | **总时长**：7.5秒",
       "镜头数：3、总时长：7.5秒"},
      {Json::array({{{"duration_sec", 2}}, {{"duration_sec", 3.0}}}), "**镜头总数**：2 | **总时长**：5.0秒",
       "镜头数：2、总时长：5.0秒"},
      {Json::array({{{"duration_sec", 5}}, {{"duration_sec", 5}}}), "**镜头总数**：2 | **总时长**：10秒",
       "镜头数：2、总时长：10秒"},
      // Not a number: shown as it is, adds nothing; absent: "?" and nothing.
      {Json::array({{{"duration_sec", "五"}}, Json::object(), {{"duration_sec", 4}}}), "**镜头总数**：3 | **总时长**：4秒",
       "镜头数：3、总时长：4秒"},
  };
  for (const auto& c : cases) {
    auto part = storyboard_part(c.shots);
    // Must stop the test here: on a shorter list size() - 2 would wrap round and index out of
    // range.
    ASSERT_GE(part.size(), 2u) << c.shots.dump();
    EXPECT_EQ(part[part.size() - 2], c.totals) << c.shots.dump();
    EXPECT_EQ(part.back(), c.stats) << c.shots.dump();
  }
  // Neither shot adds to the total, but their cells differ: a text length is printed as given, an
  // absent one as "?".
  auto part = storyboard_part(Json::array({{{"shot_id", "A"}, {"duration_sec", "五"}}, {{"shot_id", "B"}}}));
  EXPECT_EQ(part[2], "| A | ? | — | 五 |  | — |  | — | — |");
  EXPECT_EQ(part[3], "| B | ? | — | ? |  | — |  | — | — |");
}

TEST(ProductionDocument, TableCutsAtSixtyAndEightyCodePointsVideoDialogueUncut) {
  const std::string action = std::string("动") + std::string(60, 'a');                 // 61 code points
  // The cut at 60 falls between the two Chinese characters, which take three bytes each, so a cut
  // by bytes would give another text.
  const std::string prompt = std::string(59, 'p') + "图图";                               // 61 code points
  const std::string long_line(100 - 2, 'x');                                           // "A：" + 98 = 100
  Json dialogue = Json::array({{{"speaker", "A"}, {"line", long_line}}});
  Json storyboard = {{"shots", Json::array({{{"shot_id", "S1-1"}, {"action", action}, {"dialogue", dialogue},
                                             {"storyboard_image_prompt", prompt}}})}};
  Json vp = {{"shots", Json::array({{{"shot_id", "S1-1"}, {"dialogue_in_video", dialogue}}})}};
  const std::string doc = export_markdown(Json::object(), nullptr, nullptr, nullptr, nullptr, storyboard, vp, CLOCK);
  // The action loses its last letter, the prompt its last character, and the dialogue keeps "A："
  // with 78 of its 98 letters. Nothing marks the cut.
  const std::string row = "| S1-1 | ? | — | ? |  | " + utf8::head(action, 60) + " | " + utf8::head("A：" + long_line, 80) +
                          " | — | " + utf8::head(prompt, 60) + " |";
  EXPECT_NE(doc.find(row + "\n"), std::string::npos);
  // The expected row is built with utf8::head, so the helper is checked as well: these 60 code
  // points are 62 bytes.
  EXPECT_EQ(utf8::length(utf8::head(action, 60)), 60u);
  // The line break in the searched text proves that the line ends right after the full 100 code
  // points.
  EXPECT_NE(doc.find("- **对白时序**：A：" + long_line + "\n"), std::string::npos);
}

TEST(ProductionDocument, NonMapItemsAndOddKindsAreTolerated) {
  // Lists where records are expected, texts where lists are expected.
  Json outline = {{"acts", "第一幕"}, {"themes", "单个主题"}, {"character_list", Json::array({7})}};
  Json script = {{"scenes", Json::array({{{"scene_id", "S1"}, {"beats", "x"}, {"characters", "林"}}})}};
  Json storyboard = {{"shots", "oops"}};
  // Meta and video prompts are lists and the characters a text where maps are expected; each is
  // treated as empty and the export goes on.
  const std::string doc = export_markdown(Json::array(), outline, script, "text", nullptr, storyboard, Json::array(), CLOCK);
  // The match runs from the heading to the next rule, so anything written for the acts or themes
  // would make it fail.
  EXPECT_NE(doc.find("## 一、故事大纲\n\n**人物清单**：\n- 7\n\n---"), std::string::npos);
  EXPECT_NE(doc.find("### 场景 S1：—（—）\n\n---"), std::string::npos);
  EXPECT_NE(doc.find("（人物设定尚未生成）"), std::string::npos);
  // Shots that are not a list count as none, so the storyboard section and the statistics both
  // fall back to their placeholders.
  EXPECT_NE(doc.find("（分镜尚未生成）"), std::string::npos);
  EXPECT_NE(doc.find("（暂无统计数据）"), std::string::npos);
}

TEST(ProductionDocument, SafeLookupAndRecordNormalisation) {
  // The fallback, a dash unless one is given, replaces a missing key, null and "". Zero, false, an
  // empty list and a text of blanks come back as they are, so the result need not be a text.
  const Json rec = {{"null", nullptr}, {"empty", ""}, {"zero", 0}, {"no", false}, {"list", Json::array()}, {"blank", "  "}};
  EXPECT_EQ(safe(rec, "missing"), "—");
  EXPECT_EQ(safe(rec, "null"), "—");
  EXPECT_EQ(safe(rec, "empty", "F"), "F");
  EXPECT_EQ(safe(rec, "zero"), 0);
  EXPECT_EQ(safe(rec, "no"), false);
  EXPECT_EQ(safe(rec, "list"), Json::array());
  EXPECT_EQ(safe(rec, "blank"), "  ");
  EXPECT_EQ(safe(Json("text"), "x", "F"), "F");

  LogCapture cap;
  EXPECT_EQ(ensure_dict(Json::array({1}), "a"), Json::object());
  EXPECT_EQ(ensure_dict(nullptr, "b"), Json::object());
  EXPECT_EQ(ensure_dict(rec, "c"), rec);
  // Checked before the calls that do warn: a list or null becomes an empty map silently, and a map
  // passes unchanged.
  EXPECT_TRUE(cap.lines().empty());
  // A text or a number also becomes an empty map, but with a warning that carries the given label
  // and a Python type name.
  EXPECT_EQ(ensure_dict("text", "script"), Json::object());
  EXPECT_EQ(ensure_dict(5, "n"), Json::object());
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"[document_exporter] [WARN] script 数据类型异常: str，已忽略",
                                                   "[document_exporter] [WARN] n 数据类型异常: int，已忽略"}));
}

TEST(ProductionDocument, DialogueString) {
  EXPECT_EQ(dialogue_str(Json::array()), "");
  EXPECT_EQ(dialogue_str(nullptr), "");
  // The time bracket needs both ends: "z" has a start but a null end and gets none, while a start
  // of 0 counts as present. A missing speaker becomes "?", a missing line leaves the part after
  // the colon empty.
  EXPECT_EQ(dialogue_str(Json::array({{{"speaker", "A"}, {"line", "x"}, {"start_sec", 0}, {"end_sec", 2.5}},
                                      {{"speaker", "B"}, {"line", "y"}},
                                      {{"line", "z"}, {"start_sec", 1}, {"end_sec", nullptr}},
                                      {{"speaker", "C"}}})),
            "[0-2.5s] A：x；B：y；?：z；C：");
}

// The members build on each other in this order: the folder, then the store and library on it,
// then the exporter using both. Google Test makes a new fixture for each test, so project ids can
// be reused between tests.
class DocumentStoreTest : public ::testing::Test {
 protected:
  TempFolder tmp;
  ProjectStore store{tmp.path / "projects"};
  AssetLibrary library{tmp.path / "projects", tmp.path / "assets"};
  DocumentExporter docs{store, library, CLOCK};

  // Goes past the store, so a stage file can hold a wrong kind of value or text that is not JSON
  // at all.
  void write(const std::string& pid, const std::string& file, const std::string& text) {
    fs::create_directories(tmp.path / "projects" / pid);
    spit(tmp.path / "projects" / pid / file, text);
  }
  // Replaces the whole index file the library reads. The clips belong under "pipeline_assets"; the
  // "assets" list beside it stays empty.
  void clips(const std::string& pid, Json records) {
    write(pid, "assets_index.json", dump_stored(Json{{"assets", Json::array()}, {"pipeline_assets", std::move(records)}}));
  }
};

TEST_F(DocumentStoreTest, BuildDocumentReadsTheStoredStages) {
  store.save_meta("P", rich_meta());
  store.save_stage("P", "outline", rich_outline());
  store.save_stage("P", "script", rich_script());
  store.save_stage("P", "characters", rich_characters());
  store.save_stage("P", "scenes", rich_scenes());
  store.save_stage("P", "storyboard", rich_storyboard());
  store.save_stage("P", "video_prompts", rich_video_prompts());
  // Equality with the direct call means that saving and loading must keep nulls, list order and
  // number kinds: a 5 read back as 5.0 would change the table.
  EXPECT_EQ(docs.build_document("P"), rich_document());
}

TEST_F(DocumentStoreTest, StageFilesOfTheWrongKind) {
  store.save_meta("Q", {{"title", "Q"}});
  write("Q", "script.json", "[1, 2]");
  write("Q", "characters.json", "\"just text\"");
  LogCapture cap;
  const std::string doc = docs.build_document("Q");
  EXPECT_NE(doc.find("（剧本尚未生成）"), std::string::npos);
  EXPECT_NE(doc.find("（人物设定尚未生成）"), std::string::npos);
  // Exactly one warning: the script's list is dropped silently, the characters' text is not.
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"[document_exporter] [WARN] characters 数据类型异常: str，已忽略"}));
  // a file that does not parse is kept aside by the store and reads as not yet made
  write("Q", "scenes.json", "{broken");
  EXPECT_NO_THROW(docs.build_document("Q"));
}

Json video(const std::string& id, const std::string& shot, const std::string& state, const std::string& updated,
           const std::string& display) {
  // The creation time is the same in each record, so the update time is what makes one clip newer.
  // There is no prompt key; a test that needs the prompt line adds it.
  return {{"asset_id", id}, {"kind", "storyboard_video"}, {"owner_ref", shot}, {"owner_display", display},
          {"state", state}, {"media_path", "/media/" + id + ".mp4"}, {"media_url", "/api/asset_file?path=/media/" + id + ".mp4"},
          {"created_at", "2024-01-01 08:00:00"}, {"updated_at", updated}};
}

TEST_F(DocumentStoreTest, FinalDeliveryListsNewestConfirmedClipsInShotOrder) {
  store.save_meta("P", {{"title", "雨夜"}});
  // S1-10 appears twice and the later record wins, giving 4.5 seconds instead of 1. S1-2 must come
  // before S1-10, which a plain text sort would turn round.
  store.save_stage("P", "storyboard",
                   {{"shots", Json::array({{{"shot_id", "S1-2"}, {"duration_sec", 5}, {"action", "林奔跑"},
                                            {"dialogue", Json::array({{{"speaker", "林"}, {"line", "站住"}, {"start_sec", 0}, {"end_sec", 2.5}}})}},
                                           {{"shot_id", "S1-10"}, {"duration_sec", 1}},
                                           {{"shot_id", "S1-10"}, {"duration_sec", 4.5}, {"dialogue", Json::array()}},
                                           {{"shot_id", "S2-1"}, {"duration_sec", 3}, {"action", ""}},
                                           {{"shot_id", "S3-1"}, {"duration_sec", 9}}})}});
  // Confirmed, but without an address to open it by, so this clip must not be listed or counted.
  Json empty_url = video("v6", "S3-2", "confirmed", "2024-01-01 09:00:00", "空地址");
  empty_url["media_url"] = "";
  // The newest clip of a shot is picked before its state is looked at: S3-1 drops out because its
  // newer clip is unconfirmed, although an older one is confirmed. The two clips of S1-10 have
  // equal times, and the first in the file wins.
  clips("P", Json::array({
                 video("v1", "S2-1", "confirmed", "2024-01-01 09:00:00", "镜头S2-1"),
                 video("v2", "S1-10", "confirmed", "2024-01-01 09:00:00", "第一个"),
                 video("v3", "S1-10", "confirmed", "2024-01-01 09:00:00", "第二个"),
                 video("v4", "S3-1", "confirmed", "2024-01-01 09:00:00", "旧的已确认"),
                 video("v5", "S3-1", "generated", "2024-01-01 10:00:00", "新的未确认"),
                 empty_url,
                 video("v7", "S4-1", "confirmed", "2024-01-01 09:00:00", "无分镜"),
                 video("v8", "S1-2", "confirmed", "2024-01-01 09:00:00", "镜头S1-2"),
             }));
  // The total is 5 + 4.5 + 3 = 12.5. The clip for S4-1, which the storyboard does not hold, comes
  // last and is counted, but shows "?" and adds no time. An empty action or dialogue leaves out
  // its line.
  const std::string expected = lines({
      "# 最终交付：雨夜", "",
      "> 总镜头数：4 | 总时长：12.5秒 | 交付时间：" + when(), "",
      "---", "", "## 一、视频清单（按分镜顺序）", "",
      "### 1. 镜头S1-2（5秒）", "- **文件路径**：/media/v8.mp4", "- **预览地址**：/api/asset_file?path=/media/v8.mp4",
      "- **镜头动作**：林奔跑", "- **对白**：[0-2.5s] 林：站住", "",
      "### 2. 第一个（4.5秒）", "- **文件路径**：/media/v2.mp4", "- **预览地址**：/api/asset_file?path=/media/v2.mp4", "",
      "### 3. 镜头S2-1（3秒）", "- **文件路径**：/media/v1.mp4", "- **预览地址**：/api/asset_file?path=/media/v1.mp4", "",
      "### 4. 无分镜（?秒）", "- **文件路径**：/media/v7.mp4", "- **预览地址**：/api/asset_file?path=/media/v7.mp4", "",
      "---", "", "## 二、附：完整制作文档", "",
  }) + "\n" + docs.build_document("P");
  EXPECT_EQ(docs.build_final_delivery("P"), expected);
}

// The document shows the prompt each clip was made from.
TEST_F(DocumentStoreTest, FinalDeliveryShowsThePromptOfEachClip) {
  Json clip = video("v1", "S1-1", "confirmed", "2024-01-01 09:00:00", "一");
  // The line break must turn into a space, or the prompt would run out of its bullet.
  clip["prompt"] = "雨夜，林奔跑\n镜头跟随";
  clips("F", Json::array({clip}));
  const std::string text = docs.build_final_delivery("F");
  EXPECT_NE(text.find("- **预览地址**：/api/asset_file?path=/media/v1.mp4\n- **视频提示词**：雨夜，林奔跑 镜头跟随\n"),
            std::string::npos)
      << text.substr(0, 400);
}

TEST_F(DocumentStoreTest, FinalDeliveryWithoutClipsOrStoryboard) {
  clips("E", Json::array({video("v1", "S1-1", "confirmed", "2024-01-01 09:00:00", "一")}));
  const std::string text = docs.build_final_delivery("E");
  // The store's default meta carries the project id as title.
  EXPECT_EQ(text.substr(0, text.find("\n---")),
            lines({"# 最终交付：E", "", "> 总镜头数：1 | 总时长：0秒 | 交付时间：" + when(), ""}));
  // A confirmed clip is delivered even without a storyboard; its length is unknown, so the total
  // stays 0.
  EXPECT_NE(text.find("### 1. 一（?秒）\n- **文件路径**：/media/v1.mp4\n- **预览地址**：/api/asset_file?path=/media/v1.mp4\n\n---"),
            std::string::npos);
  // Nothing is stored for F in this test. The document is still complete, with an empty clip list
  // between the heading and the next rule.
  const std::string none = docs.build_final_delivery("F");
  EXPECT_NE(none.find("> 总镜头数：0 | 总时长：0秒 | "), std::string::npos);
  EXPECT_NE(none.find("## 一、视频清单（按分镜顺序）\n\n---\n\n## 二、附：完整制作文档\n\n# "), std::string::npos);
}

TEST(PlainText, MarkdownMarksAreUndone) {
  struct Case {
    std::string md, text;
  };
  // A row loses its outer pipes, its inner ones become tabs and the blanks in the cells stay. A
  // pipe in a quoted line is kept, since that line does not start with one. The separator row must
  // not turn into a drawn rule. Heading and bullet marks swallow the white space after them, line
  // breaks and the full-width space included, so "#\n\n\n正文" leaves just "正文".
  const std::vector<Case> cases = {
      {"| a | b |", " a \t b "},
      {"|---|---|---|---|---|---|---|---|---|", "---\t---\t---\t---\t---\t---\t---\t---\t---"},
      {"## 一、视频清单（按分镜顺序）", "一、视频清单（按分镜顺序）"},
      {"- **文件路径**：/a.mp4", "• 文件路径：/a.mp4"},
      {"> 题材：悬疑 | 风格：—", "题材：悬疑 | 风格：—"},
      {"---", "────────"},
      {"a\n---\nb", "a\n────────\nb"},
      {"*旁白：雨*", "旁白：雨"},
      {"**[B1]** 动作", "[B1] 动作"},
      {"#\n\n\n正文", "正文"},
      {"-\n\n下一行", "• 下一行"},
      {"没有标记的文字\n第二行", "没有标记的文字\n第二行"},
      {"###\u3000标题", "标题"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_to_text(c.md), c.text) << c.md;
}

}  // namespace
}  // namespace orvane::production
