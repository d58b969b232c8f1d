// The real program in a real window (Xvfb): the boot page's offline notice, the page globals,
// the command gate, the navigation policy and the initialisation script's link handling as a
// page of the web application meets them, and set-up without the start-up update check.
#include <chrono>
<<<<<<< HEAD
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
=======
>>>>>>> e2e
#include <sstream>
#include <string>
#include <thread>

#include "e2e_fixture.h"
#include "test_files.h"

namespace {

using namespace halvenor::e2e;
using orbit::testing::read_file;

<<<<<<< HEAD
std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// A child process with its own environment; killed and reaped when it goes.
class Process {
 public:
  Process(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& output) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      bool replaced = false;
      for (auto& mine : env) replaced = replaced || entry.substr(0, entry.find('=')) == mine.substr(0, mine.find('='));
      if (!replaced) m_env.push_back(entry);
    }
    for (auto& e : env) m_env.push_back(e);
    for (auto& e : m_env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() { stop(); }
  pid_t pid() const { return m_pid; }
  // The wait status once the process has ended by itself within `limit`; none otherwise.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (m_pid > 0 && std::chrono::steady_clock::now() < until) {
      if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
        m_pid = -1;
        return m_status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // Ends the process (SIGTERM, then SIGKILL) and gives its wait status.
  int stop() {
    if (m_pid <= 0) return m_status;
    kill(m_pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
        m_pid = -1;
        return m_status;
      }
      std::this_thread::sleep_for(20ms);
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &m_status, 0);
    m_pid = -1;
    return m_status;
  }

