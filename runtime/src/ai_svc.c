/* Support-vector classifier over a float row.
 *
 * Weights, in order: 0 coefficients (float, (classes - 1) x vectors, the one-vs-one dual
 * coefficients), 1 support_vectors (float, vectors x features), 2 rho (float, one per class
 * pair), 3 classlabels_ints (u8, u16 or u32), 4 vectors_per_class (u8, u16 or u32), and with
 * proba_support 5 prob_a and 6 prob_b (float, one per class pair).
 * Each class pair (i, j), i < j, in row order, scores the sum of the two blocks of
 * coefficient x kernel value plus its rho; a positive score is a vote for i, else for j. The
 * label is the class with the most votes (the first on ties). The scores output holds the pair
 * scores (two classes: -score, score), or with the probability model each pair's sigmoid
 * probability, clipped to [1e-7, 1 - 1e-7], coupled into one probability per class by the
 * iterative method of Wu, Lin and Weng (at most 100 rounds).
 * Scratch (float): kernel values (vectors), pair scores, votes (classes), the coupling matrix
 * (classes x classes) and its product (classes); the layer asks for at least that much. */
#include <math.h>

#include "ai_internal.h"

enum { SVC_COEF = 0, SVC_VECTORS, SVC_RHO, SVC_LABELS, SVC_PER_CLASS, SVC_PROB_A, SVC_PROB_B };

static int svc_uint_table(const ai_tensor* t) {
    const ai_u32 f = t->format & LISIDUL_FORMAT_MASK;
    return f == LISIDUL_FORMAT_U8 || f == LISIDUL_FORMAT_U16 || f == LISIDUL_FORMAT_U32;
}

static ai_u32 svc_uint(const ai_tensor* t, ai_size i) {
    const ai_u32 f = t->format & LISIDUL_FORMAT_MASK;
    if (f == LISIDUL_FORMAT_U8) return ((const ai_u8*)t->data)[i];
    if (f == LISIDUL_FORMAT_U16) return ((const ai_u16*)t->data)[i];
    return ((const ai_u32*)t->data)[i];
}

