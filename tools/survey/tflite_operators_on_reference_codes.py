#!/usr/bin/python3
"""Each operator of a kept TFLite row of export_random_graphs.py exported alone and fed TFLite Micro's
own codes of its inputs, against TFLite Micro's run of that operator alone.

export_random_graphs.py looks into a WRONG row through the export's codes of each tensor; this looks
through TFLite Micro's: the whole model is run in TFLite Micro with every tensor an output, and each
operator's export (`corvane export-onnx` of the model holding that operator only) is fed those codes.
An operator whose row is STEP here rounds one code apart from the kernel on the kernel's own inputs;
one whose row is WRONG computes something else. A row folder is one the survey's --keep wrote (its
m.json and in*.bin); the work goes to its folder `alone`.

    /usr/bin/python3 tools/survey/tflite_operators_on_reference_codes.py [--corvane build/corvane] [--all] ROW [ROW...]

One line an operator (only those not ok, unless --all): its index, builtin name, kind (ok / STEP /
WRONG / ...), the codes off, its input shapes and options.
"""
import argparse, json, os, shutil, sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import export_random_graphs as erg  # noqa: E402


def reference_codes(m, codes, work):
    """TFLite Micro's codes of every tensor of `m` on input codes `codes` (tensor -> flat float64), or
    (None, why)."""
    sg = m["subgraphs"][0]
    every = json.loads(json.dumps(m))
    produced = [t for o in sg["operators"] for t in o["outputs"]]
    every["subgraphs"][0]["outputs"] = list(dict.fromkeys(sg["outputs"] + produced))
    model, kind, lines = erg.tflm(every, 0, work, codes)
    if model is None:
        return None, "%s %s" % (kind, lines)
    held = {t: a.astype(np.float64).reshape(-1) for t, a in zip(sg["inputs"], codes)}
    held.update(zip(every["subgraphs"][0]["outputs"], erg.tflm_codes(every, lines)))
    return held, None


def operator_rows(corvane, d):
    """[(index, name, kind, reason, input shapes, options)] of row folder `d`, or (None, why)."""
    m = json.load(open(os.path.join(d, "m.json")))
    ins, _ = erg.trg.io_of(m)
    codes = [np.fromfile(os.path.join(d, "in%d.bin" % k), erg.DT[t]).reshape(s) for k, (s, t) in enumerate(ins)]
    work = os.path.join(d, "alone")
    shutil.rmtree(work, ignore_errors=True)
    held, why = reference_codes(m, codes, os.path.join(work, "every"))
    if held is None:
        return None, why
    sg = m["subgraphs"][0]
    ts = sg["tensors"]
    rows = []
    for k, op in enumerate(sg["operators"]):
        name = m["operator_codes"][op["opcode_index"]]["builtin_code"]
        alone = erg.operator_alone(m, k)
        shapes = [ts[t]["shape"] for t in op["inputs"] if t >= 0]
        options = json.dumps(op.get("builtin_options", ""))
        given = [held[t].astype(erg.DT[ts[t]["type"]]).reshape(ts[t]["shape"]) for t in alone["subgraphs"][0]["inputs"]]
        kind, why = erg.tflite_model_row(corvane, alone, 0, os.path.join(work, "op%d" % k), given)
        rows.append((k, name, kind, why, shapes, options))
    return rows, None


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--corvane", default=os.path.join(erg.ROOT, "build", "corvane"))
    p.add_argument("--all", action="store_true", help="print the operators that are ok too")
    p.add_argument("rows", nargs="+")
    a = p.parse_args()
    corvane = os.path.abspath(a.corvane)
    for d in map(os.path.abspath, a.rows):
        rows, why = operator_rows(corvane, d)
        print("==", d, why or "")
        for k, name, kind, note, shapes, options in rows or []:
            if kind != "ok" or a.all:
                print("  op%-3d %-24s %-7s %-36s in %s %s" % (k, name, kind, note[:120], shapes, options[:160]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
