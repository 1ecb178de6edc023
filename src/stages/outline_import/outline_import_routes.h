// The outline document upload, POST "/api/project/<pid>/upload_prompt_doc": a TXT or DOCX
// prompt-outline document (JSON, several JSON objects, or the block-and-field tag format)
// read, repaired, normalised, completed, validated and checked, then stored as the project's
// prompt overview (a confirmed text asset) with setup, outline and script confirmed from it.
// Mode "append" (the default) continues the project with a new episode.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "stages/outline_import/tag_parser.h"
#include "stages/ports/stage_ports.h"
#include "web/router.h"

namespace orvane {
class ProjectStore;
}

namespace orvane::stages {

// What the upload reaches of the project asset library and the stage runner.
struct OutlineImportServices {
  AssetPort& assets;
  DownstreamReset& reset;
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
  web::Reply store_outline(Accepted& doc);

  ProjectStore& store_;
  OutlineImportServices services_;
  TagModelFallback tag_fallback_;
};

// The route group of the upload ("outline_import").
web::RouteGroup outline_import_routes(OutlineImport& import);

}  // namespace orvane::stages
