/* Sampling kernels on float (n, c, h, w) tensors held in the model's channel-first order: grid
 * sampling at normalised positions, region-of-interest alignment, and max unpooling. Every
 * index read from a tensor is checked before the first output byte is written. */
#include <math.h>
#include <string.h>

#include "ai_internal.h"

static int gs_is_float(const ai_tensor* t) { return (t->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_FLOAT; }

/* Element strides a layer gives: none negative (an axis of one may take 0). */
static int rt_strides_fit(const ai_i32* s, ai_i32 n) {
    ai_i32 i;
    for (i = 0; i < n; ++i)
        if (s[i] < 0) return 0;
    return 1;
}

/* A normalised coordinate in [-1, 1] as a position on an axis of `size` samples. */
static ai_float gs_denormalize(ai_float v, ai_i32 size, ai_i32 align_corners) {
    if (align_corners) return (v + 1.0f) / 2.0f * (ai_float)(size - 1);
    return ((v + 1.0f) * (ai_float)size - 1.0f) / 2.0f;
}

/* x folded back into [lo, hi] as often as it takes (a range of nothing gives lo). */
static ai_float gs_reflect(ai_float x, ai_float lo, ai_float hi) {
    const ai_float range = hi - lo;
    ai_float d, r;
    long k;
    if (!(range > 0.0f)) return lo;
    if (x < lo) {
        d = lo - x;
        k = (long)(d / range);
        r = d - (ai_float)k * range;
        return (k % 2 == 0) ? lo + r : hi - r;
    }
    if (x > hi) {
        d = x - hi;
        k = (long)(d / range);
        r = d - (ai_float)k * range;
        return (k % 2 == 0) ? hi - r : lo + r;
    }
    return x;
}

/* Round half to even, as the default floating-point rounding mode does. */
static ai_float gs_round_even(ai_float x) {
    const ai_float f = floorf(x);
    const ai_float d = x - f;
    if (d > 0.5f) return f + 1.0f;
    if (d < 0.5f) return f;
    return (fmodf(f, 2.0f) == 0.0f) ? f : f + 1.0f;
}

/* Coordinates far outside any tensor (or NaN) kept where an integer holds them. */
static ai_float gs_bound(ai_float x) {
    if (!(x >= -1048576.0f)) return -1048576.0f;
    return x > 1048576.0f ? 1048576.0f : x;
}

typedef struct {
    const ai_float* image;
    ai_i32 h, w, padding;
    ai_size sh, sw; /* the image's row and column strides */
    ai_float lo_x, lo_y, hi_x, hi_y;
} gs_plane;

static ai_float gs_pixel(const gs_plane* p, long r, long c) {
    if (p->padding == 0) {
        if (c < 0 || c >= p->w || r < 0 || r >= p->h) return 0.0f;
    } else if (p->padding == 1) {
        c = c < 0 ? 0 : (c >= p->w ? p->w - 1 : c);
        r = r < 0 ? 0 : (r >= p->h ? p->h - 1 : r);
    } else {
        c = (long)gs_reflect((ai_float)c, p->lo_x, p->hi_x);
        r = (long)gs_reflect((ai_float)r, p->lo_y, p->hi_y);
        /* A fold of the half-pixel borders lands inside; kept so by construction, checked anyway. */
        if (c < 0) c = 0;
        if (c >= p->w) c = p->w - 1;
        if (r < 0) r = 0;
        if (r >= p->h) r = p->h - 1;
    }
    return p->image[(ai_size)r * p->sh + (ai_size)c * p->sw];
}

static void gs_cubic_coeffs(ai_float x, ai_float k[4]) {
    const ai_float a = -0.75f;
    x = fabsf(x);
    k[0] = ((a * (x + 1.0f) - 5.0f * a) * (x + 1.0f) + 8.0f * a) * (x + 1.0f) - 4.0f * a;
    k[1] = ((a + 2.0f) * x - (a + 3.0f)) * x * x + 1.0f;
    k[2] = ((a + 2.0f) * (1.0f - x) - (a + 3.0f)) * (1.0f - x) * (1.0f - x) + 1.0f;
    k[3] = ((a * (2.0f - x) - 5.0f * a) * (2.0f - x) + 8.0f * a) * (2.0f - x) - 4.0f * a;
}

static ai_float gs_sample(const gs_plane* p, ai_float x, ai_float y, ai_i32 mode) {
    if (mode == 1) return gs_pixel(p, (long)y, (long)x);
    if (mode == 0) {
        const long x1 = (long)floorf(x), y1 = (long)floorf(y), x2 = x1 + 1, y2 = y1 + 1;
        const ai_float p11 = gs_pixel(p, y1, x1), p12 = gs_pixel(p, y1, x2);
        const ai_float p21 = gs_pixel(p, y2, x1), p22 = gs_pixel(p, y2, x2);
        const ai_float dx2 = (ai_float)x2 - x, dx1 = x - (ai_float)x1;
        const ai_float dy2 = (ai_float)y2 - y, dy1 = y - (ai_float)y1;
        return dy2 * (dx2 * p11 + dx1 * p12) + dy1 * (dx2 * p21 + dx1 * p22);
    } else {
        const long x0 = (long)floorf(x) - 1, y0 = (long)floorf(y) - 1;
        ai_float k[4], v[4];
        int i, j;
        gs_cubic_coeffs(x - (ai_float)x0 - 1.0f, k);
        for (i = 0; i < 4; ++i) {
            ai_float q[4];
            for (j = 0; j < 4; ++j) q[j] = gs_pixel(p, y0 + i, x0 + j);
            v[i] = k[0] * q[0] + k[1] * q[1] + k[2] * q[2] + k[3] * q[3];
        }
        gs_cubic_coeffs(y - (ai_float)y0 - 1.0f, k);
        return k[0] * v[0] + k[1] * v[1] + k[2] * v[2] + k[3] * v[3];
    }
}

/* A volume of the volumetric form: the plane's rule on three axes. */
typedef struct {
    const ai_float* image;
    ai_i32 d, h, w, padding;
    ai_size sd, sh, sw;
    ai_float lo_x, lo_y, lo_z, hi_x, hi_y, hi_z;
} gs_volume;

static long gs_index(long i, ai_i32 size, ai_i32 padding, ai_float lo, ai_float hi, int* outside) {
    if (padding == 0) {
        if (i < 0 || i >= size) *outside = 1;
        return i;
    }
    if (padding == 2) i = (long)gs_reflect((ai_float)i, lo, hi);
    return i < 0 ? 0 : (i >= size ? size - 1 : i);
}

static ai_float gs_voxel(const gs_volume* p, long z, long r, long c) {
    int outside = 0;
    c = gs_index(c, p->w, p->padding, p->lo_x, p->hi_x, &outside);
    r = gs_index(r, p->h, p->padding, p->lo_y, p->hi_y, &outside);
    z = gs_index(z, p->d, p->padding, p->lo_z, p->hi_z, &outside);
    if (outside) return 0.0f;
    return p->image[(ai_size)z * p->sd + (ai_size)r * p->sh + (ai_size)c * p->sw];
}

static ai_float gs_sample3(const gs_volume* p, ai_float x, ai_float y, ai_float z, ai_i32 mode) {
    long x1, y1, z1;
    ai_float dx1, dy1, dz1, dx2, dy2, dz2;
    if (mode == 1) return gs_voxel(p, (long)z, (long)y, (long)x);
    x1 = (long)floorf(x);
    y1 = (long)floorf(y);
    z1 = (long)floorf(z);
    dx1 = x - (ai_float)x1;
    dy1 = y - (ai_float)y1;
    dz1 = z - (ai_float)z1;
    dx2 = 1.0f - dx1;
    dy2 = 1.0f - dy1;
    dz2 = 1.0f - dz1;
    return dz2 * (dy2 * (dx2 * gs_voxel(p, z1, y1, x1) + dx1 * gs_voxel(p, z1, y1, x1 + 1)) +
                  dy1 * (dx2 * gs_voxel(p, z1, y1 + 1, x1) + dx1 * gs_voxel(p, z1, y1 + 1, x1 + 1))) +
           dz1 * (dy2 * (dx2 * gs_voxel(p, z1 + 1, y1, x1) + dx1 * gs_voxel(p, z1 + 1, y1, x1 + 1)) +
                  dy1 * (dx2 * gs_voxel(p, z1 + 1, y1 + 1, x1) + dx1 * gs_voxel(p, z1 + 1, y1 + 1, x1 + 1)));
}

/* The volumetric form; its description checked by the caller but for its own sizes. */
static void grid_sample_3d(ai_layer* layer) {
    const ai_layer_grid_sample* l = (const ai_layer_grid_sample*)layer;
    const ai_tensor *in = layer->in[0], *grid = layer->in[1], *out = layer->out[0];
    ai_size vol_in, vol_out, b, c, oz, oy, ox;
    gs_volume p;
    if (l->d < 1 || l->od < 1 || l->mode > 1 || !rt_strides_fit(l->sx, 5) || !rt_strides_fit(l->sg, 5) ||
        !rt_strides_fit(l->sy, 5)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    vol_in = (ai_size)l->d * (ai_size)l->h * (ai_size)l->w;
    vol_out = (ai_size)l->od * (ai_size)l->oh * (ai_size)l->ow;
    if (in->byte_size != (ai_size)l->n * (ai_size)l->c * vol_in * 4 || grid->byte_size != (ai_size)l->n * vol_out * 3 * 4 ||
        out->byte_size != (ai_size)l->n * (ai_size)l->c * vol_out * 4) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    p.d = l->d;
    p.h = l->h;
    p.w = l->w;
    p.sd = (ai_size)l->sx[2];
    p.sh = (ai_size)l->sx[3];
    p.sw = (ai_size)l->sx[4];
    p.padding = l->padding;
    p.lo_x = l->align_corners ? 0.0f : -0.5f;
    p.lo_y = p.lo_x;
    p.lo_z = p.lo_x;
    p.hi_x = l->align_corners ? (ai_float)(l->w - 1) : (ai_float)l->w - 0.5f;
    p.hi_y = l->align_corners ? (ai_float)(l->h - 1) : (ai_float)l->h - 0.5f;
    p.hi_z = l->align_corners ? (ai_float)(l->d - 1) : (ai_float)l->d - 0.5f;
    for (b = 0; b < (ai_size)l->n; ++b)
        for (c = 0; c < (ai_size)l->c; ++c) {
            p.image = (const ai_float*)in->data + b * (ai_size)l->sx[0] + c * (ai_size)l->sx[1];
            for (oz = 0; oz < (ai_size)l->od; ++oz)
                for (oy = 0; oy < (ai_size)l->oh; ++oy)
                    for (ox = 0; ox < (ai_size)l->ow; ++ox) {
                        const ai_float* g = (const ai_float*)grid->data + b * (ai_size)l->sg[0] +
                                            oz * (ai_size)l->sg[1] + oy * (ai_size)l->sg[2] + ox * (ai_size)l->sg[3];
                        ai_float x = gs_bound(gs_denormalize(g[0], l->w, l->align_corners));
                        ai_float y = gs_bound(gs_denormalize(g[l->sg[4]], l->h, l->align_corners));
                        ai_float z = gs_bound(gs_denormalize(g[2 * l->sg[4]], l->d, l->align_corners));
                        if (l->mode == 1) {
                            x = gs_round_even(x);
                            y = gs_round_even(y);
                            z = gs_round_even(z);
                        }
                        ((ai_float*)out->data)[b * (ai_size)l->sy[0] + c * (ai_size)l->sy[1] + oz * (ai_size)l->sy[2] +
                                               oy * (ai_size)l->sy[3] + ox * (ai_size)l->sy[4]] =
                            gs_sample3(&p, x, y, z, l->mode);
                    }
        }
}

/* GridSample: out (n, c, oh, ow) from in[0] (n, c, h, w) at the normalised (x, y) pairs of in[1]
 * (n, oh, ow, 2). mode 0 bilinear, 1 nearest (ties to even), 2 bicubic (a = -0.75); padding 0
 * zeros, 1 border, 2 reflection; a position outside the border is first clamped (border) or
 * folded (reflection), then each sample read by the padding rule. */
void forward_grid_sample(ai_layer* layer) {
    const ai_layer_grid_sample* l = (const ai_layer_grid_sample*)layer;
    const ai_tensor *in, *grid, *out;
    ai_size plane_in, plane_out, b, c, oy, ox;
    gs_plane p;
    if (!rt_layer_ok(layer, 2, 1, 0) || !layer->in[0]->data || !layer->in[1]->data || !layer->out[0]->data ||
        l->n < 1 || l->c < 1 || l->h < 1 || l->w < 1 || l->oh < 1 || l->ow < 1 || l->mode < 0 || l->mode > 2 ||
        l->padding < 0 || l->padding > 2 || !rt_strides_fit(l->sx, 4) || !rt_strides_fit(l->sg, 4) ||
        !rt_strides_fit(l->sy, 4)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    grid = layer->in[1];
    out = layer->out[0];
    if (!gs_is_float(in) || !gs_is_float(grid) || !gs_is_float(out) || in->data == out->data || grid->data == out->data) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    if (l->volumetric) {
        grid_sample_3d(layer);
        return;
    }
    plane_in = (ai_size)l->h * (ai_size)l->w;
    plane_out = (ai_size)l->oh * (ai_size)l->ow;
    if (!gs_is_float(in) || !gs_is_float(grid) || !gs_is_float(out) ||
        in->byte_size != (ai_size)l->n * (ai_size)l->c * plane_in * 4 ||
        grid->byte_size != (ai_size)l->n * plane_out * 2 * 4 ||
        out->byte_size != (ai_size)l->n * (ai_size)l->c * plane_out * 4 || in->data == out->data ||
        grid->data == out->data) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    p.h = l->h;
    p.w = l->w;
    p.sh = (ai_size)l->sx[2];
    p.sw = (ai_size)l->sx[3];
    p.padding = l->padding;
    p.lo_x = l->align_corners ? 0.0f : -0.5f;
    p.lo_y = p.lo_x;
    p.hi_x = l->align_corners ? (ai_float)(l->w - 1) : (ai_float)l->w - 0.5f;
    p.hi_y = l->align_corners ? (ai_float)(l->h - 1) : (ai_float)l->h - 0.5f;
    for (b = 0; b < (ai_size)l->n; ++b)
        for (c = 0; c < (ai_size)l->c; ++c) {
            p.image = (const ai_float*)in->data + b * (ai_size)l->sx[0] + c * (ai_size)l->sx[1];
            for (oy = 0; oy < (ai_size)l->oh; ++oy)
                for (ox = 0; ox < (ai_size)l->ow; ++ox) {
                    const ai_float* g = (const ai_float*)grid->data + b * (ai_size)l->sg[0] + oy * (ai_size)l->sg[1] +
                                        ox * (ai_size)l->sg[2];
                    ai_float x = gs_bound(gs_denormalize(g[0], l->w, l->align_corners));
                    ai_float v = gs_bound(gs_denormalize(g[l->sg[3]], l->h, l->align_corners));
                    if (l->mode == 1) {
                        x = gs_round_even(x);
                        v = gs_round_even(v);
                    }
                    ((ai_float*)out->data)[b * (ai_size)l->sy[0] + c * (ai_size)l->sy[1] + oy * (ai_size)l->sy[2] +
                                           ox * (ai_size)l->sy[3]] = gs_sample(&p, x, v, l->mode);
                }
        }
}

/* One bilinear sample of RoiAlign: its four corner positions in a plane and their weights, all
 * zero for a point beyond a pixel outside the plane. */
typedef struct {
    ai_size pos[4];
    ai_float wt[4];
} ra_sample;

static ra_sample ra_bilinear(ai_float y, ai_float x, ai_i32 h, ai_i32 w, ai_size sh, ai_size sw) {
    ra_sample s;
    ai_i32 y_lo, x_lo, y_hi, x_hi;
    ai_float ly, lx, hy, hx;
    memset(&s, 0, sizeof s);
    if (!(y >= -1.0f && y <= (ai_float)h && x >= -1.0f && x <= (ai_float)w)) return s;
    if (y <= 0.0f) y = 0.0f;
    if (x <= 0.0f) x = 0.0f;
    y_lo = (ai_i32)y;
    x_lo = (ai_i32)x;
    if (y_lo >= h - 1) {
        y_hi = y_lo = h - 1;
        y = (ai_float)y_lo;
    } else {
        y_hi = y_lo + 1;
    }
    if (x_lo >= w - 1) {
        x_hi = x_lo = w - 1;
        x = (ai_float)x_lo;
    } else {
        x_hi = x_lo + 1;
    }
    ly = y - (ai_float)y_lo;
    lx = x - (ai_float)x_lo;
    hy = 1.0f - ly;
    hx = 1.0f - lx;
    s.pos[0] = (ai_size)y_lo * sh + (ai_size)x_lo * sw;
    s.pos[1] = (ai_size)y_lo * sh + (ai_size)x_hi * sw;
    s.pos[2] = (ai_size)y_hi * sh + (ai_size)x_lo * sw;
    s.pos[3] = (ai_size)y_hi * sh + (ai_size)x_hi * sw;
    s.wt[0] = hy * hx;
    s.wt[1] = hy * lx;
    s.wt[2] = ly * hx;
    s.wt[3] = ly * lx;
    return s;
}

#define RA_MAX_GRID 4096

/* A box's start, bin sizes and sample grid; 0 when its grid cannot be counted. */
typedef struct {
    ai_float x0, y0, bin_h, bin_w;
    ai_i32 grid_h, grid_w;
} ra_box;

static int ra_box_of(const ai_layer_roi_align* l, const ai_float* box, ra_box* b) {
    const ai_size k = (ai_size)l->sb[1];
    const ai_float x0 = box[0] * l->spatial_scale - l->offset, y0 = box[k] * l->spatial_scale - l->offset;
    const ai_float x1 = box[2 * k] * l->spatial_scale - l->offset, y1 = box[3 * k] * l->spatial_scale - l->offset;
    ai_float roi_w = x1 - x0, roi_h = y1 - y0, side_h, side_w;
    if (l->offset == 0.0f) {
        if (roi_w < 1.0f) roi_w = 1.0f;
        if (roi_h < 1.0f) roi_h = 1.0f;
    }
    b->x0 = x0;
    b->y0 = y0;
    b->bin_h = roi_h / (ai_float)l->oh;
    b->bin_w = roi_w / (ai_float)l->ow;
    side_h = ceilf(roi_h / (ai_float)l->oh);
    side_w = ceilf(roi_w / (ai_float)l->ow);
    if (l->sampling_ratio > 0) {
        b->grid_h = b->grid_w = l->sampling_ratio;
        return 1;
    }
    if (!(side_h <= (ai_float)RA_MAX_GRID) || !(side_w <= (ai_float)RA_MAX_GRID)) return 0;
    /* Boxes of no extent (or inverted ones) sample nothing but still count as one point. */
    b->grid_h = side_h > 0.0f ? (ai_i32)side_h : 0;
    b->grid_w = side_w > 0.0f ? (ai_i32)side_w : 0;
    return 1;
}

/* RoiAlign: out (rois, c, oh, ow) from in[0] (n, c, h, w), the boxes in[1] (rois, 4: x1, y1,
 * x2, y2) and their images in[2] (rois integers, each in [0, n)). Each bin averages (mode 0) its
 * grid of bilinear samples, or (mode 1) takes the largest weighted corner of any sample, as the
 * reference engine does. offset 0.5 is half_pixel; 0 the older output_half_pixel, whose boxes
 * are at least one pixel wide. An adaptive grid (sampling_ratio 0) of more than RA_MAX_GRID
 * samples a side, or of a NaN box, refuses the layer. */
void forward_roi_align(ai_layer* layer) {
    const ai_layer_roi_align* l = (const ai_layer_roi_align*)layer;
    const ai_tensor *in, *boxes, *which, *out;
    ai_size plane, r, c, ph, pw;
    if (!rt_layer_ok(layer, 3, 1, 0) || !layer->in[0]->data || !layer->in[1]->data || !layer->in[2]->data ||
        !layer->out[0]->data || l->n < 1 || l->c < 1 || l->h < 1 || l->w < 1 || l->rois < 1 || l->oh < 1 ||
        l->ow < 1 || l->sampling_ratio < 0 || l->mode < 0 || l->mode > 1 || !rt_strides_fit(l->sx, 4) ||
        !rt_strides_fit(l->sb, 2) || l->si < 0 || !rt_strides_fit(l->sy, 4)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    boxes = layer->in[1];
    which = layer->in[2];
    out = layer->out[0];
    plane = (ai_size)l->h * (ai_size)l->w;
    if (!gs_is_float(in) || !gs_is_float(boxes) || !gs_is_float(out) ||
        in->byte_size != (ai_size)l->n * (ai_size)l->c * plane * 4 || boxes->byte_size != (ai_size)l->rois * 4 * 4 ||
        rt_index_count(which) != (ai_size)l->rois ||
        out->byte_size != (ai_size)l->rois * (ai_size)l->c * (ai_size)l->oh * (ai_size)l->ow * 4 ||
        in->data == out->data) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    /* Every box is checked before the first write: its image within the batch, and a sample grid
     * that a box read at run time cannot make endless (NaN or beyond RA_MAX_GRID a side). */
    for (r = 0; r < (ai_size)l->rois; ++r) {
        ra_box b;
        if (rt_index_place(rt_index_at(which, r * (ai_size)l->si), l->n, 0) < 0 ||
            !ra_box_of(l, (const ai_float*)boxes->data + r * (ai_size)l->sb[0], &b)) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
    }
    for (r = 0; r < (ai_size)l->rois; ++r) {
        const ai_size image = (ai_size)rt_index_at(which, r * (ai_size)l->si);
        ra_box b;
        ai_i32 count;
        (void)ra_box_of(l, (const ai_float*)boxes->data + r * (ai_size)l->sb[0], &b);
        count = b.grid_h * b.grid_w > 1 ? b.grid_h * b.grid_w : 1;
        for (c = 0; c < (ai_size)l->c; ++c) {
            const ai_float* src = (const ai_float*)in->data + image * (ai_size)l->sx[0] + c * (ai_size)l->sx[1];
            ai_float* dst = (ai_float*)out->data + r * (ai_size)l->sy[0] + c * (ai_size)l->sy[1];
            for (ph = 0; ph < (ai_size)l->oh; ++ph)
                for (pw = 0; pw < (ai_size)l->ow; ++pw) {
                    ai_float acc = 0.0f;
                    int seen = 0;
                    ai_i32 iy, ix;
                    for (iy = 0; iy < b.grid_h; ++iy) {
                        const ai_float yy = b.y0 + (ai_float)ph * b.bin_h + ((ai_float)iy + 0.5f) * b.bin_h / (ai_float)b.grid_h;
                        for (ix = 0; ix < b.grid_w; ++ix) {
                            const ai_float xx =
                                b.x0 + (ai_float)pw * b.bin_w + ((ai_float)ix + 0.5f) * b.bin_w / (ai_float)b.grid_w;
                            const ra_sample s =
                                ra_bilinear(yy, xx, l->h, l->w, (ai_size)l->sx[2], (ai_size)l->sx[3]);
                            if (l->mode == 0) {
                                acc += s.wt[0] * src[s.pos[0]] + s.wt[1] * src[s.pos[1]] + s.wt[2] * src[s.pos[2]] +
                                       s.wt[3] * src[s.pos[3]];
                            } else {
                                ai_float v = s.wt[0] * src[s.pos[0]];
                                int q;
                                for (q = 1; q < 4; ++q)
                                    if (s.wt[q] * src[s.pos[q]] > v) v = s.wt[q] * src[s.pos[q]];
                                if (!seen || v > acc) acc = v;
                                seen = 1;
                            }
                        }
                    }
                    dst[ph * (ai_size)l->sy[2] + pw * (ai_size)l->sy[3]] = l->mode == 0 ? acc / (ai_float)count : acc;
                }
        }
    }
}

/* MaxUnpool: out zeroed, then for every element of in[0] in the model's order, the output's
 * element at its position in[1] (a flat index of ydims) takes its value (a position given twice
 * keeps the later value); every position must lie in the output. */
void forward_max_unpool(ai_layer* layer) {
    const ai_layer_max_unpool* l = (const ai_layer_max_unpool*)layer;
    const ai_tensor *in, *idx, *out;
    ai_size count = 1, total = 1, k, pass;
    ai_i32 j;
    if (!rt_layer_ok(layer, 2, 1, 0) || !layer->in[0]->data || !layer->in[1]->data || !layer->out[0]->data ||
        l->rank < 1 || l->rank > 6 || !rt_strides_fit(l->sx, l->rank) || !rt_strides_fit(l->si, l->rank) ||
        !rt_strides_fit(l->sy, l->rank)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    idx = layer->in[1];
    out = layer->out[0];
    for (j = 0; j < l->rank; ++j) {
        if (l->xdims[j] < 1 || l->ydims[j] < 1) {
            layer->status = AI_LAYER_STATUS_BAD_PARAMS;
            return;
        }
        count *= (ai_size)l->xdims[j];
        total *= (ai_size)l->ydims[j];
    }
    if (!gs_is_float(in) || !gs_is_float(out) || in->byte_size != count * 4 || rt_index_count(idx) != count ||
        out->byte_size != total * 4 || in->data == out->data) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    /* Pass 0 checks every position, pass 1 writes. */
    for (pass = 0; pass < 2; ++pass) {
        ai_i32 at[6] = {0, 0, 0, 0, 0, 0};
        if (pass == 1) memset(out->data, 0, total * 4);
        for (k = 0; k < count; ++k) {
            ai_size xo = 0, io = 0, yo = 0;
            ai_i64 pos;
            for (j = 0; j < l->rank; ++j) {
                xo += (ai_size)at[j] * (ai_size)l->sx[j];
                io += (ai_size)at[j] * (ai_size)l->si[j];
            }
            pos = rt_index_at(idx, io);
            if (pass == 0) {
                if (rt_index_place(pos, (ai_i64)total, 0) < 0) {
                    layer->status = AI_LAYER_STATUS_BAD_PARAMS;
                    return;
                }
            } else {
                for (j = l->rank; j-- > 0;) {
                    yo += (ai_size)(pos % l->ydims[j]) * (ai_size)l->sy[j];
                    pos /= l->ydims[j];
                }
                ((ai_float*)out->data)[yo] = ((const ai_float*)in->data)[xo];
            }
            for (j = l->rank; j-- > 0;) {
                if (++at[j] < l->xdims[j]) break;
                at[j] = 0;
            }
        }
    }
}
