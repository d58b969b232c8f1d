// The headless backend: Orbit's event loop, windows, menus, menu-bar icon, notifications and
// opener, in process and without a display. It is the backend of the shell's logic tests,
// chosen on purpose by linking it; never picked at run time.
//
// Implements:
//   - an event loop on the thread that calls run(), with post() from any thread;
//   - windows that keep their state (title, size, position, visibility, focus, url, the
//     navigations they followed) and put every navigation to the delegate first;
//   - the application menu, menu-bar icons and their item texts, recorded; windows' own menu
//     bars and pop-up menus, recorded, with their clicks driven by tests;
//   - a new top-level document for every followed navigation, told to the delegate before
//     the page counts as loaded, as a web engine commits before it finishes;
//   - notifications, opener calls and privileged commands, recorded (results configurable);
//   - a driver for tests: close requests, menu and tray events, navigations, scheme requests
//     and page calls, each run on the loop thread while the caller waits.
//   - documents: the start address and every navigation that is followed commit a new
//     top-level document, reported to the delegate as a real engine does (the start
//     address's from the loop, after the window exists);
//   - traits: the web view fills the window (inner and outer rectangles are one), the scale
//     is that of the monitor under the window's top-left corner, the theme is light.
// Does not implement: scripts (pages run no JavaScript; evaluate_script answers an error),
// real monitors and pointer (a configurable list and position stand in), rendering.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orbit/app.h"
#include "orbit/backend.h"

namespace orbit::headless {

struct WindowSnapshot {
  WindowSpec spec;
  WindowGeometry geometry;
  std::string title;
  std::string url;
  std::vector<std::string> navigations;  // addresses followed after the start address
  bool exists = true;
  bool devtools_open = false;
  unsigned documents = 0;  // top-level documents committed, the start address's included
  // The window's own menu bar; none: the application menu.
  std::optional<std::vector<MenuItemSpec>> window_menu;
  // The menus popped up, each with where.
  std::vector<std::pair<std::vector<MenuItemSpec>, std::optional<std::pair<double, double>>>> popups;
};

struct TraySnapshot {
  TraySpec spec;  // the icon and menu follow set_icon() and set_menu()
  std::map<std::string, std::string> texts;  // item id -> current text
  std::string tooltip, title;
  bool visible = true;
  bool exists = true;  // false once the icon is destroyed
};

struct PageReply {
  bool ok = false;
  json value;
};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;

  // ---- Backend ----
  BackendCapabilities capabilities() const override { return {}; }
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

  // ---- Configuration (any thread) ----
  void set_monitors(std::vector<Monitor> monitors);
  void set_cursor_position(std::optional<std::pair<int, int>> position);
  void set_open_external_error(std::optional<std::string> error);
  void set_privileged_result(std::optional<std::string> error);
  void set_notification_error(std::optional<std::string> error);

  // ---- Records (any thread; copies) ----
  std::vector<NotificationSpec> notifications() const;
  std::vector<std::string> opened() const;
  std::vector<std::string> privileged_commands() const;
  std::vector<MenuItemSpec> app_menu() const;
  std::optional<WindowSnapshot> window(const std::string& label) const;
  std::optional<TraySnapshot> tray(const std::string& id) const;
  bool running() const;

  // ---- Driver (any thread but the loop's own, which runs them at once) ----
  // A close request as from the window manager; true when a handler prevented it.
  bool request_close(const std::string& label);
  void menu_action(MenuAction action);
  void tray_click(const std::string& tray_id, const std::string& item_id);
  // Activates the normal item `item_id` of the window's own menu bar, or of its last pop-up
  // menu when `popup` is set.
  void window_menu_click(const std::string& label, const std::string& item_id, bool popup = false);
  // Puts a navigation of the window's web view to the policy; follows it when allowed.
  bool navigation(const std::string& label, const std::string& url, bool main_frame = true);
  AssetResponse scheme_request(const std::string& label, const std::string& url);
  // Delivers a page call; nothing when it was never settled within the timeout (dropped).
  // An empty bridge key means the window's own key.
  std::optional<PageReply> page_call(const std::string& label, const std::string& origin, const std::string& command,
                                     InvokeBody body = json::object(), std::optional<std::string> bridge_key = {},
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  // Waits until every task queued before this call has run.
  void sync();

  struct Shared;

 private:
  // Runs `fn` on the loop thread and waits for it.
  void on_loop(const std::function<void()>& fn);
  std::shared_ptr<Shared> m_shared;
  std::shared_ptr<void> m_signal_watch;  // while watch_exit_signals() is in force
};

// Builds and runs an application on a thread of its own (the test's main thread), so that
// a test can drive it from outside. Tear-down ends the loop and joins.
class Harness {
 public:
  // `configure` receives the backend and a builder for it; the harness builds with
  // `context` on its loop thread. Returns the build error, if any.
  static Result<std::unique_ptr<Harness>> start(std::function<void(Builder&)> configure, Context context,
                                                std::shared_ptr<Runtime> runtime = nullptr);
  ~Harness();

  App& app() { return *m_app; }
  HeadlessBackend& backend() { return *m_backend; }
  // Waits for the loop to end; the exit code, or nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

 private:
  Harness() = default;
  HeadlessBackend* m_backend = nullptr;
  std::optional<App> m_app;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_ended = false;
  int m_code = 0;
};

}  // namespace orbit::headless
