/* Sizing application of the network "{{ name }}": creates, initialises and runs it once with
 * buffers of the sizes the code generator planned, so that the link keeps every part the
 * network needs. Generated file. */
#include "{{ name }}.h"

{% for size in activations %}
static ai_u64 corvane_activations_{{ loop.index0 }}[({{ size }} + 7) / 8];
{% endfor %}
{% if not allocate_inputs %}
{% for size in inputs %}
static ai_u64 corvane_input_{{ loop.index0 }}[({{ size }} + 7) / 8];
{% endfor %}
{% endif %}
{% if not allocate_outputs %}
{% for size in outputs %}
static ai_u64 corvane_output_{{ loop.index0 }}[({{ size }} + 7) / 8];
{% endfor %}
{% endif %}

int main(void) {
    ai_handle net = AI_HANDLE_NULL;
    ai_handle pools[{{ activations | length }} + 1];
    ai_size pool_sizes[{{ activations | length }} + 1];
    ai_u16 n_pools = 0, n_in = 0, n_out = 0;
    ai_buffer* in;
    ai_buffer* out;
{% for size in activations %}
    pools[n_pools] = corvane_activations_{{ loop.index0 }};
    pool_sizes[n_pools++] = sizeof corvane_activations_{{ loop.index0 }};
{% endfor %}
    if ({{ name }}_create(&net).type != AI_ERROR_NONE) return 1;
    if (!{{ name }}_init(net, pools, pool_sizes, n_pools, AI_HANDLE_NULL, 0)) return 2;
    in = {{ name }}_inputs(net, &n_in);
    out = {{ name }}_outputs(net, &n_out);
{% if not allocate_inputs %}
{% for size in inputs %}
    if (n_in > {{ loop.index0 }}) in[{{ loop.index0 }}].data = corvane_input_{{ loop.index0 }};
{% endfor %}
{% endif %}
{% if not allocate_outputs %}
{% for size in outputs %}
    if (n_out > {{ loop.index0 }}) out[{{ loop.index0 }}].data = corvane_output_{{ loop.index0 }};
{% endfor %}
{% endif %}
    if ({{ name }}_run(net, in, out) < 1) return 3;
    {{ name }}_destroy(net);
    return 0;
}
