// Media put in by the user: a new main three-view sheet or scene image in place of the
// stored one, and a file imported from the engine's /view address.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/errors.h"
#include "base/fs.h"
#include "base/image.h"
#include "base/log.h"
#include "base/media_check.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/fs.h"
#include "engine/comfyui_client.h"
#include "engine/file_fetch.h"
#include "engine/output_files.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/record_read.h"
#include "production/pipeline/pipeline.h"
#include "production/routes/asset_routes_detail.h"
#include "web/error_reply.h"
#include "web/route_util.h"

namespace orvane::production::asset_detail_routes {

using record_read::text_of;
using web::failure_reply;

namespace {

// What the checks hand to the handler: the owner, tag and notes of the stored record, which the
// handler passes on with the new file so that a replacement keeps them. The values count only when
// refuse_replacement returns nothing; owner_ref is written before the later checks and may be set
// on a refusal too.
struct Replaced {
  Json asset;
  std::string owner_ref, tag, notes;
};

// The checks both replacements share: the file part, the asset, its kind and owner, and the
// stable id of kind and owner. A reply when one fails.
std::optional<web::Reply> refuse_replacement(const AssetRouteServices& s, const web::Request& req,
                                             const std::string& kind, Replaced& out) {
  // Both handlers fetch this part again and dereference it without a test, so the null check here
  // has to stay ahead of them.
  const web::UploadedFile* file = req.file("file");
  if (!file) return failure_reply("无文件", 400);
  if (file->filename.empty()) return failure_reply("空文件名", 400);
  const std::string& aid = req.param("asset_id");
  const std::optional<Json> asset = s.library.get_asset(req.param("pid"), aid);
  if (!asset) return failure_reply("资产不存在: " + aid, 404);
  const std::string actual = text_of(jget(*asset, "kind"));
  out.owner_ref = text_of(jget(*asset, "owner_ref"));
  // A kind other than the character image is handled as a scene image, and the refusal texts of
  // the second branch say so; a third replaceable kind would need its own branch.
  if (kind == KIND_CHARACTER_IMAGE) {
    if (actual != kind) return failure_reply("仅支持 character_image 类型，当前: " + actual, 400);
    // View crops share the kind character_image with their main sheet and differ by a filled view.
    // A record with view "front" is refused here, since crops are cut from the main sheet and not
    // stored one by one by the user.
    const std::string view = text_of(jget(*asset, "view"));
    if (!view.empty())
      return failure_reply("仅支持替换原始三视图主图（view=''），当前 view=" + view + "（视角子资产不可直接替换）", 400);
    if (out.owner_ref.empty()) return failure_reply("原主图缺少 owner_ref（角色名），无法替换", 400);
  } else {
    if (actual != kind) return failure_reply("仅支持 scene_image 类型，当前: " + actual, 400);
    if (out.owner_ref.empty()) return failure_reply("原场景图缺少 owner_ref（场景ID），无法替换", 400);
  }
  // The library stores the upload under the stable id of kind and owner.
  if (asset_id_for(kind, out.owner_ref) != aid)
    return failure_reply("资产ID " + aid + " 与 " + out.owner_ref + " 的固定资产ID不一致，无法替换", 400);
  // Reached with every check passed. A record without a tag or notes gives empty text, which the
  // handlers turn into default notes.
  out.asset = *asset;
  out.tag = text_of(jget(jget(*asset, "extra"), "tag"));
  out.notes = text_of(jget(*asset, "notes"));
  return std::nullopt;
}

// Takes both values by value so that callers can move them in. The snapshot has to be taken after
// the change, or the client would redraw the old state.
Json replaced_reply(Json asset, Json snapshot, const std::string& message) {
  Json out = Json::object();
  out["ok"] = true;
  out["asset"] = std::move(asset);
  out["snapshot"] = std::move(snapshot);
  out["message"] = message;
  return out;
}

}  // namespace

// Runs the shared checks, saves the upload to a temporary file, decodes it, and then leaves the
// exchange to store_main_sheet. The order matters: up to the decode a refusal leaves the library
// as it was, while store_main_sheet starts by deleting the old crops.
web::Reply replace_three_view_asset(const AssetRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  const std::string& aid = req.param("asset_id");
  Replaced r;
  if (auto refused = refuse_replacement(s, req, KIND_CHARACTER_IMAGE, r)) return std::move(*refused);
  if (r.notes.empty()) r.notes = "角色形象换装";
  const web::UploadedFile& file = *req.file("file");
  // The random part keeps two uploads with the same client name apart in their temporary files.
  TempFile temp(temp_name("replace_tv_" + random_part() + "_", file.filename));
  file.save(temp.path());
  log_line("[replace_three_view] 开始替换: pid=" + pid + " asset_id=" + aid + " owner_ref=" + r.owner_ref +
           " file=" + file.filename);
  if (!decodes_as_image(temp.path(), ImageOps(image_module_of(s))))
    return failure_reply("新的三视图主图无法作为图片读取，未做任何更改", 400);
  try {
    // A failed crop deletion or confirmation is logged inside store_main_sheet and does not arrive
    // here; a failure to store the sheet itself does, and becomes the 500 below.
    const SheetResult stored = store_main_sheet(s, pid, temp.path(), r.owner_ref, r.tag, r.notes,
                                                "[replace_three_view]");
    Json out = replaced_reply(stored.asset, s.pipeline.snapshot(pid), sheet_message(r.owner_ref, stored.views));
    // From 0 to 3. The client can tell a partial cut from this number without reading the message.
    out["views_cut"] = stored.views;
    return web::json_reply(out);
  } catch (const std::exception& e) {
    return failure_reply(web::short_failure(e), 500);
  }
}

// The same course as the sheet replacement, but a scene image has no view crops: one record is
// stored, and the pipeline is then told that the image behind this id has changed.
web::Reply replace_scene_asset(const AssetRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  const std::string& aid = req.param("asset_id");
  Replaced r;
  if (auto refused = refuse_replacement(s, req, KIND_SCENE_IMAGE, r)) return std::move(*refused);
  if (r.notes.empty()) r.notes = "场景图替换";
  const web::UploadedFile& file = *req.file("file");
  TempFile temp(temp_name("replace_scene_" + random_part() + "_", file.filename));
  file.save(temp.path());
  log_line("[replace_scene] 开始替换: pid=" + pid + " asset_id=" + aid + " owner_ref=" + r.owner_ref +
           " file=" + file.filename);
  // Checks the stored file again although the route already looked at its first bytes during the
  // upload: those show the format, while this also tries to read the picture and tells an
  // oversized one apart.
  if (auto refused = refuse_non_image(temp.path(), "新的场景图", ImageOps(image_module_of(s)))) return std::move(*refused);
  try {
    // The record goes under the id made from kind and owner. refuse_replacement has matched that
    // id with the one in the address, so aid names the new record as well and can be used in the
    // next call.
    Json asset = s.library.add_pipeline_file_asset(pid, temp.path(), KIND_SCENE_IMAGE, r.owner_ref, r.tag, r.notes);
    log_line("[replace_scene] 替换成功: new media_path=" + jstr(asset, "media_path"));
    // Comes after the store, so that whatever the pipeline looks up under aid is the new image.
    s.pipeline.on_image_replaced(pid, aid);
    return web::json_reply(replaced_reply(std::move(asset), s.pipeline.snapshot(pid),
                                          "已替换场景图 " + r.owner_ref + "，下游新生成的分镜图会使用新场景图"));
  } catch (const std::exception& e) {
    log_line("[replace_scene] 替换失败: " + web::short_failure(e));
    log_err_line(web::trace_text(e, "replace_scene_asset"));
    return failure_reply(web::short_failure(e), 500);
  }
}

namespace {

// The first value of each query key, decoded.
std::map<std::string, std::string> query_values(const std::string& query) {
  std::map<std::string, std::string> out;
  for (const std::string& pair : utf8::split(query, "&")) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Without "=" eq is npos and substr takes the whole pair as the key. "filename=a%20b.png&type"
    // gives filename "a b.png" and type "".
    const std::string key = url_decode(pair.substr(0, eq), true);
    const std::string value = eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1), true);
    // emplace leaves an existing key alone, which is what makes the first value win:
    // "type=input&type=temp" keeps "input".
    out.emplace(key, value);
  }
  return out;
}

