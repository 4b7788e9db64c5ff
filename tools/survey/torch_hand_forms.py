#!/usr/bin/python3
"""Hand-written torch modules of forms the random modules do not draw, each exported with
torch.onnx.export at the default settings (eval mode, the batch fixed in the graph) at two or three
opsets and batches of one to three: statistics (std, var, logsumexp, norms, cumsum), pads (reflect,
replicate, circular), ConvTranspose, pools with ceil_mode or without padded counts, activations,
comparisons and Where, one_hot and Embedding of int64 ids, sort / topk / argmax and torch.gather by
computed indices, scatter, attention and window reshapes (Swin, patch merging, heads), RNNs with
given states, CBAM / SE / ConvNeXt / mixer blocks, interpolation of sequences, several outputs; recurrent cells stepped by hand (no state given, or
states as inputs), constants multiplied from the left (a graph's adjacency, a learned query), roll,
flip, normalize, unfold, cdist, local response and power pools, bicubic and area interpolation,
RMS norm / SwiGLU / rotary embedding, an Embedding with padding_idx.

Each model: `corvane validate --mode host` (its comparison with ONNX Runtime on the same inputs).
Rows other than ok are printed (WRONG, REFUSED with its line, FAULT, NOEXPORT: torch's own
refusal), then the counts. SURVEY_JOBS in the environment: models validated at once (2 here by
default); the exports run one at a time (the exporter is not thread-safe).

    /usr/bin/python3 tools/survey/torch_hand_forms.py CORVANE [NAME,NAME...] [--keep DIR]
"""
import argparse, collections, os, shutil, sys, tempfile, warnings
from concurrent.futures import ThreadPoolExecutor

import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from validate_rows import row_kind, run_validate  # noqa: E402

warnings.filterwarnings("ignore")


class L(nn.Module):
    """A module of one function of its inputs and of the modules given by name."""

    def __init__(s, f, **m):
        super().__init__()
        s.f = f
        for k, v in m.items():
            setattr(s, k, v)

    def forward(s, *x):
        return s.f(s, *x)


def img(b, c=4, h=6, w=7):
    return [b, c, h, w]


