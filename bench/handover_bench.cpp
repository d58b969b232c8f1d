// Second launch of the real program (the one users run): with a first instance running under
// the display, a second process started with "halvenor://alerts" hands the link over and
// ends. Each second launch is timed from just before its fork to its reaping, alternately
// with /bin/true started and reaped the same way, 50 of each after one warm-up of each.
// Goal: a median of at most 25 ms. The first instance is idle before each launch, as when a
// user clicks a link (see settle()); its log lines (its standard output) must show every
// link followed, or the figure does not count.
//
// Needs DISPLAY (xvfb-run) and a D-Bus session (dbus-run-session); without them it skips. The
// first instance gets a fresh HOME and XDG folders, and no update check runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include "summary_main.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using bench::monotonic_ns;
using namespace std::chrono_literals;

constexpr const char* kSocket = "/tmp/com_halvenor_desktop_si.sock";
constexpr std::string_view kReady = "HALVENOR_UPDATER_URL";  // logged by the set-up's update check
constexpr std::string_view kFollowed = "[halvenor_desktop_lib][INFO] deep link → /alerts\n";
constexpr int kLaunches = 50;

std::string read_file(const fs::path& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, f)) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Whether an instance of the program already listens: the first instance of this run would
// hand over to it instead.
bool someone_listens() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, kSocket, sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

// Our environment with HOME and the XDG folders below `dir`, without an update check.
std::vector<std::string> environment(const fs::path& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = name == "HOME" || name == "HALVENOR_UPDATER_URL" ||
                    (name.rfind("XDG_", 0) == 0 && name != "XDG_RUNTIME_DIR");
    if (!replaced) env.emplace_back(entry);
  }
  env.push_back("HOME=" + (dir / "home").string());
  env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
  env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
  env.push_back("XDG_STATE_HOME=" + (dir / "state").string());
  env.push_back("HALVENOR_UPDATER_URL=not a url");
  env.push_back("NO_AT_BRIDGE=1");
  return env;
}

// CPU time, in clock ticks, used so far by every process of the process group `group` (the
// first instance and the web processes it started).
long long group_cpu_ticks(pid_t group) {
  long long ticks = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) continue;
    // After the name: state, ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt,
    // majflt, cmajflt, utime, stime.
    long long fields[13] = {};
    char state = 0;
    if (std::sscanf(stat.c_str() + end_of_name + 1, " %c %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld",
                    &state, &fields[1], &fields[2], &fields[3], &fields[4], &fields[5], &fields[6], &fields[7],
                    &fields[8], &fields[9], &fields[10], &fields[11], &fields[12]) != 13)
      continue;
    if (fields[2] == group) ticks += fields[11] + fields[12];
  }
  return ticks;
}

// Waits until the first instance is idle, as it is when a user clicks a link: its group uses
// at most 1/`share` of one core over a `window`. While it is busy (its start: the web
// process's first paint and the boot page's animation while the page probes the web origin;
// or following the previous link) every process the machine starts is slower, /bin/true as
// much as the program. Gives up after `limit`.
bool settle(pid_t group, std::chrono::milliseconds window, int share, std::chrono::milliseconds limit) {
  const long long per_second = ::sysconf(_SC_CLK_TCK);
  for (auto waited = 0ms; waited < limit; waited += window) {
    const long long before = group_cpu_ticks(group);
    std::this_thread::sleep_for(window);
    if ((group_cpu_ticks(group) - before) * share * 1000 <= per_second * window.count()) return true;
  }
  return false;
}

