#!/usr/bin/python3
"""How close `export-onnx` of the shared int8 TFLite models comes to TensorFlow Lite Micro's codes
in ONNX Runtime: each model exported, each reference input fed as its real values
((code - zero point) x scale), each real output quantised with the output's scale and zero point
(rounded half away from zero, saturated) and compared with the reference codes.

    int8_export_tflm_survey.py --corvane build/corvane [--shared /work/shared] [--keep DIR]

Prints one row a model and output (byte-equal elements / all, largest code difference) and the
totals: outputs byte-equal as a whole, and elements byte-equal.
"""

import argparse
import csv
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "..", "reference", "onnx_runner.js")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvane", required=True)
    ap.add_argument("--shared", default=os.environ.get("CORVANE_SHARED", "/work/shared"))
    ap.add_argument("--keep")
    a = ap.parse_args()
    ref = os.path.join(a.shared, "models", "reference")
    rows = list(csv.DictReader(open(os.path.join(ref, "MANIFEST.tsv")), delimiter="\t"))
    models = sorted({r["model"] for r in rows if r["dtype"] in ("int8", "uint8")})
    work = a.keep or tempfile.mkdtemp(prefix="int8_export_")
    whole = [0, 0]
    elements = [0, 0]
    try:
        for m in models:
            out = os.path.join(work, m.replace("/", "_"))
            shutil.rmtree(out, ignore_errors=True)
            r = subprocess.run([a.corvane, "export-onnx", "--target", "pelmof4", "-m",
                                os.path.join(a.shared, "models", "tflite", m), "-o", out],
                               capture_output=True, text=True)
            if r.returncode:
                last = (r.stdout + r.stderr).strip().splitlines()[-1:]
                print("%s\texport failed: %s" % (m, last[0] if last else r.returncode))
                continue
            onnx = glob.glob(os.path.join(out, "*.onnx"))[0]
            info = json.loads(subprocess.run(["node", RUNNER, "info", onnx], capture_output=True, text=True).stdout)
            mine = [x for x in rows if x["model"] == m]
            for seed in sorted({x["seed"] for x in mine}):
                ins = sorted([x for x in mine if x["seed"] == seed and x["direction"] == "in"], key=lambda x: int(x["index"]))
                outs = sorted([x for x in mine if x["seed"] == seed and x["direction"] == "out"],
                              key=lambda x: int(x["index"]))
                run_dir = os.path.join(out, "s" + seed)
                os.makedirs(run_dir, exist_ok=True)
                args = ["node", RUNNER, "run", onnx]
                for k, x in enumerate(ins):
                    codes = np.fromfile(os.path.join(ref, x["file"]), dtype=x["dtype"]).astype(np.float64)
                    scale, zero = float(x["scale"]), float(x["zero_point"])
                    real = (codes - zero) * scale if scale else codes
                    given = info["inputs"][k]
                    f = os.path.join(run_dir, "in%d.npy" % k)
                    np.save(f, real.astype(np.float32).reshape(given["shape"]))
                    args += ["--input", "%s=%s" % (given["name"], f)]
                args += ["--output-dir", run_dir]
                ran = subprocess.run(args, capture_output=True, text=True)
                if ran.returncode:
                    print("%s\tseed %s\tONNX Runtime failed: %s" % (m, seed, ran.stderr.strip()[-200:]))
                    continue
                for k, x in enumerate(outs):
                    want = np.fromfile(os.path.join(ref, x["file"]), dtype=x["dtype"]).astype(np.int64)
                    got = np.load(os.path.join(run_dir, "output_%d.npy" % k)).astype(np.float64).reshape(-1)
                    scale, zero = float(x["scale"]), int(x["zero_point"])
                    info_t = np.iinfo(np.dtype(x["dtype"]))
                    v = got / scale
                    codes = np.clip(np.sign(v) * np.floor(np.abs(v) + 0.5) + zero, info_t.min, info_t.max).astype(np.int64)
                    same = int((codes == want).sum())
                    elements[0] += same
                    elements[1] += want.size
                    whole[0] += int(same == want.size)
                    whole[1] += 1
                    print("%s\tseed %s\tout %d\t%d/%d byte-equal\tmax |code diff| %d" %
                          (m, seed, k, same, want.size, int(np.abs(codes - want).max())))
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    print("outputs byte-equal: %d / %d; elements byte-equal: %d / %d (%.1f%%)" %
          (whole[0], whole[1], elements[0], elements[1], 100.0 * elements[0] / max(elements[1], 1)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
