#!/usr/bin/python3
"""One-operator TFLite models of the operators the random-graph survey does not draw, against TensorFlow Lite Micro.

Each seed draws one operator (unary: EXP, LOG, SQRT, RSQRT, SQUARE, NEG, FLOOR, CEIL, ROUND, SIN, COS, GELU, SIGN,
ZEROS_LIKE; binary: DIV, FLOOR_DIV, FLOOR_MOD, POW, the comparisons, SELECT_V2 behind a GREATER, ATAN2; others:
REVERSE_V2, TILE, BROADCAST_TO, SQUEEZE, EXPAND_DIMS, LOCAL_RESPONSE_NORMALIZATION, REDUCE_PROD) on a random shape of
rank 1-4 with a broadcast second operand (an input or a constant), int8 (16x8 with --int16) or float32 (--float),
and runs it as tools/survey/tflite_random_graphs.py runs a graph (its rows: ok | DIFF | WRONG | REFUSED | FAULT |
TFLM / SKIP where the framework has no kernel for it | TFLM-WRONG: a 16x8 comparison, or SELECT_V2 behind one, whose
bytes differ from the framework's and equal numpy's on the same codes | UNDEFINED tflm: an int8 DIV differing only
where the framework's rounding shift passes 31 bits).

    /usr/bin/python3 tools/survey/tflite_undrawn_ops.py [--build build] [--seed 1] [--count 100] [--int16 | --float]
        [--ops RSQRT,REVERSE_V2 ...] [-j 2]
"""
import argparse, math, os, random, shutil, sys, tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
ap.add_argument('--build', default=os.path.join(os.path.dirname(os.path.dirname(HERE)), 'build'))
ap.add_argument('--seed', type=int, default=1)
ap.add_argument('--count', type=int, default=100)
ap.add_argument('--int16', action='store_true', help='16x8 codes (int16 activations)')
ap.add_argument('--float', action='store_true', help='float32 models')
ap.add_argument('--ops', help='draw only these operators (comma separated; LRN for LOCAL_RESPONSE_NORMALIZATION)')
ap.add_argument('-j', type=int, default=2)
opt = ap.parse_args()
if opt.float and opt.int16: ap.error('--float and --int16 draw different models: give one')
sys.argv = [sys.argv[0], '--build', opt.build]
sys.path.insert(0, HERE)
import tflite_random_graphs as t  # noqa: E402
t.args.float = opt.float
t.DT['BOOL'] = np.bool_
t.W = tempfile.mkdtemp(prefix='corvane_undrawn_ops_')
t.B = os.path.abspath(opt.build); t.CORVANE = os.path.join(t.B, 'corvane')

UN = ['EXP', 'LOG', 'SQRT', 'RSQRT', 'SQUARE', 'NEG', 'FLOOR', 'CEIL', 'ROUND', 'SIN', 'COS', 'GELU', 'SIGN', 'ZEROS_LIKE']
BIN = ['DIV', 'FLOOR_DIV', 'FLOOR_MOD', 'POW', 'EQUAL', 'NOT_EQUAL', 'LESS', 'LESS_EQUAL', 'GREATER', 'GREATER_EQUAL', 'SELECT_V2', 'ATAN2']
OTHER = ['REVERSE_V2', 'TILE', 'BROADCAST_TO', 'SQUEEZE', 'EXPAND_DIMS', 'LRN', 'REDUCE_PROD']

