#!/usr/bin/python3
"""Single layers as users write them in PyTorch, each exported with torch.onnx.export at opsets 13,
15 and 17 (where the export allows), then `corvane validate --mode host` (validate's comparison
with ONNX Runtime). Rows are classed ok / WRONG / REFUSED / FAULT; the refusals are then grouped
by their message (numbers and names taken out) with the models reaching each.

    /usr/bin/python3 tools/survey/torch_layer_refusals.py CORVANE [--opsets 13,15,17] [NAME ...]
(SURVEY_JOBS in the environment: models validated at once, 6 by default; a shared machine wants fewer)
"""
import collections, os, re, shutil, sys, tempfile, warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from validate_rows import first_line, run_validate, row_kind  # noqa: E402

warnings.filterwarnings("ignore")
CV = os.path.abspath(sys.argv[1])
args = sys.argv[2:]
OPSETS = (13, 15, 17)
if "--opsets" in args:
    i = args.index("--opsets")
    OPSETS = tuple(int(o) for o in args[i + 1].split(","))
    del args[i:i + 2]
ONLY = set(args)
W = tempfile.mkdtemp(prefix="torch_layer_refusals_")


class Fn(nn.Module):
    """A module around a function of its input (and of parameters given as modules)."""

    def __init__(self, f, **mods):
        super().__init__()
        self.f = f
        for k, v in mods.items():
            setattr(self, k, v)

    def forward(self, x):
        return self.f(self, x)


def seq(*m):
    return nn.Sequential(*m)


