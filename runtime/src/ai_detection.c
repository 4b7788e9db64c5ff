/* The SSD detector's post-process: box decoding against the anchors, then non-maximum suppression,
 * in float32, in the framework's order.
 *
 * in[0] holds num_anchors box encodings of box_size floats (y, x, h, w first), in[1] num_anchors
 * rows of num_scores class scores (num_scores - num_classes leading background entries, 0 or 1),
 * weights[0] the anchors (y, x, h, w). Either input may hold u8 codes instead, read as
 * ((float)code - zero point) * scale, as the framework dequantises them before it starts. Boxes are decoded in double as the framework does:
 * centre = code / scale * anchor size + anchor centre, half size = 0.5 * exp(code / scale) *
 * anchor size; (ymin, xmin, ymax, xmax) in float.
 *
 * Fast form (use_regular_nms 0): every anchor keeps its best min(max_classes_per_detection,
 * num_classes) classes, one suppression runs on each anchor's best score, and every kept anchor
 * fills max_classes_per_detection slots with its classes, best first, and counts as one detection
 * (as the framework's current kernel places them; older ones stepped one slot a class and wrote
 * past their outputs). Regular form: a suppression per class (at most
 * detections_per_class boxes), merged with the best so far into at most max_detections by a
 * stable sort on the score. A suppression keeps the scores at or above score_threshold, walks
 * them best first (equal scores in anchor order) and drops every later box whose overlap with a
 * kept one is above iou_threshold.
 *
 * out[0] boxes (4 floats a detection), out[1] classes and out[2] scores (one float a detection),
 * out[3] the number of detections; the entries past that number are zero. scratch[0] is the work
 * area, ai_detection_postprocess_scratch_words_codes() words of 4 bytes (the regular form over u8
 * codes reads the scores where they lie: 5 words an anchor, 3 a detection); with in_place set (inputs
 * that nothing reads after the layer) the work goes inside the inputs instead and there is no
 * scratch. Where an input holds u8 codes (fast form only) the scores take it all: each anchor's
 * best classes, the decoded boxes and the candidate list from their first 4-byte boundary, the
 * outputs possibly past them. Float inputs: the boxes are decoded over their encodings, the fast form keeps each anchor's best
 * classes and scores (up to 8 classes an anchor) over the front of the scores and its candidate
 * list after them, and the
 * regular form keeps each class's candidate list in the background column and its best so far
 * in class 0's column (without a background column the lists take scratch[0], n words:
 * ai_detection_postprocess_in_place_scratch_words()). The outputs are written last and may lie over the scores past their
 * word (2 p + 1) num_anchors (fast form, p classes an anchor) or their row 3 max_detections (regular form). A description
 * that does not fit is refused (status BAD_PARAMS) before any output is written; a decoded box of no height or width (which the framework refuses at run time)
 * gives no detection and the same status. */
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "ai_internal.h"

ai_size ai_detection_postprocess_scratch_words(ai_size anchors, ai_size classes_per_anchor, ai_size max_detections,
                                               ai_size detections_per_class, ai_i32 regular) {
    const ai_size selected = max_detections > detections_per_class ? max_detections : detections_per_class;
    /* decoded boxes, scores, kept scores, kept anchors, order, sort work, active flags */
    ai_size words = 10u * anchors + selected;
    if (regular)
        words += 8u * (max_detections + detections_per_class);
    else
        words += anchors * classes_per_anchor;
    return words;
}

ai_size ai_detection_postprocess_scratch_words_codes(ai_size anchors, ai_size classes_per_anchor,
                                                     ai_size max_detections, ai_size detections_per_class,
                                                     ai_i32 regular, ai_i32 box_codes, ai_i32 score_codes) {
    /* The regular form over u8 codes: decoded boxes, one candidate list, the best so far (anchor,
     * class, score); the scores are read where they lie. */
    if (regular && (box_codes || score_codes)) return 5u * anchors + 3u * max_detections;
    return ai_detection_postprocess_scratch_words(anchors, classes_per_anchor, max_detections, detections_per_class,
                                                  regular);
}

/* Stable sort of idx[0..n) by values[idx] descending (equal values keep their order), tmp of n. */
static void sort_desc(const ai_float* values, ai_i32* idx, ai_i32* tmp, ai_size n) {
    ai_size width, lo;
    for (width = 1; width < n; width *= 2) {
        for (lo = 0; lo < n; lo += 2 * width) {
            const ai_size mid = lo + width < n ? lo + width : n;
            const ai_size hi = lo + 2 * width < n ? lo + 2 * width : n;
            ai_size a = lo, b = mid, k = lo;
            while (a < mid && b < hi) tmp[k++] = values[idx[b]] > values[idx[a]] ? idx[b++] : idx[a++];
            while (a < mid) tmp[k++] = idx[a++];
            while (b < hi) tmp[k++] = idx[b++];
        }
        memcpy(idx, tmp, n * sizeof(ai_i32));
    }
}

