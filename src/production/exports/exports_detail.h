// Pieces shared by the video exports: the private folder a target is written in, the
// progress reporter, number forms and path tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/callbacks.h"

namespace orvane::production::detail {

// A private folder beside the target (".<name>.part-<hex>"), locked while this object lives.
// The work is written to file() (the target's name inside the folder) and moved onto the
// target by commit(); the folder goes with the object. Creating one first removes the
// folders of runs for the same target that hold no lock any more (a killed run's).
class PartFolder {
 public:
  explicit PartFolder(const std::filesystem::path& target);
  ~PartFolder();
  PartFolder(const PartFolder&) = delete;
  PartFolder& operator=(const PartFolder&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path file() const { return dir_ / target_.filename(); }
  // Renames file() onto the target (OSError when it cannot).
  void commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path dir_;
  int fd_ = -1;
};

// The prefix of a target's part folders.
std::string part_prefix(const std::filesystem::path& target);

// on_status first (its failure passes on), then "[video_concatenator] " + msg on the console.
StatusFn reporter(const StatusFn& on_status);

// Python's os.path.splitext extension of a file name ("" when none; leading dots do not count).
std::string extension_of(std::string_view file_name);

// Creates the folder of the path with its parents (OSError when it cannot).
void make_parent(const std::filesystem::path& p);

// Regular file (links followed) inside one of the roots.
bool file_inside(const std::filesystem::path& p, const std::vector<std::filesystem::path>& roots);

}  // namespace orvane::production::detail
