/*
 * Turns menu descriptions into GTK 3 menu widgets and sends their activations to one handler. fill
 * walks a list and make_item builds each widget, recursing through fill for submenus. Each normal
 * or predefined item gets a Binding in the deque m_bindings, and that Binding's address is the
 * signal data from which on_activate reaches the spec and the binder. m_items maps ids of normal
 * items to their widgets, and m_used_accels records the key and modifier pairs already given out,
 * so the first item to claim one keeps it. reset disconnects the signals before it clears the
 * bindings they point into.
 */
#include "menu.h"

#include <exception>

#include "orbit/log.h"
#include "pixbuf.h"

namespace orbit::gtk {

namespace {

constexpr std::string_view kTarget = "orbit::backend::gtk";

// A key of 0 means no accelerator; make_item adds none for it.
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
    // Any other action, including None, gets key 0.
    default: return {};
  }
}

// A page item's accelerator as menu descriptions write it ("Ctrl+Shift+Q", see backend.h),
// in GTK's terms; a key GTK does not know gives none.
Accelerator parse_accelerator(const std::string& text) {
  if (text.empty()) return {};
  // Maps the modifier names of a description to GTK's accelerator syntax.
  static const std::pair<std::string_view, std::string_view> kModifiers[] = {
      {"Ctrl", "<Control>"}, {"Alt", "<Alt>"}, {"Shift", "<Shift>"}, {"Super", "<Super>"}};
  static const std::pair<std::string_view, std::string_view> kKeys[] = {
      {"Space", "space"}, {"Enter", "Return"}, {"Backspace", "BackSpace"}, {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"}, {"Plus", "plus"}, {"Minus", "minus"}, {"Comma", "comma"}, {"Period", "period"}};
  std::string gtk_text;
  std::string_view rest(text);
  // Each segment before a '+' is compared with the modifier names, and a segment matching none
  // adds nothing. For "Ctrl+Shift+Q", gtk_text becomes "<Control><Shift>" and rest ends as "Q".
  for (size_t plus; (plus = rest.find('+')) != std::string_view::npos; rest.remove_prefix(plus + 1))
    for (const auto& [name, gtk] : kModifiers)
      if (rest.substr(0, plus) == name) gtk_text += gtk;
  std::string key(rest);
  for (const auto& [name, gtk] : kKeys)
    if (key == name) key = gtk;
  // A single character is lowercased, so "Q" becomes "q" and the example parses to q with Control
  // and Shift.
  if (key.size() == 1) key[0] = static_cast<char>(g_ascii_tolower(key[0]));
  gtk_text += key;
  Accelerator a;
  // When the text does not parse, GTK leaves key 0, which make_item treats as no accelerator.
  gtk_accelerator_parse(gtk_text.c_str(), &a.key, &a.modifiers);
  return a;
}

}  // namespace

// None, and any value outside the switch, give an empty label.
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

// The accel group lets make_item attach accelerators, and make_item hands it on to every submenu
// it builds.
GtkWidget* MenuBinder::build_menu_bar(const std::vector<MenuItemSpec>& items, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  fill(GTK_MENU_SHELL(bar), items, accel);
  return bar;
}

GtkWidget* MenuBinder::build_menu(const std::vector<MenuItemSpec>& items) {
  GtkWidget* menu = gtk_menu_new();
  // With no accel group, no item at any depth of this menu gets an accelerator.
  fill(GTK_MENU_SHELL(menu), items, nullptr);
  return menu;
}

// Only normal items with a non-empty id are recorded; a later item with the same id replaces an
// earlier one.
GtkMenuItem* MenuBinder::item(const std::string& id) const {
  auto it = m_items.find(id);
  return it == m_items.end() ? nullptr : it->second;
}

// The handlers are disconnected before the bindings go, because their data points into m_bindings.
// Clearing m_used_accels lets the next menu bar claim the same accelerators again.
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
  // Separators get no binding and no entry in m_items.
  if (spec.kind == Kind::Separator) return gtk_separator_menu_item_new();

  std::string text = spec.text;
  // Only predefined items fall back to a default label; a normal item with empty text keeps an
  // empty label.
  if (text.empty() && spec.kind == Kind::Predefined) text = default_label(spec.action);
  GtkWidget* widget = nullptr;
  // A checkable item is a check item even if it also has an icon.
  if (spec.kind == Kind::Normal && spec.checkable) {
    widget = gtk_check_menu_item_new_with_label(text.c_str());
    // Set before the handler is connected: setting it emits "activate".
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), spec.checked);
  } else if (GdkPixbuf* pixbuf = spec.kind == Kind::Normal ? pixbuf_from_image(spec.icon) : nullptr) {
    // An icon before the text, in a box inside a plain item (image menu items are gone
    // from GTK 3's current API).
    widget = gtk_menu_item_new();
    // 6 pixels of spacing between the icon and the text.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    // The image shows a 16x16 copy; the loaded pixbuf is released at once and the image takes its
    // own reference to the copy.
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, 16, 16, GDK_INTERP_BILINEAR);
    g_object_unref(pixbuf);
    GtkWidget* image = gtk_image_new_from_pixbuf(scaled);
    if (scaled) g_object_unref(scaled);
    GtkWidget* label = gtk_accel_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    // The accel label shows the accelerator that is later added to the item widget.
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), widget);
    gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(widget), box);
  } else {
    widget = gtk_menu_item_new_with_label(text.c_str());
  }
  // Services is greyed after this line, whatever its description says.
  gtk_widget_set_sensitive(widget, spec.enabled);

  // A submenu item gets no binding and no accelerator; its child menu shares the accel group so
  // its items can have accelerators.
  if (spec.kind == Kind::Submenu) {
    GtkWidget* submenu = gtk_menu_new();
    if (accel) gtk_menu_set_accel_group(GTK_MENU(submenu), accel);
    fill(GTK_MENU_SHELL(submenu), spec.children, accel);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
    return widget;
  }

  // Services has no counterpart outside macOS; it is shown, as the menu lists it, but greyed.
  if (spec.kind == Kind::Predefined && spec.action == MenuAction::Services) gtk_widget_set_sensitive(widget, FALSE);

  // Predefined items use the standard table, while normal items are parsed only when they carry
  // accelerator text.
  if (accel && (spec.kind == Kind::Predefined || !spec.accelerator.empty())) {
    Accelerator a = spec.kind == Kind::Predefined ? accelerator_for(spec.action) : parse_accelerator(spec.accelerator);
    // insert fails for a pair already taken, so if two items both resolve to q with Control, only
    // the first one built gets it.
    if (a.key != 0 && m_used_accels.insert({a.key, static_cast<int>(a.modifiers)}).second)
      gtk_widget_add_accelerator(widget, "activate", accel, a.key, a.modifiers, GTK_ACCEL_VISIBLE);
  }

  // The binding keeps its own copy of the spec, without children, because on_activate needs only
  // the item itself.
  Binding binding{this, spec};
  binding.spec.children.clear();
  // push_back on a deque keeps the addresses of earlier elements valid, which the signal data of
  // earlier items relies on.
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
  // Exceptions are logged and stopped here, so none leaves the signal handler and enters GTK's C
  // code.
  try {
    if (handler) handler(spec);
  } catch (const std::exception& e) {
    log::error(kTarget, "a menu item's handler failed: {}", e.what());
  } catch (...) {
    log::error(kTarget, "a menu item's handler failed");
  }
}

}  // namespace orbit::gtk
