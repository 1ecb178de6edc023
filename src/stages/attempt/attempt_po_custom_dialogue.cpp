// The per-shot dialogue pass of the document path: tags normalised, shots without a valid
// line cleaned of tags and lip/silence sentences, tags reconciled with the lines, or the
// lines injected as lip-sync and voiceover sentences.
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/pyfmt.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "stages/attempt/attempt_detail.h"
#include "stages/attempt/attempt_po_custom.h"
#include "stages/attempt/video_prompt_text.h"

namespace orvane::stages::attempt {
namespace {

// The content may hold no "<", so a match ends at its own closing tag and cannot run on into the
// next tag.
const Regex PROTECT_RE(Regex::first_use, R"(<d>\s*\[(?:zh|Chinese)\][^<]*?</d>)", Regex::DOTALL);
// The lookahead skips "[zh] tags", which is a phrase in the instructions and opens no dialogue.
// Without it such a phrase would pair with a later [/zh] and swallow the text between.
const Regex OLD_TAG_RE(Regex::first_use, R"(\[zh\](?!\s*tags?\b)(.*?)\[/zh\])", Regex::DOTALL);
const Regex ZH_TAGS_WORD_RE(Regex::first_use, R"(\[zh\]\s*tags?)", Regex::IGNORECASE);
const Regex ZH_MARK_RE(Regex::first_use, R"(\[zh\])");
const Regex VOICEOVER_RE(Regex::first_use, R"(off-screen\s+voiceover|画外音|旁白)", Regex::IGNORECASE);
const Regex NEW_TAG_OPEN_RE(Regex::first_use, R"(<d>\s*\[(?:zh|Chinese)\])");
const Regex NEW_ZH_TAG_RE(Regex::first_use, R"(<d>\s*\[zh\][^<]*?</d>)", Regex::DOTALL);
const Regex OLD_TAG_ANY_RE(Regex::first_use, R"(\[zh\].*?\[/zh\])", Regex::DOTALL);
const Regex WS_RE(Regex::first_use, R"(\s+)");
const Regex SPEAKER_MARK_RE(Regex::first_use, R"(\(S(\d+)\))");
const Regex SHOT_HEADER_RE(Regex::first_use, R"(\[Shot\s*\d+\])");

// One character of a sentence (no full stop, bracket or line break), and the blanks after
// it. A leftmost match of the patterns that open with a lazy run of sentence characters
// starts where a sentence starts or where the previous match ended, so they are anchored
// there; the run up to their first key word is atomic, since a later occurrence of that word
// leaves less of the sentence to match in. That keeps each pattern linear in the text.
#define NLB R"([^.。\[\]\r\n])"
// Takes blanks and tabs but leaves line breaks, because the patterns that run later treat a line
// break as the end of a sentence.
#define EOL R"([ \t]*)"
#define AT_SENTENCE_START R"((?:\G|(?<![^.。\[\]\r\n])))"

// The lip, speaking and silence sentences of a shot without dialogue, in the order they are
// removed, with what each match becomes.
struct Cleanup {
  Regex re;
  const char* repl;
};

// The order matters: the whole-sentence patterns come before the silence phrases. A silence phrase
// such as "No dialogue" cuts from that phrase onward, so if it ran first, the speaking patterns
// would no longer find the "no dialogue" they need and the first half of the sentence would stay
// behind.
const std::vector<Cleanup> CLEANUPS = [] {
  const unsigned I = Regex::IGNORECASE;
  std::vector<Cleanup> t;
  auto lip = [&](const std::string& p, unsigned flags) { t.push_back({Regex(Regex::first_use, p, flags), ""}); };
  // The time range is spelled out because its full stops are outside the sentence class. "At
  // 0.0-3.5 seconds, S1's lips move naturally." goes as a whole, with no leftover "At 0.0-3.5
  // seconds,".
  lip(R"(At\s+[\d.]+\-[\d.]+\s+seconds?,\s*(?:the speaking character\'s?|<Subject\s*\d+>\'s?|S\d+\'s?)\s+lips\s+move\s+naturally)" NLB
      R"(*\.?)" EOL,
      I);
  lip(AT_SENTENCE_START "(?>" NLB R"(*?lips\s+move\s+naturally))" NLB R"(*?speaking\s+ONLY)" NLB
      R"(*\.?)" EOL,
      I);
  lip(R"([Tt]he character ONLY speaks the exact dialogue specified in the (?:\[zh\]|<d>)\s*tags?\s*\([^)]*no dialogue[^)]*\)\.?)" EOL,
      Regex::NONE);
  // Wider than the pattern above: any words may stand between "specified" and the bracket. This
  // catches the sentence after normalize_tags has turned "[zh] tags" into "Chinese dialogue tags".
  lip(R"([Tt]he character ONLY speaks the exact dialogue specified)" NLB
      R"(*?\([^)]*no dialogue[^)]*\)\.?)" EOL,
      Regex::NONE);
  lip(AT_SENTENCE_START "(?>" NLB R"(*?\b(?:speaks?|speaking)\b))" NLB R"(*?\bno dialogue\b)" NLB
      R"(*\.?)" EOL,
      I);
  lip(AT_SENTENCE_START "(?>" NLB R"(*?\b(?:speaks?|speaking)\b))" NLB
      R"(*?\bother characters remain silent\b)" NLB R"(*\.?)" EOL,
      I);
  // Silence sentences: each up to its full stop or line break.
  const char* silence[] = {
      "All characters'? lips remain completely closed", "No one speaks a single word",
      "No mouth movements",  "No dialogue",
      "No ad-libbed sounds", "Absolutely no speech of any kind",
      "All characters are completely silent", "lips remain closed",
      "no dialogue is spoken", "absolutely no speech",
      "其他角色保持沉默", "嘴唇闭合不说话",
      "本镜头无对白"};
  // The match starts at the phrase itself, so words before it in the sentence stay. It becomes a
  // blank rather than nothing, which keeps the neighbouring words apart; clean_without_dialogue
  // collapses the extra blanks at the end.
  for (const char* s : silence) t.push_back({Regex(Regex::first_use, std::string(s) + R"([^.。\r\n]*[.。]?)", I), " "});
  return t;
}();

#undef NLB
#undef EOL
#undef AT_SENTENCE_START

bool nonempty(const Json& v) { return truthy(v); }

std::string text_or_empty(const Json& v) {
  if (!truthy(v)) return "";
  return v.is_string() ? v.get<std::string>() : as_text(v);
}

// A missing or non-numeric time reads as 0, so an entry with neither time can never end after it
// starts and has_valid_line does not count it.
double seconds(const Json& entry, const char* key) {
  const Json& v = jget(entry, key);
  return v.is_number() ? v.get<double>() : 0.0;
}

// An empty or null `dialogue_in_video` does not hide `dialogue`; the second key is used whenever
// the first holds nothing.
Json dialogue_of(const Json& shot) {
  if (nonempty(jget(shot, "dialogue_in_video"))) return shot["dialogue_in_video"];
  if (nonempty(jget(shot, "dialogue"))) return shot["dialogue"];
  return Json::array();
}

// One entry with a speaker and an end after its start is enough; equal times do not count. The
// line text is not looked at here, so a shot can pass with empty lines, and inject then returns
// false.
bool has_valid_line(const Json& dlg) {
  if (!dlg.is_array()) return false;
  for (const Json& d : dlg)
    if (d.is_object() && nonempty(jget(d, "speaker")) &&
        seconds(d, "end_sec") > seconds(d, "start_sec"))
      return true;
  return false;
}

void store_prompt(Json& shot, const std::string& text, Twins* twins) {
  if (twins)
    twins->set(shot, "video_prompt", text);
  else
    shot["video_prompt"] = text;
}

std::string shot_label(const Json& shot) {
  return shot.contains("shot_id") ? py::str(shot["shot_id"]) : "?";
}

// Turns old tags into new ones and rewrites the remaining [zh] marks as plain words. Finished tags
// sit behind placeholders meanwhile, since the last substitution would otherwise change the [zh]
// inside them.
std::string normalize_tags(const std::string& text) {
  ZhTagPass pass;
  auto protect = [&](const Match& m) { return pass.protect_zh_stg(m); };
  std::string t = PROTECT_RE.sub(protect, text);
  t = OLD_TAG_RE.sub([&](const Match& m) { return pass.old_to_new_stg(m); }, t);
  // Protects a second time, so that any new-style tag written by the conversion above is also held
  // back from the two rewrites below.
  t = PROTECT_RE.sub(protect, t);
  // Must come before the bare mark: "[zh]tags" without a blank would otherwise become "Chinese
  // dialoguetags".
  t = ZH_TAGS_WORD_RE.sub("Chinese dialogue tags", t);
  t = ZH_MARK_RE.sub("Chinese dialogue", t);
  for (size_t i = 0; i < pass.zh_ph.size(); ++i)
    t = utf8::replace(t, ZhTagPass::placeholder(i), pass.zh_ph[i]);
  return t;
}

std::string clean_without_dialogue(std::string t) {
  // Tags survive only when the prompt both mentions a voiceover and holds a new-style tag. The lip
  // and silence sentences are removed in either case.
  const bool vo_keep = VOICEOVER_RE.test(t) && NEW_TAG_OPEN_RE.test(t);
  if (!vo_keep) {
    t = NEW_ZH_TAG_RE.sub("", t);
    t = OLD_TAG_ANY_RE.sub("", t);
    t = PROTECT_RE.sub("", t);
  }
  for (const Cleanup& c : CLEANUPS) t = c.re.sub(c.repl, t);
  // Comes last because it also turns line breaks into blanks, and the cleanup patterns need those
  // to see where a sentence ends. The cleaned prompt is therefore a single line.
  return utf8::strip(WS_RE.sub(" ", t));
}

// Looks for the first 12 characters of `a` anywhere in `b`, not just at its start. An empty `a`
// would match everything, so reconcile skips empty texts before calling.
bool prefix_match(const std::string& a, const std::string& b) {
  return b.find(utf8::head(a, 12)) != std::string::npos;
}

std::string entry_line(const Json& d) { return utf8::strip(text_or_empty(jget(d, "line"))); }

// Rewrites tags to the lines of `dlg`; returns the edited text.
std::string reconcile(const std::string& vp_text, const std::vector<ZhTag>& tags,
                      const Json& dlg, int64_t& reconciled) {
  // Works in two passes: tags and entries are first paired by their text, then the leftovers by
  // their order. Edits are only collected on the way and applied at the end, because the tag
  // positions refer to the unedited text.
  std::vector<bool> tag_done(tags.size(), false);
  std::vector<bool> dlg_done(dlg.is_array() ? dlg.size() : 0, false);
  std::vector<std::pair<size_t, std::string>> rewrites;  // tag index, line
  for (size_t ti = 0; ti < tags.size(); ++ti) {
    const std::string content = normalize_zh_content(tags[ti].content);
    if (content.empty()) continue;
    for (size_t di = 0; di < dlg_done.size(); ++di) {
      // An entry serves one tag only, so two tags with the same text take two entries, in list
      // order.
      if (dlg_done[di] || !dlg[di].is_object()) continue;
      const std::string line = entry_line(dlg[di]);
      const std::string norm = normalize_zh_content(line);
      if (norm.empty()) continue;
      // Tested both ways because either side may be cut short: for a tag "abc" and a line "abcdef"
      // only the second test succeeds.
      if (!prefix_match(norm, content) && !prefix_match(content, norm)) continue;
      // A matched tag is rewritten when normalising changes its text or when it differs from the
      // line; an exact match is left alone and not counted.
      if (tags[ti].content != content || content != norm) {
        rewrites.emplace_back(ti, line);
        ++reconciled;
      }
      // Set even when nothing is rewritten, which keeps the leftover pass below from giving a
      // correct tag another line.
      tag_done[ti] = true;
      dlg_done[di] = true;
      break;
    }
  }
  std::vector<size_t> remain;
  for (size_t di = 0; di < dlg_done.size(); ++di)
    if (!dlg_done[di] && dlg[di].is_object()) remain.push_back(di);
  size_t next = 0;
  for (size_t ti = 0; ti < tags.size(); ++ti) {
    // Once the entries run out, the remaining tags keep their text.
    if (tag_done[ti] || next >= remain.size()) continue;
    // The entry is used up before its line is checked. With leftover lines "" and "B" and two free
    // tags, the first tag stays as it is and the second gets "B".
    const std::string line = entry_line(dlg[remain[next++]]);
    if (line.empty()) continue;
    rewrites.emplace_back(ti, line);
    ++reconciled;
  }
  // From the last tag to the first, so the earlier offsets still hold.
  std::sort(rewrites.begin(), rewrites.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string out = vp_text;
  for (const auto& [ti, line] : rewrites)
    out = replace_zh_tag_content(out, tags[ti].full, line, tags[ti].fmt, tags[ti].pos);
  return out;
}

std::string one_decimal(const Json& v) {
  return v.is_number() ? py::fixed(v.get<double>(), 1) : py::str(v);
}

// The next free speaker number: a text with (S1) and (S3) gives 4, a text without marks gives 1.
int64_t narrator_mark(const std::string& text) {
  int64_t top = 0;
  for (const Match& m : SPEAKER_MARK_RE.finditer(text)) {
    try {
      top = std::max<int64_t>(top, std::stoll(m.group(1)));
    } catch (const std::exception&) {
      // a number too long to read counts as none
    }
  }
  return top + 1;
}

// Injects the lines; false when no line was written.
bool inject(Json& shot, const std::string& vp_text, const Json& dlg, Twins* twins) {
  // `parts` holds the sentences written into the prompt. `parts_en` holds the lip sentences
  // without their tags for the duration helper, and a narrator's line adds nothing to it.
  std::vector<std::string> parts, parts_en;
  const std::string nar = std::to_string(narrator_mark(vp_text));
  std::string sub_name, sub_tag;
  if (auto m = SUBJECT_DEF_RE.search(vp_text)) {
    sub_name = m->group(2);
    sub_tag = " (<Subject " + m->group(1) + ">)";
  }
  for (const Json& d : dlg) {
    if (!d.is_object()) continue;
    const std::string speaker = utf8::strip(jget(d, "speaker").is_null() ? "" : py::str(d["speaker"]));
    const std::string line = utf8::strip(jget(d, "line").is_null() ? "" : py::str(d["line"]));
    if (line.empty()) continue;
    // The time prefix needs both ends; with 0 and 3.5 it reads "At 0.0-3.5 seconds, ".
    const bool timed = !jget(d, "start_sec").is_null() && !jget(d, "end_sec").is_null();
    const std::string prefix =
        timed ? "At " + one_decimal(d["start_sec"]) + "-" + one_decimal(d["end_sec"]) + " seconds, "
              : "";
    // All narrator lines of a shot share the one number worked out before the loop. The closing
    // sentence names the first defined subject, or the visible characters in general when none is
    // defined.
    if (is_narrator(Json(speaker))) {
      const std::string closing =
          sub_name.empty()
              ? "While the voiceover plays, any visible characters' lips remain completely closed."
              : "While the voiceover plays, " + sub_name + sub_tag + " keeps still and " + sub_name +
                    "'s lips remain completely closed.";
      parts.push_back(prefix + speaker + " (S" + nar +
                      ") says in an off-screen voiceover: <d>[Chinese] " + line + "</d> " + closing);
      print("旁白官方句式注入: speaker=" + speaker + " (S" + nar + ") | 台词:" + utf8::head(line, 12));
    } else {
      // With its full stop: the duration helper joins the sentences by blanks.
      parts_en.push_back(prefix + speaker + "'s lips move naturally.");
      parts.push_back(prefix + speaker + "'s lips move naturally. <d>[Chinese] " + line + "</d>");
    }
  }
  if (parts.empty()) return false;
  const std::string joined = utf8::join(parts, " ");
  std::string out;
  size_t cut = std::string::npos;
  // The sentences go in front of the first line after the shot header that starts with "[", so
  // they stay inside that shot's block. Without a header or such a line they are appended at the
  // end.
  if (auto h = SHOT_HEADER_RE.search(vp_text)) cut = vp_text.find("\n[", h->byte_end());
  if (cut != std::string::npos)
    out = utf8::rstrip(vp_text.substr(0, cut)) + "\n" + joined + "\n" + utf8::lstrip(vp_text.substr(cut));
  else
    out = utf8::rstrip(vp_text) + "\n" + joined;
  out = inject_en_dialogue_into_duration(out, parts_en);
  store_prompt(shot, out, twins);
  print("V6.3 对白注入: " + shot_label(shot) + " 注入" +
        std::to_string(dlg.is_array() ? dlg.size() : 0) + "条对白标签");
  return true;
}

}  // namespace

// Sends a shot down one of three ways: cleaning when no entry is valid, injection when there are
// lines but no tags, reconciling when there are both. A shot that is no record or has an empty
// prompt is left untouched.
void document_dialogue_pass(Json& shot, DialogueCounters& counters, Twins* twins) {
  if (!shot.is_object()) return;
  const std::string raw = text_or_empty(jget(shot, "video_prompt"));
  if (raw.empty()) return;
  const Json dlg = dialogue_of(shot);
  const std::string text = normalize_tags(raw);
  if (!has_valid_line(dlg)) {
    store_prompt(shot, clean_without_dialogue(text), twins);
    print("V6.3.2 无对白镜头上游清理完成: " + shot_label(shot) + " (静默锁由pipeline终检统一追加)");
    return;
  }
  const std::vector<ZhTag> tags = find_all_zh_tags(text);
  // `injected` counts shots, while `reconciled` counts single tags.
  if (tags.empty()) {
    if (inject(shot, text, dlg, twins)) ++counters.injected;
    return;
  }
  const std::string edited = reconcile(text, tags, dlg, counters.reconciled);
  if (edited != text) store_prompt(shot, edited, twins);
}

// Returns an empty text when neither counter moved, so the caller can tell that there is nothing
// to report.
std::string dialogue_pass_report(const DialogueCounters& c) {
  std::vector<std::string> parts;
  if (c.reconciled > 0)
    parts.push_back("对账修正" + std::to_string(c.reconciled) + "处对白标签内容与dialogue_in_video.line不一致");
  if (c.injected > 0)
    parts.push_back("为" + std::to_string(c.injected) + "个镜头注入H3官方<d>[Chinese]台词标签（原video_prompt缺标签）");
  if (parts.empty()) return "";
  return "✅ H3台词对账完成：" + utf8::join(parts, "；");
}

}  // namespace orvane::stages::attempt
