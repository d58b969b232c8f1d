#include "orbit/services/window_state.h"

#include <chrono>
#include <map>
#include <limits>
#include <system_error>

#include "orbit/args.h"
#include "orbit/files.h"
#include "orbit/json.h"
#include "orbit/log.h"

namespace orbit {
namespace window_state {

namespace {

// The file holds an object of objects of numbers and booleans: two levels. Anything nested
// much deeper is damage, and a document of such depth would cost a recursion per level in
// every copy and comparison of it.
constexpr std::size_t kMaxDepth = 32;

// Whether the text's arrays and objects nest at most `limit` deep. The event parser keeps
// its own stack on the heap, so this pass is safe at any depth.
class DepthCheck final : public nlohmann::json_sax<ordered_json> {
 public:
  explicit DepthCheck(std::size_t limit) : m_limit(limit) {}
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++m_depth <= m_limit; }
  bool key(string_t&) override { return true; }
  bool end_object() override {
    --m_depth;
    return true;
  }
  bool start_array(std::size_t) override { return ++m_depth <= m_limit; }
  bool end_array() override {
    --m_depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::size_t m_limit;
  std::size_t m_depth = 0;
};

bool nests_within(std::string_view text, std::size_t limit) {
  DepthCheck check(limit);
  try {
    return ordered_json::sax_parse(text.begin(), text.end(), &check, ordered_json::input_format_t::json, true);
  } catch (...) {
    return false;
  }
}

template <typename T>
bool read_number(const ordered_json& entry, const char* name, T& out) {
  auto it = entry.find(name);
  if (it == entry.end()) return true;
  if (!it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  auto v = it->get<int64_t>();
  if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) || v > static_cast<int64_t>(std::numeric_limits<T>::max()))
    return false;
  out = static_cast<T>(v);
  return true;
}

bool read_bool(const ordered_json& entry, const char* name, bool& out) {
  auto it = entry.find(name);
  if (it == entry.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

std::optional<WindowState> parse_entry(const ordered_json& entry) {
  if (!entry.is_object()) return std::nullopt;
  WindowState s;
  bool ok = read_number(entry, "width", s.width) && read_number(entry, "height", s.height) &&
            read_number(entry, "x", s.x) && read_number(entry, "y", s.y) && read_number(entry, "prev_x", s.prev_x) &&
            read_number(entry, "prev_y", s.prev_y) && read_bool(entry, "maximized", s.maximized) &&
            read_bool(entry, "visible", s.visible) && read_bool(entry, "decorated", s.decorated) &&
            read_bool(entry, "fullscreen", s.fullscreen);
  if (!ok) return std::nullopt;
  return s;
}

}  // namespace

WindowState* find(StateMap& states, std::string_view label) {
  for (auto& [l, s] : states)
    if (l == label) return &s;
  return nullptr;
}

const WindowState* find(const StateMap& states, std::string_view label) {
  for (const auto& [l, s] : states)
    if (l == label) return &s;
  return nullptr;
}

StateMap parse(std::string_view text) {
  StateMap states;
  // Parsing without exceptions: a damaged file is simply no file.
  if (!nests_within(text, kMaxDepth)) return states;
  ordered_json doc = ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return states;
  for (const auto& [label, entry] : doc.items()) {
    // The members are read where they stand; an entry that is no object is skipped.
    if (!entry.is_object()) continue;
    auto state = parse_entry(entry);
    if (state && !find(states, label)) states.emplace_back(label, *state);
  }
  return states;
}

std::string serialise(const StateMap& states) {
  ordered_json doc = ordered_json::object();
  for (const auto& [label, s] : states) {
    ordered_json entry = ordered_json::object();
    entry["width"] = s.width;
    entry["height"] = s.height;
    entry["x"] = s.x;
    entry["y"] = s.y;
    entry["prev_x"] = s.prev_x;
    entry["prev_y"] = s.prev_y;
    entry["maximized"] = s.maximized;
    entry["visible"] = s.visible;
    entry["decorated"] = s.decorated;
    entry["fullscreen"] = s.fullscreen;
    doc[label] = std::move(entry);
  }
  // Labels come from code, but a label that is not valid UTF-8 must not make the writer throw.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

StateMap read_file(const std::filesystem::path& path) {
  files::SmallFile file = files::read_small_file(path);
  if (!file.read()) return {};
  return parse(file.content);
}

Result<void> write_file(const std::filesystem::path& path, const StateMap& states) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return make_error(orbit::format("create {}: {}", path.parent_path().string(), ec.message()));
  auto written = files::replace_file(path, serialise(states), {.mode = 0644});
  if (!written) return make_error(orbit::format("write {}: {}", path.string(), written.error().message));
  return {};
}

bool lies_on_monitor(int32_t x, int32_t y, uint32_t width, uint32_t height, const std::vector<Monitor>& monitors) {
  // 64-bit sums: a saved position near the edge of the 32-bit range must not wrap around.
  int64_t left = x, top = y;
  int64_t right = left + std::max<int64_t>(width, 1), bottom = top + std::max<int64_t>(height, 1);
  for (const auto& m : monitors) {
    int64_t m_left = m.x, m_top = m.y, m_right = m_left + m.width, m_bottom = m_top + m.height;
    if (left < m_right && right > m_left && top < m_bottom && bottom > m_top) return true;
  }
  return false;
}

const Monitor* title_bar_monitor(int32_t x, int32_t y, uint32_t width, const std::vector<Monitor>& monitors) {
  // 64-bit sums: a saved position near the edge of the 32-bit range must not wrap around.
  const int64_t grip = std::min<int64_t>(std::max<uint32_t>(width, 1), kTitleBarGrip);
  const int64_t left = x, top = y, right = left + std::max<uint32_t>(width, 1), bottom = top + kTitleBarHeight;
  for (const auto& m : monitors) {
    ScreenRect area = m.usable_area();
    int64_t a_left = area.x, a_top = area.y, a_right = a_left + area.width, a_bottom = a_top + area.height;
    int64_t across = std::min(right, a_right) - std::max(left, a_left);
    if (across >= grip && top >= a_top && bottom <= a_bottom) return &m;
  }
  return nullptr;
}

namespace {

// The monitor where the platform puts a window of its own choosing: the primary one.
const Monitor* placement_monitor(const std::vector<Monitor>& monitors) {
  for (const auto& m : monitors)
    if (m.primary) return &m;
  return monitors.empty() ? nullptr : &monitors.front();
}

}  // namespace

RestorePlan plan_restore(const WindowState* saved, const std::vector<Monitor>& monitors, StateFlags flags) {
  RestorePlan plan;
  if (!saved || saved->is_default()) {
    plan.record_current = true;
    plan.show_and_focus = true;
    return plan;
  }
  const WindowState& s = *saved;
  if (has_flag(flags, StateFlags::Decorations)) plan.decorations = s.decorated;
  const Monitor* target = nullptr;
  if (has_flag(flags, StateFlags::Position)) {
    bool full = s.maximized || s.fullscreen;
    int32_t px = full ? s.prev_x : s.x, py = full ? s.prev_y : s.y;
    // A window whose title bar would be off every work area goes where an unsaved one goes.
    target = title_bar_monitor(px, py, s.width, monitors);
    if (target) plan.position = std::make_pair(px, py);
  }
  if (!target) target = placement_monitor(monitors);
  // A size of zero would make the window vanish; such an entry keeps the window's own size.
  if (has_flag(flags, StateFlags::Size) && s.width > 0 && s.height > 0) {
    // No larger than the monitor it lands on: a larger window has parts that cannot be
    // reached, and the display server refuses sizes beyond its own limit.
    uint32_t max_width = kLargestSide, max_height = kLargestSide;
    if (target) {
      ScreenRect area = target->usable_area();
      max_width = std::min<uint32_t>(max_width, std::max(area.width, 1u));
      max_height = std::min<uint32_t>(max_height, std::max(area.height, 1u));
    }
    plan.size = std::make_pair(std::min(s.width, max_width), std::min(s.height, max_height));
  }
  plan.maximize = has_flag(flags, StateFlags::Maximized) && s.maximized;
  if (has_flag(flags, StateFlags::Fullscreen)) plan.fullscreen = s.fullscreen;
  plan.show_and_focus = !has_flag(flags, StateFlags::Visible) || s.visible;
  return plan;
}

void update_from(WindowState& state, const WindowGeometry& g, StateFlags flags) {
  bool full = g.maximized || g.fullscreen;
  if (has_flag(flags, StateFlags::Maximized)) state.maximized = g.maximized;
  if (has_flag(flags, StateFlags::Fullscreen)) state.fullscreen = g.fullscreen;
  if (has_flag(flags, StateFlags::Decorations)) state.decorated = g.decorated;
  if (has_flag(flags, StateFlags::Visible)) state.visible = g.visible;
  // What it had when it was last shown stays: a hidden window reports 0,0 on some systems.
  if (g.minimized || !g.visible) return;
  if (has_flag(flags, StateFlags::Position)) {
    state.x = g.x;
    state.y = g.y;
    if (!full) {
      state.prev_x = g.x;
      state.prev_y = g.y;
    }
  }
  if (has_flag(flags, StateFlags::Size) && !full) {
    state.width = g.width;
    state.height = g.height;
  }
}

}  // namespace window_state

namespace {

using window_state::StateMap;
using window_state::WindowState;

constexpr std::string_view kTarget = "orbit::window_state";

// Main thread only, like every plug-in hook.
class WindowStatePlugin final : public Plugin {
 public:
  explicit WindowStatePlugin(WindowStateOptions options) : m_options(std::move(options)) {}

