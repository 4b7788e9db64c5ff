/* TfIdfVectorizer: the counts of listed n-grams of integer tokens in each row, weighted.
 *
 * The input is walked flat, rows of row_size tokens (s32 or s64) one after another; each output
 * row holds output_size floats. The listed n-grams (pool, lengths, outputs: their tokens one
 * after another, their lengths, the output position of each) are matched at every start of the
 * row and every skip distance 1 to max_skip + 1: an n-gram of length k at start s and distance d
 * reads tokens s, s + d, ..., s + (k - 1) d. Unigrams have no distance and are counted once a
 * position. Mode 0 (TF) writes the counts, 1 (IDF) the weight of each output position found, 2
 * (TFIDF) the weight summed once a hit. A description that does not fit is refused (status
 * BAD_PARAMS) before any value is written. */
#include "ai_internal.h"

/* Whether gram g (its tokens from p) stands at tokens x[s], x[s + d], ... */
static int tfidf_matches(const ai_tensor* x, ai_size s, ai_size d, const ai_i32* p, ai_size k) {
    ai_size j;
    for (j = 0; j < k; ++j)
        if (rt_index_at(x, s + j * d) != (ai_i64)p[j]) return 0;
    return 1;
}

void forward_tfidf_vectorizer(ai_layer* layer) {
    const ai_layer_tfidf_vectorizer* l = (const ai_layer_tfidf_vectorizer*)layer;
    const ai_tensor *x, *y;
    const ai_i32 *pool, *lengths, *outputs;
    const ai_float *w, *hit;
    ai_float* out;
    ai_size grams, tokens = 0, rows, r, g, s, d, at, first;
    if (!rt_layer_ok(layer, 1, 1, 0) || !layer->in[0]->data || !layer->out[0]->data || !l->pool || !l->lengths ||
        !l->outputs || !l->position_weights || !l->pool->data || !l->lengths->data || !l->outputs->data ||
        !l->position_weights->data || l->row_size < 1 || l->output_size < 1 || l->min_gram < 1 || l->max_gram < l->min_gram || l->mode > 2 ||
        l->lengths->size != l->outputs->size || l->position_weights->size != l->output_size ||
        rt_elem_size(layer->out[0]) != sizeof(ai_float)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    x = layer->in[0];
    y = layer->out[0];
    pool = (const ai_i32*)l->pool->data;
    lengths = (const ai_i32*)l->lengths->data;
    outputs = (const ai_i32*)l->outputs->data;
    w = (const ai_float*)l->position_weights->data;
    grams = l->lengths->size;
    for (g = 0; g < grams; ++g) {
        if (lengths[g] < (ai_i32)l->min_gram || lengths[g] > (ai_i32)l->max_gram || outputs[g] < 0 ||
            outputs[g] >= (ai_i32)l->output_size) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        tokens += (ai_size)lengths[g];
    }
    rows = rt_index_count(x) / l->row_size;
    if (tokens != l->pool->size || rows < 1 || rt_index_count(x) != rows * l->row_size ||
        y->byte_size != rows * l->output_size * sizeof(ai_float)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    out = (ai_float*)y->data;
    /* TFIDF adds the weight at each hit (as the reference sums it), TF and IDF count. */
    hit = l->mode == 2 ? w : NULL;
    /* Unigrams are counted once a position, the longer n-grams once a position and distance. */
    first = l->min_gram < 2 ? 2 : l->min_gram;
    for (r = 0; r < rows; ++r) {
        ai_float* row = out + r * l->output_size;
        const ai_size base = r * l->row_size;
        for (at = 0; at < l->output_size; ++at) row[at] = 0.0f;
        for (s = 0; s < l->row_size; ++s) {
            const ai_i32* p = pool;
            for (g = 0; g < grams; p += lengths[g], ++g)
                if (lengths[g] == 1 && tfidf_matches(x, base + s, 1, p, 1))
                    row[outputs[g]] += hit ? hit[outputs[g]] : 1.0f;
        }
        if (first > l->max_gram) continue;
        for (d = 1; d <= (ai_size)l->max_skip + 1; ++d)
            for (s = 0; s + d * (first - 1) < l->row_size; ++s) {
                const ai_i32* p = pool;
                for (g = 0; g < grams; p += lengths[g], ++g) {
                    const ai_size k = (ai_size)lengths[g];
                    if (k >= first && s + d * (k - 1) < l->row_size && tfidf_matches(x, base + s, d, p, k))
                        row[outputs[g]] += hit ? hit[outputs[g]] : 1.0f;
                }
            }
        if (l->mode == 1)
            for (at = 0; at < l->output_size; ++at) row[at] = row[at] > 0.0f ? w[at] : 0.0f;
    }
}
