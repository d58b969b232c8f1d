// What every program that Orbit starts gets from it: default signal dispositions and an
// empty signal mask. Orbit's own process may ignore signals (the logging service ignores
// SIGPIPE) or block them in some threads; a started program must not inherit either,
// because ignored signals survive exec, and a program that never dies of SIGPIPE or never
// sees a blocked signal behaves differently from the same program started by the user.
//
// Thread-safety: any thread; reset_signals_in_child() is meant for the child between fork
// and exec.
#pragma once

#include <sys/types.h>

namespace orbit {

// posix_spawn (posix_spawnp when `search_path`) of `program` with `argv` and `envp`, every
// signal at its default disposition and nothing blocked; `new_session` also starts the child
// in a session of its own. Returns 0, or the error number as posix_spawn does.
int spawn_with_default_signals(pid_t* pid, const char* program, char* const argv[], char* const envp[],
                               bool search_path, bool new_session = false);

// The same for spawn interfaces that run a function in the child before exec (GLib's
// child-setup): every signal back to its default disposition, the mask emptied. Makes
// async-signal-safe calls only.
void reset_signals_in_child() noexcept;

}  // namespace orbit
