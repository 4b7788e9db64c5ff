#!/usr/bin/python3
"""TFLite joins of tensors whose producers name the same positions differently, against TensorFlow Lite Micro.

Each case is one producer (a MEAN without keepdims, an UNPACK, a SQUEEZE, of ranks 3 to 5; an UNPACK along a batch
of two) whose output is joined with a graph input or a constant of the same shape by an elementwise operator (ADD,
SUB, MUL, MAXIMUM, MINIMUM, SQUARED_DIFFERENCE; the constant also broadcast), a CONCATENATION or a PACK along every
axis, either operand first; then PACKs and CONCATENATIONs of two graph inputs of four to six axes along every axis.
The producers leave their outputs named otherwise than a graph input of that rank ((BATCH, W, CH) beside (BATCH, H,
CH), an unpack along the batch's (H, W, CH)), which the joins must read by position. Each model runs as
tools/survey/tflite_random_graphs.py runs a graph (its rows: ok | DIFF | WRONG | REFUSED | FAULT | TFLM), int8 by
default, 16x8 with --int16, float32 with --float.

    /usr/bin/python3 tools/survey/tflite_position_joins.py [--build build] [--int16 | --float] [--only PREFIX,...] [-j 2]
"""
import argparse, itertools, os, shutil, struct, sys, tempfile
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
ap.add_argument('--build', default=os.path.join(os.path.dirname(os.path.dirname(HERE)), 'build'))
ap.add_argument('--int16', action='store_true', help='16x8 codes (int16 activations)')
ap.add_argument('--float', action='store_true', help='float32 models')
ap.add_argument('--only', help='the cases whose names start so (comma separated)')
ap.add_argument('-j', type=int, default=2)
opt = ap.parse_args()
if opt.int16 and opt.float: ap.error('--int16 and --float are different models: give one')

sys.path.insert(0, HERE)
import tflite_random_graphs as t  # noqa: E402

t.args.float = opt.float  # the float tolerance of its rows

t.B = os.path.abspath(opt.build)
t.CORVANE = os.path.join(t.B, 'corvane')
t.W = tempfile.mkdtemp(prefix='corvane_position_joins_')
TY = 'FLOAT32' if opt.float else 'INT16' if opt.int16 else 'INT8'
Q = {"scale": [0.02], "zero_point": [-3 if TY == 'INT8' else 0]}
CODES = {'MEAN': 40, 'ADD': 0, 'SUB': 41, 'MUL': 18, 'MAXIMUM': 55, 'MINIMUM': 57, 'SQUARED_DIFFERENCE': 99,
         'CONCATENATION': 2, 'PACK': 83, 'UNPACK': 88, 'SQUEEZE': 43}


def code_bytes(n):
    """A constant's bytes: codes spread over the type's range (float32: their values over 50)."""
    out = b''
    for i in range(n):
        c = (i * 37 + 11) % 256 - 128
        out += struct.pack('<f', c / 50.0) if TY == 'FLOAT32' else struct.pack('<h' if TY == 'INT16' else '<b', c)
    return list(out)


class Model:
    def __init__(self):
        self.tensors, self.buffers, self.operators, self.codes, self.inputs = [], [{}], [], [], []

    def tensor(self, shape, typ=TY, data=None, graph_input=False):
        d = {"name": "t%d" % len(self.tensors), "type": typ, "shape": list(shape)}
        if data is not None:
            self.buffers.append({"data": data})
            d["buffer"] = len(self.buffers) - 1
        if typ in ('INT8', 'INT16'): d["quantization"] = Q
        self.tensors.append(d)
        if graph_input: self.inputs.append(len(self.tensors) - 1)
        return len(self.tensors) - 1

    def op(self, name, ins, outs, opts=None):
        if name not in self.codes: self.codes.append(name)
        o = {"opcode_index": self.codes.index(name), "inputs": ins, "outputs": outs}
        if opts: o.update(opts)
        self.operators.append(o)

    def json(self, outputs):
        return {"version": 3, "buffers": self.buffers,
                "operator_codes": [{"deprecated_builtin_code": CODES[n], "builtin_code": n, "version": 1} for n in self.codes],
                "subgraphs": [{"tensors": self.tensors, "inputs": self.inputs, "outputs": outputs, "operators": self.operators}]}


def i32(v):
    return list(b''.join(struct.pack('<i', x) for x in v))


