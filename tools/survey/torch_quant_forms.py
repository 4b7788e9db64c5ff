#!/usr/bin/python3
"""Small int8 models of the architectures embedded users quantise with torch itself, exported by
torch.onnx.export at opsets 13 and 17: a keyword-spotting DS-CNN, MobileNetV2 and V3 blocks
(depthwise convolution, ReLU / ReLU6 / Hardtanh / Hardswish, a squeeze-excite), a ResNet basic
block with its downsample and add, a Linear head, average and max pools, flatten and concat.
Each architecture is quantised by eager-mode static quantisation (QuantStub / DeQuantStub,
fuse_modules of Conv+BN+ReLU and Linear+ReLU, prepare / convert, FloatFunctional for add, mul
and cat) and by FX graph mode (prepare_fx / convert_fx), with the 'fbgemm' qconfig (uint8
activations of a reduced range, int8 weights per output channel) and the 'qnnpack' one (uint8
activations, int8 weights per tensor), calibrated on inputs like validate's (uniform [0, 1)).

The node types torch writes are printed for each model (--nodes), then each model runs
`corvane analyze`, `generate`, `validate --mode host` (against ONNX Runtime, judged in steps of
the output's scale by tests/fixtures/onnx/compare_outputs.py --step) and `export-onnx` (the
exported model in ONNX Runtime against the original on one input on the input's grid, in the
same steps). One row per model, classed: exact (no output a step off), 1 step (within one step,
the tolerance), WRONG (more than one step, a fault), REFUSED (a named stop), FAULT (an internal
error, a crash, or an error naming nothing); then the counts. export-onnx writes a quantised
model in float (each quantisation's clamp kept, its rounding not), so past a layer or two its
outputs drift from the int8 model's by more than a step: those export rows are "drift" (the
largest gap in steps), not WRONG. The work folder is removed.

    /usr/bin/python3 tools/survey/torch_quant_forms.py CORVANE [--nodes] [--target-mode] [--keep] [NAME ...]
(--target-mode: validate on the emulated Cortex-M4 board in place of the host; --keep: the models
and their inputs are left in the work folder, whose name is printed; SURVEY_JOBS in the
environment: models surveyed at once, 4 by default)
"""
import os, re, shutil, subprocess, sys, tempfile, warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import onnx
from onnx import numpy_helper
import torch
import torch.nn as nn
import torch.nn.functional as F
from torch.ao.quantization import DeQuantStub, QuantStub, convert, fuse_modules, get_default_qconfig, prepare
from torch.ao.quantization import get_default_qconfig_mapping
from torch.ao.quantization.quantize_fx import convert_fx, prepare_fx

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from validate_rows import first_line, run_validate  # noqa: E402

warnings.filterwarnings("ignore")
ROOT = os.path.dirname(os.path.dirname(HERE))
COMPARE = os.path.join(ROOT, "tools", "reference", "compare_onnx_runtime.py")
STEPS = os.path.join(ROOT, "tests", "fixtures", "onnx", "compare_outputs.py")
CV = os.path.abspath(sys.argv[1])
NODES = "--nodes" in sys.argv[2:]
TARGET = "--target-mode" in sys.argv[2:]
KEEP = "--keep" in sys.argv[2:]
ONLY = set(a for a in sys.argv[2:] if not a.startswith("--"))
W = tempfile.mkdtemp(prefix="torch_quant_forms_")
# This build of torch has no fbgemm engine: qnnpack runs both qconfigs (per-channel weights too).
torch.backends.quantized.engine = "qnnpack"
models = []
steps = {}  # model -> the output's scale
failed = []  # (model, why torch could not make it)


def bn(c):
    b = nn.BatchNorm2d(c)
    with torch.no_grad():  # statistics away from the defaults, so a folded BatchNorm is seen
        b.running_mean.uniform_(-0.3, 0.3)
        b.running_var.uniform_(0.5, 2.0)
        b.weight.uniform_(0.5, 1.5)
        b.bias.uniform_(-0.2, 0.2)
    return b


