// The one backend interface: windows with their web view, menus, the menu-bar icon,
// notifications, the opener and the event loop. The core and the services talk to the
// system only through it. Backends live in orbit/src/backend/<name>; toolkit headers never
// appear outside their folder.
//
// Threading contract: every method runs on the main (event-loop) thread, except post(),
// show_notification(), open_external() and run_privileged(), which any thread may call.
// The backend calls WindowDelegate and the menu handlers on the main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbit/assets.h"
#include "orbit/image.h"
#include "orbit/ipc.h"
#include "orbit/result.h"

namespace orbit {

class BackendWindowMenus;

struct BackendCapabilities {
  bool runs_javascript = false;   // pages run scripts (a real web engine)
  bool real_windows = false;      // windows appear on a display
};

// A rectangle on the screen, in logical units.
struct ScreenRect {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};

struct Monitor {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
  double scale = 1.0;
  // The model name that the monitor reports; empty when it reports none.
  std::string name{};
  // The part of the monitor that windows may use, without panels and docks; a rectangle
  // without area stands for the whole monitor.
  ScreenRect work_area{};
  // The monitor that the system calls its primary one.
  bool primary = false;

  // The work area, or the whole monitor when none is known.
  ScreenRect usable_area() const {
    if (work_area.width > 0 && work_area.height > 0) return work_area;
    return {x, y, width, height};
  }
};

// A window's state as the window-state service records it (logical units).
struct WindowGeometry {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
  bool maximized = false, minimized = false, visible = true, decorated = true, fullscreen = false,
       focused = false;
};

struct WebRequest {
  std::string url;
  std::string method = "GET";
  std::vector<HttpHeader> headers;
  std::vector<uint8_t> body;
  const std::string* header(std::string_view name) const;  // case-insensitive
};
// Answers one scheme request. Must be called exactly once, on any thread.
using WebResponder = std::function<void(AssetResponse)>;

struct WindowSpec {
  std::string label;
  std::string url;  // absolute start address
  std::string title;
  double width = 800, height = 600;
  std::optional<std::pair<double, double>> min_size;
  bool visible = true, focused = true, resizable = true, decorations = true;
  // Document-start scripts of the top-level frame, in order. Frames get none.
  std::vector<std::string> document_start_scripts;
  // Custom URL schemes whose requests go to WindowDelegate::on_scheme_request.
  std::vector<std::string> schemes;
  Image icon;
  // The per-process bridge key. The backend injects its own bridge scripts (the flag that
  // the page runs in the shell, the internal page object with the command call, callbacks
  // and events, carrying this key) before every script above.
  std::string bridge_key;
  // The bridge pattern's name, which the internal page object tells each page.
  std::string bridge_pattern = "brownfield";
};

// A drag over a window's web view, as the page API reports it.
struct DragDropEvent {
  enum class Kind { Enter, Over, Drop, Leave } kind = Kind::Enter;
  std::vector<std::string> paths;
  int x = 0, y = 0;
};

// What pages may ask about a window beyond its geometry.
struct WindowTraits {
  // The whole window: the window manager's frame, the menu bar and the web view.
  ScreenRect outer;
  // The web view's area.
  ScreenRect inner;
  // The web view's place inside the window, from the top-left corner of the window's
  // content (without the window manager's frame).
  int webview_x = 0, webview_y = 0;
  // Physical pixels per logical unit on the window's monitor.
  double scale = 1.0;
  bool resizable = true, maximizable = true, minimizable = true, closable = true, enabled = true,
       always_on_top = false;
  bool dark_theme = false;
};

class WindowDelegate {
 public:
  virtual ~WindowDelegate() = default;
  // Every navigation and new-window request of any frame, before it starts. False cancels.
  virtual bool on_navigation(const std::string& url, bool main_frame) = 0;
  virtual void on_scheme_request(const std::string& scheme, WebRequest request, WebResponder respond) = 0;
  // A close request (window manager, "Close Window"). Set `prevent` to keep the window.
  virtual void on_close_requested(bool& prevent) = 0;
  virtual void on_moved(int x, int y) = 0;
  virtual void on_resized(unsigned width, unsigned height) = 0;
  virtual void on_focus_changed(bool focused) = 0;
  // The window is gone; no call follows.
  virtual void on_destroyed() = 0;
  // A page call that arrived over the backend's bridge transport. The backend fills the
  // calling address from what the web engine reports (the request's Origin header), never
  // from a value that the page's script supplies.
  virtual void on_page_call(PageCall call) = 0;
  // A document finished loading in the top frame.
  virtual void on_page_loaded(const std::string& url) { (void)url; }

