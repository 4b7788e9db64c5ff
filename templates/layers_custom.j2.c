/* {{ config.custom.file_name }}: reference implementation of the custom-layer functions that no
 * user C file defines. Fill in the bodies, then pass the file with the custom-layer description.
 * {{ config.copyright }}
 * Generated on {{ config.date_time }}. */
#include "ai_layers.h"

/* Identifiers of the custom layers in the original model. */
{% for m in config.custom.macros %}
#define {{ m.layer_name }} ({{ m.layer_id }})
{% endfor %}

{% for f in config.custom.init %}
/* Called once when the network is initialised. */
{{ f.1 }};
{{ f.1 }}
{
    (void)layer;
}

{% endfor %}
{% for f in config.custom.forward %}
/* Called at every inference: reads layer->in[...], writes layer->out[...]. */
{{ f.1 }};
{{ f.1 }}
{
    (void)layer;
}

{% endfor %}
