#include "gtk_window.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <unordered_map>

#include "bench_hooks.h"
#include "bridge.h"
#include "compat.h"
#include "gtk_backend.h"
#include "orbit/log.h"
#include "orbit/url.h"
#include "pixbuf.h"
#include "scheme_request.h"

namespace orbit::gtk {

namespace {

constexpr std::string_view kTarget = "orbit::backend::gtk";

// Which window a web view belongs to, for the scheme handler that WebKit calls once per
// context. Main thread only.
std::unordered_map<WebKitWebView*, GtkBackendWindow*>& window_of_view() {
  static std::unordered_map<WebKitWebView*, GtkBackendWindow*> map;
  return map;
}

AssetResponse text_response(int status, std::string_view text) {
  AssetResponse response;
  response.status = status;
  response.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  response.body.assign(text.begin(), text.end());
  return response;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  try {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto it = window_of_view().find(view);
    if (it == window_of_view().end()) {
      finish_request(request, text_response(404, "no window serves this request"));
      return;
    }
    it->second->handle_scheme_request(request);
  } catch (const std::exception& e) {
    log::error(kTarget, "a scheme request failed: {}", e.what());
  } catch (...) {
    log::error(kTarget, "a scheme request failed");
  }
}

bool is_valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !(scheme[0] >= 'a' && scheme[0] <= 'z')) return false;
  for (char c : scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  for (std::string_view builtin : {"http", "https", "file", "about", "data", "blob", "javascript", "ws", "wss", "ftp"})
    if (scheme == builtin) return false;
  return true;
}

// Registers `scheme` once on the shared web context. The scheme is secure (https pages may
// load it without mixed-content blocking) and CORS-enabled (pages of other origins may call
// it and read the answers that allow them).
Result<void> ensure_scheme(const std::string& scheme) {
  static std::set<std::string> registered;
  if (registered.count(scheme)) return {};
  if (!is_valid_scheme(scheme)) return Error(format("`{}` cannot be registered as a custom scheme", scheme));
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  registered.insert(scheme);
  return {};
}

std::string json_of(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value)) return "null";
  char* text = jsc_value_to_json(value, 0);
  if (!text) return "null";  // functions and symbols have no JSON form
  std::string out(text);
  g_free(text);
  return out;
}

using ScriptDone = std::function<void(Result<std::string>)>;

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
  try {
    GError* error = nullptr;
    JSCValue* value = compat::evaluate_script_finish(WEBKIT_WEB_VIEW(source), result, &error);
    Result<std::string> outcome = Error("the script did not run");
    if (value) {
      outcome = json_of(value);
      g_object_unref(value);
    } else {
      outcome = Error(error && error->message ? error->message : "the script failed");
      if (error) g_error_free(error);
    }
    if (*done) (*done)(std::move(outcome));
  } catch (const std::exception& e) {
    log::error(kTarget, "a script's result handler failed: {}", e.what());
  } catch (...) {
    log::error(kTarget, "a script's result handler failed");
  }
}

// Set only by the start-up benchmark's own build of the program (bench_hooks.h).
bool g_quit_at_first_load = false;

void report_bench_load() {
  timespec now{};
  rusage usage{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  getrusage(RUSAGE_SELF, &usage);
  std::fprintf(stderr, "orbit-load-finished %lld %ld\n",
               static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec, usage.ru_maxrss);
  std::fflush(stderr);
}

// Runs a delegate call at a C callback's edge: nothing thrown crosses into GTK.
template <typename T, typename Fn>
T guarded(const char* what, T fallback, Fn fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    log::error(kTarget, "{} failed: {}", what, e.what());
  } catch (...) {
    log::error(kTarget, "{} failed", what);
  }
  return fallback;
}

}  // namespace

void quit_at_first_load_for_bench() { g_quit_at_first_load = true; }

GtkBackendWindow::GtkBackendWindow(GtkBackend& backend, const WindowSpec& spec, WindowDelegate& delegate)
    : m_backend(backend), m_delegate(delegate), m_label(spec.label), m_title(spec.title),
      m_schemes(spec.schemes.begin(), spec.schemes.end()),
      m_menu([this](const MenuItemSpec& item) { on_menu_item(item); }),
      m_popup_binder([this](const MenuItemSpec& item) {
        if (item.kind == MenuItemSpec::Kind::Normal) {
          // A copy: the handler may pop another menu up, which replaces this one.
          auto handler = m_on_popup_item;
          if (handler) handler(item.id);
        } else {
          on_menu_item(item);
        }
      }) {}

