// Exports of a project.
//   Documents: the Markdown production document of everything confirmed, the final delivery
//   document (confirmed clips in shot order, then the production document) and a rough
//   plain-text form of such Markdown.
//   Videos: the newest clip of every shot (status overview, confirmed export list), FFmpeg
//   location and probing, the join of clips into one file (concat demuxer with stream copy,
//   re-encoding to H.264/AAC otherwise) and the ZIP of clips.
// Joined videos and archives are written inside a private folder beside the target and
// renamed onto it only when complete, so the target is absent, the earlier file or the new
// one; a killed run's folder is removed by the next run for that target.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/callbacks.h"
#include "base/clock.h"
#include "base/json.h"

namespace orvane {
class ProjectStore;
}

namespace orvane::production {

class AssetLibrary;
namespace detail {
class PartFolder;
}

// ---------------------------------------------------------------------------
// Documents

// The value under key unless the record is not a map, the key is absent, or the value is
// null or ""; then def.
Json safe(const Json& obj, std::string_view key, const Json& def = "—");
// A map as it is; a list or null as {} silently; any other value as {} with a warning line.
Json ensure_dict(const Json& data, const std::string& name = "");
// "[start-end s] speaker：line" parts (timing only when both are set) joined with "；".
std::string dialogue_str(const Json& dlist);
// The production document from the meta record and six stage outputs (null: not confirmed);
// the clock's time is printed as local "%Y-%m-%d %H:%M".
std::string export_markdown(const Json& meta, const Json& outline, const Json& script,
                            const Json& characters, const Json& scenes, const Json& storyboard,
                            const Json& video_prompts, const Clock& clock = system_clock());
// Table rows, headings, bold, italics, quotes, rules and list marks of Markdown undone.
std::string markdown_to_text(std::string_view md);

class DocumentExporter {
 public:
  // The clock outlives the exporter.
  DocumentExporter(ProjectStore& store, AssetLibrary& library, const Clock& clock = system_clock());

  // The production document from the store's meta and confirmed stage files.
  std::string build_document(const std::string& pid) const;
  // Head, the confirmed clips (newest clip per shot) in shot order, the production document.
  std::string build_final_delivery(const std::string& pid) const;

