#!/usr/bin/env bash
# Builds the project with ThreadSanitizer (no GTK: the desktop libraries are not
# instrumented) and runs the tests labelled `tsan`. The end-to-end tests start the
# agent from the same build, so the agent runs under ThreadSanitizer too. Any report
# fails the run (halt_on_error, and exitcode 66 from the agent shows in the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_TSAN:-build-tsan}
JOBS=${JOBS:-$(nproc)}
SUPP="$(pwd)/scripts/tsan.supp"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 exitcode=66 suppressions=${SUPP}${TSAN_OPTIONS:+ $TSAN_OPTIONS}"

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DKC_TSAN=ON -DKC_WITH_GTK=OFF -DKC_BUILD_BENCH=OFF >/dev/null
# Only what the tsan-labelled tests need: the tests themselves and what they start.
targets=$(cd "$BUILD" && ctest -N -L tsan | sed -n 's/^ *Test *#[0-9]*: *//p')
cmake --build "$BUILD" -j"$JOBS" --target KestrovaClient kc_resources $targets \
  $(cmake --build "$BUILD" --target help | sed -n 's/^\.\.\. \(virtual-printer\)$/\1/p')
cd "$BUILD"
ctest --output-on-failure -j"$JOBS" --timeout 900 -L tsan
