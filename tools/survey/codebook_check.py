#!/usr/bin/python3
"""Tells a weight codebook's own loss from a kernel fault: each application-style Keras model of
keras_app_models.py (or each .h5 given) through `corvane validate -c high` on its own random data;
every look-up-table weight array of the generated weights (16 float32 entries, then 4-bit
indices, two to a byte) is decoded and put in place of the Keras kernel in a copy of the model,
and the numpy float64 reference (tools/reference/keras_reference.py) is run on validate's inputs
with the original and with the decoded weights (on the host, or with --mode target the emulated
Cortex-M4). A row prints, per model: the l2r of the C outputs
against numpy on the original weights (what validate reports), of numpy on the decoded weights
against numpy on the original ones (the codebook's own loss), and of the C outputs against numpy
on the decoded weights (a kernel fault if not near float32 rounding); per array, the share of
weights that are the table's nearest entry to their original value, the weights' own l2r, and
the l2r a numpy k-means of as many entries reaches from quantile seeds (another start, for
comparison with the table's own).
A row is FAULT when C and numpy on the decoded weights differ by more than 1e-5 (l2r), or a
decoded weight is not the table's entry nearest to its original.

    /usr/bin/python3 tools/survey/codebook_check.py CORVANE [--only NAME,NAME] [--keep DIR]
        [--models A.h5,B.h5] [--mode host|target] [-- EXTRA VALIDATE OPTIONS (default: -c high)]
"""
import argparse, json, os, re, shutil, subprocess, sys, tempfile

import h5py
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
REF = os.path.join(ROOT, "tools", "reference", "keras_reference.py")
sys.path.insert(0, HERE)


def l2r(ref, got):
    return float(np.linalg.norm((ref - got).ravel()) / np.linalg.norm(ref.ravel()))


def quantile_kmeans(v, k, iters=300):
    """numpy Lloyd iterations from quantile seeds: each weight's nearest centroid."""
    c = np.quantile(v, (np.arange(k) + 0.5) / k)
    for _ in range(iters):
        a = np.abs(v[:, None] - c[None]).argmin(1)
        c = np.array([v[a == j].mean() if np.any(a == j) else c[j] for j in range(k)])
    return c[np.abs(v[:, None] - c[None]).argmin(1)]


