/* The fast bodies of the fully connected layers: SSE on the host, the DSP instructions on the
 * cores that have them; each gives the portable body's codes (ai_dense.c). */
#include <string.h>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ai_dense_internal.h"

/* The outputs of one row from `o` on, one at a time (the last ones after a block of four). */
static void dense_f32_outputs_from(const rt_dense_f32* d, const ai_float* x, ai_float* y, ai_size o) {
    const ai_u8* w = (const ai_u8*)d->w;
    ai_size i;
    for (; o < d->n_out; ++o) {
        const ai_u8* wp = w + o * d->n_in * sizeof(ai_float);
        ai_float a = 0.0f;
        for (i = 0; i < d->n_in; ++i) a += x[i] * ldf(wp, i);
        if (d->bias) a += ldf(d->bias, o);
        y[o] = relu_f32(d, a);
    }
}

#if defined(__SSE__)
/* Four outputs in the four lanes of one register: per block of four inputs, the four weight rows
 * times the inputs, transposed so that lane j holds output j's product with input t; the lanes add
 * them in input order, then the bias, as the portable loop does (one IEEE rounding per operation,
 * the same operations in the same order: the same bits). */
static void dense_f32_sse(const rt_dense_f32* d) {
    const ai_size n_in = d->n_in, n_out = d->n_out, n_in4 = n_in & ~(ai_size)3;
    const ai_u8* w = (const ai_u8*)d->w;
    const __m128 zero = _mm_setzero_ps(), cap = _mm_set1_ps(d->relu_cap);
    ai_size r, o, i;
    for (r = 0; r < d->rows; ++r) {
        const ai_float* x = d->x + r * n_in;
        ai_float* y = d->y + r * n_out;
        for (o = 0; o + 4 <= n_out; o += 4) {
            const ai_float* w0 = (const ai_float*)(const void*)(w + o * n_in * sizeof(ai_float));
            const ai_float* w1 = w0 + n_in;
            const ai_float* w2 = w1 + n_in;
            const ai_float* w3 = w2 + n_in;
            __m128 acc = zero;
            for (i = 0; i < n_in4; i += 4) {
                const __m128 xv = _mm_loadu_ps(x + i);
                __m128 p0 = _mm_mul_ps(_mm_loadu_ps(w0 + i), xv);
                __m128 p1 = _mm_mul_ps(_mm_loadu_ps(w1 + i), xv);
                __m128 p2 = _mm_mul_ps(_mm_loadu_ps(w2 + i), xv);
                __m128 p3 = _mm_mul_ps(_mm_loadu_ps(w3 + i), xv);
                _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
                acc = _mm_add_ps(acc, p0);
                acc = _mm_add_ps(acc, p1);
                acc = _mm_add_ps(acc, p2);
                acc = _mm_add_ps(acc, p3);
            }
            for (; i < n_in; ++i)
                acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(x[i]), _mm_set_ps(ldf(w3, i), ldf(w2, i), ldf(w1, i), ldf(w0, i))));
            if (d->bias) acc = _mm_add_ps(acc, _mm_loadu_ps((const ai_float*)d->bias + o));
            /* relu_f32 lane by lane: v > 0 ? v : 0 (maxps keeps its second operand unless the first
             * is greater), then v > cap ? cap : v. */
            if (d->relu) acc = _mm_max_ps(acc, zero);
            if (d->relu == 2) acc = _mm_min_ps(cap, acc);
            _mm_storeu_ps(y + o, acc);
        }
        dense_f32_outputs_from(d, x, y, o);
    }
}
#endif

/* Four outputs share each input load; every output adds its products in the portable order. */
void rt_dense_f32_fast(const rt_dense_f32* d) {
#if defined(__SSE__)
    dense_f32_sse(d);
    return;
#endif
    const ai_size n_in = d->n_in, n_out = d->n_out;
    const ai_u8* w = (const ai_u8*)d->w;
    ai_size r, o, i;
    for (r = 0; r < d->rows; ++r) {
        const ai_float* x = d->x + r * n_in;
        ai_float* y = d->y + r * n_out;
        for (o = 0; o + 4 <= n_out; o += 4) {
            const ai_u8* w0 = w + o * n_in * sizeof(ai_float);
            const ai_u8* w1 = w0 + n_in * sizeof(ai_float);
            const ai_u8* w2 = w1 + n_in * sizeof(ai_float);
            const ai_u8* w3 = w2 + n_in * sizeof(ai_float);
            ai_float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
            /* Two inputs a step: half the loop overhead, the same order of additions. */
            for (i = 0; i + 2 <= n_in; i += 2) {
                const ai_float xv = x[i], xw = x[i + 1];
                a0 += xv * ldf(w0, i);
                a1 += xv * ldf(w1, i);
                a2 += xv * ldf(w2, i);
                a3 += xv * ldf(w3, i);
                a0 += xw * ldf(w0, i + 1);
                a1 += xw * ldf(w1, i + 1);
                a2 += xw * ldf(w2, i + 1);
                a3 += xw * ldf(w3, i + 1);
            }
            if (i < n_in) {
                const ai_float xv = x[i];
                a0 += xv * ldf(w0, i);
                a1 += xv * ldf(w1, i);
                a2 += xv * ldf(w2, i);
                a3 += xv * ldf(w3, i);
            }
            if (d->bias) {
                a0 += ldf(d->bias, o);
                a1 += ldf(d->bias, o + 1);
                a2 += ldf(d->bias, o + 2);
                a3 += ldf(d->bias, o + 3);
            }
            y[o] = relu_f32(d, a0);
            y[o + 1] = relu_f32(d, a1);
            y[o + 2] = relu_f32(d, a2);
            y[o + 3] = relu_f32(d, a3);
        }
        dense_f32_outputs_from(d, x, y, o);
    }
}

