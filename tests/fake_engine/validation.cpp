// Prompt validation as the engine answers it (error records, node errors, the outputs
// that pass), and the file choices the catalogue's markers stand for.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "base/pyfmt.h"
#include "fake_engine/fake_engine.h"
#include "fake_engine/internal.h"

namespace orvane::fake {

using namespace detail;

// Checks a prompt the way the engine does and turns the catalogue's "@" markers into lists of file
// names. validate_locked first refuses prompts whose shape or node classes are wrong, then starts
// from the output nodes and calls check_node, which recurses along links and keeps one result per
// node in a memo. collect_deps then ties failing nodes to the outputs that need them. Marker
// resolution serves both class_info_locked and the choice checks, so both work from the same
// lists. Names are gathered from model_files and the disk at the moment of the call, and none of
// these methods takes a lock itself.
std::vector<std::string> FakeEngine::Impl::files_of_locked(const std::string& kind) const {
  std::set<std::string> names;
  if (auto it = model_files.find(kind); it != model_files.end())
    names.insert(it->second.begin(), it->second.end());
  std::error_code ec;
  fs::path dir = models / kind;
  if (fs::is_directory(dir, ec)) {
    for (auto& e : fs::recursive_directory_iterator(dir, ec))
      if (e.is_regular_file()) names.insert(fs::relative(e.path(), dir).generic_string());
  }
  return {names.begin(), names.end()};
}

// Lists regular files at any depth under the input folder, whatever their extension, as relative
// paths with forward slashes. A folder that cannot be opened gives an empty list, because the
// overload with an error code yields an end iterator instead of throwing.
std::vector<std::string> FakeEngine::Impl::input_images() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(input, ec))
    if (e.is_regular_file()) names.push_back(fs::relative(e.path(), input).generic_string());
  // Directory iteration has no fixed order; the sort keeps the choice list stable from call to
  // call.
  std::sort(names.begin(), names.end());
  return names;
}

// A choice marker resolved to its list; nothing for ordinary types.
std::optional<Json> FakeEngine::Impl::resolve_marker_locked(const std::string& t) const {
  if (t == "@input_images") return Json(input_images());
  if (t.rfind("@files:", 0) == 0) {
    // "@files:<kind>[+None][-word|=word]": the files of a kind, "None" first, without or
    // only with the names holding a word (any case).
    std::string kind = t.substr(7);
    std::string word;
    char filter = 0;
    // The filter stands last, so it is cut off before "+None" is looked for.
    // "@files:loras+None-turbo" first gives kind "loras+None", filter '-' and word "turbo", then
    // kind "loras" with with_none set. The cut falls at the first '-' or '=', so the name of a
    // kind can hold neither.
    if (auto cut = kind.find_first_of("-="); cut != std::string::npos) {
      filter = kind[cut];
      word = kind.substr(cut + 1);
      kind.resize(cut);
    }
    bool with_none = false;
    if (kind.size() > 5 && kind.compare(kind.size() - 5, 5, "+None") == 0) {
      kind.resize(kind.size() - 5);
      with_none = true;
    }
    Json list = Json::array();
    if (with_none) list.push_back("None");
    for (auto& f : files_of_locked(kind)) {
      std::string lower = f;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // The file name is lowered but the word is not, so a marker has to write its word in lower
      // case. With an empty word, has is false: '-' then keeps every name and '=' drops them all.
      const bool has = !word.empty() && lower.find(word) != std::string::npos;
      if ((filter == '-' && has) || (filter == '=' && !has)) continue;
      list.push_back(f);
    }
    return list;
  }
  return std::nullopt;
}

// Gives a class's catalogue entry with its markers replaced by the current lists, in the type
// position and under "options". It edits a copy, so the catalogue keeps its markers and a later
// call lists the files afresh. An unknown class makes at() throw.
Json FakeEngine::Impl::class_info_locked(const std::string& cls) const {
  Json d = nodes().at(cls);
  for (auto& [group, inputs] : d["input"].items()) {
    if (group == "hidden") continue;
    for (auto& [name, input_def] : inputs.items()) {
      if (input_def.is_array() && !input_def.empty() && input_def[0].is_string())
        if (auto l = resolve_marker_locked(input_def[0].get<std::string>())) input_def[0] = *l;
      if (input_def.is_array() && input_def.size() > 1 && input_def[1].is_object() &&
          input_def[1].contains("options") && input_def[1]["options"].is_string())
        if (auto l = resolve_marker_locked(input_def[1]["options"].get<std::string>())) input_def[1]["options"] = *l;
    }
  }
  return d;
}

