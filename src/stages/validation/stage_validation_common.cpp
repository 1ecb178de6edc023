// The validator table, twins, record access, the narrator test, subject definitions and the
// speaker lookup of a spoken line.
#include <algorithm>

#include "base/errors.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "stages/parse/text_rules.h"
#include "stages/validation/stage_validation.h"
#include "stages/validation/stage_validation_detail.h"

namespace orvane::stages {

namespace vd = validation_detail;

// The lambdas capture nothing, as Validator is a plain function pointer. They bring the checks to
// one signature and pass on only the parts of env a check takes.
const std::vector<std::pair<std::string, Validator>> VALIDATORS = {
    {"outline", [](Json& d, const Json& up, const ValidatorEnv&) { return validate_outline(d, up); }},
    {"script", [](Json& d, const Json& up, const ValidatorEnv&) { return validate_script(d, up); }},
    {"prompt_overview",
     [](Json& d, const Json& up, const ValidatorEnv& env) { return validate_prompt_overview(d, up, env); }},
    {"characters",
     [](Json& d, const Json& up, const ValidatorEnv&) { return validate_characters(d, up); }},
    {"storyboard",
     [](Json& d, const Json& up, const ValidatorEnv& env) {
       return validate_storyboard(d, up, env.llm, env.twins);
     }},
    {"video_prompts",
     [](Json& d, const Json& up, const ValidatorEnv& env) { return validate_video_prompts(d, up, env.twins); }},
};

// The name is an unbroken run of Chinese characters: "<Subject 1> is 李白, a poet" gives "李白", and a
// name in Latin letters gives no match.
const Regex SUBJECT_DEF_RE(Regex::first_use, textrules::with_spaces(R"(<Subject\s+(\d+)>\s+is\s+([\u4e00-\u9fa5]+))"));
// Neither gap may hold "<" or a line break, so a mark cannot reach past another tag to a later
// <d>. The spoken line itself is 1 to 120 characters without "<".
const Regex DIALOGUE_MARK_RE(Regex::first_use, textrules::with_spaces(
    R"(\(S(\d+)\)([^<\n]{0,160}?says[^<\n]{0,60}?)<d>\[Chinese\]\s*([^<]{1,120})</d>)"));

// ---- twins ----

namespace {

Json::object_t* map_of(Json& v) { return v.get_ptr<Json::object_t*>(); }
// Null for anything but a record; pair() stores records only, so a lookup with null finds nothing.
const void* key_of(const Json& v) { return v.get_ptr<const Json::object_t*>(); }

}  // namespace

// Joins whole groups: with A and B paired, pair(B, C) gathers B, C and A, and each then lists the
// other two. The other methods rely on these complete lists and never follow a chain.
void Twins::pair(Json& a, Json& b) {
  if (!a.is_object() || !b.is_object()) throw TypeError("twins must be records");
  Json::object_t* pa = map_of(a);
  Json::object_t* pb = map_of(b);
  if (pa == pb) return;
  std::vector<Json::object_t*> group{pa, pb};
  for (Json::object_t* p : {pa, pb}) {
    auto it = peers_.find(p);
    if (it == peers_.end()) continue;
    for (Json::object_t* q : it->second)
      if (std::find(group.begin(), group.end(), q) == group.end()) group.push_back(q);
  }
  for (Json::object_t* g : group) {
    auto& peers = peers_[g];
    peers.clear();
    for (Json::object_t* q : group)
      if (q != g) peers.push_back(q);
  }
}

// The old value's pairs must go before the assignment destroys its records; otherwise peers_ would
// keep pointers to freed maps.
void Twins::set(Json& rec, const std::string& key, const Json& value) {
  if (auto old = rec.find(key); old != rec.end() && !peers_.empty()) forget(*old);
  rec[key] = value;
  mirror(rec, key);
}

// Copies one way, from rec to its twins. A key that rec lacks is left as it is in the twins, so
// removing a key is not carried over. Records inside the copied value are new maps and are not
// paired with their originals.
void Twins::mirror(const Json& rec, const std::string& key) {
  auto it = peers_.find(key_of(rec));
  if (it == peers_.end()) return;
  auto value = rec.find(key);
  if (value == rec.end()) return;
  for (Json::object_t* p : it->second) {
    // The value it replaces goes away, and with it the pairs of the records inside.
    if (auto old = p->find(key); old != p->end()) forget(old->second);
    (*p)[key] = *value;
  }
}

// Walks the whole tree, since a dialogue line can have twins of its own even when the shot around
// it has none.
void Twins::forget(const Json& v) {
  if (v.is_object()) {
    auto it = peers_.find(key_of(v));
    if (it != peers_.end()) {
      // The other members stay paired among themselves: after A leaves A, B, C, the pair B and C
      // remains. A member left without peers is erased too, so empty() holds once no pair is left.
      for (Json::object_t* q : it->second) {
        auto qi = peers_.find(q);
        if (qi == peers_.end()) continue;
        auto& list = qi->second;
        list.erase(std::remove(list.begin(), list.end(), key_of(v)), list.end());
        if (list.empty()) peers_.erase(qi);
      }
      // Only after the loop, which still reads this entry's list.
      peers_.erase(key_of(v));
    }
    for (const auto& [k, child] : v.items()) {
      (void)k;
      if (child.is_structured()) forget(child);
    }
  } else if (v.is_array()) {
    for (const auto& child : v)
      if (child.is_structured()) forget(child);
  }
}

// One lookup is enough because the lists are complete. A record is not its own twin.
bool Twins::paired(const Json& a, const Json& b) const {
  if (!a.is_object() || !b.is_object()) return false;
  auto it = peers_.find(key_of(a));
  if (it == peers_.end()) return false;
  return std::find(it->second.begin(), it->second.end(), key_of(b)) != it->second.end();
}

// ---- record access ----

namespace validation_detail {

// Shared defaults with static life: the accessors return references to them when a key is missing,
// so such a reference does not dangle.
const Json kEmptyList = Json::array();
const Json kEmptyText = "";
const Json kNull = nullptr;
const Json kZero = 0;


const Json& rec(const Json& v) {
  if (!v.is_object())
    throw AttributeError(std::string("'") + type_name(v) + "' object has no attribute 'get'");
  return v;
}

Json& rec(Json& v) {
  // The cast picks the const overload; without it this function would call itself without end.
  rec(static_cast<const Json&>(v));
  return v;
}

const Json* find(const Json& v, std::string_view key) {
  const Json& r = rec(v);
  auto it = r.find(key);
  return it == r.end() ? nullptr : &*it;
}

Json* find(Json& v, std::string_view key) {
  Json& r = rec(v);
  auto it = r.find(key);
  return it == r.end() ? nullptr : &*it;
}

// The default stands in only for a missing key; a key that holds null gives that null.
const Json& get(const Json& v, std::string_view key, const Json& def) {
  const Json* p = find(v, key);
  return p ? *p : def;
}

const Json& iterable(const Json& v) {
  if (!v.is_array())
    throw TypeError(std::string("'") + type_name(v) + "' object is not iterable");
  return v;
}

// A key that holds null raises here, while list_or_empty takes it as an empty list.
const Json& list_at(const Json& v, std::string_view key) { return iterable(get(v, key, kEmptyList)); }

const Json& list_or_empty(const Json& v, std::string_view key) {
  const Json& x = get(v, key);
  if (!truthy(x)) return kEmptyList;
  return iterable(x);
}

// The reference points into v and lasts only while v is unchanged.
const std::string& text(const Json& v) {
  if (!v.is_string()) throw TypeError(std::string("expected str, got '") + type_name(v) + "'");
  return v.get_ref<const std::string&>();
}

// Emptiness is tested before the kind, so an empty value does not raise even when it is no text.
std::string text_or_empty(const Json& v, std::string_view key) {
  const Json& x = get(v, key);
  if (!truthy(x)) return "";
  return text(x);
}

// Keeps 12 and 12.0 apart: they compare equal but print differently, and the kind decides that of
// later results.
Num Num::of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return integer(v.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer: return integer(v.get<int64_t>());
    case Json::value_t::number_unsigned: return integer(static_cast<int64_t>(v.get<uint64_t>()));
    case Json::value_t::number_float: return real(v.get<double>());
    default:
      throw TypeError(std::string("'") + type_name(v) + "' is not a number");
  }
}

std::string Num::str() const { return whole ? std::to_string(i) : py::float_repr(d); }

// Whole only when both sides are: 3 + 2 gives 5, 3 + 2.0 gives 5.0. Subtraction and multiplication
// follow the same rule.
Num operator+(Num a, Num b) {
  if (a.whole && b.whole) return Num::integer(a.i + b.i);
  return Num::real(a.value() + b.value());
}

Num operator-(Num a, Num b) {
  if (a.whole && b.whole) return Num::integer(a.i - b.i);
  return Num::real(a.value() - b.value());
}

Num operator*(Num a, Num b) {
  if (a.whole && b.whole) return Num::integer(a.i * b.i);
  return Num::real(a.value() * b.value());
}

// A missing key gives def, but a key that holds null raises TypeError.
Num num_at(const Json& v, std::string_view key, int64_t def) {
  const Json* p = find(v, key);
  return p ? Num::of(*p) : Num::integer(def);
}

namespace {

// null < numbers < texts; within a kind by value.
int kind_rank(const Json& v) {
  if (v.is_null()) return 0;
  if (v.is_number() || v.is_boolean()) return 1;
  if (v.is_string()) return 2;
  throw TypeError(std::string("unhashable type: '") + type_name(v) + "'");
}

}  // namespace

// 1, 1.0 and true are one id, and the set keeps whichever came first. Two nulls compare as neither
// less, which std::set needs to treat them as equal.
bool IdLess::operator()(const Json& a, const Json& b) const {
  const int ra = kind_rank(a), rb = kind_rank(b);
  if (ra != rb) return ra < rb;
  if (ra == 1) return Num::of(a).value() < Num::of(b).value();
  if (ra == 2) return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
  return false;
}

void IdSet::insert(const Json& v) {
  // Called for its TypeError: an empty set compares nothing, so a list or record would otherwise
  // slip in as the first id.
  kind_rank(v);
  items_.insert(v);
}

bool IdSet::contains(const Json& v) const {
  // Raises for a list or record even when the set is empty, for the same reason as in insert.
  kind_rank(v);
  return items_.count(v) > 0;
}

// The ids 2, 10 and "1a" mix kinds and come out as 10, "1a", 2, by their text; 2 and 10 alone stay
// in number order.
Json IdSet::sorted() const {
  Json out = Json::array();
  if (items_.empty()) return out;
  const int first = kind_rank(*items_.begin());
  const bool mixed = std::any_of(items_.begin(), items_.end(),
                                 [&](const Json& v) { return kind_rank(v) != first; });
  // A copy, because the elements of a set are const and can be neither reordered nor moved out.
  std::vector<Json> list(items_.begin(), items_.end());
  // UTF-8 byte order is code-point order, so the set's own order serves a single kind.
  if (mixed)
    std::stable_sort(list.begin(), list.end(),
                     [](const Json& a, const Json& b) { return py::str(a) < py::str(b); });
  for (auto& v : list) out.push_back(std::move(v));
  return out;
}

// Repairs that may have twins write through here; a plain assignment would leave the twin record
// with the old value.
void put(Twins* twins, Json& record, const std::string& key, const Json& value) {
  if (twins) twins->set(record, key, value);
  else record[key] = value;
}

}  // namespace validation_detail

