// The production document, the final delivery document and the plain-text form.
#include <algorithm>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/shot_order.h"
#include "production/exports/exports.h"

namespace orvane::production {

namespace {

// Turns a project's stage data into Markdown, and Markdown into plain text. export_markdown does
// the central work: it passes each input through ensure_dict, writes a header and then seven
// headed sections, whose helpers append to one shared list of lines, L, that is joined at the end.
// build_document loads the stages from the store and calls it; build_final_delivery puts a list of
// confirmed clips in front of that same document. Absent or wrongly typed data is meant to leave a
// visible gap and not stop the export, so the small accessors supply defaults and list items that
// are not objects are printed as they are.
const char* const DASH = "—";
// Indents spoken lines. Markdown does not count full-width blanks as indentation, so the lines do
// not turn into code blocks.
const char* const IDEO_SPACES = "\u3000\u3000";

std::string text(const Json& v) { return py::str(v); }

// dict.get(key, fallback) on a record.
Json plain(const Json& obj, std::string_view key, const Json& fallback) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    // A key that holds null or "" is handed back unchanged; safe() is the accessor that replaces
    // those by its default.
    if (it != obj.end()) return *it;
  }
  return fallback;
}

// A list where a list is read; anything else counts as empty.
const Json& list_of(const Json& v) {
  // Static because a reference to it is returned. Otherwise the result refers to v itself, so v
  // has to outlive the use of the list.
  static const Json empty = Json::array();
  return v.is_array() ? v : empty;
}

// The result points into obj, so callers keep obj alive while they read the list.
const Json& field_list(const Json& obj, std::string_view key) { return list_of(jget(obj, key)); }

// Prints the dash for a missing, null or empty-string field, but 0 and false are printed as
// values.
std::string safe_text(const Json& obj, std::string_view key, const Json& def = DASH) {
  return text(safe(obj, key, def));
}

// ["a", "b"] with "、" gives "a、b"; a value that is not a list gives "".
std::string joined(const Json& items, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const Json& item : list_of(items)) {
    if (!first) out += sep;
    out += text(item);
    first = false;
  }
  return out;
}

std::string local_minutes(const Clock& clock) {
  return local_time("%Y-%m-%d %H:%M", clock.now());
}

// A table cell keeps its row: line breaks become blanks and "|" the full-width bar.
std::string cell(std::string s) {
  // The pair goes first so that a Windows line break becomes one blank; replacing "\r" first would
  // leave two.
  s = utf8::replace(s, "\r\n", " ");
  s = utf8::replace(s, "\r", " ");
  s = utf8::replace(s, "\n", " ");
  // An ASCII bar would open another column, and markdown_to_text would later turn it into a tab.
  return utf8::replace(s, "|", "｜");
}

// Python's sum over the values: ints stay an int, any float makes it a float; other values
// add nothing.
class Total {
 public:
  void add(const Json& v) {
    // Booleans are not numbers to the Json library, so they add nothing. For 3, 2.5, 4 the first
    // value goes to int_, the second moves the sum to float_ (3.0 + 2.5 = 5.5), and the 4 then
    // takes the other branch, giving 9.5.
    if (v.is_number_integer() && !is_float_) {
      int_ += v.get<long long>();
    } else if (v.is_number()) {
      // Carries the integer sum over once, at the first float; it has to run before the flag is
      // set, and int_ is not used after that.
      if (!is_float_) float_ = static_cast<double>(int_);
      is_float_ = true;
      float_ += v.get<double>();
    }
  }
  // With nothing added this is the integer 0, so an empty total prints without a decimal part.
  Json value() const { return is_float_ ? Json(float_) : Json(int_); }

 private:
  bool is_float_ = false;
  long long int_ = 0;
  double float_ = 0.0;
};

// Items that are not objects are skipped and a shot without a duration adds 0, so durations 4,
// missing and 5 give 9.
Json storyboard_total(const Json& shots) {
  Total total;
  for (const Json& shot : list_of(shots))
    if (shot.is_object()) total.add(plain(shot, "duration_sec", 0));
  return total.value();
}

// Covers the types that ensure_dict reports; it returns earlier for objects and stays silent for
// lists and null. The float test must come before is_number(), which is true for floats too.
const char* python_type_name(const Json& v) {
  if (v.is_string()) return "str";
  if (v.is_boolean()) return "bool";
  if (v.is_number_float()) return "float";
  if (v.is_number()) return "int";
  return "object";
}

