#!/usr/bin/env bash
# Fuzzes the interpreter and the arena with libFuzzer (tests/fuzz/target.cpp).
#
#   tests/fuzz/run.sh [-t SECONDS] [-j PROCESSES] [-b BUILD_FOLDER] [--no-build] [--smoke]
#
# -t  how long to fuzz (default 1800 seconds)
# -j  fuzzing processes side by side (default 4)
# -b  the clang build folder (default build-fuzz); configured with
#     CC=clang CXX=clang++ -DTK_SANITIZE=ON -DTK_FUZZ=ON and built unless --no-build
# --smoke  the short run of the test suite: stops at the first finding, which is
#     kept in BUILD_FOLDER/fuzz-findings, and fails
#
# A normal run goes on past findings and keeps each one in tests/fuzz/crashes,
# where the fuzz_replay test of every build fights it again. The growing corpus
# lives in BUILD_FOLDER/fuzz-corpus and is kept between runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=1800 procs=4 build="$top/build-fuzz" do_build=1 smoke=0
while [ $# -gt 0 ]; do
    case $1 in
    -t) seconds=$2; shift 2 ;;
    -j) procs=$2; shift 2 ;;
    -b) build=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --smoke) smoke=1; shift ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

if [ $do_build = 1 ]; then
    CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DTK_SANITIZE=ON -DTK_FUZZ=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
    cmake --build "$build" -j "$procs" --target tk_fuzz
fi
fuzzer="$build/tests/tk_fuzz"
[ -x "$fuzzer" ] || { echo "run.sh: no fuzz target at $fuzzer" >&2; exit 2; }

# The smoke run has seeds of its own: the fuzz_replay test may be reading the others.
seeds="$build/fuzz-seeds" corpus="$build/fuzz-corpus"
[ $smoke = 1 ] && seeds="$build/fuzz-seeds-smoke"
"$top/tests/fuzz/seeds.sh" "$seeds" > /dev/null
mkdir -p "$corpus"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 SDL_AUDIODRIVER=dummy
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A full score table (197 records) is about 11.6 KB, a program up to 65525 bytes;
# options and keys come beside them.
max_len=80000
common=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len"
        -dict="$top/tests/fuzz/tronk.dict" -print_final_stats=1)

if [ $smoke = 1 ]; then
    findings="$build/fuzz-findings"
    mkdir -p "$findings"
    if ! "$fuzzer" "${common[@]}" -artifact_prefix="$findings/" "$corpus" "$seeds" 2>&1 |
        grep -v '# Uses:' | tail -n 40; then
        echo "run.sh: the fuzzer found a fault; the input is kept in $findings:" >&2
        ls -l "$findings" >&2
        exit 1
    fi
    exit 0
fi

crashes="$top/tests/fuzz/crashes"
mkdir -p "$crashes"
log="$build/fuzz-$(date +%Y%m%d-%H%M%S).log"
touch "$build/fuzz-start"
echo "run.sh: fuzzing for $seconds s with $procs process(es); log in $log"
set +e
"$fuzzer" "${common[@]}" -fork="$procs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -artifact_prefix="$crashes/" "$corpus" "$seeds" > "$log" 2>&1
status=$?
set -e
grep -E '^#[0-9]+' "$log" | tail -n 1
echo "run.sh: corpus $(find "$corpus" -type f | wc -l) inputs; findings in $crashes:"
find "$crashes" -type f -newer "$build/fuzz-start" -printf '  %f\n'
exit $status
