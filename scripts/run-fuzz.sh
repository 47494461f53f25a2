#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer, coverage) in build-fuzz and
# runs each for a bounded time on a copy of its committed seed corpus.
#   FUZZ_SECONDS  time per target (default 60)
#   FUZZ_TARGETS  space-separated subset of targets (default: every tests/fuzz/corpus/<name>)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-2}

# Libraries get coverage and ASan; the fuzz executables add the libFuzzer driver.
CC=clang CXX=clang++ \
CFLAGS="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer" \
CXXFLAGS="-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer" \
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKC_FUZZ=ON -DKC_BUILD_BENCH=OFF \
        -DKC_WITH_GTK=OFF >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target kc_fuzz

targets=${FUZZ_TARGETS:-$(cd tests/fuzz/corpus && ls -d */ | tr -d /)}
work="$BUILD/fuzz-work"
status=0
for t in $targets; do
  exe="$BUILD/bin/$t"
  if [ ! -x "$exe" ]; then
    echo "fuzz: $t not built" >&2
    status=1
    continue
  fi
  rm -rf "$work/$t"
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  cp tests/fuzz/corpus/"$t"/* "$work/$t/corpus/"
  dict=()
  [ -f "tests/fuzz/$t.dict" ] && dict=(-dict="tests/fuzz/$t.dict")
  echo "fuzz: $t for ${SECONDS_PER_TARGET}s"
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
     "$exe" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${dict[@]}" \
            -artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" >"$work/$t/log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t/log" | grep -o '[0-9]*$' || true)
    echo "fuzz: $t ran ${runs:-?} executions without a finding"
  else
    echo "fuzz: $t FOUND A PROBLEM; log and input under $work/$t" >&2
    tail -n 60 "$work/$t/log" >&2
    status=1
  fi
done
exit $status
