// Files and paths: atomic writes, plain names, confinement, times, random ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

namespace fs = std::filesystem;

// Temporary file in the same folder, written, flushed and fsynced, then renamed over
// the target. The target is either the old or the new content, never torn.
// A failure raises the kind of its errno (PermissionError, OSError, ...) with the worded
// text of write_failure_text.
void atomic_write(const fs::path& target, std::string_view data);
// As above; `before_rename` runs on the synced temporary (its descriptor and path) just before
// it takes the target's place. What it raises ends the write with the temporary removed.
void atomic_write(const fs::path& target, std::string_view data,
                  const std::function<void(int fd, const fs::path& tmp)>& before_rename);
// The Chinese words for the errno of a failed file operation ("没有权限", "磁盘空间不足", ...).
std::string os_reason(int err);
// "无法写入 <file name>：<os_reason>" (the name alone, never the folder it lies in).
std::string write_failure_text(const fs::path& target, int err);
// Raises the kind of the errno with write_failure_text, worded for the user.
[[noreturn]] void throw_write_failure(const fs::path& target, int err);
// Whether a file name is one of the program's temporaries (".<name>.<12 hex>.tmp"): the one
// form of every file written under a private name before it takes its place (atomic writes,
// downloads, uploads, copies).
bool is_write_temporary(std::string_view name);
// A fresh name of that form beside `target` (not created).
fs::path write_temporary_path(const fs::path& target);
// Deletes the temporaries that interrupted writes left under `root` (with `recursive`, in its
// subfolders too); the number deleted. Errors are skipped.
size_t remove_write_temporaries(const fs::path& root, bool recursive = true);
// Rewrites in place (truncate + write), for files the system rewrites in place.
void write_file(const fs::path& target, std::string_view data);
// Whole file. FileNotFoundError when missing, OSError on other failures.
std::string read_file(const fs::path& p);

// Not empty, not "." or "..", no "/", "\\", ":" and no NUL.
bool is_plain_name(std::string_view name);
// root / name for a plain name; ValueError otherwise.
fs::path join_plain(const fs::path& root, std::string_view name);
// The path resolved with links followed, when it lies inside root (also resolved);
// nothing otherwise. The path may not exist yet (its existing part is resolved).
std::optional<fs::path> confine(const fs::path& root, const fs::path& p);
// root / relative, confined; ValueError when it escapes (absolute, "..", links).
fs::path safe_join(const fs::path& root, std::string_view relative);

// Writes all of `data` to the descriptor, again after interruptions; false on an error (errno).
bool write_all(int fd, std::string_view data);

// Path as UTF-8 text.
std::string path_str(const fs::path& p);
fs::path path_from(std::string_view utf8);

// Seconds since the epoch, with fractions.
double now_ts();
// strftime of local time ("%Y%m%d", "%Y-%m-%d %H:%M:%S").
std::string local_time(std::string_view format, std::optional<double> ts = std::nullopt);
// datetime.now().isoformat(): "2026-12-21T09:30:00.123456" (fraction left out when it is zero).
std::string iso_now();
std::string iso_time(double ts);
// "HH:MM:SS.mmm"
std::string hms_ms(std::optional<double> ts = std::nullopt);

// Bytes as lower-case hex (2 digits a byte).
std::string to_hex(const unsigned char* bytes, size_t n);
// Random bytes from the OS source as lower-case hex (2 digits a byte).
std::string random_hex(size_t nbytes);
// Version-4 UUID "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid4();
uint64_t random_u64();

}  // namespace orvane
