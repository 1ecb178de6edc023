// The shape of each text stage's result: the plain repairs made in place, and the first
// wrong field named in Chinese.
#include "stages/validation/answer_shapes.h"

#include <gtest/gtest.h>

namespace orvane::stages {
namespace {

// A sound storyboard shot whose one spoken line, from second 1 to 2, lies inside its 6 seconds.
// Storyboard results and one wrong-shape row copy it.
const Json kShot = Json::parse(R"({"shot_id": "S1-1", "scene_id": "S1", "duration_sec": 6, "action": "推门",
  "characters_in_shot": ["林"], "dialogue": [{"speaker": "林", "line": "你来了", "start_sec": 1, "end_sec": 2}]})");
const Json kClip = Json::parse(R"({"shot_id": "S1-1", "duration_sec": 6, "video_prompt": "a door opens",
  "timeline": [{"segment_id": "S1-1-A", "start_sec": 0, "end_sec": 6, "sub_prompt": "door"}],
  "dialogue_in_video": [{"speaker": "林", "line": "你来了"}]})");

// Sound results of every stage, each changed below one field at a time.
Json sound(const std::string& stage) {
  if (stage == "setup")
    return Json::parse(R"({"title": "雨夜", "genre": "悬疑", "style": "冷峻", "synopsis": "重逢",
      "target_total_sec": 60, "episode_count": 2, "fps": 24, "notes": ""})");
  // character_list mixes a record with the bare name 周. Both must pass the check unchanged, so
  // neither form may be refused.
  if (stage == "outline")
    return Json::parse(R"({"premise": "重逢", "themes": ["等待"],
      "acts": [{"act": 1, "title": "起", "target_sec": 30, "summary": "雨夜相遇", "key_events": ["相遇"]}],
      "character_list": [{"name": "林", "role": "主角"}, "周"], "scene_list": [{"scene_id": "S1", "name": "街"}]})");
  if (stage == "script")
    return Json::parse(R"({"scenes": [{"scene_id": "S1", "characters": ["林"],
      "beats": [{"beat_id": "S1-1", "action": "推门", "dialogue": [{"speaker": "林", "line": "你来了"}]}]}]})");
  if (stage == "characters")
    return Json::parse(R"({"characters": [{"name": "林", "three_view_prompt": {"front": "旧格式"}}],
      "scenes": [{"scene_id": "S1", "image_prompt": "街"}], "continuity_rules": {"axis_rule": "180_degree"}})");
  if (stage == "storyboard") return Json{{"shots", Json::array({kShot})}};
  if (stage == "video_prompts") return Json{{"shots", Json::array({kClip})}};
  // Any other name ends up here, which serves prompt_overview and h3_enhancer: the characters
  // result with the whole storyboard and video_prompts results nested under their own keys. The
  // inner calls use names handled above, so the recursion stops after one level. A misspelt stage
  // gets this record too instead of an error.
  Json po = sound("characters");
  po["storyboard"] = sound("storyboard");
  po["video_prompts"] = sound("video_prompts");
  return po;
}

// The value at a path of keys and list indexes.
Json& at(Json& v, const std::vector<Json>& path) {
  // A pointer walks down because a reference could not be moved to the next level. An empty path
  // returns v itself, which the parent lookup for one-key paths relies on.
  Json* p = &v;
  // Text steps into a record and a number into a list, so {"acts", 0, "target_sec"} reads acts,
  // its first item, then target_sec. On a non-const record, [] adds a missing key as null, which
  // lets rows set fields that sound() leaves out, such as narration.
  for (const Json& k : path) p = k.is_string() ? &(*p)[k.get<std::string>()] : &(*p)[k.get<size_t>()];
  return *p;
}

TEST(AnswerShapes, SoundResultsPassUnchanged) {
  for (const char* stage : {"setup", "outline", "script", "characters", "storyboard", "video_prompts",
                            "prompt_overview", "h3_enhancer"}) {
    SCOPED_TRACE(stage);
    Json data = sound(stage);
    // The check takes the data by reference and may edit it, so a result without a problem is not
    // enough: the copy shows that sound values were left alone.
    const Json before = data;
    EXPECT_EQ(answer_shape_problem(stage, data), std::nullopt);
    EXPECT_EQ(data, before);
  }
}

