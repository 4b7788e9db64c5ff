#!/usr/bin/python3
"""QDQ models written the way a static quantiser writes them (QuantizeLinear -> DequantizeLinear
around every activation, int8 weights per tensor or per output channel through DequantizeLinear,
int32 bias through DequantizeLinear on the input scale times the weight scale, min-max calibrated
activations of int8 or uint8), one or two operators each, at a batch of one and of two:
`corvane validate --mode host` on each against ONNX Runtime, then the generated code's outputs
against ONNX Runtime's in steps of the output's scale. Prints one row per model: exact, off by n
(the largest difference, and how many outputs differ), or refused (the text it stopped on).

    /usr/bin/python3 tools/survey/qdq_forms.py CORVANE [NAME ...]
(SURVEY_JOBS in the environment: models validated at once, 4 by default)
"""
import os, shutil, subprocess, sys, tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from onnx import TensorProto, helper, numpy_helper
import json

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "fixtures", "onnx"))
from onnx_fixture_util import save  # noqa: E402
from validate_rows import FAILURE_WORDS, first_line, run_validate  # noqa: E402

CV = os.path.abspath(sys.argv[1])
ONLY = set(sys.argv[2:])
W = tempfile.mkdtemp(prefix="qdq_forms_")
N = helper.make_node
rng = np.random.default_rng(7)
models = {}  # name -> the output's scale


def act_params(lo, hi, signed):
    """A min-max calibration's scale and zero point (the range holds 0)."""
    lo, hi = min(float(lo), 0.0), max(float(hi), 0.0)
    scale = (hi - lo) / 255.0 if hi > lo else 1.0
    q_lo = -128 if signed else 0
    zp = int(np.clip(round(q_lo - lo / scale), q_lo, q_lo + 255))
    return np.float32(scale), zp


RUNNER = os.path.join(os.path.dirname(HERE), "reference", "onnx_runner.js")


def calibrate(name, graph, x_shape, outs):
    """The float graph run by ONNX Runtime on 8 inputs like validate's (uniform [0, 1)): the inputs
    and each run's outputs."""
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)])
    m.ir_version = 8
    d = os.path.join(W, name + "_cal")
    os.makedirs(d)
    path = os.path.join(d, "f.onnx")
    with open(path, "wb") as f:
        f.write(m.SerializeToString())
    xs, args = [], ["node", RUNNER, "run", path]
    for i in range(8):
        xs.append(rng.random(x_shape, dtype=np.float32))
        np.save(os.path.join(d, "x%d.npy" % i), xs[-1])
        args += (["--then"] if i else []) + ["--input", "x=" + os.path.join(d, "x%d.npy" % i)]
    out = json.loads(subprocess.run(args + ["--output-dir", d], capture_output=True, text=True, check=True).stdout)
    runs = [[np.load(o["file"]) for o in r["outputs"]] for r in out["runs"]]
    shutil.rmtree(d)
    return xs, runs


def quantise_weight(v, axis, unsigned):
    """int8 codes on a symmetric scale, or (unsigned) uint8 codes of the weight's own range, its
    zero point inside (a quantiser's weight_type uint8): codes, scale, zero point."""
    red = tuple(i for i in range(v.ndim) if i != axis) if axis is not None else None
    shape = [1] * v.ndim
    if axis is not None:
        shape[axis] = -1
    if not unsigned:
        s = (np.abs(v).max(axis=red) / 127).astype(np.float32)
        zero = np.zeros(np.shape(s), np.int8)
        return np.clip(np.round(v / np.reshape(s, shape)), -127, 127).astype(np.int8), s, zero
    lo, hi = np.minimum(v.min(axis=red), 0), np.maximum(v.max(axis=red), 0)
    s = ((hi - lo) / 255).astype(np.float32)
    zero = np.clip(np.round(-lo / s), 0, 255).astype(np.uint8)
    q = np.clip(np.round(v / np.reshape(s, shape)) + np.reshape(zero, shape).astype(np.int32), 0, 255)
    return q.astype(np.uint8), s, zero


