#!/usr/bin/python3
"""Seeded random ONNX graphs of 2 to 8 nodes written directly with onnx.helper, the way exporters
other than torch write them: NCHW convolutions and pools around Transpose, Reshape, Flatten,
Squeeze and Unsqueeze, element-wise chains on constants of every broadcastable rank, Concat, Split
and Slice along any axis (negative ones too), reductions with and without keepdims, MatMul and
Gemm with transposes and batch broadcasting, Gather of constant indices, Pad, Resize, Softmax on
any axis, tensors read by several nodes, graph outputs also read inside, several outputs, an input
that is an output too, initializers listed as graph inputs (the old IR style); at opsets 11, 13
and 17, float32, or with --qdq QuantizeLinear / DequantizeLinear pairs around every activation
(int8 or uint8, weights per tensor or per output channel) calibrated on ONNX Runtime.

Each graph must pass onnx.checker and run on ONNX Runtime (else it is skipped and counted); then
`corvane validate --mode host` compares the generated code with ONNX Runtime. One row per graph
(ok, WRONG, REFUSED with its line, FAULT) and a summary. --board runs each graph that is ok on the
host again on the emulated Cortex-M4 (`validate --mode target --target pelmof4`, the library the
target ships) on the same inputs: its outputs must equal the host's byte for byte (row BOARD-DIFF or
BOARD-FAULT otherwise).

    /usr/bin/python3 tools/survey/onnx_random_graphs.py CORVANE [--seed 1] [--count 100] [--qdq]
        [--jobs 4] [--keep DIR] [--only N,N] [--board] [--wide] [--batch N] [--opset K]

--wide adds Expand, Tile, Where (constant conditions), reductions whose axes are left out (with and
without noop_with_empty_axes), InstanceNormalization and Einsum forms to the node set; without it
each seed draws the graphs it drew before.

--batch N gives the graph inputs a first axis of N (a batch as torch.onnx.export writes it; every
node's shapes follow); --opset K (11 to 17) writes every graph at that opset, in its operator forms,
and draws a few forms the default leaves out (Squeeze of every axis of one, Unsqueeze of two axes,
Resize's tf_half_pixel_for_nn and default nearest_mode, Reshape's allowzero from opset 14). Without
them each seed draws the graphs it drew before; --batch alone keeps each row's draws, so a row keeps
its node sequence as far as its shapes allow.

--keep DIR keeps the model of every row but ok there (the reproducers), by index.

--validate-options "..." passes further options to each host validate (the channel positions at the
network's edges, `--inputs-ch-position chfirst --outputs-ch-position chfirst`), --numpy's run too.
"""
import argparse, collections, json, os, random, shutil, subprocess, sys, tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper, shape_inference

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from validate_rows import row_kind, run_validate  # noqa: E402
import onnx_numpy_reference  # noqa: E402

RUNNER = os.path.join(os.path.dirname(HERE), "reference", "onnx_runner.js")
N = helper.make_node


class Graph:
    """A graph being written: nodes, initializers and the shapes of its float tensors."""

    def __init__(self, rnd, opset, qdq, more=False):
        self.r, self.opset, self.qdq = rnd, opset, qdq
        self.more = more  # draw the further forms of the opset too (--opset)
        self.nodes, self.inits, self.inputs = [], {}, {}
        self.shapes = {}  # float activation -> shape
        self.weights = {}  # float initializer -> how QDQ treats it: "w" (axis or None), "b" (reader)
        self.read = collections.Counter()
        self.n = 0

    def name(self, base):
        self.n += 1
        return "%s%d" % (base, self.n)

    def const(self, value, base="k", kind=None):
        name = self.name(base)
        self.inits[name] = value
        if kind is not None:
            self.weights[name] = kind
        return name

    def i64(self, values):
        return self.const(np.array(values, np.int64), "s")

    def fconst(self, shape, scale=0.5, positive=False, kind=("w", None)):
        v = self.r_np.standard_normal(shape).astype(np.float32) * scale
        if positive:
            v = np.abs(v) + 0.5
        return self.const(v.astype(np.float32), "w", kind)

    def add(self, node):
        """Appends node if shape inference gives every output a known shape; its outputs then."""
        trial = self.model(extra_outputs=list(node.output), with_node=node)
        try:
            inferred = shape_inference.infer_shapes(trial, strict_mode=True)
        except Exception:
            return None
        shapes = {}
        for vi in list(inferred.graph.value_info) + list(inferred.graph.output):
            t = vi.type.tensor_type
            if vi.name in node.output and t.elem_type == TensorProto.FLOAT and t.HasField("shape"):
                dims = [d.dim_value if d.HasField("dim_value") else None for d in t.shape.dim]
                if None not in dims:
                    shapes[vi.name] = dims
        if set(shapes) != set(node.output) or any(0 in s or not s for s in shapes.values()):
            return None
        if any(int(np.prod(s)) > 20000 for s in shapes.values()):
            return None
        self.nodes.append(node)
        for i in node.input:
            self.read[i] += 1
        self.shapes.update(shapes)
        return list(node.output)

    def model(self, outputs=None, extra_outputs=(), with_node=None, legacy=False):
        nodes = self.nodes + ([with_node] if with_node is not None else [])
        inits = [numpy_helper.from_array(v, k) for k, v in self.inits.items()]
        ins = [helper.make_tensor_value_info(k, TensorProto.FLOAT, s) for k, s in self.inputs.items()]
        if legacy:  # every initializer listed as an input too (IR version 3)
            ins += [helper.make_tensor_value_info(k, onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[v.dtype], v.shape)
                    for k, v in self.inits.items()]
        outs = [helper.make_tensor_value_info(o, TensorProto.FLOAT, self.shapes.get(o)) for o in outputs or []]
        outs += [helper.make_tensor_value_info(o, TensorProto.FLOAT, None) for o in extra_outputs]
        g = helper.make_graph(nodes, "random_graph", ins, outs, inits)
        m = helper.make_model(g, opset_imports=[helper.make_opsetid("", self.opset)])
        m.ir_version = 3 if legacy else ir_version(self.opset)
        return m


