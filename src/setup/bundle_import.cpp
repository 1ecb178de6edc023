// The bundle routes: a folder the user unpacked, or an archive unpacked beside itself.
#include "setup/bundle_import.h"

#include <system_error>

#include "base/errors.h"
#include "base/fs.h"
#include "setup/setup_wizard.h"

namespace orvane::setup {

namespace sfs = std::filesystem;
using web::json_reply;
using web::Reply;
using web::Request;

namespace {

bool exists(const std::string& p) {
  if (p.empty()) return false;
  std::error_code ec;
  // The error_code form reports a lookup that fails, for example in a folder that may not be
  // searched, as missing instead of throwing out of the route.
  return sfs::exists(path_from(p), ec);
}

Reply refusal(int status, const std::string& message) {
  return json_reply(Json{{"ok", false}, {"message", message}}, status);
}

}  // namespace

Reply SetupWizard::use_bundle_dir(Request& req) {
  const Json body = wizard_body(req);
  const std::string dir = wizard_text(body, "bundle_dir");
  if (dir.empty()) return refusal(400, "请填写整合包解压目录");
  if (!exists(dir)) return refusal(400, "目录不存在: " + dir);
  const std::optional<std::string> root = find_comfyui_root(dir);
  if (!root) return refusal(400, "在目录中未找到 ComfyUI（缺少 main.py）: " + dir);
  const std::optional<std::string> launcher = find_huishi_launcher(dir);
  // The launcher is optional: without one the field holds an empty Json and the reply is still ok.
  // A missing ComfyUI root, by contrast, has already refused the folder above.
  return json_reply(Json{{"ok", true}, {"comfyui_root", *root},
                         {"huishi_launcher", launcher ? Json(*launcher) : Json()},
                         {"message", "整合包目录验证成功"}});
}

Reply SetupWizard::use_bundle_file(Request& req) {
  const Json body = wizard_body(req);
  const std::string file = wizard_text(body, "bundle_file");
  if (file.empty()) return refusal(400, "请选择整合包文件");
  if (!exists(file)) return refusal(400, "文件不存在: " + file);

  // Made absolute so that a bare name such as "b.zip" still has a parent folder to unpack into.
  const sfs::path archive = sfs::absolute(path_from(file));
  const std::string filename = path_str(archive.filename());
  // The last dot decides: "pack.v2.zip" gives the extension ".zip" and the stem "pack.v2". A name
  // without a dot has an empty extension, which archive_kind refuses below.
  const size_t dot = filename.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : filename.substr(dot);
  const std::string stem = dot == std::string::npos ? filename : filename.substr(0, dot);
  const std::optional<ArchiveKind> kind = archive_kind(ext);
  // The stem becomes the name of the target folder, so it is checked before it is joined to the
  // parent path.
  if (!kind || !is_plain_name(stem)) return refusal(400, "不支持的文件格式: " + ext);
  // Always beside the archive.
  const sfs::path target = archive.parent_path() / path_from(stem);
  try {
    unpack_archive(archive, target, *kind, options_.limits);
    const std::string extract_dir = path_str(target);
    const std::optional<std::string> root = find_comfyui_root(extract_dir);
    // The unpack has succeeded by this point, so the folder stays on disk although the reply is a
    // refusal; its path is in the message for the user to look into.
    if (!root) return refusal(400, "解压成功但未找到 ComfyUI（缺少 main.py）: " + extract_dir);
    const std::optional<std::string> launcher = find_huishi_launcher(extract_dir);
    return json_reply(Json{{"ok", true}, {"comfyui_root", *root},
                           {"huishi_launcher", launcher ? Json(*launcher) : Json()},
                           {"extract_dir", extract_dir}, {"message", "整合包解压并验证成功"}});
  } catch (const std::exception& e) {
    // unpack_archive reports a failure by throwing, and its text is passed on as the reason.
    // Entries placed before the failure remain in the target.
    return refusal(500, std::string("解压失败: ") + e.what());
  }
}

}  // namespace orvane::setup
