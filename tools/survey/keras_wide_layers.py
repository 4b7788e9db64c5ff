"""The layers keras_random_graphs.py draws with --wide: recurrent layers (SimpleRNN, LSTM, GRU,
Bidirectional, ConvLSTM2D), transposed convolutions with output_padding and dilation, Embedding,
Attention / AdditiveAttention / MultiHeadAttention and TimeDistributed, each with its torch
reference after Keras' documented semantics:

- LSTM: z = x W + h U + b split i, f, c, o; c = f c + i act(zc); h = o act(c).
- GRU: z, r, h along the weights' last axis; reset_after: hh = act(x Wh + bh + r (h Uh + rbh))
  (bias (2, 3 units)), otherwise hh = act(x Wh + bh + (r h) Uh); h = z h + (1 - z) hh.
- SimpleRNN: h = act(x W + h U + b).
- go_backwards runs the steps from the last; the sequence comes in that order. return_state adds
  the last h (and an LSTM's last c) as further outputs.
- Bidirectional: the backward layer is the forward one with go_backwards flipped; its sequence is
  turned back to time order before the merge (concat, sum, mul, ave, or None: two outputs).
- ConvLSTM2D: the LSTM gates, the input convolved with the layer's padding / strides, the state
  with SAME padding and stride 1.
- Conv transpose: the full scatter of length (n - 1) s + d (k - 1) + 1 cropped to Keras' length
  ((n - 1) s + k' - 2 pad + output_padding, pad k' // 2 for same, 0 for valid; without
  output_padding n s for same, n s + max(k' - s, 0) for valid), SAME's crop start half the excess.
- Attention: softmax(q k^T (times scale)) v; AdditiveAttention: softmax(sum(scale tanh(q + k))) v.
- MultiHeadAttention: per head softmax((q Wq + bq) / sqrt(key_dim) . (k Wk + bk)) (v Wv + bv),
  then the output projection over heads and values.
"""
import math

import torch
import torch.nn.functional as F

RECURRENT = ("SimpleRNN", "LSTM", "GRU")
GATES = {"SimpleRNN": 1, "LSTM": 4, "GRU": 3}


def recurrent(cls, cfg, w, x, act, t):
    """A SimpleRNN / LSTM / GRU on x (B, T, F): the output, or [output, h(, c)] with return_state."""
    units = cfg["units"]
    f = lambda v: act(v, cfg["activation"])
    rec = lambda v: act(v, cfg.get("recurrent_activation", "sigmoid"))
    kernel, rkernel = t(w[0]), t(w[1])
    bias = t(w[2]) if cfg["use_bias"] else None
    h = x.new_zeros(x.shape[0], units)
    c = x.new_zeros(x.shape[0], units)
    steps = range(x.shape[1] - 1, -1, -1) if cfg.get("go_backwards") else range(x.shape[1])
    seq = []
    for s in steps:
        xt = x[:, s]
        if cls == "SimpleRNN":
            h = f(xt @ kernel + h @ rkernel + (bias if bias is not None else 0))
        elif cls == "LSTM":
            z = xt @ kernel + h @ rkernel + (bias if bias is not None else 0)
            zi, zf, zc, zo = z.split(units, -1)
            c = rec(zf) * c + rec(zi) * f(zc)
            h = rec(zo) * f(c)
        else:
            after = cfg.get("reset_after", True)
            b_in = b_rec = 0
            if bias is not None:
                b_in, b_rec = (bias[0], bias[1]) if after else (bias, 0)
            xz, xr, xh = (xt @ kernel + b_in).split(units, -1)
            uz, ur, uh = rkernel.split(units, -1)
            if after:
                iz, ir, ih = (h @ rkernel + b_rec).split(units, -1)
                z, r = rec(xz + iz), rec(xr + ir)
                hh = f(xh + r * ih)
            else:
                z, r = rec(xz + h @ uz), rec(xr + h @ ur)
                hh = f(xh + (r * h) @ uh)
            h = z * h + (1 - z) * hh
        seq.append(h)
    y = torch.stack(seq, 1) if cfg["return_sequences"] else h
    if not cfg.get("return_state"):
        return y
    return [y, h, c] if cls == "LSTM" else [y, h]


def bidirectional(cfg, w, x, act, t):
    inner = cfg["layer"]
    cls, icfg = inner["class_name"], dict(inner["config"], return_state=False)
    half = len(w) // 2
    yf = recurrent(cls, icfg, w[:half], x, act, t)
    yb = recurrent(cls, dict(icfg, go_backwards=not icfg.get("go_backwards", False)), w[half:], x, act, t)
    if icfg["return_sequences"]:
        yb = yb.flip(1)
    mode = cfg["merge_mode"]
    if mode is None:
        return [yf, yb]
    return {"concat": lambda: torch.cat([yf, yb], -1), "sum": lambda: yf + yb, "mul": lambda: yf * yb,
            "ave": lambda: (yf + yb) / 2}[mode]()