def build(seed):
    r = random.Random(seed * 31 + (7 if t.args.float else 0))
    g = t.Graph(r, opt.int16); T = g.tensors
    rank = r.choice([1, 2, 3, 4, 4])
    shape = [r.choice([1, 2, 3, 5, 7, 8, 16]) for _ in range(rank)]
    name = r.choice(opt.ops.split(',') if opt.ops else UN + BIN + OTHER)
    pos = name in ('LOG', 'SQRT', 'RSQRT')
    lo = 0.0 if pos else -r.uniform(0.1, 4); hi = r.uniform(0.1, 4)
    x = g.act(shape, lo, hi); g.inputs.append(x)
    steps = ['%s %s' % (name, shape)]
    def outq(lo, hi): return g.act(shape, lo, hi)
    if name in UN:
        a = max(abs(lo), hi)
        rng = {'EXP': (0, math.exp(hi)), 'LOG': (-5, math.log(max(hi, 1e-3))), 'SQRT': (0, math.sqrt(hi)),
               'RSQRT': (0, 20), 'SQUARE': (0, a * a), 'NEG': (-hi, -lo), 'GELU': (-0.2, hi), 'SIGN': (-1, 1),
               'ZEROS_LIKE': (lo, hi)}.get(name, (-a - 1, a + 1))
        if name in ('SIN', 'COS'): rng = (-1, 1)
        y = outq(*rng)
        opts = {}
        if name == 'GELU':
            appr = r.random() < 0.5; steps[0] += ' approx' if appr else ''
            return g, g.op(name, [x], [y], 'GeluOptions', approximate=appr), steps
        return g, g.op(name, [x], [y]), steps
    if name in BIN:
        bshape = r.choice([shape, [shape[-1]], [1] * (rank - 1) + [shape[-1]], shape])
        l2, h2 = (-r.uniform(0.1, 4), r.uniform(0.1, 4))
        if name in ('DIV', 'FLOOR_DIV', 'FLOOR_MOD'): l2, h2 = 0.5, r.uniform(1, 4)
        if name == 'POW': l2, h2 = 0, 3
        x2 = g.act(bshape, l2, h2)
        if name in ('DIV', 'FLOOR_DIV', 'FLOOR_MOD', 'POW') or r.random() < 0.5:
            g.inputs.append(x2)
        else:
            n = int(np.prod(bshape)); T[x2]['buffer'] = len(g.buffers)
            lo_, hi_, dt = (-32768, 32767, np.int16) if opt.int16 else (-128, 127, np.int8)
            g.buffers.append({'data': list(np.array([r.randint(lo_, hi_) for _ in range(n)], dt).tobytes())})
        steps[0] += ' with %s%s' % (bshape, ' const' if 'buffer' in T[x2] else '')
        if name in ('EQUAL', 'NOT_EQUAL', 'LESS', 'LESS_EQUAL', 'GREATER', 'GREATER_EQUAL'):
            y = g.add_tensor(dict(shape=list(np.broadcast_shapes(tuple(shape), tuple(bshape))), type='BOOL'))
            return g, g.op(name, [x, x2], [y]), steps
        if name == 'SELECT_V2':
            c = g.add_tensor(dict(shape=list(np.broadcast_shapes(tuple(shape), tuple(bshape))), type='BOOL'))
            g.op('GREATER', [x, x2], [c])
            y = g.same_q(x, T[c]['shape'])
            if not t.args.float:
                # one scale for both
                T[x2]['scale'], T[x2]['zp'] = T[x]['scale'], T[x]['zp']
            return g, g.op('SELECT_V2', [c, x, x2], [y]), steps
        oshape = list(np.broadcast_shapes(tuple(shape), tuple(bshape)))
        a, b = max(abs(lo), hi), max(abs(l2), h2)
        rng = {'DIV': (-a / 0.5, a / 0.5), 'FLOOR_DIV': (-a / 0.5 - 1, a / 0.5 + 1), 'FLOOR_MOD': (0, b), 'POW': (-a ** 3, a ** 3),
               'ATAN2': (-3.2, 3.2)}[name]
        y = g.act(oshape, *rng)
        return g, g.op(name, [x, x2], [y]), steps
    if name == 'REVERSE_V2':
        axis = r.randrange(rank); steps[0] += ' axis %d' % axis
        y = g.same_q(x, shape); return g, g.op(name, [x, g.i32([axis])], [y]), steps
    if name == 'TILE':
        m = [r.choice([1, 1, 2, 3]) for _ in range(rank)]; steps[0] += ' %s' % m
        y = g.same_q(x, [a * b for a, b in zip(shape, m)]); return g, g.op(name, [x, g.i32(m)], [y]), steps
    if name == 'BROADCAST_TO':
        to = [r.choice([2, 3]) if d == 1 else d for d in shape]; steps[0] += ' to %s' % to
        y = g.same_q(x, to); return g, g.op(name, [x, g.i32(to)], [y]), steps
    if name == 'SQUEEZE':
        ones = [k for k, d in enumerate(shape) if d == 1]
        sq = [k for k in ones if r.random() < 0.6]
        y = g.same_q(x, [d for k, d in enumerate(shape) if (k not in sq if sq else d != 1)]); steps[0] += ' dims %s' % sq
        return g, g.op(name, [x], [y], 'SqueezeOptions', squeeze_dims=sq), steps
    if name == 'EXPAND_DIMS':
        ax = r.randrange(-rank - 1, rank + 1); p = ax if ax >= 0 else ax + rank + 1
        y = g.same_q(x, shape[:p] + [1] + shape[p:]); steps[0] += ' axis %d' % ax
        return g, g.op(name, [x, g.i32([ax], [])], [y]), steps
    if name == 'LRN':
        shape4 = shape
        if rank != 4: return build(seed + 100000)
        rad = r.randint(1, 3); steps[0] += ' radius %d' % rad
        y = g.act(shape, lo, hi)
        return g, g.op('LOCAL_RESPONSE_NORMALIZATION', [x], [y], 'LocalResponseNormalizationOptions', radius=rad, bias=1.0, alpha=r.choice([1e-4, 0.1, 1.0]), beta=r.choice([0.5, 0.75])), steps
    if name == 'REDUCE_PROD':
        ax = r.randrange(rank); keep = r.random() < 0.5
        oshape = [1 if k == ax else d for k, d in enumerate(shape)] if keep else [d for k, d in enumerate(shape) if k != ax]
        y = g.act(oshape, -a if (a := max(abs(lo), hi)) else 0, a); steps[0] += ' axis %d keep %s' % (ax, keep)
        return g, g.op(name, [x, g.i32([ax])], [y], 'ReducerOptions', keep_dims=keep), steps

