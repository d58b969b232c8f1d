// The program for the start-up benchmark: the program users run, with the backend's hook
// that reports the first finished load and quits (bench_hooks.h).
#include "bench_hooks.h"
#include "lib/run.h"

int main() {
  orbit::gtk::quit_at_first_load_for_bench();
  halvenor::run();
}
