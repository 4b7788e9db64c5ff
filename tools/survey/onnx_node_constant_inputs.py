#!/usr/bin/python3
"""The ONNX backend node tests (Debian's libonnx-testdata) with one of their graph inputs after the
first made an initializer holding the test's own value for it (as exporters write weights, grids,
boxes, shifts and exponents), one model per such input; each goes through `corvane validate --mode
host` (validate's comparison with ONNX Runtime, on drawn values for the inputs left). Prints the
WRONG and FAULT rows and the count of each class (ok / WRONG / REFUSED / FAULT).

    /usr/bin/python3 tools/survey/onnx_node_constant_inputs.py CORVANE [--jobs N] [NAME ...]
"""
import glob, os, shutil, subprocess, sys, tempfile
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

import onnx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from validate_rows import row_kind, run_validate  # noqa: E402

NODE = "/usr/share/libonnx-testdata/data/node"
CV = os.path.abspath(sys.argv[1])
args = sys.argv[2:]
JOBS = 5
if "--jobs" in args:
    i = args.index("--jobs")
    JOBS = int(args[i + 1])
    del args[i:i + 2]
ONLY = set(args)
W = tempfile.mkdtemp(prefix="onnx_node_constant_inputs_")


def variants(test):
    """Each model of `test` with its input k (k >= 1) an initializer of test_data_set_0's value."""
    model = onnx.load(os.path.join(test, "model.onnx"))
    given = {i.name for i in model.graph.initializer}
    inputs = [i for i in model.graph.input if i.name not in given]
    for k in range(1, len(inputs)):
        pb = os.path.join(test, "test_data_set_0", f"input_{k}.pb")
        if not os.path.exists(pb):
            continue
        value = onnx.TensorProto()
        with open(pb, "rb") as f:
            value.ParseFromString(f.read())
        value.name = inputs[k].name
        m = onnx.ModelProto()
        m.CopyFrom(model)
        kept = [i for i in m.graph.input if i.name != inputs[k].name]
        del m.graph.input[:]
        m.graph.input.extend(kept)
        m.graph.initializer.append(value)
        yield f"{os.path.basename(test)}_c{k}", m


def run(test):
    rows = []
    try:
        made = list(variants(test))
    except Exception:  # a model the onnx library cannot load is the node survey's row, not this one's
        return rows
    for name, m in made:
        work = os.path.join(W, name)
        os.makedirs(work, exist_ok=True)
        path = os.path.join(work, "m.onnx")
        onnx.save(m, path)
        try:
            kind, line = row_kind(*run_validate(CV, path, work, timeout=300))
        except subprocess.TimeoutExpired:
            kind, line = "FAULT", "timeout"
        shutil.rmtree(work, ignore_errors=True)
        rows.append((name, kind, line[:200]))
    return rows


tests = [t for t in sorted(glob.glob(os.path.join(NODE, "test_*")))
         if not ONLY or os.path.basename(t) in ONLY]
if not tests:
    sys.exit(f"no node tests under {NODE}")
counts = Counter()
with ThreadPoolExecutor(JOBS) as ex:
    for rows in ex.map(run, tests):
        for name, kind, line in rows:
            counts[kind] += 1
            if kind in ("WRONG", "FAULT"):
                print(f"{name}\t{kind}\t{line}", flush=True)
shutil.rmtree(W, ignore_errors=True)
print("models: %d, %s" % (sum(counts.values()), ", ".join(f"{k} {counts[k]}" for k in ("ok", "WRONG", "REFUSED", "FAULT"))))
