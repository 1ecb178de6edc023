// The ZIP of clips, through libzip: deflate, the files' times, UTF-8 names, ZIP64 as needed.
#include <zip.h>

#include <set>
#include <string>
#include <system_error>

#include "base/errors.h"
#include "base/fs.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "production/exports.h"
#include "production/exports_detail.h"

namespace orvane::production {

namespace {

// Packs clip files into one ZIP and reports the outcome as a JSON object with ok, output and
// error. Each entry's name is made plain, its path checked against the media roots, and the name
// made unique before Archive queues the file. Queuing only registers the file: its bytes are read
// when the archive is closed, so the clips must stay in place until then. Output goes to a part
// file that is committed once the archive is complete.
std::string text(const Json& v) { return v.is_string() ? v.get<std::string>() : py::str(v); }

// A plain file name: no separators, ":" or control characters, no leading dot.
std::string plain_entry_name(const std::string& raw) {
  // Replacement works on code points and keeps the length: "../a.mp4" first becomes ".._a.mp4",
  // then its leading dots turn into "___a.mp4".
  std::u32string out;
  for (char32_t c : utf8::decode(raw)) {
    const bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0);
    out.push_back(control || c == U'/' || c == U'\\' || c == U':' ? U'_' : c);
  }
  for (char32_t& c : out) {
    if (c != U'.') break;
    c = U'_';
  }
  return out.empty() ? "_" : utf8::encode(out);
}

// The name, or with " (2)", " (3)" ... before its extension when taken (case ignored).
std::string unique_name(const std::string& name, std::set<std::string>& taken) {
  // `taken` holds lower-case names, and insert both tests and reserves one. Every retry starts
  // from the original stem, so suffixes don't pile up: a third "a.mp4" becomes "a (3).mp4".
  std::string candidate = name;
  const std::string ext = detail::extension_of(name);
  const std::string stem = name.substr(0, name.size() - ext.size());
  for (int n = 2; !taken.insert(utf8::lower(candidate)).second; ++n)
    candidate = stem + " (" + std::to_string(n) + ")" + ext;
  return candidate;
}

std::string zip_message(zip_t* za) { return std::string("ZIP 写入失败: ") + zip_strerror(za); }

// The end record of an archive without entries (libzip writes no file for one).
const char EMPTY_ZIP[22] = {'P', 'K', 5, 6};

// Owns the libzip handle. While za_ is set the destructor discards the archive, so an exception
// during packing writes nothing; copying is deleted because two owners would discard one handle.
class Archive {
 public:
  explicit Archive(const fs::path& path) {
    int err = 0;
    za_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za_) {
      zip_error_t e;
      zip_error_init_with_code(&e, err);
      // The text is copied before zip_error_fini releases the error it belongs to.
      std::string msg = std::string("ZIP 创建失败: ") + zip_error_strerror(&e);
      zip_error_fini(&e);
      throw OSError(msg);
    }
  }
  ~Archive() {
    if (za_) zip_discard(za_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // The file is read when the archive is closed.
  void add(const fs::path& file, const std::string& name) {
    zip_source_t* src = zip_source_file(za_, file.c_str(), 0, -1);
    if (!src) throw OSError(zip_message(za_));
    const zip_int64_t idx = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    // libzip takes over the source only when the add succeeds, so it is freed here on failure but
    // not after the later compression error.
    if (idx < 0) {
      zip_source_free(src);
      throw OSError(zip_message(za_));
    }
    if (zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0)
      throw OSError(zip_message(za_));
    ++entries_;
  }
  size_t entries() const { return entries_; }
  void close() {
    // A failed zip_close leaves the handle open; za_ stays set and the destructor discards it.
    if (zip_close(za_) != 0) throw OSError(zip_message(za_));
    za_ = nullptr;
  }
  void discard() {
    zip_discard(za_);
    za_ = nullptr;
  }

 private:
  zip_t* za_ = nullptr;
  size_t entries_ = 0;
};

}  // namespace

Json VideoConcatenator::make_videos_zip(const Json& video_entries, const std::string& output_path,
                                        const StatusFn& on_status) const {
  auto failure = [](const std::string& error) { return Json{{"ok", false}, {"output", ""}, {"error", error}}; };
  if (!video_entries.is_array() || video_entries.empty()) return failure("无视频可打包");
  const StatusFn log = detail::reporter(on_status);
  const fs::path out = path_from(output_path);
  detail::make_parent(out);
  try {
    log("📦 正在打包 " + std::to_string(video_entries.size()) + " 个视频为 ZIP...");
    // Declared before the archive, so on an exception the archive is discarded first and the part
    // folder goes after it.
    detail::PartFolder part(out);
    Archive archive(part.file());
    std::set<std::string> taken;
    for (const Json& entry : video_entries) {
      const Json& media = jget(entry, "media_path");
      const std::string media_path = media.is_null() ? "" : text(media);
      const Json& given = jget(entry, "zip_name");
      const std::string raw = entry.is_object() && entry.contains("zip_name")
                                  ? text(given)
                                  : path_from(media_path).filename().string();
      const std::string name = plain_entry_name(raw);
      if (!detail::file_inside(path_from(media_path), settings_.media_roots)) {
        log("⚠ 跳过不存在的文件: " + name);
        continue;
      }
      // Names are reserved only after the path check, so a skipped clip doesn't push a later one
      // to " (2)".
      const std::string stored = unique_name(name, taken);
      archive.add(path_from(media_path), stored);
      log("  ✓ " + stored);
    }
    if (archive.entries() == 0) {
      archive.discard();
      // The explicit size matters: the array holds zero bytes and has no terminator.
      atomic_write(part.file(), std::string_view(EMPTY_ZIP, sizeof EMPTY_ZIP));
    } else {
      archive.close();
    }
    part.commit();
    const double mb = static_cast<double>(fs::file_size(out)) / 1048576.0;
    log("✅ ZIP 打包完成: " + detail::one_decimal(mb) + "MB");
    return {{"ok", true}, {"output", output_path}, {"error", ""}};
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

}  // namespace orvane::production
