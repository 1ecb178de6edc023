// Follows the prompts of toolbox runs that an earlier process left on the engine, on a thread
// of its own, to their end: a finished prompt's outputs become the run's result; a failed,
// stopped, vanished or overdue one ends the run with a reason. Ends go to the ledger, where
// the toolbox page reads them.
#pragma once

#include <map>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/json.h"

namespace orvane::tools {

class ToolRunLedger;
class ToolRunner;

class LeftRunFollower {
 public:
  LeftRunFollower(ToolRunner& runner, ToolRunLedger& ledger);
  ~LeftRunFollower();  // stops following and waits for the thread
  LeftRunFollower(const LeftRunFollower&) = delete;
  LeftRunFollower& operator=(const LeftRunFollower&) = delete;

  // Starts the thread when the ledger holds runs to settle.
  void start();
  // One look at each run still to settle; true while any is left.
  bool look();

 private:
  void settle(const Json& run);

  ToolRunner& runner_;
  ToolRunLedger& ledger_;
  double begun_ = 0;             // wall time of the first look
  std::map<std::string, int> absent_;  // looks in a row that found the prompt nowhere
  StopEvent stop_;
  std::thread thread_;
};

}  // namespace orvane::tools
