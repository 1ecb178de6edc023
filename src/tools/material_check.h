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

// Why a file whose first bytes are `head` cannot be of the category ("images", "videos",
// "audios"; any other category takes every file); nothing when it can.
std::optional<std::string> head_problem(const std::string& category, std::string_view head);
// Why a file on disk does not decode as an image ("images") or open as a video ("videos");
// nothing otherwise.
std::optional<std::string> content_problem(const std::string& category, const std::filesystem::path& file,
                                           const ImageOps& images);
// Both checks on a file on disk: its first bytes, then its whole content.
std::optional<std::string> file_problem(const std::string& category, const std::filesystem::path& file,
                                        const ImageOps& images);

// The category a tool input is checked as: the library's category of its name, else the kind
// the run names it by ("video…", "audio…", otherwise an image).
std::string input_category(const std::string& filename, const std::string& kind);

// The same reasons as refusals of an upload ("…，未保存").
std::optional<std::string> head_refusal(const std::string& category, std::string_view head);
std::optional<std::string> content_refusal(const std::string& category, const std::filesystem::path& file,
                                           const ImageOps& images);

}  // namespace orvane::tools
