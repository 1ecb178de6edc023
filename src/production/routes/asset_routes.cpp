// The asset route group, the pieces its handlers share, and the four read-only routes:
// listing, detail, download and the media file route.
#include "production/routes/asset_routes.h"

#include <array>
#include <fstream>

#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/image.h"
#include "base/media_check.h"
#include "base/media_signature.h"
#include "base/utf8.h"
#include "core/project_store.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/record_read.h"
#include "production/pipeline/pipeline.h"
#include "production/pipeline/pipeline_media.h"
#include "production/routes/asset_routes_detail.h"
#include "web/error_reply.h"
#include "web/route_util.h"

namespace orvane::production {

namespace asset_detail_routes {

using record_read::text_of;
using web::failure_reply;

// Turns a stored or requested path into a resolved file path, or nothing. The file need not exist:
// callers test that themselves, and so can tell "outside" (403) from "missing" (404).
std::optional<fs::path> inside_assets(const AssetRouteServices& s, const std::string& stored) {
  // File system calls end a name at the NUL, so the path opened would not be the one checked here.
  if (stored.empty() || stored.find('\0') != std::string::npos) return std::nullopt;
  // The separators are changed before normalising, since "\" is an ordinary character on POSIX and
  // "..\x" would pass as a single name. Normalising folds "a/../b" to "b", so in a relative path a
  // remaining ".." can only stand in front, where the test below looks.
  fs::path p = path_from(utf8::replace(stored, "\\", "/")).lexically_normal();
  if (!p.is_absolute()) {
    // Named as the replies name it: from the program folder ("assets/…"), or from the assets folder.
    const fs::path& assets = s.library.assets_dir();
    if (p.empty() || *p.begin() == "..") return std::nullopt;
    // With an asset folder named "assets", "assets/p1/a.png" is joined to its parent and
    // "p1/a.png" to the folder itself, and both give the same file. The first component decides,
    // so a relative path beginning with the folder's own name is read from the program folder.
    p = (*p.begin() == assets.filename() ? assets.parent_path() : assets) / p;
  }
  // The lexical steps cannot see links, and absolute paths skip them altogether; confine is the
  // check that decides for both.
  auto resolved = confine(s.library.assets_dir(), p);
  if (!resolved) return std::nullopt;
  // The folder itself is not a file inside it.
  auto root = confine(s.library.assets_dir(), s.library.assets_dir());
  // The root goes through confine as well, so that both sides are in resolved form and can be
  // compared directly.
  if (root && *resolved == *root) return std::nullopt;
  return resolved;
}

// Narrows the result of inside_assets to one project. A file of another project passes the first
// step and fails the second, a difference download_asset uses to answer 403.
std::optional<fs::path> inside_project_assets(const AssetRouteServices& s, const std::string& pid,
                                              const std::string& stored) {
  const std::optional<fs::path> file = inside_assets(s, stored);
  if (!file) return std::nullopt;
  return confine(s.library.project_assets_dir(pid), *file);
}

namespace {

// Whether a file inside the asset folder lies in the folder of a project of this program, or in
// the library's shared one.
bool in_known_folder(const AssetRouteServices& s, const fs::path& file) {
  // The file comes in already resolved, so the root must be resolved the same way; with a link in
  // the path, lexically_relative would otherwise give a path starting with "..".
  const auto root = confine(s.library.assets_dir(), s.library.assets_dir());
  if (!root) return false;
  const fs::path rel = file.lexically_relative(*root);
  if (rel.empty() || *rel.begin() == "..") return false;
  const std::string first = path_str(*rel.begin());
  // The first component below the root names the folder: "p1/images/a.png" gives "p1". The
  // library's folder for an empty project id is the shared one.
  if (first == path_str(s.library.project_assets_dir("").filename())) return true;
  // The form of the id is tested first, so the store is not asked about a name that could not be a
  // project.
  return is_valid_project_id(first) && s.store.is_project(first);
}

// Goes by the type of the name, not by the content. SVG is left out because it can carry script,
// which would run in the page's origin when opened inline.
bool shown_inline(const std::string& name) {
  const std::string type = web::mime_type_for(name);
  if (utf8::starts_with(type, "image/")) return !utf8::contains(type, "svg");
  return utf8::starts_with(type, "video/") || utf8::starts_with(type, "audio/");
}

// The extension as the library takes it: from the last dot of the name, leading dots aside.
std::string extension_of(const std::string& name) {
  // ".env" has no extension and "a.tar.gz" has ".gz". A trailing dot counts: "clip." gives ".",
  // which sound_extension turns down.
  const size_t first = name.find_first_not_of('.');
  if (first == std::string::npos) return "";
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < first) return "";
  return name.substr(dot);
}

// The length includes the dot, so 2 to 11 means one to ten characters after it. ".jpeg" passes;
// ".", ".p~g" and an extension with non-ASCII bytes do not.
bool sound_extension(const std::string& ext) {
  if (ext.size() < 2 || ext.size() > 11 || ext[0] != '.') return false;
  for (size_t i = 1; i < ext.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(ext[i]);
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

// Type and disposition both come from the name the client sees, with the download name ahead of
// the file's own. The nosniff header holds the browser to that type; if it guessed from the
// content, the choice between inline and attachment would lose its force.
web::Reply media_file_reply(const fs::path& path, const std::string& download_name, bool force_attachment) {
  web::FileOptions o;
  o.download_name = download_name;
  const std::string shown = download_name.empty() ? path_str(path.filename()) : download_name;
  o.as_attachment = force_attachment || !shown_inline(shown);
  o.mimetype = web::mime_type_for(shown);
  web::Reply r = web::send_file(path, o);
  r.set_header("X-Content-Type-Options", "nosniff");
  return r;
}

std::string random_part() { return random_hex(4); }

// Builds the name of a temporary file from a name the client chose. The extension is kept where
// possible because later checks and the library go by it.
std::string temp_name(const std::string& prefix, const std::string& client_name) {
  std::string name = web::last_component(client_name);
  // On Windows a colon marks a drive or an alternate stream, and a NUL would end the name early.
  for (char& c : name)
    if (c == ':' || c == '\0') c = '_';
  // The prefix is included so that a client name of just ".png" keeps its extension: alone its dot
  // would be a leading one, behind "replace_tv_…_" it is not.
  std::string ext = extension_of(prefix + name);
  if (!ext.empty() && !sound_extension(ext)) {
    // Every dot goes, not just the last, or the one before it would start a new unchecked
    // extension: "a.b.p~g" becomes "a_b_p~g".
    for (char& c : name)
      if (c == '.') c = '_';
    ext.clear();
  }
  // A name the file system takes: the stem cut, the extension kept.
  if (name.size() > 160) name = utf8::head(name.substr(0, name.size() - ext.size()), 40) + ext;
  // Names up to 160 bytes stay whole. For a 200-byte name ending in ".png", the stem of 196 bytes
  // goes through utf8::head with 40 and ".png" is put back. The prefix is not counted in the 160.
  return prefix + name;
}

// An empty string in the body is a value and is returned as it is; the default does not replace
// it. A number or list is refused by field name, not converted.
std::string text_field(const Json& body, const char* key, const std::string& def) {
  const Json& v = jget(body, key);
  if (v.is_null()) return def;
  if (!v.is_string()) web::refuse(key, std::string("字段 ") + key + " 必须是文本（当前为" + web::kind_word(v) + "）");
  return v.get<std::string>();
}

bool is_main_sheet(const std::string& kind, const std::string& owner_ref, const std::string& view) {
  return kind == KIND_CHARACTER_IMAGE && !owner_ref.empty() && view.empty();
}

// The import requires a readable image for these kinds. A new image kind has to be added here, or
// its files get just the check against their name.
bool is_image_kind(const std::string& kind) {
  return kind == KIND_CHARACTER_IMAGE || kind == KIND_SCENE_IMAGE || kind == KIND_STORYBOARD_IMAGE ||
         kind == KIND_STORYBOARD_KEYFRAME;
}

namespace {

// Shared by the check during the upload and the one on the stored file, so the client reads the
// same text whichever of them refuses.
web::Reply not_an_image(const std::string& what) {
  return failure_reply(what + "不是图片文件（支持 PNG、JPEG、WebP、GIF、BMP），未做任何更改", 400);
}

// The first bytes of a stored file, as the head check sees them.
bool image_head_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Reads as many bytes as the upload check is given, so that both judge the same head.
  std::string head(web::Request::kFileHeadBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Cuts the buffer to what was read; a short file would otherwise be judged with zero bytes
  // behind it. A file that cannot be opened leaves an empty head.
  head.resize(static_cast<size_t>(in.gcount()));
  return image_signature(head);
}

}  // namespace

// A replacement image whose first bytes are no image is refused before the rest is read.
std::function<void(web::Request&)> image_head_check(const std::string& what) {
  // Both closures copy the text: they run when a request arrives, long after image_head_check has
  // returned. This one runs before the body and just installs the check, which then sees each file
  // part as it comes in.
  return [what](web::Request& req) {
    req.check_file_head = [what](const web::UploadedFile& f, std::string_view head) {
      // Parts under another field name pass unchecked here, as the replace handlers read just
      // "file". The exception carries the finished reply.
      if (f.field == "file" && !image_signature(head)) throw web::BodyRefused{not_an_image(what)};
    };
  };
}

fs::path image_module_of(const AssetRouteServices& s) {
  return s.image_module.empty() ? image_module_path() : s.image_module;
}

// Goes from the cheap test to the costly one: signature, then the full read. The third step runs
// when that read has failed, to find out whether size was the reason and name it in the reply.
std::optional<web::Reply> refuse_non_image(const fs::path& file, const std::string& what, const ImageOps& images) {
  if (!image_head_of(file)) return not_an_image(what);
  if (!image_fault_or_head(file, images, true)) return std::nullopt;
  // A size past the cap is said as such; anything else the picture cannot be read as.
  if (const auto head = image_head_of_file(file))
    if (const auto too_big = image_size_fault(*head)) return failure_reply(what + *too_big + "，未做任何更改", 400);
  return failure_reply(what + "无法作为图片读取，未做任何更改", 400);
}

// image_fault_or_head returns a fault, so an empty result means the picture could be read; hence
// the negation.
bool readable_image(const fs::path& file, const ImageOps& images) { return !image_fault_or_head(file, images, true); }

bool decodes_as_image(const fs::path& file, const ImageOps& images) {
  return !image_fault_or_head(file, images, true);
}

// Puts a new main sheet in place of the owner's old one and has its views cut. Deleting the old
// crops and cutting the new ones may fail without stopping the exchange; storing the sheet may
// not, and its exception goes to the caller. The old crops go first, so callers must have checked
// the file before.
SheetResult store_main_sheet(const AssetRouteServices& s, const std::string& pid, const fs::path& file,
                             const std::string& owner_ref, const std::string& tag, const std::string& notes,
                             const std::string& log_tag) {
  // The id without a view: it names the main sheet and is also what the crops hold as
  // parent_asset_id.
  const std::string asset_id = asset_id_for(KIND_CHARACTER_IMAGE, owner_ref);
  try {
    const int64_t n = s.pipeline.cascade_delete_view_crops(pid, asset_id);
    log_line(log_tag + " 级联删除旧视角: " + std::to_string(n) + " 个");
  } catch (const std::exception& e) {
    log_line(log_tag + " 级联删除旧视角失败（继续替换）: " + std::string(e.what()));
  }
  SheetResult out;
  // Outside any try on purpose of the result: without a stored sheet there is nothing to confirm
  // or to report.
  out.asset = s.library.add_pipeline_file_asset(pid, file, KIND_CHARACTER_IMAGE, owner_ref, tag, notes);
  log_line(log_tag + " 主图已替换: new media_path=" + jstr(out.asset, "media_path"));
  try {
    // Needs the record stored just above, since the confirmation cuts the views from it. If it
    // throws, the new sheet stays and the count below shows what is there.
    s.pipeline.on_asset_confirmed(pid, asset_id);
  } catch (const std::exception& e) {
    log_line(log_tag + " on_asset_confirmed 处理失败（不影响主图替换）: " + std::string(e.what()));
    log_err_line(web::trace_text(e, log_tag));
  }
  for (const char* view : {"front", "side", "back"}) {
    const std::optional<Json> v = s.library.get_asset(pid, asset_id_for(KIND_CHARACTER_IMAGE, owner_ref, view));
    // A view counts when its record exists, belongs to this sheet and has its file on disk. With
    // front and side complete and the back file missing, views is 2 and sheet_message reports a
    // partial cut.
    if (!v || jget(jget(*v, "extra"), "parent_asset_id") != Json(asset_id)) continue;
    std::error_code ec;
    if (fs::is_regular_file(path_from(jstr(*v, "media_path")), ec)) ++out.views;
  }
  if (out.views == 3)
    log_line(log_tag + " on_asset_confirmed 完成，3视角已重新切分");
  else
    log_line(log_tag + " on_asset_confirmed 完成，切分出 " + std::to_string(out.views) + " 个视角");
  return out;
}

std::string sheet_message(const std::string& owner_ref, int views) {
  if (views == 3) return "已替换 " + owner_ref + " 的三视图主图，3视角已重新切分";
  return "已替换 " + owner_ref + " 的三视图主图，仅切分出 " + std::to_string(views) +
         " 个视角（主图过小或无法切分）";
}

// Asks the library for the owner of a file, with the project's characters and scenes as
// candidates, and writes the owner to the entry when the answer is sure enough. The full
// recognition is returned either way, so the caller can show a weak guess too.
std::pair<Json, std::optional<std::string>> recognize(const AssetRouteServices& s, const std::string& pid,
                                                      const std::string& asset_id, const fs::path& file) {
  auto table = [&](const char* stage, const char* key) {
    const Json data = s.store.load_stage(pid, stage);
    const Json& list = jget(data, key);
    // A stage without a usable list counts as empty. The list is copied out here, because the
    // reference points into data, which ends with the lambda.
    return list.is_array() ? list : Json::array();
  };
  const Json characters = table("characters", "characters");
  const Json scenes = table("scenes", "scenes");
  Json rec = s.library.recognize_owner(pid, path_str(file), characters, scenes);
  const Json& conf = jget(rec, "confidence");
  // A missing or non-numeric confidence becomes 0 and so stays under the threshold.
  const double confidence = conf.is_number() ? conf.get<double>() : 0.0;
  const Json& owner = jget(rec, "owner_ref");
  std::optional<std::string> stored;
  // The bound is inclusive: 0.7 with an owner is stored, 0.69 is not, and neither is 0.9 with an
  // empty owner.
  if (confidence >= OWNER_CONFIDENCE_MIN && owner.is_string() && !owner.get<std::string>().empty()) {
    s.library.update_asset(pid, asset_id, Json{{"owner_ref", owner}});
    stored = owner.get<std::string>();
  }
  // conf and owner refer into rec, so it may be moved out only here, after their last use.
  return {std::move(rec), std::move(stored)};
}

// --- the read-only routes --------------------------------------------------------------

web::Reply list_assets(const AssetRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  return web::json_reply(s.library.list_assets(pid, req.query_or("category", ""), req.query_or("owner", "")));
}

web::Reply get_asset_detail(const AssetRouteServices& s, web::Request& req) {
  // One read of the index serves the record and its dependencies.
  const Json records = s.library.list_pipeline_assets(req.param("pid"));
  // Returns pointers into records, which therefore has to stay unchanged until the reply is built.
  auto find = [&](const std::string& id) -> const Json* {
    for (const Json& r : records)
      if (jget(r, "asset_id") == Json(id)) return &r;
    return nullptr;
  };
  const Json* asset = find(req.param("aid"));
  if (!asset) return failure_reply("资产不存在", 404);
  Json deps = Json::array();
  const Json& ids = jget(*asset, "depends_on");
  if (ids.is_array()) {
    for (const Json& id : ids) {
      if (!id.is_string()) continue;
      const Json* dep = find(id.get<std::string>());
      // Ids that are not text or no longer have a record are left out: ["a", 5, "gone"] with just
      // "a" on record gives one dependency, so the list can be shorter than depends_on.
      if (!dep) continue;
      Json summary = Json::object();
      summary["asset_id"] = id;
      for (const char* key : {"kind", "owner_display", "state", "media_url"}) summary[key] = jget(*dep, key);
      deps.push_back(std::move(summary));
    }
  }
  Json out = Json::object();
  out["ok"] = true;
  out["asset"] = *asset;
  out["dependencies"] = std::move(deps);
  return web::json_reply(out);
}

// Sends a pipeline asset's file as an attachment under a readable name made of owner, kind and
// extension. The path comes from the record and is still confined to the project's folder before
// it is opened.
web::Reply download_asset(const AssetRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  const std::string& aid = req.param("aid");
  const std::optional<Json> asset = s.library.get_asset(pid, aid);
  if (!asset) return failure_reply("资产不存在", 404);
  const std::string media = text_of(jget(*asset, "media_path"));
  std::error_code ec;
  if (media.empty()) return failure_reply("资产无媒体文件", 404);
  // the record's file only from this project's own asset folder
  const std::optional<fs::path> file = inside_project_assets(s, pid, media);
  if (!file) {
    // Separates the two reasons for a refused path: a file in another project's folder or
    // elsewhere on disk is out of bounds (403), while a path that leads nowhere is a missing file
    // (404).
    if (inside_assets(s, media) || fs::is_regular_file(path_from(utf8::replace(media, "\\", "/")), ec))
      return failure_reply("路径越界", 403);
    return failure_reply("资产无媒体文件", 404);
  }
  if (!fs::is_regular_file(*file, ec)) return failure_reply("资产无媒体文件", 404);

  std::string owner = text_of(jget(*asset, "owner_display"));
  if (owner.empty()) owner = aid;
  std::u32string safe;
  // Filtered by code point, so a multi-byte letter is kept or dropped whole. "Li Wei/2" becomes
  // "LiWei2", and a character image stored as PNG is then sent as "LiWei2_character_image.png". If
  // no character is left, the asset id takes its place.
  for (char32_t c : utf8::decode(owner))
    if (utf8::is_alnum(c) || c == U'.' || c == U'_' || c == U'-') safe.push_back(c);
  const std::string safe_owner = safe.empty() ? aid : utf8::encode(safe);
  const std::string last = web::last_component(media);
  const std::string ext = extension_of(last);
  const std::string name = safe_owner + "_" + text_of(jget(*asset, "kind")) + ext;
  return media_file_reply(*file, name, true);
}

web::Reply asset_file(const AssetRouteServices& s, web::Request& req) {
  const std::string raw = req.query_or("path", "");
  // A plain text test ahead of the path logic; it also refuses a harmless name such as "a..b.png".
  if (raw.empty() || utf8::contains(raw, "..")) return failure_reply("无效路径", 400);
  const std::optional<fs::path> file = inside_assets(s, raw);
  if (!file) {
    // A folder named like the asset folder, or the folder itself, is outside it; neither is a file.
    const fs::path p = path_from(utf8::replace(raw, "\\", "/")).lexically_normal();
    if (p.is_absolute() && confine(s.library.assets_dir(), p)) return failure_reply("文件不存在", 404);
    return failure_reply("路径越界", 403);
  }
  // Lying inside the asset folder is not enough: the first folder must belong to a known project
  // or be the shared one.
  if (!in_known_folder(s, *file)) return failure_reply("路径越界", 403);
  std::error_code ec;
  if (!fs::is_regular_file(*file, ec)) return failure_reply("文件不存在", 404);
  web::Reply r = media_file_reply(*file);
  // The browser may keep a copy but must ask again before using it, so a file changed under the
  // same path is not shown in its old form.
  r.set_header("Cache-Control", "no-cache, must-revalidate");
  return r;
}

}  // namespace asset_detail_routes

namespace {

using namespace asset_detail_routes;

using RouteFn = web::Reply (*)(const AssetRouteServices&, web::Request&);

// The handler behind the project-id rule.
web::Handler checked(const AssetRouteServices& s, RouteFn fn) {
  // Holds the services by reference and the handler as a plain function pointer; the services must
  // outlive the router. The id is checked before the handler runs, which is why the handlers use
  // pid as a folder name without a check of their own.
  return [&s, fn](web::Request& req) {
    if (auto refused = web::refuse_pid(req)) return std::move(*refused);
    return fn(s, req);
  };
}

}  // namespace

web::RouteGroup asset_routes(const AssetRouteServices& s) {
  web::RouteGroup g("assets");
  g.get("/api/project/<pid>/assets", "list_assets", checked(s, list_assets));
  g.get("/api/project/<pid>/asset/<aid>", "get_asset_detail", checked(s, get_asset_detail));
  g.get("/api/project/<pid>/asset/<aid>/download", "download_asset", checked(s, download_asset));
  g.get("/api/asset_file", "asset_file", checked(s, asset_file));

  // "assets/upload", "assets/add_text" and "assets/import_from_url" also fit the pattern
  // "assets/<asset_id>" of the update route; the fixed names are registered ahead of it.
  g.post("/api/project/<pid>/assets/upload", "upload_asset", checked(s, upload_asset));
  g.post("/api/project/<pid>/assets/add_text", "add_text_asset", checked(s, add_text_asset));
  g.post("/api/project/<pid>/assets/import_from_url", "import_asset_from_url", checked(s, import_asset_from_url));
  g.post("/api/project/<pid>/assets/<asset_id>", "update_asset", checked(s, update_asset));
  g.del("/api/project/<pid>/assets/<asset_id>", "delete_asset", checked(s, delete_asset));
  g.post("/api/project/<pid>/assets/<asset_id>/recognize", "recognize_asset", checked(s, recognize_asset));
  // The two replace routes carry a check that runs before the body is read, so a large file that
  // is no image is turned away early. Asset, kind and owner are checked by the handler, once the
  // body is in.
  g.post("/api/project/<pid>/assets/<asset_id>/replace_three_view", "replace_three_view_asset",
         checked(s, replace_three_view_asset))
      .before_body(image_head_check("新的三视图主图"));
  g.post("/api/project/<pid>/assets/<asset_id>/replace_scene", "replace_scene_asset",
         checked(s, replace_scene_asset))
      .before_body(image_head_check("新的场景图"));
  return g;
}

void register_asset_routes(web::Router& router, const AssetRouteServices& services) {
  router.mount(asset_routes(services));
}


}  // namespace orvane::production
