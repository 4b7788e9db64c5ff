/* int16 activations on the codes, in the framework's integer arithmetic (16x8 models): a relu
 * requantised to the output's scale and clamped, a RELU6 clamped, a logistic and a tanh
 * interpolating the logistic table. */
#include "ai_internal.h"

/* The logistic at i / 24 for i = 0 to 255 in units of 2^-16, entry by entry the framework's table
 * (the int16 LSTM gates read the same values). */
static const ai_u16 nl16_sigmoid_table[256] = {
    32768u, 33451u, 34133u, 34813u, 35493u, 36169u, 36843u, 37513u, 38180u, 38841u, 39498u, 40149u,
    40794u, 41432u, 42064u, 42688u, 43304u, 43912u, 44511u, 45102u, 45683u, 46255u, 46817u, 47369u,
    47911u, 48443u, 48964u, 49475u, 49975u, 50464u, 50942u, 51409u, 51865u, 52311u, 52745u, 53169u,
    53581u, 53983u, 54374u, 54755u, 55125u, 55485u, 55834u, 56174u, 56503u, 56823u, 57133u, 57433u,
    57724u, 58007u, 58280u, 58544u, 58800u, 59048u, 59288u, 59519u, 59743u, 59959u, 60168u, 60370u,
    60565u, 60753u, 60935u, 61110u, 61279u, 61441u, 61599u, 61750u, 61896u, 62036u, 62172u, 62302u,
    62428u, 62549u, 62666u, 62778u, 62886u, 62990u, 63090u, 63186u, 63279u, 63368u, 63454u, 63536u,
    63615u, 63691u, 63765u, 63835u, 63903u, 63968u, 64030u, 64090u, 64148u, 64204u, 64257u, 64308u,
    64357u, 64405u, 64450u, 64494u, 64536u, 64576u, 64614u, 64652u, 64687u, 64721u, 64754u, 64786u,
    64816u, 64845u, 64873u, 64900u, 64926u, 64950u, 64974u, 64997u, 65019u, 65039u, 65060u, 65079u,
    65097u, 65115u, 65132u, 65149u, 65164u, 65179u, 65194u, 65208u, 65221u, 65234u, 65246u, 65258u,
    65269u, 65280u, 65291u, 65301u, 65310u, 65319u, 65328u, 65337u, 65345u, 65352u, 65360u, 65367u,
    65374u, 65381u, 65387u, 65393u, 65399u, 65404u, 65410u, 65415u, 65420u, 65425u, 65429u, 65433u,
    65438u, 65442u, 65445u, 65449u, 65453u, 65456u, 65459u, 65462u, 65465u, 65468u, 65471u, 65474u,
    65476u, 65479u, 65481u, 65483u, 65485u, 65488u, 65489u, 65491u, 65493u, 65495u, 65497u, 65498u,
    65500u, 65501u, 65503u, 65504u, 65505u, 65507u, 65508u, 65509u, 65510u, 65511u, 65512u, 65513u,
    65514u, 65515u, 65516u, 65517u, 65517u, 65518u, 65519u, 65520u, 65520u, 65521u, 65522u, 65522u,
    65523u, 65523u, 65524u, 65524u, 65525u, 65525u, 65526u, 65526u, 65526u, 65527u, 65527u, 65528u,
    65528u, 65528u, 65529u, 65529u, 65529u, 65529u, 65530u, 65530u, 65530u, 65530u, 65531u, 65531u,
    65531u, 65531u, 65531u, 65532u, 65532u, 65532u, 65532u, 65532u, 65532u, 65533u, 65533u, 65533u,
    65533u, 65533u, 65533u, 65533u, 65533u, 65534u, 65534u, 65534u, 65534u, 65534u, 65534u, 65534u,
    65534u, 65534u, 65534u, 65535u,
};

