#!/usr/bin/env bash
# Whether two builds of corvane generate the same thing: runs `generate` of every TFLite, ONNX
# and Keras model of the shared folder and of its int16 folder (and, with --big DIR, of the large
# graphs tools/bench/big_graphs.py writes there) with OLD and then NEW, each model at the same
# paths, and compares the whole output folders and the tool's output, byte for byte.
#
#   tools/bench/generate_identical.sh [--big DIR] [--jobs N] [--work DIR] [--target NAME]
#                                     [--memory-pool FILE] OLD NEW
#
# Only what differs by nature is dropped before comparing: the "elapsed time" line and the
# creation dates in the reports. A model that fails to generate is compared too (its messages
# and exit status). Prints "IDENTICAL: <models> models, <files> files" and exits 0, or "DIFFER"
# with the start of the differences (all of them in WORK/diff.txt) and exits 1.
# --memory-pool FILE passes --target.memory_pool FILE to both builds (a target of several pools).
set -uo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
shared=${CORVANE_SHARED_MODELS:-$here/../shared/models}
big=
jobs=6
work=
target=pelmoh7
pool_args=()
while [ $# -gt 2 ]; do
    case $1 in
        --big) big=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --target) target=$2; shift 2 ;;
        --memory-pool) pool_args=(--target.memory_pool "$(realpath "$2")"); shift 2 ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
[ $# -eq 2 ] || { echo "usage: $0 [--big DIR] [--jobs N] [--work DIR] [--target NAME] [--memory-pool FILE] OLD NEW" >&2; exit 2; }
old=$(realpath "$1"); new=$(realpath "$2")
for b in "$old" "$new"; do [ -x "$b" ] || { echo "no corvane program at $b" >&2; exit 2; }; done
[ -d "$shared" ] || { echo "no shared models at $shared" >&2; exit 2; }
if [ -z "$work" ]; then work=$(mktemp -d); trap 'rm -rf "$work"' EXIT; else rm -rf "$work"; mkdir -p "$work"; fi

{
    find "$shared" "$(dirname "$shared")/int16" \( -name '*.tflite' -o -name '*.onnx' -o -name '*.h5' \
        -o -name '*.keras' -o -name '*.hdf5' \) -type f 2>/dev/null | LC_ALL=C sort
    [ -n "$big" ] && find "$big" -maxdepth 1 \( -name '*.onnx' -o -name '*.h5' \) -type f | LC_ALL=C sort
} > "$work/list"

# One model with one build. The run happens in a slot named after the model alone, so that both
# builds see the same paths (paths appear in the reports); the results then move to TAG/KEY.
one() { # bin tag target work model [generate options]
    local bin=$1 tag=$2 target=$3 work=$4 m=$5 key slot
    shift 5
    key=$(printf '%s' "$m" | md5sum | cut -c1-12)
    slot=$work/slot/$key
    rm -rf "$slot"; mkdir -p "$slot" "$work/$tag/$key"
    (cd "$slot" && "$bin" generate --target "$target" "$@" -m "$m" -o "$slot/out" -w "$slot/ws" \
        --generate.sizing_cache "$work/cache/$tag/" > "$slot/out.log" 2>&1; echo "rc=$?" >> "$slot/out.log")
    sed -i '/elapsed time/d' "$slot/out.log"
    mv "$slot/out.log" "$work/$tag/$key/"
    [ -d "$slot/out" ] && mv "$slot/out" "$work/$tag/$key/out"
    printf '%s\n' "$m" > "$work/$tag/$key/model"
    rm -rf "$slot"
}
export -f one
for tag in old new; do
    bin=$old; [ "$tag" = new ] && bin=$new
    tr '\n' '\0' < "$work/list" | xargs -0 -P "$jobs" -I{} bash -c 'one "$@"' _ "$bin" "$tag" "$target" "$work" {} "${pool_args[@]}"
done
find "$work/old" "$work/new" -type f \( -name '*.json' -o -name '*.txt' \) \
    -exec sed -i -E '/"time": "20[0-9-]+ [0-9:]+"|^Created date/d' {} +
failed=$(grep -l 'rc=[1-9]' "$work"/new/*/out.log 2>/dev/null | wc -l)
if diff -r "$work/old" "$work/new" > "$work/diff.txt"; then
    echo "IDENTICAL: $(wc -l < "$work/list") models, $(find "$work/new" -type f | wc -l) files ($failed fail to generate in both)"
    exit 0
fi
echo "DIFFER"
head -50 "$work/diff.txt"
exit 1