Result<std::unique_ptr<GtkBackendWindow>> GtkBackendWindow::create(GtkBackend& backend, const WindowSpec& spec,
                                                                   WindowDelegate& delegate) {
  if (!backend.display_ready()) return Error("no display: GTK could not be initialised");
  ORBIT_TRY_VOID(ensure_scheme(std::string(kBridgeScheme)));
  for (const auto& scheme : spec.schemes) ORBIT_TRY_VOID(ensure_scheme(scheme));
  std::unique_ptr<GtkBackendWindow> window(new GtkBackendWindow(backend, spec, delegate));
  ORBIT_TRY_VOID(window->build(spec));
  return window;
}

Result<void> GtkBackendWindow::build(const WindowSpec& spec) {
  m_window = GTK_WIDGET(g_object_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  GtkWindow* window = GTK_WINDOW(m_window);
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_resizable(window, spec.resizable);
  gtk_window_set_decorated(window, spec.decorations);
  gtk_window_set_focus_on_map(window, spec.focused);
  if (GdkPixbuf* icon = pixbuf_from_image(spec.icon)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }

  m_accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window, m_accel);
  m_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(m_window), m_box);

  // Document-start scripts of the top frame: the bridge first, then the window's own list.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::vector<std::string> scripts = bridge_scripts(spec.bridge_key, spec.label, spec.label, spec.bridge_pattern);
  scripts.insert(scripts.end(), spec.document_start_scripts.begin(), spec.document_start_scripts.end());
  for (const auto& source : scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  m_view = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                          webkit_web_context_get_default(), "user-content-manager",
                                                          content, nullptr)));
  g_object_unref(content);
  gtk_box_pack_end(GTK_BOX(m_box), GTK_WIDGET(m_view), TRUE, TRUE, 0);
  // The minimum size is the page's: the web view asks for it, and GTK makes the window's
  // minimum from that request plus the menu bar's.
  if (spec.min_size)
    gtk_widget_set_size_request(GTK_WIDGET(m_view), static_cast<int>(std::lround(spec.min_size->first)),
                                static_cast<int>(std::lround(spec.min_size->second)));
  m_cancellable = g_cancellable_new();

  m_signals.connect(m_window, "delete-event", G_CALLBACK(on_delete_event), this);
  m_signals.connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
  m_signals.connect(m_window, "configure-event", G_CALLBACK(on_configure_event), this);
  m_signals.connect(m_window, "window-state-event", G_CALLBACK(on_window_state_event), this);
  m_signals.connect(m_window, "focus-in-event", G_CALLBACK(on_focus_in), this);
  m_signals.connect(m_window, "focus-out-event", G_CALLBACK(on_focus_out), this);
  m_signals.connect(m_window, "key-press-event", G_CALLBACK(on_key_press), this);
  m_signals.connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  m_signals.connect(m_view, "create", G_CALLBACK(on_create), this);
  m_signals.connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
  m_signals.connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  m_signals.connect(m_window, "notify::scale-factor", G_CALLBACK(on_scale_notify), this);
  if (GtkSettings* settings = gtk_settings_get_default()) {
    m_signals.connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme_notify), this);
    m_signals.connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme_notify), this);
  }
  m_dark = dark_theme();
  m_signals.connect(webkit_web_view_get_inspector(m_view), "closed", G_CALLBACK(on_inspector_closed), this);
  m_signals.connect(m_view, "size-allocate", G_CALLBACK(on_view_allocated), this);
  m_signals.connect(m_view, "drag-motion", G_CALLBACK(on_drag_motion), this);
  m_signals.connect(m_view, "drag-leave", G_CALLBACK(on_drag_leave), this);
  m_signals.connect(m_view, "drag-drop", G_CALLBACK(on_drag_drop), this);
  m_signals.connect(m_view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);

  window_of_view()[m_view] = this;
  m_backend.window_created(this);
  install_menu(m_backend.app_menu());

  // The size asked for is the page's as well; the window is one menu bar taller.
  m_width = static_cast<int>(std::lround(spec.width));
  m_height = static_cast<int>(std::lround(spec.height)) + menu_bar_height();
  gtk_window_set_default_size(window, m_width, m_height);

  gtk_widget_show_all(m_box);
  if (spec.visible) gtk_widget_show(m_window);
  if (!spec.url.empty()) webkit_web_view_load_uri(m_view, spec.url.c_str());
  return {};
}

GtkBackendWindow::~GtkBackendWindow() {
  if (!m_window) return;
  GtkWidget* window = m_window;
  teardown();
  m_backend.window_gone(this);
  gtk_widget_destroy(window);
  g_object_unref(window);
}

