#!/usr/bin/env bash
# The window draws only the changed band of rows on each change; run inside
# xvfb-run on a display large enough for a scaled window. A battle is fought to
# its end, its last picture (built up band by band) is shot, then the window is
# unmapped and mapped again, which redraws the whole picture, and shot again:
# the two must be the same byte for byte.
#
#   window-band.sh OUTDIR RUN EXAMPLES_DIR SCALE
set -uo pipefail

out=${1:?output folder}
run=${2:?run binary}
examples=${3:?examples folder}
scale=${4:?window scale}
convert=/usr/bin/convert
export SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
rm -rf "$out" && mkdir -p "$out" && cd "$out" || exit 1

fail() {
    echo "window band test: $*" >&2
    cat run.log >&2
    kill -9 "$pid" 2>/dev/null
    exit 1
}

"$run" --seed 1 "$examples/sniper.tk" "$examples/duck.tk" >run.log 2>&1 &
pid=$!
wid=$(timeout 15 xdotool search --sync --name '^BATTLE RIZOVA$' 2>/dev/null | head -1)
[ -n "$wid" ] || fail "no window appeared"
timeout 5 xdotool windowfocus --sync "$wid" || fail "cannot focus the window"
width=$(xdotool getwindowgeometry "$wid" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
[ "$width" = $((640 * scale)) ] || fail "the window is $width wide, not $((640 * scale))"

# Past the title to the end of the battle and its final table, which then
# stays for 15 seconds: long enough for both pictures of the same screen.
for ((i = 0; i < 400; i++)); do
    grep -qF "WITH THE TOP RATINGS" run.log && break
    ((i % 15 == 14)) && ! grep -qF "Press a key to continue." run.log && xdotool key space
    sleep 0.1
done
grep -qF "WITH THE TOP RATINGS" run.log || fail "the battle never showed its final table"
sleep 1 # the afterglow fades out

timeout 10 import -window "$wid" bands.png || fail "no screenshot of the window"
xdotool windowunmap --sync "$wid" && xdotool windowmap --sync "$wid" || fail "cannot remap"
sleep 1
timeout 10 import -window "$wid" whole.png || fail "no screenshot of the redrawn window"
$convert bands.png rgb:bands.rgb && $convert whole.png rgb:whole.rgb || fail "cannot convert"
cmp -s bands.rgb whole.rgb || fail "the band-drawn picture differs from the whole redraw"
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
echo "window band test passed at ${scale}x"
