#include "tray.h"

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <vector>

#include "gtk_backend.h"
#include "orbit/format.h"
#include "orbit/log.h"
#include "pixbuf.h"

namespace orbit::gtk {

namespace {

constexpr std::string_view kTarget = "orbit::backend::gtk";
constexpr const char* kIconName = "tray-icon";
// The status-icon host's registry of the session bus: a panel that shows icons registers there.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// AppIndicator ids travel over D-Bus and name the icon on the panel; keep them plain.
std::string indicator_id(const std::string& tray_id) {
  std::string base = g_get_prgname() ? g_get_prgname() : "orbit";
  std::string id = base + "-" + tray_id;
  for (char& c : id)
    if (!g_ascii_isalnum(c) && c != '-' && c != '_' && c != '.') c = '_';
  return id;
}

// A base folder for the icon's own folder: absolute, a directory (not a link to one) of this
// user that this user may write in. The temporary directory is shared by design; a folder made
// there with mkdtemp's mode 0700 is private all the same.
std::optional<std::string> unusable_base(const std::string& base, bool shared_ok) {
  if (base.empty()) return "not set";
  if (!g_path_is_absolute(base.c_str())) return "not an absolute path";
  struct stat st {};
  if (::lstat(base.c_str(), &st) != 0) return g_strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (!shared_ok && st.st_uid != ::geteuid()) return "owned by another user";
  if (::access(base.c_str(), W_OK | X_OK) != 0) return g_strerror(errno);
  return std::nullopt;
}

// Makes a private folder for the icon's pictures: in the runtime directory, else in the
// cache directory, else in the temporary directory. Empty when none can be made; every
// folder passed over is logged.
std::string make_icon_folder() {
  struct Base {
    std::string path;
    bool shared_ok;
  };
  // A fresh home has no cache directory yet; it is the user's own to make.
  (void)g_mkdir_with_parents(g_get_user_cache_dir(), 0700);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::vector<Base> bases = {
      {runtime ? runtime : "", false}, {g_get_user_cache_dir(), false}, {g_get_tmp_dir(), true}};
  for (const auto& base : bases) {
    if (auto why = unusable_base(base.path, base.shared_ok)) {
      // An unset runtime directory is common and not worth a warning of its own.
      if (!(&base == &bases.front() && base.path.empty()))
        log::warn(kTarget, "the menu-bar icon's folder cannot go into `{}`: {}", base.path, *why);
      continue;
    }
    std::string folder_template = base.path + "/orbit-tray-XXXXXX";
    std::vector<char> folder(folder_template.begin(), folder_template.end());
    folder.push_back('\0');
    if (g_mkdtemp_full(folder.data(), 0700)) return folder.data();
    log::warn(kTarget, "the menu-bar icon's folder cannot go into `{}`: {}", base.path, g_strerror(errno));
  }
  return {};
}

// A template picture is a mask: it takes the colour that reads on the panel, light on a dark
// theme and black on a light one, keeping its own transparency.
Image panel_coloured(const Image& icon, bool is_template) {
  if (!is_template) return icon;
  Image out = icon;
  const uint8_t shade = theme_is_dark() ? 0xF2 : 0x00;
  for (size_t i = 0; i + 3 < out.rgba.size(); i += 4) out.rgba[i] = out.rgba[i + 1] = out.rgba[i + 2] = shade;
  return out;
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
  // Without one the icon shows the panel's picture for a missing icon, and the program runs.
  tray->m_folder = make_icon_folder();
  tray->m_icon = spec.icon;
  tray->m_icon_is_template = spec.icon_is_template;
  tray->m_icon_name = kIconName;
  if (tray->m_folder.empty()) {
    log::warn(kTarget, "the menu-bar icon has no folder for its picture and shows none");
  } else {
    tray->m_icon_path = tray->m_folder + "/" + kIconName + ".png";
    ORBIT_TRY_VOID(write_png(panel_coloured(spec.icon, spec.icon_is_template), tray->m_icon_path));
  }
  tray->watch_host();
  if (GtkSettings* settings = gtk_settings_get_default()) {
    tray->m_signals.connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme_notify), tray.get());
    tray->m_signals.connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme_notify),
                            tray.get());
  }
  backend.tray_created(tray.get());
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
  // Where no status-icon host is on the bus, the indicator falls back to a GtkStatusIcon and
  // looks for its icon folder in the default icon theme's search path; when the folder is not
  // there, that search reads past the end of the path list. Having the folder in the list
  // already keeps the search in bounds.
  if (!m_folder.empty()) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), m_folder.c_str());
  m_indicator = m_folder.empty()
                    ? app_indicator_new(m_indicator_id.c_str(), m_icon_name.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                    : app_indicator_new_with_path(m_indicator_id.c_str(), m_icon_name.c_str(),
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
  m_signals.disconnect_all();
  m_backend.tray_gone(this);
  if (m_watch_cancel) {
    g_cancellable_cancel(m_watch_cancel);
    g_clear_object(&m_watch_cancel);
  }
  g_clear_object(&m_watcher);
  m_binder.reset();
  if (m_indicator) {
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(m_indicator);
  }
  if (m_menu) {
    gtk_widget_destroy(m_menu);
    g_object_unref(m_menu);
  }
  remove_files();
}

void GtkTray::remove_files() {
  if (!m_icon_path.empty()) g_remove(m_icon_path.c_str());
  if (!m_folder.empty()) g_rmdir(m_folder.c_str());
  m_icon_path.clear();
  m_folder.clear();
}

void GtkTray::watch_host() {
  m_watch_cancel = g_cancellable_new();
  g_dbus_proxy_new_for_bus(
      G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr, kWatcherName, kWatcherPath, kWatcherName,
      m_watch_cancel,
      [](GObject*, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, &error);
        // A cancelled wait belongs to a tray that is gone.
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;
        }
        auto* tray = static_cast<GtkTray*>(self);
        if (error) g_error_free(error);
        tray->m_watcher = proxy;
        tray->m_watch_done = true;
      },
      this);
}

