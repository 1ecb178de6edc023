// The Flux2 injectors: multi-reference image, single image and multi-character storyboard.
#include <map>

#include "base/log.h"
#include "base/pyfmt.h"
#include "tools/tool_inject_detail.h"
#include "tools/tool_workflows.h"

namespace orvane::tools {

using namespace detail;

namespace {

// The params[key] reads below depend on this check, as a const lookup needs the key to exist. A
// key holding null still counts as present.
bool has(const Json& params, const char* key) { return params.is_object() && params.contains(key); }

// Ids of the nodes of these classes, in workflow order.
std::vector<std::string> ids_of(const Json& wf, std::initializer_list<const char*> classes) {
  std::vector<std::string> ids;
  for (const auto& [id, node] : wf.items()) {
    const std::string cls = class_of(node);
    for (const char* c : classes)
      if (cls == c) ids.push_back(id);
  }
  return ids;
}

// Turned into a JSON array so that py::repr prints the ids as one list in the log.
Json id_list(const std::vector<std::string>& ids) {
  Json a = Json::array();
  for (const auto& id : ids) a.push_back(id);
  return a;
}

std::string file_name_of(const Json& record) { return file_basename(record_text(record, "path")); }

}  // namespace

// Works in two steps: uploads are first spread over the loaders in numeric id order, then one pass
// over the nodes writes prompts, sampler values and sizes. The prompts go only to the encoders
// reached from a sampler, so other text nodes keep their content.
void inject_multi_ref_image(Json& wf, const Json& params, const Json& uploaded_files) {
  const auto [pos_id, neg_id] = find_prompt_encoders(wf);
  const auto images = choose_flux2_images(uploaded_files);
  const size_t uploaded = uploaded_files.is_array() ? uploaded_files.size() : 0;
  log_line("[multi_ref_image] 收到 uploaded_files=" + std::to_string(uploaded) + "个, images=" +
           std::to_string(images.size()) + "个");
  for (size_t i = 0; i < images.size(); ++i)
    log_line("[multi_ref_image]   图片[" + std::to_string(i) + "]: path=" + record_text(*images[i], "path") +
             ", type=" + record_text(*images[i], "type"));

  // Numeric order decides which image each loader gets: of the loaders "9" and "10", "9" takes the
  // first image.
  const auto loaders = numeric_id_order(ids_of(wf, {"LoadImage", "VHS_LoadImage"}));
  log_line("[multi_ref_image] LoadImage节点数=" + std::to_string(loaders.size()) + ", IDs=" + py::repr(id_list(loaders)));
  for (size_t k = 0; k < loaders.size() && !images.empty(); ++k) {
    // Loaders beyond the last image repeat it: four loaders and two images get the images 0, 1, 1,
    // 1. Surplus images go unused, and without images the loaders keep the names they have.
    const bool fill = k >= images.size();
    const size_t at = fill ? images.size() - 1 : k;
    const std::string name = file_name_of(*images[at]);
    // A loader without inputs stops the run with KeyError here, while the pass below tolerates
    // nodes without inputs.
    Json& in = inputs_for_write(wf, loaders[k]);
    in["image"] = name;
    log_line("[multi_ref_image]   LoadImage[" + loaders[k] + "] ← 图片[" + std::to_string(at) + "]" +
             (fill ? "(填充)" : "") + " (" + name + ")");
  }

  for (auto& [id, node] : wf.items()) {
    const std::string cls = class_of(node);
    // Takes the writes for a node that has no inputs map and is dropped with the iteration, so the
    // code below needs no null check.
    Json scratch = Json::object();
    Json* found = inputs_of(node);
    Json& in = found ? *found : scratch;
    auto write_prompt = [&](const char* key) {
      const std::string* known = prompt_encoder_field(cls);
      const std::string field = known ? *known : "prompt";
      // Only an input the node already has is replaced; none is added.
      if (in.contains(field)) in[field] = params[key];
    };
    if (pos_id && id == *pos_id && has(params, "positive_prompt")) write_prompt("positive_prompt");
    // One encoder behind both sides (a negative made by zeroing the positive): it keeps the
    // positive prompt.
    if (neg_id && id == *neg_id && neg_id != pos_id && has(params, "negative_prompt")) write_prompt("negative_prompt");
    if (cls == "KSampler" || cls == "KSamplerAdvanced") {
      // Resolved separately for each sampler, so with -1 two samplers draw independently and can
      // end up with different seeds.
      if (has(params, "seed")) in["seed"] = resolve_seed(params["seed"]);
      if (has(params, "steps")) in["steps"] = to_int(params["steps"]);
      if (has(params, "cfg")) in["cfg"] = to_float(params["cfg"]);
    }
    if (cls == "EmptyFlux2LatentImage" || cls == "EmptyLatentImage" || cls == "EmptySD3LatentImage") {
      // The conversion lets a text such as "1024" arrive as a number. A value that does not
      // convert throws, and the writes made before it remain in the workflow.
      if (has(params, "width")) in["width"] = to_int(params["width"]);
      if (has(params, "height")) in["height"] = to_int(params["height"]);
    }
  }
}

// Goes by class alone, without tracing links: each LoadImage gets the first image, each
// CLIPTextEncode the positive prompt and each "easy int" the resolution. A workflow used with it
// must not hold nodes of these classes meant for something else.
void inject_flux2_image(Json& wf, const Json& params, const Json& uploaded_files) {
  const auto images = choose_flux2_images(uploaded_files);
  for (auto& [id, node] : wf.items()) {
    const std::string cls = class_of(node);
    Json scratch = Json::object();
    Json* found = inputs_of(node);
    Json& in = found ? *found : scratch;
    if (cls == "LoadImage" && !images.empty()) {
      in["image"] = file_name_of(*images.front());
    } else if (cls == "CLIPTextEncode" && has(params, "positive_prompt")) {
      in["text"] = params["positive_prompt"];
    } else if (cls == "easy int" && has(params, "resolution")) {
      in["value"] = to_int(params["resolution"]);
    } else if (cls == "KSampler" && has(params, "seed")) {
      in["seed"] = resolve_seed(params["seed"]);
    }
  }
}

void inject_flux2_multi_character(Json& wf, const Json& params, const Json& uploaded_files) {
  const auto images = choose_flux2_images(uploaded_files);
  // Maps a node id to its place in numeric order. The loop below visits nodes in workflow order,
  // which may differ, so the places are worked out beforehand.
  std::map<std::string, size_t> loader_pos, int_pos;
  {
    const auto loaders = numeric_id_order(ids_of(wf, {"LoadImage"}));
    for (size_t i = 0; i < loaders.size(); ++i) loader_pos[loaders[i]] = i;
    const auto ints = numeric_id_order(ids_of(wf, {"easy int"}));
    for (size_t i = 0; i < ints.size(); ++i) int_pos[ints[i]] = i;
  }
  log_line("[flux2_multi_character] LoadImage节点数=" + std::to_string(loader_pos.size()) + ", 上传图片数=" +
           std::to_string(images.size()));
  for (auto& [id, node] : wf.items()) {
    Json* in = inputs_of(node);
    if (!in) continue;
    const std::string cls = class_of(node);
    if (cls == "LoadImage" && !images.empty()) {
      // Cannot miss: the map was built from the same class test, and the loop changes only inputs,
      // not classes or ids.
      const size_t p = loader_pos.at(id);
      const bool fill = p >= images.size();
      // As in the multi-reference injector, the last image fills the remaining loaders: three
      // loaders and two images give 0, 1, 1.
      const size_t at = fill ? images.size() - 1 : p;
      const std::string name = file_name_of(*images[at]);
      log_line("[flux2_multi_character]   LoadImage[" + id + "] ← 图片[" + std::to_string(at) + "]" +
               (fill ? "(填充)" : "") + " (" + name + ")");
      (*in)["image"] = name;
    } else if (cls == "CLIPTextEncode" && has(params, "positive_prompt")) {
      (*in)["text"] = params["positive_prompt"];
    } else if (cls == "easy int") {
      // The role of an "easy int" follows from its id alone: the lowest is the width, the next the
      // height, and further ones stay untouched. With "7" and "12", 7 is the width. Renumbering
      // these nodes in the workflow can swap the two.
      const size_t p = int_pos.at(id);
      if (p == 0 && has(params, "width")) (*in)["value"] = to_int(params["width"]);
      if (p == 1 && has(params, "height")) (*in)["value"] = to_int(params["height"]);
    } else if (cls == "KSampler" && has(params, "seed")) {
      (*in)["seed"] = resolve_seed(params["seed"]);
    }
  }
}

}  // namespace orvane::tools
