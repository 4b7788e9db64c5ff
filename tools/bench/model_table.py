#!/usr/bin/python3
"""One row per shared TFLite model of the end-to-end list, the way a user runs them.

For each model: the exit codes of `corvane analyze`, `generate` and `validate --mode host`
(and `validate --mode target --target pelmof4` for int8 inputs, when qemu-system-arm is there);
`validate --mode host` again with TensorFlow Lite Micro's own seeded inputs and outputs of
../shared/models/reference given as the user's data (--valinput/--valoutput: "c-model max_lsb"
for int8 outputs, the largest relative difference for float ones); the analyze report's
"activations (rw)" beside the generated schedule's live bytes with disjoint buffers and beside
INDEX.md's "live-activation lower bound"; "weights (ro)" beside the constant bytes of the
flatbuffer's operands and INDEX.md's "constant bytes"; the generate command's own "elapsed time
(GENERATE)". A benchmark-style listing, not a test: the tests that assert these figures are in
tests/e2e/generate/test_e2e_proof.cpp.

    tools/bench/model_table.py [--corvane PATH] [--models DIR] [--target NAME] [--keep DIR]
"""
import argparse
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

MODELS = [
    "tinymaix/cifar10_q.tflite", "tinymaix/mnist_arduino_q.tflite", "tinymaix/mnist_dw_q.tflite",
    "tinymaix/mnist_rect_q.tflite", "tinymaix/mnist_resnet_q.tflite", "tinymaix/mnist_valid_q.tflite",
    "tinymaix/vww96_q.tflite", "tinymaix/cifar10_f.tflite", "tinymaix/mnist_dw_f.tflite",
    "tinymaix/mnist_resnet_f.tflite", "tinymaix/mnist_valid_f.tflite", "tinymaix/vww96_f.tflite",
    "tflite-micro/hello_world_int8.tflite", "tflite-micro/hello_world_float.tflite",
    "tflite-micro/magic_wand.tflite", "tflite-micro/micro_speech_quantized.tflite",
    "tflite-micro/network_tester/network_model.tflite",
]


def index_rows(path):
    rows, header = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.startswith("|"):
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if cells[0] == "file":
                header = cells
            elif header and len(cells) >= len(header):
                rows[cells[0]] = dict(zip(header, cells))
    return rows


def report_figure(report, key):
    m = re.search(r"\n" + re.escape(key) + r" *: +([0-9,]+)", report)
    return int(m.group(1).replace(",", "")) if m else None


