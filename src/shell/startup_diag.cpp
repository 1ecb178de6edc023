/*
 * Records what the running process and its machine look like, section by section, in a text report
 * that replaces the previous one. The list of mapped files is read once before the sections start
 * and shared by them, so their answers about loaded libraries describe one moment; the closing
 * dlopen test asks the loader afresh. A section that throws leaves a [FAIL] line and the next one
 * still runs. If the report itself can no longer be written, the run stops and nothing is
 * announced.
 */
#include "shell/startup_diag.h"

#include <dlfcn.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>

#include "base/clock.h"
#include "base/fs.h"
#include "base/image.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/desktop.h"
#include "platform/process.h"
#include "platform/window_module.h"

namespace orvane::shell {

namespace {

namespace sfs = std::filesystem;

// Both parts come from one clock reading, so they cannot straddle a second. A count of
// 1700000000250000 gives second 1700000000 and the suffix ".250000"; an exact second gets no
// suffix at all.
std::string now_with_micro() {
  const auto now = wall_point(io_clock().now());
  const long long all_us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const long long us = all_us % 1000000;
  // seconds and microseconds of the same moment
  std::string t = local_time("%Y-%m-%d %H:%M:%S", static_cast<double>(all_us / 1000000));
  if (us != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
    t += buf;
  }
  return t;
}

// The files mapped into this process, read once from /proc/self/maps.
std::vector<std::string> mapped_files() {
  std::vector<std::string> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    // Anonymous memory and entries such as [heap] have no slash and are skipped; elsewhere the
    // path runs from the first slash to the end of the line.
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    // A library is usually mapped as several neighbouring segments, so comparing with the last
    // entry drops the repeats. A path that returns after another one is listed again, which does
    // not change what loaded_library finds.
    if (out.empty() || out.back() != path) out.push_back(std::move(path));
  }
  return out;
}

// The mapped library whose file name holds the text; empty when none.
std::string loaded_library(const std::vector<std::string>& mapped, const std::string& needle) {
  // Tests the file name alone, so a folder that happens to contain the text does not count. The
  // first match in map order wins: "libssl" finds "libssl.so.3".
  for (const auto& path : mapped)
    if (sfs::path(path).filename().string().find(needle) != std::string::npos) return path;
  return "";
}

std::string quoted_argv(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ", ";
    out += "'" + utf8::replace(argv[i], "\\", "\\\\") + "'";
  }
  return out + "]";
}