def ir_version(opset):
    """The IR version the exporters write with an opset (the lowest that allows it)."""
    return 6 if opset <= 11 else 7 if opset <= 14 else 8


# ------------------------------------------------------------------ node writers
# Each takes the graph and a float tensor, writes one node (or none: None) and returns its outputs.

def rank(g, t):
    return len(g.shapes[t])


def neg(g, axis, r):
    """axis, or its negative spelling half of the time."""
    return axis - r if g.r.random() < 0.5 else axis


def w_unary(g, t):
    op = g.r.choice(["Relu", "Sigmoid", "Tanh", "Abs", "Neg", "LeakyRelu", "Elu", "HardSigmoid", "Clip", "Exp",
                     "Identity", "Softplus", "HardSwish" if g.opset >= 14 else "Relu"])
    if op == "LeakyRelu":
        return g.add(N(op, [t], [g.name("t")], alpha=0.1))
    if op == "Clip":
        lo, hi = sorted(g.r.sample([-0.5, 0.0, 0.2, 0.6, 1.0, 6.0], 2))
        ins = [t, g.const(np.array(lo, np.float32)), g.const(np.array(hi, np.float32))]
        if g.r.random() < 0.3:
            ins = ins[:1] + [""] + ins[2:]
        return g.add(N(op, ins, [g.name("t")]))
    return g.add(N(op, [t], [g.name("t")]))


def w_binary_const(g, t):
    s = g.shapes[t]
    r = len(s)
    forms = [[], [1], [s[-1]], list(s), [1] * r]
    if r >= 3:
        forms += [[s[-3], 1, 1]]
    if r >= 2:
        forms += [[s[-2], 1], [1] + list(s[1:])]
    if r == 4:
        forms += [[1, s[1], 1, 1]]
    shape = g.r.choice(forms)
    op = g.r.choice(["Add", "Sub", "Mul", "Div", "Max", "Min"] if g.opset >= 13 else ["Add", "Sub", "Mul", "Div"])
    c = g.fconst(shape, positive=op == "Div", kind=("c", None))
    ins = [t, c] if g.r.random() < 0.7 or op == "Div" else [c, t]
    return g.add(N(op, ins, [g.name("t")]))


def w_binary_tensor(g, t):
    s = g.shapes[t]
    others = [u for u, us in g.shapes.items() if u != t and len(us) <= len(s)
              and all(a in (b, 1) for a, b in zip(us[::-1], s[::-1]))]
    if not others:
        return w_binary_const(g, t)
    u = g.r.choice(others)
    op = g.r.choice(["Add", "Sub", "Mul"])
    return g.add(N(op, [t, u] if g.r.random() < 0.6 else [u, t], [g.name("t")]))


