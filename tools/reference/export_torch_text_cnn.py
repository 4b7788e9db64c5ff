#!/usr/bin/python3
"""Exports torch text CNNs to ONNX: nn.Embedding(20, 8) over int64 word indices [B, 7], permute
(0, 2, 1), nn.Conv1d(8, 6, k, padding k // 2) and relu, a reduction over the steps, nn.Linear to 3.

Cases: textcnn_max_bB (one filter width 3, max over the steps), textcnn_mean_bB (the mean),
textcnn_widths_bB (filter widths 2 and 3 on the same embedded words, each max-reduced, the two
concatenated before the Linear); B is the batch (textcnn_max_b4, ...).

Usage: export_torch_text_cnn.py OUT_DIR CASE [CASE ...]
Writes OUT_DIR/<case>.onnx (opset 13); the weights come from a fixed seed.
"""
import os
import sys

import torch


class Net(torch.nn.Module):
    def __init__(self, kind):
        super().__init__()
        self.kind = kind
        self.embed = torch.nn.Embedding(20, 8)
        widths = (2, 3) if kind == "widths" else (3,)
        self.convs = torch.nn.ModuleList([torch.nn.Conv1d(8, 6, k, padding=k // 2) for k in widths])
        self.fc = torch.nn.Linear(6 * len(widths), 3)

    def forward(self, words):
        x = self.embed(words).permute(0, 2, 1)
        pooled = []
        for conv in self.convs:
            h = torch.relu(conv(x))
            pooled.append(h.mean(dim=2) if self.kind == "mean" else h.amax(dim=2))
        return self.fc(torch.cat(pooled, 1) if len(pooled) > 1 else pooled[0])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name in sys.argv[2:]:
        _, kind, batch = name.split("_")
        if kind not in ("max", "mean", "widths") or not batch.startswith("b"):
            raise SystemExit("unknown case: " + name)
        torch.manual_seed(11)
        net = Net(kind).eval()
        words = torch.randint(0, 20, (int(batch[1:]), 7))
        torch.onnx.export(net, (words,), os.path.join(out, name + ".onnx"), input_names=["words"], output_names=["y"],
                          opset_version=13)


if __name__ == "__main__":
    main()
