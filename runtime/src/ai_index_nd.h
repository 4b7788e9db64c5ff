#ifndef AI_INDEX_ND_H
#define AI_INDEX_ND_H

#include "ai_internal.h"

/* The index tuples of an n-d gather or scatter, `depth` indices each into the leading axes of
 * `dims` (`rank` axes). rt_nd_extent: the elements of all the axes and of one slice (the axes a
 * tuple leaves); 0 for an axis below one. rt_nd_indices_ok: each of the `count` indices within
 * its axis. rt_nd_offset: the slice tuple t names. */
static inline int rt_nd_extent(const ai_i32* dims, ai_size rank, ai_size depth, ai_size* total, ai_size* block) {
    ai_size j;
    *total = *block = 1;
    for (j = 0; j < rank; ++j) {
        if (dims[j] < 1) return 0;
        *total *= (ai_size)dims[j];
        if (j >= depth) *block *= (ai_size)dims[j];
    }
    return 1;
}
static inline int rt_nd_indices_ok(const ai_tensor* idx, ai_size count, const ai_i32* dims, ai_size depth,
                                   ai_i32 from_end) {
    ai_size t;
    for (t = 0; t < count; ++t)
        if (rt_index_place(rt_index_at(idx, t), dims[t % depth], from_end) < 0) return 0;
    return 1;
}
static inline ai_size rt_nd_offset(const ai_tensor* idx, ai_size t, const ai_i32* dims, ai_size depth, ai_i32 from_end) {
    ai_size offset = 0, j;
    for (j = 0; j < depth; ++j)
        offset = offset * (ai_size)dims[j] + (ai_size)rt_index_place(rt_index_at(idx, t * depth + j), dims[j], from_end);
    return offset;
}

#endif
