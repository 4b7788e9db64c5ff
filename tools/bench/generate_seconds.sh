#!/usr/bin/env bash
# Generate seconds per model: `corvane generate` of each shared TFLite model that generates, the
# run-time memory sizing (a real cross compile and link) included. Prints one line a model with
# the tool's own "elapsed time (GENERATE)" figure, the best of --runs runs (default 3), so that a
# busy machine's worst moments do not decide it.
#
#   tools/bench/generate_seconds.sh [--corvane PATH] [--target NAME] [--runs N] [--keep DIR] [--cold] [--all]
#
# --all takes every TFLite, ONNX and Keras model of the shared folder and of its int16 folder in
# place of the list of TFLite models below (a model that does not generate is listed as failed).
# --keep DIR leaves each model's generated folder in DIR/<model> (for comparing two builds).
# The sizing keeps the objects it compiles in a cache (here one of this run's own, so that other
# users of ~/.cache/corvane/sizing_objects neither help nor disturb it), so that a model generated
# again is not compiled again: the best of several runs is a run that found them.
# --cold empties that cache before every run, for the time of a first generation.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
corvane=$here/build/corvane
target=pelmoh7
runs=3
keep=
cold=0
all=0
while [ $# -gt 0 ]; do
    case $1 in
        --corvane) corvane=$2; shift 2 ;;
        --target) target=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --keep) keep=$2; shift 2 ;;
        --cold) cold=1; shift ;;
        --all) all=1; shift ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
models=${CORVANE_SHARED_MODELS:-$here/../shared/models}/tflite
[ -x "$corvane" ] || { echo "no corvane program at $corvane" >&2; exit 2; }
[ -d "$models" ] || { echo "no shared models at $models" >&2; exit 2; }

list=()
if [ "$all" = 1 ]; then
    shared=$(dirname "$models")
    while IFS= read -r f; do list+=("$f"); done < <(find "$shared" "$(dirname "$shared")/int16" \
        \( -name '*.tflite' -o -name '*.onnx' -o -name '*.h5' -o -name '*.keras' -o -name '*.hdf5' \) \
        -type f 2>/dev/null | LC_ALL=C sort)
else
    for f in "$models"/tinymaix/*_q.tflite "$models"/tinymaix/*_f.tflite; do list+=("$f"); done
    for m in hello_world_int8 hello_world_float magic_wand micro_speech_quantized; do
        list+=("$models/tflite-micro/$m.tflite")
    done
    list+=("$models/tflite-micro/network_tester/network_model.tflite")
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%-24s %8s\n' model seconds
worst=0
slow=0
for f in "${list[@]}"; do
    [ -f "$f" ] || continue
    name=$(basename "$f" .tflite)
    [ "$name" = network_model ] && name=network_tester
    [ "$all" = 1 ] && name=${f#"$(dirname "$shared")"/}
    best=
    for ((r = 0; r < runs; r++)); do
        rm -rf "$work/out" "$work/ws"
        [ "$cold" = 1 ] && rm -rf "$work/cache"
        if ! log=$("$corvane" generate --target "$target" -m "$f" -o "$work/out" -w "$work/ws" \
            --generate.sizing_cache "$work/cache" 2>&1); then
            echo "$name: generate failed" >&2
            printf '%s\n' "$log" | tail -5 >&2
            best=failed
            break
        fi
        s=$(printf '%s\n' "$log" | sed -n 's/.*elapsed time (GENERATE): \([0-9.]*\)s.*/\1/p' | tail -1)
        if [ -z "$best" ] || awk -v a="$s" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$s; fi
    done
    if [ -n "$keep" ] && [ -d "$work/out" ]; then
        mkdir -p "$(dirname "$keep/$name")"
        rm -rf "${keep:?}/$name"
        cp -r "$work/out" "$keep/$name"
    fi
    printf '%-24s %8s\n' "$name" "$best"
    [ "$best" = failed ] && continue
    awk -v a="$best" 'BEGIN { exit !(a >= 0.5) }' && slow=$((slow + 1))
    worst=$(awk -v a="$best" -v b="$worst" 'BEGIN { print (a > b) ? a : b }')
done
echo "generate seconds per model: target=$target runs=$runs cold=$cold worst=$worst at_or_above_0.5s=$slow"
