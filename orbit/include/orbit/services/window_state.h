// The window-state service ("window-state"): remembers each window's size, position,
// maximized, visible, decorated and fullscreen state in a JSON file of the application's
// configuration directory, restores it when the window is created, and writes the file when
// the program exits.
//
// Restore rules: a saved entry that differs from the default entry sets the decorations,
// moves the window only when its title bar lies on the work area of an attached monitor,
// sets the size, held to the work area of the monitor it goes to,
// maximizes when it was maximized, sets fullscreen, and shows and focuses the window when it
// was visible. The service never hides a window. Without an entry, or with the default
// entry, it records the window's current state and shows and focuses the window.
//
// Threading: the plug-in's hooks run on the main thread; the pure functions of
// orbit::window_state may be called from any thread.
// Failure: a missing or unreadable file gives no entries; read and write errors are not
// reported (a DEBUG record names them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbit/app.h"
#include "orbit/backend.h"
#include "orbit/result.h"

namespace orbit {

// The parts of a window's state that the service saves and restores.
enum class StateFlags : uint32_t {
  None = 0,
  Size = 1 << 0,
  Position = 1 << 1,
  Maximized = 1 << 2,
  Visible = 1 << 3,
  Decorations = 1 << 4,
  Fullscreen = 1 << 5,
  All = (1 << 6) - 1,
};
constexpr StateFlags operator|(StateFlags a, StateFlags b) {
  return static_cast<StateFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bool has_flag(StateFlags set, StateFlags flag) {
  return (static_cast<uint32_t>(set) & static_cast<uint32_t>(flag)) != 0;
}

inline constexpr std::string_view kWindowStateFilename = ".window-state.json";

struct WindowStateOptions {
  std::string filename = std::string(kWindowStateFilename);
  StateFlags flags = StateFlags::All;
};

std::unique_ptr<Plugin> window_state_service(WindowStateOptions options = {});

namespace window_state {

// One window's saved state; members in the file's order. The default value is the default
// entry.
struct WindowState {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  // The position the window last had while it was neither maximized nor fullscreen, so that
  // a maximized window is restored on its monitor and un-maximizes to where it was.
  int32_t prev_x = 0;
  int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  bool operator==(const WindowState&) const = default;
  bool is_default() const { return *this == WindowState{}; }
};

// Window label -> state, in the order of the file (new labels at the end).
using StateMap = std::vector<std::pair<std::string, WindowState>>;

WindowState* find(StateMap& states, std::string_view label);
const WindowState* find(const StateMap& states, std::string_view label);

// Reads the file's text. Text that is not a JSON object gives no entries; an entry whose
// members have the wrong type or range is dropped alone; a missing member keeps its default.
StateMap parse(std::string_view text);
// The file's text: the JSON object pretty-printed with an indent of two blanks.
std::string serialise(const StateMap& states);

// Reads the file; none when it is missing or unreadable.
StateMap read_file(const std::filesystem::path& path);
// Writes the whole file through a temporary file beside it and a rename, so that a crash or
// a full disk while writing leaves the previous file intact. Creates the directory.
Result<void> write_file(const std::filesystem::path& path, const StateMap& states);

// Whether the rectangle overlaps one of the monitors. A rectangle without area is taken as
// its top-left point.
bool lies_on_monitor(int32_t x, int32_t y, uint32_t width, uint32_t height, const std::vector<Monitor>& monitors);

// How much of a window must lie on the work area of one monitor for its saved position to be
// used: the height of a title bar, across this width or the whole window when it is
// narrower. Less would leave a sliver that the user cannot grab.
inline constexpr unsigned kTitleBarHeight = 32;
inline constexpr unsigned kTitleBarGrip = 100;
// The largest side of a window that the display server takes.
inline constexpr unsigned kLargestSide = 32767;

// The monitor whose work area holds the title bar of a window at `x`, `y` that is `width`
// wide; null when none does.
const Monitor* title_bar_monitor(int32_t x, int32_t y, uint32_t width, const std::vector<Monitor>& monitors);

// What restoring a window does, in the order of the members.
struct RestorePlan {
  std::optional<bool> decorations;
  std::optional<std::pair<int32_t, int32_t>> position;
  std::optional<std::pair<uint32_t, uint32_t>> size;
  bool maximize = false;
  std::optional<bool> fullscreen;
  bool show_and_focus = false;
  // No entry worth restoring: record the window as it is.
  bool record_current = false;
};
RestorePlan plan_restore(const WindowState* saved, const std::vector<Monitor>& monitors, StateFlags flags);

// Updates `state` from what the window reports. Size and `prev_*` are kept while the window
// is maximized, fullscreen or minimized; size and position are kept while it is minimized or
// not shown (a hidden window reports a position of its own that is not where it was).
void update_from(WindowState& state, const WindowGeometry& geometry, StateFlags flags);

}  // namespace window_state
}  // namespace orbit