  std::string_view name() const override { return "window-state"; }

  Result<void> setup(App& app) override {
    auto dir = app.path().app_config_dir();
    if (!dir) {
      log::debug(kTarget, "no configuration directory: {}", dir.error().message);
      return {};
    }
    m_path = *dir / m_options.filename;
    m_states = window_state::read_file(*m_path);
    return {};
  }

  void on_window_created(App& app, const Window& window) override { restore(app, window, m_options.flags); }

  // The page commands. No page is granted them as this program is built; they answer all
  // the same: `filename` the state file's name, `restore_state` ({label, flags}) restores a
  // window as at its creation with the parts that `flags` names, `save_window_state`
  // ({flags}) records every open window's parts named by `flags` and writes the file.
  bool on_command(App& app, const Invocation& call) override {
    const std::string& c = call.command();
    if (c != "filename" && c != "restore_state" && c != "save_window_state") return false;
    Result<json> reply = run(app, call, c);
    if (reply) call.resolve(std::move(*reply));
    else call.reject(reply.error().text());
    return true;
  }

 private:
  Result<json> run(App& app, const Invocation& call, const std::string& c) {
    CommandArgs args(call);
    if (c == "filename") return json(m_options.filename);
    if (c == "restore_state") {
      ORBIT_TRY(std::string label, args.get<std::string>("label"));
      ORBIT_TRY(uint32_t flags, args.get<uint32_t>("flags"));
      auto window = app.window(label);
      if (!window) return Error("window not found");
      restore(app, *window, known_flags(flags));
      return json(nullptr);
    }
    ORBIT_TRY(uint32_t flags, args.get<uint32_t>("flags"));
    for (const Window& window : app.windows()) record(window, known_flags(flags));
    if (!m_path) return Error("the window state has no file: the configuration directory is unknown");
    ORBIT_TRY_VOID(window_state::write_file(*m_path, m_states));
    return json(nullptr);
  }

