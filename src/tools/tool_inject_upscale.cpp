// The upscale injector: the uploaded image or video, the model upscale, the diffusion
// conditioning, the refining sampler and the plain resizes.
#include "base/errors.h"
#include "base/utf8.h"
#include "tools/tool_inject_detail.h"
#include "tools/tool_workflows.h"

namespace orvane::tools {

using namespace detail;

namespace {

bool has(const Json& params, const char* key) { return params.is_object() && params.contains(key); }

// The sampler settings as the KSampler takes them.
Json sampler_value(const std::string& key, const Json& v) {
  if (key == "seed") return resolve_seed(v);
  if (key == "steps") return to_int(v);
  if (key == "sampler_name" || key == "scheduler") return v;
  return to_float(v);
}

// A subgraph instance left in the workflow under its own class name.
bool is_subgraph_class(const std::string& cls) { return utf8::starts_with(cls, "__") || utf8::length(cls) == 36; }

}  // namespace

void inject_upscale(Json& wf, const Json& params, const Json& uploaded_files) {
  const Json mode = has(params, "mode") ? params["mode"] : Json("image");
  const bool image_mode = mode == "image";
  const bool video_mode = mode == "video";
  const char* loader_class = image_mode ? "LoadImage" : "VHS_LoadVideo";
  const char* loader_input = image_mode ? "image" : "video";
  const Json* record = nullptr;
  if ((image_mode || video_mode) && uploaded_files.is_array()) {
    for (const auto& r : uploaded_files) {
      if (utf8::starts_with(record_text(r, "type"), loader_input)) {
        record = &r;
        break;
      }
    }
  }

  for (auto& [id, node] : wf.items()) {
    const std::string cls = class_of(node);
    if (record && cls == loader_class) {
      Json& in = inputs_for_write(wf, id);
      if (!record->contains("path")) throw KeyError("'path'");
      in[loader_input] = file_basename(record_text(*record, "path"));
      continue;
    }
    Json* found = inputs_of(node);
    if (!found) continue;
    Json& in = *found;
    if (cls == "ImageUpscaleWithModel") {
      if (has(params, "scale_by")) {
        const double f = to_float(params["scale_by"]);
        if (f > 1.0) in["scale_by"] = f;
      }
      if (has(params, "tile_size")) in["tile_size"] = to_int(params["tile_size"]);
      if (has(params, "tile_overlap")) in["tile_overlap"] = to_int(params["tile_overlap"]);
    } else if (cls == "SD_4XUpscale_Conditioning") {
      if (has(params, "scale_ratio")) in["scale_ratio"] = to_float(params["scale_ratio"]);
      if (has(params, "noise_augmentation")) in["noise_augmentation"] = to_float(params["noise_augmentation"]);
    } else if (cls == "KSampler") {
      for (const char* key : {"seed", "steps", "cfg", "sampler_name", "scheduler", "denoise"})
        if (has(params, key)) in[key] = sampler_value(key, params[key]);
    } else if (cls == "ImageScaleBy") {
      double current = 1.0;
      if (in.contains("scale_by")) {
        try {
          current = to_float(in["scale_by"]);
        } catch (const ValueError&) {
        } catch (const TypeError&) {
        }
      }
      if (current >= 1.0 && has(params, "scale_by")) in["scale_by"] = to_float(params["scale_by"]);
    } else if (is_subgraph_class(cls)) {
      for (const char* key :
           {"seed", "steps", "cfg", "denoise", "sampler_name", "scheduler", "scale_by", "noise_augmentation"})
        if (in.contains(key) && has(params, key)) in[key] = sampler_value(key, params[key]);
    }
  }
}

}  // namespace orvane::tools
