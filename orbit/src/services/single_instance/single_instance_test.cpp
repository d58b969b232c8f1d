/*
 * Tests the single-instance service in three layers: socket path naming and the message format,
 * claims and listeners inside one process, and real probe processes started with fork and exec,
 * including load runs and the application probe. Collector runs a Listener on a thread of its own
 * and stores each handover under a mutex. Launch and launch() start a probe with pipes on its
 * standard input and output, and wait_for_lines polls the probe's output file. Every test takes a
 * fresh identifier from unique_id, so socket paths never collide, and a PathGuard removes what the
 * test left behind.
 */
#include "orbit/services/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace si = orbit::single_instance;
using namespace std::chrono_literals;

namespace {

// A user and group id different from the test's own, given to files by lchown or taken by setuid
// in the cases that only root can run.
constexpr uid_t kNobody = 65534;

// The process id keeps parallel test processes apart, and the counter keeps the tests of one
// process apart; the third call in process 4242 gives "orbit.si-test.4242-3".
std::string unique_id() {
  static int counter = 0;
  return "orbit.si-test." + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// A file that does not exist yet reads as an empty string, so wait_for_lines counts it as zero
// lines instead of failing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Removes the socket, its lock file and the probe's output at the end of a test.
struct PathGuard {
  std::string path;
  explicit PathGuard(std::string p) : path(std::move(p)) {}
  // Unlinking a path that was never created only fails quietly, so one guard fits every test. For
  // a link, the link itself is removed.
  ~PathGuard() {
    ::unlink(path.c_str());
    ::unlink((path + ".lock").c_str());
    ::unlink((path + ".out").c_str());
  }
};

// A listener on a thread of its own that collects what it is handed.
class Collector {
 public:
  // The claim carries an empty message because a first instance sends nothing. `timeout` is the
  // listener's deadline per connection: a 50 ms Collector cuts a silent sender off within that
  // time.
  explicit Collector(const std::string& path, std::chrono::milliseconds timeout = 5s) {
    si::Claim claim = si::claim(path, "");
    EXPECT_EQ(claim.role, si::Claim::Role::First) << claim.reason;
    // The callback runs on the listener's thread; it appends under the mutex and wakes wait_for.
    m_listener = std::make_unique<si::Listener>(claim.listen_fd, path, [this](si::Handover h) {
      std::lock_guard lock(m_mutex);
      m_received.push_back(std::move(h));
      m_changed.notify_all();
    }, timeout);
    m_thread = std::thread([this] { m_listener->run(); });
  }
  // stop must come before join, or run never returns and the join blocks for ever.
  ~Collector() {
    m_listener->stop();
    m_thread.join();
  }
  // Returns a copy of everything received so far, which holds fewer than n entries when the
  // timeout passes first, so callers check the size themselves.
  std::vector<si::Handover> wait_for(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, timeout, [&] { return m_received.size() >= n; });
    return m_received;
  }
  size_t count() {
    std::lock_guard lock(m_mutex);
    return m_received.size();
  }

 private:
  // Held by pointer because the Listener needs the claim's descriptor, which only exists in the
  // constructor's body.
  std::unique_ptr<si::Listener> m_listener;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<si::Handover> m_received;
};

// The copy leaves the last byte of the zeroed sun_path untouched, so the path stays NUL-terminated
// even when it is cut short. The result is a connected descriptor, or -1 when nobody accepts at
// the path.
int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The ASSERTs end only this helper, not the test. MSG_NOSIGNAL turns a closed peer into an error
// return instead of a SIGPIPE that would kill the test process.
void send_raw(const std::string& path, std::string_view bytes) {
  int fd = connect_to(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Leaves a socket file that nobody listens on, as an instance that crashed would.
void make_stale_socket(const std::string& path) {
  // bind creates the socket file, and closing without listen leaves that file in place, so a later
  // connect to it is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// Each field is preceded by two NULs: 7 bytes "/home/u" + 2 + 13 "/opt/halvenor" + 2 + 17 bytes of
// the link argument + 2 for the empty last argument = 43. An empty working directory leaves only
// the two NULs in front.
TEST(SingleInstanceMessage, SocketPathAndEncoding) {
  EXPECT_EQ(si::socket_path("com.halvenor.desktop"), "/tmp/com_halvenor_desktop_si.sock");
  EXPECT_EQ(si::socket_path("a-b.c-d"), "/tmp/a_b_c_d_si.sock");
  EXPECT_EQ(si::encode_message("/home/u", {"/opt/halvenor", "halvenor://alerts", ""}),
            std::string("/home/u\0\0/opt/halvenor\0\0halvenor://alerts\0\0", 43));
  EXPECT_EQ(si::encode_message("", {"/p"}), std::string("\0\0/p", 4));
}

TEST(SingleInstanceMessage, Decoding) {
  struct Case {
    std::string message;
    std::optional<si::Handover> expected;
  };
  // Separators are taken in pairs from the left, so four NULs in a row give one empty argument
  // between them. A message without any argument is refused. Bytes that are not valid UTF-8 make
  // the whole message fail: C3 followed by 28 is a broken sequence, and ED A0 80 encodes a
  // surrogate.
  const Case cases[] = {
      {std::string("/w\0\0/p\0\0a b\0\0halvenor://x", 25), si::Handover{"/w", {"/p", "a b", "halvenor://x"}}},
      {std::string("\0\0/p", 4), si::Handover{"", {"/p"}}},
      // No program path: nothing a launch sends.
      {"/w", std::nullopt},
      {"", std::nullopt},
      {std::string("/w\0\0/p\0\0\0\0x", 11), si::Handover{"/w", {"/p", "", "x"}}},
      // A single NUL is no separator.
      {std::string("/w\0\0a\0b", 7), si::Handover{"/w", {std::string("a\0b", 3)}}},
      {std::string("/w\0\0\xD0\xBF\xD1\x80\xD0\xB8", 10), si::Handover{"/w", {"при"}}},
      {std::string("/w\0\0\xC3\x28", 6), std::nullopt},
      {std::string("/w\0\0\xED\xA0\x80", 7), std::nullopt},  // a UTF-16 surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(si::decode_message(c.message), c.expected) << c.message;
}

TEST(SingleInstance, HandOverReachesTheFirstAndTheSocketIsPrivate) {
  PathGuard guard(si::socket_path(unique_id()));
  Collector first(guard.path);
  struct stat info {};
  // lstat looks at the path itself and not at anything it might link to, so both the type and the
  // 0600 mode belong to the socket.
  ASSERT_EQ(::lstat(guard.path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  si::Claim second = si::claim(guard.path, si::encode_message("/w", {"/p", "halvenor://alerts"}));
  EXPECT_EQ(second.role, si::Claim::Role::HandedOver);
  auto got = first.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (si::Handover{"/w", {"/p", "halvenor://alerts"}}));
}

TEST(SingleInstance, TheListenerRemovesItsSocketWhenItStops) {
  PathGuard guard(si::socket_path(unique_id()));
  { Collector first(guard.path); }
  // symlink_status also sees a dangling link, which exists() on the target would miss.
  EXPECT_FALSE(fs::exists(fs::symlink_status(guard.path)));
}

TEST(SingleInstance, BadMessagesAreDroppedAndNeitherSlowNorHugeSendersBlockOthers) {
  PathGuard guard(si::socket_path(unique_id()));
  // A 10 s deadline keeps the silent sender connected for the whole test, so the test shows that
  // other senders are served while it waits.
  Collector first(guard.path, 10s);
  // A sender that connects and says nothing, and stays.
  int silent = connect_to(guard.path);
  ASSERT_GE(silent, 0);
  // One that sends more than the bound.
  std::thread huge([&] {
    int fd = connect_to(guard.path);
    std::string chunk(64 * 1024, 'x');
    // Sending 64 KiB per call while `sent` is at most the bound makes the total exceed kMaxMessage
    // by at least one byte. The loop stops early once the listener closes the connection and send
    // fails.
    for (size_t sent = 0; sent <= si::Listener::kMaxMessage; sent += chunk.size())
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    ::close(fd);
  });
  send_raw(guard.path, std::string("/w\0\0\xFF", 5));
  send_raw(guard.path, si::encode_message("/w", {"/p", "ok"}));
  huge.join();
  // Exactly one arrival means both the invalid UTF-8 message and the oversized one were dropped.
  auto got = first.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (si::Handover{"/w", {"/p", "ok"}}));
  ::close(silent);
  // Once the silent connection is closed, the listener still serves new senders.
  send_raw(guard.path, si::encode_message("/w", {"/p", "after"}));
  got = first.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].args[1], "after");
}

TEST(SingleInstance, ASilentSenderIsCutOffAtItsDeadline) {
  PathGuard guard(si::socket_path(unique_id()));
  Collector first(guard.path, 50ms);
  int silent = connect_to(guard.path);
  ASSERT_GE(silent, 0);
  pollfd p{silent, POLLIN, 0};
  // The listener closes the connection: the sender sees the end within the deadline.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char c;
  // A read of 0 is an orderly end of stream: the listener closed the connection and sent nothing.
  EXPECT_EQ(::read(silent, &c, 1), 0);
  ::close(silent);
}

TEST(SingleInstance, AStaleSocketOfThisUserIsReplaced) {
  PathGuard guard(si::socket_path(unique_id()));
  make_stale_socket(guard.path);
  Collector first(guard.path);
  // A claim that reports HandedOver shows that the stale file was replaced by a live listener.
  EXPECT_EQ(si::claim(guard.path, si::encode_message("/w", {"/p"})).role, si::Claim::Role::HandedOver);
  EXPECT_EQ(first.wait_for(1).size(), 1u);
}

// Where nobody listens, whatever this user left at the path makes way for the new socket
// (links are removed, never followed); files of another user and folders stay as they are.
TEST(SingleInstance, WhatThisUserLeftAtThePathIsReplacedAndNothingElse) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    // Cases with this flag are skipped unless the test runs as root.
    bool another_user;  // made as another user's (needs root)
    bool replaced;
  };
  const Case cases[] = {
      {"plain file of this user", [](const std::string& p) { std::ofstream(p) << "left"; }, false, true},
      {"empty file of this user", [](const std::string& p) { std::ofstream{p}; }, false, true},
      {"link to a file", [](const std::string& p) { ASSERT_EQ(::symlink((p + ".target").c_str(), p.c_str()), 0); },
       false, true},
      {"dangling link", [](const std::string& p) { ASSERT_EQ(::symlink((p + ".none").c_str(), p.c_str()), 0); },
       false, true},
      {"folder of this user", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, false, false},
      {"socket of another user",
       [](const std::string& p) {
         make_stale_socket(p);
         ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
       },
       true, false},
      {"plain file of another user",
       [](const std::string& p) {
         std::ofstream(p) << "keep";
         ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
       },
       true, false},
      {"link of another user",
       [](const std::string& p) {
         ASSERT_EQ(::symlink((p + ".target").c_str(), p.c_str()), 0);
         ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
       },
       true, false},
  };
  for (const auto& c : cases) {
    if (c.another_user && ::geteuid() != 0) continue;  // only root makes files of another user
    PathGuard guard(si::socket_path(unique_id()));
    std::ofstream(guard.path + ".target") << "target";
    c.make(guard.path);
    struct stat before {};
    ASSERT_EQ(::lstat(guard.path.c_str(), &before), 0);
    si::Claim claim = si::claim(guard.path, si::encode_message("/w", {"/p"}));
    struct stat after {};
    ASSERT_EQ(::lstat(guard.path.c_str(), &after), 0) << c.name;
    if (c.replaced) {
      EXPECT_EQ(claim.role, si::Claim::Role::First) << c.name << ": " << claim.reason;
      EXPECT_TRUE(S_ISSOCK(after.st_mode)) << c.name;
      EXPECT_EQ(after.st_mode & 0777, 0600u) << c.name;
      // The new socket serves: a later launch hands over to it.
      if (claim.role == si::Claim::Role::First) {
        // The Listener is built but never run; the claim that follows is still expected to report
        // HandedOver.
        si::Listener listener(claim.listen_fd, guard.path, [](si::Handover) {});
        EXPECT_EQ(si::claim(guard.path, si::encode_message("/w", {"/p"})).role, si::Claim::Role::HandedOver)
            << c.name;
      }
    } else {
      EXPECT_EQ(claim.role, si::Claim::Role::Alone) << c.name;
      // The same inode before and after shows that the claim left the existing entry in place.
      EXPECT_EQ(before.st_ino, after.st_ino) << c.name;
    }
    EXPECT_EQ(read_file(guard.path + ".target"), "target") << c.name;
    ::unlink((guard.path + ".target").c_str());
    ::rmdir(guard.path.c_str());
  }
}

TEST(SingleInstance, PeersOfAnotherUserAreRefusedBothWays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A sender of another user: the listener takes nothing from it. (The socket is 0600, so
  // the stranger first needs a way in: a descriptor passed from outside, as here by fork.)
  {
    PathGuard guard(si::socket_path(unique_id()));
    Collector first(guard.path);
    int fd = connect_to(guard.path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Open the socket wider so that the stranger can connect at all.
    ASSERT_EQ(::chmod(guard.path.c_str(), 0666), 0);
    pid_t child = ::fork();
    if (child == 0) {
      // The group is changed first: once the user id is no longer root, setgid would not be
      // allowed. The exit codes 3 and 4 tell the failures apart in the status checks.
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
      int s = connect_to(guard.path);
      if (s < 0) ::_exit(4);
      std::string m = si::encode_message("/w", {"/p", "stranger"});
      (void)!::send(s, m.data(), m.size(), MSG_NOSIGNAL);
      ::close(s);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    send_raw(guard.path, si::encode_message("/w", {"/p", "own"}));
    // The stranger connects and sends before the own message, so a first arrival of "own" shows
    // that the stranger's message was not taken.
    auto got = first.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args[1], "own");
  }
  // A listener of another user: a launch does not hand its arguments to it.
  {
    PathGuard guard(si::socket_path(unique_id()));
    int ready[2], report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, guard.path.c_str(), sizeof address.sun_path - 1);
      // Exit code 5 marks a failed bind or listen. chmod then lets the test's own user connect,
      // and the byte on `ready` tells the parent that the listener is up.
      if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 4) != 0) ::_exit(5);
      ::chmod(guard.path.c_str(), 0666);
      (void)!::write(ready[1], "r", 1);
      int c = ::accept(s, nullptr, nullptr);
      char buffer[256];
      ssize_t total = 0, n;
      while ((n = ::read(c, buffer, sizeof buffer)) > 0) total += n;
      std::string text = std::to_string(total);
      (void)!::write(report[1], text.data(), text.size());
      ::unlink(guard.path.c_str());
      ::_exit(0);
    }
    char r;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    // The parent claims only after the child's ready byte arrives, so the socket it meets is the
    // other user's.
    si::Claim claim = si::claim(guard.path, si::encode_message("/w", {"/p", "secret"}));
    EXPECT_EQ(claim.role, si::Claim::Role::Alone);
    ::close(report[1]);
    // The buffer is zeroed and the read takes at most 31 bytes, so EXPECT_STREQ always finds a
    // terminating NUL.
    char buffer[32] = {};
    ASSERT_GT(::read(report[0], buffer, sizeof buffer - 1), 0);
    // "0" means that the claim connected and then closed without sending a single byte of its
    // message.
    EXPECT_STREQ(buffer, "0");
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(report[0]);
  }
}

