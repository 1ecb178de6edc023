// FFmpeg: location, probes, the consistency check and the join of clips.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <future>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/regex.h"
#include "base/utf8.h"
#include "production/exports/exports.h"
#include "production/exports/exports_detail.h"

namespace orvane::production {

namespace {

using std::chrono::milliseconds;

// A deadline in seconds of the real clock's steady time.
double deadline_after(milliseconds timeout) {
  // A steady clock does not follow changes of the system time, so a deadline kept here cannot
  // jump; left_until turns it back into a remaining timeout.
  return io_clock().steady() + std::chrono::duration<double>(timeout).count();
}

// The error_code overload makes a file that cannot be examined count as absent instead of
// throwing. Links are followed, so a link to a regular file passes.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

// FFmpeg resolves relative names in a concat script against the script's own folder, which is the
// temporary one here, so paths are made absolute first. Normalising is lexical: ".." is folded
// without looking at links. On an error the text comes back unchanged.
std::string absolute_text(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(path_from(p), ec);
  return ec ? p : path_str(a.lexically_normal());
}

// Has the same four keys as the success record of finish_join, so a caller can read any of them
// without testing for presence. The method stays empty when no mode was chosen yet.
Json failure(const std::string& method, const std::string& error) {
  return {{"ok", false}, {"output", ""}, {"method", method}, {"error", error}};
}

// A concat-script line: the path in single quotes, a quote inside written as '\''.
std::string concat_line(const std::string& path) {
  // Inside single quotes nothing can be escaped, so the quote is closed, an escaped one added and
  // the quoting reopened: it's.mp4 becomes 'it'\''s.mp4'.
  return "file '" + utf8::replace(path, "'", "'\\''") + "'\n";
}

// The concat script: a new file "ffmpeg_concat_*.txt" in the temporary folder.
fs::path make_list_file() {
  // mkstemps replaces the six X in place, so tmpl holds the real name afterwards. The 4 is the
  // length of ".txt", the suffix it must leave alone.
  std::string tmpl = path_str(fs::temp_directory_path() / "ffmpeg_concat_XXXXXX.txt");
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) throw OSError("无法创建临时文件: " + tmpl);
  ::close(fd);
  // The file stays on disk, closed and empty; removing it is up to the caller, which run_join does
  // with ListRemover.
  return path_from(tmpl);
}

// Counts characters, not bytes, and cleans the text first, so the cut cannot split a multi-byte
// character. With 800 characters and n = 500 the slice starts at 300.
std::string tail_chars(const std::string& text, size_t n) {
  const std::string clean = utf8::sanitize(text);
  const size_t len = utf8::length(clean);
  return len <= n ? clean : utf8::slice(clean, static_cast<long>(len - n));
}

// A failed FFmpeg run: its own words go to the log, the reply says in one sentence what failed.
Json ffmpeg_failure(const std::string& method, const std::string& output, const std::string& sentence) {
  log_line("[ffmpeg] " + sentence + "，FFmpeg 输出: " + (output.empty() ? "（无）" : tail_chars(output, 500)));
  return failure(method, sentence);
}

// Steps that share a deadline call this just before they start, so each gets what the earlier ones
// left. A deadline already passed gives 1 ms, not a zero or negative timeout.
milliseconds left_until(double deadline) { return std::max(milliseconds(1), whole_ms(deadline - io_clock().steady())); }

std::vector<std::string> encode_args(const std::string& keep_audio) {
  // Used both for converting single clips and for the re-encoded join, so both write H.264 and AAC
  // with the same settings. "否" drops the sound; any other value keeps it.
  std::vector<std::string> a = {"-c:v", "libx264", "-preset", "medium", "-crf", "20", "-movflags", "+faststart"};
  if (keep_audio == "否") {
    a.push_back("-an");
  } else {
    for (const char* s : {"-c:a", "aac", "-b:a", "128k"}) a.push_back(s);
  }
  return a;
}

// The report of each input of a run with several "-i" ("" for an input it did not reach).
std::vector<std::string> input_sections(const std::string& report, size_t n) {
  // Each section runs from its "Input #k" line to the next such line, the last one to the end of
  // the report. For n = 3 with inputs 0 and 1 at bytes 900 and 1400 of 2000, the result is [900,
  // 1400), [1400, 2000) and "".
  static const Regex input_line(R"((?m)^Input #([0-9]+), )");
  std::vector<std::string> out(n);
  const auto found = input_line.finditer(report);
  for (size_t k = 0; k < found.size(); ++k) {
    const size_t idx = static_cast<size_t>(std::stoul(found[k].group(1)));
    const size_t from = static_cast<size_t>(found[k].byte_start());
    const size_t to = k + 1 < found.size() ? static_cast<size_t>(found[k + 1].byte_start()) : report.size();
    // The number comes from the report text, so it is checked against the size before it is used
    // as an index.
    if (idx < n) out[idx] = report.substr(from, to - from);
  }
  return out;
}

// The time FFmpeg's last progress report shows as written ("time=00:08:19.96").
std::optional<double> reported_time(const std::string& report) {
  // FFmpeg repeats its progress line while it works, so the last match counts. "time=00:08:19.96"
  // gives 0 * 3600 + 8 * 60 + 19.96 = 499.96 seconds; "time=N/A" does not match, and without any
  // match there is no value.
  static const Regex time(R"(time=\s*([0-9]+):([0-9]+):([0-9]+(?:\.[0-9]+)?))");
  const auto all = time.finditer(report);
  if (all.empty()) return std::nullopt;
  const Match& m = all.back();
  return py::to_float(m.group(1)) * 3600 + py::to_float(m.group(2)) * 60 + py::to_float(m.group(3));
}

}  // namespace

