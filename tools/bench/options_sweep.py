#!/usr/bin/python3
"""Runs the shared models through `generate` and `validate` with the command-line options a
firmware engineer commonly sets, alone and in pairs, and prints per option set: models tried,
generate ok, validate ok (host; the emulated Cortex-M4 with --m4), validations whose error is above
the expected one (err>exp: lossy compression of a float model), refused (a clear error naming the
reason), not built (NOT IMPLEMENTED) and faults.

    /usr/bin/python3 tools/bench/options_sweep.py [--jobs 8] [--rows] [--sets NAME,...] [--m4]

A fault is: a crash (a signal), an INTERNAL ERROR, generated C that does not compile with
`cc -std=c99 -Wall -Wextra -Werror` (and arm-none-eabi-gcc for the M4 rows), a validation that
fails or ends 0 without saying it passed, an option taken and not applied (--split-weights
writing one array), a report whose activations or weights figure differs from what the C
declares (network_config.h) or the C-info file, and an output folder left behind by a failed
generate. --rows prints one line per fault or stop; --m4 adds validations on the emulated
Cortex-M4 for a subset.

Option sets that need a file get one per job: memory-pool descriptions (a placement that uses a pool
the file does not list, or more of a pool than its size, is a fault), a custom-layer description, a
formats file. The -vi/-vo sets validate on the user's data: inputs and the outputs an independent
engine computes for them (tflite-micro's reference kernels, shared tools/tflm-reference; ONNX Runtime
through build/reference/onnx_runner.js) as .npy, one .npz or .csv (real values); a set whose
reference is deliberately wrong must end with the validation error above the expected one, and a
pass there is a fault.
"""
import argparse
import concurrent.futures as cf
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))

# (name, kind) relative to the shared models folder; kind picks the option sets that fit.
MODELS = [
    ("tflite/tflite-micro/hello_world_int8.tflite", "int8"),
    ("tflite/tflite-micro/micro_speech_quantized.tflite", "int8"),
    ("tflite/tflite-micro/network_tester/network_model.tflite", "int8"),
    ("tflite/tflite-micro/trained_lstm_int8.tflite", "int8"),
    ("tflite/tinymaix/cifar10_q.tflite", "int8"),
    ("tflite/tinymaix/mnist_dw_q.tflite", "int8"),
    ("tflite/tinymaix/mnist_resnet_q.tflite", "int8"),
    ("tflite/tinymaix/vww96_q.tflite", "int8"),
    ("tflite/tflite-micro/hello_world_float.tflite", "float"),
    ("tflite/tflite-micro/magic_wand.tflite", "float"),
    ("tflite/tflite-micro/trained_lstm.tflite", "float"),
    ("tflite/tinymaix/mnist_dw_f.tflite", "float"),
    ("tflite/tinymaix/mnist_resnet_f.tflite", "float"),
    ("tflite/glow-ops/conv2d_same.tflite", "float"),
    ("tflite/glow-ops/split.tflite", "float"),
    ("onnx/onnx2c/mnist/model.onnx", "onnx"),
    ("onnx/onnx2c/tfl_helloworld/model.onnx", "onnx"),
    ("onnx/onnx2c/velardo/lesson9.onnx", "onnx"),
    ("onnx/onnx2c/simple_networks/conv_k2_maxpool_k2.onnx", "onnx"),
    ("keras/tinymaix/mnist_dw.h5", "keras"),
    ("keras/tinymaix/mnist_fc.h5", "keras"),
    ("keras/flownet/final_model.keras", "keras"),
    ("@int16/seanet/conv0.tflite", "int16"),
    ("@int16/seanet/add4.tflite", "int16"),
    ("@qdq/mnist_dw_q.onnx", "qdq"),
]
# The models that also run on the emulated Cortex-M4 with --m4.
M4_MODELS = {"hello_world_int8", "mnist_dw_q", "hello_world_float", "model", "mnist_fc", "mnist_dw_q.onnx"}

ALL = {"int8", "float", "onnx", "keras", "int16", "qdq"}
INT = {"int8", "int16", "qdq"}
INT8 = {"int8", "qdq"}
# The kinds an independent reference runs here (tflite-micro's reference kernels, ONNX Runtime).
DATA = {"int8", "float", "int16", "onnx", "qdq"}

