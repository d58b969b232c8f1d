// The platform's nine core plug-ins. Each answers the commands of its group that Orbit's
// application API can answer; a command it does not take is refused by the gate with
// "Command {} not found". Every handler runs on the main thread, inside the gate.
#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>

#include "core_plugins.h"
#include "plugins/image_plugin.h"
#include "plugins/menu_plugin.h"
#include "plugins/resources.h"
#include "plugins/tray_plugin.h"
#include "orbit/args.h"
#include "orbit/format.h"
#include "orbit/gate.h"

namespace orbit {

namespace {

// A plug-in that takes no command: its group exists for the permission record, but Orbit's
// application API offers nothing for it to answer with.
class SilentPlugin final : public Plugin {
 public:
  explicit SilentPlugin(std::string_view name) : m_name(name) {}
  std::string_view name() const override { return m_name; }

 private:
  std::string_view m_name;
};

void reply(const Invocation& call, Result<json> result) { reply_with(call, std::move(result)); }

// ---- app ----------------------------------------------------------------------------------

class AppPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  bool on_command(App& app, const Invocation& call) override {
    const std::string& c = call.command();
    const Context& context = app.context();
    if (c == "version") call.resolve(context.package.version.to_string());
    else if (c == "name") call.resolve(context.config.product_name);
    else if (c == "identifier") call.resolve(context.config.identifier);
    // The package kind is not recorded in the build; the page learns that it is unknown.
    else if (c == "bundle_type") call.resolve(nullptr);
    else if (c == "platform_version") call.resolve(std::string(kOrbitVersion));
    else if (c == "supports_multiple_windows") call.resolve(true);
    else return false;
    return true;
  }
};

// ---- event --------------------------------------------------------------------------------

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

 private:
  Result<json> listen(App& app, const Invocation& call) {
    CommandArgs args(call);
    ORBIT_TRY(std::string event, args.get<std::string>("event"));
    ORBIT_TRY(std::optional<json> target, args.get<std::optional<json>>("target"));
    ORBIT_TRY(uint32_t handler, args.get<uint32_t>("handler"));
    (void)target;
    ORBIT_TRY_VOID(check_event_name(event));
    // Delivered to the window that listened, through the page's own callback table.
    std::string window_label = call.window_label();
    // The listener's own id is known only once it is registered; the page gets it with
    // every event so that it can tell its listeners apart.
    auto own_id = std::make_shared<uint64_t>(0);
    uint64_t id = app.listen(event, [window_label, event, handler, own_id](App& a, const json& payload) {
      auto window = a.window(window_label);
      if (!window) return;
      json message = {{"event", event}, {"id", *own_id}, {"payload", payload}};
      window->evaluate_script(orbit::format("window.__ORBIT_INTERNALS__.runCallback({}, {})", handler,
                                            message.dump(-1, ' ', true, json::error_handler_t::replace)));
    });
    *own_id = id;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_ids.insert(id);
    }
    return json(id);
  }

  Result<json> unlisten(App& app, const Invocation& call) {
    CommandArgs args(call);
    ORBIT_TRY(std::string event, args.get<std::string>("event"));
    ORBIT_TRY(uint64_t id, args.get<uint64_t>("eventId"));
    ORBIT_TRY_VOID(check_event_name(event));
    // Only listeners that pages made are theirs to remove; the application's own listeners
    // (deep links, for one) share the id space and must stay out of a page's reach.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ids.erase(id)) app.unlisten(id);
    return json(nullptr);
  }

  Result<json> emit(App& app, const Invocation& call, bool with_target) {
    CommandArgs args(call);
    if (with_target) {
      ORBIT_TRY(std::optional<json> target, args.get<std::optional<json>>("target"));
      (void)target;
    }
    ORBIT_TRY(std::string event, args.get<std::string>("event"));
    ORBIT_TRY(std::optional<json> payload, args.get<std::optional<json>>("payload"));
    ORBIT_TRY_VOID(check_event_name(event));
    app.emit(event, payload.value_or(json(nullptr)));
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

  std::mutex m_mutex;
  std::set<uint64_t> m_ids;
};

