#!/usr/bin/python3
"""Seeded random TFLite graphs of 2-8 integer operators against TensorFlow Lite Micro, byte for byte.

Each graph is drawn from a seed: int8 full-integer models (or 16x8 ones with --int16) quantised the way the
TFLite converter writes them (per-channel symmetric int8 weights, int32 biases of scale in*w (int64 for 16x8),
activations' zero points across the int8 range, fused activations, requantising QUANTIZE operators before the
operators that keep one scale, branches that rejoin, a tensor read by several operators, several outputs). Each
model is written with flatc, run by the TFLite Micro reference runner on random input codes, generated with
`corvane generate` for the host, built with the run-time library and the tests' host program, and run on the
same codes. One row per model:

    ok | DIFF out<k> max_lsb N | REFUSED reason | FAULT reason | TFLM reason (the framework cannot run it)
       | UNDEFINED tflm: reason (a DIFF where the framework's arithmetic is undefined: see tflm_undefined; or
         generate's refusal of a model the framework runs only by reading past a shape: see scalar_l2_norm)
       | DRAW error (this script could not draw the seed's graph: its own fault, the survey goes on)

then a summary. --float draws the same graphs in float32 (see below). --board also runs the models that pass on the host on the emulated Cortex-M4
(`validate --mode target`) against the same bytes. --m4 draws graphs for the Cortex-M4 kernels' edges:
mostly convolutions, depthwise layers, dense layers and pools, channel counts 1-17 and some large ones
(the im2col scratch), widths 1-40, 1xN / Nx1 kernels, strides 1-3, dilations 2-3, depth multipliers 1-4.

With --float the graphs are float32 models as the converter writes them without quantisation: each activation
a FLOAT32 tensor without quantisation parameters, the weights, biases and constant operands the real values of
the codes the integer drawing makes (codes times scale), the same fused activations; no QUANTIZE (the
requantising ones and the drawn ones go) nor final DEQUANTIZE. The inputs are uniform in [-2, 2). The float
kernels of the framework and of the generated C legitimately differ in the order of their sums and in their
exp / tanh / sqrt approximations, so an output passes when

    max |got - want| <= 1e-4 * max(max |want|, 1e-3)

(NaN where the framework has NaN, the same infinities): float32 rounding is 6e-8 a step, a sum of K products in
another order differs by about sqrt(K) * 6e-8 of the sum of the terms' magnitudes (K up to a few thousand
here), libm's exp / tanh by a few ulps; 1e-4 of the output's magnitude is well above that after a chain of 8
operators and far below what a wrong index, a lost bias or a wrong activation gives (those are of the order of
the output itself). The floor keeps an output of all zeros from asking for exactness below 1e-7. A row outside
the tolerance is WRONG with its max abs and relative differences; one that passes and is not byte for byte
equal stays ok. An operator the framework cannot run in float32 gives SKIP. With --board a float output passes
on the emulated Cortex-M4 when validate's report gives it a relative L2 error (l2r, |got - want| / |got| over the
whole tensor: the report has no largest difference) of at most 1e-4.

    /usr/bin/python3 tools/survey/tflite_random_graphs.py [--build build] [--corvane build-asan/corvane] [--seed 1] [--count 200] [--int16]
        [--float] [--batch N] [--board N] [--m4] [--deep] [--keep DIR] [--only SEED ...] [--show SEED]
"""
import argparse, json, math, os, random, re, shutil, struct, subprocess, sys, tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from validate_rows import sanitizer_report  # noqa: E402
ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
ap.add_argument('--build', default=os.path.join(ROOT, 'build'), help='the build folder (corvane, libcorvane_rt.a)')
ap.add_argument('--corvane', help='this corvane instead of the build folder\'s (a sanitized one, say)')
ap.add_argument('--runner', default=os.path.join(ROOT, '..', 'shared', 'tools', 'tflm-reference', 'tflm_ref_runner'))
ap.add_argument('--seed', type=int, default=1, help='the first graph seed')
ap.add_argument('--count', type=int, default=100)
ap.add_argument('--int16', action='store_true', help='16x8 models (int16 activations, int8 weights)')
ap.add_argument('--float', action='store_true', help='float32 models (no quantisation), compared within a tolerance')
ap.add_argument('--batch', type=int, default=1, help='the batch of the graph inputs (TFLite Micro runs any)')
ap.add_argument('--board', type=int, default=0, help='run the first N host passes on the emulated Cortex-M4')
ap.add_argument('--m4', action='store_true', help="graphs for the Cortex-M4 kernels' edges (see above)")
ap.add_argument('--only', type=int, nargs='*', help='these seeds only')
ap.add_argument('--show', type=int, help='print the operators of this seed and stop')
ap.add_argument('--reduce', type=int, help="reduce this seed's graph to the fewest operators that keep its row")
ap.add_argument('--keep', help='keep the models and generated folders here')
ap.add_argument('--wide', action='store_true',
                help='draw the further operators too (GATHER, SLICE, SPLIT_V, reductions, ARG_MAX/MIN, L2_NORMALIZATION, '
                     'LOG_SOFTMAX, ELU, PRELU, ABS, space/depth and batch moves, TRANSPOSE_CONV, MIRROR_PAD, PADV2, '
                     'CUMSUM, strided slices with masks and negative strides); without it the seeds draw as before')
ap.add_argument('--deep', action='store_true',
                help='draw tensors of five and six axes too (PACK of four and five axes, RESHAPE to five and six) and '
                     'CONCATENATION of them (no STRIDED_SLICE or L2_NORMALIZATION of them: TFLite Micro takes four axes); '
                     'without it the seeds draw as before')
ap.add_argument('-j', type=int, default=4)
# Imported by other surveys (for `draw`), the defaults hold.
args = ap.parse_args() if __name__ == '__main__' else ap.parse_args([])
if args.float and args.int16: ap.error('--float and --int16 draw different models: give one')
B = os.path.abspath(args.build)
CORVANE = os.path.abspath(args.corvane) if args.corvane else os.path.join(B, 'corvane')
RUNNER = os.path.abspath(args.runner)
if not os.path.exists(RUNNER): RUNNER = '/work/shared/tools/tflm-reference/tflm_ref_runner'
SCHEMA = os.path.join(ROOT, 'src', 'formats', 'tflite', 'tflite_model.fbs')
_fbs = open(SCHEMA).read()
CODES = {m.group(1): int(m.group(2)) for m in re.finditer(
    r'(\w+)\s*=\s*(-?\d+)', re.search(r'enum BuiltinOperator[^{]*\{(.*?)\}', _fbs, re.S).group(1))}
_host = open(os.path.join(ROOT, 'tests', 'unit', 'support', 'generated_host_main.hpp')).read()
HOST_MAIN = re.search(r'kGeneratedHostMain = R"\((.*?)\)";', _host, re.S).group(1)


def sh(cmd, cwd=None, timeout=600):
    try:
        r = subprocess.run(cmd, shell=isinstance(cmd, str), capture_output=True, text=True, cwd=cwd, timeout=timeout)
        return r.returncode, r.stdout + r.stderr
    except subprocess.TimeoutExpired:
        return -1, 'timed out'


