"""Grouped int8 CONV_2D models (the filter's input channels a fraction of the input's) in flatc's
JSON form, and their inputs; with "depthwise": true a DEPTHWISE_CONV_2D of "filters" = C x its
depth multiplier instead ("groups" ignored). A model may end with a MAX_POOL_2D or
AVERAGE_POOL_2D at the convolution's output quantisation, which the tool merges into the
convolution.

Usage: grouped_conv_models.py CASES.json OUTDIR. CASES.json is a list of cases
{"name", "input": [N, H, W, C], "filters": O, "groups": g, "filter": [kh, kw], "stride": [sh, sw],
 "dilation": [dh, dw] (optional), "padding": "SAME"|"VALID", "bias": bool,
 "activation": "NONE"|"RELU"|"RELU6", "per_channel": bool, "pool": null or
 {"op": "MAX"|"AVERAGE", "filter": k, "stride": s, "padding": "VALID"|"SAME"}, "seed": int}.
Writes OUTDIR/NAME.json and OUTDIR/NAME.in.bin (int8 codes over the whole range); prints one line
per case: NAME and the output shape.
"""
import json
import sys

import numpy as np


def out_size(n, k, s, d, padding):
    ek = (k - 1) * d + 1
    return (n + s - 1) // s if padding == "SAME" else (n - ek) // s + 1


def begin_pad(n, k, s, d, padding):
    if padding != "SAME":
        return 0
    ek = (k - 1) * d + 1
    return max(((out_size(n, k, s, d, padding) - 1) * s + ek - n) // 2, 0)


def grouped_conv(x, w, b, groups, stride, dil, padding):
    """Real-valued x (N, H, W, C), w (O, kh, kw, C / g): the range of the outputs only."""
    n, h, wd, c = x.shape
    o, kh, kw, cg = w.shape
    oh, ow = out_size(h, kh, stride[0], dil[0], padding), out_size(wd, kw, stride[1], dil[1], padding)
    pt, pl = begin_pad(h, kh, stride[0], dil[0], padding), begin_pad(wd, kw, stride[1], dil[1], padding)
    y = np.zeros((n, oh, ow, o))
    fpg = o // groups
    for oy in range(oh):
        for ox in range(ow):
            for fy in range(kh):
                for fx in range(kw):
                    iy, ix = oy * stride[0] - pt + fy * dil[0], ox * stride[1] - pl + fx * dil[1]
                    if 0 <= iy < h and 0 <= ix < wd:
                        for oc in range(o):
                            g = oc // fpg
                            y[:, oy, ox, oc] += x[:, iy, ix, g * cg:(g + 1) * cg] @ w[oc, fy, fx]
    return y if b is None else y + b


def main():
    cases = json.load(open(sys.argv[1]))
    out_dir = sys.argv[2]
    for case in cases:
        rng = np.random.default_rng(case["seed"])
        n, h, wd, c = case["input"]
        depthwise = case.get("depthwise", False)
        o, g = case["filters"], (c if depthwise else case["groups"])
        kh, kw = case["filter"]
        stride, dil = case["stride"], case.get("dilation", [1, 1])
        in_scale, in_zp = 0.05, -3
        x = rng.integers(-128, 128, (n, h, wd, c)).astype(np.int8)
        w = rng.integers(-127, 128, (o, kh, kw, c // g)).astype(np.int8)
        w_scale = [float(v) for v in rng.uniform(0.004, 0.02, o)] if case["per_channel"] else [0.011]
        ws = np.array(w_scale if case["per_channel"] else w_scale * o)
        b = rng.integers(-3000, 3000, o).astype(np.int32) if case["bias"] else None
        y = grouped_conv((x.astype(np.float64) - in_zp) * in_scale, w * ws[:, None, None, None],
                         None if b is None else b * in_scale * ws, g, stride, dil, case["padding"])
        # Most of int8 for the real outputs (a relu's clamp cuts some of it off).
        lo, hi = min(float(y.min()), 0.0), max(float(y.max()), 0.0)
        out_scale = (hi - lo) / 255.0 or 1.0
        out_zp = int(np.clip(round(-128 - lo / out_scale), -128, 127))
        conv_shape = [n, y.shape[1], y.shape[2], o]

        buffers = [{}]

        def buf(raw):
            buffers.append({"data": list(raw)})
            return len(buffers) - 1

        out_q = {"scale": [out_scale], "zero_point": [out_zp]}
        # A depthwise filter is stored (1, kh, kw, O), its channel last.
        w_stored = np.ascontiguousarray(w.transpose(3, 1, 2, 0)) if depthwise else w
        tensors = [
            {"name": "input", "type": "INT8", "shape": [n, h, wd, c],
             "quantization": {"scale": [in_scale], "zero_point": [in_zp]}},
            {"name": "weights", "type": "INT8", "shape": list(w_stored.shape), "buffer": buf(w_stored.tobytes()),
             "quantization": {"scale": w_scale, "zero_point": [0] * len(w_scale),
                              "quantized_dimension": 3 if depthwise else 0}},
        ]
        conv_inputs = [0, 1]
        if b is not None:
            tensors.append({"name": "bias", "type": "INT32", "shape": [o], "buffer": buf(b.astype("<i4").tobytes()),
                            "quantization": {"scale": [in_scale * s for s in w_scale],
                                             "zero_point": [0] * len(w_scale)}})
            conv_inputs.append(2)
        else:
            conv_inputs.append(-1)
        tensors.append({"name": "conv", "type": "INT8", "shape": conv_shape, "quantization": out_q})
        conv_out = len(tensors) - 1
        codes = [{"deprecated_builtin_code": 4, "builtin_code": "DEPTHWISE_CONV_2D"} if depthwise
                 else {"deprecated_builtin_code": 3, "builtin_code": "CONV_2D"}]
        options = {"padding": case["padding"], "stride_w": stride[1], "stride_h": stride[0],
                   "dilation_w_factor": dil[1], "dilation_h_factor": dil[0],
                   "fused_activation_function": case.get("activation", "NONE")}
        if depthwise:
            options["depth_multiplier"] = o // c
        operators = [{"opcode_index": 0, "inputs": conv_inputs, "outputs": [conv_out],
                      "builtin_options_type": "DepthwiseConv2DOptions" if depthwise else "Conv2DOptions",
                      "builtin_options": options}]
        out_shape = conv_shape
        pool = case.get("pool")
        if pool:
            k, s, pp = pool["filter"], pool["stride"], pool.get("padding", "VALID")
            out_shape = [n, out_size(conv_shape[1], k, s, 1, pp), out_size(conv_shape[2], k, s, 1, pp), o]
            tensors.append({"name": "pooled", "type": "INT8", "shape": out_shape, "quantization": out_q})
            code = 17 if pool["op"] == "MAX" else 1
            codes.append({"deprecated_builtin_code": code, "builtin_code": pool["op"] + "_POOL_2D"})
            operators.append({"opcode_index": 1, "inputs": [conv_out], "outputs": [len(tensors) - 1],
                              "builtin_options_type": "Pool2DOptions",
                              "builtin_options": {"padding": pp, "stride_w": s, "stride_h": s, "filter_width": k,
                                                  "filter_height": k}})
        model = {"version": 3, "operator_codes": codes, "buffers": buffers,
                 "subgraphs": [{"tensors": tensors, "inputs": [0], "outputs": [len(tensors) - 1],
                                "operators": operators}]}
        json.dump(model, open(f"{out_dir}/{case['name']}.json", "w"))
        x.tofile(f"{out_dir}/{case['name']}.in.bin")
        print(case["name"], out_shape)


if __name__ == "__main__":
    main()
