#!/usr/bin/python3
"""Application-style Keras models as users write them, through `corvane validate` on the host and
the emulated Cortex-M4: a small MobileNet-like (Rescaling, ZeroPadding, ReLU6, depthwise blocks), a
ResNet block stack, an EfficientNet-like block (Normalization, swish / gelu, squeeze-excite,
SeparableConv2D), a text Embedding + LSTM classifier, a text CNN (float32 and int32 ids), a
Bidirectional LSTM classifier (with and without mask_zero), a GRU regressor, stacked LSTMs with a
TimeDistributed Dense and a two-input image + metadata model. Each is written as tf.keras 2 saves
it (full layer configurations, seeded weights) and, through tests/fixtures/keras/make_keras3.py,
as a Keras 3 .keras archive. validate runs on its own random data; a row is WRONG when validate
passes but the C outputs of all samples are the same (the random data exercised nothing), or
an l2r is above 1e-4.

    /usr/bin/python3 tools/survey/keras_app_models.py CORVANE [--modes host,target] [--keep DIR]
        [--only NAME,NAME] [-- EXTRA VALIDATE OPTIONS]
"""
import argparse, os, re, shutil, subprocess, sys, tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "keras"))
from keras_h5 import write_h5  # noqa: E402

MAKE_KERAS3 = os.path.join(ROOT, "tests", "fixtures", "keras", "make_keras3.py")
rng = np.random.default_rng(5)
INIT = {"class_name": "GlorotUniform", "config": {"seed": None}}
ZERO = {"class_name": "Zeros", "config": {}}
ONE = {"class_name": "Ones", "config": {}}

class M:
    def __init__(s, name):
        s.name, s.layers, s.w, s.n = name, [], {}, {}
    def uniq(s, base):
        k = s.n.get(base, 0); s.n[base] = k + 1
        return base if k == 0 else "%s_%d" % (base, k)
    def add(s, cls, cfg, ins, weights=(), base=None):
        name = s.uniq(base or "".join("_" + c.lower() if c.isupper() else c for c in cls).lstrip("_"))
        cfg = dict({"name": name, "trainable": True, "dtype": "float32"}, **cfg)
        s.layers.append({"class_name": cls, "config": cfg, "name": name,
                         "inbound_nodes": [[[i, 0, 0, {}] for i in ins]] if ins else []})
        s.w[name] = [("%s/%s:0" % (name, n), a.astype(np.float32)) for n, a in weights]
        return name
    def inp(s, shape, dtype="float32"):
        return s.add("InputLayer", {"batch_input_shape": [None] + list(shape), "dtype": dtype, "sparse": False,
                                    "ragged": False}, [], base="input_1")
    def save(s, path, ins, outs):
        cfg = {"class_name": "Functional", "config": {"name": s.name, "layers": s.layers,
               "input_layers": [[i, 0, 0] for i in ins], "output_layers": [[o, 0, 0] for o in outs]}}
        write_h5(path, cfg, s.w, keras_version="2.12.0")

def conv(m, x, cin, f, k, s=1, pad="same", act="linear", bias=True):
    w = [("kernel", rng.standard_normal((k, k, cin, f)) * np.sqrt(2.0 / (k * k * cin)))]
    if bias: w.append(("bias", rng.standard_normal(f) * 0.1))
    return m.add("Conv2D", {"filters": f, "kernel_size": [k, k], "strides": [s, s], "padding": pad,
                 "data_format": "channels_last", "dilation_rate": [1, 1], "groups": 1, "activation": act,
                 "use_bias": bias, "kernel_initializer": INIT, "bias_initializer": ZERO,
                 "kernel_regularizer": None, "bias_regularizer": None, "activity_regularizer": None,
                 "kernel_constraint": None, "bias_constraint": None}, [x], w)

def dw(m, x, c, k, s=1, pad="same"):
    return m.add("DepthwiseConv2D", {"kernel_size": [k, k], "strides": [s, s], "padding": pad,
                 "data_format": "channels_last", "dilation_rate": [1, 1], "groups": 1, "activation": "linear",
                 "use_bias": False, "depth_multiplier": 1, "depthwise_initializer": INIT,
                 "depthwise_regularizer": None, "depthwise_constraint": None, "bias_initializer": ZERO,
                 "bias_regularizer": None, "activity_regularizer": None, "bias_constraint": None},
                 [x], [("depthwise_kernel", rng.standard_normal((k, k, c, 1)) * 0.4)])

