/* The lite forward functions of the network "{{ net.name }}": one per layer, called through the
 * layer's record. Generated file. */
#ifndef {{ net.name | upper }}_LITE_H
#define {{ net.name | upper }}_LITE_H

#include "corvane_rt.h"

{% for f in net.functions %}
void {{ f.name }}(ai_layer* layer);
{% endfor %}

#endif
