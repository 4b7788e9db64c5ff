#!/usr/bin/env bash
# Generate seconds on the large graphs (tools/bench/big_graphs.py) and the slowest shared models,
# for one build or two: the tool's own "elapsed time (GENERATE)" figure, the best of --runs runs
# (default 3). With --before, the two builds' runs alternate, so that a change of load falls on
# both alike. With --instructions, the figure is instead the millions of instructions one run
# executes (callgrind's total over the main process's threads): a count a busy machine does not
# move.
#
#   tools/bench/big_generate_seconds.sh --models DIR [--after PATH] [--before PATH] [--runs N]
#                                       [--target NAME] [--memory-pool FILE] [--instructions]
#                                       [MODEL...]
#
# --after defaults to build/corvane. Both builds share one sizing cache, filled by a first run
# of each model that is not counted, so that no figure includes the run-time sizing's compile.
# --memory-pool FILE passes --target.memory_pool FILE (the pools a target's user lists). MODELs,
# when given, replace the default list.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
shared=${CORVANE_SHARED_MODELS:-$here/../shared/models}
after=$here/build/corvane
before=
models=
runs=3
target=pelmoh7
pool_args=()
instructions=0
list=()
while [ $# -gt 0 ]; do
    case $1 in
        --models) models=$2; shift 2 ;;
        --after) after=$2; shift 2 ;;
        --before) before=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --target) target=$2; shift 2 ;;
        --memory-pool) pool_args=(--target.memory_pool "$(realpath "$2")"); shift 2 ;;
        --instructions) instructions=1; runs=1; shift ;;
        -*) echo "unknown argument: $1" >&2; exit 2 ;;
        *) list+=("$1"); shift ;;
    esac
done
[ -n "$models" ] && [ -d "$models" ] || { echo "--models DIR (written by tools/bench/big_graphs.py) is needed" >&2; exit 2; }
for b in "$after" $before; do [ -x "$b" ] || { echo "no corvane program at $b" >&2; exit 2; }; done
[ "$instructions" = 0 ] || command -v valgrind > /dev/null || { echo "--instructions needs valgrind" >&2; exit 2; }
[ ${#list[@]} -gt 0 ] || list=("$models"/chain1000.onnx "$models"/cl2d_long.h5 "$models"/res1000.onnx
    "$models"/wide1000.onnx "$shared"/tflite/tinymaix/vww96_f.tflite "$shared"/tflite/tinymaix/vww96_q.tflite)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seconds() { # bin model
    rm -rf "$work/out" "$work/ws" "$work/cg"
    local log wrap=()
    [ "$instructions" = 1 ] && wrap=(valgrind --tool=callgrind --callgrind-out-file="$work/cg")
    log=$("${wrap[@]}" "$1" generate --target "$target" "${pool_args[@]}" -m "$2" -o "$work/out" -w "$work/ws" \
        --generate.sizing_cache "$work/cache/" 2>&1) || { echo failed; return; }
    if [ "$instructions" = 1 ]; then
        awk '/^totals:/ { printf "%.1f\n", $2 / 1e6 }' "$work/cg"
    else
        printf '%s\n' "$log" | sed -n 's/.*elapsed time (GENERATE): \([0-9.]*\)s.*/\1/p' | tail -1
    fi
}
least() { if [ "$2" = failed ] || { [ -n "$1" ] && awk -v a="$2" -v b="$1" 'BEGIN { exit !(a >= b) }'; }; then echo "${1:-$2}"; else echo "$2"; fi; }

unit=seconds
[ "$instructions" = 1 ] && unit=Minstr
if [ -n "$before" ]; then printf '%-16s %12s %12s\n' model before after; else printf '%-16s %12s\n' model "$unit"; fi
for m in "${list[@]}"; do
    [ -f "$m" ] || { echo "missing $m" >&2; continue; }
    instructions=0 seconds "$after" "$m" > /dev/null
    bb=; ba=
    for ((r = 0; r < runs; r++)); do
        [ -n "$before" ] && bb=$(least "$bb" "$(seconds "$before" "$m")")
        ba=$(least "$ba" "$(seconds "$after" "$m")")
    done
    name=$(basename "$m"); name=${name%.*}
    if [ -n "$before" ]; then printf '%-16s %12s %12s\n' "$name" "$bb" "$ba"; else printf '%-16s %12s\n' "$name" "$ba"; fi
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
