// Tolerant JSON reader for text written by a language model or a user.
// Differences from a strict reader: raw control characters (line breaks, tabs, ...)
// inside strings are taken as they stand, NaN / Infinity / -Infinity are numbers,
// and a repeated key keeps its first position with the last value.
// Syntax errors carry the message, line, column and position in characters.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json.h"

namespace orvane::stages {

// A syntax error of the reader; what() reads "Expecting value: line 1 column 5 (char 4)".
class JSONSyntaxError : public JSONDecodeError {
 public:
  JSONSyntaxError(std::string msg, long lineno, long colno, long pos);
  const std::string& msg() const { return msg_; }
  long lineno() const { return lineno_; }
  long colno() const { return colno_; }
  long pos() const { return pos_; }  // in characters of the text that was read

 private:
  std::string msg_;
  long lineno_;
  long colno_;
  long pos_;
};

// Reads one JSON value that may be surrounded by white space; anything else after it
// is an "Extra data" error. Throws JSONSyntaxError.
Json lenient_json_parse(std::string_view text);

}  // namespace orvane::stages