#if defined(__SSE2__)
/* Integer sums do not depend on their order: the SSE2 bodies below give the scalar bodies' codes.
 * Eight int8 values sign-extended to eight int16 lanes. */
static inline __m128i s8x8_to_s16(const ai_i8* p) {
    const __m128i v = _mm_loadl_epi64((const __m128i*)(const void*)p);
    return _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8);
}
#if DENSE_GROUP == 6
/* Four int8 values, sign-extended, plus `off`, in int16 lanes 0..3 and again in lanes 4..7 (read
 * by the six-channel body alone: the pairs build has none). */
static inline __m128i s8x4_twice_plus(const ai_i8* p, __m128i off) {
    ai_i32 t;
    __m128i v;
    memcpy(&t, p, sizeof t);
    v = _mm_cvtsi32_si128(t);
    v = _mm_add_epi16(_mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8), off);
    return _mm_unpacklo_epi64(v, v);
}
#endif
static inline ai_i32 hsum_epi32(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}
#endif

/* Row-major rows o0 .. o1 - 1 of one input row, four at a time (the rows after the last group). */
/* An output of the grouped and row bodies: ONNX Runtime's float step when the layer asks for it
 * (fm its multiplier), else the fixed-point one. */
#define DENSE_ANY(acc) (d->float_requant ? dense_float_out(d, (acc), fm) : DENSE_OUT(acc))

