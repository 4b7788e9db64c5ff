/* Isolation forest over a float sample (ai_layer_i_forest).
 *
 * Weights, in order: 0 nb_nodes (u16, per tree), 1 branch_mode (u8, per tree; 1: "x <= threshold"
 * takes the left branch), 2 estimator_feat_idx (u8, per node; 255 marks a leaf),
 * 3 estimator_threshold (float, per node), 4 estimator_left_path0 and 5 estimator_right_path1
 * (u8 or u16, per node): a branch's children, ids within its tree and later than the branch; a
 * leaf's path length (depth + 1) and its training sample count n.
 * Each tree adds path + c(n) - 1, c(n) = 2 (ln(n - 1) + gamma) - 2 (n - 1) / n for n > 2, 1 for
 * n = 2, 0 below: the average path length of an unsuccessful search among n samples. The score is
 * -2^(-sum / global_average_path_length) + score_threshold (out[1]), the label 1 for a score at or
 * above 0, -1 below (out[0]). The walk of a tree is bounded by its node count. Float32 throughout,
 * in the order the exported graph computes it. */
#include <math.h>

#include "ai_internal.h"

enum { IF_NB_NODES = 0, IF_MODE, IF_FEATURE, IF_THRESHOLD, IF_LEFT, IF_RIGHT, IF_WEIGHTS };

static int if_index_table(const ai_tensor* t) {
    const ai_u32 f = t->format & LISIDUL_FORMAT_MASK;
    return f == LISIDUL_FORMAT_U8 || f == LISIDUL_FORMAT_U16;
}

static ai_u32 if_index(const ai_tensor* t, ai_size i) {
    if ((t->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_U8) return ((const ai_u8*)t->data)[i];
    return ((const ai_u16*)t->data)[i];
}

/* c(n) as the exported graph computes it in float32. */
static ai_float if_average_path(ai_float n) {
    const ai_float gamma = 0.5772156649015329f;
    ai_float a, b;
    if (n == 2.0f) return 1.0f;
    if (!(n > 2.0f)) return 0.0f;
    a = ((n - 1.0f) / n) * -2.0f;
    b = (ai_logf(n - 1.0f) + gamma) * 2.0f;
    return a + b;
}

/* The summed path lengths of one sample; 0 when the tables do not hold together. */
static int if_paths(ai_layer* layer, const ai_float* x, ai_size n_features, ai_float* sum) {
    ai_tensor* const* w = layer->weights;
    const ai_size n_trees = rt_count(w[IF_NB_NODES]), n_nodes = rt_count(w[IF_FEATURE]);
    const ai_u16* nb = (const ai_u16*)w[IF_NB_NODES]->data;
    const ai_u8* mode = (const ai_u8*)w[IF_MODE]->data;
    const ai_u8* feature = (const ai_u8*)w[IF_FEATURE]->data;
    const ai_float* threshold = (const ai_float*)w[IF_THRESHOLD]->data;
    ai_size t, base = 0;
    ai_float total = 0.0f;
    if (rt_count(w[IF_MODE]) != n_trees || rt_count(w[IF_THRESHOLD]) != n_nodes || rt_count(w[IF_LEFT]) != n_nodes ||
        rt_count(w[IF_RIGHT]) != n_nodes)
        return 0;
    for (t = 0; t < n_trees; ++t) {
        const ai_size nn = nb[t];
        ai_size node = 0, steps = 0;
        ai_float path;
        if (nn == 0 || base + nn > n_nodes || mode[t] != 1) return 0;
        for (;;) {
            const ai_size at = base + node;
            ai_u32 next;
            if (feature[at] == 255) break;
            if (feature[at] >= n_features || ++steps > nn) return 0;
            next = x[feature[at]] <= threshold[at] ? if_index(w[IF_LEFT], at) : if_index(w[IF_RIGHT], at);
            if (next <= node || next >= nn) return 0;
            node = next;
        }
        path = (ai_float)if_index(w[IF_LEFT], base + node) + if_average_path((ai_float)if_index(w[IF_RIGHT], base + node));
        total += path - 1.0f;
        base += nn;
    }
    *sum = total;
    return base == n_nodes;
}

void forward_i_forest(ai_layer* layer) {
    const ai_layer_i_forest* l = (const ai_layer_i_forest*)layer;
    const ai_tensor *in, *label, *score;
    ai_size n_features, batches, b;
    int i;
    if (!rt_layer_ok(layer, 1, 2, IF_WEIGHTS)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (i = 0; i < IF_WEIGHTS; ++i) {
        const ai_u32 f = layer->weights[i]->format & LISIDUL_FORMAT_MASK;
        const int ok = i == IF_NB_NODES ? f == LISIDUL_FORMAT_U16
                       : i == IF_MODE || i == IF_FEATURE ? f == LISIDUL_FORMAT_U8
                       : i == IF_THRESHOLD ? f == LISIDUL_FORMAT_FLOAT
                                           : if_index_table(layer->weights[i]);
        if (!ok) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    }
    in = layer->in[0];
    label = layer->out[0];
    score = layer->out[1];
    batches = rt_dim1(in->n);
    n_features = rt_count(in) / batches;
    if ((in->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
        (label->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
        (score->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT || rt_count(label) != batches ||
        rt_count(score) != batches || !(l->global_average_path_length > 0.0f)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (b = 0; b < batches; ++b) {
        ai_float sum, s;
        if (!if_paths(layer, (const ai_float*)in->data + b * n_features, n_features, &sum)) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        s = -ai_powf(2.0f, -(sum / l->global_average_path_length)) + l->score_threshold;
        ((ai_float*)score->data)[b] = s;
        ((ai_float*)label->data)[b] = s < 0.0f ? -1.0f : 1.0f;
    }
}
