// Derivation of asset records over a temporary project whose stage files each test writes:
// character sheets and scene images, the storyboard check, and the clips with their
// corrected continuity and dependencies.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "core/project_store.h"
#include "log_capture.h"
#include "production/assets/asset_model.h"
#include "production/assets/element_resolver.h"
#include "test_util.h"

namespace orvane::production {
namespace {

using testing_support::LogCapture;
using testing_support::TempFolder;

// Stands before the joined view texts when three_view_prompt is a map. A prompt given as plain
// text is used without it.
const std::string kPrefix = "角色三视图设定图，白色背景，同一人物正面、侧面、背面三个角度全身并排展示。";

// Tests write stage files through put() or put_raw(), call derive(), and reduce the records with
// lines() or pick one with clip(). The members depend on each other in declaration order: the
// store lives inside tmp and the resolver uses the store, so tmp must be declared first and
// resolver last.
class Derive : public ::testing::Test {
 protected:
  Derive() : store(tmp.path / "projects"), resolver(store, tmp.path / "projects", tmp.path / "assets") {}

  void put(const std::string& stage, const std::string& json) { store.save_stage("P1", stage, Json::parse(json)); }
  // Writes the text as it is, so a test can store content that is not valid JSON. The project
  // folder is created first because no stage may have been saved before.
  void put_raw(const std::string& stage, const std::string& text) {
    std::filesystem::create_directories(store.project_dir("P1"));
    testing_support::spit(store.stage_path("P1", stage), text);
  }
  // Without the resolver a null pointer is passed, the case in which clips get no recognised
  // elements.
  Json derive(const std::string& stage, bool with_resolver = true) {
    return derive_assets_from_stage("P1", stage, store, with_resolver ? &resolver : nullptr);
  }
  // kind|owner_ref|owner_display|prompt of each record.
  static std::vector<std::string> lines(const Json& records) {
    std::vector<std::string> out;
    for (const Json& r : records)
      out.push_back(r["kind"].get<std::string>() + "|" + r["owner_ref"].get<std::string>() + "|" +
                    r["owner_display"].get<std::string>() + "|" + r["prompt"].get<std::string>());
    return out;
  }
  // The record of a shot id.
  static Json clip(const Json& records, const std::string& shot) {
    for (const Json& r : records)
      if (r["kind"] == KIND_STORYBOARD_VIDEO && r["owner_ref"] == shot) return r;
    ADD_FAILURE() << "no clip " << shot;
    return Json::object();
  }

  TempFolder tmp;
  ProjectStore store;
  ElementResolver resolver;
};

// One row of the derivation table: the stage files to save, the stage to derive, and the records
// expected in the form of lines().
struct StageCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;
  const char* stage;
  std::vector<std::string> want;
};

// Covers the forms of a prompt. A map joins its non-empty texts, giving "F B" for the first; an
// all-empty map still yields a sheet with the prefix alone; an empty text or a missing prompt
// yields none.
const char kCharacters[] = R"({"characters": [
  {"name": "林小雨", "role": "主角", "tag": "主角A", "is_crowd": false,
   "three_view_prompt": {"front": "F", "side": "", "back": "B"}},
  {"name": "王强", "role": "", "three_view_prompt": {"front": "", "side": "", "back": ""}},
  {"name": "群众", "role": "群演", "is_crowd": true, "three_view_prompt": "一群路人"},
  {"name": "空", "three_view_prompt": ""},
  {"name": "无"}]})";
// S1 has no name and S4 a null one, so both are owned by their scene id. S2 is owned by its
// trimmed name. S3 has an empty prompt and gives no record.
const char kScenes[] = R"({"scenes": [
  {"scene_id": "S1", "image_prompt": "p1", "tag": "场景A"},
  {"scene_id": "S2", "name": "  雨夜街道", "image_prompt": "p2"},
  {"scene_id": "S3", "name": "空景", "image_prompt": ""},
  {"scene_id": "S4", "name": null, "image_prompt": "p4"}]})";