static ai_float overlap(const ai_float* boxes, ai_size i, ai_size j) {
    const ai_float* a = boxes + 4 * i;
    const ai_float* b = boxes + 4 * j;
    const ai_float area_a = (a[2] - a[0]) * (a[3] - a[1]);
    const ai_float area_b = (b[2] - b[0]) * (b[3] - b[1]);
    ai_float ymin, xmin, ymax, xmax, ih, iw, inter;
    if (area_a <= 0.0f || area_b <= 0.0f) return 0.0f;
    ymin = a[0] > b[0] ? a[0] : b[0];
    xmin = a[1] > b[1] ? a[1] : b[1];
    ymax = a[2] < b[2] ? a[2] : b[2];
    xmax = a[3] < b[3] ? a[3] : b[3];
    ih = ymax - ymin > 0.0f ? ymax - ymin : 0.0f;
    iw = xmax - xmin > 0.0f ? xmax - xmin : 0.0f;
    inter = ih * iw;
    return inter / (area_a + area_b - inter);
}

/* The fast form in place keeps an anchor's best classes on the stack until its row is read. */
#define RT_DET_TOP_IN_PLACE 8u

ai_i32 ai_detection_postprocess_in_place_fits(ai_size anchors, ai_size num_scores, ai_size num_classes,
                                              ai_size classes_per_anchor, ai_size max_detections, ai_i32 regular) {
    if (regular)
        return num_classes > 0 && (num_scores == num_classes + 1 || num_scores == num_classes) &&
               max_detections <= anchors / 3;
    return classes_per_anchor >= 1 && classes_per_anchor <= RT_DET_TOP_IN_PLACE && num_scores >= 2 * classes_per_anchor + 1;
}

ai_size ai_detection_postprocess_in_place_scratch_words(ai_size anchors, ai_size num_scores, ai_size num_classes,
                                                        ai_i32 regular) {
    return regular && num_scores == num_classes ? anchors : 0u;
}

/* u8 inputs (or u8 box codes beside float scores), fast form: each anchor's best classes as
 * pairs, then the decoded boxes, then the candidate list, (2 p + 5) words an anchor, all inside
 * the scores from their first 4-byte boundary (up to 3 bytes in for u8 scores). */
ai_i32 ai_detection_postprocess_in_place_fits_codes(ai_size anchors, ai_size num_scores, ai_size num_classes,
                                                    ai_size classes_per_anchor, ai_size max_detections,
                                                    ai_i32 regular, ai_i32 box_codes, ai_i32 score_codes) {
    ai_size row_bytes, need;
    if (!box_codes && !score_codes)
        return ai_detection_postprocess_in_place_fits(anchors, num_scores, num_classes, classes_per_anchor,
                                                      max_detections, regular);
    if (regular || anchors == 0 || classes_per_anchor < 1 || classes_per_anchor > RT_DET_TOP_IN_PLACE ||
        num_scores > 0x3fffffffu)
        return 0;
    row_bytes = score_codes ? num_scores : 4u * num_scores;
    need = 4u * (2u * classes_per_anchor + 5u);
    if (row_bytes < need) return 0;
    /* The bytes to the first boundary of u8 scores come out of the rows' spare bytes. */
    return !score_codes || row_bytes - need >= 3u || (row_bytes - need) * anchors >= 3u;
}

/* An anchor index kept in a float slot of the inputs (copied as bytes: no type punning). */
static ai_i32 get_index(const ai_float* at) {
    ai_i32 v;
    memcpy(&v, at, sizeof v);
    return v;
}

static void set_index(ai_float* at, ai_i32 v) { memcpy(at, &v, sizeof v); }

/* A candidate list of anchor indices, entry j at list[j * stride], ordered by the anchor's score
 * (scores[anchor * score_stride]) best first, an equal score in anchor order: the order the
 * stable sort gives the list built in anchor order. No score is NaN (they passed the threshold). */
typedef struct {
    ai_float* list;
    ai_size stride;
    const ai_float* scores;
    ai_size score_stride;
    /* With codes set the scores are u8 codes there instead, read as ((float)code - zero) * scale. */
    const ai_u8* codes;
    ai_float scale, zero;
} candidates;

static ai_float score_of_anchor(const candidates* c, ai_size anchor) {
    if (c->codes) return ((ai_float)c->codes[anchor * c->score_stride] - c->zero) * c->scale;
    return c->scores[anchor * c->score_stride];
}

/* Merges a class's kept anchors (the candidate list's first `got`, best first) from the back into
 * the best so far: `total` entries (anchor, class, score), entry r at best + r * entry with its
 * words `field` apart. An equal score keeps the earlier entry first, as the stable sort of the two
 * runs does; the merged run is cut at max_detections. Returns its length. */
