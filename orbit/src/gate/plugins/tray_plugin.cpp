// The tray plug-in: menu-bar icons that pages make, each held as a resource of the page's
// web view and gone with its handle.
//
// A page reaches only the icons that it made itself: `get_by_id` and `remove_by_id` look
// among the page's own icons, and `new` cannot take the id of an icon that exists, so the
// shell's own status icon, its menu and its watchdog stay out of every page's reach.
// Main thread only.
#include <map>
#include <memory>
#include <set>

#include "image_plugin.h"
#include "menu_plugin.h"
#include "tray_plugin.h"

namespace orbit {

namespace {

// A menu-bar icon held as one of a page's resources. `id` is the platform's icon id and also the
// key in TrayPlugin::m_trays, and the table's handle is the owning reference.
class TrayResource final : public Resource {
 public:
  TrayResource(std::string id, std::shared_ptr<MenuDisplays> displays) : id(std::move(id)), m_displays(std::move(displays)) {}
  std::string_view what() const override { return "a tray icon"; }
  // Runs when the table drops the handle. It removes the menu display registered under
  // display_key() and then the platform icon, ignoring remove_tray's result.
  void on_dropped(App& app) override {
    m_displays->remove(display_key());
    (void)app.remove_tray(id);
  }
  // The key under which show_menu registers this icon's menu with MenuDisplays; for example, id
  // "orbit-tray-1" gives "tray:orbit-tray-1".
  std::string display_key() const { return "tray:" + id; }

  const std::string id;
  // Stored so that set_icon and set_icon_with_as_template apply the latest asTemplate flag to each
  // new picture.
  bool icon_is_template = false;
  // The clicks of the menu shown now; replaced with the menu.
  std::shared_ptr<std::function<void(const std::string&)>> on_item =
      std::make_shared<std::function<void(const std::string&)>>();

 private:
  std::shared_ptr<MenuDisplays> m_displays;
};

class TrayPlugin final : public Plugin {
 public:
  TrayPlugin(std::shared_ptr<ResourceTable> table, std::shared_ptr<MenuDisplays> displays)
      : m_table(std::move(table)), m_displays(std::move(displays)) {}
  std::string_view name() const override { return "tray"; }

