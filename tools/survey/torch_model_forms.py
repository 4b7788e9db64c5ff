#!/usr/bin/python3
"""Small float models of the architectures embedded users export with torch.onnx.export, each at
opsets 11, 13 and 17 (where the export allows), a batch of one and, for some, of two to four:
MobileNetV2 and V3 blocks, a ResNet basic block with its downsample, a keyword-spotting DS-CNN, a
1-D audio CNN, a channel shuffle, grouped and dilated convolutions, transposed-convolution
decoders, a U-Net skip with each interpolation, PixelShuffle, LayerNorm with GELU, a Transformer
encoder layer and attention, recurrent heads behind a convolution, classifiers with softmax
outputs, BatchNorm1d after a Linear, InstanceNorm and an Embedding front.

Each model: `corvane validate --mode host` (validate's own comparison with ONNX Runtime) and the
`export-onnx` round trip (the exported model in ONNX Runtime against the original on one input,
tools/reference/compare_onnx_runtime.py). One row per model; the work folder is removed.

    /usr/bin/python3 tools/survey/torch_model_forms.py CORVANE [--target-mode] [--dynamic] [NAME ...]
(--target-mode: validate on the emulated Cortex-M4 board in place of the host)

--dynamic: each architecture exported as most users export it, with dynamic_axes: NAME_oN_db has
a symbolic first axis only ("batch"), validated with the tool's default for symbolic sizes (one);
NAME_oN_dx has a symbolic first axis and, where the model allows, a symbolic image size, sequence
or signal length too, validated and exported with --fix-parametric-shapes giving the sample's
shape at a batch of two. Each row is classed: ok, WRONG (outputs differ), REFUSED (a named stop)
or FAULT (an internal error, a crash or an error naming nothing), and the counts are printed.
"""
import glob, os, shutil, subprocess, sys, tempfile, warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from validate_rows import first_line, run_validate  # noqa: E402

warnings.filterwarnings("ignore")
HERE = os.path.dirname(os.path.abspath(__file__))
COMPARE = os.path.join(os.path.dirname(HERE), "reference", "compare_onnx_runtime.py")
CV = os.path.abspath(sys.argv[1])
TARGET = "--target-mode" in sys.argv[2:]
DYNAMIC = "--dynamic" in sys.argv[2:]
ONLY = set(a for a in sys.argv[2:] if not a.startswith("--"))
W = tempfile.mkdtemp(prefix="torch_model_forms_")
models = []
fixed = {}  # the --fix-parametric-shapes of a model, or None


def bn(c):
    b = nn.BatchNorm2d(c)
    # Statistics away from the defaults, so a folded BatchNorm is seen.
    with torch.no_grad():
        b.running_mean.uniform_(-0.5, 0.5)
        b.running_var.uniform_(0.5, 2.0)
        b.weight.uniform_(0.5, 1.5)
        b.bias.uniform_(-0.3, 0.3)
    return b


class InvertedResidual(nn.Module):
    def __init__(self, c, e, stride):
        super().__init__()
        h, self.res = c * e, stride == 1
        self.f = nn.Sequential(nn.Conv2d(c, h, 1, bias=False), bn(h), nn.ReLU6(),
                               nn.Conv2d(h, h, 3, stride, 1, groups=h, bias=False), bn(h), nn.ReLU6(),
                               nn.Conv2d(h, c if self.res else 2 * c, 1, bias=False), bn(c if self.res else 2 * c))

    def forward(self, x):
        return x + self.f(x) if self.res else self.f(x)