# name, options, model kinds, whether validate runs too (generate-only options do not), M4 row
SETS = [
    ("default", [], ALL, True, True),
    ("-O time", ["-O", "time"], ALL, True, True),
    ("-O ram", ["-O", "ram"], ALL, True, True),
    ("-O balanced", ["-O", "balanced"], ALL, True, False),
    ("--no-inputs-allocation", ["--no-inputs-allocation"], ALL, True, True),
    ("--no-outputs-allocation", ["--no-outputs-allocation"], ALL, True, False),
    ("no i/o allocation", ["--no-inputs-allocation", "--no-outputs-allocation"], ALL, True, True),
    ("--allocate-inputs/outputs", ["--allocate-inputs", "--allocate-outputs"], ALL, True, False),
    ("i/o alignment 16", ["--input-memory-alignment", "16", "--output-memory-alignment", "16"], ALL, True, False),
    ("--split-weights", ["--split-weights"], ALL, True, True),
    ("--binary", ["--binary"], ALL, False, False),
    ("--relocatable", ["--relocatable"], ALL, False, False),
    ("--relocatable split", ["--relocatable", "split"], ALL, False, False),
    ("--binary --address", ["--binary", "--address", "0x90000000", "--copy-weights-at", "0x20000000"], ALL, False,
     False),
    ("--dll", ["--dll"], ALL, False, False),
    ("in float32", ["--input-data-type", "float32"], INT8, True, True),
    ("out float32", ["--output-data-type", "float32"], INT8, True, False),
    ("i/o float32", ["--input-data-type", "float32", "--output-data-type", "float32"], INT8, True, True),
    ("i/o uint8", ["--input-data-type", "uint8", "--output-data-type", "uint8"], INT8, True, True),
    ("i/o int8 on float", ["--input-data-type", "int8", "--output-data-type", "int8"], {"float", "onnx"}, True,
     False),
    ("--c-api qv-ai", ["--c-api", "qv-ai"], ALL, True, True),
    ("--c-api legacy", ["--c-api", "legacy"], ALL, True, False),
    ("qv-ai runtime buffers", ["--c-api", "qv-ai", "--allocate-activations", "--allocate-states"], ALL, True, False),
    ("-c low", ["-c", "low"], ALL, True, True),
    ("-c medium", ["-c", "medium"], ALL, True, False),
    ("-c high", ["-c", "high"], ALL, True, False),
    ("-c high prefetch", ["-c", "high", "--prefetch-compressed-weights"], ALL, True, False),
    ("-n kws_net", ["-n", "kws_net"], ALL, True, True),
    ("-n Net_01 -o nested", ["-n", "Net_01", "-o", "@out/deeper/folder"], ALL, True, False),
    ("ch first", ["--inputs-ch-position", "chfirst", "--outputs-ch-position", "chfirst"], ALL - {"onnx"}, True,
     False),
    ("ch last", ["--inputs-ch-position", "chlast", "--outputs-ch-position", "chlast"], {"onnx", "qdq"}, True, False),
    ("pelmoh7 --txu", ["--target", "pelmoh7", "--txu"], INT8, True, False),
    ("pelmoh7", ["--target", "pelmoh7"], ALL, True, False),
    ("pelmou5", ["--target", "pelmou5"], ALL, True, False),
    ("pelmozar1", ["--target", "pelmozar1"], ALL, True, False),
    ("brisca4", ["--target", "brisca4"], ALL, True, False),
    ("brisca6", ["--target", "brisca6"], ALL, True, False),
    ("pelmol5", ["--target", "pelmol5"], ALL, True, False),
    # The in-sensor unit: validated on the host with the run-time library built for its layouts.
    ("yorth1", ["--target", "yorth1"], ALL, True, False),
    # A Cortex-M55 device validates on the board only: generate alone.
    ("pelmoki", ["--target", "pelmoki"], ALL, False, False),
    ("--no-report --no-workspace", ["--no-report", "--no-workspace"], ALL, True, False),
    ("-O ram + no i/o alloc", ["-O", "ram", "--no-inputs-allocation", "--no-outputs-allocation"], ALL, True, True),
    ("-O time + -c low", ["-O", "time", "-c", "low"], ALL, True, False),
    ("i/o float32 + no i/o alloc",
     ["--input-data-type", "float32", "--output-data-type", "float32", "--no-inputs-allocation",
      "--no-outputs-allocation"], INT8, True, True),
    ("qv-ai + i/o uint8", ["--c-api", "qv-ai", "--input-data-type", "uint8", "--output-data-type", "uint8"], INT8,
     True, False),
    ("--split-weights + -c low", ["--split-weights", "-c", "low"], ALL, True, False),
    ("--split-weights + qv-ai", ["--split-weights", "--c-api", "qv-ai"], ALL, True, False),
    # -O with the run-time i/o buffers.
    ("-O time + allocate i/o", ["-O", "time", "--allocate-inputs", "--allocate-outputs"], ALL, True, True),
    ("-O ram + allocate i/o", ["-O", "ram", "--allocate-inputs", "--allocate-outputs"], ALL, True, False),
    ("-O time + float i/o + alloc",
     ["-O", "time", "--input-data-type", "float32", "--output-data-type", "float32", "--allocate-inputs",
      "--allocate-outputs"], INT8, True, False),
    # The placement pass and the time-optimisation pass after it (balanced and ram objectives).
    ("heap_overlay allocator", ["--memory.allocator", "heap_overlay"], ALL, True, False),
    ("heap_overlay + -O ram", ["--memory.allocator", "heap_overlay", "-O", "ram"], ALL, True, False),
    ("heap_overlay + alloc i/o", ["--memory.allocator", "heap_overlay", "--allocate-inputs", "--allocate-outputs"],
     ALL, True, False),
    ("heap_overlay + pool two", ["--memory.allocator", "heap_overlay", "--memory-pool", "@pool:two"], ALL, True,
     False),
    # Memory-pool description files (@pool:...: written per job).
    ("--memory-pool one", ["--memory-pool", "@pool:one"], ALL, True, True),
    ("--memory-pool two", ["--memory-pool", "@pool:two"], ALL, True, False),
    ("--memory-pool too small", ["--memory-pool", "@pool:tiny"], ALL, False, False),
    ("--memory-pool + -O ram", ["--memory-pool", "@pool:two", "-O", "ram"], ALL, True, False),
    ("--memory-pool + -O time", ["--memory-pool", "@pool:two", "-O", "time"], ALL, True, False),
    ("--memory-pool + qv-ai", ["--memory-pool", "@pool:two", "--c-api", "qv-ai"], ALL, True, False),
    ("--memory-pool + alloc i/o", ["--memory-pool", "@pool:two", "--allocate-inputs", "--allocate-outputs"], ALL,
     True, False),
    ("--memory-pool + qv-ai buffers", ["--memory-pool", "@pool:two", "--c-api", "qv-ai", "--allocate-activations",
                                       "--allocate-states"], ALL, True, False),
    ("--memory-pool + -c high prefetch", ["--memory-pool", "@pool:two", "-c", "high", "--prefetch-compressed-weights"],
     ALL, True, False),
    ("--memory-pool + --relocatable", ["--memory-pool", "@pool:two", "--relocatable"], ALL, False, False),
    ("--memory-pool + --binary", ["--memory-pool", "@pool:two", "--binary"], ALL, False, False),
    ("--memory-pool + --dll", ["--memory-pool", "@pool:two", "--dll"], ALL, False, False),
    ("--memory-pool + no i/o alloc", ["--memory-pool", "@pool:two", "--no-inputs-allocation",
                                      "--no-outputs-allocation"], ALL, True, False),
    # Sizes for an ONNX model's symbolic input axes (the shared models name the batch axis N).
    ("--fix-parametric-shapes N=1", ["--fix-parametric-shapes", "{'N': 1}"], {"onnx"}, True, False),
    ("--fix-parametric-shapes N=2", ["--fix-parametric-shapes", "{'N': 2}"], {"onnx"}, True, False),
    ("--fix-parametric-shapes tflite", ["--fix-parametric-shapes", "[(1,1)]"], {"int8"}, False, False),
    ("--use-onnx-simplifier", ["--use-onnx-simplifier"], {"onnx"}, False, False),
    # A custom-layer description naming a class the model does not hold.
    ("--custom (unused)", ["--custom", "@custom"], ALL, True, False),
    ("--quantize", ["-q", "@quantize"], ALL, False, False),
    # The cut options, at a layer or tensor of the model (@cut: its first node's output where known).
    ("--cut-input-tensors", ["--cut-input-tensors", "@cut"], ALL, False, False),
    ("--cut-output-tensors", ["--cut-output-tensors", "@cut"], ALL, False, False),
    ("--cut-input-layers", ["--cut-input-layers", "@cut"], ALL, False, False),
    ("--cut-output-layers", ["--cut-output-layers", "@cut"], ALL, False, False),
    # The user's validation data (@vi:...: validate only; made by an independent run of the model,
    # tflite-micro's reference kernels or ONNX Runtime). "badvo" is a reference that the outputs do
    # not match: the validation must not pass.
    ("-vi .npy", ["@vi:npy"], DATA, True, True),
    ("-vi/-vo .npy", ["@vi:npy+vo"], DATA, True, True),
    ("-vi .npz in+out", ["@vi:npz+vo"], DATA, True, False),
    ("-vi/-vo .csv", ["@vi:csv+vo"], DATA, True, False),
    ("-vi/-vo wrong reference", ["@vi:npy+badvo"], DATA, True, False),
    ("-vi .npz wrong reference", ["@vi:npz+badvo"], DATA, True, False),
    ("-vi/-vo + no i/o alloc", ["@vi:npy+vo", "--no-inputs-allocation", "--no-outputs-allocation"], DATA, True,
     False),
    ("-vi/-vo + -O time", ["@vi:npy+vo", "-O", "time"], DATA, True, False),
    ("-vi/-vo float + in float32", ["@vi:npy+vo", "--input-data-type", "float32"], INT8 & DATA, True, False),
]

