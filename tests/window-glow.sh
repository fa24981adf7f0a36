#!/usr/bin/env bash
# The afterglow in the real window, run inside xvfb-run: a battle of scanning
# tronks, all white (--mono), is photographed in a burst, and the arena must
# show the fading grey of a scanner beam (a colour no tronk, wall or panel
# has); with --afterglow off it must not. Then F2 opens the inspector, which
# widens the window. In colour the tronks A and B show orange and sky blue,
# until F1 turns the colours off. Halted, what an F6 step lit still glows well
# after the fade's tenth of a second.
#
#   window-glow.sh OUTDIR RUN EXAMPLES_DIR
set -uo pipefail

out=${1:?output folder}
run=${2:?the game}
examples=${3:?examples folder}
convert=/usr/bin/convert
mkdir -p "$out"
cd "$out" || exit 1
export SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy TKNOPAUSE=1 TKNOSOUND=1
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

fail() {
    echo "window glow test: $*" >&2
    cat "$out/program.log" >&2
    exit 1
}

# Pixels of the arena (inside the frame, left of the panel) whose grey is a
# glow's: equal channels, neither black nor one of the palette's greys.
glow_pixels() {
    $convert "$1" -crop 440x420+20+40 -depth 8 txt:- |
        awk -F'[#( ]+' '/^[0-9]/ { h = $NF } /#/ { c = substr($0, index($0, "#") + 1, 6);
             r = substr(c, 1, 2); g = substr(c, 3, 2); b = substr(c, 5, 2);
             if (r == g && g == b && r != "00" && r != "55" && r != "AA" && r != "FF") n++ }
             END { print n + 0 }'
}

# Starts a battle of the three scanning examples with the given options and
# waits for its window; sets pid and wid.
start_battle() {
    "$run" --seed 3 "$@" "$examples/hunter.tk" "$examples/turret.tk" \
        "$examples/duck.tk" >"$out/program.log" 2>&1 &
    pid=$!
    wid=$(timeout 15 xdotool search --sync --name '^BATTLE RIZOVA$' 2>/dev/null | head -1)
    [ -n "$wid" ] || fail "no window appeared"
    timeout 5 xdotool windowfocus --sync "$wid" || fail "cannot focus the window"
    sleep 1
}

# Starts a battle and photographs it up to $1 times, until a picture glows;
# `best` is the most glowing pixels seen in one picture.
burst() {
    local pictures=$1
    shift
    start_battle --speed 20 "$@"
    best=0
    # A loaded machine may take a while to reach the first scan.
    for i in $(seq 1 "$pictures"); do
        timeout 5 import -window "$wid" "$out/burst-$i.png" 2>/dev/null || continue
        n=$(glow_pixels "$out/burst-$i.png")
        ((n > best)) && best=$n && cp "$out/burst-$i.png" "$out/glow.png"
        ((best > 0)) && break
        sleep 0.05
    done
}

finish() {
    xdotool key F10
    for ((i = 0; i < 150; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && { kill -9 "$pid"; fail "the game did not end after F10"; }
    wait "$pid" || fail "the game ended with status $?"
}

# Pixels of the arena in colour #$2.
colour_pixels() {
    $convert "$1" -crop 440x420+20+40 -depth 8 txt:- | grep -c "#$2" || true
}

burst 40 --mono
on=$best
xdotool key F2
width=0
for ((i = 0; i < 50 && width <= 640; i++)); do
    sleep 0.2
    import -window "$wid" "$out/inspector.png" 2>/dev/null || continue
    width=$($convert "$out/inspector.png" -format '%w' info:)
done
finish
((on > 0)) || fail "no beam glow in the arena in 40 pictures"
((width > 640)) || fail "the inspector did not widen the window (width $width)"

burst 12 --mono --afterglow off
off=$best
finish
((off == 0)) || fail "$off glow pixels with the afterglow off"

burst 1
a=0 b=0
for ((i = 0; i < 50 && (a == 0 || b == 0); i++)); do
    import -window "$wid" "$out/colours.png" 2>/dev/null || continue
    a=$(colour_pixels "$out/colours.png" E69F00) b=$(colour_pixels "$out/colours.png" 56B4E9)
    sleep 0.1
done
xdotool key F1
white_a=1
for ((i = 0; i < 50 && white_a > 0; i++)); do
    sleep 0.1
    import -window "$wid" "$out/mono.png" 2>/dev/null || continue
    white_a=$(colour_pixels "$out/mono.png" E69F00)
done
finish
((a > 0 && b > 0)) || fail "tronks A and B not in their colours ($a and $b pixels)"
((white_a == 0)) || fail "F1 left $white_a pixels of tronk A's colour"
# Halted from the start, stepped with F6: a step's glow is still there 0.6 s on.
start_battle --halted --mono
held=0
for ((i = 0; i < 40 && held == 0; i++)); do
    xdotool key F6
    sleep 0.6
    timeout 5 import -window "$wid" "$out/held.png" 2>/dev/null || continue
    held=$(glow_pixels "$out/held.png")
done
finish
((held > 0)) || fail "no glow 0.6 s after a step in 40 steps"
echo "window glow test passed: $on glow pixels, $a and $b of A's and B's colours, $held held" \
    "after a step; pictures in $out"
