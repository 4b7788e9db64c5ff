/* Shape-specialised int8 convolution bodies: the same bytes as the portable ones in ai_conv.c,
 * with far fewer instructions. Channel-last tensors, but for a plain convolution's channel-first
 * output and a depthwise one's channel-first input. The filter window is clipped once per
 * output pixel (no bounds test per tap); a clipped filter row of a plain convolution is one
 * contiguous run of input and of weights, so its dot product runs over (taps x channels) at once,
 * four output channels sharing each input load. Requantisation parameters are formed once per
 * channel per call, from the double's bits. */
#include <float.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "ai_dsp.h"

/* Channels whose multipliers are held at once. */
#define RT_FAST_BLOCK 64

/* The channel-first depthwise body: one input plane per channel, a filter window that never
 * leaves it, channel-last output. */
static int plane_depthwise_ok(const rt_conv* c) {
    return c->depthwise && c->in_ch_first && !c->out_ch_first && c->out_ch == c->in_ch && c->dx == 1 &&
           c->dy == 1 && c->px == 0 && c->py == 0 && c->out_w > 0 && c->out_h > 0 &&
           (c->out_w - 1) * c->sx + c->fw <= c->in_w && (c->out_h - 1) * c->sy + c->fh <= c->in_h &&
           c->fw * c->fh <= 9;
}

int rt_conv_s8_fast_ok(const rt_conv* c, const rt_conv_post* post) {
    if (c->in_ch_first) return (!post || post->pool_kind == 0) && plane_depthwise_ok(c);
    /* A plain convolution writes a channel-first output as well (for a channel-first reader). */
    if (c->out_ch_first) {
        rt_conv last = *c;
        last.out_ch_first = 0;
        return !c->depthwise && rt_conv_fast_geometry(&last, post);
    }
    /* The int8 depthwise body also steps over a dilated window. */
    if (c->depthwise && (c->dx != 1 || c->dy != 1)) {
        rt_conv undilated = *c;
        undilated.dx = undilated.dy = 1;
        return rt_conv_fast_geometry(&undilated, post);
    }
    return rt_conv_fast_geometry(c, post);
}

int rt_conv_fast_geometry(const rt_conv* c, const rt_conv_post* post) {
    if (post && post->pool_kind != 0) return 0;
    if (c->in_ch_first || c->out_ch_first) return 0;
    if (c->dx != 1 || c->dy != 1) return 0;
    if (!c->depthwise && c->groups != 1) return 0;
    return 1;
}

void rt_quantize_multiplier_ratio(ai_float a, ai_float b, ai_float c, ai_i32* mult, ai_i32* shift);

/* The odd part of v (v > 0). */
static ai_u32 ratio_odd(ai_u32 v) {
    while (!(v & 1u)) v >>= 1;
    return v;
}

/* rt_quantize_multiplier_ratio of operands other than three positive normal floats, out of line
 * (the common case pays nothing for it). A zero, infinite or NaN quotient has no multiplier: 0.
 * Otherwise each magnitude's significand (a subnormal one normalised) is taken as a float in
 * [1, 2), whose quotient, in [0.5, 4), the common case forms; the exponents are added back
 * afterwards (the roundings do not depend on them). A negative quotient is the positive one's
 * negation, but for a fraction that rounded up to 2^31: there the positive multiplier carried
 * into the exponent, while the negative one stays -2^31 at the exponent before. That fraction
 * gives the multiplier 2^30 without being one half, which only an exact power of two is (the
 * 48-bit product of two significands over a third is never within 2^-54 of a power of two
 * otherwise). */
#if defined(__GNUC__)
__attribute__((noinline))
#endif
static void ratio_special(ai_u32 ua, ai_u32 ub, ai_u32 uc, ai_i32* mult, ai_i32* shift) {
    const int neg = (int)((ua ^ ub ^ uc) >> 31);
    const ai_u32 in[3] = {ua, ub, uc};
    ai_u32 sig[3];
    ai_float unit[3];
    int k, e[3], total;
    ai_i32 m, s;
    ai_i64 q;
    for (k = 0; k < 3; ++k) {
        const ai_u32 mag = in[k] & 0x7FFFFFFFu;
        ai_u32 u;
        if (mag == 0u || mag >= 0x7F800000u) {
            *mult = 0;
            *shift = 0;
            return;
        }
        e[k] = (int)(mag >> 23);
        sig[k] = mag & 0x7FFFFFu;
        if (e[k] == 0) {
            e[k] = 1;
            while (!(sig[k] & 0x800000u)) {
                sig[k] <<= 1;
                --e[k];
            }
        }
        sig[k] |= 0x800000u;
        u = (sig[k] & 0x7FFFFFu) | (127u << 23);
        memcpy(&unit[k], &u, sizeof u);
    }
    rt_quantize_multiplier_ratio(unit[0], unit[1], unit[2], &m, &s);
    total = s + (e[0] - 127) + (e[1] - 127) - (e[2] - 127);
    q = m;
    if (neg) {
        if (m == (ai_i32)1 << 30 &&
            (ai_u64)ratio_odd(sig[0]) * (ai_u64)ratio_odd(sig[1]) != (ai_u64)ratio_odd(sig[2])) {
            q = -((ai_i64)1 << 31);
            --total;
        } else {
            q = -q;
        }
    }
    rt_quantize_multiplier_store(q, total, mult, shift);
}

/* rt_quantize_multiplier((double)a * (double)b / (double)c, ...) in integer arithmetic, for the
 * cores without a double-precision unit (there the double division alone costs hundreds of
 * instructions a channel, and the double routines some 2.5 KB of flash): the product of two
 * floats is exact in a double, so the double quotient is the significands' quotient A*B/C
 * rounded to 53 bits, to nearest even (no float quotient leaves a double's range). That quotient
 * is formed exactly by long division (eight bits at a time, 32-bit divisions), then rounded as
 * the division rounds, then to the multiplier's 31 bits as rt_quantize_multiplier does. Zero,
 * negative, subnormal, infinite and NaN scales take ratio_special. */
void rt_quantize_multiplier_ratio(ai_float a, ai_float b, ai_float c, ai_i32* mult, ai_i32* shift) {
    ai_u32 ua, ub, uc, r, qd;
    int ea, eb, ec, bits, drop, ef;
    ai_u32 half, low;
    ai_u64 p, q, sig;
    memcpy(&ua, &a, sizeof ua);
    memcpy(&ub, &b, sizeof ub);
    memcpy(&uc, &c, sizeof uc);
    ea = (int)((ua >> 23) & 0xFFu);
    eb = (int)((ub >> 23) & 0xFFu);
    ec = (int)((uc >> 23) & 0xFFu);
    if ((ua | ub | uc) >> 31 || ea == 0 || eb == 0 || ec == 0 || ea == 0xFF || eb == 0xFF || ec == 0xFF) {
        ratio_special(ua, ub, uc, mult, shift);
        return;
    }
    /* a = A 2^(ea-150), A in [2^23, 2^24) (biased exponents). */
    ua = (ua & 0x7FFFFFu) | 0x800000u;
    ub = (ub & 0x7FFFFFu) | 0x800000u;
    uc = (uc & 0x7FFFFFu) | 0x800000u;
    p = (ai_u64)ua * (ai_u64)ub; /* [2^46, 2^48) */
    /* q = floor(p 2^32 / C): the top 32 bits of p first, then its last 16 and 32 zero bits, one
     * 8-bit digit a step (the remainder stays below 2^24). The digits are gathered in two 32-bit
     * words, q = hi 2^32 + lo: 64-bit shifts cost several instructions each on a 32-bit core. */
    {
        const ai_u32 pl = (ai_u32)p;
        ai_u32 hi, lo;
        r = (ai_u32)(p >> 16);
        hi = r / uc;
        r -= hi * uc;
#define RT_QM_DIGIT(acc, next)       \
    r = (r << 8) | (next);           \
    qd = r / uc;                     \
    r -= qd * uc;                    \
    acc = ((acc) << 8) | qd
        RT_QM_DIGIT(hi, (pl >> 8) & 0xFFu);
        RT_QM_DIGIT(hi, pl & 0xFFu);
        lo = 0;
        RT_QM_DIGIT(lo, 0u);
        RT_QM_DIGIT(lo, 0u);
        RT_QM_DIGIT(lo, 0u);
        RT_QM_DIGIT(lo, 0u);
#undef RT_QM_DIGIT
        /* q in [2^54, 2^57): hi in [2^22, 2^25) gives its bit length. */
        bits = 55 + (hi >= (1u << 23)) + (hi >= (1u << 24));
        q = ((ai_u64)hi << 32) | lo;
    }
    /* Round q to 53 bits, to nearest even, the remainder as the sticky bit. */
    drop = bits - 53;
    half = 1u << (drop - 1);
    low = (ai_u32)q & ((1u << drop) - 1u);
    sig = q >> drop;
    if (low > half || (low == half && (r != 0u || (sig & 1u)))) ++sig;
    /* real = sig 2^(drop + ea + eb - ec - 150 - 32 + 23 ...): as frexp's exponent ef with the
     * fraction sig / 2^53. */
    ef = drop + (ea - 127) + (eb - 127) - (ec - 127) - 2;
    if (sig == ((ai_u64)1 << 53)) {
        sig >>= 1;
        ++ef;
    }
    rt_quantize_multiplier_store((ai_i64)((sig + (1u << 21)) >> 22), ef, mult, shift);
}

static void multipliers(const rt_conv* c, int oc0, int n, rt_rq* rq) {
    int k;
    ai_i32 m, shift;
    if (c->rq_mult) {
        for (k = 0; k < n; ++k) {
            rt_conv_table_rq(c, oc0 + k, &m, &shift);
            rq[k] = rt_rq_make(m, shift);
        }
        return;
    }
    if (c->n_w_scales <= 1) {
        /* One scale: one multiplier for every channel. */
        rt_quantize_multiplier_ratio(c->in_scale, c->w_scales[0], c->out_scale, &m, &shift);
        rq[0] = rt_rq_make(m, shift);
        for (k = 1; k < n; ++k) rq[k] = rq[0];
        return;
    }
    for (k = 0; k < n; ++k) {
        const ai_float ws = c->w_scales[oc0 + k];
        rt_quantize_multiplier_ratio(c->in_scale, ws, c->out_scale, &m, &shift);
        rq[k] = rt_rq_make(m, shift);
    }
}

/* The output code range and zero point, kept in locals: int8 stores may alias any object, so
 * fields read through a pointer would be reloaded after every store. */
typedef struct {
    ai_i32 zo, lo, hi;
} rt_out_q;

static inline ai_i8 requant(rt_out_q q, ai_i32 acc, rt_rq rq) {
    acc = rt_rq_apply(acc, rq) + q.zo;
    acc = RT_MAX(acc, q.lo);
    acc = RT_MIN(acc, q.hi);
    return (ai_i8)acc;
}

/* The float requantisation of a layer that asks it (float_requant), as the portable body does
 * it: each channel's multiplier in float32, (in_scale * w_scale) / out_scale, and its real bias
 * over out_scale (0 without one) added to the scaled sum. */
static void float_multipliers(const rt_conv* c, int oc0, int n, ai_float* fm, ai_float* fb) {
    const int many = c->n_w_scales > 1;
    int k;
    for (k = 0; k < n; ++k) {
        const ai_float prod = c->in_scale * c->w_scales[many ? oc0 + k : 0];
        fm[k] = prod / c->out_scale;
        fb[k] = 0.0f;
        if (c->real_bias) {
            ai_float b;
            memcpy(&b, (const ai_u8*)c->real_bias + (ai_size)(oc0 + k) * sizeof b, sizeof b);
            fb[k] = b / c->out_scale;
        }
    }
}

/* acc * m + o rounded half to even, saturated first (the portable body's codes). rintf is a library
 * call on the M cores; past 1.5 * 2^23 the unit of a float is 1, so adding and taking off that
 * constant rounds |x| <= 512 in the default rounding mode (float evaluated as float only). */
static inline ai_i8 requant_float(rt_out_q q, ai_i32 acc, ai_float m, ai_float o) {
    ai_float x = o;
    ai_i32 v;
#if defined(__GNUC__) && defined(__ARM_FP) && (__ARM_FP & 4) && !defined(__FAST_MATH__) && defined(__thumb2__)
    /* As in dsp_requant_float: VMLA, product rounded then the sum. */
    __asm__("vmla.f32 %0, %1, %2" : "+t"(x) : "t"((ai_float)acc), "t"(m));
#else
    x = (ai_float)acc * m + o;
#endif
    if (x < -512.0f) x = -512.0f;
    if (x > 512.0f) x = 512.0f;
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0 && !defined(__FAST_MATH__)
    v = (ai_i32)((x + 12582912.0f) - 12582912.0f);
#else
    v = (ai_i32)rintf(x);
#endif
    v += q.zo;
    v = RT_MAX(v, q.lo);
    v = RT_MIN(v, q.hi);
    return (ai_i8)v;
}

/* A body's requantisation of channel k of its block: `fr` (a constant of the inlined body) picks
 * the float one, whose multipliers are fm[], else the fixed-point rq[]. */
#define RT_RQ(acc, k) (fr ? requant_float(q, (acc), fm[k], fb[k]) : requant(q, (acc), rq[k]))
#define RT_FILL_RQ(c, oc0, nb)                                                                     \
    do {                                                                                           \
        if (fr) float_multipliers((c), (oc0), (nb), fm, fb);                                       \
        else multipliers((c), (oc0), (nb), rq);                                                    \
    } while (0)

#if defined(RT_DSP)
/* Adds one weight row's four weights times the four inputs held as pairs (xe, xo) to *acc. */
static inline void smlad_row(const ai_i8* w, ai_i32 xe, ai_i32 xo, ai_i32* acc) {
    ai_i32 we, wo;
    rt_s8x4_pairs(w, &we, &wo);
    *acc = __smlad(wo, xo, __smlad(we, xe, *acc));
}

/* The same for two pixels' inputs (xe0, xo0) and (xe1, xo1), into *a and *b. */
static inline void smlad_row2(const ai_i8* w, ai_i32 xe0, ai_i32 xo0, ai_i32 xe1, ai_i32 xo1, ai_i32* a, ai_i32* b) {
    ai_i32 we, wo;
    rt_s8x4_pairs(w, &we, &wo);
    *a = __smlad(wo, xo0, __smlad(we, xe0, *a));
    *b = __smlad(wo, xo1, __smlad(we, xe1, *b));
}
#endif

/* Clipped window [lo, hi) of the filter taps along one axis. */
static void window(int origin, int filter, int extent, int* lo, int* hi) {
    *lo = origin < 0 ? -origin : 0;
    *hi = extent - origin < filter ? extent - origin : filter;
    if (*hi < *lo) *hi = *lo;
}

/* The taps [lo, hi) of a filter with dilation d whose input positions origin + d * tap lie in
 * [0, extent); window() for d = 1. */
static void window_dilated(int origin, int filter, int d, int extent, int* lo, int* hi) {
    const int room = extent - origin;
    const int reach = room <= 0 ? 0 : (room + d - 1) / d;
    *lo = origin < 0 ? (-origin + d - 1) / d : 0;
    *hi = reach < filter ? reach : filter;
    if (*hi < *lo) *hi = *lo;
}

#if defined(__GNUC__)
#define RT_FAST_INLINE static inline __attribute__((always_inline))
#define RT_FAST_APART static __attribute__((noinline))
#else
#define RT_FAST_INLINE static inline
#define RT_FAST_APART static
#endif

/* No body declares its output restrict: the generator may lay a layer's output over its input,
 * and a byte read through `in` and then stored through a restrict `out` is undefined behaviour in
 * C, whatever the order (a compiler may sink a load past the store). */

/* The plain bodies take the output layout as a constant, so that the channel-last one keeps its
 * unit channel step: `cf` true writes channel first, one plane per channel. */
RT_FAST_INLINE void conv_plain_body(const rt_conv* c, int b, const int cf, const int fr) {
    const ai_i8* in = (const ai_i8*)c->in + (ai_size)b * c->in_h * c->in_w * c->in_ch;
    ai_i8* out = (ai_i8*)c->out + (ai_size)b * c->out_h * c->out_w * c->out_ch;
    const rt_out_q q = {c->out_offset, c->act_min, c->act_max};
    const int in_w = c->in_w, in_h = c->in_h, fw = c->fw, fh = c->fh, sx = c->sx, sy = c->sy, px = c->px, py = c->py;
    const int out_w = c->out_w, out_h = c->out_h;
    const ai_i8* w = (const ai_i8*)c->w;
    const ai_i32* bias = (const ai_i32*)c->bias;
    const int in_ch = c->in_ch, out_ch = c->out_ch;
    const ai_i32 off = c->in_offset;
    const ai_size wstride = (ai_size)fh * fw * in_ch; /* one output channel's filter */
    const ai_size cs = cf ? (ai_size)out_h * out_w : 1; /* output elements from one channel to the next */
    rt_rq rq[RT_FAST_BLOCK];
    ai_float fm[RT_FAST_BLOCK], fb[RT_FAST_BLOCK];
    int oc0, oy, ox;
    for (oc0 = 0; oc0 < out_ch; oc0 += RT_FAST_BLOCK) {
        const int nb = RT_MIN(RT_FAST_BLOCK, out_ch - oc0);
        RT_FILL_RQ(c, oc0, nb);
        for (oy = 0; oy < out_h; ++oy) {
            int fy0, fy1;
            const int y0 = oy * sy - py;
            window(y0, fh, in_h, &fy0, &fy1);
            for (ox = 0; ox < out_w; ++ox) {
                int fx0, fx1, k = 0;
                const int x0 = ox * sx - px;
                ai_i8* o = cf ? out + (ai_size)oc0 * cs + (ai_size)oy * out_w + ox
                              : out + ((ai_size)oy * out_w + ox) * out_ch + oc0;
                ai_size len;
                window(x0, fw, in_w, &fx0, &fx1);
                len = (ai_size)(fx1 - fx0) * in_ch;
                for (; k + 4 <= nb; k += 4) {
                    const int oc = oc0 + k;
                    ai_i32 a0 = bias ? bias[oc] : 0, a1 = bias ? bias[oc + 1] : 0;
                    ai_i32 a2 = bias ? bias[oc + 2] : 0, a3 = bias ? bias[oc + 3] : 0;
                    int fy;
                    for (fy = fy0; fy < fy1; ++fy) {
                        const ai_i8* ip = in + ((ai_size)(y0 + fy) * in_w + (x0 + fx0)) * in_ch;
                        const ai_i8* w0 = w + (ai_size)oc * wstride + ((ai_size)fy * fw + fx0) * in_ch;
                        const ai_i8* w1 = w0 + wstride;
                        const ai_i8* w2 = w1 + wstride;
                        const ai_i8* w3 = w2 + wstride;
                        ai_size i = 0;
#if defined(RT_DSP)
                        /* Four inputs as two offset pairs, each row's four weights as two pairs. */
                        for (; i + 4 <= len; i += 4) {
                            ai_i32 xe, xo;
                            rt_s8x4_pairs_plus(ip + i, off, &xe, &xo);
                            smlad_row(w0 + i, xe, xo, &a0);
                            smlad_row(w1 + i, xe, xo, &a1);
                            smlad_row(w2 + i, xe, xo, &a2);
                            smlad_row(w3 + i, xe, xo, &a3);
                        }
#endif
                        for (; i < len; ++i) {
                            const ai_i32 xv = (ai_i32)ip[i] + off;
                            a0 += (ai_i32)w0[i] * xv;
                            a1 += (ai_i32)w1[i] * xv;
                            a2 += (ai_i32)w2[i] * xv;
                            a3 += (ai_i32)w3[i] * xv;
                        }
                    }
                    o[k * cs] = RT_RQ(a0, k);
                    o[(k + 1) * cs] = RT_RQ(a1, k + 1);
                    o[(k + 2) * cs] = RT_RQ(a2, k + 2);
                    o[(k + 3) * cs] = RT_RQ(a3, k + 3);
                }
                for (; k < nb; ++k) {
                    const int oc = oc0 + k;
                    ai_i32 a = bias ? bias[oc] : 0;
                    int fy;
                    for (fy = fy0; fy < fy1; ++fy) {
                        const ai_i8* ip = in + ((ai_size)(y0 + fy) * in_w + (x0 + fx0)) * in_ch;
                        const ai_i8* wp = w + (ai_size)oc * wstride + ((ai_size)fy * fw + fx0) * in_ch;
                        ai_size i = 0;
#if defined(RT_DSP)
                        for (; i + 4 <= len; i += 4) {
                            ai_i32 xe, xo;
                            rt_s8x4_pairs_plus(ip + i, off, &xe, &xo);
                            smlad_row(wp + i, xe, xo, &a);
                        }
#endif
                        for (; i < len; ++i) a += (ai_i32)wp[i] * ((ai_i32)ip[i] + off);
                    }
                    o[k * cs] = RT_RQ(a, k);
                }
            }
        }
    }
}

RT_FAST_APART void conv_plain(const rt_conv* c, int b) {
    if (c->out_ch_first) conv_plain_body(c, b, 1, 0);
    else conv_plain_body(c, b, 0, 0);
}

RT_FAST_APART void conv_plain_fr(const rt_conv* c, int b) {
    if (c->out_ch_first) conv_plain_body(c, b, 1, 1);
    else conv_plain_body(c, b, 0, 1);
}

/* Pointwise (1x1) convolution through two input columns: per pair of output pixels, each input
 * vector is copied once as 16-bit values with the input offset added, so every weight loaded
 * serves two pixels and every column value four channels. Integer sums in another order: the
 * same codes. Needs 2 x taps x channels int16: the caller's scratch, or for up to
 * RT_COL_STACK_TAPS taps the stack (the compiler lends no scratch then, so that the columns do
 * not add to the activation RAM at the layer where its input and output alone are the peak). On
 * larger filters the eight sums spill and the window-clipped body is faster, so they keep it
 * (callgrind, corvane-bench). */
#define RT_COL_STACK_TAPS 224
static ai_size col_taps(const rt_conv* c) { return (ai_size)c->fh * c->fw * c->in_ch; }

static int col_scratch_ok(const rt_conv* c) {
    return c->scratch && c->scratch_size >= 2 * col_taps(c) * sizeof(ai_i16) && ((uintptr_t)c->scratch % sizeof(ai_i16)) == 0;
}

static int col_ok(const rt_conv* c) {
    return !c->depthwise && c->fh * c->fw == 1 && (col_scratch_ok(c) || col_taps(c) <= RT_COL_STACK_TAPS);
}

static void fill_col(const rt_conv* c, const ai_i8* in, int p, ai_i16* restrict col) {
    const int oy = p / c->out_w, ox = p % c->out_w;
    const int y0 = oy * c->sy - c->py, x0 = ox * c->sx - c->px;
    const int fw = c->fw, in_ch = c->in_ch;
    const ai_i32 off = c->in_offset;
    int fx0, fx1, fy;
    window(x0, fw, c->in_w, &fx0, &fx1);
    for (fy = 0; fy < c->fh; ++fy) {
        const int iy = y0 + fy;
        ai_i16* row = col + (ai_size)fy * fw * in_ch;
        ai_size i;
        if (iy < 0 || iy >= c->in_h) {
            for (i = 0; i < (ai_size)fw * in_ch; ++i) row[i] = 0;
            continue;
        }
        for (i = 0; i < (ai_size)fx0 * in_ch; ++i) row[i] = 0;
        {
            const ai_i8* ip = in + ((ai_size)iy * c->in_w + (x0 + fx0)) * in_ch;
            const ai_size n = (ai_size)(fx1 - fx0) * in_ch;
            ai_i16* dst = row + (ai_size)fx0 * in_ch;
            for (i = 0; i < n; ++i) dst[i] = (ai_i16)((ai_i32)ip[i] + off);
        }
        for (i = (ai_size)fx1 * in_ch; i < (ai_size)fw * in_ch; ++i) row[i] = 0;
    }
}

