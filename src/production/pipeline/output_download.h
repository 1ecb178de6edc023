// The download of one finished output on a download worker (the steps in task_downloads.cpp):
// the outputs listed from the prompt's history when the run left none and before each further
// try, the chosen file fetched and the asset finalised, a further try noted on the record after
// a growing pause, and the failure the download ends with otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/json.h"
#include "production/pipeline/orchestrator.h"

namespace orvane::production {

class TaskReports;

// How often a step is made in all, and the pause before its second try (doubled before each
// further one).
struct RetryPolicy {
  int tries;
  double first_pause;  // seconds
  // The pause after try `attempt` (from 1) failed.
  constexpr double pause_after(int attempt) const { return first_pause * static_cast<double>(1 << (attempt - 1)); }
};

// What one try of the download came to: a further try may follow, the output was kept, or the
// download ends.
enum class TryOutcome { go_on, kept, ended };

class OutputDownload {
 public:
  // The listing and the fetch of the output.
  static constexpr RetryPolicy kFetches{4, 1.0};
  // The write of the download's failure, while the index refuses it.
  static constexpr RetryPolicy kFailureWrites{5, 1.0};

  // `chosen` null: the outputs are first listed from the engine's history of the task's prompt.
  // A stop of the stage counted past `stops_seen` starts no retry of a failed asset.
  OutputDownload(TaskReports& reports, TaskPtr task, std::string pid, std::string aid, std::string kind,
                 std::string display, Json chosen, std::shared_ptr<CancelFlag> cancel, uint64_t stops_seen);

  // The tries, until the output is kept or the download ends; a try that threw ends the asset
  // failed with its error, unless the download was cancelled or the asset is gone.
  void run();

 private:
  // The further tries' loop.
  void try_until_done();
  // The outputs listed for this try (when the run left none, or a further try); `read_error`
  // when the history could not be read or did not hold the output.
  TryOutcome list_for_try(int attempt, std::optional<std::string>& read_error);
  // The chosen file fetched and the asset finalised, or the try's error noted.
  TryOutcome fetch_chosen(int attempt, const std::optional<std::string>& read_error);
  // The record told of the next try; false when it no longer runs under the task.
  bool note_further_try(int attempt);
  // The download was cancelled, or its asset or project went: nothing is written.
  bool gone() const;
  // The asset ends failed with `error`, the stage log says `line`; `retry`: a retry may follow.
  void failed(const std::string& error, const std::string& line, bool retry);
  // The asset ends failed because the engine no longer has the output's file; its prompt is no
  // longer the record's to follow, so the next 生成 makes it again.
  void output_gone();
  // A try that threw with `error`.
  void broke(const std::string& error);
  // The asset failed with `error`; false when it no longer runs under the task. A write the
  // index refuses is made again after a pause, then thrown.
  bool write_failed_state(const std::string& error);
  // The page hears of the asset's new state; its running mark goes.
  void settle();

  TaskReports& reports_;
  const TaskPtr task_;
  const std::string pid_, aid_, kind_, display_;
  const std::shared_ptr<CancelFlag> cancel_;
  const uint64_t stops_seen_;
  const std::string tid_;
  const std::string prompt_;              // the prompt whose history lists the outputs; "" for none
  Json chosen_;                           // the output kept, once named
  std::string last_error_;                // what the last try found
  std::optional<uint64_t> known_length_;  // what the chosen file's first answer declared
};

}  // namespace orvane::production
