/*
 * Gives the program its window: a WebKit window from a module loaded at run time, or the default
 * browser with this process waiting for a stop signal. create_window picks between them and falls
 * back to the browser when the module's window cannot be made. Both kinds own a WindowEvents,
 * whose thread runs the subscribed handlers away from the window's loop. Calls from the page
 * travel as JSON through the injected script to ModuleWindow::dispatch, and each result returns as
 * a script that settles the page's promise. In the browser case SIGINT and SIGTERM reach run()
 * through a pipe, and run() raises Interrupted.
 */
#include "platform/window.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "platform/desktop.h"
#include "platform/window_events.h"
#include "platform/window_module.h"

namespace orvane::platform {

// The thread enters loop() at once, so the mutex, condition variable, queue and stop flag must
// already be constructed: thread_ has to be declared after them.
WindowEvents::WindowEvents() : thread_([this] { loop(); }) {}

WindowEvents::~WindowEvents() {
  {
    // Setting the flag under the mutex keeps it from falling between the loop's check of its
    // condition and its sleep, where the wake-up would be lost and join() would hang.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The last owner may let go inside a handler, on this very thread; a thread that joins itself
  // gets an exception, which would end the process from a destructor.
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
}

void WindowEvents::subscribe(WindowEvent event, std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_[event].push_back(std::move(handler));
}

void WindowEvents::raise(WindowEvent event) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Queues copies of the handlers subscribed at this moment, so a later subscriber does not see
    // this event. With handlers a and b, two raises queue a, b, a, b. The caller never waits for
    // them to run.
    for (const auto& h : handlers_[event]) queue_.push_back(h);
  }
  cv_.notify_all();
}

void WindowEvents::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // An empty queue after the wait means stop_ is set. Handlers still queued at the stop are run
    // first, and only then does the thread end.
    if (queue_.empty()) return;
    auto h = std::move(queue_.front());
    queue_.pop_front();
    // A handler may itself call subscribe or raise, which take the same non-recursive mutex;
    // holding it here would deadlock.
    lock.unlock();
    // An exception that left the thread's function would terminate the process; a failed handler
    // is logged and the next one runs.
    try {
      h();
    } catch (const std::exception& e) {
      log_err_line(std::string("[window] 事件处理失败: ") + e.what());
    }
    lock.lock();
  }
}

namespace {

// At namespace scope because a signal handler receives no context pointer. -1 means not created
// yet.
int g_signal_pipe[2] = {-1, -1};

// Limited to write(), which is allowed inside a signal handler, unlike locking or allocating. The
// byte's value is not looked at; its arrival is the message.
void on_stop_signal(int) {
  const char c = 's';
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &c, 1);
}

// What the terminal shows when no browser opened.
std::string start_address_text(const std::string& url) {
  return "\n未能自动打开浏览器。请在本机的浏览器中打开下面的地址（每次启动都会生成新的地址）：\n\n    " + url + "\n\n";
}

// The private file, written at every start whether a browser opened or not.
std::string start_address_file_text(const std::string& url) {
  return "\n本次启动的访问地址，请在本机的浏览器中打开（每次启动都会生成新的地址）：\n\n    " + url + "\n\n";
}

// Escapes both kinds of quotes so that the result also fits inside an attribute. One pass over the
// input keeps the & of an inserted entity from being escaped again: a&"b becomes a&amp;&quot;b.
std::string html_escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The page the browser is handed: it goes on to the address, which stays off every command line.
std::string forward_page(const std::string& url) {
  const std::string attr = html_escaped(url);
  // A JSON string serves as a JavaScript literal, quotes included, so the script needs this form
  // and not the HTML-escaped one.
  std::string script = dumps(Json(url), DumpOptions{.ensure_ascii = true});
  // The HTML parser ends a script at its closing tag even inside a string literal. In JavaScript
  // "<\/" reads the same as "</", so the address is unchanged. The step of 3 passes the inserted
  // text: a match at 2 resumes the search at 5.
  for (size_t at = 0; (at = script.find("</", at)) != std::string::npos; at += 3) script.replace(at, 2, "<\\/");
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
         "<meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + attr + "\"><title>Orvane Atelier</title>"
         "<script>location.replace(" + script + ");</script></head>"
         "<body><p>正在打开 <a href=\"" + attr + "\">Orvane Atelier</a> …</p></body></html>\n";
}

