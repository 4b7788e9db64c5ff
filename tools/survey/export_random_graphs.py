#!/usr/bin/python3
"""`corvane export-onnx` of seeded random graphs against the source model's reference.

The graphs are the ones tflite_random_graphs.py (int8 and 16x8 TFLite, TensorFlow Lite Micro's bytes
from its reference runner) and onnx_random_graphs.py (float and QDQ ONNX, ONNX Runtime on the source
model) draw, and the Keras ones: keras_random_graphs.py's graphs of its seed 1, plain (keras-float) and
with its --wide layers (keras-wide: recurrent, attention, Embedding, TimeDistributed, shared layers), and
keras_app_models.py's application-style models as tf.keras 2 and Keras 3 write them (keras-app, numbered
0.. in name order), set against tools/reference/keras_reference.py (numpy float64) on the generator's
samples, each exported model run a sample at a time. Each graph is exported, the export is checked with onnx.checker (full check; 16-bit Q / DQ
pairs checked as the Identity they keep shapes of, this onnx knows no operator set 21) and run in ONNX
Runtime on the reference inputs (a TFLite input fed as its real values), and its outputs are set against
the reference:

  TFLite          the export's real outputs quantised with the output's scale and zero point against
                  TFLite Micro's codes: ok (all equal), STEP (off by one code only: TFLite Micro rounds
                  twice where the export's float arithmetic rounds once) or WRONG (more than one code).
                  A WRONG graph is looked into operator by operator: it is exported again with every
                  tensor an output (its outputs must stay the export's, code for code), and TFLite
                  Micro runs each operator alone fed the export's codes of that operator's inputs. The
                  export keeps each tensor's codes between its operators (QuantizeLinear /
                  DequantizeLinear), so where each operator's codes in the export are within one code
                  of TFLite Micro's on the same codes, the whole difference is those one-code steps
                  grown through the operators after them: STEP. This sees the operators as joined in
                  the export (a layout between two operators, a tensor several read), where operators
                  exported alone do not; and the export's own ties (its float order, which differs
                  with the layout) stay the export's, where a chain of operators exported alone would
                  move them. Where the rest are int16 LOGISTIC / TANH / SOFTMAX within 16 codes
                  (SOFTMAX: or half a code per element of its row, plus one), TABLE (TFLite Micro's
                  interpolated tables). Where the rest (beside such tables) are 16x8 CONV_2D /
                  DEPTHWISE_CONV_2D / FULLY_CONNECTED operators each of whose elements more than one
                  code off is one whose exact value in the kernel's int32 result, computed from the
                  model's weights and the operator's input codes, lies past 32 bits (TFLite Micro's
                  cast of its rescaled 64-bit sum wraps there: its bytes are no reference), or int16
                  MUL operators each of whose such elements has a product of the codes that, shifted
                  left by the output multiplier's exponent, passes 32 bits (the kernel's shift wraps
                  there), and whose other elements, computed so, give TFLite Micro's codes exactly
                  (the computation is the kernel's), UNDEFINED; else WRONG naming the operator, or saying why the export's
                  tensors cannot be seen (its outputs move with every tensor an output, or it refuses
                  that model).
  ONNX / Keras float  within 1e-4 relative (1e-5 of the output's largest magnitude absolute): ok, else WRONG
  ONNX QDQ        the output codes: ok, STEP (one code) or WRONG

One row a graph (ok / STEP / TABLE / UNDEFINED / WRONG / REFUSED reason / FAULT reason / IMPORT reason / SKIP reason) and a
summary. IMPORT: `corvane analyze` fails on the source model as the export does (the importer's, not the
export's); SKIP: the reference cannot run the graph, or (Keras) a WRONG graph's reference outputs
move beyond the tolerance when each float input moves by one float32 step: no float32 result can be
set against them.

    /usr/bin/python3 tools/survey/export_random_graphs.py [--corvane build/corvane]
        [--set tflite-int8,tflite-16x8,onnx-float,onnx-qdq,keras-float,keras-wide,keras-app] [--seed 1] [--count 50] [-j 4] [--only N,N]
        [--keep DIR] [--reduce N] [--onnx-seed S] [--wide] [--batch B] [--tflite-forms F] [--look-into-steps]

--tflite-forms wide,deep,m4 draws the TFLite graphs as tflite_random_graphs.py's --wide, --deep and --m4
do (its further operators, five- and six-axis tensors, the Cortex-M4 kernels' edges). --look-into-steps looks into the TFLite rows one code off too (a fault inside that a later operator hides
makes them WRONG). --keep DIR keeps the folder of every row but ok; --reduce N (one --set) takes operators out of graph N
while its row keeps its kind and prints the smallest (TFLite sets only). --onnx-seed, --wide and --batch
draw the ONNX sets' graphs as onnx_random_graphs.py's --seed, --wide and --batch do (graph N is its index N).
"""
import argparse, collections, glob, json, os, random, re, shutil, subprocess, sys, tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import onnx
from onnx import TensorProto

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import onnx_random_graphs as org  # noqa: E402
import tflite_random_graphs as trg  # noqa: E402
import keras_random_graphs as krg  # noqa: E402
import keras_app_models as kam  # noqa: E402
from validate_rows import sanitizer_report  # noqa: E402

RUNNER = os.path.join(ROOT, "tools", "reference", "onnx_runner.js")
SETS = ("tflite-int8", "tflite-16x8", "onnx-float", "onnx-qdq", "keras-float", "keras-wide", "keras-app")
KERAS_REFERENCE = os.path.join(ROOT, "tools", "reference", "keras_reference.py")
MAKE_KERAS3 = os.path.join(ROOT, "tests", "fixtures", "keras", "make_keras3.py")
KERAS_APP_LOCK = __import__("threading").Lock()  # keras_app_models draws its weights from a module generator
DT = {"INT8": np.int8, "INT16": np.int16, "FLOAT32": np.float32, "INT32": np.int32, "INT64": np.int64}
TABLES = ("LOGISTIC", "TANH", "SOFTMAX")
LOOK_INTO_STEPS = False  # --look-into-steps


