#!/usr/bin/python3
"""Where TensorFlow Lite Micro's own output is off: WRONG rows of export_random_graphs.py checked
against an independent computation of the operator that the row names.

export_random_graphs.py runs each operator of a WRONG TFLite graph alone in TensorFlow Lite Micro,
fed the export's codes of its inputs, beside the export's real values of its outputs (the folders
op<k> of the graph's folder that --keep keeps: m.tflite, in<k>.bin, export/out<k>.npy). For the
operators below this script runs TensorFlow Lite Micro on that operator again and sets its codes
and the export's against a float64 computation of the operator on the same input codes:

  RESIZE_BILINEAR (int8)     exact bilinear interpolation, and TensorFlow Lite Micro's integer
                             kernel emulated (scales and positions held in 10 fractional bits)
  SOFTMAX (int16)            exact softmax
  TANH, LOGISTIC (int8)      exact function; and the kernel's input radius: an input scale for
                             which it floors to 0 saturates every code, the zero point too

A line per operator: the largest code difference of TensorFlow Lite Micro and of the export to the
exact result (and to the emulated kernel where there is one).

    /usr/bin/python3 tools/survey/export_random_graphs.py --set tflite-int8 --only 173,304 --keep DIR
    /usr/bin/python3 tools/survey/tflm_reference_checks.py DIR/tflite-int8/s173 DIR/tflite-int8/s304
"""
import glob, json, math, os, subprocess, sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tflite_random_graphs as trg  # noqa: E402

DT = {"INT8": np.int8, "INT16": np.int16}


