"""Independent reference for small int8 TFLite models: TFLite Micro's reference integer
kernels written out again in plain Python integers, to compare generated C with byte for byte.

Usage: int8_reference.py LIST, where each line of LIST is "model.json input0.bin [input1.bin ...]"
(the model in flatc's JSON form, the inputs as raw little-endian tensors). Prints one line per
model: the output tensor's bytes in hex, or "ERROR <reason>".

Kernels followed (tensorflow/lite/kernels/internal and tensorflow/lite/micro/kernels):
common.h (MultiplyByQuantizedMultiplier), quantization_util.cc (QuantizeMultiplier,
CalculateInputRadius, PreprocessSoftmaxScaling), reference/integer_ops/add.h and mul.h,
micro squared_difference.cc, micro elementwise.cc (ABS), micro elu.cc,
reference/maximum_minimum.h, reference/integer_ops/pooling.h, reference/integer_ops/logistic.h
and tanh.h with gemmlowp's fixedpoint.h, reference/hard_swish.h with micro hard_swish_common.cc,
reference/leaky_relu.h with micro leaky_relu_common.cc, micro activations_common.cc (RELU
requantises, RELU6 clamps input codes), reference/softmax.h (the int8 gemmlowp path),
reference/requantize.h, reference/quantize.h, reference/dequantize.h, reference/prelu.h,
reference/pad.h, reference/concatenation.h, reference/transpose.h, reference/reduce.h (MEAN
and SUM: QuantizedMeanOrSum's integer rescaling), micro elementwise.cc (RSQRT) with GetInvSqrtQuantizedMultiplierExp,
micro comparisons_common.cc with reference/comparisons.h, micro reduce_common.cc (REDUCE_MAX,
REDUCE_MIN), micro log_softmax.cc with reference/log_softmax.h and common.h's
log_x_for_x_greater_than_or_equal_to_1, TFLite's activations.cc GELU (LUTPopulate over
reference/gelu.h's float transforms; TFLite Micro has no int8 GELU), reference/integer_ops/conv.h
and depthwise_conv.h (per channel, dilation, padding by skipping taps outside the input),
reference/space_to_batch_nd.h and batch_to_space_nd.h, TFLite's reduce.cc REDUCE_PROD (int8 and
int16: PrepareProd's scaling and reference/reduce.h QuantizedReduceProd); TFLite's uint8 add, sub, mul, maximum and minimum (the
same arithmetic on uint8 codes, clamped to 0..255). A model of several operators runs them in
their stored order.
"""
import json
import math
import sys

import numpy as np

I32_MIN, I32_MAX = -(1 << 31), (1 << 31) - 1


def wrap32(x):
    return ((x + (1 << 31)) & 0xFFFFFFFF) - (1 << 31)


