// The Krea2 text-to-image injector: prompts by one of two layouts (a string source node, or
// the text encoders themselves), then the orientation switch and the sampling settings.
// Nodes are looked up by their fixed id first and by class second.
#include <algorithm>
#include <map>

#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/utf8.h"
#include "tools/tool_inject_detail.h"
#include "tools/tool_workflows.h"

namespace orvane::tools {

using namespace detail;

namespace {

bool has(const Json& params, const char* key) { return params.is_object() && params.contains(key); }

// One object serves one injection: the constructor indexes the nodes by class, then run() writes
// the prompts by one of two paths and the sampling settings after them. Every write goes through
// target(), which edits the caller's workflow in place. The index holds ids, so it stays valid
// while inputs change, but it isn't refreshed if a node is added or changes class.
class Krea2Injection {
 public:
  Krea2Injection(Json& wf, const Json& params) : wf_(wf), params_(params) {
    for (auto& [id, node] : wf_.items()) by_type_[class_of(node)].push_back(id);
  }

  void run() {
    const std::string pos = prompt_text("positive_prompt");
    const std::string neg = prompt_text("negative_prompt");
    // Id 332 alone selects path A, whatever that node's class, and even when both prompts are
    // empty.
    if (find_by_id("332") || by_type_.count("PrimitiveStringMultiline")) path_a(pos, neg);
    else path_b(pos, neg);
    sampling();
  }

 private:
  // A missing or null prompt is the empty text; anything else in text form.
  std::string prompt_text(const char* key) const {
    // Both paths read an empty result as "write nothing", so clearing a prompt keeps the text
    // already stored in the workflow.
    if (!has(params_, key) || params_[key].is_null()) return "";
    return as_text(params_[key]);
  }

  std::optional<std::string> find_by_id(const std::string& id) const {
    if (wf_.contains(id)) return id;
    return std::nullopt;
  }
  std::optional<std::string> find_first(const std::string& cls) const {
    auto it = by_type_.find(cls);
    if (it == by_type_.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  }
  std::optional<std::string> lookup(const std::string& id, const std::string& cls) const {
    // A node with the fixed id wins even if its class differs from cls; the class is only the
    // fallback.
    if (auto hit = find_by_id(id)) return hit;
    return find_first(cls);
  }
  // The node's inputs for a write; none for a node that is an empty object.
  Json* target(const std::optional<std::string>& id) {
    // A null return tells the caller to skip the write. A non-null one proves that id holds a
    // value, which is why the log lines may dereference it afterwards.
    if (!id || !truthy(wf_[*id])) return nullptr;
    return &inputs_for_write(wf_, *id);
  }

  size_t text_length(const std::string& id) const {
    const Json* in = inputs_of(wf_.at(id));
    if (!in || !in->contains("text")) return 0;
    return utf8::length(as_text((*in)["text"]));
  }
  // Sorts a copy, so the index keeps workflow order. Ties keep that order in both directions: with
  // A=40, B=5 and C=40 characters, shortest first gives B, A, C and longest first gives A, C, B.
  std::vector<std::string> encoders_by_length(bool longest_first) const {
    auto it = by_type_.find("CLIPTextEncode");
    std::vector<std::string> ids = it == by_type_.end() ? std::vector<std::string>{} : it->second;
    std::stable_sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) {
      return longest_first ? text_length(a) > text_length(b) : text_length(a) < text_length(b);
    });
    return ids;
  }
  // The current text for the log: a text's first 40 characters, anything else whole.
  std::string old_text(const std::string& id) const {
    const Json* in = inputs_of(wf_.at(id));
    const Json v = in && in->contains("text") ? (*in)["text"] : Json("");
    return v.is_string() ? py::repr_str(utf8::head(v.get<std::string>(), 40)) : printed(v);
  }

  void path_a(const std::string& pos, const std::string& neg) {
    if (!pos.empty()) {
      const auto id = lookup("332", "PrimitiveStringMultiline");
      if (Json* in = target(id)) {
        (*in)["value"] = pos;
        log_line("[t2i_diag] ★正面: 路径A(旧版) PrimitiveStringMultiline(" + *id + ") 注入value=" +
                 py::repr_str(utf8::head(pos, 60)));
      }
    }
    if (!neg.empty()) {
      std::optional<std::string> id = find_by_id("206");
      if (!id) {
        const auto encoders = encoders_by_length(true);
        // Without a node 206, the encoder with the longest current text is taken for the negative
        // one. A lone encoder is left alone.
        if (encoders.size() >= 2) id = encoders.front();
      }
      if (Json* in = target(id)) {
        (*in)["text"] = neg;
        log_line("[t2i_diag]   ✓ 负面: 路径A CLIPTextEncode(" + *id + ") 注入text=" + py::repr_str(utf8::head(neg, 60)));
      }
    }
  }

