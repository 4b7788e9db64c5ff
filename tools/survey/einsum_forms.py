#!/usr/bin/python3
"""Einsum equations real models write (attention's products, a projection by a kernel given at
run time, matrix products, transposes, diagonals, inner and outer products, matrix by vector,
sequence-first operands (a query or memory of one step), Transformer-XL and XLNet's relative
terms (an embedding without the batch), multi-query attention, broadcast
element-wise products, a batch broadcast from a computed operand, weights shared by two products),
each as one ONNX node over run-time operands, a constant second and first operand,
and QDQ int8 and uint8 (run-time and constant codes), at a batch of one and above one: `corvane
validate --mode host` on each (validate's own comparison with ONNX Runtime); prints one row per
model and the count that validates.

    /usr/bin/python3 tools/survey/einsum_forms.py CORVANE [NAME ...]
"""
import os, sys, tempfile
from validate_rows import report

import numpy as np
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "fixtures", "onnx"))
from onnx_fixture_util import save  # noqa: E402

CV = os.path.abspath(sys.argv[1])
ONLY = set(sys.argv[2:])
W = tempfile.mkdtemp(prefix="einsum_forms_")
f = TensorProto.FLOAT
N = helper.make_node
rng = np.random.default_rng(1)
models = []


def vi(n, s):
    return helper.make_tensor_value_info(n, f, s)


def out_shape(eq, shapes):
    return np.einsum(eq, *[np.zeros(s, np.float32) for s in shapes]).shape


def plain(name, eq, shapes, const=None):
    names = ["a", "b"][:len(shapes)]
    inputs, inits = [], []
    for i, (n, s) in enumerate(zip(names, shapes)):
        if const == i:
            inits.append(numpy_helper.from_array(rng.standard_normal(s).astype(np.float32), n))
        else:
            inputs.append(vi(n, s))
    save(W, name, [N("Einsum", names, ["y"], name="ein", equation=eq)], inputs, [vi("y", out_shape(eq, shapes))], inits)
    models.append(name)


def qdq(name, eq, shapes, u8=False, const=None):
    t = np.uint8 if u8 else np.int8
    z = [10, 128, 128] if u8 else [0, 3, -2]
    inits = [numpy_helper.from_array(np.array(v, dtype=np.float32), n) for n, v in (("s0", .05), ("s1", .04), ("sy", .0373))]
    inits += [numpy_helper.from_array(np.array(v, dtype=t), n) for n, v in zip(("z0", "z1", "zy"), z)]
    nodes, inputs, ops = [], [], []
    for i, s in enumerate(shapes):
        n = "ab"[i]
        if const == i:
            lo, hi = (0, 255) if u8 else (-100, 100)
            inits.append(numpy_helper.from_array(rng.integers(lo, hi, s).astype(t), n + "q"))
        else:
            inputs.append(vi(n, s))
            nodes.append(N("QuantizeLinear", [n, "s%d" % i, "z%d" % i], [n + "q"]))
        nodes.append(N("DequantizeLinear", [n + "q", "s%d" % i, "z%d" % i], [n + "d"]))
        ops.append(n + "d")
    nodes += [N("Einsum", ops, ["p"], name="ein", equation=eq), N("QuantizeLinear", ["p", "sy", "zy"], ["pq"]),
              N("DequantizeLinear", ["pq", "sy", "zy"], ["y"])]
    save(W, name, nodes, inputs, [vi("y", out_shape(eq, shapes))], inits)
    models.append(name)


for name, eq, shapes in [
        ("att_scores", "bhid,bhjd->bhij", [(1, 4, 10, 6), (1, 4, 12, 6)]),
        ("att_ctx", "bhij,bhjd->bhid", [(1, 4, 10, 12), (1, 4, 12, 6)]),
        ("bid_jd", "bid,jd->bij", [(1, 10, 6), (12, 6)]),
        ("ij_jk", "ij,jk->ik", [(5, 3), (3, 4)]),
        ("ij_kj", "ij,kj->ik", [(5, 3), (4, 3)]),
        ("bij_bjk", "bij,bjk->bik", [(1, 3, 4), (1, 4, 5)]),
        ("i_i", "i,i->", [(5,), (5,)]),
        ("bi_bi_b", "bi,bi->b", [(1, 5), (1, 5)]),
        ("outer_i_j", "i,j->ij", [(4,), (5,)]),
        ("outer_bi_bj", "bi,bj->bij", [(1, 4), (1, 5)]),
        ("outer_bi_bj_t", "bi,bj->bji", [(1, 4), (1, 5)]),
        ("ij_j_i", "ij,j->i", [(4, 6), (6,)]),
        ("i_ij_j", "i,ij->j", [(4,), (4, 6)]),
        ("ij_ji", "ij,ji->", [(5, 3), (3, 5)]),
        ("sbh_hk_bsk", "sbh,hk->bsk", [(10, 1, 6), (6, 12)]),
        ("mqa_scores", "bhid,bhjd->bhij", [(1, 4, 10, 6), (1, 1, 12, 6)]),
        ("bcast_bi_bi_b", "bi,bi->b", [(3, 5), (1, 5)])]:
    plain(name, eq, shapes)
    for k in (0, 1):
        plain("%s_c%d" % (name, k), eq, shapes, const=k)
        qdq("%s_qc%d" % (name, k), eq, shapes, const=k)
    qdq(name + "_q", eq, shapes)
    qdq(name + "_u", eq, shapes, u8=True)