// No browser opened: the address with its token goes to the controlling terminal only, never
// to standard output (the day log copies it); it is in the private file in any case.
void show_start_address(const std::string& url, const std::string& why, const std::filesystem::path& file) {
  const std::string head = "[client] 无图形界面，且未能打开浏览器（" + why + "）";
  // The log lines here name the reason and the file but leave the address itself out.
  if (write_to_terminal(start_address_text(url))) {
    log_line(head + "：访问地址已显示在终端上" +
             (file.empty() ? std::string() : "，也写入了 " + file.string() + "（仅本用户可读）") + "，按 Ctrl+C 结束");
    return;
  }
  if (!file.empty())
    log_line(head + "，也没有终端：访问地址已写入 " + file.string() + "（仅本用户可读），按 Ctrl+C 结束");
  else
    log_err_line(head + "，也没有终端，访问地址无处显示");
}

// The start page in the default browser; the program serves until it is told to stop.
class BrowserWindow : public Window {
 public:
  bool is_window() const override { return false; }
  explicit BrowserWindow(WindowOptions opts) : opts_(std::move(opts)) {}
  void subscribe(WindowEvent event, std::function<void()> handler) override {
    events_.subscribe(event, std::move(handler));
  }
  void evaluate_js(const std::string&) override {}
  void minimize() override {}
  void maximize() override {}
  void restore() override {}
  bool set_icon(const std::filesystem::path&) override { return false; }
  bool apply_frame_styles() override { return true; }
  void run() override {
    // The pipe must exist before the signal handlers that write to it. It is made once per process
    // and kept for a later run(); O_CLOEXEC keeps it out of programs started from here.
    if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // The handlers go in before the browser is opened, so a signal during that step leaves its
    // byte in the pipe and the read below returns at once. Without SA_RESTART a signal may
    // interrupt that read.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // the address of this start, for a user who closed the page, whatever opens it
    const std::filesystem::path file = write_private_file(start_address_file(), start_address_file_text(opts_.url));
    const std::filesystem::path page = write_private_file(start_page_file(), forward_page(opts_.url));
    std::string why;
    bool opened = false;
    if (page.empty())
      why = "无法写入 " + start_page_file().string();
    else
      opened = open_in_browser_checked(file_url(page), std::chrono::seconds(5), &why);
    if (opened)
      log_line("[client] 无图形界面：已在默认浏览器中打开页面" +
               (file.empty() ? std::string()
                             : "（关闭页面后，访问地址仍在 " + file.string() + " 中，仅本用户可读）") +
               "，按 Ctrl+C 结束");
    else
      show_start_address(opts_.url, why, file);
    char c;
    // Blocks until a stop signal has written its byte; an interrupted read is simply tried again.
    while (::read(g_signal_pipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    // Only queues the handlers, which run on the event thread, so this thread has to stay around
    // while they work.
    events_.raise(WindowEvent::Interrupted);
    // the handlers end the process; the loop ends only if they did not
    std::this_thread::sleep_for(std::chrono::seconds(10));
  }

 private:
  WindowOptions opts_;
  WindowEvents events_;
};

}  // namespace

// Starts the event thread, but writes no file and opens no browser before run().
std::unique_ptr<Window> create_browser_window(const WindowOptions& opts) {
  return std::make_unique<BrowserWindow>(opts);
}

// Tells what the build and the display allow, without trying to load the module; create_window may
// still end up with the browser.
std::string window_backend() {
#ifdef ORVANE_HAVE_WEBKIT
  if (has_display()) return "webkit";
#endif
  return "browser";
}

std::filesystem::path window_module_path() {
  // With the error code the call does not throw; when the link cannot be read the result is the
  // module's file name without a folder.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path() : exe.parent_path()) / kWindowModuleFile;
}

const WindowModule* load_window_module(std::string* error) {
  // Returns null as well as storing the reason, so each check below can be a single return;
  // callers that pass no error string lose only the text.
  auto fail = [&](const std::string& why) -> const WindowModule* {
    if (error) *error = why;
    return nullptr;
  };
#ifndef ORVANE_HAVE_WEBKIT
  return fail("本程序构建时未找到 WebKitGTK 4.1");
#else
  if (!has_display()) return fail("无图形界面 (DISPLAY / WAYLAND_DISPLAY 未设置)");
  const std::filesystem::path path = window_module_path();
  // Loaded once per process in effect: a second dlopen finds the same handle. Never closed.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves symbols at load time, so a missing library or function shows up here as a
  // null handle and not later in the middle of a call.
  if (!handle) {
    const char* e = ::dlerror();
    return fail(e ? e : ("无法加载 " + path.string()));
  }
  using Entry = const WindowModule* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kWindowModuleEntry));
  if (!entry) return fail(path.string() + " 中没有 " + kWindowModuleEntry);
  const WindowModule* m = entry();
  // The abi number is compared before any other member is used, since a module built against
  // another layout could not be read correctly.
  if (!m || m->abi != kWindowModuleAbi) return fail(path.string() + " 的版本与本程序不符");
  return m;
