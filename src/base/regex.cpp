// PCRE2 wrapper with Python's re semantics.
//
// Match::offsets_ holds the byte pairs of groups 0..n followed by the code-point pairs of
// the same groups (computed once while matching, so a finditer loop stays linear).
// A match error other than "no match" (match limit, heap or JIT stack exhausted) throws
// RuntimeError rather than passing silently as no match.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "base/regex.h"

#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "base/errors.h"

namespace orvane {

namespace {

using NameTable = std::map<std::string, int, std::less<>>;

// Caps the backtracking work of one pcre2_match call. Going over it is an error code, which run()
// turns into a RuntimeError.
constexpr uint32_t kMatchLimit = 50'000'000;
// PCRE2 takes this limit in KiB, so 512 * 1024 means 512 MiB, while the JIT stack size below is in
// bytes.
constexpr uint32_t kHeapLimitKiB = 512 * 1024;
constexpr size_t kJitStackMax = 64 * 1024 * 1024;

// Per-thread match context and JIT stack: a JIT stack must not be used by two threads at once.
struct ThreadMatchState {
  pcre2_match_context* mctx = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  ThreadMatchState() {
    mctx = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(mctx, kMatchLimit);
    pcre2_set_heap_limit(mctx, kHeapLimitKiB);
    jit_stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
    // The context only points at the stack, so both must live equally long. If no stack could be
    // made, JIT code falls back to PCRE2's small default one.
    if (jit_stack) pcre2_jit_stack_assign(mctx, nullptr, jit_stack);
  }
  ~ThreadMatchState() {
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(mctx);
  }
  // A copy would free the same context and stack a second time.
  ThreadMatchState(const ThreadMatchState&) = delete;
  ThreadMatchState& operator=(const ThreadMatchState&) = delete;
};

pcre2_match_context* thread_mctx() {
  // Built on a thread's first match and freed when that thread ends, so the pointer must not be
  // handed to another thread.
  thread_local ThreadMatchState state;
  return state.mctx;
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  // A negative result means an unknown code or a buffer too small; otherwise n is the length
  // without the closing zero.
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Python-only syntax to PCRE2: \Z -> \z, \uXXXX and \UXXXXXXXX -> \x{...}.
std::string translate(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 8);
  // Tracks whether the scan is inside [...], where \Z is left as written.
  bool in_class = false;
  size_t class_start = 0;  // index just after '[' (and '^')
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char n = p[i + 1];
      // PCRE2's own \Z also matches before a final newline; Python's matches only at the very end,
      // which is \z in PCRE2.
      if (n == 'Z' && !in_class) {
        out += "\\z";
        ++i;
        continue;
      }
      size_t digits = n == 'u' ? 4 : n == 'U' ? 8 : 0;
      // Without the full count of hex digits the escape is copied unchanged below, and PCRE2
      // decides what to make of it.
      if (digits && i + 2 + digits <= p.size()) {
        bool ok = true;
        for (size_t k = 0; k < digits; ++k) ok = ok && is_hex(p[i + 2 + k]);
        if (ok) {
          out += "\\x{";
          out.append(p.substr(i + 2, digits));
          out += '}';
          i += 1 + digits;
          continue;
        }
      }
      // Any other escape is copied as a pair, so an escaped bracket does not open or close a
      // class, and in \\Z the Z stays a plain letter.
      out += c;
      out += n;
      ++i;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      if (i + 1 < p.size() && p[i + 1] == '^') {
        out += '^';
        ++i;
      }
      class_start = i + 1;
      continue;
    }
    // A ] in first place is a literal member: in []a] class_start is 1, so the ] at index 1 is
    // kept and the one at index 3 closes the class.
    if (in_class && c == ']' && i != class_start) {
      in_class = false;
    }
    out += c;
  }
  return out;
}

// Marks a code-point position not counted yet.
constexpr long kCpUnknown = -2;

// Code-point index of byte offsets, walking forward or back from the last position asked.
class CpCounter {
 public:
  explicit CpCounter(std::string_view s) : s_(s) {}
  long at(long b) {
    // The offset of a group that took no part stays -1, and the walk does not move.
    if (b < 0) return -1;
    size_t target = static_cast<size_t>(b);
    while (byte_ < target) {
      // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx). For a two-byte letter
      // followed by "1", at(2) is 1 and at(3) is 2.
      if ((static_cast<unsigned char>(s_[byte_]) & 0xC0) != 0x80) ++cp_;
      ++byte_;
    }
    // Needed because run() asks for the end of group 0 before the start of group 1, which usually
    // lies further back.
    while (byte_ > target) {
      --byte_;
      if ((static_cast<unsigned char>(s_[byte_]) & 0xC0) != 0x80) --cp_;
    }
    return cp_;
  }

