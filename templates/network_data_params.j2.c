/* Weights of the network "{{ net.name }}". Generated file. */
#include "{{ net.name }}_data_params.h"

#if defined(__GNUC__)
#define AI_{{ net.NAME }}_ALIGNED __attribute__((aligned(8)))
#else
#define AI_{{ net.NAME }}_ALIGNED
#endif
{% if net.weights_as_strings %}

/* The tables are strings, which compilers read far faster and in far less memory than lists of
 * bytes; each fills its array exactly, without a terminating zero. */
#define AI_{{ net.NAME }}_NONSTRING
#if defined(__has_attribute)
#if __has_attribute(__nonstring__)
#undef AI_{{ net.NAME }}_NONSTRING
#define AI_{{ net.NAME }}_NONSTRING __attribute__((__nonstring__))
#endif
#endif
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Woverlength-strings"
#endif
{% endif %}

{% for w in net.weights %}
{% if net.weights_as_strings %}
const ai_u8 {{ w.name }}[{{ w.alloc }}] AI_{{ net.NAME }}_ALIGNED AI_{{ net.NAME }}_NONSTRING =
{% for line in w.lines %}
{{ line }}
{% endfor %}
;
{% else %}
const ai_u8 {{ w.name }}[{{ w.alloc }}] AI_{{ net.NAME }}_ALIGNED = {
{% for line in w.lines %}
{{ line }}
{% endfor %}
};
{% endif %}

{% endfor %}
