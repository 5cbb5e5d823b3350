/*
 * Draws the main window, the pet window and the tray with GTK and WebKitGTK. Signals land in the
 * small callbacks at the top, which get the GtkWindows object or a pointer into it as user data,
 * so that object must stay in place while its windows live. The pet page steers its window through
 * script messages, and the window reports the pointer by running a script in the page. Window work
 * belongs to the thread in gtk_main; other threads reach it through call_on_ui.
 */
#include "shell/linux/gtk_windows.h"

#include <filesystem>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace quillory::shell {
namespace {

// A link with a target or a window opened by script goes to the browser, not to a new view.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  if (const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr) open_in_browser(uri);
  return nullptr;
}

// self points at GtkWindows::on_close_; an empty function is skipped, yet the close is still
// cancelled.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<std::function<void()>*>(self);
  if (*w) (*w)();
  return TRUE;  // the close is cancelled: the shell hides the window
}

// A property that is absent or not a number reads as 0, so a "down" message needs no dx and dy.
// The property comes back as an owned reference, hence the unref.
double number_of(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  double d = v && jsc_value_is_number(v) ? jsc_value_to_double(v) : 0;
  if (v) g_object_unref(v);
  return d;
}

void on_pet_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  // The result keeps ownership of v, so only t and its string copy are released below.
  JSCValue* v = webkit_javascript_result_get_js_value(result);
  if (!v || !jsc_value_is_object(v)) return;
  JSCValue* t = jsc_value_object_get_property(v, "t");
  if (!t) return;
  char* s = jsc_value_to_string(t);
  static_cast<GtkWindows*>(self)->pet_message(s ? s : "", number_of(v, "dx"), number_of(v, "dy"));
  g_free(s);
  g_object_unref(t);
}

gboolean on_crossing(GtkWidget*, GdkEventCrossing* ev, gpointer self) {
  // Crossings into child windows of the view are not the pointer leaving the pet.
  if (ev->detail != GDK_NOTIFY_INFERIOR) static_cast<GtkWindows*>(self)->pet_hover(ev->type == GDK_ENTER_NOTIFY);
  return FALSE;
}

WebKitWebView* new_view(WebKitUserContentManager* content) {
  GtkWidget* v = content ? webkit_web_view_new_with_user_content_manager(content) : webkit_web_view_new();
  WebKitSettings* s = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(v));
  webkit_settings_set_javascript_can_access_clipboard(s, TRUE);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  g_signal_connect(v, "create", G_CALLBACK(on_create), nullptr);
  return WEBKIT_WEB_VIEW(v);
}

void set_icon(GtkWindow* win, const std::string& icon_path) {
  std::error_code ec;
  if (!icon_path.empty() && std::filesystem::exists(icon_path, ec))
    gtk_window_set_icon_from_file(win, icon_path.c_str(), nullptr);
  else
    gtk_window_set_icon_name(win, "quillory");
}

// GLib callbacks carry a single pointer, so the function travels in a heap box that run_call
// frees.
struct Call {
  std::function<void()> fn;
};

// Exceptions stop here because they must not unwind through GLib's C frames, and the box is freed
// either way. G_SOURCE_REMOVE matters: a second call would use the deleted box.
gboolean run_call(gpointer data) {
  auto* c = static_cast<Call*>(data);
  try {
    c->fn();
  } catch (...) {
  }
  delete c;
  return G_SOURCE_REMOVE;
}

}  // namespace

