"""One-operator TRANSPOSE_CONV models in flatc's JSON form, their inputs, and for the float ones
the outputs of a transposed convolution written here in its scatter form (every input sample
adds its products with the filter into a window of the output), independent of the split into a
convolution that the tool makes.

Usage: transpose_conv_models.py CASES.json OUTDIR. CASES.json is a list of cases
{"name", "type": "float"|"int8"|"uint8", "input": [N, H, W, C], "filters": O, "filter": [kh, kw],
 "stride": [sh, sw], "padding": "SAME"|"VALID", "output": [H, W] or null (the natural size),
 "bias": bool, "activation": "NONE"|"RELU"|"RELU6", "seed": int, "break": optional}.
"break" makes a model the tool must refuse: "shape_input" (the output shape is a graph input and
the output tensor states no shape),
"declared_output" (the output tensor's shape differs from the output shape input),
"filter_rank3", "filter_channels" (the filter takes one input channel more than the input has),
"stride0", "int16" (16-bit activations with 64-bit bias, int8's scales).
"uint8" is a legacy quantised model: uint8 activations and weights of one scale and a zero
point (128 with "w_zp" absent; weights within int8 of it then), int32 bias. For it also
OUTDIR/NAME_twin.json, the same model on int8 codes (every code less 128, every zero point too):
the same arithmetic, which a reference without uint8 kernels runs; its input OUTDIR/NAME_twin.in.bin.
Writes OUTDIR/NAME.json and OUTDIR/NAME.in.bin; for float cases OUTDIR/NAME.want.bin (float32),
for uint8 ones the codes of TFLite's integer arithmetic (uint8_codes).
Prints one line per case: NAME and the output shape.
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from int8_reference import mbqm, quantize_multiplier  # noqa: E402


def natural(n, k, s, padding):
    return n * s if padding == "SAME" else (n - 1) * s + k


def begin_pad(out, k, s, padding):
    """The framework's begin pad: that of a convolution with this filter and stride over the
    transposed convolution's output."""
    if padding == "SAME":
        windows = (out + s - 1) // s
    else:
        windows = (out - k + s) // s
    return max(((windows - 1) * s + k - out) // 2, 0)


def scatter(x, w, b, stride, out_hw, padding, activation):
    """x (N, H, W, C), w (O, kh, kw, C): the transposed convolution in float64."""
    n, h, wd, c = x.shape
    o, kh, kw, _ = w.shape
    sh, sw = stride
    oh, ow = out_hw
    pt, pl = begin_pad(oh, kh, sh, padding), begin_pad(ow, kw, sw, padding)
    y = np.zeros((n, oh, ow, o))
    for bi in range(n):
        for iy in range(h):
            for ix in range(wd):
                for fy in range(kh):
                    for fx in range(kw):
                        oy, ox = iy * sh + fy - pt, ix * sw + fx - pl
                        if 0 <= oy < oh and 0 <= ox < ow:
                            y[bi, oy, ox, :] += w[:, fy, fx, :] @ x[bi, iy, ix, :]
    if b is not None:
        y += b
    if activation == "RELU":
        y = np.maximum(y, 0)
    elif activation == "RELU6":
        y = np.clip(y, 0, 6)
    return y


def uint8_codes(x, w, b, q, stride, out_hw, padding, activation):
    """TFLite's integer arithmetic for a uint8 transposed convolution: the integer scatter of the
    codes less their zero points, the bias, the fixed-point multiplier of in x w / out (float32
    scales), the output zero point, the activation's code range."""
    f = lambda v: float(np.float32(v))
    acc = scatter(x.astype(np.int64) - q["in_zp"], w.astype(np.int64) - q["w_zp"][0],
                  None if b is None else b.astype(np.int64), stride, out_hw, padding, "NONE")
    m, shift = quantize_multiplier(f(q["in_scale"]) * f(q["w_scale"][0]) / f(q["out_scale"]))
    lo, hi = 0, 255
    if activation in ("RELU", "RELU6"):
        lo = max(lo, q["out_zp"])
    if activation == "RELU6":
        hi = min(hi, q["out_zp"] + int(round(6.0 / f(q["out_scale"]))))
    out = np.array([mbqm(int(v), m, shift) for v in np.rint(acc).astype(np.int64).ravel()]) + q["out_zp"]
    return np.clip(out, lo, hi).astype(np.uint8).reshape(acc.shape)


def model(case, out_shape, tensors_data):
    inp, w, b, q = tensors_data["input"], tensors_data["weights"], tensors_data["bias"], tensors_data["quant"]
    code = "FLOAT32" if q is None else q.get("type", "INT8")
    w_zp = [0] if q is None else q.get("w_zp", [0] * len(q["w_scale"]))
    buffers = [{}]

    def buf(raw):
        buffers.append({"data": list(raw)})
        return len(buffers) - 1

    tensors = [
        {"name": "output_shape", "type": "INT32", "shape": [4],
         "buffer": buf(np.array(out_shape, "<i4").tobytes())},
        dict({"name": "weights", "type": code, "shape": list(w.shape),
              "buffer": buf(w.tobytes())}, **({} if q is None else {"quantization": {
                  "scale": q["w_scale"], "zero_point": w_zp, "quantized_dimension": 0}})),
        dict({"name": "input", "type": code, "shape": list(inp.shape)},
             **({} if q is None else {"quantization": {"scale": [q["in_scale"]], "zero_point": [q["in_zp"]]}})),
    ]
    inputs = [0, 1, 2]
    if b is not None:
        tensors.append(dict({"name": "bias", "type": "FLOAT32" if q is None else "INT32", "shape": [len(b)],
                             "buffer": buf(b.tobytes())},
                            **({} if q is None else {"quantization": {
                                "scale": [q["in_scale"] * s for s in q["w_scale"]], "zero_point": [0] * len(q["w_scale"])}})))
        inputs.append(3)
    tensors.append(dict({"name": "output", "type": code, "shape": out_shape},
                        **({} if q is None else {"quantization": {"scale": [q["out_scale"]], "zero_point": [q["out_zp"]]}})))
    options = {"padding": case["padding"], "stride_w": case["stride"][1], "stride_h": case["stride"][0]}
    broken = case.get("break")
    graph_inputs = [2]
    if broken == "shape_input":
        # Fed at run time and no output shape stated: nothing tells the output's size.
        del tensors[0]["buffer"]
        graph_inputs = [0, 2]
        del tensors[-1]["shape"]
    elif broken == "declared_output":
        tensors[-1]["shape"] = [out_shape[0], out_shape[1] + 1, out_shape[2], out_shape[3]]
    elif broken == "filter_rank3":
        shape = tensors[1]["shape"]
        tensors[1]["shape"] = [shape[0], shape[1] * shape[2], shape[3]]
    elif broken == "stride0":
        options["stride_h"] = 0
    elif broken == "int16":
        for t in tensors:
            if t["name"] in ("input", "output"):
                t["type"] = "INT16"
            if t["name"] == "bias":
                t["type"] = "INT64"
                buffers[t["buffer"]] = {"data": list(np.asarray(b, "<i8").tobytes())}
    if case.get("activation", "NONE") != "NONE":
        options["fused_activation_function"] = case["activation"]
    return {"version": 3,
            "operator_codes": [{"deprecated_builtin_code": 67, "builtin_code": "TRANSPOSE_CONV"}],
            "buffers": buffers,
            "subgraphs": [{"tensors": tensors, "inputs": graph_inputs, "outputs": [len(tensors) - 1],
                           "operators": [{"opcode_index": 0, "inputs": inputs, "outputs": [len(tensors) - 1],
                                          "builtin_options_type": "TransposeConvOptions",
                                          "builtin_options": options}]}]}


def main():
    cases = json.load(open(sys.argv[1]))
    out_dir = sys.argv[2]
    for case in cases:
        rng = np.random.default_rng(case.get("seed", 1))
        n, h, wd, c = case["input"]
        o = case["filters"]
        cw = c + 1 if case.get("break") == "filter_channels" else c
        kh, kw = case["filter"]
        sh, sw = case["stride"]
        oh, ow = case["output"] or [natural(h, kh, sh, case["padding"]), natural(wd, kw, sw, case["padding"])]
        out_shape = [n, oh, ow, o]
        if case["type"] == "float":
            x = rng.uniform(-1, 1, (n, h, wd, c)).astype(np.float32)
            w = rng.uniform(-1, 1, (o, kh, kw, cw)).astype(np.float32)
            b = rng.uniform(-1, 1, o).astype(np.float32) if case["bias"] else None
            data = {"input": x, "weights": w, "bias": b, "quant": None}
            y = None if cw != c else scatter(x.astype(np.float64), w.astype(np.float64), None if b is None else b.astype(np.float64),
                        (sh, sw), (oh, ow), case["padding"], case.get("activation", "NONE"))
            if y is not None:
                y.astype(np.float32).tofile(f"{out_dir}/{case['name']}.want.bin")
            x.tofile(f"{out_dir}/{case['name']}.in.bin")
        elif case["type"] == "int8":
            in_scale, in_zp = 0.05, -3
            x = rng.integers(-128, 128, (n, h, wd, c)).astype(np.int8)
            w = rng.integers(-127, 128, (o, kh, kw, cw)).astype(np.int8)
            w_scale = [float(v) for v in rng.uniform(0.004, 0.02, o)]
            b = rng.integers(-3000, 3000, o).astype(np.int32) if case["bias"] else None
            # The output range of the real values, so that the codes use most of int8.
            xr = (x.astype(np.float64) - in_zp) * in_scale
            wr = w.astype(np.float64) * np.array(w_scale)[:, None, None, None]
            br = None if b is None else b * in_scale * np.array(w_scale)
            y = scatter(xr, wr, br, (sh, sw), (oh, ow), case["padding"], "NONE") if cw == c else np.zeros(1)
            lo, hi = min(float(y.min()), 0.0), max(float(y.max()), 0.0)
            out_scale = (hi - lo) / 255.0 or 1.0
            out_zp = int(np.clip(round(-128 - lo / out_scale), -128, 127))
            data = {"input": x, "weights": w, "bias": b,
                    "quant": {"in_scale": in_scale, "in_zp": in_zp, "w_scale": w_scale,
                              "out_scale": out_scale, "out_zp": out_zp}}
            x.tofile(f"{out_dir}/{case['name']}.in.bin")
        if case["type"] == "uint8":
            # Weights around their zero point (wide ones reach 128 past it), one scale.
            w_zp = case.get("w_zp", 128)
            span = 127 if w_zp == 128 else 128
            x = rng.integers(0, 256, (n, h, wd, c)).astype(np.uint8)
            w = np.clip(rng.integers(w_zp - span, w_zp + span + 1, (o, kh, kw, cw)), 0, 255).astype(np.uint8)
            if w_zp != 128:
                w.flat[0] = min(w_zp + 128, 255) if w_zp < 128 else max(w_zp - 129, 0)  # one code past int8
            w_scale = [0.011]
            in_scale, in_zp = 0.05, 125
            b = rng.integers(-3000, 3000, o).astype(np.int32) if case["bias"] else None
            xr = (x.astype(np.float64) - in_zp) * in_scale
            wr = (w.astype(np.float64) - w_zp) * w_scale[0]
            br = None if b is None else b * in_scale * w_scale[0]
            y = scatter(xr, wr, br, (sh, sw), (oh, ow), case["padding"], "NONE")
            lo, hi = min(float(y.min()), 0.0), max(float(y.max()), 0.0)
            out_scale = (hi - lo) / 255.0 or 1.0
            out_zp = int(np.clip(round(-lo / out_scale), 0, 255))
            quant = {"in_scale": in_scale, "in_zp": in_zp, "w_scale": w_scale, "out_scale": out_scale,
                     "out_zp": out_zp, "w_zp": [w_zp], "type": "UINT8"}
            data = {"input": x, "weights": w, "bias": b, "quant": quant}
            x.tofile(f"{out_dir}/{case['name']}.in.bin")
            uint8_codes(x, w, b, quant, (sh, sw), (oh, ow), case["padding"],
                        case.get("activation", "NONE")).tofile(f"{out_dir}/{case['name']}.want.bin")
            twin = dict(quant, in_zp=in_zp - 128, out_zp=out_zp - 128, w_zp=[w_zp - 128], type="INT8")
            xs = (x.astype(np.int16) - 128).astype(np.int8)
            xs.tofile(f"{out_dir}/{case['name']}_twin.in.bin")
            with open(f"{out_dir}/{case['name']}_twin.json", "w") as f:
                json.dump(model(case, out_shape, {"input": xs, "weights": (w.astype(np.int16) - 128).astype(np.int8),
                                                  "bias": b, "quant": twin}), f)
        with open(f"{out_dir}/{case['name']}.json", "w") as f:
            json.dump(model(case, out_shape, data), f)
        print(case["name"], " ".join(str(v) for v in out_shape))


if __name__ == "__main__":
    main()
