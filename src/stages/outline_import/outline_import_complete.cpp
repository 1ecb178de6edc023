// Tolerance completion: characters and scenes inferred from the shots when the outline has
// none, three-view prompts and tags for characters without them.
#include <string>
#include <unordered_set>

#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "stages/outline_import/outline_import.h"
#include "stages/outline_import/outline_import_detail.h"

namespace orvane::stages {

namespace {

using namespace outline_detail;

// The storyboard's shots, a storyboard given as a list, or top-level shots; [] otherwise.
const Json& shot_list(const Json& data) {
  // A storyboard map settles the choice even when its own shots are empty; top-level shots are
  // looked at only when the storyboard is neither map nor list. The result refers into data, so
  // callers finish walking it before they add keys.
  const Json& sb = get(data, "storyboard");
  const Json* shots = &empty_list();
  if (sb.is_object()) shots = &get(sb, "shots", empty_list());
  else if (sb.is_array()) shots = &sb;
  else if (get(data, "shots").is_array()) shots = &get(data, "shots");
  return shots->is_array() ? *shots : empty_list();
}

bool blank(const std::string& s) { return utf8::strip(s).empty(); }

// A missing, mistyped or empty list.
bool missing_list(const Json& data, const char* key) {
  const Json& v = get(data, key);
  // A value of another kind counts as missing, so the inferred list may replace a text or a
  // number.
  return !v.is_array() || v.empty();
}

// Collects names from the shots in order of first appearance, within a shot the listed characters
// before the dialogue speakers. The entries are complete with tag and prompt, so the later
// completion steps pass over them.
void infer_characters(Json& data, const Json& style, FixList& fixes) {
  std::unordered_set<std::string> seen;
  Json inferred = Json::array();
  auto take = [&](const Json& n) {
    if (!n.is_string() || blank(n.get_ref<const std::string&>())) return;
    // Names are compared exactly as written, without trimming.
    if (!seen.insert(n.get<std::string>()).second) return;
    Json c = Json::object();
    c["name"] = n;
    // The list has not grown yet, so the first character gets number 1 and the numbers run without
    // gaps.
    c["tag"] = "<Subject " + std::to_string(inferred.size() + 1) + ">";
    c["appearance"] = "";
    c["three_view_prompt"] = generate_fallback_three_view(n, empty_text(), style);
    inferred.push_back(std::move(c));
  };
  for (const Json& s : shot_list(data)) {
    if (!s.is_object()) continue;
    const Json& names = get(s, "characters_in_shot", empty_list());
    if (names.is_array())
      for (const Json& n : names) take(n);
    const Json& dialogue = get(s, "dialogue", empty_list());
    if (dialogue.is_array())
      for (const Json& d : dialogue)
        if (d.is_object()) take(get(d, "speaker", empty_text()));
  }
  // Shots that name nobody leave data as it was and report no fix.
  if (inferred.empty()) return;
  // Taken before the move below empties the list; both messages need the count.
  const std::string n = std::to_string(inferred.size());
  data["characters"] = std::move(inferred);
  fixes.push_back("自动补全 characters 数组（从 shots 推断，" + n + " 个角色）");
  log_line("[容错] 缺少 characters 数组，已从 shots 自动推断 " + n + " 个角色");
}

// Works like infer_characters, but an id is trimmed before it is compared and stored, so " S1" and
// "S1" make one scene. The id also serves as the name and as the subject of the image prompt.
void infer_scenes(Json& data, const Json& style, FixList& fixes) {
  std::unordered_set<std::string> seen;
  Json inferred = Json::array();
  for (const Json& s : shot_list(data)) {
    if (!s.is_object()) continue;
    const Json& raw = get(s, "scene_id", empty_text());
    // A shot whose scene_id is a number or only blanks contributes no scene.
    if (!raw.is_string() || blank(raw.get_ref<const std::string&>())) continue;
    const std::string id = utf8::strip(raw.get_ref<const std::string&>());
    if (!seen.insert(id).second) continue;
    Json sc = Json::object();
    sc["scene_id"] = id;
    sc["name"] = id;
    sc["image_prompt"] = py::str(style) + ", " + id +
                         " scene, no people, empty scene, unoccupied, no text, no words, no "
                         "letters, no watermark, no subtitles";
    inferred.push_back(std::move(sc));
  }
  if (inferred.empty()) return;
  const std::string n = std::to_string(inferred.size());
  data["scenes"] = std::move(inferred);
  fixes.push_back("自动补全 scenes 数组（从 shots 推断，" + n + " 个场景）");
  log_line("[容错] 缺少 scenes 数组，已从 shots 自动推断 " + n + " 个场景");
}

// The character entries to complete; a text or map in the list's place holds none, a
// number or true cannot be walked.
Json* character_entries(Json& data) {
  auto it = data.find("characters");
  if (it == data.end() || !truthy(*it)) return nullptr;
  if (it->is_array()) return &*it;
  // Walked only for its failure: a number or true raises the TypeError here, while a text or map
  // passes and yields no entries.
  walk(*it, [](const Json&) {});
  return nullptr;
}

void complete_three_views(Json& data, const Json& style, FixList& fixes) {
  Json* chars = character_entries(data);
  if (chars == nullptr) return;
  for (size_t i = 0; i < chars->size(); ++i) {
    Json& c = (*chars)[i];
    if (!c.is_object() || truthy(get(c, "three_view_prompt"))) continue;
    const Json& own_name = get(c, "name");
    // The substitute name goes into the prompt and the fix text only; the entry itself stays
    // without a name. The second character, at index 1, is called 角色2.
    const Json name = truthy(own_name) ? own_name : Json("角色" + std::to_string(i + 1));
    const Json& own_appearance = get(c, "appearance");
    const Json appearance = truthy(own_appearance) ? own_appearance : empty_text();
    c["three_view_prompt"] = generate_fallback_three_view(name, appearance, style);
    fixes.push_back("自动补全 characters[" + std::to_string(i) + "] (" + py::str(name) +
                    ") 的 three_view_prompt");
  }
}

// A missing tag becomes "<Subject N>" with the smallest N from the entry's position on
// that no other character holds, so that no two characters share a tag through it.
void complete_tags(Json& data, FixList& fixes) {
  Json* chars = character_entries(data);
  if (chars == nullptr) return;
  std::unordered_set<std::string> held;
  // All tags present are gathered before any is given out, because a later character may already
  // hold the number an earlier one would take.
  for (const Json& c : *chars)
    if (c.is_object() && truthy(get(c, "tag"))) held.insert(utf8::strip(py::str(get(c, "tag"))));
  for (size_t i = 0; i < chars->size(); ++i) {
    Json& c = (*chars)[i];
    if (!c.is_object() || truthy(get(c, "tag"))) continue;
    // Suppose the first of three characters holds "<Subject 2>" and the others have no tag. The
    // second starts at 2, finds it held and takes 3; the third starts at 3, which is now held, and
    // takes 4.
    size_t n = i + 1;
    while (held.count("<Subject " + std::to_string(n) + ">")) ++n;
    const std::string tag = "<Subject " + std::to_string(n) + ">";
    // Entered at once so that the next character without a tag cannot get the same one.
    held.insert(tag);
    c["tag"] = tag;
    fixes.push_back("自动补全 characters[" + std::to_string(i) + "] (" +
                    py::str(get(c, "name", empty_text())) + ") 的 tag");
  }
}

}  // namespace

std::string generate_fallback_three_view(const Json& name, const Json& appearance,
                                         const Json& art_style) {
  // An empty appearance or style is replaced by a general word, so the prompt has no gap between
  // its commas.
  const std::string description = truthy(appearance) ? py::str(appearance) : "character";
  const std::string style = truthy(art_style) ? py::str(art_style) : "cinematic";
  return "Three character views arranged horizontally side by side, white background. Left: "
         "full front view 0 degree facing camera. Middle: 90 degree full profile side view. "
         "Right: full back view 180 degree back to camera. " +
         py::str(name) + ", " + description + ". " + style +
         ", photorealistic, 8k uhd, character sheet, three views, front side back, full body, "
         "consistent design. no text, no words, no letters, no watermark, no subtitles";
}

FixList auto_fix_prompt_overview(Json& data) {
  FixList fixes;
  if (!data.is_object()) return fixes;
  static const Json kCinematic = "cinematic";
  const Json& style_en = get(data, "art_style_en");
  const Json& style_key = get(data, "art_style");
  // The English style goes before the general one, and the fixed word is the last resort. The
  // choice is copied, because the steps below add keys to data while still using it.
  const Json style = truthy(style_en) ? style_en : truthy(style_key) ? style_key : kCinematic;
  // Inference runs before completion, which looks the characters list up again and so sees
  // whichever list is then in place. A list that already has entries is never extended from the
  // shots.
  if (missing_list(data, "characters")) infer_characters(data, style, fixes);
  if (missing_list(data, "scenes")) infer_scenes(data, style, fixes);
  complete_three_views(data, style, fixes);
  complete_tags(data, fixes);
  return fixes;
}

}  // namespace orvane::stages