/* The outputs are not restrict: the planner may lay them over the input's bytes. */
static void dense_s8_rows(const rt_dense* d, const ai_i8* xr, ai_i8* yr, ai_size o0, ai_size o1, rt_rq q,
                          ai_float fm) {
    const ai_size n_in = d->n_in;
    const ai_i32 off = d->in_off, zo = d->out_off, lo = d->act_min, hi = d->act_max;
    ai_size o = o0, i;
    DENSE_DQ;
#if defined(__SSE2__)
    {
        const ai_size n_in8 = n_in & ~(ai_size)7;
        const __m128i off16 = _mm_set1_epi16((short)off);
        for (; o + 4 <= o1; o += 4) {
            const ai_i8* w0 = d->w + o * n_in;
            __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0;
            ai_i32 a[4];
            int k;
            for (i = 0; i < n_in8; i += 8) {
                const __m128i xv = _mm_add_epi16(s8x8_to_s16(xr + i), off16);
                s0 = _mm_add_epi32(s0, _mm_madd_epi16(s8x8_to_s16(w0 + i), xv));
                s1 = _mm_add_epi32(s1, _mm_madd_epi16(s8x8_to_s16(w0 + n_in + i), xv));
                s2 = _mm_add_epi32(s2, _mm_madd_epi16(s8x8_to_s16(w0 + 2 * n_in + i), xv));
                s3 = _mm_add_epi32(s3, _mm_madd_epi16(s8x8_to_s16(w0 + 3 * n_in + i), xv));
            }
            a[0] = hsum_epi32(s0);
            a[1] = hsum_epi32(s1);
            a[2] = hsum_epi32(s2);
            a[3] = hsum_epi32(s3);
            for (; i < n_in; ++i) {
                const ai_i32 xv = (ai_i32)xr[i] + off;
                for (k = 0; k < 4; ++k) a[k] += (ai_i32)w0[(ai_size)k * n_in + i] * xv;
            }
            for (k = 0; k < 4; ++k) {
                yr[o + (ai_size)k] = DENSE_ANY(a[k] + (d->bias ? d->bias[o + (ai_size)k] : 0));
            }
        }
        for (; o < o1; ++o) {
            const ai_i8* wp = d->w + o * n_in;
            __m128i s0 = _mm_setzero_si128();
            ai_i32 a;
            for (i = 0; i < n_in8; i += 8)
                s0 = _mm_add_epi32(s0, _mm_madd_epi16(s8x8_to_s16(wp + i), _mm_add_epi16(s8x8_to_s16(xr + i), off16)));
            a = hsum_epi32(s0);
            for (; i < n_in; ++i) a += (ai_i32)wp[i] * ((ai_i32)xr[i] + off);
            if (d->bias) a += d->bias[o];
            yr[o] = DENSE_ANY(a);
        }
    }
#elif defined(RT_DSP)
    {
        const ai_size n_in4 = n_in & ~(ai_size)3;
        for (; o < o1; ++o) {
            const ai_i8* wp = d->w + o * n_in;
            ai_i32 a = 0;
            for (i = 0; i < n_in4; i += 4) {
                ai_i32 xe, xo, we, wo;
                rt_s8x4_pairs_plus(xr + i, off, &xe, &xo);
                rt_s8x4_pairs(wp + i, &we, &wo);
                a = __smlad(we, xe, a);
                a = __smlad(wo, xo, a);
            }
            for (; i < n_in; ++i) a += (ai_i32)wp[i] * ((ai_i32)xr[i] + off);
            if (d->bias) a += d->bias[o];
            yr[o] = DENSE_ANY(a);
        }
    }
#endif
    for (; o + 4 <= o1; o += 4) {
        const ai_i8* w0 = d->w + o * n_in;
        const ai_i8* w1 = w0 + n_in;
        const ai_i8* w2 = w1 + n_in;
        const ai_i8* w3 = w2 + n_in;
        ai_i32 a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        for (i = 0; i < n_in; ++i) {
            const ai_i32 xv = (ai_i32)xr[i] + off;
            a0 += (ai_i32)w0[i] * xv;
            a1 += (ai_i32)w1[i] * xv;
            a2 += (ai_i32)w2[i] * xv;
            a3 += (ai_i32)w3[i] * xv;
        }
        if (d->bias) {
            a0 += d->bias[o];
            a1 += d->bias[o + 1];
            a2 += d->bias[o + 2];
            a3 += d->bias[o + 3];
        }
        yr[o] = DENSE_ANY(a0);
        yr[o + 1] = DENSE_ANY(a1);
        yr[o + 2] = DENSE_ANY(a2);
        yr[o + 3] = DENSE_ANY(a3);
    }
    for (; o < o1; ++o) {
        const ai_i8* wp = d->w + o * n_in;
        ai_i32 a = 0;
        for (i = 0; i < n_in; ++i) a += (ai_i32)wp[i] * ((ai_i32)xr[i] + off);
        if (d->bias) a += d->bias[o];
        yr[o] = DENSE_ANY(a);
    }
}

/* The inputs after the last block of four, on a group of six interleaved rows (six weights an
 * input): into six accumulators, a macro so that they stay in registers. */
#define DENSE_TAIL_SIX(a0, a1, a2, a3, a4, a5)        \
    for (j = 4 * n_in4; j < n_in; ++j, w += 6) {       \
        const ai_i32 xv = (ai_i32)xr[j] + off;         \
        a0 += (ai_i32)w[0] * xv;                       \
        a1 += (ai_i32)w[1] * xv;                       \
        a2 += (ai_i32)w[2] * xv;                       \
        a3 += (ai_i32)w[3] * xv;                       \
        a4 += (ai_i32)w[4] * xv;                       \
        a5 += (ai_i32)w[5] * xv;                       \
    }