TEST_F(Derive, CharacterSheetsAndSceneImages) {
  // The display name adds the role in brackets, and drops the brackets when the role is empty, as
  // for 王强.
  const std::vector<std::string> sheets = {"character_image|林小雨|林小雨（主角）|" + kPrefix + "F B",
                                           "character_image|王强|王强|" + kPrefix,
                                           "character_image|群众|群众（群演）|一群路人"};
  // The display of S2 is the id, one joining blank and the untrimmed name with its two blanks,
  // hence three in a row. A scene owned by its id shows the id once.
  const std::vector<std::string> scene_images = {"scene_image|S1|S1|p1", "scene_image|雨夜街道|S2   雨夜街道|p2",
                                                 "scene_image|S4|S4|p4"};
  std::vector<std::string> both = sheets;
  both.insert(both.end(), scene_images.begin(), scene_images.end());
  const StageCase cases[] = {
      {"characters: sheets of a map, a text, an all-empty map", {{"characters", kCharacters}}, "characters", sheets},
      {"scenes: names trimmed, display keeps inner blanks", {{"scenes", kScenes}}, "scenes", scene_images},
      {"characters: sheets first, then scenes", {{"characters", kCharacters}, {"scenes", kScenes}}, "characters", both},
      {"characters missing: the scenes still derive", {{"scenes", kScenes}}, "characters", scene_images},
      {"characters empty: the scenes still derive", {{"characters", "{}"}, {"scenes", kScenes}}, "characters",
       scene_images},
      {"storyboard derives nothing", {{"characters", kCharacters}, {"storyboard", R"({"shots": []})"}}, "storyboard", {}},
      {"other stages read nothing", {{"characters", kCharacters}}, "outline", {}},
  };
  // Each case gets its own folder, since a stage file left from an earlier case would change what
  // is derived.
  for (const auto& c : cases) {
    TempFolder fresh;
    ProjectStore s(fresh.path);
    for (const auto& [stage, json] : c.files) s.save_stage("P1", stage, Json::parse(json));
    EXPECT_EQ(lines(derive_assets_from_stage("P1", c.stage, s, nullptr)), c.want) << c.what;
  }
}

// Records 0 to 2 are the character sheets and 3 to 5 the scene images, as deriving "characters"
// puts the sheets first.
TEST_F(Derive, RecordFields) {
  put("characters", kCharacters);
  put("scenes", kScenes);
  const Json r = derive("characters");
  EXPECT_EQ(r[0]["asset_id"], asset_id_for(KIND_CHARACTER_IMAGE, "林小雨"));
  EXPECT_EQ(r[0]["stage_source"], "characters");
  EXPECT_EQ(r[0]["view"], "");
  EXPECT_EQ(r[0]["extra"], (Json{{"tag", "主角A"}, {"is_crowd", false}}));
  // 王强 has neither tag nor is_crowd; both keys are still present, with an empty text and false.
  EXPECT_EQ(r[1]["extra"], (Json{{"tag", ""}, {"is_crowd", false}}));
  EXPECT_EQ(r[2]["extra"], (Json{{"tag", ""}, {"is_crowd", true}}));
  EXPECT_EQ(r[3]["asset_id"], asset_id_for(KIND_SCENE_IMAGE, "S1"));
  EXPECT_EQ(r[3]["stage_source"], "scenes");
  // The scene id is kept in extra because owner_ref holds the name when the scene has one.
  EXPECT_EQ(r[3]["extra"], (Json{{"tag", "场景A"}, {"scene_id", "S1"}}));
  EXPECT_EQ(r[4]["depends_on"], Json::array());
}

// A stage file that cannot be read is kept aside and told (the store's note); it then reads
// as missing, and the other stages still derive.
TEST_F(Derive, AnUnreadableStageIsKeptAsideOtherStagesAreNotRead) {
  put_raw("characters", "{not json");
  put("scenes", kScenes);
  // The three records are the scene images; the broken characters file adds none and does not stop
  // them.
  EXPECT_EQ(lines(derive("characters")).size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(store.stage_path("P1", "characters")));
  // value_or turns a missing note into an empty text, so the check fails normally instead of
  // throwing.
  EXPECT_NE(store.recovery_note("P1").value_or("").find("characters.json"), std::string::npos);
  EXPECT_NO_THROW(derive("prompt_overview"));
  // Both files are broken, yet deriving these stages gives an empty list.
  put_raw("outline", "{not json");
  put_raw("script", "{not json");
  EXPECT_EQ(derive("outline"), Json::array());
  EXPECT_EQ(derive("script"), Json::array());
  EXPECT_EQ(lines(derive("scenes")).size(), 3u);
}

