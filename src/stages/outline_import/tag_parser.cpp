/*
 * Turns an outline written as titled blocks of fields into one JSON result holding meta data,
 * characters, scenes and shots. parse_from_text_content tries text that starts with a brace as
 * JSON and hands the rest to parse_prompt_overview. That runs parse_blocks_to_dict first, which
 * cuts the text into blocks, picks a kind from each block name, cuts the body into one piece per
 * record and reads the pieces through parse_kv_pairs. A result without a character, scene or shot
 * counts as failed, and a language model is then asked if the caller allows it. The regex set and
 * the synonym and default tables are function-local statics that the parsers share read-only.
 */
#include "stages/outline_import/tag_parser.h"

#include <limits>
#include <mutex>
#include <unordered_map>

#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "core/shot_id.h"
#include "stages/parse/text_rules.h"
#include "stages/prompts/llm_prompts.h"

namespace orvane::stages {

namespace {

using textrules::with_spaces;

// One of these at the start of a line is enough to end an open field, while a block header needs
// at least five on each side of the name.
const std::string kRule = "═";

struct Patterns {
  Regex block_header{with_spaces(R"(^═{5,}\s*(.+?)\s*═{5,}\s*$)"), Regex::MULTILINE};
  // The name holds no whitespace, slash or colon, so it ends at the first colon: "时间：12:30" gives
  // 时间 and 12:30. A spaced name such as "场景 ID" does not match, so opener lines are rewritten
  // before fields are read.
  Regex field_line{with_spaces(R"(^([^\s/：:]+)\s*[：:]\s*(.+?)\s*$)"), Regex::MULTILINE};
  // The slash needs no spaces around it, so "盘古/女娲" splits too. parse_kv_pairs therefore uses the
  // pieces only when the later ones are fields themselves.
  Regex inline_sep{with_spaces(R"(\s*/\s*|\s*｜\s*)")};
  Regex field_name_only{with_spaces(R"(^([^\s/：:]+)\s*[：:]\s*$)")};
  // The 名 is optional, so "角色：" opens a character too. FIELD_SYNONYMS has no entry for bare 角色, so
  // character_bare_line finds those lines for renaming.
  Regex character_line{with_spaces(R"(^\s*角色名?\s*[：:]|^\s*名字\s*[：:]|^\s*姓名\s*[：:])"),
                       Regex::IGNORECASE};
  Regex character_bare_line{with_spaces(R"(^\s*角色\s*[：:])")};
  // An id letter is required after 场景, which keeps 场景名 and 场景标签 lines inside the scene they
  // describe. shot_line does the same for 镜头景别 and 镜头模式.
  Regex scene_line{with_spaces(R"(^\s*场景\s*[IDid]{1,3}\s*[：:])"), Regex::IGNORECASE};
  Regex shot_line{with_spaces(R"(^\s*镜头[IDi][Dd]?\s*[：:])"), Regex::IGNORECASE};
  // Free text may stand between the speaker and "says", but it cannot cross a colon or an angle
  // bracket, so a speaker is not paired with a later line's speech. DOTALL lets the speech itself
  // run over several lines.
  Regex dialogue_line{
      with_spaces(R"(\(?(S\d+)\)?\s*(?:[^<>:]*?)\s*says?\s*[:：]\s*<d>\s*\[Chinese\]\s*(.*?)\s*</d>)"),
      Regex::IGNORECASE | Regex::DOTALL};
  Regex dialogue_line_fallback{
      with_spaces(R"((?:\(?(S\d+)\)?\s*[:：]?\s*)?<d>\s*\[Chinese\]\s*(.*?)\s*</d>)"),
      Regex::IGNORECASE | Regex::DOTALL};
  Regex timing{with_spaces(R"((\d+\.?\d*)\s*[-~]\s*(\d+\.?\d*)\s*秒?)")};
  Regex digits{R"((\d+))"};
  Regex name_seps{R"([、,，/])"};
  Regex spaces{with_spaces(R"(\s+)")};
};

const Patterns& pat() {
  // Built on the first call, which C++ makes thread-safe for local statics, so the patterns are
  // compiled once and not during program start-up.
  static const Patterns p;
  return p;
}


std::string text_of(const Json& v) {
  // A string comes back without JSON quotes and null as empty text, so callers can test for
  // emptiness without looking at the type.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return py::str(v);
}

bool has_value(const Json& rec, const char* key) {
  // The contains test has to come first, because rec is const and indexing it cannot create an
  // absent key.
  return rec.contains(key) && truthy(rec[key]);
}

std::vector<std::string> split_lines(std::string_view text) {
  return utf8::split(text, "\n");
}

// The walk shared by the character and scene cuts: a line that matches opens a new piece.
std::vector<std::string> split_by_opening_line(std::string_view block_text, const Regex& opener) {
  // Lines ahead of the first opener are dropped, since no piece is open yet to take them. "角色：A",
  // "外观：x", "角色：B" gives two pieces, of two lines and one line.
  std::vector<std::string> pieces;
  std::vector<std::string> current;
  bool open = false;
  for (const std::string& line : split_lines(block_text)) {
    if (opener.match(line)) {
      if (open) pieces.push_back(utf8::join(current, "\n"));
      current.assign(1, line);
      open = true;
    } else if (open) {
      current.push_back(line);
    }
  }
  if (open) pieces.push_back(utf8::join(current, "\n"));
  // Without an opener the whole text is one piece, even when it is empty. Callers rely on a later
  // check of the identifying field to discard a piece that is no record.
  if (pieces.empty()) pieces.emplace_back(block_text);
  return pieces;
}

// A line that opens a record names the record's identifying field, whatever spelling
// of the opener was used ("角色：", "场景 ID：", "镜头Id：").
std::string name_opening_lines(std::string_view text, const Regex& opener,
                               const std::string& field) {
  std::vector<std::string> lines = split_lines(text);
  for (std::string& line : lines) {
    // The match ends just after the colon, and byte_end is a byte offset that fits substr on UTF-8
    // text. With the field 场景ID, "场景 Id：S01" becomes "场景ID：S01", a spelling the synonym table
    // knows.
    if (auto m = opener.match(line)) line = field + "：" + line.substr(m->byte_end(0));
  }
  return utf8::join(lines, "\n");
}

void add_defaults(Json& rec, std::initializer_list<const char*> keys) {
  // The outer loop walks the table, so missing keys are added in table order and not in the order
  // of the argument list. A requested key that the table lacks is skipped without notice.
  for (const auto& [key, value] : DEFAULT_VALUES().items()) {
    for (const char* k : keys) {
      // Presence decides, not content: a field stored with an empty value keeps it and gets no
      // default.
      if (key == k && !rec.contains(key)) rec[key] = value;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- tables

const std::vector<std::pair<std::string, std::string>>& FIELD_SYNONYMS() {
  static const std::vector<std::pair<std::string, std::string>> table = [] {
    // Grouped by standard key for reading; the loop below flattens the rows into one (field name,
    // key) pair per spelling.
    const std::pair<const char*, std::vector<const char*>> rows[] = {
        {"title", {"剧名", "项目名", "名称"}},
        {"art_style", {"画风", "风格", "art_style"}},
        {"target_total_sec", {"总时长", "总秒数"}},
        {"duration_sec", {"时长", "时长秒"}},
        {"episode_count", {"集数"}},
        {"synopsis", {"简介", "剧情简介", "梗概"}},
        {"genre", {"题材", "类型"}},
        {"fps", {"fps"}},
        {"notes", {"备注"}},
        {"name", {"角色名", "名字", "姓名"}},
        {"tag", {"标签", "角色标签"}},
        {"role", {"定位", "角色定位", "身份"}},
        {"is_group", {"群像", "是否群像"}},
        {"appearance", {"外观", "外貌", "形象"}},
        {"appearance_prompt", {"三视图提示词", "三视图"}},
        {"personality", {"性格"}},
        {"costume", {"服装", "服饰"}},
        {"char_notes", {"备注角色"}},
        {"scene_id", {"场景ID", "场景id", "场景"}},
        {"scene_name", {"场景名", "场景名称"}},
        {"scene_tag", {"场景标签"}},
        {"description", {"描述", "场景描述"}},
        {"scene_prompt", {"场景图提示词", "场景图"}},
        {"time", {"时间", "时代"}},
        {"mood", {"氛围", "气氛"}},
        {"shot_id", {"镜头ID", "镜头id", "分镜ID"}},
        {"shot_type", {"景别", "镜头景别"}},
        {"shot_mode", {"模式", "镜头模式"}},
        {"h3_engine", {"引擎", "视频引擎"}},
        {"continuation_mode", {"续接", "续接模式"}},
        {"characters_in_shot", {"出场角色", "出场人物"}},
        {"action", {"动作", "镜头动作"}},
        {"dialogue", {"对白"}},
        {"dialogue_timing", {"对白时序"}},
        {"camera_movement", {"运镜", "镜头运动"}},
        {"video_prompt", {"画面描述"}},
        {"overall_soundscape", {"环境音", "声音"}},
        {"non_diegetic_music", {"配乐", "音乐"}},
    };
    std::vector<std::pair<std::string, std::string>> t;
    for (const auto& [key, names] : rows)
      for (const char* name : names) t.emplace_back(name, key);
    return t;
  }();
  return table;
}

const Json& DEFAULT_VALUES() {
  static const Json table = [] {
    // title, name, duration_sec and the id fields have no entry, so they stay absent when the text
    // does not give them.
    Json d = Json::object();
    d["art_style"] = "realistic";
    d["target_total_sec"] = 60;
    d["episode_count"] = 1;
    d["fps"] = 30;
    d["genre"] = "";
    d["synopsis"] = "";
    d["notes"] = "";
    d["is_group"] = "否";
    d["role"] = "配角";
    d["tag"] = "";
    d["personality"] = "";
    d["costume"] = "";
    d["char_notes"] = "";
    d["time"] = "";
    d["mood"] = "";
    d["scene_tag"] = "";
    d["shot_mode"] = "cut";
    d["h3_engine"] = "h3_ref2va";
    d["continuation_mode"] = "anchor";
    d["camera_movement"] = "";
    return d;
  }();
  return table;
}

std::string normalize_field_name(std::string_view raw_name) {
  static const std::unordered_map<std::string, std::string> lookup = [] {
    std::unordered_map<std::string, std::string> m;
    // emplace keeps the first entry, so if a spelling were listed under two keys, the earlier row
    // would win.
    for (const auto& [name, key] : FIELD_SYNONYMS()) m.emplace(name, key);
    return m;
  }();
  auto it = lookup.find(std::string(raw_name));
  // Matching is exact, including case. An unknown name passes through unchanged, which is how
  // fields written with their English key, such as detailed_description, reach the record.
  return it == lookup.end() ? std::string(raw_name) : it->second;
}

// ---------------------------------------------------------------- blocks and fields

std::vector<TagBlock> split_blocks(std::string_view text) {
  std::vector<TagBlock> blocks;
  if (utf8::strip(text).empty()) return blocks;
  const std::vector<Match> headers = pat().block_header.finditer(text);
  if (headers.empty()) {
    // This name matches no word in block_kind, so parse_blocks_to_dict ignores the block and the
    // empty result leads on to the model fallback.
    blocks.emplace_back("未分类", utf8::strip(text));
    return blocks;
  }
  for (size_t k = 0; k < headers.size(); ++k) {
    // A body runs from the end of its header to the start of the next one, or to the end of the
    // text. Text before the first header belongs to no block and is dropped.
    size_t from = static_cast<size_t>(headers[k].byte_end(0));
    size_t to = k + 1 < headers.size() ? static_cast<size_t>(headers[k + 1].byte_start(0))
                                       : text.size();
    blocks.emplace_back(utf8::strip(headers[k].group(1)),
                        utf8::strip(text.substr(from, to > from ? to - from : 0)));
  }
  return blocks;
}

std::optional<FieldLine> parse_field_line(std::string_view line) {
  if (line.empty()) return std::nullopt;
  const std::string s = utf8::strip(line);
  if (s.empty() || utf8::starts_with(s, kRule)) return std::nullopt;
  FieldLine f;
  // The pattern with a value is tried first; a name alone with its colon leaves value empty, which
  // parse_kv_pairs takes as the start of a multi-line field.
  if (auto m = pat().field_line.match(s)) {
    f.name = utf8::strip(m->group(1));
    f.value = utf8::strip(m->group(2));
  } else if (auto m2 = pat().field_name_only.match(s)) {
    f.name = utf8::strip(m2->group(1));
  } else {
    return std::nullopt;
  }
  f.key = utf8::replace(f.name, " ", "");
  return f;
}

Json parse_kv_pairs(std::string_view block_text) {
  Json fields = Json::object();
  // State of the field being collected: its key, its lines so far, and whether they are joined by
  // newlines or spaces. A set key means that following plain lines belong to it.
  std::optional<std::string> key;
  std::vector<std::string> parts;
  bool multiline = false;
  auto finish = [&]() {
    // A name with no lines under it stores nothing, so an earlier value of the same key survives
    // and a default can still apply.
    if (key && !parts.empty())
      fields[*key] = utf8::strip(utf8::join(parts, multiline ? "\n" : " "));
    key.reset();
    parts.clear();
    multiline = false;
  };
  for (const std::string& raw : split_lines(block_text)) {
    const std::string line = utf8::strip(raw);
    if (line.empty() || utf8::starts_with(line, kRule)) {
      // A blank line closes the field, so plain text after it is dropped until the next field name
      // appears.
      finish();
      continue;
    }
    std::optional<FieldLine> f = parse_field_line(line);
    if (!f) {
      // Continuation of the open field. A line that itself reads as "name：value" does not get
      // here; it starts a new field instead.
      if (key) parts.push_back(line);
      continue;
    }
    const std::string norm = normalize_field_name(f->key);
    if (f->value.empty()) {
      finish();
      key = norm;
      multiline = true;
      continue;
    }
    // "角色名：盘古 / 标签：主角A / 定位：主角" has the value "盘古 / 标签：主角A / 定位：主角", whose three segments store
    // name, tag and role. In "出场角色：盘古/女娲" the second segment is no field, so the value stays
    // whole.
    std::vector<std::string> segments = pat().inline_sep.split(f->value);
    if (segments.size() >= 2) {
      std::vector<FieldLine> later;
      bool all_fields = true;
      for (size_t k = 1; k < segments.size(); ++k) {
        auto sf = parse_field_line(utf8::strip(segments[k]));
        if (!sf) {
          all_fields = false;
          break;
        }
        later.push_back(*sf);
      }
      if (all_fields) {
        // The previous field is stored first, so that these values win if a key repeats. It also
        // leaves no key open, so a plain line after an inline row is not appended to its last
        // field.
        finish();
        fields[norm] = utf8::strip(segments[0]);
        for (const FieldLine& sf : later) fields[normalize_field_name(sf.key)] = sf.value;
        continue;
      }
    }
    finish();
    key = norm;
    // The value starts on the name's own line, so later lines are joined to it with spaces, unlike
    // a name alone, whose lines keep their breaks.
    parts.assign(1, f->value);
    multiline = false;
  }
  finish();
  return fields;
}

// ---------------------------------------------------------------- meta, characters, scenes

Json parse_meta_block(std::string_view block_text) {
  static const char* const kMetaKeys[] = {"title", "art_style", "target_total_sec",
                                          "episode_count", "fps", "genre", "synopsis", "notes"};
  auto is_meta_key = [](const std::string& k) {
    for (const char* m : kMetaKeys)
      if (k == m) return true;
    return false;
  };
  const Json fields = parse_kv_pairs(block_text);
  Json meta = Json::object();
  // Only the listed keys pass. Other fields of the block, such as the continuity rules, are picked
  // up by parse_blocks_to_dict from its own read of the body.
  for (const auto& [k, v] : fields.items())
    if (is_meta_key(k)) meta[k] = v;
  // Values are still text here: "90秒" becomes 90, and text without a digit becomes the fallback
  // number, which equals the table default.
  if (meta.contains("target_total_sec"))
    meta["target_total_sec"] = parse_int(meta["target_total_sec"], 60);
  if (meta.contains("episode_count")) meta["episode_count"] = parse_int(meta["episode_count"], 1);
  if (meta.contains("fps")) meta["fps"] = parse_int(meta["fps"], 30);
  add_defaults(meta, {"art_style", "target_total_sec", "episode_count", "fps", "genre",
                      "synopsis", "notes"});
  return meta;
}

std::vector<std::string> split_character_block_by_name(std::string_view block_text) {
  return split_by_opening_line(block_text, pat().character_line);
}

std::vector<std::string> split_scene_block_by_id(std::string_view block_text) {
  return split_by_opening_line(block_text, pat().scene_line);
}

Json parse_character_block(std::string_view block_text) {
  // The trimmed value is compared exactly with these words; whatever else was written becomes 否,
  // so readers of the record meet just two values.
  static const char* const kTruth[] = {"是", "yes", "true", "1", "Y"};
  Json rec = parse_kv_pairs(name_opening_lines(block_text, pat().character_bare_line, "角色名"));
  add_defaults(rec, {"is_group", "role", "tag", "personality", "costume", "char_notes"});
  const std::string group = utf8::strip(text_of(rec["is_group"]));
  bool is_group = false;
  for (const char* t : kTruth)
    if (group == t) is_group = true;
  rec["is_group"] = is_group ? "是" : "否";
  // The name serves as the only tag unless the text has its own element_tags field, which is kept
  // as the text it was written as.
  if (has_value(rec, "name") && !rec.contains("element_tags"))
    rec["element_tags"] = Json::array({rec["name"]});
  return rec;
}

Json parse_scene_block(std::string_view block_text) {
  Json rec = parse_kv_pairs(name_opening_lines(block_text, pat().scene_line, "场景ID"));
  for (const char* k : {"time", "mood", "scene_tag"})
    if (!rec.contains(k)) rec[k] = "";
  if (has_value(rec, "scene_id") && !rec.contains("element_tags"))
    rec["element_tags"] = Json::array({rec["scene_id"]});
  return rec;
}

// ---------------------------------------------------------------- shots and dialogue

std::vector<std::string> split_shot_block_by_id(std::string_view block_text) {
  // The shared walk would return blank text as one piece; here it must give no shot at all.
  if (utf8::strip(block_text).empty()) return {};
  return split_by_opening_line(block_text, pat().shot_line);
}

int64_t parse_int(const Json& s, int64_t def) {
  // Integers skip the text route and so keep their sign, while in text only the digits are read:
  // "-5" gives 5. An unsigned value above the signed range is clamped before the cast could change
  // it.
  if (s.is_number_integer()) {
    if (s.is_number_unsigned() && s.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return INT64_MAX;
    return s.get<int64_t>();
  }
  if (s.is_boolean()) return s.get<bool>() ? 1 : 0;
  if (s.is_null() || (s.is_string() && s.get_ref<const std::string&>().empty())) return def;
  const std::string text = text_of(s);
  auto m = pat().digits.search(text);
  if (!m) return def;
  // The loop subtracts '0' from single bytes, so the digits must be ASCII by then.
  const std::string digits = textrules::ascii_digits(m->group(1));
  int64_t v = 0;
  for (char c : digits) {
    // Tested before multiplying, because signed overflow is undefined. With v at
    // 922337203685477580, a next digit 7 gives exactly INT64_MAX, while 8 makes the bound
    // 922337203685477579 and returns the clamp.
    if (v > (INT64_MAX - (c - '0')) / 10) return INT64_MAX;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::pair<Json, bool> extract_dialogue_list(std::string_view dialogue_text,
                                             std::string_view dialogue_timing) {
  Json entries = Json::array();
  if (dialogue_text.empty()) return {entries, false};
  // Compared after trimming and lowercasing, so "None" counts as no dialogue; the empty entry
  // catches text made of whitespace alone.
  static const char* const kNone[] = {"无", "无对白", "none", "no", "无台词", ""};
  const std::string low = utf8::lower(utf8::strip(dialogue_text));
  for (const char* n : kNone)
    if (low == n) return {entries, false};
  std::vector<Match> matches = pat().dialogue_line.finditer(dialogue_text);
  // The looser pattern runs only when the strict one finds nothing; if it ran on top, the same
  // speech would be listed twice. Text that mixes both forms yields just the strict ones.
  if (matches.empty()) matches = pat().dialogue_line_fallback.finditer(dialogue_text);
  for (const Match& m : matches) {
    // The speaker is optional in the looser pattern, so a bare <d> element is credited to S1.
    const std::string speaker = m.matched(1) ? utf8::strip(m.group(1)) : "S1";
    std::string line = utf8::strip(m.group(2));
    if (line.empty()) continue;
    // Whitespace is removed, not collapsed: "(S2) the old man says: <d>[Chinese] 你 好</d>" gives
    // speaker S2 and line "你好".
    line = pat().spaces.sub("", line);
    Json e = Json::object();
    e["speaker"] = speaker;
    e["line"] = line;
    e["start_sec"] = 0.0;
    e["end_sec"] = 0.0;
    entries.push_back(std::move(e));
  }
  if (!dialogue_timing.empty() && !entries.empty()) {
    // The first range found applies to each entry alike: "1.5-4秒" sets 1.5 and 4.0 on them all.
    // Without a range the zeros stay.
    if (auto t = pat().timing.search(dialogue_timing)) {
      const double start = py::to_float(std::string_view(textrules::ascii_digits(t->group(1))));
      const double end = py::to_float(std::string_view(textrules::ascii_digits(t->group(2))));
      for (auto& e : entries) {
        e["start_sec"] = start;
        e["end_sec"] = end;
      }
    }
  }
  const bool has = !entries.empty();
  return {entries, has};
}

namespace {

// This order is the order of the merged prompt. The last two can also be written as 环境音 and 配乐;
// the first four have no synonym and need their English names.
const char* const kSixSegments[] = {"subject_definitions", "summary", "retention_analysis",
                                    "detailed_description", "overall_soundscape",
                                    "non_diegetic_music"};

std::string one_line(std::string_view s, std::string_view with) {
  return utf8::replace(s, "\n", with);
}

void merge_six_segments(Json& rec) {
  const std::string tag = "[tag_parser] ";
  const std::string shot_id = rec.contains("shot_id") ? text_of(rec["shot_id"]) : "?";
  log_line(tag + "┌── 6段式字段解析 shot_id=" + shot_id + " ──");
  Json keys = Json::array();
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  log_line(tag + "│ 现有字段列表: " + py::repr(keys));
  std::vector<std::string> parts;
  Json missing = Json::array();
  for (const char* seg : kSixSegments) {
    const std::string value = rec.contains(seg) ? text_of(rec[seg]) : "";
    if (!value.empty() && !utf8::strip(value).empty()) {
      parts.push_back(std::string(seg) + ": " + value);
      log_line(tag + "│ ✅ " + seg + ": 长度=" + std::to_string(utf8::length(value)) +
               "字符 预览=" + utf8::head(one_line(value, " "), 60));
    } else {
      missing.push_back(seg);
      log_line(tag + "│ ❌ " + seg + ": 缺失 (raw=" + py::repr_str(utf8::head(value, 40)) + ")");
    }
  }
  const bool has_picture =
      rec.contains("video_prompt") && !utf8::strip(text_of(rec["video_prompt"])).empty();
  // One filled segment is enough to replace the picture text: with 画面描述 "云海" and 环境音 "风声",
  // video_prompt becomes "overall_soundscape: 风声" and "云海" moves to _legacy_video_prompt. With no
  // segment, video_prompt is left as it was.
  if (!parts.empty()) {
    if (has_picture) {
      log_line(tag + "│ ⚠️ 检测到原有video_prompt字段(画面描述),将被6段式合并覆盖: 原长度=" +
               std::to_string(utf8::length(text_of(rec["video_prompt"]))) + "字符");
      rec["_legacy_video_prompt"] = rec["video_prompt"];
    }
    const std::string merged = utf8::join(parts, "\n\n");
    rec["video_prompt"] = merged;
    log_line(tag + "│ 合并完成: 找到段=" + std::to_string(parts.size()) + "/6 缺失段=" +
             (missing.empty() ? std::string("无") : py::repr(missing)));
    log_line(tag + "│ 最终video_prompt: 长度=" + std::to_string(utf8::length(merged)) + "字符");
    log_line(tag + "│ video_prompt预览: " + utf8::head(one_line(merged, " ↵ "), 120));
  } else {
    log_line(tag + "│ ⚠️ 未找到任何6段式字段! 缺失=" + py::repr(missing));
    log_line(tag + (has_picture ? "│ 保留原有video_prompt(画面描述)字段" : "│ video_prompt保持为空"));
  }
  log_line(tag + "└── 6段式字段解析结束 ──");
}

std::string normalised_mode(const std::string& raw, std::initializer_list<const char*> cut_words,
                            const char* cut, std::initializer_list<const char*> tail_words = {},
                            const char* tail = nullptr) {
  // Trimming and lowercasing serve the comparison only; an unknown mode is returned as written. A
  // null tail is harmless while tail_words is empty, because that loop then never reaches its
  // return.
  const std::string low = utf8::lower(utf8::strip(raw));
  for (const char* w : cut_words)
    if (low == w) return cut;
  for (const char* w : tail_words)
    if (low == w) return tail;
  return raw;
}

}  // namespace

Json parse_shot_block(std::string_view block_text) {
  Json rec = parse_kv_pairs(name_opening_lines(block_text, pat().shot_line, "镜头ID"));
  // A shot without a duration gets no key here; the default length applies only when the field is
  // present but has no digit, and "8秒" gives 8.
  if (rec.contains("duration_sec")) rec["duration_sec"] = parse_int(rec["duration_sec"], DEFAULT_CLIP_SECONDS);
  if (rec.contains("shot_id")) rec["shot_id"] = utf8::strip(text_of(rec["shot_id"]));
  add_defaults(rec, {"shot_mode", "h3_engine", "continuation_mode", "camera_movement"});
  // The raw dialogue text has to be read before the parsed list takes over the same key below. The
  // timing field stays in the record as text.
  auto [dialogue, has] =
      extract_dialogue_list(rec.contains("dialogue") ? text_of(rec["dialogue"]) : "",
                             rec.contains("dialogue_timing") ? text_of(rec["dialogue_timing"]) : "");
  // One list under both keys: equal copies.
  rec["dialogue_in_video"] = dialogue;
  rec["dialogue"] = dialogue;
  rec["has_dialogue"] = has;
  if (rec.contains("characters_in_shot") && rec["characters_in_shot"].is_string()) {
    Json names = Json::array();
    // "盘古、女娲" becomes ["盘古", "女娲"]; empty pieces, as from a trailing comma, are left out.
    for (const std::string& piece : pat().name_seps.split(text_of(rec["characters_in_shot"]))) {
      std::string name = utf8::strip(piece);
      if (!name.empty()) names.push_back(name);
    }
    rec["characters_in_shot"] = names;
  }
  if (rec.contains("continuation_mode"))
    rec["continuation_mode"] =
        normalised_mode(text_of(rec["continuation_mode"]), {"anchor", "锚定", "首帧"}, "anchor",
                        {"continue_tail", "续接", "尾帧", "续尾"}, "continue_tail");
  if (rec.contains("shot_mode"))
    rec["shot_mode"] = normalised_mode(text_of(rec["shot_mode"]), {"cut", "切镜", "切换"}, "cut");
  merge_six_segments(rec);
  return rec;
}

// ---------------------------------------------------------------- the whole document

Json empty_result() {
  // The full set of top-level keys. llm_fallback_parse also uses it to complete a model reply.
  // meta starts empty, so its defaults appear only if the text has a meta block.
  Json r = Json::object();
  r["characters"] = Json::array();
  r["scenes"] = Json::array();
  r["storyboard"] = Json{{"shots", Json::array()}};
  r["video_prompts"] = Json{{"shots", Json::array()}};
  r["continuity_rules"] = Json::object();
  r["asset_summary"] = Json::object();
  r["meta"] = Json::object();
  return r;
}

Json parse_continuity_rules(std::string_view text) {
  if (text.empty()) return Json::object();
  return Json{{"raw", utf8::strip(text)}};
}

Json parse_asset_summary(std::string_view text) {
  if (text.empty()) return Json::object();
  return Json{{"raw", utf8::strip(text)}};
}

namespace {

enum class BlockKind { Meta, Characters, Scenes, Shots, Continuity, AssetSummary, None };

BlockKind block_kind(const std::string& block_name) {
  struct Row {
    BlockKind kind;
    std::vector<const char*> words;
  };
  // Rows are tried from top to bottom and a word may stand anywhere in the name, so the first
  // matching row wins: "场景资产" is a scene block, not an asset summary. Words must be lowercase, as
  // the name is lowercased first.
  static const Row rows[] = {
      {BlockKind::Meta, {"项目设定", "项目", "设定", "meta", "project"}},
      {BlockKind::Characters, {"角色", "人物", "character"}},
      {BlockKind::Scenes, {"场景", "scene"}},
      {BlockKind::Shots, {"分镜", "镜头", "shot", "storyboard"}},
      {BlockKind::Continuity, {"连续性", "轴线", "continuity"}},
      {BlockKind::AssetSummary, {"资产摘要", "asset_summary", "资产"}},
  };
  const std::string name = utf8::lower(utf8::strip(block_name));
  for (const Row& row : rows)
    for (const char* w : row.words)
      if (utf8::contains(name, w)) return row.kind;
  return BlockKind::None;
}

// The first of the keys whose value is not empty.
std::optional<std::string> first_filled(const Json& fields, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (fields.contains(k) && truthy(fields[k])) return text_of(fields[k]);
  return std::nullopt;
}

}  // namespace

Json parse_blocks_to_dict(std::string_view text) {
  Json result = empty_result();
  for (const auto& [name, body] : split_blocks(text)) {
    switch (block_kind(name)) {
      case BlockKind::Meta: {
        const Json meta = parse_meta_block(body);
        for (const auto& [k, v] : meta.items()) result["meta"][k] = v;
        // The body is read a second time because parse_meta_block has dropped these fields. Their
        // Chinese names have no synonym and so are looked up as written.
        const Json fields = parse_kv_pairs(body);
        if (auto rules = first_filled(fields, {"continuity_rules", "连续性规则", "轴线规则"}))
          result["continuity_rules"] = parse_continuity_rules(*rules);
        if (auto summary = first_filled(fields, {"asset_summary", "资产摘要"}))
          result["asset_summary"] = parse_asset_summary(*summary);
        break;
      }
      case BlockKind::Characters:
        for (const std::string& piece : split_character_block_by_name(body)) {
          Json rec = parse_character_block(piece);
          // A piece without its identifying field is dropped, which also removes the single piece
          // that a block without an opener line may give. Scenes and shots follow the same rule.
          if (has_value(rec, "name")) result["characters"].push_back(std::move(rec));
        }
        break;
      case BlockKind::Scenes:
        for (const std::string& piece : split_scene_block_by_id(body)) {
          Json rec = parse_scene_block(piece);
          if (has_value(rec, "scene_id")) result["scenes"].push_back(std::move(rec));
        }
        break;
      case BlockKind::Shots:
        for (const std::string& piece : split_shot_block_by_id(body)) {
          Json rec = parse_shot_block(piece);
          if (!has_value(rec, "shot_id")) continue;
          // Both lists receive the shot. The copy must come before the move, or the second list
          // would get a moved-from record.
          result["storyboard"]["shots"].push_back(rec);
          result["video_prompts"]["shots"].push_back(std::move(rec));
        }
        break;
      case BlockKind::Continuity:
        // Replaces what an earlier meta field or block has set, so the last source in document
        // order wins.
        result["continuity_rules"] = parse_continuity_rules(body);
        break;
      case BlockKind::AssetSummary:
        result["asset_summary"] = parse_asset_summary(body);
        break;
      case BlockKind::None:
        break;
    }
  }
  return result;
}

bool validate_result(const Json& result) {
  if (!result.is_object()) return false;
  // One character, scene or shot is enough; a result with nothing but meta data fails and sends
  // the caller to the fallback.
  if (result.contains("characters") && truthy(result["characters"])) return true;
  if (result.contains("scenes") && truthy(result["scenes"])) return true;
  const Json& sb = jget(result, "storyboard");
  return sb.is_object() && sb.contains("shots") && truthy(sb["shots"]);
}

std::pair<std::string, std::string> library_tag_format_prompt(const std::string& text) {
  auto prompts = local_tag_format_prompt(text);
  // User prompt first, then system prompt: llm_fallback_parse unpacks the pair in this order, and
  // swapping them would still compile.
  return std::make_pair(prompts.user, prompts.system);
}

std::optional<Json> llm_fallback_parse(std::string_view text, const StatusFn& on_status,
                                        const TagModelFallback& fallback) {
  if (on_status) on_status("🔄 L1 代码解析失败，启动 L2 LLM 兜底解析...");
  // These checks stand outside the try block, so their messages reach the caller without the
  // prefix added to failures of the model call.
  if (!fallback.prompt) throw ValueError("无法导入 llm_prompts/stages 模块: 提示词库未接入");
  if (!fallback.llm || !fallback.llm->ready())
    throw ValueError("无法导入 llm_prompts/stages 模块: LLM 调用未接入");
  const auto [user, system] = fallback.prompt(std::string(text));
  try {
    Json value = fallback.llm->call_json(user, system, 8192, 0.3, on_status, {}, std::nullopt,
                                         "[标签格式兜底解析]");
    if (!value.is_object()) return std::nullopt;
    const Json empty = empty_result();
    // Fills in missing top-level keys only; what the model returned under a key is not checked or
    // changed here.
    for (const auto& [k, v] : empty.items())
      if (!value.contains(k)) value[k] = v;
    return value;
  } catch (const std::exception& e) {
    throw ValueError(std::string("LLM 兜底解析失败: ") + e.what());
  }
}

Json parse_prompt_overview(std::string_view text, const StatusFn& on_status, bool llm_fallback,
                           const std::optional<std::string>& /*pid*/,
                           const TagModelFallback& fallback) {
  auto status = [&](const std::string& line) {
    // Calling an empty std::function throws, so the callback stays optional through this test.
    if (on_status) on_status(line);
  };
  if (utf8::strip(text).empty()) throw ValueError("提示词总纲文本为空");
  try {
    // An exception here is reported as a status line and not passed on, so a failed parse by code
    // still leaves the model its turn.
    Json result = parse_blocks_to_dict(text);
    if (validate_result(result)) {
      status("✅ 标签格式解析成功（L1 代码精确解析）");
      return result;
    }
    status("⚠️ L1 代码解析结果不完整，尝试 LLM 兜底...");
  } catch (const std::exception& e) {
    status(std::string("⚠️ L1 代码解析异常: ") + e.what() + "，尝试 LLM 兜底...");
  }
  if (llm_fallback) {
    try {
      // A missing model or prompt throws inside the call and is caught below as a status line; the
      // caller then sees the general error at the end.
      std::optional<Json> result = llm_fallback_parse(text, on_status, fallback);
      if (result && validate_result(*result)) {
        status("✅ 标签格式解析成功（L2 LLM 兜底解析）");
        return *result;
      }
      status("⚠️ L2 LLM 兜底解析结果不完整");
    } catch (const std::exception& e) {
      status(std::string("⚠️ L2 LLM 兜底解析异常: ") + e.what());
    }
  }
  throw ValueError(
      "标签格式提示词总纲解析失败（L1 代码解析 + L2 LLM 兜底均失败）。\n"
      "请检查格式是否符合规范：使用 ═══ 分块标题 + 字段名:值 格式。\n"
      "示例见 llm_prompts 的 local_tag_format_prompt 函数。");
}

Json parse_from_text_content(std::string_view text_content, const StatusFn& on_status,
                             const std::optional<std::string>& pid,
                             const TagModelFallback& fallback) {
  if (utf8::strip(text_content).empty()) throw ValueError("提示词总纲 text_content 为空");
  const std::string trimmed = utf8::strip(text_content);
  if (utf8::starts_with(trimmed, "{")) {
    try {
      // Parsed JSON is returned as it is, without validate_result or the filling of missing keys.
      // If parsing fails, the text gets its chance as tag format.
      Json value = parse_json(trimmed);
      if (on_status) on_status("✅ 检测到旧 JSON 格式，直接 JSON 解析");
      return value;
    } catch (const std::exception&) {
      if (on_status) on_status("⚠️ 文本以 { 开头但 JSON 解析失败，尝试标签格式解析");
    }
  }
  // The model fallback is always allowed on this path, so without a usable model in fallback a
  // failed parse by code ends in a ValueError.
  return parse_prompt_overview(trimmed, on_status, true, pid, fallback);
}

}  // namespace orvane::stages
