"""Writes the models of test_e2e_activation_chains.cpp in flatc's JSON form, with their input
files: a convolution (plain, depthwise or fully connected) followed by a chain of activation
operators, or by pools and an activation, where only the first activation (and a pool behind it)
may be folded into the kernel. Float models, and two int8 ones (names ending in _q).

Usage: activation_chain_models.py FOLDER. Writes FOLDER/<case>.json and FOLDER/<case>.in0.bin
and prints the case names, one a line.
"""
import json
import os
import sys

import numpy as np

H = W = 5
C = 3
F = 4

# case: (producer, fused activation of the producer, the operators behind it). A trailing "CONV"
# is a 1x1 convolution (a fully connected layer behind a dense one), so that the chain's last
# activation is no graph output either.
CASES = {
    "conv_relu_logistic_tanh": ("CONV_2D", "NONE", ["RELU", "LOGISTIC", "TANH"]),
    "conv_relu6_tanh": ("CONV_2D", "NONE", ["RELU6", "TANH"]),
    "conv_relu6_tanh_conv": ("CONV_2D", "NONE", ["RELU6", "TANH", "CONV"]),
    "conv_logistic_relu": ("CONV_2D", "NONE", ["LOGISTIC", "RELU"]),
    "conv_logistic_relu_conv": ("CONV_2D", "NONE", ["LOGISTIC", "RELU", "CONV"]),
    "conv_tanh_relu_conv": ("CONV_2D", "NONE", ["TANH", "RELU", "CONV"]),
    "conv_fused_relu_logistic_conv": ("CONV_2D", "RELU", ["LOGISTIC", "CONV"]),
    "conv_avgpool_tanh_conv": ("CONV_2D", "NONE", ["AVERAGE_POOL_2D", "TANH", "CONV"]),
    "conv_maxpool_maxpool_conv": ("CONV_2D", "NONE", ["MAX_POOL_2D", "MAX_POOL_2D", "CONV"]),
    "dw_relu_tanh": ("DEPTHWISE_CONV_2D", "NONE", ["RELU", "TANH"]),
    "dw_relu_tanh_conv": ("DEPTHWISE_CONV_2D", "NONE", ["RELU", "TANH", "CONV"]),
    "dense_relu_logistic_tanh": ("FULLY_CONNECTED", "NONE", ["RELU", "LOGISTIC", "TANH"]),
    "dense_relu_logistic_tanh_dense": ("FULLY_CONNECTED", "NONE", ["RELU", "LOGISTIC", "TANH", "CONV"]),
}


def f32_bytes(a):
    return list(np.asarray(a, dtype="<f4").tobytes())


