#!/usr/bin/python3
"""Float reference outputs of a Keras model (.h5 or .keras), written from the Keras layer semantics.

It reads the file itself (HDF5 through h5py, the .keras zip through zipfile) and computes every
layer in float64 with numpy, so that it shares nothing with the compiler's importer. Inputs are
.npy files or raw little-endian float32 .bin files (shaped as the model's input, batch 1); the
outputs are written as float32 .npy files, usable as `validate -vi ... -vo ...`.

    keras_reference.py MODEL -i IN.npy [-i IN2.npy ...] -o OUT.npy [-o OUT2.npy ...]
    keras_reference.py MODEL -i IN.bin --layer fc1 -o fc1.npy     # one layer's output
    keras_reference.py MODEL --random SEED --save-inputs IN.npy -o OUT.npy
    keras_reference.py MODEL -i IN.npy --output-dir DIR    # DIR/out_<k>.npy, their list as JSON
    keras_reference.py MODEL -i IN.npy --samples N ...     # N samples an input, outputs stacked
    keras_reference.py MODEL -i IN.npy --output-dir DIR --all-layers   # also DIR/layer_<i>.npy

MODEL may also be a folder holding model.json (the model's configuration, its Keras version and,
per layer, the names of its weights in order) and weights.npz (those weights): a model that a
program holds in memory, handed over without an .h5 file.

Layers: InputLayer, Conv1D, Conv2D, Conv1DTranspose, Conv2DTranspose, QKeras's QConv2DTranspose (a
quantized_bits kernel and bias quantiser of alpha none or 1, a plain activation), DepthwiseConv1D/2D, SeparableConv1D/2D, Dense,
BatchNormalization, LayerNormalization, Activation, ReLU, LeakyReLU, PReLU, ELU, Softmax, ThresholdedReLU,
Max/AveragePooling1D/2D, GlobalMax/GlobalAveragePooling1D/2D, Add, Subtract, Multiply, Average,
Maximum, Minimum, Concatenate, Flatten, Reshape, Permute, ZeroPadding1D/2D, Cropping1D/2D,
UpSampling1D/2D (nearest and area: each sample repeated; bilinear: TensorFlow's image resize with
half-pixel centres, TensorFlow 1's corner rule in files of Keras 2.2 and before; bicubic: TensorFlow's
Keys cubic of a = -0.5 and its phase table; lanczos3, lanczos5, gaussian, mitchellcubic: its
scale-and-translate filters),
RepeatVector, Dropout, SpatialDropout1D/2D, GaussianNoise, GaussianDropout, AlphaDropout,
ActivityRegularization and the Random* augmentation layers (identities at inference), Rescaling, Normalization, Resizing (as image.resize by its
interpolation, its centred crop to the aspect ratio), the custom TimeDelayLayer (a Dense sub-layer over the frames its mask
picks), ConvLSTM1D/2D (from zero states or the two it is called with), RNN layers of one LSTMCell, GRUCell or SimpleRNNCell or of such stacked cells, and TFOpLambda layers of the functions add, subtract, multiply, maximum, minimum, truediv, divide
(a constant as either operand), relu, relu6, sigmoid, tanh, negative, square, sqrt, exp, silu, swish,
abs, log, rsqrt, softplus, erf, pow, gelu, leaky_relu,
elu, selu, softsign, sign, floor, ceil, round, reciprocal, sin, cos,
clip_by_value, softmax, log_softmax, bias_add, reduce_mean/sum/max/min/prod, reshape, transpose, expand_dims, squeeze, concat, cast
to float32, image.resize (bilinear, nearest, bicubic, area, lanczos3, lanczos5, gaussian, mitchellcubic; antialias;
preserve_aspect_ratio), argmax, argmin, pad, tile,
split, unstack, stack, gather (batch_dims too), linalg.matmul (either operand transposed) and x[...] (class SlicingOpLambda), and TensorFlowOpLayer layers of the operations Shape, Slice, StridedSlice,
TopKV2 and TopK (values and indices), Add, AddV2, FloorDiv, FloorMod, Minimum, Maximum, Pow
(with a constant operand or two inputs) and of the one-input
operations Abs ... Tanh, Neg, Reciprocal, Rsqrt. Anything else (Lambda layers above all: their Python code is never run)
stops the script with a message naming the layer. A layer with data_format "channels_first"
computes its channels_last form on its input with the channels moved last, its output's channels
moved back to axis 1 (Flatten keeps them last, as Keras flattens) before its activation;
BatchNormalization takes any axes but the batch axis. A layer that is itself a Sequential or
Functional model runs its layers on the tensors it is called with (an .h5 file lists their arrays in
the model's group, each under the name of the layer it belongs to), once per call where it is
called more than once (one set of weights), as does any other layer called more than once (a shared
Dense, Conv2D or LSTM); an RNN layer over stacked cells runs the cells in turn.
A .keras archive is read in the layout of Keras 3 (layers/...) or of Keras 2.12-2.15
(_layer_checkpoint_dependencies/..., where each layer with weights takes two names of its class's
count, only the first saved).
"""
import argparse
import io
import json
import math
import os
import re
import sys
import zipfile

import h5py
import numpy as np


class ReferenceError_(Exception):
    pass


# Rules that depend on the Keras release that wrote the model (set by evaluate).
KERAS_RULES = {}
# The integer dtype of each tensor of the model run (by its key), for the layers that keep integers.
INTEGER_TENSORS = {}


def fail(msg):
    raise ReferenceError_(msg)


# ---------------------------------------------------------------- reading the file

def snake_case(name):
    name = re.sub(r"\W+", "", name)
    name = re.sub("(.)([A-Z][a-z]+)", r"\1_\2", name)
    name = re.sub("([a-z])([A-Z])", r"\1_\2", name)
    return name.lower()


def text_attr(value):
    if isinstance(value, bytes):
        return value.decode("utf-8")
    if isinstance(value, np.ndarray):
        return text_attr(value.tolist())
    return str(value)


def read_h5(path_or_file):
    f = h5py.File(path_or_file, "r")
    if "model_config" not in f.attrs:
        fail(f"{path_or_file}: no model_config (a weights-only file)")
    config = json.loads(text_attr(f.attrs["model_config"]))
    version = text_attr(f.attrs.get("keras_version", "2"))
    group = f["model_weights"] if "model_weights" in f else f
    weights = {}
    nested = {layer_name(l): l for l in model_layers(config) if is_nested(l)}
    attentions = {layer_name(l) for l in model_layers(config) if l.get("class_name") == "MultiHeadAttention"}
    for lname in group.attrs.get("layer_names", []):
        lname = text_attr(lname)
        g = group[lname]
        named = [(text_attr(w), np.asarray(g[text_attr(w)], dtype=np.float64)) for w in g.attrs.get("weight_names", [])]
        if lname in nested:
            weights.update(split_nested(nested[lname], lname, named))
        else:
            # A gated MultiHeadAttention's gate (listed after its key) last, as an archive is read.
            gate = [lname in attentions and is_gate_array(n) for n, _ in named]
            weights[lname] = [a for (_, a), g in zip(named, gate) if not g] + [a for (_, a), g in zip(named, gate) if g]
    return config, version, weights


def is_gate_array(name):
    """Whether .h5 array `name` ("<layer>/gate/<variable>") is a MultiHeadAttention gate's."""
    parts = name.split("/")
    return len(parts) >= 3 and parts[-2] == "gate"


def is_nested(layer):
    """A layer that is a whole Sequential or Functional model."""
    cfg = layer.get("config")
    return (layer.get("class_name") in ("Sequential", "Functional", "Model") and isinstance(cfg, dict)
            and isinstance(cfg.get("layers"), list))


def split_nested(record, name, named):
    """A nested model's arrays, listed together in its .h5 group (the trainable ones of all its
    layers first), by "<model>/<layer>" of the layer whose name, or path of model names and its
    own, the variable's path holds the most of."""
    leaves, classes = [], []

    def walk(rec, path):
        for layer in model_layers(rec):
            if is_nested(layer):
                walk(layer, path + [layer_name(layer)])
            else:
                leaves.append(path + [layer_name(layer)])
                classes.append(layer.get("class_name"))

    def held(parts, tail):
        return any(parts[i:i + len(tail)] == tail for i in range(len(parts) - len(tail) + 1))

    walk(record, [])
    out, orphans = {}, []
    for wname, arr in named:
        parts = wname.split("/")[:-1]
        scores = [max([n for n in range(1, len(leaf) + 1) if held(parts, leaf[-n:])], default=0) for leaf in leaves]
        best = max(scores, default=0)
        owners = [leaf for leaf, s in zip(leaves, scores) if s == best and best > 0]
        if not owners:
            orphans.append((wname, arr))
            continue
        if len(owners) != 1:
            fail(f"nested model '{name}': weight '{wname}' is of {len(owners)} of its layers")
        out.setdefault("/".join([name] + owners[0]), []).append(arr)
    if orphans:
        # A layer renamed after making its variables: they keep its old name, one scope for all;
        # it is the one layer that makes variables and has none named after it.
        scopes = {w.rsplit("/", 1)[0] for w, _ in orphans}
        free = ["/".join([name] + leaf) for leaf, cls in zip(leaves, classes)
                if "/".join([name] + leaf) not in out and cls not in WEIGHTLESS]
        if len(scopes) != 1 or len(free) != 1:
            fail(f"nested model '{name}': weights {[w for w, _ in orphans]} name none of its layers")
        out[free[0]] = [a for _, a in orphans]
    return out


# Layer classes that make no variables.
WEIGHTLESS = {
    "InputLayer", "Activation", "ReLU", "LeakyReLU", "ELU", "Softmax", "ThresholdedReLU", "Dropout", "SpatialDropout1D",
    "SpatialDropout2D", "SpatialDropout3D", "GaussianNoise", "GaussianDropout", "AlphaDropout", "ActivityRegularization",
    "Masking", "Flatten", "Reshape", "Permute", "RepeatVector", "MaxPooling1D", "MaxPooling2D", "MaxPooling3D",
    "AveragePooling1D", "AveragePooling2D", "AveragePooling3D", "GlobalMaxPooling1D", "GlobalMaxPooling2D",
    "GlobalMaxPooling3D", "GlobalAveragePooling1D", "GlobalAveragePooling2D", "GlobalAveragePooling3D", "Add",
    "Subtract", "Multiply", "Average", "Maximum", "Minimum", "Concatenate", "ZeroPadding1D", "ZeroPadding2D",
    "ZeroPadding3D", "Cropping1D", "Cropping2D", "Cropping3D", "UpSampling1D", "UpSampling2D", "UpSampling3D",
    "Rescaling", "Resizing", "TFOpLambda", "SlicingOpLambda"}


def read_keras(path):
    z = zipfile.ZipFile(path)
    config = json.loads(z.read("config.json"))
    meta = json.loads(z.read("metadata.json"))
    f = h5py.File(io.BytesIO(z.read("model.weights.h5")), "r")
    weights = {}
    if "layers" not in f and "_layer_checkpoint_dependencies" in f:
        keras2_archive_layers(f, "", config, "", weights)
    else:
        archive_layers(f, "layers", config, "", weights)
    return config, meta.get("keras_version", "3"), weights


def holds_arrays(group):
    found = []
    group.visititems(lambda _, obj: found.append(1) if isinstance(obj, h5py.Dataset) else None)
    return bool(found)


def keras2_archive_layers(f, path, config, prefix, weights):
    """The arrays of a model saved by Keras 2.12-2.15: its layers below
    <path>/_layer_checkpoint_dependencies, in which each layer with weights took two names of its
    class's count (its entries "layer_with_weights-k" and "layer-i"), only the first one saved;
    a Sequential model's InputLayer is no entry."""
    root = f"{path}/_layer_checkpoint_dependencies" if path else "_layer_checkpoint_dependencies"
    layers = list(model_layers(config))
    if config["class_name"] == "Sequential" and layers and layers[0]["class_name"] == "InputLayer":
        layers = layers[1:]
    counts = {}

    def entry(base):
        k = counts.get(base, -1) + 1
        counts[base] = k
        return base if k == 0 else f"{base}_{k}"

    for layer in layers:
        # Keras 2 starts a word at a capital followed by digits too ("conv_lst_m2d").
        base = re.sub("([a-z])([A-Z])", r"\1_\2", re.sub("(.)([A-Z][a-z0-9]+)", r"\1_\2", layer["class_name"])).lower()
        base = base if base[0] != "_" else "private" + base
        key = f"{root}/{entry(base)}"
        if key not in f:
            fail(f"model.weights.h5 has no group {key} for layer '{layer_name(layer)}'")
        if holds_arrays(f[key]):
            entry(base)
        name = layer_name(layer)
        if is_nested(layer):
            keras2_archive_layers(f, key, layer, prefix + name + "/", weights)
        else:
            weights[prefix + name] = saved_layer_arrays(f[key], layer)


def archive_layers(f, root, config, prefix, weights):
    """The arrays of a model's layers below `root`, a nested model's below its group's "layers"."""
    functional = config["class_name"] != "Sequential"
    counts = {}
    for layer in model_layers(config):
        cls = layer["class_name"]
        if cls == "InputLayer" and not functional:
            continue
        base = snake_case(cls)
        k = counts.get(base, 0)
        counts[base] = k + 1
        key = base if k == 0 else f"{base}_{k}"
        name = layer_name(layer)
        if is_nested(layer):
            archive_layers(f, f"{root}/{key}/layers", layer, prefix + name + "/", weights)
            continue
        arrays = []
        for candidate in (f"{root}/{key}", f"{root}/{name}"):
            if candidate + "/vars" in f:
                arrays = saved_layer_arrays(f[candidate], layer)
                break
        weights[prefix + name] = arrays


def saved_layer_arrays(group, record):
    """A layer's own vars, then those of the layers it holds, each in the subgroup named after
    the attribute holding it: a recurrent layer's "cell", a Bidirectional layer's
    "forward_layer" and "backward_layer", a TimeDistributed layer's "layer", a MultiHeadAttention's
    "query_dense", "key_dense", "value_dense" and "output_dense" (and a gated one's "gate_dense")."""
    arrays = []
    if "vars" in group:
        g = group["vars"]
        arrays = [np.asarray(g[str(i)], dtype=np.float64) for i in range(len(g.keys()))]
    cls = record.get("class_name") if isinstance(record, dict) else None
    cfg = record.get("config", {}) if isinstance(record, dict) else {}
    children = []
    if cls in ("LSTM", "GRU", "SimpleRNN", "ConvLSTM1D", "ConvLSTM2D"):
        children = [("cell", {})]
    elif cls == "RNN":
        children = [("cell", cfg.get("cell") if isinstance(cfg.get("cell"), dict) else {})]
    elif cls == "StackedRNNCells":
        # A list's layers are saved under the list's name, each by its class name.
        counts = {}
        for c in cfg.get("cells", []):
            base = snake_case(c["class_name"])
            k = counts.get(base, 0)
            counts[base] = k + 1
            children.append((f"cells/{base}" + (f"_{k}" if k else ""), c))
    elif cls == "Bidirectional":
        children = [("forward_layer", cfg.get("layer") or {}),
                    ("backward_layer", cfg.get("backward_layer") or cfg.get("layer") or {})]
    elif cls == "TimeDistributed":
        children = [("layer", cfg.get("layer") or {})]
    elif cls == "MultiHeadAttention":
        # Its EinsumDense projections, each under its attribute's name (with or without the "_").
        children = [(("_" + d) if ("_" + d) in group else d, {})
                    for d in ("query_dense", "key_dense", "value_dense", "output_dense", "gate_dense")]
    for attribute, child in children:
        if attribute in group:
            arrays += saved_layer_arrays(group[attribute], child)
    return arrays


def model_layers(config):
    c = config["config"]
    return c["layers"] if isinstance(c, dict) else c


def layer_name(layer):
    return layer.get("name") or layer["config"]["name"]


# ---------------------------------------------------------------- the graph

def tensor_key(layer, tensor):
    """The name a layer's output tensor is kept under: the layer's name for its first tensor,
    "name:k" for the others (a recurrent layer's states)."""
    return layer if not tensor else f"{layer}:{tensor}"


def y_key(y):
    """The tensor a TFOpLambda's keyword operand [layer, node, tensor] names."""
    return tensor_key(y[0], y[2] if len(y) > 2 else 0)


def ref_key(name, node, tensor, multi):
    """The key of tensor `tensor` of call node `node` of layer `name`: a layer or sub-model called
    more than once (in `multi`) keeps each call's tensors apart, "name@node"."""
    return tensor_key(f"{name}@{node}" if name in multi else name, tensor)