// Builds the one shape shared by prompt-level errors and the entries of a node's error list.
// Callers with nothing to add pass an empty object, so extra_info is still an object.
Json FakeEngine::Impl::error_record(const std::string& type, const std::string& message,
                                    const std::string& details, Json extra) {
  Json e = Json::object();
  e["type"] = type;
  e["message"] = message;
  e["details"] = details;
  e["extra_info"] = std::move(extra);
  return e;
}

// An autogrow input stands for its template's inputs "<name>.<prefix><i>", i from 0 below
// max; the first min of them are required when the template's input is.
void detail::expand_autogrow(Json& req, Json& opt) {
  // With name "images", prefix "image", min 2 and max 4, a required template input puts
  // images.image0 and images.image1 in req, and images.image2 and images.image3 in opt. With an
  // optional template input all four go to opt.
  for (Json* group : {&req, &opt}) {
    // Optional inputs gather here and reach opt after the loop, so these additions do not change
    // opt while its own items are being walked.
    Json grown = Json::object();
    for (auto& [name, input_def] : group->items()) {
      if (!input_def.is_array() || input_def.empty() || input_def[0] != "COMFY_AUTOGROW_V3" || input_def.size() < 2)
        continue;
      const Json& t = jget(input_def[1], "template");
      const Json& tin = jget(t, "input");
      Json one;
      bool required = false;
      // Takes the first entry of the template's required section, or of the optional one when the
      // required section is missing or empty. Further entries in the section are not expanded.
      for (const char* sec : {"required", "optional"})
        if (one.is_null() && jget(tin, sec).is_object() && !tin[sec].empty()) {
          one = tin[sec].begin().value();
          required = std::string(sec) == "required";
        }
      if (one.is_null()) continue;
      const int64_t lo = jint(t, "min", 0), hi = jint(t, "max", 0);
      for (int64_t i = 0; i < hi; ++i) {
        const std::string id = name + "." + jstr(t, "prefix") + std::to_string(i);
        if (i < lo && required) req[id] = one;
        else grown[id] = one;
      }
    }
    for (auto& [k, v] : grown.items()) opt[k] = v;
  }
}

// Tests the first character alone, so "@input_images" counts as well as the "@files:" markers.
bool FakeEngine::Impl::is_file_marker(const Json& input_def) const {
  return input_def.is_array() && !input_def.empty() && input_def[0].is_string() &&
         input_def[0].get_ref<const std::string&>().front() == '@';
}