 private:
  std::string_view s_;
  size_t byte_ = 0;
  long cp_ = 0;
};

}  // namespace

// The compiled state, shared by all copies of a Regex. After compile() it is only read, so several
// threads can match with it at once.
struct Regex::Impl {
  explicit Impl(unsigned flags) : flags(flags) {}
  const unsigned flags;
  // Set once, under mu, before `ready` turns true.
  std::mutex mu;
  std::atomic<bool> ready{false};
  pcre2_code* code = nullptr;
  uint32_t capture_count = 0;
  // Each Match takes a share of this table, so looking a group up by name still works after the
  // Regex is gone.
  std::shared_ptr<const NameTable> names;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }

  void compile(const std::string& pattern);

  // One match attempt; fills m (with cp positions from counter) on success.
  bool run(std::string_view s, size_t pos, uint32_t opts, Match& m, CpCounter* counter) const {
    // PCRE2 reports a start past the end as an error, which would throw below; here it is simply
    // no match. A start equal to the size is valid and can match empty.
    if (pos > s.size()) return false;
    // Fresh match data for each call keeps run() const and free of shared state. It is sized from
    // the pattern, so there is room for every group's offsets.
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    if (!md) throw RuntimeError("regex: out of memory");
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), pos, opts, md,
                         thread_mctx());
    if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) {
      pcre2_match_data_free(md);
      return false;
    }
    if (rc < 0) {
      pcre2_match_data_free(md);
      throw RuntimeError("regex match failed: " + pcre2_message(rc));
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    size_t pairs = capture_count + 1;
    m.subject_ = s;
    m.names_ = names;
    // Four slots per group, -1 meaning unset. With one capture group pairs is 2: slots 0 to 3 hold
    // byte offsets and 4 to 7 the code-point positions.
    m.offsets_.assign(pairs * 4, -1);
    for (size_t g = 0; g < pairs; ++g) {
      // rc is one more than the highest group that was set, so later groups keep their -1, as do
      // skipped groups below it.
      if (g < static_cast<size_t>(rc) && ov[2 * g] != PCRE2_UNSET) {
        m.offsets_[2 * g] = static_cast<long>(ov[2 * g]);
        m.offsets_[2 * g + 1] = static_cast<long>(ov[2 * g + 1]);
      }
    }
    pcre2_match_data_free(md);
    // Without a counter (single searches) code-point positions are counted when asked for,
    // so a search costs nothing in proportion to where it starts.
    for (size_t k = 0; k < pairs * 2; ++k)
      m.offsets_[pairs * 2 + k] = counter ? counter->at(m.offsets_[k]) : (m.offsets_[k] < 0 ? -1 : kCpUnknown);
    return true;
  }

  template <typename F>
  void each(std::string_view s, int limit, F&& f) const;
};

// ---- Match ----

namespace {
size_t pair_count(const std::vector<long>& off) { return off.size() / 4; }
}  // namespace

// Group 0 is not counted. A default Match has no offsets, and the test keeps 0 - 1 from wrapping
// round.
size_t Match::group_count() const { return offsets_.empty() ? 0 : pair_count(offsets_) - 1; }

static int check_group(const std::vector<long>& off, int n) {
  // Thrown for a number the pattern does not have, and for any number on a default Match. A group
  // that exists but took no part passes.
  if (n < 0 || static_cast<size_t>(n) >= pair_count(off)) throw IndexError("no such group");
  return n;
}

static int group_index(const std::shared_ptr<const void>& names, std::string_view name) {
  // The pointer is typeless here, so the cast relies on run() having stored a NameTable. A null
  // pointer ends in the same IndexError as an unknown name.
  auto* table = static_cast<const NameTable*>(names.get());
  if (table) {
    auto it = table->find(name);
    if (it != table->end()) return it->second;
  }
  throw IndexError("no such group");
}

