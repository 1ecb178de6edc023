// The storing half of the outline upload over loopback: upload modes, the natural shot order,
// statistics and stage records, the art-style rewrite, the old-episode guard, and failures at
// the continuation flag, the text asset and the confirmation.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "log_capture.h"
#include "outline_upload_fixture.h"
#include "stages/outline_import/outline_upload.h"
#include "stages/prompts/art_styles.h"
#include "test_util.h"

namespace orvane::stages::upload_test {
namespace {

using testing_support::has;
using testing_support::LogCapture;
using testing_support::slurp;

// The set is checked both ways: append must delete each of these, while the other modes and a
// refused or failed upload must leave each in place. The dot-prefixed draft and review files
// belong to it as much as the confirmed ones.
const std::vector<std::string> kOverviewFiles = {
    "prompt_overview.json", ".prompt_overview_draft.json", ".prompt_overview_review.json", "characters.json",
    "scenes.json",          "storyboard.json",             "video_prompts.json"};

// The sort has to be stable: "s01_10" and "S1-10" have equal keys, and the expectations rely on
// them keeping the order they were given in.
std::vector<std::string> sorted_by_key(std::vector<std::string> ids) {
  std::stable_sort(ids.begin(), ids.end(),
                   [](const std::string& a, const std::string& b) { return shot_natural_key(a) < shot_natural_key(b); });
  return ids;
}

TEST(ShotNaturalKey, Order) {
  // Numbers compare by value, so 2 comes before 10, and an id without a suffix comes before the
  // same id with one: S1-2, S1-2-A, S1-2-B, S1-10. Ids that do not parse follow the well-formed
  // ones in text order, which puts "" ahead of "X".
  EXPECT_EQ(sorted_by_key({"S1-10", "S1-2", "X", "S2-1", "S1-2-B", "", "S1-2-A"}),
            (std::vector<std::string>{"S1-2", "S1-2-A", "S1-2-B", "S1-10", "S2-1", "", "X"}));
  // Equal keys keep their order; spaces around an id are not part of it; malformed ids go last.
  EXPECT_EQ(sorted_by_key({"s01_10", "S1-10", " S3-4 ", "S1-2-A-B", "S1", "S3_5"}),
            (std::vector<std::string>{"s01_10", "S1-10", " S3-4 ", "S3_5", "S1", "S1-2-A-B"}));
  // Letter case, leading zeros and the choice of "_" or "-" make no difference to a well-formed
  // id's key.
  EXPECT_EQ(shot_natural_key("s01_10"), shot_natural_key("S1-10"));
  EXPECT_EQ(shot_natural_key("S１-１０"), shot_natural_key("S1-10"));  // full-width digits
  // Both shot numbers are too large for 64 bits, so the key cannot rest on a fixed-width integer.
  // Comparing them as plain text would fail too, since "1" sorts before "9".
  EXPECT_TRUE(shot_natural_key("S1-99999999999999999999") < shot_natural_key("S1-100000000000000000000"));
  // A shot with a null id sorts like one with an empty id, and a numeric id is taken as its text,
  // so odd JSON values get a key instead of an error.
  EXPECT_EQ(shot_natural_key(Json()), shot_natural_key(""));
  EXPECT_EQ(shot_natural_key(7).text, "7");
  // A malformed id keeps its surrounding spaces in the key's text, although spaces around a
  // well-formed id are ignored.
  EXPECT_EQ(shot_natural_key(" S1 ").text, " S1 ");
}

// Holds one upload server with its project and counts the calls to its reset service. Each test
// calls start() itself, after swapping any service it wants to fail; earlier_episode() then
// supplies the state an upload may clear or must keep.
class OutlineUploadStore : public ::testing::Test {
 protected:
  // Built with false, the server does not start by itself, which leaves time to change s.services.
  // The servers that some tests build without an argument take uploads at once.
  UploadServer s{false};
  // Atomic because the reset can run on a server thread while the test body reads the count.
  std::atomic<int> resets{0};

  void SetUp() override {
    // The real reset is copied before the member is replaced; capturing s.services and calling
    // through it would make the wrapper call itself.
    auto real = s.services.reset;
    s.services.reset = [this, real](const std::string& pid, const std::string& stage) {
      ++resets;
      return real(pid, stage);
    };
  }
  // Call it once the services are in place: the tests that replace one do so before this.
  void start() { s.start(); }

