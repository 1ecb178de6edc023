// Canvas media: previews from the system's media folders, the ComfyUI input palette, saves into
// it, and the resolution of engine and material URLs (with the cloud download cache).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/url.h"
#include "base/utf8.h"
#include "engine/output_files.h"
#include "tools/canvas.h"
#include "tools/canvas_detail.h"
#include "web/route_util.h"
#include "tools/tool_asset_library.h"
#include "web/error_reply.h"

namespace orvane::tools {

using namespace canvas_detail;
using web::Reply;
using web::Request;

namespace {

Reply text(const std::string& body, int status) { return web::text_reply(body, status); }

std::optional<std::string> palette_type(const std::string& name) {
  const std::string lower = utf8::lower(name);
  for (const char* e : {".png", ".jpg", ".jpeg", ".webp"})
    if (utf8::ends_with(lower, e)) return "image";
  for (const char* e : {".mp4", ".webm", ".mov"})
    if (utf8::ends_with(lower, e)) return "video";
  return std::nullopt;
}

// The first root that holds the path (links resolved): the resolved path.
std::optional<fs::path> inside_any(const std::vector<fs::path>& roots, const fs::path& p) {
  for (const auto& root : roots)
    if (auto r = confine(root, p)) return r;
  return std::nullopt;
}

Json resolved(const std::string& local_path, const std::string& filename, const std::string& type,
              const std::string& subfolder) {
  Json out = Json::object();
  out["ok"] = true;
  out["local_path"] = local_path;
  out["filename"] = filename;
  out["type"] = type;
  out["subfolder"] = subfolder;
  return out;
}

}  // namespace

// The root is read under root_lock_ because set_comfyui_root can change it while requests run on
// other threads. With an empty root the result is just "input" or "output", relative to the
// working folder, so callers that compare paths make it absolute first.
fs::path Canvas::comfy_folder(const char* sub) const {
  std::lock_guard<std::mutex> l(root_lock_);
  return path_from(comfyui_root_) / sub;
}

// Builds the list of folders a page may read from, anew on every call, so a changed ComfyUI root
// counts from the next request on. Each root is made absolute and normalised, the same form
// program_path gives the requested path.
std::vector<fs::path> Canvas::preview_roots() const {
  std::vector<fs::path> roots;
  for (const fs::path& p : {comfy_folder("input"), comfy_folder("output"), opts_.projects_dir,
                            opts_.app_dir / "tool_uploads", opts_.assets_dir})
    roots.push_back(fs::absolute(p).lexically_normal());
  return roots;
}

// A path the page names: absolute, or inside the program folder.
fs::path Canvas::program_path(const std::string& text) const {
  // Normalising folds "a/../b.png" to "b.png" by text alone and reads no links. It therefore does
  // not prove that the path lies in an allowed folder; the callers pass the result to inside_any
  // for that.
  return fs::absolute(page_path(text, opts_.app_dir, engine_folders())).lexically_normal();
}

EngineFolderFn Canvas::engine_folders() const {
  // The function asks comfy_folder at each call instead of keeping a path, so it follows a change
  // of root. It holds a bare pointer to this Canvas and must not be kept longer than the object.
  return [this](const char* sub) { return comfy_folder(sub); };
}

// Answers with the file itself, and with plain text instead of JSON on failure. The location check
// comes before the existence check, so a path outside the roots gets 403 whether or not a file is
// there.
Reply Canvas::canvas_preview(Request& req) {
  try {
    const std::string raw = req.query_or("path", "");
    if (raw.empty()) return text("缺少文件路径", 400);
    const fs::path requested = program_path(raw);
    const std::optional<fs::path> path = inside_any(preview_roots(), requested);
    if (!path) return text("不能预览这个位置的文件：只能预览项目、资产、上传文件和 ComfyUI 文件夹中的文件", 403);
    // From here on the resolved path from inside_any is used, not the requested one, so the file
    // that is sent is the one that was checked.
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) return text("文件不存在（可能已被移动或删除）", 404);
    web::FileOptions o;
    // Types that shown_inline does not accept, such as HTML or SVG, go out as a download, so the
    // browser does not open them as a page of this program. The nosniff header below keeps the
    // browser from guessing another type than the one sent.
    o.as_attachment = !shown_inline(path_str(path->filename()));
    Reply r = web::send_file(*path, o);
    r.set_header("X-Content-Type-Options", "nosniff");
    return r;
  } catch (const std::exception& e) {
    return text(e.what(), 500);
  }
}

