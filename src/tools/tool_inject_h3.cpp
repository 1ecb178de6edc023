// The H3-family injector of seven tools: nodes by class, values into the first candidate
// input a node has, unfilled reference loaders pruned, and the sheet tools' prompt written
// behind its lead sentence.
#include <set>

#include "base/errors.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "engine/workflow_params.h"
#include "tools/tool_inject_detail.h"
#include "tools/tool_workflows.h"

namespace orvane::tools {

using namespace detail;

namespace {

bool has(const Json& params, const char* key) { return params.is_object() && params.contains(key); }

// In this list and the four below, the order is the priority: write_first stops at the first name
// the node has, so a node with both "prompt" and "text_positive" gets only "prompt" written.
const std::vector<const char*> kPositiveInputs = {"positive_prompt", "prompt", "text_positive", "prompt_pos"};
const std::vector<const char*> kNegativeInputs = {"negative_prompt", "negative_text", "text_negative", "prompt_neg"};
const std::vector<const char*> kFrameInputs = {"length", "num_frames", "frame_count", "total_frames"};
const std::vector<const char*> kRateInputs = {"fps", "frame_rate", "frames_per_second"};
const std::vector<const char*> kWidthInputs = {"width", "w"};
const std::vector<const char*> kHeightInputs = {"height", "h"};

// Searched for in lowered text, so entries here and in kQualityWords must be lower case to match
// at all.
const char* kTriggers[] = {"character sheet",
                           "front view",
                           "side view",
                           "back view",
                           "character turnaround",
                           "multiple angles",
                           "full body",
                           "consistent character",
                           "white background",
                           "reference sheet",
                           "photorealistic character reference photo",
                           "real person turnaround",
                           "live-action casting photo",
                           "east asian facial features"};
const char* kQualityWords[] = {"blurry",        "ugly",      "bad",      "low quality",
                               "deformed",      "worst quality", "pixelated", "malformed"};

constexpr const char* kSheetLead = "角色三视图设定图，白色背景，同一人物正面、侧面、背面三个角度全身并排展示。";
constexpr const char* kGridLead = "九宫格分镜图，3x3网格布局，9个连续镜头画面并排展示。";

// Into the first candidate the inputs already hold; false when they hold none.
bool write_first(Json& in, const std::vector<const char*>& names, const Json& value) {
  // Adds no input: a node that has none of the names stays unchanged.
  for (const char* n : names) {
    if (in.contains(n)) {
      in[n] = value;
      return true;
    }
  }
  return false;
}

template <size_t N>
bool any_of_words(const std::string& text, const char* const (&words)[N]) {
  // A plain substring search without word boundaries, so "bad" is also found inside "badge".
  for (const char* w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

// Turns a value that does not convert into none, so that a bad size or rate is skipped instead of
// ending the run. Other exceptions still pass through.
std::optional<int64_t> guarded_int(const Json& v) {
  try {
    return to_int(v);
  } catch (const ValueError&) {
  } catch (const TypeError&) {
  }
  return std::nullopt;
}

struct FrameSize {
  std::optional<int64_t> width, height;
};

FrameSize frame_size(const Json& params) {
  FrameSize s;
  const Json& res = jget(params, "resolution");
  // A resolution text containing "x" wins over width and height, even if its numbers turn out
  // unreadable. "1280x720" gives 1280 and 720, and only the first word after the "x" is read, so a
  // trailing note does no harm.
  if (res.is_string() && res.get<std::string>().find('x') != std::string::npos) {
    const auto pieces = utf8::split(res.get<std::string>(), "x");
    s.width = guarded_int(Json(utf8::strip(pieces[0])));
    if (!s.width || pieces.size() < 2) return s;
    const auto words = utf8::split(pieces[1]);
    if (words.empty()) return s;
    s.height = guarded_int(Json(words[0]));
    return s;
  }
  if (has(params, "width") && has(params, "height")) {
    s.width = guarded_int(params["width"]);
    // The height is read only once the width has converted. The caller uses the size only when
    // both are there.
    if (s.width) s.height = guarded_int(params["height"]);
  }
  return s;
}

// A text parameter for trimming: "" when absent, TypeError when it is not text.
std::string text_param(const Json& params, const char* key) {
  // Only an absent key gives "". A key that holds null is present and ends in the TypeError.
  if (!has(params, key)) return "";
  const Json& v = params[key];
  if (!v.is_string()) throw TypeError(std::string(key) + " 不是文本: " + py::repr(v));
  return v.get<std::string>();
}

}  // namespace

std::string h3_tool_filename_prefix(std::string_view tool_id) {
  const ToolRecord* r = find_tool(tool_id);
  return r && !r->file_prefix.empty() ? std::string(r->file_prefix) : "H3_tool";
}

// Three stages, whose order matters: a pass that fills nodes by class, the pruning of loaders left
// without an image, and the final prompt behind its lead sentence. The last stage traces the graph
// as pruning left it, and may overwrite a text that the first stage wrote.
void inject_h3_generic(Json& wf, std::string_view tool_id, const Json& params, const Json& uploaded_files) {
  const std::string prefix = h3_tool_filename_prefix(tool_id);
  const FrameSize size = frame_size(params);
  const size_t n_files = uploaded_files.is_array() ? uploaded_files.size() : 0;
  // Shared by the loaders, so each image is used once. Loaders are served in workflow order here,
  // not in numeric id order, and no image is repeated for those left over.
  size_t load_image_idx = 0;
  std::set<std::string> injected_loadimage_nids;
  std::vector<std::string> loaders;

  for (auto& [id, node] : wf.items()) {
    const std::string cls = class_of(node);
    Json scratch = Json::object();
    Json* found = inputs_of(node);
    Json& in = found ? *found : scratch;

    if (cls == "LoadImage") {
      loaders.push_back(id);
      // A record that is not an image is passed over, so it does not stop later assignments.
      while (load_image_idx < n_files &&
             !utf8::starts_with(record_text(uploaded_files[load_image_idx], "type"), "image"))
        ++load_image_idx;
      if (load_image_idx < n_files) {
        // With the uploads image, audio, image and two loaders, the first loader gets record 0 and
        // the second record 2.
        const Json& rec = uploaded_files[load_image_idx];
        if (!rec.contains("path")) throw KeyError("'path'");
        in["image"] = file_basename(record_text(rec, "path"));
        injected_loadimage_nids.insert(id);
        ++load_image_idx;
      }
    }
    if (cls == "RandomNoise" && has(params, "seed")) {
      // At most one of the two is written, "noise_seed" first. The break also avoids drawing a
      // second random seed.
      for (const char* n : {"noise_seed", "seed"}) {
        if (in.contains(n)) {
          in[n] = resolve_seed(params["seed"]);
          break;
        }
      }
    }
    // Written whether or not the input was there, unlike the candidate inputs below.
    if (cls == "SaveVideo") in["filename_prefix"] = prefix;
    if (cls == "MiniMaxH3ImageToVideo" || cls == "MiniMaxH3ReferenceToVideo") {
      if (has(params, "positive_prompt")) write_first(in, kPositiveInputs, params["positive_prompt"]);
      if (has(params, "negative_prompt")) write_first(in, kNegativeInputs, params["negative_prompt"]);
      if (has(params, "duration_sec") && has(params, "fps")) {
        const auto duration = guarded_int(params["duration_sec"]);
        // Duration and rate count only as a pair. 5 seconds at 24 fps hand 120 frames to
        // h3_length_of_frames, whose result is the length written. If either fails to convert,
        // both inputs keep their values, so length and rate stay in step.
        const auto fps = duration ? guarded_int(params["fps"]) : std::nullopt;
        if (duration && fps) {
          write_first(in, kFrameInputs, engine::h3_length_of_frames(static_cast<double>(*duration * *fps)));
          write_first(in, kRateInputs, *fps);
        }
      }
      if (size.width && size.height) {
        write_first(in, kWidthInputs, *size.width);
        write_first(in, kHeightInputs, *size.height);
      }
    }
    if (cls == "CLIPTextEncode" || cls == "CLIPTextEncodeFlux") {
      // The class does not tell a positive encoder from a negative one, so the text already in the
      // workflow decides, and it must be read before it is replaced. Editing that text in a
      // workflow file can therefore change which prompt the node receives.
      const std::string current = utf8::lower(in.contains("text") ? as_text(in["text"]) : "");
      const bool positive = any_of_words(current, kTriggers);
      const bool negative = any_of_words(current, kQualityWords);
      // The positive test comes first, so a text that has both kinds of words, such as "full body,
      // not blurry", is treated as positive.
      if (positive) {
        const Json& desc = jget(params, "character_desc");
        // character_desc is preferred, then positive_prompt. If neither holds anything, the text
        // stays as it is.
        const Json text = truthy(desc) ? desc : (has(params, "positive_prompt") ? params["positive_prompt"] : Json(""));
        if (truthy(text)) in["text"] = text;
      } else if (negative && has(params, "negative_prompt") && truthy(params["negative_prompt"])) {
        in["text"] = params["negative_prompt"];
      }
    }
    if ((cls == "KSampler" || cls == "KSamplerAdvanced") && has(params, "seed"))
      in["seed"] = resolve_seed(params["seed"]);
  }

  // For these two tools a loader without an upload is removed, along with the inputs that link to
  // it. The other tools keep such loaders with the file name they have.
  if (tool_id == "h3_ref2va" || tool_id == "h3_unified") {
    std::set<std::string> unfilled;
    for (const auto& id : loaders)
      if (!injected_loadimage_nids.count(id)) unfilled.insert(id);
    if (!unfilled.empty()) {
      for (auto& [id, node] : wf.items()) {
        Json* in = inputs_of(node);
        if (!in) continue;
        // Names are collected first, because erasing from the map while iterating over it would
        // invalidate the iteration.
        std::vector<std::string> drop;
        for (const auto& [name, v] : in->items()) {
          // A link is an array of two, the source id and its output number. Other values,
          // including longer arrays, are left alone.
          if (!v.is_array() || v.size() != 2) continue;
          const Json& src = v[0];
          if ((src.is_string() && unfilled.count(src.get<std::string>())) || unfilled.count(as_text(src)))
            drop.push_back(name);
        }
        for (const auto& name : drop) in->erase(name);
      }
      // Done after the loop over wf has ended, as erasing inside it would break the iteration. By
      // then the links to these nodes are gone, so no input points at a missing node.
      for (const auto& id : unfilled) wf.erase(id);
    }
  }

  if (tool_id == "character_sheet" || tool_id == "storyboard_grid" || tool_id == "h3_unified") {
    const auto pos = find_prompt_encoders(wf).first;
    // Without an encoder behind a sampler there is nowhere to put the prompt, and the first
    // stage's values stand.
    if (!pos) return;
    const std::string cls = class_of(wf[*pos]);
    const std::string* known = prompt_encoder_field(cls);
    const std::string field = known ? *known : "text";
    Json* in = inputs_of(wf[*pos]);
    if (!in || !in->contains(field)) return;
    // character_sheet reads character_desc, the other two read scenes_prompt. The text is trimmed
    // before the test, so one of spaces alone also falls back to positive_prompt.
    std::string user = utf8::strip(text_param(params, tool_id == "character_sheet" ? "character_desc" : "scenes_prompt"));
    if (user.empty() && has(params, "positive_prompt")) user = utf8::strip(text_param(params, "positive_prompt"));
    // The lead sentence is written even when the user's text is empty. h3_unified has no lead, so
    // there an empty text clears the field.
    if (tool_id == "character_sheet") (*in)[field] = kSheetLead + user;
    else if (tool_id == "storyboard_grid") (*in)[field] = kGridLead + user;
    else (*in)[field] = user;
  }
}

// The entry at index n is the length used for n requested frames, so a caller can look up the
// rounding without repeating the rule. A tool without a rounding note gives null, which differs
// from the empty array of a tool whose limits are missing.
Json h3_length_table(std::string_view tool_id) {
  const ToolRecord* r = find_tool(tool_id);
  if (!r || !r->rounding_note) return nullptr;
  const Json& schema = get_tool_schema(tool_id);
  // The largest value the schema allows for a field, or 0 when the field is missing or its limit
  // is not an integer. One 0 makes the product 0 and the table empty.
  auto top = [&](const char* key) -> int64_t {
    for (const Json& f : schema)
      if (f.is_object() && f.value("key", "") == key && f.contains("max") && f["max"].is_number_integer())
        return f["max"].get<int64_t>();
    return 0;
  };
  const int64_t most = top("duration_sec") * top("fps");
  Json lengths = Json::array();
  // Both ends are included: limits of 10 seconds and 24 fps give 241 entries, for 0 to 240 frames.
  // The test on `most` keeps a missing limit from leaving a lone entry for 0.
  for (int64_t frames = 0; most > 0 && frames <= most; ++frames)
    lengths.push_back(engine::h3_length_of_frames(static_cast<double>(frames)));
  return lengths;
}

}  // namespace orvane::tools
