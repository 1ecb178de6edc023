// The exports of a project: the production document, the project folder as a zip, the clip
// overview, the join of the confirmed clips into the final video (a stream) with its
// download, and the confirmed clips as a zip. Both zips are deflated on several threads into a
// temporary file in the system temporary folder and sent from disk: opened, unlinked, then
// streamed.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/exports/deflate_zip.h"
#include "production/exports/exports.h"
#include "production/routes/project_routes_detail.h"
#include "stages/stage_runner.h"
#include "web/error_reply.h"
#include "web/sse.h"

namespace orvane::production {

namespace fs = std::filesystem;

namespace {

constexpr const char* kZipKeep = "._-";
constexpr const char* kVideoKeep = "._-（）()";

std::string title_of(const ProjectRouteServices& s, const std::string& pid) {
  const Json meta = s.store.get_meta(pid);
  const Json& title = jget(meta, "title");
  if (title.is_string() && !title.get<std::string>().empty()) return title.get<std::string>();
  return pid;
}

// A body read piece by piece from an open file whose name is already gone.
class OpenFileBody : public web::StreamBody {
 public:
  explicit OpenFileBody(int fd) : fd_(fd) {}
  ~OpenFileBody() override { close(); }
  std::optional<std::string> next() override {
    if (fd_ < 0) return std::nullopt;
    std::string piece(256 * 1024, '\0');
    ssize_t n;
    do {
      n = ::read(fd_, piece.data(), piece.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw OSError(std::string("读取导出文件失败: ") + std::strerror(errno));
    if (n == 0) {
      close();
      return std::nullopt;
    }
    piece.resize(static_cast<size_t>(n));
    return piece;
  }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A file of our own in the system temporary folder, removed with this object unless sent.
class TempZip {
 public:
  TempZip() {
    std::string tmpl = (fs::temp_directory_path() / "orvane_export_XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw OSError(std::string("无法创建临时文件: ") + std::strerror(errno));
    ::close(fd);
    path_ = tmpl;
  }
  ~TempZip() {
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
  }
  TempZip(const TempZip&) = delete;
  TempZip& operator=(const TempZip&) = delete;
  const fs::path& path() const { return path_; }

  // The reply: the file opened, its name removed, its content streamed.
  web::Reply send(const std::string& download_name) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OSError(std::string("无法打开导出文件: ") + std::strerror(errno));
    std::error_code ec;
    fs::remove(path_, ec);
    path_.clear();
    web::Reply r;
    r.content_type = "application/zip";
    r.set_header("Content-Disposition", web::content_disposition("attachment", download_name));
    r.stream = std::make_shared<OpenFileBody>(fd);
    return r;
  }

 private:
  fs::path path_;
};

// The regular files under the folder, links not followed, with their "/" relative names.
void add_tree(DeflateZip& zip, const fs::path& root) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) throw OSError("无法读取项目目录: " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) throw OSError("无法读取项目目录: " + ec.message());
    const fs::file_status st = it->symlink_status(ec);
    if (ec || !fs::is_regular_file(st)) continue;
    zip.add(it->path(), it->path().lexically_relative(root).generic_string());
  }
}

// A zip entry name from a clip's name: its last path part, no ":" or control characters,
// no leading dots; a repeat gets "_2", "_3" ... before its extension.
std::string clip_entry_name(const std::string& raw, const std::string& fallback, std::set<std::string>& taken) {
  std::string base = raw;
  const size_t cut = base.find_last_of("/\\");
  if (cut != std::string::npos) base = base.substr(cut + 1);
  std::u32string name;
  for (char32_t c : utf8::decode(base)) {
    const bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0);
    name.push_back(control || c == U':' ? U'_' : c);
  }
  size_t dots = 0;
  while (dots < name.size() && name[dots] == U'.') ++dots;
  name.erase(0, dots);
  std::string out = utf8::encode(name);
  if (out.empty()) out = fallback.empty() ? "clip.mp4" : fallback;
  const size_t dot = out.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? out : out.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : out.substr(dot);
  std::string candidate = out;
  for (int n = 2; !taken.insert(utf8::lower(candidate)).second; ++n) candidate = stem + "_" + std::to_string(n) + ext;
  return candidate;
}

std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : py::str(v);
}

}  // namespace