#endif
}

namespace {

// The module's window behind the Window interface: events run on a thread of their own,
// every call of the page's desktopApi on a thread of its own, so that a long call never
// stalls the window.
class ModuleWindow : public Window {
 public:
  explicit ModuleWindow(BridgeHandler bridge) : bridge_(std::move(bridge)) {}

  // Has to succeed before any other call that reaches native_, which is null until then. The
  // callbacks hold this, so the object must stay at its address; create_webkit_window keeps it on
  // the heap.
  bool open(const WindowModule& m, const WindowOptions& opts) {
    NativeWindowHost host;
    host.raise = [this](WindowEvent e) { events_.raise(e); };
    host.script_message = [this](const std::string& message) {
      // The message is captured by value because the thread outlives this callback and the
      // reference it was given.
      std::thread([this, message] { dispatch(message); }).detach();
    };
    host.log_error = [](const std::string& line) { log_err_line(line); };
    native_ = m.create_window(opts, bridge_user_script(), std::move(host));
    return native_ != nullptr;
  }

  void subscribe(WindowEvent event, std::function<void()> handler) override {
    events_.subscribe(event, std::move(handler));
  }
  void evaluate_js(const std::string& script) override { native_->evaluate_js(script); }
  void minimize() override { native_->minimize(); }
  void maximize() override { native_->maximize(); }
  void restore() override { native_->restore(); }
  bool set_icon(const std::filesystem::path& icon) override { return native_->set_icon(icon); }
  bool apply_frame_styles() override { return true; }
  void run() override { native_->run(); }
  void quit() override { native_->quit(); }

 private:
  void dispatch(const std::string& message) {
    // Declared outside the try so that the catch can reject the right promise. It stays 0 when the
    // message cannot be parsed; the page counts from 1, so that answer matches no pending call and
    // is ignored.
    long long id = 0;
    std::string settle;
    try {
      const Json m = parse_json(message);
      id = m.value("id", 0LL);
      // A missing method throws and so rejects the promise, while missing args become an empty
      // list. For id 7 the page receives window.__desktopApiSettle(7, true, ...) with the result
      // as JSON.
      const Json result = bridge_(m.at("method").get<std::string>(), m.value("args", Json::array()));
      settle = "window.__desktopApiSettle(" + std::to_string(id) + ", true, " +
               dumps(result, DumpOptions{.ensure_ascii = true}) + ");";
    } catch (const std::exception& e) {
      // Dumped as a JSON string so that quotes or line breaks in the error text cannot break the
      // script.
      settle = "window.__desktopApiSettle(" + std::to_string(id) + ", false, " +
               dumps(Json(std::string(e.what())), DumpOptions{.ensure_ascii = true}) + ");";
    }
    evaluate_js(settle);
  }