bool GtkTray::shown_by_host() const {
  // Until the session bus has answered, nothing says that no host is there.
  if (!m_watch_done) return true;
  if (!m_watcher) return false;
  gchar* owner = g_dbus_proxy_get_name_owner(m_watcher);
  bool watched = owner != nullptr;
  g_free(owner);
  if (!watched) return false;
  GVariant* host = g_dbus_proxy_get_cached_property(m_watcher, "IsStatusNotifierHostRegistered");
  if (!host) return true;
  bool registered = g_variant_is_of_type(host, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(host);
  g_variant_unref(host);
  return registered;
}

void GtkTray::on_theme_notify(GObject*, GParamSpec*, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  if (!tray->m_icon_is_template) return;
  auto redrawn = tray->set_icon(tray->m_icon, true);
  if (!redrawn) log::warn(kTarget, "the menu-bar icon was not redrawn for the theme: {}", redrawn.error().message);
}

Result<void> GtkTray::set_item_text(const std::string& item_id, const std::string& text) {
  GtkMenuItem* item = m_binder.item(item_id);
  if (!item) return Error("the menu has no item `" + item_id + "`");
  gtk_menu_item_set_label(item, text.c_str());
  return {};
}

Result<void> GtkTray::set_icon(const Image& icon, bool is_template) {
  if (m_folder.empty()) return Error("the menu-bar icon has no folder for its picture");
  std::string name = orbit::format("{}-{}", kIconName, ++m_icon_serial);
  std::string path = m_folder + "/" + name + ".png";
  ORBIT_TRY_VOID(write_png(panel_coloured(icon, is_template), path));
  if (&icon != &m_icon) m_icon = icon;
  m_icon_is_template = is_template;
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
