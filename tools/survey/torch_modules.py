"""The torch modules of the torch surveys and fixtures: small float forms of the architectures
embedded users export with torch.onnx.export (tools/survey/torch_model_forms.py describes them).
Definitions only: importing this runs nothing."""
import torch
import torch.nn as nn
import torch.nn.functional as F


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


class ClsTokenPlain(nn.Module):
    # One token per sample, a (n, 1, 16) parameter concatenated with the sequence as it is (no
    # Expand): a model traced at a fixed batch above one.
    def __init__(self, n=2):
        super().__init__()
        self.cls = nn.Parameter(torch.randn(n, 1, 16))
        self.fc = nn.Linear(16, 4)

    def forward(self, x):
        return self.fc(F.relu(torch.cat([self.cls, x], 1)))[:, 0]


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