bool GtkWindows::make_main(const MainWindowSpec& spec, std::function<void()> on_close) {
  on_close_ = std::move(on_close);
  main_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(main_), spec.title.c_str());
  gtk_window_set_wmclass(GTK_WINDOW(main_), "quillory", "Quillory");
  GdkGeometry g{};
  g.min_width = spec.min_width;
  g.min_height = spec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(main_), nullptr, &g, GDK_HINT_MIN_SIZE);
  // Not larger than the screen it opens on.
  int w = spec.width, h = spec.height;
  if (auto s = first_screen()) {
    // The minimum wins over a small screen: for 1440 wide with a minimum of 960, a 1280 screen
    // gives 1280 and an 800 screen gives 960.
    w = std::min(w, std::max(spec.min_width, s->width));
    h = std::min(h, std::max(spec.min_height, s->height));
  }
  gtk_window_set_default_size(GTK_WINDOW(main_), w, h);
  gtk_window_set_position(GTK_WINDOW(main_), GTK_WIN_POS_CENTER);
  set_icon(GTK_WINDOW(main_), icon_path);
  main_view_ = new_view(nullptr);
  gtk_container_add(GTK_CONTAINER(main_), GTK_WIDGET(main_view_));
  g_signal_connect(main_, "delete-event", G_CALLBACK(on_delete), &on_close_);
  webkit_web_view_load_uri(main_view_, spec.url.c_str());
  gtk_widget_show_all(main_);
  return true;
}

void GtkWindows::show_main() {
  if (!main_) return;
  gtk_widget_show(main_);
  gtk_window_present(GTK_WINDOW(main_));
}

void GtkWindows::hide_main() {
  if (main_) gtk_widget_hide(main_);
}

// Destroying the window takes its view along, so both pointers are cleared; show_main and
// hide_main then do nothing.
void GtkWindows::destroy_main() {
  if (main_) gtk_widget_destroy(main_);
  main_ = nullptr;
  main_view_ = nullptr;
}

std::optional<Screen> GtkWindows::first_screen() {
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = d ? gdk_display_get_monitor(d, 0) : nullptr;
  if (!m) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  // These are the monitor's right and bottom edges, not its size: one 1280 wide starting at x 1920
  // gives 3200, so a position counted back from there lands on that monitor.
  return Screen{r.x + r.width, r.y + r.height};
}

