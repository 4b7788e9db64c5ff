/* Runs a fixed set of kernels on generated data and prints every output byte (floats as their
 * bits) between two markers. Built for the host and for the emulated board; the two outputs
 * must be identical. */
#include <string.h>

#include "corvane_rt.h"

#ifdef CORVANE_RT_SEMIHOSTING
void semihosting_write0(const char* text);
static void put(const char* s) { semihosting_write0(s); }
#else
#include <stdio.h>
static void put(const char* s) { fputs(s, stdout); }
#endif

/* The library's pair of three scales (an internal function; the generator forms the same). */
void rt_quantize_multiplier_ratio(ai_float a, ai_float b, ai_float c, ai_i32* mult, ai_i32* shift);

static char line[4096];
static ai_size line_len;

static void flush_line(void) {
    line[line_len++] = '\n';
    line[line_len] = 0;
    put(line);
    line_len = 0;
}

static void hex_bytes(const char* name, const void* data, ai_size n) {
    static const char digits[] = "0123456789abcdef";
    const ai_u8* p = (const ai_u8*)data;
    ai_size i;
    line_len = 0;
    while (*name) line[line_len++] = *name++;
    line[line_len++] = ' ';
    for (i = 0; i < n; ++i) {
        line[line_len++] = digits[p[i] >> 4];
        line[line_len++] = digits[p[i] & 15];
        if (line_len > sizeof line - 8) flush_line();
    }
    flush_line();
}

static ai_u32 seed = 12345u;
static ai_u32 next(void) {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
}
static void fill_s8(ai_i8* p, ai_size n) {
    ai_size i;
    for (i = 0; i < n; ++i) p[i] = (ai_i8)(ai_i32)((next() & 255u) - 128u);
}
static void fill_f32(ai_float* p, ai_size n, ai_float span) {
    ai_size i;
    for (i = 0; i < n; ++i) p[i] = ((ai_float)(next() & 0xFFFFu) / 65535.0f - 0.5f) * 2.0f * span;
}

/* ONNX's QuantizeLinear (half to even) to int8 and uint8 codes at several zero points: random
 * quotients, ties on both sides of zero, the clamp edges and past +-511, infinities, NaN, -0 and
 * a subnormal; scale 0.25 keeps k + 0.5 ties exact, 0.1 gives inexact quotients. */
static ai_float qx[96];
static ai_u8 qy[96];
static ai_float bits_f32(ai_u32 b) {
    ai_float f;
    memcpy(&f, &b, sizeof f);
    return f;
}
static void quantize_table(void) {
    static const struct {
        const char* name;
        ai_u32 format;
        ai_i32 zp;
        ai_float scale;
    } q[] = {
        {"quantize_s8_z0", LISIDUL_FORMAT_S8, 0, 0.25f},     {"quantize_s8_zlo", LISIDUL_FORMAT_S8, -128, 0.25f},
        {"quantize_s8_zhi", LISIDUL_FORMAT_S8, 127, 0.25f},  {"quantize_s8_z5", LISIDUL_FORMAT_S8, 5, 0.1f},
        {"quantize_u8_z0", LISIDUL_FORMAT_U8, 0, 0.25f},     {"quantize_u8_z128", LISIDUL_FORMAT_U8, 128, 0.25f},
        {"quantize_u8_z255", LISIDUL_FORMAT_U8, 255, 0.1f},
    };
    static const ai_float edges[] = {0.5f,    -0.5f,   1.5f,    -1.5f,   2.5f,   -2.5f,   126.5f, 127.5f,
                                     -127.5f, -128.5f, 255.5f,  -255.5f, 511.5f, -512.5f, 513.0f, -513.0f,
                                     1.0e30f, -1.0e30f, 0.0f,   -0.0f};
    ai_size k, i, n_edges = sizeof edges / sizeof edges[0];
    for (k = 0; k < sizeof q / sizeof q[0]; ++k) {
        const ai_float s_[1] = {q[k].scale};
        ai_i8 z8[1];
        ai_u8 zu[1];
        ai_tensor t_in, t_out;
        ai_tensor *ins[1], *outs[1];
        ai_layer_quantize l;
        fill_f32(qx, sizeof qx / sizeof qx[0], 40.0f);
        /* The edges as codes: times the scale, exact at 0.25. */
        for (i = 0; i < n_edges; ++i) qx[i] = edges[i] * q[k].scale;
        qx[n_edges] = bits_f32(0x7f800000u);
        qx[n_edges + 1] = bits_f32(0xff800000u);
        qx[n_edges + 2] = bits_f32(0x7fc00000u);
        qx[n_edges + 3] = bits_f32(0x00000001u);
        z8[0] = (ai_i8)q[k].zp;
        zu[0] = (ai_u8)q[k].zp;
        memset(&t_in, 0, sizeof t_in);
        t_in.data = qx;
        t_in.format = LISIDUL_FORMAT_FLOAT;
        t_in.n = 1, t_in.h = 1, t_in.w = 1, t_in.ch = (ai_u32)(sizeof qx / sizeof qx[0]);
        t_in.byte_size = sizeof qx;
        t_out = t_in;
        t_out.data = qy;
        t_out.format = q[k].format;
        t_out.byte_size = sizeof qy;
        t_out.intq.size = 1, t_out.intq.scale = s_;
        t_out.intq.zeropoint = q[k].format == LISIDUL_FORMAT_S8 ? z8 : (const ai_i8*)zu;
        ins[0] = &t_in, outs[0] = &t_out;
        memset(&l, 0, sizeof l);
        l.in = ins, l.n_in = 1, l.out = outs, l.n_out = 1;
        memset(qy, 0xA5, sizeof qy);
        forward_quantize_half_even((ai_layer*)&l);
        hex_bytes(l.status == AI_LAYER_STATUS_OK ? q[k].name : "quantize_refused", qy, sizeof qy);
    }
}

static ai_i8 in8[8 * 8 * 4], w8[6 * 3 * 3 * 4], dw8[3 * 3 * 8], out8[8 * 8 * 8], b8[64];
static ai_i32 bias[8];
static ai_i16 col[2 * 8];
static ai_float wsc[8];
static ai_float inf[8 * 8 * 4], wf[6 * 3 * 3 * 4], bf[6], outf[8 * 8 * 8];
static ai_u8 wf_bytes[sizeof wf + 4];

/* A table of int8 convolution shapes that reaches every tail of the blocked bodies: odd channel
 * counts (blocks of two and four plus the rest), pixel counts not a multiple of two, taps not a
 * multiple of four, stride 2, padding, dilation, more channels than one block of multipliers, a
 * scratch too small or absent, and per-channel requantisation edges (a multiplier near 2^31,
 * shifts above 0, a shift of -31, one below -31 that flushes to zero, accumulators near 2^30). */
typedef struct {
    const char* name;
    int kind; /* 0: plain, 1: pointwise, 2: depthwise, 3: dilated depthwise */
    int in_w, in_h, in_ch, out_ch, fw, fh, sx, sy, px, py, d;
    int scratch; /* int16 values of scratch lent, 0: none */
    int edges;   /* 1: scales 1 and the edge multipliers; 2-5: the fold_ws, unfold_*_ws, pair_fold_ws sets;
                  * 6: fold_ws over small codes (inputs and weights shifted down), zero points 0,
                  * biases of a few hundred */
} conv_case;

