// Signal state for the tests of started programs: a parent that ignores SIGPIPE and blocks
// SIGUSR1 in the starting thread, and the child's own view of its dispositions and mask.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>

namespace orbit::testing {

// While it lives, SIGPIPE is ignored in the whole process (as the logging service does) and
// SIGUSR1 is blocked in the calling thread; both are put back when it goes.
class HostileSignalState {
 public:
  HostileSignalState() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &m_pipe);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &m_mask);
  }
  ~HostileSignalState() {
    ::sigaction(SIGPIPE, &m_pipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
  }
  HostileSignalState(const HostileSignalState&) = delete;
  HostileSignalState& operator=(const HostileSignalState&) = delete;

 private:
  struct sigaction m_pipe {};
  sigset_t m_mask{};
};

// A shell command that writes the ignored and blocked signal sets of the shell that runs it
// (inherited from whoever started it) to `file`, as "SigIgn:\t<hex>" and "SigBlk:\t<hex>"
// lines; written beside it and renamed, so that a reader never sees half.
inline std::string record_signal_state_command(const std::string& file) {
  return "grep -E '^Sig(Ign|Blk):' /proc/$$/status > '" + file + ".part' && mv '" + file + ".part' '" + file + "'";
}

// The recorded sets as "ignored <hex> blocked <hex>", without signals 32 and 33: the C
// library keeps those for itself, its posix_spawn leaves them ignored in every child, and
// the child's own C library sets them up anew.
inline std::string ordinary_signal_state(const std::string& recorded) {
  auto field = [&](const std::string& name) -> unsigned long long {
    auto at = recorded.find(name + ":\t");
    if (at == std::string::npos) return ~0ULL;
    return std::stoull(recorded.substr(at + name.size() + 2, 16), nullptr, 16) & ~(3ULL << 31);
  };
  char text[64];
  std::snprintf(text, sizeof text, "ignored %llx blocked %llx", field("SigIgn"), field("SigBlk"));
  return text;
}

// What a started program should have recorded: nothing ignored, nothing blocked.
inline constexpr const char* kDefaultSignalState = "ignored 0 blocked 0";

}  // namespace orbit::testing
