// Shared pieces of the validators and repairs: record access that raises on the wrong form,
// numbers that keep whole and fractional apart, and sets of ids.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/pyfmt.h"
#include "stages/validation/stage_validation.h"

namespace orvane::stages::validation_detail {

extern const Json kEmptyList;
extern const Json kEmptyText;
extern const Json kNull;
extern const Json kZero;

// "NoneType", "str", "int", "float", "bool", "list", "dict".
using py::type_name;

// v must be a record (AttributeError: "'list' object has no attribute 'get'").
const Json& rec(const Json& v);
Json& rec(Json& v);
// The value under key, or nullptr when the key is missing (v must be a record).
const Json* find(const Json& v, std::string_view key);
Json* find(Json& v, std::string_view key);
// v.get(key, def).
const Json& get(const Json& v, std::string_view key, const Json& def = kNull);
// v.get(key, []) to iterate: a list, else TypeError.
const Json& list_at(const Json& v, std::string_view key);
// v.get(key) or []: a list (empty when the value is empty), else TypeError.
const Json& list_or_empty(const Json& v, std::string_view key);
// An iterable value: a list, else TypeError ("'NoneType' object is not iterable").
const Json& iterable(const Json& v);
// A text (TypeError otherwise).
const std::string& text(const Json& v);
// v.get(key) or "": the text, "" when empty, TypeError for another kind.
std::string text_or_empty(const Json& v, std::string_view key);

// A number as the records hold it: whole or fractional; true/false count as 1/0.
struct Num {
  bool whole = true;
  int64_t i = 0;
  double d = 0.0;

  static Num of(const Json& v);  // TypeError for anything but a number
  static Num integer(int64_t v) { return Num{true, v, 0.0}; }
  static Num real(double v) { return Num{false, 0, v}; }
  double value() const { return whole ? static_cast<double>(i) : d; }
  Json json() const { return whole ? Json(i) : Json(d); }
  std::string str() const;  // 12, 12.0
};
Num operator+(Num a, Num b);
Num operator-(Num a, Num b);
Num operator*(Num a, Num b);
inline bool operator<(Num a, Num b) { return a.value() < b.value(); }
inline bool operator>(Num a, Num b) { return a.value() > b.value(); }
inline bool operator<=(Num a, Num b) { return a.value() <= b.value(); }
inline bool operator>=(Num a, Num b) { return a.value() >= b.value(); }
inline bool operator==(Num a, Num b) { return a.value() == b.value(); }
// max(a, b) / min(a, b): the first unless the second is strictly greater / smaller.
inline Num py_max(Num a, Num b) { return b > a ? b : a; }
inline Num py_min(Num a, Num b) { return b < a ? b : a; }
// A dialogue line's times: a reversed line is swapped, then both ends are held within
// [0, len].
inline std::pair<Num, Num> hold(Num s, Num e, Num len) {
  if (s > e) std::swap(s, e);
  auto clamp = [&](Num x) { return x < Num::integer(0) ? Num::integer(0) : (x > len ? len : x); };
  return {clamp(s), clamp(e)};
}
// v.get(key, def) as a number.
Num num_at(const Json& v, std::string_view key, int64_t def);

// The order of ids: null, then numbers by value (1 equals 1.0), then texts by character
// codes; lists and records raise TypeError.
struct IdLess {
  bool operator()(const Json& a, const Json& b) const;
};

// A set of ids as the checks compare them.
class IdSet {
 public:
  void insert(const Json& v);
  bool contains(const Json& v) const;
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // Ascending: texts by character codes, numbers by value; a set that mixes kinds sorts by
  // the text form of its ids.
  Json sorted() const;
  template <class F>
  void each(F f) const {
    for (const auto& v : items_) f(v);
  }

 private:
  std::set<Json, IdLess> items_;
};

// rec[key] = value, on the twins too.
void put(Twins* twins, Json& record, const std::string& key, const Json& value);
// After a change inside record[key]: the twins get a copy of it.
inline void touched(Twins* twins, const Json& record, const std::string& key) {
  if (twins && !twins->empty()) twins->mirror(record, key);
}
// The records within v leave their pairs (before v is dropped or replaced).
inline void drop(Twins* twins, const Json& v) {
  if (twins && !twins->empty()) twins->forget(v);
}

// Equal as values: records whatever their key order, numbers by value (2 equals 2.0);
// true and false are no numbers.
bool same_value(const Json& a, const Json& b);
// Pairs shot i of both lists when the lists are alike shot by shot (same length, every
// shot a record equal to its counterpart); returns whether it did.
bool pair_shot_twins(Json& sb_shots, Json& vp_shots, Twins& twins);
// What a prompt overview holds twice: its storyboard and video-prompt shots (as above), and
// the lines of a video-prompt shot whose dialogue_in_video equals the dialogue of the
// storyboard shot with its id (the lists of the two shots that equal that dialogue are
// paired line by line). Parts of another form are left for the validators to report.
void pair_overview_twins(Json& storyboard, Json& video_prompts, Twins& twins);

// A beat is covered by a shot that carries its id, or its id + "-A", "-B" or "-C" (the
// parts of a split shot).
bool covers(const IdSet& shot_ids, const Json& beat_id);

// The auto-fix's splitting of shots over 10 s: a dialogue shot is cut one second before its
// first line, any other is split by the model. When one was split, a new list replaces
// data's shots. Returns the number of shots split.
int64_t split_long_shots(Json& data, Json& shots, const Json& up, const LlmCaller& llm,
                         Twins* twins);

}  // namespace orvane::stages::validation_detail