// ---- path ---------------------------------------------------------------------------------

class PathPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "path"; }
  bool on_command(App&, const Invocation& call) override {
    const std::string& c = call.command();
    CommandArgs args(call);
    if (c == "basename") {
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

json size_json(double width, double height) {
  return {{"width", static_cast<int64_t>(std::lround(width))}, {"height", static_cast<int64_t>(std::lround(height))}};
}
json position_json(double x, double y) {
  return {{"x", static_cast<int64_t>(std::lround(x))}, {"y", static_cast<int64_t>(std::lround(y))}};
}

json monitor_json(const Monitor& m) {
  json position = position_json(m.x, m.y);
  json size = size_json(m.width, m.height);
  return {{"name", nullptr},
          {"size", size},
          {"position", position},
          {"workArea", {{"position", position}, {"size", size}}},
          {"scaleFactor", m.scale}};
}

bool contains(const Monitor& m, double x, double y) {
  return x >= m.x && y >= m.y && x < static_cast<double>(m.x) + m.width && y < static_cast<double>(m.y) + m.height;
}

class WindowPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }
  bool on_command(App& app, const Invocation& call) override {
    const std::string& c = call.command();
    static const std::set<std::string_view> kTaken = {
        "get_all_windows", "scale_factor",  "inner_position",  "outer_position",    "inner_size",
        "outer_size",      "is_fullscreen", "is_minimized",    "is_maximized",      "is_focused",
        "is_decorated",    "is_visible",    "title",           "current_monitor",   "primary_monitor",
        "available_monitors", "monitor_from_point", "internal_toggle_maximize"};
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
    ORBIT_TRY(std::optional<std::string> label, args.get<std::optional<std::string>>("label"));
    auto window = app.window(label ? *label : call.window_label());
    if (!window) return Error("window not found");

    if (c == "title") return json(window->title());
    if (c == "available_monitors") {
      json list = json::array();
      for (const auto& m : app.monitors()) list.push_back(monitor_json(m));
      return list;
    }
    if (c == "primary_monitor") {
      auto monitors = app.monitors();
      return monitors.empty() ? json(nullptr) : monitor_json(monitors.front());
    }
    if (c == "monitor_from_point") {
      ORBIT_TRY(double x, args.get<double>("x"));
      ORBIT_TRY(double y, args.get<double>("y"));
      for (const auto& m : app.monitors())
        if (contains(m, x, y)) return monitor_json(m);
      return json(nullptr);
    }

    const WindowGeometry g = window->geometry();
    if (c == "internal_toggle_maximize") {
      window->set_maximized(!g.maximized);
      return json(nullptr);
    }
    if (c == "is_fullscreen") return json(g.fullscreen);
    if (c == "is_minimized") return json(g.minimized);
    if (c == "is_maximized") return json(g.maximized);
    if (c == "is_focused") return json(g.focused);
    if (c == "is_decorated") return json(g.decorated);
    if (c == "is_visible") return json(g.visible);

    // Geometry is kept in logical units; pages receive physical pixels of the monitor that
    // holds the window's top-left corner.
    std::optional<Monitor> monitor;
    for (const auto& m : app.monitors())
      if (!monitor || contains(m, g.x, g.y)) {
        monitor = m;
        if (contains(m, g.x, g.y)) break;
      }
    const double scale = monitor ? monitor->scale : 1.0;
    if (c == "current_monitor") return monitor ? monitor_json(*monitor) : json(nullptr);
    if (c == "scale_factor") return json(scale);
    if (c == "inner_position" || c == "outer_position") return position_json(g.x * scale, g.y * scale);
    if (c == "inner_size" || c == "outer_size") return size_json(g.width * scale, g.height * scale);
    return Error(orbit::format("Command {} not found", c));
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
  plugins.push_back(std::make_unique<SilentPlugin>("webview"));
  plugins.push_back(std::make_unique<WindowPlugin>());
  return plugins;
}

}  // namespace orbit