std::string Match::group(int n) const {
  check_group(offsets_, n);
  long b = offsets_[2 * n], e = offsets_[2 * n + 1];
  // Where Python gives None, this gives an empty text; matched() tells an unset group from one
  // that matched empty.
  if (b < 0) return "";
  return std::string(subject_.substr(static_cast<size_t>(b), static_cast<size_t>(e - b)));
}
std::string Match::group(std::string_view name) const { return group(group_index(names_, name)); }
bool Match::matched(int n) const {
  check_group(offsets_, n);
  return offsets_[2 * n] >= 0;
}
bool Match::matched(std::string_view name) const { return matched(group_index(names_, name)); }
namespace {
long cp_position(const std::vector<long>& off, std::string_view subject, size_t slot) {
  // slot is an index into the byte half, and the same slot in the second half holds its code-point
  // position. With two pairs, start(1) has slot 2 and reads index 6.
  long cp = off[2 * pair_count(off) + slot];
  if (cp != kCpUnknown) return cp;
  // Counts from the start of the subject and does not store the result, so each call on a match
  // from search, match or fullmatch pays again. Unset groups never get here, as run() stored -1
  // for them.
  long count = 0;
  for (long i = 0; i < off[slot]; ++i)
    if ((static_cast<unsigned char>(subject[static_cast<size_t>(i)]) & 0xC0) != 0x80) ++count;
  return count;
}
}  // namespace

long Match::start(int n) const {
  check_group(offsets_, n);
  return cp_position(offsets_, subject_, 2 * static_cast<size_t>(n));
}
long Match::end(int n) const {
  check_group(offsets_, n);
  return cp_position(offsets_, subject_, 2 * static_cast<size_t>(n) + 1);
}
long Match::byte_start(int n) const {
  check_group(offsets_, n);
  return offsets_[2 * n];
}
long Match::byte_end(int n) const {
  check_group(offsets_, n);
  return offsets_[2 * n + 1];
}
std::vector<std::string> Match::groups() const {
  std::vector<std::string> out;
  for (size_t g = 1; g <= group_count(); ++g) out.push_back(group(static_cast<int>(g)));
  return out;
}

// ---- Regex ----

void Regex::Impl::compile(const std::string& pattern) {
  // UCP makes \w, \d and \b follow Unicode, as for Python's str patterns. MATCH_INVALID_UTF lets a
  // subject with broken UTF-8 be searched instead of failing with an error.
  uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & IGNORECASE) opts |= PCRE2_CASELESS;
  if (flags & MULTILINE) opts |= PCRE2_MULTILINE;
  if (flags & DOTALL) opts |= PCRE2_DOTALL;
  if (flags & VERBOSE) opts |= PCRE2_EXTENDED;
  std::string translated = translate(pattern);
  int err = 0;
  PCRE2_SIZE err_off = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()),
                                       translated.size(), opts, &err, &err_off, nullptr);
  if (!compiled) {
    // Thrown before any member is set, so `ready` stays false and a later use of a deferred Regex
    // compiles again and throws again.
    throw ValueError(pcre2_message(err) + " at position " + std::to_string(err_off) +
                     " in pattern: " + pattern);
  }
  pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);  // no JIT: the interpreter runs instead
  code = compiled;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &capture_count);

  auto table_of_names = std::make_shared<NameTable>();
  uint32_t count = 0, entry = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t i = 0; i < count; ++i) {
    PCRE2_SPTR row = table + i * entry;
    // A row is the group number in two bytes, high byte first, then the zero-terminated name:
    // bytes 0, 1, "year" make "year" group 1.
    int num = (row[0] << 8) | row[1];
    table_of_names->emplace(reinterpret_cast<const char*>(row + 2), num);
  }
  // Set even when the pattern names no groups, since sub() dereferences it without a check.
  names = std::move(table_of_names);
}

// Calling impl() at once makes a bad pattern throw from the constructor. The FirstUse form below
// leaves compiling, and that error, to the first use.
Regex::Regex(std::string_view pattern, unsigned flags) : Regex(first_use, pattern, flags) { impl(); }

Regex::Regex(FirstUse, std::string_view pattern, unsigned flags)
    : impl_(std::make_shared<Impl>(flags)), pattern_(pattern) {}

const Regex::Impl& Regex::impl() const {
  Impl& i = *impl_;
  // The acquire load pairs with the release store, so a thread that sees true also sees the
  // finished code and names without locking. The second test, under the lock, stops a thread that
  // waited from compiling again.
  if (!i.ready.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> l(i.mu);
    if (!i.ready.load(std::memory_order_relaxed)) {
      i.compile(pattern_);
      i.ready.store(true, std::memory_order_release);
    }
  }
  return i;
}

Regex::~Regex() = default;
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;