  // A project in the middle of an episode: overview files, later stages confirmed, an imported
  // outline and one of each generated asset.
  void earlier_episode() {
    // The content is a filler that only has to exist; the checks look at whether the file is
    // there, not at what it says.
    for (const auto& name : kOverviewFiles) testing_support::spit(s.project_dir() / name, "{\"old\": true}");
    // setup, outline and script are left out on purpose: the upload itself confirms those, and the
    // tests check that it does.
    for (const char* st : {"prompt_overview", "character_gen", "scene_gen", "video_gen"})
      s.store.set_stage_status(s.pid, st, "confirmed");
    s.library.add_text_asset(s.pid, "prompt_overview", "手写", "手写", "旧的总纲", "");
    // Writes the index entries directly, without media files. With the text outline added above,
    // the project holds four assets if it had none before. The ids are "A_" plus the kind, which
    // the append test uses to tell the kept images from the deleted clip.
    s.library.index().update(s.pid, [](Json& idx) {
      for (const char* kind : {"character_image", "scene_image", "storyboard_video"})
        idx["pipeline_assets"].push_back({{"asset_id", std::string("A_") + kind},
                                          {"kind", kind},
                                          {"owner_ref", "x"},
                                          {"stage_source", "pipeline"},
                                          {"state", "confirmed"},
                                          {"media_path", nullptr},
                                          {"media_type", kind == std::string("storyboard_video") ? "video" : "image"}});
      return true;
    });
  }
  // The list covers text assets as well as generated ones, so a stored outline counts towards its
  // size.
  std::vector<std::string> asset_ids() {
    std::vector<std::string> out;
    for (const Json& a : s.library.list_pipeline_assets(s.pid)) out.push_back(a["asset_id"]);
    return out;
  }
  Json meta() { return s.store.get_meta(s.pid); }
  // Parses the stage's record from disk on each call, so a check made after an upload sees what
  // was really written.
  Json stage(const std::string& name) { return parse_json(slurp(s.project_dir() / (name + ".json"))); }
};

TEST_F(OutlineUploadStore, AppendContinuesTheProject) {
  start();
  earlier_episode();
  LogCapture log;
  // With no mode argument the upload runs as an append, as the mode in the stats below confirms.
  const Reply r = s.upload("第二集.txt", dump_stored(outline()));
  ASSERT_EQ(r.status, 200) << dump_stream(r.body);
  // The reply says what went: the earlier episode's overview and what was built on it.
  EXPECT_EQ(r.body["message"], "追加导入成功！合并后共 2个人物，2个场景，3个分镜，总时长24秒。已清空上一集的提示词总纲及其后续阶段，人物图和场景图保留，新内容需重新生成。");
  EXPECT_EQ(r.body["stats"]["mode"], "append");
  // The earlier files hold nothing but a filler, so the merged counts equal the new ones: 2
  // characters, 2 scenes and 3 shots, at 8 seconds a shot the 24 seconds of the message.
  EXPECT_EQ(r.body["stats"]["append_info"],
            parse_json(R"({"merged": {"characters": 2, "scenes": 2, "shots": 3}, "new_added": {"characters": 2, "scenes": 2, "shots": 3}})"));
  for (const auto& name : kOverviewFiles) EXPECT_FALSE(fs::exists(s.project_dir() / name)) << name;
  // A single reset call covers the later stages together; it is not made once per stage.
  EXPECT_EQ(resets.load(), 1);
  const Json m = meta();
  EXPECT_EQ(m["continuation"], true);
  EXPECT_EQ(m["current_stage"], "prompt_overview");
  for (const char* st : {"setup", "outline", "script"}) EXPECT_EQ(m["stage_status"][st], "confirmed") << st;
  for (const char* st : {"prompt_overview", "character_gen", "scene_gen", "video_gen"})
    EXPECT_EQ(m["stage_status"][st], "pending") << st;
  // The character and scene images stay, the clip goes, and one text outline remains: the new one.
  const std::vector<std::string> ids = asset_ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "A_character_image"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "A_scene_image"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "A_storyboard_video"), 0);
  ASSERT_EQ(s.text_outlines().size(), 1u);
  EXPECT_EQ(s.text_outlines()[0]["asset_id"], r.body["asset"]["asset_id"]);
  EXPECT_EQ(r.body["asset"]["owner_ref"], "提示词大纲（追加导入）");
  EXPECT_EQ(r.body["asset"]["owner_display"], "提示词大纲（追加导入）（自定义）");
  EXPECT_EQ(r.body["asset"]["notes"], "从文件 第二集.txt 追加导入。2人物,2场景,3镜头,24秒");
  EXPECT_EQ(r.body["asset"]["prompt"], r.body["asset"]["text_content"]);
  // The order of these lines is the order of work that the failure tests rely on: the continuation
  // flag is set before anything is cleaned, then the early stages are confirmed, and the history
  // entry comes last.
  testing_support::expect_in_order(log.text(), {
      "[upload_prompt_doc] V1.0.8 B8：已保存 continuity_rules 到项目元数据：",
      "[upload_prompt_doc] 续传模式：已设置 continuation=True，将保留旧人物/场景资产，只删旧分镜资产",
      "[upload_prompt_doc] 续传模式：已完整清理下游阶段(含confirmed/draft/review/legacy文件+资产库)",
      "[upload_prompt_doc] V1.0.7 模式2：已自动确认 setup/outline/script 阶段",
      "[upload_prompt_doc] V2.4.3 已记录总纲上传历史 (第1条, mode=append)"});

