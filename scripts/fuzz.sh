#!/bin/bash
# Runs every libFuzzer target for a given time (or a given number of
# executions) and prints, per target, the executions done, the seconds taken
# and the crashes found.
#
#   scripts/fuzz.sh [-t seconds-per-target] [-n execs-per-target] [-m max-input-bytes] [-j jobs] [-b build-dir] [target...]
#
# With -n the target stops once its jobs together made that many executions
# (each job makes its share); -t still bounds the time.  The targets run one
# after another, each on -j jobs at once.  -m bounds the size of the inputs
# the fuzzer makes (libFuzzer's default grows them to 4096 bytes; a text
# parser's grammar fits in far less, and a long input costs in proportion).
#
# The targets come from a clang build with -DPELLIX_FUZZ=ON (the default build
# directory is build-fuzz; it is configured and built when missing).  Each
# target starts from its committed corpus (tests/fuzz/corpus/<target>) and
# grows a working corpus in <build>/fuzz/work/<target>; crashing inputs land
# in <build>/fuzz/crashes/<target>/.  A crash found belongs in the committed
# corpus once it is mended.  The exit status is 1 when any target crashed.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
secs=60
execs_goal=0
max_len=
jobs=4
build="$here/build-fuzz"
while getopts "t:n:m:j:b:" o; do
    case $o in
        t) secs=$OPTARG ;;
        n) execs_goal=$OPTARG ;;
        m) max_len="-max_len=$OPTARG" ;;
        j) jobs=$OPTARG ;;
        b) build=$OPTARG ;;
        *) echo "usage: $0 [-t seconds] [-n execs] [-m bytes] [-j jobs] [-b build-dir] [target...]" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
all="param options y4m qpfile captions cqm zonte rawsize filters zones zones_open stats stats_open encode"
targets=${*:-$all}

if [ ! -f "$build/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLIX_FUZZ=ON \
        || { echo "fuzz.sh: configuring $build failed" >&2; exit 2; }
fi
cmake --build "$build" -j4 --target $(for t in $targets; do printf 'fuzz_%s ' "$t"; done) \
    || { echo "fuzz.sh: building the targets failed" >&2; exit 2; }

# Targets whose reader wants a file name write each input to a scratch file:
# in memory when the system has a tmpfs for it (faster, and the disk is spared).
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
    export TMPDIR=/dev/shm
fi

# No allocation stacks in the sanitizer's bookkeeping (it unwound the stack
# at every allocation, a third of some targets' time): a crash found is
# replayed with tests/fuzz_replay_<target> for the full report.
export ASAN_OPTIONS="${ASAN_OPTIONS:-malloc_context_size=0}"

status=0
runs=
if [ "$execs_goal" -gt 0 ]; then
    runs="-runs=$(( ( execs_goal + jobs - 1 ) / jobs ))"
fi
printf '%-10s %14s %8s %8s\n' target execs seconds crashes
for t in $targets; do
    bin="$build/fuzz/fuzz_$t"
    work="$build/fuzz/work/$t"
    crashes="$build/fuzz/crashes/$t"
    logs="$build/fuzz/logs/$t"
    mkdir -p "$work" "$crashes" "$logs"
    rm -f "$logs"/*.log
    start=$(date +%s)
    ( cd "$logs" && "$bin" -max_total_time="$secs" $runs $max_len -jobs="$jobs" -workers="$jobs" -close_fd_mask=3 \
          -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$crashes/" \
          "$work" "$here/tests/fuzz/corpus/$t" > "$logs/main.txt" 2>&1 )
    took=$(( $(date +%s) - start ))
    # A job that ran out its time ends its log with "Done N runs"; one that
    # stopped on a fault, with its last "#N" status line.  Sum over the jobs.
    execs=0
    for l in "$logs"/fuzz-*.log; do
        [ -f "$l" ] || continue
        n=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$l" | tail -1)
        [ -n "$n" ] || n=$(grep -o '^#[0-9]*' "$l" | tail -1 | tr -d '#')
        execs=$((execs + ${n:-0}))
    done
    # A job that stopped on a fault leaves the sanitizer's or libFuzzer's report.
    found=$(grep -l -E 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error|SUMMARY: ' "$logs"/fuzz-*.log 2>/dev/null | wc -l)
    printf '%-10s %14d %8d %8d\n' "$t" "$execs" "$took" "$found"
    # A job stopped by a fault leaves its scratch files behind.
    for f in "${TMPDIR:-/tmp}"/pellix-fuzz-[0-9]*; do
        [ -e "$f" ] || continue
        pid=${f##*/pellix-fuzz-}
        pid=${pid%%[!0-9]*}
        kill -0 "$pid" 2>/dev/null || rm -f "$f"
    done
    [ "$found" -eq 0 ] || status=1
done
exit $status
