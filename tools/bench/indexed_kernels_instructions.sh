#!/usr/bin/env bash
# Host instructions of one inference of models whose work is a gather or a scatter, as `generate`
# writes them: each model is generated (legacy interface), built for the host with the run-time
# library's sources at -O2 and run under callgrind, counting only network_run (start-up stays
# out). The inputs are left at zero (every index 0: in range). Prints one line a model: its
# instructions and the kernels the network calls.
#
#   tools/bench/indexed_kernels_instructions.sh CORVANE MODEL [MODEL...]
#
# A measurement, not a test; it needs cc and valgrind.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -ge 2 ] || { echo "usage: $0 CORVANE MODEL [MODEL...]" >&2; exit 2; }
for p in cc valgrind; do command -v $p > /dev/null || { echo "no $p" >&2; exit 2; }; done
corvane=$(realpath "$1")
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT


i=0
for model in "$@"; do
    i=$((i + 1))
    model=$(realpath "$model")
    out=$work/m$i
    (cd "$work" && "$corvane" generate -m "$model" --target pelmoh7 -o "$out" --c-api legacy > "$out.log" 2>&1) ||
        { echo "$model: generate failed:" >&2; tail -3 "$out.log" >&2; exit 1; }
    sources="$out/network.c $out/network_data.c"
    [ -f "$out/network_data_params.c" ] && sources="$sources $out/network_data_params.c"
    cc -std=c99 -O2 -ffp-contract=off -I"$here/runtime/include" -I"$here/runtime/src" -I"$out" "$here/tools/bench/host_main.c" \
        $sources "$here"/runtime/src/*.c -lm -o "$out/host"
    valgrind --tool=callgrind --toggle-collect=network_run --callgrind-out-file="$out/cg.out" "$out/host" \
        > /dev/null 2> "$out/cg.log" || { echo "$model: the run failed" >&2; exit 1; }
    ir=$(sed -n 's/^summary: //p' "$out/cg.out")
    kernels=$(grep -o '\.forward = [a-z0-9_]*' "$out/network.c" | sed 's/.forward = //' | tr '\n' ' ')
    echo "$model: instructions=$ir kernels=${kernels% }"
done