# (opsets, batches, {name: (module maker, input shapes of a batch; ("int", shape, n) an int64 input below n)})
GROUPS = [
    ((13, 17), (1, 2), {
 "std_last": (lambda: L(lambda m, x: x.std(-1)), lambda b: [[b, 5, 9]]),
 "var_keep": (lambda: L(lambda m, x: x.var(1, keepdim=True) + x), lambda b: [img(b)]),
 "cumsum1": (lambda: L(lambda m, x: torch.cumsum(x, 1)), lambda b: [[b, 6, 5]]),
 "cumsum_last": (lambda: L(lambda m, x: torch.cumsum(x, -1) * 0.5), lambda b: [img(b)]),
 "pad_reflect": (lambda: L(lambda m, x: F.pad(x, (1, 2, 2, 1), mode="reflect")), lambda b: [img(b)]),
 "pad_replicate": (lambda: L(lambda m, x: F.pad(x, (1, 2, 0, 1), mode="replicate")), lambda b: [img(b)]),
 "pad_const_conv": (lambda: L(lambda m, x: m.c(F.pad(x, (1, 0, 2, 0), value=0.5)), c=nn.Conv2d(4, 3, 3)), lambda b: [img(b)]),
 "conv_reflect": (lambda: nn.Conv2d(4, 5, 3, padding=1, padding_mode="reflect"), lambda b: [img(b)]),
 "conv_circular": (lambda: nn.Conv2d(4, 5, 3, padding=1, padding_mode="circular"), lambda b: [img(b)]),
 "max_dim_two": (lambda: L(lambda m, x: torch.max(x, 1)), lambda b: [img(b)]),
 "argmax_out": (lambda: L(lambda m, x: x.argmax(-1)), lambda b: [[b, 5, 9]]),
 "topk": (lambda: L(lambda m, x: torch.topk(x, 3, dim=-1)[0]), lambda b: [[b, 5, 9]]),
 "masked_fill": (lambda: L(lambda m, x: x.masked_fill(x > 0.3, -1.0)), lambda b: [img(b)]),
 "where_leaky": (lambda: L(lambda m, x: torch.where(x > 0, x, 0.1 * x)), lambda b: [img(b)]),
 "clamp_both": (lambda: L(lambda m, x: x.clamp(-0.2, 0.7)), lambda b: [img(b)]),
 "clamp_min": (lambda: L(lambda m, x: x.clamp(min=0.1)), lambda b: [img(b)]),
 "prelu_c": (lambda: L(lambda m, x: m.p(m.c(x)), c=nn.Conv2d(4, 6, 1), p=nn.PReLU(6, 0.2)), lambda b: [img(b)]),
 "prelu_1": (lambda: nn.PReLU(), lambda b: [img(b)]),
 "groupnorm": (lambda: nn.GroupNorm(2, 4), lambda b: [img(b)]),
 "groupnorm_1d": (lambda: nn.GroupNorm(3, 6), lambda b: [[b, 6, 10]]),
 "convT1d": (lambda: nn.ConvTranspose1d(4, 3, 4, stride=2, padding=1), lambda b: [[b, 4, 9]]),
 "convT2d_op": (lambda: nn.ConvTranspose2d(4, 3, 3, stride=2, padding=1, output_padding=1), lambda b: [img(b)]),
 "avg_nopad": (lambda: nn.AvgPool2d(3, 2, 1, count_include_pad=False), lambda b: [img(b)]),
 "avg_ceil": (lambda: nn.AvgPool2d(2, 2, ceil_mode=True), lambda b: [img(b)]),
 "max1d_ceil": (lambda: nn.MaxPool1d(3, 2, ceil_mode=True), lambda b: [[b, 4, 10]]),
 "adapt_max": (lambda: nn.AdaptiveMaxPool2d(1), lambda b: [img(b)]),
 "acts": (lambda: L(lambda m, x: F.hardsigmoid(x) + F.mish(x) + F.softplus(x) + F.elu(x) + F.selu(x) + F.softsign(x)), lambda b: [img(b)]),
 "hardtanh": (lambda: nn.Hardtanh(-2, 2), lambda b: [[b, 5, 9]]),
 "softmax2d": (lambda: nn.Softmax2d(), lambda b: [img(b)]),
 "logsoftmax_c": (lambda: L(lambda m, x: F.log_softmax(x, 1)), lambda b: [img(b)]),
 "pow_rsqrt": (lambda: L(lambda m, x: torch.rsqrt(x * x + 1) + x ** 3), lambda b: [img(b)]),
 "bmm": (lambda: L(lambda m, a, c: torch.bmm(a, c)), lambda b: [[b, 3, 5], [b, 5, 4]]),
 "matmul4d": (lambda: L(lambda m, q, k: torch.softmax(q @ k.transpose(-1, -2) / 2, -1)), lambda b: [[b, 2, 5, 4], [b, 2, 5, 4]]),
 "strided_slice": (lambda: L(lambda m, x: x[:, ::2, 1:-1, ::3]), lambda b: [img(b)]),
 "split_uneven": (lambda: L(lambda m, x: torch.cat([t.relu() * (i + 1) for i, t in enumerate(torch.split(x, [1, 3], 1))], 1)), lambda b: [img(b)]),
 "view5_sum": (lambda: L(lambda m, x: x.view(x.size(0), 2, 2, 6, 7).sum(2)), lambda b: [img(b)]),
 "ln_hw": (lambda: nn.LayerNorm([6, 7]), lambda b: [img(b)]),
 "ln_chlast_conv": (lambda: L(lambda m, x: m.n(x.permute(0, 2, 3, 1)).permute(0, 3, 1, 2), n=nn.LayerNorm(4)), lambda b: [img(b)]),
 "convnext_block": (lambda: L(lambda m, x: x + m.l2(F.gelu(m.l1(m.n(m.d(x).permute(0, 2, 3, 1))))).permute(0, 3, 1, 2),
                              d=nn.Conv2d(4, 4, 7, padding=3, groups=4), n=nn.LayerNorm(4), l1=nn.Linear(4, 16), l2=nn.Linear(16, 4)), lambda b: [img(b, 4, 8, 8)]),
 "logsumexp": (lambda: L(lambda m, x: torch.logsumexp(x, -1)), lambda b: [[b, 5, 9]]),
 "prod": (lambda: L(lambda m, x: torch.prod(x, 1)), lambda b: [[b, 3, 9]]),
 "norm_l2": (lambda: L(lambda m, x: torch.norm(x, p=2, dim=1)), lambda b: [img(b)]),
 "norm_l1": (lambda: L(lambda m, x: torch.norm(x, p=1, dim=-1, keepdim=True)), lambda b: [img(b)]),
 "round_ops": (lambda: L(lambda m, x: torch.floor(x * 3) + torch.ceil(x * 2) + torch.sign(x) + torch.round(x * 4)), lambda b: [img(b)]),
 "fmod": (lambda: L(lambda m, x: torch.fmod(x * 5, 1.5) + torch.remainder(x * 5, 2.0)), lambda b: [img(b)]),
 "erf": (lambda: L(lambda m, x: torch.erf(x * 2)), lambda b: [img(b)]),
 "amax": (lambda: L(lambda m, x: torch.amax(x, dim=(2, 3)) - torch.amin(x, dim=(2, 3))), lambda b: [img(b)]),
 "mean_tokens_linear": (lambda: L(lambda m, x: m.l(x.mean(1)), l=nn.Linear(8, 3)), lambda b: [[b, 10, 8]]),
 "upsample1d": (lambda: nn.Upsample(scale_factor=2, mode="nearest"), lambda b: [[b, 4, 9]]),
 "upsample1d_lin": (lambda: nn.Upsample(scale_factor=2, mode="linear"), lambda b: [[b, 4, 9]]),
 "interp_half": (lambda: L(lambda m, x: F.interpolate(x, scale_factor=0.5, mode="bilinear")), lambda b: [img(b, 4, 8, 8)]),
 "two_in_broadcast": (lambda: L(lambda m, x, y: torch.minimum(x, y) * torch.maximum(x, y)), lambda b: [img(b), [b, 4, 1, 7]]),
 "expand_as": (lambda: L(lambda m, x, y: x.expand_as(y) + y), lambda b: [[b, 4, 1, 1], img(b)]),
 "repeat": (lambda: L(lambda m, x: x.repeat(1, 2, 1, 3)), lambda b: [img(b)]),
 "repeat_interleave": (lambda: L(lambda m, x: x.repeat_interleave(2, dim=1)), lambda b: [img(b)]),
 "gather_idx": (lambda: L(lambda m, x: x[:, [2, 0, 3]]), lambda b: [img(b)]),
 "index_last": (lambda: L(lambda m, x: x[:, -1]), lambda b: [[b, 5, 9]]),
 "chunk3": (lambda: L(lambda m, x: sum(c.sigmoid() for c in x.chunk(3, -1))), lambda b: [[b, 5, 9]]),
 "stack_new": (lambda: L(lambda m, x: torch.stack([x, x * 2, -x], 2)), lambda b: [[b, 5, 9]]),
 "triu_mask": (lambda: L(lambda m, x: (x + torch.triu(torch.full((6, 6), -1e4), 1)).softmax(-1)), lambda b: [[b, 2, 6, 6]]),
 "se_hsig": (lambda: L(lambda m, x: x * F.hardsigmoid(m.b(F.relu(m.a(F.adaptive_avg_pool2d(x, 1))))), a=nn.Conv2d(4, 2, 1), b=nn.Conv2d(2, 4, 1)), lambda b: [img(b)]),
 "gru_bi": (lambda: L(lambda m, x: m.g(x)[0], g=nn.GRU(6, 5, batch_first=True, bidirectional=True)), lambda b: [[b, 7, 6]]),
 "lstm_2layer": (lambda: L(lambda m, x: m.g(x)[0][:, -1], g=nn.LSTM(6, 5, num_layers=2, batch_first=True)), lambda b: [[b, 7, 6]]),
 "rnn_tanh": (lambda: L(lambda m, x: m.g(x)[1], g=nn.RNN(6, 5, batch_first=True)), lambda b: [[b, 7, 6]]),
 "pixel_unshuffle_conv": (lambda: L(lambda m, x: m.c(F.pixel_unshuffle(x, 2)), c=nn.Conv2d(16, 3, 1)), lambda b: [img(b, 4, 6, 8)]),
 "flatten_start2": (lambda: L(lambda m, x: m.l(x.flatten(2).transpose(1, 2)).mean(1), l=nn.Linear(4, 3)), lambda b: [img(b)]),
 "dropout_eval_linear": (lambda: nn.Sequential(nn.Linear(6, 8), nn.Dropout(0.3), nn.ReLU(), nn.Linear(8, 2)), lambda b: [[b, 6]]),
 "linear_3d_nobias": (lambda: nn.Linear(6, 4, bias=False), lambda b: [[b, 3, 5, 6]]),
 "bn1d_seq": (lambda: nn.BatchNorm1d(4), lambda b: [[b, 4, 9]]),
 "conv3x1_1x3": (lambda: nn.Sequential(nn.Conv2d(4, 4, (3, 1), padding=(1, 0)), nn.Conv2d(4, 4, (1, 3), padding=(0, 1), groups=2)), lambda b: [img(b)]),
 "conv_stride_asym": (lambda: nn.Conv2d(4, 3, (3, 2), stride=(2, 1), dilation=(1, 2)), lambda b: [img(b)]),
 "glu": (lambda: nn.GLU(1), lambda b: [img(b)]),
 "celu_silu": (lambda: L(lambda m, x: F.celu(x, 0.5) * F.silu(x)), lambda b: [img(b)]),
 "softmin": (lambda: nn.Softmin(-1), lambda b: [[b, 5, 9]]),
 "squeeze_mid": (lambda: L(lambda m, x: m.l(x.mean((2, 3), keepdim=True).squeeze(-1).squeeze(-1)), l=nn.Linear(4, 2)), lambda b: [img(b)]),
 "abs_neg_recip": (lambda: L(lambda m, x: 1.0 / (x.abs() + 1) - x.neg().exp().log1p()), lambda b: [img(b)]),
 "addmm_t": (lambda: L(lambda m, x: x @ m.w.t() + m.b, w=nn.Parameter(torch.randn(3, 6)), b=nn.Parameter(torch.randn(3))), lambda b: [[b, 6]]),
 "einsum_bhqd": (lambda: L(lambda m, q, k: torch.einsum("bhqd,bhkd->bhqk", q, k)), lambda b: [[b, 2, 5, 4], [b, 2, 6, 4]]),
    }),
    ((11, 13, 17), (1, 2), {
 "swin_window": (lambda: L(lambda m, x: m.l(x.view(x.size(0), 2, 4, 2, 4, 6).permute(0, 1, 3, 2, 4, 5).reshape(-1, 16, 6)).softmax(1), l=nn.Linear(6, 5)), lambda b: [[b, 8, 8, 6]]),
 "swin_unwindow": (lambda: L(lambda m, x: m.l(x).view(-1, 2, 2, 4, 4, 5).permute(0, 1, 3, 2, 4, 5).reshape(-1, 8, 8, 5), l=nn.Linear(6, 5)), lambda b: [[4 * b, 16, 6]]),
 "cbam_spatial": (lambda: L(lambda m, x: x * torch.sigmoid(m.c(torch.cat([x.mean(1, keepdim=True), x.amax(1, keepdim=True)], 1))), c=nn.Conv2d(2, 1, 7, padding=3)), lambda b: [[b, 4, 8, 9]]),
 "cbam_channel": (lambda: L(lambda m, x: x * torch.sigmoid(m.g(x.mean((2, 3))) + m.g(x.amax((2, 3))))[:, :, None, None], g=nn.Sequential(nn.Linear(4, 2), nn.ReLU(), nn.Linear(2, 4))), lambda b: [[b, 4, 8, 9]]),
 "conformer_conv": (lambda: L(lambda m, x: m.n(x + m.c(x.transpose(1, 2)).transpose(1, 2)), c=nn.Conv1d(6, 6, 5, padding=2, groups=6), n=nn.LayerNorm(6)), lambda b: [[b, 11, 6]]),
 "lstm_state_in": (lambda: L(lambda m, x, h, c: m.g(x, (h, c))[0], g=nn.LSTM(4, 5)), lambda b: [[7, b, 4], [1, b, 5], [1, b, 5]]),
 "gru_seqfirst": (lambda: L(lambda m, x: m.g(x)[0].mean(0), g=nn.GRU(4, 5)), lambda b: [[7, b, 4]]),
 "depth_to_space6": (lambda: L(lambda m, x: x.view(x.size(0), 2, 2, 3, 5, 6).permute(0, 3, 4, 1, 5, 2).reshape(x.size(0), 3, 10, 12)), lambda b: [[b, 12, 5, 6]]),
 "one_hot": (lambda: L(lambda m, t: F.one_hot(t, 6).float() * 2), lambda b: [("int", [b, 5], 6)]),
 "embed_ids_float": (lambda: L(lambda m, t, x: m.e(t).sum(1) + x, e=nn.Embedding(10, 4)), lambda b: [("int", [b, 5], 10), [b, 4]]),
 "cast_int_math": (lambda: L(lambda m, x: (x * 4).int().float() / 4 + (x > 0).float()), lambda b: [[b, 4, 6]]),
 "sort_vals": (lambda: L(lambda m, x: torch.sort(x, -1, descending=True)[0][..., :3]), lambda b: [[b, 5, 9]]),
 "topk_idx": (lambda: L(lambda m, x: torch.topk(x, 2, dim=1)[1]), lambda b: [[b, 7, 3]]),
 "shape_mean": (lambda: L(lambda m, x: x.sum(-1) / x.size(-1) + x.view(x.size(0), -1).mean(-1, keepdim=True)), lambda b: [[b, 4, 6]]),
 "where_vec": (lambda: L(lambda m, x: torch.where(x > torch.tensor([0.0, 0.5, -0.5, 1.0]), x, torch.zeros(1))), lambda b: [[b, 3, 4]]),
 "seq_pool_head": (lambda: L(lambda m, x: m.l(torch.cat([x.mean(1), x.amax(1)], -1)), l=nn.Linear(12, 2)), lambda b: [[b, 9, 6]]),
 "attn_heads": (lambda: L(lambda m, x: (lambda q: (q @ q.transpose(-1, -2)).softmax(-1) @ q)(m.q(x).view(x.size(0), -1, 2, 3).transpose(1, 2)).transpose(1, 2).reshape(x.size(0), -1, 6), q=nn.Linear(6, 6)), lambda b: [[b, 5, 6]]),
 "batch_mean_norm": (lambda: L(lambda m, x: (x - x.mean(0, keepdim=True)) / (x.std(0, keepdim=True) + 1)), lambda b: [[b + 1, 4, 5]]),
 "res_bn_relu_b3": (lambda: nn.Sequential(nn.Conv2d(3, 8, 3, 2, 1), nn.BatchNorm2d(8), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 2)), lambda b: [[b + 1, 3, 9, 9]]),
 "conv1d_seq_b3": (lambda: L(lambda m, x: m.c(x.permute(0, 2, 1)).amax(-1), c=nn.Conv1d(5, 4, 3)), lambda b: [[b + 1, 12, 5]]),
 "mobile_hswish": (lambda: nn.Sequential(nn.Conv2d(3, 6, 3, padding=1), nn.Hardswish(), nn.Conv2d(6, 6, 3, padding=1, groups=6), nn.ReLU6(), nn.Conv2d(6, 4, 1)), lambda b: [[b, 3, 7, 7]]),
 "flatten_two_heads": (lambda: L(lambda m, x: (m.a(x.flatten(1)), m.b(x.flatten(1)).softmax(-1)), a=nn.Linear(48, 2), b=nn.Linear(48, 3)), lambda b: [[b, 3, 4, 4]]),
 "out_is_mid": (lambda: L(lambda m, x: (lambda y: (y, m.c2(y)))(F.relu(m.c1(x))), c1=nn.Conv2d(3, 4, 3), c2=nn.Conv2d(4, 2, 1)), lambda b: [[b, 3, 6, 6]]),
 "interp_size_tokens": (lambda: L(lambda m, x: F.interpolate(x.transpose(1, 2), size=12, mode="linear", align_corners=False).transpose(1, 2)), lambda b: [[b, 7, 4]]),
    }),
    ((13, 17), (1, 3), {
 "tcn_causal": (lambda: L(lambda m, x: m.c(F.pad(x, (4, 0))) + x, c=nn.Conv1d(4, 4, 3, dilation=2)), lambda b: [[b, 4, 12]]),
 "conv_lstm_head": (lambda: L(lambda m, x: m.l(m.g(m.c(x).flatten(1, 2).transpose(1, 2))[0][:, -1]), c=nn.Conv2d(1, 3, 3, padding=1), g=nn.LSTM(15, 6, batch_first=True), l=nn.Linear(6, 2)), lambda b: [[b, 1, 5, 9]]),
 "mel_norm": (lambda: L(lambda m, x: (x - x.mean(-1, keepdim=True)) / (x.std(-1, keepdim=True) + 1e-5)), lambda b: [[b, 1, 8, 10]]),
 "patch_merge": (lambda: L(lambda m, x: m.l(torch.cat([x[:, 0::2, 0::2], x[:, 1::2, 0::2], x[:, 0::2, 1::2], x[:, 1::2, 1::2]], -1)), l=nn.Linear(16, 8)), lambda b: [[b, 6, 6, 4]]),
 "gap_concat_heads": (lambda: L(lambda m, x: torch.cat([F.adaptive_avg_pool2d(x, 1).flatten(1), F.adaptive_max_pool2d(x, 1).flatten(1)], 1) @ m.w, w=nn.Parameter(torch.randn(8, 3))), lambda b: [[b, 4, 5, 5]]),
 "transposed_bmm_out": (lambda: L(lambda m, x: (x.transpose(1, 2) @ x).transpose(1, 2)), lambda b: [[b, 5, 3]]),
 "sum_over_batch_keep": (lambda: L(lambda m, x: x.sum(0, keepdim=True) * x), lambda b: [[b, 3, 4, 5]]),
 "cat_batch": (lambda: L(lambda m, x: torch.cat([x, x * 2], 0).relu()), lambda b: [[b, 3, 4]]),
 "permute_021_linear": (lambda: L(lambda m, x: m.l(x.permute(0, 2, 1)).permute(0, 2, 1), l=nn.Linear(3, 7)), lambda b: [[b, 3, 5]]),
 "mixer_block": (lambda: L(lambda m, x: (lambda y: y + m.c(m.n2(y)))(x + m.t(m.n1(x).transpose(1, 2)).transpose(1, 2)), n1=nn.LayerNorm(6), n2=nn.LayerNorm(6), t=nn.Linear(8, 8), c=nn.Linear(6, 6)), lambda b: [[b, 8, 6]]),
 "spatial_softmax": (lambda: L(lambda m, x: (x.flatten(2).softmax(-1) * torch.linspace(-1, 1, 30)).sum(-1)), lambda b: [[b, 4, 5, 6]]),
 "conv_transpose_seq": (lambda: L(lambda m, x: m.c(x.transpose(1, 2)).transpose(1, 2).softmax(-1), c=nn.ConvTranspose1d(6, 4, 2, 2)), lambda b: [[b, 7, 6]]),
 "reduce_l2_norm_conv": (lambda: L(lambda m, x: F.normalize(m.c(x), dim=1), c=nn.Conv2d(3, 5, 1)), lambda b: [[b, 3, 4, 4]]),
 "grouped_conv_shuffle": (lambda: L(lambda m, x: m.c(x).view(x.size(0), 2, 3, 5, 5).transpose(1, 2).reshape(x.size(0), 6, 5, 5), c=nn.Conv2d(4, 6, 3, padding=1, groups=2)), lambda b: [[b, 4, 5, 5]]),
 "min_max_scale": (lambda: L(lambda m, x: (x - x.amin(dim=(1, 2), keepdim=True)) / (x.amax(dim=(1, 2), keepdim=True) - x.amin(dim=(1, 2), keepdim=True))), lambda b: [[b, 4, 6]]),
 "squeeze_batch1_mean": (lambda: L(lambda m, x: x.mean(1).unsqueeze(1).expand(-1, 3, -1) - x), lambda b: [[b, 3, 7]]),
 "bilinear_ac_up_conv": (lambda: L(lambda m, x: m.c(F.interpolate(x, scale_factor=2, mode="bilinear", align_corners=True)), c=nn.Conv2d(3, 2, 3, padding=1)), lambda b: [[b, 3, 4, 5]]),
 "nearest_size_odd": (lambda: L(lambda m, x: F.interpolate(x, size=(7, 9), mode="nearest")), lambda b: [[b, 3, 4, 5]]),
 "maxpool_pad_dil": (lambda: nn.MaxPool2d(3, 1, 1, dilation=1), lambda b: [[b, 3, 6, 6]]),
 "avgpool1d_seq": (lambda: L(lambda m, x: F.avg_pool1d(x.transpose(1, 2), 2).transpose(1, 2)), lambda b: [[b, 8, 5]]),
 "embedding_bag_mean": (lambda: L(lambda m, t: m.e(t).mean(1), e=nn.Embedding(12, 5)), lambda b: [("int", [b, 6], 12)]),
 "cumsum_rev": (lambda: L(lambda m, x: torch.flip(torch.cumsum(torch.flip(x, [1]), 1), [1])), lambda b: [[b, 6, 4]]),
 "layernorm_noaffine_o": (lambda: nn.LayerNorm(5, elementwise_affine=True), lambda b: [[b, 2, 3, 5]]),
 "instnorm_track": (lambda: nn.InstanceNorm1d(4, affine=True), lambda b: [[b, 4, 9]]),
    }),
    ((13, 17), (1, 2, 3), {
 "argmax_gather": (lambda: L(lambda m, x: torch.gather(x, 1, x.argmax(1, keepdim=True))), lambda b: [[b, 6, 4]]),
 "argmax_gather_last": (lambda: L(lambda m, x: torch.gather(x, -1, x.argmax(-1, keepdim=True)) + 1), lambda b: [[b, 6, 4]]),
 "topk_gather": (lambda: L(lambda m, x: torch.gather(x * 2, -1, torch.topk(x, 2, -1)[1])), lambda b: [[b, 5, 7]]),
 "conv_argmax_gather": (lambda: L(lambda m, x: (lambda y: torch.gather(y, 1, y.argmax(1, keepdim=True)))(m.c(x)), c=nn.Conv2d(3, 4, 3, padding=1)), lambda b: [[b, 3, 5, 6]]),
 "conv_gather_h": (lambda: L(lambda m, x: (lambda y: torch.gather(y, 2, y.argmin(2, keepdim=True).expand(-1, -1, 2, -1)))(m.c(x)), c=nn.Conv2d(3, 4, 3, padding=1)), lambda b: [[b, 3, 5, 6]]),
 "seq_gather_tokens": (lambda: L(lambda m, x: torch.gather(x, 1, x.sum(-1, keepdim=True).argsort(1)[:, :3].expand(-1, -1, 6))), lambda b: [[b, 7, 6]]),
    }),
    ((13, 17), (1, 2, 3), {
 "scatter_argmax": (lambda: L(lambda m, x: torch.zeros_like(x).scatter(1, x.argmax(1, keepdim=True), 1.0)), lambda b: [[b, 6, 4]]),
 "scatter_src": (lambda: L(lambda m, x: x.scatter(-1, x.argmin(-1, keepdim=True), x.amax(-1, keepdim=True))), lambda b: [[b, 5, 7]]),
 "scatter_add_": (lambda: L(lambda m, x: torch.zeros_like(x).scatter_add(1, x.argsort(1), x)), lambda b: [[b, 6, 4]]),
 "gather_conv_hw": (lambda: L(lambda m, x: (lambda y: torch.gather(y, 3, y.argmax(3, keepdim=True)))(m.c(x)), c=nn.Conv2d(3, 4, 3, padding=1)), lambda b: [[b, 3, 5, 6]]),
    }),
    ((13, 17), (1, 2, 3), {
 "lstm_cell_steps": (lambda: L(lambda m, x: m.c(x[:, 1], m.c(x[:, 0]))[0], c=nn.LSTMCell(5, 6)), lambda b: [[b, 2, 5]]),
 "gru_cell_steps": (lambda: L(lambda m, x: m.c(x[:, 1], m.c(x[:, 0])), c=nn.GRUCell(5, 6)), lambda b: [[b, 2, 5]]),
 "rnn_cell_steps": (lambda: L(lambda m, x: m.c(x[:, 1], m.c(x[:, 0])), c=nn.RNNCell(5, 6)), lambda b: [[b, 2, 5]]),
 "lstm_cell_state_in": (lambda: L(lambda m, x, h, c: m.c(x, (h, c))[1], c=nn.LSTMCell(5, 4)), lambda b: [[b, 5], [b, 4], [b, 4]]),
 "zeros_state_split": (lambda: L(lambda m, x: torch.sigmoid(m.l(torch.zeros(x.shape[0], 4)) + m.k(x)).chunk(2, 1)[0], l=nn.Linear(4, 6), k=nn.Linear(5, 6)), lambda b: [[b, 5]]),
 "gcn_adjacency": (lambda: L(lambda m, x: m.l(m.a @ x), a=nn.Parameter(torch.rand(6, 6)), l=nn.Linear(5, 4)), lambda b: [[b, 6, 5]]),
 "query_token_attn": (lambda: L(lambda m, x: torch.softmax(m.q.expand(x.shape[0], -1, -1) @ x.transpose(1, 2), -1) @ x, q=nn.Parameter(torch.rand(1, 2, 8))), lambda b: [[b, 5, 8]]),
 "roll_flip": (lambda: L(lambda m, x: torch.roll(x, (1, -1), (1, 2)) + torch.flip(x, [-1])), lambda b: [img(b)]),
 "normalize_linear": (lambda: L(lambda m, x: F.normalize(m.l(x), dim=-1), l=nn.Linear(9, 6)), lambda b: [[b, 9]]),
 "unfold_patches": (lambda: L(lambda m, x: F.unfold(x, 3, padding=1)), lambda b: [[b, 2, 5, 6]]),
 "cdist_pairs": (lambda: L(lambda m, x, y: torch.cdist(x, y)), lambda b: [[b, 5, 3], [b, 4, 3]]),
 "lrn_lppool": (lambda: L(lambda m, x: m.p(m.n(x)), n=nn.LocalResponseNorm(3), p=nn.LPPool2d(2, 2)), lambda b: [img(b)]),
 "interp_bicubic_area": (lambda: L(lambda m, x: F.interpolate(x, size=(9, 11), mode="bicubic") + 0 * F.interpolate(x, size=(9, 11), mode="nearest") + F.interpolate(F.interpolate(x, size=(3, 7), mode="area"), size=(9, 11))), lambda b: [img(b)]),
 "rms_swiglu_rope": (lambda: L(lambda m, x: (lambda y: torch.cat([y[..., :4] * m.cc - y[..., 4:] * m.ss, y[..., 4:] * m.cc + y[..., :4] * m.ss], -1))(m.o(F.silu(m.a(x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6))) * m.b(x))), a=nn.Linear(8, 12, bias=False), b=nn.Linear(8, 12, bias=False), o=nn.Linear(12, 8, bias=False), cc=nn.Parameter(torch.rand(5, 4)), ss=nn.Parameter(torch.rand(5, 4))), lambda b: [[b, 5, 8]]),
 "embed_padding_idx": (lambda: nn.Embedding(10, 4, padding_idx=0), lambda b: [("int", [b, 6], 10)]),
    }),
]


