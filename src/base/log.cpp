/*
 * Writes whole lines to standard output or error under one output lock, with a copy for the tee
 * when one is set, and builds the named loggers on top. A record is first held against the level
 * found by walking up the dotted name, then goes through the handlers met on the same walk and out
 * as error lines. The registry has a lock of its own, which is released before a line is written.
 */
#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/log_handler.h"

namespace orvane {

namespace {

std::mutex& out_mutex() {
  static std::mutex m;
  return m;
}
TeeSink& tee_sink() {
  static TeeSink sink;
  return sink;
}
// Set while the tee runs on this thread, so a sink that prints does not loop back into itself.
thread_local bool in_tee = false;

// The newline is joined before the lock is taken, so one fwrite sends the whole text and the tee
// gets the same bytes.
void write_line(std::string_view line, bool is_err) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text += '\n';
  FILE* f = is_err ? stderr : stdout;
  if (in_tee) {
    // printed by the sink itself: this thread holds the lock already; no second copy
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
    return;
  }
  std::lock_guard<std::mutex> lock(out_mutex());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
  if (tee_sink()) {
    // The flag is lowered after the catch, so a sink that throws still leaves this thread's later
    // lines locked and copied as usual.
    in_tee = true;
    try {
      tee_sink()(text, is_err);
    } catch (...) {
      // a failing copy must not take the line's writer down
    }
    in_tee = false;
  }
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  std::map<std::string, LogFormatter, std::less<>> handlers;
};
Registry& registry() {
  static Registry r;
  return r;
}

std::string_view parent_name(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(0, dot);
}

}  // namespace

void log_line(std::string_view line) { write_line(line, false); }
void log_err_line(std::string_view line) { write_line(line, true); }

// The output lock keeps the old sink from running while it is replaced. A sink must not call this
// itself, since its thread already holds that lock.
void set_tee(TeeSink sink) {
  std::lock_guard<std::mutex> lock(out_mutex());
  tee_sink() = std::move(sink);
}

Logger& get_logger(std::string_view name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it == r.loggers.end()) {
    auto logger = std::make_unique<Logger>(std::string(name));
    if (name.empty()) logger->set_level(LogLevel::WARNING);
    it = r.loggers.emplace(std::string(name), std::move(logger)).first;
  }
  return *it->second;
}

void Logger::set_level(LogLevel level) {
  std::atomic_ref<int>(level_).store(static_cast<int>(level));
}

// For "a.b" with no level of its own the walk asks "a", then "" (the root). get_logger makes
// missing ancestors and takes the registry lock, so this must not run with that lock held.
LogLevel Logger::effective_level() const {
  int own = std::atomic_ref<int>(const_cast<int&>(level_)).load();
  if (own != 0) return static_cast<LogLevel>(own);
  if (name_.empty()) return LogLevel::WARNING;
  std::string_view name = name_;
  while (!name.empty()) {
    name = parent_name(name);
    Logger& parent = get_logger(name);
    int lv = std::atomic_ref<int>(parent.level_).load();
    if (lv != 0) return static_cast<LogLevel>(lv);
  }
  return LogLevel::WARNING;
}

bool Logger::enabled_for(LogLevel level) const {
  return static_cast<int>(level) >= static_cast<int>(effective_level());
}

void Logger::log(LogLevel level, std::string_view message) const {
  if (!enabled_for(level)) return;
  // Formatters are copied out under the lock and called after its release, so a formatter may
  // itself log or change handlers. With handlers on "a" and the root, a record from "a.b" gives
  // two lines, the one from "a" first.
  std::vector<LogFormatter> found;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::string_view name = name_;
    while (true) {
      auto it = r.handlers.find(name);
      if (it != r.handlers.end()) found.push_back(it->second);
      if (name.empty()) break;
      name = parent_name(name);
    }
  }
  if (found.empty()) {
    // last resort: the bare message, warning and above
    if (static_cast<int>(level) >= static_cast<int>(LogLevel::WARNING)) log_err_line(message);
    return;
  }
  for (const auto& f : found) log_err_line(f(level, name_, message));
}

void set_log_handler(std::string_view logger_name, LogFormatter formatter) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (formatter)
    r.handlers[std::string(logger_name)] = std::move(formatter);
  else if (auto it = r.handlers.find(logger_name); it != r.handlers.end())
    r.handlers.erase(it);
}

bool has_log_handlers() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return !r.handlers.empty();
}

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARNING: return "WARNING";
    case LogLevel::ERROR: return "ERROR";
    case LogLevel::CRITICAL: return "CRITICAL";
  }
  return "NOTSET";
}

}  // namespace orvane
