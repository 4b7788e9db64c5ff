#!/usr/bin/python3
"""Seeded random torch modules of 2 to 7 steps, exported with torch.onnx.export as users export
them: a batch of two (or --batch N) fixed in the graph, opset 11, 13 or 17 drawn per module, so the
graphs hold the exporter's own forms (Shape / Gather / Concat chains of x.size(0) and view, the
Resize and Split forms of each opset, folded BatchNorm, Gemm or MatMul for Linear). Steps on an
NCHW image: convolutions (grouped, dilated, strided), BatchNorm, activations, pools, adaptive
pools, interpolation, permutes, PixelShuffle, a channel shuffle, chunk and cat, residual adds,
means over axes, flatten and view to the batch; on sequences: Linear, LayerNorm, softmax,
transposes, Conv1d; on vectors: Linear, BatchNorm1d, softmax, unsqueeze.

Each module: `corvane validate --mode host` (validate's comparison with ONNX Runtime on the same
inputs). One row per module (ok, WRONG, REFUSED with its line, FAULT) and the counts.

    /usr/bin/python3 tools/survey/torch_random_modules.py CORVANE [--seed 1] [--count 60] [--batch 2]
        [--jobs 4] [--only N,N] [--keep DIR] [--dynamic]

--dynamic exports the batch as a symbolic axis ("batch"), validated with --fix-parametric-shapes
giving the sample's shape at the batch asked. --keep DIR keeps the model of every row but ok.
"""
import argparse, collections, os, random, shutil, sys, tempfile, warnings
from concurrent.futures import ThreadPoolExecutor

import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from validate_rows import row_kind, run_validate  # noqa: E402
from torch_modules import bn  # noqa: E402

warnings.filterwarnings("ignore")


class Step(nn.Module):
    """One drawn step: a function of the tensor and of the step's own modules."""

    def __init__(self, name, f, **mods):
        super().__init__()
        self.name, self.f = name, f
        for k, v in mods.items():
            setattr(self, k, v)

    def forward(self, x):
        return self.f(self, x)


