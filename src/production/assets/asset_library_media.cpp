// Media files of pipeline assets: downloads of engine outputs and media replaced by hand.
#include "base/errors.h"
#include "base/url.h"
#include "base/fs.h"
#include "base/image.h"
#include "base/log.h"
#include "base/media_check.h"
#include "base/utf8.h"
#include "production/assets/asset_library.h"
#include "production/assets/asset_library_detail.h"

namespace orvane::production {

using namespace asset_detail;

// Brings media files into a project's pipeline folder, either fetched from the engine or copied
// from a file given by hand. A fetch goes straight to its final name, or, when the caller passes a
// land callback, to a waiting name that land_fetched renames while the record is being updated.
// The project may be deleted during a fetch, so its existence is asked before, during and after
// it; an empty pid counts as existing. Refused and failed downloads come back as a SavedMedia with
// an error text, while bad names, a missing engine and folder failures throw.
bool AssetLibrary::project_exists(const std::string& pid) const {
  if (pid.empty()) return true;
  std::error_code ec;
  return fs::is_directory(index_.project_dir(pid), ec);
}

// Without land the index is not touched, and the caller has to record the returned path itself.
SavedMedia AssetLibrary::save_media_from_url(const std::string& pid, const std::string& asset_id,
                                             const std::string& file_url, const std::string& media_type,
                                             const std::string& kind, CancelFlag* cancel,
                                             std::optional<uint64_t> length, const LandFn& land) {
  // Taken from media_type alone, not from the address. Asset a1 of kind k lands in
  // pipeline/k/a1.mp4 for video and in pipeline/k/a1.png for anything else.
  const std::string ext = media_type == "video" ? ".mp4" : ".png";
  // Both names become path components below, so they are checked before any path is built.
  check_plain(asset_id, "资产ID");
  if (!kind.empty()) check_plain(kind, "资产类型");
  const fs::path root = project_assets_dir(pid);
  const fs::path dir = root / "pipeline" / (kind.empty() ? std::string("pipeline") : kind);
  if (!engine_) throw ImportError("引擎未接入资产库");

  // Only the engine's own address; no redirect is followed.
  const std::optional<UrlParts> engine = parse_plain_http_url(engine_->base_url());
  const std::optional<UrlParts> url = parse_plain_http_url(file_url);
  if (!engine || !url || url->scheme != engine->scheme || url->host != engine->host || url->port != engine->port)
    return {std::nullopt, "拒绝下载: 不是引擎地址上的 http(s) 地址: " + file_url, true};
  if (!project_exists(pid)) return {std::nullopt, "项目已删除，未保存"};
  if (cancel && cancel->cancelled()) return {std::nullopt, "下载已取消"};

  // Folders made here are taken away again when nothing is kept in them.
  std::vector<fs::path> made;
  // Parents come first because create_directory makes a single level. A root whose own parent is
  // gone therefore fails instead of being rebuilt.
  for (fs::path d : {root, root / "pipeline", dir}) {
    std::error_code ec;
    if (fs::is_directory(d, ec)) continue;
    fs::create_directory(d, ec);
    if (ec) throw_worded<OSError>("无法创建文件夹 " + path_str(d.filename()) + "：" + os_reason(ec.value()));
    made.push_back(d);
  }
  const fs::path dest = dir / (asset_id + ext);
  // Under a claim the file waits beside its target until the record takes it.
  const fs::path fetched = land ? write_temporary_path(dest) : dest;

  engine::FetchLimits limits = limits_;
  // The comparison above saw only file_url; a redirect could lead to a host it never compared.
  limits.max_redirects = 0;
  engine::FetchRequest request;
  request.url = file_url;
  request.length = length;
  // One stop serves two reasons; which of them it was is asked again once the fetch has ended.
  request.stop = [this, &pid, cancel] { return (cancel && cancel->cancelled()) || !project_exists(pid); };
  const ImageOps images(image_module_.empty() ? image_module_path() : image_module_);
  const bool video = media_type == "video";
  // Returns the reason not to keep the file, or nullopt to accept it.
  const engine::FetchCheck check = [&](const fs::path& part) {
    // Without the image module nothing can be decoded: what the head tells is checked.
    std::optional<std::string> fault = video ? video_fault_or_head(part, images) : image_fault_or_head(part, images);
    if (fault) return std::optional<std::string>("ComfyUI 返回的" + *fault + "，未保存");
    // A project deleted meanwhile gets no file.
    if (!project_exists(pid)) return std::optional<std::string>("项目已删除，未保存");
    return fault;
  };
  // Under a claim the file is fetched into its waiting place itself.
  const engine::FetchOutcome got = engine::fetch_to_file(request, fetched, limits, check, static_cast<bool>(land));
  if (got.ok() && !land) return {slashes(path_str(dest)), std::nullopt, false, false, got.declared};
  if (got.ok()) return land_fetched(pid, asset_id, fetched, dest, land, got.declared);

  // Only the file's own answer tells its length.
  SavedMedia out{std::nullopt, got.error, got.lasting(), engine::disk_full(got.os_error),
                 got.status == 200 ? got.declared : std::nullopt};
  out.gone = got.status == 404;
  // A cancel or a deleted project replaces the transport's own error, and a short answer is worded
  // with its byte counts only when neither applies.
  if (got.end == engine::FetchEnd::Stopped)
    out.error = cancel && cancel->cancelled() ? "下载已取消" : "项目已删除，未保存";
  else if (!project_exists(pid))
    out.error = "项目已删除，未保存";
  else if (got.fault == engine::FetchFault::Short)
    out.error = "ComfyUI 返回的内容不完整（收到 " + std::to_string(got.bytes) + " / " +
                std::to_string(got.declared.value_or(0)) + " 字节），未保存";
  // Children go before their parents, since a folder that still holds another cannot be removed.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    std::error_code ec;
    fs::remove(*it, ec);  // only an empty one goes
  }
  return out;
}

