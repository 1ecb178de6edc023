// ComfyUI client: engine control (interrupts, queue clearing and deletion), memory release
// and the system stats.
#include "engine/comfyui_client.h"

#include <algorithm>
#include <chrono>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "engine/comfyui_client_detail.h"
#include "engine/comfyui_transport.h"

namespace orvane::engine {

using namespace detail;

// Steers a running ComfyUI engine over HTTP: it stops and removes prompts, frees memory and reads
// resource figures. Interrupt and queue requests share one POST helper that turns transport
// exceptions into a ControlResult, while the memory release lets them reach its caller. A stopped
// prompt is also kept in a map with a deadline, and a background thread, started by the first such
// stop, looks for it in the queue in case it arrives late. transit_mu_ guards that map and the
// thread's start, and is released while the thread talks to the engine.
ControlResult ComfyUIClient::control_post(const std::string& path, const std::string& body,
                                          const std::string& sent_text,
                                          const std::string& timeout_text,
                                          const std::string& fail_prefix) {
  try {
    auto r = transport_->post(path, body, body.empty() ? "" : kJsonType, 10);
    // A status outside 2xx still returns the "sent" text, so a 500 gives false with
    // "中断请求已发送(500)"; callers must test the flag, not the words.
    return {ok_status(r.status), sent_text + "(" + std::to_string(r.status) + ")"};
  } catch (const RequestConnectionError&) {
    return {false, "ComfyUI 连接失败，可能已退出"};
  } catch (const Timeout&) {
    return {false, timeout_text};
  } catch (const std::exception& e) {
    return {false, fail_prefix + error_kind(e)};
  }
}

ControlResult ComfyUIClient::interrupt() {
  // Names no prompt, so it hits whatever is running; interrupt_prompt is the aimed form.
  return control_post("/interrupt", "", "中断请求已发送", "中断请求超时", "中断失败: ");
}

ControlResult ComfyUIClient::clear_queue() {
  return control_post("/queue", R"({"clear": true})", "队列清空请求已发送", "队列清空请求超时",
                      "队列清空失败: ");
}

// Returns false both for a prompt that is not running and for an engine that gave no answer; only
// `answered` tells the two apart.
bool ComfyUIClient::prompt_is_running(const std::string& prompt_id, bool* answered) {
  Json q = get_queue_status();
  if (answered) *answered = q["online"].get<bool>();
  for (const auto& t : q["running_tasks"]) {
    if (t.is_object() && t.contains("prompt_id") && t["prompt_id"].is_string() &&
        t["prompt_id"].get<std::string>() == prompt_id)
      return true;
  }
  return false;
}

ControlResult ComfyUIClient::interrupt_prompt(const std::string& prompt_id, bool* sent) {
  bool answered = false;
  // Cleared first, so that the early returns below report that nothing went out.
  if (sent) *sent = false;
  if (!prompt_is_running(prompt_id, &answered)) {
    if (!answered) return {false, "ComfyUI 连接失败，可能已退出"};
    return {false, "任务未在运行，无需中断"};
  }
  Json body = Json::object();
  // The engine may have moved on to another prompt since the look above, so the request names the
  // one meant.
  body["prompt_id"] = prompt_id;
  // Set before the POST: it means the request was attempted, not that it arrived.
  if (sent) *sent = true;
  return control_post("/interrupt", dump_stream(body), "中断请求已发送", "中断请求超时",
                      "中断失败: ");
}

ControlResult ComfyUIClient::delete_queued(const std::string& prompt_id) {
  Json body = Json::object();
  body["delete"] = Json::array({prompt_id});
  return control_post("/queue", dump_stream(body), "队列删除请求已发送", "队列删除请求超时",
                      "队列删除失败: ");
}

// The prompt may be running or still queued, so both ways of ending it are tried. This is best
// effort: results and exceptions are dropped.
void ComfyUIClient::aimed_stop(const std::string& prompt_id) {
  try {
    interrupt_prompt(prompt_id);
    delete_queued(prompt_id);
  } catch (...) {
  }
}

// Stops the prompt at once on the caller's thread, then leaves it to transit_loop, because a
// submission still under way can reach the engine after this stop. A linger of zero or less turns
// that watch off.
void ComfyUIClient::end_prompt(const std::string& prompt_id) {
  if (prompt_id.empty()) return;
  aimed_stop(prompt_id);
  if (tuning_.transit_linger <= 0) return;
  {
    std::lock_guard<std::mutex> l(transit_mu_);
    if (transit_closing_) return;
    // Ending the same id again moves its deadline on. With steady() at 100 and a linger of 30, the
    // entry expires at 130.
    transit_[prompt_id] = io_clock().steady() + tuning_.transit_linger;
    // Checked under the lock so that two callers cannot both start the thread. One start is
    // enough, as the loop sleeps on an empty map instead of returning.
    if (!transit_thread_.joinable()) transit_thread_ = std::thread([this] { transit_loop(); });
  }
  transit_cv_.notify_all();
}

std::vector<std::string> ComfyUIClient::prompts_in_transit() const {
  std::lock_guard<std::mutex> l(transit_mu_);
  std::vector<std::string> out;
  // An id past its deadline is still listed until the loop's next sweep.
  for (const auto& [id, until] : transit_) out.push_back(id);
  return out;
}

void ComfyUIClient::transit_loop() {
  std::unique_lock<std::mutex> l(transit_mu_);
  while (!transit_closing_) {
    if (transit_.empty()) {
      transit_cv_.wait(l, [this] { return transit_closing_ || !transit_.empty(); });
      continue;
    }
    // The floor of 0.05 s keeps a zero or negative transit_look from turning this into a busy
    // loop. The predicate ignores new entries, so a notify from end_prompt does not shorten the
    // pause.
    transit_cv_.wait_for(l, std::chrono::duration<double>(std::max(0.05, tuning_.transit_look)),
                         [this] { return transit_closing_; });
    if (transit_closing_) break;
    const double now = io_clock().steady();
    std::vector<std::string> ids;
    for (auto it = transit_.begin(); it != transit_.end();) {
      if (it->second <= now) {
        it = transit_.erase(it);
      } else {
        // Copied, because end_prompt may change the map while the lock is released below.
        ids.push_back(it->first);
        ++it;
      }
    }
    if (ids.empty()) continue;
    // The requests can be slow; holding the lock would block end_prompt and prompts_in_transit
    // meanwhile.
    l.unlock();
    // One look at the engine for all of them: a stopped prompt that has arrived is ended.
    const Json q = get_queue_status();
    std::vector<std::string> ended;
    for (const std::string& id : ids) {
      auto holds = [&](const char* key) {
        for (const Json& t : jget(q, key))
          if (jget(t, "prompt_id") == Json(id)) return true;
        return false;
      };
      if (holds("running_tasks")) {
        Json body = Json::object();
        body["prompt_id"] = id;
        // Posted directly, since interrupt_prompt would fetch the queue again.
        control_post("/interrupt", dump_stream(body), "中断请求已发送", "中断请求超时", "中断失败: ");
        ended.push_back(id);
      } else if (holds("pending_tasks")) {
        delete_queued(id);
        ended.push_back(id);
      }
    }
    for (const std::string& id : ended)
      log_line("[comfyui] 已停止的任务 " + id + " 在停止之后才到达 ComfyUI，已中断并移出队列");
    l.lock();
  }
}

Json ComfyUIClient::free_memory(bool unload_models, bool free_memory, double timeout) {
  Json body = Json::object();
  body["unload_models"] = unload_models;
  body["free_memory"] = free_memory;
  auto r = transport_->post("/free", dump_stream(body), kJsonType, timeout);
  if (!ok_status(r.status)) throw EngineHttpError(r.status);
  try {
    return parse_json(r.body);
  } catch (const ValueError&) {
    // A 2xx status already means success, so a body that is not JSON yields an empty object.
    return Json::object();
  }
}

namespace {

// Missing, null and real zero all read as 0, which the plausibility test in get_system_stats
// counts on.
int64_t stat_int(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return 0;
  return py::to_int(obj[key]);
}

}  // namespace

// Reports failures inside the record instead of throwing. All keys get defaults first, so every
// return path has the same shape; "online" tells whether the engine seems to be there, "ok"
// whether its figures are usable.
Json ComfyUIClient::get_system_stats(double timeout) {
  Json rec = Json::object();
  rec["ok"] = false;
  rec["online"] = false;
  rec["ram_total"] = 0;
  rec["ram_free"] = 0;
  rec["ram_used"] = 0;
  rec["ram_used_pct"] = 0.0;
  rec["gpu_name"] = "";
  rec["gpu_index"] = 0;
  rec["vram_total"] = 0;
  rec["vram_free"] = 0;
  rec["vram_used"] = 0;
  rec["vram_used_pct"] = 0.0;
  rec["error"] = "";
  try {
    auto r = transport_->get("/system_stats", timeout);
    if (!ok_status(r.status)) {
      rec["online"] = true;
      rec["error"] = "HTTP " + std::to_string(r.status);
      return rec;
    }
    Json data = parse_json(r.body);
    rec["online"] = true;
    Json system = data.is_object() && data.contains("system") ? data["system"] : Json::object();
    int64_t ram_total = stat_int(system, "ram_total");
    int64_t ram_free = stat_int(system, "ram_free");
    // Clamped, so a free figure above the total gives 0 used. A total of 32000 with 8000 free
    // gives 24000 used and 75.0 percent.
    int64_t ram_used = std::max<int64_t>(0, ram_total - ram_free);
    double ram_pct = ram_total > 0 ? py::round(static_cast<double>(ram_used) /
                                                   static_cast<double>(ram_total) * 100.0, 1)
                                   : 0.0;
    rec["ram_total"] = ram_total;
    rec["ram_free"] = ram_free;
    rec["ram_used"] = ram_used;
    rec["ram_used_pct"] = ram_pct;
    Json devices = data.is_object() && data.contains("devices") ? data["devices"] : Json::array();
    bool device_read = false;
    int64_t vram_total = 0;
    if (devices.is_array() && !devices.empty()) {
      // Only the first device is reported.
      const Json& d = devices[0];
      vram_total = stat_int(d, "vram_total");
      int64_t vram_free = stat_int(d, "vram_free");
      int64_t vram_used = std::max<int64_t>(0, vram_total - vram_free);
      double vram_pct = vram_total > 0 ? py::round(static_cast<double>(vram_used) /
                                                       static_cast<double>(vram_total) * 100.0, 1)
                                       : 0.0;
      std::string name = d.is_object() && d.contains("name") && !d["name"].is_null()
                             ? py::str(d["name"])
                             : "";
      if (name.empty())
        name = d.is_object() && d.contains("type") && !d["type"].is_null() ? py::str(d["type"]) : "";
      rec["gpu_name"] = name;
      rec["gpu_index"] = stat_int(d, "index");
      rec["vram_total"] = vram_total;
      rec["vram_free"] = vram_free;
      rec["vram_used"] = vram_used;
      rec["vram_used_pct"] = vram_pct;
      device_read = true;
    }
    // Suspect figures are RAM total and free both 0, or a device total above 0 but under 100 MiB
    // (104857600 bytes). A VRAM total of exactly 0 passes.
    bool bad = (ram_total == 0 && ram_free == 0) ||
               (device_read && vram_total > 0 && vram_total < 104857600);
    if (bad) {
      rec["ok"] = false;
      rec["error"] = "ComfyUI 返回异常资源数据（GPU 高负载，稍后重试）";
    } else {
      rec["ok"] = true;
    }
    return rec;
  } catch (const RequestConnectionError&) {
    rec["ok"] = false;
    rec["online"] = false;
    rec["error"] = "ComfyUI 未在线";
  } catch (const Timeout&) {
    rec["ok"] = false;
    // A timeout is read as a busy engine, not an absent one.
    rec["online"] = true;
    rec["error"] = "请求超时（GPU 可能高负载）";
  } catch (const std::exception& e) {
    // "online" keeps what was reached: false if the body did not parse, true if a later conversion
    // failed.
    rec["ok"] = false;
    rec["error"] = error_kind(e) + ": " + e.what();
  }
  return rec;
}
}  // namespace orvane::engine