def image_steps(r, s):
    """The steps an NCHW tensor of shape s allows: (name, step function, modules, shape after)."""
    b, c, h, w = s
    out = []
    k = r.choice([1, 3, 3, 5])
    stride = r.choice([1, 1, 2])
    groups = r.choice([1, 1, c])
    co = c if groups == c and r.random() < 0.6 else r.choice([4, 6, 8]) * (groups if groups > 1 else 1)
    co = min(co, 16) // groups * groups or groups
    dil = 2 if r.random() < 0.15 and stride == 1 else 1
    pad = dil * (k // 2)
    ho, wo = (h + 2 * pad - dil * (k - 1) - 1) // stride + 1, (w + 2 * pad - dil * (k - 1) - 1) // stride + 1
    if ho >= 1 and wo >= 1:
        conv = nn.Conv2d(c, co, k, stride, pad, dilation=dil, groups=groups, bias=r.random() < 0.6)
        mods = dict(conv=conv)
        if r.random() < 0.6:
            mods["bn"] = bn(co)
        out.append(("conv%d/%d" % (k, groups), lambda m, x: m.bn(m.conv(x)) if hasattr(m, "bn") else m.conv(x), mods,
                    [b, co, ho, wo]))
    act = r.choice(["relu", "relu6", "hardswish", "sigmoid", "gelu", "silu", "leaky", "tanh"])
    fn = dict(relu=F.relu, relu6=F.relu6, hardswish=F.hardswish, sigmoid=torch.sigmoid, gelu=F.gelu, silu=F.silu,
              leaky=lambda x: F.leaky_relu(x, 0.1), tanh=torch.tanh)[act]
    out.append((act, lambda m, x: fn(x), {}, s))
    if h >= 2 and w >= 2:
        pk, ceil = r.choice([2, 3]) if min(h, w) >= 3 else 2, r.random() < 0.2
        pool = r.choice([F.max_pool2d, F.avg_pool2d])

        def size(n):
            return (-(-(n - pk) // 2) if ceil else (n - pk) // 2) + 1
        out.append(("%s%d" % (pool.__name__[:3], pk), lambda m, x: pool(x, pk, 2, ceil_mode=ceil), {},
                    [b, c, size(h), size(w)]))
    a = r.choice([1, 1, 2]) if min(h, w) >= 2 else 1
    out.append(("adapt%d" % a, lambda m, x: F.adaptive_avg_pool2d(x, a), {}, [b, c, a, a]))
    if h * w * c * 4 <= 4096:
        mode = r.choice(["nearest", "bilinear", "bilinear_ac"])
        kw = dict(mode="bilinear", align_corners=mode == "bilinear_ac") if mode != "nearest" else dict(mode="nearest")
        out.append((mode, lambda m, x: F.interpolate(x, scale_factor=2, **kw), {}, [b, c, 2 * h, 2 * w]))
    out.append(("nhwc", lambda m, x: x.permute(0, 2, 3, 1), {}, [b, h, w, c]))
    out.append(("flatten", lambda m, x: torch.flatten(x, 1), {}, [b, c * h * w]))
    out.append(("view_b", lambda m, x: x.reshape(x.size(0), -1), {}, [b, c * h * w]))
    out.append(("seq", lambda m, x: x.reshape(x.size(0), x.size(1), -1), {}, [b, c, h * w]))
    keep = r.random() < 0.5
    out.append(("mean_hw", lambda m, x: x.mean(dim=(2, 3), keepdim=keep), {}, [b, c, 1, 1] if keep else [b, c]))
    out.append(("cat_c", lambda m, x: torch.cat([x, x * 0.5], dim=1), {}, [b, 2 * c, h, w]))
    if c % 2 == 0:
        out.append(("chunk_c", lambda m, x: sum(torch.chunk(x, 2, dim=1)), {}, [b, c // 2, h, w]))
        out.append(("shuffle", lambda m, x: x.view(x.size(0), 2, c // 2, h, w).transpose(1, 2).reshape(
            x.size(0), c, h, w), {}, s))
    if c % 4 == 0:
        out.append(("pixshuf", lambda m, x: F.pixel_shuffle(x, 2), {}, [b, c // 4, 2 * h, 2 * w]))
    res = nn.Conv2d(c, c, 3, 1, 1)
    out.append(("residual", lambda m, x: x + F.relu(m.res(x)), dict(res=res), s))
    return out


def seq_steps(r, s):
    b, n, d = s
    out = []
    k = r.choice([4, 8, 12])
    out.append(("linear", lambda m, x: m.fc(x), dict(fc=nn.Linear(d, k, bias=r.random() < 0.8)), [b, n, k]))
    # A trained scale and shift: the initial ones (1, 0) make a mean over the normalised axis zero,
    # and the two runs' rounding noise then decides the comparison. Their own generator leaves the
    # draws of every other module as they were.
    ln = nn.LayerNorm(d)
    with torch.no_grad():
        g = torch.Generator().manual_seed(1000 + d)
        ln.weight.uniform_(0.5, 1.5, generator=g)
        ln.bias.uniform_(-0.5, 0.5, generator=g)
    out.append(("layernorm", lambda m, x: m.ln(x), dict(ln=ln), s))
    dim = r.choice([1, 2, -1])
    out.append(("softmax%d" % dim, lambda m, x: F.softmax(x, dim=dim), {}, s))
    out.append(("transpose", lambda m, x: x.transpose(1, 2), {}, [b, d, n]))
    if n >= 3:
        co = r.choice([4, 8])
        out.append(("conv1d", lambda m, x: m.conv(x), dict(conv=nn.Conv1d(n, co, 3, padding=1)), [b, co, d]))
    out.append(("mean_1", lambda m, x: x.mean(dim=1), {}, [b, d]))
    out.append(("gelu", lambda m, x: F.gelu(x), {}, s))
    out.append(("last", lambda m, x: x[:, -1], {}, [b, d]))
    if d % 2 == 0:
        out.append(("split_d", lambda m, x: torch.split(x, d // 2, dim=-1)[0] * torch.split(x, d // 2, dim=-1)[1],
                    {}, [b, n, d // 2]))
    return out


def vector_steps(r, s):
    b, f = s
    out = []
    k = r.choice([4, 10, 16])
    out.append(("linear", lambda m, x: m.fc(x), dict(fc=nn.Linear(f, k)), [b, k]))
    bn1 = nn.BatchNorm1d(f)
    with torch.no_grad():
        bn1.running_mean.uniform_(-0.5, 0.5)
        bn1.running_var.uniform_(0.5, 2.0)
    out.append(("bn1d", lambda m, x: m.bn(x), dict(bn=bn1), s))
    out.append(("softmax", lambda m, x: F.softmax(x, dim=1), {}, s))
    out.append(("logsoftmax", lambda m, x: F.log_softmax(x, dim=-1), {}, s))
    out.append(("relu", lambda m, x: F.relu(x), {}, s))
    if f % 2 == 0 and f >= 4:
        out.append(("unsq_seq", lambda m, x: x.view(x.size(0), 2, f // 2), {}, [b, 2, f // 2]))
    return out


def draw(seed, index, batch):
    """Module `index` of `seed`: the module, its input shape, its opset and its step names."""
    r = random.Random("torch:%d:%d" % (seed, index))
    torch.manual_seed(r.randrange(2 ** 31))
    form = r.random()
    if form < 0.6:
        shape = [batch, r.choice([1, 3, 4, 8]), r.randint(4, 12), r.randint(4, 12)]
    elif form < 0.85:
        shape = [batch, r.randint(2, 10), r.choice([8, 12, 16])]
    else:
        shape = [batch, r.choice([8, 12, 20])]
    opset = r.choice([11, 13, 17])
    steps, s = [], list(shape)
    for _ in range(r.randint(2, 7)):
        choices = {4: image_steps, 3: seq_steps, 2: vector_steps}[len(s)](r, s)
        choices = [c for c in choices if 0 < _numel(c[3]) <= 20000 and min(c[3]) >= 1]
        name, f, mods, s = r.choice(choices)
        steps.append(Step(name, f, **mods))
    return nn.Sequential(*steps).eval(), shape, opset, [st.name for st in steps]


def _numel(s):
    n = 1
    for d in s:
        n *= d
    return n


def export(args, index, work):
    """Module `index` exported into its own folder: (index, folder, shape, description, the
    exporter's refusal or None). Exports run one at a time: the exporter keeps global state."""
    net, shape, opset, names = draw(args.seed, index, args.batch)
    d = os.path.join(work, "m%d" % index)
    os.makedirs(d)
    desc = "opset%d %s" % (opset, " ".join(names))
    extra = dict(output_names=["y"], dynamic_axes={"x": {0: "batch"}, "y": {0: "batch"}}) if args.dynamic else {}
    try:
        with torch.no_grad():
            torch.onnx.export(net, (torch.randn(shape),), os.path.join(d, "model.onnx"), input_names=["x"],
                              opset_version=opset, **extra)
    except Exception as e:  # noqa: BLE001 - the exporter's refusal is a skipped row
        return index, d, shape, desc, "torch export: " + str(e).splitlines()[0][:150]
    return index, d, shape, desc, None


def one(args, made):
    index, d, shape, desc, refused = made
    path = os.path.join(d, "model.onnx")
    if refused:
        shutil.rmtree(d, ignore_errors=True)
        return index, "SKIP", desc, refused
    fix = ["--fix-parametric-shapes", "(%s)" % ",".join(map(str, shape))] if args.dynamic else []
    kind, line = row_kind(*run_validate(args.corvane, path, d, extra=fix))
    if kind == "REFUSED" and line.startswith("TOOL ERROR"):  # the generated code failed: no refusal
        kind = "FAULT"
    if kind != "ok" and args.keep:
        os.makedirs(args.keep, exist_ok=True)
        shutil.copy(path, os.path.join(args.keep, "m%d.onnx" % index))
    shutil.rmtree(d, ignore_errors=True)
    return index, kind, desc, line[:200]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("corvane")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--count", type=int, default=60)
    p.add_argument("--batch", type=int, default=2)
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--only", help="module indexes, comma-separated")
    p.add_argument("--keep")
    p.add_argument("--dynamic", action="store_true", help="export the batch as a symbolic axis")
    args = p.parse_args()
    args.corvane = os.path.abspath(args.corvane)
    chosen = [int(i) for i in args.only.split(",")] if args.only else list(range(args.count))
    work = tempfile.mkdtemp(prefix="torch_random_modules_")
    try:
        with ThreadPoolExecutor(args.jobs) as pool:
            rows = list(pool.map(lambda m: one(args, m), [export(args, i, work) for i in chosen]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for index, kind, desc, line in rows:
        print("%4d %-7s %-60s %s" % (index, kind, desc[:60], line))
    counts = collections.Counter(k for _, k, _, _ in rows)
    print("seed %d, %d modules, batch %d%s: %s" % (args.seed, len(rows), args.batch, " (dynamic)" if args.dynamic else "",
                                                  ", ".join("%s %d" % (k, counts[k]) for k in
                                                            ("ok", "WRONG", "REFUSED", "FAULT", "SKIP"))))
    return 1 if counts["WRONG"] or counts["FAULT"] else 0


if __name__ == "__main__":
    sys.exit(main())