// ---- narrators, subjects, speakers ----

bool is_narrator(const Json& speaker) {
  // A missing speaker is no narrator, but a speaker of another kind that is not empty raises
  // TypeError below.
  if (!truthy(speaker)) return false;
  const std::string s = utf8::strip(vd::text(speaker));
  if (s.empty()) return false;
  static const char* const kExact[] = {"旁白", "说书人", "画外音", "旁白者", "叙述者"};
  for (const char* name : kExact)
    if (s == name) return true;
  // Both ASCII and full-width brackets count, and only at the end: "李白（旁白）" is a narrator, "旁白李白"
  // is not.
  return utf8::ends_with(s, "(旁白)") || utf8::ends_with(s, "（旁白）");
}

SubjectMap parse_subject_defs(const Json& vp_text) {
  SubjectMap subs;
  if (!truthy(vp_text)) return subs;
  const std::string& text = vd::text(vp_text);
  for (const Match& m : SUBJECT_DEF_RE.finditer(text)) {
    const int64_t n = py::to_int(textrules::ascii_digits(m.group(1)));
    std::string name = m.group(2);
    // A linear search keeps the order of first definition: 1 李白, 2 杜甫, then 1 王维 gives 1 王维, 2 杜甫.
    auto it = std::find_if(subs.begin(), subs.end(), [&](const auto& e) { return e.first == n; });
    if (it != subs.end()) it->second = std::move(name);
    else subs.emplace_back(n, std::move(name));
  }
  return subs;
}

