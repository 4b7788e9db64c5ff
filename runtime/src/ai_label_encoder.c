/* Label encoder (ai_layer_label_encoder): each input element looked up among the keys (weight 0,
 * float or s32, the input's type), replaced by the value at the same position (weight 1, float
 * or s32, the output's type), or by the default (default_float or default_int, the output's
 * type) when it is no key. The first equal key wins; a NaN input matches no key. */
#include "ai_internal.h"

void forward_label_encoder(ai_layer* layer) {
    const ai_layer_label_encoder* l = (const ai_layer_label_encoder*)layer;
    const ai_tensor *in, *out, *keys, *values;
    ai_size n, n_keys, i, k;
    int float_in, float_out;
    if (!rt_layer_ok(layer, 1, 1, 2)) {
        if (layer) layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    in = layer->in[0];
    out = layer->out[0];
    keys = layer->weights[0];
    values = layer->weights[1];
    float_in = (in->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_FLOAT;
    float_out = (out->format & LISIDUL_FORMAT_MASK) == LISIDUL_FORMAT_FLOAT;
    n = rt_count(in);
    n_keys = rt_count(keys);
    if ((!float_in && (in->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S32) ||
        (!float_out && (out->format & LISIDUL_FORMAT_MASK) != LISIDUL_FORMAT_S32) ||
        (keys->format & LISIDUL_FORMAT_MASK) != (in->format & LISIDUL_FORMAT_MASK) ||
        (values->format & LISIDUL_FORMAT_MASK) != (out->format & LISIDUL_FORMAT_MASK) || rt_count(values) != n_keys ||
        rt_count(out) != n) {
        layer->status = AI_LAYER_STATUS_BAD_PARAMS;
        return;
    }
    for (i = 0; i < n; ++i) {
        for (k = 0; k < n_keys; ++k) {
            if (float_in ? ((const ai_float*)in->data)[i] == ((const ai_float*)keys->data)[k]
                         : ((const ai_i32*)in->data)[i] == ((const ai_i32*)keys->data)[k])
                break;
        }
        if (float_out)
            ((ai_float*)out->data)[i] = k < n_keys ? ((const ai_float*)values->data)[k] : l->default_float;
        else
            ((ai_i32*)out->data)[i] = k < n_keys ? ((const ai_i32*)values->data)[k] : l->default_int;
    }
}
