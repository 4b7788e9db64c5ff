#!/usr/bin/python3
"""One-operator TFLite models at a batch above one with channel-first data asked on both sides
(or one), each generated, built with the host program and run against TFLite Micro's outputs
moved by numpy's transpose; prints one row per model (diff, activations, validate).

    /usr/bin/python3 tools/survey/tflite_chfirst_batch.py BUILD_DIR [--more] [NAME ...]

BUILD_DIR holds corvane and libcorvane_rt.a; --more runs the second table (comparisons, splits,
int8 kernels...). Rows whose reference cannot run the model say TFLM and why."""
import json, os, re, shutil, subprocess, sys, tempfile
import numpy as np
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
# No build folder, or asked for help: the usage, not a run of every model against a missing program.
if len(sys.argv) > 1 and sys.argv[1] in ('-h', '--help'):
    print(__doc__); sys.exit(0)
if len(sys.argv) < 2 or not os.path.isfile(os.path.join(sys.argv[1], 'corvane')):
    sys.exit('tflite_chfirst_batch.py: no corvane in %s\n%s' % (sys.argv[1] if len(sys.argv) > 1 else 'the build folder (none given)', __doc__))
B = os.path.abspath(sys.argv[1]); CV = B + '/corvane'; FBS = SRC + '/src/formats/tflite/tflite_model.fbs'
RUN = os.path.join(os.path.dirname(SRC), 'shared/tools/tflm-reference/tflm_ref_runner')
if not os.path.exists(RUN): RUN = '/work/shared/tools/tflm-reference/tflm_ref_runner'
W = tempfile.mkdtemp(prefix='chfirst_batch_')
host = open(SRC + '/tests/unit/support/generated_host_main.hpp').read()
open(W + '/host_main.c', 'w').write(re.search(r'kGeneratedHostMain = R"\((.*?)\)";', host, re.S).group(1))
def sh(c): r=subprocess.run(c,shell=True,capture_output=True,text=True); return r.returncode, r.stdout+r.stderr
def perm_of(rank): return {4:[0,3,1,2],3:[0,2,1],5:[0,4,1,2,3]}.get(rank)
def model(name, op, opts_type, opts, ins, outs, consts, xtype='FLOAT32', q=None, ver=1):
    # ins: list of (shape) graph inputs; consts: list of (shape, np array, type); outs: list of shapes (type, quant)
    tensors=[]; buffers=[{}]
    qi = {"scale":[0.05],"zero_point":[-3]}; qo={"scale":[0.1],"zero_point":[2]}
    for i,s in enumerate(ins): tensors.append({"name":"x%d"%i,"shape":s,"type":xtype, **({"quantization":qi} if xtype!='FLOAT32' else {})})
    for i,(s,a,t,cq) in enumerate(consts):
        buffers.append({"data":list(a.tobytes())}); tensors.append({"name":"c%d"%i,"shape":s,"type":t,"buffer":len(buffers)-1, **({"quantization":cq} if cq else {})})
    for i,o in enumerate(outs):
        s,t,oq=o if isinstance(o,tuple) else (o,xtype,(qo if xtype!='FLOAT32' else None))
        tensors.append({"name":"y%d"%i,"shape":s,"type":t, **({"quantization":oq} if oq else {})})
    n_in=len(ins); n_c=len(consts)
    opd={"opcode_index":0,"inputs":list(range(n_in+n_c)),"outputs":list(range(n_in+n_c,n_in+n_c+len(outs)))}
    if opts_type: opd["builtin_options_type"]=opts_type; opd["builtin_options"]=opts
    code={"builtin_code":op,"version":ver}
    m={"version":3,"operator_codes":[code],"buffers":buffers,"subgraphs":[{"tensors":tensors,"inputs":list(range(n_in)),"outputs":opd["outputs"],"operators":[opd]}]}
    return m
