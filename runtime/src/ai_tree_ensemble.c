/* Tree ensembles (regressor and classifier) over a float sample, and the post transforms their
 * scores go through.
 *
 * A layer's trees are flat tables, the nodes of all trees one after another (weights, in order):
 *   0 base_values (float, one per target), 1 branch_mode (u8, per tree; 1: "x <= threshold" takes
 *   the true branch), 2 nb_node_by_estimator, 3 nb_target_by_estimator (u16, per tree),
 *   4 nodes_falsenodeids, 5 nodes_featureids (u8), 6 nodes_truenodeids, 7 nodes_values (float),
 *   8 target_ids, 9 target_nodeids, 10 target_weights (float, or u8 codes standing for
 *   offset + code * scale); a classifier has 11 class_labels (float). The id tables are u8 or u16.
 * Node ids count from 0 within their tree; a branch's children are later nodes of its tree, so a
 * node whose two children are 0 is a leaf. The walk of a tree is bounded by its node count and
 * every index is checked against its table: a table that breaks these rules sets BAD_PARAMS.
 * The leaf weights reached are summed per target; a target no reached leaf feeds stays 0 (the
 * regressor adds its base value only to a fed target). */
#include <float.h>
#include <math.h>
#include <string.h>

#include "ai_internal.h"

enum { W_BASE = 0, W_MODE, W_NB_NODE, W_NB_TARGET, W_FALSE, W_FEATURE, W_TRUE, W_VALUES, W_TID, W_TNODE, W_TWEIGHT,
       W_LABELS, TREE_WEIGHTS = W_TWEIGHT + 1 };

