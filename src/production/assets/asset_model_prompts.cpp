// Clip prompt texts: the six-segment assembly from a storyboard shot, the dialogue tag
// normalisation and the no-dialogue clean-up.
#include <map>

#include "base/log.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "production/assets/asset_model.h"
#include "production/assets/record_read.h"

namespace orvane::production {

using namespace record_read;

namespace {

// a or b or def, as the stage records are read.
Json pick(const Json& a, const Json& b, Json def) {
  if (truthy(a)) return a;
  if (truthy(b)) return b;
  return def;
}

// Compiled on first use and then shared by the tag normalisation and the final blank collapse of
// the no-dialogue clean-up.
const Regex& white_run() {
  static const Regex r(R"(\s+)");
  return r;
}

// "<d>[Chinese] " + group 1 with all white space removed + "</d>".
std::string canonical_tag(const Match& m) { return "<d>[Chinese] " + white_run().sub("", m.group(1)) + "</d>"; }

struct Removal {
  Regex re;
  // Not owned: the pointer must outlive the list, which holds here because both values are string
  // literals.
  const char* with;
};

// Lip timing and speaking instructions (removed), then silence phrases of older prompts
// (replaced by a blank). Each stops at a full stop, a bracket or a line break.
const std::vector<Removal>& speech_removals() {
  // Built once, on the first call. The order of the entries matters, as each pattern works on the
  // text the earlier ones left.
  static const std::vector<Removal> list = [] {
    const unsigned I = Regex::IGNORECASE;
    std::vector<Removal> v;
    auto del = [&](const char* p) { v.push_back({Regex(p, I), ""}); };
    // Takes a whole timing sentence, for example "At 0.5-2 seconds, S1's lips move naturally in
    // sync."
    del(R"re(At\s+[\d.]+\-[\d.]+\s+seconds?,\s*(?:the speaking character's?|<Subject\s*\d+>'s?|S\d+'s?)\s+lips\s+move\s+naturally[^.。\[\]\r\n]*\.?[ \t]*)re");
    del(R"re([^.。\[\]\r\n]*?lips\s+move\s+naturally[^.。\[\]\r\n]*?speaking\s+ONLY[^.。\[\]\r\n]*\.?[ \t]*)re");
    // The bracketed tag is spelled out because the general form two entries below stops at a
    // square bracket and could not get past "[zh]".
    del(R"re([Tt]he character ONLY speaks the exact dialogue specified in the (?:<d>\[(?:zh|Chinese)\]|<d>|\[zh\])\s*tags?\s*\([^)]*no dialogue[^)]*\)\.?[ \t]*)re");
    del(R"re([Tt]he character ONLY speaks the exact dialogue specified in the (?:<d>\[(?:zh|Chinese)\]|<d>|\[zh\])?\s*tags?[—–-]+no dialogue in this shot\.?[ \t]*)re");
    del(R"re([Tt]he character ONLY speaks the exact dialogue specified[^.。\[\]\r\n]*?\([^)]*no dialogue[^)]*\)\.?[ \t]*)re");
    del(R"re([^.。\[\]\r\n]*?\b(?:speaks?|speaking)\b[^.。\[\]\r\n]*?\bno dialogue\b[^.。\[\]\r\n]*\.?[ \t]*)re");
    del(R"re([^.。\[\]\r\n]*?\b(?:speaks?|speaking)\b[^.。\[\]\r\n]*?\bother characters remain silent\b[^.。\[\]\r\n]*\.?[ \t]*)re");
    // These go last: the speaking patterns above look for "no dialogue" themselves and would no
    // longer match if it were already cut out. The phrases are pattern text, not plain text, so
    // "characters'?" matches with or without the apostrophe. Only the part from the phrase onwards
    // goes; words before it in the sentence stay.
    for (const char* phrase :
         {"All characters'? lips remain completely closed", "No one speaks a single word", "No mouth movements",
          "No dialogue", "No ad-libbed sounds", "Absolutely no speech of any kind", "All characters are completely silent",
          "lips remain closed", "no dialogue is spoken", "absolutely no speech", "其他角色保持沉默", "嘴唇闭合不说话",
          "本镜头无对白", "remains silent with closed lips"})
      v.push_back({Regex(std::string(phrase) + R"re([^.。\[\]\r\n]*\.?)re", I), " "});
    return v;
  }();
  return list;
}

}  // namespace

// Collects the shot's values, builds the subject, retention and description sentences, then joins
// six labelled segments with blank lines. The order of the shot's characters fixes the numbering
// that all segments share.
std::string convert_legacy_to_six_segment(const Json& sb_shot, const Json& chars_list, const Json& scenes_list,
                                          const Json& vp_shot) {
  // The storyboard shot wins; an empty value there falls through to the second shot record.
  const std::string action =
      utf8::strip(text_of(pick(jget(sb_shot, "action"), jget(vp_shot, "action"), "")));
  const Json dialogue = list_or_empty(pick(jget(sb_shot, "dialogue"), jget(vp_shot, "dialogue_in_video"), Json::array()));
  const Json characters =
      list_or_empty(pick(jget(sb_shot, "characters_in_shot"), jget(vp_shot, "characters_in_shot"), Json::array()));
  const Json scene_id = pick(jget(sb_shot, "scene_id"), jget(vp_shot, "scene_id"), "");
  const Json shot_type = get_or(sb_shot, "shot_type", "中景");
  const Json camera = get_or(sb_shot, "camera", "固定镜头");

  // Stays null when the shot has no scene id or no record matches; the scene sentence is then left
  // out. The first matching record wins.
  Json scene = nullptr;
  if (truthy(scene_id))
    for (const Json& s : list_or_empty(scenes_list))
      if (s.is_object() && get_or(s, "scene_id", nullptr) == scene_id) {
        scene = s;
        break;
      }
  // If two records share a name, the later one replaces the earlier.
  std::map<Json, Json> by_name;
  for (const Json& c : list_or_empty(chars_list))
    if (c.is_object()) by_name[get_or(c, "name", nullptr)] = c;

  std::vector<std::string> subjects;
  std::vector<std::string> retention;
  // Subjects count from 1 and their pictures from 2, because picture 1 is the scene: the first
  // character is "<Subject 1>" from "<Picture 2>". The offset stays even when no scene was found.
  // A character without a record is still listed, with an empty appearance.
  for (size_t i = 0; i < characters.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    const auto rec = by_name.find(characters[i]);
    const std::string appearance = rec == by_name.end() ? "" : text_of(get_or(rec->second, "appearance", ""));
    subjects.push_back("<Subject " + n + "> is " + text_of(characters[i]) + ", the character from <Picture " +
                       std::to_string(i + 2) + ">, " + appearance);
    retention.push_back("<Subject " + n + "> (appears in [Shot 1]): fully_preserved - identity, appearance retained.");
  }
  if (!scene.is_null())
    subjects.push_back("<Picture 1> is " + text_of(pick(jget(scene, "name"), scene_id, "")) +
                       " reference image, providing environment and lighting.");

  std::vector<std::string> sentences = {"The target video is in a cinematic style, 8k uhd, highly detailed.",
                                        "[Shot 1] A " + text_of(shot_type) + " frames the scene."};
  // The default value gets a proper English sentence; any other non-empty value is inserted as it
  // stands.
  if (camera == "固定镜头") sentences.push_back("The camera holds a static shot.");
  else if (truthy(camera)) sentences.push_back("The camera " + text_of(camera) + ".");
  if (!action.empty()) sentences.push_back(action);
  bool spoken = false;
  for (const Json& d : dialogue) {
    if (!d.is_object()) continue;
    const std::string line = utf8::strip(text_of(get_or(d, "line", "")));
    if (line.empty()) continue;
    const Json speaker = get_or(d, "speaker", nullptr);
    // The speaker number equals the subject number: with characters A and B, a line by B gives
    // "(S2)". A speaker not among the shot's characters falls back to S1.
    size_t k = 1;
    for (size_t i = 0; i < characters.size(); ++i)
      if (characters[i] == speaker) {
        k = i + 1;
        break;
      }
    sentences.push_back("(S" + std::to_string(k) + ") says: <d>[Chinese] " + line + "</d>");
    spoken = true;
  }
  // Depends on lines actually written, so a dialogue list holding only blank lines also gets the
  // closed-lips sentence.
  if (!spoken) sentences.push_back("His lips stay closed and he does not speak.");
  sentences.push_back("画面全程无字幕、无文字、无水印（no subtitles, no text overlay, no on-screen text, no watermark）");

  // Sound and music are looked up the other way round from the action: the second shot record
  // comes first here.
  const std::string soundscape = text_of(pick(jget(vp_shot, "overall_soundscape"), jget(sb_shot, "overall_soundscape"),
                                              "ambient environmental sound, natural ambient noise"));
  const std::string music =
      text_of(pick(jget(vp_shot, "non_diegetic_music"), jget(sb_shot, "non_diegetic_music"), "N/A"));

  const std::string result = utf8::join(
      {"subject_definitions: " + (subjects.empty() ? std::string("N/A") : utf8::join(subjects, "\n")),
       "summary: " + (action.empty() ? std::string("[reference generation] The target video shows a cinematic scene.")
                                     : "[reference generation] The target video shows " + action),
       "retention_analysis: " + (retention.empty() ? std::string("N/A") : utf8::join(retention, "\n")),
       "detailed_description: " + utf8::join(sentences, " "), "overall_soundscape: " + soundscape,
       "non_diegetic_music: " + music},
      "\n\n");
  // The dialogue count is that of the list, including entries skipped above as blank or malformed.
  log_line("[asset_model] ★旧格式转6段式: action长度=" + std::to_string(utf8::length(action)) +
           " 对白句数=" + std::to_string(dialogue.size()) + " 角色数=" + std::to_string(characters.size()) +
           " 场景=" + text_of(scene_id) + " 结果长度=" + std::to_string(utf8::length(result)));
  return result;
}

// Brings the older dialogue markings to one form, "<d>[Chinese] text</d>", in ordered passes over
// the whole text.
std::string clean_dialogue_speaker_for_audio(const std::string& text) {
  if (text.empty()) return text;
  // The lookahead keeps a mention such as "[zh] tags" from being taken as the start of a spoken
  // line.
  static const Regex old_pair(R"(\[zh\](?!\s*tags?\b)(.*?)\[/zh\])", Regex::DOTALL);
  static const Regex d_zh(R"(<d>\s*\[zh\]\s*(.*?)\s*</d>)", Regex::DOTALL);
  static const Regex zh_tags(R"(\[zh\]\s*tags?)", Regex::IGNORECASE);
  static const Regex zh(R"(\[zh\])");
  static const Regex d_chinese(R"(<d>\s*\[Chinese\]\s*(.*?)\s*</d>)", Regex::DOTALL);
  std::string out = old_pair.sub(canonical_tag, text);
  out = d_zh.sub(canonical_tag, out);
  out = zh_tags.sub("Chinese dialogue tags", out);
  // Must follow the passes that read "[zh]" as a tag; run earlier, it would turn "<d>[zh] 你好</d>"
  // into plain words inside the tag.
  out = zh.sub("Chinese dialogue", out);
  // Also tidies tags that were already Chinese: "<d> [Chinese] 你 好 </d>" becomes "<d>[Chinese]
  // 你好</d>". Tags made by the passes above come out unchanged.
  out = d_chinese.sub(canonical_tag, out);
  out = utf8::replace(out, "\u2018", "'");
  out = utf8::replace(out, "\u2019", "'");
  out = utf8::replace(out, "\u201C", "\"");
  out = utf8::replace(out, "\u201D", "\"");
  return out;
}

std::string clean_no_dialogue_contradictions(const std::string& prompt) {
  if (prompt.empty()) return prompt;
  static const Regex voice_over(R"(off-screen\s+voiceover|画外音|旁白)", Regex::IGNORECASE);
  static const Regex tag_open(R"(<d>\s*\[(?:zh|Chinese)\])");
  static const Regex zh_pair(R"(\[zh\].*?\[/zh\])", Regex::DOTALL);
  static const Regex d_tag(R"(<d>\s*\[(?:zh|Chinese)\][^<]*?</d>)", Regex::DOTALL);
  std::string out = prompt;
  // Spoken lines are kept only when the prompt mentions a voice-over and also has an opening "<d>"
  // tag; a bare "[zh]" pair does not count. So "旁白 <d>[Chinese] 你好</d>" keeps its tag, and without
  // "旁白" the tag is dropped.
  if (!(voice_over.test(out) && tag_open.test(out))) {
    out = zh_pair.sub("", out);
    out = d_tag.sub("", out);
  }
  for (const Removal& r : speech_removals()) out = r.re.sub(r.with, out);
  // Line breaks collapse too, so the result is a single line. This has to come after the removals,
  // which use line breaks as stops.
  return utf8::strip(white_run().sub(" ", out));
}

}  // namespace orvane::production
