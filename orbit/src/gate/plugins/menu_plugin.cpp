#include "menu_plugin.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "image_plugin.h"

namespace orbit {

namespace {

// The deepest nesting allowed. build and can_hold refuse more, render stops describing children
// past it, and reaches and depth_of stop searching there.
constexpr size_t kMaxDepth = 32;

// One row per node kind; kind_name, kind_of and MenuNode::what each search kKinds linearly.
struct KindName {
  MenuNodeKind kind;
  std::string_view name;  // as the page scripts name it
  std::string_view what;  // as error texts name it
};
constexpr KindName kKinds[] = {
    {MenuNodeKind::Menu, "Menu", "a menu"},
    {MenuNodeKind::Submenu, "Submenu", "a submenu"},
    {MenuNodeKind::MenuItem, "MenuItem", "a menu item"},
    {MenuNodeKind::Check, "Check", "a check menu item"},
    {MenuNodeKind::Icon, "Icon", "an icon menu item"},
    {MenuNodeKind::Predefined, "Predefined", "a predefined menu item"},
};

std::string_view kind_name(MenuNodeKind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k.name;
  return "";
}

// Matches the script name exactly, so "menuitem" is unknown.
std::optional<MenuNodeKind> kind_of(std::string_view name) {
  for (const auto& k : kKinds)
    if (k.name == name) return k.kind;
  return std::nullopt;
}

// The predefined items and the standard actions they carry here. "ShowAll" and
// "BringAllToFront" have nothing to act on outside macOS: they are shown greyed.
struct Predefined {
  std::string_view name;
  MenuAction action;
};
// read_predefined looks names up here exactly. "Separator" is handled before this table and has no
// row.
constexpr Predefined kPredefined[] = {
    {"Copy", MenuAction::Copy},         {"Cut", MenuAction::Cut},
    {"Paste", MenuAction::Paste},       {"SelectAll", MenuAction::SelectAll},
    {"Undo", MenuAction::Undo},         {"Redo", MenuAction::Redo},
    {"Minimize", MenuAction::Minimize}, {"Maximize", MenuAction::Zoom},
    {"Fullscreen", MenuAction::ToggleFullScreen}, {"Hide", MenuAction::Hide},
    {"HideOthers", MenuAction::HideOthers}, {"ShowAll", MenuAction::None},
    {"BringAllToFront", MenuAction::None}, {"CloseWindow", MenuAction::CloseWindow},
    {"Quit", MenuAction::Quit},         {"About", MenuAction::About},
    {"Services", MenuAction::Services},
};

// Depth-first search for target among from and its descendants. Past kMaxDepth it answers true, so
// a tree too deep to search counts as reaching the target: can_hold then refuses it, and changed
// reshows the display.
bool reaches(const MenuNode& from, const MenuNode* target, size_t depth = 0) {
  if (&from == target) return true;
  if (depth > kMaxDepth) return true;
  for (const auto& child : from.items)
    if (reaches(*child, target, depth + 1)) return true;
  return false;
}

// Answers the deepest level under node, counting node itself as depth: a lone item gives 0, and a
// submenu holding one item gives 1. Descent stops once past kMaxDepth.
size_t depth_of(const MenuNode& node, size_t depth = 0) {
  size_t deepest = depth;
  if (depth > kMaxDepth) return depth;
  for (const auto& child : node.items) deepest = std::max(deepest, depth_of(*child, depth + 1));
  return deepest;
}

}  // namespace

std::string_view MenuNode::what() const {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k.what;
  // A kind missing from kKinds is worded as a menu item.
  return "a menu item";
}

// ---- Accelerators ---------------------------------------------------------------------

Result<std::string> normalize_accelerator(std::string_view text) {
  // Empty text means no accelerator and normalizes to the empty string.
  if (text.empty()) return std::string();
  auto fail = [&](std::string_view why) { return Error(orbit::format("invalid accelerator `{}`: {}", text, why)); };
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // Splits on '+': "Ctrl+Shift+a" gives Ctrl, Shift, a. In "Ctrl++" the first '+' ends Ctrl, and
  // the second, being last and right after it, becomes the key "+". A lone "+" splits into two
  // empty pieces and fails as an unknown modifier.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    // "Ctrl++" names the plus key.
    if (plus == start && plus + 1 == text.size() && !parts.empty()) {
      parts.push_back(text.substr(plus));
      break;
    }
    if (plus == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  bool ctrl = false, alt = false, shift = false, super = false;
  // Every piece but the last is a modifier, matched without regard to case; a repeated modifier
  // just sets its flag again.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = lower(parts[i]);
    if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol" || m == "cmdorcontrol" ||
        m == "commandorctrl")
      ctrl = true;
    else if (m == "alt" || m == "option")
      alt = true;
    else if (m == "shift")
      shift = true;
    else if (m == "super" || m == "cmd" || m == "command" || m == "meta")
      super = true;
    else
      return fail(orbit::format("unknown modifier `{}`", parts[i]));
  }
  std::string_view key = parts.back();
  if (key.empty()) return fail("no key");
  std::string name;
  // A single letter or digit is upper-cased: "s" becomes "S".
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
    name = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))));
  } else {
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"space", "Space"},     {"tab", "Tab"},         {"enter", "Enter"},       {"return", "Enter"},
        {"escape", "Escape"},   {"esc", "Escape"},      {"backspace", "Backspace"}, {"delete", "Delete"},
        {"insert", "Insert"},   {"home", "Home"},       {"end", "End"},           {"pageup", "PageUp"},
        {"pagedown", "PageDown"}, {"up", "Up"},         {"arrowup", "Up"},        {"down", "Down"},
        {"arrowdown", "Down"},  {"left", "Left"},       {"arrowleft", "Left"},    {"right", "Right"},
        {"arrowright", "Right"}, {"plus", "Plus"},      {"+", "Plus"},            {"minus", "Minus"},
        {"-", "Minus"},         {"comma", "Comma"},     {",", "Comma"},           {"period", "Period"},
        {".", "Period"},
    };
    // Named keys match without regard to case, and aliases map to one name: "esc" and "Escape"
    // both give Escape, and "-" gives Minus.
    std::string k = lower(key);
    for (const auto& [from, to] : kNames)
      if (k == from) name = to;
    // Function keys run from F1 to F24: "f12" gives F12. "f0" and "f25" pass the digit test but
    // stay unnamed and fail, and "f100" is too long to be tried.
    if (name.empty() && k.size() >= 2 && k.size() <= 3 && k[0] == 'f' &&
        std::all_of(k.begin() + 1, k.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      int n = std::stoi(k.substr(1));
      if (n >= 1 && n <= 24) name = "F" + std::to_string(n);
    }
    if (name.empty()) return fail(orbit::format("unknown key `{}`", key));
  }
  // Modifiers are written in a fixed order whatever the input order: "shift+cmdorctrl+s" gives
  // "Ctrl+Shift+S".
  std::string out;
  if (ctrl) out += "Ctrl+";
  if (alt) out += "Alt+";
  if (shift) out += "Shift+";
  if (super) out += "Super+";
  return out + name;
}

