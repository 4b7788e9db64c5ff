/* Mock-up application of the network "{{ config.net_name }}"{% if qvai %} (qv-ai interface){% endif %}: runs every batch of the validation
 * inputs through the generated network and prints each output in hex between two markers.
 * Generated file. */
#include <string.h>

#include "{{ config.net_name }}.h"
#include "{{ config.net_name }}_inputs.h"

#ifdef CORVANE_RT_SEMIHOSTING
void semihosting_write0(const char* text);
static void put(const char* s) { semihosting_write0(s); }
#else
#include <stdio.h>
static void put(const char* s) { fputs(s, stdout); }
#endif

static void hex(const ai_u8* p, ai_size n) {
    static const char d[] = "0123456789abcdef";
    char line[80];
    ai_size i, k = 0;
    for (i = 0; i < n; ++i) {
        line[k++] = d[p[i] >> 4];
        line[k++] = d[p[i] & 15];
        if (k == 64 || i + 1 == n) {
            line[k++] = '\n';
            line[k] = 0;
            put(line);
            k = 0;
        }
    }
}

/* Every pool as large as the largest, 8-byte aligned. */
static ai_u64 activations[AI_{{ config.net_name | upper }}_ACTIVATIONS_COUNT][AI_{{ config.net_name | upper }}_ACTIVATIONS_SIZE / 8 + 1];

int main(void) {
    ai_handle net = NULL;
    ai_handle pools[AI_{{ config.net_name | upper }}_ACTIVATIONS_COUNT];
    ai_size pool_sizes[AI_{{ config.net_name | upper }}_ACTIVATIONS_COUNT];
    ai_buffer* in;
    ai_buffer* out;
    ai_u16 n_in = 0, n_out = 0, i;
    ai_u32 batch;
    ai_error err = {{ config.net_name }}_create(&net);
    if (err.type != AI_ERROR_NONE) {
        put("CREATE-FAILED\n");
        return 1;
    }
    for (i = 0; i < AI_{{ config.net_name | upper }}_ACTIVATIONS_COUNT; ++i) {
        pools[i] = activations[i];
        pool_sizes[i] = sizeof activations[i];
    }
    if (!{{ config.net_name }}_init(net, pools, pool_sizes, AI_{{ config.net_name | upper }}_ACTIVATIONS_COUNT, NULL, 0)) {
        put("INIT-FAILED\n");
        return 1;
    }
    in = {{ config.net_name }}_inputs(net, &n_in);
    out = {{ config.net_name }}_outputs(net, &n_out);
    put("BEGIN-RESULTS\n");
    for (batch = 0; batch < AI_{{ config.net_name | upper }}_INPUTS_BATCHES; ++batch) {
{% for rec in config.c_net_in %}
        memcpy(in[{{ loop.index0 }}].data,
               (const ai_u8*){{ config.net_name }}_input_{{ loop.index0 }} + batch * ({{ config.net_name }}_input_{{ loop.index0 }}_size / AI_{{ config.net_name | upper }}_INPUTS_BATCHES),
               {{ config.net_name }}_input_{{ loop.index0 }}_size / AI_{{ config.net_name | upper }}_INPUTS_BATCHES);
{% endfor %}
        if ({{ config.net_name }}_run(net, NULL, NULL) != 1) {
            put("RUN-FAILED\n");
            return 1;
        }
        for (i = 0; i < n_out; ++i) hex((const ai_u8*)out[i].data, out[i].byte_size);
    }
    put("END-RESULTS\n");
    {{ config.net_name }}_destroy(net);
    (void)n_in;
    return 0;
}
