/*
 * Checks normalize_prompt_data, which brings a loosely shaped outline into one layout and reports
 * what it changed. Table rows go through run(), which parses the input, normalizes it in place,
 * and compares the fix list and then the values at given paths. The tables follow the work from
 * the layout of shots and video prompts, through roles and tags, to scenes, shot ids, dialogue
 * timing, fps and art style. Separate tests pin the frequency threshold, the tag numbering, the
 * timing arithmetic and the state left behind by a failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "stages/outline_import/outline_import.h"
#include "stages/outline_import_test_util.h"

using namespace orvane;
using namespace orvane::stages;
using testing_support::At;
using testing_support::kAbsent;
using testing_support::expect_at;
using testing_support::expect_failure;

namespace {

// One row for run(). Rows usually hold values such as fps 24 or an empty video_prompts map, which
// keep unrelated defaults from adding fixes of their own.
struct Case {
  const char* what;
  std::string in;
  // The complete list in order, not a selection. An empty list does not mean that the data stayed
  // the same: a storyboard_shots text is dropped, and camera_language becomes camera, without a
  // report.
  std::vector<std::string> fixes;
  // Pairs of a path and the JSON text expected there. The empty path stands for the whole record,
  // and kAbsent for a key that must not exist.
  std::vector<At> want;
};

// Shared by the table tests. A wrong fix list does not stop the loop, so the label in c.what is
// what tells which row went wrong.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Each row gets its own record because normalizing writes into it; the row itself stays const.
    Json data = parse_json(c.in);
    const FixList fixes = normalize_prompt_data(data);
    EXPECT_EQ(fixes, c.fixes) << c.what;
    expect_at(data, c.want, c.what);
  }
}

// Repeats one character that takes three bytes in UTF-8, so limits counted in characters can be
// told from limits counted in bytes. A description of chars(60) must give a location of chars(50),
// which is 150 bytes rather than 50.
std::string chars(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "字";
  return s;
}

// Opening of the three-view prompt made from a character's appearance. It ends in a comma and a
// space, so the appearance follows without a further separator.
const char* const kHead =
    "photorealistic character reference photo, real person turnaround, live-action casting "
    "photo, single person one person only, same person three times, identical face identical "
    "clothes, front view side view back view exactly 3 panels, three equal columns triptych "
    "layout, side by side left to right, white background, full body standing, consistent "
    "design, east asian facial features, NOT 3D render, NOT CGI, NOT cartoon, NOT anime, NOT "
    "illustration, NOT pixar, NOT chibi, NOT multiple people, NOT group photo, NOT 4 views, NOT "
    "6 views, NOT different persons, NO extra figures, ";
// Tail for a scene prompt that has neither the empty-scene words nor the no-text words. It starts
// with a comma because an ASCII full stop at the end of the prompt is removed first: "A quiet
// room." becomes "A quiet room, no people, ...". The full-width stop in "客厅。" is kept. A prompt
// that already has one half gets just the other, so those rows spell their tail out.
const char* const kFull =
    ", no people, empty scene, unoccupied, no text, no words, no letters, no watermark, no "
    "subtitles";

// The map inside the list carries a key that would be renamed at the top level. It must stay,
// which shows that a list is not searched for outlines.
TEST(OutlineNormalize, NotAMapIsLeftAlone) {
  Json data = parse_json(R"([{"storyboard_shots": []}])");
  EXPECT_TRUE(normalize_prompt_data(data).empty());
  EXPECT_EQ(dump_stream(data), R"([{"storyboard_shots": []}])");
}

// Where shots and video prompts stand, and video prompts made from storyboard shots.
TEST(OutlineNormalize, LayoutAndGeneratedVideoPrompts) {
  // Moved shots also pass through the later steps, which is why the shot S1-1 comes out with
  // scene_id "S1". Video prompts are generated before missing durations are filled in. A shot
  // without duration_sec gives a prompt with 5, but a null one is copied as null, and the
  // storyboard's own null turns into 5 afterwards. Generation depends on the video_prompts key
  // being absent, so a null value there prevents it. When the proper key exists, the variant keys
  // beside it are neither merged nor removed.
  run({
      {"storyboard_shots as a list",
       R"({"storyboard_shots": [{"shot_id": "S1-1", "duration_sec": 6}], "video_prompts": {"shots": []}, "fps": 24})",
       {"storyboard_shots→storyboard.shots（1个镜头）"},
       {{"", R"({"video_prompts": {"shots": []}, "fps": 24, "storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 6, "scene_id": "S1"}]}})"}}},
      {"storyboard_shots as a map",
       R"({"storyboard_shots": {"shots": []}, "video_prompts": {"shots": []}, "fps": 24})",
       {"storyboard_shots→storyboard"},
       {{"", R"({"video_prompts": {"shots": []}, "fps": 24, "storyboard": {"shots": []}})"}}},
      {"variants beside the proper keys stay",
       R"({"storyboard": {"shots": []}, "storyboard_shots": [1], "shots": [2], "video_prompts": {"shots": []}, "video_prompts_shots": [3], "fps": 24})",
       {},
       {{"", R"({"storyboard": {"shots": []}, "storyboard_shots": [1], "shots": [2], "video_prompts": {"shots": []}, "video_prompts_shots": [3], "fps": 24})"}}},
      {"storyboard_shots of another kind is dropped", R"({"storyboard_shots": "S1-1", "fps": 24})",
       {}, {{"", R"({"fps": 24})"}}},
      {"top-level shots",
       R"({"shots": [{"shot_id": "S1-1", "duration_sec": 6}], "video_prompts": {"shots": []}, "fps": 24})",
       {"顶层shots→storyboard.shots（1个镜头）"},
       {{"/storyboard/shots/0/shot_id", R"("S1-1")"}, {"/shots", kAbsent}}},
      {"a storyboard list becomes a map and gives the video prompts",
       R"({"storyboard": [{"shot_id": "S1-1", "duration_sec": 6, "action": "走", "storyboard_image_prompt": "img"}], "fps": 24})",
       {"storyboard数组→storyboard.shots", "自动生成video_prompts（1个镜头）"},
       {{"", R"({"storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 6, "action": "走", "storyboard_image_prompt": "img", "scene_id": "S1"}]}, "fps": 24,
                "video_prompts": {"shots": [{"shot_id": "S1-1", "shot_mode": "cut", "duration_sec": 6, "image_prompt": "img", "video_prompt": "走", "dialogue_in_video": []}]}})"}}},
      {"generated from map shots only, with defaults; a null duration stays",
       R"({"storyboard": {"shots": [{"shot_id": "S1-1"}, "x", {"shot_id": "S1-2", "duration_sec": null, "shot_mode": "anchor"}]}, "fps": 24})",
       {"自动生成video_prompts（2个镜头）", "shot S1-1: duration_sec 默认设为5",
        "shot S1-2: duration_sec 默认设为5"},
       {{"/video_prompts/shots", R"([{"shot_id": "S1-1", "shot_mode": "cut", "duration_sec": 5, "image_prompt": "", "video_prompt": "", "dialogue_in_video": []},
                                    {"shot_id": "S1-2", "shot_mode": "anchor", "duration_sec": null, "image_prompt": "", "video_prompt": "", "dialogue_in_video": []}])"},
        {"/storyboard/shots/2/duration_sec", "5"}}},
      {"video_prompts null is not generated",
       R"({"storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 6}]}, "video_prompts": null, "fps": 24})",
       {}, {{"/video_prompts", "null"}}},
      {"video_prompts_shots as a list",
       R"({"video_prompts_shots": [{"shot_id": "a"}, {"shot_id": "b"}], "fps": 24})",
       {"video_prompts_shots→video_prompts.shots（2个镜头，保留LLM原始内容）"},
       {{"", R"({"fps": 24, "video_prompts": {"shots": [{"shot_id": "a"}, {"shot_id": "b"}]}})"}}},
      {"video_prompts_shots as a map", R"({"video_prompts_shots": {"shots": []}, "fps": 24})",
       {"video_prompts_shots→video_prompts"}, {{"", R"({"fps": 24, "video_prompts": {"shots": []}})"}}},
      {"video_prompts as a list keeps its place", R"({"video_prompts": [{"shot_id": "a"}], "fps": 24})",
       {"video_prompts数组→video_prompts.shots"},
       {{"", R"({"video_prompts": {"shots": [{"shot_id": "a"}]}, "fps": 24})"}}},
  });
}

// Roles, tags, three-view prompts and the element lists renamed to the tags.
TEST(OutlineNormalize, Characters) {
  // Here the tail is the no-text half alone. The empty-scene words of kFull belong to scene
  // prompts and would contradict a prompt that shows a person.
  const std::string three_view = std::string(kHead) +
                                 "短发，蓝衣, no text, no words, no letters, no watermark, no subtitles";
  // A missing role is looked up in the asset summary first, skipping blank roles, and then read
  // from the tag; the summary's 'villain' still goes through the keywords and ends as '反派'. Once
  // tags are settled, old tags and names in elements_in_shot are replaced and repeats dropped. For
  // 小明, whose tag goes from '配角' to '主角', the list 配角, 小明, 道具剑 becomes 主角, 道具剑. A text in place of
  // a name list counts by characters, so "甲乙" names 甲 and gives 2 of 2 shots.
  run({
      {"role from the asset summary, then by keyword",
       R"({"characters": [{"name": "黑影"}], "asset_summary": {"characters_list": [{"name": "别人", "role": "主角"}, {"name": "黑影", "role": ""}, {"name": "黑影", "role": "villain"}]}, "fps": 24})",
       {"characters[0](黑影) role 从 asset_summary.characters_list 同步: 'villain'",
        "characters[0](黑影) role 关键词匹配: 'villain'→'反派'", "characters[0](黑影) tag: ''→'反派'"},
       {{"/characters/0", R"({"name": "黑影", "role": "反派", "tag": "反派"})"}}},
      {"role from a tag that is kept",
       R"({"characters": [{"name": "黑衣人", "tag": "群像B"}], "storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 6, "elements_in_shot": ["黑衣人", "刀"]}]}, "video_prompts": {"shots": []}, "fps": 24})",
       {"characters[0](黑衣人) role 从 tag '群像B' 反推: '群众'"},
       {{"/characters/0", R"({"name": "黑衣人", "tag": "群像B", "role": "群众"})"},
        {"/storyboard/shots/0/elements_in_shot", R"(["群像B", "刀"])"}}},
      {"keywords, the English table and other kinds",
       R"({"characters": [{"name": "甲", "role": "Lead", "tag": "T1"}, {"name": "乙", "role": "bystander_vendor", "tag": "T2"},
                          {"name": "丙", "role": "Mentor", "tag": "T3"}, {"name": "丁", "role": "老大·反派", "tag": "T4"},
                          {"name": "戊", "role": 7, "tag": "T5"}, {"name": "己", "role": "路人甲", "tag": "T6"}], "fps": 24})",
       {"characters[0](甲) role 关键词匹配: 'Lead'→'主角'", "characters[1].role: 'bystander_vendor'→'配角'",
        "characters[2].role: 'Mentor'→'配角'", "characters[3](丁) role 关键词匹配: '老大·反派'→'反派'",
        "characters[5](己) role 关键词匹配: '路人甲'→'群众'"},
       {{"/characters/4/role", "7"}, {"/characters/5/role", R"("群众")"}}},
      {"tags in list order: protagonists and antagonists counted, crowd marked",
       R"({"characters": [{"name": "甲", "role": "主角"}, {"name": "乙", "role": "配角"}, {"name": "丙", "role": "主角"},
                          {"name": "丁", "role": "反派"}, {"name": "众", "role": "群众", "is_crowd": true}, {"name": "戊", "role": "反派"}],
           "storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 6, "characters_in_shot": ["丁"], "elements_in_shot": ["丁"]},
                                    {"shot_id": "S1-2", "duration_sec": 6, "characters_in_shot": ["戊"], "elements_in_shot": ["戊", "剑"]}]},
           "video_prompts": {"shots": []}, "fps": 24})",
       {"characters[0](甲) tag: ''→'主角'", "characters[1](乙) tag: ''→'配角A'",
        "characters[2](丙) tag: ''→'主角B'", "characters[3](丁) tag: ''→'反派'",
        "characters[4](众) tag: ''→'群像A'", "characters[5](戊) tag: ''→'反派B'"},
       {{"/storyboard/shots/0/elements_in_shot", R"(["反派"])"},
        {"/storyboard/shots/1/elements_in_shot", R"(["反派B", "剑"])"}}},
      {"a bare role word as tag: re-tagged, the old tag and the name renamed once",
       R"({"characters": [{"name": "小明", "role": "主角", "tag": "配角"}], "storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 6, "elements_in_shot": ["配角", "小明", "道具剑"]}]}, "video_prompts": {"shots": []}, "fps": 24})",
       {"characters[0](小明) tag: '配角'→'主角'"},
       {{"/characters/0/tag", R"("主角")"},
        {"/storyboard/shots/0/elements_in_shot", R"(["主角", "道具剑"])"}}},
      {"a crowd role without the mark gets a supporting tag",
       R"({"characters": [{"name": "路人", "role": "群众"}], "fps": 24})",
       {"characters[0](路人) tag: ''→'配角A'"}, {}},
      {"three-view prompts: kept when set, made from the appearance",
       R"({"characters": [{"name": "甲", "role": "主角", "tag": "主角", "three_view_prompt": "keep", "appearance": "tall"},
                          {"name": "乙", "role": "配角", "tag": "配角A", "appearance": ""},
                          {"name": "丙", "role": "配角", "tag": "配角B", "appearance": "短发，蓝衣"}], "fps": 24})",
       {"characters[0](甲) tag: '主角'→'主角'",
        "characters[2](丙) three_view_prompt 从 appearance 补全(V6.2.5单人三视角铁律)"},
       {{"/characters/0/three_view_prompt", R"("keep")"}, {"/characters/1/three_view_prompt", kAbsent},
        {"/characters/2/three_view_prompt", dump_stream(Json(three_view))}}},
      {"entries that are no map keep their place in the index",
       R"({"characters": ["x", {"name": "乙"}], "fps": 24})",
       {"characters[1](乙) role 缺失且无法推断，默认设为'配角'", "characters[1](乙) tag: ''→'配角A'"},
       {{"/characters/0", R"("x")"}}},
      {"an empty character list touches nothing",
       R"({"characters": [], "storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 6, "elements_in_shot": ["配角", "小明"]}]}, "video_prompts": {"shots": []}, "fps": 24})",
       {}, {{"/storyboard/shots/0/elements_in_shot", R"(["配角", "小明"])"}}},
      {"characters that are no list: no names become tags",
       R"({"characters": {"name": "小明"}, "storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 6, "elements_in_shot": ["小明", "小明"]}]}, "video_prompts": {"shots": []}, "fps": 24})",
       {}, {{"/storyboard/shots/0/elements_in_shot", R"(["小明", "小明"])"}, {"/characters", R"({"name": "小明"})"}}},
      {"a text in place of a shot's names is walked by characters",
       R"({"characters": [{"name": "甲", "role": "Mentor"}], "storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 6, "characters_in_shot": "甲乙"},
                                                                                  {"shot_id": "S1-2", "duration_sec": 6, "characters_in_shot": ["甲"]}]},
           "video_prompts": {"shots": []}, "fps": 24})",
       {"characters[0](甲) role 出场频次推断: 'Mentor'→'主角'（出场2/2镜）", "characters[0](甲) tag: ''→'主角'"},
       {{"/storyboard/shots/0/character_views", "[]"}}},
  });
}

// Frequency: at least 2 shots and at least 0.3 of the counted shots.
TEST(OutlineNormalize, FrequentCharactersBecomeProtagonists) {
  // One setup for the threshold: how many shots there are, how many of them name 甲, the role given
  // beforehand, and the single fix expected.
  struct Freq {
    int shots;
    int listed;
    const char* role;  // "" for none
    std::string fix;
  };
  // The rows sit on both sides of the two limits. 3 of 10 is exactly 0.3 and passes, while 2 of 10
  // has enough shots but a share of 0.2. 2 of 5 passes with 0.4, and 1 of 2 fails on the count
  // despite its share of 0.5. An unknown role such as Mentor is tested in the same way but
  // reported in other words, and below the threshold it is mapped to '配角'.
  const std::vector<Freq> cases = {
      {10, 3, "", "characters[0](甲) role 缺失，出场频次推断: →'主角'（出场3/10镜）"},
      {10, 2, "", "characters[0](甲) role 缺失且无法推断，默认设为'配角'"},
      {5, 2, "", "characters[0](甲) role 缺失，出场频次推断: →'主角'（出场2/5镜）"},
      {2, 1, "", "characters[0](甲) role 缺失且无法推断，默认设为'配角'"},
      {10, 3, "Mentor", "characters[0](甲) role 出场频次推断: 'Mentor'→'主角'（出场3/10镜）"},
      {10, 2, "Mentor", "characters[0].role: 'Mentor'→'配角'"},
  };
  for (const auto& c : cases) {
    // The tag T is already set and is no role word, so it gives no hint about the role and adds no
    // fix. The empty video_prompts map keeps prompts from being generated.
    Json data = parse_json(R"({"characters": [{"name": "甲", "tag": "T"}], "video_prompts": {"shots": []}, "fps": 24})");
    // Without a role the key is left out rather than set to an empty text, so these rows test a
    // role that is truly absent.
    if (*c.role) data["characters"][0]["role"] = c.role;
    Json shots = Json::array();
    for (int i = 0; i < c.shots; ++i) {
      // 乙 appears in each shot, so the shots without 甲 still hold a name and count towards the
      // total. 乙 is not in the character list and gets no fix.
      Json s = parse_json(R"({"duration_sec": 6, "characters_in_shot": ["乙"]})");
      // The ids already have the scene-number form that is kept, so no renumbering shows up among
      // the fixes.
      s["shot_id"] = "S1-" + std::to_string(i + 1);
      // The first shot names 甲 with spaces around it. Only if names are trimmed does the row with
      // 3 of 10 reach its count; otherwise it would stop at 2 of 10 and fall to the default role.
      if (i < c.listed) s["characters_in_shot"].push_back(i == 0 ? " 甲 " : "甲");
      shots.push_back(s);
    }
    // The parsed text has no storyboard, so indexing creates the map. The list is put in once it
    // is complete.
    data["storyboard"]["shots"] = shots;
    const FixList fixes = normalize_prompt_data(data);
    const std::string what = std::to_string(c.listed) + "/" + std::to_string(c.shots) + " " + c.role;
    // A list with exactly one entry: a second fix from any other step would fail the row as well.
    EXPECT_EQ(fixes, FixList{c.fix}) << what;
  }
}

TEST(OutlineNormalize, CountsPastTwentySixSwitchToNumbers) {
  // A role, whether its characters carry the crowd mark, and the tags expected at four positions
  // around the end of the alphabet.
  struct Kind {
    const char* role;
    bool crowd;
    std::vector<std::string> tags;  // of the 1st, 2nd, 26th and 27th
  };
  // The first protagonist and the first antagonist get the bare word, so their letters start with
  // B for the second. Supporting and crowd tags start with A. In both schemes the letter follows
  // the position, which makes the 26th Z, and from the 27th on the position itself is written as a
  // number.
  const std::vector<Kind> kinds = {
      {"主角", false, {"主角", "主角B", "主角Z", "主角27"}},
      {"反派", false, {"反派", "反派B", "反派Z", "反派27"}},
      {"配角", false, {"配角A", "配角B", "配角Z", "配角27"}},
      {"群众", true, {"群像A", "群像B", "群像Z", "群像27"}},
  };
  for (const auto& k : kinds) {
    // There is no storyboard, so a character cannot be promoted by how often it appears and the
    // given role decides the tag.
    Json data = parse_json(R"({"characters": [], "fps": 24})");
    for (int i = 0; i < 27; ++i) {
      Json c = Json::object();
      c["name"] = "人" + std::to_string(i);
      c["role"] = k.role;
      // The role word alone is not enough for a crowd tag. Without this mark the 群众 characters
      // would be tagged as supporting ones, as the row for 路人 above shows.
      if (k.crowd) c["is_crowd"] = true;
      data["characters"].push_back(c);
    }
    normalize_prompt_data(data);
    // Read after the call, so these are the finished tags. Indexes 0, 1, 25 and 26 are the 1st,
    // 2nd, 26th and 27th characters.
    const auto& cs = data["characters"];
    const std::vector<std::string> got = {cs[0]["tag"].get<std::string>(), cs[1]["tag"].get<std::string>(),
                                          cs[25]["tag"].get<std::string>(), cs[26]["tag"].get<std::string>()};
    EXPECT_EQ(got, k.tags)
        << k.role;
  }
}

// Scenes, shot ids, timing, video-prompt dialogue, fps and art style.
TEST(OutlineNormalize, ScenesShotsAndTiming) {
  // Shot ids are counted per scene. 'a' in S1 becomes S1-1, the valid S1-2 is kept and counted,
  // and a shot with neither id nor scene falls into S1 as S1-3. Video prompts follow the renaming
  // through the old ids: with x1 and x2 renamed to S1-1 and S1-2, a reversed prompt list still
  // keeps P2 with S1-2. Ids are copied by position when the lists are equally long and the
  // prompts' ids name no shot. Dialogue is matched after that, by the new ids.
  run({
      {"a scene after an entry that is no map is the second",
       R"({"scenes": ["x", {"name": "客厅", "image_prompt": "A quiet room."}], "fps": 24})",
       {"scenes[1](客厅) tag: ''→'场景B'", "scenes[1] image_prompt补充空场景约束"},
       {{"/scenes/1", (std::string(R"({"name": "客厅", "image_prompt": "A quiet room)") + kFull +
                       R"(", "tag": "场景B", "location": "客厅", "time": ""})")}}},
      {"tags and the constraint markers in any case",
       R"({"scenes": [{"tag": "A", "name": "甲", "image_prompt": "No People, NO TEXT"},
                      {"tag": "场景X", "image_prompt": "empty scene"},
                      {"tag": "场景1", "image_prompt": "street, no people..", "time_of_day": "夜"}], "fps": 24})",
       {"scenes[0](甲) tag: 'A'→'场景A'", "scenes[1] image_prompt补充no text约束",
        "scenes[2] image_prompt补充no text约束"},
       {{"/scenes/0/image_prompt", R"("No People, NO TEXT")"},
        {"/scenes/1/image_prompt", R"("empty scene, no text, no words, no letters, no watermark, no subtitles")"},
        {"/scenes/2/image_prompt", R"("street, no people, no text, no words, no letters, no watermark, no subtitles")"},
        {"/scenes/1/location", R"("")"}, {"/scenes/2/time", R"("夜")"}}},
      {"person words as written, and prompts from the description",
       R"({"scenes": [{"tag": "场景A", "image_prompt": "a street with many cars"},
                      {"tag": "场景B", "image_prompt": "Person at the door, no text."},
                      {"tag": "场景C", "description": "客厅。"}], "fps": 24})",
       {"⚠️ scenes[0]() image_prompt含人物描述，建议改为空场景", "scenes[0] image_prompt补充空场景约束",
        "scenes[1] image_prompt补充空场景约束", "scenes[2]() image_prompt 从 description 补全"},
       {{"/scenes/0/image_prompt", (std::string(R"("a street with many cars)") + kFull + "\"")},
        {"/scenes/1/image_prompt", R"("Person at the door, no text, no people, empty scene, unoccupied")"},
        {"/scenes/2/image_prompt", (std::string(R"("客厅。)") + kFull + "\"")},
        {"/scenes/2/location", R"("客厅。")"}}},
      {"location from the first 50 characters of the description",
       R"({"scenes": [{"tag": "场景A", "image_prompt": "no people, no text", "description": ")" + chars(60) + R"("}], "fps": 24})",
       {}, {{"/scenes/0/location", ("\"" + chars(50) + "\"")}}},
      {"shot ids per scene, from the shot id, generated",
       R"({"storyboard": {"shots": [{"shot_id": "a", "scene_id": "S1", "duration_sec": 6}, {"shot_id": "b", "scene_id": "S2", "duration_sec": 6},
                                    {"shot_id": "S1-2", "scene_id": "S1", "duration_sec": 6}, {"shot_id": "S3_2", "duration_sec": 6},
                                    {"shot_id": "s3_2", "duration_sec": 6}, {"duration_sec": 0}, {"shot_id": "S１_1", "duration_sec": 6}]},
           "video_prompts": {"shots": []}, "fps": 24})",
       {"shot_id: 'a'→'S1-1'", "shot_id: 'b'→'S2-1'", "shot_id: 'S3_2'→'S3-1'",
        "shot ?: duration_sec 默认设为5", "shot_id 自动生成: S1-3", "shot_id: 'S１_1'→'S１-1'"},
       {{"/storyboard/shots/3/scene_id", R"("S3")"},
        {"/storyboard/shots/4", R"({"shot_id": "s3_2", "duration_sec": 6})"},
        {"/storyboard/shots/5", R"({"duration_sec": 5, "shot_id": "S1-3"})"},
        {"/storyboard/shots/6/scene_id", R"("S１")"}}},
      {"camera, element tags, character views",
       R"({"characters": [{"name": "小明", "role": "主角", "tag": "主角A", "three_view_prompt": "p"}, {"name": "小红", "role": "配角", "tag": "配角A", "three_view_prompt": "p"}],
           "storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 6, "camera_language": "push in", "elements_in_shot": ["小明", "主角A", "小明", "小红"], "characters_in_shot": ["小明", "小红"]},
                                    {"shot_id": "S1-2", "duration_sec": 6, "camera": "", "camera_language": "pan", "characters_in_shot": null}]},
           "video_prompts": {"shots": []}, "fps": 24})",
       {},
       {{"/storyboard/shots/0", R"({"shot_id": "S1-1", "duration_sec": 6, "elements_in_shot": ["主角A", "配角A"], "characters_in_shot": ["小明", "小红"], "scene_id": "S1", "camera": "push in",
                                    "character_views": [{"name": "小明", "view": "front"}, {"name": "小红", "view": "front"}]})"},
        {"/storyboard/shots/1", R"({"shot_id": "S1-2", "duration_sec": 6, "camera": "pan", "camera_language": "pan", "characters_in_shot": null, "scene_id": "S1", "character_views": []})"}}},
      {"dialogue_list renamed, then timed",
       R"({"storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 6, "dialogue_list": [{"line": "一"}]}]}, "video_prompts": {"shots": []}, "fps": 24})",
       {"storyboard S1-1 dialogue_list→dialogue", "shot S1-1 dialogue自动分配时序"},
       {{"/storyboard/shots/0", R"({"shot_id": "S1-1", "duration_sec": 6, "dialogue": [{"line": "一", "start_sec": 1.0, "end_sec": 2.0}], "scene_id": "S1"})"}}},
      {"text extraction then timing",
       R"({"storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 6}, {"shot_id": "S1-2", "duration_sec": 6}]},
           "video_prompts": {"shots": [{"shot_id": "S1-1", "video_prompt": "小明说：“你好。”"}, {"shot_id": "S1-2", "video_prompt": "他说他说：“好” 然后 小红 说:　'走吧'"}]}, "fps": 24})",
       {"video_prompts S1-1 dialogue_in_video 从 video_prompt 文本提取（1条）", "video_prompts S1-1 dialogue_in_video 自动分配时序",
        "video_prompts S1-2 dialogue_in_video 从 video_prompt 文本提取（2条）", "video_prompts S1-2 dialogue_in_video 自动分配时序"},
       {{"/video_prompts/shots/0/dialogue_in_video", R"([{"speaker": "小明", "line": "你好。", "start_sec": 1.0, "end_sec": 2.0}])"},
        {"/video_prompts/shots/1/dialogue_in_video", R"([{"speaker": "他说他", "line": "好", "start_sec": 1.0, "end_sec": 2.0}, {"speaker": "小红", "line": "走吧", "start_sec": 2.5, "end_sec": 3.5}])"}}},
      {"lists of other lengths keep their ids and match by id",
       R"({"storyboard": {"shots": [{"shot_id": "a", "scene_id": "S1", "duration_sec": 6, "dialogue": [{"line": "一"}]}, {"shot_id": "b", "scene_id": "S1", "duration_sec": 6, "dialogue": [{"line": "二"}]},
                                    {"shot_id": "c", "scene_id": "S1", "duration_sec": 6}]},
           "video_prompts": {"shots": [{"shot_id": "a"}, {"shot_id": "S1-2"}]}, "fps": 24})",
       {"shot_id: 'a'→'S1-1'", "shot S1-1 dialogue自动分配时序", "shot_id: 'b'→'S1-2'", "shot S1-2 dialogue自动分配时序",
        "shot_id: 'c'→'S1-3'", "video_prompts S1-2 dialogue_in_video 从 storyboard 同步（1条）"},
       {{"/video_prompts/shots/0", R"({"shot_id": "a"})"},
        {"/video_prompts/shots/1", R"({"shot_id": "S1-2", "dialogue_in_video": [{"line": "二", "start_sec": 1.0, "end_sec": 2.0}]})"}}},
      {"a reversed list keeps each prompt with its shot",
       R"({"storyboard": {"shots": [{"shot_id": "x1", "scene_id": "S1", "duration_sec": 6, "dialogue": [{"line": "一"}]}, {"shot_id": "x2", "scene_id": "S1", "duration_sec": 6, "dialogue": [{"line": "二二"}]}]},
           "video_prompts": {"shots": [{"shot_id": "x2", "video_prompt": "P2"}, {"shot_id": "x1", "video_prompt": "P1"}]}, "fps": 24})",
       {"shot_id: 'x1'→'S1-1'", "shot S1-1 dialogue自动分配时序", "shot_id: 'x2'→'S1-2'", "shot S1-2 dialogue自动分配时序",
        "video_prompts S1-2 dialogue_in_video 从 storyboard 同步（1条）", "video_prompts S1-1 dialogue_in_video 从 storyboard 同步（1条）"},
       {{"/video_prompts/shots/0", R"({"shot_id": "S1-2", "video_prompt": "P2", "dialogue_in_video": [{"line": "二二", "start_sec": 1.0, "end_sec": 2.0}]})"},
        {"/video_prompts/shots/1", R"({"shot_id": "S1-1", "video_prompt": "P1", "dialogue_in_video": [{"line": "一", "start_sec": 1.0, "end_sec": 2.0}]})"}}},
      {"ids naming no shot are copied by position",
       R"({"storyboard": {"shots": [{"shot_id": "x1", "scene_id": "S1", "duration_sec": 6}, {"shot_id": "x2", "scene_id": "S1", "duration_sec": 6}]},
           "video_prompts": {"shots": [{"shot_id": "p"}, {"video_prompt": "q"}]}, "fps": 24})",
       {"shot_id: 'x1'→'S1-1'", "shot_id: 'x2'→'S1-2'"},
       {{"/video_prompts/shots", R"([{"shot_id": "S1-1"}, {"video_prompt": "q", "shot_id": "S1-2"}])"}}},
      {"generated video prompts share the storyboard's dialogue: timed once",
       R"({"storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 6, "dialogue": [{"speaker": "甲", "line": "你好"}]}]}, "fps": 24})",
       {"自动生成video_prompts（1个镜头）", "shot S1-1 dialogue自动分配时序"},
       {{"/storyboard/shots/0/dialogue", R"([{"speaker": "甲", "line": "你好", "start_sec": 1.0, "end_sec": 2.0}])"},
        {"/video_prompts/shots/0/dialogue_in_video", R"([{"speaker": "甲", "line": "你好", "start_sec": 1.0, "end_sec": 2.0}])"}}},
      {"without storyboard shots the video prompts keep their dialogue",
       R"({"storyboard": {"shots": []}, "video_prompts": {"shots": [{"shot_id": "v", "dialogue_list": [{"line": "a"}], "video_prompt": "甲说：“走”"}]}, "fps": 24})",
       {"video_prompts v dialogue_list→dialogue_in_video"},
       {{"/video_prompts/shots/0", R"({"shot_id": "v", "video_prompt": "甲说：“走”", "dialogue_in_video": [{"line": "a"}]})"}}},
      {"fps default and art-style alias", R"({"art_style": "漫画"})",
       {"fps默认设为16", "art_style: '漫画'→'anime'"}, {{"", R"({"art_style": "anime", "fps": 16})"}}},
      {"a present fps and an unknown style stay", R"({"art_style": "Manhua", "fps": null})", {},
       {{"", R"({"art_style": "Manhua", "fps": null})"}}},
  });
}

// Lines last 0.1 s a character (1 to 4 s) with 0.5 s between them, from 1.0 s; a list with
// a start time is left alone.
TEST(OutlineNormalize, LineTiming) {
  // Builds dialogue from line lengths alone, with no start times, so the timing step has to fill
  // in the whole list.
  auto lines = [](std::vector<size_t> lengths) {
    Json l = Json::array();
    for (size_t n : lengths) {
      Json d = Json::object();
      d["line"] = chars(n);
      l.push_back(d);
    }
    return l;
  };
  Json data = parse_json(R"({"storyboard": {"shots": []}, "video_prompts": {"shots": []}, "fps": 24})");
  // The reference is used again after normalizing. That works because the shots already stand in
  // their proper place and are edited there, not moved to another key.
  auto& shots = data["storyboard"]["shots"];
  // Covers both limits. 5 characters would last 0.5 s and are raised to 1 s, giving 1.0-2.0. After
  // the gap, 25 last 2.5 s, giving 2.5-5.0. 50 are cut from 5 s to 4 s, giving 5.5-9.5, and 12
  // last 1.2 s, giving 10.0-11.2. The shot's 6 seconds do not limit the times.
  shots.push_back({{"shot_id", "S1-1"}, {"duration_sec", 6}, {"dialogue", lines({5, 25, 50, 12})}});
  // Seven equal lines of 1.3 s, each starting 1.8 s after the one before, so the last runs from
  // 11.8 to 13.1. Repeated additions of such fractions can leave long decimals in floating point,
  // and the expected text allows one decimal place.
  shots.push_back({{"shot_id", "S1-2"}, {"duration_sec", 6}, {"dialogue", lines({13, 13, 13, 13, 13, 13, 13})}});
  // A start of 0 counts as a start time, so the list is left alone and the second line stays
  // without times.
  shots.push_back({{"shot_id", "S1-3"}, {"duration_sec", 6}, {"dialogue", parse_json(R"([{"line": "a", "start_sec": 0}, {"line": "b"}])")}});
  // A null start does not count as a start time. The plain text entry is passed over and takes up
  // no time, and the entry without a line still gets the minimum of 1 s.
  shots.push_back({{"shot_id", "S1-4"}, {"duration_sec", 6}, {"dialogue", parse_json(R"(["旁白", {"line": "x", "start_sec": null}, {}])")}});
  const FixList fixes = normalize_prompt_data(data);
  // S1-3 is missing here because a list that already has a start time is not reported either.
  EXPECT_EQ(fixes, (FixList{"shot S1-1 dialogue自动分配时序", "shot S1-2 dialogue自动分配时序",
                            "shot S1-4 dialogue自动分配时序"}));
  // Writes a shot's times as one text for comparison. An absent time prints as null, just like a
  // stored null, and entries that are no map are left out.
  auto times = [&](size_t shot) {
    std::string out;
    for (const auto& d : shots[shot]["dialogue"])
      if (d.is_object()) out += dump_stream(d.value("start_sec", Json())) + "-" + dump_stream(d.value("end_sec", Json())) + " ";
    return out;
  };
  EXPECT_EQ(times(0), "1.0-2.0 2.5-5.0 5.5-9.5 10.0-11.2 ");
  EXPECT_EQ(times(1), "1.0-2.3 2.8-4.1 4.6-5.9 6.4-7.7 8.2-9.5 10.0-11.3 11.8-13.1 ");
  EXPECT_EQ(times(2), "0-null null-null ");
  // Two ranges for three entries, with the first one starting at 1.0, since the text entry before
  // it neither prints nor moves the clock.
  EXPECT_EQ(times(3), "1.0-2.0 2.5-3.5 ");
}

// A value a step cannot handle fails the whole call; the record keeps what was done.
TEST(OutlineNormalize, BadValuesFailTheWholeStep) {
  // An input that makes the call fail, the kind of error expected, and the values the record must
  // hold after the failure.
  struct Fail {
    const char* what;
    std::string in;
    const char* kind;
    std::vector<At> want;
  };
  // The values left behind show how far the work had come. Characters are finished one by one: 甲
  // has its role and tag while 乙, whose null tag fails, is untouched. The fps default comes late,
  // so it is absent after a character or shot failure, but it is already 16 when the art style
  // fails. In the shared dialogue the first line's times appear under both the storyboard and the
  // video prompts, although the second line fails.
  const std::vector<Fail> cases = {
      {"a tag that is null where the role is read from it",
       R"({"characters": [{"name": "甲"}, {"name": "乙", "tag": null}]})", "AttributeError",
       {{"/characters", R"([{"name": "甲", "role": "配角", "tag": "配角A"}, {"name": "乙", "tag": null}])"}, {"/fps", kAbsent}}},
      {"an appearance that is no text",
       R"({"characters": [{"name": "甲", "role": "主角", "appearance": 5}]})", "TypeError",
       {{"/characters/0", R"({"name": "甲", "role": "主角", "appearance": 5, "tag": "主角"})"}}},
      {"a name that is a list, used as a table key",
       R"({"characters": [{"name": ["甲"], "role": "主角", "tag": "T"}]})", "TypeError", {}},
      {"an element that is a list",
       R"({"characters": [{"name": "甲", "role": "主角", "tag": "T"}], "storyboard": {"shots": [{"shot_id": "S1-1", "elements_in_shot": [["x"]]}]}, "video_prompts": {"shots": []}})",
       "TypeError", {{"/storyboard/shots/0", R"({"shot_id": "S1-1", "elements_in_shot": [["x"]]})"}, {"/fps", kAbsent}}},
      {"storyboard shots that are null",
       R"({"characters": [{"name": "甲", "role": "主角", "tag": "T"}], "storyboard": {"shots": null}})", "TypeError",
       {{"/video_prompts", kAbsent}}},
      {"a shot's names that are a number",
       R"({"characters": [{"name": "甲"}], "storyboard": {"shots": [{"shot_id": "S1-1", "characters_in_shot": 5}]}, "video_prompts": {"shots": []}})",
       "TypeError", {{"/characters/0", R"({"name": "甲"})"}}},
      {"a scene tag that is null", R"({"scenes": [{"tag": "场景A", "image_prompt": "no people, no text"}, {"tag": null}]})",
       "AttributeError", {{"/scenes/0/location", R"("")"}, {"/scenes/1", R"({"tag": null})"}}},
      {"a description that is a number cut for the location",
       R"({"scenes": [{"tag": "场景A", "image_prompt": "no people, no text", "description": 5}]})", "TypeError",
       {{"/scenes/0/location", kAbsent}}},
      {"a null shot id matched against the pattern",
       R"({"storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 6}, {"shot_id": null}]}, "video_prompts": {"shots": []}})",
       "TypeError", {{"/storyboard/shots/0/scene_id", R"("S1")"}, {"/storyboard/shots/1", R"({"shot_id": null})"}}},
      {"a dialogue line that is a number, in a shared list",
       R"({"storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 6, "dialogue": [{"line": "一"}, {"line": 5}]}]}})", "TypeError",
       {{"/storyboard/shots/0/dialogue", R"([{"line": "一", "start_sec": 1.0, "end_sec": 2.0}, {"line": 5}])"},
        {"/video_prompts/shots/0/dialogue_in_video", R"([{"line": "一", "start_sec": 1.0, "end_sec": 2.0}, {"line": 5}])"}}},
      {"a video prompt that is no text",
       R"({"storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 6}]}, "video_prompts": {"shots": [{"shot_id": "S1-1", "video_prompt": 3}]}})",
       "TypeError", {{"/fps", kAbsent}}},
      {"an art style that is a list", R"({"art_style": ["anime"]})", "TypeError", {{"/fps", "16"}}},
  };
  for (const auto& c : cases) {
    Json data = parse_json(c.in);
    // The lambda captures the record by reference, so the partial changes can be looked at
    // afterwards. Parsing stays outside, so that an error in the input text cannot pass for the
    // expected failure.
    expect_failure([&] { normalize_prompt_data(data); }, c.kind, c.what);
    // Checked after the failure, since there is no fix list to compare. The row with a list as a
    // name expects no particular values and tests just the kind of error.
    expect_at(data, c.want, c.what);
  }
}

}  // namespace
