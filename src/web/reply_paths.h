#pragma once
// Replies that name the files of a folder by their paths inside it, never by where the folder
// lies on this machine.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "web/router.h"

namespace orvane::web {

// A folder's texts as replies carry them (plain, JSON-escaped, in a page address), worked out
// once; applied, every "<folder>/x" becomes "x".
class InsideNames {
 public:
  explicit InsideNames(const std::filesystem::path& folder);
  std::string operator()(std::string text) const;

 private:
  std::vector<std::pair<std::string, std::string>> parts_;  // what, and what it becomes
};

// In a JSON reply and in each piece of an event stream.
void name_inside(Reply& reply, std::shared_ptr<const InsideNames> names);
void name_inside(Reply& reply, const std::filesystem::path& folder);

}  // namespace orvane::web
