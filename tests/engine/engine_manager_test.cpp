// The engine manager without engine processes: the probe against the in-process stand-in, the
// cache, the status record, the workflow file check, the node file patch and the environment.
#include "engine/engine_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "core/settings.h"
#include "fake_engine/fake_engine.h"
#include "log_capture.h"
#include "platform/process.h"
#include "test_util.h"

namespace orvane::engine {
namespace {

using namespace std::chrono_literals;
using testing_support::free_port;
using testing_support::LogCapture;
using testing_support::TempFolder;

// The test's steady time, moved by the test; every read counted.
class CountingClock final : public ManualClock {
 public:
  using ManualClock::ManualClock;
  double steady() const override {
    ++reads;
    return ManualClock::steady();
  }
  mutable std::atomic<int> reads{0};
};

// A manager on its own port and folders, with a clock the test moves.
class EngineManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path / "ComfyUI";
    fs::create_directories(root_);
    settings_ = std::make_unique<Settings>(tmp_.path / "settings.json");
    opts_.port = free_port();
    opts_.comfyui_root = root_;
    opts_.workflow_dir = root_ / "user" / "default" / "workflows";
    opts_.probe_thread = false;
    opts_.http_timeout = 0.5;
    opts_.retry_pause = 0.1;
  }
  EngineManager& manager() {
    if (!manager_) manager_ = std::make_unique<EngineManager>(opts_, *settings_, clock_);
    return *manager_;
  }
  fake::FakeEngine& engine() {
    if (!engine_) {
      fake::Options o;
      o.root = tmp_.path / "engine";
      o.port = opts_.port;
      engine_ = std::make_unique<fake::FakeEngine>(o);
    }
    return *engine_;
  }
  size_t queue_requests() { return engine().requests_to("/queue").size(); }

  TempFolder tmp_;
  fs::path root_;
  std::unique_ptr<Settings> settings_;
  EngineManagerOptions opts_;
  CountingClock clock_{1000.0};
  std::unique_ptr<fake::FakeEngine> engine_;
  std::unique_ptr<EngineManager> manager_;
};

// ---------------------------------------------------------------- probe

TEST_F(EngineManagerTest, ClosedPortIsOfflineWithoutHttp) {
  engine().go_offline();
  EXPECT_FALSE(manager().probe_running());
  EXPECT_EQ(queue_requests(), 0u);
}

TEST_F(EngineManagerTest, QueueAnswersDecideOnline) {
  struct Case {
    const char* what;
    std::vector<fake::HttpFault> faults;
    bool online;
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"plain 200", {}, true, 1},
      {"204 counts as online", {{"GET", "/queue", 204, "", "text/plain", 1, 0ms}}, true, 1},
      {"500 twice, back to back", {{"GET", "/queue", 500, "busy", "text/plain", 2, 0ms}}, false, 2},
      {"500 then 200", {{"GET", "/queue", 500, "busy", "text/plain", 1, 0ms}}, true, 2},
      {"time-out then 200", {{"GET", "/queue", 0, "", "text/plain", 1, 1500ms}}, true, 2},
      // the engine's own port, the request taken in, the answer late: slow, not stopped
      {"two time-outs", {{"GET", "/queue", 0, "", "text/plain", 2, 1500ms}}, true, 2},
      {"dropped twice unanswered", {{"GET", "/queue", 0, "", "text/plain", 2, 0ms, fake::Cut::Reset, true}}, false, 2},
      {"dropped, then late", {{"GET", "/queue", 0, "", "text/plain", 1, 0ms, fake::Cut::Reset, true},
                              {"GET", "/queue", 0, "", "text/plain", 1, 1500ms}}, true, 2},
  };
  for (const auto& c : cases) {
    engine().clear_http_faults();
    for (const auto& f : c.faults) engine().add_http_fault(f);
    engine().clear_requests();
    EXPECT_EQ(manager().probe_running(), c.online) << c.what;
    // a request that timed out on our side is recorded when the engine answers it
    for (int i = 0; i < 300 && queue_requests() < c.requests; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(queue_requests(), c.requests) << c.what;
  }
}

TEST_F(EngineManagerTest, FreshAnswerIsUsedAndAFiveSecondOldOneIsNot) {
  engine();
  EXPECT_TRUE(manager().is_running());  // nothing cached yet: a probe of its own
  EXPECT_EQ(queue_requests(), 1u);
  clock_.advance(4.9);
  EXPECT_TRUE(manager().is_running());
  EXPECT_EQ(queue_requests(), 1u);
  clock_.advance(0.1);  // exactly 5.0 s old
  EXPECT_TRUE(manager().is_running());
  EXPECT_EQ(queue_requests(), 2u);

  // "offline" is not kept: the engine back on its port is seen at the next question
  engine().go_offline();
  clock_.advance(5.0);
  EXPECT_FALSE(manager().is_running());
  EXPECT_FALSE(manager().is_running());
  engine().go_online();
  EXPECT_TRUE(manager().is_running());
  EXPECT_EQ(queue_requests(), 3u);
  EXPECT_TRUE(manager().is_running());
  EXPECT_EQ(queue_requests(), 3u);
}


