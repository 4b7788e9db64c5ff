/* Weight tables of the network "{{ net.name }}". Generated file. */
#include "{{ net.name }}_data.h"

const ai_handle {{ net.name }}_data_weights_table[AI_{{ net.NAME }}_DATA_WEIGHTS_COUNT > 0 ? AI_{{ net.NAME }}_DATA_WEIGHTS_COUNT : 1] = {
{% for w in net.weights %}
    (ai_handle){{ w.name }},
{% endfor %}
{% if not net.weights %}
    NULL
{% endif %}
};