def model(producer, fused, acts, rng):
    ops = [producer] + sorted(set(a for a in acts if a != "CONV"))
    if "CONV" in acts and producer != "CONV_2D" and producer != "FULLY_CONNECTED":
        ops.append("CONV_2D")
    codes = [{"builtin_code": o, "version": 1} for o in ops]
    tensors, buffers = [], [{}]

    def tensor(name, shape, data=None):
        buf = 0
        if data is not None:
            buffers.append({"data": f32_bytes(data)})
            buf = len(buffers) - 1
        tensors.append({"name": name, "shape": shape, "type": "FLOAT32", "buffer": buf})
        return len(tensors) - 1

    if producer == "FULLY_CONNECTED":
        x = tensor("x", [1, 12])
        # Both signs, large enough that the first activation changes what the second sees.
        w = tensor("w", [F, 12], rng.uniform(-1.0, 1.0, (F, 12)))
        b = tensor("b", [F], rng.uniform(-0.5, 0.5, F))
        out_shape = [1, F]
        options_type, options = "FullyConnectedOptions", {"fused_activation_function": fused}
    elif producer == "CONV_2D":
        x = tensor("x", [1, H, W, C])
        w = tensor("w", [F, 3, 3, C], rng.uniform(-1.0, 1.0, (F, 3, 3, C)))
        b = tensor("b", [F], rng.uniform(-0.5, 0.5, F))
        out_shape = [1, H, W, F]
        options_type = "Conv2DOptions"
        options = {"padding": "SAME", "stride_w": 1, "stride_h": 1, "fused_activation_function": fused}
    else:
        x = tensor("x", [1, H, W, C])
        w = tensor("w", [1, 3, 3, C], rng.uniform(-1.0, 1.0, (1, 3, 3, C)))
        b = tensor("b", [C], rng.uniform(-0.5, 0.5, C))
        out_shape = [1, H, W, C]
        options_type = "DepthwiseConv2DOptions"
        options = {"padding": "SAME", "stride_w": 1, "stride_h": 1, "depth_multiplier": 1,
                   "fused_activation_function": fused}
    y = tensor("y0", out_shape)
    operators = [{"opcode_index": 0, "inputs": [x, w, b], "outputs": [y], "builtin_options_type": options_type,
                  "builtin_options": options}]
    for i, a in enumerate(acts):
        if a in ("AVERAGE_POOL_2D", "MAX_POOL_2D"):
            # Stride 2 over an odd size: the kernel's pooled form, with a padded edge.
            out_shape = [1, (out_shape[1] + 1) // 2, (out_shape[2] + 1) // 2, out_shape[3]]
            z = tensor("y%d" % (i + 1), out_shape)
            operators.append({"opcode_index": ops.index(a), "inputs": [y], "outputs": [z],
                              "builtin_options_type": "Pool2DOptions",
                              "builtin_options": {"padding": "SAME", "stride_w": 2, "stride_h": 2,
                                                  "filter_width": 2, "filter_height": 2}})
        elif a == "CONV":
            ch = out_shape[-1]
            if producer == "FULLY_CONNECTED":
                k = tensor("w%d" % (i + 1), [2, ch], rng.uniform(-1.0, 1.0, (2, ch)))
                shape, kind = [1, 2], ("FullyConnectedOptions", {})
            else:
                k = tensor("w%d" % (i + 1), [2, 1, 1, ch], rng.uniform(-1.0, 1.0, (2, 1, 1, ch)))
                shape = out_shape[:-1] + [2]
                kind = ("Conv2DOptions", {"padding": "VALID", "stride_w": 1, "stride_h": 1})
            kb = tensor("b%d" % (i + 1), [2], rng.uniform(-0.5, 0.5, 2))
            z = tensor("y%d" % (i + 1), shape)
            code = "FULLY_CONNECTED" if producer == "FULLY_CONNECTED" else "CONV_2D"
            operators.append({"opcode_index": ops.index(code), "inputs": [y, k, kb], "outputs": [z],
                              "builtin_options_type": kind[0], "builtin_options": kind[1]})
        else:
            z = tensor("y%d" % (i + 1), out_shape)
            operators.append({"opcode_index": ops.index(a), "inputs": [y], "outputs": [z]})
        y = z
    m = {"version": 3, "operator_codes": codes, "buffers": buffers,
         "subgraphs": [{"tensors": tensors, "inputs": [x], "outputs": [y], "operators": operators}]}
    shape = tensors[x]["shape"]
    return m, rng.uniform(-2.0, 2.0, shape).astype("<f4")


# int8 cases (names end in _q): a SAME 3x3 CONV_2D with per-channel weights, then these operators.
# An operator given as (name, (scale, zero point)) has that output quantisation of its own.
QCASES = {
    "conv_logistic_tanh_q": ["LOGISTIC", "TANH"],
    "conv_maxpool_maxpool_logistic_q": ["MAX_POOL_2D", "MAX_POOL_2D", "LOGISTIC"],
    # A separate RELU that requantises, then a pool: the RELU cannot vanish into the kernel as a
    # plain clamp, and the pool reads the RELU's quantisation, not the convolution's.
    "conv_requant_relu_maxpool_q": [("RELU", (0.05, -10)), "MAX_POOL_2D"],
    "conv_requant_relu_avgpool_q": [("RELU", (0.05, -10)), "AVERAGE_POOL_2D"],
    "conv_requant_relu6_maxpool_q": [("RELU6", (0.03, -100)), "MAX_POOL_2D"],
    "conv_relu_maxpool_q": ["RELU", "MAX_POOL_2D"],
}

# Output quantisation of the convolution: a case's own, else the default.
Q_CONV = {"conv_requant_relu_maxpool_q": (0.08, 3), "conv_requant_relu_avgpool_q": (0.08, 3),
          "conv_requant_relu6_maxpool_q": (0.08, 3)}

# Output quantisation of each operator (scale, zero point); the pools and RELU keep their input's.
Q_OUT = {"LOGISTIC": (1.0 / 256, -128), "TANH": (1.0 / 128, 0)}


def qmodel(conv_q, acts, rng):
    acts = [a if isinstance(a, tuple) else (a, None) for a in acts]
    ops = ["CONV_2D"] + sorted(set(a for a, _ in acts))
    codes = [{"builtin_code": o, "version": 1} for o in ops]
    tensors, buffers = [], [{}]

    def tensor(name, shape, kind, q, data=None):
        buf = 0
        if data is not None:
            buffers.append({"data": list(data.tobytes())})
            buf = len(buffers) - 1
        tensors.append({"name": name, "shape": shape, "type": kind, "buffer": buf, "quantization": q})
        return len(tensors) - 1

    in_scale = 2.0 / 127
    x = tensor("x", [1, H, W, C], "INT8", {"scale": [in_scale], "zero_point": [0]})
    wf = rng.uniform(-1.0, 1.0, (F, 3, 3, C))
    w_scale = np.abs(wf).reshape(F, -1).max(axis=1) / 127
    wq = np.clip(np.round(wf / w_scale[:, None, None, None]), -127, 127).astype(np.int8)
    w = tensor("w", [F, 3, 3, C], "INT8",
               {"scale": [float(v) for v in w_scale], "zero_point": [0] * F, "quantized_dimension": 0}, wq)
    b_scale = in_scale * w_scale
    bq = np.round(rng.uniform(-0.5, 0.5, F) / b_scale).astype("<i4")
    b = tensor("b", [F], "INT32", {"scale": [float(v) for v in b_scale], "zero_point": [0] * F, "quantized_dimension": 0}, bq)
    shape, q = [1, H, W, F], conv_q
    y = tensor("y0", shape, "INT8", {"scale": [q[0]], "zero_point": [q[1]]})
    operators = [{"opcode_index": 0, "inputs": [x, w, b], "outputs": [y], "builtin_options_type": "Conv2DOptions",
                  "builtin_options": {"padding": "SAME", "stride_w": 1, "stride_h": 1}}]
    for i, (a, own_q) in enumerate(acts):
        op = {"opcode_index": ops.index(a), "inputs": [y]}
        if a in ("MAX_POOL_2D", "AVERAGE_POOL_2D"):
            shape = [1, (shape[1] + 1) // 2, (shape[2] + 1) // 2, shape[3]]
            op["builtin_options_type"] = "Pool2DOptions"
            op["builtin_options"] = {"padding": "SAME", "stride_w": 2, "stride_h": 2, "filter_width": 2, "filter_height": 2}
        q = own_q or Q_OUT.get(a, q)
        y = tensor("y%d" % (i + 1), shape, "INT8", {"scale": [q[0]], "zero_point": [q[1]]})
        op["outputs"] = [y]
        operators.append(op)
    m = {"version": 3, "operator_codes": codes, "buffers": buffers,
         "subgraphs": [{"tensors": tensors, "inputs": [x], "outputs": [y], "operators": operators}]}
    return m, rng.integers(-128, 128, (1, H, W, C)).astype(np.int8)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    rng = np.random.default_rng(20261229)
    made = [(name, model(*case, rng)) for name, case in CASES.items()]
    made += [(name, qmodel(Q_CONV.get(name, (0.05, -10)), acts, rng)) for name, acts in QCASES.items()]
    for name, (m, x) in made:
        with open(os.path.join(folder, name + ".json"), "w") as f:
            json.dump(m, f)
        x.tofile(os.path.join(folder, name + ".in0.bin"))
        print(name)


if __name__ == "__main__":
    main()