std::string join_lines(const std::vector<std::string>& lines) { return utf8::join(lines, "\n"); }

void outline_section(std::vector<std::string>& L, const Json& outline) {
  // The test also protects the next line: operator[] on a const Json requires the key to exist.
  if (truthy(jget(outline, "premise"))) {
    L.push_back("**故事前提**：" + text(outline["premise"]));
    L.push_back("");
  }
  if (truthy(field_list(outline, "themes"))) {
    L.push_back("**主题**：" + joined(outline["themes"], "、"));
    L.push_back("");
  }
  for (const Json& act : field_list(outline, "acts")) {
    if (!act.is_object()) {
      L.push_back("- " + text(act));
      continue;
    }
    // Identifiers fall back to "?" and descriptive fields to the dash, a convention the other
    // sections follow too.
    L.push_back("### 第" + text(plain(act, "act", "?")) + "幕：" + safe_text(act, "title"));
    L.push_back(safe_text(act, "summary"));
    const Json& events = field_list(act, "key_events");
    // The label is written only above a list that has entries, so no heading is left hanging.
    if (truthy(events)) {
      L.push_back("");
      L.push_back("**关键事件**：");
      for (const Json& ev : events) L.push_back("- " + text(ev));
    }
    L.push_back("");
  }
  const Json& characters = field_list(outline, "character_list");
  if (truthy(characters)) {
    L.push_back("**人物清单**：");
    for (const Json& c : characters) {
      if (c.is_object())
        L.push_back("- " + text(plain(c, "name", "?")) + "（" + safe_text(c, "role") + "）：" +
                    safe_text(c, "one_line"));
      else
        L.push_back("- " + text(c));
    }
    L.push_back("");
  }
  const Json& scenes = field_list(outline, "scene_list");
  if (truthy(scenes)) {
    L.push_back("**场景清单**：");
    for (const Json& s : scenes) {
      if (s.is_object())
        L.push_back("- " + text(plain(s, "scene_id", "?")) + " " + safe_text(s, "name") + "：" +
                    safe_text(s, "one_line"));
      else
        L.push_back("- " + text(s));
    }
    L.push_back("");
  }
}

void script_section(std::vector<std::string>& L, const Json& scenes) {
  for (const Json& scene : scenes) {
    if (!scene.is_object()) {
      L.push_back("- " + text(scene));
      continue;
    }
    L.push_back("### 场景 " + text(plain(scene, "scene_id", "?")) + "：" +
                safe_text(scene, "location") + "（" + safe_text(scene, "time") + "）");
    const Json& cast = field_list(scene, "characters");
    // Single asterisks mark this as italic; markdown_to_text strips them again for the plain form.
    if (truthy(cast)) L.push_back("*出场角色：" + joined(cast, "、") + "*");
    L.push_back("");
    for (const Json& beat : field_list(scene, "beats")) {
      if (!beat.is_object()) {
        L.push_back("- " + text(beat));
        continue;
      }
      // A beat without an action still gets its line with the bold id, so its narration and
      // dialogue below have something to belong to.
      L.push_back("**[" + text(plain(beat, "beat_id", "?")) + "]** " + text(plain(beat, "action", "")));
      if (truthy(jget(beat, "narration"))) L.push_back("*旁白：" + text(beat["narration"]) + "*");
      for (const Json& d : field_list(beat, "dialogue")) {
        if (d.is_object())
          L.push_back(IDEO_SPACES + text(plain(d, "speaker", "?")) + "：" + text(plain(d, "line", "")));
        else
          L.push_back(IDEO_SPACES + text(d));
      }
      L.push_back("");
    }
  }
}

void characters_section(std::vector<std::string>& L, const Json& characters) {
  for (const Json& c : characters) {
    if (!c.is_object()) {
      L.push_back("- " + text(c));
      continue;
    }
    Json views = plain(c, "three_view_prompt", Json::object());
    // A prompt set that is not an object is replaced by an empty one, so the three view lines
    // below still appear, each with a dash.
    if (!views.is_object()) views = Json::object();
    L.push_back("### 角色：" + text(plain(c, "name", "?")) + "（" + safe_text(c, "role") + "）");
    L.push_back("- **外观**：" + safe_text(c, "appearance"));
    L.push_back("- **性格**：" + safe_text(c, "personality"));
    L.push_back("- **正视图提示词**：" + safe_text(views, "front"));
    L.push_back("- **侧视图提示词**：" + safe_text(views, "side"));
    L.push_back("- **背视图提示词**：" + safe_text(views, "back"));
    L.push_back("");
  }
}

