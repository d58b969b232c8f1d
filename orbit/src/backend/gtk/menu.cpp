#include "menu.h"

#include <exception>

#include "orbit/log.h"

namespace orbit::gtk {

namespace {

constexpr std::string_view kTarget = "orbit::backend::gtk";

struct Accelerator {
  guint key = 0;
  GdkModifierType modifiers = static_cast<GdkModifierType>(0);
};

// The accelerators that GTK applications use for these actions. Hide, Hide Others, About,
// Services and Zoom have none on this platform.
Accelerator accelerator_for(MenuAction action) {
  auto ctrl = GDK_CONTROL_MASK;
  auto ctrl_shift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  switch (action) {
    case MenuAction::Quit: return {GDK_KEY_q, ctrl};
    case MenuAction::CloseWindow: return {GDK_KEY_w, ctrl};
    case MenuAction::Undo: return {GDK_KEY_z, ctrl};
    case MenuAction::Redo: return {GDK_KEY_z, ctrl_shift};
    case MenuAction::Cut: return {GDK_KEY_x, ctrl};
    case MenuAction::Copy: return {GDK_KEY_c, ctrl};
    case MenuAction::Paste: return {GDK_KEY_v, ctrl};
    case MenuAction::SelectAll: return {GDK_KEY_a, ctrl};
    case MenuAction::ToggleFullScreen: return {GDK_KEY_F11, static_cast<GdkModifierType>(0)};
    case MenuAction::Minimize: return {GDK_KEY_m, ctrl};
    default: return {};
  }
}

}  // namespace

std::string default_label(MenuAction action) {
  switch (action) {
    case MenuAction::None: return "";
    case MenuAction::About: return "About";
    case MenuAction::Services: return "Services";
    case MenuAction::Hide: return "Hide";
    case MenuAction::HideOthers: return "Hide Others";
    case MenuAction::Quit: return "Quit";
    case MenuAction::CloseWindow: return "Close Window";
    case MenuAction::Undo: return "Undo";
    case MenuAction::Redo: return "Redo";
    case MenuAction::Cut: return "Cut";
    case MenuAction::Copy: return "Copy";
    case MenuAction::Paste: return "Paste";
    case MenuAction::SelectAll: return "Select All";
    case MenuAction::ToggleFullScreen: return "Toggle Full Screen";
    case MenuAction::Minimize: return "Minimize";
    case MenuAction::Zoom: return "Zoom";
  }
  return "";
}

GtkWidget* MenuBinder::build_menu_bar(const std::vector<MenuItemSpec>& items, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  fill(GTK_MENU_SHELL(bar), items, accel);
  return bar;
}

GtkWidget* MenuBinder::build_menu(const std::vector<MenuItemSpec>& items) {
  GtkWidget* menu = gtk_menu_new();
  fill(GTK_MENU_SHELL(menu), items, nullptr);
  return menu;
}

GtkMenuItem* MenuBinder::item(const std::string& id) const {
  auto it = m_items.find(id);
  return it == m_items.end() ? nullptr : it->second;
}

void MenuBinder::reset() {
  m_signals.disconnect_all();
  m_bindings.clear();
  m_items.clear();
  m_used_accels.clear();
}

void MenuBinder::fill(GtkMenuShell* shell, const std::vector<MenuItemSpec>& items, GtkAccelGroup* accel) {
  for (const auto& spec : items) {
    GtkWidget* widget = make_item(spec, accel);
    if (widget) gtk_menu_shell_append(shell, widget);
  }
}

GtkWidget* MenuBinder::make_item(const MenuItemSpec& spec, GtkAccelGroup* accel) {
  using Kind = MenuItemSpec::Kind;
  if (spec.kind == Kind::Separator) return gtk_separator_menu_item_new();

  std::string text = spec.text;
  if (text.empty() && spec.kind == Kind::Predefined) text = default_label(spec.action);
  GtkWidget* widget = gtk_menu_item_new_with_label(text.c_str());
  gtk_widget_set_sensitive(widget, spec.enabled);

  if (spec.kind == Kind::Submenu) {
    GtkWidget* submenu = gtk_menu_new();
    if (accel) gtk_menu_set_accel_group(GTK_MENU(submenu), accel);
    fill(GTK_MENU_SHELL(submenu), spec.children, accel);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
    return widget;
  }

  // Services has no counterpart outside macOS; it is shown, as the menu lists it, but greyed.
  if (spec.kind == Kind::Predefined && spec.action == MenuAction::Services) gtk_widget_set_sensitive(widget, FALSE);

  if (spec.kind == Kind::Predefined && accel) {
    Accelerator a = accelerator_for(spec.action);
    if (a.key != 0 && m_used_accels.insert({a.key, static_cast<int>(a.modifiers)}).second)
      gtk_widget_add_accelerator(widget, "activate", accel, a.key, a.modifiers, GTK_ACCEL_VISIBLE);
  }

  Binding binding{this, spec};
  binding.spec.children.clear();
  m_bindings.push_back(std::move(binding));
  m_signals.connect(widget, "activate", G_CALLBACK(on_activate), &m_bindings.back());
  if (spec.kind == Kind::Normal && !spec.id.empty()) m_items[spec.id] = GTK_MENU_ITEM(widget);
  return widget;
}

void MenuBinder::on_activate(GtkMenuItem*, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  // Copies: the handler may rebuild the menu, which frees the binding.
  MenuItemSpec spec = binding->spec;
  Handler handler = binding->self->m_handler;
  try {
    if (handler) handler(spec);
  } catch (const std::exception& e) {
    log::error(kTarget, "a menu item's handler failed: {}", e.what());
  } catch (...) {
    log::error(kTarget, "a menu item's handler failed");
  }
}

}  // namespace orbit::gtk
