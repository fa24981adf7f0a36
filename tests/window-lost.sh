#!/usr/bin/env bash
# The display going away under the game's window: the game ends on its own,
# soon, and the battle it was fighting is not counted. Runs its own virtual X
# server, since the test ends it.
#
#   window-lost.sh OUTDIR RUN EXAMPLES_DIR
set -uo pipefail

out=${1:?output folder}
run=${2:?run binary}
examples=${3:?examples folder}
export SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
rm -rf "$out" && mkdir -p "$out" && cd "$out" || exit 1

fail() {
    echo "window lost test: $*" >&2
    cat run.log >&2
    [ -n "${pid:-}" ] && kill -9 "$pid" 2>/dev/null
    [ -n "${xpid:-}" ] && kill -9 "$xpid" 2>/dev/null
    exit 1
}

Xvfb -displayfd 3 -screen 0 1200x1000x24 -nolisten tcp 3>display 2>xvfb.log &
xpid=$!
for ((i = 0; i < 100; i++)); do
    [ -s display ] && break
    sleep 0.1
done
[ -s display ] || fail "the virtual X server did not start"
export DISPLAY=:$(head -1 display)

# A halted battle waits for a key in its window for ever, unless the window goes.
"$run" --seed 3 --halted "$examples/sniper.tk" "$examples/duck.tk" </dev/null >run.log 2>&1 &
pid=$!
wid=$(timeout 15 xdotool search --sync --name '^BATTLE RIZOVA$' 2>/dev/null | head -1)
[ -n "$wid" ] || fail "no window appeared"
kill "$xpid"
wait "$xpid" 2>/dev/null
xpid=
for ((i = 0; i < 150; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the game did not end when its display went away"
wait "$pid"
status=$?
[ "$status" -ne 0 ] || fail "the game ended with status 0 though its display went away"
[ "$status" -lt 128 ] || fail "the game ended by signal $((status - 128))"
grep -qF "DUCK.TK" tkscore 2>/dev/null && fail "a battle cut short was counted"
echo "window lost test passed (status $status)"
