/*
 * Builds small .docx archives in a temporary folder and checks which paragraphs are read from
 * them, or with which message they are refused. The readable cases fix how runs, breaks, links,
 * tables and entities turn into text. The refused cases go from a file that is no archive, through
 * missing or damaged parts, to archives with too many entries or too much expanded data. Limits
 * are passed in where the default would need a large file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "core/docx_text.h"
#include "docx_maker.h"
#include "log_capture.h"
#include "test_util.h"

namespace orvane {
namespace {

using testing_support::docx_document_xml;
using testing_support::docx_entries;
using testing_support::docx_paragraph;
using testing_support::TempFolder;
using testing_support::write_zip;
using testing_support::ZipEntry;

// Turns both outcomes into one string, so a test compares a single value: the refusal's message,
// or "(read)" when nothing was thrown. Only ValueError is caught; an exception of another type
// goes on and fails the test.
std::string refusal(const std::filesystem::path& file, const DocxLimits& limits = {}) {
  try {
    docx_paragraphs(file, limits);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "(read)";
}

TEST(DocxText, BodyParagraphsInOrderWithRunsLinksTabsAndBreaks) {
  TempFolder tmp;
  // Four paragraphs are expected from this body. The empty one and the one of two spaces are kept,
  // while the table's paragraph is left out. In the last one, w:br and w:cr each become a line
  // feed, the link's text joins in, and the instrText content is dropped.
  const std::string body =
      docx_paragraph("第一段\t制表") + "<w:p/>" + docx_paragraph("  ") +
      "<w:tbl><w:tr><w:tc>" + docx_paragraph("表格里的字") + "</w:tc></w:tr></w:tbl>" +
      "<w:p><w:r><w:t>前</w:t><w:br/><w:t>后</w:t><w:cr/></w:r>"
      "<w:hyperlink r:id=\"rId9\"><w:r><w:t>链接</w:t></w:r></w:hyperlink>"
      "<w:r><w:t>&amp;&lt;&#x4E2D;</w:t><w:instrText>不是正文</w:instrText></w:r>"
      "<w:r><w:t xml:space=\"preserve\"> </w:t></w:r><w:r><w:t>尾</w:t></w:r></w:p>";
  write_zip(tmp.path / "a.docx", docx_entries(docx_document_xml(body)));
  EXPECT_EQ(docx_paragraphs(tmp.path / "a.docx"),
            (std::vector<std::string>{"第一段\t制表", "", "  ", "前\n后\n链接&<中 尾"}));
}

TEST(DocxText, AnotherPrefixForTheWordNamespace) {
  TempFolder tmp;
  const std::string xml = std::string("<x:document xmlns:x=\"") + testing_support::kWordNs +
                          "\"><x:body><x:p><x:r><x:t>甲</x:t></x:r></x:p></x:body></x:document>";
  write_zip(tmp.path / "a.docx", docx_entries(xml));
  EXPECT_EQ(docx_paragraphs(tmp.path / "a.docx"), std::vector<std::string>{"甲"});
}

TEST(DocxText, EntityDeclarationsAreNotExpanded) {
  TempFolder tmp;
  std::string dtd = "<!DOCTYPE w:document [<!ENTITY lol \"lol\">";
  // Each entity refers ten times to the one before it, so lol1 stands for 10 copies of "lol" and
  // lol9 for 10^9, about 3 GB of text. The reference has to come back as written.
  for (int i = 1; i <= 9; ++i) {
    dtd += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    dtd += "\">";
  }
  dtd += "]>";
  std::string xml = docx_document_xml("<w:p><w:r><w:t>&lol9;</w:t></w:r></w:p>");
  // A document type declaration must stand before the root element, hence the insertion at that
  // point.
  xml.insert(xml.find("<w:document"), dtd);
  write_zip(tmp.path / "a.docx", docx_entries(xml));
  EXPECT_EQ(docx_paragraphs(tmp.path / "a.docx"), std::vector<std::string>{"&lol9;"});
}

TEST(DocxText, RefusesWhatIsNoReadableDocument) {
  TempFolder tmp;
  testing_support::spit(tmp.path / "plain.docx", "这不是压缩包");
  EXPECT_EQ(refusal(tmp.path / "plain.docx"), "文件不是有效的DOCX文档（无法作为ZIP压缩包打开）");

  write_zip(tmp.path / "nodoc.docx", {{"word/other.xml", "<a/>"}});
  EXPECT_EQ(refusal(tmp.path / "nodoc.docx"), "缺少 word/document.xml，不是Word文档");

  // a damaged body is one Chinese sentence; the XML library's words go to the log only
  struct Damaged {
    const char* xml;
    const char* library_words;
  };
  for (const Damaged& d : {Damaged{"<w:document><w:body>", "Start-end tags mismatch"},
                           Damaged{"<w:document><w:body></w:document>", "Start-end tags mismatch"},
                           Damaged{"<w:document a=></w:document>", "Error parsing element attribute"},
                           Damaged{"", "No document element found"}}) {
    // A fresh capture for each case keeps the words logged for an earlier one from satisfying the
    // check below.
    testing_support::LogCapture log;
    write_zip(tmp.path / "broken.docx", docx_entries(d.xml));
    EXPECT_EQ(refusal(tmp.path / "broken.docx"),
              "文档正文已损坏（word/document.xml 不是有效的XML），请用 Word 打开后重新保存再上传")
        << d.xml;
    EXPECT_FALSE(log.with(d.library_words).empty()) << d.xml << ": " << log.text();
  }

  write_zip(tmp.path / "nobody.docx", docx_entries(std::string("<w:document xmlns:w=\"") + testing_support::kWordNs + "\"/>"));
  EXPECT_EQ(refusal(tmp.path / "nobody.docx"), "Word文档缺少正文（body）");

  // This XML is well formed, so it passes the parser and is refused for its root element instead.
  write_zip(tmp.path / "other.docx", docx_entries("<html><body/></html>"));
  EXPECT_EQ(refusal(tmp.path / "other.docx"), "word/document.xml 不是Word文档正文");
}

TEST(DocxText, TooManyEntriesAreRefusedBeforeAnythingIsRead) {
  TempFolder tmp;
  std::vector<ZipEntry> entries = docx_entries(docx_document_xml(docx_paragraph("甲")));
  // The document's own entries number three, which gives the 20003 in the message.
  for (int i = 0; i < 20000; ++i) entries.push_back({"media/" + std::to_string(i), "", true});
  write_zip(tmp.path / "many.docx", entries);
  EXPECT_EQ(refusal(tmp.path / "many.docx"), "压缩包条目过多（20003个，上限10000个）");
  // At the limit the document is read.
  entries.resize(10000);
  // Cutting the list at 10000 drops entries from its end, so the document's parts at the front
  // stay in.
  write_zip(tmp.path / "limit.docx", entries);
  EXPECT_EQ(docx_paragraphs(tmp.path / "limit.docx"), std::vector<std::string>{"甲"});
}

// A deflated document.xml that expands past the limit: refused by what it expands to, also
// when the archive's headers claim a small size.
TEST(DocxText, ADeflateBombIsRefusedAtTheLimit) {
  TempFolder tmp;
  const DocxLimits limits{10000, uint64_t{1} << 20};
  // 3 MiB of spaces against a limit of 1 MiB. Such a run deflates to very little, which the file
  // size check below confirms.
  const std::string filler(std::size_t{3} << 20, ' ');
  const std::string xml = docx_document_xml(docx_paragraph("甲") + filler);
  write_zip(tmp.path / "bomb.docx", docx_entries(xml));
  EXPECT_LT(std::filesystem::file_size(tmp.path / "bomb.docx"), 64u * 1024);
  EXPECT_EQ(refusal(tmp.path / "bomb.docx", limits), "word/document.xml 解压后超过1 MiB，已拒绝");

  // The same archive with both size fields of document.xml rewritten to 100 bytes.
  std::string zip = testing_support::slurp(tmp.path / "bomb.docx");
  // Overwrites a size field in each header of the given kind that belongs to word/document.xml.
  // The name is compared because other entries have the same signature. Four bytes replace four,
  // so the offsets elsewhere in the archive stay right.
  auto patch = [&](const std::string& signature, size_t size_at, size_t name_at) {
    for (size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4)) {
      if (zip.compare(at + name_at, 17, "word/document.xml") != 0) continue;
      // The value 100 as a 32-bit little-endian number, the byte order of ZIP headers.
      const char small[4] = {100, 0, 0, 0};
      zip.replace(at + size_at, 4, small, 4);
    }
  };
  // In a local file header the uncompressed size is at offset 22 and the name at 30; in a central
  // directory header, patched next, they are at 24 and 46.
  patch(std::string("PK\x03\x04", 4), 22, 30);
  patch(std::string("PK\x01\x02", 4), 24, 46);
  testing_support::spit(tmp.path / "lying.docx", zip);
  EXPECT_EQ(refusal(tmp.path / "lying.docx", limits), "word/document.xml 解压后超过1 MiB，已拒绝");
}

}  // namespace
}  // namespace orvane