// What differs between the stream copy and the re-encoding: the texts shown, the method named in
// the record and the choice of FFmpeg arguments. run_join and finish_join serve both by taking one
// of these.
struct VideoConcatenator::Mode {
  std::string method;
  std::string start_line;
  std::string timeout_message;
  std::string success_line;
  bool reencode = false;
};

// One FFmpeg join run to its end in its own part folder, not yet checked or kept.
struct VideoConcatenator::Join {
  // Owns the folder, so dropping a Join that was not committed deletes its output. It is null when
  // creating the folder failed; error is set then and has to be looked at first.
  std::unique_ptr<detail::PartFolder> part;
  ProcessOutcome outcome;
  std::optional<std::string> error;  // the run failed or timed out: the record's error
};

Json ClipSpec::to_json() const {
  return {{"width", width}, {"height", height}, {"codec", codec}, {"duration", duration}};
}

// What the report does not show keeps the default of ClipSpec, so a result may lack a codec or a
// size. Callers that need a codec have to test for an empty one.
ClipSpec parse_probe_report(std::string_view report) {
  // Metadata printed before the streams may hold any text, so size and codec come from the
  // first video stream line and the duration from the line that starts with it.
  static const Regex stream(R"((?m)^[ \t]*Stream #[^\n]*?Video:\s*(\w+)([^\n]*))");
  // Two digits at least on each side keep the codec tag from matching: in "(avc1 / 0x31637661),
  // yuv420p, 1920x1080" the "0x" has one digit before it, so 1920x1080 is found.
  static const Regex size(R"(([0-9]{2,5})x([0-9]{2,5}))");
  static const Regex duration(R"((?m)^[ \t]*Duration:\s*([0-9]+):([0-9]+):([0-9]+\.[0-9]+))");
  ClipSpec clip_spec;
  if (auto m = stream.search(report)) {
    // Lower case lets the codec be compared directly, with the first clip's and with "h264".
    clip_spec.codec = utf8::lower(m->group(1));
    const std::string rest = m->group(2);
    if (auto s = size.search(rest)) {
      clip_spec.width = std::stoll(s->group(1));
      clip_spec.height = std::stoll(s->group(2));
    }
  }
  if (auto m = duration.search(report)) {
    clip_spec.duration = static_cast<double>(std::stoll(m->group(1))) * 3600 +
                    static_cast<double>(std::stoll(m->group(2))) * 60 + py::to_float(m->group(3));
  }
  return clip_spec;
}

