// Shared by the outline import sources: the value rules of the outline (absent versus
// null, equality and table keys of mixed kinds, walking a value where a list is expected)
// and the failures they raise, named and worded as the import reports them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "stages/outline_import/outline_import.h"

namespace orvane::stages::outline_detail {

// "NoneType", "bool", "int", "float", "str", "list", "dict".
using py::type_name;

// The value under `key`, `def` when the key is absent (a present null stays null).
const Json& get(const Json& obj, std::string_view key, const Json& def);
inline const Json& get(const Json& obj, std::string_view key) { return jget(obj, key); }
bool has(const Json& obj, std::string_view key);

// Room for `more` keys, so that adding them does not copy the map's values again.
inline void reserve_keys(Json& obj, size_t more) {
  auto& map = obj.get_ref<Json::object_t&>();
  map.reserve(map.size() + more);
}

const Json& empty_text();  // ""
const Json& empty_list();  // []

// True, 1 and 1.0 are one key; lists and maps have none.
std::optional<std::string> try_key(const Json& v);
// TypeError "unhashable type: 'list'" for a list or map.
std::string key(const Json& v);
// Equality across number kinds (True == 1 == 1.0), maps regardless of key order.
bool equal(const Json& a, const Json& b);
bool contains(const std::vector<Json>& list, const Json& v);
bool is_number(const Json& v);  // int or float, never a boolean

// Walks `v` as a list: a list by its items, a text by its characters, a map by its keys.
// TypeError "'int' object is not iterable" for anything else.
template <class F>
void walk(const Json& v, F&& f) {
  if (v.is_array()) {
    for (const Json& item : v) f(item);
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    for (size_t i = 0; i < s.size();) {
      size_t n = 1;
      while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
      f(Json(s.substr(i, n)));
      i += n;
    }
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) f(Json(it.key()));
  } else {
    throw TypeError(std::string("'") + type_name(v) + "' object is not iterable");
  }
}

// len(): code points of a text, items of a list or map; TypeError for the rest.
size_t length(const Json& v);
// The text of a value a method of text is called on; AttributeError when it is none.
const std::string& text_for(const Json& v, std::string_view method);
// text + value: TypeError when the value is no text.
std::string concat(std::string_view text, const Json& v);
// value + text: TypeError when the value is no text.
std::string concat(const Json& v, std::string_view text);
// The subject of a pattern; TypeError "expected string or bytes-like object, ..." otherwise.
const std::string& subject(const Json& v);

// Shares of dialogue lists: storyboard shot position -> positions of the video-prompt
// shots whose dialogue_in_video is that shot's dialogue list.
struct SharedDialogues {
  std::unordered_map<size_t, std::vector<size_t>> by_storyboard;
};

// The two halves of normalize_prompt_data.
void normalize_layout_and_characters(Json& data, FixList& fixes, SharedDialogues& shared);
void normalize_scenes_and_shots(Json& data, FixList& fixes, const SharedDialogues& shared);

}  // namespace orvane::stages::outline_detail
