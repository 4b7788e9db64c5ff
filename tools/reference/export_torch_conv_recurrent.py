#!/usr/bin/python3
"""Exports torch models of a Conv1d ahead of one nn.GRU, nn.RNN or nn.LSTM layer to ONNX (the
convolution makes the compiled graph channel-first): (batch, channels, steps) through the Conv1d,
then permuted to (steps, batch, features), or to (batch, steps, features) for a batch-first layer;
the sequence and the last hidden state as outputs, constant non-zero initial states where `h0` is
set. A `tail` (relu, add_relu, matmul, gelu, softmaxK over axis K) computes on the time-first sequence
the layer gives, which is then permuted to batch first: torch's reshape of both directions' sequence (or its squeeze of the one
direction) is then read by that node, not by a transpose. The cases by name below.

Usage: export_torch_conv_recurrent.py OUT_DIR [CASE ...]   (no case: all)
Writes OUT_DIR/<case>.onnx; the weights come from a fixed seed.
"""
import os
import sys

import torch

CASES = {
    "conv_gru_b2": dict(cell="gru", hidden=5, steps=6, channels=3, features=4, batch=2, bidirectional=False, h0=True),
    "conv_gru_b3_bidir": dict(cell="gru", hidden=4, steps=5, channels=2, features=3, batch=3, bidirectional=True,
                              h0=False),
    "conv_gru_b2_batch_first": dict(cell="gru", hidden=3, steps=4, channels=3, features=4, batch=2,
                                    bidirectional=True, h0=True, batch_first=True),
    "conv_rnn_b2_bidir": dict(cell="rnn", hidden=4, steps=5, channels=3, features=4, batch=2, bidirectional=True,
                              h0=True),
    "conv_rnn_b3_relu": dict(cell="rnn", hidden=6, steps=3, channels=2, features=5, batch=3, bidirectional=False,
                             h0=False, nonlinearity="relu"),
    "conv_lstm_b2": dict(cell="lstm", hidden=4, steps=5, channels=3, features=4, batch=2, bidirectional=False,
                         h0=True),
    "conv_lstm_b3_bidir": dict(cell="lstm", hidden=3, steps=4, channels=2, features=3, batch=3, bidirectional=True,
                               h0=True),
    "conv_gru_b2_bidir_relu_batch_out": dict(cell="gru", hidden=3, steps=4, channels=3, features=4, batch=2,
                                             bidirectional=True, h0=True, tail="relu"),
    "conv_lstm_b3_bidir_add_relu_batch_out": dict(cell="lstm", hidden=3, steps=4, channels=2, features=3, batch=3,
                                             bidirectional=True, h0=True, tail="add_relu"),
    "conv_rnn_b2_bidir_matmul_batch_out": dict(cell="rnn", hidden=4, steps=5, channels=3, features=4, batch=2,
                                               bidirectional=True, h0=False, tail="matmul"),
    "conv_gru_b2_bidir_softmax1_batch_out": dict(cell="gru", hidden=3, steps=4, channels=3, features=4, batch=2,
                                                 bidirectional=True, h0=False, tail="softmax1"),
    "conv_gru_b2_bidir_softmax2_batch_out": dict(cell="gru", hidden=3, steps=4, channels=3, features=4, batch=2,
                                                 bidirectional=True, h0=False, tail="softmax2"),
    "conv_gru_b3_relu_batch_out": dict(cell="gru", hidden=5, steps=3, channels=2, features=4, batch=3,
                                       bidirectional=False, h0=False, tail="relu"),
    "conv_lstm_b2_bidir_gelu_batch_out": dict(cell="lstm", hidden=3, steps=4, channels=3, features=4, batch=2,
                                              bidirectional=True, h0=True, tail="gelu"),
}


class Net(torch.nn.Module):
    def __init__(self, c):
        super().__init__()
        self.conv = torch.nn.Conv1d(c["channels"], c["features"], kernel_size=1)
        kw = dict(num_layers=1, bidirectional=c["bidirectional"], batch_first=c.get("batch_first", False))
        if c["cell"] == "gru":
            self.rnn = torch.nn.GRU(c["features"], c["hidden"], **kw)
        elif c["cell"] == "rnn":
            self.rnn = torch.nn.RNN(c["features"], c["hidden"], nonlinearity=c.get("nonlinearity", "tanh"), **kw)
        else:
            self.rnn = torch.nn.LSTM(c["features"], c["hidden"], **kw)
        d = 2 if c["bidirectional"] else 1
        self.cell = c["cell"]
        self.batch_first = c.get("batch_first", False)
        self.use_h0 = c["h0"]
        self.register_buffer("h0", 0.5 * torch.randn(d, c["batch"], c["hidden"]))
        self.register_buffer("c0", 0.5 * torch.randn(d, c["batch"], c["hidden"]))
        # The constants of a tail only where one is set: the other cases' files stay as they were.
        self.tail = c.get("tail")
        if self.tail is not None:
            self.register_buffer("bias", 0.5 * torch.randn(d * c["hidden"]))
            self.register_buffer("weight", 0.5 * torch.randn(d * c["hidden"], 5))

    def forward(self, x):
        f = self.conv(x)
        seq = f.permute(0, 2, 1) if self.batch_first else f.permute(2, 0, 1)
        if self.cell == "lstm":
            y, (h, _) = self.rnn(seq, (self.h0, self.c0)) if self.use_h0 else self.rnn(seq)
        else:
            y, h = self.rnn(seq, self.h0) if self.use_h0 else self.rnn(seq)
        if self.tail is not None:
            if self.tail == "relu":
                y = torch.relu(y)
            elif self.tail == "add_relu":
                y = torch.relu(y + self.bias)
            elif self.tail == "matmul":
                y = y @ self.weight
            elif self.tail == "gelu":
                y = torch.nn.functional.gelu(y)
            else:
                y = torch.softmax(y, dim=int(self.tail[len("softmax"):]))
            y = y.permute(1, 0, 2)
        return y, h


def main():
    out = sys.argv[1]
    names = sys.argv[2:] or list(CASES)
    os.makedirs(out, exist_ok=True)
    for name in names:
        c = CASES[name]
        torch.manual_seed(2718)
        net = Net(c).eval()
        x = torch.randn(c["batch"], c["channels"], c["steps"])
        torch.onnx.export(net, (x,), os.path.join(out, name + ".onnx"), input_names=["x"], output_names=["y", "h"],
                          opset_version=13)


if __name__ == "__main__":
    main()
