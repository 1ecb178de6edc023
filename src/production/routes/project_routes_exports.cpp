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
#include "production/exports/film_join.h"
#include "production/routes/project_routes_detail.h"
#include "stages/stage_resets.h"
#include "stages/stage_runner.h"
#include "web/error_reply.h"
#include "web/sse.h"

namespace orvane::production {

namespace fs = std::filesystem;

namespace {

// Punctuation that safe_title keeps besides letters and digits. Other characters are dropped, not
// replaced: "a/b c" becomes "abc".
constexpr const char* kZipKeep = "._-";
// Also keeps round brackets, half and full width. concat_video_path builds the film's path on disk
// with this set, so a change here also changes where an already joined film is looked for.
constexpr const char* kVideoKeep = "._-（）()";

// A title that is missing, not a string or empty gives the project id, so the names built from it
// have something to start from.
std::string title_of(const ProjectRouteServices& s, const std::string& pid) {
  const Json meta = s.store.get_meta(pid);
  const Json& title = jget(meta, "title");
  if (title.is_string() && !title.get<std::string>().empty()) return title.get<std::string>();
  return pid;
}

// A body read piece by piece from an open file whose name is already gone.
class OpenFileBody : public web::StreamBody {
 public:
  // Takes over the descriptor: from here on this object closes it.
  explicit OpenFileBody(int fd) : fd_(fd) {}
  ~OpenFileBody() override { close(); }
  std::optional<std::string> next() override {
    if (fd_ < 0) return std::nullopt;
    std::string piece(256 * 1024, '\0');
    ssize_t n;
    // A signal can interrupt the read before any byte arrives; that is no error, so the read is
    // tried again.
    do {
      n = ::read(fd_, piece.data(), piece.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw OSError(std::string("读取导出文件失败: ") + std::strerror(errno));
    if (n == 0) {
      // Closing at the end of the file frees the disk space at once, as the name is already gone,
      // and makes a later call return nothing without reading.
      close();
      return std::nullopt;
    }
    // A read may bring fewer bytes than asked for. Without the cut the rest of the 256 KiB buffer
    // would go out as zero bytes.
    piece.resize(static_cast<size_t>(n));
    return piece;
  }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    // The -1 makes a second close harmless: the destructor calls close again, and by then the
    // system may have given the same number to another file.
    fd_ = -1;
  }

 private:
  int fd_;
};

// A file of our own in the system temporary folder, removed with this object unless sent.
class TempZip {
 public:
  // mkstemp creates the file and writes the chosen name into the template. Only the name is
  // needed, since the zip writer is given a path, so the descriptor is closed straight away.
  TempZip() {
    std::string tmpl = (fs::temp_directory_path() / "orvane_export_XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw OSError(std::string("无法创建临时文件: ") + std::strerror(errno));
    ::close(fd);
    path_ = tmpl;
  }
  // An empty path means send has already removed the name. The error code form keeps a failed
  // removal from throwing out of a destructor.
  ~TempZip() {
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
  }
  // A copy would hold the same path, and the first of the two to be destroyed would remove the
  // other's file.
  TempZip(const TempZip&) = delete;
  TempZip& operator=(const TempZip&) = delete;
  const fs::path& path() const { return path_; }

  // The reply: the file opened, its name removed, its content streamed.
  web::Reply send(const std::string& download_name) {
    // The open must come before the removal: an unlinked file keeps its content only as long as a
    // descriptor still holds it. The zip has to be closed by then, or the reply could miss its
    // end.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw OSError(std::string("无法打开导出文件: ") + std::strerror(errno));
    std::error_code ec;
    fs::remove(path_, ec);
    // Cleared so that the destructor does not try to remove the name a second time.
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
    // Reads the status of the entry itself, so a link to a file elsewhere does not count as a
    // regular file and its target stays out of the zip.
    const fs::file_status st = it->symlink_status(ec);
    if (ec || !fs::is_regular_file(st)) continue;
    // For the root "/p/x" the file "/p/x/exports/a.mp4" is stored as "exports/a.mp4". Only files
    // are added, so an empty folder leaves no trace in the zip.
    zip.add(it->path(), it->path().lexically_relative(root).generic_string());
  }
}

// A zip entry name from a clip's name: its last path part, no ":" or control characters,
// no leading dots; a repeat gets "_2", "_3" ... before its extension.
std::string clip_entry_name(const std::string& raw, const std::string& fallback, std::set<std::string>& taken) {
  std::string base = raw;
  // Both separators count, so "a\b/c.mp4" gives "c.mp4". A name that ends in a separator leaves
  // nothing here and takes the fallback below.
  const size_t cut = base.find_last_of("/\\");
  if (cut != std::string::npos) base = base.substr(cut + 1);
  std::u32string name;
  // Works on code points, not bytes: the range 0x80 to 0x9F also occurs as continuation bytes
  // inside ordinary UTF-8 characters, which a test on bytes would damage.
  for (char32_t c : utf8::decode(base)) {
    const bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0);
    name.push_back(control || c == U':' ? U'_' : c);
  }
  size_t dots = 0;
  while (dots < name.size() && name[dots] == U'.') ++dots;
  name.erase(0, dots);
  std::string out = utf8::encode(name);
  // Reached for instance by "..", which loses both dots. The fallback is used as given, without
  // the replacements above.
  if (out.empty()) out = fallback.empty() ? "clip.mp4" : fallback;
  const size_t dot = out.rfind('.');
  // Splits at the last dot, so "shot.v2.mp4" gives "shot.v2" and ".mp4". A dot at the very start
  // does not begin an extension.
  const std::string stem = dot == std::string::npos || dot == 0 ? out : out.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : out.substr(dot);
  std::string candidate = out;
  // The insert both tests and reserves the name. Names are compared in lower case, so "a.mp4"
  // after "A.mp4" becomes "a_2.mp4", as the two would collide on a file system that ignores case.
  // Each try starts from the stem, which gives "_3" and not "_2_3".
  for (int n = 2; !taken.insert(utf8::lower(candidate)).second; ++n) candidate = stem + "_" + std::to_string(n) + ext;
  return candidate;
}

// Null becomes empty text, so callers can test a null value with empty(); other values that are
// not strings go through py::str.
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

// Worked out from the current title at each call. The join, the download, film_record and
// list_projects all go through here and so agree on one file.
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
  // Any value other than "txt", a misspelt one included, gets the markdown form.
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
  // Tests the entry itself, so a link in place of the project folder also counts as not found. The
  // answer comes before a temporary file is made.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return web::json_reply(failure("项目不存在"), 404);
  // The id in the name keeps the zips of two projects with the same title apart.
  const std::string name = safe_title(title_of(s, pid), pid, kZipKeep) + "_" + pid + ".zip";
  // Declared before the zip writer and so destroyed after it: if adding a file throws, the writer
  // goes first and the temporary file is removed last.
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
  // Merged over "ok", so a status that carries its own "ok" wins, while "film" and "missing" are
  // set later and replace keys of the same name.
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

Json film_record(const ProjectRouteServices& s, const std::string& pid) {
  return read_film_record(s.store, s.library, s.videos, pid, path_from(concat_video_path(s, pid)));
}

void join_final_video(const ProjectRouteServices& s, const std::string& pid, const std::string& output,
                      const web::PushFn& push, const std::string& missing) {
  const auto lock = s.join_locks->of(pid);
  // The mark is settled before the stream's end is told, so a page reading after it sees it.
  const web::PushFn told = [&](const Json& e) {
    if (jget(e, "type") == "done") clear_film_mark(s, pid);
    push(e);
  };
  join_final_film({s.store, s.library, s.videos, s.clock, *lock}, pid, output, told, missing);
}

// Called when the join reports "done". A failure is only logged, so it cannot turn a finished join
// into an error on the stream; the mark then stays.
void clear_film_mark(const ProjectRouteServices& s, const std::string& pid) {
  try {
    const Json meta = s.store.get_meta(pid);
    if (!truthy(jget(jget(meta, stages::UPSTREAM_CHANGED_KEY), "final_delivery"))) return;
    const Json film = film_record(s, pid);
    // A film with changed shots is already out of date, so the mark stays.
    if (!film.is_object() || truthy(jget(film, "changed"))) return;
    // The delivery's mark goes once the film is joined from clips none of which is marked.
    std::set<std::string> joined;
    // Shots flagged "earlier" are left out of the set, so a mark on their clips does not hold up
    // the clearing.
    for (const auto& shot : jget(film, "shots"))
      if (!truthy(jget(shot, "earlier"))) joined.insert(jstr(shot, "owner_ref"));
    // If the film holds shots A and B and the confirmed clip of B is still marked, the function
    // returns here and the delivery keeps its mark.
    for (const auto& clip : s.library.list_assets_by_kind(pid, KIND_STORYBOARD_VIDEO)) {
      if (jstr(clip, "state") != STATE_CONFIRMED || !joined.count(jstr(clip, "owner_ref"))) continue;
      if (truthy(jget(jget(clip, "extra"), "upstream_changed"))) return;
    }
    // With no shot in the set the loop above checked nothing, which proves nothing about the film,
    // so the mark stays.
    if (joined.empty()) return;
    // Looks the key up again in the record being updated, since the copy read above may be out of
    // date. The outer key goes too once its last mark is gone.
    s.store.update_meta(pid, [](Json& m) {
      if (auto it = m.find(stages::UPSTREAM_CHANGED_KEY); it != m.end() && it->is_object()) {
        it->erase("final_delivery");
        if (it->empty()) m.erase(it);
      }
    });
    log_line("[export] " + pid + " 完整视频已按最新片段重新合成，成片交付的上游修改标记已清除");
  } catch (const std::exception& e) {
    log_line(std::string("[export] 成片交付标记清除失败: ") + e.what());
  }
}

web::Reply export_concat_video(const ProjectRouteServices& s, web::Request& req) {
  // Copied, not referenced, because the join is handed to the stream's runner and may outlive the
  // request. The services are captured by reference and must outlive the stream.
  const std::string pid = req.param("pid");
  const std::string output = concat_video_path(s, pid);
  std::string missing = req.query_or("missing", "");
  // Only the two known answers are passed on; anything else counts as no answer.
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
  // Shared by all clips of this zip, so that repeated names are numbered across the whole archive.
  std::set<std::string> taken;
  for (const auto& c : clips) {
    const fs::path media = path_from(text_of(jget(c, "media_path")));
    std::error_code ec;
    // A clip whose file is gone is skipped without a message, so the zip can hold fewer files than
    // there are confirmed clips. Links are followed here, unlike in the project zip.
    if (media.empty() || !fs::is_regular_file(media, ec)) continue;
    // A "zip_name" that is present but null or empty still ends up as the media file's own name,
    // through the fallback of clip_entry_name.
    const std::string raw = c.contains("zip_name") ? text_of(c["zip_name"]) : media.filename().string();
    zip.add(media, clip_entry_name(raw, media.filename().string(), taken));
  }
  zip.close();
  return tmp.send(name);
}

}  // namespace project_detail

}  // namespace orvane::production
