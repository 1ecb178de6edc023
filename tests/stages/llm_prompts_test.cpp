/*
 * Checks the text that the prompt builders hand to a language model, comparing it with literals
 * written out in the tests. Each builder returns a user and system pair; table-driven tests run
 * all listed builders through the shared rules, and later groups pin each builder's own wording,
 * arithmetic and error cases. The tests share only constant fixtures and small helpers that build
 * fresh values, so they can run in any order. Expected numbers are typed in as strings rather than
 * computed, so a changed rounding or minimum in a builder fails here. Because the wording is
 * matched literally, an edit to a prompt needs the same edit in these tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "base/errors.h"
#include "base/utf8.h"
#include "stages/prompts/llm_prompts.h"
#include "test_util.h"

namespace orvane::stages {
namespace {

using testing_support::count;
using testing_support::expect_in_order;
using testing_support::has;

// Joins with exactly one newline, so the comparison holds only if the base text does not end in a
// newline itself; BaseSystemPromptsCarryTheirFixedRules checks that for BASE_SYS.
std::string sys_of(std::string_view base, const std::string& line) {
  return std::string(base) + "\n" + line;
}

// Carries both keys the template block reads, so a builder that takes a template shows both
// sections.
const Json kTemplate = {{"requirements", "规则一"}, {"example", "示例一"}};
// The head opens with a blank line to set the block off from whatever prompt text comes before it,
// and the tail ends in a single newline. The section bodies go between them.
const std::string kBlockHead = "\n\n═══════════ 用户自定义模板（必须严格参照执行）═══════════\n";
const std::string kBlockTail =
    "═══════════════════════════════════════════════════════\n"
    "请严格按照上述模板的要求和示例格式生成内容，不得偏离模板规范。\n";

// ---------------------------------------------------------------- shared pieces

TEST(LlmPromptsDumpTest, IndentTwoNonAsciiAsIsKeyOrderKept) {
  EXPECT_EQ(dump(Json{{"genre", "悬疑"}}), "{\n  \"genre\": \"悬疑\"\n}");
  // The keys are added in non-alphabetical order on purpose: a JSON type that sorts its keys would
  // print alpha first and fail. The two empty containers must stay on one line as {} and [], while
  // a non-empty array is spread over several lines.
  Json rec = Json::object();
  rec["zeta"] = 1;
  rec["alpha"] = Json::array({"甲", 2.5});
  rec["mid"] = Json::object();
  rec["list"] = Json::array();
  EXPECT_EQ(dump(rec),
            "{\n  \"zeta\": 1,\n  \"alpha\": [\n    \"甲\",\n    2.5\n  ],\n"
            "  \"mid\": {},\n  \"list\": []\n}");
  EXPECT_EQ(dump(Json::array({1})), "[\n  1\n]");
}

TEST(LlmPromptsTemplateTest, NullEmptyOrBlankTemplateLeavesPromptUnchanged) {
  // Five ways to say "no template": null, an empty record, values that are blank after trimming, a
  // key the block does not read, and a null value under a known key. The ideographic space U+3000
  // counts as blank here, so an ASCII-only trim would fail the third case.
  const std::vector<Json> cases = {
      nullptr,
      Json::object(),
      Json{{"requirements", "  \n\t "}, {"example", "\u3000\n"}},
      Json{{"other", "ignored"}},
      Json{{"requirements", nullptr}},
  };
  for (const auto& t : cases) EXPECT_EQ(inject_template("正文", t), "正文") << t.dump();
}

TEST(LlmPromptsTemplateTest, ExampleOnlyGivesNoRequirementsSection) {
  // With no requirements the heading for them is dropped too, and the example is trimmed of both
  // spaces and newlines before it is placed.
  EXPECT_EQ(inject_template("正文", Json{{"example", "\n  例子  \n"}}),
            "正文" + kBlockHead + "【示例】\n例子\n" + kBlockTail);
}

TEST(LlmPromptsTemplateTest, RequirementsTrimmedAtEndsInnerBlankLinesKept) {
  // Trimming touches the two ends only. The blank line between items 1 and 2 is part of the user's
  // layout and stays, while the trailing U+3000 and newline go.
  const Json t = {{"requirements", "\n\n1. 甲\n\n2. 乙\u3000\n"}, {"example", "x: 1"}};
  EXPECT_EQ(inject_template("正文", t),
            "正文" + kBlockHead + "【要求】\n1. 甲\n\n2. 乙\n\n【示例】\nx: 1\n" + kBlockTail);
  // With requirements alone the blank line after them remains, so the tail follows an empty line.
  // An empty prompt still gets the whole block, starting with the two newlines of the head.
  EXPECT_EQ(inject_template("", Json{{"requirements", "r"}}),
            kBlockHead + "【要求】\nr\n\n" + kBlockTail);
}

// Every builder: the system prompt is its base plus its stage line, and the template
// block, when the builder takes one, is the tail of the user prompt.
struct BuilderCase {
  std::string name;
  std::function<PromptPair(const Json&)> build;  // called with a template (or null)
  // A view that owns no text, so it must point at something that outlives the table, as the
  // BASE_SYS and LOCAL_BASE_SYS constants do.
  std::string_view base;
  std::string line;
  // False for builders that have no template parameter; their lambdas ignore the argument, and the
  // user prompt must come out the same with or without it.
  bool takes_template;
};

// Adapts builders with different parameter lists to one signature by fixing every argument except
// the template. A new builder with a stage line gets both shared checks by adding a row here.
std::vector<BuilderCase> builder_cases() {
  const Json meta = {{"idea", "镜子"}, {"target_total_sec", 60}, {"episode_count", 1}};
  // The outer braces are the array's element list, the next pair is one scene record and the
  // innermost pairs are its keys. Dropping a level changes the shape of the JSON without a compile
  // error.
  const Json outline = {{"scene_list", Json::array({{{"scene_id", "S1"}, {"name", "浴室"}}})}};
  const Json group = outline["scene_list"];
  const Json script = {{"scenes", Json::array()}};
  // The lambdas that need the records above capture them by value, because they are called after
  // this function has returned and its locals are gone.
  return {
      {"setup", [](const Json& t) { return setup_prompt("想法", 300, 1, "", "", t); }, BASE_SYS,
       "本阶段：根据用户想法完善项目设定。", true},
      {"outline", [=](const Json& t) { return outline_prompt(meta, t); }, BASE_SYS,
       "本阶段：把项目设定拓展为结构化大纲。按集数和时长切分幕次，内容密度必须足够支撑目标时长。",
       true},
      {"script_segment",
       [=](const Json& t) { return script_segment_prompt(meta, outline, group, 1, 1, "", t, 5); },
       BASE_SYS,
       "本阶段：把大纲拓展为完整剧本。内容密度必须足够支撑目标时长，每个场景要有充足的节拍。"
       "对白根据剧情需要决定，可以是丰富对白也可以是无对白纯动作叙事。",
       true},
      {"script_summary", [](const Json&) { return script_summary_prompt("片段"); }, BASE_SYS,
       "本任务：为剧本片段生成简洁摘要，用于后续生成的上下文。", false},
      {"characters_scenes",
       [=](const Json& t) { return characters_scenes_prompt(meta, outline, script, t); }, BASE_SYS,
       "本阶段：从剧本抽取全部人物与场景（含群众/群像角色），生成人物三视图提示词与场景图提示词，"
       "并为每个元素分配标签。",
       true},
      {"local_characters_scenes",
       [=](const Json& t) { return local_characters_scenes_prompt(meta, outline, script, t); },
       LOCAL_BASE_SYS, "本阶段：从剧本中提取人物和场景信息，生成简单的外观描述。", true},
      {"review", [](const Json&) { return review_prompt("script", "{}", "{}", "1.甲"); }, BASE_SYS,
       "本任务：审核某阶段产物的质量与一致性，返回审核结论。", false},
      {"po_missing_fields",
       [](const Json& t) { return po_missing_fields_prompt(Json{{"a", 1}}, "缺少b", t); },
       LOCAL_BASE_SYS, "本阶段：用户已提供部分内容，请只补全缺失的字段，绝对不要修改已有内容。",
       true},
  };
}

TEST(LlmPromptsBuilderTest, SystemPromptIsBasePlusStageLine) {
  for (const auto& c : builder_cases()) {
    // The nullptr turns into a temporary null Json, which stands for "no template". The whole
    // system prompt is compared, so stray text before or after the stage line fails too.
    EXPECT_EQ(c.build(nullptr).system, sys_of(c.base, c.line)) << c.name;
  }
}

TEST(LlmPromptsBuilderTest, TemplateBlockIsTheTailOrAbsent) {
  for (const auto& c : builder_cases()) {
    SCOPED_TRACE(c.name);
    const std::string plain = c.build(nullptr).user;
    const std::string with = c.build(kTemplate).user;
    EXPECT_FALSE(has(plain, "用户自定义模板"));
    if (c.takes_template) {
      // Expressed through inject_template, so this test covers only where the block goes and that
      // nothing else in the prompt changes. The exact bytes of the block are pinned by the
      // LlmPromptsTemplateTest cases.
      EXPECT_EQ(with, inject_template(plain, kTemplate));
    } else {
      EXPECT_EQ(with, plain);
    }
  }
}

TEST(LlmPromptsBuilderTest, BaseSystemPromptsCarryTheirFixedRules) {
  const std::string base(BASE_SYS);
  expect_in_order(base, {"【创作原则】", "1. ", "7. ", "【输出规范】",
                         "只输出 JSON，不要任何解释、前后缀或 markdown 代码块标记。",
                         "如果用户提供了模板，你必须严格参照模板的要求和示例格式执行，不得偏离。",
                         "【自检要求】"});
  EXPECT_EQ(count(base, "\n\n"), 3u);  // four sections
  // A trailing newline here would put an empty line between the base rules and the stage line in
  // every prompt built on them.
  EXPECT_FALSE(utf8::ends_with(base, "\n"));
  const std::string local(LOCAL_BASE_SYS);
  expect_in_order(local, {"\n要求：\n", "1. 只输出JSON，不要markdown，不要解释，不要前后缀文字\n",
                          "2. 严格按照给定的字段格式输出，不要添加额外字段\n",
                          "3. 内容基于已有信息，不要凭空创作不存在的角色和情节\n",
                          "4. 如果信息不足，基于常识合理补充简单的描述即可"});
  EXPECT_TRUE(utf8::ends_with(local, "4. 如果信息不足，基于常识合理补充简单的描述即可"));
}

// ---------------------------------------------------------------- setup and outline

TEST(LlmPromptsSetupTest, MinutesAndFilledNumbers) {
  // Minutes are seconds divided by 60 with one decimal: 100 / 60 = 1.67 is shown as 1.7. The
  // seconds keep their JSON form, so the floating value 150.0 is written as 150.0 and not as 150.
  const std::vector<std::tuple<Json, std::string>> cases = {
      {300, "目标总时长：300 秒（约 5.0 分钟）"},
      {90, "目标总时长：90 秒（约 1.5 分钟）"},
      {100, "目标总时长：100 秒（约 1.7 分钟）"},
      {150.0, "目标总时长：150.0 秒（约 2.5 分钟）"},
  };
  for (const auto& [target, line] : cases) {
    // Structured bindings follow the order of declaration in PromptPair, so user comes first.
    // Swapping the two members there would compile and silently swap the names here.
    const auto [user, sys] = setup_prompt("一个关于镜子的故事", target, 3, "悬疑", "冷峻");
    EXPECT_TRUE(has(user, "\n\n" + line + "\n集数：3\n")) << line;
    // The target also appears in the sample JSON as a bare number, in the same form as in the text
    // line.
    EXPECT_TRUE(has(user, "  \"target_total_sec\": " + target.dump() + ",\n")) << user;
  }
}

TEST(LlmPromptsSetupTest, SectionsInOrderAndFpsFollowsConfiguration) {
  const auto [user, sys] = setup_prompt("镜中人", 120, 2, "", "");
  // Genre and style are passed as empty strings, and their labels must still be printed with
  // nothing after the colon.
  expect_in_order(user, {"请根据以下用户输入，完善短剧项目设定。\n\n用户想法/大纲：\n镜中人",
                         "\n集数：2", "\n题材（可空）：\n风格基调（可空）：\n\n",
                         "请推断并补全缺失字段（如题材/风格），输出如下 JSON：\n{\n", "  \"title\": ",
                         "  \"synopsis\": ", "  \"episode_count\": 2,\n",
                         "  \"fps\": " + std::to_string(VIDEO_FPS) + ",\n", "  \"notes\": ", "\n}\n"});
  // Together with the check above, this requires a configured VIDEO_FPS whose digits do not start
  // with 30, so that a fixed 30 in the prompt text would be noticed.
  EXPECT_FALSE(has(user, "\"fps\": 30"));
  EXPECT_TRUE(utf8::ends_with(user, "}\n"));
}

// The string "300" looks like a number but is not converted; only a JSON number is accepted as the
// target.
TEST(LlmPromptsSetupTest, NonNumericTargetFails) {
  EXPECT_THROW(setup_prompt("x", "300", 1), TypeError);
}

TEST(LlmPromptsBuilderTest, MetaThatIsNoRecordFails) {
  // The scene has a text id because a bad id raises TypeError as well (see
  // SceneWithoutTextIdFails). With a valid group, the error must come from the meta argument.
  const Json group = Json::array({{{"scene_id", "S1"}}});
  const std::vector<std::function<PromptPair(const Json&)>> builders = {
      [](const Json& m) { return outline_prompt(m); },
      [&](const Json& m) { return script_segment_prompt(m, nullptr, group, 1, 1, ""); },
      [](const Json& m) { return characters_scenes_prompt(m, nullptr, Json::object()); },
      [](const Json& m) { return local_characters_scenes_prompt(m, nullptr, Json::object()); },
  };
  for (const Json& meta : {Json(nullptr), Json::array({1}), Json("设定")}) {
    for (size_t k = 0; k < builders.size(); ++k)
      EXPECT_THROW(builders[k](meta), TypeError) << k << " " << meta.dump();
  }
}

struct OutlineCase {
  Json meta;
  // All are expected text: p is the seconds per episode, k1 and k2 bound the number of key events
  // per act, and the last two are the episode count and the total scene range.
  std::string p, k1, k2, episodes, scenes;
};

TEST(LlmPromptsOutlineTest, PerEpisodeSecondsAndEventRanges) {
  // Seconds per episode are the target divided by the episodes, cut to a whole number: 250 / 4
  // gives 62. The event range then fits 62 / 15 = 4 and 62 / 8 = 7, also cut, with a minimum of 3
  // on the lower end: 33 / 15 = 2 becomes 3. An empty record stands for 300 seconds and one
  // episode. Zero episodes divides by one, so the seconds stay 100, yet the count is still printed
  // as 0 and the scenes as 0-0.
  const std::vector<OutlineCase> cases = {
      {Json::object(), "300", "20", "37", "1", "2-3"},
      {{{"target_total_sec", 250}, {"episode_count", 4}}, "62", "4", "7", "4", "8-12"},
      {{{"target_total_sec", 100}, {"episode_count", 3}}, "33", "3", "4", "3", "6-9"},
      {{{"target_total_sec", 100}, {"episode_count", 0}}, "100", "6", "12", "0", "0-0"},
      {{{"target_total_sec", 140}, {"episode_count", 2}}, "70", "4", "8", "2", "4-6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta.dump());
    const std::string user = outline_prompt(c.meta).user;
    const std::string& P = c.p;
    EXPECT_TRUE(has(user, "\n- 每集目标时长：约 " + P + " 秒\n"));
    EXPECT_TRUE(has(user, "\n- ★每集对应一幕，共 " + c.episodes + " 幕，每幕内容必须足够支撑 " + P +
                              " 秒的视频时长"));
    EXPECT_TRUE(has(user, "- ★按集数切分幕次：" + c.episodes + " 集 = " + c.episodes +
                              " 幕，每幕对应一集，每幕目标时长 " + P + " 秒"));
    EXPECT_TRUE(has(user, "- 每幕的 key_events 至少 " + c.k1 + " 个，建议 " + c.k1 + "-" + c.k2 +
                              " 个，"));
    // The total is two to three scenes per episode, so 4 episodes give 8-12.
    EXPECT_TRUE(has(user, "（" + c.episodes + " 集共约 " + c.scenes + " 个场景）"));
    EXPECT_TRUE(has(user, "- ★内容密度自检：" + P + " 秒的视频约需要 " + c.k1 + "-" + c.k2 +
                              " 个有效剧情节拍"));
    EXPECT_TRUE(has(user, "\"act\": 1, \"title\": \"幕标题\", \"target_sec\": " + P + ", "));
  }
}

TEST(LlmPromptsOutlineTest, MetaWrittenWholeThenConstraintsRequirementsPattern) {
  Json meta = {{"title", "迟半拍"}, {"genre", "悬疑"}, {"style", "冷峻"},
               {"target_total_sec", 100}, {"episode_count", 1}};
  const std::string user = outline_prompt(meta).user;
  // The record is dumped whole, but its values are also woven into the rules: the target becomes
  // the sum the acts must reach, and genre and style are named in one requirement.
  expect_in_order(user, {"请基于以下项目设定，创作短剧大纲。\n\n项目设定：\n" + dump(meta),
                         "\n\n★★★ 时长与集数是核心约束，必须严格参照 ★★★\n- 目标总时长：100 秒（约 1.7 分钟）\n- 集数：1 集\n",
                         "\n\n要求：\n", "所有幕的 target_sec 之和应约等于 100 秒", "符合悬疑题材与冷峻风格",
                         "\n\n输出如下 JSON：\n{\n  \"premise\"", "  \"scene_list\": [", "\n}\n"});
  EXPECT_TRUE(utf8::ends_with(user, "\n}\n"));
}

// ---------------------------------------------------------------- script

Json scenes(int n) {
  // Starting from an explicit array means that zero scenes gives [] and not null. Ids and names
  // are numbered from 1.
  Json list = Json::array();
  for (int i = 1; i <= n; ++i)
    list.push_back({{"scene_id", "S" + std::to_string(i)}, {"name", "场景" + std::to_string(i)}});
  return list;
}

struct SegmentCase {
  std::string what;
  Json meta;
  Json outline;
  Json group;
  // Expected text again: q is the seconds for the whole group, r the seconds per scene, u the
  // upper limit on beats, cap the sentence explaining that limit, and beats the range for one
  // scene.
  std::string q, r, u, cap, beats;
};

TEST(LlmPromptsScriptTest, GroupSecondsBeatRangesAndCap) {
  const Json nine = {{"scene_list", scenes(9)}};
  // The group's share is the seconds per episode times group size over scenes in the outline: 300
  // * 3 / 9 = 100, then 100 / 3 = 33 per scene. A null or empty outline counts the group itself as
  // all scenes, so the group gets the full 300. A non-empty outline without a scene list counts as
  // one scene, so two scenes of 120 seconds give 240. In the last row 250 / 4 * 3 / 9 is about
  // 20.8 and appears as 21, so the share is rounded and not cut.
  const std::vector<SegmentCase> cases = {
      {"example", {{"target_total_sec", 300}, {"episode_count", 1}}, nine, scenes(3), "100", "33",
       "60", "60个beat×5秒=300秒≥300秒", "3-6"},
      {"null outline", {{"target_total_sec", 300}}, nullptr, scenes(3), "300", "100", "60",
       "60个beat×5秒=300秒≥300秒", "10-20"},
      {"empty outline", {{"target_total_sec", 300}}, Json::object(), scenes(2), "300", "150", "60",
       "60个beat×5秒=300秒≥300秒", "15-30"},
      {"outline without scene list", {{"target_total_sec", 120}}, {{"premise", "x"}}, scenes(2),
       "240", "120", "24", "24个beat×5秒=120秒≥120秒", "12-24"},
      {"empty group", {{"target_total_sec", 300}}, nine, Json::array(), "0", "0", "60",
       "60个beat×5秒=300秒≥300秒", "3-3"},
      {"thirty seconds", {{"target_total_sec", 30}}, nullptr, scenes(1), "30", "30", "6",
       "6个beat×5秒=30秒≥30秒", "3-6"},
      {"cap floor", {{"target_total_sec", 15}}, nullptr, scenes(1), "15", "15", "4",
       "4个beat×5秒=20秒≥15秒", "3-3"},
      {"cap below target", {{"target_total_sec", 33}}, nullptr, scenes(1), "33", "33", "6",
       "6个beat×5秒=30秒<33秒", "3-6"},
      {"episodes", {{"target_total_sec", 250}, {"episode_count", 4}}, nine, scenes(3), "21", "7",
       "50", "50个beat×5秒=250秒≥250秒", "3-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The group position, 2 of 3, plays no part in the expected numbers; only the sizes and the
    // meta record do.
    const std::string user = script_segment_prompt(c.meta, c.outline, c.group, 2, 3, "", nullptr).user;
    const std::string n = std::to_string(c.group.size());
    EXPECT_TRUE(has(user, "- 本次这组场景（" + n + " 个）的目标时长约 " + c.q + " 秒\n"));
    EXPECT_TRUE(has(user, "- ★每个场景目标时长约 " + c.r + " 秒，必须有足够的 beat 支撑\n"));
    // The limit is the whole target divided by 5, with a minimum of 4: 15 / 5 = 3 becomes 4. It
    // spans all episodes, so 250 seconds over 4 episodes still allows 50 beats, not a quarter of
    // that.
    EXPECT_TRUE(has(user, "beat数量硬性上限：所有场景的beat总数绝不能超过 " + c.u + " 个\n"));
    // The comparison sign is chosen by the result. A limit of 6 covers 30 seconds, which is below
    // a target of 33, so the sentence must say < there instead of claiming the target is reached.
    EXPECT_TRUE(has(user, "  （因为每个beat对应一个5秒镜头，" + c.cap + "）\n")) << user;
    EXPECT_TRUE(has(user, "- ★★★ 所有场景的beat总数上限 = " + c.u + " 个，绝不能超过此数量"));
    // The range is the scene's seconds divided by 10 and by 5, each raised to at least 3. So 33
    // seconds gives 3-6, while 7 seconds, or an empty group with 0, gives 3-3.
    EXPECT_TRUE(has(user, "- ★每个场景必须拆为 " + c.beats + " 个 beat，每个 beat 约对应 5-10 秒画面"));
    EXPECT_TRUE(has(user, "- ★内容密度自检：" + c.r + " 秒的场景需要 " + c.beats + " 个 beat"));
    EXPECT_TRUE(has(user, "\"estimated_sec\": " + c.r + ",\n"));
  }
}

TEST(LlmPromptsScriptTest, SectionsInOrderWithLabelsAndSummary) {
  const Json meta = {{"target_total_sec", 300}, {"episode_count", 1}};
  const Json outline = {{"scene_list", scenes(9)}};
  Json group = scenes(2);
  // A scene without a name is allowed and yields the label "S3: " with nothing after it. A missing
  // id, by contrast, is an error.
  group.push_back({{"scene_id", "S3"}});
  const std::string user =
      script_segment_prompt(meta, outline, group, 1, 3, "林夏发现了镜子的秘密。", nullptr).user;
  // The labels are a one-line list, unlike the records above them, which are dumped over several
  // lines.
  expect_in_order(user, {"请基于大纲，为指定场景组撰写完整剧本。\n\n项目设定：\n" + dump(meta),
                         "\n\n大纲：\n" + dump(outline),
                         "\n\n本次生成第 1/3 组场景，包含场景：\n[\"S1: 场景1\", \"S2: 场景2\", \"S3: \"]",
                         "\n\n之前已生成内容的摘要（保持连续性）：\n林夏发现了镜子的秘密。",
                         "\n\n★★★ 时长约束是核心要求，必须严格参照 ★★★\n- 目标总时长：300 秒，共 1 集，每集约 300 秒",
                         "\n\n要求：\n", "- ★对白策略（智能判断）：", "\n  · ",
                         "- 只输出本次这组场景，不要重复之前的内容",
                         "\n\n输出如下 JSON：\n{\n  \"scenes\": [", "\"beat_id\": \"S1-2\"",
                         "\"dialogue\": [],"});
  EXPECT_TRUE(utf8::ends_with(user, "\n}\n"));
  // The quota argument was left out of this call, so no quota line may appear.
  EXPECT_FALSE(has(user, "本段剩余beat配额"));
}

TEST(LlmPromptsScriptTest, EmptySummaryPlaceholderAndEmptyGroupLabels) {
  // An empty summary is replaced by a fixed note that this is the opening part, so the model does
  // not see a heading with nothing below it.
  const std::string user =
      script_segment_prompt(Json::object(), nullptr, Json::array(), 1, 1, "", nullptr).user;
  EXPECT_TRUE(has(user, "包含场景：\n[]\n\n之前已生成内容的摘要（保持连续性）：\n（本段为开头，无前文摘要）\n\n"));
}

TEST(LlmPromptsScriptTest, QuotaLineOnlyWhenGivenZeroIncluded) {
  const Json meta = {{"target_total_sec", 60}};
  const std::string head = "- ★★★ 本段剩余beat配额：最多还能生成 ";
  const std::string tail = " 个beat（之前已生成部分已占用配额），本段beat数量绝不能超过此配额\n\n要求：";
  // Zero is a real quota, meaning no beats are left, and must be printed. Treating 0 like an
  // absent argument would drop the limit just when it is used up.
  for (int64_t quota : {0, 7}) {
    const std::string user = script_segment_prompt(meta, nullptr, scenes(1), 1, 1, "", nullptr, quota).user;
    EXPECT_TRUE(has(user, "必须删除多余beat\n" + head + std::to_string(quota) + tail)) << quota;
  }
  const std::string none = script_segment_prompt(meta, nullptr, scenes(1), 1, 1, "", nullptr).user;
  // Without a quota the requirements follow after a single blank line, so the optional line leaves
  // no gap behind.
  EXPECT_TRUE(has(none, "必须删除多余beat\n\n要求："));
}

TEST(LlmPromptsScriptTest, SceneWithoutTextIdFails) {
  const Json meta = Json::object();
  // The two failures are kept apart: a missing id raises KeyError, and an id that is present but
  // not text raises TypeError, with no conversion of the number 1 to "1".
  EXPECT_THROW(script_segment_prompt(meta, nullptr, Json::array({{{"name", "无编号"}}}), 1, 1, ""),
               KeyError);
  EXPECT_THROW(script_segment_prompt(meta, nullptr, Json::array({{{"scene_id", 1}}}), 1, 1, ""),
               TypeError);
}

TEST(LlmPromptsScriptTest, SummaryPromptKeepsSegmentBetweenFixedParts) {
  const std::string head =
      "请为以下剧本片段生成不超过300字的摘要，重点保留：已发生的关键情节、各角色的语气与立场、未解决的悬念。"
      "\n\n剧本片段：\n";
  const std::string tail = "\n\n只输出摘要正文，不要 JSON，不要解释。";
  // An empty segment is accepted and leaves the fixed parts untouched. The second case shows that
  // JSON text goes in as given, without being parsed or formatted again.
  EXPECT_EQ(script_summary_prompt("").user, head + tail);
  EXPECT_EQ(script_summary_prompt("{\"scenes\": []}").user, head + "{\"scenes\": []}" + tail);
}

// ---------------------------------------------------------------- review and repair

TEST(LlmPromptsReviewTest, StageAndTextsInsertedUnchanged) {
  const std::string user = review_prompt("storyboard", "{\"shots\": []}", "", "1.甲 2.乙").user;
  EXPECT_TRUE(utf8::starts_with(user, "请审核以下「storyboard」阶段产物。\n\n待审核产物：\n{\"shots\": []}\n\n"));
  // The upstream text is empty here, so its heading is followed by an empty line and then the
  // usual blank line, which makes three newlines in a row.
  EXPECT_TRUE(has(user, "上游已确认产物：\n\n\n审核标准：\n1.甲 2.乙\n\n"));
  expect_in_order(user, {"请检查是否存在逻辑错误、不一致、遗漏、时序错误等问题。\n输出如下 JSON：\n{\n",
                         "  \"pass\": true,\n", "  \"issues\": [", "  \"suggestions\": [", "\n}\n"});
  EXPECT_TRUE(utf8::ends_with(user, "\n}\n若无明显问题，pass 为 true，issues 为空数组。"));
}

TEST(LlmPromptsReviewTest, CriteriaOfSixStages) {
  std::vector<std::string> keys;
  // Comparing the keys as a list checks the insertion order too, not just which stages exist.
  for (const auto& [k, v] : REVIEW_CRITERIA.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"outline", "script", "prompt_overview", "characters",
                                            "storyboard", "video_prompts"}));
  EXPECT_FALSE(REVIEW_CRITERIA.contains("setup"));
  EXPECT_EQ(REVIEW_CRITERIA["outline"],
            "1.幕次划分与目标时长匹配 2.情节连贯有起承转合 3.人物/场景清单完整 4.与项目设定一致");
  // Each number is that of the stage's last criterion. The outline stage is absent because its
  // text is compared in full above.
  const std::vector<std::pair<std::string, int>> last = {
      {"script", 8}, {"prompt_overview", 11}, {"characters", 4}, {"storyboard", 8}, {"video_prompts", 7}};
  for (const auto& [stage, n] : last) {
    const std::string text = REVIEW_CRITERIA[stage];
    EXPECT_TRUE(utf8::starts_with(text, "1.")) << stage;
    // The leading space anchors the number: " 4." cannot match inside "14.". Finding n and not n +
    // 1 shows where the list ends.
    EXPECT_TRUE(has(text, " " + std::to_string(n) + ".")) << stage;
    EXPECT_FALSE(has(text, " " + std::to_string(n + 1) + ".")) << stage;
    EXPECT_FALSE(has(text, "\n")) << stage;
  }
}

TEST(LlmPromptsTagFormatTest, OwnSystemPromptAndSectionsEvenForEmptyText) {
  // Empty input is not rejected; both prompts are still built in full, with just an empty line
  // where the text would be.
  const auto [user, sys] = local_tag_format_prompt("");
  EXPECT_TRUE(utf8::starts_with(sys, "你是一个标签格式文本解析器，把输入的标签格式提示词总纲文本转换为结构化 JSON dict。\n"
                                     "只输出 JSON，不要任何解释、前后缀或 markdown 代码块标记。\n\n【标签格式规范】\n1. "));
  EXPECT_TRUE(utf8::ends_with(sys, "5. 无对白镜头：overall_soundscape 仅描述环境音，画面描述无说话动词"));
  // This prompt does not build on BASE_SYS, which is why the builder has no row in builder_cases.
  // The 30 counts bytes, not characters.
  EXPECT_FALSE(has(sys, std::string(BASE_SYS.substr(0, 30))));
  EXPECT_TRUE(has(user, "═══════════ 输入文本 ═══════════\n\n\n═══════════ 输出 JSON 结构（必须严格遵循）═══════════\n{\n"));
  expect_in_order(user, {"\"meta\": {", "\"target_sec\": 数字,", "\"characters\": [", "\"scenes\": [",
                         "\"storyboard\": {", "\"continuation_mode\": \"anchor/continue_tail",
                         "\"video_prompts\": {", "\"shot_mode\": \"cut\"", "\"non_diegetic_music\"",
                         "\"continuity_rules\": {},\n  \"asset_summary\": {}\n}",
                         "\n\n═══════════ 转换规则 ═══════════\n1. ",
                         "5. 如果某些字段在原文中找不到，使用空字符串（\"\"）或空数组（[]）\n",
                         "7. 不要在 JSON 中包含任何注释或 markdown 标记\n\n★只输出 JSON，不要任何解释或前后缀。"});
  EXPECT_TRUE(utf8::ends_with(user, "★只输出 JSON，不要任何解释或前后缀。"));
}

TEST(LlmPromptsPoMissingTest, ExistingDataDumpedAndClosingLine) {
  const Json existing = {{"characters", Json::array({{{"name", "林夏"}}})}};
  const std::string user = po_missing_fields_prompt(existing, "scenes 缺失").user;
  // The existing data and the note on what is missing sit under separate headings, the first
  // dumped as JSON and the second inserted as plain text.
  expect_in_order(user, {"已有内容保持原样不要修改！\n\n已有内容：\n" + dump(existing) +
                             "\n\n需要补全的内容：\nscenes 缺失\n\n要求：\n1. ",
                         "4. 补全的内容尽量简单合理即可\n\n只输出完整JSON：\n"});
  EXPECT_TRUE(utf8::ends_with(user, "\n\n只输出完整JSON：\n"));
}

// ---------------------------------------------------------------- characters and scenes

const Json kScript = {
    {"scenes", Json::array({{{"scene_id", "S1"},
                             {"beats", Json::array({{{"beat_id", "S1-1"},
                                                     {"action", "林夏抬头"},
                                                     {"dialogue", Json::array()},
                                                     {"narration", ""}}})}}})}};

TEST(LlmPromptsCharactersTest, NoArtStyleGivesNoStyleBlock) {
  // Three cases with the same outcome: no style key, an empty style, and a name with no entry
  // among the styles.
  for (const Json& style : {Json(nullptr), Json(""), Json("no_such_style")}) {
    Json meta = {{"title", "迟半拍"}};
    // Null in the list means the key is left out altogether; no null value is stored in meta.
    if (!style.is_null()) meta["art_style"] = style;
    SCOPED_TRACE(meta.dump());
    const std::string user = characters_scenes_prompt(meta, nullptr, kScript).user;
    EXPECT_FALSE(has(user, "画风统一硬性约束"));
    // The tag rule and the tag note are neighbours only when the style block is absent, since that
    // block is inserted between them.
    EXPECT_TRUE(has(user, "6. 场景 tag（标签）：场景A/场景B/场景C... 按出场顺序分配\n\n★标签是下游环节"));
    const std::string local = local_characters_scenes_prompt(meta, nullptr, kScript).user;
    // With no keywords the template keeps its separator, so it starts with a comma inside the
    // quotes.
    EXPECT_TRUE(has(local, "image_prompt：按此模板：\", [场景描述], photorealistic, cinematic, 8k uhd."));
  }
}

TEST(LlmPromptsCharactersTest, ArtStyleBlockNamesStyleAndRepeatsKeywords) {
  const std::string k = get_art_style_prompt("anime");
  // An empty fragment would make the searches and the count below meaningless, so the test stops
  // here instead of going on.
  ASSERT_FALSE(k.empty());
  const Json meta = {{"title", "迟半拍"}, {"art_style", "anime"}};
  const std::string user = characters_scenes_prompt(meta, nullptr, kScript).user;
  EXPECT_TRUE(has(user, "本项目选定的画风：动漫（anime）\n"));
  EXPECT_TRUE(has(user, "画风英文关键词（必须完整出现在每个图像提示词中）：" + k + "\n"));
  // The count covers the whole prompt, so adding or removing a place that repeats the keywords
  // means changing this number.
  EXPECT_EQ(count(user, k), 5u);
  const size_t wrong = user.find("错误示例（禁止）：");
  const size_t right = user.find("正确示例：\n");
  // If the first heading is missing, find returns npos, the largest size_t, and this check stops
  // the test before substr is called with an out-of-range position.
  ASSERT_LT(wrong, right);
  // The wrong example has to lack the keywords, because their absence is exactly what it
  // demonstrates; the right example below carries them in front.
  EXPECT_FALSE(has(user.substr(wrong, right - wrong), k));
  EXPECT_TRUE(has(user, "- image_prompt: \"" + k + ", 深夜空荡的公寓卧室内部，墙壁斑驳... no people, empty scene, unoccupied\""));
  expect_in_order(user, {"\n\n要求：\n1. 人物：覆盖剧本中所有出现台词或重要出场的角色，★包括群众/群像角色",
                         "6. 场景 tag（标签）", "\n\n★★★ 画风统一硬性约束（V1.0.7 A6，必须严格遵守，违反将导致全片画风混乱）★★★\n",
                         "★★★ 画风一致性是全片质量基石，违反此约束将导致人物/场景/分镜图风格不一致 ★★★\n\n★标签是下游环节"});
  // Every art-style key has a display name.
  for (const auto& [key, fragment] : ART_STYLE_PROMPTS.items())
    EXPECT_FALSE(ART_STYLE_CN_NAMES.value(key, std::string()).empty()) << key;
}

TEST(LlmPromptsCharactersTest, FullPromptSectionsAndQuotedRules) {
  const Json meta = {{"title", "迟半拍"}, {"art_style", "realistic"}};
  const std::string user = characters_scenes_prompt(meta, Json{{"premise", "x"}}, kScript).user;
  // Both records are dumped in full, meta before the script. The reference JSON comes last, after
  // the rules, and the sentence ahead of it tells the model not to copy its sample characters.
  expect_in_order(user, {"请基于剧本，生成人物设定（含三视图提示词）与场景设定。\n\n项目设定：\n" + dump(meta),
                         "\n\n剧本：\n" + dump(kScript) + "\n\n要求：\n",
                         "★★★ 单人三视角铁律（违反会导致出现6人/7人错误）★★★",
                         "★标签命名规则：主角A/主角B、配角A/配角B、群像A/群像B... 按出场顺序分配",
                         "★★★ 场景图必须为空场景，image_prompt 严禁描述任何人物 ★★★",
                         "★标签是下游环节（分镜图生成）精确调用参考资产的关键标识，必须为每个角色和场景分配唯一标签。",
                         "★★★ V1.0.8 B2 人物特征最高权重约束 ★★★", "主角 appearance 至少 50 字，配角至少 30 字",
                         "★★★ V1.0.8 B8 全自动模式输出 V2.0 continuity_rules ★★★",
                         "★以下 JSON 格式仅为结构参考，角色必须严格基于剧本内容生成，不要生造剧本中不存在的角色。\n输出如下 JSON：\n{\n  \"continuity_rules\": {",
                         "\"characters\": [", "\"tag\": \"群像A\"", "\"crowd_count\": 3,", "\"scenes\": [",
                         "\"scene_id\": \"S1\"", "\"tag\": \"场景A\""});
  EXPECT_TRUE(utf8::ends_with(user, "  ]\n}\n"));
}

// The outline stays in the parameter list, but a filled one and a null one must give identical
// prompts. A builder that starts using it has to change this test.
TEST(LlmPromptsCharactersTest, OutlineIsNotRead) {
  const Json meta = {{"art_style", "cinematic"}};
  const Json a = {{"scene_list", scenes(3)}};
  const PromptPair x = characters_scenes_prompt(meta, a, kScript);
  const PromptPair y = characters_scenes_prompt(meta, nullptr, kScript);
  EXPECT_EQ(x.user, y.user);
  EXPECT_EQ(x.system, y.system);
  EXPECT_EQ(local_characters_scenes_prompt(meta, a, kScript).user,
            local_characters_scenes_prompt(meta, nullptr, kScript).user);
}

TEST(LlmPromptsCharactersTest, LocalPromptLeavesMetaOutAndUsesKeywords) {
  const std::string k = get_art_style_prompt("watercolor");
  ASSERT_FALSE(k.empty());
  const Json meta = {{"title", "独一无二的剧名"}, {"art_style", "watercolor"}};
  const std::string user = local_characters_scenes_prompt(meta, nullptr, kScript).user;
  // The title is a phrase that does not occur in the script fixture, so finding it could only mean
  // that meta was written into the prompt.
  EXPECT_FALSE(has(user, "独一无二的剧名"));
  // Only the English keywords are used here; the style's Chinese display name, which the full
  // prompt prints, must not appear.
  EXPECT_FALSE(has(user, "水彩"));
  // Once only, in the scene template, whereas the full prompt repeats the keywords five times for
  // its style.
  EXPECT_EQ(count(user, k), 1u);
  EXPECT_TRUE(has(user, "按此模板：\"" + k + ", [场景描述], photorealistic, cinematic, 8k uhd. no people, empty scene, unoccupied, no text, no words, no letters, no watermark, no subtitles\""));
  expect_in_order(user, {"请根据剧本内容，提取并生成人物和场景信息。\n\n剧本内容：\n" + dump(kScript) + "\n\n要求：\n",
                         "1. 人物：列出剧本中有台词的主要角色（3-8个即可，不用列路人甲）",
                         "\"HARD CONSTRAINT: EXACTLY 3 PANELS ONLY - LEFT=FRONT MIDDLE=SIDE RIGHT=BACK - NO EXTRA VIEWS. ",
                         "❌绝对禁止用：turnaround / multiple angles / quarter view / close-up",
                         "2. 场景：列出剧本中出现的主要地点（3-6个即可）", "3. continuity_rules：直接输出默认值即可：",
                         "\n\n输出JSON格式（只输出JSON）：\n{\n  \"continuity_rules\": {...},",
                         "\"is_crowd\": false", "\"scene_id\": \"S1\""});
  EXPECT_TRUE(utf8::ends_with(user, "\n}\n"));
}

}  // namespace
}  // namespace orvane::stages
