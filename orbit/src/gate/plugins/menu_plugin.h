// The menu plug-in: menus and their items that pages build, held as resources, shown as a
// window's menu bar, as the menu bar of every window (the application menu), as a pop-up
// menu or as the menu of a menu-bar icon that a page made (tray_plugin.h).
//
// The shell keeps each page menu as a tree of nodes and hands the backend a description of
// it wherever it is shown; every change of a node shows again where its tree is shown. A
// click on a page's item reaches the page that made the item, through the channel that the
// item (or the menu it was made inside) was made with, and as the application event
// "orbit://menu-event" with the item's id. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orbit/backend.h"
#include "resources.h"

namespace orbit {

enum class MenuNodeKind { Menu, Submenu, MenuItem, Check, Icon, Predefined };

class MenuNode final : public Resource {
 public:
  std::string_view what() const override;

  MenuNodeKind kind = MenuNodeKind::MenuItem;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;  // as MenuItemSpec writes it
  Image icon;
  bool separator = false;   // a predefined separator
  MenuAction action = MenuAction::None;
  std::vector<std::shared_ptr<MenuNode>> items;
  std::optional<PageChannel> handler;
  // The macOS application-menu roles: recorded; this platform has no such roles to give.
  bool windows_menu_role = false, help_menu_role = false;
};

// Where page menus are shown, so that a change shows again there. Shared by the menu and
// tray plug-ins.
class MenuDisplays {
 public:
  // Turns a menu into the backend's descriptions and the handler that takes the clicks of
  // its normal items.
  struct Rendered {
    std::vector<MenuItemSpec> items;
    std::function<void(const std::string& id)> on_item;
  };
  Rendered render(App& app, const std::shared_ptr<MenuNode>& root) const;

  // `show` shows the current state of `root` again; it runs after every change inside
  // `root`'s tree until the display is removed (the caller shows it the first time). A later
  // display under the same key replaces the earlier one.
  void add(const std::string& key, const std::string& webview, std::shared_ptr<MenuNode> root,
           std::function<Result<void>()> show);
  void remove(const std::string& key);
  // Removes the displays of `webview` and gives their keys.
  std::vector<std::string> remove_webview(const std::string& webview);
  void changed(const MenuNode& node);

 private:
  struct Display {
    std::string webview;
    std::shared_ptr<MenuNode> root;
    std::function<Result<void>()> show;
  };
  std::map<std::string, Display> m_displays;
};

// Checks a page's accelerator ("CmdOrCtrl+Shift+Q") and writes it as MenuItemSpec wants it
// ("Ctrl+Shift+Q"); empty stays empty. Fails with "invalid accelerator `{}`: {}".
Result<std::string> normalize_accelerator(std::string_view text);

std::unique_ptr<Plugin> make_menu_plugin(std::shared_ptr<ResourceTable> table, std::shared_ptr<MenuDisplays> displays);

// The tuple by which the page names an existing node: [rid, id, kind].
json menu_tuple(ResourceTable& table, const std::string& webview, const std::shared_ptr<MenuNode>& node);
// The node that a [rid, kind] argument names.
Result<std::shared_ptr<MenuNode>> read_menu_ref(const CommandArgs& args, std::string_view key, const json& value,
                                                const ResourceTable& table, const std::string& webview);

}  // namespace orbit
