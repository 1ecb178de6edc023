// The embedded-browser window on GTK 3 + WebKitGTK 4.1.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "platform/gtk_parts.h"
#include "platform/window.h"
#include "platform/window_events.h"

namespace orvane::platform {

namespace {

constexpr int kEdge = 6;  // width of the sizing border of the frameless window

// Runs fn on the GTK thread (at once when called there) and does not wait.
void on_gtk_thread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        try {
          (*f)();
        } catch (const std::exception& e) {
          log_err_line(std::string("[window] ") + e.what());
        }
        delete f;
        return G_SOURCE_REMOVE;
      },
      heap);
}

bool gtk_started() {
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

// No window manager to carry out maximise requests (a bare X server).
bool window_manager_missing(GtkWidget* w) {
  GdkScreen* screen = gtk_widget_get_screen(w);
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_SCREEN(screen)) {
    const char* name = gdk_x11_screen_get_window_manager_name(screen);
    return name == nullptr || std::string(name) == "unknown";
  }
#endif
  (void)screen;
  return false;
}

class GtkWebWindow : public Window {
 public:
  GtkWebWindow(const WindowOptions& opts, BridgeHandler bridge) : opts_(opts), bridge_(std::move(bridge)) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, opts.title.c_str());
    gtk_window_set_default_size(window_, opts.width, opts.height);
    GdkGeometry hints{};
    hints.min_width = opts.min_width;
    hints.min_height = opts.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(window_, !opts.frameless);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::desktopApi", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(ucm, "desktopApi");
    const std::string script = bridge_user_script();
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    if (!opts.text_select) {
      WebKitUserStyleSheet* css = webkit_user_style_sheet_new(
          "* { user-select: none; }", WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_STYLE_LEVEL_USER,
          nullptr, nullptr);
      webkit_user_content_manager_add_style_sheet(ucm, css);
      webkit_user_style_sheet_unref(css);
    }
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
    g_object_unref(ucm);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    if (opts.frameless) {
      gtk_widget_add_events(GTK_WIDGET(view_), GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK);
      g_signal_connect(view_, "button-press-event", G_CALLBACK(on_press), this);
    }
    webkit_web_view_load_uri(view_, opts.url.c_str());
  }

  void subscribe(WindowEvent event, std::function<void()> handler) override {
    events_.subscribe(event, std::move(handler));
  }

  void evaluate_js(const std::string& script) override {
    on_gtk_thread([this, script] {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  void minimize() override {
    on_gtk_thread([this] { gtk_window_iconify(window_); });
  }

  void maximize() override {
    on_gtk_thread([this] {
      if (!window_manager_missing(GTK_WIDGET(window_))) {
        gtk_window_maximize(window_);
        return;
      }
      // nobody to ask: take the monitor's work area ourselves
      if (emulated_max_) return;
      gtk_window_get_position(window_, &saved_x_, &saved_y_);
      gtk_window_get_size(window_, &saved_w_, &saved_h_);
      GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
      GdkMonitor* m = gdk_display_get_monitor_at_window(d, gtk_widget_get_window(GTK_WIDGET(window_)));
      GdkRectangle area{0, 0, opts_.width, opts_.height};
      if (m) gdk_monitor_get_workarea(m, &area);
      gtk_window_move(window_, area.x, area.y);
      gtk_window_resize(window_, area.width, area.height);
      emulated_max_ = true;
      events_.raise(WindowEvent::Maximized);
    });
  }

  void restore() override {
    on_gtk_thread([this] {
      if (emulated_max_) {
        emulated_max_ = false;
        gtk_window_move(window_, saved_x_, saved_y_);
        gtk_window_resize(window_, saved_w_, saved_h_);
        events_.raise(WindowEvent::Restored);
        return;
      }
      gtk_window_unmaximize(window_);
    });
  }

  bool set_icon(const std::filesystem::path& icon) override {
    auto work = [this, icon] {
      GError* err = nullptr;
      const bool ok = gtk_window_set_icon_from_file(window_, icon.c_str(), &err);
      if (err) g_error_free(err);
      return ok;
    };
    if (std::this_thread::get_id() == gtk_thread_) return work();
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    on_gtk_thread([work, done] { done->set_value(work()); });
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
    return result.get();
  }

  bool apply_frame_styles() override { return true; }

  void quit() override {
    on_gtk_thread([] { gtk_main_quit(); });
  }

  void run() override {
    gtk_thread_ = std::this_thread::get_id();
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_main();
  }

 private:
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
    if (ev == WEBKIT_LOAD_FINISHED) static_cast<GtkWebWindow*>(self)->events_.raise(WindowEvent::Loaded);
  }
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    if (!w->shown_.exchange(true)) w->events_.raise(WindowEvent::Shown);
    return FALSE;
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    if (ev->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
      w->events_.raise(ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED ? WindowEvent::Maximized
                                                                         : WindowEvent::Restored);
    return FALSE;
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkWebWindow*>(self)->events_.raise(WindowEvent::Closing);
    return TRUE;  // the closing handlers end the process
  }
  static void on_destroy(GtkWidget*, gpointer) { gtk_main_quit(); }

  // Sizing from the edges of the frameless window.
  static gboolean on_press(GtkWidget*, GdkEventButton* ev, gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    if (ev->button != 1 || ev->type != GDK_BUTTON_PRESS) return FALSE;
    int width = 0, height = 0;
    gtk_window_get_size(w->window_, &width, &height);
    const bool left = ev->x < kEdge, right = ev->x > width - kEdge;
    const bool top = ev->y < kEdge, bottom = ev->y > height - kEdge;
    GdkWindowEdge edge;
    if (top && left) edge = GDK_WINDOW_EDGE_NORTH_WEST;
    else if (top && right) edge = GDK_WINDOW_EDGE_NORTH_EAST;
    else if (bottom && left) edge = GDK_WINDOW_EDGE_SOUTH_WEST;
    else if (bottom && right) edge = GDK_WINDOW_EDGE_SOUTH_EAST;
    else if (top) edge = GDK_WINDOW_EDGE_NORTH;
    else if (bottom) edge = GDK_WINDOW_EDGE_SOUTH;
    else if (left) edge = GDK_WINDOW_EDGE_WEST;
    else if (right) edge = GDK_WINDOW_EDGE_EAST;
    else return FALSE;
    gtk_window_begin_resize_drag(w->window_, edge, static_cast<gint>(ev->button),
                                 static_cast<gint>(ev->x_root), static_cast<gint>(ev->y_root), ev->time);
    return TRUE;
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    // each call on a thread of its own, so a long call never stalls the window
    std::thread([w, message] { w->dispatch(message); }).detach();
  }

  void dispatch(const std::string& message) {
    long long id = 0;
    std::string settle;
    try {
      const Json m = parse_json(message);
      id = m.value("id", 0LL);
      const Json result = bridge_(m.at("method").get<std::string>(), m.value("args", Json::array()));
      settle = "window.__desktopApiSettle(" + std::to_string(id) + ", true, " +
               dumps(result, DumpOptions{.ensure_ascii = true}) + ");";
    } catch (const std::exception& e) {
      settle = "window.__desktopApiSettle(" + std::to_string(id) + ", false, " +
               dumps(Json(std::string(e.what())), DumpOptions{.ensure_ascii = true}) + ");";
    }
    evaluate_js(settle);
  }

  WindowOptions opts_;
  BridgeHandler bridge_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WindowEvents events_;
  std::atomic<bool> shown_{false};
  std::thread::id gtk_thread_ = std::this_thread::get_id();
  bool emulated_max_ = false;
  int saved_x_ = 0, saved_y_ = 0, saved_w_ = 0, saved_h_ = 0;
};

}  // namespace

std::unique_ptr<Window> create_webkit_window(const WindowOptions& opts, BridgeHandler bridge) {
  if (!gtk_started()) return nullptr;
  return std::make_unique<GtkWebWindow>(opts, std::move(bridge));
}

bool gtk_message_box(const std::string& title, const std::string& text) {
  if (!gtk_started()) return false;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                             "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace orvane::platform