// ---- Displays ------------------------------------------------------------------------

MenuDisplays::Rendered MenuDisplays::render(App& app, const std::shared_ptr<MenuNode>& root) const {
  // Item ids in the descriptions are positions in this list; the clicks find their nodes
  // through it for as long as the description is shown.
  auto nodes = std::make_shared<std::vector<std::weak_ptr<MenuNode>>>();
  // Describes one node and its children. Containers become submenus, and separators and predefined
  // items return early without an id. Every other kind takes the next index in nodes as its id:
  // root items [A, Submenu[B]] give A id "0" and B id "1", and the submenu gets none.
  std::function<MenuItemSpec(const std::shared_ptr<MenuNode>&, size_t)> describe =
      [&](const std::shared_ptr<MenuNode>& node, size_t depth) {
        MenuItemSpec spec;
        spec.text = node->text;
        spec.enabled = node->enabled;
        switch (node->kind) {
          case MenuNodeKind::Menu:
          case MenuNodeKind::Submenu:
            spec.kind = MenuItemSpec::Kind::Submenu;
            // Children past kMaxDepth are left out of the description.
            if (depth < kMaxDepth)
              for (const auto& child : node->items) spec.children.push_back(describe(child, depth + 1));
            return spec;
          case MenuNodeKind::Predefined:
            if (node->separator) {
              spec.kind = MenuItemSpec::Kind::Separator;
              return spec;
            }
            spec.kind = MenuItemSpec::Kind::Predefined;
            spec.action = node->action;
            // A predefined item with no action, such as ShowAll, is shown disabled.
            if (node->action == MenuAction::None) spec.enabled = false;
            return spec;
          case MenuNodeKind::Check:
            spec.checkable = true;
            spec.checked = node->checked;
            break;
          case MenuNodeKind::Icon:
            spec.icon = node->icon;
            break;
          case MenuNodeKind::MenuItem:
            break;
        }
        spec.kind = MenuItemSpec::Kind::Normal;
        spec.accelerator = node->accelerator;
        spec.id = std::to_string(nodes->size());
        nodes->push_back(node);
        return spec;
      };
  Rendered out;
  // Only the root's items are described, starting at depth 1; the root itself is never shown as an
  // item.
  for (const auto& child : root->items) out.items.push_back(describe(child, 1));
  // The click handler keeps the node list alive but holds each node and the application only
  // weakly. A click on a destroyed node is ignored, and with the application gone nothing is sent.
  // An id that is not a number, or lies past the list, is ignored.
  out.on_item = [weak = app.weak(), nodes](const std::string& id) {
    size_t index = 0;
    try {
      index = std::stoul(id);
    } catch (...) {
      return;
    }
    if (index >= nodes->size()) return;
    auto node = (*nodes)[index].lock();
    if (!node) return;
    // The widget of a check item has flipped itself already; the node follows it.
    if (node->kind == MenuNodeKind::Check) node->checked = !node->checked;
    auto handle = weak.lock();
    if (!handle) return;
    // When the node has a handler channel, the node's id goes to it before the event is emitted.
    if (node->handler) node->handler->send(*handle, node->id);
    handle->emit("orbit://menu-event", json{{"id", node->id}});
  };
  return out;
}

