#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Checks the SPDX lines, the spelling (codespell) and the formatting; builds and runs
# every test: once in a plain build, once in a plain build with gSOAP
# bundled, once more under valgrind's memcheck, once under AddressSanitizer and
# UndefinedBehaviorSanitizer; then the tests labelled `threads` under ThreadSanitizer, and
# the libFuzzer targets for four minutes in all; then the Debian packages, the ABI guard and the
# arm64 cross build with emulated tests and packages. Any failure, crash or checker
# report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

stage_start=$SECONDS
stage() {
  echo "test.sh: $1 ($((SECONDS - stage_start)) s)"
  stage_start=$SECONDS
}

# Every SPDX line in place (scripts/spdx.sh adds the missing ones).
scripts/spdx.sh --check
stage "SPDX lines"

# Spelling over every tracked source and document (.codespellrc says what it leaves).
scripts/setup.sh --no-build
git ls-files -z | xargs -0 codespell
stage "codespell"

# Tests and benchmarks on: the demo may have configured build/ without them.
scripts/setup.sh build -DBUILD_TESTING=ON -DWSA_BUILD_BENCH=ON
stage "plain build"

# Our sources as .clang-format writes them; any difference fails the run.
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run -Werror
stage "formatting"

(cd build && ctest -j "$jobs" --output-on-failure --timeout 300)
stage "plain tests"

# The other gSOAP arrangement (libgsoap++ bundled, README "gSOAP: the host's or bundled"):
# a plain build of its own and every test.
scripts/setup.sh build-bundled -DWSA_GSOAP=bundled -DWSA_BUILD_BENCH=OFF
(cd build-bundled && ctest -j "$jobs" --output-on-failure --timeout 300)
stage "bundled gSOAP build and tests"

# The plain build's tests again, each test process under memcheck (tests/support/memcheck.cmake).
ctest -DBUILD=build -DJOBS="$jobs" -S tests/support/memcheck.cmake
stage "memcheck"

scripts/setup.sh build-asan -DWSA_SANITIZE=ON -DWSA_BUILD_BENCH=OFF
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/support/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
(cd build-asan && ctest -j "$jobs" --output-on-failure --timeout 300)
stage "ASan+UBSan build and tests"

# The tests whose threads share data, under ThreadSanitizer; the test executables tell it
# about GLib's locks (sim/host/tsan_glib_locks.cpp).
scripts/setup.sh build-tsan -DWSA_TSAN=ON -DWSA_BUILD_BENCH=OFF
(cd build-tsan &&
  TSAN_OPTIONS="suppressions=$PWD/../tests/support/tsan.supp:second_deadlock_stack=1" \
  ctest -j "$jobs" -L threads --output-on-failure --timeout 300)
stage "ThreadSanitizer build and threads tests"

# libFuzzer targets (clang, ASan+UBSan), sharing four minutes between them, each on a
# scratch copy of its seed corpus (its own folder under fuzz/corpus/, else the rule lists of
# tests/data). A crash, a sanitizer report or a slow input fails the run; the input that
# did it is left in build-fuzz/.
CC=clang-14 CXX=clang++-14 scripts/setup.sh build-fuzz -DWSA_BUILD_FUZZ=ON -DBUILD_TESTING=OFF \
  -DWSA_BUILD_BENCH=OFF
fuzzers=()
for fuzzer in build-fuzz/fuzz/fuzz_*; do
  [ -f "$fuzzer" ] && [ -x "$fuzzer" ] && fuzzers+=("$fuzzer")
done
((${#fuzzers[@]})) || { echo "no libFuzzer targets in build-fuzz/fuzz" >&2; exit 1; }
fuzz_seconds=$((240 / ${#fuzzers[@]}))
for fuzzer in "${fuzzers[@]}"; do
  name="$(basename "$fuzzer")"
  corpus="$(mktemp -d)"
  if [ -d "fuzz/corpus/$name" ]; then
    cp "fuzz/corpus/$name"/* "$corpus/"
  else
    cp tests/data/*.xml "$corpus/"
  fi
  echo "fuzzing with $name for ${fuzz_seconds} s"
  if ! "$fuzzer" -max_total_time="$fuzz_seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix=build-fuzz/ "$corpus" >build-fuzz/"$name".log 2>&1; then
    tail -n 60 build-fuzz/"$name".log
    rm -rf "$corpus"
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units)' build-fuzz/"$name".log || true
  rm -rf "$corpus"
done
stage "fuzzing"

# The Debian packages, built from a copy of the tree and checked (scripts/packages.sh).
scripts/setup.sh --for package --no-build
scripts/packages.sh
stage "Debian packages and lintian"

# The ABI against abi/libwsanalytics.so.1.abi, on the plain build's library; then the
# guard itself, on deliberate incompatible changes in a scratch copy.
scripts/setup.sh --for abi --no-build
scripts/abi.sh --build build
scripts/abi.sh --self-test
stage "ABI (abidiff)"

# arm64: cross-built, then a few tests under qemu-user, then the arm64 Debian packages.
scripts/setup.sh --for cross,package --no-build
scripts/cross.sh build-arm64
stage "arm64 cross build, emulated tests and packages"
