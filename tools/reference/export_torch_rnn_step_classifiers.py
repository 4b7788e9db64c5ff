#!/usr/bin/python3
"""Exports torch sequence classifiers that read one step of a recurrent layer's sequence to ONNX:
nn.GRU, nn.LSTM or nn.RNN (4 features, hidden 6, one or both directions, 5 steps), then
nn.Linear to 3 of the last or the first step: y[-1] / y[0] time-major, y[:, -1] / y[:, 0] batch
first. torch writes the step as a Gather of a scalar index along the steps axis, behind a Squeeze
(one direction) or a Transpose (0, 2, 1, 3) and a Reshape (both).

Usage: export_torch_rnn_step_classifiers.py OUT_DIR [CASE ...]   (no case: all)
A case is <cell>_<uni|bi>_<tm|bf>_<last|first>_b<batch>, e.g. gru_bi_tm_last_b1; it is written to
OUT_DIR/<case>.onnx (opset 13), the weights from a fixed seed.
"""
import os
import sys

import torch

CELLS = {"gru": torch.nn.GRU, "lstm": torch.nn.LSTM, "rnn": torch.nn.RNN}


class Net(torch.nn.Module):
    def __init__(self, cell, both, batch_first, last):
        super().__init__()
        self.rnn = CELLS[cell](4, 6, bidirectional=both, batch_first=batch_first)
        self.fc = torch.nn.Linear(12 if both else 6, 3)
        self.batch_first = batch_first
        self.step = -1 if last else 0

    def forward(self, x):
        y = self.rnn(x)[0]
        return self.fc(y[:, self.step] if self.batch_first else y[self.step])


def parse(name):
    cell, direction, order, step, batch = name.split("_")
    if cell not in CELLS or direction not in ("uni", "bi") or order not in ("tm", "bf") or \
            step not in ("last", "first") or not batch.startswith("b"):
        raise SystemExit("unknown case: " + name)
    return cell, direction == "bi", order == "bf", step == "last", int(batch[1:])


def all_cases():
    return [f"{c}_{d}_{o}_{s}_b{b}" for c in CELLS for d in ("uni", "bi") for o in ("tm", "bf")
            for s in ("last", "first") for b in (1, 3)]


def main():
    out = sys.argv[1]
    names = sys.argv[2:] or all_cases()
    os.makedirs(out, exist_ok=True)
    for name in names:
        cell, both, batch_first, last, batch = parse(name)
        torch.manual_seed(2027)
        net = Net(cell, both, batch_first, last).eval()
        x = torch.randn(batch, 5, 4) if batch_first else torch.randn(5, batch, 4)
        torch.onnx.export(net, (x,), os.path.join(out, name + ".onnx"), input_names=["x"], output_names=["y"],
                          opset_version=13)


if __name__ == "__main__":
    main()