// Leading dots do not start an extension: ".png" gives "", "..a.png" gives ".png", "a.tar.gz"
// gives ".gz". The dot is part of the result, so it can be appended to a name as it is.
std::string extension_part(const std::string& name) {
  const size_t first = name.find_first_not_of('.');
  if (first == std::string::npos) return "";
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < first) return "";
  return name.substr(dot);
}

// A failure the import answers with its own text (not the guarded form).
struct ImportRefusal {
  // The type does not derive from std::exception, so the general handler of the import would not
  // catch it; it needs its own catch around fetch_view.
  std::string error;
};

// GET of the rebuilt /view request into `dest`.
void fetch_view(const AssetRouteServices& s, const UrlParts& base, const std::map<std::string, std::string>& q,
                const fs::path& dest) {
  // The default stands in for a missing key only. "type=" is present with an empty value and is
  // sent on empty, not as "output".
  auto value = [&](const char* k, const char* absent) {
    auto it = q.find(k);
    return it == q.end() ? std::string(absent) : it->second;
  };
  engine::FetchRequest request;
  // the engine's own defaults for a part the address left out
  request.url = engine::engine_view_url(base.origin(), value("filename", ""), value("subfolder", ""), value("type", "output"));
  // The timeout covers the connect and each wait for data, not the whole download, so a long
  // transfer that keeps moving is not cut off. The default cap of 2 << 30 is 2147483648 bytes.
  engine::FetchLimits limits;
  limits.timeout = s.import_timeout;
  limits.max_bytes = s.import_max_bytes;
  const engine::FetchOutcome got = engine::fetch_to_file(request, dest, limits);
  switch (got.fault) {
    case engine::FetchFault::None:
      return;
    case engine::FetchFault::Status:
      // The one fault answered with its own text. The others are thrown as standard exceptions and
      // get their wording from cn_error in the import handler.
      throw ImportRefusal{"下载失败: HTTP " + std::to_string(got.status)};
    case engine::FetchFault::OverCap:
      throw ValueError("下载内容超过上限 " + std::to_string(s.import_max_bytes) + " 字节");
    case engine::FetchFault::Write:
      throw OSError("写入临时文件失败: " + os_reason(got.os_error));
    case engine::FetchFault::Connect:
      throw ConnectionError("无法连接: " + base.origin());
    // These three share one message, since in each the transfer ended before the file was
    // complete.
    case engine::FetchFault::Timeout:
    case engine::FetchFault::Cut:
    case engine::FetchFault::Short:
      throw TimeoutError("读取超时或连接中断: " + request.url);
    default:
      throw ConnectionError(got.error);
  }
}