static const conv_case conv_cases[] = {
    {"tab_pw_odd", 1, 7, 5, 19, 13, 1, 1, 1, 1, 0, 0, 1, 512, 0},
    {"tab_pw_even", 1, 6, 4, 8, 16, 1, 1, 1, 1, 0, 0, 1, 64, 0},
    {"tab_pw_stack", 1, 5, 3, 33, 5, 1, 1, 1, 1, 0, 0, 1, 0, 0},
    {"tab_pw_small_scratch", 1, 5, 3, 100, 3, 1, 1, 1, 1, 0, 0, 1, 16, 0},
    {"tab_pw_stride2", 1, 9, 9, 12, 6, 1, 1, 2, 2, 0, 0, 1, 256, 0},
    {"tab_pw_two_blocks", 1, 3, 3, 20, 70, 1, 1, 1, 1, 0, 0, 1, 256, 0},
    {"tab_pw_edges", 1, 5, 5, 27, 9, 1, 1, 1, 1, 0, 0, 1, 256, 1},
    {"tab_conv_rgb", 0, 9, 8, 3, 8, 3, 3, 2, 2, 1, 1, 1, 0, 0},
    {"tab_conv_s1p1", 0, 7, 6, 5, 7, 3, 3, 1, 1, 1, 1, 1, 0, 0},
    {"tab_conv_5x5", 0, 8, 7, 2, 3, 5, 5, 1, 1, 2, 2, 1, 0, 0},
    {"tab_conv_scratch", 0, 6, 6, 12, 5, 3, 3, 1, 1, 1, 1, 1, 512, 0},
    {"tab_conv_edges", 0, 6, 5, 3, 9, 3, 3, 1, 1, 1, 1, 1, 0, 1},
    /* Filters too large for a column on the stack: read straight from the input. */
    {"tab_conv_direct", 0, 9, 8, 7, 5, 5, 5, 1, 1, 2, 2, 1, 0, 0},
    {"tab_conv_direct_s2", 0, 11, 9, 7, 6, 5, 5, 2, 2, 2, 2, 1, 0, 0},
    {"tab_conv_direct_small_scratch", 0, 7, 7, 10, 4, 3, 3, 1, 1, 1, 1, 1, 8, 0},
    {"tab_conv_direct_edges", 0, 8, 7, 9, 9, 5, 3, 1, 1, 2, 1, 1, 0, 1},
    /* Rows of whole words but taps that are not (read from the input): pixel pairs across two
     * rows, windows clipped apart (each pixel's own edge taps), an odd channel left. */
    /* Rescalings at the ends of the range that folds the zero point, inside and outside. */
    {"tab_pw_fold_ends", 1, 7, 3, 16, 10, 1, 1, 1, 1, 0, 0, 1, 256, 2},
    {"tab_pw_unfold_high", 1, 7, 3, 16, 8, 1, 1, 1, 1, 0, 0, 1, 256, 3},
    {"tab_pw_unfold_low", 1, 7, 3, 16, 8, 1, 1, 1, 1, 0, 0, 1, 256, 4},
    {"tab_conv_fold_ends", 0, 6, 5, 8, 10, 3, 3, 1, 1, 1, 1, 1, 0, 2},
    {"tab_conv_direct_pairs", 0, 7, 5, 6, 5, 2, 3, 1, 1, 1, 1, 1, 0, 0},
    {"tab_conv_direct_pairs_s2", 0, 9, 8, 2, 7, 4, 4, 2, 2, 2, 2, 1, 0, 0},
    {"tab_conv_direct_wide_edges", 0, 7, 6, 9, 9, 5, 5, 1, 1, 2, 2, 1, 0, 1},
    {"tab_conv_direct_words_big", 0, 5, 5, 32, 6, 3, 3, 1, 1, 1, 1, 1, 0, 0},
    /* Rows of whole words but taps that are not, too deep for the stack column: read from the
     * input (the shallower ones of that kind take the column). */
    {"tab_conv_direct_rows_words", 0, 9, 10, 6, 5, 4, 8, 1, 1, 1, 3, 1, 0, 0},
    /* Filter rows of whole words, the filter too deep for two pixels' whole columns: one row's
     * column at a time. An odd pixel and channel count, pairs across two rows, rows and taps
     * outside the input for one pixel of a pair or both, an input narrower than the filter, more
     * channels than one block of multipliers. */
    {"tab_conv_rowcol_5x5", 0, 7, 5, 32, 5, 5, 5, 1, 1, 2, 2, 1, 0, 0},
    {"tab_conv_rowcol_s2_edges", 0, 8, 8, 32, 7, 5, 5, 2, 2, 2, 2, 1, 0, 1},
    {"tab_conv_rowcol_narrow", 0, 3, 4, 32, 4, 5, 5, 1, 1, 2, 2, 1, 0, 0},
    {"tab_conv_rowcol_blocks", 0, 5, 3, 32, 35, 3, 3, 1, 1, 1, 1, 1, 0, 2},
    /* Pixel pairs taken down a column: one output column over an odd row count (the last row
     * alone), and windows clipped so far that neighbours share no tap. */
    {"tab_conv_direct_column", 0, 4, 9, 6, 5, 4, 3, 1, 1, 0, 1, 1, 0, 0},
    {"tab_conv_direct_apart", 0, 3, 3, 3, 5, 4, 4, 3, 3, 3, 3, 1, 0, 0},
    /* Whole words of channels a tap, no scratch: a column on the stack filled a word at a time,
     * its padding taps zero. */
    {"tab_conv_words_s1p1", 0, 6, 5, 8, 7, 3, 3, 1, 1, 1, 1, 1, 0, 0},
    {"tab_conv_words_s2", 0, 9, 7, 12, 9, 3, 3, 2, 2, 1, 1, 1, 0, 0},
    {"tab_conv_words_24", 0, 7, 7, 24, 24, 3, 3, 1, 1, 1, 1, 1, 0, 1},
    {"tab_conv_words_5x5_s2", 0, 8, 9, 4, 5, 5, 5, 2, 2, 2, 2, 1, 0, 0},
    /* Channel counts not a multiple of four, windows inside the input copied row by row: rows of
     * three bytes (one channel, 3x3, stride 2, no padding), of four (one word), of fifteen (three
     * words and one overlapping), the edge windows beside them. */
    {"tab_conv_gray_s2", 0, 11, 10, 1, 6, 3, 3, 2, 2, 0, 0, 1, 0, 0},
    {"tab_conv_gray_4x2", 0, 9, 6, 1, 5, 4, 2, 1, 1, 1, 0, 1, 0, 0},
    {"tab_conv_rgb_5x5_s2", 0, 12, 11, 3, 7, 5, 5, 2, 2, 1, 1, 1, 0, 0},
    /* Two or three taps after the last group, taken as one more group from each channel's last
     * weight word: an even channel count, an odd one (its last channel after the pairs reads the
     * tail in tap order), two blocks of multipliers, one-wide rows (pixels paired down the
     * column), the multipliers at the ends of the folded range, pointwise tails. */
    {"tab_conv_tail2_even", 0, 7, 6, 2, 6, 3, 3, 1, 1, 1, 1, 1, 0, 2},
    {"tab_conv_tail3_blocks", 0, 5, 4, 3, 35, 3, 3, 1, 1, 1, 1, 1, 0, 5},
    {"tab_conv_tail2_one_wide", 0, 1, 7, 2, 5, 3, 3, 1, 1, 1, 1, 1, 0, 0},
    {"tab_conv_tail3_one_wide", 0, 1, 6, 5, 4, 1, 3, 1, 2, 0, 1, 1, 0, 2},
    {"tab_pw_tail3", 1, 5, 4, 7, 6, 1, 1, 1, 1, 0, 0, 1, 0, 0},
    {"tab_pw_tail2_odd", 1, 3, 5, 6, 9, 1, 1, 1, 1, 0, 0, 1, 0, 5},
    /* An odd pixel count (3x3 outputs): the last pixel's channels four at a time, then a pair and
     * one left; with tail taps of three, and with whole groups and the folded multipliers' ends. */
    {"tab_conv_odd_pixel_rgb", 0, 7, 7, 3, 9, 3, 3, 2, 2, 0, 0, 1, 0, 0},
    {"tab_conv_odd_pixel_words", 0, 5, 5, 8, 11, 3, 3, 2, 2, 1, 1, 1, 0, 2},
    {"tab_dw_s1p1", 2, 7, 6, 13, 13, 3, 3, 1, 1, 1, 1, 1, 0, 0},
    {"tab_dw_s2", 2, 9, 9, 8, 8, 3, 3, 2, 2, 0, 0, 1, 0, 0},
    {"tab_dw_5x5", 2, 6, 7, 6, 6, 5, 5, 1, 1, 2, 2, 1, 0, 0},
    {"tab_dw_two_blocks", 2, 4, 3, 70, 70, 3, 3, 1, 1, 1, 1, 1, 0, 0},
    {"tab_dw_edges", 2, 5, 4, 9, 9, 3, 3, 1, 1, 1, 1, 1, 0, 1},
    {"tab_dw_dilated", 3, 8, 7, 7, 7, 3, 3, 1, 1, 2, 2, 2, 0, 0},
    {"tab_dw_dilated_s2", 3, 9, 8, 5, 5, 3, 3, 2, 2, 1, 1, 2, 0, 0},
    /* Whole windows of filters other than 3x3, and an input narrower than the filter (no
     * pixel of the row has a whole window). */
    {"tab_dw_2x2_s2", 2, 8, 8, 16, 16, 2, 2, 2, 2, 0, 0, 1, 0, 0},
    {"tab_dw_5x3_edges", 2, 9, 7, 6, 6, 5, 3, 2, 1, 2, 1, 1, 0, 1},
    {"tab_dw_narrow", 2, 2, 3, 5, 5, 3, 3, 1, 1, 1, 1, 1, 0, 0},
    /* Stride 2 with a left edge and a right one (the last window one column short), rows of
     * three taps between them, the multipliers whose pairs fold. */
    {"tab_dw_s2_both_edges", 2, 7, 7, 12, 12, 3, 3, 2, 2, 1, 1, 1, 0, 5},
    /* Multipliers whose pairs fold the zero point though their scales' float check does not
     * (0.49 to 0.5, 2^-23 to 2^-20): the tables' own check. */
    {"tab_pw_fold_pairs", 1, 7, 3, 16, 8, 1, 1, 1, 1, 0, 0, 1, 256, 5},
    {"tab_conv_fold_pairs", 0, 6, 5, 8, 8, 3, 3, 1, 1, 1, 1, 1, 0, 5},
    {"tab_dw_fold_pairs", 2, 5, 4, 8, 8, 3, 3, 1, 1, 1, 1, 1, 0, 5},
    /* The folded range's ends over whole 3x3 windows with small codes, zero points and biases:
     * sums that stay inside the int8 range at shifts of -1, where a negative sum's rounding
     * constant shows in the outputs (the other rows' sums saturate there). */
    {"tab_dw_fold_small", 2, 7, 6, 8, 8, 3, 3, 1, 1, 1, 1, 1, 0, 6},
    /* Rows clipped at the top and bottom at once (one input row), and by two rows (5x5 over
     * three rows): the window's rows whole along x taken without the clipped loops. */
    {"tab_dw_one_row", 2, 6, 1, 8, 8, 3, 3, 1, 1, 1, 1, 1, 0, 0},
    {"tab_dw_5x5_short", 2, 7, 3, 8, 8, 5, 5, 1, 1, 2, 2, 1, 0, 0},
    /* Padding as deep as the filter: the first and last rows' windows hold no input row (their
     * outputs the biases' codes), the rows between them clipped at the top or bottom. */
    {"tab_dw_pad_beyond", 2, 5, 3, 8, 8, 2, 2, 1, 1, 1, 2, 1, 0, 0},
};