// ---- Real processes -------------------------------------------------------------------------

struct Launch {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;

  // The first line of the probe's standard output, or "" when it ended without one.
  std::string first_line() {
    std::string line;
    char c;
    while (::read(stdout_fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Follows the shell convention: a probe killed by signal 9 gives 137, so a signal never looks
    // like a clean exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void end() {
    // Closing the write end gives the probe end of file, which ends its read loop. Setting -1
    // makes a second call, or the destructor, do nothing.
    if (stdin_fd >= 0) ::close(stdin_fd);
    stdin_fd = -1;
  }
  ~Launch() {
    end();
    if (stdout_fd >= 0) ::close(stdout_fd);
  }
};

std::unique_ptr<Launch> launch(const std::string& id, const std::string& out, std::vector<std::string> args,
                               const std::string& cwd = "/", bool remove_cwd = false,
                               const char* program = SINGLE_INSTANCE_PROBE, const std::string& home = "") {
  int in[2], outp[2];
  // O_CLOEXEC keeps every pipe out of the children of later launches; without it, another child
  // holding a write end would keep first_line waiting for an end of file. dup2 clears the flag on
  // descriptors 0 and 1 of this child.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(outp, O_CLOEXEC) != 0) return nullptr;
  auto l = std::make_unique<Launch>();
  l->pid = ::fork();
  if (l->pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(outp[1], 1);
    // Exit codes 120, 121 and 127 tell a failed chdir, rmdir or exec apart in wait().
    if (::chdir(cwd.c_str()) != 0) ::_exit(120);
    // Removing the directory after entering it leaves the probe in a deleted working directory.
    if (remove_cwd && ::rmdir(cwd.c_str()) != 0) ::_exit(121);
    if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
    // The identifier and the output file become the probe's argv[1] and argv[2], ahead of the
    // test's own arguments.
    std::vector<std::string> all{program, id, out};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(outp[1]);
  l->stdin_fd = in[1];
  l->stdout_fd = outp[0];
  return l;
}

std::string wait_for_lines(const std::string& file, size_t n, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Polled every 5 ms. At the deadline whatever text is there is returned, so the caller's
    // comparison shows what is missing.
    std::string text = read_file(file);
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n ||
        std::chrono::steady_clock::now() > deadline)
      return text;
    std::this_thread::sleep_for(5ms);
  }
}

TEST(SingleInstanceProcesses, ASecondLaunchHandsOverAndEndsWithZero) {
  std::string id = unique_id();
  PathGuard guard(si::socket_path(id));
  std::string out = guard.path + ".out";
  auto first = launch(id, out, {"first-arg"});
  ASSERT_EQ(first->first_line(), "first");
  auto second = launch(id, out, {"halvenor://alerts", "two words"}, "/usr");
  // A second launch ends without printing, so first_line meets end of file and returns "".
  EXPECT_EQ(second->first_line(), "");
  EXPECT_EQ(second->wait(), 0);
  // The handover carries the probe's whole argv, program path, identifier and output file
  // included, after the working directory "/usr".
  EXPECT_EQ(wait_for_lines(out, 1),
            std::string("/usr|") + SINGLE_INSTANCE_PROBE + "|" + id + "|" + out + "|halvenor://alerts|two words\n");
  first->end();
  EXPECT_EQ(first->wait(), 0);
  // Ended cleanly: the socket is gone and the next launch is a first one again.
  EXPECT_FALSE(fs::exists(fs::symlink_status(guard.path)));
}

TEST(SingleInstanceProcesses, AStaleSocketAndAnUnreadableWorkingDirectory) {
  std::string id = unique_id();
  PathGuard guard(si::socket_path(id));
  std::string out = guard.path + ".out";
  make_stale_socket(guard.path);
  auto first = launch(id, out, {});
  ASSERT_EQ(first->first_line(), "first");
  char tmpl[] = "/tmp/orbit-si-gone-XXXXXX";
  std::string gone = ::mkdtemp(tmpl);
  // The second launch runs in a directory that no longer exists, and the line expected for it
  // begins with an empty working-directory field.
  auto second = launch(id, out, {"x"}, gone, true);
  EXPECT_EQ(second->wait(), 0);
  EXPECT_EQ(wait_for_lines(out, 1), std::string("|") + SINGLE_INSTANCE_PROBE + "|" + id + "|" + out + "|x\n");
  first->end();
  first->wait();
}

TEST(SingleInstanceProcesses, ManyLaunchesAtOnceLeaveExactlyOneFirst) {
  std::string id = unique_id();
  PathGuard guard(si::socket_path(id));
  std::string out = guard.path + ".out";
  constexpr int kLaunches = 16;
  std::vector<std::unique_ptr<Launch>> launches;
  for (int i = 0; i < kLaunches; ++i) launches.push_back(launch(id, out, {"n" + std::to_string(i)}));
  int firsts = 0;
  std::string first_arg;
  std::vector<Launch*> running;
  for (int i = 0; i < kLaunches; ++i) {
    std::string line = launches[i]->first_line();
    if (line == "first") {
      ++firsts;
      first_arg = "n" + std::to_string(i);
      running.push_back(launches[i].get());
    } else {
      // A launch that printed anything else, such as "alone …", is still running and is kept so
      // that it can be ended.
      EXPECT_EQ(line, "") << i;
      if (!line.empty()) running.push_back(launches[i].get());
    }
  }
  EXPECT_EQ(firsts, 1);
  std::string text = wait_for_lines(out, kLaunches - 1);
  std::set<std::string> arrived;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) arrived.insert(line.substr(line.rfind('|') + 1));
  EXPECT_EQ(arrived.size(), static_cast<size_t>(kLaunches - 1));
  // The first instance sends nothing, so its own argument must not appear among the arrivals.
  EXPECT_EQ(arrived.count(first_arg), 0u);
  for (auto* l : running) l->end();
  // Launches that handed over have already exited; the ones kept in `running` exit once their
  // input is closed.
  for (auto& l : launches) EXPECT_EQ(l->wait(), 0);
}

