// Build-and-parse on a real project store in a temporary folder (default templates behind a
// lookup that records each stage asked for), the real model call over a scripted model, a
// stand-in asset library (an asset, none, a failure, or not wired) and the run's statuses.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "core/project_store.h"
#include "stages/prompts/default_templates.h"
#include "stages/parse/json_repair.h"
#include "stages/stages.h"
#include "stage_port_fakes.h"
#include "test_util.h"
#include "validation_support.h"

namespace orvane::stages::testing {

enum class Library { none, asset, raises, unwired };

class BuildTest : public ::testing::Test {
 protected:
  BuildTest() {
    set_debug_json_base(folder.path);
    use_library(Library::none);
    pid = "P1";
    store.save_meta(pid, {{"project_id", pid}, {"title", "雨夜"}, {"idea", "雨夜里的重逢"}});
  }
  ~BuildTest() override { set_debug_json_base(std::nullopt); }

  // The library's answer for every lookup from now on.
  void use_library(Library mode) {
    switch (mode) {
      case Library::unwired:
        ports.get_custom_text_asset = {};
        return;
      case Library::raises:
        ports.get_custom_text_asset = [](const std::string&, const std::string&) -> Json {
          throw OSError("资产索引损坏");
        };
        return;
      default:
        ports.get_custom_text_asset = [this, mode](const std::string& p,
                                                      const std::string& kind) {
          lookups.push_back(p + " " + kind);
          if (mode == Library::asset && assets.contains(kind)) return assets[kind];
          return Json(nullptr);
        };
    }
  }
  // A confirmed hand-added text asset of the kind with this text.
  void add_custom(const std::string& kind, const std::string& text) {
    assets[kind] = {{"asset_id", "custom_" + kind}, {"kind", kind},
                    {"stage_source", "manual"},     {"state", "confirmed"},
                    {"media_type", "text"},         {"text_content", text}};
    use_library(Library::asset);
  }
  // The same with a record as its JSON text.
  void add_document(const std::string& kind, const Json& document) {
    add_custom(kind, dump_stream(document));
  }

  // The project meta record and `up` around it.
  Json meta() { return store.get_meta(pid); }
  void set_meta(const Json& fields) {
    store.update_meta(pid, [&](Json& m) { m.update(fields); });
  }

  BuildContext context(const std::string& stage, Json up,
                       std::optional<std::string> instruction = std::nullopt) {
    BuildContext ctx(store, ports, model.caller(), system_clock());
    ctx.pid = pid;
    ctx.stage = stage;
    if (!up.contains("meta")) up["meta"] = meta();
    ctx.up = std::move(up);
    ctx.instruction = std::move(instruction);
    ctx.on_status = [this](const std::string& s) { statuses.push_back(s); };
    ctx.on_progress = [](const Json&) {};
    return ctx;
  }
  BuildAndParseFn build(const std::string& stage, Json up = Json::object(),
                        std::optional<std::string> instruction = std::nullopt) {
    return make_build_and_parse(context(stage, std::move(up), std::move(instruction)));
  }

  // The statuses that contain `part`.
  std::vector<std::string> statuses_with(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& s : statuses)
      if (s.find(part) != std::string::npos) out.push_back(s);
    return out;
  }
  // Statuses other than the model call's own.
  std::vector<std::string> own_statuses() const {
    std::vector<std::string> out;
    for (const auto& s : statuses)
      if (s.rfind("📤", 0) != 0 && s.rfind("📥", 0) != 0) out.push_back(s);
    return out;
  }

  testing_support::TempFolder folder{"orvane_build"};
  std::vector<std::string> template_lookups;
  ProjectStore store{folder.path / "projects", [this](const std::string& stage) {
                       template_lookups.push_back(stage);
                       return get_default_template(stage);
                     }};
  testing_support::ScriptedModel model;
  FakePorts ports;
  std::string pid;
  Json assets = Json::object();
  std::vector<std::string> lookups;
  std::vector<std::string> statuses;
};

// A sent prompt pair with its settings, for comparing requests.
inline std::string request_text(const LlmRequest& r) {
  return r.system_prompt + "\n--\n" + r.custom_prompt + "\n--\n" + std::to_string(r.max_tokens) +
         " " + std::to_string(r.temperature);
}

}  // namespace orvane::stages::testing
