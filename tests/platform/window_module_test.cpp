// The window module is looked for beside the program and loaded only when a display is
// there: without one nothing of the toolkit comes into the process, the window is the
// browser and the message box a line on standard error.
#include "platform/window_module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "log_capture.h"
#include "platform/desktop.h"

namespace orvane::platform {
namespace {

// Unsets a variable for the test's life.
class Unset {
 public:
  explicit Unset(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::unsetenv(name);
  }
  ~Unset() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

bool toolkit_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libgtk-3") != std::string::npos || line.find("libwebkit2gtk") != std::string::npos) return true;
  return false;
}

TEST(WindowModuleTest, LooksBesideTheProgram) {
  std::error_code ec;
  const auto exe_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  EXPECT_EQ(window_module_path(), exe_dir / kWindowModuleFile);
#ifdef ORVANE_HAVE_WEBKIT
  EXPECT_TRUE(std::filesystem::is_regular_file(window_module_path())) << "built beside the test program";
#endif
}

TEST(WindowModuleTest, WithoutADisplayNothingOfTheToolkitIsLoaded) {
  Unset display("DISPLAY"), wayland("WAYLAND_DISPLAY");
  // another test of this process may have loaded it already
  void* before = ::dlopen(window_module_path().c_str(), RTLD_LAZY | RTLD_NOLOAD);

  std::string error;
  EXPECT_EQ(load_window_module(&error), nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(window_backend(), "browser");
  WindowOptions opts;
  opts.url = "http://127.0.0.1:1/";
  EXPECT_EQ(create_webkit_window(opts, {}), nullptr);

  testing_support::LogCapture log;
  show_message_box("Orvane Atelier", "已在运行中！");
  EXPECT_TRUE(log.has("[Orvane Atelier] 已在运行中！"));

  if (!before) {
    EXPECT_FALSE(toolkit_mapped());
  }
}

}  // namespace
}  // namespace orvane::platform