def tensor_refs(obj, multi=()):
    """Producer layer names of a Keras 3 call argument (a tensor, a list of them, or a constant)."""
    if isinstance(obj, dict) and obj.get("class_name") == "__keras_tensor__":
        history = obj["config"]["keras_history"]
        return [ref_key(history[0], history[1], history[2] if len(history) > 2 else 0, multi)]
    if isinstance(obj, list):
        out = []
        for o in obj:
            out += tensor_refs(o, multi)
        return out
    return []


def first_call_node(layer):
    """The node number of a layer's first call: 0, but for a sub-model, where Keras counts a
    Functional model's construction on its own inputs as node 0 (Keras 2 also a Sequential model's
    built on an InputLayer)."""
    if not is_nested(layer):
        return 0
    nodes = layer.get("inbound_nodes") or []
    if nodes and isinstance(nodes[0], dict):
        return 0 if layer["class_name"] == "Sequential" else 1
    inner = model_layers(layer)
    return 1 if inner and inner[0].get("class_name") == "InputLayer" else 0


def inbound(layer, multi=(), call=None):
    """(producer names in order, keyword operands) of a Functional layer's one call (of call
    `call` of a sub-model called more than once)."""
    nodes = layer.get("inbound_nodes") or []
    if not nodes:
        return [], {}
    if call is not None:
        nodes = [nodes[call]]
    if len(nodes) > 1:
        fail(f"layer '{layer_name(layer)}' is called more than once (shared weights)")
    node = nodes[0]
    if isinstance(node, dict):  # Keras 3
        kwargs = dict(node.get("kwargs") or {})
        names = tensor_refs(node.get("args", []), multi)
        # A recurrent layer's initial states: its inputs after the sequence, as Keras 2 lists them.
        if "initial_state" in kwargs:
            names += tensor_refs(kwargs.pop("initial_state"), multi)
        return names, kwargs
    if node and isinstance(node[0], str):  # TFOpLambda: one level flatter
        kwargs = dict(node[3]) if len(node) > 3 and node[3] else {}
        if node[0] == "_CONSTANT_VALUE":  # a constant first argument (`1 - x`)
            kwargs["__first__"] = node[2]
            return [], kwargs
        return [ref_key(node[0], node[1], node[2] if len(node) > 2 else 0, multi)], kwargs
    names, kwargs = [], {}
    for entry in node:
        names.append(ref_key(entry[0], entry[1], entry[2] if len(entry) > 2 else 0, multi))
        if len(entry) > 3 and entry[3]:
            kwargs.update(entry[3])
    return names, kwargs


# ---------------------------------------------------------------- layer semantics

