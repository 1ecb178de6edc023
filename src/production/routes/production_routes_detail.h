// Pieces the production route files share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/errors.h"
#include "base/json.h"
#include "production/routes/production_routes.h"
#include "web/router.h"

namespace orvane::production {

class AssetIndexStore;

// One thread that calls each scheduled function once its time has come.
class StreamTimer {
 public:
  using Clock = std::chrono::steady_clock;
  StreamTimer();
  ~StreamTimer();
  StreamTimer(const StreamTimer&) = delete;
  StreamTimer& operator=(const StreamTimer&) = delete;
  void schedule(Clock::time_point when, std::function<void()> fn);

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::function<void()>> due_;
  bool stopping_ = false;
  std::thread thread_;
};

namespace production_detail {

using RouteFn = web::Reply (*)(const ProductionRouteServices&, web::Request&);

// The handler behind the project-id rule.
web::Handler checked(const ProductionRouteServices& s, RouteFn fn);
void add_task_routes(web::RouteGroup& g, const ProductionRouteServices& s);
void add_h3_routes(web::RouteGroup& g, const ProductionRouteServices& s);
// The pipeline snapshot as the stream sends it, made again only when the project's index changed.
std::string pipeline_snapshot_text(AssetQueue& queue, AssetIndexStore& index, const std::string& pid);
web::Reply pipeline_stream(const ProductionRouteServices& s, const std::shared_ptr<StreamTimer>& timer,
                           web::Request& req);
web::Reply tasks_stream(const ProductionRouteServices& s, const std::shared_ptr<StreamTimer>& timer,
                        web::Request& req);

}  // namespace production_detail
}  // namespace orvane::production