// One display per key: adding "window:<label>" again replaces the menu that window showed.
void MenuDisplays::add(const std::string& key, const std::string& webview, std::shared_ptr<MenuNode> root,
                       std::function<Result<void>()> show) {
  m_displays[key] = Display{webview, std::move(root), std::move(show)};
}

void MenuDisplays::remove(const std::string& key) { m_displays.erase(key); }

// Drops every display the web view set up and answers their keys, so forget can restore those
// windows.
std::vector<std::string> MenuDisplays::remove_webview(const std::string& webview) {
  std::vector<std::string> keys;
  for (auto it = m_displays.begin(); it != m_displays.end();) {
    if (it->second.webview == webview) {
      keys.push_back(it->first);
      it = m_displays.erase(it);
    } else {
      ++it;
    }
  }
  return keys;
}

// Collects the show function of each display whose root reaches node, then calls each one once;
// displays that do not hold the node are left alone.
void MenuDisplays::changed(const MenuNode& node) {
  std::vector<std::function<Result<void>()>> shows;
  for (const auto& [key, display] : m_displays)
    if (reaches(*display.root, &node)) shows.push_back(display.show);
  // Showing again is best effort: the change itself has been made.
  for (auto& show : shows)
    if (show) (void)show();
}

// ---- References and tuples ----------------------------------------------------------------

json menu_tuple(ResourceTable& table, const std::string& webview, const std::shared_ptr<MenuNode>& node) {
  // A node as pages see it: its handle in this web view's table, its id, and its kind's script
  // name.
  return json::array({table.handle_of(webview, node), node->id, kind_name(node->kind)});
}

// Accepts only [rid, kind] with an unsigned rid and a string kind. The rid must name a node of
// this web view, and its kind must equal the one written: [3, "Check"] for a plain item gives
// "resource id 3 is not a check menu item".
Result<std::shared_ptr<MenuNode>> read_menu_ref(const CommandArgs& args, std::string_view key, const json& value,
                                                const ResourceTable& table, const std::string& webview) {
  if (!value.is_array() || value.size() != 2 || !value[0].is_number_unsigned() || !value[1].is_string())
    return args.wrap(key, args::invalid_type(value, "a menu item as [rid, kind]").text());
  auto rid = args::read<Rid>(value[0]);
  if (!rid) return args.wrap(key, rid.error().text());
  auto kind = kind_of(value[1].get<std::string>());
  if (!kind) return args.wrap(key, orbit::format("unknown menu item kind `{}`", value[1].get<std::string>()));
  ORBIT_TRY(std::shared_ptr<MenuNode> node, table.get<MenuNode>(webview, *rid, "a menu or menu item"));
  if (node->kind != *kind) return Error(orbit::format("resource id {} is not {}", *rid, kKinds[static_cast<int>(*kind)].what));
  return node;
}

