// Derivation of asset records from confirmed stages: character sheets, scene images, the
// storyboard check and one clip per video-prompt shot with its final prompt and dependencies.
#include <map>

#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "core/shot_id.h"
#include "production/assets/asset_model.h"
#include "production/assets/element_resolver.h"
#include "production/assets/record_read.h"

namespace orvane::production {

using namespace record_read;

namespace {

constexpr char kThreeViewPrefix[] =
    "角色三视图设定图，白色背景，同一人物正面、侧面、背面三个角度全身并排展示。";
// The order here is the order of the segments in a merged prompt. The first name followed by a
// colon is also the mark by which clip_prompt_for_shot knows a finished prompt, and the log there
// writes the total of 6 as fixed text.
const char* const kSegments[] = {"subject_definitions", "summary",           "retention_analysis",
                                 "detailed_description", "overall_soundscape", "non_diegetic_music"};

// The stage's parsed output, null when there is no file.
Json load(const ProjectStore& store, const std::string& pid, const char* stage) { return store.load_stage(pid, stage); }

// The entries of a list field; a present value that is not a list is refused.
Json entries_of(const Json& record, const char* key) {
  const Json v = get_or(record, key, Json::array());
  if (v.is_array()) return v;
  // Null and other falsy values count as an empty list, so a blank field does not stop the stage;
  // a value with content, such as a text in place of the list, throws.
  if (!truthy(v)) return Json::array();
  throw TypeError(std::string("字段 ") + key + " 不是列表: " + py::repr(v));
}

const Json& require_map(const Json& v, const char* what) {
  if (!v.is_object()) throw TypeError(std::string(what) + " 不是映射: " + py::repr(v));
  return v;
}

// --- character sheets and scene images ---------------------------------------

void derive_characters(const ProjectStore& store, const std::string& pid, Json& out) {
  // Absent or empty output yields no sheets, but output with content that is not a map throws.
  // Inside the list the rule is softer: an entry that is not a map, or that ends up without a
  // prompt, is skipped.
  const Json data = load(store, pid, "characters");
  if (!truthy(data)) return;
  for (const Json& c : entries_of(require_map(data, "characters.json"), "characters")) {
    if (!c.is_object()) continue;
    const std::string name = text_of(get_or(c, "name", ""));
    const Json role = get_or(c, "role", "");
    const Json tag = get_or(c, "tag", "");
    const Json is_crowd = get_or(c, "is_crowd", false);
    const std::string display = truthy(role) ? name + "（" + text_of(role) + "）" : name;
    const Json tvp = get_or(c, "three_view_prompt", "");
    std::string prompt;
    // The prompt comes in two forms. A map gives up to three parts, joined by blanks in the order
    // front, side, back behind the fixed prefix; another non-empty value is taken as the whole
    // prompt, without the prefix.
    if (tvp.is_object()) {
      std::vector<std::string> views;
      for (const char* v : {"front", "side", "back"}) {
        const Json part = get_or(tvp, v, "");
        if (truthy(part)) views.push_back(text_of(part));
      }
      prompt = kThreeViewPrefix + utf8::join(views, " ");
    } else if (truthy(tvp)) {
      prompt = text_of(tvp);
    }
    if (prompt.empty()) continue;
    out.push_back(make_asset(KIND_CHARACTER_IMAGE, name, prompt, "characters", display, "", nullptr,
                             Json{{"tag", tag}, {"is_crowd", is_crowd}}));
  }
}

void derive_scenes(const ProjectStore& store, const std::string& pid, Json& out) {
  const Json data = load(store, pid, "scenes");
  if (!truthy(data)) return;
  for (const Json& s : entries_of(require_map(data, "scenes.json"), "scenes")) {
    if (!s.is_object()) continue;
    const Json scene_id = get_or(s, "scene_id", "");
    const Json image_prompt = get_or(s, "image_prompt", "");
    const Json tag = get_or(s, "tag", "");
    const Json name = jget(s, "name");
    const std::string name_text = truthy(name) ? text_of(name) : std::string();
    // The stripped name owns the image and so decides its id; the scene id steps in only for a
    // blank name. Name Harbour with scene id S1 gives owner Harbour and display "S1 Harbour"; with
    // no name both are S1.
    std::string owner = utf8::strip(name_text);
    if (owner.empty()) owner = text_of(scene_id);
    const std::string display = utf8::strip(text_of(scene_id) + " " + name_text);
    if (!truthy(image_prompt)) continue;
    // scene_id goes into extra even when the name is the owner: registration uses it to find an
    // image stored under the scene id as owner and to move that image to the new owner.
    out.push_back(make_asset(KIND_SCENE_IMAGE, owner, text_of(image_prompt), "scenes", display, "", nullptr,
                             Json{{"tag", tag}, {"scene_id", scene_id}}));
  }
}

// --- storyboard check ---------------------------------------------------------

size_t count_of(const Json& v) {
  // The result only feeds a log line, so an unexpected type counts as 0 instead of throwing. Text
  // is counted in code points, not bytes.
  if (v.is_array() || v.is_object()) return v.size();
  if (v.is_string()) return utf8::length(v.get<std::string>());
  return 0;
}

void check_storyboard(const ProjectStore& store, const std::string& pid) {
  // Shots come from the storyboard stage or, when that has none, from the storyboard part of the
  // overview. The check adds no record, yet a shots field of the wrong type still throws through
  // entries_of and ends the derivation.
  Json board = load(store, pid, "storyboard");
  if (!truthy(board) || !truthy(get_or(board, "shots", nullptr))) {
    const Json overview = load(store, pid, "prompt_overview");
    if (truthy(overview)) {
      board = get_or(overview, "storyboard", Json::object());
      if (!truthy(board)) board = Json::object();
    }
  }
  if (!truthy(board) || !truthy(get_or(board, "shots", nullptr))) return;
  for (const Json& shot : entries_of(require_map(board, "storyboard"), "shots")) {
    if (!shot.is_object() || truthy(get_or(shot, "storyboard_image_prompt", ""))) continue;
    log_line("[asset_model] [WARN] shot " + py::str(get_or(shot, "shot_id", "")) +
             " 的 storyboard_image_prompt 为空，跳过派生 storyboard_image 资产。shot详情: duration=" +
             py::str(get_or(shot, "duration_sec", "?")) + "s, mode=" + py::str(get_or(shot, "shot_mode", "?")) +
             ", 对白数=" + std::to_string(count_of(get_or(shot, "dialogue_in_video", Json::array()))) +
             " （请检查 LLM 生成分镜表质量）");
  }
}

// --- clip prompt of one shot ----------------------------------------------------

// First n code points with every "\n" replaced.
std::string preview(const std::string& text, size_t n, std::string_view newline) {
  // Replacing comes before cutting, so n counts the replacement too: "ab", a line break and "cd"
  // with n = 5 and the three-character arrow mark give "ab", a blank, the arrow and a blank.
  return utf8::head(utf8::replace(text, "\n", newline), n);
}

bool has_real_dialogue(const Json& shot) {
  const Json lines = get_or(shot, "dialogue_in_video", Json::array());
  if (!lines.is_array()) return false;
  for (const Json& d : lines) {
    if (!d.is_object() || !truthy(get_or(d, "speaker", ""))) continue;
    const Json start = get_or(d, "start_sec", 0);
    const Json end = get_or(d, "end_sec", 0);
    // One line with a speaker and a positive length is enough. Missing times read as 0 and 0 and
    // do not count, nor does a line from 2 to 2 or one whose times are given as text.
    if (start.is_number() && end.is_number() && end.get<double>() > start.get<double>()) return true;
  }
  return false;
}

}  // namespace

std::string clip_prompt_for_shot(const Json& vp_shot, const Json& sb_shot, const Json& chars_list,
                                 const Json& scenes_list) {
  const std::string sid = py::str(get_or(vp_shot, "shot_id", ""));
  std::string prompt = text_of(get_or(vp_shot, "video_prompt", ""));
  // Finding the first segment name is the whole test; the other five are not looked for. Such a
  // prompt is taken as it is, even when the shot also has separate segment fields.
  if (!prompt.empty() && utf8::contains(prompt, "subject_definitions:")) {
    log_line("[asset_model] ★6段式合并 shot_id=" + sid + " 来源=video_prompt字段(已含6段式) 长度=" +
             std::to_string(utf8::length(prompt)) + "字符");
  } else {
    const std::string keys = key_list(vp_shot);
    log_line("[asset_model] ┌── 6段式字段合并 shot_id=" + sid + " ──");
    log_line("[asset_model] │ 来源: 独立字段合并 (video_prompt为空或不含6段式段名)");
    log_line("[asset_model] │ shot现有字段: " + keys);
    std::vector<std::string> merged;
    Json missing = Json::array();
    for (const char* name : kSegments) {
      const Json v = get_or(vp_shot, name, "");
      const std::string text = truthy(v) ? text_of(v) : std::string();
      // Stripping serves only the test for blank text; the segment itself is merged with its own
      // white space.
      if (utf8::strip(text).empty()) {
        missing.push_back(name);
        log_line(std::string("[asset_model] │ ❌ ") + name + ": 缺失");
        continue;
      }
      merged.push_back(std::string(name) + ": " + text);
      log_line(std::string("[asset_model] │ ✅ ") + name + ": 长度=" + std::to_string(utf8::length(text)) +
               "字符 预览=" + preview(text, 50, " "));
    }
    // One segment is enough to replace an unsegmented video_prompt. With only summary "A" and
    // non_diegetic_music "B", the prompt becomes "summary: A", a blank line and
    // "non_diegetic_music: B", and four names are logged as missing.
    if (!merged.empty()) {
      prompt = utf8::join(merged, "\n\n");
      log_line("[asset_model] │ 合并完成: 找到段=" + std::to_string(merged.size()) +
               "/6 缺失=" + (missing.empty() ? std::string("无") : py::repr(missing)) +
               " prompt长度=" + std::to_string(utf8::length(prompt)) + "字符");
      log_line("[asset_model] │ prompt预览: " + preview(prompt, 120, " ↵ "));
    } else {
      log_line("[asset_model] │ ⚠️ video_prompt为空且6段式独立字段全部缺失!");
      log_line("[asset_model] │ 现有字段=" + keys);
      // Conversion needs an action or a dialogue from the storyboard shot. Without either, prompt
      // still holds the shot's own video_prompt, which may be empty, and goes on to the cleaning
      // below.
      if (truthy(jget(sb_shot, "action")) || truthy(jget(sb_shot, "dialogue"))) {
        log_line("[asset_model] │ ★启动旧格式转6段式: storyboard有action/dialogue");
        prompt = convert_legacy_to_six_segment(sb_shot, chars_list, scenes_list, vp_shot);
        log_line("[asset_model] │ ★转换完成: 长度=" + std::to_string(utf8::length(prompt)) + "字符 预览=" +
                 preview(prompt, 120, " ↵ "));
      } else {
        log_line("[asset_model] │ ★★storyboard也无action/dialogue，无法转换!");
      }
    }
    log_line("[asset_model] └── 6段式字段合并结束 ──");
  }
  // Cleaning applies to the prompt of each branch above. The result is what the clip id is
  // fingerprinted from, so a change to either cleaning step changes the ids of the clips whose
  // text it alters. Whether speech is kept depends on the shot's dialogue_in_video, not on tags
  // found in the prompt.
  prompt = clean_dialogue_speaker_for_audio(prompt);
  if (!has_real_dialogue(vp_shot)) prompt = clean_no_dialogue_contradictions(prompt);
  return prompt;
}

namespace {

// --- video clips -----------------------------------------------------------------

class ClipDerivation {
 public:
  // The store and the pid are kept as references and must outlive the object. run appends to
  // positions_ and finals_ without clearing them, so an object serves a single run.
  ClipDerivation(const ProjectStore& store, const std::string& pid, const ElementResolver* resolver)
      : store_(store), pid_(pid), resolver_(resolver) {}