// The storyboard stage yields no records; it only warns about shots without an image prompt. S1
// has one and stays silent. S2 shows its values as written, 6.0 included, and counts its dialogue
// entries. The third has a numeric id and nothing else, so question marks stand for the missing
// values.
TEST_F(Derive, StoryboardWarnings) {
  put("storyboard", R"({"shots": [
    {"shot_id": "S1", "storyboard_image_prompt": "x"},
    {"shot_id": "S2", "duration_sec": 6.0, "shot_mode": "cut", "dialogue_in_video": [{}, {}]},
    {"shot_id": 3}]})");
  LogCapture logs;
  EXPECT_EQ(derive("storyboard"), Json::array());
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "[asset_model] [WARN] shot S2 的 storyboard_image_prompt 为空，跳过派生 storyboard_image 资产。shot详情: "
                "duration=6.0s, mode=cut, 对白数=2 （请检查 LLM 生成分镜表质量）",
                "[asset_model] [WARN] shot 3 的 storyboard_image_prompt 为空，跳过派生 storyboard_image 资产。shot详情: "
                "duration=?s, mode=?, 对白数=0 （请检查 LLM 生成分镜表质量）"}));

  // Without shots of its own, the overview's storyboard is checked.
  put("storyboard", R"({"shots": []})");
  put("prompt_overview", R"({"storyboard": {"shots": [{"shot_id": "O1", "storyboard_image_prompt": ""}]}})");
  // Cleared so that the single line counted below can only come from the overview's shot O1.
  logs.clear();
  EXPECT_EQ(derive("storyboard"), Json::array());
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.has("[WARN] shot O1 的"));
}

// --- clips ---------------------------------------------------------------------

class Clips : public Derive {
 protected:
  Clips() {
    put("characters", R"({"characters": [{"name": "林小雨", "three_view_prompt": ""}]})");
    put("scenes", R"({"scenes": [{"scene_id": "S1", "name": "咖啡馆"}]})");
  }
  // A storyboard shot in scene S1 with 林小雨.
  static Json sb(const std::string& id, const Json& more = Json::object()) {
    Json s = {{"shot_id", id}, {"scene_id", "S1"}, {"characters_in_shot", {"林小雨"}}, {"action", "林小雨走动"}};
    for (auto it = more.begin(); it != more.end(); ++it) s[it.key()] = it.value();
    return s;
  }
  // A video-prompt shot with a six-segment prompt of its own.
  static Json vp(const std::string& id, const Json& more = Json::object()) {
    Json s = {{"shot_id", id}, {"video_prompt", "subject_definitions: " + id + "\n\nsummary: " + id}};
    for (auto it = more.begin(); it != more.end(); ++it) s[it.key()] = it.value();
    return s;
  }
  void shots(const Json& storyboard, const Json& prompts) {
    store.save_stage("P1", "storyboard", Json{{"shots", storyboard}});
    store.save_stage("P1", "video_prompts", Json{{"shots", prompts}});
  }
  // Asset ids come from names, so a clip of scene S1 depends on the id of 咖啡馆, not on one made
  // from "S1".
  const std::string scene_dep = asset_id_for(KIND_SCENE_IMAGE, "咖啡馆");
  const std::string char_dep = asset_id_for(KIND_CHARACTER_IMAGE, "林小雨");
};

