// The scene and character prompt sanitizers, the character negative, the declared-style
// test of a clip prompt and the shared "NOT" remover.
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "production/payload/payload_builder.h"

namespace orvane::production {

// Entries are matched as plain substrings of a lower-cased clause, so English entries must be
// lower case and a short one also hits inside longer words ("man" in "woman"). Keep the array size
// equal to the number of entries: a size that is too large fills the rest with empty views, which
// are found in any text, and then every clause that reaches the person test would be dropped.
const std::array<std::string_view, 96> SCENE_PERSON_KEYWORDS = {
    "人物", "男人", "女人", "角色", "裸体", "赤身", "男女", "交缠", "肌肤", "躯体", "肌肉", "身体",
    "男孩", "女孩", "少女", "少年", "女子", "男子", "帅哥", "美女", "老人", "小孩", "儿童", "婴儿",
    "客人", "路人", "行人", "群像", "群众", "服务员", "店员", "员工", "医生", "护士", "警察", "老师",
    "学生", "工人", "老板", "店主", "侍者", "厨师", "保安", "司机", "军警", "导购", "收银员", "快递员",
    "外卖员", "脸", "面部", "表情", "眼神", "嘴角", "眉头", "手臂", "手掌", "手指", "胸", "背",
    "腰", "拥抱", "亲吻", "微笑", "凝视", "对视",
    "people", "person", "human", "character", "figure", "man", "woman", "boy", "girl", "child",
    "crowd", "pedestrian", "face", "body", "naked", "nude", "muscle", "waiter", "waitress", "staff",
    "employee", "officer", "chef", "guard", "driver", "worker", "teacher", "student", "doctor", "nurse"};

// Clauses with these phrases are dropped because sanitize_scene_prompt adds its own fixed head and
// tail saying the same. Without the list, "no people" would reach the person test and be logged as
// a deleted person clause.
const std::array<std::string_view, 14> SCENE_SKIP_PATTERNS = {
    "no text", "no words", "no letters", "no watermark", "no subtitles", "无文字", "无水印",
    "无字母", "无字", "no people", "empty scene", "unoccupied", "无人", "空场景"};

const std::string_view SCENE_NEGATIVE =
    "people, person, human, character, figure, man, woman, boy, girl, child, crowd, pedestrian, face, body, "
    "naked, nude";

// The row order must stay the same as in CHARACTER_STYLE_NEGATIVE, since one index from style_row
// reads both tables, and kGuidePatterns is built in this order too. The text before the first
// comma doubles as the marker that tells whether a prompt already carries the guide, so it should
// be distinctive.
const std::array<std::pair<std::string_view, std::string_view>, 11> CHARACTER_STYLE_PREFIX = {{
    {"realistic",
     "photorealistic character design sheet, three equal columns triptych layout, front view side view back "
     "view, exactly 3 panels, east asian facial features"},
    {"cinematic",
     "cinematic character design sheet, three equal columns triptych layout, front view side view back view, "
     "exactly 3 panels, dramatic lighting, east asian facial features"},
    {"anime",
     "anime character design sheet, three equal columns triptych layout, front view side view back view, "
     "exactly 3 panels, anime style, cel shading, clean lineart, consistent character design"},
    {"3d_render",
     "3D character model sheet, three equal columns triptych layout, front view side view back view, exactly 3 "
     "panels, octane render, consistent 3D model"},
    {"watercolor",
     "character reference illustration, watercolor character design sheet, three equal columns triptych "
     "layout, front view side view back view, exactly 3 panels, soft colors, consistent character"},
    {"oil_painting",
     "character reference illustration, oil painting character design sheet, three equal columns triptych "
     "layout, front view side view back view, exactly 3 panels, impasto brushstrokes, canvas texture, rich "
     "pigments, consistent character"},
    {"chinese_ink",
     "character reference illustration, chinese ink painting character design sheet, three equal columns "
     "triptych layout, front view side view back view, exactly 3 panels, ink wash style, watercolor medium, "
     "brush strokes, negative space, consistent character"},
    {"illustration",
     "character reference illustration, stylized digital illustration character design sheet, three equal "
     "columns triptych layout, front view side view back view, exactly 3 panels, 2D-animated aesthetic, clean "
     "lines, rich colors, hand-drawn quality, consistent character design"},
    {"cyberpunk",
     "character design sheet, cyberpunk style, three equal columns triptych layout, front view side view back "
     "view, exactly 3 panels, neon-lit futuristic fashion, deep purple and cyan LED accents, east asian facial "
     "features, consistent character"},
    {"dark_myth_3d",
     "dark Chinese mythology fantasy character design sheet, Guofeng 3D, three equal columns triptych layout, "
     "front view side view back view, exactly 3 panels, photorealistic dark fantasy 3D render, deep teal and "
     "charcoal palette with crimson accents, UE5 cinematic rendering quality, consistent character"},
    {"xianxia_3d",
     "xianxia fantasy character design sheet, Guofeng 3D, three equal columns triptych layout, front view side "
     "view back view, exactly 3 panels, film-grade xianxia texture, luminous spiritual energy, bright ethereal "
     "lighting with jade and gold accents, consistent character"},
}};

// Keys and order mirror CHARACTER_STYLE_PREFIX. The first item, without its "NOT", is the marker
// that shows whether this negative is already in a prompt, for example "3d render" for
// "realistic".
const std::array<std::pair<std::string_view, std::string_view>, 11> CHARACTER_STYLE_NEGATIVE = {{
    {"realistic",
     "NOT 3D render, NOT CGI, NOT cartoon, NOT anime, NOT illustration, NOT pixar, NOT chibi, NOT 3d model, NOT "
     "plastic skin, NOT doll, NOT figurine, NOT action figure, NOT stylized, NOT cel shading, NOT toon shading"},
    {"cinematic",
     "NOT 3D render, NOT CGI, NOT cartoon, NOT anime, NOT illustration, NOT pixar, NOT chibi, NOT 3d model, NOT "
     "plastic skin, NOT doll, NOT figurine, NOT action figure, NOT stylized, NOT cel shading, NOT flat lighting"},
    {"anime",
     "NOT photorealistic, NOT real photo, NOT photograph, NOT 3D render, NOT CGI, NOT watercolor, NOT oil "
     "painting, NOT live action, NOT realistic, NOT pixar, NOT chibi, NOT plastic skin, NOT doll, NOT figurine, "
     "NOT photo realistic"},
    {"3d_render",
     "NOT photorealistic, NOT real photo, NOT photograph, NOT anime, NOT cel shading, NOT watercolor, NOT oil "
     "painting, NOT hand drawn, NOT sketch, NOT illustration, NOT live action, NOT cartoon, NOT chibi"},
    {"watercolor",
     "NOT photorealistic, NOT real photo, NOT photograph, NOT 3D render, NOT CGI, NOT anime, NOT cel shading, "
     "NOT oil painting, NOT digital art, NOT sharp edges, NOT pixar, NOT chibi, NOT plastic skin"},
    {"oil_painting",
     "NOT photorealistic, NOT real photo, NOT photograph, NOT 3D render, NOT CGI, NOT anime, NOT cel shading, "
     "NOT watercolor, NOT digital art, NOT sharp edges, NOT pixar, NOT chibi"},
    {"chinese_ink",
     "NOT photorealistic, NOT real photo, NOT photograph, NOT 3D render, NOT CGI, NOT anime, NOT cel shading, "
     "NOT oil painting, NOT digital art, NOT render, NOT full color saturation, NOT pixar, NOT chibi"},
    {"illustration",
     "NOT photorealistic, NOT real photo, NOT photograph, NOT 3D render, NOT CGI, NOT watercolor, NOT oil "
     "painting, NOT chinese ink painting, NOT live action, NOT plastic 3D shading, NOT pixar, NOT chibi, NOT "
     "plastic skin"},
    {"cyberpunk",
     "NOT watercolor, NOT oil painting, NOT chinese ink painting, NOT sketch, NOT hand drawn, NOT low "
     "saturation, NOT pastel colors, NOT muted colors, NOT daylight scene, NOT pixar, NOT chibi"},
    {"dark_myth_3d",
     "NOT photorealistic real photo, NOT photograph, NOT anime, NOT cel shading, NOT watercolor, NOT oil "
     "painting, NOT chinese ink flat wash, NOT 2D flat style, NOT bright pastel colors, NOT cute chibi style, "
     "NOT pixar"},
    {"xianxia_3d",
     "NOT photorealistic real photo, NOT photograph, NOT anime, NOT cel shading, NOT watercolor, NOT oil "
     "painting, NOT 2D flat style, NOT dark gloomy horror atmosphere, NOT cyberpunk neon, NOT rust and decay "
     "textures, NOT pixar, NOT chibi"},
}};

// Row 0 is also the row style_row falls back to, so the default and the fallback agree as long as
// "realistic" stays first.
const std::string_view CHARACTER_STYLE_NEGATIVE_DEFAULT = CHARACTER_STYLE_NEGATIVE[0].second;

// Compared with the whole lower-cased style name. An unknown style gets the texts of row 0 but is
// not in this list, so it skips the 3D trigger step and the east asian addition.
const std::array<std::string_view, 4> CHARACTER_REALISTIC_STYLES = {"", "cinematic", "cyberpunk", "realistic"};

// Must be lower case, because the search runs on lower-cased text. remove_multi_person_triggers
// takes them in this order, each one working on the text the earlier ones left.
const std::array<std::string_view, 35> CHARACTER_MULTI_PERSON_TRIGGERS = {
    "multiple angles", "various angles", "different angles", "many people", "multiple people",
    "group of people", "group photo", "several persons", "lineup of people", "different persons",
    "6 views", "4 views", "8 views", "nine views", "six views",
    "5 views", "7 views", "twelve angles", "ten views", "quarter view",
    "three-quarter view", "overview", "top-down view", "close-up view", "closeup",
    "close up", "extra panels", "different views", "many angles", "turnaround",
    "casting photo", "reference photos grid", "portrait shots close ups", "multiple views", "extra angles"};

// An empty second value means the trigger is removed instead of replaced. Rows are applied in
// order to the result of the previous row, so a replacement that contains a later trigger would be
// rewritten again. kTriggerPatterns uses the same row index.
const std::array<std::pair<std::string_view, std::string_view>, 8> CHARACTER_3D_TRIGGERS_REALISTIC_ONLY = {{
    {"character sheet", "photorealistic character reference photo, real person turnaround"},
    {"character turnaround", "real person turnaround, live-action casting photo"},
    {"reference sheet", "reference photo, live-action casting photo"},
    {"model sheet", "real person reference photo"},
    {"3d render", ""},
    {"cgi", ""},
    {"pixar", ""},
    {"chibi", ""},
}};

// Contains "single person", the phrase sanitize_character_prompt looks for before it inserts this
// text, so rewording it could make the block be inserted twice.
const std::string_view CHARACTER_SINGLE_PERSON_TERMS =
    "single person, one person only, same person three times, identical face identical clothes";
const std::string_view CHARACTER_3_VIEW_TERMS =
    "front view side view back view exactly 3 panels, three equal columns triptych layout, side by side left to "
    "right";
// "NOT multiple people" is the marker tested before this text is appended; keep that item if the
// list changes.
const std::string_view CHARACTER_MULTI_PERSON_NEGATIVE =
    "NOT multiple people, NOT group photo, NOT 4 views, NOT 6 views, NOT different persons, NO extra figures, "
    "NOT lineup, NOT crowd, NOT duplicate people";

namespace {

// Used for a blank prompt and also when no clause is left after the cleaning.
constexpr std::string_view kEmptyScene = "empty scene, no people, unoccupied, no text, no words";
// Together with kSceneTail this gives results that start with "empty scene," and end with "no
// text, no words", which is the shape the early return in sanitize_scene_prompt recognises.
// Changing either end breaks that, and a second pass would then take the prompt apart again.
constexpr std::string_view kSceneHead = "empty scene, ";
constexpr std::string_view kSceneTail = ", no people, unoccupied, no text, no words";
// Stripped from the end of a prompt before ", ..." is appended, so that no doubled punctuation
// appears at the join.
constexpr std::string_view kTrailingMarks = " ,.;，。；";

// A run of marks counts as one break, and both full-width and ASCII punctuation split a clause.
const Regex kSceneSeparator(Regex::first_use, "[，,；;。.：:、\\n]+");
// The word boundary keeps words such as "knot" intact, and the required white space means a "not"
// at the very end stays. Mixed case "Not" is not matched.
const Regex kNotWord(Regex::first_use, R"(\b(?:NOT|not|NO|no)\s+)");
const Regex kStyleLabel(Regex::first_use, R"(detailed_description\s*[:：])");

// The five comma clean-ups, in order.
const Regex kDoubleComma(Regex::first_use, R"(\s*,\s*,+)");
// Runs after the doubled commas are merged, so one leading comma is all it has to deal with in ",,
// a".
const Regex kLeadComma(Regex::first_use, R"(^\s*,\s*)");
const Regex kTrailComma(Regex::first_use, R"(,\s*$)");
// White space includes line breaks, so an empty line inside a prompt becomes one space.
const Regex kSpaceRun(Regex::first_use, R"(\s{2,})");
// Needs white space after the comma: "a , b" becomes "a, b", while "a,b" is left alone.
const Regex kCommaSpace(Regex::first_use, R"(\s*,\s+)");

// Looked up as substrings of lower-cased text, so entries must be lower case and the array size
// must match the list; an empty filler entry would make any labelled prompt count as styled.
constexpr std::array<std::string_view, 23> kStyleKeywords = {
    "style", "photorealistic", "cinematic", "anime", "cartoon", "3d render", "3d_render", "cgi",
    "watercolor", "oil painting", "illustration", "sketch", "cel shading", "ink-wash", "pixar", "ink painting",
    "cyberpunk", "guofeng", "xianxia", "chinese mythology", "dark fantasy", "black myth", "wukong"};

// An empty `part` is found in any text, so callers and tables must not pass one by accident.
bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Per 3D trigger: any case; negated mention; bare mention.
struct TriggerPatterns {
  // Has no letter boundaries, so it also matches inside a longer word such as "character sheets".
  Regex any_case;
  // Takes the separator before the negation into the match; replace_3d_triggers puts a comma back
  // when the match began with one.
  Regex negated;
  // Letters on either side block the match, but digits and punctuation do not.
  Regex bare;
};

// One entry per table row in table order, because replace_3d_triggers pairs pattern and row by
// index.
std::vector<TriggerPatterns> build_trigger_patterns() {
  std::vector<TriggerPatterns> out;
  for (const auto& row : CHARACTER_3D_TRIGGERS_REALISTIC_ONLY) {
    const std::string esc = regex_escape(row.first);
    // The trigger text is escaped first, so that a character with a meaning in regular expressions
    // would be matched literally.
    out.push_back({Regex(Regex::first_use, esc, Regex::IGNORECASE),
                   Regex(Regex::first_use, R"((?:^|[\s,;])\s*(?:NOT|not|NO|no)\s+)" + esc + "(?![a-zA-Z])",
                         Regex::IGNORECASE),
                   Regex(Regex::first_use, "(?<![a-zA-Z])" + esc + "(?![a-zA-Z])", Regex::IGNORECASE)});
  }
  return out;
}

// Per art style (table order): the guide phrase with up to as many following items as the
// guide text has commas.
std::vector<Regex> build_guide_patterns() {
  std::vector<Regex> out;
  for (const auto& row : CHARACTER_STYLE_PREFIX) {
    // The comma count limits how much is removed with the phrase. The "realistic" guide has 4
    // commas, so its first item and up to 4 following comma-separated items go, whatever those
    // items say. Adding an item to a guide text widens this reach by one.
    const auto commas = std::count(row.second.begin(), row.second.end(), ',');
    const size_t comma = row.second.find(',');
    const std::string first = utf8::strip(utf8::lower(row.second.substr(0, comma)));
    out.emplace_back(Regex::first_use, "(?<![a-zA-Z])" + regex_escape(first) + R"((?:\s*,\s*[^,]*){0,)" + std::to_string(commas) + "}",
                     Regex::IGNORECASE);
  }
  return out;
}

// Built during static initialisation from tables defined earlier in this file, which guarantees
// that the tables are ready. Keep both definitions below the tables and the regex constants.
const std::vector<TriggerPatterns> kTriggerPatterns = build_trigger_patterns();
const std::vector<Regex> kGuidePatterns = build_guide_patterns();

// Clean-ups 1 to `upto` (1-based, inclusive).
std::string comma_cleanups(std::string text, int upto = 5) {
  // The order matters, since each step relies on the one before. ", , a, " becomes ", a, " after
  // step 1, "a, " after step 2 and "a" after step 3.
  text = kDoubleComma.sub(",", text);
  if (upto >= 2) text = kLeadComma.sub("", text);
  if (upto >= 3) text = kTrailComma.sub("", text);
  if (upto >= 4) text = kSpaceRun.sub(" ", text);
  // A call with `upto` 4 stops before this, so a space in front of a comma may remain.
  if (upto >= 5) text = kCommaSpace.sub(", ", text);
  return text;
}

// Row of the style in the two style tables; 0 ("realistic") for a style that is not a key.
size_t style_row(std::string_view style) {
  // An exact comparison, so callers strip and lower-case the style first.
  for (size_t i = 0; i < CHARACTER_STYLE_PREFIX.size(); ++i)
    if (CHARACTER_STYLE_PREFIX[i].first == style) return i;
  return 0;
}

// The first comma-separated item, stripped and lower-cased.
std::string first_item_lower(std::string_view text) {
  // Without a comma, find gives npos and substr then takes the whole text.
  const size_t comma = text.find(',');
  return utf8::strip(utf8::lower(text.substr(0, comma)));
}

// First item of a "NOT ..." negative without its leading n/o/t/space characters.
std::string negative_first(std::string_view style_neg) {
  std::string first = first_item_lower(style_neg);
  // Strips a set of characters, not the word "not". "not 3d render" gives "3d render", but an item
  // like "not toon shading" would shrink to "shading". The first item of each negative should
  // therefore not begin with n, o or t after its "NOT".
  return utf8::lstrip(first, "not ");
}

bool any_multi_person_trigger(std::string_view lowered) {
  return std::any_of(CHARACTER_MULTI_PERSON_TRIGGERS.begin(), CHARACTER_MULTI_PERSON_TRIGGERS.end(),
                     [&](std::string_view t) { return has(lowered, t); });
}

bool ends_with(const std::u32string& s, std::u32string_view tail) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::u32string rstrip_space(std::u32string s) {
  while (!s.empty() && utf8::is_space(s.back())) s.pop_back();
  return s;
}

// Covers the ASCII comma and the plain space; full-width commas next to a removed trigger stay in
// the text.
bool is_comma_or_space(char32_t c) { return c == U',' || c == U' '; }

// Step 4: multi-person triggers removed where they stand alone and are not negated.
// Positions found in the lower-cased text apply to the original: lower-casing maps one
// code point to one.
std::string remove_multi_person_triggers(const std::string& input, const std::string& style) {
  // Works on code points so that the neighbour tests and the cuts below cannot split a multi-byte
  // character.
  std::u32string text = utf8::decode(input);
  for (std::string_view trig_sv : CHARACTER_MULTI_PERSON_TRIGGERS) {
    const std::u32string trig = utf8::decode(trig_sv);
    size_t pos = 0;
    while (true) {
      // Lower-cased afresh in each round, because a removal changes the text and would make older
      // positions invalid.
      const std::u32string low = utf8::decode(utf8::lower(utf8::encode(text)));
      const size_t idx = low.find(trig, pos);
      if (idx == std::u32string::npos) break;
      const size_t end = idx + trig.size();
      const std::u32string before = rstrip_space(text.substr(0, idx));
      std::u32string check;
      bool negation = false;
      // Looks for a negation directly before the trigger, in all capitals or all lower case.
      // `check` holds what stands before that word, so the next test can tell a real negation from
      // the tail of a longer word: in "piano multiple people" the letters "pia" precede "no".
      if (ends_with(before, U"NOT") || ends_with(before, U"not")) {
        negation = true;
        check = rstrip_space(before.substr(0, before.size() - 3));
      } else if (ends_with(before, U"NO") || ends_with(before, U"no")) {
        negation = true;
        check = rstrip_space(before.substr(0, before.size() - 2));
      }
      // A negation counts when nothing, or a non-letter as the last non-space character, stands
      // before it, as in ", NOT group photo". Such a mention is kept, and the search continues
      // behind it; without moving `pos` the same hit would come back forever.
      if (negation && (check.empty() || !utf8::is_alpha(check.back()))) {
        pos = end;
        continue;
      }
      // A trigger glued to a letter is part of another word, so "closeup" inside "closeups" is
      // kept.
      const bool letter_before = idx > 0 && utf8::is_alpha(text[idx - 1]);
      const bool letter_after = end < text.size() && utf8::is_alpha(text[end]);
      if (letter_before || letter_after) {
        pos = end;
        continue;
      }
      // Separators are trimmed on both sides and one ", " is put back if text remains on both:
      // "girl, multiple angles, red dress" becomes "girl, red dress". At the start or end of the
      // prompt no comma is added.
      std::u32string left = text.substr(0, idx);
      while (!left.empty() && is_comma_or_space(left.back())) left.pop_back();
      std::u32string right = text.substr(end);
      size_t skip = 0;
      while (skip < right.size() && is_comma_or_space(right[skip])) ++skip;
      right.erase(0, skip);
      text = (!left.empty() && !right.empty()) ? left + U", " + right : left + right;
      log_line("[pipeline] 角色图清洗(V6.2.5): 删除多人触发词 '" + std::string(trig_sv) + "' (画风=" + style + ")");
      // Resume at the join, since `end` refers to the longer text and could jump over a later
      // trigger. A removal always shortens the text, so the loop ends.
      pos = left.size();
    }
  }
  return utf8::encode(text);
}

// Every match of `re` replaced by what `repl` gives; `count` receives the number of matches.
std::string sub_counted(const Regex& re, const std::function<std::string(const Match&)>& repl, const std::string& text,
                        int& count) {
  count = 0;
  return re.sub(
      [&](const Match& m) {
        ++count;
        return repl(m);
      },
      text);
}

// Step 7: 3D triggers replaced or removed (realistic styles only).
std::string replace_3d_triggers(std::string text) {
  for (size_t row = 0; row < CHARACTER_3D_TRIGGERS_REALISTIC_ONLY.size(); ++row) {
    const auto& [trigger, replacement] = CHARACTER_3D_TRIGGERS_REALISTIC_ONLY[row];
    const TriggerPatterns& re = kTriggerPatterns[row];
    // A cheap test on the current text, which earlier rows may have changed, before any pattern
    // runs.
    if (!has(utf8::lower(text), trigger)) continue;
    if (!replacement.empty()) {
      const std::string repl(replacement);
      text = re.any_case.sub([&](const Match&) { return repl; }, text);
      log_line("[pipeline] 角色图清洗: 替换 '" + std::string(trigger) + "' → '" + repl + "' (真人画风)");
      continue;
    }
    int cnt = 0;
    int cnt2 = 0;
    // Negated mentions go first; removing the bare word first would leave a stray "NOT". In "red
    // dress, NOT CGI, hat" the match ", NOT CGI" becomes ",", giving "red dress,, hat", which the
    // final clean-up turns into "red dress, hat".
    std::string out = sub_counted(
        re.negated, [](const Match& m) { return m.group(0).rfind(',', 0) == 0 ? std::string(",") : std::string(); },
        text, cnt);
    out = sub_counted(re.bare, [](const Match&) { return std::string(); }, out, cnt2);
    // Both counts are zero when the trigger was found only inside a longer word, and then the text
    // stays as it was and nothing is logged.
    if (cnt + cnt2 > 0) {
      text = std::move(out);
      log_line("[pipeline] 角色图清洗: 移除触发词 '" + std::string(trigger) + "' (真人画风, NOT x" + std::to_string(cnt) +
               "+裸词x" + std::to_string(cnt2) + ")");
    }
  }
  return comma_cleanups(std::move(text));
}

}  // namespace

// Turns a "NOT a, NO b" list into "a, b". It acts on the whole text, so a "no" or "not" in the
// middle of an item is dropped as well.
std::string strip_not(std::string_view s) { return kNotWord.sub("", s); }

bool video_prompt_has_style_declaration(std::string_view prompt) {
  if (prompt.empty()) return false;
  // The label is matched in lower case as written, with either colon, and the first occurrence is
  // the one that counts.
  const auto m = kStyleLabel.search(prompt);
  if (!m) return false;
  // byte_end is a byte offset, which is what substr on a string_view expects. The limit of 400
  // keeps style words much further down in the prompt from counting as a declaration.
  const std::string after = utf8::lower(utf8::head(prompt.substr(static_cast<size_t>(m->byte_end())), 400));
  return std::any_of(kStyleKeywords.begin(), kStyleKeywords.end(), [&](std::string_view k) { return has(after, k); });
}

// Splits the prompt into clauses, drops those about people and wraps the rest in the fixed head
// and tail. For example "古街, 行人, 无人, 灯笼" loses 行人 as a person and 无人 as a skip phrase, giving
// "empty scene, 古街，灯笼, no people, unoccupied, no text, no words".
std::string sanitize_scene_prompt(std::string_view raw_prompt) {
  if (utf8::strip(raw_prompt).empty()) return std::string(kEmptyScene);
  const std::string text = utf8::strip(raw_prompt);
  const std::string lowered = utf8::lower(text);
  // A prompt that already has this head and tail is returned as it is, without looking at its
  // clauses, so repeated calls do not stack the fixed texts.
  if (utf8::starts_with(lowered, "empty scene,") && utf8::ends_with(lowered, "no text, no words")) return text;

  std::vector<std::string> kept;
  // Counts person clauses for the log; clauses dropped by a skip phrase are not included.
  int deleted = 0;
  for (const std::string& raw_part : kSceneSeparator.split(text)) {
    const std::string part = utf8::strip(raw_part);
    if (part.empty()) continue;
    const std::string low = utf8::lower(part);
    // Comes before the person test because several skip phrases contain person words. The clause
    // would be dropped either way, but it would be counted and logged as a person.
    if (std::any_of(SCENE_SKIP_PATTERNS.begin(), SCENE_SKIP_PATTERNS.end(),
                    [&](std::string_view p) { return has(low, p); }))
      continue;
    // Besides the list, the single character "人" marks a clause as being about people, so
    // compounds missing from the list are caught too.
    const bool person = std::any_of(SCENE_PERSON_KEYWORDS.begin(), SCENE_PERSON_KEYWORDS.end(),
                                    [&](std::string_view w) { return has(low, w); }) ||
                        has(part, "人");
    if (person) {
      log_line("[pipeline] 场景图清洗: 删除人物分句 '" + part + "'");
      ++deleted;
      continue;
    }
    kept.push_back(part);
  }
  const std::string cleaned = utf8::join(kept, "，");
  const std::string result =
      cleaned.empty() ? std::string(kEmptyScene) : std::string(kSceneHead) + cleaned + std::string(kSceneTail);
  log_line("[pipeline] 场景图清洗完成: 删除 " + std::to_string(deleted) + " 个分句, 原文 " +
           std::to_string(utf8::length(text)) + " 字 → 清洗后 " + std::to_string(utf8::length(result)) + " 字");
  return result;
}

// Removes multi-person wording, returns early if the prompt is already complete, and otherwise
// adds what is missing: style guide, single-person and three-view terms, style negative,
// multi-person negative and the no-text tail. Each addition is guarded by a marker phrase. A blank
// prompt comes back unchanged, without any additions.
std::string sanitize_character_prompt(std::string_view raw_prompt, std::string_view art_style) {
  if (utf8::strip(raw_prompt).empty()) return std::string(raw_prompt);
  const std::string style = utf8::lower(utf8::strip(art_style));
  const size_t row = style_row(style);
  const std::string style_prefix(CHARACTER_STYLE_PREFIX[row].second);
  const std::string style_neg(CHARACTER_STYLE_NEGATIVE[row].second);
  const bool realistic = std::find(CHARACTER_REALISTIC_STYLES.begin(), CHARACTER_REALISTIC_STYLES.end(), style) !=
                         CHARACTER_REALISTIC_STYLES.end();

  const std::string start = utf8::strip(raw_prompt);
  // Done before the completeness test, so that test judges the text without the triggers that
  // could be removed.
  std::string text = remove_multi_person_triggers(start, style);
  text = comma_cleanups(std::move(text));

  const std::string neg_first = negative_first(style_neg);
  {
    const std::string low = utf8::lower(text);
    // Every group of marks must be present, though most accept either of two wordings. For
    // realistic styles, a 3D trigger that has a replacement also rules out the early return,
    // because the replacement step still has to run.
    const bool complete =
        has(low, first_item_lower(style_prefix)) && (has(low, "single person") || has(low, "one person only")) &&
        (has(low, "exactly 3 panels") || has(low, "three equal columns")) &&
        (has(low, "not multiple people") || has(low, "no extra figures")) && !any_multi_person_trigger(low) &&
        (!realistic || std::none_of(CHARACTER_3D_TRIGGERS_REALISTIC_ONLY.begin(),
                                    CHARACTER_3D_TRIGGERS_REALISTIC_ONLY.end(), [&](const auto& row) {
                                      return !row.second.empty() && has(low, row.first);
                                    }));
    if (complete) {
      // The one thing still added to a complete prompt is the style negative, if its first item is
      // missing.
      if (!has(low, neg_first)) text = utf8::rstrip(text, kTrailingMarks) + ", " + style_neg;
      return text;
    }
  }

  // Must run before the guide and the negatives are added: the style negatives themselves contain
  // words like "NOT 3D render" and "NOT CGI", which this step would take out again.
  if (realistic) text = replace_3d_triggers(std::move(text));

  const std::string first_guide = first_item_lower(style_prefix);
  // If the guide stands later in the prompt, it is cut out and put in front, so that it does not
  // appear twice. Only its first item is compared, so a prompt that begins with that item keeps
  // its own wording for the rest.
  if (!utf8::starts_with(utf8::lower(text), first_guide)) {
    if (has(utf8::lower(text), first_guide)) text = comma_cleanups(kGuidePatterns[row].sub("", text), 4);
    text = style_prefix + ", " + text;
    log_line("[pipeline] 角色图清洗: 添加画风引导词(" + style + ")到开头");
  }

  {
    const std::string low = utf8::lower(text);
    if (!has(low, "single person") && !has(low, "one person only")) {
      const std::string terms =
          std::string(CHARACTER_SINGLE_PERSON_TERMS) + ", " + std::string(CHARACTER_3_VIEW_TERMS);
      // The terms go behind the first item, so the guide phrase stays at the very start where the
      // test above expects it. Leading commas and spaces of the remainder are trimmed to avoid a
      // doubled separator.
      const size_t comma = text.find(',');
      if (comma != std::string::npos) {
        text = text.substr(0, comma + 1) + " " + terms + ", white background, full body standing, " +
               utf8::lstrip(text.substr(comma + 1), ", ");
      } else {
        text = text + ", " + terms + ", white background, full body standing";
      }
      log_line("[pipeline] 角色图清洗(V6.2.5): 强制注入单人三视角约束(画风=" + style + ")");
    }
  }

  // The guides of the realistic styles already contain "east asian", so this takes effect when the
  // prompt brought its own opening phrase and the full guide was not added.
  if (realistic && !has(utf8::lower(text), "east asian"))
    text = utf8::rstrip(text, kTrailingMarks) + ", east asian facial features";
  text = utf8::rstrip(text, kTrailingMarks);

  // The marker may stand anywhere in the prompt, with or without "NOT"; if it is found, the whole
  // style negative is left out.
  if (!neg_first.empty() && !has(utf8::replace(utf8::lower(text), "not ", ""), neg_first))
    text += ", " + style_neg;
  if (!has(utf8::lower(text), "not multiple people")) text += ", " + std::string(CHARACTER_MULTI_PERSON_NEGATIVE);
  {
    const std::string low = utf8::lower(text);
    // Either phrase is taken as a sign that the tail is there, so a prompt with just "no text"
    // does not receive the other four items.
    if (!has(low, "no text") && !has(low, "no words"))
      text += ", no text, no words, no letters, no watermark, no subtitles";
  }
  if (text != start) log_line("[pipeline] 角色图清洗完成(V6.2.5画风适配, style=" + style + ")");
  return text;
}

std::string get_character_negative(std::string_view art_style) {
  // The view points into the static table, not into the temporary lower-cased string, so it stays
  // valid after this statement.
  const std::string_view style_neg = CHARACTER_STYLE_NEGATIVE[style_row(utf8::lower(utf8::strip(art_style)))].second;
  // The markers are removed because the result is itself a list of unwanted things: "NOT CGI" has
  // to read "CGI" here.
  return strip_not(style_neg) + ", " + strip_not(CHARACTER_MULTI_PERSON_NEGATIVE);
}

}  // namespace orvane::production
