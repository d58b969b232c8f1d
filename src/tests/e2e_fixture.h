// What the end-to-end tests of the real program share: the program as a child process with a
// home of its own, its window as the X server sees it, the desktop's side of the session bus
// (a notification server and a status-icon host, desktop_bus.py), and the test server that
// plays the web application and runs the test's scripts in the program's pages
// (webapp_server.py).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orbit/image.h"
#include "orbit/json.h"

namespace halvenor::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The GTK backend module that the program loads, beside it in the build tree and in a bundle.
inline constexpr const char* kBackendModule = "liborbit-backend-gtk.so";

// What `command` (a shell command line) writes to standard output.
std::string run_output(const std::string& command);

// Polls `done` every 50 ms until it holds or `limit` has passed; gives its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A child process with its own environment (`env` entries replace inherited ones) and its
// standard output and error in one file; ended (SIGTERM, then SIGKILL) and reaped when it goes.
class Process {
 public:
  Process(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& output);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return m_pid; }
  // The exit status once the process has ended by itself within `limit`; none otherwise.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // Ends the process and gives its wait status.
  int stop();

 private:
  pid_t m_pid = -1;
  int m_status = 0;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The top-level window titled "Halvenor" of process `pid`, as the X server sees it (other
// tests may show windows of the same title on the same display). Zero: none.
unsigned long main_window(pid_t pid);
std::optional<Rect> window_rect(unsigned long window);
// Mapped and viewable: what the user sees.
bool window_viewable(unsigned long window);
// The keyboard focus is on the window or inside it.
bool window_focused(unsigned long window);
// A close request as the window manager sends it for the window's close button: the
// WM_DELETE_WINDOW message of the WM_PROTOCOLS protocol.
void request_close(unsigned long window);

// Pixels of exactly one colour inside a rectangle of a screenshot of the whole display.
size_t count_colour(const fs::path& dir, const Rect& r, uint8_t red, uint8_t green, uint8_t blue);

// The notification server and status-icon host of the session bus, each call recorded.
class DesktopBus {
 public:
  // Without `icon_host` it plays a desktop whose panel shows no status icons: the
  // notification server alone.
  explicit DesktopBus(const fs::path& dir, bool icon_host = true);
  bool ready() const { return m_ready; }
  // Every notification shown so far: {"app_name", "summary", "body", "hints", ...}.
  std::vector<orbit::json> notifications() const;
  // Whether a status icon has registered with the host.
  bool has_status_icon() const;
  // How many status icons have registered so far (each start of the program registers one).
  size_t status_icons() const;
  // The picture of the status icon last registered, as the host finds it from the icon's
  // IconThemePath and IconName; none when it cannot be read.
  std::optional<orbit::Image> icon_pixels() const;
  // The status icon's menu as read over com.canonical.dbusmenu: an array of
  // {"label", "enabled", "separator", "visible"}; null when it cannot be read.
  orbit::json menu() const;
  // Activates the menu item with this label as a click does.
  bool click(const std::string& label) const;

 private:
  fs::path m_record;
  std::unique_ptr<Process> m_server;
  bool m_ready = false;
};

// The test server that plays the web application (webapp_server.py) at the program's web
// origin; `start` picks its root page ("first", "drive" or "local").
class WebApp {
 public:
  WebApp(const fs::path& dir, const std::string& start);
  bool ready() const { return m_ready; }
  // Runs `script` (the body of an async function) in the page that runs the test's scripts
  // and gives {"value": ...} or {"error": text}.
  orbit::json run(const std::string& script) const;
  // Every request and report so far, one JSON object each.
  std::vector<orbit::json> events() const;
  // Waits until a page at `href` runs the test's scripts.
  bool wait_for_page(const std::string& href, std::chrono::milliseconds limit) const;
  // Whether the server was asked for `path` (a GET).
  bool requested(const std::string& path) const;
  const fs::path& events_file() const { return m_events; }

 private:
  fs::path m_dir;
  fs::path m_events;
  std::unique_ptr<Process> m_server;
  bool m_ready = false;
};

// One end-to-end test of the real program: a folder of its own with the program's home, a
// stand-in for the system's opener, and the program's files at their places.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts `program` (the shipped build or the end-to-end variant) with `args` after the
  // program path and `env` added to the environment.
  void start_program(const std::string& program, std::vector<std::string> args = {},
                     std::vector<std::string> env = {});
  // Starts a further process of the same program with this test's environment.
  std::unique_ptr<Process> launch(const std::string& program, std::vector<std::string> args,
                                  const fs::path& output, std::vector<std::string> env = {}) const;
  // A copy of `program` inside an application bundle of this test's folder, where updates
  // can be checked for and installed; gives the copy's path.
  std::string in_bundle(const std::string& program) const;
  // Waits for the window "main" of the running program; zero when it did not appear.
  unsigned long wait_for_main(std::chrono::milliseconds limit = 20s) const;

  fs::path log_file() const;
  fs::path settings_file() const;
  void write_settings(const std::string& json_text) const;
  std::string output() const;

  fs::path m_dir;
  std::unique_ptr<Process> m_program;
};

}  // namespace halvenor::e2e
