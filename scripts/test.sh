#!/usr/bin/env bash
# Builds and runs every test: once in a plain build, once more under valgrind's memcheck,
# once under AddressSanitizer and UndefinedBehaviorSanitizer; then the tests labelled
# `threads` under ThreadSanitizer. Any failure or checker report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

stage_start=$SECONDS
stage() {
  echo "test.sh: $1 ($((SECONDS - stage_start)) s)"
  stage_start=$SECONDS
}

scripts/setup.sh build
(cd build && ctest -j "$jobs" --output-on-failure --timeout 300)
stage "plain build and tests"

# The plain build's tests again, each test process under memcheck (tests/support/memcheck.cmake).
ctest -DBUILD=build -DJOBS="$jobs" -S tests/support/memcheck.cmake
stage "memcheck"

scripts/setup.sh build-asan -DWSA_SANITIZE=ON -DWSA_BUILD_BENCH=OFF
(cd build-asan &&
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1" \
  LSAN_OPTIONS="suppressions=$PWD/../tests/support/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  ctest -j "$jobs" --output-on-failure --timeout 300)
stage "ASan+UBSan build and tests"

# The tests whose threads share data, under ThreadSanitizer; the test executables tell it
# about GLib's locks (tests/support/tsan_glib_locks.cpp).
scripts/setup.sh build-tsan -DWSA_TSAN=ON -DWSA_BUILD_BENCH=OFF
(cd build-tsan &&
  TSAN_OPTIONS="suppressions=$PWD/../tests/support/tsan.supp:second_deadlock_stack=1" \
  ctest -j "$jobs" -L threads --output-on-failure --timeout 300)
stage "ThreadSanitizer build and threads tests"