def same_pads(size, k, s, d):
    eff = (k - 1) * d + 1
    out = -(-size // s)
    total = max((out - 1) * s + eff - size, 0)
    return total // 2, total - total // 2


def pad_spatial(x, kernel, strides, dilation, padding, value=0.0):
    """x (1, *spatial, C): padded for the Keras padding word; returns the padded array."""
    if padding == "valid":
        return x
    pads = [(0, 0)]
    for i, (k, s, d) in enumerate(zip(kernel, strides, dilation)):
        if padding == "same":
            pads.append(same_pads(x.shape[1 + i], k, s, d))
        elif padding == "causal":
            pads.append(((k - 1) * d, 0))
        else:
            fail(f"padding '{padding}'")
    pads.append((0, 0))
    return np.pad(x, pads, constant_values=value)


def windows(x, kernel, strides, dilation):
    """Patches of x (1, *spatial, C): (1, *out, *kernel, C)."""
    spatial = x.shape[1:-1]
    out = [(n - ((k - 1) * d + 1)) // s + 1 for n, k, s, d in zip(spatial, kernel, strides, dilation)]
    if any(o <= 0 for o in out):
        fail("a window larger than its input")
    idx = [np.arange(o)[:, None] * s + np.arange(k)[None, :] * d for o, k, s, d in zip(out, kernel, strides, dilation)]
    if len(spatial) == 1:
        return x[:, idx[0], :]  # (1, o, k, C)
    p = x[:, idx[0][:, None, :, None], idx[1][None, :, None, :], :]  # (1, oh, ow, kh, kw, C)
    return p


def conv(x, kernel, bias, cfg, groups=1):
    ks = list(cfg["kernel_size"])
    st = list(cfg["strides"])
    dl = list(cfg.get("dilation_rate", [1] * len(ks)))
    if len(dl) == 1 and len(ks) > 1:
        dl = dl * len(ks)
    x = pad_spatial(x, ks, st, dl, cfg["padding"])
    p = windows(x, ks, st, dl)
    cin = x.shape[-1]
    cout = kernel.shape[-1]
    per = cin // groups
    out_g = cout // groups
    outs = []
    for g in range(groups):
        pg = p[..., g * per:(g + 1) * per]
        kg = kernel[..., g * out_g:(g + 1) * out_g]
        axes = list(range(p.ndim - 1 - len(ks), p.ndim))
        outs.append(np.tensordot(pg, kg, axes=(axes, list(range(len(ks) + 1)))))
    y = np.concatenate(outs, axis=-1)
    if bias is not None:
        y = y + bias
    return y


def conv_transpose(x, kernel, bias, cfg):
    """The scatter form: every input sample adds its products with the kernel (k..., out, in) over
    a window of the output, the windows `strides` apart; the output size is Keras's
    deconv_output_length, its start the begin pad a convolution over that output would use."""
    ks = list(cfg["kernel_size"])
    n = len(ks)
    st = list(cfg["strides"])
    dl = list(cfg.get("dilation_rate", [1] * n))
    if len(dl) == 1 and n > 1:
        dl = dl * n
    ops = cfg.get("output_padding")
    if ops is not None and not isinstance(ops, (list, tuple)):
        ops = [ops] * n
    padding = cfg["padding"].lower()
    if cfg.get("groups", 1) != 1:
        fail("a grouped transposed convolution")
    eff = [d * (k - 1) + 1 for k, d in zip(ks, dl)]
    sizes = x.shape[1:1 + n]
    out, begin = [], []
    for i in range(n):
        if ops is None:
            o = sizes[i] * st[i] + max(eff[i] - st[i], 0) if padding == "valid" else sizes[i] * st[i]
        else:
            o = (sizes[i] - 1) * st[i] + eff[i] - 2 * (eff[i] // 2 if padding == "same" else 0) + ops[i]
        out.append(o)
        begin.append(same_pads(o, eff[i], st[i], 1)[0] if padding == "same" else 0)
    full = [max((sizes[i] - 1) * st[i] + eff[i], begin[i] + out[i]) for i in range(n)]
    y = np.zeros((x.shape[0],) + tuple(full) + (kernel.shape[-2],))
    for idx in np.ndindex(*sizes):
        for kidx in np.ndindex(*ks):
            at = tuple(idx[i] * st[i] + kidx[i] * dl[i] for i in range(n))
            y[(slice(None),) + at] += x[(slice(None),) + idx] @ kernel[kidx].T
    y = y[(slice(None),) + tuple(slice(begin[i], begin[i] + out[i]) for i in range(n))]
    if bias is not None:
        y = y + bias
    return y


def quantiser_args(name, q):
    """A QKeras quantiser as (class, args by keyword): the serialised {class_name, config} or the
    text form "quantized_bits(4, 0, 1)"; None for no quantiser."""
    if q is None or q == "":
        return None
    if isinstance(q, dict):
        return q.get("class_name", "").rsplit(".", 1)[-1], dict(q.get("config") or {})
    m = re.fullmatch(r"\s*([\w.]+)\s*\((.*)\)\s*", str(q))
    if not m:
        fail(f"layer '{name}': quantiser {q!r}")
    cls, args, kw = m.group(1).rsplit(".", 1)[-1], [], {}
    for part in filter(None, (a.strip() for a in m.group(2).split(","))):
        k, eq, v = part.partition("=")
        (kw.__setitem__(k.strip(), v.strip()) if eq else args.append(part))
    if cls == "quantized_bits":
        kw.update({k: v for k, v in zip(("bits", "integer", "symmetric", "keep_negative", "alpha"), args)})
    else:
        fail(f"layer '{name}': quantiser {q!r}")

    def value(v):
        if v in ("True", "False", "None"):
            return {"True": True, "False": False, "None": None}[v]
        try:
            return float(v)
        except ValueError:
            fail(f"layer '{name}': quantiser {q!r}")
    return cls, {k: value(v) for k, v in kw.items()}


def quantise(name, q, w):
    """QKeras quantized_bits with alpha none or 1: the grid 2**integer / 2**(bits - keep_negative),
    codes rounded half to even and clipped to [keep_negative * (symmetric - m), m - 1]."""
    qa = quantiser_args(name, q)
    if qa is None:
        return w
    cls, c = qa
    if cls != "quantized_bits":
        fail(f"layer '{name}': quantiser {cls} has no reference")
    alpha = c.get("alpha")
    if alpha not in (None, 1, 1.0):
        fail(f"layer '{name}': quantized_bits with alpha {alpha!r}")
    bits, integer = int(c.get("bits", 8)), int(c.get("integer", 0))
    keep_negative, symmetric = bool(c.get("keep_negative", True)), bool(c.get("symmetric", False))
    m = 2.0 ** (bits - int(keep_negative))
    m_i = 2.0 ** integer
    codes = np.clip(np.round(w * m / m_i), int(keep_negative) * (-m + int(symmetric)), m - 1)
    return m_i * codes / m


def tf_bicubic_axis(x, axis, f, out=None, table=1024):
    """TensorFlow's half-pixel bicubic resize of one axis by a whole factor f (or to `out`
    samples): Keys' cubic of a = -0.5 looked up in its table of 1024 phases (table None: the
    exact weights), the taps outside the input weighing 0 and the others scaled to sum 1."""
    n = x.shape[axis]
    out = n * f if out is None else out
    scale = np.float32(n) / np.float32(out)
    a = -0.5

    def near(t):
        return ((a + 2) * t - (a + 3)) * t * t + 1

    def far(t):
        return ((a * t - 5 * a) * t + 8 * a) * t - 4 * a
    rows = []
    for o in range(out):
        c = float((np.float32(o) + np.float32(0.5)) * scale - np.float32(0.5))
        lo = math.floor(c)
        t = (c - lo) if table is None else int(np.rint((c - lo) * table)) / table
        taps = [(lo - 1, far(t + 1)), (lo, near(t)), (lo + 1, near(1 - t)), (lo + 2, far(2 - t))]
        taps = [(j, wt) for j, wt in taps if 0 <= j < n]
        total = sum(wt for _, wt in taps)
        row = np.zeros(n)
        for j, wt in taps:
            row[j] += wt / total
        rows.append(row)
    return np.moveaxis(np.tensordot(np.array(rows), np.moveaxis(x, axis, 0), axes=1), 0, axis)


def tf_filter_axis(x, axis, f, kind, out=None, antialias=False):
    """TensorFlow's scale-and-translate resize of one axis by a whole factor f (or to `out`
    samples): half-pixel centres, the taps inside the input weighted by the filter and scaled to
    sum 1, in float32 as TensorFlow computes them. Under antialias, on an axis that shrinks, the
    filter's radius widens by in / out and its argument narrows alike."""
    f32 = np.float32
    pi = f32(3.14159265359)

    def lanczos(r):
        def k(t):
            t = abs(t)
            if t > r:
                return f32(0)
            if t <= f32(1e-3):
                return f32(1)
            return f32(r * np.sin(pi * t) * np.sin(pi * t / r) / (pi * pi * t * t))
        return k

    def gaussian(t):
        t = abs(t)
        return f32(0) if t >= f32(1.5) else f32(math.exp(float(-t * t) / (2.0 * 0.5 * 0.5)))

    def mitchell(t):
        t = abs(t)
        if t >= 2:
            return f32(0)
        if t >= 1:
            return ((f32(-7.0 / 18.0) * t + f32(2)) * t - f32(10.0 / 3.0)) * t + f32(16.0 / 9.0)
        return ((f32(7.0 / 6.0) * t - f32(2)) * t) * t + f32(8.0 / 9.0)
    def triangle(t):
        t = abs(t)
        return f32(0) if t >= 1 else f32(1) - t

    def keys(t):
        t = abs(t)
        if t >= 2:
            return f32(0)
        if t >= 1:
            return ((f32(-0.5) * t + f32(2.5)) * t - f32(4)) * t + f32(2)
        return ((f32(1.5) * t - f32(2.5)) * t) * t + f32(1)
    radius, kernel = {"lanczos3": (f32(3), lanczos(f32(3))), "lanczos5": (f32(5), lanczos(f32(5))),
                      "gaussian": (f32(1.5), gaussian), "mitchellcubic": (f32(2), mitchell),
                      "triangle": (f32(1), triangle), "keyscubic": (f32(2), keys)}[kind]
    n = x.shape[axis]
    out = n * f if out is None else out
    inv_scale = f32(1.0 / float(f32(out) / f32(n)))
    widen = inv_scale if antialias and inv_scale > 1 else f32(1)
    rows = []
    for o in range(out):
        row = np.zeros(n)
        c = (f32(o) + f32(0.5)) * inv_scale
        if 0 <= c <= n:
            lo = min(max(int(math.ceil(c - radius * widen - f32(0.5))), 0), n - 1)
            hi = min(max(int(math.floor(c + radius * widen - f32(0.5))), 0), n - 1)
            taps = [kernel((f32(j) + f32(0.5) - c) * (f32(1) / widen)) for j in range(lo, hi + 1)]
            total = f32(sum(taps, f32(0)))
            if abs(total) >= 1000 * np.finfo(np.float32).tiny:
                for j, wt in zip(range(lo, hi + 1), taps):
                    row[j] = wt * (f32(1) / total)
        rows.append(row)
    return np.moveaxis(np.tensordot(np.array(rows), np.moveaxis(x, axis, 0), axes=1), 0, axis)


def tf_area_axis(x, axis, out):
    """TensorFlow's area resize of one axis to `out` samples: output o is the mean of the input
    cells under [o, o + 1) * in / out (float32), each weighted by the part of it covered."""
    f32 = np.float32
    n = x.shape[axis]
    scale = f32(n) / f32(out)
    rows = []
    for o in range(out):
        a, b = f32(o) * scale, f32(o + 1) * scale
        row = np.zeros(n)
        for j in range(int(math.floor(a)), int(math.ceil(b))):
            part = (scale if j + 1 > b else j + 1 - a) if j < a else (b - j if j + 1 > b else 1.0)
            row[min(j, n - 1)] += float(part) / float(scale)
        rows.append(row)
    return np.moveaxis(np.tensordot(np.array(rows), np.moveaxis(x, axis, 0), axes=1), 0, axis)


def depthwise(x, kernel, cfg):
    ks = list(cfg["kernel_size"])
    st = list(cfg["strides"])
    dl = list(cfg.get("dilation_rate", [1] * len(ks)))
    if len(dl) == 1 and len(ks) > 1:
        dl = dl * len(ks)
    x = pad_spatial(x, ks, st, dl, cfg["padding"])
    p = windows(x, ks, st, dl)  # (1, *out, *k, C)
    m = kernel.shape[-1]
    # output c*m + j = sum over the window of x[.., c] * kernel[.., c, j]
    prod = p[..., None] * kernel  # (1, *out, *k, C, m)
    y = prod.sum(axis=tuple(range(1 + len(ks), 1 + 2 * len(ks))))
    return y.reshape(y.shape[:-2] + (y.shape[-2] * m,))


def activation(x, name, keras3=False):
    if name in (None, "linear"):
        return x
    if name == "relu":
        return np.maximum(x, 0)
    if name == "relu6":
        return np.clip(x, 0, 6)
    if name == "sigmoid":
        return 1 / (1 + np.exp(-x))
    if name == "tanh":
        return np.tanh(x)
    if name == "softmax":
        return softmax(x, -1)
    if name == "log_softmax":
        # Shifted by the row's largest value: finite however wide the row spreads.
        shifted = x - x.max(axis=-1, keepdims=True)
        return shifted - np.log(np.exp(shifted).sum(axis=-1, keepdims=True))
    if name == "elu":
        return np.where(x > 0, x, np.expm1(x))
    if name == "selu":
        return 1.0507009873554805 * np.where(x > 0, x, 1.6732632423543772 * np.expm1(x))
    if name == "softplus":
        # log(1 + exp(x)) without exp's overflow above 88 in float32.
        return np.logaddexp(0, x)
    if name == "softsign":
        return x / (1 + np.abs(x))
    if name == "exponential":
        return np.exp(x)
    if name == "hard_sigmoid":
        return np.clip(x / 6 + 0.5, 0, 1) if keras3 else np.clip(0.2 * x + 0.5, 0, 1)
    if name in ("swish", "silu"):
        return x / (1 + np.exp(-x))
    if name in ("hard_silu", "hard_swish"):
        return x * np.clip(x + 3, 0, 6) / 6
    if name == "gelu":
        return 0.5 * x * (1 + np.vectorize(math.erf)(x / math.sqrt(2)))
    if name == "leaky_relu":
        return np.where(x >= 0, x, 0.2 * x)
    if name == "mish":
        # x tanh(softplus(x)); logaddexp keeps softplus finite for a large x.
        return x * np.tanh(np.logaddexp(0, x))
    fail(f"activation '{name}'")


def softmax(x, axis):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def pool(x, cfg, kind):
    ks = list(cfg["pool_size"])
    st = cfg.get("strides") or ks
    st = list(st)
    if kind == "max":
        xp = pad_spatial(x, ks, st, [1] * len(ks), cfg["padding"], value=-np.inf)
        p = windows(xp, ks, st, [1] * len(ks))
        return p.max(axis=tuple(range(1 + len(ks), 1 + 2 * len(ks))))
    xp = pad_spatial(x, ks, st, [1] * len(ks), cfg["padding"], value=np.nan)
    p = windows(xp, ks, st, [1] * len(ks))
    return np.nanmean(p, axis=tuple(range(1 + len(ks), 1 + 2 * len(ks))))  # padding not counted


def time_delay(x, w, cfg, name, keras3):
    """The custom time-delay layer: frame t of the output is its Dense sub-layer applied to the
    input frames t + m_k - min(mask) side by side, for the frames whose taps all lie in the input."""
    mask = [int(m) for m in cfg["mask"]]
    dense = cfg["dense"]
    dcfg = dense.get("config", dense)
    use_bias = dcfg.get("use_bias", True)
    if not mask:
        fail(f"layer '{name}': an empty mask")
    if x.ndim != 3:
        fail(f"layer '{name}': an input of rank {x.ndim}, not (batch, frames, features)")
    kernel = w[0]
    frames, features = x.shape[1], x.shape[2]
    if kernel.shape[0] != len(mask) * features:
        fail(f"layer '{name}': a kernel of {kernel.shape[0]} rows for {len(mask)} taps of {features} features")
    lo = min(mask)
    n_out = frames - (max(mask) - lo)
    if n_out <= 0:
        fail(f"layer '{name}': a mask spanning more than the {frames} input frames")
    y = np.zeros((x.shape[0], n_out, kernel.shape[1]))
    for t in range(n_out):
        for k, m in enumerate(mask):
            y[:, t, :] += x[:, t + m - lo, :] @ kernel[k * features:(k + 1) * features, :]
    if use_bias:
        y = y + w[1]
    return activation(y, activation_name(dcfg), keras3)


def activation_name(cfg):
    a = cfg.get("activation")
    if isinstance(a, dict):  # Keras 3 may write an activation as an object
        a = a.get("config", a.get("class_name"))
        if isinstance(a, dict):
            a = a.get("name")
    return a


TF_OPS = {
    "__operators__.add": np.add, "math.add": np.add, "math.subtract": np.subtract,
    "math.multiply": np.multiply, "math.maximum": np.maximum, "math.minimum": np.minimum,
    "math.truediv": np.true_divide, "math.divide": np.true_divide,
    "nn.relu": lambda x: np.maximum(x, 0), "nn.relu6": lambda x: np.clip(x, 0, 6),
    "math.sigmoid": lambda x: 1 / (1 + np.exp(-x)), "math.tanh": np.tanh,
}
# TFOpLambda functions of one tensor and no other argument.
TF_OPS_UNARY = {
    "nn.relu", "nn.relu6", "math.sigmoid", "math.tanh",
}
TF_OPS.update({
    "math.negative": np.negative, "math.square": np.square, "math.sqrt": np.sqrt, "math.exp": np.exp,
    "nn.silu": lambda x: x / (1 + np.exp(-x)), "nn.swish": lambda x: x / (1 + np.exp(-x)),
})
TF_OPS_UNARY |= {"math.negative", "math.square", "math.sqrt", "math.exp", "nn.silu", "nn.swish"}
TF_OPS.update({
    "math.abs": np.abs, "math.log": np.log, "math.rsqrt": lambda x: 1 / np.sqrt(x),
    "math.softplus": lambda x: np.logaddexp(0, x), "math.erf": np.vectorize(math.erf), "math.pow": np.power,
})
TF_OPS_UNARY |= {"math.abs", "math.log", "math.rsqrt", "math.softplus", "math.erf"}
TF_OPS.update({
    "nn.elu": lambda x: np.where(x > 0, x, np.expm1(x)),
    "nn.selu": lambda x: 1.0507009873554805 * np.where(x > 0, x, 1.6732632423543772 * np.expm1(x)),
    "nn.softsign": lambda x: x / (1 + np.abs(x)), "math.softsign": lambda x: x / (1 + np.abs(x)),
    "math.sign": np.sign, "math.floor": np.floor, "math.ceil": np.ceil, "math.round": np.round,
    "math.reciprocal": lambda x: 1 / x, "math.sin": np.sin, "math.cos": np.cos,
})
TF_OPS_UNARY |= {"nn.elu", "nn.selu", "nn.softsign", "math.softsign", "math.sign", "math.floor", "math.ceil",
                 "math.round", "math.reciprocal", "math.sin", "math.cos"}
TF_REDUCE = {"math.reduce_mean": np.mean, "math.reduce_sum": np.sum, "math.reduce_max": np.max,
             "math.reduce_min": np.min, "math.reduce_prod": np.prod}


# Keras 3 saves a function by its Python name alone ({"module": "builtins", "class_name": "function"}):
# the names of TensorFlow v2 functions no other TensorFlow function bears, as the TFOpLambda
# functions they are (tf.nn.softmax is softmax_v2, tf.transpose transpose_v2, ...).
LAMBDA_TF_FUNCTIONS = {("builtins", k): v for k, v in {
    "softmax_v2": "nn.softmax", "log_softmax_v2": "nn.log_softmax", "transpose_v2": "transpose",
    "squeeze_v2": "squeeze", "expand_dims_v2": "expand_dims", "argmax_v2": "math.argmax",
}.items()}


def tf_op_lambda_shaped(name, fn, xs, kwargs):
    """The TFOpLambda functions that read arguments (axes, shapes) besides their tensors."""
    x = xs[0]
    if fn in TF_REDUCE:
        axis = kwargs.get("axis")
        if axis is None:
            axis = list(range(x.ndim))
        axis = tuple(axis) if isinstance(axis, list) else (axis,)
        axis = tuple(sorted({a % x.ndim for a in axis}))
        return TF_REDUCE[fn](x, axis=axis, keepdims=bool(kwargs.get("keepdims", False)))
    if fn in ("nn.softmax", "math.softmax"):
        axis = kwargs.get("axis")
        axis = -1 if axis is None else axis
        e = np.exp(x - x.max(axis=axis, keepdims=True))
        return e / e.sum(axis=axis, keepdims=True)
    if fn == "nn.log_softmax":
        # x - log(sum(exp(x))) along the axis (the last when none is given), shifted by its largest value.
        axis = kwargs.get("axis")
        shifted = x - x.max(axis=-1 if axis is None else axis, keepdims=True)
        return shifted - np.log(np.exp(shifted).sum(axis=-1 if axis is None else axis, keepdims=True))
    if fn == "nn.bias_add":
        if kwargs.get("data_format") not in (None, "NHWC", "NWC", "NDHWC", "N...C"):
            fail(f"layer '{name}': bias_add with data_format {kwargs.get('data_format')}")
        return x + np.asarray(kwargs["bias"], dtype=np.float64)
    if fn == "reshape":
        return x.reshape(kwargs["shape"])
    if fn == "transpose":
        return np.transpose(x, kwargs["perm"])
    if fn == "expand_dims":
        return np.expand_dims(x, kwargs["axis"])
    if fn == "squeeze":
        axis = kwargs.get("axis")
        if axis is None:
            # The batch axis is of unknown size when the model is built: it stays.
            return np.squeeze(x, axis=tuple(a for a in range(1, x.ndim) if x.shape[a] == 1))
        return np.squeeze(x, axis=tuple(axis) if isinstance(axis, list) else axis)
    if fn == "concat":
        return np.concatenate(xs, axis=kwargs["axis"])
    if fn == "nn.gelu":
        if kwargs.get("approximate"):
            return 0.5 * x * (1 + np.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))
        return 0.5 * x * (1 + np.vectorize(math.erf)(x / math.sqrt(2)))
    if fn == "nn.leaky_relu":
        alpha = kwargs.get("alpha")
        return np.where(x > 0, x, (0.2 if alpha is None else alpha) * x)
    if fn == "clip_by_value":
        return np.clip(x, kwargs["clip_value_min"], kwargs["clip_value_max"])
    if fn == "__operators__.getitem":
        spec = kwargs.get("slice_spec")
        spec = spec if isinstance(spec, list) else [spec]

        def index(e):
            if isinstance(e, dict) and e.get("class_name") == "__ellipsis__":
                return Ellipsis
            if isinstance(e, dict):
                return slice(e.get("start"), e.get("stop"), e.get("step"))
            return np.newaxis if e is None else e
        return x[tuple(index(e) for e in spec)]
    if fn in ("split", "unstack"):
        # TensorFlow's default axis is 0, the batch.
        axis = kwargs.get("axis") or 0
        if fn == "unstack":
            return tuple(np.moveaxis(x, axis, 0))
        n = kwargs["num_or_size_splits"]
        if isinstance(n, int):
            return tuple(np.split(x, n, axis=axis))
        if n.count(-1):
            n = [x.shape[axis] - (sum(n) + 1) if v == -1 else v for v in n]
        return tuple(np.split(x, np.cumsum(n)[:-1], axis=axis))
    if fn == "linalg.matmul":
        if kwargs.get("transpose_a") or kwargs.get("adjoint_a"):
            x = np.swapaxes(x, -1, -2)
        b = xs[1] if len(xs) > 1 else np.asarray(kwargs["b"], dtype=np.float64)
        if kwargs.get("transpose_b") or kwargs.get("adjoint_b"):
            b = np.swapaxes(b, -1, -2)
        return np.matmul(x, b)
    if fn == "gather":
        indices = np.asarray(kwargs["indices"])
        batch_dims = kwargs.get("batch_dims") or 0
        if batch_dims < 0:
            batch_dims += indices.ndim
        axis = kwargs.get("axis")
        axis = batch_dims if axis is None else axis % x.ndim

        def take(data, idx, dims, at):
            # TensorFlow's batch_dims: the leading axes of data and indices go in pairs.
            if dims == 0:
                return np.take(data, idx, axis=at)
            if data.shape[0] != idx.shape[0]:
                fail(f"layer '{name}': gather batch_dims axis of {idx.shape[0]} indices for {data.shape[0]}")
            return np.stack([take(data[k], idx[k], dims - 1, at - 1) for k in range(data.shape[0])])
        return take(x, indices, batch_dims, axis)
    if fn == "stack":
        # TensorFlow's default axis is 0: a new batch axis.
        return np.stack(xs, axis=kwargs.get("axis") or 0)
    if fn == "image.resize":
        size = list(kwargs["size"])
        if kwargs.get("preserve_aspect_ratio"):
            # The smaller ratio in float32, each side rounded half to even.
            ratio = min(np.float32(size[0]) / np.float32(x.shape[1]), np.float32(size[1]) / np.float32(x.shape[2]))
            size = [int(np.rint(np.float32(ratio) * np.float32(x.shape[1 + i]))) for i in range(2)]
        method = kwargs.get("method") or "bilinear"
        # TensorFlow ignores antialias for nearest and area; where no axis shrinks, its filters
        # are the plain resize (bicubic then of exact weights, without resize_bicubic's phase table).
        antialias = bool(kwargs.get("antialias")) and method not in ("nearest", "area")
        if method == "area":
            for i, o in enumerate(size):
                x = tf_area_axis(x, 1 + i, o)
            return x
        kind = {"bilinear": "triangle", "bicubic": "keyscubic"}.get(method, method)
        shrinks = any(o < x.shape[1 + i] for i, o in enumerate(size))
        if kind in ("lanczos3", "lanczos5", "gaussian", "mitchellcubic") or (antialias and shrinks):
            for i, o in enumerate(size):
                x = tf_filter_axis(x, 1 + i, None, kind, out=o, antialias=antialias)
            return x
        return tf_image_resize(name, x, size, method, exact=antialias)
    if fn in ("math.argmax", "math.argmin"):
        axis = kwargs.get("axis")
        return (np.argmax if fn == "math.argmax" else np.argmin)(x, axis=0 if axis is None else axis).astype(np.float64)
    if fn == "pad":
        mode = str(kwargs.get("mode") or "CONSTANT").lower()
        if mode == "constant":
            return np.pad(x, kwargs["paddings"], constant_values=kwargs.get("constant_values") or 0)
        return np.pad(x, kwargs["paddings"], mode=mode)
    if fn == "tile":
        return np.tile(x, kwargs["multiples"])
    if fn == "cast":
        return keras_cast(name, x, kwargs.get("dtype"))
    fail(f"layer '{name}': TFOpLambda function '{fn}'")


INTEGER_BITS = {"int8": (8, True), "uint8": (8, False), "int16": (16, True), "uint16": (16, False),
                "int32": (32, True), "uint32": (32, False), "int64": (64, True), "uint64": (64, False)}


def keras_cast(name, x, dtype):
    """TensorFlow's cast of values held here as float64: float types as they are (float16 rounded
    to the nearest binary16, bfloat16 to the nearest bfloat16), bool "not zero", an integer type a fraction dropped toward zero and
    wrapped into the type's range as C's integer conversion does."""
    if dtype in ("float32", "float64"):
        return x
    if dtype == "float16":
        return np.asarray(x, dtype=np.float64).astype(np.float16).astype(np.float64)
    if dtype == "bfloat16":
        # TensorFlow's bfloat16: the float32's top 16 bits rounded to even (numpy has no such type).
        bits = np.asarray(x, dtype=np.float64).astype(np.float32).view(np.uint32).astype(np.uint64)
        nan = (bits & 0x7F800000) == 0x7F800000
        nan &= (bits & 0x007FFFFF) != 0
        rounded = np.where(nan, bits | 0x00400000, bits + 0x7FFF + ((bits >> 16) & 1)) & 0xFFFF0000
        return rounded.astype(np.uint32).view(np.float32).astype(np.float64)
    if dtype == "bool":
        return (np.asarray(x) != 0).astype(np.float64)
    if dtype not in INTEGER_BITS:
        fail(f"layer '{name}': cast to {dtype}")
    bits, signed = INTEGER_BITS[dtype]
    v = np.trunc(np.asarray(x, dtype=np.float64))
    if bits < 64:
        span = float(1 << bits)
        lo = -span / 2 if signed else 0.0
        v = np.mod(v - lo, span) + lo
    return v

def tf_image_resize(name, x, size, method, exact=False):
    """TensorFlow's image resize without antialias of (batch, height, width, channels) to `size`:
    bilinear samples (o + 0.5) * in / out - 0.5 between its two neighbours clamped to the edges,
    nearest takes floor((o + 0.5) * in / out), the scale a float32; bicubic is tf_bicubic_axis
    (`exact`: Keys' weights without the phase table)."""
    if method not in ("bilinear", "nearest", "bicubic"):
        fail(f"layer '{name}': image resize method {method}")
    for i, out in enumerate(size):
        axis = 1 + i
        n = x.shape[axis]
        if method == "bicubic":
            x = tf_bicubic_axis(x, axis, None, out=out, table=None if exact else 1024)
            continue
        scale = float(np.float32(n) / np.float32(out))
        if method == "nearest":
            # a float32 product, as TensorFlow's kernel forms it (6 -> 37: output 18 reads row 2)
            idx = np.minimum(np.floor((np.arange(out, dtype=np.float32) + np.float32(0.5)) * np.float32(scale)),
                             n - 1).astype(int)
            x = np.take(x, idx, axis=axis)
            continue
        c = (np.arange(out) + 0.5) * scale - 0.5
        lo = np.clip(np.floor(c), 0, n - 1).astype(int)
        hi = np.clip(np.ceil(c), 0, n - 1).astype(int)
        t = (c - np.floor(c)).reshape([-1 if a == axis else 1 for a in range(x.ndim)])
        x = np.take(x, lo, axis=axis) * (1 - t) + np.take(x, hi, axis=axis) * t
    return x


# TensorFlowOpLayer (Keras 2 models calling raw TensorFlow operations): node_def.op -> numpy.
TF_OP_LAYER_BINARY = {
    "Add": np.add, "AddV2": np.add, "FloorDiv": np.floor_divide, "FloorMod": np.mod,
    "Minimum": np.minimum, "Maximum": np.maximum, "Pow": np.power,
}
TF_OP_LAYER_UNARY = {
    "Abs": np.abs, "Acos": np.arccos, "Acosh": np.arccosh, "Asin": np.arcsin, "Asinh": np.arcsinh,
    "Atan": np.arctan, "Atanh": np.arctanh, "Ceil": np.ceil, "Cos": np.cos, "Exp": np.exp,
    "Floor": np.floor, "Log": np.log, "Neg": np.negative, "Reciprocal": lambda x: 1 / x,
    "Round": np.round, "Rsqrt": lambda x: 1 / np.sqrt(x), "Sign": np.sign, "Sin": np.sin,
    "Sqrt": np.sqrt, "Square": np.square, "Tanh": np.tanh,
}


def tf_op_slice(name, op, node_def, constants, x):
    """Slice and StridedSlice as numpy index expressions (no ellipsis or new-axis masks)."""
    def const(k):
        if str(k) not in constants:
            fail(f"layer '{name}': TensorFlowOpLayer {op} without constant {k}")
        return [int(v) for v in np.asarray(constants[str(k)]).reshape(-1)]
    if op == "Slice":
        begin, size = const(1), const(2)
        return x[tuple(slice(b, None if s == -1 else b + s) for b, s in zip(begin, size))]
    attr = node_def.get("attr") or {}
    mask = {k: int((attr.get(k + "_mask") or {}).get("i", 0)) for k in
            ("begin", "end", "ellipsis", "new_axis", "shrink_axis")}
    if mask["ellipsis"] or mask["new_axis"]:
        fail(f"layer '{name}': StridedSlice with ellipsis or new-axis masks")
    index = []
    for p, (b, e, s) in enumerate(zip(const(1), const(2), const(3))):
        if mask["shrink_axis"] >> p & 1:
            index.append(b)
        else:
            index.append(slice(None if mask["begin"] >> p & 1 else b, None if mask["end"] >> p & 1 else e, s))
    return x[tuple(index)]


def tf_op_top_k(name, op, node_def, constants, x):
    """TopKV2 (k the constant operand 1) and TopK (k the attribute "k") on the last axis: the values
    and their indices, largest first, equal values in input order (TensorFlow's documented order),
    whether or not "sorted" is set (TensorFlow leaves the order open then)."""
    if op == "TopKV2":
        if "1" not in constants:
            fail(f"layer '{name}': TensorFlowOpLayer TopKV2 without constant k")
        k = np.asarray(constants["1"]).reshape(-1)
    else:
        k = np.asarray([int(((node_def.get("attr") or {}).get("k") or {}).get("i", -1))])
    if k.size != 1 or k[0] != int(k[0]) or not 0 < int(k[0]) <= x.shape[-1]:
        fail(f"layer '{name}': TensorFlowOpLayer {op} with k = {k.tolist()} on a last axis of {x.shape[-1]}")
    order = np.argsort(-x, axis=-1, kind="stable")[..., :int(k[0])]
    return np.take_along_axis(x, order, axis=-1), order.astype(np.int32)


def tf_op_layer(name, cfg, xs):
    op = (cfg.get("node_def") or {}).get("op")
    if op in ("TopK", "TopKV2") and len(xs) == 1:
        return tf_op_top_k(name, op, cfg.get("node_def") or {}, cfg.get("constants") or {}, xs[0])
    if op == "Shape" and len(xs) == 1:
        return np.asarray(xs[0].shape, dtype=np.int32)
    if op in ("Slice", "StridedSlice") and len(xs) == 1:
        return tf_op_slice(name, op, cfg.get("node_def") or {}, cfg.get("constants") or {}, xs[0])
    if op in TF_OP_LAYER_UNARY and len(xs) == 1:
        return TF_OP_LAYER_UNARY[op](xs[0])
    if op not in TF_OP_LAYER_BINARY:
        fail(f"layer '{name}': TensorFlowOpLayer op '{op}'")
    if len(xs) == 2:
        return TF_OP_LAYER_BINARY[op](xs[0], xs[1])
    constants = cfg.get("constants") or {}
    key = "0" if "0" in constants else "1"
    if len(xs) != 1 or key not in constants:
        fail(f"layer '{name}': TensorFlowOpLayer without its constant operand")
    c = np.asarray(constants[key], dtype=np.float32).astype(np.float64)
    return TF_OP_LAYER_BINARY[op](c, xs[0]) if key == "0" else TF_OP_LAYER_BINARY[op](xs[0], c)


# The state each stateful LSTM layer (by name) left at the end of the last run.
LSTM_STATES = {}
# The same for stateful GRU and SimpleRNN layers: the hidden state, by layer name.
RNN_STATES = {}
# The same for stateful ConvLSTM1D / ConvLSTM2D layers: (h, c), channels last.
CONV_LSTM_STATES = {}


def kept_states_first(kept, given, keras3):
    """Whether a stateful layer starts from the states its last run left. Given initial states,
    Keras 3 always starts from those; tf.keras 2 from the kept states once any of them is nonzero
    (base_rnn's _process_inputs), the given ones before."""
    if not given:
        return True
    return not keras3 and any(np.count_nonzero(s) for s in kept)


# Stacked cells given initial states: tf.keras 2 chooses between the kept and the given states
# once for the RNN, over the kept states of all its cells; the choice, by the cell's name.
STACK_CHOICE = {}


def starts_kept(name, kept, given, keras3):
    """kept_states_first, or the choice made for the stack the cell `name` is in."""
    if name in STACK_CHOICE:
        return STACK_CHOICE.pop(name)
    return kept_states_first(kept, given, keras3)


class MaskedSteps(np.ndarray):
    """A layer output that carries Keras' mask over its steps ((batch, steps) booleans): an
    Embedding's of mask_zero, passed on unchanged by the layers that do so in Keras. An array
    derived from one carries none."""

    def __array_finalize__(self, obj):
        self.keras_mask = None


def with_mask(y, mask):
    v = np.asarray(y).view(MaskedSteps)
    v.keras_mask = mask
    return v


class UnbuiltMask:
    """A mask this reference does not compute (why: the reason), failing only where it is read."""

    def __init__(self, why):
        self.why = why


def carried_mask(x):
    """The mask `x` carries, an UnbuiltMask as it is."""
    return x.keras_mask if isinstance(x, MaskedSteps) else None


def mask_of(x):
    m = carried_mask(x)
    if isinstance(m, UnbuiltMask):
        fail(m.why)
    return m


# Keras layers that give their input's mask to their output unchanged.
MASK_PASSING = ("Dropout", "SpatialDropout1D", "GaussianNoise", "GaussianDropout", "AlphaDropout",
                "ActivityRegularization", "Activation", "Dense", "LayerNormalization", "BatchNormalization")


# Keras' element-wise merges; with Concatenate the layers that combine their inputs' masks.
MASK_MERGING = ("Add", "Subtract", "Multiply", "Average", "Maximum", "Minimum")


def combined_mask(layer, xs, keras3):
    """The mask tf.keras 2 gives a merge's output: the inputs' masks AND-ed (an unmasked input
    counts as all kept), for a Concatenate the per-input masks concatenated along its axis (all
    kept for an unmasked input) and AND-ed over the features. Keras 3 (3.4 on) ORs where tf.keras 2
    ANDs. None when no input is masked."""
    masks = [carried_mask(x) for x in xs]
    if all(m is None for m in masks):
        return None
    cls, name = layer["class_name"], layer.get("name") or layer.get("config", {}).get("name", "?")
    for m in masks:
        if isinstance(m, UnbuiltMask):
            return m
    if keras3 and KERAS_RULES.get("merged_masks") != "or":
        return UnbuiltMask(f"layer '{name}': a mask through a Keras 3 {cls} read after it (Keras 3 releases before "
                           f"3.4 combine merged masks otherwise)")
    if any(np.ndim(x) != 3 for x in xs):
        fail(f"layer '{name}': a mask through a {cls} of other than (batch, steps, features) inputs")
    if cls in MASK_MERGING:
        # Keras 3 ORs them (broadcast over the steps), and gives none once an input has none.
        if keras3:
            return None if any(m is None for m in masks) else np.logical_or.reduce(np.broadcast_arrays(*masks))
        return np.logical_and.reduce([m for m in masks if m is not None])
    axis = layer["config"].get("axis", -1) % 3
    per = [np.ones(np.shape(x)[:2] + (1,), bool) if m is None else np.asarray(m, bool)[..., None]
           for x, m in zip(xs, masks)]
    return (np.any if keras3 else np.all)(np.concatenate(per, axis=axis), axis=-1)


def keras3_masked_merge(cls, xs):
    """Keras 3's (3.4 on) Multiply, Maximum or Minimum of inputs some of which carry masks
    (keras/src/layers/merging/multiply.py; base_merge.py, _apply_merge_op_and_or_mask), each mask
    broadcast over its input's features. Multiply: a masked input is 1 where its mask is false;
    with every input masked the product is 0 where none of the masks holds. Maximum / Minimum, input
    after input: a masked input takes the result so far where its mask is false, the result so far
    takes the input where the masks so far (their OR; none once an input has none) are false."""
    vals = [np.asarray(x, dtype=np.float64) for x in xs]
    masks = [None if carried_mask(x) is None else np.broadcast_to(np.asarray(mask_of(x), bool)[..., None], v.shape)
             for x, v in zip(xs, vals)]
    if cls == "Multiply":
        out = np.prod([v if m is None else np.where(m, v, 1.0) for v, m in zip(vals, masks)], axis=0)
        return out if any(m is None for m in masks) else np.where(np.logical_or.reduce(masks), out, 0.0)
    op = np.maximum if cls == "Maximum" else np.minimum
    out, so_far = vals[0], masks[0]
    for v, m in zip(vals[1:], masks[1:]):
        v = v if m is None else np.where(m, v, out)
        out = out if so_far is None else np.where(so_far, out, v)
        so_far = None if m is None or so_far is None else so_far | m
        out = op(out, v)
    return out


def run_layer(layer, xs, w, kwargs, values, keras3):
    if keras3 and KERAS_RULES.get("merged_masks") == "or" and layer["class_name"] in ("Multiply", "Maximum", "Minimum") \
            and any(carried_mask(x) is not None for x in xs):
        y = keras3_masked_merge(layer["class_name"], xs)
        mask = combined_mask(layer, xs, keras3)
        return y if mask is None else with_mask(y, mask)
    y = run_layer_unmasked(layer, xs, w, kwargs, values, keras3)
    if layer["class_name"] in MASK_MERGING + ("Concatenate",) and isinstance(y, np.ndarray):
        mask = combined_mask(layer, xs, keras3)
        return y if mask is None else with_mask(y, mask)
    mask = carried_mask(xs[0]) if xs else None
    if mask is not None and layer["class_name"] in MASK_PASSING and isinstance(y, np.ndarray):
        return with_mask(y, mask)
    return y


def td_softmax(name, x, mask, cfg, keras3):
    """Keras' Softmax wrapped in TimeDistributed. Keras 3 calls it on each step, (batch, ...);
    tf.keras 2 (its reshape path, always taken for a built-in layer) once on the (batch * steps,
    ...) rows: the wrapped layer's axis 0 is the batch in the one and the batch with the steps in
    the other. Several axes are one softmax over them all (Keras' logsumexp). Given the steps'
    mask (batch, steps, ...) its input gets (1 - mask) * -1e9, numpy-broadcast: Keras 3 adds each
    step's mask (batch, ...), and from 3.10 on multiplies its output by the mask; tf.keras 2
    adds the mask reshaped to (batch * steps, ...). Keras fails where the mask does not broadcast
    to the input."""
    axis = cfg.get("axis", -1)
    axis = tuple(axis) if isinstance(axis, (list, tuple)) else axis
    b, t = x.shape[:2]
    m = None if mask is None else np.asarray(mask, dtype=np.float64)
    if m is not None and m.shape[:2] != (b, t):
        fail(f"layer '{name}': a TimeDistributed mask of shape {m.shape} for an input of shape {x.shape}")

    def call(inner, inner_mask):
        if inner_mask is None:
            return softmax(inner, axis)
        adder = ((1.0 - inner_mask) * -1e9).astype(np.float32)
        try:
            shape = np.broadcast_shapes(inner.shape, adder.shape)
        except ValueError:
            shape = None
        if shape != inner.shape:
            fail(f"layer '{name}': Keras adds a mask of shape {adder.shape} to an input of shape {inner.shape}")
        # Added in float32, as Keras adds it: a row masked whole is all -1e9 (equal values).
        return softmax((inner.astype(np.float32) + adder).astype(np.float64), axis)

    if keras3:
        steps = []
        for i in range(t):
            y = call(x[:, i], None if m is None else m[:, i])
            steps.append(y if m is None or KERAS_RULES.get("softmax_mask") == "even" else y * m[:, i])
        return np.stack(steps, axis=1)
    rows = call(x.reshape((b * t,) + x.shape[2:]), None if m is None else m.reshape((b * t,) + m.shape[2:]))
    return rows.reshape(x.shape)


def masked_add(s, kept):
    """Keras' scores less 1e9 where `kept` is 0, as float32 computes it (a row masked whole: the
    equal values -1e9 give the softmax's even weights)."""
    return np.where(kept != 0, s, (s.astype(np.float32) + np.float32(-1e9)).astype(np.float64))


def attention_arrays(name, cfg, w):
    """A MultiHeadAttention's kernels and biases (query, key, value, output; a bias 0 without
    use_bias) and its gate's (kernel, bias), None unless use_gate: Keras 3 then multiplies each
    head's weighted values by sigmoid(query . kernel + bias) before the output projection."""
    arrays = [np.asarray(a, np.float64) for a in w]
    gated = bool(cfg.get("use_gate"))
    if not cfg.get("use_bias", True):
        arrays = [x for a in arrays for x in (a, 0.0)]
    if len(arrays) != (10 if gated else 8):
        fail(f"layer '{name}': {len(arrays)} arrays for MultiHeadAttention")
    return (*arrays[:8], tuple(arrays[8:]) if gated else None)


def sliding_window_kept(name, cfg, tq, tv):
    """Keras 3's sliding_window mask (tq, tv): a query step sees the value steps less than the
    window from it; None without one. A query step that sees none is refused (Keras' backends
    differ there)."""
    window = cfg.get("sliding_window")
    if window is None:
        return None
    if tq > tv + window - 1:
        fail(f"layer '{name}': MultiHeadAttention sliding_window {window}: query steps from {tv + window - 1} on "
             "see no value step")
    return (np.abs(np.arange(tq)[:, None] - np.arange(tv)[None, :]) < window).astype(np.float64)[None]


def multi_head_attention(name, cfg, xs, w, kwargs, keras3):
    """keras.layers.MultiHeadAttention(query, value, key) of (batch, steps, features) tensors:
    the EinsumDense projections (kernels (features, heads, size), biases (heads, size); the output's
    (heads, size, units), (units)), the query times 1 / sqrt(key_dim), scores by head; the mask is
    the and of the query mask (batch, Tq, 1), the value's and the key's (batch, 1, Tv), the causal
    one and attention_mask, the inputs' own masks unless given by keyword; (1 - mask) * -1e9 added
    before the softmax over Tv, whose output Keras 3.10 and later also multiply by the mask. The output carries
    the query mask."""
    q = xs[0]
    v = kwargs["value"] if "value" in kwargs else xs[1]
    k = kwargs["key"] if "key" in kwargs else (xs[2] if len(xs) > 2 else None)
    axes = cfg.get("attention_axes")
    if np.ndim(q) != 3 or axes not in (None, 1, [1]):
        return multi_head_attention_axes(name, cfg, q, v, k, w, kwargs, keras3)
    masks = [kwargs.get("query_mask"), kwargs.get("value_mask"), kwargs.get("key_mask")]
    for i, x in enumerate((q, v, k)):
        if masks[i] is None and x is not None:
            masks[i] = mask_of(x)
    qf, vf = np.asarray(q, np.float64), np.asarray(v, np.float64)
    kf = vf if k is None else np.asarray(k, np.float64)
    heads, key_dim = cfg["num_heads"], cfg["key_dim"]
    wq, bq, wk, bk, wv, bv, wo, bo, gate = attention_arrays(name, cfg, w)
    qh = (np.einsum("btd,dnh->btnh", qf, wq) + bq) * np.float32(1.0 / np.sqrt(key_dim))
    kh = np.einsum("bsd,dnh->bsnh", kf, wk) + bk
    vh = np.einsum("bsd,dnh->bsnh", vf, wv) + bv
    s = np.einsum("bsnh,btnh->bnts", kh, qh)
    b, _, tq, tv = s.shape
    kept = None

    def both(m):
        return m if kept is None else kept * m
    if masks[0] is not None:
        kept = both((np.asarray(masks[0]) != 0)[:, :, None].astype(np.float64))
    if masks[1] is not None:
        kept = both((np.asarray(masks[1]) != 0)[:, None, :].astype(np.float64))
    if masks[2] is not None and k is not None:
        kept = both((np.asarray(masks[2]) != 0)[:, None, :].astype(np.float64))
    if kwargs.get("use_causal_mask"):
        kept = both(np.tril(np.ones((tq, tv)))[None])
    band = sliding_window_kept(name, cfg, tq, tv)
    if band is not None:
        kept = both(band)
    if kwargs.get("attention_mask") is not None:
        kept = both((np.asarray(kwargs["attention_mask"]) != 0).astype(np.float64))
    if kept is not None:
        kept = np.broadcast_to(kept, (b, tq, tv))[:, None]
        s = masked_add(s, kept)
    p = softmax(s, -1)
    if kept is not None and keras3 and KERAS_RULES.get("softmax_mask") != "even":
        p = p * kept
    o = np.einsum("bnts,bsnh->btnh", p, vh)
    if gate is not None:
        o = o * activation(np.einsum("btd,dnh->btnh", qf, gate[0]) + gate[1], "sigmoid", keras3)
    out_sizes = tuple(np.shape(wo)[2:])
    wo = wo.reshape(wo.shape[0], wo.shape[1], -1)
    out = np.einsum("btnh,nho->bto", o, wo) + np.reshape(bo, -1)
    out = out.reshape(out.shape[:2] + out_sizes)
    if masks[0] is not None:
        out = with_mask(out, np.asarray(masks[0]))
    return (out, p) if kwargs.get("return_attention_scores") else out


def multi_head_attention_axes(name, cfg, q, v, k, w, kwargs, keras3=False):
    """keras.layers.MultiHeadAttention over query / value of any rank (batch, <dims>, features) and
    its attention_axes (default: every axis but the batch and the features), by the einsum
    equations Keras builds: each projection "<dims>f,fnh-><dims>nh", the scores over the heads
    and the axes outside attention_axes, target axes then source axes, one softmax over all the
    source axes, the combination back to the query's axes, the output projection to
    output_shape (one or more sizes). The query, value and key masks are Keras' too: the query's
    expanded at -1, the others' at -2, and-ed, then expanded at -2 * len(attention_axes) - 1 to the
    scores' rank and broadcast against them (Keras fails where they do not broadcast);
    use_causal_mask and attention_mask are not taken here."""
    for key in ("attention_mask", "use_causal_mask"):
        if kwargs.get(key) is not None and kwargs.get(key) is not False:
            fail(f"layer '{name}': MultiHeadAttention attention_axes {cfg.get('attention_axes')} with {key}")
    if cfg.get("sliding_window") is not None:
        fail(f"layer '{name}': MultiHeadAttention attention_axes {cfg.get('attention_axes')} with sliding_window")
    qf, vf = np.asarray(q, np.float64), np.asarray(v, np.float64)
    kf = vf if k is None else np.asarray(k, np.float64)
    masks = [kwargs.get("query_mask"), kwargs.get("value_mask"), kwargs.get("key_mask")]
    for i, x in enumerate((q, v, k)):
        if masks[i] is None and x is not None:
            masks[i] = mask_of(x)
    auto = None
    for i, m in enumerate(masks):
        if m is not None and (i < 2 or k is not None):
            e = np.expand_dims(np.asarray(m) != 0, -1 if i == 0 else -2)
            auto = e if auto is None else auto & e
    rank = qf.ndim + 1  # the projected tensors: (batch, <dims>, heads, size)
    axes = cfg.get("attention_axes")
    axes = tuple(range(1, rank - 2)) if axes is None else ((axes,) if isinstance(axes, int) else tuple(axes))
    # Keras indexes the projected tensor's axes with them, a negative one from its end (numpy's
    # rule: -2 is the heads, -1 each head's features) before 3.13, from the input's end since
    # (-1 is then the heads).
    rule = KERAS_RULES.get("negative_attention_axes", "projected")
    if rule == "unknown" and any(a < 0 for a in axes):
        fail(f"layer '{name}': MultiHeadAttention negative attention_axes {axes} in a Keras 3.12 file")
    if rule == "input":
        axes = tuple(a + qf.ndim if a < 0 else a for a in axes)
    if any(a < -rank or a >= rank for a in axes):
        fail(f"layer '{name}': MultiHeadAttention attention_axes {axes} for rank {qf.ndim}")
    axes = tuple(a % rank for a in axes)
    # The heads axis alone: each place's heads attend to each other (no mask taken).
    across_heads = axes == (rank - 2,)
    if across_heads and auto is not None:
        fail(f"layer '{name}': MultiHeadAttention across the heads with a mask")
    if not across_heads and (any(a < 1 or a >= rank - 2 for a in axes) or len(set(axes)) != len(axes)):
        fail(f"layer '{name}': MultiHeadAttention attention_axes {cfg.get('attention_axes')} for rank {qf.ndim}")
    letters = "abcdefghijklmnopqrstuvw"
    target = letters[:rank]
    batch_dims = [i for i in range(rank) if i not in axes and i != rank - 1]
    source, nxt = "", rank
    for i in range(rank):
        if i in batch_dims or i == rank - 1:
            source += target[i]
        else:
            source += letters[nxt]
            nxt += 1
    product = "".join([target[i] for i in batch_dims] + [target[i] for i in axes] + [source[i] for i in axes])
    wq, bq, wk, bk, wv, bv, wo, bo, gate = attention_arrays(name, cfg, w)
    free = letters[:qf.ndim - 1]

    def proj(x, kernel, bias):
        return np.einsum(f"{free}z,zny->{free}ny", x, kernel) + bias
    qh = proj(qf, wq, bq) * np.float32(1.0 / np.sqrt(cfg["key_dim"]))
    kh, vh = proj(kf, wk, bk), proj(vf, wv, bv)
    s = np.einsum(f"{source},{target}->{product}", kh, qh)
    kept = None
    if auto is not None:
        while auto.ndim < s.ndim:
            auto = np.expand_dims(auto, -2 * len(axes) - 1)
        try:
            fits = np.broadcast_shapes(auto.shape, s.shape) == s.shape
        except ValueError:
            fits = False
        if not fits:
            fail(f"layer '{name}': MultiHeadAttention mask {auto.shape} against scores {s.shape} (Keras fails)")
        kept = np.broadcast_to(auto, s.shape).astype(np.float64)
        s = masked_add(s, kept)
    norm = tuple(range(len(product) - len(axes), len(product)))
    e = np.exp(s - s.max(axis=norm, keepdims=True))
    p = e / e.sum(axis=norm, keepdims=True)
    if kept is not None and keras3 and KERAS_RULES.get("softmax_mask") != "even":
        p = p * kept
    o = np.einsum(f"{product},{source}->{target}", p, vh)
    if gate is not None:
        o = o * activation(proj(qf, gate[0], gate[1]), "sigmoid", keras3)
    out_sizes = np.shape(wo)[2:]
    outl = "pqrs"[:len(out_sizes)]
    out = np.einsum(f"{free}nh,nh{outl}->{free}{outl}", o, wo) + bo
    if masks[0] is not None:
        out = with_mask(out, np.asarray(masks[0]))
    return (out, p) if kwargs.get("return_attention_scores") else out


def attention_layer(name, cls, cfg, xs, w, kwargs, keras3=False):
    """keras.layers.Attention / AdditiveAttention of [query, value(, key)] (batch, ..., steps,
    features), the products batched over the axes before the steps: scores (batch, ..., Tq, Tv),
    1e9 subtracted where the value mask (expanded to (batch, 1, Tv)) or the causal mask is false,
    a softmax over the value steps, times the value, times the query mask. The masks are the
    call's mask list when given, else the inputs' own (a key's is ignored)."""
    if len(xs) not in (2, 3):
        fail(f"layer '{name}': {cls} of {len(xs)} inputs")
    q, v = np.asarray(xs[0], np.float64), np.asarray(xs[1], np.float64)
    k = np.asarray(xs[2], np.float64) if len(xs) > 2 else v
    given = kwargs.get("mask")
    if given is not None:
        q_mask, v_mask = given[0], given[1]
    else:
        q_mask, v_mask = mask_of(xs[0]), mask_of(xs[1])
    # tf.keras 2 expands the masks over inputs of more axes as over (batch, steps, features)
    # ones; the Keras 3 releases differ there.
    if q.ndim > 3 and keras3 and (q_mask is not None or v_mask is not None):
        fail(f"layer '{name}': {cls} over rank-{q.ndim} inputs with a mask in a Keras 3 model")
    mode = "additive" if cls == "AdditiveAttention" else cfg.get("score_mode", "dot")
    use_scale = cfg.get("use_scale", cls == "AdditiveAttention")
    arrays = [np.asarray(a, np.float64) for a in w]
    if len(arrays) != int(use_scale) + int(mode == "concat"):
        fail(f"layer '{name}': {len(arrays)} arrays for {cls} (use_scale {use_scale}, score_mode {mode})")
    scale = arrays[0] if use_scale else None
    if mode == "dot":
        s = np.einsum("...qd,...vd->...qv", q, k)
        if scale is not None:
            s = s * scale
    elif mode == "concat":
        t = q[..., :, None, :] + k[..., None, :, :]
        s = arrays[-1] * np.tanh(t * scale if scale is not None else t).sum(axis=-1)
    elif mode == "additive":
        t = np.tanh(q[..., :, None, :] + k[..., None, :, :])
        s = (t * scale if scale is not None else t).sum(axis=-1)
    else:
        fail(f"layer '{name}': score_mode {mode}")
    kept = np.ones(s.shape)
    if v_mask is not None:
        kept = kept * np.expand_dims(np.asarray(v_mask) != 0, -2)
    if kwargs.get("use_causal_mask") or cfg.get("causal"):
        kept = kept * np.tril(np.ones(s.shape[-2:]))
    s = masked_add(s, kept)
    weights = softmax(s, -1)
    out = np.einsum("...qv,...vd->...qd", weights, v)
    if q_mask is not None:
        out = out * np.asarray(q_mask, np.float64)[..., None]
        # The output carries the query mask on (its nonzero steps for a recurrent reader).
        out = with_mask(out, np.asarray(q_mask))
    return (out, weights) if kwargs.get("return_attention_scores") else out


def masked_step(mask, t, new, old):
    """Keras' masked recurrence: where step t is masked (per sample) the old value stays."""
    return new if mask is None else np.where(mask[:, t][:, None], new, old)


def run_layer_unmasked(layer, xs, w, kwargs, values, keras3):
    cls = layer["class_name"]
    cfg = layer["config"]
    name = layer_name(layer)
    # Further inputs are the initial states: the hidden state (and an LSTM's cell state), one row
    # of units a sample, taken below by LSTM, GRU and SimpleRNN layers only.
    states = {"LSTM": 2, "GRU": 1, "SimpleRNN": 1}
    # A Bidirectional's: the forward layer's states, then the backward layer's.
    if cls == "Bidirectional":
        states["Bidirectional"] = 2 * states.get(cfg.get("layer", {}).get("class_name"), -1)
    # An RNN's: each cell's in cell order (stacked cells' flattened, an LSTMCell's h then c).
    if cls == "RNN":
        cell = cfg.get("cell")
        listed = cell if isinstance(cell, list) else (
            cell["config"]["cells"] if isinstance(cell, dict) and cell.get("class_name") == "StackedRNNCells"
            else [cell])
        per_cell = {"LSTMCell": 2, "GRUCell": 1, "SimpleRNNCell": 1}
        counts = [per_cell.get(c.get("class_name"), -1) if isinstance(c, dict) else -1 for c in listed]
        states["RNN"] = -1 if -1 in counts else sum(counts)
    if cls in ("RNN", "LSTM", "GRU", "SimpleRNN", "Bidirectional") and (
            "initial_state" in (kwargs or {}) or (len(xs) > 1 and len(xs) != 1 + states.get(cls, -1))):
        fail(f"layer '{name}': initial states of a {cls} layer ({len(xs)} inputs)")
    if cls == "RNN":
        # keras.layers.RNN of one cell computes what the cell's own layer does with the RNN's
        # sequence settings.
        cell = cfg.get("cell")
        cells = {"LSTMCell": "LSTM", "GRUCell": "GRU", "SimpleRNNCell": "SimpleRNN"}
        stack = cell if isinstance(cell, list) else (
            cell["config"]["cells"] if isinstance(cell, dict) and cell.get("class_name") == "StackedRNNCells" else None)
        if stack is not None:
            # Stacked cells: at each step the cells run in turn, each on the one before's output
            # (the steps in the order the RNN runs them); their arrays one cell after another.
            # With return_state: the output, then each cell's states in cell order (as Keras
            # flattens them; an LSTMCell's h then c).
            x, rest, states, given = xs[0], list(w), [], list(xs[1:])
            # Run backwards, the cells after the first take its sequence in the order run: the
            # mask of each step in that order too (the RNN's readers get it in time order).
            mask, backwards = mask_of(xs[0]), cfg.get("go_backwards", False)
            # Each cell keeps its own states (a stateful RNN), under its own name; given initial
            # states, one choice between them and the kept ones for all (base_rnn's _process_inputs).
            cell_names = ["%s/cell_%d" % (name, i) for i in range(len(stack))]
            if cfg.get("stateful") and given:
                kept = []
                for cell_name, c in zip(cell_names, stack):
                    if c.get("class_name") == "LSTMCell":
                        kept += list(LSTM_STATES.get(cell_name, ()))
                    elif cell_name in RNN_STATES:
                        kept.append(RNN_STATES[cell_name])
                choice = kept_states_first(kept, True, keras3)
                STACK_CHOICE.update({n: choice for n in cell_names})
            for i, c in enumerate(stack):
                n = 3 if c["config"].get("use_bias", True) else 2
                last = i + 1 == len(stack)
                one = dict(cfg, cell=c, return_sequences=cfg.get("return_sequences", False) if last else True,
                           go_backwards=backwards if i == 0 else False)
                if i > 0 and mask is not None and backwards:
                    x = with_mask(np.asarray(x), mask[:, ::-1])
                # Given initial states, each cell starts from its own (in cell order).
                own_states = 2 if c.get("class_name") == "LSTMCell" else 1
                start, given = (given[:own_states], given[own_states:]) if given else ([], [])
                x = run_layer(dict(layer, name=cell_names[i], config=one), [x] + start, rest[:n], kwargs, values, keras3)
                if cfg.get("return_state"):
                    x, *own = x
                    states += own
                rest = rest[n:]
            if rest:
                fail(f"layer '{name}': {len(w)} arrays for its {len(stack)} stacked cells")
            if mask is not None and backwards and cfg.get("return_sequences"):
                x = with_mask(np.asarray(x), mask)
            return (x, *states) if cfg.get("return_state") else x
        if not isinstance(cell, dict) or cell.get("class_name") not in cells:
            fail(f"layer '{name}': an RNN of cell {cell.get('class_name') if isinstance(cell, dict) else cell!r}")
        merged = dict(cell["config"], **{k: v for k, v in cfg.items() if k != "cell"})
        return run_layer(dict(layer, class_name=cells[cell["class_name"]], config=merged), xs, w, kwargs, values, keras3)
    x = xs[0] if xs else None
    # A ConvLSTM keeps its steps on axis 1 and moves its channels itself.
    if cfg.get("data_format") == "channels_first" and x is not None and x.ndim >= 3 and \
            cls not in ("ConvLSTM1D", "ConvLSTM2D"):
        # Keras' channels_first layers compute what their channels_last form computes on the
        # input with its channels moved last; the output's channels go back to axis 1. Flatten
        # reads the moved input itself.
        # The layer's activation reads the output in the model's order (a softmax its last axis).
        moved = dict(layer, config=dict(cfg, data_format="channels_last", activation="linear"))
        y = run_layer(moved, [np.moveaxis(x, 1, -1)] + list(xs[1:]), w, kwargs, values, keras3)
        if cls != "Flatten" and y.ndim >= 3:
            y = np.moveaxis(y, -1, 1)
        return activation(y, activation_name(cfg), keras3) if "activation" in cfg else y
    if cls in ("Conv1D", "Conv2D"):
        y = conv(x, w[0], w[1] if cfg["use_bias"] else None, cfg, cfg.get("groups", 1))
        return activation(y, activation_name(cfg), keras3)
    if cls in ("Conv1DTranspose", "Conv2DTranspose"):
        y = conv_transpose(x, w[0], w[1] if cfg["use_bias"] else None, cfg)
        return activation(y, activation_name(cfg), keras3)
    if cls == "QConv2DTranspose":
        kernel = quantise(name, cfg.get("kernel_quantizer"), w[0])
        bias = quantise(name, cfg.get("bias_quantizer"), w[1]) if cfg.get("use_bias", True) else None
        act = cfg.get("activation")
        if act is not None and (not isinstance(act, str) or "(" in act):
            fail(f"layer '{name}': QConv2DTranspose activation {act!r}")
        y = conv_transpose(x, kernel, bias, cfg)
        return activation(y, activation_name(cfg), keras3)
    if cls in ("DepthwiseConv1D", "DepthwiseConv2D"):
        y = depthwise(x, w[0], cfg)
        if cfg["use_bias"]:
            y = y + w[1]
        return activation(y, activation_name(cfg), keras3)
    if cls in ("SeparableConv1D", "SeparableConv2D"):
        y = depthwise(x, w[0], cfg)
        pcfg = {"kernel_size": [1] * len(cfg["kernel_size"]), "strides": [1] * len(cfg["kernel_size"]),
                "padding": "valid"}
        y = conv(y, w[1], w[2] if cfg["use_bias"] else None, pcfg)
        return activation(y, activation_name(cfg), keras3)
    if cls == "Masking":
        # The steps whose features all equal mask_value are masked, their features zero.
        keep = np.any(x != cfg.get("mask_value", 0.0), axis=-1)
        return with_mask(x * keep[..., None], keep)
    if cls == "Embedding":
        # The ids cast to int32 as Keras does (a fraction dropped); an id outside the table fails,
        # as TensorFlow's lookup does on the CPU.
        ids = np.trunc(np.asarray(x, dtype=np.float64)).astype(np.int64)
        if ids.size and (ids.min() < 0 or ids.max() >= w[0].shape[0]):
            fail(f"layer '{name}': id {ids.min() if ids.min() < 0 else ids.max()} is outside the table of "
                 f"{w[0].shape[0]} rows")
        looked_up = np.asarray(w[0], dtype=np.float64)[ids]
        # mask_zero: the ids as given (before the cast) that are not 0, of the ids' shape.
        return with_mask(looked_up, np.asarray(x) != 0) if cfg.get("mask_zero") and ids.ndim >= 2 else looked_up
    if cls == "Dense":
        y = np.tensordot(x, w[0], axes=([-1], [0]))
        if cfg["use_bias"]:
            y = y + w[1]
        return activation(y, activation_name(cfg), keras3)
    if cls == "BatchNormalization":
        axis = cfg.get("axis", -1)
        axes = axis if isinstance(axis, list) else [axis]
        if (not axes or not all(isinstance(a, int) and -x.ndim <= a < x.ndim and a % x.ndim != 0 for a in axes)
                or len({a % x.ndim for a in axes}) != len(axes)):
            fail(f"layer '{name}': BatchNormalization on axis {axis}")
        # The statistics of each channel (of each element of the axes, over several), broadcast
        # along the other axes.
        along = [1] * x.ndim
        for a in axes:
            along[a % x.ndim] = x.shape[a]
        if any(np.size(v) != np.prod(along) for v in w):
            fail(f"layer '{name}': BatchNormalization over axes {axis} holds arrays of shapes "
                 f"{[np.shape(v) for v in w]}, {tuple(x.shape[a] for a in axes)} expected")
        w = [np.asarray(v).reshape(along) for v in w]
        i = 0
        gamma = beta = None
        if cfg.get("scale", True):
            gamma = w[i]
            i += 1
        if cfg.get("center", True):
            beta = w[i]
            i += 1
        mean, var = w[i].reshape(along), w[i + 1].reshape(along)
        y = (x - mean) / np.sqrt(var + cfg.get("epsilon", 1e-3))
        if gamma is not None:
            y = y * gamma.reshape(along)
        if beta is not None:
            y = y + beta.reshape(along)
        return y
    if cls == "Activation":
        return activation(x, activation_name(cfg), keras3)
    if cls == "ReLU":
        slope = cfg.get("negative_slope", 0.0) or 0.0
        thr = cfg.get("threshold", 0.0) or 0.0
        y = np.where(x >= thr, x, slope * (x - thr))
        if cfg.get("max_value") is not None:
            y = np.minimum(y, cfg["max_value"])
        return y
    if cls == "LeakyReLU":
        slope = cfg.get("negative_slope", cfg.get("alpha", 0.3))
        return np.where(x >= 0, x, slope * x)
    if cls == "PReLU":
        return np.where(x >= 0, x, w[0] * x)
    if cls == "ELU":
        a = cfg.get("alpha", 1.0)
        return np.where(x > 0, x, a * np.expm1(x))
    if cls == "ThresholdedReLU":
        return np.where(x > cfg.get("theta", 1.0), x, 0)
    if cls == "Softmax":
        # A list of axes: one softmax over all of them together (Keras' logsumexp over the axes).
        axis = cfg.get("axis", -1)
        return softmax(x, tuple(axis) if isinstance(axis, list) else axis)
    if cls in ("MaxPooling1D", "MaxPooling2D"):
        return pool(x, cfg, "max")
    if cls in ("AveragePooling1D", "AveragePooling2D"):
        return pool(x, cfg, "avg")
    if cls.startswith("Global"):
        axes = tuple(range(1, x.ndim - 1))
        keep = cfg.get("keepdims", False)
        mask = mask_of(x)
        if mask is not None and cls == "GlobalAveragePooling1D":
            # Keras averages the kept steps only: sum(x * mask) / sum(mask) (0 / 0 when none kept).
            m = mask.astype(x.dtype)[..., None]
            with np.errstate(invalid="ignore"):
                return np.sum(np.asarray(x) * m, axis=1, keepdims=keep) / np.sum(m, axis=1, keepdims=keep)
        f = np.max if "Max" in cls else np.mean
        return f(x, axis=axes, keepdims=keep)
    if cls in ("Add", "Subtract", "Multiply", "Average", "Maximum", "Minimum"):
        if cls == "Subtract":
            return xs[0] - xs[1]
        acc = xs[0]
        for o in xs[1:]:
            acc = {"Add": np.add, "Average": np.add, "Multiply": np.multiply, "Maximum": np.maximum,
                   "Minimum": np.minimum}[cls](acc, o)
        return acc / len(xs) if cls == "Average" else acc
    if cls == "Concatenate":
        return np.concatenate(xs, axis=cfg.get("axis", -1))
    if cls == "Flatten":
        return x.reshape(x.shape[0], -1)
    if cls == "Reshape":
        return x.reshape((x.shape[0],) + tuple(cfg["target_shape"]))
    if cls == "Permute":
        return np.transpose(x, [0] + list(cfg["dims"]))
    if cls == "RepeatVector":
        return np.repeat(x[:, None, :], int(cfg["n"]), axis=1)
    if cls in ("ZeroPadding1D", "ZeroPadding2D", "Cropping1D", "Cropping2D"):
        n = 1 if cls.endswith("1D") else 2
        key = "padding" if cls.startswith("Zero") else "cropping"
        v = cfg[key]
        if isinstance(v, int):
            pairs = [(v, v)] * n
        elif n == 1:
            pairs = [tuple(v)]
        else:
            pairs = [(e, e) if isinstance(e, int) else tuple(e) for e in v]
        if key == "padding":
            return np.pad(x, [(0, 0)] + pairs + [(0, 0)])
        sl = [slice(None)] + [slice(a, x.shape[1 + i] - b) for i, (a, b) in enumerate(pairs)] + [slice(None)]
        return x[tuple(sl)]
    if cls in ("UpSampling1D", "UpSampling2D"):
        n = 1 if cls.endswith("1D") else 2
        size = cfg.get("size", 2)
        factors = [size] * n if isinstance(size, int) else list(size)
        if cfg.get("interpolation", "nearest") == "nearest":
            for i, f in enumerate(factors):
                x = np.repeat(x, f, axis=1 + i)
            return x
        if cfg["interpolation"] == "area":
            # Whole factors: an output's area lies within one input sample.
            for i, f in enumerate(factors):
                x = np.repeat(x, f, axis=1 + i)
            return x
        if cfg["interpolation"] == "bicubic":
            for i, f in enumerate(factors):
                x = tf_bicubic_axis(x, 1 + i, f)
            return x
        if cfg["interpolation"] in ("lanczos3", "lanczos5", "gaussian", "mitchellcubic"):
            for i, f in enumerate(factors):
                x = tf_filter_axis(x, 1 + i, f, cfg["interpolation"])
            return x
        if cfg["interpolation"] != "bilinear":
            raise SystemExit(f"layer {name}: interpolation {cfg['interpolation']} is not computed")
        rule = KERAS_RULES.get("bilinear", "half_pixel")
        if rule != "half_pixel" and rule != "asymmetric":
            fail(f"layer '{name}': {rule}")
        for i, f in enumerate(factors):
            axis = 1 + i
            size_in = x.shape[axis]
            # Output o samples input (o + 0.5) / f - 0.5 (Keras 2.2 and before: o / f), clamped
            # to the edges.
            c = (np.arange(size_in * f) + 0.5) / f - 0.5 if rule == "half_pixel" else np.arange(size_in * f) / f
            lo = np.clip(np.floor(c), 0, size_in - 1).astype(int)
            hi = np.clip(np.ceil(c), 0, size_in - 1).astype(int)
            t = (c - np.floor(c)).reshape([-1 if a == axis else 1 for a in range(x.ndim)])
            x = np.take(x, lo, axis=axis) * (1 - t) + np.take(x, hi, axis=axis) * t
        return x
    if cls == "Resizing":
        h, wd = cfg["height"], cfg["width"]
        if cfg.get("crop_to_aspect_ratio"):
            # Keras's smart resize: the largest centred window of the target's aspect ratio.
            ih, iw = x.shape[1], x.shape[2]
            ch = min(ih, int(np.float32(iw * h) / np.float32(wd)))
            cw = min(iw, int(np.float32(ih * wd) / np.float32(h)))
            top, left = int(np.float32(ih - ch) / 2), int(np.float32(iw - cw) / 2)
            x = x[:, top:top + ch, left:left + cw]
        return tf_op_lambda_shaped(name, "image.resize", [x], {
            "size": [h, wd], "method": cfg.get("interpolation", "bilinear"), "antialias": cfg.get("antialias")})
    if cls == "Normalization":
        # (x - mean) / max(sqrt(variance), 1e-7), the statistics of the axes it keeps (one pair
        # for axis None) broadcast over the others; given ones are spread over the kept axes'
        # shape first, as Keras does.
        axis = cfg.get("axis", -1)
        keep = [] if axis is None else sorted({a % x.ndim for a in (axis if isinstance(axis, list) else [axis])})
        kept_shape = [x.shape[a] for a in keep]
        shape = [x.shape[a] if a in keep else 1 for a in range(x.ndim)]
        if cfg.get("mean") is not None:
            mean = np.asarray(cfg["mean"], dtype=np.float64) * np.ones(kept_shape)
            var = np.asarray(cfg["variance"], dtype=np.float64) * np.ones(kept_shape)
        else:
            mean, var = w[0], w[1]
        mean = np.asarray(mean, dtype=np.float32).astype(np.float64).reshape(shape)
        d = np.maximum(np.sqrt(np.asarray(var, dtype=np.float32).astype(np.float64)), 1e-7).reshape(shape)
        return mean + x * d if cfg.get("invert") else (x - mean) / d
    if cls == "Rescaling":
        return x * np.asarray(cfg.get("scale", 1.0), dtype=np.float64) + np.asarray(cfg.get("offset", 0.0), dtype=np.float64)
    if cls in ("Dropout", "SpatialDropout1D", "SpatialDropout2D", "GaussianNoise", "GaussianDropout", "AlphaDropout",
               "ActivityRegularization", "RandomFlip", "RandomRotation", "RandomZoom", "RandomTranslation",
               "RandomContrast", "RandomBrightness"):
        # Training-time noise, dropping and augmentation: the identity at inference.
        return x
    if cls == "TensorFlowOpLayer":
        return tf_op_layer(name, cfg, xs)
    if cls in ("TFOpLambda", "SlicingOpLambda"):
        fn = cfg.get("function")
        if fn not in TF_OPS:
            return tf_op_lambda_shaped(name, fn, xs, kwargs)
        op = TF_OPS[fn]
        if fn in TF_OPS_UNARY:
            return op(x)
        y = kwargs.get("y")
        if isinstance(y, list) and y and isinstance(y[0], str):
            other = values[y_key(y)]
        elif len(xs) > 1:
            other = xs[1]
        else:
            other = np.asarray(y, dtype=np.float64)
        if "__first__" in kwargs:
            return op(np.asarray(kwargs["__first__"], dtype=np.float64), other)
        return op(x, other)
    if cls in ("ConvLSTM1D", "ConvLSTM2D"):
        # Gates input, forget, cell, output side by side along the kernels' last axis; the input
        # convolution as the layer states it, the recurrent one "same", stride 1, undilated; zero
        # states unless the layer is called with its two initial states. A stateful layer goes on
        # from the states its last run left (the rule of the LSTM above), go_backwards included:
        # it keeps those after the last step it ran.
        stateful = bool(cfg.get("stateful"))
        if mask_of(x) is not None:
            fail(f"layer '{name}': a mask over a {cls}")
        rank = 1 if cls == "ConvLSTM1D" else 2

        def tup(v, default):
            v = default if v is None else v
            return [v] * rank if isinstance(v, int) else list(v)

        f = cfg["filters"]
        kernel, recurrent = w[0], w[1]
        bias = w[2] if cfg.get("use_bias", True) else None
        act = activation_name(cfg) or "tanh"
        rec = cfg.get("recurrent_activation") or ("sigmoid" if keras3 else "hard_sigmoid")
        ks = tup(cfg.get("kernel_size"), 1)
        in_cfg = {"kernel_size": ks, "strides": tup(cfg.get("strides"), 1),
                  "dilation_rate": tup(cfg.get("dilation_rate"), 1), "padding": cfg.get("padding", "valid").lower()}
        rec_cfg = {"kernel_size": ks, "strides": [1] * rank, "dilation_rate": [1] * rank, "padding": "same"}
        first = cfg.get("data_format") == "channels_first"
        if first:
            x = np.moveaxis(x, 2, -1)
        h = c = None
        if len(xs) == 3:
            h, c = (np.moveaxis(s, 1, -1) if first else s for s in (np.asarray(xs[1]), np.asarray(xs[2])))
        elif len(xs) != 1:
            fail(f"layer '{name}': {cls} of {len(xs)} inputs")
        if stateful and name in CONV_LSTM_STATES and kept_states_first(CONV_LSTM_STATES[name], len(xs) == 3, keras3):
            h, c = CONV_LSTM_STATES[name]
            if h.shape[0] != x.shape[0]:
                fail(f"layer '{name}': a stateful {cls} run on a batch of {x.shape[0]} after one of {h.shape[0]}")
        seq = x[:, ::-1] if cfg.get("go_backwards") else x
        ys = []
        for t in range(seq.shape[1]):
            z = conv(seq[:, t], kernel, bias, in_cfg)
            if h is None:
                h = np.zeros(z.shape[:-1] + (f,))
                c = np.zeros_like(h)
            z = z + conv(h, recurrent, None, rec_cfg)
            i, fg, g, o = (z[..., k * f:(k + 1) * f] for k in range(4))
            c = activation(fg, rec, keras3) * c + activation(i, rec, keras3) * activation(g, act, keras3)
            h = activation(o, rec, keras3) * activation(c, act, keras3)
            ys.append(h)
        out = np.stack(ys, axis=1) if cfg.get("return_sequences") else h
        if stateful:
            CONV_LSTM_STATES[name] = (h, c)
        if first:
            out = np.moveaxis(out, -1, 2 if cfg.get("return_sequences") else 1)
            h, c = np.moveaxis(h, -1, 1), np.moveaxis(c, -1, 1)
        return (out, h, c) if cfg.get("return_state") else out
    if cls == "LSTM":
        # Gates input, forget, cell, output side by side along the weights' last axis.
        units = cfg["units"]
        kernel, recurrent = w[0], w[1]
        bias = w[2] if cfg.get("use_bias", True) else np.zeros(4 * units)
        act = activation_name(cfg) or "tanh"
        rec = cfg.get("recurrent_activation", "sigmoid")
        # Keras 2's time_major: (steps, batch, features) in, the sequence steps first out.
        time_major = bool(cfg.get("time_major"))
        mask = mask_of(x)
        in_order = mask
        if time_major:
            x = np.swapaxes(x, 0, 1)
            # tf.keras takes a time-major layer's mask steps first too ((steps, batch)).
            mask = None if mask is None else np.asarray(mask).T
        seq = x[:, ::-1] if cfg.get("go_backwards") else x
        if mask is not None and cfg.get("go_backwards"):
            mask = mask[:, ::-1]
        h = np.zeros((x.shape[0], units))
        c = np.zeros((x.shape[0], units))
        if len(xs) == 3:
            h, c = (np.asarray(v, dtype=np.float64).reshape(x.shape[0], units) for v in xs[1:])
        # The output a masked step repeats: the last one a step gave (zeros before any).
        last = np.zeros((x.shape[0], units))
        # A stateful layer goes on from the state the run before left, each sequence of the batch
        # from its own (the runs of one invocation are its samples, in order).
        stateful = bool(cfg.get("stateful"))
        if stateful and name in LSTM_STATES and starts_kept(name, LSTM_STATES[name], len(xs) == 3, keras3):
            h, c = LSTM_STATES[name]
            if h.shape != (x.shape[0], units):
                fail(f"layer '{name}': a stateful LSTM run on a batch of {x.shape[0]} after one of {h.shape[0]}")
        ys = []
        for t in range(seq.shape[1]):
            z = seq[:, t] @ kernel + h @ recurrent + bias
            i, f, g, o = (z[:, k * units:(k + 1) * units] for k in range(4))
            c_new = activation(f, rec, keras3) * c + activation(i, rec, keras3) * activation(g, act, keras3)
            h_new = activation(o, rec, keras3) * activation(c_new, act, keras3)
            last = masked_step(mask, t, h_new, 0.0 * last if cfg.get("zero_output_for_mask") else last)
            h, c = masked_step(mask, t, h_new, h), masked_step(mask, t, c_new, c)
            ys.append(last)
        out = np.stack(ys, axis=0 if time_major else 1) if cfg.get("return_sequences") else last
        if mask is not None and cfg.get("return_sequences"):
            out = with_mask(out, in_order)
        if stateful:
            LSTM_STATES[name] = (h, c)
        # With return_state: the output, the last hidden state and the last cell state.
        return (out, h, c) if cfg.get("return_state") else out
    if cls in ("GRU", "SimpleRNN"):
        # GRU gates z, r, h side by side along the weights' last axis; reset_after (the default)
        # applies the reset gate after the recurrent product and has a bias row per side.
        stateful = bool(cfg.get("stateful"))
        units = cfg["units"]
        kernel, recurrent = w[0], w[1]
        gates = 3 if cls == "GRU" else 1
        after = cls == "GRU" and cfg.get("reset_after", True)
        if cfg.get("use_bias", True):
            bias = w[2]
        else:
            bias = np.zeros((2, gates * units)) if after else np.zeros(gates * units)
        b_in, b_rec = (bias[0], bias[1]) if after else (bias, np.zeros(gates * units))
        act = activation_name(cfg) or "tanh"
        rec = cfg.get("recurrent_activation", "sigmoid")
        time_major = bool(cfg.get("time_major"))
        mask = mask_of(x)
        in_order = mask
        if time_major:
            x = np.swapaxes(x, 0, 1)
            # tf.keras takes a time-major layer's mask steps first too ((steps, batch)).
            mask = None if mask is None else np.asarray(mask).T
        seq = x[:, ::-1] if cfg.get("go_backwards") else x
        if mask is not None and cfg.get("go_backwards"):
            mask = mask[:, ::-1]
        h = np.zeros((x.shape[0], units))
        if len(xs) == 2:
            h = np.asarray(xs[1], dtype=np.float64).reshape(x.shape[0], units)
        # A stateful layer goes on from the state its last run left (see the LSTM).
        if stateful and name in RNN_STATES and starts_kept(name, (RNN_STATES[name],), len(xs) == 2, keras3):
            h = RNN_STATES[name]
            if h.shape != (x.shape[0], units):
                fail(f"layer '{name}': a stateful {cls} run on a batch of {x.shape[0]} after one of {h.shape[0]}")
        # The output a masked step repeats: the last one a step gave (zeros before any).
        last = np.zeros((x.shape[0], units))
        ys = []
        for t in range(seq.shape[1]):
            xz = seq[:, t] @ kernel + b_in
            h_old = h
            if cls == "SimpleRNN":
                h = activation(xz + h @ recurrent + b_rec, act, keras3)
            else:
                hz = h @ recurrent + b_rec
                z = activation(xz[:, :units] + hz[:, :units], rec, keras3)
                r = activation(xz[:, units:2 * units] + hz[:, units:2 * units], rec, keras3)
                if after:
                    hh = activation(xz[:, 2 * units:] + r * hz[:, 2 * units:], act, keras3)
                else:
                    hh = activation(xz[:, 2 * units:] + (r * h) @ recurrent[:, 2 * units:], act, keras3)
                h = z * h + (1.0 - z) * hh
            last = masked_step(mask, t, h, 0.0 * last if cfg.get("zero_output_for_mask") else last)
            h = masked_step(mask, t, h, h_old)
            ys.append(last)
        out = np.stack(ys, axis=0 if time_major else 1) if cfg.get("return_sequences") else last
        if mask is not None and cfg.get("return_sequences"):
            out = with_mask(out, in_order)
        if stateful:
            RNN_STATES[name] = h
        return (out, h) if cfg.get("return_state") else out
    if cls == "LayerNormalization":
        # Mean and (biased) variance over the listed axes of each sample; gamma and beta
        # reshaped (not transposed) to size one on the other axes.
        if cfg.get("rms_scaling"):
            fail(f"layer '{name}': LayerNormalization with rms_scaling")
        listed = cfg.get("axis", -1)
        axes = sorted(a % x.ndim for a in (listed if isinstance(listed, list) else [listed]))
        mean = x.mean(axis=tuple(axes), keepdims=True)
        var = ((x - mean) ** 2).mean(axis=tuple(axes), keepdims=True)
        y = (x - mean) / np.sqrt(var + cfg.get("epsilon", 1e-3))
        shape = [x.shape[a] if a in axes else 1 for a in range(x.ndim)]
        i = 0
        if cfg.get("scale", True):
            y = y * np.reshape(w[i], shape)
            i += 1
        if cfg.get("center", True):
            y = y + np.reshape(w[i], shape)
        return y
    if cls == "TimeDistributed":
        # The wrapped layer at every step of axis 1.
        inner = {"class_name": cfg["layer"]["class_name"], "config": cfg["layer"]["config"], "name": name}
        steps = [run_layer(inner, [x[:, t]], w, {}, values, keras3) for t in range(x.shape[1])]
        y = np.stack(steps, axis=1)
        # Keras gives the input's mask to the output; a wrapped layer that would read it stops here.
        mask = mask_of(x)
        if inner["class_name"] == "Softmax":
            y = td_softmax(name, np.asarray(x), mask, inner["config"], keras3)
        elif mask is not None and inner["class_name"] not in ("Dense", "Activation", "Dropout", "ReLU", "LeakyReLU"):
            fail(f"layer '{name}': a mask over a TimeDistributed {inner['class_name']}")
        if mask is not None:
            y = with_mask(y, mask)
        return y
    if cls in ("Attention", "AdditiveAttention"):
        return attention_layer(name, cls, cfg, xs, w, kwargs, keras3)
    if cls == "MultiHeadAttention":
        return multi_head_attention(name, cfg, xs, w, kwargs, keras3)
    if cls == "Bidirectional":
        # The forward layer's weights, then the backward one's; the backward sequence is put back
        # in time order before the merge.
        fwd_cfg = cfg["layer"]["config"]
        back = cfg.get("backward_layer")
        bwd_cfg = back["config"] if back else dict(fwd_cfg, go_backwards=not fwd_cfg.get("go_backwards", False))
        half = len(w) // 2
        inner_cls = cfg["layer"]["class_name"]
        if fwd_cfg.get("stateful") or bwd_cfg.get("stateful"):
            fail(f"layer '{name}': Bidirectional of a stateful layer")
        # Keras sets both layers' zero_output_for_mask to return_sequences: a masked step's row
        # of their sequences is zeros.
        fwd_cfg = dict(fwd_cfg, zero_output_for_mask=bool(fwd_cfg.get("return_sequences")))
        bwd_cfg = dict(bwd_cfg, zero_output_for_mask=bool(bwd_cfg.get("return_sequences")))
        # Given initial states, the first half starts the forward layer, the second the backward.
        given = list(xs[1:])
        f = run_layer({"class_name": inner_cls, "config": fwd_cfg, "name": name}, [x] + given[:len(given) // 2],
                      w[:half], {}, values, keras3)
        b = run_layer({"class_name": inner_cls, "config": bwd_cfg, "name": name}, [x] + given[len(given) // 2:],
                      w[half:], {}, values, keras3)
        # With return_state (both layers give them): the output (both outputs without a merge),
        # then the forward layer's states, then the backward layer's (Keras' Bidirectional.call).
        if isinstance(f, tuple) != isinstance(b, tuple):
            fail(f"layer '{name}': one direction of a Bidirectional gives its states and the other does not")
        states = ()
        if isinstance(f, tuple):
            (f, *f_states), (b, *b_states) = f, b
            states = tuple(f_states) + tuple(b_states)
        mask = mask_of(f)
        if fwd_cfg.get("return_sequences"):
            # Back in time order along the steps (axis 0 of a Keras 2 time-major sequence).
            b = b[::-1] if fwd_cfg.get("time_major") else b[:, ::-1]
        mode = cfg.get("merge_mode", "concat")
        if mode is None:
            return ((f, b) if mask is None else (f, with_mask(b, mask))) + states
        merges = {"concat": lambda: np.concatenate([f, b], axis=-1), "sum": lambda: f + b, "mul": lambda: f * b,
                  "ave": lambda: (f + b) / 2.0}
        if mode not in merges:
            fail(f"layer '{name}': Bidirectional merge_mode {mode}")
        merged = merges[mode]() if mask is None else with_mask(merges[mode](), mask)
        return (merged,) + states if states else merged
    if cls == "Cast":
        # Keras 3 ops.cast; the values stay exact here (integer data is read as it is).
        return keras_cast(name, x, cfg.get("dtype"))
    if cls == "TimeDelayLayer":
        return time_delay(x, w, cfg, name, keras3)
    if cls == "Lambda":
        # Keras 3 saves a Lambda of a named function as the function's module and Python name:
        # these TensorFlow functions are computed as the TFOpLambda of each, the Lambda's
        # "arguments" its keyword arguments.
        f = cfg.get("function")
        fn = LAMBDA_TF_FUNCTIONS.get((f.get("module"), f.get("config"))) if isinstance(f, dict) and \
            f.get("class_name") == "function" else None
        if fn is None and isinstance(f, dict) and f.get("class_name") == "function":
            fail(f"layer '{name}': a Lambda layer of the function saved by the name '{f.get('config')}', not read")
        if fn is None:
            fail(f"layer '{name}': a Lambda layer holds Python code, which is never run")
        return run_layer_unmasked(dict(layer, class_name="TFOpLambda", config=dict(cfg, function=fn)), xs, w,
                                  dict(cfg.get("arguments") or {}), values, keras3)
    fail(f"layer '{name}': class {cls} has no reference")


def read_dir(path):
    """A model handed over as a folder: model.json ({"config", "keras_version", "weights": layer
    name -> member names in the layer's weight order}) and weights.npz holding those members."""
    with open(os.path.join(path, "model.json")) as f:
        model = json.load(f)
    members = np.load(os.path.join(path, "weights.npz"))
    weights = {name: [np.asarray(members[m], dtype=np.float64) for m in names]
               for name, names in model.get("weights", {}).items()}
    return model["config"], model.get("keras_version") or "2", weights


def read_model(path):
    if os.path.isdir(path):
        return read_dir(path)
    if path.endswith(".keras"):
        return read_keras(path)
    return read_h5(path)


def evaluate(path, inputs):
    """Every layer's output by name, and the model's output names in order."""
    config, version, weights = read_model(path)
    keras3 = int(str(version).split(".")[0]) >= 3
    # Before 2.4, Keras's bilinear resize was TensorFlow 1's resize_bilinear (no half-pixel
    # centres) up to 2.2; Keras 2.3 and the "-tf" Keras of TensorFlow before 2.4 followed the release.
    major_minor = re.match(r"(\d+)\.(\d+)", str(version))
    KERAS_RULES.clear()
    INTEGER_TENSORS.clear()
    if major_minor and (int(major_minor.group(1)), int(major_minor.group(2))) < (2, 4):
        if "-tf" not in str(version) and (int(major_minor.group(1)), int(major_minor.group(2))) < (2, 3):
            KERAS_RULES["bilinear"] = "asymmetric"
        else:
            KERAS_RULES["bilinear"] = f"bilinear resize of Keras {version} follows the TensorFlow release"
    # Keras' Softmax layer zeroes its masked places from 3.10 on (before, a row masked whole is
    # the even softmax of its -1e9 values).
    if keras3 and major_minor and (int(major_minor.group(1)), int(major_minor.group(2))) < (3, 10):
        KERAS_RULES["softmax_mask"] = "even"
    # Merges and Concatenate OR their inputs' masks from 3.4 on (before, they AND the masks present).
    if keras3 and major_minor and (int(major_minor.group(1)), int(major_minor.group(2))) >= (3, 4):
        KERAS_RULES["merged_masks"] = "or"
    # MultiHeadAttention counts a negative attention axis on the input from 3.13 on (a version that
    # does not parse: a recent one); 3.12 is the release that changed it, taken as unknown; before,
    # on the projected tensor.
    if keras3 and (not major_minor or (int(major_minor.group(1)), int(major_minor.group(2))) >= (3, 13)):
        KERAS_RULES["negative_attention_axes"] = "input"
    elif keras3 and (int(major_minor.group(1)), int(major_minor.group(2))) == (3, 12):
        KERAS_RULES["negative_attention_axes"] = "unknown"
    return run_model(config, weights, inputs, keras3)


# ---------------------------------------------------------------- integer tensors

# Layers that only move elements: their output keeps the input's integer dtype.
INTEGER_MOVERS = ("Flatten", "Reshape", "Permute", "Dropout", "Cropping1D", "Cropping2D", "Cropping3D")
INTEGER_MOVING_FUNCTIONS = ("__operators__.getitem", "reshape", "transpose")
INTEGER_MERGES = {"Add": np.add, "Subtract": np.subtract, "Multiply": np.multiply, "Maximum": np.maximum,
                  "Minimum": np.minimum}
# TFOpLambda integer arithmetic of two tensors (x and the keyword y).
INTEGER_FUNCTIONS = {"__operators__.add": np.add, "math.add": np.add, "math.subtract": np.subtract,
                     "math.multiply": np.multiply, "math.maximum": np.maximum, "math.minimum": np.minimum}


def integer_function(layer):
    """The integer arithmetic a TFOpLambda layer computes, or None."""
    if layer["class_name"] != "TFOpLambda":
        return None
    return INTEGER_FUNCTIONS.get(layer["config"].get("function"))


def integer_dtype_of(layer, in_dtypes):
    """The integer dtype (a name) TensorFlow gives a layer's output, or None for a float one:
    a cast's integer target, a mover's input type, a merge's when all inputs share one."""
    cls, cfg = layer["class_name"], layer["config"]
    target = None
    if cls == "Cast":
        target = cfg.get("dtype")
    elif cls in ("TFOpLambda", "SlicingOpLambda") and cfg.get("function") == "cast":
        nodes = layer.get("inbound_nodes") or []
        node = nodes[0] if nodes else []
        kw = node[3] if len(node) > 3 and isinstance(node[3], dict) else {}
        target = kw.get("dtype")
    if target is not None:
        return target if target in INTEGER_BITS else None
    if not in_dtypes or any(d is None for d in in_dtypes) or len(set(in_dtypes)) != 1:
        return None
    moving = cls in INTEGER_MOVERS or (cls in ("TFOpLambda", "SlicingOpLambda") and
                                       cfg.get("function") in INTEGER_MOVING_FUNCTIONS)
    if (moving and len(in_dtypes) == 1) or cls in INTEGER_MERGES or cls == "Concatenate":
        return in_dtypes[0]
    if integer_function(layer) is not None and len(in_dtypes) == 2:
        return in_dtypes[0]
    return None


def promoted_integer_merge(cls, xs, in_dtypes, axis=-1):
    """A merge of integer tensors of several types (Keras 3: each operand after the first joined
    with the result so far in the narrowest type holding both, numpy's promote_types), or an
    Average of integers: their sum so computed, then TensorFlow's `/` by the count, in float.
    The result and its integer dtype (None for an Average)."""
    if cls == "Concatenate":
        dtype = np.result_type(*[np.dtype(d) for d in in_dtypes])
        return np.concatenate([np.asarray(x).astype(dtype) for x in xs], axis=axis).astype(np.float64), dtype.name
    op = np.add if cls == "Average" else INTEGER_MERGES[cls]
    acc, dtype = np.asarray(xs[0]).astype(np.int64), np.dtype(in_dtypes[0])
    for x, d in zip(xs[1:], in_dtypes[1:]):
        dtype = np.promote_types(dtype, np.dtype(d))
        acc = op(acc, np.asarray(x).astype(np.int64)).astype(dtype).astype(np.int64)
    if cls == "Average":
        return acc.astype(np.float64) / len(xs), None
    return acc.astype(np.float64), dtype.name


def integer_merge(op, xs, dtype):
    """TensorFlow's merge of integers of one dtype: the operation `op` on 64-bit integers (whose
    low bits a product keeps), wrapped into the dtype as its integer arithmetic does."""
    acc = np.asarray(xs[0]).astype(np.int64)
    for o in xs[1:]:
        acc = op(acc, np.asarray(o).astype(np.int64))
    # In integers: a product beyond 2^53 would lose its low bits in float64.
    return acc.astype(np.dtype(dtype)).astype(np.float64)


def run_model(config, weights, inputs, keras3):
    """Every layer's output by name (a nested model's layers as "<model>/<layer>"), and the
    model's output names in order."""
    layers = model_layers(config)
    values = {}
    sequential = config["class_name"] == "Sequential"
    feed = list(inputs)

    def run(layer, xs, kwargs, first=True):
        name = layer_name(layer)
        if not is_nested(layer):
            return run_layer(layer, xs, weights.get(name, []), kwargs, values, keras3)
        prefix = name + "/"
        # A nested model's own tensor names are not this model's.
        outer_integers = dict(INTEGER_TENSORS)
        inner, outs = run_model(layer, {k[len(prefix):]: v for k, v in weights.items() if k.startswith(prefix)},
                                xs, keras3)
        INTEGER_TENSORS.clear()
        INTEGER_TENSORS.update(outer_integers)
        # A further call's inner tensors are not the layers' (first call's) outputs.
        if first:
            values.update({prefix + k: v for k, v in inner.items()})
        return tuple(inner[o] for o in outs) if len(outs) > 1 else inner[outs[0]]

    if sequential:
        x = feed.pop(0)
        last = None
        for layer in layers:
            if layer["class_name"] == "InputLayer":
                continue
            x = run(layer, [x], {})
            values[layer_name(layer)] = x
            last = layer_name(layer)
        return values, [last]
    c = config["config"]
    # Layers and sub-models called more than once (shared weights, twin networks): each call runs
    # on its own tensors. A Keras 2 TFOpLambda's list is one level flatter, each entry a call: one
    # listing more than one stays refused (inbound).
    def flat_calls(l):
        nodes = l.get("inbound_nodes") or []
        return isinstance(nodes[0], list) and bool(nodes[0]) and isinstance(nodes[0][0], str)

    multi = {layer_name(l): first_call_node(l) for l in layers
             if len(l.get("inbound_nodes") or []) > 1 and (is_nested(l) or not flat_calls(l))}

    def keyword_ref(v):
        # A keyword operand naming a tensor ([layer, node, tensor]) as the key its call's output has.
        if isinstance(v, list) and v and isinstance(v[0], str) and v[0] != "_CONSTANT_VALUE":
            return [ref_key(v[0], v[1] if len(v) > 1 else 0, v[2] if len(v) > 2 else 0, multi), 0, 0]
        return v
    in_names = [e[0] for e in c["input_layers"]] if isinstance(c["input_layers"][0], list) else [c["input_layers"][0]]
    out_names = ([ref_key(e[0], e[1], e[2] if len(e) > 2 else 0, multi) for e in c["output_layers"]]
                 if isinstance(c["output_layers"][0], list) else [c["output_layers"][0]])
    for n, v in zip(in_names, feed):
        values[n] = v
    input_dtypes = {layer_name(l): l["config"].get("dtype") for l in layers if l["class_name"] == "InputLayer"}
    for n in in_names:
        if input_dtypes.get(n) in INTEGER_BITS:
            INTEGER_TENSORS[n] = input_dtypes[n]
        elif input_dtypes.get(n) == "bfloat16" and n in values:
            # A bfloat16 Input holds the values fed to it rounded to bfloat16; the layers reading
            # it cast them to float32, exactly.
            values[n] = keras_cast(n, values[n], "bfloat16")
    pending = []
    for l in layers:
        if l["class_name"] == "InputLayer":
            continue
        if layer_name(l) in multi:
            pending += [(l, k) for k in range(len(l["inbound_nodes"]))]
        else:
            pending.append((l, None))
    while pending:
        progressed = False
        for item in list(pending):
            layer, call = item
            names, kwargs = inbound(layer, multi, call)
            kwargs = {k: keyword_ref(v) if k in ("y", "b") else v for k, v in kwargs.items()}
            refs = names + ([y_key(kwargs["y"])] if isinstance(kwargs.get("y"), list) and kwargs["y"] and
                            isinstance(kwargs["y"][0], str) else [])
            # matmul's b may be a tensor too: its second operand.
            b_ref = (y_key(kwargs["b"]) if layer.get("class_name") == "TFOpLambda" and isinstance(kwargs.get("b"), list)
                     and kwargs["b"] and isinstance(kwargs["b"][0], str) else None)
            # An attention layer's mask list (tensors, or none, in place) and a MultiHeadAttention's
            # tensors by keyword.
            def one_ref(m):
                if isinstance(m, dict):
                    return tensor_refs(m, multi)[0]
                if isinstance(m, list) and m and isinstance(m[0], str):
                    return ref_key(m[0], m[1] if len(m) > 1 else 0, m[2] if len(m) > 2 else 0, multi)
                return None
            mask_refs, keyword_refs = [], {}
            if layer.get("class_name") in ("Attention", "AdditiveAttention") and isinstance(kwargs.get("mask"), list):
                mask_refs = [one_ref(m) for m in kwargs["mask"]]
            if layer.get("class_name") == "MultiHeadAttention":
                keyword_refs = {k: one_ref(kwargs[k]) for k in ("value", "key", "query_mask", "value_mask", "key_mask",
                                                                "attention_mask") if one_ref(kwargs.get(k)) is not None}
            if all(r in values for r in refs + ([b_ref] if b_ref else []) + [r for r in mask_refs if r] +
                   list(keyword_refs.values())):
                if mask_refs:
                    kwargs = dict(kwargs, mask=[None if r is None else np.asarray(values[r]) for r in mask_refs])
                if keyword_refs:
                    kwargs = dict(kwargs, **{k: values[r] for k, r in keyword_refs.items()})
                xs = [values[n] for n in names] + ([values[b_ref]] if b_ref else [])
                in_dtypes = [INTEGER_TENSORS.get(n) for n in names]
                operands = xs
                y = kwargs.get("y")
                if integer_function(layer) is not None:
                    # y a tensor: the second operand; a constant one leaves the float path.
                    y_tensor = isinstance(y, list) and bool(y) and isinstance(y[0], str)
                    # A number with an integer tensor: TensorFlow converts it to the tensor's type.
                    y_number = isinstance(y, (int, float)) and not isinstance(y, bool) and bool(in_dtypes) and \
                        in_dtypes[0] is not None
                    operands = xs + [values[y_key(y)]] if y_tensor else xs + [np.int64(y)] if y_number else xs
                    in_dtypes = in_dtypes + [INTEGER_TENSORS.get(y_key(y)) if y_tensor else
                                             in_dtypes[0] if y_number else None]
                out_dtype = None if is_nested(layer) else integer_dtype_of(layer, in_dtypes)
                cls = layer["class_name"]
                promoted = not is_nested(layer) and in_dtypes and all(d in INTEGER_BITS for d in in_dtypes) and (
                    cls == "Average" or (keras3 and len(set(in_dtypes)) > 1 and
                                         (cls in INTEGER_MERGES or cls == "Concatenate")))
                if promoted:
                    result, out_dtype = promoted_integer_merge(cls, xs, in_dtypes, layer["config"].get("axis", -1))
                elif out_dtype is not None and layer["class_name"] in INTEGER_MERGES:
                    result = integer_merge(INTEGER_MERGES[layer["class_name"]], xs, out_dtype)
                elif out_dtype is not None and integer_function(layer) is not None:
                    result = integer_merge(integer_function(layer), operands, out_dtype)
                else:
                    result = run(layer, xs, kwargs, not call)
                key = layer_name(layer) if call is None else f"{layer_name(layer)}@{multi[layer_name(layer)] + call}"
                for k, tensor in enumerate(result if isinstance(result, tuple) else (result,)):
                    values[tensor_key(key, k)] = tensor
                    if call == 0:
                        values[tensor_key(layer_name(layer), k)] = tensor
                if out_dtype is not None:
                    INTEGER_TENSORS[key] = out_dtype
                    if call == 0:
                        INTEGER_TENSORS[layer_name(layer)] = out_dtype
                pending.remove(item)
                progressed = True
        if not progressed:
            fail("the layer graph does not connect")
    return values, out_names


def flat_layers(config, prefix=""):
    """(name, record) of a model's layers in order, a nested model's layers ("<model>/<layer>",
    its InputLayers too) in its place."""
    out = []
    for layer in model_layers(config):
        if is_nested(layer):
            out += flat_layers(layer, prefix + layer_name(layer) + "/")
        else:
            out.append((prefix + layer_name(layer), layer))
    return out


def input_shapes(path):
    if os.path.isdir(path):
        config = read_dir(path)[0]
    elif path.endswith(".keras"):
        config = json.loads(zipfile.ZipFile(path).read("config.json"))
    else:
        config = json.loads(text_attr(h5py.File(path, "r").attrs["model_config"]))
    return config_input_shapes(config)


def config_input_shapes(config):
    shapes, names = [], []
    for i, layer in enumerate(model_layers(config)):
        cfg = layer["config"]
        s = cfg.get("batch_input_shape") or cfg.get("batch_shape")
        if i == 0 and not s and is_nested(layer):
            # A model as the first layer of a Sequential model: its inputs are the model's.
            return config_input_shapes(layer)
        if layer["class_name"] == "InputLayer" or (s and not shapes):
            if s:
                # A fixed batch (a stateful model's, say) is the model's own; none is one sample.
                shapes.append([s[0] if isinstance(s[0], int) and s[0] > 0 else 1] + list(s[1:]))
                names.append(layer_name(layer))
    # A Functional model takes its inputs in its "input_layers" order, not the layer list's.
    c = config.get("config")
    listed = c.get("input_layers") if isinstance(c, dict) else None
    if listed and isinstance(listed[0], list):
        order = [e[0] for e in listed]
        if sorted(order) == sorted(names):
            shapes = [shapes[names.index(n)] for n in order]
    return shapes


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("model")
    ap.add_argument("-i", "--input", action="append", default=[], help=".npy or raw float32 .bin")
    ap.add_argument("-o", "--output", action="append", default=[], help=".npy per model output (or per --layer)")
    ap.add_argument("--layer", action="append", default=[], help="write this layer's output instead")
    ap.add_argument("--output-dir", help="write out_<k>.npy there and print their list as JSON")
    ap.add_argument("--all-layers", action="store_true",
                    help="with --output-dir: also every layer's first output as layer_<i>.npy, i its position "
                         "in the model's layer list, a nested model's list in its place (input layers left out)")
    ap.add_argument("--random", type=int, help="seeded uniform inputs in [-1, 1)")
    ap.add_argument("--save-inputs", action="append", default=[], help="where to write the --random inputs")
    ap.add_argument("--samples", type=int, default=1,
                    help="each -i file holds this many samples; they run one at a time, outputs stacked")
    a = ap.parse_args(argv)
    if a.samples < 1:
        fail(f"--samples {a.samples}: at least one sample")
    if a.all_layers and not a.output_dir:
        fail("--all-layers writes its files into --output-dir: give it")
    shapes = input_shapes(a.model)
    inputs = []
    if a.random is not None:
        rng = np.random.default_rng(a.random)
        if a.samples != 1:
            fail("--random makes one sample: --samples does not apply")
        for s in shapes:
            if any(d is None for d in s):
                fail(f"--random: an input of shape {s} leaves sizes open; give its data with -i")
            inputs.append(rng.uniform(-1, 1, size=s).astype(np.float32))
        for arr, path in zip(inputs, a.save_inputs):
            np.save(path, arr)
        inputs = [x[np.newaxis] for x in inputs]
    for k, path in enumerate(a.input):
        if path.endswith(".npy"):
            arr = np.load(path)
        else:
            arr = np.fromfile(path, dtype="<f4")
        s = shapes[k] if k < len(shapes) else [1, arr.size // a.samples]
        if any(d is None for d in s):
            # A size the model leaves open is the input array's own (an .npy of samples first).
            if arr.ndim != len(s) or any(d is not None and d != e for d, e in zip(s[1:], arr.shape[1:])):
                fail(f"{path}: an array of shape {list(arr.shape)} for {a.samples} sample(s) of an input of shape {s}")
            s = [1] + list(arr.shape[1:])
        if arr.size != a.samples * int(np.prod(s)):
            fail(f"{path}: {arr.size} values for {a.samples} sample(s) of an input of shape {s}")
        # Integer data (ids, raw pixels) keeps its values exactly (float64 holds any below 2^53);
        # other data is the float32 the model takes.
        arr = arr.reshape([a.samples] + list(s))
        inputs.append(arr if np.issubdtype(arr.dtype, np.integer) else arr.astype(np.float32))
    if not inputs:
        fail("no input: give -i or --random")
    runs = [evaluate(a.model, [x[b].astype(np.float64) for x in inputs]) for b in range(len(inputs[0]))]
    outs = runs[0][1]
    wanted = a.layer or outs
    values = {}
    for name in wanted:
        parts = [r[0][name] for r in runs if name in r[0]]
        if len(parts) == len(runs):
            values[name] = parts[0] if len(parts) == 1 else np.concatenate([np.atleast_1d(p) for p in parts], 0)
    if a.output_dir:
        os.makedirs(a.output_dir, exist_ok=True)
        a.output = [os.path.join(a.output_dir, f"out_{k}.npy") for k in range(len(wanted))]
    if len(a.output) != len(wanted):
        fail(f"{len(wanted)} outputs ({', '.join(wanted)}), {len(a.output)} -o files")
    for name, path in zip(wanted, a.output):
        if name not in values:
            fail(f"no layer '{name}'")
        # Integers out in their own type: float32 would round those beyond 2^24.
        dtype = INTEGER_TENSORS.get(name)
        np.save(path, values[name].astype(np.dtype(dtype) if dtype in INTEGER_BITS else np.float32))
    if a.output_dir:
        summary = {"runtime": "keras_reference.py (numpy float64)",
                   "outputs": [{"name": n, "file": p} for n, p in zip(wanted, a.output)]}
        if a.all_layers:
            summary["layers"] = []
            for index, (name, layer) in enumerate(flat_layers(read_model(a.model)[0])):
                parts = [r[0][name] for r in runs if name in r[0]]
                if layer["class_name"] == "InputLayer" or len(parts) != len(runs):
                    continue
                path = os.path.join(a.output_dir, f"layer_{index}.npy")
                np.save(path, np.concatenate([np.atleast_1d(p) for p in parts], 0).astype(np.float32))
                summary["layers"].append({"index": index, "name": name, "file": path})
        print(json.dumps(summary))


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except (ReferenceError_, OSError, KeyError, json.JSONDecodeError) as e:
        sys.stderr.write(f"keras_reference.py: {e}\n")
        sys.exit(1)