static ai_i8 tin[9 * 9 * 100], tw[70 * 3 * 3 * 20], tout[9 * 9 * 70];
static ai_i32 tbias[70];
static ai_float tws[70];
static ai_i16 tscratch[512];

/* Add and subtract over scale pairs that reach each rescaling form: the larger input scale's
 * multiplier exactly 2^30 without right shift (first, second or both inputs), both inputs with a
 * right shift, an output rescaling that needs a left shift, and zero points at the code ends. */
typedef struct {
    const char* name;
    ai_float s1, s2, so;
    int z1, z2, zo;
} add_case;

static const add_case add_cases[] = {
    {"tab_add_first_larger", 0.05f, 0.021f, 0.07f, -3, 4, 1},
    {"tab_add_second_larger", 0.0123f, 0.0871f, 0.05f, 17, -9, -20},
    {"tab_add_equal", 0.03f, 0.03f, 0.045f, -128, 127, 0},
    {"tab_add_tiny_output", 0.5f, 0.25f, 1e-7f, 0, 0, -128},
    {"tab_add_ends", 0.0039215689f, 0.0078431377f, 0.0117647061f, -128, -128, 127},
    /* A residual add of an int8 network: the second input's scale the larger, the output shift
     * deep enough to fold the zero point; and the first one's. */
    {"tab_add_residual", 0.0165711865f, 0.0294371359f, 0.0274341702f, -128, 4, -5},
    {"tab_add_residual_first", 0.0412f, 0.0093f, 0.0388f, 3, -128, 11},
};

static void add_table(void) {
    static ai_i8 a[203], b[203], o[203];
    ai_size i;
    fill_s8(a, sizeof a);
    fill_s8(b, sizeof b);
    for (i = 0; i < sizeof add_cases / sizeof add_cases[0]; ++i) {
        const add_case* k = &add_cases[i];
        ai_eltwise_params p;
        char name[64];
        ai_eltwise_prepare_add(&p, k->s1, k->z1, k->s2, k->z2, k->so, k->zo);
        ai_sum_buffer_INT8(o, a, b, sizeof o, 1, 1, &p);
        hex_bytes(k->name, o, sizeof o);
        ai_sub_buffer_INT8(o, a, b, sizeof o, 1, 1, &p);
        strcpy(name, k->name);
        strcat(name, "_sub");
        hex_bytes(name, o, sizeof o);
        /* One input broadcast along the run (a step of 0). */
        ai_sum_buffer_INT8(o, a, b, sizeof o, 1, 0, &p);
        strcpy(name, k->name);
        strcat(name, "_bcast");
        hex_bytes(name, o, sizeof o);
    }
}

/* The same convolution through the layer form, requantised in float as an ONNX layer asks
 * (requant_float): the board's DSP bodies against the host's plain ones. */
static ai_float tfbias[70];

/* fbias: the bias as float32 real values (AI_CONV_REQUANT_FLOAT_BIAS), a different offset for
 * each channel. */
