// The routes that change a project's asset library: upload, update, delete, owner
// recognition and text assets.
#include <algorithm>
#include <filesystem>

#include "base/errors.h"
#include "base/fs.h"
#include "base/image.h"
#include "base/media_check.h"
#include "base/log.h"
#include "core/fs.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_model.h"
#include "production/assets/record_read.h"
#include "production/pipeline/pipeline.h"
#include "production/routes/asset_routes_detail.h"
#include "web/route_util.h"

namespace orvane::production::asset_detail_routes {

using record_read::text_of;
using web::failure_reply;

// Checks the form fields, saves the upload to a temporary file, checks its content by kind and
// only then hands it to the library, so a refused upload adds no asset. Three ways lead into the
// library: main sheet, other pipeline kind, or plain category when no kind is given. Owner
// recognition runs last, on the stored file.
web::Reply upload_asset(const AssetRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  const web::UploadedFile* file = req.file("file");
  if (!file) return failure_reply("无文件", 400);
  if (file->filename.empty()) return failure_reply("空文件名", 400);
  const std::string kind = req.form_value("kind").value_or("");
  const std::string category = req.form_value("category").value_or("misc");
  const std::string subtype = req.form_value("subtype").value_or("");
  const std::string owner_ref = req.form_value("owner_ref").value_or("");
  const std::string tag = req.form_value("tag").value_or("");
  const std::string notes = req.form_value("notes").value_or("");
  // Only the exact text "true" turns recognition on; "1" or "True" leaves it off.
  const bool recognize_owner = req.form_value("recognize").value_or("false") == "true";
  // Only the field that will be used is checked: with a kind the category is ignored, and without
  // one the category, "misc" when absent, must pass as a folder value.
  if (!kind.empty() ? !is_plain_name(kind) : !web::is_folder_value(category)) return failure_reply("无效路径", 400);
  // A kind comes from the kinds' table only: no record of a kind no stage knows.
  if (!kind.empty() && kind != KIND_STORYBOARD_IMAGE &&
      std::find(ALL_KINDS.begin(), ALL_KINDS.end(), kind) == ALL_KINDS.end())
    return failure_reply("未知的资产类型: " + kind, 400);

  // The random part keeps two uploads with the same file name apart.
  TempFile temp(temp_name("upload_" + random_part() + "_", file->filename));
  file->save(temp.path());
  const ImageOps images(image_module_of(s));
  Json asset;
  // Asked before the general kind branch, which would otherwise take every main sheet that carries
  // a kind.
  if (is_main_sheet(kind, owner_ref)) {
    if (!readable_image(temp.path(), images)) return failure_reply("三视图主图必须是可读取的图片文件", 400);
    asset = store_main_sheet(s, pid, temp.path(), owner_ref, tag, notes, "[upload_asset]").asset;
  } else if (!kind.empty()) {
    if (is_image_kind(kind)) {
      if (auto refused = refuse_non_image(temp.path(), "上传的文件", images)) return std::move(*refused);
    } else if (auto fault = named_fault_or_head(temp.path(), file->filename, images)) {
      return failure_reply("上传的文件" + *fault + "，未做任何更改", 400);
    } else if (kind == KIND_STORYBOARD_VIDEO) {
      // Reached only when the check above found no fault, so a storyboard video passes two checks
      // and other non-image kinds just the first.
      if (auto f = video_fault_or_head(temp.path(), images)) return failure_reply("上传的文件" + *f + "，未做任何更改", 400);
    }
    asset = s.library.add_pipeline_file_asset(pid, temp.path(), kind, owner_ref, tag, notes);
  } else {
    if (auto fault = named_fault_or_head(temp.path(), file->filename, images))
      return failure_reply("上传的文件" + *fault + "，未做任何更改", 400);
    // Notes come before the tag here, but after it in the pipeline call above. Both are strings,
    // so a swap would compile unnoticed.
    asset = s.library.add_asset(pid, temp.path(), category, subtype, owner_ref, "manual_upload", notes, tag);
  }
  temp.remove();

  // Stays null when recognition was not asked for, or when the stored path is missing or does not
  // resolve; the upload still answers ok.
  Json recognition = nullptr;
  if (recognize_owner && asset.contains("path")) {
    const std::optional<fs::path> stored = inside_assets(s, text_of(asset["path"]));
    if (stored) {
      auto [rec, owner] = recognize(s, pid, jstr(asset, "asset_id"), *stored);
      // The asset was returned before recognition ran, so a recognised owner is copied into the
      // reply here.
      if (owner) asset["owner_ref"] = *owner;
      recognition = std::move(rec);
    }
  }
  Json out = Json::object();
  out["ok"] = true;
  out["asset"] = std::move(asset);
  out["recognition"] = std::move(recognition);
  return web::json_reply(out);
}

web::Reply update_asset(const AssetRouteServices& s, web::Request& req) {
  const Json body = web::json_body_any_type(req);
  web::require_map(body);
  // The id and the path cannot be changed through this route: {"tag": "a", "path": "x"} reaches
  // the library as {"tag": "a"}.
  Json fields = Json::object();
  for (const auto& [key, value] : body.items())
    if (key != "asset_id" && key != "path") fields[key] = value;
  const std::optional<Json> entry = s.library.update_asset(req.param("pid"), req.param("asset_id"), fields);
  if (!entry) return failure_reply("资产不存在", 404);
  return web::json_reply(Json{{"ok", true}, {"asset", *entry}});
}

web::Reply delete_asset(const AssetRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  const std::string& aid = req.param("asset_id");
  // Manual entries are looked for first, as the library does.
  bool manual = false;
  for (const Json& e : s.library.index().load(pid)["assets"])
    if (jget(e, "asset_id") == Json(aid)) manual = true;
  // Read before the delete, because kind, view and state are still needed for the steps around it.
  // A manual entry leaves this empty and so skips the stop, the crop removal and the change
  // notice.
  const std::optional<Json> record = manual ? std::nullopt : s.library.get_asset(pid, aid);
  // Its work stops first, as a redo's does: nothing of it is sent after the delete answers.
  if (record && s.stop) {
    const std::string state = jstr(*record, "state");
    if (state == STATE_QUEUED || state == STATE_GENERATING) s.stop->stop_asset(pid, aid);
  }
  if (!s.library.delete_asset(pid, aid)) return failure_reply("资产不存在", 404);
  if (record) {
    // A main sheet takes its view crops with it.
    if (jstr(*record, "kind") == KIND_CHARACTER_IMAGE && text_of(jget(*record, "view")).empty())
      s.pipeline.cascade_delete_view_crops(pid, aid);
    // Sent after the crops are gone, so listeners that reload do not meet them half removed.
    s.changes.notify_change(pid);
  }
  return web::json_reply(Json{{"ok", true}});
}

// Runs recognition again on an asset already in the library, found by id in the project's list;
// the first match is taken.
web::Reply recognize_asset(const AssetRouteServices& s, web::Request& req) {
  const std::string& pid = req.param("pid");
  const std::string& aid = req.param("asset_id");
  std::optional<Json> entry;
  for (const Json& e : s.library.list_assets(pid))
    if (jget(e, "asset_id") == Json(aid)) {
      entry = e;
      break;
    }
  if (!entry) return failure_reply("资产不存在", 404);
  // The path comes from the stored record, so it is checked before the file is read.
  const std::optional<fs::path> file = inside_project_assets(s, pid, text_of(jget(*entry, "path")));
  if (!file) return failure_reply("路径越界", 403);
  // Just the recognition record is kept; the owner returned beside it is dropped, as this reply
  // carries no asset.
  Json rec = recognize(s, pid, aid, *file).first;
  return web::json_reply(Json{{"ok", true}, {"recognition", std::move(rec)}});
}

web::Reply add_text_asset(const AssetRouteServices& s, web::Request& req) {
  const Json body = web::json_body_any_type(req);
  web::require_map(body);
  const std::string kind = text_field(body, "kind", "misc");
  const std::string text = text_field(body, "text");
  // Refused before the library is called, so an empty text leaves no record behind.
  if (text.empty()) return failure_reply("文本内容为空", 400);
  Json asset = s.library.add_text_asset(req.param("pid"), kind, text_field(body, "owner_ref"),
                                        text_field(body, "tag"), text, text_field(body, "notes"));
  return web::json_reply(Json{{"ok", true}, {"asset", std::move(asset)}});
}

}  // namespace orvane::production::asset_detail_routes