TEST_F(EngineManagerTest, ProbeThreadFillsTheCache) {
  engine();
  const std::atomic<int>& stores = clock_.reads;  // before anyone asks, only the thread's store reads the clock
  opts_.probe_thread = true;
  opts_.probe_period = 3600;  // one probe only
  manager();
  for (int i = 0; i < 500 && stores == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(stores, 1);
  EXPECT_EQ(queue_requests(), 1u);
  EXPECT_TRUE(manager().is_running());  // answered from the thread's probe
  EXPECT_EQ(queue_requests(), 1u);
  manager().start_cache_thread();  // already running: nothing new
  EXPECT_EQ(queue_requests(), 1u);
}

TEST_F(EngineManagerTest, StatusRecord) {
  engine().go_offline();
  Json s = manager().get_status();
  EXPECT_EQ(s.dump(), R"({"running":false,"base_url":null,"launch_mode":"bat","huishi_available":false})");
  engine().go_online();
  clock_.advance(5);
  s = manager().get_status();
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["base_url"], "http://127.0.0.1:" + std::to_string(opts_.port));

  // a configured launcher that is there
  manager_.reset();
  opts_.launcher = tmp_.path / "launcher.sh";
  testing_support::spit(opts_.launcher, "#!/bin/sh\n");
  EXPECT_EQ(manager().get_status()["huishi_available"], true);
  manager().set_launch_mode("huishi");
  EXPECT_EQ(manager().get_status()["launch_mode"], "huishi");
}

// ---------------------------------------------------------------- workflow files

// An editor-format workflow with n nodes, padded to exactly `size` bytes.
std::string workflow_text(int nodes, size_t size, const std::string& key = "nodes") {
  std::string list;
  for (int i = 0; i < nodes; ++i) list += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i + 1) + "}";
  const std::string head = "{\"" + key + "\":[" + list + "],\"pad\":\"";
  const std::string tail = "\"}";
  EXPECT_GE(size, head.size() + tail.size());
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string padded(const std::string& json_head, size_t size) {
  // json_head is an object text without its closing brace
  const std::string start = json_head + ",\"pad\":\"";
  return start + std::string(size - start.size() - 2, 'x') + "\"}";
}

TEST_F(EngineManagerTest, WorkflowFilesAreCheckedForSizeJsonAndNodes) {
  const fs::path dir = opts_.workflow_dir;
  fs::create_directories(dir);
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: passes; ending in '*': a prefix
  };
  const std::vector<Case> cases = {
      {"【软件专用】a_4999.json", workflow_text(5, 4999), "文件过小 (4999 bytes)"},
      {"【软件专用】b_5000.json", workflow_text(5, 5000), ""},
      {"【软件专用】c_bom.json", "\xEF\xBB\xBF" + workflow_text(5, 6000), "JSON解析失败: *"},
      {"【软件专用】d_broken.json", workflow_text(5, 6000).substr(0, 5999), "JSON解析失败: *"},
      {"【软件专用】e_list.json", "[" + std::string(5000, ' ') + "1]", "JSON根节点不是dict"},
      {"【软件专用】f_api.json", padded(R"({"1":{"class_type":"KSampler","inputs":{}})", 6000), "nodes字段为空"},
      {"【软件专用】g_empty.json", padded(R"({"nodes":[])", 6000), "nodes字段为空"},
      {"【软件专用】h_four.json", workflow_text(4, 6000), "节点数过少 (4 个，可能文件损坏)"},
      {"【软件专用】i_map.json", padded(R"({"nodes":{"a":1,"b":2,"c":3,"d":4,"e":5})", 6000), ""},
      {"【软件专用】j_bad_utf8.json", padded("{\"nodes\":[1,2,3,4,5],\"t\":\"\xff\"", 6000), "UnicodeDecodeError: *"},
      {"【软件专用】k_upper.JSON", workflow_text(5, 6000), ""},
  };
  for (const auto& c : cases) testing_support::spit(dir / path_from(c.name), c.text);
  // not the program's files: not checked, not counted
  testing_support::spit(dir / "other.json", "{}");
  testing_support::spit(dir / path_from("【软件专用】x.json.txt"), "x");

  const Json report = manager().validate_workflows();
  size_t fails = 0;
  for (const auto& c : cases) fails += c.error.empty() ? 0 : 1;
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["total"], cases.size());
  EXPECT_EQ(report["passed"], cases.size() - fails);
  ASSERT_EQ(report["failed"].size(), fails);
  size_t at = 0;
  for (const auto& c : cases) {  // the table is in path order
    if (c.error.empty()) continue;
    const Json& item = report["failed"][at++];
    EXPECT_EQ(item["name"], c.name);
    const std::string err = item["error"].get<std::string>();
    if (c.error.back() == '*')
      EXPECT_EQ(err.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << c.name << ": " << err;
    else
      EXPECT_EQ(err, c.error) << c.name;
  }
  EXPECT_EQ(report.begin().key(), "ok");
}

