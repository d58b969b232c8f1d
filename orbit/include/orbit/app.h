// The application: builder, handle, windows, menus, the menu-bar icon, plug-ins, state,
// application events.
//
// Threading contract:
// - Builder, build() and App::run() on the main thread.
// - App handle methods may be called from any thread. Window, menu and tray operations
//   called off the main thread are posted to it (getters wait for the answer); before the
//   event loop runs they wait in its queue and run in order once it is ready.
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

// Whom an application event is for, and whom a listener listens to. An event emitted to
// every target (kind Any) reaches every listener of its name; an event emitted to one target
// reaches the listeners on that target and the listeners on every target, and no other.
// A window and its web view share one label: a listener on the window "main" hears what is
// sent to the window or to the window with its web view, a listener on the web view what is
// sent to the web view or to both, and AnyLabel stands for all three kinds of that label.
struct EventTarget {
  enum class Kind { Any, AnyLabel, App, Window, Webview, WebviewWindow };
  Kind kind = Kind::Any;
  std::string label;  // empty for Any and App

  static EventTarget any() { return {}; }
  static EventTarget window(std::string label) { return {Kind::Window, std::move(label)}; }
  static EventTarget webview(std::string label) { return {Kind::Webview, std::move(label)}; }
  static EventTarget webview_window(std::string label) { return {Kind::WebviewWindow, std::move(label)}; }
  // Whether an event emitted to this target reaches a listener on `listener`.
  bool reaches(const EventTarget& listener) const;
  bool operator==(const EventTarget&) const = default;
};

// The names of the events that the platform emits to the pages of a window, each to the
// target of that window with its web view (EventTarget::webview_window). Payloads are in
// physical pixels: resize the web view's size {width, height}; move the window's outer
// position {x, y}; scale-change {scaleFactor, size}; theme-changed "light" or "dark";
// focus, blur, close-requested and destroyed null; drag-enter and drag-drop {paths,
// position}, drag-over {position}, drag-leave null, the position relative to the web view.
namespace window_events {
inline constexpr std::string_view kResized = "orbit://resize";
inline constexpr std::string_view kMoved = "orbit://move";
inline constexpr std::string_view kCloseRequested = "orbit://close-requested";
inline constexpr std::string_view kDestroyed = "orbit://destroyed";
inline constexpr std::string_view kFocus = "orbit://focus";
inline constexpr std::string_view kBlur = "orbit://blur";
inline constexpr std::string_view kScaleChanged = "orbit://scale-change";
inline constexpr std::string_view kThemeChanged = "orbit://theme-changed";
inline constexpr std::string_view kDragEnter = "orbit://drag-enter";
inline constexpr std::string_view kDragOver = "orbit://drag-over";
inline constexpr std::string_view kDragDrop = "orbit://drag-drop";
inline constexpr std::string_view kDragLeave = "orbit://drag-leave";
}  // namespace window_events

// A web view's top-level document that went away: replaced by a newly committed document,
// or closed with its web view. Everything kept for that document (listeners, resource
// handles) belongs to nobody any more.
struct DocumentGone {
  std::string webview_label;
  std::string window_label;
  uint64_t document = 0;  // the id that Invocation::document() gave the document's calls
  bool webview_closed = false;
};

// A handle to a window. Copyable; operations on a window that is gone do nothing.
class Window {
 public:
  const std::string& label() const { return m_label; }
  void show() const;
  void hide() const;
  void unminimize() const;
  void minimize() const;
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
  // What pages may ask about the window and its web view; a window that is gone gives the
  // defaults.
  WindowTraits traits() const;
  void toggle_devtools() const;
  bool devtools_open() const;
  // The id of the web view's current top-level document (0 before the first, or when the
  // window is gone).
  uint64_t document() const;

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
  // While the application is built, in registration order. An error fails the build. The
  // backend is made after every plug-in's set-up (see Builder::build): a set-up may post
  // tasks, which run once the event loop is ready, but must not use App::backend() or make
  // windows or icons (the set-up hook does that, in the loop).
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
  // A web view's top-level document went away, replaced by the next one or closed with its
  // web view (`gone.webview_closed`): what it made in the shell belongs to nobody any more.
  // Called for every plug-in, in registration order, before the next document's first page
  // call is routed. A web view that closes is also announced as the window event Destroyed.
  virtual void on_document_gone(App& app, const DocumentGone& gone) { (void)app; (void)gone; }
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
  // The pointer's place on the screen, in logical units.
  std::optional<std::pair<int, int>> cursor_position() const;

  // Menu-bar icon. The returned items are handles to the menu's normal items by id.
  Result<void> create_tray(TrayOptions options) const;
  std::optional<MenuItem> tray_item(std::string_view tray_id, std::string_view item_id) const;
  // Removes the icon `tray_id`; fails when there is none.
  Result<void> remove_tray(std::string_view tray_id) const;
  // Runs `change` with the icon `tray_id` on the main thread and gives its result; fails when
  // there is no such icon.
  Result<void> change_tray(std::string_view tray_id, const std::function<Result<void>(BackendTray&)>& change) const;

  // Application events (listeners run on the main thread; emit from any thread).
  // listen() listens on every target; listen_on() on one (see EventTarget). emit() sends to
  // every target, emit_to() to one.
  using EventHandler = std::function<void(App&, const json& payload)>;
  uint64_t listen(std::string event, EventHandler handler) const;
  uint64_t listen_on(EventTarget target, std::string event, EventHandler handler) const;
  void unlisten(uint64_t id) const;
  void emit(const std::string& event, json payload) const;
  void emit_to(const EventTarget& target, const std::string& event, json payload) const;
  // How many application event listeners exist, of pages and of the program alike.
  size_t listener_count() const;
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
  // The backend is either made already or made by `make_backend` in build(). First of all,
  // standard input, output and error that the process was started without are opened on
  // /dev/null, so that no file of the program takes their numbers.
  explicit Builder(std::unique_ptr<Backend> backend);
  explicit Builder(BackendFactory make_backend);
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHook hook);
  // Replaces the run time (tests pass one with a virtual clock).
  Builder& runtime(std::shared_ptr<Runtime> runtime);

  // Creates the managers, chooses the default application menu, sets the plug-ins up in
  // registration order and then makes the backend (the event loop), which gets the menu; the
  // tasks posted before are handed to it in order. A plug-in that ends the process in its
  // set-up (the single-instance service in a second launch) therefore ends it before the
  // backend is made. A factory's error fails the build.
  Result<App> build(Context context);

 private:
  std::shared_ptr<AppImpl> m_impl;
  std::vector<std::unique_ptr<Plugin>> m_pending;
  BackendFactory m_make_backend;
};

// Runs the event loop of a built application: calls the asset provider's set-up and the
// set-up hook once when the loop is ready, before any task queued while the application was
// built ("Failed to setup app: " + error ends the program with status 101 on failure), and
// returns the exit code when the loop ends.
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