// Two passes over the entries, exact lines first, then likeness by prefix, so an earlier entry
// that is merely alike cannot hide a later exact one.
Json find_speaker_for_line(const Json& div, const Json& line) {
  auto norm = [](const Json& v) -> std::string {
    if (!truthy(v)) return "";
    return utf8::replace(vd::text(v), " ", "");
  };
  const std::string q = norm(line);
  if (q.empty() || !truthy(div)) return nullptr;
  const Json& entries = vd::iterable(div);
  // Kept at the same indexes as entries, empty lines included, so that lines[i] leads back to its
  // speaker.
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const Json& e : entries) lines.push_back(norm(vd::get(e, "line")));
  // A line said exactly wins over any prefix likeness.
  for (size_t i = 0; i < lines.size(); ++i)
    if (!lines[i].empty() && lines[i] == q) return vd::get(entries[i], "speaker", vd::kEmptyText);
  // Twelve characters, not bytes. A shorter line is its own prefix, so "好的" matches any longer
  // line that contains it.
  const std::string q_head = utf8::head(q, 12);
  for (size_t i = 0; i < lines.size(); ++i) {
    // An empty prefix is contained in every text, so an entry without a line would match anything.
    if (lines[i].empty()) continue;
    if (utf8::contains(q, utf8::head(lines[i], 12)) || utf8::contains(lines[i], q_head))
      return vd::get(entries[i], "speaker", vd::kEmptyText);
  }
  // Null means no entry matched; an entry that matched but has no speaker key gives "" instead.
  return nullptr;
}

}  // namespace orvane::stages