C4 = (4, 10, 10)
FORMS = [
    # convolutions
    ("conv_groups2", seq(nn.Conv2d(4, 8, 3, groups=2)), C4),
    ("conv_depthwise_mult", seq(nn.Conv2d(4, 8, 3, groups=4, padding=1)), C4),
    ("conv_dilated", seq(nn.Conv2d(4, 6, 3, dilation=2, padding=2)), C4),
    ("conv_pad_same", seq(nn.Conv2d(4, 6, 3, padding="same")), C4),
    ("conv_pad_same_even", seq(nn.Conv2d(4, 6, 4, padding="same")), C4),
    ("conv_pad_reflect", seq(nn.Conv2d(4, 6, 3, padding=1, padding_mode="reflect")), C4),
    ("conv_pad_replicate", seq(nn.Conv2d(4, 6, 3, padding=1, padding_mode="replicate")), C4),
    ("conv_pad_circular", seq(nn.Conv2d(4, 6, 3, padding=1, padding_mode="circular")), C4),
    ("conv_stride_asym", seq(nn.Conv2d(4, 6, (3, 5), stride=(2, 1), padding=(1, 2))), C4),
    ("conv_nobias", seq(nn.Conv2d(4, 6, 3, bias=False)), C4),
    ("conv1d_groups", seq(nn.Conv1d(4, 8, 5, groups=2, padding=2)), (4, 20)),
    ("conv1d_dilated", seq(nn.Conv1d(4, 8, 3, dilation=4)), (4, 20)),
    ("conv1d_reflect", seq(nn.Conv1d(4, 8, 3, padding=1, padding_mode="reflect")), (4, 20)),
    ("conv3d", seq(nn.Conv3d(2, 4, 3, padding=1)), (2, 6, 6, 6)),
    ("convT_s2", seq(nn.ConvTranspose2d(4, 6, 3, stride=2)), C4),
    ("convT_s2_p1_op1", seq(nn.ConvTranspose2d(4, 6, 3, stride=2, padding=1, output_padding=1)), C4),
    ("convT_k4_s2_p1", seq(nn.ConvTranspose2d(4, 6, 4, stride=2, padding=1)), C4),
    ("convT_groups2", seq(nn.ConvTranspose2d(4, 6, 3, stride=2, groups=2)), C4),
    ("convT_depthwise", seq(nn.ConvTranspose2d(4, 4, 3, stride=2, groups=4)), C4),
    ("convT_dilated", seq(nn.ConvTranspose2d(4, 6, 3, stride=1, dilation=2)), C4),
    ("convT_dilated_s2", seq(nn.ConvTranspose2d(4, 6, 3, stride=2, dilation=2, padding=1)), C4),
    ("convT_asym_stride", seq(nn.ConvTranspose2d(4, 6, (3, 1), stride=(2, 1))), C4),
    ("convT1d_s2", seq(nn.ConvTranspose1d(4, 6, 4, stride=2, padding=1)), (4, 20)),
    ("convT1d_groups", seq(nn.ConvTranspose1d(4, 6, 3, stride=2, groups=2, output_padding=1)), (4, 20)),
    ("convT_nobias", seq(nn.ConvTranspose2d(4, 6, 2, stride=2, bias=False)), C4),
    ("convT_out_size", Fn(lambda s, x: s.c(x, output_size=[21, 21]), c=nn.ConvTranspose2d(4, 6, 3, stride=2)), C4),
    # pooling
    ("maxpool_ceil", seq(nn.MaxPool2d(3, 2, ceil_mode=True)), C4),
    ("maxpool_pad", seq(nn.MaxPool2d(3, 2, padding=1)), C4),
    ("maxpool_dilated", seq(nn.MaxPool2d(3, 1, dilation=2)), C4),
    ("avgpool_ceil", seq(nn.AvgPool2d(3, 2, ceil_mode=True)), C4),
    ("avgpool_pad_incl", seq(nn.AvgPool2d(3, 2, padding=1)), C4),
    ("avgpool_pad_excl", seq(nn.AvgPool2d(3, 2, padding=1, count_include_pad=False)), C4),
    ("avgpool_ceil_pad", seq(nn.AvgPool2d(3, 2, padding=1, ceil_mode=True)), C4),
    ("avgpool1d", seq(nn.AvgPool1d(4, 2)), (4, 20)),
    ("maxpool1d_ceil", seq(nn.MaxPool1d(3, 2, ceil_mode=True)), (4, 20)),
    ("adaptive_avg_1", seq(nn.AdaptiveAvgPool2d(1)), C4),
    ("adaptive_avg_2", seq(nn.AdaptiveAvgPool2d(2)), C4),
    ("adaptive_avg_3_uneven", seq(nn.AdaptiveAvgPool2d(3)), C4),
    ("adaptive_max_1", seq(nn.AdaptiveMaxPool2d(1)), C4),
    ("adaptive_max_2", seq(nn.AdaptiveMaxPool2d(2)), C4),
    ("adaptive_avg1d_5", seq(nn.AdaptiveAvgPool1d(5)), (4, 20)),
    ("lp_pool2", seq(nn.LPPool2d(2, 2)), C4),
    ("maxpool3d", seq(nn.MaxPool3d(2)), (2, 6, 6, 6)),
    # resize
    ("up_nearest_2", seq(nn.Upsample(scale_factor=2, mode="nearest")), C4),
    ("up_nearest_3x2", seq(nn.Upsample(scale_factor=(3, 2), mode="nearest")), C4),
    ("up_nearest_1_5", Fn(lambda s, x: F.interpolate(x, scale_factor=1.5, mode="nearest")), C4),
    ("up_nearest_size", Fn(lambda s, x: F.interpolate(x, size=(15, 7), mode="nearest")), C4),
    ("up_nearest_exact", Fn(lambda s, x: F.interpolate(x, scale_factor=2, mode="nearest-exact")), C4),
    ("up_bilinear", seq(nn.Upsample(scale_factor=2, mode="bilinear")), C4),
    ("up_bilinear_ac", seq(nn.Upsample(scale_factor=2, mode="bilinear", align_corners=True)), C4),
    ("up_bilinear_size", Fn(lambda s, x: F.interpolate(x, size=(13, 17), mode="bilinear")), C4),
    ("up_bilinear_antialias", Fn(lambda s, x: F.interpolate(x, scale_factor=0.5, mode="bilinear", antialias=True)), C4),
    ("down_bilinear", Fn(lambda s, x: F.interpolate(x, scale_factor=0.5, mode="bilinear")), C4),
    ("down_nearest", Fn(lambda s, x: F.interpolate(x, scale_factor=0.5, mode="nearest")), C4),
    ("up_bicubic", seq(nn.Upsample(scale_factor=2, mode="bicubic")), C4),
    ("up_bicubic_ac", seq(nn.Upsample(scale_factor=2, mode="bicubic", align_corners=True)), C4),
    ("up_linear1d", seq(nn.Upsample(scale_factor=2, mode="linear")), (4, 20)),
    ("up_linear1d_ac", seq(nn.Upsample(scale_factor=2, mode="linear", align_corners=True)), (4, 20)),
    ("up_nearest1d", seq(nn.Upsample(scale_factor=3, mode="nearest")), (4, 20)),
    ("up_trilinear", seq(nn.Upsample(scale_factor=2, mode="trilinear")), (2, 4, 4, 4)),
    ("up_nearest3d", seq(nn.Upsample(scale_factor=2, mode="nearest")), (2, 4, 4, 4)),
    # indexing and shapes
    ("gather_index", Fn(lambda s, x: x[:, 2]), C4),
    ("gather_neg_index", Fn(lambda s, x: x[:, :, -1]), C4),
    ("gather_list", Fn(lambda s, x: x[:, [0, 3, 1]]), C4),
    ("index_select", Fn(lambda s, x: torch.index_select(x, 3, torch.tensor([1, 1, 4]))), C4),
    ("slice_step2", Fn(lambda s, x: x[:, :, ::2, 1::3]), C4),
    ("slice_neg", Fn(lambda s, x: x[:, 1:-1, -5:]), C4),
    ("flip", Fn(lambda s, x: torch.flip(x, [3])), C4),
    ("split_eq", Fn(lambda s, x: sum(torch.split(x, 2, dim=1))), C4),
    ("split_uneven", Fn(lambda s, x: torch.cat(torch.split(x, [1, 3], dim=1)[::-1], 1)), C4),
    ("split_last_short", Fn(lambda s, x: torch.split(x, 3, dim=3)[-1]), C4),
    ("chunk3", Fn(lambda s, x: torch.chunk(x, 3, dim=2)[1]), C4),
    ("unbind", Fn(lambda s, x: torch.stack(torch.unbind(x, 1)[::-1], 1)), C4),
    ("tile", Fn(lambda s, x: x.repeat(1, 2, 1, 3)), C4),
    ("tile_new_axis", Fn(lambda s, x: x.repeat(2, 1, 1, 1, 1)), C4),
    ("expand", Fn(lambda s, x: x[:, :1].expand(-1, 4, -1, -1) * x), C4),
    ("repeat_interleave", Fn(lambda s, x: torch.repeat_interleave(x, 2, dim=1)), C4),
    ("roll", Fn(lambda s, x: torch.roll(x, 2, 3)), C4),
    ("permute", Fn(lambda s, x: x.permute(0, 2, 3, 1)), C4),
    ("transpose_flatten", Fn(lambda s, x: x.transpose(1, 2).flatten(2)), C4),
    ("view_heads", Fn(lambda s, x: x.view(1, 2, 2, 100).softmax(-1).view(1, 4, 10, 10)), C4),
    ("narrow", Fn(lambda s, x: x.narrow(2, 3, 4)), C4),
    ("shape_reshape", Fn(lambda s, x: x.reshape(x.shape[0], -1)), C4),
    ("pad_const", Fn(lambda s, x: F.pad(x, (1, 2, 0, 3), value=0.5)), C4),
    ("pad_reflect", Fn(lambda s, x: F.pad(x, (1, 2, 2, 1), mode="reflect")), C4),
    ("pad_replicate", Fn(lambda s, x: F.pad(x, (1, 2, 2, 1), mode="replicate")), C4),
    ("pad_negative", Fn(lambda s, x: F.pad(x, (-1, 2, 0, -2))), C4),
    ("cumsum", Fn(lambda s, x: torch.cumsum(x, 3)), C4),
    ("topk", Fn(lambda s, x: torch.topk(x, 3, dim=1)[0]), C4),
    ("argmax", Fn(lambda s, x: torch.argmax(x, 1).float()), C4),
    ("sort", Fn(lambda s, x: torch.sort(x, 3)[0]), C4),
    # matrix products
    ("linear", seq(nn.Linear(20, 8)), (20,)),
    ("linear_nobias", seq(nn.Linear(20, 8, bias=False)), (20,)),
    ("linear_3d", seq(nn.Linear(20, 8)), (5, 20)),
    ("linear_4d", seq(nn.Linear(10, 8)), C4),
    ("bilinear", Fn(lambda s, x: s.b(x, x), b=nn.Bilinear(20, 20, 6)), (20,)),
    ("matmul_self_t", Fn(lambda s, x: x @ x.transpose(-1, -2)), C4),
    ("matmul_const_left", Fn(lambda s, x: s.w.weight @ x, w=nn.Linear(10, 5)), C4),
    ("bmm", Fn(lambda s, x: torch.bmm(x, x.transpose(1, 2))), (6, 8)),
    ("addmm", Fn(lambda s, x: torch.addmm(s.l.bias, x, s.l.weight.t(), beta=0.5, alpha=2.0), l=nn.Linear(20, 8)), (20,)),
    ("einsum_bij_bjk", Fn(lambda s, x: torch.einsum("bij,bjk->bik", x, x.transpose(1, 2))), (6, 8)),
    ("einsum_outer", Fn(lambda s, x: torch.einsum("bi,bj->bij", x, x)), (6,)),
    ("einsum_trace", Fn(lambda s, x: torch.einsum("bii->b", x)), (6, 6)),
    ("einsum_reduce", Fn(lambda s, x: torch.einsum("bchw->bc", x)), C4),
    ("einsum_heads", Fn(lambda s, x: torch.einsum("bhqd,bhkd->bhqk", x, x)), C4),
    # recurrent
    ("lstm", nn.LSTM(8, 12, batch_first=True), (6, 8)),
    ("lstm_2layers", nn.LSTM(8, 12, 2, batch_first=True), (6, 8)),
    ("lstm_bidir", nn.LSTM(8, 12, batch_first=True, bidirectional=True), (6, 8)),
    ("lstm_proj", nn.LSTM(8, 12, batch_first=True, proj_size=4), (6, 8)),
    ("lstm_nobias", nn.LSTM(8, 12, batch_first=True, bias=False), (6, 8)),
    ("lstm_seqfirst", nn.LSTM(8, 12), (6, 8)),
    ("gru", nn.GRU(8, 12, batch_first=True), (6, 8)),
    ("gru_bidir_2", nn.GRU(8, 12, 2, batch_first=True, bidirectional=True), (6, 8)),
    ("rnn_tanh", nn.RNN(8, 12, batch_first=True), (6, 8)),
    ("rnn_relu", nn.RNN(8, 12, batch_first=True, nonlinearity="relu"), (6, 8)),
    ("lstm_cell", Fn(lambda s, x: s.c(x)[0], c=nn.LSTMCell(8, 12)), (8,)),
    ("gru_cell", Fn(lambda s, x: s.c(x), c=nn.GRUCell(8, 12)), (8,)),
    # normalisations
    ("bn2d", seq(nn.Conv2d(4, 4, 1), nn.BatchNorm2d(4)), C4),
    ("bn1d_seq", seq(nn.BatchNorm1d(4)), (4, 20)),
    ("layernorm_last", seq(nn.LayerNorm(10)), C4),
    ("layernorm_2d", seq(nn.LayerNorm([10, 10])), C4),
    ("layernorm_noaffine", seq(nn.LayerNorm(20, elementwise_affine=False)), (5, 20)),
    ("groupnorm", seq(nn.GroupNorm(2, 4)), C4),
    ("groupnorm_1", seq(nn.GroupNorm(1, 4)), C4),
    ("instancenorm", seq(nn.InstanceNorm2d(4, affine=True)), C4),
    ("instancenorm1d", seq(nn.InstanceNorm1d(4)), (4, 20)),
    ("localresponse", seq(nn.LocalResponseNorm(3)), C4),
    ("normalize_l2", Fn(lambda s, x: F.normalize(x, dim=1)), C4),
    ("rmsnorm", Fn(lambda s, x: x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6)), C4),
    # activations
    ("relu6", seq(nn.ReLU6()), C4),
    ("leaky", seq(nn.LeakyReLU(0.2)), C4),
    ("prelu", seq(nn.PReLU()), C4),
    ("prelu_ch", seq(nn.PReLU(4)), C4),
    ("elu", seq(nn.ELU(0.7)), C4),
    ("selu", seq(nn.SELU()), C4),
    ("celu", seq(nn.CELU(0.5)), C4),
    ("gelu", seq(nn.GELU()), C4),
    ("gelu_tanh", seq(nn.GELU(approximate="tanh")), C4),
    ("silu", seq(nn.SiLU()), C4),
    ("mish", seq(nn.Mish()), C4),
    ("hardswish", seq(nn.Hardswish()), C4),
    ("hardsigmoid", seq(nn.Hardsigmoid()), C4),
    ("hardtanh", seq(nn.Hardtanh(-0.5, 0.7)), C4),
    ("softplus", seq(nn.Softplus()), C4),
    ("softplus_beta", seq(nn.Softplus(beta=2.0, threshold=5.0)), C4),
    ("softsign", seq(nn.Softsign()), C4),
    ("tanhshrink", seq(nn.Tanhshrink()), C4),
    ("softshrink", seq(nn.Softshrink(0.3)), C4),
    ("hardshrink", seq(nn.Hardshrink(0.3)), C4),
    ("threshold", seq(nn.Threshold(0.1, 2.0)), C4),
    ("logsigmoid", seq(nn.LogSigmoid()), C4),
    ("softmax_ch", seq(nn.Softmax(1)), C4),
    ("softmax2d", seq(nn.Softmax2d()), C4),
    ("logsoftmax_last", seq(nn.LogSoftmax(-1)), C4),
    ("softmin", seq(nn.Softmin(1)), C4),
    ("glu", seq(nn.GLU(1)), C4),
    ("clamp_min", Fn(lambda s, x: x.clamp(min=0.1)), C4),
    ("pixel_shuffle", seq(nn.PixelShuffle(2)), (8, 5, 5)),
    ("pixel_unshuffle", seq(nn.PixelUnshuffle(2)), C4),
    ("channel_shuffle", seq(nn.ChannelShuffle(2)), C4),
    ("flatten_linear", seq(nn.Flatten(), nn.Linear(400, 5)), C4),
    ("unfold", seq(nn.Unfold(3)), C4),
    ("fold", seq(nn.Fold((6, 6), 3)), (36, 16)),
    ("dropout_eval", seq(nn.Dropout(0.5), nn.ReLU()), C4),
    ("mha", Fn(lambda s, x: s.a(x, x, x, need_weights=True)[0], a=nn.MultiheadAttention(20, 4, batch_first=True)), (5, 20)),
    ("attention_manual", Fn(lambda s, x: torch.softmax(x @ x.transpose(-1, -2) / 3.0, -1) @ x), C4),
    ("grid_sample", Fn(lambda s, x: F.grid_sample(x, torch.tanh(x[:, :2].permute(0, 2, 3, 1)), align_corners=False)), C4),
    ("up_bilinear_1_5", Fn(lambda s, x: F.interpolate(x, scale_factor=1.5, mode="bilinear")), C4),
    ("up_recompute", Fn(lambda s, x: F.interpolate(x, scale_factor=1.7, mode="nearest", recompute_scale_factor=True)), C4),
    ("avgpool_divisor", seq(nn.AvgPool2d(2, divisor_override=3)), C4),
    ("maxpool_indices", Fn(lambda s, x: s.p(x)[1].float(), p=nn.MaxPool2d(2, return_indices=True)), C4),
    ("max_unpool", Fn(lambda s, x: s.u(*s.p(x)), p=nn.MaxPool2d(2, return_indices=True), u=nn.MaxUnpool2d(2)), C4),
    ("unfold_stride", seq(nn.Unfold(2, stride=2)), C4),
    ("reduce_amax", Fn(lambda s, x: x.amax((2, 3))), C4),
    ("reduce_std", Fn(lambda s, x: x.std(1)), C4),
    ("reduce_var_keep", Fn(lambda s, x: x.var((2, 3), keepdim=True, unbiased=False)), C4),
    ("reduce_norm", Fn(lambda s, x: x.norm(dim=1)), C4),
    ("reduce_logsumexp", Fn(lambda s, x: torch.logsumexp(x, 1)), C4),
    ("reduce_prod", Fn(lambda s, x: x.prod(3)), C4),
    ("convT_groups_1d_dil", seq(nn.ConvTranspose1d(4, 8, 3, stride=3, groups=4, dilation=2, padding=2)), (4, 20)),
    ("convT_s3_p2_op2", seq(nn.ConvTranspose2d(4, 6, 5, stride=3, padding=2, output_padding=2)), C4),
    ("conv_k1_s2", seq(nn.Conv2d(4, 6, 1, stride=2)), C4),
    ("conv_big_pad", seq(nn.Conv2d(4, 6, 3, padding=3)), C4),
    ("conv_grouped_dil_s2", seq(nn.Conv2d(4, 8, 3, stride=2, dilation=2, groups=2, padding=2)), C4),
    ("gather_2d_index", Fn(lambda s, x: x[:, :, torch.tensor([[0, 1], [2, 3]])]), C4),
    ("split_then_mm", Fn(lambda s, x: torch.matmul(*torch.split(x, 2, 1))), C4),
    ("tile_after_mean", Fn(lambda s, x: x.mean(1, keepdim=True).repeat(1, 4, 1, 1) - x), C4),
    ("slice_last_col", Fn(lambda s, x: x[..., -1:]), C4),
    ("slice_reverse", Fn(lambda s, x: x.flip(1)[:, 1:]), C4),
    ("linear_transposed_in", Fn(lambda s, x: s.l(x.transpose(1, 2)), l=nn.Linear(5, 8)), (5, 20)),
    ("gemm_const_ab", Fn(lambda s, x: x @ s.w + 1.0, w=nn.Parameter(torch.randn(20, 6))), (20,)),
    ("cosine_sim", Fn(lambda s, x: F.cosine_similarity(x, x.flip(1), dim=1)), C4),
    ("pairwise_dist", Fn(lambda s, x: F.pairwise_distance(x, x.flip(1))), (20,)),
    ("embedding_bag_mean", Fn(lambda s, x: x), (4,)),
    ("nan_to_num", Fn(lambda s, x: torch.nan_to_num(torch.log(x))), C4),
    ("nan_to_num_args", Fn(lambda s, x: torch.nan_to_num(torch.log(x) / x, nan=0.5, posinf=3.0, neginf=-2.0)), C4),
    ("any_dim", Fn(lambda s, x: (x > 0.5).any(1)), C4),
    ("all_dim", Fn(lambda s, x: (x > -1.0).all(2)), C4),
    ("any_keep_float", Fn(lambda s, x: (x > 0.5).any(1, keepdim=True).float()), C4),
    # a fourth entry: the batch exported (1 without it)
    ("maxpool_indices_b2", Fn(lambda s, x: s.p(x)[1].float(), p=nn.MaxPool2d(2, return_indices=True)), C4, 2),
]


