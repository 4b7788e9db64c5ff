/* Training operators: the softmax cross-entropy loss, its gradient with respect to the scores, the
 * accumulation of a tensor into a buffer, and the gradient of a ReLU. Float32 data; the labels arrive as float32 (the
 * compiler refuses class counts and ignore indices that a float cannot hold exactly), so every
 * label is checked to be a whole class index, or the ignored one, before anything is written. */
#include <math.h>
#include <string.h>

#include "ai_internal.h"

#define SCE_NONE 0
#define SCE_MEAN 1
#define SCE_SUM 2

static int sce_reduction(const char* text) {
    if (!text) return -1;
    if (strcmp(text, "none") == 0) return SCE_NONE;
    if (strcmp(text, "mean") == 0) return SCE_MEAN;
    if (strcmp(text, "sum") == 0) return SCE_SUM;
    return -1;
}

static int sce_float(const ai_tensor* t) {
    return t && t->data && (t->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_FLOAT &&
           !(t->flags & QVAI_FLAG_CHANNEL_FIRST);
}

/* The class of each label (-1 for the ignored one) into cls; 0 when a label is no whole class
 * index in 0 .. classes - 1 and not the ignored one. */
static int sce_classes(const ai_float* labels, ai_size rows, ai_size classes, ai_i32 has_ignore, ai_i32 ignore,
                       ai_i32* cls) {
    ai_size i;
    for (i = 0; i < rows; ++i) {
        const ai_float v = labels[i];
        if (has_ignore && v == (ai_float)ignore) {
            cls[i] = -1;
        } else if (v >= 0.0f && v < (ai_float)classes && v == floorf(v)) {
            cls[i] = (ai_i32)v;
        } else {
            return 0;
        }
    }
    return 1;
}

/* The class weights of a layer: its weights[0], else its input `port` (weights the model computes),
 * else NULL; *ok cleared for a tensor that is not one float per class. */
static const ai_float* sce_weights(const ai_layer* layer, ai_u16 port, ai_size classes, int* ok) {
    const ai_tensor* w = NULL;
    if (layer->n_weights >= 1 && layer->weights && layer->weights[0]) w = layer->weights[0];
    else if (layer->n_in > port && layer->in[port]) w = layer->in[port];
    if (!w) return NULL;
    if (!sce_float(w) || rt_count(w) != classes) {
        *ok = 0;
        return NULL;
    }
    return (const ai_float*)w->data;
}

/* Room for the classes of up to this many rows on the stack; longer batches go in chunks. */
#define SCE_ROWS 64

void forward_softmaxcrossentropyloss(ai_layer* layer) {
    const ai_layer_softmaxcrossentropyloss* l = (const ai_layer_softmaxcrossentropyloss*)layer;
    const ai_tensor *scores, *labels, *loss, *logp;
    const ai_float *x, *lab, *w;
    ai_float *out, *lp;
    ai_size classes, rows, i, c, at;
    ai_i32 cls[SCE_ROWS];
    ai_float total = 0.0f, weight_sum = 0.0f;
    int reduction, ok = 1;
    if (!layer || !rt_layer_ok(layer, 2, 1, 0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    scores = layer->in[0];
    labels = layer->in[1];
    loss = layer->out[0];
    logp = layer->n_out > 1 ? layer->out[1] : NULL;
    reduction = sce_reduction(l->reduction);
    classes = rt_dim1(scores->ch);
    rows = rt_count(scores) / classes;
    w = sce_weights(layer, 2, classes, &ok);
    if (!ok || reduction < 0 || !sce_float(scores) || !sce_float(labels) || !sce_float(loss) ||
        (logp && (!sce_float(logp) || rt_count(logp) != rows * classes)) || rt_count(labels) != rows ||
        rt_count(loss) != (reduction == SCE_NONE ? rows : 1)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    x = (const ai_float*)scores->data;
    lab = (const ai_float*)labels->data;
    for (at = 0; at < rows; at += SCE_ROWS)
        if (!sce_classes(lab + at, rows - at < SCE_ROWS ? rows - at : SCE_ROWS, classes, l->has_ignore_index,
                         l->ignore_index, cls)) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    out = (ai_float*)loss->data;
    lp = logp ? (ai_float*)logp->data : NULL;
    for (at = 0; at < rows; at += SCE_ROWS) {
        const ai_size n = rows - at < SCE_ROWS ? rows - at : SCE_ROWS;
        sce_classes(lab + at, n, classes, l->has_ignore_index, l->ignore_index, cls);
        for (i = 0; i < n; ++i) {
            const ai_float* row = x + (at + i) * classes;
            ai_float top = row[0], sum = 0.0f, lse, li = 0.0f;
            for (c = 1; c < classes; ++c)
                if (row[c] > top) top = row[c];
            for (c = 0; c < classes; ++c) sum += ai_expf_acc(row[c] - top);
            lse = top + ai_logf(sum);
            /* The scores are read before the row of log-probabilities is written: the two may share
             * a buffer. */
            if (cls[i] >= 0) {
                const ai_float wi = w ? w[cls[i]] : 1.0f;
                li = -(row[cls[i]] - lse) * wi;
                weight_sum += wi;
            }
            if (lp)
                for (c = 0; c < classes; ++c) lp[(at + i) * classes + c] = row[c] - lse;
            if (reduction == SCE_NONE) out[at + i] = li;
            total += li;
        }
    }
    if (reduction == SCE_MEAN) out[0] = total / weight_sum;
    if (reduction == SCE_SUM) out[0] = total;
}

void backward_softmaxcrossentropylossgrad(ai_layer* layer) {
    const ai_layer_softmaxcrossentropylossgrad* l = (const ai_layer_softmaxcrossentropylossgrad*)layer;
    const ai_tensor *dy, *logp, *labels, *dx;
    const ai_float *g, *lp, *lab, *w;
    ai_float* out;
    ai_size classes, rows, i, c, at;
    ai_i32 cls[SCE_ROWS];
    ai_float weight_sum = 0.0f;
    int reduction, ok = 1;
    if (!layer || !rt_layer_ok(layer, 3, 1, 0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    dy = layer->in[0];
    logp = layer->in[1];
    labels = layer->in[2];
    dx = layer->out[0];
    reduction = sce_reduction(l->reduction);
    classes = rt_dim1(logp->ch);
    rows = rt_count(logp) / classes;
    w = sce_weights(layer, 3, classes, &ok);
    if (!ok || reduction < 0 || !sce_float(dy) || !sce_float(logp) || !sce_float(labels) || !sce_float(dx) ||
        rt_count(labels) != rows || rt_count(dx) != rows * classes ||
        rt_count(dy) != (reduction == SCE_NONE ? rows : 1)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    g = (const ai_float*)dy->data;
    lp = (const ai_float*)logp->data;
    lab = (const ai_float*)labels->data;
    /* Every label checked, and the mean's divisor summed, before the output is written. */
    for (at = 0; at < rows; at += SCE_ROWS) {
        const ai_size n = rows - at < SCE_ROWS ? rows - at : SCE_ROWS;
        if (!sce_classes(lab + at, n, classes, l->has_ignore_index, l->ignore_index, cls)) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        for (i = 0; i < n; ++i)
            if (cls[i] >= 0) weight_sum += w ? w[cls[i]] : 1.0f;
    }
    out = (ai_float*)dx->data;
    for (at = 0; at < rows; at += SCE_ROWS) {
        const ai_size n = rows - at < SCE_ROWS ? rows - at : SCE_ROWS;
        sce_classes(lab + at, n, classes, l->has_ignore_index, l->ignore_index, cls);
        for (i = 0; i < n; ++i) {
            const ai_size r = at + i;
            ai_float scale = 0.0f;
            if (cls[i] >= 0) {
                const ai_float wi = w ? w[cls[i]] : 1.0f;
                scale = wi * (reduction == SCE_NONE ? g[r] : reduction == SCE_SUM ? g[0] : g[0] / weight_sum);
            }
            for (c = 0; c < classes; ++c) {
                const ai_float p = ai_expf_acc(lp[r * classes + c]);
                out[r * classes + c] = cls[i] >= 0 ? (p - ((ai_i32)c == cls[i] ? 1.0f : 0.0f)) * scale : 0.0f;
            }
        }
    }
}

void backward_inplaceaccumulatorv2(ai_layer* layer) {
    const ai_tensor *buffer, *value, *flag, *done, *updated;
    const ai_float *a, *b;
    ai_float* y;
    ai_size n, i;
    ai_bool overwrite = AI_FALSE;
    if (!layer || !rt_layer_ok(layer, 2, 2, 0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    buffer = layer->in[0];
    value = layer->in[1];
    flag = layer->n_in > 2 ? layer->in[2] : NULL;
    done = layer->out[0];
    updated = layer->out[1];
    n = rt_count(buffer);
    if (!sce_float(buffer) || !sce_float(value) || !sce_float(updated) || rt_count(value) != n ||
        rt_count(updated) != n || !done->data || (done->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_BOOL ||
        rt_count(done) != 1 ||
        (flag && (!flag->data || (flag->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_BOOL || rt_count(flag) != 1))) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    if (flag) overwrite = ((const ai_bool*)flag->data)[0] ? AI_TRUE : AI_FALSE;
    a = (const ai_float*)buffer->data;
    b = (const ai_float*)value->data;
    y = (ai_float*)updated->data;
    for (i = 0; i < n; ++i) y[i] = overwrite ? b[i] : a[i] + b[i];
    ((ai_bool*)done->data)[0] = AI_TRUE;
}

void backward_relugrad(ai_layer* layer) {
    const ai_tensor *dy, *x, *dx;
    const ai_float *g, *v;
    ai_float* y;
    ai_size n, i;
    if (!layer || !rt_layer_ok(layer, 2, 1, 0)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    dy = layer->in[0];
    x = layer->in[1];
    dx = layer->out[0];
    n = rt_count(dy);
    if (!sce_float(dy) || !sce_float(x) || !sce_float(dx) || rt_count(x) != n || rt_count(dx) != n) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    g = (const ai_float*)dy->data;
    v = (const ai_float*)x->data;
    y = (ai_float*)dx->data;
    /* A NaN input fails x > 0, as the ReLU's own derivative is taken to be 0 there. */
    for (i = 0; i < n; ++i) y[i] = v[i] > 0.0f ? g[i] : 0.0f;
}