  void run(Json& out) {
    if (!resolver_)
      log_line("[asset_model] [WARN] element_resolver 导入失败: 元素识别器未接入，"
               "video_prompts 派生将跳过元素识别（dep_ids 为空）");
    Json prompts = load(store_, pid_, "video_prompts");
    if (!truthy(prompts) || !truthy(get_or(prompts, "shots", nullptr))) {
      const Json overview = load(store_, pid_, "prompt_overview");
      if (truthy(overview)) {
        prompts = get_or(overview, "video_prompts", Json::object());
        if (!truthy(prompts)) prompts = Json::object();
      }
    }
    const Json board = load(store_, pid_, "storyboard");
    if (!truthy(prompts) || !truthy(get_or(prompts, "shots", nullptr))) return;
    shots_ = entries_of(require_map(prompts, "video_prompts"), "shots");
    // Checking the shots up front lets the later steps treat each one as a map, and a bad entry
    // throws before any clip is derived.
    for (const Json& s : shots_) require_map(s, "video_prompts 镜头");

    if (truthy(board)) {
      for (const Json& s : entries_of(require_map(board, "storyboard.json"), "shots")) {
        if (!s.is_object()) throw TypeError("storyboard 镜头不是映射: " + py::repr(s));
        if (!s.contains("shot_id")) throw KeyError("shot_id");
        // The last of several storyboard shots with the same id wins. Keys are JSON values, so the
        // number 1 and the text "1" are different shots.
        sb_map_[s["shot_id"]] = s;
      }
    }
    Json chars = load(store_, pid_, "characters");
    Json scenes = load(store_, pid_, "scenes");
    chars_list_ = get_or(truthy(chars) ? chars : Json::object(), "characters", Json::array());
    scenes_list_ = get_or(truthy(scenes) ? scenes : Json::object(), "scenes", Json::array());

    // Final prompts of every shot first, so that a dependency on a later shot names its clip.
    for (size_t i = 0; i < shots_.size(); ++i) {
      // positions_ and finals_ are filled in list order: finals_[i] belongs to shots_[i], and the
      // positions of one id are ascending, which the choice in clip_id relies on.
      const Json& s = shots_[i];
      const Json id = get_or(s, "shot_id", "");
      positions_[id].push_back(i);
      finals_.push_back(clip_prompt_for_shot(s, storyboard_shot(id), chars_list_, scenes_list_));
    }
    for (size_t i = 0; i < shots_.size(); ++i) out.push_back(clip(i));
  }