def sh(cmd, cwd=None, timeout=600):
    return trg.sh(cmd, cwd=cwd, timeout=timeout)


def first_reason(text, work):
    lines = [l.strip() for l in text.splitlines() if re.search(r"NOT IMPLEMENTED|rror|nsupported|E\d+\(", l)]
    why = lines[0] if lines else " ".join(text.split())[-200:]
    return re.sub(r"^.*?(INTERNAL ERROR|NOT IMPLEMENTED|E\d+\()", r"\1", why).replace(work + "/", "")[:200]


def export(corvane, model, d):
    """The exported file, or (kind, reason) of the failure. A failure that `analyze` shares is the import's."""
    out = os.path.join(d, "export")
    rc, text = sh([corvane, "export-onnx", "-m", model, "--target", "pelmoh7", "-o", out], cwd=d)
    files = glob.glob(os.path.join(out, "*.onnx"))
    report = sanitizer_report(text)
    if report:
        return None, ("FAULT", report)
    if rc == 0 and len(files) == 1:
        return files[0], None
    why = first_reason(text, d)
    if rc == 0:
        return None, ("FAULT", "exit 0 and %d .onnx files" % len(files))
    crash = rc < 0 or "INTERNAL ERROR" in text or "InvalidModelError" in text or "terminate" in text
    arc, atext = sh([corvane, "analyze", "-m", model, "--target", "pelmoh7", "-o", os.path.join(d, "analyze")], cwd=d)
    if arc and first_reason(atext, d) == why:
        return None, ("IMPORT", why)
    return None, ("FAULT" if crash else "REFUSED", why)


def wide(m):
    """16-bit Q / DQ pairs as the Identity nodes whose shapes and types they keep (this onnx has no set 21)."""
    zeros = {t.name for t in m.graph.initializer if t.data_type in (TensorProto.INT16, TensorProto.UINT16)}
    for n in m.graph.node:
        if n.op_type in ("QuantizeLinear", "DequantizeLinear") and len(n.input) == 3 and n.input[2] in zeros:
            del n.input[1:]
            n.op_type = "Identity"
            del n.attribute[:]
    return m


def check(path):
    m = onnx.load(path)
    # The forms operator set 21 reads otherwise (a reduction's axes input) are past this onnx:
    # corvane checked the model in full before rewriting it into them; ONNX Runtime runs it below.
    if any(o.version > onnx.defs.onnx_opset_version() for o in m.opset_import if o.domain in ("", "ai.onnx")) and \
            any(n.op_type.startswith("Reduce") or n.op_type in ("Split", "DFT", "GridSample") for n in m.graph.node):
        return None
    try:
        onnx.checker.check_model(wide(m), full_check=True)
        return None
    except Exception as e:
        return "onnx.checker: " + str(e).strip().splitlines()[0][:160]


def checked_export(corvane, model, d):
    """export(), and a written file the ONNX checker refuses is a FAULT."""
    path, failed = export(corvane, model, d)
    if failed:
        return None, failed
    bad = check(path)
    return (None, ("FAULT", bad)) if bad else (path, None)


def ort(path, feeds, d, tag):
    """ONNX Runtime's outputs of `path` on feeds [(name, array)], in order, or its message."""
    args = ["node", RUNNER, "run", path]
    for k, (name, a) in enumerate(feeds):
        f = os.path.join(d, "%s_in%d.npy" % (tag, k))
        np.save(f, a)
        args += ["--input", "%s=%s" % (name, f)]
    rc, text = sh(args + ["--output-dir", os.path.join(d, tag)], timeout=300)
    if rc:
        return None, (text.strip().splitlines() or ["exit %d" % rc])[-1][:200]
    out = json.loads(text[text.index("{"):])
    return [np.load(o["file"]) for o in out["outputs"]], None


def info(path):
    rc, text = sh(["node", RUNNER, "info", path])
    return json.loads(text[text.index("{"):]) if rc == 0 else None


def float_diff(k, a, b, diffs, notes):
    """Output k's float values a against the reference's b (float64 vectors): 2 (off) or 0 to diffs, a note when off."""
    tol = 1e-4 * np.abs(b) + 1e-5 * max(1.0, float(np.abs(b).max()) if b.size else 1.0)
    dd = np.abs(a - b)
    off = dd > tol
    diffs.append(2 if off.any() or np.isnan(a).any() != np.isnan(b).any() else 0)
    if diffs[-1]:
        notes.append("out%d max abs %.3g (%d of %d)" % (k, float(np.nanmax(dd)), int(off.sum()), dd.size))


def code_verdict(diffs):
    """ok / STEP / WRONG of the largest code difference of every output."""
    worst = max(diffs) if diffs else 0
    return "ok" if worst == 0 else "STEP" if worst == 1 else "WRONG"


def exported_feeds(path, arrays):
    """The export's inputs fed `arrays` in order; None where an input's size is not the array's."""
    i = info(path)
    if i is None or len(i["inputs"]) != len(arrays):
        return None
    feeds = []
    for given, a in zip(i["inputs"], arrays):
        if int(np.prod(given["shape"])) != a.size or list(given["shape"]) != list(a.shape):
            return None
        feeds.append((given["name"], a.astype(np.dtype(given["dtype"])) if "dtype" in given else a))
    return feeds


# ------------------------------------------------------------------ TFLite sets

def quant_of(m, t):
    """(scale, zero point) of tensor t, or of the tensor a DEQUANTIZE giving t reads."""
    sg = m["subgraphs"][0]
    ts = sg["tensors"]
    q = ts[t].get("quantization")
    if q is None:
        for o in sg["operators"]:
            if t in o["outputs"] and m["operator_codes"][o["opcode_index"]]["builtin_code"] == "DEQUANTIZE":
                return quant_of(m, o["inputs"][0])
        return None
    return float(q["scale"][0]), int(q["zero_point"][0])


def codes_scale(m, t):
    """quant_of, and an integer tensor of no quantisation (an ARG_MAX's indices) as its own values."""
    return quant_of(m, t) or (1.0, 0)


