// Workflow node check: which node classes the program's workflows use that the ComfyUI
// server does not offer. It only reports; it blocks and changes nothing.
//   - node extraction from an editor-format record (node lists, inline and defined
//     subgraphs to any depth) or a map-layout record;
//   - the server's offered classes through an object_info seam;
//   - WorkflowHealthCheck: the workflows' node map (built once), per-workflow, all-workflow
//     and per-task reports, and the node snapshot (baseline of offered classes).
// The node snapshot is defined in workflow_health_check_snapshot.cpp.
// Diagnostics go to the named logger "workflow_health_check".
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "engine/h3_form.h"

namespace orvane::engine {

class WorkflowRegistry;

using NodeTypeSet = std::set<std::string>;
// Workflow file name -> its node types, in the order the folder listing gave the files.
using WorkflowNodeMap = std::vector<std::pair<std::string, NodeTypeSet>>;
// GET /object_info without a node type (the server's class map); throws on any failure.
using ObjectInfoFn = std::function<Json()>;

// The H3 node form an engine with these classes serves (ComfyUI's when it has none).
H3Form h3_form_of_classes(const NodeTypeSet& offered);

// Editor-side node types that are no server classes: notes, reroutes, primitives, and the
// variable, label and group-switch nodes the conversion drops.
bool is_canvas_only_type(const std::string& type);

// The class types a workflow record uses. Canvas-only types are left out; a subgraph
// instance (a type naming one of the record's definitions.subgraphs) contributes the
// nodes of its definition instead of its own type. A record that is not an object gives
// the empty set; a node entry that is not an object fails with TypeError.
NodeTypeSet extract_nodes_from_workflow(const Json& workflow);
// The same for a file; an unreadable file, or one whose root is not an object, gives the
// empty set with the warning "读取工作流失败 <path>: <error>".
NodeTypeSet extract_nodes_from_workflow(const std::filesystem::path& path);
// Adds the types of the subgraph's own `nodes` (and of its nested subgraphs) to the set.
void extract_from_subgraph(const Json& subgraph, NodeTypeSet& class_types);
// Every "【软件专用】*.json" file directly in the folder with a non-empty set.
WorkflowNodeMap collect_all_workflow_nodes(const std::filesystem::path& workflow_dir);
// The keys of the object_info reply; the empty set when the reply is not an object, and
// (with the warning "获取 ComfyUI 节点列表失败: <error>") when the call fails or there is
// no seam.
NodeTypeSet get_comfyui_available_nodes(const ObjectInfoFn& object_info);
// "工作流 <wf> 缺失节点: " + the first five names, then " 等 N 个" when there are more.
std::string missing_nodes_message(const std::string& wf, const std::vector<std::string>& missing);

struct HealthCheckOptions {
  std::filesystem::path workflow_dir;   // WORKFLOW_DIR
  std::filesystem::path snapshot_path;  // APP_DIR/data/node_snapshot.json
};

class WorkflowHealthCheck {
 public:
  // object_info empty: no server is asked unless a check is handed the offered set.
  WorkflowHealthCheck(HealthCheckOptions options, WorkflowRegistry& registry, ObjectInfoFn object_info = {});

  // The workflows' node map, built at first use; an empty map is not kept.
  WorkflowNodeMap workflow_nodes();
  // Drops the node map (the workflow files changed), so the next use builds it again.
  void forget_workflow_nodes();

  // {ok, missing (sorted), total, reason?}
  Json check_workflow(const std::string& wf_name, const std::optional<NodeTypeSet>& available_nodes = std::nullopt);
  // {workflows, missing_nodes, available_count, offline}
  Json check_all_workflows(const std::optional<NodeTypeSet>& available_nodes = std::nullopt);
  // {ok, missing, message, workflow?}; a skipped comparison reports its reason as message.
  Json check_task(const std::string& task_type, const std::optional<NodeTypeSet>& available_nodes = std::nullopt);

  // Node snapshot: the baseline record, loaded on first use; a fresh baseline from the
  // server; added / removed classes.
  Json snapshot();
  void load_snapshot();
  bool save_snapshot();
  Json compare_with_snapshot(const std::optional<NodeTypeSet>& available_nodes = std::nullopt);

  const HealthCheckOptions& options() const { return options_; }
  bool has_client() const { return static_cast<bool>(object_info_); }
  NodeTypeSet available_nodes() const { return get_comfyui_available_nodes(object_info_); }

 private:
  HealthCheckOptions options_;
  WorkflowRegistry& registry_;
  ObjectInfoFn object_info_;
  std::mutex mu_;
  std::optional<Json> snapshot_;
  std::shared_ptr<const WorkflowNodeMap> workflow_nodes_;
};


}  // namespace orvane::engine