void GtkBackendWindow::teardown() {
  m_signals.disconnect_all();
  if (m_size_deadline) {
    g_source_remove(m_size_deadline);
    m_size_deadline = 0;
  }
  if (m_leave_idle) {
    g_source_remove(m_leave_idle);
    m_leave_idle = 0;
  }
  m_menu.reset();
  m_popup_binder.reset();
  m_on_own_item = nullptr;
  m_on_popup_item = nullptr;
  if (m_popup) {
    gtk_widget_destroy(m_popup);
    g_clear_object(&m_popup);
  }
  if (m_cancellable) {
    g_cancellable_cancel(m_cancellable);
    g_clear_object(&m_cancellable);
  }
  if (m_view) {
    window_of_view().erase(m_view);
    g_clear_object(&m_view);
  }
  g_clear_object(&m_accel);
  m_menu_bar = nullptr;
  m_box = nullptr;
  m_window = nullptr;
}

// ---- Operations -----------------------------------------------------------------------

void GtkBackendWindow::show() {
  if (m_window) gtk_widget_show(m_window);
}

void GtkBackendWindow::hide() {
  if (m_window) gtk_widget_hide(m_window);
}

void GtkBackendWindow::unminimize() {
  if (m_window) gtk_window_deiconify(GTK_WINDOW(m_window));
}

void GtkBackendWindow::minimize() {
  if (m_window) gtk_window_iconify(GTK_WINDOW(m_window));
}

void GtkBackendWindow::set_focus() {
  if (m_window) gtk_window_present(GTK_WINDOW(m_window));
}

void GtkBackendWindow::close() {
  // The destroy handler tells the delegate.
  if (m_window) gtk_widget_destroy(m_window);
}

Result<void> GtkBackendWindow::navigate(const std::string& url) {
  if (!m_view) return Error("the window is gone");
  if (url.empty()) return Error("cannot navigate to an empty address");
  webkit_web_view_load_uri(m_view, url.c_str());
  return {};
}

void GtkBackendWindow::set_title(const std::string& title) {
  m_title = title;
  if (m_window) gtk_window_set_title(GTK_WINDOW(m_window), title.c_str());
}

void GtkBackendWindow::set_size(unsigned width, unsigned height) {
  if (!m_window || width == 0 || height == 0) return;
  // X windows have 16-bit sides; GTK asserts on sizes that do not fit an int.
  int w = static_cast<int>(std::min(width, kLargestSide)), h = static_cast<int>(std::min(height, kLargestSide));
  gtk_window_resize(GTK_WINDOW(m_window), w, h);
  if (gtk_widget_get_mapped(m_window)) {
    int current_w = 0, current_h = 0;
    gtk_window_get_size(GTK_WINDOW(m_window), &current_w, &current_h);
    if (current_w != w || current_h != h) wait_for_size(w, h);
  }
}

