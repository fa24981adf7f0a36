#!/usr/bin/env bash
# Writes the fuzz target's seed inputs into the folder given: the example
# tronks fighting each other on every adapter, the test programs against their
# partners, the hostile programs against themselves, a few with keys and score
# files (a full table among them), command lines with every option and setting,
# and random well-formed battles from grammar.py.
# Input layout: see tests/fuzz/target.cpp.
set -euo pipefail
out=${1:?usage: seeds.sh OUTPUT_FOLDER}
top=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$out"
n=0

# seed SETTINGS_BYTE [+ WORDS] PROGRAM [PROGRAM ...] : one input; "+" WORDS is
# the command line piece (words separated by \x00), "-" TEXT adds keys and
# "@" TEXT a score file as the last pieces (printf %b escapes in all three).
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
        if [ "$1" = - ] || [ "$1" = @ ] || [ "$1" = + ]; then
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

# A full table: 197 records, every line the table has room for; one with the
# battle's own tronk in it (DUCK.TK fights as FUZZ0.TK, checksum 112).
# full_table NAME: the table with NAME as its fifth record.
full_table() {
    printf '%s' "$header"
    for i in $(seq 1 197); do
        local name="T$i.TK" chk=$((i * 7 % 256))
        [ $i = 5 ] && name=$1 chk=112
        printf '%3d%%    %-25s %4d        %4d    %3d\\r\\n' $((i % 101)) "$name" $((i + 3)) \
            $((i % 4)) $chk
    done
}
full=$(full_table T5.TK)
seed 64 "$top"/examples/duck.tk "$top"/examples/hunter.tk @ "$full"
seed 64 "$top"/examples/duck.tk @ "$(full_table FUZZ0.TK)"
seed 192 + '--speed\x005\x00--adapter\x00cga' "$top"/examples/duck.tk @ "$full"

# Command lines: each option, its faults, the settings, help and version.
duck="$top"/examples/duck.tk
for words in '--speed\x007' '--speed=1000' '--screenshot\x00shot.png' '--adapter=herc' \
    '--seed\x0065535' '--help' '--version' '--\x00-odd.tk' 'stray.tk\x00--headless' \
    '--bogus' '--seed=x' '--speed=1001' '--adapter=mda' '--screenshot=' '--help=1' \
    'TKTIME=abc\x00TKNUMBER=1e3' 'TKTIME=0' 'TKNUMBER=5' 'TKNOSOUND=\x00TKNOPAUSE=1' \
    'TKTIME=2097152\x00--game-clock' '--seed'; do
    seed 128 + "$words" "$duck"
done
seed 132 + '--speed\x0010' "$duck" "$duck" - '\0\x42\0\x42\0\x43\0\x3f x'

if command -v python3 > /dev/null; then
    "$top"/tests/fuzz/grammar.py "$out" 1 40
    n=$((n + 40))
fi
echo "seeds.sh: $n seed inputs in $out"
