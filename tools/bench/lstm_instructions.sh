#!/usr/bin/env bash
# Instructions of one inference of the two shared LSTM models (trained_lstm, float, and
# trained_lstm_int8), generated once by CORVANE and built with each given run-time library
# folder (say, the library before and after a kernel change). Each network is built for the host
# with the library's sources at -O2 and run under callgrind, counting only network_run (start-up
# and file reading stay out). Prints one line a model and library: its instructions and the
# agreement of its outputs with TFLite Micro's reference outputs for the same input (seed 1):
# int8 byte for byte, float the largest absolute difference.
#
#   tools/bench/lstm_instructions.sh [--models DIR] [--corvane CORVANE] [--keep DIR] RUNTIME [RUNTIME...]
#
# RUNTIME is a folder holding include/ and src/ (this clone's runtime/, or an older one taken with
# `git archive COMMIT runtime | tar -x -C DIR`). A measurement, not a test; it needs cc, valgrind
# and /usr/bin/python3 with numpy.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
models=$here/../shared/models
corvane=$here/build/corvane
keep=
while [ $# -gt 0 ]; do
    case $1 in
        --models) models=$2; shift 2 ;;
        --corvane) corvane=$2; shift 2 ;;
        --keep) keep=$2; shift 2 ;;
        -*) echo "unknown argument: $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--models DIR] [--corvane CORVANE] [--keep DIR] RUNTIME [RUNTIME...]" >&2; exit 2; }
for p in cc valgrind; do command -v $p > /dev/null || { echo "no $p" >&2; exit 2; }; done
[ -x "$corvane" ] || { echo "no corvane program at $corvane" >&2; exit 2; }
[ -d "$models/tflite/tflite-micro" ] || { echo "no shared models at $models" >&2; exit 2; }
corvane=$(realpath "$corvane")
models=$(realpath "$models")
work=${keep:-$(mktemp -d)}
mkdir -p "$work"
[ -n "$keep" ] || trap 'rm -rf "$work"' EXIT


for model in trained_lstm trained_lstm_int8; do
    gen=$work/$model.gen
    rm -rf "$gen"
    (cd "$work" && "$corvane" generate -m "$models/tflite/tflite-micro/$model.tflite" --target pelmoh7 -o "$gen" \
        --c-api legacy > "$gen.log" 2>&1) || { echo "$model: generate failed, see $gen.log" >&2; exit 1; }
    ref=$models/reference/tflite-micro/$model
    i=0
    for rt in "$@"; do
        i=$((i + 1))
        rt=$(realpath "$rt")
        out=$work/$model.rt$i
        mkdir -p "$out"
        cc -std=c99 -O2 -ffp-contract=off -I"$rt/include" -I"$rt/src" -I"$gen" "$here/tools/bench/host_main.c" \
            "$gen/network.c" "$gen/network_data.c" "$gen/network_data_params.c" "$rt"/src/*.c -lm -o "$out/host"
        # The program's exit codes: 2-4 set-up, 5 a refused layer (say, a library whose kernel wants
        # another scratch size than the generated code gives).
        rc=0
        valgrind --tool=callgrind --error-exitcode=0 --toggle-collect=network_run --callgrind-out-file="$out/cg.out" \
            "$out/host" "$ref/s1.in0.bin" > "$out/output.txt" 2> "$out/cg.log" || rc=$?
        if [ $rc -ne 0 ]; then
            echo "$model $rt: the program failed (exit $rc)${keep:+, see $out/cg.log}"
            continue
        fi
        touch "$out/ran"
        ir=$(sed -n 's/^summary: //p' "$out/cg.out")
        agree=$(/usr/bin/python3 - "$out/output.txt" "$ref/s1.out0.bin" "$model" <<'EOF'
import sys, numpy as np
got = bytes.fromhex(open(sys.argv[1]).read().strip())
want = open(sys.argv[2], "rb").read()
if sys.argv[3].endswith("int8"):
    print("outputs=" + ("equal" if got == want else "DIFFERENT"))
else:
    a, b = np.frombuffer(got, dtype=np.float32), np.frombuffer(want, dtype=np.float32)
    print("max_abs_diff=%.3g" % np.abs(a - b).max() if a.size == b.size else "outputs=DIFFERENT")
EOF
)
        same=
        [ $i -gt 1 ] && [ -e "$work/$model.rt1/ran" ] && { cmp -s "$out/output.txt" "$work/$model.rt1/output.txt" && same=" same_as_first=yes" || same=" same_as_first=NO"; }
        echo "$model $rt: instructions=$ir $agree$same"
    done
done