void scenes_section(std::vector<std::string>& L, const Json& scenes) {
  for (const Json& s : scenes) {
    if (!s.is_object()) {
      L.push_back("- " + text(s));
      continue;
    }
    L.push_back("### 场景 " + text(plain(s, "scene_id", "?")) + "：" + safe_text(s, "name"));
    L.push_back("- **描述**：" + safe_text(s, "description"));
    L.push_back("- **时段**：" + safe_text(s, "time_of_day") + " | **氛围**：" + safe_text(s, "mood"));
    L.push_back("- **场景图提示词**：" + safe_text(s, "image_prompt"));
    L.push_back("");
  }
}

// Writes the shots as one Markdown table followed by the count and total length. The header, the
// separator, the filler row and the cells list below must all keep the same nine columns in the
// same order.
void storyboard_section(std::vector<std::string>& L, const Json& shots) {
  L.push_back("| 镜头 | 场景 | 景别 | 时长(秒) | 角色 | 动作 | 对白(时序) | 镜头运动 | 分镜图提示词 |");
  L.push_back("|---|---|---|---|---|---|---|---|---|");
  for (const Json& shot : shots) {
    if (!shot.is_object()) {
      // The item's text takes the first column and the other eight stay blank.
      L.push_back("| " + cell(text(shot)) + " | | | | | | | | |");
      continue;
    }
    // Values are collected raw here, with long ones cut to 60 or 80 characters, and cleaned by
    // cell() as the row is put together. A new column must go through that loop as well, or a line
    // break in its text would split the row.
    const std::vector<std::string> cells = {
        text(plain(shot, "shot_id", "?")),
        text(plain(shot, "scene_id", "?")),
        safe_text(shot, "shot_type"),
        text(plain(shot, "duration_sec", "?")),
        joined(plain(shot, "characters_in_shot", Json::array()), ", "),
        utf8::head(safe_text(shot, "action"), 60),
        utf8::head(dialogue_str(plain(shot, "dialogue", Json::array())), 80),
        safe_text(shot, "camera"),
        utf8::head(safe_text(shot, "storyboard_image_prompt"), 60),
    };
    std::string row = "| ";
    for (size_t i = 0; i < cells.size(); ++i) row += (i ? " | " : "") + cell(cells[i]);
    L.push_back(row + " |");
  }
  L.push_back("");
  // The count includes items that are not objects, while the total adds only objects: two shots of
  // 4 and 5 seconds plus a stray string give 3 shots and 9 seconds.
  L.push_back("**镜头总数**：" + std::to_string(shots.size()) + " | **总时长**：" +
              text(storyboard_total(shots)) + "秒");
  L.push_back("");
}

void video_prompts_section(std::vector<std::string>& L, const Json& shots, const Json& storyboard) {
  for (const Json& vp : shots) {
    if (!vp.is_object()) {
      L.push_back("- " + text(vp));
      continue;
    }
    // The length is not read from the video prompt but looked up in the storyboard by shot_id,
    // where the first match ends the search. "?" remains when there is no storyboard or no
    // matching shot.
    Json duration = "?";
    if (truthy(storyboard)) {
      const Json& id = jget(vp, "shot_id");
      for (const Json& s : field_list(storyboard, "shots")) {
        if (s.is_object() && jget(s, "shot_id") == id) {
          duration = plain(s, "duration_sec", "?");
          break;
        }
      }
    }
    L.push_back("### 镜头 " + text(plain(vp, "shot_id", "?")) + "（" + text(duration) + "秒）");
    L.push_back("- **首帧图提示词**：" + safe_text(vp, "image_prompt"));
    L.push_back("- **图生视频提示词**：" + safe_text(vp, "video_prompt"));
    const std::string dialogue = dialogue_str(plain(vp, "dialogue_in_video", Json::array()));
    // dialogue_str gives "" for an empty or wrongly typed list, and then the line is left out.
    if (!dialogue.empty()) L.push_back("- **对白时序**：" + dialogue);
    if (truthy(jget(vp, "notes"))) L.push_back("- **备注**：" + text(vp["notes"]));
    L.push_back("");
  }
}

