"""Dilated ONNX pools with their inputs and ONNX Runtime's outputs for the generated network.

Usage: dilated_pool_cases.py RUNNER OUTDIR NAME...
torch.onnx.export models of nn.MaxPool1d / nn.MaxPool2d with dilation (strides, padding,
ceil_mode), the ONNX project's node test test_maxpool_2d_dilations, and hand-made models: SAME
padding, AveragePool of opset 19 (the set that gives it dilations), and QDQ max pools (one
quantisation, so that the pool runs on int8 / uint8 codes, and two, which runs in float). Also
pools that are not dilated: ceil mode dropping a last window, and windows over three spatial
axes (torch's MaxPool3d / AvgPool3d / AdaptiveAvgPool3d(1), made ones).
Writes OUTDIR/NAME/model.onnx, OUTDIR/NAME.in.bin and OUTDIR/NAME.out.bin (float32, channels
last as the generated network reads and writes them); prints NAME per case.
"""
import io
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures", "onnx"))
import onnx_runs_cache  # noqa: E402

NODE_TESTS = "/usr/share/libonnx-testdata/data/node"

# name: (torch module arguments, input shape)
TORCH = {
    "mp1d_d2": ("MaxPool1d", dict(kernel_size=3, stride=1, dilation=2), [1, 4, 20]),
    "mp1d_d3_s2_p1_ceil": ("MaxPool1d", dict(kernel_size=3, stride=2, padding=1, dilation=3, ceil_mode=True), [1, 3, 23]),
    "mp2d_d2": ("MaxPool2d", dict(kernel_size=3, dilation=2), [1, 3, 15, 14]),
    "mp2d_d2x3_s2x1_p1": ("MaxPool2d", dict(kernel_size=(3, 2), stride=(2, 1), padding=1, dilation=(2, 3)), [1, 4, 12, 13]),
    "mp2d_d3_s2_p1_ceil": ("MaxPool2d", dict(kernel_size=2, stride=2, padding=1, dilation=3, ceil_mode=True), [1, 2, 11, 10]),
    # Ceil mode whose last window would start past the input (H 6, stride 3): none there.
    "mp2d_k2_s3_ceil": ("MaxPool2d", dict(kernel_size=2, stride=3, ceil_mode=True), [1, 2, 6, 9]),
    "ap2d_k2_s3_ceil": ("AvgPool2d", dict(kernel_size=2, stride=3, ceil_mode=True), [1, 2, 6, 9]),
    # Windows over three spatial axes.
    "mp3d_k3_s2_p1": ("MaxPool3d", dict(kernel_size=3, stride=2, padding=1), [1, 3, 6, 7, 8]),
    "mp3d_k122": ("MaxPool3d", dict(kernel_size=(1, 2, 2), stride=(1, 2, 2)), [1, 2, 3, 6, 8]),
    "ap3d_k2": ("AvgPool3d", dict(kernel_size=2, stride=2), [1, 3, 4, 6, 8]),
    "ap3d_k3_s2_p1_ceil": ("AvgPool3d", dict(kernel_size=3, stride=2, padding=1, ceil_mode=True, count_include_pad=False),
                           [1, 2, 5, 7, 6]),
    "ap3d_k3_p1_count_pad": ("AvgPool3d", dict(kernel_size=(2, 3, 3), stride=(1, 2, 2), padding=(1, 1, 1)), [1, 2, 4, 7, 6]),
    "gap3d": ("AdaptiveAvgPool3d", dict(output_size=1), [1, 4, 3, 5, 6]),
    "gmp3d": ("AdaptiveMaxPool3d", dict(output_size=1), [1, 4, 3, 5, 6]),
}

