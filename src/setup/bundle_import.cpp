// The bundle routes, the 7-Zip lookup and the 7-Zip unpacker.
#include "setup/bundle_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/process.h"
#include "setup/bundle_import_detail.h"
#include "setup/setup_wizard.h"

namespace orvane::setup {

namespace sfs = std::filesystem;
using web::json_reply;
using web::Reply;
using web::Request;

namespace {

constexpr size_t kOutputCap = 1 << 20;

bool exists(const std::string& p) {
  if (p.empty()) return false;
  std::error_code ec;
  return sfs::exists(path_from(p), ec);
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

Reply refusal(int status, const std::string& message) {
  return json_reply(Json{{"ok", false}, {"message", message}}, status);
}

// The first bytes of a file (at most the cap), as UTF-8 text.
std::string head_of(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out(kOutputCap, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(in.gcount()));
  return utf8::sanitize(out);
}

// Output files of one 7-Zip run in the temporary folder, removed at the end.
struct RunFiles {
  sfs::path out, err;
  RunFiles() {
    const std::string base = "orvane-7z-" + random_hex(8);
    out = sfs::temp_directory_path() / (base + ".out");
    err = sfs::temp_directory_path() / (base + ".err");
  }
  ~RunFiles() {
    std::error_code ec;
    sfs::remove(out, ec);
    sfs::remove(err, ec);
  }
  // The error output, else the standard output.
  std::string message() const {
    std::string text = utf8::strip(head_of(err));
    if (text.empty()) text = utf8::strip(head_of(out));
    return text;
  }
};

// Runs 7-Zip to its end; a non-zero exit code throws with its error output.
void run_7z(const std::vector<std::string>& argv, const RunFiles& files) {
  platform::SpawnOptions o;
  o.stdout_file = files.out;
  o.stderr_file = files.err;
  o.env["LC_ALL"] = "C.UTF-8";
  platform::Process p = platform::spawn(argv, o);
  const std::optional<int> code = p.wait();
  if (!code || *code != 0) {
    std::string text = files.message();
    if (text.empty()) text = "7-Zip 退出码 " + (code ? std::to_string(*code) : std::string("?"));
    throw RuntimeError(text);
  }
}

struct ListedEntry {
  std::string path;
  uint64_t size = 0;
  bool is_dir = false;
  bool is_link = false;
};

// Calls fn for every entry of a "l -slt -ba" listing, read line by line from the file.
template <class Fn>
void each_listed(const sfs::path& listing, Fn fn) {
  std::ifstream in(listing, std::ios::binary);
  if (!in) throw OSError("无法读取 7-Zip 的列表输出");
  ListedEntry cur;
  bool have = false;
  auto flush = [&] {
    if (have) fn(cur);
    cur = ListedEntry{};
    have = false;
  };
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    const size_t eq = line.find(" = ");
    const std::string key = eq == std::string::npos ? utf8::rstrip(line, " =") : line.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 3);
    if (key == "Path") {
      flush();
      cur.path = value;
      have = true;
    } else if (key == "Size") {
      std::from_chars(value.data(), value.data() + value.size(), cur.size);
    } else if (key == "Folder") {
      if (value == "+") cur.is_dir = true;
    } else if (key == "Attributes") {
      const size_t sp = value.find(' ');
      const std::string windows = value.substr(0, sp);
      const std::string unix_mode = sp == std::string::npos ? std::string() : value.substr(sp + 1);
      if (windows.find('D') != std::string::npos || (!unix_mode.empty() && unix_mode[0] == 'd')) cur.is_dir = true;
      if (!unix_mode.empty() && unix_mode[0] == 'l') cur.is_link = true;
    }
  }
  flush();
}

// A listed name as plain names; refuses one that would lead outside the target.
std::vector<std::string> strict_parts(const std::string& path) {
  std::string s = path;
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  auto refuse = [&] { throw ValueError("压缩包中的路径会指向解压目录之外，已拒绝解压: " + path); };
  if (!s.empty() && s.front() == '/') refuse();
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(start, end - start);
    if (parts.empty() && part.size() >= 2 && part[1] == ':') refuse();
    if (part == "..") refuse();
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// Moves the unpacked tree below src into the writer's folder parts, under the same rules as
// the zip unpacker.
void move_tree(const sfs::path& src, std::vector<std::string>& parts, detail::TreeWriter& writer) {
  std::vector<sfs::path> entries;
  for (const auto& e : sfs::directory_iterator(src)) entries.push_back(e.path());
  for (const sfs::path& entry : entries) {
    parts.push_back(path_str(entry.filename()));
    const std::string shown = detail::joined(parts, parts.size());
    const sfs::file_status st = sfs::symlink_status(entry);
    if (sfs::is_symlink(st)) {
      writer.link(parts, path_str(sfs::read_symlink(entry)));
    } else if (sfs::is_directory(st)) {
      if (writer.folder(parts, parts.size()) >= 0) move_tree(entry, parts, writer);
    } else {
      const int dir_fd = writer.folder(parts, parts.size() - 1);
      if (dir_fd >= 0 && ::renameat(AT_FDCWD, entry.c_str(), dir_fd, parts.back().c_str()) != 0) {
        throw OSError("无法写入 " + shown + ": " + std::strerror(errno));
      }
    }
    parts.pop_back();
  }
}

}  // namespace

void unpack_with_7z(const std::string& seven_zip, const sfs::path& archive, const sfs::path& target,
                    const UnpackLimits& limits) {
  // Absolute, so that the name is never read as a switch.
  const std::string archive_arg = path_str(sfs::absolute(archive));

  RunFiles listing;
  run_7z({seven_zip, "l", "-slt", "-ba", archive_arg}, listing);
  uint64_t count = 0;
  uint64_t total = 0;
  std::set<std::string> links;
  each_listed(listing.out, [&](const ListedEntry& e) {
    if (++count > limits.max_entries) {
      throw ValueError("压缩包条目过多（上限 " + std::to_string(limits.max_entries) + " 个）");
    }
    const std::vector<std::string> parts = strict_parts(e.path);
    total += e.size;
    if (e.is_link && !parts.empty()) links.insert(detail::joined(parts, parts.size()));
  });
  if (!links.empty()) {
    each_listed(listing.out, [&](const ListedEntry& e) {
      const std::vector<std::string> parts = strict_parts(e.path);
      for (size_t n = 1; n < parts.size(); ++n) {
        if (links.count(detail::joined(parts, n))) {
          throw ValueError("压缩包中的条目经过链接，已拒绝解压: " + e.path);
        }
      }
    });
  }
  detail::Budget budget(limits, target);
  budget.check_directory(count, total);

  detail::TreeWriter writer(target);
  const std::string staging_name = detail::temp_name();
  if (::mkdirat(writer.root_fd(), staging_name.c_str(), 0700) != 0) {
    throw OSError("无法创建临时目录: " + std::string(std::strerror(errno)));
  }
  const sfs::path staging = target / staging_name;
  struct Cleanup {
    sfs::path dir;
    ~Cleanup() {
      std::error_code ec;
      sfs::remove_all(dir, ec);
    }
  } cleanup{staging};

  RunFiles extraction;
  run_7z({seven_zip, "x", archive_arg, "-o" + path_str(staging), "-y"}, extraction);

  // What 7-Zip wrote, against the same limits.
  uint64_t staged_entries = 0;
  uint64_t staged_bytes = 0;
  for (auto it = sfs::recursive_directory_iterator(staging); it != sfs::recursive_directory_iterator(); ++it) {
    ++staged_entries;
    const sfs::file_status st = it->symlink_status();
    if (sfs::is_regular_file(st)) staged_bytes += it->file_size();
  }
  if (staged_entries > limits.max_entries) {
    throw ValueError("压缩包条目过多（上限 " + std::to_string(limits.max_entries) + " 个）");
  }
  budget.add_written(staged_bytes);

  std::vector<std::string> parts;
  move_tree(staging, parts, writer);
}

std::optional<std::string> SetupWizard::find_7z() const {
  for (const auto& p : options_.sevenzip_paths) {
    if (exists(p)) return p;
  }
  for (const auto& name : options_.sevenzip_names) {
    std::string found = platform::which(name);
    if (!found.empty()) return found;
  }
  return std::nullopt;
}

Reply SetupWizard::use_bundle_dir(Request& req) {
  const Json body = wizard_body(req);
  const std::string dir = wizard_text(body, "bundle_dir");
  if (dir.empty()) return refusal(400, "请填写整合包解压目录");
  if (!exists(dir)) return refusal(400, "目录不存在: " + dir);
  const std::optional<std::string> root = find_comfyui_root(dir);
  if (!root) return refusal(400, "在目录中未找到 ComfyUI（缺少 main.py）: " + dir);
  const std::optional<std::string> launcher = find_huishi_launcher(dir);
  return json_reply(Json{{"ok", true}, {"comfyui_root", *root},
                         {"huishi_launcher", launcher ? Json(*launcher) : Json()},
                         {"message", "整合包目录验证成功"}});
}

Reply SetupWizard::use_bundle_file(Request& req) {
  const Json body = wizard_body(req);
  const std::string file = wizard_text(body, "bundle_file");
  if (file.empty()) return refusal(400, "请选择整合包文件");
  if (!exists(file)) return refusal(400, "文件不存在: " + file);

  const sfs::path archive = sfs::absolute(path_from(file));
  const std::string filename = path_str(archive.filename());
  const size_t dot = filename.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : filename.substr(dot);
  const std::string stem = dot == std::string::npos ? filename : filename.substr(0, dot);
  const std::string kind = ascii_lower(ext);
  const bool is_zip = kind == ".zip";
  const bool by_7z = kind == ".7z" || kind == ".rar";
  if ((!is_zip && !by_7z) || !is_plain_name(stem)) return refusal(400, "不支持的文件格式: " + ext);

  std::optional<std::string> seven_zip;
  if (by_7z) {
    seven_zip = find_7z();
    if (!seven_zip) return refusal(400, "解压 .7z/.rar 需要 7-Zip，未找到 7z.exe");
  }
  // Always beside the archive.
  const sfs::path target = archive.parent_path() / path_from(stem);
  try {
    if (is_zip) {
      unpack_zip(archive, target, options_.limits);
    } else {
      unpack_with_7z(*seven_zip, archive, target, options_.limits);
    }
    const std::string extract_dir = path_str(target);
    const std::optional<std::string> root = find_comfyui_root(extract_dir);
    if (!root) return refusal(400, "解压成功但未找到 ComfyUI（缺少 main.py）: " + extract_dir);
    const std::optional<std::string> launcher = find_huishi_launcher(extract_dir);
    return json_reply(Json{{"ok", true}, {"comfyui_root", *root},
                           {"huishi_launcher", launcher ? Json(*launcher) : Json()},
                           {"extract_dir", extract_dir}, {"message", "整合包解压并验证成功"}});
  } catch (const std::exception& e) {
    return refusal(500, std::string("解压失败: ") + e.what());
  }
}

}  // namespace orvane::setup
