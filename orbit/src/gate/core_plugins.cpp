// The platform's nine core plug-ins. Each answers the commands of its group that Orbit's
// application API can answer; a command it does not take is refused by the gate with
// "Command {} not found". Every handler runs on the main thread, inside the gate.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "../core/page_values.h"
#include "core_plugins.h"
#include "plugins/image_plugin.h"
#include "plugins/menu_plugin.h"
#include "plugins/resources.h"
#include "plugins/tray_plugin.h"
#include "orbit/args.h"
#include "orbit/format.h"
#include "orbit/gate.h"
#include "orbit/paths.h"

namespace orbit {

namespace {

void reply(const Invocation& call, Result<json> result) { reply_with(call, std::move(result)); }

// ---- app ----------------------------------------------------------------------------------

// What the program knows of how it was installed: an executable inside an application
// bundle ("Name.app/Contents/MacOS/") is an "app"; anything else is not a package the program
// can tell, and the page learns null.
json bundle_type() {
  auto exe = current_executable();
  if (exe && exe->parent_path().string().ends_with(".app/Contents/MacOS")) return "app";
  return nullptr;
}

// The channel id that a page sends as "__CHANNEL__:<id>".
Result<uint32_t> channel_id(const CommandArgs& args, std::string_view key) {
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  ORBIT_TRY(std::string text, args.get<std::string>(key));
  std::string_view digits = std::string_view(text).substr(std::min(text.size(), kPrefix.size()));
  uint64_t id = 0;
  bool ok = text.starts_with(kPrefix) && !digits.empty() && digits.size() <= 10;
  for (char ch : digits) {
    ok = ok && ch >= '0' && ch <= '9';
    id = id * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (!ok || id > UINT32_MAX) return args.wrap(key, orbit::format("invalid value: {}, expected a channel", args::describe(json(text))));
  return static_cast<uint32_t>(id);
}

class AppPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  bool on_command(App& app, const Invocation& call) override {
    const std::string& c = call.command();
    const Context& context = app.context();
    if (c == "version") call.resolve(context.package.version.to_string());
    else if (c == "name") call.resolve(context.config.product_name);
    else if (c == "identifier") call.resolve(context.config.identifier);
    else if (c == "bundle_type") call.resolve(bundle_type());
    else if (c == "platform_version") call.resolve(std::string(kOrbitVersion));
    else if (c == "supports_multiple_windows") call.resolve(true);
    else if (c == "register_listener") reply(call, register_listener(call));
    else if (c == "remove_listener") reply(call, remove_listener(call));
    else if (c == "default_window_icon") reply(call, default_window_icon(context));
    else return false;
    return true;
  }

  void on_document_gone(App&, const DocumentGone& gone) override {
    std::lock_guard lock(m_mutex);
    m_listeners.erase(gone.document);
  }

 private:
  // The application's own events for pages (the mobile back button among them) never occur
  // on a desktop; a page's listener is kept, for its document, until it is removed.
  Result<json> register_listener(const Invocation& call) {
    CommandArgs args(call);
    ORBIT_TRY(std::string event, args.get<std::string>("event"));
    ORBIT_TRY(uint32_t channel, channel_id(args, "handler"));
    std::lock_guard lock(m_mutex);
    m_listeners[call.document()].insert({std::move(event), channel});
    return json(nullptr);
  }

  Result<json> remove_listener(const Invocation& call) {
    CommandArgs args(call);
    ORBIT_TRY(std::string event, args.get<std::string>("event"));
    ORBIT_TRY(uint32_t channel, args.get<uint32_t>("channelId"));
    std::lock_guard lock(m_mutex);
    auto it = m_listeners.find(call.document());
    if (it == m_listeners.end() || !it->second.erase({event, channel}))
      return Error(orbit::format("no listener {} for the event {}", channel, event));
    return json(nullptr);
  }

  // The icon's pixels as {width, height, rgba}, or null when the program has none.
  static Result<json> default_window_icon(const Context& context) {
    const Image& icon = context.default_window_icon;
    if (icon.rgba.empty()) return json(nullptr);
    return json{{"width", icon.width}, {"height", icon.height}, {"rgba", icon.rgba}};
  }

  std::mutex m_mutex;
  std::map<uint64_t, std::set<std::pair<std::string, uint32_t>>> m_listeners;  // by document
};

// ---- event --------------------------------------------------------------------------------

// An event target as pages send it: {kind, label}, or a bare label (every kind of it).
Result<EventTarget> read_target(const CommandArgs& args, std::string_view key, bool required) {
  const json* value = args.find(key);
  if (!value) {
    if (required) return args.get<json>(key).error();  // the missing-key text
    return EventTarget::any();
  }
  if (value->is_null() && !required) return EventTarget::any();
  if (value->is_string()) return EventTarget{EventTarget::Kind::AnyLabel, value->get<std::string>()};
  if (!value->is_object()) return args.wrap(key, args::invalid_type(*value, "an event target").text());
  auto kind = value->find("kind");
  if (kind == value->end()) return args.wrap(key, "missing field `kind`");
  if (!kind->is_string()) return args.wrap(key, args::invalid_type(*kind, "a string").text());
  static const std::pair<std::string_view, EventTarget::Kind> kKinds[] = {
      {"Any", EventTarget::Kind::Any},         {"AnyLabel", EventTarget::Kind::AnyLabel},
      {"App", EventTarget::Kind::App},         {"Window", EventTarget::Kind::Window},
      {"Webview", EventTarget::Kind::Webview}, {"WebviewWindow", EventTarget::Kind::WebviewWindow}};
  const std::string& name = kind->get_ref<const std::string&>();
  for (const auto& [text, k] : kKinds) {
    if (name != text) continue;
    if (k == EventTarget::Kind::Any || k == EventTarget::Kind::App) return EventTarget{k, ""};
    auto label = value->find("label");
    if (label == value->end()) return args.wrap(key, "missing field `label`");
    if (!label->is_string()) return args.wrap(key, args::invalid_type(*label, "a string").text());
    return EventTarget{k, label->get<std::string>()};
  }
  return args.wrap(key, orbit::format("unknown variant `{}`, expected one of `Any`, `AnyLabel`, `App`, `Window`, "
                                      "`Webview`, `WebviewWindow`",
                                      name));
}

// Pages' listeners. Each belongs to the document that made it and is removed when that
// document goes (a new document is committed or the web view closes), so that a page that
// navigates leaves nothing behind and no event runs a script in a later document.
class EventPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  bool on_command(App& app, const Invocation& call) override {
    const std::string& c = call.command();
    if (c == "listen") reply(call, listen(app, call));
    else if (c == "unlisten") reply(call, unlisten(app, call));
    else if (c == "emit" || c == "emit_to") reply(call, emit(app, call, c == "emit_to"));
    else return false;
    return true;
  }

