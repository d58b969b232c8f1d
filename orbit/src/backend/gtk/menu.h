// GTK menus built from the backend's menu descriptions: the application's menu bar with the
// standard accelerators, and the plain menus of menu-bar icons.
//
// Main thread only. A MenuBinder owns the connections of the menus it built; destroy (or
// reset) it before the widgets go, and no activation ever reaches a destroyed owner.
#pragma once

#include <gtk/gtk.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "orbit/backend.h"
#include "signals.h"

namespace orbit::gtk {

// The label a predefined item shows when its description carries no text.
std::string default_label(MenuAction action);

class MenuBinder {
 public:
  // Receives every activated item (normal and predefined), on the main thread.
  using Handler = std::function<void(const MenuItemSpec& item)>;

  explicit MenuBinder(Handler handler) : m_handler(std::move(handler)) {}
  MenuBinder(const MenuBinder&) = delete;
  MenuBinder& operator=(const MenuBinder&) = delete;

  // A menu bar of the top-level submenus; predefined items get their standard accelerators
  // in `accel` (the first item of each accelerator wins). Returns a floating widget.
  GtkWidget* build_menu_bar(const std::vector<MenuItemSpec>& items, GtkAccelGroup* accel);
  // A menu of `items` without accelerators. Returns a floating widget.
  GtkWidget* build_menu(const std::vector<MenuItemSpec>& items);

  // The widget of the normal item `id`, or null.
  GtkMenuItem* item(const std::string& id) const;
  // Disconnects every activation handler and forgets the widgets.
  void reset();

 private:
  struct Binding {
    MenuBinder* self;
    MenuItemSpec spec;  // without children
  };
  void fill(GtkMenuShell* shell, const std::vector<MenuItemSpec>& items, GtkAccelGroup* accel);
  GtkWidget* make_item(const MenuItemSpec& spec, GtkAccelGroup* accel);
  static void on_activate(GtkMenuItem* item, gpointer data);

  Handler m_handler;
  Signals m_signals;
  std::deque<Binding> m_bindings;  // stable addresses for the handlers' data
  std::map<std::string, GtkMenuItem*> m_items;
  std::set<std::pair<guint, int>> m_used_accels;
};

}  // namespace orbit::gtk
