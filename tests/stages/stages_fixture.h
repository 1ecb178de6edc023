// The stage runner's parts on a real project store in a temporary folder, with recording
// stand-ins for their neighbours: an in-memory asset table, the pipeline and the storyboard
// repair that record their calls, and a manual clock. StageTest builds no part (a test builds
// the one it tests); StageRunnerTest builds them all with the stage run over them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "core/project_store.h"
#include "stages/parse/json_repair.h"
#include "stages/llm/llm_call.h"
#include "stages/stages.h"
#include "stage_port_fakes.h"
#include "stages/stage_parts.h"
#include "test_util.h"

namespace orvane::stages::testing {

// The neighbours, each call recorded as one line.
struct Neighbours {
  std::mutex mu;
  Json assets = Json::array();  // every project's records, each with "pid"
  Json custom = Json::object();  // kind -> custom text asset
  std::vector<std::string> calls;
  ManualClock clock{1'700'000'000.0};
  std::function<void(Json&, const Json&, const LlmCaller&)> fix = [](Json&, const Json&, const LlmCaller&) {};
  std::function<void(const std::string&)> on_confirmed = [](const std::string&) {};

  void record(std::string line) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(line));
  }
  std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }

  void add_asset(const std::string& pid, const std::string& id, const std::string& kind,
                 const std::string& state, Json extra = Json::object()) {
    Json a = {{"pid", pid},
              {"asset_id", id},
              {"kind", kind},
              {"owner_display", "主角" + id},
              {"state", state},
              {"media_url", "/m/" + id},
              {"media_type", "image"},
              {"error", nullptr},
              {"task_id", "t-" + id}};
    a.update(extra);
    std::lock_guard<std::mutex> lock(mu);
    assets.push_back(std::move(a));
  }
  Json asset(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& a : assets)
      if (a["asset_id"] == id) return a;
    return nullptr;
  }
  std::vector<std::string> asset_ids() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& a : assets) out.push_back(a["asset_id"].get<std::string>());
    return out;
  }

  // Every port function set onto this object.
  void wire(FakePorts& s) {
    s.list_assets_by_kind = [this](const std::string& pid, const std::string& kind) {
      std::lock_guard<std::mutex> lock(mu);
      Json out = Json::array();
      for (const auto& a : assets)
        if (a["pid"] == pid && a["kind"] == kind) out.push_back(a);
      return out;
    };
    s.set_asset_state = [this](const std::string& pid, const std::string& aid, const std::string& state,
                               const Json& fields) {
      record("set_asset_state " + aid + " " + state + " " + dump_stream(fields));
      std::lock_guard<std::mutex> lock(mu);
      for (auto& a : assets)
        if (a["pid"] == pid && a["asset_id"] == aid) {
          a["state"] = state;
          a.update(fields);
        }
    };
    s.delete_asset = [this](const std::string& pid, const std::string& aid) {
      record("delete_asset " + aid);
      std::lock_guard<std::mutex> lock(mu);
      for (auto it = assets.begin(); it != assets.end(); ++it)
        if ((*it)["pid"] == pid && (*it)["asset_id"] == aid) {
          assets.erase(it);
          return;
        }
    };
    s.get_custom_text_asset = [this](const std::string&, const std::string& kind) {
      std::lock_guard<std::mutex> lock(mu);
      return custom.contains(kind) ? custom[kind] : Json(nullptr);
    };
    s.confirm = [this](const std::string& pid, const std::string& aid) {
      record("confirm_asset " + aid);
      std::lock_guard<std::mutex> lock(mu);
      for (auto& a : assets)
        if (a["pid"] == pid && a["asset_id"] == aid) a["state"] = "confirmed";
    };
    s.stage_confirmed = [this](const std::string& pid, const std::string& stage) {
      record("on_stage_confirmed " + pid + " " + stage);
      on_confirmed(stage);
      return Json::array();
    };
  }
  // The storyboard repair on this object.
  struct Repair final : StoryboardRepair {
    explicit Repair(Neighbours& n) : n_(n) {}
    void repair(Json& data, const Json& up, const LlmCaller& llm) override {
      n_.record("auto_fix_storyboard " + dump_stream(up));
      n_.fix(data, up, llm);
    }
    Neighbours& n_;
  } repair{*this};
};

// Projects and neighbours, no part built; the model call fails: tests that reach the model
// build their own caller.
class StageTest : public ::testing::Test {
 protected:
  StageTest() {
    set_debug_json_base(folder.path);
    fakes.wire(ports);
  }
  ~StageTest() override { set_debug_json_base(std::nullopt); }

  // A project folder with its meta.json.
  std::string project(const Json& meta = Json::object()) {
    const std::string pid = "P" + std::to_string(++projects_);
    Json m = {{"project_id", pid}, {"title", "雨夜"}};
    m.update(meta);
    store.save_meta(pid, m);
    return pid;
  }
  std::filesystem::path file(const std::string& pid, const std::string& name) {
    return store.project_dir(pid) / name;
  }

  testing_support::TempFolder folder{"orvane_stages"};
  ProjectStore store{folder.path / "projects"};
  LlmCaller llm{[](const LlmRequest&) -> std::string { throw RuntimeError("no model in this test"); }};
  Neighbours fakes;
  FakePorts ports;
  StageState state{fakes.clock};

 private:
  int projects_ = 0;
};

// Every part, with the recording storyboard repair.
class StageRunnerTest : public StageTest {
 protected:
  StageParts parts{store, llm, ports, state, fakes.clock, StageHooks{.repair = &fakes.repair}};
};

}  // namespace orvane::stages::testing
