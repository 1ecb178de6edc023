// Editor-format workflows to the API format: node selection (bypass, groups, canvas-only
// types), subgraph expansion, Set/Get variables, widget values by the engine's input
// order; the required-input pre-check.
#include "engine/workflow_convert.h"

#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "base/fs.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "engine/comfyui_client.h"

namespace orvane::engine {

// An input whose declared type, or the `widgetType` of its options, is one of these takes a place
// in `widgets_values`, just as the plain types do.
const std::set<std::string> WorkflowConverter::DYNAMIC_WIDGET_TYPES = {
    "COMFY_AUTOGROW_V3", "COMFY_DYNAMICCOMBO_V3", "COMFY_DYNAMICSLOT_V3"};

WorkflowConverter::WorkflowConverter(ComfyUIClient& client) : client_(client) {}

// ---------------------------------------------------------------------------------
// Widget values

std::vector<std::string> WorkflowConverter::get_widget_inputs_order(const std::string& class_type) {
  {
    // The lock covers the lookup alone, so a slow catalogue request below blocks no other thread.
    // Two threads that miss the same class may both ask for it; the later store replaces the
    // earlier one.
    std::lock_guard<std::mutex> lock(cache_mutex_);
    auto it = object_info_cache_.find(class_type);
    if (it != object_info_cache_.end()) return it->second;
  }
  static const std::set<std::string> plain = {"INT", "FLOAT", "STRING", "BOOLEAN", "COMBO"};
  std::vector<std::string> order;
  try {
    Json info = client_.catalogue_info(class_type);
    Json def = info.is_object() && info.contains(class_type) ? info[class_type] : Json::object();
    Json input = def.is_object() && def.contains("input") ? def["input"] : Json::object();
    // The throws inside this block are caught below and end as an empty order; the caller doesn't
    // see them.
    if (!input.is_object()) throw TypeError("input is not a map");
    // Saved widget values carry no names, so the order of this list is what pairs them with
    // inputs: required inputs first, then optional ones, in the order the catalogue holds them.
    for (const char* section : {"required", "optional"}) {
      if (!input.contains(section) || input[section].is_null()) continue;
      const Json& sec = input[section];
      if (!sec.is_object()) throw TypeError("section is not a map");
      for (const auto& [name, input_def] : sec.items()) {
        if (!input_def.is_array() || input_def.empty()) continue;
        const Json& kind = input_def[0];
        // A multi-type input ("FLOAT,INT") shows the widget its options name.
        const Json& widget_type = input_def.size() > 1 ? jget(input_def[1], "widgetType") : Json();
        auto is_widget_type = [&](const Json& t) {
          return t.is_string() && (plain.count(t.get<std::string>()) || DYNAMIC_WIDGET_TYPES.count(t.get<std::string>()));
        };
        // A kind that is itself a list holds the choices of a combo: `[["a", "b"], {}]` is a
        // widget. `["MODEL"]` is not, unless its options name a widget type.
        bool widget = kind.is_array() || is_widget_type(kind) || is_widget_type(widget_type);
        if (widget) order.push_back(name);
      }
    }
  } catch (...) {
    // A half-built order would pair later values with the wrong names, so a failure drops the
    // whole list.
    order.clear();
  }
  // An empty order is not cached, so a class whose catalogue read failed is asked for again on the
  // next call. A class with no widgets pays for that with a lookup each time.
  if (!order.empty()) {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    object_info_cache_[class_type] = order;
  }
  return order;
}

void WorkflowConverter::clear_object_info_cache() {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  object_info_cache_.clear();
}

// Drops the classes from this cache and from the client's. Both are needed: with the client's left
// as it was, the next miss here could be refilled from its old answer. The lock is released before
// the client is called.
void WorkflowConverter::forget_classes(const std::vector<std::string>& classes) {
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    for (const std::string& c : classes) object_info_cache_.erase(c);
  }
  client_.forget_classes(classes);
}

// Returns a copy made under the lock, so the caller can walk it while other threads change the
// cache.
std::map<std::string, std::vector<std::string>> WorkflowConverter::object_info_cache_snapshot() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  return object_info_cache_;
}