static ai_size merge_class(ai_float* best, ai_size entry, ai_size field, ai_size total, const candidates* cand,
                           ai_size got, ai_i32 k, ai_size max_detections) {
    ai_size a = total, b = got, p = total + got;
    const ai_size keep = p < max_detections ? p : max_detections;
    while (p > 0) {
        --p;
        if (b > 0) {
            const ai_i32 anchor = get_index(cand->list + (b - 1) * cand->stride);
            const ai_float score = score_of_anchor(cand, (ai_size)anchor);
            if (a == 0 || !(best[(a - 1) * entry + 2 * field] < score)) {
                --b;
                if (p < keep) {
                    set_index(best + p * entry, anchor);
                    set_index(best + p * entry + field, k);
                    best[p * entry + 2 * field] = score;
                }
                continue;
            }
        }
        --a;
        if (p < keep && p != a) {
            set_index(best + p * entry, get_index(best + a * entry));
            set_index(best + p * entry + field, get_index(best + a * entry + field));
            best[p * entry + 2 * field] = best[a * entry + 2 * field];
        }
    }
    return keep;
}

static int comes_after(const candidates* c, ai_size x, ai_size y) {
    const ai_i32 ax = get_index(c->list + x * c->stride), ay = get_index(c->list + y * c->stride);
    const ai_float sx = score_of_anchor(c, (ai_size)ax), sy = score_of_anchor(c, (ai_size)ay);
    return sy > sx || (!(sx > sy) && ax > ay);
}

static void swap_entries(const candidates* c, ai_size x, ai_size y) {
    const ai_i32 t = get_index(c->list + x * c->stride);
    set_index(c->list + x * c->stride, get_index(c->list + y * c->stride));
    set_index(c->list + y * c->stride, t);
}

static void sift_down(const candidates* c, ai_size root, ai_size n) {
    for (;;) {
        ai_size child = 2 * root + 1;
        if (child >= n) return;
        if (child + 1 < n && comes_after(c, child + 1, child)) ++child;
        if (!comes_after(c, child, root)) return;
        swap_entries(c, root, child);
        root = child;
    }
}

/* Heap sort in place: the order is total (anchor indices differ), so it matches the stable sort. */
static void sort_candidates(const candidates* c, ai_size n) {
    ai_size i;
    if (n < 2) return;
    for (i = n / 2; i-- > 0;) sift_down(c, i, n);
    for (i = n - 1; i > 0; --i) {
        swap_entries(c, 0, i);
        sift_down(c, 0, i);
    }
}

/* One suppression with no work area: the candidates (scores at or above the threshold) listed,
 * sorted, walked best first with the dropped ones marked -1; the kept anchors, best first, end
 * up at the front of the list (entry k is written only once entries up to k are walked).
 * Returns their number (at most limit). */
static ai_size suppress_in_place(const ai_layer_detection_postprocess* l, const ai_float* boxes, const candidates* c,
                                 ai_size limit) {
    ai_size n = 0, i, j, count = 0;
    for (i = 0; i < l->num_anchors; ++i)
        if (score_of_anchor(c, i) >= l->score_threshold) set_index(c->list + (n++) * c->stride, (ai_i32)i);
    sort_candidates(c, n);
    for (i = 0; i < n && count < limit; ++i) {
        const ai_i32 best = get_index(c->list + i * c->stride);
        if (best < 0) continue;
        set_index(c->list + (count++) * c->stride, best);
        for (j = i + 1; j < n; ++j) {
            const ai_i32 other = get_index(c->list + j * c->stride);
            if (other >= 0 && overlap(boxes, (ai_size)best, (ai_size)other) > l->iou_threshold)
                set_index(c->list + j * c->stride, -1);
        }
    }
    return count;
}

/* Value at of a float or u8 input (codes dequantised in float). */
typedef struct {
    const void* data;
    int codes;
    ai_float scale, zero;
} input_view;

static ai_float value_at(const input_view* v, ai_size at) {
    if (v->codes) return ((ai_float)((const ai_u8*)v->data)[at] - v->zero) * v->scale;
    return ((const ai_float*)v->data)[at];
}

typedef struct {
    const ai_layer_detection_postprocess* l;
    const ai_float* boxes; /* decoded, 4 a anchor */
    ai_float* kept_scores;
    ai_i32* kept;
    ai_i32* order;
    ai_i32* work;
    ai_i32* active;
} nms_area;

/* One suppression over scores[0..anchors): the kept anchors, best first, into selected; returns
 * their number (at most limit). */