TEST_F(EngineManagerTest, NoWorkflowFolderIsAnEmptyPassingReport) {
  EXPECT_EQ(manager().validate_workflows().dump(), R"({"ok":true,"total":0,"passed":0,"failed":[]})");
}

// ---------------------------------------------------------------- node file patch

TEST_F(EngineManagerTest, UpscaleNodeFileIsPatchedOnceAndItsFirstVersionKept) {
  const fs::path dir = root_ / "comfy_extras";
  const fs::path file = dir / "nodes_upscale_model.py";
  const fs::path backup = dir / "nodes_upscale_model.py.reelix_bak";
  LogCapture log;

  manager().fix_upscale_node_compatibility();  // no file: nothing at all
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(log.lines().empty());

  fs::create_directories(dir);
  const std::string clean = "inputs=[\n    io.Int.Input(\"scale\", default=2, min=1),\n]\n";
  testing_support::spit(file, clean);
  manager().fix_upscale_node_compatibility();  // no match: untouched, no backup
  EXPECT_EQ(testing_support::slurp(file), clean);
  EXPECT_FALSE(fs::exists(backup));

  const std::string broken =
      "inputs=[\n"
      "    io.Int.Input(\"scale\", default=2, min=1, description=\"Upscale factor\"),\n"
      "    io.Int.Input(\"tile\",default=512,  description=\"Tile (px)\"),\n"
      "    io.Float.Input(\"x\", description=\"kept\"),\n"
      "]\n";
  const std::string fixed =
      "inputs=[\n"
      "    io.Int.Input(\"scale\", default=2, min=1),\n"
      "    io.Int.Input(\"tile\",default=512),\n"
      "    io.Float.Input(\"x\", description=\"kept\"),\n"
      "]\n";
  testing_support::spit(file, broken);
  manager().fix_upscale_node_compatibility();
  EXPECT_EQ(testing_support::slurp(file), fixed);
  EXPECT_EQ(testing_support::slurp(backup), broken);
  EXPECT_EQ(log.with("已自动修复 ImageUpscaleWithModel 节点兼容性").size(), 1u);

  // a later start: no match, nothing written
  const auto written = fs::last_write_time(file);
  manager().fix_upscale_node_compatibility();
  EXPECT_EQ(fs::last_write_time(file), written);

  // the file comes back with an update: patched again, the first backup stays
  testing_support::spit(file, "v2 " + broken);
  manager().fix_upscale_node_compatibility();
  EXPECT_EQ(testing_support::slurp(file), "v2 " + fixed);
  EXPECT_EQ(testing_support::slurp(backup), broken);
}

TEST_F(EngineManagerTest, UnreadableNodeFileIsReportedAndTheStartGoesOn) {
  const fs::path file = root_ / "comfy_extras" / "nodes_upscale_model.py";
  fs::create_directories(file);  // a folder where the file should be
  LogCapture log;
  manager().fix_upscale_node_compatibility();
  EXPECT_EQ(log.with("[comfyui_manager] 修复 ImageUpscaleWithModel 节点失败(非致命): ").size(), 1u);
}

// ---------------------------------------------------------------- environment

TEST_F(EngineManagerTest, OfflineEnvironmentReachesLaterChildrenOnly) {
  const std::string path_before = platform::inherited_env("PATH").value_or("");
  const char* own_before = std::getenv("HF_HUB_OFFLINE");
  const fs::path ffmpeg = root_ / "custom_nodes" / "ComfyUI-LatentSyncWrapper" / "ffmpeg" / "bin";
  fs::create_directories(ffmpeg);

  manager().enforce_offline_env();
  manager().enforce_offline_env();  // the folder is appended once
  const std::string out =
      platform::run({"sh", "-c", "echo $HF_HUB_OFFLINE $TRANSFORMERS_OFFLINE $HF_HUB_ENABLE_HF_TRANSFER; "
                                 "echo $HF_ENDPOINT; echo $PATH; echo ${PYTORCH_CUDA_ALLOC_CONF:-unset}"},
                    5s)
          .output;
  const std::string expected_path = path_before.empty() ? ffmpeg.string() : path_before + ":" + ffmpeg.string();
  EXPECT_EQ(out, "1 1 0\nhttps://hf-mirror.com\n" + expected_path + "\nunset\n");
  // the process's own environment is not written
  EXPECT_EQ(std::getenv("HF_HUB_OFFLINE") == nullptr, own_before == nullptr);
  platform::overlay_child_env("PATH", path_before);
}

}  // namespace
}  // namespace orvane::engine
