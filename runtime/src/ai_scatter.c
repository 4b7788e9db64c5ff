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
/* The second argument is the type the arithmetic runs in. For int8, 100 + 100 is computed as 200
   and stored as -56. Unsigned types widen to unsigned: 65535 * 65535 = 4294836225 fits in ai_u32
   but would overflow ai_i32. */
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
            /* The comparison stays signed, unlike the sums and products above: cast to unsigned,
               -1 would compare greater than 1. */
            case AI_SCATTER_MAX: o[i] = o[i] > u[i] ? o[i] : u[i]; break;
            default: o[i] = o[i] < u[i] ? o[i] : u[i]; break;
        }
    }
}

/* n counts elements, not bytes, and out is both the left operand and the destination. */
typedef void (*sc_combine_func)(void* out, const void* upd, ai_size n, ai_i32 op);

/* NULL means the format has no combiner. Both forward functions reject that only when a reduction
   is asked for, so a plain overwrite still works on formats absent from this list. */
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
    /* The tests run left to right, so the layer is known to be non-null and to have passed
       rt_layer_ok before its output or l->dims is read. */
    if (!layer || (n_in != 2 && n_in != 3) || !rt_layer_ok(layer, n_in, 1, 0) || !layer->out[0]->data || !l->dims ||
        !l->dims->data || l->dims->size == 0 || l->reduction < AI_SCATTER_NONE || l->reduction > AI_SCATTER_MIN) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    if (n_in == 3) data = layer->in[0];
    /* Counting from the end serves both forms: indices and updates are the last two inputs, and a
       leading data tensor exists only when there are three. */
    idx = layer->in[n_in - 2];
    upd = layer->in[n_in - 1];
    out = layer->out[0];
    es = rt_elem_size(out);
    dims = (const ai_i32*)l->dims->data;
    rank = l->dims->size;
    count = rt_index_count(idx);
    if (l->reduction != AI_SCATTER_NONE) combine = sc_combiner(out->format);
    /* depth is tested for being at least 1 before it is cast to unsigned or used as a divisor.
       Updates and indices may not share the output's buffer, because the output is filled before
       they are read; data may share it. */
    if (!idx->data || !upd->data || (data && !data->data) || l->depth < 1 || (ai_size)l->depth > rank ||
        count == 0 || count % (ai_size)l->depth != 0 || rt_elem_size(upd) != es ||
        (data && rt_elem_size(data) != es) || (l->reduction != AI_SCATTER_NONE && !combine) || upd->data == out->data ||
        idx->data == out->data) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    depth = (ai_size)l->depth;
    /* Each tuple holds depth coordinates, so 6 index values at depth 2 make 3 tuples. */
    tuples = count / depth;
    /* rt_nd_extent must succeed first, since it fills total and block for the size checks after
       it. With dims {4, 3} and depth 1, a block is 3 elements and the total is 12; for float and 2
       tuples, the output must be exactly 48 bytes and the updates 24. The coordinates are checked
       last, still ahead of any write. */
    if (!rt_nd_extent(dims, rank, depth, &total, &block) || out->byte_size != total * es ||
        (data && data->byte_size != total * es) || upd->byte_size != tuples * block * es ||
        !rt_nd_indices_ok(idx, count, dims, depth, l->negative_from_end)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    /* Without a data input the updates land on zeros, so a reduction combines with 0. When data
       already is the output buffer, its contents are in place and no copy is needed. */
    if (!data)
        memset(out->data, 0, total * es);
    else if (data->data != out->data)
        memmove(out->data, data->data, total * es);
    /* Tuples are applied in order. If two name the same block, the later one overwrites the
       earlier, or both accumulate when there is a combiner. */
    for (t = 0; t < tuples; ++t) {
        /* The tuple's offset counts blocks, hence the scaling by block and then by element size.
           With dims {4, 3} and depth 1, coordinate 2 starts at element 6. */
        ai_u8* dst = (ai_u8*)out->data + rt_nd_offset(idx, t, dims, depth, l->negative_from_end) * block * es;
        const ai_u8* src = (const ai_u8*)upd->data + t * block * es;
        if (combine)
            combine(dst, src, block, l->reduction);
        else
            memcpy(dst, src, block * es);
    }
}

/* Bounds the stack arrays in forward_scatter_elements, which refuses a larger rank before using
   them. */
#define SE_MAX_RANK (8)

/* The element steps `steps` (s32, rank of them) of a tensor of `count` elements walked over
 * `idims`: each positive, and the last element reached inside the tensor. */
static int se_steps_ok(const ai_array* steps, const ai_i32* idims, ai_size rank, ai_size count) {
    const ai_i32* s;
    ai_size j, last = 0;
    if (!steps || !steps->data || steps->size != rank) return 0;
    s = (const ai_i32*)steps->data;
    for (j = 0; j < rank; ++j) {
        if (s[j] < 1) return 0;
        /* Steps are positive, so the last coordinate has the largest offset and one comparison
           covers the whole walk. For idims {2, 3}, steps {3, 1} give 1*3 + 2*1 = 5, which is
           inside 6 elements; steps {1, 2} also reach 5, walking the same buffer in transposed
           order. Each idims[j] must be at least 1 here. */
        last += (ai_size)(idims[j] - 1) * (ai_size)s[j];
    }
    return last < count;
}