RT_FAST_INLINE void conv_plain_col_body(const rt_conv* c, int b, const int cf, const int fr) {
    const ai_i8* in = (const ai_i8*)c->in + (ai_size)b * c->in_h * c->in_w * c->in_ch;
    ai_i8* out = (ai_i8*)c->out + (ai_size)b * c->out_h * c->out_w * c->out_ch;
    const rt_out_q q = {c->out_offset, c->act_min, c->act_max};
    const ai_i8* w = (const ai_i8*)c->w;
    const ai_i32* bias = (const ai_i32*)c->bias;
    const int out_ch = c->out_ch, n_pix = c->out_h * c->out_w;
    const ai_size cs = cf ? (ai_size)n_pix : 1; /* output elements from one channel to the next */
    const ai_size taps = col_taps(c);
    ai_i16* col0 = (ai_i16*)c->scratch;
    ai_i16* col1 = col0 + taps;
    rt_rq rq[RT_FAST_BLOCK];
    ai_float fm[RT_FAST_BLOCK], fb[RT_FAST_BLOCK];
    int oc0, p;
    for (oc0 = 0; oc0 < out_ch; oc0 += RT_FAST_BLOCK) {
        const int nb = RT_MIN(RT_FAST_BLOCK, out_ch - oc0);
        RT_FILL_RQ(c, oc0, nb);
        for (p = 0; p < n_pix; p += 2) {
            const int two = p + 1 < n_pix;
            ai_i8* o0 = cf ? out + (ai_size)oc0 * cs + p : out + (ai_size)p * out_ch + oc0;
            ai_i8* o1 = cf ? o0 + 1 : o0 + out_ch;
            int k = 0;
            fill_col(c, in, p, col0);
            if (two) fill_col(c, in, p + 1, col1);
            else
                for (ai_size i = 0; i < taps; ++i) col1[i] = 0;
            for (; k + 4 <= nb; k += 4) {
                const int oc = oc0 + k;
                const ai_i8* w0 = w + (ai_size)oc * taps;
                const ai_i8* w1 = w0 + taps;
                const ai_i8* w2 = w1 + taps;
                const ai_i8* w3 = w2 + taps;
                ai_i32 a0 = bias ? bias[oc] : 0, a1 = bias ? bias[oc + 1] : 0;
                ai_i32 a2 = bias ? bias[oc + 2] : 0, a3 = bias ? bias[oc + 3] : 0;
                ai_i32 b0 = a0, b1 = a1, b2 = a2, b3 = a3;
                ai_size i = 0;
#if defined(RT_DSP)
                /* Four column values of each pixel as the pairs (c0, c2) and (c1, c3), matching
                 * each row's four weights as two pairs. */
                for (; i + 4 <= taps; i += 4) {
                    ai_i32 xe0, xo0, xe1, xo1;
                    rt_s16x4_pairs(col0 + i, &xe0, &xo0);
                    rt_s16x4_pairs(col1 + i, &xe1, &xo1);
                    smlad_row2(w0 + i, xe0, xo0, xe1, xo1, &a0, &b0);
                    smlad_row2(w1 + i, xe0, xo0, xe1, xo1, &a1, &b1);
                    smlad_row2(w2 + i, xe0, xo0, xe1, xo1, &a2, &b2);
                    smlad_row2(w3 + i, xe0, xo0, xe1, xo1, &a3, &b3);
                }
#endif
                for (; i < taps; ++i) {
                    const ai_i32 x0 = col0[i], x1 = col1[i];
                    const ai_i32 v0 = w0[i], v1 = w1[i], v2 = w2[i], v3 = w3[i];
                    a0 += v0 * x0;
                    a1 += v1 * x0;
                    a2 += v2 * x0;
                    a3 += v3 * x0;
                    b0 += v0 * x1;
                    b1 += v1 * x1;
                    b2 += v2 * x1;
                    b3 += v3 * x1;
                }
                o0[k * cs] = RT_RQ(a0, k);
                o0[(k + 1) * cs] = RT_RQ(a1, k + 1);
                o0[(k + 2) * cs] = RT_RQ(a2, k + 2);
                o0[(k + 3) * cs] = RT_RQ(a3, k + 3);
                if (two) {
                    o1[k * cs] = RT_RQ(b0, k);
                    o1[(k + 1) * cs] = RT_RQ(b1, k + 1);
                    o1[(k + 2) * cs] = RT_RQ(b2, k + 2);
                    o1[(k + 3) * cs] = RT_RQ(b3, k + 3);
                }
            }
            for (; k < nb; ++k) {
                const int oc = oc0 + k;
                const ai_i8* wp = w + (ai_size)oc * taps;
                ai_i32 a = bias ? bias[oc] : 0, bb = a;
                ai_size i = 0;
#if defined(RT_DSP)
                for (; i + 4 <= taps; i += 4) {
                    ai_i32 xe0, xo0, xe1, xo1;
                    rt_s16x4_pairs(col0 + i, &xe0, &xo0);
                    rt_s16x4_pairs(col1 + i, &xe1, &xo1);
                    smlad_row2(wp + i, xe0, xo0, xe1, xo1, &a, &bb);
                }
#endif
                for (; i < taps; ++i) {
                    a += (ai_i32)wp[i] * col0[i];
                    bb += (ai_i32)wp[i] * col1[i];
                }
                o0[k * cs] = RT_RQ(a, k);
                if (two) o1[k * cs] = RT_RQ(bb, k);
            }
        }
    }
}

/* The column bodies out of line, over the lent scratch or else columns on the stack: that frame
 * is taken only while they run, not during the DSP bodies the dispatcher calls. */
RT_FAST_INLINE void conv_plain_col_run(const rt_conv* c, int b, const int fr) {
    ai_i16 local[2 * RT_COL_STACK_TAPS];
    rt_conv lent;
    const rt_conv* run = c;
    if (!col_scratch_ok(c)) {
        lent = *c;
        lent.scratch = local;
        lent.scratch_size = sizeof local;
        run = &lent;
    }
    if (run->out_ch_first) conv_plain_col_body(run, b, 1, fr);
    else conv_plain_col_body(run, b, 0, fr);
}

RT_FAST_APART void conv_plain_col(const rt_conv* c, int b) { conv_plain_col_run(c, b, 0); }
RT_FAST_APART void conv_plain_col_fr(const rt_conv* c, int b) { conv_plain_col_run(c, b, 1); }

RT_FAST_INLINE void conv_depthwise_body(const rt_conv* c, int b, const int fr) {
    const ai_i8* in = (const ai_i8*)c->in + (ai_size)b * c->in_h * c->in_w * c->in_ch;
    ai_i8* out = (ai_i8*)c->out + (ai_size)b * c->out_h * c->out_w * c->out_ch;
    const rt_out_q q = {c->out_offset, c->act_min, c->act_max};
    const int in_w = c->in_w, in_h = c->in_h, fw = c->fw, fh = c->fh, sx = c->sx, sy = c->sy, px = c->px, py = c->py;
    const int out_w = c->out_w, out_h = c->out_h, dy = c->dy, dx = c->dx;
    const ai_i8* w = (const ai_i8*)c->w; /* (fh, fw, out_ch) */
    const ai_i32* bias = (const ai_i32*)c->bias;
    const int in_ch = c->in_ch, out_ch = c->out_ch, dm = c->out_ch / c->in_ch;
    const ai_i32 off = c->in_offset;
    const ai_size step = (ai_size)dx * (ai_size)in_ch; /* input elements from one tap to the next */
    rt_rq rq[RT_FAST_BLOCK];
    ai_float fm[RT_FAST_BLOCK], fb[RT_FAST_BLOCK];
    int oc0, oy, ox;
    for (oc0 = 0; oc0 < out_ch; oc0 += RT_FAST_BLOCK) {
        const int nb = RT_MIN(RT_FAST_BLOCK, out_ch - oc0);
        RT_FILL_RQ(c, oc0, nb);
        for (oy = 0; oy < out_h; ++oy) {
            int fy0, fy1;
            const int y0 = oy * sy - py;
            window_dilated(y0, fh, dy, in_h, &fy0, &fy1);
            for (ox = 0; ox < out_w; ++ox) {
                int fx0, fx1, k = 0;
                const int x0 = ox * sx - px;
                ai_i8* o = out + ((ai_size)oy * out_w + ox) * out_ch + oc0;
                window_dilated(x0, fw, dx, in_w, &fx0, &fx1);
                if (dm == 1) {
                    /* Four neighbouring channels: neighbouring inputs and weights at every tap. */
                    for (; k + 4 <= nb; k += 4) {
                        const int oc = oc0 + k;
                        ai_i32 a0 = bias ? bias[oc] : 0, a1 = bias ? bias[oc + 1] : 0;
                        ai_i32 a2 = bias ? bias[oc + 2] : 0, a3 = bias ? bias[oc + 3] : 0;
                        int fy, fx;
                        for (fy = fy0; fy < fy1; ++fy) {
                            const ai_i8* ip = in + ((ai_size)(y0 + dy * fy) * in_w + (x0 + dx * fx0)) * in_ch + oc;
                            const ai_i8* wp = w + ((ai_size)fy * fw + fx0) * out_ch + oc;
                            for (fx = fx0; fx < fx1; ++fx, ip += step, wp += out_ch) {
                                a0 += (ai_i32)wp[0] * ((ai_i32)ip[0] + off);
                                a1 += (ai_i32)wp[1] * ((ai_i32)ip[1] + off);
                                a2 += (ai_i32)wp[2] * ((ai_i32)ip[2] + off);
                                a3 += (ai_i32)wp[3] * ((ai_i32)ip[3] + off);
                            }
                        }
                        o[k] = RT_RQ(a0, k);
                        o[k + 1] = RT_RQ(a1, k + 1);
                        o[k + 2] = RT_RQ(a2, k + 2);
                        o[k + 3] = RT_RQ(a3, k + 3);
                    }
                } else {
                    /* A depth multiplier: four neighbouring outputs read their own input channels. */
                    for (; k + 4 <= nb; k += 4) {
                        const int oc = oc0 + k;
                        const int e0 = oc / dm, e1 = (oc + 1) / dm, e2 = (oc + 2) / dm, e3 = (oc + 3) / dm;
                        ai_i32 a0 = bias ? bias[oc] : 0, a1 = bias ? bias[oc + 1] : 0;
                        ai_i32 a2 = bias ? bias[oc + 2] : 0, a3 = bias ? bias[oc + 3] : 0;
                        int fy, fx;
                        for (fy = fy0; fy < fy1; ++fy) {
                            const ai_i8* ip = in + ((ai_size)(y0 + dy * fy) * in_w + (x0 + dx * fx0)) * in_ch;
                            const ai_i8* wp = w + ((ai_size)fy * fw + fx0) * out_ch + oc;
                            for (fx = fx0; fx < fx1; ++fx, ip += step, wp += out_ch) {
                                a0 += (ai_i32)wp[0] * ((ai_i32)ip[e0] + off);
                                a1 += (ai_i32)wp[1] * ((ai_i32)ip[e1] + off);
                                a2 += (ai_i32)wp[2] * ((ai_i32)ip[e2] + off);
                                a3 += (ai_i32)wp[3] * ((ai_i32)ip[e3] + off);
                            }
                        }
                        o[k] = RT_RQ(a0, k);
                        o[k + 1] = RT_RQ(a1, k + 1);
                        o[k + 2] = RT_RQ(a2, k + 2);
                        o[k + 3] = RT_RQ(a3, k + 3);
                    }
                }
                for (; k < nb; ++k) {
                    const int oc = oc0 + k;
                    ai_i32 a = bias ? bias[oc] : 0;
                    int fy, fx;
                    for (fy = fy0; fy < fy1; ++fy) {
                        const ai_i8* ip = in + ((ai_size)(y0 + dy * fy) * in_w + (x0 + dx * fx0)) * in_ch + oc / dm;
                        const ai_i8* wp = w + ((ai_size)fy * fw + fx0) * out_ch + oc;
                        for (fx = fx0; fx < fx1; ++fx, ip += step, wp += out_ch)
                            a += (ai_i32)wp[0] * ((ai_i32)ip[0] + off);
                    }
                    o[k] = RT_RQ(a, k);
                }
            }
        }
    }
}

/* Depthwise over channel-first planes (multiplier 1, no pad, the window inside the input): a
 * channel's filter and its input offset folded into the bias once, then each output is its taps'
 * plain products over one contiguous plane, written channel last. The same integer sums. Kept
 * out of the dispatcher, which the channel-last bodies share. */
RT_FAST_INLINE void conv_depthwise_planes_body(const rt_conv* c, int b, const int fr) {
    const int in_w = c->in_w, in_h = c->in_h, fw = c->fw, fh = c->fh, sx = c->sx, sy = c->sy;
    const int out_w = c->out_w, out_h = c->out_h, n_ch = c->out_ch, taps = c->fw * c->fh;
    const ai_i8* in = (const ai_i8*)c->in + (ai_size)b * in_h * in_w * n_ch;
    ai_i8* out = (ai_i8*)c->out + (ai_size)b * out_h * out_w * n_ch;
    const rt_out_q q = {c->out_offset, c->act_min, c->act_max};
    const ai_i8* w = (const ai_i8*)c->w; /* (fh, fw, ch) */
    const ai_i32* bias = (const ai_i32*)c->bias;
    int ch, oy, ox, t;
    for (ch = 0; ch < n_ch; ++ch) {
        const ai_i8* plane = in + (ai_size)ch * in_h * in_w;
        ai_i32 wv[9], base = bias ? bias[ch] : 0;
        rt_rq rq[1];
        ai_float fm[1], fb[1];
        RT_FILL_RQ(c, ch, 1);
        for (t = 0; t < taps; ++t) {
            wv[t] = w[(ai_size)t * n_ch + ch];
            base += wv[t] * c->in_offset;
        }
        for (oy = 0; oy < out_h; ++oy) {
            const ai_i8* row = plane + (ai_size)oy * sy * in_w;
            ai_i8* o = out + (ai_size)oy * out_w * n_ch + ch;
            if (fw == 3 && fh == 3) {
                const ai_i8* r1 = row + in_w;
                const ai_i8* r2 = r1 + in_w;
                for (ox = 0; ox < out_w; ++ox, row += sx, r1 += sx, r2 += sx, o += n_ch) {
                    ai_i32 a = base + wv[0] * row[0] + wv[1] * row[1] + wv[2] * row[2];
                    a += wv[3] * r1[0] + wv[4] * r1[1] + wv[5] * r1[2];
                    a += wv[6] * r2[0] + wv[7] * r2[1] + wv[8] * r2[2];
                    *o = RT_RQ(a, 0);
                }
                continue;
            }
            for (ox = 0; ox < out_w; ++ox, o += n_ch) {
                ai_i32 a = base;
                int fy, fx;
                for (fy = 0; fy < fh; ++fy)
                    for (fx = 0; fx < fw; ++fx) a += wv[fy * fw + fx] * row[(ai_size)fy * in_w + ox * sx + fx];
                *o = RT_RQ(a, 0);
            }
        }
    }
}

RT_FAST_APART void conv_depthwise(const rt_conv* c, int b) { conv_depthwise_body(c, b, 0); }
RT_FAST_APART void conv_depthwise_fr(const rt_conv* c, int b) { conv_depthwise_body(c, b, 1); }
RT_FAST_APART void conv_depthwise_planes(const rt_conv* c, int b) { conv_depthwise_planes_body(c, b, 0); }
RT_FAST_APART void conv_depthwise_planes_fr(const rt_conv* c, int b) { conv_depthwise_planes_body(c, b, 1); }

#if defined(RT_DSP)
/* ------------------------------------------------------------------ DSP bodies
 * For the cores with the DSP extension: int8 pairs sign-extended (SXTB16, SXTAB16 adding the
 * input offset in the same step) and multiplied two at a time (SMLAD), or lane by lane (SMLABB,
 * SMLATT) where each channel keeps its own sum. Integer sums in another order: the same codes. */

/* Channels whose requantisation records the DSP bodies hold at once (on the stack: 48 bytes
 * each). */
#define RT_DSP_BLOCK 32

static void dsp_multipliers(const rt_conv* c, int oc0, int n, dsp_rq* d) {
    /* The ratio form called straight: through multipliers() each channel paid a second call and
     * two record copies. */
    const int many = c->n_w_scales > 1;
    const ai_float in_scale = c->in_scale, out_scale = c->out_scale;
    int k;
    if (c->rq_mult) {
        for (k = 0; k < n; ++k) {
            ai_i32 m, shift;
            rt_conv_table_rq(c, oc0 + k, &m, &shift);
            dsp_rq_set(&d[k], rt_rq_make(m, shift));
        }
        return;
    }
    for (k = 0; k < n; ++k) {
        ai_i32 m, shift;
        if (k > 0 && !many) {
            d[k] = d[0];
            continue;
        }
        rt_quantize_multiplier_ratio(in_scale, c->w_scales[many ? oc0 + k : 0], out_scale, &m, &shift);
        dsp_rq_set(&d[k], rt_rq_make(m, shift));
    }
}

/* The records of dsp_requant_folded with the output zero point in their constants, for a layer
 * dsp_fold_ok holds for. From the tables, only the fields it reads: dsp_rq_set's one-step
 * constants 2^30 + 2^(30+r) (r = -shift in 1..23) plus zo 2^(31+r), formed at once. */
static void dsp_folded_multipliers(const rt_conv* c, int oc0, int n, dsp_rq* d) {
    const ai_i32* mult = c->rq_mult;
    const ai_i8* shift = c->rq_shift;
    const ai_i32 z2 = 1 + 2 * c->out_offset;
    int k;
    if (!mult) {
        dsp_multipliers(c, oc0, n, d);
        dsp_fold_zero(d, n, c->out_offset);
        return;
    }
    for (k = 0; k < n; ++k) {
        const ai_i32 r = -(ai_i32)shift[oc0 + k];
        const ai_i64 kp = dsp_fold_kp(z2, r - 1);
        d[k].rq.m = mult[oc0 + k];
        d[k].rs = r - 1;
        d[k].kp = kp;
        d[k].kn = kp - ((ai_i64)1 << 31);
    }
}

/* The output range is the whole int8 range (dsp_sat8): one SSAT. */
static inline ai_i8 dsp_requant(rt_out_q q, ai_i32 acc, const dsp_rq* d) {
    acc = dsp_rescale(acc, d) + q.zo;
    (void)q;
    return (ai_i8)__ssat(acc, 8);
}

/* The float requantisation there: VCVTR rounds in the FPSCR's mode (to nearest, ties to even,
 * as rintf does, unless a program changes it) and saturates, two SSATs clamp (past +-511 every
 * zero point saturates alike): the portable body's codes without requant_float's compares and
 * branches. A core without a single-precision FPU takes requant_float. */
static inline ai_i8 dsp_requant_float(rt_out_q q, ai_i32 acc, ai_float m, ai_float o) {
#if defined(__GNUC__) && defined(__ARM_FP) && (__ARM_FP & 4) && !defined(__FAST_MATH__)
    union {
        ai_float f;
        ai_i32 i;
    } r;
    ai_float x = o;
    /* VMLA rounds the product, then the sum (not fused): acc * m + o as the C does it, one
     * instruction in place of a multiply and an add. */
    __asm__("vmla.f32 %0, %1, %2" : "+t"(x) : "t"((ai_float)acc), "t"(m));
    __asm__("vcvtr.s32.f32 %0, %1" : "=t"(r.f) : "t"(x));
    return (ai_i8)__ssat(__ssat(r.i, 10) + q.zo, 8);
#else
    return requant_float(q, acc, m, o);
#endif
}

/* Whether every channel's rescaling takes dsp_rescale's one-step form with no left shift and a
 * right shift of at most 23, known from the scales alone: real multipliers in (2^-20, 0.49), with
 * margins wide enough for the float product and quotient's rounding and for the significand
 * rounding up to the next power of two. Then the output zero point can be folded into the
 * rounding constants (dsp_fold_zero) and the rescaling is branch-free. */
static int dsp_fold_ok(const rt_conv* c) {
#ifdef CORVANE_RT_SINGLE_ROUNDING
    (void)c;
    return 0;
#else
    const int n = c->n_w_scales > 1 ? c->out_ch : 1;
    int k;
    if (c->rq_mult) {
        /* The pairs themselves: a right shift of 1 to 23, no left one, and a multiplier of the
         * one-step form (dsp_rq_set's rs >= 0). */
        for (k = 0; k < c->out_ch; ++k) {
            const ai_i32 m = c->rq_mult[k], s = c->rq_shift[k];
            if (!(s <= -1 && s >= -23 && (m == 0 || m >= (ai_i32)(1 << 30)))) return 0;
        }
        return 1;
    }
    for (k = 0; k < n; ++k) {
        const ai_float r = c->in_scale * c->w_scales[k] / c->out_scale;
        if (!(r > 9.5367431640625e-07f && r < 0.49f)) return 0;
    }
    return 1;
#endif
}

/* The groups of a column from `groups` words of input at src: each word's taps plus the offset as
 * the pairs (t0, t2), (t1, t3), group_step values apart. */
static inline void dsp_groups_of_words(const ai_i8* src, ai_size groups, ai_i16* restrict group, ai_size group_step,
                                       ai_u32 offp) {
    ai_size g;
#if defined(__GNUC__) && !defined(__clang__) && defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
    if (group_step == 8 && groups > 0) {
        /* By hand: the compiler stored each group's two words apart (two STRs and an add) where
         * one STRD with writeback does (the groups are word aligned). */
        const ai_i8* const end = src + 4 * groups;
        ai_u32 v, e;
        __asm__ volatile("tst %[n], #1\n\t"
                         "beq 1f\n\t"
                         "ldr %[v], [%[src]], #4\n\t"
                         "sxtab16 %[e], %[offp], %[v]\n\t"
                         "sxtab16 %[v], %[offp], %[v], ror #8\n\t"
                         "strd %[e], %[v], [%[grp]], #16\n\t"
                         "cmp %[src], %[end]\n\t"
                         "beq 2f\n\t"
                         "1:\n\t"
                         "ldr %[v], [%[src]], #4\n\t"
                         "sxtab16 %[e], %[offp], %[v]\n\t"
                         "sxtab16 %[v], %[offp], %[v], ror #8\n\t"
                         "strd %[e], %[v], [%[grp]], #16\n\t"
                         "ldr %[v], [%[src]], #4\n\t"
                         "sxtab16 %[e], %[offp], %[v]\n\t"
                         "sxtab16 %[v], %[offp], %[v], ror #8\n\t"
                         "strd %[e], %[v], [%[grp]], #16\n\t"
                         "cmp %[src], %[end]\n\t"
                         "bne 1b\n\t"
                         "2:\n\t"
                         : [src] "+r"(src), [grp] "+r"(group), [v] "=&r"(v), [e] "=&r"(e)
                         : [offp] "r"(offp), [end] "r"(end), [n] "r"(groups)
                         : "cc", "memory");
        return;
    }
#endif
    for (g = 0; g < groups; ++g, src += 4, group += group_step) {
        const ai_u32 v = dsp_ld32(src);
        dsp_st32(group, (ai_u32)__sxtab16((ai_i32)offp, (ai_i32)v));
        dsp_st32(group + 2, (ai_u32)dsp_sxtab16_ror8((ai_i32)offp, v));
    }
}

/* The groups of two pixels' columns side by side (eight values a group at cols, word aligned)
 * from `groups` words of input each, the first pixel's at src, the second's `apart` bytes after:
 * dsp_groups_of_words for both in one loop. */
static inline void dsp_groups_of_pair(const ai_i8* src, ai_size apart, ai_size groups, ai_i16* restrict cols,
                                      ai_u32 offp) {
#if defined(__GNUC__) && !defined(__clang__) && !defined(__PIC__) && defined(__OPTIMIZE__) && defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
    if (groups > 0) {
        /* By hand: a group's four words in one STM (its registers pinned in ascending order, as
         * it stores them), the two pixels' loads and the loop's test shared. */
        const ai_i8* const end = src + 4 * groups;
        register ai_u32 e0 __asm__("r8"), o0 __asm__("r9"), e1 __asm__("r10"), o1 __asm__("r11");
        ai_u32 v;
#define RT_DSP_PAIR_GROUP                                                                          \
    "ldr %[v], [%[src], %[apart]]\n\t"                                                             \
    "sxtab16 %[e1], %[offp], %[v]\n\t"                                                            \
    "sxtab16 %[o1], %[offp], %[v], ror #8\n\t"                                                    \
    "ldr %[v], [%[src]], #4\n\t"                                                                  \
    "sxtab16 %[e0], %[offp], %[v]\n\t"                                                            \
    "sxtab16 %[o0], %[offp], %[v], ror #8\n\t"                                                    \
    "stmia %[grp]!, {%[e0], %[o0], %[e1], %[o1]}\n\t"
        /* Two groups a step (an odd count's first alone), as dsp_groups_of_words. */
        __asm__ volatile("tst %[n], #1\n\t"
                         "beq 1f\n\t"
                         RT_DSP_PAIR_GROUP
                         "cmp %[src], %[end]\n\t"
                         "beq 2f\n\t"
                         "1:\n\t"
                         RT_DSP_PAIR_GROUP
                         RT_DSP_PAIR_GROUP
                         "cmp %[src], %[end]\n\t"
                         "bne 1b\n\t"
                         "2:\n\t"
                         : [src] "+r"(src), [grp] "+r"(cols), [v] "=&r"(v), [e0] "=&r"(e0), [o0] "=&r"(o0),
                           [e1] "=&r"(e1), [o1] "=&r"(o1)
                         : [offp] "r"(offp), [end] "r"(end), [apart] "r"(apart), [n] "r"(groups)
                         : "cc", "memory");
#undef RT_DSP_PAIR_GROUP
    }
#else
    dsp_groups_of_words(src, groups, cols, 8, offp);
    dsp_groups_of_words(src + apart, groups, cols + 4, 8, offp);
#endif
}

/* The columns of two neighbouring pixels of a 1x1 stride 1 filter without pad (n channels each,
 * the first pixel's at src) for the pair loop: groups side by side, tails at tail and tail + 4.
 * One call a pixel pair in place of dsp_fill_col's two, whose set-up cost the pointwise layers of
 * few channels as much as the copy. */
RT_FAST_APART void dsp_fill_col_pair_1x1(const ai_i8* src, ai_size n, ai_i16* cols, ai_i16* tail, ai_i32 off) {
    const ai_u32 offp = ((ai_u32)off & 0xffffu) | ((ai_u32)off << 16);
    const ai_size groups = n / 4;
    ai_size i;
    dsp_groups_of_pair(src, n, groups, cols, offp);
    for (i = 4 * groups; i < n; ++i) {
        tail[i - 4 * groups] = (ai_i16)((ai_i32)src[i] + off);
        tail[i - 4 * groups + 4] = (ai_i16)((ai_i32)src[n + i] + off);
    }
}

/* A 1x1 stride 1 filter without pad whose output pixel p reads input pixel p: the two grids are
 * one (a transposed convolution's upsampled input is a column or row short of its output, the pad
 * past the end). */
static int plain_1x1(const rt_conv* c) {
    return c->fw == 1 && c->fh == 1 && c->sx == 1 && c->sy == 1 && c->px == 0 && c->py == 0 && c->out_w == c->in_w &&
           c->out_h == c->in_h;
}

/* One pixel's column: its taps plus the input offset as 16-bit values, each group of four taps
 * stored as the pairs (t0, t2), (t1, t3) that SXTB16 makes of four weights; the last taps % 4
 * in their own order at `tail`. A 1x1 stride 1 filter without pad reads the pixel's channels
 * straight from the input. */
