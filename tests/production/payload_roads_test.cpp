// Whole clip builds over a temporary project with the real store, library and resolver:
// the reference-driven engine in mention and element mode, a continuation from a tail
// frame, "ltx" from a scene image; and the translation through the engine client against
// the engine stand-in.
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "engine/llm_runner.h"
#include "engine_fixture.h"
#include "log_capture.h"
#include "payload_fixture.h"
#include "stages/prompts/art_styles.h"

namespace orvane::production {
namespace {

using testing_payload::expect_payload_invariants;
using testing_payload::kPid;
using testing_payload::RepairBy;
using testing_support::has;
using testing_support::LogCapture;

// The realistic style text is read from the stage library, not copied here, so the ltx
// expectations follow it if it changes.
std::string stages_style() { return stages::get_art_style_prompt("realistic"); }

// Fixture for whole clip builds. A test adds media and a clip, picks an engine if it needs one,
// then builds and checks the payload as well as what the build wrote back to the store.
class Roads : public testing_payload::PayloadFixture {
 protected:
  void SetUp() override {
    stage("characters", Json{{"characters",
                              {{{"name", "Ana"}, {"appearance", "red coat"}}, {{"name", "Bo"}, {"appearance", "blue hat"}}}}});
    stage("scenes", Json{{"scenes", {{{"scene_id", "S1"}, {"name", "Hall"}}}}});
  }
  // Adds a clip asset and writes depends_on in a second step, so the record is read again through
  // stored() and the returned Json carries both. With the default empty deps, a build has to find
  // its images through the elements in extra.
  Json clip(const std::string& owner, const std::string& prompt, Json extra, Json deps = Json::array()) {
    Json a = add(KIND_STORYBOARD_VIDEO, owner, prompt, std::move(extra));
    library.update_asset_fields(kPid, a["asset_id"], Json{{"depends_on", deps}});
    return stored(a);
  }
  // Routes the next builds to one engine: it registers task v_<name> with workflow <name>.json,
  // then points the video_gen stage at that task. Call it before building. It can be called again
  // within a test, and the later call takes over.
  void engine(const std::string& name) {
    registry->update_task("v_" + name, Json{{"workflow", name + ".json"}, {"engine", name}});
    stage_params("video_gen", Json::object(), "v_" + name);
  }
  // Path where a view crop is expected: a view_crops folder beside the sheet's media file, named
  // by asset id and view. Asset A with view "front" gives view_crops/A_front.png.
  static std::string crop(const Json& sheet, const char* view) {
    const fs::path media = sheet["media_path"].get<std::string>();
    return (media.parent_path() / "view_crops" / (sheet["asset_id"].get<std::string>() + "_" + view + ".png")).string();
  }
};

// Prompt head with subject declarations. It binds the two characters to pictures 2 and 3, which
// leaves picture 1 for the scene. The text stops inside detailed_description, so a test appends
// its own shot text directly.
const std::string kSix =
    "subject_definitions: <Subject 1> is Ana, the character from <Picture 2>; <Subject 2> is Bo, the character from "
    "<Picture 3>\nsummary: two friends meet...\nretention_analysis: none\ndetailed_description: [Shot 1] ";

// Mention mode: the @ marks in the prompt pick the characters and their views. A bare @Ana gives
// the front crop, while @Bo@side gives the side crop.
TEST_F(Roads, ReferenceDrivenMentionMode) {
  const Json ana = character("Ana");
  const Json bo = character("Bo");
  const Json hall = scene_image("S1");
  const std::string prompt = kSix +
                             "@Ana waves at @Bo@side. (S1) says: <d>[zh]你好...</d>\noverall_soundscape: rain\n"
                             "non_diegetic_music: none";
  const Json asset =
      clip("1-1", prompt,
           Json{{"elements", {{"scene_id", "S1"}, {"character_names", {"Ana", "Bo"}}}},
                {"dialogue_in_video", {{{"speaker", "Ana"}, {"line", "你好..."}}}}});
  // Capture starts after the assets are stored, so the log checks below concern the build.
  LogCapture log;
  const Json p = build(asset);
  EXPECT_EQ(p["storyboard_engine"], "h3_ref2va");
  // The order must match the picture numbers in the declarations: scene first, then Ana, then Bo.
  // A swap would tie a subject tag to the wrong person's image.
  EXPECT_EQ(p["reference_images"], Json::array({hall["media_path"], crop(ana, "front"), crop(bo, "side")}));
  EXPECT_EQ(p["_picture_refs_map"], Json::array({"<Picture 1>=场景图", "<Picture 2>=Ana立绘", "<Picture 3>=Bo立绘"}));
  EXPECT_TRUE(log.has("[pipeline] V6.4 参考图顺序检查通过: ['Ana', 'Bo']"));
  const std::string out = p["positive_prompt"].get<std::string>();
  EXPECT_TRUE(has(out, "<Subject 1> waves at <Subject 2>."));
  EXPECT_TRUE(has(out, "[Shot 1]"));                      // shot markers stay for this engine
  EXPECT_TRUE(has(out, "<d>[Chinese]你好...</d>"));       // old mark rewritten, ellipsis kept
  EXPECT_TRUE(has(out, "two friends meet."));
  EXPECT_FALSE(has(out, "@"));
  EXPECT_TRUE(log.has("[pipeline] 对白标签数: 1"));
  // The logged length is counted on the finished prompt, so it has to equal the length of the
  // payload text, measured with utf8::length and not in bytes.
  EXPECT_TRUE(log.has("V6.3终极对白终检完成: has_dialogue=True, final_len=" + std::to_string(utf8::length(out))));
  // The build also records the chosen engine in the stored asset, not just in the payload.
  EXPECT_EQ(stored(asset)["extra"]["gen_params"]["engine"], "h3_ref2va");
}

TEST_F(Roads, ReferenceDrivenElementModeReordersToTheDeclarations) {
  const Json ana = character("Ana");
  const Json bo = character("Bo");
  const Json hall = scene_image("S1");
  // The names are listed as Bo, Ana, against the declared order Ana, Bo, and the prompt has no @
  // mark. The declarations win, and both characters get their front view.
  const Json asset = clip("1-2", kSix + "Ana and Bo talk", Json{{"elements", {{"scene_id", "S1"}, {"character_names", {"Bo", "Ana"}}}}});
  LogCapture log;
  const Json p = build(asset);
  EXPECT_EQ(p["reference_images"], Json::array({hall["media_path"], crop(ana, "front"), crop(bo, "front")}));
  EXPECT_EQ(p["_picture_refs_map"], Json::array({"<Picture 1>=场景图", "<Picture 2>=Ana立绘", "<Picture 3>=Bo立绘"}));
  EXPECT_TRUE(log.has("声明顺序=['Ana', 'Bo'] 重排前顺序=['Bo', 'Ana']"));
  EXPECT_TRUE(log.has("[pipeline] ═══════ V6.3.4 无对白镜头（信任官方示例，保留自然描述）═══════"));
}

// A clip marked continue_tail starts from the last frame of the clip before it. The frame is
// looked up by name, as <asset id>_tail.png under pipeline/tail_frames, so the test puts a picture
// there before the build.
TEST_F(Roads, ContinuationFromTheTailFrame) {
  const Json prev = clip("2-1", "first shot", Json::object());
  const fs::path tail = library.project_assets_dir(kPid) / "pipeline" / "tail_frames" /
                        (prev["asset_id"].get<std::string>() + "_tail.png");
  png(tail.filename().string(), 64, 36, tail.parent_path());
  const Json hall = scene_image("S1");
  // The scene image is listed ahead of the previous clip, yet the tail frame is what must end up
  // in image_path.
  const Json asset = clip("2-2", "she keeps walking", Json{{"continuation_mode", "continue_tail"}},
                          Json::array({hall["asset_id"], prev["asset_id"]}));
  const Json p = build(asset);
  EXPECT_EQ(p["storyboard_engine"], "h3_i2v");
  EXPECT_EQ(p["image_path"], tail.string());
  EXPECT_FALSE(p.contains("reference_images"));
}

TEST_F(Roads, LtxFromASceneImage) {
  engine("ltx");
  const Json hall = scene_image("S1");
  const Json asset = clip("3-1", "[Shot 1] a quiet hall...  at dawn", Json{{"duration_sec", 2}},
                          Json::array({hall["asset_id"]}));
  const Json p = build(asset);
  EXPECT_EQ(p["storyboard_engine"], "ltx");
  EXPECT_EQ(p["length"], 49);
  EXPECT_EQ(p["image_path"], hall["media_path"]);
  // The payload text is cleaned: the shot marker goes, "..." shrinks to one full stop and the
  // double space to a single one.
  EXPECT_EQ(p["positive_prompt"], stages_style() + ", a quiet hall. at dawn");
  // The stored translated_prompt already has the style prefix but still holds the raw marker, dots
  // and spaces, so the cleaning must not leak into the stored text.
  EXPECT_EQ(stored(asset)["extra"]["translated_prompt"], stages_style() + ", [Shot 1] a quiet hall...  at dawn");
}

// A failure in the speaker mark repair must not fail the build. The exception is logged as a skip,
// and the earlier rewrite, which moves the voice description behind the speaker's name, stays in
// the prompt.
TEST_F(Roads, RepairThatRaisesLeavesTheVoiceRewrite) {
  const RepairBy broken([](Json&) -> int64_t { throw RuntimeError("no repair today"); });
  PayloadOptions o;
  // The options keep a pointer to the repair object, so it is declared before the builder and
  // outlives it.
  o.speaker_marks = &broken;
  PayloadBuilder b(store, library, resolver, *params, *selector, translator, pipeline, o);
  const Json hall = scene_image("S1");
  const Json asset = clip("4-1", "Ana waits.\nA husky voice, 阿娜 (<Subject 1>) (S1) says: <d>[Chinese]走吧</d>",
                          Json{{"dialogue_in_video", {{{"speaker", "阿娜"}, {"line", "走吧"}}}}},
                          Json::array({hall["asset_id"]}));
  LogCapture log;
  const Json p = b.build_payload(kPid, asset);
  expect_payload_invariants(p, KIND_STORYBOARD_VIDEO);
  EXPECT_TRUE(log.has("[pipeline] 对白标记兜底修复跳过: no repair today"));
  EXPECT_TRUE(has(p["positive_prompt"].get<std::string>(),
                  "阿娜 (<Subject 1>) speaks in a husky voice, (S1) says: <d>[Chinese]走吧</d>"));
}

// --- translation through the engine ------------------------------------------------------------

class RoadsOnEngine : public Roads {
 protected:
  // Builds the chain from the bottom up, since each object is constructed from the one before:
  // fake engine, client, model runner, translator, builder. Roads::SetUp has to run first because
  // the scene image belongs to the staged scene S1.
  void SetUp() override {
    Roads::SetUp();
    engine_ = testing_support::start_fake_engine(tmp.path / "comfy");
    client_ = testing_support::client_on(*engine_);
    llm_ = std::make_unique<engine::LlmRunner>(*client_);
    mt_ = std::make_unique<stages::Translator>(llm_->fn(), stages::LocalMtLoader{}, tmp.path / "no-model");
    on_engine = std::make_unique<PayloadBuilder>(store, library, resolver, *params, *selector, *mt_, pipeline);
    hall = scene_image("S1");
  }
  // Releases the chain from the top down, so nothing is destroyed while an object built on it is
  // still alive.
  void TearDown() override {
    on_engine.reset();
    mt_.reset();
    llm_.reset();
    client_.reset();
    engine_.reset();
  }
  // Builds with the translating builder instead of the fixture's own. The clip depends on the
  // shared scene image, so image-driven engines have their input.
  Json build_on_engine(const std::string& owner, const std::string& prompt) {
    const Json p = on_engine->build_payload(kPid, clip(owner, prompt, Json::object(), Json::array({hall["asset_id"]})));
    expect_payload_invariants(p, KIND_STORYBOARD_VIDEO);
    return p;
  }
  std::unique_ptr<fake::FakeEngine> engine_;
  std::unique_ptr<engine::ComfyUIClient> client_;
  std::unique_ptr<engine::LlmRunner> llm_;
  std::unique_ptr<stages::Translator> mt_;
  std::unique_ptr<PayloadBuilder> on_engine;
  Json hall;
};

TEST_F(RoadsOnEngine, LtxPromptIsTranslatedOnce) {
  engine("ltx");
  // The answer comes with quotes and a final full stop. The stored translation loses the quotes
  // and keeps the stop; the payload prompt loses both.
  engine_->set_llm_answer("\"A girl in the rain, at dusk.\"");
  const Json p = build_on_engine("5-1", "雨中的女孩，黄昏");
  // Fatal on purpose: the next line indexes the first call.
  ASSERT_EQ(engine_->llm_calls().size(), 1u);
  // The style prefix is sent along with the prompt, so the model's answer replaces the whole text
  // and the payload has no prefix in front of it.
  EXPECT_EQ(engine_->llm_calls()[0].custom_prompt, stages_style() + ", 雨中的女孩，黄昏");
  EXPECT_EQ(p["positive_prompt"], "A girl in the rain, at dusk");
  EXPECT_EQ(library.get_asset(kPid, p["_asset_id"].get<std::string>()).value()["extra"]["translated_prompt"],
            "A girl in the rain, at dusk.");
}

TEST_F(RoadsOnEngine, ExemptEnginesKeepTheirChinese) {
  for (const char* e : {"h3_i2v", "h3_t2va", "h3_fl2v", "ltx_sealed"}) {
    // Each pass switches the video stage to the next engine and builds a new clip with the same
    // owner.
    engine(e);
    const Json p = build_on_engine("5-2", "雨中的女孩");
    EXPECT_TRUE(has(p["positive_prompt"].get<std::string>(), "雨中的女孩")) << e;
  }
  // The reference-driven engine through its scene-image fallback.
  engine("h3_ref2va");
  const Json p = on_engine->build_payload(kPid, clip("5-3", "雨中的女孩", Json{{"elements", {{"scene_id", "S1"}}}}));
  EXPECT_TRUE(has(p["positive_prompt"].get<std::string>(), "雨中的女孩"));
  // Checked once at the end, so it covers the builds of the loop and the fallback build together.
  EXPECT_TRUE(engine_->llm_calls().empty());
}

TEST_F(RoadsOnEngine, RefusedModelCallLeavesThePromptUntranslated) {
  engine("ltx");
  fake::HttpFault f;
  f.method = "POST";
  f.path = "/prompt";
  f.status = 500;
  f.body = "{\"error\": \"boom\"}";
  f.content_type = "application/json";
  engine_->add_http_fault(f);
  const Json p = build_on_engine("5-4", "雨中的女孩");
  EXPECT_EQ(p["positive_prompt"], stages_style() + ", 雨中的女孩");
  EXPECT_TRUE(engine_->llm_calls().empty());
}

}  // namespace
}  // namespace orvane::production
