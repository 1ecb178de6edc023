// Small clips made with the real ffmpeg (lavfi sources), the platform's process runner for
// the video exports, and stand-in ffmpeg scripts that break one step.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"
#include "production/exports/exports.h"
#include "test_util.h"

namespace orvane::testing_support {

// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // The old value is copied at once, because setenv may make the pointer from getenv invalid.
    // old_ stays empty when the variable was unset, which the destructor tells apart from a
    // variable set to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  // Just the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

inline std::string real_ffmpeg() {
  // Looked up at the first call and kept for the life of the process, so later changes to PATH
  // have no effect here.
  static const std::string path = platform::which("ffmpeg");
  return path;
}

struct ClipOptions {
  std::string size = "832x480";
  std::string codec = "libx264";
  bool audio = false;
  double seconds = 1;
  std::string comment;

  // The setters return the object itself so that calls can be chained. A chain begun on a
  // temporary has to be used within the same expression, for example as the argument of make_clip.
  ClipOptions& sized(std::string s) { size = std::move(s); return *this; }
  ClipOptions& coded(std::string c) { codec = std::move(c); return *this; }
  ClipOptions& with_audio() { audio = true; return *this; }
  ClipOptions& lasting(double s) { seconds = s; return *this; }
  ClipOptions& commented(std::string c) { comment = std::move(c); return *this; }
};

inline void make_clip(const std::filesystem::path& out, const ClipOptions& o = {}) {
  std::filesystem::create_directories(out.parent_path());
  // to_string writes six decimals, so 0.5 becomes "0.500000". Picture and sound get the same text;
  // at 24 frames a second that is 12 frames.
  const std::string secs = std::to_string(o.seconds);
  std::vector<std::string> argv = {real_ffmpeg(), "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=" + o.size + ":rate=24:duration=" + secs};
  // ffmpeg applies options to the next file on its command line, so this second input has to come
  // before the encoder options, which belong to the output.
  if (o.audio) {
    for (const char* a : {"-f", "lavfi", "-i"}) argv.push_back(a);
    argv.push_back("sine=frequency=440:duration=" + secs);
  }
  for (const std::string& a : {std::string("-c:v"), o.codec, std::string("-pix_fmt"), std::string("yuv420p")})
    argv.push_back(a);
  // The preset is an option of the x264 encoder; other encoders may reject it.
  if (o.codec == "libx264") {
    argv.push_back("-preset");
    argv.push_back("ultrafast");
  }
  if (o.audio) {
    for (const char* a : {"-c:a", "aac", "-shortest"}) argv.push_back(a);
  }
  if (!o.comment.empty()) {
    argv.push_back("-metadata");
    argv.push_back("comment=" + o.comment);
  }
  argv.push_back(out.string());
  auto r = platform::run(argv, std::chrono::seconds(60));
  if (r.exit_code != 0) throw std::runtime_error("ffmpeg could not make " + out.string() + ": " + r.output);
}

inline production::ProcessOutcome run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  auto r = platform::run(argv, timeout, true);
  return {r.exit_code, r.timed_out, std::move(r.output)};
}

inline production::ProcessOutcome run_stoppable(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                                const std::atomic<bool>& stop) {
  // The run reads the flag through its address, so the flag has to live until the call returns.
  auto r = platform::run(argv, timeout, true, {}, &stop);
  return {r.exit_code, r.timed_out, std::move(r.output)};
}

// The runner with every argument vector kept.
class RecordingRunner {
 public:
  production::RunStoppableFn stoppable_fn() {
    // The function holds a pointer to this recorder, which must outlive it.
    return [this](const std::vector<std::string>& argv, std::chrono::milliseconds timeout, const std::atomic<bool>& stop) {
      {
        // The lock covers just the append and is released before the process runs, so parallel
        // runs don't wait for one another. Appending first also keeps the arguments of a run that
        // fails or is stopped.
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(argv);
      }
      return run_stoppable(argv, timeout, stop);
    };
  }
  production::RunProcessFn fn() {
    return [this](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(argv);
      }
      return run_process(argv, timeout);
    };
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The argument vectors that run the concat demuxer.
  std::vector<std::vector<std::string>> joins() {
    std::vector<std::vector<std::string>> out;
    // Works on the copy that calls() returns, so the lock is not held during the search. The break
    // lists a command once even if it has several concat inputs.
    for (auto& c : calls())
      for (size_t i = 0; i + 1 < c.size(); ++i)
        if (c[i] == "-f" && c[i + 1] == "concat") {
          out.push_back(c);
          break;
        }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
};

// An executable shell script standing in for ffmpeg: `body` runs first, then the real one.
inline std::filesystem::path fake_ffmpeg(const std::filesystem::path& dir, const std::string& body) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path p = dir / "ffmpeg";
  // exec replaces the shell, so the caller sees the real program's exit code. A body that ends
  // with its own exit, such as "exit 1", keeps the real one from starting.
  spit(p, "#!/bin/sh\n" + body + "\nexec '" + real_ffmpeg() + "' \"$@\"\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

}  // namespace orvane::testing_support
