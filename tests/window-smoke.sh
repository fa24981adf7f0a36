#!/usr/bin/env bash
# End-to-end test of the real window, run inside xvfb-run: starts a program
# that opens the window, waits for it, takes a screenshot of the window and
# checks pixels of it, sends F10 and expects the program to end cleanly.
#
#   window-smoke.sh OUTDIR PROGRAM [ARGS...]
#
# Settings (environment):
#   SMOKE_TITLE        window name (default "BATTLE RIZOVA")
#   SMOKE_KEYS_BEFORE  xdotool key names sent before the screenshot, one by one
#   SMOKE_SETTLE       seconds to wait before the screenshot (default 1.5)
#   SMOKE_EXPECT       "X,Y=#RRGGBB ..." pixels of the screenshot to check
#                      (unset: those of the surface demo drawing; empty: none)
#   SMOKE_AFTER        key name sent every half second after F10 until the
#                      program ends (for programs that wait once more)
#   SMOKE_TIMEOUT      seconds the program may take to end after F10 (default 15)
#   SMOKE_LOG_EXPECT   text the program's output must hold once it has ended
set -uo pipefail

out=${1:?output folder}
shift
[ $# -ge 1 ] || { echo "usage: $0 OUTDIR PROGRAM [ARGS...]" >&2; exit 2; }
title=${SMOKE_TITLE:-BATTLE RIZOVA}
settle=${SMOKE_SETTLE:-1.5}
expect=${SMOKE_EXPECT-"47,10=#0000AA 600,10=#FFFFFF 220,100=#FFFFFF 301,10=#AAAAAA"}
after=${SMOKE_AFTER:-}
limit=${SMOKE_TIMEOUT:-15}
convert=/usr/bin/convert

mkdir -p "$out"
rm -f "$out/window.png" "$out/program.log"
export SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy
# In a sanitizer build, leak checking stays off for the windowed program: the
# X libraries that SDL loads and unloads at run time leave allocations that
# cannot be attributed (the headless tests check our own code for leaks).
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

"$@" >"$out/program.log" 2>&1 &
pid=$!
fail() {
    echo "window test: $*" >&2
    echo "--- program output:" >&2
    cat "$out/program.log" >&2
    kill -9 "$pid" 2>/dev/null
    exit 1
}

wid=$(timeout 15 xdotool search --sync --name "^${title}\$" 2>/dev/null | head -1)
[ -n "$wid" ] || fail "no window named '$title' appeared"
timeout 5 xdotool windowfocus --sync "$wid" || fail "cannot focus the window"
for k in ${SMOKE_KEYS_BEFORE:-}; do
    xdotool key "$k"
    sleep 0.3
done
sleep "$settle"
timeout 10 import -window "$wid" "$out/window.png" || fail "no screenshot of the window"

for check in $expect; do
    xy=${check%%=*}
    want=${check#*=}
    got=$($convert "$out/window.png" -format "%[hex:p{${xy}}]" info: 2>/dev/null)
    [ "#${got:0:6}" = "$want" ] || fail "pixel $xy is #${got:0:6}, expected $want"
done

xdotool key F10
for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
    if [ -n "$after" ] && ((i % 5 == 4)); then xdotool key "$after" 2>/dev/null; fi
done
kill -0 "$pid" 2>/dev/null && fail "the program did not end within ${limit}s after F10"
wait "$pid"
rc=$?
[ "$rc" -eq 0 ] || fail "the program ended with status $rc"
if [ -n "${SMOKE_LOG_EXPECT:-}" ]; then
    grep -qF -- "$SMOKE_LOG_EXPECT" "$out/program.log" || fail "the output lacks '$SMOKE_LOG_EXPECT'"
fi
echo "window test passed: screenshot in $out/window.png"
