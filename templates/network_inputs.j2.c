/* Validation inputs of the network "{{ config.net_name }}". Generated file. */
#include <math.h>
#include <stdbool.h>

#include "{{ config.net_name }}_inputs.h"

{% for in in config.c_net_in %}
/* input {{ loop.index0 }}: {{ config.batches }} batch(es) */
const {{ in.init_c_type }} {{ config.net_name }}_input_{{ loop.index0 }}[] = {
{% for batch in in.init_c_data %}
{% for line in batch %}
{{ line }}{% if loop.last %}{% if not loop.parent.last %},{% endif %}{% endif %}
{% endfor %}
{% endfor %}
};
const ai_size {{ config.net_name }}_input_{{ loop.index0 }}_size = sizeof {{ config.net_name }}_input_{{ loop.index0 }};

{% endfor %}
