// The setup wizard's group on a real web application served on loopback, over a settings
// file of its own.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "setup/setup_wizard.h"
#include "test_util.h"
#include "web_fixture.h"

namespace orvane::setup::testing {

// A record with its keys sorted, as the JSON replies send them.
inline Json sorted(const Json& v) {
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = sorted(v[k]);
  return out;
}

struct Got {
  int status = 0;
  Json body;
};

// The wizard's group on a real web application, over a settings file of its own.
class WizardServer {
 public:
  // Detection looks only where the tables say.
  explicit WizardServer(std::optional<std::filesystem::path> settings_file = std::nullopt, CandidateTables tables = {},
                        std::function<void(SetupWizardOptions&)> customise = {}) {
    settings_ = std::make_unique<Settings>(settings_file ? *settings_file : tmp.path / "settings.json");
    checker_ = std::make_unique<EnvironmentChecker>(*settings_, path_str(tmp.path / "fallback"));
    SetupWizardOptions o;
    o.tables = std::move(tables);
    if (customise) customise(o);
    wizard_ = std::make_unique<SetupWizard>(*settings_, *checker_, o);
    web.start([this](web::AppOptions& a) {
      a.first_run_completed = [this] { return settings_->is_first_run_completed(); };
      a.attach_setup_wizard = [this](web::Router& r) { wizard_->register_to_app(r); };
    });
  }

  Got post(const std::string& route, const std::string& body = "{}") {
    return got(web.post_t("/api/setup_wizard/" + route, body, {{"Content-Type", "application/json"}}));
  }
  Got post(const std::string& route, const Json& body) { return post(route, body.dump()); }
  Got get(const std::string& route) { return got(web.get_t("/api/setup_wizard/" + route)); }

  Settings& settings() { return *settings_; }
  SetupWizard& wizard() { return *wizard_; }

  testing_support::TempFolder tmp;
  webtest::WebApp web;

 private:
  static Got got(const webtest::RawReply& r) {
    Got g;
    g.status = r.status;
    g.body = r.body.empty() ? Json() : Json::parse(r.body, nullptr, false);
    return g;
  }
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<EnvironmentChecker> checker_;
  std::unique_ptr<SetupWizard> wizard_;
};

}  // namespace orvane::setup::testing