 private:
  pid_t m_pid = -1;
  int m_status = 0;
  std::vector<std::string> m_env;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The top-level window called "Halvenor" that belongs to process `pid`, as the X server sees
// it (other tests may show windows of the same name on the same display).
std::optional<Rect> main_window_rect(pid_t pid) {
  std::istringstream tree(run_output("xwininfo -root -tree 2>/dev/null"));
  for (std::string line; std::getline(tree, line);) {
    if (line.find("\"Halvenor\": (") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string id;
    fields >> id;
    std::string owner = run_output("xprop -id " + id + " _NET_WM_PID 2>/dev/null");
    auto eq = owner.find("= ");
    if (eq == std::string::npos || std::stol(owner.substr(eq + 2)) != pid) continue;
    std::string info = run_output("xwininfo -id " + id + " 2>/dev/null");
    auto field = [&](const std::string& name) -> std::optional<int> {
      auto pos = info.find(name);
      if (pos == std::string::npos) return std::nullopt;
      return std::stoi(info.substr(pos + name.size()));
    };
    auto w = field("Width: "), h = field("Height: "), x = field("Absolute upper-left X:  "),
         y = field("Absolute upper-left Y:  ");
    if (w && h && x && y) return Rect{*x, *y, *w, *h};
  }
  return std::nullopt;
}

// Pixels of exactly one colour inside a rectangle of a screenshot of the whole display.
size_t count_colour(const fs::path& dir, const Rect& r, uint8_t red, uint8_t green, uint8_t blue) {
  fs::path shot = dir / "screen.png";
  std::system(("import -window root png:" + shot.string() + " 2>/dev/null").c_str());
  std::string bytes = read_file(shot);
  auto image = orbit::decode_png(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!image) return 0;
  size_t n = 0;
  for (int y = r.y; y < r.y + r.height && y < static_cast<int>(image->height); ++y)
    for (int x = r.x; x < r.x + r.width && x < static_cast<int>(image->width); ++x) {
      const uint8_t* p = &image->rgba[(static_cast<size_t>(y) * image->width + x) * 4];
      if (p[0] == red && p[1] == green && p[2] == blue) ++n;
    }
  return n;
}

class ProgramE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (Xvfb)";
    m_dir = fs::temp_directory_path() / ("halvenor-e2e-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir / "home");
    fs::create_directories(m_dir / "bin");
    // The opener hands addresses to this stand-in, which only writes them down.
    fs::path opener = m_dir / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << (m_dir / "opened.txt").string() << "\"\n";
    fs::permissions(opener, fs::perms::owner_all);
  }
  void TearDown() override {
    m_program.reset();
    m_server.reset();
    if (!HasFailure()) fs::remove_all(m_dir);
  }

  void start_program(const std::string& program, std::vector<std::string> args = {},
                     std::vector<std::string> env = {}) {
    std::string path = (m_dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    args.insert(args.begin(), program);
    env.insert(env.begin(), {"HOME=" + (m_dir / "home").string(), "PATH=" + path, "HALVENOR_UPDATER_URL=not a url"});
    m_program = std::make_unique<Process>(std::move(args), std::move(env), m_dir / "program.out");
    ASSERT_GT(m_program->pid(), 0);
  }

  // A fresh home folder and events file for the next launch in the same test.
  void reset_home() {
    fs::remove_all(m_dir / "home");
    fs::create_directories(m_dir / "home");
    fs::remove(events_file());
  }

  fs::path events_file() const { return m_dir / "events.jsonl"; }

  // The loopback web application (webapp_server.py) on the end-to-end web origin; up once
  // it answers.
  void start_web_server() {
    std::string origin = HALVENOR_E2E_WEB_ORIGIN;
    std::string port = origin.substr(origin.rfind(':') + 1);
    m_server = std::make_unique<Process>(
        std::vector<std::string>{"python3", HALVENOR_SOURCE_DIR "/src/tests/webapp_server.py", port,
                                 events_file().string()},
        std::vector<std::string>{}, m_dir / "server.out");
    for (int i = 0; i < 100 && run_output("curl -s -o /dev/null -w '%{http_code}' " + origin + "/manifest.webmanifest") != "200"; ++i)
      std::this_thread::sleep_for(50ms);
  }

  // The first report of the web application's pages for which `pick` holds; null when none
  // came within `limit`.
  orbit::json wait_for_report(const std::function<bool(const orbit::json&)>& pick, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::istringstream lines(read_file(events_file()));
      for (std::string line; std::getline(lines, line);) {
        auto event = orbit::json::parse(line, nullptr, false);
        if (event.is_object() && event.contains("report") && pick(event["report"])) return event["report"];
      }
      std::this_thread::sleep_for(100ms);
    }
    return orbit::json();
  }

  fs::path log_file() const {
    return m_dir / "home" / "Library" / "Logs" / "com.halvenor.desktop" / "halvenor-desktop.log";
  }

  std::optional<Rect> wait_for_window(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto r = main_window_rect(m_program->pid())) return r;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  fs::path m_dir;
  std::unique_ptr<Process> m_program;
  std::unique_ptr<Process> m_server;
};

TEST_F(ProgramE2E, MainOpensOnTheBootPageAndShowsTheOfflineNotice) {
  start_program(HALVENOR_BINARY_DIR "/src/halvenor-desktop");
  auto window = wait_for_window(10s);
  ASSERT_TRUE(window) << read_file(m_dir / "program.out");
  // The page gets 1440 x 900; the menu bar lies above it, inside the window.
=======
class ProgramE2E : public ProgramTest {};

TEST_F(ProgramE2E, MainOpensOnTheBootPageAndShowsTheOfflineNotice) {
  start_program(HALVENOR_BINARY_DIR "/src/halvenor-desktop");
  unsigned long main = wait_for_main();
  ASSERT_NE(main, 0u) << output();
  auto window = window_rect(main);
  ASSERT_TRUE(window);
>>>>>>> e2e
  EXPECT_EQ(window->width, 1440);
  EXPECT_GT(window->height, 900);

  // No network here: the probe fails and the offline notice appears. Its button is a block
  // of #7dd3fc, which a blank window, the booting spinner or an error page never shows.
  size_t button = 0;
  auto until = std::chrono::steady_clock::now() + 7s;
  while (std::chrono::steady_clock::now() < until && button < 2000) {
    std::this_thread::sleep_for(250ms);
    button = count_colour(m_dir, *window, 0x7d, 0xd3, 0xfc);
  }
  EXPECT_GE(button, 2000u) << "the offline notice's retry button did not appear within 7 s";
  EXPECT_GE(count_colour(m_dir, *window, 0x0b, 0x13, 0x26), static_cast<size_t>(window->width * window->height / 2))
      << "the boot page's background should fill most of the window";

  m_program->stop();
  std::string log = read_file(log_file());
  EXPECT_NE(log.find("[halvenor_desktop_lib::updater][WARN] HALVENOR_UPDATER_URL некорректен: "), std::string::npos)
      << log;
}

TEST_F(ProgramE2E, TheWebApplicationMeetsThePageGlobalsTheGateAndThePolicy) {
<<<<<<< HEAD
  fs::path events = events_file();
  std::string origin = HALVENOR_E2E_WEB_ORIGIN;
  start_web_server();
=======
  WebApp webapp(m_dir, "first");
  ASSERT_TRUE(webapp.ready());
  fs::path events = webapp.events_file();
  std::string origin = HALVENOR_E2E_WEB_ORIGIN;
>>>>>>> e2e

  start_program(HALVENOR_E2E_PROGRAM);
  orbit::json first, second;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && (first.is_null() || second.is_null())) {
    std::this_thread::sleep_for(100ms);
    std::istringstream lines(read_file(events));
    for (std::string line; std::getline(lines, line);) {
      auto event = orbit::json::parse(line, nullptr, false);
      if (!event.is_object() || !event.contains("report")) continue;
      if (event["report"].contains("second")) second = event["report"];
      else first = event["report"];
    }
  }
  ASSERT_FALSE(first.is_null()) << read_file(events) << output();

  EXPECT_EQ(first["target"], origin);
  const std::string desktop = R"({"platform":"macos","arch":"x86_64","version":"0.1.0"})";
  EXPECT_EQ(first["desktop"], desktop);
  EXPECT_EQ(first["after"], desktop) << "__HALVENOR_DESKTOP__ can be neither written, deleted nor redefined";
  EXPECT_EQ(first["redefined"], false);
  EXPECT_EQ(first["frozen"], true);
  EXPECT_EQ(first["acl"], "Command desktop_info not allowed by ACL");
  EXPECT_EQ(first["version"], "0.1.0") << "the default set's commands are granted to the web origin";
  EXPECT_TRUE(first["open_result"].is_null());
  EXPECT_EQ(first["location_after_open"], origin + "/") << "the refused address never replaced the page";

  ASSERT_FALSE(second.is_null()) << "window.open of a path of the origin navigates the same window";
  EXPECT_EQ(second["second"], origin + "/second");

  // The outside address went to the system's handler, and the log shows scheme and host only.
  EXPECT_EQ(read_file(m_dir / "opened.txt"), "https://example.org/outside?q=secret-query\n");
  m_program->stop();
  std::string log = read_file(log_file());
  EXPECT_NE(log.find("[halvenor_desktop_lib][INFO] nav → системный обработчик: https://example.org\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret-query"), std::string::npos);
  EXPECT_EQ(output().find("secret-query"), std::string::npos);
}

TEST_F(ProgramE2E, LinksWithABlankTargetStayInTheWindowAndTheTargetGlobalIsThePagesOwn) {
  WebApp webapp(m_dir, "drive");
  ASSERT_TRUE(webapp.ready());
  std::string origin = HALVENOR_E2E_WEB_ORIGIN;
  start_program(HALVENOR_E2E_PROGRAM);
  ASSERT_TRUE(webapp.wait_for_page(origin + "/", 30s)) << output();

  // A page may reassign the target global; that changes only its own document, and the
  // next document gets the web origin again.
  auto reassigned = webapp.run(R"(
    window.__HALVENOR_TARGET__ = "https://elsewhere.example";
    return window.__HALVENOR_TARGET__;)");
  EXPECT_EQ(reassigned["value"], "https://elsewhere.example") << reassigned.dump();

  // A real click (a synthetic one runs the same capture-phase listener) on the text inside a
  // link with target "_blank": the same window goes to the link, no second window opens.
  auto clicked = webapp.run(R"(
    var a = document.createElement("a");
    a.href = "/stations?from=blank";
    a.target = "_blank";
    a.innerHTML = "<span id='inner'>station list</span>";
    document.body.appendChild(a);
    setTimeout(function () { document.getElementById("inner").click(); }, 100);
    return true;)");
  EXPECT_EQ(clicked["value"], true) << clicked.dump();
  ASSERT_TRUE(webapp.wait_for_page(origin + "/stations?from=blank", 20s)) << output();
  auto after = webapp.run("return [window.__HALVENOR_TARGET__, history.length];");
  EXPECT_EQ(after["value"][0], origin) << "the reassignment stayed in the document that made it";
  EXPECT_EQ(after["value"][1], 2) << "the link opened in the same window, after the first page";
}

TEST_F(ProgramE2E, WithoutAutomaticChecksSetUpChecksForNoUpdate) {
  write_settings(R"({"auto_check_updates":false})");
  start_program(HALVENOR_BINARY_DIR "/src/halvenor-desktop");
  ASSERT_NE(wait_for_main(), 0u) << output();
  // A check would log at once: the variable's address is not a URL (see the first test).
  std::this_thread::sleep_for(3s);
  m_program->stop();
  std::string log = read_file(log_file());
  EXPECT_EQ(log.find("updater"), std::string::npos) << log;
  EXPECT_EQ(output().find("updater"), std::string::npos) << output();
}

// The program started by the system to open a deep link: the set-up hook listens before the
// deep-link service's announcement of the launch's address runs, and the scheme of a launch
// argument matches in any letter case, as the event path's URL parser reads it.
TEST_F(ProgramE2E, AFirstLaunchWithADeepLinkShowsMainAtTheMappedRoute) {
  start_web_server();
  for (std::string link : {"halvenor://alerts", "HALVENOR://alerts"}) {
    SCOPED_TRACE(link);
    reset_home();
    start_program(HALVENOR_E2E_PROGRAM, {link});
    auto report = wait_for_report([](const orbit::json& r) { return r.contains("route"); }, 20s);
    ASSERT_FALSE(report.is_null()) << read_file(events_file()) << read_file(m_dir / "program.out");
    EXPECT_EQ(report["route"], "/alerts");
    EXPECT_EQ(report["visible"], "visible");
    EXPECT_TRUE(main_window_rect(m_program->pid())) << "\"main\" is shown";
    m_program->stop();
    std::string log = read_file(log_file());
    EXPECT_NE(log.find("[halvenor_desktop_lib][INFO] deep link → /alerts\n"), std::string::npos) << log;
  }
}

// The page's area is the window's inner size, with the menu bar outside it: 1440 x 900 at
// the default size, and the minimum of 1000 x 640 holds for the page even when a saved
// window state asks for less.
TEST_F(ProgramE2E, ThePageGetsTheInnerSizeAndNeverLessThanTheMinimum) {
  start_web_server();
  struct Case {
    const char* name;
    std::optional<orbit::json> saved_state;
    int width, height;
  };
  const orbit::json small = {{"main",
                              {{"width", 800}, {"height", 500}, {"x", 0}, {"y", 0}, {"prev_x", 0}, {"prev_y", 0},
                               {"maximized", false}, {"visible", true}, {"decorated", true}, {"fullscreen", false}}}};
  for (const Case& c : {Case{"default size", std::nullopt, 1440, 900}, Case{"saved below the minimum", small, 1000, 640}}) {
    SCOPED_TRACE(c.name);
    reset_home();
    if (c.saved_state) {
      fs::path config = m_dir / "home" / "Library" / "Application Support" / "com.halvenor.desktop";
      fs::create_directories(config);
      std::ofstream(config / ".window-state.json") << c.saved_state->dump(2);
    }
    start_program(HALVENOR_E2E_PROGRAM);
    auto report = wait_for_report([](const orbit::json& r) { return r.contains("target"); }, 20s);
    ASSERT_FALSE(report.is_null()) << read_file(events_file()) << read_file(m_dir / "program.out");
    EXPECT_EQ(report["inner"], orbit::json::array({c.width, c.height}));
    m_program->stop();
  }
}

// A set-up error ends the program with status 101 after one line on standard error. Without
// a display the main window cannot be made, which is such an error.
TEST_F(ProgramE2E, ASetUpErrorEndsTheProgramWithStatus101) {
  start_program(HALVENOR_BINARY_DIR "/src/halvenor-desktop", {}, {"DISPLAY=:4242", "GDK_BACKEND=x11"});
  auto status = m_program->wait_exit(20s);
  ASSERT_TRUE(status) << "the program went on running without a window";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 101);
  EXPECT_NE(read_file(m_dir / "program.out").find("Failed to setup app: "), std::string::npos)
      << read_file(m_dir / "program.out");
}

}  // namespace
