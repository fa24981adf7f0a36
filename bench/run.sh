#!/usr/bin/env bash
# Measures how fast the game fights headless: builds a Release build in
# build-bench/, fights each benchmark battle several times and prints the
# medians. When yabasic, brandy or bwbasic are installed it also runs their
# versions of the same two loops and prints how they compare.
#
#   bench/run.sh                 five runs of everything
#   BENCH_RUNS=9 bench/run.sh    more runs per benchmark
#   BENCH_SCALE=4 bench/run.sh   battles four times as long (for a faster game)
#
# When the browser build is there (scripts/web.sh builds build-web/) and node
# is installed, the loop is also fought by the page's game under node
# (web/node-run.mjs), beside the native one.
#
# With xvfb-run and xdotool installed it also gives the share of a core that
# the game takes in a window at its own pace, and the loop's time there at
# Speed 0 (bench/window.sh):
#   BENCH_WINDOW_SECONDS=30 bench/run.sh   measured over longer battles (10 s)
#
# With valgrind installed it also counts the instructions of a replay's first
# seek at once to its end (callgrind), a figure that the machine's speed does
# not move.
#
# How the counts are known exactly
# --------------------------------
# Every battle runs with --game-clock, so it ends on a turn fixed by TKTIME and
# not by the machine's speed. The game clock TIME starts at 0 and goes up by 0.1
# (as a 32-bit float, so the sum drifts from the exact tenths) at the start of
# every pass after the first. The first turn of a pass whose clock is above
# TKTIME ends the battle, before any program runs in it. So the battle fights
# exactly `passes` whole passes, where passes is the number of clock values
# 0, 0.1, 0.2, ... (summed in 32-bit floats) that are not above TKTIME; passes()
# below adds them up the same way. From 2097152 on adding 0.1 no longer changes
# the float, and the game counts the passes from there whole, tenths of a
# second each; passes() does the same, so every 32-bit limit ends on a known pass.
#
#   turns      = passes * programs   (every slot has its turn in every pass,
#                                     also once its tronk is destroyed)
#   statements = passes              (for loop.tk and gosub.tk: one statement in
#                                     each of their turns, as none of them costs
#                                     extra turns; idle.tk runs nothing)
#
# loop.tk runs its FOR in the first turn and then rounds of 4 statements;
# gosub.tk rounds of 5. The other dialects run the same FOR and
# rounds = (passes - 1) / per_round whole rounds of the same statements, so
# they run the same statements as the tronk, up to the last unfinished round
# (fewer than 5 statements of millions), and each rate uses its own exact count.
#
# Times are whole-process wall-clock times, start-up included, as a player sees
# them; peak memory is the maximum resident set size. Standard input is
# /dev/null and every run starts without a score file, so all runs of a
# benchmark do the same work.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
bench=$top/bench
runs=${BENCH_RUNS:-5}
scale=${BENCH_SCALE:-1}
window_seconds=${BENCH_WINDOW_SECONDS:-10}
MAX_TKTIME=2147483647 # the largest limit that TKTIME holds

need() {
    command -v "$1" >/dev/null || { echo "bench/run.sh: needs $1 ($2)" >&2; exit 1; }
}
need cmake "apt-get install cmake"
need perl "apt-get install perl"
[[ -x /usr/bin/time ]] || { echo "bench/run.sh: needs /usr/bin/time (apt-get install time)" >&2; exit 1; }
[[ $runs =~ ^[1-9][0-9]*$ && $scale =~ ^[1-9][0-9]*$ && $window_seconds =~ ^[1-9][0-9]*$ ]] || {
    echo "bench/run.sh: BENCH_RUNS, BENCH_SCALE and BENCH_WINDOW_SECONDS are whole numbers from 1" >&2
    exit 1
}

# Only the game and the seek benchmark are built: the benchmarks need nothing else.
echo "Building Release in build-bench/ ..." >&2
log=$top/build-bench.log
if ! { cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=Release -DTK_WERROR=OFF &&
    cmake --build "$top/build-bench" -j"$(nproc)" --target run seek_bench; } >"$log" 2>&1; then
    echo "bench/run.sh: the build failed, see build-bench.log" >&2
    exit 1