class MobileNetV3Block(nn.Module):
    def __init__(self, c, h):
        super().__init__()
        self.exp = nn.Sequential(nn.Conv2d(c, h, 1, bias=False), bn(h), nn.Hardswish())
        self.dw = nn.Sequential(nn.Conv2d(h, h, 5, 1, 2, groups=h, bias=False), bn(h), nn.Hardswish())
        self.se = nn.Sequential(nn.AdaptiveAvgPool2d(1), nn.Conv2d(h, h // 4, 1), nn.ReLU(), nn.Conv2d(h // 4, h, 1),
                                nn.Hardsigmoid())
        self.proj = nn.Sequential(nn.Conv2d(h, c, 1, bias=False), bn(c))

    def forward(self, x):
        y = self.dw(self.exp(x))
        return x + self.proj(y * self.se(y))


class BasicBlock(nn.Module):
    def __init__(self, c, o):
        super().__init__()
        self.c1, self.b1 = nn.Conv2d(c, o, 3, 2, 1, bias=False), bn(o)
        self.c2, self.b2 = nn.Conv2d(o, o, 3, 1, 1, bias=False), bn(o)
        self.down = nn.Sequential(nn.Conv2d(c, o, 1, 2, bias=False), bn(o))

    def forward(self, x):
        return F.relu(self.b2(self.c2(F.relu(self.b1(self.c1(x))))) + self.down(x))


class DsCnn(nn.Module):
    def __init__(self, pool="avg"):
        super().__init__()
        layers = [nn.Conv2d(1, 16, (10, 4), (2, 2), (5, 1)), bn(16), nn.ReLU()]
        for _ in range(2):
            layers += [nn.Conv2d(16, 16, 3, 1, 1, groups=16), bn(16), nn.ReLU(), nn.Conv2d(16, 16, 1), bn(16), nn.ReLU()]
        self.f = nn.Sequential(*layers)
        self.pool = nn.AvgPool2d((25, 5)) if pool == "avg" else nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Linear(16, 12)

    def forward(self, x):
        return self.fc(torch.flatten(self.pool(self.f(x)), 1))


class Audio1d(nn.Module):
    def __init__(self):
        super().__init__()
        self.f = nn.Sequential(nn.Conv1d(1, 8, 9, 2, 4), nn.BatchNorm1d(8), nn.ReLU(), nn.MaxPool1d(2),
                               nn.Conv1d(8, 8, 3, 1, 2, dilation=2), nn.ReLU(), nn.MaxPool1d(3, 2, 1),
                               nn.Conv1d(8, 12, 3, 1, 4, dilation=4), nn.ReLU(), nn.AdaptiveAvgPool1d(1))
        self.fc = nn.Linear(12, 5)

    def forward(self, x):
        return self.fc(self.f(x).flatten(1))


class Shuffle(nn.Module):
    def __init__(self, g=2):
        super().__init__()
        self.g = g
        self.a = nn.Conv2d(4, 8, 1, groups=2)
        self.b = nn.Conv2d(8, 8, 3, 1, 1, groups=8)

    def forward(self, x):
        y = self.a(x)
        n, c, h, w = y.shape
        y = y.view(n, self.g, c // self.g, h, w).transpose(1, 2).contiguous().view(n, c, h, w)
        return self.b(y)


class ShuffleSplit(nn.Module):
    # ShuffleNetV2's unit: split the channels, one half through a branch, concatenate, shuffle.
    def __init__(self):
        super().__init__()
        self.br = nn.Sequential(nn.Conv2d(4, 4, 1), nn.ReLU(), nn.Conv2d(4, 4, 3, 1, 1, groups=4), nn.Conv2d(4, 4, 1),
                                nn.ReLU())

    def forward(self, x):
        a, b = x.chunk(2, dim=1)
        y = torch.cat((a, self.br(b)), 1)
        n, c, h, w = y.shape
        return y.view(n, 2, c // 2, h, w).transpose(1, 2).reshape(n, c, h, w)


class GroupDilated(nn.Module):
    def __init__(self):
        super().__init__()
        self.g = nn.Conv2d(8, 16, 3, 1, 1, groups=4)
        self.d = nn.Conv2d(16, 8, 3, 1, 2, dilation=2)
        self.s = nn.Conv2d(8, 8, 3, 2, 3, dilation=3, groups=2)

    def forward(self, x):
        return self.s(F.relu(self.d(F.relu(self.g(x)))))


class Decoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.f = nn.Sequential(nn.ConvTranspose2d(8, 4, 4, 2, 1), nn.ReLU(), nn.ConvTranspose2d(4, 2, 3, 2, 1, 1),
                               nn.ReLU(), nn.ConvTranspose2d(2, 1, 3, 1, 1), nn.Sigmoid())

    def forward(self, x):
        return self.f(x)


class AutoEncoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.enc = nn.Sequential(nn.Conv2d(1, 4, 3, 2, 1), nn.ReLU(), nn.Conv2d(4, 8, 3, 2, 1), nn.ReLU())
        self.dec = nn.Sequential(nn.ConvTranspose2d(8, 4, 2, 2), nn.ReLU(), nn.ConvTranspose2d(4, 1, 2, 2),
                                 nn.Sigmoid())

    def forward(self, x):
        return self.dec(self.enc(x))


class DenseAutoEncoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.f = nn.Sequential(nn.Linear(32, 16), nn.ReLU(), nn.Linear(16, 4), nn.ReLU(), nn.Linear(4, 16), nn.ReLU(),
                               nn.Linear(16, 32))

    def forward(self, x):
        return self.f(x)


class UNet(nn.Module):
    def __init__(self, mode, align=None, by_size=False):
        super().__init__()
        self.mode, self.align, self.by_size = mode, align, by_size
        self.e1 = nn.Conv2d(3, 4, 3, 1, 1)
        self.e2 = nn.Conv2d(4, 8, 3, 1, 1)
        self.d = nn.Conv2d(12, 4, 3, 1, 1)
        self.o = nn.Conv2d(4, 1, 1)

    def forward(self, x):
        s = F.relu(self.e1(x))
        y = F.relu(self.e2(F.max_pool2d(s, 2)))
        if self.by_size:
            y = F.interpolate(y, size=s.shape[2:], mode=self.mode, align_corners=self.align)
        else:
            y = F.interpolate(y, scale_factor=2, mode=self.mode, align_corners=self.align)
        return self.o(F.relu(self.d(torch.cat([y, s], 1))))


class Upsample(nn.Module):
    def __init__(self, mode, align):
        super().__init__()
        self.c = nn.Conv2d(3, 4, 3, 1, 1)
        self.up = nn.Upsample(scale_factor=2, mode=mode, align_corners=align)

    def forward(self, x):
        return self.up(self.c(x))


class PixelShuffleNet(nn.Module):
    def __init__(self, r=2):
        super().__init__()
        self.c = nn.Conv2d(3, 4 * r * r, 3, 1, 1)
        self.p = nn.PixelShuffle(r)

    def forward(self, x):
        return self.p(self.c(x))


class PixelUnshuffleNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.p = nn.PixelUnshuffle(2)
        self.c = nn.Conv2d(12, 4, 3, 1, 1)

    def forward(self, x):
        return self.c(self.p(x))


class LnGelu(nn.Module):
    def __init__(self):
        super().__init__()
        self.a, self.n, self.b = nn.Linear(16, 32), nn.LayerNorm(32), nn.Linear(32, 16)

    def forward(self, x):
        return self.b(F.gelu(self.n(self.a(x))))


class Encoder(nn.Module):
    def __init__(self, bf, act="relu", norm_first=False):
        super().__init__()
        self.l = nn.TransformerEncoderLayer(16, 2, 32, 0.0, act, batch_first=bf, norm_first=norm_first)

    def forward(self, x):
        return self.l(x)


class Attention(nn.Module):
    def __init__(self, bf, cross=False):
        super().__init__()
        self.a = nn.MultiheadAttention(16, 4, batch_first=bf)
        self.cross = cross

    def forward(self, x):
        m = x[:, :5] if self.cross and self.a.batch_first else x[:5] if self.cross else x
        return self.a(x, m, m, need_weights=False)[0]


class ConvRnn(nn.Module):
    def __init__(self, kind):
        super().__init__()
        self.c = nn.Conv1d(10, 16, 3, 1, 1)
        self.r = (nn.GRU if kind == "gru" else nn.LSTM)(16, 12, batch_first=True)
        self.fc = nn.Linear(12, 4)

    def forward(self, x):
        y, _ = self.r(F.relu(self.c(x)).transpose(1, 2))
        return self.fc(y[:, -1])


class Classifier(nn.Module):
    def __init__(self, out):
        super().__init__()
        self.c = nn.Conv2d(1, 4, 3, 1, 1)
        self.fc = nn.Linear(4 * 8 * 8, 10)
        self.out = out

    def forward(self, x):
        y = self.fc(nn.Flatten()(F.max_pool2d(F.relu(self.c(x)), 2)))
        return F.softmax(y, 1) if self.out == "softmax" else F.log_softmax(y, 1) if self.out == "log_softmax" else y


class LinearBn(nn.Module):
    def __init__(self):
        super().__init__()
        self.a, self.b, self.c = nn.Linear(20, 16), nn.BatchNorm1d(16), nn.Linear(16, 3)
        with torch.no_grad():
            self.b.running_mean.uniform_(-0.5, 0.5)
            self.b.running_var.uniform_(0.5, 2.0)

    def forward(self, x):
        return self.c(F.relu(self.b(self.a(x))))


class Instance(nn.Module):
    def __init__(self, affine, dims=2):
        super().__init__()
        self.c = (nn.Conv2d if dims == 2 else nn.Conv1d)(3, 6, 3, 1, 1)
        self.n = (nn.InstanceNorm2d if dims == 2 else nn.InstanceNorm1d)(6, affine=affine)
        if affine:
            with torch.no_grad():
                self.n.weight.uniform_(0.5, 1.5)
                self.n.bias.uniform_(-0.5, 0.5)

    def forward(self, x):
        return F.relu(self.n(self.c(x)))


class EmbeddingFront(nn.Module):
    def __init__(self, head):
        super().__init__()
        self.e = nn.Embedding(30, 8)
        self.head = head
        self.c = nn.Conv1d(8, 8, 3, 1, 1)
        self.fc = nn.Linear(8, 3)

    def forward(self, t):
        y = self.e(t)
        if self.head == "conv":
            y = F.relu(self.c(y.transpose(1, 2))).transpose(1, 2)
        return self.fc(y.mean(1))


class PositionRange(nn.Module):
    # Learned positions looked up by torch.arange over the sequence (a Range of a size).
    def __init__(self):
        super().__init__()
        self.pos = nn.Embedding(32, 16)
        self.fc = nn.Linear(16, 4)

    def forward(self, x):
        return self.fc(x + self.pos(torch.arange(x.size(1))))


class ClsToken(nn.Module):
    # A class token expanded over the batch (Expand by computed sizes), read back at position 0.
    def __init__(self):
        super().__init__()
        self.cls = nn.Parameter(torch.randn(1, 1, 16))
        self.fc = nn.Linear(16, 4)

    def forward(self, x):
        y = torch.cat([self.cls.expand(x.size(0), -1, -1), x], 1)
        return self.fc(F.relu(y))[:, 0]


class ZeroState(nn.Module):
    # A GRU given its zero initial state built from the batch size (ConstantOfShape).
    def __init__(self):
        super().__init__()
        self.r = nn.GRU(8, 12, batch_first=True)
        self.fc = nn.Linear(12, 3)

    def forward(self, x):
        h = torch.zeros(1, x.size(0), 12)
        y, _ = self.r(x, h)
        return self.fc(y[:, -1])


class CausalMask(nn.Module):
    # Scores masked by an upper triangle of the sequence's size (Trilu, Equal / Where).
    def __init__(self):
        super().__init__()
        self.q, self.k, self.v = nn.Linear(16, 16), nn.Linear(16, 16), nn.Linear(16, 16)

    def forward(self, x):
        t = x.size(1)
        s = self.q(x) @ self.k(x).transpose(1, 2) / 4.0
        mask = torch.triu(torch.ones(t, t), 1) == 1
        return F.softmax(s.masked_fill(mask, -1e9), -1) @ self.v(x)


class InterpSizeArith(nn.Module):
    # F.interpolate to sizes computed from the input's (x.shape[2] * 2), then a view(n, -1) head.
    def __init__(self):
        super().__init__()
        self.c = nn.Conv2d(3, 4, 3, 1, 1)
        self.fc = nn.Linear(4, 2)

    def forward(self, x):
        y = F.interpolate(self.c(x), size=(x.shape[2] * 2, x.shape[3] * 2), mode="bilinear", align_corners=False)
        y = F.adaptive_avg_pool2d(y, 1)
        return self.fc(y.view(y.size(0), -1))


def export(name, net, shape, opsets=(11, 13, 17), dtype="float", batches=(1,), dyn=None):
    # dyn: the further axes (of the input with its batch) a user leaves symbolic, by name.
    if DYNAMIC:
        forms = [("_db", 1, {0: "batch"}), ("_dx", 2, {0: "batch", **(dyn or {})})]
    else:
        forms = [("" if b == 1 else "_b%d" % b, b, None) for b in batches]
    for opset in opsets:
        for suffix, b, axes in forms:
            full = "%s_o%d%s" % (name, opset, suffix)
            if ONLY and full not in ONLY:
                continue
            torch.manual_seed(0)
            s = (b,) + tuple(shape)
            x = torch.randint(0, 30, s) if dtype == "int" else torch.randn(s)
            np.save(os.path.join(W, full + "_x.npy"), x.numpy())
            extra = {}
            if axes:
                extra = dict(output_names=["y"], dynamic_axes={"x": axes, "y": {0: "batch"}})
            try:
                torch.onnx.export(net.eval(), (x,), os.path.join(W, full + ".onnx"), input_names=["x"],
                                  opset_version=opset, **extra)
            except Exception as e:  # noqa: BLE001
                print("%-34s torch export fails: %s" % (full, str(e).splitlines()[0][:120]))
                continue
            models.append(full)
            fixed[full] = s if suffix == "_dx" else None


torch.manual_seed(0)
export("mbv2_ir_res", InvertedResidual(8, 4, 1), (8, 12, 12), batches=(1, 2), dyn={2: "h", 3: "w"})
export("mbv2_ir_s2", InvertedResidual(8, 6, 2), (8, 12, 12), dyn={2: "h", 3: "w"})
export("mbv3_se", MobileNetV3Block(8, 16), (8, 10, 10), batches=(1, 3), dyn={2: "h", 3: "w"})
export("resnet_basic_down", BasicBlock(4, 8), (4, 12, 12), batches=(1, 2), dyn={2: "h", 3: "w"})
export("dscnn_kws", DsCnn(), (1, 49, 10), batches=(1, 4), dyn={2: "h", 3: "w"})
export("dscnn_kws_adaptive", DsCnn("adaptive"), (1, 49, 10), opsets=(13,), dyn={2: "h", 3: "w"})
export("audio1d_dilated", Audio1d(), (1, 128), batches=(1, 2), dyn={2: "len"})
export("shuffle_view", Shuffle(), (4, 6, 6), batches=(1, 2), dyn={2: "h", 3: "w"})
export("shuffle_split", ShuffleSplit(), (8, 6, 6), opsets=(11, 13), dyn={2: "h", 3: "w"})
export("group_dilated", GroupDilated(), (8, 12, 12), dyn={2: "h", 3: "w"})
export("deconv_decoder", Decoder(), (8, 4, 4), batches=(1, 2), dyn={2: "h", 3: "w"})
export("conv_autoencoder", AutoEncoder(), (1, 16, 16), dyn={2: "h", 3: "w"})
export("dense_autoencoder", DenseAutoEncoder(), (32,), opsets=(13,), batches=(1, 3))
export("unet_nearest", UNet("nearest"), (3, 8, 8), batches=(1, 2), dyn={2: "h", 3: "w"})
export("unet_bilinear", UNet("bilinear", False), (3, 8, 8), dyn={2: "h", 3: "w"})
export("unet_bilinear_ac", UNet("bilinear", True), (3, 8, 8), batches=(1, 2), dyn={2: "h", 3: "w"})
export("unet_bilinear_size", UNet("bilinear", False, True), (3, 8, 8), opsets=(13,), dyn={2: "h", 3: "w"})
export("upsample_nearest", Upsample("nearest", None), (3, 5, 7), opsets=(13,), dyn={2: "h", 3: "w"})
export("upsample_bilinear_ac", Upsample("bilinear", True), (3, 5, 7), opsets=(13,), dyn={2: "h", 3: "w"})
export("pixel_shuffle", PixelShuffleNet(), (3, 6, 6), batches=(1, 2), dyn={2: "h", 3: "w"})
export("pixel_unshuffle", PixelUnshuffleNet(), (3, 8, 8), opsets=(13, 17), dyn={2: "h", 3: "w"})
export("ln_gelu", LnGelu(), (10, 16), batches=(1, 2), dyn={1: "seq"})
export("encoder_bf", Encoder(True), (10, 16), batches=(1, 2), dyn={1: "seq"})
export("encoder_tf", Encoder(False), (2, 16), opsets=(13,), dyn={1: "n"})
export("encoder_gelu_normfirst", Encoder(True, "gelu", True), (10, 16), opsets=(13, 17), dyn={1: "seq"})
export("mha_self_bf", Attention(True), (10, 16), batches=(1, 2), dyn={1: "seq"})
export("mha_self_tf", Attention(False), (1, 16), opsets=(13,), dyn={1: "n"})
export("mha_cross_bf", Attention(True, True), (10, 16), opsets=(13,), dyn={1: "seq"})
export("conv_gru_kws", ConvRnn("gru"), (10, 20), batches=(1, 2), dyn={2: "len"})
export("conv_lstm_kws", ConvRnn("lstm"), (10, 20), opsets=(13, 17), dyn={2: "len"})
export("flatten_linear", Classifier(""), (1, 16, 16), opsets=(13,), dyn={2: "h", 3: "w"})
export("softmax_head", Classifier("softmax"), (1, 16, 16), batches=(1, 3), dyn={2: "h", 3: "w"})
export("log_softmax_head", Classifier("log_softmax"), (1, 16, 16), batches=(1, 2), dyn={2: "h", 3: "w"})
export("linear_bn1d", LinearBn(), (20,), batches=(1, 4))
export("instance_norm_affine", Instance(True), (3, 8, 8), batches=(1, 2), dyn={2: "h", 3: "w"})
export("instance_norm_plain", Instance(False), (3, 8, 8), opsets=(13,), dyn={2: "h", 3: "w"})
export("instance_norm_1d", Instance(True, 1), (3, 20), opsets=(13,), dyn={2: "len"})
export("embedding_mean", EmbeddingFront("mean"), (12,), dtype="int", dyn={1: "seq"})
export("embedding_conv", EmbeddingFront("conv"), (12,), dtype="int", opsets=(13,), batches=(1, 2), dyn={1: "seq"})

export("position_range", PositionRange(), (10, 16), dyn={1: "seq"})
export("cls_token_expand", ClsToken(), (10, 16), dyn={1: "seq"})
export("gru_zero_state", ZeroState(), (6, 8), dyn={1: "seq"})
export("causal_mask", CausalMask(), (10, 16), opsets=(14, 17), dyn={1: "seq"})
export("interp_size_arith", InterpSizeArith(), (3, 6, 8), dyn={2: "h", 3: "w"})


def kind(rc, text):
    """ok, WRONG, REFUSED or FAULT for a run of the tool; its line."""
    if rc == 0:
        return "ok", first_line(text, ["l2r="])
    if "validation error above the expected" in text:
        return "WRONG", first_line(text, ["validation error above"])
    line = first_line(text, ["INTERNAL ERROR", "NOT IMPLEMENTED", "ERROR", "rror"])
    if rc < 0 or "INTERNAL ERROR" in text or "Traceback" in text or line == "?":
        return "FAULT", line if line != "?" else "exit %d" % rc
    return "REFUSED", line


def survey(name):
    work = os.path.join(W, name + "_run")
    os.makedirs(work)
    model = os.path.join(W, name + ".onnx")
    fix = ["--fix-parametric-shapes", "(%s)" % ",".join(map(str, fixed[name]))] if fixed.get(name) else []
    v = kind(*run_validate(CV, model, work, *(("pelmof4", "target") if TARGET else ("pelmoh7", "host")), fix, 900))
    r = subprocess.run([CV, "export-onnx", "-m", model, "--target", "pelmoh7", "-o", work + "/e"] + fix, cwd=work,
                       capture_output=True, text=True, timeout=900)
    if r.returncode:
        e = kind(r.returncode, r.stdout + r.stderr)
        e = (e[0], "export: " + e[1])
    else:
        files = glob.glob(work + "/e/*.onnx")
        c = subprocess.run(["/usr/bin/python3", COMPARE, files[0], os.path.join(W, name + "_x.npy"), work + "/c", model],
                           capture_output=True, text=True, timeout=900)
        out = (c.stdout + c.stderr).strip().splitlines()
        line = out[-1] if out else "?"
        worst = float(line.split()[-1]) if c.returncode == 0 and line.startswith("outputs") else None
        e = ("ok" if worst is not None and worst < 1e-4 else "WRONG", line)
    shutil.rmtree(work, ignore_errors=True)
    return name, v, e


with ThreadPoolExecutor(4) as pool:
    rows = list(pool.map(survey, models))
for name, v, e in rows:
    print("%-34s %-9s %s" % (name, "validates" if v[0] == "ok" else v[0], v[1][:150]))
    print("%-34s %-9s %s" % ("", "export ok" if e[0] == "ok" else "EXPORT " + e[0], e[1][:150]))
print("%d of %d validate, %d of %d export round trips agree" %
      (sum(v[0] == "ok" for _, v, _ in rows), len(rows), sum(e[0] == "ok" for _, _, e in rows), len(rows)))
for what, i in (("validate", 1), ("export", 2)):
    print("%s: %s" % (what, ", ".join("%s %d" % (k, sum(r[i][0] == k for r in rows)) for k in ("ok", "WRONG", "REFUSED", "FAULT"))))
shutil.rmtree(W, ignore_errors=True)
