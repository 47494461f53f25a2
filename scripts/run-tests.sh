#!/usr/bin/env bash
# Builds the project normally and with AddressSanitizer + UndefinedBehaviorSanitizer,
# runs every test under both, then the ThreadSanitizer tests and the bounded fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

step() { printf '\n==== %s ====\n' "$*"; }

step "normal build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$JOBS"
step "tests (normal build)"
(cd build && ctest --output-on-failure -j"$JOBS" --timeout 600)

step "AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKC_SANITIZE=ON -DKC_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$JOBS"
step "tests (ASan + UBSan)"
(cd build-asan && ctest --output-on-failure -j"$JOBS" --timeout 900 -LE no-sanitizer)

if [ -f scripts/run-tsan.sh ]; then
  step "ThreadSanitizer"
  bash scripts/run-tsan.sh
fi
if [ -f scripts/run-fuzz.sh ]; then
  step "fuzzing (bounded)"
  bash scripts/run-fuzz.sh
fi
step "all tests passed"
