#!/usr/bin/python3
"""Writes the QDQ ONNX twin of an int8 TFLite convolutional network: the same weight, bias and
activation codes and scales, channel first, each operator between DequantizeLinear and
QuantizeLinear as a static ONNX quantiser writes it. Covers CONV_2D, DEPTHWISE_CONV_2D (fused
RELU / RELU6 as Relu / Clip, left out where the output codes' range clamps alike), MEAN over the spatial axes, RESHAPE + FULLY_CONNECTED (a Gemm); the graph
ends at the last quantised tensor before a SOFTMAX (the bench measures the convolutions). Prints
the output's code step ("step=S").

    /usr/bin/python3 tools/bench/tflite_int8_to_qdq_onnx.py MODEL.tflite OUT.onnx

Needs flatc (the model is read as JSON through the TFLite schema of this tree) and python onnx.
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA = os.path.join(HERE, "..", "..", "src", "formats", "tflite", "tflite_model.fbs")
N = helper.make_node


def load(path):
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["flatc", "--json", "--raw-binary", "--strict-json", "-o", tmp, SCHEMA, "--", path],
                       check=True, capture_output=True)
        name = os.path.splitext(os.path.basename(path))[0] + ".json"
        with open(os.path.join(tmp, name)) as f:
            return json.load(f)


def exact_scales(raw, approx, rel=None):
    """The float32 vector of `approx` as the model file holds it (flatc prints floats to 6
    decimals): the 4-aligned vector of that length whose values agree with it to those decimals,
    or within `rel` of it. None when there is none."""
    n = len(approx)
    want = np.asarray(approx, np.float64)
    tol = rel * np.abs(want) if rel is not None else 5.01e-7
    words = np.frombuffer(raw[: len(raw) // 4 * 4], dtype="<u4")
    np.seterr(invalid="ignore")  # words that are no number
    for at in np.flatnonzero(words[:-n] == n):
        v = words[at + 1: at + 1 + n].view("<f4").astype(np.float64)
        if np.all(np.abs(v - want) <= tol):
            return v.astype(np.float32)
    return None


def main(src, dst):
    m = load(src)
    with open(src, "rb") as f:
        raw = f.read()
    sg = m["subgraphs"][0]
    tensors, buffers = sg["tensors"], m["buffers"]
    codes = [c.get("builtin_code", "ADD") for c in m["operator_codes"]]
    inits, nodes = [], []

    def data(k, dtype):
        t = tensors[k]
        raw = bytes(buffers[t["buffer"]].get("data", []))
        return np.frombuffer(raw, dtype=dtype).reshape(t["shape"])

    def qparams(k):
        q = tensors[k]["quantization"]
        s = exact_scales(raw, q["scale"])
        if s is None:
            raise SystemExit(f"{src}: no float vector {q['scale'][:3]}... in the model file")
        return s, np.asarray(q.get("zero_point", [0] * len(q["scale"])))

    def bias_scales(k, in_k, w_k):
        # Six decimals say nothing of a bias scale near 1e-5: the stored one is in x w scale.
        prod = qparams(in_k)[0][0] * qparams(w_k)[0]
        s = exact_scales(raw, list(prod), rel=1e-6)
        return prod.astype(np.float32) if s is None else s

    def const(name, arr):
        inits.append(numpy_helper.from_array(arr, name))
        return name

    def act_qdq(k):
        """The float value of activation tensor k, dequantised from its int8 codes `t{k}_q`."""
        s, z = qparams(k)
        const(f"s{k}", np.float32(s[0]))
        const(f"z{k}", np.int8(z[0]))
        return f"t{k}_q"

    def quantise(k, float_name):
        act_qdq(k)
        nodes.append(N("QuantizeLinear", [float_name, f"s{k}", f"z{k}"], [f"t{k}_q"], name=f"q{k}"))

    def dq(k):
        nodes.append(N("DequantizeLinear", [f"t{k}_q", f"s{k}", f"z{k}"], [f"t{k}_f"], name=f"dq{k}"))
        return f"t{k}_f"

    x = sg["inputs"][0]
    n, h, w, c = tensors[x]["shape"]
    quantise(x, "input")
    last = x
    layout = {x: "nchw"}
    for i, op in enumerate(sg["operators"]):
        kind = codes[op.get("opcode_index", 0)]
        opt = op.get("builtin_options", {})
        ins, out = op["inputs"], op["outputs"][0]
        if kind == "SOFTMAX":
            break
        if kind in ("CONV_2D", "DEPTHWISE_CONV_2D"):
            xf = dq(ins[0])
            wq = data(ins[1], np.int8)
            ws, _ = qparams(ins[1])
            if kind == "CONV_2D":
                wq = wq.transpose(0, 3, 1, 2)  # OHWI -> OIHW
                group = 1
            else:
                wq = wq.transpose(3, 0, 1, 2)  # 1HWO -> O1HW
                group = tensors[ins[0]]["shape"][3]
            o = wq.shape[0]
            const(f"w{i}", np.ascontiguousarray(wq))
            const(f"ws{i}", ws if ws.size > 1 else np.float32(ws[0]))
            const(f"wz{i}", np.zeros(ws.size, np.int8) if ws.size > 1 else np.int8(0))
            axis = {"axis": 0} if ws.size > 1 else {}
            nodes.append(N("DequantizeLinear", [f"w{i}", f"ws{i}", f"wz{i}"], [f"w{i}_f"], name=f"dqw{i}", **axis))
            conv_in = [xf, f"w{i}_f"]
            if len(ins) > 2 and ins[2] >= 0:
                bq = data(ins[2], np.int32)
                bs = bias_scales(ins[2], ins[0], ins[1])
                const(f"b{i}", np.ascontiguousarray(bq))
                const(f"bs{i}", bs if bs.size > 1 else np.float32(bs[0]))
                const(f"bz{i}", np.zeros(bs.size, np.int32) if bs.size > 1 else np.int32(0))
                nodes.append(N("DequantizeLinear", [f"b{i}", f"bs{i}", f"bz{i}"], [f"b{i}_f"], name=f"dqb{i}",
                               **axis))
                conv_in.append(f"b{i}_f")
            ih, iw = tensors[ins[0]]["shape"][1:3]
            kh, kw = wq.shape[2:]
            sh, sw = opt.get("stride_h", 1), opt.get("stride_w", 1)
            oh, ow = tensors[out]["shape"][1:3]
            pads = [0, 0, 0, 0]
            if opt.get("padding", "SAME") == "SAME":
                ph = max((oh - 1) * sh + kh - ih, 0)
                pw = max((ow - 1) * sw + kw - iw, 0)
                pads = [ph // 2, pw // 2, ph - ph // 2, pw - pw // 2]
            nodes.append(N("Conv", conv_in, [f"c{i}"], name=f"conv{i}", strides=[sh, sw], pads=pads, group=group,
                           kernel_shape=[kh, kw]))
            y = f"c{i}"
            fa = opt.get("fused_activation_function", "NONE")
            # As a static ONNX quantiser leaves it: no activation where the output codes' range
            # already clamps to it (the codes are the same).
            so, zo = qparams(out)
            half = float(so[0]) / 2
            lo, hi = float(so[0]) * (-128 - int(zo[0])), float(so[0]) * (127 - int(zo[0]))
            if (fa == "RELU" and lo >= -half) or (fa == "RELU6" and lo >= -half and hi <= 6.0 + half):
                fa = "NONE"
            if fa == "RELU":
                nodes.append(N("Relu", [y], [y + "_r"], name=f"relu{i}"))
                y += "_r"
            elif fa == "RELU6":
                const(f"lo{i}", np.float32(0))
                const(f"hi{i}", np.float32(6))
                nodes.append(N("Clip", [y, f"lo{i}", f"hi{i}"], [y + "_r"], name=f"clip{i}"))
                y += "_r"
            elif fa != "NONE":
                raise SystemExit(f"{src}: operator {i}: activation {fa} not converted")
            quantise(out, y)
        elif kind == "MEAN":
            xf = dq(ins[0])
            nodes.append(N("GlobalAveragePool", [xf], [f"m{i}"], name=f"mean{i}"))
            y = f"m{i}"
            if len(tensors[out]["shape"]) == 2:
                const(f"shape{i}", np.asarray([1, tensors[out]["shape"][1]], np.int64))
                nodes.append(N("Reshape", [y, f"shape{i}"], [y + "_2d"], name=f"flat{i}"))
                y += "_2d"
            quantise(out, y)
        elif kind == "RESHAPE":
            # Channel last again before flattening: the dense weights read the TFLite order.
            xf = dq(ins[0])
            nodes.append(N("Transpose", [xf], [f"tr{i}"], name=f"tr{i}", perm=[0, 2, 3, 1]))
            const(f"shape{i}", np.asarray([1, -1], np.int64))
            nodes.append(N("Reshape", [f"tr{i}", f"shape{i}"], [f"r{i}"], name=f"reshape{i}"))
            quantise(out, f"r{i}")
        elif kind == "FULLY_CONNECTED":
            xf = dq(ins[0])
            wq = data(ins[1], np.int8)
            ws, _ = qparams(ins[1])
            # A Gemm with the weights (out, in) and transB, as a linear layer is exported and
            # quantised (int32 bias of scale input x weight).
            const(f"w{i}", np.ascontiguousarray(wq))
            const(f"ws{i}", np.float32(ws[0]))
            const(f"wz{i}", np.int8(0))
            nodes.append(N("DequantizeLinear", [f"w{i}", f"ws{i}", f"wz{i}"], [f"w{i}_f"], name=f"dqw{i}"))
            gemm_in = [xf, f"w{i}_f"]
            if len(ins) > 2 and ins[2] >= 0:
                bs = bias_scales(ins[2], ins[0], ins[1])
                const(f"b{i}", np.ascontiguousarray(data(ins[2], np.int32)))
                const(f"bs{i}", np.float32(bs[0]))
                const(f"bz{i}", np.int32(0))
                nodes.append(N("DequantizeLinear", [f"b{i}", f"bs{i}", f"bz{i}"], [f"b{i}_f"], name=f"dqb{i}"))
                gemm_in.append(f"b{i}_f")
            nodes.append(N("Gemm", gemm_in, [f"fc{i}"], name=f"fc{i}", transB=1))
            y = f"fc{i}"
            if opt.get("fused_activation_function", "NONE") != "NONE":
                raise SystemExit(f"{src}: operator {i}: fused activation on a dense layer not converted")
            quantise(out, y)
        else:
            raise SystemExit(f"{src}: operator {i} ({kind}) not converted")
        last = out
    yf = dq(last)
    nodes.append(N("Identity", [yf], ["output"], name="output"))
    shape = tensors[last]["shape"]
    if len(shape) == 4:
        shape = [shape[0], shape[3], shape[1], shape[2]]
    graph = helper.make_graph(nodes, os.path.splitext(os.path.basename(dst))[0],
                              [helper.make_tensor_value_info("input", TensorProto.FLOAT, [n, c, h, w])],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, shape)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, dst)
    # The output's code step: what a comparison in steps of the dequantised output needs.
    print(f"step={float(qparams(last)[0][0])!r}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    main(sys.argv[1], sys.argv[2])