namespace {

// ---- The plug-in -----------------------------------------------------------------------

class MenuPlugin final : public Plugin {
 public:
  MenuPlugin(std::shared_ptr<ResourceTable> table, std::shared_ptr<MenuDisplays> displays)
      : m_table(std::move(table)), m_displays(std::move(displays)) {}
  std::string_view name() const override { return "menu"; }

  bool on_command(App& app, const Invocation& call) override {
    // Commands missing from this list are left to other plug-ins by returning false.
    static const std::set<std::string_view> kCommands = {
        "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
        "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
        "set_checked", "set_icon"};
    if (!kCommands.count(call.command())) return false;
    reply_with(call, run(app, call));
    return true;
  }

  // When a document leaves a web view that stays open, its displays are dropped and its windows
  // get the application menu back. When the web view closed, nothing is done here. A destroyed
  // window drops the displays under its label without restoring.
  void on_document_gone(App& app, const DocumentGone& gone) override {
    if (!gone.webview_closed) forget(app, gone.webview_label, true);
  }
  void on_window_event(App& app, const Window& window, const WindowEvent& event) override {
    if (event.kind() == WindowEventKind::Destroyed) forget(app, window.label(), false);
  }

 private:
  // The menus that a document showed go with it: its windows show the application menu again,
  // as no click on them could reach a page any more.
  void forget(App& app, const std::string& webview, bool restore) {
    // Only keys of the form "window:<label>" name a window to restore; the label after the prefix
    // is looked up, and a window already gone is skipped.
    for (const auto& key : m_displays->remove_webview(webview)) {
      constexpr std::string_view kWindow = "window:";
      if (!restore || key.compare(0, kWindow.size(), kWindow) != 0) continue;
      if (auto window = app.window(key.substr(kWindow.size()))) (void)window->set_menu(std::nullopt, {});
    }
  }

