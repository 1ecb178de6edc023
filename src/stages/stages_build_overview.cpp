// The prompt-overview branch: not part of this build yet.
#include "base/errors.h"
#include "stages/stages_build_detail.h"

namespace orvane::stages::build {

Json build_prompt_overview(const Call&) { throw ImportError("prompt_overview 未接入"); }

}  // namespace orvane::stages::build
