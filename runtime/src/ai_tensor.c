/* Tensor and layer-record helpers every kernel file reads (ai_internal.h). */
#include "ai_internal.h"

ai_float rt_scale(const ai_tensor* t, ai_u32 i) {
    if (!t || t->intq.size == 0 || !t->intq.scale) return 1.0f;
    /* A single scale serves every index; with several, i picks the entry and is not checked
       against size, so callers keep it in range. */
    return t->intq.scale[t->intq.size > 1 ? i : 0];
}

ai_i32 rt_zero(const ai_tensor* t) {
    if (!t || t->intq.size == 0 || !t->intq.zeropoint) return 0;
    /* With this flag the zero points are stored as 16-bit values, so reading them through the
       8-bit path below would give only part of one. */
    if (t->format & AI_FMT_FLAG_ZERO16) return rt_zero16(t, 0);
    return (ai_i32)t->intq.zeropoint[0];
}

ai_i32 rt_zero16(const ai_tensor* t, ai_u32 i) {
    if (!t || t->intq.size == 0 || !t->intq.zeropoint) return 0;
    if (t->intq.size == 1) i = 0;
    if ((t->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_U16)
        return (ai_i32)((const ai_u16*)(const void*)t->intq.zeropoint)[i];
    return (ai_i32)((const ai_i16*)(const void*)t->intq.zeropoint)[i];
}

ai_size rt_count(const ai_tensor* t) {
    /* An axis of size 0 counts as 1, so sizes (0, 0, 2, 3) give 6. */
    return (ai_size)(t->n ? t->n : 1) * (t->h ? t->h : 1) * (t->w ? t->w : 1) * (t->ch ? t->ch : 1);
}

ai_size rt_flat_count(const ai_tensor* t) {
    const ai_size axes = rt_count(t);
    const ai_size es = rt_elem_size(t);
    /* The byte size wins only when it holds a larger whole multiple of the axes' count. With 6 by
       axes and 4-byte elements, 48 bytes give 12, while 40 bytes give 10, no multiple of 6, and
       the answer stays 6. */
    if (t->byte_size == 0 || t->byte_size % es != 0) return axes;
    {
        const ai_size n = t->byte_size / es;
        return n > axes && n % axes == 0 ? n : axes;
    }
}

int rt_layer_ok(ai_layer* layer, int n_in, int n_out, int n_weights) {
    int i;
    /* The counts are minimums: extra tensors pass, but their data goes unchecked. */
    if (!layer || layer->n_in < n_in || layer->n_out < n_out || layer->n_weights < n_weights) return 0;
    for (i = 0; i < n_in; ++i)
        if (!layer->in[i] || !layer->in[i]->data) return 0;
    for (i = 0; i < n_out; ++i)
        if (!layer->out[i] || !layer->out[i]->data) return 0;
    for (i = 0; i < n_weights; ++i)
        if (!layer->weights[i] || !layer->weights[i]->data) return 0;
    return 1;
}
