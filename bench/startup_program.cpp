// The program for the start-up benchmark: the shell's start-up as the program users run does
// it, but with the GTK backend linked in rather than loaded as a module, so that it can turn
// on the backend's hook that reports the first finished load and quits (bench_hooks.h). The
// time to open the module is therefore not part of the measure.
#include "bench_hooks.h"
#include "lib/run.h"

int main() {
  orbit::gtk::quit_at_first_load_for_bench();
  halvenor::run();
}
