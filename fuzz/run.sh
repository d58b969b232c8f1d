#!/usr/bin/env bash
# Builds the fuzz targets (a clang build of its own in build-fuzz) and runs each of them.
#
#   fuzz/run.sh [seconds per target] [targets at once] [executions per target] [target ...]
#
# The defaults are a long run: 1,800 seconds or 10,000,000 executions per target, whichever
# comes first, three targets at once. scripts/test.sh runs "fuzz/run.sh 3 $(nproc) 1000000"
# as a smoke test. Corpora grow in build-fuzz/corpus/<target>, starting from the seeds of
# fuzz/seeds.py; crash files go to build-fuzz/artifacts/<target>/, logs to build-fuzz/logs/.
# Ends with status 1 when a target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-1800}
parallel=${2:-3}
runs=${3:-10000000}
shift $(( $# < 3 ? $# : 3 ))
build=build-fuzz

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DHALVENOR_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target $(cmake --build "$build" --target help | sed -n 's/^\(fuzz_[a-z_]*\):.*/\1/p') >/dev/null
if [ $# -gt 0 ]; then targets=("$@"); else mapfile -t targets < "$build/fuzz/targets.txt"; fi

python3 fuzz/seeds.py "$build/seeds"
mkdir -p "$build/logs"

run_one() {
  local t=$1
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  # Leaks are reported by the unit tests under the sanitizers; here they would only stop
  # the run on the platform's intentional once-per-process allocations.
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/$t" -max_total_time="$seconds" -runs="$runs" -timeout=10 -rss_limit_mb=2048 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" \
    "$build/corpus/$t" "$build/seeds/$t" >"$build/logs/$t.log" 2>&1
}

failed=()
pids=()
names=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do sleep 0.2; done
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed+=("${names[$i]}")
done

printf '%-20s %12s %8s %8s %8s\n' target executions cov ft exec/s
for t in "${targets[@]}"; do
  log="$build/logs/$t.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  line=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")
  printf '%-20s %12s %8s %8s %8s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${speed:-?}"
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "findings in: ${failed[*]} (see $build/artifacts and $build/logs)" >&2
  exit 1
fi
