// Outline normalisation, first half: where the storyboard and video-prompt shots stand,
// video prompts made from storyboard shots, and the characters' roles, tags and
// three-view prompts with the shots' element lists renamed to the new tags.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/pyfmt.h"
#include "base/utf8.h"
#include "stages/outline_import/outline_import.h"
#include "stages/outline_import/outline_import_detail.h"

namespace orvane::stages {

namespace outline_detail {

namespace {

// Brings outlines of differing layout into one shape and settles the role, tag and three-view
// prompt of each character. The layout is fixed first, because the count of appearances reads the
// shots from their final place. Each character then gets its role before its tag, since the tag is
// chosen by the role, while a map from old tags and names to final tags fills up. That map is
// applied to the storyboard's element lists once the last character is done. The second half of
// the normalisation runs after this one and receives the dialogue pairs noted here.
const char* const kThreeViewHead =
    "photorealistic character reference photo, real person turnaround, live-action casting "
    "photo, single person one person only, same person three times, identical face identical "
    "clothes, front view side view back view exactly 3 panels, three equal columns triptych "
    "layout, side by side left to right, white background, full body standing, consistent "
    "design, east asian facial features, NOT 3D render, NOT CGI, NOT cartoon, NOT anime, NOT "
    "illustration, NOT pixar, NOT chibi, NOT multiple people, NOT group photo, NOT 4 views, NOT "
    "6 views, NOT different persons, NO extra figures, ";
// The head ends and this begins with a comma, so the appearance fits between them as it stands.
const char* const kThreeViewTail = ", no text, no words, no letters, no watermark, no subtitles";

// The four values a role may end with. Tags for crowds start with 群像 instead, so that word is not
// in this list.
const char* const kRoleWords[] = {"主角", "配角", "反派", "群众"};

bool is_text(const Json& v, std::string_view s) {
  return v.is_string() && v.get_ref<const std::string&>() == s;
}

bool is_role_word(const Json& v) {
  for (const char* w : kRoleWords)
    if (is_text(v, w)) return true;
  return false;
}

bool in(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

// English role words, looked up lower-cased; "配角" for any other word.
std::string role_map(const std::string& lower) {
  static const std::unordered_map<std::string, std::string> table = {
      {"protagonist", "主角"},      {"hero", "主角"},
      {"main", "主角"},             {"lead", "主角"},
      {"supporting", "配角"},       {"bystander", "配角"},
      {"sidekick", "配角"},         {"villain", "反派"},
      {"antagonist", "反派"},       {"crowd", "群众"},
      {"group", "群众"},            {"ensemble", "群众"},
      {"bystander_vendor", "配角"}, {"bystander_farmer", "配角"},
  };
  // resolve_role asks only after role_by_keyword has found nothing. The plain English words are
  // used up by then, and what still arrives ends as 配角.
  auto it = table.find(lower);
  return it == table.end() ? "配角" : it->second;
}

// The role a keyword group gives a role text; "" when none matches.
std::string role_by_keyword(const std::string& role) {
  // Chinese words match anywhere in the text, English ones only as the whole text: 女主角 becomes 主角,
  // while "main villain" matches nothing. The first group wins, so a text with both 主角 and 反派
  // becomes 主角.
  const std::string low = utf8::lower(role);
  if (utf8::contains(role, "主角") || in(low, {"protagonist", "hero", "main", "lead"}))
    return "主角";
  if (utf8::contains(role, "反派") || in(low, {"villain", "antagonist"})) return "反派";
  if (utf8::contains(role, "群像") || utf8::contains(role, "群众") ||
      utf8::contains(role, "路人") || in(low, {"crowd", "group", "ensemble"}))
    return "群众";
  if (utf8::contains(role, "配角") || in(low, {"supporting", "bystander", "sidekick"}))
    return "配角";
  return "";
}

// A, B, ... Z for 1..26, the decimal count from 27 on.
std::string count_mark(int64_t n) {
  // For n = 2 this is 'A' + 1, so B; 26 gives Z and 27 is written as "27".
  if (n >= 1 && n <= 26) return std::string(1, static_cast<char>('A' + n - 1));
  return std::to_string(n);
}

Json new_shots_map(Json shots) {
  Json m = Json::object();
  m["shots"] = std::move(shots);
  return m;
}

// Takes `key` out of the map and returns its value.
Json take(Json& obj, const char* key) {
  // Callers test for the key first, since indexing a map that lacks it would add a null entry.
  Json v = std::move(obj[key]);
  obj.erase(key);
  return v;
}

// Moves shots from alternative places into storyboard.shots and video_prompts.shots. An
// alternative key is taken up only while the proper one is absent, so content already in place is
// never overwritten.
void place_layout(Json& data, FixList& fixes) {
  if (!has(data, "storyboard") && has(data, "storyboard_shots")) {
    Json sb = take(data, "storyboard_shots");
    if (sb.is_array()) {
      // Counted before the list is moved away, for the fix text below.
      const size_t n = sb.size();
      data["storyboard"] = new_shots_map(std::move(sb));
      fixes.push_back("storyboard_shots→storyboard.shots（" + std::to_string(n) + "个镜头）");
    } else if (sb.is_object()) {
      data["storyboard"] = std::move(sb);
      fixes.push_back("storyboard_shots→storyboard");
    }
  }
  // Tried after storyboard_shots, so top-level shots serve only when that key has not supplied a
  // storyboard.
  if (!has(data, "storyboard") && has(data, "shots") && data["shots"].is_array()) {
    Json shots = take(data, "shots");
    const size_t n = shots.size();
    data["storyboard"] = new_shots_map(std::move(shots));
    fixes.push_back("顶层shots→storyboard.shots（" + std::to_string(n) + "个镜头）");
  }
  // Covers a storyboard that came in as a bare list; those built above are already maps.
  if (get(data, "storyboard").is_array()) {
    data["storyboard"] = new_shots_map(std::move(data["storyboard"]));
    fixes.push_back("storyboard数组→storyboard.shots");
  }
  // This must come before generate_video_prompts, which builds new prompts whenever the key is
  // absent and would otherwise take the place of the model's own text.
  if (!has(data, "video_prompts") && has(data, "video_prompts_shots")) {
    Json vp = take(data, "video_prompts_shots");
    if (vp.is_array()) {
      const size_t n = vp.size();
      data["video_prompts"] = new_shots_map(std::move(vp));
      fixes.push_back("video_prompts_shots→video_prompts.shots（" + std::to_string(n) +
                      "个镜头，保留LLM原始内容）");
    } else if (vp.is_object()) {
      data["video_prompts"] = std::move(vp);
      fixes.push_back("video_prompts_shots→video_prompts");
    }
  }
}

// Video-prompt shots made from the storyboard shots when the outline has none. A shot's
// dialogue list is the storyboard shot's own: the pair is noted so that timing the one
// times the other.
void generate_video_prompts(Json& data, FixList& fixes, SharedDialogues& shared) {
  // A key that is present blocks generation whatever its value, so existing prompts are not
  // rebuilt.
  if (has(data, "video_prompts")) return;
  const Json& sb = get(data, "storyboard");
  if (!sb.is_object()) return;
  const Json& shots = get(sb, "shots", empty_list());
  if (!shots.is_array() || shots.empty()) return;
  static const Json kCut = "cut";
  static const Json kFive = 5;
  Json made = Json::array();
  for (size_t k = 0; k < shots.size(); ++k) {
    const Json& s = shots[k];
    if (!s.is_object()) continue;
    Json v = Json::object();
    // Matches the six keys set below; a seventh would call for a larger number.
    reserve_keys(v, 6);
    // The defaults here and below stand in for absent keys only; a null in the storyboard shot is
    // carried over as null.
    v["shot_id"] = get(s, "shot_id", empty_text());
    v["shot_mode"] = get(s, "shot_mode", kCut);
    v["duration_sec"] = get(s, "duration_sec", kFive);
    v["image_prompt"] = get(s, "storyboard_image_prompt", empty_text());
    v["video_prompt"] = get(s, "action", empty_text());
    const Json& dialogue = get(s, "dialogue", empty_list());
    v["dialogue_in_video"] = dialogue;
    // Read before the push, made.size() is the position this entry is about to get. The two
    // positions differ once a shot is skipped: with a map, a text and a map, storyboard shot 2
    // pairs with video shot 1. A shot without its own dialogue list is not noted, as there is
    // nothing to keep in step.
    if (has(s, "dialogue") && dialogue.is_array()) shared.by_storyboard[k].push_back(made.size());
    made.push_back(std::move(v));
  }
  const size_t n = made.size();
  data["video_prompts"] = new_shots_map(std::move(made));
  fixes.push_back("自动生成video_prompts（" + std::to_string(n) + "个镜头）");
}

// How often each trimmed name stands in the counted shots' characters_in_shot.
class ShotFrequency {
 public:
  // Storyboard shots are preferred and the video prompts used only when there are none. One list
  // feeds both the total and the counts, so the share in frequent() compares like with like.
  explicit ShotFrequency(const Json& data) {
    const Json* list = nullptr;
    const Json& sb = get(data, "storyboard");
    if (sb.is_object() && truthy(get(sb, "shots"))) list = &get(sb, "shots");
    if (list == nullptr) {
      const Json& vp = get(data, "video_prompts");
      if (vp.is_object() && truthy(get(vp, "shots"))) list = &get(vp, "shots");
    }
    if (list == nullptr) return;
    // Entries that are not maps are left out of the total, just as the second walk leaves them out
    // of the counts.
    walk(*list, [&](const Json& s) {
      if (s.is_object()) ++total_;
    });
    if (total_ == 0) return;
    walk(*list, [&](const Json& s) {
      if (!s.is_object()) return;
      const Json& names = get(s, "characters_in_shot");
      if (!truthy(names)) return;
      walk(names, [&](const Json& n) {
        if (!n.is_string()) return;
        const std::string t = utf8::strip(n.get_ref<const std::string&>());
        // Each listing counts, so a name standing twice in one shot adds two.
        if (!t.empty()) ++counts_[key(Json(t))];
      });
    });
  }

  int64_t total() const { return total_; }
  // Listed in at least 2 shots and at least 0.3 of them; `count` receives the count.
  bool frequent(const Json& name, int64_t& count) const {
    if (total_ <= 0) return false;
    auto it = counts_.find(key(name));
    count = it == counts_.end() ? 0 : it->second;
    // With 10 shots, 3 listings give 0.3 and pass, while 2 give 0.2 and fail. The minimum of 2
    // keeps an outline with a single shot from making everyone in it frequent.
    return count >= 2 && static_cast<double>(count) / static_cast<double>(total_) >= 0.3;
  }

 private:
  int64_t total_ = 0;
  std::unordered_map<std::string, int64_t> counts_;
};

// Tries the sources from the most to the least explicit: the role itself, the asset summary, the
// start of the tag, keywords in the role text, how often the character appears, and last a
// default. Each stage runs only if those before it left the role empty or outside the four role
// words, so changing their order changes results.
void resolve_role(const Json& data, Json& c, size_t idx, const Json& name, const ShotFrequency& freq,
                  FixList& fixes) {
  const std::string who = "characters[" + std::to_string(idx) + "](" + py::str(name) + ")";
  const std::string total = std::to_string(freq.total());
  Json role = get(c, "role", empty_text());
  if (!truthy(role)) {
    const Json& summary = get(data, "asset_summary");
    const Json& listed = get(summary, "characters_list");
    if (summary.is_object() && listed.is_array()) {
      for (const Json& e : listed) {
        // The first entry with this name and a role that is not empty wins; entries without a role
        // are passed over.
        if (e.is_object() && equal(get(e, "name"), name) && truthy(get(e, "role"))) {
          role = get(e, "role");
          c["role"] = role;
          fixes.push_back(who + " role 从 asset_summary.characters_list 同步: '" + py::str(role) +
                          "'");
          break;
        }
      }
    }
  }
  if (!truthy(role)) {
    // A tag that is not text raises an AttributeError here, which ends the whole step.
    const std::string tag = text_for(get(c, "tag", empty_text()), "startswith");
    // Only the start of the tag counts, so 主角B gives 主角. The crowd prefix 群像 is turned into the
    // role word 群众.
    std::string from_tag;
    if (utf8::starts_with(tag, "主角")) from_tag = "主角";
    else if (utf8::starts_with(tag, "配角")) from_tag = "配角";
    else if (utf8::starts_with(tag, "反派")) from_tag = "反派";
    else if (utf8::starts_with(tag, "群像")) from_tag = "群众";
    if (!from_tag.empty()) {
      c["role"] = from_tag;
      role = from_tag;
      fixes.push_back(who + " role 从 tag '" + tag + "' 反推: '" + from_tag + "'");
    }
  }
  // Reads role anew at each call, so a keyword match switches the frequency stage off. A role that
  // is neither text nor empty, such as the number 3, satisfies neither branch below and stays as
  // it is.
  auto uncanonical_text = [&] { return role.is_string() && truthy(role) && !is_role_word(role); };
  if (uncanonical_text()) {
    const std::string before = role.get<std::string>();
    const std::string matched = role_by_keyword(before);
    if (!matched.empty()) {
      c["role"] = matched;
      role = matched;
      fixes.push_back(who + " role 关键词匹配: '" + before + "'→'" + matched + "'");
    }
  }
  int64_t count = 0;
  if (uncanonical_text()) {
    const std::string before = role.get<std::string>();
    // A role text such as 神秘人 becomes 主角 when the character is listed 4 times in 10 shots, and 配角
    // when listed once.
    if (freq.frequent(name, count)) {
      c["role"] = "主角";
      fixes.push_back(who + " role 出场频次推断: '" + before + "'→'主角'（出场" +
                      std::to_string(count) + "/" + total + "镜）");
    } else {
      const std::string mapped = role_map(utf8::lower(before));
      if (mapped != before) {
        c["role"] = mapped;
        fixes.push_back("characters[" + std::to_string(idx) + "].role: '" + before + "'→'" +
                        mapped + "'");
      }
    }
  } else if (!truthy(role)) {
    if (freq.frequent(name, count)) {
      c["role"] = "主角";
      fixes.push_back(who + " role 缺失，出场频次推断: →'主角'（出场" + std::to_string(count) +
                      "/" + total + "镜）");
    } else {
      c["role"] = "配角";
      fixes.push_back(who + " role 缺失且无法推断，默认设为'配角'");
    }
  }
}

// One set of counters serves the whole list of characters, so the letters run on from one
// character to the next.
struct TagCounts {
  int64_t protagonist = 0, antagonist = 0, supporting = 0, crowd = 0;
};

// A tag for a character without one or with a bare role word; old tags and names map to
// the tag the character ends with.
void assign_tag(Json& c, size_t idx, const Json& name, TagCounts& counts,
                std::unordered_map<std::string, Json>& tag_map, FixList& fixes) {
  // Copied, because the tag is overwritten below and the old one is still needed for the map and
  // the fix text.
  const Json old_tag = get(c, "tag", empty_text());
  // A tag of one's own is kept. It is mapped to itself and the name is mapped to it, so element
  // lists that use the name are switched to the tag.
  if (truthy(old_tag) && !is_role_word(old_tag)) {
    tag_map[key(old_tag)] = old_tag;
    tag_map[key(name)] = old_tag;
    return;
  }
  static const Json kFalse = false;
  const Json& role = get(c, "role");
  std::string tag;
  // The crowd flag outranks the role, so a character marked as crowd gets a 群像 tag even when its
  // role is 主角.
  if (truthy(get(c, "is_crowd", kFalse))) {
    tag = "群像" + count_mark(++counts.crowd);
  } else if (is_text(role, "主角") || is_text(old_tag, "主角")) {
    ++counts.protagonist;
    // The first lead has no letter and the second is 主角B, so there is no 主角A. Supporting and crowd
    // tags carry a letter from the start: 配角A, 配角B.
    tag = counts.protagonist == 1 ? "主角" : "主角" + count_mark(counts.protagonist);
  } else if (is_text(role, "反派")) {
    ++counts.antagonist;
    tag = counts.antagonist == 1 ? "反派" : "反派" + count_mark(counts.antagonist);
  } else {
    tag = "配角" + count_mark(++counts.supporting);
  }
  c["tag"] = tag;
  if (truthy(old_tag)) {
    tag_map[key(old_tag)] = tag;
    tag_map[key(name)] = tag;
  }
  fixes.push_back("characters[" + std::to_string(idx) + "](" + py::str(name) + ") tag: '" +
                  py::str(old_tag) + "'→'" + tag + "'");
}

// Needs an appearance to build from; without one the character keeps its empty prompt in this
// step.
void complete_three_view(Json& c, size_t idx, const Json& name, FixList& fixes) {
  if (truthy(get(c, "three_view_prompt"))) return;
  const Json& appearance = get(c, "appearance", empty_text());
  if (!truthy(appearance)) return;
  // An appearance that is not text makes concat throw a TypeError, which ends the step.
  std::string prompt = concat(kThreeViewHead, appearance) + kThreeViewTail;
  c["three_view_prompt"] = std::move(prompt);
  fixes.push_back("characters[" + std::to_string(idx) + "](" + py::str(name) +
                  ") three_view_prompt 从 appearance 补全(V6.2.5单人三视角铁律)");
}

bool same_list(const std::vector<Json>& a, const Json& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!equal(a[i], b[i])) return false;
  return true;
}

// Rewrites elements_in_shot of the storyboard shots by way of the tag map; elements the map does
// not know stay as they are.
void rename_elements(Json& data, const std::unordered_map<std::string, Json>& tag_map) {
  auto sb = data.find("storyboard");
  if (sb == data.end() || !sb->is_object()) return;
  auto shots = sb->find("shots");
  if (shots == sb->end()) return;
  if (!shots->is_array()) {
    walk(*shots, [](const Json&) {});  // a text or map holds no shot; other kinds fail
    return;
  }
  for (Json& shot : *shots) {
    if (!shot.is_object()) continue;
    auto elements = shot.find("elements_in_shot");
    if (elements == shot.end() || !elements->is_array()) continue;
    std::vector<Json> renamed;
    for (const Json& e : *elements) {
      auto m = tag_map.find(key(e));
      const Json& v = m == tag_map.end() ? e : m->second;
      // Name and tag of one character can stand side by side in a list. If 李 has the tag T1, the
      // elements 李 and T1 both become T1 and only one is kept, in the place of the first.
      if (!contains(renamed, v)) renamed.push_back(v);
    }
    // The renamed list holds copies, so replacing the source is sound, and an unchanged list is
    // not written back.
    if (!same_list(renamed, *elements)) *elements = Json(std::move(renamed));
  }
}

}  // namespace

void normalize_layout_and_characters(Json& data, FixList& fixes, SharedDialogues& shared) {
  place_layout(data, fixes);
  generate_video_prompts(data, fixes, shared);
  if (get(data, "video_prompts").is_array()) {
    data["video_prompts"] = new_shots_map(std::move(data["video_prompts"]));
    fixes.push_back("video_prompts数组→video_prompts.shots");
  }

  // Looked up only after the layout steps, which add and remove keys of data and could leave an
  // earlier iterator pointing nowhere. Without characters there are no tags to apply, so the
  // element lists stay untouched.
  auto chars = data.find("characters");
  if (chars == data.end() || !chars->is_array() || chars->empty()) return;
  // Counted once, before the loop; nothing in the loop changes the shots it reads.
  const ShotFrequency freq(data);
  TagCounts counts;
  std::unordered_map<std::string, Json> tag_map;
  // The characters list keeps its place while its entries change.
  Json& list = *chars;
  for (size_t idx = 0; idx < list.size(); ++idx) {
    Json& c = list[idx];
    if (!c.is_object()) continue;
    // A copy, since the calls below add keys to the same map and still need the name.
    const Json name = get(c, "name", empty_text());
    resolve_role(data, c, idx, name, freq, fixes);
    assign_tag(c, idx, name, counts, tag_map, fixes);
    complete_three_view(c, idx, name, fixes);
  }
  // Waits for the last character, because a shot may refer to any of them.
  rename_elements(data, tag_map);
}

}  // namespace outline_detail

FixList normalize_prompt_data(Json& data) {
  FixList fixes;
  if (!data.is_object()) return fixes;
  // Filled by the first half and read by the second. It holds positions rather than pointers, so
  // the shots must keep their order between the two calls.
  outline_detail::SharedDialogues shared;
  outline_detail::normalize_layout_and_characters(data, fixes, shared);
  outline_detail::normalize_scenes_and_shots(data, fixes, shared);
  return fixes;
}

}  // namespace orvane::stages