# name: (op, opset, attributes, input shape). A SAME model's reference is its twin of explicit pads
# as ONNX defines them on the dilated extent (k - 1) * d + 1: ONNX Runtime 1.31 sizes them on the
# undilated kernel and gives a smaller output than the operator's definition.
MADE = {
    "mp2d_same_upper_d2": ("MaxPool", 12, dict(kernel_shape=[3, 3], strides=[2, 2], dilations=[2, 2], auto_pad="SAME_UPPER"),
                           [1, 3, 9, 10]),
    "ap2d_d2_p1": ("AveragePool", 19, dict(kernel_shape=[3, 3], dilations=[2, 2], pads=[1, 1, 1, 1]), [1, 3, 9, 9]),
    # Taps beyond the end pads (ceil mode) are counted neither with nor without count_include_pad.
    "ap2d_d2_s2_ceil_count_pad": ("AveragePool", 19, dict(kernel_shape=[2, 3], dilations=[2, 2], strides=[2, 2],
                                                          pads=[1, 0, 1, 1], ceil_mode=1, count_include_pad=1),
                                  [1, 2, 10, 9]),
    "ap1d_d3": ("AveragePool", 19, dict(kernel_shape=[3], dilations=[3], strides=[2], pads=[2, 1]), [1, 5, 17]),
    "ap2d_d2_batch3": ("AveragePool", 19, dict(kernel_shape=[2, 2], dilations=[3, 2], strides=[1, 2], pads=[1, 1, 0, 1]),
                       [3, 2, 8, 9]),
    "ap2d_same_lower_d2": ("AveragePool", 19, dict(kernel_shape=[3, 3], strides=[2, 2], dilations=[2, 2],
                                                   auto_pad="SAME_LOWER"), [1, 2, 9, 10]),
    "mp3d_same_lower_d2": ("MaxPool", 12, dict(kernel_shape=[2, 3, 3], strides=[1, 2, 2], dilations=[1, 2, 1],
                                               auto_pad="SAME_LOWER"), [1, 2, 4, 9, 8]),
    "mp3d_d2_ceil": ("MaxPool", 12, dict(kernel_shape=[2, 2, 3], strides=[2, 1, 2], pads=[0, 1, 1, 1, 0, 1],
                                         dilations=[1, 2, 1], ceil_mode=1), [1, 3, 4, 6, 7]),
    "ap3d_d2": ("AveragePool", 19, dict(kernel_shape=[2, 2, 2], dilations=[2, 1, 2], pads=[1, 0, 1, 1, 1, 0]),
                [1, 3, 4, 6, 7]),
    "gmp3d_made": ("GlobalMaxPool", 13, {}, [1, 3, 2, 4, 5]),
}

# name: (input quantisation, output quantisation, element type): x -> Q -> DQ -> MaxPool -> Q -> DQ
QDQ = {
    "qdq_s8_one_scale": ((0.05, 3), (0.05, 3), TensorProto.INT8),
    "qdq_u8_one_scale": ((0.04, 128), (0.04, 128), TensorProto.UINT8),
    "qdq_s8_two_scales": ((0.05, 3), (0.03, -2), TensorProto.INT8),
}
QDQ_POOL = dict(kernel_shape=[3, 2], strides=[1, 2], pads=[2, 1, 2, 1], dilations=[2, 3])
QDQ_SHAPE = [1, 4, 10, 11]


def channels_last(a):
    return np.ascontiguousarray(np.moveaxis(a, 1, -1))


def torch_model(kind, kwargs, shape):
    import torch

    module = getattr(torch.nn, kind)(**kwargs).eval()
    f = io.BytesIO()
    torch.onnx.export(module, torch.zeros(shape), f, input_names=["x"], output_names=["y"])
    return onnx.load_from_string(f.getvalue())


