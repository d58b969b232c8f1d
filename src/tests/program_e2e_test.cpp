// The real program in a real window (Xvfb): the boot page's offline notice, the page globals,
// the command gate and the navigation policy as a page of the web application meets them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "context/app_context.h"
#include "context/assets.h"
#include "orbit/image.h"
#include "orbit/json.h"
#include "test_env.h"
#include "test_files.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using orbit::testing::read_file;
using orbit::testing::run_output;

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

  void start_program(const std::string& program, std::vector<std::string> extra_env = {}) {
    std::string path = (m_dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    std::vector<std::string> env{"HOME=" + (m_dir / "home").string(), "PATH=" + path, "HALVENOR_UPDATER_URL=not a url"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    m_program = std::make_unique<Process>(std::vector<std::string>{program}, std::move(env), m_dir / "program.out");
    ASSERT_GT(m_program->pid(), 0);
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
  EXPECT_EQ(window->width, 1440);
  EXPECT_EQ(window->height, 900);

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
  fs::path events = m_dir / "events.jsonl";
  std::string origin = HALVENOR_E2E_WEB_ORIGIN;
  std::string port = origin.substr(origin.rfind(':') + 1);
  m_server = std::make_unique<Process>(
      std::vector<std::string>{"python3", HALVENOR_SOURCE_DIR "/src/tests/webapp_server.py", port, events.string()},
      std::vector<std::string>{}, m_dir / "server.out");
  // The server is up once it answers.
  for (int i = 0; i < 100 && run_output("curl -s -o /dev/null -w '%{http_code}' " + origin + "/manifest.webmanifest") != "200"; ++i)
    std::this_thread::sleep_for(50ms);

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
  ASSERT_FALSE(first.is_null()) << read_file(events) << read_file(m_dir / "program.out");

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
  EXPECT_EQ(read_file(m_dir / "program.out").find("secret-query"), std::string::npos);
}

// The desktop side of deep links, in a session without a desktop environment as CI has it:
// HOME and the per-user XDG folders are the test's own, so xdg-utils finds only the handler
// the program registered. The system's data folders stay in the list, since GTK finds the
// MIME database there, without which it cannot even load its own icons.
class DesktopE2E : public ProgramE2E {
 protected:
  // xdg-open waits for the program it starts, so a program that xdg-open started runs below
  // the test's process; it is ended first, by its id.
  void TearDown() override {
    if (m_program && m_program->pid() > 0) {
      for (pid_t child : programs_below(m_program->pid())) {
        kill(child, SIGTERM);
        for (int i = 0; i < 100 && fs::exists("/proc/" + std::to_string(child)); ++i) std::this_thread::sleep_for(20ms);
      }
    }
    ProgramE2E::TearDown();
  }
  static std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& dir : fs::directory_iterator("/proc")) {
      std::string name = dir.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // The parent's id is the fourth field of stat, after the command name in parentheses.
      std::string stat = read_file(dir.path() / "stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      fields >> state >> ppid;
      if (ppid == parent) children.push_back(std::stoi(name));
    }
    return children;
  }
  // The processes of the program among the descendants of `parent` (its own web processes
  // end with it).
  static std::vector<pid_t> programs_below(pid_t parent) {
    std::vector<pid_t> found;
    for (pid_t child : children_of(parent)) {
      if (read_file("/proc/" + std::to_string(child) + "/comm").rfind("halvenor-deskto", 0) == 0)
        found.push_back(child);
      else
        for (pid_t below : programs_below(child)) found.push_back(below);
    }
    return found;
  }
  std::vector<std::string> xdg_env() const {
    return {"XDG_CONFIG_HOME=" + (m_dir / "config").string(), "XDG_DATA_HOME=" + (m_dir / "data").string(),
            "XDG_CONFIG_DIRS=" + (m_dir / "etc").string(), "XDG_DATA_DIRS=" + (m_dir / "share").string() + ":/usr/local/share:/usr/share",
            "XDG_CURRENT_DESKTOP="};
  }
  // A shell command line run with the program's environment.
  std::string with_env(const std::string& command) const {
    std::string line = "env HOME=" + orbit::testing::shell_quote((m_dir / "home").string());
    for (const auto& e : xdg_env()) line += " " + orbit::testing::shell_quote(e);
    return line + " " + command;
  }
  fs::path entry() const { return m_dir / "data" / "applications" / "com.halvenor.desktop.desktop"; }
  fs::path mimeapps() const { return m_dir / "config" / "mimeapps.list"; }
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (read_file(log_file()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

TEST_F(DesktopE2E, XdgOpenHandsTheLinkToTheRunningProgramAndASecondStartRewritesNothing) {
  const std::string program = fs::canonical(HALVENOR_BINARY_DIR "/src/halvenor-desktop").string();
  start_program(program, xdg_env());
  ASSERT_TRUE(wait_for_window(20s)) << read_file(m_dir / "program.out");

  EXPECT_NE(read_file(entry()).find("\nExec=" + program + " %u\n"), std::string::npos) << read_file(entry());
  EXPECT_EQ(run_output("desktop-file-validate " + orbit::testing::shell_quote(entry().string()) + " 2>&1; echo rc=$?"),
            "rc=0\n");
  EXPECT_EQ(run_output(with_env("xdg-mime query default x-scheme-handler/halvenor")), "com.halvenor.desktop.desktop\n");

  // xdg-open starts the program for the address; that launch hands it to the running one.
  EXPECT_EQ(std::system(with_env("xdg-open halvenor://alerts >/dev/null 2>&1").c_str()), 0);
  EXPECT_TRUE(wait_for_log("[halvenor_desktop_lib][INFO] deep link → /alerts\n", 20s)) << read_file(log_file());
  EXPECT_TRUE(main_window_rect(m_program->pid())) << "the running program stays";
  m_program->stop();

  auto entry_before = orbit::testing::file_stamp(entry()), list_before = orbit::testing::file_stamp(mimeapps());
  start_program(program, xdg_env());
  ASSERT_TRUE(wait_for_window(20s)) << read_file(m_dir / "program.out");
  m_program->stop();
  EXPECT_TRUE(orbit::testing::file_stamp(entry()) == entry_before) << "the desktop entry was rewritten";
  EXPECT_TRUE(orbit::testing::file_stamp(mimeapps()) == list_before) << "mimeapps.list was rewritten";
}

TEST_F(DesktopE2E, XdgOpenStartsTheProgramWhenItIsNotRunning) {
  const std::string program = fs::canonical(HALVENOR_BINARY_DIR "/src/halvenor-desktop").string();
  start_program(program, xdg_env());
  ASSERT_TRUE(wait_for_window(20s)) << read_file(m_dir / "program.out");
  m_program->stop();

  // The launch that xdg-open makes is the first instance now; the test ends it.
  m_program = std::make_unique<Process>(
      std::vector<std::string>{"sh", "-c", "exec " + with_env("HALVENOR_UPDATER_URL='not a url' xdg-open halvenor://settings")},
      std::vector<std::string>{}, m_dir / "program.out");
  EXPECT_TRUE(wait_for_log("[halvenor_desktop_lib][INFO] deep link → /settings\n", 20s)) << read_file(log_file());
}

// `cmake --install` into a prefix whose path holds a blank: the entry validates, names the
// installed program and the configured scheme, the icons sit in the hicolor sizes, and the
// installed program starts as it does from the build tree.
TEST_F(DesktopE2E, TheInstalledProgramStartsFromItsPrefix) {
  fs::path prefix = m_dir / "inst all";
  ASSERT_EQ(std::system(("cmake --install " + orbit::testing::shell_quote(HALVENOR_BINARY_DIR) + " --prefix " +
                         orbit::testing::shell_quote(prefix.string()) + " > " +
                         orbit::testing::shell_quote((m_dir / "install.out").string()) + " 2>&1")
                            .c_str()),
            0)
      << read_file(m_dir / "install.out");
  fs::path program = prefix / "bin" / "halvenor-desktop";
  fs::path entry = prefix / "share" / "applications" / "com.halvenor.desktop.desktop";
  ASSERT_TRUE(fs::exists(program));
  EXPECT_EQ(run_output("desktop-file-validate " + orbit::testing::shell_quote(entry.string()) + " 2>&1; echo rc=$?"),
            "rc=0\n");
  auto context = halvenor::build_app_context(halvenor::make_asset_provider());
  ASSERT_TRUE(context);
  std::string scheme = context->config.plugins["deep-link"]["desktop"]["schemes"][0].get<std::string>();
  std::string text = read_file(entry);
  EXPECT_NE(text.find("\nName=Halvenor\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"" + program.string() + "\" %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=com.halvenor.desktop\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/" + scheme + ";\n"), std::string::npos) << text;

  const std::pair<const char*, unsigned> icons[] = {{"32x32", 32}, {"128x128", 128}, {"128x128@2", 256}, {"256x256", 256}};
  for (const auto& [size, pixels] : icons) {
    fs::path icon = prefix / "share" / "icons" / "hicolor" / size / "apps" / "com.halvenor.desktop.png";
    std::string bytes = read_file(icon);
    auto image = orbit::decode_png(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(image) << icon;
    EXPECT_EQ(image->width, pixels) << icon;
    EXPECT_EQ(image->height, pixels) << icon;
  }

  start_program(program.string(), xdg_env());
  ASSERT_TRUE(wait_for_window(20s)) << read_file(m_dir / "program.out");
  EXPECT_TRUE(wait_for_log("[halvenor_desktop_lib::updater][WARN] HALVENOR_UPDATER_URL некорректен: ", 5s))
      << read_file(log_file());
  // Started from the prefix, it registers itself there.
  EXPECT_NE(read_file(m_dir / "data" / "applications" / "com.halvenor.desktop.desktop")
                .find("\nExec=\"" + program.string() + "\" %u\n"),
            std::string::npos);
}

}  // namespace
