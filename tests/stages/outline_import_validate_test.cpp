/*
 * Feeds small outlines to validate_prompt_overview and compares the dumped result with a whole
 * expected text, so key order, message wording and message order are all fixed. Inputs mostly
 * start from one valid outline changed by a JSON merge patch; expected texts come from helpers for
 * the accepted and the rejected form. Issues that reject an outline go into one error string,
 * milder ones into a list of warnings that both forms carry. A separate test covers the limit on
 * how many issues the error string holds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "stages/outline_import/outline_import.h"

using namespace orvane;
using namespace orvane::stages;

namespace {

// One complete character, scene, storyboard shot of 8 s and video-prompt shot.
Json outline(const std::string& patch = "{}") {
  // Valid except that continuity_rules is left out, so an unpatched outline yields exactly one
  // warning. Cases about other fields patch in an empty rules map to silence it.
  Json o = parse_json(R"({"characters": [{"name": "甲", "tag": "T", "three_view_prompt": "p"}],
                          "scenes": [{"scene_id": "S1", "image_prompt": "i"}],
                          "storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 8}]},
                          "video_prompts": {"shots": [{"shot_id": "S1-1"}]}})");
  // A merge patch merges maps key by key but replaces arrays whole, so a patch that changes one
  // duration must repeat the shot's id, and one that adds a second shot must repeat the first. A
  // null in the patch removes the key: "video_prompts": null makes an outline without that
  // section.
  o.merge_patch(parse_json(patch));
  return o;
}

const char* const kNoRules = "缺少 continuity_rules（连续性规则）字段，将使用默认规则";
// Handed back when the rules are absent or are no map. An empty map is neither, and comes back as
// {} without a warning.
const char* const kDefaults =
    R"({"character_consistency": "strict", "scene_lighting_lock": true, "prop_tracking": [], "axis_rule": "180_degree", "color_grading": "default"})";

// The keys are set in the order the result must have, since the comparison is on text. An empty
// warnings vector still dumps as [], so the key is there for an outline without complaints.
std::string accepted(const std::vector<std::string>& warnings, const std::string& rules = kDefaults) {
  Json r = Json::object();
  r["ok"] = true;
  r["warnings"] = warnings;
  r["continuity_rules"] = parse_json(rules);
  return dump_stream(r);
}

// Here the rules sit inside partial and not at the top as in the accepted form. error is a single
// string with the issues joined by ；, while warnings stays a list. Input that is not a map gets a
// shorter form with ok and error only, which its case spells out.
std::string rejected(const std::string& error, const std::string& partial,
                     const std::vector<std::string>& warnings) {
  Json r = Json::object();
  r["ok"] = false;
  r["error"] = error;
  r["partial"] = parse_json(partial);
  r["warnings"] = warnings;
  return dump_stream(r);
}

// The partial record of an outline with one item in each section: the rules come first, then the
// counts. A section that is missing, empty or of the wrong kind has no count at all, rather than
// 0. Faulty items do count: scenes ["x", {}] gives 2 although both are reported.
std::string counts(const std::string& more = "") {
  return std::string(R"({"continuity_rules": )") + kDefaults + more +
         R"(, "characters": 1, "scenes": 1, "shots": 1, "video_prompts": 1})";
}

struct Case {
  const char* what;
  Json in;
  // Whole dumped result. Where written by hand it must follow the dump's own spacing, a blank
  // after each colon and comma.
  std::string want;
};

// A duration of 0 counts as missing and rejects, as do "8" and true for not being numbers; any
// other number below 5, even -1.0, only warns. Declared totals are compared as numbers: 1.0 equals
// 1, but "1" and true differ from 1. The declared duration may be off by one second: 30.5 + 30.5 =
// 61 passes against 60, 31 + 31 = 62 does not. Shot ids are cross-checked as sets, so a repeated
// extra S1-3 is named once, 3 matches 3.0, and a missing id appears as None.
TEST(OutlineValidate, Results) {
  const std::vector<Case> cases = {
      {"not a map", parse_json("[1]"), R"({"ok": false, "error": "JSON顶层不是对象"})"},
      {"complete, without rules", outline(), accepted({kNoRules})},
      {"a short shot only warns", outline(R"({"storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 4}]}})"),
       accepted({kNoRules, "shots[0] (S1-1) duration_sec=4（建议≥5秒，可在后续步骤调整）"})},
      {"4.9 and a negative duration warn; 5 passes",
       outline(R"({"storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 4.9}, {"shot_id": "S1-2", "duration_sec": -1.0}, {"shot_id": "S1-3", "duration_sec": 5}]},
                   "video_prompts": {"shots": [{"shot_id": "S1-1"}, {"shot_id": "S1-2"}, {"shot_id": "S1-3"}]}})"),
       accepted({kNoRules, "shots[0] (S1-1) duration_sec=4.9（建议≥5秒，可在后续步骤调整）",
                 "shots[1] (S1-2) duration_sec=-1.0（建议≥5秒，可在后续步骤调整）"})},
      {"a duration of 0 is missing", outline(R"({"storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 0}]}})"),
       rejected("shots[0] (S1-1) 缺少 duration_sec", counts(), {kNoRules})},
      {"a duration that is no number",
       outline(R"({"storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": "8"}, {"shot_id": "S1-2", "duration_sec": true}]},
                   "video_prompts": {"shots": [{"shot_id": "S1-1"}, {"shot_id": "S1-2"}]}})"),
       rejected("shots[0] (S1-1) duration_sec 不是数字；shots[1] (S1-2) duration_sec 不是数字",
                std::string(R"({"continuity_rules": )") + kDefaults + R"(, "characters": 1, "scenes": 1, "shots": 2, "video_prompts": 2})",
                {kNoRules})},
      {"empty rules are handed back empty", outline(R"({"continuity_rules": {}})"), accepted({}, "{}")},
      {"rules that are no map", outline(R"({"continuity_rules": [1]})"),
       accepted({"continuity_rules 不是对象，将使用默认规则"})},
      {"invalid rule values are reported, not corrected",
       outline(R"({"continuity_rules": {"character_consistency": "medium", "scene_lighting_lock": 1, "axis_rule": 90, "prop_tracking": "x"}})"),
       accepted({"continuity_rules.character_consistency 值 'medium' 无效，应为 strict/normal/loose",
                 "continuity_rules.scene_lighting_lock 应为布尔值",
                 "continuity_rules.axis_rule 值 '90' 无效，应为 180_degree/none"},
                R"({"character_consistency": "medium", "scene_lighting_lock": 1, "axis_rule": 90, "prop_tracking": "x"})")},
      {"a present null is no default",
       [] {
         // The nulls are set by assignment because a merge patch would drop them, and the case
         // would then test absent keys, which bring no warning.
         Json o = outline();
         // A null is judged like any other value and shows up as 'None' in the message, while
         // prop_tracking, left out here, is not reported.
         o["continuity_rules"] = parse_json(R"({"character_consistency": null, "scene_lighting_lock": null, "axis_rule": "none"})");
         return o;
       }(),
       accepted({"continuity_rules.character_consistency 值 'None' 无效，应为 strict/normal/loose",
                 "continuity_rules.scene_lighting_lock 应为布尔值"},
                R"({"character_consistency": null, "scene_lighting_lock": null, "axis_rule": "none"})")},
      {"totals within one second pass",
       outline(R"({"continuity_rules": {}, "asset_summary": {"characters_count": 1.0, "scenes_count": 1, "shots_count": 2, "total_duration_sec": 60},
                   "storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 30.5}, {"shot_id": "S1-2", "duration_sec": 30.5}]},
                   "video_prompts": {"shots": [{"shot_id": "S1-1"}, {"shot_id": "S1-2"}]}})"),
       accepted({}, "{}")},
      {"totals more than one second apart",
       outline(R"({"continuity_rules": {}, "asset_summary": {"characters_count": 1, "scenes_count": 1, "shots_count": 2, "total_duration_sec": 60},
                   "storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 31}, {"shot_id": "S1-2", "duration_sec": 31}]},
                   "video_prompts": {"shots": [{"shot_id": "S1-1"}, {"shot_id": "S1-2"}]}})"),
       accepted({"asset_summary.total_duration_sec=60 与实际总和 62 不一致"}, "{}")},
      {"declared values that are no numbers differ",
       outline(R"({"continuity_rules": {}, "asset_summary": {"characters_count": "1", "scenes_count": true, "shots_count": 1, "total_duration_sec": "8"}})"),
       accepted({"asset_summary.characters_count=1 与实际数量 1 不一致", "asset_summary.scenes_count=True 与实际数量 1 不一致",
                 "asset_summary.total_duration_sec=8 与实际总和 8 不一致"},
                "{}")},
      {"an empty summary on a rejected outline: declared zeros in the partial record",
       outline(R"({"continuity_rules": {}, "asset_summary": {}, "characters": [{"name": "甲", "tag": "T", "three_view_prompt": "p"}, {"name": "乙", "tag": "U", "three_view_prompt": "p"}], "video_prompts": null})"),
       rejected("缺少 video_prompts 对象",
                R"({"continuity_rules": {}, "asset_summary": {"characters_count": 0, "scenes_count": 0, "shots_count": 0, "total_duration_sec": 0}, "characters": 2, "scenes": 1, "shots": 1})",
                {"asset_summary.characters_count=0 与实际数量 2 不一致", "asset_summary.scenes_count=0 与实际数量 1 不一致",
                 "asset_summary.shots_count=0 与实际数量 1 不一致", "asset_summary.total_duration_sec=0 与实际总和 8 不一致"})},
      {"a summary that is no map", outline(R"({"continuity_rules": {}, "asset_summary": "x"})"),
       accepted({"asset_summary 不是对象，将忽略"}, "{}")},
      {"a storyboard text: nothing recounted, rejected",
       outline(R"({"continuity_rules": {}, "asset_summary": {"characters_count": 1, "scenes_count": 1, "shots_count": 0, "total_duration_sec": 0}, "storyboard": "x"})"),
       rejected("storyboard 不是对象（必须字段，缺它无法生成视频）",
                R"({"continuity_rules": {}, "asset_summary": {"characters_count": 1, "scenes_count": 1, "shots_count": 0, "total_duration_sec": 0}, "characters": 1, "scenes": 1, "video_prompts": 1})",
                {})},
      {"every section missing", parse_json(R"({"continuity_rules": {}})"),
       rejected("缺少 characters 数组；缺少 scenes 数组；缺少 storyboard 对象（必须字段，缺它无法生成视频；请确保LLM输出包含 storyboard.shots）；缺少 video_prompts 对象",
                R"({"continuity_rules": {}})", {})},
      {"sections of the wrong kind",
       parse_json(R"({"continuity_rules": {}, "characters": {}, "scenes": [], "storyboard": {}, "video_prompts": {"shots": "a"}})"),
       rejected("characters 不是数组；scenes 数组为空；storyboard 缺少 shots 数组（必须字段，缺它无法生成视频；请确保LLM输出包含 shots）；video_prompts.shots 不是数组",
                R"({"continuity_rules": {}})", {})},
      {"null shots and a video_prompts without shots",
       parse_json(R"({"continuity_rules": {}, "characters": [{}], "scenes": ["x", {}], "storyboard": {"shots": null}, "video_prompts": {"x": 1}})"),
       rejected("characters[0] 缺少 name；characters[0] () 缺少 tag；characters[0] () 缺少 three_view_prompt；scenes[0] 不是对象；scenes[1] 缺少 scene_id；"
                "scenes[1] () 缺少 image_prompt；storyboard.shots 不是数组；video_prompts 缺少 shots 数组",
                R"({"continuity_rules": {}, "characters": 1, "scenes": 2})", {})},
      {"cross-check: missing and extra ids",
       outline(R"({"continuity_rules": {}, "storyboard": {"shots": [{"shot_id": "S1-1", "duration_sec": 8}, {"shot_id": "S1-2", "duration_sec": 8}]},
                   "video_prompts": {"shots": [{"shot_id": "S1-1"}, {"shot_id": "S1-3"}, {"shot_id": "S1-3"}]}})"),
       rejected("video_prompts 缺少 shot: {'S1-2'}；video_prompts 多余 shot: {'S1-3'}",
                R"({"continuity_rules": {}, "characters": 1, "scenes": 1, "shots": 2, "video_prompts": 3})", {})},
      {"cross-check sets sorted, ids of every kind",
       outline(R"({"continuity_rules": {}, "storyboard": {"shots": [{"shot_id": "S1-3", "duration_sec": 8}, {"duration_sec": 8}, {"shot_id": 3, "duration_sec": 8}, {"shot_id": "S1-2", "duration_sec": 8}, "x"]},
                   "video_prompts": {"shots": [{"shot_id": "S1-1"}, {"shot_id": 3.0}]}})"),
       rejected("shots[1] 缺少 shot_id；shots[4] 不是对象；video_prompts 缺少 shot: {None, 'S1-2', 'S1-3'}；video_prompts 多余 shot: {'S1-1'}",
                R"({"continuity_rules": {}, "characters": 1, "scenes": 1, "shots": 5, "video_prompts": 2})", {})},
      {"empty video-prompt shots: no cross-check", outline(R"({"continuity_rules": {}, "video_prompts": {"shots": []}})"),
       rejected("video_prompts.shots 为空", R"({"continuity_rules": {}, "characters": 1, "scenes": 1, "shots": 1})", {})},
  };
  // An outline failing in several places gets all its findings in one result, so a change to the
  // order of the checks breaks cases here even if the findings stay the same.
  for (const auto& c : cases) EXPECT_EQ(dump_stream(validate_prompt_overview(c.in)), c.want) << c.what;
}

// Twelve characters without three_view_prompt make twelve issues; the error must name numbers 0 to
// 9 and end there, with no note about the rest.
TEST(OutlineValidate, ErrorHoldsTheFirstTenIssues) {
  Json o = outline(R"({"continuity_rules": {}})");
  o["characters"] = Json::array();
  // Name and tag are given so that each character adds exactly one issue; a second one would move
  // the cut to an earlier character.
  for (int i = 0; i < 12; ++i) o["characters"].push_back(Json::object({{"name", "人" + std::to_string(i)}, {"tag", "T"}}));
  const Json r = validate_prompt_overview(o);
  std::string want;
  // The separator goes before every entry but the first, so a trailing ； in the result would fail.
  for (int i = 0; i < 10; ++i)
    want += (i ? "；" : "") + std::string("characters[") + std::to_string(i) + "] (人" + std::to_string(i) + ") 缺少 three_view_prompt";
  EXPECT_EQ(r["error"], want);
  // The limit touches only the message; the partial record still counts all twelve.
  EXPECT_EQ(r["partial"]["characters"], 12);
}

}  // namespace
