#!/usr/bin/env bash
# Writes src/start-functions.txt: the functions of the game that a headless
# start, a short battle of the examples and its end run. The link lays them
# out together at the front of the game's code (see CMakeLists.txt), so that a
# run maps a few hundred kilobytes of its code instead of nearly all of it.
# Run it again when the start or the battle loop changes much: a name that is
# no longer there is skipped by the link, a new function is laid out with the
# rest. Needs valgrind; builds a Release game in build-order/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
command -v valgrind >/dev/null || { echo "start-order.sh: needs valgrind" >&2; exit 1; }
build=$top/build-order
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! { cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTK_WERROR=OFF &&
    cmake --build "$build" -j4 --target run; } >"$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    exit 1
fi
game=$build/run
cd "$work"

# The functions one run of the game executed, by their link names.
executed() {
    valgrind --tool=callgrind --demangle=no --compress-strings=no \
        --callgrind-out-file="$work/calls" "$game" "$@" </dev/null >/dev/null 2>&1 || true
    sed -n 's/^c\{0,1\}fn=//p' "$work/calls"
}

{
    TKNOPAUSE= TKTIME=1 executed --headless --seed 1 "$top/bench/idle.tk" "$top/bench/idle.tk"
    TKNOPAUSE= TKTIME=30 executed --headless --seed 1 "$top"/examples/*.tk
} | sort -u >executed.txt
nm "$game" | awk '$2 ~ /^[tTwW]$/ { print $3 }' | sort -u >defined.txt
comm -12 executed.txt defined.txt >"$top/src/start-functions.txt"
echo "start-order.sh: $(wc -l <"$top/src/start-functions.txt") functions in src/start-functions.txt"