static void dsp_fill_col(const rt_conv* c, const ai_i8* in, int p, ai_i16* restrict group, ai_i16* restrict tail,
                         ai_size group_step, ai_i16* restrict natural) {
    const ai_size taps = col_taps(c), groups = taps / 4;
    const ai_i32 off = c->in_offset;
    const ai_u32 offp = ((ai_u32)off & 0xffffu) | ((ai_u32)off << 16);
    ai_size g, i;
    if (plain_1x1(c)) {
        const ai_i8* src = in + (ai_size)p * c->in_ch;
        dsp_groups_of_words(src, groups, group, group_step, offp);
        src += 4 * groups;
        for (i = 0; i < taps % 4; ++i) tail[i] = (ai_i16)((ai_i32)src[i] + off);
        return;
    }
    if (c->in_ch % 4 == 0) {
        /* Whole words of channels at every tap: each group straight from one input word, the
         * taps of a row outside the input as zeros. */
        const int oy = p / c->out_w, ox = p - oy * c->out_w;
        const int y0 = oy * c->sy - c->py, x0 = ox * c->sx - c->px;
        const ai_size rg = (ai_size)c->fw * c->in_ch / 4;
        int fx0, fx1, fy;
        window(x0, c->fw, c->in_w, &fx0, &fx1);
        for (fy = 0; fy < c->fh; ++fy) {
            const int iy = y0 + fy;
            const ai_size g0 = (ai_size)fx0 * c->in_ch / 4, g1 = (ai_size)fx1 * c->in_ch / 4;
            const int inside = iy >= 0 && iy < c->in_h;
            const ai_i8* src = inside ? in + ((ai_size)iy * c->in_w + (x0 + fx0)) * c->in_ch : in;
            ai_size gg;
            for (gg = 0; gg < rg; ++gg, group += group_step) {
                if (!inside || gg < g0 || gg >= g1) {
                    dsp_st32(group, 0);
                    dsp_st32(group + 2, 0);
                    continue;
                }
                {
                    const ai_u32 v = dsp_ld32(src);
                    src += 4;
                    dsp_st32(group, (ai_u32)__sxtab16((ai_i32)offp, (ai_i32)v));
                    dsp_st32(group + 2, (ai_u32)dsp_sxtab16_ror8((ai_i32)offp, v));
                }
            }
        }
        return;
    }
    if (off >= -127 && off <= 128) {
        /* Any other filter (the RGB input layers): the column's input bytes in tap order first,
         * each row's run copied a word at a time and its padding as the input zero point (-off:
         * a tap of value 0 once offset), then each group made of one word. */
        ai_i8* bytes = (ai_i8*)natural;
        const ai_i8 zb = (ai_i8)-off;
        const int oy = p / c->out_w, ox = p - oy * c->out_w;
        const int y0 = oy * c->sy - c->py, x0 = ox * c->sx - c->px, in_ch = c->in_ch;
        const ai_size frow = (ai_size)c->fw * in_ch;
        int fx0, fx1, fy;
        window(x0, c->fw, c->in_w, &fx0, &fx1);
        if (fx0 == 0 && fx1 == c->fw && y0 >= 0 && y0 + c->fh <= c->in_h) {
            /* A window inside the input: each filter row one run of frow bytes, copied in words
             * (the last one overlapping the one before, so that every load and store stays in
             * the run) or, under four, bytes. */
            const ai_size stride = (ai_size)c->in_w * in_ch;
            const ai_i8* src = in + ((ai_size)y0 * c->in_w + x0) * in_ch;
            ai_i8* d = bytes;
            for (fy = 0; fy < c->fh; ++fy, src += stride, d += frow) {
                ai_size k = 0;
                if (frow >= 4) {
                    for (; k + 4 < frow; k += 4) dsp_st32(d + k, dsp_ld32(src + k));
                    dsp_st32(d + frow - 4, dsp_ld32(src + frow - 4));
                    continue;
                }
                for (; k < frow; ++k) {
                    d[k] = src[k];
                    __asm__("" : "+r"(k));
                }
            }
        } else
        for (fy = 0; fy < c->fh; ++fy) {
            const int iy = y0 + fy;
            ai_i8* d = bytes + (ai_size)fy * frow;
            ai_i8* const dend = d + frow;
            if (iy >= 0 && iy < c->in_h) {
                const ai_i8* src = in + ((ai_size)iy * c->in_w + (x0 + fx0)) * in_ch;
                ai_i8* const lead = d + (ai_size)fx0 * in_ch;
                ai_i8* const run = d + (ai_size)fx1 * in_ch;
                /* The empty asm keeps these short loops from becoming memset and memmove
                 * calls, which cost more than the few bytes they copy. */
                for (; d < lead; ++d) {
                    *d = zb;
                    __asm__("" : "+r"(d));
                }
                for (; d + 4 <= run; d += 4, src += 4) dsp_st32(d, dsp_ld32(src));
                for (; d < run; ++d, ++src) {
                    *d = *src;
                    __asm__("" : "+r"(d));
                }
            }
            for (; d < dend; ++d) {
                *d = zb;
                __asm__("" : "+r"(d));
            }
        }
        dsp_groups_of_words(bytes, groups, group, group_step, offp);
        for (i = 0; i < taps % 4; ++i) tail[i] = (ai_i16)((ai_i32)bytes[4 * groups + i] + off);
        return;
    }
    /* An input offset outside the int8 range: the column in tap order first, then regrouped. */
    fill_col(c, in, p, natural);
    for (g = 0; g < groups; ++g, group += group_step) {
        const ai_i16* s = natural + 4 * g;
        group[0] = s[0];
        group[1] = s[2];
        group[2] = s[1];
        group[3] = s[3];
    }
    for (i = 0; i < taps % 4; ++i) tail[i] = natural[4 * groups + i];
}

/* Two neighbouring pixels of one output row whose windows both lie inside the input (most
 * pixels of a layer): both columns in one call, the position, window and filter tests made once
 * for the pair where dsp_fill_col makes them a pixel. Whole words of channels a tap are grouped
 * straight from the input; other rows' two runs are copied to bytes and bytes + taps (in words,
 * the last one overlapping the one before, or under four, bytes), then grouped as dsp_fill_col
 * groups them. Returns 0, having filled nothing, for any other pair. For in_ch % 4 == 0 or the
 * input offset in the int8 range. */
RT_FAST_APART int dsp_fill_col_pair_inside(const rt_conv* c, const ai_i8* in, int p, ai_i16* restrict cols,
                                           ai_i16* restrict tail, ai_i8* restrict bytes) {
    const int oy = p / c->out_w, ox = p - oy * c->out_w;
    const int y0 = oy * c->sy - c->py, x0 = ox * c->sx - c->px;
    const ai_size in_ch = (ai_size)c->in_ch, frow = (ai_size)c->fw * in_ch, taps = frow * (ai_size)c->fh;
    const ai_size groups = taps / 4, step = (ai_size)c->sx * in_ch, stride = (ai_size)c->in_w * in_ch;
    const ai_i32 off = c->in_offset;
    const ai_u32 offp = ((ai_u32)off & 0xffffu) | ((ai_u32)off << 16);
    const ai_i8* src;
    ai_i8* d;
    ai_i8* const dend = bytes + taps;
    ai_size i;
    if (ox + 1 >= c->out_w || x0 < 0 || x0 + c->sx + c->fw > c->in_w || y0 < 0 || y0 + c->fh > c->in_h) return 0;
    src = in + ((ai_size)y0 * c->in_w + (ai_size)x0) * in_ch;
    if (in_ch % 4 == 0) {
        /* Whole words of channels a tap: each filter row's two runs grouped straight from the
         * input, no bytes between (dsp_fill_col tested each group of each pixel for the edges). */
        const ai_size rg = frow / 4;
        for (; src < in + ((ai_size)(y0 + c->fh) * c->in_w + (ai_size)x0) * in_ch; src += stride, cols += 8 * rg)
            dsp_groups_of_pair(src, step, rg, cols, offp);
        return 1;
    }
    if (frow < 4)
        for (d = bytes; d < dend; src += stride, d += frow) {
            ai_size k;
            for (k = 0; k < frow; ++k) {
                d[k] = src[k];
                d[taps + k] = src[step + k];
                __asm__("" : "+r"(k));
            }
        }
    else
    for (d = bytes; d < dend; src += stride - frow + 4) {
        ai_i8* const last = d + frow - 4;
        for (; d < last; d += 4, src += 4) {
            dsp_st32(d, dsp_ld32(src));
            dsp_st32(d + taps, dsp_ld32(src + step));
            __asm__("" : "+r"(d)); /* no memmove calls for these few words */
        }
        src -= d - last, d = last;
        dsp_st32(d, dsp_ld32(src));
        dsp_st32(d + taps, dsp_ld32(src + step));
        d += 4;
    }
    dsp_groups_of_pair(bytes, taps, groups, cols, offp);
    for (i = 4 * groups; i < taps; ++i) {
        tail[i - 4 * groups] = (ai_i16)((ai_i32)bytes[i] + off);
        tail[i - 4 * groups + 4] = (ai_i16)((ai_i32)bytes[taps + i] + off);
    }
    return 1;
}

/* The scratch the column body needs: two pixels' grouped columns side by side (eight values a
 * group), their tails, and one column in tap order for filters that are not a plain 1x1. */
static ai_size dsp_col_need(const rt_conv* c) {
    const ai_size taps = col_taps(c);
    return (2 * taps + 8 +
            (plain_1x1(c) || c->in_ch % 4 == 0 ? 0
                                                                                                         : taps)) *
           sizeof(ai_i16);
}

/* Room on the stack for the columns of a small filter when the caller lends no scratch. */
#define RT_DSP_STACK_COL 448

RT_FAST_INLINE int dsp_col_ok(const rt_conv* c) {
    const ai_size need = dsp_col_need(c);
    if (c->depthwise || c->groups != 1 || c->in_ch_first || col_taps(c) < 4) return 0;
    if (c->scratch && c->scratch_size >= need + sizeof(ai_u32)) return 1;
    /* A filter whose rows are whole words of input but not its taps takes the column too: with
     * the pair loop, the column copy a pixel costs less than reading the rows straight from the
     * input (micro_speech's 10x8 single-channel filter: 963,560 to 840,880 instructions on the
     * Cortex-M4). */
    return need <= RT_DSP_STACK_COL * sizeof(ai_i16);
}

#if defined(__GNUC__) && !defined(__clang__) && !defined(__PIC__) && defined(__OPTIMIZE__) && defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
/* Two channels (weights w0 and w0 + taps) over two pixels' grouped columns (cp, `groups` groups of
 * eight values), from the sums a00, a10 (first pixel) and a01, a11, into s[0], s[1] and s[2], s[3].
 * The loop by hand (the M cores; not position-independent builds, where r9 holds the data base,
 * nor unoptimised ones, where r7 is the frame pointer and the loops find no registers: those take
 * the C steps): 18 instructions a group. Its callers out of line: inlined into the column body, the loop took every register there and the compiler kept
 * the body's pointers and counts on the stack at each step (about ten instructions more a step). */
/* A group's four column words (both pixels' pairs) in one LDM, an instruction where two LDRDs
 * took two: the list's registers pinned in ascending order, as LDM loads them (the assembler
 * only warns of a list out of order, and loads it in register order). */
#define RT_DSP_COL_X_REGS \
    register ai_u32 x0e __asm__("r8"), x0o __asm__("r9"), x1e __asm__("r10"), x1o __asm__("r11")
RT_FAST_INLINE void dsp_col_pair_from(const ai_i8* w0, ai_size taps, const ai_i16* cp, ai_size groups, ai_i32 a00,
                                      ai_i32 a10, ai_i32 a01, ai_i32 a11, ai_i32* s) {
    const ai_i8* w1 = w0 + taps;
    /* The count becomes the columns' end inside the asm (no register is left for both). */
    ai_u32 end = groups;
    ai_u32 v, wo;
    RT_DSP_COL_X_REGS;
/* One weight word (loaded by `load`) times both pixels' pairs x0e, x0o and x1e, x1o, added to the
 * sums s0 (first pixel) and s1. */
#define RT_DSP_COL_WORD(load, s0, s1)                                                              \
    "ldr %[v], " load "\n\t"                                                                        \
    "sxtb16 %[wo], %[v], ror #8\n\t"                                                                \
    "sxtb16 %[v], %[v]\n\t"                                                                         \
    "smlad %[" s0 "], %[v], %[x0e], %[" s0 "]\n\t"                                                    \
    "smlad %[" s0 "], %[wo], %[x0o], %[" s0 "]\n\t"                                                   \
    "smlad %[" s1 "], %[v], %[x1e], %[" s1 "]\n\t"                                                    \
    "smlad %[" s1 "], %[wo], %[x1o], %[" s1 "]\n\t"
#define RT_DSP_COL_GROUP                                                                           \
    "ldmia %[cp]!, {%[x0e], %[x0o], %[x1e], %[x1o]}\n\t"                                            \
    RT_DSP_COL_WORD("[%[w0]], #4", "a00", "a01")                                                   \
    RT_DSP_COL_WORD("[%[w1]], #4", "a10", "a11")
/* The product over the groups (groups >= 1, their count in end, which becomes the columns' end):
 * two groups a step (the loop's compare and branch once for both), an odd count's first alone. */
#define RT_DSP_COL_GROUPS                                                                          \
    "tst %[end], #1\n\t"                                                                            \
    "add %[end], %[cp], %[end], lsl #4\n\t"                                                         \
    "beq 2f\n\t"                                                                                    \
    RT_DSP_COL_GROUP                                                                               \
    "cmp %[cp], %[end]\n\t"                                                                         \
    "bcs 3f\n\t"                                                                                    \
    "2:\n\t"                                                                                        \
    RT_DSP_COL_GROUP                                                                               \
    RT_DSP_COL_GROUP                                                                               \
    "cmp %[cp], %[end]\n\t"                                                                         \
    "bcc 2b\n\t"                                                                                    \
    "3:\n\t"
    __asm__ volatile(
        RT_DSP_COL_GROUPS
        : [a00] "+r"(a00), [a10] "+r"(a10), [a01] "+r"(a01), [a11] "+r"(a11), [cp] "+r"(cp), [w0] "+r"(w0),
          [w1] "+r"(w1), [end] "+r"(end), [v] "=&r"(v), [wo] "=&r"(wo), [x0e] "=&r"(x0e), [x0o] "=&r"(x0o),
          [x1e] "=&r"(x1e), [x1o] "=&r"(x1o)
        :
        : "cc", "memory");
    s[0] = a00, s[1] = a10, s[2] = a01, s[3] = a11;
}
RT_FAST_APART void dsp_col_pair(const ai_i8* w0, ai_size taps, const ai_i16* cp, ai_size groups, const ai_i32* b,
                                ai_i32* s) {
    /* The two channels' biases (b, or none) read here: the caller's stores of them into s cost
     * its step loop more. */
    const ai_i32 b0 = b ? b[0] : 0, b1 = b ? b[1] : 0;
    dsp_col_pair_from(w0, taps, cp, groups, b0, b1, b0, b1, s);
}
/* The channel pairs of one filter row over two pixels' row column (the row-column body): pair j's
 * weights at w + 2 j taps, its four sums at s + 4 j (as dsp_col_pair_from's s) added to, up to
 * s_end. Read and advanced by the loop in memory, as dsp_col_job. w and taps, cols and groups are
 * read as pairs (LDRD): keep them adjacent. */
typedef struct {
    const ai_i8* w;
    ai_size taps;
    const ai_i16* cols;
    ai_size groups;
    ai_i32 *s, *s_end;
} dsp_row_job;
typedef char dsp_row_job_pairs[offsetof(dsp_row_job, taps) == offsetof(dsp_row_job, w) + 4 &&
                                       offsetof(dsp_row_job, groups) == offsetof(dsp_row_job, cols) + 4
                                   ? 1
                                   : -1];

/* All the pairs in one loop by hand: one call a pair cost some 26 instructions of call, register
 * saves and argument moves against some 16 here (cifar10's 5x5 layers: 40 groups a row). */
RT_FAST_APART void dsp_row_pairs_add(dsp_row_job* job) {
    ai_u32 p = (ai_u32)(uintptr_t)job;
    ai_u32 a00, a10, a01, a11, cp, w0, w1, end, wo;
    RT_DSP_COL_X_REGS;
    __asm__ volatile(
        "push {%[v]}\n\t"
        "1:\n\t"
        /* The pair's weights, the next pair's stored back. */
        "ldrd %[w0], %[x0e], [%[v], #%c[jw]]\n\t"
        "add %[w1], %[w0], %[x0e]\n\t"
        "add %[x0o], %[w1], %[x0e]\n\t"
        "str %[x0o], [%[v], #%c[jw]]\n\t"
        "ldrd %[cp], %[end], [%[v], #%c[jcols]]\n\t"
        "ldr %[x0e], [%[v], #%c[js]]\n\t"
        "ldrd %[a00], %[a10], [%[x0e]]\n\t"
        "ldrd %[a01], %[a11], [%[x0e], #8]\n\t"
        RT_DSP_COL_GROUPS
        /* The sums back, the next pair's address stored. */
        "ldr %[v], [sp]\n\t"
        "ldr %[x0e], [%[v], #%c[js]]\n\t"
        "strd %[a00], %[a10], [%[x0e]], #16\n\t"
        "strd %[a01], %[a11], [%[x0e], #-8]\n\t"
        "str %[x0e], [%[v], #%c[js]]\n\t"
        "ldr %[x0o], [%[v], #%c[jse]]\n\t"
        "cmp %[x0e], %[x0o]\n\t"
        "bne 1b\n\t"
        "pop {%[v]}\n\t"
        : [v] "+r"(p), [a00] "=&r"(a00), [a10] "=&r"(a10), [a01] "=&r"(a01), [a11] "=&r"(a11), [cp] "=&r"(cp),
          [w0] "=&r"(w0), [w1] "=&r"(w1), [end] "=&r"(end), [wo] "=&r"(wo), [x0e] "=&r"(x0e), [x0o] "=&r"(x0o),
          [x1e] "=&r"(x1e), [x1o] "=&r"(x1o)
        : [jw] "i"(offsetof(dsp_row_job, w)), [jcols] "i"(offsetof(dsp_row_job, cols)),
          [js] "i"(offsetof(dsp_row_job, s)), [jse] "i"(offsetof(dsp_row_job, s_end))
        : "cc", "memory");
}

/* Four channels (weights w0, w0 + taps, ...) of one pixel's grouped column (the first pixel's
 * half of each group of cp), added to s[0..3]: the column body's last pixel of an odd count,
 * which the pair loop took with a column of zeros beside it (34 instructions a group for four
 * channels against 23). groups >= 1. */
RT_FAST_APART void dsp_col_quad_one(const ai_i8* w0, ai_size taps, const ai_i16* cp, ai_size groups, ai_i32* s) {
    const ai_i8 *w1 = w0 + taps, *w2 = w1 + taps, *w3 = w2 + taps;
    const ai_i16* const end = cp + 8 * groups;
    ai_i32 a0 = s[0], a1 = s[1], a2 = s[2], a3 = s[3];
    ai_u32 v, wo, xe, xo;
#define RT_DSP_QUAD_CH(wp, a)                                                                      \
    "ldr %[v], [%[" wp "]], #4\n\t"                                                                \
    "sxtb16 %[wo], %[v], ror #8\n\t"                                                              \
    "sxtb16 %[v], %[v]\n\t"                                                                       \
    "smlad %[" a "], %[v], %[xe], %[" a "]\n\t"                                                    \
    "smlad %[" a "], %[wo], %[xo], %[" a "]\n\t"
    __asm__ volatile("1:\n\t"
                     "ldrd %[xe], %[xo], [%[cp]], #16\n\t"
                     RT_DSP_QUAD_CH("w0", "a0") RT_DSP_QUAD_CH("w1", "a1") RT_DSP_QUAD_CH("w2", "a2")
                     RT_DSP_QUAD_CH("w3", "a3")
                     "cmp %[cp], %[end]\n\t"
                     "bcc 1b\n\t"
                     : [a0] "+r"(a0), [a1] "+r"(a1), [a2] "+r"(a2), [a3] "+r"(a3), [cp] "+r"(cp), [w0] "+r"(w0),
                       [w1] "+r"(w1), [w2] "+r"(w2), [w3] "+r"(w3), [v] "=&r"(v), [wo] "=&r"(wo), [xe] "=&r"(xe),
                       [xo] "=&r"(xo)
                     : [end] "r"(end)
                     : "cc", "memory");
#undef RT_DSP_QUAD_CH
    s[0] = a0, s[1] = a1, s[2] = a2, s[3] = a3;
}

/* The work of dsp_col_pairs_folded, read and advanced by its loop in memory (it has no register
 * left for it). cols and groups, o0 and o1 are read as pairs (LDRD): keep them adjacent. */
typedef struct {
    const ai_i8* w;
    ai_size taps;
    const ai_i16* cols;
    ai_size groups;
    const ai_i32* b; /* never null: dsp_zero_bias for a layer without biases */
    const dsp_rq* rq;
    ai_i8 *o0, *o1;
    ai_i8* o0_end; /* o0 after the last pair (o0 + 2 pairs) */
    ai_size rest; /* the taps after the groups (taps % 4) */
    ai_i32 back; /* the word tail's load: its offset from the tail (rest - 4) */
    const ai_float *fm, *fb; /* dsp_col_pairs_float's multipliers and offsets (read as a pair) */
    ai_i32 zo;
} dsp_col_job;

/* The biases of a block of a layer without: the pair loops read them as they read a layer's (a
 * test and branch a pair less). */
static const ai_i32 dsp_zero_bias[RT_DSP_BLOCK];
/* The pair loops read a job's w and taps in one LDRD. */
typedef char dsp_job_w_then_taps[offsetof(dsp_col_job, taps) == offsetof(dsp_col_job, w) + 4 ? 1 : -1];
/* The folded loop reads a record's rs and rq.m in one LDRD. */
typedef char dsp_rq_rs_then_m[offsetof(dsp_rq, rq.m) == offsetof(dsp_rq, rs) + 4 ? 1 : -1];

/* The tail taps of RT_DSP_COL_PAIRS_SUMS (none where the taps are whole groups). */
#define RT_DSP_COL_TAILS \
    "ldr %[end], [%[v], #%c[jrest]]\n\t" \
    "cmp %[end], #0\n\t" \
    "beq 6f\n\t" \
    "5:\n\t" \
    "ldrsh %[x0o], [%[cp], #8]\n\t" \
    "ldrsh %[x0e], [%[cp]], #2\n\t" \
    "ldrsb %[x1e], [%[w0]], #1\n\t" \
    "ldrsb %[x1o], [%[w1]], #1\n\t" \
    "mla %[a00], %[x1e], %[x0e], %[a00]\n\t" \
    "mla %[a01], %[x1e], %[x0o], %[a01]\n\t" \
    "mla %[a10], %[x1o], %[x0e], %[a10]\n\t" \
    "mla %[a11], %[x1o], %[x0o], %[a11]\n\t" \
    "subs %[end], %[end], #1\n\t" \
    "bne 5b\n\t"

/* The tail taps (2 or 3) as one more group: the last word of each channel's weights (ending at its
 * last tap, so no load leaves the channel) against a tail group whose taps are its last places and
 * zeros before them (dsp_tail_as_group). 20 instructions against the byte loop's 23 or 33. */
#define RT_DSP_COL_TAIL_WORD \
    "ldr %[end], [%[v], #%c[jback]]\n\t" \
    "ldmia %[cp], {%[x0e], %[x0o], %[x1e], %[x1o]}\n\t" \
    RT_DSP_COL_WORD("[%[w0], %[end]]", "a00", "a01") \
    RT_DSP_COL_WORD("[%[w1], %[end]]", "a10", "a11") \
    /* The second channel's end (the next pair's start): its tail start + rest. */ \
    "add %[w1], %[w1], %[end]\n\t" \
    "add %[w1], %[w1], #4\n\t" \
    "ldr %[v], [sp]\n\t"

/* One tail tap (the folded loop's only tail left to bytes): its four products without the count's
 * load, test and loop, 8 instructions against 13. */
#define RT_DSP_COL_TAIL_ONE \
    "ldrsh %[x0o], [%[cp], #8]\n\t" \
    "ldrsh %[x0e], [%[cp]]\n\t" \
    "ldrsb %[x1e], [%[w0]]\n\t" \
    "ldrsb %[x1o], [%[w1]], #1\n\t" \
    "mla %[a00], %[x1e], %[x0e], %[a00]\n\t" \
    "mla %[a01], %[x1e], %[x0o], %[a01]\n\t" \
    "mla %[a10], %[x1o], %[x0e], %[a10]\n\t" \
    "mla %[a11], %[x1o], %[x0o], %[a11]\n\t"

/* The pair loop of dsp_col_pairs_folded and dsp_col_pairs_float up to its outputs: the pair's
 * weights and biases, the product over the groups, the tails (tails: RT_DSP_COL_TAILS or none); at 6 the four sums in a00, a01
 * (first channel) and a10, a11, the job's address in v. */
#define RT_DSP_COL_PAIRS_SUMS(tails) \
    "push {%[v]}\n\t" \
    "1:\n\t" \
    /* The pair's weights, the next pair's start stored back. */ \
    "ldrd %[w0], %[x0e], [%[v], #%c[jw]]\n\t" \
    "add %[w1], %[w0], %[x0e]\n\t" \
    "ldrd %[cp], %[end], [%[v], #%c[jcols]]\n\t" \
    /* The biases (zeros for a layer without). */ \
    "ldr %[x0e], [%[v], #%c[jb]]\n\t" \
    "ldrd %[a01], %[a11], [%[x0e]]\n\t" \
    "ldrd %[a00], %[a10], [%[x0e]], #8\n\t" \
    "str %[x0e], [%[v], #%c[jb]]\n\t" \
    RT_DSP_COL_GROUPS \
    /* The tails (after the groups: cp and the weights are at them), one tap a step. */ \
    "ldr %[v], [sp]\n\t" \
    tails \
    "6:\n\t" \
    /* The second channel's weights end where the next pair's start. */ \
    "str %[w1], [%[v], #%c[jw]]\n\t"

