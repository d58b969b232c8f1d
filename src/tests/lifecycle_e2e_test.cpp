// The program's life as a process among others: the signals by which a session, a terminal
// or a service manager end it, the hand-over socket's path when something else lies there, a
// hand-over that arrives while the program is still starting, and standard output that
// nobody reads or that is not there at all.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "e2e_fixture.h"
#include "test_files.h"

namespace {

using namespace halvenor::e2e;
using orbit::testing::read_file;

// The hand-over socket of the program's application identifier.
constexpr const char* kSocket = "/tmp/com_halvenor_desktop_si.sock";

class LifecycleE2E : public ProgramTest {
 protected:
  fs::path window_state_file() const { return settings_file().parent_path() / ".window-state.json"; }

  // Hands `link` over as a second launch does, straight through the socket.
  static bool hand_over(const std::string& link) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kSocket, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return false;
    }
    std::string message("/\0\0/usr/bin/halvenor-desktop\0\0", 30);
    message += link;
    bool sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
    ::close(fd);
    return sent;
  }

  size_t log_count(const std::string& text) const {
    std::string log = read_file(log_file());
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  }

  // Starts the program through a shell that first arranges its standard output.
  void start_with_stdout(const std::string& redirection, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-c", "exec \"$0\" " + redirection, HALVENOR_E2E_PROGRAM};
    args.insert(args.end(), extra.begin(), extra.end());
    m_program = launch("/bin/sh", args, m_dir / "program.out");
    ASSERT_GT(m_program->pid(), 0);
  }
};

// A logout sends SIGTERM, a terminal SIGHUP or SIGINT: each one ends the program as its quit
// does, with status 0 and the window state saved.
TEST_F(LifecycleE2E, TheSignalsOfALogoutOrATerminalEndTheProgramInOrder) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    fs::remove(window_state_file());
    start_program(HALVENOR_E2E_PROGRAM);
    ASSERT_NE(wait_for_main(), 0u) << output();
    ASSERT_EQ(::kill(m_program->pid(), signal), 0);
    auto status = m_program->wait_exit(15s);
    ASSERT_TRUE(status) << "the program ends by itself\n" << output();
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by the signal itself: " << *status;
    if (WIFEXITED(*status)) {
      EXPECT_EQ(WEXITSTATUS(*status), 0);
    }
    std::string state = read_file(window_state_file());
    auto saved = orbit::json::parse(state, nullptr, false);
    ASSERT_FALSE(saved.is_discarded()) << "the window state is written: " << state;
    EXPECT_TRUE(saved.contains("main")) << state;
  }
}

// A plain file, an empty one or a link of this user at the socket's path is what a crash or
// a stray tool left: the program takes the path, and a later launch hands over to it.
TEST_F(LifecycleE2E, WhatThisUserLeftAtTheSocketPathKeepsOneInstance) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const fs::path target = m_dir / "target";
  const Case cases[] = {
      {"plain file", [] { std::ofstream(kSocket) << "left behind"; }},
      {"empty file", [] { std::ofstream{kSocket}; }},
      {"link to a file", [&] { fs::create_symlink(target, kSocket); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(target) << "not to be touched";
    fs::remove(kSocket);
    c.make();
    start_program(HALVENOR_E2E_PROGRAM);
    ASSERT_NE(wait_for_main(), 0u) << output();
    struct stat info {};
    EXPECT_TRUE(::lstat(kSocket, &info) == 0 && S_ISSOCK(info.st_mode)) << "the program listens at the path";
    auto second = launch(HALVENOR_E2E_PROGRAM, {"halvenor://alerts"}, m_dir / "second.out");
    auto status = second->wait_exit(15s);
    ASSERT_TRUE(status) << "the second launch hands over and ends\n" << read_file(m_dir / "second.out");
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(wait_until([&] { return log_count("[halvenor_desktop_lib][INFO] deep link → /alerts\n") > 0; }, 10s))
        << read_file(log_file());
    EXPECT_EQ(read_file(target), "not to be touched");
    m_program->stop();
    fs::remove_all(m_dir / "home");
  }
}

// A link handed over while the program is built and its event loop not yet running reaches
// the window that set-up makes, once it is there.
TEST_F(LifecycleE2E, AHandOverDuringTheStartReachesTheWindowAfterSetUp) {
  WebApp webapp(m_dir, "drive");
  ASSERT_TRUE(webapp.ready());
  const fs::path hold = m_dir / "hold";
  std::ofstream{hold};
  start_program(HALVENOR_E2E_PROGRAM, {}, {"HALVENOR_TEST_HOLD=" + hold.string()});
  // The listener is up while the start is held before the loop.
  ASSERT_TRUE(wait_until([] { return hand_over("halvenor://alerts"); }, 20s)) << output();
  // Time for the hand-over to be read and handled, as far as it goes before the loop runs.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(main_window(m_program->pid()), 0u) << "no window yet";
  fs::remove(hold);
  unsigned long main = wait_for_main();
  ASSERT_NE(main, 0u) << output();
  EXPECT_TRUE(webapp.wait_for_page(std::string(HALVENOR_E2E_WEB_ORIGIN) + "/alerts", 30s))
      << read_file(webapp.events_file()) << output();
  EXPECT_TRUE(window_viewable(main));
}

// With standard output a pipe that nobody reads, every record still reaches the log file,
// the records keep coming and the status menu's quit still ends the program.
TEST_F(LifecycleE2E, StandardOutputThatNobodyReadsStopsNothing) {
  DesktopBus bus(m_dir);
  ASSERT_TRUE(bus.ready());
  const fs::path fifo = m_dir / "stdout.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for reading, never read.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  start_with_stdout(">\"$1\"", {fifo.string()});
  ASSERT_NE(wait_for_main(), 0u) << output();
  ASSERT_TRUE(wait_until([&] { return bus.has_status_icon(); }, 15s)) << output();
  // Far more than the pipe holds (64 KiB; each record is about 100 bytes).
  constexpr size_t kRecords = 2000;
  const std::string rejected = "[halvenor_desktop_lib][WARN] deep link отвергнут валидацией\n";
  for (size_t i = 0; i < kRecords; ++i) ASSERT_TRUE(hand_over("halvenor://no-such-host")) << i;
  EXPECT_TRUE(wait_until([&] { return log_count(rejected) == kRecords; }, 60s))
      << log_count(rejected) << " of " << kRecords << " records in the file";
  ASSERT_TRUE(bus.click("Выйти из Halvenor"));
  auto status = m_program->wait_exit(15s);
  ASSERT_TRUE(status) << "the quit ends the program";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  ::close(reader);
}

// Started with standard output closed, the program writes nothing into its own files or
// pipes in its place: the number is held by /dev/null, and no record fails.
TEST_F(LifecycleE2E, AClosedStandardOutputIsHeldByDevNull) {
  start_with_stdout(">&-");
  ASSERT_NE(wait_for_main(), 0u) << output();
  char target[256] = {};
  ssize_t n = ::readlink(("/proc/" + std::to_string(m_program->pid()) + "/fd/1").c_str(), target, sizeof target - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(target, static_cast<size_t>(n)), "/dev/null");
  ASSERT_TRUE(hand_over("halvenor://no-such-host"));
  EXPECT_TRUE(wait_until([&] { return log_count("[WARN] deep link отвергнут валидацией\n") == 1; }, 10s))
      << read_file(log_file());
  m_program->stop();
  EXPECT_EQ(output().find("Error performing logging"), std::string::npos) << output();
}

}  // namespace