// The letter at the end of a shot id outweighs the stored continuation mode. A is forced to anchor
// and B to continue_tail, the reverse of what the storyboard says, and B then also depends on the
// clip of A.
TEST_F(Clips, LetteredSubShotsAreCorrectedAndChained) {
  shots(Json::array({sb("S2-1-A", {{"continuation_mode", "continue_tail"}}),
                     sb("S2-1-B", {{"continuation_mode", "anchor"}, {"duration_sec", 6}, {"action", "承接上一镜：她坐下"}})}),
        Json::array({vp("S2-1-A"), vp("S2-1-B")}));
  LogCapture logs;
  const Json r = derive("video_prompts");
  ASSERT_EQ(r.size(), 2u);
  const Json& a = r[0];
  const Json& b = r[1];
  EXPECT_EQ(a["extra"]["continuation_mode"], "anchor");
  EXPECT_EQ(a["depends_on"], Json::array({scene_dep, char_dep}));
  EXPECT_EQ(a["prompt"], "subject_definitions: S2-1-A summary: S2-1-A");
  // A clip's id includes a fingerprint of its prompt after the whitespace is joined, so the same
  // shot with another prompt gets another id.
  EXPECT_EQ(a["asset_id"], asset_id_for(KIND_STORYBOARD_VIDEO, "S2-1-A", "",
                                        video_content_fingerprint("subject_definitions: S2-1-A summary: S2-1-A")));
  EXPECT_EQ(b["extra"]["continuation_mode"], "continue_tail");
  // The order is fixed: scene, character, then the preceding clip.
  EXPECT_EQ(b["depends_on"], Json::array({scene_dep, char_dep, a["asset_id"]}));
  // Neither half of A gives a duration, so 5 seconds is used; B takes its 6 from the storyboard.
  EXPECT_EQ(a["owner_display"], "S2-1-A 视频 (5s)");
  EXPECT_EQ(b["owner_display"], "S2-1-B 视频 (6s)");
  // The dependency count for A is 2 both times. For B the last line says 3, because the preceding
  // clip is added before it is written.
  testing_support::expect_in_order(
      logs.text(),
      {"[V6.3资产派生] S2-1-A elements识别: scene=S1 chars=['林小雨'] dep_count=2 is_timeline=False\n",
       "[V6.2子镜头检测] S2-1-A → 主镜头:S2-1, 后缀:A\n",
       "[V6.2兜底修正] S2-1-A 是-A子镜头，强制continuation_mode=anchor（原值:continue_tail）\n",
       "[asset_model] 派生视频资产: S2-1-A dur=5s cont=anchor is_timeline=False deps=2\n",
       "[V6.2兜底修正] S2-1-B 是-B子镜头，强制continuation_mode=continue_tail（原值:anchor）\n",
       "[V6.2自动依赖] S2-1-B 自动添加前序子镜头依赖: S2-1-A\n",
       "[asset_model] 派生视频资产: S2-1-B dur=6s cont=continue_tail is_timeline=False deps=3\n"});
  // B's action already starts with the expected opening words, and A, which continues nothing,
  // needs none.
  EXPECT_FALSE(logs.has("[V6.2提示]"));
}

// B is derived before A here, so the id of A has to be known before its own record is built.
TEST_F(Clips, PredecessorListedLaterIsStillNamed) {
  shots(Json::array({sb("S2-1-A"), sb("S2-1-B")}), Json::array({vp("S2-1-B"), vp("S2-1-A")}));
  const Json r = derive("video_prompts");
  EXPECT_EQ(clip(r, "S2-1-B")["depends_on"].back(), clip(r, "S2-1-A")["asset_id"]);
}

TEST_F(Clips, SubShotIdForms) {
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    const char* shot;
    const char* prev;  // the clip it depends on, "" for none
    std::vector<std::string> lines;
  };
  // Letter case and separators may vary. The main part keeps its spelling, the letter is compared
  // in upper case, and the predecessor is found under the id as it was written. A lone C is still
  // set to continue_tail, but gets no clip dependency.
  const Case cases[] = {
      {"lower-case letter", {"S2-1-A", "S2-1-b"}, "S2-1-b", "S2-1-A", {"[V6.2子镜头检测] S2-1-b → 主镜头:S2-1, 后缀:B"}},
      {"own separators", {"S2_1_B", "S2_1_C"}, "S2_1_C", "S2_1_B", {"自动添加前序子镜头依赖: S2_1_B"}},
      {"lower case with own separators", {"s3_2_a", "s3_2_b"}, "s3_2_b", "s3_2_a", {"后缀:B"}},
      {"no predecessor", {"S2-1-C"}, "S2-1-C", "",
       {"[V6.2兜底修正] S2-1-C 是-C子镜头，强制continuation_mode=continue_tail（原值:anchor）",
        "[V6.2提示] S2-1-C action缺少承接前缀，建议补充（代码不自动修改，以LLM描述为准）"}},
  };
  for (const auto& c : cases) {
    Json board = Json::array();
    Json prompts = Json::array();
    for (const auto& id : c.ids) {
      board.push_back(sb(id));
      prompts.push_back(vp(id));
    }
    shots(board, prompts);
    LogCapture logs;
    const Json r = derive("video_prompts");
    const Json me = clip(r, c.shot);
    EXPECT_EQ(me["extra"]["continuation_mode"], "continue_tail") << c.what;
    Json want = Json::array({scene_dep, char_dep});
    // An empty prev means that only scene and character are expected.
    if (*c.prev) want.push_back(clip(r, c.prev)["asset_id"]);
    EXPECT_EQ(me["depends_on"], want) << c.what;
    for (const auto& l : c.lines) EXPECT_TRUE(logs.has(l)) << c.what << ": " << l;
  }
}

