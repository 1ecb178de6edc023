// The upload history of a project's outlines and the guard against uploading an earlier
// episode again.
#include <openssl/evp.h>

#include <memory>

#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/project_store.h"
#include "stages/outline_import/outline_import_detail.h"
#include "stages/outline_import/outline_upload.h"

namespace orvane::stages {

namespace {

// Keeps a bounded list of past uploads in the project's metadata and looks a new upload up in it
// by content hash. The fingerprint is made first, compared with the stored entries, and then
// appended by the recording step. The comparison has to see the history as it stood before the
// upload is appended, since a match with the newest entry is let through. An empty fingerprint
// stands for a failed hash and turns both the check and the recording into no-ops.
constexpr const char* kTag = "[upload_prompt_doc] ";

// Lets the unique_ptr free the context on each way out, including the throw below.
struct DigestCloser {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string sha256_hex(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, DigestCloser> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The null test comes first, so the digest calls run only on a real context. Any step that does
  // not return 1 ends in the throw, and len then never reaches to_hex.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
    throw RuntimeError("SHA-256 计算失败");
  return to_hex(digest, len);
}

// len(value or []): entries of a list or map, characters of a text.
size_t count_entries(const Json& value) { return truthy(value) ? outline_detail::length(value) : 0; }

}  // namespace

std::string outline_fingerprint(const Json& po_data) {
  try {
    DumpOptions o;
    // Sorted keys make the fingerprint independent of the order in which a map's keys were
    // written; the order of list items still counts.
    o.sort_keys = true;
    o.ensure_ascii = false;
    return sha256_hex(dumps(po_data, o));
  } catch (const std::exception&) {
    // A failed dump or hash is not passed on as an error; callers see an empty fingerprint.
    return "";
  }
}

std::pair<bool, std::string> check_old_episode_reupload(ProjectStore& store, const std::string& pid,
                                                        const std::string& fp) {
  if (fp.empty()) return {false, ""};
  Json history = Json::array();
  try {
    // Metadata that cannot be read, or a history that is not a list, counts as no history, so the
    // check never blocks an upload for that reason.
    const Json meta = store.get_meta(pid);
    const Json& h = jget(meta, "outline_upload_history");
    if (h.is_array()) history = h;
  } catch (const std::exception&) {
  }
  if (history.size() < 2) return {false, ""};
  auto fp_of = [](const Json& entry) { return jget(entry, "fp"); };
  // Uploading the newest content again is a redo of the current episode and passes, even if the
  // same content also stands further back. With history A, B, A an upload of A passes; with A, B
  // it is reported as upload 1.
  if (fp_of(history.back()) == fp) return {false, ""};
  // Stops before the newest entry, which was ruled out above. The number shown is the position in
  // the kept list, so it shifts once old entries have been dropped.
  for (size_t i = 0; i + 1 < history.size(); ++i) {
    const Json& entry = history[i];
    if (fp_of(entry) != fp) continue;
    const std::string ts = entry.is_object() && entry.contains("ts") ? py::str(entry["ts"]) : "未知时间";
    return {true, "⚠ 检测到本次上传内容与历史第" + std::to_string(i + 1) + "次上传（" + ts +
                      "）完全相同，疑似误选了旧集的总纲文件。\n\n"
                      "续传模式会用新集内容整体替换当前集，导致当前集已生成的分镜和视频被清空、项目回退到旧集状态。\n\n"
                      "如需重做当前集：请直接重新上传当前集文件（内容应有修改）；\n"
                      "如确要重做旧集：请新建项目单独制作，避免影响当前进度。"};
  }
  return {false, ""};
}

void record_outline_upload(ProjectStore& store, const std::string& pid, const std::string& fp,
                           const std::string& mode, const Json& po_data) {
  if (fp.empty()) return;
  // Recording is a side task: any failure, from counting entries to writing the metadata, is
  // logged and swallowed so that the upload goes on.
  try {
    Json entry = Json::object();
    entry["ts"] = local_time("%Y-%m-%d %H:%M:%S");
    entry["fp"] = fp;
    entry["mode"] = mode;
    entry["characters"] = count_entries(jget(po_data, "characters"));
    const Json& storyboard = jget(po_data, "storyboard");
    if (truthy(storyboard) && !storyboard.is_object())
      throw AttributeError(std::string("'") + outline_detail::type_name(storyboard) + "' object has no attribute 'get'");
    entry["shots"] = count_entries(jget(storyboard, "shots"));
    size_t kept = 0;
    store.update_meta(pid, [&](Json& meta) {
      if (!meta.is_object()) throw TypeError("项目元数据不是映射");
      Json history = truthy(jget(meta, "outline_upload_history")) ? meta["outline_upload_history"] : Json::array();
      if (!history.is_array())
        throw AttributeError(std::string("'") + outline_detail::type_name(history) +
                             "' object has no attribute 'append'");
      history.push_back(std::move(entry));
      // The list grows at the back and is cut at the front, so the oldest entries go first and
      // back() stays the latest upload.
      if (history.size() > kUploadHistoryKeep)
        history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - kUploadHistoryKeep));
      // Read before the list is moved into the metadata, since the log line needs it afterwards.
      kept = history.size();
      meta["outline_upload_history"] = std::move(history);
    });
    log_line(std::string(kTag) + "V2.4.3 已记录总纲上传历史 (第" + std::to_string(kept) + "条, mode=" + mode + ")");
  } catch (const std::exception& e) {
    log_line(std::string(kTag) + "记录上传历史失败（不影响上传）: " + e.what());
  }
}

}  // namespace orvane::stages