class Graph:
    """A TFLite subgraph being drawn: tensors (activations carry a float range for the next scales)."""

    def __init__(self, rnd, int16):
        self.r, self.int16 = rnd, int16
        self.tensors, self.buffers, self.ops, self.opcodes = [], [{}], [], []
        self.inputs, self.readers = [], {}
        self.atype = 'INT16' if int16 else 'INT8'
        self.qmin, self.qmax = (-32768, 32767) if int16 else (-128, 127)

    # A quantised activation holding floats in [lo, hi] (0 always inside, as the converter's ranges are).
    def act(self, shape, lo, hi, scale=None, zp=None):
        lo, hi = min(lo, 0.0), max(hi, 0.0)
        if hi - lo < 1e-6: hi = lo + 1e-3
        if scale is None:
            if self.int16:
                scale, zp = max(-lo, hi) / 32767, 0
            else:
                scale = (hi - lo) / 255
                zp = int(max(-128, min(127, round(-128 - lo / scale))))
        t = dict(shape=list(shape), type=self.atype, scale=scale, zp=zp)
        t['lo'], t['hi'] = (self.qmin - zp) * scale, (self.qmax - zp) * scale
        return self.add_tensor(t)

    def same_q(self, src, shape):
        s = self.tensors[src]
        return self.act(shape, s['lo'], s['hi'], s['scale'], s['zp'])

    def add_tensor(self, t, data=None):
        t = dict(t)
        if data is not None:
            self.buffers.append({'data': list(data)}); t['buffer'] = len(self.buffers) - 1
        self.tensors.append(t)
        return len(self.tensors) - 1

    def const(self, arr, typ, q=None):
        t = dict(shape=list(arr.shape), type=typ)
        if q: t['quant'] = q
        return self.add_tensor(t, arr.tobytes())

    def i32(self, v, shape=None):
        a = np.array(v, np.int32)
        return self.const(a.reshape(shape) if shape else a, 'INT32')

    def op(self, name, ins, outs, opt_type=None, **opts):
        if name not in self.opcodes: self.opcodes.append(name)
        o = {'opcode_index': self.opcodes.index(name), 'inputs': ins, 'outputs': outs}
        if opt_type: o['builtin_options_type'] = opt_type; o['builtin_options'] = opts
        self.ops.append(o)
        for i in ins:
            if i >= 0: self.readers[i] = self.readers.get(i, 0) + 1
        return outs[0]

    def real(self, t):
        """The real values of constant `t`'s codes (its scale per axis where it has one per channel)."""
        arr = np.frombuffer(bytes(self.buffers[t['buffer']]['data']), DT[t['type']]).astype(np.float64)
        q = t.get('quant') or {'scale': [t['scale']], 'zero_point': [t['zp']]}
        sc, zp = np.array(q['scale'], np.float64), np.array(q['zero_point'], np.float64)
        arr = arr.reshape(t['shape']) if t['shape'] else arr.reshape(())
        if sc.size > 1:
            at = [1] * arr.ndim; at[q.get('quantized_dimension', 0)] = sc.size
            sc, zp = sc.reshape(at), zp.reshape(at)
        return ((arr - zp) * sc).astype(np.float32)

    def json(self, outputs):
        ts, bufs = [], list(self.buffers)
        for i, t in enumerate(self.tensors):
            d = {'name': 't%d' % i, 'type': t['type'], 'shape': t['shape']}
            if 'buffer' in t: d['buffer'] = t['buffer']
            if args.float and ('quant' in t or 'scale' in t):
                # A float model: the activation is float32, a constant holds the real values of its codes.
                d['type'] = 'FLOAT32'
                if 'buffer' in t: bufs[t['buffer']] = {'data': list(self.real(t).tobytes())}
            elif 'quant' in t: d['quantization'] = t['quant']
            elif 'scale' in t: d['quantization'] = {'scale': [t['scale']], 'zero_point': [t['zp']]}
            ts.append(d)
        codes = [{'deprecated_builtin_code': min(CODES[n], 127), 'builtin_code': n, 'version': 1} for n in self.opcodes]
        return {'version': 3, 'operator_codes': codes, 'buffers': bufs,
                'subgraphs': [{'tensors': ts, 'inputs': self.inputs, 'outputs': outputs, 'operators': self.ops}]}


ACTS = ['NONE', 'NONE', 'RELU', 'RELU6', 'RELU_N1_TO_1']


def clamp_act(act, lo, hi):
    if act == 'RELU': return max(lo, 0), max(hi, 0)
    if act == 'RELU6': return min(max(lo, 0), 6), min(max(hi, 0), 6)
    if act == 'RELU_N1_TO_1': return min(max(lo, -1), 1), min(max(hi, -1), 1)
    return lo, hi


