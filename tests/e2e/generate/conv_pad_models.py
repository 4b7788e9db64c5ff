"""Writes the small convolution models of test_e2e_conv_pads.cpp in flatc's JSON form, with their
input files: a 3x3 convolution (4 filters over 3 channels, per-channel int8 weights) behind the
padding forms a converter writes.

Usage: conv_pad_models.py FOLDER. Writes FOLDER/<case>.json and FOLDER/<case>.in0.bin and prints
the case names, one a line.

  dilated     CONV_2D with dilation 2 and SAME padding
  zero_pad    PAD (zeros) then a VALID CONV_2D
  value_pad   PADV2 with a value other than the zero point, then a VALID CONV_2D
  dilated_s2b SPACE_TO_BATCH_ND, a VALID CONV_2D on the folded batch, BATCH_TO_SPACE_ND (how older
              converters store a dilated convolution)
  dilated_per_tensor  the dilated one with per-tensor int8 weights (no integer kernel: float)
  dilated_dw  DEPTHWISE_CONV_2D with depth multiplier 2, dilation 2 and SAME padding
  dilated_dw_s2  the same with depth multiplier 1, stride 2, dilation (2, 3) and a fused RELU6
  dilated_dw_valid  depth multiplier 3, a 2x3 filter, stride (2, 1), dilation (1, 3), VALID
  dw_per_tensor  a SAME 3x3 DEPTHWISE_CONV_2D of multiplier 2 with one weight scale (int8 only)
  dilated_dw_per_tensor  the same of multiplier 1 with dilation 2 (int8 only)
  dilated_relu6  the dilated convolution at stride 2 with a fused RELU6
  conv_dw_ch_first  the SAME convolution, then a VALID 3x3 DEPTHWISE_CONV_2D (int8 only: the
              pattern of the depthwise convolution's channel-first implementation)
  conv_relu6_dw_ch_first  the same with a RELU6 operator between the two
  conv_dw_dw_ch_first  the same with a second VALID 3x3 DEPTHWISE_CONV_2D behind the first
each as a float (_f) and an int8 (_q) model (the per-tensor ones int8 only).
"""
import json
import os
import sys

import numpy as np

H = W = 9
C = 3
F = 4


# Depthwise cases: depth multiplier, filter (h, w), stride (h, w), dilation (h, w), padding, fused
# activation, one weight scale for every channel (int8).
DEPTHWISE = {
    "dilated_dw": (2, (3, 3), (1, 1), (2, 2), "SAME", "NONE", False),
    "dilated_dw_s2": (1, (3, 3), (2, 2), (2, 3), "SAME", "RELU6", False),
    "dilated_dw_valid": (3, (2, 3), (2, 1), (1, 3), "VALID", "NONE", False),
    "dw_per_tensor": (2, (3, 3), (1, 1), (1, 1), "SAME", "NONE", True),
    "dilated_dw_per_tensor": (1, (3, 3), (1, 1), (2, 2), "SAME", "NONE", True),
}

# The SAME convolution, then VALID 3x3 depthwise ones (int8 only).
CH_FIRST = ("conv_dw_ch_first", "conv_relu6_dw_ch_first", "conv_dw_dw_ch_first")


