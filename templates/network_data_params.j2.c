/* Weights of the network "{{ net.name }}". Generated file. */
#include "{{ net.name }}_data_params.h"

#if defined(__GNUC__)
#define AI_{{ net.NAME }}_ALIGNED __attribute__((aligned(8)))
#else
#define AI_{{ net.NAME }}_ALIGNED
#endif

{% for w in net.weights %}
const ai_u8 {{ w.name }}[{{ w.alloc }}] AI_{{ net.NAME }}_ALIGNED = {
{% for line in w.lines %}
{{ line }}
{% endfor %}
};

{% endfor %}