// Validates one node and, through its links, the nodes it depends on. Finished results go into
// memo, so a node that feeds several others is checked once, and std::map keeps the returned
// reference good while more nodes are added. A node met again while still in visiting is answered
// as invalid at once, which ends the recursion on a loop. The id must be in the prompt with a
// class_type the catalogue knows; validate_locked makes sure of that beforehand, because the
// lookups here do not test for it.
FakeEngine::Impl::NodeCheck& FakeEngine::Impl::check_node(const Json& prompt, const std::string& id,
                                                        std::map<std::string, NodeCheck>& memo,
                                                        std::set<std::string>& visiting) {
  if (auto it = memo.find(id); it != memo.end()) return it->second;
  NodeCheck res;
  if (visiting.count(id)) {
    res.valid = false;
    res.errors.push_back(error_record("dependency_cycle", "Dependency cycle detected", "", Json::object()));
    return memo[id] = res;
  }
  visiting.insert(id);
  const Json& node = prompt[id];
  const std::string cls = node["class_type"].get<std::string>();
  const Json& info = nodes().at(cls);
  const Json inputs = node.contains("inputs") && node["inputs"].is_object() ? node["inputs"] : Json::object();
  // Both are copies, because expand_autogrow adds entries to them and the catalogue must stay as
  // it is.
  Json req = info["input"]["required"];
  Json opt = info["input"].value("optional", Json::object());
  expand_autogrow(req, opt);

  for (auto& [name, _] : req.items()) {
    if (!inputs.contains(name)) {
      Json x = Json::object();
      x["input_name"] = name;
      res.errors.push_back(error_record("required_input_missing", "Required input is missing", name, x));
      res.valid = false;
    }
  }
  // Checks one supplied value against its definition. An absent input returns at once: a required
  // one is already recorded by the loop above, and an optional one may be left out. Arrays are
  // tested as links against their source node. For literals, the branches on the type either
  // settle the matter or leave a list of choices in type for the membership test at the end.
  auto check_input = [&](const std::string& name, const Json& spec_in) {
    if (!inputs.contains(name)) return;
    // A copy, since markers in it are replaced by real lists below. The extra lambda captures it
    // by reference, so input_config shows the definition as it stands when the error is made.
    Json input_def = spec_in;
    const Json& raw = inputs[name];
    Json type = input_def[0];
    Json opts = input_def.size() > 1 ? input_def[1] : Json::object();
    auto extra = [&](const char* key, const Json& value) {
      Json x = Json::object();
      x["input_name"] = name;
      x["input_config"] = input_def;
      x[key] = value;
      return x;
    };
    // Both limits are inclusive: with min 1 and max 10, the values 1 and 10 pass and 11 gives
    // value_bigger_than_max. The comparison uses the converted number v, while the message prints
    // val as it was sent.
    auto check_bounds = [&](double v, const Json& val) {
      if (opts.contains("min") && opts["min"].is_number() && v < opts["min"].get<double>()) {
        res.errors.push_back(error_record("value_smaller_than_min",
                                          "Value " + py::str(val) + " smaller than min of " + py::str(opts["min"]),
                                          name, extra("received_value", val)));
        res.valid = false;
      } else if (opts.contains("max") && opts["max"].is_number() && v > opts["max"].get<double>()) {
        res.errors.push_back(error_record("value_bigger_than_max",
                                          "Value " + py::str(val) + " bigger than max of " + py::str(opts["max"]),
                                          name, extra("received_value", val)));
        res.valid = false;
      }
    };
    if (raw.is_array()) {
      if (!is_link(raw)) {
        res.errors.push_back(error_record("bad_linked_input",
                                          "Bad linked input, must be a length-2 list of [node_id, slot_index]",
                                          name, extra("received_value", raw)));
        res.valid = false;
        return;
      }
      const std::string src = raw[0].get<std::string>();
      const int64_t slot = raw[1].get<int64_t>();
      // An unknown source is reported as the KeyError a Python lookup would raise, whose text is
      // the key in quotes. The return matters, since prompt[src] below needs the key to exist.
      if (!prompt.contains(src)) {
        Json x = extra("exception_message", "'" + src + "'");
        x["exception_type"] = "KeyError";
        x["traceback"] = Json::array();
        x["linked_node"] = raw;
        res.errors.push_back(error_record("exception_during_inner_validation",
                                          "Exception when validating inner node", "'" + src + "'", x));
        res.valid = false;
        return;
      }
      const Json& outs = nodes().at(prompt[src]["class_type"].get<std::string>())["output"];
      // With three outputs, slots 0 to 2 pass, while 3 or -1 gives the IndexError record.
      if (slot < 0 || slot >= static_cast<int64_t>(outs.size())) {
        Json x = extra("exception_message", "tuple index out of range");
        x["exception_type"] = "IndexError";
        x["traceback"] = Json::array();
        x["linked_node"] = raw;
        res.errors.push_back(error_record("exception_during_inner_validation",
                                          "Exception when validating inner node", "tuple index out of range", x));
        res.valid = false;
        return;
      }
      const std::string received = outs[slot].get<std::string>();
      // An input whose type is an inline list skips this test and accepts a link of any type.
      // Named types are compared without conversion, so an INT output into a FLOAT input is a
      // mismatch.
      if (type.is_string()) {
        const std::string want = type.get<std::string>();
        bool ok = want == "*" || received == "*" || want == received || want.front() == '@' ||
                  want.rfind("COMFY_", 0) == 0 || received.rfind("COMFY_", 0) == 0;
        if (!ok) {
          Json x = extra("received_type", received);
          x["linked_node"] = raw;
          res.errors.push_back(error_record(
              "return_type_mismatch", "Return type mismatch between linked nodes",
              name + ", received_type(" + received + ") mismatch input_type(" + want + ")", x));
          res.valid = false;
          return;
        }
      }
      // A bad source makes this node invalid but adds no error here; the record stays with the
      // node that caused it. validate_locked relies on this when it skips invalid nodes whose
      // error list is empty.
      NodeCheck& up = check_node(prompt, src, memo, visiting);
      if (!up.valid) res.valid = false;
      return;
    }
    Json val = raw;
    // A bare array would be taken for a link, so this wrapper is how a list can arrive as a
    // literal.
    if (val.is_object() && val.contains("__value__")) val = val["__value__"];
    if (type.is_string()) {
      const std::string t = type.get<std::string>();
      if (t.front() == '@') {
        // A file choice: checked only in strict mode.
        if (!strict_files) return;
        // These two classes are checked against the disk instead of the choice list, so a bad name
        // gives custom_validation_failed and not value_not_in_list.
        if (cls == "LoadImage" || cls == "VHS_LoadImage") {
          std::string f = py::str(val);
          for (const char* ann : {" [input]", " [output]", " [temp]"}) {
            std::string a = ann;
            if (f.size() > a.size() && f.compare(f.size() - a.size(), a.size(), a) == 0) f.resize(f.size() - a.size());
          }
          if (!fs::is_regular_file(input / f)) {
            Json x = Json::object();
            x["input_name"] = name;
            x["input_config"] = input_def;
            x["received_value"] = val;
            res.errors.push_back(error_record("custom_validation_failed", "Custom validation failed for node",
                                              name + " - Invalid image file: " + f, x));
            res.valid = false;
          }
          return;
        }
        // The result is dereferenced without a test, so an "@" type in the catalogue has to be one
        // that resolve_marker_locked knows.
        type = *resolve_marker_locked(t);
        input_def[0] = type;
      } else if (t == "COMBO") {
        // The V3 form: the choices under "options".
        Json options = opts.value("options", Json::array());
        if (options.is_string()) {
          const std::string marker = options.get<std::string>();
          // With strict_files off, only "@files:" markers are let through here; "@input_images" is
          // still resolved and checked. A marker that resolves to nothing becomes an empty list,
          // which refuses every value.
          if (marker.rfind("@files:", 0) == 0 && !strict_files) return;
          options = resolve_marker_locked(marker).value_or(Json::array());
          input_def[1]["options"] = options;
        }
        type = options;
      } else if (t.find(',') != std::string::npos) {
        // A multi-type input: bounds hold for a number, nothing is converted.
        if (val.is_number()) check_bounds(val.get<double>(), val);
        return;
      } else if (t == "INT" || t == "FLOAT") {
        std::optional<double> v;
        if (t == "INT") {
          if (val.is_number_unsigned() || val.is_number_integer()) v = val.get<double>();
          else if (auto i = py::try_int(val)) v = static_cast<double>(*i);
        } else {
          v = py::try_float(val);
        }
        // Null, arrays and objects are refused whatever the conversion gave. An array can get this
        // far through "__value__".
        if (!v || val.is_null() || val.is_array() || val.is_object()) {
          res.errors.push_back(error_record("invalid_input_type",
                                            "Failed to convert an input value to a " + t + " value",
                                            name + ", " + py::str(val) + ", invalid literal",
                                            extra("received_value", val)));
          res.valid = false;
          return;
        }
        check_bounds(*v, val);
        return;
      } else {
        return;  // STRING, BOOLEAN and other literals pass
      }
    }
    if (type.is_array()) {
      bool found = false;
      for (auto& c : type)
        if (c == val || (c.is_number() && val.is_number() && c.get<double>() == val.get<double>())) found = true;
      if (!found) {
        Json x = Json::object();
        x["input_name"] = name;
        // Above 20 choices the config is sent as null, which keeps the record short: 20 are still
        // included, 21 are not. The details text lists them all either way.
        x["input_config"] = type.size() > 20 ? Json() : input_def;
        x["received_value"] = val;
        res.errors.push_back(error_record("value_not_in_list", "Value not in list",
                                          name + ": '" + py::str(val) + "' not in " + py::repr(type), x));
        res.valid = false;
      }
    }
  };
  for (auto& [name, input_def] : req.items()) check_input(name, input_def);
  for (auto& [name, input_def] : opt.items()) check_input(name, input_def);
  visiting.erase(id);
  return memo[id] = res;
}

