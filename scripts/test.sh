#!/usr/bin/env bash
# Builds and runs every test: once in a plain build, once under AddressSanitizer and
# UndefinedBehaviorSanitizer; then runs each libFuzzer target for a minute. Any failure,
# crash or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

scripts/setup.sh build
(cd build && ctest -j "$jobs" --output-on-failure --timeout 300)

scripts/setup.sh build-asan -DWSA_SANITIZE=ON -DWSA_BUILD_BENCH=OFF
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/support/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
(cd build-asan && ctest -j "$jobs" --output-on-failure --timeout 300)

# libFuzzer targets (clang, ASan+UBSan), each for about a minute on a scratch copy of the
# seed corpus in tests/data. A crash, a sanitizer report or a slow input fails the run;
# the input that did it is left in build-fuzz/.
CC=clang-14 CXX=clang++-14 scripts/setup.sh build-fuzz -DWSA_BUILD_FUZZ=ON -DWSA_BUILD_TESTS=OFF \
  -DWSA_BUILD_BENCH=OFF
for fuzzer in build-fuzz/fuzz/fuzz_*; do
  [ -f "$fuzzer" ] && [ -x "$fuzzer" ] || continue
  corpus="$(mktemp -d)"
  cp tests/data/*.xml "$corpus/"
  echo "fuzzing with $(basename "$fuzzer")"
  if ! "$fuzzer" -max_total_time=60 -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix=build-fuzz/ "$corpus" >build-fuzz/"$(basename "$fuzzer")".log 2>&1; then
    tail -n 60 build-fuzz/"$(basename "$fuzzer")".log
    rm -rf "$corpus"
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units)' build-fuzz/"$(basename "$fuzzer")".log || true
  rm -rf "$corpus"
done