def same_conv2d(x, k, padding, strides, pads_of):
    """x (B, C, H, W), k torch (out, in, kh, kw)."""
    if padding == "same":
        x = F.pad(x, [p for pair in reversed(pads_of(x.shape[2:], k.shape[2:], strides)) for p in pair])
    return F.conv2d(x, k, stride=strides)


def conv_lstm2d(cfg, w, x, act, t, pads_of):
    """x (B, T, H, W, C) channels last."""
    filters = cfg["filters"]
    f = lambda v: act(v, cfg["activation"])
    rec = lambda v: act(v, cfg["recurrent_activation"])
    kernel = t(w[0]).permute(3, 2, 0, 1)  # (kh, kw, in, 4f) -> (4f, in, kh, kw)
    rkernel = t(w[1]).permute(3, 2, 0, 1)
    bias = t(w[2]).reshape(1, -1, 1, 1) if cfg["use_bias"] else 0
    steps = range(x.shape[1] - 1, -1, -1) if cfg.get("go_backwards") else range(x.shape[1])
    h = c = None
    seq = []
    for s in steps:
        zx = same_conv2d(x[:, s].movedim(-1, 1), kernel, cfg["padding"], cfg["strides"], pads_of) + bias
        if h is None:
            h = c = zx.new_zeros(zx.shape[0], filters, *zx.shape[2:])
        z = zx + same_conv2d(h, rkernel, "same", [1, 1], pads_of)
        zi, zf, zc, zo = z.split(filters, 1)
        c = rec(zf) * c + rec(zi) * f(zc)
        h = rec(zo) * f(c)
        seq.append(h.movedim(1, -1))
    return torch.stack(seq, 1) if cfg["return_sequences"] else seq[-1]


def transposed_length(n, k, s, d, padding, output_padding):
    k = (k - 1) * d + 1
    if output_padding is None:
        return n * s if padding == "same" else n * s + max(k - s, 0)
    pad = k // 2 if padding == "same" else 0
    return (n - 1) * s + k - 2 * pad + output_padding


def conv_transpose(x, cfg, w, t):
    """Keras' transposed convolution of channels-first x."""
    kernel, strides = cfg["kernel_size"], cfg["strides"]
    dil = cfg.get("dilation_rate") or [1] * len(kernel)
    outpad = cfg.get("output_padding") or [None] * len(kernel)
    weight = t(w[0])  # (k..., out, in) -> (in, out, k...)
    r = weight.dim() - 2
    weight = weight.permute(r + 1, r, *range(r))
    fn = F.conv_transpose1d if x.dim() == 3 else F.conv_transpose2d
    full = fn(x, weight, None, stride=strides, dilation=dil)
    for i, n in enumerate(x.shape[2:]):
        axis = 2 + i
        out = transposed_length(n, kernel[i], strides[i], dil[i], cfg["padding"], outpad[i])
        have = full.shape[axis]
        begin = max(have - out, 0) // 2 if cfg["padding"] == "same" else 0
        if begin + out > have:  # rows no window reaches: zeros, the bias is added below
            full = F.pad(full, [0, 0] * (full.dim() - 1 - axis) + [0, begin + out - have])
        full = full.narrow(axis, begin, out)
    return full + t(w[1]).reshape(1, -1, *[1] * r) if cfg["use_bias"] else full


def attention(cls, cfg, w, xs, t):
    q, v = xs[0], xs[1]
    k = xs[2] if len(xs) > 2 else v
    if cls == "Attention":
        s = q @ k.transpose(1, 2)
        if cfg.get("use_scale"):
            s = s * t(w[0])
    else:
        e = torch.tanh(q.unsqueeze(2) + k.unsqueeze(1))
        s = (e * t(w[0]) if cfg.get("use_scale") else e).sum(-1)
    return torch.softmax(s, -1) @ v


def multi_head_attention(cfg, w, xs, t):
    q, v = xs[0], xs[1]
    k = xs[2] if len(xs) > 2 else v
    if cfg["use_bias"]:
        wq, bq, wk, bk, wv, bv, wo, bo = (t(a) for a in w)
    else:
        wq, wk, wv, wo = (t(a) for a in w)
        bq = bk = bv = bo = 0
    qh = (torch.einsum("btd,dnh->btnh", q, wq) + bq) / math.sqrt(cfg["key_dim"])
    kh = torch.einsum("bsd,dnh->bsnh", k, wk) + bk
    vh = torch.einsum("bsd,dnh->bsnh", v, wv) + bv
    p = torch.softmax(torch.einsum("bsnh,btnh->bnts", kh, qh), -1)
    o = torch.einsum("bnts,bsnh->btnh", p, vh)
    return torch.einsum("btnh,nho->bto", o, wo) + bo


def embedding(w, x, t):
    return t(w[0])[x.long()]