// The opening words are accepted with a half-width colon as well, so B passes. C lacks them and is
// the only one named; its text is left alone.
TEST_F(Clips, ContinuationPrefixHint) {
  shots(Json::array({sb("S2-1-A"), sb("S2-1-B", {{"action", "承接上一镜:她坐下"}}), sb("S2-1-C", {{"action", "她坐下"}})}),
        Json::array({vp("S2-1-A"), vp("S2-1-B"), vp("S2-1-C")}));
  LogCapture logs;
  derive("video_prompts");
  EXPECT_EQ(logs.with("[V6.2提示]"),
            std::vector<std::string>{"[V6.2提示] S2-1-C action缺少承接前缀，建议补充（代码不自动修改，以LLM描述为准）"});
}

// "Before" means the order of the video prompts, not of the storyboard: S1 precedes S3 in the
// storyboard, but only the second part of the test, where the prompts also have that order, links
// them.
TEST_F(Clips, PlainShotContinuesFromTheShotBefore) {
  shots(Json::array({sb("S1"), sb("S3", {{"continuation_mode", "continue_tail"}}),
                     sb("S5", {{"continuation_mode", "continue_tail"}})}),
        Json::array({vp("S3"), vp("S1"), vp("", {{"continuation_mode", "anchor"}}), vp("S5")}));
  const Json r = derive("video_prompts");
  // S3 comes first: no clip dependency. S5 follows a shot without id: none either.
  EXPECT_EQ(clip(r, "S3")["depends_on"], Json::array({scene_dep, char_dep}));
  EXPECT_EQ(clip(r, "S5")["depends_on"], Json::array({scene_dep, char_dep}));

  shots(Json::array({sb("S1"), sb("S3", {{"continuation_mode", "continue_tail"}})}), Json::array({vp("S1"), vp("S3")}));
  const Json r2 = derive("video_prompts");
  EXPECT_EQ(clip(r2, "S3")["depends_on"], Json::array({scene_dep, char_dep, clip(r2, "S1")["asset_id"]}));
}

