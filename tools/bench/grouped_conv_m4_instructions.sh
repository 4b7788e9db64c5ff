#!/usr/bin/env bash
# Instructions per inference on the emulated Cortex-M4 of grouped int8 TFLite convolutions
# (tests/e2e/generate/grouped_conv_models.py, written with flatc), for one or more corvane programs
# (say before and after a change). Each goes through `corvane validate --target pelmof4 --mode
# target` on its input against TensorFlow Lite Micro's reference outputs for it (max_lsb=0: every
# code equal). One line per program and model: instructions, max_lsb, the convolution kernels.
#
#   tools/bench/grouped_conv_m4_instructions.sh [--keep DIR] [--cases FILE] [-O OBJECTIVE] CORVANE [CORVANE...]
#
# --cases: the script's cases (JSON, as grouped_conv_models.py reads them) in place of the four
# below; -O: generate's optimisation objective (ram merges a pool into a depthwise convolution).
#
# A measurement, not a test; it needs flatc, /usr/bin/python3 with numpy, arm-none-eabi-gcc,
# qemu-system-arm and the shared TFLite Micro runner.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
shared=${CORVANE_SHARED:-$here/../shared}
runner=$shared/tools/tflm-reference/tflm_ref_runner
keep= cases= objective=()
while [ $# -ge 2 ]; do
    case $1 in
        --keep) keep=$2; shift 2 ;;
        --cases) cases=$(realpath "$2"); shift 2 ;;
        -O) objective=(-O "$2"); shift 2 ;;
        *) break ;;
    esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--keep DIR] [--cases FILE] [-O OBJECTIVE] CORVANE [CORVANE...]" >&2; exit 2; }
for p in flatc arm-none-eabi-gcc qemu-system-arm "$runner"; do command -v "$p" > /dev/null || { echo "no $p" >&2; exit 2; }; done
work=${keep:-$(mktemp -d)}
mkdir -p "$work/models"
[ -n "$keep" ] || trap 'rm -rf "$work"' EXIT

cat > "$work/cases.json" << 'EOF'
[{"name":"g2_deep_same","input":[1,12,12,32],"filters":32,"groups":2,"filter":[3,3],"stride":[1,1],"padding":"SAME","bias":true,"per_channel":true,"seed":1},
 {"name":"g4_pointwise","input":[1,12,12,32],"filters":32,"groups":4,"filter":[1,1],"stride":[1,1],"padding":"VALID","bias":true,"per_channel":true,"seed":2},
 {"name":"g3_stride2_relu","input":[1,15,15,12],"filters":12,"groups":3,"filter":[3,3],"stride":[2,2],"padding":"SAME","bias":true,"activation":"RELU","per_channel":true,"seed":3},
 {"name":"g2_relu_maxpool","input":[1,12,12,16],"filters":16,"groups":2,"filter":[3,3],"stride":[1,1],"padding":"SAME","bias":true,"activation":"RELU","per_channel":true,"pool":{"op":"MAX","filter":2,"stride":2},"seed":4}]
EOF
[ -z "$cases" ] || cp "$cases" "$work/cases.json"
/usr/bin/python3 "$here/tests/e2e/generate/grouped_conv_models.py" "$work/cases.json" "$work/models" > "$work/shapes.txt"
schema=$here/src/formats/tflite/tflite_model.fbs
while read -r m shape; do
    flatc -b -o "$work/models" "$schema" "$work/models/$m.json"
    "$runner" "$work/models/$m.tflite" --inputs "$work/models/$m.in.bin" 2> /dev/null | head -1 > "$work/models/$m.ref.hex"
    in_shape=$(/usr/bin/python3 -c "import json; print(tuple(json.load(open('$work/cases.json'))[[c['name'] for c in json.load(open('$work/cases.json'))].index('$m')]['input']))")
    /usr/bin/python3 -c "import numpy as np
np.save('$work/models/$m.in.npy', np.fromfile('$work/models/$m.in.bin', np.int8).reshape($in_shape))
np.save('$work/models/$m.out.npy', np.frombuffer(bytes.fromhex(open('$work/models/$m.ref.hex').read().strip()), np.int8).reshape(tuple($shape)))"
done < "$work/shapes.txt"

printf '%-18s %-6s %14s  %-10s %s\n' model program instructions max_lsb kernels
i=0
for corvane in "$@"; do
    i=$((i + 1))
    corvane=$(realpath "$corvane")
    while read -r m shape; do
        out=$work/run$i/$m
        rm -rf "$out"
        mkdir -p "$out"
        if ! (cd "$out" && "$corvane" validate -m "$work/models/$m.tflite" --target pelmof4 --mode target "${objective[@]}" -o o -w w \
            --valinput "$work/models/$m.in.npy" --valoutput "$work/models/$m.out.npy" > log.txt 2>&1); then
            printf '%-18s %-6s %14s  see %s\n' "$m" "#$i" failed "$out/log.txt"
            continue
        fi
        n=$(sed -n 's/.*, \([0-9]*\) instructions per inference (qemu.*/\1/p' "$out/o/network_validate_report.txt" | head -1)
        lsb=$(sed -n '/Accuracy report #1 for the generated target C-model/,$p' "$out/log.txt" | grep -o 'max_lsb=[0-9]*' | head -1)
        kernels=$(cat "$out"/o/network*.c | grep -o 'forward_[a-z0-9_]*\(conv2d\|dw\|pw\)[A-Za-z0-9_]*' | sort | uniq -c |
            awk '{printf "%s%sx%s", (NR > 1 ? " " : ""), $1, $2}')
        printf '%-18s %-6s %14s  %-10s %s\n' "$m" "#$i" "${n:-?}" "${lsb:-?}" "$kernels"
    done < "$work/shapes.txt"
done
