// Asset consistency of video prompts: references to nothing known (blocking), hair colour
// against the three-view prompt and bare prop nouns (warnings).
#include <map>
#include <set>

#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "stages/parse/text_rules.h"
#include "stages/validation/stage_validation.h"
#include "stages/validation/stage_validation_detail.h"

namespace orvane::stages {

namespace vd = validation_detail;

namespace {

// Reads a reference such as "<Picture 2> = 李白立绘": group 1 is "2", and group 2 gives back the
// suffix while matching, so it holds "李白" alone. The angle brackets are optional, the suffix is
// not.
const Regex PICTURE_REF_RE(Regex::first_use, textrules::with_spaces(
    R"(<?Picture\s+(\d+)>?\s*[=＝]\s*([\u4e00-\u9fa5]{2,12})(?:立绘|参考图|三视图))"));
// Up to four characters may stand between 雪白 and the hair word, none of them punctuation: "雪白的长发"
// matches, while "雪白的衣服，长发" stops at the comma.
const Regex HAIR_WHITE_RE(Regex::first_use, R"(白发|银发|白丝|银丝|雪白[^，。;；,.\n]{0,4}[发鬓]|white hair|silver hair|snow-white hair)",
                          Regex::IGNORECASE);
const Regex HAIR_BLACK_RE(Regex::first_use, R"(黑发|黑丝|乌发|乌黑[^，。;；,.\n]{0,4}[发鬓]|墨发|青丝|black hair|raven hair|jet-black hair)",
                          Regex::IGNORECASE);
// The noun must follow the article directly, so "the ball" matches and "the oxhide ball" does not;
// one describing word is enough to pass.
const Regex PROP_BARE_RE(Regex::first_use, textrules::with_spaces(R"(\b(?:a|an|the)\s+(ball|football|soccer|cup|mug|sword|book|lantern)\b)"),
                         Regex::IGNORECASE);

// Also a key of the substitution table in log_asset_warn, so both must keep the same characters.
const char* const kWarnMark = "\u26a0\ufe0f";
const char* const kLogPrefix = "[stages][资产一致性警告] ";

// The list of records under `key`: up[key] itself, or the list it holds under the same key.
const Json& records_of(const Json& up, const char* key) {
  // Both {"characters": [...]} and {"characters": {"characters": [...]}} give the inner list. A
  // missing or empty value gives an empty list; any other kind raises TypeError.
  const Json& v = vd::get(up, key);
  if (!truthy(v)) return vd::kEmptyList;
  if (v.is_object()) return vd::list_or_empty(v, key);
  return vd::iterable(v);
}

// Empty names are left out because known() looks for names inside one another, and an empty text
// lies within every name.
std::set<std::string> names_of(const Json& records) {
  std::set<std::string> names;
  for (const Json& r : records) {
    const Json& n = vd::get(r, "name");
    if (truthy(n)) names.insert(vd::text(n));
  }
  return names;
}

// Likeness counts in both directions: with "李白" on the list, "李白将军" and "白" are both known.
bool known(const std::set<std::string>& all, const std::string& name) {
  if (all.count(name)) return true;
  for (const std::string& k : all)
    if (name.find(k) != std::string::npos || k.find(name) != std::string::npos) return true;
  return false;
}

}  // namespace

// Tries the line as it is, then once more with plain symbols. Without a writer the first try
// counts as shown, so the substitutes and the error are reached only through a writer that returns
// false.
void log_asset_warn(const std::string& text, const ConsoleWrite& write) {
  auto emit = [&](const std::string& line) {
    if (!write) {
      log_line(line);
      return true;
    }
    return write(line);
  };
  if (emit(kLogPrefix + text)) return;
  static const std::pair<const char*, const char*> kSubstitutes[] = {
      {kWarnMark, "[警]"}, {"🔴", "[拦]"}, {"✎", "Fix:"}, {"►", "『"}, {"◄", "』"}, {"↔", "<->"},
  };
  std::string plain = text;
  for (const auto& [from, to] : kSubstitutes) plain = utf8::replace(plain, from, to);
  if (!emit(kLogPrefix + plain))
    throw ValueError(std::string("the console cannot encode the line: ") + kLogPrefix + plain, "UnicodeEncodeError");
}

// Takes the known names from up, then reads the prompts shot by shot. Unknown references become
// issues, doubts about looks and props become warnings; neither stops the loop, but a record of
// the wrong form raises.
AssetFindings check_asset_consistency(const Json& data, const Json& up, const ConsoleWrite& write) {
  AssetFindings found;
  const Json& characters = records_of(up, "characters");
  const Json& scenes = records_of(up, "scenes");
  const std::set<std::string> char_names = names_of(characters);
  const std::set<std::string> scene_names = names_of(scenes);
  // With no names at all every reference would count as unknown, so the check is left out.
  if (char_names.empty() && scene_names.empty()) return found;
  std::set<std::string> all = char_names;
  all.insert(scene_names.begin(), scene_names.end());
  // Holds pointers into up, which must stay unchanged during the call. When two characters share a
  // name, the later one's prompt is used.
  std::map<std::string, const Json*> tvp_map;
  for (const Json& c : characters) {
    const Json& n = vd::get(c, "name");
    if (n.is_string()) tvp_map[n.get_ref<const std::string&>()] = &vd::get(c, "three_view_prompt", vd::kEmptyText);
  }

  for (const Json& shot : vd::list_at(data, "shots")) {
    const std::string sid = py::str(vd::get(shot, "shot_id"));
    const std::string vp = vd::text_or_empty(shot, "video_prompt");
    if (vp.empty()) continue;
    const SubjectMap subs = parse_subject_defs(Json(vp));
    for (const auto& [n, name] : subs)
      if (!known(all, name))
        found.issues.push_back("🔴[" + sid + "] 悬空引用 ►「<Subject " + std::to_string(n) + "> = " + name +
                               "」◄ 不在角色表/场景表，无资产图 → ✎修复：在characters[]中独立声明「" + name +
                               "」并配三视图提示词（三铁律A形态角色化）");
    // Matches are not gathered by name, so a reference repeated in the prompt is reported at each
    // place.
    for (const Match& m : PICTURE_REF_RE.finditer(vp)) {
      const std::string name = m.group(2);
      if (!known(all, name))
        found.issues.push_back("🔴[" + sid + "] 悬空引用 ►「" + m.group(0) +
                               "」◄ 无资产来源（不在角色表/场景表） → ✎修复：在characters[]/scenes[]中声明「" +
                               name + "」或删除该引用（三铁律A）");
    }
    for (const auto& [n, name] : subs) {
      (void)n;
      // Exact names only, unlike known(): "李白将军" passes the reference check through "李白" but finds
      // no three-view prompt here.
      auto it = tvp_map.find(name);
      if (it == tvp_map.end() || !truthy(*it->second)) continue;
      const std::string& tvp = vd::text(*it->second);
      const auto white = HAIR_WHITE_RE.search(tvp);
      const auto black = HAIR_BLACK_RE.search(tvp);
      // Goes on only when exactly one of the two colours is found; with both or neither there is
      // no single colour to hold the shot to.
      if (white.has_value() == black.has_value()) continue;
      // The search starts behind the 20 characters of "detailed_description", so hair words before
      // that marker do not count. A prompt without the marker is searched whole.
      const size_t at = vp.find("detailed_description");
      const std::string_view detail =
          at == std::string::npos ? std::string_view(vp) : std::string_view(vp).substr(at + 20);
      // Looks for the opposite colour: 银发 in the three-view prompt and "black hair" in the
      // description give a warning.
      const auto clash = (white ? HAIR_BLACK_RE : HAIR_WHITE_RE).search(detail);
      if (!clash) continue;
      found.warns.push_back(std::string(kWarnMark) + "[" + sid + "] 外貌冲突 ►「" + name + "」三视图=" +
                            (white ? white : black)->group(0) + " ↔ 镜头描述含「" + clash->group(0) +
                            "」◄ → ✎修改：镜头外貌描述改为与三视图逐字一致（三铁律B一集一状态）");
    }
    // search stops at the first match, so a shot gets at most one prop warning.
    if (const auto prop = PROP_BARE_RE.search(vp))
      found.warns.push_back(std::string(kWarnMark) + "[" + sid + "] 道具裸词 ►「" + prop->group(0) +
                            "」◄ 缺时代+材质+形制锚定，古装剧会穿帮成现代物品 → ✎修改：补全三要素，如 the "
                            "stitched oxhide cuju ball, hand-sewn eight panels, ancient Chinese style（三铁律C）");
  }
  // Logged after the loop, so nothing is logged when a shot raises. The issues are only returned.
  for (const std::string& w : found.warns) log_asset_warn(w, write);
  return found;
}

}  // namespace orvane::stages
