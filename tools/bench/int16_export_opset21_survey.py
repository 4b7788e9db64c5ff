#!/usr/bin/python3
"""How `export-onnx` writes the int16 QDQ models of make_int16_opset21_models.py (GridSample, DFT and
reductions, whose operator-set-21 form differs from earlier sets'): each model exported, the
written operator set and the Clip nodes left, then the export and the original run in ONNX Runtime
on the same seeded inputs and the export's outputs brought to the original's codes (scale 0.0008).

    int16_export_opset21_survey.py --corvane build/corvane [--keep DIR]

Prints one row a model (operator set, Clips, codes equal / all) and the totals.
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import onnx

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "..", "reference", "onnx_runner.js")
FIXTURES = os.path.join(HERE, "..", "..", "tests", "fixtures", "onnx", "make_int16_opset21_models.py")
OUT_SCALE = 0.0008


def run(model, feeds, out):
    args = ["node", RUNNER, "run", model]
    for name, path in feeds:
        args += ["--input", "%s=%s" % (name, path)]
    subprocess.run(args + ["--output-dir", out], check=True, capture_output=True)
    return np.load(os.path.join(out, "output_0.npy"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvane", required=True)
    ap.add_argument("--keep")
    a = ap.parse_args()
    work = a.keep or tempfile.mkdtemp(prefix="int16_opset21_")
    rng = np.random.default_rng(21)
    totals = [0, 0]
    try:
        models = os.path.join(work, "models")
        os.makedirs(models, exist_ok=True)
        subprocess.run(["/usr/bin/python3", FIXTURES, models], check=True)
        for path in sorted(glob.glob(os.path.join(models, "*.onnx"))):
            name = os.path.basename(path)[:-5]
            out = os.path.join(work, name)
            shutil.rmtree(out, ignore_errors=True)
            r = subprocess.run([a.corvane, "export-onnx", "--target", "pelmof4", "-m", path, "-o", out],
                               capture_output=True, text=True)
            if r.returncode:
                print("%s\texport failed" % name)
                continue
            exported = glob.glob(os.path.join(out, "*.onnx"))[0]
            m = onnx.load(exported)
            opset = [o.version for o in m.opset_import if o.domain in ("", "ai.onnx")][0]
            clips = sum(n.op_type == "Clip" for n in m.graph.node)
            original = onnx.load(path)
            feeds_o, feeds_e = [], []
            for k, gi in enumerate(original.graph.input):
                dims = [d.dim_value for d in gi.type.tensor_type.shape.dim]
                x = rng.uniform(-1.0, 1.0, dims).astype(np.float32)
                f = os.path.join(out, "in%d.npy" % k)
                np.save(f, x)
                feeds_o.append((gi.name, f))
                feeds_e.append((m.graph.input[k].name, f))
            want = run(path, feeds_o, os.path.join(out, "original"))
            got = run(exported, feeds_e, os.path.join(out, "export")).reshape(want.shape)
            same = int((np.round(got / OUT_SCALE) == np.round(want / OUT_SCALE)).sum())
            exact = int((got == want).sum())
            totals[0] += same
            totals[1] += want.size
            print("%s\topset %d\tClip %d\tcodes equal %d/%d\tvalues equal %d/%d" %
                  (name, opset, clips, same, want.size, exact, want.size))
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    print("codes equal: %d / %d" % tuple(totals))
    return 0


if __name__ == "__main__":
    sys.exit(main())
