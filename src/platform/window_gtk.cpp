// The window module (liborvane_window_gtk.so): the embedded-browser window on GTK 3 +
// WebKitGTK 4.1 and the GTK message box. It calls nothing of the program; events, the page's
// messages and errors go out through the host's functions.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/window_module.h"

namespace orvane::platform {

namespace {

constexpr int kEdge = 6;  // width of the sizing border of the frameless window

// Runs fn on the GTK thread (at once when called there) and does not wait.
void on_gtk_thread(std::function<void()> fn, const std::function<void(const std::string&)>& log_error) {
  // GLib's callback gets a plain function and one pointer, so the work and the error sink travel
  // together in this heap object, which the callback deletes after use.
  struct Call {
    std::function<void()> fn;
    std::function<void(const std::string&)> log_error;
  };
  auto* heap = new Call{std::move(fn), log_error};
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        // GLib is C code and an exception must not unwind through it, so a standard exception ends
        // here as a log line where a sink is given.
        try {
          c->fn();
        } catch (const std::exception& e) {
          if (c->log_error) c->log_error(std::string("[window] ") + e.what());
        }
        delete c;
        return G_SOURCE_REMOVE;
      },
      heap);
}

// The static result means GTK is started once and a failure is remembered. gtk_init_check reports
// a missing display as false, where gtk_init would end the process.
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