def tflm(m, seed, d, given=None):
    """The model file of `m`, its input codes (random from `seed`, or `given`) and TFLite Micro's
    output lines (hex), or (None, kind, reason)."""
    os.makedirs(d, exist_ok=True)
    json.dump(m, open(os.path.join(d, "m.json"), "w"))
    rc, text = sh(["flatc", "-b", "-o", d, trg.SCHEMA, os.path.join(d, "m.json")])
    if rc:
        return None, "SKIP", "flatc: " + text[:150]
    model = os.path.join(d, "m.tflite")
    ins, _ = trg.io_of(m)
    rnd = np.random.RandomState(seed)
    codes, files = [], []
    for k, (shape, typ) in enumerate(ins):
        lim = np.iinfo(DT[typ])
        a = given[k] if given else rnd.randint(lim.min, lim.max + 1, shape).astype(DT[typ])
        f = os.path.join(d, "in%d.bin" % k)
        a.tofile(f)
        codes.append(a)
        files.append(f)
    rc, text = sh([trg.RUNNER, model, "--inputs"] + files)
    if rc:
        return None, "SKIP", "TFLM " + " ".join(text.split())[:150]
    return model, codes, [l for l in text.splitlines() if l and not l.startswith("arena")]


def tflite_model_row(corvane, m, seed, d, given=None):
    """(kind, reason) of `m`'s export against TFLite Micro (tflite_model_run)."""
    return tflite_model_run(corvane, m, seed, d, given)[:2]


def tflite_model_run(corvane, m, seed, d, given=None):
    """(kind, reason, input codes, the export's output codes) of `m`'s export against TFLite Micro on
    the input codes (random from `seed`, or `given`); the codes None where it did not run."""
    model, codes, want = tflm(m, seed, d, given)
    if model is None:
        return codes, want, None, None
    ins, outs = trg.io_of(m)
    sg = m["subgraphs"][0]
    real = []
    for a, t in zip(codes, sg["inputs"]):
        if quant_of(m, t) is None:  # integer values read as they are
            real.append(a)
            continue
        s, z = quant_of(m, t)
        real.append(((a.astype(np.float64) - z) * s).astype(np.float32))
    path, failed = checked_export(corvane, model, d)
    if failed:
        return failed + (None, None)
    feeds = exported_feeds(path, real)
    if feeds is None:
        return "FAULT", "the export's inputs are not the model's: %s" % info(path)["inputs"], None, None
    got, err = ort(path, feeds, d, "export")
    if err:
        return "FAULT", "ONNX Runtime on the export: " + err, None, None
    if len(got) != len(want):
        return "FAULT", "%d outputs, TFLM %d" % (len(got), len(want)), None, None
    diffs, notes, held = [], [], []
    for k, ((shape, typ), t, g, w) in enumerate(zip(outs, sg["outputs"], got, want)):
        s, z = codes_scale(m, t)
        if typ == "FLOAT32":  # a DEQUANTIZE's output: compared in the codes it dequantised
            lim = np.iinfo(np.int8)
            wc = np.round(np.frombuffer(bytes.fromhex(w), np.float32).astype(np.float64) / s) + z
        else:
            lim = np.iinfo(DT[typ])
            wc = np.frombuffer(bytes.fromhex(w), DT[typ]).astype(np.float64)
        if g.size != wc.size or list(g.shape) != list(shape):
            return "FAULT", "out%d shape %s, TFLM %s" % (k, list(g.shape), shape), None, None
        v = g.astype(np.float64).reshape(-1) / s
        gc = np.clip(np.sign(v) * np.floor(np.abs(v) + 0.5) + z, lim.min, lim.max)
        held.append(gc)
        dd = np.abs(gc - wc)
        diffs.append(int(dd.max()) if dd.size else 0)
        if diffs[-1]:
            notes.append("out%d max %d (%d of %d)" % (k, diffs[-1], int((dd > 0).sum()), dd.size))
    return code_verdict(diffs), "; ".join(notes), codes, held


def operator_alone(m, k):
    """`m` with its operator k only: its tensors read at run time the inputs, its own the outputs."""
    m = json.loads(json.dumps(m))
    sg = m["subgraphs"][0]
    op = sg["operators"][k]
    sg["operators"] = [op]
    sg["inputs"] = list(dict.fromkeys(t for t in op["inputs"] if t >= 0 and "buffer" not in sg["tensors"][t]))
    sg["outputs"] = list(op["outputs"])
    return m


