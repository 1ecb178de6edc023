// Handlers for the named loggers of core/log.h. A logger with a handler writes each record
// that reaches it (its own and its descendants') as the handler's line on standard error.
// A record that meets no handler on its way to the root goes to the last-resort output:
// the bare message, warning and above only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/log.h"

namespace orvane {

// The line for one record (no "\n"); `logger` is the name of the logger the record began at.
using LogFormatter =
    std::function<std::string(LogLevel level, const std::string& logger, std::string_view message)>;
// Sets (or with an empty formatter removes) the handler of the named logger.
void set_log_handler(std::string_view logger_name, LogFormatter formatter);
// Whether any handler is set in the process.
bool has_log_handlers();
// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view log_level_name(LogLevel level);

}  // namespace orvane
