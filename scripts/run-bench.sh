#!/usr/bin/env bash
# Builds the benchmarks (optimised, no sanitizers) in build-bench and runs each one.
#   BENCH_FILTER  --benchmark_filter regular expression (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BENCH_BUILD_DIR:-build-bench}
JOBS=${JOBS:-2}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKC_BUILD_BENCH=ON -DKC_BUILD_TESTS=OFF >/dev/null
targets=$(cmake --build "$BUILD" --target help | awk '/^\.\.\. bench_/ {print $2}')
[ -n "$targets" ] || { echo "no benchmarks"; exit 0; }
cmake --build "$BUILD" -j"$JOBS" --target $targets
for t in $targets; do
  echo "==== $t"
  "$BUILD/bin/$t" --benchmark_filter="${BENCH_FILTER:-.}"
done
