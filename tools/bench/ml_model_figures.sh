#!/usr/bin/env bash
# Figures of the ONNX-ML tree-ensemble models: MACC (the analyze report), weight bytes at
# compression "none" and "lossless", the largest difference from ONNX Runtime (and from
# scikit-learn where the model has its outputs) of the host validation, and the instructions of
# one inference: the validation program that `validate --mode host` builds, run under callgrind,
# counting network_run only, over the samples, divided by their count.
#
#   tools/bench/ml_model_figures.sh CORVANE [MODEL.onnx...]
#
# Without models: the fixtures of tests/fixtures/onnx/ml and the shared random forest. A
# measurement, not a test; it needs valgrind and /usr/bin/python3 with numpy.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
corvane=$(realpath "$1")
shift
models=("$@")
if [ ${#models[@]} -eq 0 ]; then
    models=("$here"/tests/fixtures/onnx/ml/*.onnx)
    shared="$here/../shared/models/onnx/onnx2c/simple_networks/treeensembleclassifier.onnx"
    [ -f "$shared" ] && models+=("$shared")
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf "%-26s %8s %10s %10s %12s %12s %14s\n" model macc w_none w_lossless worst_ort worst_skl instr/inference
for m in "${models[@]}"; do
    n=$(basename "$m" .onnx)
    d=$(dirname "$m")
    inputs=()
    if [ -f "$d/$n.input.npy" ]; then inputs=(--valinput "$d/$n.input.npy"); else inputs=(--range 0 8 -b 200); fi
    "$corvane" analyze --target pelmoh7 -m "$m" -o "$work/$n/a" -w "$work/$n/aw" > /dev/null 2>&1
    macc=$(grep -m1 -o "macc=[0-9,]*" "$work/$n/a/network_analyze_report.txt" | cut -d= -f2)
    for c in none lossless; do
        "$corvane" validate --target pelmoh7 -m "$m" --mode host -c $c -o "$work/$n/$c" -w "$work/$n/w$c" "${inputs[@]}" \
            > "$work/$n/$c.log" 2>&1
        grep -m1 "^weights size" "$work/$n/$c/network_validate_report.txt" | awk '{print $4}' > "$work/$n/$c.w"
    done
    skl=()
    [ -f "$d/$n.sklearn.npz" ] && skl=("$d/$n.sklearn.npz")
    worst=$(/usr/bin/python3 "$here/tests/fixtures/onnx/check_ml_outputs.py" "$work/$n/lossless/network_val_io.npz" \
        "${skl[@]}" | head -1)
    samples=$(/usr/bin/python3 -c "import numpy as np,sys; print(np.load(sys.argv[1])['m_inputs_1'].shape[0])" \
        "$work/$n/lossless/network_val_io.npz")
    valgrind --tool=callgrind --callgrind-out-file="$work/$n/cg" --toggle-collect=network_run \
        "$work/$n/lossless/validation_build/network_val_host" > /dev/null 2>&1
    total=$(grep -m1 "^summary:" "$work/$n/cg" | awk '{print $2}')
    printf "%-26s %8s %10s %10s %12s %12s %14s\n" "$n" "$macc" "$(cat "$work/$n/none.w")" "$(cat "$work/$n/lossless.w")" \
        "$(echo "$worst" | sed 's/.*worst_reference=\([^ ]*\).*/\1/')" "$(echo "$worst" | sed 's/.*worst_sklearn=\([^ ]*\).*/\1/')" \
        "$((total / samples))"
done
