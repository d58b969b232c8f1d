// Starting other programs: the opener (hand an address or a folder to the system's default
// handler) and privileged shell commands. Every function takes an argument vector and never
// goes through a shell of its own; any thread may call them. Every program starts with
// default signal dispositions and an empty signal mask (orbit/child_process.h).
#pragma once

#include <string>
#include <vector>

#include "orbit/result.h"

namespace orbit::gtk {

// Starts argv[0] (searched in PATH) with the rest as its arguments, detached: standard
// input, output and error on /dev/null, in a new session, and not waited for. The child is
// started through an intermediate process that is reaped at once, so no zombie stays. Fails
// only when the program cannot be started; the error text names the cause.
Result<void> spawn_detached(const std::vector<std::string>& argv);

// Runs argv[0] (searched in PATH) and waits for it. Fails when it cannot be started or does
// not exit with status 0; the error text names the cause and carries the end of what the
// program wrote to standard error.
Result<void> run_and_wait(const std::vector<std::string>& argv);

// The opener: ORBIT_OPENER_PROGRAM with `target` as its one argument, detached. A target
// that is empty or begins with "-" is refused before anything starts, because the opener
// would read it as an option instead of an address.
Result<void> open_with_default_handler(const std::string& target);

// The argument vector of a privileged shell command: pkexec /bin/sh -c <command>. The
// command is one argument; quoting the values inside it is the caller's duty.
std::vector<std::string> privileged_argv(const std::string& shell_command);

}  // namespace orbit::gtk
