// ComfyUI client: construction, the engine's queue state and its node catalogue.
#include "engine/comfyui_client.h"

#include "core/config.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/url.h"
#include "base/utf8.h"
#include "engine/comfyui_client_detail.h"
#include "engine/comfyui_transport.h"

namespace orvane::engine {

namespace detail {

Json engine_json(const HttpResponse& r, const std::string& what) {
  try {
    return parse_json(r.body);
  } catch (const ValueError& e) {
    log_line("[comfyui] " + what + " 的应答无法解析(" + std::to_string(r.status) + "): " + e.what() + " | " +
             utf8::head(r.body, 200));
    throw ComfyUIError(kNotData);
  }
}

}  // namespace detail

using namespace detail;

ComfyUIClient::ComfyUIClient(const std::string& base_url, const std::string& ws_url, Clock& clock)
    : ComfyUIClient(base_url, ws_url, nullptr, clock) {}

ComfyUIClient::ComfyUIClient(const std::string& base_url, const std::string& ws_url,
                             std::shared_ptr<EngineTransport> transport, Clock& clock)
    : base_url_(base_url.empty() ? config().COMFYUI_BASE_URL : base_url),
      ws_url_(ws_url.empty() ? config().COMFYUI_WS_URL : ws_url),
      transport_(transport ? std::move(transport) : make_default_transport(base_url_)),
      clock_(clock) {
  tuning_.loading_grace = LLM_LOADING_GRACE;
  tuning_.stuck_timeout = LLM_STUCK_TIMEOUT;
}

ComfyUIClient::~ComfyUIClient() = default;

// ---------------------------------------------------------------------------------
// Engine state

bool ComfyUIClient::is_running() {
  try {
    return ok_status(transport_->get("/queue", 3).status);
  } catch (...) {
    return false;
  }
}

namespace {

Json offline_queue_status() {
  Json out = Json::object();
  out["online"] = false;
  out["running_count"] = 0;
  out["pending_count"] = 0;
  out["running_tasks"] = Json::array();
  out["pending_tasks"] = Json::array();
  return out;
}

Json queue_entry_record(const Json& entry) {
  Json rec = Json::object();
  if (entry.is_object()) {
    rec["prompt_id"] = entry.contains("prompt_id") ? entry["prompt_id"] : Json("");
    rec["number"] = entry.contains("number") ? entry["number"] : Json(0);
    return rec;
  }
  if (!entry.is_array() || entry.size() < 2) {
    rec["prompt_id"] = "";
    rec["number"] = 0;
    return rec;
  }
  rec["prompt_id"] = entry[1].is_null() ? std::string() : py::str(entry[1]);
  rec["number"] = py::try_int(entry[0]).value_or(0);
  return rec;
}

}  // namespace

Json ComfyUIClient::get_queue_status() {
  try {
    auto r = transport_->get("/queue", 5);
    if (!ok_status(r.status)) return offline_queue_status();
    Json data = parse_json(r.body);
    if (!data.is_object()) return offline_queue_status();
    const Json running = data.contains("queue_running") ? data["queue_running"] : Json::array();
    const Json pending = data.contains("queue_pending") ? data["queue_pending"] : Json::array();
    if (!running.is_array() || !pending.is_array()) return offline_queue_status();
    Json out = Json::object();
    out["online"] = true;
    out["running_count"] = running.size();
    out["pending_count"] = pending.size();
    Json rt = Json::array(), pt = Json::array();
    for (const auto& e : running) rt.push_back(queue_entry_record(e));
    for (const auto& e : pending) pt.push_back(queue_entry_record(e));
    out["running_tasks"] = std::move(rt);
    out["pending_tasks"] = std::move(pt);
    return out;
  } catch (...) {
    return offline_queue_status();
  }
}

Json ComfyUIClient::object_info(const std::string& node_type) {
  std::string path = "/object_info";
  if (!node_type.empty()) path += "/" + url_quote(node_type);
  auto r = transport_->get(path, 15);
  if (r.status >= 400) throw EngineHttpError(r.status);
  return engine_json(r, "/object_info");
}

bool ComfyUIClient::check_node_available(const std::string& node_type) {
  try {
    Json info = object_info(node_type);
    return info.is_object() && info.contains(node_type);
  } catch (...) {
    return false;
  }
}
}  // namespace orvane::engine