def export(name, net, shape, opset, batch=1):
    torch.manual_seed(0)
    x = torch.randn((batch,) + tuple(shape))
    path = os.path.join(W, name + ".onnx")
    with torch.no_grad():
        torch.onnx.export(net.eval(), (x,), path, input_names=["x"], opset_version=opset)
    return path


kind = row_kind


def exported(item):
    # torch's export is not thread-safe: all are exported first, one by one.
    name, net, shape, opset, batch = item
    full = "%s_o%d" % (name, opset)
    try:
        return full, export(full, net, shape, opset, batch)
    except Exception as e:  # noqa: BLE001
        return full, "NOEXPORT " + str(e).splitlines()[0][:120]


def run(item):
    full, model = item
    if model.startswith("NOEXPORT"):
        return full, "NOEXPORT", model[9:]
    work = os.path.join(W, full + "_run")
    k, line = kind(*run_validate(CV, model, work, extra=(), timeout=900))
    shutil.rmtree(work, ignore_errors=True)
    return full, k, line


def group_key(line):
    line = re.sub(r"^.*?NOT IMPLEMENTED:?\s*", "", line)
    # the stop names its model file first: rows of one reason group together across models
    line = re.sub(r"^\S+\.(?:onnx|tflite|h5|keras|json): ", "", line)
    line = re.sub(r"'[^']*'|\"[^\"]*\"", "'*'", line)
    return re.sub(r"-?\d+(\.\d+)?", "N", line)[:140]


items = [(f[0], f[1], f[2], o, f[3] if len(f) > 3 else 1) for f in FORMS for o in OPSETS if not ONLY or f[0] in ONLY]
items = [exported(i) for i in items]
with ThreadPoolExecutor(int(os.environ.get("SURVEY_JOBS", "6"))) as pool:
    rows = list(pool.map(run, items))
for full, k, line in rows:
    print("%-32s %-9s %s" % (full, k, line[:170]))
counts = collections.Counter(k for _, k, _ in rows)
print("rows: " + ", ".join("%s %d" % kv for kv in sorted(counts.items())))
groups = collections.defaultdict(list)
for full, k, line in rows:
    if k in ("REFUSED", "FAULT", "WRONG"):
        groups[(k, group_key(line))].append(full)
print("\ngrouped (kind, message, rows, models):")
for (k, msg), names in sorted(groups.items(), key=lambda g: -len(g[1])):
    print("%-7s %3d  %s\n             %s" % (k, len(names), msg, " ".join(sorted(names))))
shutil.rmtree(W, ignore_errors=True)