def made_model(op, opset, attrs, shape):
    node = helper.make_node(op, ["x"], ["y"], name="pool", **attrs)
    graph = helper.make_graph([node], "pool", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    return model


def explicit_pads(attrs, shape):
    """The attributes with auto_pad SAME_UPPER / SAME_LOWER written as ONNX's pads."""
    attrs = dict(attrs)
    mode = attrs.pop("auto_pad")
    begin, end = [], []
    for i, n in enumerate(shape[2:]):
        k, s, d = attrs["kernel_shape"][i], attrs["strides"][i], attrs["dilations"][i]
        total = max(0, (-(-n // s) - 1) * s + (k - 1) * d + 1 - n)
        small, large = total // 2, total - total // 2
        begin.append(small if mode == "SAME_UPPER" else large)
        end.append(large if mode == "SAME_UPPER" else small)
    attrs["pads"] = begin + end
    return attrs


def qdq_model(qin, qout, elem):
    def q(name, scale, zero):
        return [numpy_helper.from_array(np.array(scale, np.float32), name + "_s"),
                helper.make_tensor(name + "_z", elem, [], [zero])]

    inits = q("a", *qin) + q("b", *qout)
    nodes = [
        helper.make_node("QuantizeLinear", ["x", "a_s", "a_z"], ["xq"]),
        helper.make_node("DequantizeLinear", ["xq", "a_s", "a_z"], ["xd"]),
        helper.make_node("MaxPool", ["xd"], ["p"], name="pool", **QDQ_POOL),
        helper.make_node("QuantizeLinear", ["p", "b_s", "b_z"], ["pq"]),
        helper.make_node("DequantizeLinear", ["pq", "b_s", "b_z"], ["y"]),
    ]
    graph = helper.make_graph(nodes, "qdq_pool", [helper.make_tensor_value_info("x", TensorProto.FLOAT, QDQ_SHAPE)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def main():
    runner, out_dir, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    rng = np.random.default_rng(11)
    for name in names:
        folder = os.path.join(out_dir, name)
        os.makedirs(folder, exist_ok=True)
        reference = None
        if name == "test_maxpool_2d_dilations":
            d = os.path.join(NODE_TESTS, name)
            model = onnx.load(os.path.join(d, "model.onnx"))
            x = numpy_helper.to_array(onnx.load_tensor(os.path.join(d, "test_data_set_0", "input_0.pb")))
        elif name in TORCH:
            kind, kwargs, shape = TORCH[name]
            model = torch_model(kind, kwargs, shape)
            x = rng.standard_normal(shape).astype(np.float32)
        elif name in MADE:
            op, opset, attrs, shape = MADE[name]
            model = made_model(op, opset, attrs, shape)
            x = rng.standard_normal(shape).astype(np.float32)
            if "auto_pad" in attrs:
                reference = made_model(op, opset, explicit_pads(attrs, shape), shape)
        else:
            model = qdq_model(*QDQ[name])
            x = rng.uniform(-4, 4, QDQ_SHAPE).astype(np.float32)
        path = os.path.join(folder, "model.onnx")
        onnx.save(model, path)
        ref_path = path
        if reference is not None:
            ref_path = os.path.join(folder, "reference.onnx")
            onnx.save(reference, ref_path)
        x_name = model.graph.input[0].name
        np.save(os.path.join(folder, "x.npy"), x)
        ran = onnx_runs_cache.run(["node", runner, "run", ref_path, "--input", x_name + "=" + os.path.join(folder, "x.npy"),
                                   "--output-dir", os.path.join(folder, "ort")])
        if ran.returncode != 0:
            sys.exit("ONNX Runtime failed on %s: %s" % (name, ran.stderr))
        y = np.load(json.loads(ran.stdout)["outputs"][0]["file"])
        if name == "test_maxpool_2d_dilations":
            want = numpy_helper.to_array(onnx.load_tensor(os.path.join(d, "test_data_set_0", "output_0.pb")))
            assert np.array_equal(y, want), "ONNX Runtime differs from the node test's output"
        open(os.path.join(out_dir, name + ".in.bin"), "wb").write(channels_last(x).astype(np.float32).tobytes())
        open(os.path.join(out_dir, name + ".out.bin"), "wb").write(channels_last(y).astype(np.float32).tobytes())
        print(name)


if __name__ == "__main__":
    main()
