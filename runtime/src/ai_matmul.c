/* Matrix products of two activations: forward_gemm and forward_matmul (float), forward_matmul_is16os16 (int16),
 * forward_matmul_is8os8 (int8).
 *
 * forward_gemm: every operand is one matrix, its rows all axes but the channel, its columns the
 * channel: out (M, N) = alpha * op(A) * op(B) + beta * C, with the optional addend C (in[2]) of
 * (1 or M) rows and (1 or N) columns broadcast over the output.
 *
 * forward_matmul: every tensor is a stack of matrices on (w, ch); the stack's axes are h and,
 * outermost, all axes beyond (n and the ones the tensor record cannot name, counted from its byte
 * size). Each stack axis of an operand is the output's or 1 (broadcast), as numpy's matmul
 * broadcasts the leading axes. An optional in[2] is added as beta * C, broadcast axis by axis.
 *
 * op transposes a matrix where tA / tB is set. Sums run in float over k in order. With beta 0 the
 * addend is not read. A layer whose
 * tensors do not fit these shapes is left with AI_LAYER_STATUS_BAD_PARAMS and its output
 * untouched. */
#include "ai_internal.h"

typedef struct {
    ai_size lead, h, rows, cols;
} mm_dims;

/* Elements of a float tensor: its byte size where set (it counts axes the record cannot
 * name), else the product of its axes. */
static ai_size float_count(const ai_tensor* t) {
    const ai_size axes = rt_count(t);
    if (t->byte_size == 0 || t->byte_size % sizeof(ai_float) != 0) return axes;
    return t->byte_size / sizeof(ai_float);
}

