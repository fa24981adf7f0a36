#!/usr/bin/env bash
# The share of one core that the game takes in a window at its own pace (10
# passes a second), run inside xvfb-run by bench/run.sh: a battle of two tronks
# that stand still, and one of three that scan, move and fire. Each figure is
# the process's processor time (all its threads, from /proc) over SECONDS of
# wall-clock time once the battle runs, so the start-up is left out; the
# median of RUNS battles. Sound goes to SDL's dummy device, whose thread wakes
# for every buffer as a sound card's does, so the speaker's share is counted
# (a speaker silent for 3 s gives its device back and costs nothing).
# Then how long the loop battle takes in a window at Speed 0, where it is
# drawn and the window kept up to date as fast as it goes, beside the same
# battle headless: each the median of RUNS, less a battle of one pass (the
# start-up, the window's opening too).
#
#   bench/window.sh GAME BENCH_DIR EXAMPLES_DIR RUNS SECONDS
set -euo pipefail

game=${1:?the game}
bench=${2:?the bench folder}
examples=${3:?the examples folder}
runs=${4:?runs}
seconds=${5:?seconds}
export SDL_AUDIODRIVER=dummy TKNOPAUSE=1 TKTIME=100000
hz=$(getconf CLK_TCK)

# Processor ticks that process $1 has used so far, user and system.
ticks() {
    awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

# Percent of a core that one battle of the programs "$@" takes in its window.
share() {
    "$game" --seed 1 "$@" </dev/null >/dev/null 2>&1 &
    local pid=$! t0 t1 w0 w1
    if ! timeout 15 xdotool search --sync --name '^BATTLE RIZOVA$' >/dev/null 2>&1; then
        kill "$pid" 2>/dev/null || true
        echo "bench/window.sh: no window appeared" >&2
        exit 1
    fi
    sleep 2 # the title and the arena are drawn
    t0=$(ticks "$pid") w0=$EPOCHREALTIME
    sleep "$seconds"
    t1=$(ticks "$pid") w1=$EPOCHREALTIME
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    awk -v t="$((t1 - t0))" -v hz="$hz" -v w0="$w0" -v w1="$w1" \
        'BEGIN { printf "%.3f\n", t / hz / (w1 - w0) * 100 }'
}

median() {
    sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# Prints a row: name, then the programs of its battle.
row() {
    local name=$1 i
    shift
    for ((i = 0; i < runs; i++)); do
        share "$@"
    done >shares.txt
    printf "%-28s %6.2f%% of a core (runs: %s)\n" "$name" "$(median <shares.txt)" \
        "$(sort -g shares.txt | tr '\n' ' ' | sed 's/ $//')"
    rm -f shares.txt
}

row "two tronks standing still" "$bench/idle.tk" "$bench/idle.tk"
row "three tronks fighting" "$examples/hunter.tk" "$examples/turret.tk" "$examples/duck.tk"

# Seconds that one battle at time limit $1 of the programs "${@:2}" takes, its
# options those of SPEED0_OPTIONS: the median of RUNS.
battle_seconds() {
    local tktime=$1 i t0 t1
    shift
    for ((i = 0; i < runs; i++)); do
        t0=$EPOCHREALTIME
        TKTIME=$tktime "$game" "${SPEED0_OPTIONS[@]}" --game-clock --seed 1 "$@" \
            </dev/null >/dev/null 2>&1
        t1=$EPOCHREALTIME
        awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
    done | median
}

# The loop battle's seconds at time limit $1 in the way of SPEED0_OPTIONS,
# less those of a battle of one pass.
loop_seconds() {
    awk -v a="$(battle_seconds "$1" "$bench/loop.tk" "$bench/idle.tk")" \
        -v b="$(battle_seconds 1 "$bench/loop.tk" "$bench/idle.tk")" 'BEGIN { print a - b }'
}

SPEED0_TKTIME=1000000
SPEED0_OPTIONS=(--speed 0)
shown=$(loop_seconds $SPEED0_TKTIME)
SPEED0_OPTIONS=(--headless)
unseen=$(loop_seconds $SPEED0_TKTIME)
printf "the loop at Speed 0 (TKTIME %d): %.3f s in the window, %.3f s headless (%.1fx)\n" \
    "$SPEED0_TKTIME" "$shown" "$unseen" "$(awk -v a="$shown" -v b="$unseen" 'BEGIN { print a / b }')"