def run_case(name, m, ins, outs, xtype='FLOAT32', sides='both', tol=1e-5, runtflm=True):
    d=os.path.join(W,name); shutil.rmtree(d,ignore_errors=True); os.makedirs(d)
    # deprecated code
    json.dump(m,open(d+'/m.json','w'))
    rc,o=sh(f"flatc -b -o {d} {FBS} {d}/m.json")
    if rc: return 'FLATC '+o[:200]
    rng=np.random.RandomState(7); files=[]; moved=[]
    for i,s in enumerate(ins):
        a = rng.randint(-128,128,s).astype(np.int8) if xtype=='INT8' else rng.uniform(-1,1,s).astype(np.float32)
        f=f"{d}/in{i}.bin"; a.tofile(f); files.append(f)
        p=perm_of(len(s)) if sides in('both','in') else None
        mv=np.ascontiguousarray(a.transpose(p)) if p else a; fm=f"{d}/inm{i}.bin"; mv.tofile(fm); moved.append(fm)
    rc,o=sh(f"{RUN} {d}/m.tflite --inputs "+' '.join(files))
    if rc: return 'TFLM '+o[:200]
    ref=[l for l in o.split('\n') if l and not l.startswith('arena')]
    opts=[]
    if sides in('both','in'): opts+=['--inputs-ch-position','chfirst']
    if sides in('both','out'): opts+=['--outputs-ch-position','chfirst']
    rc,o=sh(f"cd {d} && {CV} generate -m m.tflite --target pelmoh7 -o g -w w "+' '.join(opts))
    if rc or not os.path.exists(d+'/g/network.c'):
        lines=[l for l in o.split('\n') if 'ERROR' in l or 'NOT IMPL' in l or 'rror' in l]
        return 'GEN '+(' | '.join(lines) or o[-300:])[:400]
    rc,o=sh(f"cd {d}/g && cp {W}/host_main.c . && cc -std=c99 -Wall -Wextra -Werror -ffp-contract=off -O2 -I{B}/runtime/include -I. host_main.c network*.c {B}/libcorvane_rt.a -lm -o host")
    if rc: return 'BUILD '+o[:300]
    rc,o=sh(f"{d}/g/host "+' '.join(moved))
    if rc: return f'HOST rc {rc}'
    got=[l for l in o.split('\n') if l]
    res=[]
    for k,(r,g) in enumerate(zip(ref,got)):
        s,t=(outs[k][0],outs[k][1]) if isinstance(outs[k],tuple) else (outs[k],xtype)
        dt={'FLOAT32':np.float32,'INT8':np.int8,'INT32':np.int32,'BOOL':np.bool_,'INT16':np.int16}[t]
        ra=np.frombuffer(bytes.fromhex(r),dt).reshape(s)
        p=perm_of(len(s)) if sides in('both','out') else None
        if p: ra=np.ascontiguousarray(ra.transpose(p))
        ga=np.frombuffer(bytes.fromhex(g),dt)
        if ga.size!=ra.size: res.append(f'out{k} size {ga.size} vs {ra.size}'); continue
        gd,rd=ga.astype(np.float64),ra.reshape(-1).astype(np.float64)
        # NaN where the framework has NaN too (a logarithm of a negative input) is equal.
        diff=float(np.where(np.isnan(gd)&np.isnan(rd),0.0,np.abs(gd-rd)).max())
        res.append(f'out{k} diff {diff:g}'+('' if diff<=tol else ' WRONG'))
    if len(ref)!=len(got): res.append(f'{len(got)} outputs vs {len(ref)}')
    rep=open(d+'/g/network_generate_report.txt').read()
    import re
    mm=re.search(r'activations \(rw\) +: +([0-9,]+) B',rep)
    rc,o=sh(f"cd {d} && {CV} validate -m m.tflite --target pelmoh7 --mode host -o vo -w vw "+' '.join(opts))
    v='VAL ok' if rc==0 and 'Validation passed' in o else 'VAL FAIL '+' | '.join(l for l in o.split('\n') if 'rror' in l or 'fail' in l.lower())[:200]
    return ' '.join(res)+f' act {mm.group(1) if mm else "?"} '+v
fbs=open(FBS).read()
enum=re.search(r'enum BuiltinOperator[^{]*\{(.*?)\}',fbs,re.S).group(1)
codes={}
for m_ in re.finditer(r'(\w+)\s*=\s*(-?\d+)',enum): codes[m_.group(1)]=int(m_.group(2))
def fix(m):
    for c in m['operator_codes']: c['deprecated_builtin_code']=min(codes[c['builtin_code']],127)
    return m
X=[2,4,5,3]; f32=lambda a: np.array(a,np.float32); i32=lambda a: np.array(a,np.int32)
cases=[]
def add(name, op, ot=None, o=None, ins=[X], outs=[X], consts=[], xtype='FLOAT32', tol=1e-5, sides='both', ver=1):
    cases.append((name, op, ot, o, ins, outs, consts, xtype, tol, sides, ver))
