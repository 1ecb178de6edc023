// Whether an uploaded material is what its category says: its first bytes carry a signature of
// the category (checked while the upload is read, so a wrong file is refused early), and the
// whole file then decodes (an image) or opens (a video). The refusals are the user's texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {
class ImageOps;
}

namespace orvane::tools {

// The size limit of a material upload when the setting gives none: 4 GiB.
inline constexpr uint64_t kMaterialUploadLimitDefault = 4ull << 30;

// The refusal for a file whose first bytes cannot begin a file of the category ("images",
// "videos", "audios"; any other category takes every file); nothing when they can.
std::optional<std::string> head_refusal(const std::string& category, std::string_view head);
// The refusal for a received file that does not decode as an image ("images") or open as a
// video ("videos"); nothing otherwise.
std::optional<std::string> content_refusal(const std::string& category, const std::filesystem::path& file,
                                           const ImageOps& images);

}  // namespace orvane::tools