 private:
  Json storyboard_shot(const Json& id) const {
    auto it = sb_map_.find(id);
    // An unknown id gives an empty map rather than an error, so lookups in it fall through to
    // their defaults. The result is a copy, and sb_map_ stays as loaded.
    return it == sb_map_.end() ? Json::object() : it->second;
  }

  bool has_shot(const Json& id) const { return positions_.count(id) > 0; }

  // First position of a shot id in the list.
  size_t first_position(const Json& id) const { return positions_.at(id).front(); }

  // Clip id of shot id P as seen from shot i: the final prompt of the latest shot of that id
  // up to i, else of the first later one, else the empty prompt.
  std::string clip_id(const Json& id, size_t i) const {
    std::string prompt;
    if (auto it = positions_.find(id); it != positions_.end()) {
      const std::vector<size_t>& at = it->second;
      // Example with an id at positions 1, 4 and 7: shot 5 gets the prompt at 4, shot 9 the one at
      // 7, and shot 0, which lies before them all, the one at 1.
      size_t pick = at.front();
      for (size_t p : at)
        if (p <= i) pick = p;
      prompt = finals_[pick];
    }
    // Kind, owner text, empty view and prompt fingerprint must be the same parts that make_asset
    // hashes for the clip. If one side changes alone, dependencies name ids that no clip has.
    return asset_id_for(KIND_STORYBOARD_VIDEO, text_of(id), "", video_content_fingerprint(prompt));
  }