  // A project without an overview yet: nothing to delete, the reset still runs.
  UploadServer fresh;
  // This server has its own services, so its reset does not show in the fixture's counter; the
  // pending video_gen stage is the sign that it ran.
  const Reply first = fresh.upload("a.txt", dump_stored(outline(2)), "append");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["stats"]["append_info"]["merged"], parse_json(R"({"characters": 2, "scenes": 2, "shots": 2})"));
  EXPECT_EQ(fresh.store.get_meta(fresh.pid)["stage_status"]["video_gen"], "pending");
}

TEST_F(OutlineUploadStore, OtherModesTouchNothingAfterTheScript) {
  start();
  earlier_episode();
  // The mode is compared exactly: "Append" with a capital is not an append, and neither is an
  // explicitly empty mode.
  for (const std::string mode : {"replace", "", "Append"}) {
    SCOPED_TRACE(mode);
    // Set again on each turn, because the upload before it has cleared the flag and there would be
    // nothing left to clear.
    s.store.update_meta(s.pid, [](Json& m) { m["continuation"] = true; });
    LogCapture log;
    Json o = outline();
    // The mode in the action makes the three documents differ, so none repeats an earlier upload,
    // which is what the old-episode guard looks for.
    o["storyboard"]["shots"][0]["action"] = "模式 " + mode;  // new content each time
    const Reply r = s.upload("doc.txt", dump_stored(o), mode);
    ASSERT_EQ(r.status, 200) << dump_stream(r.body);
    EXPECT_EQ(r.body["message"], "成功导入提示词大纲：2个人物，2个场景，3个分镜，3个视频提示词，总时长24秒");
    EXPECT_FALSE(r.body["stats"].contains("append_info"));
    EXPECT_EQ(r.body["stats"]["mode"], mode);
    EXPECT_EQ(r.body["asset"]["owner_ref"], "提示词大纲（文档导入）");
    for (const auto& name : kOverviewFiles) EXPECT_TRUE(fs::exists(s.project_dir() / name)) << name;
    const Json m = meta();
    EXPECT_EQ(m["continuation"], false);
    EXPECT_TRUE(log.has("[upload_prompt_doc] 非续传模式：已清除 continuation 标记"));
    for (const char* st : {"prompt_overview", "character_gen", "video_gen"}) EXPECT_EQ(m["stage_status"][st], "confirmed");
    // The count stays at four on each turn because an import takes the place of the previous text
    // outline instead of adding to it.
    EXPECT_EQ(asset_ids().size(), 4u);  // three generated assets and the new text outline
  }
  EXPECT_EQ(resets.load(), 0);
  // Without a flag nothing is written for it.
  UploadServer other;
  // A flag is cleared by writing false, but only where one exists; a project that never had one
  // must not gain the key.
  ASSERT_EQ(other.upload("doc.txt", dump_stored(outline()), "replace").status, 200);
  EXPECT_FALSE(other.store.get_meta(other.pid).contains("continuation"));
}

TEST_F(OutlineUploadStore, ShotsInNaturalOrder) {
  start();
  const std::vector<std::string> given = {"s1-10", "s1-2", "X", "s2-1", "s1-2-B", "s1-2-A"};
  const std::vector<std::string> sorted = {"s1-2", "s1-2-A", "s1-2-B", "s1-10", "s2-1", "X"};
  // Zero shots leaves both lists empty, so the pushes below decide their whole content. The
  // storyboard gets the shuffled ids and the video prompts the sorted ones, so one upload goes
  // through both the reordering and the already-in-order path.
  Json o = outline(0);
  for (const auto& id : given)
    o["storyboard"]["shots"].push_back({{"shot_id", id}, {"duration_sec", 8}, {"characters_in_shot", {"林远"}}, {"action", "走"}});
  for (const auto& id : sorted) o["video_prompts"]["shots"].push_back({{"shot_id", id}, {"video_prompt", "镜头 " + id}});
  LogCapture log;
  const Reply r = s.upload("order.txt", dump_stored(o), "replace");
  ASSERT_EQ(r.status, 200) << dump_stream(r.body);
  const Json stored = parse_json(r.body["asset"]["text_content"].get<std::string>());
  std::vector<std::string> board, video;
  for (const Json& sh : stored["storyboard"]["shots"]) board.push_back(sh["shot_id"]);
  for (const Json& sh : stored["video_prompts"]["shots"]) video.push_back(sh["shot_id"]);
  EXPECT_EQ(board, sorted);
  EXPECT_EQ(video, sorted);
  EXPECT_EQ(stored["storyboard"]["shots"][3]["shot_id"], "s1-10");
  // The first three lines report the storyboard, with the order before and after; the fourth
  // reports the video prompts, which needed no change.
  testing_support::expect_in_order(log.text(), {
      "[upload_prompt_doc] ★镜头顺序纠正: storyboard.shots 总纲原顺序与编号不一致，已按编号自然排序\n",
      "[upload_prompt_doc]   排序前: s1-10 -> s1-2 -> X -> s2-1 -> s1-2-B -> s1-2-A\n",
      "[upload_prompt_doc]   排序后: s1-2 -> s1-2-A -> s1-2-B -> s1-10 -> s2-1 -> X\n",
      "[upload_prompt_doc] 镜头顺序检查通过（无需重排）: s1-2 -> s1-2-A -> s1-2-B -> s1-10 -> s2-1 -> X\n"});

  // A single shot is left alone without a line.
  log.clear();
  // One shot cannot be out of order, so not even the "check passed" line is expected.
  ASSERT_EQ(s.upload("one.txt", dump_stored(outline(1)), "replace").status, 200);
  EXPECT_FALSE(log.has("镜头顺序"));
}

