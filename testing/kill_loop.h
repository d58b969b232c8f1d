// Killing a writer in the middle of its work: a child process runs `work` in a loop and is
// ended with SIGKILL after a random delay, `times` times; after each kill `check` looks at
// what the child left. The delays spread the kills over every step of the writer's work.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace orbit::testing {

// `work(n)` is called with n = 0, 1, 2, ... until the kill; it must never return control
// in a way that ends the child. `check(round)` returns false to stop the test early (after
// it has reported a failure).
template <typename Work, typename Check>
void kill_repeatedly(int times, std::chrono::microseconds max_delay, Work work, Check check) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<long> delay(0, max_delay.count());
  for (int round = 0; round < times; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (unsigned long n = 0;; ++n) work(n);
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended on its own";
    if (!check(round)) return;
  }
}

}  // namespace orbit::testing