  static void add_dep(Json& deps, const std::string& id, bool& added) {
    added = false;
    // Duplicates are dropped because the resolver or an earlier rule may have named the id
    // already. The flag tells the caller whether to log a new dependency.
    for (const Json& d : deps)
      if (d == id) return;
    deps.push_back(id);
    added = true;
  }

  Json clip(size_t i) {
    // Settings are read first, then the dependencies are gathered: element assets from the
    // resolver, followed by the clip this shot continues. Which clip that is depends on the shot
    // being a lettered sub-shot, a timeline segment or a plain shot, and the three rules exclude
    // one another.
    const Json& s = shots_[i];
    const Json shot_id = get_or(s, "shot_id", "");
    const std::string sid = py::str(shot_id);
    const std::string& prompt = finals_[i];

    const Json parent = get_or(s, "parent_shot_id", nullptr);
    // A parent id that is present and not null makes the shot a timeline segment, which then reads
    // its storyboard data from the parent instead of from its own id.
    const bool timeline = s.contains("parent_shot_id") && !parent.is_null();
    const Json sb_shot = storyboard_shot(timeline ? parent : shot_id);
    if (timeline)
      log_line("[V6.3资产派生] " + sid + " 是timeline子镜头，从父镜头" + py::str(parent) + "继承sb_shot");
    // The shot's own value comes first, then the storyboard's, then the default. The mode below
    // follows the same order and ends at anchor.
    const Json duration = get_or(s, "duration_sec", get_or(sb_shot, "duration_sec", DEFAULT_CLIP_SECONDS));
    Json mode = get_or(s, "continuation_mode", get_or(sb_shot, "continuation_mode", "anchor"));
    const Json engine = get_or(s, "h3_engine", "");

    Json elements = Json::object();
    Json deps = Json::array();
    if (resolver_) {
      // The elements of a timeline segment start from a copy of the parent's storyboard shot, and
      // only truthy fields of the segment replace it. With parent characters [A, B], a segment
      // listing [A] gives [A], while one with an empty list keeps [A, B].
      Json source = sb_shot;
      if (timeline) {
        for (const char* k : {"scene_id", "characters_in_shot", "elements_in_shot", "element_tags",
                              "character_names", "action"})
          if (truthy(get_or(s, k, nullptr))) source[k] = s[k];
        Json own = Json::array();
        for (auto it = s.begin(); it != s.end(); ++it)
          if (it.key() == "scene_id" || it.key() == "characters_in_shot" || it.key() == "element_tags")
            own.push_back(it.key());
        log_line("[V6.3资产派生] " + sid + " elements合并: parent_keys=" + key_list(sb_shot) +
                 " s_keys=" + py::repr(own));
      }
      elements = resolver_->identify_elements(source, chars_list_, scenes_list_);
      for (const std::string& d : resolver_->get_dependent_asset_ids(elements, pid_)) deps.push_back(d);
      log_line("[V6.3资产派生] " + sid + " elements识别: scene=" + py::str(elements["scene_id"]) +
               " chars=" + py::repr(elements["character_names"]) + " dep_count=" + std::to_string(deps.size()) +
               " is_timeline=" + (timeline ? "True" : "False"));
    }

    const std::string trimmed = utf8::strip(text_of(shot_id));
    // A timeline segment is never read as a lettered sub-shot, whatever its id looks like, because
    // its parent field already decides how it is linked.
    const std::optional<SubShotId> m = timeline ? std::nullopt : sub_shot_id(trimmed);
    bool added = false;
    if (m) {
      const std::string main = m->main;
      const std::string raw_letter = m->letter;
      const std::string letter = utf8::upper(raw_letter);
      log_line("[V6.2子镜头检测] " + sid + " → 主镜头:" + main + ", 后缀:" + letter);
      // The letter overrides the mode in the data. A starts a chain, so it is set to anchor and
      // gets no preceding clip; later letters continue the one before and are set to
      // continue_tail. Only the local mode changes, and with it the value written to extra.
      if (letter == "A") {
        if (mode != "anchor") {
          log_line("[V6.2兜底修正] " + sid + " 是-A子镜头，强制continuation_mode=anchor（原值:" + py::str(mode) + "）");
          mode = "anchor";
        }
      } else {
        if (mode != "continue_tail") {
          log_line("[V6.2兜底修正] " + sid + " 是-" + letter + "子镜头，强制continuation_mode=continue_tail（原值:" +
                   py::str(mode) + "）");
          mode = "continue_tail";
        }
        // Letter A was handled above, so stepping back one letter starts from B at the earliest.
        // For S2_1_C the first guess is S2_1-B, with a hyphen and an upper-case letter; the
        // spelling of the shot's own id is tried only when that one is not listed.
        std::string prev = main + "-" + std::string(1, static_cast<char>(letter[0] - 1));
        if (!has_shot(prev)) {
          // The shot's own separator and letter case: S2_1_C follows S2_1_B.
          const std::string own = main + trimmed.substr(main.size(), 1) +
                                  std::string(1, static_cast<char>(raw_letter[0] - 1));
          if (has_shot(own)) prev = own;
        }
        // When neither spelling is in the list, the shot keeps continue_tail but gets no clip
        // dependency from this rule.
        if (has_shot(prev)) {
          add_dep(deps, clip_id(prev, i), added);
          if (added) log_line("[V6.2自动依赖] " + sid + " 自动添加前序子镜头依赖: " + prev);
        }
        const Json action = get_or(sb_shot, "action", get_or(s, "action", ""));
        if (truthy(action)) {
          const std::string text = text_of(action);
          // Both the full-width and the plain colon are accepted. A missing prefix is only logged;
          // the action text stays unchanged.
          if (!utf8::starts_with(text, "承接上一镜：") && !utf8::starts_with(text, "承接上一镜:"))
            log_line("[V6.2提示] " + sid + " action缺少承接前缀，建议补充（代码不自动修改，以LLM描述为准）");
        }
      }
    }

    // The shot listed just before the first shot of this id, for continuing shots.
    auto predecessor = [&]() -> std::optional<Json> {
      // Counting from the first shot of the id keeps repeated ids from depending on themselves: in
      // the list S1, S2, S2 both S2 shots get S1. The first shot in the list has no predecessor.
      const size_t first = first_position(shot_id);
      if (first == 0) return std::nullopt;
      return get_or(shots_[first - 1], "shot_id", "");
    };
    // Lettered sub-shots are left out because their letter has already chosen the preceding clip,
    // and timeline segments because they are linked further down. A predecessor with an empty id
    // is passed over.
    if (mode == "continue_tail" && !m && !timeline) {
      if (auto prev = predecessor(); prev && truthy(*prev)) add_dep(deps, clip_id(*prev, i), added);
    }

    const Json shot_mode = get_or(s, "shot_mode", get_or(sb_shot, "shot_mode", "cut"));
    // The throw gives up the whole derivation, including clips already built, since the list is
    // returned only at the end. Any other shot_mode is accepted and stored as cut below.
    if (shot_mode == "long_take")
      throw ValueError("V2.2 已废除 long_take 长镜头模式，但 shot " + sid +
                       " 仍标记为 long_take。请检查 storyboard.json 数据并手动将 shot_mode 改为 cut。");

    Json extra = Json::object();
    extra["duration_sec"] = duration;
    // The id keeps the JSON type it has in the shot, whereas the owner_ref of the record is its
    // text form.
    extra["shot_id"] = shot_id;
    extra["shot_mode"] = "cut";
    extra["continuation_mode"] = mode;
    extra["h3_engine"] = engine;
    extra["elements"] = elements;
    extra["dialogue_in_video"] = get_or(s, "dialogue_in_video", Json::array());
    extra["overall_soundscape"] = get_or(s, "overall_soundscape", "");
    extra["non_diegetic_music"] = get_or(s, "non_diegetic_music", "");
    const Json sb_action = jget(sb_shot, "action");
    // For action and characters the storyboard takes precedence over the shot, the reverse of
    // duration and mode. The test is for content, so an empty storyboard value gives way to the
    // shot's own.
    extra["action"] = truthy(sb_action) ? sb_action : get_or(s, "action", "");
    const Json sb_chars = jget(sb_shot, "characters_in_shot");
    extra["characters_in_shot"] = truthy(sb_chars) ? sb_chars : get_or(s, "characters_in_shot", Json::array());

    if (timeline) {
      extra["parent_shot_id"] = parent;
      extra["is_timeline_segment"] = true;
      // A preceding shot without an id names no clip.
      if (mode == "continue_tail")
        if (auto prev = predecessor(); prev && truthy(*prev)) {
          // clip_id is computed from the final prompts, which are complete by now, so the id
          // matches the record of the preceding clip even when that prompt was assembled or
          // cleaned.
          add_dep(deps, clip_id(*prev, i), added);
          if (added) log_line("[V6.3 timeline续接] " + sid + " 依赖前序子镜头: " + py::str(*prev));
        }
    }

    log_line("[asset_model] 派生视频资产: " + sid + " dur=" + py::str(duration) + "s cont=" + py::str(mode) +
             " is_timeline=" + (timeline ? "True" : "False") + " deps=" + std::to_string(deps.size()));
    // The prompt passed here must be the one from finals_, because make_asset fingerprints it for
    // the asset id that other clips use as a dependency.
    return make_asset(KIND_STORYBOARD_VIDEO, text_of(shot_id), prompt, "video_prompts",
                      sid + " 视频 (" + py::str(duration) + "s)", "", deps, extra);
  }

  const ProjectStore& store_;
  const std::string& pid_;
  const ElementResolver* resolver_;
  Json shots_ = Json::array();
  std::map<Json, Json> sb_map_;
  Json chars_list_ = Json::array();
  Json scenes_list_ = Json::array();
  std::map<Json, std::vector<size_t>> positions_;
  std::vector<std::string> finals_;
};

}  // namespace

Json derive_assets_from_stage(const std::string& pid, const std::string& stage, const ProjectStore& store,
                              const ElementResolver* resolver) {
  // The list is local, so a throw in a later step discards the records of the earlier ones and the
  // caller never sees a partial result.
  Json out = Json::array();
  if (stage == "characters" || stage == "prompt_overview") {
    derive_characters(store, pid, out);
    derive_scenes(store, pid, out);
  } else if (stage == "scenes") {
    derive_scenes(store, pid, out);
  }
  // These tests stand apart from the chain above so that prompt_overview passes through all of
  // them: sheets, scene images, the storyboard check, then the clips.
  if (stage == "storyboard" || stage == "prompt_overview") check_storyboard(store, pid);
  if (stage == "video_prompts" || stage == "prompt_overview") ClipDerivation(store, pid, resolver).run(out);
  return out;
}

}  // namespace orvane::production