// Arguments that each launch delivered, counted by the last argument of each line.
std::map<std::string, int> delivered_by_last_argument(const std::string& text) {
  std::map<std::string, int> count;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) ++count[line.substr(line.rfind('|') + 1)];
  return count;
}

TEST(SingleInstanceLoad, AThousandSecondLaunchesInTenSecondsEachDeliverOnce) {
  std::string id = unique_id();
  PathGuard guard(si::socket_path(id));
  std::string out = guard.path + ".out";
  auto first = launch(id, out, {"first"});
  ASSERT_EQ(first->first_line(), "first");

  constexpr int kLaunches = 1000;
  const auto start = std::chrono::steady_clock::now();
  std::deque<std::unique_ptr<Launch>> running;
  int failed = 0;
  for (int i = 0; i < kLaunches; ++i) {
    // One launch every 10 ms; the wait for the oldest keeps the open pipes bounded.
    std::this_thread::sleep_until(start + i * 10ms);
    running.push_back(launch(id, out, {"launch-" + std::to_string(i)}));
    ASSERT_TRUE(running.back());
    // At most 64 launches stay open before the oldest is waited for; on the last iteration the
    // loop drains them all.
    while (running.size() > 64 || (i == kLaunches - 1 && !running.empty())) {
      failed += running.front()->wait() != 0;
      running.pop_front();
    }
  }
  EXPECT_EQ(failed, 0) << "second launches that did not end with status 0";
  auto count = delivered_by_last_argument(wait_for_lines(out, kLaunches, 60s));
  // operator[] inserts a 0 for any launch that is missing, which fails here. The size check below
  // therefore only catches lines with unexpected arguments.
  for (int i = 0; i < kLaunches; ++i) EXPECT_EQ(count["launch-" + std::to_string(i)], 1) << "launch " << i;
  EXPECT_EQ(count.size(), static_cast<size_t>(kLaunches));
  first->end();
  EXPECT_EQ(first->wait(), 0);
}