def cbr(i, o, k, s=1, p=0, g=1, act="relu"):
    """Conv + BN (+ activation) as named children c, b, a, so fuse_modules finds them."""
    m = nn.Sequential()
    m.add_module("c", nn.Conv2d(i, o, k, s, p, groups=g))
    m.add_module("b", bn(o))
    if act:
        m.add_module("a", {"relu": nn.ReLU, "relu6": nn.ReLU6, "hardswish": nn.Hardswish,
                           "hardtanh": lambda: nn.Hardtanh(0.0, 6.0)}[act]())
    return m


class Eltwise(nn.Module):
    """FloatFunctional in eager mode (the quantised add / mul / cat need it); plain ops in FX."""

    def __init__(self, eager):
        super().__init__()
        self.eager = eager
        self.f = nn.quantized.FloatFunctional()

    def add(self, a, b):
        return self.f.add(a, b) if self.eager else a + b

    def add_relu(self, a, b):
        return self.f.add_relu(a, b) if self.eager else F.relu(a + b)

    def mul(self, a, b):
        return self.f.mul(a, b) if self.eager else a * b

    def cat(self, xs, d):
        return self.f.cat(xs, d) if self.eager else torch.cat(xs, d)


class DsCnn(nn.Module):
    def __init__(self, eager):
        super().__init__()
        self.f = nn.Sequential(cbr(1, 16, (10, 4), (2, 2), (5, 1)), cbr(16, 16, 3, 1, 1, 16), cbr(16, 16, 1),
                               cbr(16, 16, 3, 1, 1, 16), cbr(16, 16, 1))
        self.pool = nn.AvgPool2d((25, 5))
        self.fc = nn.Linear(16, 12)

    def forward(self, x):
        return self.fc(torch.flatten(self.pool(self.f(x)), 1))


class MbV2(nn.Module):
    def __init__(self, eager, act="relu"):
        super().__init__()
        self.f = nn.Sequential(cbr(8, 32, 1, act=act), cbr(32, 32, 3, 1, 1, 32, act=act), cbr(32, 8, 1, act=None))
        self.e = Eltwise(eager)

    def forward(self, x):
        return self.e.add(x, self.f(x))


class MbV3(nn.Module):
    def __init__(self, eager):
        super().__init__()
        self.exp = cbr(8, 16, 1, act="hardswish")
        self.dw = cbr(16, 16, 5, 1, 2, 16, act="hardswish")
        self.se = nn.Sequential(nn.AdaptiveAvgPool2d(1), nn.Conv2d(16, 4, 1), nn.ReLU(), nn.Conv2d(4, 16, 1),
                                nn.Hardsigmoid())
        self.proj = cbr(16, 8, 1, act=None)
        self.e, self.e2 = Eltwise(eager), Eltwise(eager)  # one observer each: a FloatFunctional per op

    def forward(self, x):
        y = self.dw(self.exp(x))
        return self.e2.add(x, self.proj(self.e.mul(y, self.se(y))))


class ResNet(nn.Module):
    def __init__(self, eager):
        super().__init__()
        self.a = cbr(4, 8, 3, 2, 1)
        self.b = cbr(8, 8, 3, 1, 1, act=None)
        self.down = cbr(4, 8, 1, 2, act=None)
        self.e = Eltwise(eager)

    def forward(self, x):
        return self.e.add_relu(self.b(self.a(x)), self.down(x))


class LinearHead(nn.Module):
    def __init__(self, eager, fuse=True):
        super().__init__()
        self.f = nn.Sequential(nn.Linear(20, 16), nn.ReLU(), nn.Linear(16, 5))
        self.fuse = fuse  # torch 1.13 exports no fused Linear+ReLU: unfused, eager mode exports

    def forward(self, x):
        return self.f(x)


class PoolsConcat(nn.Module):
    def __init__(self, eager):
        super().__init__()
        self.c = cbr(3, 8, 3, 1, 1)
        self.mp = nn.MaxPool2d(2)
        self.ap = nn.AvgPool2d(2)
        self.fc = nn.Linear(16 * 4 * 4, 6)
        self.e = Eltwise(eager)

    def forward(self, x):
        y = self.c(x)
        return self.fc(torch.flatten(self.e.cat([self.mp(y), self.ap(y)], 1), 1))