def produced(m, src):
    """The producer's output tensor (its graph input made first)."""
    kind, in_shape, arg, shape = src
    x = m.tensor(in_shape, graph_input=True)
    a = m.tensor(shape)
    if kind == 'MEAN':
        axes = m.tensor([len(arg)], 'INT32', i32(arg))
        m.op('MEAN', [x, axes], [a], {"builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": False}})
    elif kind == 'UNPACK':
        outs = [a] + [m.tensor(shape) for _ in range(in_shape[arg] - 1)]
        m.op('UNPACK', [x], outs, {"builtin_options_type": "UnpackOptions", "builtin_options": {"num": in_shape[arg], "axis": arg}})
    else:
        m.op('SQUEEZE', [x], [a], {"builtin_options_type": "SqueezeOptions", "builtin_options": {"squeeze_dims": arg}})
    return a


def join_options(name, axis):
    if name == 'CONCATENATION':
        return {"builtin_options_type": "ConcatenationOptions", "builtin_options": {"axis": axis}}
    if name == 'PACK':
        return {"builtin_options_type": "PackOptions", "builtin_options": {"values_count": 2, "axis": axis}}
    return {"builtin_options_type": "AddOptions", "builtin_options": {}} if name == 'ADD' else None


def joined_shape(name, shape, axis):
    out = list(shape)
    if name == 'CONCATENATION': out[axis] *= 2
    elif name == 'PACK': out.insert(axis if axis >= 0 else len(out) + 1 + axis, 2)
    return out


SOURCES = [('MEAN', [1, 5, 2, 16], [1], [1, 2, 16]), ('UNPACK', [1, 3, 2, 16], 1, [1, 2, 16]),
           ('SQUEEZE', [1, 1, 2, 16], [1], [1, 2, 16]), ('MEAN', [1, 2, 5, 16], [2], [1, 2, 16]),
           ('MEAN', [1, 4, 3, 2, 6], [2], [1, 4, 2, 6]), ('UNPACK', [2, 3, 2, 16], 0, [3, 2, 16]),
           ('SQUEEZE', [1, 4, 1, 2, 6], [2], [1, 4, 2, 6])]


def cases():
    """(name, model json) of every case."""
    for si, src in enumerate(SOURCES):
        shape = src[3]
        r = len(shape)
        seconds = [('in', 'input'), ('c', shape), ('c1', [shape[-1]]), ('cb', [1] * (r - 1) + [shape[-1]])]
        joins = [(n, None) for n in ('ADD', 'SUB', 'MUL', 'MAXIMUM', 'MINIMUM', 'SQUARED_DIFFERENCE')]
        joins += [('CONCATENATION', a) for a in range(-r, r)] + [('PACK', a) for a in range(-r - 1, r + 1)]
        for (name, axis), (tag, second), first in itertools.product(joins, seconds, (False, True)):
            if axis is not None and tag in ('c1', 'cb'): continue  # a join reads operands of one shape
            m = Model()
            a = produced(m, src)
            b = m.tensor(shape, graph_input=True) if second == 'input' else m.tensor(second, data=code_bytes(int(np.prod(second))))
            y = m.tensor(joined_shape(name, shape, axis) if axis is not None else shape)
            m.op(name, [b, a] if first else [a, b], [y], join_options(name, axis))
            yield ('%d_%s%s_%s_%s' % (si, name, '' if axis is None else axis, tag, 'b' if first else 'a'), m.json([y]))
    for name, shapes in (('PACK', ([1, 4, 2, 6], [3, 4, 5, 2], [1, 2, 3, 4, 5])),
                         ('CONCATENATION', ([1, 4, 3, 2, 6], [2, 3, 4, 5, 2], [1, 2, 3, 2, 2, 3]))):
        for shape in shapes:
            for axis in range(len(shape) + (1 if name == 'PACK' else 0)):
                m = Model()
                a, b = m.tensor(shape, graph_input=True), m.tensor(shape, graph_input=True)
                y = m.tensor(joined_shape(name, shape, axis))
                m.op(name, [a, b], [y], join_options(name, axis))
                yield ('inputs_%s_%s_%d' % (name, 'x'.join(map(str, shape)), axis), m.json([y]))


todo = [c for c in cases() if not opt.only or c[0].startswith(tuple(opt.only.split(',')))]
with ThreadPoolExecutor(opt.j) as ex:
    rows = list(ex.map(lambda c: (c[0], t.run_model(c[0], 7, c[1], [c[0]])['res']), todo))
for name, res in rows:
    if res != 'ok': print('%-40s %s' % (name, res[:240]))
shutil.rmtree(t.W, ignore_errors=True)
print('summary (%s, %d cases): %s' % (TY, len(rows), ', '.join('%s %d' % kv for kv in sorted(
    Counter(r.split(':')[0].split(' ')[0] for _, r in rows).items()))))
