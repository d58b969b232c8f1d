// Second-launch hand-over: a second process of an application with the single-instance
// service (the service's own test application on the headless backend) starts, hands its
// arguments to the running first instance and ends. Goal: the second process ends within
// 20 ms of its start, median of 20.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

namespace fs = std::filesystem;

namespace {

pid_t spawn(const std::string& id, const std::string& out, const std::string& arg, int* stdin_fd, int* stdout_fd) {
  int in[2], o[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(o, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(o[1], 1);
    ::execl(SINGLE_INSTANCE_APP_PROBE, SINGLE_INSTANCE_APP_PROBE, id.c_str(), out.c_str(), arg.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(o[1]);
  *stdin_fd = in[1];
  *stdout_fd = o[0];
  return pid;
}

void BM_SecondLaunchHandsOver(benchmark::State& state) {
  char tmpl[] = "/tmp/orbit-handover-bench-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);
  const std::string id = "orbit.handover-bench." + std::to_string(::getpid());
  const std::string out = (home / "received").string();
  int first_in, first_out;
  pid_t first = spawn(id, out, "first", &first_in, &first_out);
  std::string line;
  char c;
  while (::read(first_out, &c, 1) == 1 && c != '\n') line.push_back(c);
  if (line != "first") {
    state.SkipWithError("the first instance did not start");
    return;
  }
  for (auto _ : state) {
    int in, o;
    auto start = std::chrono::steady_clock::now();
    pid_t second = spawn(id, out, "halvenor://alerts", &in, &o);
    int status = 0;
    ::waitpid(second, &status, 0);
    auto end = std::chrono::steady_clock::now();
    ::close(in);
    ::close(o);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the second launch did not end with status 0");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  ::close(first_in);
  ::waitpid(first, nullptr, 0);
  ::close(first_out);
  std::error_code ec;
  fs::remove_all(home, ec);
}
// One launch per repetition, twenty repetitions: the median is the goal's figure.
BENCHMARK(BM_SecondLaunchHandsOver)->UseManualTime()->Iterations(1)->Repetitions(20)->Unit(benchmark::kMillisecond);

// The floor on this machine: starting and reaping a process that does nothing.
void BM_ProcessThatDoesNothing(benchmark::State& state) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/true", "/bin/true", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::waitpid(pid, nullptr, 0);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_ProcessThatDoesNothing)->UseManualTime()->Iterations(1)->Repetitions(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