static int svc_is_float(const ai_tensor* t) { return (t->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_FLOAT; }

/* The coupled probability of class i over class j, from the pair scores (r[i][j] of the method). */
static ai_float svc_pair_probability(const ai_layer_svc* l, const ai_float* scores, ai_size n, ai_size i, ai_size j) {
    const ai_size a = i < j ? i : j, b = i < j ? j : i;
    const ai_size k = a * n - a * (a + 1) / 2 + (b - a - 1);
    const ai_float* pa = (const ai_float*)l->weights[SVC_PROB_A]->data;
    const ai_float* pb = (const ai_float*)l->weights[SVC_PROB_B]->data;
    ai_float v = 1.0f - rt_logistic(scores[k] * pa[k] + pb[k]);
    if (v < 1.0e-7f) v = 1.0e-7f;
    if (v > 1.0f - 1.0e-7f) v = 1.0f - 1.0e-7f;
    return i < j ? v : 1.0f - v;
}

static void svc_couple(const ai_layer_svc* l, const ai_float* scores, ai_size n, ai_float* q, ai_float* qp, ai_float* p) {
    const ai_float eps = 0.005f / (ai_float)n;
    ai_size i, j, loop;
    for (i = 0; i < n * n; ++i) q[i] = 0.0f;
    for (i = 0; i < n; ++i) {
        p[i] = 1.0f / (ai_float)n;
        for (j = 0; j < i; ++j) {
            const ai_float r = svc_pair_probability(l, scores, n, j, i);
            q[i * n + i] += r * r;
            q[i * n + j] = q[j * n + i];
        }
        for (j = i + 1; j < n; ++j) {
            const ai_float r = svc_pair_probability(l, scores, n, j, i);
            q[i * n + i] += r * r;
            q[i * n + j] = -r * svc_pair_probability(l, scores, n, i, j);
        }
    }
    for (loop = 0; loop < 100; ++loop) {
        ai_float pqp = 0.0f, max_error = 0.0f;
        for (i = 0; i < n; ++i) {
            qp[i] = 0.0f;
            for (j = 0; j < n; ++j) qp[i] += q[i * n + j] * p[j];
            pqp += p[i] * qp[i];
        }
        for (i = 0; i < n; ++i) {
            const ai_float e = fabsf(qp[i] - pqp);
            if (e > max_error) max_error = e;
        }
        if (max_error < eps) break;
        for (i = 0; i < n; ++i) {
            const ai_float diff = (-qp[i] + pqp) / q[i * n + i];
            p[i] += diff;
            pqp = (pqp + diff * (diff * q[i * n + i] + 2.0f * qp[i])) / (1.0f + diff) / (1.0f + diff);
            for (j = 0; j < n; ++j) {
                qp[j] = (qp[j] + diff * q[i * n + j]) / (1.0f + diff);
                p[j] /= (1.0f + diff);
            }
        }
    }
}

void forward_svc(ai_layer* layer) {
    const ai_layer_svc* l = (const ai_layer_svc*)layer;
    const ai_tensor *in, *label_out, *score_out;
    const ai_float *coef, *vectors, *rho;
    ai_float *kernels, *scores, *votes, *q, *qp;
    ai_size n_features, n_vectors, n_classes, n_pairs, width, batches, b, i, j, m, need;
    int w;
    const int n_weights = l && l->proba_support ? SVC_PROB_B + 1 : SVC_PER_CLASS + 1;
    if (!rt_layer_ok(layer, 1, 2, n_weights) || !layer->scratch || layer->n_scratch < 1 || !layer->scratch[0] ||
        !layer->scratch[0]->data || l->has_classlabels_int != 1) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (w = 0; w < n_weights; ++w) {
        const int table = w == SVC_LABELS || w == SVC_PER_CLASS;
        if (table ? !svc_uint_table(layer->weights[w]) : !svc_is_float(layer->weights[w])) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    }
    in = layer->in[0];
    label_out = layer->out[0];
    score_out = layer->out[1];
    batches = rt_dim1(in->n);
    n_features = rt_count(in) / batches;
    n_classes = rt_count(layer->weights[SVC_PER_CLASS]);
    n_pairs = n_classes * (n_classes - 1) / 2;
    n_vectors = 0;
    for (i = 0; i < n_classes; ++i) n_vectors += svc_uint(layer->weights[SVC_PER_CLASS], i);
    width = l->proba_support ? n_classes : (n_pairs > 2 ? n_pairs : 2);
    need = n_vectors + n_pairs + n_classes + n_classes * n_classes + n_classes;
    if (!svc_is_float(in) || !svc_is_float(label_out) || !svc_is_float(score_out) || n_classes < 2 || n_features == 0 ||
        rt_count(layer->weights[SVC_VECTORS]) != n_vectors * n_features ||
        rt_count(layer->weights[SVC_COEF]) != (n_classes - 1) * n_vectors || rt_count(layer->weights[SVC_RHO]) != n_pairs ||
        rt_count(layer->weights[SVC_LABELS]) != n_classes || rt_count(label_out) != batches ||
        rt_count(score_out) != batches * width || rt_count(layer->scratch[0]) < need ||
        (l->proba_support && (rt_count(layer->weights[SVC_PROB_A]) != n_pairs ||
                              rt_count(layer->weights[SVC_PROB_B]) != n_pairs))) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    coef = (const ai_float*)layer->weights[SVC_COEF]->data;
    vectors = (const ai_float*)layer->weights[SVC_VECTORS]->data;
    rho = (const ai_float*)layer->weights[SVC_RHO]->data;
    kernels = (ai_float*)layer->scratch[0]->data;
    scores = kernels + n_vectors;
    votes = scores + n_pairs;
    q = votes + n_classes;
    qp = q + n_classes * n_classes;
    for (b = 0; b < batches; ++b) {
        const ai_float* x = (const ai_float*)in->data + b * n_features;
        ai_float* out = (ai_float*)score_out->data + b * width;
        ai_size k = 0, start_i = 0, best = 0;
        for (m = 0; m < n_vectors; ++m)
            kernels[m] = rt_svm_kernel(l->kernel_type, l->gamma, l->coef0, l->degree, x, vectors + m * n_features,
                                       n_features);
        for (i = 0; i < n_classes; ++i) votes[i] = 0.0f;
        for (i = 0; i + 1 < n_classes; ++i) {
            const ai_size count_i = svc_uint(layer->weights[SVC_PER_CLASS], i);
            ai_size start_j = start_i + count_i;
            for (j = i + 1; j < n_classes; ++j) {
                const ai_size count_j = svc_uint(layer->weights[SVC_PER_CLASS], j);
                /* Summed in double: the pair scores decide the votes. */
                double sum = 0.0;
                for (m = 0; m < count_i; ++m) sum += (double)(coef[(j - 1) * n_vectors + start_i + m] * kernels[start_i + m]);
                for (m = 0; m < count_j; ++m) sum += (double)(coef[i * n_vectors + start_j + m] * kernels[start_j + m]);
                sum += (double)rho[k];
                scores[k++] = (ai_float)sum;
                votes[sum > 0.0 ? i : j] += 1.0f;
                start_j += count_j;
            }
            start_i += count_i;
        }
        for (i = 1; i < n_classes; ++i)
            if (votes[i] > votes[best]) best = i;
        ((ai_float*)label_out->data)[b] = (ai_float)svc_uint(layer->weights[SVC_LABELS], best);
        if (l->proba_support) {
            svc_couple(l, scores, n_classes, q, qp, out);
        } else if (n_pairs == 1) {
            out[0] = -scores[0];
            out[1] = scores[0];
        } else {
            for (k = 0; k < n_pairs; ++k) out[k] = scores[k];
        }
    }
}
