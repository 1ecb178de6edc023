/*
 * Decides which H3 node interface an engine offers by looking at input names in its class
 * definitions, then maps a workflow file name to the variant for that interface. The name mapping
 * works on text alone and does not check that the file exists.
 */
#include "engine/h3_form.h"

#include "base/utf8.h"
#include "engine/comfyui_client.h"

namespace orvane::engine {

const char* const H3_COMFYUI_SUFFIX = "_ComfyUI";

namespace {

bool has_input(const Json& definition, const char* name) {
  const Json& input = jget(definition, "input");
  for (const char* section : {"required", "optional"})
    if (jget(input, section).is_object() && jget(input, section).contains(name)) return true;
  return false;
}

}  // namespace

H3Form h3_form_of(const Json& definitions) {
  if (!definitions.is_object()) return H3Form::ComfyUI;
  const Json& i2v = jget(definitions, "MiniMaxH3ImageToVideo");
  const Json& ref = jget(definitions, "MiniMaxH3ReferenceToVideo");
  // Inputs are tested before mere class presence, because both forms use the same class names.
  if (has_input(ref, "audio_vae") || has_input(ref, "ref_images") || has_input(i2v, "first_frame"))
    return H3Form::ComfyUI;
  if (i2v.is_object() || ref.is_object()) return H3Form::Vendor;
  return H3Form::ComfyUI;
}

H3Form engine_h3_form(ComfyUIClient& client) {
  Json definitions = Json::object();
  for (const char* cls : {"MiniMaxH3ImageToVideo", "MiniMaxH3ReferenceToVideo"}) {
    const Json info = client.catalogue_info(cls);
    const Json& d = jget(info, cls);
    // A class without an object definition is left out, so if both are absent the result is
    // ComfyUI.
    if (d.is_object()) definitions[cls] = d;
  }
  return h3_form_of(definitions);
}

bool is_h3_workflow_file(const std::string& name) {
  return utf8::starts_with(name, "【软件专用】H3");
}

std::string h3_form_workflow(const std::string& name, H3Form form) {
  if (!is_h3_workflow_file(name)) return name;
  std::string base = name;
  // With ComfyUI, "【软件专用】H3.json" loses its 5-byte extension, gains the suffix and becomes
  // "【软件专用】H3_ComfyUI.json"; a name already in the wanted form is unchanged.
  const bool json = utf8::ends_with(base, ".json");
  if (json) base.resize(base.size() - 5);
  const std::string suffix = H3_COMFYUI_SUFFIX;
  const bool comfy = utf8::ends_with(base, suffix);
  if (form == H3Form::ComfyUI && !comfy) base += suffix;
  if (form == H3Form::Vendor && comfy) base.resize(base.size() - suffix.size());
  return json ? base + ".json" : base;
}

}  // namespace orvane::engine
