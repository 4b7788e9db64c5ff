#!/usr/bin/env bash
# Instructions per inference on the emulated Cortex-M4 of ONNX int8 convolutional networks, for
# one or more corvane programs (say before and after a change). The networks: the QDQ twins of the
# shared int8 TFLite models (tflite_int8_to_qdq_onnx.py: the same codes and scales, channel
# first) and the small int8 convolutions of tests/fixtures/onnx/make_int8_conv_tie_models.py (one
# of each body: padded 3x3, depthwise, stride 2 + Relu, 1x1, + MaxPool, grouped with and without a
# MaxPool); with --uint8-weights
# instead the uint8 convolutions of tests/fixtures/onnx/make_uint8_weight_conv_models.py (weights
# with a zero point, one or one per channel: plain, depthwise, dilated, grouped). Each goes through
# `corvane validate --target pelmof4 --mode target`: the generated C built as a user builds it
# (arm-none-eabi-gcc -O2 with the shipped Cortex-M4 archive) and run on qemu's mps2-an386 with
# -icount shift=0; its outputs are compared with ONNX Runtime's in output steps
# (compare_outputs.py: steps_reference=0 is every code equal). One line per program and model:
# instructions, the convolution kernels called, the output steps.
#
#   tools/bench/onnx_int8_m4_instructions.sh [--models DIR] [--keep DIR] [--only NAME] [--uint8-weights] CORVANE [CORVANE...]
#
# A measurement, not a test; it needs flatc, /usr/bin/python3 with onnx and numpy,
# arm-none-eabi-gcc, qemu-system-arm and tools/reference/node_modules.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
models=${CORVANE_SHARED:-$here/../shared}/models
keep=
only=
uint8_weights=
while [ $# -gt 0 ]; do
    case $1 in
        --models) models=$2; shift 2 ;;
        --keep) keep=$2; shift 2 ;;
        --only) only=$2; shift 2 ;;
        --uint8-weights) uint8_weights=1; shift ;;
        -*) echo "unknown argument: $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--models DIR] [--keep DIR] [--only NAME] [--uint8-weights] CORVANE [CORVANE...]" >&2; exit 2; }
for p in flatc arm-none-eabi-gcc qemu-system-arm; do command -v $p > /dev/null || { echo "no $p" >&2; exit 2; }; done
work=${keep:-$(mktemp -d)}
mkdir -p "$work/models"
[ -n "$keep" ] || trap 'rm -rf "$work"' EXIT

declare -A step
if [ -n "$uint8_weights" ]; then
    /usr/bin/python3 "$here/tests/fixtures/onnx/make_uint8_weight_conv_models.py" "$work/models" > /dev/null
    # One output step: the fixture's output range (-2.5, 6.0) over 255 codes.
    for f in "$work"/models/u8w_*.onnx; do m=$(basename "$f" .onnx); step[$m]=0.033333335; done
else
    for m in cifar10_q vww96_q mnist_dw_q mnist_valid_q; do
        src=$models/tflite/tinymaix/$m.tflite
        [ -f "$src" ] || { echo "skipped $m: no $src" >&2; continue; }
        s=$(/usr/bin/python3 "$here/tools/bench/tflite_int8_to_qdq_onnx.py" "$src" "$work/models/${m}_qdq.onnx")
        step[${m}_qdq]=${s#step=}
    done
    /usr/bin/python3 "$here/tests/fixtures/onnx/make_int8_conv_tie_models.py" "$work/models" > /dev/null
    for m in i8t_tensor i8t_channel i8t_dw_channel i8t_stride_relu i8t_pointwise i8t_maxpool i8t_group2_channel \
        i8t_group3_tensor i8t_group2_maxpool i8t_group3_relu_maxpool; do step[$m]=0.5; done
fi

printf '%-22s %-14s %14s  %-24s %s\n' model program instructions steps_vs_onnxruntime kernels
i=0
for corvane in "$@"; do
    i=$((i + 1))
    corvane=$(realpath "$corvane")
    for m in $(printf '%s\n' "${!step[@]}" | sort); do
        [ -z "$only" ] || [[ $m == *$only* ]] || continue
        out=$work/run$i/$m
        rm -rf "$out"
        mkdir -p "$out"
        if ! (cd "$out" && "$corvane" validate -m "$work/models/$m.onnx" --target pelmof4 --mode target -o o -w w \
            > log.txt 2>&1); then
            printf '%-22s %-14s %14s  see %s\n' "$m" "#$i" failed "$out/log.txt"
            continue
        fi
        n=$(sed -n 's/.*, \([0-9]*\) instructions per inference (qemu.*/\1/p' "$out/o/network_validate_report.txt" | head -1)
        steps=$(/usr/bin/python3 "$here/tests/fixtures/onnx/compare_outputs.py" --step "${step[$m]}" \
            "$out/o/network_val_io.npz" 2>&1 | sed -n 's/.*steps_reference=\([0-9]*\) (\([0-9]*\) one step off).*/\1 (\2 off)/p' | head -1)
        kernels=$(cat "$out"/o/network*.c | grep -o 'forward_[a-z0-9_]*\(conv2d\|dw\|pw\)[A-Za-z0-9_]*' | sort | uniq -c |
            awk '{printf "%s%sx%s", (NR > 1 ? " " : ""), $1, $2}')
        printf '%-22s %-14s %14s  %-24s %s\n' "$m" "#$i" "${n:-?}" "${steps:-?}" "$kernels"
    done
done
