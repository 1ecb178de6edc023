// Pieces the production route files share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/errors.h"
#include "base/json.h"
#include "production/routes/production_routes.h"
#include "web/router.h"

namespace orvane::production {

class AssetIndexStore;

// One thread that calls each scheduled function once its time has come: a steady() time of the
// real clock.
class StreamTimer {
 public:
  StreamTimer();
  ~StreamTimer();
  StreamTimer(const StreamTimer&) = delete;
  StreamTimer& operator=(const StreamTimer&) = delete;
  void schedule(double when, std::function<void()> fn);

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<double, std::function<void()>> due_;
  bool stopping_ = false;
  std::thread thread_;
};

// The pipeline snapshot's text as the stream sends it, per project made again only when the
// project's index changed; the last text of each project is kept.
class SnapshotTexts {
 public:
  SnapshotTexts(AssetQueue& queue, AssetIndexStore& index) : queue_(queue), index_(index) {}
  SnapshotTexts(const SnapshotTexts&) = delete;
  SnapshotTexts& operator=(const SnapshotTexts&) = delete;
  std::string text(const std::string& pid);

 private:
  AssetQueue& queue_;
  AssetIndexStore& index_;
  std::mutex mu_;
  std::map<std::string, std::pair<uint64_t, std::string>> made_;  // pid -> (generation, text)
};

namespace production_detail {

using RouteFn = web::Reply (*)(const ProductionRouteServices&, web::Request&);

// The handler behind the project-id rule.
web::Handler checked(const ProductionRouteServices& s, RouteFn fn);
void add_task_routes(web::RouteGroup& g, const ProductionRouteServices& s);
void add_h3_routes(web::RouteGroup& g, const ProductionRouteServices& s);
web::Reply pipeline_stream(const ProductionRouteServices& s, const std::shared_ptr<StreamTimer>& timer,
                           const std::shared_ptr<SnapshotTexts>& texts, web::Request& req);
web::Reply tasks_stream(const ProductionRouteServices& s, const std::shared_ptr<StreamTimer>& timer,
                        web::Request& req);

}  // namespace production_detail
}  // namespace orvane::production