/* The channel pairs up to o0_end (weights from w, biases from b, folded records rq) over two
 * pixels' grouped columns and their tails, each pair's four outputs requantised (dsp_requant_folded)
 * and stored here (o0: the first pixel's, o1: the second's, channel last). All in one loop by
 * hand: called a channel pair at a time, the call and the column body's reloads around it cost
 * more than the product itself on the layers of few groups, and in C the compiler reloaded the
 * loop's pointers from the stack at every use after the product. */
RT_FAST_INLINE void dsp_col_pairs_folded_body(dsp_col_job* job, const int tails) {
    ai_u32 p = (ai_u32)(uintptr_t)job;
    ai_u32 a00, a10, a01, a11, cp, w0, w1, end, wo;
    RT_DSP_COL_X_REGS;
#define RT_DSP_RQ_FOLDED(acc, m, rs, rec, at)                                                      \
    "cmp %[" acc "], #0\n\t"                                                                        \
    "ite lt\n\t"                                                                                   \
    "ldrdlt %[x1e], %[x1o], [%[cp], #(%c[" rec "] + %c[kn])]\n\t"                                  \
    "ldrdge %[x1e], %[x1o], [%[cp], #(%c[" rec "] + %c[kp])]\n\t"                                  \
    "smlal %[x1e], %[x1o], %[" acc "], %[" m "]\n\t"                                                \
    "asr %[x1o], %[x1o], %[" rs "]\n\t"                                                            \
    "ssat %[x1o], #8, %[x1o]\n\t"                                                                  \
    "strb %[x1o], " at "\n\t"
/* The four outputs, and the operands. */
#define RT_DSP_COL_FOLDED_OUT \
        "ldr %[cp], [%[v], #%c[jrq]]\n\t" \
        "ldrd %[w0], %[w1], [%[v], #%c[jo]]\n\t" \
        "ldrd %[x0o], %[x0e], [%[cp], #(%c[r0] + %c[ors])]\n\t" \
        "ldrd %[end], %[wo], [%[cp], #(%c[r1] + %c[ors])]\n\t" \
        /* The second channel's outputs first: the first's stores step the pointers to the next pair. */ \
        RT_DSP_RQ_FOLDED("a10", "wo", "end", "r1", "[%[w0], #1]") \
        RT_DSP_RQ_FOLDED("a11", "wo", "end", "r1", "[%[w1], #1]") \
        RT_DSP_RQ_FOLDED("a00", "x0e", "x0o", "r0", "[%[w0]], #2") \
        RT_DSP_RQ_FOLDED("a01", "x0e", "x0o", "r0", "[%[w1]], #2") \
        "strd %[w0], %[w1], [%[v], #%c[jo]]\n\t" \
        "add %[cp], %[cp], #(2 * %c[r1])\n\t" \
        "str %[cp], [%[v], #%c[jrq]]\n\t" \
        "ldr %[x0e], [%[v], #%c[jn]]\n\t" \
        "cmp %[w0], %[x0e]\n\t" \
        "bne 1b\n\t" \
        "pop {%[v]}\n\t" \
        : [v] "+r"(p), [a00] "=&r"(a00), [a10] "=&r"(a10), [a01] "=&r"(a01), [a11] "=&r"(a11), [cp] "=&r"(cp), \
          [w0] "=&r"(w0), [w1] "=&r"(w1), [end] "=&r"(end), [wo] "=&r"(wo), [x0e] "=&r"(x0e), [x0o] "=&r"(x0o), \
          [x1e] "=&r"(x1e), [x1o] "=&r"(x1o) \
        : [r0] "i"(0), [r1] "i"(sizeof(dsp_rq)), [ors] "i"(offsetof(dsp_rq, rs)), \
          [kp] "i"(offsetof(dsp_rq, kp)), [kn] "i"(offsetof(dsp_rq, kn)), \
          [jw] "i"(offsetof(dsp_col_job, w)), [jtaps] "i"(offsetof(dsp_col_job, taps)), \
          [jcols] "i"(offsetof(dsp_col_job, cols)), [jb] "i"(offsetof(dsp_col_job, b)), \
          [jrq] "i"(offsetof(dsp_col_job, rq)), [jo] "i"(offsetof(dsp_col_job, o0)), [jn] "i"(offsetof(dsp_col_job, o0_end)), \
          [jrest] "i"(offsetof(dsp_col_job, rest)), [jback] "i"(offsetof(dsp_col_job, back)) \
        : "cc", "memory"
    /* One asm each: the string cannot depend on the flag. */
    if (tails == 2) __asm__ volatile(RT_DSP_COL_PAIRS_SUMS(RT_DSP_COL_TAIL_WORD) RT_DSP_COL_FOLDED_OUT);
    else if (tails) __asm__ volatile(RT_DSP_COL_PAIRS_SUMS(RT_DSP_COL_TAIL_ONE) RT_DSP_COL_FOLDED_OUT);
    else __asm__ volatile(RT_DSP_COL_PAIRS_SUMS("") RT_DSP_COL_FOLDED_OUT);
#undef RT_DSP_COL_FOLDED_OUT
#undef RT_DSP_RQ_FOLDED
}

/* One tail tap; taps in whole groups (every 1x1 layer of channels in fours). */
RT_FAST_APART void dsp_col_pairs_folded(dsp_col_job* job) { dsp_col_pairs_folded_body(job, 1); }
RT_FAST_APART void dsp_col_pairs_folded_whole(dsp_col_job* job) { dsp_col_pairs_folded_body(job, 0); }
/* Two or three tail taps, the tail groups laid out by dsp_tail_as_group. */
RT_FAST_APART void dsp_col_pairs_folded_word(dsp_col_job* job) { dsp_col_pairs_folded_body(job, 2); }

/* A column's last taps % 4 (2 or 3, t[0..rest), word aligned) laid out as one more group for the
 * word tail: at its last places in tap order, zeros before them, stored as the pairs (0, 2), (1, 3):
 * (0, t1), (t0, t2) for three taps, (0, t0), (0, t1) for two. */
RT_FAST_INLINE void dsp_tail_as_group(ai_i16* t, ai_size rest) {
    const ai_u32 v = dsp_ld32(t);
    if (rest == 3) {
        dsp_st32(t + 2, (v & 0xffffu) | ((ai_u32)(ai_u16)t[2] << 16));
        dsp_st32(t, v & 0xffff0000u);
    } else {
        dsp_st32(t, v << 16);
        dsp_st32(t + 2, v & 0xffff0000u);
    }
}

#if defined(__ARM_FP) && (__ARM_FP & 4) && !defined(__FAST_MATH__)
/* The same loop for a layer requantised in float (the ONNX QDQ form): each pair's four outputs
 * through dsp_requant_float's steps (VMLA of the sum's float and the multiplier onto the offset,
 * VCVTR, SSAT to 10 bits, the zero point, SSAT), the multipliers and offsets taken from fm and fb
 * two a pair. In C around the inline product, the body's pointers and counts lived on the stack
 * (some 25 instructions a pair more). */
RT_FAST_INLINE void dsp_col_pairs_float_body(dsp_col_job* job, const int tails) {
    ai_u32 p = (ai_u32)(uintptr_t)job;
    ai_u32 a00, a10, a01, a11, cp, w0, w1, end, wo;
    RT_DSP_COL_X_REGS;
#define RT_DSP_RQ_FLOAT(acc, m, o, optr, k)                                                        \
    "vmov s0, %[" acc "]\n\t"                                                                      \
    "vcvt.f32.s32 s0, s0\n\t"                                                                      \
    "vmov.f32 s1, " o "\n\t"                                                                       \
    "vmla.f32 s1, s0, " m "\n\t"                                                                   \
    "vcvtr.s32.f32 s1, s1\n\t"                                                                     \
    "vmov %[" acc "], s1\n\t"                                                                      \
    "ssat %[" acc "], #10, %[" acc "]\n\t"                                                         \
    "add %[" acc "], %[" acc "], %[wo]\n\t"                                                        \
    "ssat %[" acc "], #8, %[" acc "]\n\t"                                                          \
    "strb %[" acc "], [%[" optr "], #" k "]\n\t"
/* The four outputs, and the operands. */
#define RT_DSP_COL_FLOAT_OUT \
        /* The four outputs: the pair's multipliers in s2, s3 and offsets in s4, s5. */ \
        "ldrd %[cp], %[end], [%[v], #%c[jfm]]\n\t" \
        "vldmia %[cp]!, {s2-s3}\n\t" \
        "vldmia %[end]!, {s4-s5}\n\t" \
        "strd %[cp], %[end], [%[v], #%c[jfm]]\n\t" \
        "ldrd %[w0], %[w1], [%[v], #%c[jo]]\n\t" \
        "ldr %[wo], [%[v], #%c[jzo]]\n\t" \
        RT_DSP_RQ_FLOAT("a00", "s2", "s4", "w0", "0") \
        RT_DSP_RQ_FLOAT("a01", "s2", "s4", "w1", "0") \
        RT_DSP_RQ_FLOAT("a10", "s3", "s5", "w0", "1") \
        RT_DSP_RQ_FLOAT("a11", "s3", "s5", "w1", "1") \
        "add %[w0], %[w0], #2\n\t" \
        "add %[w1], %[w1], #2\n\t" \
        "strd %[w0], %[w1], [%[v], #%c[jo]]\n\t" \
        "ldr %[x0e], [%[v], #%c[jn]]\n\t" \
        "cmp %[w0], %[x0e]\n\t" \
        "bne 1b\n\t" \
        "pop {%[v]}\n\t" \
        : [v] "+r"(p), [a00] "=&r"(a00), [a10] "=&r"(a10), [a01] "=&r"(a01), [a11] "=&r"(a11), [cp] "=&r"(cp), \
          [w0] "=&r"(w0), [w1] "=&r"(w1), [end] "=&r"(end), [wo] "=&r"(wo), [x0e] "=&r"(x0e), [x0o] "=&r"(x0o), \
          [x1e] "=&r"(x1e), [x1o] "=&r"(x1o) \
        : [jw] "i"(offsetof(dsp_col_job, w)), [jtaps] "i"(offsetof(dsp_col_job, taps)), \
          [jcols] "i"(offsetof(dsp_col_job, cols)), [jb] "i"(offsetof(dsp_col_job, b)), \
          [jo] "i"(offsetof(dsp_col_job, o0)), [jn] "i"(offsetof(dsp_col_job, o0_end)), \
          [jrest] "i"(offsetof(dsp_col_job, rest)), [jfm] "i"(offsetof(dsp_col_job, fm)), \
          [jzo] "i"(offsetof(dsp_col_job, zo)) \
        : "cc", "memory", "s0", "s1", "s2", "s3", "s4", "s5"
    if (tails) __asm__ volatile(RT_DSP_COL_PAIRS_SUMS(RT_DSP_COL_TAILS) RT_DSP_COL_FLOAT_OUT);
    else __asm__ volatile(RT_DSP_COL_PAIRS_SUMS("") RT_DSP_COL_FLOAT_OUT);
#undef RT_DSP_COL_FLOAT_OUT
#undef RT_DSP_RQ_FLOAT
}

RT_FAST_APART void dsp_col_pairs_float(dsp_col_job* job) { dsp_col_pairs_float_body(job, 1); }
RT_FAST_APART void dsp_col_pairs_float_whole(dsp_col_job* job) { dsp_col_pairs_float_body(job, 0); }
#define RT_DSP_COL_PAIRS_FLOAT 1
#endif
#undef RT_DSP_COL_PAIRS_SUMS
#undef RT_DSP_COL_TAILS
#undef RT_DSP_COL_TAIL_WORD
#undef RT_DSP_COL_TAIL_ONE
#undef RT_DSP_COL_GROUPS
#undef RT_DSP_COL_GROUP
#undef RT_DSP_COL_WORD
#endif

/* A matrix product of the columns (pixels) and the filters (output channels): two channels by
 * two pixels a step, each weight word feeding four SMLADs and each column word two. */
/* pairs: a folded channel-last layer (dsp_col_pairs_folded serves its channel pairs); an
 * instance of its own, as the branch cost the other layers' step loop. */
RT_FAST_INLINE void dsp_conv_col_body(const rt_conv* c, int b, const int cf, const int fold, const int fr,
                                      const int pairs) {
    const ai_i8* in = (const ai_i8*)c->in + (ai_size)b * c->in_h * c->in_w * c->in_ch;
    ai_i8* out = (ai_i8*)c->out + (ai_size)b * c->out_h * c->out_w * c->out_ch;
    const rt_out_q q = {c->out_offset, c->act_min, c->act_max};
    const ai_i8* w = (const ai_i8*)c->w;
    const ai_i32* bias = (const ai_i32*)c->bias;
    const int out_ch = c->out_ch, n_pix = c->out_h * c->out_w;
    const ai_size cs = cf ? (ai_size)n_pix : 1;
    const ai_size taps = col_taps(c), groups = taps / 4, rest = taps % 4;
    ai_i16 local[RT_DSP_STACK_COL + 2];
    ai_i16* base = c->scratch && c->scratch_size >= dsp_col_need(c) + sizeof(ai_u32) ? (ai_i16*)c->scratch : local;
    ai_i16* cols;
    ai_i16 *tail0, *tail1, *natural;
    dsp_rq rq[RT_DSP_BLOCK];
    ai_float fm[RT_DSP_BLOCK], fb[RT_DSP_BLOCK];
    int oc0, p;
    const int one_by_one = plain_1x1(c);
    /* The filters whose columns dsp_fill_col copies as bytes first or takes in whole words of
     * channels: their pixel pairs inside the input fill in one call. */
    const int pair_fill = !one_by_one && (c->in_ch % 4 == 0 || (c->in_offset >= -127 && c->in_offset <= 128));
    (void)pairs; /* the Cortex-M hand loop's only */
#if defined(__GNUC__) && !defined(__clang__) && !defined(__PIC__) && defined(__OPTIMIZE__) && defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
    /* The pair loops' record: the fields a block keeps stored once for all its pixel pairs. */
    dsp_col_job job;
#endif
#define RT_DSP_RQ(acc, k)                                                                          \
    (fr ? dsp_requant_float(q, acc, fm[k], fb[k]) : fold ? dsp_requant_folded(acc, &rq[k]) : dsp_requant(q, acc, &rq[k]))
    /* Word-aligned columns (the scratch is only known to be 16-bit aligned). */
    cols = base + (((uintptr_t)base & 2u) ? 1 : 0);
    tail0 = cols + 8 * groups;
    tail1 = tail0 + 4;
    natural = tail1 + 4;
    for (oc0 = 0; oc0 < out_ch; oc0 += RT_DSP_BLOCK) {
        const int nb = RT_MIN(RT_DSP_BLOCK, out_ch - oc0);
        if (fr) float_multipliers(c, oc0, nb, fm, fb);
        else if (fold) dsp_folded_multipliers(c, oc0, nb, rq);
        else dsp_multipliers(c, oc0, nb, rq);
#if defined(__GNUC__) && !defined(__clang__) && !defined(__PIC__) && defined(__OPTIMIZE__) && defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
        job.taps = taps, job.cols = cols, job.groups = groups, job.rest = rest, job.back = (ai_i32)rest - 4;
#if defined(RT_DSP_COL_PAIRS_FLOAT)
        /* Only the float loop's fields there: the others' stores cost the folded body. */
        if (fr) job.zo = q.zo;
#endif
#endif
        for (p = 0; p < n_pix; p += 2) {
            const int two = p + 1 < n_pix;
            ai_i8* o0 = cf ? out + (ai_size)oc0 * cs + p : out + (ai_size)p * out_ch + oc0;
            ai_i8* o1 = cf ? o0 + 1 : o0 + out_ch;
            int k = 0;
            if (two && one_by_one) {
                dsp_fill_col_pair_1x1(in + (ai_size)p * c->in_ch, taps, cols, tail0, c->in_offset);
            } else if (!(two && pair_fill && dsp_fill_col_pair_inside(c, in, p, cols, tail0, (ai_i8*)natural))) {
                dsp_fill_col(c, in, p, cols, tail0, 8, natural);
                if (two) dsp_fill_col(c, in, p + 1, cols + 4, tail1, 8, natural);
                else {
                    ai_size g, i;
                    for (g = 0; g < groups; ++g) dsp_st32(cols + 8 * g + 4, 0), dsp_st32(cols + 8 * g + 6, 0);
                    for (i = 0; i < rest; ++i) tail1[i] = 0;
                }
            }
#if defined(__GNUC__) && !defined(__clang__) && !defined(__PIC__) && defined(__OPTIMIZE__) && defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
            if (pairs && two && nb >= 2) {
                /* The fields the loop steps, its outputs. */
                job.w = w + (ai_size)oc0 * taps, job.b = bias ? bias + oc0 : dsp_zero_bias, job.rq = rq;
                job.o0 = o0, job.o1 = o1, job.o0_end = o0 + (nb & ~1);
#if defined(RT_DSP_COL_PAIRS_FLOAT)
                if (fr) {
                    job.fm = fm, job.fb = fb; /* stepped by the loop too */
                    if (rest) dsp_col_pairs_float(&job);
                    else dsp_col_pairs_float_whole(&job);
                } else
#endif
                if (!rest) dsp_col_pairs_folded_whole(&job);
                else if (rest == 1) dsp_col_pairs_folded(&job);
                else {
                    /* Two or three tail taps (RGB first layers): as one more group, its weights
                     * each channel's last word (groups >= 1: the column body takes 4 taps or more).
                     * The tails in tap order again for the odd channel after the pairs. */
                    const ai_u32 k0 = dsp_ld32(tail0), k1 = dsp_ld32(tail0 + 2);
                    const ai_u32 k2 = dsp_ld32(tail1), k3 = dsp_ld32(tail1 + 2);
                    dsp_tail_as_group(tail0, rest);
                    dsp_tail_as_group(tail1, rest);
                    dsp_col_pairs_folded_word(&job);
                    if (nb & 1) dsp_st32(tail0, k0), dsp_st32(tail0 + 2, k1), dsp_st32(tail1, k2), dsp_st32(tail1 + 2, k3);
                }
                k = nb & ~1;
            }
            /* The last pixel of an odd count: four channels at a time on its column alone. */
            if (!two)
                for (; k + 4 <= nb; k += 4) {
                    const int oc = oc0 + k;
                    const ai_i8* w0 = w + (ai_size)oc * taps;
                    ai_i32 s4[4];
                    int j;
                    for (j = 0; j < 4; ++j) s4[j] = bias ? bias[oc + j] : 0;
                    dsp_col_quad_one(w0, taps, cols, groups, s4);
                    for (j = 0; j < 4; ++j) {
                        const ai_i8* wt = w0 + (ai_size)j * taps + 4 * groups;
                        ai_size i;
                        for (i = 0; i < rest; ++i) s4[j] += (ai_i32)wt[i] * tail0[i];
                        o0[(ai_size)(k + j) * cs] = RT_DSP_RQ(s4[j], k + j);
                    }
                }
#endif
            for (; k + 2 <= nb; k += 2) {
                const int oc = oc0 + k;
                const ai_i8* w0 = w + (ai_size)oc * taps;
                const ai_i8* w1 = w0 + taps;
                const ai_i16* cp = cols;
                ai_i32 a00 = bias ? bias[oc] : 0, a10 = bias ? bias[oc + 1] : 0;
                ai_i32 a01 = a00, a11 = a10;
                ai_size g = 0, i;
#if defined(__GNUC__) && !defined(__clang__) && !defined(__PIC__) && defined(__OPTIMIZE__) && defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
                if (groups > 0 && !fr) {
                    ai_i32 s4[4];
                    dsp_col_pair(w0, taps, cols, groups, bias ? bias + oc : 0, s4);
                    a00 = s4[0], a10 = s4[1], a01 = s4[2], a11 = s4[3];
                    g = groups;
                } else if (groups > 0) {
                    /* The float requantisation's body keeps the loop inline: called, it cost that
                     * body more (the QDQ twin of vww96 0.5 % more instructions). */
                    const ai_i16* cend = cols + 8 * groups;
                    ai_u32 v, wo, x0e, x0o, x1e, x1o;
                    /* Two groups a step (the end's load, compare and branch once for both); an
                     * odd count takes one group first. */
                    __asm__ volatile(
                        "ldr %[v], %[end]\n\t"
                        "sub %[v], %[v], %[cp]\n\t"
                        "tst %[v], #16\n\t"
                        "beq 2f\n\t"
                        "ldrd %[x0e], %[x0o], [%[cp]], #8\n\t"
                        "ldrd %[x1e], %[x1o], [%[cp]], #8\n\t"
                        "ldr %[v], [%[w0]], #4\n\t"
                        "sxtb16 %[wo], %[v], ror #8\n\t"
                        "sxtb16 %[v], %[v]\n\t"
                        "smlad %[a00], %[v], %[x0e], %[a00]\n\t"
                        "smlad %[a00], %[wo], %[x0o], %[a00]\n\t"
                        "smlad %[a01], %[v], %[x1e], %[a01]\n\t"
                        "smlad %[a01], %[wo], %[x1o], %[a01]\n\t"
                        "ldr %[v], [%[w1]], #4\n\t"
                        "sxtb16 %[wo], %[v], ror #8\n\t"
                        "sxtb16 %[v], %[v]\n\t"
                        "smlad %[a10], %[v], %[x0e], %[a10]\n\t"
                        "smlad %[a10], %[wo], %[x0o], %[a10]\n\t"
                        "smlad %[a11], %[v], %[x1e], %[a11]\n\t"
                        "smlad %[a11], %[wo], %[x1o], %[a11]\n\t"
                        "ldr %[v], %[end]\n\t"
                        "cmp %[cp], %[v]\n\t"
                        "bcs 3f\n\t"
                        "2:\n\t"
                        "ldrd %[x0e], %[x0o], [%[cp]], #8\n\t"
                        "ldrd %[x1e], %[x1o], [%[cp]], #8\n\t"
                        "ldr %[v], [%[w0]], #4\n\t"
                        "sxtb16 %[wo], %[v], ror #8\n\t"
                        "sxtb16 %[v], %[v]\n\t"
                        "smlad %[a00], %[v], %[x0e], %[a00]\n\t"
                        "smlad %[a00], %[wo], %[x0o], %[a00]\n\t"
                        "smlad %[a01], %[v], %[x1e], %[a01]\n\t"
                        "smlad %[a01], %[wo], %[x1o], %[a01]\n\t"
                        "ldr %[v], [%[w1]], #4\n\t"
                        "sxtb16 %[wo], %[v], ror #8\n\t"
                        "sxtb16 %[v], %[v]\n\t"
                        "smlad %[a10], %[v], %[x0e], %[a10]\n\t"
                        "smlad %[a10], %[wo], %[x0o], %[a10]\n\t"
                        "smlad %[a11], %[v], %[x1e], %[a11]\n\t"
                        "smlad %[a11], %[wo], %[x1o], %[a11]\n\t"
                        "ldrd %[x0e], %[x0o], [%[cp]], #8\n\t"
                        "ldrd %[x1e], %[x1o], [%[cp]], #8\n\t"
                        "ldr %[v], [%[w0]], #4\n\t"
                        "sxtb16 %[wo], %[v], ror #8\n\t"
                        "sxtb16 %[v], %[v]\n\t"
                        "smlad %[a00], %[v], %[x0e], %[a00]\n\t"
                        "smlad %[a00], %[wo], %[x0o], %[a00]\n\t"
                        "smlad %[a01], %[v], %[x1e], %[a01]\n\t"
                        "smlad %[a01], %[wo], %[x1o], %[a01]\n\t"
                        "ldr %[v], [%[w1]], #4\n\t"
                        "sxtb16 %[wo], %[v], ror #8\n\t"
                        "sxtb16 %[v], %[v]\n\t"
                        "smlad %[a10], %[v], %[x0e], %[a10]\n\t"
                        "smlad %[a10], %[wo], %[x0o], %[a10]\n\t"
                        "smlad %[a11], %[v], %[x1e], %[a11]\n\t"
                        "smlad %[a11], %[wo], %[x1o], %[a11]\n\t"
                        "ldr %[v], %[end]\n\t"
                        "cmp %[cp], %[v]\n\t"
                        "bcc 2b\n\t"
                        "3:\n\t"
                        : [a00] "+r"(a00), [a10] "+r"(a10), [a01] "+r"(a01), [a11] "+r"(a11), [cp] "+r"(cp),
                          [w0] "+r"(w0), [w1] "+r"(w1), [v] "=&r"(v), [wo] "=&r"(wo), [x0e] "=&r"(x0e),
                          [x0o] "=&r"(x0o), [x1e] "=&r"(x1e), [x1o] "=&r"(x1o)
                        : [end] "m"(cend)
                        : "cc", "memory");
                    g = groups;
                }
#endif
                for (; g < groups; ++g, cp += 8, w0 += 4, w1 += 4) {
                    /* The columns are word aligned: each pixel's two words in one load. */
                    ai_u32 xw[4];
                    memcpy(xw, __builtin_assume_aligned(cp, 4), sizeof xw);
                    const ai_i32 x0e = (ai_i32)xw[0], x0o = (ai_i32)xw[1];
                    const ai_i32 x1e = (ai_i32)xw[2], x1o = (ai_i32)xw[3];
                    ai_u32 v = dsp_ld32(w0);
                    ai_i32 we = __sxtb16((ai_i32)v), wo = dsp_sxtb16_ror8(v);
                    a00 = __smlad(we, x0e, a00);
                    a00 = __smlad(wo, x0o, a00);
                    a01 = __smlad(we, x1e, a01);
                    a01 = __smlad(wo, x1o, a01);
                    v = dsp_ld32(w1);
                    we = __sxtb16((ai_i32)v);
                    wo = dsp_sxtb16_ror8(v);
                    a10 = __smlad(we, x0e, a10);
                    a10 = __smlad(wo, x0o, a10);
                    a11 = __smlad(we, x1e, a11);
                    a11 = __smlad(wo, x1o, a11);
                }
#if defined(__GNUC__) && !defined(__clang__) && !defined(__PIC__) && defined(__OPTIMIZE__) && defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
                /* After the called loop, the tail's weights from the channel, not from pointers
                 * run through the groups: those kept live across the step cost the step loop
                 * spills. (The inline loops leave their pointers at the tail.) */
                if (!fr && rest) {
                    w0 = w + (ai_size)oc * taps + 4 * groups;
                    w1 = w0 + taps;
                }
#endif
                for (i = 0; i < rest; ++i) {
                    const ai_i32 v0 = w0[i], v1 = w1[i];
                    a00 += v0 * tail0[i];
                    a01 += v0 * tail1[i];
                    a10 += v1 * tail0[i];
                    a11 += v1 * tail1[i];
                }
                o0[k * cs] = RT_DSP_RQ(a00, k);
                o0[(k + 1) * cs] = RT_DSP_RQ(a10, k + 1);
                if (two) {
                    o1[k * cs] = RT_DSP_RQ(a01, k);
                    o1[(k + 1) * cs] = RT_DSP_RQ(a11, k + 1);
                }
            }
            if (k < nb) {
                const int oc = oc0 + k;
                const ai_i8* w0 = w + (ai_size)oc * taps;
                const ai_i16* cp = cols;
                ai_i32 a00 = bias ? bias[oc] : 0, a01 = a00;
                ai_size g, i;
                for (g = 0; g < groups; ++g, cp += 8, w0 += 4) {
                    const ai_u32 v = dsp_ld32(w0);
                    const ai_i32 we = __sxtb16((ai_i32)v), wo = dsp_sxtb16_ror8(v);
                    a00 = __smlad(we, (ai_i32)dsp_ld32(cp), a00);
                    a00 = __smlad(wo, (ai_i32)dsp_ld32(cp + 2), a00);
                    a01 = __smlad(we, (ai_i32)dsp_ld32(cp + 4), a01);
                    a01 = __smlad(wo, (ai_i32)dsp_ld32(cp + 6), a01);
                }
                for (i = 0; i < rest; ++i) {
                    a00 += (ai_i32)w0[i] * tail0[i];
                    a01 += (ai_i32)w0[i] * tail1[i];
                }
                o0[k * cs] = RT_DSP_RQ(a00, k);
                if (two) o1[k * cs] = RT_DSP_RQ(a01, k);
            }
        }
    }
}
#undef RT_DSP_RQ