void GtkBackendWindow::wait_for_size(int width, int height) {
  m_pending_size = std::make_pair(width, height);
  if (m_size_deadline) g_source_remove(m_size_deadline);
  // A window manager that changes the size sends no configure event of exactly this size.
  m_size_deadline = g_timeout_add(
      kSizeWaitMs,
      [](gpointer self) -> gboolean {
        auto* w = static_cast<GtkBackendWindow*>(self);
        w->m_size_deadline = 0;
        w->size_settled();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkBackendWindow::size_settled() {
  m_pending_size.reset();
  if (m_size_deadline) {
    g_source_remove(m_size_deadline);
    m_size_deadline = 0;
  }
  // The window manager keeps the size a window has when it is maximised as the size to go
  // back to: a state asked for while a resize is under way waits for the resize.
  if (m_deferred_maximize) {
    m_deferred_maximize = false;
    set_maximized(true);
  }
  if (m_deferred_fullscreen) {
    m_deferred_fullscreen = false;
    set_fullscreen(true);
  }
}

void GtkBackendWindow::set_position(int x, int y) {
  if (m_window) gtk_window_move(GTK_WINDOW(m_window), x, y);
}

void GtkBackendWindow::set_maximized(bool maximized) {
  if (!m_window) return;
  m_deferred_maximize = maximized && m_pending_size.has_value();
  if (m_deferred_maximize) return;
  if (maximized)
    gtk_window_maximize(GTK_WINDOW(m_window));
  else
    gtk_window_unmaximize(GTK_WINDOW(m_window));
}

void GtkBackendWindow::set_fullscreen(bool fullscreen) {
  if (!m_window) return;
  m_deferred_fullscreen = fullscreen && m_pending_size.has_value();
  if (m_deferred_fullscreen) return;
  if (fullscreen)
    gtk_window_fullscreen(GTK_WINDOW(m_window));
  else
    gtk_window_unfullscreen(GTK_WINDOW(m_window));
}

void GtkBackendWindow::set_decorations(bool decorated) {
  if (m_window) gtk_window_set_decorated(GTK_WINDOW(m_window), decorated);
}

WindowGeometry GtkBackendWindow::geometry() const {
  WindowGeometry g;
  if (!m_window) {
    g.visible = false;
    return g;
  }
  GtkWindow* window = GTK_WINDOW(m_window);
  int width = 0, height = 0;
  gtk_window_get_position(window, &g.x, &g.y);
  gtk_window_get_size(window, &width, &height);
  g.width = static_cast<unsigned>(std::max(width, 0));
  g.height = static_cast<unsigned>(std::max(height, 0));
  g.maximized = gtk_window_is_maximized(window);
  g.minimized = m_minimized;
  g.visible = gtk_widget_get_visible(m_window);
  g.decorated = gtk_window_get_decorated(window);
  g.fullscreen = m_fullscreen;
  g.focused = m_focused || gtk_window_is_active(window);
  return g;
}

WindowTraits GtkBackendWindow::traits() const {
  WindowTraits t;
  if (!m_window) return t;
  GtkWindow* window = GTK_WINDOW(m_window);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_size(window, &width, &height);
  t.outer = {x, y, static_cast<unsigned>(std::max(width, 0)), static_cast<unsigned>(std::max(height, 0))};
  t.inner = t.outer;
  GdkWindow* gdk = gtk_widget_get_window(m_window);
  if (gdk && m_view && gtk_widget_get_realized(GTK_WIDGET(m_view))) {
    // The frame extents hold the window manager's decorations; the origin is that of the
    // window's own content, which holds the menu bar above the web view.
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    t.outer = {frame.x, frame.y, static_cast<unsigned>(std::max(frame.width, 0)),
               static_cast<unsigned>(std::max(frame.height, 0))};
    int origin_x = 0, origin_y = 0;
    gdk_window_get_origin(gdk, &origin_x, &origin_y);
    int view_x = 0, view_y = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(m_view), m_window, 0, 0, &view_x, &view_y);
    GtkAllocation view{};
    gtk_widget_get_allocation(GTK_WIDGET(m_view), &view);
    t.inner = {origin_x + view_x, origin_y + view_y, static_cast<unsigned>(std::max(view.width, 0)),
               static_cast<unsigned>(std::max(view.height, 0))};
    t.webview_x = view_x;
    t.webview_y = view_y;
  }
  t.scale = gtk_widget_get_scale_factor(m_window);
  t.resizable = gtk_window_get_resizable(window);
  // GTK has no switch of its own for maximising: window managers maximise resizable windows.
  t.maximizable = t.resizable;
  t.minimizable = true;
  t.closable = gtk_window_get_deletable(window);
  t.enabled = gtk_widget_get_sensitive(m_window);
  t.always_on_top = m_above;
  t.dark_theme = dark_theme();
  return t;
}

bool GtkBackendWindow::dark_theme() const { return theme_is_dark(); }

void GtkBackendWindow::toggle_devtools() {
  if (!m_view) return;
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(m_view);
  if (m_devtools_open) {
    webkit_web_inspector_close(inspector);
    m_devtools_open = false;
    return;
  }
  // The inspector needs the developer extras; they stay on once a page asked for them.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(m_view), TRUE);
  webkit_web_inspector_show(inspector);
  m_devtools_open = true;
}

std::string GtkBackendWindow::title() const { return m_title; }

std::string GtkBackendWindow::url() const {
  if (!m_view) return "";
  // The address is null before content has begun loading.
  const char* uri = webkit_web_view_get_uri(m_view);
  return uri ? uri : "";
}

void GtkBackendWindow::evaluate_script(const std::string& script, std::function<void(Result<std::string>)> done) {
  if (!m_view) {
    if (done) done(Error("the window is gone"));
    return;
  }
  compat::evaluate_script(m_view, script, m_cancellable, on_script_done, new ScriptDone(std::move(done)));
}

void GtkBackendWindow::install_menu(const std::vector<MenuItemSpec>& menu) {
  if (!m_window || m_own_menu) return;
  show_menu_bar(menu);
}

void GtkBackendWindow::set_window_menu(std::optional<std::vector<MenuItemSpec>> menu,
                                       std::function<void(const std::string& id)> on_item) {
  if (!m_window) return;
  m_own_menu = menu.has_value();
  m_on_own_item = m_own_menu ? std::move(on_item) : nullptr;
  show_menu_bar(menu ? *menu : m_backend.app_menu());
}

Result<void> GtkBackendWindow::popup_menu(const std::vector<MenuItemSpec>& menu,
                                          std::optional<std::pair<double, double>> at,
                                          std::function<void(const std::string& id)> on_item) {
  if (!m_window || !m_view) return Error("the window is gone");
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(m_view));
  if (!surface || !gtk_widget_get_mapped(m_window)) return Error("the window is not shown");
  m_popup_binder.reset();
  if (m_popup) {
    gtk_widget_destroy(m_popup);
    g_clear_object(&m_popup);
  }
  m_on_popup_item = std::move(on_item);
  m_popup = GTK_WIDGET(g_object_ref_sink(m_popup_binder.build_menu(menu)));
  gtk_menu_attach_to_widget(GTK_MENU(m_popup), GTK_WIDGET(m_view), nullptr);
  gtk_widget_show_all(m_popup);
  if (at) {
    GdkRectangle rect{static_cast<int>(std::lround(at->first)), static_cast<int>(std::lround(at->second)), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(m_popup), surface, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(m_popup), nullptr);
  }
  return {};
}

void GtkBackendWindow::show_menu_bar(const std::vector<MenuItemSpec>& menu) {
  m_menu.reset();
  if (m_menu_bar) {
    gtk_widget_destroy(m_menu_bar);
    m_menu_bar = nullptr;
  }
  if (menu.empty()) return;
  m_menu_bar = m_menu.build_menu_bar(menu, m_accel);
  gtk_box_pack_start(GTK_BOX(m_box), m_menu_bar, FALSE, FALSE, 0);
  gtk_widget_show_all(m_menu_bar);
}

int GtkBackendWindow::menu_bar_height() const {
  if (!m_menu_bar) return 0;
  int minimum = 0, natural = 0;
  gtk_widget_get_preferred_height(m_menu_bar, &minimum, &natural);
  return std::max(natural, 0);
}

void GtkBackendWindow::on_menu_item(const MenuItemSpec& item) {
  if (item.kind == MenuItemSpec::Kind::Normal) {
    // A copy: the handler may replace the menu bar, and with it this handler.
    auto handler = m_on_own_item;
    if (handler) handler(item.id);
    return;
  }
  auto edit = [this](const char* command) {
    if (m_view) webkit_web_view_execute_editing_command(m_view, command);
  };
  switch (item.action) {
    case MenuAction::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); return;
    case MenuAction::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); return;
    case MenuAction::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); return;
    case MenuAction::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); return;
    case MenuAction::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); return;
    case MenuAction::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); return;
    case MenuAction::ToggleFullScreen: set_fullscreen(!m_fullscreen); return;
    case MenuAction::Minimize: minimize(); return;
    case MenuAction::Zoom:
      if (m_window) set_maximized(!gtk_window_is_maximized(GTK_WINDOW(m_window)));
      return;
    case MenuAction::CloseWindow:
      // The same delete event as the window manager's close button, delivered from idle.
      if (m_window) gtk_window_close(GTK_WINDOW(m_window));
      return;
    default: m_backend.perform(item.action, this); return;
  }
}