for u in ['ABS','CEIL','COS','EXP','FLOOR','LOG','LOGISTIC','NEG','RELU','RELU6','RELU_0_TO_1','RELU_N1_TO_1','ROUND','RSQRT','SIGN','SIN','SQRT','SQUARE','TANH','HARD_SWISH','ELU','GELU']:
    add('f_'+u.lower(), u)
add('f_leaky','LEAKY_RELU','LeakyReluOptions',{"alpha":0.2})
add('q_relu','RELU',xtype='INT8',tol=0); add('q_logistic','LOGISTIC',xtype='INT8',tol=0,outs=[(X,'INT8',{"scale":[1/256],"zero_point":[-128]})])
add('q_hswish','HARD_SWISH',xtype='INT8',tol=0)
cch=([3],f32([0.5,-1.25,2.0]),'FLOAT32',None)
cfull=([4,5,3],f32(np.linspace(-1,1,60)),'FLOAT32',None)
for b,ot in [('ADD','AddOptions'),('SUB','SubOptions'),('MUL','MulOptions'),('DIV','DivOptions'),('MAXIMUM',None),('MINIMUM',None),('SQUARED_DIFFERENCE',None),('POW',None),('FLOOR_DIV',None),('FLOOR_MOD',None),('ATAN2',None),('PRELU',None)]:
    add('f_'+b.lower()+'_ch',b,ot,{} if ot else None,consts=[cch if b!='POW' else ([3],f32([2.0,3.0,1.0]),'FLOAT32',None)])
add('f_add_full','ADD','AddOptions',{},consts=[cfull]); add('f_mul_full','MUL','MulOptions',{},consts=[cfull])
add('f_add_two','ADD','AddOptions',{},ins=[X,X]); add('f_mul_two','MUL','MulOptions',{},ins=[X,X])
qc=([3],np.array([11,48,85],np.int8),'INT8',{"scale":[0.04],"zero_point":[1]})
add('q_add_ch','ADD','AddOptions',{},consts=[qc],xtype='INT8',tol=0); add('q_mul_ch','MUL','MulOptions',{},consts=[qc],xtype='INT8',tol=0)
add('q_add_two','ADD','AddOptions',{},ins=[X,X],xtype='INT8',tol=0)
add('q_add_relu','ADD','AddOptions',{"fused_activation_function":"RELU"},consts=[qc],xtype='INT8',tol=0)
add('f_add_ch_outonly','ADD','AddOptions',{},consts=[cch],sides='out'); add('f_add_ch_inonly','ADD','AddOptions',{},consts=[cch],sides='in')
add('f_relu_nwc','RELU',ins=[[2,7,4]],outs=[[2,7,4]])
add('f_add_b3','ADD','AddOptions',{},ins=[[3,4,5,3]],outs=[[3,4,5,3]],consts=[cch])
pool={"padding":"VALID","stride_w":1,"stride_h":1,"filter_width":2,"filter_height":2}
add('f_avgpool','AVERAGE_POOL_2D','Pool2DOptions',pool,outs=[[2,3,4,3]]); add('f_maxpool','MAX_POOL_2D','Pool2DOptions',pool,outs=[[2,3,4,3]])
add('q_avgpool','AVERAGE_POOL_2D','Pool2DOptions',pool,outs=[([2,3,4,3],'INT8',{"scale":[0.05],"zero_point":[-3]})],xtype='INT8',tol=0)
w=([4,3,3,3],f32(np.linspace(-1,1,108)),'FLOAT32',None); bb=([4],f32([0.1,-0.2,0.3,0]),'FLOAT32',None)
add('f_conv','CONV_2D','Conv2DOptions',{"padding":"VALID","stride_w":1,"stride_h":1},outs=[[2,2,3,4]],consts=[w,bb])
add('f_conv_same','CONV_2D','Conv2DOptions',{"padding":"SAME","stride_w":1,"stride_h":1},outs=[[2,4,5,4]],consts=[w,bb])
dw=([1,3,3,3],f32(np.linspace(-1,1,27)),'FLOAT32',None); db=([3],f32([0.1,-0.2,0.3]),'FLOAT32',None)
add('f_dwconv','DEPTHWISE_CONV_2D','DepthwiseConv2DOptions',{"padding":"SAME","stride_w":1,"stride_h":1,"depth_multiplier":1},consts=[dw,db])
fw=([6,3],f32(np.linspace(-1,1,18)),'FLOAT32',None); fb=([6],f32(np.linspace(0,1,6)),'FLOAT32',None)
add('f_fc_keep','FULLY_CONNECTED','FullyConnectedOptions',{"keep_num_dims":True},outs=[[2,4,5,6]],consts=[fw,fb])
fw2=([6,60],f32(np.linspace(-1,1,360)),'FLOAT32',None)
add('f_fc_flat','FULLY_CONNECTED','FullyConnectedOptions',{},outs=[[2,6]],consts=[fw2,fb])
add('f_softmax','SOFTMAX','SoftmaxOptions',{"beta":1.0})
add('f_logsoftmax','LOG_SOFTMAX')
add('f_l2norm','L2_NORMALIZATION','L2NormOptions',{})
add('f_lrn','LOCAL_RESPONSE_NORMALIZATION','LocalResponseNormalizationOptions',{"radius":1,"bias":1.0,"alpha":0.5,"beta":0.75})
for r in ['MEAN','SUM','REDUCE_MAX','REDUCE_MIN','REDUCE_PROD']:
    add('f_'+r.lower()+'_hw',r,'ReducerOptions',{"keep_dims":True},outs=[[2,1,1,3]],consts=[([2],i32([1,2]),'INT32',None)])
    add('f_'+r.lower()+'_c',r,'ReducerOptions',{"keep_dims":True},outs=[[2,4,5,1]],consts=[([1],i32([3]),'INT32',None)])