  // Commands outside the list return false unanswered. Every listed command is answered exactly
  // once, with run's value or error text.
  bool on_command(App& app, const Invocation& call) override {
    static const std::set<std::string_view> kCommands = {
        "new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
    if (!kCommands.count(call.command())) return false;
    reply_with(call, run(app, call));
    return true;
  }

 private:
  // `new`, get_by_id and remove_by_id name icons by id. Every other command first needs a handle
  // that this web view holds for a tray icon, checked at the get<TrayResource> call before any
  // other argument is read.
  Result<json> run(App& app, const Invocation& call) {
    const std::string& c = call.command();
    const std::string& webview = call.window_label();
    CommandArgs args(call);
    if (c == "new") return make(app, args, webview);
    if (c == "get_by_id" || c == "remove_by_id") {
      ORBIT_TRY(std::string id, args.get<std::string>("id"));
      auto tray = own(webview, id);
      // An unknown id, an icon already dropped, or one made by another web view all give null for
      // get_by_id and false for remove_by_id, not an error.
      if (!tray) return c == "get_by_id" ? json(nullptr) : json(false);
      if (c == "get_by_id") return json(tray->first);
      // Closing the handle runs TrayResource::on_dropped, which removes the icon and its menu
      // display.
      ORBIT_TRY_VOID(m_table->close(app, webview, tray->first));
      return json(true);
    }

    ORBIT_TRY(Rid rid, read_rid(args));
    ORBIT_TRY(std::shared_ptr<TrayResource> tray, m_table->get<TrayResource>(webview, rid, "a tray icon"));
    // Applies a platform edit to this icon by its id and turns success into a null reply; an error
    // from change_tray becomes the reply's error.
    auto change = [&](const std::function<Result<void>(BackendTray&)>& fn) -> Result<json> {
      ORBIT_TRY_VOID(app.change_tray(tray->id, fn));
      return json(nullptr);
    };
    // Without an icon argument, the application's default window icon is used.
    // set_icon_with_as_template stores the flag before the picture is applied, so the new picture
    // already uses it.
    if (c == "set_icon" || c == "set_icon_with_as_template") {
      ORBIT_TRY(std::optional<Image> icon, read_image_arg(args, "icon", *m_table, webview));
      if (c == "set_icon_with_as_template") {
        ORBIT_TRY(bool as_template, args.get<bool>("asTemplate"));
        tray->icon_is_template = as_template;
      }
      Image picture = icon ? std::move(*icon) : app.context().default_window_icon;
      bool as_template = tray->icon_is_template;
      return change([&](BackendTray& t) { return t.set_icon(picture, as_template); });
    }
    if (c == "set_icon_as_template") {
      ORBIT_TRY(bool as_template, args.get<bool>("asTemplate"));
      // Template pictures are a macOS notion: the flag is kept for the next picture.
      tray->icon_is_template = as_template;
      return json(nullptr);
    }
    // A null menu removes the display, empties the click slot so clicks from the old menu reach
    // nothing, and gives the icon an empty menu.
    if (c == "set_menu") {
      ORBIT_TRY(std::optional<json> menu, args.get<std::optional<json>>("menu"));
      if (!menu) {
        m_displays->remove(tray->display_key());
        *tray->on_item = nullptr;
        return change([](BackendTray& t) { return t.set_menu({}); });
      }
      ORBIT_TRY(std::shared_ptr<MenuNode> node, read_menu_ref(args, "menu", *menu, *m_table, webview));
      ORBIT_TRY_VOID(show_menu(app, webview, tray, node));
      return json(nullptr);
    }
    if (c == "set_tooltip" || c == "set_title") {
      // A null text becomes the empty string, which clears the tooltip or title.
      ORBIT_TRY(std::optional<std::string> text, args.get<std::optional<std::string>>(c == "set_tooltip" ? "tooltip" : "title"));
      bool tooltip = c == "set_tooltip";
      return change([&](BackendTray& t) -> Result<void> {
        if (tooltip) t.set_tooltip(text.value_or(""));
        else t.set_title(text.value_or(""));
        return {};
      });
    }
    if (c == "set_visible") {
      ORBIT_TRY(bool visible, args.get<bool>("visible"));
      return change([&](BackendTray& t) -> Result<void> {
        t.set_visible(visible);
        return {};
      });
    }
    if (c == "set_show_menu_on_left_click") {
      ORBIT_TRY(bool on_left, args.get<bool>("onLeft"));
      return change([&](BackendTray& t) -> Result<void> {
        t.set_menu_on_left_click(on_left);
        return {};
      });
    }
    // set_temp_dir_path: the pictures go into a folder of the shell's own that only this
    // user can read; a page does not choose where the shell writes files, so the path is
    // read and checked as an argument, and otherwise left alone.
    ORBIT_TRY(std::optional<std::string> path, args.get<std::optional<std::string>>("path"));
    (void)path;
    return json(nullptr);
  }

  // The handle and the icon `id`, when this web view made it and holds it.
  std::optional<std::pair<Rid, std::shared_ptr<TrayResource>>> own(const std::string& webview, const std::string& id) {
    auto it = m_trays.find(id);
    if (it == m_trays.end()) return std::nullopt;
    // A dead weak pointer means the icon's handle was dropped. The stale entry is erased here when
    // it is found.
    auto tray = it->second.lock();
    if (!tray) {
      m_trays.erase(it);
      return std::nullopt;
    }
    // An icon made by another web view has no handle in this web view's table, so it is treated as
    // absent.
    auto rid = m_table->rid_of(webview, tray.get());
    if (!rid) return std::nullopt;
    return std::make_pair(*rid, std::move(tray));
  }

  // Reads and checks every option, including the menu, before creating anything. The platform icon
  // is created before the handle is added, so a failed create_tray leaves no handle behind.
  Result<json> make(App& app, const CommandArgs& args, const std::string& webview) {
    ORBIT_TRY(std::optional<json> options, args.get<std::optional<json>>("options"));
    // Options must be a JSON object; its error text is wrapped with the argument name "options".
    if (options && !options->is_object()) return args.wrap("options", args::invalid_type(*options, "a map").text());
    ORBIT_TRY(std::optional<PageChannel> handler, PageChannel::read(args, "handler", webview, m_table));
    (void)handler;  // the platform's panels report no clicks on the icon itself
    const InvokeBody body(options.value_or(json::object()));
    // The options object is read as an argument set of its own, so each option gets the same typed
    // reads as a command argument.
    CommandArgs opts("new", body);
    ORBIT_TRY(std::optional<std::string> id, opts.get<std::optional<std::string>>("id"));
    ORBIT_TRY(std::optional<Image> icon, read_image_arg(opts, "icon", *m_table, webview));
    ORBIT_TRY(std::optional<std::string> tooltip, opts.get<std::optional<std::string>>("tooltip"));
    ORBIT_TRY(std::optional<std::string> title, opts.get<std::optional<std::string>>("title"));
    ORBIT_TRY(std::optional<bool> as_template, opts.get<std::optional<bool>>("iconAsTemplate"));
    ORBIT_TRY(std::optional<bool> left, opts.get<std::optional<bool>>("showMenuOnLeftClick"));
    ORBIT_TRY(std::optional<bool> left_old, opts.get<std::optional<bool>>("menuOnLeftClick"));
    ORBIT_TRY(std::optional<std::string> temp_dir, opts.get<std::optional<std::string>>("tempDirPath"));
    (void)temp_dir;
    std::shared_ptr<MenuNode> menu;
    // The menu is resolved before the icon exists, so a bad menu reference fails without creating
    // an icon.
    if (const json* value = opts.find("menu"); value && !value->is_null()) {
      auto named = read_menu_ref(opts, "menu", *value, *m_table, webview);
      if (!named) return std::move(named).error();
      menu = std::move(*named);
    }

    // An absent or empty id gets a generated one, numbered per plug-in from 1; for example, the
    // first unnamed icon is "orbit-tray-1".
    auto tray = std::make_shared<TrayResource>(id && !id->empty() ? *id : orbit::format("orbit-tray-{}", m_next_id++),
                                               m_displays);
    tray->icon_is_template = as_template.value_or(false);
    TrayOptions spec;
    spec.id = tray->id;
    spec.icon = icon ? std::move(*icon) : app.context().default_window_icon;
    // The default window icon may itself have no pixels, and in that case the icon is refused.
    if (spec.icon.rgba.empty()) return Error("a tray icon needs an icon, and the application has no default icon");
    spec.icon_is_template = tray->icon_is_template;
    // showMenuOnLeftClick takes precedence over menuOnLeftClick. With neither set, the menu opens
    // on left click.
    spec.menu_on_left_click = left.value_or(left_old.value_or(true));
    // Captures the shared click slot, not its function, so show_menu can swap in each new menu's
    // handler without recreating the icon. An empty slot ignores clicks.
    spec.on_menu_event = [clicks = tray->on_item](App&, const std::string& item) {
      if (*clicks) (*clicks)(item);
    };
    ORBIT_TRY_VOID(app.create_tray(std::move(spec)));
    Rid rid = m_table->add(webview, tray);
    // Held weakly, so the map never keeps an icon alive; the table's handle owns it.
    m_trays[tray->id] = tray;
    // Tooltip and title are applied after creation, and a failure there does not fail `new`.
    if (tooltip || title)
      (void)app.change_tray(tray->id, [&](BackendTray& t) -> Result<void> {
        if (tooltip) t.set_tooltip(*tooltip);
        if (title) t.set_title(*title);
        return {};
      });
    if (menu) {
      // If showing the menu fails, closing the handle removes the just-created icon through
      // on_dropped, so a failed `new` leaves nothing behind.
      if (auto shown = show_menu(app, webview, tray, menu); !shown) {
        (void)m_table->close(app, webview, rid);
        return shown.error();
      }
    }
    // Replies with the handle and the id, for example [1, "orbit-tray-1"].
    return json::array({rid, tray->id});
  }

  // Only a menu or submenu can be an icon's menu. The render closure runs once now and is then
  // stored with MenuDisplays under the icon's key.
  Result<void> show_menu(App& app, const std::string& webview, const std::shared_ptr<TrayResource>& tray,
                         const std::shared_ptr<MenuNode>& node) {
    if (node->kind != MenuNodeKind::Menu && node->kind != MenuNodeKind::Submenu)
      return Error("a tray icon's menu must be a menu or submenu");
    std::weak_ptr<MenuNode> weak_node = node;
    std::weak_ptr<TrayResource> weak_tray = tray;
    // The closure holds the menu, the icon and the app weakly, so storing it keeps none of them
    // alive. If any of them is gone, it does nothing and succeeds.
    auto show = [this, app_weak = app.weak(), weak_node, weak_tray]() -> Result<void> {
      auto root = weak_node.lock();
      auto icon = weak_tray.lock();
      auto handle = app_weak.lock();
      if (!root || !icon || !handle) return {};
      MenuDisplays::Rendered rendered = m_displays->render(*handle, root);
      *icon->on_item = std::move(rendered.on_item);
      return handle->change_tray(icon->id, [&](BackendTray& t) { return t.set_menu(rendered.items); });
    };
    // If the first render fails, nothing is registered with MenuDisplays and the error reaches the
    // caller.
    ORBIT_TRY_VOID(show());
    m_displays->add(tray->display_key(), webview, node, std::move(show));
    return {};
  }

  std::shared_ptr<ResourceTable> m_table;
  std::shared_ptr<MenuDisplays> m_displays;
  // Keyed by icon id across all web views; own() filters by web view through the table.
  std::map<std::string, std::weak_ptr<TrayResource>> m_trays;
  // Numbers generated ids; it only grows, so the plug-in never generates the same id twice.
  uint64_t m_next_id = 1;
};

}  // namespace

// Both plug-ins share the table and the displays, so handles made by other plug-ins, such as
// images and menus, are usable here.
std::unique_ptr<Plugin> make_tray_plugin(std::shared_ptr<ResourceTable> table, std::shared_ptr<MenuDisplays> displays) {
  return std::make_unique<TrayPlugin>(std::move(table), std::move(displays));
}

}  // namespace orbit
