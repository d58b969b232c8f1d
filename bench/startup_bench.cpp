// Start-up of the shell under Xvfb (its bench build, startup_program.cpp: the shell's own start-up
// with the GTK backend linked in, not loaded as a module as in the program users run, plus the
// backend hook that reports the first finished load and quits) against a bare
// GTK + WebKitGTK program that shows the same boot page (bare_webview.c): the time from launch to the boot page's finished load,
// and the peak resident memory of each program's own process (WebKit's helper processes are
// not counted). The two programs run alternately, one at a time, each with a fresh HOME and
// no network; both print the same marker line at the finished load and quit. The program
// runs twice over: from the build tree, where it makes no update check, and from a bundle,
// where the check starts with set-up (and fails for want of a network).
// Goals: the program's median within 1.05 times the bare program's; its median peak at most
// 8 MB (10^6 bytes) above the bare program's.
//
// Needs DISPLAY (xvfb-run) and a D-Bus session (dbus-run-session); without a display it skips.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include "summary_main.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using bench::median;
using bench::monotonic_ns;

constexpr std::string_view kMarker = "orbit-load-finished ";
constexpr int kLaunchTimeoutMs = 60'000;  // the machine may be loaded: a slow start is still a start
constexpr int kExitTimeoutMs = 10'000;

struct Launch {
  std::string error;           // empty when the program reached its marker
  double ms = 0;               // from just before the fork to the marker's time stamp
  long peak_kib = 0;           // the program's own peak resident size at the marker, in KiB
  int status = 0;              // its wait status
};

// The environment of a launch: ours without the variables that would lead the program to
// another user's folders, with a fresh HOME.
std::vector<std::string> launch_environment(const fs::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (name == "HOME" || name == "XDG_CONFIG_HOME" ||
        name == "XDG_DATA_HOME" || name == "XDG_CACHE_HOME" || name == "XDG_STATE_HOME")
      continue;
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + home.string());
  return env;
}