static void conv_layer_float(const conv_case* k, ai_i8 in_zp, ai_i8 out_zp, ai_float in_scale, ai_float out_scale,
                             int out_w, int out_h, ai_i16* scratch, ai_u32 scratch_size, int fbias) {
    static char name[64];
    const ai_float in_s[1] = {in_scale}, out_s[1] = {out_scale};
    const ai_i8 in_z[1] = {in_zp}, out_z[1] = {out_zp};
    ai_tensor t_in, t_out, t_w, t_b, t_s;
    ai_tensor *ins[1], *outs[1], *ws[2], *ss[1];
    ai_layer_conv2d l;
    const int depthwise = k->kind >= 2;
    memset(&t_in, 0, sizeof t_in);
    t_in.data = tin;
    t_in.format = LISIDUL_FORMAT_S8;
    t_in.n = 1, t_in.h = (ai_u32)k->in_h, t_in.w = (ai_u32)k->in_w, t_in.ch = (ai_u32)k->in_ch;
    t_in.intq.size = 1, t_in.intq.scale = in_s, t_in.intq.zeropoint = in_z;
    t_out = t_in;
    t_out.data = tout;
    t_out.h = (ai_u32)out_h, t_out.w = (ai_u32)out_w, t_out.ch = (ai_u32)k->out_ch;
    t_out.intq.scale = out_s, t_out.intq.zeropoint = out_z;
    memset(&t_w, 0, sizeof t_w);
    t_w.data = tw;
    t_w.format = LISIDUL_FORMAT_S8;
    t_w.n = depthwise ? 1u : (ai_u32)k->out_ch, t_w.h = (ai_u32)k->fh, t_w.w = (ai_u32)k->fw;
    t_w.ch = depthwise ? (ai_u32)k->out_ch : (ai_u32)k->in_ch;
    t_w.intq.size = (ai_u32)k->out_ch, t_w.intq.scale = tws;
    memset(&t_b, 0, sizeof t_b);
    t_b.data = tbias;
    t_b.format = LISIDUL_FORMAT_S32;
    t_b.n = t_b.h = t_b.w = 1, t_b.ch = (ai_u32)k->out_ch;
    if (fbias) {
        int c;
        for (c = 0; c < k->out_ch; ++c)
            tfbias[c] = (ai_float)tbias[c] * in_scale * tws[c] * 0.75f + out_scale * (ai_float)(c % 5 - 2) * 3.3f;
        t_b.data = tfbias;
        t_b.format = LISIDUL_FORMAT_FLOAT;
    }
    memset(&t_s, 0, sizeof t_s);
    t_s.data = scratch;
    t_s.byte_size = scratch_size;
    ins[0] = &t_in, outs[0] = &t_out, ws[0] = &t_w, ws[1] = &t_b, ss[0] = &t_s;
    memset(&l, 0, sizeof l);
    l.in = ins, l.n_in = 1, l.out = outs, l.n_out = 1, l.weights = ws, l.n_weights = 2;
    l.scratch = ss, l.n_scratch = scratch ? 1 : 0;
    l.groups = 1;
    l.filter_stride.w = (ai_u32)k->sx, l.filter_stride.h = (ai_u32)k->sy;
    l.dilation.w = l.dilation.h = (ai_u32)k->d;
    l.filter_pad.size = 4;
    l.filter_pad.data[0] = l.filter_pad.data[2] = k->py;
    l.filter_pad.data[1] = l.filter_pad.data[3] = k->px;
    l.requant_float = fbias ? AI_CONV_REQUANT_FLOAT_BIAS : 1;
    memset(tout, 0, sizeof tout);
    if (depthwise) forward_dw_integer_SSSA((ai_layer*)&l);
    else forward_conv2d_integer_SSSA((ai_layer*)&l);
    strcpy(name, k->name);
    strcat(name, fbias ? "_fbias" : "");
    strcat(name, l.status == AI_LAYER_STATUS_OK ? "_float" : "_float_refused");
    hex_bytes(name, tout, (ai_size)out_w * (ai_size)out_h * (ai_size)k->out_ch);
}

/* A dense layer through the layer form, requantised in float as an ONNX layer asks
 * (requant_float): per tensor on the grouped layout, or a scale per output on the row-major one;
 * the board's DSP bodies against the host's. */
static void dense_layer_float(const char* base, ai_u32 n_in, ai_u32 n_out, ai_u32 rows, int per_channel, ai_i8 in_zp,
                              ai_i8 out_zp, int with_bias) {
    static char name[64];
    static const ai_float in_s[1] = {0.05f}, out_s[1] = {0.2f};
    ai_i8 in_z[1], out_z[1];
    ai_tensor t_in, t_out, t_w, t_b;
    ai_tensor *ins[1], *outs[1], *ws[2];
    ai_layer_dense l;
    ai_u32 o;
    in_z[0] = in_zp;
    out_z[0] = out_zp;
    for (o = 0; o < n_out; ++o) tws[o] = 0.002f + 0.0007f * (ai_float)(o % 7);
    memset(&t_in, 0, sizeof t_in);
    t_in.data = tin;
    t_in.format = LISIDUL_FORMAT_S8;
    t_in.n = rows, t_in.h = t_in.w = 1, t_in.ch = n_in;
    t_in.intq.size = 1, t_in.intq.scale = in_s, t_in.intq.zeropoint = in_z;
    t_out = t_in;
    t_out.data = tout;
    t_out.ch = n_out;
    t_out.intq.scale = out_s, t_out.intq.zeropoint = out_z;
    memset(&t_w, 0, sizeof t_w);
    t_w.data = tw;
    t_w.format = LISIDUL_FORMAT_S8;
    t_w.n = n_out, t_w.h = t_w.w = 1, t_w.ch = n_in;
    t_w.intq.size = per_channel ? n_out : 1, t_w.intq.scale = tws;
    memset(&t_b, 0, sizeof t_b);
    t_b.data = tbias;
    t_b.format = LISIDUL_FORMAT_S32;
    t_b.n = t_b.h = t_b.w = 1, t_b.ch = n_out;
    ins[0] = &t_in, outs[0] = &t_out, ws[0] = &t_w, ws[1] = &t_b;
    memset(&l, 0, sizeof l);
    l.in = ins, l.n_in = 1, l.out = outs, l.n_out = 1, l.weights = ws, l.n_weights = with_bias ? 2 : 1;
    l.requant_float = 1;
    memset(tout, 0, sizeof tout);
    if (per_channel) forward_dense_integer_SSSA_ch((ai_layer*)&l);
    else forward_dense_integer_SSSA((ai_layer*)&l);
    strcpy(name, base);
    strcat(name, per_channel ? "_ch" : "");
    strcat(name, l.status == AI_LAYER_STATUS_OK ? "_float" : "_float_refused");
    hex_bytes(name, tout, (ai_size)n_out * rows);
}