C_FLAGS = ["-std=c99", "-Wall", "-Wextra", "-Werror", "-c", "-o", "/dev/null"]
M4_FLAGS = ["-mcpu=cortex-m4", "-mthumb", "-mfloat-abi=hard", "-mfpu=fpv4-sp-d16", "-O2"] + C_FLAGS


def model_path(args, rel, tmp):
    if rel.startswith("@int16/"):
        return os.path.join(args.shared, "int16", rel[len("@int16/"):])
    if rel.startswith("@qdq/"):
        # The QDQ twin of the int8 TFLite model, written once per sweep.
        out = os.path.join(tmp, "qdq_" + os.path.basename(rel))
        if not os.path.exists(out):
            src = os.path.join(args.shared, "models", "tflite", "tinymaix", os.path.basename(rel)[:-5] + ".tflite")
            r = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "tflite_int8_to_qdq_onnx.py"), src, out],
                               capture_output=True, text=True)
            if r.returncode != 0:
                return None
        return out
    return os.path.join(args.shared, "models", rel)


POOLS = {
    "one": [{"name": "sram", "size": 4 << 20, "alignment": 8}],
    # A small first pool that only some buffers fit, then a large one.
    "two": [{"name": "dtcm", "size": 2048, "alignment": 4}, {"name": "sram", "size": 4 << 20, "alignment": 16}],
    "tiny": [{"name": "tiny", "size": 64, "alignment": 4}],
}
TFLM = "tools/tflm-reference/tflm_ref_runner"
_data_locks = {}
_data_lock = threading.Lock()


