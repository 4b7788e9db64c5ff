/* Sizes of the network "{{ net.name }}": inputs, outputs and memory pools. Generated file. */
#ifndef {{ net.NAME }}_CONFIG_H
#define {{ net.NAME }}_CONFIG_H

#define AI_{{ net.NAME }}_IN_NUM ({{ net.inputs | length }})
#define AI_{{ net.NAME }}_OUT_NUM ({{ net.outputs | length }})
{% for t in net.inputs %}
#define AI_{{ net.NAME }}_IN_{{ loop.index }}_SIZE_BYTES ({{ t.byte_size }})
{% endfor %}
{% for t in net.outputs %}
#define AI_{{ net.NAME }}_OUT_{{ loop.index }}_SIZE_BYTES ({{ t.byte_size }})
{% endfor %}

/* Activation pools the application provides: how many, the size of each, the largest. */
#define AI_{{ net.NAME }}_ACTIVATIONS_COUNT ({{ net.pool_sizes | length }})
{% for p in net.pool_sizes %}
#define AI_{{ net.NAME }}_ACTIVATIONS_{{ loop.index0 }}_SIZE ({{ p }})
{% endfor %}
#define AI_{{ net.NAME }}_ACTIVATIONS_SIZE ({{ net.pool_max_size }})
#define AI_{{ net.NAME }}_WEIGHTS_SIZE ({{ net.weights_size }})

#endif /* {{ net.NAME }}_CONFIG_H */
