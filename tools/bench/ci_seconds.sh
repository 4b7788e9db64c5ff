#!/usr/bin/env bash
# Seconds of a cold CI run: clones the checkout's HEAD into a fresh folder beside it (so that
# ../shared is found as CI finds it), runs `.ci/run` there with an empty compiler cache, and prints
# the seconds of each phase that scripts/setup and scripts/build-and-test report (wall, then the
# CPU seconds of each phase of the latter), the latter's disk lines, then the total and the peak
# disk the run took: du of the clone, its compiler cache and its temporary folder (the run's TMPDIR,
# a fresh folder, under which the suites make theirs), sampled every 5 s.
#
#   tools/bench/ci_seconds.sh [--keep] [--jobs N]
#
# --keep leaves the clone (its build folders included) for a look afterwards; --jobs N sets
# CORVANE_JOBS (all cores by default), to measure a smaller machine. A benchmark, not a test: run
# it by hand on an otherwise idle machine. Its exit status is .ci/run's.
set -uo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
keep=0
jobs=
while [ $# -gt 0 ]; do
    case $1 in
        --keep) keep=1; shift ;;
        --jobs) jobs=$2; shift 2 ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

clone=$(mktemp -d "$(dirname "$here")/ci-seconds.XXXXXX")
cache=$(mktemp -d)
run_tmp=$(mktemp -d)
log=$clone.log
peak_file=$clone.disk
sampler_pid=
cleanup() {
    [ -z "$sampler_pid" ] || kill "$sampler_pid" 2>/dev/null
    rm -rf "$cache" "$run_tmp" "$peak_file"
    [ "$keep" = 1 ] || rm -rf "$clone"
}
trap cleanup EXIT

# Writes the largest sum seen so far to $peak_file: "total clone cache tmp seconds".
mb() { du -sm "$1" 2>/dev/null | awk '{ print $1 }'; }
sample_disk() {
    local peak=0 c k t sum
    while :; do
        c=$(mb "$clone"); k=$(mb "$cache"); t=$(mb "$run_tmp")
        sum=$(( ${c:-0} + ${k:-0} + ${t:-0} ))
        if [ "$sum" -gt "$peak" ]; then
            peak=$sum
            echo "$sum ${c:-0} ${k:-0} ${t:-0} $((SECONDS - start))" > "$peak_file"
        fi
        sleep 5
    done
}

git clone -q "$here" "$clone"
echo "clone: $clone ($(git -C "$clone" rev-parse --short HEAD)), log: $log"
start=$SECONDS
sample_disk &
sampler_pid=$!
(
    cd "$clone"
    export CCACHE_DIR=$cache
    export TMPDIR=$run_tmp
    [ -n "$jobs" ] && export CORVANE_JOBS=$jobs
    bash .ci/run
) > "$log" 2>&1
rc=$?
total=$((SECONDS - start))
kill "$sampler_pid" 2>/dev/null
wait "$sampler_pid" 2>/dev/null
sampler_pid=

grep -E '^phase [a-z-]+: [0-9]+ s$' "$log"
grep -E '^phase-cpu [a-z-]+: [0-9]+ s$' "$log"
grep -E '^disk [a-z-]+: ' "$log"
grep -E '^[0-9]+% tests passed' "$log"
echo "total: $total s ($(nproc) cores${jobs:+, $jobs jobs}), .ci/run exit $rc"
if [ -s "$peak_file" ]; then
    read -r p_sum p_clone p_cache p_tmp p_at < "$peak_file"
    echo "peak disk: $p_sum MB at $p_at s (clone $p_clone MB, compiler cache $p_cache MB, temporary $p_tmp MB)"
fi
exit $rc
