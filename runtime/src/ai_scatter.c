/* ScatterND: the data copied to the output, then each block of updates written into (or
 * combined with) the block its coordinate tuple names. Every coordinate is checked before the
 * output is touched; one outside its dimension sets status BAD_PARAMS and writes nothing. */
#include <string.h>

#include "ai_index_nd.h"

/* One element combined: o = o (op) u. Integers wrap to their width as the framework's reference
 * arithmetic on the element type does. */
#define SC_COMBINE(T, WIDE)                                                   \
    static void sc_combine_##T(void* out, const void* upd, ai_size n, ai_i32 op) { \
        T* o = (T*)out;                                                       \
        const T* u = (const T*)upd;                                           \
        ai_size i;                                                            \
        for (i = 0; i < n; ++i) {                                             \
            const WIDE a = (WIDE)o[i], b = (WIDE)u[i];                        \
            switch (op) {                                                     \
                case AI_SCATTER_ADD: o[i] = (T)(a + b); break;                \
                case AI_SCATTER_MUL: o[i] = (T)(a * b); break;                \
                case AI_SCATTER_MAX: o[i] = a > b ? o[i] : u[i]; break;       \
                default: o[i] = a < b ? o[i] : u[i]; break;                   \
            }                                                                 \
        }                                                                     \
    }
SC_COMBINE(ai_float, ai_float)
SC_COMBINE(ai_i8, ai_i32)
SC_COMBINE(ai_u8, ai_u32)
SC_COMBINE(ai_i16, ai_i32)
SC_COMBINE(ai_u16, ai_u32)
/* int32 sums and products wrap modulo 2^32 (computed unsigned: no signed overflow). */
static void sc_combine_ai_i32(void* out, const void* upd, ai_size n, ai_i32 op) {
    ai_i32* o = (ai_i32*)out;
    const ai_i32* u = (const ai_i32*)upd;
    ai_size i;
    for (i = 0; i < n; ++i) {
        switch (op) {
            case AI_SCATTER_ADD: o[i] = (ai_i32)((ai_u32)o[i] + (ai_u32)u[i]); break;
            case AI_SCATTER_MUL: o[i] = (ai_i32)((ai_u32)o[i] * (ai_u32)u[i]); break;
            case AI_SCATTER_MAX: o[i] = o[i] > u[i] ? o[i] : u[i]; break;
            default: o[i] = o[i] < u[i] ? o[i] : u[i]; break;
        }
    }
}

typedef void (*sc_combine_func)(void* out, const void* upd, ai_size n, ai_i32 op);

static sc_combine_func sc_combiner(ai_u32 format) {
    switch (format & LISIDUL_FORMAT_MASK) {
        case LISIDUL_FORMAT_FLOAT: return sc_combine_ai_float;
        case LISIDUL_FORMAT_S8: return sc_combine_ai_i8;
        case LISIDUL_FORMAT_U8: return sc_combine_ai_u8;
        case LISIDUL_FORMAT_S16: return sc_combine_ai_i16;
        case LISIDUL_FORMAT_U16: return sc_combine_ai_u16;
        case LISIDUL_FORMAT_S32: return sc_combine_ai_i32;
        default: return NULL;
    }
}

void forward_scatter_nd(ai_layer* layer) {
    const ai_layer_scatter_nd* l = (const ai_layer_scatter_nd*)layer;
    const ai_tensor *data = NULL, *idx, *upd, *out;
    const ai_i32* dims;
    sc_combine_func combine = NULL;
    ai_size es, rank, depth, block, total, count, tuples, t;
    const int n_in = layer ? layer->n_in : 0;
    if (!layer || (n_in != 2 && n_in != 3) || !rt_layer_ok(layer, n_in, 1, 0) || !layer->out[0]->data || !l->dims ||
        !l->dims->data || l->dims->size == 0 || l->reduction < AI_SCATTER_NONE || l->reduction > AI_SCATTER_MIN) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    if (n_in == 3) data = layer->in[0];
    idx = layer->in[n_in - 2];
    upd = layer->in[n_in - 1];
    out = layer->out[0];
    es = rt_elem_size(out);
    dims = (const ai_i32*)l->dims->data;
    rank = l->dims->size;
    count = rt_index_count(idx);
    if (l->reduction != AI_SCATTER_NONE) combine = sc_combiner(out->format);
    if (!idx->data || !upd->data || (data && !data->data) || l->depth < 1 || (ai_size)l->depth > rank ||
        count == 0 || count % (ai_size)l->depth != 0 || rt_elem_size(upd) != es ||
        (data && rt_elem_size(data) != es) || (l->reduction != AI_SCATTER_NONE && !combine) || upd->data == out->data ||
        idx->data == out->data) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    depth = (ai_size)l->depth;
    tuples = count / depth;
    if (!rt_nd_extent(dims, rank, depth, &total, &block) || out->byte_size != total * es ||
        (data && data->byte_size != total * es) || upd->byte_size != tuples * block * es ||
        !rt_nd_indices_ok(idx, count, dims, depth, l->negative_from_end)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    if (!data)
        memset(out->data, 0, total * es);
    else if (data->data != out->data)
        memmove(out->data, data->data, total * es);
    for (t = 0; t < tuples; ++t) {
        ai_u8* dst = (ai_u8*)out->data + rt_nd_offset(idx, t, dims, depth, l->negative_from_end) * block * es;
        const ai_u8* src = (const ai_u8*)upd->data + t * block * es;
        if (combine)
            combine(dst, src, block, l->reduction);
        else
            memcpy(dst, src, block * es);
    }
}
