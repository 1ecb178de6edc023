// Whether a done or failed report of an asset's task is handled or its retry pends: what the
// queue asks before it queues an asset again.
#pragma once

#include <string>

namespace orvane::production {

// The task reports' answer, a stand-in in tests.
class InFlightAssets {
 public:
  virtual ~InFlightAssets() = default;
  virtual bool is_asset_in_flight(const std::string& pid, const std::string& asset_id) const = 0;
};

}  // namespace orvane::production