// Each figure appears only when its list has entries, so a project with just a storyboard shows
// shot count and length and nothing about characters or scenes.
std::string statistics_line(const Json& storyboard, const Json& characters, const Json& scenes) {
  std::vector<std::string> parts;
  const Json& shots = field_list(storyboard, "shots");
  if (truthy(storyboard) && truthy(shots)) {
    parts.push_back("镜头数：" + std::to_string(shots.size()));
    parts.push_back("总时长：" + text(storyboard_total(shots)) + "秒");
  }
  const Json& cast = field_list(characters, "characters");
  if (truthy(characters) && truthy(cast)) parts.push_back("角色数：" + std::to_string(cast.size()));
  const Json& places = field_list(scenes, "scenes");
  if (truthy(scenes) && truthy(places)) parts.push_back("场景数：" + std::to_string(places.size()));
  return parts.empty() ? "（暂无统计数据）" : utf8::join(parts, "、");
}

}  // namespace

// Returns a copy, so the result stays valid when def or obj is a temporary. Besides 0 and false,
// empty lists and objects also pass through as real values.
Json safe(const Json& obj, std::string_view key, const Json& def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  // The string test must precede get_ref, which throws when the value has another type.
  if (it == obj.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()))
    return def;
  return *it;
}

// Guarantees an object to the caller. A list or null is swapped for {} silently; other wrong types
// are logged with the stage name first.
Json ensure_dict(const Json& data, const std::string& name) {
  if (data.is_object()) return data;
  if (!data.is_array() && !data.is_null())
    log_line("[document_exporter] [WARN] " + name + " 数据类型异常: " + python_type_name(data) +
             "，已忽略");
  return Json::object();
}

// {speaker: "A", line: "Hi", start_sec: 0, end_sec: 2} becomes "[0-2s] A：Hi", and entries are
// joined with "；". Input that is not a list gives "".
std::string dialogue_str(const Json& dlist) {
  std::vector<std::string> parts;
  for (const Json& d : list_of(dlist)) {
    if (!d.is_object()) {
      parts.push_back(text(d));
      continue;
    }
    std::string part = text(plain(d, "speaker", "?")) + "：" + text(plain(d, "line", ""));
    const Json& start = jget(d, "start_sec");
    const Json& end = jget(d, "end_sec");
    // Tested against null and not with truthy(), since a start at 0 seconds is valid. With only
    // one of the two times the mark is left out.
    if (!start.is_null() && !end.is_null()) part = "[" + text(start) + "-" + text(end) + "s] " + part;
    parts.push_back(std::move(part));
  }
  return utf8::join(parts, "；");
}

