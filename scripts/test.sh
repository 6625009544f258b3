#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test once:
#  - an optimised build makes the programs, the benchmarks and the fuzz
#    targets, and runs the tests that run the built programs (end to end),
#    the tests that only an optimised build can run, the main job (demo_run)
#    and the test doubles' own checks;
#  - a build with AddressSanitizer + UndefinedBehaviorSanitizer runs every
#    other test (the unit and integration tests and the fuzz corpora).
# Each test program is compiled in one of the two builds only
# (VARNEL_TEST_SCOPE, see CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

JOBS="$(nproc)"
export CTEST_OUTPUT_ON_FAILURE=1
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

echo "== optimised build: programs, benchmarks, end-to-end tests"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVARNEL_TEST_SCOPE=programs >/dev/null
ninja -C build/release -j "$JOBS"
(cd build/release && ctest -j "$JOBS" --timeout 600)

echo "== sanitizer build (address, undefined): every other test"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVARNEL_SANITIZE=ON -DVARNEL_BENCH=OFF -DVARNEL_TEST_SCOPE=units >/dev/null
ninja -C build/asan -j "$JOBS"
(cd build/asan && ctest -j "$JOBS" --timeout 900)
