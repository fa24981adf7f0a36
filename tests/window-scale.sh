#!/usr/bin/env bash
# The window's size, run inside xvfb-run on a 1600x1000 display: it opens at
# the largest whole scale that fits (twice, 1280x1000), and a window resized
# to another shape takes the picture's shape back at the height it was given,
# with the picture filling it.
#
#   window-scale.sh OUTDIR RUN EXAMPLES_DIR
set -uo pipefail

out=${1:?output folder}
run=${2:?run binary}
examples=${3:?examples folder}
convert=/usr/bin/convert
export SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy TKNOSOUND=1 TKNOPAUSE=1
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
rm -rf "$out" && mkdir -p "$out" && cd "$out" || exit 1

fail() {
    echo "window scale test: $*" >&2
    cat run.log >&2
    kill -9 "$pid" 2>/dev/null
    exit 1
}

size() {
    xdotool getwindowgeometry "$wid" | sed -n 's/.*Geometry: \([0-9]*x[0-9]*\).*/\1/p'
}

# Waits until the window's size is $1; at most five seconds.
wait_size() {
    for ((i = 0; i < 50; i++)); do
        [ "$(size)" = "$1" ] && return 0
        sleep 0.1
    done
    return 1
}

"$run" --seed 1 --halted "$examples/sniper.tk" "$examples/duck.tk" >run.log 2>&1 &
pid=$!
wid=$(timeout 15 xdotool search --sync --name '^BATTLE RIZOVA$' 2>/dev/null | head -1)
[ -n "$wid" ] || fail "no window appeared"
wait_size 1280x1000 || fail "the window opened at $(size), not 1280x1000"

xdotool windowsize "$wid" 1000 700
wait_size 896x700 || fail "resized to 1000x700, the window is $(size), not 896x700"
sleep 0.5
timeout 10 import -window "$wid" resized.png || fail "no screenshot of the window"
corner=$($convert resized.png -format '%[hex:p{1,1}]' info:)
[ "$corner" = FFFFFF ] || fail "the picture does not fill the window: its corner is #$corner"
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
echo "window scale test passed"
