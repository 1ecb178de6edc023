// The outline document upload, POST "/api/project/<pid>/upload_prompt_doc": a TXT or DOCX
// prompt-outline document (JSON, several JSON objects, or the block-and-field tag format)
// read, repaired, normalised, completed, validated and checked, then stored as the project's
// prompt overview (a confirmed text asset) with setup, outline and script confirmed from it.
// Mode "append" (the default) continues the project with a new episode.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/later_work_answer.h"
#include "stages/outline_import/tag_parser.h"
#include "stages/ports/stage_ports.h"
#include "web/router.h"

namespace orvane {
class ProjectStore;
}

namespace orvane::stages {

// The check of an upload that would reset later work (mode "append"): the refusal (409 with
// what would go) without the user's answer, or the answer: reset, or keep_and_mark when the
// user keeps the later work. Called before anything of the project is written.
using UploadLaterGate = std::function<std::optional<web::Reply>(web::Request& req, const std::string& pid,
                                                                const std::string& mode, LaterWorkAnswer& later)>;

// What the upload reaches of the project asset library and the stage runner; `later_gate`
// empty: nothing is asked.
struct OutlineImportServices {
  AssetPort& assets;
  DownstreamReset& reset;
  UploadLaterGate later_gate = {};
};

class OutlineImport {
 public:
  OutlineImport(ProjectStore& store, OutlineImportServices services, TagModelFallback tag_fallback = {});
  OutlineImport(const OutlineImport&) = delete;
  OutlineImport& operator=(const OutlineImport&) = delete;

  web::Reply upload_prompt_doc(web::Request& req);
  const OutlineImportServices& services() const { return services_; }

 private:
  // The parsed, repaired and checked document handed from the reading half to the storing half.
  struct Accepted {
    std::string pid;
    std::string mode;
    std::string client_filename;
    Json po_data;
    Json syntax_fixes, normalize_fixes, tolerance_fixes;  // lists of texts
    Json validation;
  };
  // `later`: keep_and_mark when the user keeps the later work of an append (marked instead of
  // reset).
  web::Reply store_outline(Accepted& doc, LaterWorkAnswer later = LaterWorkAnswer::reset);

  ProjectStore& store_;
  OutlineImportServices services_;
  TagModelFallback tag_fallback_;
};

// The route group of the upload ("outline_import").
web::RouteGroup outline_import_routes(OutlineImport& import);

}  // namespace orvane::stages
