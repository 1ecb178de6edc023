// The upscale injector: the uploaded image or video, the model upscale (its tiling, and the
// resize after it that turns the model's own scale into the asked factor), the diffusion
// conditioning, the refining sampler and the plain resizes.
#include <cctype>
#include <optional>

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

// The node a link input points at; none for a literal or a missing node.
const Json* linked_node(const Json& wf, const Json& inputs, const char* name) {
  const Json& v = jget(inputs, name);
  if (!v.is_array() || v.size() != 2 || !v[0].is_string()) return nullptr;
  const Json& n = jget(wf, v[0].get<std::string>());
  return n.is_object() ? &n : nullptr;
}

// The scale an upscale model file names: a part of its name such as "x4" or "4x"
// ("RealESRGAN_x4plus.pth", "4x-UltraSharp.pth"); none when the name tells nothing.
std::optional<int> named_model_scale(const std::string& file) {
  std::string part;
  auto scale_of = [](const std::string& p) -> std::optional<int> {
    if (p.size() >= 2 && (p[0] == 'x' || p[0] == 'X') && p[1] >= '1' && p[1] <= '8' &&
        (p.size() == 2 || !std::isdigit(static_cast<unsigned char>(p[2]))))
      return p[1] - '0';
    if (p.size() >= 2 && p[0] >= '1' && p[0] <= '8' && (p[1] == 'x' || p[1] == 'X')) return p[0] - '0';
    return std::nullopt;
  };
  const std::string name = file_basename(file);
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && std::isalnum(static_cast<unsigned char>(name[i]))) {
      part.push_back(name[i]);
      continue;
    }
    if (auto s = scale_of(part)) return s;
    part.clear();
  }
  return std::nullopt;
}

// For a resize fed by a model upscale: the scale of that model, read from its loader's file.
std::optional<int> model_scale_before(const Json& wf, const Json& inputs) {
  const Json* model_pass = linked_node(wf, inputs, "image");
  if (!model_pass || class_of(*model_pass) != "ImageUpscaleWithModel") return std::nullopt;
  const Json* pass_inputs = inputs_of(*model_pass);
  const Json* loader = pass_inputs ? linked_node(wf, *pass_inputs, "upscale_model") : nullptr;
  const Json* loader_inputs = loader ? inputs_of(*loader) : nullptr;
  const Json& file = loader_inputs ? jget(*loader_inputs, "model_name") : Json();
  if (!file.is_string()) return std::nullopt;
  return named_model_scale(file.get<std::string>());
}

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
      // The model always upscales by its own scale; the factor goes to the resize after it.
      if (has(params, "tile_size")) in["tile_size"] = to_int(params["tile_size"]);
      if (has(params, "tile_overlap")) in["tile_overlap"] = to_int(params["tile_overlap"]);
    } else if (cls == "SD_4XUpscale_Conditioning") {
      if (has(params, "scale_ratio")) in["scale_ratio"] = to_float(params["scale_ratio"]);
      if (has(params, "noise_augmentation")) in["noise_augmentation"] = to_float(params["noise_augmentation"]);
    } else if (cls == "KSampler") {
      for (const char* key : {"seed", "steps", "cfg", "sampler_name", "scheduler", "denoise"})
        if (has(params, key)) in[key] = sampler_value(key, params[key]);
    } else if (cls == "ImageScaleBy" && has(params, "scale_by") && model_scale_before(wf, in)) {
      in["scale_by"] = to_float(params["scale_by"]) / *model_scale_before(wf, in);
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
