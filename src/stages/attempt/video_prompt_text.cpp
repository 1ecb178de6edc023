// Timeline split of video-prompt shots into sub-shots, the sections of a prompt and the
// colour consistency across shots.
#include "stages/attempt/video_prompt_text.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "stages/parse/text_rules.h"
#include "stages/validation/stage_validation_detail.h"

namespace orvane::stages {

namespace vd = validation_detail;
using vd::Num;

const char* const SPATIAL_HINT =
    " Maintain strict spatial separation between characters: each character occupies a distinct region of the "
    "frame, no feature blending or identity merging between subjects.";
// Last resort in build_sub_video_prompt, when neither the parent's prompt nor its image prompt
// yields a style.
const char* const DEFAULT_STYLE = "anime style, cel shading, 2d animation, studio anime, cinematic composition";

namespace {

// Ends at the next [Shot header or the end of the text, so further headers in between stay part of
// the captured style; section_end is stricter.
const Regex STYLE_RE(Regex::first_use, textrules::with_spaces(R"(\[Style\]\s*(.+?)(?=\[Shot\s|\n\[Shot\s|\Z))"), Regex::DOTALL);
// At the start of a line any "[" ends a section, but within a line only the listed headers do, so
// a "[Chinese]" mark in the middle of a line does not cut it short.
const Regex SECTION_END_RE(Regex::first_use, textrules::with_spaces(
    R"(\n\[|\[(?:Shot\s|Style\]|Detail\]|Duration\]|Sound\]|Music\]|Light\]|Environment\]))"));

// Largest gap in seconds between the segments' total and the parent's duration that still allows a
// split; a gap of exactly 0.5 passes.
constexpr double kTolerance = 0.5;
const char* const kStyleMarker = "[Style]";
// Must stay equal to the length of kStyleMarker, since it is used to step over the marker.
constexpr size_t kStyleMarkerLen = 7;

// len() of a value as the shot records use it.
size_t length_of(const Json& v) {
  // Lists and maps count entries and text counts characters; null, numbers and booleans throw, so
  // callers test for empty values first.
  if (v.is_array() || v.is_object()) return v.size();
  if (v.is_string()) return utf8::length(v.get_ref<const std::string&>());
  throw TypeError(std::string("object of type '") + vd::type_name(v) + "' has no len()");
}

// The end must lie strictly after the start, so a segment from 2 to 2 is dropped. segment_length
// reads both keys without looking, which makes this check its precondition.
bool valid_segment(const Json& seg) {
  if (!seg.is_object() || !seg.contains("start_sec") || !seg.contains("end_sec")) return false;
  return Num::of(seg["end_sec"]) > Num::of(seg["start_sec"]);
}

Num segment_length(const Json& seg) { return Num::of(seg["end_sec"]) - Num::of(seg["start_sec"]); }

// round(x, 1): a whole number stays whole.
Json round1(Num v) { return v.whole ? Json(v.i) : Json(py::round(v.d, 1)); }

// A line time made relative to the segment and held within its length.
Json shifted(Num t, Num start, Num len) {
  // For a segment from 5 to 9, line times 4, 7 and 10 become 0, 2 and 4: the first lies before the
  // segment and the last is held at its length of 4. Whole numbers stay whole.
  Num x = t - start;
  if (x < Num::integer(0)) x = x.whole ? Num::integer(0) : Num::real(0.0);
  else if (x > len) x = x.whole ? len : Num::real(len.value());
  return x.whole ? Json(x.i) : Json(py::round(x.d, 3));
}

// Builds one sub-shot: id, duration, prompt and dialogue come from the segment, and the remaining
// fields are copied from the parent or given a default so that later steps find them.
Json sub_shot(const Json& parent, const Json& seg, size_t idx, const Json& parent_id) {
  const Num start = Num::of(seg["start_sec"]);
  const Num len = segment_length(seg);
  Json sub = Json::object();
  if (seg.contains("segment_id")) sub["shot_id"] = seg["segment_id"];
  else sub["shot_id"] = py::str(parent_id) + "-" + std::string(1, static_cast<char>('A' + idx));
  sub["parent_shot_id"] = parent_id;
  sub["shot_mode"] = vd::get(parent, "shot_mode", Json("cut"));
  sub["duration_sec"] = round1(len);
  sub["video_prompt"] = build_sub_video_prompt(parent, seg);
  sub["timeline_segment"] = seg;
  const Json& cont = vd::get(seg, "continuation_mode");
  // The first sub-shot has nothing before it to continue from, so it is the anchor whatever its
  // segment says; later ones use their own mode, or continue_tail when it is empty.
  sub["continuation_mode"] = idx == 0 ? Json("anchor") : truthy(cont) ? cont : Json("continue_tail");
  sub["h3_engine"] = vd::get(parent, "h3_engine", Json("h3_ref2va"));
  sub["characters_in_shot"] = vd::get(parent, "characters_in_shot", vd::kEmptyList);
  sub["elements_in_shot"] = vd::get(parent, "elements_in_shot", vd::kEmptyList);
  sub["scene_id"] = vd::get(parent, "scene_id", vd::kEmptyText);
  sub["element_tags"] = vd::get(parent, "element_tags", vd::kEmptyList);
  sub["character_names"] = vd::get(parent, "character_names", vd::kEmptyList);
  sub["image_prompt"] = vd::get(parent, "image_prompt", vd::kEmptyText);
  sub["overall_soundscape"] = vd::get(parent, "overall_soundscape", vd::kEmptyText);
  sub["non_diegetic_music"] = vd::get(parent, "non_diegetic_music", vd::kEmptyText);
  // Filtering has to use the parent's clock, because the lines still carry parent times; only
  // afterwards are they shifted to count from the start of the sub-shot.
  Json lines = filter_dialogue_for_segment(vd::get(parent, "dialogue_in_video", vd::kEmptyList), start.value(),
                                           Num::of(seg["end_sec"]).value());
  for (Json& d : lines)
    for (const char* key : {"start_sec", "end_sec"})
      if (auto it = d.find(key); it != d.end()) *it = shifted(Num::of(*it), start, len);
  sub["dialogue_in_video"] = std::move(lines);
  return sub;
}

void log_split_summary(const Json& shots, const Json& new_shots) {
  log_line("[stages] ✅ V6.3 timeline 解析完成：" + std::to_string(shots.size()) + "个镜头 → " +
           std::to_string(new_shots.size()) + "个子镜头");
  for (const Json& s : new_shots) {
    // Shots that were not split have no parent_shot_id and are left out of the listing.
    if (!s.is_object() || !truthy(vd::get(s, "parent_shot_id"))) continue;
    const Json& seg = vd::get(s, "timeline_segment");
    const Json& action = truthy(seg) && seg.is_object() ? vd::get(seg, "action", Json("?")) : Json("?");
    log_line("[stages]   ├─ " + py::str(vd::get(s, "shot_id")) + " (父:" + py::str(s["parent_shot_id"]) +
             ") dur=" + py::str(vd::get(s, "duration_sec")) + "s cont=" + py::str(vd::get(s, "continuation_mode", Json("?"))) +
             " dialogue=" + (truthy(vd::get(s, "dialogue_in_video")) ? "True" : "False") +
             " action=" + utf8::head(py::str(action), 30));
  }
}

// The Style text of a prompt: from after the first "[Style]" to the end of its section.
std::string style_text(const std::string& prompt, size_t* marker = nullptr) {
  // The marker position is handed back, npos when absent, so that enforce_color_consistency can
  // edit the section without searching again.
  const size_t at = prompt.find(kStyleMarker);
  if (marker) *marker = at;
  if (at == std::string::npos) return "";
  const size_t body = at + kStyleMarkerLen;
  return utf8::strip(std::string_view(prompt).substr(body, section_end(prompt, body) - body));
}

// Order is priority: reference_colour takes the first pattern that matches, so an explicit "color
// grading" phrase wins over a "warm golden" one wherever they stand.
const std::vector<Regex> COLOR_PATTERNS = [] {
  std::vector<Regex> v;
  for (const char* p : {R"((?:color\s+(?:grading|palette|tone)[:\s]*)([^,.]+))",
                        R"((warm\s+(?:golden|amber|sunset|orange|yellow|toned)[^,.]*))",
                        R"((cool\s+(?:blue|teal|cyan|silver|toned)[^,.]*))",
                        R"((desaturated|muted|vintage|nostalgic|cinematic\s+color))",
                        R"((high\s+contrast|low\s+contrast|soft\s+contrast))",
                        R"((cold\s+(?:blue|white|fluorescent)[^,.]*))", R"((monochrome|sepia|noir|neon))"})
    v.emplace_back(Regex::first_use, textrules::with_spaces(p), Regex::IGNORECASE);
  return v;
}();

// The sub-shot wording, replaced pair after pair.
const std::pair<const char*, const char*> kWording[] = {
    {"this segment", "this shot"},
    {"previous segment", "previous shot"},
    {"the segment", "the shot"},
    {"Continuing from previous shot,", "Visual continuation from the previous shot. New shot begins now."},
};

std::string reference_colour(const std::string& style) {
  for (const Regex& re : COLOR_PATTERNS)
    if (const auto m = re.search(style)) {
      const std::string found = utf8::rstrip(utf8::strip(m->group(0)), ".");
      // A match that trims to nothing ends the search, and the first 80 characters of the style
      // serve as the reference instead. "anime, warm golden light, soft" gives "warm golden
      // light".
      if (!found.empty()) return found;
      break;
    }
  log_line("[stages] V6.3 色彩统一: 未匹配到明确色彩关键词，使用Style段前缀作为参考");
  return utf8::rstrip(utf8::strip(utf8::head(style, 80)), ",");
}

}  // namespace

// ---- timeline ----

Json parse_timeline_segments(Json vp_data, const Json& /*sb*/) {
  // Replaces each shot that has a usable timeline with its sub-shots, in place and in order; the
  // other shots pass through. Data that is empty, not a record or without shots is returned as it
  // came.
  if (!truthy(vp_data) || !vp_data.is_object()) return vp_data;
  auto shots_it = vp_data.find("shots");
  if (shots_it == vp_data.end() || !truthy(*shots_it)) return vp_data;
  Json& shots = *shots_it;
  vd::iterable(shots);

  Json new_shots = Json::array();
  bool has_timeline_split = false;
  bool short_timeline = false;
  for (Json& shot : shots) {
    if (!shot.is_object()) {
      new_shots.push_back(std::move(shot));
      continue;
    }
    const Json& timeline = vd::get(shot, "timeline", vd::kEmptyList);
    const size_t entries = truthy(timeline) ? length_of(timeline) : 0;
    if (entries > 0 && entries <= 1) short_timeline = true;
    // These point into the shot's own timeline, so the shot may be moved to new_shots only on
    // paths that no longer read them.
    std::vector<const Json*> valid;
    if (entries >= 2 && timeline.is_array())
      for (const Json& seg : timeline)
        if (valid_segment(seg)) valid.push_back(&seg);
    // A split needs two usable segments; with three listed and two of them invalid, the shot stays
    // whole.
    if (valid.size() < 2) {
      new_shots.push_back(std::move(shot));
      continue;
    }
    has_timeline_split = true;
    const Json& parent_id = vd::get(shot, "shot_id", vd::kEmptyText);
    const Num parent_dur = vd::num_at(shot, "duration_sec", 0);
    Num total = Num::integer(0);
    for (const Json* seg : valid) total = total + segment_length(*seg);
    // Only the totals are compared. For a 10 second parent, segments 0 to 4 and 4 to 9.6 differ by
    // 0.4 and are split; 0 to 4 and 4 to 9 differ by 1, and the shot is kept whole.
    if (std::fabs((total - parent_dur).value()) > kTolerance) {
      log_line("[stages] ⚠️ timeline 子段总时长(" + py::fixed(total.value(), 1) + "s)与父镜头(" +
               py::fixed(parent_dur.value(), 1) + "s)不一致，跳过拆分");
      new_shots.push_back(std::move(shot));
      continue;
    }
    for (size_t i = 0; i < valid.size(); ++i) {
      Json sub = sub_shot(shot, *valid[i], i, parent_id);
      log_line("[stages] V6.3 子镜头生成: " + py::str(sub["shot_id"]) + " (父:" + py::str(parent_id) +
               ", idx=" + std::to_string(i) + ", cont=" + py::str(sub["continuation_mode"]) +
               ", dur=" + py::str(sub["duration_sec"]) + "s)");
      new_shots.push_back(std::move(sub));
    }
  }
  // Has to run before shots is overwritten, as the summary reports the old count; entries moved
  // out still count towards the size of the list.
  if (has_timeline_split) log_split_summary(shots, new_shots);
  else if (short_timeline) log_line("[stages] ℹ️ V6.3 timeline: 镜头包含timeline但子段≤1，不拆分（保持原样）");
  shots = std::move(new_shots);
  return vp_data;
}

std::string build_sub_video_prompt(const Json& parent_shot, const Json& segment) {
  const Json& sp = vd::get(segment, "sub_prompt", vd::kEmptyText);
  // Without a sub_prompt the result is empty text, with no style, sound or music added around it.
  if (!truthy(sp)) return "";
  std::string text = vd::text(sp);
  // The order of the pairs matters: "Continuing from previous segment," first becomes "Continuing
  // from previous shot,", which is the wording the last pair looks for.
  for (const auto& [from, to] : kWording) text = utf8::replace(text, from, to);

  // With two or more characters the hint goes ahead of the last [Duration] header so that it does
  // not become part of that section. With no such header, or one at the very start, it goes to the
  // end.
  if (length_of(vd::get(parent_shot, "characters_in_shot", vd::kEmptyList)) >= 2) {
    const size_t at = text.rfind("[Duration]");
    if (at != std::string::npos && at > 0)
      text = utf8::rstrip(std::string_view(text).substr(0, at)) + ". " + SPATIAL_HINT + "\n" + text.substr(at);
    else
      text = utf8::rstrip(text) + ". " + SPATIAL_HINT;
  }

  const std::string& parent_vp = vd::text(vd::get(parent_shot, "video_prompt", vd::kEmptyText));
  std::string style;
  if (const auto m = STYLE_RE.search(parent_vp)) style = utf8::strip(m->group(1));
  if (style.empty()) {
    const std::string& ip = vd::text(vd::get(parent_shot, "image_prompt", vd::kEmptyText));
    // The image prompt counts as style up to ", no text": "watercolour, soft light, no text, no
    // logo" gives "watercolour, soft light". Without that phrase the whole prompt is used.
    style = utf8::strip(std::string_view(ip).substr(0, ip.find(", no text")));
  }
  if (style.empty()) style = DEFAULT_STYLE;

  std::string out = "[Style] " + style + "\n" + text;
  const Json& sound = vd::get(parent_shot, "overall_soundscape", vd::kEmptyText);
  if (truthy(sound)) out += "\n[Sound] " + py::str(sound);
  const Json& music = vd::get(parent_shot, "non_diegetic_music", vd::kEmptyText);
  if (truthy(music)) out += "\n[Music] " + py::str(music);
  return out;
}

Json filter_dialogue_for_segment(const Json& dialogues, double seg_start, double seg_end) {
  Json kept = Json::array();
  if (!truthy(dialogues)) return kept;
  for (const Json& d : vd::iterable(dialogues)) {
    const double end = vd::num_at(d, "end_sec", 0).value();
    const double start = vd::num_at(d, "start_sec", 0).value();
    // Any overlap counts, but touching does not. With segments 0 to 4 and 4 to 8, a line from 3 to
    // 5 goes into both, while one from 2 to 4 stays in the first alone.
    if (end > seg_start && start < seg_end) kept.push_back(d);
  }
  return kept;
}

// ---- sections ----

std::string extract_section(std::string_view video_prompt, std::string_view section_name) {
  // Compiled on each call because the name varies. It enters the pattern unescaped, so pass a
  // plain word such as Style; the section runs to the next line that begins with "[" or to the
  // end.
  const Regex re(textrules::with_spaces("\\[" + std::string(section_name) + R"(\]\s*(.+?)(?=\n\[|\Z))"),
                 Regex::DOTALL);
  const auto m = re.search(video_prompt);
  return m ? utf8::strip(m->group(1)) : "";
}

// Gives a byte offset: that of the line break when the next header starts a line, that of its "["
// when it stands within one, and the text's size when none follows.
size_t section_end(std::string_view text, size_t from) {
  if (from >= text.size()) return text.size();
  const auto m = SECTION_END_RE.search(text, from);
  return m ? static_cast<size_t>(m->byte_start()) : text.size();
}

// ---- colour ----

Json& enforce_color_consistency(Json& vp_data, Twins* twins) {
  // Edits the shots in place and returns the same record. The first shot sets the colour and is
  // left as it is; if it has no prompt or no Style text, nothing is changed.
  if (!truthy(vp_data) || !vp_data.is_object()) return vp_data;
  Json* shots = vd::find(vp_data, "shots");
  if (!shots) return vp_data;
  vd::iterable(*shots);
  if (shots->size() < 2) return vp_data;
  const Json& first = (*shots)[0];
  if (!first.is_object()) return vp_data;
  const std::string first_vp = vd::text_or_empty(first, "video_prompt");
  if (first_vp.empty()) return vp_data;
  const std::string first_style = style_text(first_vp);
  if (first_style.empty()) return vp_data;

  const std::string ref = reference_colour(first_style);
  const std::string ref_lower = utf8::lower(ref);
  log_line("[stages] V6.3 色彩统一: 基准色彩 = '" + ref + "' (来自首镜头)");

  int64_t count = 0;
  for (size_t i = 1; i < shots->size(); ++i) {
    Json& shot = (*shots)[i];
    if (!shot.is_object()) continue;
    const std::string vp = vd::text_or_empty(shot, "video_prompt");
    if (vp.empty()) continue;
    size_t marker = std::string::npos;
    const std::string style = style_text(vp, &marker);
    // Compared in lower case. The added statement contains the reference itself, so a shot that
    // has been given it is skipped on a second run.
    if (style.empty() || utf8::contains(utf8::lower(style), ref_lower)) continue;
    const size_t body = marker + kStyleMarkerLen;
    size_t at = section_end(vp, body);
    // Before a header on the same line the statement goes ahead of the blank that parts them.
    if (at < vp.size() && vp[at] == '[') at = body + utf8::rstrip(std::string_view(vp).substr(body, at - body)).size();
    // With the reference "warm golden light", "[Style] anime [Shot 1]" becomes "[Style] anime,
    // consistent color grading throughout: warm golden light [Shot 1]".
    vd::put(twins, shot, "video_prompt", vp.substr(0, at) + ", consistent color grading throughout: " + ref + vp.substr(at));
    ++count;
    log_line("[stages] V6.3 色彩统一: 镜头 " + py::str(vd::get(shot, "shot_id", Json("?"))) + " 已注入色彩一致性声明");
  }
  if (count > 0)
    log_line("[stages] ✅ V6.3 色彩统一完成: 已为 " + std::to_string(count) + "/" + std::to_string(shots->size() - 1) +
             " 个后续镜头注入色彩一致性声明");
  else
    log_line("[stages] ℹ️ V6.3 色彩统一: 所有镜头色彩已一致，无需修正");
  return vp_data;
}

}  // namespace orvane::stages
