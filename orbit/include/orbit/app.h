// The application: builder, handle, windows, menus, the menu-bar icon, plug-ins, state,
// application events.
//
// Threading contract:
// - Builder, build() and App::run() on the main thread.
// - App handle methods may be called from any thread. Window, menu and tray operations
//   called off the main thread are posted to it (getters wait for the answer).
// - Hooks (set-up, window events, command handler, menu handlers, application event
//   listeners) run on the main thread.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "orbit/backend.h"
#include "orbit/context.h"
#include "orbit/ipc.h"
#include "orbit/json.h"
#include "orbit/paths.h"
#include "orbit/result.h"
#include "orbit/runtime.h"
#include "orbit/url.h"

namespace orbit {

class App;
class Window;
struct AppImpl;
struct WindowImpl;

enum class WindowEventKind { CloseRequested, Destroyed, Moved, Resized, Focused };

class WindowEvent {
 public:
  WindowEvent(WindowEventKind kind, bool* prevent = nullptr) : m_kind(kind), m_prevent(prevent) {}
  WindowEventKind kind() const { return m_kind; }
  bool is_close_requested() const { return m_kind == WindowEventKind::CloseRequested; }
  // Only meaningful for a close request: keeps the window open.
  void prevent_close() const { if (m_prevent) *m_prevent = true; }

 private:
  WindowEventKind m_kind;
  bool* m_prevent;
};

// A handle to a window. Copyable; operations on a window that is gone do nothing.
class Window {
 public:
  const std::string& label() const { return m_label; }
  void show() const;
  void hide() const;
  void unminimize() const;
  void set_focus() const;
  void close() const;  // as a close request
  Result<void> navigate(const Url& url) const;
  WindowGeometry geometry() const;
  std::string title() const;
  std::string url() const;
  void set_size(unsigned width, unsigned height) const;
  void set_position(int x, int y) const;
  void set_maximized(bool maximized) const;
  void set_fullscreen(bool fullscreen) const;
  void set_decorations(bool decorated) const;
  void evaluate_script(const std::string& script, std::function<void(Result<std::string>)> done = {}) const;
  bool exists() const;

  // ---- Menus of this window (main thread; see BackendWindowMenus) ----
  // Replaces the window's menu bar (nullopt: the application menu again). Fails when the
  // window is gone or its backend shows no menus per window.
  Result<void> set_menu(std::optional<std::vector<MenuItemSpec>> menu,
                        std::function<void(const std::string& id)> on_item) const;
  Result<void> popup_menu(const std::vector<MenuItemSpec>& menu, std::optional<std::pair<double, double>> at,
                          std::function<void(const std::string& id)> on_item) const;

 private:
  friend struct AppImpl;
  friend class App;
  Window(std::weak_ptr<AppImpl> app, std::string label) : m_app(std::move(app)), m_label(std::move(label)) {}
  std::weak_ptr<AppImpl> m_app;
  std::string m_label;
};

struct WindowOptions {
  std::string label;
  std::string url;  // absolute; see app_page_url()
  std::string title;
  double width = 800, height = 600;
  std::optional<std::pair<double, double>> min_size;
  bool visible = true, focused = true, resizable = true, decorations = true;
  // The window's own initialisation scripts (main frame), run after the platform's and the
  // context's page scripts.
  std::vector<std::string> init_scripts;
  // Every navigation of any frame; false cancels it. None: everything is allowed.
  std::function<bool(App&, const Url&)> on_navigation;
};

// The address at which a window opens an application page: the root of the local page
// origin for "index.html", otherwise the path resolved against the root.
std::string app_page_url(std::string_view page);

// A menu item whose text can change later. Copyable handle; any thread.
class MenuItem {
 public:
  const std::string& id() const { return m_id; }
  Result<void> set_text(const std::string& text) const;

 private:
  friend struct AppImpl;
  friend class App;
  MenuItem(std::weak_ptr<AppImpl> app, std::string tray_id, std::string id)
      : m_app(std::move(app)), m_tray_id(std::move(tray_id)), m_id(std::move(id)) {}
  std::weak_ptr<AppImpl> m_app;
  std::string m_tray_id;
  std::string m_id;
};

struct TrayOptions {
  std::string id;
  Image icon;
  bool icon_is_template = false;
  bool menu_on_left_click = true;
  std::vector<MenuItemSpec> menu;
  std::function<void(App&, const std::string& item_id)> on_menu_event;
};

// A plug-in of the platform: a service with set-up hooks, page scripts and page commands.
// All hooks run on the main thread.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // While the application is built, in registration order. An error fails the build.
  virtual Result<void> setup(App& app) { (void)app; return {}; }
  // Document-start scripts for every web view, after the platform's bridge scripts.
  virtual std::vector<std::string> page_scripts() const { return {}; }
  virtual void on_window_created(App& app, const Window& window) { (void)app; (void)window; }
  virtual void on_window_event(App& app, const Window& window, const WindowEvent& event) {
    (void)app; (void)window; (void)event;
  }
  // The program is about to exit (normal exit or restart), on the main thread.
  virtual void on_exit(App& app) { (void)app; }
  // A page command routed to this plug-in (the command part of the name). True: taken.
  virtual bool on_command(App& app, const Invocation& call) { (void)app; (void)call; return false; }

