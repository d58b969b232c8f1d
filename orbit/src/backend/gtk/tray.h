// A menu-bar icon: an AppIndicator (libayatana-appindicator3) with a GtkMenu.
//
// Implements: the icon (written as a PNG file into a private folder of the user's runtime
// directory, removed again with the icon; a new picture gets a new file name, as panels keep
// pictures by name), the menu with normal, check and icon items, separators, submenus and
// predefined items, replaced whole by set_menu(); the ids of activated normal items reach
// `on_item`; set_item_text() changes a label; the tooltip as the item's title (the text
// panels show on hovering or reading it), the title as the label beside the icon, and the
// visibility as the item's status (active or passive).
// The icon is published on the session bus only after the first window's first load (see
// GtkBackend::after_first_load); changes made before then are kept and shown by it.
// A template picture is drawn in the colour that reads on the theme's panels, light on a dark
// theme and black on a light one, and drawn again when the theme changes. shown_by_host()
// tells whether a status-icon host has registered on the session bus.
// When no private folder for the picture can be made (runtime, cache and temporary
// directories), the icon has no picture and the program goes on; the folder is removed
// with the icon and when the event loop ends.
// Does not implement: `menu_on_left_click` = false (AppIndicator always opens the menu); it is
// kept and ignored.
//
// Threading: main thread only. The backend must outlive the tray.
#pragma once

#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <memory>
#include <string>

#include "menu.h"
#include "signals.h"
#include "orbit/backend.h"

namespace orbit::gtk {

class GtkBackend;

class GtkTray final : public BackendTray {
 public:
  static Result<std::unique_ptr<GtkTray>> create(GtkBackend& backend, const TraySpec& spec,
                                                 std::function<void(const std::string& id)> on_item);
  ~GtkTray() override;

  Result<void> set_item_text(const std::string& item_id, const std::string& text) override;
  Result<void> set_icon(const Image& icon, bool is_template) override;
  Result<void> set_menu(const std::vector<MenuItemSpec>& menu) override;
  void set_tooltip(const std::string& tooltip) override;
  void set_title(const std::string& title) override;
  void set_visible(bool visible) override;
  void set_menu_on_left_click(bool on_left_click) override;
  bool shown_by_host() const override;
  // Removes the picture and its folder; the icon shows no picture after this.
  void remove_files();

  // For tests.
  GtkMenu* menu() const { return m_menu ? GTK_MENU(m_menu) : nullptr; }
  GtkMenuItem* item(const std::string& id) const { return m_binder.item(id); }
  const std::string& icon_path() const { return m_icon_path; }
  AppIndicator* indicator() const { return m_indicator; }  // null until published

 private:
  GtkTray(GtkBackend& backend, std::function<void(const std::string& id)> on_item);
  void on_menu_item(const MenuItemSpec& item);
  // Creates the indicator with everything set so far; once.
  void publish();
  // Follows the status-icon host's registry on the session bus.
  void watch_host();
  static void on_theme_notify(GObject*, GParamSpec*, gpointer self);

  GtkBackend& m_backend;
  std::function<void(const std::string& id)> m_on_item;
  MenuBinder m_binder;
  AppIndicator* m_indicator = nullptr;
  GtkWidget* m_menu = nullptr;  // our reference
  std::string m_folder;
  std::string m_icon_path;
  unsigned m_icon_serial = 0;
  std::string m_indicator_id;
  std::string m_icon_name;  // the picture's file name without ".png"
  Image m_icon;              // as given: a template picture is coloured for the theme
  bool m_icon_is_template = false;
  GDBusProxy* m_watcher = nullptr;  // ours; null without a session bus
  GCancellable* m_watch_cancel = nullptr;
  bool m_watch_done = false;
  Signals m_signals;
  std::string m_tooltip;
  std::string m_title;
  bool m_visible = true;
  // Expires with the tray, so that a publication still waiting never reaches a gone tray.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace orbit::gtk