def table_allowance(name, shape):
    """The codes of 1/32768 an int16 LOGISTIC / TANH / SOFTMAX alone may be from TFLite Micro: 16 for
    the interpolated tables; SOFTMAX half a code more for each element of its row, as each exponential
    is a Q0.15 table code (off the float one by up to about half a code, 2 for exp(-10)'s 1.5) and the
    float sum of exact exponentials moves the largest output by that much more per element (measured
    over 400 random rows of 2..256: at most depth / 2 + 1 codes, 57 at 128)."""
    if name == "SOFTMAX" and shape:
        return max(16, int(shape[-1]) // 2 + 1)
    return 16


def tflm_codes(m, lines):
    """TFLite Micro's output lines of `m` as codes (flat, float64); a float output (a DEQUANTIZE's) in the
    codes it dequantised."""
    sg, out = m["subgraphs"][0], []
    for t, w in zip(sg["outputs"], lines):
        typ = sg["tensors"][t]["type"]
        if typ == "FLOAT32":
            s, z = quant_of(m, t)
            out.append(np.round(np.frombuffer(bytes.fromhex(w), np.float32).astype(np.float64) / s) + z)
        else:
            out.append(np.frombuffer(bytes.fromhex(w), DT[typ]).astype(np.float64))
    return out


def code_notes(pairs):
    """The largest code difference of each (got, want) pair and a note of those off."""
    diffs, notes = [], []
    for k, (g, w) in enumerate(pairs):
        dd = np.abs(g.reshape(-1) - w.reshape(-1))
        diffs.append(int(dd.max()) if dd.size else 0)
        if diffs[-1]:
            notes.append("out%d max %d (%d of %d)" % (k, diffs[-1], int((dd > 0).sum()), dd.size))
    return diffs, "; ".join(notes)


def const_codes(m, t):
    """Constant tensor t of `m`: its stored values in its shape."""
    ts = m["subgraphs"][0]["tensors"]
    raw = bytes(m["buffers"][ts[t]["buffer"]]["data"])
    return np.frombuffer(raw, DT[ts[t]["type"]]).reshape(ts[t]["shape"])


def conv_sums(x, w, opts, depthwise):
    """The 64-bit sums of TFLite's CONV_2D / DEPTHWISE_CONV_2D of codes x (NHWC) by weights w, no bias."""
    sh, sw = opts.get("stride_h", 1), opts.get("stride_w", 1)
    dh, dw = opts.get("dilation_h_factor", 1), opts.get("dilation_w_factor", 1)
    n, h, wd, c = x.shape
    kh, kw = w.shape[1], w.shape[2]
    eh, ew = (kh - 1) * dh + 1, (kw - 1) * dw + 1
    if opts.get("padding", "SAME") == "SAME":
        oh, ow = -(-h // sh), -(-wd // sw)
    else:
        oh, ow = (h - eh) // sh + 1, (wd - ew) // sw + 1
    pt, pl = max((oh - 1) * sh + eh - h, 0) // 2, max((ow - 1) * sw + ew - wd, 0) // 2
    xp = np.zeros((n, max(h, (oh - 1) * sh + eh + pt), max(wd, (ow - 1) * sw + ew + pl), c), np.int64)
    xp[:, pt:pt + h, pl:pl + wd, :] = x
    out = w.shape[3] if depthwise else w.shape[0]
    acc = np.zeros((n, oh, ow, out), np.int64)
    for ky in range(kh):
        for kx in range(kw):
            patch = xp[:, ky * dh:ky * dh + (oh - 1) * sh + 1:sh, kx * dw:kx * dw + (ow - 1) * sw + 1:sw, :]
            if depthwise:
                acc += np.repeat(patch, out // c, axis=-1) * w[0, ky, kx, :].astype(np.int64)
            else:
                groups = c // w.shape[3]
                pg = patch.reshape(n, oh, ow, groups, w.shape[3])
                wg = w[:, ky, kx, :].astype(np.int64).reshape(groups, out // groups, w.shape[3])
                acc += np.einsum("nhwgi,goi->nhwgo", pg, wg).reshape(n, oh, ow, out)
    return acc


def tflm_multiplier(real):
    """TFLite's QuantizeMultiplier: (31-bit multiplier, shift)."""
    frac, shift = np.frexp(real)
    q = int(round(float(frac) * 2 ** 31))
    if q == 2 ** 31:
        q, shift = q // 2, shift + 1
    return (0, 0) if shift < -31 else (q, int(shift))


def mul_presaturation_values(m, k, given):
    """Of TFLite Micro's int16 MUL operator k of `m` on its run-time input codes `given` (its constant
    operand from the model): (the exact values, Python ints, flat, that its MultiplyByQuantizedMultiplier
    of the codes' int32 product gives before the output offset and the clamp, the product shifted left,
    rounded doubling high multiplied and shifted right in Python integers; whether each product, shifted
    left by the multiplier's exponent, passes the kernel's 32 bits, where its shift wraps); None where
    the operands are not int16."""
    sg = m["subgraphs"][0]
    ts = sg["tensors"]
    op = sg["operators"][k]
    a, b = op["inputs"][:2]
    if any(ts[t]["type"] != "INT16" for t in (a, b, op["outputs"][0])):
        return None
    run = iter(given)
    held = {t: next(run) for t in dict.fromkeys(t for t in (a, b) if "buffer" not in ts[t])}
    x, y = [(held[t] if t in held else const_codes(m, t)).astype(np.int64) - quant_of(m, t)[1] for t in (a, b)]
    sa, sb = (float(np.float32(ts[t]["quantization"]["scale"][0])) for t in (a, b))
    so = float(np.float32(ts[op["outputs"][0]]["quantization"]["scale"][0]))
    q, shift = tflm_multiplier(sa * sb / so)
    left, right = max(shift, 0), max(-shift, 0)
    values, wraps = [], []
    for p in (x * y).reshape(-1).tolist():
        shifted = p << left
        wraps.append(not -2 ** 31 <= shifted < 2 ** 31)
        ab = shifted * q
        high = (ab + (1 << 30)) >> 31 if ab >= 0 else -((-ab + (1 << 30) - 1) >> 31)
        mask = (1 << right) - 1
        values.append((high >> right) + ((high & mask) > (mask >> 1) + (high < 0)))
    return values, wraps


def presaturation_values(m, k, given):
    """Exact values (Python ints, flat) that TFLite Micro's 16x8 CONV_2D / DEPTHWISE_CONV_2D /
    FULLY_CONNECTED operator k of `m` holds in its int32 result before the output offset and the
    clamp, on its run-time input codes `given`: the 64-bit sum with the bias times the multiplier
    reduced to 15 bits, rounded and shifted right (its MultiplyByQuantizedMultiplier of an int64), whose
    cast to int32 wraps past 32 bits; and whether each wraps in the kernel's 32 bits (there, the
    cast; an int16 MUL's, mul_presaturation_values). None for another operator."""
    sg = m["subgraphs"][0]
    ts = sg["tensors"]
    op = sg["operators"][k]
    name = m["operator_codes"][op["opcode_index"]]["builtin_code"]
    if name == "MUL":
        return mul_presaturation_values(m, k, given)
    if name not in ("CONV_2D", "DEPTHWISE_CONV_2D", "FULLY_CONNECTED") or ts[op["inputs"][0]]["type"] != "INT16":
        return None
    xt, wt = op["inputs"][0], op["inputs"][1]
    bt = op["inputs"][2] if len(op["inputs"]) > 2 else -1
    if "buffer" not in ts[wt] or [t for t in op["inputs"] if t >= 0 and "buffer" not in ts[t]] != [xt]:
        return None
    x, w = given[0].astype(np.int64), const_codes(m, wt).astype(np.int64)
    if name == "FULLY_CONNECTED":
        acc = x.reshape(-1, w.shape[1]) @ w.T
    else:
        acc = conv_sums(x, w, op.get("builtin_options", {}), name == "DEPTHWISE_CONV_2D")
    if bt >= 0:
        acc = acc + const_codes(m, bt).astype(np.int64)
    sx = float(np.float32(ts[xt]["quantization"]["scale"][0]))
    sy = float(np.float32(ts[op["outputs"][0]]["quantization"]["scale"][0]))
    sws = [float(np.float32(v)) for v in ts[wt]["quantization"]["scale"]]
    channels = acc.shape[-1]
    values = []
    for e, a in enumerate(acc.reshape(-1).tolist()):
        q, shift = tflm_multiplier(sx * sws[e % channels if len(sws) > 1 else 0] / sy)
        reduced = (q + (1 << 15)) >> 16 if q < 0x7FFF0000 else 0x7FFF
        total = 15 - shift
        # No right shift (a multiplier of 2^14 and more): the kernel's shift count is negative, its
        # result undefined; the product it stands for is the sum times the multiplier, exactly.
        values.append((a * reduced + (1 << (total - 1))) >> total if total > 0 else a * reduced << -total)
    return values, [not -2 ** 31 <= v < 2 ** 31 for v in values]


def undefined_elements(m, k, given, export_codes, tflm_out):
    """Of operator k of `m` run alone on `given`: the note that every element of its output more than
    one code from TFLite Micro's is one whose computation wraps the kernel's 32 bits (its int32 result,
    or an int16 MUL's shifted product: presaturation_values; the framework's own overflow, not the
    export's); None where one is not, or the values cannot be computed."""
    computed = presaturation_values(m, k, given)
    if computed is None or len(computed[0]) != export_codes.size:
        return None
    values, wraps = computed
    # The values must be the kernel's: every one that does not wrap, offset and clamped to the fused
    # activation's range, is TFLite Micro's code.
    sg = m["subgraphs"][0]
    op = sg["operators"][k]
    so, zo = quant_of(m, op["outputs"][0])
    act = op.get("builtin_options", {}).get("fused_activation_function", "NONE")

    def code(real):  # TFLite's zero point plus roundf(real / scale)
        q = float(np.float32(real) / np.float32(so))
        return zo + int(np.sign(q) * np.floor(abs(q) + 0.5))
    lo, hi = {"NONE": (-32768, 32767), "RELU": (code(0.0), 32767), "RELU6": (code(0.0), code(6.0)),
              "RELU_N1_TO_1": (code(-1.0), code(1.0))}.get(act, (None, None))
    if lo is None:
        return None
    lo, hi = max(lo, -32768), min(hi, 32767)
    theirs = tflm_out.reshape(-1)
    if any(min(max(v + zo, lo), hi) != theirs[i] for i, v in enumerate(values) if not wraps[i]):
        return None
    dd = np.abs(export_codes.reshape(-1) - theirs)
    far = np.nonzero(dd > 1)[0]
    past = [i for i in far.tolist() if wraps[i]]
    if not far.size or len(past) != far.size:
        return None
    top = max(abs(values[i]) for i in past)
    what = "a shifted product of codes" if m["operator_codes"][op["opcode_index"]]["builtin_code"] == "MUL" \
        else "an int32 result"
    return "%d elements past one code, each of %s past 32 bits in TFLite Micro (its exact result up to %.3g), " \
           "%d one code off" % (far.size, what, float(top), int((dd == 1).sum()))


def operators_in_export(corvane, m, seed, d, codes, got):
    """Each operator of `m`'s export seen through the codes the export gives its tensors: `m` exported
    again with every tensor an output (its outputs must be `got`, the export's outputs on `codes`, code for
    code), and TFLite Micro run on each operator alone fed the export's codes of its inputs, set against
    the export's codes of its outputs: ([(operator, kind, reason, table_allowance)], None), or (None, why
    the export's tensors cannot be seen)."""
    sg = m["subgraphs"][0]
    every = json.loads(json.dumps(m))
    produced = [t for o in sg["operators"] for t in o["outputs"]]
    every["subgraphs"][0]["outputs"] = list(dict.fromkeys(sg["outputs"] + produced))
    kind, why, _, seen = tflite_model_run(corvane, every, seed, os.path.join(d, "every"), codes)
    if seen is None:
        return None, "with every tensor an output: %s %s" % (kind, why)
    diffs, notes = code_notes(zip(seen, got))
    if max(diffs, default=0):
        return None, "with every tensor an output the export's outputs move: " + notes
    held = {t: c.astype(np.float64).reshape(-1) for t, c in zip(sg["inputs"], codes)}
    held.update(zip(every["subgraphs"][0]["outputs"], seen))
    rows = []
    for k, op in enumerate(sg["operators"]):
        name = m["operator_codes"][op["opcode_index"]]["builtin_code"]
        alone = operator_alone(m, k)
        asg = alone["subgraphs"][0]
        ts = sg["tensors"]
        given = [held[t].astype(DT[ts[t]["type"]]).reshape(ts[t]["shape"]) for t in asg["inputs"]]
        od = os.path.join(d, "op%d" % k)
        model, c, lines = tflm(alone, seed, od, given)
        allowance = table_allowance(name, ts[op["inputs"][0]]["shape"])
        if model is None:
            rows.append((name, c, lines, allowance))
            continue
        # The export's real values of the operator's outputs beside TFLite Micro's run of it
        # (tflm_reference_checks.py sets both against an exact computation).
        os.makedirs(os.path.join(od, "export"), exist_ok=True)
        for j, t in enumerate(asg["outputs"]):
            sc, z = codes_scale(alone, t)
            np.save(os.path.join(od, "export", "out%d.npy" % j),
                    ((held[t] - z) * sc).astype(np.float32).reshape(ts[t]["shape"]))
        theirs = tflm_codes(alone, lines)
        diffs, notes = code_notes(zip([held[t] for t in asg["outputs"]], theirs))
        verdict = code_verdict(diffs)
        if verdict == "WRONG" and len(theirs) == 1:
            why = undefined_elements(m, k, given, held[asg["outputs"][0]], theirs[0])
            if why:
                verdict, notes = "UNDEFINED", notes + ": " + why
        rows.append((name, verdict, notes, allowance))
    return rows, None


def tflite_row(corvane, seed, int16, work):
    m, _, _, steps = trg.draw(seed, int16)
    d = os.path.join(work, "s%d" % seed)
    return tflite_kind(corvane, m, seed, int16, d) + (" > ".join(steps), d)


def tflite_kind(corvane, m, seed, int16, d):
    """(kind, reason) of graph `m`'s row: its export against TFLite Micro, a WRONG one looked into
    operator by operator (operators_in_export)."""
    kind, why, codes, got = tflite_model_run(corvane, m, seed, d)
    if kind == "WRONG" or (kind == "STEP" and LOOK_INTO_STEPS):
        inside, unseen = operators_in_export(corvane, m, seed, d, codes, got)
        if unseen:
            return "WRONG", why + "; " + unseen
        if kind == "STEP":  # one code at the outputs: only an operator off more inside changes it
            inside = [r for r in inside if r[1] not in ("ok", "STEP", "UNDEFINED")]
            if not inside or all(int16 and n in TABLES and k == "WRONG" and b and max(int(x) for x in re.findall(r"max (\d+)", w)) <= b
                                 for n, k, w, b in inside):
                return kind, why
            kind = "WRONG"
        off = [(n, k, w, b) for n, k, w, b in inside if k not in ("ok", "STEP")]
        # TFLite Micro's int16 LOGISTIC, TANH and SOFTMAX read interpolated tables a few codes
        # of 1/32768 from the function the export computes in float (table_allowance).
        tables = [(n, k, w, b) for n, k, w, b in off if int16 and n in TABLES and k == "WRONG"
                  and max(int(x) for x in re.findall(r"max (\d+)", w)) <= b]
        undefined = [(n, k, w, b) for n, k, w, b in off if k == "UNDEFINED"]
        if not off:
            kind, why = "STEP", why + "; each operator of the export within one code of TFLite Micro on its codes"
        elif undefined and len(tables) + len(undefined) == len(off):
            # Where TFLite Micro's own int32 result wraps, its bytes are no reference.
            kind, why = "UNDEFINED", why + "; in the export: " + ", ".join("%s %s" % (n, w) for n, _, w, _ in undefined[:2])
        elif len(tables) == len(off):
            kind, why = "TABLE", why + "; in the export: " + ", ".join("%s %s" % (n, w) for n, _, w, _ in off[:2])
        else:
            why += "; in the export: " + ", ".join("%s %s %s" % (n, k, w) for n, k, w, _ in off[:2])
    return kind, why


def tflite_reduce(corvane, seed, int16, work):
    """The fewest operators of graph `seed` that keep its row's kind (trg.drop_operator, one at a time)."""
    m, _, _, _ = trg.draw(seed, int16)
    d = os.path.join(work, "r%d" % seed)
    kind, why = tflite_kind(corvane, m, seed, int16, d)
    print("reducing", seed, kind, why)
    changed = True
    while changed:
        changed = False
        for k in range(len(m["subgraphs"][0]["operators"])):
            c = trg.drop_operator(m, k)
            if c is None:
                continue
            shutil.rmtree(d, ignore_errors=True)
            if tflite_kind(corvane, c, seed, int16, d)[0] == kind:
                m, changed = c, True
                break
    shutil.rmtree(d, ignore_errors=True)
    print("  ->", *tflite_kind(corvane, m, seed, int16, d), "(kept in %s)" % d)
    sg = m["subgraphs"][0]
    for o in sg["operators"]:
        print("  ", m["operator_codes"][o["opcode_index"]]["builtin_code"], o["inputs"], "->", o["outputs"],
              o.get("builtin_options", ""))
    for i in sorted({t for o in sg["operators"] for t in o["inputs"] + o["outputs"] if t >= 0}):
        t = sg["tensors"][i]
        print("   t%d %s %s %s%s" % (i, t["type"], t["shape"], t.get("quantization", ""), " const" if "buffer" in t else ""))
    print("  inputs", sg["inputs"], "outputs", sg["outputs"])


# ------------------------------------------------------------------ ONNX sets

def onnx_row(corvane, seed, index, qdq, work, wide=False, batch=None):
    made = org.make_graph(seed, index, qdq, wide, batch)
    if made is None:
        return "SKIP", "fewer than 2 nodes", "", None
    g, outputs, legacy = made
    d = os.path.join(work, "g%d" % index)
    os.makedirs(d, exist_ok=True)
    ops = "opset%d %s" % (g.opset, org.describe(g))
    params = {}
    if qdq:
        cal = g.model(extra_outputs=[o for n in g.nodes for o in n.output])
        onnx.save(cal, os.path.join(d, "cal.onnx"))
        runs, err = org.ort_run(os.path.join(d, "cal.onnx"), g.inputs, d, runs=8, seed=index)
        if err:
            return "SKIP", "ONNX Runtime (calibration): " + err, ops, d
        ranges = {t: [min(float(np.min(rr[t])) for rr in runs), max(float(np.max(rr[t])) for rr in runs)]
                  for t in runs[0]}
        for x in g.inputs:
            ranges[x] = [0.0, 1.0]
        rr = random.Random(index)
        signed = rr.random() < 0.5
        model = org.to_qdq(g, outputs, ranges, signed=signed, per_channel=rr.random() < 0.6)
        params = {o: org.qparams(*ranges[o], signed) for o in outputs}
        ops += " qdq"
    else:
        model = g.model(outputs=outputs, legacy=legacy)
    try:
        onnx.checker.check_model(model, full_check=True)
    except Exception as e:
        return "SKIP", "onnx.checker (source): " + str(e).splitlines()[0][:150], ops, d
    path = os.path.join(d, "model.onnx")
    onnx.save(model, path)
    rng = np.random.default_rng(index)
    arrays = [rng.random(s, dtype=np.float32) for s in g.inputs.values()]
    want, err = ort(path, list(zip(g.inputs, arrays)), d, "source")
    if err:
        return "SKIP", "ONNX Runtime (source): " + err, ops, d
    exported, failed = checked_export(corvane, path, d)
    if failed:
        return failed + (ops, d)
    feeds = exported_feeds(exported, arrays)
    if feeds is None:
        return "FAULT", "the export's inputs are not the model's: %s" % info(exported)["inputs"], ops, d
    got, err = ort(exported, feeds, d, "export")
    if err:
        return "FAULT", "ONNX Runtime on the export: " + err, ops, d
    if len(got) != len(want):
        return "FAULT", "%d outputs, the source %d" % (len(got), len(want)), ops, d
    diffs, notes = [], []
    for k, (o, a, b) in enumerate(zip(outputs, got, want)):
        if a.size != b.size:
            return "FAULT", "out%d shape %s, the source %s" % (k, list(a.shape), list(b.shape)), ops, d
        a, b = a.astype(np.float64).reshape(-1), b.astype(np.float64).reshape(-1)
        if qdq and o in params:
            s, z = params[o]
            dd = np.abs(np.round(a / float(s)) - np.round(b / float(s)))
            diffs.append(int(dd.max()) if dd.size else 0)
            if diffs[-1]:
                notes.append("out%d max %d codes (%d of %d)" % (k, diffs[-1], int((dd > 0).sum()), dd.size))
        else:
            float_diff(k, a, b, diffs, notes)
    return code_verdict(diffs), "; ".join(notes), ops, d


# ------------------------------------------------------------------ Keras sets

def float_verdict(got, want):
    """ok / WRONG of float outputs against the reference's, with the ONNX float set's tolerance."""
    diffs, notes = [], []
    for k, (a, b) in enumerate(zip(got, want)):
        float_diff(k, a.astype(np.float64).reshape(-1), b.astype(np.float64).reshape(-1), diffs, notes)
    return code_verdict(diffs), "; ".join(notes)


def keras_model_row(corvane, model, arrays, d):
    """`model` (.h5 / .keras) exported and run in ONNX Runtime a sample at a time on `arrays` (one an
    input, samples first) against keras_reference.py (numpy float64) on the same float32 data."""
    samples = len(arrays[0])
    want = keras_reference(model, arrays, d, "")
    if isinstance(want, str):
        return "SKIP", want
    path, failed = checked_export(corvane, model, d)
    if failed:
        return failed
    i = info(path)
    if i is None or len(i["inputs"]) != len(arrays):
        return "FAULT", "the export's inputs are not the model's: %s" % (i and i["inputs"])
    got = [[] for _ in want]
    for b in range(samples):
        feeds = []
        for given, a in zip(i["inputs"], arrays):
            one = a[b:b + 1]
            if list(given["shape"]) != [1] + list(one.shape[1:]):
                return "FAULT", "the export's input %s %s, the model's %s" % (given["name"], given["shape"],
                                                                            [1] + list(one.shape[1:]))
            feeds.append((given["name"], one.astype(np.dtype(given["dtype"]))))
        outs, err = ort(path, feeds, d, "export%d" % b)
        if err:
            return "FAULT", "ONNX Runtime on the export: " + err
        if len(outs) != len(want):
            return "FAULT", "%d outputs, the reference %d" % (len(outs), len(want))
        for k, o in enumerate(outs):
            got[k].append(o.reshape(-1))
    for k, (g, w) in enumerate(zip(got, want)):
        g = np.concatenate(g)
        if g.size != w.size:
            return "FAULT", "out%d %d values a sample, the reference %d" % (k, g.size // samples, w.size // samples)
        got[k] = g
    verdict = float_verdict(got, want)
    # A model whose outputs move beyond the tolerance when its float inputs move by one float32
    # step (a long recurrence without a squashing activation) has no float32 result to set
    # against the float64 reference: its row says so rather than WRONG.
    if verdict[0] == "WRONG" and all(np.issubdtype(a.dtype, np.floating) for a in arrays):
        moved = keras_reference(model, [np.nextafter(a, np.float32(np.inf), dtype=np.float32) for a in arrays], d,
                                "_moved")
        if not isinstance(moved, str):
            again = float_verdict([m.reshape(-1) for m in moved], want)
            if again[0] != "ok":
                return "SKIP", "ill-conditioned: one float32 step of the inputs moves the reference (%s); the " \
                               "export: %s" % (again[1], verdict[1])
    return verdict


def keras_reference(model, arrays, d, tag):
    """keras_reference.py's outputs on `arrays` (saved as d/x<k><tag>.npy), or the reason it fails."""
    files = []
    for k, a in enumerate(arrays):
        files.append(os.path.join(d, "x%d%s.npy" % (k, tag)))
        np.save(files[-1], a)
    r = subprocess.run([sys.executable, KERAS_REFERENCE, model, "--samples", str(len(arrays[0])),
                        "--output-dir", os.path.join(d, "ref" + tag)] + sum((["-i", f] for f in files), []),
                       capture_output=True, text=True, timeout=600)
    if r.returncode:
        return "keras_reference: " + (r.stderr.strip().splitlines() or ["exit %d" % r.returncode])[-1][:150]
    return [np.load(o["file"]) for o in json.loads(r.stdout[r.stdout.index("{"):])["outputs"]]


def keras_row(corvane, n, wide, work):
    """keras_random_graphs.py's graph n of its seed 1 (--wide too), written as tf.keras 2 writes it."""
    g = krg.make_graph(100003 + n, "h5", wide)
    d = os.path.join(work, "g%d" % n)
    os.makedirs(d, exist_ok=True)
    model = os.path.join(d, "model.h5")
    krg.write_model(g, model)
    return keras_model_row(corvane, model, [g.values["x"].numpy().astype(np.float32)], d) + (g.summary(), d)


def keras_app_inputs(m, ins, rnd):
    """Seeded data for each input of keras_app_models' model `m`: ids below the vocabulary of the
    Embedding that reads it, else normal values."""
    arrays = []
    for name in ins:
        rec = next(l for l in m.layers if l["name"] == name)
        shape = [krg.SAMPLES] + rec["config"]["batch_input_shape"][1:]
        vocab = [l["config"]["input_dim"] for l in m.layers if l["class_name"] == "Embedding"
                 and any(i[0] == name for node in l["inbound_nodes"] for i in node)]
        a = rnd.integers(0, vocab[0], shape) if vocab else rnd.standard_normal(shape)
        arrays.append(a.astype(np.float32))
    return arrays


def keras_app_rows(corvane, work, only):
    """Each application-style model of keras_app_models.py, as tf.keras 2 and as Keras 3 write it."""
    rows = []
    for k, name in enumerate(sorted(kam.MODELS)):
        if only and k not in only:
            continue
        d = os.path.join(work, name)
        os.makedirs(d, exist_ok=True)
        h5 = os.path.join(d, name + ".h5")
        made = {}
        with KERAS_APP_LOCK:
            kam.rng = np.random.default_rng(k)
            save = kam.M.save
            kam.M.save = lambda m, path, ins, outs: (made.update(m=m, ins=ins), save(m, path, ins, outs))[1]
            try:
                kam.MODELS[name](h5)
            finally:
                kam.M.save = save
        arrays = keras_app_inputs(made["m"], made["ins"], np.random.default_rng(k))
        files = [h5]
        r = subprocess.run([sys.executable, MAKE_KERAS3, h5, os.path.join(d, "k3_" + name)], capture_output=True, text=True)
        if r.returncode == 0:
            files.append(os.path.join(d, "k3_" + name + ".keras"))
        else:
            rows.append((k, "SKIP", "make_keras3: " + " ".join(r.stderr.split())[-120:], "k3_" + name + ".keras", d))
        for f in files:
            fd = os.path.join(d, os.path.basename(f).replace(".", "_"))
            os.makedirs(fd, exist_ok=True)
            rows.append((k,) + keras_model_row(corvane, f, arrays, fd) + (os.path.basename(f), fd))
    return rows


# ------------------------------------------------------------------ rows

def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--corvane", default=os.path.join(ROOT, "build", "corvane"))
    p.add_argument("--set", default=",".join(SETS), help="comma-separated, of " + ", ".join(SETS))
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--count", type=int, default=50)
    p.add_argument("-j", type=int, default=4)
    p.add_argument("--only", help="graph numbers, comma-separated")
    p.add_argument("--keep")
    p.add_argument("--reduce", type=int)
    p.add_argument("--onnx-seed", type=int, default=1,
                   help="the ONNX sets draw onnx_random_graphs.py's graphs of this seed (default 1)")
    p.add_argument("--wide", action="store_true", help="the ONNX sets draw onnx_random_graphs.py's --wide forms too")
    p.add_argument("--batch", type=int, help="the ONNX sets' graph inputs' first axis (default: drawn)")
    p.add_argument("--tflite-forms", default="",
                   help="TFLite sets: tflite_random_graphs.py's further draws, comma-separated, of wide, deep, m4")
    p.add_argument("--look-into-steps", action="store_true",
                   help="TFLite sets: look into the rows one code off too, as into the WRONG ones")
    a = p.parse_args()
    global LOOK_INTO_STEPS
    LOOK_INTO_STEPS = a.look_into_steps
    for form in filter(None, a.tflite_forms.split(",")):
        if form not in ("wide", "deep", "m4"):
            p.error("unknown --tflite-forms %s" % form)
        setattr(trg.args, form, True)  # the graphs tflite_random_graphs.py draws with --wide / --deep / --m4
    corvane = os.path.abspath(a.corvane)
    krg.torch.set_num_threads(1)  # the Keras graphs' own draws: -j of them run at once
    sets = a.set.split(",")
    for s in sets:
        if s not in SETS:
            p.error("unknown set %s" % s)
    work = tempfile.mkdtemp(prefix="export_random_graphs_")
    numbers = [int(i) for i in a.only.split(",")] if a.only else list(range(a.seed, a.seed + a.count))
    total = 1

    def row(s, n):
        # Graph n is tflite_random_graphs.py's seed n, onnx_random_graphs.py's index n of its seed
        # --onnx-seed (1 unless given).
        if s.startswith("tflite"):
            return tflite_row(corvane, n, s == "tflite-16x8", os.path.join(work, s))
        if s.startswith("keras"):
            return keras_row(corvane, n, s == "keras-wide", os.path.join(work, s))
        return onnx_row(corvane, a.onnx_seed, n, s == "onnx-qdq", os.path.join(work, s), a.wide, a.batch)

    try:
        if a.reduce is not None:
            if len(sets) != 1 or not sets[0].startswith("tflite"):
                p.error("--reduce takes one TFLite set")
            trg.args.int16 = sets[0] == "tflite-16x8"
            tflite_reduce(corvane, a.reduce, trg.args.int16, work)
            return 0
        for s in sets:
            trg.args.int16 = s == "tflite-16x8"
            if s == "keras-app":  # its models numbered 0.. in name order
                rows = keras_app_rows(corvane, os.path.join(work, s), set(numbers) if a.only else None)
            else:
                with ThreadPoolExecutor(a.j) as pool:
                    rows = list(pool.map(lambda n: (n,) + row(s, n), numbers))
            counts = collections.Counter(r[1] for r in rows)
            for n, kind, why, ops, d in rows:
                print("%-12s %5d %-7s %-70s %s" % (s, n, kind, why[:160], ops[:200]), flush=True)
                if kind != "ok" and a.keep and d and os.path.isdir(d):
                    shutil.copytree(d, os.path.join(a.keep, s, os.path.basename(d)), dirs_exist_ok=True)
            print("summary %s (%s): %s" % (s, a.only or ("all" if s == "keras-app" else "%d..%d" % (numbers[0], numbers[-1])),
                                          ", ".join("%s %d" % (k, counts[k]) for k in
                                                    ("ok", "STEP", "TABLE", "UNDEFINED", "WRONG", "REFUSED", "FAULT", "IMPORT",
                                                     "SKIP"))),
                  flush=True)
            total = total and not (counts["WRONG"] or counts["FAULT"])
    finally:
        if a.reduce is None:  # the reduced graph's folder stays
            shutil.rmtree(work, ignore_errors=True)
    return 0 if total else 1


if __name__ == "__main__":
    sys.exit(main())