TEST(AnswerShapes, PlainRepairsAreMadeInPlace) {
  struct Case {
    const char* stage;
    std::vector<Json> path;
    // given is written at the path before the check and kept is expected there afterwards. Numeric
    // text becomes a number where a number belongs, so " 3 " turns into 3 with its spaces ignored,
    // and a number becomes text where text belongs, so 2046 turns into "2046".
    Json given, kept;
  } cases[] = {
      {"setup", {"target_total_sec"}, "60", 60},
      {"setup", {"episode_count"}, " 3 ", 3},
      {"setup", {"title"}, 2046, "2046"},
      {"outline", {"acts", 0, "target_sec"}, "45.5", 45.5},
      {"storyboard", {"shots", 0, "duration_sec"}, "7", 7},
      {"storyboard", {"shots", 0, "dialogue", 0, "end_sec"}, "2.5", 2.5},
      {"video_prompts", {"shots", 0, "timeline", 0, "end_sec"}, "6", 6},
      {"prompt_overview", {"storyboard", "shots", 0, "duration_sec"}, "8", 8},
      {"script", {"scenes", 0, "beats", 0, "dialogue", 0, "line"}, 110, "110"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + " " + c.given.dump());
    Json data = sound(c.stage);
    at(data, c.path) = c.given;
    EXPECT_EQ(answer_shape_problem(c.stage, data), std::nullopt);
    EXPECT_EQ(at(data, c.path), c.kept);
    // Json compares 60 and 60.0 as equal, so the line above would accept either. This one holds
    // whole numbers to an integer kind, while 45.5 must stay a fraction.
    EXPECT_EQ(at(data, c.path).is_number_integer(), c.kept.is_number_integer());
  }
}

TEST(AnswerShapes, WrongShapesAreNamedByTheirField) {
  struct Case {
    const char* stage;
    std::vector<Json> path;
    // Braces decide the kind: a flat list such as {"雨", "夜"} is a JSON list, while pairs such as
    // {{"a", 1}} make a record. Mixing up the two would test a different wrong shape.
    Json given;
    // The path from the root joined by dots, with indexes counted from 0. The message counts items
    // from 1, so acts.0 goes with 分幕的第 1 项.
    std::string field;
    std::vector<std::string> words;  // what the reason must say
  } cases[] = {
      {"setup", {"title"}, {"雨", "夜"}, "title", {"立项结果不合格", "剧名", "文本", "列表"}},
      {"setup", {"synopsis"}, {{"a", 1}}, "synopsis", {"梗概", "JSON对象"}},
      {"setup", {"target_total_sec"}, "很长", "target_total_sec", {"目标总时长", "数字", "很长"}},
      {"setup", {"episode_count"}, -3, "episode_count", {"集数", "不小于 1", "-3"}},
      {"setup", {"fps"}, "60", "fps", {"帧率", "60"}},
      {"setup", {"genre"}, true, "genre", {"题材", "布尔值"}},
      {"outline", {"acts"}, {{"act", 1}}, "acts", {"大纲不合格", "分幕", "列表"}},
      {"outline", {"acts", 0}, "第一幕", "acts.0", {"分幕的第 1 项", "JSON对象"}},
      {"outline", {"acts", 0, "target_sec"}, -30, "acts.0.target_sec", {"目标时长", "大于 0"}},
      {"outline", {"acts", 0, "key_events"}, "相遇", "acts.0.key_events", {"关键事件", "列表"}},
      {"outline", {"scene_list", 0}, {{"name", "街"}}, "scene_list.0.scene_id", {"场景编号", "缺失"}},
      {"outline", {"themes", 0}, nullptr, "themes.0", {"主题的第 1 项", "不能为空"}},
      {"script", {"scenes"}, {{"S1", "推门"}}, "scenes", {"剧本不合格", "场景", "列表"}},
      {"script", {"scenes", 0, "beats", 0, "dialogue"}, "你来了", "scenes.0.beats.0.dialogue", {"对白"}},
      {"script", {"scenes", 0, "characters"}, "林", "scenes.0.characters", {"出场角色"}},
      {"characters", {"characters"}, {{"林", {{"role", "主角"}}}}, "characters", {"人物与场景不合格", "人物", "列表"}},
      {"characters", {"scenes", 0}, "街", "scenes.0", {"场景的第 1 项", "JSON对象"}},
      {"characters", {"continuity_rules"}, {"180_degree"}, "continuity_rules", {"连贯性规则"}},
      {"storyboard", {"shots", 0, "duration_sec"}, "六秒", "shots.0.duration_sec", {"分镜不合格", "时长", "六秒"}},
      {"storyboard", {"shots", 0, "duration_sec"}, 100000, "shots.0.duration_sec", {"不能超过"}},
      {"storyboard", {"shots", 0, "characters_in_shot"}, "林", "shots.0.characters_in_shot", {"镜头内角色"}},
      {"storyboard", {"shots", 0, "shot_id"}, Json::array({"S1"}), "shots.0.shot_id", {"镜头编号", "文本或数字"}},
      {"video_prompts", {"shots", 0, "video_prompt"}, {{"en", "door"}}, "shots.0.video_prompt", {"视频提示词不合格"}},
      {"video_prompts", {"shots", 0, "timeline"}, {{"A", 1}}, "shots.0.timeline", {"时间轴", "列表"}},
      {"prompt_overview", {"storyboard"}, Json::array({kShot}), "storyboard", {"提示词总纲不合格", "分镜", "JSON对象"}},
      {"prompt_overview", {"video_prompts", "shots", 0, "duration_sec"}, "五秒", "video_prompts.shots.0.duration_sec",
       {"时长", "五秒"}},
      {"prompt_overview", {"storyboard", "shots", 0, "action"}, Json::array({"推门"}), "storyboard.shots.0.action",
       {"提示词总纲不合格", "画面描述", "列表"}},
      {"prompt_overview", {"video_prompts", "shots", 0, "timeline", 0, "end_sec"}, "六秒",
       "video_prompts.shots.0.timeline.0.end_sec", {"结束时间", "六秒"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + " " + c.field + " = " + c.given.dump());
    Json data = sound(c.stage);
    at(data, c.path) = c.given;
    const auto problem = answer_shape_problem(c.stage, data);
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->field, c.field);
    for (const auto& w : c.words) EXPECT_NE(problem->message.find(w), std::string::npos) << problem->message;
  }
}

