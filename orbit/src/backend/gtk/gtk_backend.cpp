#include "gtk_backend.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>

#include "gtk_window.h"
#include "orbit/log.h"
#include "spawn.h"
#include "tray.h"

namespace orbit::gtk {

namespace {

constexpr std::string_view kTarget = "orbit::backend::gtk";

// GTK can be initialised once per process; every backend of the process shares the answer.
bool init_gtk_once() {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

}  // namespace

bool theme_is_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string theme = name ? name : "";
  g_free(name);
  for (char& c : theme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Dark variants of GTK themes carry it in their name ("Adwaita-dark", "Yaru:dark").
  return prefer_dark || theme.ends_with("-dark") || theme.ends_with(":dark");
}

GtkBackend::GtkBackend() : m_display_ready(init_gtk_once()), m_queue(MainQueue::create()) {
  if (!m_display_ready) log::error(kTarget, "GTK could not be initialised: no display");
}

GtkBackend::~GtkBackend() {
  // Removing the last source of a signal gives the signal its default disposition back.
  for (unsigned source : m_signal_sources) g_source_remove(source);
  if (m_first_load_deadline) g_source_remove(m_first_load_deadline);
  m_queue->close();
  if (m_loop) g_main_loop_unref(m_loop);
}

int GtkBackend::run(std::function<void()> ready) {
  if (m_quit_requested) return m_exit_code;
  m_loop = g_main_loop_new(nullptr, FALSE);
  m_running = true;
  // `ready` goes ahead of the tasks queued while the application was built: those may
  // announce events whose listeners the set-up hook only now registers.
  m_queue->post_first([ready = std::move(ready)] {
    if (ready) ready();
  });
  g_main_loop_run(m_loop);
  m_running = false;
  // The process ends after the loop without tearing the application down: what the icons
  // left on disk goes now.
  for (GtkTray* tray : m_trays) tray->remove_files();
  // Tasks that arrive after the loop are never run: their callers stop waiting for them.
  m_queue->close();
  return m_exit_code;
}

void GtkBackend::quit(int code) {
  if (!m_queue->on_main_thread()) {
    post([this, code] { quit(code); });
    return;
  }
  if (m_quit_requested) return;
  m_quit_requested = true;
  m_exit_code = code;
  if (m_loop) g_main_loop_quit(m_loop);
}

void GtkBackend::watch_exit_signals(std::function<void()> on_signal) {
  m_on_exit_signal = std::move(on_signal);
  // GLib's handler only notes the signal; the source runs in the loop like any other event.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    unsigned source = g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkBackend*>(data);
          try {
            if (self->m_on_exit_signal) self->m_on_exit_signal();
          } catch (const std::exception& e) {
            log::error(kTarget, "the exit on a signal failed: {}", e.what());
          }
          return G_SOURCE_CONTINUE;
        },
        this);
    if (source) m_signal_sources.push_back(source);
  }
}

void GtkBackend::post(std::function<void()> task) { m_queue->post(std::move(task)); }

Result<std::unique_ptr<BackendWindow>> GtkBackend::create_window(const WindowSpec& spec, WindowDelegate& delegate) {
  ORBIT_TRY(auto window, GtkBackendWindow::create(*this, spec, delegate));
  return std::unique_ptr<BackendWindow>(std::move(window));
}

std::vector<Monitor> GtkBackend::monitors() {
  std::vector<Monitor> all;
  if (!m_display_ready) return all;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return all;
  auto rect = [](const GdkRectangle& r) {
    return ScreenRect{r.x, r.y, static_cast<unsigned>(std::max(r.width, 0)), static_cast<unsigned>(std::max(r.height, 0))};
  };
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    Monitor m;
    ScreenRect whole = rect(area);
    m.x = whole.x;
    m.y = whole.y;
    m.width = whole.width;
    m.height = whole.height;
    m.scale = gdk_monitor_get_scale_factor(monitor);
    if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
    // Without panels or a window manager that reports them the work area is the whole monitor.
    GdkRectangle work;
    gdk_monitor_get_workarea(monitor, &work);
    m.work_area = rect(work);
    m.primary = gdk_monitor_is_primary(monitor);
    all.push_back(m);
  }
  // A display names no primary monitor when the user never chose one; its first monitor is then
  // where the system puts new windows and panels.
  if (!all.empty() && std::none_of(all.begin(), all.end(), [](const Monitor& m) { return m.primary; }))
    all.front().primary = true;
  return all;
}

std::optional<std::pair<int, int>> GtkBackend::cursor_position() {
  if (!m_display_ready) return std::nullopt;
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return std::make_pair(x, y);
}

