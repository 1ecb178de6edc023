// The start-up diagnostics report _startup_diag.log: which libraries, files and programs
// the window and the rest of the program need, and whether they load.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvane::shell {

// Writes the report into folder (replacing an earlier one) and prints where it is.
// Never throws; a report that cannot be written is abandoned silently.
void log_startup_diagnostics(const std::filesystem::path& folder, const std::filesystem::path& exe,
                              const std::vector<std::string>& argv, bool frozen);

}  // namespace orvane::shell