def bn(m, x, c):
    return m.add("BatchNormalization", {"axis": [3], "momentum": 0.99, "epsilon": 0.001, "center": True,
                 "scale": True, "beta_initializer": ZERO, "gamma_initializer": ONE,
                 "moving_mean_initializer": ZERO, "moving_variance_initializer": ONE, "beta_regularizer": None,
                 "gamma_regularizer": None, "beta_constraint": None, "gamma_constraint": None}, [x],
                 [("gamma", 1 + 0.2 * rng.standard_normal(c)), ("beta", 0.1 * rng.standard_normal(c)),
                  ("moving_mean", 0.1 * rng.standard_normal(c)), ("moving_variance", 0.5 + rng.random(c))])

def relu6(m, x):
    return m.add("ReLU", {"max_value": 6.0, "negative_slope": 0.0, "threshold": 0.0}, [x])

def act(m, x, a):
    return m.add("Activation", {"activation": a}, [x])

def dense(m, x, cin, u, a="linear"):
    return m.add("Dense", {"units": u, "activation": a, "use_bias": True, "kernel_initializer": INIT,
                 "bias_initializer": ZERO, "kernel_regularizer": None, "bias_regularizer": None,
                 "activity_regularizer": None, "kernel_constraint": None, "bias_constraint": None}, [x],
                 [("kernel", rng.standard_normal((cin, u)) / np.sqrt(cin)), ("bias", 0.1 * rng.standard_normal(u))])

def gap(m, x):
    return m.add("GlobalAveragePooling2D", {"data_format": "channels_last", "keepdims": False}, [x])

def mobilenet(path):
    m = M("mobilenet_mini"); i = m.inp((32, 32, 3))
    x = m.add("Rescaling", {"scale": 1 / 127.5, "offset": -1.0}, [i])
    x = relu6(m, bn(m, conv(m, x, 3, 8, 3, 2, act="linear", bias=False), 8))
    c = 8
    for f, s in ((16, 1), (24, 2), (24, 1), (32, 2)):
        if s == 2:
            x = m.add("ZeroPadding2D", {"padding": [[0, 1], [0, 1]], "data_format": "channels_last"}, [x])
        x = relu6(m, bn(m, dw(m, x, c, 3, s, "same" if s == 1 else "valid"), c))
        x = relu6(m, bn(m, conv(m, x, c, f, 1, bias=False), f))
        c = f
    x = gap(m, x)
    x = m.add("Reshape", {"target_shape": [1, 1, c]}, [x])
    x = m.add("Dropout", {"rate": 0.001, "noise_shape": None, "seed": None}, [x])
    x = conv(m, x, c, 10, 1)
    x = m.add("Reshape", {"target_shape": [10]}, [x])
    x = act(m, x, "softmax")
    m.save(path, [i], [x])

def resnet(path):
    m = M("resnet_mini"); i = m.inp((24, 24, 3))
    x = act(m, bn(m, conv(m, i, 3, 8, 3), 8), "relu")
    x = m.add("MaxPooling2D", {"pool_size": [2, 2], "padding": "valid", "strides": [2, 2],
                               "data_format": "channels_last"}, [x])
    c = 8
    for f, s in ((8, 1), (16, 2), (16, 1)):
        y = act(m, bn(m, conv(m, x, c, f, 3, s), f), "relu")
        y = bn(m, conv(m, y, f, f, 3), f)
        sc = x if (s == 1 and f == c) else bn(m, conv(m, x, c, f, 1, s), f)
        x = act(m, m.add("Add", {}, [sc, y]), "relu")
        c = f
    x = gap(m, x)
    x = dense(m, x, c, 5, "softmax")
    m.save(path, [i], [x])

def text_lstm(path, steps=20, vocab=200):
    m = M("text_lstm"); i = m.inp((steps,))
    x = m.add("Embedding", {"batch_input_shape": [None, steps], "input_dim": vocab, "output_dim": 16,
              "embeddings_initializer": {"class_name": "RandomUniform", "config": {"minval": -0.05, "maxval": 0.05, "seed": None}},
              "embeddings_regularizer": None, "activity_regularizer": None, "embeddings_constraint": None,
              "mask_zero": False, "input_length": steps}, [i], [("embeddings", rng.standard_normal((vocab, 16)) * 0.5)])
    u = 12
    x = m.add("LSTM", {"return_sequences": False, "return_state": False, "go_backwards": False, "stateful": False,
              "unroll": False, "time_major": False, "units": u, "activation": "tanh", "recurrent_activation": "sigmoid",
              "use_bias": True, "kernel_initializer": INIT, "recurrent_initializer": {"class_name": "Orthogonal", "config": {"gain": 1.0, "seed": None}},
              "bias_initializer": ZERO, "unit_forget_bias": True, "kernel_regularizer": None, "recurrent_regularizer": None,
              "bias_regularizer": None, "activity_regularizer": None, "kernel_constraint": None, "recurrent_constraint": None,
              "bias_constraint": None, "dropout": 0.0, "recurrent_dropout": 0.0, "implementation": 2}, [x],
              [("lstm_cell/kernel", rng.standard_normal((16, 4 * u)) * 0.3),
               ("lstm_cell/recurrent_kernel", rng.standard_normal((u, 4 * u)) * 0.3),
               ("lstm_cell/bias", rng.standard_normal(4 * u) * 0.1)])
    x = dense(m, x, u, 8, "relu")
    x = dense(m, x, 8, 1, "sigmoid")
    m.save(path, [i], [x])