// Finds the first match at or after byte pos. The whole subject is passed on, so lookbehind and \b
// still see the text before pos.
std::optional<Match> Regex::search(std::string_view s, size_t pos) const {
  Match m;
  if (!impl().run(s, pos, 0, m, nullptr)) return std::nullopt;
  return m;
}

std::optional<Match> Regex::match(std::string_view s, size_t pos) const {
  Match m;
  if (!impl().run(s, pos, PCRE2_ANCHORED, m, nullptr)) return std::nullopt;
  return m;
}

std::optional<Match> Regex::fullmatch(std::string_view s) const {
  Match m;
  // Anchoring the end inside the match lets PCRE2 backtrack to reach it: a|ab on "ab" matches
  // "ab", whereas checking the end afterwards would see only "a".
  if (!impl().run(s, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, m, nullptr)) return std::nullopt;
  return m;
}

// Python 3.7 iteration: after an empty match the next one may not be empty at the same place
// (but a non-empty one may start there, and an empty one may follow a non-empty one).
template <typename F>
void Regex::Impl::each(std::string_view s, int limit, F&& f) const {
  CpCounter counter(s);
  size_t pos = 0;
  uint32_t opts = 0;
  int n = 0;
  // A limit of 0 or less means no limit. pos may equal the size, so that an empty match at the
  // very end is found.
  while (pos <= s.size() && (limit <= 0 || n < limit)) {
    Match m;
    if (!run(s, pos, opts, m, &counter)) break;
    ++n;
    f(m);
    size_t b = static_cast<size_t>(m.byte_start()), e = static_cast<size_t>(m.byte_end());
    // The position stays put after an empty match and the flag bars another empty one there, so
    // the loop moves on. x* on "axb" gives empty at 0, "x" at 1 to 2, empty at 2, empty at 3, then
    // stops.
    if (e <= b || e <= pos) {
      opts = PCRE2_NOTEMPTY_ATSTART;
      pos = std::max(pos, e);
    } else {
      opts = 0;
      pos = e;
    }
  }
}

std::vector<Match> Regex::finditer(std::string_view s) const {
  std::vector<Match> out;
  impl().each(s, 0, [&](const Match& m) { out.push_back(m); });
  return out;
}

std::vector<std::string> Regex::findall(std::string_view s) const {
  // Python returns tuples in this case, which a list of plain texts cannot hold.
  if (impl().capture_count > 1)
    throw ValueError("findall with more than one group: use finditer");
  std::vector<std::string> out;
  // With one group the result is that group's text (empty where it took no part); with none it is
  // the whole match.
  int g = impl().capture_count == 1 ? 1 : 0;
  impl().each(s, 0, [&](const Match& m) { out.push_back(m.group(g)); });
  return out;
}

