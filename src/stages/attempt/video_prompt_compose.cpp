// A shot's video prompt from its pieces: the six-section enhancer record and the three
// tag-format fields; and the build step's tallies over shot lists.
#include <string>
#include <vector>

#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "stages/attempt/video_prompt_text.h"
#include "stages/validation/stage_validation_detail.h"

namespace orvane::stages {

namespace vd = validation_detail;

namespace {

const Logger& redteam() { return get_logger("stages.redteam"); }

// A value the record should hold as text: others are logged and written as text.
std::string as_text(const Json& v, const char* key) {
  // An unexpected number such as 5 still becomes "5", while null and other empty values give empty
  // text, which makes the section disappear from the result.
  if (v.is_string()) return v.get<std::string>();
  redteam().info(std::string("[redteam] ") + key + " 类型异常: " + vd::type_name(v) + " -> 强制 str 转换");
  return truthy(v) ? py::str(v) : "";
}

const Json kEmptyMap = Json::object();

// Content of a section that lists its entries (a map or a list, as `form` says) or is
// given as one text; another value that is not empty is logged and skipped.
std::string listed(const Json& v, const char* key, Json::value_t form) {
  // A map under "Subject 1" with "girl" gives the line "  Subject 1: girl"; list items that are
  // not text are written out as JSON. A map where a list is expected does not count as listed, so
  // it falls through to the log and is skipped.
  if (v.type() == form) {
    std::vector<std::string> lines;
    if (v.is_object())
      for (auto it = v.begin(); it != v.end(); ++it) lines.push_back("  " + it.key() + ": " + py::str(*it));
    else
      for (const Json& item : v) lines.push_back(item.is_string() ? item.get<std::string>() : dump_stream(item));
    return utf8::join(lines, "\n");
  }
  if (v.is_string()) return utf8::strip(v.get_ref<const std::string&>());
  if (truthy(v)) redteam().info(std::string("[redteam] ") + key + " 类型异常: " + vd::type_name(v) + " -> 跳过该段");
  return "";
}

}  // namespace

// Joins the sections in a fixed order with a blank line between them. A summary "A" and a detail
// "B" alone give "summary:\nA\n\ndetailed_description:\nB". A value that is not a record gives
// empty text, so the caller needs no check of its own.
std::string compose_h3_six_sections(const Json& enh_data) {
  if (!enh_data.is_object()) {
    redteam().info(std::string("[redteam] _compose_h3_six_sections 输入非 dict: ") + vd::type_name(enh_data) +
                   " -> 返回空字符串");
    return "";
  }
  std::vector<std::string> sections;
  auto add = [&](const char* key, const std::string& content) {
    // An empty section leaves no header behind, and the number of sections logged at the end
    // counts only those written.
    if (!content.empty()) sections.push_back(std::string(key) + ":\n" + content);
  };
  add("subject_definitions",
      listed(vd::get(enh_data, "subject_definitions", kEmptyMap), "subject_definitions", Json::value_t::object));
  add("summary", utf8::strip(as_text(vd::get(enh_data, "summary", vd::kEmptyText), "summary")));
  add("retention_analysis",
      listed(vd::get(enh_data, "retention_analysis", vd::kEmptyList), "retention_analysis", Json::value_t::array));
  // Kept in a variable so that its absence can be logged: the prompt is still composed without it,
  // and build_h3_enhancer avoids that case by testing the field beforehand.
  const std::string detail =
      utf8::strip(as_text(vd::get(enh_data, "detailed_description", vd::kEmptyText), "detailed_description"));
  if (detail.empty()) redteam().info("[redteam] detailed_description 为空 -> 6段式输出将缺少主体段");
  add("detailed_description", detail);
  add("overall_soundscape",
      utf8::strip(as_text(vd::get(enh_data, "overall_soundscape", vd::kEmptyText), "overall_soundscape")));
  add("non_diegetic_music",
      utf8::strip(as_text(vd::get(enh_data, "non_diegetic_music", vd::kEmptyText), "non_diegetic_music")));

  const std::string out = utf8::join(sections, "\n\n");
  redteam().info("[redteam] _compose_h3_six_sections 完成: 段数=" + std::to_string(sections.size()) +
                 "/6 输出长度=" + std::to_string(utf8::length(out)));
  return out;
}

std::string compose_h3_three_fields(const Json& shot) {
  if (!shot.is_object()) return "";
  std::vector<std::string> paragraphs;
  std::string desc = utf8::strip(vd::text_or_empty(shot, "integrated_multimodal_description"));
  // Tested after trimming, so a description made only of blanks also falls back to the shot's
  // existing video_prompt.
  if (desc.empty()) desc = utf8::strip(vd::text_or_empty(shot, "video_prompt"));
  if (!desc.empty()) paragraphs.push_back(desc);
  const std::string sound = utf8::strip(vd::text_or_empty(shot, "overall_soundscape"));
  if (!sound.empty()) paragraphs.push_back("Overall soundscape: " + sound);
  const std::string music = utf8::strip(vd::text_or_empty(shot, "non_diegetic_music"));
  if (!music.empty()) paragraphs.push_back("Non-diegetic music: " + music);
  return utf8::join(paragraphs, "\n\n");
}

// ---- tallies ----

int64_t n_enhanced(const Json& enhanced_shots) {
  // Counts the flag that enhanced_shot sets; shots kept as they were lack it and are passed over.
  int64_t n = 0;
  for (const Json& s : vd::iterable(enhanced_shots))
    if (truthy(vd::get(s, "enhanced"))) ++n;
  return n;
}

Json total_dur(const Json& shots) {
  vd::Num total = vd::Num::integer(0);
  // A shot without duration_sec adds 0, so durations 4, missing and 5 total 9.
  for (const Json& s : vd::iterable(shots)) total = total + vd::num_at(s, "duration_sec", 0);
  return total.json();
}

std::string h3_enhanced_status(int64_t enhanced, size_t shots) {
  // The enhanced count comes first: 3 and 5 read as "3/5".
  return "✅ H3增强完成：" + std::to_string(enhanced) + "/" + std::to_string(shots) + " 镜头已增强";
}

std::string scaled_duration_status(const Json& total, const Json& target) {
  return "✅ [2/3] 时长自动修正：缩放后总时长 " + py::str(total) + "s（目标 " + py::str(target) + "s）";
}

}  // namespace orvane::stages