fi
rm -f "$log"
game=$top/build-bench/run

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The number of passes a battle with time limit $1 fights (see above).
# Once the float stands still, the passes up to a few before the limit are
# added at once and the last ones counted with the game's own test.
passes() {
    perl -e 'my ($t, $s, $f, $n) = ($ARGV[0], 0, 0, 0);
             my $d = unpack("f", pack("f", 0.1));
             while ($s + $f / 10 <= $t) {
                 $n++;
                 my $next = unpack("f", pack("f", $s + $d));
                 if ($next != $s) { $s = $next; next; }
                 my $k = int(($t - $s) * 10) - 2;
                 if ($k > $f + 1) { $n += $k - $f - 1; $f = $k; } else { $f++; }
             }
             print "$n\n";' "$1"
}

# Runs "$@" once; prints its wall-clock seconds and peak memory in kB. The
# command's output goes to out.txt, its exit status to status.txt.
measure() {
    local t0=$EPOCHREALTIME t1 rc=0
    /usr/bin/time -f %M -o mem.txt "$@" </dev/null >out.txt 2>err.txt || rc=$?
    t1=$EPOCHREALTIME
    echo "$rc" >status.txt
    echo "$((${t1/./} - ${t0/./})) $(tail -1 mem.txt)" |
        awk '{ printf "%.6f %d\n", $1 / 1e6, $2 }'
}