def decode(out, copy):
    """Puts each decoded look-up-table array in place of its layer's kernel in `copy`; one line each."""
    info = json.load(open(os.path.join(out, "network_c_info_valid.json")))
    text = open(os.path.join(out, "network_data_params.c")).read()
    blobs = re.findall(r"network_weights_\d+\[\d+\][^{]*\{([^}]*)\}", text)
    if len(blobs) != 1:
        raise SystemExit(f"{out}: {len(blobs)} weight blobs in network_data_params.c, one expected")
    blob = bytes(int(h, 16) for h in re.findall(r"0x([0-9a-f]{2})", blobs[0]))
    lines, faults = [], 0
    with h5py.File(copy, "r+") as f:
        for b in info["buffers"]:
            if not b["format"].startswith("lut_"):
                continue
            if b["format"] != "lut_4_float32" or not b["name"].endswith("_weights_array"):
                raise SystemExit(f"{b['name']}: a {b['format']} array, only 4-bit tables of layer weights are decoded")
            n = int(np.prod(b["shape"]))
            table = np.frombuffer(blob[b["offset"]:b["offset"] + 64], dtype="<f4").astype(np.float64)
            packed = np.frombuffer(blob[b["offset"] + 64:b["offset"] + 64 + (n + 1) // 2], dtype=np.uint8)
            # The first of two indices in a byte's high four bits.
            idx = np.stack([packed >> 4, packed & 15], 1).ravel()[:n]
            layer = b["name"][:-len("_weights_array")]
            kernels = []
            f["model_weights"][layer].visititems(lambda k, o: kernels.append(o) if k.endswith("kernel:0") else None)
            if len(kernels) != 1:
                raise SystemExit(f"{copy}: layer '{layer}' holds {len(kernels)} kernels, one expected")
            orig = kernels[0][()].astype(np.float64)
            # The generated (out, in) rows against Keras' (in, out) kernel.
            w = table[idx].reshape(b["shape"]).T.reshape(orig.shape)
            nearest = table[np.abs(orig.ravel()[:, None] - table[None, :]).argmin(1)]
            agree = float(np.mean(w.ravel() == nearest))
            faults += agree < 1
            other = quantile_kmeans(orig.ravel(), len(table))
            lines.append(f"{layer} {n} weights: {agree:.0%} the nearest entry, weight l2r {l2r(orig, w):.4g} "
                         f"(numpy k-means from quantile seeds: {l2r(orig.ravel(), other):.4g})")
            kernels[0][...] = w.astype(kernels[0].dtype)
    return lines, faults


def check(cv, model, work, extra, mode):
    out = os.path.join(work, "o_" + os.path.basename(model))
    r = subprocess.run([cv, "validate", "--target", "pelmof4", "--mode", mode, "-m", model, "-o", out,
                        "-w", os.path.join(work, "w_" + os.path.basename(model))] + extra,
                       capture_output=True, text=True, timeout=1800)
    if not os.path.exists(os.path.join(out, "network_val_io.npz")):
        return "FAILS", (r.stdout + r.stderr).strip().splitlines()[-1:]
    copy = os.path.join(work, "decoded_" + os.path.basename(model))
    shutil.copy(model, copy)
    lines, faults = decode(out, copy)
    if not lines:
        return "NONE", ["no weights compressed"]
    z = np.load(os.path.join(out, "network_val_io.npz"))
    ins = sorted(k for k in z if k.startswith("m_inputs_"))
    args = ["--samples", str(len(z[ins[0]]))]
    for k in ins:
        p = os.path.join(work, f"{os.path.basename(model)}.{k}.npy")
        np.save(p, z[k])
        args += ["-i", p]
    refs = []
    for tag, m in (("original", model), ("decoded", copy)):
        p = os.path.join(work, f"{os.path.basename(model)}.ref_{tag}.npy")
        subprocess.run(["/usr/bin/python3", REF, m] + args + ["-o", p], check=True, capture_output=True)
        refs.append(np.load(p).astype(np.float64))
    c = z["c_outputs_1"].astype(np.float64).reshape(refs[0].shape)
    kernel = l2r(refs[1], c)
    head = (f"C~numpy(original) l2r {l2r(refs[0], c):.4g}, numpy(decoded)~numpy(original) {l2r(refs[0], refs[1]):.4g}, "
            f"C~numpy(decoded) {kernel:.4g}")
    return ("FAULT" if faults or not kernel <= 1e-5 else "ok"), [head] + lines


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("corvane")
    p.add_argument("--only")
    p.add_argument("--models")
    p.add_argument("--keep")
    p.add_argument("--mode", default="host", help="validate's mode: host or target (the emulated board)")
    argv = sys.argv[1:]
    extra = argv[argv.index("--") + 1:] if "--" in argv else ["-c", "high"]
    a = p.parse_args(argv[:argv.index("--")] if "--" in argv else argv)
    cv = os.path.abspath(a.corvane)
    work = a.keep or tempfile.mkdtemp(prefix="codebook_check_")
    os.makedirs(work, exist_ok=True)
    bad = 0
    try:
        if a.models:
            models = a.models.split(",")
        else:
            import keras_app_models as K
            models = []
            for name, make in K.MODELS.items():
                if a.only and name not in a.only.split(","):
                    continue
                K.rng = np.random.default_rng(sorted(K.MODELS).index(name))  # as keras_app_models.py draws them
                models.append(os.path.join(work, name + ".h5"))
                make(models[-1])
        for m in models:
            kind, lines = check(cv, m, work, extra, a.mode)
            bad += kind not in ("ok", "NONE")
            print("%-16s %-6s %s" % (os.path.basename(m), kind, "\n                        ".join(lines)), flush=True)
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
