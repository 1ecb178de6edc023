// Art-style declarations of an outline's video prompts: detection by keyword score and the
// rewrite of the declaration sentence to the project's style.
#include <array>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "stages/outline_import/outline_import_detail.h"
#include "stages/outline_import/outline_upload.h"
#include "stages/prompts/art_styles.h"

namespace orvane::stages {

using namespace outline_detail;

// Finds the art style an outline's video prompts declare and replaces the declaration sentence
// with that of a chosen style. Detection adds up keyword weights over the shots and returns the
// best row's style; rewriting matches one sentence per prompt and edits the outline in place. Both
// visit the shots under video_prompts, storyboard and the top level. Detection reads the keyword
// table while rewriting depends on this alternation, so a detected style does not guarantee a
// sentence to rewrite.
const char* const STYLE_DECL_KW =
    "cinematic|photorealistic|photorealism|realistic photography|real photo|realistic|anime|"
    "cel[- ]shad(?:ed|ing)|manga|3d render|octane render|ray tracing|cgi|watercolor|water colour|"
    "aquarelle|oil painting|oil on canvas|painterly|chinese ink|ink painting|ink wash|shuimo|水墨|"
    "illustration|concept art|stylized art|cyberpunk|neon-lit|sci-fi city|film grain|movie still|"
    "film still|cinema|guofeng|xianxia|chinese mythology|dark fantasy|black myth|wukong";

namespace {

struct StyleKeywords {
  const char* style;
  // Searched as plain substrings of lower-cased text, so entries must be lower case and cannot be
  // patterns like those in STYLE_DECL_KW.
  std::vector<const char*> keywords;
  // Added once per matching prompt: one prompt with "wukong" gives its row 10 and beats nine with
  // "cinematic", which give 9.
  int weight;
};

// Table order is the tie-break order.
const std::array<StyleKeywords, 11>& keyword_table() {
  static const std::array<StyleKeywords, 11> table = {{
      {"cinematic", {"cinematic", "film grain", "movie still", "film still", "cinema"}, 1},
      {"realistic", {"photorealistic", "photorealism", "realistic photography", "real photo", "realistic"}, 1},
      {"anime", {"anime", "cel shading", "cel-shaded", "manga"}, 1},
      {"3d_render", {"3d render", "3d_render", "octane render", "ray tracing", "cgi"}, 1},
      {"watercolor", {"watercolor", "water colour", "aquarelle"}, 1},
      {"oil_painting", {"oil painting", "oil on canvas", "painterly"}, 1},
      {"chinese_ink", {"chinese ink", "ink painting", "ink wash", "shuimo", "水墨"}, 1},
      {"illustration", {"illustration", "concept art", "stylized art"}, 1},
      {"cyberpunk", {"cyberpunk", "neon-lit", "sci-fi city"}, 1},
      {"dark_myth_3d", {"dark chinese mythology", "black myth", "wukong", "dark fantasy", "黑神话", "暗黑国风"}, 10},
      {"xianxia_3d", {"xianxia", "immortal cultivation", "仙侠"}, 10},
  }};
  return table;
}

// obj.get(key) on a value that must be a map.
const Json& attr_get(const Json& obj, std::string_view key) {
  if (!obj.is_object())
    throw AttributeError(std::string("'") + type_name(obj) + "' object has no attribute 'get'");
  return get(obj, key);
}

// `value or []` walked as a list.
template <class F>
void each_item(const Json& value, F&& f) {
  if (truthy(value)) walk(value, f);
}

// The mutable map entries of a value walked as a list (a text or map yields none).
template <class F>
void each_shot_mut(Json& value, F&& f) {
  if (!truthy(value)) return;
  if (value.is_array()) {
    for (Json& item : value) f(item);
    return;
  }
  walk(value, [](const Json&) {});  // TypeError for what cannot be walked
}

}  // namespace

std::optional<std::string> detect_overview_art_style(const Json& po_data) {
  static const Regex label(R"(detailed_description\s*[:：])");
  const auto& table = keyword_table();
  std::array<int, 11> score{};

  auto score_prompt = [&](const Json& shot) {
    const Json& vp = attr_get(shot, "video_prompt");
    if (!truthy(vp)) return;
    const std::string& prompt = subject(vp);
    std::string_view rest = prompt;
    // Dropping the text up to the label first keeps a long preamble from using up the 400 taken
    // below. Without a label, the prompt is scored from its start.
    if (auto m = label.search(prompt)) rest.remove_prefix(static_cast<size_t>(m->byte_end()));
    const std::string segment = utf8::lower(utf8::head(rest, 400));
    for (size_t i = 0; i < table.size(); ++i)
      for (const char* kw : table[i].keywords)
        if (segment.find(kw) != std::string::npos) {
          // The break that follows limits a row to one hit per prompt: "cinematic film grain" adds
          // 1, not 2. Other rows can still score on the same prompt.
          score[i] += table[i].weight;
          break;
        }
  };

  const Json& vps = get(po_data, "video_prompts");
  const Json& vp_shots = vps.is_object() ? get(vps, "shots") : vps;
  each_item(vp_shots, [&](const Json& s) {
    // Entries that are not maps are skipped here; in the two collections below, attr_get throws
    // AttributeError for them.
    if (s.is_object()) score_prompt(s);
  });
  const Json& storyboard = get(po_data, "storyboard");
  if (truthy(storyboard)) each_item(attr_get(storyboard, "shots"), score_prompt);
  each_item(get(po_data, "shots"), score_prompt);

  size_t best = 0;
  // The strict comparison keeps the earlier row on a tie: cinematic 2 and anime 2 gives cinematic.
  for (size_t i = 1; i < table.size(); ++i)
    if (score[i] > score[best]) best = i;
  if (score[best] == 0) return std::nullopt;
  return std::string(table[best].style);
}

const Regex& get_style_decl_re() {
  // Group 1 holds the label and its spacing, group 2 the sentence through its first ASCII period.
  // No newline or period may stand between label and keyword, so a declaration starting on the
  // next line does not match.
  static const Regex re(std::string(R"((detailed_description\s*[:：][ \t]*)([^\n.]*(?:)") + STYLE_DECL_KW +
                            R"()[^\n.]*\.))",
                        Regex::IGNORECASE);
  return re;
}

PromptRewrite rewrite_style_decl_in_prompt(const std::string& video_prompt, const std::string& target_style) {
  const std::string target = get_h3_style_declaration(target_style);
  if (target.empty() || video_prompt.empty()) return {video_prompt, false};
  const auto m = get_style_decl_re().search(video_prompt);
  if (!m) return {video_prompt, false};
  std::string out = video_prompt.substr(0, static_cast<size_t>(m->byte_start()));
  // Group 1 goes back unchanged and group 2 is dropped with its period: "detailed_description:
  // Anime style. A boy runs." becomes the label, the target text and " A boy runs."
  out += m->group(1);
  out += target;
  out += video_prompt.substr(static_cast<size_t>(m->byte_end()));
  return {std::move(out), true};
}

int rewrite_overview_style_declarations(Json& po_data, const std::string& target_style) {
  int changed = 0;
  auto rewrite = [&](Json& shot) {
    if (!shot.is_object()) return;
    const Json& vp = get(shot, "video_prompt");
    if (!truthy(vp)) return;
    PromptRewrite r = rewrite_style_decl_in_prompt(subject(vp), target_style);
    if (!r.changed) return;
    shot["video_prompt"] = std::move(r.prompt);
    ++changed;
  };
  if (!po_data.is_object()) return 0;
  // Checked before indexing, because operator[] on a mutable map would insert a null member for a
  // missing key and so alter the outline.
  if (po_data.contains("video_prompts")) {
    Json& vps = po_data["video_prompts"];
    if (vps.is_object()) {
      if (vps.contains("shots")) each_shot_mut(vps["shots"], rewrite);
    } else if (vps.is_array()) {
      each_shot_mut(vps, rewrite);
    }
  }
  if (po_data.contains("storyboard")) {
    Json& storyboard = po_data["storyboard"];
    if (truthy(storyboard)) {
      // Called only for its exception: a non-empty storyboard that is no map raises
      // AttributeError, as in detection, where contains alone would quietly return false.
      attr_get(storyboard, "shots");
      if (storyboard.contains("shots")) each_shot_mut(storyboard["shots"], rewrite);
    }
  }
  if (po_data.contains("shots")) each_shot_mut(po_data["shots"], rewrite);
  return changed;
}

}  // namespace orvane::stages