// The window's state belongs to the GTK thread: operations open to other threads post their work
// through later(), and the signal handlers, given this object as their data, run there anyway.
// Queued work and handlers hold a bare pointer, so the object must outlive them.
class GtkWebWindow : public NativeWindow {
 public:
  GtkWebWindow(const WindowOptions& opts, const std::string& script, NativeWindowHost host)
      : opts_(opts), host_(std::move(host)) {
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
    // Connected before the handler name is registered, so that no message can arrive unheard. The
    // signal's detail must equal the registered name.
    g_signal_connect(ucm, "script-message-received::desktopApi", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(ucm, "desktopApi");
    // Runs before the page's own scripts, in the top frame alone; frames inside the page do not
    // get it. The null lists mean no URL filter.
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    if (!opts.text_select) {
      // Reaches inner frames too, unlike the script. At user level it ranks below the page's own
      // rules, so a page can still allow selection for some elements.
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
      // The view fills the window, so presses on the border land on it and not on the window; a
      // widget gets just the events its mask asks for.
      gtk_widget_add_events(GTK_WIDGET(view_), GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK);
      g_signal_connect(view_, "button-press-event", G_CALLBACK(on_press), this);
    }
    webkit_web_view_load_uri(view_, opts.url.c_str());
  }

  void evaluate_js(const std::string& script) override {
    later([this, script] {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  void minimize() override {
    later([this] { gtk_window_iconify(window_); });
  }

  void maximize() override {
    later([this] {
      // The window manager may refuse or delay the request, so Maximized is raised by on_state
      // once the change is reported, not by this method.
      if (!window_manager_missing(GTK_WIDGET(window_))) {
        gtk_window_maximize(window_);
        return;
      }
      // nobody to ask: take the monitor's work area ourselves
      if (emulated_max_) return;
      // Place and size must be read before the move below, as restore() goes back to them. The
      // check above keeps a second maximise from overwriting them with the maximised values.
      gtk_window_get_position(window_, &saved_x_, &saved_y_);
      gtk_window_get_size(window_, &saved_w_, &saved_h_);
      GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
      GdkMonitor* m = gdk_display_get_monitor_at_window(d, gtk_widget_get_window(GTK_WIDGET(window_)));
      GdkRectangle area{0, 0, opts_.width, opts_.height};
      if (m) gdk_monitor_get_workarea(m, &area);
      gtk_window_move(window_, area.x, area.y);
      gtk_window_resize(window_, area.width, area.height);
      emulated_max_ = true;
      // No maximised state change follows a plain move and resize, so the event is raised by hand.
      host_.raise(WindowEvent::Maximized);
    });
  }

  void restore() override {
    later([this] {
      // GTK does not know of the emulated state, so unmaximising would change nothing; the saved
      // geometry is put back and the event raised here.
      if (emulated_max_) {
        emulated_max_ = false;
        gtk_window_move(window_, saved_x_, saved_y_);
        gtk_window_resize(window_, saved_w_, saved_h_);
        host_.raise(WindowEvent::Restored);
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
    // Waiting on the GTK thread would block the very loop that has to run the work.
    if (std::this_thread::get_id() == gtk_thread_) return work();
    // Shared, because the queued call may run after the wait below has given up, and because
    // std::function needs a copyable capture, which a promise is not.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    later([work, done] { done->set_value(work()); });
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
    return result.get();
  }

  void quit() override {
    later([] { gtk_main_quit(); });
  }

  void run() override {
    // run() may be called on another thread than the constructor; set_icon() compares with this
    // id.
    gtk_thread_ = std::this_thread::get_id();
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_main();
  }

 private:
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
    if (ev == WEBKIT_LOAD_FINISHED) static_cast<GtkWebWindow*>(self)->host_.raise(WindowEvent::Loaded);
  }
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    if (!w->shown_.exchange(true)) w->host_.raise(WindowEvent::Shown);
    return FALSE;
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    // The event also comes for focus, iconify and other changes; without the mask test these would
    // be raised as Maximized or Restored.
    if (ev->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
      w->host_.raise(ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED ? WindowEvent::Maximized
                                                                         : WindowEvent::Restored);
    return FALSE;
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkWebWindow*>(self)->host_.raise(WindowEvent::Closing);
    return TRUE;  // the closing handlers end the process
  }
  static void on_destroy(GtkWidget*, gpointer) { gtk_main_quit(); }

  // Sizing from the edges of the frameless window.
  static gboolean on_press(GtkWidget*, GdkEventButton* ev, gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    // The second press of a double click also comes as GDK_2BUTTON_PRESS, which must not start
    // another drag.
    if (ev->button != 1 || ev->type != GDK_BUTTON_PRESS) return FALSE;
    int width = 0, height = 0;
    gtk_window_get_size(w->window_, &width, &height);
    // With a width of 800, x = 5 is left and x = 795 is right, while 6 to 794 are neither.
    const bool left = ev->x < kEdge, right = ev->x > width - kEdge;
    const bool top = ev->y < kEdge, bottom = ev->y > height - kEdge;
    GdkWindowEdge edge;
    // Corners are tested before sides: a press at 2,2 is both top and left and would otherwise
    // size one side alone. FALSE below hands a press away from the edges on to the page.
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
    // The comparison is of the exact text: the same JSON with a space added would go to the host
    // instead.
    if (message == kWindowDragMessage) {
      w->begin_move();
      return;
    }
    if (w->host_.script_message) w->host_.script_message(message);
  }

  // Moves the window with the pointer while its button stays down (from the page's drag area).
  void begin_move() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkModifierType mask{};
    gdk_window_get_device_position(gtk_widget_get_window(GTK_WIDGET(window_)), pointer, nullptr, nullptr, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return;  // released already: nothing to follow
    if (emulated_max_) return;
    gtk_window_begin_move_drag(window_, 1, x, y, gtk_get_current_event_time());
  }

  void later(std::function<void()> fn) { on_gtk_thread(std::move(fn), host_.log_error); }

  WindowOptions opts_;
  NativeWindowHost host_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> shown_{false};
  std::thread::id gtk_thread_ = std::this_thread::get_id();
  bool emulated_max_ = false;
  int saved_x_ = 0, saved_y_ = 0, saved_w_ = 0, saved_h_ = 0;
};

std::unique_ptr<NativeWindow> create_window(const WindowOptions& opts, const std::string& user_script,
                                            NativeWindowHost host) {
  if (!gtk_started()) return nullptr;
  return std::make_unique<GtkWebWindow>(opts, user_script, std::move(host));
}

bool message_box(const std::string& title, const std::string& text) {
  if (!gtk_started()) return false;
  // The text goes in as an argument of "%s", so a percent sign in it is shown and not read as a
  // format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                             "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  // The loop after this handles the events left over, so the dialog leaves the screen even when no
  // main loop runs next.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

const WindowModule kModule{kWindowModuleAbi, &create_window, &message_box};

}  // namespace

}  // namespace orvane::platform

// C linkage keeps the symbol's name plain, so it can be looked up as kWindowModuleEntry; default
// visibility exports it.
extern "C" __attribute__((visibility("default"))) const orvane::platform::WindowModule* orvane_window_module() {
  return &orvane::platform::kModule;
}
