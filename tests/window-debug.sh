#!/usr/bin/env bash
# The debugging view in the real window, run inside xvfb-run:
#  1. a battle started halted, with the inspector opened by F2: the window is
#     as wide as the screen and the pane, all of it on the display, and a long
#     program line is drawn up to the pane's right edge;
#  2. a battle that runs out of time: its summary is on the screen afterwards
#     while the status bar says BATTLE ENDED;
#  3. a battle aborted by F10: the bar says BATTLE ABORTED under the table;
#  4. an error report waiting for its key: the bar says WAITING FOR A KEY, and
#     on a machine without a sound card its last field says NO SOUND DEVICE
#     while nothing of the sound library reaches standard error;
#  5. a replay shown from a pass and started halted halts at that pass: F6
#     then runs that pass alone.
# The bar's first field is the state; its length in characters tells them apart.
#
#   window-debug.sh OUTDIR RUN EXAMPLES_DIR
set -uo pipefail

out=${1:?output folder}
run=${2:?the game}
examples=${3:?examples folder}
convert=/usr/bin/convert
rm -rf "$out" && mkdir -p "$out" && cd "$out" || exit 1
export SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy TKNOSOUND=1
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

readonly SCREEN_W=640 PANE_W=380 PICTURE_H=500 BAR_TOP=482
readonly PANE_TEXT=D0D8E0 BAR_TEXT=E0E0E0
# Lengths of the states: RUNNING, BATTLE ENDED, BATTLE ABORTED and the halt.
readonly RUNNING=7 ENDED=12 ABORTED=14 HALTED=16 WAITING=17 NO_DEVICE=15

fail() {
    echo "window debug test: $*" >&2
    cat "$out/program.log" >&2
    exit 1
}

# Starts the game (a battle from seed 3 unless these are a replay's options);
# sets pid and wid.
start() {
    if [ "$1" = --replay ]; then "$run" "$@"; else "$run" --seed 3 "$@"; fi >"$out/program.log" 2>&1 &
    pid=$!
    wid=$(timeout 15 xdotool search --sync --name '^BATTLE RIZOVA$' 2>/dev/null | head -1)
    [ -n "$wid" ] || fail "no window appeared"
    timeout 5 xdotool windowfocus --sync "$wid" || fail "cannot focus the window"
}

shoot() {
    timeout 5 import -window "$wid" "$1" 2>/dev/null
}

# Columns x (at scale 1) where picture $1 has colour $2 in rows [$3, $3 + $4).
columns_of() {
    $convert "$1" -sample "x$PICTURE_H" -crop "4000x$4+0+$3" +repage -depth 8 txt:- |
        awk -F'[,:]' -v c="#$2" 'index($0, c) { print $1 }' | sort -nu
}

# Characters of the status bar's first field: up to the first gap between
# two text columns wider than a blank character.
state_chars() {
    columns_of "$1" "$BAR_TEXT" "$BAR_TOP" 16 |
        awk 'NR == 1 { first = $1 } NR > 1 && $1 - last > 12 { exit }
             { last = $1 } END { print (NR ? int((last - first) / 8) + 1 : 0) }'
}

# Whether the screen is the arena's (the panel right of it is white).
arena_shown() {
    [ "$($convert "$1" -sample "x$PICTURE_H" -format '%[hex:p{600,470}]' info:)" = FFFFFF ]
}

# Presses space (past the title, the start prompt and the waits) until the
# screenshot satisfies `$@ picture`; at most 40 tries.
advance_until() {
    for ((i = 0; i < 40; i++)); do
        shoot "$out/now.png" && "$@" "$out/now.png" && return 0
        xdotool key space
        sleep 0.5
    done
    return 1
}

