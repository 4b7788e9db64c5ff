/* The lite forward functions of the network "{{ net.name }}": each calls the run-time library's
 * kernel of its layer over the tensors of the layer record it receives. Generated file. */
#include "corvane_rt.h"
#include "{{ net.name }}_lite.h"

{% for f in net.functions %}
void {{ f.name }}(ai_layer* layer) {
    (void)layer;
{% for line in f.body %}
{{ line.text }}
{% endfor %}
}

{% endfor %}