static void conv_table(void) {
    /* Multipliers near 2^31 (scale just below 1), shifts above 0, a right shift of 31, one below
     * -31 (flushed to zero), and ordinary ones. */
    static const ai_float edge_ws[] = {0.99999994f, 3.7f, 7.3e-10f, 1e-10f, 2.44e-4f, 1.9e-4f, 1.0f, 3.1e-4f, 0.5f};
    /* Real multipliers (0.05 ws / 0.11) just inside the range whose zero point is folded into
     * the rounding constants (near 0.49 and 2^-20), then sets with one beyond each end: above 0.5
     * (no right shift) and near 5e-10 (a right shift of 31, whose fold would overflow). */
    static const ai_float fold_ws[] = {1.0750f, 2.1e-6f, 0.3f, 1.07f, 5e-6f};
    static const ai_float unfold_hi_ws[] = {1.0750f, 2.1e-6f, 1.5f};
    static const ai_float unfold_lo_ws[] = {1.0750f, 2.1e-6f, 1.1e-9f};
    static const ai_float pair_fold_ws[] = {1.0790f, 1.05e-6f, 2.3e-7f, 0.3f};
    static ai_i32 rq_mult[70];
    static ai_i8 rq_shift[70];
    static char rq_name[64];
    static ai_i8 tin_kept[sizeof tin], tw_kept[sizeof tw];
    int small = 0;
    ai_size i;
    fill_s8(tin, sizeof tin);
    fill_s8(tw, sizeof tw);
    memcpy(tin_kept, tin, sizeof tin);
    memcpy(tw_kept, tw, sizeof tw);
    for (i = 0; i < sizeof conv_cases / sizeof conv_cases[0]; ++i) {
        const conv_case* k = &conv_cases[i];
        if (k->edges == 6 || small) {
            ai_size j;
            small = k->edges == 6;
            for (j = 0; j < sizeof tin; ++j) tin[j] = (ai_i8)(small ? tin_kept[j] / 16 : tin_kept[j]);
            for (j = 0; j < sizeof tw; ++j) tw[j] = (ai_i8)(small ? tw_kept[j] / 16 : tw_kept[j]);
        }
        const int out_w = (k->in_w + 2 * k->px - (k->d * (k->fw - 1) + 1)) / k->sx + 1;
        const int out_h = (k->in_h + 2 * k->py - (k->d * (k->fh - 1) + 1)) / k->sy + 1;
        const ai_float in_scale = k->edges == 1 ? 1.0f : 0.05f, out_scale = k->edges == 1 ? 1.0f : 0.11f;
        ai_i16* scratch = k->scratch ? tscratch : NULL;
        const ai_u32 scratch_size = (ai_u32)(k->scratch * (int)sizeof(ai_i16));
        const ai_i8 in_zp = (ai_i8)(small ? 0 : 3 - (int)i), out_zp = (ai_i8)(small ? 0 : (int)i * 5 - 40);
        int c;
        for (c = 0; c < k->out_ch; ++c) {
            tbias[c] = small ? (ai_i32)(next() % 401u) - 200 : (ai_i32)(next() % 40001u) - 20000;
            tws[c] = k->edges == 1   ? edge_ws[c % 9]
                     : k->edges == 2 || small ? fold_ws[c % 5]
                     : k->edges == 3 ? unfold_hi_ws[c % 3]
                     : k->edges == 4 ? unfold_lo_ws[c % 3]
                     : k->edges == 5 ? pair_fold_ws[c % 4]
                                     : 0.002f + 0.0003f * (ai_float)(c % 11);
        }
        if (k->edges == 1) {
            /* Accumulators near 2^30 of either sign. */
            tbias[2] = 1073741000;
            tbias[5] = -1073741000;
        }
        memset(tout, 0, sizeof tout);
        if (k->kind == 1)
            forward_lite_pw_sssa8_ch(tin, (ai_u16)k->in_w, (ai_u16)k->in_h, (ai_u16)k->sx, (ai_u16)k->sy,
                                     (ai_u16)k->in_ch, tw, (ai_u16)k->out_ch, tbias, in_zp, out_zp, in_scale,
                                     out_scale, tws, AI_LAYER_FORMAT_CHANNEL_LAST_VALID, tout, 1, scratch_size,
                                     scratch);
        else if (k->kind == 0)
            forward_lite_conv2d_sssa8_ch(tin, (ai_u16)k->in_w, (ai_u16)k->in_h, (ai_u16)k->in_ch, tw,
                                         (ai_u16)k->out_ch, (ai_u16)k->fw, (ai_u16)k->fh, (ai_u16)k->sx,
                                         (ai_u16)k->sy, k->px, k->py, tbias, in_zp, out_zp, in_scale, out_scale, tws,
                                         AI_LAYER_FORMAT_CHANNEL_LAST_VALID, tout, (ai_u16)out_w, (ai_u16)out_h, 1,
                                         scratch_size, scratch);
        else if (k->kind == 2)
            forward_lite_dw_sssa8_ch(tin, (ai_u16)k->in_w, (ai_u16)k->in_h, (ai_u16)k->in_ch, tw, (ai_u16)k->fw,
                                     (ai_u16)k->fh, k->px, k->py, (ai_u16)k->sx, (ai_u16)k->sy, tbias, in_zp, out_zp,
                                     in_scale, out_scale, tws, tout, (ai_u16)out_w, (ai_u16)out_h, 0, scratch_size,
                                     scratch);
        else
            forward_lite_dw_dilated_sssa8_ch(tin, (ai_u16)k->in_w, (ai_u16)k->in_h, (ai_u16)k->in_ch, tw,
                                             (ai_u16)k->out_ch, (ai_u16)k->fw, (ai_u16)k->fh, k->px, k->py,
                                             (ai_u16)k->sx, (ai_u16)k->sy, (ai_u16)k->d, (ai_u16)k->d, tbias, in_zp,
                                             out_zp, in_scale, out_scale, tws, tout, (ai_u16)out_w, (ai_u16)out_h, 0,
                                             scratch_size, scratch);
        hex_bytes(k->name, tout, (ai_size)out_w * (ai_size)out_h * (ai_size)k->out_ch);
        /* The same layer handed its pairs formed beforehand (as the generated tables hold them):
         * its line must repeat the one above. */
        for (c = 0; c < k->out_ch; ++c) {
            ai_i32 m, sh;
            rt_quantize_multiplier_ratio(in_scale, tws[c], out_scale, &m, &sh);
            rq_mult[c] = m;
            rq_shift[c] = (ai_i8)sh;
        }
        memset(tout, 0, sizeof tout);
        if (k->kind == 1)
            forward_lite_pw_sssa8_ch_rq(tin, (ai_u16)k->in_w, (ai_u16)k->in_h, (ai_u16)k->sx, (ai_u16)k->sy,
                                        (ai_u16)k->in_ch, tw, (ai_u16)k->out_ch, tbias, in_zp, out_zp, rq_mult,
                                        rq_shift, AI_LAYER_FORMAT_CHANNEL_LAST_VALID, tout, 1, scratch_size, scratch);
        else if (k->kind == 0)
            forward_lite_conv2d_sssa8_ch_rq(tin, (ai_u16)k->in_w, (ai_u16)k->in_h, (ai_u16)k->in_ch, tw,
                                            (ai_u16)k->out_ch, (ai_u16)k->fw, (ai_u16)k->fh, (ai_u16)k->sx,
                                            (ai_u16)k->sy, k->px, k->py, tbias, in_zp, out_zp, rq_mult, rq_shift,
                                            AI_LAYER_FORMAT_CHANNEL_LAST_VALID, tout, (ai_u16)out_w, (ai_u16)out_h, 1,
                                            scratch_size, scratch);
        else if (k->kind == 2)
            forward_lite_dw_sssa8_ch_rq(tin, (ai_u16)k->in_w, (ai_u16)k->in_h, (ai_u16)k->in_ch, tw, (ai_u16)k->fw,
                                        (ai_u16)k->fh, k->px, k->py, (ai_u16)k->sx, (ai_u16)k->sy, tbias, in_zp,
                                        out_zp, rq_mult, rq_shift, tout, (ai_u16)out_w, (ai_u16)out_h, 0,
                                        scratch_size, scratch);
        else
            forward_lite_dw_dilated_sssa8_ch_rq(tin, (ai_u16)k->in_w, (ai_u16)k->in_h, (ai_u16)k->in_ch, tw,
                                                (ai_u16)k->out_ch, (ai_u16)k->fw, (ai_u16)k->fh, k->px, k->py,
                                                (ai_u16)k->sx, (ai_u16)k->sy, (ai_u16)k->d, (ai_u16)k->d, tbias,
                                                in_zp, out_zp, rq_mult, rq_shift, tout, (ai_u16)out_w,
                                                (ai_u16)out_h, 0, scratch_size, scratch);
        strcpy(rq_name, k->name);
        strcat(rq_name, "_rq");
        hex_bytes(rq_name, tout, (ai_size)out_w * (ai_size)out_h * (ai_size)k->out_ch);
        if (k->kind <= 1) {
            /* The same pairs and no bias (the DSP bodies start such sums from zeros of their own). */
            memset(tout, 0, sizeof tout);
            if (k->kind == 1)
                forward_lite_pw_sssa8_ch_rq(tin, (ai_u16)k->in_w, (ai_u16)k->in_h, (ai_u16)k->sx, (ai_u16)k->sy,
                                            (ai_u16)k->in_ch, tw, (ai_u16)k->out_ch, NULL, in_zp, out_zp, rq_mult,
                                            rq_shift, AI_LAYER_FORMAT_CHANNEL_LAST_VALID, tout, 1, scratch_size,
                                            scratch);
            else
                forward_lite_conv2d_sssa8_ch_rq(tin, (ai_u16)k->in_w, (ai_u16)k->in_h, (ai_u16)k->in_ch, tw,
                                                (ai_u16)k->out_ch, (ai_u16)k->fw, (ai_u16)k->fh, (ai_u16)k->sx,
                                                (ai_u16)k->sy, k->px, k->py, NULL, in_zp, out_zp, rq_mult, rq_shift,
                                                AI_LAYER_FORMAT_CHANNEL_LAST_VALID, tout, (ai_u16)out_w,
                                                (ai_u16)out_h, 1, scratch_size, scratch);
            strcpy(rq_name, k->name);
            strcat(rq_name, "_nobias");
            hex_bytes(rq_name, tout, (ai_size)out_w * (ai_size)out_h * (ai_size)k->out_ch);
        }
        conv_layer_float(k, in_zp, out_zp, in_scale, out_scale, out_w, out_h, scratch, scratch_size, 0);
        conv_layer_float(k, in_zp, out_zp, in_scale, out_scale, out_w, out_h, scratch, scratch_size, 1);
    }
}

