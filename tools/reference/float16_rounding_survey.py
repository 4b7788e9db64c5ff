#!/usr/bin/python3
"""Where ONNX Runtime's CPU provider rounds the values of float16 graphs, per operator family.

Each case is a small float16 graph run by onnx_runner.js; its output is compared, element by
element, with numpy's float32 (float64 for the reductions) result rounded to binary16 once at the
output ("once") and with the same rounded after every node too ("each node"). One line a case:
how many elements differ from each (0 under "once" and not under "each node": the runtime does
not round between nodes).

    /usr/bin/python3 tools/reference/float16_rounding_survey.py
"""
import os
import subprocess
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "onnx_runner.js")
rng = np.random.default_rng(7)
N = helper.make_node


def r(v):
    return np.asarray(v, np.float32).astype(np.float16).astype(np.float32)


def run(tmp, name, nodes, inputs):
    info = [helper.make_tensor_value_info(n, TensorProto.FLOAT16, list(a.shape)) for n, a in inputs]
    model = helper.make_model(helper.make_graph(nodes, name, info, [helper.make_tensor_value_info("y", 10, None)]),
                              opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    path = os.path.join(tmp, name + ".onnx")
    onnx.save(model, path)
    args = ["node", RUNNER, "run", path]
    for n, a in inputs:
        np.save(os.path.join(tmp, n + ".npy"), a)
        args += ["--input", f"{n}={os.path.join(tmp, n + '.npy')}"]
    subprocess.run(args + ["--output-dir", os.path.join(tmp, "o")], check=True, capture_output=True)
    return np.load(os.path.join(tmp, "o", "output_0.npy")).astype(np.float32)


def half(*shape, lo=-4.0, hi=4.0):
    return rng.uniform(lo, hi, shape).astype(np.float16)


def main():
    a, b, c, d = half(1, 512), half(1, 512, lo=0.25), half(1, 512), half(1, 512, lo=0.25)
    A, B, C, D = (v.astype(np.float32) for v in (a, b, c, d))
    m, k = half(8, 64), half(64, 16)
    x, w = half(1, 4, 8, 8), half(6, 4, 3, 3, lo=-1, hi=1)
    X = x.astype(np.float64)
    conv = np.zeros((1, 6, 6, 6))
    for i in range(6):
        for j in range(6):
            conv[0, :, i, j] = np.tensordot(w.astype(np.float64), X[0, :, i:i + 3, j:j + 3], axes=3)
    e = np.exp(X - X.max(-1, keepdims=True))
    two = [("a", a), ("b", b), ("c", c), ("d", d)]
    cases = [  # name, nodes, inputs, rounded once, rounded after each node
        ("Mul then Add", [N("Mul", ["a", "b"], ["t"]), N("Add", ["t", "c"], ["y"])], two, A * B + C, r(A * B) + C),
        ("Add then Mul", [N("Add", ["a", "b"], ["t"]), N("Mul", ["t", "c"], ["y"])], two, (A + B) * C, r(A + B) * C),
        ("Sub then Div", [N("Sub", ["a", "c"], ["t"]), N("Div", ["t", "b"], ["y"])], two, (A - C) / B, r(A - C) / B),
        ("Mul then Sqrt", [N("Mul", ["b", "d"], ["t"]), N("Sqrt", ["t"], ["y"])], two, np.sqrt(B * D), np.sqrt(r(B * D))),
        ("Add then Sigmoid", [N("Add", ["a", "c"], ["t"]), N("Sigmoid", ["t"], ["y"])], two,
         1 / (1 + np.exp(-(A + C))), 1 / (1 + np.exp(-r(A + C)))),
        ("MatMul", [N("MatMul", ["m", "k"], ["y"])], [("m", m), ("k", k)],
         m.astype(np.float64) @ k.astype(np.float64), None),
        ("Conv", [N("Conv", ["x", "w"], ["y"])], [("x", x), ("w", w)], conv, None),
        ("ReduceMean", [N("ReduceMean", ["x"], ["y"], axes=[-1])], [("x", x)], X.mean(-1, keepdims=True), None),
        ("Softmax", [N("Softmax", ["x"], ["y"], axis=-1)], [("x", x)], e / e.sum(-1, keepdims=True), None),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        for name, nodes, inputs, once, each in cases:
            got = run(tmp, name.replace(" ", "_"), nodes, inputs).ravel()
            line = f"{name:18s} {got.size:5d} elements: differ from once {int(np.sum(got != r(once).ravel())):4d}"
            if each is not None:
                line += f", from each node {int(np.sum(got != r(each).ravel())):4d}"
            print(line)


if __name__ == "__main__":
    main()