CMP = {'EQUAL': np.equal, 'NOT_EQUAL': np.not_equal, 'LESS': np.less, 'LESS_EQUAL': np.less_equal,
       'GREATER': np.greater, 'GREATER_EQUAL': np.greater_equal}


def numpy_bytes(m, row):
    """numpy's output bytes (hex) of a one-comparison model, or of SELECT_V2 behind a GREATER, from the row's
    input codes; None for any other model."""
    sg = m['subgraphs'][0]; ts = sg['tensors']; ops = sg['operators']
    codes = [m['operator_codes'][o['opcode_index']]['builtin_code'] for o in ops]
    fed = dict(zip(sg['inputs'], row['inputs']))
    def q(i):  # a tensor's codes: a graph input's file or a constant's buffer
        d = t.DT[ts[i]['type']]
        a = np.fromfile(fed[i], d) if i in fed else np.frombuffer(bytes(m['buffers'][ts[i]['buffer']]['data']), d)
        return a.reshape(ts[i]['shape'])
    def real(i):
        qa = ts[i]['quantization']
        return (q(i).astype(np.float64) - qa['zero_point'][0]) * qa['scale'][0]
    if len(codes) == 1 and codes[0] in CMP:
        a, b = ops[0]['inputs']
        return CMP[codes[0]](real(a), real(b)).astype(np.uint8).tobytes().hex()
    if codes == ['GREATER', 'SELECT_V2']:
        a, b = ops[0]['inputs']
        c = np.greater(real(a), real(b))
        return np.where(c, q(a), q(b)).astype(t.DT[ts[ops[1]['outputs'][0]]['type']]).tobytes().hex()
    return None