def gru_reg(path, steps=30, feat=4):
    m = M("gru_regressor"); i = m.inp((steps, feat))
    def gru(x, cin, u, seq):
        return m.add("GRU", {"return_sequences": seq, "return_state": False, "go_backwards": False, "stateful": False,
              "unroll": False, "time_major": False, "units": u, "activation": "tanh", "recurrent_activation": "sigmoid",
              "use_bias": True, "kernel_initializer": INIT, "recurrent_initializer": {"class_name": "Orthogonal", "config": {"gain": 1.0, "seed": None}},
              "bias_initializer": ZERO, "kernel_regularizer": None, "recurrent_regularizer": None,
              "bias_regularizer": None, "activity_regularizer": None, "kernel_constraint": None, "recurrent_constraint": None,
              "bias_constraint": None, "dropout": 0.0, "recurrent_dropout": 0.0, "implementation": 2, "reset_after": True}, [x],
              [("gru_cell/kernel", rng.standard_normal((cin, 3 * u)) * 0.4),
               ("gru_cell/recurrent_kernel", rng.standard_normal((u, 3 * u)) * 0.4),
               ("gru_cell/bias", rng.standard_normal((2, 3 * u)) * 0.1)])
    x = gru(i, feat, 16, True)
    x = gru(x, 16, 8, False)
    x = dense(m, x, 8, 1)
    m.save(path, [i], [x])

ORTH = {"class_name": "Orthogonal", "config": {"gain": 1.0, "seed": None}}

def emb(m, x, steps, vocab, dim, mask=False):
    return m.add("Embedding", {"batch_input_shape": [None, steps], "input_dim": vocab, "output_dim": dim,
              "embeddings_initializer": {"class_name": "RandomUniform", "config": {"minval": -0.05, "maxval": 0.05, "seed": None}},
              "embeddings_regularizer": None, "activity_regularizer": None, "embeddings_constraint": None,
              "mask_zero": mask, "input_length": steps}, [x], [("embeddings", rng.standard_normal((vocab, dim)) * 0.5)])

def lstm_cfg(u, seq):
    return {"return_sequences": seq, "return_state": False, "go_backwards": False, "stateful": False,
            "unroll": False, "time_major": False, "units": u, "activation": "tanh", "recurrent_activation": "sigmoid",
            "use_bias": True, "kernel_initializer": INIT, "recurrent_initializer": ORTH, "bias_initializer": ZERO,
            "unit_forget_bias": True, "kernel_regularizer": None, "recurrent_regularizer": None, "bias_regularizer": None,
            "activity_regularizer": None, "kernel_constraint": None, "recurrent_constraint": None, "bias_constraint": None,
            "dropout": 0.0, "recurrent_dropout": 0.0, "implementation": 2}

def lstm_w(cin, u):
    return [("lstm_cell/kernel", rng.standard_normal((cin, 4 * u)) * 0.3),
            ("lstm_cell/recurrent_kernel", rng.standard_normal((u, 4 * u)) * 0.3),
            ("lstm_cell/bias", rng.standard_normal(4 * u) * 0.1)]

def text_cnn(path, dtype):
    m = M("text_cnn"); i = m.inp((40,), dtype)
    x = emb(m, i, 40, 500, 12)
    x = m.add("Conv1D", {"filters": 16, "kernel_size": [5], "strides": [1], "padding": "valid", "data_format": "channels_last",
              "dilation_rate": [1], "groups": 1, "activation": "relu", "use_bias": True, "kernel_initializer": INIT,
              "bias_initializer": ZERO, "kernel_regularizer": None, "bias_regularizer": None, "activity_regularizer": None,
              "kernel_constraint": None, "bias_constraint": None}, [x],
              [("kernel", rng.standard_normal((5, 12, 16)) * 0.2), ("bias", rng.standard_normal(16) * 0.1)])
    x = m.add("GlobalMaxPooling1D", {"data_format": "channels_last", "keepdims": False}, [x])
    x = dense(m, x, 16, 3, "softmax")
    m.save(path, [i], [x])

