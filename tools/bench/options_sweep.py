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
        opts = list(opts)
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
            rc, text = run([vcommon[0], "validate"] + vcommon[1:] + ["--mode", mode], work, timeout=1200)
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