  BridgeHandler bridge_;
  WindowEvents events_;
  std::unique_ptr<NativeWindow> native_;  // after events_: its events go there
};

}  // namespace

std::unique_ptr<Window> create_webkit_window(const WindowOptions& opts, BridgeHandler bridge) {
  const WindowModule* m = load_window_module();
  if (!m) return nullptr;
  auto w = std::make_unique<ModuleWindow>(std::move(bridge));
  if (!w->open(*m, opts)) return nullptr;
  return w;
}

std::unique_ptr<Window> create_window(const WindowOptions& opts, BridgeHandler bridge) {
  if (window_backend() == "webkit") {
    // The bridge is given away here even if no window results; the browser fallback has no use for
    // it.
    if (auto w = create_webkit_window(opts, std::move(bridge))) {
      // the address of this start, for a browser of this machine beside the window
      const std::filesystem::path file = write_private_file(start_address_file(), start_address_file_text(opts.url));
      if (!file.empty()) log_line("[client] 本次启动的访问地址已写入 " + file.string() + "（仅本用户可读）");
      else log_err_line("[client] 无法写入 " + start_address_file().string() + "，本次启动的访问地址只在窗口中");
      return w;
    }
  }
  // Reached without a WebKit backend and also when its window could not be made. The address file
  // is then written by run().
  return create_browser_window(opts);
}

// Each call stores its promise under a new id, and settling deletes it, so a second answer does
// nothing. The first check keeps a repeated injection from replacing the table of pending calls. A
// press becomes a drag once the horizontal and vertical distances add up to 4: 2 and 1 is still a
// click, 2 and 2 moves the window. The listeners are removed before posting, so a press sends one
// drag message. kWindowDragMessage lands inside single quotes and must not contain one.
std::string bridge_user_script() {
  return R"JS((function () {
  if (window.desktopApi) return;
  var pending = {};
  var next = 1;
  function call(method, args) {
    return new Promise(function (resolve, reject) {
      var id = next++;
      pending[id] = [resolve, reject];
      window.webkit.messageHandlers.desktopApi.postMessage(
        JSON.stringify({id: id, method: method, args: args}));
    });
  }
  window.__desktopApiSettle = function (id, ok, value) {
    var p = pending[id];
    if (!p) return;
    delete pending[id];
    if (ok) p[0](value); else p[1](new Error(value));
  };
  // the page's drag area ([data-window-drag]): a press that moves moves the window; clicks
  // and double clicks stay the page's
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || e.detail > 1 || !e.target.closest) return;
    if (!e.target.closest('[data-window-drag]')) return;
    if (e.target.closest('button, a, input, select, textarea, label, [data-no-drag]')) return;
    var sx = e.screenX, sy = e.screenY;
    function done() {
      document.removeEventListener('mousemove', move, true);
      document.removeEventListener('mouseup', done, true);
    }
    function move(m) {
      if (Math.abs(m.screenX - sx) + Math.abs(m.screenY - sy) < 4) return;
      done();
      window.webkit.messageHandlers.desktopApi.postMessage(')JS" + std::string(kWindowDragMessage) + R"JS(');
    }
    document.addEventListener('mousemove', move, true);
    document.addEventListener('mouseup', done, true);
  }, true);
  var api = {};
  ["minimize", "toggle_maximize", "is_maximized", "close_window", "download_file",
   "open_download_page"].forEach(function (name) {
    api[name] = function () { return call(name, Array.prototype.slice.call(arguments)); };
  });
  window.desktopApi = api;
})();)JS";
}

}  // namespace orvane::platform
