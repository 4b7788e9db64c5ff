#!/usr/bin/python3
"""TensorFlow Lite Micro's codes and `corvane export-onnx`'s, each against the exact result of the
model's one operator (float64 numpy on the same quantised inputs), for single-operator TFLite files.

Each model is run as it stands: TensorFlow Lite Micro on the file, the export in ONNX Runtime fed the
real values of the same input codes. The operator's constants and every scale are read from the file
itself (flatc's JSON keeps six decimals of a float: a scale of 0.00058525 reads 0.000585, which alone
moves an int16 sum by a dozen codes). Operators: ADD, SUB, LEAKY_RELU, QUANTIZE, CONV_2D.

One line a model and seed: the largest code difference of TensorFlow Lite Micro to exact, of the
export to exact, and of the two to each other.

    CORVANE_SHARED=/work/shared /usr/bin/python3 tools/survey/tflite_model_exact_checks.py build/corvane
        [--dir ../shared/int16/seanet] [--seeds 1,2,3] [MODEL ...]
"""
import argparse, glob, json, os, subprocess, sys, tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import export_random_graphs as erg  # noqa: E402
import tflite_random_graphs as trg  # noqa: E402

DT = {"INT8": np.int8, "INT16": np.int16, "INT32": np.int32, "INT64": np.int64, "FLOAT32": np.float32}
OPS = ("ADD", "SUB", "LEAKY_RELU", "QUANTIZE", "CONV_2D")