def tdiv(a, b):
    """C++ integer division (toward zero)."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def round_away(x):
    """std::round: half away from zero."""
    return math.floor(x + 0.5) if x >= 0 else -math.floor(-x + 0.5)


# ---------------------------------------------------------------- common.h / quantization_util.cc

def srdhm(a, b):
    """SaturatingRoundingDoublingHighMul, int32."""
    if a == b == I32_MIN:
        return I32_MAX
    ab = a * b
    nudge = (1 << 30) if ab >= 0 else 1 - (1 << 30)
    return tdiv(ab + nudge, 1 << 31)


def rdbypot(x, e):
    """RoundingDivideByPOT."""
    mask = (1 << e) - 1
    remainder = x & mask
    threshold = (mask >> 1) + (1 if x < 0 else 0)
    return (x >> e) + (1 if remainder > threshold else 0)


def mbqm(x, m, shift):
    """MultiplyByQuantizedMultiplier (double rounding)."""
    left = shift if shift > 0 else 0
    right = -shift if shift < 0 else 0
    return rdbypot(srdhm(wrap32(x * (1 << left)), m), right)


def mbqm_gt1(x, m, left):
    return srdhm(wrap32(x * (1 << left)), m)


def quantize_multiplier(d):
    if d == 0.0:
        return 0, 0
    q, e = math.frexp(d)
    qf = round_away(q * (1 << 31))
    if qf == (1 << 31):
        qf //= 2
        e += 1
    if e < -31:
        e, qf = 0, 0
    return int(qf), e


def input_radius(integer_bits, left_shift, total_bits=31):
    v = 1.0 * ((1 << integer_bits) - 1) * (1 << (total_bits - integer_bits)) / (1 << left_shift)
    return int(math.floor(v))


def f32(x):
    return float(np.float32(x))


# ---------------------------------------------------------------- gemmlowp fixedpoint.h (int32)

def sat_mul_pot(x, e):
    """SaturatingRoundingMultiplyByPOT<e>."""
    if e == 0:
        return x
    if e < 0:
        return rdbypot(x, -e)
    return max(I32_MIN, min(I32_MAX, x * (1 << e)))


def exp_quarter(a):
    """exp on [-1/4, 0), Q0.31."""
    constant_term = 1895147668
    one_third = 715827883
    x = wrap32(a + (1 << 28))
    x2 = srdhm(x, x)
    x3 = srdhm(x2, x)
    x4 = srdhm(x2, x2)
    x4_over_4 = sat_mul_pot(x4, -2)
    poly = sat_mul_pot(wrap32(srdhm(wrap32(x4_over_4 + x3), one_third) + x2), -1)
    return wrap32(constant_term + srdhm(constant_term, wrap32(x + poly)))


def exp_on_negative_values(a, integer_bits):
    frac = 31 - integer_bits
    quarter = 1 << (frac - 2)
    amq = wrap32((a & (quarter - 1)) - quarter)
    result = exp_quarter(sat_mul_pot(amq, integer_bits))
    remainder = wrap32(amq - a)
    for exponent, mult in ((-2, 1672461947), (-1, 1302514674), (0, 790015084), (1, 290630308),
                           (2, 39332535), (3, 720401), (4, 242)):
        if integer_bits > exponent and remainder & (1 << (frac + exponent)):
            result = srdhm(result, mult)
    if integer_bits > 5 and a < -(1 << (36 - integer_bits)):
        result = 0
    if a == 0:
        result = I32_MAX
    return result


def rounding_half_sum(a, b):
    s = a + b
    return tdiv(s + (1 if s >= 0 else -1), 2)


def newton_reciprocal_f2(a):
    half_denominator = rounding_half_sum(a, I32_MAX)
    x = wrap32(1515870810 + srdhm(half_denominator, -1010580540))
    for _ in range(3):
        one_minus = wrap32((1 << 29) - srdhm(half_denominator, x))
        x = wrap32(x + sat_mul_pot(srdhm(x, one_minus), 2))
    return x


def one_over_one_plus_x(a):
    # Rescale<0>(ExactMulByPot<-1>(x)): the Q2.29 raw value read as Q1.30, doubled with saturation.
    return sat_mul_pot(newton_reciprocal_f2(a), 1)


def one_minus_x_over_one_plus_x(a):
    return sat_mul_pot(wrap32(newton_reciprocal_f2(a) - (1 << 29)), 2)


def fp_logistic(a, integer_bits):
    if a == 0:
        return 1 << 30
    pos = a > 0
    r = one_over_one_plus_x(exp_on_negative_values(wrap32(-a if pos else a), integer_bits))
    return r if pos else wrap32(I32_MAX - r)


def fp_tanh(a, integer_bits):
    if a == 0:
        return 0
    n = a if a < 0 else wrap32(-a)
    t = one_minus_x_over_one_plus_x(exp_on_negative_values(n, integer_bits + 1))
    return wrap32(-t) if a < 0 else t


# ---------------------------------------------------------------- int16 helpers of hard_swish.h

def srdhm16(a, b):
    if a == b == -32768:
        return 32767
    ab = a * b
    nudge = (1 << 14) if ab >= 0 else 1 - (1 << 14)
    return tdiv(ab + nudge, 1 << 15)


def sdhm16(a, b):
    if a == b == -32768:
        return 32767
    return tdiv(a * b, 1 << 15)


def sat_left16(v, amount):
    return max(-32768, min(32767, v * (1 << amount)))


def wrap16(x):
    return ((x + 32768) & 0xFFFF) - 32768


def downscale16(m):
    if m >= I32_MAX - (1 << 15):
        return 32767
    return (m + (1 << 15)) >> 16


# ---------------------------------------------------------------- model reading

def clamp8(v):
    return max(-128, min(127, v))


class T:
    def __init__(self, model, index, files):
        t = model["subgraphs"][0]["tensors"][index]
        self.shape = list(t.get("shape", []))
        self.type = t.get("type", "FLOAT32")
        q = t.get("quantization", {})
        self.scale = float(np.float32(q.get("scale", [0.0])[0]))  # the file holds float32
        self.scales = [float(np.float32(v)) for v in q.get("scale", [0.0])]
        self.zp = q.get("zero_point", [0])[0]
        buf = model["buffers"][t.get("buffer", 0)] if t.get("buffer", 0) < len(model["buffers"]) else {}
        dtype = {"INT8": np.int8, "UINT8": np.uint8, "INT16": np.int16, "FLOAT32": np.float32, "INT32": np.int32,
                 "INT64": np.int64, "BOOL": np.bool_}[self.type]
        if buf.get("data"):
            self.data = np.frombuffer(bytes(buf["data"]), dtype=dtype).reshape(self.shape)
        elif index in files:
            self.data = np.fromfile(files[index], dtype=dtype).reshape(self.shape)
        else:
            self.data = None


def broadcast_pairs(a, b, out_shape):
    a4 = np.broadcast_to(a.data, out_shape).reshape(-1)
    b4 = np.broadcast_to(b.data, out_shape).reshape(-1)
    return [int(v) for v in a4], [int(v) for v in b4]


def code_range(t):
    """The codes of an 8-bit tensor: TFLite's uint8 kernels clamp to 0..255 where int8 ones clamp to -128..127."""
    return (0, 255) if t.type == "UINT8" else (-128, 127)


def codes_of(t, values):
    return np.array(values, dtype=np.uint8 if t.type == "UINT8" else np.int8)


def act_range(fused, scale, zp, codes=(-128, 127)):
    lo, hi = codes
    if fused in ("RELU", "RELU6", "RELU_N1_TO_1"):
        lo = max(lo, zp + int(round_away(f32((-1.0 if fused == "RELU_N1_TO_1" else 0.0) / f32(scale)))))
    if fused in ("RELU6", "RELU_N1_TO_1"):
        hi = min(hi, zp + int(round_away(f32((6.0 if fused == "RELU6" else 1.0) / f32(scale)))))
    return lo, hi


