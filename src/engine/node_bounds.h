// Literal numbers of an API-format workflow kept within the min and max the engine
// advertises for each input in /object_info; every change is logged with the node, the
// input, the value asked and the value used. Whole numbers of ComfyUI's own MiniMax H3
// nodes are also moved onto their advertised step.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace orvane::engine {

class ComfyUIClient;

struct ClampedInput {
  std::string node_id;
  std::string class_type;
  std::string input;
  Json asked;
  Json used;
};

// `definitions`: class name -> its object_info definition; classes without one are left alone.
std::vector<ClampedInput> clamp_to_bounds(Json& api_wf, const Json& definitions);

// The definitions of the workflow's classes, one GET /object_info/<class> each; a class the
// engine does not describe is left out. Throws when the engine cannot be asked.
Json node_definitions(ComfyUIClient& client, const Json& api_wf);

// Both of the above; an engine that cannot be asked leaves the workflow as it is.
std::vector<ClampedInput> clamp_to_engine_bounds(ComfyUIClient& client, Json& api_wf);

}  // namespace orvane::engine
