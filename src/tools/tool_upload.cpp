// The tool input upload: the file kept in tool_uploads under a fresh name, with the figures
// of a video read through the image module (container figures, no frame decoded).
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/image.h"

#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "tools/material_check.h"
#include "tools/tool_routes.h"
#include "web/route_util.h"

namespace orvane::tools {

namespace {

namespace fs = std::filesystem;

Json refusal(const std::string& error) {
  return Json{{"ok", false}, {"error", error}};
}

// The last component after "/" or "\", kept a plain name within the file-name limit once
// the prefix goes in front.
std::string stored_base(const std::string& client_name) {
  const size_t slash = client_name.find_last_of("/\\");
  std::string base = slash == std::string::npos ? client_name : client_name.substr(slash + 1);
  for (char& c : base)
    if (c == ':' || c == '\0') c = '_';
  constexpr size_t kBaseMax = 255 - 9;
  if (base.size() > kBaseMax) {
    size_t cut = kBaseMax;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  return base;
}

// "video" for the video endings (lower case), "image" otherwise; leading dots are no ending.
std::string kind_of(const std::string& client_name) {
  const size_t slash = client_name.find_last_of("/\\");
  std::string base = slash == std::string::npos ? client_name : client_name.substr(slash + 1);
  const size_t lead = base.find_first_not_of('.');
  if (lead == std::string::npos) return "image";
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot < lead) return "image";
  const std::string ext = utf8::lower(base.substr(dot));
  for (const char* v : {".mp4", ".avi", ".mov", ".mkv", ".webm"})
    if (ext == v) return "video";
  return "image";
}

// Writes the content under a private name, then links it to a fresh stored name (a new prefix
// when one is taken); nothing stays behind on a failure.
fs::path store_upload(const web::UploadedFile& file, const fs::path& folder, const std::string& base) {
  const fs::path part = write_temporary_path(folder / "upload");
  try {
    file.save(part);
    for (int attempt = 0;; ++attempt) {
      const fs::path target = folder / path_from(uuid4().substr(0, 8) + "_" + base);
      if (::link(part.c_str(), target.c_str()) == 0) {
        fs::remove(part);
        return target;
      }
      if (errno != EEXIST || attempt > 100) throw OSError(std::string("无法保存文件: ") + std::strerror(errno));
    }
  } catch (...) {
    std::error_code ec;
    fs::remove(part, ec);
    throw;
  }
}

std::optional<std::string> content_check(const fs::path& file, const std::string& name, const std::string& kind) {
  const ImageOps images;
  if (auto why = file_problem(input_category(name, kind), file, images)) return *why + "，未保存";
  return std::nullopt;
}

}  // namespace

Json analyze_video(const std::string& video_path) {
  try {
    const auto info = ImageOps().video_info(video_path);
    if (!info) return Json::object();
    const int64_t count = info->frame_count;
    const double fps = info->fps;
    Json rec = Json::object();
    rec["video_frame_count"] = count;
    const double rounded = fps > 0 ? py::round(fps, 2) : 0.0;
    if (fps > 0) rec["video_fps"] = rounded;
    else rec["video_fps"] = 0;
    if (count > 0 && rounded > 0) rec["video_duration"] = py::round(static_cast<double>(count) / rounded, 2);
    else rec["video_duration"] = 0;
    return rec;
  } catch (const std::exception& e) {
    log_line(std::string("[app] 视频分析失败: ") + e.what());
    return Json::object();
  }
}

web::Reply ToolRoutes::upload_tool_file(web::Request& req) {
  const web::UploadedFile* file = req.file("file");
  if (!file) return web::json_reply(refusal("无文件"), 400);
  if (file->filename.empty()) return web::json_reply(refusal("空文件名"), 400);
  const fs::path folder = runner_.options().app_dir / "tool_uploads";
  fs::create_directories(folder);
  fs::path stored;
  try {
    stored = store_upload(*file, folder, stored_base(file->filename));
  } catch (const std::exception& e) {
    return web::json_reply(refusal("文件保存失败: " + web::short_failure(e)), 500);
  }
  const std::string kind = kind_of(file->filename);
  // the engine gets only what the material library would take: a file's content, not its name
  if (auto why = content_check(stored, stored_base(file->filename), kind)) {
    std::error_code ec;
    fs::remove(stored, ec);
    return web::json_reply(refusal(*why), 400);
  }
  Json body = Json::object();
  body["ok"] = true;
  body["path"] = path_str(stored);
  body["filename"] = file->filename;
  body["type"] = kind;
  if (kind == "video") {
    const Json figures = analyze_video(path_str(stored));
    for (const auto& [k, v] : figures.items()) body[k] = v;
  }
  return web::json_reply(body);
}

}  // namespace orvane::tools
