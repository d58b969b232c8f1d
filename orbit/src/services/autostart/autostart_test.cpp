/*
 * Tests the launch-agent text and Autostart's enable, disable and is_enabled against a temporary
 * home. The fixture points HOME at a fresh folder with a Library in it and unsets XDG_CONFIG_HOME,
 * so the agent lands under Library/LaunchAgents and the entry under .config/autostart. Cases cover
 * repeated calls, the exact desktop entry and its acceptance by desktop-file-validate, which
 * folders are made, program path errors, reading HOME at each call, and resolving the executable
 * when the test binary is started through a symbolic link.
 */
#include "orbit/services/autostart.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "test_env.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

using orbit::testing::read_file;
using orbit::testing::run_output;
using orbit::testing::ScopedEnv;
using orbit::testing::shell_quote;
using orbit::testing::TempDir;

// An Autostart as the service builds it, with HOME and XDG_CONFIG_HOME read at each call.
orbit::Autostart make(const std::string& name, orbit::Result<std::string> program,
                      std::vector<std::string> args = {}) {
  // A new PathResolver is made inside the lambda on every call, so a HOME changed after make is
  // honoured, as HomeFromTheEnvironmentAtEachCall relies on.
  return orbit::Autostart(name, std::move(program), std::move(args),
                          [] { return orbit::PathResolver("id").launch_agents_dir(); },
                          orbit::XdgAutostartEntry{"com.example.app", orbit::xdg_autostart_dir});
}

class AutostartTest : public testing::Test {
 protected:
  // HOME is saved before being replaced so TearDown can restore or unset it; Library is created
  // because write_agent_file makes only the last folder.
  void SetUp() override {
    const char* old = std::getenv("HOME");
    m_saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", m_home.path().c_str(), 1);
    fs::create_directories(m_home.path() / "Library");
  }
  void TearDown() override {
    if (m_saved)
      ::setenv("HOME", m_saved->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  // The agent file name comes from the app name passed to make.
  fs::path agent() const { return m_home.path() / "Library" / "LaunchAgents" / "Halvenor.plist"; }
  // With XDG_CONFIG_HOME unset, the entry is expected under HOME/.config.
  fs::path entry() const { return m_home.path() / ".config" / "autostart" / "com.example.app.desktop"; }

  TempDir m_home;
  std::optional<std::string> m_saved;
  ScopedEnv m_env{{"XDG_CONFIG_HOME", std::nullopt}};
};

TEST(LaunchAgentPlist, ExactContent) {
  EXPECT_EQ(orbit::launch_agent_plist("Halvenor", {"/opt/Halvenor/bin/halvenor-desktop"}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "  <dict>\n"
            "  <key>Label</key>\n"
            "  <string>Halvenor</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array><string>/opt/Halvenor/bin/halvenor-desktop</string></array>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "  </dict>\n"
            "</plist>");
  // '>' and '"' are expected unescaped in both the label and the arguments.
  std::string escaped = orbit::launch_agent_plist("A&B<C>", {"/x/R&D <1>", "--flag", "\"q\""});
  EXPECT_NE(escaped.find("  <string>A&amp;B&lt;C></string>\n"), std::string::npos);
  EXPECT_NE(escaped.find("  <array><string>/x/R&amp;D &lt;1></string><string>--flag</string>"
                         "<string>\"q\"</string></array>\n"),
            std::string::npos);
}

// Enabling twice must give byte-identical text, and disabling twice must succeed with nothing left
// to remove.
TEST_F(AutostartTest, EnableDisableAndIsEnabledAreRepeatable) {
  fs::path program = m_home.path() / "R&D" / "halvenor";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  auto autostart = make("Halvenor", program.string());
  EXPECT_FALSE(*autostart.is_enabled());
  ASSERT_TRUE(autostart.enable());
  std::string first = read_file(agent());
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(read_file(agent()), first);
  EXPECT_EQ(first, orbit::launch_agent_plist("Halvenor", {program.string()}));
  EXPECT_NE(first.find("R&amp;D"), std::string::npos);
  EXPECT_TRUE(*autostart.is_enabled());
  EXPECT_TRUE(fs::exists(entry()));
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(agent()));
  EXPECT_FALSE(fs::exists(entry()));
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(*autostart.is_enabled());
}

// The login session reads the XDG entry; the launch agent alone answers whether it is on.
TEST_F(AutostartTest, TheXdgEntryRunsTheProgramAndValidates) {
  // The folder name holds a space and a literal "$HOME", so the Exec line must quote the path and
  // escape the '$'.
  fs::path program = m_home.path() / "My Apps $HOME" / "halvenor";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  auto autostart = make("Halvenor", program.string(), {"--from login"});
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(read_file(entry()), "[Desktop Entry]\nType=Application\nName=Halvenor\nExec=\"" +
                                    program.parent_path().parent_path().string() +
                                    "/My Apps \\\\$HOME/halvenor\" \"--from login\"\nTerminal=false\n");
  // The validator's exit status is echoed after its output, so a clean file yields exactly "rc=0".
  EXPECT_EQ(run_output("desktop-file-validate " + shell_quote(entry().string()) + " 2>&1; echo rc=$?"), "rc=0\n");
  EXPECT_EQ(read_file(agent()), orbit::launch_agent_plist("Halvenor", {program.string(), "--from login"}));

  // The entry alone does not count as enabled, and disabling removes it as well.
  fs::remove(agent());
  // is_enabled looks only at the agent, so a remaining desktop entry does not count.
  EXPECT_FALSE(*autostart.is_enabled());
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(entry()));

  // XDG_CONFIG_HOME moves the entry.
  TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  // The entry folder follows the new XDG_CONFIG_HOME while the agent stays under HOME.
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(fs::exists(config.path() / "autostart" / "com.example.app.desktop"));
  EXPECT_FALSE(fs::exists(entry()));
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(config.path() / "autostart" / "com.example.app.desktop"));
}

