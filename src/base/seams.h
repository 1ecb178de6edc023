// Seam structs: the optional or inverted neighbours a composition root fills in as functions.
// A struct derives from SeamList and declares each such member with ORVANE_SEAM; unset()
// then names the members left empty, straight from the declarations; wired() calls one.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"

namespace orvane {

// The member, or ImportError "<name> 未接入" when it is not wired.
template <class Fn>
const Fn& wired(const Fn& fn, const char* name) {
  if (!fn) throw ImportError(std::string(name) + " 未接入");
  return fn;
}

class SeamList {
 public:
  // The names of the declared seams that hold no target, in declaration order.
  std::vector<std::string> unset() const {
    std::vector<std::string> out;
    for (const Entry& e : seams_)
      if (!e.is_set(reinterpret_cast<const char*>(this) + e.offset)) out.emplace_back(e.name);
    return out;
  }

 private:
  template <class Sig>
  friend class Seam;
  struct Entry {
    const char* name;
    std::ptrdiff_t offset;  // from the list, so that a copied struct reads its own members
    bool (*is_set)(const void* seam);
  };
  std::vector<Entry> seams_;
};

// A std::function member that enters its owner's list when the owner is built; copies and
// moves take the target only (the owner's list already holds the place).
template <class Sig>
class Seam : public std::function<Sig> {
 public:
  Seam(SeamList* owner, const char* name) {
    owner->seams_.push_back({name, reinterpret_cast<const char*>(this) - reinterpret_cast<const char*>(owner),
                             [](const void* seam) { return static_cast<bool>(*static_cast<const Seam*>(seam)); }});
  }
  Seam(const Seam&) = default;
  Seam(Seam&&) = default;
  Seam& operator=(const Seam&) = default;
  Seam& operator=(Seam&&) = default;
  using std::function<Sig>::operator=;
};

}  // namespace orvane

// One declared seam of a SeamList struct: ORVANE_SEAM_MEMBER(name, signature).
#define ORVANE_SEAM_MEMBER(name, ...) ::orvane::Seam<__VA_ARGS__> name{this, #name}
