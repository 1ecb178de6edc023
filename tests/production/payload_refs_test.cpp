// Reference images and first frames of a clip over a temporary project: the scene-image
// fallback of the reference-driven engine, the character order of the prompt's
// declarations, the first frame from a tail frame or a scene image, the picture map and
// the generation parameters recorded on the asset.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/pyfmt.h"
#include "log_capture.h"
#include "payload_fixture.h"
#include "stages/prompts/art_styles.h"

namespace orvane::production {
namespace {

using testing_payload::kPid;
using testing_support::has;
using testing_support::LogCapture;

// Clips are tested at two depths. Whole builds go through build() or refusal(), with the engine
// chosen by a registered variant that must be in place before the build. Single steps are called
// on a hand-filled BuildContext, which reaches odd inputs directly. The steps hand data on through
// that context: the order step leaves the character names it settled on in final_char_names, and
// the picture map reads them from there. SetUp stores two characters and one scene for every test.
class Refs : public testing_payload::PayloadFixture {
 protected:
  void SetUp() override {
    stage("characters", Json{{"characters", {{{"name", "Ana"}, {"appearance", "red coat"}}, {{"name", "Bo"}}}}});
    stage("scenes", Json{{"scenes", {{{"scene_id", "S1"}, {"name", "Hall"}}}}});
  }
  // A clip of the given engine (through a registered variant), depending on `deps`.
  Json clip(const std::string& prompt, Json extra, const std::string& owner = "1-1", Json deps = Json::array()) {
    Json a = add(KIND_STORYBOARD_VIDEO, owner, prompt, std::move(extra));
    // add() has already returned its copy, which lacks the dependencies, so the record is read
    // back after this update. The engine is not set here but by engine().
    library.update_asset_fields(kPid, a["asset_id"], Json{{"depends_on", deps}});
    return stored(a);
  }
  // Registers one variant per engine, such as v_h3_i2v, and points the video stage at it with an
  // empty parameter object. A test that needs parameters calls stage_params() afterwards with the
  // same variant name.
  void engine(const std::string& name) {
    registry->update_task("v_" + name, Json{{"workflow", name + ".json"}, {"engine", name}});
    stage_params("video_gen", Json::object(), "v_" + name);
  }
  // Returns the text of the RuntimeError. If the build succeeds, it records a failure and returns
  // an empty text, so the caller's comparison fails too and the test runs on. Other exception
  // types pass through and fail the test.
  std::string refusal(const Json& asset) {
    try {
      build(asset);
    } catch (const RuntimeError& e) {
      return e.what();
    }
    ADD_FAILURE() << "no refusal";
    return "";
  }
  static std::string stages_style() { return stages::get_art_style_prompt("realistic"); }
  // Only forms the path and creates nothing. It has to match the place where the builder looks,
  // because these tests never store a tail frame's path in a record: the file is found by the
  // video's asset id alone.
  std::string tail_of(const Json& video) {
    return (library.project_assets_dir(kPid) / "pipeline" / "tail_frames" /
            (video["asset_id"].get<std::string>() + "_tail.png"))
        .string();
  }
};

// --- scene-image fallback ---------------------------------------------------------

TEST_F(Refs, FallbackTakesTheConfirmedSceneImage) {
  engine("h3_ref2va");
  const Json hall = scene_image("S1");
  LogCapture log;
  // The clip has no dependencies. The picture is found through the scene_id in its elements, S1,
  // which is the scene the image belongs to.
  const Json p = build(clip("an empty hall", Json{{"elements", {{"scene_id", "S1"}}}}));
  EXPECT_EQ(p["reference_images"], Json::array({hall["media_path"]}));
  EXPECT_EQ(p["_picture_refs_map"], Json::array({"<Picture 1>=场景图"}));
  // This engine works from references, so the picture must not be passed as a first frame too.
  EXPECT_FALSE(p.contains("image_path"));
  EXPECT_TRUE(log.has("ref2va 兜底: reference_images 未注入，尝试用场景图作 ref_image_0"));
  EXPECT_TRUE(log.has("ref2va 兜底成功: scene_path=" + hall["media_path"].get<std::string>()));
}

TEST_F(Refs, FallbackWithoutAUsableSceneImageFails) {
  engine("h3_ref2va");
  // Has to stay distinct from the first-frame errors tested further down: those contain 尾帧尚未生成 and
  // 无可用首帧, two of the words searched for at the end of this test.
  const std::string text = "镜头 2-1 无已确认场景图，无法生视频。请先确认该镜头的场景图。";
  {
    LogCapture log;
    EXPECT_EQ(refusal(clip("x", Json{{"elements", {{"scene_id", "S1"}}}}, "2-1")), text);
    EXPECT_TRUE(log.has("ref2va 兜底: reference_images 未注入"));
    EXPECT_TRUE(log.has("❌ 即将 raise: ref2va 无已确认场景图 (owner_ref=2-1)"));
  }
  // A confirmed record without media.
  add(KIND_SCENE_IMAGE, "S1", "scene", nullptr, STATE_CONFIRMED);
  EXPECT_EQ(refusal(clip("x", Json{{"elements", {{"scene_id", "S1"}}}}, "2-1")), text);
  // Neither text holds a waiting word.
  for (const char* w : {"尾帧尚未生成", "依赖未就绪", "尾帧不存在", "等待前序", "无可用首帧"}) EXPECT_FALSE(has(text, w));
}

TEST_F(Refs, FallbackLeavesOtherEnginesAndPresentReferencesAlone) {
  for (const Json& e : {Json("h3_ref2va"), Json("h3_t2va"), Json("h3_i2v"), Json("h3_fl2v"), Json("ltx"), Json()}) {
    BuildContext ctx;
    ctx.pid = kPid;
    ctx.engine = e;
    ctx.asset = Json{{"asset_id", "A"}};  // no owner_ref: a refusal would fail differently
    // An empty list is enough to hold the fallback back: what counts is that the key is present,
    // not that it has entries.
    if (e == "h3_ref2va") ctx.payload["reference_images"] = Json::array();
    LogCapture log;
    EXPECT_NO_THROW(builder->reference_fallback(ctx)) << e;
    EXPECT_FALSE(log.has("兜底")) << e;
    // The step must neither add the key for the other engines nor remove the empty list from this
    // one.
    EXPECT_EQ(ctx.payload.contains("reference_images"), e == "h3_ref2va") << e;
  }
}

// --- character order -------------------------------------------------------------------

TEST_F(Refs, CharacterOrderFromTheDeclarations) {
  // decl(1, "B", 3) gives a sentence that declares subject 1 to be B, taken from picture 3.
  // Subject and picture numbers are separate so that the rows can set them against each other.
  auto decl = [](int s, const std::string& name, int pic) {
    return "<Subject " + std::to_string(s) + "> is " + name + ", the character from <Picture " + std::to_string(pic) +
           ">, tall. ";
  };
  // Maps a reference to its character's name. The odd entries are deliberate: x has a space in its
  // name, e has an empty one, and z, used in one row, has no entry.
  const Json names = Json{{"a", "A"}, {"b", "B"}, {"c", "C"}, {"x", "Li Na"}, {"e", ""}};
  // Portraits are sorted by the declared picture number, not by subject number or place in the
  // text. In "declared order" B is subject 1 with picture 3 and A is subject 2 with picture 2, so
  // s, b, a becomes s, a, b. Gaps in the numbers do not matter. Declared names without a portrait
  // are skipped, portraits without a declaration go last, and a repeated portrait is kept once.
  const struct {
    const char* what;
    Json refs;            // "s" is the scene entry
    std::string prompt;
    Json after;           // reference_images afterwards
    // The portraits' names in their new order, without the scene. It stays empty when the step
    // orders nothing, which leaves the picture map to find names elsewhere. A portrait missing
    // from the name map is called 角色 plus its place among the characters, while an empty name is
    // kept empty.
    Json final_names;
    // L1 means the order was rewritten, L2 that it was checked and kept, L3 that no declaration
    // was parsed; none means fewer than two portraits. L1 does not prove a visible change: with a,
    // b, c and declarations for A and B only, c is appended last and the list comes out the same.
    const char* line;     // L1, L2, L3 or "" for none
  } cases[] = {
      {"one portrait", {"s", "a"}, decl(1, "A", 2), {"s", "a"}, Json::array(), ""},
      {"no declaration", {"s", "b", "a"}, "two people talk", {"s", "b", "a"}, Json::array(), "L3"},
      {"declared order", {"s", "b", "a"}, decl(1, "B", 3) + decl(2, "A", 2), {"s", "a", "b"}, {"A", "B"}, "L1"},
      {"gaps change nothing", {"s", "a", "b"}, decl(1, "A", 2) + decl(2, "B", 7), {"s", "a", "b"}, {"A", "B"}, "L2"},
      {"more portraits than declarations", {"s", "a", "b", "c"}, decl(1, "A", 2) + decl(2, "B", 3),
       {"s", "a", "b", "c"}, {"A", "B", "C"}, "L1"},
      {"more declarations than portraits", {"s", "a", "b"}, decl(1, "A", 2) + decl(2, "B", 3) + decl(3, "C", 4),
       {"s", "a", "b"}, {"A", "B"}, "L2"},
      {"unknown declared name skipped, undeclared last", {"s", "c", "b", "a"},
       decl(1, "A", 2) + decl(2, "Zed", 3) + decl(3, "B", 4), {"s", "a", "b", "c"}, {"A", "B", "C"}, "L1"},
      {"a name with a space never matches", {"s", "x", "a"}, decl(1, "Li Na", 2) + decl(2, "A", 3), {"s", "a", "x"},
       {"A", "Li Na"}, "L1"},
      {"the same declaration twice", {"s", "b", "a"}, decl(1, "A", 2) + decl(1, "A", 2), {"s", "a", "b"}, {"A", "B"},
       "L1"},
      {"portrait without a name", {"s", "b", "z", "a"}, decl(1, "A", 2) + decl(2, "B", 3), {"s", "a", "b", "z"},
       {"A", "B", "角色3"}, "L1"},
      {"an empty name stays empty", {"s", "e", "a"}, decl(1, "A", 2), {"s", "a", "e"}, {"A", ""}, "L1"},
      {"equal paths kept once", {"s", "a", "a", "b"}, decl(1, "B", 2) + decl(2, "A", 3), {"s", "b", "a"}, {"B", "A"},
       "L1"},
      {"wrong case, a '<' or a line break before from", {"s", "b", "a"},
       "<subject 1> is A, from <Picture 2>. <Subject 1> is A <b> from <Picture 2>. <Subject 1> is A\nfrom <Picture 2>. "
       "<Subject 1> isA from <Picture 2>. <Subject 1> is A FROM <Picture 2>",
       {"s", "b", "a"}, Json::array(), "L3"},
      {"full-width digits", {"s", "b", "a"}, "<Subject 1> is B from <Picture ３> <Subject 2> is A from <Picture ２>",
       {"s", "a", "b"}, {"A", "B"}, "L1"},
      // Mention layouts: no scene at all, or a scene mentioned after a character.
      {"no scene entry", {"b", "a"}, decl(1, "A", 1) + decl(2, "B", 2), {"a", "b"}, {"A", "B"}, "L1"},
      {"scene in the middle", {"b", "s", "a"}, decl(1, "A", 1) + decl(2, "B", 3), {"a", "s", "b"}, {"A", "B"}, "L1"},
      {"one character beside a scene", {"a", "s"}, decl(1, "A", 1), {"a", "s"}, Json::array(), ""},
  };
  const std::map<std::string, std::string> lines = {
      {"L1", "[pipeline] V6.4 ★参考图顺序对齐(台词错乱修复): 声明顺序="},
      {"L2", "[pipeline] V6.4 参考图顺序检查通过: "},
      {"L3", "[pipeline] V6.4 ⚠ prompt中未解析到<Subject N>from<Picture M>声明，保持原注入顺序（单角色/无声明镜头属正常现象）"}};
  for (const auto& c : cases) {
    BuildContext ctx;
    // Marks which reference is the scene. It keeps its slot while the portraits are sorted around
    // it, so b, s, a becomes a, s, b. The first slot is not assumed to hold the scene.
    ctx.scene_refs = {"s"};
    ctx.payload = Json{{"positive_prompt", c.prompt}, {"reference_images", c.refs}, {"_ref_name_map", names}};
    LogCapture log;
    builder->character_reference_order(ctx);
    EXPECT_EQ(ctx.payload["reference_images"], c.after) << c.what;
    EXPECT_EQ(ctx.final_char_names, c.final_names) << c.what;
    // The name map is working data for this step and has to be gone whatever the outcome,
    // including the early exits.
    EXPECT_FALSE(ctx.payload.contains("_ref_name_map")) << c.what;
    for (const auto& [key, text] : lines) EXPECT_EQ(log.has(text), key == c.line) << c.what << " " << key;
    // Counts all lines of this step, so a failure line, which the table of three does not list,
    // would show up here as well.
    EXPECT_EQ(log.with("V6.4").size(), *c.line ? 1u : 0u) << c.what;
  }
}

TEST_F(Refs, CharacterOrderLogLinesAndFailures) {
  BuildContext ctx;
  ctx.scene_refs = {"s"};
  ctx.payload = Json{{"positive_prompt", "<Subject 1> is B from <Picture 3> <Subject 2> is A from <Picture 2>"},
                     {"reference_images", {"s", "b", "a"}},
                     {"_ref_name_map", {{"a", "A"}, {"b", "B"}}}};
  {
    LogCapture log;
    builder->character_reference_order(ctx);
    EXPECT_TRUE(log.has("[pipeline] V6.4 ★参考图顺序对齐(台词错乱修复): 声明顺序=['A', 'B'] 重排前顺序=['B', 'A'] → "
                        "已按声明顺序重排角色立绘"));
  }
  {
    // The first call removed the name map, so it is put back. The references are already in order
    // by now, and a second run has to confirm them and not move them.
    ctx.payload["_ref_name_map"] = Json{{"a", "A"}, {"b", "B"}};
    LogCapture log;
    builder->character_reference_order(ctx);
    EXPECT_TRUE(log.has("[pipeline] V6.4 参考图顺序检查通过: ['A', 'B']"));
  }
  // A name map that is not a map, a prompt that is not text: the order stays.
  for (const Json& bad : {Json{{"_ref_name_map", {"a", "b"}}}, Json{{"positive_prompt", 7}}}) {
    ctx.payload = Json{{"positive_prompt", "<Subject 1> is B from <Picture 3>"}, {"reference_images", {"s", "b", "a"}},
                       {"_ref_name_map", {{"a", "A"}}}};
    // Replaces or adds one bad value in a payload that is otherwise usable, so the failure can be
    // traced to that value.
    for (const auto& [k, v] : bad.items()) ctx.payload[k] = v;
    LogCapture log;
    builder->character_reference_order(ctx);
    // The step catches its own error, logs it and lets the build go on. Reordering is a
    // refinement, and a clip in the old order can still be built.
    EXPECT_TRUE(log.has("[pipeline] V6.4 参考图顺序对齐失败(保持原顺序): ")) << bad;
    EXPECT_EQ(ctx.payload["reference_images"], Json::array({"s", "b", "a"})) << bad;
    EXPECT_FALSE(ctx.payload.contains("_ref_name_map")) << bad;
    EXPECT_TRUE(ctx.final_char_names.empty()) << bad;
  }
}

// --- picture map ------------------------------------------------------------------------

TEST_F(Refs, PictureMap) {
  // Names from the order step are used first, then character_names of the elements, then 角色 with a
  // number. That number counts characters and not pictures: with s, a, b and only Ana named,
  // picture 3 is 角色2. An empty name from the order step is not replaced, which leaves just 立绘.
  // Elements that are not a map count as having no names.
  const struct {
    const char* what;
    Json refs;
    Json final_names;
    Json elements;
    Json map;
  } cases[] = {
      {"scene only", {"s"}, Json::array(), Json::object(), {"<Picture 1>=场景图"}},
      {"names from the elements, then the fallback", {"s", "a", "b"}, Json::array(), {{"character_names", {"Ana"}}},
       {"<Picture 1>=场景图", "<Picture 2>=Ana立绘", "<Picture 3>=角色2立绘"}},
      {"names of the order step win", {"s", "a", "b"}, {"Bo", ""}, {{"character_names", {"Ana"}}},
       {"<Picture 1>=场景图", "<Picture 2>=Bo立绘", "<Picture 3>=立绘"}},
      {"elements not a map", {"s", "a"}, Json::array(), "x", {"<Picture 1>=场景图", "<Picture 2>=角色1立绘"}},
      {"no scene entry", {"a", "b"}, {"Ana", "Bo"}, Json::object(), {"<Picture 1>=Ana立绘", "<Picture 2>=Bo立绘"}},
      {"scene in the middle", {"a", "s", "b"}, {"Ana", "Bo"}, Json::object(),
       {"<Picture 1>=Ana立绘", "<Picture 2>=场景图", "<Picture 3>=Bo立绘"}},
  };
  for (const auto& c : cases) {
    BuildContext ctx;
    ctx.scene_refs = {"s"};
    ctx.final_char_names = c.final_names;
    ctx.elements = c.elements;
    ctx.payload = Json{{"reference_images", c.refs}};
    LogCapture log;
    builder->picture_reference_map(ctx);
    EXPECT_EQ(ctx.payload["_picture_refs_map"], c.map) << c.what;
    EXPECT_TRUE(log.has("[pipeline] V6.3 picture_refs映射: " + py::str(c.map))) << c.what;
  }
  BuildContext ctx;
  ctx.scene_refs = {"s"};
  // The line prints the list as Python would, and Python puts a text holding an apostrophe in
  // double quotes while the others stay in single ones.
  ctx.final_char_names = Json::array({"O'Neil"});
  ctx.payload = Json{{"reference_images", {"s", "a"}}};
  LogCapture log;
  builder->picture_reference_map(ctx);
  EXPECT_TRUE(log.has("[pipeline] V6.3 picture_refs映射: ['<Picture 1>=场景图', \"<Picture 2>=O'Neil立绘\"]"));
}

// --- first frame ---------------------------------------------------------------------------

TEST_F(Refs, ContinuationStartsFromTheTailFrame) {
  const Json prev = add(KIND_STORYBOARD_VIDEO, "1-1", "prev", nullptr, STATE_CONFIRMED);
  const Json later = add(KIND_STORYBOARD_VIDEO, "1-0", "later", nullptr, STATE_CONFIRMED);
  const Json hall = scene_image("S1");
  const Json cont = Json{{"continuation_mode", "continue_tail"}};
  // The search has to pass over a scene and an unknown id to reach prev. The first video in this
  // list is the one continued, and the tail frame of the second is no substitute.
  const Json deps = Json::array({hall["asset_id"], "no-such-id", prev["asset_id"], later["asset_id"]});
  png(fs::path(tail_of(later)).filename().string(), 30, 20, fs::path(tail_of(later)).parent_path());

  // None yet: the waiting error, though a later video has one and a scene image exists.
  const std::string wait = "续接镜头 2-1 的前序视频尾帧尚未生成，请等待前序视频完成后重试。";
  {
    LogCapture log;
    EXPECT_EQ(refusal(clip("go on", cont, "2-1", deps)), wait);
    EXPECT_TRUE(log.has("❌ V6.1续接失败: 前序视频" + prev["asset_id"].get<std::string>() + "尾帧不存在(" +
                        tail_of(prev) + ")"));
  }
  // A folder in its place counts as missing.
  fs::create_directories(tail_of(prev));
  EXPECT_EQ(refusal(clip("go on", cont, "2-1", deps)), wait);
  // The folder must go first, since a file cannot be written to a path that a folder occupies.
  fs::remove(tail_of(prev));
  // The PNG.
  png(fs::path(tail_of(prev)).filename().string(), 30, 20, fs::path(tail_of(prev)).parent_path());
  LogCapture log;
  const Json p = build(clip("go on", cont, "2-1", deps));
  EXPECT_EQ(p["image_path"], tail_of(prev));
  EXPECT_EQ(p["storyboard_engine"], "h3_i2v");
  // The scene image is among the dependencies, yet a clip that starts from a frame must not carry
  // it as a reference.
  EXPECT_FALSE(p.contains("reference_images"));
  EXPECT_TRUE(log.has("[pipeline] 2-1 i2v首帧(前序视频尾帧续接): " + tail_of(prev)));
  EXPECT_TRUE(log.has("i2v首帧注入成功: source=前序视频尾帧续接 path=" + tail_of(prev)));
}

TEST_F(Refs, SceneImageAsTheFirstFrame) {
  const Json prev = add(KIND_STORYBOARD_VIDEO, "1-1", "prev", nullptr, STATE_CONFIRMED);
  png(fs::path(tail_of(prev)).filename().string(), 30, 20, fs::path(tail_of(prev)).parent_path());
  // Confirmed but without a picture, so the search must go on to the next scene and not end here.
  const Json bare = add(KIND_SCENE_IMAGE, "S0", "scene", nullptr, STATE_CONFIRMED);
  const Json hall = scene_image("S1");
  const Json yard = scene_image("S2");
  // The video and the empty scene stand before hall, so taking the first dependency, or the first
  // scene, would give the wrong result.
  const Json deps = Json::array({prev["asset_id"], bare["asset_id"], hall["asset_id"], yard["asset_id"]});
  // Not a continuation: never the tail frame; the first scene with media.
  LogCapture log;
  const Json p = build(clip("a hall", Json::object(), "3-1", deps));
  EXPECT_EQ(p["image_path"], hall["media_path"]);
  EXPECT_TRUE(log.has("[pipeline] 3-1 i2v首帧(场景图兜底): " + hall["media_path"].get<std::string>()));
  // A continuation without any video dependency takes the scene too.
  const Json q = build(clip("a hall", Json{{"continuation_mode", "continue_tail"}}, "3-2",
                            Json::array({yard["asset_id"], hall["asset_id"]})));
  // yard was created after hall but is listed before it here, so the order of depends_on decides
  // and not the order of creation.
  EXPECT_EQ(q["image_path"], yard["media_path"]);
}

TEST_F(Refs, NoFirstFrameIsAWaitingError) {
  LogCapture log;
  Json asset = clip("a hall", Json::object(), "4-1");
  // clip() always writes depends_on, so the key has to be removed from the index directly. A
  // record without it must behave like one with an empty list, which is what the log line prints.
  library.index().update(kPid, [&](Json& index) {
    for (Json& a : index["pipeline_assets"])
      if (a["asset_id"] == asset["asset_id"]) a.erase("depends_on");
    return true;
  });
  EXPECT_EQ(refusal(stored(asset)), "镜头 4-1 无可用首帧图，无法生视频。请先确认参考图。");
  EXPECT_TRUE(log.has("❌ 即将 raise: i2v 无可用首帧图 (is_continuation=False, depends_on=[], owner_ref=4-1)"));
  const Json scene = add(KIND_SCENE_IMAGE, "S1", "scene", nullptr, STATE_CONFIRMED);
  // With no video among the dependencies there is no tail frame to wait for. The continuation
  // falls back to the scene, finds no picture there, and ends in the general error and not the one
  // about a tail frame.
  EXPECT_EQ(refusal(clip("a hall", Json{{"continuation_mode", "continue_tail"}}, "4-2", Json::array({scene["asset_id"]}))),
            "镜头 4-2 无可用首帧图，无法生视频。请先确认参考图。");
  EXPECT_TRUE(log.has("(is_continuation=True, depends_on=['" + scene["asset_id"].get<std::string>() +
                      "'], owner_ref=4-2)"));
}

TEST_F(Refs, FirstFrameOutsideTheAssetFolderIsRefused) {
  // The PNG really exists, so only its location can cause the refusal. The message covers both
  // reasons, a missing file and one outside the folder.
  const Json far = add(KIND_SCENE_IMAGE, "S1", "scene", nullptr, STATE_CONFIRMED, png("far.png", 30, 20, tmp.path / "out"));
  const std::string err = refusal(clip("a hall", Json::object(), "5-1", Json::array({far["asset_id"]})));
  EXPECT_EQ(err, "镜头 5-1 的参考图不可用（文件缺失或不在素材目录内）: " + far["media_path"].get<std::string>());
}

// --- recorded parameters ----------------------------------------------------------------------

TEST_F(Refs, RecordedParametersPerEngine) {
  const Json hall = scene_image("S1");
  // The picture gives the h3_i2v build below its first frame; without it the clip would be refused
  // before anything is recorded.
  const Json deps = Json::array({hall["asset_id"]});
  const Json extra = Json{{"duration_sec", 4}, {"tag", "kept"}};
  // H3: the payload's values; parameters without h3_steps record 25.
  {
    const Json a = clip("a hall", extra, "6-1", deps);
    BuildContext ctx;
    ctx.pid = kPid;
    ctx.asset_id = a["asset_id"];
    ctx.engine = "h3_t2va";
    ctx.dur = 4;
    ctx.params = Json{{"h3_seed", 7}};
    // Length and steps have different sources. The record takes 107 from here, but looks for the
    // steps in params and ignores the 20: params has none, so 25 is recorded.
    ctx.payload = Json{{"positive_prompt", "p"}, {"h3_length", 107}, {"h3_steps", 20}};
    builder->record_video_params(ctx);
    const Json rec = stored(a)["extra"];
    EXPECT_EQ(rec["gen_params"], (Json{{"duration_sec", 4}, {"h3_length", 107}, {"h3_steps", 25}, {"h3_seed", 7},
                                       {"engine", "h3_t2va"}}));
    EXPECT_EQ(rec["translated_prompt"], "p");
    EXPECT_EQ(rec["tag"], "kept");
    // Reading a missing key of a non-const Json yields null, so this holds when the step has set
    // no engine tag. Outside H3 the tag is ltx, as the end of this test shows.
    EXPECT_EQ(ctx.payload["storyboard_engine"], nullptr);
  }
  engine("h3_i2v");
  stage_params("video_gen", Json{{"h3_seed", 7}, {"h3_steps", 30}}, "v_h3_i2v");
  {
    const Json a = clip("a hall", extra, "6-2", deps);
    const Json p = build(a);
    const Json rec = stored(a)["extra"];
    EXPECT_EQ(rec["gen_params"], (Json{{"duration_sec", 4}, {"h3_length", p["h3_length"]}, {"h3_steps", 30},
                                       {"h3_seed", 7}, {"engine", "h3_i2v"}}));
    // The prompt before the final pass.
    EXPECT_EQ(rec["translated_prompt"], "[Style] " + stages_style() + "\n" + stages_style() + ", a hall");
    EXPECT_EQ(p["positive_prompt"], stages_style() + "\n" + stages_style() + ", a hall");
  }

  // Outside H3: the workflow parameters' own keys, null when missing, and the "ltx" tag.
  for (const Json& e : {Json("ltx_sealed"), Json()}) {
    if (e.is_null()) {
      // A clip without an engine needs a registry without tasks. The file is overwritten and then
      // reloaded, since writing it alone would leave the loaded variants in place. This case comes
      // last because it also wipes the variant that engine() registered.
      testing_support::spit(tmp.path / "registry.json", Json{{"tasks", Json::object()}}.dump());
      registry->reload();
      stage_params("video_gen", Json{{"width", 640}, {"cfg", 3}}, "");
    } else {
      engine(e.get<std::string>());
      stage_params("video_gen", Json{{"width", 640}, {"cfg", 3}}, "v_" + e.get<std::string>());
    }
    const Json a = clip("a hall", extra, "6-3", deps);
    const Json q = build(a);
    // The tag is not the engine's name: ltx_sealed and a missing engine both end up as ltx.
    EXPECT_EQ(q["storyboard_engine"], "ltx") << e;
    const Json g = stored(a)["extra"]["gen_params"];
    std::vector<std::string> keys;
    for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
    // The list is the same whatever the stage provides, and it has no engine or h3 keys, unlike
    // the records above. Only width and cfg were set here, so a key such as height is present but
    // null.
    EXPECT_EQ(keys, (std::vector<std::string>{"width", "height", "cfg", "steps", "sampler_name", "scheduler", "seed",
                                              "duration_sec"}))
        << e;
    EXPECT_EQ(g["width"], 640) << e;
    EXPECT_EQ(g["cfg"], 3) << e;
    EXPECT_TRUE(g["height"].is_null()) << e;
  }
}

}  // namespace
}  // namespace orvane::production