  // ---- The top-level document's lifetime ----
  // The web view `webview_label` now shows a new top-level document; what the old document
  // made in the shell belongs to nobody any more. A web view that closes is announced as the
  // window event Destroyed instead.
  virtual void on_document_replaced(App& app, const std::string& webview_label) { (void)app; (void)webview_label; }
};

// The application handle. Cheap to copy; valid for the life of the program.
class App {
 public:
  const Context& context() const;
  const PathResolver& path() const;
  Runtime& runtime() const;
  Backend& backend() const;
  const std::string& bridge_key() const;

  // State registry: one object per type, registered once.
  template <typename T>
  void manage(std::shared_ptr<T> state) const { manage_any(typeid(T), std::move(state)); }
  template <typename T>
  std::shared_ptr<T> state() const { return std::static_pointer_cast<T>(state_any(typeid(T))); }

  // Plug-ins by their registered name.
  Plugin* plugin(std::string_view name) const;
  template <typename T>
  T* plugin_as(std::string_view name) const { return dynamic_cast<T*>(plugin(name)); }

  // Windows.
  Result<Window> create_window(WindowOptions options) const;
  std::optional<Window> window(std::string_view label) const;
  std::vector<Window> windows() const;
  std::vector<Monitor> monitors() const;

  // Menu-bar icon. The returned items are handles to the menu's normal items by id.
  Result<void> create_tray(TrayOptions options) const;
  std::optional<MenuItem> tray_item(std::string_view tray_id, std::string_view item_id) const;
  // Removes the icon `tray_id`; fails when there is none.
  Result<void> remove_tray(std::string_view tray_id) const;
  // Runs `change` with the icon `tray_id` on the main thread and gives its result; fails when
  // there is no such icon.
  Result<void> change_tray(std::string_view tray_id, const std::function<Result<void>(BackendTray&)>& change) const;

  // Application events (listeners run on the main thread; emit from any thread).
  using EventHandler = std::function<void(App&, const json& payload)>;
  uint64_t listen(std::string event, EventHandler handler) const;
  void unlisten(uint64_t id) const;
  void emit(const std::string& event, json payload) const;
  // How many listeners `event` has now. Any thread.
  size_t listener_count(std::string_view event) const;

  // Runs `task` on the main thread (queued). Any thread.
  void post(std::function<void()> task) const;
  // Runs `task` on the main thread and waits for it; runs it at once on the main thread.
  void run_on_main(const std::function<void()>& task) const;
  bool on_main_thread() const;

  // Ends the event loop with `code` (exit hooks run first). Any thread.
  void exit(int code) const;
  // Ends the event loop as for a normal exit, then starts the application again from its
  // bundle and exits 0. Any thread.
  void restart() const;

  // Delivers a page call to the command gate (the backends' transports use this).
  void deliver_page_call(PageCall call) const;

  explicit App(std::shared_ptr<AppImpl> impl) : m_impl(std::move(impl)) {}
  AppImpl& impl() const { return *m_impl; }

  // A handle that does not keep the application alive, for callbacks that the application
  // itself holds (menus it shows, for one): lock() gives the App back while it lives.
  class Weak {
   public:
    std::optional<App> lock() const {
      if (auto impl = m_impl.lock()) return App(std::move(impl));
      return std::nullopt;
    }

   private:
    friend class App;
    std::weak_ptr<AppImpl> m_impl;
  };
  Weak weak() const {
    Weak w;
    w.m_impl = m_impl;
    return w;
  }

 private:
  void manage_any(std::type_index type, std::shared_ptr<void> state) const;
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::shared_ptr<AppImpl> m_impl;
};

using SetupHook = std::function<Result<void>(App&)>;
using WindowEventHook = std::function<void(App&, const Window&, const WindowEvent&)>;
using CommandHandler = std::function<bool(App&, const Invocation&)>;

class Builder {
 public:
  // Draws the per-process bridge key (16 random bytes from the system). When the system
  // supplies none, the process ends with status 101 after one line on standard error.
  explicit Builder(std::unique_ptr<Backend> backend);
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHook hook);
  // Replaces the run time (tests pass one with a virtual clock).
  Builder& runtime(std::shared_ptr<Runtime> runtime);

  // Creates the event loop and managers, installs the default application menu and sets
  // the plug-ins up in registration order.
  Result<App> build(Context context);

 private:
  std::shared_ptr<AppImpl> m_impl;
  std::vector<std::unique_ptr<Plugin>> m_pending;
};

// Runs the event loop of a built application: calls the asset provider's set-up and the
// set-up hook once when the loop is ready ("Failed to setup app: " + error ends the program
// on failure), and returns the exit code when the loop ends.
int run(App& app);

// The operation that App::restart() performs after the event loop has ended: start the
// application anew (the updater service registers it). Without one, restart only exits.
// An error is logged as "failed to restart app: {}"; the process then exits 0 all the same.
using RestartHandler = std::function<Result<void>()>;
void set_restart_handler(RestartHandler handler);

// The default application menu for a product: six submenus (the product, File, Edit, View,
// Window, Help) of predefined items.
std::vector<MenuItemSpec> default_app_menu(const std::string& product_name);

}  // namespace orbit