// A shot with a parent id takes its storyboard data from the parent. The list mixes a child with a
// known parent, one whose parent is not in the storyboard, a shot without id, and one with an
// empty parent id.
TEST_F(Clips, TimelineChildren) {
  shots(Json::array({Json{{"shot_id", "S4"}, {"duration_sec", 8}, {"action", "父动作"}, {"characters_in_shot", {"林小雨"}},
                          {"scene_id", "S1"}}}),
        Json::array({vp("S4"),
                     vp("S4_t1", {{"parent_shot_id", "S4"}, {"continuation_mode", "continue_tail"}, {"element_tags", {"s9"}},
                                  {"action", "子动作"}, {"scene_id", ""}}),
                     vp("S9_t1", {{"parent_shot_id", "S9"}}), vp(""),
                     vp("S5-1-B", {{"parent_shot_id", ""}, {"continuation_mode", "continue_tail"}})}));
  LogCapture logs;
  const Json r = derive("video_prompts");
  const Json child = clip(r, "S4_t1");
  // The 8 seconds come from the parent S4, as the child gives no duration.
  EXPECT_EQ(child["owner_display"], "S4_t1 视频 (8s)");
  EXPECT_EQ(child["extra"]["parent_shot_id"], "S4");
  EXPECT_EQ(child["extra"]["is_timeline_segment"], true);
  // The parent's action wins over the child's own 子动作.
  EXPECT_EQ(child["extra"]["action"], "父动作");
  EXPECT_EQ(child["extra"]["characters_in_shot"], Json::array({"林小雨"}));
  // The child's scene_id is empty and does not hide the parent's, while its own element tags are
  // taken over.
  EXPECT_EQ(child["extra"]["elements"]["scene_id"], "S1");
  EXPECT_EQ(child["extra"]["elements"]["element_tags"], Json::array({"s9"}));
  // The child continues from the shot listed just before it, which here is the parent's own clip.
  EXPECT_EQ(child["depends_on"], Json::array({scene_dep, char_dep, clip(r, "S4")["asset_id"]}));
  testing_support::expect_in_order(
      logs.text(), {"[V6.3资产派生] S4_t1 是timeline子镜头，从父镜头S4继承sb_shot\n",
                    "[V6.3资产派生] S4_t1 elements合并: parent_keys=['shot_id', 'duration_sec', 'action', "
                    "'characters_in_shot', 'scene_id'] s_keys=['element_tags', 'scene_id']\n",
                    "[V6.3 timeline续接] S4_t1 依赖前序子镜头: S4\n",
                    "[asset_model] 派生视频资产: S4_t1 dur=8s cont=continue_tail is_timeline=True deps=3\n",
                    "[V6.3资产派生] S9_t1 是timeline子镜头，从父镜头S9继承sb_shot\n"});

  // S9 has no storyboard shot, so nothing is inherited: the duration falls back to 5 and no scene
  // or character is found. The log line about S9 appears all the same.
  const Json orphan = clip(r, "S9_t1");
  EXPECT_EQ(orphan["owner_display"], "S9_t1 视频 (5s)");
  EXPECT_EQ(orphan["depends_on"], Json::array());

  // An empty parent id is a timeline child (never a sub-shot); the shot before it has no id.
  const Json empty_parent = clip(r, "S5-1-B");
  EXPECT_EQ(empty_parent["extra"]["parent_shot_id"], "");
  EXPECT_EQ(empty_parent["depends_on"], Json::array());
  EXPECT_FALSE(logs.has("[V6.2子镜头检测] S5-1-B"));
  // The mode asks for a continuation, but the preceding shot has no id to depend on, so no link is
  // logged either.
  EXPECT_FALSE(logs.has("[V6.3 timeline续接] S5-1-B"));
}

// Shows which half of the shot supplies each value. Duration and engine come from the prompt shot,
// the action from the storyboard even though the prompt shot has its own, and an unknown shot mode
// becomes "cut".
TEST_F(Clips, ExtraOfAClip) {
  shots(Json::array({sb("S1", {{"shot_mode", "whatever"}})}),
        Json::array({vp("S1", {{"duration_sec", 6.0}, {"h3_engine", "wan"}, {"overall_soundscape", "雨"},
                               {"dialogue_in_video", Json::array()}, {"action", "自己的动作"}})}));
  LogCapture logs;
  const Json r = derive("video_prompts");
  const Json& extra = r[0]["extra"];
  // The keys are compared as a list, so their order counts as well as their presence.
  std::vector<std::string> keys;
  for (auto it = extra.begin(); it != extra.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"duration_sec", "shot_id", "shot_mode", "continuation_mode", "h3_engine",
                                            "elements", "dialogue_in_video", "overall_soundscape", "non_diegetic_music",
                                            "action", "characters_in_shot"}));
  EXPECT_EQ(extra["shot_mode"], "cut");
  EXPECT_EQ(extra["h3_engine"], "wan");
  // Present as an empty text although neither half of the shot gives it.
  EXPECT_EQ(extra["non_diegetic_music"], "");
  EXPECT_EQ(extra["action"], "林小雨走动");
  EXPECT_EQ(extra["elements"]["source"], "structured");
  EXPECT_EQ(r[0]["owner_display"], "S1 视频 (6.0s)");
  EXPECT_EQ(r[0]["stage_source"], "video_prompts");
  EXPECT_TRUE(logs.has("派生视频资产: S1 dur=6.0s cont=anchor"));
}