  // new and create_default need no existing node. Every other command first loads the node named
  // by the rid and, when the optional kind is given, checks that it matches.
  Result<json> run(App& app, const Invocation& call) {
    const std::string& c = call.command();
    const std::string& webview = call.window_label();
    CommandArgs args(call);
    if (c == "new") return make(args, webview);
    if (c == "create_default") return create_default(app, webview);

    ORBIT_TRY(Rid rid, read_rid(args));
    ORBIT_TRY(std::shared_ptr<MenuNode> node, m_table->get<MenuNode>(webview, rid, "a menu or menu item"));
    ORBIT_TRY(std::optional<std::string> kind, args.get<std::optional<std::string>>("kind"));
    if (kind) {
      auto named = kind_of(*kind);
      if (!named) return args.wrap("kind", orbit::format("unknown menu item kind `{}`", *kind));
      if (*named != node->kind)
        return Error(orbit::format("resource id {} is not {}", rid, kKinds[static_cast<int>(*named)].what));
    }
    // need refuses a command that the node's kind does not support, and names the kind it
    // expected.
    auto need = [&](std::initializer_list<MenuNodeKind> kinds, std::string_view what) -> Result<void> {
      if (std::find(kinds.begin(), kinds.end(), node->kind) == kinds.end())
        return Error(orbit::format("resource id {} is not {}", rid, what));
      return {};
    };
    using K = MenuNodeKind;
    // Which kinds each group of commands accepts: a Menu has no text, enabled state or accelerator
    // of its own, a predefined item has text but no enabled state, and only items take
    // accelerators.
    const std::initializer_list<K> kContainers = {K::Menu, K::Submenu};
    const std::initializer_list<K> kTexts = {K::Submenu, K::MenuItem, K::Check, K::Icon, K::Predefined};
    const std::initializer_list<K> kEnables = {K::Submenu, K::MenuItem, K::Check, K::Icon};
    const std::initializer_list<K> kAccelerators = {K::MenuItem, K::Check, K::Icon};

    if (c == "append" || c == "prepend" || c == "insert") {
      ORBIT_TRY_VOID(need(kContainers, "a menu or submenu"));
      // New items are read at depth 1, and items built from options take this node's handler
      // channel.
      ORBIT_TRY(auto items, read_items(args, "items", webview, node->handler, 1));
      // append inserts at the end and prepend at 0. insert accepts a position up to the item
      // count, so position 3 on a 3-item menu appends and 4 fails.
      size_t at = c == "append" ? node->items.size() : 0;
      if (c == "insert") {
        ORBIT_TRY(uint32_t position, args.get<uint32_t>("position"));
        if (position > node->items.size())
          return Error(orbit::format("position {} is past the end of the menu ({} items)", position, node->items.size()));
        at = position;
      }
      // Every item is checked before any is inserted, so a refused item leaves the menu unchanged.
      for (const auto& item : items) ORBIT_TRY_VOID(can_hold(*node, *item));
      node->items.insert(node->items.begin() + static_cast<std::ptrdiff_t>(at), items.begin(), items.end());
      return changed(*node);
    }
    if (c == "remove") {
      ORBIT_TRY_VOID(need(kContainers, "a menu or submenu"));
      const json* value = args.find("item");
      // A missing item gets the same wording as a missing required argument.
      if (!value) return Error(orbit::format("invalid args `item` for command `remove`: command remove missing required key item"));
      ORBIT_TRY(std::shared_ptr<MenuNode> item, read_menu_ref(args, "item", *value, *m_table, webview));
      // Items are matched by identity, and only the first occurrence is removed.
      auto it = std::find(node->items.begin(), node->items.end(), item);
      if (it == node->items.end()) return Error("the item is not in this menu");
      node->items.erase(it);
      return changed(*node);
    }
    if (c == "remove_at") {
      ORBIT_TRY_VOID(need(kContainers, "a menu or submenu"));
      ORBIT_TRY(uint32_t position, args.get<uint32_t>("position"));
      // A position past the end answers null rather than failing.
      if (position >= node->items.size()) return json(nullptr);
      std::shared_ptr<MenuNode> item = node->items[position];
      node->items.erase(node->items.begin() + position);
      // The removed item is answered as a [handle, id, kind] tuple.
      json tuple = menu_tuple(*m_table, webview, item);
      (void)changed(*node);
      return tuple;
    }
    if (c == "items") {
      ORBIT_TRY_VOID(need(kContainers, "a menu or submenu"));
      json list = json::array();
      for (const auto& item : node->items) list.push_back(menu_tuple(*m_table, webview, item));
      return list;
    }
    // Only direct children are searched, and the first with a matching id wins; no match answers
    // null.
    if (c == "get") {
      ORBIT_TRY_VOID(need(kContainers, "a menu or submenu"));
      ORBIT_TRY(std::string id, args.get<std::string>("id"));
      for (const auto& item : node->items)
        if (item->id == id) return menu_tuple(*m_table, webview, item);
      return json(nullptr);
    }
    if (c == "popup") {
      ORBIT_TRY_VOID(need(kContainers, "a menu or submenu"));
      ORBIT_TRY(std::optional<std::string> label, args.get<std::optional<std::string>>("window"));
      ORBIT_TRY(std::optional<json> at, args.get<std::optional<json>>("at"));
      // Without a window argument, the menu pops up in the caller's own window.
      auto window = app.window(label ? *label : call.window_label());
      if (!window) return Error("window not found");
      std::optional<std::pair<double, double>> position;
      if (at) ORBIT_TRY_VOID(read_position(args, *at, app, position));
      // A popup is rendered once and is not registered as a display, so later changes do not reach
      // it.
      MenuDisplays::Rendered shown = m_displays->render(app, node);
      ORBIT_TRY_VOID(window->popup_menu(shown.items, position, shown.on_item));
      return json(nullptr);
    }
    if (c == "set_as_app_menu") {
      ORBIT_TRY_VOID(need({K::Menu}, "a menu"));
      // Every window of the application shows it as its menu bar.
      for (const auto& window : app.windows()) ORBIT_TRY_VOID(show_in_window(app, webview, window, node));
      return json(nullptr);
    }
    if (c == "set_as_window_menu") {
      ORBIT_TRY_VOID(need({K::Menu}, "a menu"));
      ORBIT_TRY(std::optional<std::string> label, args.get<std::optional<std::string>>("window"));
      auto window = app.window(label ? *label : call.window_label());
      if (!window) return Error("window not found");
      ORBIT_TRY_VOID(show_in_window(app, webview, *window, node));
      return json(nullptr);
    }
    if (c == "set_as_windows_menu_for_nsapp" || c == "set_as_help_menu_for_nsapp") {
      ORBIT_TRY_VOID(need({K::Submenu}, "a submenu"));
      (c == "set_as_help_menu_for_nsapp" ? node->help_menu_role : node->windows_menu_role) = true;
      return json(nullptr);
    }
    if (c == "text") {
      ORBIT_TRY_VOID(need(kTexts, "a menu item or submenu"));
      return json(node->text);
    }
    if (c == "set_text") {
      ORBIT_TRY_VOID(need(kTexts, "a menu item or submenu"));
      ORBIT_TRY(std::string text, args.get<std::string>("text"));
      node->text = std::move(text);
      return changed(*node);
    }
    if (c == "is_enabled") {
      ORBIT_TRY_VOID(need(kEnables, "a menu item or submenu"));
      return json(node->enabled);
    }
    if (c == "set_enabled") {
      ORBIT_TRY_VOID(need(kEnables, "a menu item or submenu"));
      ORBIT_TRY(bool enabled, args.get<bool>("enabled"));
      node->enabled = enabled;
      return changed(*node);
    }
    if (c == "set_accelerator") {
      ORBIT_TRY_VOID(need(kAccelerators, "a menu item"));
      ORBIT_TRY(std::optional<std::string> accelerator, args.get<std::optional<std::string>>("accelerator"));
      // A null or missing accelerator normalizes to empty, which removes it; a bad one is reported
      // under the accelerator argument.
      auto normal = normalize_accelerator(accelerator.value_or(""));
      if (!normal) return args.wrap("accelerator", normal.error().text());
      node->accelerator = std::move(*normal);
      return changed(*node);
    }
    if (c == "is_checked") {
      ORBIT_TRY_VOID(need({K::Check}, "a check menu item"));
      return json(node->checked);
    }
    if (c == "set_checked") {
      ORBIT_TRY_VOID(need({K::Check}, "a check menu item"));
      ORBIT_TRY(bool checked, args.get<bool>("checked"));
      node->checked = checked;
      return changed(*node);
    }
    // set_icon
    ORBIT_TRY_VOID(need({K::Icon, K::Submenu}, "an icon menu item or submenu"));
    ORBIT_TRY(std::optional<Image> icon, read_image_arg(args, "icon", *m_table, webview));
    // A null icon clears the icon to an empty Image.
    node->icon = icon.value_or(Image{});
    return changed(*node);
  }

