// The engine stand-in with a client on it: the set-up of the tests that talk to a
// running engine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/url.h"
#include "engine/comfyui_client.h"
#include "fake_engine/fake_engine.h"
#include "test_util.h"

namespace orvane::testing_support {

// The stand-in with its folders under `root` (made when missing), on a free port.
inline std::unique_ptr<fake::FakeEngine> start_fake_engine(const std::filesystem::path& root) {
  fake::Options o;
  o.root = root;
  return std::make_unique<fake::FakeEngine>(o);
}

// The stand-in's catalogue describes the class as `reply` does (times < 0: always, in the whole
// catalogue and the class's own answer), or the next `times` reads of the whole catalogue do,
// as an engine whose node of that class is defined otherwise.
inline void describe_class(fake::FakeEngine& engine, const std::string& cls, const std::string& reply, int times = -1) {
  const Json one = parse_json(reply);
  const Json definition = one.is_object() && one.contains(cls) ? one[cls] : Json();
  if (times < 0) {
    engine.describe_class(cls, definition);
    return;
  }
  // for a while: the whole catalogue so, the next `times` reads of it
  Json whole = engine::ComfyUIClient(engine.base_url(), engine.ws_url()).object_info();
  if (definition.is_null()) whole.erase(cls);
  else whole[cls] = definition;
  fake::HttpFault f;
  f.method = "GET";
  f.path = "/object_info";
  f.status = 200;
  f.content_type = "application/json";
  f.body = whole.dump();
  f.times = times;
  engine.add_http_fault(f);
}

// A client on the stand-in whose waits notice a finished prompt or a lost socket quickly.
inline std::unique_ptr<engine::ComfyUIClient> client_on(const fake::FakeEngine& engine) {
  auto client = std::make_unique<engine::ComfyUIClient>(engine.base_url(), engine.ws_url());
  engine::WaitTuning t = client->wait_tuning();
  t.history_interval = 1;
  t.reconnect_first = 0.1;
  t.reconnect_max = 0.4;
  client->set_wait_tuning(t);
  return client;
}

// The stand-in answers every GET of the path as usual, but only after the delay.
inline void slow_down(fake::FakeEngine& engine, const std::string& path, std::chrono::milliseconds delay) {
  fake::HttpFault f;
  f.method = "GET";
  f.path = path;
  f.status = 0;
  f.times = -1;
  f.delay = delay;
  engine.add_http_fault(f);
}

// The query of an address as the engine reads it: the first value of each key, "+" and %XX
// decoded, in no order.
inline std::map<std::string, std::string> query_of(const std::string& url) {
  const size_t q = url.find('?');
  if (q == std::string::npos) return {};
  const std::string_view query = std::string_view(url).substr(q + 1);
  std::map<std::string, std::string> out;
  for (auto& [key, value] : query_pairs(query.substr(0, query.find('#')))) out.emplace(key, value);
  return out;
}

// Each test gets a temporary folder `dir`, the stand-in rooted at dir/"comfy" and a
// client on it. Members go in reverse order: client, engine, then the folder.
class EngineClientTest : public ::testing::Test {
 protected:
  TempFolder folder_{"orvane_engine"};
  const std::filesystem::path dir = folder_.path;
  std::unique_ptr<fake::FakeEngine> engine = start_fake_engine(dir / "comfy");
  std::unique_ptr<engine::ComfyUIClient> client = client_on(*engine);
};

}  // namespace orvane::testing_support