TEST(SingleInstanceLoad, SixtyFourSlowSendersDoNotKeepALaterLaunchFromBeingServed) {
  std::string id = unique_id();
  PathGuard guard(si::socket_path(id));
  std::string out = guard.path + ".out";
  auto first = launch(id, out, {"first"});
  ASSERT_EQ(first->first_line(), "first");
  // Each begins a message and never ends it: twice as many as the listener reads at once.
  std::vector<int> slow;
  for (int i = 0; i < 64; ++i) {
    int fd = connect_to(guard.path);
    ASSERT_GE(fd, 0);
    // Three bytes, "/w" and one NUL, start a message and leave its first separator unfinished.
    ASSERT_EQ(::send(fd, "/w\0", 3, MSG_NOSIGNAL), 3);
    slow.push_back(fd);
  }
  auto later = launch(id, out, {"later"});
  // The later launch must end with 0 while all 64 slow connections are still open.
  EXPECT_EQ(later->wait(), 0);
  // The slow ones are cut off at the listener's deadline (5 s each round of slots).
  auto count = delivered_by_last_argument(wait_for_lines(out, 1, 30s));
  EXPECT_EQ(count["later"], 1);
  // A single key shows that none of the 64 unfinished messages was delivered.
  EXPECT_EQ(count.size(), 1u) << "an unfinished message was delivered";
  for (int fd : slow) ::close(fd);
  first->end();
  EXPECT_EQ(first->wait(), 0);
}