/* Convolutions whose output the generator lays over their input, at the distances it chose
 * for these shapes (the output first, the input `gap` bytes on): each printed from the shared
 * buffer and, as `_apart`, from buffers of their own; the two lines must be equal. A depthwise
 * layer whose distance is not whole pixels (3 and 17 channels), a plain one whose windows the
 * direct body pairs down a column, one of more channels than a block of multipliers, and a
 * depthwise one at a distance of whole pixels (the four-channel body serves it). */
typedef struct {
    const char* name;
    int depthwise, in_w, in_h, in_ch, out_ch, fw, fh, sx, sy, px, py, out_w, out_h, gap;
} overlay_case;

static const overlay_case overlay_cases[] = {
    {"tab_overlay_dw_s12", 1, 23, 11, 3, 3, 2, 2, 1, 2, 0, 0, 22, 5, 68},
    {"tab_overlay_dw_ch17", 1, 13, 8, 17, 17, 1, 2, 1, 1, 0, 0, 13, 7, 224},
    {"tab_overlay_conv_pairs_down", 0, 3, 4, 13, 24, 5, 5, 1, 2, 2, 1, 3, 2, 132},
    {"tab_overlay_conv_blocks", 0, 23, 16, 6, 40, 3, 3, 3, 3, 0, 0, 7, 5, 280},
    {"tab_overlay_dw_whole_pixels", 1, 12, 8, 8, 8, 3, 3, 1, 1, 1, 1, 12, 8, 104},
};

static void overlay_run(const overlay_case* k, const ai_i8* in, ai_i8* out, const ai_i32* mult, const ai_i8* shift) {
    if (k->depthwise)
        forward_lite_dw_sssa8_ch_rq(in, (ai_u16)k->in_w, (ai_u16)k->in_h, (ai_u16)k->in_ch, tw, (ai_u16)k->fw,
                                    (ai_u16)k->fh, k->px, k->py, (ai_u16)k->sx, (ai_u16)k->sy, tbias, -5, 7, mult,
                                    shift, out, (ai_u16)k->out_w, (ai_u16)k->out_h, 0, 0, NULL);
    else
        forward_lite_conv2d_sssa8_ch_rq(in, (ai_u16)k->in_w, (ai_u16)k->in_h, (ai_u16)k->in_ch, tw, (ai_u16)k->out_ch,
                                        (ai_u16)k->fw, (ai_u16)k->fh, (ai_u16)k->sx, (ai_u16)k->sy, k->px, k->py, tbias,
                                        -5, 7, mult, shift, AI_LAYER_FORMAT_CHANNEL_LAST_VALID, out,
                                        (ai_u16)k->out_w, (ai_u16)k->out_h, 1, 0, NULL);
}

static void overlay_table(void) {
    static ai_i8 shared[4096], apart_in[4096], apart_out[4096];
    static ai_i32 mult[64];
    static ai_i8 shift[64];
    static char name[64];
    ai_size i;
    for (i = 0; i < sizeof overlay_cases / sizeof overlay_cases[0]; ++i) {
        const overlay_case* k = &overlay_cases[i];
        const ai_size in_n = (ai_size)k->in_w * k->in_h * k->in_ch, out_n = (ai_size)k->out_w * k->out_h * k->out_ch;
        const int taps = k->depthwise ? k->fw * k->fh : k->fw * k->fh * k->in_ch;
        int c, root = 1;
        while ((root + 1) * (root + 1) <= taps) ++root;
        /* Outputs spread over the codes rather than saturated: a sum's spread grows as the
         * root of its taps. */
        for (c = 0; c < k->out_ch; ++c) {
            ai_i32 m, sh;
            rt_quantize_multiplier_ratio(0.05f, 0.002f + 0.0003f * (ai_float)(c % 11), 0.05f * 0.0035f * 48.0f * (ai_float)root, &m, &sh);
            mult[c] = m;
            shift[c] = (ai_i8)sh;
            tbias[c] = (ai_i32)(next() % 4001u) - 2000;
        }
        fill_s8(apart_in, in_n);
        memcpy(shared + k->gap, apart_in, in_n);
        overlay_run(k, shared + k->gap, shared, mult, shift);
        hex_bytes(k->name, shared, out_n);
        overlay_run(k, apart_in, apart_out, mult, shift);
        strcpy(name, k->name);
        strcat(name, "_apart");
        hex_bytes(name, apart_out, out_n);
    }
}

/* Int8 pools over shapes that reach every tail of the four-channel bodies: channel counts below,
 * at and between multiples of four, windows clipped by padding, stride 2, padding counted or not,
 * a window of more than 256 pixels at both ends of the codes (the 16-bit partial sums), the MEAN
 * arithmetic, and the lite max pool rescaled or not, with a negative scale (its minimum). */
typedef struct {
    const char* name;
    int in_w, in_h, ch, pw, ph, sx, sy, px, py;
    int fill; /* 0: random, 1: all -128, 2: all 127 */
} pool_case;

static const pool_case pool_cases[] = {
    {"tab_pool_ch1", 5, 4, 1, 2, 2, 1, 1, 0, 0, 0},
    {"tab_pool_ch4_s2", 8, 8, 4, 2, 2, 2, 2, 0, 0, 0},
    {"tab_pool_ch7_pad", 6, 5, 7, 3, 3, 1, 1, 1, 1, 0},
    {"tab_pool_ch13_s2_pad", 9, 7, 13, 3, 3, 2, 2, 1, 1, 0},
    {"tab_pool_ch16_wide", 7, 3, 16, 5, 2, 2, 1, 2, 0, 0},
    {"tab_pool_big_low", 17, 17, 6, 17, 17, 1, 1, 0, 0, 1},
    {"tab_pool_big_high", 17, 17, 5, 17, 17, 1, 1, 0, 0, 2},
    {"tab_pool_big_random", 17, 18, 9, 17, 17, 1, 1, 0, 0, 0},
};

