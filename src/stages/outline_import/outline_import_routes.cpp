// The reading half of the outline upload: the request, the temporary copy, the text, the
// parse chain, normalisation, completion, validation and the five blocking checks.
#include "stages/outline_import/outline_import_routes.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/docx_text.h"
#include "core/fs.h"
#include "core/project_store.h"
#include "core/text_decode.h"
#include "stages/llm/llm_call.h"
#include "stages/outline_import/outline_import.h"
#include "stages/outline_import/outline_import_detail.h"
#include "stages/parse/json_repair.h"
#include "web/damaged_file.h"

namespace orvane::stages {

using namespace outline_detail;

namespace {

constexpr const char* kTag = "[upload_prompt_doc] ";

void log_tagged(const std::string& text) { log_line(kTag + text); }

// The common form of a refusal: status 400 with ok false and a message for the user.
web::Reply refuse(const std::string& error) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = error;
  return web::json_reply(body, 400);
}

Json fix_json(const FixList& fixes) { return Json(fixes); }

void log_list(const std::string& head, const std::vector<std::string>& items) {
  log_tagged(head);
  for (const auto& item : items) log_line("  - " + item);
}

// The copy's name: prefix, 8 random hex digits and the final component of the client's name,
// kept a plain name within the file-name limit.
std::string copy_name(const std::string& client_name) {
  // Both separators are honoured because a client may send a whole path in either style:
  // C:\docs\大纲.txt leaves 大纲.txt.
  const size_t slash = client_name.find_last_of("/\\");
  std::string base = slash == std::string::npos ? client_name : client_name.substr(slash + 1);
  // A NUL would end the name early in system calls, and a colon has a special meaning in Windows
  // file names.
  for (char& c : base)
    if (c == ':' || c == '\0') c = '_';
  std::string name = "prompt_doc_" + uuid4().substr(0, 8) + "_" + base;
  constexpr size_t kNameMax = 255;
  if (name.size() > kNameMax) {
    // The limit is in bytes, so the cut steps back over UTF-8 continuation bytes to the start of a
    // character. A three-byte character beginning at byte 254 is dropped whole and leaves 254
    // bytes.
    size_t cut = kNameMax;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

bool is_blank(std::string_view text) { return utf8::strip(text).empty(); }

// The document's text, or the refusal of the reading step. The copy is gone on every way out.
std::variant<std::string, web::Reply> read_document(const web::UploadedFile& file, const std::string& filename) {
  TempFile copy(copy_name(file.filename));
  file.save(copy.path());
  std::string text;
  // The caller passes filename in lower case, so .TXT and .Docx are recognised too.
  if (utf8::ends_with(filename, ".txt")) {
    // An empty result stands for failed decoding as well as for a file without text; both are
    // refused here.
    text = decode_text_first(read_file(copy.path()), kTxtEncodings).value_or("");
    if (text.empty()) return refuse("无法解码TXT文件，请保存为UTF-8编码");
  } else if (utf8::ends_with(filename, ".docx")) {
    std::vector<std::string> paragraphs;
    try {
      paragraphs = docx_paragraphs(copy.path());
    } catch (const std::exception& e) {
      return refuse(std::string("DOCX解析失败: ") + e.what());
    }
    // Blank paragraphs are dropped before joining, so a document made up of nothing else ends as
    // empty text and is refused.
    std::vector<std::string> kept;
    for (auto& p : paragraphs)
      if (!is_blank(p)) kept.push_back(std::move(p));
    text = utf8::join(kept, "\n");
    if (text.empty()) return refuse("DOCX文件内容为空");
  } else if (utf8::ends_with(filename, ".doc")) {
    return refuse("不支持旧版DOC格式，请转换为DOCX或TXT");
  } else {
    // Any other extension is tried as text with its own list of encodings, and is refused only
    // when that yields nothing.
    text = decode_text_first(read_file(copy.path()), kOtherTextEncodings).value_or("");
    if (text.empty()) return refuse("不支持的文件格式，请上传TXT或DOCX");
  }
  return text;
}

// The refusal of a document in neither accepted form, such as a story written as prose.
constexpr const char* kNotAnOutline =
    "这份文档不是提示词大纲：导入只接受两种格式——① JSON：一个以 { 开头的对象，含 characters（角色）、"
    "scenes（场景）、storyboard.shots（分镜）与 video_prompts.shots（视频提示词）；② ═══ 分块标签格式：以"
    "“═════ 角色 ═════”等分隔行分出项目设定、角色、场景、分镜各块，块内每行“字段：值”。整段的故事文字不能直接导入，"
    "请在导入对话框中下载「JSON 示例」或「分块示例」，照示例整理后重新上传。";

// Carries the parse result to upload_prompt_doc. syntax_fixes is filled only by the last-resort
// repair, and tag_blocks selects the wording used when validation fails.
struct Parsed {
  Json po_data;
  FixList syntax_fixes;
  bool tag_blocks = false;  // read from ═══ blocks, not JSON
};

std::variant<Parsed, web::Reply> parse_document(const std::string& text, const std::string& pid,
                                                const TagModelFallback& fallback) {
  Parsed out;
  // The separator decides the format for good: a failure in the block parser is refused at once
  // and JSON is not tried afterwards.
  if (text.find("═══") != std::string::npos) {
    try {
      out.po_data = parse_prompt_overview(text, {}, true, pid, fallback);
      out.tag_blocks = true;
    } catch (const std::exception& e) {
      return refuse(std::string("标签格式解析失败：") + e.what());
    }
    log_tagged("标签格式解析成功（tag_parser优先）");
    return out;
  }
  std::string first_error;
  try {
    Json merged = merge_multi_json_document(text);
    // A null merge means fewer than two objects, so the whole text goes to the tolerant parser.
    out.po_data = merged.is_null() ? robust_json_parse(text) : std::move(merged);
    return out;
  } catch (const std::exception& e) {
    // Kept beyond its handler because both the user's message and the detail quote the first
    // failure, even when the repair fails with a different one.
    first_error = e.what();
  }
  try {
    // The repair starts again from the original text, not from anything the first attempt
    // produced.
    SyntaxRepair repair = auto_fix_json_syntax(text);
    out.syntax_fixes = std::move(repair.fixes);
    out.po_data = parse_json(repair.text);
  } catch (const std::exception& e) {
    // Without a single "{" the text holds no JSON object at all: prose, not a broken document.
    if (text.find('{') == std::string::npos) return refuse(kNotAnOutline);
    // the user reads where the document breaks; the readers' own account stays in the detail
    const std::string detail = "无法解析文档：JSON格式失败(" + first_error + ")，JSON语法修复仍失败(" + e.what() +
                               ")。请确保文档包含完整的JSON或═══分块标签格式。";
    log_tagged(detail);
    Json body = Json::object();
    body["ok"] = false;
    // The short message is drawn from the first parser's failure, while detail keeps the accounts
    // of both attempts.
    body["error"] = "大纲文档的 JSON 已损坏（" + web::parse_failure_words(first_error) +
                    "）：请修正这一处后重新上传，或下载「JSON 示例」对照";
    body["detail"] = detail;
    return web::json_reply(body, 400);
  }
  if (!out.syntax_fixes.empty())
    log_list("JSON语法兜底修复 " + std::to_string(out.syntax_fixes.size()) + " 项：", out.syntax_fixes);
  return out;
}

// value or "" trimmed; AttributeError for a set value that is no text.
std::string trimmed_text(const Json& v) {
  if (!truthy(v)) return "";
  return utf8::strip(text_for(v, "strip"));
}

// The shots of a collection: its `shots` when it is a map, else the value itself; a list only.
const Json* shot_list(const Json& collection) {
  // A map without shots, or with something other than a list there, gives nullptr, so callers skip
  // it. The pointer leads into the outline passed in.
  const Json& list = collection.is_object() ? get(collection, "shots") : collection;
  return list.is_array() ? &list : nullptr;
}

// The same shot can appear in the storyboard and in the video prompts and produce the same message
// twice; it is listed once, in order of first appearance.
void append_once(std::vector<std::string>& list, std::string message) {
  for (const auto& m : list)
    if (m == message) return;
  list.push_back(std::move(message));
}

std::string bulleted(const std::string& head, const std::vector<std::string>& messages) {
  std::string out = head;
  for (const auto& m : messages) out += "\n- " + m;
  return out;
}

// Checks 1-3: durations of 5 to 10 seconds, no tail-frame continuation, no image-to-video engine.
std::vector<std::string> shot_rule_violations(const Json& po_data) {
  std::vector<std::string> out;
  auto check = [&](const Json& shot) {
    if (!shot.is_object()) return;
    const std::string sid = py::str(get(shot, "shot_id", Json("?")));
    const Json& d = get(shot, "duration_sec");
    // Durations that are not numbers are passed over. The limits themselves are accepted: 5 and 10
    // pass, 4.9 and 10.5 are reported.
    if (is_number(d)) {
      const double v = d.get<double>();
      if (v > 10)
        append_once(out, "镜头" + sid + "时长" + py::str(d) +
                             "秒超过10秒上限（8秒最优）——请按对白停顿或动作beat拆分为多个≤10秒的独立cut镜头后重新上传");
      else if (v < 5)
        append_once(out, "镜头" + sid + "时长" + py::str(d) + "秒低于5秒下限（H3引擎最短5秒）——请调整为5-10秒");
    }
    // Trimmed and lower-cased first, so " Continue_Tail " is caught as well; the engine test below
    // does the same.
    if (utf8::lower(trimmed_text(get(shot, "continuation_mode"))) == "continue_tail")
      append_once(out, "镜头" + sid +
                           "使用了continue_tail尾帧续传模式——该模式已废弃，所有镜头统一 continuation_mode=anchor + "
                           "shot_mode=cut（h3_ref2va引擎）");
    if (utf8::lower(trimmed_text(get(shot, "h3_engine"))) == "h3_i2v")
      append_once(out, "镜头" + sid +
                           "指定了h3_i2v引擎——该引擎已废弃，所有镜头统一h3_ref2va（引擎由软件按参考图自动选择，总纲无需指定）");
  };
  const Json& vp = get(po_data, "video_prompts");
  // The video prompts may be a map holding shots or the list itself, whereas the storyboard is
  // checked only as a map with a shots list.
  const Json& vp_shots = vp.is_object() ? get(vp, "shots") : vp;
  if (truthy(vp_shots)) walk(vp_shots, check);
  const Json& storyboard = get(po_data, "storyboard");
  if (const Json* shots = shot_list(storyboard); shots && storyboard.is_object()) walk(*shots, check);
  return out;
}

// Check 4: empty or repeated scene ids and character names.
std::vector<std::string> identity_violations(const Json& po_data) {
  std::vector<std::string> out;
  const Json& scenes = get(po_data, "scenes");
  if (truthy(scenes)) {
    // A list rather than a map: the few ids are searched in order, and each keeps the name of the
    // scene that used it first, which later duplicates are reported against.
    std::vector<std::pair<std::string, std::string>> seen;  // id -> first name
    size_t i = 0;
    walk(scenes, [&](const Json& s) {
      // Counted before the type check, so the index in the message is the position in the document
      // even when some entries are not maps.
      const size_t at = i++;
      if (!s.is_object()) return;
      std::string name = trimmed_text(get(s, "name"));
      if (name.empty()) name = "（未命名）";
      const std::string id = trimmed_text(get(s, "scene_id"));
      if (id.empty()) {
        append_once(out, "scenes[" + std::to_string(at) + "]「" + name +
                             "」的 scene_id 为空或纯空格——每个场景必须有有效编号（S1/S2/S3...），空编号无法被分镜引用");
        // An empty id is never recorded as seen, so two scenes without ids are reported as empty
        // and not as duplicates of each other.
        return;
      }
      for (const auto& [seen_id, first] : seen)
        if (seen_id == id) {
          append_once(out, "scene_id「" + id + "」重复：「" + first + "」与「" + name + "」共用了编号" + id +
                               "——不同场景必须使用不同编号（S1/S2/S3...），同一编号会被视为同一场景导致后者覆盖前者");
          return;
        }
      seen.emplace_back(id, name);
    });
  }
  const Json& characters = get(po_data, "characters");
  if (truthy(characters)) {
    std::set<std::string> names;
    size_t i = 0;
    walk(characters, [&](const Json& c) {
      const size_t at = i++;
      if (!c.is_object()) return;
      // Names are compared after trimming, so "林远" and "林远 " count as the same character.
      const std::string name = trimmed_text(get(c, "name"));
      if (name.empty())
        append_once(out, "characters[" + std::to_string(at) +
                             "] 角色名为空或纯空格——角色名是资产身份的根本，空名角色无法被立绘/分镜引用且会互相覆盖");
      else if (!names.insert(name).second)
        append_once(out, "角色名「" + name +
                             "」重复——同名角色会被视为同一人物（共用一条资产，后者提示词覆盖前者）；如确需两个不同人物请使用不同名字");
    });
  }
  return out;
}

// str(value or "").strip()
std::string text_of(const Json& v) { return utf8::strip(truthy(v) ? py::str(v) : std::string()); }

// The names of the characters by their `character_id`, as the element resolver reads a cast.
std::vector<std::pair<Json, std::string>> names_by_id(const Json& po_data) {
  // Pairs in document order, since ids may be any JSON value; entries without an id are left out.
  // An empty name is kept and makes cast_name return empty text.
  std::vector<std::pair<Json, std::string>> out;
  const Json& characters = get(po_data, "characters");
  if (truthy(characters))
    walk(characters, [&](const Json& c) {
      if (!c.is_object()) return;
      const Json& id = get(c, "character_id");
      if (truthy(id)) out.emplace_back(id, text_of(get(c, "name")));
    });
  return out;
}

// A cast entry as a name: a character's id stands for its name.
std::string cast_name(const Json& entry, const std::vector<std::pair<Json, std::string>>& by_id) {
  // The first character with a matching id wins. An entry that matches no id is taken as a name
  // itself, and callers skip an empty result.
  for (const auto& [id, name] : by_id)
    if (id == entry) return name;
  return text_of(entry);
}

// A shot's cast must be a list of names (or ids); a text would be read one character at a time.
std::vector<std::string> cast_form_violations(const Json& po_data) {
  // Runs before cast_violations and unlisted_cast, which both walk the cast entry by entry and
  // rely on it being a list.
  std::vector<std::string> out;
  auto check = [&](const Json& shot) {
    if (!shot.is_object()) return;
    const Json& in_shot = get(shot, "characters_in_shot");
    // An absent or empty cast is accepted here, whatever its type.
    if (!truthy(in_shot) || in_shot.is_array()) return;
    const std::string sid = py::str(get(shot, "shot_id", Json("?")));
    // A text is quoted as written; other values are shown in their JSON form.
    const std::string written = in_shot.is_string() ? in_shot.get<std::string>() : dump_stream(in_shot);
    append_once(out, "镜头" + sid + "的出场角色（characters_in_shot）必须是角色名的列表，如 [\"林远\", \"苏晴\"]，而文档中是「" +
                         written + "」");
  };
  for (const char* key : {"storyboard", "video_prompts"})
    if (const Json* shots = shot_list(get(po_data, key))) walk(*shots, check);
  return out;
}

// Check 5: a shot's tags, translated by the characters table (a later character with the same
// tag replaces the earlier entry), must name its cast.
std::vector<std::string> cast_violations(const Json& po_data) {
  // Tags or names that are blank after trimming are left out, so they can neither match nor
  // replace an entry.
  std::unordered_map<std::string, std::string> tag_names;
  const Json& characters = get(po_data, "characters");
  if (truthy(characters))
    walk(characters, [&](const Json& c) {
      if (!c.is_object()) return;
      const std::string tag = text_of(get(c, "tag")), name = text_of(get(c, "name"));
      if (!tag.empty() && !name.empty()) tag_names[tag] = name;
    });
  const auto by_id = names_by_id(po_data);
  std::vector<std::string> out;
  std::set<std::tuple<std::string, std::string, std::string>> reported;
  auto check = [&](const Json& shot) {
    if (!shot.is_object()) return;
    const std::string sid = py::str(get(shot, "shot_id", Json("?")));
    std::vector<std::string> cast;
    const Json& in_shot = get(shot, "characters_in_shot");
    if (truthy(in_shot))
      walk(in_shot, [&](const Json& x) {
        std::string name = utf8::strip(cast_name(x, by_id));
        if (!name.empty()) cast.push_back(std::move(name));
      });
    // With no cast given there is nothing to compare the tags with.
    if (cast.empty()) return;
    auto check_tag = [&](const Json& item) {
      if (!truthy(item)) return;
      std::string base = py::str(item);
      // A view suffix is removed before the lookup: 角色A_side is looked up as 角色A. Any other
      // ending, as in 角色A_old, remains part of the tag.
      if (const size_t us = base.rfind('_'); us != std::string::npos) {
        const std::string view = base.substr(us + 1);
        if (view == "front" || view == "side" || view == "back") base.resize(us);
      }
      const auto it = tag_names.find(base);
      // A tag that is not in the characters table, such as that of a scene, says nothing about the
      // cast and is passed over.
      if (it == tag_names.end()) return;
      const std::string name = utf8::strip(it->second);
      if (std::find(cast.begin(), cast.end(), name) != cast.end()) return;
      // One tag may stand in both tag lists of a shot, and in both the storyboard and the video
      // prompts; shot, tag and name together make it one report.
      if (!reported.emplace(sid, base, name).second) return;
      out.push_back("镜头" + sid + "的tag「" + base + "」按总纲characters表翻译为「" + name + "」，但该镜头出场角色是「" +
                    utf8::join(cast, "、") +
                    "」——总纲的角色表疑似是上一集的旧表，与分镜内容不匹配，会导致角色立绘注入错人、台词从错误的人嘴里说出。请让LLM重新导出一份角色表与分镜一致的总纲后重新上传");
    };
    for (const char* key : {"elements_in_shot", "element_tags"}) {
      const Json& tags = get(shot, key);
      if (truthy(tags)) walk(tags, check_tag);
    }
  };
  for (const char* key : {"storyboard", "video_prompts"})
    if (const Json* shots = shot_list(get(po_data, key))) walk(*shots, check);
  return out;
}

// Check 6: every name a shot's characters_in_shot lists stands in the characters table (by name or
// tag); a clip of a character without a table entry could never get its reference image.
std::vector<std::string> unlisted_cast(const Json& po_data) {
  // Names and tags go into one set, so a cast entry written either way is accepted.
  std::set<std::string> known;
  const Json& characters = get(po_data, "characters");
  if (truthy(characters))
    walk(characters, [&](const Json& c) {
      if (!c.is_object()) return;
      for (const char* key : {"name", "tag"})
        if (std::string v = text_of(get(c, key)); !v.empty()) known.insert(std::move(v));
    });
  const auto by_id = names_by_id(po_data);
  std::vector<std::string> out;
  auto check = [&](const Json& shot) {
    if (!shot.is_object()) return;
    const std::string sid = py::str(get(shot, "shot_id", Json("?")));
    const Json& in_shot = get(shot, "characters_in_shot");
    if (!truthy(in_shot)) return;
    walk(in_shot, [&](const Json& x) {
      // A character id is first turned into its name, so casts written with ids pass when that
      // character is in the table.
      const std::string name = utf8::strip(cast_name(x, by_id));
      if (name.empty() || known.count(name)) return;
      append_once(out, "镜头" + sid + "的出场角色「" + name +
                           "」不在总纲的角色表中——该角色没有立绘，镜头视频无法引用；请在角色表中补上「" +
                           name + "」，或从该镜头的出场角色中去掉后重新上传");
    });
  };
  for (const char* key : {"storyboard", "video_prompts"})
    if (const Json* shots = shot_list(get(po_data, key))) walk(*shots, check);
  return out;
}

}  // namespace

// The store is held by reference and must outlive this object; the services and the fallback are
// moved in and owned.
OutlineImport::OutlineImport(ProjectStore& store, OutlineImportServices services, TagModelFallback tag_fallback)
    : store_(store), services_(std::move(services)), tag_fallback_(std::move(tag_fallback)) {}

// A chain of gates, each returning its refusal at once. Nothing is handed to store_outline until
// the last one has passed, so a refused outline never reaches that step.
web::Reply OutlineImport::upload_prompt_doc(web::Request& req) {
  const std::string pid = req.param("pid");
  // Checked first, because the id is used later to look up the project's model.
  if (!is_valid_project_id(pid)) return refuse("无效的项目ID: " + py::repr_str(pid));

  // Request checks.
  const web::UploadedFile* file = req.file("file");
  if (file == nullptr) return refuse("无文件");
  if (file->filename.empty()) return refuse("空文件名");
  Accepted doc;
  doc.pid = pid;
  // An upload that does not name a mode is handled as an append.
  doc.mode = req.form_value("mode").value_or("append");
  doc.client_filename = file->filename;
  // Only the lower-case copy is used to tell the format; doc keeps the client's own spelling.
  const std::string filename = utf8::lower(file->filename);

  // Reading, through the temporary copy.
  auto read = read_document(*file, filename);
  if (auto* reply = std::get_if<web::Reply>(&read)) return std::move(*reply);
  // A reference into read, which therefore has to stay alive and unchanged until parsing is done.
  const std::string& text = std::get<std::string>(read);

  // Content checks.
  if (is_blank(text)) return refuse("文件内容为空");
  // Counted in characters, not bytes: 50 Chinese characters pass, although 20 of them already take
  // 60 bytes. White space counts too.
  const size_t text_len = utf8::length(text);
  if (text_len < 50)
    return refuse("文件内容过短（" + std::to_string(text_len) + "字符），可能不是有效的提示词大纲");

  // Format detection and parsing.
  // The model fallback asks the project's model.
  TagModelFallback fallback = tag_fallback_;
  // Declared outside the block below because fallback.llm points at it until parse_document has
  // returned.
  std::optional<LlmCaller> project_llm;
  if (fallback.llm) {
    project_llm.emplace(fallback.llm->with({project_model_key(store_, pid), {}}));
    fallback.llm = &*project_llm;
  }
  auto parsed = parse_document(text, pid, fallback);
  if (auto* reply = std::get_if<web::Reply>(&parsed)) return std::move(*reply);
  Parsed& p = std::get<Parsed>(parsed);
  doc.po_data = std::move(p.po_data);
  doc.syntax_fixes = fix_json(p.syntax_fixes);
  const bool tag_blocks = p.tag_blocks;

  // Normalisation and completion: a failure is logged and the outline goes on as it stands.
  FixList normalize_fixes, tolerance_fixes;
  // An exception may leave po_data partly normalised, and it is used in that state. The fix list
  // is then empty, so no normalisation fixes are reported.
  try {
    normalize_fixes = normalize_prompt_data(doc.po_data);
    if (!normalize_fixes.empty())
      log_list("格式标准化修复 " + std::to_string(normalize_fixes.size()) + " 项：", normalize_fixes);
  } catch (const std::exception& e) {
    normalize_fixes.clear();
    log_tagged(std::string("标准化异常（不阻止上传，继续验证）: ") + e.what());
  }
  // Has its own try block, so completion still runs when normalisation has failed. It comes second
  // and works on the keys and ids normalisation has already put in order.
  try {
    tolerance_fixes = auto_fix_prompt_overview(doc.po_data);
    if (!tolerance_fixes.empty())
      log_list("容错补全 " + std::to_string(tolerance_fixes.size()) + " 项：", tolerance_fixes);
  } catch (const std::exception& e) {
    tolerance_fixes.clear();
    log_tagged(std::string("容错补全异常（不阻止上传，继续验证）: ") + e.what());
  }
  // Converted once here, because the validation refusal below and the accepted document both carry
  // these lists.
  doc.normalize_fixes = fix_json(normalize_fixes);
  doc.tolerance_fixes = fix_json(tolerance_fixes);

  // Validation.
  doc.validation = validate_prompt_overview(doc.po_data);
  if (!jbool(doc.validation, "ok")) {
    Json body = Json::object();
    body["ok"] = false;
    body["error"] = jget(doc.validation, "error");
    // A block outline names no JSON keys: its gaps are told as blocks and lines to write.
    if (tag_blocks) {
      log_tagged("分块大纲校验未通过: " + jstr(doc.validation, "error"));
      const auto gaps = tag_outline_gaps(doc.po_data);
      // The validator's message moves to detail before error is replaced with the list of missing
      // blocks. When no gap is found, the message points to the shot ids instead.
      body["detail"] = body["error"];
      body["error"] = gaps.empty() ? std::string("分块大纲的镜头未能对上视频提示词：请检查「分镜」块中每个镜头的“镜头ID：”各不相同，"
                                                   "对照「分块示例」修改后重新上传")
                                   : bulleted("分块大纲不完整，请补上以下内容后重新上传：", gaps);
    }
    body["partial_data"] = jget(doc.validation, "partial");
    // The reply has a warnings list in any case, empty when the validator gave none.
    body["warnings"] = get(doc.validation, "warnings", Json::array());
    body["normalize_fixes"] = doc.normalize_fixes;
    body["tolerance_fixes"] = doc.tolerance_fixes;
    body["syntax_fixes"] = doc.syntax_fixes;
    return web::json_reply(body, 400);
  }

  // The blocking checks.
  if (auto v = shot_rule_violations(doc.po_data); !v.empty()) {
    log_list("★统一ref2va架构校验拦截 " + std::to_string(v.size()) + " 项违规:", v);
    return refuse(bulleted("总纲包含违反统一ref2va架构的内容，请修改后重新上传：", v));
  }
  if (auto v = identity_violations(doc.po_data); !v.empty()) {
    log_list("★第四道校验拦截 " + std::to_string(v.size()) + " 项重复/空值定义:", v);
    return refuse(bulleted("总纲存在重复或空值定义（笔误），请修改后重新上传：", v));
  }
  if (auto v = cast_form_violations(doc.po_data); !v.empty()) {
    log_list("★出场角色格式校验拦截 " + std::to_string(v.size()) + " 项:", v);
    return refuse(bulleted("总纲的分镜出场角色不是列表，请修改后重新上传：", v));
  }
  if (auto v = cast_violations(doc.po_data); !v.empty()) {
    log_list("★第五道校验拦截 " + std::to_string(v.size()) + " 项tag与出场角色不一致:", v);
    return refuse(bulleted("总纲的元素标签与镜头出场角色不一致（疑似角色表是上一集旧表），请修改后重新上传：", v));
  }
  if (auto v = unlisted_cast(doc.po_data); !v.empty()) {
    log_list("★出场角色校验拦截 " + std::to_string(v.size()) + " 项不在角色表中的角色:", v);
    return refuse(bulleted("总纲的分镜出场角色不在角色表中，请修改后重新上传：", v));
  }
  // Later work the upload would reset is asked for before anything is written.
  LaterWorkAnswer later = LaterWorkAnswer::reset;
  if (services_.later_gate)
    if (auto refused = services_.later_gate(req, pid, doc.mode, later)) return std::move(*refused);
  return store_outline(doc, later);
}

// The handler captures import by reference, so the object must outlive the returned routes. The
// <pid> in the path is what upload_prompt_doc reads as its project id.
web::RouteGroup outline_import_routes(OutlineImport& import) {
  web::RouteGroup g("outline_import");
  g.post("/api/project/<pid>/upload_prompt_doc", "upload_prompt_doc",
         [&import](web::Request& req) { return import.upload_prompt_doc(req); });
  return g;
}

}  // namespace orvane::stages
