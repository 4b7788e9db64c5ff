/* Interface of the network "{{ net.name }}". Generated file.
 *
 *   ai_handle net;
 *   {{ net.name }}_create(&net);
 *   {{ net.name }}_init(net, pools, pool_sizes, AI_{{ net.NAME }}_ACTIVATIONS_COUNT, NULL, 0);
 *   in = {{ net.name }}_inputs(net, &n_in); ... fill in[i].data ...
 *   {{ net.name }}_run(net, NULL, NULL);
 *   out = {{ net.name }}_outputs(net, &n_out);
 *
 * The pools are the caller's (AI_{{ net.NAME }}_ACTIVATIONS_<k>_SIZE bytes each); weights come
 * from the generated tables, or from a blob of AI_{{ net.NAME }}_WEIGHTS_SIZE bytes given to init. */
#ifndef {{ net.NAME }}_H
#define {{ net.NAME }}_H

#include "ai_network.h"
#include "{{ net.name }}_config.h"

#ifdef __cplusplus
extern "C" {
#endif

ai_error {{ net.name }}_create(ai_handle* network);
ai_bool {{ net.name }}_init(ai_handle network, const ai_handle* pools, const ai_size* pool_sizes, ai_u16 n_pools,
                     ai_handle weights, ai_size weights_size);
ai_buffer* {{ net.name }}_inputs(ai_handle network, ai_u16* n);
ai_buffer* {{ net.name }}_outputs(ai_handle network, ai_u16* n);
ai_i32 {{ net.name }}_run(ai_handle network, const ai_buffer* input, ai_buffer* output);
ai_handle {{ net.name }}_destroy(ai_handle network);
ai_error {{ net.name }}_get_error(ai_handle network);

#ifdef __cplusplus
}
#endif

#endif /* {{ net.NAME }}_H */