/* The grouped layout, each input block loaded (and offset) once for the group's channels. */
static void dense_s8_grouped_fast(const rt_dense* d) {
    const ai_size n_in = d->n_in, n_out = d->n_out, n_in4 = n_in / 4, groups = n_out / DENSE_GROUP;
    const ai_i32 off = d->in_off, zo = d->out_off, lo = d->act_min, hi = d->act_max;
    ai_size r, g, b, k, j;
    ai_i32 m, s;
    rt_rq q;
    const ai_float fm = d->float_requant ? dense_float_multiplier(d, 0) : 0.0f;
    if (d->q1) {
        q = *(const rt_rq*)d->q1;
    } else {
        dense_multiplier(d, 0, &m, &s);
        q = rt_rq_make(m, s);
    }
    {
    DENSE_DQ;
    for (r = 0; r < d->rows; ++r) {
        const ai_i8* xr = d->x + r * n_in;
        ai_i8* yr = d->y + r * n_out;
        for (g = 0; g < groups; ++g) {
            const ai_i8* w = d->w + g * DENSE_GROUP * n_in;
            ai_i32 acc[DENSE_GROUP];
#if DENSE_GROUP == 6 && defined(__SSE2__)
            /* Per block, the four inputs twice over against two channels' four weights: each
             * multiply-add gives (channel 2c: two pair sums, channel 2c+1: two pair sums). */
            {
                const __m128i off16 = _mm_set1_epi16((short)off);
                __m128i c0 = _mm_setzero_si128(), c1 = c0, c2 = c0;
                for (b = 0; b < n_in4; ++b, w += 24) {
                    const __m128i xv = s8x4_twice_plus(xr + 4 * b, off16);
                    c0 = _mm_add_epi32(c0, _mm_madd_epi16(s8x8_to_s16(w), xv));
                    c1 = _mm_add_epi32(c1, _mm_madd_epi16(s8x8_to_s16(w + 8), xv));
                    c2 = _mm_add_epi32(c2, _mm_madd_epi16(s8x8_to_s16(w + 16), xv));
                }
                /* Lanes (a, b, c, d) to a + b in lane 0 and c + d in lane 2. */
                c0 = _mm_add_epi32(c0, _mm_shuffle_epi32(c0, _MM_SHUFFLE(2, 3, 0, 1)));
                c1 = _mm_add_epi32(c1, _mm_shuffle_epi32(c1, _MM_SHUFFLE(2, 3, 0, 1)));
                c2 = _mm_add_epi32(c2, _mm_shuffle_epi32(c2, _MM_SHUFFLE(2, 3, 0, 1)));
                acc[0] = _mm_cvtsi128_si32(c0);
                acc[1] = _mm_cvtsi128_si32(_mm_shuffle_epi32(c0, _MM_SHUFFLE(2, 2, 2, 2)));
                acc[2] = _mm_cvtsi128_si32(c1);
                acc[3] = _mm_cvtsi128_si32(_mm_shuffle_epi32(c1, _MM_SHUFFLE(2, 2, 2, 2)));
                acc[4] = _mm_cvtsi128_si32(c2);
                acc[5] = _mm_cvtsi128_si32(_mm_shuffle_epi32(c2, _MM_SHUFFLE(2, 2, 2, 2)));
                for (j = 4 * n_in4; j < n_in; ++j, w += 6) {
                    const ai_i32 xv = (ai_i32)xr[j] + off;
                    for (k = 0; k < 6; ++k) acc[k] += (ai_i32)w[k] * xv;
                }
            }
#elif defined(RT_DSP) && DENSE_GROUP == 6
            /* Per block, the four inputs as two 16-bit pairs, loaded once for the group's rows;
             * each row's four weights as two pairs: two SMLADs a row. The six sums stay in
             * registers (an array indexed in a loop lives in memory: a load and a store a MAC). */
            {
                ai_i32 a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0;
                for (b = 0; b < n_in4; ++b, w += 24) {
                    ai_i32 xe, xo, we, wo;
                    rt_s8x4_pairs_plus(xr + 4 * b, off, &xe, &xo);
#define DENSE_DSP_ROW(a, p)                \
    rt_s8x4_pairs((p), &we, &wo);          \
    a = __smlad(we, xe, a);                \
    a = __smlad(wo, xo, a)
                    DENSE_DSP_ROW(a0, w);
                    DENSE_DSP_ROW(a1, w + 4);
                    DENSE_DSP_ROW(a2, w + 8);
                    DENSE_DSP_ROW(a3, w + 12);
                    DENSE_DSP_ROW(a4, w + 16);
                    DENSE_DSP_ROW(a5, w + 20);
#undef DENSE_DSP_ROW
                }
                DENSE_TAIL_SIX(a0, a1, a2, a3, a4, a5);
                acc[0] = a0;
                acc[1] = a1;
                acc[2] = a2;
                acc[3] = a3;
                acc[4] = a4;
                acc[5] = a5;
            }
#elif defined(RT_DSP)
            /* Per block, the four inputs as two 16-bit pairs, loaded once for the group's rows;
             * each row's four weights as two pairs: two SMLADs a row. */
            for (k = 0; k < DENSE_GROUP; ++k) acc[k] = 0;
            for (b = 0; b < n_in4; ++b) {
                ai_i32 xe, xo;
                rt_s8x4_pairs_plus(xr + 4 * b, off, &xe, &xo);
                for (k = 0; k < DENSE_GROUP; ++k, w += 4) {
                    ai_i32 we, wo;
                    rt_s8x4_pairs(w, &we, &wo);
                    acc[k] = __smlad(we, xe, acc[k]);
                    acc[k] = __smlad(wo, xo, acc[k]);
                }
            }
            for (j = 4 * n_in4; j < n_in; ++j) {
                const ai_i32 xv = (ai_i32)xr[j] + off;
                for (k = 0; k < DENSE_GROUP; ++k) acc[k] += (ai_i32)*w++ * xv;
            }
#elif DENSE_GROUP == 6
            /* Six accumulators in registers. */
            ai_i32 a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0;
            for (b = 0; b < n_in4; ++b, w += 24) {
                const ai_i32 x0 = (ai_i32)xr[4 * b] + off, x1 = (ai_i32)xr[4 * b + 1] + off;
                const ai_i32 x2 = (ai_i32)xr[4 * b + 2] + off, x3 = (ai_i32)xr[4 * b + 3] + off;
                a0 += (ai_i32)w[0] * x0 + (ai_i32)w[1] * x1 + (ai_i32)w[2] * x2 + (ai_i32)w[3] * x3;
                a1 += (ai_i32)w[4] * x0 + (ai_i32)w[5] * x1 + (ai_i32)w[6] * x2 + (ai_i32)w[7] * x3;
                a2 += (ai_i32)w[8] * x0 + (ai_i32)w[9] * x1 + (ai_i32)w[10] * x2 + (ai_i32)w[11] * x3;
                a3 += (ai_i32)w[12] * x0 + (ai_i32)w[13] * x1 + (ai_i32)w[14] * x2 + (ai_i32)w[15] * x3;
                a4 += (ai_i32)w[16] * x0 + (ai_i32)w[17] * x1 + (ai_i32)w[18] * x2 + (ai_i32)w[19] * x3;
                a5 += (ai_i32)w[20] * x0 + (ai_i32)w[21] * x1 + (ai_i32)w[22] * x2 + (ai_i32)w[23] * x3;
            }
            DENSE_TAIL_SIX(a0, a1, a2, a3, a4, a5);
            acc[0] = a0;
            acc[1] = a1;
            acc[2] = a2;
            acc[3] = a3;
            acc[4] = a4;
            acc[5] = a5;
#else
            for (k = 0; k < DENSE_GROUP; ++k) acc[k] = 0;
            for (b = 0; b < n_in4; ++b) {
                const ai_i32 x0 = (ai_i32)xr[4 * b] + off, x1 = (ai_i32)xr[4 * b + 1] + off;
                const ai_i32 x2 = (ai_i32)xr[4 * b + 2] + off, x3 = (ai_i32)xr[4 * b + 3] + off;
                for (k = 0; k < DENSE_GROUP; ++k, w += 4)
                    acc[k] += (ai_i32)w[0] * x0 + (ai_i32)w[1] * x1 + (ai_i32)w[2] * x2 + (ai_i32)w[3] * x3;
            }
            for (j = 4 * n_in4; j < n_in; ++j) {
                const ai_i32 xv = (ai_i32)xr[j] + off;
                for (k = 0; k < DENSE_GROUP; ++k) acc[k] += (ai_i32)*w++ * xv;
            }
#endif
            {
                const ai_i32* bias = d->bias ? d->bias + g * DENSE_GROUP : NULL;
                ai_i8* yg = yr + g * DENSE_GROUP;
                if (bias)
                    for (k = 0; k < DENSE_GROUP; ++k) yg[k] = DENSE_ANY(acc[k] + bias[k]);
                else
                    for (k = 0; k < DENSE_GROUP; ++k) yg[k] = DENSE_ANY(acc[k]);
            }
        }
        dense_s8_rows(d, xr, yr, groups * DENSE_GROUP, n_out, q, fm);
    }
    }
}