std::string safe_title(const std::string& title, const std::string& pid, const std::string& keep) {
  const std::u32string allowed = utf8::decode(keep);
  std::u32string out;
  for (char32_t c : utf8::decode(title))
    if (utf8::is_alnum(c) || allowed.find(c) != std::u32string::npos) out.push_back(c);
  return out.empty() ? pid : utf8::encode(out);
}

std::string concat_video_path(const ProjectRouteServices& s, const std::string& pid) {
  const std::string name = safe_title(title_of(s, pid), pid, kVideoKeep) + "_完整视频.mp4";
  return (s.store.project_dir(pid) / "exports" / name).string();
}

namespace project_detail {

web::Reply export_document(const ProjectRouteServices& s, web::Request& req) {
  const std::string format = req.query_or("format", "md");
  const std::string& pid = req.param("pid");
  const std::string md = s.documents.build_document(pid);
  // named after the project: "灯塔_生产文档.md"
  const std::string name = safe_title(title_of(s, pid), pid, kVideoKeep) + "_生产文档";
  web::Reply r;
  if (format == "txt") {
    r = web::text_reply(markdown_to_text(md), 200, "text/plain; charset=utf-8");
    r.set_header("Content-Disposition", web::content_disposition("attachment", name + ".txt"));
  } else {
    r = web::text_reply(md, 200, "text/markdown; charset=utf-8");
    r.set_header("Content-Disposition", web::content_disposition("attachment", name + ".md"));
  }
  return r;
}

web::Reply export_project_zip(const ProjectRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  const fs::path dir = s.store.project_dir(pid);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return web::json_reply(failure("项目不存在"), 404);
  const std::string name = safe_title(title_of(s, pid), pid, kZipKeep) + "_" + pid + ".zip";
  TempZip tmp;
  DeflateZip zip(tmp.path());
  add_tree(zip, dir);
  zip.close();
  return tmp.send(name);
}

web::Reply videos_status(const ProjectRouteServices& s, web::Request& req) {
  Json out = Json::object();
  out["ok"] = true;
  const Json status = s.videos.get_all_video_assets_status(req.param("pid"));
  if (status.is_object()) out.update(status);
  out["film"] = film_record(s, req.param("pid"));
  // The shots of the storyboard without a clip record (deleted), which a sync brings back.
  Json missing = Json::array();
  for (const Json& shot : s.videos.film_shots(req.param("pid")))
    if (text_of(jget(shot, "clip_id")).empty())
      missing.push_back(Json{{"owner_ref", shot["owner_ref"]}, {"owner_display", shot["owner_display"]}});
  out["missing"] = std::move(missing);
  return web::json_reply(out);
}

namespace {

fs::path film_record_path(const ProjectRouteServices& s, const std::string& pid) {
  return s.store.project_dir(pid) / "final_film.json";
}

// "镜头3（新片段未确认）"
std::string missing_label(const Json& shot) {
  const std::string state = text_of(jget(shot, "state"));
  std::string why;
  if (truthy(jget(shot, "made"))) why = "新片段未确认";
  else if (state.empty()) why = "没有视频片段";
  else if (state == "failed") why = "生成失败";
  else if (state == "queued" || state == "generating") why = "正在生成";
  else if (state == "confirmed") why = "片段文件缺失";
  else why = "尚未生成";
  return text_of(jget(shot, "owner_display")) + "（" + why + "）";
}

// The shots whose clip changed after the film was joined: a clip made again since
// (`remade`), or one marked as made from an earlier version of an image (`upstream_changed`).
Json film_changes(const ProjectRouteServices& s, const std::string& pid, fs::file_time_type film_time) {
  Json out = Json::array();
  for (const Json& shot : s.videos.film_shots(pid)) {
    const std::optional<Json> clip = s.library.get_asset(pid, text_of(jget(shot, "clip_id")));
    if (!clip) continue;
    std::error_code ec;
    const std::string media = text_of(jget(*clip, "media_path"));
    const auto t = media.empty() ? fs::file_time_type::min() : fs::last_write_time(path_from(media), ec);
    const bool remade = !ec && !media.empty() && t > film_time;
    const Json& mark = jget(jget(*clip, "extra"), "upstream_changed");
    if (!remade && !mark.is_string()) continue;
    out.push_back(Json{{"owner_ref", shot["owner_ref"]}, {"owner_display", shot["owner_display"]},
                       {"remade", remade}, {"upstream_changed", mark.is_string() ? mark : Json(nullptr)}});
  }
  return out;
}

}  // namespace

Json film_record(const ProjectRouteServices& s, const std::string& pid) {
  std::error_code ec;
  const fs::path film = path_from(concat_video_path(s, pid));
  const fs::path record = film_record_path(s, pid);
  if (!fs::is_regular_file(fs::symlink_status(film, ec)) || !fs::is_regular_file(record, ec)) return nullptr;
  try {
    Json r = read_json_file(record);
    // A film written after its record (an older program's join) is not described by it.
    if (!r.is_object() || jstr(r, "film") != film.filename().string()) return nullptr;
    const auto made = fs::last_write_time(film, ec);
    try {
      r["changed"] = ec ? Json::array() : film_changes(s, pid, made);
    } catch (const std::exception& e) {
      log_line(std::string("[export] 完整视频的镜头变化读取失败: ") + e.what());
      r["changed"] = Json::array();
    }
    return r;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void join_final_video(const ProjectRouteServices& s, const std::string& pid, const std::string& output,
                      const web::PushFn& push, const std::string& missing) {
  auto status = [&push](const std::string& text) { push(Json{{"type", "status"}, {"message", text}}); };
  try {
    status("📋 正在收集已确认的分镜视频...");
    Json shots = s.videos.film_shots(pid);
    if (missing == "confirm") {
      // The new clips the user has seen are confirmed for the film.
      int64_t confirmed = 0;
      for (const Json& shot : shots)
        if (truthy(jget(shot, "made")) && s.library.set_asset_state(pid, text_of(shot["clip_id"]), STATE_CONFIRMED))
          ++confirmed;
      if (confirmed > 0) status("✅ 已确认 " + std::to_string(confirmed) + " 个新视频片段");
      shots = s.videos.film_shots(pid);
    }
    Json clips = Json::array();
    std::vector<Json> lacking;
    for (const Json& shot : shots) {
      if (!jget(shot, "clip").is_null()) {
        clips.push_back(shot["clip"]);
      } else if (missing == "earlier" && !text_of(jget(shot, "earlier")).empty()) {
        clips.push_back(Json{{"owner_ref", shot["owner_ref"]}, {"owner_display", shot["owner_display"]},
                             {"media_path", shot["earlier"]}, {"duration_sec", nullptr}, {"earlier", true}});
      } else {
        lacking.push_back(shot);
      }
    }
    if (clips.empty() && missing.empty()) {
      push(Json{{"type", "error"}, {"message", "没有已确认的分镜视频，无法拼接"}});
      push(Json{{"type", "done"}});
      return;
    }
    if (!lacking.empty()) {
      std::vector<std::string> names;
      bool can_confirm = false, can_use_earlier = false;
      Json listed = Json::array();
      for (const Json& shot : lacking) {
        names.push_back(missing_label(shot));
        can_confirm = can_confirm || truthy(jget(shot, "made"));
        can_use_earlier = can_use_earlier || !text_of(jget(shot, "earlier")).empty();
        listed.push_back(Json{{"owner_ref", shot["owner_ref"]},
                              {"owner_display", shot["owner_display"]},
                              {"state", shot["state"]},
                              {"made", shot["made"]},
                              {"has_earlier", !text_of(jget(shot, "earlier")).empty()}});
      }
      const std::string text = "⚠️ 以下 " + std::to_string(lacking.size()) + " 个镜头没有已确认的视频片段，完整视频会缺少它们：" +
                               utf8::join(names, "、");
      push(Json{{"type", "missing"},
                {"message", text},
                {"shots", listed},
                {"can_confirm", can_confirm},
                {"can_use_earlier", can_use_earlier},
                {"total", shots.size()}});
      push(Json{{"type", "error"}, {"message", text + "。未拼接。"}});
      push(Json{{"type", "done"}});
      return;
    }
    if (clips.empty()) {
      push(Json{{"type", "error"}, {"message", "没有已确认的分镜视频，无法拼接"}});
      push(Json{{"type", "done"}});
      return;
    }
    status("✅ 找到 " + std::to_string(clips.size()) + " 个已确认视频");
    std::vector<std::string> paths;
    int n = 0;
    for (const auto& c : clips) {
      const Json& d = jget(c, "duration_sec");
      status("  " + std::to_string(++n) + ". " + text_of(jget(c, "owner_ref")) +
             (truthy(jget(c, "earlier")) ? "（使用之前的片段）" : " (" + (d.is_null() ? "0" : py::str(d)) + "秒)"));
      paths.push_back(text_of(jget(c, "media_path")));
    }
    status("🎬 开始拼接视频...");
    Json result;
    {
      // One join of the project at a time: a second one waits here.
      const auto lock = s.join_locks->of(pid);
      std::lock_guard<std::mutex> guard(*lock);
      result = s.videos.concat_videos(paths, output, status);
      if (truthy(jget(result, "ok"))) {
        // What the film holds, for the pages that show it.
        const std::string written = text_of(jget(result, "output"));
        const auto probed = s.videos.probe_video(written);
        Json listed = Json::array();
        for (const auto& c : clips)
          listed.push_back(Json{{"owner_ref", jget(c, "owner_ref")}, {"owner_display", jget(c, "owner_display")},
                                {"earlier", truthy(jget(c, "earlier"))}});
        Json record = Json::object();
        record["film"] = path_from(written).filename().string();
        record["video_count"] = clips.size();
        record["duration_sec"] = probed ? Json(std::round(probed->duration * 10) / 10) : Json(nullptr);
        record["shots"] = std::move(listed);
        record["made_at"] = local_time("%Y-%m-%d %H:%M:%S", s.clock.now());
        try {
          atomic_write(film_record_path(s, pid), dump_stored(record));
        } catch (const std::exception& e) {
          log_line(std::string("[export] 完整视频记录写入失败: ") + e.what());
        }
      }
    }
    if (truthy(jget(result, "ok"))) {
      const std::string written = text_of(jget(result, "output"));
      const double mb = static_cast<double>(fs::file_size(path_from(written))) / 1048576.0;
      status("✅ 拼接完成！文件大小: " + py::fixed(mb, 1) + "MB");
      Json data = Json::object();
      data["ok"] = true;
      data["output_path"] = written;
      data["method"] = jget(result, "method");
      data["size_mb"] = std::round(mb * 10) / 10;
      data["video_count"] = clips.size();
      data["download_url"] = "/api/project/" + pid + "/download_concat_video";
      push(Json{{"type", "result"}, {"data", std::move(data)}});
    } else {
      push(Json{{"type", "error"}, {"message", "❌ 拼接失败: " + text_of(jget(result, "error"))}});
    }
  } catch (const std::exception& e) {
    push(Json{{"type", "error"}, {"message", std::string("❌ 系统异常: ") + e.what()}});
  }
  push(Json{{"type", "done"}});
}

web::Reply export_concat_video(const ProjectRouteServices& s, web::Request& req) {
  const std::string pid = req.param("pid");
  const std::string output = concat_video_path(s, pid);
  std::string missing = req.query_or("missing", "");
  if (missing != "confirm" && missing != "earlier") missing.clear();
  return web::event_stream_reply(web::sse_runner(
      [&s, pid, output, missing](web::PushFn push) { join_final_video(s, pid, output, push, missing); }));
}

web::Reply download_concat_video(const ProjectRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  const fs::path file = path_from(concat_video_path(s, pid));
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return web::json_reply(failure("拼接视频不存在，请先生成"), 404);
  web::FileOptions o;
  o.as_attachment = true;
  o.download_name = file.filename().string();
  o.mimetype = "video/mp4";
  return web::send_file(file, o);
}

web::Reply export_all_videos_zip(const ProjectRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  const std::string name = safe_title(title_of(s, pid), pid, kVideoKeep) + "_分镜视频合集.zip";
  const Json clips = s.videos.get_confirmed_videos(pid);
  if (!clips.is_array() || clips.empty()) return web::json_reply(failure("没有已确认的分镜视频"), 404);
  TempZip tmp;
  DeflateZip zip(tmp.path());
  std::set<std::string> taken;
  for (const auto& c : clips) {
    const fs::path media = path_from(text_of(jget(c, "media_path")));
    std::error_code ec;
    if (media.empty() || !fs::is_regular_file(media, ec)) continue;
    const std::string raw = c.contains("zip_name") ? text_of(c["zip_name"]) : media.filename().string();
    zip.add(media, clip_entry_name(raw, media.filename().string(), taken));
  }
  zip.close();
  return tmp.send(name);
}

}  // namespace project_detail

}  // namespace orvane::production