SavedMedia AssetLibrary::land_fetched(const std::string& pid, const std::string& asset_id, const fs::path& fetched,
                                      const fs::path& dest, const LandFn& land, std::optional<uint64_t> declared) {
  // Tells the two failures apart: set when the rename failed, empty when the record was not found
  // or land refused it.
  std::optional<std::string> move_error;
  bool landed = false;
  try {
    // The file is put in place while the record waits for it alone: the rest of the index is
    // read and changed meanwhile.
    landed = index_.update_record_around(
        pid, asset_id,
        [&](Json& r) {
          // land is given the final path, not the waiting one.
          if (!land(r, slashes(path_str(dest)))) return false;
          forget_prompt_change(r);
          return true;
        },
        [&] {
          std::error_code ec;
          // An existing file at dest is replaced.
          fs::rename(fetched, dest, ec);
          if (ec) move_error = "写入失败: " + os_reason(ec.value());
          return !ec;
        });
  } catch (...) {
    // If the rename has already happened, nothing is left under the waiting name and this does
    // nothing.
    std::error_code ec;
    fs::remove(fetched, ec);
    throw;
  }
  if (landed) return {slashes(path_str(dest)), std::nullopt, false, false, declared};
  std::error_code ec;
  fs::remove(fetched, ec);
  if (move_error) return {std::nullopt, move_error, true, false, declared};
  SavedMedia out{std::nullopt, "资产记录已不属于这个任务，未保存", true, false, declared};
  // Marks the refusal by the record, which otherwise looks like a failed move.
  out.moved_on = true;
  return out;
}

std::optional<Json> AssetLibrary::replace_media(const std::string& pid, const std::string& asset_id,
                                                const fs::path& file_path) {
  // An unknown asset ends here, before a folder is made or a file copied.
  if (!get_asset(pid, asset_id)) return std::nullopt;
  check_plain(asset_id, "资产ID");
  std::string ext = extension_of(path_str(file_path));
  if (ext.empty()) ext = ".png";
  const fs::path dir = project_assets_dir(pid) / "pipeline";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw_worded<OSError>("无法创建文件夹 " + path_str(dir.filename()) + "：" + os_reason(ec.value()));
  // Directly in the pipeline folder, without the folder per kind that downloads use.
  const fs::path dest = dir / (asset_id + ext);
  // Copied before the index changes, so the record does not name a file that is still to be
  // written.
  copy_with_times(file_path, dest);

  std::optional<Json> result;
  index_.update(pid, [&](Json& idx) {
    Json& list = idx["pipeline_assets"];
    if (!list.is_array()) throw TypeError("索引的 pipeline_assets 不是列表");
    for (Json& r : list) {
      const Json& id = require(r, "asset_id");
      // Only the first record with this id is changed; the return below ends the search.
      if (!id.is_string() || id.get_ref<const std::string&>() != asset_id) continue;
      r["media_path"] = slashes(path_str(dest));
      r["media_type"] = is_video_ext(ext) ? "video" : "image";
      forget_prompt_change(r);
      r["updated_at"] = now_text();
      result = r;
      return true;
    }
    return false;
  });
  return result;
}

// Only builds the path, creating and checking nothing: v7 gives pipeline/tail_frames/v7_tail.png.
fs::path tail_frame_path(const AssetLibrary& library, const std::string& pid, const std::string& video_asset_id) {
  return library.project_assets_dir(pid) / "pipeline" / "tail_frames" / path_from(video_asset_id + "_tail.png");
}

}  // namespace orvane::production
