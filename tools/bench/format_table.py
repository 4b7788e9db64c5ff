#!/usr/bin/python3
"""Every model of the shared folder through the commands a user runs, counted per format.

For each TFLite, ONNX and Keras file under ../shared/models and each TFLite file under
../shared/int16: `corvane analyze`, `generate` and `validate --mode host` on the host target,
and `validate --mode target --target pelmof4` on the emulated Cortex-M4 (when qemu-system-arm is
there), each with no user data, so validate compares with its own reference run time. The int16 TFLite
models are counted in a row of their own. A step is
tried only when the one before it passed. Prints one row a model (with --rows) and one line a
format: models tried / analyze / generate / validate host / validate target, the number that
exited 0, and how many passing host validations named the reference engine they compared with. With --failures, each failing step's model, exit code and the line that names why.

    tools/bench/format_table.py [--corvane PATH] [--shared DIR] [--jobs N] [--rows] [--failures]
        [--no-target] [--only SUBSTRING]
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

KINDS = {".tflite": "tflite", ".onnx": "onnx", ".h5": "keras", ".keras": "keras", ".hdf5": "keras"}
STEPS = ["analyze", "generate", "val_host", "val_target"]


def model_files(shared, only):
    found = []
    for top in ("models", "int16"):
        base = os.path.join(shared, top)
        for root, _, files in os.walk(base):
            for f in sorted(files):
                kind = KINDS.get(os.path.splitext(f)[1])
                if kind is None:
                    continue
                # The int16 folder is a row of its own: its models are kept apart from ../models.
                kind = "int16" if top == "int16" else kind
                path = os.path.join(root, f)
                rel = os.path.relpath(path, shared)
                if only and only not in rel:
                    continue
                found.append((kind, rel, path))
    return sorted(found)


def reason(out):
    """The line of a failed run that says why: its error line, else its last line."""
    lines = [l.strip() for l in out.splitlines() if l.strip()]
    for l in lines:
        if l.startswith("E") and ":" in l[:12] or "NOT IMPLEMENTED" in l or "INTERNAL ERROR" in l:
            return l[:240]
    return lines[-1][:240] if lines else ""


def named_reference(out):
    """The reference engine a passing validate names in its report's comments, or None."""
    at = out.find("\n Comments\n")
    for line in out[at:].splitlines() if at >= 0 else []:
        m = re.match(r"\s*((TFLite|ONNX|Keras|IR|merged) reference: .*)", line)
        # A float run that declined ("...; no reference outputs") names no reference: nothing
        # was compared.
        if m and "no per-layer data" not in m.group(1) and "no reference outputs" not in m.group(1):
            return m.group(1).strip()
    return None


def run_model(corvane, path, work, target):
    os.makedirs(work, exist_ok=True)
    results = {}
    commands = [
        ("analyze", ["analyze", "-m", path, "--target", "pelmoh7", "-o", "a", "-w", "wa"]),
        ("generate", ["generate", "-m", path, "--target", "pelmoh7", "-o", "g", "-w", "wg"]),
        ("val_host", ["validate", "-m", path, "--target", "pelmoh7", "--mode", "host", "-o", "vh", "-w", "wvh"]),
    ]
    if target:
        commands.append(("val_target", ["validate", "-m", path, "--target", "pelmof4", "--mode", "target",
                                        "-o", "vt", "-w", "wvt"]))
    for step, args in commands:
        try:
            p = subprocess.run([corvane, *args], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, errors="replace", timeout=900)
            results[step] = (p.returncode, "" if p.returncode == 0 else reason(p.stdout))
            if step == "val_host" and p.returncode == 0:
                results["reference"] = named_reference(p.stdout)
        except subprocess.TimeoutExpired:
            results[step] = (-1, "timed out after 900 s")
        if results[step][0] != 0:
            break
    shutil.rmtree(work, ignore_errors=True)
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvane", default=os.path.join(ROOT, "build", "corvane"))
    ap.add_argument("--shared", default=os.environ.get("CORVANE_SHARED", os.path.join(ROOT, "..", "shared")))
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    ap.add_argument("--rows", action="store_true")
    ap.add_argument("--failures", action="store_true")
    ap.add_argument("--no-target", action="store_true")
    ap.add_argument("--only")
    args = ap.parse_args()
    corvane = os.path.abspath(args.corvane)
    target = not args.no_target and shutil.which("qemu-system-arm") is not None
    models = model_files(os.path.abspath(args.shared), args.only)
    base = tempfile.mkdtemp(prefix="format_table_")
    try:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = [pool.submit(run_model, corvane, path, os.path.join(base, str(i)), target)
                       for i, (_, _, path) in enumerate(models)]
            outcome = [f.result() for f in futures]
    finally:
        shutil.rmtree(base, ignore_errors=True)
    if args.rows:
        print("\t".join(["format", "model", *STEPS, "reference"]))
        for (kind, rel, _), res in zip(models, outcome):
            print("\t".join([kind, rel, *[str(res[s][0]) if s in res else "-" for s in STEPS],
                             res.get("reference") or "-"]))
        print()
    print("| format | models tried | analyze | generate | validate host | validate target | host reference named |")
    print("|---|---|---|---|---|---|---|")
    for kind in ("tflite", "onnx", "keras", "int16"):
        rows = [res for (k, _, _), res in zip(models, outcome) if k == kind]
        passed = [sum(1 for r in rows if r.get(s, (1,))[0] == 0) for s in STEPS]
        named = sum(1 for r in rows if r.get("reference"))
        cells = [str(len(rows)), *[str(n) for n in passed[:3]], str(passed[3]) if target else "-", str(named)]
        print(f"| {kind} | " + " | ".join(cells) + " |")
    if args.failures:
        print()
        for (kind, rel, _), res in zip(models, outcome):
            for s in STEPS:
                if s in res and res[s][0] != 0:
                    print(f"{rel}\t{s}\texit {res[s][0]}\t{res[s][1]}")
            if res.get("val_host", (1,))[0] == 0 and not res.get("reference"):
                print(f"{rel}\tval_host\texit 0\tno reference named in the report's comments")
    return 0


if __name__ == "__main__":
    sys.exit(main())
