/* The network runtime: a static description that the generated code fills in, run over
 * caller-owned activation pools. No allocation anywhere.
 *
 * The generated network source defines one ai_network object and expands
 * AI_NETWORK_DEFINE_API(name, object) to get <name>_create, _init, _inputs, _outputs, _run,
 * _destroy and _get_error. */
#ifndef AI_NETWORK_H
#define AI_NETWORK_H

#include "ai_layers.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where a tensor's data lives: activation pool `pool` (or the weights blob) at `offset`. */
typedef struct ai_tensor_binding_ {
    ai_tensor* tensor;
    ai_u16 pool;
    ai_size offset;
} ai_tensor_binding;

/* A tensor that reads the data of an input or output under another shape (a removed reshape):
 * when that input or output is the caller's buffer, the view follows it at each run. */
typedef struct ai_tensor_view_ {
    ai_tensor* view;
    const ai_tensor* of;
} ai_tensor_view;

/* Called after each layer when the library is built with CORVANE_RT_OBSERVER. */
typedef void (*ai_layer_observer)(void* ctx, const ai_layer* layer);

typedef struct ai_network_ {
    const char* name;
    ai_layer* layers; /* first layer; the rest follow through next */
    ai_tensor* const* inputs;
    ai_u16 n_inputs;
    ai_tensor* const* outputs;
    ai_u16 n_outputs;
    /* Activation pools: how many, and the bytes each must hold. */
    ai_u16 n_pools;
    const ai_size* pool_sizes;
    const ai_tensor_binding* activations;
    ai_u32 n_activations;
    /* Weights: used with a blob given to init; without one, the tensors keep their tables. */
    const ai_tensor_binding* weights;
    ai_u32 n_weights;
    ai_size weights_size;
    /* Descriptors handed to the caller (filled by init). */
    ai_buffer* input_buffers;
    ai_buffer* output_buffers;
    /* State. */
    ai_error error;
    ai_bool created;
    ai_bool initialised;
    ai_layer_observer observer;
    void* observer_ctx;
    /* Layers with set-up or tear-down functions (stateful layers). */
    const ai_layer_lifecycle* lifecycle;
    ai_u16 n_lifecycle;
    /* Views of the inputs and outputs the network keeps no buffer for. */
    const ai_tensor_view* io_views;
    ai_u16 n_io_views;
} ai_network;

ai_error ai_network_create(ai_network* net, ai_handle* handle);
ai_bool ai_network_init(ai_network* net, const ai_handle* pools, const ai_size* pool_sizes, ai_u16 n_pools,
                        ai_handle weights, ai_size weights_size);
ai_buffer* ai_network_inputs(ai_network* net, ai_u16* n);
ai_buffer* ai_network_outputs(ai_network* net, ai_u16* n);
/* Runs one inference; input and output are arrays of n_inputs and n_outputs descriptors (NULL:
 * the data are already in the tensors). Returns the number of batches run, 0 on error. */
ai_i32 ai_network_run(ai_network* net, const ai_buffer* input, ai_buffer* output);
ai_handle ai_network_destroy(ai_network* net);
ai_error ai_network_get_error(ai_network* net);
void ai_network_set_observer(ai_network* net, ai_layer_observer observer, void* ctx);

#define AI_NETWORK_DEFINE_API(name_, net_)                                                             \
    ai_error name_##_create(ai_handle* network) { return ai_network_create(&(net_), network); }         \
    ai_bool name_##_init(ai_handle network, const ai_handle* pools, const ai_size* pool_sizes,        \
                         ai_u16 n_pools, ai_handle weights, ai_size weights_size) {                    \
        if (network != (ai_handle)&(net_)) return AI_FALSE;                                           \
        return ai_network_init(&(net_), pools, pool_sizes, n_pools, weights, weights_size);           \
    }                                                                                                  \
    ai_buffer* name_##_inputs(ai_handle network, ai_u16* n) {                                          \
        return network == (ai_handle)&(net_) ? ai_network_inputs(&(net_), n) : NULL;                  \
    }                                                                                                  \
    ai_buffer* name_##_outputs(ai_handle network, ai_u16* n) {                                         \
        return network == (ai_handle)&(net_) ? ai_network_outputs(&(net_), n) : NULL;                 \
    }                                                                                                  \
    ai_i32 name_##_run(ai_handle network, const ai_buffer* input, ai_buffer* output) {                 \
        return network == (ai_handle)&(net_) ? ai_network_run(&(net_), input, output) : 0;            \
    }                                                                                                  \
    ai_handle name_##_destroy(ai_handle network) {                                                     \
        return network == (ai_handle)&(net_) ? ai_network_destroy(&(net_)) : network;                \
    }                                                                                                  \
    ai_error name_##_get_error(ai_handle network) {                                                    \
        ai_error e;                                                                                    \
        if (network == (ai_handle)&(net_)) return ai_network_get_error(&(net_));                       \
        e.type = AI_ERROR_INVALID_HANDLE;                                                              \
        e.code = 0;                                                                                    \
        return e;                                                                                      \
    }

#ifdef __cplusplus
}
#endif

#endif /* AI_NETWORK_H */
