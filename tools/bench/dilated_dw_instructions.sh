#!/usr/bin/env bash
# Instructions of one inference of an int8 dilated depthwise convolution (an atrous layer of a
# segmentation network: 3x3, depth multiplier 1, dilation 2, SAME, per-channel weights) generated
# by one or two corvane programs, say before and after a change. Each generated network is built
# for the host with the run-time library's sources at -O2 and run under callgrind, counting only
# network_run (so start-up and file reading stay out). Prints one line a program: its
# instructions, the kernels the network calls, and the output's digest (equal digests: equal
# outputs).
#
#   tools/bench/dilated_dw_instructions.sh [--size HxWxC] [--keep DIR] CORVANE [CORVANE...]
#
# A measurement, not a test; it needs flatc, cc, valgrind and /usr/bin/python3 with numpy.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
size=48x48x32
keep=
while [ $# -gt 0 ]; do
    case $1 in
        --size) size=$2; shift 2 ;;
        --keep) keep=$2; shift 2 ;;
        -*) echo "unknown argument: $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--size HxWxC] [--keep DIR] CORVANE [CORVANE...]" >&2; exit 2; }
for p in flatc cc valgrind; do command -v $p > /dev/null || { echo "no $p" >&2; exit 2; }; done
work=${keep:-$(mktemp -d)}
mkdir -p "$work"
[ -n "$keep" ] || trap 'rm -rf "$work"' EXIT

IFS=x read -r H W C <<< "$size"
/usr/bin/python3 - "$work" "$H" "$W" "$C" <<'EOF'
import json, sys
import numpy as np
work, H, W, C = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = np.random.default_rng(3)
w = rng.uniform(-1, 1, (1, 3, 3, C))
b = rng.uniform(-1, 1, C)
ws = np.abs(w).reshape(-1, C).max(0) / 127
buffers = [{}]
def buf(a):
    buffers.append({"data": list(np.ascontiguousarray(a).tobytes())})
    return len(buffers) - 1
def q(s, z):
    return {"scale": [float(v) for v in np.atleast_1d(s)], "zero_point": [int(v) for v in np.atleast_1d(z)]}
tensors = [
    {"name": "x", "shape": [1, H, W, C], "type": "INT8", "quantization": q(0.05, -3)},
    {"name": "w", "shape": [1, 3, 3, C], "type": "INT8", "buffer": buf(np.round(w / ws).astype(np.int8)),
     "quantization": dict(q(ws, [0] * C), quantized_dimension=3)},
    {"name": "b", "shape": [C], "type": "INT32", "buffer": buf(np.round(b / (0.05 * ws)).astype(np.int32)),
     "quantization": q(0.05 * ws, [0] * C)},
    {"name": "y", "shape": [1, H, W, C], "type": "INT8", "quantization": q(0.1, 2)},
]
op = {"opcode_index": 0, "inputs": [0, 1, 2], "outputs": [3], "builtin_options_type": "DepthwiseConv2DOptions",
      "builtin_options": {"padding": "SAME", "stride_w": 1, "stride_h": 1, "depth_multiplier": 1,
                          "dilation_w_factor": 2, "dilation_h_factor": 2}}
model = {"version": 3, "operator_codes": [{"deprecated_builtin_code": 4, "builtin_code": "DEPTHWISE_CONV_2D"}],
         "subgraphs": [{"tensors": tensors, "inputs": [0], "outputs": [3], "operators": [op]}], "buffers": buffers}
json.dump(model, open(work + "/atrous.json", "w"))
np.arange(H * W * C).astype(np.uint8).tofile(work + "/atrous.in0.bin")
EOF
flatc -b -o "$work" "$here/src/formats/tflite/tflite_model.fbs" "$work/atrous.json"


i=0
for corvane in "$@"; do
    i=$((i + 1))
    corvane=$(realpath "$corvane")
    out=$work/run$i
    rm -rf "$out"
    (cd "$work" && "$corvane" generate -m atrous.tflite --target pelmoh7 -o "$out" --c-api legacy > "$out.log" 2>&1) ||
        { echo "$corvane: generate failed, see $out.log" >&2; exit 1; }
    cc -std=c99 -O2 -ffp-contract=off -I"$here/runtime/include" -I"$here/runtime/src" -I"$out" "$here/tools/bench/host_main.c" \
        "$out/network.c" "$out/network_data.c" "$out/network_data_params.c" "$here"/runtime/src/*.c -lm -o "$out/host"
    valgrind --tool=callgrind --toggle-collect=network_run --callgrind-out-file="$out/cg.out" "$out/host" \
        "$work/atrous.in0.bin" > "$out/output.txt" 2> "$out/cg.log"
    ir=$(sed -n 's/^summary: //p' "$out/cg.out")
    kernels=$(grep -o '\.forward = [a-z0-9_]*' "$out/network.c" | sed 's/.forward = //' | tr '\n' ' ')
    echo "$corvane: instructions=$ir kernels=${kernels% } output_md5=$(md5sum < "$out/output.txt" | cut -c1-12)"
done