 private:
  ProjectStore& store_;
  AssetLibrary& library_;
  const Clock& clock_;
};

// ---------------------------------------------------------------------------
// Videos

// One probed clip; zeros and "" for what the report did not show.
struct ClipSpec {
  long long width = 0;
  long long height = 0;
  std::string codec;  // lower case
  double duration = 0.0;
  Json to_json() const;  // {width, height, codec, duration}
  bool operator==(const ClipSpec&) const = default;
};

// The size and codec of the first video stream line and the container's duration line of
// FFmpeg's input report (its standard error for "ffmpeg -i <file>").
ClipSpec parse_probe_report(std::string_view report);

// A child process run to its end with standard output and error merged; killed after the
// time-out (timed_out true). Throws OSError when the program cannot be started.
struct ProcessOutcome {
  int exit_code = -1;
  bool timed_out = false;
  std::string output;
};
using RunProcessFn = std::function<ProcessOutcome(const std::vector<std::string>& argv,
                                                  std::chrono::milliseconds timeout)>;
// The same for a run that may be called off: the child is killed soon after stop turns true.
using RunStoppableFn = std::function<ProcessOutcome(const std::vector<std::string>& argv,
                                                    std::chrono::milliseconds timeout,
                                                    const std::atomic<bool>& stop)>;

struct VideoExportSettings {
  // The folder of the executable: "<app_dir>/ffmpeg/ffmpeg" is the second place searched.
  std::filesystem::path app_dir;
  // The first place searched: an FFmpeg carried with the program (none in the program).
  std::function<std::string()> locator;
  // The child-process runner (the program passes the platform's); unset: ImportError.
  RunProcessFn run;
  // The runner of the early stream copy, called off when the probes find the clips differ;
  // unset: `run`, and the copy runs to its end beside the re-encoding.
  RunStoppableFn run_stoppable;
  // Clips handed to concat_videos and make_videos_zip are used only inside these folders
  // (links followed); others count as missing.
  std::vector<std::filesystem::path> media_roots;
  std::chrono::milliseconds probe_timeout{10'000};
  std::chrono::milliseconds copy_timeout{300'000};
  std::chrono::milliseconds reencode_timeout{600'000};
  // FFmpeg probe runs at the same time, each over a share of the clips (results and
  // reports keep the clips' order).
  int probe_threads = 4;
};

// One line on standard output (the video lines carry "[video_concatenator] ").
void safe_print(std::string_view msg);

class VideoConcatenator {
 public:
  VideoConcatenator(AssetLibrary& library, ProjectStore& store, VideoExportSettings settings);

  // {confirmed, unconfirmed, failed (status entries in shot order), total, confirmed_count}
  // over the newest clip of every shot.
  Json get_all_video_assets_status(const std::string& pid) const;
  // Confirmed newest clips whose file lies in the project's asset folder, in shot order:
  // {asset_id, owner_ref, owner_display, media_path, media_url, zip_name, duration_sec}.
  Json get_confirmed_videos(const std::string& pid) const;
  // Every shot of the film in story order (the storyboard's shots and the shots of the clips):
  // {owner_ref, owner_display, state and clip_id (of its newest clip, "" without one), clip (the entry
  // get_confirmed_videos gives, null without a confirmed clip), made (its newest clip is made
  // and waits for confirmation), earlier (the file of an earlier clip of the shot kept in the
  // project, "" without one)}.
  Json film_shots(const std::string& pid) const;

  // Locator, "<app_dir>/ffmpeg/ffmpeg", then PATH; a fresh search every call.
  std::optional<std::string> get_ffmpeg_path() const;
  // None without FFmpeg, for a path that is not a regular file, an empty report or a failure.
  std::optional<ClipSpec> probe_video(const std::string& video_path) const;
  // (false, []) at the first clip that cannot be probed (later clips are not probed);
  // otherwise whether every clip has the first one's size and codec, with all specs.
  std::pair<bool, std::vector<ClipSpec>> check_specs_consistent(
      const std::vector<std::string>& video_paths) const;
  // {ok, output, method ("stream_copy", "reencode" or ""), error}. keep_audio "否" drops
  // the audio; any other value keeps it. The stream copy runs beside the probes and is kept
  // only when the clips agree; when they differ it is called off and the re-encoding starts at
  // once. Clips of another codec are converted before a re-encoding. `names`: the name the
  // user knows each clip by (a copy's original), in the order of the paths; the file's own
  // name where there is none.
  Json concat_videos(const std::vector<std::string>& video_paths, const std::string& output_path,
                     const StatusFn& on_status = {}, const std::string& keep_audio = "全部",
                     const std::vector<std::string>& names = {}) const;
  // {ok, output, error}. Entries {media_path, zip_name}; names become plain names, a repeated
  // name gets " (2)", " (3)" ... before its extension.
  Json make_videos_zip(const Json& video_entries, const std::string& output_path,
                       const StatusFn& on_status = {}) const;

 private:
  struct Mode;
  struct Join;
  std::optional<ClipSpec> probe_with(const std::string& ff, const std::string& path) const;
  void probe_batch(const std::string& ff, const std::vector<std::string>& paths, size_t begin, size_t end,
                   std::vector<std::optional<ClipSpec>>& out, std::atomic<size_t>* first_failed) const;
  std::vector<std::optional<ClipSpec>> probe_all(const std::string& ff, const std::vector<std::string>& paths,
                                                 bool stop_at_failure = true) const;
  bool usable_clip(const std::string& path) const;
  Join run_join(const Mode& mode, const std::string& ff, const std::vector<std::string>& clips,
                const std::string& output_path, const std::string& keep_audio,
                double deadline, std::unique_ptr<detail::PartFolder> part,
                const std::atomic<bool>* stop = nullptr) const;
  Json finish_join(const Mode& mode, Join& join, const std::string& ff, const std::vector<ClipSpec>& specs,
                   const std::string& output_path, const StatusFn& log) const;
  Json reencode(const Mode& mode, const std::string& ff, std::vector<std::string> clips,
                const std::vector<ClipSpec>& known, const std::string& output_path, const StatusFn& log,
                const std::string& keep_audio, const std::vector<std::string>& names) const;
  ProcessOutcome run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const;

  AssetLibrary& library_;
  ProjectStore& store_;
  VideoExportSettings settings_;
};

}  // namespace orvane::production