/* Four outputs share each input load. Weights with a zero point (int8 weights are symmetric, so
 * never in practice) take the portable body. */
void rt_dense_s8_fast(const rt_dense* d) {
    const ai_size n_in = d->n_in, n_out = d->n_out;
    const ai_i32 off = d->in_off;
    ai_size r, o, i;
    if (d->w_off != 0) {
        rt_dense_s8_portable(d);
        return;
    }
    if (d->grouped) {
        dense_s8_grouped_fast(d);
        return;
    }
    /* One weight scale (or a per-tensor layer): one multiplier for every output. */
    const int one = !d->per_channel || d->n_w_scales <= 1;
    /* Every path sets q before it is read, but GCC at -O3 cannot follow the `one` test across the
     * loops and warns; zeroing it costs four stores per call. */
    rt_rq q[4] = {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}};
    /* ONNX Runtime's float multipliers of the four outputs, when the layer asks for its step. */
    ai_float fm[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const int fr = d->float_requant;
    ai_i32 m, s;
    int k;
    if (one) {
        rt_rq q0;
        if (d->q1) {
            q0 = *(const rt_rq*)d->q1;
        } else {
            dense_multiplier(d, 0, &m, &s);
            q0 = rt_rq_make(m, s);
        }
        for (k = 0; k < 4; ++k) q[k] = q0;
        if (fr)
            for (k = 0; k < 4; ++k) fm[k] = dense_float_multiplier(d, 0);
    }
    for (o = 0; o + 4 <= n_out; o += 4) {
        if (!one)
            for (k = 0; k < 4; ++k) {
                if (fr) {
                    fm[k] = dense_float_multiplier(d, o + (ai_size)k);
                    continue;
                }
                dense_multiplier(d, o + (ai_size)k, &m, &s);
                q[k] = rt_rq_make(m, s);
            }
        for (r = 0; r < d->rows; ++r) {
            const ai_i8* x = d->x + r * n_in;
            const ai_i8* w0 = d->w + o * n_in;
            const ai_i8* w1 = w0 + n_in;
            const ai_i8* w2 = w1 + n_in;
            const ai_i8* w3 = w2 + n_in;
            ai_i32 a0 = 0, a1 = 0, a2 = 0, a3 = 0;
            ai_i8* y = d->y + r * n_out + o;
            for (i = 0; i + 2 <= n_in; i += 2) {
                const ai_i32 xv = (ai_i32)x[i] + off, xw = (ai_i32)x[i + 1] + off;
                a0 += (ai_i32)w0[i] * xv + (ai_i32)w0[i + 1] * xw;
                a1 += (ai_i32)w1[i] * xv + (ai_i32)w1[i + 1] * xw;
                a2 += (ai_i32)w2[i] * xv + (ai_i32)w2[i + 1] * xw;
                a3 += (ai_i32)w3[i] * xv + (ai_i32)w3[i + 1] * xw;
            }
            if (i < n_in) {
                const ai_i32 xv = (ai_i32)x[i] + off;
                a0 += (ai_i32)w0[i] * xv;
                a1 += (ai_i32)w1[i] * xv;
                a2 += (ai_i32)w2[i] * xv;
                a3 += (ai_i32)w3[i] * xv;
            }
            if (d->bias) {
                a0 += d->bias[o];
                a1 += d->bias[o + 1];
                a2 += d->bias[o + 2];
                a3 += d->bias[o + 3];
            }
            if (fr) {
                y[0] = dense_float_out(d, a0, fm[0]);
                y[1] = dense_float_out(d, a1, fm[1]);
                y[2] = dense_float_out(d, a2, fm[2]);
                y[3] = dense_float_out(d, a3, fm[3]);
                continue;
            }
            y[0] = clamp_s8(d, rt_rq_apply(a0, q[0]) + d->out_off);
            y[1] = clamp_s8(d, rt_rq_apply(a1, q[1]) + d->out_off);
            y[2] = clamp_s8(d, rt_rq_apply(a2, q[2]) + d->out_off);
            y[3] = clamp_s8(d, rt_rq_apply(a3, q[3]) + d->out_off);
        }
    }
    for (; o < n_out; ++o) {
        if (fr) {
            fm[0] = dense_float_multiplier(d, o);
        } else if (!one) {
            dense_multiplier(d, o, &m, &s);
            q[0] = rt_rq_make(m, s);
        }
        for (r = 0; r < d->rows; ++r) {
            const ai_i8* x = d->x + r * n_in;
            const ai_i8* w = d->w + o * n_in;
            ai_i32 a = 0;
            for (i = 0; i < n_in; ++i) a += (ai_i32)w[i] * ((ai_i32)x[i] + off);
            if (d->bias) a += d->bias[o];
            d->y[r * n_out + o] = fr ? dense_float_out(d, a, fm[0]) : clamp_s8(d, rt_rq_apply(a, q[0]) + d->out_off);
        }
    }
}

