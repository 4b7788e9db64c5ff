#!/usr/bin/env bash
# Seconds of a cold CI run: clones the checkout's HEAD into a fresh folder beside it (so that
# ../shared is found as CI finds it), runs `.ci/run` there with an empty compiler cache, and prints
# the seconds of each phase that scripts/setup and scripts/build-and-test report (wall, then the
# CPU seconds of each phase of the latter), then the total.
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
log=$clone.log
cleanup() {
    rm -rf "$cache"
    [ "$keep" = 1 ] || rm -rf "$clone"
}
trap cleanup EXIT

git clone -q "$here" "$clone"
echo "clone: $clone ($(git -C "$clone" rev-parse --short HEAD)), log: $log"
start=$SECONDS
(
    cd "$clone"
    export CCACHE_DIR=$cache
    [ -n "$jobs" ] && export CORVANE_JOBS=$jobs
    bash .ci/run
) > "$log" 2>&1
rc=$?
total=$((SECONDS - start))

grep -E '^phase [a-z-]+: [0-9]+ s$' "$log"
grep -E '^phase-cpu [a-z-]+: [0-9]+ s$' "$log"
grep -E '^[0-9]+% tests passed' "$log"
echo "total: $total s ($(nproc) cores${jobs:+, $jobs jobs}), .ci/run exit $rc"
exit $rc
