/* Linear classifier and support-vector regressor over float rows.
 *
 * Linear classifier weights: 0 coefficients (float, scores x features), 1 intercepts (float, one
 * per score), 2 labels (float, one per score; one score: the negative then the positive label).
 * The label is the first highest score's (one score: the positive label when the score is
 * above 0). Scores: logistic and probit element by element, softmax (the zero form leaves
 * scores within 1e-7 of 0 out of the sum) over each row; one score with two_columns: 1 - s, s.
 * Support-vector regressor weights: 0 support vectors (float, vectors x features), 1
 * coefficients (float, one per vector), 2 rho (float, one). */
#include <float.h>
#include <math.h>

#include "ai_internal.h"

/* Positions in layer->weights. LC_LABELS + 1 is passed as the weight count, so the labels must
   stay last. */
enum { LC_COEF = 0, LC_INTERCEPTS, LC_LABELS };
/* Values of post_transform. The range check uses LC_NONE and LC_PROBIT as its ends, so a new form
   has to go between them or move the check. */
enum { LC_NONE = 0, LC_LOGISTIC, LC_SOFTMAX, LC_SOFTMAX_ZERO, LC_PROBIT };
enum { SVR_VECTORS = 0, SVR_COEF, SVR_RHO };

static int lml_is_float(const ai_tensor* t) { return (t->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_FLOAT; }

/* The probit as the ONNX-ML operators compute it: sqrt(2) erfinv(2p - 1), the inverse error
 * function by Winitzki's closed form (a = 0.147). */
static ai_float lml_probit(ai_float p) {
    /* Maps a probability to the range of erf: 0.5 gives x = 0, lg = 0 and so a result of 0. The
       sign is kept apart because the next step leaves only 1 - x * x, which is the same for both
       halves. */
    ai_float x = p * 2.0f - 1.0f;
    const ai_float sgn = x < 0 ? -1.0f : 1.0f;
    ai_float lg, v, v2;
    x = (1.0f - x) * (1.0f + x);
    lg = ai_logf(x);
    v = 2.0f / (3.14159265f * 0.147f) + 0.5f * lg;
    v2 = 1.0f / 0.147f * lg;
    /* For p between 0 and 1, lg is at most 0, hence v2 too; the inner root is then at least |v|
       and the outer one never gets a negative argument. */
    return 1.41421356f * sgn * sqrtf(-v + sqrtf(v * v - v2));
}

/* Works in place on one row of n scores. Subtracting the highest score first makes the largest
   exponential about 1, so large scores do not overflow. */
static void lml_softmax(ai_float* s, ai_size n, int zero) {
    ai_float top = -FLT_MAX, sum = 0.0f, neg_top;
    ai_size i;
    for (i = 0; i < n; ++i)
        if (s[i] > top) top = s[i];
    neg_top = ai_expf_acc(-top);
    for (i = 0; i < n; ++i) {
        /* A score near 0 is scaled by exp(-top) like the others but adds nothing to sum. Scores 0
           and 2 become 0 and 1 here, against about 0.12 and 0.88 in the plain form. */
        if (zero && s[i] <= 0.0000001f && s[i] >= -0.0000001f) {
            s[i] = s[i] * neg_top;
        } else {
            s[i] = ai_expf_acc(s[i] - top);
            sum += s[i];
        }
    }
    /* In the zero form a row of nothing but near-zero scores leaves sum at 0; the division is then
       skipped. */
    if (sum > 0.0f)
        for (i = 0; i < n; ++i) s[i] /= sum;
}

void forward_linear_classifier(ai_layer* layer) {
    const ai_layer_linear_classifier* l = (const ai_layer_linear_classifier*)layer;
    const ai_tensor *in, *label_out, *score_out;
    const ai_float *coef, *intercepts, *labels;
    ai_size n_features, n_scores, width, batches, b, k, f;
    /* rt_layer_ok comes first so that l is read only after it has passed; layer may still be null
       in the failing branch. */
    if (!rt_layer_ok(layer, 1, 2, LC_LABELS + 1) || l->post_transform < LC_NONE || l->post_transform > LC_PROBIT) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    label_out = layer->out[0];
    score_out = layer->out[1];
    batches = rt_dim1(in->n);
    n_features = rt_count(in) / batches;
    n_scores = rt_count(layer->weights[LC_INTERCEPTS]);
    /* Values written per row: two_columns needs room for a second value beside the single score. */
    width = l->two_columns ? 2 : n_scores;
    /* The loops below index by these counts without further checks. With 2 scores and 3 features,
       the coefficients must number 6. */
    if (!lml_is_float(in) || !lml_is_float(label_out) || !lml_is_float(score_out) || n_scores == 0 ||
        n_features == 0 || !lml_is_float(layer->weights[LC_COEF]) || !lml_is_float(layer->weights[LC_INTERCEPTS]) ||
        !lml_is_float(layer->weights[LC_LABELS]) || rt_count(layer->weights[LC_COEF]) != n_scores * n_features ||
        rt_count(layer->weights[LC_LABELS]) != (n_scores == 1 ? 2 : n_scores) || (l->two_columns && n_scores != 1) ||
        rt_count(label_out) != batches || rt_count(score_out) != batches * width) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    coef = (const ai_float*)layer->weights[LC_COEF]->data;
    intercepts = (const ai_float*)layer->weights[LC_INTERCEPTS]->data;
    labels = (const ai_float*)layer->weights[LC_LABELS]->data;
    for (b = 0; b < batches; ++b) {
        const ai_float* x = (const ai_float*)in->data + b * n_features;
        ai_float* s = (ai_float*)score_out->data + b * width;
        ai_size best = 0;
        for (k = 0; k < n_scores; ++k) {
            /* Summed in double and narrowed once at the end, which limits rounding over many
               features. */
            double sum = (double)intercepts[k];
            for (f = 0; f < n_features; ++f) sum += (double)x[f] * (double)coef[k * n_features + f];
            s[k] = (ai_float)sum;
            /* The strict comparison keeps the earlier score on a tie. The label is settled on raw
               scores, before any transform overwrites them. */
            if (s[k] > s[best]) best = k;
        }
        if (n_scores == 1) {
            ((ai_float*)label_out->data)[b] = s[0] > 0.0f ? labels[1] : labels[0];
            if (l->two_columns) {
                /* The score is copied to the second column before the first is overwritten: 0.3
                   gives 0.7, 0.3. */
                s[1] = s[0];
                s[0] = 1.0f - s[1];
            } else if (l->post_transform == LC_PROBIT) {
                s[0] = lml_probit(s[0]);
            }
            continue;
        }
        ((ai_float*)label_out->data)[b] = labels[best];
        if (l->post_transform == LC_LOGISTIC)
            for (k = 0; k < n_scores; ++k) s[k] = rt_logistic(s[k]);
        else if (l->post_transform == LC_PROBIT)
            for (k = 0; k < n_scores; ++k) s[k] = lml_probit(s[k]);
        else if (l->post_transform == LC_SOFTMAX || l->post_transform == LC_SOFTMAX_ZERO)
            lml_softmax(s, n_scores, l->post_transform == LC_SOFTMAX_ZERO);
    }
}

/* Each row yields rho plus the sum of coefficient times kernel(row, support vector). Rho is added
   as stored, not subtracted. */
void forward_svm_regressor(ai_layer* layer) {
    const ai_layer_svm_regressor* l = (const ai_layer_svm_regressor*)layer;
    const ai_tensor *in, *out;
    const ai_float *vectors, *coef;
    ai_size n_features, n_vectors, batches, b, m;
    if (!rt_layer_ok(layer, 1, 1, SVR_RHO + 1) || l->kernel_type < AI_SVC_KERNEL_LINEAR ||
        l->kernel_type > AI_SVC_KERNEL_SIGMOID) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    batches = rt_dim1(in->n);
    n_features = rt_count(in) / batches;
    /* The coefficient count sets the number of vectors; the support vectors' size is then checked
       against it. */
    n_vectors = rt_count(layer->weights[SVR_COEF]);
    if (!lml_is_float(in) || !lml_is_float(out) || n_features == 0 || n_vectors == 0 ||
        !lml_is_float(layer->weights[SVR_VECTORS]) || !lml_is_float(layer->weights[SVR_COEF]) ||
        !lml_is_float(layer->weights[SVR_RHO]) || rt_count(layer->weights[SVR_VECTORS]) != n_vectors * n_features ||
        rt_count(layer->weights[SVR_RHO]) != 1 || rt_count(out) != batches) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    vectors = (const ai_float*)layer->weights[SVR_VECTORS]->data;
    coef = (const ai_float*)layer->weights[SVR_COEF]->data;
    for (b = 0; b < batches; ++b) {
        const ai_float* x = (const ai_float*)in->data + b * n_features;
        double sum = (double)((const ai_float*)layer->weights[SVR_RHO]->data)[0];
        ai_float y;
        for (m = 0; m < n_vectors; ++m)
            sum += (double)coef[m] * (double)rt_svm_kernel(l->kernel_type, l->gamma, l->coef0, l->degree, x,
                                                           vectors + m * n_features, n_features);
        y = (ai_float)sum;
        /* One-class output is only the sign, and exactly 0 counts as -1. With rho -0.5,
           coefficients 1 and 2 and kernel values 0.3 and 0.4, the sum 0.6 gives 1. */
        if (l->one_class) y = y > 0.0f ? 1.0f : -1.0f;
        ((ai_float*)out->data)[b] = y;
    }
}