/* The fast bodies take either requantisation (the same integer sums as the portable body, then
 * its float step or the fixed-point one). */
void rt_dense_s8(const rt_dense* d) { rt_dense_s8_fast(d); }

#if defined(RT_DSP) && DENSE_GROUP == 6
/* The grouped layout for a kernel whose requantisation comes formed. Small layers spent most of
 * their instructions in set-up and in spills (six sums, their pointers and the rescaling
 * constants do not fit the registers together), so the sums of a stretch of outputs go to the
 * stack first and one loop with the constants in registers rescales them. The same sums, the
 * same codes. */
#define LEAN_CHUNK 48 /* outputs summed before they are rescaled: eight groups */
/* GCC's first scheduling pass hoists the six weight loads of a block ahead of their products and
 * runs out of registers (a third more instructions in the block, all spills); without it the
 * block is its 35 instructions. */
#if defined(__GNUC__) && !defined(__clang__)
#define LEAN_ROW_ATTRIBUTES __attribute__((noinline, optimize("no-schedule-insns")))
#else
#define LEAN_ROW_ATTRIBUTES __attribute__((noinline))
#endif

/* The rescaling of a layer: with the zero point folded (dsp_fold_zero's one-step form: then only
 * kp, m and rs are read, kn being kp - 2^31), or dsp_rq's steps. */
