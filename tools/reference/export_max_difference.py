#!/usr/bin/python3
"""Exports each ONNX model with `corvane export-onnx`, runs the original and the export on ONNX
Runtime (onnx_runner.js beside this script) on the same seeded inputs and prints, per model, the
output sizes of both, the largest absolute difference and the export's operators; a failed export
prints its error line.

    export_max_difference.py CORVANE MODEL.onnx [MODEL.onnx ...]
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import onnx

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "onnx_runner.js")


def dims(value_info):
    return [d.dim_value for d in value_info.type.tensor_type.shape.dim]


def run(model, feeds, work, tag):
    args = ["node", RUNNER, "run", model]
    for name, x in feeds:
        path = os.path.join(work, "%s_%d.npy" % (tag, len(args)))
        np.save(path, x)
        args += ["--input", "%s=%s" % (name, path)]
    out = os.path.join(work, tag)
    subprocess.run(args + ["--output-dir", out], check=True, capture_output=True)
    return out


def compare(corvane, model, work):
    name = os.path.splitext(os.path.basename(model))[0]
    out_dir = os.path.join(work, name)
    done = subprocess.run([corvane, "export-onnx", "-m", model, "--target", "pelmoh7", "-o", out_dir],
                          capture_output=True, text=True)
    if done.returncode != 0:
        said = [l for l in (done.stdout + done.stderr).splitlines() if "ERROR" in l or "NOT IMPLEMENTED" in l]
        return "%s: export failed: %s" % (name, said[0] if said else done.returncode)
    exported = os.path.join(out_dir, name + "_OE_3.3.1.onnx")
    original, export = onnx.load(model), onnx.load(exported)
    rng = np.random.default_rng(7)
    feeds0, feeds1 = [], []
    for gi, ge in zip(original.graph.input, export.graph.input):
        if gi.type.tensor_type.elem_type in (onnx.TensorProto.INT64, onnx.TensorProto.INT32):
            # Indices: small enough to address any table or axis of a few rows.
            x = rng.integers(0, 3, dims(gi)).astype(np.int64 if gi.type.tensor_type.elem_type == onnx.TensorProto.INT64 else np.int32)
        else:
            x = rng.uniform(-1, 1, dims(gi)).astype(np.float32)
        feeds0.append((gi.name, x))
        # The export may hold indices at another integer width.
        if ge.type.tensor_type.elem_type in (onnx.TensorProto.INT64, onnx.TensorProto.INT32):
            feeds1.append((ge.name, x.reshape(dims(ge)).astype(
                np.int64 if ge.type.tensor_type.elem_type == onnx.TensorProto.INT64 else np.int32)))
        else:
            feeds1.append((ge.name, x.reshape(dims(ge))))
    got0 = run(model, feeds0, out_dir, "original")
    got1 = run(exported, feeds1, out_dir, "export")
    parts = []
    # The runner writes output_<k>.npy in output order.
    for k in range(len(original.graph.output)):
        a = np.load(os.path.join(got0, "output_%d.npy" % k))
        b = np.load(os.path.join(got1, "output_%d.npy" % k))
        diff = float(np.abs(a - b.reshape(a.shape)).max()) if a.size == b.size else "sizes differ"
        parts.append("%s vs %s max difference %s" % (list(a.shape), list(b.shape), diff))
    ops = ",".join(n.op_type for n in export.graph.node)
    return "%s: %s; ops %s" % (name, "; ".join(parts), ops)


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as work:
        for model in argv[2:]:
            print(compare(argv[1], model, work), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
