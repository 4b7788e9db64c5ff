#!/usr/bin/python3
"""Seeded random Keras functional models of 2 to 8 layers, checked against a torch reference.

Each graph is drawn from the layer classes the Keras importer takes: Conv1D / Conv2D (same,
valid, causal padding, strides, dilations, groups), SeparableConv1D/2D and DepthwiseConv1D/2D
with multipliers, Dense on inputs of any rank, windowed pools (same / valid, odd sizes), global
pools with keepdims, BatchNormalization (centre / scale off, any axis), LayerNormalization,
Activation and the activation layers (ReLU with max_value / threshold / negative_slope,
LeakyReLU, PReLU with shared_axes, ELU, ThresholdedReLU, Softmax on any axis), the merges and
Concatenate on any axis, Reshape, Flatten, Permute, Cropping / ZeroPadding / UpSampling (nearest,
bilinear), RepeatVector and Dropout, with seeded shapes and weights. Tensors no layer reads are
the model's outputs.

The reference is a torch graph built from the same configuration and weights after Keras'
documented semantics (channels_last; SAME padding with the odd pixel at the bottom / right;
average pools that count only the pixels inside; BatchNormalization's moving statistics and
epsilon; bilinear resize with half-pixel centres), in float64. Then
`corvane validate --mode host --valinput x.npy --valoutput y.npy` compares the generated code
with it, and tools/reference/keras_reference.py (validate's own Keras reference) is compared
with it too: a difference there is that reference's fault (row REFDIFF).

    /usr/bin/python3 tools/survey/keras_random_graphs.py CORVANE [--seed 1] [--count 100]
        [--format h5|keras] [--jobs 4] [--keep DIR] [--only N,N] [--wide [--td-forms] [--wide-rank R]]
        [--often CLASS,CLASS] [--bn-axes] [--td-layer-norm]

--format keras writes the Keras 3 .keras archive of each graph (through
tests/fixtures/keras/make_keras3.py). --keep DIR keeps every graph whose row is not ok there.
--wide also draws Sequential models, a layer called twice (shared weights), SimpleRNN / LSTM / GRU
(return_sequences, return_state, go_backwards, reset_after), Bidirectional with each merge mode,
ConvLSTM2D, transposed convolutions with output_padding and dilation, Embedding, Attention,
AdditiveAttention, MultiHeadAttention and TimeDistributed layers (keras_wide_layers.py holds their
torch references; keras_wide_hand_check.py checks those against numpy). --td-forms (with --wide)
wraps in TimeDistributed every layer it takes (the convolutions, pools, global pools, Flatten,
padding, cropping, upsampling, transposed convolutions, BatchNormalization), drawn as on one step,
channels_first now and then; without it every seed draws as before. --often Permute,LayerNormalization
draws those classes six times as often; --wide-rank 5 (with --wide) gives every graph an input of
that rank (batch included), e.g. (batch, steps, rows, cols, channels). --bn-axes (.h5 only: Keras 3
takes one axis) draws every BatchNormalization of an input of three or more axes over two or more of
them, in any order, some counted from the end, its arrays full rank as tf.keras 2 stores them
(TimeDistributed ones too). --td-layer-norm (with --td-forms) draws TimeDistributed
LayerNormalization among the forms. Without them every seed draws as before.
"""
import argparse, collections, math, os, re, shutil, subprocess, sys, tempfile, threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "keras"))
from validate_rows import row_kind, run_validate  # noqa: E402
from keras_h5 import write_h5  # noqa: E402
import make_keras3  # noqa: E402
import make_attention_models  # noqa: E402,F401  (its import writes a MultiHeadAttention's Keras 3 arrays)
import keras_wide_layers as W  # noqa: E402

KERAS_REFERENCE = os.path.join(ROOT, "tools", "reference", "keras_reference.py")
SAMPLES = 3
STRICT_L2R = 1e-4
KERAS3_LOCK = threading.Lock()  # make_keras3 reads its shapes through a module function
ACTIVATIONS = ["linear", "relu", "sigmoid", "tanh", "elu", "selu", "softplus", "softsign", "swish", "gelu",
               "exponential", "hard_sigmoid", "mish"]
KERAS3_ACTIVATIONS = ["relu6", "hard_silu", "silu", "leaky_relu", "log_softmax"]


# ---------------------------------------------------------------- torch semantics of the layers

def act(x, name, keras3=False):
    if name == "hard_sigmoid":  # Keras 2: clip(0.2 x + 0.5); Keras 3: relu6(x + 3) / 6
        return torch.clamp(x / 6 + 0.5, 0, 1) if keras3 else torch.clamp(0.2 * x + 0.5, 0, 1)
    if name == "hard_silu":
        return x * torch.clamp(x / 6 + 0.5, 0, 1)
    if name == "relu6":
        return torch.clamp(x, 0, 6)
    if name == "mish":
        return x * torch.tanh(F.softplus(x))
    if name == "leaky_relu":  # Keras 3's activation: slope 0.2
        return torch.where(x >= 0, x, 0.2 * x)
    if name == "log_softmax":
        return torch.log_softmax(x, -1)
    if name in (None, "linear"):
        return x
    if name == "relu":
        return torch.relu(x)
    if name == "sigmoid":
        return torch.sigmoid(x)
    if name == "tanh":
        return torch.tanh(x)
    if name == "elu":
        return F.elu(x)
    if name == "selu":
        return F.selu(x)
    if name == "softplus":
        return F.softplus(x)
    if name == "softsign":
        return x / (1 + x.abs())
    if name in ("swish", "silu"):
        return x * torch.sigmoid(x)
    if name == "gelu":  # Keras' default: the exact erf form
        return 0.5 * x * (1 + torch.erf(x / math.sqrt(2)))
    if name == "exponential":
        return torch.exp(x)
    if name == "softmax":
        return torch.softmax(x, -1)
    raise ValueError(name)


