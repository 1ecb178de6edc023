/*
 * Turns a Word document into a list of paragraph texts. read_document_xml() opens the file as a
 * ZIP archive and unpacks the body part within the given limits; docx_paragraphs() then parses
 * that buffer in place and walks the runs of each paragraph. Failures found on the way are thrown
 * as ValueError with a message for the user, while the libraries' own details go to the log.
 */
#include "core/docx_text.h"

#include <zip.h>

#include <memory>
#include <pugixml.hpp>
#include <string_view>

#include "base/errors.h"
#include "base/log.h"

namespace orvane {

namespace {

constexpr const char* kDocumentXml = "word/document.xml";
constexpr const char* kWordNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

struct ArchiveCloser {
  // Discarding closes the archive without writing anything back, which suits one that is only
  // read.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

constexpr const char* kUnreadableBody = "无法读取文档正文（word/document.xml），文件可能已损坏，请用 Word 打开后重新保存再上传";

std::string read_document_xml(const std::filesystem::path& file, const DocxLimits& limits) {
  int err = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(file.c_str(), ZIP_RDONLY, &err));
  if (!archive) throw ValueError("文件不是有效的DOCX文档（无法作为ZIP压缩包打开）");
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  if (entries < 0 || static_cast<uint64_t>(entries) > limits.max_entries)
    throw ValueError("压缩包条目过多（" + std::to_string(entries) + "个，上限" +
                     std::to_string(limits.max_entries) + "个）");
  const zip_int64_t index = zip_name_locate(archive.get(), kDocumentXml, 0);
  if (index < 0) throw ValueError("缺少 word/document.xml，不是Word文档");
  // Declared after archive so that it is destroyed first; the entry is closed while its archive is
  // still open.
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!entry) {
    log_line(std::string("[docx] word/document.xml 打开失败: ") + zip_strerror(archive.get()));
    throw ValueError(kUnreadableBody);
  }
  std::string xml;
  char buf[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(entry.get(), buf, sizeof buf);
    if (n < 0) {
      log_line(std::string("[docx] word/document.xml 读取失败: ") + zip_file_strerror(entry.get()));
      throw ValueError(kUnreadableBody);
    }
    if (n == 0) break;
    // Counts the bytes really unpacked, before they are appended, so xml does not grow past the
    // limit whatever size the archive states. With a limit of 1048576, sixteen full buffers of
    // 65536 just fit and one more byte is refused; the message then says 1 MiB.
    if (xml.size() + static_cast<uint64_t>(n) > limits.max_document_bytes)
      throw ValueError("word/document.xml 解压后超过" + std::to_string(limits.max_document_bytes >> 20) +
                       " MiB，已拒绝");
    xml.append(buf, static_cast<size_t>(n));
  }
  return xml;
}

// The prefix bound to the word-processing namespace on the root ("w" when none is).
std::string word_prefix(const pugi::xml_node& root) {
  // pugixml does not resolve namespaces, so elements are matched by their full written name. The
  // prefix is returned with its colon: xmlns:w gives "w:" and later "w:p", while a default xmlns
  // gives "" and plain "p".
  for (const pugi::xml_attribute& a : root.attributes()) {
    const std::string_view name = a.name();
    if (std::string_view(a.value()) != kWordNamespace) continue;
    if (name == "xmlns") return "";
    if (name.substr(0, 6) == "xmlns:") return std::string(name.substr(6)) + ":";
  }
  return "w:";
}

}  // namespace

std::vector<std::string> docx_paragraphs(const std::filesystem::path& file, const DocxLimits& limits) {
  // The in-place parse leaves the document pointing into this buffer. xml must therefore stay
  // unchanged and outlive doc, which its earlier declaration ensures.
  std::string xml = read_document_xml(file, limits);
  pugi::xml_document doc;
  // The defaults (no DTD, predefined entities only), keeping runs of white space only.
  const pugi::xml_parse_result parsed = doc.load_buffer_inplace(
      xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_auto);
  if (!parsed) {
    log_line(std::string("[docx] word/document.xml 不是有效的XML: ") + parsed.description() + " (offset " +
             std::to_string(parsed.offset) + ")");
    throw ValueError("文档正文已损坏（word/document.xml 不是有效的XML），请用 Word 打开后重新保存再上传");
  }
  const pugi::xml_node root = doc.document_element();
  const std::string w = word_prefix(root);
  if (std::string_view(root.name()) != w + "document") throw ValueError("word/document.xml 不是Word文档正文");
  const pugi::xml_node body = root.child((w + "body").c_str());
  if (!body) throw ValueError("Word文档缺少正文（body）");

  const std::string p_name = w + "p", r_name = w + "r", link_name = w + "hyperlink", t_name = w + "t",
                    tab_name = w + "tab", br_name = w + "br", cr_name = w + "cr";
  // Appends the text of one run to out in document order. Text "A", a tab and text "B" give
  // "A\tB"; breaks become newlines and other elements add nothing.
  auto run_text = [&](const pugi::xml_node& run, std::string& out) {
    for (const pugi::xml_node& c : run.children()) {
      const std::string_view n = c.name();
      if (n == t_name) {
        // The text can be split into several plain and CDATA nodes, so all of them are joined.
        for (const pugi::xml_node& t : c.children())
          if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) out += t.value();
      } else if (n == tab_name) {
        out += '\t';
      } else if (n == br_name || n == cr_name) {
        out += '\n';
      }
    }
  };
  std::vector<std::string> paragraphs;
  // Visits the paragraphs that are direct children of the body.
  for (const pugi::xml_node& p : body.children(p_name.c_str())) {
    std::string text;
    for (const pugi::xml_node& c : p.children()) {
      const std::string_view n = c.name();
      if (n == r_name) {
        run_text(c, text);
      } else if (n == link_name) {
        // A link wraps runs of its own; reading them here keeps the link's text at its place in
        // the paragraph.
        for (const pugi::xml_node& r : c.children(r_name.c_str())) run_text(r, text);
      }
    }
    // A paragraph without text is kept as an empty string, so blank lines survive and the order
    // matches the document.
    paragraphs.push_back(std::move(text));
  }
  return paragraphs;
}

}  // namespace orvane
