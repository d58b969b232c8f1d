#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test: once in a normal build
# (unit, integration and end-to-end tests, the real window under Xvfb), then every test once
# more under AddressSanitizer and UndefinedBehaviorSanitizer (the end-to-end tests too), the
# unit and integration tests under ThreadSanitizer, and last a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DHALVENOR_WERROR=ON
cmake --build build -j"$jobs"

# Real-window tests need a display and a session bus; start private ones when missing.
run_with_display() {
  if [ -n "${DISPLAY:-}" ] && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    "$@"
  else
    xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$@"
  fi
}

# Every end-to-end test program runs through testing/isolate.sh, with a /tmp, a network, a
# display and a session bus of its own, so none of them reaches the user's running Halvenor
# and they could run side by side. They still run one at a time: each drives a real web
# view, and some wait for the program within fixed limits that a machine crowded with
# several WebKit processes at once may miss.
run_with_display ctest --test-dir build --output-on-failure -j"$jobs" -LE e2e
run_with_display ctest --test-dir build --output-on-failure -j1 -L e2e

# AddressSanitizer and UndefinedBehaviorSanitizer over every test: the real-window tests too.
# Leak detection stays off: LeakSanitizer's tracer crashes at exit while GLib's worker threads
# still run (seen in the updater's HTTP tests), so its reports cannot be trusted yet; the
# toolkit's suppressions for it are kept in testing/sanitizers/lsan.supp. gtk_spawn_test stays
# out: the sanitizer runtime keeps every signal blocked in a forked child until exec, which
# the test rightly reports and the shipped build does not do.
sanitizers=$PWD/testing/sanitizers
cmake -S . -B build-sanitize -G Ninja -DHALVENOR_WERROR=ON -DHALVENOR_SANITIZE=ON -DHALVENOR_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug
cmake --build build-sanitize -j"$jobs"
export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1
run_with_display ctest --test-dir build-sanitize --output-on-failure -j"$jobs" -L "unit|integration" \
  -E '^gtk_spawn_test$'
# bridge_load_e2e_test measures resident memory, which AddressSanitizer's quarantine grows.
run_with_display ctest --test-dir build-sanitize --output-on-failure -j1 -L e2e -E '^bridge_load_e2e_test$'
unset ASAN_OPTIONS UBSAN_OPTIONS

# ThreadSanitizer over the unit and integration tests, built with clang. Four test programs
# stay out, none for a race in the program's own code: gtk_set_up_order_test and
# gtk_spawn_test (GTK's set-up and the children it starts go through uninstrumented X and GL
# libraries whose locking ThreadSanitizer misreads, and its fork handling leaves a child's
# signals blocked), updater_restart_test (the same fork handling), and updater_test (its death
# tests fork while the HTTPS test server's accept thread runs, which ThreadSanitizer reports
# as a leaked thread).
CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DHALVENOR_WERROR=ON -DHALVENOR_SANITIZE=thread \
  -DHALVENOR_BUILD_BENCH=OFF -DHALVENOR_E2E=OFF -DCMAKE_BUILD_TYPE=Debug
cmake --build build-tsan -j"$jobs"
TSAN_OPTIONS="suppressions=$sanitizers/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
  run_with_display ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L "unit|integration" \
  -E '^(gtk_set_up_order_test|gtk_spawn_test|updater_restart_test|updater_test)$'

# Every fuzz target, built with clang in a folder of its own (build-fuzz), runs for a few
# seconds from its seeds; fuzz/run.sh without arguments is the long run.
./fuzz/run.sh 3 "$jobs" 1000000
