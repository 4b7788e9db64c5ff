/* Gathers: elements of a data tensor copied, as bytes, from the positions an indices tensor names.
 * All indices are checked before the first byte is written, so a bad index (which may come from a
 * network input) leaves the output untouched and the network reports the layer's error. */
#include <string.h>

#include "ai_index_nd.h"

/* Copies raw bytes picked by an index tensor, in three forms: slices along one axis, blocks named
   by index tuples, and single elements whose other coordinates come from their own position in the
   indices. Each form reduces its shapes to flat counts or strides, holds the byte sizes against
   them, then checks the indices and copies last. Since elements move as bytes, input and output
   must agree in element size, and they may not share a data pointer. */
void forward_gather(ai_layer* layer) {
    const ai_layer_gather* l = (const ai_layer_gather*)layer;
    const ai_tensor *in, *idx, *out;
    ai_size es, outer, inner, size, count, k, o;
    if (!rt_layer_ok(layer, 2, 1, 0) || !layer->in[0]->data || !layer->in[1]->data || !layer->out[0]->data ||
        layer->in[0]->data == layer->out[0]->data) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    idx = layer->in[1];
    out = layer->out[0];
    es = rt_elem_size(in);
    count = rt_index_count(idx);
    outer = rt_dim1(in->n);
    inner = 1;
    /* The shape folds to outer x size x inner around the chosen axis, so one copy loop serves
       every case. With n 1, h 4, w 5 and ch 3, the width axis gives outer 4, size 5, inner 3. */
    switch (l->axis) {
        case AI_AXIS_HEIGHT:
            size = rt_dim1(in->h);
            inner = (ai_size)rt_dim1(in->w) * rt_dim1(in->ch);
            break;
        case AI_AXIS_WIDTH:
            outer *= rt_dim1(in->h);
            size = rt_dim1(in->w);
            inner = rt_dim1(in->ch);
            break;
        case AI_AXIS_CHANNEL:
            outer *= (ai_size)rt_dim1(in->h) * rt_dim1(in->w);
            size = rt_dim1(in->ch);
            break;
        /* Whole samples of n (a batch held as one outer axis), or of its middle between n_outer
         * and n_inner samples (an axis counted into n beside others). */
        case AI_AXIS_BATCH:
            outer = rt_dim1(l->n_outer);
            /* The division must be exact: n 12 with n_outer 2 and n_inner 3 gives size 2, while n
               10 leaves a remainder and gives 0, which is refused below like an unknown axis. */
            size = rt_dim1(in->n) % (outer * rt_dim1(l->n_inner)) ? 0 : rt_dim1(in->n) / (outer * rt_dim1(l->n_inner));
            inner = (ai_size)rt_dim1(l->n_inner) * rt_dim1(in->h) * rt_dim1(in->w) * rt_dim1(in->ch);
            break;
        default: size = 0;
    }
    /* A non-zero n_outer or n_inner is refused with any axis but the batch one. The input may hold
       more bytes than needed, the output must match exactly. */
    if (size == 0 || count == 0 || ((l->n_outer || l->n_inner) && l->axis != AI_AXIS_BATCH) || rt_elem_size(out) != es || ((in->flags | out->flags) & QVAI_FLAG_CHANNEL_FIRST) ||
        in->byte_size < outer * size * inner * es || out->byte_size != outer * count * inner * es) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (k = 0; k < count; ++k)
        if (rt_index_place(rt_index_at(idx, k), (ai_i64)size, l->negative_from_end) < 0) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    for (o = 0; o < outer; ++o)
        for (k = 0; k < count; ++k) {
            const ai_size at = (ai_size)rt_index_place(rt_index_at(idx, k), (ai_i64)size, l->negative_from_end);
            /* With size 5, inner 3 and two indices, the first being 3, outer step 1 writes at
               element 6 and reads from element (5 + 3) * 3 = 24. */
            memcpy((ai_u8*)out->data + ((o * count + k) * inner) * es,
                   (const ai_u8*)in->data + ((o * size + at) * inner) * es, inner * es);
        }
}

/* Each tuple of depth indices names one block inside its own batch; the tuples are shared out
   evenly over the batches. */