std::string export_markdown(const Json& meta_in, const Json& outline_in, const Json& script_in,
                            const Json& characters_in, const Json& scenes_in,
                            const Json& storyboard_in, const Json& video_prompts_in,
                            const Clock& clock) {
  // These local copies also own the data that the section lists below refer to, so they must live
  // until the last section is written.
  const Json meta = ensure_dict(meta_in, "meta");
  const Json outline = ensure_dict(outline_in, "outline");
  const Json script = ensure_dict(script_in, "script");
  const Json characters = ensure_dict(characters_in, "characters");
  const Json scenes = ensure_dict(scenes_in, "scenes");
  const Json storyboard = ensure_dict(storyboard_in, "storyboard");
  const Json video_prompts = ensure_dict(video_prompts_in, "video_prompts");

  std::vector<std::string> L;
  L.push_back("# " + safe_text(meta, "title", "未命名短剧"));
  L.push_back("");
  L.push_back("> 题材：" + safe_text(meta, "genre") + " | 风格：" + safe_text(meta, "style") +
              " | 目标时长：" + safe_text(meta, "target_total_sec") + "秒 | 集数：" +
              safe_text(meta, "episode_count") + " | 帧率：" + safe_text(meta, "fps") +
              "fps | 生成时间：" + local_minutes(clock));
  L.push_back("");
  if (truthy(jget(meta, "synopsis"))) {
    L.push_back("> 梗概：" + text(meta["synopsis"]));
    L.push_back("");
  }
  if (truthy(jget(meta, "idea"))) {
    L.push_back("> 原始想法：" + text(meta["idea"]));
    L.push_back("");
  }

  // Writes the rule and heading even when the data is absent, so the section numbers stay fixed
  // and a placeholder shows what is still to be produced. body runs only when present is true,
  // which is why the section helpers need no check for an empty list.
  auto section = [&L](const char* heading, bool present, const char* placeholder, auto&& body) {
    L.push_back("---");
    L.push_back("");
    L.push_back(heading);
    L.push_back("");
    if (present) {
      body();
    } else {
      L.push_back(placeholder);
      L.push_back("");
    }
  };
  // References into the objects above, or to the shared empty list when the field is missing or
  // not a list.
  const Json& script_scenes = field_list(script, "scenes");
  const Json& cast = field_list(characters, "characters");
  const Json& places = field_list(scenes, "scenes");
  const Json& shots = field_list(storyboard, "shots");
  const Json& vp_shots = field_list(video_prompts, "shots");

  // The outline counts as present as soon as the object itself is truthy; the next five sections
  // also need a non-empty list.
  section("## 一、故事大纲", truthy(outline), "（大纲尚未生成）", [&] { outline_section(L, outline); });
  section("## 二、完整剧本", truthy(script) && truthy(script_scenes), "（剧本尚未生成）",
          [&] { script_section(L, script_scenes); });
  section("## 三、人物设定与三视图提示词", truthy(characters) && truthy(cast), "（人物设定尚未生成）",
          [&] { characters_section(L, cast); });
  section("## 四、场景图提示词", truthy(scenes) && truthy(places), "（场景设定尚未生成）",
          [&] { scenes_section(L, places); });
  section("## 五、分镜表", truthy(storyboard) && truthy(shots), "（分镜尚未生成）",
          [&] { storyboard_section(L, shots); });
  // The storyboard is passed along for the shot lengths; without it the prompts are still printed.
  section("## 六、分镜图生视频提示词", truthy(video_prompts) && truthy(vp_shots), "（视频提示词尚未生成）",
          [&] { video_prompts_section(L, vp_shots, storyboard); });
  // Always present: statistics_line brings its own text for the case without figures.
  section("## 七、统计", true, "", [&] {
    L.push_back(statistics_line(storyboard, characters, scenes));
    L.push_back("");
  });
  return join_lines(L);
}

// The replacements run one after another on the whole text, so their order matters. The patterns
// fit the Markdown that this code writes and do not amount to a general parser.
std::string markdown_to_text(std::string_view md) {
  static const Regex table_row(R"(^\|(.+)\|$)", Regex::MULTILINE);
  static const Regex heading(R"(^#{1,6}\s+)", Regex::MULTILINE);
  static const Regex bold(R"(\*\*(.+?)\*\*)");
  static const Regex italic(R"(\*(.+?)\*)");
  static const Regex quote(R"(^>\s?)", Regex::MULTILINE);
  static const Regex rule(R"(^---$)", Regex::MULTILINE);
  static const Regex bullet(R"(^-\s+)", Regex::MULTILINE);

  // The outer bars go and the inner ones become tabs: "| S1 | 3 |" turns into " S1 ", a tab and "
  // 3 ".
  std::string t = table_row.sub(
      [](const Match& m) { return utf8::replace(m.group(1), "|", "\t"); }, md);
  t = heading.sub("", t);
  // Bold must be removed before italic. On "**a**" the italic pattern would match "**a*" first and
  // leave "*a*" behind.
  t = bold.sub("\\1", t);
  t = italic.sub("\\1", t);
  t = quote.sub("", t);
  // Matches only a line of exactly three dashes. The table's separator row has already become
  // dashes parted by tabs, so it is left alone.
  t = rule.sub("────────", t);
  return bullet.sub("• ", t);
}

DocumentExporter::DocumentExporter(ProjectStore& store, AssetLibrary& library, const Clock& clock)
    : store_(store), library_(library), clock_(clock) {}

std::string DocumentExporter::build_document(const std::string& pid) const {
  const Json meta = store_.get_meta(pid);
  std::vector<Json> stages;
  // The order must match the parameters of export_markdown, because the stages are handed over by
  // index below. export_markdown checks them again, but by then they are objects, so a wrong type
  // is logged once.
  for (const char* name : {"outline", "script", "characters", "scenes", "storyboard", "video_prompts"})
    stages.push_back(ensure_dict(store_.load_stage(pid, name), name));
  return export_markdown(meta, stages[0], stages[1], stages[2], stages[3], stages[4], stages[5], clock_);
}