  // Every change answers null after reshowing the displays that contain the node.
  Result<json> changed(const MenuNode& node) {
    m_displays->changed(node);
    return json(nullptr);
  }

  // Refuses a Menu as a child, an item whose tree already contains the parent, since that would
  // make a cycle, and an item whose depth_of is kMaxDepth or more, since it sits one level below
  // the parent.
  Result<void> can_hold(const MenuNode& parent, const MenuNode& item) {
    if (item.kind == MenuNodeKind::Menu) return Error("a menu cannot be an item of another menu: use a submenu");
    if (reaches(item, &parent)) return Error("a menu cannot hold itself");
    if (depth_of(item) + 1 > kMaxDepth) return Error(orbit::format("menus nest at most {} deep", kMaxDepth));
    return {};
  }

  // Shows the menu now and, only if that succeeds, registers a show function under
  // "window:<label>" for changed to call again. The function holds the menu and the application
  // weakly, so a display never keeps either alive, and it does nothing once one of them is gone.
  Result<void> show_in_window(App& app, const std::string& webview, const Window& window,
                              const std::shared_ptr<MenuNode>& node) {
    std::weak_ptr<MenuNode> weak = node;
    auto show = [this, app_weak = app.weak(), window, weak]() -> Result<void> {
      auto root = weak.lock();
      auto handle = app_weak.lock();
      if (!root || !handle) return {};
      MenuDisplays::Rendered rendered = m_displays->render(*handle, root);
      return window.set_menu(std::move(rendered.items), std::move(rendered.on_item));
    };
    ORBIT_TRY_VOID(show());
    m_displays->add("window:" + window.label(), webview, node, std::move(show));
    return {};
  }

  // Accepts exactly one of {Logical: {x, y}} or {Physical: {x, y}}. Physical coordinates are
  // divided by the first monitor's scale when that scale is positive: {Physical: {x: 200, y: 100}}
  // at scale 2 gives (100, 50). Logical ones pass through unchanged.
  Result<void> read_position(const CommandArgs& args, const json& at, App& app,
                             std::optional<std::pair<double, double>>& out) {
    auto bad = [&] { return args.wrap("at", args::invalid_type(at, "a position {Logical: {x, y}} or {Physical: {x, y}}").text()); };
    if (!at.is_object() || at.size() != 1) return bad();
    const bool physical = at.contains("Physical");
    const json* inner = physical ? &at["Physical"] : at.contains("Logical") ? &at["Logical"] : nullptr;
    if (!inner || !inner->is_object() || !inner->contains("x") || !inner->contains("y")) return bad();
    auto x = args::read<double>((*inner)["x"]);
    auto y = args::read<double>((*inner)["y"]);
    if (!x || !y) return bad();
    double scale = 1.0;
    if (physical) {
      auto monitors = app.monitors();
      if (!monitors.empty() && monitors.front().scale > 0) scale = monitors.front().scale;
    }
    out = std::make_pair(*x / scale, *y / scale);
    return {};
  }

