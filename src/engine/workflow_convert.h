// Editor-format workflows to the API format (node selection, subgraphs, Set/Get
// variables, widget values by the engine's input order) and the required-input
// pre-check. The widget orders learnt from the engine are kept in this object; each
// read, insert and clear of that cache is atomic, no lock is held across a request.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvane::engine {

class ComfyUIClient;

struct MissingInputs {
  std::string node_id;
  std::string class_type;
  std::vector<std::string> names;
};

// "节点<id>(<class>)缺少:<a>,<b>; ..." for the pre-check's failure texts.
std::string describe_missing_inputs(const std::vector<MissingInputs>& missing);

class WorkflowConverter {
 public:
  // Node definitions come from `client`'s object_info.
  explicit WorkflowConverter(ComfyUIClient& client);
  WorkflowConverter(const WorkflowConverter&) = delete;
  WorkflowConverter& operator=(const WorkflowConverter&) = delete;

  // Input types that count as widgets besides the plain widget types.
  static const std::set<std::string> DYNAMIC_WIDGET_TYPES;

  // Editor format -> API format; the input is not changed. `activate_group` empty: all
  // nodes but bypassed ones.
  Json ui_to_api(const Json& ui_workflow, const std::optional<std::string>& activate_group = {});
  // Widget input names of a class (required, then optional), cached when not empty.
  std::vector<std::string> get_widget_inputs_order(const std::string& class_type);
  // Input name -> literal value of one editor node, linked inputs left out.
  Json map_widget_values(const Json& node);
  // Nodes of an API-format workflow that lack required inputs (or are unknown).
  std::vector<MissingInputs> validate_required_inputs(const Json& api_wf);

  void clear_object_info_cache();
  // Drops these classes here and from the client's catalogue: they are read again.
  void forget_classes(const std::vector<std::string>& classes);
  std::map<std::string, std::vector<std::string>> object_info_cache_snapshot() const;

 private:
  ComfyUIClient& client_;
  mutable std::mutex cache_mutex_;
  std::map<std::string, std::vector<std::string>> object_info_cache_;
};

}  // namespace orvane::engine
