// The ZIP of clips: entries deflated side by side, written in the given order.
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "production/exports/deflate_zip.h"
#include "production/exports/exports.h"
#include "production/exports/exports_detail.h"

namespace orvane::production {

namespace {

// Entries come as free JSON, so a value that is not a string, such as a number, is turned into
// text instead of throwing.
std::string text(const Json& v) { return v.is_string() ? v.get<std::string>() : py::str(v); }

// A plain file name: no separators, ":" or control characters, no leading dot.
std::string plain_entry_name(const std::string& raw) {
  // Works on code points, so characters outside ASCII stay whole. "../a" first becomes ".._a" and
  // then "___a", which cannot lead out of the folder it is unpacked into.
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
  // The insert both tests and reserves the name in lower case. After "A.mp4", the name "a.mp4" is
  // refused and becomes "a (2).mp4", so the entries do not collide on a file system that ignores
  // case.
  std::string candidate = name;
  const std::string ext = detail::extension_of(name);
  const std::string stem = name.substr(0, name.size() - ext.size());
  for (int n = 2; !taken.insert(utf8::lower(candidate)).second; ++n)
    candidate = stem + " (" + std::to_string(n) + ")" + ext;
  return candidate;
}

}  // namespace

// Packs the entries in two passes, queueing first and writing second, and skips files that are
// missing or outside the media roots. Errors inside the try come back as a record; here it has no
// "method" key.
Json VideoConcatenator::make_videos_zip(const Json& video_entries, const std::string& output_path,
                                        const StatusFn& on_status) const {
  auto failure = [](const std::string& error) { return Json{{"ok", false}, {"output", ""}, {"error", error}}; };
  if (!video_entries.is_array() || video_entries.empty()) return failure("无视频可打包");
  const StatusFn log = detail::reporter(on_status);
  const fs::path out = path_from(output_path);
  detail::make_parent(out);
  try {
    log("📦 正在打包 " + std::to_string(video_entries.size()) + " 个视频为 ZIP...");
    // Declared before the archive, so the archive is destroyed first, while the folder with its
    // spill files still exists.
    detail::PartFolder part(out);
    DeflateZipOptions options;
    options.spill_dir = part.dir();
    DeflateZip archive(part.file(), options);
    // Every present file is queued first, so that the compression runs ahead of the lines.
    std::vector<std::optional<std::string>> stored;  // none: skipped, under its entry name
    // Holds one name per entry, like stored, so that the second loop can name the skipped ones
    // too.
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const Json& entry : video_entries) {
      const Json& media = jget(entry, "media_path");
      const std::string media_path = media.is_null() ? "" : text(media);
      const Json& given = jget(entry, "zip_name");
      // A zip_name that is present wins even when it is empty, and then becomes "_". Only without
      // the key is the media file's own name used.
      const std::string raw = entry.is_object() && entry.contains("zip_name")
                                  ? text(given)
                                  : path_from(media_path).filename().string();
      names.push_back(plain_entry_name(raw));
      if (!detail::file_inside(path_from(media_path), settings_.media_roots)) {
        // A skipped entry does not reserve its name, so a later file of the same name gets no
        // number.
        stored.emplace_back();
        continue;
      }
      stored.push_back(unique_name(names.back(), taken));
      archive.add(path_from(media_path), *stored.back());
    }
    for (size_t i = 0; i < stored.size(); ++i) {
      if (!stored[i]) {
        log("⚠ 跳过不存在的文件: " + names[i]);
        continue;
      }
      // One call for each file added, in the same order, which keeps the log lines in step with
      // the entries.
      archive.write_next();
      log("  ✓ " + *stored[i]);
    }
    // The archive has to be finished before commit moves the file to its target.
    archive.close();
    part.commit();
    const double mb = static_cast<double>(fs::file_size(out)) / 1048576.0;
    log("✅ ZIP 打包完成: " + py::fixed(mb, 1) + "MB");
    return {{"ok", true}, {"output", output_path}, {"error", ""}};
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

}  // namespace orvane::production