  // ---- Building nodes from a page's options ----

  std::string next_id() { return orbit::format("orbit-menu-item-{}", m_next_id++); }

  // Builds a node of the named kind at depth 0 from the optional options map and the optional
  // handler channel, stores it for this web view, and answers [rid, id].
  Result<json> make(const CommandArgs& args, const std::string& webview) {
    ORBIT_TRY(std::string kind_text, args.get<std::string>("kind"));
    auto kind = kind_of(kind_text);
    if (!kind) return args.wrap("kind", orbit::format("unknown menu item kind `{}`", kind_text));
    ORBIT_TRY(std::optional<json> options, args.get<std::optional<json>>("options"));
    if (options && !options->is_object()) return args.wrap("options", args::invalid_type(*options, "a map").text());
    ORBIT_TRY(std::optional<PageChannel> handler, PageChannel::read(args, "handler", webview, m_table));
    ORBIT_TRY(std::shared_ptr<MenuNode> node, build(*kind, options.value_or(json::object()), webview, handler, 0));
    Rid rid = m_table->add(webview, node);
    return json::array({rid, node->id});
  }

  // Missing items give an empty list. A single object, or a single [rid, kind] pair, is taken as a
  // one-item list, so [5, "MenuItem"] is one reference, not two entries.
  Result<std::vector<std::shared_ptr<MenuNode>>> read_items(const CommandArgs& args, std::string_view key,
                                                            const std::string& webview,
                                                            const std::optional<PageChannel>& handler, size_t depth) {
    ORBIT_TRY(std::optional<json> value, args.get<std::optional<json>>(key));
    std::vector<std::shared_ptr<MenuNode>> items;
    if (!value) return items;
    json list = value->is_array() && !(value->size() == 2 && (*value)[0].is_number_unsigned() && (*value)[1].is_string())
                    ? *value
                    : json::array({*value});
    for (const auto& entry : list) {
      if (entry.is_array()) {
        ORBIT_TRY(std::shared_ptr<MenuNode> item, read_menu_ref(args, key, entry, *m_table, webview));
        items.push_back(std::move(item));
        continue;
      }
      if (!entry.is_object()) return args.wrap(key, args::invalid_type(entry, "a menu item or its options").text());
      // The kind follows the first of these keys that is present, so an object with both items and
      // checked becomes a Submenu.
      MenuNodeKind kind = entry.contains("items")     ? MenuNodeKind::Submenu
                          : entry.contains("item")    ? MenuNodeKind::Predefined
                          : entry.contains("checked") ? MenuNodeKind::Check
                          : entry.contains("icon")    ? MenuNodeKind::Icon
                                                      : MenuNodeKind::MenuItem;
      ORBIT_TRY(std::shared_ptr<MenuNode> item, build(kind, entry, webview, handler, depth));
      items.push_back(std::move(item));
    }
    return items;
  }