// ---- Scheme requests and the page bridge ------------------------------------------------

void GtkBackendWindow::handle_scheme_request(WebKitURISchemeRequest* request) {
  const char* scheme_text = webkit_uri_scheme_request_get_scheme(request);
  std::string scheme = scheme_text ? scheme_text : "";
  if (scheme == kBridgeScheme) {
    handle_bridge_request(request);
    return;
  }
  auto pending = std::make_shared<PendingRequest>(request, m_backend.queue(),
                                                  text_response(500, "the request was not answered"));
  if (!m_schemes.count(scheme)) {
    pending->answer(text_response(404, "this window does not serve the scheme"));
    return;
  }
  WebRequest incoming = read_request(request);
  try {
    m_delegate.on_scheme_request(scheme, std::move(incoming),
                                 [pending](AssetResponse response) { pending->answer(std::move(response)); });
  } catch (const std::exception& e) {
    log::error(kTarget, "the {} request handler failed: {}", scheme, e.what());
    pending->answer(text_response(500, "the request handler failed"));
  }
}

void GtkBackendWindow::handle_bridge_request(WebKitURISchemeRequest* request) {
  WebRequest incoming = read_request(request, kBridgeMaxBody);
  const std::string* origin_header = incoming.header("Origin");
  std::string allow_origin = origin_header && !origin_header->empty() ? *origin_header : "*";
  auto fail = [&](int status, std::string_view error) {
    finish_request(request, bridge_failure(status, error, allow_origin));
  };

  if (incoming.method == "OPTIONS") {
    finish_request(request, bridge_preflight(allow_origin));
    return;
  }
  if (incoming.method != "POST") return fail(405, "page calls are POST requests");

  auto command = bridge_command(incoming.url);
  if (!command) return fail(400, command.error().message);

  // The calling address is what the engine reports: the Origin header it sets on the
  // request (a script cannot set that header), or, when it set none, the address of the
  // web view's top document. Never anything from the body.
  Result<Url> origin = Error("the calling page has no address");
  if (origin_header) {
    if (*origin_header == "null")
      return fail(403, "page calls from documents with an opaque origin are refused");
    origin = Url::parse(*origin_header);
  } else if (const char* page = m_view ? webkit_web_view_get_uri(m_view) : nullptr) {
    origin = Url::parse(page);
  }
  if (!origin) return fail(400, "the calling address is not valid: " + origin.error().message);

  const std::string* content_type = incoming.header("Content-Type");
  std::string type = content_type ? *content_type : "";
  if (incoming.body.size() > kBridgeMaxBody) return fail(400, kBridgeBadPayload);

  const std::string* key = incoming.header(kBridgeKeyHeader);
  auto pending = std::make_shared<PendingRequest>(request, m_backend.queue(), bridge_dropped(allow_origin));
  PageCall call;
  call.command = std::move(*command);
  call.bridge_key = key ? *key : "";
  call.origin = std::move(*origin);
  call.webview_label = m_label;
  call.window_label = m_label;

  if (incoming.body.size() <= kBridgeInlineBody) {
    auto body = bridge_body(type, incoming.body);
    if (!body) return pending->answer(bridge_failure(400, body.error().message, allow_origin));
    call.body = std::move(*body);
    deliver_page_call(std::move(call), pending, allow_origin);
    return;
  }

  // A large body is parsed on a worker so that the main loop goes on meanwhile; the call
  // comes back to the main thread and reaches the delegate only if the window and the
  // document that made it are still there (a call of a gone document is never answered).
  std::weak_ptr<int> alive = m_alive;
  std::weak_ptr<MainQueue> queue = m_backend.queue();
  run_on_bridge_worker([this, alive, queue, commits = m_commits, type = std::move(type), bytes = std::move(incoming.body),
                        call = std::move(call), pending, allow_origin]() mutable {
    auto body = bridge_body(type, bytes);
    std::vector<uint8_t>().swap(bytes);
    if (!body) return pending->answer(bridge_failure(400, body.error().message, allow_origin));
    call.body = std::move(*body);
    auto main = queue.lock();
    if (!main) return;
    main->post([this, alive, commits, call = std::move(call), pending, allow_origin]() mutable {
      if (alive.expired() || m_commits != commits) return;
      deliver_page_call(std::move(call), pending, allow_origin);
    });
  });
}

