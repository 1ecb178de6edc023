// The reading half of the outline upload over loopback: the request, the file's text in its
// encodings and as DOCX, the parse chain, validation and the five blocking checks. Every
// refusal leaves the project as it was and no temporary copy behind.
#include <gtest/gtest.h>
#include <iconv.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "docx_maker.h"
#include "log_capture.h"
#include "outline_upload_fixture.h"
#include "test_util.h"

namespace orvane::stages::upload_test {
namespace {

using testing_support::has;
using testing_support::LogCapture;
using testing_support::slurp;

std::string to_gbk(const std::string& utf8) {
  iconv_t cd = ::iconv_open("GBK", "UTF-8");
  // Each character takes at least one byte in UTF-8 and at most two in GBK, so twice the input
  // size is enough room and one call converts the whole text.
  std::string out(utf8.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size(), out_left = out.size();
  char* o = out.data();
  // Fails when a character has no GBK form, which would otherwise leave a cut-off file for the
  // test to upload. iconv() moves the pointers and lowers the two counters as it goes.
  EXPECT_NE(::iconv(cd, &in, &in_left, &o, &out_left), static_cast<size_t>(-1));
  ::iconv_close(cd);
  // out_left is the space not used, so the difference is the length really written.
  out.resize(out.size() - out_left);
  return out;
}

std::string to_utf16le_with_bom(const std::string& utf8) {
  // FF FE is the byte-order mark in little-endian order, which is why the low byte of each unit
  // goes first below.
  std::string out = "\xFF\xFE";
  for (char32_t c : utf8::decode(utf8)) {
    auto unit = [&](uint32_t u) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
    };
    // Characters above U+FFFF take two units. U+1F600 less 0x10000 is 0xF600: the upper ten bits,
    // 0x3D, give D83D and the lower ten, 0x200, give DE00.
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

// Equal as JSON values, key order aside (replies come with sorted keys).
bool same(const Json& a, const Json& b) { return dump_reply(a) == dump_reply(b); }

// The project's files as they stand, for "nothing changed" checks.
std::vector<std::pair<std::string, std::string>> snapshot(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::directory_iterator(dir)) out.emplace_back(e.path().filename().string(), slurp(e.path()));
  // A directory is listed in no fixed order, so without sorting two snapshots of the same files
  // could differ.
  std::sort(out.begin(), out.end());
  return out;
}

// The refusal of a text in neither accepted form: the two forms and the dialog's samples.
const std::string kNotAnOutline =
    "这份文档不是提示词大纲：导入只接受两种格式——① JSON：一个以 { 开头的对象，含 characters（角色）、"
    "scenes（场景）、storyboard.shots（分镜）与 video_prompts.shots（视频提示词）；② ═══ 分块标签格式：以"
    "“═════ 角色 ═════”等分隔行分出项目设定、角色、场景、分镜各块，块内每行“字段：值”。整段的故事文字不能直接导入，"
    "请在导入对话框中下载「JSON 示例」或「分块示例」，照示例整理后重新上传。";

// gtest builds a new fixture object for each test, so each one starts with its own server, folder
// and fresh project. Uploads within one test share that project.
class OutlineUploadRead : public ::testing::Test {
 protected:
  UploadServer s;

  // Uploads and checks the refusal text whole; the project and the temporary folder stay as they were.
  void expect_refused(const std::string& what, const std::string& filename, const std::string& data,
                      const std::string& error) {
    // Taken right before the upload, since earlier accepted uploads in the same test may already
    // have changed the project.
    const auto before = snapshot(s.project_dir());
    const Reply r = s.upload(filename, data);
    EXPECT_EQ(r.status, 400) << what << ": " << dump_stream(r.body);
    EXPECT_EQ(r.body["ok"], false) << what;
    EXPECT_EQ(r.body["error"], error) << what;
    EXPECT_EQ(snapshot(s.project_dir()), before) << what;
    // Uploads leave their temporary copies under this prefix while they work; a refusal must
    // remove its copy as well.
    EXPECT_EQ(s.tmp().files("prompt_doc_"), std::vector<std::string>{}) << what;
  }
  void expect_accepted(const std::string& what, const std::string& filename, const std::string& data) {
    // Replacing keeps each accepted upload independent of the ones before it in the same test.
    const Reply r = s.upload(filename, data, "replace");
    EXPECT_EQ(r.status, 200) << what << ": " << dump_stream(r.body);
    // The count of characters shows that the bytes were decoded and parsed into the outline, not
    // merely received.
    EXPECT_EQ(r.body["stats"]["characters"], 2) << what;
    EXPECT_EQ(s.tmp().files("prompt_doc_"), std::vector<std::string>{}) << what;
  }
};

TEST_F(OutlineUploadRead, RequestChecks) {
  const Reply none = s.post({{"other", "a.txt", "x", true}});
  EXPECT_EQ(none.status, 400);
  EXPECT_TRUE(same(none.body, parse_json(R"({"ok": false, "error": "无文件"})"))) << dump_stream(none.body);
  // A field with the right name but no filename in its header is an ordinary form value, so it
  // counts as no file.
  const Reply text_field = s.post({{"file", "", "not a file part", false}});
  EXPECT_EQ(text_field.body["error"], "无文件");
  // The file flag is set with an empty filename, so the part arrives as a file and gets a
  // different message from the one above, although its content is a valid outline.
  const Reply empty_name = s.post({{"file", "", dump_stored(outline()), true}});
  EXPECT_EQ(empty_name.status, 400);
  EXPECT_EQ(empty_name.body["error"], "空文件名");
  // The encoded form of "..", so the id arrives at the server as a path step and not as a plain
  // name.
  const Reply bad_pid = s.upload("a.txt", dump_stored(outline()), std::nullopt, "%2e%2e");
  EXPECT_EQ(bad_pid.status, 404);
  const Reply odd_pid = s.upload("a.txt", dump_stored(outline()), std::nullopt, "a%3Ab");
  EXPECT_EQ(odd_pid.status, 400);
  // The message shows the id after decoding: %3A has become a colon.
  EXPECT_EQ(odd_pid.body["error"], "无效的项目ID: 'a:b'");
  // A refused id must not leave a project folder behind as a side effect.
  EXPECT_FALSE(fs::exists(s.folder() / "projects" / "a:b"));
}

TEST_F(OutlineUploadRead, TextFilesInTheirEncodings) {
  const std::string json = dump_stored(outline());
  expect_accepted("UTF-8 with a byte-order mark", "大纲.txt", "\xEF\xBB\xBF" + json);
  expect_accepted("GBK", "gbk.txt", to_gbk(json));
  expect_accepted("UTF-16 LE with its mark, as .txt", "utf16.txt", to_utf16le_with_bom(json));
  expect_accepted("upper-case .TXT", "OUTLINE.TXT", to_gbk(json));
  expect_accepted("UTF-8 as .md", "outline.md", json);
  expect_accepted("GBK as .json", "outline.json", to_gbk(json));
  // The directories and the ".." of a Windows client path must not end up in the name of the
  // temporary copy.
  expect_accepted("a client path is dropped from the copy", "C:\\docs\\..\\大纲.txt", json);

  // The same bytes are accepted above as .txt: UTF-16 is read for that extension only, and .md
  // gets the message for an unsupported format.
  expect_refused("UTF-16 as .md", "outline.md", to_utf16le_with_bom(json), "不支持的文件格式，请上传TXT或DOCX");
  expect_refused("an empty .txt", "empty.txt", "", "无法解码TXT文件，请保存为UTF-8编码");
  expect_refused("an empty .md", "empty.md", "", "不支持的文件格式，请上传TXT或DOCX");
  expect_refused("bytes no encoding reads", "bad.txt", "\xFF\xFF\xFF", "无法解码TXT文件，请保存为UTF-8编码");
  expect_refused("spaces and line breaks", "blank.txt", std::string(30, ' ') + "\n\r\n\t" + std::string(30, ' '),
                 "文件内容为空");
  // 40 letters and 9 Chinese characters make 49. Counted in bytes it would be 40 + 27 = 67, so the
  // message proves that characters are counted.
  expect_refused("49 characters", "short.txt", std::string(40, 'x') + "一二三四五六七八九",
                 "文件内容过短（49字符），可能不是有效的提示词大纲");
  // If the mark counted, this would be 50 characters and reach the parser instead of being refused
  // as too short.
  expect_refused("the byte-order mark is no character", "bom.txt", "\xEF\xBB\xBF" + std::string(49, 'x'),
                 "文件内容过短（49字符），可能不是有效的提示词大纲");
  // 45 + 3 + 2 = 50, the first length that is not too short. Being refused as no outline shows
  // that the text got past the length check.
  expect_refused("white space counts: 50 characters go on to parsing", "fifty.txt", std::string(45, 'x') + "   \n\n",
                 kNotAnOutline);
  // The content is a valid outline, so the refusal rests on the extension alone, and the capitals
  // show that case is ignored.
  expect_refused("the old Word format", "old.DOC", json, "不支持旧版DOC格式，请转换为DOCX或TXT");
}

TEST_F(OutlineUploadRead, WordDocuments) {
  // The outline's JSON lines as paragraphs: a TAB and a line break inside them, blank paragraphs
  // and a table between them, none of which may reach the text.
  const std::vector<std::string> lines = utf8::split(dump_stored(outline()), "\n");
  std::string body;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    // JSON allows a tab between a key and its value, so the outline stays valid if the tab comes
    // through as white space.
    if (i == 3) line = utf8::replace(line, "\": ", "\":\t");
    // Joins two JSON lines into one paragraph with a break between them. The increment skips the
    // line just taken, so it is not added twice.
    if (i == 5 && i + 1 < lines.size()) line += "\n" + lines[++i];
    body += testing_support::docx_paragraph(line);
    // The table's braces would ruin the JSON if its text were read, so an accepted upload proves
    // that the table was left out.
    if (i == 8) body += "<w:p/>" + testing_support::docx_paragraph("   ") +
                        "<w:tbl><w:tr><w:tc>" + testing_support::docx_paragraph("}} 表格 {{") + "</w:tc></w:tr></w:tbl>";
  }
  const fs::path docx = s.folder() / "outline.docx";
  testing_support::write_zip(docx, testing_support::docx_entries(testing_support::docx_document_xml(body)));
  expect_accepted("paragraphs, a tab, a break and a table", "大纲.DOCX", slurp(docx));

  // Three paragraphs with nothing, spaces and a tab: the document opens as DOCX but holds no text,
  // which gets its own message and not the general one for empty content.
  testing_support::write_docx(docx, {"", "  ", "\t"});
  expect_refused("no paragraph with text", "blank.docx", slurp(docx), "DOCX文件内容为空");
  // A valid outline under a .docx name is not read as text after all; the extension decides the
  // reader.
  expect_refused("not an archive", "fake.docx", dump_stored(outline()),
                 "DOCX解析失败: 文件不是有效的DOCX文档（无法作为ZIP压缩包打开）");

  // A document.xml that expands past 64 MiB from a small archive.
  const std::string bomb_xml = testing_support::docx_document_xml(testing_support::docx_paragraph("甲") +
                                                                   std::string((std::size_t{64} << 20) + 1, ' '));
  testing_support::write_zip(docx, testing_support::docx_entries(bomb_xml));
  // Confirms that the upload itself is small, under 1 MiB, while its document.xml unpacks to more
  // than 64 MiB. The refusal must therefore come from the unpacked size.
  EXPECT_LT(fs::file_size(docx), 1u << 20);
  expect_refused("a deflate bomb", "bomb.docx", slurp(docx), "DOCX解析失败: word/document.xml 解压后超过64 MiB，已拒绝");

  std::vector<testing_support::ZipEntry> many =
      testing_support::docx_entries(testing_support::docx_document_xml(testing_support::docx_paragraph("甲")));
  for (int i = 0; i < 20000; ++i) many.push_back({"customXml/item" + std::to_string(i) + ".xml", "", true});
  testing_support::write_zip(docx, many);
  // The 20,000 added entries come on top of the three of a plain document, hence 20,003 in the
  // message.
  expect_refused("20,000 entries", "many.docx", slurp(docx), "DOCX解析失败: 压缩包条目过多（20003个，上限10000个）");

  // Nested entity declarations stay unexpanded: the reference is read as its own text.
  std::string dtd = "<!DOCTYPE w:document [<!ENTITY a0 \"ha\">";
  // Each entity is ten references to the one before, so a1 stands for 20 bytes and a9 for 2 ×
  // 10^9. Expanding it would take about 2 GB of memory.
  for (int i = 1; i <= 9; ++i) {
    dtd += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&a" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  dtd += "]>";
  Json o = outline();
  o["storyboard"]["premise"] = "&a9;";
  std::string xml = testing_support::docx_document_xml(testing_support::docx_paragraph(dump_stream(o)));
  // A document type declaration has to stand before the root element, so it is inserted right in
  // front of it.
  xml.insert(xml.find("<w:document"), dtd);
  testing_support::write_zip(docx, testing_support::docx_entries(xml));
  const Reply r = s.upload("entities.docx", slurp(docx), "replace");
  ASSERT_EQ(r.status, 200) << dump_stream(r.body);
  // The stored premise is the reference as written, which shows that nothing was expanded and the
  // rest of the document was still read.
  EXPECT_EQ(parse_json(slurp(s.project_dir() / "outline.json"))["premise"], "&a9;");
  EXPECT_EQ(s.tmp().files("prompt_doc_"), std::vector<std::string>{});
}

TEST_F(OutlineUploadRead, ParseChain) {
  LogCapture log;
  // "═══" anywhere sends the text to the tag parser only; the model's conversion answers.
  Json with_rule = outline();
  with_rule["storyboard"]["premise"] = "═══ 不是分块 ═══";
  s.set_model_reply(dump_stream(outline()));
  Reply r = s.upload("rule.txt", dump_stored(with_rule), "replace");
  EXPECT_EQ(r.status, 200) << dump_stream(r.body);
  // Exactly one call shows that the text went to the tag parser's model fallback, though as plain
  // JSON it would have parsed without it.
  EXPECT_EQ(s.model_calls.load(), 1);
  EXPECT_TRUE(log.has("[upload_prompt_doc] 标签格式解析成功（tag_parser优先）"));
  // The uploaded premise was the one with the rule signs. Finding the plain outline's premise
  // proves that the model's answer was stored, not the uploaded text.
  EXPECT_EQ(parse_json(slurp(s.project_dir() / "outline.json"))["premise"], "雨夜里，林远与多年未见的苏晴重逢。");

  s.set_model_reply("无法转换");
  r = s.upload("rule.txt", dump_stored(with_rule));
  EXPECT_EQ(r.status, 400);
  const std::string error = r.body["error"];
  // Checks the start of the message only, as what follows may carry further detail.
  EXPECT_EQ(error.rfind("标签格式解析失败：标签格式提示词总纲解析失败（L1 代码解析 + L2 LLM 兜底均失败）。", 0), 0u) << error;

  // Two top-level objects are merged.
  Json first = outline(), second = Json::object();
  // Moves the shots into the second object, so neither object is a complete outline by itself and
  // only a merge can pass.
  second["storyboard"] = first["storyboard"];
  second["video_prompts"] = first["video_prompts"];
  first.erase("storyboard");
  first.erase("video_prompts");
  r = s.upload("two.txt", dump_stored(first) + "\n\n" + dump_stored(second), "replace");
  EXPECT_EQ(r.status, 200) << dump_stream(r.body);
  EXPECT_EQ(r.body["stats"]["shots"], 3);
  // Reading two objects is an accepted form and not a repair, so no syntax fix is reported.
  EXPECT_EQ(r.body["syntax_fixes"], Json::array());

  // No bracket at all: the syntax fallback decodes a JSON text, which the validation refuses.
  r = s.upload("scalar.txt", "\"" + std::string(60, 'x') + "\"");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(same(r.body, parse_json(R"({"ok": false, "error": "JSON顶层不是对象", "partial_data": null, "warnings": [],
                                   "normalize_fixes": [], "tolerance_fixes": [], "syntax_fixes": []})")))
      << dump_stream(r.body);

  // A story written as prose is no outline: the refusal names the two forms, in the user's words.
  const std::string prose =
      "雨夜，老城的街头霓虹闪烁。林远收起伞站在屋檐下，看见对面撑着红伞的苏晴。十年前他们在这条街上分别，"
      "如今她回来了。两人隔着雨幕对视，谁也没有先开口。后来林远独自走进街角的咖啡馆，坐在窗边望着雨，"
      "想起那年夏天她说过的话。";
  r = s.upload("故事.txt", prose);
  EXPECT_EQ(r.status, 400);
  // Compares the whole body, so an additional key, such as a detail field with parser wording,
  // would fail here.
  EXPECT_TRUE(same(r.body, Json({{"ok", false}, {"error", kNotAnOutline}}))) << dump_stream(r.body);
  // a JSON object broken beyond repair is told where it breaks in the user's words; the
  // parser's own account stays in the detail
  r = s.upload("broken.txt", "{ 这不是 JSON：林远在雨中停下脚步，看见撑红伞的苏晴，两人隔着雨幕对视，谁也没有先开口说话 }");
  EXPECT_EQ(r.status, 400);
  // The brace is column 1, the space column 2 and the first Chinese character column 3, where a
  // quoted key should begin. Columns count characters here.
  EXPECT_EQ(jstr(r.body, "error"), "大纲文档的 JSON 已损坏（第 1 行第 3 列：键名须用双引号）：请修正这一处后重新上传，或下载「JSON 示例」对照")
      << dump_stream(r.body);
  // The rest of the detail is the parser's own wording, so just its beginning is fixed.
  EXPECT_EQ(jstr(r.body, "detail").rfind("无法解析文档：JSON格式失败(", 0), 0u) << dump_stream(r.body);

  // A list reaches the validation too.
  r = s.upload("list.txt", dump_stored(Json::array({"林远", "苏晴", "雨夜街头", "咖啡馆", 8, 8, 8, "S1-1", "S1-2", "S2-1"})));
  EXPECT_EQ(r.body["error"], "JSON顶层不是对象") << dump_stream(r.body);
  EXPECT_EQ(s.tmp().files("prompt_doc_"), std::vector<std::string>{});
}

// The model fallback of an upload asks the project's own model, the default where it has none,
// whatever model the request thread last used.
TEST_F(OutlineUploadRead, ModelFallbackUsesTheProjectModel) {
  Json with_rule = outline();
  with_rule["storyboard"]["premise"] = "═══ 不是分块 ═══";
  s.set_model_reply(dump_stream(outline()));
  // Set in the project's meta, where the upload must look for the model on each request.
  s.store.update_meta(s.pid, [](Json& m) { m["llm_model"] = "qwen-big"; });
  ASSERT_EQ(s.upload("rule.txt", dump_stored(with_rule), "replace").status, 200);
  EXPECT_EQ(s.model_key(), "qwen-big");

  s.store.update_meta(s.pid, [](Json& m) { m["llm_model"] = ""; });
  ASSERT_EQ(s.upload("rule.txt", dump_stored(with_rule), "replace").status, 200);
  // An empty key is how "no model of its own" reaches the caller. A key remembered from the upload
  // before would show up here as "qwen-big".
  EXPECT_EQ(s.model_key(), "");
  // One call for each upload, so the second key was really asked for and is not just the fixture's
  // starting value.
  EXPECT_EQ(s.model_calls.load(), 2);
}

TEST_F(OutlineUploadRead, ValidationRefusalCarriesThePartialSummaryAndTheFixes) {
  Json o = outline();
  // Two defects with different outcomes: a missing shot_id is repaired and reported as a fix,
  // while the empty video prompts refuse the upload. The reply has to carry both.
  o["storyboard"]["shots"][0].erase("shot_id");
  o["video_prompts"]["shots"].clear();
  const Reply r = s.upload("partial.txt", dump_stored(o));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(r.body["error"], "video_prompts.shots 为空");
  // The summary still counts the three storyboard shots, so the user sees what was understood
  // despite the refusal.
  EXPECT_EQ(r.body["partial_data"]["shots"], 3);
  EXPECT_EQ(r.body["warnings"], Json::array());
  EXPECT_TRUE(r.body["normalize_fixes"].is_array());
  EXPECT_FALSE(r.body["normalize_fixes"].empty());
  EXPECT_EQ(r.body["tolerance_fixes"], Json::array());
  EXPECT_EQ(r.body["syntax_fixes"], Json::array());
}

struct CheckCase {
  const char* what;
  std::function<void(Json&)> edit;
  std::optional<std::string> error;  // nothing: accepted
  // Looked at for refused cases only, since the loop moves on after an accepted one.
  std::vector<std::string> log;      // lines expected, whole
};

// The expected texts are built as one of these headings followed by "\n- " and a message for each
// finding, compared whole, so wording and order both count.
const char* const kRule = "总纲包含违反统一ref2va架构的内容，请修改后重新上传：";
const char* const kIdentity = "总纲存在重复或空值定义（笔误），请修改后重新上传：";
const char* const kCast = "总纲的元素标签与镜头出场角色不一致（疑似角色表是上一集旧表），请修改后重新上传：";

// The duration is passed as text because the message repeats the number as the document wrote it:
// 4.0 stays "4.0" and 4 stays "4".
std::string long_shot(const std::string& sid, const std::string& d) {
  return "镜头" + sid + "时长" + d + "秒超过10秒上限（8秒最优）——请按对白停顿或动作beat拆分为多个≤10秒的独立cut镜头后重新上传";
}
std::string short_shot(const std::string& sid, const std::string& d) {
  return "镜头" + sid + "时长" + d + "秒低于5秒下限（H3引擎最短5秒）——请调整为5-10秒";
}
std::string cast_message(const std::string& sid, const std::string& tag, const std::string& name, const std::string& cast) {
  return "镜头" + sid + "的tag「" + tag + "」按总纲characters表翻译为「" + name + "」，但该镜头出场角色是「" + cast +
         "」——总纲的角色表疑似是上一集的旧表，与分镜内容不匹配，会导致角色立绘注入错人、台词从错误的人嘴里说出。请让LLM重新导出一份角色表与分镜一致的总纲后重新上传";
}

const char* const kUnlisted = "总纲的分镜出场角色不在角色表中，请修改后重新上传：";
std::string unlisted_message(const std::string& sid, const std::string& name) {
  return "镜头" + sid + "的出场角色「" + name + "」不在总纲的角色表中——该角色没有立绘，镜头视频无法引用；请在角色表中补上「" +
         name + "」，或从该镜头的出场角色中去掉后重新上传";
}

const char* const kCastForm = "总纲的分镜出场角色不是列表，请修改后重新上传：";
std::string cast_form_message(const std::string& sid, const std::string& written) {
  return "镜头" + sid + "的出场角色（characters_in_shot）必须是角色名的列表，如 [\"林远\", \"苏晴\"]，而文档中是「" + written +
         "」";
}

TEST_F(OutlineUploadRead, TheFiveChecks) {
  // The explicit reference return matters: without it the lambda would return a copy and the edits
  // would be lost. Indexes count from 0, so shot(o, 2) is the last of the default outline.
  auto shot = [](Json& o, int i) -> Json& { return o["storyboard"]["shots"][i]; };
  auto vshot = [](Json& o, int i) -> Json& { return o["video_prompts"]["shots"][i]; };
  const std::string tail_mode =
      "使用了continue_tail尾帧续传模式——该模式已废弃，所有镜头统一 continuation_mode=anchor + shot_mode=cut（h3_ref2va引擎）";
  const std::string i2v = "指定了h3_i2v引擎——该引擎已废弃，所有镜头统一h3_ref2va（引擎由软件按参考图自动选择，总纲无需指定）";
  // Each case changes one aspect of an outline that otherwise passes. Findings must come in the
  // reported order: in the case of 4 and 4.0 seconds the video prompt's shot stands before the
  // storyboard's.
  const std::vector<CheckCase> cases = {
      {"5 and 10 seconds pass", [&](Json& o) { shot(o, 0)["duration_sec"] = 5; shot(o, 1)["duration_sec"] = 10.0; }, {}, {}},
      {"10.5 seconds", [&](Json& o) { shot(o, 1)["duration_sec"] = 10.5; },
       std::string(kRule) + "\n- " + long_shot("S1-2", "10.5"),
       {"[upload_prompt_doc] ★统一ref2va架构校验拦截 1 项违规:", "  - " + long_shot("S1-2", "10.5")}},
      {"4 seconds, and 4.0", [&](Json& o) { shot(o, 0)["duration_sec"] = 4; vshot(o, 2)["duration_sec"] = 4.0; },
       std::string(kRule) + "\n- " + short_shot("S2-1", "4.0") + "\n- " + short_shot("S1-1", "4"), {}},
      {"12 seconds in both places is reported once",
       [&](Json& o) { shot(o, 0)["duration_sec"] = 12; vshot(o, 0)["duration_sec"] = 12; },
       std::string(kRule) + "\n- " + long_shot("S1-1", "12"), {}},
      {"durations that are text or a boolean are not checked",
       [&](Json& o) { vshot(o, 0)["duration_sec"] = "20"; vshot(o, 1)["duration_sec"] = true; }, {}, {}},
      {"capitals and spaces around the deprecated mode and engine",
       [&](Json& o) {
         // Spaces and capitals must be ignored, otherwise this spelling would slip past the check.
         // The "anchor" value two lines down is allowed and adds no finding.
         vshot(o, 1)["continuation_mode"] = " Continue_Tail ";
         shot(o, 1)["h3_engine"] = "H3_I2V";
         shot(o, 2)["continuation_mode"] = "anchor";
       },
       std::string(kRule) + "\n- 镜头S1-2" + tail_mode + "\n- 镜头S1-2" + i2v, {}},
      {"three scenes share an id",
       [&](Json& o) {
         o["scenes"].push_back({{"scene_id", "S1"}, {"name", "天台"}, {"image_prompt", "roof"}});
         // Matches S1 once trimmed. Each later scene is reported against the first holder of the
         // id, so three scenes give two findings, both naming 雨夜街头.
         o["scenes"].push_back({{"scene_id", " S1 "}, {"name", "地铁"}, {"image_prompt", "subway"}});
       },
       std::string(kIdentity) + "\n- scene_id「S1」重复：「雨夜街头」与「天台」共用了编号S1——不同场景必须使用不同编号（S1/S2/S3...），同一编号会被视为同一场景导致后者覆盖前者" +
           "\n- scene_id「S1」重复：「雨夜街头」与「地铁」共用了编号S1——不同场景必须使用不同编号（S1/S2/S3...），同一编号会被视为同一场景导致后者覆盖前者",
       {"[upload_prompt_doc] ★第四道校验拦截 2 项重复/空值定义:"}},
      {"a scene at position 2 whose id is white space and without a name",
       [&](Json& o) { o["scenes"].push_back({{"scene_id", "\u3000 "}, {"image_prompt", "void"}}); },
       std::string(kIdentity) + "\n- scenes[2]「（未命名）」的 scene_id 为空或纯空格——每个场景必须有有效编号（S1/S2/S3...），空编号无法被分镜引用",
       {}},
      {"a character named with white space only",
       [&](Json& o) { o["characters"].push_back({{"name", "  "}, {"tag", "<Subject 3>"}, {"three_view_prompt", "p"}}); },
       std::string(kIdentity) + "\n- characters[2] 角色名为空或纯空格——角色名是资产身份的根本，空名角色无法被立绘/分镜引用且会互相覆盖",
       {}},
      {"a tag with _front is looked up as the tag",
       [&](Json& o) { shot(o, 2)["element_tags"] = Json::array({"<Subject 2>_front"}); },
       std::string(kCast) + "\n- " + cast_message("S2-1", "<Subject 2>", "苏晴", "林远"),
       {"[upload_prompt_doc] ★第五道校验拦截 1 项tag与出场角色不一致:"}},
      {"a tag ending in another view word is looked up unchanged",
       [&](Json& o) { shot(o, 2)["element_tags"] = Json::array({"<Subject 2>_top", "<Subject 1>_back"}); }, {}, {}},
      {"tags of both lists, each triple once",
       [&](Json& o) {
         // Both tags, and the one in the video prompt's list below, lead to the same shot, tag and
         // name, so a single finding is expected.
         shot(o, 2)["element_tags"] = Json::array({"<Subject 2>", "<Subject 2>_side"});
         // The padded name is trimmed and the empty one dropped, so the message shows the cast as
         // just 林远.
         vshot(o, 2)["characters_in_shot"] = Json::array({" 林远 ", ""});
         vshot(o, 2)["elements_in_shot"] = Json::array({"<Subject 2>"});
       },
       std::string(kCast) + "\n- " + cast_message("S2-1", "<Subject 2>", "苏晴", "林远"), {}},
      {"a shot without a cast is never refused",
       [&](Json& o) {
         vshot(o, 0)["element_tags"] = Json::array({"<Subject 2>"});
         o["video_prompts"]["shots"][0].erase("characters_in_shot");
       },
       {}, {}},
      {"two antagonists without tags pass",
       [&](Json& o) {
         // Two characters without a tag must not be treated as sharing one, or their shots would
         // be matched to the wrong character.
         o["characters"].push_back({{"name", "黑衣人"}, {"role", "反派"}, {"three_view_prompt", "man in black"}});
         o["characters"].push_back({{"name", "白衣人"}, {"role", "villain"}, {"three_view_prompt", "man in white"}});
         shot(o, 0)["characters_in_shot"] = Json::array({"林远", "黑衣人"});
         shot(o, 0)["elements_in_shot"] = Json::array({"黑衣人"});
         shot(o, 1)["characters_in_shot"] = Json::array({"苏晴", "白衣人"});
         shot(o, 1)["elements_in_shot"] = Json::array({"白衣人"});
       },
       {}, {}},
      {"a shot naming a character in no character list is refused with its shot and the name",
       [&](Json& o) {
         shot(o, 1)["characters_in_shot"] = Json::array({"林远", " 老周 "});
         // Two unlisted names in one shot give a finding each. With 老周 in the other shot that
         // makes the 3 items of the log line.
         vshot(o, 2)["characters_in_shot"] = Json::array({"老周", "阿梅"});
       },
       std::string(kUnlisted) + "\n- " + unlisted_message("S1-2", "老周") + "\n- " + unlisted_message("S2-1", "老周") +
           "\n- " + unlisted_message("S2-1", "阿梅"),
       {"[upload_prompt_doc] ★出场角色校验拦截 3 项不在角色表中的角色:"}},
      {"a cast named by its tag passes", [&](Json& o) { shot(o, 0)["characters_in_shot"] = Json::array({"<Subject 2>"}); },
       {}, {}},
      {"a cast named by the characters' ids passes, tags included",
       [&](Json& o) {
         o["characters"][0]["character_id"] = "char_lin";
         // A numeric id, which the cast below also names as the number 2 and not as text.
         o["characters"][1]["character_id"] = 2;
         shot(o, 0)["characters_in_shot"] = Json::array({"char_lin", 2});
         // These tags translate to names while the cast holds ids, so the cast has to be resolved
         // to names before the two are compared.
         shot(o, 0)["element_tags"] = Json::array({"<Subject 1>", "<Subject 2>_front"});
         vshot(o, 2)["characters_in_shot"] = Json::array({"char_lin"});
         vshot(o, 2)["elements_in_shot"] = Json::array({"<Subject 1>"});
       },
       {}, {}},
      {"an id no character holds is refused as a name",
       [&](Json& o) {
         o["characters"][0]["character_id"] = "char_lin";
         // char_lin resolves to a character and adds no finding; char_su belongs to nobody and is
         // reported as if it were a name.
         shot(o, 0)["characters_in_shot"] = Json::array({"char_lin", "char_su"});
       },
       std::string(kUnlisted) + "\n- " + unlisted_message("S1-1", "char_su"), {}},
      {"a cast written as one text is refused once per shot, saying it must be a list",
       [&](Json& o) {
         shot(o, 0)["characters_in_shot"] = "林远,苏晴";
         // The same text in both lists of one shot counts once. Together with the last shot that
         // makes the 2 items in the log line.
         vshot(o, 0)["characters_in_shot"] = "林远,苏晴";
         vshot(o, 2)["characters_in_shot"] = "林远";
       },
       std::string(kCastForm) + "\n- " + cast_form_message("S1-1", "林远,苏晴") + "\n- " +
           cast_form_message("S2-1", "林远"),
       {"[upload_prompt_doc] ★出场角色格式校验拦截 2 项:"}},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a line logged by an earlier case cannot satisfy a later one.
    LogCapture log;
    Json o = outline();
    c.edit(o);
    const Reply r = s.upload("checks.txt", dump_stored(o), "replace");
    if (!c.error) {
      EXPECT_EQ(r.status, 200) << c.what << ": " << dump_stream(r.body);
      continue;
    }
    EXPECT_EQ(r.status, 400) << c.what;
    // The whole body must be these two keys, unlike a validation refusal, which also carries
    // partial data and fixes.
    EXPECT_TRUE(same(r.body, Json({{"ok", false}, {"error", *c.error}}))) << c.what << ": " << dump_stream(r.body);
    for (const auto& line : c.log) EXPECT_TRUE(log.has(line)) << c.what << ": " << line;
  }
}

// A tag outline that lacks a piece is refused in the tag form's own words: which block or line is
// missing and what to write, never the JSON keys the parser built.
TEST_F(OutlineUploadRead, TagOutlineRefusalSpeaksOfBlocksAndLines) {
  // These blocks are joined in different ways below, so each case lacks exactly one piece: the
  // whole shot block, or the scene's description line.
  const std::string characters = "═════ 角色 ═════\n角色名：林远 / 标签：主角A\n三视图提示词：full body, three views\n";
  const std::string scenes = "═════ 场景 ═════\n场景ID：S1 / 场景名：雨夜街头\n描述：雨夜里空无一人的老街\n";
  const std::string shots = "═════ 分镜 ═════\n镜头ID：S1-1\n场景：S1\n时长：6秒\n出场角色：林远\n动作：林远走过雨夜的街头\n";
  const struct {
    const char* what;
    std::string text;
    std::vector<std::string> words;  // each in the refusal
  } cases[] = {
      {"no shot block", characters + scenes, {"没有分镜", "═════ 分镜 ═════", "镜头ID："}},
      {"a scene without its look", characters + "═════ 场景 ═════\n场景ID：S1 / 场景名：雨夜街头\n" + shots,
       {"场景「S1」", "描述："}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const Reply r = s.upload("tags.txt", c.text, "replace");
    EXPECT_EQ(r.status, 400) << c.what << ": " << dump_stream(r.body);
    const std::string error = jstr(r.body, "error");
    for (const auto& w : c.words) EXPECT_TRUE(has(error, w)) << c.what << ": " << w << " in " << error;
    // The technical account goes to the log and into detail, and the two must match, so a
    // maintainer can find the log line for a refusal a user reports.
    EXPECT_EQ(log.has("[upload_prompt_doc] 分块大纲校验未通过: " + jstr(r.body, "detail")), true) << c.what;
    // The bracket catches index paths such as scenes[0], which belong to the parsed form and mean
    // nothing to someone who wrote blocks and lines.
    for (const char* key : {"storyboard", "shots", "video_prompts", "characters", "image_prompt", "["})
      EXPECT_FALSE(has(error, key)) << c.what << ": " << key << " in " << error;
    EXPECT_TRUE(has(error, "重新上传")) << c.what << ": " << error;
  }
}

}  // namespace
}  // namespace orvane::stages::upload_test