  static StateFlags known_flags(uint32_t bits) {
    return static_cast<StateFlags>(bits & static_cast<uint32_t>(StateFlags::All));
  }

  void restore(App& app, const Window& window, StateFlags flags) {
    const WindowState* saved = window_state::find(m_states, window.label());
    auto plan = window_state::plan_restore(saved, app.monitors(), flags);
    if (plan.decorations) window.set_decorations(*plan.decorations);
    if (plan.position) window.set_position(plan.position->first, plan.position->second);
    if (plan.size) window.set_size(plan.size->first, plan.size->second);
    if (plan.maximize) window.set_maximized(true);
    if (plan.fullscreen) window.set_fullscreen(*plan.fullscreen);
    if (plan.show_and_focus) {
      window.show();
      window.set_focus();
    }
    if (plan.record_current) {
      record(window);
      return;
    }
    // Until the window reports the restored state, what it reports is its state from before
    // (the size it was created with, a maximised window's normal size while it is not yet
    // maximised): recording that would overwrite the saved normal geometry.
    if (plan.maximize || plan.fullscreen.value_or(false) || plan.size) {
      Pending pending;
      pending.maximized = plan.maximize;
      pending.fullscreen = plan.fullscreen.value_or(false);
      pending.size = plan.size;
      pending.until = std::chrono::steady_clock::now() + kConfirmLimit;
      m_pending[window.label()] = pending;
    }
  }

