/*
 * Starts child programs, and resets the calling process, so that every signal has its default
 * action and none is blocked. spawn_with_default_signals returns 0 or an error number, from
 * attribute set-up or from the spawn itself; reset_signals_in_child does the same reset by hand.
 */
#include "orbit/child_process.h"

#include <signal.h>
#include <spawn.h>

namespace orbit {

int spawn_with_default_signals(pid_t* pid, const char* program, char* const argv[], char* const envp[],
                               bool search_path, bool new_session) {
  posix_spawnattr_t attributes;
  if (int rc = posix_spawnattr_init(&attributes); rc != 0) return rc;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);
  // search_path picks posix_spawnp, which looks a bare program name up in PATH; otherwise program
  // must be a path.
  int rc = search_path ? ::posix_spawnp(pid, program, nullptr, &attributes, argv, envp)
                       : ::posix_spawn(pid, program, nullptr, &attributes, argv, envp);
  posix_spawnattr_destroy(&attributes);
  return rc;
}

void reset_signals_in_child() noexcept {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  // SIGKILL, SIGSTOP and the C library's own signals cannot be changed; those calls fail
  // harmlessly.
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace orbit
