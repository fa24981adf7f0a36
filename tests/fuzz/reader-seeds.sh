#!/usr/bin/env bash
# Writes seed inputs of the record and result-line fuzz targets into
# FOLDER/records and FOLDER/results: real records and result lines of battles
# of the example tronks, fought by the game at RUN. What the fuzzer adds goes
# to FOLDER/corpus-records and FOLDER/corpus-results.
set -euo pipefail
out=${1:?usage: reader-seeds.sh FOLDER RUN} run=${2:?usage: reader-seeds.sh FOLDER RUN}
top=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$out"
mkdir -p "$out/records" "$out/results" "$out/corpus-records" "$out/corpus-results"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
examples=("$top"/examples/*.tk)
for seed in 1 2 3; do
    (cd "$work" && TKNOPAUSE=1 TKTIME=5 "$run" --headless --seed "$seed" \
        --record "$out/records/record-$seed.json" --results results.jsonl \
        "${examples[@]:0:$((seed + 1))}" < /dev/null > /dev/null 2>&1) || true
done
(cd "$work" && TKNOPAUSE=1 TKTIME=5 "$run" --duels 1 --jobs 1 --seed 4 --results results.jsonl \
    "${examples[@]:0:3}" < /dev/null > /dev/null 2>&1) || true
split -l 1 "$work/results.jsonl" "$out/results/line-"
