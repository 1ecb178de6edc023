// The two confirmed-asset lookups of the asset library, as the element resolver uses them.
// AssetLibrary implements them over the project's index; a test may implement them over
// records of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvane::production {

class AssetLookup {
 public:
  virtual ~AssetLookup() = default;
  // First confirmed record of kind and owner (and view when not empty).
  virtual std::optional<Json> confirmed_asset_for(const std::string& pid, const std::string& kind,
                                                  const std::string& owner_ref,
                                                  const std::string& view = "") = 0;
  // Newest confirmed record with that extra.tag (kind when not empty, owners when given).
  virtual std::optional<Json> find_asset_by_tag(
      const std::string& pid, const std::string& tag, const std::string& kind = "",
      const std::optional<std::vector<std::string>>& valid_owners = std::nullopt) = 0;
};

}  // namespace orvane::production