static int float_tensor(const ai_tensor* t) {
    return t && t->data && (t->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_FLOAT &&
           !(t->flags & QVAI_FLAG_CHANNEL_FIRST);
}

/* The tensor as a stack of (w, ch) matrices; 0 when its element count is no whole stack. */
static int stack_dims(const ai_tensor* t, mm_dims* d) {
    const ai_size count = float_count(t);
    const ai_size inner = (ai_size)rt_dim1(t->h) * rt_dim1(t->w) * rt_dim1(t->ch);
    if (count == 0 || count % inner != 0 || count < rt_count(t)) return 0;
    d->lead = count / inner;
    d->h = rt_dim1(t->h);
    d->rows = rt_dim1(t->w);
    d->cols = rt_dim1(t->ch);
    return 1;
}

/* The tensor as one matrix of ch columns. */
static int matrix_dims(const ai_tensor* t, mm_dims* d) {
    const ai_size count = float_count(t);
    d->cols = rt_dim1(t->ch);
    if (count == 0 || count % d->cols != 0 || count < rt_count(t)) return 0;
    d->lead = 1;
    d->h = 1;
    d->rows = count / d->cols;
    return 1;
}

static int fits(ai_size part, ai_size whole) { return part == whole || part == 1; }

static int overlaps(const ai_tensor* a, const ai_tensor* out) {
    const char* p = (const char*)a->data;
    const char* q = (const char*)out->data;
    const ai_size na = float_count(a) * sizeof(ai_float);
    const ai_size nq = float_count(out) * sizeof(ai_float);
    return p < q + nq && q < p + na;
}

/* y (m, n) = alpha * op(a) * op(b); a_rs / a_cs step a's rows / columns of op(a), likewise b. */
static void product(ai_float* y, const ai_float* a, const ai_float* b, ai_size m, ai_size n, ai_size k,
                    ai_size a_rs, ai_size a_cs, ai_size b_rs, ai_size b_cs, ai_float alpha) {
    ai_size i, j, p;
    for (i = 0; i < m; ++i)
        for (j = 0; j < n; ++j) {
            ai_float sum = 0.0f;
            for (p = 0; p < k; ++p) sum += a[i * a_rs + p * a_cs] * b[p * b_rs + j * b_cs];
            y[i * n + j] = alpha * sum;
        }
}

/* Runs the product over the stacks; dims[0..2] are A, B and the output, c the addend or NULL. */
static void run(ai_layer* layer, const mm_dims* da, const mm_dims* db, const mm_dims* dy, const ai_tensor* c,
                const mm_dims* dc, ai_float alpha, ai_float beta, ai_i32 ta, ai_i32 tb) {
    const ai_float* a = (const ai_float*)layer->in[0]->data;
    const ai_float* b = (const ai_float*)layer->in[1]->data;
    ai_float* y = (ai_float*)layer->out[0]->data;
    const ai_size m = ta ? da->cols : da->rows, k = ta ? da->rows : da->cols;
    const ai_size kb = tb ? db->cols : db->rows, n = tb ? db->rows : db->cols;
    const ai_size a_mat = da->rows * da->cols, b_mat = db->rows * db->cols, y_mat = m * n;
    ai_size l, hh;
    if (k != kb || m != dy->rows || n != dy->cols || !fits(da->lead, dy->lead) || !fits(db->lead, dy->lead) ||
        !fits(da->h, dy->h) || !fits(db->h, dy->h) ||
        (c && (!fits(dc->lead, dy->lead) || !fits(dc->h, dy->h) || !fits(dc->rows, m) || !fits(dc->cols, n)))) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (l = 0; l < dy->lead; ++l)
        for (hh = 0; hh < dy->h; ++hh) {
            const ai_size ia = (da->lead == 1 ? 0 : l) * da->h + (da->h == 1 ? 0 : hh);
            const ai_size ib = (db->lead == 1 ? 0 : l) * db->h + (db->h == 1 ? 0 : hh);
            ai_float* yo = y + (l * dy->h + hh) * y_mat;
            product(yo, a + ia * a_mat, b + ib * b_mat, m, n, k, ta ? 1 : da->cols, ta ? da->cols : 1,
                    tb ? 1 : db->cols, tb ? db->cols : 1, alpha);
            if (c && beta != 0.0f) { /* beta 0: C is not read (BLAS's rule), a NaN in it stays out */
                const ai_float* cv = (const ai_float*)c->data +
                                     ((dc->lead == 1 ? 0 : l) * dc->h + (dc->h == 1 ? 0 : hh)) * dc->rows * dc->cols;
                ai_size i, j;
                for (i = 0; i < m; ++i)
                    for (j = 0; j < n; ++j)
                        yo[i * n + j] += beta * cv[(dc->rows == 1 ? 0 : i) * dc->cols + (dc->cols == 1 ? 0 : j)];
            }
        }
}

static void forward_product(ai_layer* layer, int (*dims)(const ai_tensor*, mm_dims*)) {
    const ai_layer_gemm* g = (const ai_layer_gemm*)layer;
    const ai_tensor* c = NULL;
    mm_dims da, db, dy, dc;
    if (!rt_layer_ok(layer, 2, 1, 0) || !float_tensor(layer->in[0]) || !float_tensor(layer->in[1]) ||
        !float_tensor(layer->out[0])) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    if (layer->n_in > 2) {
        c = layer->in[2];
        if (!float_tensor(c) || !dims(c, &dc) || overlaps(c, layer->out[0])) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    }
    if (!dims(layer->in[0], &da) || !dims(layer->in[1], &db) || !dims(layer->out[0], &dy) ||
        overlaps(layer->in[0], layer->out[0]) || overlaps(layer->in[1], layer->out[0])) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    run(layer, &da, &db, &dy, c, &dc, g->alpha, g->beta, g->tA, g->tB);
}

void forward_gemm(ai_layer* layer) { forward_product(layer, matrix_dims); }

void forward_matmul(ai_layer* layer) { forward_product(layer, stack_dims); }

/* int16 codes of zero point 0 times int16 codes of zero point 0 into int16 codes of zero point 0,
 * as TFLite's 16x16 batch matmul: each dot product summed exactly in 64 bits, then requantised by
 * in0_scale * in1_scale / out_scale the framework's 64-bit way (the multiplier rounded to its 16 high
 * bits, one rounding shift) and clamped to int16. The stacks broadcast as forward_matmul's. An
 * addend (in[2]) is taken only as the float zero the layout rewrite adds: the framework's operator
 * has none. A result beyond int32 saturates (the framework asserts it does not occur). */
/* Codes of `bytes` bytes each in a tensor: its byte size where set, else the product of its axes. */
static ai_size code_count(const ai_tensor* t, ai_size bytes) {
    const ai_size axes = rt_count(t);
    if (t->byte_size == 0 || t->byte_size % bytes != 0) return axes;
    return t->byte_size / bytes;
}

static int code_tensor(const ai_tensor* t, ai_u32 format) {
    return t && t->data && (t->format & LISIDUL_FORMAT_MASK) == format && !(t->flags & QVAI_FLAG_CHANNEL_FIRST) &&
           t->intq.size >= 1 && t->intq.scale;
}

static int code_stack_dims(const ai_tensor* t, ai_size bytes, mm_dims* d) {
    const ai_size count = code_count(t, bytes);
    const ai_size inner = (ai_size)rt_dim1(t->h) * rt_dim1(t->w) * rt_dim1(t->ch);
    if (count == 0 || count % inner != 0 || count < rt_count(t)) return 0;
    d->lead = count / inner;
    d->h = rt_dim1(t->h);
    d->rows = rt_dim1(t->w);
    d->cols = rt_dim1(t->ch);
    return 1;
}

static int code_overlaps(const ai_tensor* a, const ai_tensor* out, ai_size bytes) {
    const char* p = (const char*)a->data;
    const char* q = (const char*)out->data;
    return p < q + code_count(out, bytes) * bytes && q < p + code_count(a, bytes) * bytes;
}

/* The addend the rewrite adds: float zeros only. */
static int zero_addend(const ai_tensor* c) {
    ai_size i, n;
    if (!float_tensor(c)) return 0;
    n = float_count(c);
    for (i = 0; i < n; ++i)
        if (((const ai_float*)c->data)[i] != 0.0f) return 0;
    return 1;
}

/* The plan of an integer product: its operands, their stacks and the product's sizes, and the
 * strides of op(a) and op(b). */
typedef struct {
    const ai_tensor *ta, *tb, *ty;
    mm_dims da, db, dy;
    ai_size m, n, k, a_rs, a_cs, b_rs, b_cs;
} code_product;

/* The plan of a product of `bytes`-byte codes of `format` (zero points 0 unless `any_zero_points`);
 * 0, with the layer marked AI_LAYER_STATUS_BAD_PARAMS, when the tensors do not fit it. */
static int plan_code_product(ai_layer* layer, ai_u32 format, ai_size bytes, int any_zero_points, code_product* c) {
    const ai_layer_gemm* g = (const ai_layer_gemm*)layer;
    ai_size kb;
    if (!rt_layer_ok(layer, 2, 1, 0) || layer->n_in > 3 || !code_tensor(c->ta = layer->in[0], format) ||
        !code_tensor(c->tb = layer->in[1], format) || !code_tensor(c->ty = layer->out[0], format) ||
        (!any_zero_points && (rt_zero(c->ta) != 0 || rt_zero(c->tb) != 0 || rt_zero(c->ty) != 0)) ||
        (layer->n_in == 3 && !zero_addend(layer->in[2])) || g->alpha != 1.0f || !code_stack_dims(c->ta, bytes, &c->da) ||
        !code_stack_dims(c->tb, bytes, &c->db) || !code_stack_dims(c->ty, bytes, &c->dy) ||
        code_overlaps(c->ta, c->ty, bytes) || code_overlaps(c->tb, c->ty, bytes)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return 0;
    }
    c->m = g->tA ? c->da.cols : c->da.rows;
    c->k = g->tA ? c->da.rows : c->da.cols;
    kb = g->tB ? c->db.cols : c->db.rows;
    c->n = g->tB ? c->db.rows : c->db.cols;
    if (c->k != kb || c->m != c->dy.rows || c->n != c->dy.cols || !fits(c->da.lead, c->dy.lead) ||
        !fits(c->db.lead, c->dy.lead) || !fits(c->da.h, c->dy.h) || !fits(c->db.h, c->dy.h)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return 0;
    }
    c->a_rs = g->tA ? 1 : c->da.cols;
    c->a_cs = g->tA ? c->da.cols : 1;
    c->b_rs = g->tB ? 1 : c->db.cols;
    c->b_cs = g->tB ? c->db.cols : 1;
    return 1;
}

/* in0_scale * in1_scale / out_scale as TFLite's batch matmul takes it: the scales' product rounded
 * to float before the division in double. Near a tie of the requantisation, the product taken in
 * double lands a step off. */
static double code_product_multiplier(const code_product* c) {
    const ai_float product = rt_scale(c->ta, 0) * rt_scale(c->tb, 0);
    return (double)product / (double)rt_scale(c->ty, 0);
}

/* The offsets (in codes) of stack element (l, hh) of a, b and y. */
static void stack_offsets(const code_product* c, ai_size l, ai_size hh, ai_size* a, ai_size* b, ai_size* y) {
    *a = ((c->da.lead == 1 ? 0 : l) * c->da.h + (c->da.h == 1 ? 0 : hh)) * c->da.rows * c->da.cols;
    *b = ((c->db.lead == 1 ? 0 : l) * c->db.h + (c->db.h == 1 ? 0 : hh)) * c->db.rows * c->db.cols;
    *y = (l * c->dy.h + hh) * c->m * c->n;
}

void forward_matmul_is16os16(ai_layer* layer) {
    code_product c;
    const ai_i16 *a, *b;
    ai_i16* y;
    ai_size l, hh, i, j, p, oa, ob, oy;
    ai_i32 mult, shift;
    ai_i64 reduced, half;
    int total;
    if (!plan_code_product(layer, LISIDUL_FORMAT_S16, 2, 0, &c)) return;
    ai_quantize_multiplier(code_product_multiplier(&c), &mult, &shift);
    /* The rounding shift needs 15 - shift >= 1: a multiplier of 2^14 or more has no such shift. */
    if (shift > 14) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    reduced = mult < 0x7FFF0000 ? (ai_i64)((mult + (1 << 15)) >> 16) : 0x7FFF;
    total = 15 - (int)shift;
    half = (ai_i64)1 << (total - 1);
    for (l = 0; l < c.dy.lead; ++l)
        for (hh = 0; hh < c.dy.h; ++hh) {
            stack_offsets(&c, l, hh, &oa, &ob, &oy);
            a = (const ai_i16*)c.ta->data + oa;
            b = (const ai_i16*)c.tb->data + ob;
            y = (ai_i16*)c.ty->data + oy;
            for (i = 0; i < c.m; ++i)
                for (j = 0; j < c.n; ++j) {
                    ai_i64 acc = 0, v;
                    for (p = 0; p < c.k; ++p)
                        acc += (ai_i64)((ai_i32)a[i * c.a_rs + p * c.a_cs] * (ai_i32)b[p * c.b_rs + j * c.b_cs]);
                    v = (acc * reduced + half) >> total;
                    v = RT_MAX(v, -32768);
                    v = RT_MIN(v, 32767);
                    y[i * c.n + j] = (ai_i16)v;
                }
        }
}

/* int8 codes times int8 codes into int8 codes, as TFLite's int8 batch matmul: each dot product of
 * the codes less their zero points summed in 32 bits (wrapping as the framework's int32 sum), then
 * requantised by in0_scale * in1_scale / out_scale the framework's 32-bit way, the output's zero
 * point added and clamped to int8. Stacks broadcast and the addend is taken as in the int16 product. */
void forward_matmul_is8os8(ai_layer* layer) {
    code_product c;
    const ai_i8 *a, *b;
    ai_i8* y;
    ai_size l, hh, i, j, p, oa, ob, oy;
    ai_i32 mult, shift, za, zb, zy;
    if (!plan_code_product(layer, LISIDUL_FORMAT_S8, 1, 1, &c)) return;
    ai_quantize_multiplier(code_product_multiplier(&c), &mult, &shift);
    za = rt_zero(c.ta);
    zb = rt_zero(c.tb);
    zy = rt_zero(c.ty);
    for (l = 0; l < c.dy.lead; ++l)
        for (hh = 0; hh < c.dy.h; ++hh) {
            stack_offsets(&c, l, hh, &oa, &ob, &oy);
            a = (const ai_i8*)c.ta->data + oa;
            b = (const ai_i8*)c.tb->data + ob;
            y = (ai_i8*)c.ty->data + oy;
            for (i = 0; i < c.m; ++i)
                for (j = 0; j < c.n; ++j) {
                    ai_u32 acc = 0;
                    ai_i32 v;
                    for (p = 0; p < c.k; ++p)
                        acc += (ai_u32)(((ai_i32)a[i * c.a_rs + p * c.a_cs] - za) * ((ai_i32)b[p * c.b_rs + j * c.b_cs] - zb));
                    v = ai_multiply_by_quantized_multiplier((ai_i32)acc, mult, shift) + zy;
                    v = RT_MAX(v, -128);
                    v = RT_MIN(v, 127);
                    y[i * c.n + j] = (ai_i8)v;
                }
        }
}