// Waits until the first instance has followed `links` links and is idle again.
void wait_for_link(pid_t group, const fs::path& output, size_t links) {
  for (int64_t until = monotonic_ns() + 5'000'000'000; monotonic_ns() < until; std::this_thread::sleep_for(5ms))
    if (count(read_file(output), kFollowed) >= links) break;
  settle(group, 100ms, 10, 3s);
}

// Starts `argv` in a process group of its own with standard output and error to `output`.
pid_t start(const std::vector<std::string>& argv, std::vector<std::string>& env, const char* output) {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int out = ::open(output, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Runs `argv` to its end: the time from just before the fork to the reaping, and its status.
double run_timed(const std::vector<std::string>& argv, std::vector<std::string>& env, int& status) {
  int64_t begin = monotonic_ns();
  pid_t pid = start(argv, env, "/dev/null");
  status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return static_cast<double>(monotonic_ns() - begin) / 1e6;
}

std::string g_summary;

void BM_SecondLaunchOfTheProgram(benchmark::State& state) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    state.SkipWithError("needs a display and a session bus: run under xvfb-run -a dbus-run-session");
    return;
  }
  if (someone_listens()) {
    state.SkipWithError("an instance of the program already runs on this machine's /tmp; end it first");
    return;
  }
  char pattern[] = "/tmp/halvenor-handover-bench-XXXXXX";
  if (!::mkdtemp(pattern)) {
    state.SkipWithError("cannot make a temporary folder");
    return;
  }
  const fs::path dir = pattern;
  fs::create_directories(dir / "home");
  std::vector<std::string> env = environment(dir);
  const std::string program = HALVENOR_DESKTOP_PROGRAM;
  const fs::path first_out = dir / "first.out";

  pid_t first = start({program}, env, first_out.c_str());
  bool ready = false;
  for (int64_t until = monotonic_ns() + 60'000'000'000; !ready && monotonic_ns() < until;) {
    if (::waitpid(first, nullptr, WNOHANG) == first) break;
    ready = read_file(first_out).find(kReady) != std::string::npos;
    if (!ready) std::this_thread::sleep_for(50ms);
  }
  std::string error;
  if (!ready) error = "the first instance did not come up; it said: " + read_file(first_out);
  // The first instance is idle before the first measure.
  const bool settled = ready && settle(first, 1s, 20, 30s);

  for (auto _ : state) {
    if (!error.empty()) break;
    std::vector<double> second_ms, true_ms;
    int unclean = 0;
    for (int i = 0; i <= kLaunches; ++i) {
      int status = 0;
      double second = run_timed({program, "halvenor://alerts"}, env, status);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++unclean;
      // One click at a time: the next process starts once the link is followed.
      wait_for_link(first, first_out, i + 1);
      double floor = run_timed({"/bin/true"}, env, status);
      if (i == 0) continue;  // the warm-up of each
      second_ms.push_back(second);
      true_ms.push_back(floor);
    }
    // Every launch's link reaches the first instance, warm-up included.
    size_t followed = 0;
    for (int64_t until = monotonic_ns() + 10'000'000'000; monotonic_ns() < until; std::this_thread::sleep_for(100ms))
      if ((followed = count(read_file(first_out), kFollowed)) >= kLaunches + 1) break;

    double second = bench::median(second_ms), floor = bench::median(true_ms);
    state.SetIterationTime(second / 1e3);
    state.counters["second_launch_ms"] = second;
    state.counters["bin_true_ms"] = floor;
    state.counters["ratio"] = second / floor;
    state.counters["second_launch_min_ms"] = *std::min_element(second_ms.begin(), second_ms.end());
    state.counters["bin_true_min_ms"] = *std::min_element(true_ms.begin(), true_ms.end());
    state.counters["unclean_exits"] = unclean;
    state.counters["links_followed"] = static_cast<double>(followed);
    state.counters["first_instance_idle"] = settled ? 1 : 0;
    char line[320];
    std::snprintf(line, sizeof line,
                  "second launch median %.1f ms (goal <= 25) beside /bin/true %.1f ms (%.1f times); %d of %d "
                  "launches ended with status 0; the first instance followed %zu of %d links%s",
                  second, floor, second / floor, kLaunches + 1 - unclean, kLaunches + 1, followed, kLaunches + 1,
                  settled ? "" : " (the first instance never became idle)");
    g_summary = line;
    if (unclean || followed < kLaunches + 1) error = g_summary;
  }

  ::kill(-first, SIGTERM);
  for (int i = 0; i < 100 && ::waitpid(first, nullptr, WNOHANG) != first; ++i) std::this_thread::sleep_for(50ms);
  ::kill(-first, SIGKILL);
  ::waitpid(first, nullptr, WNOHANG);
  if (!error.empty()) state.SkipWithError(error.c_str());
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_SecondLaunchOfTheProgram)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::run_with_summary(argc, argv, g_summary); }
