// Which node interface the engine's MiniMax H3 classes have. ComfyUI defines them itself
// since v0.30.0 (and then skips a custom pack's classes of the same names); older engines
// get them from the vendor pack. Each H3 workflow file has a counterpart for ComfyUI's own
// nodes, named with the suffix "_ComfyUI", and the engine's form decides which one is sent.
#pragma once

#include <string>

#include "base/json.h"

namespace orvane::engine {

class ComfyUIClient;

enum class H3Form { Vendor, ComfyUI };

// The suffix of the workflow files built on ComfyUI's own H3 nodes (before ".json").
extern const char* const H3_COMFYUI_SUFFIX;

// From object_info definitions (class name -> definition; a whole /object_info reply
// does too): ComfyUI's form when its classes or inputs are there, the vendor's when only the
// vendor's H3 classes are; with no H3 class at all, ComfyUI's (what a current engine needs).
H3Form h3_form_of(const Json& definitions);

// Asks the engine for its two H3 conditioning classes; throws when it cannot be asked.
H3Form engine_h3_form(ComfyUIClient& client);

// The H3 workflow file for a form: "<base>_ComfyUI.json" for ComfyUI's form, the base name
// for the vendor's. Names of other workflows come back unchanged.
std::string h3_form_workflow(const std::string& name, H3Form form);

// A program H3 workflow file name (either form).
bool is_h3_workflow_file(const std::string& name);

}  // namespace orvane::engine
