#!/usr/bin/python3
"""What users put behind a recurrent layer's whole sequence over a batch above one: a Conv1d(10, 16)
front, a GRU (batch of 2) or an LSTM (batch of 3) of 12 units, batch first, then a tail that reads
the sequence transposed to (n, units, steps), mostly given an axis of one (unsqueeze) and read by
another layer: a Conv2d, a pool, a softmax, a reduction, a slice, a Concat, a LayerNorm, a view.
Each model (opset 13) goes through `export-onnx`, and the export runs in ONNX Runtime against the
original (tools/reference/export_max_difference.py); each row is classed ok (maxabs below 1e-5),
WRONG or REFUSED (a named stop), and the counts are printed.

    /usr/bin/python3 tools/survey/torch_sequence_tails.py CORVANE
"""
import os, shutil, subprocess, sys, tempfile, warnings

import torch
import torch.nn as nn
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
COMPARE = os.path.join(os.path.dirname(HERE), "reference", "export_max_difference.py")
TAILS = {
    "unsqueeze": lambda m, y, u: u,
    "unsqueeze2": lambda m, y, u: y.transpose(1, 2).unsqueeze(2),
    "unsqueeze_last": lambda m, y, u: y.transpose(1, 2).unsqueeze(-1),
    "no_transpose": lambda m, y, u: y.unsqueeze(1),
    "view": lambda m, y, u: y.transpose(1, 2).reshape(y.shape[0], 3, 4, 20),
    "relu": lambda m, y, u: F.relu(u),
    "add": lambda m, y, u: u + 1.0,
    "conv": lambda m, y, u: m.c2(u),
    "pool": lambda m, y, u: F.max_pool2d(u, 2),
    "flat": lambda m, y, u: u.reshape(y.shape[0], -1),
    "squeeze": lambda m, y, u: u.squeeze(1) * 2,
    "transpose": lambda m, y, u: u.transpose(2, 3),
    "permute": lambda m, y, u: y.permute(2, 0, 1),
    "permute_unsqueeze": lambda m, y, u: y.permute(2, 0, 1).unsqueeze(0),
    "softmax": lambda m, y, u: torch.softmax(u, -1),
    "softmax2": lambda m, y, u: torch.softmax(u, 2),
    "log_softmax2": lambda m, y, u: torch.log_softmax(u, 2),
    "mean2": lambda m, y, u: u.mean(2),
    "mean_units": lambda m, y, u: y.transpose(1, 2).mean(1),
    "sum_keep": lambda m, y, u: u.sum(-1, keepdim=True),
    "max_last": lambda m, y, u: u.amax(-1),
    "slice": lambda m, y, u: u[:, :, 2:7],
    "slice_last": lambda m, y, u: u[:, :, :, 5:15],
    "concat1": lambda m, y, u: torch.cat([u, u * 2], 1),
    "concat2": lambda m, y, u: torch.cat([u, u * 2], 2),
    "layer_norm": lambda m, y, u: m.ln(u),
}


class Tail(nn.Module):
    def __init__(self, kind, tail):
        super().__init__()
        self.c = nn.Conv1d(10, 16, 3, 1, 1)
        self.r = (nn.GRU if kind == "gru" else nn.LSTM)(16, 12, batch_first=True)
        self.c2, self.ln = nn.Conv2d(1, 2, 3, 1, 1), nn.LayerNorm(20)
        self.tail = tail

    def forward(self, x):
        y, _ = self.r(F.relu(self.c(x)).transpose(1, 2))
        return TAILS[self.tail](self, y, y.transpose(1, 2).unsqueeze(1))


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    warnings.filterwarnings("ignore")
    work = tempfile.mkdtemp(prefix="torch_sequence_tails_")
    models = []
    for tail in TAILS:
        for kind, batch in (("gru", 2), ("lstm", 3)):
            torch.manual_seed(7)
            path = os.path.join(work, "%s_%s_b%d.onnx" % (kind, tail, batch))
            torch.onnx.export(Tail(kind, tail).eval(), (torch.randn(batch, 10, 20),), path, input_names=["x"],
                              output_names=["y"], opset_version=13)
            models.append(path)
    done = subprocess.run(["/usr/bin/python3", COMPARE, os.path.abspath(sys.argv[1])] + models, capture_output=True,
                          text=True)
    counts = {"ok": 0, "WRONG": 0, "REFUSED": 0}
    for line in done.stdout.splitlines():
        if "export failed" in line:
            kind = "REFUSED"
        else:
            kind = "ok" if float(line.split("max difference ")[1].split(";")[0]) < 1e-5 else "WRONG"
        counts[kind] += 1
        print("%-8s %s" % (kind, line[:160]))
    print(", ".join("%s %d" % (k, v) for k, v in counts.items()))
    if done.returncode != 0 and not done.stdout.strip():
        # The comparison ran no model (a corvane that cannot be run, say): its own words say why.
        sys.stderr.write(done.stderr or "the comparison exited %d and printed nothing\n" % done.returncode)
    shutil.rmtree(work, ignore_errors=True)
    return 0 if done.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
