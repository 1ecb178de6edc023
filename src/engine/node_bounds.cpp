// Literal numbers kept within the engine's advertised bounds.
#include "engine/node_bounds.h"

#include <cmath>
#include <optional>
#include <set>

#include "base/log.h"
#include "base/pyfmt.h"
#include "engine/comfyui_client.h"

namespace orvane::engine {

namespace {

// INT, FLOAT or a multi-type such as "FLOAT,INT" that holds one of them.
bool numeric_type(const Json& type, bool* integer) {
  // Leaves *integer unwritten for a type that is not a string, so the caller must initialise it.
  if (!type.is_string()) return false;
  const std::string& t = type.get_ref<const std::string&>();
  *integer = t == "INT";
  if (t == "INT" || t == "FLOAT") return true;
  // The comma is required because a single type such as "POINT" also contains "INT". A multi-type
  // passes with *integer false, so its values are clamped but never snapped to a step.
  if (t.find(',') == std::string::npos) return false;
  return t.find("INT") != std::string::npos || t.find("FLOAT") != std::string::npos;
}

// Looks in "required" before "optional" and passes over empty arrays, so a non-null result has an
// element 0. The reference points into definition or at a static null.
const Json& input_definition(const Json& definition, const std::string& name) {
  const Json& input = jget(definition, "input");
  for (const char* section : {"required", "optional"}) {
    const Json& input_def = jget(jget(input, section), name);
    if (input_def.is_array() && !input_def.empty()) return input_def;
  }
  static const Json none;
  return none;
}

// The bound as the input's kind writes it: a whole number for an INT input or a whole asked value.
Json bound_value(const Json& bound, const Json& asked, bool integer) {
  // For an INT input a bound of 4096.0 becomes 4096, while 0.5 stays 0.5. The 9.2e18 limit lies
  // just under the int64 maximum; a larger bound stays a double because casting it would be
  // undefined.
  const double b = bound.get<double>();
  if ((integer || asked.is_number_integer()) && std::floor(b) == b && std::fabs(b) < 9.2e18)
    return Json(static_cast<int64_t>(b));
  return Json(b);
}

// ComfyUI's own H3 nodes run only sizes and lengths on their advertised steps (sizes on 32,
// the length on 17k+5 counted from its min), so their whole numbers go to the nearest one.
bool snaps_to_step(const Json& definition) {
  // Nodes of other modules, or without a module name, keep their off-step values and are only
  // clamped.
  const Json& module = jget(definition, "python_module");
  return module.is_string() && module.get<std::string>() == "comfy_extras.nodes_minimax_h3";
}

// Returns the nearest value on the grid counted from min, or none when v is already on it or the
// step is 1 or less or fractional. With min 5 and step 17, 100 gives k = floor(5.59 + 0.5) = 6, so
// 107.
std::optional<int64_t> on_step(double v, const Json& opts) {
  const Json& step = jget(opts, "step");
  if (!step.is_number() || step.get<double>() <= 1 || std::floor(step.get<double>()) != step.get<double>()) return {};
  const double st = step.get<double>();
  const Json& lo = jget(opts, "min");
  const Json& hi = jget(opts, "max");
  const double base = lo.is_number() ? lo.get<double>() : 0.0;
  double k = std::floor((v - base) / st + 0.5);
  if (k < 0) k = 0;
  // Rounding up may pass max, so the last grid value below it is taken: min 0, step 32, max 120
  // and v 120 first give 128, then 96.
  if (hi.is_number() && base + k * st > hi.get<double>()) k = std::floor((hi.get<double>() - base) / st);
  const double snapped = base + k * st;
  if (snapped == v) return {};
  return static_cast<int64_t>(snapped);
}

// Bounds are obeyed only when they hold together: min not above max, the default (when
// given) within them. An engine that advertises anything else is not followed.
bool sane_bounds(const Json& opts) {
  // A missing or non-numeric limit is not tested. Min 1, max 10 and default 20 is refused, as the
  // default lies outside.
  const Json& lo = jget(opts, "min");
  const Json& hi = jget(opts, "max");
  const Json& def = jget(opts, "default");
  if (lo.is_number() && hi.is_number() && lo.get<double>() > hi.get<double>()) return false;
  if (!def.is_number()) return true;
  const double d = def.get<double>();
  return !(lo.is_number() && d < lo.get<double>()) && !(hi.is_number() && d > hi.get<double>());
}

}  // namespace

// Changes the workflow in place and returns one record per changed input, holding both the asked
// and the used value.
std::vector<ClampedInput> clamp_to_bounds(Json& api_wf, const Json& definitions) {
  std::vector<ClampedInput> changes;
  if (!api_wf.is_object() || !definitions.is_object()) return changes;
  std::set<std::string> told;  // class and input of the nonsense bounds already logged
  for (auto& [node_id, node] : api_wf.items()) {
    if (!node.is_object() || !node.contains("inputs") || !node["inputs"].is_object()) continue;
    const Json& cls = jget(node, "class_type");
    if (!cls.is_string()) continue;
    const Json& definition = jget(definitions, cls.get<std::string>());
    if (!definition.is_object()) continue;
    for (auto& [name, value] : node["inputs"].items()) {
      // An input linked to another node is an array, so only literal numbers go further.
      if (!value.is_number()) continue;
      const Json& input_def = input_definition(definition, name);
      bool integer = false;
      if (input_def.is_null() || !numeric_type(input_def[0], &integer) || input_def.size() < 2) continue;
      const Json& opts = input_def[1];
      if (!sane_bounds(opts)) {
        if (told.insert(cls.get<std::string>() + "\n" + name).second)
          log_line("[client] ⚠ 引擎给出的 " + cls.get<std::string>() + " 的 " + name + " 范围不合理（" +
                   py::str(jget(opts, "min")) + "…" + py::str(jget(opts, "max")) + "，默认 " +
                   py::str(jget(opts, "default")) + "），沿用工作流的值");
        continue;
      }
      const Json& lo = jget(opts, "min");
      const Json& hi = jget(opts, "max");
      const double v = value.get<double>();
      // Stays null while the value lies within its bounds; the code below uses that as the sign
      // that nothing was clamped.
      Json used;
      if (lo.is_number() && v < lo.get<double>()) used = bound_value(lo, value, integer);
      else if (hi.is_number() && v > hi.get<double>()) used = bound_value(hi, value, integer);
      const double within = used.is_null() ? v : used.get<double>();
      // Snapping starts from the clamped value, so both corrections make one record: with min 0,
      // max 100 and step 32, an asked 150 becomes 100, then 96, recorded as 150 to 96. If the
      // clamped value is already on the grid, the plain clamp below records it.
      if (integer && snaps_to_step(definition))
        if (auto snapped = on_step(within, opts)) {
          changes.push_back({node_id, cls.get<std::string>(), name, value, Json(*snapped)});
          log_line("[client] ⚠ 节点" + node_id + "(" + cls.get<std::string>() + ") 的 " + name + " = " + py::str(value) +
                   " 不在引擎步长上，改用 " + std::to_string(*snapped));
          value = *snapped;
          continue;
        }
      if (used.is_null()) continue;
      // Must come before the assignment below, since value still holds the number that was asked.
      changes.push_back({node_id, cls.get<std::string>(), name, value, used});
      log_line("[client] ⚠ 节点" + node_id + "(" + cls.get<std::string>() + ") 的 " + name + " = " + py::str(value) +
               " 超出引擎范围，改用 " + py::str(used));
      value = used;
    }
  }
  return changes;
}

Json node_definitions(ComfyUIClient& client, const Json& api_wf) {
  Json out = Json::object();
  if (!api_wf.is_object()) return out;
  std::set<std::string> asked;
  for (const auto& [id, node] : api_wf.items()) {
    const Json& cls = jget(node, "class_type");
    // The class is marked as asked before the request, so one the engine does not describe is not
    // requested again for another node.
    if (!cls.is_string() || !asked.insert(cls.get<std::string>()).second) continue;
    // Kept in a named variable because definition refers into it.
    const Json info = client.catalogue_info(cls.get<std::string>());
    const Json& definition = jget(info, cls.get<std::string>());
    if (definition.is_object()) out[cls.get<std::string>()] = definition;
  }
  return out;
}

std::vector<ClampedInput> clamp_to_engine_bounds(ComfyUIClient& client, Json& api_wf) {
  Json definitions;
  try {
    // Every definition is fetched before the first input changes, so a failure halfway leaves the
    // whole workflow as it was.
    definitions = node_definitions(client, api_wf);
  } catch (const std::exception&) {
    return {};
  }
  return clamp_to_bounds(api_wf, definitions);
}

}  // namespace orvane::engine
