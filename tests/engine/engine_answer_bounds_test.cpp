// Engine answers are bounded: an endless node catalogue ends at its cap with nothing kept, and a
// history that trickles ends at the floor rate, each with a Chinese reason.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/errors.h"
#include "engine/comfyui_transport.h"
#include "engine_fixture.h"

namespace orvane::engine {
namespace {

using testing_support::EngineClientTest;

// The process's resident memory, in MiB.
long rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

class EngineAnswerBounds : public EngineClientTest {};

TEST_F(EngineAnswerBounds, EndlessObjectInfoEndsAtItsCapKeepingNothing) {
  fake::HttpFault f;
  f.method = "GET";
  f.path = "/object_info";
  f.status = 200;
  f.content_type = "application/json";
  f.body = "{\"KSampler\": {\"description\": \"";
  f.endless = true;
  f.times = -1;
  engine->add_http_fault(f);
  fake::HttpFault one = f;
  one.path = "/object_info/KSampler";
  engine->add_http_fault(one);

  const long before = rss_mib();
  try {
    client->object_info();
    FAIL() << "an endless answer was taken";
  } catch (const RequestException& e) {
    EXPECT_NE(std::string(e.what()).find("ComfyUI 的应答超过上限 32 MB（/object_info）"), std::string::npos) << e.what();
  }
  // The node check skips, as for an engine that refuses the catalogue.
  EXPECT_FALSE(client->check_node_available("KSampler"));
  EXPECT_LT(rss_mib() - before, 48) << "RSS before " << before << " MiB";
}

TEST_F(EngineAnswerBounds, TricklingHistoryEndsAtTheFloorRate) {
  fake::HttpFault f;
  f.method = "GET";
  f.path = "/history/p1";
  f.status = 200;
  f.content_type = "application/json";
  f.body = "{\"p1\": {\"outputs\": {}, \"status\": {\"completed\": true}}}" + std::string(4000, ' ');
  f.trickle = std::chrono::milliseconds(500);
  engine->add_http_fault(f);
  const auto start = std::chrono::steady_clock::now();
  try {
    client->get_history("p1");
    FAIL() << "a trickling answer was taken";
  } catch (const Timeout& e) {
    EXPECT_NE(std::string(e.what()).find("ComfyUI 的应答过慢"), std::string::npos) << e.what();
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(took, 40.0);
  // The next answer comes whole, on a connection of its own.
  const Json h = client->get_history("p1");
  EXPECT_TRUE(h.is_object());
}

// A long answer is read into one buffer of its declared length. Grown by doubling instead, the
// freed steps of a 50 MB history answer may stay resident (the allocator keeps them once it no
// longer maps blocks of their size on their own), holding a long model answer three or four
// times over at once.
TEST_F(EngineAnswerBounds, ALongHistoryAnswerIsReadIntoOneBufferOfItsLength) {
  fake::HttpFault f;
  f.method = "GET";
  f.path = "/history/p1";
  f.status = 200;
  f.content_type = "application/json";
  f.body = "{\"p1\": {\"outputs\": {\"4\": {\"text\": [\"" + std::string(20u << 20, 'n') +
           "\"]}}, \"status\": {\"completed\": true}}}";
  f.times = -1;
  engine->add_http_fault(f);
  const HttpResponse r = client->transport().get("/history/p1", 30);
  ASSERT_EQ(r.body.size(), f.body.size());
  EXPECT_EQ(r.body.capacity(), r.body.size()) << "the body was grown step by step";
  Json reply;
  EXPECT_TRUE(client->check_history_status("p1", reply).first);
  EXPECT_EQ(reply["p1"]["outputs"]["4"]["text"][0].get_ref<const std::string&>().size(), 20u << 20);
}

}  // namespace
}  // namespace orvane::engine