/* Depthwise, multiplier 1, channel last: four channels at a time, their weights sign-extended
 * once into pairs (one word per two channels and tap), then every output pixel over its clipped
 * window, one word of inputs a tap, each lane its own channel (SMLABB, SMLATT). */
#define RT_DSP_DW_TAPS 25
/* The depthwise body's wq: the weight pairs (two words a tap), the folded taps run's table (three
 * words a tap, ending at the biases), the four biases (word RT_DSP_DW_BIAS), then what the folded
 * runs read: four channels' records (rs, m, kp, kn: 24 bytes each, from byte RT_DSP_DW_REC) and
 * the layer's steps (from byte RT_DSP_DW_STEP, RT_DSP_DW_AT_* below). */
#define RT_DSP_DW_BIAS (5 * RT_DSP_DW_TAPS)
#define RT_DSP_DW_REC (4 * (RT_DSP_DW_BIAS + 4))
#define RT_DSP_DW_STEP (RT_DSP_DW_REC + 4 * 24)
#define RT_DSP_DW_WORDS (RT_DSP_DW_STEP / 4 + 9)
/* One tap of the nine-tap step: the input word at addr (its bytes offset and sign-extended in
 * pairs), the weight pairs of tap t, four lanes multiplied and added. */
#define RT_DSP_DW_NINE_TAP(addr, t)                                                                \
    "ldr %[x], " addr "\n\t"                                                                      \
    "ldrd %[w0], %[w1], [%[wt], #(8 * " #t ")]\n\t"                                               \
    "sxtab16 %[xe], %[offp], %[x]\n\t"                                                            \
    "sxtab16 %[x], %[offp], %[x], ror #8\n\t"                                                     \
    "smlabb %[a0], %[w0], %[xe], %[a0]\n\t"                                                       \
    "smlatt %[a2], %[w0], %[xe], %[a2]\n\t"                                                       \
    "smlabb %[a1], %[w1], %[x], %[a1]\n\t"                                                        \
    "smlatt %[a3], %[w1], %[x], %[a3]\n\t"
/* The nine-tap step: the four biases from wq (at bo), then the window's three rows of three taps
 * at p, p + ch and p + 2 ch, p stepping row bytes to the next (p at the last row after it). */
#define RT_DSP_DW_NINE                                                                             \
    "ldrd %[a0], %[a1], [%[wt], #%c[bo]]\n\t"                                                      \
    "ldrd %[a2], %[a3], [%[wt], #(%c[bo] + 8)]\n\t"                                                \
    RT_DSP_DW_NINE_TAP("[%[p]]", 0)                                                                \
    RT_DSP_DW_NINE_TAP("[%[p], %[ch]]", 1)                                                         \
    RT_DSP_DW_NINE_TAP("[%[p], %[ch], lsl #1]", 2)                                                 \
    "add %[p], %[p], %[row]\n\t"                                                                  \
    RT_DSP_DW_NINE_TAP("[%[p]]", 3)                                                                \
    RT_DSP_DW_NINE_TAP("[%[p], %[ch]]", 4)                                                         \
    RT_DSP_DW_NINE_TAP("[%[p], %[ch], lsl #1]", 5)                                                 \
    "add %[p], %[p], %[row]\n\t"                                                                  \
    RT_DSP_DW_NINE_TAP("[%[p]]", 6)                                                                \
    RT_DSP_DW_NINE_TAP("[%[p], %[ch]]", 7)                                                         \
    RT_DSP_DW_NINE_TAP("[%[p], %[ch], lsl #1]", 8)
#if defined(__GNUC__) && !defined(__clang__) && !defined(__PIC__) && defined(__OPTIMIZE__) && defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
#define RT_DSP_DW_RUNS 1
/* What the folded runs read after the biases in wq, as word indices. */
enum {
    RT_DSP_DW_AT_STEP = RT_DSP_DW_STEP / 4, /* input bytes from a pixel's window to the next */
    RT_DSP_DW_AT_END,                       /* the run's output end */
    RT_DSP_DW_AT_CH,                        /* output bytes a pixel */
    RT_DSP_DW_AT_TAB,                       /* the taps table's first word */
    RT_DSP_DW_AT_FIRST,                     /* the taps run's first tap in the table */
    RT_DSP_DW_AT_ROW,                       /* input bytes from a window row to the next */
    RT_DSP_DW_AT_OFFP,                      /* the input offset in both halves */
    RT_DSP_DW_AT_FW,                        /* filter columns */
    RT_DSP_DW_AT_NINE,                      /* a 3x3 filter */
    RT_DSP_DW_AT_N
};
typedef char dsp_dw_words_hold_the_runs[RT_DSP_DW_AT_N <= RT_DSP_DW_WORDS ? 1 : -1];
/* The words the folded runs read after the biases (wq): four channels' records d[0..4) as rs,
 * m, kp, kn, the layer's steps; and the taps table: each tap's weight pairs and its input's
 * byte offset in the window, the last tap's ending at the biases. Out of line: inlined, it cost
 * the depthwise body's other paths registers. */
RT_FAST_APART void dsp_dw_run_records(ai_i32* wq, const dsp_rq* d, const rt_conv* c, ai_i32 offp) {
    const ai_size ch = (ai_size)c->out_ch, row = (ai_size)c->in_w * ch;
    const int fw = c->fw, taps = c->fh * fw;
    ai_i32* rec = wq + (RT_DSP_DW_BIAS + 4);
    ai_i32* tab = wq + (RT_DSP_DW_BIAS - 3 * taps);
    int j, fx = 0;
    ai_size at = 0;
    for (j = 0; j < 4; ++j, rec += 6, ++d) {
        rec[0] = d->rs, rec[1] = d->rq.m;
        rec[2] = (ai_i32)(ai_u32)(ai_u64)d->kp, rec[3] = (ai_i32)(d->kp >> 32);
        rec[4] = (ai_i32)(ai_u32)(ai_u64)d->kn, rec[5] = (ai_i32)(d->kn >> 32);
    }
    wq[RT_DSP_DW_AT_STEP] = (ai_i32)((ai_size)c->sx * ch), wq[RT_DSP_DW_AT_CH] = (ai_i32)ch;
    wq[RT_DSP_DW_AT_ROW] = (ai_i32)row, wq[RT_DSP_DW_AT_OFFP] = offp, wq[RT_DSP_DW_AT_FW] = fw;
    wq[RT_DSP_DW_AT_NINE] = taps == 9 && fw == 3, wq[RT_DSP_DW_AT_TAB] = (ai_i32)(uintptr_t)tab;
    /* Tap j's input: column fx of the row starting at. */
    for (j = 0; j < taps; ++j, tab += 3) {
        tab[0] = wq[2 * j], tab[1] = wq[2 * j + 1];
        tab[2] = (ai_i32)(at + (ai_size)fx * ch);
        if (++fx == fw) fx = 0, at += row;
    }
}
/* The folded runs' requantisation of sum acc, channel j of four: its record (rs, m, kp, kn) at
 * wt + rec + 24 j, the output byte at o + j. */
#define RT_DSP_DW_RQ_AT(acc, j)                                                                    \
    "ldrd %[w0], %[w1], [%[wt], #(%c[rec] + 24 * " #j ")]\n\t"                                    \
    "cmp %[" acc "], #0\n\t"                                                                       \
    "ite lt\n\t"                                                                                  \
    "ldrdlt %[x], %[xe], [%[wt], #(%c[rec] + 24 * " #j " + 16)]\n\t"                             \
    "ldrdge %[x], %[xe], [%[wt], #(%c[rec] + 24 * " #j " + 8)]\n\t"                              \
    "smlal %[x], %[xe], %[" acc "], %[w1]\n\t"                                                     \
    "asr %[xe], %[xe], %[w0]\n\t"                                                                 \
    "ssat %[xe], #8, %[xe]\n\t"                                                                   \
    "strb %[xe], [%[o], #" #j "]\n\t"
#define RT_DSP_DW_RQ_RUN RT_DSP_DW_RQ_AT("a0", 0) RT_DSP_DW_RQ_AT("a1", 1) RT_DSP_DW_RQ_AT("a2", 2) RT_DSP_DW_RQ_AT("a3", 3)
/* A folded run of a row by hand, its requantisation too (dsp_dw_run_records's words in wq): the
 * pixels whose windows' rows [fy0, fy1) lie inside the input (the first of them at ir), each
 * whole along x, the outputs at o up to o_end. Out of line, and not in C: in the depthwise body
 * the loop's pointers and the records' fields went through the stack at every pixel. A 3x3
 * window's three rows take the nine taps unrolled (some 119 instructions a pixel of four
 * channels against some 130 in C); any other window or rows the taps table, one tap a step (a 2x2
 * window some 90 against some 150). */
RT_FAST_APART void dsp_dw_run(ai_i32* wq, const ai_i8* ir, ai_i8* o, ai_i8* o_end, int fy0, int fy1) {
    ai_i32 a0, a1, a2, a3;
    ai_u32 x, xe, w0, w1;
    const ai_size row = (ai_size)wq[RT_DSP_DW_AT_ROW];
    const ai_i32 offp = wq[RT_DSP_DW_AT_OFFP];
    wq[RT_DSP_DW_AT_END] = (ai_i32)(uintptr_t)o_end;
    if (wq[RT_DSP_DW_AT_NINE] && fy0 == 0 && fy1 == 3) {
        const ai_size ch = (ai_size)wq[RT_DSP_DW_AT_CH];
        __asm__ volatile("1:\n\t"
                RT_DSP_DW_NINE
                RT_DSP_DW_RQ_RUN
                /* The next pixel: its window's first row, its outputs. */
                "ldr %[x], [%[wt], #%c[st]]\n\t"
                "sub %[p], %[p], %[row], lsl #1\n\t"
                "add %[p], %[p], %[x]\n\t"
                "add %[o], %[o], %[ch]\n\t"
                "ldr %[x], [%[wt], #(%c[st] + 4)]\n\t"
                "cmp %[o], %[x]\n\t"
                "bne 1b\n\t"
                : [a0] "=&r"(a0), [a1] "=&r"(a1), [a2] "=&r"(a2), [a3] "=&r"(a3),
                  [x] "=&r"(x), [xe] "=&r"(xe), [w0] "=&r"(w0), [w1] "=&r"(w1),
                  [p] "+r"(ir), [o] "+r"(o)
                : [ch] "r"(ch), [row] "r"(row), [wt] "r"(wq), [offp] "r"(offp),
                  [bo] "i"(4 * RT_DSP_DW_BIAS), [rec] "i"(RT_DSP_DW_REC),
                  [st] "i"(RT_DSP_DW_STEP)
                : "cc", "memory");
    } else {
        const ai_i32* t;
        const ai_i32* const tab = (const ai_i32*)(uintptr_t)wq[RT_DSP_DW_AT_TAB];
        const int fw3 = 3 * wq[RT_DSP_DW_AT_FW];
        const ai_i32* const tend = tab + fw3 * fy1;
        ai_i32* const wt = wq + RT_DSP_DW_BIAS;
        /* The table's offsets are from the window's first row, which may lie outside the input:
         * an address never dereferenced. */
        const ai_i8* p = (const ai_i8*)((uintptr_t)ir - (ai_size)fy0 * row);
        wq[RT_DSP_DW_AT_FIRST] = (ai_i32)(uintptr_t)(tab + fw3 * fy0);
        /* Rows with no tap (fy0 == fy1) give the biases' codes: the tap loop tests first. */
        __asm__ volatile("1:\n\t"
                "ldrd %[a0], %[a1], [%[wt]]\n\t"
                "ldrd %[a2], %[a3], [%[wt], #8]\n\t"
                "ldr %[t], [%[wt], #%c[first]]\n\t"
                "b 3f\n\t"
                "2:\n\t"
                "ldr %[xe], [%[t], #8]\n\t"
                "ldr %[x], [%[p], %[xe]]\n\t"
                "ldrd %[w0], %[w1], [%[t]], #12\n\t"
                "sxtab16 %[xe], %[offp], %[x]\n\t"
                "sxtab16 %[x], %[offp], %[x], ror #8\n\t"
                "smlabb %[a0], %[w0], %[xe], %[a0]\n\t"
                "smlatt %[a2], %[w0], %[xe], %[a2]\n\t"
                "smlabb %[a1], %[w1], %[x], %[a1]\n\t"
                "smlatt %[a3], %[w1], %[x], %[a3]\n\t"
                "3:\n\t"
                "cmp %[t], %[tend]\n\t"
                "bne 2b\n\t"
                RT_DSP_DW_RQ_RUN
                /* The next pixel: its window, its outputs. */
                "ldr %[x], [%[wt], #%c[st]]\n\t"
                "add %[p], %[p], %[x]\n\t"
                "ldr %[x], [%[wt], #(%c[st] + 8)]\n\t"
                "add %[o], %[o], %[x]\n\t"
                "ldr %[x], [%[wt], #(%c[st] + 4)]\n\t"
                "cmp %[o], %[x]\n\t"
                "bne 1b\n\t"
                : [a0] "=&r"(a0), [a1] "=&r"(a1), [a2] "=&r"(a2), [a3] "=&r"(a3),
                  [x] "=&r"(x), [xe] "=&r"(xe), [w0] "=&r"(w0), [w1] "=&r"(w1), [t] "=&r"(t),
                  [p] "+r"(p), [o] "+r"(o)
                : [wt] "r"(wt), [tend] "r"(tend), [offp] "r"(offp),
                  [rec] "i"(RT_DSP_DW_REC - 4 * RT_DSP_DW_BIAS), [st] "i"(RT_DSP_DW_STEP - 4 * RT_DSP_DW_BIAS),
                  [first] "i"(4 * RT_DSP_DW_AT_FIRST - 4 * RT_DSP_DW_BIAS)
                : "cc", "memory");
    }
}
#undef RT_DSP_DW_RQ_RUN
#undef RT_DSP_DW_RQ_AT
#else
#define RT_DSP_DW_RUNS 0
#endif
static int dsp_depthwise_ok(const rt_conv* c) {
    return c->depthwise && c->out_ch == c->in_ch && !c->in_ch_first && !c->out_ch_first &&
           c->fw * c->fh <= RT_DSP_DW_TAPS;
}

