// ComfyUI client: construction, the engine's queue state and its node catalogue.
#include "engine/comfyui_client.h"

#include <chrono>

#include "core/config.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "base/url.h"
#include "base/utf8.h"
#include "engine/comfyui_client_detail.h"
#include "engine/comfyui_transport.h"

namespace orvane::engine {

namespace detail {

// Looks at the body alone, so callers test the status first; otherwise an error page would surface
// as kNotData instead of EngineHttpError. The log keeps the status and the first 200 units of the
// body, which the thrown error leaves out.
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

// A null transport selects the default one. That one is built from the member base_url_, not the
// parameter, so an empty argument reaches it as the configured address; this relies on base_url_
// being declared before transport_.
ComfyUIClient::ComfyUIClient(const std::string& base_url, const std::string& ws_url,
                             std::shared_ptr<EngineTransport> transport, Clock& clock)
    : base_url_(base_url.empty() ? config().COMFYUI_BASE_URL : base_url),
      ws_url_(ws_url.empty() ? config().COMFYUI_WS_URL : ws_url),
      transport_(transport ? std::move(transport) : make_default_transport(base_url_)),
      clock_(clock) {
  tuning_.loading_grace = LLM_LOADING_GRACE;
  tuning_.stuck_timeout = LLM_STUCK_TIMEOUT;
}

ComfyUIClient::~ComfyUIClient() {
  {
    // The flag is set under the mutex so that a waiter cannot miss it between testing it and going
    // to sleep. The lock is released before the join, as the thread may need it to wake up and
    // end.
    std::lock_guard<std::mutex> l(transit_mu_);
    transit_closing_ = true;
  }
  transit_cv_.notify_all();
  // The thread has to end before the members it uses are destroyed, and destroying a joinable
  // std::thread would terminate the program.
  if (transit_thread_.joinable()) transit_thread_.join();
}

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

// Carries the same five keys as the online answer, so readers need no separate case for an engine
// that is down.
Json offline_queue_status() {
  Json out = Json::object();
  out["online"] = false;
  out["running_count"] = 0;
  out["pending_count"] = 0;
  out["running_tasks"] = Json::array();
  out["pending_tasks"] = Json::array();
  return out;
}

// Turns one queue entry into {prompt_id, number}. An array holds the number first and the id
// second: [7, "ab"] gives prompt_id "ab" and number 7. A malformed entry still yields a record,
// which keeps the task lists as long as their counts.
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
    // A missing list counts as empty, but one present with another type, null included, makes the
    // whole reply read as offline.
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

// Asks the engine on every call and neither reads nor fills the kept catalogue.
Json ComfyUIClient::object_info(const std::string& node_type) {
  std::string path = "/object_info";
  if (!node_type.empty()) path += "/" + url_quote(node_type);
  auto r = transport_->get(path, 15);
  if (r.status >= 400) throw EngineHttpError(r.status);
  return engine_json(r, "/object_info");
}

const char* const kCatalogueSilent =
    "ComfyUI 没有返回节点列表（/object_info 超过 30 秒无应答），可能有节点包卡住：重启 ComfyUI 后再试";

// Looks in the single-class reads first, then the whole map, then the recent failures, and only
// then asks the engine. The lock is dropped during the request, so a slow engine does not block
// other callers; two of them may therefore read the same class at once.
Json ComfyUIClient::catalogue_info(const std::string& node_type) {
  {
    std::lock_guard<std::mutex> l(catalogue_mu_);
    if (node_type.empty()) {
      if (catalogue_) return *catalogue_;
    } else {
      if (const auto it = class_reads_.find(node_type); it != class_reads_.end()) {
        // an empty answer stands for a while, then the class is asked again
        const bool empty = jget(it->second.first, node_type).empty();
        // With a catalogue_retry of 30, an empty answer read at second 100 is returned until just
        // before 130, then the engine is asked again. A definition that is not empty has no such
        // expiry.
        if (!empty || io_clock().steady() - it->second.second < tuning_.catalogue_retry) return it->second.first;
      } else if (catalogue_ && !forgotten_.count(node_type)) {
        // Absence from the map is an answer only for a class that was not forgotten; a forgotten
        // one was erased from it and has to be read.
        Json one = Json::object();
        if (const auto def = catalogue_->find(node_type); def != catalogue_->end()) one[node_type] = *def;
        return one;  // a class the engine does not offer: none
      }
      // A class that failed recently fails at once here, without another wait of up to
      // catalogue_timeout.
      if (const auto it = class_misses_.find(node_type);
          it != class_misses_.end() && io_clock().steady() - it->second < tuning_.catalogue_retry)
        throw ComfyUIError("ComfyUI 未能提供节点 " + node_type + " 的定义，稍后再读");
    }
  }
  std::string path = "/object_info";
  if (!node_type.empty()) path += "/" + url_quote(node_type);
  // Takes catalogue_mu_ itself, so it must be called without that lock held. A failed read of the
  // whole map is not recorded, and the next such call goes to the engine again.
  auto missed = [&] {
    if (node_type.empty()) return;
    // a read ended by a stop says nothing of the class
    if (const auto* stop = TransportStopScope::current(); stop && (*stop)()) return;
    std::lock_guard<std::mutex> l(catalogue_mu_);
    class_misses_[node_type] = io_clock().steady();
  };
  Json info;
  try {
    const auto r = transport_->get(path, tuning_.catalogue_timeout);
    if (r.status >= 400) throw EngineHttpError(r.status);
    info = engine_json(r, "/object_info");
  } catch (const Timeout&) {
    log_line("[comfyui] " + path + " 超过 " + py::fixed(tuning_.catalogue_timeout, 0) + " 秒无应答");
    missed();
    throw ComfyUIError(kCatalogueSilent);
  } catch (const std::exception&) {
    // The bare rethrow keeps the type, so a caller can still tell EngineHttpError from a transport
    // failure.
    missed();
    throw;
  }
  std::lock_guard<std::mutex> l(catalogue_mu_);
  if (node_type.empty()) {
    // An empty or non-object reply is returned but not kept, leaving the earlier catalogue and
    // class reads in place.
    if (info.is_object() && !info.empty()) {
      catalogue_ = info;
      // Single reads are looked up before the map, so old ones left here would hide the fresh
      // definitions.
      class_reads_.clear();
      class_misses_.clear();
      forgotten_.clear();
    }
    return info;
  }
  class_misses_.erase(node_type);
  // Stored even when empty; the time beside it is what the retry test measures from.
  class_reads_[node_type] = {info, io_clock().steady()};
  const Json& definition = jget(info, node_type);
  // Only a real definition lifts the forgotten mark and enters the map.
  if (definition.is_object() && !definition.empty()) {
    forgotten_.erase(node_type);
    if (catalogue_) (*catalogue_)[node_type] = definition;
  }
  return info;
}

void ComfyUIClient::forget_classes(const std::vector<std::string>& classes) {
  std::lock_guard<std::mutex> l(catalogue_mu_);
  for (const std::string& c : classes) {
    if (catalogue_) catalogue_->erase(c);
    class_reads_.erase(c);
    class_misses_.erase(c);
    // Without this mark, the class just erased from the map would look like one the engine does
    // not offer.
    forgotten_.insert(c);
  }
}

void ComfyUIClient::forget_catalogue() {
  std::lock_guard<std::mutex> l(catalogue_mu_);
  catalogue_.reset();
  class_reads_.clear();
  class_misses_.clear();
  forgotten_.clear();
}

// Goes through object_info, so the answer is the engine's current one; a failed request also reads
// as not available.
bool ComfyUIClient::check_node_available(const std::string& node_type) {
  try {
    Json info = object_info(node_type);
    return info.is_object() && info.contains(node_type);
  } catch (...) {
    return false;
  }
}
}  // namespace orvane::engine
