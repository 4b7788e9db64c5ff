"""ONNX MaxPool models whose second output (the positions of the maxima) is read, with their
inputs and reference outputs for the generated network (channels last: the input and both outputs
moved from (N, C, H, W) to (N, H, W, C); the positions themselves stay the ONNX ones).

Usage: maxpool_indices_cases.py RUNNER OUTDIR SHARED_DIR... -- MADE
Each SHARED_DIR holds model.onnx and test_data_set_0 (input_0, output_0, output_1): its outputs
are the reference. The made cases are written here with small integer values (many equal maxima
in a window) and run on ONNX Runtime through RUNNER (onnx_runner.js) for their reference.
Writes OUTDIR/NAME/model.onnx, OUTDIR/NAME.in.bin, OUTDIR/NAME.out0.bin (float32) and
OUTDIR/NAME.out1.bin (int64 positions); prints NAME per case.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures", "onnx"))
import onnx_runs_cache  # noqa: E402

# name: (input shape (N, C, H, W), MaxPool attributes)
MADE = {
    "pads_storage1": ([1, 3, 7, 9], dict(kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1], storage_order=1)),
    "dilated": ([1, 2, 8, 8], dict(kernel_shape=[2, 3], strides=[1, 2], dilations=[2, 1])),
    "ceil": ([1, 2, 8, 7], dict(kernel_shape=[3, 3], strides=[2, 2], ceil_mode=1)),
    "same_upper": ([1, 2, 7, 6], dict(kernel_shape=[3, 3], strides=[2, 2], auto_pad="SAME_UPPER")),
    "same_lower_storage1": ([1, 1, 5, 5], dict(kernel_shape=[2, 2], auto_pad="SAME_LOWER", storage_order=1)),
    "valid_asymmetric_pads": ([1, 4, 6, 5], dict(kernel_shape=[3, 2], strides=[1, 1], pads=[0, 1, 2, 0])),
    # The window longer than the width by less than a stride: one place, past the input's end.
    "past_end": ([1, 2, 5, 2], dict(kernel_shape=[3, 3], strides=[2, 2])),
    # One spatial axis: refused by name.
    "one_axis": ([1, 2, 8], dict(kernel_shape=[3], strides=[2])),
}


def channels_last(a):
    return np.ascontiguousarray(np.moveaxis(a, 1, -1))


def write(out_dir, name, x, y, z):
    open(os.path.join(out_dir, name + ".in.bin"), "wb").write(channels_last(x).astype(np.float32).tobytes())
    open(os.path.join(out_dir, name + ".out0.bin"), "wb").write(channels_last(y).astype(np.float32).tobytes())
    open(os.path.join(out_dir, name + ".out1.bin"), "wb").write(channels_last(z).astype(np.int64).tobytes())
    print(name)


def main():
    runner, out_dir = sys.argv[1], sys.argv[2]
    args = sys.argv[3:]
    split = args.index("--") if "--" in args else len(args)
    shared, made = args[:split], args[split + 1:]
    for d in shared:
        name = os.path.basename(os.path.normpath(d))
        os.makedirs(os.path.join(out_dir, name), exist_ok=True)
        onnx.save(onnx.load(os.path.join(d, "model.onnx")), os.path.join(out_dir, name, "model.onnx"))
        load = lambda f: numpy_helper.to_array(onnx.load_tensor(os.path.join(d, "test_data_set_0", f)))
        write(out_dir, name, load("input_0.pb"), load("output_0.pb"), load("output_1.pb"))
    rng = np.random.default_rng(7)
    for name in made:
        shape, attrs = MADE[name]
        node = helper.make_node("MaxPool", ["x"], ["y", "i"], name="pool", **attrs)

        def model_of(y_shape, i_shape):
            graph = helper.make_graph([node], name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                                      [helper.make_tensor_value_info("y", TensorProto.FLOAT, y_shape),
                                       helper.make_tensor_value_info("i", TensorProto.INT64, i_shape)])
            return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])

        folder = os.path.join(out_dir, name)
        os.makedirs(folder, exist_ok=True)
        # The runtime states the output shapes; the model then states them too, as exporters do.
        onnx.save(model_of(None, None), os.path.join(folder, "model.onnx"))
        x = rng.integers(-3, 4, shape).astype(np.float32)
        np.save(os.path.join(folder, "x.npy"), x)
        # Through the tests' result cache: the other suite reads the runtime's outputs back.
        ran = onnx_runs_cache.run(["node", runner, "run", os.path.join(folder, "model.onnx"), "--input",
                                   "x=" + os.path.join(folder, "x.npy"), "--output-dir", os.path.join(folder, "ort")])
        if ran.returncode != 0:
            sys.exit("ONNX Runtime failed on %s: %s" % (name, ran.stderr))
        outs = {o["name"]: np.load(o["file"]) for o in json.loads(ran.stdout)["outputs"]}
        model = model_of(list(outs["y"].shape), list(outs["i"].shape))
        onnx.checker.check_model(model)
        onnx.save(model, os.path.join(folder, "model.onnx"))
        write(out_dir, name, x, outs["y"], outs["i"])


if __name__ == "__main__":
    main()
