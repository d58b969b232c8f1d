// The real backend: GTK 3 and WebKitGTK 4.1, on the main thread.
//
// Implements:
//   [x] the event loop (a GLib main loop on the thread that calls run()); post() from any
//       thread; tasks still queued when the loop has ended are dropped;
//   [x] windows with one web view each: title, inner size, minimum size, resizable,
//       decorations, icon, show/hide/minimise/maximise/fullscreen/focus, geometry, moves,
//       resizes and focus reported to the delegate (gtk_window.h);
//   [x] custom schemes on the shared web context, secure and CORS-enabled, each request
//       answered exactly once (a request that nobody answers gets a 500);
//   [x] document-start scripts of the top frame in order: the bridge scripts, then the
//       window's scripts; frames get none;
//   [x] navigation and new-window requests of every frame put to the delegate before they
//       start (false cancels): link and form targets through the policy decision,
//       window.open() through the web view's request for a new view; responses (downloads
//       included) are not;
//   [x] the page bridge over the "orbit-ipc" scheme (bridge.h), with the Origin header the
//       engine sets as the calling address, or the web view's address when it sets none;
//       calls from documents with an opaque origin are refused with an error;
//   [x] close requests (window manager and "Close Window") through the delegate, which may
//       prevent them; the loop ends when the last window is gone and nobody quit before.
//       "Close Window" closes the window whose menu or accelerator was used the way the
//       window manager's button does (a delete event), so it is not passed to on_action;
//   [x] the application menu as a GTK menu bar in every window, with the standard
//       accelerators (menu.h);
//   [x] menu-bar icons with libayatana-appindicator3 (tray.h);
//   [x] notifications with libnotify, on a delivery thread (notifier.h);
//   [x] the opener and privileged commands, as argument vectors (spawn.h);
//   [x] a module of its own, liborbit-backend-gtk.so, that the program users run loads when
//       its application is built (module.h); tests and benchmarks link the backend instead;
//   [x] for the start-up benchmark's own build of the program only (bench_hooks.h): the
//       first finished top-document load prints "orbit-load-finished <CLOCK_MONOTONIC ns>
//       <peak resident KiB>" to standard error and quits as the application menu's Quit does.
// Does not implement:
//   [ ] which frame a navigation targets: WebKitGTK 4.1 does not say, so every navigation
//       reaches the delegate with main_frame = true;
//   [ ] second windows from pages: an allowed new-window request opens nothing;
//   [ ] the Services item (shown greyed) and macOS's Hide (windows are minimised instead);
//   [ ] template icons and a menu-bar icon that acts on a left click without its menu:
//       AppIndicator always shows the menu.
//
// Threading: as backend.h says. The backend must outlive its windows and trays.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "main_queue.h"
#include "notifier.h"
#include "orbit/backend.h"

typedef struct _GMainLoop GMainLoop;

namespace orbit::gtk {

class GtkBackendWindow;
class GtkTray;

// Whether the desktop's GTK theme is a dark one (its panels and title bars are dark).
bool theme_is_dark();

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  BackendCapabilities capabilities() const override { return {.runs_javascript = true, .real_windows = true}; }
  int run(std::function<void()> ready) override;
  void quit(int code) override;
  void watch_exit_signals(std::function<void()> on_signal) override;
  void post(std::function<void()> task) override;

  Result<std::unique_ptr<BackendWindow>> create_window(const WindowSpec& spec, WindowDelegate& delegate) override;
  std::vector<Monitor> monitors() override;

  void set_app_menu(const std::vector<MenuItemSpec>& menu, std::function<void(MenuAction)> on_action) override;
  Result<std::unique_ptr<BackendTray>> create_tray(const TraySpec& spec,
                                                   std::function<void(const std::string& id)> on_item) override;

  Result<void> show_notification(const NotificationSpec& spec) override;
  Result<void> open_external(const std::string& target) override;
  Result<void> run_privileged(const std::string& shell_command) override;
  std::optional<std::pair<int, int>> cursor_position() override;

  // ---- For the backend's windows and trays (main thread) ----
  const std::shared_ptr<MainQueue>& queue() const { return m_queue; }
  const std::vector<MenuItemSpec>& app_menu() const { return m_menu; }
  // A predefined action that the window or tray cannot perform by itself. `source` is the
  // window whose menu was used, or null.
  void perform(MenuAction action, GtkBackendWindow* source);
  void window_created(GtkBackendWindow* window);
  // The window's widget is gone (destroyed or about to be).
  void window_gone(GtkBackendWindow* window);
  // The menu-bar icons, which remove their files when the loop ends.
  void tray_created(GtkTray* tray);
  void tray_gone(GtkTray* tray);
  // Called after the delegate heard that a window was destroyed.
  void after_window_destroyed();
  bool display_ready() const { return m_display_ready; }
  // Work that the first paint does not need: it runs once a window has finished its first
  // load, at once when no window exists yet, and at the latest kFirstLoadDeadlineSeconds
  // after it was asked for, so that a page that never loads does not hold it back. Tasks
  // run in the order they were given, on the main thread.
  static constexpr unsigned kFirstLoadDeadlineSeconds = 5;
  void after_first_load(std::function<void()> task);
  // A window's top document finished loading (or failed to).
  void load_finished();

 private:
  void run_after_first_load();

  bool m_first_load_done = false;
  std::vector<std::function<void()>> m_after_first_load;
  unsigned m_first_load_deadline = 0;  // the GLib source of the deadline, or 0
  bool m_display_ready = false;
  std::shared_ptr<MainQueue> m_queue;
  GMainLoop* m_loop = nullptr;
  bool m_running = false;
  bool m_quit_requested = false;
  int m_exit_code = 0;
  std::vector<MenuItemSpec> m_menu;
  std::function<void(MenuAction)> m_on_action;
  std::vector<GtkBackendWindow*> m_windows;
  std::vector<GtkTray*> m_trays;
  Notifier m_notifier;
  std::function<void()> m_on_exit_signal;
  std::vector<unsigned> m_signal_sources;  // GLib sources of the watched signals
};

}  // namespace orbit::gtk