// A missing runner is a fault of the set-up, not of a clip. It is thrown as ImportError, which the
// catch blocks of the probes and joins pass on while they turn other exceptions into results.
ProcessOutcome VideoConcatenator::run(const std::vector<std::string>& argv, milliseconds timeout) const {
  if (!settings_.run) throw ImportError("未接入子进程运行器，无法运行 ffmpeg");
  return settings_.run(argv, timeout);
}

// Tries the locator, then the application folder, then PATH, and returns the first hit. The result
// is not kept, so each call searches again.
std::optional<std::string> VideoConcatenator::get_ffmpeg_path() const {
  if (settings_.locator) {
    try {
      const std::string p = settings_.locator();
      if (!p.empty() && regular_file(path_from(p))) return p;
    } catch (const std::exception&) {
      // the carried build is optional; the search goes on
    }
  }
  if (!settings_.app_dir.empty()) {
    const fs::path p = settings_.app_dir / "ffmpeg" / "ffmpeg";
    if (regular_file(p)) return path_str(p);
  }
  // Empty PATH entries, which a shell reads as the current folder, are skipped. Here the file must
  // also be executable, so that a plain file of that name does not hide a later one.
  if (const char* env = ::getenv("PATH")) {
    for (const std::string& dir : utf8::split(env, ":")) {
      if (dir.empty()) continue;
      const fs::path p = path_from(dir) / "ffmpeg";
      if (regular_file(p) && ::access(p.c_str(), X_OK) == 0) return path_str(p);
    }
  }
  return std::nullopt;
}

// Gives no value for a missing file, a timeout, a failed run or an empty report. Any other report
// yields a ClipSpec, even one in which no video stream was found.
std::optional<ClipSpec> VideoConcatenator::probe_with(const std::string& ff, const std::string& path) const {
  if (!regular_file(path_from(path))) return std::nullopt;
  try {
    // Without an output file FFmpeg prints the details of its input and then ends with an error
    // code, so the exit code is not looked at.
    ProcessOutcome r = run({ff, "-nostdin", "-i", absolute_text(path)}, settings_.probe_timeout);
    // Thrown only to reach the handler below, which logs it and returns no value like other probe
    // failures.
    if (r.timed_out)
      throw TimeoutError("ffmpeg 探测超时（" + py::fixed(settings_.probe_timeout.count() / 1000.0, 1) + " 秒）");
    const std::string report = utf8::sanitize(r.output);
    if (report.empty()) return std::nullopt;
    return parse_probe_report(report);
  } catch (const ImportError&) {
    throw;
  } catch (const std::exception& e) {
    safe_print(std::string("[video_concatenator] 探测视频失败: ") + e.what());
    return std::nullopt;
  }
}

// Fills out[begin, end) with as few FFmpeg runs as it can. Several calls may run at once on
// separate ranges: each writes only its own slots, and first_failed is the one thing they share. A
// null first_failed means that failures do not stop the work.
void VideoConcatenator::probe_batch(const std::string& ff, const std::vector<std::string>& paths, size_t begin,
                                    size_t end, std::vector<std::optional<ClipSpec>>& out,
                                    std::atomic<size_t>* first_failed) const {
  // The comparison is strict: clips before the lowest failed index are still probed, so the
  // results up to the first failure are complete whichever thread found it.
  auto stopped = [&](size_t at) { return first_failed && first_failed->load() < at; };
  // Returns false only when the probe failed and failures are meant to stop the batch.
  auto alone = [&](size_t i) {
    out[i] = probe_with(ff, paths[i]);
    if (!out[i] && first_failed) {
      // Lowers the shared index to the minimum. If it holds 5 and i is 3, it becomes 3; if another
      // thread stores 2 meanwhile, the failed exchange loads 2 into seen and the loop ends.
      size_t seen = first_failed->load();
      while (i < seen && !first_failed->compare_exchange_weak(seen, i)) {
      }
    }
    return out[i].has_value() || !first_failed;
  };
  while (begin < end && !stopped(begin)) {
    if (end - begin == 1) {
      alone(begin);
      return;
    }
    // One FFmpeg run reports every input in order and stops at the first it cannot open.
    std::vector<std::string> argv = {ff, "-nostdin"};
    for (size_t i = begin; i < end; ++i) {
      argv.push_back("-i");
      argv.push_back(absolute_text(paths[i]));
    }
    std::vector<std::string> sections;
    bool reported = false;
    try {
      ProcessOutcome r = run(argv, settings_.probe_timeout);
      // After a timeout the output may break off in the middle of an input, so none of it is used.
      reported = !r.timed_out;
      if (reported) sections = input_sections(utf8::sanitize(r.output), end - begin);
    } catch (const ImportError&) {
      throw;
    } catch (const std::exception&) {
      // each clip on its own below
    }
    // A run that timed out or threw says nothing about which clip was at fault, so each is probed
    // alone with its own timeout.
    if (!reported) {
      for (size_t i = begin; i < end && !stopped(i); ++i)
        if (!alone(i)) return;
      return;
    }
    // Suppose begin = 0, end = 4 and sections 0 and 1 are filled: out[0] and out[1] are set, clip
    // 2 is probed alone and the next batch begins at 3. When all four are filled, begin becomes 5
    // and the loop ends.
    size_t i = 0;
    while (i < sections.size() && !sections[i].empty()) {
      out[begin + i] = parse_probe_report(sections[i]);
      ++i;
    }
    // The input the run stopped at is probed alone, the rest as a new batch.
    if (begin + i < end && !alone(begin + i)) return;
    begin += i + 1;
  }
}

