// A menu-bar icon: an AppIndicator (libayatana-appindicator3) with a GtkMenu.
//
// Implements: the icon (written as a PNG file into a private folder of the user's runtime
// directory, removed again with the icon), the menu with normal items, separators,
// submenus and predefined items; the ids of activated normal items reach `on_item`;
// set_item_text() changes a label.
// Does not implement: template icons and `menu_on_left_click` = false (AppIndicator always
// opens the menu).
//
// Threading: main thread only. The backend must outlive the tray.
#pragma once

#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <memory>
#include <string>

#include "menu.h"
#include "orbit/backend.h"

namespace orbit::gtk {

class GtkBackend;

class GtkTray final : public BackendTray {
 public:
  static Result<std::unique_ptr<GtkTray>> create(GtkBackend& backend, const TraySpec& spec,
                                                 std::function<void(const std::string& id)> on_item);
  ~GtkTray() override;

  Result<void> set_item_text(const std::string& item_id, const std::string& text) override;

  // For tests.
  GtkMenu* menu() const { return m_menu ? GTK_MENU(m_menu) : nullptr; }
  GtkMenuItem* item(const std::string& id) const { return m_binder.item(id); }
  const std::string& icon_path() const { return m_icon_path; }

 private:
  GtkTray(GtkBackend& backend, std::function<void(const std::string& id)> on_item);
  void on_menu_item(const MenuItemSpec& item);

  GtkBackend& m_backend;
  std::function<void(const std::string& id)> m_on_item;
  MenuBinder m_binder;
  AppIndicator* m_indicator = nullptr;
  GtkWidget* m_menu = nullptr;  // our reference
  std::string m_folder;
  std::string m_icon_path;
};

}  // namespace orbit::gtk
