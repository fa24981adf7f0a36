#!/usr/bin/env bash
# Closing the game's window, run inside xvfb-run: during a battle it aborts the
# battle (the score table is left alone); once the battle has ended it only cuts
# the waits short, so the finished battle is still counted.
#
#   window-close.sh OUTDIR RUN EXAMPLES_DIR
set -uo pipefail

out=${1:?output folder}
run=${2:?run binary}
examples=${3:?examples folder}
here=$(cd "$(dirname "$0")" && pwd)
export SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
rm -rf "$out" && mkdir -p "$out" && cd "$out" || exit 1

fail() {
    echo "window close test: $*" >&2
    cat run.log >&2
    exit 1
}

# Starts the game with the given programs; sets pid and wid.
start() {
    "$run" --seed 3 "$@" >run.log 2>&1 &
    pid=$!
    wid=$(timeout 15 xdotool search --sync --name '^BATTLE RIZOVA$' 2>/dev/null | head -1)
    [ -n "$wid" ] || fail "no window appeared"
    timeout 5 xdotool windowfocus --sync "$wid" || fail "cannot focus the window"
}

# Waits until the transcript holds the text, pressing space now and then to
# get past the waits that stand before it.
wait_for() {
    for ((i = 0; i < 200; i++)); do
        grep -qF -- "$1" run.log && return 0
        ((i % 15 == 14)) && xdotool key space
        sleep 0.1
    done
    fail "'$1' never appeared"
}

close_and_wait() {
    python3 "$here/wmclose.py" "$wid" || fail "cannot send the close request"
    for ((i = 0; i < 150; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && { kill -9 "$pid"; fail "the game did not end after the close"; }
    wait "$pid" || fail "the game ended with status $?"
}

# 1. Closed during the battle: aborted, no tronk is counted.
TKNOPAUSE=1 start "$examples/sniper.tk" "$examples/duck.tk"
wait_for "Reading in program: $examples/duck.tk"
sleep 1
close_and_wait
grep -qF "Battle aborted." run.log || fail "closing during the battle did not abort it"
grep -qF "DUCK.TK" tkscore && fail "an aborted battle was counted"

# 2. Closed while "Press a key to continue." waits: the battle is counted.
printf 'X = 1 / 0\n' >bad.tk
start bad.tk "$examples/duck.tk"
wait_for "Press a key to continue."
close_and_wait
grep -qF "DUCK.TK" tkscore || fail "a finished battle was not counted after the close"
echo "window close test passed"
