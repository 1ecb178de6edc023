// The unset members of a seam struct (one of std::function members that the composition root
// fills): each struct lists its members through seam_list, and unset() names the empty ones.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

// The names of the members that hold no target, in the order given.
inline std::vector<std::string> unset_seams(std::initializer_list<std::pair<const char*, bool>> seams) {
  std::vector<std::string> out;
  for (const auto& [name, set] : seams)
    if (!set) out.emplace_back(name);
  return out;
}

}  // namespace orvane

// One member of a seam struct: its name and whether it is set.
#define ORVANE_SEAM(member) std::pair<const char*, bool>(#member, static_cast<bool>(member))