namespace {

// Link id 0 counts as a link; only an absent or null `link` means that nothing is connected.
bool has_link(const Json& slot) {
  return slot.is_object() && slot.contains("link") && !slot["link"].is_null();
}

std::set<std::string> linked_names(const Json& node) {
  std::set<std::string> out;
  const Json& inputs = jget(node, "inputs");
  if (!inputs.is_array()) return out;
  for (const auto& slot : inputs)
    if (has_link(slot)) out.insert(py::str(slot.at("name")));
  return out;
}

bool is_control_word(const Json& v) {
  if (!v.is_string()) return false;
  static const std::set<std::string> words = {"fixed", "increment", "decrement", "randomize", "random"};
  return words.count(v.get<std::string>()) > 0;
}

}  // namespace

// Pairs a node's saved widget values with input names. A map is copied by name; a list is matched
// by position against get_widget_inputs_order. Linked inputs are left out, since ui_to_api sets
// them from their links. A node without a `type` raises KeyError.
Json WorkflowConverter::map_widget_values(const Json& node) {
  if (!node.is_object() || !node.contains("type")) throw KeyError("'type'");
  const std::string class_type = py::str(node["type"]);
  Json values = node.contains("widgets_values") ? node["widgets_values"] : Json::array();
  Json out = Json::object();
  if (!truthy(values)) return out;
  const std::set<std::string> linked = linked_names(node);

  if (values.is_object()) {
    for (const auto& [name, v] : values.items())
      if (!linked.count(name)) out[name] = v;
    return out;
  }
  if (!values.is_array()) return out;

  const std::vector<std::string> order = get_widget_inputs_order(class_type);
  // `pos` moves on for a linked input too, because its value is still saved in the list. With the
  // order seed, steps, cfg, the values [42, "fixed", 20, 7] and steps linked: seed gets 42,
  // "fixed" is skipped, 20 is consumed and dropped, cfg gets 7.
  size_t pos = 0;
  for (const auto& name : order) {
    if (pos >= values.size()) break;
    const Json& v = values[pos++];
    if (!linked.count(name)) out[name] = v;
    // The editor saves a control word after a seed, though the catalogue lists no input for it.
    // The value itself is tested, so a list saved without the word keeps its alignment: in [42,
    // 20] the 20 still goes to the next input.
    if ((name == "seed" || name == "noise_seed") && pos < values.size() && is_control_word(values[pos]))
      ++pos;
  }
  // Values left over go to the node's own slots with a dotted name, in slot order, when the
  // catalogue order lacks that name. Here a linked slot consumes no value, unlike in the loop
  // above.
  if (pos < values.size()) {
    const std::set<std::string> in_order(order.begin(), order.end());
    const Json& inputs = jget(node, "inputs");
    if (inputs.is_array()) {
      for (const auto& slot : inputs) {
        if (pos >= values.size()) break;
        if (!slot.is_object() || !slot.contains("name")) continue;
        std::string name = py::str(slot["name"]);
        if (in_order.count(name) || has_link(slot) || name.find('.') == std::string::npos) continue;
        out[name] = values[pos++];
      }
    }
  }
  return out;
}

// One text for all nodes, parted by "; ". Node 5 of class KSampler without seed and steps gives
// "节点5(KSampler)缺少:seed,steps".
std::string describe_missing_inputs(const std::vector<MissingInputs>& missing) {
  std::vector<std::string> parts;
  for (const auto& m : missing)
    parts.push_back("节点" + m.node_id + "(" + m.class_type + ")缺少:" + utf8::join(m.names, ","));
  return utf8::join(parts, "; ");
}

// Checks presence by name alone: an input set to null still counts as present. Entries without a
// class_type are passed over, and optional inputs are not looked at.
std::vector<MissingInputs> WorkflowConverter::validate_required_inputs(const Json& api_wf) {
  std::vector<MissingInputs> missing;
  if (!api_wf.is_object()) return missing;
  for (const auto& [nid, node] : api_wf.items()) {
    std::string class_type = node.is_object() && node.contains("class_type") && !node["class_type"].is_null()
                                 ? py::str(node["class_type"])
                                 : "";
    if (class_type.empty()) continue;
    Json info;
    try {
      info = client_.catalogue_info(class_type);
    } catch (...) {
      // A catalogue read that fails says nothing about the node, so the node is skipped and not
      // reported as missing.
      continue;
    }
    Json def = info.is_object() && info.contains(class_type) ? info[class_type] : Json();
    if (!truthy(def)) {
      // The catalogue answered but doesn't hold the class. The bracketed text takes the place of
      // an input name, so callers that read `names` must expect it.
      missing.push_back({nid, class_type, {"[节点未注册]"}});
      continue;
    }
    const Json& input = jget(def, "input");
    const Json& required = jget(input, "required");
    const Json& present = jget(node, "inputs");
    std::vector<std::string> names;
    if (required.is_object()) {
      for (const auto& [name, input_def] : required.items())
        if (!present.is_object() || !present.contains(name)) names.push_back(name);
    }
    if (!names.empty()) missing.push_back({nid, class_type, names});
  }
  return missing;
}

