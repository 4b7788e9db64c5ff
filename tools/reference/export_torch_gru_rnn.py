#!/usr/bin/python3
"""Exports torch nn.GRU and nn.RNN models to ONNX for the recurrent import tests: one layer (two
where `layers` says), time-major (batch-first where `batch_first` is set), constant non-zero
initial states where `h0` is set; the cases by name below.

Usage: export_torch_gru_rnn.py OUT_DIR [CASE ...]   (no case: all)
Writes OUT_DIR/<case>.onnx; the weights come from a fixed seed.
"""
import os
import sys

import torch

CASES = {
    # torch's GRU is the operator's linear_before_reset=1.
    "gru_h8_s5_h0": dict(cell="gru", hidden=8, steps=5, features=4, bidirectional=False, batch=1, h0=True),
    "gru_h16_s1": dict(cell="gru", hidden=16, steps=1, features=3, bidirectional=False, batch=1, h0=False),
    # Both directions: the last states only, then the sequence too (read by a Transpose and Reshape),
    # at a batch of one and above.
    "gru_h6_s7_bidir_h": dict(cell="gru", hidden=6, steps=7, features=5, bidirectional=True, batch=1, h0=True,
                              outputs="h"),
    "gru_h6_s7_bidir_y": dict(cell="gru", hidden=6, steps=7, features=5, bidirectional=True, batch=1, h0=True),
    "gru_h5_s4_b3_bidir_y": dict(cell="gru", hidden=5, steps=4, features=3, bidirectional=True, batch=3, h0=True),
    "rnn_tanh_h4_s5_b2_bidir_y": dict(cell="rnn", hidden=4, steps=5, features=3, bidirectional=True, batch=2,
                                      h0=False),
    "rnn_tanh_h8_s6_h0": dict(cell="rnn", hidden=8, steps=6, features=4, bidirectional=False, batch=1, h0=True),
    "rnn_relu_h6_s4": dict(cell="rnn", hidden=6, steps=4, features=3, bidirectional=False, batch=1, h0=False,
                           nonlinearity="relu"),
    "rnn_tanh_h4_s5_bidir_h": dict(cell="rnn", hidden=4, steps=5, features=3, bidirectional=True, batch=1, h0=False,
                                   outputs="h"),
    # Two layers of both directions: torch feeds the second the first's sequence through a
    # Transpose (0, 2, 1, 3) and a Reshape; batch-first adds a Transpose (1, 0, 2) at each end.
    "gru_h6_s5_2layers_bidir_y": dict(cell="gru", hidden=6, steps=5, features=4, bidirectional=True, batch=1,
                                      h0=False, layers=2),
    "gru_h5_s4_b2_2layers_bidir_bf_y": dict(cell="gru", hidden=5, steps=4, features=3, bidirectional=True, batch=2,
                                            h0=False, layers=2, batch_first=True),
}


class Net(torch.nn.Module):
    def __init__(self, c):
        super().__init__()
        layers, bf = c.get("layers", 1), c.get("batch_first", False)
        if c["cell"] == "gru":
            self.rnn = torch.nn.GRU(c["features"], c["hidden"], num_layers=layers, bidirectional=c["bidirectional"],
                                    batch_first=bf)
        else:
            self.rnn = torch.nn.RNN(c["features"], c["hidden"], num_layers=layers, bidirectional=c["bidirectional"],
                                    nonlinearity=c.get("nonlinearity", "tanh"), batch_first=bf)
        d = (2 if c["bidirectional"] else 1) * layers
        self.use_h0 = c["h0"]
        self.outputs = c.get("outputs", "yh")
        self.register_buffer("h0", 0.5 * torch.randn(d, c["batch"], c["hidden"]))

    def forward(self, x):
        y, h = self.rnn(x, self.h0) if self.use_h0 else self.rnn(x)
        return h if self.outputs == "h" else (y, h)


def main():
    out = sys.argv[1]
    names = sys.argv[2:] or list(CASES)
    os.makedirs(out, exist_ok=True)
    for name in names:
        c = CASES[name]
        torch.manual_seed(4321)
        net = Net(c).eval()
        x = (torch.randn(c["batch"], c["steps"], c["features"]) if c.get("batch_first")
             else torch.randn(c["steps"], c["batch"], c["features"]))
        outputs = ["h"] if c.get("outputs") == "h" else ["y", "h"]
        torch.onnx.export(net, (x,), os.path.join(out, name + ".onnx"), input_names=["x"], output_names=outputs,
                          opset_version=13)


if __name__ == "__main__":
    main()
