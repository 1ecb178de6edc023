// ComfyUI client: image upload and the check of the engine's stored copy.
#include "engine/comfyui_client.h"

#include <algorithm>
#include <chrono>
#include <fstream>

#include <openssl/evp.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "engine/comfyui_client_detail.h"
#include "engine/comfyui_transport.h"

namespace orvane::engine {

using namespace detail;

namespace {

// Sends a local image to the engine as a multipart post and returns the name the engine stored it
// under. The file is hashed first, as the full digest decides whether its plain name can be used
// or must be made distinct. The bytes are then read whole and posted, and the name in the reply is
// used to find the stored copy under the engine's input folder. That copy is hashed too, and the
// comparison goes only to the log. The names given out are shared by all uploads of one client,
// under a mutex.
std::string sha256_hex_of_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw OSError("无法读取文件: " + path_str(p));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(65536);
  // The last read hits the end and fails the stream but may still deliver bytes, so the count is
  // used before the loop tests again: 70000 bytes come as 65536, then 4464.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = in.gcount();
    if (n > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return to_hex(md, len);
}

}  // namespace

// The first path to use a file name owns it. If a/cat.png came first, b/cat.png with other content
// and a digest starting 1234abcd becomes cat_1234abcd.png.
std::string ComfyUIClient::upload_name_for(const std::filesystem::path& file_path,
                                           const std::string& digest) {
  std::string base = path_str(file_path.filename());
  std::error_code ec;
  // Different spellings of one path must give the same key, or a file would be taken for its own
  // rival.
  auto canon = std::filesystem::weakly_canonical(file_path, ec);
  std::string key_path = path_str(ec ? std::filesystem::absolute(file_path) : canon);
  // Held over both lookup and insert, so two threads cannot each claim the same free name.
  std::lock_guard<std::mutex> lock(upload_mutex_);
  auto it = upload_names_.find(base);
  if (it == upload_names_.end()) {
    upload_names_[base] = {key_path, digest};
    return base;
  }
  if (it->second.first == key_path) {
    it->second.second = digest;
    return base;
  }
  // Equal content can share the name; the entry keeps its first path.
  if (it->second.second == digest) return base;
  // Another file under the same name: keep both apart on the engine.
  auto stem = path_str(file_path.stem());
  auto ext = path_str(file_path.extension());
  return stem + "_" + digest.substr(0, 8) + ext;
}

std::string ComfyUIClient::upload_image(const std::filesystem::path& file_path, bool overwrite) {
  std::string local_name = path_str(file_path.filename());
  uintmax_t size = 0;
  std::string digest_full;
  std::error_code ec;
  if (std::filesystem::is_regular_file(file_path, ec)) {
    size = std::filesystem::file_size(file_path, ec);
    if (ec) size = 0;
    try {
      digest_full = sha256_hex_of_file(file_path);
    } catch (...) {
      // A failed hash does not end the upload: the file then goes out under its plain name, and
      // the read below raises the error if it cannot be opened.
      digest_full.clear();
    }
  }
  std::string digest = digest_full.substr(0, std::min<size_t>(16, digest_full.size()));
  log_line("[comfyui] upload_image 开始: " + path_str(file_path));
  log_line("[comfyui]   源文件: size=" + std::to_string(size) + ", sha256=" + digest +
           ", overwrite=" + (overwrite ? "True" : "False"));

  std::string content;
  {
    std::ifstream in(file_path, std::ios::binary);
    if (!in || !std::filesystem::is_regular_file(file_path, ec)) {
      if (!std::filesystem::exists(file_path, ec))
        throw FileNotFoundError("[Errno 2] No such file or directory: '" + path_str(file_path) + "'");
      if (std::filesystem::is_directory(file_path, ec))
        throw IsADirectoryError("[Errno 21] Is a directory: '" + path_str(file_path) + "'");
      throw OSError("无法读取文件: " + path_str(file_path));
    }
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string part_name = digest_full.empty() ? local_name : upload_name_for(file_path, digest_full);

  std::vector<MultipartPart> parts = {
      {"image", content, part_name},
      {"overwrite", overwrite ? "true" : "false", ""},
  };
  auto r = transport_->post_multipart("/upload/image", parts, 60);
  if (r.status >= 400) throw EngineHttpError(r.status);
  Json reply = engine_json(r, "/upload/image");
  // The engine may store the file under another name than the one sent, so its answer wins.
  std::string name = reply.is_object() && reply.contains("name") ? py::str(reply["name"]) : part_name;
  std::string subfolder =
      reply.is_object() && reply.contains("subfolder") ? py::str(reply["subfolder"]) : "";
  std::string type = reply.is_object() && reply.contains("type") ? py::str(reply["type"]) : "";
  log_line("[comfyui]   上传响应: name=" + name + ", subfolder=" + subfolder + ", type=" + type);

  try {
    // The name comes from the engine: look only inside the input folder.
    auto stored = safe_join(comfyui_root_.get() / "input", name);
    if (!std::filesystem::is_regular_file(stored)) {
      log_line("[comfyui]   ⚠ ComfyUI端文件不存在: " + path_str(stored));
    } else {
      auto ssize = std::filesystem::file_size(stored);
      // Cut to 16 characters like the local digest, or the two could never be equal.
      std::string sdigest = sha256_hex_of_file(stored).substr(0, 16);
      auto mtime = std::filesystem::last_write_time(stored);
      auto sys = std::chrono::file_clock::to_sys(mtime);
      double ts = std::chrono::duration<double>(sys.time_since_epoch()).count();
      std::string mark = sdigest == digest ? "✅匹配" : "❌不匹配!!!";
      log_line("[comfyui]   ComfyUI端验证: size=" + std::to_string(ssize) + ", hash=" + sdigest +
               ", mtime=" + local_time("%H:%M:%S", ts) + " " + mark);
    }
  } catch (const std::exception& e) {
    log_line(std::string("[comfyui]   ComfyUI端验证异常(可忽略): ") + e.what());
  }
  return name;
}
}  // namespace orvane::engine