void GtkBackendWindow::deliver_page_call(PageCall call, const std::shared_ptr<PendingRequest>& pending,
                                         const std::string& allow_origin) {
  call.responder = Responder([pending, allow_origin](bool ok, ordered_json value) {
    pending->answer(bridge_reply(ok, value, allow_origin));
  });
  try {
    m_delegate.on_page_call(std::move(call));
  } catch (const std::exception& e) {
    log::error(kTarget, "a page call failed: {}", e.what());
    pending->answer(bridge_failure(500, "the page call failed", allow_origin));
  }
}

// ---- Signal handlers -------------------------------------------------------------------

gboolean GtkBackendWindow::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkBackendWindow*>(self);
  // A failing hook keeps the window: closing is not undone, keeping it is.
  return guarded("a close request", TRUE, [&]() -> gboolean {
    bool prevent = false;
    w->m_delegate.on_close_requested(prevent);
    return prevent ? TRUE : FALSE;
  });
}

void GtkBackendWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkBackendWindow*>(self);
  GtkBackend& backend = w->m_backend;
  WindowDelegate& delegate = w->m_delegate;
  GtkWidget* window = w->m_window;
  w->teardown();
  backend.window_gone(w);
  // The widget stays valid until the destruction that called us is over.
  g_object_unref(window);
  // The delegate may destroy `w`: nothing below touches it.
  guarded("a window's destruction", 0, [&] {
    delegate.on_destroyed();
    return 0;
  });
  backend.after_window_destroyed();
}