def export(name, make, shapes, opset, b, root):
    tag = "%s_o%d_b%d" % (name, opset, b)
    d = os.path.join(root, tag)
    os.makedirs(d, exist_ok=True)
    torch.manual_seed(1)
    mod = make().eval()
    xs = tuple(torch.randint(0, s[2], s[1]) if isinstance(s, tuple) else torch.randn(*s) for s in shapes(b))
    p = os.path.join(d, "m.onnx")
    try:
        with torch.no_grad():
            torch.onnx.export(mod, xs, p, opset_version=opset, input_names=["x%d" % i for i in range(len(xs))])
    except Exception as e:  # torch's own refusal: a row of its own
        return tag, d, None, (str(e) or type(e).__name__).splitlines()[0][:150]
    return tag, d, p, None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("corvane")
    ap.add_argument("only", nargs="?", default="", help="form names, comma-separated")
    ap.add_argument("--keep", help="keep the model of every row but ok here")
    a = ap.parse_args()
    cv = os.path.abspath(a.corvane)
    if not os.access(cv, os.X_OK):
        sys.exit("torch_hand_forms: %s is not the corvane binary (first argument)" % a.corvane)
    only = set(a.only.split(",")) if a.only else None
    root = tempfile.mkdtemp(prefix="torch_hand_forms_")
    jobs = [(n, f[0], f[1], o, b) for opsets, batches, forms in GROUPS for n, f in forms.items()
            if not only or n in only for o in opsets for b in batches]
    exported = [export(n, mk, sh, o, b, root) for n, mk, sh, o, b in jobs]

    def check(e):
        tag, d, p, refusal = e
        if p is None:
            return tag, "NOEXPORT", refusal
        kind, line = row_kind(*run_validate(cv, p, d))
        if kind != "ok" and a.keep:
            os.makedirs(a.keep, exist_ok=True)
            shutil.copy(p, os.path.join(a.keep, tag + ".onnx"))
        return tag, kind, line

    with ThreadPoolExecutor(int(os.environ.get("SURVEY_JOBS", "2"))) as pool:
        rows = list(pool.map(check, exported))
    shutil.rmtree(root, ignore_errors=True)
    for tag, kind, line in rows:
        if kind != "ok":
            print("%-30s %-8s %s" % (tag, kind, line[:300]))
    counts = collections.Counter(k for _, k, _ in rows)
    print(", ".join("%s %d" % (k, counts[k]) for k in ("ok", "WRONG", "REFUSED", "FAULT", "NOEXPORT")))


if __name__ == "__main__":
    main()