class PaddedPools(nn.Module):
    # count_include_pad (torch's default) exports as a Pad of zeros then an AveragePool.
    def __init__(self, eager):
        super().__init__()
        self.c = cbr(3, 8, 3, 1, 1)
        self.mp = nn.MaxPool2d(3, 2, 1)
        self.ap = nn.AvgPool2d(3, 2, 1)
        self.ax = nn.AvgPool2d(3, 2, 1, count_include_pad=False)
        self.fc = nn.Linear(24 * 4 * 4, 6)
        self.e = Eltwise(eager)

    def forward(self, x):
        y = self.c(x)
        return self.fc(torch.flatten(self.e.cat([self.mp(y), self.ap(y), self.ax(y)], 1), 1))


class MeanHead(nn.Module):
    # The global pool as a mean over H and W (a ReduceMean), then the classifier.
    def __init__(self, eager):
        super().__init__()
        self.c = cbr(3, 8, 3, 2, 1)
        self.fc = nn.Linear(8, 4)

    def forward(self, x):
        return self.fc(self.c(x).mean((2, 3)))


class Upsample(nn.Module):
    def __init__(self, eager, mode="nearest"):
        super().__init__()
        self.c = cbr(3, 4, 3, 1, 1)
        self.mode = mode

    def forward(self, x):
        return F.interpolate(self.c(x), scale_factor=2, mode=self.mode,
                             align_corners=None if self.mode == "nearest" else False)


class Stubbed(nn.Module):
    def __init__(self, body):
        super().__init__()
        self.q, self.body, self.dq = QuantStub(), body, DeQuantStub()

    def forward(self, x):
        return self.dq(self.body(self.q(x)))


def fuse_all(m):
    """fuse_modules over every Conv+BN(+ReLU) child triple and Linear+ReLU pair (eager mode)."""
    for mod in list(m.modules()):
        if isinstance(mod, nn.Sequential) and hasattr(mod, "c") and hasattr(mod, "b"):
            names = ["c", "b"] + (["a"] if isinstance(getattr(mod, "a", None), nn.ReLU) else [])
            fuse_modules(mod, [names], inplace=True)
        elif isinstance(mod, nn.Sequential) and getattr(m, "fuse", True):
            kids = list(mod.named_children())
            pairs = [[a, b] for (a, x), (b, y) in zip(kids, kids[1:])
                     if isinstance(x, nn.Linear) and isinstance(y, nn.ReLU)]
            if pairs:
                fuse_modules(mod, pairs, inplace=True)


def describe(path):
    """The node types, Constants left out; Q/DQ with their codes' type and per-channel axis."""
    g = onnx.load(path).graph
    consts = {i.name: numpy_helper.to_array(i) for i in g.initializer}
    for n in g.node:
        if n.op_type == "Constant" and n.attribute and n.attribute[0].name == "value":
            consts[n.output[0]] = numpy_helper.to_array(n.attribute[0].t)
    out = []
    for n in g.node:
        if n.op_type == "Constant":
            continue
        if n.op_type in ("QuantizeLinear", "DequantizeLinear"):
            zp = consts.get(n.input[2]) if len(n.input) > 2 else None
            axis = [a.i for a in n.attribute if a.name == "axis"]
            scale = consts.get(n.input[1])
            per = ",ch%d" % axis[0] if axis and scale is not None and scale.size > 1 else ""
            out.append("%s(%s%s)" % (n.op_type[0], {np.dtype("uint8"): "u8", np.dtype("int8"): "s8",
                                                    np.dtype("int32"): "s32"}.get(zp.dtype if zp is not None else None,
                                                                                  "?"), per))
        else:
            out.append(n.op_type)
    return " ".join(out)


def constants_of(g):
    consts = {i.name: numpy_helper.to_array(i) for i in g.initializer}
    for n in g.node:
        if n.op_type == "Constant" and n.attribute:
            consts[n.output[0]] = numpy_helper.to_array(n.attribute[0].t)
        elif n.op_type == "Identity" and n.input[0] in consts:
            consts[n.output[0]] = consts[n.input[0]]
    return consts


