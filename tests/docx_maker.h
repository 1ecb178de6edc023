// Word documents and other zip archives made by the tests: entries written with libzip, and a
// document.xml built from paragraphs of runs.
#pragma once

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane::testing_support {

// One file of the archive: its path inside the zip and its uncompressed bytes.
struct ZipEntry {
  std::string name;
  std::string data;
  bool store = false;  // no compression
};

// Writes the entries in order, replacing any existing file. Libzip only queues them until
// zip_close, so data handed over must live until then, and a failure throws after the archive is
// discarded.
inline void write_zip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    // Libzip gets its own heap copy, which it releases with free because the last argument of
    // zip_source_buffer is 1. An empty entry still asks for one byte, as malloc(0) may return
    // null.
    void* copy = std::malloc(e.data.size() ? e.data.size() : 1);
    std::memcpy(copy, e.data.data(), e.data.size());
    zip_source_t* src = zip_source_buffer(z, copy, e.data.size(), 1);
    // With the overwrite flag a repeated name replaces the earlier entry, so the last one wins.
    const zip_int64_t at = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (at < 0) {
      // The archive takes over the source only when the add succeeds; after a failure it must be
      // freed here.
      zip_source_free(src);
      zip_discard(z);
      throw std::runtime_error("zip_file_add failed");
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(at), e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(z) != 0) {
    // A failed zip_close leaves the archive open, so it still has to be released.
    zip_discard(z);
    throw std::runtime_error("zip_close failed");
  }
}

inline const char* const kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// Escapes in a single pass, so an ampersand it adds is never escaped again: a<b&c becomes
// a&lt;b&amp;c. Quotes stay as they are, which suits element text but not attribute values.
inline std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// A paragraph of one run holding the text; TAB and LF become w:tab and w:br.
inline std::string docx_paragraph(const std::string& text) {
  std::string run = "<w:r>";
  std::string piece;
  // Ends the pending text as one w:t element. Without the preserve attribute, spaces at its edges
  // could be dropped; an empty piece adds no element.
  auto flush = [&] {
    if (!piece.empty()) run += "<w:t xml:space=\"preserve\">" + xml_escape(piece) + "</w:t>";
    piece.clear();
  };
  for (char c : text) {
    if (c == '\t' || c == '\n') {
      flush();
      run += c == '\t' ? "<w:tab/>" : "<w:br/>";
    } else {
      piece += c;
    }
  }
  // Writes the text after the last TAB or LF.
  flush();
  return "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr>" + run + "</w:r></w:p>";
}

// The body is inserted unescaped, so callers must pass finished XML.
inline std::string docx_document_xml(const std::string& body_xml) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"") + kWordNs +
         "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body>" + body_xml +
         "<w:sectPr/></w:body></w:document>";
}

// The smallest set of parts for a Word file: content types, the relationship leading to the main
// document, and the document itself, taken unchecked.
inline std::vector<ZipEntry> docx_entries(const std::string& document_xml) {
  return {{"[Content_Types].xml",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
           "content-types\"><Default Extension=\"xml\" ContentType=\"application/xml\"/><Override "
           "PartName=\"/word/document.xml\" ContentType=\"application/"
           "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
          {"_rels/.rels",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/"
           "2006/relationships\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
           "relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
          {"word/document.xml", document_xml}};
}

// A document whose body is one paragraph per text.
inline void write_docx(const std::filesystem::path& file, const std::vector<std::string>& paragraphs) {
  std::string body;
  for (const auto& p : paragraphs) body += docx_paragraph(p);
  write_zip(file, docx_entries(docx_document_xml(body)));
}

}  // namespace orvane::testing_support