def reference_data(args, tmp, model, kind):
    """Two samples of every input and the outputs an independent engine computes for them, with
    each tensor's scale and zero point (None for float): {"inputs": [(array, scale, zp)], "outputs":
    [...]}, or None when no engine here runs the model. Made once per model."""
    with _data_lock:
        lock = _data_locks.setdefault(model, threading.Lock())
    with lock:
        cache = os.path.join(tmp, "data_" + re.sub(r"\W", "_", model) + ".json")
        if os.path.exists(cache):
            meta = json.load(open(cache))
        else:
            meta = _make_reference_data(args, tmp, model, kind, cache[:-5])
            json.dump(meta, open(cache, "w"))
    if meta is None:
        return None
    load = lambda side: [(np.load(f), sc, zp) for f, sc, zp in meta[side]]
    return {"inputs": load("inputs"), "outputs": load("outputs")}


def _make_reference_data(args, tmp, model, kind, stem):
    os.makedirs(stem, exist_ok=True)
    tensors = {"in": {}, "out": {}}
    if kind in ("onnx", "qdq"):
        import onnx
        m = onnx.load(model)
        inits = {i.name for i in m.graph.initializer}
        np_types = {1: np.float32, 6: np.int32, 7: np.int64, 3: np.int8, 2: np.uint8}
        rng = np.random.default_rng(7)
        runner = os.path.join(os.path.dirname(args.corvane), "reference", "onnx_runner.js")
        ins = [i for i in m.graph.input if i.name not in inits]
        for seed in range(2):
            cmd = ["node", runner, "run", model, "--output-dir", os.path.join(stem, f"s{seed}")]
            for k, i in enumerate(ins):
                t = i.type.tensor_type
                shape = [d.dim_value if d.dim_value > 0 else 1 for d in t.shape.dim]
                a = rng.uniform(-1, 1, shape).astype(np_types.get(t.elem_type, np.float32))
                f = os.path.join(stem, f"s{seed}_in{k}.npy")
                np.save(f, a)
                tensors["in"].setdefault(k, []).append((a, None, None))
                cmd += ["--input", f"{i.name}={f}"]
            rc, text = run(cmd, stem)
            if rc != 0:
                return None
            for k in range(len(m.graph.output)):
                tensors["out"].setdefault(k, []).append(
                    (np.load(os.path.join(stem, f"s{seed}", f"output_{k}.npy")), None, None))
    elif model.endswith(".tflite"):
        runner = os.path.join(args.shared, TFLM)
        np_types = {"int8": np.int8, "uint8": np.uint8, "int16": np.int16, "int32": np.int32, "float32": np.float32}
        for seed in (3, 4):
            rc, text = run([runner, model, str(seed), stem, "d"], stem)
            if rc != 0:
                return None
            for line in text.splitlines():
                f = line.split("\t")
                if len(f) < 9 or f[2] not in ("in", "out") or f[4] not in np_types:
                    continue
                shape = [int(x) for x in f[5].split(",")] if f[5] else []
                a = np.fromfile(os.path.join(stem, os.path.basename(f[8])), dtype=np_types[f[4]]).reshape(shape)
                quant = f[4] != "float32"
                tensors[f[2]].setdefault(int(f[3]), []).append(
                    (a, float(f[6]) if quant else None, int(f[7]) if quant else None))
    else:
        return None
    meta = {}
    for side, key in (("in", "inputs"), ("out", "outputs")):
        meta[key] = []
        for k in sorted(tensors[side]):
            samples = tensors[side][k]
            a = np.concatenate([x for x, _, _ in samples]) if samples[0][0].ndim else np.stack([x for x, _, _ in samples])
            f = os.path.join(stem, f"{key}_{k}.npy")
            np.save(f, a)
            meta[key].append((f, samples[0][1], samples[0][2]))
    return meta if meta["inputs"] and meta["outputs"] else None


