#!/usr/bin/python3
"""Exports each ONNX model whose graph input or output has a first axis above one with
`corvane export-onnx` and compares the export's interface with the original's: each input's name,
sizes and element type, each output's sizes and element type, and the outputs' sizes and values
when ONNX Runtime (onnx_runner.js beside this script) runs both on the same seeded inputs (integer
inputs zeros). One line per model: OK, BAD and what differs, or STOP and the export's message.

    export_interface_survey.py CORVANE OUT_DIR MODEL.onnx [MODEL.onnx ...]
"""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
import numpy as np
import onnx

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "onnx_runner.js")
NP = {1: np.float32, 6: np.int32, 7: np.int64, 9: np.bool_, 2: np.uint8, 3: np.int8, 11: np.float64}


def dims(vi):
    return [d.dim_value if d.HasField("dim_value") else -1 for d in vi.type.tensor_type.shape.dim]


def etype(vi):
    return vi.type.tensor_type.elem_type


def real_inputs(m):
    inits = {t.name for t in m.graph.initializer}
    return [i for i in m.graph.input if i.name not in inits]


def run(model, feeds, work, tag):
    args = ["node", RUNNER, "run", model]
    for k, (name, x) in enumerate(feeds):
        path = os.path.join(work, "%s_%d.npy" % (tag, k))
        np.save(path, x)
        args += ["--input", "%s=%s" % (name, path)]
    out = os.path.join(work, tag)
    r = subprocess.run(args + ["--output-dir", out], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.strip()[-300:])
    return out


def one(corvane, model, outroot):
    name = os.path.splitext(os.path.basename(model))[0]
    tag = os.path.basename(os.path.dirname(model)) + "/" + name
    try:
        m = onnx.load(model)
    except Exception:
        return None
    ins = real_inputs(m)
    big = any(dims(i) and dims(i)[0] > 1 for i in ins) or any(dims(o) and dims(o)[0] > 1 for o in m.graph.output)
    if not big:
        return None
    out_dir = os.path.join(outroot, tag.replace("/", "__"))
    done = subprocess.run([corvane, "export-onnx", "-m", model, "--target", "pelmoh7", "-o", out_dir],
                          capture_output=True, text=True)
    if done.returncode != 0:
        said = [l for l in (done.stdout + done.stderr).splitlines() if "ERROR" in l or "NOT IMPLEMENTED" in l or l.startswith("E")]
        return "%s: STOP %s" % (tag, (said[0] if said else done.returncode))
    exported = [f for f in os.listdir(out_dir) if f.endswith(".onnx")][0]
    exported = os.path.join(out_dir, exported)
    e = onnx.load(exported)
    eins = list(e.graph.input)
    problems = []
    if len(eins) != len(ins):
        problems.append("inputs %d vs %d" % (len(ins), len(eins)))
    for a, b in zip(ins, eins):
        if a.name != b.name: problems.append("input name %s vs %s" % (a.name, b.name))
        if dims(a) != dims(b): problems.append("input %s dims %s vs %s" % (a.name, dims(a), dims(b)))
        if etype(a) != etype(b): problems.append("input %s type %d vs %d" % (a.name, etype(a), etype(b)))
    if len(e.graph.output) != len(m.graph.output):
        problems.append("outputs %d vs %d" % (len(m.graph.output), len(e.graph.output)))
    # Output sizes the export declares other than the original's: judged once the original has
    # run (a model may declare sizes other than those it computes: then its run's count).
    declared = {}
    for k, (a, b) in enumerate(zip(m.graph.output, e.graph.output)):
        # A size the original leaves open (a name) is checked on the run's outputs below.
        known = len(dims(a)) == len(dims(b)) and all(x in (-1, y) for x, y in zip(dims(a), dims(b)))
        if dims(a) and not known:
            declared[k] = "output %s dims %s vs %s" % (a.name, dims(a), dims(b))
        if etype(a) != etype(b): problems.append("output %s type %d vs %d" % (a.name, etype(a), etype(b)))
    rng = np.random.default_rng(7)
    feeds0, feeds1 = [], []
    try:
        for a, b in zip(ins, eins):
            d = [x if x > 0 else 1 for x in dims(a)]
            t = NP.get(etype(a), np.float32)
            if t in (np.int32, np.int64, np.uint8, np.int8):
                x = np.zeros(d, dtype=t)
            elif t == np.bool_:
                x = rng.uniform(-1, 1, d) > 0
            else:
                x = rng.uniform(-1, 1, d).astype(t)
            feeds0.append((a.name, x))
            tb = NP.get(etype(b), np.float32)
            feeds1.append((b.name, x.astype(tb).reshape([y if y > 0 else 1 for y in dims(b)])))
        g0 = run(model, feeds0, out_dir, "original")
        g1 = run(exported, feeds1, out_dir, "export")
        for k in range(min(len(m.graph.output), len(e.graph.output))):
            a = np.load(os.path.join(g0, "output_%d.npy" % k))
            b = np.load(os.path.join(g1, "output_%d.npy" % k))
            if k in declared and dims(e.graph.output[k]) == list(a.shape):
                del declared[k]
            if list(a.shape) != list(b.shape):
                problems.append("run output %d shape %s vs %s" % (k, list(a.shape), list(b.shape)))
            if a.size != b.size:
                problems.append("run output %d sizes differ" % k)
                continue
            if a.dtype != b.dtype:
                problems.append("run output %d dtype %s vs %s" % (k, a.dtype, b.dtype))
            diff = np.abs(a.astype(np.float64) - b.reshape(a.shape).astype(np.float64))
            d = float(np.nanmax(diff)) if diff.size else 0.0
            tol = 1e-4 * max(1.0, float(np.nanmax(np.abs(a))) if a.size else 1.0)
            if d > tol: problems.append("run output %d max difference %g" % (k, d))
    except Exception as ex:
        problems.append("run failed: %s" % str(ex)[-200:])
    problems[:0] = [declared[k] for k in sorted(declared)]
    return "%s: %s" % (tag, "OK" if not problems else "BAD " + "; ".join(problems))


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    corvane, outroot = sys.argv[1], sys.argv[2]
    models = sys.argv[3:]
    with ThreadPoolExecutor(6) as ex:
        for line in ex.map(lambda p: one(corvane, p, outroot), models):
            if line:
                print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
