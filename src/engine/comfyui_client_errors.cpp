// ComfyUI client: the simplification of engine errors.
#include "engine/comfyui_client.h"

#include "base/pyfmt.h"
#include "base/utf8.h"

namespace orvane::engine {

const std::map<std::string, std::string> ERROR_TYPE_CN_MAP = {
    {"MemoryError", "内存不足"},          {"RuntimeError", "运行时错误"},
    {"CUDAOutOfMemoryError", "GPU显存不足"}, {"OutOfMemoryError", "内存不足"},
    {"ValueError", "参数错误"},           {"TypeError", "类型错误"},
    {"KeyError", "键值缺失"},             {"AttributeError", "属性错误"},
    {"IndexError", "索引越界"},           {"FileNotFoundError", "文件未找到"},
    {"ImportError", "导入失败"},          {"TimeoutError", "执行超时"},
    {"ConnectionError", "网络连接错误"},  {"AssertionError", "断言失败"},
};

std::pair<std::string, std::string> simplify_comfyui_error(const Json& data) {
  if (!data.is_object()) {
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
    auto it = ERROR_TYPE_CN_MAP.find(etype);
    parts.push_back(it == ERROR_TYPE_CN_MAP.end() ? etype : it->second);
  }
  if (!emsg.empty()) {
    std::string m = utf8::head(emsg, 100);
    if (utf8::length(emsg) > 100) m += "...";
    parts.push_back(m);
  }
  std::string short_text = parts.empty() ? "执行错误" : utf8::join(parts, " - ");
  if (!ntype.empty() || !nid.empty()) {
    std::vector<std::string> np;
    if (!ntype.empty()) np.push_back(ntype);
    if (!nid.empty()) np.push_back("#" + nid);
    short_text += "  | 节点: " + utf8::join(np, " ");
  }
  std::string full;
  try {
    DumpOptions o;
    o.indent = 2;
    full = dumps(data, o);
  } catch (...) {
    full = utf8::head(py::str(data), 5000);
  }
  return {short_text, full};
}
}  // namespace orvane::engine