wait_end() {
    for ((i = 0; i < 200; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        ((i % 10 == 9)) && xdotool key space
        sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && { kill -9 "$pid"; fail "the game did not end"; }
    wait "$pid" || fail "the game ended with status $?"
}

# Characters of the status bar's last field, from the last gap on.
last_field_chars() {
    columns_of "$1" "$BAR_TEXT" "$BAR_TOP" 16 |
        awk 'NR > 1 && $1 - last > 12 { first = $1 } NR == 1 { first = $1 }
             { last = $1 } END { print (NR ? int((last - first) / 8) + 1 : 0) }'
}

is_state() { # chars picture
    [ "$(state_chars "$2")" = "$1" ]
}

halted() { is_state "$HALTED" "$1"; }
wait_halted() {
    for ((i = 0; i < 100; i++)); do
        shoot "$out/now.png" && halted "$out/now.png" && return 0
        sleep 0.2
    done
    return 1
}
summary_shown() { ! arena_shown "$1" && is_state "$ENDED" "$1"; }
running_arena() { arena_shown "$1" && is_state "$RUNNING" "$1"; }
aborted_table() { arena_shown "$1" && is_state "$ABORTED" "$1"; }

# 1. The inspector, on a program whose first line is longer than the pane.
printf 'A = 1 : REM this line is long enough to run past the pane\nGOTO 10\n10 GOTO 10\n' >long.tk
printf '10 GOTO 10\n' >sit.tk
TKNOPAUSE=1 start --halted long.tk sit.tk
wait_halted || fail "the battle did not start halted"
xdotool key F2
# The window widens when the pane is drawn: wait for that (a loaded machine
# takes its time), then look.
for ((i = 0; i < 50; i++)); do
    sleep 0.2
    shoot "$out/inspector.png" || continue
    read -r w h <<<"$($convert "$out/inspector.png" -format '%w %h' info:)"
    k=$((h / PICTURE_H))
    ((k >= 1 && w == (SCREEN_W + PANE_W) * k)) && break
done
[ -f "$out/inspector.png" ] || fail "no screenshot with the inspector"
((k >= 1 && w == (SCREEN_W + PANE_W) * k)) ||
    fail "the window with the inspector is ${w}x$h, not $(((SCREEN_W + PANE_W) * k)) wide"
right=$(columns_of "$out/inspector.png" "$PANE_TEXT" 0 "$PICTURE_H" | tail -1)
((${right:-0} >= SCREEN_W + PANE_W - 20)) ||
    fail "the pane's text stops at x ${right:-none}, short of its right edge"
xdotool key F10
wait_end

# 2. Out of time: the summary with BATTLE ENDED under it.
TKTIME=2 start sit.tk "$examples/duck.tk"
advance_until summary_shown || fail "no summary with BATTLE ENDED in the bar"
cp "$out/now.png" "$out/summary.png"
wait_end
grep -qF "Battle summary: Time exceeded" "$out/program.log" || fail "no summary in the transcript"

# 3. Aborted: BATTLE ABORTED under the table.
start sit.tk "$examples/duck.tk"
advance_until running_arena || fail "the battle did not start"
xdotool key F10
for ((i = 0; i < 50; i++)); do
    sleep 0.2
    shoot "$out/aborted.png" && aborted_table "$out/aborted.png" && break
done
aborted_table "$out/aborted.png" || fail "no BATTLE ABORTED in the bar after F10"
wait_end
grep -qF "Battle aborted." "$out/program.log" || fail "the battle was not aborted"

# 4. An error report waits for its key. Without a sound card the sound library
# is asked for a device that is not there.
printf 'X = 1 / 0\n' >fault.tk
no_card=0
[ -e /dev/snd ] || no_card=1
if ((no_card)); then
    TKNOPAUSE=1 env -u SDL_AUDIODRIVER "$run" --seed 3 fault.tk sit.tk >"$out/program.log" 2>"$out/stderr.log" &
    pid=$!
    wid=$(timeout 15 xdotool search --sync --name '^BATTLE RIZOVA$' 2>/dev/null | head -1)
    [ -n "$wid" ] || fail "no window appeared"
else
    TKNOPAUSE=1 start fault.tk sit.tk
fi
for ((i = 0; i < 100; i++)); do
    shoot "$out/waiting.png" && is_state "$WAITING" "$out/waiting.png" && break
    sleep 0.2
done
is_state "$WAITING" "$out/waiting.png" || fail "no WAITING FOR A KEY while the error report waits"
if ((no_card)); then
    [ "$(last_field_chars "$out/waiting.png")" = "$NO_DEVICE" ] ||
        fail "no NO SOUND DEVICE at the bar's end without a sound card"
    grep -q ALSA "$out/stderr.log" && fail "the sound library wrote to standard error"
fi
xdotool key F10
wait_end

# 5. Halted at the pass a replay is shown from.
TKNOPAUSE=1 TKTIME=100 "$run" --headless --seed 3 --record from.json long.tk sit.tk >/dev/null 2>&1 ||
    fail "no record to replay"
start --replay from.json --from 900 --halted --trace from.trace
wait_halted || fail "the replay shown from pass 900 did not halt"
xdotool key F6
sleep 0.5
xdotool key F10
wait_end
last=$(tail -1 from.trace | cut -f1)
[ "$last" = 900 ] || fail "halted at the pass before ${last:-none}, not at 900"
echo "window debug test passed; pictures in $out"