  // ---- Documents of the web view --------------------------------------------------------
  // A new top-level document was committed in the web view: the document before it, if any,
  // is gone, with every script object it held. Same-document navigations (fragments, the
  // history API) are not reported. The backend reports a commit before any page call of the
  // new document reaches on_page_call(), and every call of the old document before it.
  virtual void on_document_committed(const std::string& url) { (void)url; }

  // ---- Page-facing window events ----------------------------------------------------------
  // The scale factor of the monitor that shows the window changed.
  virtual void on_scale_changed(double scale) { (void)scale; }
  // The system's theme changed between light and dark.
  virtual void on_theme_changed(bool dark) { (void)dark; }
  // Something is dragged over the web view or dropped on it. `position` is relative to the
  // web view's top-left corner, in logical units; `paths` holds the local files of the drag,
  // known for Enter and Drop only.
  virtual void on_drag_drop(const DragDropEvent& event) { (void)event; }
};

class BackendWindow {
 public:
  virtual ~BackendWindow() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void minimize() = 0;
  virtual void set_focus() = 0;
  virtual void close() = 0;  // destroys the window without a close request
  virtual Result<void> navigate(const std::string& url) = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void set_size(unsigned width, unsigned height) = 0;
  virtual void set_position(int x, int y) = 0;
  virtual void set_maximized(bool maximized) = 0;
  virtual void set_fullscreen(bool fullscreen) = 0;
  virtual void set_decorations(bool decorated) = 0;
  virtual WindowGeometry geometry() const = 0;
  virtual std::string title() const = 0;
  virtual std::string url() const = 0;
  // Runs a script in the top frame; the result (JSON text) or an error arrives later.
  virtual void evaluate_script(const std::string& script, std::function<void(Result<std::string>)> done) = 0;

  // ---- Page API of windows and web views ------------------------------------------------
  virtual WindowTraits traits() const = 0;
  // Opens the web view's inspector when it is closed and closes it when it is open.
  virtual void toggle_devtools() = 0;
  virtual bool devtools_open() const = 0;
  // ---- Menus of this window (see BackendWindowMenus) ----
  // Null when the backend shows no menus of its own per window.
  virtual BackendWindowMenus* menus() { return nullptr; }
};

// Predefined menu items carry the system's standard action and shortcut.
enum class MenuAction {
  None, About, Services, Hide, HideOthers, Quit, CloseWindow, Undo, Redo, Cut, Copy, Paste,
  SelectAll, ToggleFullScreen, Minimize, Zoom
};

struct MenuItemSpec {
  enum class Kind { Normal, Separator, Predefined, Submenu } kind = Kind::Normal;
  std::string id;
  std::string text;
  bool enabled = true;
  MenuAction action = MenuAction::None;
  std::vector<MenuItemSpec> children;  // for submenus

  // ---- Items that pages build (normal items only) ----
  // A check item shows `checked` and flips it when activated.
  bool checkable = false;
  bool checked = false;
  // Modifiers and a key joined by "+", each modifier one of "Ctrl", "Alt", "Shift" and
  // "Super" (in that order), the key a letter, a digit or a key name such as "F5"; empty:
  // none. Pages' accelerators are checked and written this way before they get here.
  std::string accelerator;
  // Shown before the text when it has pixels.
  Image icon;
};

// Menus that the core hands to one window: a menu bar of its own in place of the
// application menu, and menus popped up over the web view. Predefined items keep their
// standard actions; the ids of activated normal items reach `on_item`, on the main thread.
// Ownership: the window owns the widgets it builds from the descriptions and drops them, with
// their handlers, when it is replaced, closes or goes away. Main thread only.
class BackendWindowMenus {
 public:
  virtual ~BackendWindowMenus() = default;
  // Replaces the window's menu bar with `menu` (an empty menu shows no bar); nullopt brings
  // the application menu back.
  virtual void set_window_menu(std::optional<std::vector<MenuItemSpec>> menu,
                               std::function<void(const std::string& id)> on_item) = 0;
  // Pops `menu` up at `x`, `y` (logical units, relative to the web view's top-left corner),
  // or at the pointer when no position is given. Fails when the window cannot show it.
  virtual Result<void> popup_menu(const std::vector<MenuItemSpec>& menu, std::optional<std::pair<double, double>> at,
                                  std::function<void(const std::string& id)> on_item) = 0;
};

struct TraySpec {
  std::string id;
  Image icon;
  bool icon_is_template = false;
  bool menu_on_left_click = true;
  std::vector<MenuItemSpec> menu;
};

class BackendTray {
 public:
  virtual ~BackendTray() = default;
  virtual Result<void> set_item_text(const std::string& item_id, const std::string& text) = 0;

