// The one regular-expression wrapper (PCRE2, UTF + UCP, JIT where available).
// Patterns are written in Python's syntax ((?P<name>...), (?P=name), \Z, lookbehind).
// A Regex is compiled once and is safe to share between threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

class Match {
 public:
  // Group text; "" for a group that did not take part.
  std::string group(int n = 0) const;
  std::string group(std::string_view name) const;
  bool matched(int n) const;
  bool matched(std::string_view name) const;
  // Positions in code points of the subject; -1 for a group that did not take part.
  long start(int n = 0) const;
  long end(int n = 0) const;
  // Positions in bytes.
  long byte_start(int n = 0) const;
  long byte_end(int n = 0) const;
  // Groups 1..n as texts (non-participating ones give "").
  std::vector<std::string> groups() const;
  size_t group_count() const;

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<long> offsets_;  // byte pairs
  std::shared_ptr<const void> names_;
};

class Regex {
 public:
  enum Flag : unsigned { NONE = 0, IGNORECASE = 1, MULTILINE = 2, DOTALL = 4, VERBOSE = 8 };
  // Throws ValueError when the pattern does not compile.
  explicit Regex(std::string_view pattern, unsigned flags = NONE);
  // Compiled at its first use, as a pattern table at namespace scope is: a pattern that does
  // not compile throws ValueError there.
  struct FirstUse {};
  static constexpr FirstUse first_use{};
  Regex(FirstUse, std::string_view pattern, unsigned flags = NONE);
  ~Regex();
  Regex(const Regex&);
  Regex& operator=(const Regex&);

  // Search from byte offset pos.
  std::optional<Match> search(std::string_view s, size_t pos = 0) const;
  std::optional<Match> match(std::string_view s, size_t pos = 0) const;  // anchored at pos
  std::optional<Match> fullmatch(std::string_view s) const;
  bool test(std::string_view s) const { return search(s).has_value(); }
  std::vector<Match> finditer(std::string_view s) const;
  std::optional<Match> search(const char* s, size_t pos = 0) const {
    return search(std::string_view(s), pos);
  }
  std::optional<Match> match(const char* s, size_t pos = 0) const {
    return match(std::string_view(s), pos);
  }
  std::optional<Match> fullmatch(const char* s) const { return fullmatch(std::string_view(s)); }
  std::vector<Match> finditer(const char* s) const { return finditer(std::string_view(s)); }
  // A Match views its subject, so a temporary text cannot be searched for one.
  std::optional<Match> search(std::string&& s, size_t pos = 0) const = delete;
  std::optional<Match> match(std::string&& s, size_t pos = 0) const = delete;
  std::optional<Match> fullmatch(std::string&& s) const = delete;
  std::vector<Match> finditer(std::string&& s) const = delete;
  // Python findall: whole match with no groups, group 1 with one group, else joined by
  // the caller through finditer.
  std::vector<std::string> findall(std::string_view s) const;
  // Python re.sub: template with \1, \g<1>, \g<name>, \n, \\ ; count 0 = all.
  std::string sub(std::string_view repl, std::string_view s, int count = 0) const;
  std::string sub(const std::function<std::string(const Match&)>& repl, std::string_view s,
                  int count = 0) const;
  // Python re.split (captured groups are kept in the result).
  std::vector<std::string> split(std::string_view s, int maxsplit = 0) const;

  const std::string& pattern() const { return pattern_; }

 private:
  struct Impl;
  // The compiled pattern, compiled now if it is not yet.
  const Impl& impl() const;
  std::shared_ptr<Impl> impl_;
  std::string pattern_;
};

// re.escape
std::string regex_escape(std::string_view s);

}  // namespace orvane
