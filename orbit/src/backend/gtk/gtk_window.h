// A GTK window with its WebKit web view: the BackendWindow of the GTK backend.
//
// Implements: the window operations of backend.h; the custom schemes of its WindowSpec and
// the page bridge's scheme (bridge.h) with one answer per request; the document-start
// scripts of the top frame (bridge scripts first); navigation decisions through the
// delegate; close requests through the delegate; the application menu bar.
// Does not implement: frames' identities in navigation decisions (see gtk_backend.h), second
// windows opened by pages.
//
// Threading: main thread only. Lifetime: the delegate must outlive the window's widget; after
// WindowDelegate::on_destroyed() the object may still be called (every operation then does
// nothing or reports that the window is gone) and must be destroyed by its owner. Destroying
// the object while the widget lives disconnects every handler first and then destroys the
// widget without calling the delegate.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "menu.h"
#include "scheme_request.h"
#include "orbit/backend.h"
#include "signals.h"

namespace orbit::gtk {

class GtkBackend;

class GtkBackendWindow final : public BackendWindow, public BackendWindowMenus {
 public:
  static Result<std::unique_ptr<GtkBackendWindow>> create(GtkBackend& backend, const WindowSpec& spec,
                                                          WindowDelegate& delegate);
  ~GtkBackendWindow() override;

  void show() override;
  void hide() override;
  void unminimize() override;
  void set_focus() override;
  void close() override;
  Result<void> navigate(const std::string& url) override;
  void set_title(const std::string& title) override;
  void set_size(unsigned width, unsigned height) override;
  void set_position(int x, int y) override;
  void set_maximized(bool maximized) override;
  void set_fullscreen(bool fullscreen) override;
  void set_decorations(bool decorated) override;
  WindowGeometry geometry() const override;
  std::string title() const override;
  std::string url() const override;
  void evaluate_script(const std::string& script, std::function<void(Result<std::string>)> done) override;
  WindowTraits traits() const override;
  void toggle_devtools() override;
  bool devtools_open() const override { return m_devtools_open; }

  // ---- Menus of this window (BackendWindowMenus) ----
  BackendWindowMenus* menus() override { return this; }
  void set_window_menu(std::optional<std::vector<MenuItemSpec>> menu,
                       std::function<void(const std::string& id)> on_item) override;
  Result<void> popup_menu(const std::vector<MenuItemSpec>& menu, std::optional<std::pair<double, double>> at,
                          std::function<void(const std::string& id)> on_item) override;
  // The pop-up menu shown last, for tests; null before the first.
  GtkWidget* popup() const { return m_popup; }

  // Replaces the menu bar with the application menu `menu` (an empty menu removes it),
  // unless the window shows a menu of its own.
  void install_menu(const std::vector<MenuItemSpec>& menu);
  void minimize() override;
  const std::string& label() const { return m_label; }

  // The widgets, for the backend and its tests; null once the window is gone.
  GtkWindow* gtk_window() const { return m_window ? GTK_WINDOW(m_window) : nullptr; }
  WebKitWebView* web_view() const { return m_view; }
  GtkWidget* menu_bar() const { return m_menu_bar; }

  // The scheme handler's entry: a request of this window's web view.
  void handle_scheme_request(WebKitURISchemeRequest* request);

 private:
  GtkBackendWindow(GtkBackend& backend, const WindowSpec& spec, WindowDelegate& delegate);
  Result<void> build(const WindowSpec& spec);
  // The menu bar's natural height; 0 without one.
  int menu_bar_height() const;
  void handle_bridge_request(WebKitURISchemeRequest* request);
  // Hands a read page call to the delegate. Main thread.
  void deliver_page_call(PageCall call, const std::shared_ptr<PendingRequest>& pending,
                         const std::string& allow_origin);
  void on_menu_item(const MenuItemSpec& item);
  void show_menu_bar(const std::vector<MenuItemSpec>& menu);
  // Undoes everything build() connected; the widget is left to the caller.
  void teardown();

  static gboolean on_delete_event(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_configure_event(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_window_state_event(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static gboolean on_focus_in(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_focus_out(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_scale_notify(GObject* widget, GParamSpec* spec, gpointer self);
  static void on_view_allocated(GtkWidget* widget, GdkRectangle* allocation, gpointer self);
  static void on_theme_notify(GObject* settings, GParamSpec* spec, gpointer self);
  static gboolean on_inspector_closed(WebKitWebInspector* inspector, gpointer self);
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                    GtkSelectionData* data, guint info, guint time, gpointer self);
  bool dark_theme() const;

  GtkBackend& m_backend;
  WindowDelegate& m_delegate;
  std::string m_label;
  std::string m_title;
  std::set<std::string> m_schemes;
  GtkWidget* m_window = nullptr;  // a reference of ours while the window lives
  GtkWidget* m_box = nullptr;
  GtkWidget* m_menu_bar = nullptr;
  GtkAccelGroup* m_accel = nullptr;
  WebKitWebView* m_view = nullptr;
  GCancellable* m_cancellable = nullptr;  // cancels script evaluations when the window goes
  Signals m_signals;
  MenuBinder m_menu;
  // The window's own menu bar, when it shows one instead of the application menu.
  bool m_own_menu = false;
  std::function<void(const std::string& id)> m_on_own_item;
  MenuBinder m_popup_binder;
  GtkWidget* m_popup = nullptr;  // our reference
  std::function<void(const std::string& id)> m_on_popup_item;
  int m_x = 0, m_y = 0;
  int m_width = 0, m_height = 0;
  bool m_maximized = false, m_minimized = false, m_fullscreen = false, m_focused = false, m_above = false;
  bool m_devtools_open = false;
  // Top-level documents committed so far: a page call whose body was read off the main
  // thread is delivered only while the document that made it is still the one shown.
  uint64_t m_commits = 0;
  // Expires with the window, for work that comes back to it from another thread.
  std::shared_ptr<int> m_alive = std::make_shared<int>(0);
  bool m_dark = false;
  // A drag over the web view: whether it has entered, and whether a drop is under way.
  bool m_drag_inside = false, m_drag_entered = false, m_dropping = false;
  int m_drag_x = 0, m_drag_y = 0;
  guint m_leave_idle = 0;
  // Key presses handed to the web view first and not yet answered by the page. The engine
  // delivers a press the page did not handle to the window once more; that second delivery
  // is told by these fields, its copy keeps them.
  struct PendingKey {
    guint32 time;
    guint16 keycode;
    guint keyval;
    guint state;
  };
  std::vector<PendingKey> m_pending_keys;
  int m_view_width = 0, m_view_height = 0;

  // ---- A resize under way, and the states that wait for it ----
  static constexpr unsigned kLargestSide = 32767;
  static constexpr guint kSizeWaitMs = 1000;
  void wait_for_size(int width, int height);
  void size_settled();
  std::optional<std::pair<int, int>> m_pending_size;
  guint m_size_deadline = 0;
  bool m_deferred_maximize = false, m_deferred_fullscreen = false;
};

}  // namespace orbit::gtk