static int s16_io(const ai_layer* layer) {
    return (layer->in[0]->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_S16 &&
           (layer->out[0]->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_S16;
}

/* floor(v / 2^s): the framework shifts signed values right arithmetically. */
static ai_i32 floor_shift(ai_i32 v, ai_i32 s) { return v >= 0 ? v >> s : -((-v + (1 << s) - 1) >> s); }

/* relu (nl_params: none, or its ceiling): the codes less the input's zero point, requantised by the
 * scales' float quotient (32-bit arithmetic), plus the output's zero point, held to the bounds' codes. */
void forward_relu_integer_INT16(ai_layer* layer) {
    const ai_layer_nl* l = (const ai_layer_nl*)layer;
    const ai_i16* x;
    ai_i16* o;
    ai_i32 zi, zo, m, s, lo, hi;
    ai_float si, so;
    ai_size i, n;
    if (!rt_layer_ok(layer, 1, 1, 0) || !s16_io(layer) ||
        !rt_nl_integer_clamp_s16(nl_func_relu_array_integer, l->nl_params, layer->out[0], &lo, &hi)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    si = rt_scale(layer->in[0], 0);
    so = rt_scale(layer->out[0], 0);
    if (!(si > 0.0f) || !(so > 0.0f)) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    zi = rt_zero(layer->in[0]);
    zo = rt_zero(layer->out[0]);
    ai_quantize_multiplier((double)(si / so), &m, &s);
    x = (const ai_i16*)layer->in[0]->data;
    o = (ai_i16*)layer->out[0]->data;
    n = rt_count(layer->in[0]);
    for (i = 0; i < n; ++i) {
        ai_i32 r = zo + ai_multiply_by_quantized_multiplier((ai_i32)x[i] - zi, m, s);
        r = RT_MAX(r, lo);
        o[i] = (ai_i16)RT_MIN(r, hi);
    }
}


/* The framework's RELU6: the input's codes held between its zero point and its code of 6 (the
 * output's scale not read). */
void forward_relu6_integer_INT16(ai_layer* layer) {
    const ai_i16* x;
    ai_i16* o;
    ai_float si, q;
    ai_i32 zi, six;
    ai_size i, n;
    if (!rt_layer_ok(layer, 1, 1, 0) || !s16_io(layer) || !(rt_scale(layer->in[0], 0) > 0.0f)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    si = rt_scale(layer->in[0], 0);
    zi = rt_zero(layer->in[0]);
    q = ai_roundf(6.0f / si);
    six = q > 65536.0f ? 32767 : RT_MIN(zi + (ai_i32)q, 32767);
    six = RT_MAX(six, zi);
    x = (const ai_i16*)layer->in[0]->data;
    o = (ai_i16*)layer->out[0]->data;
    n = rt_count(layer->in[0]);
    for (i = 0; i < n; ++i) {
        const ai_i32 v = RT_MAX((ai_i32)x[i], zi);
        o[i] = (ai_i16)RT_MIN(v, six);
    }
}

/* nl_params: int32 multiplier and right shift taking the input codes to the table's step (3/4 of
 * Q3.12 for the logistic, half of it for tanh), as the compiler computed them from the input scale;
 * the output is Q0.15. */
static const ai_i32* table_params(ai_layer* layer) {
    const ai_layer_nl* l = (const ai_layer_nl*)layer;
    const ai_array* p = l->nl_params;
    const ai_i32* v;
    if (!rt_layer_ok(layer, 1, 1, 0) || !s16_io(layer) || !p || !p->data || p->size < 2 ||
        (p->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S32) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return NULL;
    }
    v = (const ai_i32*)p->data;
    if (v[0] <= 0 || v[0] > 65535 || v[1] < 0 || v[1] > 31) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return NULL;
    }
    return v;
}

void forward_sigmoid_integer_INT16(ai_layer* layer) {
    const ai_i32* p = table_params(layer);
    const ai_i16* x;
    ai_i16* o;
    ai_i32 round;
    ai_size i, n;
    if (!p) return;
    round = p[1] > 0 ? 1 << (p[1] - 1) : 0;
    x = (const ai_i16*)layer->in[0]->data;
    o = (ai_i16*)layer->out[0]->data;
    n = rt_count(layer->in[0]);
    for (i = 0; i < n; ++i) {
        const ai_i32 v = floor_shift((ai_i32)x[i] * p[0] + round, p[1]);
        const ai_u32 a = (ai_u32)(v < 0 ? -v : v);
        const ai_u32 idx = a >> 9;
        ai_u32 r;
        if (idx >= 255u) {
            r = 0x7FFFu << 10;
        } else {
            const ai_u32 lo = nl16_sigmoid_table[idx], hi = nl16_sigmoid_table[idx + 1];
            r = (lo << 9) + (a & 0x1FFu) * (hi - lo);
        }
        r = v >= 0 ? r + (1u << 9) : (1u << 25) - r + (1u << 9) - 1u;
        o[i] = (ai_i16)(r >> 10);
    }
}

void forward_tanh_integer_INT16(ai_layer* layer) {
    const ai_i32* p = table_params(layer);
    const ai_i16* x;
    ai_i16* o;
    ai_i32 round;
    ai_size i, n;
    if (!p) return;
    round = p[1] > 0 ? 1 << (p[1] - 1) : 0;
    x = (const ai_i16*)layer->in[0]->data;
    o = (ai_i16*)layer->out[0]->data;
    n = rt_count(layer->in[0]);
    for (i = 0; i < n; ++i) {
        /* tanh(x) = 2 sigmoid(2x) - 1: the table read at twice the logistic's step. */
        const ai_i32 v = floor_shift((ai_i32)x[i] * p[0] + round, p[1]);
        const ai_u32 a = (ai_u32)(v < 0 ? -v : v);
        const ai_u32 idx = a >> 8;
        ai_i32 r;
        if (idx >= 255u) {
            r = (ai_i32)(0xFFFFu << 8);
        } else {
            const ai_u32 lo = nl16_sigmoid_table[idx], hi = nl16_sigmoid_table[idx + 1];
            r = (ai_i32)((lo << 8) + (a & 0xFFu) * (hi - lo));
        }
        r = v >= 0 ? r - (1 << 23) + (1 << 7) : -r + (1 << 23) + (1 << 7) - 1;
        o[i] = (ai_i16)floor_shift(r, 8);
    }
}
