#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test: once in a normal build
# (unit, integration and end-to-end tests, the real window under Xvfb), then the unit and
# integration tests once more under AddressSanitizer and UndefinedBehaviorSanitizer, and last
# a short run of every fuzz target.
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

# g++ 12's flow analysis under the sanitizers reports uninitialised variants that are not
# (-Wmaybe-uninitialized), so this build shows warnings without failing on them.
cmake -S . -B build-sanitize -G Ninja -DHALVENOR_WERROR=OFF -DHALVENOR_SANITIZE=ON -DHALVENOR_BUILD_BENCH=OFF -DHALVENOR_E2E=OFF \
  -DCMAKE_BUILD_TYPE=Debug
cmake --build build-sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  run_with_display ctest --test-dir build-sanitize --output-on-failure -j"$jobs" -L "unit|integration"

# Every fuzz target, built with clang in a folder of its own (build-fuzz), runs for a few
# seconds from its seeds; fuzz/run.sh without arguments is the long run.
./fuzz/run.sh 3 "$jobs" 1000000
