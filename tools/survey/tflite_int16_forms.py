#!/usr/bin/python3
"""int16 (16x8) one-operator TFLite models: which TensorFlow Lite Micro runs, and how `corvane generate` maps them.

Each form is written with flatc (int16 activations of scale 0.001 and zero point 0 unless the form says
otherwise), run by the TFLite Micro reference runner on random codes (runs / refuses) and generated for the host
target: "integer" when network.c holds no conversion layer, "float between conversions" when it does (the
operator then runs in float between a dequantize and a quantize), or the stop's first line. A row of interest is
one TFLite Micro runs that corvane leaves in float or refuses.

    /usr/bin/python3 tools/survey/tflite_int16_forms.py --corvane build/corvane [FORM ...]
"""
import argparse, json, os, random, re, shutil, struct, subprocess, sys, tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
ap.add_argument('--corvane', default=os.path.join(ROOT, 'build', 'corvane'))
ap.add_argument('--runner', default=os.path.join(ROOT, '..', 'shared', 'tools', 'tflm-reference', 'tflm_ref_runner'))
ap.add_argument('--keep', help='keep the models and generated folders here')
ap.add_argument('forms', nargs='*')
args = ap.parse_args()
SCHEMA = os.path.join(ROOT, 'src', 'formats', 'tflite', 'tflite_model.fbs')
CORVANE = os.path.abspath(args.corvane)
RUNNER = os.path.abspath(args.runner)
W = os.path.abspath(args.keep) if args.keep else tempfile.mkdtemp(prefix='corvane_int16_forms_')
os.makedirs(W, exist_ok=True)
def i32(v): return list(struct.pack('<%di' % len(v), *v))
def i16(v): return list(struct.pack('<%dh' % len(v), *v))
def i8(v): return list(struct.pack('<%db' % len(v), *v))
def i64(v): return list(struct.pack('<%dq' % len(v), *v))

# A tensor: a graph input unless `data` (its bytes) is given; quantised by `scale` unless q is False.
def T(shape, typ='INT16', scale=0.001, zp=0, data=None, q=True):
    return dict(shape=shape, type=typ, scale=scale if q else None, zp=zp, data=data)

def C32(v, shape=None): return T(shape or [len(v)], 'INT32', q=False, data=i32(v))

def model(code, ins, outs, options=None):
    tensors, buffers, gin, opin = [], [{}], [], []
    for i, t in enumerate(ins + outs):
        d = {'name': 't%d' % i, 'type': t['type'], 'shape': t['shape']}
        if t['scale']:
            d['quantization'] = {'scale': [t['scale']], 'zero_point': [t['zp']]}
        if t['data'] is not None:
            d['buffer'] = len(buffers); buffers.append({'data': t['data']})
        tensors.append(d)
    for i, t in enumerate(ins):
        opin.append(i)
        if t['data'] is None: gin.append(i)
    op = {'opcode_index': 0, 'inputs': opin, 'outputs': list(range(len(ins), len(ins) + len(outs)))}
    if options: op.update(options)
    return {'version': 3, 'operator_codes': [{'deprecated_builtin_code': 0, 'builtin_code': code}],
            'buffers': buffers, 'subgraphs': [{'tensors': tensors, 'inputs': gin, 'outputs': op['outputs'], 'operators': [op]}]}

def opt(t, **kw): return {'builtin_options_type': t, 'builtin_options': kw}