// Lists the direct entries of the input folder whose names palette_type knows; subfolders are not
// entered. A missing folder gives an empty list, not an error, and is not created here.
Reply Canvas::canvas_assets(Request&) {
  try {
    const fs::path input = comfy_folder("input");
    Json items = Json::array();
    std::error_code ec;
    if (!fs::is_directory(input, ec)) return ok_reply({{"items", items}});
    for (const auto& entry : fs::directory_iterator(input)) {
      const std::string name = path_str(entry.path().filename());
      const std::optional<std::string> type = palette_type(name);
      if (!type) continue;
      Json item = Json::object();
      item["name"] = name;
      // For a file in the input folder this gives "input/x.png", a form that page_path turns back
      // into the full path when the page sends it to another route.
      item["path"] = shown_engine_path(input / path_from(name), engine_folders());
      item["type"] = *type;
      // Two error codes are needed because a successful call clears the one it is given; with a
      // shared code, a good size read would hide a failed time read.
      std::error_code te, se;
      const auto t = fs::last_write_time(entry.path(), te);
      const auto size = fs::file_size(entry.path(), se);
      // A file may vanish between the listing and these reads. Such an entry stays in the list
      // with both values at 0, which newest_first puts at the end, and the rest of the listing
      // goes on.
      if (te || se) {
        item["mtime"] = 0;
        item["size"] = 0;
      } else {
        // The epoch of the file clock depends on the standard library, so the time is converted to
        // the system clock first. The page gets Unix seconds with a fraction.
        item["mtime"] = std::chrono::duration<double>(std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
        item["size"] = static_cast<int64_t>(size);
      }
      items.push_back(std::move(item));
    }
    return ok_reply({{"items", newest_first(std::move(items))}});
  } catch (const std::exception& e) {
    return error_reply(e.what(), 500);
  }
}

// Copies a file the page names into the input folder under a new "canvas_" name. The order is:
// check the location, check the file, copy to a temporary name, then claim the final one. The
// listing in canvas_assets skips a half-written copy as long as its temporary name has none of the
// media extensions.
Reply Canvas::canvas_save_asset(Request& req) {
  try {
    const Json body = web::record_body(req);
    const Json& v = jget(body, "src_path");
    // A missing or null src_path passes this check and becomes the empty string, which is answered
    // with 400 below; only a value of another type is refused here.
    if (!v.is_null() && !v.is_string()) web::refuse("src_path", "源文件路径必须是文本（当前为" + web::kind_word(v) + "）");
    const std::string src = v.is_string() ? v.get<std::string>() : "";
    std::error_code ec;
    if (src.empty()) return error_reply("源文件不存在: " + src, 400);
    // Where the path leads is asked before whether anything is there: a path outside answers
    // the same whether it names a file or not.
    std::vector<fs::path> roots = preview_roots();
    // The material library's own folder counts as a source here in addition to the preview roots;
    // canvas_preview does not add it.
    roots.push_back(materials_.assets_dir());
    const std::optional<fs::path> source = inside_any(roots, program_path(src));
    if (!source) return error_reply("源文件不在允许的目录内: " + src, 400);
    if (!fs::is_regular_file(*source, ec)) return error_reply("源文件不存在: " + src, 400);

    const fs::path input = comfy_folder("input");
    fs::create_directories(input);
    // The stamp is only exact to the second, so two saves within one second start from the same
    // name. The attempt number in the name function below tells them apart.
    const std::string stamp = local_time("%Y%m%d_%H%M%S");
    // The extension comes from the path the page sent, not from the resolved source, so for a link
    // it is the link's own. A name without one gets ".png"; the content is copied as it is.
    std::string ext = name_extension(src);
    if (ext.empty()) ext = ".png";
    // The temporary file has to lie in the input folder itself, because claim_name makes a hard
    // link beside it and a hard link cannot cross file systems.
    fs::path temp = copy_to_temp(*source, input);
    fs::path final_path;
    try {
      // The first attempt gives "canvas_<stamp>.png", the next "canvas_<stamp>_1.png", then "_2"
      // and so on, until a name is free. An existing file is not overwritten.
      final_path = claim_name(temp, [&](int attempt) {
        return "canvas_" + stamp + (attempt == 0 ? std::string() : "_" + std::to_string(attempt)) + ext;
      });
    } catch (...) {
      fs::remove(temp, ec);
      throw;
    }
    const std::string name = path_str(final_path.filename());
    const std::string new_path = path_str(input / path_from(name));
    log_line("[canvas] 资产保存: " + src + " -> " + new_path);
    return ok_reply({{"path", shown_engine_path(input / path_from(name), engine_folders())}, {"name", name}});
  } catch (const std::exception& e) {
    return error_reply(e.what(), 500);
  }
}

// Tells three kinds of address apart, in this order: a material URL goes to the library, any other
// needs a filename parameter and goes to resolve_cloud in cloud mode or to the local ComfyUI
// folders otherwise.
Reply Canvas::canvas_resolve_comfyui_url(Request& req) {
  try {
    const Json body = web::record_body(req);
    const Json& v = jget(body, "url");
    // This comes before the type check, so null, "" and 0 are reported as a missing parameter,
    // while a number such as 5 is refused as not being text.
    if (!truthy(v)) return error_reply("缺少 url 参数", 400);
    if (!v.is_string()) web::refuse("url", "url 必须是文本（当前为" + web::kind_word(v) + "）");
    const std::string url = v.get<std::string>();

    if (utf8::contains(url, "tool_assets/file/")) {
      // Trailing slashes go first, or the id would come out empty: ".../tool_assets/file/ab12/"
      // becomes ".../file/ab12" and gives the id "ab12".
      std::string trimmed = url;
      while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
      const std::string id = trimmed.substr(trimmed.rfind('/') + 1);
      const std::optional<fs::path> path = materials_.get_file_path(id);
      if (!path) return error_reply("素材不存在: " + id, 404);
      return web::json_reply(resolved(path_str(*path), path_str(path->filename()), "input", ""));
    }

    const std::string filename = query_value(url, "filename");
    if (filename.empty()) return error_reply("URL 中无 filename 参数: " + url, 400);
    std::string type = query_value(url, "type");
    if (type.empty()) type = "output";
    const std::string subfolder = query_value(url, "subfolder");

    // Stays false unless the setting is read and is exactly the text "cloud". An unset reader
    // throws into the same handler as a failing one, so both are logged and treated as local mode.
    bool cloud = false;
    try {
      if (!opts_.engine_mode) throw ImportError("未接入引擎模式设置");
      const Json mode = opts_.engine_mode();
      cloud = mode.is_string() && mode.get<std::string>() == "cloud";
    } catch (const std::exception& e) {
      log_line(std::string("[canvas] resolve_comfyui_url: 读取engine_mode失败(") + e.what() + ")，按本地模式处理");
    }
    if (cloud) return resolve_cloud(filename, type, subfolder);

    const fs::path folder = comfy_folder(type == "input" ? "input" : "output");
    fs::path path;
    // The inner handler turns a path that leaves the folder into a 400; without it the outer one
    // would answer 500.
    try {
      path = safe_join(folder, subfolder.empty() ? filename : subfolder + "/" + filename);
    } catch (const ValueError&) {
      return error_reply("非法路径（含 ..）", 400);
    }
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
      return web::json_reply({{"ok", false},
                              {"error", "本地文件不存在: " + (type == "input" ? std::string("input/") : std::string("output/")) +
                                            (subfolder.empty() ? filename : subfolder + "/" + filename)}},
                             404);
    return web::json_reply(resolved(shown_engine_path(path, engine_folders()), filename, type, subfolder));
  } catch (const std::exception& e) {
    return error_reply(e.what(), 500);
  }
}

// Finds the file in this machine's cache or downloads it there, and returns its full local path.
// Failures before the download begins throw to canvas_resolve_comfyui_url, which answers 500;
// failures during it are answered here with 502.
Reply Canvas::resolve_cloud(const std::string& filename, const std::string& type, const std::string& subfolder) {
  // Any ".." is refused, even inside a name such as "a..b.png". The type is not looked at here;
  // the confine check below covers it along with the whole path.
  if (utf8::contains(filename, "..") || utf8::contains(subfolder, "..")) return error_reply("非法路径（含 ..）", 400);
  if (!opts_.cloud_machine) throw ImportError("未接入云端机器信息");
  if (!opts_.base_url) throw ImportError("未接入引擎地址");
  // The cache repeats the engine's layout under one folder per machine: host "h", port 22, type
  // "output", subfolder "s" and file "x.png" give "h_22/output/s/x.png". Without the machine
  // folder, equal file names from two machines would be mixed up.
  const fs::path machine_dir = fs::absolute(cache_dir() / path_from(machine_folder_name(opts_.cloud_machine())));
  fs::path cached = machine_dir / path_from(type);
  if (!subfolder.empty()) cached /= path_from(subfolder);
  cached /= path_from(filename);
  cached = cached.lexically_normal();
  const std::optional<fs::path> inside = confine(machine_dir, cached);
  // A filename ending in "/" leaves an empty last component, which names a folder and not a file,
  // so it is refused as well.
  if (!inside || cached.filename().empty()) return error_reply("非法路径（含 ..）", 400);
  const std::string path = path_str(cached);

  std::error_code ec;
  if (fs::is_regular_file(cached, ec)) {
    const auto size = fs::file_size(cached, ec);
    // A hit needs at least one byte; an empty file counts as a miss and is downloaded again. A hit
    // is answered without asking the engine.
    if (!ec && size > 0) {
      log_line("[canvas] 云端模式缓存命中: " + path + " (" + std::to_string(size) + "字节)");
      return web::json_reply(resolved(path, filename, type, subfolder));
    }
  }

  // The engine's own view address, rebuilt from the three parts.
  const std::string dl_url = engine::engine_view_url(opts_.base_url(), filename, subfolder, type);
  // The steady clock is used because a change of the system time must not distort the logged
  // duration.
  const double start = io_clock().steady();
  try {
    fs::create_directories(cached.parent_path());
    log_line("[canvas] 云端模式下载: " + dl_url + " -> " + path);
    const FetchResult got = fetch_to_file(dl_url, cached, opts_.fetch);
    // fetch_to_file returns an HTTP error status instead of throwing, so it must be checked before
    // the byte count means anything.
    if (got.status != 200) {
      log_line("[canvas] 云端下载失败: HTTP " + std::to_string(got.status));
      return web::json_reply({{"ok", false},
                              {"error", "云端下载失败: HTTP " + std::to_string(got.status) + "（请检查云端实例是否在线）"}},
                             502);
    }
    if (got.bytes == 0) {
      // The empty file is removed so that none stays in the cache under a valid name.
      fs::remove(cached, ec);
      return error_reply("云端下载文件为空", 502);
    }
    const double took = io_clock().steady() - start;
    log_line("[canvas] 云端下载完成: " + std::to_string(got.bytes) + "字节, 耗时" + py::fixed(took, 1) + "s -> " + path);
    return web::json_reply(resolved(path, filename, type, subfolder));
  } catch (const std::exception& e) {
    const std::string kind = web::failure_kind(e);
    log_line("[canvas] 云端下载异常: " + kind + ": " + e.what());
    return error_reply("云端下载失败: " + web::user_failure(e) + "（云端实例可能离线）", 502);
  }
}

}  // namespace orvane::tools
