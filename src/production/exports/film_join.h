// The join of the final film from the shots' clips: the shots without a confirmed clip named
// and the join refused, or, on the user's word, their new clips confirmed or their earlier
// clips used; the join itself one at a time per project, and the record of what the film holds
// (written by the join, read for the pages).
// Its events go to `push`: status lines, then missing / error or result, and done last.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/json.h"

namespace orvane {
class ProjectStore;
}

namespace orvane::production {

class AssetLibrary;
class VideoConcatenator;

// The record of the last join beside the project's files.
std::filesystem::path film_record_path(const ProjectStore& store, const std::string& pid);

// The record of the last join ({film, video_count, duration_sec, shots, made_at}) with
// `changed`: the shots whose clip changed after `film` (the joined video) was written. Null
// when there is no record, the film is gone or the record describes another file.
Json read_film_record(const ProjectStore& store, AssetLibrary& library, const VideoConcatenator& videos,
                      const std::string& pid, const std::filesystem::path& film);

struct FilmJoinParts {
  const ProjectStore& store;
  AssetLibrary& library;
  const VideoConcatenator& videos;
  Clock& clock;
  std::mutex& join_lock;  // the project's: a second join waits for the first
};

// `missing` "confirm" confirms the shots' new clips first, "earlier" uses a shot's earlier
// clip where it has no confirmed one, "" refuses a film with shots missing.
void join_final_film(const FilmJoinParts& parts, const std::string& pid, const std::string& output,
                     const std::function<void(const Json&)>& push, const std::string& missing);

}  // namespace orvane::production
