// Diagnostics.
//   log_line: a printed line ("[tag] ...") to standard output, whole, from any thread.
//   Logger:   the leveled, named loggers (records pass to their parents by dotted name;
//             default threshold warning; a record is one line on standard error).
// Everything printed passes through here, so the day log can copy it (set_tee).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orvane {

void log_line(std::string_view line);      // standard output, "\n" added
void log_err_line(std::string_view line);  // standard error, "\n" added

// A copy of every text written to standard output (is_err false) or error (true).
using TeeSink = std::function<void(std::string_view text, bool is_err)>;
void set_tee(TeeSink sink);

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

class Logger {
 public:
  const std::string& name() const { return name_; }
  void set_level(LogLevel level);
  LogLevel effective_level() const;
  bool enabled_for(LogLevel level) const;
  void log(LogLevel level, std::string_view message) const;
  void debug(std::string_view m) const { log(LogLevel::DEBUG, m); }
  void info(std::string_view m) const { log(LogLevel::INFO, m); }
  void warning(std::string_view m) const { log(LogLevel::WARNING, m); }
  void error(std::string_view m) const { log(LogLevel::ERROR, m); }

  explicit Logger(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
  int level_ = 0;  // 0: not set, ask the parent
};

// The logger of a dotted name ("" is the root, at WARNING); the same object each time.
Logger& get_logger(std::string_view name);

}  // namespace orvane
