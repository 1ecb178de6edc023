// Character feature injection over a temporary project: entry formats per continuity level
// and engine class, forced characters, the portrait hint, the six-section format, comment
// lines, mention mode, the record written back, and rebuilds that change nothing.
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "log_capture.h"
#include "payload_fixture.h"

namespace orvane::production {
namespace {

using testing_payload::expect_payload_invariants;
using testing_payload::kPid;
using testing_support::count;
using testing_support::has;
using testing_support::LogCapture;

// Held as a std::string so the expected prompts below can be built with + and handed to helpers
// that take strings.
const std::string kHint(PORTRAIT_COMPOSITION_HINT);

// Each test stages its inputs in the project store, runs the injection step, then compares two
// results that can differ: the prompt in the returned payload and the prompt in the stored asset
// record.
class Features : public testing_payload::PayloadFixture {
 protected:
  // The three characters differ on purpose. Ana's appearance is padded, so expected texts show it
  // trimmed to "red coat". Cy's is blank, so Cy can be forced but yields no entry. Bo's role is
  // blank, so his subject entry carries no parentheses where Ana's reads "Ana (hero)".
  void SetUp() override {
    stage("characters", Json{{"characters",
                              {{{"name", "Ana"}, {"appearance", " red coat "}, {"role", "hero"}},
                               {{"name", "Cy"}, {"appearance", "  "}},
                               {{"name", "Bo"}, {"appearance", "blue hat"}, {"role", " "}}}}});
  }
  // Under "strict" the names listed for a shot are injected even if the prompt omits them; under
  // "normal" and "loose" a character has to be named in the prompt. A test that skips this call
  // gets the behaviour for missing rules, which matches "strict".
  void level(const char* cc) { meta(Json{{"continuity_rules", {{"character_consistency", cc}}}}); }
  // The owner shows up as the target after the arrow in the expected log lines, hence "1-1" in
  // most of them.
  Json clip(const std::string& prompt, Json extra = Json::object(), const std::string& owner = "1-1") {
    return add(KIND_STORYBOARD_VIDEO, owner, prompt, std::move(extra));
  }
  // Runs the step alone on a payload of its own.
  Json inject(const Json& asset, Json payload) {
    // The asset is read back from the store rather than taken from the argument, so a second call
    // on the same asset starts from the record the first call left behind.
    BuildContext ctx;
    ctx.pid = kPid;
    ctx.asset = stored(asset);
    ctx.asset_id = asset["asset_id"].get<std::string>();
    ctx.payload = std::move(payload);
    builder->inject_character_features(ctx);
    return ctx.payload;
  }
  // The default size is landscape, which keeps the portrait hint out of expected texts; tests that
  // want the hint swap the two numbers.
  static Json clip_payload(const std::string& prompt, const std::string& engine, int w = 736, int h = 416) {
    return Json{{"positive_prompt", prompt}, {"storyboard_engine", engine}, {"width", w}, {"height", h}};
  }
};

// A tail is cut from the first known block heading or hint onwards, and repeated blocks or hints
// go together. The separator alone is no signal: "a | b | c" has to survive, since a user may
// write bars in a prompt.
TEST(FeatureTail, EarlierBlocksAndHintsAreCut) {
  const std::string hint(PORTRAIT_COMPOSITION_HINT);
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain prompt", "plain prompt"},
      {"p | Subject definitions: <Subject 1>: A, appearance: x" + hint, "p"},
      {"p | Characters in scene: A with x | Characters in scene: A with x", "p"},
      {"p | ★人物特征锁定★: (A:x:1.3) (character consistency: strict, 必须严格保持人物外貌一致)", "p"},
      {"p | 角色特征: A(x)", "p"},
      {"six sections" + hint + hint, "six sections"},
      {"a | b | c", "a | b | c"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_feature_tail(c.in), c.out) << c.in;
}

TEST_F(Features, LevelsAndEngineClasses) {
  // Three names are forced but the strict rows expect two entries, because Cy has no appearance.
  // Numbering follows the entries that remain: Bo becomes <Subject 2>, not 3, and on the Qwen
  // engine Image 3, as character images there start at Image 2.
  const Json forced = Json{{"elements", {{"character_names", {"Ana", "Cy", "Bo"}}}}};
  const struct {
    const char* cc;
    const char* engine;
    std::string tail;
  } cases[] = {
      {"strict", "h3_ref2va",
       " | Subject definitions: <Subject 1>: Ana, appearance: red coat; <Subject 2>: Bo, appearance: blue hat"},
      {"strict", "Qwen_multiref",
       " | Characters in scene: Ana (red coat), referenced as Image 2; Bo (blue hat), referenced as Image 3"},
      {"strict", "flux2", " | Characters in scene: Ana with red coat; Bo with blue hat"},
      {"strict", "h3_i2v", " | Characters in scene: Ana with red coat; Bo with blue hat"},
      {"strict", "ltx",
       " | ★人物特征锁定★: (Ana:red coat:1.3)；(Bo:blue hat:1.3) (character consistency: strict, "
       "必须严格保持人物外貌一致)"},
      {"normal", "ltx", " | 角色特征: Ana(red coat)"},
      {"loose", "", " | 角色特征: Ana(red coat)"},
      {"normal", "h3_ref2va", " | Subject definitions: <Subject 1>: Ana, appearance: red coat"},
      {"normal", "qwen", " | Characters in scene: Ana (red coat), referenced as Image 2"},
  };
  // Every row checks payload, record and log together. "Qwen_multiref" shows that the engine is
  // matched and logged in lower case, and the empty engine gets the general format and is logged
  // as "unknown".
  for (const auto& c : cases) {
    level(c.cc);
    const Json asset = clip("Ana walks in", forced);
    LogCapture log;
    const Json p = inject(asset, clip_payload("Ana walks in", c.engine));
    EXPECT_EQ(p["positive_prompt"], "Ana walks in" + c.tail) << c.cc << " " << c.engine;
    EXPECT_EQ(stored(asset)["prompt"], "Ana walks in" + c.tail) << c.cc << " " << c.engine;
    const std::string engine = utf8::lower(c.engine);
    // Strict rows expect 2 injected with forced=3, since the forced count still includes Cy; the
    // other levels expect 1 injected with forced=0, because the listed names are not used there.
    EXPECT_TRUE(log.has("[pipeline] 注入角色特征: " + std::to_string(std::string(c.cc) == "strict" ? 2 : 1) +
                        " 个角色 (engine=" + (engine.empty() ? "unknown" : engine) + ", cc=" + c.cc +
                        ", forced=" + (std::string(c.cc) == "strict" ? "3" : "0") + ") → 1-1 (storyboard_video)"))
        << c.cc << " " << c.engine;
    // Ana stands alone here even in the strict rows where Bo is injected too: she is the one the
    // prompt names.
    EXPECT_TRUE(log.has("[pipeline] ✅ 角色特征注入完成: ['Ana'] → 1-1"));
  }
  // Cy is still present in both lists, so characters without an appearance are dropped after the
  // order has been settled.
  level("strict");
  LogCapture log;
  inject(clip("Ana walks in", forced), clip_payload("Ana walks in", "ltx"));
  EXPECT_TRUE(log.has("[pipeline] 注入顺序对照: ordered_names=['Ana', 'Cy', 'Bo'] forced_char_names=['Ana', 'Cy', 'Bo']"));
}

TEST_F(Features, ForcedCharactersFromTheStoryboardShot) {
  // The clip has no character names of its own, so the forced list comes from the shot with the
  // same shot_id. Forced names go ahead of names found in the prompt, which puts Bo before Ana.
  stage("storyboard", Json{{"shots", {{{"shot_id", "1-1"}, {"characters_in_shot", {"Bo"}}}}}});
  // Missing continuity rules mean "strict": Bo is forced, Ana follows as named.
  const Json p = inject(clip("Ana waves", Json{{"shot_id", "1-1"}}), clip_payload("Ana waves", "ltx"));
  EXPECT_EQ(p["positive_prompt"],
            "Ana waves | ★人物特征锁定★: (Bo:blue hat:1.3)；(Ana:red coat:1.3) (character consistency: strict, "
            "必须严格保持人物外貌一致)");
  // A damaged storyboard leaves the forced list empty without a word.
  testing_support::spit(store.stage_path(kPid, "storyboard"), "{bad");
  LogCapture log;
  const Json q = inject(clip("Ana waves", Json{{"shot_id", "1-1"}}), clip_payload("Ana waves", "ltx"));
  EXPECT_EQ(q["positive_prompt"],
            "Ana waves | ★人物特征锁定★: (Ana:red coat:1.3) (character consistency: strict, 必须严格保持人物外貌一致)");
  // An unreadable storyboard must not end in the step's general failure branch, or Ana's entry
  // would be lost as well.
  EXPECT_FALSE(log.has("角色特征注入失败"));
}

// An appearance the prompt already spells out is not repeated.
TEST_F(Features, AppearanceAlreadyInThePrompt) {
  level("normal");
  const Json p = inject(clip("Ana in red coat"), clip_payload("Ana in red coat", "ltx"));
  EXPECT_EQ(p["positive_prompt"], "Ana in red coat");
  // The reference-image engine injects a forced character all the same.
  level("strict");
  const Json q = inject(clip("Ana in red coat", Json{{"elements", {{"character_names", {"Ana"}}}}}),
                        clip_payload("Ana in red coat", "h3_ref2va"));
  EXPECT_EQ(q["positive_prompt"], "Ana in red coat | Subject definitions: <Subject 1>: Ana, appearance: red coat");
  // On this engine being forced does not override the duplicate check: the same clip that gained a
  // block above stays unchanged.
  const Json r = inject(clip("Ana in red coat", Json{{"elements", {{"character_names", {"Ana"}}}}}),
                        clip_payload("Ana in red coat", "ltx"));
  EXPECT_EQ(r["positive_prompt"], "Ana in red coat");
}

TEST_F(Features, PositionHintAndPortraitHint) {
  level("strict");
  // The views list holds a bare string, which has to be skipped, and two entries for Ana, of which
  // the first wins: "left", not "right".
  const Json extra = Json{{"elements",
                           {{"character_names", {"Ana"}},
                            {"character_views", {"x", {{"name", "Ana"}, {"position", "left"}}, {{"name", "Ana"}, {"position", "right"}}}}}}};
  // The hint needs a width strictly below the height, so 512x512 gets none. Sizes are Json because
  // they may arrive as numeric text ("416" x "736" counts as portrait), as null or as non-numbers;
  // the last two give no hint and must not disturb the subject block.
  const struct {
    Json w, h;
    bool hint;
  } sizes[] = {{416, 736, true}, {736, 416, false}, {512, 512, false}, {nullptr, nullptr, false}, {"416", "736", true},
               {"x", 736, false}};
  for (const auto& s : sizes) {
    Json payload = clip_payload("Ana", "h3_ref2va");
    payload["width"] = s.w;
    payload["height"] = s.h;
    const Json p = inject(clip("Ana", extra), payload);
    EXPECT_EQ(p["positive_prompt"], "Ana | Subject definitions: <Subject 1> (positioned at left of frame): Ana, "
                                    "appearance: red coat" +
                                        std::string(s.hint ? kHint : ""))
        << s.w << "x" << s.h;
  }
}

TEST_F(Features, SixSectionPromptGetsOnlyTheHint) {
  level("strict");
  // The prompt already defines its subjects, so a second definitions block would repeat them. The
  // hint is still added, to payload and record alike, because 416x736 is portrait.
  const std::string prompt = "subject_definitions: <Subject 1> is Ana\nsummary: walks";
  LogCapture log;
  const Json asset = clip(prompt, Json{{"elements", {{"character_names", {"Ana"}}}}});
  const Json p = inject(asset, clip_payload(prompt, "h3_ref2va", 416, 736));
  EXPECT_EQ(p["positive_prompt"], prompt + kHint);
  EXPECT_EQ(stored(asset)["prompt"], prompt + kHint);
  EXPECT_TRUE(log.has("[pipeline] V5.0 六章节格式已存在，跳过 Subject definitions 自动追加 (engine=h3_ref2va, shots=1) → 1-1 "
                      "(storyboard_video)"));
  // Other engines take the block whatever the format.
  const Json q = inject(asset, clip_payload(prompt, "ltx", 416, 736));
  EXPECT_TRUE(has(q["positive_prompt"].get<std::string>(), " | ★人物特征锁定★: "));
}

TEST_F(Features, CommentLines) {
  level("normal");
  LogCapture log;
  // Dropping the two comment lines, one of them indented, leaves four newlines in a row, which
  // shrink to two. The result "Bo stands\n\nend" has 9 + 2 + 3 = 14 characters, the new length in
  // the log. The empty owner is what makes the log say "shot=?".
  const std::string prompt = "// note\nBo stands\n\n  // second\n\n\nend";
  const Json asset = clip(prompt, Json::object(), "");
  const Json p = inject(asset, clip_payload(prompt, "ltx"));
  EXPECT_EQ(p["positive_prompt"], "Bo stands\n\nend | 角色特征: Bo(blue hat)");
  EXPECT_TRUE(log.has("[pipeline] ★//注释清洗 shot=? 删除2行//注释 原长度=" + std::to_string(utf8::length(prompt)) +
                      "字符 新长度=14字符"));
  // The record keeps its comment lines.
  EXPECT_EQ(stored(asset)["prompt"], prompt + " | 角色特征: Bo(blue hat)");

  // With nothing but comment lines the payload prompt becomes empty, yet the record keeps its
  // text.
  const Json only = clip("// a\n// b");
  const Json q = inject(only, clip_payload("// a\n// b", "ltx"));
  EXPECT_EQ(q["positive_prompt"], "");
  EXPECT_EQ(stored(only)["prompt"], "// a\n// b");
}

TEST_F(Features, NothingToInjectWritesNothing) {
  level("normal");
  const Json asset = clip("an empty street");
  // An unchanged updated_at shows that the record was not written again, which comparing prompts
  // alone could not tell.
  const std::string before = stored(asset)["updated_at"];
  LogCapture log;
  const Json p = inject(asset, clip_payload("an empty street", "ltx"));
  EXPECT_EQ(p["positive_prompt"], "an empty street");
  EXPECT_EQ(stored(asset)["updated_at"], before);
  EXPECT_TRUE(log.has("[pipeline] ⚠ 未注入角色特征：prompt 中未出现任何角色名 (['Ana', 'Cy', 'Bo']) → 1-1"));
}

TEST_F(Features, UserRevisedPromptIsLeftAlone) {
  // The payload holds a comment line, a mention and both mention maps, each of which the step
  // would otherwise process or remove, so full equality proves that the skip comes before any of
  // that work.
  Json payload = clip_payload("// x\n@Ana", "h3_ref2va");
  payload["_at_subject_map"] = Json{{"@Ana", "<Subject 1>"}};
  payload["_at_character_order"] = Json::array({"@Ana"});
  LogCapture log;
  const Json asset = clip("// x\n@Ana", Json{{"user_revised", true}});
  const Json p = inject(asset, payload);
  EXPECT_EQ(p, payload);
  EXPECT_TRUE(log.has("[pipeline] _inject_character_features: 跳过（user_revised=True）: " +
                      asset["asset_id"].get<std::string>()));
}

TEST_F(Features, MentionMapsLeaveThePayloadForEveryEngine) {
  // The maps are internal to the build and must be gone from the result even on engines that do
  // not resolve mentions, and even if the mention matches no character or text.
  for (const char* engine : {"h3_ref2va", "h3_i2v", "ltx"}) {
    Json payload = clip_payload("no names", engine);
    payload["_at_subject_map"] = Json{{"@Zed", "<Subject 1>"}};
    payload["_at_character_order"] = Json::array({"@Zed"});
    const Json p = inject(clip("no names"), payload);
    EXPECT_FALSE(p.contains("_at_subject_map")) << engine;
    EXPECT_FALSE(p.contains("_at_character_order")) << engine;
  }
}

// Replacing "@Ana" first would turn "@Ana@side" into "<Subject 1>@side", so the longer mention
// must go first. "@Ana@side" still takes its name, role and appearance from Ana's entry. "@Nobody"
// has no subject in the map and is passed over, hence 3 replacements and 3 definitions from four
// ordered names.
TEST_F(Features, MentionModeLongerMentionsFirst) {
  Json payload = clip_payload("@Ana looks at @Ana@side, then @Bo", "h3_ref2va");
  payload["_at_subject_map"] = Json{{"@Ana", "<Subject 1>"}, {"@Ana@side", "<Subject 2>"}, {"@Bo", "<Subject 3>"}};
  payload["_at_character_order"] = Json::array({"@Ana", "@Ana@side", "@Bo", "@Nobody"});
  const Json asset = clip("@Ana looks at @Ana@side, then @Bo");
  LogCapture log;
  const Json p = inject(asset, payload);
  EXPECT_EQ(p["positive_prompt"],
            "<Subject 1> looks at <Subject 2>, then <Subject 3> | Subject definitions: <Subject 1>: Ana (hero), "
            "appearance: red coat; <Subject 2>: Ana (hero), appearance: red coat; <Subject 3>: Bo, appearance: blue hat");
  EXPECT_TRUE(log.has("[pipeline] @引用模式: 已替换 video_prompt 中 3 个 @引用, 注入 3 个 Subject definitions"));
  // The record keeps its mentions, so a retry resolves them again.
  EXPECT_TRUE(utf8::starts_with(stored(asset)["prompt"].get<std::string>(), "@Ana looks at @Ana@side, then @Bo | "));
}

TEST_F(Features, FailureKeepsWhatWasDone) {
  testing_support::spit(store.stage_path(kPid, "characters"), "{bad");
  LogCapture log;
  const Json p = inject(clip("// c\nAna"), clip_payload("// c\nAna", "ltx"));
  // the damaged table is kept aside by the store (and told): the prompt is made as without one
  EXPECT_TRUE(log.has("[project_store] WARNING: characters.json 损坏: "));
  // Comment cleaning still took effect although no features could be added.
  EXPECT_EQ(p["positive_prompt"], "Ana");

  stage("characters", Json{{"characters", {{{"name", "Ana"}, {"appearance", "red coat"}}}}});
  // The character table is sound again, so the failure now comes from the payload, which has no
  // positive_prompt. The step logs it and hands the payload back unchanged instead of throwing.
  Json no_prompt = Json{{"storyboard_engine", "ltx"}};
  log.clear();
  EXPECT_EQ(inject(clip("Ana"), no_prompt), no_prompt);
  EXPECT_TRUE(log.has("[pipeline] 角色特征注入失败（忽略）: "));
}

TEST_F(Features, RebuildsGiveTheSamePayloadAndRecord) {
  stage("scenes", Json{{"scenes", {{{"scene_id", "S1"}, {"name", "Hall"}}}}});
  character("Ana");
  character("Bo");
  scene_image("S1");
  // Portrait size, so the record must end with the hint.
  stage_params("video_gen", Json{{"width", 416}, {"height", 736}});
  const std::string prompt = "@Ana meets @Bo@back in the hall\n// director's note";
  const Json asset = add(KIND_STORYBOARD_VIDEO, "6-1", prompt,
                         Json{{"shot_id", "6-1"}, {"elements", {{"scene_id", "S1"}, {"character_names", {"Ana", "Bo"}}}}});
  const Json first = build_stored(asset);
  expect_payload_invariants(first, KIND_STORYBOARD_VIDEO);
  const Json record = stored(asset)["prompt"];
  EXPECT_TRUE(utf8::starts_with(record.get<std::string>(), prompt + " | Subject definitions: "));
  EXPECT_TRUE(utf8::ends_with(record.get<std::string>(), kHint));
  EXPECT_FALSE(has(first["positive_prompt"].get<std::string>(), "//"));
  EXPECT_TRUE(has(first["positive_prompt"].get<std::string>(), "<Subject 1> meets <Subject 2> in the hall | "));
  // From here on the record carries a tail from the previous build. Each rebuild has to replace
  // that tail rather than add to it, otherwise payload and record would grow with every retry.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(build_stored(asset), first);
    EXPECT_EQ(stored(asset)["prompt"], record);
  }
  // Three builds have run by now, and the record still holds a single block.
  EXPECT_EQ(count(record.get<std::string>(), "Subject definitions"), 1u);

  // Element mode under the default level takes the same road.
  const Json plain = add(KIND_STORYBOARD_VIDEO, "6-2", "Ana and Bo talk",
                         Json{{"elements", {{"scene_id", "S1"}, {"character_names", {"Ana", "Bo"}}}}});
  const Json once = build_stored(plain);
  const Json plain_record = stored(plain)["prompt"];
  EXPECT_EQ(build_stored(plain), once);
  EXPECT_EQ(stored(plain)["prompt"], plain_record);
  EXPECT_EQ(count(plain_record.get<std::string>(), "Subject definitions"), 1u);
}

// The payload prompt arrives without the tail while the record still has one. No character is
// named, so nothing is injected, but the record is still rewritten to drop the outdated
// "Old(gone)" entry.
TEST_F(Features, AnEarlierTailWithoutCharactersNowIsDropped) {
  level("normal");
  const Json asset = clip("a street | 角色特征: Old(gone)");
  const Json p = inject(asset, clip_payload("a street", "ltx"));
  EXPECT_EQ(p["positive_prompt"], "a street");
  EXPECT_EQ(stored(asset)["prompt"], "a street");
}

}  // namespace
}  // namespace orvane::production