  // ---- Changes of a whole icon (the ones that pages make) ----
  // The picture; fails when its pixels do not match its size.
  virtual Result<void> set_icon(const Image& icon, bool is_template) = 0;
  // Replaces the menu; activated normal items still reach the creation's `on_item`.
  virtual Result<void> set_menu(const std::vector<MenuItemSpec>& menu) = 0;
  // The text that the system's panel shows on hovering or reading the icon; empty: none.
  virtual void set_tooltip(const std::string& tooltip) = 0;
  // The text shown beside the icon; empty: none.
  virtual void set_title(const std::string& title) = 0;
  virtual void set_visible(bool visible) = 0;
  virtual void set_menu_on_left_click(bool on_left_click) = 0;
  // Whether a panel of the desktop shows the icon. A backend that cannot tell says yes.
  virtual bool shown_by_host() const { return true; }
};

struct NotificationSpec {
  std::string app_identifier;  // sender
  std::string title;
  std::string body;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual BackendCapabilities capabilities() const = 0;

  // Runs the event loop on the calling (main) thread; calls `ready` once when it runs,
  // before any task that was posted before run() (every backend keeps this order: the core
  // runs the set-up hook in `ready`, and tasks queued during the build rely on it). Returns
  // the exit code given to quit().
  virtual int run(std::function<void()> ready) = 0;
  virtual void quit(int code) = 0;
  // From now on the signals by which a session's logout, a terminal or a service manager
  // ask a program to end (SIGTERM, SIGINT, SIGHUP) no longer end the process on the spot:
  // each one calls `on_signal` on the main thread while the loop runs, so that the program
  // can take its own way out. The previous dispositions come back when the backend goes.
  // Main thread; called once, before run().
  virtual void watch_exit_signals(std::function<void()> on_signal) = 0;
  // Queues `task` to run on the main thread. Any thread.
  virtual void post(std::function<void()> task) = 0;

  virtual Result<std::unique_ptr<BackendWindow>> create_window(const WindowSpec& spec, WindowDelegate& delegate) = 0;
  virtual std::vector<Monitor> monitors() = 0;

  // The application menu; `on_action` receives predefined actions that reach the core
  // (CloseWindow, Quit), `on_item` the ids of normal items. A backend that can send the
  // close request of the window whose menu was used itself (as its close button does) does
  // so and does not pass CloseWindow on.
  virtual void set_app_menu(const std::vector<MenuItemSpec>& menu, std::function<void(MenuAction)> on_action) = 0;
  virtual Result<std::unique_ptr<BackendTray>> create_tray(const TraySpec& spec,
                                                           std::function<void(const std::string& id)> on_item) = 0;

  // Any thread. Delivery is the system's; the result says only whether it was handed over.
  virtual Result<void> show_notification(const NotificationSpec& spec) = 0;
  // Any thread. Hands an address or a folder to the system's default handler, detached.
  virtual Result<void> open_external(const std::string& target) = 0;
  // Any thread. Runs one shell command with administrator rights after asking the user.
  virtual Result<void> run_privileged(const std::string& shell_command) = 0;

  // ---- Page API --------------------------------------------------------------------------
  // The pointer's place on the screen, in logical units; nothing when the system does not say.
  virtual std::optional<std::pair<int, int>> cursor_position() = 0;
};

// Makes a backend when the application is built (Builder::build calls it once, on the main
// thread, after the plug-ins' set-up). An error fails the build.
using BackendFactory = std::function<Result<std::unique_ptr<Backend>>()>;

// Both implemented by the backend library that the program links: the headless backend for
// test programs; the GTK backend for programs that link it directly (its own tests); and, for
// the program that users run, the loader of the GTK backend module, which has only
// default_backend(): its factory loads the module from beside the executable (or from
// lib/<program name> of the prefix whose bin holds it) when it is called, so that a launch
// which ends before (a second launch handing over) never loads GTK or WebKitGTK.
std::unique_ptr<Backend> make_default_backend();
BackendFactory default_backend();

}  // namespace orbit
