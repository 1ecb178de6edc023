// The node snapshot: a baseline of the classes the server offered, with the classes each of
// the program's workflow files uses, and the comparison of the offered classes against it.
#include <filesystem>

#include "base/fs.h"
#include "base/log.h"
#include "engine/workflow_health_check.h"

namespace orvane::engine {

namespace {

Json sorted_names(const NodeTypeSet& names) {
  Json out = Json::array();
  for (const auto& n : names) out.push_back(n);  // std::set keeps code-point order
  return out;
}

// Stands for a missing or unusable baseline. The false snapshot_exists lets a caller tell this
// from a real comparison that found no change.
Json no_baseline() {
  return Json{{"added", Json::array()}, {"removed", Json::array()}, {"snapshot_exists", false}};
}

}  // namespace

void WorkflowHealthCheck::load_snapshot() {
  std::error_code ec;
  Json value = Json::object();
  if (std::filesystem::is_regular_file(options_.snapshot_path, ec)) {
    try {
      value = parse_json(read_file(options_.snapshot_path));
    } catch (const std::exception&) {
      value = Json::object();  // an unreadable baseline is no baseline, silently
    }
  }
  snapshot_ = std::move(value);
}

Json WorkflowHealthCheck::snapshot() {
  // The file is read on the first call and the cached copy served afterwards, so a later change on
  // disk stays unseen until load_snapshot runs again.
  if (!snapshot_) load_snapshot();
  return *snapshot_;
}

bool WorkflowHealthCheck::save_snapshot() {
  if (!has_client()) return false;
  const NodeTypeSet available = available_nodes();
  // An empty answer is refused, since saving it would wipe the baseline and make each class
  // offered later look added.
  if (available.empty()) return false;
  Json workflows = Json::object();
  for (const auto& [file, nodes] : workflow_nodes()) workflows[file] = sorted_names(nodes);
  Json record = {{"available_nodes", sorted_names(available)}, {"workflow_nodes", std::move(workflows)}};
  std::filesystem::create_directories(options_.snapshot_path.parent_path());
  atomic_write(options_.snapshot_path, dump_stored(record));  // a failure reaches the caller
  // The cache follows the write, so when atomic_write throws, snapshot_ stays as it was.
  snapshot_ = record;
  get_logger("workflow_health_check")
      .info("节点快照已保存: " + std::to_string(available.size()) + " 个可用节点");
  return true;
}

Json WorkflowHealthCheck::compare_with_snapshot(const std::optional<NodeTypeSet>& available_nodes_given) {
  const Json base = snapshot();
  if (!base.is_object() || base.empty() || !base.contains("available_nodes")) return no_baseline();
  // A set passed in wins over asking the server. When neither gives any class, the result is
  // marked offline instead of listing the whole baseline as removed.
  std::optional<NodeTypeSet> now = available_nodes_given;
  if (!now && has_client()) now = available_nodes();
  if (!now || now->empty())
    return Json{{"added", Json::array()}, {"removed", Json::array()}, {"snapshot_exists", true}, {"offline", true}};
  NodeTypeSet before;
  if (base["available_nodes"].is_array())
    for (const auto& n : base["available_nodes"])
      if (n.is_string()) before.insert(n.get<std::string>());
  // Two set differences: with {A, B} in the baseline and {B, C} offered now, added is [C] and
  // removed is [A].
  NodeTypeSet added, removed;
  for (const auto& n : *now)
    if (!before.count(n)) added.insert(n);
  for (const auto& n : before)
    if (!now->count(n)) removed.insert(n);
  return Json{{"added", sorted_names(added)}, {"removed", sorted_names(removed)}, {"snapshot_exists", true}};
}

}  // namespace orvane::engine