static void pool_table(void) {
    static ai_i8 pin[17 * 18 * 16], pout[9 * 8 * 16];
    static const ai_float in_scale[1] = {0.05f}, out_scale[1] = {0.037f};
    static const ai_i8 in_zero[1] = {-7}, out_zero[1] = {11};
    ai_size i;
    for (i = 0; i < sizeof pool_cases / sizeof pool_cases[0]; ++i) {
        const pool_case* k = &pool_cases[i];
        const int out_w = (k->in_w + 2 * k->px - k->pw) / k->sx + 1, out_h = (k->in_h + 2 * k->py - k->ph) / k->sy + 1;
        const ai_size n_in = (ai_size)k->in_w * k->in_h * k->ch, n_out = (ai_size)out_w * out_h * k->ch;
        ai_tensor tin_ = {0}, tout_ = {0};
        ai_tensor* ins[1];
        ai_tensor* outs[1];
        ai_layer_pool l;
        char name[64];
        int pass;
        if (k->fill == 0) fill_s8(pin, n_in);
        else memset(pin, k->fill == 1 ? 0x80 : 0x7f, n_in);
        tin_.data = pin;
        tin_.n = 1;
        tin_.h = (ai_u32)k->in_h;
        tin_.w = (ai_u32)k->in_w;
        tin_.ch = (ai_u32)k->ch;
        tin_.intq.size = 1;
        tin_.intq.scale = in_scale;
        tin_.intq.zeropoint = in_zero;
        tout_ = tin_;
        tout_.data = pout;
        tout_.h = (ai_u32)out_h;
        tout_.w = (ai_u32)out_w;
        tout_.intq.scale = out_scale;
        tout_.intq.zeropoint = out_zero;
        ins[0] = &tin_;
        outs[0] = &tout_;
        memset(&l, 0, sizeof l);
        l.in = ins;
        l.n_in = 1;
        l.out = outs;
        l.n_out = 1;
        l.pool_size.w = (ai_u32)k->pw;
        l.pool_size.h = (ai_u32)k->ph;
        l.pool_stride.w = (ai_u32)k->sx;
        l.pool_stride.h = (ai_u32)k->sy;
        l.pool_pad.size = 4;
        l.pool_pad.data[0] = l.pool_pad.data[2] = k->py;
        l.pool_pad.data[1] = l.pool_pad.data[3] = k->px;
        for (pass = 0; pass < 6; ++pass) {
            static const char* const suffix[] = {"_max", "_avg", "_avg_count_pad", "_lite_max", "_lite_rescaled",
                                                 "_lite_min"};
            memset(pout, 0x55, sizeof pout);
            l.count_include_pad = pass == 2;
            if (pass == 0) forward_mp_integer_INT8((ai_layer*)&l);
            else if (pass <= 2) forward_ap_integer_INT8((ai_layer*)&l);
            else if (pass == 3)
                forward_lite_maxpool_is8os8_scalepos(pin, pout, (ai_u16)k->in_w, (ai_u16)k->in_h, (ai_u16)k->ch,
                                                     (ai_u16)k->pw, (ai_u16)k->ph, (ai_u16)k->px, (ai_u16)k->py,
                                                     (ai_u16)k->sx, (ai_u16)k->sy, (ai_u16)out_w, (ai_u16)out_h, 1.0f,
                                                     3, 3);
            else if (pass == 4)
                forward_lite_maxpool_is8os8_scalepos(pin, pout, (ai_u16)k->in_w, (ai_u16)k->in_h, (ai_u16)k->ch,
                                                     (ai_u16)k->pw, (ai_u16)k->ph, (ai_u16)k->px, (ai_u16)k->py,
                                                     (ai_u16)k->sx, (ai_u16)k->sy, (ai_u16)out_w, (ai_u16)out_h,
                                                     0.73f, -7, 11);
            else
                forward_lite_maxpool_is8os8_scaleneg(pin, pout, (ai_u16)k->in_w, (ai_u16)k->in_h, (ai_u16)k->ch,
                                                     (ai_u16)k->pw, (ai_u16)k->ph, (ai_u16)k->px, (ai_u16)k->py,
                                                     (ai_u16)k->sx, (ai_u16)k->sy, (ai_u16)out_w, (ai_u16)out_h,
                                                     -0.73f, -7, 11);
            strcpy(name, k->name);
            strcat(name, suffix[pass]);
            hex_bytes(name, pout, n_out);
        }
        /* MEAN's arithmetic: windows inside the input only. */
        if (k->px == 0 && k->py == 0) {
            memset(pout, 0x55, sizeof pout);
            forward_ap_mean_integer_INT8((ai_layer*)&l);
            strcpy(name, k->name);
            strcat(name, "_mean");
            hex_bytes(name, pout, n_out);
        }
    }
}

