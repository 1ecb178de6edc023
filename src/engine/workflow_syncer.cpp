/*
 * Copies the program's own workflow files into ComfyUI's workflow folder and reports how the two
 * folders differ. A run compares each source file with its target by MD5, skips equal ones, backs
 * up a differing target and then replaces it. Failures are collected per file, so one bad file
 * does not stop the others. Copying goes one way, and target files without a source are left
 * alone. The status query uses the same folders and comparison but changes nothing.
 */
#include "engine/workflow_syncer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/utf8.h"

namespace orvane::engine {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "【软件专用】";

// Program workflow names in the folder, in code-point order. Listing errors reach the caller.
std::vector<std::string> program_files(const fs::path& dir) {
  std::vector<std::string> names;
  // The iteration order of a directory is unspecified, so the names are sorted to give reports and
  // runs a stable order.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(path_str(entry.path().filename()));
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (auto& n : names)
    if (is_software_workflow(n)) out.push_back(std::move(n));
  return out;
}

[[noreturn]] void fail(const std::string& what, const std::error_code& ec) {
  throw OSError(what + ": " + ec.message());
}

// src copied to dst through a temporary file beside dst, with src's time and mode.
void copy_keeping(const fs::path& src, const fs::path& dst) {
  // Writing beside dst keeps both names in one folder, so the final rename can replace dst in one
  // step. A reader sees the old or the new file, not a half-written one.
  fs::path tmp = write_temporary_path(dst);
  std::error_code ec;
  auto cleanup = [&] {
    std::error_code ignore;
    fs::remove(tmp, ignore);
  };
  fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    cleanup();
    fail("复制失败 " + path_str(src), ec);
  }
  const auto when = fs::last_write_time(src, ec);
  if (!ec) fs::last_write_time(tmp, when, ec);
  const auto mode = fs::status(src, ec).permissions();
  if (!ec) fs::permissions(tmp, mode, fs::perm_options::replace, ec);
  if (ec) {
    cleanup();
    fail("无法保留文件时间或权限 " + path_str(src), ec);
  }
  // The data are flushed before the rename, so that a crash is less likely to leave the new name
  // on incomplete contents. A read-only descriptor is enough for fsync and also works when the
  // copied mode forbids writing. If the open fails, the flush is skipped and the copy still goes
  // on.
  const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  fs::rename(tmp, dst, ec);
  if (ec) {
    cleanup();
    fail("无法替换 " + path_str(dst), ec);
  }
}

}  // namespace

std::optional<std::string> md5_of_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // A failed context allocation leaves ok false, which skips the read loop and the final step;
  // EVP_MD_CTX_free accepts null.
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  std::vector<unsigned char> buf(65536);
  while (ok) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      ok = false;
      break;
    }
    ok = EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n)) == 1;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  // A read or digest failure gives no value rather than the digest of a part of the file. An empty
  // file still has a digest.
  if (!ok) return std::nullopt;
  return to_hex(md, len);
}

bool is_software_workflow(const std::string& filename) {
  return is_plain_name(filename) && utf8::starts_with(filename, kPrefix) && utf8::ends_with(filename, ".json");
}

WorkflowSyncer::WorkflowSyncer(fs::path app_dir, std::string comfyui_root, std::function<void()> on_copied)
    : app_dir_(std::move(app_dir)), comfyui_root_(std::move(comfyui_root)), on_copied_(std::move(on_copied)) {}

fs::path WorkflowSyncer::source_dir() const { return app_dir_ / "workflows"; }

namespace {
// Takes the root as an argument because a run may be for a root other than the stored one.
fs::path target_of(const std::string& root) { return path_from(root) / "user" / "default" / "workflows"; }
}  // namespace

fs::path WorkflowSyncer::target_dir() const { return target_of(comfyui_root_.get()); }

Json WorkflowSyncer::sync_workflows(bool verbose) const { return sync_workflows_into(comfyui_root_.get(), verbose); }

