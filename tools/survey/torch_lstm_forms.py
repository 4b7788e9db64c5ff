#!/usr/bin/python3
"""The forms torch.onnx.export writes for nn.LSTM in its common settings: one to three layers,
one direction and both, time first and batch first, a batch of one and of three, initial states
given as graph inputs or left to the export (zeros built from the input's shape), all three
outputs; a classifier head on the last step, the last hidden state or the mean; no bias; a
convolution in front (a channel-first graph). `corvane validate --mode host` on each (validate's
own comparison with ONNX Runtime); prints one row per model and the count that validates.

    /usr/bin/python3 tools/survey/torch_lstm_forms.py CORVANE [NAME ...]
"""
import os, sys, tempfile, warnings
from validate_rows import report

import torch

warnings.filterwarnings("ignore")
CV = os.path.abspath(sys.argv[1])
ONLY = set(sys.argv[2:])
W = tempfile.mkdtemp(prefix="torch_lstm_forms_")
F, H, T = 5, 7, 4
models = []


class Plain(torch.nn.Module):
    def __init__(self, layers, bi, bf, states):
        super().__init__()
        self.l = torch.nn.LSTM(F, H, num_layers=layers, bidirectional=bi, batch_first=bf)
        self.states = states

    def forward(self, x, *hc):
        y, (h, c) = self.l(x, (hc[0], hc[1])) if self.states else self.l(x)
        return y, h, c


class Head(torch.nn.Module):
    def __init__(self, mode, layers=2, bi=True, bf=True, bias=True):
        super().__init__()
        self.l = torch.nn.LSTM(F, H, num_layers=layers, bidirectional=bi, batch_first=bf, bias=bias)
        self.fc = torch.nn.Linear(2 * H if bi else H, 3)
        self.mode, self.bf, self.bi = mode, bf, bi

    def forward(self, x):
        y, (h, _) = self.l(x)
        if self.mode == "last":
            return self.fc(y[:, -1] if self.bf else y[-1])
        if self.mode == "hidden":
            return self.fc(torch.cat([h[-2], h[-1]], 1) if self.bi else h[-1])
        return self.fc(y.mean(1 if self.bf else 0))


class Crnn(torch.nn.Module):
    def __init__(self, layers, bi):
        super().__init__()
        self.conv = torch.nn.Conv1d(4, F, 3, padding=1)
        self.l = torch.nn.LSTM(F, H, num_layers=layers, bidirectional=bi, batch_first=True)
        self.fc = torch.nn.Linear(2 * H if bi else H, 2)

    def forward(self, x):
        y, _ = self.l(torch.relu(self.conv(x)).permute(0, 2, 1))
        return self.fc(y)


def export(name, net, args, inputs):
    torch.manual_seed(0)
    torch.onnx.export(net.eval(), args, os.path.join(W, name + ".onnx"), input_names=inputs, opset_version=14)
    models.append(name)


torch.manual_seed(0)
for layers in (1, 2, 3):
    for bi in (False, True):
        for bf in (False, True):
            for batch in (1, 3):
                for states in (False, True):
                    name = "L%d_%s_%s_B%d_%s" % (layers, "bi" if bi else "uni", "bf" if bf else "tm", batch,
                                                 "hc" if states else "nohc")
                    x = torch.randn(batch, T, F) if bf else torch.randn(T, batch, F)
                    d = layers * (2 if bi else 1)
                    args = (x, torch.randn(d, batch, H), torch.randn(d, batch, H)) if states else (x,)
                    export(name, Plain(layers, bi, bf, states), args, ["x", "h0", "c0"][:len(args)])
export("head_last_bi_L2_bf_B2", Head("last"), (torch.randn(2, 6, F),), ["x"])
export("head_last_uni_L1_tm_B1", Head("last", layers=1, bi=False, bf=False), (torch.randn(6, 1, F),), ["x"])
export("head_hidden_bi_L2_B2", Head("hidden"), (torch.randn(2, 6, F),), ["x"])
export("head_hidden_uni_L3_B1", Head("hidden", layers=3, bi=False), (torch.randn(1, 6, F),), ["x"])
export("head_mean_bi_L2_B3", Head("mean"), (torch.randn(3, 6, F),), ["x"])
export("head_mean_bi_L2_nobias", Head("mean", bias=False), (torch.randn(2, 6, F),), ["x"])
export("crnn_L2_bi_B1", Crnn(2, True), (torch.randn(1, 4, 8),), ["x"])
export("crnn_L2_bi_B2", Crnn(2, True), (torch.randn(2, 4, 8),), ["x"])
export("crnn_L1_uni_B1", Crnn(1, False), (torch.randn(1, 4, 8),), ["x"])


report(CV, W, models, ONLY, 26)