def k_add_sub(op, ins, out, opts):
    a, b = ins
    left_shift = 20
    twice_max = 2.0 * max(float(a.scale), float(b.scale))
    m1, s1 = quantize_multiplier(float(a.scale) / twice_max)
    m2, s2 = quantize_multiplier(float(b.scale) / twice_max)
    mo, so = quantize_multiplier(twice_max / ((1 << left_shift) * float(out.scale)))
    lo, hi = act_range(opts.get("fused_activation_function", "NONE"), out.scale, out.zp, code_range(out))
    xa, xb = broadcast_pairs(a, b, out.shape)
    res = []
    for x, y in zip(xa, xb):
        v1 = mbqm((x - a.zp) * (1 << left_shift), m1, s1)
        v2 = mbqm((y - b.zp) * (1 << left_shift), m2, s2)
        raw = v1 + v2 if op == "ADD" else v1 - v2
        res.append(max(lo, min(hi, mbqm(raw, mo, so) + out.zp)))
    return codes_of(out, res)


def k_mul(op, ins, out, opts):
    a, b = ins
    m, s = quantize_multiplier(float(a.scale) * float(b.scale) / float(out.scale))
    lo, hi = act_range(opts.get("fused_activation_function", "NONE"), out.scale, out.zp, code_range(out))
    xa, xb = broadcast_pairs(a, b, out.shape)
    return codes_of(out, [max(lo, min(hi, out.zp + mbqm((x - a.zp) * (y - b.zp), m, s))) for x, y in zip(xa, xb)])


def k_squared_difference(op, ins, out, opts):
    # micro squared_difference.cc: both inputs on twice the larger scale after a shift of 7.
    a, b = ins
    left_shift = 7
    twice_max = 2.0 * max(float(a.scale), float(b.scale))
    m1, s1 = quantize_multiplier(float(a.scale) / twice_max)
    m2, s2 = quantize_multiplier(float(b.scale) / twice_max)
    mo, so = quantize_multiplier(twice_max * twice_max / float(np.float32((1 << (2 * left_shift)) * f32(out.scale))))
    xa, xb = broadcast_pairs(a, b, out.shape)
    res = []
    for x, y in zip(xa, xb):
        d = mbqm((x - a.zp) * (1 << left_shift), m1, s1) - mbqm((y - b.zp) * (1 << left_shift), m2, s2)
        res.append(clamp8(mbqm(d * d, mo, so) + out.zp))
    return np.array(res, dtype=np.int8)


def k_max_min(op, ins, out, opts):
    xa, xb = broadcast_pairs(ins[0], ins[1], out.shape)
    f = max if op == "MAXIMUM" else min
    return codes_of(out, [f(x, y) for x, y in zip(xa, xb)])