def qdq_model(name, float_nodes, x_shape, weights, signed, per_channel=None, bias=None, no_q=(), keep=(),
              weight_u8=False, weight_pair=False):
    """float_nodes read `x` and float initializers `weights`; weights named in per_channel are
    quantised per output channel (axis given), those in bias as int32 of the reader's input scale
    times the weight scale (bias: name -> (input tensor, weight name)); every node output but those
    in no_q gets Q/DQ, those in keep on the quantisation of the node's first input (as a quantiser
    keeps a Resize's); the last node's output is the model's. weight_u8: the weights as uint8 codes
    of their own range; weight_pair: each weight kept in float behind a QuantizeLinear and a
    DequantizeLinear (a quantiser's AddQDQPairToWeight)."""
    zdt = np.int8 if signed else np.uint8
    per_channel, bias = per_channel or {}, bias or {}
    # Calibration: the float graph on inputs like validate's (uniform [0, 1)), every output kept.
    outs = [o for n in float_nodes for o in n.output]
    g = helper.make_graph(float_nodes, "f", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)],
                          [helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in outs],
                          [numpy_helper.from_array(v, k) for k, v in weights.items()])
    ranges = {o: [np.inf, -np.inf] for o in outs + ["x"]}
    cal_x, cal_runs = calibrate(name, g, x_shape, outs)
    y_shape = list(cal_runs[0][-1].shape)
    for x, vs in zip(cal_x, cal_runs):
        for o, v in zip(outs, vs):
            ranges[o] = [min(ranges[o][0], v.min()), max(ranges[o][1], v.max())]
        ranges["x"] = [min(ranges["x"][0], x.min()), max(ranges["x"][1], x.max())]
    params = {t: act_params(lo, hi, signed) for t, (lo, hi) in ranges.items()}
    for n in float_nodes:
        for o in n.output:
            if o in keep:
                params[o] = params[n.input[0]]
    inits, nodes = [], []

    def qdq(t, out):
        s, z = params[t]
        inits.extend([numpy_helper.from_array(np.array(s, np.float32), t + "_s"),
                      numpy_helper.from_array(np.array(z, zdt), t + "_z")])
        nodes.extend([N("QuantizeLinear", [t, t + "_s", t + "_z"], [t + "_q"]),
                      N("DequantizeLinear", [t + "_q", t + "_s", t + "_z"], [out])])

    qdq("x", "x_dq")
    renamed = {"x": "x_dq"}
    w_scale = {}
    for k, v in weights.items():
        if k in bias:
            continue
        if v.dtype != np.float32 or v.ndim == 0 or k.startswith("k_"):  # shapes, scales, bounds: as they are
            continue
        axis = per_channel.get(k)
        q, s, zero = quantise_weight(v, axis, weight_u8)
        attrs = {} if axis is None else {"axis": axis}
        dq = N("DequantizeLinear", [k + "_q", k + "_s", k + "_z"], [k + "_dq"], **attrs)
        w_scale[k] = s
        inits.extend([numpy_helper.from_array(v if weight_pair else q, k + ("_f" if weight_pair else "_q")),
                      numpy_helper.from_array(np.array(s, np.float32), k + "_s"), numpy_helper.from_array(zero, k + "_z")])
        if weight_pair:
            nodes.append(N("QuantizeLinear", [k + "_f", k + "_s", k + "_z"], [k + "_q"], **attrs))
        nodes.append(dq)
        renamed[k] = k + "_dq"
    for k, (t_in, w) in bias.items():
        s = (params[t_in][0] * w_scale[w]).astype(np.float32)
        q = np.round(weights[k] / s).astype(np.int32)
        axis = {"axis": 0} if np.ndim(s) else {}
        inits.extend([numpy_helper.from_array(q, k + "_q"), numpy_helper.from_array(np.array(s, np.float32), k + "_s"),
                      numpy_helper.from_array(np.zeros(np.shape(s), np.int32), k + "_z")])
        nodes.append(N("DequantizeLinear", [k + "_q", k + "_s", k + "_z"], [k + "_dq"], **axis))
        renamed[k] = k + "_dq"
    for n in float_nodes:
        ins = [renamed.get(i, i) for i in n.input]
        nn = helper.make_node(n.op_type, ins, list(n.output), name=n.name or n.output[0])
        nn.attribute.extend(n.attribute)
        nodes.append(nn)
        for o in n.output:
            if o in no_q:
                continue
            qdq(o, o + "_dq")
            renamed[o] = o + "_dq"
    last = float_nodes[-1].output[0]
    nodes.append(N("Identity", [renamed[last]], ["y"]))
    const_inits = [numpy_helper.from_array(v, k) for k, v in weights.items() if v.dtype != np.float32 or v.ndim == 0 or k.startswith("k_")]
    save(W, name, nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)],
         [helper.make_tensor_value_info("y", TensorProto.FLOAT, y_shape)], inits + const_inits, opset=14)
    models[name] = float(params[last][0])