# The median of the numbers on standard input (the lower middle for an even count).
median() {
    sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# Runs "${@:2}" $runs times; prints the median seconds and the median peak kB.
# $1 says what a good run looks like: "battle" or "program".
repeat() {
    local i
    for ((i = 0; i < runs; i++)); do
        rm -f tkscore
        measure "${@:2}" >>runs.txt
        check_run "$@"
    done
    echo "$(cut -d' ' -f1 runs.txt | median) $(cut -d' ' -f2 runs.txt | median)"
    rm -f runs.txt
}

# A battle must have fought to its time limit, or its counts are wrong.
check_run() {
    if [[ $(cat status.txt) == 0 ]]; then
        [[ $1 != battle ]] || grep -aq "Time exceeded" out.txt && return
    fi
    echo "bench/run.sh: this run did not end as it should: ${*:2}" >&2
    cat out.txt err.txt >&2
    exit 1
}

# Prints the value of an arithmetic expression of numbers.
calc() { awk "BEGIN { print $1 }"; }

# What each battle measured, by name: median seconds, median peak kB, passes.
declare -A secs kbs npasses
# Statements in a round of each loop program, behind its FOR.
declare -A PER_ROUND=([loop]=4 [gosub]=5)

# Fights one battle $runs times: name, time limit, programs; prints its row.
battle() {
    local name=$1 tktime=$(($2 * scale)) files=("${@:3}")
    ((tktime <= MAX_TKTIME)) || { echo "bench/run.sh: TKTIME $tktime is too long" >&2; exit 1; }
    local n p=${#files[@]} sec kb result
    n=$(passes "$tktime")
    result=$(repeat battle env TKNOPAUSE= TKTIME="$tktime" "$game" --headless --game-clock \
        --seed 1 "${files[@]}") || exit 1
    read -r sec kb <<<"$result"
    secs[$name]=$sec kbs[$name]=$kb npasses[$name]=$n
    awk -v name="$name" -v t="$tktime" -v n="$n" -v p="$p" -v sec="$sec" -v kb="$kb" \
        -v loop="${PER_ROUND[$name]:-0}" 'BEGIN {
        stm = loop ? sprintf("%10.2f", n / sec / 1e6) : sprintf("%10s", "-")
        tps = sprintf("%10.2f %8.3f", n * p / sec / 1e6, sec / (n * p) * 1e6)
        if (name == "start") tps = sprintf("%10s %8s", "-", "-")
        printf "%-9s %7d %10d %9.3f %s %s %8.1f\n", name, t, n * p, sec, stm, tps, kb / 1024 }'
}

echo "Release build, $runs runs each, medians; $(nproc) CPUs, $(grep -m1 'model name' \
    /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo
printf "%-9s %7s %10s %9s %10s %10s %8s %8s\n" benchmark TKTIME turns seconds \
    "M stmt/s" "M turns/s" "us/turn" "peak MB"
m=$bench/melee.tk i=$bench/idle.tk
battle loop 150000 "$bench/loop.tk" "$i"
battle gosub 120000 "$bench/gosub.tk" "$i"
battle melee 5000 "$m" "$m" "$m" "$m" "$m" "$m" "$m" "$m" "$m" "$m"
battle duel 30000 "$m" "$m"
battle start 1 "$i" "$i"
echo
printf "start-up of a trivial run: %.1f ms\n" "$(calc "${secs[start]} * 1e3")"

# ---- a replay of a long journal ----------------------------------------------------

# Two idle tronks read a key in each of their turns (typed on standard input)
# for half a million passes; the replay of that record reads a journal of
# about a million keys, and the peak memory of each shows how the record is
# held while it is written and while it is read.
keys=1000000
{ printf '\0\x3b'; head -c "$keys" /dev/zero | tr '\0' a; } >keys.txt
t0=$EPOCHREALTIME
TKNOPAUSE= TKTIME=$((keys / 20 + 100)) /usr/bin/time -f %M -o mem.txt "$game" --headless \
    --game-clock --seed 1 --record keys.json "$i" "$i" <keys.txt >/dev/null
t1=$EPOCHREALTIME
recording=$(printf "%.3f s, peak %.1f MB" "$(calc "(${t1/./} - ${t0/./}) / 1e6")" \
    "$(calc "$(tail -1 mem.txt) / 1024")")
rm -f keys.txt mem.txt
result=$(repeat program "$game" --headless --replay keys.json) || exit 1
read -r sec kb <<<"$result"
printf "replay of a record of %d keys: %.3f s, peak %.1f MB\n" \
    "$(grep -o '"turn"\]' keys.json | wc -l)" "$sec" "$(calc "$kb / 1024")"
echo "recording it: $recording"

# ---- the page's game, under node ------------------------------------------------

# node-run.mjs runs the game as the page does: it loads run.js and compiles
# run.wasm first, as the page does while it loads, fights the page's warm-up
# battle (web/warmup.js), and after the least time a player takes to click
# Fight, fights the battle in a fresh instance, as each Fight does; it says
# how long each part took. The page's speed is that run, from the instance
# made to the battle's end: a player waits for that after Fight (the native
# game's whole process is its like, its own loading included). The cold run
# (--cold) is a Fight clicked the moment the page could take it, before the
# warm-up; the game's own time adds the loading and the warm-up to the run.
# Each page run follows a native run of the same battle, so both meet the
# same load of the machine.
page=$top/build-web/run.js
if [[ -f $page ]] && command -v node >/dev/null; then
    loop_env=(env TKNOPAUSE= TKTIME=$((150000 * scale)))
    loop_args=(--headless --game-clock --seed 1 "$bench/loop.tk" "$i")
    node_run=(node --no-experimental-fetch "$top/web/node-run.mjs" "$page")
    page_run() { # the file for node-run's times (load, warm-up, run), then its options
        local times=$1
        shift
        measure "${loop_env[@]}" "${node_run[@]}" "$@" "${loop_args[@]}" >/dev/null
        check_run battle node-run.mjs
        sed -n 's/^node-run: load \([0-9]*\) ms, warm-up \([0-9]*\) ms, run \([0-9]*\) ms$/\1 \2 \3/p' \
            err.txt >>"$times"
    }
    for ((r = 0; r < runs; r++)); do
        measure "${loop_env[@]}" "$game" "${loop_args[@]}" | cut -d' ' -f1 >>native.txt
        check_run battle native
        page_run warm.txt
        page_run cold.txt --cold
    done
    native=$(median <native.txt)
    run=$(awk '{ print $3 / 1e3 }' warm.txt | median)
    cold=$(awk '{ print $3 / 1e3 }' cold.txt | median)
    own=$(awk '{ print ($1 + $2 + $3) / 1e3 }' warm.txt | median)
    rm -f native.txt warm.txt cold.txt
    echo
    echo "The page's game (build-web/run.js under node, web/node-run.mjs), loop, medians of $runs"
    echo "runs each after a native run of the same battle (native $(printf %.3f "$native") s):"
    row() {
        printf "  %-46s %.3f s, %5.2f M stmt/s, %3.0f%% of native\n" "$1" "$2" \
            "$(calc "${npasses[loop]} / $2 / 1e6")" "$(calc "$native / $2 * 100")"
    }
    row "the run, a Fight after the warm-up (the page):" "$run"
    row "a Fight the moment the page loaded (cold):" "$cold"
    row "the game's own time, loading and warm-up too:" "$own"
fi

# ---- tournaments on workers ------------------------------------------------------

# 200 battles of the six examples on 1, 2, 4, 8 and every CPU's worth of
# workers, each run counting its battles into a fresh tkscore on disk; the
# efficiency is the speed-up over one worker divided by the workers. Each
# round fights the tournament once on every count of workers in turn, so a
# change in the machine's load meets them all alike, and the speed-up of J
# workers is the median over the rounds of that round's time on one worker
# over its time on J (at least 15 rounds).
tourney_runs=$((runs > 15 ? runs : 15))
worker_counts=(1 2 4 8 "$(nproc)")
for ((r = 0; r < tourney_runs; r++)); do
    for jobs in "${worker_counts[@]}"; do
        rm -f tkscore
        measure "$game" --battles 200 --seed 1 --jobs "$jobs" "$top"/examples/*.tk |
            cut -d' ' -f1 >>"tourney$jobs.txt"
        check_run program "$game" --battles 200 --jobs "$jobs"
    done
done
echo
echo "--battles 200 of the examples on J workers ($tourney_runs rounds, medians):"
printf "%6s %9s %9s %11s\n" J seconds speed-up efficiency
for jobs in "${worker_counts[@]}"; do
    speedup=$(paste tourney1.txt "tourney$jobs.txt" | awk '{ print $1 / $2 }' | median)
    printf "%6d %9.3f %8.2fx %11.2f\n" "$jobs" "$(median <"tourney$jobs.txt")" "$speedup" \
        "$(calc "$speedup / $jobs")"
done
rm -f tourney*.txt

# ---- the window ---------------------------------------------------------------------

if command -v xvfb-run >/dev/null && command -v xdotool >/dev/null; then
    echo
    echo "In a window (xvfb-run) at 10 passes a second, over ${window_seconds} s of each battle,"
    echo "then at Speed 0:"
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$bench/window.sh" "$game" "$bench" \
        "$top/examples" "$runs" "$window_seconds" || exit 1
fi

# ---- the same loops in other BASICs ----------------------------------------------

# The command that runs a program file of dialect $1.
dialect_cmd() {
    case $1 in
    yabasic) echo yabasic ;;
    brandy) echo env SDL_VIDEODRIVER=dummy brandy -quit ;; # no window, no terminal graphics
    bwbasic) echo bwbasic ;;                               # it leaves at the end of input
    esac
}

# Writes the program of benchmark $2 in the dialect of extension $1 with as many
# rounds as the tronk ran; prints the number of statements it runs.
dialect_program() {
    local ext=$1 name=$2 per=${PER_ROUND[$2]}
    local rounds=$(((npasses[$name] - 1) / per))
    sed "s/ROUNDS/$rounds/" "$bench/$name.$ext" >"$name.$ext"
    echo $((1 + rounds * per))
}

# One row of the comparison: name, loop and gosub rates, start-up seconds, peak kB.
comparison_row() {
    printf "%-9s %8.2f %6.2fx %8.2f %6.2fx %9.1f ms %8.1f MB\n" "$1" "$2" \
        "$(calc "$2 / $rate_loop")" "$3" "$(calc "$3 / $rate_gosub")" \
        "$(calc "$4 * 1e3")" "$(calc "$5 / 1024")"
}

# Runs the loops and the trivial start of dialect $1 (file extension $2); prints its row.
dialect() {
    local tool=$1 ext=$2 name count sec kb loop_kb start result
    local -a rates cmd
    read -ra cmd <<<"$(dialect_cmd "$tool")"
    for name in loop gosub; do
        count=$(dialect_program "$ext" "$name")
        result=$(repeat program "${cmd[@]}" "$name.$ext") || exit 1
        read -r sec kb <<<"$result"
        rates+=("$(calc "$count / $sec / 1e6")")
        [[ $name == loop ]] && loop_kb=$kb
    done
    result=$(repeat program "${cmd[@]}" "$bench/trivial.$ext") || exit 1
    read -r start _ <<<"$result"
    comparison_row "$tool" "${rates[0]}" "${rates[1]}" "$start" "$loop_kb"
}

# Seeking in a replay as the window seeks: a first seek to the end at once
# fights the whole battle, taking its snapshots; a replay shown fights ahead
# while it waits for its pace, so that a later first seek, like any other,
# restores a snapshot and fights at most 99 passes. Headless, then in a
# window under xvfb-run when it is installed.
echo
seek_dir=$(mktemp -d)
"$top/build-bench/seek_bench" "$top" "$seek_dir" || exit 1
if command -v xvfb-run >/dev/null; then
    SDL_AUDIODRIVER=dummy xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
        "$top/build-bench/seek_bench" --window "$top" "$seek_dir" || exit 1
fi

# The same first seek at once to the end of ten melee tronks, its instructions
# counted by callgrind inside the seek alone, when valgrind is installed. The
# times above move with the machine's load and a shared host's speed; the
# count does not, so it compares across runs and machines of one build.
if command -v valgrind >/dev/null; then
    counted=(valgrind --tool=callgrind --toggle-collect='tk::seek_to*'
        --callgrind-out-file="$seek_dir/seek.cg" "$top/build-bench/seek_bench")
    seek_count() { # a command that runs "${counted[@]}": the seek's instructions, in millions
        "$@" </dev/null >/dev/null 2>"$seek_dir/seek.err" || { cat "$seek_dir/seek.err" >&2; return 1; }
        # A process the game forks reports a count of its own: the seek's is the largest.
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$seek_dir/seek.err" | sort -n | tail -1 |
            awk '{ printf "%.1f M", $1 / 1e6 }'
    }
    echo
    echo "ten melee tronks, first seek at once to the end, instructions (callgrind, the seek alone):"
    count=$(seek_count "${counted[@]}" --once "$top" "$seek_dir") || exit 1
    echo "  headless $count"
    if command -v xvfb-run >/dev/null; then
        count=$(seek_count env SDL_AUDIODRIVER=dummy xvfb-run -a \
            -s "-screen 0 1280x1024x24 -nolisten tcp" "${counted[@]}" --window --once "$top" \
            "$seek_dir") || exit 1
        echo "  window   $count"
    fi
fi
rm -rf "$seek_dir"

found=()
for tool in yabasic brandy bwbasic; do
    command -v "$tool" >/dev/null && found+=("$tool")
done
((${#found[@]} > 0)) || exit 0
rate_loop=$(calc "${npasses[loop]} / ${secs[loop]} / 1e6")
rate_gosub=$(calc "${npasses[gosub]} / ${secs[gosub]} / 1e6")
echo
echo "The same loops in other BASICs (M statements/s, and that rate over ours;"
echo "peak memory of the loop):"
printf "%-9s %8s %7s %8s %7s %12s %11s\n" "" loop "" gosub "" start-up peak
comparison_row ours "$rate_loop" "$rate_gosub" "${secs[start]}" "${kbs[loop]}"
declare -A DIALECT_EXT=([yabasic]=yab [brandy]=bbc [bwbasic]=bas)
for tool in "${found[@]}"; do
    dialect "$tool" "${DIALECT_EXT[$tool]}"
done

# Our trivial start and each other BASIC's, run by turns so that a change in
# the machine's load meets both alike: the median over the pairs of our time
# over theirs (at least 21 pairs), whose medians above come from separate runs.
start_pairs=$((runs > 21 ? runs : 21))
echo
echo "Start-up of a trivial run, ours over theirs ($start_pairs pairs by turns, median):"
for tool in "${found[@]}"; do
    read -ra cmd <<<"$(dialect_cmd "$tool")"
    ratio=$(for ((k = 0; k < start_pairs; k++)); do
        rm -f tkscore
        ours=$(measure env TKNOPAUSE= TKTIME=1 "$game" --headless --game-clock --seed 1 "$i" "$i")
        check_run battle "$game" "$i" "$i"
        theirs=$(measure "${cmd[@]}" "$bench/trivial.${DIALECT_EXT[$tool]}")
        check_run program "${cmd[@]}"
        echo "${ours%% *} ${theirs%% *}"
    done | awk '{ print $1 / $2 }' | median)
    printf "%-9s %6.2fx\n" "$tool" "$ratio"
done