Json WorkflowSyncer::sync_workflows_into(const std::string& root, bool verbose) const {
  // Held for the whole run, so two runs through this mutex cannot back up and replace the same
  // files at once.
  std::lock_guard<std::mutex> run_lock(*run_mu_);
  auto print = [verbose](const std::string& line) {
    if (verbose) log_line(line);
  };
  Json r = Json::object();
  r["ok"] = true;
  r["synced"] = Json::array();
  r["skipped"] = Json::array();
  r["backed_up"] = Json::array();
  r["errors"] = Json::array();
  r["summary"] = "";
  // An unset root or a missing source folder ends the run with ok still true: there is nothing to
  // do, and only the summary tells why.
  if (root.empty()) {
    print("[workflow_syncer] ComfyUI 未配置，跳过同步");
    r["summary"] = "ComfyUI 未配置，跳过同步";
    return r;
  }
  const fs::path source = source_dir();
  const fs::path target = target_of(root);
  std::error_code ec;
  if (!fs::is_directory(source, ec)) {
    print("[workflow_syncer] 软件工作流目录不存在: " + path_str(source));
    r["summary"] = "软件工作流目录不存在: " + path_str(source);
    return r;
  }
  if (!fs::is_directory(target, ec)) {
    fs::create_directories(target, ec);
    // The folder is tested again because something else may have created it in the meantime; only
    // a folder that is still absent is a failure.
    if (ec && !fs::is_directory(target)) {
      const std::string text = "创建目标目录失败: " + ec.message();
      r["ok"] = false;
      r["errors"].push_back(text);
      r["summary"] = text;
      return r;
    }
    print("[workflow_syncer] 创建 ComfyUI 工作流目录: " + path_str(target));
  }
  // This listing lies outside the per-file try block, so an error in it leaves the function as an
  // exception instead of landing in the errors list.
  const std::vector<std::string> names = program_files(source);
  if (names.empty()) {
    print("[workflow_syncer] 软件目录中无【软件专用】工作流");
    r["summary"] = "无【软件专用】工作流";
    return r;
  }
  print("[workflow_syncer] 发现 " + std::to_string(names.size()) + " 个软件专用工作流，开始同步...");

  // Created at the first file that needs a backup and then shared by the rest of the run, so a run
  // that replaces nothing leaves no empty backup folder.
  std::optional<fs::path> backup_dir;
  for (const auto& name : names) {
    try {
      const fs::path src = source / path_from(name);
      const fs::path dst = target / path_from(name);
      const auto src_md5 = md5_of_file(src);
      if (!src_md5) {
        r["errors"].push_back(name + ": 读取源文件失败");
        continue;
      }
      std::error_code fe;
      if (fs::is_regular_file(dst, fe)) {
        // src_md5 holds a value here, so a target that cannot be read compares as different and
        // goes on to the backup step instead of being skipped.
        if (md5_of_file(dst) == src_md5) {
          r["skipped"].push_back(name);
          print("  ✓ 跳过（已是最新）: " + name);
          continue;
        }
        if (!backup_dir) {
          fs::path dir = app_dir_ / "backups" / ("workflows_" + local_time("%Y%m%d_%H%M%S"));
          fs::create_directories(dir, fe);
          if (fe && !fs::is_directory(dir)) fail("无法创建备份目录 " + path_str(dir), fe);
          backup_dir = dir;
          print("[workflow_syncer] 备份目录: " + path_str(dir));
        }
        // The backup must come before the replacement: if it throws, the catch below records the
        // error and the existing target stays untouched. If only the later copy fails, the name is
        // in both backed_up and errors.
        copy_keeping(dst, *backup_dir / path_from(name));
        r["backed_up"].push_back(name);
        print("  ↻ 已备份旧版: " + name);
      }
      copy_keeping(src, dst);
      r["synced"].push_back(name);
      print("  ✅ 已同步: " + name);
    } catch (const std::exception& e) {
      // A refused file is a failure too: it was not brought up to date.
      r["errors"].push_back(name + ": " + e.what());
      print("  ❌ 同步失败: " + name + " - " + e.what());
    }
  }

  std::vector<std::string> parts;
  // A replaced file counts under both synced and backed_up. With two files copied, one of them
  // over an older version, and one unchanged, the summary is "同步 2 个、跳过 1 个（已是最新）、备份 1 个旧版".
  if (!r["synced"].empty()) parts.push_back("同步 " + std::to_string(r["synced"].size()) + " 个");
  if (!r["skipped"].empty()) parts.push_back("跳过 " + std::to_string(r["skipped"].size()) + " 个（已是最新）");
  if (!r["backed_up"].empty()) parts.push_back("备份 " + std::to_string(r["backed_up"].size()) + " 个旧版");
  if (!r["errors"].empty()) {
    parts.push_back("失败 " + std::to_string(r["errors"].size()) + " 个");
    r["ok"] = false;
  }
  r["summary"] = parts.empty() ? std::string("无变化") : utf8::join(parts, "、");
  print("[workflow_syncer] 同步完成: " + r["summary"].get<std::string>());
  // Called once per run if at least one file was copied, even when others failed. The run lock is
  // still held, so the callback must not start another sync that takes the same mutex.
  if (!r["synced"].empty() && on_copied_) on_copied_();
  return r;
}

Json WorkflowSyncer::get_sync_status() const {
  Json s = Json::object();
  s["source_dir"] = "";
  s["target_dir"] = "";
  s["source_files"] = Json::array();
  s["target_files"] = Json::array();
  s["needs_sync"] = Json::array();
  s["missing_in_target"] = Json::array();
  s["outdated_in_target"] = Json::array();
  s["ok"] = true;
  const fs::path source = source_dir();
  // The root is read once, so the reported target path and the folder examined below agree even if
  // the root changes during the call.
  const std::string root = comfyui_root_.get();
  s["source_dir"] = path_str(source);
  if (!root.empty()) s["target_dir"] = path_str(target_of(root));
  std::error_code ec;
  if (!fs::is_directory(source, ec)) {
    // ok only tells whether both folders could be found. It stays true when files are missing or
    // outdated; callers must look at needs_sync for that.
    s["ok"] = false;
    return s;
  }
  const std::vector<std::string> sources = program_files(source);
  for (const auto& n : sources) s["source_files"].push_back(n);
  const fs::path target = target_of(root);
  if (root.empty() || !fs::is_directory(target, ec)) {
    s["ok"] = false;
    return s;
  }
  for (const auto& n : program_files(target)) s["target_files"].push_back(n);
  for (const auto& n : sources) {
    const auto src_md5 = md5_of_file(source / path_from(n));
    const fs::path dst = target / path_from(n);
    std::error_code fe;
    if (!fs::is_regular_file(dst, fe)) {
      // needs_sync is the union of the missing and outdated lists, in the sorted order of the
      // source names.
      s["missing_in_target"].push_back(n);
      s["needs_sync"].push_back(n);
    } else if (md5_of_file(dst) != src_md5) {
      s["outdated_in_target"].push_back(n);
      s["needs_sync"].push_back(n);
    }
  }
  return s;
}

}  // namespace orvane::engine
