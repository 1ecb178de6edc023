// Outline normalisation, second half: scenes, dialogue keys, storyboard shot ids,
// camera, durations, element tags, dialogue timing, character views, the video-prompt
// shots' ids and dialogue, frame rate and art-style aliases.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/pyfmt.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "core/shot_id.h"
#include "stages/outline_import/outline_import.h"
#include "stages/outline_import/outline_import_detail.h"

namespace orvane::stages::outline_detail {

namespace {

// Equals kPeopleSuffix followed by kTextSuffix, so an edit to either half has to be repeated here.
// It contains "no people" and "no text", the phrases complete_scene looks for, which is why a
// prompt completed once is not extended again.
const char* const kFullSuffix =
    ", no people, empty scene, unoccupied, no text, no words, no letters, no watermark, no "
    "subtitles";
const char* const kPeopleSuffix = ", no people, empty scene, unoccupied";
const char* const kTextSuffix = ", no text, no words, no letters, no watermark, no subtitles";
// Searched as plain substrings of the prompt in its original case, so "man" is also found in
// "woman". A hit adds a warning line to the fixes and does not alter the prompt.
const char* const kPersonWords[] = {"人物",   "人站", "人走", "person",
                                    "people", "man",  "woman", "character"};

// Group 1 is the scene part of a shot id: "S3-2" and "S3_2" both give "S3".
const Regex& shot_id_pattern() {
  static const Regex re(R"((S\d+)[-_])");
  return re;
}

// Group 1 is the speaker (up to 20 characters without spaces or ，。：；), group 2 the spoken line
// without its quotes: 林远说：“快走” gives 林远 and 快走. The colon may be full or half width, and the
// quotes straight or curly.
const Regex& dialogue_pattern() {
  static const Regex re(
      R"re(([^，。：；\s]{1,20})\s*说[:：]\s*[\'"\u2018\u201c]([^\'"\u2019\u201d]+)[\'"\u2019\u201d])re");
  return re;
}

// A missing key and a value of another type both give nullptr, so callers treat a malformed
// section like an absent one. The pointer leads into obj and must not be used after obj has been
// restructured.
Json* find_map(Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

Json* find_list(Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? &*it : nullptr;
}

// value[:50]
Json first_50(const Json& v) {
  // A text is cut to its head and a list to its first 50 elements; a map or any other type throws.
  if (v.is_string()) return utf8::head(v.get_ref<const std::string&>(), 50);
  if (v.is_array()) {
    Json out = Json::array();
    for (size_t i = 0; i < v.size() && i < 50; ++i) out.push_back(v[i]);
    return out;
  }
  if (v.is_object()) throw TypeError("unhashable type: 'slice'");
  throw TypeError(std::string("'") + type_name(v) + "' object is not subscriptable");
}

// Fills gaps in one scene in place, p being its zero-based position. Each change to the tag or
// image prompt adds a fix line, while location and time are filled silently.
void complete_scene(Json& sc, size_t p, FixList& fixes) {
  const std::string pos = std::to_string(p);
  const std::string who = "scenes[" + pos + "](" + py::str(get(sc, "name", empty_text())) + ")";
  // Copied, because the fix message below still needs the old tag after sc["tag"] has been
  // overwritten.
  const Json old_tag = get(sc, "tag", empty_text());
  if (!utf8::starts_with(text_for(old_tag, "startswith"), "场景")) {
    // Letters serve the first 26 scenes and numbers the rest: p = 0 gives 场景A, p = 25 gives 场景Z, p
    // = 26 gives 场景27.
    const std::string tag =
        "场景" + (p < 26 ? std::string(1, static_cast<char>('A' + p)) : std::to_string(p + 1));
    sc["tag"] = tag;
    fixes.push_back(who + " tag: '" + py::str(old_tag) + "'→'" + tag + "'");
  }

  // A copy, so text taken from it below stays valid while sc["image_prompt"] is being replaced.
  Json ip = get(sc, "image_prompt", empty_text());
  if (!truthy(ip)) {
    const Json& description = get(sc, "description");
    const Json source = truthy(description) ? description : get(sc, "name", empty_text());
    if (truthy(source)) {
      // The full suffix already holds both phrases tested below, so a prompt built here passes
      // through the next block unchanged.
      ip = concat(source, kFullSuffix);
      sc["image_prompt"] = ip;
      fixes.push_back(who + " image_prompt 从 description 补全");
    }
  }
  if (truthy(ip)) {
    const std::string& text = text_for(ip, "lower");
    const std::string low = utf8::lower(text);
    const bool no_people = utf8::contains(low, "no people") || utf8::contains(low, "empty scene");
    const bool no_text = utf8::contains(low, "no text");
    // Adds just the missing constraints. "forest, no text." has no people phrase but has the text
    // one, so it becomes "forest, no text, no people, empty scene, unoccupied"; with neither
    // phrase the full suffix is added.
    if (!no_people) {
      for (const char* w : kPersonWords) {
        if (utf8::contains(text, w)) {
          fixes.push_back("⚠️ scenes[" + pos + "](" + py::str(get(sc, "name", empty_text())) +
                          ") image_prompt含人物描述，建议改为空场景");
          break;
        }
      }
      // Trailing dots go first because the suffix begins with a comma.
      sc["image_prompt"] = utf8::rstrip(text, ".") + (no_text ? kPeopleSuffix : kFullSuffix);
      fixes.push_back("scenes[" + pos + "] image_prompt补充空场景约束");
    } else if (!no_text) {
      sc["image_prompt"] = utf8::rstrip(text, ".") + kTextSuffix;
      fixes.push_back("scenes[" + pos + "] image_prompt补充no text约束");
    }
  }

  if (!truthy(get(sc, "location"))) {
    const Json& name = get(sc, "name");
    // Built completely before sc["location"] is touched: adding a key may move the map's storage,
    // and name refers into it.
    Json location = truthy(name) ? name : first_50(get(sc, "description", empty_text()));
    sc["location"] = std::move(location);
  }
  if (!truthy(get(sc, "time"))) {
    Json time = get(sc, "time_of_day", empty_text());
    sc["time"] = std::move(time);
  }
}

void rename_dialogue_key(Json* section, const char* to, const char* label, FixList& fixes) {
  if (section == nullptr) return;
  Json* shots = find_list(*section, "shots");
  if (shots == nullptr) return;
  static const Json kQuestion = "?";
  for (Json& s : *shots) {
    // A shot that already has the target key keeps both keys, so an existing dialogue is never
    // overwritten by dialogue_list.
    if (!s.is_object() || has(s, to) || !has(s, "dialogue_list")) continue;
    // Taken out before the erase and the insertion, either of which could invalidate a reference
    // to the value.
    Json v = std::move(s["dialogue_list"]);
    s.erase("dialogue_list");
    s[to] = std::move(v);
    fixes.push_back(std::string(label) + " " + py::str(get(s, "shot_id", kQuestion)) +
                    " dialogue_list→" + to);
  }
}

// A line counts as timed once its start_sec is present and not null; lines extracted from prompt
// text carry null and so count as untimed.
bool any_started(const Json& lines) {
  for (const Json& d : lines)
    if (d.is_object() && !get(d, "start_sec").is_null()) return true;
  return false;
}

// One timed line is enough to leave the whole list alone, so timings given in the document are not
// mixed with generated ones.
bool needs_timing(const Json* lines) {
  return lines != nullptr && lines->is_array() && !lines->empty() && !any_started(*lines);
}

// Start 1.0 s; a line lasts 0.1 s per character, 1.0 to 4.0 s; 0.5 s between lines.
void time_lines(Json& lines) {
  // With lines of 12 and 5 characters the first runs 1.0 to 2.2, the second starts 0.5 later at
  // 2.7 and, raised to the 1.0 minimum, ends at 3.7. A line of 50 characters is held to 4.0 s.
  // Entries that are not maps take no time.
  double t = 1.0;
  for (Json& d : lines) {
    if (!d.is_object()) continue;
    const size_t n = length(get(d, "line", empty_text()));
    reserve_keys(d, 2);
    const double dur = std::max(1.0, std::min(4.0, 0.1 * static_cast<double>(n)));
    // Only the stored values are rounded; t itself keeps its full precision, so rounding does not
    // add up along the list.
    d["start_sec"] = py::round(t, 1);
    d["end_sec"] = py::round(t + dur, 1);
    t = t + dur + 0.5;
  }
}

Json* find_value(Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Walks the storyboard shots once, in order, changing them in place. It holds references to the
// outline and to the shot list inside it, so both must outlive the pass and the list must not move
// meanwhile. The scene counters carry over from shot to shot, so run is meant to be called once
// per object.
class StoryboardPass {
 public:
  StoryboardPass(Json& data, Json& shots, FixList& fixes, const SharedDialogues& shared)
      : data_(data), shots_(shots), fixes_(fixes), shared_(shared) {}

  void run() {
    old_ids_.resize(shots_.size());
    // All ids are saved before the first shot is changed, since shot() overwrites them and
    // copy_ids_by_name later needs the old ones.
    for (size_t k = 0; k < shots_.size(); ++k)
      if (shots_[k].is_object() && has(shots_[k], "shot_id")) old_ids_[k] = shots_[k]["shot_id"];
    for (size_t k = 0; k < shots_.size(); ++k)
      if (shots_[k].is_object()) shot(k, shots_[k]);
  }

  // Storyboard shot ids before renumbering, by position (none for entries without one).
  const std::vector<std::optional<Json>>& old_ids() const { return old_ids_; }

 private:
  // Numbering comes before the other steps so that their fix messages name the shot by its new id.
  // k is the position that links this shot to its video-prompt shots.
  void shot(size_t k, Json& s) {
    reserve_keys(s, 5);  // scene_id, camera, duration_sec, shot_id, character_views
    const Json old_id = get(s, "shot_id", empty_text());
    Json scene_id = get(s, "scene_id", empty_text());
    if (!truthy(scene_id)) {
      // Without a scene id the old shot id supplies it: "S2-7" yields scene_id "S2", which is
      // stored as well.
      if (auto m = shot_id_pattern().match(subject(old_id))) {
        scene_id = m->group(1);
        s["scene_id"] = scene_id;
      }
    }
    if (truthy(scene_id)) {
      // Numbers run per scene in list order, whatever the old ids said: shots of S1, S2, S1 become
      // S1-1, S2-1, S1-2.
      const std::string id = py::str(scene_id) + "-" + std::to_string(++counters_[key(scene_id)]);
      // The type is checked as well as the text, and an id that is already right adds no fix line.
      if (!(old_id.is_string() && old_id.get_ref<const std::string&>() == id)) {
        s["shot_id"] = id;
        fixes_.push_back("shot_id: '" + py::str(old_id) + "'→'" + id + "'");
      }
    }

    // With no camera key the value moves over and camera_language disappears. When camera exists
    // but is empty, the next block copies the value instead and camera_language stays.
    if (has(s, "camera_language") && !has(s, "camera")) {
      Json v = std::move(s["camera_language"]);
      s.erase("camera_language");
      s["camera"] = std::move(v);
    }
    if (!truthy(get(s, "camera")) && truthy(get(s, "camera_language"))) {
      Json v = s["camera_language"];
      s["camera"] = std::move(v);
    }

    static const Json kQuestion = "?";
    // Zero and null count as missing here. The message has the 5 written into its text, so it must
    // be changed together with DEFAULT_CLIP_SECONDS.
    if (!truthy(get(s, "duration_sec"))) {
      s["duration_sec"] = DEFAULT_CLIP_SECONDS;
      fixes_.push_back("shot " + py::str(get(s, "shot_id", kQuestion)) + ": duration_sec 默认设为5");
    }

    // Reached when the shot has neither a usable scene id nor an id of its own. It is then
    // numbered under S1 with the same counter as real S1 shots: after S1-1 and S1-2 it becomes
    // S1-3. A shot that has an id but no scene keeps that id.
    if (!truthy(get(s, "shot_id"))) {
      static const Json kS1 = "S1";
      const Json& own = get(s, "scene_id");
      const Json sid = truthy(own) ? own : kS1;
      const std::string id = py::str(sid) + "-" + std::to_string(++counters_[key(sid)]);
      s["shot_id"] = id;
      fixes_.push_back("shot_id 自动生成: " + id);
    }

    tag_elements(s);

    Json* dialogue = find_value(s, "dialogue");
    if (needs_timing(dialogue)) {
      try {
        time_lines(*dialogue);
      } catch (...) {
        // If timing throws partway, the lines timed so far are still copied to the linked
        // video-prompt shots, so both lists stay alike before the exception goes on.
        share_timing(k, *dialogue);
        throw;
      }
      share_timing(k, *dialogue);
      fixes_.push_back("shot " + py::str(get(s, "shot_id", empty_text())) + " dialogue自动分配时序");
    }

    // Tests for the key and not its value, so an empty character_views from the document is kept.
    // A characters_in_shot that is no list gives an empty list of views.
    if (!has(s, "character_views") && has(s, "characters_in_shot")) {
      Json views = Json::array();
      const Json& names = s["characters_in_shot"];
      if (names.is_array()) {
        for (const Json& n : names) {
          Json v = Json::object();
          v["name"] = n;
          v["view"] = "front";
          views.push_back(std::move(v));
        }
      }
      s["character_views"] = std::move(views);
    }
  }

  // Character names in elements_in_shot become their tags, repeats dropped.
  void tag_elements(Json& s) {
    const Json& chars = get(data_, "characters");
    Json* elements = find_list(s, "elements_in_shot");
    if (!chars.is_array() || elements == nullptr) return;
    // Built at the first shot that needs it and reused for the others; when two characters share a
    // name, the later one's tag wins.
    if (!name_to_tag_) {
      name_to_tag_.emplace();
      for (const Json& c : chars)
        if (c.is_object() && truthy(get(c, "name")))
          (*name_to_tag_)[key(get(c, "name"))] = get(c, "tag", empty_text());
    }
    std::vector<Json> renamed;
    for (const Json& e : *elements) {
      auto m = name_to_tag_->find(key(e));
      const Json& v = m == name_to_tag_->end() ? e : m->second;
      // Order of first appearance is kept: with 林远 tagged 角色A, ["林远", "灯", "角色A"] becomes ["角色A",
      // "灯"].
      if (!contains(renamed, v)) renamed.push_back(v);
    }
    bool same = renamed.size() == elements->size();
    for (size_t i = 0; same && i < renamed.size(); ++i) same = equal(renamed[i], (*elements)[i]);
    if (!same) *elements = Json(std::move(renamed));
  }

  // Video-prompt shots made from this storyboard shot carry the same dialogue list.
  void share_timing(size_t k, const Json& lines) {
    // Links are positions in both lists, not ids, so renumbering does not disturb them. The
    // position j is still checked against the present length of the video-prompt list.
    auto linked = shared_.by_storyboard.find(k);
    if (linked == shared_.by_storyboard.end()) return;
    Json* vp = find_map(data_, "video_prompts");
    Json* vshots = vp == nullptr ? nullptr : find_list(*vp, "shots");
    if (vshots == nullptr) return;
    for (const size_t j : linked->second)
      if (j < vshots->size() && (*vshots)[j].is_object()) (*vshots)[j]["dialogue_in_video"] = lines;
  }

  Json& data_;
  Json& shots_;
  FixList& fixes_;
  const SharedDialogues& shared_;
  // An entry without a value marks a shot that had no shot_id, which makes copy_ids_by_name give
  // up.
  std::vector<std::optional<Json>> old_ids_;
  // The last number handed out per scene. A new scene starts at zero, and the increment before use
  // makes its first shot number 1.
  std::unordered_map<std::string, int64_t> counters_;
  // Unset means "not built yet", which differs from a table built from a cast without names.
  std::optional<std::unordered_map<std::string, Json>> name_to_tag_;
};

// When every video-prompt shot names one storyboard shot by the id it had before
// renumbering (each once), it takes that shot's new id; false when they do not.
bool copy_ids_by_name(const std::vector<std::optional<Json>>& old_ids, const Json& shots,
                      Json& vshots) {
  std::unordered_map<std::string, size_t> by_old_id;
  // A missing, repeated or unusable old id would make matching by name ambiguous, so any of them
  // ends the attempt.
  for (size_t k = 0; k < old_ids.size(); ++k) {
    if (!old_ids[k]) return false;
    auto id = try_key(*old_ids[k]);
    if (!id || !by_old_id.emplace(*id, k).second) return false;
  }
  // Targets are collected first and written only after every shot has matched, so a false return
  // leaves vshots untouched for the match by position.
  std::vector<size_t> target(vshots.size());
  std::unordered_set<std::string> seen;
  for (size_t j = 0; j < vshots.size(); ++j) {
    if (!vshots[j].is_object() || !has(vshots[j], "shot_id")) return false;
    auto id = try_key(vshots[j]["shot_id"]);
    if (!id || !seen.insert(*id).second) return false;
    auto it = by_old_id.find(*id);
    if (it == by_old_id.end()) return false;
    target[j] = it->second;
  }
  for (size_t j = 0; j < vshots.size(); ++j) {
    // The shot is sure to have an id, because the first loop required an old one for every
    // position. With S1-5 and S1-7 renumbered to S1-1 and S1-2, video shots listed as S1-7, S1-5
    // receive S1-2, S1-1.
    Json id = shots[target[j]]["shot_id"];
    vshots[j]["shot_id"] = std::move(id);
  }
  return true;
}

// Needs lists of equal length, as shots is indexed with positions of vshots; the caller checks
// this.
void copy_ids_by_position(const Json& shots, Json& vshots) {
  for (size_t i = 0; i < vshots.size(); ++i) {
    if (!vshots[i].is_object() || !shots[i].is_object()) continue;
    Json id = has(shots[i], "shot_id") ? shots[i]["shot_id"] : get(vshots[i], "shot_id", empty_text());
    vshots[i]["shot_id"] = std::move(id);
  }
}

void video_prompt_shots(const Json& shots, Json& vshots,
                        const std::vector<std::optional<Json>>& old_ids, FixList& fixes) {
  // With different counts neither way of matching applies, and the video-prompt shots keep their
  // own ids.
  if (vshots.size() == shots.size() && !copy_ids_by_name(old_ids, shots, vshots))
    copy_ids_by_position(shots, vshots);

  std::unordered_map<std::string, size_t> index;
  // Built on the new storyboard ids, hence after the pass. Of several shots with one id, the last
  // is found.
  for (size_t k = 0; k < shots.size(); ++k)
    if (shots[k].is_object()) index[key(get(shots[k], "shot_id", empty_text()))] = k;

  for (Json& v : vshots) {
    if (!v.is_object()) continue;
    const std::string vid = py::str(get(v, "shot_id", empty_text()));
    auto m = index.find(key(get(v, "shot_id", empty_text())));
    // An existing dialogue has priority, then the storyboard shot with the same id, and lastly the
    // prompt text. Storyboard lines have been through the timing step by now, so the copy brings
    // their times along.
    if (!truthy(get(v, "dialogue_in_video")) && m != index.end()) {
      const Json& theirs = get(shots[m->second], "dialogue");
      if (theirs.is_array() && !theirs.empty()) {
        v["dialogue_in_video"] = theirs;
        fixes.push_back("video_prompts " + vid + " dialogue_in_video 从 storyboard 同步（" +
                        std::to_string(theirs.size()) + "条）");
      }
    }
    if (!truthy(get(v, "dialogue_in_video"))) {
      const Json prompt = get(v, "video_prompt");
      if (truthy(prompt)) {
        const auto found = dialogue_pattern().finditer(subject(prompt));
        if (!found.empty()) {
          Json lines = Json::array();
          for (const Match& f : found) {
            Json d = Json::object();
            d["speaker"] = f.group(1);
            d["line"] = f.group(2);
            // Null times mark the line as untimed, so the timing step at the end of this loop
            // picks it up.
            d["start_sec"] = nullptr;
            d["end_sec"] = nullptr;
            lines.push_back(std::move(d));
          }
          v["dialogue_in_video"] = std::move(lines);
          fixes.push_back("video_prompts " + vid + " dialogue_in_video 从 video_prompt 文本提取（" +
                          std::to_string(found.size()) + "条）");
        }
      }
    }
    // Looked up only now, because the steps above may have added or replaced the key.
    Json* lines = find_value(v, "dialogue_in_video");
    if (needs_timing(lines)) {
      time_lines(*lines);
      fixes.push_back("video_prompts " + vid + " dialogue_in_video 自动分配时序");
    }
  }
}

}  // namespace

void normalize_scenes_and_shots(Json& data, FixList& fixes, const SharedDialogues& shared) {
  // The order below matters: the renames come first because later steps read just the new dialogue
  // keys, and the storyboard is finished before the video prompts, which take its ids and lines.
  // Without storyboard shots the video-prompt shots get no more than the rename.
  if (Json* scenes = find_list(data, "scenes")) {
    for (size_t p = 0; p < scenes->size(); ++p)
      if ((*scenes)[p].is_object()) complete_scene((*scenes)[p], p, fixes);
  }

  rename_dialogue_key(find_map(data, "storyboard"), "dialogue", "storyboard", fixes);
  rename_dialogue_key(find_map(data, "video_prompts"), "dialogue_in_video", "video_prompts", fixes);

  Json* sb = find_map(data, "storyboard");
  Json* shots = sb == nullptr ? nullptr : find_list(*sb, "shots");
  if (shots != nullptr && !shots->empty()) {
    StoryboardPass pass(data, *shots, fixes, shared);
    pass.run();
    Json* vp = find_map(data, "video_prompts");
    if (Json* vshots = vp == nullptr ? nullptr : find_list(*vp, "shots"))
      video_prompt_shots(*shots, *vshots, pass.old_ids(), fixes);
  }

  // A present fps is kept whatever its value, null included.
  if (!data.contains("fps")) {
    data["fps"] = 16;
    fixes.push_back("fps默认设为16");
  }

  static const std::unordered_map<std::string, std::string> kStyleAliases = {
      {"manhua", "anime"}, {"漫画", "anime"}, {"动漫", "anime"},
      {"写实", "realistic"}, {"电影感", "cinematic"},
  };
  const Json& style = get(data, "art_style");
  (void)key(style);  // a list or map is no table key
  if (style.is_string()) {
    auto it = kStyleAliases.find(style.get<std::string>());
    if (it != kStyleAliases.end()) {
      // Copied before the assignment, since style refers to the very value being replaced.
      const std::string old = style.get<std::string>();
      data["art_style"] = it->second;
      fixes.push_back("art_style: '" + old + "'→'" + it->second + "'");
    }
  }
}

}  // namespace orvane::stages::outline_detail
