#include "spawn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "child_signals.h"

namespace orbit::gtk {
namespace {

namespace fs = std::filesystem;

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orbit-spawn-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // A program that records its arguments, its session, its parent and where its standard
  // streams point, then renames the record into place so that a reader never sees half.
  std::string recorder() {
    std::string path = m_dir + "/recorder.sh";
    std::ofstream(path) << "#!/bin/sh\n"
                           "out=\"$ORBIT_RECORD\"\n"
                           "stdout_was=\"$(readlink /proc/$$/fd/1)\"\n"
                           "{\n"
                           "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
                           "  printf 'pid=%s\\n' $$\n"
                           "  printf 'sid=%s\\n' \"$(cut -d' ' -f6 /proc/$$/stat)\"\n"
                           "  printf 'stdin=%s\\n' \"$(readlink /proc/$$/fd/0)\"\n"
                           "  printf 'stdout=%s\\n' \"$stdout_was\"\n"
                           "} > \"$out.tmp\"\n"
                           "mv \"$out.tmp\" \"$out\"\n";
    chmod(path.c_str(), 0755);
    return path;
  }

  std::string wait_for_file(const std::string& path) {
    for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string m_dir;
};

TEST_F(SpawnTest, DetachedChildGetsItsArgumentsVerbatimAndNoShell) {
  std::string record = m_dir + "/record";
  setenv("ORBIT_RECORD", record.c_str(), 1);
  // Shell syntax in an argument is only text: nothing is run, nothing is expanded.
  ASSERT_TRUE(spawn_detached({recorder(), "https://example.com/?a=1&b=$(touch pwned)", "two words"}));
  std::string text = wait_for_file(record);
  EXPECT_NE(text.find("arg=https://example.com/?a=1&b=$(touch pwned)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("arg=two words\n"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(m_dir + "/pwned"));

  // A new session whose leader is the child itself, with its streams on the null device.
  std::string pid = text.substr(text.find("pid=") + 4);
  pid = pid.substr(0, pid.find('\n'));
  EXPECT_NE(text.find("sid=" + pid + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("stdin=/dev/null\n"), std::string::npos) << text;
  EXPECT_NE(text.find("stdout=/dev/null\n"), std::string::npos) << text;

  // Nothing is left for us to reap: the child was handed to init through an intermediate.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Ignored signals survive exec and blocked ones stay blocked; the opener and the privileged
// runner start their programs as the user would, whatever this process does with signals.
TEST_F(SpawnTest, ProgramsStartWithDefaultSignalsAndAnEmptyMask) {
  testing::HostileSignalState hostile;
  std::string detached = m_dir + "/detached", waited = m_dir + "/waited";
  ASSERT_TRUE(spawn_detached({"/bin/sh", "-c", testing::record_signal_state_command(detached)}));
  EXPECT_EQ(testing::ordinary_signal_state(wait_for_file(detached)), testing::kDefaultSignalState);
  ASSERT_TRUE(run_and_wait({"/bin/sh", "-c", testing::record_signal_state_command(waited)}));
  EXPECT_EQ(testing::ordinary_signal_state(wait_for_file(waited)), testing::kDefaultSignalState);
}

TEST_F(SpawnTest, StartFailuresNameTheCause) {
  auto missing = spawn_detached({"/nonexistent/opener-program", "x"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos) << missing.error().message;
  EXPECT_NE(missing.error().message.find("/nonexistent/opener-program"), std::string::npos);

  EXPECT_FALSE(spawn_detached({}));
  EXPECT_FALSE(run_and_wait({}));
}

TEST_F(SpawnTest, OpenerRefusesTargetsThatWouldBeOptions) {
  for (const char* target : {"", "-h", "--version", "--manual"}) {
    auto opened = open_with_default_handler(target);
    ASSERT_FALSE(opened) << target;
  }
}

TEST_F(SpawnTest, RunAndWaitReportsTheExitStatusAndTheLastErrorLine) {
  EXPECT_TRUE(run_and_wait({"/bin/sh", "-c", "exit 0"}));

  auto failed = run_and_wait({"/bin/sh", "-c", "echo first >&2; echo 'Not authorized' >&2; exit 127"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("127"), std::string::npos) << failed.error().message;
  EXPECT_NE(failed.error().message.find("(Not authorized)"), std::string::npos) << failed.error().message;
  EXPECT_EQ(failed.error().message.find("first"), std::string::npos) << failed.error().message;

  auto missing = run_and_wait({"/nonexistent/pkexec", "/bin/sh", "-c", "true"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos);
}

TEST_F(SpawnTest, PrivilegedCommandIsOneArgumentOfTheShell) {
  auto argv = privileged_argv("mv '/a b' /c; touch x");
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], "pkexec");
  EXPECT_EQ(argv[1], "/bin/sh");
  EXPECT_EQ(argv[2], "-c");
  EXPECT_EQ(argv[3], "mv '/a b' /c; touch x");

  // What pkexec would run, run without it: the command reaches /bin/sh whole.
  std::string marker = m_dir + "/ran";
  auto tail = std::vector<std::string>(argv.begin() + 1, argv.end());
  tail[2] = "touch '" + marker + "'";
  EXPECT_TRUE(run_and_wait(tail));
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace orbit::gtk
