#!/usr/bin/env bash
# Writes the fuzz target's seed inputs into the folder given: the example
# tronks fighting each other on every adapter, the test programs against their
# partners, the hostile programs against themselves, a few with keys and score
# files, and random well-formed battles from grammar.py.
# Input layout: see tests/fuzz/target.cpp.
set -euo pipefail
out=${1:?usage: seeds.sh OUTPUT_FOLDER}
top=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$out"
n=0

# seed SETTINGS_BYTE PROGRAM [PROGRAM ...] : one input; "-" TEXT adds keys and
# "@" TEXT a score file (printf %b escapes) as the last pieces.
seed() {
    local settings=$1
    shift
    n=$((n + 1))
    local f="$out/seed-$(printf %03d $n)"
    printf "\\x$(printf %02x "$settings")\\x$(printf %02x $((n % 256)))\\x00\\x14" > "$f"
    local first=1
    while [ $# -gt 0 ]; do
        [ $first = 1 ] || printf '\x1e' >> "$f"
        first=0
        if [ "$1" = - ] || [ "$1" = @ ]; then
            printf '%b' "$2" >> "$f"
            shift 2
        else
            cat "$1" >> "$f"
            shift
        fi
    done
}

shopt -s nullglob
examples=("$top"/examples/*.tk)
for i in "${!examples[@]}"; do
    next=${examples[$(((i + 1) % ${#examples[@]}))]}
    seed $((i % 4)) "${examples[$i]}" "$next"
done
seed 16 "${examples[@]:0:4}"
for p in "$top"/tests/programs/*.tk; do
    seed 0 "$p" "$top"/tests/programs/partners/idle.tk
done
arena=("$top"/tests/arena/*.tk)
[ ${#arena[@]} -gt 0 ] && seed 1 "${arena[@]}"
for p in "$top"/tests/hostile/*.tk; do
    seed 0 "$p"
done
[ -f "$top"/tests/programs/input.tk ] &&
    seed 4 "$top"/tests/programs/input.tk "$top"/tests/programs/partners/idle.tk - '12\r-3.5e2\rx\r'
seed 36 "$top"/examples/duck.tk "$top"/examples/duck.tk - 'a\0\x3f\0\x41b'
header='************* RIZOVA WITH THE TOP RATINGS  **************\r\nRating  Tronk-id        Battles-fought Battles-won Chksum\r\n------  ------------    -------------- ----------- ------\r\n'
line=' 50%    DUCK.TK                      4           2    112\r\n 33%    FUZZ1.TK                     3           1      9\r\n'
seed 64 "$top"/examples/duck.tk "$top"/examples/hunter.tk @ "$header$line"
seed 64 "$top"/examples/duck.tk @ "$header${line:0:70}\x1a$line"
seed 68 "$top"/examples/duck.tk "$top"/examples/duck.tk - 'k' @ "~00%    X\r\n$header$line$line"
if command -v python3 > /dev/null; then
    "$top"/tests/fuzz/grammar.py "$out" 1 40
    n=$((n + 40))
fi
echo "seeds.sh: $n seed inputs in $out"
