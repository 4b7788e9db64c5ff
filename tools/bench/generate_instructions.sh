#!/usr/bin/env bash
# Instructions `generate` runs (callgrind's total, the main process only) on the large graphs
# (tools/bench/big_graphs.py) and a few shared models, for one build or two: a count, not wall
# seconds, so that a busy machine does not move it. The sizing cache is filled by a first run of
# each model that is not counted, so that no figure includes the run-time sizing's compile.
#
#   tools/bench/generate_instructions.sh --models DIR [--after PATH] [--before PATH]
#                                        [--target NAME] [--memory-pool FILE] [MODEL...]
#
# --memory-pool FILE passes --target.memory_pool FILE (a target of several pools). MODELs, when
# given, replace the default list. Prints instructions in millions.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
shared=${CORVANE_SHARED_MODELS:-$here/../shared/models}
after=$here/build/corvane
before=
models=
target=pelmoh7
pool_args=()
list=()
while [ $# -gt 0 ]; do
    case $1 in
        --models) models=$2; shift 2 ;;
        --after) after=$2; shift 2 ;;
        --before) before=$2; shift 2 ;;
        --target) target=$2; shift 2 ;;
        --memory-pool) pool_args=(--target.memory_pool "$(realpath "$2")"); shift 2 ;;
        -*) echo "unknown argument: $1" >&2; exit 2 ;;
        *) list+=("$1"); shift ;;
    esac
done
[ -n "$models" ] && [ -d "$models" ] || { echo "--models DIR (written by tools/bench/big_graphs.py) is needed" >&2; exit 2; }
for b in "$after" $before; do [ -x "$b" ] || { echo "no corvane program at $b" >&2; exit 2; }; done
command -v valgrind > /dev/null || { echo "valgrind is needed" >&2; exit 2; }
[ ${#list[@]} -gt 0 ] || list=("$models"/chain1000.onnx "$models"/cl2d_long.h5 "$models"/res1000.onnx
    "$models"/wide1000.onnx "$shared"/tflite/tinymaix/vww96_f.tflite "$shared"/tflite/tinymaix/vww96_q.tflite)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run() { # bin model [valgrind...]
    local bin=$1 m=$2
    shift 2
    rm -rf "$work/out" "$work/ws"
    "$@" "$bin" generate --target "$target" "${pool_args[@]}" -m "$m" -o "$work/out" -w "$work/ws" \
        --generate.sizing_cache "$work/cache/" > "$work/log" 2>&1
}
millions() { # bin model
    rm -f "$work/cg"
    run "$1" "$2" valgrind --tool=callgrind --callgrind-out-file="$work/cg" || { echo failed; return; }
    awk '/^totals:/ { printf "%.1f\n", $2 / 1e6 }' "$work/cg"
}

if [ -n "$before" ]; then printf '%-16s %12s %12s\n' model before after; else printf '%-16s %12s\n' model Minstr; fi
for m in "${list[@]}"; do
    [ -f "$m" ] || { echo "missing $m" >&2; continue; }
    run "$after" "$m" || true
    name=$(basename "$m"); name=${name%.*}
    if [ -n "$before" ]; then
        printf '%-16s %12s %12s\n' "$name" "$(millions "$before" "$m")" "$(millions "$after" "$m")"
    else
        printf '%-16s %12s\n' "$name" "$(millions "$after" "$m")"
    fi
done
