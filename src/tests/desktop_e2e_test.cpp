// The desktop's own ways into the program: the scheme handler it registers, xdg-open of a
// halvenor:// link for a running and for a stopped program, and the program installed by
// `cmake --install` into a prefix.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "context/app_context.h"
#include "context/assets.h"
#include "e2e_fixture.h"
#include "orbit/image.h"
#include "test_env.h"
#include "test_files.h"

namespace {

using namespace halvenor::e2e;
using orbit::testing::read_file;

class DesktopE2E : public ProgramTest {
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
    ProgramTest::TearDown();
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
  start_program(program, {}, xdg_env());
  ASSERT_NE(wait_for_main(), 0u) << output();

  // The registration is the loop's first task after set-up, so it may come just after the window.
  EXPECT_TRUE(wait_until(
      [&] {
        return read_file(entry()).find("\nExec=" + program + " %u\n") != std::string::npos &&
               read_file(mimeapps()).find("x-scheme-handler/halvenor") != std::string::npos;
      },
      10s))
      << read_file(entry());
  EXPECT_EQ(run_output("desktop-file-validate " + orbit::testing::shell_quote(entry().string()) + " 2>&1; echo rc=$?"),
            "rc=0\n");
  EXPECT_EQ(run_output(with_env("xdg-mime query default x-scheme-handler/halvenor")), "com.halvenor.desktop.desktop\n");

  // xdg-open starts the program for the address; that launch hands it to the running one.
  EXPECT_EQ(std::system(with_env("xdg-open halvenor://alerts >/dev/null 2>&1").c_str()), 0);
  EXPECT_TRUE(wait_for_log("[halvenor_desktop_lib][INFO] deep link → /alerts\n", 20s)) << read_file(log_file());
  EXPECT_NE(main_window(m_program->pid()), 0u) << "the running program stays";
  m_program->stop();

  auto entry_before = orbit::testing::file_stamp(entry()), list_before = orbit::testing::file_stamp(mimeapps());
  start_program(program, {}, xdg_env());
  ASSERT_NE(wait_for_main(), 0u) << output();
  m_program->stop();
  EXPECT_TRUE(orbit::testing::file_stamp(entry()) == entry_before) << "the desktop entry was rewritten";
  EXPECT_TRUE(orbit::testing::file_stamp(mimeapps()) == list_before) << "mimeapps.list was rewritten";
}

TEST_F(DesktopE2E, XdgOpenStartsTheProgramWhenItIsNotRunning) {
  const std::string program = fs::canonical(HALVENOR_BINARY_DIR "/src/halvenor-desktop").string();
  start_program(program, {}, xdg_env());
  ASSERT_NE(wait_for_main(), 0u) << output();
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

  start_program(program.string(), {}, xdg_env());
  ASSERT_NE(wait_for_main(), 0u) << output();
  EXPECT_TRUE(wait_for_log("[halvenor_desktop_lib::updater][WARN] HALVENOR_UPDATER_URL некорректен: ", 5s))
      << read_file(log_file());
  // Started from the prefix, it registers itself there.
  EXPECT_NE(read_file(m_dir / "data" / "applications" / "com.halvenor.desktop.desktop")
                .find("\nExec=\"" + program.string() + "\" %u\n"),
            std::string::npos);
}

// A start that fails (a set-up error, no backend module, no display) has no business with
// the desktop: it writes neither the entry nor the list of defaults, and logs nothing of it.
TEST_F(DesktopE2E, AStartThatFailsLeavesTheDesktopAsItWas) {
  // In the build tree: /tmp may not let programs run (see in_bundle).
  fs::path alone = fs::path(HALVENOR_BINARY_DIR) / "e2e-bundles" / m_dir.filename() / "alone" / "halvenor-desktop";
  fs::create_directories(alone.parent_path());
  fs::copy_file(HALVENOR_BINARY_DIR "/src/halvenor-desktop", alone, fs::copy_options::overwrite_existing);
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"set-up error", HALVENOR_E2E_PROGRAM, {"HALVENOR_TEST_FAULT=setup"}},
      {"no backend module", alone.string(), {}},
      {"no display", HALVENOR_E2E_PROGRAM, {"DISPLAY=:4711", "WAYLAND_DISPLAY="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_dir / "data");
    fs::remove_all(m_dir / "config");
    fs::remove_all(m_dir / "home");
    std::vector<std::string> env = xdg_env();
    env.insert(env.end(), c.env.begin(), c.env.end());
    start_program(c.program, {}, env);
    auto status = m_program->wait_exit(30s);
    ASSERT_TRUE(status) << output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status << "\n" << output();
    EXPECT_FALSE(fs::exists(entry())) << read_file(entry());
    EXPECT_FALSE(fs::exists(mimeapps())) << read_file(mimeapps());
    EXPECT_EQ(read_file(log_file()).find("as the desktop's handler"), std::string::npos) << read_file(log_file());
  }
}

// The user's choice of another handler for halvenor: links stands at every start; the
// program's own entry as the default, left with the path of a program that has moved since,
// follows the program.
TEST_F(DesktopE2E, TheUsersHandlerStaysAndTheProgramsOwnEntryFollowsIt) {
  const std::string program = fs::canonical(HALVENOR_BINARY_DIR "/src/halvenor-desktop").string();
  fs::create_directories(m_dir / "share" / "applications");
  std::ofstream(m_dir / "share" / "applications" / "browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=B\nExec=/bin/true %u\nMimeType=x-scheme-handler/halvenor;\n";
  fs::create_directories(mimeapps().parent_path());
  const std::string chosen = "[Default Applications]\nx-scheme-handler/halvenor=browser.desktop\n";
  std::ofstream(mimeapps()) << chosen;
  start_program(program, {}, xdg_env());
  ASSERT_NE(wait_for_main(), 0u) << output();
  std::this_thread::sleep_for(1s);
  m_program->stop();
  EXPECT_EQ(read_file(mimeapps()), chosen);
  EXPECT_EQ(run_output(with_env("xdg-mime query default x-scheme-handler/halvenor")), "browser.desktop\n");

  const std::string ours = "[Default Applications]\nx-scheme-handler/halvenor=com.halvenor.desktop.desktop\n";
  std::ofstream(mimeapps()) << ours;
  fs::create_directories(entry().parent_path());
  std::ofstream(entry()) << "[Desktop Entry]\nType=Application\nName=Halvenor\nExec=/old/place/halvenor-desktop %u\n"
                            "Terminal=false\nMimeType=x-scheme-handler/halvenor;\n";
  start_program(program, {}, xdg_env());
  ASSERT_NE(wait_for_main(), 0u) << output();
  EXPECT_TRUE(wait_until([&] { return read_file(entry()).find("\nExec=" + program + " %u\n") != std::string::npos; },
                         10s))
      << read_file(entry());
  EXPECT_EQ(read_file(mimeapps()), ours);
  EXPECT_EQ(run_output(with_env("xdg-mime query default x-scheme-handler/halvenor")), "com.halvenor.desktop.desktop\n");
}

}  // namespace
