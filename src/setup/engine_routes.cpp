/*
 * Serves the HTTP routes that report on and control the ComfyUI engine. Handlers reach the engine
 * process through the manager and its web interface through the client, and turn most exceptions
 * into JSON replies. A stop reaches past the engine: it also cancels tasks and resets assets,
 * project by project. Both the stop and the restart drop the client's catalogue right after the
 * engine is stopped. Replies to a stop, restart or memory release usually have a fresh status
 * record merged over their own keys.
 */
#include "setup/engine_routes.h"

#include <exception>

#include "base/errors.h"
#include "base/log.h"
#include "base/pyfmt.h"
#include "core/project_store.h"
#include "core/settings.h"
#include "engine/comfyui_client.h"
#include "engine/comfyui_transport.h"
#include "engine/engine_manager.h"
#include "production/pipeline/orchestrator.h"
#include "production/pipeline/pipeline.h"
#include "web/sse.h"

namespace orvane::setup {

// The size 4 is repeated in the header's declaration, so adding a kind means changing both.
const char* const STOP_RESET_KINDS[4] = {"character_image", "scene_image", "storyboard_image", "storyboard_video"};

namespace {

using web::json_reply;
using web::Reply;
using web::Request;

// The reply's own keys, then the engine status record's.
Json merged(Json reply, const Json& status) {
  // On a shared key the status value wins, so a handler's own `ok` or `message` survives only
  // while the status record has no such key. A status that is not an object leaves the reply as it
  // was.
  if (status.is_object())
    for (const auto& [k, v] : status.items()) reply[k] = v;
  return reply;
}

// Stands in for the client's answer both when the engine is down and when the query fails;
// `online` tells the two apart.
Json empty_queue(bool online) {
  return Json{{"online", online},
              {"running_count", 0},
              {"pending_count", 0},
              {"running_tasks", Json::array()},
              {"pending_tasks", Json::array()}};
}

// A null member gives an empty text and a non-string one is rendered by py::str, so the result can
// be appended to a message without a further check.
std::string text_member(const Json& record, const char* key) {
  const Json& v = jget(record, key);
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : py::str(v);
}

}  // namespace

// Apart from `services`, everything is held by reference, so those objects must outlive this one.
EngineRoutes::EngineRoutes(engine::EngineManager& manager, engine::ComfyUIClient& client, Settings& settings,
                           ProjectStore& store, production::Orchestrator& orchestrator,
                           production::PipelineResets& resets, EngineRouteServices services)
    : manager_(manager),
      client_(client),
      settings_(settings),
      store_(store),
      orchestrator_(orchestrator),
      resets_(resets),
      services_(std::move(services)) {}

// Only the exact string "cloud" counts; a value of another type or spelling means local mode.
bool EngineRoutes::cloud_mode() {
  const Json m = settings_.get("engine_mode");
  return m.is_string() && m.get<std::string>() == "cloud";
}

// The status carries the address the program talks to (the local engine or the tunnel's end),
// online or not.
Reply EngineRoutes::comfyui_status(Request&) {
  try {
    Json status = manager_.get_status();
    status["address"] = manager_.base_url();
    return json_reply(status);
  } catch (const std::exception& e) {
    // The full status could not be read, so `running` and `online` both come from the plain
    // process check, and a failure there too counts as not running.
    bool running = false;
    try {
      running = manager_.is_running();
    } catch (...) {
      running = false;
    }
    return json_reply(
        Json{{"running", running}, {"online", running}, {"error", e.what()}, {"address", manager_.base_url()}});
  }
}

Reply EngineRoutes::comfyui_queue(Request&) {
  // With no engine running the client is not asked at all.
  if (!manager_.is_running()) return json_reply(empty_queue(false));
  try {
    Json q = client_.get_queue_status();
    q["online"] = true;
    return json_reply(q);
  } catch (const std::exception&) {
    // The engine runs but its queue could not be read: the counts are zero while `online` stays
    // true.
    return json_reply(empty_queue(true));
  }
}

Reply EngineRoutes::comfyui_system_stats(Request&) {
  try {
    return json_reply(client_.get_system_stats());
  } catch (const std::exception& e) {
    // Carries zeros and an empty name beside the error, so the figures are still present with
    // their usual types.
    return json_reply(Json{{"ok", false},
                           {"online", false},
                           {"error", e.what()},
                           {"ram_total", 0},
                           {"ram_free", 0},
                           {"ram_used", 0},
                           {"ram_used_pct", 0.0},
                           {"gpu_name", ""},
                           {"vram_total", 0},
                           {"vram_free", 0},
                           {"vram_used", 0},
                           {"vram_used_pct", 0.0}});
  }
}

Reply EngineRoutes::start_comfyui(Request&) {
  bool cloud = false;
  try {
    cloud = cloud_mode();
  } catch (...) {
    // An unreadable mode counts as local, so a settings failure does not block the start.
    cloud = false;
  }
  if (cloud)
    return json_reply(Json{{"ok", false}, {"error", "当前为云端GPU模式，本地引擎已停用。请到「算力中心」切回本地模式"}});
  manager_.set_launch_mode("bat");
  // The runner captures this pointer and not `this`, so the stream depends on the manager's
  // lifetime rather than on the routes object's.
  engine::EngineManager* manager = &manager_;
  return web::event_stream_reply(web::sse_runner([manager](web::PushFn push) {
    // Borrows `push` by reference, so it may be called only while the runner is still executing.
    auto on_status = [&push](const std::string& s) { push(Json{{"type", "status"}, {"message", s}}); };
    const bool ok = manager->ensure_running(on_status);
    // The status is read after ensure_running returns, so the result event shows the state the
    // start led to; "done" follows it as the last event.
    push(merged(Json{{"type", "result"}, {"ok", ok}}, manager->get_status()));
    push(Json{{"type", "done"}});
  }));
}

std::pair<int64_t, std::vector<std::string>> EngineRoutes::reset_hanging_assets() {
  int64_t total = 0;
  std::vector<std::string> details;
  try {
    const Json projects = store_.list_projects();
    for (const Json& summary : projects) {
      const Json& id = jget(summary, "project_id");
      // A summary without a usable id is passed over, since both calls below need one.
      if (!truthy(id)) continue;
      const std::string pid = py::str(id);
      try {
        // No queued task of this project may regenerate a reset asset or start the engine
        // again; a running one is interrupted only as its own prompt.
        orchestrator_.cancel_tasks(pid);
        int64_t proj_reset = 0;
        // Each kind has its own try, so a failure on one neither stops the others nor loses the
        // sum so far.
        for (const char* kind : STOP_RESET_KINDS) {
          try {
            proj_reset += resets_.reset_interrupted_assets(pid, kind, false);
          } catch (...) {
          }
        }
        // Projects with nothing reset stay out of the details. With 2 images and 1 video reset, a
        // project titled A adds 3 to the total and gives "A(3个)".
        if (proj_reset > 0) {
          total += proj_reset;
          const Json& title = jget(summary, "title");
          details.push_back((title.is_null() ? std::string("未知") : py::str(title)) + "(" +
                            std::to_string(proj_reset) + "个)");
        }
      } catch (const std::exception& e) {
        log_line("[stop_comfyui] 重置项目 " + pid + " 资产失败: " + e.what());
      }
    }
  } catch (const std::exception& e) {
    log_line(std::string("[stop_comfyui] 遍历项目重置资产失败: ") + e.what());
  }
  return {total, details};
}

Reply EngineRoutes::stop_comfyui(Request&) {
  const Json stopped = manager_.stop();
  client_.forget_catalogue();  // the next engine may offer other nodes
  const bool comfyui_ok = truthy(jget(stopped, "ok"));
  // Runs whatever the stop reported, so assets are reset even when `ok` is false.
  auto [total, details] = reset_hanging_assets();
  std::string message = text_member(stopped, "message");
  if (total > 0) {
    std::string joined;
    // Two projects give "A(3个), B(1个)", with a total of 4 in the message.
    for (size_t i = 0; i < details.size(); ++i) joined += (i ? ", " : "") + details[i];
    message += "；已重置 " + std::to_string(total) + " 个卡死资产(" + joined + ")";
    log_line("[stop_comfyui] ★ 方案B：共重置 " + std::to_string(total) + " 个卡死资产");
  }
  return json_reply(
      merged(Json{{"ok", comfyui_ok}, {"message", message}, {"reset_assets_count", total}}, manager_.get_status()));
}

Reply EngineRoutes::release_memory(Request&) {
  try {
    // Nothing is loaded when the engine is offline, so this counts as success.
    if (!client_.is_running())
      return json_reply(merged(Json{{"ok", true}, {"message", "ComfyUI 未在线，无需释放"}}, manager_.get_status()));
    const engine::HttpResponse r = client_.transport().post(
        "/free", dumps(Json{{"unload_models", true}, {"free_memory", true}}), "application/json",
        services_.release_timeout);
    // Any 2xx status is success; a 500 gives `ok` false and puts the number in the message.
    const bool ok = r.status >= 200 && r.status <= 299;
    const std::string message = ok ? "已请求 ComfyUI 释放显存" : "ComfyUI 返回 " + std::to_string(r.status);
    return json_reply(merged(Json{{"ok", ok}, {"message", message}}, manager_.get_status()));
  } catch (const std::exception& e) {
    return json_reply(Json{{"ok", false}, {"message", std::string("释放显存失败: ") + e.what()}});
  }
}

Reply EngineRoutes::restart_engine(Request&) {
  bool cloud = false;
  try {
    cloud = cloud_mode();
  } catch (const std::exception& e) {
    log_line(std::string("[cloud_guard] restart_engine: 读取engine_mode失败(") + e.what() + ")，按本地模式处理");
  }
  if (cloud) {
    log_line("[cloud_guard] restart_engine: 云端模式拒绝本地重启引擎（返回提示，不执行stop/ensure_running）");
    return json_reply(merged(Json{{"ok", false},
                                  {"message",
                                   "云端模式下引擎运行在云端实例上，无法本地重启。若引擎异常，请到 算力中心 "
                                   "检查云端实例状态（可尝试关机后重新开机）"}},
                             manager_.get_status()));
  }
  try {
    const Json stopped = manager_.stop();
    client_.forget_catalogue();  // the restarted engine may offer other nodes
    // A listener left running (not ours) keeps answering: no restart happened.
    if (!truthy(jget(stopped, "ok")) && manager_.probe_running())
      return json_reply(merged(Json{{"ok", false}, {"message", text_member(stopped, "message")}}, manager_.get_status()));
    // Reached when the stop succeeded, or when it reported failure but nothing answers the probe
    // any more.
    const bool ok = manager_.ensure_running();
    return json_reply(merged(Json{{"ok", ok}, {"message", ok ? "ComfyUI 已重启" : "ComfyUI 重启失败，请检查日志"}},
                             manager_.get_status()));
  } catch (const std::exception& e) {
    return json_reply(Json{{"ok", false}, {"message", std::string("重启失败: ") + e.what()}});
  }
}

Reply EngineRoutes::launch_huishi(Request&) { return json_reply(manager_.launch_huishi()); }

web::RouteGroup EngineRoutes::group() {
  web::RouteGroup g("engine");
  // Turns a member pointer into the callable a route takes. The inner lambda copies `this` and
  // `f`, so it stays usable after `bind` itself is gone.
  auto bind = [this](Reply (EngineRoutes::*f)(Request&)) { return [this, f](Request& r) { return (this->*f)(r); }; };
  g.get("/api/comfyui_status", "comfyui_status", bind(&EngineRoutes::comfyui_status));
  g.get("/api/comfyui_queue", "comfyui_queue", bind(&EngineRoutes::comfyui_queue));
  g.get("/api/comfyui_system_stats", "comfyui_system_stats", bind(&EngineRoutes::comfyui_system_stats));
  // The event stream is on GET, the one method a browser's EventSource can send.
  g.get("/api/start_comfyui", "start_comfyui", bind(&EngineRoutes::start_comfyui));
  g.post("/api/stop_comfyui", "stop_comfyui", bind(&EngineRoutes::stop_comfyui));
  g.post("/api/release_memory", "release_memory", bind(&EngineRoutes::release_memory));
  g.post("/api/restart_engine", "restart_engine", bind(&EngineRoutes::restart_engine));
  g.post("/api/launch_huishi", "launch_huishi", bind(&EngineRoutes::launch_huishi));
  return g;
}

}  // namespace orvane::setup
