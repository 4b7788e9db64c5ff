#!/usr/bin/python3
"""Seeded one-operator int8 / int16 reductions (SUM, MEAN, REDUCE_MAX, REDUCE_MIN) through `corvane
validate` on the host, and the reference it used checked against TensorFlow Lite Micro.

Each model draws a rank of 1 to 4, a shape of 1 to 6 per axis, axes (negative and repeated ones
too), keep_dims or not, and quantisations (one quantisation either side for REDUCE_MAX / MIN, as
the framework requires; int16 at zero point 0). A row per model:

    ok | FAIL validate: its cross line | DIFF sample k: the reference's codes vs TensorFlow Lite Micro's

`ok` needs validate to pass at max_lsb=0 against the exact engine and every sample's reference
outputs (validate's .npz) to be the tflm-reference runner's bytes. Then a summary.

    /usr/bin/python3 tools/survey/tflite_reduce_validate.py [--build build] [--seed 58] [--count 40] [--keep DIR]
"""
import argparse, json, os, random, shutil, subprocess, sys, tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FBS = os.path.join(ROOT, 'src', 'formats', 'tflite', 'tflite_model.fbs')
RUNNER = os.path.join(ROOT, '..', 'shared', 'tools', 'tflm-reference', 'tflm_ref_runner')
OPS = [('SUM', 74), ('SUM', 74), ('MEAN', 40), ('REDUCE_MAX', 82), ('REDUCE_MIN', 89)]


def draw(rng):
    op, code = rng.choice(OPS)
    t = 'INT16' if op in ('SUM', 'MEAN') and rng.random() < 0.3 else 'INT8'
    r = rng.randint(1, 4)
    shape = [rng.randint(1, 6) for _ in range(r)]
    axes = [rng.randrange(r) for _ in range(rng.randint(1, r))]
    axes = [a - r if rng.random() < 0.3 else a for a in axes]
    keep = rng.random() < 0.5
    red = {a % r for a in axes}
    yshape = [1 if k in red else d for k, d in enumerate(shape)] if keep else [d for k, d in enumerate(shape) if k not in red]
    sx = round(rng.uniform(0.005, 0.2), 4)
    zx = 0 if t == 'INT16' else rng.randint(-20, 20)
    if op in ('REDUCE_MAX', 'REDUCE_MIN'):
        sy, zy = sx, zx
    else:
        sy, zy = round(sx * rng.uniform(0.3, 8), 4), 0 if t == 'INT16' else rng.randint(-20, 20)
    data = [b for a in axes for b in (a & 0xFFFFFFFF).to_bytes(4, 'little')]
    model = {'version': 3, 'operator_codes': [{'deprecated_builtin_code': code, 'builtin_code': op}],
             'buffers': [{}, {'data': data}], 'subgraphs': [{'tensors': [
                 {'name': 'x', 'type': t, 'shape': shape, 'quantization': {'scale': [sx], 'zero_point': [zx]}},
                 {'name': 'axes', 'type': 'INT32', 'shape': [len(axes)], 'buffer': 1},
                 {'name': 'y', 'type': t, 'shape': yshape, 'quantization': {'scale': [sy], 'zero_point': [zy]}}],
                 'inputs': [0], 'outputs': [2], 'operators': [{'opcode_index': 0, 'inputs': [0, 1], 'outputs': [2],
                 'builtin_options_type': 'ReducerOptions', 'builtin_options': {'keep_dims': keep}}]}]}
    return model, '%s %s %s axes=%s keep=%s scales %g/%g zps %d/%d' % (op, t, shape, axes, keep, sx, sy, zx, zy)


def check(corvane, d):
    p = subprocess.run([corvane, 'validate', '-m', os.path.join(d, 'm.tflite'), '--target', 'pelmoh7', '--mode', 'host',
                        '-o', os.path.join(d, 'o')], cwd=d, capture_output=True, text=True, timeout=600)
    out = p.stdout + p.stderr
    if 'Validation passed: x-cross max_lsb=0' not in out or 'validate.reference=exact' not in out:
        cross = [l.strip() for l in out.splitlines() if 'X-cross #1' in l or 'rror' in l][:1]
        return 'FAIL validate (status %d): %s' % (p.returncode, cross[0] if cross else out.strip()[-200:])
    z = np.load(os.path.join(d, 'o', 'network_val_io.npz'))
    x, ref = z['m_inputs_1'], z['m_outputs_1']
    for s in range(x.shape[0]):
        x[s].tofile(os.path.join(d, 'in.bin'))
        r = subprocess.run([RUNNER, os.path.join(d, 'm.tflite'), '--inputs', os.path.join(d, 'in.bin')],
                           capture_output=True, text=True)
        if r.returncode != 0:
            return 'FAIL runner: ' + r.stderr.strip()[-200:]
        line = [l for l in r.stdout.splitlines() if l and '=' not in l][0]
        got = np.frombuffer(bytes.fromhex(line), dtype=x.dtype)
        if not np.array_equal(got, ref[s].ravel()):
            return 'DIFF sample %d: %s vs %s' % (s, ref[s].ravel()[:8].tolist(), got[:8].tolist())
    return 'ok'


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--build', default=os.path.join(ROOT, 'build'), help='the build folder (corvane)')
    ap.add_argument('--seed', type=int, default=58)
    ap.add_argument('--count', type=int, default=40)
    ap.add_argument('--keep', help='keep the models and validate folders here')
    a = ap.parse_args()
    work = a.keep or tempfile.mkdtemp(prefix='corvane_reduce_')
    rng = random.Random(a.seed)
    rows = {}
    for i in range(a.count):
        model, desc = draw(rng)
        d = os.path.join(work, 'm%d' % i)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, 'm.json'), 'w') as f:
            json.dump(model, f)
        subprocess.run(['flatc', '-b', '-o', d, FBS, os.path.join(d, 'm.json')], check=True)
        row = check(os.path.join(a.build, 'corvane'), d)
        rows[row.split(' ')[0]] = rows.get(row.split(' ')[0], 0) + 1
        print('%d\t%s\t%s' % (i, row, desc), flush=True)
    if not a.keep:
        shutil.rmtree(work)
    print('summary: %d models, %s' % (a.count, ', '.join('%s %d' % kv for kv in sorted(rows.items()))))
    return 0 if rows.get('ok', 0) == a.count else 1


if __name__ == '__main__':
    sys.exit(main())