add('f_pad','PAD',outs=[[2,6,7,3]],consts=[([4,2],i32([0,0,1,1,1,1,0,0]),'INT32',None)])
add('f_mirrorpad','MIRROR_PAD','MirrorPadOptions',{"mode":"REFLECT"},outs=[[2,6,7,3]],consts=[([4,2],i32([0,0,1,1,1,1,0,0]),'INT32',None)])
add('f_resize_bl','RESIZE_BILINEAR','ResizeBilinearOptions',{},outs=[[2,8,10,3]],consts=[([2],i32([8,10]),'INT32',None)])
add('f_resize_nn','RESIZE_NEAREST_NEIGHBOR','ResizeNearestNeighborOptions',{},outs=[[2,8,10,3]],consts=[([2],i32([8,10]),'INT32',None)])
add('f_concat_c','CONCATENATION','ConcatenationOptions',{"axis":3},ins=[X,X],outs=[[2,4,5,6]])
add('f_concat_h','CONCATENATION','ConcatenationOptions',{"axis":1},ins=[X,X],outs=[[2,8,5,3]])
add('f_split_h','SPLIT','SplitOptions',{"num_splits":2},ins=[[2,4,5,3]],outs=[[2,2,5,3],[2,2,5,3]],consts=[([],i32([1]),'INT32',None)])
add('f_slice','SLICE',outs=[[2,2,3,2]],consts=[([4],i32([0,1,1,0]),'INT32',None),([4],i32([2,2,3,2]),'INT32',None)])
add('f_sslice','STRIDED_SLICE','StridedSliceOptions',{},outs=[[2,2,3,3]],consts=[([4],i32([0,0,0,0]),'INT32',None),([4],i32([2,4,5,3]),'INT32',None),([4],i32([1,2,2,1]),'INT32',None)])
add('f_reverse_w','REVERSE_V2',consts=[([1],i32([2]),'INT32',None)])
add('f_d2s','DEPTH_TO_SPACE','DepthToSpaceOptions',{"block_size":2},ins=[[2,2,3,8]],outs=[[2,4,6,2]])
add('f_s2d','SPACE_TO_DEPTH','SpaceToDepthOptions',{"block_size":2},ins=[[2,4,6,2]],outs=[[2,2,3,8]])
add('f_transpose','TRANSPOSE',outs=[[2,5,4,3]],consts=[([4],i32([0,2,1,3]),'INT32',None)])
add('f_gather_c','GATHER','GatherOptions',{"axis":3},outs=[[2,4,5,2]],consts=[([2],i32([2,0]),'INT32',None)])
add('f_gather_row','GATHER','GatherOptions',{"axis":1},outs=[[2,5,3]],consts=[([],i32([2]),'INT32',None)])
add('f_argmax','ARG_MAX','ArgMaxOptions',{"output_type":"INT32"},outs=[([2,4,5],'INT32',None)],consts=[([1],i32([3]),'INT32',None)])
add('f_reshape','RESHAPE','ReshapeOptions',{"new_shape":[2,20,3]},outs=[[2,20,3]],consts=[([3],i32([2,20,3]),'INT32',None)])
add('q_quantize','QUANTIZE',outs=[(X,'INT8',{"scale":[0.01],"zero_point":[0]})])
add('f_tile','TILE',outs=[[2,4,10,3]],consts=[([4],i32([1,1,2,1]),'INT32',None)])
add('f_pack','PACK','PackOptions',{"values_count":2,"axis":3},ins=[[2,7,4],[2,7,4]],outs=[[2,7,4,2]])
add('f_bmm','BATCH_MATMUL','BatchMatMulOptions',{},ins=[[2,4,5,3]],outs=[[2,4,5,2]],consts=[([3,2],f32(np.linspace(-1,1,6)),'FLOAT32',None)])
add('f_tconv','TRANSPOSE_CONV','TransposeConvOptions',{"padding":"VALID","stride_w":1,"stride_h":1},outs=[[2,6,7,2]],consts=[([4],i32([2,6,7,2]),'INT32',None),([2,3,3,3],f32(np.linspace(-1,1,54)),'FLOAT32',None)])
first = list(cases)
cases.clear()

