// The files a finished prompt produced, from its history entry.
#pragma once

#include <string>

#include "base/json.h"

namespace orvane::engine {

// history: the reply of /history/<prompt_id>. Records {type ("image"/"video"), filename,
// subfolder, url} in the order of the output nodes; within a node images before gifs.
// Entries whose file name is not a plain name are left out.
Json collect_output_files(const Json& history, const std::string& prompt_id, const std::string& base_url);

// The engine's address of one of its files: base_url + "/view?filename=…&subfolder=…&type=…",
// each value percent-encoded ("/" kept).
std::string engine_view_url(const std::string& base_url, const std::string& filename, const std::string& subfolder,
                            const std::string& type);

// Whether a file name ends like a video file (.mp4, .webm, .mov, .avi, .mkv, .m4v, any case).
bool is_video_name(const std::string& filename);

}  // namespace orvane::engine
