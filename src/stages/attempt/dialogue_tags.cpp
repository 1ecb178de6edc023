// Dialogue tags of video prompts: listing them, writing a line into one in canonical form,
// parking tags behind placeholders, and English lip-sync sentences in the Duration section.
#include <string>
#include <vector>

#include "base/utf8.h"
#include "stages/attempt/video_prompt_text.h"
#include "stages/parse/text_rules.h"

namespace orvane::stages {

namespace {

// Group 1 holds the line of the [zh]...[/zh] form, group 2 that of the <d>[zh] or <d>[Chinese]
// form. The lazy groups stop at the first closing tag, so two tags in a row stay two matches.
const Regex ZH_TAG_RE(Regex::first_use, textrules::with_spaces(R"((?:\[zh\](.*?)\[/zh\]|<d>\s*\[(?:zh|Chinese)\]\s*(.*?)\s*</d>))"),
                      Regex::DOTALL);
const Regex NO_SENTENCE_RE(Regex::first_use, textrules::with_spaces(R"(\.\s+No\s+)"));
const Regex SENTENCE_END_RE(Regex::first_use, textrules::with_spaces(R"((?<=[.!?])\s)"));

const char* const kCanonicalOpen = "<d>[Chinese] ";
const char* const kCanonicalClose = "</d>";
const char* const kDurationHeader = "[Duration]";
const char* const kLipSyncHeader = "[Lip-Sync Timing Instruction — NOT spoken dialogue]";

// Latin letters (ASCII and the Latin-1 / Latin Extended-A and -B letters) and ASCII digits.
bool latin_alnum(char32_t c) {
  // The two code points left out of the range below are the multiplication and division signs,
  // which sit among the Latin-1 letters.
  if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9')) return true;
  return c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7;
}

std::string canonical(std::string_view content) {
  return kCanonicalOpen + normalize_zh_content(content) + kCanonicalClose;
}

}  // namespace

// The positions are byte offsets into vp_text, the unit replace_zh_tag_content expects. They hold
// only for this text: replacing one tag can shift those after it.
std::vector<ZhTag> find_all_zh_tags(std::string_view vp_text) {
  std::vector<ZhTag> tags;
  for (const Match& m : ZH_TAG_RE.finditer(vp_text)) {
    ZhTag t;
    t.full = m.group(0);
    const bool new_form = utf8::starts_with(t.full, "<d");
    t.content = m.group(new_form ? 2 : 1);
    t.fmt = new_form ? "new" : "old";
    t.pos = static_cast<size_t>(m.byte_start());
    tags.push_back(std::move(t));
  }
  return tags;
}

// Drops white space except between two Latin letters or digits, where a run shrinks to one space:
// "你 好  OK  go" becomes "你好OK go".
std::string normalize_zh_content(std::string_view s) {
  const std::u32string cps = utf8::decode(utf8::strip(s));
  std::u32string out;
  out.reserve(cps.size());
  for (size_t i = 0; i < cps.size();) {
    if (!utf8::is_space(cps[i])) {
      out.push_back(cps[i++]);
      continue;
    }
    size_t j = i;
    while (j < cps.size() && utf8::is_space(cps[j])) ++j;
    // Stripped, so a run always has a character on each side.
    if (latin_alnum(cps[i - 1]) && latin_alnum(cps[j])) out.push_back(U' ');
    i = j;
  }
  return utf8::encode(out);
}

// Writes the new line in canonical form whichever form the old tag had. If the old tag is not
// found, the text comes back unchanged.
std::string replace_zh_tag_content(std::string_view vp_text, std::string_view old_full_match,
                                   std::string_view new_content, std::string_view /*fmt*/,
                                   std::optional<size_t> pos) {
  size_t at = std::string_view::npos;
  // The position decides between identical tags. Once it no longer fits, the first occurrence is
  // taken; the size test comes first because substr throws past the end.
  if (pos && *pos <= vp_text.size() && vp_text.substr(*pos, old_full_match.size()) == old_full_match) at = *pos;
  else at = vp_text.find(old_full_match);
  if (at == std::string_view::npos) return std::string(vp_text);
  std::string out(vp_text.substr(0, at));
  out += canonical(new_content);
  out += vp_text.substr(at + old_full_match.size());
  return out;
}

std::string inject_en_dialogue_into_duration(std::string_view vp_text,
                                             const std::vector<std::string>& inject_parts_en) {
  if (inject_parts_en.empty()) return std::string(vp_text);
  const std::string en_text = utf8::join(inject_parts_en, " ");
  const size_t header = vp_text.find(kDurationHeader);
  if (header == std::string_view::npos)
    return utf8::rstrip(vp_text) + "\n\n" + kLipSyncHeader + "\n" + en_text;

  const size_t body = header + std::string_view(kDurationHeader).size();
  // Cut at the next header, so a sentence end in a later section cannot attract the insertion.
  const std::string_view section = vp_text.substr(body, section_end(vp_text, body) - body);
  size_t at = body;
  std::string insert = "\n" + en_text;
  if (const auto m = NO_SENTENCE_RE.search(section)) {
    // Goes right after the full stop: "He walks. No cuts." with "Hi." becomes "He walks. Hi. No
    // cuts."
    at = body + static_cast<size_t>(m->byte_start()) + 1;
    insert = " " + en_text;
  } else if (const auto w = SENTENCE_END_RE.search(section)) {
    // Otherwise the text follows the first sentence, and with no sentence end it stays directly
    // under the header.
    at = body + static_cast<size_t>(w->byte_end());
    insert = en_text + " ";
  }
  std::string out(vp_text.substr(0, at));
  out += insert;
  out += vp_text.substr(at);
  return out;
}

std::string ZhTagPass::protect_zh_stg(const Match& m) {
  // The saved tag's index in zh_ph is the number in its placeholder, so the list must keep its
  // order until the tags are put back.
  zh_ph.push_back(m.group(0));
  return placeholder(zh_ph.size() - 1);
}

std::string ZhTagPass::old_to_new_stg(const Match& m) const { return canonical(m.group(1)); }

std::string ZhTagPass::placeholder(size_t index) {
  // Built piece by piece because a C string literal would end at the NUL. The closing NUL keeps
  // placeholder 1 from matching the start of placeholder 12.
  std::string p(1, '\0');
  p += "ZHSTG";
  p += std::to_string(index);
  p.push_back('\0');
  return p;
}

}  // namespace orvane::stages