RT_FAST_INLINE void dsp_conv_depthwise_body(const rt_conv* c, int b, const int fr, const int fold) {
    const ai_i8* in = (const ai_i8*)c->in + (ai_size)b * c->in_h * c->in_w * c->in_ch;
    ai_i8* out = (ai_i8*)c->out + (ai_size)b * c->out_h * c->out_w * c->out_ch;
    const rt_out_q q = {c->out_offset, c->act_min, c->act_max};
    const int in_w = c->in_w, in_h = c->in_h, fw = c->fw, fh = c->fh, sx = c->sx, sy = c->sy, px = c->px, py = c->py;
    const int out_w = c->out_w, out_h = c->out_h, dy = c->dy, dx = c->dx;
    const ai_i8* w = (const ai_i8*)c->w; /* (fh, fw, ch) */
    const ai_i32* bias = (const ai_i32*)c->bias;
    const int ch = c->out_ch;
    const ai_i32 off = c->in_offset;
    const ai_i32 offp = (ai_i32)(((ai_u32)off & 0xffffu) | ((ai_u32)off << 16));
    const ai_size step = (ai_size)dx * (ai_size)ch, row = (ai_size)dy * in_w * ch;
    const int whole = dx == 1 && dy == 1, nine = fw == 3 && fh == 3;
    /* The folded int8 form's rows of windows whole along x go to the runs by hand. */
    const int runs = RT_DSP_DW_RUNS && fold && !fr;
    /* The pixels [run_lo, run_hi) of any row whose windows lie inside the input along x (a pad
     * below 0, a merged pool's run of columns, starts them at the first); none where the run is
     * empty (it would be entered again and again). */
    const int run_lo = px > 0 ? (px + sx - 1) / sx : 0;
    const int run_hi = in_w + px >= fw ? RT_MIN(out_w, (in_w - fw + px) / sx + 1) : 0;
    dsp_rq rq[RT_DSP_BLOCK];
    ai_float fm[RT_DSP_BLOCK], fb[RT_DSP_BLOCK];
    /* The weight pairs, the folded runs' taps table, the four biases (read by the nine-tap step),
     * then the records and steps the folded runs read (RT_DSP_DW_BIAS and after). */
    ai_i32 wq[RT_DSP_DW_WORDS];
    int oc0, oy, ox;
#define RT_DSP_DW_RQ(acc, j)                                                                       \
    (fr ? dsp_requant_float(q, acc, fm[k + j], fb[k + j]) : fold ? dsp_requant_folded(acc, &r##j) : dsp_requant(q, acc, &r##j))
    for (oc0 = 0; oc0 < ch; oc0 += RT_DSP_BLOCK) {
        const int nb = RT_MIN(RT_DSP_BLOCK, ch - oc0);
        int k = 0;
        /* The float step reads no fixed-point record: the four-channel steps' copies of them are
         * then dead, and forming them cost more than the float multipliers. */
        if (fr) float_multipliers(c, oc0, nb, fm, fb);
        else if (fold) dsp_folded_multipliers(c, oc0, nb, rq);
        else dsp_multipliers(c, oc0, nb, rq);
        for (; k + 4 <= nb; k += 4) {
            const int oc = oc0 + k;
            const ai_i32 b0 = bias ? bias[oc] : 0, b1 = bias ? bias[oc + 1] : 0;
            const ai_i32 b2 = bias ? bias[oc + 2] : 0, b3 = bias ? bias[oc + 3] : 0;
            const dsp_rq r0 = rq[k], r1 = rq[k + 1], r2 = rq[k + 2], r3 = rq[k + 3];
            int t;
            /* (w0, w2) and (w1, w3) of each tap. */
            for (t = 0; t < fw * fh; ++t) {
                const ai_u32 v = dsp_ld32(w + (ai_size)t * ch + oc);
                wq[2 * t] = __sxtb16((ai_i32)v);
                wq[2 * t + 1] = dsp_sxtb16_ror8(v);
            }
            wq[RT_DSP_DW_BIAS] = b0, wq[RT_DSP_DW_BIAS + 1] = b1;
            wq[RT_DSP_DW_BIAS + 2] = b2, wq[RT_DSP_DW_BIAS + 3] = b3;
#if RT_DSP_DW_RUNS
            if (runs && whole) dsp_dw_run_records(wq, rq + k, c, offp);
#endif
            for (oy = 0; oy < out_h; ++oy) {
                int fy0, fy1, lo = out_w, hi = out_w;
                const int y0 = oy * sy - py;
                window_dilated(y0, fh, dy, in_h, &fy0, &fy1);
                /* The pixels [lo, hi) of a row whose windows lie inside the input along x (a
                 * top or bottom row's windows clipped alike: only their rows [fy0, fy1)). */
                if (whole && run_lo < run_hi) {
                    lo = run_lo;
                    hi = run_hi;
                }
                for (ox = 0; ox < out_w; ++ox) {
                    int fx0, fx1, fy, fx;
                    const int x0 = ox * sx - px;
                    ai_i8* o = out + ((ai_size)oy * out_w + ox) * ch + oc;
                    ai_i32 a0 = b0, a1 = b1, a2 = b2, a3 = b3;
                    const ai_i32* wt = wq;
                    const ai_i8* ir;
                    /* The weight pairs are read from memory at each pixel: held in registers
                     * across the pixel loop they would only spill. */
                    __asm__("" : "+r"(wt));
#define RT_DSP_DW_TAP(ipt, t)                                                                      \
    do {                                                                                           \
        const ai_u32 xv = dsp_ld32(ipt);                                                           \
        const ai_i32 xe = __sxtab16(offp, (ai_i32)xv), xo = dsp_sxtab16_ror8(offp, xv);            \
        a0 = __smlabb(wt[2 * (t)], xe, a0);                                                        \
        a2 = __smlatt(wt[2 * (t)], xe, a2);                                                        \
        a1 = __smlabb(wt[2 * (t) + 1], xo, a1);                                                    \
        a3 = __smlatt(wt[2 * (t) + 1], xo, a3);                                                    \
    } while (0)
                    if (ox == lo && !nine) {
                        /* A window whole along x at every pixel up to hi: no clipping to work
                         * out. */
                        const ai_i8* ib = in + ((ai_size)(y0 + fy0) * in_w + x0) * ch + oc;
#if RT_DSP_DW_RUNS
                        if (runs) {
                            dsp_dw_run(wq, ib, o, o + (ai_size)(hi - ox) * ch, fy0, fy1);
                            ox = hi;
                        }
#endif
                        /* The C loops run no pixel after a run. */
                        for (; !runs && ox < hi; ++ox, ib += (ai_size)sx * ch, o += ch) {
                            int t = fy0 * fw;
                            a0 = b0, a1 = b1, a2 = b2, a3 = b3;
                            wt = wq;
                            __asm__("" : "+r"(wt));
                            for (fy = fy0, ir = ib; fy < fy1; ++fy, ir += row) {
                                const ai_i8* ipt = ir;
                                for (fx = 0; fx < fw; ++fx, ++t, ipt += ch) RT_DSP_DW_TAP(ipt, t);
                            }
                            o[0] = RT_DSP_DW_RQ(a0, 0);
                            o[1] = RT_DSP_DW_RQ(a1, 1);
                            o[2] = RT_DSP_DW_RQ(a2, 2);
                            o[3] = RT_DSP_DW_RQ(a3, 3);
                        }
                        if (ox == out_w) break;
                        --ox; /* the loop's step takes it to hi */
                        continue;
                    }
                    if (ox == lo) {
                        /* A whole 3x3 window at every pixel up to hi: the nine taps unrolled. */
                        const ai_i8* ib = in + ((ai_size)(y0 + fy0) * in_w + x0) * ch + oc;
#if RT_DSP_DW_RUNS
                        if (runs) {
                            dsp_dw_run(wq, ib, o, o + (ai_size)(hi - ox) * ch, fy0, fy1);
                            ox = hi;
                        }
#endif
                        /* A top or bottom row: each window row's three taps unrolled. */
                        if (fy0 != 0 || fy1 != 3)
                            for (; !runs && ox < hi; ++ox, ib += (ai_size)sx * ch, o += ch) {
                                a0 = b0, a1 = b1, a2 = b2, a3 = b3;
                                wt = wq + 6 * fy0;
                                __asm__("" : "+r"(wt));
                                for (fy = fy0, ir = ib; fy < fy1; ++fy, ir += row, wt += 6) {
                                    RT_DSP_DW_TAP(ir, 0);
                                    RT_DSP_DW_TAP(ir + ch, 1);
                                    RT_DSP_DW_TAP(ir + 2 * ch, 2);
                                }
                                o[0] = RT_DSP_DW_RQ(a0, 0);
                                o[1] = RT_DSP_DW_RQ(a1, 1);
                                o[2] = RT_DSP_DW_RQ(a2, 2);
                                o[3] = RT_DSP_DW_RQ(a3, 3);
                            }
                        for (; !runs && ox < hi; ++ox, ib += (ai_size)sx * ch, o += ch) {
                            ai_u32 x, xe, w0, w1;
                            ir = ib;
                            /* By hand: in C the compiler formed the nine input offsets and
                             * spilled them and the sums to the stack at every pixel. The taps
                             * of a row at ir, ir + ch and ir + 2 ch (a shifted index); the
                             * biases and weight pairs read from wq. */
                            __asm__(RT_DSP_DW_NINE
                                    : [a0] "=&r"(a0), [a1] "=&r"(a1), [a2] "=&r"(a2), [a3] "=&r"(a3),
                                      [x] "=&r"(x), [xe] "=&r"(xe), [w0] "=&r"(w0), [w1] "=&r"(w1),
                                      [p] "+r"(ir)
                                    : [ch] "r"(ch), [row] "r"(row), [wt] "r"(wq), [offp] "r"(offp),
                                      [bo] "i"(4 * RT_DSP_DW_BIAS)
                                    : "memory");
                            o[0] = RT_DSP_DW_RQ(a0, 0);
                            o[1] = RT_DSP_DW_RQ(a1, 1);
                            o[2] = RT_DSP_DW_RQ(a2, 2);
                            o[3] = RT_DSP_DW_RQ(a3, 3);
                        }
                        if (ox == out_w) break;
                        --ox; /* the loop's step takes it to hi */
                        continue;
                    }
                    window_dilated(x0, fw, dx, in_w, &fx0, &fx1);
                    ir = in + ((ai_size)(y0 + dy * fy0) * in_w + (x0 + dx * fx0)) * ch + oc;
#if defined(__OPTIMIZE__)
                    /* Without optimisation too few registers stay free for the six taps' operands. */
                    if (nine && whole && fx1 - fx0 == 2 && fy0 == 0 && fy1 == 3) {
                        /* A left or right edge of a 3x3 window, its three rows inside: the six taps
                         * by hand as the nine above (in C the compiler spilled the sums and the
                         * weight pointer, some 70 instructions a pixel more). The taps are the
                         * window's columns 1 and 2 (left edge) or 0 and 1 (right edge). */
                        ai_u32 x, xe, w0, w1;
                        /* The weight pairs from the window's first column inside. */
                        const ai_i32* wc = wq + 2 * fx0;
                        __asm__(RT_DSP_DW_NINE_TAP("[%[p]]", 0)
                                RT_DSP_DW_NINE_TAP("[%[p], %[ch]]", 1)
                                "add %[p], %[p], %[row]\n\t"
                                RT_DSP_DW_NINE_TAP("[%[p]]", 3)
                                RT_DSP_DW_NINE_TAP("[%[p], %[ch]]", 4)
                                "add %[p], %[p], %[row]\n\t"
                                RT_DSP_DW_NINE_TAP("[%[p]]", 6)
                                RT_DSP_DW_NINE_TAP("[%[p], %[ch]]", 7)
                                : [a0] "+r"(a0), [a1] "+r"(a1), [a2] "+r"(a2), [a3] "+r"(a3), [x] "=&r"(x),
                                  [xe] "=&r"(xe), [w0] "=&r"(w0), [w1] "=&r"(w1), [p] "+r"(ir)
                                : [ch] "r"(ch), [row] "r"(row), [wt] "r"(wc), [offp] "r"(offp)
                                : "memory");
                    } else
#endif
                    if (nine && whole && fx1 - fx0 == 2) {
                        /* A corner of a 3x3 window: two taps a row unrolled. */
                        wt = wq + 6 * fy0 + 2 * fx0;
                        __asm__("" : "+r"(wt));
                        for (fy = fy0; fy < fy1; ++fy, ir += row, wt += 6) {
                            RT_DSP_DW_TAP(ir, 0);
                            RT_DSP_DW_TAP(ir + ch, 1);
                        }
                    } else
                        for (fy = fy0; fy < fy1; ++fy, ir += row) {
                            const ai_i8* ipt = ir;
                            for (fx = fx0; fx < fx1; ++fx, ipt += step) RT_DSP_DW_TAP(ipt, fy * fw + fx);
                        }
#undef RT_DSP_DW_TAP
                    o[0] = RT_DSP_DW_RQ(a0, 0);
                    o[1] = RT_DSP_DW_RQ(a1, 1);
                    o[2] = RT_DSP_DW_RQ(a2, 2);
                    o[3] = RT_DSP_DW_RQ(a3, 3);
                }
            }
        }
        /* The channels left, one at a time. */
        for (; k < nb; ++k) {
            const int oc = oc0 + k;
            for (oy = 0; oy < out_h; ++oy) {
                int fy0, fy1;
                const int y0 = oy * sy - py;
                window_dilated(y0, fh, dy, in_h, &fy0, &fy1);
                for (ox = 0; ox < out_w; ++ox) {
                    int fx0, fx1, fy, fx;
                    const int x0 = ox * sx - px;
                    ai_i32 a = bias ? bias[oc] : 0;
                    const ai_i8* ir;
                    window_dilated(x0, fw, dx, in_w, &fx0, &fx1);
                    ir = in + ((ai_size)(y0 + dy * fy0) * in_w + (x0 + dx * fx0)) * ch + oc;
                    for (fy = fy0; fy < fy1; ++fy, ir += row) {
                        const ai_i8* ipt = ir;
                        for (fx = fx0; fx < fx1; ++fx, ipt += step)
                            a += (ai_i32)w[((ai_size)fy * fw + fx) * ch + oc] * ((ai_i32)ipt[0] + off);
                    }
                    out[((ai_size)oy * out_w + ox) * ch + oc] = fr     ? dsp_requant_float(q, a, fm[k], fb[k])
                                                                : fold ? dsp_requant_folded(a, &rq[k])
                                                                       : dsp_requant(q, a, &rq[k]);
                }
            }
        }
    }
}

/* A plain convolution read straight from the input (no scratch): two channels by two pixels a
 * step, the pixels taken in pairs in row-major order (a pair may span two rows). The filter taps
 * both windows hold read two runs of input at a fixed distance with each weight word; the taps
 * only one pixel's window holds (its edge against the padding) are added for that pixel alone.
 * Each clipped filter row is one contiguous run of input and of weights. */
static int dsp_direct_ok(const rt_conv* c) {
    return !c->depthwise && c->groups == 1 && !c->in_ch_first && !c->out_ch_first && c->dx == 1 && c->dy == 1;
}

/* The geometry both sums of a pixel read: its window origin and clipped window. */
typedef struct {
    int y0, x0, fy0, fy1, fx0, fx1;
} dsp_pix;

static inline void dsp_pix_at(const rt_conv* c, int p, dsp_pix* d) {
    const int oy = p / c->out_w, ox = p - oy * c->out_w;
    d->y0 = oy * c->sy - c->py;
    d->x0 = ox * c->sx - c->px;
    window(d->y0, c->fh, c->in_h, &d->fy0, &d->fy1);
    window(d->x0, c->fw, c->in_w, &d->fx0, &d->fx1);
}

/* Two channels (weights w0 and w0 + wstride) of one pixel over the filter taps
 * [ry0, ry1) x [rx0, rx1), added to *s0 and *s1. */
RT_FAST_INLINE void dsp_direct_rect2(const rt_conv* c, const ai_i8* in, const ai_i8* w0, const dsp_pix* d, int ry0,
                                     int ry1, int rx0, int rx1, ai_i32* s0, ai_i32* s1) {
    const int in_ch = c->in_ch, in_w = c->in_w;
    const ai_size wstride = (ai_size)c->fh * c->fw * in_ch, frow = (ai_size)c->fw * in_ch;
    const ai_i32 off = c->in_offset;
    const ai_i32 offp = (ai_i32)(((ai_u32)off & 0xffffu) | ((ai_u32)off << 16));
    const ai_size len = (ai_size)(rx1 - rx0) * in_ch, groups = len / 4, rest = len % 4;
    ai_i32 a00 = *s0, a10 = *s1;
    int fy;
    if (ry0 >= ry1 || rx0 >= rx1) return;
    for (fy = ry0; fy < ry1; ++fy) {
        const ai_i8* ip = in + ((ai_size)(d->y0 + fy) * in_w + (d->x0 + rx0)) * in_ch;
        const ai_i8* wp = w0 + (ai_size)fy * frow + (ai_size)rx0 * in_ch;
        const ai_i8* end = ip + groups * 4;
        ai_size i;
        for (; ip < end; ip += 4, wp += 4) {
            const ai_u32 v0 = dsp_ld32(wp), v1 = dsp_ld32(wp + wstride);
            const ai_u32 x = dsp_ld32(ip);
            const ai_i32 xe = __sxtab16(offp, (ai_i32)x), xo = dsp_sxtab16_ror8(offp, x);
            a00 = __smlad(__sxtb16((ai_i32)v0), xe, a00);
            a00 = __smlad(dsp_sxtb16_ror8(v0), xo, a00);
            a10 = __smlad(__sxtb16((ai_i32)v1), xe, a10);
            a10 = __smlad(dsp_sxtb16_ror8(v1), xo, a10);
        }
        for (i = 0; i < rest; ++i) {
            const ai_i32 x0v = (ai_i32)ip[i] + off;
            a00 += (ai_i32)wp[i] * x0v;
            a10 += (ai_i32)wp[wstride + i] * x0v;
        }
    }
    *s0 = a00;
    *s1 = a10;
}

/* The taps of each window outside the rectangle cr[0..3] = [cy0, cy1) x [cx0, cx1) both hold,
 * for the pixels cr[4] and cr[5] mark, added to their sums s[0], s[1] and s[2], s[3]. Out of
 * line: only the edge taps come here, and inlined at both pixels it doubled the body's code. */
RT_FAST_APART void dsp_direct_rests(const rt_conv* c, const ai_i8* in, const ai_i8* w0, const dsp_pix* pa,
                                    const dsp_pix* pb, const int* cr, ai_i32* s) {
    const int cy0 = cr[0], cy1 = cr[1], cx0 = cr[2], cx1 = cr[3];
    int i;
    for (i = 0; i < 2; ++i) {
        const dsp_pix* d = i ? pb : pa;
        ai_i32* si = s + 2 * i;
        if (!cr[4 + i]) continue;
        dsp_direct_rect2(c, in, w0, d, d->fy0, cy0, d->fx0, d->fx1, si, si + 1);
        dsp_direct_rect2(c, in, w0, d, cy1, d->fy1, d->fx0, d->fx1, si, si + 1);
        dsp_direct_rect2(c, in, w0, d, cy0, cy1, d->fx0, cx0, si, si + 1);
        dsp_direct_rect2(c, in, w0, d, cy0, cy1, cx1, d->fx1, si, si + 1);
    }
}

/* One channel (weights w0) of one pixel over its whole clipped window. */
static ai_i32 dsp_direct_one(const rt_conv* c, const ai_i8* in, const ai_i8* w0, const dsp_pix* d, ai_i32 acc) {
    const int in_ch = c->in_ch, in_w = c->in_w;
    const ai_size frow = (ai_size)c->fw * in_ch, len = (ai_size)(d->fx1 - d->fx0) * in_ch;
    const ai_i32 off = c->in_offset;
    int fy;
    for (fy = d->fy0; fy < d->fy1; ++fy) {
        const ai_i8* ip = in + ((ai_size)(d->y0 + fy) * in_w + (d->x0 + d->fx0)) * in_ch;
        const ai_i8* wp = w0 + (ai_size)fy * frow + (ai_size)d->fx0 * in_ch;
        ai_size i;
        for (i = 0; i < len; ++i) acc += (ai_i32)wp[i] * ((ai_i32)ip[i] + off);
    }
    return acc;
}

/* What the rows of a pixel pair's shared rectangle have in common: the steps between input rows
 * and filter rows, the words and last bytes of a row, the second pixel's distance, the second
 * channel's, the input offset (paired and single) and the rows. */
typedef struct {
    ai_size in_step, frow, bytes4, rest, xs, wstride;
    ai_i32 offp, off;
    int rows;
} dsp_rows;

/* Two channels (weights w0 and w0 + wstride) of two pixels (inputs ip and ip + xs) over the rows
 * of r, added to s[0], s[1] (first pixel) and s[2], s[3]. Out of line, shared by the fixed-point
 * and float requantisation bodies: inlined into them, the hand loop took every register there,
 * and the compiler moved the sums and pointers around it at each row (up to 20 moves a row, not
 * alike in the two bodies). */
RT_FAST_APART void dsp_direct_rows2(const dsp_rows* r, const ai_i8* ipr, const ai_i8* wr, ai_i32* s) {
    const ai_size xs = r->xs, wstride = r->wstride, rest = r->rest;
    const ai_i32 off = r->off;
    ai_i32 a00 = s[0], a10 = s[1], a01 = s[2], a11 = s[3];
#if defined(__GNUC__) && !defined(__clang__) && !defined(__PIC__) && defined(__OPTIMIZE__) && defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
    const int odd = (int)((r->bytes4 >> 2) & 1u); /* an odd word count a row */
#endif
    int n;
    for (n = r->rows; n > 0; --n, ipr += r->in_step, wr += r->frow) {
        const ai_i8* ip = ipr;
        const ai_i8* w0 = wr;
        const ai_i8* end = ip + r->bytes4;
        ai_size i;
#if defined(__GNUC__) && !defined(__clang__) && !defined(__PIC__) && defined(__OPTIMIZE__) && defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
        /* The loop by hand (the M cores; not position-independent builds, where r9 holds the data
         * base: the loop needs every other register): the compiler's own reloads three of its
         * values from the stack and stores one (27 instructions a word against these 24, 22.5 with
         * two words a step). */
        if (ip < end) {
            ai_u32 t0, t1, t2, t3, t4, t5;
            const ai_size xs4 = xs - 4; /* ip has moved on by the word of the first */
            const ai_i32 offp = r->offp;
#define RT_DSP_ROWS2_WORD                                                                          \
    "ldr %[t5], %[ws]\n\t"                                                                         \
    "ldr %[t1], [%[wp], %[t5]]\n\t"                                                                \
    "ldr %[t0], [%[wp]], #4\n\t"                                                                   \
    "ldr %[t4], [%[ip]], #4\n\t"                                                                   \
    "sxtb16 %[t2], %[t0], ror #8\n\t"                                                              \
    "sxtb16 %[t0], %[t0]\n\t"                                                                      \
    "sxtb16 %[t3], %[t1], ror #8\n\t"                                                              \
    "sxtb16 %[t1], %[t1]\n\t"                                                                      \
    "sxtab16 %[t5], %[off], %[t4]\n\t"                                                             \
    "sxtab16 %[t4], %[off], %[t4], ror #8\n\t"                                                     \
    "smlad %[a00], %[t0], %[t5], %[a00]\n\t"                                                       \
    "smlad %[a00], %[t2], %[t4], %[a00]\n\t"                                                       \
    "smlad %[a10], %[t1], %[t5], %[a10]\n\t"                                                       \
    "smlad %[a10], %[t3], %[t4], %[a10]\n\t"                                                       \
    "ldr %[t4], [%[ip], %[xs]]\n\t"                                                                \
    "sxtab16 %[t5], %[off], %[t4]\n\t"                                                             \
    "sxtab16 %[t4], %[off], %[t4], ror #8\n\t"                                                     \
    "smlad %[a01], %[t0], %[t5], %[a01]\n\t"                                                       \
    "smlad %[a01], %[t2], %[t4], %[a01]\n\t"                                                       \
    "smlad %[a11], %[t1], %[t5], %[a11]\n\t"                                                       \
    "smlad %[a11], %[t3], %[t4], %[a11]\n\t"
            /* An odd word first, then two words a step: the loop end read from the stack once
             * for both (45 instructions two words against 48). One asm: two of them cost the
             * row loop more moves than the step saves on short rows. */
            __asm__ volatile(
                "ldr %[t5], %[odd]\n\t"
                "cmp %[t5], #0\n\t"
                "beq 1f\n\t" RT_DSP_ROWS2_WORD
                "ldr %[t5], %[end]\n\t"
                "cmp %[ip], %[t5]\n\t"
                "bcs 2f\n\t"
                "1:\n\t" RT_DSP_ROWS2_WORD RT_DSP_ROWS2_WORD
                "ldr %[t5], %[end]\n\t"
                "cmp %[ip], %[t5]\n\t"
                "bcc 1b\n\t"
                "2:\n\t"
                : [a00] "+r"(a00), [a10] "+r"(a10), [a01] "+r"(a01), [a11] "+r"(a11), [ip] "+r"(ip),
                  [wp] "+r"(w0), [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3),
                  [t4] "=&r"(t4), [t5] "=&r"(t5)
                : [ws] "m"(wstride), [xs] "r"(xs4), [off] "r"(offp), [end] "m"(end), [odd] "m"(odd)
                : "cc", "memory");
#undef RT_DSP_ROWS2_WORD
        }
#else
        {
            const ai_i32 offp = r->offp;
            for (; ip < end; ip += 4, w0 += 4) {
                const ai_u32 v0 = dsp_ld32(w0), v1 = dsp_ld32(w0 + wstride);
                const ai_i32 we0 = __sxtb16((ai_i32)v0), wo0 = dsp_sxtb16_ror8(v0);
                const ai_i32 we1 = __sxtb16((ai_i32)v1), wo1 = dsp_sxtb16_ror8(v1);
                ai_u32 x = dsp_ld32(ip);
                ai_i32 xe = __sxtab16(offp, (ai_i32)x), xo = dsp_sxtab16_ror8(offp, x);
                a00 = __smlad(we0, xe, a00);
                a00 = __smlad(wo0, xo, a00);
                a10 = __smlad(we1, xe, a10);
                a10 = __smlad(wo1, xo, a10);
                x = dsp_ld32(ip + xs);
                xe = __sxtab16(offp, (ai_i32)x);
                xo = dsp_sxtab16_ror8(offp, x);
                a01 = __smlad(we0, xe, a01);
                a01 = __smlad(wo0, xo, a01);
                a11 = __smlad(we1, xe, a11);
                a11 = __smlad(wo1, xo, a11);
            }
        }
#endif
        for (i = 0; i < rest; ++i) {
            const ai_i32 v0 = w0[i], v1 = w0[wstride + i];
            const ai_i32 x0v = (ai_i32)ip[i] + off, x1v = (ai_i32)ip[xs + i] + off;
            a00 += v0 * x0v;
            a10 += v1 * x0v;
            a01 += v0 * x1v;
            a11 += v1 * x1v;
        }
    }
    s[0] = a00, s[1] = a10, s[2] = a01, s[3] = a11;
}

#define RT_DSP_RQ1(acc, k)                                                                         \
    (fr ? dsp_requant_float(q, (acc), fm[k], fb[k]) : fold ? dsp_requant_folded((acc), &rq[k]) : dsp_requant(q, (acc), &rq[k]))
RT_FAST_INLINE void dsp_conv_direct_body(const rt_conv* c, int b, const int fr, const int fold) {
    const ai_i8* in = (const ai_i8*)c->in + (ai_size)b * c->in_h * c->in_w * c->in_ch;
    ai_i8* out = (ai_i8*)c->out + (ai_size)b * c->out_h * c->out_w * c->out_ch;
    const rt_out_q q = {c->out_offset, c->act_min, c->act_max};
    const int in_w = c->in_w, fw = c->fw, fh = c->fh, out_w = c->out_w, out_h = c->out_h, in_ch = c->in_ch;
    const int out_ch = c->out_ch;
    const ai_i8* w = (const ai_i8*)c->w;
    const ai_i32* bias = (const ai_i32*)c->bias;
    const ai_i32 off = c->in_offset;
    const ai_i32 offp = (ai_i32)(((ai_u32)off & 0xffffu) | ((ai_u32)off << 16));
    const ai_size wstride = (ai_size)fh * fw * in_ch, frow = (ai_size)fw * in_ch;
    dsp_rq rq[RT_DSP_BLOCK];
    ai_float fm[RT_DSP_BLOCK], fb[RT_DSP_BLOCK];
    int oc0, oy, ox, sub, i;
    for (oc0 = 0; oc0 < out_ch; oc0 += RT_DSP_BLOCK) {
        const int nb = RT_MIN(RT_DSP_BLOCK, out_ch - oc0);
        if (fr) float_multipliers(c, oc0, nb, fm, fb);
        else if (fold) dsp_folded_multipliers(c, oc0, nb, rq);
        else dsp_multipliers(c, oc0, nb, rq);
        for (oy = 0, ox = 0, sub = 0; oy < out_h;) {
            dsp_pix da, db;
            int k = 0, pa, pb, two, cy0 = 0, cy1 = 0, cx0 = 0, cx1 = 0;
            ai_i8 *o0, *o1;
            /* The next pair: two neighbours in a row where their columns clip the filter alike,
             * else the pixel and the one below it (the same columns' taps), so that the edge
             * columns' pixels pair up with the same window and only the corners keep taps of
             * their own; the last row of an odd count in row pairs. pb < 0: one pixel. */
            if (oy + 1 < out_h) {
                int lx0 = 0, lx1 = 0, rx0 = 0, rx1 = 0;
                if (ox + 1 < out_w) {
                    window(ox * c->sx - c->px, fw, in_w, &lx0, &lx1);
                    window((ox + 1) * c->sx - c->px, fw, in_w, &rx0, &rx1);
                }
                if (ox + 1 < out_w && lx0 == rx0 && lx1 == rx1) {
                    pa = (oy + sub) * out_w + ox;
                    pb = pa + 1;
                    if (sub) sub = 0, ox += 2;
                    else sub = 1;
                } else {
                    pa = oy * out_w + ox;
                    pb = pa + out_w;
                    ox += 1;
                }
            } else {
                pa = oy * out_w + ox;
                pb = ox + 1 < out_w ? pa + 1 : -1;
                ox += 2;
            }
            if (ox >= out_w) ox = 0, oy += 2;
            o0 = out + (ai_size)pa * out_ch + oc0;
            o1 = pb >= 0 ? out + (ai_size)pb * out_ch + oc0 : o0;
            dsp_pix_at(c, pa, &da);
            two = pb >= 0;
            if (two) {
                dsp_pix_at(c, pb, &db);
                cy0 = RT_MAX(da.fy0, db.fy0);
                cy1 = RT_MIN(da.fy1, db.fy1);
                cx0 = RT_MAX(da.fx0, db.fx0);
                cx1 = RT_MIN(da.fx1, db.fx1);
                two = cy0 < cy1 && cx0 < cx1;
            }
            if (two) {
                /* The second pixel's input lies a fixed distance from the first's at every tap. */
                const ai_size xs = ((ai_size)(db.y0 - da.y0) * in_w + (ai_size)(db.x0 - da.x0)) * in_ch;
                const ai_size len = (ai_size)(cx1 - cx0) * in_ch, groups = len / 4, rest = len % 4;
                /* The shared rectangle, and whether each window holds taps outside it. */
                const int cr[6] = {cy0, cy1, cx0, cx1,
                                   da.fy0 != cy0 || da.fy1 != cy1 || da.fx0 != cx0 || da.fx1 != cx1,
                                   db.fy0 != cy0 || db.fy1 != cy1 || db.fx0 != cx0 || db.fx1 != cx1};
                const dsp_rows rows = {(ai_size)in_w * in_ch, frow, groups * 4, rest, xs, wstride, offp, off,
                                       cy1 - cy0};
                const ai_i8* ipc = in + ((ai_size)(da.y0 + cy0) * in_w + (da.x0 + cx0)) * in_ch;
                const ai_size wo = (ai_size)cy0 * frow + (ai_size)cx0 * in_ch;
                for (; k + 2 <= nb; k += 2) {
                    const int oc = oc0 + k;
                    const ai_i8* wc = w + (ai_size)oc * wstride;
                    ai_i32 sums[4], a00, a10, a01, a11;
                    sums[0] = sums[2] = bias ? bias[oc] : 0;
                    sums[1] = sums[3] = bias ? bias[oc + 1] : 0;
                    dsp_direct_rows2(&rows, ipc, wc + wo, sums);
                    if (cr[4] | cr[5]) dsp_direct_rests(c, in, wc, &da, &db, cr, sums);
                    a00 = sums[0], a10 = sums[1], a01 = sums[2], a11 = sums[3];
                    o0[k] = RT_DSP_RQ1(a00, k);
                    o0[k + 1] = RT_DSP_RQ1(a10, k + 1);
                    o1[k] = RT_DSP_RQ1(a01, k);
                    o1[k + 1] = RT_DSP_RQ1(a11, k + 1);
                }
                if (k < nb) {
                    const int oc = oc0 + k;
                    const ai_i8* wc = w + (ai_size)oc * wstride;
                    const ai_i32 b0 = bias ? bias[oc] : 0;
                    o0[k] = RT_DSP_RQ1(dsp_direct_one(c, in, wc, &da, b0), k);
                    o1[k] = RT_DSP_RQ1(dsp_direct_one(c, in, wc, &db, b0), k);
                }
                continue;
            }
            /* No taps in common (or one pixel): each pixel alone. */
            for (i = 0; i < (pb >= 0 ? 2 : 1); ++i) {
                const dsp_pix* d = i ? &db : &da;
                ai_i8* o = i ? o1 : o0;
                for (k = 0; k + 2 <= nb; k += 2) {
                    const int oc = oc0 + k;
                    ai_i32 a00 = bias ? bias[oc] : 0, a10 = bias ? bias[oc + 1] : 0;
                    dsp_direct_rect2(c, in, w + (ai_size)oc * wstride, d, d->fy0, d->fy1, d->fx0, d->fx1, &a00, &a10);
                    o[k] = RT_DSP_RQ1(a00, k);
                    o[k + 1] = RT_DSP_RQ1(a10, k + 1);
                }
                if (k < nb) {
                    const int oc = oc0 + k;
                    o[k] = RT_DSP_RQ1(dsp_direct_one(c, in, w + (ai_size)oc * wstride, d, bias ? bias[oc] : 0), k);
                }
            }
        }
    }
}
#undef RT_DSP_RQ1

RT_FAST_APART void dsp_conv_direct(const rt_conv* c, int b) {
    if (dsp_fold_ok(c)) dsp_conv_direct_body(c, b, 0, 1);
    else dsp_conv_direct_body(c, b, 0, 0);
}
RT_FAST_APART void dsp_conv_direct_fr(const rt_conv* c, int b) { dsp_conv_direct_body(c, b, 1, 0); }

/* A plain convolution too deep for two pixels' whole columns on the stack whose filter rows are
 * whole words of input and fit there: one filter row's column at a time for a pixel pair, each
 * channel pair's four sums carried over the rows. The column loop's 16 instructions a weight word
 * against the direct body's 22.5 (each input word sign-extended once per pixel, not once per
 * channel pair); rows short of 16 groups keep the direct body, where the call a row costs more. */
#define RT_DSP_ROW_GROUPS_MIN 16
static int dsp_rowcol_ok(const rt_conv* c) {
    const ai_size frow = (ai_size)c->fw * c->in_ch;
    return dsp_direct_ok(c) && c->in_ch % 4 == 0 && c->fh > 1 && frow / 4 >= RT_DSP_ROW_GROUPS_MIN &&
           2 * frow <= RT_DSP_STACK_COL;
}

/* One pixel's part of a row column: the taps [u0, u1) of filter row iy (input row, the window
 * origin x0, its clipped taps [lo, hi)) offset into 16-bit pairs, four words a group apart; the
 * taps outside the window or the input as zeros. */
static void dsp_row_fill(const rt_conv* c, const ai_i8* in, int iy, int x0, int lo, int hi, int u0, int u1,
                         ai_u32* col, ai_u32 offp) {
    const ai_size wpt = (ai_size)c->in_ch / 4;
    const int inside = iy >= 0 && iy < c->in_h && lo < hi;
    const ai_size g0 = inside ? (ai_size)lo * wpt : 0, g1 = inside ? (ai_size)hi * wpt : 0;
    const ai_i8* src = inside ? in + ((ai_size)iy * c->in_w + (x0 + lo)) * c->in_ch : in;
    const ai_size first = (ai_size)u0 * wpt, last = (ai_size)u1 * wpt;
    ai_size gg;
    if (inside && lo == u0 && hi == u1) {
        /* The whole row inside (most pixels): one STRD a group. */
        dsp_groups_of_words(src, g1 - g0, (ai_i16*)col, 8, offp);
        return;
    }
    /* The taps outside the window or the input as zeros, the ones inside from the input. */
    for (gg = first; gg < last && (!inside || gg < g0); ++gg, col += 4) col[0] = 0, col[1] = 0;
    if (inside && g1 > gg) {
        dsp_groups_of_words(src + (gg - g0) * 4, g1 - gg, (ai_i16*)col, 8, offp);
        col += 4 * (g1 - gg);
        gg = g1;
    }
    for (; gg < last; ++gg, col += 4) col[0] = 0, col[1] = 0;
}

/* One channel (weights w0) of two pixels over a row column's groups, added to s[0] and s[1]. */
static void dsp_row_one(const ai_i8* w0, const ai_u32* col, ai_size groups, ai_i32* s) {
    ai_i32 a0 = s[0], a1 = s[1];
    ai_size g;
    for (g = 0; g < groups; ++g, col += 4, w0 += 4) {
        const ai_u32 v = dsp_ld32(w0);
        const ai_i32 we = __sxtb16((ai_i32)v), wo = dsp_sxtb16_ror8(v);
        a0 = __smlad(wo, (ai_i32)col[1], __smlad(we, (ai_i32)col[0], a0));
        a1 = __smlad(wo, (ai_i32)col[3], __smlad(we, (ai_i32)col[2], a1));
    }
    s[0] = a0, s[1] = a1;
}

RT_FAST_INLINE void dsp_conv_rowcol_body(const rt_conv* c, int b, const int fold) {
    const ai_i8* in = (const ai_i8*)c->in + (ai_size)b * c->in_h * c->in_w * c->in_ch;
    ai_i8* out = (ai_i8*)c->out + (ai_size)b * c->out_h * c->out_w * c->out_ch;
    const rt_out_q q = {c->out_offset, c->act_min, c->act_max};
    const int out_ch = c->out_ch, n_pix = c->out_h * c->out_w, in_ch = c->in_ch;
    const ai_size frow = (ai_size)c->fw * in_ch, wstride = (ai_size)c->fh * frow;
    const ai_i8* w = (const ai_i8*)c->w;
    const ai_i32* bias = (const ai_i32*)c->bias;
    const ai_i32 off = c->in_offset;
    const ai_u32 offp = ((ai_u32)off & 0xffffu) | ((ai_u32)off << 16);
    ai_u32 col[RT_DSP_STACK_COL / 2];
    ai_i32 s[2 * RT_DSP_BLOCK];
    dsp_rq rq[RT_DSP_BLOCK];
    int oc0, p, k, fy;
    for (oc0 = 0; oc0 < out_ch; oc0 += RT_DSP_BLOCK) {
        const int nb = RT_MIN(RT_DSP_BLOCK, out_ch - oc0);
        if (fold) dsp_folded_multipliers(c, oc0, nb, rq);
        else dsp_multipliers(c, oc0, nb, rq);
        for (p = 0; p < n_pix; p += 2) {
            const int two = p + 1 < n_pix;
            ai_i8* o0 = out + (ai_size)p * out_ch + oc0;
            ai_i8* o1 = o0 + out_ch;
            dsp_pix da, db;
            int u0, u1;
            ai_size groups;
            dsp_pix_at(c, p, &da);
            if (two) dsp_pix_at(c, p + 1, &db);
            else db = da, db.fy0 = db.fy1 = 0; /* no rows: its column stays zeros */
            /* The taps either window holds along the row. */
            u0 = RT_MIN(da.fx0, db.fx0), u1 = RT_MAX(da.fx1, db.fx1);
            if (da.fx0 >= da.fx1) u0 = db.fx0, u1 = db.fx1;
            if (db.fx0 >= db.fx1) u0 = da.fx0, u1 = da.fx1;
            groups = u1 > u0 ? (ai_size)(u1 - u0) * in_ch / 4 : 0;
            for (k = 0; k < nb; ++k) s[2 * (k & ~1) + (k & 1)] = s[2 * (k & ~1) + (k & 1) + 2] = bias ? bias[oc0 + k] : 0;
            for (fy = 0; fy < c->fh && groups > 0; ++fy) {
                const int ina = fy >= da.fy0 && fy < da.fy1, inb = fy >= db.fy0 && fy < db.fy1;
                const ai_i8* wr = w + (ai_size)oc0 * wstride + (ai_size)fy * frow + (ai_size)u0 * in_ch;
                if (!ina && !inb) continue;
                dsp_row_fill(c, in, ina ? da.y0 + fy : -1, da.x0, da.fx0, da.fx1, u0, u1, col, offp);
                dsp_row_fill(c, in, inb ? db.y0 + fy : -1, db.x0, db.fx0, db.fx1, u0, u1, col + 2, offp);
#if defined(__GNUC__) && !defined(__clang__) && !defined(__PIC__) && defined(__OPTIMIZE__) && defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
                k = nb & ~1;
                if (k > 0) {
                    dsp_row_job job;
                    job.w = wr, job.taps = wstride, job.cols = (const ai_i16*)col, job.groups = groups;
                    job.s = s, job.s_end = s + 2 * k;
                    dsp_row_pairs_add(&job);
                    wr += (ai_size)k * wstride;
                }
#else
                for (k = 0; k + 2 <= nb; k += 2, wr += 2 * wstride) {
                    ai_i32 t[2];
                    t[0] = s[2 * k], t[1] = s[2 * k + 2];
                    dsp_row_one(wr, col, groups, t);
                    s[2 * k] = t[0], s[2 * k + 2] = t[1];
                    t[0] = s[2 * k + 1], t[1] = s[2 * k + 3];
                    dsp_row_one(wr + wstride, col, groups, t);
                    s[2 * k + 1] = t[0], s[2 * k + 3] = t[1];
                }
#endif
                if (k < nb) {
                    /* The odd last channel: its two sums at s[2k] (first pixel) and s[2k + 2]. */
                    ai_i32 t[2];
                    t[0] = s[2 * k], t[1] = s[2 * k + 2];
                    dsp_row_one(wr, col, groups, t);
                    s[2 * k] = t[0], s[2 * k + 2] = t[1];
                }
            }
            if (fold && two) {
                /* A channel pair's four sums and two records a step, the pointers stepped: in
                 * the loop below the compiler kept its indices and the pixel test on the stack
                 * (37 instructions a channel against some 20). */
                const ai_i32* sk = s;
                const dsp_rq* r = rq;
                ai_i8 *p0 = o0, *p1 = o1;
                for (k = 0; k + 2 <= nb; k += 2, sk += 4, r += 2, p0 += 2, p1 += 2) {
                    p0[0] = dsp_requant_folded(sk[0], r);
                    p1[0] = dsp_requant_folded(sk[2], r);
                    p0[1] = dsp_requant_folded(sk[1], r + 1);
                    p1[1] = dsp_requant_folded(sk[3], r + 1);
                }
                if (k < nb) p0[0] = dsp_requant_folded(sk[0], r), p1[0] = dsp_requant_folded(sk[2], r);
            } else
                for (k = 0; k < nb; ++k) {
                    const ai_i32* sk = s + 2 * (k & ~1) + (k & 1);
                    o0[k] = fold ? dsp_requant_folded(sk[0], &rq[k]) : dsp_requant(q, sk[0], &rq[k]);
                    if (two) o1[k] = fold ? dsp_requant_folded(sk[2], &rq[k]) : dsp_requant(q, sk[2], &rq[k]);
                }
        }
    }
}

/* One instance, the zero point's fold chosen at each output: the outputs are few against the
 * products (a filter of 16 groups a row or more), and a second instance cost 1.4 KB of flash. */
RT_FAST_APART void dsp_conv_rowcol(const rt_conv* c, int b) { dsp_conv_rowcol_body(c, b, dsp_fold_ok(c)); }

/* The DSP bodies serve outputs over the whole int8 range (their clamp is one SSAT): the lite
 * kernels' convolutions. A relu folded into the clamp keeps the other bodies. */
static int dsp_sat8(const rt_conv* c) { return c->act_min == -128 && c->act_max == 127; }
RT_FAST_APART void dsp_conv_col(const rt_conv* c, int b, int cf) {
    if (!cf && dsp_fold_ok(c)) dsp_conv_col_body(c, b, 0, 1, 0, 1);
    else dsp_conv_col_body(c, b, cf, 0, 0, 0);
}
/* The zero point folded where every channel allows it (the same codes, fewer steps an output). */
RT_FAST_APART void dsp_conv_depthwise(const rt_conv* c, int b) {
    if (dsp_fold_ok(c)) dsp_conv_depthwise_body(c, b, 0, 1);
    else dsp_conv_depthwise_body(c, b, 0, 0);
}
/* The float requantisation's bodies (no zero point folded: it is added after the rounding). The
 * channel-last one takes the pair loop where the core has it. */
#if defined(RT_DSP_COL_PAIRS_FLOAT)
#define RT_DSP_FLOAT_PAIRS 1
#else
#define RT_DSP_FLOAT_PAIRS 0
#endif
RT_FAST_APART void dsp_conv_col_fr(const rt_conv* c, int b, int cf) {
    if (cf) dsp_conv_col_body(c, b, 1, 0, 1, 0);
    else dsp_conv_col_body(c, b, 0, 0, 1, RT_DSP_FLOAT_PAIRS);
}
RT_FAST_APART void dsp_conv_depthwise_fr(const rt_conv* c, int b) { dsp_conv_depthwise_body(c, b, 1, 0); }
#endif

#if defined(RT_DSP)
/* Whether the DSP body of batch b may run where the generator laid the output over the input.
 * That layout's margin holds for a body writing in raster order, every channel of a pixel
 * worked out before the next pixel's are stored (the portable and plain bodies). The depthwise
 * body runs four channels at a time over the whole image: it may only where each output byte
 * lies on an input byte of its own channel (a distance of whole pixels), which its channel has
 * read already. The column and row-column bodies copy each pixel pair's inputs before they
 * store the pair, in raster order, but over one block of channels at a time; the direct body
 * stores each channel pair as it goes and pairs a pixel with the one below it. Elsewhere the
 * plain bodies run: the host's codes. */
static int dsp_order_ok(const rt_conv* c, int b, int body) {
    const ai_size in_bytes = (ai_size)c->in_h * c->in_w * c->in_ch, out_bytes = (ai_size)c->out_h * c->out_w * c->out_ch;
    const uintptr_t i0 = (uintptr_t)c->in + (uintptr_t)b * in_bytes, o0 = (uintptr_t)c->out + (uintptr_t)b * out_bytes;
    if (i0 >= o0 + out_bytes || o0 >= i0 + in_bytes) return 1;
    if (body == 0) return i0 >= o0 && (i0 - o0) % (uintptr_t)c->in_ch == 0;
    return body == 1 && !c->out_ch_first && c->out_ch <= RT_DSP_BLOCK;
}
#define RT_DSP_DEPTHWISE_ORDER 0
#define RT_DSP_COLUMN_ORDER 1
#define RT_DSP_DIRECT_ORDER 2
#endif

/* One batch of a channel-last depthwise convolution (any dilation) and of a plain one (with or
 * without a channel-first output, undilated, one group): each kind's bodies, chosen alike
 * wherever that kind is run. Every body in its own function: no body's frame is held while
 * another runs (the 1x1 columns on the stack), and of the placements tried the one with the
 * fewest instructions on the int8 models of corvane-bench, host and Cortex-M4. */
RT_FAST_APART void depthwise_step(const rt_conv* c, int b) {
#if defined(RT_DSP)
    if (dsp_sat8(c) && dsp_depthwise_ok(c) && dsp_order_ok(c, b, RT_DSP_DEPTHWISE_ORDER)) {
        dsp_conv_depthwise(c, b);
        return;
    }
#endif
    conv_depthwise(c, b);
}

RT_FAST_APART void plain_step(const rt_conv* c, int b) {
#if defined(RT_DSP)
    if (dsp_sat8(c) && dsp_col_ok(c) && dsp_order_ok(c, b, RT_DSP_COLUMN_ORDER)) dsp_conv_col(c, b, c->out_ch_first);
    else if (dsp_sat8(c) && dsp_rowcol_ok(c) && dsp_order_ok(c, b, RT_DSP_COLUMN_ORDER)) dsp_conv_rowcol(c, b);
    else if (dsp_sat8(c) && dsp_direct_ok(c) && dsp_order_ok(c, b, RT_DSP_DIRECT_ORDER)) dsp_conv_direct(c, b);
    else
#endif
    if (col_ok(c)) conv_plain_col(c, b);
    else conv_plain(c, b);
}

/* The same choices for a layer requantised in float: the same bodies, each with the float step
 * (so the same codes as the portable body's). Apart from the fixed-point steps, which the lite
 * entry points link alone. */
RT_FAST_APART void depthwise_step_fr(const rt_conv* c, int b) {
#if defined(RT_DSP)
    if (dsp_sat8(c) && dsp_depthwise_ok(c) && dsp_order_ok(c, b, RT_DSP_DEPTHWISE_ORDER)) {
        dsp_conv_depthwise_fr(c, b);
        return;
    }
#endif
    conv_depthwise_fr(c, b);
}

RT_FAST_APART void plain_step_fr(const rt_conv* c, int b) {
#if defined(RT_DSP)
    if (dsp_sat8(c) && dsp_col_ok(c) && dsp_order_ok(c, b, RT_DSP_COLUMN_ORDER)) dsp_conv_col_fr(c, b, c->out_ch_first);
    else if (dsp_sat8(c) && dsp_direct_ok(c) && dsp_order_ok(c, b, RT_DSP_DIRECT_ORDER)) dsp_conv_direct_fr(c, b);
    else
#endif
    if (col_ok(c)) conv_plain_col_fr(c, b);
    else conv_plain_fr(c, b);
}

#if defined(RT_DSP)
/* Whether a DSP body runs this convolution over the whole int8 range (one SSAT its clamp). */
static int dsp_serves(const rt_conv* c) {
    if (c->act_min != -128 || c->act_max != 127 || c->in_ch_first) return 0;
    return c->depthwise ? dsp_depthwise_ok(c) : (dsp_col_ok(c) || dsp_direct_ok(c));
}

/* Four codes' lanewise max and min: SSUB8 sets each lane's GE flag, SEL picks by it. One asm
 * each, so that nothing comes between the flags and their reader. */
static inline ai_u32 dsp_max_s8x4(ai_u32 v, ai_u32 b) {
    ai_u32 r;
    __asm__("ssub8 %0, %1, %2\n\tsel %0, %1, %2" : "=&r"(r) : "r"(v), "r"(b));
    return r;
}
static inline ai_u32 dsp_min_s8x4(ai_u32 v, ai_u32 b) {
    ai_u32 r;
    __asm__("ssub8 %0, %2, %1\n\tsel %0, %1, %2" : "=&r"(r) : "r"(v), "r"(b));
    return r;
}

/* The n codes at p held to [lo, hi], four a word: a DSP body's output under a merged relu or
 * clip. Clamping each code in the body would cost it more than this pass (no SSAT takes a range
 * other than a power of two's), and the other bodies, which take the range, are slower. */
RT_FAST_APART void dsp_clamp_s8(ai_i8* p, ai_size n, ai_i32 lo, ai_i32 hi) {
    const ai_u32 lo4 = (ai_u32)(ai_u8)lo * 0x01010101u, hi4 = (ai_u32)(ai_u8)hi * 0x01010101u;
    ai_size i = 0;
    for (; i < n && ((uintptr_t)(p + i) & 3u) != 0; ++i) p[i] = (ai_i8)RT_MIN(RT_MAX((ai_i32)p[i], lo), hi);
    for (; i + 4 <= n; i += 4) {
        ai_u32 v;
        memcpy(&v, p + i, sizeof v);
        v = dsp_min_s8x4(dsp_max_s8x4(v, lo4), hi4);
        memcpy(p + i, &v, sizeof v);
    }
    for (; i < n; ++i) p[i] = (ai_i8)RT_MIN(RT_MAX((ai_i32)p[i], lo), hi);
}

/* The convolution c on a DSP body, its output then held to [lo, hi]; 0, nothing done, where no
 * DSP body serves it. Apart from rt_conv_s8_fast, whose code every int8 firmware runs. */
RT_FAST_APART int dsp_conv_clamped(const rt_conv* c, ai_i32 lo, ai_i32 hi) {
    int b;
    if (!dsp_serves(c)) return 0;
    for (b = 0; b < c->batches; ++b) {
        if (c->float_requant) {
            if (c->depthwise) depthwise_step_fr(c, b);
            else plain_step_fr(c, b);
        } else if (c->depthwise) depthwise_step(c, b);
        else plain_step(c, b);
    }
    dsp_clamp_s8((ai_i8*)c->out, (ai_size)c->batches * (ai_size)c->out_h * (ai_size)c->out_w * (ai_size)c->out_ch, lo, hi);
    return 1;
}
#endif

void rt_conv_s8_fast(const rt_conv* c, const rt_conv_post* post) {
    rt_conv cc = *c;
    int b, fused = 0;
    if (post && post->nl_func) {
        /* A relu or clip in place on the output is a second clamp: folded into the first when the
         * two ranges meet (then clamping to their intersection gives the same codes); where a DSP
         * body serves, applied to its output in a pass of four codes a step instead. */
        ai_i32 lo, hi;
        if (rt_nl_integer_clamp(post->nl_func, post->nl_params, post->nl_fmt, &lo, &hi)) {
            const ai_i32 nlo = RT_MAX(c->act_min, lo), nhi = RT_MIN(c->act_max, hi);
            if (nlo <= nhi) {
#if defined(RT_DSP)
                if (dsp_conv_clamped(c, nlo, nhi)) return;
#endif
                cc.act_min = nlo;
                cc.act_max = nhi;
                fused = 1;
            }
        }
    }
    for (b = 0; b < c->batches; ++b) {
        if (c->float_requant) {
            if (c->in_ch_first) conv_depthwise_planes_fr(&cc, b);
            else if (c->depthwise) depthwise_step_fr(&cc, b);
            else plain_step_fr(&cc, b);
        } else if (c->in_ch_first) conv_depthwise_planes(&cc, b);
        else if (c->depthwise) depthwise_step(&cc, b);
        else plain_step(&cc, b);
    }
    if (post && post->nl_func && !fused) {
        ai_i8* out = (ai_i8*)c->out;
        const ai_size n = (ai_size)c->batches * (ai_size)c->out_h * (ai_size)c->out_w * (ai_size)c->out_ch;
        post->nl_func(out, out, n, post->nl_params, post->nl_fmt, post->nl_fmt);
    }
}

/* The lite entry points' calls: no merged activation or pool, and each reaches the bodies of its
 * own kind only, so a firmware links the bodies of the convolutions it has (most of this file's
 * code is the plain bodies, a good part the depthwise ones). The same body as rt_conv_s8 picks,
 * so the same bytes. */
void rt_conv_s8_regular(const rt_conv* c) {
    int b;
    for (b = 0; b < c->batches; ++b) plain_step(c, b);
}

void rt_conv_s8_depthwise(const rt_conv* c) {
    int b;
    for (b = 0; b < c->batches; ++b) depthwise_step(c, b);
}

/* ------------------------------------------------------------------ weights with a zero point
 * Int8 weights with a zero point, one or one per output channel (a model's uint8 weights shifted
 * by 128 with their zero points: their differences reach 255 and fit no int8). A plain or
 * grouped convolution sums code x input and, once per pixel and group, the inputs: the zero
 * point's share is that sum times it, shared by every output channel of the group (sum (w - z) x
 * = sum w x - z sum x). A depthwise one offsets its weights as it unpacks them to 16 bits, where
 * a code less its zero point fits. Integer sums, exact: the portable body's codes. Channel-last
 * input and output, any stride, pad (the pad is the input zero point: its taps are skipped) and
 * dilation; no merged pool. */

/* Taps of a depthwise filter (its 16-bit weights on the stack). */
#define RT_ASYM_DW_TAPS 64

/* The zero-point depthwise body works four channels at a time over the whole image, and a depth
 * multiplier's channels one at a time. Where the generator laid the output over the input (its
 * margin holds for bodies that write pixel after pixel) it may run only if each output byte lies
 * on an input byte of its own channel, which that channel has read already: multiplier 1, the
 * output whole pixels below the input. Elsewhere the portable body, pixel after pixel, runs. */
static int asym_depthwise_order_ok(const rt_conv* c) {
    const ai_size in_bytes = (ai_size)c->in_h * c->in_w * c->in_ch, out_bytes = (ai_size)c->out_h * c->out_w * c->out_ch;
    int b;
    for (b = 0; b < c->batches; ++b) {
        const uintptr_t i0 = (uintptr_t)c->in + (uintptr_t)b * in_bytes, o0 = (uintptr_t)c->out + (uintptr_t)b * out_bytes;
        if (i0 >= o0 + out_bytes || o0 >= i0 + in_bytes) continue;
        if (c->out_ch != c->in_ch || i0 < o0 || (i0 - o0) % (uintptr_t)c->in_ch != 0) return 0;
    }
    return 1;
}

int rt_conv_s8_asym_ok(const rt_conv* c, const rt_conv_post* post) {
    if (post && post->pool_kind != 0) return 0;
    if (c->in_ch_first || c->out_ch_first || c->batches < 1) return 0;
    if (c->depthwise)
        return c->in_ch > 0 && c->out_ch % c->in_ch == 0 && c->fh * c->fw <= RT_ASYM_DW_TAPS && asym_depthwise_order_ok(c);
    return c->groups >= 1 && c->in_ch % c->groups == 0 && c->out_ch % c->groups == 0;
}

/* What each code of output channel oc is offset by: minus its zero point. */
static inline ai_i32 asym_w_off(const rt_conv* c, int oc) {
    return c->w_zero_points ? -(ai_i32)c->w_zero_points[oc] : c->w_offset;
}

#if defined(RT_DSP)
#define RT_ASYM_RQ(acc, k) (fr ? (sat8 ? dsp_requant_float(q, (acc), fm[k], fb[k]) : requant_float(q, (acc), fm[k], fb[k])) \
                               : requant(q, (acc), rq[k]))
#else
#define RT_ASYM_RQ(acc, k) (fr ? requant_float(q, (acc), fm[k], fb[k]) : requant(q, (acc), rq[k]))
#endif

/* The sum of n int8 inputs. */
RT_FAST_INLINE ai_i32 asym_sum(const ai_i8* ip, int n) {
    ai_i32 s = 0;
    int i = 0;
#if defined(RT_DSP)
    /* Four a step, as unsigned bytes (x + 128): USADA8 adds them. */
    ai_u32 u = 0;
    for (; i + 4 <= n; i += 4) u = __usada8(dsp_ld32(ip + i) ^ 0x80808080u, 0u, u);
    s = (ai_i32)u - 128 * i;
#endif
    for (; i < n; ++i) s += ip[i];
    return s;
}

/* The products of n inputs (plus the input offset) with four channels' weights, at w, w + ws,
 * w + 2 ws and w + 3 ws, added to a[0..3]. */
RT_FAST_INLINE void asym_run4(const ai_i8* ip, const ai_i8* w, ai_size ws, int n, ai_i32 off, ai_i32* a) {
    ai_i32 a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    int i = 0;
#if defined(RT_DSP)
    const ai_i32 offp = (ai_i32)(((ai_u32)off & 0xffffu) | ((ai_u32)off << 16));
    for (; i + 4 <= n; i += 4) {
        const ai_u32 x = dsp_ld32(ip + i);
        const ai_i32 xe = __sxtab16(offp, (ai_i32)x), xo = dsp_sxtab16_ror8(offp, x);
        ai_u32 v = dsp_ld32(w + i);
        a0 = __smlad(dsp_sxtb16_ror8(v), xo, __smlad(__sxtb16((ai_i32)v), xe, a0));
        v = dsp_ld32(w + ws + i);
        a1 = __smlad(dsp_sxtb16_ror8(v), xo, __smlad(__sxtb16((ai_i32)v), xe, a1));
        v = dsp_ld32(w + 2 * ws + i);
        a2 = __smlad(dsp_sxtb16_ror8(v), xo, __smlad(__sxtb16((ai_i32)v), xe, a2));
        v = dsp_ld32(w + 3 * ws + i);
        a3 = __smlad(dsp_sxtb16_ror8(v), xo, __smlad(__sxtb16((ai_i32)v), xe, a3));
    }
#endif
    for (; i < n; ++i) {
        const ai_i32 xv = (ai_i32)ip[i] + off;
        a0 += (ai_i32)w[i] * xv;
        a1 += (ai_i32)w[ws + i] * xv;
        a2 += (ai_i32)w[2 * ws + i] * xv;
        a3 += (ai_i32)w[3 * ws + i] * xv;
    }
    a[0] = a0, a[1] = a1, a[2] = a2, a[3] = a3;
}

/* The same for one channel. */
RT_FAST_INLINE ai_i32 asym_run1(const ai_i8* ip, const ai_i8* w, int n, ai_i32 off, ai_i32 a) {
    int i = 0;
#if defined(RT_DSP)
    const ai_i32 offp = (ai_i32)(((ai_u32)off & 0xffffu) | ((ai_u32)off << 16));
    for (; i + 4 <= n; i += 4) {
        const ai_u32 x = dsp_ld32(ip + i), v = dsp_ld32(w + i);
        a = __smlad(dsp_sxtb16_ror8(v), dsp_sxtab16_ror8(offp, x), __smlad(__sxtb16((ai_i32)v), __sxtab16(offp, (ai_i32)x), a));
    }
#endif
    for (; i < n; ++i) a += (ai_i32)w[i] * ((ai_i32)ip[i] + off);
    return a;
}

/* Plain and grouped, read straight from the input: each pixel's clipped window is, per filter
 * row, one run of input and of weights (one group, no dilation along x), or a run of a group's
 * channels per tap. The window's input sum is formed once per pixel and group. */
RT_FAST_INLINE void asym_plain_body(const rt_conv* c, int b, const int fr) {
    const ai_i8* in = (const ai_i8*)c->in + (ai_size)b * c->in_h * c->in_w * c->in_ch;
    ai_i8* out = (ai_i8*)c->out + (ai_size)b * c->out_h * c->out_w * c->out_ch;
    const rt_out_q q = {c->out_offset, c->act_min, c->act_max};
    const int in_w = c->in_w, in_h = c->in_h, in_ch = c->in_ch, fw = c->fw, fh = c->fh, dx = c->dx, dy = c->dy;
    const int out_w = c->out_w, out_h = c->out_h, out_ch = c->out_ch, fpg = c->out_ch / c->groups;
    const int fig = c->in_ch / c->groups;
    const ai_i8* w = (const ai_i8*)c->w;
    const ai_i32* bias = (const ai_i32*)c->bias;
    const ai_i32 off = c->in_offset;
    const ai_size taps = (ai_size)fh * fw * (ai_size)fig;
    const ai_size row = (ai_size)dy * in_w * in_ch, tap = (ai_size)dx * in_ch, frow = (ai_size)fw * fig;
    /* A clipped filter row is one run when its taps' channels follow each other in the input. */
    const int whole_rows = dx == 1 && fig == in_ch;
    const int sat8 = c->act_min == -128 && c->act_max == 127;
    rt_rq rq[RT_FAST_BLOCK];
    ai_float fm[RT_FAST_BLOCK], fb[RT_FAST_BLOCK];
    ai_i32 zo[RT_FAST_BLOCK];
    int oc0, oy, ox, k;
    (void)sat8;
    for (oc0 = 0; oc0 < out_ch; oc0 += RT_FAST_BLOCK) {
        const int nb = RT_MIN(RT_FAST_BLOCK, out_ch - oc0);
        const int g0 = oc0 / fpg, g1 = (oc0 + nb - 1) / fpg;
        RT_FILL_RQ(c, oc0, nb);
        for (k = 0; k < nb; ++k) zo[k] = asym_w_off(c, oc0 + k);
        for (oy = 0; oy < out_h; ++oy) {
            int fy0, fy1;
            const int y0 = oy * c->sy - c->py;
            window_dilated(y0, fh, dy, in_h, &fy0, &fy1);
            for (ox = 0; ox < out_w; ++ox) {
                int fx0, fx1, g;
                const int x0 = ox * c->sx - c->px;
                ai_i8* o = out + ((ai_size)oy * out_w + ox) * out_ch;
                window_dilated(x0, fw, dx, in_w, &fx0, &fx1);
                {
                    const int nx = fx1 - fx0, rows = fy1 - fy0;
                    const int runs = whole_rows ? 1 : nx, len = whole_rows ? nx * fig : fig;
                    const ai_size wstep = whole_rows ? 0 : (ai_size)fig;
                    for (g = g0; g <= g1; ++g) {
                        const int lo = RT_MAX(g * fpg, oc0), hi = RT_MIN((g + 1) * fpg, oc0 + nb);
                        const ai_i8* ib = in + ((ai_size)(y0 + dy * fy0) * in_w + (x0 + dx * fx0)) * in_ch + (ai_size)g * fig;
                        const ai_size wb = (ai_size)fy0 * frow + (ai_size)fx0 * fig;
                        ai_i32 s = off * rows * nx * fig;
                        int fy, r, oc = lo;
                        for (fy = 0; fy < rows; ++fy)
                            for (r = 0; r < runs; ++r) s += asym_sum(ib + fy * row + r * tap, len);
                        for (; oc + 4 <= hi; oc += 4) {
                            const int kk = oc - oc0;
                            const ai_i8* wc = w + (ai_size)oc * taps + wb;
                            ai_i32 a[4];
                            a[0] = zo[kk] * s, a[1] = zo[kk + 1] * s, a[2] = zo[kk + 2] * s, a[3] = zo[kk + 3] * s;
                            if (bias) a[0] += bias[oc], a[1] += bias[oc + 1], a[2] += bias[oc + 2], a[3] += bias[oc + 3];
                            for (fy = 0; fy < rows; ++fy)
                                for (r = 0; r < runs; ++r)
                                    asym_run4(ib + fy * row + r * tap, wc + fy * frow + r * wstep, taps, len, off, a);
                            o[oc] = RT_ASYM_RQ(a[0], kk);
                            o[oc + 1] = RT_ASYM_RQ(a[1], kk + 1);
                            o[oc + 2] = RT_ASYM_RQ(a[2], kk + 2);
                            o[oc + 3] = RT_ASYM_RQ(a[3], kk + 3);
                        }
                        for (; oc < hi; ++oc) {
                            const int kk = oc - oc0;
                            const ai_i8* wc = w + (ai_size)oc * taps + wb;
                            ai_i32 a = zo[kk] * s + (bias ? bias[oc] : 0);
                            for (fy = 0; fy < rows; ++fy)
                                for (r = 0; r < runs; ++r) a = asym_run1(ib + fy * row + r * tap, wc + fy * frow + r * wstep, len, off, a);
                            o[oc] = RT_ASYM_RQ(a, kk);
                        }
                    }
                }
            }
        }
    }
}

/* Depthwise, filter (fh, fw, out_ch): four neighbouring channels a step, their weights less
 * their zero points unpacked once per step (as the pairs (k0, k2), (k1, k3) on the DSP cores). */
RT_FAST_INLINE void asym_depthwise_body(const rt_conv* c, int b, const int fr) {
    const ai_i8* in = (const ai_i8*)c->in + (ai_size)b * c->in_h * c->in_w * c->in_ch;
    ai_i8* out = (ai_i8*)c->out + (ai_size)b * c->out_h * c->out_w * c->out_ch;
    const rt_out_q q = {c->out_offset, c->act_min, c->act_max};
    const int in_w = c->in_w, in_h = c->in_h, fw = c->fw, fh = c->fh, sx = c->sx, sy = c->sy, px = c->px, py = c->py;
    const int out_w = c->out_w, out_h = c->out_h, dy = c->dy, dx = c->dx, taps = c->fw * c->fh;
    const int in_ch = c->in_ch, out_ch = c->out_ch, dm = c->out_ch / c->in_ch;
    const ai_i8* w = (const ai_i8*)c->w;
    const ai_i32* bias = (const ai_i32*)c->bias;
    const ai_i32 off = c->in_offset;
    const ai_size step = (ai_size)dx * in_ch, row = (ai_size)dy * in_w * in_ch;
    const int sat8 = c->act_min == -128 && c->act_max == 127;
    ai_i32 wq[2 * RT_ASYM_DW_TAPS]; /* per tap: (k0, k2) and (k1, k3) as 16-bit pairs */
    ai_i16 wv[RT_ASYM_DW_TAPS];
    rt_rq rq[RT_FAST_BLOCK];
    ai_float fm[RT_FAST_BLOCK], fb[RT_FAST_BLOCK];
    int oc0, oy, ox, t;
    (void)sat8;
    for (oc0 = 0; oc0 < out_ch; oc0 += RT_FAST_BLOCK) {
        const int nb = RT_MIN(RT_FAST_BLOCK, out_ch - oc0);
        int k = 0;
        RT_FILL_RQ(c, oc0, nb);
        if (dm == 1) {
            for (; k + 4 <= nb; k += 4) {
                const int oc = oc0 + k;
                const ai_i32 z0 = asym_w_off(c, oc), z1 = asym_w_off(c, oc + 1);
                const ai_i32 z2 = asym_w_off(c, oc + 2), z3 = asym_w_off(c, oc + 3);
                const ai_i32 b0 = bias ? bias[oc] : 0, b1 = bias ? bias[oc + 1] : 0;
                const ai_i32 b2 = bias ? bias[oc + 2] : 0, b3 = bias ? bias[oc + 3] : 0;
#if defined(RT_DSP)
                const ai_i32 offp = (ai_i32)(((ai_u32)off & 0xffffu) | ((ai_u32)off << 16));
                const ai_i32 zeven = (ai_i32)(((ai_u32)z0 & 0xffffu) | ((ai_u32)z2 << 16));
                const ai_i32 zodd = (ai_i32)(((ai_u32)z1 & 0xffffu) | ((ai_u32)z3 << 16));
                for (t = 0; t < taps; ++t) {
                    const ai_u32 v = dsp_ld32(w + (ai_size)t * out_ch + oc);
                    wq[2 * t] = __sadd16(__sxtb16((ai_i32)v), zeven);
                    wq[2 * t + 1] = __sadd16(dsp_sxtb16_ror8(v), zodd);
                }
#else
                ai_i16* w4 = (ai_i16*)(void*)wq; /* per tap: k0, k1, k2, k3 */
                for (t = 0; t < taps; ++t) {
                    const ai_i8* wt = w + (ai_size)t * out_ch + oc;
                    w4[4 * t] = (ai_i16)(wt[0] + z0);
                    w4[4 * t + 1] = (ai_i16)(wt[1] + z1);
                    w4[4 * t + 2] = (ai_i16)(wt[2] + z2);
                    w4[4 * t + 3] = (ai_i16)(wt[3] + z3);
                }
#endif
                for (oy = 0; oy < out_h; ++oy) {
                    int fy0, fy1;
                    const int y0 = oy * sy - py;
                    window_dilated(y0, fh, dy, in_h, &fy0, &fy1);
                    for (ox = 0; ox < out_w; ++ox) {
                        int fx0, fx1, fy, fx;
                        const int x0 = ox * sx - px;
                        ai_i8* o = out + ((ai_size)oy * out_w + ox) * out_ch + oc;
                        ai_i32 a0 = b0, a1 = b1, a2 = b2, a3 = b3;
                        const ai_i8* ir;
                        window_dilated(x0, fw, dx, in_w, &fx0, &fx1);
                        ir = in + ((ai_size)(y0 + dy * fy0) * in_w + (x0 + dx * fx0)) * in_ch + oc;
                        for (fy = fy0; fy < fy1; ++fy, ir += row) {
                            const ai_i8* ipt = ir;
#if defined(RT_DSP)
                            const ai_i32* wt = wq + 2 * (fy * fw + fx0);
                            for (fx = fx0; fx < fx1; ++fx, ipt += step, wt += 2) {
                                const ai_u32 xv = dsp_ld32(ipt);
                                const ai_i32 xe = __sxtab16(offp, (ai_i32)xv), xo = dsp_sxtab16_ror8(offp, xv);
                                a0 = __smlabb(wt[0], xe, a0);
                                a2 = __smlatt(wt[0], xe, a2);
                                a1 = __smlabb(wt[1], xo, a1);
                                a3 = __smlatt(wt[1], xo, a3);
                            }
#else
                            const ai_i16* wt = (const ai_i16*)(const void*)wq + 4 * (fy * fw + fx0);
                            for (fx = fx0; fx < fx1; ++fx, ipt += step, wt += 4) {
                                a0 += wt[0] * ((ai_i32)ipt[0] + off);
                                a1 += wt[1] * ((ai_i32)ipt[1] + off);
                                a2 += wt[2] * ((ai_i32)ipt[2] + off);
                                a3 += wt[3] * ((ai_i32)ipt[3] + off);
                            }
#endif
                        }
                        o[0] = RT_ASYM_RQ(a0, k);
                        o[1] = RT_ASYM_RQ(a1, k + 1);
                        o[2] = RT_ASYM_RQ(a2, k + 2);
                        o[3] = RT_ASYM_RQ(a3, k + 3);
                    }
                }
            }
        }
        /* A depth multiplier, and the channels left: one at a time. */
        for (; k < nb; ++k) {
            const int oc = oc0 + k;
            const ai_i32 z = asym_w_off(c, oc), b0 = bias ? bias[oc] : 0;
            for (t = 0; t < taps; ++t) wv[t] = (ai_i16)((ai_i32)w[(ai_size)t * out_ch + oc] + z);
            for (oy = 0; oy < out_h; ++oy) {
                int fy0, fy1;
                const int y0 = oy * sy - py;
                window_dilated(y0, fh, dy, in_h, &fy0, &fy1);
                for (ox = 0; ox < out_w; ++ox) {
                    int fx0, fx1, fy, fx;
                    const int x0 = ox * sx - px;
                    ai_i32 a = b0;
                    const ai_i8* ir;
                    window_dilated(x0, fw, dx, in_w, &fx0, &fx1);
                    ir = in + ((ai_size)(y0 + dy * fy0) * in_w + (x0 + dx * fx0)) * in_ch + oc / dm;
                    for (fy = fy0; fy < fy1; ++fy, ir += row) {
                        const ai_i8* ipt = ir;
                        for (fx = fx0; fx < fx1; ++fx, ipt += step) a += (ai_i32)wv[fy * fw + fx] * ((ai_i32)ipt[0] + off);
                    }
                    out[((ai_size)oy * out_w + ox) * out_ch + oc] = RT_ASYM_RQ(a, k);
                }
            }
        }
    }
}
#undef RT_ASYM_RQ

RT_FAST_APART void asym_plain(const rt_conv* c, int b) { asym_plain_body(c, b, 0); }
RT_FAST_APART void asym_plain_fr(const rt_conv* c, int b) { asym_plain_body(c, b, 1); }
RT_FAST_APART void asym_depthwise(const rt_conv* c, int b) { asym_depthwise_body(c, b, 0); }
RT_FAST_APART void asym_depthwise_fr(const rt_conv* c, int b) { asym_depthwise_body(c, b, 1); }

/* rt_conv_s8_fast's relu or clip folded into cc's clamp where the ranges meet (whether it was),
 * and applied afterwards where not. Its own copy stays inline there: the symmetric-weight
 * entry's code, which every int8 firmware links, is unchanged. */
static int fold_clamp(rt_conv* cc, const rt_conv_post* post) {
    ai_i32 lo, hi;
    if (!post || !post->nl_func || !rt_nl_integer_clamp(post->nl_func, post->nl_params, post->nl_fmt, &lo, &hi))
        return 0;
    lo = RT_MAX(cc->act_min, lo);
    hi = RT_MIN(cc->act_max, hi);
    if (lo > hi) return 0;
    cc->act_min = lo;
    cc->act_max = hi;
    return 1;
}

static void apply_unfused(const rt_conv* c, const rt_conv_post* post, int fused) {
    if (post && post->nl_func && !fused) {
        ai_i8* out = (ai_i8*)c->out;
        const ai_size n = (ai_size)c->batches * (ai_size)c->out_h * (ai_size)c->out_w * (ai_size)c->out_ch;
        post->nl_func(out, out, n, post->nl_params, post->nl_fmt, post->nl_fmt);
    }
}

void rt_conv_s8_asym_fast(const rt_conv* c, const rt_conv_post* post) {
    rt_conv cc = *c;
    const int fused = fold_clamp(&cc, post);
    int b;
    for (b = 0; b < c->batches; ++b) {
        if (c->depthwise) {
            if (c->float_requant) asym_depthwise_fr(&cc, b);
            else asym_depthwise(&cc, b);
        } else if (c->float_requant) asym_plain_fr(&cc, b);
        else asym_plain(&cc, b);
    }
    apply_unfused(c, post, fused);
}

/* ------------------------------------------------------------------ float
 * Each output sums its products in the portable body's order (filter row, column, channel), four
 * channels side by side, so the floats are the same to the bit. */

static inline ai_float ldf(const ai_u8* p, ai_size i) {
    ai_float v;
    memcpy(&v, p + i * sizeof(ai_float), sizeof v);
    return v;
}

static inline ai_float finish_f32(const rt_conv* c, ai_float total, const ai_u8* bias, int oc) {
    if (bias) total += ldf(bias, (ai_size)oc);
    total = RT_MAX(total, c->f_min);
    total = RT_MIN(total, c->f_max);
    return total;
}

/* Four neighbouring channels' sums finished into o[oc..oc + 3]. */
static inline void finish4_f32(const rt_conv* c, ai_float* o, const ai_u8* bias, int oc, ai_float a0, ai_float a1,
                               ai_float a2, ai_float a3) {
    o[oc] = finish_f32(c, a0, bias, oc);
    o[oc + 1] = finish_f32(c, a1, bias, oc + 1);
    o[oc + 2] = finish_f32(c, a2, bias, oc + 2);
    o[oc + 3] = finish_f32(c, a3, bias, oc + 3);
}

static void conv_plain_f32(const rt_conv* c, int b) {
    const ai_float* in = (const ai_float*)c->in + (ai_size)b * c->in_h * c->in_w * c->in_ch;
    ai_float* out = (ai_float*)c->out + (ai_size)b * c->out_h * c->out_w * c->out_ch;
    const int in_w = c->in_w, in_h = c->in_h, fw = c->fw, fh = c->fh, sx = c->sx, sy = c->sy, px = c->px, py = c->py;
    const int out_w = c->out_w, out_h = c->out_h, in_ch = c->in_ch, out_ch = c->out_ch;
    const ai_u8* w = (const ai_u8*)c->w;
    const ai_u8* bias = (const ai_u8*)c->bias;
    const ai_size wstride = (ai_size)fh * fw * in_ch;
    int oy, ox;
    for (oy = 0; oy < out_h; ++oy) {
        int fy0, fy1;
        const int y0 = oy * sy - py;
        window(y0, fh, in_h, &fy0, &fy1);
        for (ox = 0; ox < out_w; ++ox) {
            int fx0, fx1, oc = 0;
            const int x0 = ox * sx - px;
            ai_float* o = out + ((ai_size)oy * out_w + ox) * out_ch;
            ai_size len;
            window(x0, fw, in_w, &fx0, &fx1);
            len = (ai_size)(fx1 - fx0) * in_ch;
            for (; oc + 4 <= out_ch; oc += 4) {
                ai_float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
                int fy;
                for (fy = fy0; fy < fy1; ++fy) {
                    const ai_float* ip = in + ((ai_size)(y0 + fy) * in_w + (x0 + fx0)) * in_ch;
                    const ai_size wi = (ai_size)oc * wstride + ((ai_size)fy * fw + fx0) * in_ch;
                    const ai_u8* w0 = w + wi * sizeof(ai_float);
                    const ai_u8* w1 = w0 + wstride * sizeof(ai_float);
                    const ai_u8* w2 = w1 + wstride * sizeof(ai_float);
                    const ai_u8* w3 = w2 + wstride * sizeof(ai_float);
                    ai_size i;
                    for (i = 0; i < len; ++i) {
                        const ai_float xv = ip[i];
                        a0 += xv * ldf(w0, i);
                        a1 += xv * ldf(w1, i);
                        a2 += xv * ldf(w2, i);
                        a3 += xv * ldf(w3, i);
                    }
                }
                finish4_f32(c, o, bias, oc, a0, a1, a2, a3);
            }
            for (; oc < out_ch; ++oc) {
                ai_float a = 0.0f;
                int fy;
                for (fy = fy0; fy < fy1; ++fy) {
                    const ai_float* ip = in + ((ai_size)(y0 + fy) * in_w + (x0 + fx0)) * in_ch;
                    const ai_u8* wp = w + ((ai_size)oc * wstride + ((ai_size)fy * fw + fx0) * in_ch) * sizeof(ai_float);
                    ai_size i;
                    for (i = 0; i < len; ++i) a += ip[i] * ldf(wp, i);
                }
                o[oc] = finish_f32(c, a, bias, oc);
            }
        }
    }
}

static void conv_depthwise_f32(const rt_conv* c, int b) {
    const ai_float* in = (const ai_float*)c->in + (ai_size)b * c->in_h * c->in_w * c->in_ch;
    ai_float* out = (ai_float*)c->out + (ai_size)b * c->out_h * c->out_w * c->out_ch;
    const int in_w = c->in_w, in_h = c->in_h, fw = c->fw, fh = c->fh, sx = c->sx, sy = c->sy, px = c->px, py = c->py;
    const int out_w = c->out_w, out_h = c->out_h, in_ch = c->in_ch, out_ch = c->out_ch;
    const int dm = out_ch / in_ch;
    const ai_u8* w = (const ai_u8*)c->w; /* (fh, fw, out_ch) */
    const ai_u8* bias = (const ai_u8*)c->bias;
    int oy, ox;
    for (oy = 0; oy < out_h; ++oy) {
        int fy0, fy1;
        const int y0 = oy * sy - py;
        window(y0, fh, in_h, &fy0, &fy1);
        for (ox = 0; ox < out_w; ++ox) {
            int fx0, fx1, oc = 0;
            const int x0 = ox * sx - px;
            ai_float* o = out + ((ai_size)oy * out_w + ox) * out_ch;
            window(x0, fw, in_w, &fx0, &fx1);
            if (dm == 1) {
                for (; oc + 4 <= out_ch; oc += 4) {
                    ai_float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
                    int fy, fx;
                    for (fy = fy0; fy < fy1; ++fy) {
                        const ai_float* ip = in + ((ai_size)(y0 + fy) * in_w + (x0 + fx0)) * in_ch + oc;
                        ai_size wi = ((ai_size)fy * fw + fx0) * out_ch + (ai_size)oc;
                        for (fx = fx0; fx < fx1; ++fx, ip += in_ch, wi += (ai_size)out_ch) {
                            a0 += ip[0] * ldf(w, wi);
                            a1 += ip[1] * ldf(w, wi + 1);
                            a2 += ip[2] * ldf(w, wi + 2);
                            a3 += ip[3] * ldf(w, wi + 3);
                        }
                    }
                    finish4_f32(c, o, bias, oc, a0, a1, a2, a3);
                }
            } else {
                for (; oc + 4 <= out_ch; oc += 4) {
                    const int e0 = oc / dm, e1 = (oc + 1) / dm, e2 = (oc + 2) / dm, e3 = (oc + 3) / dm;
                    ai_float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
                    int fy, fx;
                    for (fy = fy0; fy < fy1; ++fy) {
                        const ai_float* ip = in + ((ai_size)(y0 + fy) * in_w + (x0 + fx0)) * in_ch;
                        ai_size wi = ((ai_size)fy * fw + fx0) * out_ch + (ai_size)oc;
                        for (fx = fx0; fx < fx1; ++fx, ip += in_ch, wi += (ai_size)out_ch) {
                            a0 += ip[e0] * ldf(w, wi);
                            a1 += ip[e1] * ldf(w, wi + 1);
                            a2 += ip[e2] * ldf(w, wi + 2);
                            a3 += ip[e3] * ldf(w, wi + 3);
                        }
                    }
                    finish4_f32(c, o, bias, oc, a0, a1, a2, a3);
                }
            }
            for (; oc < out_ch; ++oc) {
                ai_float a = 0.0f;
                int fy, fx;
                for (fy = fy0; fy < fy1; ++fy) {
                    const ai_float* ip = in + ((ai_size)(y0 + fy) * in_w + (x0 + fx0)) * in_ch + oc / dm;
                    ai_size wi = ((ai_size)fy * fw + fx0) * out_ch + (ai_size)oc;
                    for (fx = fx0; fx < fx1; ++fx, ip += in_ch, wi += (ai_size)out_ch) a += ip[0] * ldf(w, wi);
                }
                o[oc] = finish_f32(c, a, bias, oc);
            }
        }
    }
}

/* The element-wise float activations of the library, safe to apply over the whole output. */
static int elementwise_f32(ai_nl_array_func f) {
    return f == nl_func_relu_array_f32 || f == nl_func_clip_array_f32 || f == nl_func_sigmoid_array_f32 ||
           f == nl_func_tanh_array_f32;
}

void rt_conv_f32_fast(const rt_conv* c, const rt_conv_post* post) {
    ai_float* out = (ai_float*)c->out;
    const ai_size n = (ai_size)c->batches * (ai_size)c->out_h * (ai_size)c->out_w * (ai_size)c->out_ch;
    ai_size i;
    int b;
    for (b = 0; b < c->batches; ++b) {
        if (c->depthwise) conv_depthwise_f32(c, b);
        else conv_plain_f32(c, b);
    }
    if (!post) return;
    if (post->lite_nl) {
        for (i = 0; i < n; ++i) {
            ai_float v = out[i];
            post->lite_nl(&out[i], &v, 1, post->lite_nl_params);
        }
    } else if (post->nl_func && elementwise_f32(post->nl_func)) {
        post->nl_func(out, out, n, post->nl_params, post->nl_fmt, post->nl_fmt);
    } else if (post->nl_func) {
        for (i = 0; i < n; ++i) {
            ai_float v = out[i];
            post->nl_func(&out[i], &v, 1, post->nl_params, post->nl_fmt, post->nl_fmt);
        }
    }
}