def bilstm(path, mask):
    m = M("bilstm"); i = m.inp((25,))
    x = emb(m, i, 25, 300, 10, mask)
    u = 8
    inner = {"class_name": "LSTM", "config": dict({"name": "lstm", "trainable": True, "dtype": "float32"}, **lstm_cfg(u, False))}
    name = m.add("Bidirectional", {"layer": inner, "merge_mode": "concat"}, [x], [])
    m.w[name] = [("%s/forward_lstm/%s:0" % (name, n), a.astype(np.float32)) for n, a in lstm_w(10, u)] + \
                [("%s/backward_lstm/%s:0" % (name, n), a.astype(np.float32)) for n, a in lstm_w(10, u)]
    x = m.add("Dropout", {"rate": 0.5, "noise_shape": None, "seed": None}, [name])
    x = dense(m, x, 2 * u, 4, "softmax")
    m.save(path, [i], [x])

def seq2seq_td(path):
    m = M("stacked_lstm_td"); i = m.inp((16, 6))
    x = m.add("LSTM", lstm_cfg(12, True), [i], lstm_w(6, 12))
    x = m.add("LSTM", lstm_cfg(10, True), [x], lstm_w(12, 10))
    inner = {"class_name": "Dense", "config": {"name": "dense", "trainable": True, "dtype": "float32", "units": 3,
             "activation": "linear", "use_bias": True, "kernel_initializer": INIT, "bias_initializer": ZERO,
             "kernel_regularizer": None, "bias_regularizer": None, "activity_regularizer": None,
             "kernel_constraint": None, "bias_constraint": None}}
    name = m.add("TimeDistributed", {"layer": inner}, [x], [])
    m.w[name] = [("%s/kernel:0" % name, (rng.standard_normal((10, 3)) * 0.3).astype(np.float32)),
                 ("%s/bias:0" % name, (rng.standard_normal(3) * 0.1).astype(np.float32))]
    m.save(path, [i], [name])

def two_inputs(path):
    m = M("image_meta"); i = m.inp((16, 16, 1)); j = m.add("InputLayer", {"batch_input_shape": [None, 5], "dtype": "float32",
        "sparse": False, "ragged": False}, [], base="input_2")
    x = act(m, bn(m, conv(m, i, 1, 6, 3, 2), 6), "relu")
    x = m.add("Flatten", {"data_format": "channels_last"}, [x])
    y = dense(m, j, 5, 8, "relu")
    z = m.add("Concatenate", {"axis": -1}, [x, y])
    z = dense(m, z, 8 * 8 * 6 + 8, 2, "sigmoid")
    m.save(path, [i, j], [z])

def mobilenet_gap(path):
    m = M("mobilenet_gap"); i = m.inp((24, 24, 3))
    x = relu6(m, bn(m, conv(m, i, 3, 8, 3, 2, bias=False), 8))
    x = relu6(m, bn(m, dw(m, x, 8, 3, 1), 8))
    x = relu6(m, bn(m, conv(m, x, 8, 16, 1, bias=False), 16))
    x = m.add("GlobalAveragePooling2D", {"data_format": "channels_last", "keepdims": False}, [x])
    x = dense(m, x, 16, 4, "softmax")
    m.save(path, [i], [x])

def effnet(path, a):
    m = M("effnet_mini"); i = m.inp((20, 20, 3))
    x = m.add("Normalization", {"axis": [-1], "mean": None, "variance": None, "invert": False}, [i],
              [("mean", np.array([0.4, 0.5, 0.6])), ("variance", np.array([0.05, 0.08, 0.1])), ("count", np.array(100, dtype=np.int64))])
    x = act(m, bn(m, conv(m, x, 3, 8, 3, 2, bias=False), 8), a)
    y = act(m, bn(m, dw(m, x, 8, 3), 8), a)
    s = m.add("GlobalAveragePooling2D", {"data_format": "channels_last", "keepdims": True}, [y])
    s = conv(m, s, 8, 2, 1, act=a)
    s = conv(m, s, 2, 8, 1, act="sigmoid")
    y = m.add("Multiply", {}, [y, s])
    y = bn(m, conv(m, y, 8, 8, 1, bias=False), 8)
    x = m.add("Add", {}, [x, y])
    x = m.add("SeparableConv2D", {"filters": 12, "kernel_size": [3, 3], "strides": [1, 1], "padding": "same",
              "data_format": "channels_last", "dilation_rate": [1, 1], "groups": 1, "activation": a, "use_bias": True,
              "depth_multiplier": 1, "depthwise_initializer": INIT, "pointwise_initializer": INIT, "bias_initializer": ZERO,
              "depthwise_regularizer": None, "pointwise_regularizer": None, "bias_regularizer": None,
              "activity_regularizer": None, "depthwise_constraint": None, "pointwise_constraint": None, "bias_constraint": None},
              [x], [("depthwise_kernel", rng.standard_normal((3, 3, 8, 1)) * 0.4),
                    ("pointwise_kernel", rng.standard_normal((1, 1, 8, 12)) * 0.4), ("bias", rng.standard_normal(12) * 0.1)])
    x = m.add("GlobalAveragePooling2D", {"data_format": "channels_last", "keepdims": False}, [x])
    x = m.add("Dropout", {"rate": 0.2, "noise_shape": None, "seed": None}, [x])
    x = dense(m, x, 12, 6, "softmax")
    m.save(path, [i], [x])