// The service itself in an application: the second launch ends inside the build, before the
// logging service (registered after it) has opened its file.
TEST(SingleInstanceProcesses, ASecondLaunchOfTheApplicationLeavesTheLogFileAlone) {
  std::string id = unique_id();
  PathGuard guard(si::socket_path(id));
  std::string out = guard.path + ".out";
  char tmpl[] = "/tmp/orbit-si-home-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  // The application probe writes its log under the HOME that launch() sets, inside a temporary
  // directory made just for this test.
  fs::path log = home / "Library" / "Logs" / id / "probe.log";
  auto first = launch(id, out, {}, "/", false, SINGLE_INSTANCE_APP_PROBE, home);
  ASSERT_EQ(first->first_line(), "first");
  std::string logged = read_file(log);
  EXPECT_NE(logged.find("[probe][INFO] started\n"), std::string::npos) << logged;
  struct stat before {};
  ASSERT_EQ(::stat(log.c_str(), &before), 0);

  auto second = launch(id, out, {"halvenor://alerts"}, "/usr", false, SINGLE_INSTANCE_APP_PROBE, home);
  EXPECT_EQ(second->first_line(), "");
  EXPECT_EQ(second->wait(), 0);
  EXPECT_EQ(wait_for_lines(out, 1),
            std::string("/usr|") + SINGLE_INSTANCE_APP_PROBE + "|" + id + "|" + out + "|halvenor://alerts\n");
  struct stat after {};
  ASSERT_EQ(::stat(log.c_str(), &after), 0);
  EXPECT_EQ(read_file(log), logged);
  // Equal content and an equal modification time to the nanosecond show that the second launch did
  // not write to the log.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // A hand-over that asks the first instance to quit.
  auto third = launch(id, out, {"--quit"}, "/", false, SINGLE_INSTANCE_APP_PROBE, home);
  EXPECT_EQ(third->wait(), 0);
  // The "--quit" handover makes the first instance end on its own, with status 0, without its
  // input being closed.
  EXPECT_EQ(first->wait(), 0);
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing at the end of the test.
  fs::remove_all(home, ec);
}

}  // namespace
