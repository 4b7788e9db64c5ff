#!/usr/bin/python3
"""Why `export-onnx` of the shared int8 TFLite models is a step off TensorFlow Lite Micro: for each
Conv and Gemm of the exported graph, ONNX Runtime's output codes are set against TFLite Micro's
integer requantisation of the same input codes (the accumulator from the int8 codes, the int32
bias, the multiplier as TFLite's QuantizeMultiplier gives it, then its rounding high multiply and
rounding shift). Each element that differs is classed by the exact real value of its accumulator:

  tie           the value is exactly half a step (the two sides round ties apart)
  double-round  TFLite Micro's result is not the value's nearest code (its two roundings)
  ort-off       ONNX Runtime's result is not the value's nearest code (float accumulation)

    int8_export_rounding_survey.py --corvane build/corvane [--shared /work/shared] [--models a,b]

Needs torch (exact float64 convolutions of the codes) and node with tools/reference.
"""

import argparse
import csv
import glob
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
from fractions import Fraction

import numpy as np
import onnx
import torch
from onnx import helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "..", "reference", "onnx_runner.js")


def quantize_multiplier(m):
    q, shift = math.frexp(m)
    fixed = int(math.floor(q * (1 << 31) + 0.5))
    if fixed == 1 << 31:
        fixed //= 2
        shift += 1
    return fixed, shift


def high_mul(a, b):
    ab = a * b
    v = ab + ((1 << 30) if ab >= 0 else 1 - (1 << 30))
    return (abs(v) >> 31) * (1 if v >= 0 else -1)


def shift_round(x, e):
    mask = (1 << e) - 1
    return (x >> e) + (1 if (x & mask) > (mask >> 1) + (1 if x < 0 else 0) else 0)


def tflm_requantize(acc, fixed, shift):
    left, right = (shift, 0) if shift > 0 else (0, -shift)
    return shift_round(high_mul(acc * (1 << left), fixed), right)