def draw(seed, int16):
    """The graph of `seed`: its flatc JSON, its graph inputs' (shape, type) and a text of its operators."""
    r = random.Random(seed * 7919 + (1 if int16 else 0) + (500009 if args.m4 else 0))
    g = Graph(r, int16)
    T = g.tensors
    amax = lambda t: max(abs(T[t]['lo']), abs(T[t]['hi']))
    rank = lambda t: len(T[t]['shape'])
    steps = []

    def dim(big=False):
        if args.m4: return r.choice([1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 13, 16, 17] + ([23, 31, 40] if big else []))
        return r.choice([1, 1, 2, 3, 4, 5, 7, 8, 9, 11, 16] + ([24, 33] if big else []))

    def new_input(shape):
        lo = -r.uniform(0.1, 4) if r.random() < 0.8 else 0.0
        t = g.act(shape, lo, r.uniform(0.1, 4))
        g.inputs.append(t)
        return t

    def requant(t, scale, zp):
        """A converter's QUANTIZE to (scale, zp) unless `t` has them (a float model has none)."""
        if args.float: return t
        if abs(T[t]['scale'] - scale) < 1e-12 and T[t]['zp'] == zp: return t
        o = g.act(T[t]['shape'], 0, 0, scale, zp)
        steps.append('QUANTIZE(requantise)')
        return g.op('QUANTIZE', [t], [o])

    def out_scaled(shape, lo, hi, act='NONE'):
        k = r.choice([0.5, 1, 1, 1, 1.5, 3])  # the converter's calibration range: sometimes tight, sometimes loose
        lo, hi = clamp_act(act, lo * k, hi * k)
        return g.act(shape, lo, hi)

    def weights(o, per_axis, count, axis):
        """Symmetric int8 weights of `o` output channels (per channel unless `per_axis` is False)."""
        codes = np.array([r.randint(-127, 127) for _ in range(count)], np.int8)
        n = count // o
        scales = [r.uniform(0.002, 0.05) for _ in range(o if per_axis else 1)]
        q = {'scale': scales, 'zero_point': [0] * len(scales)}
        if per_axis: q['quantized_dimension'] = axis
        return codes, q, scales

    def bias(o, in_scale, w_scales, out_span):
        bt = 'INT64' if int16 else 'INT32'
        sc = [in_scale * w_scales[k if len(w_scales) > 1 else 0] for k in range(o)]
        vals = [int(round(r.gauss(0, out_span * 0.3) / s)) for s in sc]
        arr = np.array(vals, np.int64 if int16 else np.int32)
        q = {'scale': sc, 'zero_point': [0] * o}
        if len(w_scales) > 1: q['quantized_dimension'] = 0
        return g.const(arr, bt, q)

    def conv(x, depthwise):
        n, h, w, c = T[x]['shape']
        if args.m4:
            n_ = r.randint(2, 9)
            kh, kw = r.choice([(1, 1), (1, 1), (3, 3), (3, 3), (3, 3), (5, 5), (2, 2), (1, n_), (n_, 1), (3, 5), (7, 7)])
            sh_, sw = r.choice([(1, 1), (1, 1), (1, 1), (2, 2), (3, 3), (1, 2), (2, 1), (1, 3), (3, 2)])
            dil = r.choice([1, 1, 1, 2, 3])
        else:
            kh, kw = r.choice([(1, 1), (3, 3), (3, 3), (5, 5), (1, 3), (2, 2)])
            sh_, sw = r.choice([(1, 1), (1, 1), (2, 2), (1, 2)])
            dil = r.choice([1, 1, 1, 2])
        if sh_ > 1 or sw > 1: dil = 1
        pad = r.choice(['SAME', 'VALID'])
        ekh, ekw = (kh - 1) * dil + 1, (kw - 1) * dil + 1
        if pad == 'VALID' and (h < ekh or w < ekw): pad = 'SAME'
        oh = (h + sh_ - 1) // sh_ if pad == 'SAME' else (h - ekh) // sh_ + 1
        ow = (w + sw - 1) // sw if pad == 'SAME' else (w - ekw) // sw + 1
        act = r.choice(ACTS)
        if depthwise:
            mult = (r.choice([1, 1, 1, 2, 3, 4]) if args.m4 else r.choice([1, 1, 1, 2])) if c <= 16 else 1
            o = c * mult
            codes, wq, ws = weights(o, True, kh * kw * o, 3)
            wt = g.const(codes.reshape(1, kh, kw, o), 'INT8', wq)
            span = amax(x) * math.sqrt(kh * kw) * 127 * sum(ws) / len(ws) / 1.7 * 1.5
            b = bias(o, T[x]['scale'], ws, span)
            y = out_scaled([n, oh, ow, o], -span, span, act)
            steps.append('DEPTHWISE_CONV_2D %dx%d s%d%d d%d %s m%d %s' % (kh, kw, sh_, sw, dil, pad, mult, act))
            return g.op('DEPTHWISE_CONV_2D', [x, wt, b], [y], 'DepthwiseConv2DOptions', padding=pad, stride_w=sw,
                        stride_h=sh_, depth_multiplier=mult, fused_activation_function=act, dilation_w_factor=dil,
                        dilation_h_factor=dil)
        if args.m4: o = r.choice(list(range(1, 18)) + [24, 32, 40, 64])
        else: o = r.choice([1, 2, 3, 4, 8, 13, 16, 32])
        codes, wq, ws = weights(o, True, o * kh * kw * c, 0)
        wt = g.const(codes.reshape(o, kh, kw, c), 'INT8', wq)
        span = amax(x) * math.sqrt(kh * kw * c) * 127 * sum(ws) / len(ws) / 1.7 * 1.5
        b = bias(o, T[x]['scale'], ws, span)
        y = out_scaled([n, oh, ow, o], -span, span, act)
        steps.append('CONV_2D %dx%d s%d%d d%d %s o%d %s' % (kh, kw, sh_, sw, dil, pad, o, act))
        return g.op('CONV_2D', [x, wt, b], [y], 'Conv2DOptions', padding=pad, stride_w=sw, stride_h=sh_,
                    fused_activation_function=act, dilation_w_factor=dil, dilation_h_factor=dil)

    def fully_connected(x):
        shp = T[x]['shape']
        k = shp[-1]
        o = r.choice([1, 3, 8, 10, 16, 33])
        codes, wq, ws = weights(o, False, o * k, 0)
        wt = g.const(codes.reshape(o, k), 'INT8', wq)
        span = amax(x) * math.sqrt(k) * 127 * ws[0] / 1.7 * 1.5
        b = bias(o, T[x]['scale'], ws, span) if r.random() < 0.85 else -1
        act = r.choice(ACTS)
        keep = len(shp) > 2 and r.random() < 0.5
        oshape = shp[:-1] + [o] if keep else [int(np.prod(shp[:-1])), o]
        y = out_scaled(oshape, -span, span, act)
        steps.append('FULLY_CONNECTED o%d %s%s%s' % (o, act, ' keep_dims' if keep else '', '' if b >= 0 else ' no bias'))
        return g.op('FULLY_CONNECTED', [x, wt, b], [y], 'FullyConnectedOptions', fused_activation_function=act,
                    keep_num_dims=keep)

    def other_operand(x):
        """A second operand for a binary operator: another tensor of x's shape, x itself, or a constant."""
        same = [t for t in avail if t != x and T[t]['shape'] == T[x]['shape']]
        c = r.random()
        if same and c < 0.6: return r.choice(same), 'tensor'
        shp = T[x]['shape']
        # A tensor of no axes (a reduction of everything) has no last axis to shape a constant on.
        if c < 0.75 or not shp: return x, 'itself'
        cshape = r.choice([[shp[-1]], list(shp), [1] * (len(shp) - 1) + [shp[-1]]])
        lo, hi = -r.uniform(0.1, 2), r.uniform(0.1, 2)
        t = g.act(cshape, lo, hi)
        T[t]['buffer'] = len(g.buffers)
        n = int(np.prod(cshape))
        if int16: data = np.array([r.randint(-32768, 32767) for _ in range(n)], np.int16)
        else: data = np.array([r.randint(-128, 127) for _ in range(n)], np.int8)
        g.buffers.append({'data': list(data.tobytes())})
        return t, 'constant %s' % cshape

    def binary(x, name):
        y2, how = other_operand(x)
        a, b = amax(x), amax(y2)
        act = r.choice(ACTS) if name in ('ADD', 'SUB', 'MUL') else 'NONE'
        shp = list(np.broadcast_shapes(tuple(T[x]['shape']), tuple(T[y2]['shape'])))
        if name in ('MAXIMUM', 'MINIMUM'):
            # These keep one scale: the converter requantises the second operand to the first's.
            y2 = requant(y2, T[x]['scale'], T[x]['zp']) if 'buffer' not in T[y2] else y2
            if 'buffer' in T[y2]: T[y2]['scale'], T[y2]['zp'] = T[x]['scale'], T[x]['zp']
            out = g.same_q(x, shp)
            steps.append('%s with %s' % (name, how))
            return g.op(name, [x, y2], [out])
        lo, hi = {'ADD': (-a - b, a + b), 'SUB': (-a - b, a + b), 'MUL': (-a * b, a * b),
                  'SQUARED_DIFFERENCE': (0, (a + b) ** 2)}[name]
        out = out_scaled(shp, lo, hi, act)
        steps.append('%s %s with %s' % (name, act, how))
        opts = {'ADD': 'AddOptions', 'SUB': 'SubOptions', 'MUL': 'MulOptions'}.get(name)
        kw = {'fused_activation_function': act} if opts else {}
        if int16 and name in ('ADD', 'SUB'): kw['pot_scale_int16'] = False
        return g.op(name, [x, y2], [out], opts, **kw) if opts else g.op(name, [x, y2], [out])

    def pool(x, name):
        n, h, w, c = T[x]['shape']
        k = r.choice([(2, 2), (3, 3), (1, 1), (2, 3), (h, w)])
        s = r.choice([(1, 1), (2, 2), k])
        pad = r.choice(['SAME', 'VALID'])
        if pad == 'VALID' and (h < k[0] or w < k[1]): pad = 'SAME'
        oh = (h + s[0] - 1) // s[0] if pad == 'SAME' else (h - k[0]) // s[0] + 1
        ow = (w + s[1] - 1) // s[1] if pad == 'SAME' else (w - k[1]) // s[1] + 1
        act = r.choice(['NONE', 'NONE', 'RELU'])
        out = g.same_q(x, [n, oh, ow, c])
        steps.append('%s %dx%d s%d%d %s %s' % (name, k[0], k[1], s[0], s[1], pad, act))
        return g.op(name, [x], [out], 'Pool2DOptions', padding=pad, stride_w=s[1], stride_h=s[0], filter_width=k[1],
                    filter_height=k[0], fused_activation_function=act)

    def unary(x, name):
        shp, lo, hi = T[x]['shape'], T[x]['lo'], T[x]['hi']
        if name == 'LOGISTIC':
            out = g.act(shp, 0, 0, 1 / 32768, 0) if int16 else g.act(shp, 0, 0, 1 / 256, -128)
        elif name == 'TANH':
            out = g.act(shp, 0, 0, 1 / 32768, 0) if int16 else g.act(shp, 0, 0, 1 / 128, 0)
        elif name == 'SOFTMAX':
            out = g.act(shp, 0, 0, 1 / 32768, 0) if int16 else g.act(shp, 0, 0, 1 / 256, -128)
        elif name == 'HARD_SWISH':
            out = out_scaled(shp, -0.375, max(hi, 0.1))
        elif name in ('RELU', 'RELU6', 'RELU_N1_TO_1'):
            out = out_scaled(shp, *clamp_act(name, lo, hi)) if r.random() < 0.5 else g.same_q(x, shp)
        elif name == 'LEAKY_RELU':
            alpha = r.choice([0.1, 0.2, 0.3])
            out = out_scaled(shp, lo * alpha, hi)
            steps.append('LEAKY_RELU %g' % alpha)
            return g.op(name, [x], [out], 'LeakyReluOptions', alpha=alpha)
        elif name == 'QUANTIZE':
            out = out_scaled(shp, lo, hi)
        steps.append(name)
        if name == 'SOFTMAX': return g.op(name, [x], [out], 'SoftmaxOptions', beta=1.0)
        return g.op(name, [x], [out])

    def reshape(x, shape=None):
        n = int(np.prod(T[x]['shape']))
        if shape is None:
            cands = [[1, n], [1, 1, 1, n], [n]]
            for d in (2, 3, 4, 5):
                if n % d == 0: cands += [[1, d, n // d], [1, d, 1, n // d]]
            deep = [c for d in (2, 3) if n % (d * d) == 0 for c in ([1, d, 1, d, n // (d * d)], [1, 1, d, d, 1, n // (d * d)])]
            shape = r.choice(deep) if args.deep and deep and r.random() < 0.6 else r.choice(cands)
        out = g.same_q(x, shape)
        steps.append('RESHAPE %s' % shape)
        return g.op('RESHAPE', [x, g.i32(shape)], [out], 'ReshapeOptions', new_shape=shape)

    def pad(x):
        shp = T[x]['shape']
        p = [[0, 0]] + [[r.choice([0, 0, 1, 2]), r.choice([0, 1, 3])] for _ in shp[1:]]
        out = g.same_q(x, [d + a + b for d, (a, b) in zip(shp, p)])
        steps.append('PAD %s' % p[1:])
        return g.op('PAD', [x, g.i32(p, [len(shp), 2])], [out])

    def mean(x):
        shp = T[x]['shape']
        axes = r.choice([[1, 2], [1, 2], [len(shp) - 1], [1]]) if len(shp) > 2 else [len(shp) - 1]
        keep = r.random() < 0.6
        oshape = [1 if i in axes else d for i, d in enumerate(shp)] if keep else [d for i, d in enumerate(shp) if i not in axes]
        out = out_scaled(oshape, T[x]['lo'], T[x]['hi']) if r.random() < 0.5 else g.same_q(x, oshape)
        steps.append('MEAN %s%s' % (axes, ' keep' if keep else ''))
        return g.op('MEAN', [x, g.i32(axes)], [out], 'ReducerOptions', keep_dims=keep)

    def strided_slice(x):
        shp = T[x]['shape']
        b, e, s = [], [], []
        for d in shp:
            st = r.choice([1, 1, 2]) if d > 2 else 1
            lo = r.randrange(0, d)
            hi = r.randrange(lo + 1, d + 1)
            b.append(lo); e.append(hi); s.append(st)
        oshape = [len(range(lo, hi, st)) for lo, hi, st in zip(b, e, s)]
        out = g.same_q(x, oshape)
        steps.append('STRIDED_SLICE %s:%s:%s' % (b, e, s))
        return g.op('STRIDED_SLICE', [x, g.i32(b), g.i32(e), g.i32(s)], [out], 'StridedSliceOptions')

    def transpose(x):
        shp = T[x]['shape']
        perm = list(range(len(shp)))
        r.shuffle(perm)
        out = g.same_q(x, [shp[p] for p in perm])
        steps.append('TRANSPOSE %s' % perm)
        return g.op('TRANSPOSE', [x, g.i32(perm)], [out])

    def resize(x, name):
        n, h, w, c = T[x]['shape']
        size = [r.choice([h * 2, h + 1, max(1, h // 2), 1 if h == 1 else h * 3]), r.choice([w * 2, w + 3, max(1, w // 2)])]
        ac = r.random() < 0.3
        hp = (not ac) and r.random() < 0.6
        out = g.same_q(x, [n] + size + [c])
        steps.append('%s %s%s%s' % (name, size, ' align_corners' if ac else '', ' half_pixel' if hp else ''))
        ot = 'ResizeBilinearOptions' if name == 'RESIZE_BILINEAR' else 'ResizeNearestNeighborOptions'
        return g.op(name, [x, g.i32(size)], [out], ot, align_corners=ac, half_pixel_centers=hp)

    def concat(x):
        shp = T[x]['shape']
        axis = r.randrange(len(shp))
        others = [t for t in avail if t != x and len(T[t]['shape']) == len(shp) and
                  all(a == b for i, (a, b) in enumerate(zip(T[t]['shape'], shp)) if i != axis)]
        parts = [x] + (r.sample(others, min(len(others), r.choice([1, 2]))) if others and r.random() < 0.8 else [x])
        # The converter gives the inputs of a concatenation the output's scale, requantising those that differ.
        lo = min(T[p]['lo'] for p in parts); hi = max(T[p]['hi'] for p in parts)
        oshape = list(shp); oshape[axis] = sum(T[p]['shape'][axis] for p in parts)
        out = g.act(oshape, lo, hi)
        parts = [requant(p, T[out]['scale'], T[out]['zp']) for p in parts]
        steps.append('CONCATENATION axis %d of %d' % (axis, len(parts)))
        return g.op('CONCATENATION', parts, [out], 'ConcatenationOptions', axis=axis if r.random() < 0.7 else axis - len(shp))

    def split(x):
        shp = T[x]['shape']
        axes = [a for a in range(1, len(shp)) if shp[a] % 2 == 0 or shp[a] % 3 == 0]
        if not axes: return None
        a = r.choice(axes)
        k = 2 if shp[a] % 2 == 0 else 3
        oshape = list(shp); oshape[a] //= k
        outs = [g.same_q(x, oshape) for _ in range(k)]
        steps.append('SPLIT axis %d in %d' % (a, k))
        g.op('SPLIT', [g.i32([a], [1]) if r.random() < 0.5 else g.i32([a]), x], outs, 'SplitOptions', num_splits=k)
        return outs

    def pack(x):
        shp = T[x]['shape']
        others = [t for t in avail if t != x and T[t]['shape'] == shp]
        y2 = r.choice(others) if others else x
        y2 = requant(y2, T[x]['scale'], T[x]['zp'])
        axis = r.randrange(len(shp) + 1)
        oshape = list(shp); oshape.insert(axis, 2)
        out = g.same_q(x, oshape)
        steps.append('PACK axis %d' % axis)
        return g.op('PACK', [x, y2], [out], 'PackOptions', values_count=2, axis=axis)

    def unpack(x):
        shp = T[x]['shape']
        axes = [a for a in range(len(shp)) if 1 < shp[a] <= 4]
        if not axes: return None
        a = r.choice(axes)
        oshape = shp[:a] + shp[a + 1:]
        outs = [g.same_q(x, oshape) for _ in range(shp[a])]
        steps.append('UNPACK axis %d of %d' % (a, shp[a]))
        g.op('UNPACK', [x], outs, 'UnpackOptions', num=shp[a], axis=a)
        return outs

    def batch_matmul(x):
        shp = T[x]['shape']
        if len(shp) != 3: x = reshape(x, [1, int(np.prod(shp[:-1])), shp[-1]]); shp = T[x]['shape']
        k = shp[-1]
        a = amax(x)
        out = out_scaled([shp[0], shp[1], shp[1]], -a * a * math.sqrt(k), a * a * math.sqrt(k))
        steps.append('BATCH_MATMUL x . x^T')
        return g.op('BATCH_MATMUL', [x, x], [out], 'BatchMatMulOptions', adj_x=False, adj_y=True)

    # ---- the further operators (--wide)
    def gather(x):
        shp = T[x]['shape']
        axes = [a for a in range(1, len(shp))]
        if not axes: return None
        a = r.choice(axes)
        d = shp[a]
        if r.random() < 0.25:
            idx, ishape = [r.randrange(d)], []  # a scalar index: the axis goes
        else:
            k = r.choice([1, 2, 3, d, d + 1])
            idx, ishape = [r.randrange(d) for _ in range(k)], [k]
        oshape = shp[:a] + ishape + shp[a + 1:]
        out = g.same_q(x, oshape)
        steps.append('GATHER axis %d %s' % (a, idx if ishape else 'scalar %d' % idx[0]))
        it = g.i32(idx if ishape else idx[0])
        return g.op('GATHER', [x, it], [out], 'GatherOptions', axis=a if r.random() < 0.7 else a - len(shp))

    def slice_(x):
        shp = T[x]['shape']
        b, sz = [], []
        for d in shp:
            lo = r.randrange(0, d)
            n = r.randrange(1, d - lo + 1)
            b.append(lo); sz.append(-1 if (lo + n == d and r.random() < 0.4) else n)
        oshape = [d - lo if n == -1 else n for d, lo, n in zip(shp, b, sz)]
        out = g.same_q(x, oshape)
        steps.append('SLICE %s size %s' % (b, sz))
        return g.op('SLICE', [x, g.i32(b), g.i32(sz)], [out])

    def split_v(x):
        shp = T[x]['shape']
        axes = [a for a in range(1, len(shp)) if shp[a] > 1]
        if not axes: return None
        a = r.choice(axes)
        d = shp[a]
        k = r.randint(2, min(3, d))
        cuts = sorted(r.sample(range(1, d), k - 1))
        sizes = [e - s for s, e in zip([0] + cuts, cuts + [d])]
        given = list(sizes)
        if r.random() < 0.4: given[r.randrange(k)] = -1
        outs = []
        for n in sizes:
            o = list(shp); o[a] = n; outs.append(g.same_q(x, o))
        steps.append('SPLIT_V axis %d %s' % (a, given))
        g.op('SPLIT_V', [x, g.i32(given), g.i32(a if r.random() < 0.7 else a - len(shp), [])], outs, 'SplitVOptions', num_splits=k)
        return outs

    def masked_slice(x):
        """A STRIDED_SLICE with begin / end masks, negative strides, negative indices and a shrunk axis."""
        shp = T[x]['shape']
        b, e, s, oshape = [], [], [], []
        bm = em = sm = 0
        shrink_at = r.randrange(len(shp)) if len(shp) > 1 and r.random() < 0.35 else -1
        for i, d in enumerate(shp):
            if i == shrink_at:
                lo = r.randrange(d)
                b.append(lo if r.random() < 0.6 else lo - d); e.append(lo + 1); s.append(1); sm |= 1 << i
                continue
            st = r.choice([1, 2, -1, -1, -2]) if d > 1 else r.choice([1, -1])
            if st > 0:
                lo = r.randrange(0, d); hi = r.randrange(lo + 1, d + 1)
                if r.random() < 0.3: bm |= 1 << i; lo_v = r.randrange(d); lo = 0
                else: lo_v = lo
                if r.random() < 0.3: em |= 1 << i; hi_v = r.randrange(d); hi = d
                else: hi_v = hi
                n = len(range(lo, hi, st))
            else:
                hi = r.randrange(0, d)  # the first index read
                if r.random() < 0.3: bm |= 1 << i; lo_v = r.randrange(d); hi = d - 1
                else: lo_v = hi if r.random() < 0.6 else hi - d
                if hi == 0 or r.random() < 0.35: em |= 1 << i; hi_v = r.randrange(d); stop = -1
                else: stop = r.randrange(0, hi); hi_v = stop
                n = len(range(hi, stop, st))
            b.append(lo_v); e.append(hi_v); s.append(st); oshape.append(n)
        out = g.same_q(x, oshape)
        steps.append('STRIDED_SLICE %s:%s:%s masks b%d e%d shrink%d' % (b, e, s, bm, em, sm))
        return g.op('STRIDED_SLICE', [x, g.i32(b), g.i32(e), g.i32(s)], [out], 'StridedSliceOptions',
                    begin_mask=bm, end_mask=em, shrink_axis_mask=sm)

    def reduce_(x, name):
        shp = T[x]['shape']
        cands = [[len(shp) - 1]] + ([[1, 2], [1], [2]] if len(shp) == 4 else [[1]] if len(shp) > 2 else [])
        axes = r.choice(cands)
        keep = r.random() < 0.5
        oshape = [1 if i in axes else d for i, d in enumerate(shp)] if keep else [d for i, d in enumerate(shp) if i not in axes]
        if name == 'SUM':
            n = int(np.prod([shp[a] for a in axes]))
            out = out_scaled(oshape, T[x]['lo'] * math.sqrt(n), T[x]['hi'] * math.sqrt(n))
        else:
            out = g.same_q(x, oshape)
        steps.append('%s %s%s' % (name, axes, ' keep' if keep else ''))
        return g.op(name, [x, g.i32(axes)], [out], 'ReducerOptions', keep_dims=keep)

    def arg(x, name):
        shp = T[x]['shape']
        a = r.randrange(1, len(shp)) if len(shp) > 1 else 0
        out = g.add_tensor(dict(shape=shp[:a] + shp[a + 1:], type='INT32'))
        steps.append('%s axis %d' % (name, a))
        ot = 'ArgMaxOptions' if name == 'ARG_MAX' else 'ArgMinOptions'
        g.op(name, [x, g.i32([a])], [out], ot, output_type='INT32')
        return []  # an index output: no integer operator reads it

    def fixed_out(x, name):
        shp = T[x]['shape']
        if name == 'L2_NORMALIZATION': out = g.act(shp, 0, 0, 1 / 128, 0)
        elif name == 'LOG_SOFTMAX': out = g.act(shp, 0, 0, 16 / 256, 127)
        elif name == 'ELU': out = out_scaled(shp, max(T[x]['lo'], -1), T[x]['hi'])
        else: out = out_scaled(shp, 0, amax(x)) if r.random() < 0.6 else g.same_q(x, shp)  # ABS
        steps.append(name)
        if name == 'L2_NORMALIZATION': return g.op(name, [x], [out], 'L2NormOptions')
        if name == 'LOG_SOFTMAX': return g.op(name, [x], [out], 'LogSoftmaxOptions')
        return g.op(name, [x], [out])

    def prelu(x):
        shp = T[x]['shape']
        c = shp[-1]
        ashape = r.choice([[c], [1] * (len(shp) - 2) + [c] if len(shp) > 1 else [c], [1] * (len(shp) - 1) + [1]])
        n = int(np.prod(ashape))
        scale = r.uniform(0.002, 0.02)
        zp = r.choice([0, 0, r.randint(-20, 20)])
        codes = np.array([r.randint(-127, 127) for _ in range(n)], np.int8)
        alphas = (codes.astype(np.float64) - zp) * scale
        at = g.const(codes.reshape(ashape), 'INT8', {'scale': [scale], 'zero_point': [zp]})
        amx = float(np.abs(alphas).max())
        out = out_scaled(shp, min(T[x]['lo'] * amx, -T[x]['hi'] * amx), max(T[x]['hi'], -T[x]['lo'] * amx))
        steps.append('PRELU alpha %s' % ashape)
        return g.op('PRELU', [x, at], [out])

    def space_depth(x, name):
        n, h, w, c = T[x]['shape']
        bs = r.choice([2, 2, 3])
        if name == 'SPACE_TO_DEPTH':
            if h % bs or w % bs: return None
            oshape = [n, h // bs, w // bs, c * bs * bs]
        else:
            if c % (bs * bs): return None
            oshape = [n, h * bs, w * bs, c // (bs * bs)]
        out = g.same_q(x, oshape)
        steps.append('%s %d' % (name, bs))
        ot = 'SpaceToDepthOptions' if name == 'SPACE_TO_DEPTH' else 'DepthToSpaceOptions'
        return g.op(name, [x], [out], ot, block_size=bs)

    def space_batch(x):
        """SPACE_TO_BATCH_ND, now and then a depthwise convolution, then BATCH_TO_SPACE_ND: the form the
        converter writes for a dilated convolution."""
        n, h, w, c = T[x]['shape']
        bs = [r.choice([1, 2, 2, 3]), r.choice([2, 2, 3])]
        # TFLite Micro pads with the code 0 where TFLite pads with the zero point (the real 0): pads are
        # drawn only where the two agree.
        pads = []
        for d, b in zip((h, w), bs):
            lo = r.choice([0, 0, 1, 2]); tot = -(-(d + lo) // b) * b
            if T[x]['zp'] != 0 and not args.float:
                if d % b: return None
                lo, tot = 0, d
            pads.append([lo, tot - d - lo])
        sh2 = [(d + p[0] + p[1]) // b for d, p, b in zip((h, w), pads, bs)]
        mid = g.same_q(x, [n * bs[0] * bs[1]] + sh2 + [c])
        steps.append('SPACE_TO_BATCH_ND block %s pads %s' % (bs, pads))
        y = g.op('SPACE_TO_BATCH_ND', [x, g.i32(bs), g.i32(pads, [2, 2])], [mid])
        if r.random() < 0.6 and min(sh2) >= 3:
            codes, wq, ws = weights(c, True, 9 * c, 3)
            wt = g.const(codes.reshape(1, 3, 3, c), 'INT8', wq)
            span = amax(x) * 3 * 127 * sum(ws) / len(ws) / 1.7 * 1.5
            bt = bias(c, T[x]['scale'], ws, span)
            sh2 = [d - 2 for d in sh2]
            z = out_scaled([n * bs[0] * bs[1]] + sh2 + [c], -span, span)
            steps.append('DEPTHWISE_CONV_2D 3x3 VALID (batched)')
            y = g.op('DEPTHWISE_CONV_2D', [y, wt, bt], [z], 'DepthwiseConv2DOptions', padding='VALID', stride_w=1,
                     stride_h=1, depth_multiplier=1, fused_activation_function='NONE', dilation_w_factor=1,
                     dilation_h_factor=1)
        full = [d * b for d, b in zip(sh2, bs)]
        crops = []
        for d in full:
            lo = r.choice([0, 0, 1]) if d > 2 else 0
            hi = r.choice([0, 0, 1]) if d - lo > 1 else 0
            crops.append([lo, hi])
        out = g.same_q(y, [n] + [d - a - b for d, (a, b) in zip(full, crops)] + [c])
        steps.append('BATCH_TO_SPACE_ND block %s crops %s' % (bs, crops))
        return g.op('BATCH_TO_SPACE_ND', [y, g.i32(bs), g.i32(crops, [2, 2])], [out])

    def transpose_conv(x):
        n, h, w, c = T[x]['shape']
        k = r.choice([(1, 1), (2, 2), (3, 3), (4, 4), (3, 2)])
        s = r.choice([(1, 1), (2, 2), (2, 2), (1, 2)])
        pad = r.choice(['SAME', 'VALID'])
        oh, ow = (h * s[0], w * s[1]) if pad == 'SAME' else ((h - 1) * s[0] + k[0], (w - 1) * s[1] + k[1])
        o = r.choice([1, 2, 3, 4, 8, 16])
        codes, wq, ws = weights(o, True, o * k[0] * k[1] * c, 0)
        wt = g.const(codes.reshape(o, k[0], k[1], c), 'INT8', wq)
        span = amax(x) * math.sqrt(k[0] * k[1] * c) * 127 * sum(ws) / len(ws) / 1.7 * 1.5
        b = bias(o, T[x]['scale'], ws, span) if r.random() < 0.7 else -1
        y = out_scaled([n, oh, ow, o], -span, span)
        steps.append('TRANSPOSE_CONV %dx%d s%d%d %s o%d%s' % (k[0], k[1], s[0], s[1], pad, o, '' if b >= 0 else ' no bias'))
        return g.op('TRANSPOSE_CONV', [g.i32([n, oh, ow, o]), wt, x, b], [y], 'TransposeConvOptions', padding=pad,
                    stride_w=s[1], stride_h=s[0])

    def mirror_pad(x):
        shp = T[x]['shape']
        mode = r.choice(['REFLECT', 'SYMMETRIC'])
        lim = lambda d: d - 1 if mode == 'REFLECT' else d
        p = [[0, 0]] + [[r.randint(0, min(2, lim(d))), r.randint(0, min(2, lim(d)))] for d in shp[1:]]
        out = g.same_q(x, [d + a + b for d, (a, b) in zip(shp, p)])
        steps.append('MIRROR_PAD %s %s' % (mode, p[1:]))
        return g.op('MIRROR_PAD', [x, g.i32(p, [len(shp), 2])], [out], 'MirrorPadOptions', mode=mode)

    def padv2(x):
        shp = T[x]['shape']
        p = [[0, 0]] + [[r.choice([0, 1, 2]), r.choice([0, 1, 3])] for _ in shp[1:]]
        out = g.same_q(x, [d + a + b for d, (a, b) in zip(shp, p)])
        v = r.randint(g.qmin, g.qmax)
        vt = g.const(np.array([v], np.int16 if int16 else np.int8), g.atype, {'scale': [T[x]['scale']], 'zero_point': [T[x]['zp']]})
        steps.append('PADV2 %s value code %d' % (p[1:], v))
        return g.op('PADV2', [x, g.i32(p, [len(shp), 2]), vt], [out])

    def cumsum(x):
        shp = T[x]['shape']
        a = r.randrange(len(shp))
        n = shp[a]
        out = out_scaled(shp, T[x]['lo'] * n, T[x]['hi'] * n)
        ex, rev = r.random() < 0.3, r.random() < 0.3
        steps.append('CUMSUM axis %d%s%s' % (a, ' exclusive' if ex else '', ' reverse' if rev else ''))
        return g.op('CUMSUM', [x, g.i32(a, [])], [out], 'CumsumOptions', exclusive=ex, reverse=rev)

    # The first input: a feature map, odd and even sizes, now and then a large or a 1x1 one.
    c0 = r.random()
    if args.m4:
        c0 = r.random()
        if c0 < 0.08: shape = [1, 1, 1, r.choice([3, 8, 17, 40, 96])]
        elif c0 < 0.25: shape = [1, r.choice([1, 2, 5, 9]), r.choice([1, 3, 17, 31, 40]), r.choice([32, 48, 64, 96, 128])]
        elif c0 < 0.45: shape = [1, r.choice([1, 3, 8, 12, 24]), r.choice([23, 31, 33, 40]), r.randint(1, 17)]
        else: shape = [1, dim(), dim(True), r.randint(1, 17)]
        # 9x40x128 is past the bound every operator's drawing keeps to: narrower (no further draw, other
        # seeds unchanged).
        if int(np.prod(shape)) > 40000: shape[2] = 31
    elif c0 < 0.1: shape = [1, 1, 1, r.choice([3, 8, 16, 40])]
    elif c0 < 0.2: shape = [1, r.choice([24, 32]), r.choice([24, 33]), r.choice([3, 8])]
    else: shape = [1, dim(), dim(), r.choice([1, 2, 3, 4, 5, 8, 16])]
    shape[0] = args.batch
    x = new_input(shape)
    avail = [x]
    if r.random() < 0.25:
        avail.append(new_input(shape if r.random() < 0.7 else [args.batch, dim(), dim(), dim()]))
    n_ops = r.randint(2, 8)
    four = ['CONV_2D', 'CONV_2D', 'DEPTHWISE_CONV_2D', 'DEPTHWISE_CONV_2D', 'MAX_POOL_2D', 'AVERAGE_POOL_2D',
            'RESIZE_BILINEAR', 'RESIZE_NEAREST_NEIGHBOR']
    anyrank = ['FULLY_CONNECTED', 'ADD', 'ADD', 'SUB', 'MUL', 'CONCATENATION', 'CONCATENATION', 'RESHAPE', 'PAD', 'MEAN',
               'SOFTMAX', 'LOGISTIC', 'TANH', 'HARD_SWISH', 'RELU', 'RELU6', 'LEAKY_RELU', 'QUANTIZE',
               'STRIDED_SLICE', 'TRANSPOSE', 'SQUARED_DIFFERENCE', 'MAXIMUM', 'MINIMUM', 'SPLIT', 'PACK', 'UNPACK',
               'BATCH_MATMUL']
    if args.wide:
        # TFLite Micro runs these for int8; for 16x8 only SUM, SLICE, SPLIT_V, ABS and PADV2 (and a transposed
        # convolution with int64 biases).
        anyrank += ['SLICE', 'SPLIT_V', 'MASKED_SLICE', 'SUM', 'ABS', 'PADV2', 'PADV2']
        four += ['TRANSPOSE_CONV', 'TRANSPOSE_CONV']
        if not int16:
            anyrank += ['GATHER', 'GATHER', 'REDUCE_MAX', 'REDUCE_MIN', 'ARG_MAX', 'ARG_MIN', 'L2_NORMALIZATION',
                        'LOG_SOFTMAX', 'ELU', 'PRELU', 'MIRROR_PAD', 'CUMSUM']
            four += ['SPACE_TO_DEPTH', 'DEPTH_TO_SPACE', 'SPACE_TO_BATCH_ND']
    made = fruitless = 0
    while made < n_ops:
        # A graph whose every tensor is past the drawing's bounds (a large --m4 input) takes nothing
        # more: it ends with the operators it has (the drawing once looped there for ever).
        fruitless += 1
        if fruitless > 20000:
            if not made: raise RuntimeError('no operator fits the input %s' % T[avail[0]]['shape'])
            break
        # Mostly the newest tensor (a chain), else an older one (a branch; the older tensor gains a reader).
        x = avail[-1] if r.random() < 0.6 else r.choice(avail)
        rk = rank(x)
        size = int(np.prod(T[x]['shape']))
        choices = anyrank + (four if rk == 4 else [])
        if args.m4:  # mostly the layers with Cortex-M4 kernels of their own
            if rk == 4 and r.random() < 0.7:
                choices = ['CONV_2D', 'DEPTHWISE_CONV_2D'] * 4 + ['MAX_POOL_2D', 'AVERAGE_POOL_2D']
            else:
                choices = anyrank + ['FULLY_CONNECTED'] * 3 + ['ADD', 'MUL'] + (four if rk == 4 else [])
        # The tensors of five and six axes are drawn for their concatenations: more reshapes and packs make them.
        if args.deep: choices = choices + ['RESHAPE', 'PACK'] * 2 + (['CONCATENATION'] * 8 if rk > 4 else [])
        name = r.choice(choices)
        if size > 40000 or (name in ('TRANSPOSE', 'STRIDED_SLICE') and rk > 5) or (name == 'PACK' and rk > (5 if args.deep else 3)) \
                or (rk == 0 and name in ('FULLY_CONNECTED', 'BATCH_MATMUL', 'PAD', 'PADV2', 'MIRROR_PAD', 'CONCATENATION', 'SUM',
                                  'REDUCE_MAX', 'REDUCE_MIN', 'CUMSUM', 'PRELU')) \
                or (name == 'FULLY_CONNECTED' and T[x]['shape'][-1] > 512) or (name == 'BATCH_MATMUL' and (size > 2048 or size // T[x]['shape'][-1] > 256)) \
                or (name == 'CONCATENATION' and rk > (6 if args.deep else 4)) or (name in ('PAD', 'MEAN') and rk > 4) or (name in ('ADD', 'SUB', 'MUL', 'SQUARED_DIFFERENCE', 'MAXIMUM', 'MINIMUM') and rk > 4) \
                or (int16 and name in ('SQUARED_DIFFERENCE', 'HARD_SWISH', 'RESIZE_BILINEAR')) \
                or (args.float and name == 'QUANTIZE'):
            continue
        if size > 6000 and name in ('CONCATENATION', 'PACK', 'RESIZE_BILINEAR', 'RESIZE_NEAREST_NEIGHBOR', 'PAD',
                                    'MIRROR_PAD', 'PADV2', 'TRANSPOSE_CONV', 'DEPTH_TO_SPACE', 'SPACE_TO_BATCH_ND'):
            continue
        # TFLite Micro slices (strided) and L2-normalises four axes at most: --deep, whose tensors have
        # more, draws another operator there (the draws without it stay as they were).
        if args.deep and rk > 4 and name in ('STRIDED_SLICE', 'MASKED_SLICE', 'L2_NORMALIZATION'):
            continue
        if (name in ('MASKED_SLICE', 'SLICE', 'GATHER') and rk > 5) or (rk > 4 and name in (
                'SUM', 'REDUCE_MAX', 'REDUCE_MIN', 'ARG_MAX', 'ARG_MIN', 'PRELU', 'MIRROR_PAD', 'PADV2', 'CUMSUM', 'GATHER')):
            continue
        # Each operator's drawing: those of one argument take the tensor, the others its name too.
        by_x = {'FULLY_CONNECTED': fully_connected, 'RESHAPE': reshape, 'PAD': pad, 'MEAN': mean,
                'STRIDED_SLICE': strided_slice, 'TRANSPOSE': transpose, 'CONCATENATION': concat, 'SPLIT': split,
                'PACK': pack, 'UNPACK': unpack, 'BATCH_MATMUL': batch_matmul, 'GATHER': gather, 'SLICE': slice_,
                'SPLIT_V': split_v, 'MASKED_SLICE': masked_slice, 'PRELU': prelu, 'SPACE_TO_BATCH_ND': space_batch,
                'TRANSPOSE_CONV': transpose_conv, 'MIRROR_PAD': mirror_pad, 'PADV2': padv2, 'CUMSUM': cumsum}
        by_name = [(('ADD', 'SUB', 'MUL', 'SQUARED_DIFFERENCE', 'MAXIMUM', 'MINIMUM'), binary),
                   (('MAX_POOL_2D', 'AVERAGE_POOL_2D'), pool), (('RESIZE_BILINEAR', 'RESIZE_NEAREST_NEIGHBOR'), resize),
                   (('SUM', 'REDUCE_MAX', 'REDUCE_MIN'), reduce_), (('ARG_MAX', 'ARG_MIN'), arg),
                   (('L2_NORMALIZATION', 'LOG_SOFTMAX', 'ELU', 'ABS'), fixed_out),
                   (('SPACE_TO_DEPTH', 'DEPTH_TO_SPACE'), space_depth)]
        if name in ('CONV_2D', 'DEPTHWISE_CONV_2D'): y = conv(x, name == 'DEPTHWISE_CONV_2D')
        elif name in by_x: y = by_x[name](x)
        else:
            f = next((f for names, f in by_name if name in names), None)
            y = f(x, name) if f else unary(x, name)
        if y is None: continue
        made, fruitless = made + 1, 0
        for t in (y if isinstance(y, list) else [y]): avail.append(t)
    # Outputs: every tensor no operator reads, and now and then one that operators read too.
    produced = [t for o in g.ops for t in o['outputs']]
    outs = [t for t in produced if t not in g.readers]
    inner = [t for t in produced if t in g.readers and t not in outs]
    if inner and r.random() < 0.2: outs.append(r.choice(inner))
    if len(outs) > 4: outs = outs[-4:]
    if r.random() < 0.15 and not int16 and T[outs[-1]]['type'] == 'INT8' and not args.float:
        # A float output, as a model with float outputs ends (a DEQUANTIZE).
        t = outs[-1]
        f = g.add_tensor(dict(shape=T[t]['shape'], type='FLOAT32'))
        g.op('DEQUANTIZE', [t], [f]); steps.append('DEQUANTIZE')
        outs[-1] = f
    # A graph input no operator reads is not one the converter writes.
    g.inputs = [i for i in g.inputs if i in g.readers]
    ins = [(T[i]['shape'], T[i]['type']) for i in g.inputs]
    # Tensors that only carried drawing state lose it.
    for t in T:
        for k in ('lo', 'hi'): t.pop(k, None)
        if 'buffer' in t and 'scale' in t and 'quant' not in t: pass
    return g.json(outs), ins, [(T[o]['shape'], T[o]['type']) for o in outs], steps


DT = {'INT8': np.int8, 'INT16': np.int16, 'FLOAT32': np.float32, 'INT32': np.int32, 'INT64': np.int64}
# A float output's tolerance (the docstring says why): relative to its largest magnitude, with a floor.
FLOAT_TOL, FLOAT_FLOOR = 1e-4, 1e-3


def float_close(got, want):
    """(within the tolerance, max abs difference, that relative to the output's magnitude) of two float outputs."""
    nan = np.isnan(want)
    if (np.isnan(got) != nan).any(): return False, float('nan'), float('nan')
    inf = np.isinf(want)
    if (np.isinf(got) != inf).any() or (got[inf] != want[inf]).any(): return False, float('inf'), float('inf')
    fin = ~(nan | inf)
    if not fin.any(): return True, 0.0, 0.0
    mag = max(float(np.abs(want[fin]).max()), FLOAT_FLOOR)
    dd = float(np.abs(got[fin] - want[fin]).max())
    return dd <= FLOAT_TOL * mag, dd, dd / mag


def scalar_l2_norm(m):
    """Why the framework's bytes of `m` are undefined where it normalises a rank-0 tensor, or None: its
    L2_NORMALIZATION takes the depth from dimension rank - 1 = -1 of a rank-0 shape, a read past the shape."""
    sg = m['subgraphs'][0]
    for i, op in enumerate(sg['operators']):
        if m['operator_codes'][op['opcode_index']]['builtin_code'] == 'L2_NORMALIZATION' and \
                not sg['tensors'][op['inputs'][0]]['shape']:
            return 'operator %d (L2_NORMALIZATION) of a rank-0 tensor, its depth read from dimension -1' % i
    return None


def tflm_undefined(m):
    """Why the framework's bytes of model `m` are undefined, or None: a 16x8 convolution or fully connected layer
    whose multiplier (input scale times a weight scale over the output scale) is 2^14 or more. Its requantisation
    shifts by 15 minus the multiplier's exponent, a negative count (undefined in C++), so the reference's codes are
    whatever the host's shift instruction makes of it; the generated code computes the exact product, saturated.
    Also a 16x8 LOGISTIC or TANH whose table multiplier (input scale * 3 * 4096) is 2^16 or more: its 32-bit
    product with a code may overflow (undefined); the generated code holds it to 32 bits."""
    sg = m['subgraphs'][0]
    ts = sg['tensors']
    for i, op in enumerate(sg['operators']):
        code = m['operator_codes'][op['opcode_index']]['builtin_code']
        if code in ('LOGISTIC', 'TANH') and ts[op['inputs'][0]]['type'] == 'INT16':
            mult = ts[op['inputs'][0]]['quantization']['scale'][0] * 3 * 4096
            if mult >= 2 ** 16:
                return 'operator %d (%s): table multiplier %.3g, its product with a code past 32 bits' % (i, code, mult)
            continue
        if code not in ('CONV_2D', 'DEPTHWISE_CONV_2D', 'FULLY_CONNECTED', 'TRANSPOSE_CONV'): continue
        x, w = (op['inputs'][2], op['inputs'][1]) if code == 'TRANSPOSE_CONV' else (op['inputs'][0], op['inputs'][1])
        y = op['outputs'][0]
        if ts[x]['type'] != 'INT16' or 'quantization' not in ts[w]: continue
        sx, sy = ts[x]['quantization']['scale'][0], ts[y]['quantization']['scale'][0]
        worst = max(sx * sw / sy for sw in ts[w]['quantization']['scale'])
        if worst >= 2 ** 14:
            return 'operator %d (%s): multiplier %.3g, its rounding shift negative' % (i, code, worst)
    return None


def io_of(m):
    sg = m['subgraphs'][0]
    ts = sg['tensors']
    return [(ts[i]['shape'], ts[i]['type']) for i in sg['inputs']], [(ts[i]['shape'], ts[i]['type']) for i in sg['outputs']]


def run_one(seed):
    try:
        m, _, _, steps = draw(seed, args.int16)
    except Exception as e:  # a drawing fault is the script's, and one row's: the survey goes on
        return {'seed': seed, 'res': 'DRAW %s: %s' % (type(e).__name__, e), 'steps': [], 'dir': os.path.join(W, 's%d' % seed)}
    return run_model('s%d' % seed, seed, m, steps)


def run_model(tag, seed, m, steps):
    ins, outs = io_of(m)
    d = os.path.join(W, tag)
    shutil.rmtree(d, ignore_errors=True); os.makedirs(d)
    json.dump(m, open(os.path.join(d, 'm.json'), 'w'))
    row = {'seed': seed, 'steps': steps, 'dir': d}
    rc, o = sh(['flatc', '-b', '-o', d, SCHEMA, os.path.join(d, 'm.json')])
    if rc: row['res'] = 'FAULT flatc: ' + o[:200]; return row
    model = os.path.join(d, 'm.tflite')
    rnd = np.random.RandomState(seed)
    files = []
    for k, (shape, typ) in enumerate(ins):
        if typ == 'FLOAT32':
            a = rnd.uniform(-2, 2, shape).astype(np.float32)
        else:
            info = np.iinfo(DT[typ])
            a = rnd.randint(info.min, info.max + 1, shape).astype(DT[typ])
        f = os.path.join(d, 'in%d.bin' % k); a.tofile(f); files.append(f)
    row['inputs'] = files
    rc, o = sh([RUNNER, model, '--inputs'] + files)
    if rc:
        # The framework cannot run it (in float32 an operator it has no float kernel for: skipped).
        row['res'] = ('SKIP tflm: ' if args.float else 'TFLM ') + ' '.join(o.split())[:160]; return row
    want = [l for l in o.splitlines() if l and not l.startswith('arena')]
    row['want'] = want
    rc, o = sh([CORVANE, 'generate', '-m', model, '--target', 'pelmoh7', '-o', os.path.join(d, 'g'),
                '-w', os.path.join(d, 'w')], cwd=d)
    report = sanitizer_report(o)
    if report: row['res'] = 'FAULT generate: ' + report[:220]; return row
    if rc or not os.path.exists(os.path.join(d, 'g', 'network.c')):
        lines = [l.strip() for l in o.splitlines() if re.search(r'NOT IMPLEMENTED|rror|nsupported|E\d+\(', l)]
        why = lines[0] if lines else ' '.join(o.split())[-200:]
        why = re.sub(r'^.*?(INTERNAL ERROR|NOT IMPLEMENTED|E\d+\()', r'\1', why).replace(d + '/', '')
        # A valid model (the framework ran it) called invalid, an internal error or a crash is a fault.
        crash = rc < 0 or 'INTERNAL ERROR' in o or 'InvalidModelError' in o or 'terminate' in o
        row['res'] = ('FAULT generate: ' if crash else 'REFUSED ') + why[:220]
        # The framework "ran" it only by reading past a shape: generate's refusal of that operator is right.
        scalar = scalar_l2_norm(m) if crash and rc >= 0 and 'InvalidModelError' in o and 'out of range for its input ()' in o else None
        if scalar: row['res'] = 'UNDEFINED tflm: %s (REFUSED %s)' % (scalar, why[:180])
        return row
    g = os.path.join(d, 'g')
    open(os.path.join(g, 'host_main.c'), 'w').write(HOST_MAIN)
    srcs = ' '.join(f for f in ['host_main.c', 'network.c', 'network_lite.c', 'network_data.c', 'network_data_params.c']
                    if os.path.exists(os.path.join(g, f)))
    rc, o = sh('cc -std=c99 -Wall -Wextra -Werror -ffp-contract=off -O2 -I%s/runtime/include -I. %s %s/libcorvane_rt.a -lm -o host'
               % (B, srcs, B), cwd=g)
    if rc: row['res'] = 'FAULT build: ' + ' '.join(o.split())[:300]; return row
    rc, o = sh([os.path.join(g, 'host')] + files, timeout=120)
    if rc: row['res'] = 'FAULT host run: status %d %s' % (rc, o[:100]); return row
    got = [l for l in o.splitlines() if l]
    row['got'] = got
    if len(got) != len(want): row['res'] = 'FAULT %d outputs, TFLM %d' % (len(got), len(want)); return row
    diffs, wrong = [], []
    for k, (gl, wl) in enumerate(zip(got, want)):
        if gl == wl: continue
        typ = outs[k][1]
        if len(gl) != len(wl): diffs.append('out%d %d bytes, TFLM %d' % (k, len(gl) // 2, len(wl) // 2)); continue
        ga = np.frombuffer(bytes.fromhex(gl), DT[typ]).astype(np.float64)
        wa = np.frombuffer(bytes.fromhex(wl), DT[typ]).astype(np.float64)
        if args.float and typ == 'FLOAT32':
            close, dd, rel = float_close(ga, wa)
            if not close: wrong.append('out%d max_abs %.3g rel %.3g' % (k, dd, rel))
            continue
        dd = np.abs(ga - wa)
        if typ == 'FLOAT32': diffs.append('out%d max_abs %g (%d of %d)' % (k, dd.max(), (dd > 0).sum(), dd.size))
        else: diffs.append('out%d max_lsb %d (%d of %d)' % (k, dd.max(), (dd > 0).sum(), dd.size))
    row['res'] = 'DIFF ' + '; '.join(diffs) if diffs else 'WRONG ' + '; '.join(wrong) if wrong else 'ok'
    # A difference where the framework's own arithmetic is undefined is no fault of either side's.
    why = tflm_undefined(m) if diffs else None
    if why: row['res'] = 'UNDEFINED tflm: ' + why + ' (' + row['res'] + ')'
    row['outs'] = outs; row['ins'] = ins
    return row


def board(row):
    """validate --mode target on the emulated Cortex-M4 against TFLite Micro's bytes."""
    d = row['dir']
    ins = []
    for k, (shape, typ) in enumerate(row['ins']):
        f = os.path.join(d, 'vin%d.npy' % k)
        np.save(f, np.fromfile(row['inputs'][k], DT[typ]).reshape(shape)); ins.append(f)
    outs = []
    for k, (shape, typ) in enumerate(row['outs']):
        f = os.path.join(d, 'vout%d.npy' % k)
        np.save(f, np.frombuffer(bytes.fromhex(row['want'][k]), DT[typ]).reshape(shape)); outs.append(f)
    rc, o = sh([CORVANE, 'validate', '--mode', 'target', '--target', 'pelmof4', '-m', os.path.join(d, 'm.tflite'),
                '-o', os.path.join(d, 'bo'), '-w', os.path.join(d, 'bw'), '--valinput'] + ins + ['--valoutput'] + outs,
               cwd=d, timeout=900)
    report = sanitizer_report(o)
    if report: return 'FAULT board: ' + report[:200]
    # A difference above validate's limit fails the run; its reports are read all the same.
    at = o.find('Accuracy report #1 for the generated target C-model')
    if at < 0 or (rc and 'validation error above the expected' not in o):
        lines = [l.strip() for l in o.splitlines() if 'rror' in l or 'NOT IMPL' in l]
        why = (lines[0] if lines else ' '.join(o.split())[-200:])[:200]
        # A model larger than the board's memory is refused, not a fault.
        return ('REFUSED board: ' if 'does not fit the device' in o else 'FAULT board: ') + why
    # Each output's report of the generated model, up to the next report: max_lsb=0 for codes, rmse=0
    # for a float output (which has no max_lsb).
    parts = re.split(r'(Accuracy report #\d+ for [^\n]*)', o)
    bad = []
    for k in range(1, len(parts) - 1, 2):
        if 'generated target C-model' not in parts[k]: continue
        sec = parts[k + 1]
        m = re.search(r'max_lsb=(\d+)', sec)
        if args.float and not m:
            # A float output: its relative L2 error (the report gives no largest difference) within the tolerance.
            l2r = re.search(r'l2r=(\S+)', sec)
            if not l2r or not float(l2r.group(1)) <= FLOAT_TOL:
                bad.append(parts[k].split('#')[1].split()[0] + ': l2r ' + (l2r.group(1) if l2r else 'missing'))
            continue
        if (m and m.group(1) != '0') or (not m and not re.search(r'rmse=0 ', sec)):
            bad.append(parts[k].split('#')[1].split()[0] + ': ' + (('max_lsb ' + m.group(1)) if m else 'rmse not 0'))
    return 'DIFF board ' + '; '.join(bad) if bad else 'ok'


def drop_operator(m, k):
    """`m` without its operator k: a tensor no operator writes any more becomes a graph input, the
    inputs of k that others write become outputs; None where that leaves a float input or nothing."""
    m = json.loads(json.dumps(m)); sg = m['subgraphs'][0]; ts = sg['tensors']
    ops = sg['operators'][:k] + sg['operators'][k + 1:]
    produced = {t for o in ops for t in o['outputs']}
    read = {t for o in ops for t in o['inputs'] if t >= 0}
    ins = [t for t in read if t not in produced and 'buffer' not in ts[t]]
    if any(ts[t]['type'] not in (('FLOAT32',) if args.float else ('INT8', 'INT16')) for t in ins): return None
    outs = [t for t in sg['outputs'] if t in produced] + [t for t in sg['operators'][k]['inputs'] if t in produced]
    outs = list(dict.fromkeys(outs))
    if not ops or not outs: return None
    sg['operators'], sg['inputs'], sg['outputs'] = ops, sorted(ins), outs
    return m


def reduce(seed):
    """The smallest graph of `seed` that keeps its row's kind and first words: operators taken away one at a
    time, a tensor an operator no longer there wrote becoming a graph input, those no operator reads dropped."""
    m, _, _, steps = draw(seed, args.int16)

    def result(m, steps):
        # With --board, a model the host passes is judged by its run on the emulated Cortex-M4.
        row = run_model('r%d' % seed, seed, m, steps)
        if args.board and row['res'] == 'ok': row['res'] = 'board ' + board(row)
        return row

    first = result(m, steps)['res']
    key = ' '.join(first.split()[:3]) if first.startswith(('FAULT', 'REFUSED', 'board', 'SKIP')) else first.split()[0]
    print('reducing', seed, first)

    changed = True
    while changed:
        changed = False
        for k in range(len(m['subgraphs'][0]['operators'])):
            c = drop_operator(m, k)
            if c is None: continue
            res = result(c, [])['res']
            if res.startswith(key):
                m, changed = c, True
                break
    row = result(m, [])
    sg = m['subgraphs'][0]
    for o in sg['operators']:
        print('  ', m['operator_codes'][o['opcode_index']]['builtin_code'], o['inputs'], '->', o['outputs'], o.get('builtin_options', ''))
    for i in sorted({t for o in sg['operators'] for t in o['inputs'] + o['outputs'] if t >= 0}):
        t = sg['tensors'][i]
        print('   t%d %s %s %s%s' % (i, t['type'], t['shape'], t.get('quantization', ''), ' const' if 'buffer' in t else ''))
    print('  inputs', sg['inputs'], 'outputs', sg['outputs'])
    print('  ->', row['res'], ' (kept in %s)' % row['dir'])


def main():
    global W
    if args.show is not None:
        m, ins, outs, steps = draw(args.show, args.int16)
        print('inputs', ins, 'outputs', outs)
        for s in steps: print('  ', s)
        sys.exit(0)

    W = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix='corvane_random_graphs_')
    os.makedirs(W, exist_ok=True)
    if args.reduce is not None:
        reduce(args.reduce)
        sys.exit(0)
    seeds = args.only if args.only else list(range(args.seed, args.seed + args.count))
    counts = {}
    passed = []
    with ThreadPoolExecutor(args.j) as pool:
        for row in pool.map(run_one, seeds):
            kind = row['res'].split()[0]
            counts[kind] = counts.get(kind, 0) + 1
            print('%-6d %-50s %s' % (row['seed'], row['res'][:200], ' > '.join(row['steps'])[:400]), flush=True)
            if kind == 'ok' and len(passed) < args.board: passed.append(row)
            elif not args.keep: shutil.rmtree(row['dir'], ignore_errors=True)  # a firmware's folder is large
    print('summary (%s, seeds %s): %s' % ('float32' if args.float else '16x8' if args.int16 else 'int8', '%d..%d' % (seeds[0], seeds[-1]) if not args.only else args.only,
                                         ', '.join('%s %d' % kv for kv in sorted(counts.items()))))
    if args.board:
        bc = {}
        with ThreadPoolExecutor(max(1, args.j)) as pool:
            for row, res in zip(passed[:args.board], pool.map(board, passed[:args.board])):
                bc[res.split()[0]] = bc.get(res.split()[0], 0) + 1
                print('board %-6d %s' % (row['seed'], res), flush=True)
                if not args.keep: shutil.rmtree(row['dir'], ignore_errors=True)
        print('board summary: %s' % ', '.join('%s %d' % kv for kv in sorted(bc.items())))
    if not args.keep:
        shutil.rmtree(W, ignore_errors=True)


if __name__ == '__main__':
    main()
