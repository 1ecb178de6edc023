// The day log: logs/app_<YYYYMMDD>.log beside the executable, with everything written to
// file descriptors 1 and 2 copied to the console and into it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvane::shell {

// "app_" + local date of ts as YYYYMMDD + ".log".
std::string day_log_name(double ts);

// Sets up the day log in log_dir (created when missing): banner, tee of standard output and
// error, old day logs deleted. Never throws; a failure prints the warning line and leaves the
// streams as they were.
void setup_global_logging(const std::filesystem::path& log_dir);

// Deletes "app_*.log" files dated before now - 7 days; returns the names deleted.
std::vector<std::string> delete_old_day_logs(const std::filesystem::path& log_dir, double now);

// Path of the day log in use; empty when none.
std::filesystem::path day_log_path();

// Flushes the C and C++ streams and waits (at most about 2 s) until the tee has copied
// everything written so far. Call before ending the process at once.
void flush_output();

// Puts the original standard output and error back and closes the day log (tests).
void remove_tee();

}  // namespace orvane::shell