  Result<std::shared_ptr<MenuNode>> build(MenuNodeKind kind, const json& options, const std::string& webview,
                                          const std::optional<PageChannel>& handler, size_t depth) {
    // Each nesting level adds one to depth, so options nested past kMaxDepth fail before they are
    // read.
    if (depth > kMaxDepth) return Error(orbit::format("menus nest at most {} deep", kMaxDepth));
    const InvokeBody body(options);
    // Options are read as the body of a command named new, so their errors read like those of new.
    CommandArgs opts("new", body);
    auto node = std::make_shared<MenuNode>();
    node->kind = kind;
    node->handler = handler;
    ORBIT_TRY(std::optional<std::string> id, opts.get<std::optional<std::string>>("id"));
    // A missing or empty id is replaced by a generated one, numbered per plug-in instance from 1.
    node->id = id && !id->empty() ? *id : next_id();
    ORBIT_TRY(std::optional<std::string> text, opts.get<std::optional<std::string>>("text"));
    node->text = text.value_or("");
    ORBIT_TRY(std::optional<bool> enabled, opts.get<std::optional<bool>>("enabled"));
    node->enabled = enabled.value_or(true);
    // Only item kinds read an accelerator, normalized as in set_accelerator.
    if (kind == MenuNodeKind::MenuItem || kind == MenuNodeKind::Check || kind == MenuNodeKind::Icon) {
      ORBIT_TRY(std::optional<std::string> accelerator, opts.get<std::optional<std::string>>("accelerator"));
      auto normal = normalize_accelerator(accelerator.value_or(""));
      if (!normal) return opts.wrap("accelerator", normal.error().text());
      node->accelerator = std::move(*normal);
    }
    if (kind == MenuNodeKind::Check) {
      ORBIT_TRY(std::optional<bool> checked, opts.get<std::optional<bool>>("checked"));
      node->checked = checked.value_or(false);
    }
    // Icon items and submenus read an icon; a null one becomes an empty Image.
    if (kind == MenuNodeKind::Icon || kind == MenuNodeKind::Submenu) {
      ORBIT_TRY(std::optional<Image> icon, read_image_arg(opts, "icon", *m_table, webview));
      node->icon = icon.value_or(Image{});
    }
    if (kind == MenuNodeKind::Predefined) ORBIT_TRY_VOID(read_predefined(opts, *node));
    if (kind == MenuNodeKind::Menu || kind == MenuNodeKind::Submenu) {
      ORBIT_TRY(auto items, read_items(opts, "items", webview, handler, depth + 1));
      // Children are checked the same way as appended items.
      for (const auto& item : items) ORBIT_TRY_VOID(can_hold(*node, *item));
      node->items = std::move(items);
    }
    return node;
  }

  // The item is a name, or a one-key object whose key is the name. "Separator" marks the node as a
  // separator instead of giving it an action.
  static Result<void> read_predefined(const CommandArgs& opts, MenuNode& node) {
    const json* item = opts.find("item");
    if (!item) return Error("invalid args `item` for command `new`: command new missing required key item");
    std::string name;
    if (item->is_string()) name = item->get<std::string>();
    else if (item->is_object() && item->size() == 1) name = item->begin().key();
    else return opts.wrap("item", args::invalid_type(*item, "a predefined menu item").text());
    if (name == "Separator") {
      node.separator = true;
      return {};
    }
    for (const auto& p : kPredefined)
      if (p.name == name) {
        node.action = p.action;
        return {};
      }
    return opts.wrap("item", orbit::format("unknown predefined menu item `{}`", name));
  }

  Result<json> create_default(App& app, const std::string& webview) {
    // Converts the menu that default_app_menu describes into fresh nodes with generated ids. Only
    // text, enabled state, submenu children, separators and actions are carried over, and the
    // root's [rid, id] is answered.
    std::function<std::shared_ptr<MenuNode>(const MenuItemSpec&)> convert = [&](const MenuItemSpec& spec) {
      auto node = std::make_shared<MenuNode>();
      node->id = next_id();
      node->text = spec.text;
      node->enabled = spec.enabled;
      switch (spec.kind) {
        case MenuItemSpec::Kind::Submenu:
          node->kind = MenuNodeKind::Submenu;
          for (const auto& child : spec.children) node->items.push_back(convert(child));
          break;
        case MenuItemSpec::Kind::Separator:
          node->kind = MenuNodeKind::Predefined;
          node->separator = true;
          break;
        case MenuItemSpec::Kind::Predefined:
          node->kind = MenuNodeKind::Predefined;
          node->action = spec.action;
          break;
        case MenuItemSpec::Kind::Normal:
          node->kind = MenuNodeKind::MenuItem;
          break;
      }
      return node;
    };
    auto root = std::make_shared<MenuNode>();
    root->kind = MenuNodeKind::Menu;
    root->id = next_id();
    for (const auto& spec : default_app_menu(app.context().config.product_name)) root->items.push_back(convert(spec));
    Rid rid = m_table->add(webview, root);
    return json::array({rid, root->id});
  }

  std::shared_ptr<ResourceTable> m_table;
  std::shared_ptr<MenuDisplays> m_displays;
  uint64_t m_next_id = 1;
};

}  // namespace

std::unique_ptr<Plugin> make_menu_plugin(std::shared_ptr<ResourceTable> table, std::shared_ptr<MenuDisplays> displays) {
  return std::make_unique<MenuPlugin>(std::move(table), std::move(displays));
}

}  // namespace orbit