// Sorted because directory iteration has no defined order. A folder that cannot be opened throws,
// so call this inside a Report section, where that becomes a [FAIL] line.
std::vector<sfs::path> sorted_files(const sfs::path& dir, const std::function<bool(const std::string&)>& keep) {
  std::vector<sfs::path> out;
  for (const auto& e : sfs::directory_iterator(dir))
    if (keep(e.path().filename().string())) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The folder of the system's libraries: where the C++ runtime was loaded from.
sfs::path system_lib_dir(const std::vector<std::string>& mapped) {
  const std::string lib = loaded_library(mapped, "libstdc++");
  if (!lib.empty()) return sfs::path(lib).parent_path();
  for (const char* d : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"})
    if (sfs::is_directory(d)) return d;
  return "/usr/lib/x86_64-linux-gnu";
}

// Owns the report file and checks the stream after each line. The file is opened in binary mode
// and the line ends are written out as CR LF.
class Report {
 public:
  explicit Report(const sfs::path& p) : f_(p, std::ios::binary | std::ios::trunc) {
    if (!f_) throw std::runtime_error("cannot create report");
  }
  void line(const std::string& s) {
    f_ << s << "\r\n";
    if (!f_) throw std::runtime_error("cannot write report");
  }
  // The [FAIL] line goes through line() too. After a failed write the stream stays failed, so that
  // second call throws out of section() and ends the report, whereas an error of the body's own
  // costs just the rest of its section.
  void section(const std::string& title, const std::function<void()>& body,
               const std::string& fail_subject) {
    line("");
    line("=== " + title + " ===");
    try {
      body();
    } catch (const std::exception& e) {
      line("  [FAIL] 无法检查 " + fail_subject + ": " + e.what());
    }
  }

 private:
  std::ofstream f_;
};

}  // namespace

void log_startup_diagnostics(const sfs::path& folder, const sfs::path& exe,
                              const std::vector<std::string>& argv, bool frozen) {
  const sfs::path path = folder / "_startup_diag.log";
  try {
    Report r(path);
    r.line("=== 启动诊断日志 " + now_with_micro() + " ===");
    r.line(std::string("GCC ") + __VERSION__ + " (C++" + std::to_string(__cplusplus) + ", built " +
           __DATE__ + " " + __TIME__ + ")");
    r.line("Executable: " + path_str(exe));
    r.line("ARGV: " + quoted_argv(argv));
    r.line(std::string("frozen: ") + (frozen ? "True" : "False"));

    const std::vector<std::string> mapped = mapped_files();
    const sfs::path lib_dir = system_lib_dir(mapped);
    const sfs::path module = platform::window_module_path();
    // Decides how a missing toolkit library is judged below: expected while the window module is
    // not loaded, a failure once it is.
    const bool module_loaded = !loaded_library(mapped, platform::kWindowModuleFile).empty();

    r.section("模块加载状态", [&] {
      struct Lib {
        const char* name;
        const char* file;
        const char* soname;  // the window toolkit's: loaded with the window module only
      };
      // The second column is searched for inside mapped file names. "libssh.so" carries its suffix
      // because plain "libssh" would also match libssh2.
      const Lib libs[] = {
          {"webkit2gtk-4.1", "libwebkit2gtk-4.1", "libwebkit2gtk-4.1.so.0"},
          {"javascriptcoregtk-4.1", "libjavascriptcoregtk-4.1", "libjavascriptcoregtk-4.1.so.0"},
          {"gtk+-3.0", "libgtk-3", "libgtk-3.so.0"},
          {"gdk-3.0", "libgdk-3", "libgdk-3.so.0"},
          {"glib-2.0", "libglib-2.0", "libglib-2.0.so.0"},
          {"gio-2.0", "libgio-2.0", "libgio-2.0.so.0"},
          {"cpp-httplib", "libcpp-httplib", nullptr},
          {"OpenSSL", "libssl", nullptr},
          {"libcrypto", "libcrypto", nullptr},
          {"OpenCV", "libopencv_core", nullptr},
          {"libssh", "libssh.so", nullptr},
          {"libzip", "libzip", nullptr},
          {"PCRE2", "libpcre2-8", nullptr},
          {"libstdc++", "libstdc++", nullptr}};
      const sfs::path image_module = image_module_path();
      for (const auto& lib : libs) {
        const std::string p = loaded_library(mapped, lib.file);
        std::error_code ec;
        // The order of the cases matters. A mapped library is reported with its real path; OpenCV
        // may instead be vouched for by the image module on disk, and a toolkit library by its
        // file in lib_dir, but the latter just while the window module is not loaded. Whatever is
        // left is a failure.
        if (!p.empty()) r.line(std::string("  [OK] ") + lib.name + ": " + p);
        else if (std::string_view(lib.file) == "libopencv_core" && sfs::exists(image_module, ec))
          r.line(std::string("  [OK] ") + lib.name + ": " + path_str(image_module) + " (未加载：首次处理图片时加载)");
        else if (lib.soname && !module_loaded && sfs::exists(lib_dir / lib.soname, ec))
          r.line(std::string("  [OK] ") + lib.name + ": " + path_str(lib_dir / lib.soname) + " (未加载：随窗口模块加载)");
        else r.line(std::string("  [FAIL] ") + lib.name + ": ImportError: 未加载 " + lib.file);
      }
      for (const char* own : {"config", "app", "updater", "setup_wizard", "settings_manager"})
        r.line(std::string("  [OK] ") + own + ": (built-in)");
    }, "模块");

    r.section("显示环境 检查", [&] {
      for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "BROWSER"}) {
        const char* v = std::getenv(var);
        r.line(std::string("  ") + var + ": " + (v ? v : "(未设置)"));
      }
#ifdef ORVANE_HAVE_WEBKIT
      const bool built = true;
#else
      const bool built = false;
#endif
      r.line(std::string("  窗口组件: ") + (built ? "WebKitGTK (已编译)" : "未编译，使用默认浏览器"));
      if (built) {
        std::error_code ec;
        const bool there = sfs::is_regular_file(module, ec);
        r.line(std::string(there ? "  [OK] " : "  [MISS] ") + "窗口模块: " + path_str(module) +
               (!there ? " 不存在！" : module_loaded ? " (已加载)" : " (未加载)"));
      }
      r.line(std::string("  ") + (built && platform::has_display() ? "[OK] 将打开应用窗口"
                                                                   : "[WARN] 无图形界面或无窗口组件：将在默认浏览器中打开页面"));
    }, "显示环境");

    const std::string wk_lib = loaded_library(mapped, "libwebkit2gtk-4.1");
    // A loaded WebKit shows its true folder, which need not be the one the C++ runtime came from;
    // lib_dir is the fallback when it is not mapped.
    const sfs::path wk_dir = wk_lib.empty() ? lib_dir : sfs::path(wk_lib).parent_path();
    r.section("webkit2gtk-4.1 文件检查", [&] {
      const sfs::path helpers = wk_dir / "webkit2gtk-4.1";
      r.line("  platforms 目录: " + path_str(helpers));
      if (!sfs::is_directory(helpers)) {
        r.line("  [MISS] platforms 目录不存在!");
        // Leaves the lambda, so it ends this section and not the report.
        return;
      }
      for (const auto& p : sorted_files(helpers, [](const std::string&) { return true; }))
        r.line("    - " + p.filename().string());
    }, "platforms");

    r.section("webkit2gtk-4.1/lib 库检查", [&] {
      r.line("  lib 目录: " + path_str(wk_dir));
      if (!sfs::is_directory(wk_dir)) {
        r.line("  [MISS] lib 目录不存在！");
        return;
      }
      // The component's libraries by name and the files they lead to, without listing the
      // system's whole library folder.
      std::vector<sfs::path> files;
      for (const char* soname : {"libwebkit2gtk-4.1.so.0", "libjavascriptcoregtk-4.1.so.0"}) {
        std::error_code ec;
        const sfs::path link = wk_dir / soname;
        if (!sfs::exists(link, ec)) continue;
        files.push_back(link);
        const sfs::path real = sfs::canonical(link, ec);
        // If the soname is a link to a longer versioned name in the same folder, both names are
        // listed. A plain file resolves to itself and is listed once, and a target in another
        // folder is left out. The folder is made canonical as well, since wk_dir may itself be
        // reached through a link.
        if (!ec && real.parent_path() == sfs::canonical(wk_dir, ec) && real.filename() != link.filename())
          files.push_back(wk_dir / real.filename());
      }
      std::sort(files.begin(), files.end());
      r.line("  DLL 数量: " + std::to_string(files.size()));
      bool found = false;
      for (const auto& p : files) {
        std::error_code ec;
        // Both calls follow links, so a link shows the size of its target; anything that is not a
        // regular file shows 0.
        const auto size = sfs::is_regular_file(p, ec) ? sfs::file_size(p, ec) : 0;
        r.line("    - " + p.filename().string() + " (" + std::to_string(size) + " bytes)");
        found = found || p.filename() == "libwebkit2gtk-4.1.so.0";
      }
      r.line(found ? "  [OK] libwebkit2gtk-4.1.so.0 存在" : "  [MISS] libwebkit2gtk-4.1.so.0 不存在！");
    }, "webkit2gtk-4.1/lib");

    r.section("exe 同目录 文件清单", [&] {
      const sfs::path dir = exe.parent_path();
      r.line("  目录: " + path_str(dir));
      // Accepts "libx.so" in any letter case and versioned names such as "libx.so.1".
      auto files = sorted_files(dir, [](const std::string& n) {
        return utf8::ends_with(utf8::lower(n), ".so") || n.find(".so.") != std::string::npos;
      });
      r.line("  DLL 总数: " + std::to_string(files.size()));
      for (const auto& p : files) {
        std::error_code ec;
        r.line("    - " + p.filename().string() + " (" + std::to_string(sfs::file_size(p, ec)) + " bytes)");
      }
      std::vector<std::string> needs = {"update_public_key.pem", "static/app_icon.ico", "workflow_registry.json"};
#ifdef ORVANE_HAVE_WEBKIT
      needs.push_back(platform::kWindowModuleFile);
#endif
      for (const auto& need : needs) {
        std::error_code ec;
        const bool there = sfs::exists(dir / need, ec);
        r.line((there ? "  [OK] " : "  [MISS] ") + need + (there ? " 存在" : " 不存在！"));
      }
    }, "exe 目录");

    r.section("外部程序 检查", [&] {
      for (const char* prog : {"ffmpeg", "xdg-open", "gdbus", "dbus-send", "Xvfb"}) {
        const std::string p = platform::which(prog);
        r.line(p.empty() ? std::string("  [WARN] ") + prog + " 未找到" : std::string("  [OK] ") + prog + ": " + p);
      }
    }, "外部程序");

    r.section("系统信息", [&] {
      utsname u{};
      if (::uname(&u) == 0)
        r.line(std::string("  系统: ") + u.sysname + " " + u.release + " " + u.machine);
      std::ifstream os("/etc/os-release");
      std::string l;
      // If the file cannot be opened the loop does not run and the line is simply absent. 12 is
      // the length of "PRETTY_NAME=", and the quotes around the value are stripped.
      while (std::getline(os, l))
        if (l.rfind("PRETTY_NAME=", 0) == 0) r.line("  发行版: " + utf8::strip(l.substr(12), "\""));
      r.line("  可用内存: " + std::to_string(platform::free_physical_memory() / (1024 * 1024)) + " MB");
    }, "系统信息");

    r.section("关键库加载路径测试", [&] {
      // Only asks whether a library is in the process; nothing is loaded here.
      for (const char* name : {"libwebkit2gtk-4.1.so.0", "libgtk-3.so.0", "libssl.so.3"}) {
        // With RTLD_NOLOAD the loader returns a handle just for a library already resident. It
        // matches by soname and looks now, so it can see a library that arrived after the file map
        // was read.
        void* h = ::dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
        const bool toolkit = std::string_view(name) != "libssl.so.3";
        if (h) r.line(std::string("  [OK] ") + name + " 加载成功 (handle=" +
                      std::to_string(reinterpret_cast<uintptr_t>(h)) + ")");
        else if (toolkit && !module_loaded) r.line(std::string("  [WARN] ") + name + " 未加载 (窗口模块未加载)");
        else r.line(std::string("  [FAIL] ") + name + " 加载失败 (handle=0)");
      }
    }, "dlopen");

    r.line("");
    r.line("=== 诊断完成 ===");
  } catch (const std::exception&) {
    return;
  }
  // Reached when no exception escaped. Leaving the try block has closed the report, so the file is
  // complete before its path is printed.
  log_line("[client] ★ 启动诊断日志已写入: " + path_str(path));
}

}  // namespace orvane::shell
