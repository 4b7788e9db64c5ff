/* Weights of the network "{{ net.name }}" as constant bytes: one table per weight pool.
 * Generated file. */
#ifndef {{ net.NAME }}_DATA_PARAMS_H
#define {{ net.NAME }}_DATA_PARAMS_H

#include "ai_lite_types.h"

#define AI_{{ net.NAME }}_DATA_WEIGHTS_COUNT ({{ net.weights | length }})
#define AI_{{ net.NAME }}_DATA_WEIGHTS_SIZE ({{ net.weights_size }})

{% for w in net.weights %}
#define AI_{{ net.NAME }}_DATA_WEIGHTS_{{ loop.index0 }}_SIZE ({{ w.size }})
extern const ai_u8 {{ w.name }}[];
{% endfor %}

#endif /* {{ net.NAME }}_DATA_PARAMS_H */
