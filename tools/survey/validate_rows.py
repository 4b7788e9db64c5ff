"""The surveys' common ending: `corvane validate --mode host` on each chosen model of a work
folder (validate's own comparison with its reference), one row per model, the count that
validates; the work folder is removed afterwards."""
import os, shutil, subprocess
from concurrent.futures import ThreadPoolExecutor


def validate(cv, work_dir, name):
    work = os.path.join(work_dir, name + "_run")
    os.makedirs(work)
    r = subprocess.run([cv, "validate", "-m", os.path.join(work_dir, name + ".onnx"), "--target", "pelmoh7", "-o",
                        work + "/o", "-w", work + "/w", "--mode", "host"], cwd=work, capture_output=True, text=True,
                       timeout=600)
    text = r.stdout + r.stderr
    line = next((l.strip() for l in text.splitlines() if "l2r=" in l), "") if r.returncode == 0 else \
        next((l.strip() for l in text.splitlines() if "NOT IMPLEMENTED" in l or "ERROR" in l or "rror" in l), "?")
    shutil.rmtree(work, ignore_errors=True)
    return name, r.returncode == 0, line[:200]


def report(cv, work_dir, models, only, width):
    chosen = [m for m in models if not only or m in only]
    with ThreadPoolExecutor(4) as pool:
        rows = list(pool.map(lambda m: validate(cv, work_dir, m), chosen))
    for name, ok, line in rows:
        print("%-*s %s  %s" % (width, name, "validates" if ok else "FAILS    ", line))
    print("%d of %d validate" % (sum(ok for _, ok, _ in rows), len(rows)))
    shutil.rmtree(work_dir, ignore_errors=True)
