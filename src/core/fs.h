// Files of the system's temporary folder that live as long as their owner.
#pragma once

#include <filesystem>
#include <string_view>

namespace orvane {

// An empty file made exclusively (mode 0600) as temp_directory_path() / name, removed when
// the object goes or remove() is called; a removal that fails is ignored.
class TempFile {
 public:
  // ValueError for a name that is not plain, FileExistsError when it is taken, OSError else.
  explicit TempFile(std::string_view name);
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Removes the file now (once; later calls do nothing).
  void remove() noexcept;

 private:
  std::filesystem::path path_;
};

}  // namespace orvane