static ai_size suppress(const nms_area* s, const ai_float* scores, ai_i32* selected, ai_size limit) {
    const ai_layer_detection_postprocess* l = s->l;
    ai_size n = 0, i, j, count = 0;
    for (i = 0; i < l->num_anchors; ++i)
        if (scores[i] >= l->score_threshold) {
            s->kept_scores[n] = scores[i];
            s->kept[n] = (ai_i32)i;
            ++n;
        }
    for (i = 0; i < n; ++i) {
        s->order[i] = (ai_i32)i;
        s->active[i] = 1;
    }
    sort_desc(s->kept_scores, s->order, s->work, n);
    for (i = 0; i < n && count < limit; ++i) {
        const ai_size best = (ai_size)s->kept[s->order[i]];
        if (!s->active[i]) continue;
        selected[count++] = (ai_i32)best;
        s->active[i] = 0;
        for (j = i + 1; j < n; ++j)
            if (s->active[j] && overlap(s->boxes, best, (ai_size)s->kept[s->order[j]]) > l->iou_threshold)
                s->active[j] = 0;
    }
    return count;
}

static void put(ai_float* boxes_out, ai_float* classes_out, ai_float* scores_out, ai_size at, const ai_float* box,
                ai_i32 cls, ai_float score) {
    memcpy(boxes_out + 4 * at, box, 4 * sizeof(ai_float));
    classes_out[at] = (ai_float)cls;
    scores_out[at] = score;
}

/* The m output slots zero: the boxes (4 words each), the classes and the scores. */
static void clear_detections(const ai_layer* layer, ai_size m) {
    memset(layer->out[0]->data, 0, m * 4 * sizeof(ai_float));
    memset(layer->out[1]->data, 0, m * sizeof(ai_float));
    memset(layer->out[2]->data, 0, m * sizeof(ai_float));
}

/* Box of anchor a from its codes (ey, ex, eh, ew), in double as the framework decodes it, into b:
 * 1 when it has no height or width. */
static int decode_box(const ai_layer_detection_postprocess* l, double ey, double ex, double eh, double ew,
                      const ai_float* a, ai_float* b) {
    const ai_float yc = (ai_float)(ey / (double)l->y_scale * (double)a[2] + (double)a[0]);
    const ai_float xc = (ai_float)(ex / (double)l->x_scale * (double)a[3] + (double)a[1]);
    const ai_float hh = (ai_float)(0.5 * exp(eh / (double)l->h_scale) * (double)a[2]);
    const ai_float hw = (ai_float)(0.5 * exp(ew / (double)l->w_scale) * (double)a[3]);
    b[0] = yc - hh;
    b[1] = xc - hw;
    b[2] = yc + hh;
    b[3] = xc + hw;
    return b[0] >= b[2] || b[1] >= b[3];
}

/* Anchor i's best p classes (p <= RT_DET_TOP_IN_PLACE), best first, ranked as the work-area form
 * ranks them (an equal score keeps the lower class first), as (class, score) pairs at
 * pairs[2 k], pairs[2 k + 1]: written once the whole row is read. */
/* Decodes every anchor's box from the box input read as it lies; nonzero where one is out of range. */
static int decode_boxes(const ai_layer_detection_postprocess* l, const input_view* enc, const ai_float* anchors,
                        ai_float* boxes) {
    int bad = 0;
    ai_size i;
    for (i = 0; i < l->num_anchors; ++i) {
        const ai_size e = i * l->box_size;
        const double ey = (double)value_at(enc, e), ex = (double)value_at(enc, e + 1);
        const double eh = (double)value_at(enc, e + 2), ew = (double)value_at(enc, e + 3);
        if (decode_box(l, ey, ex, eh, ew, anchors + 4 * i, boxes + 4 * i)) bad = 1;
    }
    return bad;
}

static void rank_row(const input_view* cls, ai_size row, ai_size c, ai_size p, ai_float* pairs) {
    ai_i32 top[RT_DET_TOP_IN_PLACE];
    ai_float top_score[RT_DET_TOP_IN_PLACE];
    ai_size filled = 0, j, k;
    for (k = 0; k < c; ++k) {
        const ai_float v = value_at(cls, row + k);
        ai_size at = filled;
        while (at > 0 && v > top_score[at - 1]) --at;
        if (at >= p) continue;
        for (j = filled < p ? filled : p - 1; j > at; --j) {
            top[j] = top[j - 1];
            top_score[j] = top_score[j - 1];
        }
        top[at] = (ai_i32)k;
        top_score[at] = v;
        if (filled < p) ++filled;
    }
    for (j = 0; j < p; ++j) {
        set_index(pairs + 2 * j, top[j]);
        pairs[2 * j + 1] = top_score[j];
    }
}

/* Decodes the boxes over their encodings (box i's four floats at 4 i, after anchor i's codes are
 * read: 4 i + 3 stays below box_size (i + 1)); 1 when a box has no height or width. */
