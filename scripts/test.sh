#!/usr/bin/env bash
# Installs what is missing, builds the game twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both builds; then builds it a third
# time with clang, its sanitizers and the libFuzzer target, and runs every test there too,
# a one-minute fuzz run among them. After the native builds it builds the game for the
# browser and tests the page in headless Chromium (scripts/web-test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for kind in plain sanitize; do
  dir=build-test-$kind
  flag=OFF; [ $kind = sanitize ] && flag=ON
  cmake -S . -B $dir -DTK_SANITIZE=$flag -DTK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    > /dev/null
  cmake --build $dir -j "$jobs"
  (cd $dir && ctest --output-on-failure -j "$jobs" --timeout 300)
done
# The browser build and its test in headless Chromium, against the plain build.
TK_NATIVE_RUN=$PWD/build-test-plain/run scripts/web-test.sh
if ! command -v clang++ > /dev/null; then
  echo "test.sh: clang++ is not installed: the clang build and the fuzz smoke run are skipped"
  exit 0
fi
dir=build-test-fuzz
CC=clang CXX=clang++ cmake -S . -B $dir -DTK_SANITIZE=ON -DTK_FUZZ=ON -DTK_WINDOW_TEST=OFF \
  -DTK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build $dir -j "$jobs"
(cd $dir && ctest --output-on-failure -j "$jobs" --timeout 300)