MODELS = {
    "mobilenet": mobilenet, "mobilenet_gap": mobilenet_gap, "resnet": resnet,
    "effnet_swish": lambda p: effnet(p, "swish"), "effnet_gelu": lambda p: effnet(p, "gelu"),
    "text_lstm": text_lstm, "text_cnn": lambda p: text_cnn(p, "float32"), "text_cnn_i32": lambda p: text_cnn(p, "int32"),
    "bilstm": lambda p: bilstm(p, False), "bilstm_mask": lambda p: bilstm(p, True), "gru_reg": gru_reg,
    "stacked_td": seq2seq_td, "two_inputs": two_inputs,
}


def row(cv, model, mode, work, extra):
    r = subprocess.run([cv, "validate", "--target", "pelmof4", "--mode", mode, "-m", model, "-o",
                        os.path.join(work, "o"), "-w", os.path.join(work, "w")] + extra,
                       capture_output=True, text=True, timeout=1800)
    text = r.stdout + r.stderr
    l2rs = [float(v) for v in re.findall(r"l2r=([0-9.eE+-]+|nan|inf)", text)]
    if r.returncode != 0:
        lines = [l for l in text.splitlines() if re.search(r"E\d+\(|ERROR|NOT IMPLEMENTED|^E:", l)]
        return "FAILS", (lines or text.splitlines()[-1:] or [""])[0].strip()[:150]
    c = np.load(os.path.join(work, "o", "network_val_io.npz"))["c_outputs_1"]
    rows = len({tuple(np.round(v.ravel(), 7)) for v in c})
    line = "l2r=%s, %d of %d output rows distinct" % (max(l2rs) if l2rs else "-", rows, len(c))
    if rows == 1 and len(c) > 1:
        return "WRONG", line
    if l2rs and not max(l2rs) <= 1e-4:
        return "WRONG", line
    return "ok", line


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("corvane")
    p.add_argument("--modes", default="host,target")
    p.add_argument("--keep")
    p.add_argument("--only")
    argv = sys.argv[1:]
    extra = argv[argv.index("--") + 1:] if "--" in argv else []
    a = p.parse_args(argv[:argv.index("--")] if "--" in argv else argv)
    a.extra = extra
    cv = os.path.abspath(a.corvane)
    work = a.keep or tempfile.mkdtemp(prefix="keras_app_models_")
    os.makedirs(work, exist_ok=True)
    bad = 0
    try:
        for name, make in MODELS.items():
            if a.only and name not in a.only.split(","):
                continue
            global rng
            rng = np.random.default_rng(sorted(MODELS).index(name))  # each model's weights its own
            h5 = os.path.join(work, name + ".h5")
            make(h5)
            files = [h5]
            k3 = subprocess.run(["/usr/bin/python3", MAKE_KERAS3, h5, os.path.join(work, "k3_" + name)],
                                capture_output=True, text=True)
            if k3.returncode == 0:
                files.append(os.path.join(work, "k3_" + name + ".keras"))
            else:
                print("%-28s %-6s %-6s %s" % (name + ".keras", "-", "SKIP", "make_keras3: " + k3.stderr.strip()[-100:]))
            for f in files:
                for mode in a.modes.split(","):
                    d = os.path.join(work, "run_%s_%s" % (os.path.basename(f), mode))
                    kind, line = row(cv, f, mode, d, a.extra)
                    bad += kind != "ok"
                    print("%-28s %-6s %-6s %s" % (os.path.basename(f), mode, kind, line), flush=True)
                    if not a.keep:
                        shutil.rmtree(d, ignore_errors=True)
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