TEST_F(AutostartTest, FolderRules) {
  // /bin/sh is used as a program that exists and is absolute.
  auto autostart = make("Halvenor", std::string("/bin/sh"));
  // LaunchAgents missing, Library present: created.
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(fs::exists(agent()));
  // Library missing too: the parents are not made.
  fs::remove_all(m_home.path() / "Library");
  // mkdir of LaunchAgents fails with ENOENT because Library is gone, and its errno text becomes
  // the message.
  auto failed = autostart.enable();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "No such file or directory");
  EXPECT_FALSE(fs::exists(m_home.path() / "Library"));
  // A failed launch agent writes no autostart entry either.
  fs::remove_all(m_home.path() / ".config");
  // The agent write fails first, so the removed .config folder is not recreated for the entry.
  ASSERT_FALSE(autostart.enable());
  EXPECT_FALSE(fs::exists(entry()));
  // Disabling with nothing there succeeds.
  EXPECT_TRUE(autostart.disable());
}

TEST_F(AutostartTest, ProgramPathErrors) {
  struct Case {
    orbit::Result<std::string> program;
    std::string error;
  };
  // From the test's working directory "bin/sh" is missing, so the existence check rejects it
  // before the absoluteness check; an Error given as the program is returned unchanged.
  Case cases[] = {
      {std::string("/no/such/program"), "app path doesn't exist: /no/such/program"},
      {std::string("bin/sh"), "app path doesn't exist: bin/sh"},
      {orbit::Error("No such file or directory"), "No such file or directory"},
  };
  for (auto& c : cases) {
    auto failed = make("Halvenor", c.program).enable();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.error);
  }
  // A relative path that exists from the working directory is refused as not absolute.
  fs::path cwd = fs::current_path();
  // From "/" the relative "bin/sh" names /bin/sh, so the existence check passes and the
  // absoluteness check is reached; the directory is restored before any assertion can return
  // early.
  fs::current_path("/");
  auto relative = make("Halvenor", std::string("bin/sh")).enable();
  fs::current_path(cwd);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, "app path is not absolute: bin/sh");
  EXPECT_FALSE(fs::exists(agent()));
  EXPECT_FALSE(fs::exists(entry()));
}

// HOME is changed after the Autostart is built and before enable runs.
TEST_F(AutostartTest, HomeFromTheEnvironmentAtEachCall) {
  TempDir other;
  fs::create_directories(other.path() / "Library");
  auto autostart = make("Halvenor", std::string("/bin/sh"));
  ::setenv("HOME", other.path().c_str(), 1);
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(fs::exists(other.path() / "Library" / "LaunchAgents" / "Halvenor.plist"));
  EXPECT_FALSE(fs::exists(agent()));
}

// The program started through a symbolic link names the resolved executable.
TEST_F(AutostartTest, ThroughASymbolicLinkTheResolvedPathIsWritten) {
  // Set only in the re-executed child, where it carries the parent's home. The child builds an
  // Autostart without an XDG entry, writes into the parent's LaunchAgents and reports through its
  // exit status.
  if (const char* child = std::getenv("ORBIT_AUTOSTART_CHILD")) {
    auto program = orbit::current_executable();
    ASSERT_TRUE(program);
    fs::path parent_home = child;
    auto autostart = orbit::Autostart("Halvenor", program->string(), {}, [parent_home] {
      return orbit::Result<fs::path>(parent_home / "Library" / "LaunchAgents");
    });
    bool enabled = static_cast<bool>(autostart.enable());
    // This process made a home of its own in SetUp; _Exit skips the fixture's clean-up.
    std::error_code ec;
    // The child's own SetUp made a separate temporary home; _Exit skips destructors, so it is
    // removed by hand.
    fs::remove_all(m_home.path(), ec);
    std::_Exit(enabled ? 0 : 3);
  }
  // The parent links to the canonical test binary, then forks and execs through the link,
  // filtering gtest to this test so the child takes the branch above; 127 marks a failed exec.
  fs::path self = fs::canonical("/proc/self/exe");
  fs::path link = m_home.path() / "linked-test";
  fs::create_symlink(self, link);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("ORBIT_AUTOSTART_CHILD", m_home.path().c_str(), 1);
    ::execl(link.c_str(), link.c_str(), "--gtest_filter=AutostartTest.ThroughASymbolicLinkTheResolvedPathIsWritten",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit status 0 means enable succeeded in the child; 3 means it failed.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string content = read_file(agent());
  // The agent must name the resolved binary and never the link it was started through.
  EXPECT_NE(content.find("<array><string>" + self.string() + "</string></array>"), std::string::npos) << content;
  EXPECT_EQ(content.find(link.string()), std::string::npos);
}

}  // namespace