// One long_take shot makes the whole call throw, so the valid S0 before it yields no clip either.
TEST_F(Clips, LongTakeFailsTheWholeDerivation) {
  shots(Json::array({sb("S1", {{"shot_mode", "long_take"}})}), Json::array({vp("S0"), vp("S1")}));
  try {
    derive("video_prompts");
    // Reached only when nothing was thrown; without it a missing error would pass unnoticed.
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "V2.2 已废除 long_take 长镜头模式，但 shot S1 仍标记为 long_take。请检查 storyboard.json 数据并"
                           "手动将 shot_mode 改为 cut。");
  }
  EXPECT_THROW(derive("prompt_overview"), ValueError);
  // The shot's own mode wins over its storyboard shot's.
  shots(Json::array({sb("S1", {{"shot_mode", "long_take"}})}), Json::array({vp("S1", {{"shot_mode", "cut"}})}));
  EXPECT_EQ(derive("video_prompts").size(), 1u);
}

// The storyboard is indexed by shot id, so an entry without one stops the derivation with a
// KeyError, even though the prompt shot S1 is complete.
TEST_F(Clips, StoryboardShotWithoutIdFails) {
  store.save_stage("P1", "storyboard", Json::parse(R"({"shots": [{"action": "x"}]})"));
  store.save_stage("P1", "video_prompts", Json{{"shots", Json::array({vp("S1")})}});
  EXPECT_THROW(derive("video_prompts"), KeyError);
}

TEST_F(Clips, OverviewStandsInForMissingVideoPrompts) {
  // Replaces the scenes from the constructor, which had no image prompts, so that the overview has
  // scene images to derive.
  put("scenes", R"({"scenes": [{"scene_id": "S1", "name": "咖啡馆", "image_prompt": "p"}, {"scene_id": "S2", "image_prompt": "q"}]})");
  std::filesystem::remove(store.stage_path("P1", "characters"));
  // The 9 seconds in the overview's storyboard serve as a marker: the clips below say 5s, which
  // shows that this storyboard is not used for them.
  Json overview = {{"storyboard", {{"shots", Json::array({sb("S1", {{"duration_sec", 9}})})}}},
                   {"video_prompts", {{"shots", Json::array({vp("S1")})}}}};
  store.save_stage("P1", "prompt_overview", overview);
  // The storyboard comes from its own file only: none here.
  const Json r = derive("video_prompts");
  EXPECT_EQ(lines(r), std::vector<std::string>{"storyboard_video|S1|S1 视频 (5s)|subject_definitions: S1 summary: S1"});
  // The overview: scene images without characters.json, then the clips.
  const Json all = derive("prompt_overview");
  EXPECT_EQ(lines(all), (std::vector<std::string>{"scene_image|咖啡馆|S1 咖啡馆|p", "scene_image|S2|S2|q",
                                                  "storyboard_video|S1|S1 视频 (5s)|subject_definitions: S1 summary: S1"}));
  // Here the overview's storyboard is read, but that stage gives warnings at most and no records.
  EXPECT_EQ(derive("storyboard"), Json::array());
}

// Elements are missing and with them the scene and character dependencies. The link from B to A
// remains, because it follows from the shot ids alone.
TEST_F(Clips, WithoutTheResolver) {
  shots(Json::array({sb("S2-1-A"), sb("S2-1-B")}), Json::array({vp("S2-1-A"), vp("S2-1-B")}));
  LogCapture logs;
  const Json r = derive("video_prompts", false);
  // One line for the whole call, not one for each of the two clips.
  EXPECT_EQ(logs.with("element_resolver 导入失败").size(), 1u);
  EXPECT_EQ(r[0]["extra"]["elements"], Json::object());
  EXPECT_EQ(r[0]["depends_on"], Json::array());
  EXPECT_EQ(r[1]["depends_on"], Json::array({r[0]["asset_id"]}));
  EXPECT_FALSE(logs.has("elements识别"));
}

// First there is no video prompt file at all, then one with an empty list beside an overview that
// has no shots. Both are ordinary states of a project, so neither may write a log line.
TEST_F(Clips, NoVideoPromptsNoClips) {
  LogCapture logs;
  EXPECT_EQ(derive("video_prompts"), Json::array());
  put("video_prompts", R"({"shots": []})");
  put("prompt_overview", R"({"video_prompts": {}})");
  EXPECT_EQ(derive("video_prompts"), Json::array());
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace orvane::production