def _real(a, scale, zp):
    return a.astype(np.float64) if scale is None else (a.astype(np.float64) - zp) * scale


def _wrong(a):
    """A reference that the model's outputs do not match: half the range away."""
    if a.dtype.kind == "f":
        return (1.0 - a).astype(a.dtype)
    half = (int(np.iinfo(a.dtype).max) + 1) // 2
    return np.where(a < 0, a.astype(np.int64) + half, a.astype(np.int64) - half).astype(a.dtype)


def validation_files(data, form, work):
    """The -vi/-vo arguments of one form ("npy", "fnpy" float inputs, "npz", "csv"; "+vo" with the
    reference outputs, "+badvo" with a wrong one)."""
    base, _, outs = form.partition("+")
    ins = [(a if base != "fnpy" else _real(a, sc, zp).astype(np.float32), sc, zp) for a, sc, zp in data["inputs"]]
    refs = [] if not outs else [(_wrong(a) if outs == "badvo" else a, sc, zp) for a, sc, zp in data["outputs"]]
    if base == "npz":
        f = os.path.join(work, "data.npz")
        members = {f"m_inputs_{k + 1}": a for k, (a, _, _) in enumerate(ins)}
        members.update({f"m_outputs_{k + 1}": a for k, (a, _, _) in enumerate(refs)})
        np.savez(f, **members)
        return ["-vi", f]
    files = []
    for side, arrays in (("in", ins), ("out", refs)):
        for k, (a, sc, zp) in enumerate(arrays):
            if base == "csv":
                # One sample a row, as real values (CSV holds no element type).
                f = os.path.join(work, f"{side}{k}.csv")
                np.savetxt(f, _real(a, sc, zp).reshape(a.shape[0], -1), delimiter=",", fmt="%.9g")
            else:
                f = os.path.join(work, f"{side}{k}.npy")
                np.save(f, a)
            files.append(f)
    n = len(ins)
    return ["-vi"] + files[:n] + (["-vo"] + files[n:] if files[n:] else [])


def cut_name(model):
    if model.endswith(".onnx"):
        import onnx
        g = onnx.load(model).graph
        if g.node and g.node[0].output:
            return g.node[0].output[0]
    return "cut_here"


def resolve(opts, work, model):
    """The @-tokens of an option set made into files of the job's folder."""
    out = []
    for o in opts:
        if o.startswith("@pool:"):
            f = os.path.join(work, "pools.json")
            json.dump({"pools": POOLS[o[len("@pool:"):]]}, open(f, "w"))
            o = f
        elif o == "@custom":
            o = os.path.join(work, "custom.json")
            json.dump({"UserNothing": {"op": "tf.math.tanh"}}, open(o, "w"))
        elif o == "@quantize":
            o = os.path.join(work, "formats.json")
            json.dump({}, open(o, "w"))
        elif o == "@cut":
            o = cut_name(model)
        out.append(o)
    return out


