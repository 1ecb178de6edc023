// ComfyUI client: the simplification of engine errors.
#include "engine/comfyui_client.h"

#include <cctype>

#include "base/pyfmt.h"
#include "base/utf8.h"

namespace orvane::engine {

// Turns an engine's error record into a short Chinese line for the user and a full dump for
// detail. simplify_comfyui_error joins exception type, message and node; when is_out_of_memory
// recognises the record, advice from out_of_memory_text replaces that line. Missing and null
// fields read as empty strings and drop out of the text.
const std::map<std::string, std::string> ERROR_TYPE_CN_MAP = {
    {"MemoryError", "内存不足"},          {"RuntimeError", "运行时错误"},
    {"CUDAOutOfMemoryError", "GPU显存不足"}, {"OutOfMemoryError", "内存不足"},
    {"ValueError", "参数错误"},           {"TypeError", "类型错误"},
    {"KeyError", "键值缺失"},             {"AttributeError", "属性错误"},
    {"IndexError", "索引越界"},           {"FileNotFoundError", "文件未找到"},
    {"ImportError", "导入失败"},          {"TimeoutError", "执行超时"},
    {"ConnectionError", "网络连接错误"},  {"AssertionError", "断言失败"},
};

// The submission gives a 5xx answer another kind than kEngineRefusal, because such a failure may
// pass.
bool is_lasting_failure(const std::string& kind) { return kind == kEngineRefusal || kind == kEngineOutOfMemory; }

namespace {

std::string field_of(const Json& data, const char* k) {
  if (!data.is_object() || !data.contains(k) || data[k].is_null()) return "";
  return py::str(data[k]);
}

// "Tried to allocate 20.00 GiB" -> "20 GiB"; "" when the message names no amount.
std::string allocation_of(const std::string& message) {
  static const std::string kTried = "Tried to allocate ";
  const size_t at = message.find(kTried);
  if (at == std::string::npos) return "";
  const size_t from = at + kTried.size();
  size_t end = from;
  while (end < message.size() && (std::isdigit(static_cast<unsigned char>(message[end])) || message[end] == '.')) ++end;
  std::string amount = message.substr(from, end - from);
  // The phrase was there but no digits or dot followed it.
  if (amount.empty()) return "";
  // Zeros are trimmed only after a decimal point, or "20" would become "2". "20.00" goes to "20."
  // and then "20"; "1.50" goes to "1.5".
  if (amount.find('.') != std::string::npos) amount = utf8::rstrip(utf8::rstrip(amount, "0"), ".");
  size_t unit_end = end;
  while (unit_end < message.size() && message[unit_end] == ' ') ++unit_end;
  const size_t unit_from = unit_end;
  while (unit_end < message.size() && std::isalpha(static_cast<unsigned char>(message[unit_end]))) ++unit_end;
  const std::string unit = message.substr(unit_from, unit_end - unit_from);
  // The unit is the run of letters after the spaces, so "2.50 GiB. GPU 0" gives "2.5 GiB".
  return unit.empty() ? amount : amount + " " + unit;
}

std::string out_of_memory_text(const Json& data) {
  const std::string node = field_of(data, "node_type");
  const std::string amount = allocation_of(field_of(data, "exception_message"));
  std::string what;
  if (!node.empty() && !amount.empty()) what = "ComfyUI 在 " + node + " 节点申请 " + amount + " 失败";
  else if (!node.empty()) what = "ComfyUI 在 " + node + " 节点用尽了显存";
  else if (!amount.empty()) what = "ComfyUI 申请 " + amount + " 显存失败";
  else what = "ComfyUI 用尽了显存";
  return "显存不足：" + what + "。降低分辨率或时长，或关闭其他占用显存的程序后再点生成";
}

}  // namespace

// The type is searched, not compared, so a qualified name such as "torch.cuda.OutOfMemoryError"
// counts. The message test, blind to case, catches a RuntimeError that says "CUDA out of memory".
bool is_out_of_memory(const Json& data) {
  if (!data.is_object()) return false;
  const std::string type = field_of(data, "exception_type");
  const std::string message = utf8::lower(field_of(data, "exception_message"));
  return type.find("OutOfMemoryError") != std::string::npos || message.find("out of memory") != std::string::npos;
}

std::pair<std::string, std::string> simplify_comfyui_error(const Json& data) {
  if (!data.is_object()) {
    // A null or otherwise empty value leaves the detail empty.
    std::string detail = truthy(data) ? utf8::head(py::str(data), 500) : std::string();
    return {"执行错误: 未知原因", detail};
  }
  auto field = [&](const char* k) -> std::string {
    if (!data.contains(k) || data[k].is_null()) return "";
    return py::str(data[k]);
  };
  std::string etype = field("exception_type");
  std::string emsg = utf8::strip(field("exception_message"));
  std::string ntype = field("node_type");
  std::string nid = field("node_id");
  std::vector<std::string> parts;
  if (!etype.empty()) {
    // An exact lookup: "ValueError" is translated, while a type not in the map, such as a
    // qualified name, is shown as it came.
    auto it = ERROR_TYPE_CN_MAP.find(etype);
    parts.push_back(it == ERROR_TYPE_CN_MAP.end() ? etype : it->second);
  }
  if (!emsg.empty()) {
    std::string m = utf8::head(emsg, 100);
    // A message of exactly 100 characters stays whole; the dots mark a real cut.
    if (utf8::length(emsg) > 100) m += "...";
    parts.push_back(m);
  }
  std::string short_text = parts.empty() ? "执行错误" : utf8::join(parts, " - ");
  if (is_out_of_memory(data)) {
    // Replaces the text built so far and names the node itself, hence no node suffix in this
    // branch.
    short_text = out_of_memory_text(data);
  } else if (!ntype.empty() || !nid.empty()) {
    std::vector<std::string> np;
    if (!ntype.empty()) np.push_back(ntype);
    if (!nid.empty()) np.push_back("#" + nid);
    // Type "KSampler" with id "3" appends "  | 节点: KSampler #3"; either part may be absent.
    short_text += "  | 节点: " + utf8::join(np, " ");
  }
  std::string full;
  try {
    DumpOptions o;
    o.indent = 2;
    full = dumps(data, o);
  } catch (...) {
    // A record that cannot be dumped still yields a detail, cut at 5000.
    full = utf8::head(py::str(data), 5000);
  }
  return {short_text, full};
}
}  // namespace orvane::engine
