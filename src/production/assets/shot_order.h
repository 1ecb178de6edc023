// Story order of storyboard shots and the newest clip of each shot.
//   shot_sort_key  ids like "S1-2", "s1_2", "S1-2-A" by scene, shot and suffix first; any
//                  other id after all of them, in natural order of its digit runs, ignoring
//                  case; an empty id last
//   latest_video_asset_per_shot  of the clips of one shot the one with the greatest
//                  (updated_at, created_at) (the first of equal ones), in first-seen order
#pragma once

#include <compare>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvane::production {

struct ShotSortKey {
  // 0: "S<scene>-<shot>[-<suffix>]", 1: any other id, 2: empty or null.
  int group = 2;
  // Whole numbers as decimal digits without leading zeros (they may exceed 64 bits).
  std::string scene, shot;
  std::string suffix;  // case kept
  // Other ids: lower-cased text pieces at even places, digit runs (as numbers) at odd ones.
  std::vector<std::string> tail;

  std::strong_ordering operator<=>(const ShotSortKey& other) const;
  bool operator==(const ShotSortKey& other) const { return (*this <=> other) == 0; }
};

// A text shot id is used as written (trimmed for the pattern); another value by its text form.
ShotSortKey shot_sort_key(const Json& shot_id);
// Stable sort of records by the key of one of their fields ("owner_ref"; absent is "").
void sort_by_shot(std::vector<Json>& records, const char* field = "owner_ref");

// Records only (other items are dropped); the shot is owner_ref's text, "" when absent or null.
Json latest_video_asset_per_shot(const Json& clips);
// The same choice over records held elsewhere (no copy): the chosen ones, in first-seen order.
std::vector<const Json*> latest_per_shot(const std::vector<const Json*>& clips);

}  // namespace orvane::production
