// A video reference copied or downloaded into a new temporary file.
#include <stdlib.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/fs.h"
#include "base/url.h"
#include "base/utf8.h"
#include "engine/comfyui_client.h"
#include "engine/file_fetch.h"
#include "tools/engine_files.h"
#include "tools/tool_runner.h"

namespace orvane::tools {

namespace {

namespace fs = std::filesystem;

// A new empty file in `dir` whose name ends with `suffix`, created exclusively.
fs::path make_temp_file(const fs::path& dir, const std::string& suffix) {
  std::string pattern = path_str(dir / "orvane_tool_XXXXXX") + suffix;
  // mkstemps rewrites the six X in place, so it needs a writable, null-terminated copy. The suffix
  // length tells it where the X block ends: with ".mp4" it is given 4.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw OSError("无法创建临时文件: " + path_str(dir));
  ::close(fd);
  // The buffer now holds the chosen name. The closed file stays on disk, empty, and keeps that
  // name reserved for whoever writes the content.
  return path_from(buf.data());
}

void remove_quietly(const fs::path& p) {
  // The error_code overload keeps a failed removal from throwing, so the error being handled by
  // the caller is the one that gets out.
  std::error_code ec;
  fs::remove(p, ec);
}

void copy_with_times(const fs::path& from, const fs::path& to) {
  // The target already exists, made by make_temp_file, so the copy fails without
  // overwrite_existing. The time is set last because writing the content changes it.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::status(from).permissions());
  fs::last_write_time(to, fs::last_write_time(from));
}

// The file routes of this server that a reference may name (the token goes with them).
bool own_file_route(const std::string& target) {
  // The query is cut off so that the exact comparisons work: "/api/asset_file?x=1" is compared as
  // "/api/asset_file". Without a "?" the whole target is kept.
  const std::string path = target.substr(0, target.find('?'));
  return utf8::starts_with(path, "/api/tool_assets/file/") || path == "/api/canvas/preview" ||
         path == "/api/asset_file";
}

}  // namespace

fs::path ToolRunner::download_url_to_temp(const std::string& url, const std::string& suffix) {
  if (!url.empty()) {
    const fs::path local = local_path(url);
    std::error_code ec;
    // With the error_code a reference that cannot be looked up as a path, such as a web address,
    // just counts as no file and goes on below.
    if (fs::is_regular_file(local, ec)) {
      if (!allowed_local(local)) {
        const std::string name = path_str(local.filename());
        throw PathRefused(name.empty() ? url : name);
      }
      const fs::path tmp = make_temp_file(temp_dir(), suffix);
      try {
        copy_with_times(local, tmp);
      } catch (...) {
        remove_quietly(tmp);
        throw;
      }
      return tmp;
    }
  }

  // a file of this machine that is gone is named as such, not read as an address
  if (!url.empty() && url.find("://") == std::string::npos && !utf8::starts_with(url, "/api/") &&
      (url[0] != '/' || allowed_local(local_path(url)))) {
    // A bare "clip.mp4" ends here, and so does a rooted path that allowed_local accepts. Any other
    // rooted path goes on and is taken as an engine path.
    const std::string name = path_str(path_from(url).filename());
    throw_worded<FileNotFoundError>("找不到文件「" + (name.empty() ? url : name) +
                                    "」：它已不在原来的文件夹中（可能已被移动或删除），请重新生成或重新选择它");
  }

  std::string address = url;
  bool own = false;
  if (!url.empty() && url[0] == '/') {
    if (utf8::starts_with(url, "/api/")) {
      address = "http://" + options_.web_host + ":" + std::to_string(options_.web_port) + url;
      own = true;
    } else {
      address = services_.client.base_url() + url;
    }
  }
  const auto parts = parse_http_url(address);
  if (!parts) throw ValueError("无效的下载地址（仅支持 http/https）: " + address);
  // A full address that names this server is treated like an "/api/" path, so it gets the same
  // route check and the token.
  if (parts->scheme == "http" && parts->host == utf8::lower(options_.web_host) && parts->port == options_.web_port)
    own = true;
  if (own && !own_file_route(parts->target)) throw ValueError("不允许下载的本机地址: " + address);
  // a run fetches the program's own files and the engine's outputs, never another host
  if (!own) {
    const std::string& engine = services_.client.base_url();
    if (!engine_address(address, engine)) throw HostRefused(parts->host + ":" + std::to_string(parts->port));
    if (!engine_view_address(address, engine)) throw ValueError("不允许下载的引擎地址: " + address);
  }

  // Created only after the address checks, so a refused reference leaves no file behind. On
  // success the caller takes over the file.
  const fs::path tmp = make_temp_file(temp_dir(), suffix);
  engine::FetchRequest request;
  request.url = address;
  if (own && !options_.access_token.empty()) request.headers.emplace_back("X-Access-Token", options_.access_token);
  engine::FetchLimits limits;
  limits.timeout = options_.download_timeout;
  limits.max_bytes = options_.download_cap;
  const engine::FetchOutcome got = engine::fetch_to_file(request, tmp, limits);
  if (got.ok()) return tmp;
  // Removed before the switch because each branch of it throws. The write error still names the
  // path, for information only.
  remove_quietly(tmp);
  switch (got.fault) {
    case engine::FetchFault::Status:
      throw RuntimeError("下载失败 HTTP " + std::to_string(got.status) + ": " + address);
    case engine::FetchFault::OverCap:
      throw ValueError("下载内容超过上限（" + std::to_string(options_.download_cap) + " 字节）: " + address);
    case engine::FetchFault::Write:
      throw OSError("写入临时文件失败: " + path_str(tmp) + "（" + os_reason(got.os_error) + "）");
    default:
      throw RequestException("下载失败（" + got.error + "）");
  }
}

}  // namespace orvane::tools