void forward_gather_nd(ai_layer* layer) {
    const ai_layer_gather_nd* l = (const ai_layer_gather_nd*)layer;
    const ai_tensor *in, *idx, *out;
    const ai_i32* dims;
    ai_size es, rank, depth, block, total, count, tuples, batches = 1, per_batch, b, t, j;
    if (!rt_layer_ok(layer, 2, 1, 0) || !layer->in[0]->data || !layer->in[1]->data || !layer->out[0]->data ||
        layer->in[0]->data == layer->out[0]->data || !l->dims || !l->dims->data || l->dims->size == 0 ||
        l->batch_dims < 0 || (ai_size)l->batch_dims >= l->dims->size) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    idx = layer->in[1];
    out = layer->out[0];
    es = rt_elem_size(in);
    dims = (const ai_i32*)l->dims->data;
    /* A dimension below 1 makes the product 0, which the next check refuses before using it as a
       divisor. */
    for (j = 0; j < (ai_size)l->batch_dims; ++j) batches *= dims[j] < 1 ? 0 : (ai_size)dims[j];
    /* The tuples index the axes after the batch axes. */
    dims += l->batch_dims;
    rank = l->dims->size - (ai_size)l->batch_dims;
    count = rt_index_count(idx);
    if (l->depth < 1 || (ai_size)l->depth > rank || count == 0 || count % (ai_size)l->depth != 0 ||
        rt_elem_size(out) != es || batches == 0 || (count / (ai_size)l->depth) % batches != 0) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    depth = (ai_size)l->depth;
    tuples = count / depth;
    per_batch = tuples / batches;
    if (!rt_nd_extent(dims, rank, depth, &total, &block) || in->byte_size < batches * total * es ||
        out->byte_size != tuples * block * es || !rt_nd_indices_ok(idx, count, dims, depth, l->negative_from_end)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    /* t runs on across batches, so the output is packed in tuple order, while b * total moves the
       input base. With total 60 and block 3, offset 7 in batch 1 reads from element 60 + 21 = 81. */
    for (b = 0, t = 0; b < batches; ++b)
        for (j = 0; j < per_batch; ++j, ++t)
            memcpy((ai_u8*)out->data + t * block * es,
                   (const ai_u8*)in->data +
                       (b * total + rt_nd_offset(idx, t, dims, depth, l->negative_from_end) * block) * es,
                   block * es);
}

/* Bounds the stack arrays stride and pos; a higher rank is refused before either is filled. */
#define GE_MAX_RANK (8)

/* The output has one element for each index, laid out by idims, and pos tracks the current
   element's coordinates there. */
void forward_gather_elements(ai_layer* layer) {
    const ai_layer_gather_elements* l = (const ai_layer_gather_elements*)layer;
    const ai_tensor *in, *idx, *out;
    const ai_i32 *dims, *idims;
    ai_size es, rank, total = 1, count = 1, k, j;
    ai_size stride[GE_MAX_RANK], pos[GE_MAX_RANK];
    if (!rt_layer_ok(layer, 2, 1, 0) || !layer->in[0]->data || !layer->in[1]->data || !layer->out[0]->data ||
        layer->in[0]->data == layer->out[0]->data || !l->dims || !l->idims || !l->dims->data || !l->idims->data ||
        l->dims->size == 0 || l->dims->size > GE_MAX_RANK || l->idims->size != l->dims->size) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    idx = layer->in[1];
    out = layer->out[0];
    es = rt_elem_size(in);
    dims = (const ai_i32*)l->dims->data;
    idims = (const ai_i32*)l->idims->data;
    rank = l->dims->size;
    if (l->axis < 0 || (ai_size)l->axis >= rank || rt_elem_size(out) != es) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    if (!rt_elements_walk(dims, idims, rank, l->axis, stride, &total, &count)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    if (rt_index_count(idx) != count || in->byte_size < total * es || out->byte_size != count * es) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (k = 0; k < count; ++k)
        if (rt_index_place(rt_index_at(idx, k), dims[l->axis], l->negative_from_end) < 0) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    for (j = 0; j < rank; ++j) pos[j] = 0;
    for (k = 0; k < count; ++k) {
        ai_size src = 0;
        for (j = 0; j < rank; ++j) {
            /* Along the chosen axis the index value replaces the coordinate. With strides 4, 1 and
               axis 0, index 1 at position (0, 2) reads element 1 * 4 + 2 = 6. */
            const ai_size at = (ai_i32)j == l->axis
                                   ? (ai_size)rt_index_place(rt_index_at(idx, k), dims[j], l->negative_from_end)
                                   : pos[j];
            src += at * stride[j];
        }
        memcpy((ai_u8*)out->data + k * es, (const ai_u8*)in->data + src * es, es);
        /* The next coordinates of the indices, innermost fastest. */
        for (j = rank; j-- > 0;) {
            /* Counts like an odometer: with idims 2, 3, position (0, 2) wraps its last coordinate
               to 0 and carries to (1, 0). */
            if (++pos[j] < (ai_size)idims[j]) break;
            pos[j] = 0;
        }
    }
}