def on_input_grid(path, x):
    """x rounded onto the grid of the QuantizeLinear reading the input: the float export does not
    round its input, so both files then see the same real values."""
    g = onnx.load(path).graph
    consts = constants_of(g)
    q = next(n for n in g.node if n.op_type == "QuantizeLinear" and n.input[0] == g.input[0].name)
    s, z = float(consts[q.input[1]]), int(consts[q.input[2]])
    lo, hi = (0, 255) if consts[q.input[2]].dtype == np.uint8 else (-128, 127)
    return ((np.clip(np.round(x / s) + z, lo, hi) - z) * s).astype(np.float32)


def output_step(path):
    """The scale of the DequantizeLinear that gives the graph's first output."""
    g = onnx.load(path).graph
    consts = constants_of(g)
    last = next(n for n in g.node if g.output[0].name in n.output)
    assert last.op_type == "DequantizeLinear", last.op_type
    return float(consts[last.input[1]])


def make(name, arch, shape, opsets=(13, 17), **kw):
    for mode in ("eager", "fx"):
        for qc in ("fbgemm", "qnnpack"):
            for opset in opsets:
                full = "%s_%s_%s_o%d" % (name, mode, qc, opset)
                if ONLY and full not in ONLY:
                    continue
                torch.manual_seed(0)
                body = arch(mode == "eager", **kw).eval()
                cal = [torch.rand((1,) + shape) for _ in range(8)]
                try:
                    if mode == "eager":
                        fuse_all(body)
                        net = Stubbed(body).eval()
                        net.qconfig = get_default_qconfig(qc)
                        prepare(net, inplace=True)
                        for x in cal:
                            net(x)
                        convert(net, inplace=True)
                    else:
                        p = prepare_fx(body, get_default_qconfig_mapping(qc), (cal[0],))
                        for x in cal:
                            p(x)
                        net = convert_fx(p)
                    x = torch.rand((1,) + shape)
                    path = os.path.join(W, full + ".onnx")
                    torch.onnx.export(net, (x,), path, input_names=["x"], output_names=["y"], opset_version=opset)
                    np.save(os.path.join(W, full + "_x.npy"), on_input_grid(path, x.numpy()))
                except Exception as e:  # noqa: BLE001
                    failed.append((full, str(e).strip().splitlines()[0][:110]))
                    continue
                models.append(full)
                steps[full] = output_step(path)
                if NODES:
                    print("%-32s %s" % (full, describe(path)))


make("dscnn", DsCnn, (1, 49, 10))
make("mbv2_relu", MbV2, (8, 12, 12))
make("mbv2_relu6", MbV2, (8, 12, 12), act="relu6")
make("mbv2_hardtanh", MbV2, (8, 12, 12), act="hardtanh")
make("mbv3_hswish_se", MbV3, (8, 10, 10))
make("resnet_add_relu", ResNet, (4, 12, 12))
make("linear_head", LinearHead, (20,))
make("linear_head_unfused", LinearHead, (20,), fuse=False)
make("pools_concat", PoolsConcat, (3, 8, 8))
make("padded_pools", PaddedPools, (3, 8, 8))
make("mean_head", MeanHead, (3, 8, 8))
make("upsample_nearest", Upsample, (3, 6, 6))
make("upsample_bilinear", Upsample, (3, 6, 6), mode="bilinear")


def kind(rc, text):
    """REFUSED or FAULT for a run that failed, and its line."""
    line = first_line(text, ["INTERNAL ERROR", "NOT IMPLEMENTED", "ERROR", "rror"])
    if rc < 0 or "INTERNAL ERROR" in text or "TOOL ERROR" in text or "Traceback" in text or line == "?":
        return "FAULT", line if line != "?" else "exit %d" % rc
    return "REFUSED", line


def in_steps(worst, beyond="WRONG"):
    return ("exact" if worst == 0 else "1 step" if worst == 1 else beyond), "%d steps off" % worst