static ai_u32 te_index(const ai_tensor* t, ai_size i) {
    if ((t->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_U8) return ((const ai_u8*)t->data)[i];
    return ((const ai_u16*)t->data)[i];
}

static int te_index_table(const ai_tensor* t) {
    const ai_u32 f = t->format & LISIDUL_FORMAT_MASK;
    return f == LISIDUL_FORMAT_U8 || f == LISIDUL_FORMAT_U16;
}

/* The scores of one sample: scores[target] summed over the leaves reached, fed[target] set for a
 * target some reached leaf feeds. 0 when the tables do not hold together. */
static int te_walk(ai_layer* layer, const ai_float* x, ai_size n_features, ai_float* scores, ai_u8* fed,
                   ai_size n_targets, ai_float values_offset, ai_float values_scale, ai_float weights_offset,
                   ai_float weights_scale) {
    ai_tensor* const* w = layer->weights;
    const ai_size n_trees = rt_count(w[W_NB_NODE]);
    const ai_size n_nodes = rt_count(w[W_TRUE]);
    const ai_size n_entries = rt_count(w[W_TID]);
    const int weights_u8 = (w[W_TWEIGHT]->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_U8;
    const ai_u16* nb_node = (const ai_u16*)w[W_NB_NODE]->data;
    const ai_u16* nb_target = (const ai_u16*)w[W_NB_TARGET]->data;
    const ai_u8* mode = (const ai_u8*)w[W_MODE]->data;
    const ai_u8* feature = (const ai_u8*)w[W_FEATURE]->data;
    const ai_float* threshold = (const ai_float*)w[W_VALUES]->data;
    ai_size t, node_base = 0, entry_base = 0, k;
    if (rt_count(w[W_NB_TARGET]) != n_trees || rt_count(w[W_MODE]) != n_trees || rt_count(w[W_FALSE]) != n_nodes ||
        rt_count(w[W_FEATURE]) != n_nodes || rt_count(w[W_VALUES]) != n_nodes || rt_count(w[W_TNODE]) != n_entries ||
        rt_count(w[W_TWEIGHT]) != n_entries)
        return 0;
    for (k = 0; k < n_targets; ++k) {
        scores[k] = 0.0f;
        fed[k] = 0;
    }
    for (t = 0; t < n_trees; ++t) {
        const ai_size nn = nb_node[t], nt = nb_target[t];
        ai_size node = 0, steps = 0;
        if (nn == 0 || node_base + nn > n_nodes || entry_base + nt > n_entries || mode[t] != 1) return 0;
        for (;;) {
            const ai_size at = node_base + node;
            const ai_u32 yes = te_index(w[W_TRUE], at), no = te_index(w[W_FALSE], at);
            ai_u32 next;
            ai_float v, th;
            if (yes == 0 && no == 0) break;
            if (feature[at] >= n_features || ++steps > nn) return 0;
            v = x[feature[at]];
            th = threshold[at] * values_scale + values_offset;
            next = v <= th ? yes : no;
            if (next <= node || next >= nn) return 0;
            node = next;
        }
        for (k = entry_base; k < entry_base + nt; ++k) {
            ai_u32 id;
            if (te_index(w[W_TNODE], k) != node) continue;
            id = te_index(w[W_TID], k);
            if (id >= n_targets) return 0;
            scores[id] += weights_u8 ? weights_offset + (ai_float)((const ai_u8*)w[W_TWEIGHT]->data)[k] * weights_scale
                                     : ((const ai_float*)w[W_TWEIGHT]->data)[k];
            fed[id] = 1;
        }
        node_base += nn;
        entry_base += nt;
    }
    return node_base == n_nodes && entry_base == n_entries;
}

static int te_tables_ok(ai_layer* layer, int n_out, int n_weights) {
    int i;
    if (!rt_layer_ok(layer, 1, n_out, n_weights) || !layer->scratch || layer->n_scratch < 1 || !layer->scratch[0] ||
        !layer->scratch[0]->data)
        return 0;
    for (i = 0; i < n_weights; ++i) {
        const ai_u32 f = layer->weights[i]->format & LISIDUL_FORMAT_MASK;
        if ((i == W_NB_NODE || i == W_NB_TARGET) && f != LISIDUL_FORMAT_U16) return 0;
        if ((i == W_MODE || i == W_FEATURE) && f != LISIDUL_FORMAT_U8) return 0;
        if ((i == W_FALSE || i == W_TRUE || i == W_TID || i == W_TNODE) && !te_index_table(layer->weights[i])) return 0;
        if ((i == W_BASE || i == W_VALUES || i == W_LABELS) && f != LISIDUL_FORMAT_FLOAT) return 0;
        if (i == W_TWEIGHT && f != LISIDUL_FORMAT_FLOAT && f != LISIDUL_FORMAT_U8) return 0;
    }
    return (layer->in[0]->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_FLOAT;
}

void forward_tree_ensemble_regressor(ai_layer* layer) {
    const ai_layer_tree_ensemble_regressor* l = (const ai_layer_tree_ensemble_regressor*)layer;
    const ai_tensor *in, *out;
    ai_size n_features, n_targets, b, k, batches;
    ai_u8* fed;
    if (!te_tables_ok(layer, 1, TREE_WEIGHTS)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    batches = rt_dim1(in->n);
    n_features = rt_count(in) / batches;
    n_targets = rt_count(out) / batches;
    fed = (ai_u8*)layer->scratch[0]->data;
    if ((out->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT || rt_dim1(out->n) != batches ||
        rt_count(layer->weights[W_BASE]) != n_targets || rt_count(layer->scratch[0]) < n_targets) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (b = 0; b < batches; ++b) {
        const ai_float* x = (const ai_float*)in->data + b * n_features;
        ai_float* y = (ai_float*)out->data + b * n_targets;
        const ai_float* base = (const ai_float*)layer->weights[W_BASE]->data;
        if (!te_walk(layer, x, n_features, y, fed, n_targets, l->nodes_values_offset, l->nodes_values_scale,
                     l->target_weights_offset, l->target_weights_scale)) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        for (k = 0; k < n_targets; ++k)
            if (fed[k]) y[k] += base[k];
        if (l->nl_func) ((ai_nl_array_func)l->nl_func)(y, y, n_targets, NULL, out, out);
    }
}

/* The inverse error function by Winitzki's closed form (a = 0.147) with pi to float precision, as
 * ONNX Runtime computes it. */
static ai_float te_erfinv(ai_float x) {
    const ai_float sgn = x < 0 ? -1.0f : 1.0f;
    ai_float lg, v, v2, v3;
    x = (1.0f - x) * (1.0f + x);
    lg = ai_logf(x);
    v = 2.0f / (3.14159265f * 0.147f) + 0.5f * lg;
    v2 = 1.0f / 0.147f * lg;
    v3 = -v + sqrtf(v * v - v2);
    return sgn * sqrtf(v3);
}

static ai_float te_probit(ai_float v) { return 1.41421356f * te_erfinv(v * 2.0f - 1.0f); }

void nl_func_logistic_array_f32(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                                const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    ai_size i;
    (void)params, (void)fmt_in, (void)fmt_out;
    for (i = 0; i < size; ++i) o[i] = rt_logistic(x[i]);
}

void nl_func_probit_f32(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                        const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    ai_size i;
    (void)params, (void)fmt_in, (void)fmt_out;
    for (i = 0; i < size; ++i) o[i] = te_probit(x[i]);
}

/* Softmax over the `size` values (one sample's channels). */
void nl_func_sm_channel_f32(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                            const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    ai_float top = -FLT_MAX, sum = 0.0f;
    ai_size i;
    (void)params, (void)fmt_in, (void)fmt_out;
    for (i = 0; i < size; ++i)
        if (x[i] > top) top = x[i];
    for (i = 0; i < size; ++i) {
        o[i] = ai_expf_acc(x[i] - top);
        sum += o[i];
    }
    for (i = 0; i < size; ++i) o[i] /= sum;
}

/* Softmax over the non-zero values; a zero (within 1e-7) stays 0. */
void nl_func_sm_zero_channel_f32(ai_handle out, ai_handle_const in, ai_size size, const ai_array* params,
                                 const ai_tensor* fmt_in, const ai_tensor* fmt_out) {
    ai_float* o = (ai_float*)out;
    const ai_float* x = (const ai_float*)in;
    ai_float top = -FLT_MAX, sum = 0.0f, neg_top;
    ai_size i;
    (void)params, (void)fmt_in, (void)fmt_out;
    for (i = 0; i < size; ++i)
        if (x[i] > top) top = x[i];
    neg_top = ai_expf_acc(-top);
    for (i = 0; i < size; ++i) {
        if (x[i] > 0.0000001f || x[i] < -0.0000001f) {
            o[i] = ai_expf_acc(x[i] - top);
            sum += o[i];
        } else {
            o[i] = x[i] * neg_top;
        }
    }
    for (i = 0; i < size; ++i) o[i] /= sum;
}

/* The post transform codes of a classifier. */
enum { TE_NONE = 0, TE_LOGISTIC, TE_SOFTMAX, TE_SOFTMAX_ZERO, TE_PROBIT };

/* Two classes: the scores, the label and the probabilities as the reference writes them (a
 * second class without weights of its own is written from the first one's score). */
static ai_float te_binary(const ai_layer_tree_ensemble_classifier* l, ai_float* s, const ai_u8* fed,
                          const ai_float* base, const ai_float* labels, ai_float* p) {
    int n_scores = 2, extra = -1, h1 = fed[1];
    ai_float label, pos;
    const int h0 = fed[0];
    if (l->n_base_values == 2) {
        if (h1) {
            s[1] = base[1] + s[0];
            s[0] = -s[1];
        } else {
            s[1] += base[1];
            s[0] += base[0];
        }
    } else if (l->n_base_values == 1) {
        s[0] += base[0];
        if (!h1) n_scores = 1;
    } else {
        extra = 3;
        if (!h1) n_scores = 1;
    }
    pos = (n_scores == 2 && h1) ? s[1] : (h0 ? s[0] : 0.0f);
    if (l->binary_case) {
        if (l->all_weights_are_positive) {
            extra = pos > 0.5f ? 0 : 1;
            label = pos > 0.5f ? labels[1] : labels[0];
        } else {
            extra = pos > 0.0f ? 2 : 3;
            label = pos > 0.0f ? labels[1] : labels[0];
        }
    } else {
        label = pos > 0.0f ? 1.0f : 0.0f;
    }
    if (n_scores == 2) {
        p[0] = s[0];
        p[1] = s[1];
        if (l->nl_func) ((ai_nl_array_func)l->nl_func)(p, p, 2, NULL, NULL, NULL);
    } else if (l->post_transform == TE_PROBIT) {
        p[0] = te_probit(s[0]);
        p[1] = 0.0f;
    } else if (extra == 0 || extra == 1) {
        p[1] = s[0];
        p[0] = 1.0f - s[0];
    } else if (l->post_transform == TE_LOGISTIC) {
        p[1] = rt_logistic(s[0]);
        p[0] = rt_logistic(-s[0]);
    } else {
        p[1] = s[0];
        p[0] = -s[0];
    }
    return label;
}

void forward_tree_ensemble_classifier(ai_layer* layer) {
    const ai_layer_tree_ensemble_classifier* l = (const ai_layer_tree_ensemble_classifier*)layer;
    const ai_tensor *in, *label_out, *prob_out;
    ai_size n_features, n_classes, b, k, batches;
    ai_u8* fed;
    if (!te_tables_ok(layer, 2, W_LABELS + 1)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    label_out = layer->out[0];
    prob_out = layer->out[1];
    batches = rt_dim1(in->n);
    n_features = rt_count(in) / batches;
    n_classes = rt_count(prob_out) / batches;
    fed = (ai_u8*)layer->scratch[0]->data;
    if ((label_out->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
        (prob_out->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT || rt_count(label_out) != batches ||
        n_classes < 2 || rt_count(layer->weights[W_BASE]) != n_classes ||
        rt_count(layer->weights[W_LABELS]) != n_classes || rt_count(layer->scratch[0]) < n_classes ||
        l->n_base_values < 0 || (ai_size)l->n_base_values > n_classes) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (b = 0; b < batches; ++b) {
        const ai_float* x = (const ai_float*)in->data + b * n_features;
        ai_float* p = (ai_float*)prob_out->data + b * n_classes;
        const ai_float* base = (const ai_float*)layer->weights[W_BASE]->data;
        const ai_float* labels = (const ai_float*)layer->weights[W_LABELS]->data;
        if (!te_walk(layer, x, n_features, p, fed, n_classes, l->nodes_values_offset, l->nodes_values_scale,
                     l->target_weights_offset, l->target_weights_scale)) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        if (n_classes == 2) {
            ai_float s[2];
            s[0] = p[0];
            s[1] = p[1];
            ((ai_float*)label_out->data)[b] = te_binary(l, s, fed, base, labels, p);
        } else {
            /* A base value counts as a score: such a class takes part in the choice. */
            ai_size best = n_classes;
            for (k = 0; k < (ai_size)l->n_base_values; ++k) {
                p[k] = fed[k] ? p[k] + base[k] : base[k];
                fed[k] = 1;
            }
            for (k = 0; k < n_classes; ++k)
                if (fed[k] && (best == n_classes || p[k] > p[best])) best = k;
            ((ai_float*)label_out->data)[b] = best < n_classes ? labels[best] : 0.0f;
            if (l->nl_func) ((ai_nl_array_func)l->nl_func)(p, p, n_classes, NULL, prob_out, prob_out);
        }
    }
}
