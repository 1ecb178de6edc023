// The prompt overview from a document the user added: not part of this build yet.
#include "base/errors.h"
#include "stages/stages_build_detail.h"

namespace orvane::stages::build {

Json build_overview_from_document(const Call&, const Json&) {
  throw NotImplementedError("提示词总纲文档解析未接入");
}

}  // namespace orvane::stages::build