def exact_scales(m, raw):
    """Each quantisation's scales read from the file: the vector (a length word, then float32
    values) whose values the JSON's six decimals round."""
    words = np.frombuffer(raw[:len(raw) // 4 * 4], np.uint32)
    floats = np.frombuffer(raw[:len(raw) // 4 * 4], np.float32)
    for t in m["subgraphs"][0]["tensors"]:
        q = t.get("quantization") or {}
        sc = q.get("scale")
        if not sc:
            continue
        for k in np.where(words == len(sc))[0]:
            v = floats[k + 1: k + 1 + len(sc)].astype(np.float64)
            if v.size == len(sc) and np.all(np.abs(v - np.array(sc)) <= 6e-7) and np.all(v > 1e-30):
                q["scale"] = [float(x) for x in v]
                break
        else:
            raise SystemExit("%s: no scale vector in the file for tensor %s" % (m.get("description"), t.get("name")))


def conv(x, w, b, o):
    """x [1, H, W, Ci], w [Co, kh, kw, Ci]."""
    sh, sw = o["stride_h"], o["stride_w"]
    dh, dw = o["dilation_h_factor"], o["dilation_w_factor"]
    n, h, wd, _ = x.shape
    co, kh, kw, _ = w.shape
    ekh, ekw = (kh - 1) * dh + 1, (kw - 1) * dw + 1
    if o["padding"] == "SAME":
        oh, ow = -(-h // sh), -(-wd // sw)
        ph, pw = max((oh - 1) * sh + ekh - h, 0), max((ow - 1) * sw + ekw - wd, 0)
        x = np.pad(x, ((0, 0), (ph // 2, ph - ph // 2), (pw // 2, pw - pw // 2), (0, 0)))
    else:
        oh, ow = (h - ekh) // sh + 1, (wd - ekw) // sw + 1
    y = np.zeros((n, oh, ow, co))
    for i in range(kh):
        for j in range(kw):
            patch = x[:, i * dh: i * dh + (oh - 1) * sh + 1: sh, j * dw: j * dw + (ow - 1) * sw + 1: sw, :]
            y += np.einsum("nhwc,oc->nhwo", patch, w[:, i, j, :])
    return y + b


def act(y, f):
    return {"NONE": y, "RELU": np.maximum(y, 0), "RELU6": np.clip(y, 0, 6), "RELU_N1_TO_1": np.clip(y, -1, 1)}[f]


def row(corvane, path, seed, work):
    name = os.path.basename(path)[:-len(".tflite")]
    d = os.path.join(work, "%s_s%d" % (name, seed))
    os.makedirs(d)
    subprocess.run(["flatc", "-t", "--strict-json", "--defaults-json", "--raw-binary", "-o", d, trg.SCHEMA, "--", path],
                   check=True)
    m = json.load(open(os.path.join(d, name + ".json")))
    exact_scales(m, open(path, "rb").read())
    sg = m["subgraphs"][0]
    ts = sg["tensors"]
    if len(sg["operators"]) != 1:
        return "%s: %d operators, not checked" % (name, len(sg["operators"]))
    op = sg["operators"][0]
    oc = m["operator_codes"][op["opcode_index"]]
    code = oc.get("builtin_code") or str(oc.get("deprecated_builtin_code"))
    if code not in OPS:
        return "%s: %s not checked" % (name, code)
    # Input codes: the whole range of 8- and 16-bit types; an int32 input within +-100000.
    rnd = np.random.RandomState(seed)
    codes = []
    for k, t in enumerate(sg["inputs"]):
        typ = DT[ts[t]["type"]]
        lo, hi = (-100000, 100000) if typ == np.int32 else (np.iinfo(typ).min, np.iinfo(typ).max)
        codes.append(rnd.randint(lo, hi + 1, ts[t]["shape"]).astype(typ))
        codes[-1].tofile(os.path.join(d, "in%d.bin" % k))
    rc, text = erg.sh([trg.RUNNER, path, "--inputs"] + [os.path.join(d, "in%d.bin" % k) for k in range(len(codes))])
    if rc:
        return "%s: SKIP TFLite Micro: %s" % (name, " ".join(text.split())[:150])
    want = [l for l in text.splitlines() if l and not l.startswith("arena")]

    def quant(t):
        q = ts[t].get("quantization") or {}
        return np.array(q.get("scale") or [1.0]), np.array(q.get("zero_point") or [0], np.float64)

    real = {}
    for a, t in zip(codes, sg["inputs"]):
        s, z = quant(t)
        real[t] = (a.astype(np.float64) - z) * s
    exported, failed = erg.export(corvane, path, d)
    if failed:
        return "%s: %s %s" % (name, *failed)
    feeds = erg.exported_feeds(exported, [v.astype(np.float32) for v in real.values()])
    if feeds is None:
        return "%s: FAULT the export's inputs are not the model's" % name
    got, err = erg.ort(exported, feeds, d, "export")
    if err:
        return "%s: FAULT ONNX Runtime: %s" % (name, err)

    def value(t):
        if t in real:
            return real[t]
        tensor = ts[t]
        data = bytes(m["buffers"][tensor["buffer"]].get("data") or [])
        c = np.frombuffer(data, DT[tensor["type"]]).reshape(tensor["shape"]).astype(np.float64)
        s, z = quant(t)
        if tensor["type"] in ("INT8", "INT16"):
            shape = [1] * c.ndim
            if s.size > 1:
                shape[tensor["quantization"].get("quantized_dimension", 0)] = -1
            return (c - z.reshape(shape)) * s.reshape(shape)
        return c * (s if s.size > 1 else s[0])

    ins, opt = op["inputs"], op.get("builtin_options") or {}
    fused = opt.get("fused_activation_function", "NONE")
    if code == "ADD":
        y = act(value(ins[0]) + value(ins[1]), fused)
    elif code == "SUB":
        y = act(value(ins[0]) - value(ins[1]), fused)
    elif code == "LEAKY_RELU":
        x = value(ins[0])
        y = np.where(x >= 0, x, opt["alpha"] * x)
    elif code == "QUANTIZE":
        y = value(ins[0])
    else:
        bias = value(ins[2]) if len(ins) > 2 and ins[2] >= 0 else 0.0
        y = act(conv(value(ins[0]), value(ins[1]), bias, opt), fused)
    out = op["outputs"][0]
    s, z = quant(out)
    lim = np.iinfo(DT[ts[out]["type"]])
    exact = np.clip(np.round(y / s[0]) + z[0], lim.min, lim.max)
    micro = np.frombuffer(bytes.fromhex(want[0]), DT[ts[out]["type"]]).astype(np.float64).reshape(exact.shape)
    v = got[0].astype(np.float64).reshape(exact.shape) / s[0]
    ours = np.clip(np.sign(v) * np.floor(np.abs(v) + 0.5) + z[0], lim.min, lim.max)
    dm, de = np.abs(micro - exact), np.abs(ours - exact)
    return ("%-14s seed %d %-10s TFLite Micro to exact: max %d (%d of %d); export to exact: max %d (%d of %d); "
            "TFLite Micro to export: max %d" % (name, seed, code, dm.max(), (dm > 0).sum(), dm.size, de.max(),
                                                (de > 0).sum(), de.size, np.abs(micro - ours).max()))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("corvane")
    p.add_argument("models", nargs="*")
    p.add_argument("--dir", default=os.path.join(os.environ.get("CORVANE_SHARED", "../shared"), "int16", "seanet"))
    p.add_argument("--seeds", default="1")
    a = p.parse_args()
    corvane = os.path.abspath(a.corvane)
    paths = [os.path.join(a.dir, n if n.endswith(".tflite") else n + ".tflite") for n in a.models] or \
        sorted(glob.glob(os.path.join(a.dir, "*.tflite")))
    with tempfile.TemporaryDirectory(prefix="tflite_exact_") as work:
        for seed in [int(s) for s in a.seeds.split(",")]:
            for path in paths:
                print(row(corvane, path, seed, work), flush=True)


if __name__ == "__main__":
    main()