def live_bytes(info):
    """Peak over the schedule of the activation buffers alive at each node, each its own bytes
    (no overlap), plus the node's scratch buffers; a reshape's output may take its input's bytes
    when the input has no later reader. Buffers start on the pool's alignment; the topmost one
    needs no padding after it."""
    graph = info["graphs"][0]
    buffers = {b["id"]: b for b in info["buffers"]}
    pool = next(p for p in info["memory_pools"] if p["kind"] == "activations")
    align = max(1, pool["activation_alignment"])
    nodes = graph["nodes"]
    n = len(nodes)
    first, last, alias = {}, {}, {}
    for b in graph["inputs"]:
        first[b] = 0
    for i, node in enumerate(nodes):
        for b in node["outputs"]:
            first.setdefault(b, i)
        for b in node["inputs"]:
            last[b] = i
    for b in graph["outputs"]:
        last[b] = n - 1

    def root(b):
        while b in alias:
            b = alias[b]
        return b

    for i, node in enumerate(nodes):
        if node["type"] != "Reshape" or len(node["inputs"]) != 1 or len(node["outputs"]) != 1:
            continue
        src, dst = node["inputs"][0], node["outputs"][0]
        if last.get(src) == i and buffers[src]["size_bytes"] == buffers[dst]["size_bytes"]:
            alias[dst] = src
    life = {}
    for b, f in sorted(first.items()):
        if buffers[b]["mem_pool"] != pool["name"]:
            continue
        span = (f, last.get(b, f))
        r = root(b)
        life[r] = (min(life[r][0], span[0]), max(life[r][1], span[1])) if r in life else span
    peak, at = 0, None
    # A graph whose layers all fell away (an input given back) still holds its buffers in the pool.
    steps = nodes or [{"name": "(no layer: the graph's inputs and outputs)"}]
    for i, node in enumerate(steps):
        sizes = [buffers[b]["size_bytes"] for b, (f, l) in life.items() if f <= i <= max(l, f)]
        sizes += [buffers[s]["size_bytes"] for s in node.get("scratchs", [])]
        padded = [(s + align - 1) // align * align for s in sizes]
        value = sum(padded) - max([p - s for p, s in zip(padded, sizes)] or [0])
        if value > peak:
            peak, at = value, node.get("name", str(i))
    return peak, at


def peak_explanation(info):
    """Where the placement reaches the top of the activation pool: the node, the buffers alive
    there (with their scratch buffers), how many bytes of them overlap (an output placed over
    input its kernel has already read, or a buffer shared in place) and how many bytes below
    the top no buffer alive there uses."""
    graph = info["graphs"][0]
    buffers = {b["id"]: b for b in info["buffers"]}
    pool = next(p for p in info["memory_pools"] if p["kind"] == "activations")
    nodes = graph["nodes"]
    first, last = {}, {}
    for b in graph["inputs"]:
        first[b] = 0
    for i, node in enumerate(nodes):
        for b in node["outputs"]:
            first.setdefault(b, i)
        for b in node["inputs"]:
            last[b] = i
    for b in graph["outputs"]:
        last[b] = len(nodes) - 1
    best = None
    for i, node in enumerate(nodes):
        alive = [b for b in first if buffers[b]["mem_pool"] == pool["name"] and first[b] <= i <= last.get(b, first[b])]
        alive += list(node.get("scratchs", []))
        spans = sorted((buffers[b]["offset"], buffers[b]["offset"] + buffers[b]["size_bytes"]) for b in alive)
        top = max((e for _, e in spans), default=0)
        covered, reach = 0, None
        for s0, e0 in spans:
            if reach is None or s0 >= reach:
                covered += e0 - s0
                reach = e0
            elif e0 > reach:
                covered += e0 - reach
                reach = e0
        total = sum(e - s for s, e in spans)
        key = (top, total)
        if best is None or key > best[0]:
            best = (key, node, alive, total, covered, top)
    _, node, alive, total, covered, top = best
    sizes = "+".join(str(buffers[b]["size_bytes"]) + ("s" if b in node.get("scratchs", []) else "") for b in alive)
    return f"{node['name']}({node['type']}): {sizes}={total}, overlap {total - covered}, unused below {top - covered}"


def run(cmd, cwd):
    t = time.monotonic()
    r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.returncode, r.stdout, time.monotonic() - t


def reference_npy(manifest, model, work):
    """The seeded reference inputs and outputs of `model` stacked as one .npy per tensor."""
    rows = [r for r in manifest if r["model"] == model and r["seed"] in ("1", "2", "3")]
    files = {}
    for direction in ("in", "out"):
        for index in sorted({r["index"] for r in rows if r["direction"] == direction}):
            sel = sorted((r for r in rows if r["direction"] == direction and r["index"] == index),
                         key=lambda r: r["seed"])
            data = []
            for r in sel:
                shape = [int(x) for x in r["shape"].split(",")] if r["shape"] else []
                a = np.fromfile(os.path.join(manifest.folder, r["file"]), dtype=r["dtype"]).reshape(shape)
                data.append(a[0] if shape and shape[0] == 1 else a)
            path = os.path.join(work, f"ref_{direction}{index}.npy")
            np.save(path, np.stack(data))
            files.setdefault(direction, []).append(path)
    return files


class Manifest(list):
    def __init__(self, folder):
        super().__init__()
        self.folder = folder
        with open(os.path.join(folder, "MANIFEST.tsv"), encoding="utf-8") as f:
            header = f.readline().rstrip("\n").split("\t")
            for line in f:
                self.append(dict(zip(header, line.rstrip("\n").split("\t"))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvane", default=os.path.join(ROOT, "build", "corvane"))
    ap.add_argument("--models", default=os.environ.get("CORVANE_SHARED_MODELS",
                                                       os.path.join(ROOT, "..", "shared", "models")))
    ap.add_argument("--target", default="pelmoh7")
    ap.add_argument("--keep", help="leave each model's folders in DIR/<model>")
    args = ap.parse_args()
    corvane = os.path.abspath(args.corvane)
    models = os.path.abspath(args.models)
    index = index_rows(os.path.join(models, "INDEX.md"))
    manifest = Manifest(os.path.join(models, "reference"))
    qemu = shutil.which("qemu-system-arm") is not None
    base = tempfile.mkdtemp(prefix="model_table_")
    cols = ["model", "analyze", "generate", "val_host", "val_target", "vs_tflm", "act_rw",
            "live_disjoint", "index_live", "weights_ro", "const_operands", "index_const", "gen_s", "peak"]
    print("\t".join(cols))
    try:
        for rel in MODELS:
            path = os.path.join(models, "tflite", rel)
            if not os.path.exists(path):
                continue
            name = os.path.basename(path)[:-len(".tflite")]
            name = "network_tester" if name == "network_model" else name
            work = os.path.join(base, name)
            os.makedirs(work)
            common = ["-m", path, "--target", args.target]
            an, _, _ = run([corvane, "analyze", *common, "-o", "a", "-w", "wa"], work)
            report = open(os.path.join(work, "a", "network_analyze_report.txt"), encoding="utf-8").read() \
                if an == 0 else ""
            info = json.load(open(os.path.join(work, "a", "network_c_info.json"))) if an == 0 else None
            gen, gout, _ = run([corvane, "generate", *common, "-o", "g", "-w", "wg"], work)
            m = re.findall(r"elapsed time \(GENERATE\): ([0-9.]+)s", gout)
            gen_s = m[-1] if m else "?"
            vh, _, _ = run([corvane, "validate", *common, "--mode", "host", "-o", "vh", "-w", "wvh"], work)
            vt = "-"
            int8_in = "int8" in index.get("tflite/" + rel, {}).get("inputs", "")
            if int8_in and qemu:
                vt, _, _ = run([corvane, "validate", "-m", path, "--target", "pelmof4", "--mode", "target",
                                "-o", "vt", "-w", "wvt"], work)
            # TensorFlow Lite Micro's seeded data as the user's reference.
            ref = reference_npy(manifest, rel, work)
            vs = "no-ref"
            if ref.get("in") and ref.get("out"):
                rc, vout, _ = run([corvane, "validate", *common, "--mode", "host", "-o", "vr", "-w", "wvr",
                                   "--valinput", *ref["in"], "--valoutput", *ref["out"]], work)
                if rc != 0:
                    vs = f"exit{rc}"
                elif int8_in:
                    mm = re.search(r"Validation passed: c-model max_lsb=([0-9]+)", vout)
                    vs = f"max_lsb={mm.group(1)}" if mm else "?"
                else:
                    vs = float_gap(os.path.join(work, "vr"), ref["out"])
            row = index.get("tflite/" + rel, {})
            act = report_figure(report, "activations (rw)")
            weights = report_figure(report, "weights (ro)")
            live = live_bytes(info)[0] if info else None
            align = 4
            if info:
                for p in info["memory_pools"]:
                    if p["kind"] == "weights":
                        align = p.get("data_alignment", 4)
            print("\t".join(str(x) for x in [
                name, an, gen, vh, vt, vs, act, live, row.get("live-activation lower bound (bytes)", "?"),
                weights, constant_bytes(path, align), row.get("constant bytes", "?"), gen_s,
                peak_explanation(info) if info else "-"]))
            sys.stdout.flush()
            if args.keep:
                dst = os.path.join(args.keep, name)
                shutil.rmtree(dst, ignore_errors=True)
                shutil.copytree(work, dst, symlinks=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)


def float_gap(folder, ref_outs):
    """Largest |c - ref| / max(|ref|, 1e-6 / 1e-5) over the float outputs the run saved."""
    npz = os.path.join(folder, "network_val_io.npz")
    if not os.path.exists(npz):
        return "no-npz"
    z = np.load(npz)
    worst = 0.0
    for k, path in enumerate(ref_outs):
        want = np.load(path).astype(np.float64).ravel()
        key = f"c_outputs_{k + 1}"
        if key not in z.files:
            return "no-c-output"
        got = z[key].astype(np.float64).ravel()
        if got.size != want.size:
            return f"size{got.size}/{want.size}"
        # Within 1e-5 relative or 1e-6 absolute: the figure is the worst ratio to that allowance.
        allow = np.maximum(1e-5 * np.abs(want), 1e-6)
        worst = max(worst, float(np.max(np.abs(got - want) / allow)))
    return f"worst/allowance={worst:.3g}"


def constant_bytes(path, align):
    """The constant operand bytes of the flatbuffer, each padded to `align` (shape-only operands
    of RESHAPE and MEAN excluded), read with the project's flatbuffer reader script."""
    return read_constants(path, align)


def read_constants(path, align):
    # A small flatbuffer walk: Model.subgraphs[0].operators[*].inputs, tensors[*].buffer, buffers.
    data = open(path, "rb").read()

    def u32(o):
        return int.from_bytes(data[o:o + 4], "little")

    def i32(o):
        return int.from_bytes(data[o:o + 4], "little", signed=True)

    def table(o):
        vt = o - i32(o)
        vlen = int.from_bytes(data[vt:vt + 2], "little")

        def field(k):
            at = 4 + 2 * k
            if at >= vlen:
                return None
            off = int.from_bytes(data[vt + at:vt + at + 2], "little")
            return o + off if off else None
        return field

    def vec(o):
        o = o + u32(o)
        return o + 4, u32(o)

    def ref(o):
        return o + u32(o)

    model = table(ref(0))
    opcodes_at, n_codes = vec(model(1))
    codes = []
    for k in range(n_codes):
        t = table(ref(opcodes_at + 4 * k))
        dep = t(0)
        code = data[dep] if dep else 0
        b = t(3)
        if b:
            code = max(code, i32(b))
        codes.append(code)
    sub_at, _ = vec(model(2))
    sub = table(ref(sub_at))
    tens_at, _ = vec(sub(0))
    ops_at, n_ops = vec(sub(3))
    buf_at, _ = vec(model(4))

    def buffer_size(t_index):
        t = table(ref(tens_at + 4 * t_index))
        bi = u32(t(2)) if t(2) else 0
        b = table(ref(buf_at + 4 * bi))
        if b(0):
            return vec(b(0))[1]
        if b(1) and b(2):  # data kept after the flatbuffer: offset and size
            return int.from_bytes(data[b(2):b(2) + 8], "little")
        return 0

    RESHAPE, MEAN = 22, 40
    seen, total = set(), 0
    for k in range(n_ops):
        op = table(ref(ops_at + 4 * k))
        code = codes[u32(op(0))] if op(0) else codes[0]
        ins_at, n_in = vec(op(1))
        for j in range(n_in):
            t = i32(ins_at + 4 * j)
            if t < 0 or t in seen:
                continue
            size = buffer_size(t)
            if size == 0 or (j == 1 and code in (RESHAPE, MEAN)):
                continue
            seen.add(t)
            total += (size + align - 1) // align * align
    return total


if __name__ == "__main__":
    main()