/* ScatterElements: the data copied to the output, then each update combined into the element at
 * its own coordinates with its index on the axis. Every index is checked before the output is
 * touched; one outside the axis sets status BAD_PARAMS and writes nothing. */
void forward_scatter_elements(ai_layer* layer) {
    const ai_layer_scatter_elements* l = (const ai_layer_scatter_elements*)layer;
    const ai_tensor *data, *idx, *upd, *out;
    const ai_i32 *dims, *idims, *ist, *ust;
    sc_combine_func combine = NULL;
    ai_size es, rank, total = 1, count = 1, k, j;
    ai_size stride[SE_MAX_RANK], pos[SE_MAX_RANK];
    if (!rt_layer_ok(layer, 3, 1, 0) || !layer->in[0]->data || !layer->in[1]->data || !layer->in[2]->data ||
        !layer->out[0]->data || !l->dims || !l->idims || !l->dims->data || !l->idims->data || l->dims->size == 0 ||
        l->dims->size > SE_MAX_RANK || l->idims->size != l->dims->size || l->reduction < AI_SCATTER_NONE ||
        l->reduction > AI_SCATTER_MIN) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    data = layer->in[0];
    idx = layer->in[1];
    upd = layer->in[2];
    out = layer->out[0];
    es = rt_elem_size(out);
    dims = (const ai_i32*)l->dims->data;
    idims = (const ai_i32*)l->idims->data;
    rank = l->dims->size;
    if (l->reduction != AI_SCATTER_NONE) combine = sc_combiner(out->format);
    /* The axis is confirmed to be below rank here because dims[l->axis] is read later. */
    if (l->axis < 0 || (ai_size)l->axis >= rank || rt_elem_size(data) != es || rt_elem_size(upd) != es ||
        (l->reduction != AI_SCATTER_NONE && !combine) || upd->data == out->data || idx->data == out->data) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    /* Supplies the output strides and both element counts, so it has to run before the size and
       step checks that use them. */
    if (!rt_elements_walk(dims, idims, rank, l->axis, stride, &total, &count)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    if (rt_index_count(idx) != count || data->byte_size != total * es || out->byte_size != total * es ||
        upd->byte_size != count * es || !se_steps_ok(l->istrides, idims, rank, count) ||
        !se_steps_ok(l->ustrides, idims, rank, count)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    ist = (const ai_i32*)l->istrides->data;
    ust = (const ai_i32*)l->ustrides->data;
    /* This pass goes through the indices in storage order, as the bound is the same for every one
       of them. The step check keeps at_i below count, so the write loop reads only values verified
       here. */
    for (k = 0; k < count; ++k)
        if (rt_index_place(rt_index_at(idx, k), dims[l->axis], l->negative_from_end) < 0) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    if (data->data != out->data) memmove(out->data, data->data, total * es);
    for (j = 0; j < rank; ++j) pos[j] = 0;
    for (k = 0; k < count; ++k) {
        /* The indices and updates have separate steps, so one coordinate can sit at different
           positions in the two buffers. */
        ai_size dst = 0, at_i = 0, at_u = 0;
        for (j = 0; j < rank; ++j) {
            at_i += pos[j] * (ai_size)ist[j];
            at_u += pos[j] * (ai_size)ust[j];
        }
        for (j = 0; j < rank; ++j) {
            /* Only the axis coordinate is replaced by the stored index. With dims {3, 4}, strides
               {4, 1} and axis 0, coordinates (0, 2) holding index 1 write to element 1*4 + 2 = 6. */
            const ai_size at = (ai_i32)j == l->axis
                                   ? (ai_size)rt_index_place(rt_index_at(idx, at_i), dims[j], l->negative_from_end)
                                   : pos[j];
            dst += at * stride[j];
        }
        /* Updates that hit the same element are applied in walk order: they accumulate through the
           combiner, otherwise the last one stays. */
        if (combine)
            combine((ai_u8*)out->data + dst * es, (const ai_u8*)upd->data + at_u * es, 1, l->reduction);
        else
            memcpy((ai_u8*)out->data + dst * es, (const ai_u8*)upd->data + at_u * es, es);
        /* The next coordinates of the indices, innermost fastest. */
        for (j = rank; j-- > 0;) {
            /* Works like an odometer: with idims {2, 3}, (0, 2) rolls its last digit to 0 and
               carries to give (1, 0). After the final element every digit returns to 0, and k ends
               the loop. */
            if (++pos[j] < (ai_size)idims[j]) break;
            pos[j] = 0;
        }
    }
}
