// Unpacking a ComfyUI bundle archive into a folder. An archive is untrusted input:
//   - entry names become relative paths of plain names inside the folder;
//   - every file is written under a temporary name beside its target, then renamed over it;
//   - no folder on the way is a link (each is opened without following links, from the
//     target down); a link entry is made only when it points inside, else skipped with a
//     "[setup_wizard]" line;
//   - the entry count, the depth of a path and the unpacked size are limited, against the
//     archive's directory before anything is written and again while writing: every folder
//     made counts as an entry and is charged to the size;
//   - an entry whose data fail their check (a CRC) fails the unpack, its temporary removed;
//   - an entry name that cannot be read as UTF-8 is kept with its bad bytes as U+FFFD (zip),
//     or the entry is skipped with a line.
// Zip, 7z and RAR (4 and 5) archives are read in this process through libarchive: the
// directory is read once for the limits, then every entry is streamed into place.
// Failures throw; the text of the failure is the reason to show after "解压失败: ".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::setup {

struct UnpackLimits {
  uint64_t max_entries = 300000;              // entries, and folders made
  uint64_t max_depth = 64;                    // names in one entry path
  uint64_t max_bytes = 256ull << 30;          // unpacked size
  uint64_t free_space_reserve = 1ull << 30;   // left free on the target's file system
};

// Temporary names of the files and links being written.
inline constexpr std::string_view UNPACK_TEMP_PREFIX = ".unpack-";
bool is_unpack_temp_name(std::string_view name);

// An entry name as plain names: "\" separates too, a drive ("C:"), leading "/", "." and
// ".." are dropped; empty when nothing remains.
std::vector<std::string> confined_entry_parts(std::string_view name);
// Whether a link in the folder `dir_parts` (below the target) with this target text points
// inside the target: relative, ".." only at the front and never above the target.
bool link_stays_inside(const std::vector<std::string>& dir_parts, std::string_view link_target);
// A zip entry name's bytes as UTF-8: as they are when flagged UTF-8, else read as GBK (names
// from Chinese Windows); bytes that are no GBK either are kept when they are UTF-8, else
// their bad bytes become U+FFFD.
std::string decode_zip_name(std::string_view raw, bool utf8_flag);

enum class ArchiveKind { zip, sevenzip, rar };
// The kind of an archive by its last extension (".zip", ".7z", ".rar", in any letter case).
std::optional<ArchiveKind> archive_kind(std::string_view ext);

// Unpacks every entry of the archive below target (made when missing; files of the same
// names are replaced).
void unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& target, ArchiveKind kind,
                    const UnpackLimits& limits = {});

}  // namespace orvane::setup
