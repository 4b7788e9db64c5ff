#!/usr/bin/python3
"""The option sets of options_sweep.py that validate, on the shared TFLite models that have TensorFlow
Lite Micro's reference data (models/reference, int16/reference): `validate --mode host` fed the
reference's inputs (-vi) and outputs (-vo). options_sweep's own validations take up to one code off
the tool's reference; here each output of the host C model must hold the framework's codes exactly
(max_lsb 0 and rmse 0) or, for a float output, an l2r below 1e-5. One line per model and set:
ok, WRONG (which output, how far), lossy (a float output of compressed weights, -c, within
validate's l2r bound of 0.01) or STOP (the error that ended the run).

    CORVANE_SHARED=/work/shared /usr/bin/python3 tools/bench/options_exact.py [--corvane build/corvane]
        [--sets NAME,...] [--models SUBSTRING,...] [--jobs 1]
"""
import argparse
import concurrent.futures as cf
import csv
import os
import re
import shutil
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import options_sweep as osw  # noqa: E402

DT = {"int8": np.int8, "uint8": np.uint8, "int16": np.int16, "int32": np.int32, "float32": np.float32}
# A few models of each folder: the glow-ops and seanet folders hold many one-operator models.
GLOW = ("glow-ops/conv2d_same.tflite", "glow-ops/split.tflite")
SEANET = ("seanet/conv0.tflite", "seanet/add4.tflite", "seanet/conv8.tflite")


def reference_models(shared):
    models = []
    for man, root, folder in ((os.path.join(shared, "models", "reference", "MANIFEST.tsv"),
                               os.path.join(shared, "models", "reference"), os.path.join(shared, "models", "tflite")),
                              (os.path.join(shared, "int16", "reference", "MANIFEST.tsv"),
                               os.path.join(shared, "int16", "reference"), os.path.join(shared, "int16"))):
        if not os.path.exists(man):
            continue
        rows = list(csv.DictReader(open(man), delimiter="\t"))
        for m in sorted({r["model"] for r in rows}):
            if (m.startswith("glow-ops/") and m not in GLOW) or (m.startswith("seanet/") and m not in SEANET):
                continue
            rs = [r for r in rows if r["model"] == m and r["seed"] in ("1", "2", "3")]
            dtype = rs[0]["dtype"]
            kind = "float" if dtype == "float32" else ("int16" if dtype == "int16" else "int8")
            models.append((m, os.path.join(folder, m), kind, root, rs))
    return models


def stacked(root, rs, side, work):
    files = []
    for k in sorted({int(r["index"]) for r in rs if r["direction"] == side}):
        arrays = []
        for r in sorted((r for r in rs if r["direction"] == side and int(r["index"]) == k), key=lambda r: r["seed"]):
            shape = [int(x) for x in r["shape"].split(",")] if r["shape"] else []
            arrays.append(np.fromfile(os.path.join(root, r["file"]), DT[r["dtype"]]).reshape(shape))
        a = np.concatenate(arrays) if arrays[0].ndim else np.stack(arrays)
        f = os.path.join(work, f"{side}{k}.npy")
        np.save(f, a)
        files.append(f)
    return files


def host_rows(text):
    """{output number: {column: value}} of the host C model's rows in the evaluation summary (the
    columns differ for integer and float outputs)."""
    rows, header = {}, None
    for line in text.splitlines():
        if line.strip().startswith("Output ") and "tensor" in line:
            header = line.split()[1:]
            continue
        m = re.match(r"\s*host c-model #(\d+)\s+(.*)", line)
        if m and header and m.group(1) not in rows:
            rows[m.group(1)] = dict(zip(header, m.group(2).split()))
    return rows


def job(corvane, tmp, model, set_):
    m, path, kind, root, rs = model
    name, opts, kinds, _, _ = set_
    if kind not in kinds:
        return None
    work = tempfile.mkdtemp(dir=tmp)
    try:
        ins, outs = stacked(root, rs, "in", work), stacked(root, rs, "out", work)
        o = osw.resolve(list(opts), work, path)
        o = [x if not x.startswith("@out/") else os.path.join(work, x[len("@out/"):]) for x in o]
        cmd = [corvane, "validate"] + ([] if "--target" in o else ["--target", "pelmof4"])
        cmd += ["-m", path, "-w", os.path.join(work, "ws")] + o
        if "-o" not in o:
            cmd += ["-o", os.path.join(work, "out")]
        cmd += ["-vi"] + ins + ["-vo"] + outs + ["--mode", "host"]
        rc, text = osw.run(cmd, work, timeout=1200)
        rows = host_rows(text)
        if not rows:
            return (m, name, "STOP", osw.first_error(text))
        bad, lossy = [], []
        for k, r in rows.items():
            if "max_lsb" in r:
                if r["max_lsb"] != "0" or float(r["rmse"]) != 0:
                    bad.append(f"#{k} max_lsb {r['max_lsb']} rmse {r['rmse']}")
            elif float(r.get("l2r", "nan")) > 1e-5 or not float(r.get("l2r", "nan")) >= 0:
                # Float weights compressed (-c) are approximated by design: counted apart while
                # within validate's own bound.
                (lossy if "-c" in opts and float(r.get("l2r", "nan")) <= 0.01 else bad).append(f"#{k} l2r {r.get('l2r')}")
        tail = "" if rc == 0 else f" [rc {rc}] {osw.first_error(text)}"
        return (m, name, "WRONG" if bad else ("lossy" if lossy else "ok"), "; ".join(bad + lossy) + tail)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--corvane", default=os.path.join(osw.ROOT, "build", "corvane"))
    p.add_argument("--shared", default=os.environ.get("CORVANE_SHARED", os.path.join(osw.ROOT, "..", "shared")))
    p.add_argument("--sets", help="comma-separated option set names (default: every one that validates)")
    p.add_argument("--models", help="comma-separated substrings of model paths (default: all)")
    p.add_argument("--jobs", type=int, default=1)
    args = p.parse_args()
    corvane = os.path.abspath(args.corvane)
    if not os.path.isfile(corvane):
        sys.exit(f"no corvane program at {corvane}")
    models = reference_models(args.shared)
    if not models:
        sys.exit(f"no reference data under {args.shared}")
    if args.models:
        models = [x for x in models if any(w in x[0] for w in args.models.split(","))]
    sets = [s for s in osw.SETS if s[3] and not any(o.startswith("@vi:") for o in s[1])]
    if args.sets:
        wanted = args.sets.split(",")
        sets = [s for s in sets if s[0] in wanted]
    tmp = tempfile.mkdtemp(prefix="options_exact_")
    counts = {}
    try:
        jobs = [(mm, s) for s in sets for mm in models]
        with cf.ThreadPoolExecutor(args.jobs) as ex:
            for r in ex.map(lambda j: job(corvane, tmp, *j), jobs):
                if r:
                    counts[r[2]] = counts.get(r[2], 0) + 1
                    print("\t".join(r), flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("summary: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
    return 1 if counts.get("WRONG") else 0


if __name__ == "__main__":
    sys.exit(main())
