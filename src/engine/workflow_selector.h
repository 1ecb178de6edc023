// The workflow selector: which registered variant runs a storyboard video or storyboard
// image, from the task's constraints (characters, engine, reference count), with
// fallbacks and a Chinese reason; the user's manual choice per logical task type; the
// usable variants of a family for the page. It reads the registry and nothing else.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvane::engine {

class WorkflowRegistry;

struct WorkflowSelection {
  std::string reg_key;
  Json entry;  // the registry binding; null when nothing usable was found
  std::string reason;
};

struct WorkflowVariant {
  std::string reg_key;
  Json entry;
  std::string label;
};

// One row of a family: registry key and the label the page shows.
struct VariantRow {
  const char* reg_key;
  const char* label;
};

// The four families in list order: storyboard_video, storyboard_image,
// character_three_view, scene_image.
const std::vector<VariantRow>* variant_family(const std::string& task_type);

// Whether reg_key is one of the variants the task type has: a row of its family (the type
// itself for a type without one) that the registry's task table holds.
bool is_known_variant(WorkflowRegistry& registry, const std::string& task_type, const std::string& reg_key);

// The choice of a workflow variant: the selector's, a stand-in in tests.
class WorkflowChoices {
 public:
  virtual ~WorkflowChoices() = default;
  virtual WorkflowSelection select(const std::string& task_type, const Json& constraints,
                                   const std::optional<std::string>& manual_key) = 0;
  virtual std::vector<WorkflowVariant> list_variants(const std::string& task_type) = 0;
};

class WorkflowSelector : public WorkflowChoices {
 public:
  explicit WorkflowSelector(WorkflowRegistry& registry);

  // reg_key none removes the task type's entry. The key is not looked up.
  void set_manual_override(const std::string& task_type, const std::optional<std::string>& reg_key);
  std::optional<std::string> get_manual_override(const std::string& task_type) const;

  // constraints: a record, or null. manual_key: a choice for this call only; when given
  // it takes the place of the stored override (empty: automatic).
  WorkflowSelection select(const std::string& task_type, const Json& constraints = nullptr,
                           const std::optional<std::string>& manual_key = std::nullopt) override;
  std::vector<WorkflowVariant> list_variants(const std::string& task_type) override;

 private:
  WorkflowSelection select_video(const Json& constraints);
  WorkflowSelection select_storyboard_image(const Json& constraints);
  // The entry when the key is usable (registered and naming a workflow), else null.
  Json usable(const std::string& key);

  WorkflowRegistry& registry_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> manual_overrides_;
};

}  // namespace orvane::engine