bool GtkWindows::make_pet(const PetWindowSpec& spec) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
  gtk_window_set_wmclass(GTK_WINDOW(win), "quillory-pet", "Quillory");
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(win), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  gtk_window_set_accept_focus(GTK_WINDOW(win), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(win), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_stick(GTK_WINDOW(win));
  gtk_widget_set_size_request(win, spec.width, spec.height);
  gtk_window_set_default_size(GTK_WINDOW(win), spec.width, spec.height);
  gtk_window_move(GTK_WINDOW(win), spec.x, spec.y);

  GdkRGBA bg;
  gdk_rgba_parse(&bg, spec.background.c_str());
  // With a compositor the corners around the page's card show what lies below; without one
  // the window has the card's colour.
  GdkScreen* screen = gtk_widget_get_screen(win);
  GdkVisual* rgba = screen ? gdk_screen_get_rgba_visual(screen) : nullptr;
  bool clear = rgba && gdk_screen_is_composited(screen);
  if (clear) {
    // The visual must be chosen before the window is realized. App-paintable keeps the theme from
    // filling the background, and alpha 0 does the same for the view.
    gtk_widget_set_visual(win, rgba);
    gtk_widget_set_app_paintable(win, TRUE);
    bg.alpha = 0;
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message comes in unheard. The signal's
  // detail and the registered name must both be "pet".
  g_signal_connect(content, "script-message-received::pet", G_CALLBACK(on_pet_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "pet");
  WebKitWebView* view = new_view(content);
  g_object_unref(content);
  webkit_web_view_set_background_color(view, &bg);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_add_events(win, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
  g_signal_connect(win, "enter-notify-event", G_CALLBACK(on_crossing), this);
  g_signal_connect(win, "leave-notify-event", G_CALLBACK(on_crossing), this);
  // Closing the pet (a window manager's close) only hides it, like the main window.
  g_signal_connect(win, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  set_icon(GTK_WINDOW(win), icon_path);
  webkit_web_view_load_uri(view, spec.url.c_str());
  gtk_widget_show_all(win);
  // Moved again once shown, since window managers may ignore a position asked before mapping.
  gtk_window_move(GTK_WINDOW(win), spec.x, spec.y);
  pet_ = win;
  pet_view_ = view;
  return true;
}

void GtkWindows::show_pet() {
  if (!pet_) return;
  int x = 0, y = 0;
  // Read before showing, because the window manager may place a newly mapped window elsewhere.
  gtk_window_get_position(GTK_WINDOW(pet_), &x, &y);
  gtk_widget_show(pet_);
  gtk_window_move(GTK_WINDOW(pet_), x, y);  // where the user left it
}

void GtkWindows::hide_pet() {
  if (pet_) gtk_widget_hide(pet_);
}

// Offsets count from the "down" position, not from the last message: from (100, 200), a drag of
// (30, -10) gives (130, 190) and a following (35, -10) gives (135, 190). A drag with no "down"
// before it is ignored.
void GtkWindows::pet_message(const std::string& t, double dx, double dy) {
  if (!pet_) return;
  if (t == "down") {
    gtk_window_get_position(GTK_WINDOW(pet_), &drag_x_, &drag_y_);
    dragging_ = true;
  } else if (t == "drag" && dragging_) {
    // The page's y grows downward like the screen's here.
    gtk_window_move(GTK_WINDOW(pet_), drag_x_ + static_cast<int>(dx), drag_y_ + static_cast<int>(dy));
  } else if (t == "up") {
    dragging_ = false;
  }
}

void GtkWindows::pet_hover(bool over) {
  if (!pet_view_) return;
  // The check for window.__petHover lets a crossing pass quietly while the page has not defined
  // it.
  std::string js = std::string("window.__petHover&&window.__petHover(") + (over ? "1" : "0") + ")";
  webkit_web_view_evaluate_javascript(pet_view_, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool GtkWindows::make_tray(const TraySpec& spec) {
  std::error_code ec;
  bool file = !spec.icon_path.empty() && std::filesystem::exists(spec.icon_path, ec);
  tray_ = app_indicator_new("quillory", file ? spec.icon_path.c_str() : "quillory",
                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray_) return false;
  app_indicator_set_title(tray_, spec.title.c_str());
  tray_menu_ = gtk_menu_new();
  tray_actions_.clear();
  // The menu items keep pointers to their entries in this vector, so it must not reallocate while
  // being filled.
  tray_actions_.reserve(spec.items.size());
  for (auto& item : spec.items) {
    tray_actions_.push_back(item.run);
    GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
    // The menu runs on the UI thread; the shell's actions wait on it, so they run beside it.
    g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer fn) {
                       // Copied so that the thread does not depend on the vector.
                       auto run = *static_cast<std::function<void()>*>(fn);
                       std::thread([run] { run(); }).detach();
                     }),
                     &tray_actions_.back());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), mi);
    if (item.is_default) app_indicator_set_secondary_activate_target(tray_, mi);
  }
  gtk_widget_show_all(tray_menu_);
  app_indicator_set_menu(tray_, GTK_MENU(tray_menu_));
  app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

// Only hides the icon; the indicator and its menu stay allocated.
void GtkWindows::remove_tray() {
  if (tray_) app_indicator_set_status(tray_, APP_INDICATOR_STATUS_PASSIVE);
}

void GtkWindows::message_box(const std::string& text, const std::string& title) {
  // The text goes through %s so that a percent sign in it is not read as a format.
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  // Runs a nested loop of its own, so the box works before gtk_main as well.
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

// The idle source fires once gtk_main is turning. The callback gets its own thread because it may
// wait for work on the UI thread, which would otherwise be waiting for itself.
void GtkWindows::run_ui_loop(std::function<void()> on_started) {
  on_started_ = std::move(on_started);
  g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer self) -> gboolean {
    auto* me = static_cast<GtkWindows*>(self);
    std::thread([fn = me->on_started_] { fn(); }).detach();
    return G_SOURCE_REMOVE;
  }, this, nullptr);
  gtk_main();
}

void GtkWindows::quit_ui_loop() { gtk_main_quit(); }

// Called on the thread that runs the loop, fn runs at once; from another thread it is queued for
// the loop.
void GtkWindows::call_on_ui(std::function<void()> fn) {
  g_main_context_invoke(nullptr, run_call, new Call{std::move(fn)});
}

}  // namespace quillory::shell
