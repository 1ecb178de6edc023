#include "base/record_file.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/errors.h"
#include "base/fs.h"

namespace orvane {

namespace {

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

// Spellings of damaged copies: the one written now first, then those older versions left.
// A mark ending in "_" or "-" is followed by a time stamp; ".corrupt" stands alone.
constexpr std::array<std::string_view, 4> kDamagedSpellings = {kDamagedCopyMark, ".corrupt", ".damaged_",
                                                                ".damaged-"};

bool is_damaged_copy_name(std::string_view name, std::string_view file_name) {
  if (!name.starts_with(file_name)) return false;
  const std::string_view rest = name.substr(file_name.size());
  return std::any_of(kDamagedSpellings.begin(), kDamagedSpellings.end(), [&](std::string_view mark) {
    const bool stamped = mark.back() == '_' || mark.back() == '-';
    return stamped ? rest.size() > mark.size() && rest.starts_with(mark) : rest == mark;
  });
}

}  // namespace

std::optional<fs::path> keep_damaged_aside(const fs::path& file, std::error_code& ec) {
  const std::string stamp = std::string(kDamagedCopyMark) + local_time("%Y%m%d_%H%M%S");
  fs::path target = with_suffix(file, stamp);
  std::error_code probe;
  for (int n = 2; fs::exists(fs::symlink_status(target, probe)); ++n)
    target = with_suffix(file, stamp + "_" + std::to_string(n));
  fs::rename(file, target, ec);
  if (ec) return std::nullopt;
  return target;
}

fs::path keep_damaged_aside(const fs::path& file) {
  std::error_code ec;
  auto target = keep_damaged_aside(file, ec);
  if (!target) throw_worded<OSError>("无法另存损坏的文件 " + path_str(file.filename()) + "：" + os_reason(ec.value()));
  return *target;
}

std::vector<fs::path> damaged_copies(const fs::path& file) {
  std::vector<fs::path> out;
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  const std::string file_name = file.filename().string();
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (is_damaged_copy_name(p.filename().string(), file_name)) out.push_back(file.parent_path() / p.filename());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string record_text(const Json& value) {
  try {
    return dump_stored(value);
  } catch (const Exception&) {
    throw;
  } catch (const std::exception& e) {
    throw ValueError(std::string("无法写成 JSON: ") + e.what());
  }
}

RecordFile::RecordFile(fs::path file, Parse parse, fs::path inside)
    : file_(std::move(file)), parse_(parse), inside_(std::move(inside)) {}

fs::path RecordFile::backup_path() const { return with_suffix(file_, ".bak"); }

RecordRead RecordFile::read_from(const fs::path& p) const {
  // What lies at the name is looked at before it is opened (a folder or a pipe never is).
  std::error_code ec;
  const fs::file_status at = fs::symlink_status(p, ec);
  if (fs::exists(at)) {
    const fs::file_status target = fs::status(p, ec);
    if (fs::is_symlink(at) && !fs::exists(target)) return {nullptr, RecordFault::damaged, "链接指向的文件不存在"};
    if (!inside_.empty() && !confine(inside_, p)) return {nullptr, RecordFault::damaged, "链接指向所在文件夹之外"};
    if (fs::exists(target) && !fs::is_regular_file(target)) return {nullptr, RecordFault::damaged, "不是普通文件"};
  }
  std::string text;
  try {
    text = read_file(p);
  } catch (const FileNotFoundError& e) {
    return {nullptr, RecordFault::missing, e.message()};
  }
  try {
    return {parse_(text), RecordFault::none, {}};
  } catch (const ValueError& e) {
    return {nullptr, RecordFault::damaged, e.message()};
  } catch (const RuntimeError& e) {
    // nested deeper than the reader goes: no record of ours is
    if (e.message().rfind("maximum recursion depth exceeded while decoding", 0) != 0) throw;
    return {nullptr, RecordFault::damaged, e.message()};
  }
}

RecordRead RecordFile::read() const { return read_from(file_); }

RecordRead RecordFile::read_backup() const { return read_from(backup_path()); }

// A hard link renamed over the backup (the old content stays whole whatever happens
// next), or a copy with its time where links are not possible. The link's temporary has
// the atomic write's name form, so one left by a crash is cleared with the others.
void RecordFile::keep_backup() const noexcept {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(file_, ec)) return;
    if (!inside_.empty() && !confine(inside_, file_)) return;
    const fs::path bak = backup_path();
    const fs::path tmp = write_temporary_path(bak);
    // a link's content is copied: a hard link would make the backup the link itself
    const bool linked = fs::is_symlink(fs::symlink_status(file_, ec));
    if (!linked && ::link(file_.c_str(), tmp.c_str()) == 0) {
      // a backup that is already the file itself (a write that failed after its backup, two
      // writes of one record meeting) takes no rename: the link is removed either way
      ::rename(tmp.c_str(), bak.c_str());
      ::unlink(tmp.c_str());
      return;
    }
    atomic_write(bak, read_file(file_));
    const auto t = fs::last_write_time(file_, ec);
    if (!ec) fs::last_write_time(bak, t, ec);
  } catch (...) {
  }
}

void RecordFile::write(const Json& value) const {
  const std::string text = record_text(value);
  keep_backup();
  atomic_write(file_, text);
}

void RecordFile::write_text(std::string_view text,
                            const std::function<void(int fd, const fs::path& tmp)>& before_rename) const {
  keep_backup();
  atomic_write(file_, text, before_rename);
}

void RecordFile::replace(const Json& value) const { atomic_write(file_, record_text(value)); }

RecordFile::Recovery RecordFile::recover(const std::function<void(const Recovery&)>& before_restore) const {
  Recovery out;
  std::error_code ec;
  const bool present = fs::exists(fs::symlink_status(file_, ec));
  RecordRead b = read_backup();
  if (b.fault == RecordFault::none) {
    if (present) out.aside = keep_damaged_aside(file_);
    out.value = std::move(b.value);
    out.restored = true;
    if (before_restore) before_restore(out);
    replace(out.value);
    return out;
  }
  if (b.fault == RecordFault::damaged) {
    if (auto aside = keep_damaged_aside(backup_path(), ec)) out.backup_aside = *aside;
  }
  return out;
}

}  // namespace orvane
