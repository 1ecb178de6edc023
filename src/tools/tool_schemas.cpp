// The parameter forms of the tools, their required keys, inputs and output, as the records
// give them; the forms' Json made once, when first read.
#include "tools/tool_workflows.h"

#include <vector>

#include "base/utf8.h"

namespace orvane::tools {

namespace {

// A whole number as the form's text of it reads: unsigned when not negative.
Json whole(double v) {
  if (v < 0) return Json(static_cast<int64_t>(v));
  return Json(static_cast<uint64_t>(v));
}

// Keeps the number type the form declares: a value of 8 is written as 8 for an "int" field and as
// 8.0 for a "float" one. An int field drops any fraction, toward zero.
Json number(const FormField& f, double v) { return f.type == "float" ? Json(v) : whole(v); }

Json texts(std::span<const std::string_view> list) {
  Json a = Json::array();
  for (std::string_view t : list) a.push_back(t);
  return a;
}

Json entry_of(const FormField& f) {
  Json e = Json::object();
  e["key"] = f.key;
  e["label"] = f.label;
  e["type"] = f.type;
  const bool numeric = f.type == "int" || f.type == "float";
  if (numeric) {
    e["default"] = number(f, f.value);
    e["min"] = number(f, f.min);
    e["max"] = number(f, f.max);
    e["step"] = number(f, f.step);
  } else {
    // Both branches write "default", so get_default_params finds one for every form field, even if
    // it is empty text.
    e["default"] = f.text;
  }
  e["group"] = f.group;
  if (!f.hint.empty()) e["hint"] = f.hint;
  if (!f.options.empty()) e["options"] = texts(f.options);
  if (!f.option_labels.empty()) e["option_labels"] = texts(f.option_labels);
  return e;
}

const Json& schema_table() {
  // A function-local static is built once, on the first call, even with several threads calling.
  // It is const and lives until the process ends, so the references get_tool_schema hands out stay
  // valid.
  static const Json table = [] {
    Json map = Json::object();
    for (const ToolRecord& r : tool_records()) {
      Json list = Json::array();
      for (const FormField& f : r.form) list.push_back(entry_of(f));
      map[std::string(r.id)] = std::move(list);
    }
    return map;
  }();
  return table;
}

const Json kNoSchema = Json::array();

}  // namespace

// constinit requires constant initialization, so this holds only the function and the records are
// not read during program start-up.
constinit const JsonTable TOOL_SCHEMA_MAP(schema_table);

const Json& get_tool_schema(std::string_view tool_id) {
  const Json& table = schema_table();
  auto it = table.find(std::string(tool_id));
  return it == table.end() ? kNoSchema : *it;
}

Json get_default_params(std::string_view tool_id) {
  Json out = Json::object();
  for (const auto& entry : get_tool_schema(tool_id))
    if (entry.contains("default")) out[entry["key"].get<std::string>()] = entry["default"];
  return out;
}

std::vector<std::string> required_param_keys(std::string_view tool_id) {
  std::vector<std::string> keys;
  if (const ToolRecord* r = find_tool(tool_id))
    for (std::string_view k : r->required) keys.emplace_back(k);
  return keys;
}

std::optional<std::string> missing_required_param(std::string_view tool_id, const Json& params) {
  for (const std::string& key : required_param_keys(tool_id)) {
    const Json& v = jget(params, key);
    // Text counts as filled only if something is left after stripping, so "  " is refused while
    // "0" passes. Values of other types are judged by truthy().
    if (v.is_string() ? !utf8::strip(v.get<std::string>()).empty() : truthy(v)) continue;
    // The key itself stands in for the label when the form has no entry for it.
    std::string label = key;
    for (const auto& entry : get_tool_schema(tool_id))
      if (entry.is_object() && entry.value("key", "") == key) label = entry.value("label", key);
    return "请填写“" + label + "”，不能为空";
  }
  return std::nullopt;
}

std::span<const ToolInput> tool_inputs(std::string_view tool_id) {
  const ToolRecord* r = find_tool(tool_id);
  return r ? r->inputs : std::span<const ToolInput>();
}

std::string tool_output_kind(std::string_view tool_id, const Json& params) {
  const ToolRecord* r = find_tool(tool_id);
  // An unknown id is reported as "image" here, although tool_inputs gives it no inputs.
  if (!r) return "image";
  const OutputSwitch& s = r->output_switch;
  if (!s.param.empty() && jget(params, s.param) == s.value) return std::string(s.kind);
  return std::string(r->output);
}

Json tool_ports(std::string_view tool_id) {
  Json inputs = Json::array();
  for (const ToolInput& in : tool_inputs(tool_id)) {
    Json item = {{"key", in.key}, {"label", in.label}, {"kind", in.kind}, {"required", in.required}, {"many", in.many}};
    if (!in.param.empty()) item["param"] = in.param;
    inputs.push_back(std::move(item));
  }
  // Asked without parameters, so this is the kind before any form value is chosen; "kinds" below
  // adds what the switching value makes instead.
  Json output = {{"kind", tool_output_kind(tool_id)}};
  const ToolRecord* r = find_tool(tool_id);
  if (r && !r->output_switch.param.empty()) {
    output["param"] = r->output_switch.param;
    output["kinds"] = {{std::string(r->output_switch.value), r->output_switch.kind}};
  }
  return Json{{"inputs", std::move(inputs)}, {"output", std::move(output)}};
}

// Counts the usable files by type, then walks the required inputs in order and lets each image use
// up one slot. With inputs image, image, media and files of one image and one video, the first
// input takes the image and the second is refused by its label.
std::optional<std::string> missing_input(std::string_view tool_id, const Json& files) {
  size_t images = 0, videos = 0;
  if (files.is_array())
    for (const Json& f : files) {
      const Json& path = jget(f, "path");
      // An entry without a path in text form, or with a blank one, counts as no file at all.
      if (!path.is_string() || utf8::strip(path.get<std::string>()).empty()) continue;
      const Json& type = jget(f, "type");
      const std::string kind = type.is_string() ? type.get<std::string>() : "";
      // Matched by prefix, so "video" and "video/mp4" both count; a type with neither prefix fills
      // no input.
      if (utf8::starts_with(kind, "video")) ++videos;
      else if (utf8::starts_with(kind, "image")) ++images;
    }
  size_t used = 0;
  for (const ToolInput& in : tool_inputs(tool_id)) {
    if (!in.required || (in.kind != "image" && in.kind != "media")) continue;
    const bool video = in.kind == "media";
    // A video satisfies a media input without being used up, so one video covers all media inputs
    // and leaves the images for the others. Without a video, a media input takes an image like the
    // rest.
    if (video && videos > 0) continue;
    if (used < images) {
      ++used;
      continue;
    }
    return "未运行：缺少输入“" + std::string(in.label) + "”：请上传" + (video ? "图片或视频" : "图片") + "或从素材库选择";
  }
  return std::nullopt;
}

}  // namespace orvane::tools