static int decode_in_place(const ai_layer_detection_postprocess* l, ai_float* enc, const ai_float* anchors) {
    int bad_box = 0;
    ai_size i;
    for (i = 0; i < l->num_anchors; ++i) {
        const ai_float* e = enc + i * l->box_size;
        const double ey = (double)e[0], ex = (double)e[1], eh = (double)e[2], ew = (double)e[3];
        if (decode_box(l, ey, ex, eh, ew, anchors + 4 * i, enc + 4 * i)) bad_box = 1;
    }
    return bad_box;
}

/* The fast form's m output slots: detection i is the box of the list's anchor i with that anchor's
 * p (class, score) pairs (words 2 p a on from `pairs`), the slots past the detections zero. */
static void write_fast_outputs(ai_layer* layer, const candidates* cand, const ai_float* boxes, const ai_float* pairs,
                               ai_size p, ai_size total, ai_size m) {
    const ai_layer_detection_postprocess* l = (const ai_layer_detection_postprocess*)layer;
    ai_float* boxes_out = (ai_float*)layer->out[0]->data;
    ai_float* classes_out = (ai_float*)layer->out[1]->data;
    ai_float* scores_out = (ai_float*)layer->out[2]->data;
    ai_size i, k;
    clear_detections(layer, m);
    for (i = 0; i < total; ++i) {
        const ai_size a = (ai_size)get_index(cand->list + i * cand->stride);
        for (k = 0; k < p; ++k)
            put(boxes_out, classes_out, scores_out, i * l->max_classes_per_detection + k, boxes + 4 * a,
                get_index(pairs + 2 * p * a + 2 * k), pairs[2 * p * a + 2 * k + 1]);
    }
}

