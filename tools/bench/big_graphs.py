#!/usr/bin/python3
"""Writes the large graphs that `generate` is timed on into OUT_DIR:
- chainN.onnx: N/2 Conv 3x3 + N/2 Relu in one chain at 1x4x8x8 (one long beam search);
- resN.onnx: N/3 blocks of Conv + Relu + Add, each Add taking the output of four blocks back
  (long-lived buffers);
- wideN.onnx: N/2 branches of Conv 1x1 + Relu from one input, concatenated at the end (every
  branch's output lives to the end);
for N = 300 and 1000, and cl2d_long.h5 (a Keras ConvLSTM2D unrolled over 96 steps, from
tests/fixtures/keras/make_conv_lstm_models.py, with its input and output data beside it).
The weights are seeded, so two runs write the same files.

    /usr/bin/python3 tools/bench/big_graphs.py OUT_DIR
    tools/bench/big_generate_seconds.sh --models OUT_DIR --before OLD_CORVANE --after NEW_CORVANE
    tools/bench/generate_identical.sh --big OUT_DIR OLD_CORVANE NEW_CORVANE
"""
import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))


def _save(nodes, inits, name, out_shape, out_name, path):
    g = helper.make_graph(nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 8, 8])],
                          [helper.make_tensor_value_info(out_name, TensorProto.FLOAT, out_shape)], inits)
    onnx.save(helper.make_model(g, opset_imports=[helper.make_opsetid("", 13)]), path)


def chain(rng, n, path):
    nodes, inits, x = [], [], "x"
    for i in range(n // 2):
        inits.append(numpy_helper.from_array(rng.standard_normal((4, 4, 3, 3)).astype(np.float32) * 0.1, f"w{i}"))
        nodes.append(helper.make_node("Conv", [x, f"w{i}"], [f"c{i}"], pads=[1, 1, 1, 1]))
        nodes.append(helper.make_node("Relu", [f"c{i}"], [f"r{i}"]))
        x = f"r{i}"
    _save(nodes, inits, "chain", [1, 4, 8, 8], x, path)


def resnet(rng, n, path, skip=4):
    nodes, inits, outs, x = [], [], ["x"], "x"
    for i in range(n // 3):
        inits.append(numpy_helper.from_array(rng.standard_normal((4, 4, 3, 3)).astype(np.float32) * 0.1, f"w{i}"))
        nodes.append(helper.make_node("Conv", [x, f"w{i}"], [f"c{i}"], pads=[1, 1, 1, 1]))
        nodes.append(helper.make_node("Relu", [f"c{i}"], [f"r{i}"]))
        nodes.append(helper.make_node("Add", [f"r{i}", outs[max(0, len(outs) - skip)]], [f"a{i}"]))
        x = f"a{i}"
        outs.append(x)
    _save(nodes, inits, "res", [1, 4, 8, 8], x, path)


def wide(rng, n, path):
    nodes, inits, outs = [], [], []
    for i in range(n // 2):
        inits.append(numpy_helper.from_array(rng.standard_normal((2, 4, 1, 1)).astype(np.float32) * 0.1, f"w{i}"))
        nodes.append(helper.make_node("Conv", ["x", f"w{i}"], [f"c{i}"]))
        nodes.append(helper.make_node("Relu", [f"c{i}"], [f"r{i}"]))
        outs.append(f"r{i}")
    nodes.append(helper.make_node("Concat", outs, ["y"], axis=1))
    _save(nodes, inits, "wide", [1, n, 8, 8], "y", path)


def main(argv):
    parser = argparse.ArgumentParser(prog=os.path.basename(argv[0]) if argv else "big_graphs.py",
                                     description=__doc__.split("\n\n")[0],
                                     epilog=__doc__.split("\n\n", 1)[1] if "\n\n" in __doc__ else None,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out_dir", metavar="OUT_DIR", help="folder the graphs are written into (made if missing)")
    out = parser.parse_args(argv[1:]).out_dir
    os.makedirs(out, exist_ok=True)
    # One generator over the files in this order: the weights are those of earlier sessions' figures.
    rng = np.random.default_rng(0)
    for n in (300, 1000):
        chain(rng, n, os.path.join(out, f"chain{n}.onnx"))
        resnet(rng, n, os.path.join(out, f"res{n}.onnx"))
        wide(rng, n, os.path.join(out, f"wide{n}.onnx"))
    sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "fixtures", "keras"))
    import make_conv_lstm_models
    return make_conv_lstm_models.main(["", out, "cl2d_long"]) or 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