def w_conv(g, t):
    s = g.shapes[t]
    if len(s) != 4:
        return None
    c = s[1]
    k = g.r.choice([1, 3, 3, 2])
    stride = g.r.choice([1, 1, 2])
    group = g.r.choice([1, 1, 1, c])
    co = c if group == c and g.r.random() < 0.7 else g.r.choice([2, 3, 4, 6, 8]) * (group if group > 1 else 1)
    co = min(co, 16)
    if co % group:
        co = group
    attrs = dict(kernel_shape=[k, k], strides=[stride, stride])
    if g.r.random() < 0.5:
        attrs["auto_pad"] = g.r.choice(["SAME_UPPER", "VALID", "SAME_LOWER"])
    else:
        p = g.r.choice([0, 1, k // 2])
        attrs["pads"] = [p, p, p, p] if g.r.random() < 0.7 else [0, p, p, 0]
    if group > 1:
        attrs["group"] = group
    if g.r.random() < 0.15 and stride == 1 and "auto_pad" not in attrs:
        attrs["dilations"] = [2, 2]
    wt = g.fconst([co, c // group, k, k], kind=("w", 0))
    ins = [t, wt]
    if g.r.random() < 0.8:
        b = g.fconst([co], scale=0.1, kind=("b", (t, wt)))
        ins.append(b)
    return g.add(N("Conv", ins, [g.name("t")], **attrs))


def w_pool(g, t):
    s = g.shapes[t]
    if len(s) != 4:
        return None
    op = g.r.choice(["MaxPool", "AveragePool", "GlobalAveragePool", "GlobalMaxPool"])
    if op.startswith("Global"):
        return g.add(N(op, [t], [g.name("t")]))
    k = g.r.choice([2, 3])
    attrs = dict(kernel_shape=[k, k], strides=[g.r.choice([1, 2])] * 2)
    p = g.r.choice([0, 0, 1])
    if p and k == 3:
        attrs["pads"] = [p] * 4
        if op == "AveragePool":
            attrs["count_include_pad"] = g.r.choice([0, 1])
    if g.r.random() < 0.2:
        attrs["ceil_mode"] = 1
    return g.add(N(op, [t], [g.name("t")], **attrs))


def w_transpose(g, t):
    r = rank(g, t)
    if r < 2:
        return None
    perm = list(range(r))
    while perm == list(range(r)):
        g.r.shuffle(perm)
    if r == 4 and g.r.random() < 0.5:
        perm = g.r.choice([[0, 2, 3, 1], [0, 3, 1, 2]])
    return g.add(N("Transpose", [t], [g.name("t")], perm=perm))


def w_reshape(g, t):
    s = g.shapes[t]
    r = len(s)
    choice = g.r.random()
    if choice < 0.35 or r == 1:
        shape = [s[0], -1]
    elif choice < 0.65 and r >= 2:
        i = g.r.randrange(r - 1)
        shape = s[:i] + [s[i] * s[i + 1]] + s[i + 2:]
    else:
        i = g.r.randrange(r)
        f = next((f for f in (2, 3) if s[i] % f == 0 and s[i] > f), None)
        if f is None:
            return None
        shape = s[:i] + [f, s[i] // f] + s[i + 1:]
    if g.r.random() < 0.3 and len(shape) > 1:
        shape[g.r.randrange(len(shape))] = -1
    elif g.r.random() < 0.3 and shape[0] == s[0]:
        shape[0] = 0
    attrs = {}
    if g.more and g.opset >= 14 and g.r.random() < 0.3 and 0 not in shape:
        attrs["allowzero"] = g.r.choice([0, 1])
    return g.add(N("Reshape", [t, g.i64(shape)], [g.name("t")], **attrs))


def w_flatten(g, t):
    r = rank(g, t)
    return g.add(N("Flatten", [t], [g.name("t")], axis=neg(g, g.r.randrange(r + 1 if g.r.random() < 0.9 else 1), r)
                   if g.opset >= 11 else 1))


def w_squeeze(g, t):
    s = g.shapes[t]
    ones = [i for i, d in enumerate(s) if d == 1]
    if not ones:
        return None
    axes = [neg(g, a, len(s)) for a in g.r.sample(ones, g.r.randint(1, len(ones)))]
    if g.more and g.r.random() < 0.25:  # no axes: every axis of one goes
        return g.add(N("Squeeze", [t], [g.name("t")]))
    if g.opset >= 13:
        return g.add(N("Squeeze", [t, g.i64(axes)], [g.name("t")]))
    return g.add(N("Squeeze", [t], [g.name("t")], axes=axes))


def w_unsqueeze(g, t):
    r = rank(g, t)
    if r >= 5:
        return None
    axes = [neg(g, g.r.randrange(r + 1), r + 1)]
    if g.more and r <= 3 and g.r.random() < 0.3:  # two new axes, in any order
        axes = g.r.sample(range(r + 2), 2)
    if g.opset >= 13:
        return g.add(N("Unsqueeze", [t, g.i64(axes)], [g.name("t")]))
    return g.add(N("Unsqueeze", [t], [g.name("t")], axes=axes))


def w_concat(g, t):
    s = g.shapes[t]
    r = len(s)
    axis = g.r.randrange(r)
    mates = [u for u, us in g.shapes.items() if len(us) == r and all(us[i] == s[i] for i in range(r) if i != axis)]
    ins = [t] + g.r.sample(mates, min(len(mates), g.r.randint(1, 2)))
    if g.r.random() < 0.3:
        ins.append(g.fconst(s[:axis] + [g.r.randint(1, 3)] + s[axis + 1:], kind=("c", None)))
    g.r.shuffle(ins)
    return g.add(N("Concat", ins, [g.name("t")], axis=neg(g, axis, r)))


def w_split(g, t):
    s = g.shapes[t]
    axes = [i for i, d in enumerate(s) if d >= 2]
    if not axes:
        return None
    axis = g.r.choice(axes)
    d = s[axis]
    parts = g.r.randint(2, min(3, d))
    cut = sorted(g.r.sample(range(1, d), parts - 1))
    sizes = [b - a for a, b in zip([0] + cut, cut + [d])]
    outs = [g.name("t") for _ in sizes]
    attrs = dict(axis=neg(g, axis, len(s)))
    even = len(set(sizes)) == 1 and g.r.random() < 0.5
    if even:
        return g.add(N("Split", [t], outs, **attrs))
    if g.opset >= 13:
        return g.add(N("Split", [t, g.i64(sizes)], outs, **attrs))
    return g.add(N("Split", [t], outs, split=sizes, **attrs))


def w_slice(g, t):
    s = g.shapes[t]
    r = len(s)
    axes = [i for i, d in enumerate(s) if d >= 2]
    if not axes:
        return None
    picked = g.r.sample(axes, g.r.randint(1, min(2, len(axes))))
    starts, ends, steps = [], [], []
    for a in picked:
        d = s[a]
        step = g.r.choice([1, 1, 1, 2, -1])
        if step > 0:
            b = g.r.randrange(d - 1)
            e = g.r.randint(b + 1, d)
            starts.append(b - d if g.r.random() < 0.3 else b)
            ends.append(e - d if e < d and g.r.random() < 0.3 else (e if e < d or g.r.random() < 0.5 else 2 ** 62))
        else:
            b = g.r.randint(1, d - 1)
            e = g.r.randrange(-1, b)
            starts.append(b)
            ends.append(e if e >= 0 else -(2 ** 62))
        steps.append(step)
    ins = [t, g.i64(starts), g.i64(ends)]
    if g.r.random() < 0.8 or any(st != 1 for st in steps):
        ins.append(g.i64([neg(g, a, r) for a in picked]))
        if g.r.random() < 0.7 or any(st != 1 for st in steps):
            ins.append(g.i64(steps))
    elif picked != list(range(len(picked))):
        ins.append(g.i64(picked))
    return g.add(N("Slice", ins, [g.name("t")]))


def w_reduce(g, t):
    r = rank(g, t)
    op = g.r.choice(["ReduceMean", "ReduceSum", "ReduceMax", "ReduceMin"])
    axes = sorted(g.r.sample(range(r), g.r.randint(1, min(2, r))))
    axes = [neg(g, a, r) for a in axes]
    keep = g.r.choice([0, 1])
    if op == "ReduceSum" and g.opset >= 13:
        return g.add(N(op, [t, g.i64(axes)], [g.name("t")], keepdims=keep))
    return g.add(N(op, [t], [g.name("t")], axes=axes, keepdims=keep))


def w_matmul(g, t):
    s = g.shapes[t]
    if len(s) < 2:
        return None
    k = g.r.choice([3, 4, 8])
    form = g.r.random()
    if form < 0.6:
        shape = [s[-1], k]
    elif form < 0.8 and len(s) >= 3:
        shape = list(s[:-2]) + [s[-1], k]
    else:
        shape = [2, 1][:max(0, 4 - len(s))][:1] + [s[-1], k] if len(s) <= 3 else [s[-1], k]
    wt = g.fconst(shape, kind=("w", len(shape) - 1))
    return g.add(N("MatMul", [t, wt], [g.name("t")]))


def w_gemm(g, t):
    s = g.shapes[t]
    if len(s) != 2:
        return None
    ta, tb = g.r.choice([0, 0, 1]), g.r.choice([0, 1])
    kin = s[0] if ta else s[1]
    m = s[1] if ta else s[0]
    k = g.r.choice([3, 5, 8])
    wt = g.fconst([k, kin] if tb else [kin, k], kind=("w", 0 if tb else 1))
    attrs = dict(transA=ta, transB=tb)
    if g.r.random() < 0.3:
        attrs.update(alpha=0.5, beta=2.0)
    ins = [t, wt]
    if g.r.random() < 0.8:
        cshape = g.r.choice([[k], [1, k], [m, k]])
        ins.append(g.fconst(cshape, scale=0.1, kind=("b", (t, wt)) if cshape == [k] and "alpha" not in attrs
                            else ("c", None)))
    return g.add(N("Gemm", ins, [g.name("t")], **attrs))


def w_gather(g, t):
    s = g.shapes[t]
    r = len(s)
    axis = g.r.randrange(r)
    d = s[axis]
    form = g.r.random()
    if form < 0.3:
        idx = np.array(g.r.randrange(-d, d), np.int64)
    elif form < 0.8:
        idx = np.array([g.r.randrange(-d, d) for _ in range(g.r.randint(1, 4))], np.int64)
    else:
        idx = np.array([[g.r.randrange(d) for _ in range(2)] for _ in range(2)], np.int64)
    if g.r.random() < 0.3:
        idx = idx.astype(np.int32)
    return g.add(N("Gather", [t, g.const(idx, "i")], [g.name("t")], axis=neg(g, axis, r)))


def w_pad(g, t):
    s = g.shapes[t]
    r = len(s)
    mode = g.r.choice(["constant", "constant", "reflect", "edge"])
    pads = [0] * (2 * r)
    for a in g.r.sample(range(1 if r > 1 else 0, r), min(2, r - (1 if r > 1 else 0))):
        limit = s[a] - 1 if mode == "reflect" else 2
        pads[a], pads[a + r] = g.r.randint(0, min(2, limit)), g.r.randint(0, min(2, limit))
    ins = [t, g.i64(pads)]
    if mode == "constant" and g.r.random() < 0.5:
        ins.append(g.const(np.array(g.r.choice([0.0, 0.5, -1.0]), np.float32)))
    return g.add(N("Pad", ins, [g.name("t")], mode=mode))


def w_resize(g, t):
    s = g.shapes[t]
    if len(s) != 4:
        return None
    mode = g.r.choice(["nearest", "linear"])
    ctm = g.r.choice(["asymmetric", "half_pixel", "align_corners", "pytorch_half_pixel"])
    attrs = dict(mode=mode, coordinate_transformation_mode=ctm)
    if mode == "nearest":
        attrs["nearest_mode"] = g.r.choice(["floor", "round_prefer_floor", "round_prefer_ceil"])
        if g.more and g.r.random() < 0.3:
            attrs["coordinate_transformation_mode"] = "tf_half_pixel_for_nn"
        if g.more and g.r.random() < 0.3:
            del attrs["nearest_mode"]  # round_prefer_floor
    roi = g.const(np.array([], np.float32), "roi") if g.opset < 13 or g.r.random() < 0.3 else ""
    if g.r.random() < 0.6:
        f = g.r.choice([2.0, 2.0, 3.0])
        ins = [t, roi, g.const(np.array([1, 1, f, f], np.float32), "sc")]
    else:
        ins = [t, roi, g.const(np.array([], np.float32), "sc") if g.opset < 13 else "",
               g.i64([s[0], s[1], s[2] * 2, s[3] + g.r.choice([1, 3])])]
    return g.add(N("Resize", ins, [g.name("t")], **attrs))


def w_softmax(g, t):
    r = rank(g, t)
    op = g.r.choice(["Softmax", "Softmax", "LogSoftmax"])
    return g.add(N(op, [t], [g.name("t")], axis=neg(g, g.r.randrange(r), r)))


def w_layernorm(g, t):
    s = g.shapes[t]
    if g.opset < 17:
        return w_softmax(g, t)
    axis = g.r.choice([-1, -1, len(s) - 2]) if len(s) >= 2 else -1
    norm = s[axis:] if axis >= 0 else s[axis:]
    ins = [t, g.fconst(norm, kind=("c", None)), g.fconst(norm, scale=0.1, kind=("c", None))]
    return g.add(N("LayerNormalization", ins, [g.name("t")], axis=axis, epsilon=1e-5))


def w_expand(g, t):
    s = g.shapes[t]
    ones = [i for i, d in enumerate(s) if d == 1]
    target = list(s)
    for i in ones[:2]:
        target[i] = g.r.choice([2, 3])
    if target == s and g.r.random() < 0.5:
        return None
    if g.r.random() < 0.3 and len(s) < 5:
        target = [g.r.choice([1, 2])] + target  # a new leading axis too
    elif g.r.random() < 0.3:
        target = [1 if a == b else a for a, b in zip(target, s)]  # a size of 1 keeps the input's
    return g.add(N("Expand", [t, g.i64(target)], [g.name("t")]))


def w_tile(g, t):
    r = rank(g, t)
    reps = [1] * r
    for a in g.r.sample(range(r), min(r, g.r.randint(1, 2))):
        reps[a] = g.r.choice([2, 3])
    return g.add(N("Tile", [t, g.i64(reps)], [g.name("t")]))


def w_where(g, t):
    s = g.shapes[t]
    shape = g.r.choice([list(s), [s[-1]], [1] * len(s)])
    cond = g.const(g.r_np.random(shape) < 0.5, "cond")
    other = g.fconst(g.r.choice([[], [s[-1]], list(s)]), kind=("c", None))
    ins = [cond, t, other] if g.r.random() < 0.6 else [cond, other, t]
    return g.add(N("Where", ins, [g.name("t")]))


def w_reduce_noop(g, t):
    """A reduction whose axes input is left out: all axes, or none with noop_with_empty_axes."""
    if g.opset < 13:
        return w_reduce(g, t)
    op = "ReduceSum" if g.opset < 18 else g.r.choice(["ReduceSum", "ReduceMean", "ReduceMax"])
    attrs = dict(keepdims=g.r.choice([0, 1]), noop_with_empty_axes=g.r.choice([0, 1]))
    ins = [t] if g.r.random() < 0.5 else [t, g.i64([])]
    return g.add(N(op, ins, [g.name("t")], **attrs))


def w_instancenorm(g, t):
    s = g.shapes[t]
    if len(s) < 3:
        return None
    c = s[1]
    return g.add(N("InstanceNormalization", [t, g.fconst([c], kind=("c", None)), g.fconst([c], scale=0.1, kind=("c", None))],
                   [g.name("t")], epsilon=1e-5))


def w_einsum(g, t):
    s = g.shapes[t]
    r = len(s)
    letters = "abcde"[:r]
    form = g.r.random()
    if form < 0.35 and r >= 2:  # a product with a constant on the last axis
        k = g.r.choice([3, 4])
        eq, other = "%s,%sz->%sz" % (letters, letters[-1], letters[:-1]), g.fconst([s[-1], k], kind=("c", None))
    elif form < 0.6 and r >= 2:  # a transpose
        perm = list(letters)
        g.r.shuffle(perm)
        return g.add(N("Einsum", [t], [g.name("t")], equation="%s->%s" % (letters, "".join(perm))))
    elif form < 0.8:  # a sum over the last axis
        return g.add(N("Einsum", [t], [g.name("t")], equation="%s->%s" % (letters, letters[:-1])))
    else:  # an element-wise product with a constant
        eq, other = "%s,%s->%s" % (letters, letters, letters), g.fconst(list(s), kind=("c", None))
    return g.add(N("Einsum", [t, other], [g.name("t")], equation=eq))


# Drawn only with --wide, so that the graphs of each seed stay those of the narrower set.
WIDE_WRITERS = [(w_expand, 1), (w_tile, 1), (w_where, 1), (w_reduce_noop, 1), (w_instancenorm, 1), (w_einsum, 1)]
QDQ_WIDE_SKIP = {w_where, w_einsum}

WRITERS = [(w_unary, 3), (w_binary_const, 4), (w_binary_tensor, 2), (w_conv, 4), (w_pool, 2), (w_transpose, 2),
           (w_reshape, 2), (w_flatten, 1), (w_squeeze, 1), (w_unsqueeze, 1), (w_concat, 2), (w_split, 1),
           (w_slice, 2), (w_reduce, 2), (w_matmul, 2), (w_gemm, 2), (w_gather, 1), (w_pad, 1), (w_resize, 1),
           (w_softmax, 1), (w_layernorm, 1)]
QDQ_SKIP = {w_layernorm}  # no common quantiser writes QDQ around it


def input_shape(r, batch=None):
    b = r.choice([1, 1, 1, 2])
    b = batch or b
    form = r.random()
    if form < 0.55:
        return [b, r.randint(1, 6), r.randint(3, 8), r.randint(3, 8)]
    if form < 0.8:
        return [b, r.randint(2, 6), r.randint(2, 10)]
    if form < 0.9:
        return [b, r.randint(2, 12)]
    return [b, r.randint(1, 3), r.randint(2, 4), r.randint(2, 4), r.randint(2, 4)]


def make_graph(seed, index, qdq, wide=False, batch=None, opset=None):
    """Graph `index` of `seed`; batch and opset, where given, replace the drawn ones."""
    r = random.Random("%d:%d" % (seed, index))
    drawn = r.choice([13, 17]) if qdq else r.choice([11, 13, 17])
    g = Graph(r, opset or drawn, qdq, more=opset is not None)
    opset = g.opset
    g.r_np = np.random.default_rng(r.randrange(2 ** 32))
    g.inputs["x"] = input_shape(r, batch)
    g.shapes["x"] = g.inputs["x"]
    if r.random() < 0.15:  # a second input of the first one's shape or of its last axis
        g.inputs["x2"] = list(g.inputs["x"]) if r.random() < 0.6 else [g.inputs["x"][-1]]
        g.shapes["x2"] = g.inputs["x2"]
    want = r.randint(2, 8)
    writers = [w for w, k in WRITERS + (WIDE_WRITERS if wide else []) for _ in range(k)
               if not (qdq and (w in QDQ_SKIP or w in QDQ_WIDE_SKIP))]
    last, tries = "x", 0
    while len(g.nodes) < want and tries < 60:
        tries += 1
        t = last if r.random() < 0.65 else r.choice(sorted(g.shapes))
        try:
            outs = r.choice(writers)(g, t)
        except (ValueError, IndexError):  # a form the tensor's shape does not allow
            outs = None
        if outs:
            last = r.choice(outs)
    if len(g.nodes) < 2:
        return None
    produced = [o for n in g.nodes for o in n.output]
    outputs = [o for o in produced if not g.read[o]]
    inner = [o for o in produced if g.read[o] and o not in outputs]
    if inner and r.random() < 0.2:
        outputs.append(r.choice(inner))  # an output read inside too
    if r.random() < 0.07:
        outputs.append("x")  # an input given back as an output
    outputs = outputs[:4]
    legacy = opset == 11 and r.random() < 0.3
    return g, outputs, legacy


# ------------------------------------------------------------------ QDQ

def qparams(lo, hi, signed):
    lo, hi = min(float(lo), 0.0), max(float(hi), 0.0)
    scale = (hi - lo) / 255.0 if hi > lo else 1.0
    qlo = -128 if signed else 0
    return np.float32(scale), int(np.clip(round(qlo - lo / scale), qlo, qlo + 255))


def to_qdq(g, outputs, ranges, signed, per_channel):
    """The float graph with Q/DQ around the input and every node output, weights through
    DequantizeLinear (int8; per output channel where asked), Conv / Gemm biases int32."""
    zdt = np.int8 if signed else np.uint8
    per_channel = per_channel and g.opset >= 13  # DequantizeLinear has an axis from 13 on
    nodes, inits = [], {}
    params = {t: qparams(lo, hi, signed) for t, (lo, hi) in ranges.items()}
    renamed = {}

    def qdq(t):
        s, z = params[t]
        inits[t + "_s"], inits[t + "_z"] = np.array(s, np.float32), np.array(z, zdt)
        nodes.extend([N("QuantizeLinear", [t, t + "_s", t + "_z"], [t + "_q"]),
                      N("DequantizeLinear", [t + "_q", t + "_s", t + "_z"], [t + "_dq"])])
        renamed[t] = t + "_dq"

    for x in g.inputs:
        qdq(x)
    w_scale = {}
    for k, (kind, arg) in g.weights.items():
        v = g.inits[k]
        if kind == "b":
            continue
        if kind == "w" and per_channel and arg is not None and v.ndim >= 2:
            red = tuple(i for i in range(v.ndim) if i != arg)
            s = np.maximum(np.abs(v).max(axis=red) / 127, 1e-6).astype(np.float32)
            shp = [1] * v.ndim
            shp[arg] = -1
            q = np.clip(np.round(v / s.reshape(shp)), -127, 127).astype(np.int8)
            attrs, z = dict(axis=arg), np.zeros(s.shape, np.int8)
        else:
            s = np.float32(max(np.abs(v).max() / 127, 1e-6))
            q = np.clip(np.round(v / s), -127, 127).astype(np.int8)
            attrs, z = {}, np.array(0, np.int8)
        w_scale[k] = s
        inits[k + "_q"], inits[k + "_s"], inits[k + "_z"] = q, np.asarray(s, np.float32), z
        nodes.append(N("DequantizeLinear", [k + "_q", k + "_s", k + "_z"], [k + "_dq"], **attrs))
        renamed[k] = k + "_dq"
    for k, (kind, arg) in g.weights.items():
        if kind != "b":
            continue
        t_in, wt = arg
        s = (params[t_in][0] * w_scale[wt]).astype(np.float32)
        inits[k + "_q"] = np.round(g.inits[k] / s).astype(np.int32)
        inits[k + "_s"], inits[k + "_z"] = np.asarray(s, np.float32), np.zeros(np.shape(s), np.int32)
        nodes.append(N("DequantizeLinear", [k + "_q", k + "_s", k + "_z"], [k + "_dq"],
                       **({"axis": 0} if np.ndim(s) else {})))
        renamed[k] = k + "_dq"
    for n in g.nodes:
        nn = helper.make_node(n.op_type, [renamed.get(i, i) for i in n.input], list(n.output), name=n.output[0])
        nn.attribute.extend(n.attribute)
        nodes.append(nn)
        for o in n.output:
            qdq(o)
    final = []
    for o in outputs:
        nodes.append(N("Identity", [renamed[o]], ["out_" + o]))
        final.append(("out_" + o, o))
    consts = {k: v for k, v in g.inits.items() if k not in g.weights}
    consts.update(inits)
    graph = helper.make_graph(
        nodes, "random_qdq_graph", [helper.make_tensor_value_info(k, TensorProto.FLOAT, s) for k, s in g.inputs.items()],
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, g.shapes[o]) for n, o in final],
        [numpy_helper.from_array(v, k) for k, v in consts.items()])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", g.opset)])
    m.ir_version = ir_version(g.opset)
    return m


# ------------------------------------------------------------------ ONNX Runtime

def ort_run(path, inputs, d, runs=1, seed=0):
    """ONNX Runtime on `runs` random inputs like validate's (uniform [0, 1)): each run's outputs by
    name, or the runner's message."""
    rng = np.random.default_rng(seed)
    args = ["node", RUNNER, "run", path]
    for k in range(runs):
        if k:
            args.append("--then")
        for name, shape in inputs.items():
            f = os.path.join(d, "in_%s_%d.npy" % (name, k))
            np.save(f, rng.random(shape, dtype=np.float32))
            args += ["--input", "%s=%s" % (name, f)]
    p = subprocess.run(args + ["--output-dir", os.path.join(d, "ort")], capture_output=True, text=True, timeout=300)
    if p.returncode:
        return None, (p.stderr.strip().splitlines() or ["exit %d" % p.returncode])[-1]
    out = json.loads(p.stdout)
    runs_out = out["runs"] if "runs" in out else [{"outputs": out["outputs"]}]
    return [{o["name"]: np.load(o["file"]) for o in run["outputs"]} for run in runs_out], None


def describe(g):
    return " ".join(n.op_type for n in g.nodes)


def one(args, index, work):
    made = make_graph(args.seed, index, args.qdq, args.wide, args.batch, args.opset)
    if made is None:
        return index, "SKIP", "", "fewer than 2 nodes"
    g, outputs, legacy = made
    d = os.path.join(work, "g%d" % index)
    os.makedirs(d)
    path = os.path.join(d, "model.onnx")
    ops = "opset%d %s" % (g.opset, describe(g))
    if args.qdq:
        cal = g.model(extra_outputs=[o for n in g.nodes for o in n.output])
        onnx.save(cal, os.path.join(d, "cal.onnx"))
        runs, err = ort_run(os.path.join(d, "cal.onnx"), g.inputs, d, runs=8, seed=index)
        if err:
            shutil.rmtree(d, ignore_errors=True)
            return index, "SKIP", ops, "ONNX Runtime (calibration): " + err
        ranges = {t: [min(float(np.min(rr[t])) for rr in runs), max(float(np.max(rr[t])) for rr in runs)]
                  for t in runs[0]}
        for x in g.inputs:
            ranges[x] = [0.0, 1.0]
        r = random.Random(index)
        model = to_qdq(g, outputs, ranges, signed=r.random() < 0.5, per_channel=r.random() < 0.6)
        ops += " qdq"
    else:
        model = g.model(outputs=outputs, legacy=legacy)
        ops += " legacy-ir" if legacy else ""
    try:
        onnx.checker.check_model(model, full_check=True)
    except Exception as e:
        shutil.rmtree(d, ignore_errors=True)
        return index, "SKIP", ops, "onnx.checker: " + str(e).splitlines()[0][:150]
    onnx.save(model, path)
    _, err = ort_run(path, g.inputs, d)
    if err:
        shutil.rmtree(d, ignore_errors=True)
        return index, "SKIP", ops, "ONNX Runtime: " + err[:150]
    files = numpy_inputs(g.inputs, d, index) if args.numpy else []
    rc, text = run_validate(args.corvane, path, d,
                            extra=(["--valinput"] + files if files else []) + args.validate_options.split())
    kind, line = row_kind(rc, text)
    if kind == "REFUSED" and line.startswith("TOOL ERROR"):  # the generated code failed: no refusal
        kind = "FAULT"
    if kind == "ok" and args.numpy:
        kind, line = numpy_row(model, files, g.inputs, os.path.join(d, "o", "network_val_io.npz"), line)
    if kind == "ok" and args.board:
        kind, line = board_row(args.corvane, path, d, g.inputs, index)
    if kind != "ok" and args.keep:
        os.makedirs(args.keep, exist_ok=True)
        shutil.copy(path, os.path.join(args.keep, "g%d%s.onnx" % (index, "_qdq" if args.qdq else "")))
    shutil.rmtree(d, ignore_errors=True)
    return index, kind, ops, line[:220]


def numpy_inputs(inputs, d, seed):
    """One sample per graph input (uniform [0, 1), seeded by the row), as .npy files in input order."""
    rng = np.random.default_rng(seed)
    files = []
    for name, shape in inputs.items():
        files.append(os.path.join(d, "np_in_%d.npy" % len(files)))
        np.save(files[-1], rng.random(shape, dtype=np.float32))
    return files


def output_steps(model):
    """The quantisation step of each graph output that is an Identity of a DequantizeLinear (1 else)."""
    made = {o: n for n in model.graph.node for o in n.output}
    inits = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    steps = {}
    for o in model.graph.output:
        n = made.get(o.name)
        if n is not None and n.op_type == "Identity":
            n = made.get(n.input[0])
        s = inits.get(n.input[1]) if n is not None and n.op_type == "DequantizeLinear" else None
        steps[o.name] = float(np.max(s)) if s is not None else 1.0
    return steps


def numpy_row(model, files, inputs, archive, line):
    """The C outputs of the validated sample against the plain numpy evaluation of the model: ok
    while no element lies more than NUMPY_CODES quantisation steps off (float order and one
    rounding flip per layer stay under it), NUMPY-DIFF otherwise, NUMPY-SKIP for a node the
    numpy reference lacks."""
    try:
        want = onnx_numpy_reference.run(model, {k: np.load(f) for k, f in zip(inputs, files)})
    except NotImplementedError as e:
        return "NUMPY-SKIP", "numpy reference lacks %s; %s" % (e, line)
    got = dict(np.load(archive))
    steps = output_steps(model)
    worst = []
    for k, o in enumerate(model.graph.output):
        c = got.get("c_outputs_%d" % (k + 1))
        w = want[o.name]
        if c is None or c.size != w.size:
            return "NUMPY-DIFF", "%s: C output %s, numpy %s" % (o.name, None if c is None else c.shape, w.shape)
        codes = float(np.max(np.abs(c.reshape(-1).astype(np.float64) - w.reshape(-1)))) / steps[o.name]
        # An output the code holds channel last (the archive's shape says so: the channels last,
        # the model's order otherwise) is compared in that order.
        if c.shape != w.shape and w.ndim >= 3 and c.shape[-1] == w.shape[1]:
            last = np.moveaxis(w, 1, -1).reshape(-1)
            codes = min(codes, float(np.max(np.abs(c.reshape(-1).astype(np.float64) - last))) / steps[o.name])
        worst.append((codes, o.name))
    codes, name = max(worst)
    if codes > NUMPY_CODES:
        return "NUMPY-DIFF", "%s: %.1f steps off numpy; %s" % (name, codes, line)
    return "ok", "numpy within %.1f steps; %s" % (codes, line)


NUMPY_CODES = 2.5


def board_row(cv, path, d, inputs, seed):
    """The graph on the host and on the emulated Cortex-M4 on the same inputs (random, uniform
    [0, 1) as validate's, in the model's own layout): ok when every output's bytes agree, else
    BOARD-DIFF or BOARD-FAULT and why. (The archive's inputs are kept channel last: given back
    they would be read in the model's layout.)"""
    rng = np.random.default_rng(seed)
    files = []
    for name, shape in inputs.items():
        files.append(os.path.join(d, "board_in_%d.npy" % len(files)))
        np.save(files[-1], rng.random(shape, dtype=np.float32))
    runs = {}
    for where, target, mode in (("h", "pelmoh7", "host"), ("b", "pelmof4", "target")):
        rc, text = run_validate(cv, path, os.path.join(d, where), target=target, mode=mode,
                                extra=["--valinput"] + files)
        if rc:
            return "BOARD-FAULT", where + ": " + row_kind(rc, text)[1]
        runs[where] = dict(np.load(os.path.join(d, where, "o", "network_val_io.npz")))
    host, got = runs["h"], runs["b"]
    outs = sorted(k for k in host if k.startswith("c_outputs_"))
    if not outs:
        return "BOARD-FAULT", "no c_outputs in the host run's archive"
    bad = []
    for k in outs:
        a, b = host[k], got.get(k)
        if b is None or a.dtype != b.dtype or a.shape != b.shape:
            bad.append("%s %s on the board" % (k, "missing" if b is None else "%s%s" % (b.dtype, b.shape)))
        elif a.tobytes() != b.tobytes():
            bad.append("%s: %d of %d differ" % (k, int(np.count_nonzero(a != b)), a.size))
    return ("BOARD-DIFF", "; ".join(bad)) if bad else ("ok", "board equal to the host")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("corvane")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--count", type=int, default=100)
    p.add_argument("--qdq", action="store_true")
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--wide", action="store_true",
                   help="draw Expand, Tile, Where, reductions without axes, InstanceNormalization and Einsum too")
    p.add_argument("--batch", type=int, help="the graph inputs' first axis (default: drawn, mostly one)")
    p.add_argument("--opset", type=int, choices=range(11, 18), metavar="11..17",
                   help="write every graph at this opset, with its further forms (default: drawn)")
    p.add_argument("--keep")
    p.add_argument("--validate-options", default="", help="further options of each host validate, space-separated")
    p.add_argument("--only", help="graph indexes, comma-separated")
    p.add_argument("--board", action="store_true", help="run the host's ok graphs on the emulated Cortex-M4 too")
    p.add_argument("--numpy", action="store_true",
                   help="validate on one seeded sample and hold the C outputs against a plain numpy evaluation too")
    args = p.parse_args()
    args.corvane = os.path.abspath(args.corvane)
    chosen = [int(i) for i in args.only.split(",")] if args.only else list(range(args.count))
    work = tempfile.mkdtemp(prefix="onnx_random_graphs_")
    try:
        with ThreadPoolExecutor(args.jobs) as pool:
            rows = list(pool.map(lambda i: one(args, i, work), chosen))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for index, kind, ops, line in rows:
        print("%4d %-7s %-60s %s" % (index, kind, ops[:60], line))
    counts = collections.Counter(k for _, k, _, _ in rows)
    print("seed %d, %d graphs%s%s%s: %s" % (args.seed, len(rows), " (qdq)" if args.qdq else "",
                                          " batch %d" % args.batch if args.batch else "",
                                          " opset %d" % args.opset if args.opset else "",
                                        ", ".join("%s %d" % (k, counts[k]) for k in
                                                  ("ok", "WRONG", "REFUSED", "FAULT", "SKIP", "BOARD-DIFF",
                                                   "BOARD-FAULT", "NUMPY-DIFF", "NUMPY-SKIP")
                                        if k in counts or k in ("ok", "WRONG", "REFUSED", "FAULT", "SKIP"))))
    return 1 if counts["WRONG"] or counts["FAULT"] or counts["BOARD-DIFF"] or counts["BOARD-FAULT"] \
        or counts["NUMPY-DIFF"] else 0


if __name__ == "__main__":
    sys.exit(main())