def pool_faults(out, name, pools):
    """A placement that does not fit the pools the user described, or uses a pool not described."""
    info = os.path.join(out, name + "_c_info.json")
    if not os.path.exists(info):
        return []
    capacity = {p["name"]: p.get("size") for p in pools}
    faults = []
    for p in json.load(open(info)).get("memory_pools", []):
        if p.get("kind") != "activations":
            continue
        if p.get("name") not in capacity:
            faults.append(f"activation pool {p.get('name')} is not one of {sorted(capacity)}")
        elif capacity[p["name"]] is not None and p.get("size_bytes", 0) > capacity[p["name"]]:
            faults.append(f"pool {p['name']}: {p['size_bytes']} B placed in {capacity[p['name']]} B")
    return faults


def run(cmd, cwd, timeout=600):
    try:
        r = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=timeout)
        return r.returncode, r.stdout + r.stderr
    except subprocess.TimeoutExpired:
        return "timeout", ""


def first_error(text):
    for line in text.splitlines():
        if re.match(r"\s*E\d{3}\(", line) or "INTERNAL ERROR" in line or "NOT IMPLEMENTED" in line:
            return line.strip()[:220]
    lines = [l for l in text.splitlines() if l.strip()]
    return (lines[-1] if lines else "").strip()[:220]


def failure_kind(rc, text):
    """'fault', 'notimpl' or 'refused' for a run that did not end 0."""
    if rc == "timeout" or rc < 0:  # a signal
        return "fault"
    if "INTERNAL ERROR" in text or "Segmentation" in text or "Aborted" in text or "terminate called" in text:
        return "fault"
    if "NOT IMPLEMENTED" in text:
        return "notimpl"
    return "refused"


def define(header, name):
    m = re.search(r"#define\s+AI_\w+?_" + name + r"\s+\((\d+)\)", header)
    return int(m.group(1)) if m else None


def report_bytes(report, what):
    m = re.search(r"^" + what + r" \((?:ro|rw)\)\s*:\s*([\d,]+) B", report, re.M)
    return int(m.group(1).replace(",", "")) if m else None


def check_output(out, name, m4):
    """Faults of a generated folder: the C that does not compile, figures that disagree."""
    faults = []
    sources = sorted(os.path.join(out, f) for f in os.listdir(out) if f.endswith(".c"))
    inc = ["-I", out, "-I", os.path.join(out, "corvane_rt", "include")]
    compilers = [("cc", C_FLAGS)] + ([("arm-none-eabi-gcc", M4_FLAGS)] if m4 else [])
    for cc, flags in compilers:
        for src in sources:
            rc, text = run([cc] + flags + inc + [src], out)
            if rc != 0:
                faults.append(f"{cc} {os.path.basename(src)}: {first_error(text)}")
    config = os.path.join(out, name + "_config.h")
    report = os.path.join(out, name + "_generate_report.txt")
    info = os.path.join(out, name + "_c_info.json")
    if not os.path.exists(config):
        return faults + ["no " + os.path.basename(config)]
    header = open(config).read()
    declared = {"activations": define(header, "ACTIVATIONS_SIZE"), "weights": define(header, "WEIGHTS_SIZE")}
    # With several activation pools the header gives each pool's size and the largest; the
    # report and the C-info count them all.
    count = define(header, "ACTIVATIONS_COUNT")
    if count is not None and count > 1:
        sizes = [define(header, f"ACTIVATIONS_{k}_SIZE") for k in range(count)]
        declared["activations"] = None if None in sizes else sum(sizes)
    if os.path.exists(report):
        text = open(report).read()
        for what, value in declared.items():
            figure = report_bytes(text, what)
            if figure is not None and value is not None and figure != value:
                faults.append(f"report {what} {figure} B, {os.path.basename(config)} {value} B")
    if os.path.exists(info):
        fp = json.load(open(info)).get("memory_footprint", {})
        for what, value in declared.items():
            if fp.get(what) is not None and value is not None and fp[what] != value:
                faults.append(f"c_info {what} {fp[what]} B, {os.path.basename(config)} {value} B")
    return faults


