#!/usr/bin/python3
"""Hand cases of keras_random_graphs.py --wide: its torch references of the recurrent layers
(GRU reset before / after, SimpleRNN, LSTM, go_backwards, hard_sigmoid of Keras 2 and 3),
ConvLSTM2D, Attention, AdditiveAttention and MultiHeadAttention against the numpy formulas of the
fixture scripts, and of Conv1DTranspose (output_padding, dilation) against a numpy scatter. Prints
the largest difference of each case.

    /usr/bin/python3 tools/survey/keras_wide_hand_check.py
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "fixtures", "keras"))
import keras_random_graphs as K, keras_wide_layers as W
import make_gru_rnn_models as G, make_conv_lstm_models as C, make_attention_models as A, make_wrapper_models as WR
r = np.random.default_rng(3)
t = K.t
worst = {}
def chk(name, a, b):
    a = np.asarray(a, np.float64); b = np.asarray(b, np.float64)
    assert a.shape == b.shape, (name, a.shape, b.shape)
    worst[name] = float(np.abs(a - b).max())
x = r.standard_normal((1, 6, 3))
for cell in ("GRU", "SimpleRNN"):
  for after in (True, False):
    for back in (False, True):
      for rec in ("sigmoid", "hard_sigmoid"):
        for k3 in (False, True):
          u = 4; n = W.GATES[cell] * u
          kern, rk = r.standard_normal((3, n)), r.standard_normal((u, n))
          b = r.standard_normal((2, n) if cell == "GRU" and after else (n,))
          c = dict(cell=cell, reset_after=after, backwards=back, rec=rec, keras3=k3, act="tanh", seq=True)
          ref = G.numpy_forward(c, x, kern, rk, b, u)
          cfg = dict(units=u, activation="tanh", recurrent_activation=rec, use_bias=True, return_sequences=True,
                     return_state=True, go_backwards=back, reset_after=after)
          y = K.run_layer(cell, cfg, [kern, rk, b], [t(x)], k3)
          chk("%s after=%s back=%s %s k3=%s" % (cell, after, back, rec, k3), y[0][0].numpy(), np.array(ref[0]).reshape(6, u))
for back in (False, True):
    u = 3
    kern, rk, b = r.standard_normal((3, 4*u)), r.standard_normal((u, 4*u)), r.standard_normal(4*u)
    act = lambda v: np.tanh(v); rec = lambda v: 1/(1+np.exp(-v))
    ys = WR.recurrent_run("LSTM", x, kern, rk, b, u, act, rec, back)
    cfg = dict(units=u, activation="tanh", recurrent_activation="sigmoid", use_bias=True, return_sequences=True,
               return_state=False, go_backwards=back)
    y = K.run_layer("LSTM", cfg, [kern, rk, b], [t(x)])
    chk("LSTM back=%s" % back, (y[0].flip(0) if back else y[0]).numpy(), ys[1])
# ConvLSTM2D
xs = r.standard_normal((1, 3, 5, 4, 2))
for pad in ("same", "valid"):
  for st in (1, 2):
    f = 3
    kern, rk, b = r.standard_normal((3, 3, 2, 4*f))*.4, r.standard_normal((3, 3, f, 4*f))*.4, r.standard_normal(4*f)
    c = dict(rank=2, filters=f, padding=pad, strides=(st, st), rec="hard_sigmoid", act="tanh")
    ref = C.numpy_conv_lstm(c, xs[0], kern, rk, b)[0]
    cfg = dict(filters=f, kernel_size=[3, 3], strides=[st, st], padding=pad, activation="tanh", recurrent_activation="hard_sigmoid",
               use_bias=True, return_sequences=True, go_backwards=False)
    chk("ConvLSTM2D %s s%d" % (pad, st), K.run_layer("ConvLSTM2D", cfg, [kern, rk, b], [t(xs)])[0].numpy(), ref)
# Attention, AdditiveAttention, MHA
q, v, k = r.standard_normal((1, 4, 3)), r.standard_normal((1, 5, 3)), r.standard_normal((1, 5, 3))
chk("Attention scale", K.run_layer("Attention", {"use_scale": True}, [np.array(1.7)], [t(q), t(v), t(k)])[0].numpy(),
    A.attention_ref(q[0], v[0], k[0], "dot", 1.7, None, None, None, False)[0])
sc = r.standard_normal(3)
e = np.tanh(q[0][:, None] + k[0][None]); s = (e * sc).sum(-1); p = np.exp(s) / np.exp(s).sum(-1, keepdims=True)
chk("AdditiveAttention", K.run_layer("AdditiveAttention", {"use_scale": True}, [sc], [t(q), t(v), t(k)])[0].numpy(), p @ v[0])
ws = [r.standard_normal(s) for s in [(3, 2, 4), (2, 4), (3, 2, 4), (2, 4), (3, 2, 5), (2, 5), (2, 5, 3), (3,)]]
chk("MHA", K.run_layer("MultiHeadAttention", {"key_dim": 4, "use_bias": True}, ws, [t(q), t(v), t(k)])[0].numpy(),
    A.mha_ref(q[0], v[0], k[0], ws, 2, 4, 5, None, False)[0])
# Conv transpose with output_padding: length against Keras' formula
for n, kk, s, d, pad, op in [(5, 3, 2, 1, "same", 1), (5, 3, 2, 1, "valid", 1), (4, 2, 3, 1, "same", 2), (5, 3, 1, 2, "same", None),
                             (5, 3, 1, 2, "valid", None), (4, 4, 2, 1, "same", 0)]:
    xx = r.standard_normal((1, n, 2)); wk = r.standard_normal((kk, 3, 2))
    cfg = dict(kernel_size=[kk], strides=[s], dilation_rate=[d], padding=pad, output_padding=[op] if op is not None else None,
               use_bias=False, activation="linear")
    y = K.run_layer("Conv1DTranspose", cfg, [wk], [t(xx)])[0].numpy()
    # numpy scatter: out[i*s + j*d - pad_before] += x[i] @ w[j]^T
    ke = (kk - 1) * d + 1
    L = W.transposed_length(n, kk, s, d, pad, op)
    full = (n - 1) * s + ke
    before = max(full - L, 0) // 2 if pad == "same" else 0
    ref = np.zeros((L, 3))
    for i in range(n):
        for j in range(kk):
            o = i * s + j * d - before
            if 0 <= o < L:
                ref[o] += wk[j] @ xx[0, i]
    chk("Conv1DT n%d k%d s%d d%d %s op%s" % (n, kk, s, d, pad, op), y, ref)
for kname, w in worst.items():
    print("%-45s %.2e" % (kname, w))
print("max", max(worst.values()))
sys.exit(0 if max(worst.values()) < 1e-6 else 1)