def same_pads(n, k, s, d):
    """TensorFlow's SAME padding of one axis: (before, after), the odd pixel after."""
    eff = (k - 1) * d + 1
    total = max((-(-n // s) - 1) * s + eff - n, 0)
    return total // 2, total - total // 2


def pad_spatial(x, pads, value=0.0):
    """x channels-first (N, C, *spatial); pads per spatial axis (before, after)."""
    flat = []
    for b, a in reversed(pads):
        flat += [b, a]
    return F.pad(x, flat, value=value)


def spatial_pads(x, cfg, kernel, strides, dilation):
    n = list(x.shape[2:])
    if cfg["padding"] == "same":
        return [same_pads(n[i], kernel[i], strides[i], dilation[i]) for i in range(len(n))]
    if cfg["padding"] == "causal":
        return [((kernel[0] - 1) * dilation[0], 0)]
    return [(0, 0)] * len(n)


def conv_nd(x, w, b, stride, dilation, groups):
    fn = F.conv1d if x.dim() == 3 else F.conv2d
    return fn(x, w, b, stride=stride, dilation=dilation, groups=groups)


def keras_to_torch_kernel(k):
    """(k..., in, out) -> (out, in, k...)."""
    r = k.dim() - 2
    return k.permute(r + 1, r, *range(r))


def depthwise_torch_kernel(k):
    """(k..., in, mult) -> (in*mult, 1, k...): output channel c*mult+m."""
    r = k.dim() - 2
    flat = k.reshape(*k.shape[:r], k.shape[r] * k.shape[r + 1])
    return flat.permute(r, *range(r)).unsqueeze(1)


def t(a):
    return torch.tensor(np.asarray(a), dtype=torch.float64)


CHANNELS_FIRST_CLASSES = ("Conv1D", "Conv2D", "MaxPooling2D", "AveragePooling2D", "MaxPooling1D", "AveragePooling1D",
                          "GlobalAveragePooling2D", "GlobalMaxPooling2D", "GlobalAveragePooling1D", "GlobalMaxPooling1D",
                          "Conv2DTranspose", "UpSampling2D", "ZeroPadding2D", "Cropping2D")


def run_layer(cls, cfg, w, xs, keras3=False):
    """The output of one layer on float64 tensors xs (channels last unless its data_format says
    otherwise); w its arrays in saved order."""
    if cfg.get("data_format") == "channels_first" and cls in CHANNELS_FIRST_CLASSES:
        # Keras' own rule: the channels_last computation on the input with its channels moved last.
        last = dict(cfg, data_format="channels_last")
        y = run_layer(cls, last, w, [xs[0].movedim(1, -1)], keras3)
        return y.movedim(-1, 1) if y.dim() >= 3 else y
    if cls in WIDE_CLASSES:
        return run_wide(cls, cfg, w, xs, keras3)
    x = xs[0]
    if cls in ("Conv1DTranspose", "Conv2DTranspose"):
        return act(W.conv_transpose(x.movedim(-1, 1), cfg, w, t).movedim(1, -1), cfg["activation"], keras3)
    if cls in ("Conv1D", "Conv2D", "DepthwiseConv1D", "DepthwiseConv2D", "SeparableConv1D", "SeparableConv2D"):
        rank = x.dim() - 2
        kernel, strides, dil = cfg["kernel_size"], cfg["strides"], cfg["dilation_rate"]
        xc = x.movedim(-1, 1)
        xc = pad_spatial(xc, spatial_pads(xc, cfg, kernel, strides, dil))
        cin = xc.shape[1]
        if cls.startswith("Conv"):
            y = conv_nd(xc, keras_to_torch_kernel(t(w[0])), t(w[1]) if cfg["use_bias"] else None, strides, dil,
                        cfg.get("groups", 1))
        else:
            y = conv_nd(xc, depthwise_torch_kernel(t(w[0])), None, strides, dil, cin)
            if cls.startswith("Separable"):
                y = conv_nd(y, keras_to_torch_kernel(t(w[1])), None, [1] * rank, [1] * rank, 1)
            if cfg["use_bias"]:
                y = y + t(w[-1]).reshape(1, -1, *[1] * rank)
        return act(y.movedim(1, -1), cfg["activation"], keras3)
    if cls == "Dense":
        y = torch.tensordot(x, t(w[0]), dims=([x.dim() - 1], [0]))
        return act(y + t(w[1]) if cfg["use_bias"] else y, cfg["activation"], keras3)
    if cls in ("MaxPooling1D", "MaxPooling2D", "AveragePooling1D", "AveragePooling2D"):
        kernel, strides = cfg["pool_size"], cfg["strides"]
        xc = x.movedim(-1, 1)
        pads = spatial_pads(xc, cfg, kernel, strides, [1] * len(kernel))
        if cls.startswith("Max"):
            xp = pad_spatial(xc, pads, float("-inf"))
            fn = F.max_pool1d if xc.dim() == 3 else F.max_pool2d
            y = fn(xp, kernel, strides)
        else:
            fn = F.avg_pool1d if xc.dim() == 3 else F.avg_pool2d
            s = fn(pad_spatial(xc, pads), kernel, strides)
            n = fn(pad_spatial(torch.ones_like(xc[:, :1]), pads), kernel, strides)
            y = s / n  # padded pixels are not counted
        return y.movedim(1, -1)
    if cls.startswith("Global"):
        axes = list(range(1, x.dim() - 1))
        y = x.amax(axes, keepdim=True) if "Max" in cls else x.mean(axes, keepdim=True)
        return y if cfg.get("keepdims") else y.reshape(x.shape[0], x.shape[-1])
    if cls == "BatchNormalization":
        # One axis or several (--bn-axes): the statistics of each element of them, broadcast.
        shape = [1] * x.dim()
        for axis in cfg["axis"] if isinstance(cfg["axis"], list) else [cfg["axis"]]:
            shape[axis % x.dim()] = x.shape[axis]
        i = 0
        gamma = beta = None
        if cfg["scale"]:
            gamma = t(w[i]); i += 1
        if cfg["center"]:
            beta = t(w[i]); i += 1
        mean, var = t(w[i]), t(w[i + 1])
        y = (x - mean.reshape(shape)) / torch.sqrt(var.reshape(shape) + cfg["epsilon"])
        if gamma is not None:
            y = y * gamma.reshape(shape)
        if beta is not None:
            y = y + beta.reshape(shape)
        return y
    if cls == "LayerNormalization":
        axes = [a % x.dim() for a in cfg["axis"]]
        mean = x.mean(axes, keepdim=True)
        var = ((x - mean) ** 2).mean(axes, keepdim=True)
        y = (x - mean) / torch.sqrt(var + cfg["epsilon"])
        shape = [x.shape[a] if a in axes else 1 for a in range(x.dim())]
        i = 0
        if cfg["scale"]:
            y = y * t(w[i]).reshape(shape); i += 1
        if cfg["center"]:
            y = y + t(w[i]).reshape(shape)
        return y
    if cls == "Activation":
        return act(x, cfg["activation"], keras3)
    if cls == "Rescaling":
        return x * cfg["scale"] + cfg["offset"]
    if cls == "ReLU":
        mv, th, ns = cfg["max_value"], cfg["threshold"], cfg["negative_slope"]
        y = torch.where(x > th, x, ns * (x - th))
        return torch.clamp(y, max=mv) if mv is not None else y
    if cls == "LeakyReLU":
        a = cfg.get("alpha", cfg.get("negative_slope"))
        return torch.where(x >= 0, x, a * x)
    if cls == "PReLU":
        return torch.where(x >= 0, x, t(w[0]).unsqueeze(0) * x)
    if cls == "ELU":
        return torch.where(x > 0, x, cfg["alpha"] * (torch.exp(x) - 1))
    if cls == "ThresholdedReLU":
        return torch.where(x > cfg["theta"], x, torch.zeros_like(x))
    if cls == "Softmax":
        return torch.softmax(x, cfg["axis"])
    if cls == "Add":  # the merges broadcast as numpy does
        return sum(xs[1:], xs[0])
    if cls == "Subtract":
        return xs[0] - xs[1]
    if cls == "Multiply":
        y = xs[0]
        for o in xs[1:]:
            y = y * o
        return y
    if cls == "Average":
        return sum(xs[1:], xs[0]) / len(xs)
    if cls == "Maximum":
        return torch.stack(torch.broadcast_tensors(*xs)).amax(0)
    if cls == "Minimum":
        return torch.stack(torch.broadcast_tensors(*xs)).amin(0)
    if cls == "Concatenate":
        return torch.cat(xs, cfg["axis"])
    if cls == "Reshape":
        return x.reshape(x.shape[0], *cfg["target_shape"])
    if cls == "Flatten":
        return x.reshape(x.shape[0], -1)
    if cls == "Permute":
        return x.permute(0, *cfg["dims"])
    if cls in ("Cropping1D", "Cropping2D"):
        crops = [cfg["cropping"]] if cls == "Cropping1D" else cfg["cropping"]
        idx = [slice(None)] + [slice(b, x.shape[1 + i] - a) for i, (b, a) in enumerate(crops)] + [slice(None)]
        return x[tuple(idx)]
    if cls in ("ZeroPadding1D", "ZeroPadding2D"):
        pads = [cfg["padding"]] if cls == "ZeroPadding1D" else cfg["padding"]
        return pad_spatial(x.movedim(-1, 1), pads).movedim(1, -1)
    if cls == "UpSampling1D":
        return x.repeat_interleave(cfg["size"], 1)
    if cls == "UpSampling2D":
        xc = x.movedim(-1, 1)
        if cfg["interpolation"] == "nearest":
            y = xc.repeat_interleave(cfg["size"][0], 2).repeat_interleave(cfg["size"][1], 3)
        else:  # half-pixel centres, no antialias: torch's align_corners=False
            y = F.interpolate(xc, scale_factor=tuple(cfg["size"]), mode="bilinear", align_corners=False)
        return y.movedim(1, -1)
    if cls == "RepeatVector":
        return x.unsqueeze(1).repeat(1, cfg["n"], 1)
    if cls == "Dropout":
        return x
    raise ValueError(cls)


WIDE_CLASSES = W.RECURRENT + ("Bidirectional", "ConvLSTM2D", "Embedding", "Attention", "AdditiveAttention",
                              "MultiHeadAttention", "TimeDistributed")


def run_wide(cls, cfg, w, xs, keras3):
    a = lambda v, name: act(v, name, keras3)
    if cls in W.RECURRENT:
        return W.recurrent(cls, cfg, w, xs[0], a, t)
    if cls == "Bidirectional":
        return W.bidirectional(cfg, w, xs[0], a, t)
    if cls == "ConvLSTM2D":
        pads_of = lambda n, k, s: [same_pads(n[i], k[i], s[i], 1) for i in range(len(n))]
        return W.conv_lstm2d(cfg, w, xs[0], a, t, pads_of)
    if cls == "Embedding":
        return W.embedding(w, xs[0], t)
    if cls in ("Attention", "AdditiveAttention"):
        return W.attention(cls, cfg, w, xs, t)
    if cls == "MultiHeadAttention":
        return W.multi_head_attention(cfg, w, xs, t)
    # TimeDistributed: the inner layer on every step, the steps as samples.
    inner, x = cfg["layer"], xs[0]
    y = run_layer(inner["class_name"], inner["config"], w, [x.reshape(-1, *x.shape[2:])], keras3)
    return y.reshape(x.shape[0], x.shape[1], *y.shape[1:])


def split_key(key):
    """A tensor's key: "layer", "layer@call" (a shared layer's later call), "layer#k" (output k)."""
    name, node, tensor = key, 0, 0
    if "#" in name:
        name, k = name.split("#")
        tensor = int(k)
    if "@" in name:
        name, n = name.split("@")
        node = int(n)
    return name, node, tensor


def inbound_entry(key, kwargs=None):
    return list(split_key(key)) + [dict(kwargs or {})]


# ---------------------------------------------------------------- the random graphs

class Graph:
    def __init__(self, seed, fmt, wide=False, td_forms=False):
        self.r = np.random.default_rng(seed)
        self.fmt = fmt
        self.wide = wide
        self.td_forms = td_forms
        self.first_p = 0.12  # how often a layer that has a data_format is drawn channels_first
        self.often = ()  # layer classes drawn six times as often (--often)
        self.sequential = False
        self.layers, self.weights, self.values = [], {}, {}
        self.calls = {}  # layer name: the tensor keys of each of its calls
        self.read = collections.Counter()
        self.n = 0

    def pick(self, options):
        return options[int(self.r.integers(len(options)))]

    def coin(self, p=0.5):
        return bool(self.r.random() < p)

    def arr(self, shape, scale=0.5, positive=False):
        a = self.r.standard_normal(shape) * scale
        return (np.abs(a) + 0.3 if positive else a).astype(np.float32)

    def input(self, shape, vocab=None):
        self.layers.append({"class_name": "InputLayer", "name": "x",
                            "config": {"name": "x", "batch_input_shape": [None] + list(shape), "dtype": "float32",
                                       "sparse": False, "ragged": False}, "inbound_nodes": []})
        self.weights["x"] = []
        if vocab:  # token ids, as float32 (an Embedding casts them)
            self.values["x"] = torch.tensor(self.r.integers(0, vocab, [SAMPLES] + list(shape)), dtype=torch.float64)
        else:
            self.values["x"] = torch.tensor(self.r.standard_normal([SAMPLES] + list(shape)), dtype=torch.float64)

    def fits(self, y):
        ys = y if isinstance(y, list) else [y]
        return all(v.numel() > 0 and v.numel() <= 6000 * SAMPLES and torch.isfinite(v).all() and v.abs().max() <= 1e4
                   for v in ys)

    def inbound(self, cls, inputs):
        if cls == "MultiHeadAttention":  # query positional, value (and key) by keyword
            kw = {"value": inbound_entry(inputs[1])[:3]}
            if len(inputs) > 2:
                kw["key"] = inbound_entry(inputs[2])[:3]
            return [inbound_entry(inputs[0], kw)]
        return [inbound_entry(i) for i in inputs]

    def call_again(self, name, x):
        """Calls layer `name` once more, on tensor x (its weights shared); the new tensor's key."""
        layer = [l for l in self.layers if l["name"] == name][0]
        try:
            y = run_layer(layer["class_name"], layer["config"], [a for _, a in self.weights[name]], [self.values[x]],
                          self.fmt == "keras")
        except RuntimeError:
            return None
        if not self.fits(y):
            return None
        key = "%s@%d" % (name, len(layer["inbound_nodes"]))
        layer["inbound_nodes"].append(self.inbound(layer["class_name"], [x]))
        self.calls[name].append([x])
        self.values[key] = y
        self.read[x] += 1
        return key

    def add(self, cls, inputs, cfg, weights=()):
        self.n += 1
        name = "%s_%d" % (cls.lower(), self.n)
        try:
            y = run_layer(cls, cfg, [a for _, a in weights], [self.values[i] for i in inputs], self.fmt == "keras")
        except RuntimeError:  # a window larger than its input: Keras refuses it too
            return None
        if not self.fits(y):
            self.n -= 1
            return None
        self.layers.append({"class_name": cls, "name": name,
                            "config": dict(cfg, name=name, trainable=True, dtype="float32"),
                            "inbound_nodes": [self.inbound(cls, inputs)]})
        self.weights[name] = [("%s/%s:0" % (name, v), a) for v, a in weights]
        self.calls[name] = [list(inputs)]
        if isinstance(y, list):  # return_state / a Bidirectional without merge: outputs name, name#1, ...
            for k, v in enumerate(y):
                self.values[name if k == 0 else "%s#%d" % (name, k)] = v
        else:
            self.values[name] = y
        for i in inputs:
            self.read[i] += 1
        return name

    def shape(self, name):
        return list(self.values[name].shape[1:])

    def outputs(self):
        return [k for k in self.values if self.read[k] == 0 and k != "x"]

    def summary(self):
        def one(l):
            inner = l["config"].get("layer")
            name = "%s(%s)" % (l["class_name"], inner["class_name"]) if inner else l["class_name"]
            return name + ("*%d" % len(l["inbound_nodes"]) if len(l["inbound_nodes"]) > 1 else "")
        return ("Seq: " if self.sequential else "") + " ".join(one(l) for l in self.layers[1:])


def conv_config(g, rank, cls, cin):
    k = [int(g.pick([1, 2, 3, 3, 4, 5])) for _ in range(rank)]
    pads = ["same", "valid"] + (["causal"] if rank == 1 and not cls.startswith("Separable") and
                                 not cls.startswith("Depthwise") else [])
    pad = g.pick(pads)
    strides, dil = [1] * rank, [1] * rank
    if g.coin(0.3):
        strides = [int(g.pick([1, 2, 3])) for _ in range(rank)]
    elif g.coin(0.3):
        dil = [int(g.pick([1, 2])) for _ in range(rank)]
    cfg = {"kernel_size": k, "strides": strides, "padding": pad, "data_format": "channels_last",
           "dilation_rate": dil, "use_bias": g.coin(0.8), "activation": g.pick(ACTIVATIONS[:6])}
    if cls.startswith("Conv"):
        groups = 1
        if g.coin(0.25):
            groups = int(g.pick([d for d in (2, 3, 4) if cin % d == 0] or [1]))
        filters = int(g.pick([2, 3, 4, 6, 8]))
        filters = -(-filters // groups) * groups
        cfg.update(filters=filters, groups=groups)
        w = [("kernel", g.arr(k + [cin // groups, filters])), ("bias", g.arr([filters], 0.2))]
    else:
        mult = int(g.pick([1, 1, 2, 3]))
        cfg.update(depth_multiplier=mult)
        w = [("depthwise_kernel", g.arr(k + [cin, mult]))]
        out = cin * mult
        if cls.startswith("Separable"):
            out = int(g.pick([2, 4, 5, 8]))
            cfg.update(filters=out)
            w.append(("pointwise_kernel", g.arr([1] * rank + [cin * mult, out])))
        w.append(("bias", g.arr([out], 0.2)))
    if not cfg["use_bias"]:
        w = w[:-1]
    return cfg, w


def layer_choices(g, shape):
    choices = base_layer_choices(g, shape)
    return choices + [c for c in g.often if c in choices] * 6


def base_layer_choices(g, shape):
    r = len(shape) + 1  # rank with the batch
    common = ["Dense", "Activation", "Rescaling", "BatchNormalization", "LayerNormalization", "ReLU", "LeakyReLU", "PReLU", "ELU",
              "Softmax", "Dropout", "Reshape", "merge", "merge", "Concatenate"]
    if g.fmt == "h5":
        common.append("ThresholdedReLU")
    if g.sequential:  # one input and one output per layer
        common = [c for c in common if c not in ("merge", "Concatenate")]
    if g.wide:
        common += ["shared"] if not g.sequential else []
        if r == 3:
            common += 3 * ["recurrent", "Bidirectional"] + ["TimeDistributed"] + \
                (["Attention", "AdditiveAttention", "MultiHeadAttention"] * 2 if not g.sequential else [])
        if r == 4:
            common += (6 if g.td_forms else 2) * ["TimeDistributed"]
        if r == 5:
            return common + 4 * ["ConvLSTM2D", "TimeDistributed"] + ["Flatten", "Permute"] + \
                (8 * ["TimeDistributed"] if g.td_forms else [])
    if r == 2:
        return common + ["RepeatVector"]
    # The spatial layers twice: graphs stay spatial for a few layers before they flatten.
    if g.sequential:
        common.append("Conv%dDTranspose" % (r - 2))
    else:
        common += ["Conv%dDTranspose" % (r - 2), "squeeze_excite"]
    if r == 3:
        return common + 2 * ["Conv1D", "Conv1D", "SeparableConv1D", "DepthwiseConv1D", "MaxPooling1D", "AveragePooling1D",
                         "GlobalAveragePooling1D", "GlobalMaxPooling1D", "Flatten", "Permute", "Cropping1D",
                         "ZeroPadding1D", "UpSampling1D"]
    return common + 2 * ["Conv2D", "Conv2D", "SeparableConv2D", "DepthwiseConv2D", "MaxPooling2D", "AveragePooling2D",
                     "GlobalAveragePooling2D", "GlobalMaxPooling2D", "Flatten", "Permute", "Cropping2D",
                     "ZeroPadding2D", "UpSampling2D"]


def factor_shape(g, total, rank):
    """A random shape of rank dims whose product is total."""
    dims = [1] * rank
    n = total
    for p in range(2, total + 1):
        while n % p == 0:
            dims[int(g.r.integers(rank))] *= p
            n //= p
    return dims


def try_layer(g, x, cls=None):
    """Adds one random layer (of class cls when given) reading x (and maybe other tensors); its
    name or None."""
    shape = g.shape(x)
    rank = len(shape) + 1
    cls = cls or g.pick(layer_choices(g, shape))
    c = shape[-1]
    # Now and then a layer of channels_first data: its channels are axis 1 of the tensor.
    first = cls in CHANNELS_FIRST_CLASSES and g.coin(g.first_p)
    fmt = {"data_format": "channels_first"} if first else {}
    if first:
        c = shape[0]
    if cls in ("Conv1D", "Conv2D", "SeparableConv1D", "SeparableConv2D", "DepthwiseConv1D", "DepthwiseConv2D"):
        cfg, w = conv_config(g, rank - 2, cls, c)
        return g.add(cls, [x], dict(cfg, **fmt), w)
    if cls in WIDE_CHOICES:
        return wide_layer(g, x, cls, shape, rank, c)
    if cls in ("Conv1DTranspose", "Conv2DTranspose"):
        k = [int(g.pick([1, 2, 3, 4])) for _ in range(rank - 2)]
        st = [int(g.pick([1, 2, 3])) for _ in range(rank - 2)]
        filters = int(g.pick([2, 3, 4]))
        dil, outpad = [1] * (rank - 2), None
        if g.wide and g.coin(0.5):
            if all(s == 1 for s in st) and g.coin(0.6):
                dil = [int(g.pick([1, 2, 3])) for _ in st]
            else:  # an output_padding below each stride
                outpad = [int(g.r.integers(0, s)) for s in st]
        pad = g.pick(["same", "valid"])
        if outpad and pad == "same" and any(
                -(-W.transposed_length(n, kk, s, 1, pad, op) // s) != n for n, kk, s, op in
                zip(shape[:-1] if not first else shape[1:], k, st, outpad)):
            # TensorFlow runs a SAME one only when a convolution of its output gives back its input.
            outpad = None
        cfg = {"filters": filters, "kernel_size": k, "strides": st, "padding": pad,
               "data_format": "channels_last", "dilation_rate": dil, "output_padding": outpad,
               "use_bias": g.coin(0.8), "activation": g.pick(ACTIVATIONS[:6])}
        w = [("kernel", g.arr(k + [filters, c]))] + ([("bias", g.arr([filters], 0.2))] if cfg["use_bias"] else [])
        return g.add(cls, [x], dict(cfg, **fmt), w)
    if cls == "squeeze_excite":
        # Global pool with keepdims, Dense, sigmoid: a product that broadcasts over the positions.
        p = g.add("GlobalAveragePooling%dD" % (rank - 2), [x], {"data_format": "channels_last", "keepdims": True})
        if p is None:
            return None
        e = g.add("Dense", [p], {"units": c, "activation": g.pick(["sigmoid", "hard_sigmoid"]), "use_bias": True},
                  [("kernel", g.arr([c, c], 0.5)), ("bias", g.arr([c], 0.2))])
        return e and g.add(g.pick(["Multiply", "Multiply", "Add", "Subtract", "Maximum"]), [x, e], {})
    if cls == "Rescaling":
        return g.add(cls, [x], {"scale": float(g.pick([1 / 255.0, 0.5, 2.0, -1.0])),
                                "offset": float(g.pick([0.0, -1.0, 0.25]))})
    if cls == "Dense":
        units = int(g.pick([2, 3, 4, 8]))
        cfg = {"units": units, "activation": g.pick(ACTIVATIONS), "use_bias": g.coin(0.8)}
        w = [("kernel", g.arr([c, units], 0.4))] + ([("bias", g.arr([units], 0.2))] if cfg["use_bias"] else [])
        return g.add(cls, [x], cfg, w)
    if cls.endswith("Pooling1D") or cls.endswith("Pooling2D"):
        if cls.startswith("Global"):
            return g.add(cls, [x], dict({"data_format": "channels_last", "keepdims": g.coin()}, **fmt))
        k = [int(g.pick([1, 2, 3, 3, 4, 5])) for _ in range(rank - 2)]
        s = [int(g.pick([1, 2, 3])) for _ in range(rank - 2)] if g.coin(0.6) else list(k)
        return g.add(cls, [x], dict({"pool_size": k, "strides": s, "padding": g.pick(["same", "valid"]),
                                     "data_format": "channels_last"}, **fmt))
    if cls == "BatchNormalization" and getattr(g, "bn_axes", False) and g.fmt == "h5" and rank >= 3:
        # Over two or more axes (tf.keras 2 alone takes a list): in any order, some counted from
        # the end; each array stored as tf.keras 2 stores it, full rank with ones on the other axes.
        axes = [int(a) for a in g.r.permutation(g.r.choice(range(1, rank), int(g.r.integers(2, rank)), replace=False))]
        stored = [1] * rank
        for a in axes:
            stored[a] = shape[a - 1]
        axes = [a - rank if g.coin(0.3) else a for a in axes]
        scale, center = g.coin(0.8), g.coin(0.8)
        w = ([("gamma", g.arr(stored, 0.5) + 1)] if scale else []) + ([("beta", g.arr(stored, 0.3))] if center else [])
        w += [("moving_mean", g.arr(stored, 0.3)), ("moving_variance", g.arr(stored, 0.5, positive=True))]
        return g.add(cls, [x], {"axis": axes, "momentum": 0.99, "epsilon": float(g.pick([1e-3, 1e-5, 0.1])),
                                "center": center, "scale": scale}, w)
    if cls == "BatchNormalization":
        axis = int(g.pick(list(range(1, rank)) + [rank - 1] * 2))
        scale, center = g.coin(0.8), g.coin(0.8)
        n = shape[axis - 1]
        w = ([("gamma", g.arr([n], 0.5) + 1)] if scale else []) + ([("beta", g.arr([n], 0.3))] if center else [])
        w += [("moving_mean", g.arr([n], 0.3)), ("moving_variance", g.arr([n], 0.5, positive=True))]
        a = [axis] if g.coin() else (-1 if axis == rank - 1 else axis)
        return g.add(cls, [x], {"axis": a, "momentum": 0.99, "epsilon": float(g.pick([1e-3, 1e-5, 0.1])),
                                "center": center, "scale": scale}, w)
    if cls == "LayerNormalization":
        axes = [rank - 1] if g.coin(0.6) else sorted(int(a) for a in
                                                      g.r.choice(range(1, rank), int(g.r.integers(1, rank)),
                                                                 replace=False))
        scale, center = g.coin(0.8), g.coin(0.8)
        ps = [shape[a - 1] for a in axes]
        w = ([("gamma", g.arr(ps, 0.5) + 1)] if scale else []) + ([("beta", g.arr(ps, 0.3))] if center else [])
        return g.add(cls, [x], {"axis": axes, "epsilon": float(g.pick([1e-3, 1e-5])), "center": center,
                                "scale": scale}, w)
    if cls == "Activation":
        extra = KERAS3_ACTIVATIONS if g.fmt == "keras" else []
        return g.add(cls, [x], {"activation": g.pick(ACTIVATIONS[1:] + ["softmax"] + extra)})
    if cls == "ReLU":
        mv = g.pick([None, 6.0, 1.5, 0.5])
        th = float(g.pick([0.0, 0.0, 0.2, 0.7]))  # Keras refuses a negative threshold
        ns = float(g.pick([0.0, 0.0, 0.1, 0.3]))
        return g.add(cls, [x], {"max_value": mv, "threshold": th, "negative_slope": ns})
    if cls == "LeakyReLU":
        a = float(g.pick([0.3, 0.1, 0.01, 0.5]))
        return g.add(cls, [x], {"negative_slope": a} if g.fmt == "keras" else {"alpha": a})
    if cls == "PReLU":
        shared = sorted(int(a) for a in g.r.choice(range(1, rank), int(g.r.integers(0, rank)), replace=False))
        ashape = [1 if i + 1 in shared else d for i, d in enumerate(shape)]
        return g.add(cls, [x], {"alpha_initializer": {"class_name": "Zeros", "config": {}}, "alpha_regularizer": None,
                                "alpha_constraint": None, "shared_axes": shared or None},
                     [("alpha", g.arr(ashape, 0.3))])
    if cls == "ELU":
        return g.add(cls, [x], {"alpha": float(g.pick([1.0, 0.5, 1.7]))})
    if cls == "ThresholdedReLU":
        return g.add(cls, [x], {"theta": float(g.pick([1.0, 0.3, 0.0]))})
    if cls == "Softmax":
        return g.add(cls, [x], {"axis": int(g.pick([-1, -1] + list(range(1, rank))))})
    if cls == "Dropout":
        return g.add(cls, [x], {"rate": 0.25, "noise_shape": None, "seed": None})
    if cls == "Reshape":
        total = int(np.prod(shape))
        target = factor_shape(g, total, int(g.pick([1, 2, 3])))
        if g.coin(0.3):
            target[int(g.r.integers(len(target)))] = -1
        return g.add(cls, [x], {"target_shape": target})
    if cls == "Flatten":
        return g.add(cls, [x], {"data_format": "channels_last"})
    if cls == "Permute":
        dims = [int(d) + 1 for d in g.r.permutation(rank - 1)]
        return g.add(cls, [x], {"dims": dims})
    if cls in ("Cropping1D", "Cropping2D"):
        crops = [[int(g.r.integers(0, max(1, (n - 1) // 2 + 1))), int(g.r.integers(0, max(1, (n - 1) // 2 + 1)))]
                 for n in (shape[1:] if first else shape[:-1])]
        cfg = {"cropping": crops[0]} if cls == "Cropping1D" else {"cropping": crops, "data_format": "channels_last"}
        return g.add(cls, [x], dict(cfg, **fmt))
    if cls in ("ZeroPadding1D", "ZeroPadding2D"):
        pads = [[int(g.r.integers(0, 3)), int(g.r.integers(0, 3))] for _ in shape[:-1]]
        cfg = {"padding": pads[0] if cls == "ZeroPadding1D" else pads}
        if cls == "ZeroPadding2D":
            cfg["data_format"] = "channels_last"
        return g.add(cls, [x], dict(cfg, **fmt))
    if cls == "UpSampling1D":
        return g.add(cls, [x], {"size": int(g.pick([2, 3]))})
    if cls == "UpSampling2D":
        return g.add(cls, [x], dict({"size": [int(g.pick([1, 2, 3])), int(g.pick([2, 3]))],
                                     "data_format": "channels_last",
                                     "interpolation": g.pick(["nearest", "bilinear"])}, **fmt))
    if cls == "RepeatVector":
        return g.add(cls, [x], {"n": int(g.pick([2, 3, 5]))})
    if cls == "merge":
        kind = g.pick(["Add", "Subtract", "Multiply", "Average", "Maximum", "Minimum"])
        others = [n for n in g.values if n != x and g.shape(n) == shape]
        if not others:
            o = g.add("Activation", [x], {"activation": g.pick(["tanh", "sigmoid", "relu", "softsign"])})
            if o is None:
                return None
            others = [o]
        ins = [x, g.pick(others)]
        if kind not in ("Subtract",) and g.coin(0.3):
            ins.append(g.pick(others))
        return g.add(kind, ins, {})
    if cls == "Concatenate":
        axis = int(g.pick(list(range(1, rank)) + [-1, -1]))
        a = axis % rank - 1
        others = [n for n in g.values if n != x and len(g.shape(n)) == len(shape) and
                  all(d == e for i, (d, e) in enumerate(zip(g.shape(n), shape)) if i != a)]
        if not others:
            o = g.add("Activation", [x], {"activation": g.pick(["tanh", "relu"])})
            if o is None:
                return None
            others = [o]
        return g.add(cls, [x, g.pick(others)], {"axis": axis})
    raise ValueError(cls)


def make_graph(seed, fmt, wide=False, td_forms=False, often=(), wide_rank=None, bn_axes=False, td_layer_norm=False):
    g = Graph(seed, fmt, wide, td_forms)
    g.often = tuple(often)
    g.bn_axes = bn_axes
    g.td_layer_norm = td_layer_norm
    if wide:
        g.sequential = g.coin(0.25)
        rank = g.pick([2, 3, 3, 3, 4, 5, "ids"])
        if wide_rank is not None:
            rank = wide_rank  # drawn all the same, so the rest of the stream stays
    else:
        rank = int(g.pick([2, 3, 3, 4, 4, 4]))
    shape = {2: lambda: [int(g.pick([4, 6, 8]))],
             3: lambda: [int(g.pick([5, 8, 11, 16])), int(g.pick([1, 2, 3, 4]))],
             4: lambda: [int(g.pick([5, 7, 8, 10])), int(g.pick([4, 6, 9])), int(g.pick([1, 2, 3, 4]))],
             5: lambda: [int(g.pick([2, 3, 4])), int(g.pick([4, 5, 6])), int(g.pick([4, 5])), int(g.pick([1, 2, 3]))],
             "ids": lambda: [int(g.pick([3, 5, 8]))]}[rank]()
    skip = set()
    if rank == "ids":
        vocab = int(g.pick([5, 10, 20]))
        g.input(shape, vocab)
        dim = int(g.pick([2, 3, 4, 6]))
        g.add("Embedding", ["x"], {"input_dim": vocab, "output_dim": dim, "mask_zero": False, "input_length": None,
                                  "embeddings_initializer": {"class_name": "RandomUniform", "config": {}},
                                  "embeddings_regularizer": None, "activity_regularizer": None,
                                  "embeddings_constraint": None}, [("embeddings", g.arr([vocab, dim], 0.8))])
        skip.add("x")  # ids are read by the Embedding alone
    else:
        g.input(shape)
    want = int(g.r.integers(2, 9))
    tries = 0
    while len(g.layers) - 1 < want and tries < 60:
        tries += 1
        names = [k for k in g.values if k not in skip]
        unread = [n for n in names if g.read[n] == 0]
        x = names[-1] if g.sequential or g.coin(0.6) else g.pick(unread if g.coin(0.6) else names)
        try_layer(g, x)
    return g


WIDE_CHOICES = ("recurrent", "Bidirectional", "ConvLSTM2D", "TimeDistributed", "Attention", "AdditiveAttention",
                "MultiHeadAttention", "shared")
SHAREABLE = ("Dense", "Conv1D", "Conv2D", "SeparableConv1D", "DepthwiseConv2D", "BatchNormalization",
             "LayerNormalization", "PReLU", "SimpleRNN", "LSTM", "GRU", "Bidirectional", "Conv1DTranspose",
             "Conv2DTranspose", "TimeDistributed")


def recurrent_config(g, cls, features, sequential):
    units = int(g.pick([2, 3, 4, 6]))
    cfg = {"units": units, "activation": g.pick(["tanh", "tanh", "tanh", "relu", "sigmoid", "linear"]),
           "use_bias": g.coin(0.85), "return_sequences": g.coin(), "return_state": not sequential and g.coin(0.25),
           "go_backwards": g.coin(0.3), "stateful": False, "unroll": False, "time_major": False,
           "dropout": 0.0, "recurrent_dropout": 0.0}
    if cls != "SimpleRNN":
        cfg["recurrent_activation"] = g.pick(["sigmoid", "sigmoid", "hard_sigmoid"])
        cfg["implementation"] = 2
    if cls == "LSTM":
        cfg["unit_forget_bias"] = True
    n = W.GATES[cls] * units
    cell = {"SimpleRNN": "simple_rnn_cell", "LSTM": "lstm_cell", "GRU": "gru_cell"}[cls]
    w = [(cell + "/kernel", g.arr([features, n], 0.5)), (cell + "/recurrent_kernel", g.arr([units, n], 0.5))]
    if cls == "GRU":
        cfg["reset_after"] = g.coin(0.7)
    if cfg["use_bias"]:
        w.append((cell + "/bias", g.arr([2, n] if cls == "GRU" and cfg["reset_after"] else [n], 0.3)))
    return cfg, w


# With --td-forms: the layers TimeDistributed takes over (batch, steps, length, channels) and over
# (batch, steps, rows, cols, channels), drawn as try_layer draws them (channels_first now and then).
TD_FORMS = {4: ["Dense", "Conv1D", "SeparableConv1D", "DepthwiseConv1D", "MaxPooling1D", "AveragePooling1D"],
            5: ["Dense", "Conv2D", "SeparableConv2D", "DepthwiseConv2D", "MaxPooling2D", "AveragePooling2D",
                "GlobalAveragePooling2D", "GlobalMaxPooling2D", "Flatten", "ZeroPadding2D", "Cropping2D",
                "UpSampling2D", "Conv2DTranspose", "BatchNormalization"]}


def time_distributed_form(g, x, shape, rank):
    """A TimeDistributed of a layer that try_layer draws on one step, (batch * steps, ...)."""
    kind = g.pick(TD_FORMS[rank] + (2 * ["LayerNormalization"] if getattr(g, "td_layer_norm", False) else []))
    if g.fmt == "keras" and kind in ("SeparableConv1D", "DepthwiseConv1D"):
        kind = "Conv1D"  # make_keras3.py writes no Keras 3 shape for these
    step = Graph.__new__(Graph)
    step.__dict__.update(r=g.r, fmt=g.fmt, wide=False, td_forms=False, first_p=0.4, sequential=True, layers=[], weights={},
                         bn_axes=getattr(g, "bn_axes", False),
                         values={"x": g.values[x].reshape(-1, *shape[1:])}, calls={}, read=collections.Counter(), n=0)
    name = try_layer(step, "x", kind)
    if name is None or len(step.layers) != 1:
        return None
    inner = step.layers[0]
    g.n += 1
    config = dict(inner["config"], name="%s_t%d" % (kind.lower(), g.n))
    weights = [(full.split("/", 1)[1][:-2], a) for full, a in step.weights[name]]
    return g.add("TimeDistributed", [x], {"layer": {"class_name": kind, "config": config}}, weights)


def wide_layer(g, x, cls, shape, rank, c):
    """The --wide layers: recurrent, wrappers, attention, a shared layer's second call."""
    if cls == "recurrent":
        kind = g.pick(list(W.RECURRENT))
        cfg, w = recurrent_config(g, kind, c, g.sequential)
        return g.add(kind, [x], cfg, w)
    if cls == "Bidirectional":
        kind = g.pick(list(W.RECURRENT))
        cfg, w = recurrent_config(g, kind, c, True)
        cfg["go_backwards"] = False  # the backward layer is the one that runs backwards
        g.n += 1
        inner = "%s_b%d" % (kind.lower(), g.n)
        cfg["name"] = inner
        modes = ["concat", "concat", "sum", "mul", "ave"] + ([None] if not g.sequential else [])
        both = [("forward_%s/%s" % (inner, v), a) for v, a in w]
        both += [("backward_%s/%s" % (inner, v), g.arr(a.shape, 0.5)) for v, a in w]
        return g.add(cls, [x], {"layer": {"class_name": kind, "config": cfg}, "merge_mode": g.pick(modes)}, both)
    if cls == "ConvLSTM2D":
        filters, k = int(g.pick([2, 3, 4])), int(g.pick([1, 2, 3]))
        s = int(g.pick([1, 1, 1, 2]))
        cfg = {"filters": filters, "kernel_size": [k, k], "strides": [s, s], "padding": g.pick(["same", "valid"]),
               "data_format": "channels_last", "dilation_rate": [1, 1], "activation": g.pick(["tanh", "tanh", "relu"]),
               "recurrent_activation": g.pick(["hard_sigmoid", "sigmoid"]), "use_bias": g.coin(0.85),
               "return_sequences": g.coin(), "return_state": False, "go_backwards": g.coin(0.25), "stateful": False,
               "dropout": 0.0, "recurrent_dropout": 0.0, "unit_forget_bias": True}
        w = [("conv_lstm_cell/kernel", g.arr([k, k, c, 4 * filters], 0.4)),
             ("conv_lstm_cell/recurrent_kernel", g.arr([k, k, filters, 4 * filters], 0.4))]
        if cfg["use_bias"]:
            w.append(("conv_lstm_cell/bias", g.arr([4 * filters], 0.3)))
        return g.add(cls, [x], cfg, w)
    if cls == "TimeDistributed" and g.td_forms and rank in (4, 5):
        return time_distributed_form(g, x, shape, rank)
    if cls == "TimeDistributed":
        inner_rank = rank - 1
        kind = {2: "Dense", 3: g.pick(["Dense", "Conv1D"]), 4: g.pick(["Dense", "Conv2D", "Conv2D", "MaxPooling2D"])}[
            inner_rank]
        g.n += 1
        name = "%s_t%d" % (kind.lower(), g.n)
        if kind == "Dense":
            units = int(g.pick([2, 3, 4]))
            icfg = {"units": units, "activation": g.pick(ACTIVATIONS[:6]), "use_bias": g.coin(0.8)}
            w = [("kernel", g.arr([c, units], 0.4))] + ([("bias", g.arr([units], 0.2))] if icfg["use_bias"] else [])
        elif kind == "MaxPooling2D":
            k = [int(g.pick([1, 2, 3])) for _ in range(2)]
            icfg, w = {"pool_size": k, "strides": k, "padding": g.pick(["same", "valid"]),
                       "data_format": "channels_last"}, []
        else:
            icfg, w = conv_config(g, inner_rank - 2, kind, c)
        inner = {"class_name": kind, "config": dict(icfg, name=name, trainable=True, dtype="float32")}
        return g.add(cls, [x], {"layer": inner}, w)
    if cls in ("Attention", "AdditiveAttention", "MultiHeadAttention"):
        rank3 = [k for k in g.values if len(g.shape(k)) == 2]
        same_dim = [k for k in rank3 if g.shape(k)[-1] == c] if cls != "MultiHeadAttention" else rank3
        v = x if g.coin(0.5) else g.pick(same_dim or [x])
        ins = [x, v]
        keys = [k for k in rank3 if g.shape(k)[0] == g.shape(v)[0] and (cls == "MultiHeadAttention" or
                                                                       g.shape(k)[-1] == c)]
        if g.coin(0.2) and keys:  # a key of its own
            ins.append(g.pick(keys))
        if cls == "Attention":
            cfg = {"use_scale": g.coin(0.4), "score_mode": "dot", "dropout": 0.0}
            w = [("scale", np.array(float(g.pick([0.5, 1.5, -0.7])), np.float32))] if cfg["use_scale"] else []
            return g.add(cls, ins, cfg, w)
        if cls == "AdditiveAttention":
            cfg = {"use_scale": g.coin(0.7), "dropout": 0.0}
            w = [("scale", g.arr([c], 0.6))] if cfg["use_scale"] else []
            return g.add(cls, ins, cfg, w)
        heads, kd = int(g.pick([1, 2, 3])), int(g.pick([2, 3, 4]))
        vd = kd if g.coin(0.6) else int(g.pick([2, 5]))
        dv = g.shape(v)[-1]
        bias = g.coin(0.8)
        arrays = [("query/kernel", g.arr([c, heads, kd])), ("query/bias", g.arr([heads, kd], 0.3)),
                  ("key/kernel", g.arr([g.shape(ins[-1])[-1], heads, kd])), ("key/bias", g.arr([heads, kd], 0.3)),
                  ("value/kernel", g.arr([dv, heads, vd])), ("value/bias", g.arr([heads, vd], 0.3)),
                  ("attention_output/kernel", g.arr([heads, vd, c])), ("attention_output/bias", g.arr([c], 0.3))]
        if not bias:
            arrays = [a for a in arrays if not a[0].endswith("bias")]
        cfg = {"num_heads": heads, "key_dim": kd, "value_dim": vd, "dropout": 0.0, "use_bias": bias,
               "output_shape": None, "attention_axes": None}
        return g.add(cls, ins, cfg, arrays)
    # shared: a layer of one call, on another tensor of its input's shape
    choices = [l["name"] for l in g.layers if l["class_name"] in SHAREABLE and len(g.calls[l["name"]]) == 1 and
               len(g.calls[l["name"]][0]) == 1 and g.calls[l["name"]][0][0] != x and
               g.shape(g.calls[l["name"]][0][0]) == shape and not l["config"].get("return_state") and
               (l["config"].get("merge_mode", "concat") is not None)]
    if not choices:
        return None
    return g.call_again(g.pick(choices), x)


# ---------------------------------------------------------------- files and runs

def model_config(g):
    outs = g.outputs()
    if g.sequential:
        layers = [{"class_name": l["class_name"], "config": l["config"]} for l in g.layers]
        return {"class_name": "Sequential", "config": {"name": "rg", "layers": layers}}, outs
    return {"class_name": "Functional",
            "config": {"name": "rg", "layers": g.layers, "input_layers": [["x", 0, 0]],
                       "output_layers": [list(split_key(o)) for o in outs]}}, outs


def keras3_nodes(g, model):
    """Each layer's calls in the Keras 3 form: tensors as records of their shape and keras_history."""
    def tensor(key):
        return {"class_name": "__keras_tensor__",
                "config": {"shape": [None] + g.shape(key), "dtype": "float32", "keras_history": list(split_key(key))}}
    listed = ("Add", "Subtract", "Multiply", "Average", "Maximum", "Minimum", "Concatenate", "Attention",
              "AdditiveAttention")
    for rec in model["config"]["layers"]:
        if rec["class_name"] == "InputLayer":
            continue
        nodes = []
        for keys in g.calls[rec["config"]["name"]]:
            if rec["class_name"] in listed:
                nodes.append({"args": [[tensor(k) for k in keys]], "kwargs": {}})
            elif rec["class_name"] == "MultiHeadAttention":
                kw = {"key": tensor(keys[2])} if len(keys) > 2 else {}
                nodes.append({"args": [tensor(keys[0]), tensor(keys[1])], "kwargs": kw})
            else:
                nodes.append({"args": [tensor(keys[0])], "kwargs": {}})
        rec["inbound_nodes"] = nodes


def write_model(g, path):
    config, outs = model_config(g)
    h5 = path if g.fmt == "h5" else path + ".src.h5"
    write_h5(h5, config, {l["name"]: g.weights[l["name"]] for l in g.layers}, keras_version="2.12.0")
    if g.fmt == "keras":
        shapes = {l["name"]: [None] + g.shape(l["name"]) for l in g.layers}
        with KERAS3_LOCK:
            make_keras3.output_shape = lambda layer, _shapes: shapes[layer["config"]["name"]]
            model, layers, weights = make_keras3.convert(h5)
        if not g.sequential:
            keras3_nodes(g, model)
        make_keras3.write_keras(model, layers, weights, path)
        os.remove(h5)
    return outs


def reference_diff(model, xpath, ys, work):
    """The largest difference, relative to each output's scale, of keras_reference.py from torch,
    or its error line."""
    outs = [os.path.join(work, "ref%d.npy" % i) for i in range(len(ys))]
    r = subprocess.run([sys.executable, KERAS_REFERENCE, model, "-i", xpath, "--samples", str(SAMPLES)] + sum((["-o", o] for o in outs), []),
                       capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        return None, (r.stderr.strip().splitlines() or ["exit %d" % r.returncode])[-1]
    worst = 0.0
    for o, y in zip(outs, ys):
        got = np.load(o).astype(np.float64)
        if got.shape != y.shape:
            return None, "shape %s, torch %s" % (list(got.shape), list(y.shape))
        worst = max(worst, float(np.abs(got - y).max() / max(np.abs(y).max(), 1e-3)))
    return worst, ""


def one(args, index, work):
    seed = args.seed * 100003 + index
    g = make_graph(seed, args.format, args.wide, args.td_forms, args.often, args.wide_rank, args.bn_axes,
                   args.td_layer_norm)
    d = os.path.join(work, "g%d" % index)
    os.makedirs(d, exist_ok=True)
    model = os.path.join(d, "model." + args.format)
    outs = write_model(g, model)
    xpath = os.path.join(d, "x.npy")
    np.save(xpath, g.values["x"].numpy().astype(np.float32))
    # The reference on the float32 inputs, as validate feeds them.
    ys = [g.values[o].numpy() for o in outs]
    ypaths = []
    for i, y in enumerate(ys):
        ypaths.append(os.path.join(d, "y%d.npy" % i))
        np.save(ypaths[-1], y.astype(np.float32))
    diff, why = reference_diff(model, xpath, ys, d)
    status, text = run_validate(args.corvane, model, os.path.join(d, "run"),
                                extra=["--valinput", xpath, "--valoutput"] + ypaths)
    kind, line = row_kind(status, text)
    # validate passes an l2r up to 1e-2; float32 code on these small graphs is near 1e-7, and a
    # wrong border pixel or axis can hide under 1e-2.
    l2rs = [float(m) for m in re.findall(r"l2r=([0-9.eE+-]+|nan|inf)", text)]
    if kind == "ok" and l2rs and not max(l2rs) <= STRICT_L2R:
        kind, line = "WRONG", "l2r=%g above %g: %s" % (max(l2rs), STRICT_L2R, line)
    if diff is None:
        line += "  [keras_reference: %s]" % why[:120]
    elif diff > 1e-4:
        kind = "REFDIFF" if kind == "ok" else kind
        line += "  [keras_reference differs from torch by %.3g]" % diff
    if args.keep and kind != "ok":
        keep = os.path.join(args.keep, "g%d" % index)
        shutil.rmtree(keep, ignore_errors=True)
        shutil.copytree(d, keep, ignore=shutil.ignore_patterns("run"))
        with open(os.path.join(keep, "row.txt"), "w") as f:
            f.write("%s %s\n%s\n" % (kind, line, text))
    shutil.rmtree(d, ignore_errors=True)
    return index, kind, g.summary(), line


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("corvane")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--count", type=int, default=100)
    p.add_argument("--format", choices=["h5", "keras"], default="h5")
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--keep")
    p.add_argument("--only", help="graph indexes, comma-separated")
    p.add_argument("--wide", action="store_true",
                   help="draw recurrent, attention, Embedding, TimeDistributed and shared layers and Sequential models")
    p.add_argument("--td-forms", action="store_true",
                   help="with --wide, draw every layer TimeDistributed takes (channels_first too) in its place")
    p.add_argument("--often", type=lambda v: [c for c in v.split(",") if c], default=[],
                   help="layer classes (as layer_choices names them: Permute, LayerNormalization, recurrent, ...), "
                        "comma-separated, drawn six times as often where they are drawn at all")
    p.add_argument("--wide-rank", type=int, choices=[2, 3, 4, 5],
                   help="with --wide, every graph's input of this rank (batch included)")
    p.add_argument("--bn-axes", action="store_true",
                   help="with --format h5, draw each BatchNormalization over two or more axes (any order, as "
                        "tf.keras 2 stores them)")
    p.add_argument("--td-layer-norm", action="store_true",
                   help="with --wide --td-forms, draw TimeDistributed LayerNormalization among the forms too")
    args = p.parse_args()
    if args.wide_rank is not None and not args.wide:
        p.error("--wide-rank needs --wide")
    args.corvane = os.path.abspath(args.corvane)
    torch.set_num_threads(1)
    chosen = [int(i) for i in args.only.split(",")] if args.only else list(range(args.count))
    work = tempfile.mkdtemp(prefix="keras_random_graphs_")
    try:
        with ThreadPoolExecutor(args.jobs) as pool:
            rows = list(pool.map(lambda i: one(args, i, work), chosen))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for index, kind, layers, line in rows:
        print("%4d %-7s %-70s %s" % (index, kind, layers[:70], line))
    counts = collections.Counter(k for _, k, _, _ in rows)
    print("seed %d, %d graphs (%s): %s" % (args.seed, len(rows), args.format,
                                          ", ".join("%s %d" % (k, counts[k]) for k in
                                                    ("ok", "WRONG", "REFUSED", "FAULT", "REFDIFF"))))
    return 1 if counts["WRONG"] or counts["FAULT"] or counts["REFDIFF"] else 0


if __name__ == "__main__":
    sys.exit(main())