namespace {

struct TemplatePart {
  std::string literal;
  int group = -1;  // >= 0: a group reference
};

// Splits a replacement text into literals and group references, checking each reference against
// the pattern. sub() calls it before matching, so a bad template throws even if nothing would
// match.
std::vector<TemplatePart> parse_template(std::string_view t, uint32_t capture_count,
                                         const NameTable& names) {
  std::vector<TemplatePart> parts;
  std::string lit;
  auto flush = [&] {
    if (!lit.empty()) parts.push_back({std::move(lit), -1});
    // A moved-from string has no specified content, so it is emptied before the next literal is
    // gathered.
    lit.clear();
  };
  auto add_group = [&](long g) {
    // Group 0, the whole match, is allowed as \g<0>. The -1 passed for an overlong number is
    // refused here too.
    if (g < 0 || static_cast<uint32_t>(g) > capture_count)
      throw ValueError("invalid group reference " + std::to_string(g));
    flush();
    parts.push_back({"", static_cast<int>(g)});
  };
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c != '\\') {
      lit += c;
      continue;
    }
    if (i + 1 >= t.size()) throw ValueError("bad escape (end of pattern)");
    char n = t[++i];
    if (n == 'g') {
      if (i + 1 >= t.size() || t[i + 1] != '<') throw ValueError("missing < in \\g");
      size_t close = t.find('>', i + 2);
      if (close == std::string_view::npos) throw ValueError("missing >, unterminated name");
      std::string_view name = t.substr(i + 2, close - i - 2);
      if (name.empty()) throw ValueError("missing group name");
      bool numeric = true;
      for (char d : name) numeric = numeric && d >= '0' && d <= '9';
      if (numeric) {
        // Nine digits always fit a 32-bit long, so std::stol cannot overflow.
        add_group(name.size() > 9 ? -1 : std::stol(std::string(name)));
      } else {
        auto it = names.find(name);
        if (it == names.end()) throw ValueError("unknown group name '" + std::string(name) + "'");
        add_group(it->second);
      }
      i = close;
    } else if (n == '0') {
      // octal escape: \0, \0o, \0oo
      int v = 0, k = 0;
      while (k < 2 && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '7') {
        // For \012 v goes 0, 1, 10, a newline. A third digit after the 0 is ordinary text.
        v = v * 8 + (t[++i] - '0');
        ++k;
      }
      lit += static_cast<char>(v);
    } else if (n >= '1' && n <= '9') {
      // three octal digits are a character; otherwise one or two digits are a group
      if (i + 2 < t.size() && n <= '7' && t[i + 1] >= '0' && t[i + 1] <= '7' && t[i + 2] >= '0' &&
          t[i + 2] <= '7') {
        // \101 gives 64 + 0 + 1 = 65, the letter A; \400 gives 256, which does not fit a byte and
        // throws.
        int v = (n - '0') * 64 + (t[i + 1] - '0') * 8 + (t[i + 2] - '0');
        if (v > 0377) throw ValueError("octal escape value outside of range 0-0o377");
        lit += static_cast<char>(v);
        i += 2;
      } else {
        long g = n - '0';
        // At most two digits are taken: \181 is not octal because of the 8, so it means group 18
        // followed by the text "1".
        if (i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9') g = g * 10 + (t[++i] - '0');
        add_group(g);
      }
    } else {
      switch (n) {
        case 'n': lit += '\n'; break;
        case 't': lit += '\t'; break;
        case 'r': lit += '\r'; break;
        case 'f': lit += '\f'; break;
        case 'v': lit += '\v'; break;
        case 'a': lit += '\a'; break;
        case 'b': lit += '\b'; break;
        case '\\': lit += '\\'; break;
        default:
          if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z'))
            throw ValueError(std::string("bad escape \\") + n);
          // An unknown escape of anything but an ASCII letter keeps its backslash, so \. stays \.
          // in the output.
          lit += '\\';
          lit += n;
      }
    }
  }
  flush();
  return parts;
}

}  // namespace

std::string Regex::sub(std::string_view repl, std::string_view s, int count) const {
  auto parts = parse_template(repl, impl().capture_count, *impl().names);
  return sub(
      [&](const Match& m) {
        std::string r;
        for (const auto& p : parts) r += p.group >= 0 ? m.group(p.group) : p.literal;
        return r;
      },
      s, count);
}

std::string Regex::sub(const std::function<std::string(const Match&)>& repl, std::string_view s,
                       int count) const {
  std::string out;
  out.reserve(s.size());
  size_t last = 0;
  impl().each(s, count, [&](const Match& m) {
    size_t b = static_cast<size_t>(m.byte_start());
    // Copies the text between the previous match and this one. The test keeps b - last from
    // wrapping below zero.
    if (b >= last) out.append(s.substr(last, b - last));
    out += repl(m);
    last = std::max(last, static_cast<size_t>(m.byte_end()));
  });
  // The rest after the last match, or the whole text if there was none. Replacing x* with "-" in
  // "axb" builds "-a--b-".
  out.append(s.substr(std::min(last, s.size())));
  return out;
}

std::vector<std::string> Regex::split(std::string_view s, int maxsplit) const {
  std::vector<std::string> out;
  size_t last = 0;
  impl().each(s, maxsplit, [&](const Match& m) {
    size_t b = static_cast<size_t>(m.byte_start());
    // Empty matches split too: x* on "axb" gives "", "a", "", "b" and, from the tail, "".
    out.emplace_back(b >= last ? s.substr(last, b - last) : std::string_view());
    // Captured groups go between the pieces, as in Python: (,) on "a,b" gives "a", ",", "b". They
    // do not count towards maxsplit.
    for (size_t g = 1; g <= m.group_count(); ++g) out.push_back(m.group(static_cast<int>(g)));
    last = std::max(last, static_cast<size_t>(m.byte_end()));
  });
  out.emplace_back(s.substr(std::min(last, s.size())));
  return out;
}

std::string regex_escape(std::string_view s) {
  // White space and # are included so that the escaped text also stays literal under VERBOSE.
  // Bytes of multi-byte characters are not in the list and pass unchanged.
  static constexpr std::string_view special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace orvane
