#!/usr/bin/env bash
# Seeking in a replay in the real window, run inside xvfb-run. A recorded
# battle is replayed halted at pass 300 and aborted there by F10: the
# screenshot that the abort saves is the picture of pass 300 reached straight.
# Then the same replay, halted at pass 500, is sought back and forward with
# Page Up, Left, Home, Page Down, End and Right and back to pass 300, and
# aborted: its screenshot must be the same, byte for byte. A record of
# another version refuses the seek and stays at its pass.
#
#   window-seek.sh OUTDIR RUN EXAMPLES_DIR
set -uo pipefail

out=${1:?output folder}
run=${2:?the game}
examples=${3:?examples folder}
convert=/usr/bin/convert
rm -rf "$out" && mkdir -p "$out" && cd "$out" || exit 1
export SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy TKNOSOUND=1 TKNOPAUSE=1
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

readonly PICTURE_H=500 BAR_TOP=482 BAR_TEXT=E0E0E0 HALTED=16

fail() {
    echo "window seek test: $*" >&2
    cat "$out/program.log" >&2
    exit 1
}

# Characters of the status bar's first field, the state.
state_chars() {
    $convert "$1" -sample "x$PICTURE_H" -crop "4000x16+0+$BAR_TOP" +repage -depth 8 txt:- |
        awk -F'[,:]' -v c="#$BAR_TEXT" 'index($0, c) { print $1 }' | sort -nu |
        awk 'NR == 1 { first = $1 } NR > 1 && $1 - last > 12 { exit }
             { last = $1 } END { print (NR ? int((last - first) / 8) + 1 : 0) }'
}

# Replays $1 halted from pass $2 with the screenshot $3, and waits for the halt.
replay_halted() {
    "$run" --replay "$1" --from "$2" --halted --afterglow off --screenshot "$3" \
        >"$out/program.log" 2>&1 &
    pid=$!
    wid=$(timeout 15 xdotool search --sync --name '^BATTLE RIZOVA$' 2>/dev/null | head -1)
    [ -n "$wid" ] || fail "no window appeared"
    timeout 5 xdotool windowfocus --sync "$wid" || fail "cannot focus the window"
    for ((i = 0; i < 100; i++)); do
        timeout 5 import -window "$wid" "$out/now.png" 2>/dev/null &&
            [ "$(state_chars "$out/now.png")" = "$HALTED" ] && return 0
        sleep 0.2
    done
    fail "the replay did not halt at pass $2"
}

# Presses the keys one by one, then F10, and waits for the game to end.
press_and_abort() {
    for key in "$@"; do
        xdotool key "$key"
        sleep 0.3
    done
    sleep 1
    xdotool key F10
    for ((i = 0; i < 100; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && { kill -9 "$pid"; fail "the game did not end"; }
    wait "$pid" || fail "the game ended with status $?"
    grep -qF "The replay was aborted at pass" "$out/program.log" || fail "the replay was not aborted"
}

TKTIME=100 "$run" --headless --seed 3 --record seek.json "$examples/hunter.tk" \
    "$examples/sniper.tk" "$examples/dodger.tk" "$examples/runner.tk" >/dev/null 2>&1 ||
    fail "no record to replay"

replay_halted seek.json 300 straight.png
press_and_abort
grep -qF "aborted at pass 300" "$out/program.log" || fail "the straight replay did not stop at 300"

replay_halted seek.json 500 sought.png
# 500 -> 400 -> 399 -> 1 -> 101 -> the last -> the last -> 1 -> 101 -> 201 -> 301 -> 300
press_and_abort Prior Left Home Next End Right Home Next Next Next Left
grep -qF "aborted at pass 300" "$out/program.log" || fail "the seeks did not end at pass 300"
cmp -s straight.png sought.png || fail "pass 300 sought is not pass 300 reached straight"

# The record's own version is its last one, behind its result's.
sed 's/\(.*\)"version":"[^"]*"/\1"version":"0.9"/' seek.json >old.json
replay_halted old.json 300 refused.png
press_and_abort Prior End
grep -qF "aborted at pass 300" "$out/program.log" || fail "a refused seek moved the battle"
cmp -s straight.png refused.png || fail "a refused seek changed the screen"
echo "window seek test passed; pictures in $out"