int main(void) {
    ai_u32 i;
    put("BEGIN-RESULTS\n");
    fill_s8(in8, sizeof in8);
    fill_s8(w8, sizeof w8);
    fill_s8(dw8, sizeof dw8);
    for (i = 0; i < 8; ++i) {
        bias[i] = (ai_i32)(next() % 4001u) - 2000;
        wsc[i] = 0.002f + 0.0007f * (ai_float)i;
    }
    /* 3x3 convolution, stride 2, pad 1, per-channel scales. */
    forward_lite_conv2d_sssa8_ch(in8, 8, 8, 4, w8, 6, 3, 3, 2, 2, 1, 1, bias, -3, 5, 0.05f, 0.11f, wsc,
                                 AI_LAYER_FORMAT_CHANNEL_LAST_VALID, out8, 4, 4, 1, 0, NULL);
    hex_bytes("conv2d_s8", out8, 4 * 4 * 6);
    /* Three input channels, stride 1, pad 1, five output channels: window rows of 3, 6 and 9
     * inputs (a block of four and the rest), a block of four channels and one left. */
    forward_lite_conv2d_sssa8_ch(in8, 8, 8, 3, w8, 5, 3, 3, 1, 1, 1, 1, bias, 4, -2, 0.05f, 0.11f, wsc,
                                 AI_LAYER_FORMAT_CHANNEL_LAST_VALID, out8, 8, 8, 1, 0, NULL);
    hex_bytes("conv2d_s8_tails", out8, 8 * 8 * 5);
    /* Pointwise over two 16-bit input columns in the scratch: 63 pixels (the last pair has one),
     * four input channels, seven output channels; and six input channels (a block of four and
     * two left). */
    forward_lite_pw_sssa8_ch(in8, 9, 7, 1, 1, 4, w8, 7, bias, -7, 2, 0.05f, 0.11f, wsc,
                             AI_LAYER_FORMAT_CHANNEL_LAST_VALID, out8, 1, sizeof col, col);
    hex_bytes("pw_s8_col", out8, 9 * 7 * 7);
    forward_lite_pw_sssa8_ch(in8, 6, 7, 1, 1, 6, w8, 5, bias, 9, -4, 0.05f, 0.11f, wsc,
                             AI_LAYER_FORMAT_CHANNEL_LAST_VALID, out8, 1, sizeof col, col);
    hex_bytes("pw_s8_col_tails", out8, 6 * 7 * 5);
    /* Depthwise, multiplier 2, pad 1. */
    forward_lite_dw_dm_sssa8_ch(in8, 8, 8, 4, dw8, 8, 3, 3, 1, 1, 1, 1, bias, 7, -9, 0.05f, 0.03f, wsc, out8, 8,
                                8, 0, 0, NULL);
    hex_bytes("dw_dm_s8", out8, 8 * 8 * 8);
    /* Dense. */
    forward_lite_dense_is8os8ws8(out8, in8, w8, bias, 2, -1, 32, 6, 2, 0.05f, 0.2f, 0.004f, NULL);
    hex_bytes("dense_s8", out8, 12);
    /* Dense of 7 outputs over 35 inputs: a group of six rows and one row left, blocks of four
     * inputs and three left. */
    forward_lite_dense_is8os8ws8(out8, w8, in8, bias, -5, 3, 35, 7, 2, 0.05f, 0.2f, 0.004f, NULL);
    hex_bytes("dense_s8_tails", out8, 14);
    /* Dense with its requantisation formed beforehand, on each tail of its body: groups of six
     * rows and rows left (in pairs and one), blocks of four inputs and inputs left, a single
     * input, no group, no bias; rescalings that fold the zero point and ones that do not (a left shift, a right
     * shift above 23, no multiplier, a multiplier just below 2^31). */
    {
        static const struct {
            const char* name;
            ai_u16 n_in, n_out;
            ai_u32 rows;
            ai_i32 m, shift;
            int with_bias;
            int small; /* inputs and weights divided by 16: sums inside the int8 range */
        } rq[] = {
            {"dense_rq_tails", 35, 7, 2, 1319413900, -9, 1, 0},
            {"dense_rq_one_input", 1, 16, 1, 2039655759, -7, 1, 0},
            {"dense_rq_no_group", 16, 1, 3, 1630361784, -5, 1, 0},
            {"dense_rq_no_bias", 20, 13, 1, 1561796740, -6, 0, 0},
            {"dense_rq_left_shift", 9, 8, 2, 1610612736, 1, 1, 0},
            {"dense_rq_deep_shift", 24, 6, 1, 1861412311, -24, 1, 0},
            {"dense_rq_zero", 8, 7, 1, 0, 0, 1, 0},
            {"dense_rq_high", 12, 7, 2, 2147483647, -7, 1, 0},
            /* Two groups and two pairs of rows left (a 16-wide hidden layer); no group, a pair and
             * one row left over three inputs, the smallest right shift; ten groups over two
             * stretches of sums (the first one full) and five rows left; one output of two
             * inputs, no bias, the multiplier 2^30. */
            {"dense_rq_pairs", 16, 16, 1, 1500000000, -8, 1, 0},
            {"dense_rq_odd_rows", 3, 5, 2, 1100000000, -1, 1, 0},
            {"dense_rq_stretches", 6, 65, 2, 1900000000, -9, 1, 0},
            {"dense_rq_one_wide", 2, 1, 3, 1073741824, -3, 0, 0},
            /* The smallest right shift over sums that stay inside the int8 range, where the
             * folded rounding constant's lowest bit shows (the rows above saturate there). */
            {"dense_rq_small_sums", 2, 8, 2, 1200000000, -1, 0, 1},
        };
        ai_size k;
        for (k = 0; k < sizeof rq / sizeof rq[0]; ++k) {
            fill_s8(tin, (ai_size)rq[k].n_in * rq[k].rows);
            fill_s8(tw, (ai_size)rq[k].n_in * rq[k].n_out);
            if (rq[k].small) {
                for (i = 0; i < rq[k].n_in * rq[k].rows; ++i) tin[i] = (ai_i8)(tin[i] / 16);
                for (i = 0; i < rq[k].n_in * rq[k].n_out; ++i) tw[i] = (ai_i8)(tw[i] / 16);
            }
            for (i = 0; i < rq[k].n_out; ++i) tbias[i] = (ai_i32)(next() % 8001u) - 4000;
            forward_lite_dense_is8os8ws8_rq(tout, tin, tw, rq[k].with_bias ? tbias : NULL, (ai_i8)(7 - (ai_i32)k * 3),
                                            (ai_i8)((ai_i32)k * 5 - 9), rq[k].n_in, rq[k].n_out, rq[k].rows, rq[k].m,
                                            rq[k].shift, NULL);
            hex_bytes(rq[k].name, tout, (ai_size)rq[k].n_out * rq[k].rows);
            /* The same shapes requantised in float, as an ONNX layer asks. */
            dense_layer_float(rq[k].name, rq[k].n_in, rq[k].n_out, rq[k].rows, 0, (ai_i8)(7 - (ai_i32)k * 3),
                              (ai_i8)((ai_i32)k * 5 - 9), rq[k].with_bias);
            dense_layer_float(rq[k].name, rq[k].n_in, rq[k].n_out, rq[k].rows, 1, (ai_i8)(7 - (ai_i32)k * 3),
                              (ai_i8)((ai_i32)k * 5 - 9), rq[k].with_bias);
        }
    }
    /* Softmax. */
    {
        ai_i32 m, s, dm;
        ai_softmax_params(1.0, 0.0625, &m, &s, &dm);
        forward_lite_nl_softmax_is8os8(out8, in8, 64, 1, 16, m, s, dm, NULL);
        hex_bytes("softmax_s8", out8, 64);
    }
    /* Add with differing scales. */
    {
        ai_eltwise_params p;
        ai_eltwise_prepare_add(&p, 0.05f, -3, 0.021f, 4, 0.07f, 1);
        ai_sum_buffer_INT8(out8, in8, w8, 64, 1, 1, &p);
        hex_bytes("add_s8", out8, 64);
        add_table();
        ai_eltwise_prepare_mul(&p, 0.05f, -3, 0.021f, 4, 0.01f, 1);
        ai_mul_buffer_INT8(out8, in8, w8, 64, 1, 1, &p);
        hex_bytes("mul_s8", out8, 64);
    }
    /* Max pool with requantisation. */
    forward_lite_maxpool_is8os8_scalepos(in8, b8, 8, 8, 4, 2, 2, 0, 0, 2, 2, 4, 4, 0.75f, -3, 2);
    hex_bytes("maxpool_s8", b8, 64);
    /* Float convolution, activations. */
    fill_f32(inf, 8 * 8 * 4, 2.0f);
    fill_f32(wf, 6 * 3 * 3 * 4, 0.5f);
    fill_f32(bf, 6, 0.1f);
    forward_lite_conv2d_if32of32wf32(inf, outf, (const ai_u8*)wf, (const ai_u8*)bf, NULL, 4, 6, 8, 8, 8, 8, 3, 3,
                                     1, 1, 1, 1, 3, 3, 1, 1, 1);
    hex_bytes("conv2d_f32", outf, sizeof(ai_float) * 8 * 8 * 6);
    /* The same weights one byte off float alignment, as a blob may hold them. */
    memcpy(wf_bytes + 1, wf, sizeof wf);
    forward_lite_conv2d_if32of32wf32(inf, outf, wf_bytes + 1, (const ai_u8*)bf, NULL, 4, 6, 8, 8, 8, 8, 3, 3, 1, 1,
                                     1, 1, 3, 3, 1, 1, 1);
    hex_bytes("conv2d_f32_unaligned", outf, sizeof(ai_float) * 8 * 8 * 6);
    forward_lite_nl_tanh_if32of32(outf, inf, 256, NULL);
    hex_bytes("tanh_f32", outf, sizeof(ai_float) * 256);
    forward_lite_nl_sigmoid_if32of32(outf, inf, 256, NULL);
    hex_bytes("sigmoid_f32", outf, sizeof(ai_float) * 256);
    forward_lite_nl_softmax_if32of32(outf, inf, 256, 1, 16);
    hex_bytes("softmax_f32", outf, sizeof(ai_float) * 256);
    conv_table();
    overlay_table();
    pool_table();
    quantize_table();
    put("END-RESULTS\n");
    return 0;
}
