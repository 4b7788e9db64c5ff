#!/usr/bin/python3
"""Keras models of one transposed convolution, written with h5py as Keras 2 saves a Functional
model, with a seeded input and the expected output of the layer: the scatter form of
transpose_conv_models.py over the output size Keras gives (its deconv_output_length), the
QKeras kernel quantised by numpy.

    keras_transpose_conv_models.py OUT_DIR

Writes OUT_DIR/<name>.h5, <name>.in.bin and <name>.want.bin (float32, channel-last; the same as
.in.npy and .want.npy) per case and prints the names.
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "fixtures", "keras"))
import keras_h5  # noqa: E402
from transpose_conv_models import scatter  # noqa: E402

BITS4 = {"class_name": "quantized_bits", "config": {"bits": 4, "integer": 0, "symmetric": 1, "alpha": 1,
                                                       "keep_negative": True, "use_stochastic_rounding": False}}
# name -> (class, input shape without batch, filters, kernel, strides, padding, output_padding, bias, activation, extra)
CASES = {
    "k2d_same_s2": ("Conv2DTranspose", (4, 5, 3), 4, (3, 3), (2, 2), "same", None, True, "linear", {}),
    "k2d_valid_s2_op1_relu": ("Conv2DTranspose", (4, 4, 3), 5, (3, 3), (2, 2), "valid", (1, 1), True, "relu", {}),
    "k2d_same_s2_op10": ("Conv2DTranspose", (3, 4, 2), 3, (3, 3), (2, 2), "same", (1, 0), False, "linear", {}),
    "k2d_valid_s3_k2": ("Conv2DTranspose", (3, 3, 2), 3, (2, 2), (3, 3), "valid", None, True, "linear", {}),
    "k1d_same_s2": ("Conv1DTranspose", (6, 3), 4, (3,), (2,), "same", None, True, "linear", {}),
    "k1d_valid_s1": ("Conv1DTranspose", (5, 2), 3, (4,), (1,), "valid", None, False, "linear", {}),
    # dilated filters (Keras takes a dilation with a stride of 1 only)
    "k2d_same_d2": ("Conv2DTranspose", (5, 4, 2), 3, (3, 3), (1, 1), "same", None, True, "linear",
                    {"dilation_rate": [2, 2]}),
    "k1d_valid_d3": ("Conv1DTranspose", (6, 2), 3, (3,), (1,), "valid", None, True, "linear", {"dilation_rate": [3]}),
    "q2d_bits4": ("QConv2DTranspose", (4, 4, 3), 4, (3, 3), (2, 2), "same", None, True, "linear",
                  {"kernel_quantizer": BITS4, "bias_quantizer": None}),
}


def output_length(n, k, s, padding, op):
    """Keras's deconv_output_length, k the dilated kernel's extent."""
    if op is None:
        return n * s + max(k - s, 0) if padding == "valid" else n * s
    pad = k // 2 if padding == "same" else 0
    return (n - 1) * s + k - 2 * pad + op


def write_h5(path, cls, shape, config, arrays):
    layers = [{"class_name": "InputLayer", "name": "x0",
               "config": {"name": "x0", "batch_input_shape": [None] + list(shape), "dtype": "float32"},
               "inbound_nodes": []},
              {"class_name": cls, "name": "tconv", "config": dict(config, name="tconv", trainable=True, dtype="float32"),
               "inbound_nodes": [[["x0", 0, 0, {}]]]}]
    model = {"class_name": "Functional", "config": {"name": "single", "layers": layers, "input_layers": [["x0", 0, 0]],
                                                    "output_layers": [["tconv", 0, 0]]}}
    keras_h5.write_h5(path, model, {"x0": [], "tconv": arrays})


def main(out):
    os.makedirs(out, exist_ok=True)
    for name, (cls, shape, filters, kernel, strides, padding, op, bias, act, extra) in CASES.items():
        rng = np.random.default_rng(11)
        one_d = len(kernel) == 1
        cin = shape[-1]
        k = rng.uniform(-0.5, 0.5, size=tuple(kernel) + (filters, cin)).astype(np.float32)
        b = rng.uniform(-0.5, 0.5, size=(filters,)).astype(np.float32) if bias else None
        x = rng.uniform(-1, 1, size=(1,) + shape).astype(np.float32)
        config = {"filters": filters, "kernel_size": list(kernel), "strides": list(strides), "padding": padding,
                  "output_padding": None if op is None else list(op), "data_format": "channels_last",
                  "dilation_rate": [1] * len(kernel), "activation": act, "use_bias": bias}
        config.update(extra)
        arrays = [("tconv/kernel:0", k)] + ([("tconv/bias:0", b)] if bias else [])
        write_h5(os.path.join(out, name + ".h5"), cls, shape, config, arrays)
        kq = k.astype(np.float64)
        if "kernel_quantizer" in extra:  # quantized_bits(4, 0, symmetric): steps of 1/8 in [-7/8, 7/8]
            kq = np.clip(np.round(kq * 8), -7, 7) / 8
        # A dilated filter is the filter with d - 1 zero taps between its taps.
        dil = tuple(config["dilation_rate"])
        if any(d != 1 for d in dil):
            spread = np.zeros(tuple((kk - 1) * d + 1 for kk, d in zip(kernel, dil)) + kq.shape[-2:])
            spread[tuple(slice(None, None, d) for d in dil)] = kq
            kq = spread
        # As two-dimensional: (1, H, W, C) input, (O, kh, kw, C) filter.
        xs = x[:, :, None, :] if one_d else x
        w = kq.transpose(2, 0, 1, 3) if not one_d else kq[:, None].transpose(2, 0, 1, 3)
        ks = tuple(kq.shape[:len(kernel)]) + ((1,) if one_d else ())
        ss = tuple(strides) + ((1,) if one_d else ())
        ops = (None,) * 2 if op is None else tuple(op) + ((0,) if one_d else ())
        out_hw = [output_length(xs.shape[1 + i], ks[i], ss[i], padding, ops[i]) for i in range(2)]
        y = scatter(xs.astype(np.float64), w, None if b is None else b.astype(np.float64), ss, out_hw,
                    padding.upper(), "RELU" if act == "relu" else "NONE")
        if one_d:
            y = y[:, :, 0, :]
        x.astype(np.float32).tofile(os.path.join(out, name + ".in.bin"))
        y.astype(np.float32).tofile(os.path.join(out, name + ".want.bin"))
        np.save(os.path.join(out, name + ".in.npy"), x.astype(np.float32))
        np.save(os.path.join(out, name + ".want.npy"), y.astype(np.float32))
        print(name)


if __name__ == "__main__":
    main(sys.argv[1])