def w(*shape, k=0.3):
    return (rng.standard_normal(shape) * k).astype(np.float32)


for signed in (0, 1):
    t = "s8" if signed else "u8"
    for b in (1, 2):
        sfx = "_%s_b%d" % (t, b)
        # Convolutions: plain, strided and padded, grouped, depthwise; per tensor and per channel.
        for pc in (0, 1):
            p = "pc" if pc else "pt"
            for cname, cin, cout, attrs in (("conv", 3, 4, dict(pads=[1, 1, 1, 1])),
                                            ("conv_s2", 3, 4, dict(strides=[2, 2], pads=[0, 0, 1, 1])),
                                            ("conv_g2", 4, 6, dict(group=2, pads=[1, 1, 1, 1])),
                                            ("conv_dw", 4, 4, dict(group=4, pads=[1, 1, 1, 1]))):
                g = attrs.get("group", 1)
                qdq_model("%s_%s%s" % (cname, p, sfx), [N("Conv", ["x", "cw", "cb"], ["c"], **attrs)], [b, cin, 8, 8],
                          {"cw": w(cout, cin // g, 3, 3), "cb": w(cout, k=0.1)}, signed,
                          per_channel={"cw": 0} if pc else {}, bias={"cb": ("x", "cw")})
            qdq_model("gemm_%s%s" % (p, sfx), [N("Gemm", ["x", "gw", "gb"], ["g"], transB=1)], [b, 12],
                      {"gw": w(5, 12), "gb": w(5, k=0.1)}, signed, per_channel={"gw": 0} if pc else {},
                      bias={"gb": ("x", "gw")})
            qdq_model("matmul_%s%s" % (p, sfx), [N("MatMul", ["x", "mw"], ["m"])], [b, 6, 12],
                      {"mw": w(12, 5)}, signed, per_channel={"mw": 1} if pc else {})
        # Fused activations: Conv then Relu or Clip with no Q/DQ between.
        for act, extra, ws in (("relu", [], {}), ("clip", ["k_lo", "k_hi"], {"k_lo": np.array(0, np.float32),
                                                                           "k_hi": np.array(0.5, np.float32)})):
            ws = dict(ws)
            ws.update({"cw": w(4, 3, 3, 3), "cb": w(4, k=0.1)})
            qdq_model("conv_%s%s" % (act, sfx), [N("Conv", ["x", "cw", "cb"], ["c"], pads=[1, 1, 1, 1]),
                                               N(act.capitalize(), ["c"] + extra, ["a"])], [b, 3, 8, 8], ws, signed,
                      per_channel={"cw": 0}, bias={"cb": ("x", "cw")}, no_q=("c",))
        # A Clip whose lower bound lies inside the output's codes (its range starts at 0).
        qdq_model("conv_clip_in" + sfx, [N("Conv", ["x", "cw", "cb"], ["c"], pads=[1, 1, 1, 1]),
                                         N("Clip", ["c", "k_lo", "k_hi"], ["a"])], [b, 3, 8, 8],
                  {"k_lo": np.array(0.1, np.float32), "k_hi": np.array(0.4, np.float32), "cw": w(4, 3, 3, 3),
                   "cb": w(4, k=0.1)}, signed, per_channel={"cw": 0}, bias={"cb": ("x", "cw")}, no_q=("c",))
        # Weight forms of other quantiser settings: uint8 weights of their own range (zero points
        # inside), float weights behind a Q/DQ pair, a Gemm of B untransposed (per column), and a
        # transposed convolution (its output channels on the weight's axis 1).
        for wname, opts in (("u8w", dict(weight_u8=True)), ("pair", dict(weight_pair=True))):
            for pc in (0, 1):
                p = "pc" if pc else "pt"
                qdq_model("conv_%s_%s%s" % (wname, p, sfx), [N("Conv", ["x", "cw", "cb"], ["c"], pads=[1, 1, 1, 1])],
                          [b, 3, 8, 8], {"cw": w(4, 3, 3, 3), "cb": w(4, k=0.1)}, signed,
                          per_channel={"cw": 0} if pc else {}, bias={"cb": ("x", "cw")}, **opts)
                qdq_model("gemm_%s_%s%s" % (wname, p, sfx), [N("Gemm", ["x", "gw", "gb"], ["g"], transB=1)], [b, 12],
                          {"gw": w(5, 12), "gb": w(5, k=0.1)}, signed, per_channel={"gw": 0} if pc else {},
                          bias={"gb": ("x", "gw")}, **opts)
                qdq_model("matmul_%s_%s%s" % (wname, p, sfx), [N("MatMul", ["x", "mw"], ["m"])], [b, 6, 12],
                          {"mw": w(12, 5)}, signed, per_channel={"mw": 1} if pc else {}, **opts)
        qdq_model("gemm_nt_pc" + sfx, [N("Gemm", ["x", "gw", "gb"], ["g"])], [b, 12],
                  {"gw": w(12, 5), "gb": w(5, k=0.1)}, signed, per_channel={"gw": 1}, bias={"gb": ("x", "gw")})
        for pc in (0, 1):
            qdq_model("convtranspose_%s%s" % ("pc" if pc else "pt", sfx),
                      [N("ConvTranspose", ["x", "tw", "tb"], ["c"], strides=[2, 2], pads=[1, 1, 1, 1],
                         output_padding=[1, 1], kernel_shape=[3, 3])], [b, 3, 5, 5],
                      {"tw": w(3, 4, 3, 3), "tb": w(4, k=0.1)}, signed, per_channel={"tw": 1} if pc else {},
                      bias={"tb": ("x", "tw")})
        # Element-wise, concatenation, pools, means, activations, data movement.
        x4 = [b, 4, 6, 6]
        qdq_model("add" + sfx, [N("Sigmoid", ["x"], ["s"]), N("Add", ["x", "s"], ["y0"])], x4, {}, signed)
        qdq_model("mul" + sfx, [N("Sigmoid", ["x"], ["s"]), N("Mul", ["x", "s"], ["y0"])], x4, {}, signed)
        qdq_model("concat" + sfx, [N("Sigmoid", ["x"], ["s"]), N("Concat", ["x", "s"], ["y0"], axis=1)], x4, {}, signed)
        qdq_model("avgpool" + sfx, [N("AveragePool", ["x"], ["p"], kernel_shape=[3, 3], pads=[1, 1, 1, 1])], x4, {},
                  signed)
        qdq_model("avgpool_s2" + sfx, [N("AveragePool", ["x"], ["p"], kernel_shape=[2, 2], strides=[2, 2])], x4, {},
                  signed)
        qdq_model("gap" + sfx, [N("Conv", ["x", "cw", "cb"], ["c"]), N("GlobalAveragePool", ["c"], ["p"])], x4,
                  {"cw": w(5, 4, 1, 1), "cb": w(5, k=0.1)}, signed, per_channel={"cw": 0}, bias={"cb": ("x", "cw")})
        qdq_model("maxpool" + sfx, [N("MaxPool", ["x"], ["p"], kernel_shape=[2, 2], strides=[2, 2])], x4, {}, signed)
        qdq_model("mean_hw" + sfx, [N("Conv", ["x", "cw", "cb"], ["c"]),
                                    N("ReduceMean", ["c"], ["r"], axes=[2, 3], keepdims=1)], x4,
                  {"cw": w(5, 4, 1, 1), "cb": w(5, k=0.1)}, signed, per_channel={"cw": 0}, bias={"cb": ("x", "cw")})
        qdq_model("mean_ch" + sfx, [N("Conv", ["x", "cw", "cb"], ["c"]),
                                    N("ReduceMean", ["c"], ["r"], axes=[1], keepdims=0)], x4,
                  {"cw": w(5, 4, 1, 1), "cb": w(5, k=0.1)}, signed, per_channel={"cw": 0}, bias={"cb": ("x", "cw")})
        qdq_model("mean_last" + sfx, [N("ReduceMean", ["x"], ["r"], axes=[-1], keepdims=0)], [b, 5, 9], {}, signed)
        # Means over a middle run of axes: channels and height, height alone, the middle of three.
        qdq_model("mean_ch_h" + sfx, [N("ReduceMean", ["x"], ["r"], axes=[1, 2], keepdims=1)], x4, {}, signed)
        qdq_model("mean_h" + sfx, [N("ReduceMean", ["x"], ["r"], axes=[2], keepdims=0)], x4, {}, signed)
        qdq_model("mean_mid" + sfx, [N("ReduceMean", ["x"], ["r"], axes=[1], keepdims=1)], [b, 5, 9], {}, signed)
        qdq_model("gap_1d" + sfx, [N("GlobalAveragePool", ["x"], ["p"])], [b, 5, 9], {}, signed)
        for op, attrs in (("Sigmoid", {}), ("HardSwish", {}), ("HardSigmoid", {}), ("LeakyRelu", {"alpha": 0.1})):
            qdq_model(op.lower() + sfx, [N("Sub", ["x", "k_half"], ["c"]), N(op, ["c"], ["a"], **attrs)], x4,
                      {"k_half": np.array(0.5, np.float32)}, signed)
        qdq_model("softmax" + sfx, [N("Gemm", ["x", "gw", "gb"], ["g"], transB=1), N("Softmax", ["g"], ["p"], axis=1)],
                  [b, 12], {"gw": w(6, 12), "gb": w(6, k=0.1)}, signed, per_channel={"gw": 0},
                  bias={"gb": ("x", "gw")})
        for mode in ("nearest", "linear", "cubic"):
            qdq_model("resize_%s%s" % (mode, sfx), [N("Resize", ["x", "", "k_sc"], ["r"], mode=mode)], x4,
                      {"k_sc": np.array([1, 1, 2, 2], np.float32)}, signed)
        # The output on the input's quantisation.
        qdq_model("resize_linear_keep" + sfx, [N("Resize", ["x", "", "k_sc"], ["r"], mode="linear")], x4,
                  {"k_sc": np.array([1, 1, 2, 2], np.float32)}, signed, keep=("r",))
        qdq_model("transpose" + sfx, [N("Sigmoid", ["x"], ["s"]), N("Transpose", ["s"], ["t"], perm=[0, 2, 3, 1])], x4,
                  {}, signed)
        qdq_model("reshape" + sfx, [N("Sigmoid", ["x"], ["s"]), N("Reshape", ["s", "shp"], ["t"])], x4,
                  {"shp": np.array([b, -1], np.int64)}, signed)


def validate(name):
    work = os.path.join(W, name + "_run")
    _, text = run_validate(CV, os.path.join(W, name + ".onnx"), work)
    io = os.path.join(work, "o", "network_val_io.npz")
    if not os.path.exists(io):
        line = first_line(text, FAILURE_WORDS)
        shutil.rmtree(work, ignore_errors=True)
        return name, "refused", line[:160]
    d = np.load(io)
    steps = np.rint(np.abs(d["m_outputs_1"].astype(np.float64) - d["c_outputs_1"]) / models[name]).astype(int)
    shutil.rmtree(work, ignore_errors=True)
    worst = int(steps.max()) if steps.size else 0
    if worst == 0:
        return name, "exact", "%d outputs" % steps.size
    return name, "off by %d" % worst, "%d of %d outputs differ" % ((steps > 0).sum(), steps.size)


chosen = [m for m in models if not ONLY or m in ONLY]
with ThreadPoolExecutor(int(os.environ.get("SURVEY_JOBS", "4"))) as pool:
    rows = list(pool.map(validate, chosen))
for name, kind, line in rows:
    print("%-24s %-10s %s" % (name, kind, line))
print("%d of %d exact" % (sum(k == "exact" for _, k, _ in rows), len(rows)))
shutil.rmtree(W, ignore_errors=True)