  void on_document_gone(App& app, const DocumentGone& gone) override {
    std::set<uint64_t> ids;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_by_document.find(gone.document);
      if (it == m_by_document.end()) return;
      ids = std::move(it->second);
      m_by_document.erase(it);
    }
    for (uint64_t id : ids) app.unlisten(id);
  }

 private:
  Result<json> listen(App& app, const Invocation& call) {
    CommandArgs args(call);
    ORBIT_TRY(std::string event, args.get<std::string>("event"));
    ORBIT_TRY(EventTarget target, read_target(args, "target", /*required=*/false));
    ORBIT_TRY(uint32_t handler, args.get<uint32_t>("handler"));
    ORBIT_TRY_VOID(check_event_name(event));
    // Delivered to the web view that listened, through the page's own callback table, and
    // only while the document that listened is still the one shown.
    const std::string& webview = call.webview_label();
    const uint64_t document = call.document();
    // The listener's own id is known only once it is registered; the page gets it with
    // every event so that it can tell its listeners apart.
    auto own_id = std::make_shared<uint64_t>(0);
    uint64_t id = app.listen_on(target, event, [webview, document, event, handler, own_id](App& a, const json& payload) {
      auto window = a.window(webview);
      if (!window || window->document() != document) return;
      json message = {{"event", event}, {"id", *own_id}, {"payload", payload}};
      window->evaluate_script(orbit::format("window.__ORBIT_INTERNALS__.runCallback({}, {})", handler,
                                            message.dump(-1, ' ', true, json::error_handler_t::replace)));
    });
    *own_id = id;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_by_document[document].insert(id);
    }
    return json(id);
  }

  Result<json> unlisten(App& app, const Invocation& call) {
    CommandArgs args(call);
    ORBIT_TRY(std::string event, args.get<std::string>("event"));
    ORBIT_TRY(uint64_t id, args.get<uint64_t>("eventId"));
    ORBIT_TRY_VOID(check_event_name(event));
    // A page removes only its own listeners: those of the program (deep links, for one) and
    // those of other documents share the id space and stay out of its reach.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_by_document.find(call.document());
    if (it != m_by_document.end() && it->second.erase(id)) app.unlisten(id);
    return json(nullptr);
  }

  Result<json> emit(App& app, const Invocation& call, bool with_target) {
    CommandArgs args(call);
    EventTarget target = EventTarget::any();
    if (with_target) {
      auto read = read_target(args, "target", /*required=*/true);
      if (!read) return std::move(read).error();
      target = std::move(*read);
    }
    ORBIT_TRY(std::string event, args.get<std::string>("event"));
    ORBIT_TRY(std::optional<json> payload, args.get<std::optional<json>>("payload"));
    ORBIT_TRY_VOID(check_event_name(event));
    ORBIT_TRY_VOID(check_not_reserved(app, event));
    app.emit_to(target, event, payload.value_or(json(nullptr)));
    return json(nullptr);
  }

  static Result<void> check_event_name(std::string_view event) {
    bool ok = !event.empty() && std::all_of(event.begin(), event.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
             ch == '/' || ch == ':' || ch == '_';
    });
    if (!ok) return Error("only alphanumeric, '-', '/', ':', '_' permitted for event names");
    return {};
  }

  // "<plug-in>://..." names are the events that a registered plug-in announces (the deep-link
  // service's opened addresses, for one), and the program acts on them. A page may listen
  // to them but never send one: a forged announcement would drive the program as the
  // service does.
  static Result<void> check_not_reserved(const App& app, std::string_view event) {
    auto scheme_end = event.find("://");
    if (scheme_end == std::string_view::npos || !app.plugin(event.substr(0, scheme_end))) return {};
    return Error(orbit::format("the event {} is announced by the platform and cannot be emitted by a page", event));
  }

  std::mutex m_mutex;
  std::map<uint64_t, std::set<uint64_t>> m_by_document;  // document -> its listeners
};