gboolean GtkBackendWindow::on_configure_event(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkBackendWindow*>(self);
  guarded("a window move", 0, [&] {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(w->m_window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(w->m_window), &width, &height);
    bool moved = x != w->m_x || y != w->m_y;
    w->m_x = x;
    w->m_y = y;
    w->m_width = width;
    w->m_height = height;
    if (moved) w->m_delegate.on_moved(x, y);
    if (w->m_pending_size && *w->m_pending_size == std::make_pair(width, height)) w->size_settled();
    // Resizes are reported once the web view has its new size (on_view_allocated), so that
    // whoever asks then learns the new inner size.
    return 0;
  });
  return FALSE;
}

gboolean GtkBackendWindow::on_window_state_event(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<GtkBackendWindow*>(self);
  GdkWindowState state = event->new_window_state;
  w->m_maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
  w->m_minimized = state & GDK_WINDOW_STATE_ICONIFIED;
  w->m_fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
  w->m_above = state & GDK_WINDOW_STATE_ABOVE;
  return FALSE;
}

gboolean GtkBackendWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkBackendWindow*>(self);
  w->m_focused = true;
  guarded("a focus change", 0, [&] {
    w->m_delegate.on_focus_changed(true);
    return 0;
  });
  return FALSE;
}

gboolean GtkBackendWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkBackendWindow*>(self);
  w->m_focused = false;
  guarded("a focus change", 0, [&] {
    w->m_delegate.on_focus_changed(false);
    return 0;
  });
  return FALSE;
}

gboolean GtkBackendWindow::on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer self) {
  // GTK runs a window's accelerators before the focused widget sees the key, so the menu's
  // Ctrl+Z, Ctrl+C, F11 and the rest would never reach the page. As in a browser, the page
  // gets the key first: the web view takes it and answers later, from the web process; a
  // key the page did not handle (no preventDefault, no editing command ran) comes back
  // here as a copy of the same event, and only then do the accelerators run.
  auto* w = static_cast<GtkBackendWindow*>(self);
  auto& pending = w->m_pending_keys;
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (it->time == event->time && it->keycode == event->hardware_keycode && it->keyval == event->keyval &&
        it->state == event->state) {
      pending.erase(it);
      return FALSE;  // the page left it: accelerators, mnemonics, then the focus widget
    }
  }
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(widget));
  GtkWidget* view = GTK_WIDGET(w->m_view);
  if (!view || !focus || (focus != view && !gtk_widget_is_ancestor(focus, view))) return FALSE;
  // A page that never answers must not make the list grow without end.
  constexpr size_t kMaxPending = 64;
  if (pending.size() >= kMaxPending) pending.erase(pending.begin());
  pending.push_back({event->time, event->hardware_keycode, event->keyval, event->state});
  if (!gtk_window_propagate_key_event(GTK_WINDOW(widget), event)) {
    // The view did not take it (as while its web process restarts): the window's own
    // handling goes on at once.
    pending.pop_back();
    return FALSE;
  }
  return TRUE;
}

gboolean GtkBackendWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses, downloads among them, take the engine's default
  auto* w = static_cast<GtkBackendWindow*>(self);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // A failing hook refuses: a navigation nobody approved does not start.
  bool allowed = guarded("a navigation decision", false,
                         [&] { return w->m_delegate.on_navigation(uri ? uri : "", /*main_frame=*/true); });
  // No page opens a second window; an allowed new-window request only told the hook.
  if (allowed && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* GtkBackendWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  // window.open() asks for a new web view without a policy decision first; it is put to the
  // hook here, and no second window is ever made.
  auto* w = static_cast<GtkBackendWindow*>(self);
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  guarded("a new-window request", false,
          [&] { return w->m_delegate.on_navigation(uri ? uri : "", /*main_frame=*/true); });
  return nullptr;
}

void GtkBackendWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkBackendWindow*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // The engine sends the commit and the new document's scheme requests over one channel
    // from its web process, so this runs before the new document's first page call.
    const char* uri = webkit_web_view_get_uri(view);
    ++w->m_commits;
    guarded("a document commit", 0, [&] {
      w->m_delegate.on_document_committed(uri ? uri : "");
      return 0;
    });
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  GtkBackend& backend = w->m_backend;
  const char* uri = webkit_web_view_get_uri(view);
  static bool bench_reported = false;
  const bool bench_exit = g_quit_at_first_load && !bench_reported;
  if (bench_exit) {
    bench_reported = true;
    report_bench_load();
  }
  guarded("a page load", 0, [&] {
    w->m_delegate.on_page_loaded(uri ? uri : "");
    return 0;
  });
  backend.load_finished();
  if (bench_exit) backend.perform(MenuAction::Quit, nullptr);
}

void GtkBackendWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* w = static_cast<GtkBackendWindow*>(self);
  log::error(kTarget, "the web process of window {} ended ({})", w->m_label,
             reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
}

void GtkBackendWindow::on_view_allocated(GtkWidget*, GdkRectangle* allocation, gpointer self) {
  auto* w = static_cast<GtkBackendWindow*>(self);
  if (!allocation || (allocation->width == w->m_view_width && allocation->height == w->m_view_height)) return;
  w->m_view_width = allocation->width;
  w->m_view_height = allocation->height;
  guarded("a window resize", 0, [&] {
    if (!w->m_window) return 0;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->m_window), &width, &height);
    w->m_delegate.on_resized(static_cast<unsigned>(std::max(width, 0)), static_cast<unsigned>(std::max(height, 0)));
    return 0;
  });
}

void GtkBackendWindow::on_scale_notify(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<GtkBackendWindow*>(self);
  guarded("a scale change", 0, [&] {
    if (w->m_window) w->m_delegate.on_scale_changed(gtk_widget_get_scale_factor(w->m_window));
    return 0;
  });
}

void GtkBackendWindow::on_theme_notify(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<GtkBackendWindow*>(self);
  guarded("a theme change", 0, [&] {
    bool dark = w->dark_theme();
    if (dark != w->m_dark) {
      w->m_dark = dark;
      w->m_delegate.on_theme_changed(dark);
    }
    return 0;
  });
}

gboolean GtkBackendWindow::on_inspector_closed(WebKitWebInspector*, gpointer self) {
  static_cast<GtkBackendWindow*>(self)->m_devtools_open = false;
  return FALSE;
}

// Drags over the web view. The engine handles them itself; these handlers only watch, and
// always let the engine's own handlers run after them. GTK sends a drag-leave right before
// every drop, so a leave is reported from idle, once it is clear that no drop followed.
gboolean GtkBackendWindow::on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) {
  auto* w = static_cast<GtkBackendWindow*>(self);
  w->m_drag_x = x;
  w->m_drag_y = y;
  if (!w->m_drag_inside) {
    w->m_drag_inside = true;
    w->m_drag_entered = false;
  } else if (w->m_drag_entered) {
    guarded("a drag", 0, [&] {
      w->m_delegate.on_drag_drop({DragDropEvent::Kind::Over, {}, x, y});
      return 0;
    });
  }
  return FALSE;
}

void GtkBackendWindow::on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self) {
  auto* w = static_cast<GtkBackendWindow*>(self);
  if (!w->m_drag_inside || w->m_leave_idle) return;
  w->m_leave_idle = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* window = static_cast<GtkBackendWindow*>(data);
        window->m_leave_idle = 0;
        if (window->m_dropping || !window->m_drag_inside) return G_SOURCE_REMOVE;
        window->m_drag_inside = false;
        if (window->m_drag_entered)
          guarded("a drag", 0, [&] {
            window->m_delegate.on_drag_drop({DragDropEvent::Kind::Leave, {}, 0, 0});
            return 0;
          });
        return G_SOURCE_REMOVE;
      },
      w);
}

gboolean GtkBackendWindow::on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer self) {
  auto* w = static_cast<GtkBackendWindow*>(self);
  w->m_dropping = true;
  w->m_drag_x = x;
  w->m_drag_y = y;
  return FALSE;
}

void GtkBackendWindow::on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint,
                                             guint, gpointer self) {
  auto* w = static_cast<GtkBackendWindow*>(self);
  std::vector<std::string> paths;
  if (gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr) {
    for (gchar** uri = uris; *uri; ++uri)
      if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(file);
        g_free(file);
      }
    g_strfreev(uris);
  }
  guarded("a drag", 0, [&] {
    if (w->m_drag_inside && !w->m_drag_entered) {
      w->m_drag_entered = true;
      w->m_delegate.on_drag_drop({DragDropEvent::Kind::Enter, paths, w->m_drag_x, w->m_drag_y});
    }
    if (w->m_dropping) {
      w->m_dropping = false;
      w->m_drag_inside = false;
      w->m_delegate.on_drag_drop({DragDropEvent::Kind::Drop, paths, w->m_drag_x, w->m_drag_y});
    }
    return 0;
  });
}

}  // namespace orbit::gtk
