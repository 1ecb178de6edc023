// The builder's frame and the image payloads over a temporary project: styling by kind,
// negatives, the video-model tier, stage parameters and seeds, retired kinds, the recorded
// generation parameters, the entry and exit logs, and concurrent builds of one project.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/errors.h"
#include "base/utf8.h"
#include "log_capture.h"
#include "payload_fixture.h"
#include "stages/prompts/art_styles.h"

namespace orvane::production {
namespace {

using testing_payload::expect_payload_invariants;
using testing_payload::FixturePipeline;
using testing_payload::kPid;
using testing_support::count;
using testing_support::has;
using testing_support::LogCapture;

// Tests store an asset through the fixture, build it, and compare up to three outputs: the
// returned payload, the record read back by stored(), and the lines held by a LogCapture. Art
// style and video tier are set through meta(), sampler and size settings through stage_params(),
// so both calls must come before the build. Expected prompts are joined from the same style and
// sanitizing functions the production code offers: rewording a style leaves the tests standing,
// while changing the order of the parts breaks them.
class PayloadFrame : public testing_payload::PayloadFixture {};

// Returns the keys in iteration order. The lists it is compared with are not alphabetical, so
// these checks hold only while Json keeps insertion order; a sorting JSON type would fail them.
std::vector<std::string> keys(const Json& record) {
  std::vector<std::string> out;
  for (auto it = record.begin(); it != record.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(PayloadFrame, RealisticCharacterSheet) {
  const Json asset = add(KIND_CHARACTER_IMAGE, "林晓", "a girl in red dress", Json{{"tag", "lx"}});
  LogCapture log;
  const Json p = build_stored(asset);
  expect_payload_invariants(p, KIND_CHARACTER_IMAGE);

  // No meta() call precedes this, so the expected texts rely on the fixture's project having the
  // realistic style.
  const std::string art = stages::get_art_style_prompt("realistic");
  const std::string sanitized = sanitize_character_prompt("a girl in red dress", "realistic");
  // Style words at the tail, not at the head.
  EXPECT_EQ(p["positive_prompt"], sanitized + ", " + art);
  // The equality above would still hold if the sanitized text itself began with the style words;
  // this line rules that out.
  EXPECT_FALSE(utf8::starts_with(p["positive_prompt"].get<std::string>(), art));
  // The art-style negative, then the whole character negative.
  EXPECT_EQ(p["negative_prompt"], stages::get_art_style_negative("realistic") + ", " + get_character_negative("realistic"));
  EXPECT_TRUE(log.has("[pipeline] 角色图画风关键词末尾二次注入: " + asset["asset_id"].get<std::string>()));
  EXPECT_TRUE(log.has("[pipeline] 角色图画风适配负向提示词已添加(style=realistic): "));

  // The stage's defaults: sampler keys copied, seed -1 left out, sizes and engine last.
  EXPECT_EQ(keys(p), (std::vector<std::string>{"positive_prompt", "_pid", "_asset_id", "negative_prompt", "cfg", "steps",
                                               "sampler_name", "scheduler", "denoise", "width", "height",
                                               "storyboard_engine"}));
  EXPECT_EQ(p["_pid"], kPid);
  EXPECT_EQ(p["_asset_id"], asset["asset_id"]);
  EXPECT_EQ(p["width"], 2304);
  EXPECT_EQ(p["height"], 768);
  EXPECT_EQ(p["storyboard_engine"], "krea2");

  const Json rec = stored(asset);
  EXPECT_EQ(rec["extra"]["tag"], "lx");
  // The record follows the stage's settings and not the payload: seed -1 is kept here although the
  // payload drops it, while denoise and the engine are in the payload but not here.
  EXPECT_EQ(rec["extra"]["gen_params"],
            (Json{{"width", 2304}, {"height", 768}, {"cfg", 1.0}, {"steps", 8}, {"sampler_name", "euler"},
                  {"scheduler", "simple"}, {"seed", -1}}));
  // Styling goes into the payload only. If it were written back, a second build would start from
  // an already styled prompt.
  EXPECT_EQ(rec["prompt"], "a girl in red dress");

  const auto exit = log.with("_build_payload 出口: ");
  // ASSERT and not EXPECT, because exit[0] below must not be read from an empty list.
  ASSERT_EQ(exit.size(), 1u);
  // None, N/A and N are how the line prints a missing h3_length, reference_images and image_path.
  // prompt_len must equal utf8::length, not the byte size, which is larger for Chinese text.
  EXPECT_TRUE(has(exit[0], "[asset=" + asset["asset_id"].get<std::string>() + "] _build_payload 出口: kind=character_image "
                           "engine=krea2 h3_length=None width=2304 height=768 prompt_len=" +
                           std::to_string(utf8::length(p["positive_prompt"].get<std::string>())) +
                           " reference_images=N/A image_path=N"));
  EXPECT_TRUE(log.has("_build_payload 入口: kind=character_image owner_display=林晓 owner_ref=林晓 depends_on=[]"));
}

TEST_F(PayloadFrame, AnimeCharacterNegativeIsAppendedAlthoughItsFirstTermIsThere) {
  meta(Json{{"art_style", "anime"}});
  const Json p = build_stored(add(KIND_CHARACTER_IMAGE, "A", "a boy"));
  // A plain concatenation: a term held by both lists stays in twice. Style words in the positive
  // prompt are treated differently, as the next test shows.
  EXPECT_EQ(p["negative_prompt"], stages::get_art_style_negative("anime") + ", " + get_character_negative("anime"));
}

TEST_F(PayloadFrame, CharacterPromptEndingInItsStyleWordsGetsNoSecondCopy) {
  meta(Json{{"art_style", "anime"}});
  const std::string art = stages::get_art_style_prompt("anime");
  // The input is already in its final form except for the full stop at the end, so the check for
  // existing style words has to see past that stop.
  const std::string prompt = sanitize_character_prompt("a boy", "anime") + ", " + art + "。";
  LogCapture log;
  const Json p = build_stored(add(KIND_CHARACTER_IMAGE, "A", prompt));
  // The full-width stop takes three bytes in UTF-8. Cutting one byte would leave a broken
  // character, hence the size of the literal.
  EXPECT_EQ(p["positive_prompt"], prompt.substr(0, prompt.size() - std::string("。").size()));
  EXPECT_EQ(count(p["positive_prompt"].get<std::string>(), art), 1u);
  EXPECT_FALSE(log.has("末尾二次注入"));
}

TEST_F(PayloadFrame, SceneImageSplicesStyleWordsAfterEmptyScene) {
  // Holds every phrase that the cleaning would add, but in mixed case, so the match must ignore
  // case. Otherwise "no text, no words" would be appended a second time.
  const std::string clean = "Empty Scene,  客厅，窗外阳光, no people, unoccupied, No Text, No Words";
  const Json asset = add(KIND_SCENE_IMAGE, "S1", clean);
  LogCapture log;
  const Json p = build_stored(asset);
  expect_payload_invariants(p, KIND_SCENE_IMAGE);
  const std::string art = stages::get_art_style_prompt("realistic");
  // "empty scene, " + style words + ", " + what followed the first 12 characters.
  EXPECT_EQ(p["positive_prompt"], "empty scene, " + art + ",   客厅，窗外阳光, no people, unoccupied, No Text, No Words");
  // Here the kind's own negative comes first and the style's second, the reverse of the character
  // sheet.
  EXPECT_EQ(p["negative_prompt"], std::string(SCENE_NEGATIVE) + ", " + stages::get_art_style_negative("realistic"));
  EXPECT_TRUE(log.has("[pipeline] 场景图强制清洗已应用: " + asset["asset_id"].get<std::string>()));
  EXPECT_TRUE(log.has("[pipeline] 画风关键词已注入开头: " + asset["asset_id"].get<std::string>() + " (art_style=realistic)"));
  EXPECT_EQ(p["width"], 1536);
  EXPECT_EQ(p["height"], 864);
}

TEST_F(PayloadFrame, SceneImageSizeFromTheStageAndVariantEngineIgnored) {
  // The variant names flux2, yet the payload below must still say krea2.
  registry->update_task("my_flux", Json{{"workflow", "f.json"}, {"engine", "flux2"}});
  stage_params("scene_gen", Json{{"width", 1280}, {"height", 720}, {"seed", 0}}, "my_flux");
  // The stale key shows that gen_params is replaced as a whole, while its neighbour tag survives:
  // extra is merged at its first level only.
  const Json asset = add(KIND_SCENE_IMAGE, "S1", "老街，夜晚", Json{{"tag", "old"}, {"gen_params", {{"stale", 1}}}});
  const Json p = build_stored(asset);
  EXPECT_EQ(p["width"], 1280);
  EXPECT_EQ(p["height"], 720);
  EXPECT_EQ(p["seed"], 0);
  EXPECT_EQ(p["storyboard_engine"], "krea2");
  const Json rec = stored(asset);
  EXPECT_EQ(rec["extra"]["tag"], "old");
  EXPECT_EQ(rec["extra"]["gen_params"]["width"], 1280);
  EXPECT_EQ(rec["extra"]["gen_params"]["seed"], 0);
  EXPECT_FALSE(rec["extra"]["gen_params"].contains("stale"));
}

TEST_F(PayloadFrame, PromptHoldingTheStyleWordsGetsNoHead) {
  const std::string art = stages::get_art_style_prompt("realistic");
  const Json p = build_stored(add("storyboard_image", "S1-1", "a street, " + art + ", rain"));
  EXPECT_EQ(p["positive_prompt"], "a street, " + art + ", rain");
  // Finding the style words in the prompt holds back the positive head only; the style negative is
  // still added.
  EXPECT_EQ(p["negative_prompt"], stages::get_art_style_negative("realistic"));
}

TEST_F(PayloadFrame, ClipPromptDeclaringAStyleGetsNoStyleWords) {
  const std::string art = stages::get_art_style_prompt("realistic");
  // Both prompts of this test mention an anime street. Only this structured form counts as
  // declaring a style, so the bare words do not switch the styling off.
  const std::string declared = "[Shot 1]\ndetailed_description: an anime street at night";
  // The frame's own steps; the clip steps after them rewrite the prompt further.
  auto frame = [&](const Json& asset) {
    BuildContext ctx;
    ctx.pid = kPid;
    ctx.asset = stored(asset);
    builder->begin_frame(ctx);
    return ctx.payload;
  };
  const Json p = frame(add(KIND_STORYBOARD_VIDEO, "1-1", declared));
  EXPECT_EQ(p["positive_prompt"], declared);
  // A declared style holds back the negative together with the style words, unlike a prompt that
  // merely contains them.
  EXPECT_FALSE(p.contains("negative_prompt"));
  const Json q = frame(add(KIND_STORYBOARD_VIDEO, "1-2", "an anime street at night"));
  EXPECT_EQ(q["positive_prompt"], art + ", an anime street at night");
  EXPECT_EQ(q["negative_prompt"], stages::get_art_style_negative("realistic"));
}

TEST_F(PayloadFrame, ProjectWithoutArtStyle) {
  meta(Json{{"art_style", nullptr}});
  const Json scene = build_stored(add(KIND_SCENE_IMAGE, "S1", "老街"));
  EXPECT_EQ(scene["positive_prompt"], "empty scene, 老街, no people, unoccupied, no text, no words");
  // With no style negative to join, the text must end without a trailing ", ".
  EXPECT_EQ(scene["negative_prompt"], SCENE_NEGATIVE);
  const Json ch = build_stored(add(KIND_CHARACTER_IMAGE, "A", "a boy"));
  EXPECT_EQ(ch["positive_prompt"], sanitize_character_prompt("a boy", ""));
  // The two helpers treat a missing style differently: the sanitizer gets an empty style, while
  // the negative falls back to the realistic one.
  EXPECT_EQ(ch["negative_prompt"], get_character_negative("realistic"));
}

TEST_F(PayloadFrame, VideoModelTier) {
  // The rows show the lookup order. A tier in extra is taken before the one at the top level, and
  // "standard" there ends the search with no tier, so the nvfp4 beside it is not used. An empty or
  // null extra passes the search on. An unknown name such as turbo gives no tier, and its model
  // files are left out with it. An empty file map is left out even beside a valid tier.
  const struct {
    const char* what;
    Json meta;
    Json variant;  // expected _h3_variant, null: absent
    Json files;    // expected _h3_model_files, null: absent
  } cases[] = {
      {"extra wins even when standard", Json{{"extra", {{"h3_variant", "standard"}}}, {"h3_variant", "nvfp4"}},
       nullptr, nullptr},
      {"extra tier", Json{{"extra", {{"h3_variant", "int8full"}}}, {"h3_variant", ""}, {"h3_model_files", {{"a", "b"}}}},
       "int8full", Json{{"a", "b"}}},
      {"meta tier, empty files", Json{{"extra", Json::object()}, {"h3_variant", "fullblood"}, {"h3_model_files", Json::object()}},
       "fullblood", nullptr},
      {"meta tier with files", Json{{"extra", nullptr}, {"h3_variant", "nvfp4"}, {"h3_model_files", {{"dit", "x.safetensors"}}}},
       "nvfp4", Json{{"dit", "x.safetensors"}}},
      {"unknown tier", Json{{"extra", Json::object()}, {"h3_variant", "turbo"}, {"h3_model_files", {{"a", "b"}}}}, nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    // The rows share one project, so each sets both extra and h3_variant itself and does not
    // depend on what the row before left.
    meta(c.meta);
    const Json p = build_stored(add(KIND_SCENE_IMAGE, "S1", "老街"));
    // Absence is compared as null. p is const and cannot insert a missing key, so contains() has
    // to come before the lookup.
    EXPECT_EQ(p.contains("_h3_variant") ? p["_h3_variant"] : Json(nullptr), c.variant) << c.what;
    EXPECT_EQ(p.contains("_h3_model_files") ? p["_h3_model_files"] : Json(nullptr), c.files) << c.what;
    if (p.contains("_h3_variant")) {
      // Right after the three first keys.
      auto it = p.begin();
      std::advance(it, 3);
      EXPECT_EQ(it.key(), "_h3_variant") << c.what;
    }
  }
}

TEST_F(PayloadFrame, StageSeedAndNullSamplerValues) {
  // A seed reaches the payload only as a number other than -1: 0 and 42 are copied, while -1, null
  // and the text "7" are not. A plain truth test would wrongly drop 0.
  const struct {
    Json seed;
    bool copied;
  } cases[] = {{-1, false}, {0, true}, {42, true}, {nullptr, false}, {"7", false}};
  for (const auto& c : cases) {
    stage_params("character_gen", Json{{"seed", c.seed}, {"cfg", nullptr}});
    const Json asset = add(KIND_CHARACTER_IMAGE, "A", "a boy");
    const Json p = build_stored(asset);
    EXPECT_EQ(p.contains("seed"), c.copied) << c.seed;
    if (c.copied) {
      EXPECT_EQ(p["seed"], c.seed);
    }
    EXPECT_FALSE(p.contains("cfg"));
    // The record keeps the stored values as they are.
    EXPECT_EQ(stored(asset)["extra"]["gen_params"]["seed"], c.seed);
    EXPECT_TRUE(stored(asset)["extra"]["gen_params"]["cfg"].is_null());
  }
}

TEST_F(PayloadFrame, KindWithoutStage) {
  meta(Json{{"h3_variant", "nvfp4"}});
  const Json p = build_stored(add("outline", "o", "大纲"));
  expect_payload_invariants(p, "outline");
  // Sampler keys, sizes and engine are missing because this kind has no stage to give them. Style,
  // negative and video tier do not depend on a stage and are still applied.
  EXPECT_EQ(keys(p), (std::vector<std::string>{"positive_prompt", "_pid", "_asset_id", "_h3_variant", "negative_prompt"}));
  EXPECT_EQ(p["positive_prompt"], stages::get_art_style_prompt("realistic") + ", 大纲");
}

TEST_F(PayloadFrame, StoryboardImageTakesItsStageButNoTail) {
  const Json p = build_stored(add("storyboard_image", "S1-1", "街角"));
  expect_payload_invariants(p, "storyboard_image");
  // Finding steps proves that stage settings were read, so the missing sizes and engine below are
  // due to the kind and not to an unset stage.
  EXPECT_TRUE(p.contains("steps"));
  EXPECT_FALSE(p.contains("width"));
  EXPECT_FALSE(p.contains("storyboard_engine"));
}

TEST_F(PayloadFrame, RetiredKindsAreRefused) {
  const struct {
    const char* kind;
    const char* line;
    const char* head;
    const char* tail;
  } cases[] = {
      {KIND_STORYBOARD_KEYFRAME, "❌ 即将 raise: KIND_STORYBOARD_KEYFRAME 不应出现（V2.2.2 已弃用）", "关键帧资产 ",
       " 不应出现（V2.1.4 方案B 已弃用 keyframe 生成，V2.2.2 long_take 全量废除后统一走 cut 模式）。请检查 asset_model "
       "是否仍派生 keyframe。"},
      {KIND_STORYBOARD_SEGMENT, "❌ 即将 raise: KIND_STORYBOARD_SEGMENT 不应出现（V2.2.2 已弃用）", "分段视频资产 ",
       " 不应出现（V2.1.4 方案B segment 已弃用，V2.2.2 long_take 全量废除后统一走 cut 模式）。请检查 asset_model "
       "是否仍派生 segment。"},
  };
  for (const auto& c : cases) {
    const Json asset = add(c.kind, "S1-1", "whatever prompt");
    LogCapture log;
    try {
      build_stored(asset);
      // Without this a build that succeeds would skip the catch block and the row would pass
      // unnoticed.
      ADD_FAILURE() << c.kind << " was built";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), c.head + asset["asset_id"].get<std::string>() + c.tail);
    }
    EXPECT_TRUE(log.has(c.line)) << c.kind;
    // The refusal is logged before the throw and the exit line is never reached, so a log with an
    // entry but no exit marks a failed build.
    EXPECT_FALSE(log.has("_build_payload 出口")) << c.kind;
  }
}

TEST_F(PayloadFrame, MissingRequiredKeysAreLookupErrors) {
  for (const char* key : {"kind", "prompt", "asset_id"}) {
    // Each round starts from a complete record, so the error can come only from the erased key.
    // The copy is passed to build() directly, because the stored record still has all its keys.
    Json asset = stored(add(KIND_SCENE_IMAGE, "S1", "老街"));
    asset.erase(key);
    EXPECT_THROW(build(asset), KeyError) << key;
  }
}

TEST_F(PayloadFrame, DialogueTagLogs) {
  // The line depends on two counts of occurrences. The first row has two Chinese tags and one zh
  // tag, so it reports 2 and 1 and warns of leftovers. Chinese tags alone are reported as correct,
  // zh tags alone get a text of their own, and a prompt with neither writes no line.
  const struct {
    std::string prompt;
    std::string line;  // "" : no tag line
  } cases[] = {
      {"<d>[Chinese]a</d> <d>[Chinese]b</d> <d>[zh]c</d>", "[V6.3 对白标签] <d>[Chinese]=2处, <d>[zh]=1处 (⚠️ 仍有旧格式残留!)"},
      {"<d>[Chinese]a</d>", "[V6.3 对白标签] <d>[Chinese]=1处, <d>[zh]=0处 (✅ 格式正确)"},
      {"<d>[zh]a</d><d>[zh]b</d>", "[V6.3 对白标签] ⚠️ 仅有旧格式 <d>[zh]=2处，需要检查!"},
      {"no tags", ""},
  };
  for (const auto& c : cases) {
    LogCapture log;
    build_stored(add("outline", "o", c.prompt));
    if (c.line.empty())
      EXPECT_FALSE(log.has("[V6.3 对白标签]")) << c.prompt;
    else
      EXPECT_TRUE(log.has(c.line)) << c.prompt;
  }
}

TEST_F(PayloadFrame, UnknownAssetIdRecordsNothingAndStillBuilds) {
  Json asset = stored(add(KIND_CHARACTER_IMAGE, "A", "a boy"));
  asset["asset_id"] = "A_not_in_index";
  const Json p = build(asset);
  EXPECT_EQ(p["_asset_id"], "A_not_in_index");
  // Recording updates an existing entry and must not create one for an id it cannot find, so the
  // index keeps its single asset.
  EXPECT_EQ(library.list_pipeline_assets(kPid).size(), 1u);
}

TEST_F(PayloadFrame, LogLinesGoToTheGivenPipeline) {
  // A second pipeline over the same store and library. Only this one may count lines; the
  // fixture's own has to stay at 0.
  FixturePipeline other(store, library);
  PayloadBuilder b(store, library, resolver, *params, *selector, translator, other);
  const Json asset = stored(add(KIND_SCENE_IMAGE, "S1", "老街"));
  LogCapture log;
  b.build_payload(kPid, asset);
  EXPECT_GT(other.vlogs.load(), 0);
  EXPECT_EQ(pipeline.vlogs.load(), 0);
  EXPECT_TRUE(log.has("[video_gen] [pid=P1] [tid=")) << log.text();
  EXPECT_TRUE(log.has("] [asset=" + asset["asset_id"].get<std::string>() + "] ")) << log.text();
}

TEST_F(PayloadFrame, ConcurrentBuildsOfOneProjectLoseNoIndexWrite) {
  // The clips below name Ana in their prompts, and this appearance supplies the "red coat" of the
  // expected suffix.
  stage("characters", Json{{"characters", {{{"name", "Ana"}, {"appearance", "red coat"}}}}});
  const char* kinds[] = {KIND_CHARACTER_IMAGE, KIND_SCENE_IMAGE, KIND_STORYBOARD_VIDEO};
  std::vector<Json> assets;
  // Gives the clips a confirmed picture. A clip without one is refused, which would be counted as
  // a failure.
  const Json scene = add(KIND_SCENE_IMAGE, "S0", "scene", nullptr, STATE_CONFIRMED, png("s0.png"));
  // Kinds rotate, giving 8 assets of each. Thread t later takes t, t+8 and t+16, which is one
  // asset of each kind: thread 0 builds 0, 8 and 16, a character, a clip and a scene.
  for (int i = 0; i < 24; ++i) {
    assets.push_back(add(kinds[i % 3], "owner" + std::to_string(i), "Ana, take " + std::to_string(i),
                         Json{{"tag", "t" + std::to_string(i)}}));
    if (assets.back()["kind"] == KIND_STORYBOARD_VIDEO) {
      // Set on the local copy as well as in the index, because build() below is handed the local
      // copy.
      assets.back()["depends_on"] = Json::array({scene["asset_id"]});
      library.update_asset_fields(kPid, assets.back()["asset_id"], Json{{"depends_on", assets.back()["depends_on"]}});
    }
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // An asset stays with one thread through all three rounds, so what the threads compete for
      // is the project's index and not a single record.
      for (int round = 0; round < 3; ++round)
        for (int i = t; i < 24; i += 8) {
          // An exception leaving a thread function ends the whole process through std::terminate.
          // Counting it turns it into an ordinary test failure.
          try {
            build(assets[i]);
          } catch (...) {
            ++failures;
          }
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  const Json all = library.list_pipeline_assets(kPid);
  // The 24 assets and the scene. A write made from an outdated copy of the index would lose
  // another thread's changes, which shows here or in the fields checked below.
  ASSERT_EQ(all.size(), 25u);
  for (const Json& a : all) {
    // The scene is only a dependency: it was stored without extra and never built, so it has
    // nothing recorded to check.
    if (a["asset_id"] == scene["asset_id"]) continue;
    EXPECT_TRUE(a["extra"].contains("tag")) << a["asset_id"];
    if (a["kind"] == KIND_STORYBOARD_VIDEO) {
      // For clips the character note is written back to the stored prompt, unlike the character
      // sheet's styling, so a lost write shows up as a missing suffix.
      EXPECT_TRUE(utf8::ends_with(a["prompt"].get<std::string>(), " | Characters in scene: Ana with red coat")) << a["prompt"];
    }
    EXPECT_TRUE(a["extra"].contains("gen_params")) << a["asset_id"];
  }
}

}  // namespace
}  // namespace orvane::production