def bilinear_integer(x, oh, ow, align, half):
    """TensorFlow Lite Micro's integer bilinear resize of codes x (N, H, W, C)."""
    n, ih, iw, c = x.shape

    def scale10(i, o):
        if align and o > 1:
            return ((1 << 10) * (i - 1) + (o - 1) // 2) // (o - 1)
        return ((1 << 10) * i + o // 2) // o

    def position(v, s, size):
        sv = (v * 2 + 1) * s // 2 - (1 << 9) if half else v * s
        return sv, max(int(sv / 1024), 0), min(int((sv + 1023) / 1024), size - 1)  # C division truncates

    hs, ws = scale10(ih, oh), scale10(iw, ow)
    out = np.zeros((n, oh, ow, c), np.int64)
    xs = x.astype(np.int64)
    for y in range(oh):
        iy, y0, y1 = position(y, hs, ih)
        for k in range(ow):
            ix, x0, x1 = position(k, ws, iw)
            wy, wx = iy - 1024 * y0, ix - 1024 * x0
            o = (xs[:, y0, x0] * (1024 - wy) * (1024 - wx) + xs[:, y1, x0] * wy * (1024 - wx) +
                 xs[:, y0, x1] * (1024 - wy) * wx + xs[:, y1, x1] * wy * wx)
            out[:, y, k] = np.trunc((o + np.where(o > 0, 1 << 19, -(1 << 19))) / (1 << 20))
    return out


def bilinear_exact(x, oh, ow, align, half):
    """Bilinear resize of real values x (N, H, W, C) as TFLite defines it, in float64."""
    def axis(o, i):
        k = np.arange(o, dtype=np.float64)
        if align and o > 1:
            v = k * (i - 1) / (o - 1)
        else:
            v = (k + 0.5) * i / o - 0.5 if half else k * i / o
        lo = np.clip(np.floor(v), 0, i - 1).astype(int)
        return v - np.floor(v), lo, np.clip(np.ceil(v), 0, i - 1).astype(int)

    fy, y0, y1 = axis(oh, x.shape[1])
    fx, x0, x1 = axis(ow, x.shape[2])
    fx = fx[None, None, :, None]
    top = x[:, y0][:, :, x0] * (1 - fx) + x[:, y0][:, :, x1] * fx
    bottom = x[:, y1][:, :, x0] * (1 - fx) + x[:, y1][:, :, x1] * fx
    return top * (1 - fy)[None, :, None, None] + bottom * fy[None, :, None, None]


def codes(real, scale, zero, typ):
    lim = np.iinfo(DT[typ])
    v = real / scale
    return np.clip(np.sign(v) * np.floor(np.abs(v) + 0.5) + zero, lim.min, lim.max)


def check(opdir):
    m = json.load(open(os.path.join(opdir, "m.json")))
    sg = m["subgraphs"][0]
    op = sg["operators"][0]
    name = m["operator_codes"][op["opcode_index"]]["builtin_code"]
    ti, to = sg["tensors"][op["inputs"][0]], sg["tensors"][op["outputs"][0]]
    if name not in ("RESIZE_BILINEAR", "SOFTMAX", "TANH", "LOGISTIC") or ti["type"] not in DT:
        return None
    si, zi = ti["quantization"]["scale"][0], ti["quantization"]["zero_point"][0]
    so, zo = to["quantization"]["scale"][0], to["quantization"]["zero_point"][0]
    x = np.fromfile(os.path.join(opdir, "in0.bin"), DT[ti["type"]]).reshape(ti["shape"])
    run = subprocess.run([trg.RUNNER, os.path.join(opdir, "m.tflite"), "--inputs", os.path.join(opdir, "in0.bin")],
                         capture_output=True, text=True)
    if run.returncode:
        return "%s: TFLite Micro failed: %s" % (name, run.stderr.strip()[-200:])
    micro = np.frombuffer(bytes.fromhex(run.stdout.splitlines()[0]), DT[to["type"]]).astype(np.int64).reshape(to["shape"])
    exported = sorted(glob.glob(os.path.join(opdir, "export", "*.npy")))
    real = (x.astype(np.float64) - zi) * si
    extra = ""
    if name == "RESIZE_BILINEAR":
        o = op.get("builtin_options", {})
        align, half = bool(o.get("align_corners")), bool(o.get("half_pixel_centers"))
        exact = bilinear_exact(real, to["shape"][1], to["shape"][2], align, half)
        if abs(si - so) <= 1e-9 * si and zi == zo:
            emulated = bilinear_integer(x, to["shape"][1], to["shape"][2], align, half)
            extra = "; TFLite Micro to its integer kernel emulated: max %d" % int(np.abs(micro - emulated).max())
    elif name == "SOFTMAX":
        r = real * op.get("builtin_options", {}).get("beta", 1.0)
        exact = np.exp(r - r.max(axis=-1, keepdims=True))
        exact /= exact.sum(axis=-1, keepdims=True)
    else:
        exact = np.tanh(real) if name == "TANH" else 1 / (1 + np.exp(-real))
        if ti["type"] == "INT8":
            # The kernel's radius of inputs that saturate, from its multiplier of 4 integer bits.
            _, shift = math.frexp(si * (1 << 27))
            radius = math.floor(15 * (1 << 27) / 2.0 ** shift) if shift > 0 else None
            extra = "; input scale %.4g: radius %s" % (si, radius)
    want = codes(exact, so, zo, to["type"])
    line = "%s %s -> %s: TFLite Micro to exact: max %d" % (name, ti["shape"], to["shape"], int(np.abs(micro - want).max()))
    if exported:
        got = codes(np.load(exported[0]).astype(np.float64).reshape(to["shape"]), so, zo, to["type"])
        line += "; export to exact: max %d" % int(np.abs(got - want).max())
    return line + extra


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0 if len(sys.argv) > 1 else 2
    for d in sys.argv[1:]:
        for opdir in sorted(glob.glob(os.path.join(d, "op*"))):
            line = check(opdir)
            if line:
                print("%s/%s: %s" % (os.path.basename(d.rstrip("/")), os.path.basename(opdir), line))
    return 0


if __name__ == "__main__":
    sys.exit(main())
