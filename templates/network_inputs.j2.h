/* Validation inputs of the network "{{ config.net_name }}": {{ config.batches }} batch(es) of each input,
 * one after the other in each array. Generated file. */
#ifndef {{ config.net_name | upper }}_INPUTS_H
#define {{ config.net_name | upper }}_INPUTS_H

#include "ai_lite_types.h"

#define AI_{{ config.net_name | upper }}_INPUTS_BATCHES ({{ config.batches }})
#define AI_{{ config.net_name | upper }}_INPUTS_NUM ({{ config.c_net_in | length }})

{% for in in config.c_net_in %}
extern const {{ in.init_c_type }} {{ config.net_name }}_input_{{ loop.index0 }}[];
extern const ai_size {{ config.net_name }}_input_{{ loop.index0 }}_size;
{% endfor %}

#endif /* {{ config.net_name | upper }}_INPUTS_H */