/* The whole post-process inside the two float inputs (checked by the caller), m output slots. */
static void forward_in_place(ai_layer* layer, ai_size m) {
    const ai_layer_detection_postprocess* l = (const ai_layer_detection_postprocess*)layer;
    const ai_size n = l->num_anchors, c = l->num_classes, row_size = l->num_scores;
    ai_float* boxes = (ai_float*)layer->in[0]->data;
    ai_float* scores = (ai_float*)layer->in[1]->data;
    ai_float* boxes_out = (ai_float*)layer->out[0]->data;
    ai_float* classes_out = (ai_float*)layer->out[1]->data;
    ai_float* scores_out = (ai_float*)layer->out[2]->data;
    ai_float* count_out = (ai_float*)layer->out[3]->data;
    ai_size i, k, total = 0;
    const int bad_box = decode_in_place(l, boxes, (const ai_float*)layer->weights[0]->data);
    if (bad_box) {
        clear_detections(layer, m);
        count_out[0] = 0.0f;
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    if (!l->use_regular_nms) {
        /* Anchor i's best p classes (p = min(max_classes_per_detection, c), at most
         * RT_DET_TOP_IN_PLACE), best first, go as (class, score) pairs to words 2 p i to 2 p (i + 1)
         * once its row (from word row_size i, row_size >= 2 p + 1) is read; the candidate list
         * takes words 2 p n to (2 p + 1) n. */
        const ai_size offset = row_size - c;
        const ai_size p = l->max_classes_per_detection < c ? l->max_classes_per_detection : c;
        candidates cand;
        input_view view;
        view.data = scores;
        view.codes = 0;
        view.scale = 1.0f;
        view.zero = 0.0f;
        cand.codes = NULL;
        cand.list = scores + 2 * p * n;
        cand.stride = 1;
        cand.scores = scores + 1;
        cand.score_stride = 2 * p;
        for (i = 0; i < n; ++i) rank_row(&view, i * row_size + offset, c, p, scores + 2 * p * i);
        total = suppress_in_place(l, boxes, &cand, l->max_detections);
        /* The outputs are written last: they may lie over the scores past word (2 p + 1) n. */
        write_fast_outputs(layer, &cand, boxes, scores, p, total, m);
    } else {
        /* Each class's candidates in the background column (word row_size j), or without one in
         * scratch[0] (n words). The best so far (anchor, class, score) lie in class 0's column
         * once it is done, entry r in its rows
         * 3 r to 3 r + 2 (3 max_detections <= n), merged from the back with each further class's
         * kept ones: an equal score keeps the earlier entry first, as the stable sort of the two
         * runs does. The outputs are written last: they may lie over the rows past 3
         * max_detections. */
        candidates cand;
        const ai_size offset = row_size - c;
        ai_float* best = scores + offset;
        const ai_size w = 3 * row_size;
        cand.codes = NULL;
        cand.list = offset ? scores : (ai_float*)layer->scratch[0]->data;
        cand.stride = offset ? row_size : 1;
        cand.score_stride = row_size;
        for (k = 0; k < c; ++k) {
            ai_size got, keep;
            cand.scores = scores + offset + k;
            got = suppress_in_place(l, boxes, &cand, l->detections_per_class);
            if (k == 0) {
                /* The kept scores go to the list past the kept anchors (2 keep <= n) before class
                 * 0's column takes the entries. */
                keep = got < l->max_detections ? got : l->max_detections;
                for (i = 0; i < keep; ++i)
                    cand.list[(keep + i) * cand.stride] =
                        cand.scores[(ai_size)get_index(cand.list + i * cand.stride) * row_size];
                for (i = 0; i < keep; ++i) {
                    set_index(best + i * w, get_index(cand.list + i * cand.stride));
                    set_index(best + i * w + row_size, 0);
                    best[i * w + 2 * row_size] = cand.list[(keep + i) * cand.stride];
                }
                total = keep;
                continue;
            }
            total = merge_class(best, w, row_size, total, &cand, got, (ai_i32)k, l->max_detections);
        }
        clear_detections(layer, m);
        for (i = 0; i < total; ++i)
            put(boxes_out, classes_out, scores_out, i, boxes + 4 * (ai_size)get_index(best + i * w),
                get_index(best + i * w + row_size), best[i * w + 2 * row_size]);
    }
    count_out[0] = (ai_float)total;
}

/* The fast form inside the scores when an input holds u8 codes (checked by the caller): the
 * scores' rows ranked first (anchor i's pairs at words 2 p i from the first 4-byte boundary, once
 * its row is read), the boxes decoded from the box codes (left as they are) after the pairs, the
 * candidate list after the boxes; the outputs last, possibly over the rest of the scores. */
static void forward_in_place_codes(ai_layer* layer, ai_size m, const input_view* enc, const input_view* cls) {
    const ai_layer_detection_postprocess* l = (const ai_layer_detection_postprocess*)layer;
    const ai_size n = l->num_anchors, c = l->num_classes, row_size = l->num_scores, offset = row_size - c;
    const ai_size p = l->max_classes_per_detection < c ? l->max_classes_per_detection : c;
    ai_u8* raw = (ai_u8*)layer->in[1]->data;
    const ai_size pad = (ai_size)((4u - (ai_size)((uintptr_t)raw & 3u)) & 3u);
    ai_float* pairs = (ai_float*)(void*)(raw + pad);
    ai_float* boxes = pairs + 2 * p * n;
    const ai_float* anchors = (const ai_float*)layer->weights[0]->data;
    candidates cand;
    ai_size i, total;
    int bad_box = 0;
    for (i = 0; i < n; ++i) rank_row(cls, i * row_size + offset, c, p, pairs + 2 * p * i);
    bad_box = decode_boxes(l, enc, anchors, boxes);
    if (bad_box) {
        clear_detections(layer, m);
        ((ai_float*)layer->out[3]->data)[0] = 0.0f;
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    cand.codes = NULL;
    cand.list = boxes + 4 * n;
    cand.stride = 1;
    cand.scores = pairs + 1;
    cand.score_stride = 2 * p;
    total = suppress_in_place(l, boxes, &cand, l->max_detections);
    /* Written after the list is walked: the outputs may lie over the scores past its end. */
    write_fast_outputs(layer, &cand, boxes, pairs, p, total, m);
    ((ai_float*)layer->out[3]->data)[0] = (ai_float)total;
}

/* The regular form where an input holds u8 codes, in a work area of
 * ai_detection_postprocess_scratch_words_codes() words: the boxes decoded (4 n words), each
 * class's candidate list (n words) over its column of the scores read where they lie, and the
 * best so far (anchor, class, score: 3 max_detections words), merged from the back with each
 * further class's kept ones: an equal score keeps the earlier entry first, as the stable sort of
 * the two runs does. The inputs are left as they are. */
static void forward_regular_codes(ai_layer* layer, ai_size m, const input_view* enc, const input_view* cls) {
    const ai_layer_detection_postprocess* l = (const ai_layer_detection_postprocess*)layer;
    const ai_size n = l->num_anchors, c = l->num_classes, row_size = l->num_scores, offset = row_size - c;
    const ai_float* anchors = (const ai_float*)layer->weights[0]->data;
    ai_float* boxes = (ai_float*)layer->scratch[0]->data;
    ai_float* list = boxes + 4 * n;
    ai_float* best = list + n;
    ai_float* boxes_out = (ai_float*)layer->out[0]->data;
    ai_float* classes_out = (ai_float*)layer->out[1]->data;
    ai_float* scores_out = (ai_float*)layer->out[2]->data;
    ai_float* count_out = (ai_float*)layer->out[3]->data;
    candidates cand;
    ai_size i, k, total = 0;
    const int bad_box = decode_boxes(l, enc, anchors, boxes);
    clear_detections(layer, m);
    if (bad_box) {
        count_out[0] = 0.0f;
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    cand.list = list;
    cand.stride = 1;
    cand.score_stride = row_size;
    cand.scale = cls->scale;
    cand.zero = cls->zero;
    for (k = 0; k < c; ++k) {
        ai_size got;
        cand.codes = cls->codes ? (const ai_u8*)cls->data + offset + k : NULL;
        cand.scores = cls->codes ? NULL : (const ai_float*)cls->data + offset + k;
        got = suppress_in_place(l, boxes, &cand, l->detections_per_class);
        total = merge_class(best, 3, 1, total, &cand, got, (ai_i32)k, l->max_detections);
    }
    for (i = 0; i < total; ++i)
        put(boxes_out, classes_out, scores_out, i, boxes + 4 * (ai_size)get_index(best + 3 * i),
            get_index(best + 3 * i + 1), best[3 * i + 2]);
    count_out[0] = (ai_float)total;
}

void forward_detection_postprocess(ai_layer* layer) {
    const ai_layer_detection_postprocess* l = (const ai_layer_detection_postprocess*)layer;
    ai_size n, c, offset, per_anchor, m, need, i, j, written = 0;
    const ai_float* anchors;
    input_view enc, cls;
    ai_float *boxes_out, *classes_out, *scores_out, *count_out, *area;
    nms_area s;
    ai_float* scores;
    ai_i32* selected;
    int bad_box = 0;
    if (!layer || !rt_layer_ok(layer, 2, 4, 1) ||
        ((!l->in_place || ai_detection_postprocess_in_place_scratch_words(l->num_anchors, l->num_scores, l->num_classes,
                                                                          l->use_regular_nms) > 0) &&
         (!layer->scratch || layer->n_scratch < 1 || !layer->scratch[0] || !layer->scratch[0]->data))) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    /* Sizes whose byte counts would not fit 31 bits are refused before any product is formed. */
    if (l->num_anchors > 0x1fffffffu || l->max_detections == 0 || l->max_detections > 0x00ffffffu ||
        l->max_classes_per_detection > 0x07ffffffu / l->max_detections || l->detections_per_class > 0x00ffffffu ||
        l->num_anchors > 0x07ffffffu / (l->max_classes_per_detection > 10u ? l->max_classes_per_detection : 10u)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    n = l->num_anchors;
    c = l->num_classes;
    offset = l->num_scores - c;
    per_anchor = l->max_classes_per_detection < c ? l->max_classes_per_detection : c;
    m = l->use_regular_nms ? l->max_detections : l->max_detections * l->max_classes_per_detection;
    for (i = 0; i < 2; ++i) {
        const ai_u32 f = layer->in[i]->format & LISIDUL_FORMAT_MASK;
        if (f != LISIDUL_FORMAT_FLOAT && f != LISIDUL_FORMAT_U8) n = 0;
    }
    enc.data = layer->in[0]->data;
    enc.codes = (layer->in[0]->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_U8;
    enc.scale = l->box_scale;
    enc.zero = (ai_float)l->box_zero_point;
    cls.data = layer->in[1]->data;
    cls.codes = (layer->in[1]->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_U8;
    cls.scale = l->score_scale;
    cls.zero = (ai_float)l->score_zero_point;
    for (i = 0; i < 4; ++i)
        if ((layer->out[i]->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT) n = 0;
    need = ai_detection_postprocess_scratch_words_codes(n, per_anchor, l->max_detections, l->detections_per_class,
                                                        l->use_regular_nms, enc.codes, cls.codes);
    if (n == 0 || c == 0 || l->num_scores < c || offset > 1 || l->box_size < 4 || per_anchor == 0 ||
        (l->use_regular_nms && l->detections_per_class == 0) || !(l->iou_threshold > 0.0f) ||
        !(l->iou_threshold <= 1.0f) || n > 0x7fffffffu / (l->num_scores > l->box_size ? l->num_scores : l->box_size) ||
        (layer->weights[0]->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_FLOAT ||
        layer->in[0]->byte_size < n * l->box_size * (enc.codes ? 1u : sizeof(ai_float)) ||
        layer->in[1]->byte_size < n * l->num_scores * (cls.codes ? 1u : sizeof(ai_float)) ||
        layer->weights[0]->byte_size < n * 4 * sizeof(ai_float) || layer->out[0]->byte_size < m * 4 * sizeof(ai_float) ||
        layer->out[1]->byte_size < m * sizeof(ai_float) || layer->out[2]->byte_size < m * sizeof(ai_float) ||
        layer->out[3]->byte_size < sizeof(ai_float) ||
        (l->in_place ? !ai_detection_postprocess_in_place_fits_codes(n, l->num_scores, c, per_anchor, l->max_detections,
                                                                     l->use_regular_nms, enc.codes, cls.codes) ||
                           (ai_detection_postprocess_in_place_scratch_words(n, l->num_scores, c, l->use_regular_nms) > 0 &&
                            layer->scratch[0]->byte_size < 4u * n)
                     : layer->scratch[0]->byte_size < need * 4u)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    if (l->in_place) {
        if (enc.codes || cls.codes)
            forward_in_place_codes(layer, m, &enc, &cls);
        else
            forward_in_place(layer, m);
        return;
    }
    if (l->use_regular_nms && (enc.codes || cls.codes)) {
        forward_regular_codes(layer, m, &enc, &cls);
        return;
    }
    anchors = (const ai_float*)layer->weights[0]->data;
    boxes_out = (ai_float*)layer->out[0]->data;
    classes_out = (ai_float*)layer->out[1]->data;
    scores_out = (ai_float*)layer->out[2]->data;
    count_out = (ai_float*)layer->out[3]->data;
    area = (ai_float*)layer->scratch[0]->data;
    s.l = l;
    s.boxes = area;
    scores = area + 4 * n;
    s.kept_scores = scores + n;
    s.kept = (ai_i32*)(void*)(s.kept_scores + n);
    s.order = s.kept + n;
    s.work = s.order + n;
    s.active = s.work + n;
    selected = s.active + n;

    bad_box = decode_boxes(l, &enc, anchors, area);
    clear_detections(layer, m);
    if (bad_box) {
        count_out[0] = 0.0f;
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }

    if (!l->use_regular_nms) {
        ai_i32* top = selected + (l->max_detections > l->detections_per_class ? l->max_detections : l->detections_per_class);
        ai_size kept;
        for (i = 0; i < n; ++i) {
            /* The anchor's best classes, best first; an equal score keeps the lower class first. */
            const ai_size row = i * l->num_scores + offset;
            ai_i32* t = top + i * per_anchor;
            ai_size filled = 0, k;
            for (k = 0; k < c; ++k) {
                const ai_float v = value_at(&cls, row + k);
                ai_size p = filled;
                while (p > 0 && v > value_at(&cls, row + (ai_size)t[p - 1])) --p;
                if (p >= per_anchor) continue;
                for (j = filled < per_anchor ? filled : per_anchor - 1; j > p; --j) t[j] = t[j - 1];
                t[p] = (ai_i32)k;
                if (filled < per_anchor) ++filled;
            }
            scores[i] = value_at(&cls, row + (ai_size)t[0]);
        }
        kept = suppress(&s, scores, selected, l->max_detections);
        /* Each kept anchor fills max_classes_per_detection slots (its classes first, zeros after
         * them) and counts once. */
        for (i = 0; i < kept; ++i) {
            const ai_size a = (ai_size)selected[i];
            const ai_size row = a * l->num_scores + offset;
            for (j = 0; j < per_anchor; ++j) {
                const ai_i32 k = top[a * per_anchor + j];
                put(boxes_out, classes_out, scores_out, i * l->max_classes_per_detection + j, area + 4 * a, k,
                    value_at(&cls, row + (ai_size)k));
            }
        }
        written = kept;
    } else {
        const ai_size cap = l->max_detections + l->detections_per_class;
        ai_i32* sel = selected;
        ai_i32* anchor_of = selected + (l->max_detections > l->detections_per_class ? l->max_detections
                                                                                      : l->detections_per_class);
        ai_i32* class_of = anchor_of + cap;
        ai_float* score_of = (ai_float*)(void*)(class_of + cap);
        ai_i32* pos = (ai_i32*)(void*)(score_of + cap);
        ai_i32* tmp = pos + cap;
        ai_i32* anchor_new = tmp + cap;
        ai_i32* class_new = anchor_new + cap;
        ai_float* score_new = (ai_float*)(void*)(class_new + cap);
        ai_size total = 0, k;
        for (k = 0; k < c; ++k) {
            ai_size got, size, keep;
            for (i = 0; i < n; ++i) scores[i] = value_at(&cls, i * l->num_scores + k + offset);
            got = suppress(&s, scores, sel, l->detections_per_class);
            size = total;
            for (i = 0; i < got; ++i) {
                anchor_of[size] = sel[i];
                class_of[size] = (ai_i32)k;
                score_of[size] = scores[sel[i]];
                ++size;
            }
            /* The best so far stand first: an equal score keeps the earlier entry first. */
            keep = size < l->max_detections ? size : l->max_detections;
            for (i = 0; i < size; ++i) pos[i] = (ai_i32)i;
            sort_desc(score_of, pos, tmp, size);
            for (i = 0; i < keep; ++i) {
                anchor_new[i] = anchor_of[pos[i]];
                class_new[i] = class_of[pos[i]];
                score_new[i] = score_of[pos[i]];
            }
            memcpy(anchor_of, anchor_new, keep * sizeof(ai_i32));
            memcpy(class_of, class_new, keep * sizeof(ai_i32));
            memcpy(score_of, score_new, keep * sizeof(ai_float));
            total = keep;
        }
        for (i = 0; i < total; ++i)
            put(boxes_out, classes_out, scores_out, written++, area + 4 * (ai_size)anchor_of[i], class_of[i],
                score_of[i]);
    }
    count_out[0] = (ai_float)written;
}