def div_shift_past_31(m, row):
    """The count of an int8 DIV's differing elements, or None where one of them is not an element whose
    rounding shift, as the framework forms it (the divisor's reciprocal bits plus the dividend's headroom
    less the output multiplier's exponent), passes 31 bits: the framework's shift is undefined there."""
    sg = m['subgraphs'][0]; ts = sg['tensors']; ops = sg['operators']
    if [m['operator_codes'][o['opcode_index']]['builtin_code'] for o in ops] != ['DIV'] or len(row.get('got', [])) != 1:
        return None
    fed = dict(zip(sg['inputs'], row['inputs']))
    def q(i):
        a = np.fromfile(fed[i], np.int8) if i in fed else np.frombuffer(bytes(m['buffers'][ts[i]['buffer']]['data']), np.int8)
        return a.reshape(ts[i]['shape']).astype(np.int64)
    (a, b), y = ops[0]['inputs'], ops[0]['outputs'][0]
    qa, qb, qy = (ts[i]['quantization'] for i in (a, b, y))
    x1, x2 = np.broadcast_arrays(q(a) - qa['zero_point'][0], q(b) - qb['zero_point'][0])
    x1 = np.where(x2 < 0, -x1, x1).ravel(); x2 = np.abs(x2).ravel()
    bits = lambda v: np.frexp(v.astype(np.float64))[1]  # the bit length of a non-negative integer
    recip_shift = 31 - (32 - bits(x2))
    headroom = (32 - bits(np.where(x1 < 0, ~x1, x1))) - 1
    real = float(np.float32(qa['scale'][0]) / (np.float32(qb['scale'][0]) * np.float32(qy['scale'][0])))
    mant, out_shift = math.frexp(real)
    if round(mant * 2 ** 31) == 2 ** 31: out_shift += 1
    exponent = recip_shift + headroom - out_shift
    got = np.frombuffer(bytes.fromhex(row['got'][0]), np.int8); want = np.frombuffer(bytes.fromhex(row['want'][0]), np.int8)
    differ = got != want
    return int(differ.sum()) if differ.any() and (exponent[differ] > 31).all() else None


def one(seed):
    try:
        g, y, steps = build(seed)
    except Exception as e:
        return seed, 'DRAW %r' % e, []
    m = g.json([y])
    row = t.run_model('p%d' % seed, seed, m, steps)
    res = row['res']
    # The framework's 16x8 comparisons are known to write all false: where ours equals numpy's byte for
    # byte, the difference is the framework's, and only a DIFF of ours stays a DIFF.
    if opt.int16 and res.startswith('DIFF') and row.get('got') and row['got'] == [numpy_bytes(m, row)]:
        res = 'TFLM-WRONG numpy equals ours (%s)' % res
    past = div_shift_past_31(m, row) if res.startswith('DIFF') and not opt.int16 and not opt.float else None
    if past: res = 'UNDEFINED tflm: DIV rounding shift past 31 bits at the %d differing elements (%s)' % (past, res)
    return seed, res, steps

with ThreadPoolExecutor(opt.j) as pool:
    counts = {}
    for seed, res, steps in pool.map(one, range(opt.seed, opt.seed + opt.count)):
        counts[res.split()[0]] = counts.get(res.split()[0], 0) + 1
        print('%-6d %-60s %s' % (seed, res[:180], ' > '.join(steps)), flush=True)
    print('summary (%s, seeds %d..%d): %s' % ('float32' if opt.float else '16x8' if opt.int16 else 'int8', opt.seed,
                                             opt.seed + opt.count - 1, ', '.join('%s %d' % kv for kv in sorted(counts.items()))))
shutil.rmtree(t.W, ignore_errors=True)
