// The injection dispatcher, seeds, the prompt-encoder search and the helpers the injectors
// share.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/errors.h"
#include "base/fs.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "tools/tool_inject_detail.h"
#include "tools/tool_workflows.h"

namespace orvane::tools {

// ---------------------------------------------------------------- shared helpers

namespace detail {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Decimal digits with "_" only between two digits; none otherwise.
std::optional<WholeNumber> whole_text(std::string_view raw) {
  const std::string t = utf8::strip(raw);
  // The view points into t, so t has to stay alive and unchanged through the loop.
  std::string_view s = t;
  WholeNumber w;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    w.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tracks whether an underscore may come next and whether the text may end here: "1_000" gives
  // 1000, while "_1", "1__0" and "1_" give none.
  bool last_digit = false;
  bool any = false;
  for (char c : s) {
    if (c == '_') {
      if (!last_digit) return std::nullopt;
      last_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (!w.overflow) {
      // Tested before multiplying, since unsigned arithmetic would wrap silently. For the digit 6
      // the limit is 1844674407370955160, so 18446744073709551616 overflows, while
      // 18446744073709551615 still fits. After an overflow the loop goes on, because a later bad
      // character must still refuse the text.
      if (w.magnitude > (kMaxU64 - d) / 10) {
        w.overflow = true;
        w.magnitude = kMaxU64;
      } else {
        w.magnitude = w.magnitude * 10 + d;
      }
    }
    last_digit = true;
    any = true;
  }
  if (!any || !last_digit) return std::nullopt;
  // "-0" becomes plain zero, so `negative` means strictly below zero. resolve_seed depends on
  // this: a negative seed asks for a random one.
  if (w.magnitude == 0) w.negative = false;
  return w;
}

}  // namespace

std::optional<WholeNumber> whole_number(const Json& v) {
  WholeNumber w;
  switch (v.type()) {
    case Json::value_t::boolean:
      w.magnitude = v.get<bool>() ? 1 : 0;
      return w;
    case Json::value_t::number_unsigned:
      w.magnitude = v.get<uint64_t>();
      return w;
    case Json::value_t::number_integer: {
      const int64_t i = v.get<int64_t>();
      w.negative = i < 0;
      // Negating the smallest int64 would overflow, so one is added before and after. For
      // -9223372036854775808 this negates -9223372036854775807 and then adds 1 as unsigned, giving
      // 2^63.
      w.magnitude = i < 0 ? static_cast<uint64_t>(-(i + 1)) + 1 : static_cast<uint64_t>(i);
      return w;
    }
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      const double t = std::trunc(d);
      // Tested after truncation, so -0.5 becomes a zero that is not negative.
      w.negative = t < 0;
      const double a = std::fabs(t);
      // This is 2^64, which a double holds exactly. Converting a value this large to uint64_t is
      // undefined, so it has to be caught before the cast.
      if (a >= 18446744073709551616.0) {
        w.overflow = true;
        w.magnitude = kMaxU64;
      } else {
        w.magnitude = static_cast<uint64_t>(a);
      }
      return w;
    }
    case Json::value_t::string:
      return whole_text(v.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> saturated_int(const Json& v) {
  auto w = whole_number(v);
  if (!w) return std::nullopt;
  constexpr uint64_t kMaxI64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (w->negative) {
    // The negative side reaches one further than the positive: 2^63 is a valid magnitude here. It
    // is returned as the constant, because casting it to int64 and negating would not fit.
    if (w->overflow || w->magnitude > kMaxI64 + 1) return std::numeric_limits<int64_t>::min();
    return w->magnitude == kMaxI64 + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(w->magnitude);
  }
  if (w->overflow || w->magnitude > kMaxI64) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(w->magnitude);
}

int64_t to_int(const Json& v) { return py::to_int(v); }

double to_float(const Json& v) { return py::to_float(v); }

std::string record_text(const Json& record, const char* key) {
  const Json& v = jget(record, key);
  // A null value counts as missing. Any other value that is not text is an error, so a malformed
  // record is not mistaken for an empty one.
  if (v.is_null()) return "";
  if (!v.is_string()) throw TypeError(std::string("'") + key + "' 不是文本: " + py::repr(v));
  return v.get<std::string>();
}

std::string file_basename(std::string_view path) {
  // The drive is dropped even without a separator after it: "C:a.png" gives "a.png". Both kinds of
  // slash are accepted whatever the platform, and a path that ends in one gives "".
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    path.remove_prefix(2);
  const size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The pointers refer to elements of uploaded_files, so the array must outlive the result and must
// not change while it is used.
std::vector<const Json*> choose_flux2_images(const Json& uploaded_files) {
  std::vector<const Json*> images;
  if (!uploaded_files.is_array()) return images;
  for (const auto& r : uploaded_files)
    if (utf8::starts_with(record_text(r, "type"), "image") && !record_text(r, "path").empty()) images.push_back(&r);
  if (!images.empty()) return images;
  // Reached only when no record qualified as an image. Types are ignored now, so the records that
  // have a path are used in upload order.
  for (const auto& r : uploaded_files)
    if (!record_text(r, "path").empty()) images.push_back(&r);
  return images;
}

std::vector<std::string> numeric_id_order(std::vector<std::string> ids) {
  auto key = [](const std::string& id) -> uint64_t {
    // whole_number also accepts signs, spaces and underscores, so the digits are checked first and
    // an id such as "1_0" counts 0. For "10", "9" and "x" the sorted order is "x", "9", "10",
    // where a text sort would put "10" before "9".
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
    auto w = whole_number(Json(id));
    return w ? w->magnitude : 0;
  };
  std::stable_sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
  return ids;
}

std::string class_of(const Json& node) {
  const Json& ct = jget(node, "class_type");
  return ct.is_string() ? ct.get<std::string>() : "";
}

Json* inputs_of(Json& node) {
  if (!node.is_object()) return nullptr;
  auto it = node.find("inputs");
  return it != node.end() && it->is_object() ? &*it : nullptr;
}

const Json* inputs_of(const Json& node) {
  if (!node.is_object()) return nullptr;
  auto it = node.find("inputs");
  return it != node.end() && it->is_object() ? &*it : nullptr;
}

Json& inputs_for_write(Json& api_workflow, const std::string& node_id) {
  // Pass an id taken from the workflow itself: operator[] on an absent key inserts a null node
  // before the KeyError is thrown.
  Json* in = inputs_of(api_workflow[node_id]);
  if (!in) throw KeyError("节点 " + node_id + " 没有 inputs");
  return *in;
}

// Lets a numeric id in a link match the text keys of the workflow: [12, 0] leads to node "12".
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : py::str(v); }

std::string printed(const Json& v) { return py::repr(v); }

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------- encoders

const std::vector<std::pair<std::string, std::string>> PROMPT_ENCODER_FIELDS = {
    {"CLIPTextEncode", "text"},
    {"CLIPTextEncodeControlnet", "text"},
    {"T5TextEncode", "text"},
    {"TextEncodeQwenImageEditPlus", "prompt"},
    {"TextEncodeQwenImageEdit", "prompt"},
    {"CR Text", "text"},
};

const std::string* prompt_encoder_field(std::string_view class_type) {
  // Class names must match exactly. The returned pointer refers into the constant table, so
  // callers may keep it.
  for (const auto& [cls, field] : PROMPT_ENCODER_FIELDS)
    if (cls == class_type) return &field;
  return nullptr;
}

namespace {

const std::set<std::string> kSamplerClasses = {"KSampler", "KSamplerAdvanced", "KSamplerSelect", "SamplerCustom"};

bool is_link_start(const Json& v) { return v.is_array() && !v.empty(); }

using NodeIndex = std::unordered_map<std::string, const Json*>;

// Depth first through positive, negative and conditioning, each node once.
std::optional<std::string> trace(const NodeIndex& nodes, const std::string& start) {
  static constexpr const char* kFollow[] = {"positive", "negative", "conditioning"};
  struct Frame {
    const Json* node;
    int next = 0;  // next input to try
  };
  std::unordered_set<const Json*> visited;
  std::vector<Frame> stack;
  // Returns the id when the node is an encoder. Otherwise it queues the node for its own inputs
  // and returns none, as it also does for an unknown or already visited node. The visited set is
  // what ends the search in a graph with a cycle.
  auto enter = [&](const std::string& id) -> std::optional<std::string> {
    auto it = nodes.find(id);
    if (it == nodes.end() || !visited.insert(it->second).second) return std::nullopt;
    if (prompt_encoder_field(class_of(*it->second))) return id;
    stack.push_back({it->second, 0});
    return std::nullopt;
  };
  if (auto hit = enter(start)) return hit;
  while (!stack.empty()) {
    // This reference is valid only until enter() is called, since a push may move the stack's
    // storage. Nothing may use f after that call.
    Frame& f = stack.back();
    // The 3 is the length of kFollow and has to change with it.
    if (f.next >= 3) {
      stack.pop_back();
      continue;
    }
    // The counter moves on before the input is followed, so when the search comes back to this
    // node it continues with the next input.
    const char* name = kFollow[f.next++];
    const Json* in = inputs_of(*f.node);
    if (!in) continue;
    const Json& link = jget(*in, name);
    if (!is_link_start(link) || !truthy(link[0])) continue;
    if (auto hit = enter(as_text(link[0]))) return hit;
  }
  return std::nullopt;
}

}  // namespace

// Each side is settled by the first sampler, in workflow order, whose link leads to an encoder.
// The two may come from different samplers, and both may name the same encoder, which callers have
// to allow for.
std::pair<std::optional<std::string>, std::optional<std::string>> find_prompt_encoders(const Json& api_workflow) {
  std::optional<std::string> pos, neg;
  if (!api_workflow.is_object()) return {pos, neg};
  NodeIndex nodes;
  nodes.reserve(api_workflow.size());
  // The index holds pointers into api_workflow, which stays unchanged during the search.
  for (const auto& [id, node] : api_workflow.items()) nodes.emplace(id, &node);
  for (const auto& [id, node] : api_workflow.items()) {
    if (!kSamplerClasses.count(class_of(node))) continue;
    const Json* in = inputs_of(node);
    if (!in) continue;
    // A trace that finds nothing leaves the side open, so a later sampler can still supply it.
    if (!pos) {
      const Json& link = jget(*in, "positive");
      if (is_link_start(link)) pos = trace(nodes, as_text(link[0]));
    }
    if (!neg) {
      const Json& link = jget(*in, "negative");
      if (is_link_start(link)) neg = trace(nodes, as_text(link[0]));
    }
  }
  return {pos, neg};
}

// ---------------------------------------------------------------- seeds

namespace {

// One generator serves the whole process. Drawing changes its state, so each draw takes the lock.
struct SeedGenerator {
  std::mutex mu;
  std::mt19937_64 engine{random_u64()};
};
SeedGenerator g_seeds;

uint64_t draw_seed() {
  std::lock_guard<std::mutex> lock(g_seeds.mu);
  // Both bounds are included, so a drawn seed fits in 32 bits, although a given seed may be
  // larger.
  return std::uniform_int_distribution<uint64_t>(0, 4294967295ull)(g_seeds.engine);
}

}  // namespace

// A given seed is kept and a negative one is replaced by a draw: 42 stays 42, -1 becomes random.
// The sign is tested before the overflow, so a hugely negative text also draws, while a hugely
// positive one is refused.
Json resolve_seed(const Json& seed_val) {
  auto w = whole_number(seed_val);
  if (!w) {
    py::to_int(seed_val);  // throws the conversion's own error
    throw ValueError("invalid seed: " + py::repr(seed_val));
  }
  if (w->negative) return draw_seed();
  if (w->overflow) throw ValueError("种子超出范围: " + py::str(seed_val));
  // From 2^63 upward the value stays unsigned, because the signed cast below would turn it
  // negative.
  if (w->magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Json(w->magnitude);
  return Json(static_cast<int64_t>(w->magnitude));
}

// ---------------------------------------------------------------- dispatch

Json& inject_params(Json& api_workflow, std::string_view tool_id, const Json& params, const Json& uploaded_files) {
  // Declared outside the expression because `files` may refer to it until the injector returns.
  // Injectors reached this way receive an array, if only an empty one.
  const Json no_files = Json::array();
  const Json& files = uploaded_files.is_array() && !uploaded_files.empty() ? uploaded_files : no_files;
  // An unknown tool, or one without an injector, leaves the workflow as it was.
  if (const ToolRecord* r = find_tool(tool_id); r && r->inject) r->inject(api_workflow, tool_id, params, files);
  return api_workflow;
}

}  // namespace orvane::tools