S = [1, 4, 5, 6]
x = lambda s=S, sc=0.001: T(s, scale=sc)
q15 = 1 / 32768
cases = {
    'ABS': (['ABS'], [x()], [x()], None),
    'NEG': (['NEG'], [x()], [x()], None),
    'RELU_N1_TO_1': (['RELU_N1_TO_1'], [x()], [x(sc=0.0001)], None),
    'HARD_SWISH': (['HARD_SWISH'], [x()], [x()], None),
    'ELU': (['ELU'], [x()], [x()], None),
    'EXP': (['EXP'], [x()], [x()], None),
    'LOG': (['LOG'], [x()], [x()], None),
    'SQRT': (['SQRT'], [x()], [x()], None),
    'RSQRT': (['RSQRT'], [x()], [x()], None),
    'SQUARE': (['SQUARE'], [x()], [x()], None),
    'GELU': (['GELU'], [x()], [x()], None),
    'QUANTIZE': (['QUANTIZE'], [x()], [x(sc=0.0007)], None),
    'DEQUANTIZE': (['DEQUANTIZE'], [x()], [T(S, 'FLOAT32', q=False)], None),
    'SOFTMAX': (['SOFTMAX'], [x()], [x(sc=q15)], opt('SoftmaxOptions', beta=1.0)),
    'LOG_SOFTMAX': (['LOG_SOFTMAX'], [x()], [x(sc=16 / 32768)], None),
    'L2_NORMALIZATION': (['L2_NORMALIZATION'], [x()], [x(sc=q15)], None),
    'RESHAPE': (['RESHAPE'], [x(), C32([1, 20, 6])], [x([1, 20, 6])], None),
    'SQUEEZE': (['SQUEEZE'], [x([1, 4, 1, 6])], [x([1, 4, 6])], opt('SqueezeOptions', squeeze_dims=[2])),
    'EXPAND_DIMS': (['EXPAND_DIMS'], [x([4, 6]), C32([1], [1])], [x([4, 1, 6])], None),
    'TRANSPOSE': (['TRANSPOSE'], [x(), C32([0, 2, 1, 3])], [x([1, 5, 4, 6])], None),
    'PAD': (['PAD'], [x(), C32([0, 0, 1, 1, 2, 0, 0, 0], [4, 2])], [x([1, 6, 7, 6])], None),
    'PADV2': (['PADV2'], [x(), C32([0, 0, 1, 1, 2, 0, 0, 0], [4, 2]), T([1], data=i16([7]))], [x([1, 6, 7, 6])], None),
    'MIRROR_PAD': (['MIRROR_PAD'], [x(), C32([0, 0, 1, 1, 2, 0, 0, 0], [4, 2])], [x([1, 6, 7, 6])], opt('MirrorPadOptions', mode='REFLECT')),
    'STRIDED_SLICE': (['STRIDED_SLICE'], [x(), C32([0, 1, 0, 0]), C32([1, 4, 5, 6]), C32([1, 1, 2, 1])], [x([1, 3, 3, 6])], opt('StridedSliceOptions')),
    'SLICE': (['SLICE'], [x(), C32([0, 1, 1, 0]), C32([1, 2, 3, 6])], [x([1, 2, 3, 6])], None),
    'TILE': (['TILE'], [x(), C32([1, 2, 1, 1])], [x([1, 8, 5, 6])], None),
    'GATHER': (['GATHER'], [x(), C32([2, 0])], [x([1, 4, 5, 2])], opt('GatherOptions', axis=3)),
    'SPLIT': (['SPLIT'], [C32([3], [1]), x()], [x([1, 4, 5, 3]), x([1, 4, 5, 3])], opt('SplitOptions', num_splits=2)),
    'SPLIT_V': (['SPLIT_V'], [x(), C32([2, 4]), C32([3], [1])], [x([1, 4, 5, 2]), x([1, 4, 5, 4])], opt('SplitVOptions', num_splits=2)),
    'PACK': (['PACK'], [x([4, 6]), x([4, 6])], [x([2, 4, 6])], opt('PackOptions', values_count=2, axis=0)),
    'UNPACK': (['UNPACK'], [x([2, 4, 6])], [x([4, 6]), x([4, 6])], opt('UnpackOptions', num=2, axis=0)),
    'SPACE_TO_DEPTH': (['SPACE_TO_DEPTH'], [x([1, 4, 6, 3])], [x([1, 2, 3, 12])], opt('SpaceToDepthOptions', block_size=2)),
    'DEPTH_TO_SPACE': (['DEPTH_TO_SPACE'], [x([1, 2, 3, 12])], [x([1, 4, 6, 3])], opt('DepthToSpaceOptions', block_size=2)),
    'BATCH_TO_SPACE_ND': (['BATCH_TO_SPACE_ND'], [x([4, 2, 3, 6]), C32([2, 2]), C32([0, 0, 0, 0], [2, 2])], [x([1, 4, 6, 6])], None),
    'SPACE_TO_BATCH_ND': (['SPACE_TO_BATCH_ND'], [x([1, 4, 6, 6]), C32([2, 2]), C32([0, 0, 0, 0], [2, 2])], [x([4, 2, 3, 6])], None),
    'REDUCE_MAX': (['REDUCE_MAX'], [x(), C32([1, 2])], [x([1, 1, 1, 6])], opt('ReducerOptions', keep_dims=True)),
    'REDUCE_MIN': (['REDUCE_MIN'], [x(), C32([1, 2])], [x([1, 1, 1, 6])], opt('ReducerOptions', keep_dims=True)),
    'REDUCE_PROD': (['REDUCE_PROD'], [x(), C32([1])], [x([1, 5, 6])], opt('ReducerOptions', keep_dims=False)),
    'ARG_MAX': (['ARG_MAX'], [x(), C32([1], [1])], [T([1, 4, 5], 'INT32', q=False)], opt('ArgMaxOptions', output_type='INT32')),
    'ARG_MIN': (['ARG_MIN'], [x(), C32([1], [1])], [T([1, 4, 5], 'INT32', q=False)], opt('ArgMinOptions', output_type='INT32')),
    'CUMSUM': (['CUMSUM'], [x(), C32([1], [1])], [x()], opt('CumsumOptions')),
    'BROADCAST_TO': (['BROADCAST_TO'], [x([1, 1, 5, 6]), C32([1, 4, 5, 6])], [x()], None),
    'ZEROS_LIKE': (['ZEROS_LIKE'], [x()], [x()], None),
    'EQUAL': (['EQUAL'], [x(), x()], [T(S, 'BOOL', q=False)], None),
    'LESS': (['LESS'], [x(), x(sc=0.002)], [T(S, 'BOOL', q=False)], None),
    'GREATER_EQUAL': (['GREATER_EQUAL'], [x(), x(sc=0.002)], [T(S, 'BOOL', q=False)], None),
    'SELECT_V2': (['SELECT_V2'], [T(S, 'BOOL', q=False), x(), x()], [x()], None),
    'DIV': (['DIV'], [x(), x()], [x()], None),
    'FLOOR_DIV': (['FLOOR_DIV'], [x(), x()], [x()], None),
    'PRELU': (['PRELU'], [x(), T([6], 'INT16', scale=0.01, data=i16([1, -2, 30, 4, 50, 6]))], [x()], None),
    'MAX_POOL_2D': (['MAX_POOL_2D'], [x([1, 6, 6, 3])], [x([1, 3, 3, 3])], opt('Pool2DOptions', padding='VALID', stride_w=2, stride_h=2, filter_width=2, filter_height=2)),
    'L2_POOL_2D': (['L2_POOL_2D'], [x([1, 6, 6, 3])], [x([1, 3, 3, 3])], opt('Pool2DOptions', padding='VALID', stride_w=2, stride_h=2, filter_width=2, filter_height=2)),
    'RESIZE_BILINEAR': (['RESIZE_BILINEAR'], [x([1, 3, 4, 2]), C32([6, 8])], [x([1, 6, 8, 2])], opt('ResizeBilinearOptions')),
    'DEPTHWISE_CONV_2D': (['DEPTHWISE_CONV_2D'], [x([1, 5, 5, 4]), T([1, 3, 3, 4], 'INT8', scale=0.01, data=i8([(i * 37) % 255 - 127 for i in range(36)])), T([4], 'INT64', scale=0.00001, data=i64([100, -200, 0, 5000]))], [x([1, 3, 3, 4], sc=0.003)], opt('DepthwiseConv2DOptions', padding='VALID', stride_w=1, stride_h=1, depth_multiplier=1)),
    'TRANSPOSE_CONV': (['TRANSPOSE_CONV'], [C32([1, 6, 6, 2]), T([2, 3, 3, 4], 'INT8', scale=0.01, data=i8([(i * 37) % 255 - 127 for i in range(72)])), x([1, 3, 3, 4])], [x([1, 6, 6, 2], sc=0.004)], opt('TransposeConvOptions', padding='SAME', stride_w=2, stride_h=2)),
    'CAST': (['CAST'], [T(S, 'INT16', q=False)], [T(S, 'INT32', q=False)], None),
    'REVERSE_V2': (['REVERSE_V2'], [x(), C32([1])], [x()], None),
    'FLOOR': (['FLOOR'], [x()], [x()], None),
    'ADD_N': (['ADD_N'], [x(), x()], [x()], None),
    'LOCAL_RESPONSE_NORMALIZATION': (['LOCAL_RESPONSE_NORMALIZATION'], [x()], [x()], None),
    'SUM': (['SUM'], [x(), C32([1])], [x([1, 5, 6], sc=0.004)], opt('ReducerOptions', keep_dims=False)),
    'SQUARED_DIFFERENCE': (['SQUARED_DIFFERENCE'], [x(), x()], [x()], None),
    'ADD_relu_n1': (['ADD'], [x(), x()], [x(sc=0.0001)], opt('AddOptions', fused_activation_function='RELU_N1_TO_1')),
    'MUL_relu_n1': (['MUL'], [x(), x()], [x(sc=0.0001)], opt('MulOptions', fused_activation_function='RELU_N1_TO_1')),
    'ADD_two_scales_relu6': (['ADD'], [x(), x(sc=0.003)], [x(sc=0.0003)], opt('AddOptions', fused_activation_function='RELU6')),
    'AVGPOOL_two_scales': (['AVERAGE_POOL_2D'], [x([1, 6, 6, 3])], [x([1, 3, 3, 3], sc=0.002)], opt('Pool2DOptions', padding='VALID', stride_w=2, stride_h=2, filter_width=2, filter_height=2)),
    'MAXPOOL_two_scales': (['MAX_POOL_2D'], [x([1, 6, 6, 3])], [x([1, 3, 3, 3], sc=0.002)], opt('Pool2DOptions', padding='VALID', stride_w=2, stride_h=2, filter_width=2, filter_height=2)),
    'ABS_narrower': (['ABS'], [x(sc=0.0003)], [x(sc=0.0011)], None),
    'QUANTIZE_narrower': (['QUANTIZE'], [x(sc=0.0003)], [x(sc=0.0011)], None),
    'SUB_relu_n1': (['SUB'], [x(), x()], [x(sc=0.00005)], opt('SubOptions', fused_activation_function='RELU_N1_TO_1')),
    'MAXPOOL_relu_n1': (['MAX_POOL_2D'], [x([1, 6, 6, 3], sc=0.0001)], [x([1, 3, 3, 3], sc=0.0001)], opt('Pool2DOptions', padding='VALID', stride_w=2, stride_h=2, filter_width=2, filter_height=2, fused_activation_function='RELU_N1_TO_1')),
    'AVGPOOL_relu_n1': (['AVERAGE_POOL_2D'], [x([1, 6, 6, 3], sc=0.0001)], [x([1, 3, 3, 3], sc=0.0001)], opt('Pool2DOptions', padding='VALID', stride_w=2, stride_h=2, filter_width=2, filter_height=2, fused_activation_function='RELU_N1_TO_1')),
    'MAXPOOL_near_scales': (['MAX_POOL_2D'], [x([1, 6, 6, 3])], [x([1, 3, 3, 3], sc=0.0010009)], opt('Pool2DOptions', padding='VALID', stride_w=2, stride_h=2, filter_width=2, filter_height=2)),
    'CONCAT_relu': (['CONCATENATION'], [x([1, 4, 5, 2]), x([1, 4, 5, 4])], [x()], opt('ConcatenationOptions', axis=3, fused_activation_function='RELU')),
}
only = args.forms or list(cases)
rnd = random.Random(5)
for name in only:
    (code,), ins, outs, options = cases[name]
    m = model(code, ins, outs, options)
    d = os.path.join(W, name); os.makedirs(d, exist_ok=True)
    json.dump(m, open(os.path.join(d, 'm.json'), 'w'))
    r = subprocess.run(['flatc', '-b', '-o', d, SCHEMA, os.path.join(d, 'm.json')], capture_output=True, text=True)
    if r.returncode: print(name, 'FLATC', r.stderr[:200]); continue
    os.replace(os.path.join(d, 'm.tflite'), os.path.join(d, name + '.tflite'))
    model_path = os.path.join(d, name + '.tflite')
    files = []
    for k, t in enumerate(ins):
        if t['data'] is not None: continue
        n = 1
        for s in t['shape']: n *= s
        f = os.path.join(d, 'in%d.bin' % k)
        if t['type'] == 'BOOL': b = bytes(rnd.randrange(2) for _ in range(n))
        elif t['type'] == 'FLOAT32': b = struct.pack('<%df' % n, *[rnd.uniform(-5, 5) for _ in range(n)])
        else: b = struct.pack('<%dh' % n, *[rnd.randrange(-32768, 32768) for _ in range(n)])
        open(f, 'wb').write(b); files.append(f)
    tf = subprocess.run([RUNNER, model_path, '--inputs'] + files, capture_output=True, text=True)
    tflm = 'runs' if tf.returncode == 0 else 'refuses'
    g = subprocess.run([CORVANE, 'generate', '-m', model_path, '--target', 'pelmoh7', '-o', os.path.join(d, 'out')], capture_output=True, text=True, cwd=d)
    if g.returncode:
        line = [l for l in (g.stdout + g.stderr).splitlines() if 'NOT IMPLEMENTED' in l or 'ERROR' in l or 'rror' in l]
        cv = 'refused: ' + (line[0][:150] if line else (g.stdout + g.stderr)[-150:])
    else:
        net = open(os.path.join(d, 'out', 'network.c')).read()
        # A quantize or dequantize layer (a requantize_type layer stays in integers).
        conv = re.search(r'\.type = (de)?quantize_type', net) is not None
        cv = 'float between conversions' if conv else 'integer'
        if code == 'DEQUANTIZE': cv += ' (a float output)'
    print('%-28s TFLM %-8s corvane %s' % (name, tflm, cv), flush=True)
if not args.keep:
    shutil.rmtree(W)
