/* The network "{{ net.name }}": tensors, layers and the network object over the run-time
 * library. Generated file. */
#include "corvane_rt.h"
#include "{{ net.name }}.h"
#include "{{ net.name }}_data_params.h"
{% if net.lite %}
#include "{{ net.name }}_lite.h"
{% endif %}

{% if net.functions %}
#include <math.h>

{% endif %}
{% for f in net.functions %}
{{ f.text }}
{% endfor %}
{% for q in net.quant %}
static const ai_float {{ q.name }}_scale[] = { {{ q.scales | join(", ") }} };
static const {{ q.ctype }} {{ q.name }}_zero[] = { {{ q.zeros | join(", ") }} };
{% endfor %}

{% for st in net.states %}
/* The state pool {{ loop.index0 }}: the tensors stateful layers keep from one run to the next. */
static ai_u32 {{ st.name }}[{{ st.words }}];
{% endfor %}

{% for t in net.tensors %}
static ai_tensor {{ t.name }} = { {{ t.data }}, {{ t.format }}, {{ t.flags }}, {{ t.n }}, {{ t.h }}, {{ t.w }}, {{ t.ch }}, {{ t.intq }}, {{ t.byte_size }} };
{% endfor %}

{% for p in net.param_arrays %}
static const {{ p.c_type }} {{ p.name }}_data[] = { {{ p.values | join(", ") }} };
static const ai_array {{ p.name }} = { {{ p.format }}, {{ p.values | length }}, (ai_handle){{ p.name }}_data };
{% endfor %}

{% for l in net.layers %}
{% if l.input %}
static ai_tensor* const {{ l.name }}_in[] = { {{ l.input | join(", ") }} };
{% endif %}
{% if l.output %}
static ai_tensor* const {{ l.name }}_out[] = { {{ l.output | join(", ") }} };
{% endif %}
{% if l.weights %}
static ai_tensor* const {{ l.name }}_w[] = { {{ l.weights | join(", ") }} };
{% endif %}
{% if l.scratch %}
static ai_tensor* const {{ l.name }}_s[] = { {{ l.scratch | join(", ") }} };
{% endif %}
{% endfor %}

/* Layers in run order, each naming the next: declared first, defined after. The record of a
 * layer whose forward function only reads it never changes: read-only memory, unless the build
 * swaps forward functions at run time (a per-layer timer: AI_LAYER_RECORDS_WRITABLE). */
#ifdef AI_LAYER_RECORDS_WRITABLE
#define AI_LITE_LAYER_CONST
#else
#define AI_LITE_LAYER_CONST const
#endif
{% for l in net.layers %}
static {% if l.read_only %}AI_LITE_LAYER_CONST {% endif %}ai_layer_{{ l.postfix }} {{ l.name }};
{% endfor %}
{% for m in net.maps %}
static ai_handle {{ m.name }}[{{ m.count }}];
{% endfor %}
{% for g in net.lite_graphs %}
static void {{ g.name }}(ai_layer* layer);
{% endfor %}
{% for l in net.layers %}
{% if l.custom %}
void {{ l.forward }}(ai_layer* layer); /* the user's custom layer code */
{% endif %}
{% endfor %}
{% for l in net.layers %}
static {% if l.read_only %}AI_LITE_LAYER_CONST {% endif %}ai_layer_{{ l.postfix }} {{ l.name }} = {
    .id = {{ l.id }}, .type = {{ l.type }}, .name = "{{ l.name }}", .forward = {{ l.forward }}, .next = {{ l.next }},
{% if l.input %}
    .in = {{ l.name }}_in, .n_in = {{ l.input | length }},
{% endif %}
{% if l.output %}
    .out = {{ l.name }}_out, .n_out = {{ l.output | length }},
{% endif %}
{% if l.weights %}
    .weights = {{ l.name }}_w, .n_weights = {{ l.weights | length }},
{% endif %}
{% if l.scratch %}
    .scratch = {{ l.name }}_s, .n_scratch = {{ l.scratch | length }},
{% endif %}
    .status = 0{{ l.params }}
};
{% endfor %}
{% for g in net.lite_graphs %}

/* One lite graph: its layers' lite functions in order, each on its own record. */
static void {{ g.name }}(ai_layer* layer) {
    (void)layer;
{% for m in g.members %}
    {{ m }}.forward((ai_layer*)&{{ m }});
{% endfor %}
}
{% endfor %}

static ai_tensor* const {{ net.name }}_inputs_list[] = {
{% for t in net.inputs %}
    &{{ t.tensor }},
{% endfor %}
    NULL
};
static ai_tensor* const {{ net.name }}_outputs_list[] = {
{% for t in net.outputs %}
    &{{ t.tensor }},
{% endfor %}
    NULL
};
static const ai_size {{ net.name }}_pool_sizes[] = { {{ net.pool_sizes | join(", ") }} };
static const ai_tensor_binding {{ net.name }}_activations[] = {
{% for b in net.activations %}
    { &{{ b.tensor }}, {{ b.pool }}, {{ b.offset }} },
{% endfor %}
    { NULL, 0, 0 }
};
static const ai_tensor_binding {{ net.name }}_weight_bindings[] = {
{% for b in net.weight_bindings %}
    { &{{ b.tensor }}, 0, {{ b.offset }} },
{% endfor %}
    { NULL, 0, 0 }
};
{% if net.io_views %}
static const ai_tensor_view {{ net.name }}_io_views[] = {
{% for v in net.io_views %}
    { &{{ v.view }}, &{{ v.of }} },
{% endfor %}
};
{% endif %}
{% if net.lifecycle %}
static const ai_layer_lifecycle {{ net.name }}_lifecycle[] = {
{% for e in net.lifecycle %}
    { (ai_layer*)&{{ e.layer }}, {{ e.flags }} },
{% endfor %}
};
{% endif %}
static ai_buffer {{ net.name }}_input_buffers[AI_{{ net.NAME }}_IN_NUM > 0 ? AI_{{ net.NAME }}_IN_NUM : 1];
static ai_buffer {{ net.name }}_output_buffers[AI_{{ net.NAME }}_OUT_NUM > 0 ? AI_{{ net.NAME }}_OUT_NUM : 1];

static ai_network {{ net.name }}_network = {
    .name = "{{ net.name }}",
{% if net.layers %}
    .layers = (ai_layer*)&{{ net.layers.0.name }},
{% else %}
    .layers = NULL,
{% endif %}
    .inputs = {{ net.name }}_inputs_list,
    .n_inputs = AI_{{ net.NAME }}_IN_NUM,
    .outputs = {{ net.name }}_outputs_list,
    .n_outputs = AI_{{ net.NAME }}_OUT_NUM,
    .n_pools = AI_{{ net.NAME }}_ACTIVATIONS_COUNT,
    .pool_sizes = {{ net.name }}_pool_sizes,
    .activations = {{ net.name }}_activations,
    .n_activations = {{ net.activations | length }},
    .weights = {{ net.name }}_weight_bindings,
    .n_weights = {{ net.weight_bindings | length }},
    .weights_size = AI_{{ net.NAME }}_WEIGHTS_SIZE,
    .input_buffers = {{ net.name }}_input_buffers,
    .output_buffers = {{ net.name }}_output_buffers,
{% if net.lifecycle %}
    .lifecycle = {{ net.name }}_lifecycle,
    .n_lifecycle = {{ net.lifecycle | length }},
{% endif %}
{% if net.io_views %}
    .io_views = {{ net.name }}_io_views,
    .n_io_views = {{ net.io_views | length }},
{% endif %}
};

AI_NETWORK_DEFINE_API({{ net.name }}, {{ net.name }}_network)