def split_weights_fault(out, name):
    """--split-weights asks for a C array per tensor: one array holding every weight is the
    option taken and not applied."""
    data = os.path.join(out, name + "_data_params.c")
    if not os.path.exists(data):
        return []
    arrays = re.findall(r"^const ai_u8 \w+\[(\d+)\]", open(data).read(), re.M)
    tensors = 0
    info = os.path.join(out, name + "_c_info.json")
    if os.path.exists(info):
        tensors = sum(1 for b in json.load(open(info)).get("buffers", []) if b.get("mem_pool") == "weights")
    if tensors > 1 and len(arrays) <= 1:
        return [f"--split-weights: {len(arrays)} weight array(s) for {tensors} weight tensors"]
    return []


def job(args, tmp, rel, kind, set_name, opts, with_validate, m4):
    model = model_path(args, rel, tmp)
    row = {"model": rel, "set": set_name, "gen": "-", "val": "-", "m4": "-", "faults": [], "stops": []}
    if model is None or not os.path.exists(model):
        row["gen"] = "absent"
        return row
    work = tempfile.mkdtemp(dir=tmp)
    try:
        name = "network"
        set_opts = list(opts)
        vform = next((o[len("@vi:"):] for o in opts if o.startswith("@vi:")), None)
        opts = resolve([o for o in opts if not o.startswith("@vi:")], work, model)
        val_extra = []
        if vform:
            data = reference_data(args, tmp, model, kind)
            if data is None:
                row["gen"] = "absent"  # no engine here computes the model's reference
                return row
            val_extra = validation_files(data, vform, work)
        wrong_reference = bool(vform) and vform.endswith("+badvo")
        out = os.path.join(work, "out")
        for i, o in enumerate(opts):
            if o.startswith("@out/"):
                out = os.path.join(work, o[len("@out/"):])
                opts[i] = out
            if i > 0 and opts[i - 1] == "-n":
                name = o.lower()
        target = [] if "--target" in opts else ["--target", "pelmof4"]
        common = [args.corvane] + target + ["-m", model, "-w", os.path.join(work, "ws")] + opts
        if "-o" not in opts:
            common += ["-o", out]
        rc, text = run([common[0], "generate"] + common[1:], work)
        if rc == 0:
            row["gen"] = "ok"
            faults = check_output(out, name, False) if os.path.isdir(out) else ["no output folder"]
            if "--split-weights" in opts:
                faults += split_weights_fault(out, name)
            pool = next((o[len("@pool:"):] for o in set_opts if o.startswith("@pool:")), None)
            if pool and os.path.isdir(out):
                faults += pool_faults(out, name, POOLS[pool])
            row["faults"] += ["generate: " + f for f in faults]
            if faults:
                row["gen"] = "fault"
        else:
            k = failure_kind(rc, text)
            row["gen"] = k
            (row["faults"] if k == "fault" else row["stops"]).append(f"generate [{rc}]: {first_error(text)}")
            if os.path.isdir(out) and os.listdir(out):
                row["faults"].append(f"generate failed and left {len(os.listdir(out))} file(s) in its output folder")
                row["gen"] = "fault"
        if row["gen"] != "ok" or not with_validate:
            return row
        for mode, col in [("host", "val")] + ([("target", "m4")] if m4 else []):
            vout = os.path.join(work, "val_" + mode)
            vcommon = [c if c != out else vout for c in common]
            if "-o" not in opts:
                vcommon[-1] = vout
            rc, text = run([vcommon[0], "validate"] + vcommon[1:] + val_extra + ["--mode", mode], work, timeout=1200)
            if wrong_reference:
                # Outputs compared with a reference they do not match: a pass is the fault.
                if rc == 0:
                    row[col] = "fault"
                    row["faults"].append(f"validate {mode}: ended 0 against a wrong reference")
                else:
                    k = failure_kind(rc, text)
                    if k == "refused" and "above the expected one" in text:
                        row[col] = "ok"  # the verdict that the reference asks for
                    else:
                        row[col] = k
                        (row["faults"] if k == "fault" else row["stops"]).append(
                            f"validate {mode} [{rc}]: {first_error(text)}")
                continue
            if rc == 0 and "Validation passed" in text:
                row[col] = "ok"
            elif rc == 0:
                row[col] = "fault"
                row["faults"].append(f"validate {mode}: ended 0 without 'Validation passed'")
            else:
                k = failure_kind(rc, text)
                # The validation ran and found the error above the expected one (lossy weight
                # compression of a float model): the command's verdict, counted apart.
                if k == "refused" and "validation error above the expected one" in text:
                    k = "above"
                row[col] = k
                why = first_error(text)
                if k == "above":
                    why = next(l.strip() for l in text.splitlines() if "above the expected one" in l)
                (row["faults"] if k == "fault" else row["stops"]).append(f"validate {mode} [{rc}]: {why}")
            if mode == "target" and row[col] == "ok":
                faults = check_output(out, name, True)
                row["faults"] += ["generate (M4 compile): " + f for f in faults]
        return row
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--corvane", default=os.path.join(ROOT, "build", "corvane"))
    p.add_argument("--shared", default=os.environ.get("CORVANE_SHARED", os.path.join(ROOT, "..", "shared")))
    p.add_argument("--jobs", type=int, default=8)
    p.add_argument("--rows", action="store_true", help="print every fault and stop")
    p.add_argument("--sets", help="comma-separated option set names (default: all)")
    p.add_argument("--models", help="comma-separated substrings of model paths (default: all)")
    p.add_argument("--m4", action="store_true", help="validate a subset on the emulated Cortex-M4 too")
    args = p.parse_args()
    args.corvane = os.path.abspath(args.corvane)
    if not os.path.isfile(args.corvane):
        sys.exit(f"no corvane program at {args.corvane}")
    if not os.path.isdir(os.path.join(args.shared, "models")):
        sys.exit(f"no shared models under {args.shared}")
    sets = SETS
    if args.sets:
        wanted = set(args.sets.split(","))
        sets = [s for s in SETS if s[0] in wanted]
    models = MODELS
    if args.models:
        models = [m for m in MODELS if any(w in m[0] for w in args.models.split(","))]
    tmp = tempfile.mkdtemp(prefix="options_sweep_")
    try:
        # The QDQ twins first, so that parallel jobs do not write them twice.
        for rel, _ in models:
            if rel.startswith("@qdq/"):
                model_path(args, rel, tmp)
        jobs = []
        for set_name, opts, kinds, with_validate, m4_row in sets:
            for rel, kind in models:
                if kind not in kinds:
                    continue
                stem = os.path.basename(rel)
                m4 = args.m4 and m4_row and (stem.rsplit(".", 1)[0] in M4_MODELS or stem in M4_MODELS)
                jobs.append((rel, kind, set_name, opts, with_validate, m4))
        with cf.ThreadPoolExecutor(args.jobs) as ex:
            rows = list(ex.map(lambda j: job(args, tmp, *j), jobs))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    head = (f"{'option set':30} {'tried':>5} {'gen ok':>6} {'val ok':>6} {'M4 ok':>5} {'err>exp':>7} {'refused':>7} "
            f"{'not built':>9} {'faults':>6}")
    print(head)
    print("-" * len(head))
    totals = [0] * 8
    for set_name, *_ in sets:
        rs = [r for r in rows if r["set"] == set_name]
        tried = [r for r in rs if r["gen"] != "absent"]
        if not tried:
            continue
        counts = [len(tried), sum(r["gen"] == "ok" for r in tried), sum(r["val"] == "ok" for r in tried),
                  sum(r["m4"] == "ok" for r in tried),
                  sum(any(k == "above" for k in (r["val"], r["m4"])) for r in tried),
                  sum(any(k == "refused" for k in (r["gen"], r["val"], r["m4"])) for r in tried),
                  sum(any(k == "notimpl" for k in (r["gen"], r["val"], r["m4"])) for r in tried),
                  sum(bool(r["faults"]) for r in tried)]
        totals = [a + b for a, b in zip(totals, counts)]
        m4 = str(counts[3]) if args.m4 and any(r["m4"] != "-" for r in tried) else "-"
        print(f"{set_name:30} {counts[0]:5} {counts[1]:6} {counts[2]:6} {m4:>5} {counts[4]:7} {counts[5]:7} "
              f"{counts[6]:9} {counts[7]:6}")
    print("-" * len(head))
    print(f"{'all':30} {totals[0]:5} {totals[1]:6} {totals[2]:6} {totals[3] if args.m4 else '-':>5} {totals[4]:7} "
          f"{totals[5]:7} {totals[6]:9} {totals[7]:6}")
    if args.rows:
        for r in rows:
            for f in r["faults"]:
                print(f"FAULT  {r['set']:28} {r['model']}: {f}")
        for r in rows:
            for s in r["stops"]:
                print(f"STOP   {r['set']:28} {r['model']}: {s}")
    return 1 if totals[7] else 0


if __name__ == "__main__":
    sys.exit(main())