// ---- path ---------------------------------------------------------------------------------

class PathPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "path"; }
  bool on_command(App& app, const Invocation& call) override {
    const std::string& c = call.command();
    CommandArgs args(call);
    if (c == "resolve") {
      // As a shell's "cd" through each part in turn, from the program's working folder.
      reply(call, [&]() -> Result<json> {
        ORBIT_TRY(std::vector<std::string> paths, args.get<std::vector<std::string>>("paths"));
        std::error_code ec;
        std::filesystem::path cwd = std::filesystem::current_path(ec);
        if (ec) return Error(orbit::format("the working folder is not known: {}", ec.message()));
        paths.insert(paths.begin(), cwd.string());
        return json(path::join(paths));
      }());
    } else if (c == "resolve_directory") {
      reply(call, [&]() -> Result<json> {
        ORBIT_TRY(uint16_t number, args.get<uint16_t>("directory"));
        if (number < 1 || number > kBaseDirectoryCount)
          return args.wrap("directory", args::invalid_value(json(number), "a base directory").text());
        ORBIT_TRY(std::optional<std::string> sub, args.get<std::optional<std::string>>("path"));
        ORBIT_TRY(std::filesystem::path dir, app.path().base_directory(static_cast<BaseDirectory>(number)));
        if (!sub || sub->empty()) return json(dir.string());
        // The part is read below the directory, never in place of it.
        if (path::is_absolute(*sub)) return Error("the path must be relative to the directory");
        return json(path::join({dir.string(), *sub}));
      }());
    } else if (c == "basename") {
      reply(call, [&]() -> Result<json> {
        ORBIT_TRY(std::string path, args.get<std::string>("path"));
        ORBIT_TRY(std::optional<std::string> ext, args.get<std::optional<std::string>>("ext"));
        ORBIT_TRY(std::string name, path::basename(path, ext ? std::optional<std::string_view>(*ext) : std::nullopt));
        return json(std::move(name));
      }());
    } else if (c == "dirname") {
      reply(call, [&]() -> Result<json> {
        ORBIT_TRY(std::string path, args.get<std::string>("path"));
        ORBIT_TRY(std::string dir, path::dirname(path));
        return json(std::move(dir));
      }());
    } else if (c == "extname") {
      reply(call, [&]() -> Result<json> {
        ORBIT_TRY(std::string path, args.get<std::string>("path"));
        ORBIT_TRY(std::string ext, path::extname(path));
        return json(std::move(ext));
      }());
    } else if (c == "join") {
      reply(call, [&]() -> Result<json> {
        ORBIT_TRY(std::vector<std::string> paths, args.get<std::vector<std::string>>("paths"));
        return json(path::join(paths));
      }());
    } else if (c == "normalize") {
      reply(call, [&]() -> Result<json> {
        ORBIT_TRY(std::string path, args.get<std::string>("path"));
        return json(path::normalize(path));
      }());
    } else if (c == "is_absolute") {
      reply(call, [&]() -> Result<json> {
        ORBIT_TRY(std::string path, args.get<std::string>("path"));
        return json(path::is_absolute(path));
      }());
    } else {
      return false;
    }
    return true;
  }
};