for c in ['EQUAL','NOT_EQUAL','GREATER','GREATER_EQUAL','LESS','LESS_EQUAL']:
    add('f_'+c.lower(),c,ins=[X,X],outs=[(X,'BOOL',None)])
add('f_select','SELECT_V2',ins=[X,X],outs=[X],consts=[])
add('f_split_h','SPLIT','SplitOptions',{"num_splits":2},ins=[[2,4,5,3]],outs=[[2,2,5,3],[2,2,5,3]],consts=[([],i32([1]),'INT32',None)])
add('f_split_v','SPLIT_V','SplitVOptions',{"num_splits":2},ins=[[2,4,5,3]],outs=[[2,4,5,1],[2,4,5,2]],consts=[([2],i32([1,2]),'INT32',None),([],i32([3]),'INT32',None)])
add('f_unpack','UNPACK','UnpackOptions',{"num":4,"axis":1},ins=[[2,4,5,3]],outs=[[2,5,3]]*4)
add('f_squeeze','SQUEEZE','SqueezeOptions',{"squeeze_dims":[1]},ins=[[2,1,5,3]],outs=[[2,5,3]])
add('f_expand','EXPAND_DIMS',ins=[[2,5,3]],outs=[[2,1,5,3]],consts=[([],i32([1]),'INT32',None)])
add('f_padv2','PADV2',outs=[[2,6,7,3]],consts=[([4,2],i32([0,0,1,1,1,1,0,0]),'INT32',None),([],f32([0.5]),'FLOAT32',None)])
add('f_zeros','ZEROS_LIKE')
add('f_b2s','BATCH_TO_SPACE_ND',ins=[[4,2,3,3]],outs=[[1,4,6,3]],consts=[([2],i32([2,2]),'INT32',None),([2,2],i32([0,0,0,0]),'INT32',None)])
add('f_s2b','SPACE_TO_BATCH_ND',ins=[[2,4,6,3]],outs=[[8,2,3,3]],consts=[([2],i32([2,2]),'INT32',None),([2,2],i32([0,0,0,0]),'INT32',None)])
add('f_topk','TOPK_V2',outs=[[2,4,5,2],([2,4,5,2],'INT32',None)],consts=[([],i32([2]),'INT32',None)])
add('f_bcast','BROADCAST_TO',ins=[[2,4,1,3]],outs=[[2,4,5,3]],consts=[([4],i32([2,4,5,3]),'INT32',None)])
add('f_gather_nd','GATHER_ND',outs=[[2,2,5,3]],consts=[([2,2,2],i32([0,1, 0,2, 1,0, 1,3]),'INT32',None)])
# one coordinate a tuple over 2-D data: the first axis is indexed, at a batch of 2 and of 1
add('f_gather_nd_rows','GATHER_ND',ins=[[2,4]],outs=[[2,4]],consts=[([2,1],i32([0,0]),'INT32',None)],sides='none')
add('f_gather_nd_rows_b1','GATHER_ND',ins=[[1,4]],outs=[[2,4]],consts=[([2,1],i32([0,0]),'INT32',None)],sides='none')
add('f_gather_b','GATHER','GatherOptions',{"axis":1},outs=[[2,2,5,3]],consts=[([2],i32([3,1]),'INT32',None)])
add('f_dequant','DEQUANTIZE',xtype='INT8',outs=[(X,'FLOAT32',None)])
qw=([4,3,3,3],np.arange(108).astype(np.int8)%7-3,'INT8',{"scale":[0.02],"zero_point":[0]}); qb=([4],i32([1,-2,3,0]),'INT32',{"scale":[0.001],"zero_point":[0]})
add('q_conv','CONV_2D','Conv2DOptions',{"padding":"SAME","stride_w":1,"stride_h":1},outs=[[2,4,5,4]],consts=[qw,qb],xtype='INT8',tol=0)
qfw=([6,3],(np.arange(18)%5-2).astype(np.int8),'INT8',{"scale":[0.02],"zero_point":[0]}); qfb=([6],i32([1,2,3,4,5,6]),'INT32',{"scale":[0.001],"zero_point":[0]})
add('q_fc_keep','FULLY_CONNECTED','FullyConnectedOptions',{"keep_num_dims":True},outs=[[2,4,5,6]],consts=[qfw,qfb],xtype='INT8',tol=0)
add('q_sslice','STRIDED_SLICE','StridedSliceOptions',{},outs=[([2,2,3,3],'INT8',{"scale":[0.05],"zero_point":[-3]})],consts=[([4],i32([0,1,0,0]),'INT32',None),([4],i32([2,4,5,3]),'INT32',None),([4],i32([1,2,2,1]),'INT32',None)],xtype='INT8',tol=0)
add('q_softmax','SOFTMAX','SoftmaxOptions',{"beta":1.0},outs=[(X,'INT8',{"scale":[1/256],"zero_point":[-128]})],xtype='INT8',tol=0)
add('q_concat','CONCATENATION','ConcatenationOptions',{"axis":3},ins=[X,X],outs=[([2,4,5,6],'INT8',{"scale":[0.05],"zero_point":[-3]})],xtype='INT8',tol=0)
add('q_mean','MEAN','ReducerOptions',{"keep_dims":True},outs=[[2,1,1,3]],consts=[([2],i32([1,2]),'INT32',None)],xtype='INT8',tol=0)
add('q_pad','PAD',outs=[([2,6,7,3],'INT8',{"scale":[0.05],"zero_point":[-3]})],consts=[([4,2],i32([0,0,1,1,1,1,0,0]),'INT32',None)],xtype='INT8',tol=0)
add('q_resize','RESIZE_NEAREST_NEIGHBOR','ResizeNearestNeighborOptions',{},outs=[([2,8,10,3],'INT8',{"scale":[0.05],"zero_point":[-3]})],consts=[([2],i32([8,10]),'INT32',None)],xtype='INT8',tol=0)
add('f_reshape4','RESHAPE','ReshapeOptions',{"new_shape":[2,5,4,3]},outs=[[2,5,4,3]],consts=[([4],i32([2,5,4,3]),'INT32',None)])
add('f_l2pool','L2_NORMALIZATION','L2NormOptions',{},ins=[[2,7,4]],outs=[[2,7,4]])
add('f_logical_not','LOGICAL_NOT')
more = list(cases)

def one(c):
    name, op, ot, o, ins, outs, consts, xtype, tol, sides, ver = c
    m = fix(model(name, op, ot, o, ins, outs, consts, xtype, ver=ver))
    if op == 'TRANSPOSE_CONV': m['subgraphs'][0]['operators'][0]['inputs'] = [1, 2, 0]
    try: r = run_case(name, m, ins, outs, xtype, sides, tol)
    except Exception as e: r = 'PY ' + repr(e)[:200]
    return f'{name:22s} ' + r.replace('\n', ' ')[:300]

if __name__ == '__main__':
    args = sys.argv[2:]
    table = more if '--more' in args else first
    sel = [a for a in args if a != '--more']
    with ThreadPoolExecutor(2) as ex:
        for line in ex.map(one, [c for c in table if not sel or c[0] in sel]): print(line, flush=True)
    shutil.rmtree(W, ignore_errors=True)