std::vector<std::optional<ClipSpec>> VideoConcatenator::probe_all(const std::string& ff,
                                                                  const std::vector<std::string>& paths,
                                                                  bool stop_at_failure) const {
  // Checked before any thread starts, and also when there is nothing to probe.
  if (!settings_.run) throw ImportError("未接入子进程运行器，无法运行 ffmpeg");
  std::vector<std::optional<ClipSpec>> out(paths.size());
  // There are no more chunks than clips, so none is empty, and a thread setting below 1 counts as
  // 1.
  const size_t chunks = std::min<size_t>(paths.size(), static_cast<size_t>(std::max(1, settings_.probe_threads)));
  if (chunks == 0) return out;
  // With stop_at_failure, clips after the first one that cannot be probed are not started.
  std::atomic<size_t> first_failed{paths.size()};
  std::atomic<size_t>* stop = stop_at_failure ? &first_failed : nullptr;
  std::exception_ptr error;
  std::mutex error_lock;
  // An exception that leaves a std::thread ends the program, so each chunk catches its own. The
  // first one caught is thrown again after the join; later ones are dropped.
  auto chunk = [&](size_t c) {
    try {
      // The integer bounds meet without gap or overlap: 10 clips in 4 chunks give 0-2, 2-5, 5-7
      // and 7-10, each end excluded.
      probe_batch(ff, paths, paths.size() * c / chunks, paths.size() * (c + 1) / chunks, out, stop);
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_lock);
      if (!error) error = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  for (size_t c = 1; c < chunks; ++c) pool.emplace_back(chunk, c);
  // The calling thread does the first chunk itself. All others must be joined before leaving,
  // since they write to out and use the locals here.
  chunk(0);
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
  return out;
}

std::optional<ClipSpec> VideoConcatenator::probe_video(const std::string& video_path) const {
  const auto ff = get_ffmpeg_path();
  if (!ff) return std::nullopt;
  return probe_with(*ff, video_path);
}

// The returned list is either complete or empty. It is empty when FFmpeg, a file or a probe result
// is missing, and complete when the clips merely differ; reencode relies on this to reuse the
// specs without a second probe. No clips at all count as consistent.
std::pair<bool, std::vector<ClipSpec>> VideoConcatenator::check_specs_consistent(
    const std::vector<std::string>& video_paths) const {
  if (video_paths.empty()) return {true, {}};
  const auto ff = get_ffmpeg_path();
  if (!ff) return {false, {}};
  // Only the clips before the first missing one are probed.
  size_t n = 0;
  while (n < video_paths.size() && regular_file(path_from(video_paths[n]))) ++n;
  const auto probed = probe_all(*ff, {video_paths.begin(), video_paths.begin() + static_cast<long>(n)});
  std::vector<ClipSpec> specs;
  for (const auto& p : probed) {
    if (!p) return {false, {}};
    specs.push_back(*p);
  }
  if (n < video_paths.size()) return {false, {}};
  // Width, height and codec are compared with the first clip's. The duration is left out because
  // it may differ freely.
  for (const ClipSpec& s : specs)
    if (s.width != specs[0].width || s.height != specs[0].height || s.codec != specs[0].codec)
      return {false, specs};
  return {true, specs};
}

// The length 3 is passed explicitly because a string built from the literal alone would end at the
// NUL. A path that passes this must also name a regular file inside one of the media roots.
bool VideoConcatenator::usable_clip(const std::string& path) const {
  // A concat line cannot hold a line break or NUL.
  if (path.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
  return detail::file_inside(path_from(path), settings_.media_roots);
}

// Joins the usable clips in the given order, by stream copy when their specs agree and by
// re-encoding when they differ or the copy fails. Most failures come back as a record; a missing
// runner and an output folder that cannot be made are thrown.
Json VideoConcatenator::concat_videos(const std::vector<std::string>& video_paths, const std::string& output_path,
                                      const StatusFn& on_status, const std::string& keep_audio,
                                      const std::vector<std::string>& names) const {
  const StatusFn log = detail::reporter(on_status);
  const auto ff = get_ffmpeg_path();
  if (!ff || ff->empty()) return failure("", "未找到 ffmpeg 二进制");
  if (video_paths.empty()) return failure("", "无视频可拼接");
  if (!settings_.run) throw ImportError("未接入子进程运行器，无法运行 ffmpeg");
  std::vector<std::string> kept;
  std::vector<std::string> kept_names;
  for (size_t i = 0; i < video_paths.size(); ++i) {
    const std::string& p = video_paths[i];
    if (!usable_clip(p)) continue;
    kept.push_back(absolute_text(p));
    // Names are looked up by the position in the original list, then stored by the position in
    // kept. If the second of three clips is skipped, kept_names[1] is names[2].
    kept_names.push_back(i < names.size() && !names[i].empty() ? names[i] : path_from(p).filename().string());
  }
  if (kept.empty()) return failure("", "所有视频文件都不存在");
  if (kept.size() < video_paths.size())
    log("⚠ 跳过 " + std::to_string(video_paths.size() - kept.size()) + " 个不存在的视频文件");
  log("📦 共 " + std::to_string(kept.size()) + " 个视频待拼接");

  // Must come before either join, since a part folder is created beside the output file.
  detail::make_parent(path_from(output_path));

  // Both modes, kept and call_off are used by reference from the copy's thread. They are declared
  // before early, whose destructor waits for that thread, so they outlive it even when an
  // exception leaves this method.
  const Mode copy{"stream_copy", "⚙ 正在拼接（流复制模式）...", "拼接超时（5分钟）", "✅ 拼接完成（流复制）: ", false};
  const Mode reencoding{"reencode", "⚙ 正在拼接（重编码模式，可能需要几分钟）...", "重编码超时（10分钟）",
                        "✅ 拼接完成（重编码）: ", true};
  log("🔍 正在检测视频规格...");
  // The stream copy runs beside the probes, into its own folder; it is kept only when the
  // clips agree, and the report keeps its order.
  const double copy_deadline = deadline_after(settings_.copy_timeout);
  std::atomic<bool> call_off{false};
  std::future<Join> early = std::async(std::launch::async, [&] {
    return run_join(copy, *ff, kept, output_path, keep_audio, copy_deadline, nullptr, &call_off);
  });
  auto [consistent, specs] = check_specs_consistent(kept);
  // Ends the copy early only where a stoppable runner is set; otherwise it runs to its own end or
  // timeout.
  if (!consistent) call_off = true;
  if (!specs.empty()) {
    const ClipSpec& f = specs[0];
    log("   首个视频: " + std::to_string(f.width) + "x" + std::to_string(f.height) + " " + f.codec + " " +
        py::fixed(f.duration, 1) + "s");
    log(consistent ? "✅ 所有视频规格一致，使用流复制模式（秒级完成）" : "⚠ 视频规格不一致，将使用重编码模式（较慢）");
  }
  if (consistent) {
    // Waits for the copy. Its start line is logged only now, so that it comes after the lines
    // about the specs.
    Join copied = early.get();
    log(copy.start_line);
    Json r = finish_join(copy, copied, *ff, specs, output_path, log);
    // On failure the Join goes out of scope with this block, which removes the copy's folder
    // before the re-encoding starts.
    if (r["ok"].get<bool>()) return r;
    log("⚠ 流复制失败: " + r["error"].get<std::string>() + "，回退到重编码模式");
  }
  // A called-off copy ends beside the re-encoding; its folder goes with it.
  Json r = reencode(reencoding, *ff, kept, specs, output_path, log, keep_audio, kept_names);
  // Still valid only when the clips did not agree. Taking the result waits for the copy, and
  // dropping it deletes its folder before the reply goes out.
  if (early.valid()) early.get();
  return r;
}

// Runs FFmpeg without judging the result: a timeout or an exception inside the try is stored in
// error, and finish_join checks the rest. A given part folder is taken over; with null it makes
// its own.
VideoConcatenator::Join VideoConcatenator::run_join(const Mode& mode, const std::string& ff,
                                                    const std::vector<std::string>& clips,
                                                    const std::string& output_path, const std::string& keep_audio,
                                                    double deadline,
                                                    std::unique_ptr<detail::PartFolder> part,
                                                    const std::atomic<bool>* stop) const {
  Join join;
  const fs::path list = make_list_file();
  // Deletes the list on every way out, exceptions included, and after FFmpeg has ended, since the
  // run below blocks.
  struct ListRemover {
    fs::path p;
    ~ListRemover() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remover{list};
  try {
    join.part = part ? std::move(part) : std::make_unique<detail::PartFolder>(path_from(output_path));
    {
      std::ofstream out(list, std::ios::binary | std::ios::trunc);
      for (const std::string& c : clips) out << concat_line(c);
      // Closing flushes the buffer, so a full disk shows in the stream's state here, and FFmpeg
      // finds the whole list.
      out.close();
      if (!out) throw OSError("无法写入拼接清单: " + path_str(list));
    }
    // "-safe 0" is needed because the demuxer otherwise refuses absolute paths. "-nostdin" keeps
    // FFmpeg from reading the program's input.
    std::vector<std::string> argv = {ff, "-nostdin", "-y", "-f", "concat", "-safe", "0", "-i", path_str(list)};
    if (mode.reencode) {
      for (auto& a : encode_args(keep_audio)) argv.push_back(a);
    } else {
      for (const char* a : {"-c", "copy", "-avoid_negative_ts", "make_zero", "-reset_timestamps", "1"})
        argv.push_back(a);
      if (keep_audio == "否") argv.push_back("-an");
    }
    // The output goes into the part folder, so an existing film stays untouched until commit.
    argv.push_back(path_str(join.part->file()));
    join.outcome = stop && settings_.run_stoppable ? settings_.run_stoppable(argv, left_until(deadline), *stop)
                                                   : run(argv, left_until(deadline));
    if (join.outcome.timed_out) join.error = mode.timeout_message;
  } catch (const ImportError&) {
    throw;
  } catch (const std::exception& e) {
    join.error = e.what();
  }
  return join;
}

// Turns a finished run into the reply record and moves the file to its target only after each
// check has passed. The error comes first because join.part may be null when it is set.
Json VideoConcatenator::finish_join(const Mode& mode, Join& join, const std::string& ff,
                                    const std::vector<ClipSpec>& specs, const std::string& output_path,
                                    const StatusFn& log) const {
  try {
    if (join.error) return failure(mode.method, *join.error);
    const ProcessOutcome& r = join.outcome;
    const fs::path file = join.part->file();
    if (r.exit_code != 0 || !regular_file(file))
      return ffmpeg_failure(mode.method, r.output, "FFmpeg 未能拼接这些视频，片段可能已损坏或不是有效的视频文件");
    // FFmpeg may leave clips out and still succeed: the join must last about as long as the
    // clips. Its own last progress report says how much it wrote; a probe when it shows none.
    double total = 0;
    for (const ClipSpec& s : specs) total += s.duration;
    std::optional<double> written = reported_time(utf8::sanitize(r.output));
    if (!written) {
      const auto joined = probe_with(ff, path_str(file));
      if (!joined) return failure(mode.method, "拼接结果无法读取");
      written = joined->duration;
    }
    // Half a second per clip is allowed for rounding and trimmed ends. Ten clips of 80 s together
    // may come out 5 s short: 75.0 s passes, 74.9 s is refused.
    if (*written < total - 0.5 * static_cast<double>(specs.size()))
      return failure(mode.method, "拼接结果不完整：输出 " + py::fixed(*written, 1) + "s，片段合计 " +
                                      py::fixed(total, 1) + "s");
    // The size below is read at the target path, so the move has to come first.
    join.part->commit();
    const double mb = static_cast<double>(fs::file_size(path_from(output_path))) / 1048576.0;
    log(mode.success_line + py::fixed(mb, 1) + "MB");
    return {{"ok", true}, {"output", output_path}, {"method", mode.method}, {"error", ""}};
  } catch (const ImportError&) {
    throw;
  } catch (const std::exception& e) {
    return failure(mode.method, e.what());
  }
}

// Converts the clips that are not H.264, then joins all of them with encoding. The list is taken
// by value because entries are replaced with the paths of converted files.
Json VideoConcatenator::reencode(const Mode& mode, const std::string& ff, std::vector<std::string> clips,
                                 const std::vector<ClipSpec>& known, const std::string& output_path,
                                 const StatusFn& log, const std::string& keep_audio,
                                 const std::vector<std::string>& names) const {
  // One time budget covers the conversions and the join together, so a slow conversion leaves less
  // for the rest.
  const double deadline = deadline_after(settings_.reencode_timeout);
  std::unique_ptr<detail::PartFolder> part;
  std::vector<ClipSpec> specs(clips.size());
  try {
    part = std::make_unique<detail::PartFolder>(path_from(output_path));
    // The concat demuxer drops clips of another codec than the first one's without an
    // error, so every clip that is not H.264 (or could not be probed) is converted first.
    std::vector<std::optional<ClipSpec>> probed(clips.size());
    // Equal sizes mean that the earlier check probed every clip. Otherwise all are probed again
    // without stopping at a failure, since each clip needs its own verdict.
    if (known.size() == clips.size()) {
      for (size_t i = 0; i < clips.size(); ++i) probed[i] = known[i];
    } else {
      probed = probe_all(ff, clips, false);
    }
    for (size_t i = 0; i < clips.size(); ++i) {
      if (probed[i] && probed[i]->codec == "h264") {
        specs[i] = *probed[i];
        continue;
      }
      const std::string name = i < names.size() ? names[i] : path_from(clips[i]).filename().string();
      const std::string codec = probed[i] && !probed[i]->codec.empty() ? probed[i]->codec : std::string("无法探测");
      log("   转换为 H.264: " + name + "（" + codec + "）");
      // The index keeps two clips apart, and the suffix keeps them apart from the joined file.
      // Lying in the part folder, they are removed together with it.
      const std::string converted =
          path_str(part->dir() / (part->file().filename().string() + ".clip_" + std::to_string(i) + ".mp4"));
      std::vector<std::string> argv = {ff, "-nostdin", "-y", "-i", clips[i]};
      for (auto& a : encode_args(keep_audio)) argv.push_back(a);
      argv.push_back(converted);
      ProcessOutcome r = run(argv, left_until(deadline));
      if (r.timed_out) return failure(mode.method, mode.timeout_message);
      if (r.exit_code != 0 || !regular_file(path_from(converted)))
        return ffmpeg_failure(mode.method, r.output, "视频「" + name + "」无法转换为 H.264，它可能已损坏或不是有效的视频文件");
      auto clip_spec = probe_with(ff, converted);
      if (!clip_spec) return failure(mode.method, "转换后的视频无法读取: " + name);
      clips[i] = converted;
      // The converted file is measured anew because finish_join adds up these durations and
      // compares them with the film.
      specs[i] = *clip_spec;
    }
    log(mode.start_line);
  } catch (const ImportError&) {
    throw;
  } catch (const std::exception& e) {
    return failure(mode.method, e.what());
  }
  // The folder is handed over, not made anew: it holds the converted clips, which must exist until
  // the join has read them.
  Join join = run_join(mode, ff, clips, output_path, keep_audio, deadline, std::move(part));
  return finish_join(mode, join, ff, specs, output_path, log);
}

}  // namespace orvane::production