def run(args, work):
    r = subprocess.run([CV] + args, cwd=work, capture_output=True, text=True, timeout=900)
    return r.returncode, r.stdout + r.stderr


def survey(name):
    work = os.path.join(W, name + "_run")
    os.makedirs(work)
    model = os.path.join(W, name + ".onnx")
    step = steps[name]
    rows = {}
    for cmd in ("analyze", "generate"):
        rc, text = run([cmd, "-m", model, "--target", "pelmoh7", "-o", os.path.join(work, cmd)], work)
        rows[cmd] = ("ok", first_line(text, ["RAM", "ram"], "")) if rc == 0 else kind(rc, text)
    rc, text = run_validate(CV, model, work, *(("pelmof4", "target") if TARGET else ("pelmoh7", "host")), (), 900)
    npz = os.path.join(work, "o", "network_val_io.npz")
    if os.path.exists(npz) and (rc == 0 or "validation error above the expected" in text):
        c = subprocess.run(["/usr/bin/python3", STEPS, "--step", repr(step), npz], capture_output=True, text=True)
        m = re.search(r"steps_reference=(\d+) \((\d+) one step off\)", c.stdout)
        if m:
            rows["validate"] = in_steps(int(m.group(1)))
            rows["validate"] = (rows["validate"][0], "%s (%s one step off)" % (rows["validate"][1], m.group(2)))
        else:
            rows["validate"] = ("FAULT", (c.stdout + c.stderr).strip()[:150])
    else:
        rows["validate"] = kind(rc, text)
    rc, text = run(["export-onnx", "-m", model, "--target", "pelmoh7", "-o", work + "/e"], work)
    if rc:
        rows["export"] = kind(rc, text)
    else:
        files = [f for f in os.listdir(work + "/e") if f.endswith(".onnx")] if os.path.isdir(work + "/e") else []
        if not files:
            rows["export"] = ("FAULT", "export-onnx succeeded and wrote no .onnx file")
            shutil.rmtree(work, ignore_errors=True)
            return name, rows
        c = subprocess.run(["/usr/bin/python3", COMPARE, os.path.join(work, "e", files[0]),
                            os.path.join(W, name + "_x.npy"), work + "/c", model], capture_output=True, text=True)
        out = (c.stdout + c.stderr).strip().splitlines()
        line = out[-1] if out else "?"
        if c.returncode == 0 and line.startswith("outputs"):
            rows["export"] = in_steps(int(np.rint(float(line.split()[-1]) / step)), "drift")
        else:
            rows["export"] = ("FAULT", line)
    shutil.rmtree(work, ignore_errors=True)
    return name, rows


with ThreadPoolExecutor(int(os.environ.get("SURVEY_JOBS", "4"))) as pool:
    results = list(pool.map(survey, models))
COLS = ("analyze", "generate", "validate", "export")
for name, rows in results:
    print("%-32s %s" % (name, "  ".join("%s %s" % (c, rows[c][0]) for c in COLS)))
    told = set()  # a stop the commands share is told once
    for c in COLS:
        if rows[c][0] not in ("ok", "exact") and (c, rows[c][0]) != ("export", "1 step") and rows[c][1] not in told:
            told.add(rows[c][1])
            print("%-32s   %s: %s" % ("", c, rows[c][1][:160]))
for name, why in failed:
    print("%-32s torch cannot make it: %s" % (name, why))
print("%d models torch makes (%d it cannot)" % (len(results), len(failed)))
for c in COLS:
    kinds = {"analyze": ("ok", "REFUSED", "FAULT"), "generate": ("ok", "REFUSED", "FAULT"),
             "validate": ("exact", "1 step", "WRONG", "REFUSED", "FAULT"),
             "export": ("exact", "1 step", "drift", "WRONG", "REFUSED", "FAULT")}[c]
    print("%s: %s" % (c, ", ".join("%s %d" % (k, sum(r[c][0] == k for _, r in results)) for k in kinds)))
if KEEP:
    print("models kept in", W)
else:
    shutil.rmtree(W, ignore_errors=True)
