#include "tray.h"

#include <glib/gstdio.h>

#include <exception>

#include "gtk_backend.h"
#include "orbit/format.h"
#include "orbit/log.h"
#include "pixbuf.h"

namespace orbit::gtk {

namespace {

constexpr std::string_view kTarget = "orbit::backend::gtk";
constexpr const char* kIconName = "tray-icon";

// AppIndicator ids travel over D-Bus and name the icon on the panel; keep them plain.
std::string indicator_id(const std::string& tray_id) {
  std::string base = g_get_prgname() ? g_get_prgname() : "orbit";
  std::string id = base + "-" + tray_id;
  for (char& c : id)
    if (!g_ascii_isalnum(c) && c != '-' && c != '_' && c != '.') c = '_';
  return id;
}

}  // namespace

GtkTray::GtkTray(GtkBackend& backend, std::function<void(const std::string& id)> on_item)
    : m_backend(backend), m_on_item(std::move(on_item)),
      m_binder([this](const MenuItemSpec& item) { on_menu_item(item); }) {}

Result<std::unique_ptr<GtkTray>> GtkTray::create(GtkBackend& backend, const TraySpec& spec,
                                                 std::function<void(const std::string& id)> on_item) {
  if (!backend.display_ready()) return Error("no display: GTK could not be initialised");
  std::unique_ptr<GtkTray> tray(new GtkTray(backend, std::move(on_item)));
  tray->m_indicator_id = indicator_id(spec.id);

  // The picture goes into a folder that only this user can read, made afresh for the icon.
  std::string folder_template = std::string(g_get_user_runtime_dir()) + "/orbit-tray-XXXXXX";
  std::vector<char> folder(folder_template.begin(), folder_template.end());
  folder.push_back('\0');
  if (!g_mkdtemp_full(folder.data(), 0700))
    return Error(std::string("cannot create the icon folder: ") + g_strerror(errno));
  tray->m_folder = folder.data();
  tray->m_icon_path = tray->m_folder + "/" + kIconName + ".png";
  ORBIT_TRY_VOID(write_png(spec.icon, tray->m_icon_path));

  tray->m_icon_name = kIconName;
  tray->m_menu = GTK_WIDGET(g_object_ref_sink(tray->m_binder.build_menu(spec.menu)));
  gtk_widget_show_all(tray->m_menu);

  // Publishing the icon on the session bus (the indicator and its exported menu) costs the
  // first paint time and more than a megabyte, so it waits for the first load; until then
  // the changes are kept and the icon shows them when it appears.
  std::weak_ptr<bool> alive = tray->m_alive;
  GtkTray* raw = tray.get();
  backend.after_first_load([alive, raw] {
    if (alive.lock()) raw->publish();
  });
  return tray;
}

void GtkTray::publish() {
  if (m_indicator) return;
  m_indicator = app_indicator_new_with_path(m_indicator_id.c_str(), m_icon_name.c_str(),
                                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS, m_folder.c_str());
  if (!m_indicator) {
    log::error(kTarget, "cannot create the menu-bar icon");
    return;
  }
  if (!m_tooltip.empty()) app_indicator_set_title(m_indicator, m_tooltip.c_str());
  if (!m_title.empty()) app_indicator_set_label(m_indicator, m_title.c_str(), nullptr);
  app_indicator_set_menu(m_indicator, GTK_MENU(m_menu));
  app_indicator_set_status(m_indicator, m_visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

GtkTray::~GtkTray() {
  m_binder.reset();
  if (m_indicator) {
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(m_indicator);
  }
  if (m_menu) {
    gtk_widget_destroy(m_menu);
    g_object_unref(m_menu);
  }
  if (!m_icon_path.empty()) g_remove(m_icon_path.c_str());
  if (!m_folder.empty()) g_rmdir(m_folder.c_str());
}

Result<void> GtkTray::set_item_text(const std::string& item_id, const std::string& text) {
  GtkMenuItem* item = m_binder.item(item_id);
  if (!item) return Error("the menu has no item `" + item_id + "`");
  gtk_menu_item_set_label(item, text.c_str());
  return {};
}

Result<void> GtkTray::set_icon(const Image& icon, bool) {
  std::string name = orbit::format("{}-{}", kIconName, ++m_icon_serial);
  std::string path = m_folder + "/" + name + ".png";
  ORBIT_TRY_VOID(write_png(icon, path));
  m_icon_name = name;
  if (m_indicator) app_indicator_set_icon_full(m_indicator, name.c_str(), nullptr);
  if (path != m_icon_path) g_remove(m_icon_path.c_str());
  m_icon_path = path;
  return {};
}

Result<void> GtkTray::set_menu(const std::vector<MenuItemSpec>& menu) {
  m_binder.reset();
  GtkWidget* old = m_menu;
  m_menu = GTK_WIDGET(g_object_ref_sink(m_binder.build_menu(menu)));
  gtk_widget_show_all(m_menu);
  if (m_indicator) app_indicator_set_menu(m_indicator, GTK_MENU(m_menu));
  if (old) {
    gtk_widget_destroy(old);
    g_object_unref(old);
  }
  return {};
}

void GtkTray::set_tooltip(const std::string& tooltip) {
  m_tooltip = tooltip;
  if (m_indicator) app_indicator_set_title(m_indicator, tooltip.c_str());
}

void GtkTray::set_title(const std::string& title) {
  m_title = title;
  if (m_indicator) app_indicator_set_label(m_indicator, title.c_str(), nullptr);
}

void GtkTray::set_visible(bool visible) {
  m_visible = visible;
  if (m_indicator)
    app_indicator_set_status(m_indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

void GtkTray::set_menu_on_left_click(bool) {}

void GtkTray::on_menu_item(const MenuItemSpec& item) {
  if (item.kind == MenuItemSpec::Kind::Predefined) {
    m_backend.perform(item.action, nullptr);
    return;
  }
  try {
    if (m_on_item && !item.id.empty()) m_on_item(item.id);
  } catch (const std::exception& e) {
    log::error(kTarget, "the menu-bar icon's handler failed: {}", e.what());
  }
}

}  // namespace orbit::gtk