typedef struct {
    int fold;
    ai_i32 m, rs, zo;
    ai_i64 kp;
    dsp_rq dq;
} dense_lean_rq;

/* The int8 codes of n sums. */
static __attribute__((noinline)) void dense_lean_out(const ai_i32* acc, ai_i8* y, ai_size n, const dense_lean_rq* q) {
    ai_size o;
    if (q->fold) {
        const ai_i64 kp = q->kp;
        const ai_i32 m = q->m, rs = q->rs;
        for (o = 0; o < n; ++o) {
            const ai_i32 a = acc[o];
            /* kn for a negative sum: its sign bit, moved to bit 31, taken off. */
            const ai_i64 v = kp + (ai_i64)a * (ai_i64)m - (ai_i64)((ai_u64)((ai_u32)a & 0x80000000u));
            y[o] = (ai_i8)__ssat((ai_i32)(v >> 32) >> rs, 8);
        }
        return;
    }
    for (o = 0; o < n; ++o) y[o] = (ai_i8)__ssat(dsp_rescale(acc[o], &q->dq) + q->zo, 8);
}

/* dsp_rq_set then dsp_fold_zero where they give the one-step form with the zero point folded:
 * for a right shift r in [1, 23] and a multiplier 0 or in [2^30, 2^31), kp = 2^30 + 2^(30+r) +
 * zo 2^(31+r) = 2^30 + (2 zo + 1) 2^(30+r); else dsp_rq's record. */
static void dense_lean_rq_set(dense_lean_rq* q, ai_i32 multiplier, ai_i32 shift, ai_i32 zo) {
    q->zo = zo;
#ifndef CORVANE_RT_SINGLE_ROUNDING
    if (shift <= -1 && shift >= -23 && (multiplier == 0 || multiplier >= (ai_i32)(1 << 30))) {
        q->fold = 1;
        q->m = multiplier;
        q->rs = -shift - 1;
        q->kp = dsp_fold_kp(2 * zo + 1, -shift - 1);
        return;
    }
#endif
    q->fold = 0;
    dsp_rq_set(&q->dq, rt_rq_make(multiplier, shift));
}

/* What every row of a layer reads. */
typedef struct {
    const ai_i8* w;
    const ai_i32* bias;
    ai_size n_in, n_out;
    ai_i32 off, op; /* the input offset, and twice in the halves of a word */
    dense_lean_rq q;
} dense_lean;

static LEAN_ROW_ATTRIBUTES void dense_lean_row(const dense_lean* c, const ai_i8* x, ai_i8* yr) {
    const ai_size n_in = c->n_in, n_out = c->n_out, n_in4 = n_in / 4, groups = n_out / 6;
    const ai_i32 off = c->off, op = c->op;
    const ai_i32* bias = c->bias;
    const ai_i8* w = c->w;
    ai_i32 acc[LEAN_CHUNK];
    ai_i32* ap = acc;
    ai_size g, b, j, o;
    for (g = 0; g < groups; ++g) {
        ai_i32 a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0;
        if (bias) {
            const ai_i32* bg = bias + g * 6;
            a0 = bg[0];
            a1 = bg[1];
            a2 = bg[2];
            a3 = bg[3];
            a4 = bg[4];
            a5 = bg[5];
        }
        for (b = 0; b < n_in4; ++b, w += 24) {
            const ai_u32 xv = dsp_ld32(x + 4 * b);
            const ai_i32 xe = __sxtab16(op, (ai_i32)xv), xo = dsp_sxtab16_ror8(op, xv);
            ai_u32 wv;
#define LEAN_ROW(a, p)                          \
    wv = dsp_ld32(p);                           \
    a = __smlad(__sxtb16((ai_i32)wv), xe, a);   \
    a = __smlad(dsp_sxtb16_ror8(wv), xo, a)
            LEAN_ROW(a0, w);
            LEAN_ROW(a1, w + 4);
            LEAN_ROW(a2, w + 8);
            LEAN_ROW(a3, w + 12);
            LEAN_ROW(a4, w + 16);
            LEAN_ROW(a5, w + 20);
#undef LEAN_ROW
        }
        {
            const ai_i8* const xr = x;
            DENSE_TAIL_SIX(a0, a1, a2, a3, a4, a5);
        }
        ap[0] = a0;
        ap[1] = a1;
        ap[2] = a2;
        ap[3] = a3;
        ap[4] = a4;
        ap[5] = a5;
        if ((ap += 6) == acc + LEAN_CHUNK) {
            dense_lean_out(acc, yr, LEAN_CHUNK, &c->q);
            yr += LEAN_CHUNK;
            ap = acc;
        }
    }
    /* The rows after the last whole group, row-major (at most five: acc has room), two at a time
     * on the same input words. */
    for (o = groups * 6; o + 2 <= n_out; o += 2, ap += 2) {
        const ai_i8* w0 = c->w + o * n_in;
        const ai_i8* w1 = w0 + n_in;
        ai_i32 a0 = 0, a1 = 0;
        if (bias) {
            a0 = bias[o];
            a1 = bias[o + 1];
        }
        for (b = 0; b < n_in4; ++b) {
            const ai_u32 xv = dsp_ld32(x + 4 * b), v0 = dsp_ld32(w0 + 4 * b), v1 = dsp_ld32(w1 + 4 * b);
            const ai_i32 xe = __sxtab16(op, (ai_i32)xv), xo = dsp_sxtab16_ror8(op, xv);
            a0 = __smlad(__sxtb16((ai_i32)v0), xe, a0);
            a0 = __smlad(dsp_sxtb16_ror8(v0), xo, a0);
            a1 = __smlad(__sxtb16((ai_i32)v1), xe, a1);
            a1 = __smlad(dsp_sxtb16_ror8(v1), xo, a1);
        }
        for (j = 4 * n_in4; j < n_in; ++j) {
            const ai_i32 xv = (ai_i32)x[j] + off;
            a0 += (ai_i32)w0[j] * xv;
            a1 += (ai_i32)w1[j] * xv;
        }
        ap[0] = a0;
        ap[1] = a1;
    }
    if (o < n_out) {
        const ai_i8* wp = c->w + o * n_in;
        ai_i32 a = bias ? bias[o] : 0;
        for (b = 0; b < n_in4; ++b) {
            const ai_u32 xv = dsp_ld32(x + 4 * b), wv = dsp_ld32(wp + 4 * b);
            a = __smlad(__sxtb16((ai_i32)wv), __sxtab16(op, (ai_i32)xv), a);
            a = __smlad(dsp_sxtb16_ror8(wv), dsp_sxtab16_ror8(op, xv), a);
        }
        for (j = 4 * n_in4; j < n_in; ++j) a += (ai_i32)wp[j] * ((ai_i32)x[j] + off);
        *ap++ = a;
    }
    if (ap != acc) dense_lean_out(acc, yr, (ai_size)(ap - acc), &c->q);
}

