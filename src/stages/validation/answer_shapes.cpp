/*
 * Checks a stage's JSON result against a table of expected shapes and mends simple deviations in
 * place. Both public functions go through problem_of, which finds the stage's row in kStages and
 * walks the data with check. check recurses through records and lists, and read_empty first turns
 * empty field values into the field's own kind. For the full check, raise_lengths then lifts short
 * durations before stage_numbers_problem tests the ranges. The walk stops at the first problem,
 * and repairs made before it stay in the caller's data.
 */
#include "stages/validation/answer_shapes.h"

#include <cmath>
#include <vector>

#include "base/utf8.h"
#include "core/shot_id.h"

namespace orvane::stages {

namespace {

// The shortest storyboard shot (seconds).
constexpr int kShortestShotSec = 5;

// Text and Id differ in how they treat a number: check rewrites it as a string for Text and leaves
// it a number for Id.
enum class Kind { Text, Id, Number, List, Record };

// Declared ahead because Field points to a Shape while Shape holds a vector of Field.
struct Shape;

// One known key of a record. key builds the dotted path returned as the field, and name builds the
// wording of the message.
struct Field {
  const char* key;
  const char* name;  // the field in Chinese
  const Shape* shape;
  // An absent or empty part is the rule check's to name; required is what a later stage
  // cannot read without.
  bool required = false;
};

// A List must have item set, because check dereferences it without a test. Shapes refer to one
// another by address, so they have to be objects that live as long as the tables, as the constants
// below do.
struct Shape {
  Kind kind;
  const Shape* item = nullptr;     // a list's entries
  std::vector<Field> fields = {};  // a record's known keys; others are not looked at
  bool or_text = false;            // a record that may also be written as a bare name
  bool others_pass = false;        // a list whose entries of another kind are passed over
};

const Shape kText{Kind::Text};
const Shape kId{Kind::Id};
const Shape kNumber{Kind::Number};
// Has no fields, so only the kind is tested and the contents are accepted unseen, as for
// continuity_rules.
const Shape kRecord{Kind::Record};
// Entries follow the Text rule: a number in the list becomes its string, and a null entry is
// reported.
const Shape kTexts{Kind::List, &kText};

const Shape kLine{Kind::Record, nullptr,
                  {{"speaker", "说话人", &kText},
                   {"line", "台词", &kText},
                   {"start_sec", "开始时间", &kNumber},
                   {"end_sec", "结束时间", &kNumber}}};
const Shape kLines{Kind::List, &kLine};

// --- setup, outline, script -------------------------------------------------------------

const Shape kSetup{Kind::Record, nullptr,
                   {{"title", "剧名", &kText},
                    {"genre", "题材", &kText},
                    {"style", "风格", &kText},
                    {"synopsis", "梗概", &kText},
                    {"target_total_sec", "目标总时长", &kNumber},
                    {"episode_count", "集数", &kNumber},
                    {"fps", "帧率", &kNumber},
                    {"notes", "创作备注", &kText}}};

const Shape kAct{Kind::Record, nullptr,
                 {{"act", "幕号", &kId},
                  {"title", "幕标题", &kText},
                  {"target_sec", "目标时长", &kNumber},
                  {"summary", "摘要", &kText},
                  {"key_events", "关键事件", &kTexts}}};
const Shape kActs{Kind::List, &kAct};
// An outline imported from a document lists its characters by name alone.
const Shape kRole{Kind::Record, nullptr,
                  {{"name", "角色名", &kText}, {"role", "角色定位", &kText}, {"one_line", "一句话特征", &kText}},
                  true};
const Shape kRoles{Kind::List, &kRole};
// scene_id is the one field in these tables marked required. An outline scene without it, or with
// null, is a problem, while other absent fields are passed over.
const Shape kPlace{Kind::Record, nullptr,
                   {{"scene_id", "场景编号", &kId, true}, {"name", "场景名", &kText}, {"one_line", "一句话描述", &kText}}};
const Shape kPlaces{Kind::List, &kPlace};
const Shape kOutline{Kind::Record, nullptr,
                     {{"premise", "故事前提", &kText},
                      {"themes", "主题", &kTexts},
                      {"acts", "分幕", &kActs},
                      {"character_list", "人物清单", &kRoles},
                      {"scene_list", "场景清单", &kPlaces}}};

const Shape kBeat{Kind::Record, nullptr,
                  {{"beat_id", "节拍编号", &kId},
                   {"action", "画面描述", &kText},
                   {"dialogue", "对白", &kLines},
                   {"narration", "旁白", &kText}}};
const Shape kBeats{Kind::List, &kBeat};
const Shape kScriptScene{Kind::Record, nullptr,
                         {{"scene_id", "场景编号", &kId},
                          {"location", "地点", &kText},
                          {"time", "时间", &kText},
                          {"characters", "出场角色", &kTexts},
                          {"estimated_sec", "预计时长", &kNumber},
                          {"beats", "节拍", &kBeats}}};
const Shape kScriptScenes{Kind::List, &kScriptScene};
const Shape kScript{Kind::Record, nullptr, {{"scenes", "场景", &kScriptScenes}}};

// --- characters and scenes ----------------------------------------------------------------

// three_view_prompt is left to the rule check, which names the older record form.
const Shape kCharacter{Kind::Record, nullptr,
                       {{"name", "角色名", &kText},
                        {"tag", "标签", &kText},
                        {"role", "角色定位", &kText},
                        {"appearance", "外观描述", &kText},
                        {"personality", "性格特征", &kText},
                        {"crowd_count", "群像人数", &kNumber}}};
const Shape kCharacters{Kind::List, &kCharacter};
const Shape kScene{Kind::Record, nullptr,
                   {{"scene_id", "场景编号", &kId},
                    {"tag", "标签", &kText},
                    {"name", "场景名", &kText},
                    {"description", "场景描述", &kText},
                    {"image_prompt", "场景提示词", &kText},
                    {"time_of_day", "时段", &kText},
                    {"mood", "氛围", &kText}}};
const Shape kScenes{Kind::List, &kScene};
// The "characters" stage returns people and scenes in one record, so its shape is this one and not
// kCharacters.
const Shape kCast{Kind::Record, nullptr,
                  {{"characters", "人物", &kCharacters},
                   {"scenes", "场景", &kScenes},
                   {"continuity_rules", "连贯性规则", &kRecord}}};

// --- storyboard and video prompts ------------------------------------------------------------

const Shape kView{Kind::Record, nullptr, {{"name", "角色名", &kText}, {"view", "视角", &kText}}};
const Shape kViews{Kind::List, &kView};
const Shape kShot{Kind::Record, nullptr,
                  {{"shot_id", "镜头编号", &kId},
                   {"scene_id", "场景编号", &kId},
                   {"duration_sec", "时长", &kNumber},
                   {"shot_type", "景别", &kText},
                   {"camera", "运镜", &kText},
                   {"action", "画面描述", &kText},
                   {"characters_in_shot", "镜头内角色", &kTexts},
                   {"elements_in_shot", "镜头内元素", &kTexts},
                   {"character_views", "角色视角", &kViews},
                   {"dialogue", "对白", &kLines},
                   {"narration", "旁白", &kText}}};
const Shape kShots{Kind::List, &kShot};
// Has the same outer form as kVideoPrompts, a record with "shots", which lets raise_lengths and
// the range check handle both with one function.
const Shape kStoryboard{Kind::Record, nullptr, {{"shots", "镜头", &kShots}}};

const Shape kSegment{Kind::Record, nullptr,
                     {{"segment_id", "子段编号", &kId},
                      {"start_sec", "开始时间", &kNumber},
                      {"end_sec", "结束时间", &kNumber},
                      {"sub_prompt", "子段提示词", &kText}}};
// The timeline split takes only records for segments and passes over the rest.
const Shape kSegments{Kind::List, &kSegment, {}, false, true};
const Shape kClip{Kind::Record, nullptr,
                  {{"shot_id", "镜头编号", &kId},
                   {"duration_sec", "时长", &kNumber},
                   {"timeline", "时间轴", &kSegments},
                   {"image_prompt", "画面提示词", &kText},
                   {"video_prompt", "视频提示词", &kText},
                   {"integrated_multimodal_description", "视频描述", &kText},
                   {"dialogue_in_video", "视频内对白", &kLines},
                   {"overall_soundscape", "环境音", &kText},
                   {"non_diegetic_music", "配乐", &kText}}};
const Shape kClips{Kind::List, &kClip};
const Shape kVideoPrompts{Kind::Record, nullptr, {{"shots", "镜头", &kClips}}};

// Storyboard and video prompts keep their own "shots" record one level down, so a path here reads
// "storyboard.shots.0.duration_sec". The characters and scenes are bare lists.
const Shape kOverview{Kind::Record, nullptr,
                      {{"characters", "人物", &kCharacters},
                       {"scenes", "场景", &kScenes},
                       {"storyboard", "分镜", &kStoryboard},
                       {"video_prompts", "视频提示词", &kVideoPrompts},
                       {"continuity_rules", "连贯性规则", &kRecord}}};

// Ties a stage name to its shape. The label opens the messages and takes no part in the lookup.
struct StageShape {
  const char* stage;
  const char* label;  // what the result is, as the reason opens
  const Shape* shape;
};

// problem_of compares names exactly and reports nothing for a stage without a row, so a new stage
// goes unchecked until it is added here.
const StageShape kStages[] = {
    {"setup", "立项结果", &kSetup},         {"outline", "大纲", &kOutline},
    {"script", "剧本", &kScript},           {"characters", "人物与场景", &kCast},
    {"storyboard", "分镜", &kStoryboard},   {"video_prompts", "视频提示词", &kVideoPrompts},
    {"prompt_overview", "提示词总纲", &kOverview},
};

const char* kind_text(Kind k) {
  switch (k) {
    case Kind::Text: return "文本";
    case Kind::Id: return "文本或数字";
    case Kind::Number: return "数字";
    case Kind::List: return "列表";
    case Kind::Record: return "JSON对象";
  }
  return "";
}

// Names the kind actually found, for the "当前为" part of a message; null falls through to the last
// line.
const char* value_kind(const Json& v) {
  if (v.is_string()) return "文本";
  if (v.is_boolean()) return "布尔值";
  if (v.is_number()) return "数字";
  if (v.is_array()) return "列表";
  if (v.is_object()) return "JSON对象";
  return "空值";
}

// The value as the reason shows it, cut short.
std::string shown(const Json& v) {
  // Strings are shown without JSON quotes and other values as their serialized form. A value
  // longer than 60 keeps its first 60 characters and gains an ellipsis.
  const std::string text = v.is_string() ? v.get<std::string>() : dump_stream(v);
  return utf8::length(text) > 60 ? utf8::head(text, 60) + "…" : text;
}

// std::to_string writes six decimals, so 3.5 arrives as "3.500000" and leaves as "3.5". The zeros
// go before the dot: 10.0 passes through "10." to "10", and the dot keeps the zero of the ten from
// being stripped.
std::string number_text(const Json& v) {
  return v.is_number_float() ? utf8::rstrip(utf8::rstrip(std::to_string(v.get<double>()), "0"), ".")
                             : dump_stream(v);
}

using Problem = std::optional<FieldProblem>;

// A value that stands for nothing (null, false, 0, an empty text, list or map) is that nothing
// in the field's kind: an empty list or record, an empty text, and for a number no value at
// all, so that its reader takes its default. A null text or id stays null. True when the
// value was changed or removed.
bool read_empty(Json& record, Json::iterator it, const Shape& shape) {
  Json& v = *it;
  if (truthy(v)) return false;
  switch (shape.kind) {
    case Kind::List:
      if (v.is_array()) return false;
      v = Json::array();
      return true;
    case Kind::Record:
      // With or_text set, an empty string or 0 stays, because a bare value is an accepted form
      // there.
      if (v.is_object() || (shape.or_text && (v.is_string() || v.is_number()))) return false;
      v = Json::object();
      return true;
    case Kind::Text:
    case Kind::Id:
      // A 0 stays for an Id but becomes an empty string for a Text, not "0". False and empty lists
      // or maps become an empty string for both.
      if (v.is_null() || v.is_string() || (shape.kind == Kind::Id && v.is_number())) return false;
      v = "";
      return true;
    case Kind::Number:
      // A numeric 0 is a real value and stays for the range check. Null, false and an empty string
      // are removed.
      if (v.is_number()) return false;
      // Erasing invalidates both the iterator and v, so the caller has to look the key up again.
      record.erase(it);
      return true;
  }
  return false;
}

// path and name grow side by side through the recursion. For the beats of the first script scene
// they are "scenes.0.beats" and "场景的第 1 项的节拍": the path counts from 0, the wording from 1.
Problem check(Json& v, const Shape& shape, const std::string& path, const std::string& name) {
  auto wrong = [&]() -> Problem {
    return FieldProblem{path, path + "（" + name + "）必须是" + kind_text(shape.kind) + "（当前为" + value_kind(v) + " " +
                                  shown(v) + "）"};
  };
  switch (shape.kind) {
    case Kind::Text:
      if (v.is_string()) return std::nullopt;
      if (!v.is_number()) return wrong();
      v = number_text(v);
      return std::nullopt;
    case Kind::Id:
      if (v.is_string() || v.is_number()) return std::nullopt;
      return wrong();
    case Kind::Number:
      if (v.is_number()) return std::nullopt;
      // After this test the text is known to hold a finite number. "24" and "24.0" become the
      // integer 24, and "2.5" becomes the double 2.5. The bound of 9e15 lies below 2^53, so the
      // conversion to an integer loses nothing.
      if (!v.is_string() || !number_of(v)) return wrong();
      // a number written as text: whole ones as integers
      if (const double d = *number_of(v); std::floor(d) == d && std::fabs(d) < 9e15) v = static_cast<int64_t>(d);
      else v = d;
      return std::nullopt;
    case Kind::List:
      if (!v.is_array()) return wrong();
      for (size_t i = 0; i < v.size(); ++i) {
        // Entries passed over here stay in the list unchanged.
        if (shape.others_pass && !v[i].is_object()) continue;
        const std::string at = path + "." + std::to_string(i);
        const std::string called = name + "的第 " + std::to_string(i + 1) + " 项";
        // read_empty is applied to record fields and not to list entries, so a null entry is an
        // error although a null field is merely skipped.
        if (v[i].is_null()) return FieldProblem{at, at + "（" + called + "）不能为空"};
        if (auto p = check(v[i], *shape.item, at, called)) return p;
      }
      return std::nullopt;
    case Kind::Record:
      if (shape.or_text && (v.is_string() || v.is_number())) return std::nullopt;
      if (!v.is_object()) return wrong();
      for (const Field& f : shape.fields) {
        const std::string at = path.empty() ? f.key : path + "." + f.key;
        const std::string called = path.empty() ? std::string(f.name) : name + "的" + f.name;
        auto it = v.find(f.key);
        // A true result means the value was replaced or erased, and after an erase the old
        // iterator must not be used.
        if (it != v.end() && read_empty(v, it, *f.shape)) it = v.find(f.key);
        if (it == v.end() || it->is_null()) {
          // Required means present and not null. An empty string still satisfies it, since
          // read_empty leaves it and check accepts it as an Id.
          if (f.required) return FieldProblem{at, at + "（" + called + "）缺失"};
          continue;
        }
        if (auto p = check(*it, *f.shape, at, called)) return p;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// The lengths of a shot list that no clip can have: a storyboard shot below the shortest
// length takes that length, as the storyboard's repairs do; a video-prompt shot of no length
// takes the default clip length (a timeline's sub-shots are shorter by design and stay).
void raise_lengths(Json& list, bool storyboard) {
  // A missing or misshapen shot list is left alone, as this step only lifts lengths and reports
  // nothing.
  if (!list.is_object() || !list.contains("shots") || !list["shots"].is_array()) return;
  for (Json& shot : list["shots"]) {
    if (!shot.is_object() || !shot.contains("duration_sec")) continue;
    Json& d = shot["duration_sec"];
    if (!d.is_number()) continue;
    const double sec = d.get<double>();
    // A storyboard shot of 3, 0 or -2 becomes 5. An absent duration stays absent.
    if (storyboard && sec < kShortestShotSec) d = kShortestShotSec;
    // Only zero and negative lengths are replaced, so a clip of 0.5 keeps its value.
    if (!storyboard && !(sec > 0)) d = DEFAULT_CLIP_SECONDS;
  }
}

void raise_lengths(const std::string& stage, Json& data) {
  if (stage == "storyboard") raise_lengths(data, true);
  if (stage == "video_prompts") raise_lengths(data, false);
  // The overview carries both lists one level down, and each gets the rule of its own stage.
  if (stage != "prompt_overview") return;
  if (data.contains("storyboard")) raise_lengths(data["storyboard"], true);
  if (data.contains("video_prompts")) raise_lengths(data["video_prompts"], false);
}

std::optional<FieldProblem> problem_of(const std::string& stage, Json& data, bool whole) {
  for (const StageShape& s : kStages) {
    if (stage != s.stage) continue;
    const std::string opening = std::string(s.label) + "不合格：";
    // The root has an empty path, so the message is built here; the one from check would open with
    // an empty field name.
    if (!data.is_object())
      return FieldProblem{"", opening + "必须是JSON对象（当前为" + value_kind(data) + " " + shown(data) + "）"};
    if (auto p = check(data, *s.shape, "", s.label)) return FieldProblem{p->field, opening + p->message};
    // Ends the kinds-only mode, leaving the repairs of check in data but lengths and ranges
    // untouched.
    if (!whole) return std::nullopt;
    // Runs after check, so durations written as text are already numbers, and before the range
    // test, so a short length is lifted instead of reported. A storyboard duration of "3" becomes
    // 3 in check, 5 here, and is then tested as 5.
    raise_lengths(stage, data);
    if (auto p = stage_numbers_problem(stage, data)) return FieldProblem{p->field, opening + p->message};
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<FieldProblem> answer_shape_problem(const std::string& stage, Json& data) {
  return problem_of(stage, data, true);
}

// A storyboard shot of 2 s passes here and stays 2, whereas answer_shape_problem would turn it
// into 5.
std::optional<FieldProblem> answer_kind_problem(const std::string& stage, Json& data) {
  return problem_of(stage, data, false);
}

}  // namespace orvane::stages