  // A restored state that the window has not yet confirmed.
  struct Pending {
    bool maximized = false;
    bool fullscreen = false;
    std::optional<std::pair<uint32_t, uint32_t>> size;
    std::chrono::steady_clock::time_point until;
  };
  // Window managers that refuse a state, or change the size, never confirm it: after this
  // the window's own reports count again.
  static constexpr std::chrono::seconds kConfirmLimit{3};

  // Whether the window's report may be recorded; ends the wait once the state is confirmed.
  bool confirmed(const Window& window, const WindowGeometry& g) {
    auto it = m_pending.find(window.label());
    if (it == m_pending.end()) return true;
    const Pending& p = it->second;
    bool reached = (p.maximized || p.fullscreen)
                       ? (!p.maximized || g.maximized) && (!p.fullscreen || g.fullscreen)
                       : (p.size && g.width == p.size->first && g.height == p.size->second);
    if (!reached && std::chrono::steady_clock::now() < p.until) return false;
    m_pending.erase(it);
    return true;
  }

 public:
  void on_window_event(App& app, const Window& window, const WindowEvent& event) override {
    (void)app;
    switch (event.kind()) {
      case WindowEventKind::Moved:
      case WindowEventKind::Resized:
      case WindowEventKind::CloseRequested:
        record(window);
        break;
      default:
        break;
    }
  }

  void on_exit(App& app) override {
    for (const Window& window : app.windows())
      if (window.exists()) record(window);
    if (!m_path) return;
    auto written = window_state::write_file(*m_path, m_states);
    if (!written) log::debug(kTarget, "window state not saved: {}", written.error().message);
  }

 private:
  void record(const Window& window) { record(window, m_options.flags); }
  void record(const Window& window, StateFlags flags) {
    WindowState* state = window_state::find(m_states, window.label());
    WindowGeometry g = window.geometry();
    if (state && !confirmed(window, g)) return;
    if (!state) state = &m_states.emplace_back(window.label(), WindowState{}).second;
    window_state::update_from(*state, g, flags);
  }

  WindowStateOptions m_options;
  std::map<std::string, Pending, std::less<>> m_pending;
  std::optional<std::filesystem::path> m_path;
  StateMap m_states;
};

}  // namespace

std::unique_ptr<Plugin> window_state_service(WindowStateOptions options) {
  return std::make_unique<WindowStatePlugin>(std::move(options));
}

}  // namespace orbit
