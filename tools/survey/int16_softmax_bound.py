#!/usr/bin/python3
"""int16 TFLite SOFTMAX: TFLite Micro's codes against the float arithmetic `export-onnx` writes for
it (Softmax of the differences to the row's maximum held at -10, in float32, rounded half to even at
1/32768), and against a plain Softmax, over seeded random one-operator models: rows of 2..256
elements, input scales 1e-5..3e-3, uniform int16 codes. Prints the largest distance in codes, and
the largest at each row length.

    /usr/bin/python3 tools/survey/int16_softmax_bound.py [COUNT]   (400 by default)
"""
import collections, json, os, shutil, subprocess, sys, tempfile
import numpy as np
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
R = os.path.join(ROOT, '..', 'shared', 'tools', 'tflm-reference', 'tflm_ref_runner')
SCHEMA = os.path.join(ROOT, 'src', 'formats', 'tflite', 'tflite_model.fbs')
N = int(sys.argv[1]) if len(sys.argv) > 1 else 400
d = tempfile.mkdtemp(prefix='int16_softmax_bound_')
rnd = np.random.RandomState(58)
worst_held = worst_plain = 0; rows_out = []
for k in range(N):
    rows, depth = int(rnd.randint(1, 5)), int(rnd.choice([2, 3, 5, 8, 10, 16, 21, 32, 64, 100, 128, 256]))
    scale = float(np.exp(rnd.uniform(np.log(1e-5), np.log(3e-3))))
    m = {"version": 3, "operator_codes": [{"deprecated_builtin_code": 25, "builtin_code": "SOFTMAX"}],
         "buffers": [{}, {}, {}], "subgraphs": [{"tensors": [
             {"name": "x", "type": "INT16", "shape": [rows, depth], "buffer": 1, "quantization": {"scale": [scale], "zero_point": [0]}},
             {"name": "y", "type": "INT16", "shape": [rows, depth], "buffer": 2, "quantization": {"scale": [1 / 32768], "zero_point": [0]}}],
             "inputs": [0], "outputs": [1], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1],
             "builtin_options_type": "SoftmaxOptions", "builtin_options": {"beta": 1.0}}]}]}
    json.dump(m, open(d + '/m.json', 'w'))
    subprocess.run(['flatc', '-b', '-o', d, SCHEMA, d + '/m.json'], check=True)
    x = rnd.randint(-32768, 32768, (rows, depth)).astype(np.int16)
    x.tofile(d + '/in0.bin')
    out = subprocess.run([R, d + '/m.tflite', '--inputs', d + '/in0.bin'], capture_output=True, text=True, check=True).stdout
    t = np.frombuffer(bytes.fromhex([l for l in out.splitlines() if l and not l.startswith('arena')][0]), np.int16).reshape(rows, depth).astype(np.int64)
    xf = x.astype(np.float32) * np.float32(scale)
    diff = xf - xf.max(1, keepdims=True)
    def q(e):
        p = e / e.sum(1, keepdims=True)
        return np.clip(np.round(p.astype(np.float64) * 32768), 0, 32767)
    held = np.abs(q(np.exp(np.maximum(diff, np.float32(-10)))) - t).max()
    plain = np.abs(q(np.exp(diff)) - t).max()
    worst_held, worst_plain = max(worst_held, held), max(worst_plain, plain)
    rows_out.append((held, plain, depth, scale))
h = np.array([r[0] for r in rows_out]); p = np.array([r[1] for r in rows_out])
print("cases %d: held at -10 max %d codes (mean %.2f, >8: %d, >16: %d); plain Softmax max %d (>16: %d)" % (
    N, worst_held, h.mean(), (h > 8).sum(), (h > 16).sum(), worst_plain, (p > 16).sum()))
b=collections.defaultdict(int)
for r in rows_out: b[r[2]]=max(b[r[2]],int(r[0]))
print("by depth:", dict(sorted(b.items())))
for r in sorted(rows_out, key=lambda r: -r[0])[:3]: print("  worst held: %d codes, depth %d, input scale %.3g" % (r[0], r[2], r[3]))
shutil.rmtree(d, ignore_errors=True)
