#!/usr/bin/python3
"""Writes two ONNX QDQ int8 multilayer perceptrons (Gemm 256 -> 128 -> 64 -> 10, Relu between,
int32 bias codes) into OUT_DIR, a measure of the dense kernels on a board:
- mlp_tensor.onnx: one weight scale a layer;
- mlp_channel.onnx: a weight scale per output unit.

    /usr/bin/python3 tools/bench/int8_mlp_qdq_models.py OUT_DIR
    corvane validate -m OUT_DIR/mlp_tensor.onnx --target pelmof4 --mode target
      (the report's "instructions per inference (qemu ...)" line)
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
N=helper.make_node; T=numpy_helper.from_array
rng=np.random.default_rng(3)
def mlp(name, per_channel):
    dims=[256,128,64,10]
    s_act=[np.float32(0.05), np.float32(0.08), np.float32(0.1), np.float32(0.2)]
    nodes=[N("QuantizeLinear",["x","s0","z0"],["q0"]),N("DequantizeLinear",["q0","s0","z0"],["d0"])]
    inits=[T(s_act[0],"s0"),T(np.int8(-5),"z0")]
    prev="d0"
    for l in range(3):
        k,u=dims[l],dims[l+1]
        w=rng.integers(-127,128,(u,k)).astype(np.int8)
        ws=(rng.uniform(0.002,0.006,u) if per_channel else np.array([0.004])).astype(np.float32)
        b=rng.integers(-2000,2000,u).astype(np.int32)
        bs=(s_act[l]*ws).astype(np.float32)
        ax={"axis":0} if per_channel else {}
        inits+=[T(w,f"w{l}"),T(ws if per_channel else ws[0],f"ws{l}"),T(np.zeros(u,np.int8) if per_channel else np.int8(0),f"wz{l}"),
                T(b,f"b{l}"),T(bs if per_channel else bs[0],f"bs{l}"),T(np.zeros(u,np.int32) if per_channel else np.int32(0),f"bz{l}"),
                T(s_act[l+1],f"s{l+1}"),T(np.int8(3),f"z{l+1}")]
        nodes+=[N("DequantizeLinear",[f"w{l}",f"ws{l}",f"wz{l}"],[f"wf{l}"],**ax),
                N("DequantizeLinear",[f"b{l}",f"bs{l}",f"bz{l}"],[f"bf{l}"],**ax),
                N("Gemm",[prev,f"wf{l}",f"bf{l}"],[f"g{l}"],transB=1)]
        y=f"g{l}"
        if l<2:
            nodes.append(N("Relu",[y],[f"r{l}"])); y=f"r{l}"
        nodes+=[N("QuantizeLinear",[y,f"s{l+1}",f"z{l+1}"],[f"q{l+1}"]),N("DequantizeLinear",[f"q{l+1}",f"s{l+1}",f"z{l+1}"],["y" if l==2 else f"d{l+1}"])]
        prev=f"d{l+1}"
    g=helper.make_graph(nodes,name,[helper.make_tensor_value_info("x",TensorProto.FLOAT,[1,256])],[helper.make_tensor_value_info("y",TensorProto.FLOAT,[1,10])],inits)
    m=helper.make_model(g,opset_imports=[helper.make_opsetid("",13)]); m.ir_version=8
    onnx.checker.check_model(m); onnx.save(m,f"{sys.argv[1]}/{name}.onnx")
mlp("mlp_tensor",False); mlp("mlp_channel",True)
