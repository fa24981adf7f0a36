#!/usr/bin/env bash
# Installs what is missing, builds the game twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for kind in plain sanitize; do
  dir=build-test-$kind
  flag=OFF; [ $kind = sanitize ] && flag=ON
  cmake -S . -B $dir -DTK_SANITIZE=$flag -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  cmake --build $dir -j "$jobs"
  (cd $dir && ctest --output-on-failure -j "$jobs" --timeout 300)
done
