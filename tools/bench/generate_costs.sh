#!/usr/bin/env bash
# What `corvane generate` costs per model: wall seconds and peak resident memory (/usr/bin/time),
# the millions of instructions of the main process (callgrind's total over its threads; the
# run-time sizing's compiler runs are not counted) and the tool's own "elapsed time (GENERATE)"
# figure, one line a model, sorted by wall seconds, the largest first. Each model is generated
# once first, uncounted, so that every counted run finds the sizing's objects in the cache.
#
#   tools/bench/generate_costs.sh [--corvane PATH] [--target NAME] [--jobs N] [--no-instructions] [MODEL...]
#
# Without MODELs: every TFLite, ONNX and Keras model of the shared folder and of its int16 folder.
# A model that does not generate keeps its line, with the exit status (rc) of the run.
# Columns: wall_s peak_rss_kb Minstr tool_s rc model.
set -uo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
shared=${CORVANE_SHARED_MODELS:-$here/../shared/models}
corvane=$here/build/corvane
target=pelmoh7
jobs=2
instructions=1
list=()
while [ $# -gt 0 ]; do
    case $1 in
        --corvane) corvane=$2; shift 2 ;;
        --target) target=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        --no-instructions) instructions=0; shift ;;
        -*) echo "unknown argument: $1" >&2; exit 2 ;;
        *) list+=("$(realpath "$1")"); shift ;;
    esac
done
corvane=$(realpath "$corvane")
[ -x "$corvane" ] || { echo "no corvane program at $corvane" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time" >&2; exit 2; }
[ "$instructions" = 0 ] || command -v valgrind > /dev/null || { echo "needs valgrind (or --no-instructions)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ ${#list[@]} -eq 0 ]; then
    [ -d "$shared" ] || { echo "no shared models at $shared" >&2; exit 2; }
    find "$shared" "$(dirname "$shared")/int16" \( -name '*.tflite' -o -name '*.onnx' -o -name '*.h5' \
        -o -name '*.keras' -o -name '*.hdf5' \) -type f 2>/dev/null | LC_ALL=C sort > "$work/list"
else
    printf '%s\n' "${list[@]}" > "$work/list"
fi

one() { # corvane target instructions work model
    local bin=$1 target=$2 instructions=$3 work=$4 m=$5 d rc mi el
    d=$work/$(printf '%s' "$m" | md5sum | cut -c1-12)
    mkdir -p "$d"
    run() { "$@" generate --target "$target" -m "$m" -o "$d/out" -w "$d/ws" --generate.sizing_cache "$work/cache/"; }
    run "$bin" > "$d/log0" 2>&1
    rc=$?
    rm -rf "$d/out" "$d/ws"
    run /usr/bin/time -f "%e %M" -o "$d/time" "$bin" > "$d/log1" 2>&1
    rm -rf "$d/out" "$d/ws"
    mi=NA
    if [ "$instructions" = 1 ]; then
        run valgrind --tool=callgrind --callgrind-out-file="$d/cg" "$bin" > /dev/null 2>&1
        mi=$(awk '/^totals:/ { printf "%.1f", $2 / 1e6 }' "$d/cg")
        rm -rf "$d/out" "$d/ws"
    fi
    el=$(sed -n 's/.*elapsed time (GENERATE): \([0-9.]*\)s.*/\1/p' "$d/log1" | tail -1)
    echo "$(tail -1 "$d/time") ${mi:-NA} ${el:-NA} rc=$rc $m"
    rm -rf "$d"
}
export -f one
printf '%s %s %s %s %s %s\n' wall_s peak_rss_kb Minstr tool_s rc model
tr '\n' '\0' < "$work/list" | xargs -0 -P "$jobs" -I{} bash -c 'one "$@"' _ "$corvane" "$target" "$instructions" "$work" {} |
    sort -k1,1 -g -r
