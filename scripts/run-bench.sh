#!/usr/bin/env bash
# Builds the benchmarks (optimised, no sanitizers) in build-bench and runs each one.
# Every target named bench_* is a benchmark: add a folder under bench/ and it is picked up.
# Each runs inside a loopback-only network namespace, like the tests.
#   BENCH_FILTER  --benchmark_filter regular expression for Google Benchmark programs (default: all);
#                 harnesses that print their own figures ignore it
#   BENCH_ONLY    space-separated subset of bench_* targets (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BENCH_BUILD_DIR:-build-bench}
JOBS=${JOBS:-2}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKC_BUILD_BENCH=ON -DKC_BUILD_TESTS=OFF >/dev/null
targets=${BENCH_ONLY:-$(cmake --build "$BUILD" --target help | awk '/^\.\.\. bench_/ {print $2}')}
[ -n "$targets" ] || { echo "no benchmarks"; exit 0; }
cmake --build "$BUILD" -j"$JOBS" --target $targets
status=0
for t in $targets; do
  echo "==== $t"
  (cd "$BUILD" && "$ROOT/scripts/netns-run.sh" "bin/$t" --benchmark_filter="${BENCH_FILTER:-.}") || status=1
done
exit $status
