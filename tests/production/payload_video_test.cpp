// The first steps of a clip build over a temporary project: engine choice and the elements
// fallback, length and size per engine family, the reference images of the
// reference-driven engine in both modes with the image-path check, and the
// character-reference block with its alert.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "log_capture.h"
#include "payload_fixture.h"

namespace orvane::production {
namespace {

using testing_payload::expect_payload_invariants;
using testing_payload::kPid;
using testing_support::has;
using testing_support::LogCapture;
using testing_support::spit;

// Most tests store a clip and build it, then compare the payload with the captured log. Others
// call one step on a hand-made BuildContext, or stop the build early with through_block(), to see
// values that later steps remove.
class PayloadVideo : public testing_payload::PayloadFixture {
 protected:
  void SetUp() override {
    stage("characters", Json{{"characters",
                              {{{"name", "Ana"}, {"appearance", "red coat"}, {"role", "hero"}},
                               {{"name", "Bo"}, {"appearance", "blue hat"}}}}});
    // The scene's name matters as much as its id: prompts refer to it as @Hall, while elements
    // refer to it as S1.
    stage("scenes", Json{{"scenes", {{{"scene_id", "S1"}, {"name", "Hall"}}}}});
  }
  Json clip(const std::string& prompt, Json extra, const std::string& owner = "1-1") {
    // The last argument is the display name, for example 镜头4-1. The blocking messages quote that
    // name, whereas the messages about image paths quote the owner 4-1 itself.
    return add(KIND_STORYBOARD_VIDEO, owner, prompt, std::move(extra), STATE_PROMPT_READY, "", "镜头" + owner);
  }
  // The crop of a sheet's view, as the resolver names it.
  static std::string crop(const Json& sheet, const char* view) {
    const fs::path media = sheet["media_path"].get<std::string>();
    // For a sheet at media/a.png with asset id A7, the view "front" gives
    // media/view_crops/A7_front.png. The function only forms the path and creates no file.
    return (media.parent_path() / "view_crops" / (sheet["asset_id"].get<std::string>() + "_" + view + ".png")).string();
  }
  // The build's steps up to the character-reference block (the reference maps are still
  // in the payload there).
  Json through_block(const Json& asset) {
    BuildContext ctx;
    ctx.pid = kPid;
    ctx.asset = stored(asset);
    // The steps depend on each other in this order: length and size follow from the chosen engine,
    // the reference images from the engine and the elements. Stopping after the block matters
    // because the feature step, which comes later, takes the mention maps out of the payload.
    builder->begin_frame(ctx);
    builder->video_engine_and_elements(ctx);
    builder->video_length_and_size(ctx);
    builder->reference_images(ctx);
    builder->character_reference_block(ctx);
    return ctx.payload;
  }
  // The clip depending on a confirmed scene image, its first frame.
  Json with_scene(const Json& asset) {
    // S9 is not named in the elements of any clip here, so this image serves as a dependency and
    // does not mix with the scene a clip asks for. The returned value is the caller's own copy and
    // lacks the new depends_on; the library record has it.
    const Json scene = scene_image("S9");
    library.update_asset_fields(kPid, asset["asset_id"], Json{{"depends_on", {scene["asset_id"]}}});
    return asset;
  }
  std::string run_error(const Json& asset) {
    // Only RuntimeError counts as a refusal. Any other exception leaves the helper and fails the
    // test, and a build that succeeds is recorded as a failure and yields an empty string.
    try {
      build_stored(asset);
    } catch (const RuntimeError& e) {
      return e.what();
    }
    ADD_FAILURE() << "no refusal";
    return "";
  }
};

// --- length and size --------------------------------------------------------------

TEST_F(PayloadVideo, LengthAndSizeWorkedValues) {
  // For the h3 engines each expected length has the form 17k+5 and lies nearest to 24 frames per
  // second: 5 s is 120 frames and gives 124 (k=7), 8 s is 192 and fits exactly. Short or negative
  // durations stop at 5, and 20 s stops at 345. The other engines use 24 frames per second plus
  // one: 4.5 s gives 109, and 3.3 s gives 80.2, cut to 80.
  const struct {
    Json engine;
    Json dur;
    Json params;
    Json want;  // the keys written, in order
  } cases[] = {
      {"h3_ref2va", 5, Json::object(),
       Json{{"h3_length", 124}, {"h3_steps", 20}, {"duration_sec", 5}, {"width", 736}, {"height", 416}}},
      {"h3_i2v", 5, Json{{"h3_duration_sec", 10}},
       Json{{"h3_length", 243}, {"h3_steps", 20}, {"duration_sec", 5}, {"width", 736}, {"height", 416}}},
      {"h3_i2v", 8, Json{{"width", 848}, {"height", 480}},
       Json{{"h3_length", 192}, {"h3_steps", 20}, {"duration_sec", 8}, {"width", 832}, {"height", 480}}},
      {"h3_t2va", 3, Json{{"h3_seed", 42}, {"h3_steps", 30}},
       Json{{"h3_length", 73}, {"h3_steps", 30}, {"duration_sec", 3}, {"h3_seed", 42}, {"width", 736}, {"height", 416}}},
      {"h3_i2v", 0.2, Json::object(),
       Json{{"h3_length", 5}, {"h3_steps", 20}, {"duration_sec", 0.2}, {"width", 736}, {"height", 416}}},
      {"h3_i2v", 20, Json::object(),
       Json{{"h3_length", 345}, {"h3_steps", 20}, {"duration_sec", 20}, {"width", 736}, {"height", 416}}},
      {"h3_i2v", 17.0 / 48, Json::object(),
       Json{{"h3_length", 5}, {"h3_steps", 20}, {"duration_sec", 17.0 / 48}, {"width", 736}, {"height", 416}}},
      {"h3_fl2v", 0, Json{{"h3_duration_sec", -2}, {"h3_seed", 0}},
       Json{{"h3_length", 5}, {"h3_steps", 20}, {"duration_sec", 0}, {"h3_seed", 0}, {"width", 736}, {"height", 416}}},
      {"h3_i2v", 5, Json{{"width", 850}, {"height", 500}, {"h3_seed", -1}},
       Json{{"h3_length", 124}, {"h3_steps", 20}, {"duration_sec", 5}, {"width", 832}, {"height", 480}}},
      {"h3_i2v", 5, Json{{"width", 1080}, {"height", 720}},
       Json{{"h3_length", 124}, {"h3_steps", 20}, {"duration_sec", 5}, {"width", 1056}, {"height", 704}}},
      {nullptr, 5, Json::object(), Json{{"length", 121}, {"duration_sec", 5}, {"width", 848}, {"height", 480}}},
      {"ltx", 5, Json::object(), Json{{"length", 121}, {"duration_sec", 5}, {"width", 848}, {"height", 480}}},
      {"ltx", 4.5, Json{{"width", 1280}, {"height", 720}},
       Json{{"length", 109}, {"duration_sec", 4.5}, {"width", 1280}, {"height", 720}}},
      {"ltx", 3.3, Json::object(), Json{{"length", 80}, {"duration_sec", 3.3}, {"width", 848}, {"height", 480}}},
      {"ltx", 5, Json{{"width", 850}, {"height", 500}, {"h3_seed", 3}},
       Json{{"length", 121}, {"duration_sec", 5}, {"width", 850}, {"height", 500}}},
      {"ltx", 0, Json::object(), Json{{"length", 1}, {"duration_sec", 0}, {"width", 848}, {"height", 480}}},
      {"H3_I2V", 5, Json::object(), Json{{"length", 121}, {"duration_sec", 5}, {"width", 848}, {"height", 480}}},
  };
  // Sizes for h3 are cut down to multiples of 32: 850 becomes 832 (26 x 32) and 1080 becomes 1056
  // (33 x 32), although 1088 would be nearer. Other engines keep 850 x 500. The parameter
  // h3_duration_sec changes the length but not duration_sec, and a seed is written from 0 upwards,
  // so -1 is left out.
  for (const auto& c : cases) {
    BuildContext ctx;
    ctx.engine = c.engine;
    ctx.dur = c.dur;
    ctx.params = c.params;
    builder->video_length_and_size(ctx);
    // Comparing the dumped text is stricter than comparing the values: it also fixes the order of
    // the keys, and a 5 that turned into 5.0 would fail.
    EXPECT_EQ(ctx.payload.dump(), c.want.dump()) << c.engine << " " << c.dur << " " << c.params;
  }
}

TEST_F(PayloadVideo, LengthAndSizeFailuresLeaveTheBuild) {
  BuildContext ctx;
  ctx.engine = "h3_i2v";
  ctx.params = Json{{"width", "wide"}};
  EXPECT_THROW(builder->video_length_and_size(ctx), ValueError);
  // The whole parameter map is replaced, so the bad width from before is gone and the null seed is
  // the only cause of this error.
  ctx.params = Json{{"h3_seed", nullptr}};
  EXPECT_THROW(builder->video_length_and_size(ctx), TypeError);
  ctx.engine = "ltx";
  ctx.params = Json::object();
  // Digits in a string are not converted. The duration must already be a number when the step
  // runs.
  ctx.dur = "5";
  EXPECT_THROW(builder->video_length_and_size(ctx), TypeError);
}

// --- engine and elements ----------------------------------------------------------------

TEST_F(PayloadVideo, StoredCharacterNamesNeverReadTheStoryboard) {
  // A storyboard that cannot be parsed makes any need for it visible. The clip carries its own
  // character names and scene, so the fallback has no reason to run.
  spit(store.stage_path(kPid, "storyboard"), "{broken");
  character("Ana");
  scene_image("S1");
  const Json asset = clip("Ana walks", Json{{"shot_id", "1-1"},
                                           {"elements", {{"scene_id", "S1"}, {"character_names", {"Ana"}}}}});
  LogCapture log;
  const Json p = build_stored(asset);
  expect_payload_invariants(p, KIND_STORYBOARD_VIDEO);
  EXPECT_FALSE(log.has("shot_id兜底失败"));
  EXPECT_EQ(p["storyboard_engine"], "h3_ref2va");
  EXPECT_TRUE(log.has("STORYBOARD_VIDEO: engine=h3_ref2va dur=5 has_characters=True shot_id=1-1 char_names=['Ana'] "
                      "scene_id=S1"));
}

TEST_F(PayloadVideo, NoElementsNoShotIdMeansNoCharacters) {
  LogCapture log;
  // With empty extra fields the duration comes out as 5, and the missing shot id, names and scene
  // are logged as None. The dependency supplies the first frame for the image-to-video engine.
  const Json p = build_stored(with_scene(clip("an empty street", Json::object())));
  expect_payload_invariants(p, KIND_STORYBOARD_VIDEO);
  EXPECT_EQ(p["storyboard_engine"], "h3_i2v");
  EXPECT_TRUE(log.has("STORYBOARD_VIDEO: engine=h3_i2v dur=5 has_characters=False shot_id=None char_names=None "
                      "scene_id=None"));
  EXPECT_TRUE(log.has("[pipeline] cut模式空镜转场→h3_i2v: 无角色（selector已选i2v工作流）"));
  EXPECT_FALSE(log.has("elements兜底"));
}

TEST_F(PayloadVideo, ElementsFallbackFromTheStoryboard) {
  // Shot 1-1 has Bo in it and shot 1-2 has an empty cast. The has_characters flag therefore tells
  // which shot, if any, the elements were taken from.
  stage("storyboard", Json{{"shots",
                            {{{"shot_id", "1-1"}, {"characters_in_shot", {"Bo"}}, {"scene_id", "S1"}},
                             {{"shot_id", "1-2"}, {"characters_in_shot", Json::array()}, {"scene", "空房间"}}}}});
  const struct {
    const char* what;
    Json extra;
    bool has_characters;
    const char* line;  // a video log line, "" for none of the fallback's
  } cases[] = {
      {"tags only, shot found: identified elements replace them",
       Json{{"shot_id", "1-2"}, {"elements", {{"element_tags", {"路人"}}}}}, false,
       "V6.3 elements兜底: 从storyboard获取镜头1-2的elements (is_timeline=False)"},
      {"tags only, shot missing: the tags stay", Json{{"shot_id", "9-9"}, {"elements", {{"element_tags", {"路人"}}}}},
       true, ""},
      {"timeline sub-shot takes the parent's elements",
       Json{{"shot_id", "1-1-A"}, {"parent_shot_id", "1-1"}, {"is_timeline_segment", true}}, true,
       "V6.3 elements兜底: 从storyboard获取镜头1-1的elements (is_timeline=True)"},
      {"timeline sub-shot without a parent searches its own id",
       Json{{"shot_id", "1-2"}, {"parent_shot_id", ""}, {"is_timeline_segment", true}}, false,
       "V6.3 elements兜底: 从storyboard获取镜头1-2的elements (is_timeline=True)"},
      {"timeline parent missing", Json{{"shot_id", "7-1-A"}, {"parent_shot_id", "7-1"}, {"is_timeline_segment", true}},
       false, "V6.3 elements兜底警告: timeline子镜头父镜头7-1也未在storyboard找到"},
  };
  // Bare tags count as characters, so the first case starts out true and turns false once the
  // empty cast of shot 1-2 replaces the tags. When the shot is not found, the tags and the flag
  // stay. A sub-shot such as 1-1-A is looked up under its parent, or under its own id if the
  // parent is empty.
  for (const auto& c : cases) {
    LogCapture log;
    BuildContext ctx;
    ctx.pid = kPid;
    ctx.asset = stored(clip("prompt", c.extra));
    builder->video_engine_and_elements(ctx);
    EXPECT_EQ(ctx.has_characters, c.has_characters) << c.what;
    if (*c.line)
      EXPECT_TRUE(log.has(c.line)) << c.what;
    else
      EXPECT_FALSE(log.has("elements兜底")) << c.what;
  }
  // The parent's elements name Bo.
  BuildContext ctx;
  ctx.pid = kPid;
  ctx.asset = stored(clip("prompt", Json{{"shot_id", "1-1-A"}, {"parent_shot_id", "1-1"}, {"is_timeline_segment", true}}));
  // The loop checked only the flag for this sub-shot. Running it again shows that the names
  // themselves come from the parent, since 1-1-A has no entry in the storyboard.
  builder->video_engine_and_elements(ctx);
  EXPECT_EQ(ctx.elements["character_names"], Json::array({"Bo"}));
}

TEST_F(PayloadVideo, DamagedOrMissingStoryboardLeavesTheElements) {
  scene_image("S1");
  const Json asset =
      clip("prompt", Json{{"shot_id", "1-1"}, {"elements", {{"element_tags", {"路人"}}, {"scene_id", "S1"}}}});
  {
    // No storyboard stage: like one without shots.
    LogCapture log;
    // The context is filled by hand and just this step runs, so a missing storyboard is seen apart
    // from the checks of a full build.
    BuildContext ctx;
    ctx.pid = kPid;
    ctx.asset = stored(asset);
    builder->video_engine_and_elements(ctx);
    EXPECT_TRUE(ctx.has_characters);
    EXPECT_FALSE(log.has("elements兜底"));
  }
  spit(store.stage_path(kPid, "storyboard"), "{not json");
  LogCapture log;
  const Json p = build_stored(asset);
  // the damaged storyboard is kept aside by the store (and told) and reads as missing
  EXPECT_TRUE(log.has("[project_store] WARNING: storyboard.json 损坏: "));
  EXPECT_EQ(p["storyboard_engine"], "h3_ref2va");  // the stored tags keep the characters flag
}

TEST_F(PayloadVideo, ContinuationForcesImageToVideoWithoutTheSelector) {
  // The selected task points to the reference-driven engine. If the continuation asked the
  // selector, it would get h3_ref2va, so h3_i2v in the payload shows the override.
  registry->update_task("my_ref", Json{{"workflow", "r.json"}, {"engine", "h3_ref2va"}});
  stage_params("video_gen", Json::object(), "my_ref");
  LogCapture log;
  const Json p = build_stored(with_scene(clip("Bo waits", Json{{"continuation_mode", "continue_tail"}}, "2-1")));
  EXPECT_EQ(p["storyboard_engine"], "h3_i2v");
  EXPECT_TRUE(log.has("[pipeline] V6.1续接模式: 2-1 continuation_mode=continue_tail → 强制 engine=h3_i2v"));
  EXPECT_TRUE(log.has("V6.1续接模式: 强制engine=h3_i2v, cont_mode=continue_tail"));

  // A registry that cannot be read fails every selection: a continuation never asks.
  stage_params("video_gen", Json::object(), "");
  spit(tmp.path / "registry.json", "{broken");
  // Both clips are identical but for continuation_mode, so the different outcomes below come from
  // that field.
  const Json asked = clip("x", Json::object(), "2-2");
  const Json cont = with_scene(clip("x", Json{{"continuation_mode", "continue_tail"}}, "2-3"));
  // Destruction runs from the user to the used: the builder was given the selector and the
  // parameters, and those were given the registry. Replacing the registry first would leave them
  // pointing at a destroyed object. A new registry is needed for the broken file to be read, and
  // the rest is then rebuilt upwards.
  builder.reset();
  selector.reset();
  params.reset();
  registry = std::make_unique<engine::WorkflowRegistry>(tmp.path / "registry.json", wf_store, tmp.path);
  selector = std::make_unique<engine::WorkflowSelector>(*registry);
  params = std::make_unique<engine::WorkflowParams>(store, *registry);
  builder = std::make_unique<PayloadBuilder>(store, library, resolver, *params, *selector, translator, pipeline);
  EXPECT_ANY_THROW(build_stored(asked));
  EXPECT_EQ(build_stored(cont)["storyboard_engine"], "h3_i2v");
}

TEST_F(PayloadVideo, NoVariantAnywhereLeavesTheEngineNone) {
  spit(tmp.path / "registry.json", Json{{"tasks", Json::object()}}.dump());
  // The registry object already exists when its file is rewritten, so it has to be told to read
  // the file again.
  registry->reload();
  LogCapture log;
  const Json p = build_stored(with_scene(clip("an empty street", Json{{"duration_sec", 3}})));
  EXPECT_TRUE(log.has("STORYBOARD_VIDEO: engine=None dur=3 "));
  // The log keeps the undecided engine as None, while the payload names ltx. The length follows
  // that family too: 3 x 24 + 1 = 73. The h3 rule also gives 73 for 3 s, which is why the absence
  // of h3_length is checked as well.
  EXPECT_EQ(p["storyboard_engine"], "ltx");
  EXPECT_EQ(p["length"], 73);
  EXPECT_FALSE(p.contains("h3_length"));
}

// --- reference images ----------------------------------------------------------------------

TEST_F(PayloadVideo, MentionModeWithSceneSupplement) {
  const Json ana = character("Ana");
  const Json bo = character("Bo");
  const Json hall = scene_image("S1");
  const Json asset = clip("@Ana greets @Bo@side", Json{{"elements", {{"scene_id", "S1"}, {"character_names", {"Ana", "Bo"}}}}});
  LogCapture log;
  const Json p = through_block(asset);
  // The scene was not mentioned, so it is added in front of the characters, who keep the order of
  // the prompt. A bare @Ana takes the front view, and @Bo@side takes the side view.
  EXPECT_EQ(p["reference_images"], Json::array({hall["media_path"], crop(ana, "front"), crop(bo, "side")}));
  // The map leads from the image path to the character's name. The scene image is a reference too
  // but has no entry.
  EXPECT_EQ(p["_ref_name_map"], (Json{{crop(ana, "front"), "Ana"}, {crop(bo, "side"), "Bo"}}));
  EXPECT_TRUE(log.has("[pipeline] @引用模式自动补充场景图: " + hall["media_path"].get<std::string>()));
  EXPECT_TRUE(log.has("[pipeline] @引用模式: 引用=['@Ana', '@Bo@side'], 参考图数=3(角色2+场景1)"));
  // The feature step takes the mention maps out and puts the labels in.
  const Json built = build_stored(asset);
  EXPECT_FALSE(built.contains("_at_subject_map"));
  EXPECT_FALSE(built.contains("_at_character_order"));
  EXPECT_TRUE(has(built["positive_prompt"].get<std::string>(), "<Subject 1> greets <Subject 2>"));
}

TEST_F(PayloadVideo, MentionedSceneIsNotSupplementedTwice) {
  const Json ana = character("Ana");
  const Json hall = scene_image("S1");
  LogCapture log;
  const Json p = build_stored(
      clip("@Ana in @Hall", Json{{"elements", {{"scene_id", "S1"}, {"character_names", {"Ana"}}}}}));
  // A mentioned scene keeps its place in the prompt, here behind Ana, and is not moved to the
  // front as a supplemented one is.
  EXPECT_EQ(p["reference_images"], Json::array({crop(ana, "front"), hall["media_path"]}));
  EXPECT_FALSE(log.has("自动补充场景图"));
  EXPECT_TRUE(log.has("参考图数=2(角色1+场景1)"));
}

TEST_F(PayloadVideo, MentionModeCapsAtNine) {
  Json names = Json::array();
  std::string prompt;
  Json chars = Json::array();
  for (int i = 1; i <= 10; ++i) {
    const std::string n = "C" + std::to_string(i);
    names.push_back(n);
    chars.push_back(Json{{"name", n}, {"appearance", "look " + n}});
    // The blank ends each mention, which matters because C1 is also the beginning of C10.
    prompt += "@" + n + " ";
  }
  stage("characters", Json{{"characters", chars}});
  std::vector<Json> sheets;
  for (const Json& n : names) sheets.push_back(character(n.get<std::string>()));
  const Json hall = scene_image("S1");
  LogCapture log;
  const Json p = through_block(clip(prompt, Json{{"elements", {{"scene_id", "S1"}, {"character_names", names}}}}));
  // Ten characters and the added scene make 11 images, cut to 9. The scene is placed first before
  // the cut, so it survives along with C1 to C8, and C9 and C10 lose their images. Index 8 is
  // therefore the sheet of C8, which is sheets[7].
  ASSERT_EQ(p["reference_images"].size(), 9u);
  EXPECT_EQ(p["reference_images"][0], hall["media_path"]);
  EXPECT_EQ(p["reference_images"][8], crop(sheets[7], "front"));
  EXPECT_TRUE(log.has("[pipeline] @引用模式参考图截断: 11→9张"));
  EXPECT_TRUE(log.has("参考图数=9(角色8+场景1)"));
  // Every character path keeps its name, those cut off included.
  EXPECT_EQ(p["_ref_name_map"].size(), 10u);
}

TEST_F(PayloadVideo, SceneOnlyMentionsTakeElementMode) {
  const Json ana = character("Ana");
  const Json hall = scene_image("S1");
  LogCapture log;
  const Json p = through_block(
      clip("night at @Hall", Json{{"elements", {{"scene_id", "S1"}, {"character_names", {"Ana"}}}}}));
  // Mentioning just a scene does not switch to mention mode. The characters come from the
  // elements, so Ana still gets her image although the prompt does not name her.
  EXPECT_EQ(p["reference_images"], Json::array({hall["media_path"], crop(ana, "front")}));
  EXPECT_EQ(p["_ref_name_map"], (Json{{crop(ana, "front"), "Ana"}}));
  EXPECT_TRUE(log.has("[pipeline] cut模式→ref2va: 角色数=1, 参考图数=2(场景图+角色立绘), missing={'scene_id': '', "
                      "'character_names': []}"));
  EXPECT_FALSE(log.has("@引用模式:"));
}

TEST_F(PayloadVideo, ElementModeWithOnlyASceneOrNothing) {
  const Json hall = scene_image("S1");
  {
    LogCapture log;
    // A tag without a character name is enough to select the reference-driven engine, but it leads
    // to no sheet, which leaves the scene as the sole reference.
    const Json p = through_block(clip("crowd", Json{{"elements", {{"scene_id", "S1"}, {"element_tags", {"路人"}}}}}));
    EXPECT_EQ(p["reference_images"], Json::array({hall["media_path"]}));
    EXPECT_EQ(p["_ref_name_map"], Json::object());
    EXPECT_TRUE(log.has("[pipeline] cut模式→ref2va(仅场景图): 角色立绘缺失，用场景图作参考"));
  }
  {
    LogCapture log;
    const Json p = through_block(clip("crowd", Json{{"elements", {{"element_tags", {"路人"}}}}}));
    // Without any image the reference_images key is left out, not set to an empty list, while the
    // name map is still written as an empty object.
    EXPECT_FALSE(p.contains("reference_images"));
    EXPECT_EQ(p["_ref_name_map"], Json::object());
    EXPECT_TRUE(log.has("[pipeline] cut模式⚠ ref2va无参考图可用（场景图+立绘均缺失）"));
  }
}

TEST_F(PayloadVideo, OtherEnginesGetNoReferences) {
  character("Ana");
  registry->update_task("my_i2v", Json{{"workflow", "i.json"}, {"engine", "h3_i2v"}});
  stage_params("video_gen", Json::object(), "my_i2v");
  LogCapture log;
  // Ana is mentioned and has a sheet, so references would be found if the step looked for them.
  // The h3_i2v engine makes it skip both modes, and even the empty name map is missing.
  const Json p = through_block(clip("@Ana runs", Json{{"elements", {{"character_names", {"Ana"}}}}}));
  EXPECT_FALSE(p.contains("reference_images"));
  EXPECT_FALSE(p.contains("_ref_name_map"));
  EXPECT_FALSE(log.has("cut模式"));
  EXPECT_FALSE(log.has("@引用模式"));
}

TEST_F(PayloadVideo, ImagePathsOutsideTheAssetFolderAreRefused) {
  character("Ana");
  const fs::path outside = tmp.path / "outside";
  // A scene image stored outside the project's asset folder.
  {
    const Json far = add(KIND_SCENE_IMAGE, "S1", "scene", nullptr, STATE_CONFIRMED, png("far.png", 30, 20, outside));
    LogCapture log;
    const std::string err =
        run_error(clip("Ana", Json{{"elements", {{"scene_id", "S1"}, {"character_names", {"Ana"}}}}}, "3-1"));
    EXPECT_EQ(err, "镜头 3-1 的参考图不可用（文件缺失或不在素材目录内）: " + far["media_path"].get<std::string>());
    EXPECT_TRUE(log.has("❌ 即将 raise: 参考图不可用 (owner_ref=3-1) path=" + far["media_path"].get<std::string>()));
    // The asset is removed so that the next block's image is the one found for S1. Otherwise the
    // refusal could name the earlier path.
    library.delete_asset(kPid, far["asset_id"]);
  }
  // A link inside the folder that points out of it.
  {
    const fs::path link = tmp.path / "assets" / kPid / "media" / "link.png";
    // The link's own path lies inside the folder and its target exists, so this refusal requires
    // the check to follow the link. The message still shows the path as stored, not the target.
    fs::create_symlink(png("real.png", 30, 20, outside), link);
    const Json linked = add(KIND_SCENE_IMAGE, "S1", "scene", nullptr, STATE_CONFIRMED, link.string());
    EXPECT_EQ(run_error(clip("Ana", Json{{"elements", {{"scene_id", "S1"}, {"character_names", {"Ana"}}}}}, "3-2")),
              "镜头 3-2 的参考图不可用（文件缺失或不在素材目录内）: " + link.string());
    library.delete_asset(kPid, linked["asset_id"]);
  }
  // A stored path whose file is gone.
  {
    const std::string gone = (tmp.path / "assets" / kPid / "media" / "gone.png").string();
    add(KIND_SCENE_IMAGE, "S1", "scene", nullptr, STATE_CONFIRMED, gone);
    // This prompt uses a mention, unlike the two clips above, so the path check is seen to cover
    // mention mode as well as element mode.
    EXPECT_EQ(run_error(clip("@Ana", Json{{"elements", {{"scene_id", "S1"}, {"character_names", {"Ana"}}}}}, "3-3")),
              "镜头 3-3 的参考图不可用（文件缺失或不在素材目录内）: " + gone);
  }
}

// --- character-reference block ----------------------------------------------------------------

TEST_F(PayloadVideo, MissingAndUnconfirmedCharactersBlockWithOneAlert) {
  // Two different faults are set up: this character has a sheet that is generated but not
  // confirmed, and 林晓 has no sheet at all. The reason lists the missing ones first, then the
  // unconfirmed ones with their state.
  add(KIND_CHARACTER_IMAGE, "苏晓月", "sheet", nullptr, STATE_GENERATED);
  const Json asset = clip("两人对视", Json{{"elements", {{"character_names", {"林晓", "苏晓月"}}}}}, "4-1");
  const std::string reason =
      "角色立绘未派生: 林晓；角色立绘未确认: 苏晓月(state=generated)。视频生成已阻断，请先处理角色资产。";
  // Each attempt is refused and logged again, but the alert must not pile up: after three runs the
  // project still holds a single one.
  for (int i = 0; i < 3; ++i) {
    LogCapture log;
    EXPECT_EQ(run_error(asset), "角色参考图校验失败: " + reason);
    EXPECT_TRUE(log.has("[pipeline] ★视频生成阻断 shot=镜头4-1 engine=h3_ref2va " + reason));
    EXPECT_TRUE(log.has("★阻断: " + reason));
  }
  const Json alerts = store.get_meta(kPid)["alerts"];
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["type"], "video_blocked");
  EXPECT_EQ(alerts[0]["asset_id"], asset["asset_id"]);
  EXPECT_EQ(alerts[0]["message"], "镜头[镜头4-1]视频生成阻断: " + reason);
  EXPECT_EQ(alerts[0]["severity"], "error");
}

TEST_F(PayloadVideo, BlockAppliesToEveryEngineButNotToTagsOnly) {
  registry->update_task("my_i2v", Json{{"workflow", "i.json"}, {"engine", "h3_i2v"}});
  stage_params("video_gen", Json::object(), "my_i2v");
  // The h3_i2v engine takes no reference images, yet a named character without a sheet still stops
  // the build. The clip has no scene dependency either, and the error is the one about the
  // character.
  EXPECT_EQ(run_error(clip("Bo", Json{{"elements", {{"character_names", {"Bo"}}}}}, "5-1")),
            "角色参考图校验失败: 角色立绘未派生: Bo。视频生成已阻断，请先处理角色资产。");
  // Tags name no particular character, so there is no sheet to ask for and the block lets the clip
  // pass.
  EXPECT_NO_THROW(build_stored(with_scene(clip("crowd", Json{{"elements", {{"element_tags", {"路人"}}}}}, "5-2"))));
  character("Bo");
  // The same elements that were refused for clip 5-1 go through once Bo has a sheet, so the
  // refusal depended on the sheet and not on the engine.
  EXPECT_NO_THROW(build_stored(with_scene(clip("Bo", Json{{"elements", {{"character_names", {"Bo"}}}}}, "5-3"))));
}

}  // namespace
}  // namespace orvane::production