// What a model writes for "nothing" is that nothing in the field's kind; lengths no clip can
// have are raised as the storyboard's repairs raise them. None of these is refused.
TEST(AnswerShapes, EmptyValuesAreEmptyAndShortLengthsAreRaised) {
  // Stands for a removed key. Null cannot play that part, because null is itself an expected
  // value: a narration of null stays null.
  const Json absent = "<absent>";
  // What happens to a short length depends on its place. A storyboard shot of 3.5 seconds is
  // raised to 5, while a video_prompts clip of 2.5 is kept, though 0 and -5 there also become 5.
  struct Case {
    const char* stage;
    std::vector<Json> path;
    // The field decides what an empty value turns into: false gives an empty list in themes, empty
    // text in narration, and no key at all in crowd_count.
    Json given, kept;  // kept: the value after the check, or absent when the key is gone
  } cases[] = {
      {"storyboard", {"shots", 0, "dialogue"}, "", Json::array()},
      {"prompt_overview", {"storyboard", "shots", 0, "dialogue"}, "", Json::array()},
      {"script", {"scenes", 0, "beats", 0, "dialogue"}, nullptr, Json::array()},
      {"storyboard", {"shots", 0, "characters_in_shot"}, Json::object(), Json::array()},
      {"outline", {"themes"}, false, Json::array()},
      {"video_prompts", {"shots", 0, "timeline"}, "", Json::array()},
      {"prompt_overview", {"video_prompts", "shots", 0, "timeline"}, 0, Json::array()},
      {"characters", {"continuity_rules"}, "", Json::object()},
      {"prompt_overview", {"continuity_rules"}, Json::array(), Json::object()},
      {"storyboard", {"shots", 0, "narration"}, false, ""},
      {"storyboard", {"shots", 0, "shot_type"}, 0, ""},
      {"storyboard", {"shots", 0, "narration"}, nullptr, nullptr},
      {"storyboard", {"shots", 0, "duration_sec"}, "", absent},
      {"setup", {"fps"}, Json::array(), absent},
      {"characters", {"characters", 0, "crowd_count"}, false, absent},
      // a timeline's entries that are no records are passed over, as its split passes them
      {"video_prompts", {"shots", 0, "timeline"}, Json::array({"0-3秒 推门", "3-6秒 回头"}),
       Json::array({"0-3秒 推门", "3-6秒 回头"})},
      {"storyboard", {"shots", 0, "duration_sec"}, 0, 5},
      {"storyboard", {"shots", 0, "duration_sec"}, -2, 5},
      {"prompt_overview", {"storyboard", "shots", 0, "duration_sec"}, 3.5, 5},
      {"prompt_overview", {"storyboard", "shots", 0, "duration_sec"}, "0", 5},
      {"video_prompts", {"shots", 0, "duration_sec"}, 0, 5},
      {"prompt_overview", {"video_prompts", "shots", 0, "duration_sec"}, -5, 5},
      // a timeline's sub-shot is shorter than a shot by design
      {"video_prompts", {"shots", 0, "duration_sec"}, 2.5, 2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + " " + Json(c.path).dump() + " = " + c.given.dump());
    Json data = sound(c.stage);
    at(data, c.path) = c.given;
    const auto problem = answer_shape_problem(c.stage, data);
    // The message after << is evaluated when the comparison fails, and then problem holds a value,
    // so reading through it is valid.
    EXPECT_EQ(problem, std::nullopt) << problem->message;
    // The parent is fetched instead of the field itself, because at() would add a removed key
    // again as null and hide its absence.
    std::vector<Json> parent(c.path.begin(), c.path.end() - 1);
    const Json& holder = at(data, parent);
    const std::string key = c.path.back().get<std::string>();
    if (c.kept == absent) {
      EXPECT_FALSE(holder.contains(key)) << holder.dump();
    } else {
      // [] on a const record needs the key to exist, so this must stop the test before the next
      // line.
      ASSERT_TRUE(holder.contains(key));
      EXPECT_EQ(holder[key], c.kept);
    }
  }
}