void GtkBackend::set_app_menu(const std::vector<MenuItemSpec>& menu, std::function<void(MenuAction)> on_action) {
  m_menu = menu;
  m_on_action = std::move(on_action);
  for (GtkBackendWindow* window : m_windows) window->install_menu(m_menu);
}

Result<std::unique_ptr<BackendTray>> GtkBackend::create_tray(const TraySpec& spec,
                                                             std::function<void(const std::string& id)> on_item) {
  ORBIT_TRY(auto tray, GtkTray::create(*this, spec, std::move(on_item)));
  return std::unique_ptr<BackendTray>(std::move(tray));
}

Result<void> GtkBackend::show_notification(const NotificationSpec& spec) { return m_notifier.deliver(spec); }

Result<void> GtkBackend::open_external(const std::string& target) { return open_with_default_handler(target); }

Result<void> GtkBackend::run_privileged(const std::string& shell_command) {
  return run_and_wait(privileged_argv(shell_command));
}

void GtkBackend::perform(MenuAction action, GtkBackendWindow* source) {
  switch (action) {
    case MenuAction::Quit:
      // Quit goes to the core, which ends the program its own way; without a core, end here.
      if (m_on_action)
        m_on_action(MenuAction::Quit);
      else
        quit(0);
      return;
    case MenuAction::About: {
      std::string name = m_menu.empty() ? std::string(g_get_application_name() ? g_get_application_name() : "")
                                        : m_menu.front().text;
      gtk_show_about_dialog(source ? source->gtk_window() : nullptr, "program-name", name.c_str(), nullptr);
      return;
    }
    case MenuAction::Hide:
      // There is no hidden application to bring back here: the windows are minimised.
      for (GtkBackendWindow* window : m_windows) window->minimize();
      return;
    case MenuAction::HideOthers:
      for (GtkBackendWindow* window : m_windows)
        if (window != source) window->minimize();
      return;
    case MenuAction::CloseWindow: {
      // From a menu of no window (the menu-bar icon's): the focused window, if any.
      auto it = std::find_if(m_windows.begin(), m_windows.end(), [](GtkBackendWindow* w) {
        return w->gtk_window() && gtk_window_is_active(w->gtk_window());
      });
      if (it != m_windows.end()) gtk_window_close((*it)->gtk_window());
      return;
    }
    default:
      if (m_on_action) m_on_action(action);
      return;
  }
}

void GtkBackend::tray_created(GtkTray* tray) { m_trays.push_back(tray); }

void GtkBackend::tray_gone(GtkTray* tray) { m_trays.erase(std::remove(m_trays.begin(), m_trays.end(), tray), m_trays.end()); }

void GtkBackend::window_created(GtkBackendWindow* window) { m_windows.push_back(window); }

void GtkBackend::window_gone(GtkBackendWindow* window) {
  m_windows.erase(std::remove(m_windows.begin(), m_windows.end(), window), m_windows.end());
}

void GtkBackend::after_first_load(std::function<void()> task) {
  if (m_first_load_done || m_windows.empty()) {
    task();
    return;
  }
  m_after_first_load.push_back(std::move(task));
  if (m_first_load_deadline) return;
  m_first_load_deadline = g_timeout_add_seconds(
      kFirstLoadDeadlineSeconds,
      [](gpointer self) -> gboolean {
        auto* backend = static_cast<GtkBackend*>(self);
        backend->m_first_load_deadline = 0;
        backend->run_after_first_load();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkBackend::load_finished() {
  if (m_first_load_done) return;
  // After the load's own handlers: the page is painted before the deferred work runs.
  (void)m_queue->post([this] { run_after_first_load(); });
}

void GtkBackend::run_after_first_load() {
  if (m_first_load_done) return;
  m_first_load_done = true;
  if (m_first_load_deadline) {
    g_source_remove(m_first_load_deadline);
    m_first_load_deadline = 0;
  }
  std::vector<std::function<void()>> tasks = std::move(m_after_first_load);
  m_after_first_load.clear();
  for (auto& task : tasks) {
    try {
      task();
    } catch (const std::exception& e) {
      log::error(kTarget, "work deferred past the first load failed: {}", e.what());
    }
  }
}

void GtkBackend::after_window_destroyed() {
  // The core normally ends the loop itself when its last window goes; this covers a caller
  // that does not, so that a program without windows never runs on unseen.
  if (m_windows.empty() && !m_quit_requested) quit(0);
}

}  // namespace orbit::gtk