// Waits for `pid` for at most `timeout_ms`; kills it when the time is up. Its process group
// (the WebKit helpers it started) is killed afterwards either way, so that nothing of one
// launch is left running into the next.
int reap(pid_t pid, int timeout_ms) {
  int status = 0;
  int64_t deadline = monotonic_ns() + int64_t{timeout_ms} * 1'000'000;
  while (true) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (monotonic_ns() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(2'000);
  }
  ::kill(-pid, SIGKILL);
  return status;
}

Launch launch(const char* program) {
  Launch result;
  char pattern[] = "/tmp/orbit-startup-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return {.error = std::string("mkdtemp: ") + std::strerror(errno)};
  fs::path home = pattern;
  std::vector<std::string> env = launch_environment(home);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program), nullptr};

  int err[2];
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0 || ::pipe2(err, O_CLOEXEC) != 0) return {.error = "cannot make the child's pipes"};

  int64_t start = monotonic_ns();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);  // the program's log lines are not part of the measure
    ::dup2(err[1], 2);
    ::execve(program, argv, envp.data());
    ::_exit(127);
  }
  ::close(err[1]);
  ::close(devnull);
  if (pid < 0) {
    ::close(err[0]);
    fs::remove_all(home);
    return {.error = "fork failed"};
  }
  ::setpgid(pid, pid);

  // Reads standard error up to the marker line; the rest of what it says is kept for an
  // error message.
  std::string text;
  std::optional<int64_t> stamp;
  int64_t deadline = start + int64_t{kLaunchTimeoutMs} * 1'000'000;
  while (!stamp) {
    int left_ms = static_cast<int>((deadline - monotonic_ns()) / 1'000'000);
    if (left_ms <= 0) break;
    pollfd p{err[0], POLLIN, 0};
    if (::poll(&p, 1, left_ms) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(err[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    size_t at = text.find(kMarker);
    if (at == std::string::npos || text.find('\n', at) == std::string::npos) continue;
    long long ns = 0;
    long kib = 0;
    if (std::sscanf(text.c_str() + at + kMarker.size(), "%lld %ld", &ns, &kib) != 2) break;
    stamp = ns;
    result.peak_kib = kib;
  }
  ::close(err[0]);
  result.status = reap(pid, stamp ? kExitTimeoutMs : 0);
  std::error_code ignored;
  fs::remove_all(home, ignored);

  if (!stamp) {
    if (text.size() > 600) text = "..." + text.substr(text.size() - 600);
    result.error = std::string(program) + " never reported its finished load; it said: " + text;
    return result;
  }
  result.ms = static_cast<double>(*stamp - start) / 1e6;
  return result;
}

std::string g_summary;

// The program copied into an application bundle beside it ("Halvenor.app/Contents/MacOS"),
// where its updater finds the package extract path and checks for an update at set-up, as
// a bundle that updates itself does. Outside one (the build tree, or where `cmake --install`
// puts it) the program makes no update check.
std::string program_in_bundle(std::string& error) {
  fs::path copy = fs::path(HALVENOR_DESKTOP_PROGRAM).parent_path() / "startup-bench-bundle" / "Halvenor.app" /
                  "Contents" / "MacOS" / "halvenor-desktop";
  std::error_code ec;
  fs::create_directories(copy.parent_path(), ec);
  if (!ec) fs::copy_file(HALVENOR_DESKTOP_PROGRAM, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) error = "cannot make the bundle " + copy.string() + ": " + ec.message();
  return copy.string();
}

// Arguments: launches of each program (after one warm-up launch of each, not counted);
// whether the program runs from a bundle (1) or from the build tree (0).
void BM_StartupAgainstBareWebView(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display: run under xvfb-run -a dbus-run-session");
    return;
  }
  // No network for the launches: a namespace of our own, which the children inherit (X and
  // D-Bus are reached through socket files). Without the right to make one, the machine's
  // network stays reachable and the summary says so.
  bool isolated = ::unshare(CLONE_NEWNET) == 0;

  const auto runs = static_cast<size_t>(std::max<int64_t>(state.range(0), 1));
  const bool bundled = state.range(1) != 0;
  std::string error;
  const std::string program = bundled ? program_in_bundle(error) : HALVENOR_DESKTOP_PROGRAM;
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    std::vector<double> shell_ms, bare_ms, shell_mb, bare_mb;
    int unclean = 0;
    for (size_t i = 0; i <= runs; ++i) {
      // Alternate which program goes first, so that drift in the machine's load hits both.
      bool shell_first = i % 2 == 0;
      for (int k = 0; k < 2; ++k) {
        bool shell = (k == 0) == shell_first;
        Launch l = launch(shell ? program.c_str() : BARE_WEBVIEW_PROGRAM);
        if (!l.error.empty()) {
          state.SkipWithError(l.error.c_str());
          return;
        }
        if (shell && !(WIFEXITED(l.status) && WEXITSTATUS(l.status) == 0)) {
          ++unclean;
          std::fprintf(stderr, "startup_bench: the program ended with wait status %d after its marker\n", l.status);
        }
        if (i == 0) continue;  // the warm-up launch
        (shell ? shell_ms : bare_ms).push_back(l.ms);
        (shell ? shell_mb : bare_mb).push_back(static_cast<double>(l.peak_kib) * 1024.0 / 1e6);
      }
    }
    double shell = median(shell_ms), bare = median(bare_ms);
    double rss_shell = median(shell_mb), rss_bare = median(bare_mb);
    state.SetIterationTime(shell / 1e3);
    state.counters["shell_ms"] = shell;
    state.counters["bare_ms"] = bare;
    state.counters["ratio"] = shell / bare;
    // The fastest launches, which a loaded machine disturbs least, beside the medians.
    state.counters["shell_min_ms"] = *std::min_element(shell_ms.begin(), shell_ms.end());
    state.counters["bare_min_ms"] = *std::min_element(bare_ms.begin(), bare_ms.end());
    state.counters["shell_rss_MB"] = rss_shell;
    state.counters["bare_rss_MB"] = rss_bare;
    state.counters["rss_delta_MB"] = rss_shell - rss_bare;
    state.counters["unclean_exits"] = unclean;
    char line[256];
    std::snprintf(line, sizeof line, "%sstartup %s: ratio %.2f (goal <= 1.05), rss %+.1f MB (goal <= 8)%s",
                  g_summary.empty() ? "" : "\n", bundled ? "in a bundle (with its update check)" : "from the build tree",
                  shell / bare, rss_shell - rss_bare, isolated ? "" : " [network not isolated]");
    g_summary += line;
  }
}

BENCHMARK(BM_StartupAgainstBareWebView)
    ->Args({10, 0})
    ->Args({10, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::run_with_summary(argc, argv, g_summary); }