// Gathers id and everything upstream of it into seen. The insert test stops both repeated visits
// and loops, and links to ids the prompt lacks are not followed, because prompt[id] needs the key.
void FakeEngine::Impl::collect_deps(const Json& prompt, const std::string& id, std::set<std::string>& seen) {
  if (!seen.insert(id).second) return;
  const Json& node = prompt[id];
  if (!node.contains("inputs") || !node["inputs"].is_object()) return;
  for (auto& [_, v] : node["inputs"].items())
    if (is_link(v) && prompt.contains(v[0].get<std::string>())) collect_deps(prompt, v[0].get<std::string>(), seen);
}

// Runs in stages, and the first failing stage returns its error: object shape, node classes,
// presence of an output node, then the outputs themselves. One passing output is enough for ok;
// the failing ones are then reported through node_errors alone.
FakeEngine::Impl::Validation FakeEngine::Impl::validate_locked(const Json& prompt) {
  Validation v;
  if (!prompt.is_object()) {
    v.error = error_record("invalid_prompt", "Cannot execute because the prompt is not an object", "", Json::object());
    return v;
  }
  // This pass has to cover the whole prompt before check_node runs, since that reads class_type
  // and the catalogue entry of any linked node unchecked.
  for (auto& [id, node] : prompt.items()) {
    if (!node.is_object() || !node.contains("class_type") || !node["class_type"].is_string()) {
      v.error = error_record("invalid_prompt", "Cannot execute because a node is missing the class_type property.",
                             "Node ID '#" + id + "'", Json::object());
      return v;
    }
    const std::string cls = node["class_type"].get<std::string>();
    if (!nodes().contains(cls)) {
      Json x = Json::object();
      x["node_id"] = id;
      x["class_type"] = cls;
      Json title = cls;
      if (node.contains("_meta") && node["_meta"].is_object() && node["_meta"].contains("title"))
        title = node["_meta"]["title"];
      x["node_title"] = title;
      v.error = error_record("missing_node_type",
                             "Node '" + py::str(title) + "' not found. The custom node may not be installed.",
                             "Node ID '#" + id + "'", x);
      return v;
    }
  }
  std::vector<std::string> outs;
  for (auto& [id, node] : prompt.items())
    if (nodes().at(node["class_type"].get<std::string>())["output_node"].get<bool>()) outs.push_back(id);
  if (outs.empty()) {
    v.error = error_record("prompt_no_outputs", "Prompt has no outputs", "", Json::object());
    return v;
  }
  // Shared by all outputs, so a common upstream node is checked once, while visiting starts empty
  // for each output.
  std::map<std::string, NodeCheck> memo;
  std::vector<std::string> details;
  for (auto& o : outs) {
    std::set<std::string> visiting;
    NodeCheck& c = check_node(prompt, o, memo, visiting);
    if (c.valid) {
      v.outputs.push_back(o);
      continue;
    }
    for (auto& e : c.errors) details.push_back(e["message"].get<std::string>() + ": " + e["details"].get<std::string>());
    // The memo also holds nodes reached from earlier outputs, so the dependency set picks out
    // those that belong to this one.
    std::set<std::string> deps;
    collect_deps(prompt, o, deps);
    for (auto& [nid, check] : memo) {
      if (check.valid || check.errors.empty() || !deps.count(nid)) continue;
      // The record is made once and then extended: if a faulty node "4" feeds outputs "9" and
      // "12", its dependent_outputs becomes ["9", "12"].
      if (!v.node_errors.contains(nid)) {
        Json ne = Json::object();
        ne["errors"] = check.errors;
        ne["dependent_outputs"] = Json::array();
        ne["class_type"] = prompt[nid]["class_type"];
        v.node_errors[nid] = ne;
      }
      v.node_errors[nid]["dependent_outputs"].push_back(o);
    }
  }
  if (v.outputs.empty()) {
    std::string joined;
    for (size_t i = 0; i < details.size(); ++i) joined += (i ? "\n" : "") + details[i];
    v.error = error_record("prompt_outputs_failed_validation", "Prompt outputs failed validation", joined,
                           Json::object());
    return v;
  }
  v.ok = true;
  return v;
}

}  // namespace orvane::fake