def model(kind, int8):
    rng = np.random.default_rng(5)
    tensors, buffers, ops, codes = [], [{}], [], []

    def code(name):
        if name not in codes:
            codes.append(name)
        return codes.index(name)

    def tensor(name, shape, typ, data=None, q=None):
        d = {"name": name, "shape": shape, "type": typ}
        if data is not None:
            buffers.append({"data": list(np.ascontiguousarray(data).tobytes())})
            d["buffer"] = len(buffers) - 1
        if q:
            d["quantization"] = q
        tensors.append(d)
        return len(tensors) - 1

    typ = "INT8" if int8 else "FLOAT32"

    def act(name, shape, s, z):
        return tensor(name, shape, typ, q={"scale": [s], "zero_point": [z]} if int8 else None)

    x = act("x", [1, H, W, C], 0.05, -3)
    if kind in DEPTHWISE:
        dm, (fh, fw), (sh, sw), (dh, dw), padding, activation, per_tensor = DEPTHWISE[kind]
        # Filters (1, fh, fw, dm * C), per channel along the last axis.
        M = dm * C
        w = rng.uniform(-1, 1, (1, fh, fw, M))
        b = rng.uniform(-1, 1, M)
        if int8:
            ws = np.abs(w).reshape(-1, M).max(0) / 127
            k = M
            if per_tensor:
                ws, k = np.full(M, ws.max()), 1
            wt = tensor("w", [1, fh, fw, M], "INT8", np.round(w / ws).astype(np.int8),
                        {"scale": [float(v) for v in ws[:k]], "zero_point": [0] * k, "quantized_dimension": 3})
            bt = tensor("b", [M], "INT32", np.round(b / (0.05 * ws)).astype(np.int32),
                        {"scale": [float(v) for v in 0.05 * ws[:k]], "zero_point": [0] * k})
        else:
            wt = tensor("w", [1, fh, fw, M], "FLOAT32", w.astype(np.float32))
            bt = tensor("b", [M], "FLOAT32", b.astype(np.float32))

        def extent(size, f, s, d):
            return (size + s - 1) // s if padding == "SAME" else (size - (f - 1) * d - 1) // s + 1

        oh, ow = extent(H, fh, sh, dh), extent(W, fw, sw, dw)
        y = act("y", [1, oh, ow, M], 0.1, 2) if activation == "NONE" else act("y", [1, oh, ow, M], 0.03, -128)
        ops.append({"opcode_index": code("DEPTHWISE_CONV_2D"), "inputs": [x, wt, bt], "outputs": [y],
                    "builtin_options_type": "DepthwiseConv2DOptions",
                    "builtin_options": {"padding": padding, "stride_w": sw, "stride_h": sh, "depth_multiplier": dm,
                                        "dilation_w_factor": dw, "dilation_h_factor": dh,
                                        "fused_activation_function": activation}})
        return {"version": 3,
                "operator_codes": [{"deprecated_builtin_code": 4, "builtin_code": "DEPTHWISE_CONV_2D"}],
                "subgraphs": [{"tensors": tensors, "inputs": [x], "outputs": [y], "operators": ops}],
                "buffers": buffers}
    w = rng.uniform(-1, 1, (F, 3, 3, C))
    b = rng.uniform(-1, 1, F)
    if int8:
        ws = np.abs(w).reshape(F, -1).max(1) / 127
        k = F
        if kind == "dilated_per_tensor":
            ws, k = np.full(F, ws.max()), 1
        wt = tensor("w", [F, 3, 3, C], "INT8", np.round(w / ws[:, None, None, None]).astype(np.int8),
                    {"scale": [float(v) for v in ws[:k]], "zero_point": [0] * k, "quantized_dimension": 0})
        bt = tensor("b", [F], "INT32", np.round(b / (0.05 * ws)).astype(np.int32),
                    {"scale": [float(v) for v in 0.05 * ws[:k]], "zero_point": [0] * k})
    else:
        wt = tensor("w", [F, 3, 3, C], "FLOAT32", w.astype(np.float32))
        bt = tensor("b", [F], "FLOAT32", b.astype(np.float32))

    def conv(src, dst, padding, dilation=1, stride=1, activation="NONE"):
        ops.append({"opcode_index": code("CONV_2D"), "inputs": [src, wt, bt], "outputs": [dst],
                    "builtin_options_type": "Conv2DOptions",
                    "builtin_options": {"padding": padding, "stride_w": stride, "stride_h": stride,
                                        "dilation_w_factor": dilation, "dilation_h_factor": dilation,
                                        "fused_activation_function": activation}})

    if kind == "dilated_relu6":
        conv(x, act("y", [1, (H + 1) // 2, (W + 1) // 2, F], 0.03, -128), "SAME", 2, 2, "RELU6")
        return {"version": 3,
                "operator_codes": [{"deprecated_builtin_code": 0, "builtin_code": c} for c in codes],
                "subgraphs": [{"tensors": tensors, "inputs": [x], "outputs": [len(tensors) - 1], "operators": ops}],
                "buffers": buffers}
    y = act("y", [1, H, W, F], 0.1, 2)
    if kind in CH_FIRST:
        conv(x, y, "SAME")
        src, size = y, H

        def depthwise(src, size, in_scale, name, scale, zero):
            dw = rng.uniform(-1, 1, (1, 3, 3, F))
            dws = np.abs(dw).reshape(-1, F).max(0) / 127
            dwt = tensor(name + "_w", [1, 3, 3, F], "INT8", np.round(dw / dws).astype(np.int8),
                         {"scale": [float(v) for v in dws], "zero_point": [0] * F, "quantized_dimension": 3})
            db = rng.uniform(-1, 1, F)
            dbt = tensor(name + "_b", [F], "INT32", np.round(db / (in_scale * dws)).astype(np.int32),
                         {"scale": [float(v) for v in in_scale * dws], "zero_point": [0] * F})
            z = act(name, [1, size - 2, size - 2, F], scale, zero)
            ops.append({"opcode_index": code("DEPTHWISE_CONV_2D"), "inputs": [src, dwt, dbt], "outputs": [z],
                        "builtin_options_type": "DepthwiseConv2DOptions",
                        "builtin_options": {"padding": "VALID", "stride_w": 1, "stride_h": 1, "depth_multiplier": 1,
                                            "fused_activation_function": "NONE"}})
            return z

        if kind == "conv_relu6_dw_ch_first":
            r = act("r", [1, H, W, F], 0.1, 2)
            ops.append({"opcode_index": code("RELU6"), "inputs": [y], "outputs": [r]})
            src = r
        z = depthwise(src, size, 0.1, "z", 0.08, -1)
        if kind == "conv_dw_dw_ch_first":
            # A 0.1 scale keeps the second one's accumulators away from saturation.
            z = depthwise(z, size - 2, 0.08, "z2", 0.1, 4)
        return {"version": 3,
                "operator_codes": [{"deprecated_builtin_code": 0, "builtin_code": c} for c in codes],
                "subgraphs": [{"tensors": tensors, "inputs": [x], "outputs": [z], "operators": ops}],
                "buffers": buffers}
    if kind in ("dilated", "dilated_per_tensor"):
        conv(x, y, "SAME", 2)
    elif kind in ("zero_pad", "value_pad"):
        pads = tensor("pads", [4, 2], "INT32", np.array([[0, 0], [1, 1], [1, 1], [0, 0]], np.int32))
        p = act("p", [1, H + 2, W + 2, C], 0.05, -3)
        ins = [x, pads]
        if kind == "value_pad":
            # 20 is the code of 1.15 at the input's scale and zero point, far from its zero point.
            ins.append(tensor("value", [], "INT8", np.array([20], np.int8), {"scale": [0.05], "zero_point": [-3]})
                       if int8 else tensor("value", [], "FLOAT32", np.array([0.5], np.float32)))
        ops.append({"opcode_index": code("PADV2" if kind == "value_pad" else "PAD"), "inputs": ins, "outputs": [p]})
        conv(p, y, "VALID")
    elif kind == "dilated_s2b":
        # 9 padded by (2, 3) is 14, folded by 2 into 7; the VALID 3x3 gives 5, unfolded 10, cropped
        # by (0, 1) back to 9: the dilated SAME convolution above.
        block = tensor("block", [2], "INT32", np.array([2, 2], np.int32))
        pads = tensor("pads", [2, 2], "INT32", np.array([[2, 3], [2, 3]], np.int32))
        crops = tensor("crops", [2, 2], "INT32", np.array([[0, 1], [0, 1]], np.int32))
        folded = act("folded", [4, 7, 7, C], 0.05, -3)
        convolved = act("convolved", [4, 5, 5, F], 0.1, 2)
        ops.append({"opcode_index": code("SPACE_TO_BATCH_ND"), "inputs": [x, block, pads], "outputs": [folded]})
        conv(folded, convolved, "VALID")
        ops.append({"opcode_index": code("BATCH_TO_SPACE_ND"), "inputs": [convolved, block, crops], "outputs": [y]})
    return {"version": 3,
            "operator_codes": [{"deprecated_builtin_code": 0, "builtin_code": c} for c in codes],
            "subgraphs": [{"tensors": tensors, "inputs": [x], "outputs": [y], "operators": ops}],
            "buffers": buffers}


def main():
    folder = sys.argv[1]
    kinds = sys.argv[2:] or ["dilated", "zero_pad", "value_pad", "dilated_s2b", "dilated_per_tensor", "dilated_dw",
                             "dilated_relu6", "dilated_dw_s2", "dilated_dw_valid", "dw_per_tensor",
                             "dilated_dw_per_tensor"] + list(CH_FIRST)
    n = H * W * C
    for kind in kinds:
        for int8 in ((True,) if kind.endswith("per_tensor") or kind in CH_FIRST else (False, True)):
            name = kind + ("_q" if int8 else "_f")
            with open(os.path.join(folder, name + ".json"), "w") as f:
                json.dump(model(kind, int8), f)
            # Every int8 code once at least; floats in about [-1.5, 1.5].
            data = np.arange(n).astype(np.uint8) if int8 else ((np.arange(n) - n / 2) * 0.0123).astype(np.float32)
            data.tofile(os.path.join(folder, name + ".in0.bin"))
            print(name)


if __name__ == "__main__":
    main()