  void path_b(const std::string& pos, const std::string& neg) {
    const auto encoders = encoders_by_length(false);
    log_line("[t2i_diag] ★正面: 路径B(新版) 无PrimitiveStringMultiline CLIPTextEncode数量=" +
             std::to_string(encoders.size()) + " 正面=" + py::repr_str(utf8::head(pos, 40)) +
             " 负面=" + py::repr_str(utf8::head(neg, 40)));
    // Both ids are settled before any write, because a new positive text would change the lengths
    // the choice rests on. With current texts of 12 and 90 characters, the 12-character node
    // becomes the positive one.
    std::optional<std::string> pos_id, neg_id;
    if (encoders.size() >= 2) {
      pos_id = encoders.front();
      neg_id = encoders.back();
      log_line("[t2i_diag]   正面CLIPTextEncode(" + *pos_id + ") 旧text=" + old_text(*pos_id) + " 负面CLIPTextEncode(" +
               *neg_id + ") 旧text=" + old_text(*neg_id));
    } else if (encoders.size() == 1) {
      pos_id = encoders.front();
      log_line("[t2i_diag]   仅1个CLIPTextEncode(" + *pos_id + ")，作为正面");
    }
    if (pos_id && !pos.empty()) {
      if (Json* in = target(pos_id)) {
        (*in)["text"] = pos;
        log_line("[t2i_diag]   ✓ 正面已注入 节点" + *pos_id + " 注入后text=" + py::repr_str(utf8::head(pos, 80)) +
                 " 长度=" + std::to_string(utf8::length(pos)));
      }
    }
    if (neg_id && !neg.empty()) {
      if (Json* in = target(neg_id)) {
        (*in)["text"] = neg;
        log_line("[t2i_diag]   ✓ 负面已注入 节点" + *neg_id + " 注入后text=" + py::repr_str(utf8::head(neg, 80)));
      }
    } else if (!neg.empty() && !neg_id && pos_id) {
      log_line("[t2i_diag]   ⚠ 仅1个CLIPTextEncode，负面提示词无处注入");
    }
    // Reached only when there is no encoder at all; the log then lists every node's class to show
    // what the workflow holds instead.
    if (!pos_id && !pos.empty()) {
      Json classes = Json::array();
      for (const auto& [id, node] : wf_.items()) {
        const Json& ct = jget(node, "class_type");
        classes.push_back(ct.is_null() ? Json("?") : Json(as_text(ct)));
      }
      log_line("[t2i_diag]   ★★警告: 无法注入正面提示词！无PrimitiveStringMultiline且无CLIPTextEncode 节点类型=" +
               py::repr(classes));
    }
  }

  // Each setting stands alone: an absent key leaves the node's value as it was, and a missing node
  // skips the setting without a log line. Values are converted as they are written, so a
  // conversion that throws leaves the earlier writes in place.
  void sampling() {
    // Only the exact text "landscape" gives true; "portrait" and any other value give false.
    if (has(params_, "orientation"))
      if (Json* in = target(lookup("173", "PrimitiveBoolean"))) (*in)["value"] = params_["orientation"] == "landscape";
    if (has(params_, "seed"))
      if (Json* in = target(lookup("325", "RandomNoise"))) (*in)["noise_seed"] = resolve_seed(params_["seed"]);
    if (has(params_, "sampler_name"))
      if (Json* in = target(lookup("329", "KSamplerSelect"))) (*in)["sampler_name"] = as_text(params_["sampler_name"]);
    if (has(params_, "steps")) {
      if (Json* in = target(lookup("330", "BasicScheduler"))) {
        (*in)["steps"] = to_int(params_["steps"]);
        // Filled in only where the node has no denoise of its own; a value set in the workflow
        // stays.
        if (!in->contains("denoise")) (*in)["denoise"] = 1.0;
      }
    }
    if (has(params_, "scheduler"))
      if (Json* in = target(lookup("330", "BasicScheduler"))) (*in)["scheduler"] = as_text(params_["scheduler"]);
    if (has(params_, "cfg"))
      if (Json* in = target(lookup("327", "CFGGuider"))) (*in)["cfg"] = to_float(params_["cfg"]);
  }

  Json& wf_;
  const Json& params_;
  std::map<std::string, std::vector<std::string>> by_type_;
};

}  // namespace

void inject_krea2_image(Json& wf, const Json& params, const Json& /*uploaded_files*/) {
  // Checked before the constructor, which walks the nodes as an object's items. Parameters that
  // aren't an object raise no such error: has() finds no key and nothing is written.
  if (!wf.is_object()) throw TypeError("工作流不是 API 格式的对象");
  Krea2Injection(wf, params).run();
}

}  // namespace orvane::tools