// A temporary file of that name, with a later time part while the name is taken.
TempFile import_temp(const std::string& name) {
  // Milliseconds since the epoch serve as the distinguishing part, so a clash needs the same name
  // within the same millisecond.
  long long ms = static_cast<long long>(now_ts() * 1000);
  for (int i = 0;; ++i) {
    try {
      return TempFile(temp_name("import_proj_" + std::to_string(ms) + "_", name));
    } catch (const FileExistsError&) {
      // Bounds the search: i from 0 to 100 moves on to the next millisecond, and the failure at i
      // = 101, the 102nd name, is passed to the caller.
      if (i > 100) throw;
      ++ms;
    }
  }
}

}  // namespace

// Downloads a file of the engine into a temporary file and stores it by kind. Address and kind are
// checked before the download and the content before the store, so a refusal leaves the library
// unchanged. Without a kind the file becomes a manual asset, with one it becomes a pipeline
// record.
web::Reply import_asset_from_url(const AssetRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  try {
    const Json body = web::lenient_body(req);
    web::require_map(body);
    const std::string url = text_field(body, "url");
    std::string filename = text_field(body, "filename");
    if (filename.empty()) filename = "asset_import";
    const std::string kind = text_field(body, "kind");
    const std::string owner_ref = text_field(body, "owner_ref");
    const std::string tag = text_field(body, "tag");
    const std::string notes = text_field(body, "notes");
    if (url.empty()) return failure_reply("缺少 url 参数", 400);

    const std::optional<UrlParts> base = parse_plain_http_url(s.client.base_url());
    if (!base) throw ValueError("ComfyUI 地址无效: " + s.client.base_url());
    const std::optional<UrlParts> a = parse_plain_http_url(url);
    // Scheme, host, port and path must all match exactly; "/view/" is refused. Even then the given
    // address is not fetched itself: fetch_view builds a new one from the configured origin and
    // three query values.
    if (!a || a->scheme != base->scheme || a->host != base->host || a->port != base->port || a->path() != "/view")
      return failure_reply("只能从当前 ComfyUI 服务的 /view 地址导入文件", 400);
    if (!web::is_folder_value(kind)) return failure_reply("无效路径", 400);
    if (!kind.empty() && kind != KIND_STORYBOARD_IMAGE &&
        std::find(ALL_KINDS.begin(), ALL_KINDS.end(), kind) == ALL_KINDS.end())
      return failure_reply("未知的资产类型: " + kind, 400);

    const std::map<std::string, std::string> q = query_values(a->query());
    filename = web::last_component(filename);
    // The extension has to be settled before the temporary file is named, because the file carries
    // it and named_fault_or_head is given the name. With no filename in the body and
    // "filename=shot_01.png" in the query, "asset_import" becomes "asset_import.png".
    if (extension_part(filename).empty()) {
      auto it = q.find("filename");
      const std::string ext = it == q.end() ? "" : extension_part(web::last_component(it->second));
      if (!ext.empty()) filename += ext;
    }

    TempFile temp = import_temp(filename);
    try {
      fetch_view(s, *base, q, temp.path());
    } catch (const ImportRefusal& r) {
      return failure_reply(r.error, 500);
    }
    std::error_code ec;
    // On failure file_size returns a huge value, not 0, and sets ec; testing ec afterwards catches
    // that case as well.
    if (fs::file_size(temp.path(), ec) == 0 || ec) return failure_reply("下载文件为空", 500);

    Json asset;
    // A character image without an owner does not count as a main sheet. It takes the next branch,
    // where it is checked as an image and stored without touching any crops.
    if (is_main_sheet(kind, owner_ref)) {
      if (!readable_image(temp.path(), ImageOps(image_module_of(s))))
        return failure_reply("三视图主图必须是可读取的图片文件", 400);
      // store_main_sheet deletes the old crops first, hence the readability test before it.
      asset = store_main_sheet(s, pid, temp.path(), owner_ref, tag, notes, "[import_asset_from_url]").asset;
    } else if (!kind.empty()) {
      // A chain by kind: image kinds must be readable images, the rest are checked against their
      // name, and a video that passes this is checked once more as a video.
      if (is_image_kind(kind)) {
        if (auto refused = refuse_non_image(temp.path(), "导入的文件", ImageOps(image_module_of(s)))) return std::move(*refused);
      } else if (auto fault = named_fault_or_head(temp.path(), filename, ImageOps(image_module_of(s)))) {
        return failure_reply("导入的文件" + *fault + "，未做任何更改", 400);
      } else if (kind == KIND_STORYBOARD_VIDEO) {
        if (auto f = video_fault_or_head(temp.path(), ImageOps(image_module_of(s))))
          return failure_reply("导入的文件" + *f + "，未做任何更改", 400);
      }
      asset = s.library.add_pipeline_file_asset(pid, temp.path(), kind, owner_ref, tag, notes);
    } else {
      if (auto fault = named_fault_or_head(temp.path(), filename, ImageOps(image_module_of(s))))
        return failure_reply("导入的文件" + *fault + "，未做任何更改", 400);
      asset = s.library.add_asset(pid, temp.path(), "misc", "", owner_ref, "tool_output", notes, tag);
    }
    return web::json_reply(Json{{"ok", true}, {"asset", std::move(asset)}});
  } catch (const std::exception& e) {
    // The reply carries the Chinese text and the trace, while the log line adds the raw what().
    auto [error, trace] = web::cn_error(e, "导入项目资产失败");
    log_line("[import_asset_from_url] 错误: " + std::string(e.what()) + "\n" + trace);
    Json out = web::failure_record(error);
    out["traceback"] = trace;
    return web::json_reply(out, 500);
  }
}

}  // namespace orvane::production::asset_detail_routes
