/*
 * Runs a finished video prompt through text passes in a fixed order: audio reference marks are
 * removed, spaces between Chinese characters are closed and, when the caller reports valid
 * dialogue, a loose voice description is tied to its speaker. compile_prompt reaches each pass
 * through a virtual method, so an engine family can replace one step and keep the order. The
 * passes share no state and hand on their result as a new string. get_translator picks the family
 * from the engine name and returns a shared instance.
 */
#include "stages/attempt/prompt_compiler.h"

#include "base/regex.h"
#include "base/utf8.h"

namespace orvane::stages {

namespace {

const std::string kKeepMark = std::string(1, '\0') + "NAMEKEEP";

// Puts back the dialogue tags saved under "\0NAMEKEEP<i>\0" placeholders, in one pass.
std::string restore_kept(std::string_view text, const std::vector<std::string>& kept) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t at = text.find(kKeepMark, pos);
    if (at == std::string_view::npos) break;
    size_t digits = at + kKeepMark.size();
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // At most nine digits are accepted, which keeps stoul within range, and the closing NUL must
    // be there. A mark that fails this, or whose index was not saved, is copied through as
    // ordinary text.
    bool whole = end > digits && end - digits < 10 && end < text.size() && text[end] == '\0';
    size_t index = whole ? std::stoul(std::string(text.substr(digits, end - digits))) : 0;
    if (!whole || index >= kept.size()) {
      out.append(text.substr(pos, digits - pos));
      pos = digits;
      continue;
    }
    out.append(text.substr(pos, at - pos));
    // Restored text is not searched again, so a tag that happens to contain a mark cannot be
    // expanded twice.
    out += kept[index];
    pos = end + 1;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string strip_unfulfilled_audio_refs(std::string_view prompt) {
  if (prompt.empty() || prompt.find("<Audio") == std::string_view::npos) return std::string(prompt);
  static const Regex timbre_line(R"((?m)^[^\S\n]*<Audio \d+> is the voice timbre reference[^\n]*\n?)");
  static const Regex retention_line(R"((?m)^[^\S\n]*<Audio \d+>\s*:\s*reference[^\n]*\n?)");
  static const Regex using_phrase(R"([,\s]+using <Audio \d+> as voice timbre reference)");
  static const Regex task_type(R"(\[\s*reference generation\s*\+\s*audio reference\s*\])");
  static const Regex bare_mark(R"([,\s]*<Audio \d+>)");
  // Whole declaration lines go first and bare marks last: removing the marks earlier would leave
  // the rest of each line behind with nothing for the line patterns to recognise. For example,
  // "softly, using <Audio 1> as voice timbre reference." ends as "softly."
  std::string s = timbre_line.sub("\n", prompt);
  s = retention_line.sub("\n", s);
  s = using_phrase.sub("", s);
  s = task_type.sub("[reference generation]", s);
  return bare_mark.sub("", s);
}

std::string normalize_intra_name_spaces(std::string_view prompt) {
  if (prompt.empty()) return std::string(prompt);
  // Dialogue tags are parked first so that spaces inside spoken lines survive; the patterns below
  // close gaps between any two Chinese characters, not just those in names.
  static const Regex dialogue(R"(<d>\s*\[(?:zh|Chinese)\][^<]*</d>)");
  // Look-around consumes only the gap, so "林 小 雨" loses both spaces in one pass. Line breaks are
  // excluded and stay.
  static const Regex between(R"((?<=[\u4e00-\u9fff])[^\S\n]+(?=[\u4e00-\u9fff]))");
  static const Regex after_open(R"((?<=[（(])[^\S\n]+(?=[\u4e00-\u9fff]))");
  static const Regex before_close(R"((?<=[\u4e00-\u9fff])[^\S\n]+(?=[）)]))");
  std::vector<std::string> kept;
  auto keep_d = [&kept](const Match& m) {
    kept.push_back(m.group());
    return kKeepMark + std::to_string(kept.size() - 1) + '\0';
  };
  std::string s = dialogue.sub(keep_d, prompt);
  s = between.sub("", s);
  s = after_open.sub("", s);
  s = before_close.sub("", s);
  return kept.empty() ? s : restore_kept(s, kept);
}

// Turns "With a raspy voice, 林小雨 (<Subject 1>) (S1) says:" into " 林小雨 (<Subject 1>) speaks in a
// raspy voice, (S1) says:".
std::string rewrite_dangling_voice_desc(std::string_view prompt) {
  if (prompt.empty() || prompt.find("says:") == std::string_view::npos) return std::string(prompt);
  static const Regex voice_signal(
      R"(\b(voice|tone|timbre|cadence|accent|pitch|whisper\w*|growl\w*|snap\w*|murmur\w*|shout\w*|roar\w*|hiss\w*|exclaim\w*|drawl\w*|raspy|hoarse|husky|breathy)\b)",
      Regex::IGNORECASE);
  // The dangling-voice pattern without its anchor "(?:^|(?<=[.!?;])|(?<=\n))": the loop below
  // tries it only at those places, and only once per white-space run (every start inside a
  // run reaches the same fragment), which keeps long runs of blank lines linear.
  static const Regex dangling(
      R"(\s*([A-Za-z][A-Za-z0-9\'\u2019,;\- ]{2,160}?)\s*,\s*([\u4e00-\u9fff]{1,15})\s*(\(\s*<?Subject\s*\d+>?\s*\))\s*(\(S\d+\))\s*(says:))");
  static const Regex space_run(R"(\s+)");
  static const Regex lead_word(R"(^(?:with|in)\s+)", Regex::IGNORECASE);
  static const Regex article_a(R"(^A(?=\s))");
  static const Regex article_an(R"(^An(?=\s))");
  auto repl = [](const Match& m) {
    std::string frag = utf8::strip(utf8::rstrip(utf8::strip(m.group(1)), ","));
    // A fragment without a voice word, such as "A tall man", describes something else, so the
    // match is put back as it was.
    if (!voice_signal.test(frag)) return m.group();
    frag = lead_word.sub("", frag, 1);
    if (article_a.test(frag)) {
      frag[0] = 'a';
    } else if (article_an.test(frag)) {
      frag[0] = 'a';
    }
    return " " + m.group(2) + " " + m.group(3) + " speaks in " + frag + ", " + m.group(4) + " " +
           m.group(5);
  };
  std::string out;
  size_t done = 0;  // bytes of prompt already copied or replaced
  size_t i = 0;
  size_t says_end = 0;  // end of the first "says:" at or after i: no match can pass it
  while (i <= prompt.size()) {
    // The window is renewed once "says:", five bytes long, no longer fits between i and its end;
    // with none left, the scan stops and the tail is copied.
    if (says_end < i + 5) {
      size_t at = prompt.find("says:", i);
      if (at == std::string_view::npos) break;
      says_end = at + 5;
    }
    bool anchor = i == 0 || std::string_view(".!?;\n").find(prompt[i - 1]) != std::string_view::npos;
    if (!anchor) {
      ++i;
      continue;
    }
    // Matched on a view that ends where a match would have to end: the engine's cost per
    // attempt grows with the length of the text it is given.
    std::string_view rest = prompt.substr(i, says_end - i);
    if (auto m = dangling.match(rest)) {
      out.append(prompt.substr(done, i - done));
      out += repl(*m);
      done = i = i + static_cast<size_t>(m->byte_end());
      continue;
    }
    auto run = space_run.match(rest);
    i += run ? static_cast<size_t>(run->byte_end()) + 1 : 1;
  }
  out.append(prompt.substr(done));
  return out;
}

std::string BaseTranslator::clean_audio_refs(std::string_view prompt) const {
  return strip_unfulfilled_audio_refs(prompt);
}

std::string BaseTranslator::normalize_name_spaces(std::string_view prompt) const {
  return normalize_intra_name_spaces(prompt);
}

std::string BaseTranslator::rewrite_voice_desc(std::string_view prompt) const {
  return rewrite_dangling_voice_desc(prompt);
}

std::string BaseTranslator::compile_prompt(std::string_view prompt, bool has_valid_dialogue) const {
  std::string s = clean_audio_refs(prompt);
  // Must precede the voice step, whose pattern accepts a name only as unbroken Chinese characters.
  s = normalize_name_spaces(s);
  if (has_valid_dialogue) s = rewrite_voice_desc(s);
  return s;
}

const std::map<std::string, const BaseTranslator*>& TRANSLATORS() {
  // Built on the first call and kept until the program ends; the table holds plain pointers to
  // these objects, so callers must not delete them.
  static const H3Translator h3;
  static const BaseTranslator base;
  static const std::map<std::string, const BaseTranslator*> table{{"h3", &h3}, {"base", &base}};
  return table;
}

const BaseTranslator& get_translator(std::string_view engine) {
  // " H3_Ref2VA " is trimmed and lowered to "h3_ref2va" and gets the h3 entry. Both keys used here
  // are in the table, so at() does not throw.
  std::string key = utf8::lower(utf8::strip(engine));
  return *TRANSLATORS().at(key.starts_with("h3") ? "h3" : "base");
}

}  // namespace orvane::stages