static void dense_s8_grouped_lean(ai_i8* y, const ai_i8* x, const ai_i8* weights, const ai_i32* bias, ai_i32 off,
                                  ai_i32 zo, ai_size n_in, ai_size n_out, ai_size rows, ai_i32 multiplier,
                                  ai_i32 shift) {
    dense_lean c;
    ai_size r;
    c.w = weights;
    c.bias = bias;
    c.n_in = n_in;
    c.n_out = n_out;
    c.off = off;
    c.op = (ai_i32)(((ai_u32)off & 0xffffu) | ((ai_u32)off << 16));
    dense_lean_rq_set(&c.q, multiplier, shift, zo);
    for (r = 0; r < rows; ++r) dense_lean_row(&c, x + r * n_in, y + r * n_out);
}
#undef LEAN_CHUNK
#undef LEAN_ROW_ATTRIBUTES
#endif

/* Here, beside the body it calls, so that the body is specialised into it as one unit. */
/* As forward_lite_dense_is8os8ws8 with the multiplier and shift formed by the generator (TFLite's
 * QuantizeMultiplier of the rounded scale product over the output scale): nothing is derived per
 * call. The single-rounding build caps the shift as its own derivation does. */
void forward_lite_dense_is8os8ws8_rq(ai_i8* out, const ai_i8* in, const ai_i8* weights, const ai_i32* bias,
                                     ai_i8 in_zp, ai_i8 out_zp, ai_u16 n_channel_in, ai_u16 n_channel_out,
                                     ai_u32 n_elements, ai_i32 multiplier, ai_i32 shift, ai_i16* scratch) {
    (void)scratch;
#ifdef CORVANE_RT_SINGLE_ROUNDING
    if (shift > 30) {
        shift = 30;
        multiplier = 2147483647;
    }
#endif
#if defined(RT_DSP) && DENSE_GROUP == 6
    dense_s8_grouped_lean(out, in, weights, bias, -(ai_i32)in_zp, (ai_i32)out_zp, n_channel_in, n_channel_out,
                          n_elements ? n_elements : 1, multiplier, shift);
#else
    {
        rt_dense d;
        const rt_rq q = rt_rq_make(multiplier, shift);
        /* The scales are read only through q1 (the weights have no zero point: the grouped body). */
        rt_dense_s8_lite(&d, out, in, weights, bias, in_zp, out_zp, n_channel_in, n_channel_out, n_elements, 1.0f,
                         1.0f, NULL, &q);
        rt_dense_s8(&d);
    }
#endif
}