// ---- window -------------------------------------------------------------------------------
//
// Every size and position goes to pages in physical pixels (page_values.h): a window's by the
// scale factor of its own monitor, a monitor's by its own, a point of the pointer's by the
// monitor under it. "Outer" is the whole window with the window manager's frame and the menu
// bar; "inner" is the web view's area.

json monitor_json(const Monitor& m) {
  json position = page_values::position(m.x, m.y, m.scale);
  json size = page_values::size(m.width, m.height, m.scale);
  ScreenRect area = m.usable_area();
  return {{"name", m.name.empty() ? json(nullptr) : json(m.name)},
          {"size", size},
          {"position", position},
          {"workArea",
           {{"position", page_values::position(area.x, area.y, m.scale)},
            {"size", page_values::size(area.width, area.height, m.scale)}}},
          {"scaleFactor", m.scale}};
}

bool contains(const Monitor& m, double x, double y) {
  return x >= m.x && y >= m.y && x < static_cast<double>(m.x) + m.width && y < static_cast<double>(m.y) + m.height;
}

// The monitor that holds a logical point, or the first monitor when none does.
std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, double x, double y) {
  for (const auto& m : monitors)
    if (contains(m, x, y)) return m;
  if (monitors.empty()) return std::nullopt;
  return monitors.front();
}

// The window that a call names with `label`, or the calling window when it names none.
Result<Window> named_window(App& app, const Invocation& call, const CommandArgs& args) {
  ORBIT_TRY(std::optional<std::string> label, args.get<std::optional<std::string>>("label"));
  auto window = app.window(label ? *label : call.window_label());
  if (!window) return Error("window not found");
  return *window;
}

class WindowPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }
  bool on_command(App& app, const Invocation& call) override {
    const std::string& c = call.command();
    // `activity_name` and `scene_identifier` name things of other systems; they are left to
    // the gate's "not found".
    static const std::set<std::string_view> kTaken = {
        "get_all_windows",  "scale_factor",      "inner_position",     "outer_position",  "inner_size",
        "outer_size",       "is_fullscreen",     "is_minimized",       "is_maximized",    "is_focused",
        "is_decorated",     "is_resizable",      "is_maximizable",     "is_minimizable",  "is_closable",
        "is_visible",       "is_enabled",        "title",              "current_monitor", "primary_monitor",
        "monitor_from_point", "available_monitors", "cursor_position", "theme",           "is_always_on_top",
        "internal_toggle_maximize"};
    if (!kTaken.count(c)) return false;
    reply(call, run(app, call, c));
    return true;
  }

 private:
  static Result<json> run(App& app, const Invocation& call, std::string_view c) {
    if (c == "get_all_windows") {
      json labels = json::array();
      for (const auto& w : app.windows()) labels.push_back(w.label());
      return labels;
    }
    CommandArgs args(call);
    ORBIT_TRY(Window window, named_window(app, call, args));

    if (c == "title") return json(window.title());
    if (c == "available_monitors") {
      json list = json::array();
      for (const auto& m : app.monitors()) list.push_back(monitor_json(m));
      return list;
    }
    if (c == "primary_monitor") {
      auto monitors = app.monitors();
      for (const auto& m : monitors)
        if (m.primary) return monitor_json(m);
      // A backend that names no primary monitor puts new windows on its first one.
      return monitors.empty() ? json(nullptr) : monitor_json(monitors.front());
    }
    if (c == "monitor_from_point") {
      // The point is physical, as every position that pages receive.
      ORBIT_TRY(double x, args.get<double>("x"));
      ORBIT_TRY(double y, args.get<double>("y"));
      for (const auto& m : app.monitors())
        if (contains(m, x / m.scale, y / m.scale)) return monitor_json(m);
      return json(nullptr);
    }
    if (c == "cursor_position") {
      auto cursor = app.cursor_position();
      if (!cursor) return Error("the pointer's position is not known");
      auto monitor = monitor_at(app.monitors(), cursor->first, cursor->second);
      return page_values::position(cursor->first, cursor->second, monitor ? monitor->scale : 1.0);
    }

    const WindowGeometry g = window.geometry();
    const WindowTraits t = window.traits();
    if (c == "internal_toggle_maximize") {
      // A window that cannot be maximised stays as it is, as its title bar's double click would.
      if (t.maximizable) window.set_maximized(!g.maximized);
      return json(nullptr);
    }
    if (c == "is_fullscreen") return json(g.fullscreen);
    if (c == "is_minimized") return json(g.minimized);
    if (c == "is_maximized") return json(g.maximized);
    if (c == "is_focused") return json(g.focused);
    if (c == "is_decorated") return json(g.decorated);
    if (c == "is_visible") return json(g.visible);
    if (c == "is_resizable") return json(t.resizable);
    if (c == "is_maximizable") return json(t.maximizable);
    if (c == "is_minimizable") return json(t.minimizable);
    if (c == "is_closable") return json(t.closable);
    if (c == "is_enabled") return json(t.enabled);
    if (c == "is_always_on_top") return json(t.always_on_top);
    if (c == "theme") return json(t.dark_theme ? "dark" : "light");
    if (c == "scale_factor") return json(t.scale);
    if (c == "inner_position") return page_values::position(t.inner.x, t.inner.y, t.scale);
    if (c == "outer_position") return page_values::position(t.outer.x, t.outer.y, t.scale);
    if (c == "inner_size") return page_values::size(t.inner.width, t.inner.height, t.scale);
    if (c == "outer_size") return page_values::size(t.outer.width, t.outer.height, t.scale);
    if (c == "current_monitor") {
      auto monitor = monitor_at(app.monitors(), t.outer.x + t.outer.width / 2.0, t.outer.y + t.outer.height / 2.0);
      return monitor ? monitor_json(*monitor) : json(nullptr);
    }
    return Error(orbit::format("Command {} not found", c));
  }
};

// ---- webview ------------------------------------------------------------------------------
//
// Every window has one web view of its own label. A web view's position is its place in its
// window's content (below the menu bar), its size the window's inner size, both physical.

class WebviewPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "webview"; }
  bool on_command(App& app, const Invocation& call) override {
    const std::string& c = call.command();
    if (c != "get_all_webviews" && c != "webview_position" && c != "webview_size" && c != "internal_toggle_devtools")
      return false;
    reply(call, run(app, call, c));
    return true;
  }

 private:
  static Result<json> run(App& app, const Invocation& call, std::string_view c) {
    if (c == "get_all_webviews") {
      json list = json::array();
      for (const auto& w : app.windows()) list.push_back({{"label", w.label()}, {"windowLabel", w.label()}});
      return list;
    }
    CommandArgs args(call);
    ORBIT_TRY(Window window, named_window(app, call, args));
    if (c == "internal_toggle_devtools") {
      window.toggle_devtools();
      return json(nullptr);
    }
    const WindowTraits t = window.traits();
    if (c == "webview_position") return page_values::position(t.webview_x, t.webview_y, t.scale);
    return page_values::size(t.inner.width, t.inner.height, t.scale);
  }
};

}  // namespace

// ---- Pure path functions ------------------------------------------------------------------

namespace path {

namespace {
// The components of a path as the platform's path type yields them: "." is dropped except
// at the start, repeated and trailing separators are ignored.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  bool first = true;
  while (i <= p.size()) {
    size_t next = p.find('/', i);
    if (next == std::string_view::npos) next = p.size();
    std::string_view part = p.substr(i, next - i);
    if (!part.empty() && (part != "." || (first && i == 0))) out.push_back(part);
    first = false;
    i = next + 1;
  }
  return out;
}
}  // namespace

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

Result<std::string> basename(std::string_view p, std::optional<std::string_view> ext) {
  auto parts = components(p);
  if (parts.empty() || parts.back() == ".." || (parts.size() == 1 && parts.back() == "."))
    return Error("path does not have a basename");
  std::string name(parts.back());
  if (ext && !ext->empty() && name.size() >= ext->size() &&
      std::string_view(name).substr(name.size() - ext->size()) == *ext)
    name.resize(name.size() - ext->size());
  return name;
}

Result<std::string> dirname(std::string_view p) {
  auto parts = components(p);
  if (parts.empty()) return Error("path does not have a parent");
  parts.pop_back();
  std::string out = is_absolute(p) ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty() && !is_absolute(p)) return std::string();
  return out;
}

Result<std::string> extname(std::string_view p) {
  auto name = basename(p, std::nullopt);
  if (!name) return Error("path does not have an extension");
  auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return Error("path does not have an extension");
  return name->substr(dot + 1);
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (is_absolute(part) || out.empty()) out = part;
    else {
      if (out.back() != '/') out += '/';
      out += part;
    }
  }
  return normalize(out);
}

std::string normalize(std::string_view p) {
  const bool absolute = is_absolute(p);
  std::vector<std::string_view> out;
  for (auto part : components(p)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!absolute) out.push_back(part);
      continue;
    }
    out.push_back(part);
  }
  std::string text = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) text += '/';
    text += out[i];
  }
  if (text.empty()) return ".";
  return text;
}

}  // namespace path

std::vector<std::unique_ptr<Plugin>> make_core_plugins() {
  std::vector<std::unique_ptr<Plugin>> plugins;
  // The handles of images, menus and menu-bar icons, one table for the four plug-ins that
  // make or use them.
  auto resources = std::make_shared<ResourceTable>();
  auto menu_displays = std::make_shared<MenuDisplays>();
  plugins.push_back(std::make_unique<AppPlugin>());
  plugins.push_back(std::make_unique<EventPlugin>());
  plugins.push_back(make_image_plugin(resources));
  plugins.push_back(make_menu_plugin(resources, menu_displays));
  plugins.push_back(std::make_unique<PathPlugin>());
  plugins.push_back(std::make_unique<ResourcesPlugin>(resources));
  plugins.push_back(make_tray_plugin(resources, menu_displays));
  plugins.push_back(std::make_unique<WebviewPlugin>());
  plugins.push_back(std::make_unique<WindowPlugin>());
  return plugins;
}

}  // namespace orbit
