// Error replies: the Chinese names of failure kinds, the message-and-trace pair that route
// handlers build in their failure branches, and the 500 handler.
#pragma once

#include <exception>
#include <map>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "web/router.h"

namespace orvane::web {

// Failure kind name -> Chinese description.
extern const std::map<std::string, std::string, std::less<>> ERR_TYPE_MAP;

// The kind name of any failure: ours carry it; standard and library failures are named by the
// kind that stands for them (a missing file is FileNotFoundError, bad_alloc MemoryError, ...).
std::string failure_kind(const std::exception& e);

// The message alone when it is worded for the user, else user_failure's "<reason>：<message>".
std::string kind_text(const std::exception& e);

// The text with every absolute path of this machine in it cut to its file name.
std::string without_machine_paths(std::string_view text);

// Multi-line trace of a failure: where it was caught, then "<kind>: <message>" (the message
// naming files by their names only).
std::string trace_text(const std::exception& e, std::string_view where);

// The Chinese message and the trace of a caught failure (call it inside the catch block).
// With a prefix: "<prefix>：<name>（<message>）"; without: "<name>：<message>". A message
// worded for the user stands for itself: "<prefix>：<message>", or the message alone.
std::pair<std::string, std::string> cn_error(
    const std::exception& e, std::string_view prefix = "",
    std::source_location where = std::source_location::current());

// A failure's message in the user's words: the programmer's phrases a message may carry (a
// type name, the JSON reader's position, a conversion's complaint) become Chinese; anything
// else stays as it is.
std::string user_message(std::string_view message);

// A failure as the user reads it: "<Chinese name>：<message in the user's words>".
std::string user_failure(const std::exception& e);

// The pieces of a text shown to the user that are not the user's words: failure kind names,
// programmer phrases, record keys, raw ids and paths of this machine. Empty for a clean text.
std::vector<std::string> text_leaks(std::string_view text);

// The service-failure page for page paths.
std::string service_failure_page();

// Handler for status 500: logs "[ERROR 500] <trace>"; JSON for "/api/" paths, the page otherwise.
Reply internal_error(Request& req, const HttpError& e);

}  // namespace orvane::web