// Before a stage's repairs only the kinds are read: lengths and ranges wait for the whole check.
TEST(AnswerShapes, TheKindsAloneLeaveLengthsToTheRepairs) {
  Json data = sound("prompt_overview");
  at(data, {"storyboard", "shots", 0, "duration_sec"}) = 0;
  at(data, {"storyboard", "shots", 0, "dialogue"}) = "";
  at(data, {"video_prompts", "shots", 0, "duration_sec"}) = 100000;
  EXPECT_EQ(answer_kind_problem("prompt_overview", data), std::nullopt);
  EXPECT_EQ(at(data, {"storyboard", "shots", 0, "duration_sec"}), 0);
  // The kind check edits too: the empty text has already become a list, while the length of 0 is
  // untouched.
  EXPECT_EQ(at(data, {"storyboard", "shots", 0, "dialogue"}), Json::array());
  // the whole check then raises the length and refuses the one no clip can have
  const auto whole = answer_shape_problem("prompt_overview", data);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->field, "video_prompts.shots.0.duration_sec");
  // A refusal does not undo other repairs: the storyboard length went from 0 to 5 although the
  // same call reported the clip.
  EXPECT_EQ(at(data, {"storyboard", "shots", 0, "duration_sec"}), 5);
  at(data, {"storyboard", "shots", 0, "camera"}) = Json::array({"慢推"});
  const auto problem = answer_kind_problem("prompt_overview", data);
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->field, "storyboard.shots.0.camera");
}

TEST(AnswerShapes, AResultThatIsNoRecordIsRefused) {
  for (const char* stage : {"setup", "outline", "storyboard", "prompt_overview"}) {
    SCOPED_TRACE(stage);
    Json data = Json::array({"雨", "夜"});
    // The list sits at the root, under no key, so the test looks at the message and not at a field
    // path.
    const auto problem = answer_shape_problem(stage, data);
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->message.find("必须是JSON对象"), std::string::npos) << problem->message;
  }
}

}  // namespace
}  // namespace orvane::stages
