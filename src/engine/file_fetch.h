// The one download of a file over HTTP (engine outputs, tool results, material addresses):
// one GET under one limits record (a cap on the body, a wait on each read, a deadline, a floor
// rate), ended by the request's stop and the thread's TransportStopScope. A file fetch writes
// to a temporary beside its target, checks it and moves it into place; nothing is left on a
// failure. The outcome says whether a failure passes (another try may get the file) or lasts
// (the same answer comes again).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::engine {

// Where the body of a file fetch goes; the plain file when the limits name no opener.
class FetchFile {
 public:
  virtual ~FetchFile() = default;
  // 0, or the errno of the write that failed.
  virtual int write(const char* data, size_t size) = 0;
  // Flushed to the disk and closed: 0, or an errno.
  virtual int finish() = 0;
  // Every byte handed to the system, so that the file reads whole before finish() has synced
  // it: 0, an errno, or -1 for a file that cannot (its check then waits for finish()).
  virtual int hand_over() { return -1; }
};
// Opens the temporary at `path` (created, empty); null with `err` set when it cannot be.
using FetchFileOpener = std::function<std::unique_ptr<FetchFile>(const std::filesystem::path& path, int& err)>;

struct FetchLimits {
  double timeout = 120;                    // seconds: the connection and each wait for data
  uint64_t max_bytes = uint64_t{4} << 30;  // a longer body is refused
  double deadline = 4 * 3600;              // seconds for the whole answer
  double floor_rate = 2048;                // bytes a second, judged over each window below
  double rate_window = 30;                 // seconds; the first waits for the answer to begin
  int max_redirects = 0;                   // 0: a redirect is an answer like any other
  FetchFileOpener open_file{};             // empty: the plain file
};

enum class FetchEnd {
  Done,
  Passing,  // a refused connection, a cut or short body, a time-out, a slow answer, a 5xx
  Lasting,  // over the cap, not the file expected, another status, the disk full or not writable
  Stopped,  // the request's stop, the thread's scope or the receiver ended it
};

enum class FetchFault {
  None,
  Address,    // not an http(s) address, or a redirect to one that is not
  Connect,
  Cut,        // the connection ended before the body did
  Short,      // fewer bytes than the answer declared
  Timeout,    // a wait for data ran out
  Slow,       // under the floor rate
  Deadline,
  Status,     // an answer other than 200 (its status in `status`)
  Redirects,  // more than the limits allow
  OverCap,
  Foreign,    // a length other than the one the file is known by
  Content,    // the content check refused it
  Write,      // the temporary could not be made or written (errno in `os_error`)
  Stopped,
};

struct FetchOutcome {
  FetchEnd end = FetchEnd::Done;
  FetchFault fault = FetchFault::None;
  int status = 0;                      // of the final answer; 0 when none came
  uint64_t bytes = 0;                  // body bytes taken
  std::optional<uint64_t> declared;    // the final answer's Content-Length
  int os_error = 0;                    // of a failed write
  std::string error;                   // what failed, in words, with the address
  bool ok() const { return end == FetchEnd::Done; }
  bool lasting() const { return end == FetchEnd::Lasting; }
};

struct FetchRequest {
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  // Asked a few times a second besides the thread's stop scope; true ends the fetch.
  std::function<bool()> stop{};
  // The length the file is known by (an earlier answer declared it): an answer declaring
  // another is not that file.
  std::optional<uint64_t> length{};
};

// The head of the final answer; a false from its receiver stops the fetch.
struct FetchHead {
  int status = 0;
  std::optional<uint64_t> length{};
};

// The body of a 200 answer piece by piece to `on_piece` (false stops). Another status ends
// the fetch after `on_head` has seen it, its body unread.
FetchOutcome fetch_stream(const FetchRequest& request, const FetchLimits& limits,
                          const std::function<bool(const FetchHead&)>& on_head,
                          const std::function<bool(const char*, size_t)>& on_piece);

// The body of a 200 answer into `target`, through a temporary beside it that `check` (when
// given) sees whole before it replaces the target; a text from `check` refuses the file
// (a lasting failure with that text as its error). A target that is a temporary of the
// caller's own (`in_place`) is made and written itself, and removed again on a failure.
using FetchCheck = std::function<std::optional<std::string>(const std::filesystem::path& temporary)>;
FetchOutcome fetch_to_file(const FetchRequest& request, const std::filesystem::path& target,
                           const FetchLimits& limits, const FetchCheck& check = {}, bool in_place = false);

// Whether a failed write's errno says the disk is full (ENOSPC, EDQUOT).
bool disk_full(int err);

}  // namespace orvane::engine
