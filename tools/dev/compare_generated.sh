#!/usr/bin/env bash
# Runs `corvane generate` of every shared model with two corvane programs and compares what they
# wrote, byte for byte: the output folders, the exit statuses and the console logs. For a change
# meant to leave the output alone (a move of files, a rename):
#
#   tools/dev/compare_generated.sh OLD_CORVANE NEW_CORVANE [MODELS_DIR] [KEEP_DIR]
#
# Both programs run each model in the same scratch folders (the reports print those paths), with
# SOURCE_DATE_EPOCH fixed (the time stamps), a sizing cache of their own that starts empty and
# one installation root (CORVANE_INSTALL_ROOT: the templates, targets and run-time library they
# copy; by default the folder of NEW_CORVANE), so that only the programs differ.
# The generated files are compared as they are; the console logs without their "elapsed time"
# lines. KEEP_DIR, when given, keeps the two trees (KEEP_DIR/old, KEEP_DIR/new). Exit status 0 when
# everything is identical, 1 when something differs, 2 on a usage error.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 OLD_CORVANE NEW_CORVANE [MODELS_DIR] [KEEP_DIR]" >&2; exit 2; }
here=$(cd "$(dirname "$0")/../.." && pwd)
old=$(readlink -f "$1") new=$(readlink -f "$2")
models=$(readlink -f "${3:-$here/../shared/models}")
keep=${4:-}
target=${CORVANE_COMPARE_TARGET:-pelmoh7}
for p in "$old" "$new"; do [ -x "$p" ] || { echo "not a program: $p" >&2; exit 2; }; done
[ -d "$models" ] || { echo "no models folder: $models" >&2; exit 2; }

export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1700000000}
export CORVANE_INSTALL_ROOT=${CORVANE_INSTALL_ROOT:-$(dirname "$new")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mapfile -t list < <(cd "$models" && find . -type f \( -name '*.tflite' -o -name '*.onnx' -o -name '*.h5' -o -name '*.keras' \) | sed 's|^\./||' | sort)
[ ${#list[@]} -gt 0 ] || { echo "no models under $models" >&2; exit 2; }

# run PROGRAM TREE: every model, its output folder copied to TREE/<model>/, its console text to
# TREE/<model>.log, its exit status to TREE/status.txt.
run() {
    local prog=$1 tree=$2 rel status
    mkdir -p "$tree"
    rm -rf "$work/cache"
    for rel in "${list[@]}"; do
        rm -rf "$work/out" "$work/ws"
        status=0
        (cd "$work" && "$prog" generate --target "$target" -m "$models/$rel" -o "$work/out" -w "$work/ws" \
            --generate.sizing_cache "$work/cache") > "$work/log" 2>&1 || status=$?
        echo "$rel $status" >> "$tree/status.txt"
        mkdir -p "$tree/$rel"
        # The console's elapsed-time lines are the only text that changes from run to run.
        grep -v '^elapsed time' "$work/log" > "$tree/$rel.log" || true
        if [ -d "$work/out" ]; then cp -r "$work/out/." "$tree/$rel/"; fi
    done
}

run "$old" "$work/old"
run "$new" "$work/new"
generated=$(awk '$2 == 0' "$work/old/status.txt" | wc -l)
files=$(cd "$work/old" && find . -type f | wc -l)
status=0
if diff -r "$work/old" "$work/new" > "$work/diff.txt"; then
    echo "compare generated: models=${#list[@]} generated=$generated files=$files identical"
else
    status=1
    head -40 "$work/diff.txt"
    echo "compare generated: models=${#list[@]} generated=$generated files=$files DIFFER"
fi
if [ -n "$keep" ]; then
    rm -rf "$keep" && mkdir -p "$keep" && cp -r "$work/old" "$work/new" "$keep/"
fi
exit $status