for name, eq, shapes in [("bij_bji", "bij->bji", [(1, 4, 5)]), ("ii_i", "ii->i", [(4, 4)]),
                         ("bij_bji_b2", "bij->bji", [(2, 4, 5)])]:
    plain(name, eq, shapes)
for name, eq, shapes in [
        ("att_scores_b2", "bhid,bhjd->bhij", [(2, 4, 10, 6), (2, 4, 12, 6)]),
        ("att_ctx_b2", "bhij,bhjd->bhid", [(2, 4, 10, 12), (2, 4, 12, 6)]),
        ("bid_jd_b2", "bid,jd->bij", [(2, 10, 6), (12, 6)]),
        ("bi_bi_b_b3", "bi,bi->b", [(3, 5), (3, 5)]),
        ("outer_bi_bj_b3", "bi,bj->bij", [(3, 4), (3, 5)]),
        ("bij_bjk_b5", "bij,bjk->bik", [(5, 2, 3), (5, 3, 4)]),
        ("moved_hqbk_h1", "bhqd,bhkd->hqbk", [(2, 1, 10, 6), (2, 1, 12, 6)]),
        ("bqhd_bkhd_bhqk_b2", "bqhd,bkhd->bhqk", [(2, 10, 4, 6), (2, 12, 4, 6)]),
        ("bnqk_bnkd_bnqd_b4", "bnqk,bnkd->bnqd", [(4, 4, 10, 12), (4, 4, 12, 6)]),
        ("bij_bjk_b3", "bij,bjk->bik", [(3, 2, 3), (3, 3, 4)]),
        # Sequence first: a query of one step, a memory of one, both of one.
        ("seq_first_q1", "ibnd,jbnd->bnij", [(1, 2, 4, 6), (12, 2, 4, 6)]),
        ("seq_first_m1", "ijbn,jbnd->ibnd", [(10, 1, 2, 4), (1, 2, 4, 6)]),
        ("seq_first_ijbn_1", "ibnd,jbnd->ijbn", [(1, 2, 4, 6), (1, 2, 4, 6)]),
        ("qbd_kbd_bqk_q1", "qbd,kbd->bqk", [(1, 2, 6), (12, 2, 6)]),
        # Transformer-XL's scores at a query of one step (or a memory of one) over a batch above
        # one, the output led by the query; its attention vector at a query of one step.
        ("txl_ijbn_q1_b2", "ibnd,jbnd->ijbn", [(1, 2, 4, 6), (12, 2, 4, 6)]),
        ("txl_ijbn_m1_b2", "ibnd,jbnd->ijbn", [(10, 2, 4, 6), (1, 2, 4, 6)]),
        ("txl_ijbn_q1_b1", "ibnd,jbnd->ijbn", [(1, 1, 4, 6), (12, 1, 4, 6)]),
        ("txl_ibnd_q1_b2", "ijbn,jbnd->ibnd", [(1, 12, 2, 4), (12, 2, 4, 6)]),
        ("qbd_kbd_qkb_q1", "qbd,kbd->qkb", [(1, 2, 6), (12, 2, 6)]),
        # Transformer-XL's relative position term and XLNet's segment term: an embedding without
        # the batch, at a query of one step and of more.
        ("txl_bd_q1_b2", "ibnd,jnd->ijbn", [(1, 2, 4, 6), (12, 4, 6)]),
        ("txl_bd_q3_b2", "ibnd,jnd->ijbn", [(3, 2, 4, 6), (12, 4, 6)]),
        ("txl_bd_q3_b1", "ibnd,jnd->ijbn", [(3, 1, 4, 6), (12, 4, 6)]),
        ("xl_seg_q1_b2", "ibnd,snd->ibns", [(1, 2, 4, 6), (2, 4, 6)]),
        ("xl_seg_q4_b2", "ibnd,snd->ibns", [(4, 2, 4, 6), (2, 4, 6)])]:
    plain(name, eq, shapes)
    plain(name + "_c1", eq, shapes, const=1)
    qdq(name + "_q", eq, shapes)
    qdq(name + "_qc1", eq, shapes, const=1)
# A batch broadcast from an operand computed by a layer (a Relu, no shape stated behind it).
for name, eq, shapes, k in (("relu_bcast_bi_bi_b", "bi,bi->b", [(3, 5), (1, 5)], 0),
                            ("relu_bcast_first_bi_bi_b", "bi,bi->b", [(1, 5), (3, 5)], 1),
                            ("relu_bcast_bij_bjk_bik", "bij,bjk->bik", [(1, 4, 5), (3, 5, 6)], 1)):
    ops = ["a", "b"]
    ops[k] += "r"
    save(W, name, [N("Relu", ["ab"[k]], [ops[k]]), N("Einsum", ops, ["y"], name="ein", equation=eq)],
         [vi("a", shapes[0]), vi("b", shapes[1])], [vi("y", out_shape(eq, shapes))])
    models.append(name)
# A key and a kernel read by two products.
for name, eq, k in (("shared_key", "bqd,bkd->bqk", (1, 12, 6)), ("shared_kernel", "bqd,kd->bqk", (12, 6))):
    save(W, name, [N("Einsum", ["a", "w"], ["y"], name="e1", equation=eq), N("Einsum", ["c", "w"], ["z"], name="e2", equation=eq)],
         [vi("a", (1, 10, 6)), vi("c", (1, 8, 6))], [vi("y", (1, 10, 12)), vi("z", (1, 8, 12))],
         [numpy_helper.from_array(rng.standard_normal(k).astype(np.float32), "w")])
    models.append(name)


report(CV, W, models, ONLY, 24)
