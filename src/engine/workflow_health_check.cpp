/*
 * Turns workflow records into sets of node class names and compares them with the classes the
 * server offers. A recursive walker fills one output set, following inline subgraphs and, where
 * the record defines them, subgraph instances by id. The folder scan runs it over each matching
 * file, and the result is kept behind a mutex for the single-workflow, all-workflow and task
 * reports. An empty offered set counts as offline, so those reports answer ok with a reason
 * instead of listing every class as missing. A fetched set is passed down from the wider reports
 * to the per-workflow check, so one report does not ask the server again for each workflow.
 */
#include "engine/workflow_health_check.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/utf8.h"
#include "engine/workflow_registry.h"
#include "engine/workflow_store.h"

namespace orvane::engine {

namespace {

Logger& logger() { return get_logger("workflow_health_check"); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// 8-4-4-4-12 lower-case hex digits: a subgraph instance, as the conversion takes it (an
// instance whose definition is missing is dropped there, so it is no class either).
bool is_uuid(const std::string& t) {
  // 32 hex digits plus 4 dashes make 36, so the loop can index the dash positions 8, 13, 18 and 23
  // freely. Upper-case hex digits do not match.
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

using Definitions = std::unordered_map<std::string, const Json*>;

// Walks one record. `defs` and `out` are references and the definitions are pointers into the
// record's JSON, so the record must stay alive and unmoved during the walk.
struct Extractor {
  const Definitions& defs;
  NodeTypeSet& out;
  std::vector<std::string> expanding;  // definition ids on the current path

  void add_type(const std::string& type) {
    if (type.empty()) return;
    // Definitions are looked up before the UUID test: an instance type usually looks like a UUID
    // and would otherwise be dropped without its nodes being counted.
    if (auto d = defs.find(type); d != defs.end()) {
      // Only the open path is checked, not every definition seen. With A holding B and B holding
      // A, the walk opens A, then B, and stops at the second A. Two instances of A side by side
      // are both walked, and the set absorbs the repeats.
      for (const auto& open : expanding)
        if (open == type) return;  // a definition that holds itself adds nothing more
      expanding.push_back(type);
      container(*d->second);
      expanding.pop_back();
      return;
    }
    if (is_uuid(type) || is_canvas_only_type(type)) return;
    out.insert(type);
  }

  // Handles both layouts by the JSON kind of `nodes`: an array holds editor nodes with `type`, an
  // object maps ids to nodes with `class_type`. Any other kind adds nothing.
  void container(const Json& holder) {
    const Json& nodes = jget(holder, "nodes");
    if (nodes.is_array()) {
      for (const auto& entry : nodes) {
        if (!entry.is_object()) throw TypeError("工作流节点条目不是对象");
        const Json& type = jget(entry, "type");
        if (type.is_string()) add_type(type.get<std::string>());
        // An inline subgraph is walked in addition to the node's own type, with the same
        // definitions and the same open path.
        const Json& sub = jget(entry, "subgraph");
        if (sub.is_object()) container(sub);
      }
    } else if (nodes.is_object()) {
      for (const auto& [id, entry] : nodes.items()) {
        if (!entry.is_object()) throw TypeError("工作流节点条目不是对象");
        // In the map layout the class name is taken as it stands: no definition is looked up and
        // no inline subgraph is followed.
        const Json& ct = jget(entry, "class_type");
        if (ct.is_string() && !ct.get_ref<const std::string&>().empty() &&
            !is_canvas_only_type(ct.get<std::string>()))
          out.insert(ct.get<std::string>());
      }
    }
  }
};

Definitions definitions_of(const Json& workflow) {
  Definitions defs;
  const Json& subgraphs = jget(jget(workflow, "definitions"), "subgraphs");
  if (!subgraphs.is_array()) return defs;
  for (const auto& d : subgraphs) {
    const Json& id = jget(d, "id");
    // The pointers refer to elements of `workflow`, not copies. With a duplicate id, emplace keeps
    // the first definition.
    if (d.is_object() && id.is_string()) defs.emplace(id.get<std::string>(), &d);
  }
  return defs;
}

bool is_program_workflow(const std::string& name) {
  return utf8::starts_with(name, "【软件专用】") && utf8::ends_with(name, ".json");
}

Json sorted_list(const NodeTypeSet& s) {
  Json a = Json::array();
  for (const auto& t : s) a.push_back(t);
  return a;
}

}  // namespace

// The match is exact and case-sensitive, so a new editor-only type must be added here, or it will
// be reported as missing on the server.
bool is_canvas_only_type(const std::string& type) {
  static constexpr std::string_view kTypes[] = {
      "Note",    "MarkdownNote", "Reroute",         "PrimitiveNode", "SetNode", "GetNode", "Label (rgthree)",
      "Fast Groups Bypasser (rgthree)", "Fast Groups Muter (rgthree)"};
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

NodeTypeSet extract_nodes_from_workflow(const Json& workflow) {
  NodeTypeSet out;
  if (!workflow.is_object()) return out;
  const Definitions defs = definitions_of(workflow);
  Extractor x{defs, out, {}};
  x.container(workflow);
  return out;
}

NodeTypeSet extract_nodes_from_workflow(const std::filesystem::path& path) {
  Json record;
  try {
    record = read_json_file(path);
    if (!record.is_object()) throw ValueError("根节点不是对象");
  } catch (const std::exception& e) {
    logger().warning("读取工作流失败 " + path_str(path) + ": " + e.what());
    return {};
  }
  // This runs outside the try block: a TypeError for a malformed node entry goes on to the caller
  // instead of becoming the empty set.
  return extract_nodes_from_workflow(record);
}

// With no definitions given, an instance with a UUID type adds nothing; only inline subgraphs are
// followed.
void extract_from_subgraph(const Json& subgraph, NodeTypeSet& class_types) {
  const Definitions none;
  Extractor x{none, class_types, {}};
  x.container(subgraph);
}

WorkflowNodeMap collect_all_workflow_nodes(const std::filesystem::path& workflow_dir) {
  WorkflowNodeMap out;
  std::error_code ec;
  if (workflow_dir.empty() || !std::filesystem::is_directory(workflow_dir, ec)) return out;
  // The error_code forms do not throw on listing errors. If stepping fails, the loop ends and the
  // files collected so far are returned.
  for (std::filesystem::directory_iterator it(workflow_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_str(it->path().filename());
    std::error_code fe;
    if (!is_program_workflow(name) || !std::filesystem::is_regular_file(it->path(), fe)) continue;
    NodeTypeSet types = extract_nodes_from_workflow(it->path());
    if (!types.empty()) out.emplace_back(name, std::move(types));
  }
  return out;
}

NodeTypeSet get_comfyui_available_nodes(const ObjectInfoFn& object_info) {
  NodeTypeSet out;
  try {
    // Thrown inside the try so that a missing callback takes the same path as a failed request: a
    // warning and the empty set.
    if (!object_info) throw ImportError("ComfyUI 客户端未加载");
    const Json reply = object_info();
    if (!reply.is_object()) return out;
    for (const auto& [cls, def] : reply.items()) out.insert(cls);
  } catch (const std::exception& e) {
    logger().warning(std::string("获取 ComfyUI 节点列表失败: ") + e.what());
    out.clear();
  }
  return out;
}

WorkflowHealthCheck::WorkflowHealthCheck(HealthCheckOptions options, WorkflowRegistry& registry,
                                         ObjectInfoFn object_info)
    : options_(std::move(options)), registry_(registry), object_info_(std::move(object_info)) {}

// Returns a copy, so callers can iterate without holding the lock. The files are read between the
// two locked sections, which keeps the mutex free during disk work; two threads arriving together
// may both build the map.
WorkflowNodeMap WorkflowHealthCheck::workflow_nodes() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (workflow_nodes_) return *workflow_nodes_;
  }
  auto built = std::make_shared<const WorkflowNodeMap>(collect_all_workflow_nodes(options_.workflow_dir));
  // An empty map may only mean the files are not there yet: it is built again next time.
  if (!built->empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    workflow_nodes_ = built;
  }
  return *built;
}

void WorkflowHealthCheck::forget_workflow_nodes() {
  std::lock_guard<std::mutex> lock(mu_);
  workflow_nodes_.reset();
}

// The order decides mixed cases: an engine offering both EmptyMiniMaxH3LatentAV and
// MiniMaxH3ImageToVideo counts as the ComfyUI form.
H3Form h3_form_of_classes(const NodeTypeSet& offered) {
  if (offered.count("MiniMaxH3SigmaShift") || offered.count("EmptyMiniMaxH3LatentAV")) return H3Form::ComfyUI;
  if (offered.count("MiniMaxH3ImageToVideo") || offered.count("MiniMaxH3ReferenceToVideo")) return H3Form::Vendor;
  return H3Form::ComfyUI;
}

Json WorkflowHealthCheck::check_workflow(const std::string& wf_name, const std::optional<NodeTypeSet>& available_nodes) {
  std::optional<NodeTypeSet> available = available_nodes;
  // An H3 workflow is judged by its file of the form the engine serves (with no engine
  // list, by ComfyUI's), when that file is there.
  const WorkflowNodeMap all = workflow_nodes();
  std::string judged = wf_name;
  if (is_h3_workflow_file(wf_name)) {
    if (!available && object_info_) available = get_comfyui_available_nodes(object_info_);
    const std::string served =
        h3_form_workflow(wf_name, available && !available->empty() ? h3_form_of_classes(*available) : H3Form::ComfyUI);
    // The switch happens only if the served file is in the node map; otherwise the requested name
    // is still the one judged.
    for (const auto& [name, types] : all)
      if (name == served) judged = served;
  }
  NodeTypeSet required;
  for (const auto& [name, types] : all)
    if (name == judged) {
      required = types;
      break;
    }
  Json r = Json::object();
  if (judged != wf_name) r["judged_by"] = judged;
  // A name that is not in the map also ends here, so an unknown workflow is reported as ok with
  // total 0, and only `reason` tells it apart.
  if (required.empty()) {
    r["ok"] = true;
    r["missing"] = Json::array();
    r["total"] = 0;
    r["reason"] = "工作流无节点或未找到";
    return r;
  }
  // Asks only if nothing was fetched above. A failed request leaves an empty but present set, so
  // it is not repeated here.
  if (!available && object_info_) available = get_comfyui_available_nodes(object_info_);
  if (!available || available->empty()) {
    r["ok"] = true;
    r["missing"] = Json::array();
    r["total"] = required.size();
    r["reason"] = "ComfyUI 离线，跳过校验";
    return r;
  }
  NodeTypeSet missing;
  for (const auto& t : required)
    if (!available->count(t)) missing.insert(t);
  r["ok"] = missing.empty();
  r["missing"] = sorted_list(missing);
  // `total` counts the distinct classes required, not the missing ones: 10 required with 2 absent
  // gives total 10 and two names in `missing`.
  r["total"] = required.size();
  return r;
}

Json WorkflowHealthCheck::check_all_workflows(const std::optional<NodeTypeSet>& available_nodes) {
  std::optional<NodeTypeSet> available = available_nodes;
  if (!available && object_info_) available = get_comfyui_available_nodes(object_info_);
  const bool offline = !available || available->empty();
  Json workflows = Json::object();
  Json missing_nodes = Json::object();
  for (const auto& [name, types] : workflow_nodes()) {
    // Passing `available` on, even when it is empty after a failed request, keeps check_workflow
    // from asking the server once per workflow.
    Json r = check_workflow(name, available);
    if (!r["ok"].get<bool>()) {
      for (const auto& t : r["missing"]) {
        const std::string type = t.get<std::string>();
        // Builds the reverse index, class to workflow names: if two workflows both lack X, X maps
        // to an array of both names.
        if (!missing_nodes.contains(type)) missing_nodes[type] = Json::array();
        missing_nodes[type].push_back(name);
      }
    }
    workflows[name] = std::move(r);
  }
  Json out = Json::object();
  out["workflows"] = std::move(workflows);
  out["missing_nodes"] = std::move(missing_nodes);
  out["available_count"] = available ? available->size() : 0;
  out["offline"] = offline;
  return out;
}

std::string missing_nodes_message(const std::string& wf, const std::vector<std::string>& missing) {
  // The end is clamped to the list size, so fewer than five names do not run past the end.
  const std::vector<std::string> first(missing.begin(), missing.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(missing.size(), 5)));
  std::string message = "工作流 " + wf + " 缺失节点: " + utf8::join(first, ", ");
  // The number is the full count, not the remainder: 7 missing names show five and then " 等 7 个".
  if (missing.size() > 5) message += " 等 " + std::to_string(missing.size()) + " 个";
  return message;
}

Json WorkflowHealthCheck::check_task(const std::string& task_type, const std::optional<NodeTypeSet>& available_nodes) {
  const Json entry = registry_.get_task(task_type);
  const Json& w = jget(entry, "workflow");
  const std::string wf = w.is_string() ? w.get<std::string>() : "";
  Json out = Json::object();
  // Tested before the "<" check below, so known built-in templates pass and only unknown "<" names
  // are refused.
  if (wf.empty() || is_builtin_template(wf)) {
    out["ok"] = true;
    out["missing"] = Json::array();
    out["message"] = "内建模板，无需校验";
    return out;
  }
  if (utf8::starts_with(wf, "<")) {
    // a "<" name the program has no template of names nothing it can run
    out["ok"] = false;
    out["missing"] = Json::array();
    out["message"] = "没有这个内置模板: " + wf;
    out["workflow"] = wf;
    return out;
  }
  std::optional<NodeTypeSet> available = available_nodes;
  if (!available && object_info_) available = get_comfyui_available_nodes(object_info_);
  // A name without ".json" names the same file.
  const Json r = check_workflow(strip_wf_ext(wf) + ".json", available);
  if (r["ok"].get<bool>()) {
    out["ok"] = true;
    out["missing"] = Json::array();
    // A `reason` on an ok result means nothing was compared, so it replaces the "complete" text in
    // the message.
    out["message"] = r.contains("reason") ? r["reason"].get<std::string>() : "节点完整";
    out["workflow"] = wf;
    return out;
  }
  const Json& missing = r["missing"];
  out["ok"] = false;
  out["missing"] = missing;
  out["message"] = missing_nodes_message(wf, missing.get<std::vector<std::string>>());
  out["workflow"] = wf;
  return out;
}

}  // namespace orvane::engine
