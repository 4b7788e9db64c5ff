#!/usr/bin/python3
"""Exports torch nn.LSTM models to ONNX for the recurrent import tests: one layer and batch 1
unless a case says, no projection, constant non-zero initial states; the cases by name below (hidden size, steps,
features, bidirectional, and layers, batch, batch_first where given).

Usage: export_torch_lstm.py OUT_DIR [CASE ...]   (no case: all)
Writes OUT_DIR/<case>.onnx; the weights come from a fixed seed.
"""
import os
import sys

import torch

CASES = {
    "lstm_h8_s1": dict(hidden=8, steps=1, features=4, bidirectional=False),
    "lstm_h20_s10": dict(hidden=20, steps=10, features=6, bidirectional=False),
    "lstm_h8_s10_bidir": dict(hidden=8, steps=10, features=4, bidirectional=True),
    "lstm_h20_s1_bidir": dict(hidden=20, steps=1, features=3, bidirectional=True),
    # A batch of 3, both directions: the run-time-weights kernel, its sequence read by a Transpose and Reshape.
    "lstm_h6_s5_b3_bidir": dict(hidden=6, steps=5, features=4, bidirectional=True, batch=3),
    # Two stacked bidirectional layers: torch puts a Transpose (0, 2, 1, 3) and a Reshape between them.
    "lstm_h7_s4_l2_bidir": dict(hidden=7, steps=4, features=5, bidirectional=True, layers=2),
    "lstm_h5_s6_b2_l2_bidir_bf": dict(hidden=5, steps=6, features=3, bidirectional=True, layers=2, batch=2,
                                      batch_first=True),
}


class Net(torch.nn.Module):
    def __init__(self, c):
        super().__init__()
        self.lstm = torch.nn.LSTM(c["features"], c["hidden"], num_layers=c.get("layers", 1),
                                  bidirectional=c["bidirectional"], batch_first=c.get("batch_first", False))
        d = (2 if c["bidirectional"] else 1) * c.get("layers", 1)
        # Initial states as constants (non-zero: they must reach the kernel); without them the
        # export builds zero states from the input's shape at run time.
        self.register_buffer("h0", 0.5 * torch.randn(d, c.get("batch", 1), c["hidden"]))
        self.register_buffer("c0", 0.5 * torch.randn(d, c.get("batch", 1), c["hidden"]))

    def forward(self, x):
        y, (h, c) = self.lstm(x, (self.h0, self.c0))
        return y


def main():
    out = sys.argv[1]
    names = sys.argv[2:] or list(CASES)
    os.makedirs(out, exist_ok=True)
    for name in names:
        c = CASES[name]
        torch.manual_seed(1234)
        net = Net(c).eval()
        b = c.get("batch", 1)
        x = torch.randn(b, c["steps"], c["features"]) if c.get("batch_first") else torch.randn(c["steps"], b, c["features"])
        torch.onnx.export(net, (x,), os.path.join(out, name + ".onnx"), input_names=["x"], output_names=["y"],
                          opset_version=13)


if __name__ == "__main__":
    main()