// Lists the newest confirmed clip of each shot and then appends the full production document.
// Clips come from the library and shot details from the storyboard, joined by owner_ref and
// shot_id.
std::string DocumentExporter::build_final_delivery(const std::string& pid) const {
  const Json meta = store_.get_meta(pid);
  const Json clips = latest_video_asset_per_shot(library_.list_assets_by_kind(pid, KIND_STORYBOARD_VIDEO));

  std::vector<Json> confirmed;
  // Here a clip needs a media_url to be listed; whether its file exists on disk is not checked.
  for (const Json& clip : clips)
    if (jget(clip, "state") == STATE_CONFIRMED && truthy(jget(clip, "media_url"))) confirmed.push_back(clip);
  sort_by_shot(confirmed);

  // shot_id -> shot; a later shot with the same id replaces an earlier one.
  const Json storyboard = ensure_dict(store_.load_stage(pid, "storyboard"), "storyboard");
  std::vector<std::pair<Json, Json>> shot_table;
  for (const Json& shot : field_list(storyboard, "shots")) {
    // A shot without an id could not be matched to a clip, so it is left out of the table.
    if (!shot.is_object() || !truthy(jget(shot, "shot_id"))) continue;
    const Json& id = shot["shot_id"];
    auto it = std::find_if(shot_table.begin(), shot_table.end(), [&](const auto& e) { return e.first == id; });
    if (it == shot_table.end())
      shot_table.emplace_back(id, shot);
    else
      it->second = shot;
  }
  // Returns a copy, or {} for a clip whose shot is not in the storyboard, so the reads below fall
  // back to "?" or skip their line.
  auto shot_of = [&](const Json& clip) -> Json {
    const Json& ref = jget(clip, "owner_ref");
    for (const auto& [id, shot] : shot_table)
      if (id == ref) return shot;
    return Json::object();
  };

  Total total;
  // Sums over the confirmed clips and not over the storyboard, so the total matches the list
  // below: with 2 of 5 shots confirmed, only those 2 lengths count.
  for (const Json& clip : confirmed) total.add(plain(shot_of(clip), "duration_sec", 0));

  std::vector<std::string> L;
  L.push_back("# 最终交付：" + safe_text(meta, "title", "未命名短剧"));
  L.push_back("");
  L.push_back("> 总镜头数：" + std::to_string(confirmed.size()) + " | 总时长：" + text(total.value()) +
              "秒 | 交付时间：" + local_minutes(clock_));
  L.push_back("");
  L.push_back("---");
  L.push_back("");
  L.push_back("## 一、视频清单（按分镜顺序）");
  L.push_back("");
  size_t number = 0;
  for (const Json& clip : confirmed) {
    const Json shot = shot_of(clip);
    // the clip's name without the length it may carry: the heading gives the length
    static const Regex kLength(R"(\s*\(\d+(?:\.\d+)?s\)$)");
    L.push_back("### " + std::to_string(++number) + ". " + kLength.sub("", text(plain(clip, "owner_display", DASH))) +
                "（" + text(plain(shot, "duration_sec", "?")) + "秒）");
    L.push_back("- **文件路径**：" + text(plain(clip, "media_path", DASH)));
    if (truthy(jget(clip, "media_url"))) L.push_back("- **预览地址**：" + text(clip["media_url"]));
    if (truthy(jget(shot, "action"))) L.push_back("- **镜头动作**：" + text(shot["action"]));
    // The prompt the clip was made from, on one line.
    if (const Json& prompt = jget(clip, "prompt"); prompt.is_string() && truthy(prompt)) {
      // Takes a run of breaks together with the blanks around it as one blank; a raw break would
      // end the list item early.
      static const Regex kBreaks(R"(\s*[\r\n]+\s*)");
      L.push_back("- **视频提示词**：" + kBreaks.sub(" ", prompt.get<std::string>()));
    }
    if (truthy(jget(shot, "dialogue"))) {
      const std::string dialogue = dialogue_str(shot["dialogue"]);
      if (!dialogue.empty()) L.push_back("- **对白**：" + dialogue);
    }
    L.push_back("");
  }
  L.push_back("---");
  L.push_back("");
  L.push_back("## 二、附：完整制作文档");
  L.push_back("");
  // Loads the stages again through the store and brings its own top-level title and numbered
  // sections.
  L.push_back(build_document(pid));
  return join_lines(L);
}

}  // namespace orvane::production