// ---------------------------------------------------------------------------------
// Editor -> API

namespace {

// These types produce no entry in the API result. SetNode and GetNode at the top level are still
// read by ui_to_api, to resolve variables.
const std::set<std::string> kSkipTypes = {"Note", "GetNode", "SetNode", "Label (rgthree)",
                                          "Fast Groups Bypasser (rgthree)",
                                          "Fast Groups Muter (rgthree)"};

// Group titles are compared after this on both sides, so extra spacing doesn't prevent a match;
// letter case still does.
std::string norm(const std::string& s) { return utf8::join(utf8::split(s), " "); }

// A subgraph instance has its definition's id as its type: 36 characters, lower-case hex in groups
// of 8-4-4-4-12. With an upper-case digit the type is taken for an ordinary node class.
bool is_subgraph_type(const Json& node) {
  std::string t = node.contains("type") && node["type"].is_string() ? node["type"].get<std::string>() : "";
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Ids and link ids as map keys: their JSON text, so 5 and "5" stay apart.
std::string key_of(const Json& v) { return v.dump(); }

struct LinkRec {
  Json origin_id, origin_slot, target_id, target_slot;
};

// `id` is required although the record doesn't keep it, because callers use it as the map key.
LinkRec link_from_map(const Json& m) {
  for (const char* k : {"id", "origin_id", "origin_slot", "target_id", "target_slot"})
    if (!m.contains(k)) throw KeyError(std::string("'") + k + "'");
  return {m["origin_id"], m["origin_slot"], m["target_id"], m["target_slot"]};
}

// One node of the result. Its links wait in `link_specs` until all entries exist, since a link may
// name a node that comes later. `sg_outer` decides whether they are resolved inside a subgraph
// instance or at the top level.
struct Entry {
  std::string key;
  Json class_type;
  Json inputs;
  std::vector<std::pair<std::string, Json>> link_specs;
  Json order;
  std::optional<Json> sg_outer;  // instance node id for inner entries
};

bool is_number_below_zero(const Json& v) { return v.is_number() && v.get<double>() < 0; }

// The static list gives the returned reference something lasting to point at. A value of another
// type is returned as it is, not replaced.
const Json& list_or_empty(const Json& obj, const char* key) {
  static const Json empty = Json::array();
  const Json& v = jget(obj, key);
  return v.is_null() ? empty : v;
}

// The key is the JSON text of the first widget value, so the names 5 and "5" are different
// variables. `has_name` tells a missing name apart from a real one.
std::string variable_name_key(const Json& node, bool* has_name) {
  *has_name = false;
  const Json& wv = jget(node, "widgets_values");
  if (wv.is_object() && !wv.empty()) throw KeyError("0");
  if (!wv.is_array() || wv.empty() || wv[0].is_null()) return "";
  *has_name = true;
  return key_of(wv[0]);
}

}  // namespace

// Gathers definitions and links, selects nodes, builds entries with widget values, and resolves
// links last. The tables hold pointers into `ui_workflow`, which must stay unchanged during the
// call. A link that leads to no entry leaves its input out of the result.
Json WorkflowConverter::ui_to_api(const Json& ui_workflow, const std::optional<std::string>& activate_group) {
  const Json& nodes = list_or_empty(ui_workflow, "nodes");
  const Json& links = list_or_empty(ui_workflow, "links");
  const Json& groups = list_or_empty(ui_workflow, "groups");
  const Json& definitions = jget(ui_workflow, "definitions");

  // 1. subgraph definitions by id
  std::unordered_map<std::string, const Json*> subgraphs;
  if (definitions.is_object()) {
    const Json& defs = list_or_empty(definitions, "subgraphs");
    for (const auto& d : defs) {
      if (!d.is_object() || !d.contains("id")) throw KeyError("'id'");
      subgraphs[py::str(d["id"])] = &d;
    }
  }

  // 2. top-level links (insertion order kept; a repeated id replaces in place)
  std::vector<LinkRec> outer_order;
  // Maps a link id to its position in `outer_order`. For ids 7, 8, 7 the second 7 overwrites
  // position 0, which matters where the first match in that order is taken.
  std::unordered_map<std::string, size_t> outer_links;
  for (const auto& l : links) {
    Json id;
    LinkRec rec;
    if (l.is_array()) {
      if (l.size() < 5) continue;
      id = l[0];
      rec = {l[1], l[2], l[3], l[4]};
    } else if (l.is_object()) {
      rec = link_from_map(l);
      id = l["id"];
    } else {
      continue;
    }
    auto k = key_of(id);
    auto it = outer_links.find(k);
    if (it != outer_links.end()) {
      outer_order[it->second] = rec;
    } else {
      outer_links[k] = outer_order.size();
      outer_order.push_back(rec);
    }
  }
  auto outer_link = [&](const Json& id) -> const LinkRec* {
    auto it = outer_links.find(key_of(id));
    return it == outer_links.end() ? nullptr : &outer_order[it->second];
  };

  // 3. group search
  const bool want_group = activate_group && !activate_group->empty();
  std::optional<Json> box;
  bool group_found = false;
  if (want_group) {
    std::string want = norm(*activate_group);
    // The first title that matches decides, even if a later group has the same one. A match
    // without a bounding box raises the same error as no match.
    for (const auto& g : groups) {
      std::string title = g.is_object() && g.contains("title") && !g["title"].is_null() ? py::str(g["title"]) : "";
      if (norm(title) == want) {
        group_found = true;
        if (g.contains("bounding") && !g["bounding"].is_null()) box = g["bounding"];
        break;
      }
    }
    if (!group_found || !box) throw ComfyUIError("未找到 Group: " + *activate_group);
  }
  // Tests the node's `pos` point alone, not its size, with the edges included: bounding [100, 100,
  // 200, 50] holds (300, 150) but not (301, 150). A node without `pos` counts as lying at (0, 0).
  auto in_group = [&](const Json& node) -> bool {
    if (!box || !box->is_array() || box->empty()) return false;
    const Json& b = *box;
    if (b.size() != 4) throw ValueError("group bounding must hold four numbers");
    for (const auto& v : b)
      if (!v.is_number()) throw TypeError("group bounding must hold numbers");
    Json pos = node.contains("pos") && !node["pos"].is_null() ? node["pos"] : Json::array({0, 0});
    double px, py_;
    if (pos.is_array()) {
      if (pos.size() < 2) throw IndexError("pos needs two values");
      px = py::to_float(pos[0]);
      py_ = py::to_float(pos[1]);
    } else if (pos.is_object() && pos.contains("0") && pos.contains("1")) {
      px = py::to_float(pos["0"]);
      py_ = py::to_float(pos["1"]);
    } else {
      throw TypeError("pos must be a list");
    }
    double x = b[0].get<double>(), y = b[1].get<double>(), w = b[2].get<double>(), h = b[3].get<double>();
    return x <= px && px <= x + w && y <= py_ && py_ <= y + h;
  };

  // 4. top-level selection
  std::vector<const Json*> included;
  for (const auto& n : nodes) {
    if (!n.is_object()) continue;
    std::string type = n.contains("type") && !n["type"].is_null() ? py::str(n["type"]) : "";
    if (kSkipTypes.count(type)) continue;
    // With a group requested, position alone decides and `mode` is ignored, so a bypassed node
    // inside the box is included. Without one, nodes of mode 4 are dropped; a missing or
    // unreadable mode counts as 0.
    if (want_group) {
      if (in_group(n)) included.push_back(&n);
    } else {
      int64_t mode = n.contains("mode") && !n["mode"].is_null() ? py::try_int(n["mode"]).value_or(0) : 0;
      if (mode != 4) included.push_back(&n);
    }
  }

  // 5. variables
  std::unordered_map<std::string, std::pair<Json, Json>> var_to_source;
  std::unordered_map<std::string, std::string> getnode_var;  // GetNode id key -> name key
  // Walks all top-level nodes, not just the selected ones, so a variable set outside the requested
  // group still resolves. If two SetNodes share a name, the later one wins.
  for (const auto& n : nodes) {
    if (!n.is_object()) continue;
    std::string type = n.contains("type") && n["type"].is_string() ? n["type"].get<std::string>() : "";
    if (type == "SetNode") {
      bool has_name = false;
      std::string name = variable_name_key(n, &has_name);
      if (!has_name) continue;
      const Json& inputs = jget(n, "inputs");
      if (!inputs.is_array()) continue;
      for (const auto& slot : inputs) {
        if (!has_link(slot)) continue;
        if (const LinkRec* rec = outer_link(slot["link"]))
          var_to_source[name] = {rec->origin_id, rec->origin_slot};
        // Only the first linked slot of a SetNode is its source, even when that link's id is
        // unknown.
        break;
      }
    } else if (type == "GetNode") {
      bool has_name = false;
      std::string name = variable_name_key(n, &has_name);
      if (!has_name) continue;
      if (!n.contains("id")) throw KeyError("'id'");
      getnode_var[key_of(n["id"])] = name;
    }
  }

  // 6. subgraph instances
  struct Instance {
    Json id;
    const Json* def;
    std::unordered_map<std::string, const Json*> inner_links;
  };
  std::vector<Instance> instances;
  std::unordered_map<std::string, size_t> active_subgraphs;
  for (const Json* n : included) {
    if (!is_subgraph_type(*n)) continue;
    auto it = subgraphs.find((*n)["type"].get<std::string>());
    // An instance without a usable definition is not recorded, and step 7 adds no entry for it
    // either.
    if (it == subgraphs.end() || !truthy(*it->second)) continue;
    if (!n->contains("id")) throw KeyError("'id'");
    Instance inst{(*n)["id"], it->second, {}};
    for (const auto& l : list_or_empty(*it->second, "links")) {
      if (!l.is_object()) throw TypeError("inner link is not a map");
      // Called for its check alone: it throws when a key is missing, since link resolution later
      // indexes these maps without testing.
      link_from_map(l);
      inst.inner_links[key_of(l["id"])] = &l;
    }
    std::string k = key_of(inst.id);
    if (active_subgraphs.count(k)) {
      instances[active_subgraphs[k]] = std::move(inst);
    } else {
      active_subgraphs[k] = instances.size();
      instances.push_back(std::move(inst));
    }
  }

  // 7-9. entries
  std::vector<Entry> api;
  std::unordered_map<std::string, size_t> api_index;
  // Builds an entry and returns a reference that holds only until the next call, as the vector may
  // then move. A repeated key replaces the earlier entry in its place.
  auto add_node = [&](const Json& node, const std::string& prefix) -> Entry& {
    if (!node.contains("id")) throw KeyError("'id'");
    if (!node.contains("type")) throw KeyError("'type'");
    Entry e;
    e.key = prefix + py::str(node["id"]);
    e.class_type = node["type"];
    e.inputs = map_widget_values(node);
    const Json& inputs = jget(node, "inputs");
    if (inputs.is_array()) {
      for (const auto& slot : inputs) {
        if (!has_link(slot)) continue;
        if (!slot.contains("name")) throw KeyError("'name'");
        e.link_specs.emplace_back(py::str(slot["name"]), slot["link"]);
      }
    }
    e.order = node.contains("order") && !node["order"].is_null() ? node["order"] : Json(0);
    auto it = api_index.find(e.key);
    if (it != api_index.end()) {
      api[it->second] = std::move(e);
      return api[it->second];
    }
    api_index[e.key] = api.size();
    api.push_back(std::move(e));
    return api.back();
  };
  for (const Json* n : included)
    if (!is_subgraph_type(*n)) add_node(*n, "");  // instances expand below; unknown ones are dropped
  for (const auto& inst : instances) {
    // The prefix keeps inner ids apart from top-level ones and from other instances: node 5 inside
    // instance 12 becomes "SG12_5".
    std::string prefix = "SG" + py::str(inst.id) + "_";
    for (const auto& inner : list_or_empty(*inst.def, "nodes")) {
      if (!inner.is_object()) continue;
      std::string type = inner.contains("type") && !inner["type"].is_null() ? py::str(inner["type"]) : "";
      if (kSkipTypes.count(type)) continue;
      Entry& e = add_node(inner, prefix);
      e.sg_outer = inst.id;
    }
  }

  // Link resolution.
  std::function<std::optional<Json>(const Json&, const Json&)> resolve_endpoint;
  // Follows a GetNode through its variable to a real source. If GetNode 9 reads m, m is set from
  // GetNode 4, which reads x, and x is set from node 2 slot 0, the result is (2, 0). `visited`
  // ends a chain that loops back, with no source.
  std::function<std::optional<std::pair<Json, Json>>(const std::string&, std::unordered_set<std::string>&)>
      resolve_getnode_source = [&](const std::string& getnode_key, std::unordered_set<std::string>& visited)
      -> std::optional<std::pair<Json, Json>> {
    if (visited.count(getnode_key)) return std::nullopt;
    visited.insert(getnode_key);
    const std::string& name = getnode_var[getnode_key];
    if (name == "\"\"") return std::nullopt;
    auto it = var_to_source.find(name);
    if (it == var_to_source.end()) return std::nullopt;
    const auto& [src_id, src_slot] = it->second;
    std::string src_key = key_of(src_id);
    if (getnode_var.count(src_key)) return resolve_getnode_source(src_key, visited);
    return std::make_pair(src_id, src_slot);
  };
  resolve_endpoint = [&](const Json& node_id, const Json& slot) -> std::optional<Json> {
    if (node_id.is_null() || is_number_below_zero(node_id)) return std::nullopt;
    std::string k = key_of(node_id);
    if (getnode_var.count(k)) {
      std::unordered_set<std::string> visited;
      auto src = resolve_getnode_source(k, visited);
      if (!src) return std::nullopt;
      return resolve_endpoint(src->first, src->second);
    }
    auto sg = active_subgraphs.find(k);
    if (sg != active_subgraphs.end()) {
      const Instance& inst = instances[sg->second];
      // An output slot of an instance is fed by the inner link whose target is -20 at that same
      // slot. For slot 1 of instance 12, an inner link from node 5 slot 0 to -20 slot 1 gives
      // ["SG12_5", 0].
      for (const auto& l : list_or_empty(*inst.def, "links")) {
        if (l["target_id"] == Json(-20) && l["target_slot"] == slot)
          return Json::array({"SG" + py::str(node_id) + "_" + py::str(l["origin_id"]), l["origin_slot"]});
      }
      return std::nullopt;
    }
    std::string text = py::str(node_id);
    // A source that was bypassed, skipped or outside the group has no entry, so the reference is
    // dropped instead of pointing at a node absent from the result.
    if (api_index.count(text)) return Json::array({text, slot});
    return std::nullopt;
  };
  auto resolve_outer_link = [&](const Json& link_id) -> std::optional<Json> {
    const LinkRec* rec = outer_link(link_id);
    if (!rec) return std::nullopt;
    return resolve_endpoint(rec->origin_id, rec->origin_slot);
  };
  auto resolve_inner_link = [&](const Json& link_id, const Json& instance_id) -> std::optional<Json> {
    const Instance& inst = instances[active_subgraphs.at(key_of(instance_id))];
    auto it = inst.inner_links.find(key_of(link_id));
    if (it == inst.inner_links.end()) return std::nullopt;
    const Json& rec = *it->second;
    const Json& oid = rec["origin_id"];
    const Json& oslot = rec["origin_slot"];
    if (oid.is_number() && oid.get<double>() > 0)
      return Json::array({"SG" + py::str(instance_id) + "_" + py::str(oid), oslot});
    // An origin of -10 means the value enters from outside: `origin_slot` is then the instance's
    // input slot. The outer link that ends there is looked up and its origin resolved at the top
    // level, which may lead through a variable or another instance.
    if (oid == Json(-10)) {
      for (const auto& o : outer_order)
        if (o.target_id == instance_id && o.target_slot == oslot) return resolve_endpoint(o.origin_id, o.origin_slot);
      return std::nullopt;
    }
    return std::nullopt;
  };

  Json result = Json::object();
  for (auto& e : api) {
    for (const auto& [name, link_id] : e.link_specs) {
      // Runs after all entries are built, because resolve_endpoint checks sources against
      // `api_index`. A resolved reference overwrites a value already stored under the same name.
      auto ref = e.sg_outer ? resolve_inner_link(link_id, *e.sg_outer) : resolve_outer_link(link_id);
      if (ref) e.inputs[name] = *ref;
    }
    Json entry = Json::object();
    entry["class_type"] = e.class_type;
    entry["inputs"] = e.inputs;
    entry["order"] = e.order;
    result[e.key] = std::move(entry);
  }
  return result;
}

}  // namespace orvane::engine