TEST_F(OutlineUploadStore, StatisticsAndTheConfirmedStages) {
  start();
  s.store.update_meta(s.pid, [](Json& m) {
    m["idea"] = "雨夜重逢的故事";
    m["art_style"] = "cinematic";
    m["video_orientation"] = "portrait";
  });
  // Durations are kept as Json so that 5 and 5.0 stay different types up to the upload, and the
  // total is compared as text to catch a change of type.
  struct Case {
    std::vector<Json> durations;
    std::string total;
  };
  // Whole numbers give a whole total (5 + 6 is "11"), while one decimal makes the sum a decimal: 5
  // + 5 + 5.5 is "15.5", and 5.0 + 5 is "10.0" rather than "10". The same text must appear in the
  // message, the notes and the premise.
  for (const Case& c : {Case{{5, 5, 5.5}, "15.5"}, Case{{5, 6}, "11"}, Case{{5.0, 5}, "10.0"}}) {
    SCOPED_TRACE(c.total);
    Json o = outline(static_cast<int>(c.durations.size()));
    for (size_t i = 0; i < c.durations.size(); ++i) o["storyboard"]["shots"][i]["duration_sec"] = c.durations[i];
    // Without a premise in the document, the outline record falls back to a sentence built from
    // the shot count and total, checked at the end of the loop.
    o["storyboard"].erase("premise");
    LogCapture log;
    const Reply r = s.upload("stats.txt", dump_stored(o), "replace");
    ASSERT_EQ(r.status, 200) << dump_stream(r.body);
    const Json& st = r.body["stats"];
    EXPECT_EQ(py::str(st["total_duration_sec"]), c.total);
    EXPECT_EQ(st["shots"], c.durations.size());
    EXPECT_EQ(st["video_prompts"], c.durations.size());
    // Lengths are counted in characters, not bytes; with Chinese text in UTF-8 the two differ
    // widely.
    EXPECT_EQ(st["text_length"], utf8::length(r.body["asset"]["text_content"].get<std::string>()));
    const std::string n = std::to_string(c.durations.size());
    EXPECT_EQ(r.body["message"], "成功导入提示词大纲：2个人物，2个场景，" + n + "个分镜，" + n + "个视频提示词，总时长" + c.total + "秒");
    EXPECT_EQ(r.body["asset"]["notes"], "从文件 stats.txt 文档导入。2人物,2场景," + n + "镜头," + c.total + "秒");
    EXPECT_TRUE(log.has("[upload_prompt_doc] 画风一致无需重写: 立项=cinematic"));
    EXPECT_EQ(stage("outline")["premise"], "（从提示词大纲文档导入，" + n + "个分镜，总时长" + c.total + "秒）");
  }

  // The records are those of the last case, two shots with a total of 10.0 seconds.
  const Json setup = stage("setup"), outline_rec = stage("outline"), script = stage("script");
  // The keys are collected as the record lists them, so their order in the file is part of what is
  // checked, not just their presence.
  std::vector<std::string> keys;
  for (const auto& [k, v] : setup.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"auto_confirmed", "source", "note", "idea", "art_style", "video_orientation"}));
  EXPECT_EQ(setup["auto_confirmed"], true);
  EXPECT_EQ(setup["source"], "upload_prompt_doc");
  // rfind with position 0 tests for a prefix. The bracketed part is checked by length alone, 19
  // characters, and as the whole length must match, this also shows that no art-style remark was
  // appended.
  EXPECT_EQ(setup["note"].get<std::string>().rfind("由提示词大纲文档导入时自动确认（", 0), 0u);
  EXPECT_EQ(utf8::length(setup["note"].get<std::string>()), utf8::length("由提示词大纲文档导入时自动确认（）") + 19);
  EXPECT_EQ(setup["idea"], "雨夜重逢的故事");
  EXPECT_EQ(setup["video_orientation"], "portrait");
  EXPECT_EQ(outline_rec["character_list"], Json::array({"林远", "苏晴"}));
  EXPECT_EQ(outline_rec["scene_list"], Json::array({"S1", "S2"}));
  EXPECT_EQ(outline_rec["themes"], Json::array({"重逢"}));
  EXPECT_EQ(outline_rec["acts"], Json::array());
  // estimated_sec stays 16 although the shots of this last upload add up to 10.0, so it is not
  // recomputed from their durations.
  EXPECT_EQ(script["scenes"][0],
            parse_json(R"({"scene_id": "S1", "location": "老城街头", "time": "夜", "characters": ["林远", "苏晴"],
                           "estimated_sec": 16, "beats": [{"action": "重逢"}]})"));
  // The three stages are confirmed with one shared note, down to the bracketed part.
  EXPECT_EQ(script["note"], setup["note"]);
  EXPECT_EQ(meta()["current_stage"], "prompt_overview");
}