def survey(model, onnx_file, rows, ref, work):
    m = onnx.load(onnx_file)
    init = {i.name: numpy_helper.to_array(i) for i in m.graph.initializer}
    producer = {o: n for n in m.graph.node for o in n.output}
    readers = {}
    for n in m.graph.node:
        for i in n.input:
            readers.setdefault(i, []).append(n)
    for n in m.graph.node:
        if n.op_type == "QuantizeLinear":
            m.graph.output.append(helper.make_tensor_value_info(n.output[0], onnx.TensorProto.INT8, None))
    probe = os.path.join(work, "probe.onnx")
    onnx.save(m, probe)
    info = json.loads(subprocess.run(["node", RUNNER, "info", probe], capture_output=True, text=True).stdout)
    graph_inputs = [i.name for i in m.graph.input]
    kinds = {"tie": 0, "double-round": 0, "ort-off": 0}
    elements = 0
    for seed in sorted({r["seed"] for r in rows}):
        ins = sorted([r for r in rows if r["seed"] == seed and r["direction"] == "in"], key=lambda r: int(r["index"]))
        args = ["node", RUNNER, "run", probe]
        given = {}
        for k, r in enumerate(ins):
            codes = np.fromfile(os.path.join(ref, r["file"]), dtype=r["dtype"]).astype(np.int64)
            shape = info["inputs"][k]["shape"]
            given[info["inputs"][k]["name"]] = (codes.reshape(shape), float(r["scale"]), int(r["zero_point"]))
            f = os.path.join(work, "in%d.npy" % k)
            np.save(f, ((codes - float(r["zero_point"])) * float(r["scale"])).astype(np.float32).reshape(shape))
            args += ["--input", "%s=%s" % (info["inputs"][k]["name"], f)]
        ran = subprocess.run(args + ["--output-dir", work], capture_output=True, text=True)
        if ran.returncode:
            print("%s\tseed %s\tONNX Runtime failed: %s" % (model, seed, ran.stderr.strip()[-200:]))
            continue
        outs = {o.name: np.load(os.path.join(work, "output_%d.npy" % k)) for k, o in enumerate(m.graph.output)}
        for n in m.graph.node:
            if n.op_type not in ("Conv", "Gemm"):
                continue
            src = producer.get(n.input[0])
            wq = producer.get(n.input[1])
            bq = producer.get(n.input[2]) if len(n.input) > 2 else None
            q = [r for r in readers.get(n.output[0], []) if r.op_type == "QuantizeLinear"]
            if not q or wq is None or wq.op_type != "DequantizeLinear":
                continue
            if src is not None and src.op_type == "DequantizeLinear":
                xq = outs[src.input[0]].astype(np.int64)
                sx, zx = float(init[src.input[1]]), int(init[src.input[2]])
            elif n.input[0] in given:
                xq, sx, zx = given[n.input[0]]
            else:
                continue
            w = init[wq.input[0]].astype(np.int64)
            sw = np.atleast_1d(init[wq.input[1]]).astype(np.float32)
            b = init[bq.input[0]].astype(np.int64).reshape(-1) if bq is not None else np.zeros(1, np.int64)
            so, zo = float(init[q[0].input[1]]), int(init[q[0].input[2]])
            got = outs[q[0].output[0]].astype(np.int64).reshape(-1)
            a = {x.name: helper.get_attribute_value(x) for x in n.attribute}
            if n.op_type == "Conv":
                x = torch.tensor((xq - zx).astype(np.float64))
                p = a.get("pads", [0, 0, 0, 0])
                x = torch.nn.functional.pad(x, (p[1], p[3], p[0], p[2]))
                acc = torch.nn.functional.conv2d(x, torch.tensor(w.astype(np.float64)), stride=a["strides"],
                                                 dilation=a["dilations"], groups=a.get("group", 1)).numpy()
                acc = np.rint(acc).astype(np.int64) + b.reshape(1, -1, 1, 1)
            else:
                wm = w.T if a.get("transB", 0) else w
                acc = (xq - zx).reshape(xq.shape[0], -1) @ wm + b.reshape(1, -1)
            channel = np.indices(acc.shape)[1].reshape(-1)
            for i, v in enumerate(acc.reshape(-1)):
                s = float(sw[channel[i]] if sw.size > 1 else sw[0])
                fixed, shift = quantize_multiplier(sx * s / so)
                t = max(-128, min(127, tflm_requantize(int(v), fixed, shift) + zo))
                elements += 1
                if t == int(got[i]):
                    continue
                exact = Fraction(int(v)) * Fraction(sx) * Fraction(s) / Fraction(so) + zo
                nearest = math.floor(exact + Fraction(1, 2))
                kind = ("tie" if exact - math.floor(exact) == Fraction(1, 2)
                        else "double-round" if t != max(-128, min(127, nearest)) else "ort-off")
                kinds[kind] += 1
    print("%s\t%d layer outputs\ttie %d\tdouble-round %d\tort-off %d" %
          (model, elements, kinds["tie"], kinds["double-round"], kinds["ort-off"]))
    return kinds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvane", required=True)
    ap.add_argument("--shared", default=os.environ.get("CORVANE_SHARED", "/work/shared"))
    ap.add_argument("--models", help="comma-separated model paths under tflite/ (default: every int8 one)")
    a = ap.parse_args()
    ref = os.path.join(a.shared, "models", "reference")
    rows = list(csv.DictReader(open(os.path.join(ref, "MANIFEST.tsv")), delimiter="\t"))
    models = sorted({r["model"] for r in rows if r["dtype"] in ("int8", "uint8")})
    if a.models:
        models = [m for m in models if m in a.models.split(",")]
    work = tempfile.mkdtemp(prefix="int8_rounding_")
    total = {"tie": 0, "double-round": 0, "ort-off": 0}
    try:
        for m in models:
            out = os.path.join(work, "export")
            shutil.rmtree(out, ignore_errors=True)
            r = subprocess.run([a.corvane, "export-onnx", "--target", "pelmof4", "-m",
                                os.path.join(a.shared, "models", "tflite", m), "-o", out],
                               capture_output=True, text=True)
            if r.returncode:
                print("%s\texport failed" % m)
                continue
            kinds = survey(m, glob.glob(os.path.join(out, "*.onnx"))[0], [x for x in rows if x["model"] == m], ref, work)
            for k in total:
                total[k] += kinds[k]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("differing layer outputs: tie %d, double-round %d, ort-off %d" %
          (total["tie"], total["double-round"], total["ort-off"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
