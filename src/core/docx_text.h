// Body text of a Word (.docx) document, read as untrusted input: the archive may hold at
// most `max_entries` entries, and word/document.xml is read in pieces and refused past
// `max_document_bytes` whatever its header claims. The XML is parsed with the parser's
// defaults (no DTD, no entities beyond the five predefined ones and character references),
// white-space-only text kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvane {

struct DocxLimits {
  size_t max_entries = 10000;
  uint64_t max_document_bytes = uint64_t{64} << 20;
};

// The texts of the body's paragraphs (the w:p children of w:body, not those of tables), in
// order, blank ones included: the runs' w:t (runs of hyperlinks too), w:tab as TAB, w:br and
// w:cr as LF. ValueError with a Chinese reason when the file is no readable document.
std::vector<std::string> docx_paragraphs(const std::filesystem::path& file, const DocxLimits& limits = {});

}  // namespace orvane
