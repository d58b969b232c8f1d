// Hooks for the benchmarks' own builds of a program (bench/); no program that users run
// calls them, and nothing in the environment turns them on.
//
// Thread-safety: call on the main thread before the event loop runs.
#pragma once

namespace orbit::gtk {

// From now on the first finished load of a top document prints "orbit-load-finished
// <CLOCK_MONOTONIC ns> <peak resident KiB>" to standard error and ends the program as the
// application menu's Quit does.
void quit_at_first_load_for_bench();

}  // namespace orbit::gtk