def k_pool(op, ins, out, opts):
    x = ins[0].data
    n, h, w, c = x.shape
    fh, fw = opts["filter_height"], opts["filter_width"]
    sh, sw = opts["stride_h"], opts["stride_w"]
    _, oh, ow, _ = out.shape
    same = opts.get("padding", "SAME") == "SAME"  # the schema's default
    ph = max(0, ((oh - 1) * sh + fh - h) // 2) if same else 0
    pw = max(0, ((ow - 1) * sw + fw - w) // 2) if same else 0
    lo, hi = act_range(opts.get("fused_activation_function", "NONE"), out.scale, out.zp, code_range(out))
    # uint8 sums are never negative: TFLite's uint8 average, (sum + count / 2) / count, is the branch below.
    y = np.zeros(out.shape, dtype=np.uint8 if out.type == "UINT8" else np.int8)
    for b in range(n):
        for oy in range(oh):
            for ox in range(ow):
                y0, x0 = oy * sh - ph, ox * sw - pw
                win = x[b, max(0, y0):min(h, y0 + fh), max(0, x0):min(w, x0 + fw), :].astype(np.int64)
                cnt = win.shape[0] * win.shape[1]
                for ch in range(c):
                    if op == "MAX_POOL_2D":
                        v = int(win[:, :, ch].max())
                    else:
                        acc = int(win[:, :, ch].sum())
                        v = tdiv(acc + cnt // 2, cnt) if acc > 0 else tdiv(acc - cnt // 2, cnt)
                    y[b, oy, ox, ch] = max(lo, min(hi, v))
    return y


def lut_op(ins, f):
    x = ins[0].data.reshape(-1)
    table = {v: f(v) for v in range(-128, 128)}
    return np.array([table[int(v)] for v in x], dtype=np.int8)


def lut_populate(ins, out, transform):
    """TFLite's LUTPopulate: dequantise, transform and requantise in float, std::round, clamped."""
    a = ins[0]
    inverse = f32(1.0 / f32(out.scale))

    def f(v):
        y = transform(f32(f32(a.scale) * (v - a.zp)))
        return clamp8(int(f32(round_away(f32(y * inverse)) + out.zp)))

    return lut_op(ins, f)


def k_logistic(op, ins, out, opts):
    a = ins[0]
    standard = (1.0 / 256, -128) if op == "LOGISTIC" else (1.0 / 128, 0)
    if (f32(out.scale), out.zp) != standard:
        # Another output quantisation: TFLite Micro stops; TFLite's default kernels take a float
        # table (LOGISTIC only with the output scale 1/256).
        if op == "LOGISTIC":
            if f32(out.scale) != 1.0 / 256:
                raise ValueError("LOGISTIC with an output scale other than 1/256: TFLite stops")
            return lut_populate(ins, out, lambda x: f32(1.0 / f32(1.0 + f32(math.exp(-x)))))
        return lut_populate(ins, out, lambda x: f32(math.tanh(x)))
    ib = 4
    q, left = math.frexp(float(a.scale) * float(1 << (31 - ib)))
    mult = int(round_away(q * (1 << 31)))
    radius = input_radius(ib, left)

    def f(v):
        d = v - a.zp
        if d <= -radius:
            return -128
        if d >= radius:
            return 127
        if op == "LOGISTIC":
            r = rdbypot(fp_logistic(mbqm(d, mult, left), ib), 31 - 8)
            return clamp8(r - 128)
        return clamp8(rdbypot(fp_tanh(mbqm(d, mult, left), ib), 31 - 7))

    return lut_op(ins, f)


def k_hard_swish(op, ins, out, opts):
    a = ins[0]
    hires = f32(f32(1.0 / 128.0) * f32(a.scale))
    om32, oexp = quantize_multiplier(f32(hires / f32(out.scale)))
    om = downscale16(om32)
    rm32, rexp = quantize_multiplier(f32(hires / f32(3.0 / 32768.0)))
    rm = downscale16(rm32)
    assert oexp <= 0

    def f(v):
        iv = wrap16(v - a.zp)
        hi_in = wrap16(iv * 128)
        pre_out = srdhm16(hi_in, om)
        r = hi_in
        if rexp > 0:
            r = sat_left16(r, rexp - 1)
        r = srdhm16(r, rm)
        if rexp > 0:
            r = sat_left16(r, 1)
        if rexp < 0:
            r = rdbypot(r, -rexp)
        r = (r + (1 << 15)) >> 1
        o = rdbypot(sdhm16(r, pre_out), -oexp)
        return clamp8(wrap16(o + out.zp))

    return lut_op(ins, f)


def k_leaky_relu(op, ins, out, opts):
    a = ins[0]
    alpha = f32(opts.get("alpha", 0.0))
    ma, sa = quantize_multiplier(f32(f32(f32(a.scale) * alpha) / f32(out.scale)))
    mi, si = quantize_multiplier(f32(f32(a.scale) / f32(out.scale)))

    def f(v):
        d = v - a.zp
        return clamp8(out.zp + (mbqm(d, mi, si) if d >= 0 else mbqm(d, ma, sa)))

    return lut_op(ins, f)


def k_abs(op, ins, out, opts):
    # micro elementwise.cc AbsEvalQuantized; the multiplier from the float quotient of the scales.
    a = ins[0]
    m, s = quantize_multiplier(f32(f32(a.scale) / f32(out.scale)))
    return lut_op(ins, lambda v: clamp8(mbqm(abs(v - a.zp), m, s) + out.zp))


def k_elu(op, ins, out, opts):
    # micro elu.cc: a table filled in float arithmetic, exp(x) - 1 below zero, rounded half away.
    a = ins[0]
    inverse = np.float32(1.0) / np.float32(out.scale)

    def f(v):
        x = np.float32(a.scale) * np.float32(v - a.zp)
        t = np.float32(np.exp(x) - np.float32(1.0)) if x < 0 else x
        return clamp8(int(round_away(float(np.float32(t * inverse)))) + out.zp)

    return lut_op(ins, f)


def k_relu(op, ins, out, opts):
    a = ins[0]
    if op == "RELU6":
        # micro Relu6: clamps the input codes between the input's codes of 0 and 6.
        six = clamp8(int(round_away(f32(6.0 / f32(a.scale)))) + a.zp)
        return lut_op(ins, lambda v: min(max(v, a.zp), six))
    m, s = quantize_multiplier(f32(f32(a.scale) / f32(out.scale)))
    lo_real, hi_real = (-1.0, 1.0) if op == "RELU_N1_TO_1" else (0.0, None)
    lo = max(-128, out.zp + int(round_away(f32(lo_real / f32(out.scale)))))
    hi = 127 if hi_real is None else min(127, out.zp + int(round_away(f32(hi_real / f32(out.scale)))))
    return lut_op(ins, lambda v: max(lo, min(hi, out.zp + mbqm(v - a.zp, m, s))))


def k_softmax(op, ins, out, opts):
    a = ins[0]
    beta = float(np.float32(opts.get("beta", 1.0)))
    ib = 5
    real = min(beta * float(a.scale) * float(1 << (31 - ib)), float((1 << 31) - 1))
    mult, left = quantize_multiplier(real)
    if left < 0:
        mult, left = 0, 0
    diff_min = -input_radius(ib, left)
    x = a.data.reshape(-1, a.shape[-1])
    y = np.zeros(x.shape, dtype=np.int8)
    for r in range(x.shape[0]):
        row = [int(v) for v in x[r]]
        mx = max(row)
        total = 0
        for v in row:
            d = v - mx
            if d >= diff_min:
                total = wrap32(total + sat_mul_pot(exp_on_negative_values(mbqm_gt1(d, mult, left), ib), -12))
        headroom = 32 - int(total & 0xFFFFFFFF).bit_length()
        bits_over_unit = 12 - headroom
        shifted = wrap32(((total << headroom) & 0xFFFFFFFF) - (1 << 31))
        scale = one_over_one_plus_x(shifted)
        for c, v in enumerate(row):
            d = v - mx
            if d >= diff_min:
                e = exp_on_negative_values(mbqm_gt1(d, mult, left), ib)
                y[r, c] = clamp8(rdbypot(srdhm(scale, e), bits_over_unit + 31 - 8) - 128)
            else:
                y[r, c] = -128
    return y


def k_quantize(op, ins, out, opts):
    a = ins[0]
    if a.type == "FLOAT32":
        s = np.float32(out.scale)
        return np.array([clamp8(int(round_away(float(np.float32(v) / s))) + out.zp) for v in a.data.reshape(-1)],
                        dtype=np.int8)
    m, s = quantize_multiplier(float(a.scale) / float(out.scale))
    return lut_op(ins, lambda v: clamp8(mbqm(v - a.zp, m, s) + out.zp))


def k_dequantize(op, ins, out, opts):
    a = ins[0]
    return np.array([np.float32(float(a.scale) * (int(v) - a.zp)) for v in a.data.reshape(-1)], dtype=np.float32)


def k_prelu(op, ins, out, opts):
    a, alpha = ins
    m1, s1 = quantize_multiplier(float(a.scale) / float(out.scale))
    m2, s2 = quantize_multiplier(float(a.scale) * float(alpha.scale) / float(out.scale))
    xa, xb = broadcast_pairs(a, alpha, out.shape)
    res = []
    for x, w in zip(xa, xb):
        d = x - a.zp
        v = mbqm(d, m1, s1) if d >= 0 else mbqm(d * (w - alpha.zp), m2, s2)
        res.append(clamp8(out.zp + v))
    return np.array(res, dtype=np.int8)


def k_pad(op, ins, out, opts):
    a, pads = ins[0], ins[1]
    codes = np.issubdtype(a.data.dtype, np.integer)
    value = out.zp if codes else 0.0
    if op == "PADV2" and len(ins) > 2:
        v = ins[2].data.reshape(-1)[0]
        value = int(v) if codes else float(v)
    return np.pad(a.data, [(int(p[0]), int(p[1])) for p in pads.data.reshape(-1, 2)], constant_values=value)


def same_pad(size, filt, stride, dilation, out_size):
    eff = (filt - 1) * dilation + 1
    return max(0, ((out_size - 1) * stride + eff - size)) // 2


def k_conv2d(op, ins, out, opts):
    """reference/integer_ops/conv.h ConvPerChannel (int8), reference/conv.h and depthwiseconv_uint8.h
    (uint8: the weights' zero point taken off each code, one multiplier, clamped to 0..255) and
    reference/conv.h (float, summed in float64 here: the test allows for the order of the sums)."""
    x, w = ins[0], ins[1]
    bias = ins[2].data.reshape(-1) if len(ins) > 2 and ins[2].data is not None else None
    n, h, wd, cin = x.data.shape
    _, oh, ow, cout = out.shape
    depthwise = op == "DEPTHWISE_CONV_2D"
    fh, fw = w.data.shape[1], w.data.shape[2]
    sh, sw = opts.get("stride_h", 1), opts.get("stride_w", 1)
    dh, dw = opts.get("dilation_h_factor", 1), opts.get("dilation_w_factor", 1)
    same = opts.get("padding", "SAME") == "SAME"
    ph = same_pad(h, fh, sh, dh, oh) if same else 0
    pw = same_pad(wd, fw, sw, dw, ow) if same else 0
    mult = cout // cin if depthwise else 1
    quantised = x.type in ("INT8", "UINT8")
    if quantised:
        lo, hi = act_range(opts.get("fused_activation_function", "NONE"), out.scale, out.zp, code_range(out))
        qm = []
        for c in range(cout):
            ws = w.scales[c] if len(w.scales) > 1 else w.scales[0]
            qm.append(quantize_multiplier(float(x.scale) * ws / float(out.scale)))
        y = np.zeros(out.shape, dtype=np.uint8 if out.type == "UINT8" else np.int8)
    else:
        y = np.zeros(out.shape, dtype=np.float32)
    xd = x.data.astype(np.int64 if quantised else np.float64)
    wdat = w.data.astype(np.int64 if quantised else np.float64)
    if w.type == "UINT8":
        wdat = wdat - w.zp
    for b in range(n):
        for oy in range(oh):
            for ox in range(ow):
                for c in range(cout):
                    acc = 0
                    for ky in range(fh):
                        iy = oy * sh - ph + ky * dh
                        if iy < 0 or iy >= h:
                            continue
                        for kx in range(fw):
                            ix = ox * sw - pw + kx * dw
                            if ix < 0 or ix >= wd:
                                continue
                            if depthwise:
                                v = xd[b, iy, ix, c // mult]
                                acc += wdat[0, ky, kx, c] * (v - x.zp if quantised else v)
                            else:
                                v = xd[b, iy, ix, :]
                                acc += int(np.dot(wdat[c, ky, kx, :], v - x.zp)) if quantised else float(
                                    np.dot(wdat[c, ky, kx, :], v))
                    if bias is not None:
                        acc += int(bias[c]) if quantised else float(bias[c])
                    if quantised:
                        m, e = qm[c]
                        y[b, oy, ox, c] = max(lo, min(hi, mbqm(int(acc), m, e) + out.zp))
                    else:
                        y[b, oy, ox, c] = f_activation(opts.get("fused_activation_function", "NONE"), acc)
    return y


def f_activation(fused, v):
    """A float convolution's fused activation."""
    lo, hi = {"RELU": (0.0, None), "RELU6": (0.0, 6.0), "RELU_N1_TO_1": (-1.0, 1.0)}.get(fused, (None, None))
    if lo is not None:
        v = max(lo, v)
    if hi is not None:
        v = min(hi, v)
    return v


def k_space_to_batch(op, ins, out, opts):
    """reference/space_to_batch_nd.h: padded with the zero point (0 for float)."""
    x = ins[0].data
    bh, bw = [int(v) for v in ins[1].data.reshape(-1)]
    p = ins[2].data.reshape(2, 2)
    fill = out.zp if np.issubdtype(x.dtype, np.integer) else 0
    xp = np.pad(x, [(0, 0), (int(p[0][0]), int(p[0][1])), (int(p[1][0]), int(p[1][1])), (0, 0)], constant_values=fill)
    n, h, w, c = xp.shape
    y = xp.reshape(n, h // bh, bh, w // bw, bw, c).transpose(2, 4, 0, 1, 3, 5)
    return y.reshape(bh * bw * n, h // bh, w // bw, c)


def k_batch_to_space(op, ins, out, opts):
    """reference/batch_to_space_nd.h."""
    x = ins[0].data
    bh, bw = [int(v) for v in ins[1].data.reshape(-1)]
    cr = ins[2].data.reshape(2, 2)
    nb, h, w, c = x.shape
    n = nb // (bh * bw)
    y = x.reshape(bh, bw, n, h, w, c).transpose(2, 3, 0, 4, 1, 5).reshape(n, h * bh, w * bw, c)
    return y[:, int(cr[0][0]):h * bh - int(cr[0][1]), int(cr[1][0]):w * bw - int(cr[1][1]), :]


def k_mirror_pad(op, ins, out, opts):
    # numpy names TFLite's two modes alike: REFLECT leaves the edge out, SYMMETRIC repeats it.
    a, pads = ins[0], ins[1]
    mode = {"REFLECT": "reflect", "SYMMETRIC": "symmetric"}[opts.get("mode", "REFLECT")]
    return np.pad(a.data, [(int(p[0]), int(p[1])) for p in pads.data.reshape(-1, 2)], mode=mode)


def k_concat(op, ins, out, opts):
    return np.concatenate([t.data for t in ins], axis=opts.get("axis", 0))


def k_reshape(op, ins, out, opts):
    return ins[0].data.reshape(-1)


def k_transpose(op, ins, out, opts):
    return np.transpose(ins[0].data, [int(v) for v in ins[1].data.reshape(-1)])


def k_mean(op, ins, out, opts):
    a = ins[0]
    axes = tuple(int(v) % len(a.shape) for v in ins[1].data.reshape(-1))
    sums = a.data.astype(np.int64).sum(axis=axes).reshape(-1)
    n = 1
    for ax in axes:
        n *= a.shape[ax]
    m, s = quantize_multiplier(float(a.scale) / float(out.scale))
    shift = min(n.bit_length() - 1, 32)
    shift = min(shift, 31 + s)
    m = ((m << shift) // n) if m >= 0 else tdiv(m << shift, n)
    s -= shift
    return np.array([clamp8(mbqm(wrap32(int(v) - a.zp * n), m, s) + out.zp) for v in sums], dtype=np.int8)


def inv_sqrt_multiplier_exp(x):
    """GetInvSqrtQuantizedMultiplierExp with reverse_shift -1: (multiplier, shift)."""
    if x <= 1:
        return I32_MAX, 0
    shift = 11
    while x >= (1 << 29):
        x //= 4
        shift += 1
    pairs = (32 - x.bit_length() - 1) // 2 - 1
    shift -= pairs
    x <<= 2 * pairs
    half_input = sat_mul_pot(x >> 1, -1)  # Q3.28
    half_three = (1 << 28) + (1 << 27)
    r = 1 << 28
    for _ in range(5):
        r3 = sat_mul_pot(srdhm(srdhm(r, r), r), 6)
        r = sat_mul_pot(wrap32(srdhm(half_three, r) - srdhm(half_input, r3)), 3)
    r = srdhm(r, 1518500250)
    if shift < 0:
        r = wrap32(r << -shift)
        shift = 0
    return r, -shift


def k_rsqrt(op, ins, out, opts):
    a = ins[0]
    if int(a.data.min()) < a.zp:
        raise ValueError("RSQRT of a negative value: TFLite Micro stops")
    m, s = quantize_multiplier(1.0 / (math.sqrt(float(a.scale)) * float(out.scale)))

    def f(v):
        d = v - a.zp
        if d == 0:
            return 127
        im, ish = inv_sqrt_multiplier_exp(d)
        return clamp8(mbqm(mbqm(1, im, ish + 20), m, s - 20) + out.zp)

    return lut_op(ins, f)


def k_gelu(op, ins, out, opts):
    approximate = opts.get("approximate", False)
    k = f32(f32(2.0 / math.sqrt(math.pi) * math.sqrt(0.5)))

    def f(x):
        if approximate:
            cube = f32(f32(f32(f32(0.044715) * x) * x) * x)
            return f32(f32(0.5 * x) * f32(1.0 + f32(math.tanh(f32(k * f32(x + cube))))))
        return f32(f32(0.5 * x) * f32(math.erfc(f32(x * f32(-math.sqrt(0.5))))))

    return lut_populate(ins, out, f)


COMPARE = {"LESS": lambda x, y: x < y, "LESS_EQUAL": lambda x, y: x <= y, "GREATER": lambda x, y: x > y,
           "GREATER_EQUAL": lambda x, y: x >= y, "EQUAL": lambda x, y: x == y, "NOT_EQUAL": lambda x, y: x != y}


def k_compare(op, ins, out, opts):
    # Both sides shifted left by 8 and multiplied by their own scale's multiplier.
    a, b = ins
    xa, xb = broadcast_pairs(a, b, out.shape)
    if a.type != "INT8":
        return np.array([COMPARE[op](x, y) for x, y in zip(xa, xb)], dtype=np.bool_)
    m1, s1 = quantize_multiplier(float(a.scale))
    m2, s2 = quantize_multiplier(float(b.scale))
    return np.array([COMPARE[op](mbqm((x - a.zp) * 256, m1, s1), mbqm((y - b.zp) * 256, m2, s2))
                     for x, y in zip(xa, xb)], dtype=np.bool_)


def k_reduce(op, ins, out, opts):
    a = ins[0]
    axes = tuple(sorted(set(int(v) % len(a.shape) for v in ins[1].data.reshape(-1))))
    if op == "REDUCE_ANY":
        return np.any(a.data, axis=axes).reshape(-1)
    if a.type == "FLOAT32":
        f = {"SUM": np.sum, "REDUCE_MAX": np.max, "REDUCE_MIN": np.min, "REDUCE_PROD": np.prod}[op]
        return f(a.data, axis=axes).astype(np.float32).reshape(-1)
    if op in ("REDUCE_MAX", "REDUCE_MIN"):
        if f32(a.scale) != f32(out.scale) or a.zp != out.zp:
            raise ValueError(op + " with another output quantisation: TFLite Micro stops")
        return (np.max if op == "REDUCE_MAX" else np.min)(a.data, axis=axes).reshape(-1)
    if op == "REDUCE_PROD":
        return k_reduce_prod(a, axes, out)
    if op != "SUM":
        raise ValueError("no int8 " + op + " in TFLite Micro")
    n = 1
    for ax in axes:
        n *= a.shape[ax]
    # micro reduce_common.cc EvalSumHelper -> QuantizedMeanOrSum(compute_sum=true): the int32 sum
    # less n zero points (both wrapping), one fixed-point multiplier, saturated to int8.
    m, s = quantize_multiplier(float(a.scale) / float(out.scale))
    sums = a.data.astype(np.int64).sum(axis=axes).reshape(-1)
    return np.array([clamp8(mbqm(wrap32(wrap32(int(v)) - a.zp * n), m, s) + out.zp) for v in sums], dtype=np.int8)


def mbqm64(x, m, shift):
    """MultiplyByQuantizedMultiplier of an int64 value: the multiplier rounded to 16 bits, one
    rounding shift, the low 32 bits kept."""
    reduced = (m + (1 << 15)) >> 16 if m < 0x7FFF0000 else 0x7FFF
    total = 15 - shift
    return wrap32((x * reduced + (1 << (total - 1))) >> total)


def k_reduce_prod(a, axes, out):
    # TFLite's reduce.cc (TFLite Micro has no REDUCE_PROD): PrepareProd's GetQuantProdScaling,
    # in_scale / out_scale ** (1 / n) with n = input size // output size, quantised once; then
    # reference/reduce.h QuantizedReduceProd: the first code less the zero point, each further
    # one multiplied in and requantised, in row-major order, the product requantised once more.
    n = a.data.size // (int(np.prod(out.shape)) if out.shape else 1)
    m, s = quantize_multiplier(a.scale / math.pow(out.scale, 1.0 / n))
    lo, hi = (-32768, 32767) if a.type == "INT16" else (-128, 127)
    kept = [d for d in range(a.data.ndim) if d not in axes]
    # The reduced axes innermost, each output's elements then in the order the input holds them.
    lines = np.transpose(a.data, kept + list(axes)).reshape(-1, n)
    result = []
    for line in lines:
        acc = 0
        for k, code in enumerate(int(v) for v in line):
            acc = code - a.zp if k == 0 else mbqm64(acc * (code - a.zp), m, s)
        result.append(max(lo, min(hi, mbqm64(acc, m, s) + out.zp)))
    return np.array(result, dtype=np.int16 if a.type == "INT16" else np.int8)


def log_x_for_x_ge_1(raw, input_bits, output_bits):
    """log_x_for_x_greater_than_or_equal_to_1_impl: Q(input_bits) in, Q(output_bits) out."""
    accum_bits = output_bits + 1

    def sat(x):
        return max(I32_MIN, min(I32_MAX, x))

    log_2, sqrt_sqrt_half, sqrt_half, one_quarter = 1488522236, 1805811301, 1518500250, 536870912
    alpha_n, alpha_d, alpha_i, alpha_f = 117049297, 127690142, 1057819769, 638450708
    shifted_quarter = sat_mul_pot(one_quarter, -accum_bits)
    z_a_headroom_plus_1 = 32 - (raw & 0xFFFFFFFF).bit_length()
    r_a_raw = sat_mul_pot(srdhm(sat_mul_pot(raw, z_a_headroom_plus_1 - 1), sqrt_half), 1)
    z_a_pow_2_adj = sat(sat_mul_pot(input_bits - z_a_headroom_plus_1, 31 - accum_bits) + shifted_quarter)
    z_b_headroom = 32 - (srdhm(raw, sqrt_half) & 0xFFFFFFFF).bit_length() - 1
    r_b_raw = sat_mul_pot(raw, z_b_headroom)
    z_b_pow_2_adj = sat(sat_mul_pot(input_bits - z_b_headroom, 31 - accum_bits) - shifted_quarter)
    r = min(r_a_raw, r_b_raw)
    z_pow_2_adj = max(z_a_pow_2_adj, z_b_pow_2_adj)
    p = rounding_half_sum(r, sqrt_sqrt_half)
    q = wrap32(r - sqrt_sqrt_half)
    q = wrap32(q + q)
    common_sq = srdhm(q, q)
    num = wrap32(srdhm(q, r) + srdhm(srdhm(q, common_sq), alpha_n))
    denom_minus_one = wrap32(srdhm(p, wrap32(wrap32(alpha_i + q) + srdhm(alpha_d, common_sq))) + srdhm(alpha_f, q))
    recip_denom = one_over_one_plus_x(denom_minus_one)
    num_scaled = sat_mul_pot(num, -accum_bits)
    total = wrap32(srdhm(z_pow_2_adj, log_2) + srdhm(num_scaled, recip_denom))
    return sat_mul_pot(total, accum_bits - output_bits)


def k_log_softmax(op, ins, out, opts):
    # micro log_softmax.cc: output fixed at 16/256, zero point 127; inputs as Q5.26, sums as Q12.19.
    a = ins[0]
    if f32(out.scale) != 16.0 / 256 or out.zp != 127:
        raise ValueError("LOG_SOFTMAX output other than 16/256, 127: TFLite Micro stops")
    real = min(float(a.scale) * float(1 << 26), float((1 << 31) - 1))
    mult, left = quantize_multiplier(real)
    assert left >= 0
    rev_mult, rev_shift = quantize_multiplier(float(1 << (31 - left)) / float(mult))
    diff_min = -input_radius(5, left)
    x = a.data.reshape(-1, a.shape[-1])
    y = np.zeros(x.shape, dtype=np.int8)
    for r in range(x.shape[0]):
        row = [int(v) for v in x[r]]
        mx = max(row)
        total = 0
        for v in row:
            if v - mx >= diff_min:
                total = wrap32(total + sat_mul_pot(exp_on_negative_values(mbqm(v - mx, mult, left), 5), -12))
        log_sum = log_x_for_x_ge_1(total, 12, 5)
        adjusted = max(diff_min - 1, mbqm(wrap32(log_sum + I32_MIN), rev_mult, rev_shift))
        for c, v in enumerate(row):
            if v - mx > adjusted:
                y[r, c] = clamp8(rdbypot(wrap32(mbqm(v - mx, mult, left) - log_sum), 31 - 5 - 4) + 127)
            else:
                y[r, c] = -128
    return y


KERNELS = {
    "ADD": k_add_sub, "SUB": k_add_sub, "MUL": k_mul, "MAXIMUM": k_max_min, "SQUARED_DIFFERENCE": k_squared_difference, "MINIMUM": k_max_min,
    "AVERAGE_POOL_2D": k_pool, "MAX_POOL_2D": k_pool, "LOGISTIC": k_logistic, "TANH": k_logistic,
    "HARD_SWISH": k_hard_swish, "LEAKY_RELU": k_leaky_relu, "RELU": k_relu, "RELU6": k_relu,
    "RELU_N1_TO_1": k_relu, "SOFTMAX": k_softmax, "QUANTIZE": k_quantize, "DEQUANTIZE": k_dequantize,
    "PRELU": k_prelu, "PAD": k_pad, "PADV2": k_pad, "MIRROR_PAD": k_mirror_pad, "CONCATENATION": k_concat, "RESHAPE": k_reshape,
    "TRANSPOSE": k_transpose, "MEAN": k_mean, "ABS": k_abs, "ELU": k_elu, "SQUEEZE": k_reshape,
    "RSQRT": k_rsqrt, "GELU": k_gelu, "SUM": k_reduce, "REDUCE_MAX": k_reduce, "REDUCE_MIN": k_reduce,
    "REDUCE_PROD": k_reduce, "REDUCE_ANY": k_reduce, "LOG_SOFTMAX": k_log_softmax, "CONV_2D": k_conv2d,
    "DEPTHWISE_CONV_2D": k_conv2d, "SPACE_TO_BATCH_ND": k_space_to_batch, "BATCH_TO_SPACE_ND": k_batch_to_space,
}
KERNELS.update({name: k_compare for name in COMPARE})


def run(model_path, input_files):
    with open(model_path) as f:
        model = json.load(f)
    g = model["subgraphs"][0]
    files = {idx: input_files[k] for k, idx in enumerate(g["inputs"])}
    # The operators in their stored order, each output kept for the operators after it.
    computed = {}
    result = None
    for op in g["operators"]:
        code = model["operator_codes"][op.get("opcode_index", 0)]["builtin_code"]
        ins = []
        for i in op["inputs"]:
            t = T(model, i, files)
            if i in computed:
                t.data = computed[i]
            ins.append(t)
        out = T(model, op["outputs"][0], files)
        result = np.asarray(KERNELS[code](code, ins, out, op.get("builtin_options", {})))
        computed[op["outputs"][0]] = result.reshape(out.shape) if out.shape else result
    return np.ascontiguousarray(computed.get(g["outputs"][0], result)).tobytes().hex()


def main():
    with open(sys.argv[1]) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            try:
                print(run(parts[0], parts[1:]))
            except Exception as e:  # one model's fault must not hide the others' lines
                print("ERROR " + type(e).__name__ + ": " + str(e).replace("\n", " "))


if __name__ == "__main__":
    main()
