#!/usr/bin/env bash
# Generates every shared TFLite model with one corvane program and keeps each run's files, so that
# two programs' outputs can be compared file by file (a change meant to be faster, say):
#
#   tools/bench/generate_survey.sh --corvane OLD --tree /tmp/before
#   tools/bench/generate_survey.sh --corvane NEW --tree /tmp/after
#   tools/bench/generate_survey.sh --compare /tmp/before /tmp/after
#
# Each model is generated in the same scratch folders (so that the paths the reports print are
# the same for both programs) with a sizing cache of the tree's own that starts empty, then moved
# to TREE/<folder>/<model>/; TREE/status.txt lists each model's exit status, TREE/scratch.txt the
# scratch folder. --compare diffs two trees: every file byte for byte but, in files that differ,
# the lines that differ between two runs of one program (the elapsed time and the date of the
# report and the information file), the scratch folder's name read as one.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
corvane=$here/build/corvane
target=pelmoh7
tree=
compare=()
while [ $# -gt 0 ]; do
    case $1 in
        --corvane) corvane=$2; shift 2 ;;
        --target) target=$2; shift 2 ;;
        --tree) tree=$2; shift 2 ;;
        --compare) compare=("$2" "$3"); shift 3 ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

# The lines of a run that say when it ran or how long it took.
volatile='elapsed time|^ *Created date *:|"time": "[0-9]{4}-'

if [ ${#compare[@]} -eq 2 ]; then
    a=${compare[0]} b=${compare[1]}
    # A file's lines without the volatile ones (binary files too: grep would print nothing of them), the tree's scratch folder named @SCRATCH.
    steady() {
        local scratch
        scratch=$(cat "$1/scratch.txt")
        grep -a -Ev "$volatile" "$1/$2" | sed "s|$scratch|@SCRATCH|g"
    }
    bad=0 same=0
    if ! cmp -s "$a/status.txt" "$b/status.txt"; then
        echo "exit statuses differ:"; diff "$a/status.txt" "$b/status.txt" || true; bad=$((bad + 1))
    fi
    while IFS= read -r rel; do
        if [ ! -f "$b/$rel" ]; then echo "only in $a: $rel"; bad=$((bad + 1)); continue; fi
        if cmp -s "$a/$rel" "$b/$rel"; then same=$((same + 1)); continue; fi
        if diff -q <(steady "$a" "$rel") <(steady "$b" "$rel") > /dev/null; then
            same=$((same + 1))
        else
            echo "differs: $rel"; { diff <(steady "$a" "$rel") <(steady "$b" "$rel") || true; } | head -5
            bad=$((bad + 1))
        fi
    done < <(cd "$a" && find . -type f ! -name status.txt ! -name scratch.txt | sort)
    while IFS= read -r rel; do
        [ -f "$a/$rel" ] || { echo "only in $b: $rel"; bad=$((bad + 1)); }
    done < <(cd "$b" && find . -type f ! -name status.txt ! -name scratch.txt | sort)
    echo "survey compare: files_equal=$same differing=$bad"
    [ "$bad" = 0 ]
    exit
fi

[ -n "$tree" ] || { echo "--tree DIR or --compare A B" >&2; exit 2; }
[ -x "$corvane" ] || { echo "no corvane program at $corvane" >&2; exit 2; }
models=${CORVANE_SHARED_MODELS:-$here/../shared/models}/tflite
[ -d "$models" ] || { echo "no shared models at $models" >&2; exit 2; }
rm -rf "$tree"
mkdir -p "$tree"
tree=$(cd "$tree" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "$work" > "$tree/scratch.txt"
ok=0 total=0
while IFS= read -r f; do
    rel=${f#"$models"/}
    rel=${rel%.tflite}
    rm -rf "$work/out" "$work/ws"
    status=0
    "$corvane" generate --target "$target" -m "$f" -o "$work/out" -w "$work/ws" \
        --generate.sizing_cache "$tree/.cache" > "$work/log" 2>&1 || status=$?
    total=$((total + 1))
    [ "$status" = 0 ] && ok=$((ok + 1))
    echo "$rel $status" >> "$tree/status.txt"
    if [ -d "$work/out" ]; then
        mkdir -p "$tree/$rel"
        cp -r "$work/out/." "$tree/$rel/"
    fi
done < <(find "$models" -name '*.tflite' | sort)
rm -rf "$tree/.cache"
echo "generate survey: models=$total generated=$ok tree=$tree"
