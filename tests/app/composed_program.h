// One composed program per test process: the real Services built on first use over a folder of
// its own, and taken down when the tests have run, before the process ends, so that no thread
// of it (the start-up threads, the engine probe, the alignment, the workers) runs on while the
// process's own objects go. gtest owns it as a global environment.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/services.h"
#include "core/comfyui_discovery.h"
#include "core/config.h"
#include "core/settings.h"
#include "test_util.h"

namespace orvane::app {

class ComposedProgram : public ::testing::Environment {
 public:
  // `prepare` writes into the folder what the program should find there (its settings).
  explicit ComposedProgram(std::string name, std::function<void(const std::filesystem::path&)> prepare = {})
      : name_(std::move(name)), prepare_(std::move(prepare)) {}

  Services& services() {
    if (!services_) {
      folder_ = std::make_unique<testing_support::TempFolder>(name_);
      if (prepare_) prepare_(folder_->path);
      use_settings_folder(folder_->path);
      config_ = std::make_unique<Config>(build_config(folder_->path, CandidateTables{}));
      services_ = std::make_unique<Services>(*config_);
    }
    return *services_;
  }
  const std::filesystem::path& folder() {
    services();
    return folder_->path;
  }
  void TearDown() override {
    services_.reset();
    config_.reset();
    folder_.reset();
  }

 private:
  std::string name_;
  std::function<void(const std::filesystem::path&)> prepare_;
  std::unique_ptr<testing_support::TempFolder> folder_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<Services> services_;
};

// A composed program registered with gtest, which ends it after the tests.
inline ComposedProgram* add_composed_program(std::string name,
                                             std::function<void(const std::filesystem::path&)> prepare = {}) {
  return static_cast<ComposedProgram*>(
      ::testing::AddGlobalTestEnvironment(new ComposedProgram(std::move(name), std::move(prepare))));
}

}  // namespace orvane::app