// The project values the document gives (title, total length, episode count, genre, synopsis,
// notes) become the project's, as a confirmed setup's do, so the setup form shows them; without
// a declared length the shots' sum is the document's. What it does not give, or gives in a form
// the setup cannot take, keeps the project's value.
TEST_F(OutlineUploadStore, TheDocumentsProjectValuesBecomeTheProjects) {
  start();
  const Json before = {{"title", "旧标题"}, {"genre", "悬疑"},       {"synopsis", "旧简介"},
                       {"notes", "旧备注"}, {"target_total_sec", 90}, {"episode_count", 3}};
  struct Case {
    const char* name;
    int shots;
    Json declared;  // the document's meta block (null: none)
    Json changed;   // the project values that differ from `before` afterwards
  };
  // The shot count differs from case to case and sets the fallback length at 8 seconds a shot: 3
  // shots give 24. A length of 0 or -5 is refused and falls back the same way, to 48 for 6 shots
  // and 56 for 7. A length may be a decimal (25.5), but an episode count may not (1.5), and blank
  // titles, empty genres and non-text synopses are passed over.
  const std::vector<Case> cases = {
      {"nothing declared", 3, nullptr, {{"target_total_sec", 24}}},
      {"all declared", 4,
       {{"title", "灯塔来信"}, {"genre", "温情"}, {"synopsis", "新简介"}, {"notes", "新备注"},
        {"target_total_sec", 30}, {"episode_count", 2}},
       {{"title", "灯塔来信"}, {"genre", "温情"}, {"synopsis", "新简介"}, {"notes", "新备注"},
        {"target_total_sec", 30}, {"episode_count", 2}}},
      {"a decimal length", 5, {{"target_total_sec", 25.5}}, {{"target_total_sec", 25.5}}},
      {"unusable values", 6,
       {{"title", "  "}, {"genre", ""}, {"synopsis", 7}, {"target_total_sec", 0}, {"episode_count", "两集"}},
       {{"target_total_sec", 48}}},
      {"a fraction of an episode", 7, {{"episode_count", 1.5}, {"target_total_sec", -5}}, {{"target_total_sec", 56}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the six starting values back, since the case before may have replaced them.
    s.store.update_meta(s.pid, [&](Json& m) { m.update(before); });
    Json o = outline(c.shots);
    if (!c.declared.is_null()) o["meta"] = c.declared;
    const Reply r = s.upload("project.txt", dump_stored(o), "replace");
    ASSERT_EQ(r.status, 200) << dump_stream(r.body);
    // Laying the changes over the starting values and comparing all six also catches a value that
    // changed when it should not have.
    Json want = before;
    want.update(c.changed);
    const Json m = meta();
    for (const auto& [key, value] : want.items()) EXPECT_EQ(m[key], value) << key;
    EXPECT_EQ(m["stage_status"]["setup"], "confirmed");
  }
}

// The script keeps beats as records, as its readers take them: a beat the document wrote as a
// text becomes a record with that text as its action.
TEST_F(OutlineUploadStore, TheScriptHoldsBeatsAsRecords) {
  start();
  struct Case {
    const char* what;
    Json beats, stored;
  };
  const Json record = {{"beat_id", "S1-1"}, {"action", "林远停下脚步"}, {"dialogue", Json::array()}};
  // A text beat is trimmed before it becomes an action, an empty one is dropped, and the number 3
  // is taken as the text "3". A beat that is already a record passes through with its other
  // fields, such as beat_id and dialogue, untouched.
  const std::vector<Case> cases = {
      {"texts", Json::array({"重逢", " 对视 "}), Json::array({{{"action", "重逢"}}, {{"action", "对视"}}})},
      {"records stay as they are", Json::array({record}), Json::array({record})},
      {"mixed, empty texts dropped", Json::array({record, "", "雨停了", 3}),
       Json::array({record, {{"action", "雨停了"}}, {{"action", "3"}}})},
  };
  for (const Case& c : cases) {
    Json o = outline();
    o["scenes"][0]["beats"] = c.beats;
    const Reply r = s.upload("beats.txt", dump_stored(o), "replace");
    ASSERT_EQ(r.status, 200) << c.what << ": " << dump_stream(r.body);
    EXPECT_EQ(stage("script")["scenes"][0]["beats"], c.stored) << c.what;
    // The second scene is not edited here, so it shows the same conversion applied beyond the
    // first scene.
    EXPECT_EQ(stage("script")["scenes"][1]["beats"], Json::array({{{"action", "独白"}}})) << c.what;
  }
}

TEST_F(OutlineUploadStore, TheProjectArtStyleWins) {
  start();
  const std::string doc = dump_stored(outline());
  // The same document in its own style first: no rewrite, the text as it is made.
  s.store.update_meta(s.pid, [](Json& m) { m["art_style"] = "cinematic"; });
  const Reply same = s.upload("a.txt", doc, "replace");
  ASSERT_EQ(same.status, 200);
  const std::string plain = same.body["asset"]["text_content"];

  // The spaces around the style are deliberate: the log and the notes must show it trimmed, as
  // 'anime'.
  s.store.update_meta(s.pid, [](Json& m) { m["art_style"] = " anime "; });
  LogCapture log;
  Json o = outline();
  // The line break cuts the declaration sentence short, so it is not recognised as one. That
  // leaves two of the three shots to rewrite, the 2 in the log line and in the note.
  o["video_prompts"]["shots"][0]["video_prompt"] = "detailed_description: cinematic mood\nLin stops. End.";
  const Reply r = s.upload("b.txt", dump_stored(o), "replace");
  ASSERT_EQ(r.status, 200) << dump_stream(r.body);
  EXPECT_TRUE(log.has("[upload_prompt_doc] ★画风立项主导: 总纲'cinematic' → 立项'anime'（2处声明句重写为H3官方句式）"));
  const std::string note = "；画风已按立项设置统一: 总纲声明'cinematic' → 立项'anime'（2处声明句已重写）";
  for (const char* st : {"setup", "outline", "script"}) EXPECT_TRUE(utf8::ends_with(stage(st)["note"].get<std::string>(), note)) << st;
  // The stored text is the rewritten record; the declaration cut by a line break stays as written.
  const Json stored = parse_json(r.body["asset"]["text_content"].get<std::string>());
  // Parsing the stored text and writing it again gives the same text, so the rewrite was made in
  // the record and then serialised, not patched into the string.
  EXPECT_EQ(r.body["asset"]["text_content"], dump_stored(stored));
  EXPECT_EQ(stored["video_prompts"]["shots"][0]["video_prompt"], "detailed_description: cinematic mood\nLin stops. End.");
  EXPECT_EQ(stored["video_prompts"]["shots"][1]["video_prompt"],
            "detailed_description: " + get_h3_style_declaration("anime") + " Lin Yuan stops walking.");
  // text_length is the text before the rewrite.
  Json before = stored;
  // Rebuilds the document as it was before the rewrite by putting the original sentence back into
  // the second and third shots; index 1 is shot 2, hence the i + 1.
  for (int i : {1, 2})
    before["video_prompts"]["shots"][i]["video_prompt"] =
        "detailed_description: Cinematic film still of a rainy street at night, shot " + std::to_string(i + 1) +
        ". Lin Yuan stops walking.";
  EXPECT_EQ(r.body["stats"]["text_length"], utf8::length(dump_stored(before)));
  // Makes sure the two lengths really differ here; if they were equal, the check above could not
  // tell which text was measured.
  EXPECT_NE(r.body["stats"]["text_length"], utf8::length(r.body["asset"]["text_content"].get<std::string>()));
  EXPECT_EQ(same.body["stats"]["text_length"], utf8::length(plain));

  // A style outside the table, or none: nothing said, nothing changed.
  for (const char* style : {"pixel_art", ""}) {
    s.store.update_meta(s.pid, [&](Json& m) { m["art_style"] = style; });
    Json v = outline();
    v["storyboard"]["shots"][0]["action"] = std::string("画风 ") + style;
    log.clear();
    const Reply q = s.upload("c.txt", dump_stored(v), "replace");
    ASSERT_EQ(q.status, 200) << dump_stream(q.body);
    const Json kept = parse_json(q.body["asset"]["text_content"].get<std::string>());
    EXPECT_EQ(kept["video_prompts"]["shots"][1]["video_prompt"],
              "detailed_description: Cinematic film still of a rainy street at night, shot 2. Lin Yuan stops walking.");
    EXPECT_FALSE(log.has("画风")) << style;
  }
  s.store.update_meta(s.pid, [](Json& m) { m["art_style"] = "anime"; });
  // The styles differ here, but no prompt carries a declaration sentence, so there is nothing to
  // rewrite and neither the log nor the note may claim a rewrite.
  Json undeclared = outline();
  for (Json& sh : undeclared["video_prompts"]["shots"]) sh["video_prompt"] = "林远停下脚步";
  log.clear();
  const Reply u = s.upload("d.txt", dump_stored(undeclared), "replace");
  ASSERT_EQ(u.status, 200);
  EXPECT_FALSE(log.has("画风"));
  EXPECT_FALSE(utf8::ends_with(stage("setup")["note"].get<std::string>(), "重写）"));
}

TEST_F(OutlineUploadStore, AnEarlierEpisodeIsRefusedAndChangesNothing) {
  start();
  Json x = outline(), y = outline();
  y["storyboard"]["shots"][1]["action"] = "第二集";
  // Two appends make x the first history entry and y the latest, which is what separates an old
  // episode from the current one.
  ASSERT_EQ(s.upload("x.txt", dump_stored(x)).status, 200);
  ASSERT_EQ(s.upload("y.txt", dump_stored(y)).status, 200);
  const std::string ts = meta()["outline_upload_history"][0]["ts"];

  // A snapshot of each entry's path and content, sorted because directory iteration has no defined
  // order. Comparing it later also shows that a refused upload leaves no history entry behind.
  std::vector<std::pair<std::string, std::string>> before;
  for (const auto& e : fs::directory_iterator(s.project_dir())) before.emplace_back(e.path().string(), slurp(e.path()));
  std::sort(before.begin(), before.end());
  LogCapture log;
  // The same outline, written with other indentation and in the other mode.
  const Reply r = s.upload("x-again.txt", dump_stream(x), "replace");
  EXPECT_EQ(r.status, 400);
  const std::string message =
      "⚠ 检测到本次上传内容与历史第1次上传（" + ts +
      "）完全相同，疑似误选了旧集的总纲文件。\n\n续传模式会用新集内容整体替换当前集，导致当前集已生成的分镜和视频被清空、项目回退到旧集状态。\n\n"
      "如需重做当前集：请直接重新上传当前集文件（内容应有修改）；\n如确要重做旧集：请新建项目单独制作，避免影响当前进度。";
  // Comparing the serialised replies checks the order of the keys too, and that there are no
  // others.
  EXPECT_EQ(dump_reply(r.body), dump_reply(Json{{"ok", false}, {"error", message}, {"blocked_by", "old_episode_reupload"}}));
  EXPECT_TRUE(log.has("[upload_prompt_doc] ★旧集回传保护拦截: ⚠ 检测到本次上传内容与历史第1次上传（" + ts +
                      "）完全相同，疑似误选了旧集的总纲文件。"));
  std::vector<std::pair<std::string, std::string>> after;
  for (const auto& e : fs::directory_iterator(s.project_dir())) after.emplace_back(e.path().string(), slurp(e.path()));
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);

  // The latest one again redoes the current episode.
  EXPECT_EQ(s.upload("y.txt", dump_stored(y)).status, 200);
  EXPECT_EQ(meta()["outline_upload_history"].size(), 3u);
}

TEST_F(OutlineUploadStore, AFlagThatCannotBeStoredStopsTheContinuation) {
  start();
  // Uploaded with replace so that no reset has run yet and the counter can be expected to stay at
  // 0.
  ASSERT_EQ(s.upload("x.txt", dump_stored(outline()), "replace").status, 200);
  earlier_episode();
  const auto ids = asset_ids();
  const fs::path meta_file = s.project_dir() / "meta.json";
  const std::string meta_before = slurp(meta_file);
  LogCapture log;
  Json y = outline();
  y["storyboard"]["shots"][0]["action"] = "下一集";
  // With the project folder read-only, the flag cannot be written. Where the write would succeed
  // anyway, the failure cannot be staged, so the test skips.
  testing_support::ReadOnlyFolder read_only(s.project_dir());
  if (!read_only.refuses()) GTEST_SKIP() << "this file system lets every write through";
  const Reply r = s.upload("y.txt", dump_stored(y), "append");
  read_only.release();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_TRUE(log.has("[upload_prompt_doc] 设置 continuation 标记失败: "));
  // The flag has to be stored before anything is deleted. If cleaning came first, this failure
  // would leave the project without its overview files and without the mark that it is a
  // continuation.
  EXPECT_FALSE(log.has("续传模式：已完整清理"));
  for (const auto& name : kOverviewFiles) EXPECT_TRUE(fs::exists(s.project_dir() / name)) << name;
  EXPECT_EQ(resets.load(), 0);
  EXPECT_EQ(asset_ids(), ids);
  EXPECT_EQ(slurp(meta_file), meta_before);
}

TEST_F(OutlineUploadStore, AFailedTextAssetDeletesNothing) {
  auto add = s.services.add_text_asset;
  std::atomic<bool> fail{false};
  // Passes calls on to the real service until fail is set, so the first upload can succeed and the
  // second fail at exactly this step.
  s.services.add_text_asset = [&, add](const std::string& pid, const std::string& kind, const std::string& owner,
                                       const std::string& tag, const std::string& text, const std::string& notes) {
    if (fail) throw OSError("磁盘已满");
    return add(pid, kind, owner, tag, text, notes);
  };
  start();
  ASSERT_EQ(s.upload("x.txt", dump_stored(outline())).status, 200);
  // Adds its text outline through the library itself, not through the wrapped service.
  earlier_episode();
  const auto ids = asset_ids();
  const std::string setup = slurp(s.project_dir() / "setup.json");
  fail = true;
  Json y = outline();
  y["storyboard"]["shots"][0]["action"] = "下一集";
  const Reply r = s.upload("y.txt", dump_stored(y));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_TRUE(has(r.body["error"].get<std::string>(), "磁盘已满")) << dump_stream(r.body);
  // The new text must be stored before the old material is cleared: with the order reversed, a
  // full disk would cost the project both the old outline and the new one.
  EXPECT_EQ(asset_ids(), ids);
  for (const auto& name : kOverviewFiles) EXPECT_TRUE(fs::exists(s.project_dir() / name)) << name;
  EXPECT_EQ(resets.load(), 1);  // only the first upload's
  EXPECT_EQ(slurp(s.project_dir() / "setup.json"), setup);
  // The failed upload is not recorded, so sending the same file again later does not count as a
  // repeat.
  EXPECT_EQ(meta()["outline_upload_history"].size(), 1u);
  EXPECT_EQ(meta()["continuation"], true);
}

// Neighbours that fail: a failing reset is logged and the upload stands (the overview's own
// files are gone by then, the later stages keep their state); without the library nothing is
// stored.
TEST_F(OutlineUploadStore, UnwiredServices) {
  // This also removes the counting wrapper that SetUp installed, so the resets counter says
  // nothing here.
  s.services.reset = nullptr;
  start();
  earlier_episode();
  LogCapture log;
  const Reply r = s.upload("x.txt", dump_stored(outline()));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(log.has("[upload_prompt_doc] 续传模式完整清理失败: 阶段运行器未接入"));
  for (const auto& name : kOverviewFiles) EXPECT_FALSE(fs::exists(s.project_dir() / name)) << name;
  EXPECT_EQ(meta()["stage_status"]["video_gen"], "confirmed");

  UploadServer bare(false);
  // Empties the whole set of services before the start. The upload uses replace, which needs no
  // reset, so the error comes from the absent library.
  bare.services = {};
  bare.start();
  const Reply no_library = bare.upload("x.txt", dump_stored(outline()), "replace");
  EXPECT_EQ(no_library.status, 500);
  EXPECT_TRUE(has(no_library.body["error"].get<std::string>(), "资产库未接入")) << dump_stream(no_library.body);
}

TEST_F(OutlineUploadStore, AFailedConfirmationIsAFailureThatKeepsTheOutline) {
  start();
  ASSERT_EQ(s.upload("x.txt", dump_stored(outline())).status, 200);
  // A directory under the name setup.json makes writing the record fail while the rest of the
  // project stays writable, so the outline is stored first and the confirmation alone breaks.
  fs::remove(s.project_dir() / "setup.json");
  fs::create_directory(s.project_dir() / "setup.json");
  LogCapture log;
  Json y = outline();
  y["storyboard"]["shots"][0]["action"] = "下一集";
  const Reply r = s.upload("y.txt", dump_stored(y));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(r.body["error"].get<std::string>().rfind("提示词大纲已保存，但自动确认 setup/outline/script 阶段失败: ", 0), 0u)
      << dump_stream(r.body);
  // Although the status is 500, the reply still carries the stats and the asset, so the caller can
  // tell that the outline was kept.
  EXPECT_EQ(r.body["stats"]["shots"], 3);
  ASSERT_EQ(s.text_outlines().size(), 1u);
  EXPECT_EQ(s.text_outlines()[0]["asset_id"], r.body["asset"]["asset_id"]);
  // The history entry is written even after a failed confirmation, so y is now the latest and can
  // be uploaded again without being taken for an old episode.
  EXPECT_EQ(meta()["outline_upload_history"].size(), 2u);
  testing_support::expect_in_order(log.text(), {
      "[upload_prompt_doc] ★★★ 自动确认前置阶段失败 ★★★\n", "[upload_prompt_doc] 异常类型: ",
      "[upload_prompt_doc] 异常信息: ", "[upload_prompt_doc] 完整堆栈:\nTraceback (most recent call last):",
      "[upload_prompt_doc] 提示: 此失败不阻止文档上传，但会导致后续阶段校验报错'前置阶段未确认'\n",
      "[upload_prompt_doc] V2.4.3 已记录总纲上传历史 (第2条, mode=append)"});
}

TEST_F(OutlineUploadStore, AHandEnteredTextOutlineGivesWayToTheImport) {
  start();
  s.library.add_text_asset(s.pid, "prompt_overview", "", "手写", "手写的总纲", "");
  // A text of another kind, there to show that the import replaces outlines only: the project ends
  // with two assets, this one and the new outline.
  s.library.add_text_asset(s.pid, "script", "", "手写", "别的文本", "");
  const Reply r = s.upload("x.txt", dump_stored(outline()), "replace");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(s.text_outlines().size(), 1u);
  EXPECT_EQ(s.text_outlines()[0]["asset_id"], r.body["asset"]["asset_id"]);
  EXPECT_EQ(s.library.list_pipeline_assets(s.pid).size(), 2u);
  // The lookup for custom text now returns the import, so a reader that asks for the project's own
  // outline gets the uploaded one instead of the hand-written text.
  EXPECT_EQ(s.library.get_custom_text_asset(s.pid, "prompt_overview")->at("asset_id"), r.body["asset"]["asset_id"]);
}

}  // namespace
}  // namespace orvane::stages::upload_test
