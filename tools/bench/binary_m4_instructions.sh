#!/usr/bin/env bash
# Instructions per inference on the emulated Cortex-M4 of the small binary (1-bit) Keras networks
# of tests/fixtures/keras/make_quantized_models.py that come with a numpy reference (larq_bnn,
# larq_bnn_bn, larq_bin_conv, larq_bnn_thr: binary convolutions with float and 1-bit outputs,
# padded with -1, +1 and zeros; qkeras_q8_bin_conv_bn, larq_dorefa8_bin_conv_bn: 8-bit codes in,
# 1-bit out), for one or more corvane programs (say before and after a
# run-time library change: each program's own Cortex-M4 archive is linked). Each goes through
# `corvane validate --target pelmof4 --mode target --no-exec-model` on the script's input against
# its numpy output: the generated C built as a user builds it (arm-none-eabi-gcc -O2 with the
# shipped archive) and run on qemu's mps2-an386 with -icount shift=0. One line per program and
# model: instructions, validate's status, the binary kernels the network calls.
#
#   tools/bench/binary_m4_instructions.sh [--keep DIR] CORVANE [CORVANE...]
#
# A measurement, not a test; it needs /usr/bin/python3 with numpy and h5py, arm-none-eabi-gcc and
# qemu-system-arm.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
keep=
while [ $# -ge 2 ]; do
    case $1 in
        --keep) keep=$2; shift 2 ;;
        *) break ;;
    esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--keep DIR] CORVANE [CORVANE...]" >&2; exit 2; }
for p in arm-none-eabi-gcc qemu-system-arm; do command -v "$p" > /dev/null || { echo "no $p" >&2; exit 2; }; done
work=${keep:-$(mktemp -d)}
mkdir -p "$work/models"
[ -n "$keep" ] || trap 'rm -rf "$work"' EXIT

/usr/bin/python3 "$here/tests/fixtures/keras/make_quantized_models.py" "$work/models" > /dev/null

printf '%-24s %-6s %14s  %-6s %s\n' model program instructions status kernels
i=0
for corvane in "$@"; do
    i=$((i + 1))
    corvane=$(realpath "$corvane")
    for m in larq_bnn larq_bnn_bn larq_bin_conv larq_bnn_thr qkeras_q8_bin_conv_bn larq_dorefa8_bin_conv_bn; do
        out=$work/run$i/$m
        rm -rf "$out"
        mkdir -p "$out"
        status=0
        (cd "$out" && "$corvane" validate -m "$work/models/$m.h5" --target pelmof4 --mode target --no-exec-model -o o -w w \
            -vi "$work/models/${m}_input.npy" -vo "$work/models/${m}_output.npy" > log.txt 2>&1) || status=$?
        n=$(sed -n 's/.*, \([0-9]*\) instructions per inference (qemu.*/\1/p' "$out/o/network_validate_report.txt" 2> /dev/null |
            head -1)
        kernels=$(cat "$out"/o/network*.c 2> /dev/null | grep -o 'forward_[a-z0-9_]*\(is1\|os1\|ws1\)[A-Za-z0-9_]*' | sort | uniq -c |
            awk '{printf "%s%sx%s", (NR > 1 ? " " : ""), $1, $2}')
        printf '%-24s %-6s %14s  %-6s %s\n' "$m" "#$i" "${n:-none}" "$status" "$kernels"
    done
done
