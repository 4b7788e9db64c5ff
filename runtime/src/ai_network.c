/* The network runtime: binds tensors to the caller's pools, runs the layer chain, reports errors. */
#include "ai_network.h"
#include "ai_internal.h"

#include <string.h>

static void set_error(ai_network* net, ai_u32 type, ai_u32 code) {
    /* The first error sticks until it is read. */
    if (net->error.type == AI_ERROR_NONE) {
        net->error.type = type;
        net->error.code = code;
    }
}

/* Every element, those of axes beyond the record's four too. */
static ai_size tensor_elements(const ai_tensor* t) { return rt_flat_count(t); }

static ai_u32 buffer_format(ai_u32 fmt) {
    switch (fmt & LISIDUL_FORMAT_MASK) {
        case LISIDUL_FORMAT_FLOAT: return AI_BUFFER_FORMAT_FLOAT;
        case LISIDUL_FORMAT_S8: return AI_BUFFER_FORMAT_S8;
        case LISIDUL_FORMAT_U8: return AI_BUFFER_FORMAT_U8;
        case LISIDUL_FORMAT_S16: return AI_BUFFER_FORMAT_S16;
        case LISIDUL_FORMAT_U16: return AI_BUFFER_FORMAT_U16;
        case LISIDUL_FORMAT_S32: return AI_BUFFER_FORMAT_S32;
        case LISIDUL_FORMAT_U32: return AI_BUFFER_FORMAT_U32;
        case LISIDUL_FORMAT_BOOL: return AI_BUFFER_FORMAT_BOOL;
        default: return AI_BUFFER_FORMAT_NONE;
    }
}

static void describe(ai_buffer* b, const ai_tensor* t) {
    b->format = buffer_format(t->format);
    b->data = t->data;
    b->meta_flags = t->intq.size ? AI_BUFFER_META_HAS_INTQ_INFO : 0u;
    if (t->intq.size && (t->format & AI_FMT_FLAG_ZERO16)) b->meta_flags |= AI_BUFFER_META_ZERO16;
    b->intq = t->intq.size ? &t->intq : NULL;
    b->n_batches = t->n ? t->n : 1;
    b->h = t->h ? t->h : 1;
    b->w = t->w ? t->w : 1;
    b->ch = t->ch ? t->ch : 1;
    b->size = tensor_elements(t);
    b->byte_size = t->byte_size;
}

ai_error ai_network_create(ai_network* net, ai_handle* handle) {
    ai_error e = {AI_ERROR_NONE, 0};
    if (!handle) {
        e.type = AI_ERROR_INVALID_HANDLE;
        return e;
    }
    if (net->created) {
        /* One static context: a second create is refused, not silently shared. */
        *handle = NULL;
        e.type = AI_ERROR_CREATE_FAILED;
        return e;
    }
    net->created = AI_TRUE;
    net->initialised = AI_FALSE;
    net->error.type = AI_ERROR_NONE;
    net->error.code = 0;
    *handle = (ai_handle)net;
    return e;
}

/* Whether the network places the tensor in one of its activation pools. */
static int in_pool(const ai_network* net, const ai_tensor* t) {
    ai_u32 i;
    for (i = 0; i < net->n_activations; ++i)
        if (net->activations[i].tensor == t) return 1;
    return 0;
}

/* Marks, once, the inputs and outputs the network keeps no buffer for: each run reads and writes
 * those in the caller's buffers. */
static void mark_caller_data(const ai_network* net, ai_tensor* const* list, ai_u16 n) {
    ai_u16 i;
    for (i = 0; i < n; ++i) {
        if (in_pool(net, list[i])) list[i]->flags &= ~AI_TENSOR_FLAG_CALLER_DATA;
        else list[i]->flags |= AI_TENSOR_FLAG_CALLER_DATA;
    }
}

/* The init (destroy) function a layer's record names; the records of this library that have
 * them are the LSTM's, the GRU's (the simple RNN's is the GRU's) and the kept states'. */
static ai_layer_func layer_func(const ai_layer* layer, int destroy) {
    if (layer && layer->type == lstm_type) {
        const ai_layer_lstm* l = (const ai_layer_lstm*)layer;
        return destroy ? l->destroy : l->init;
    }
    if (layer && (layer->type == gru_type || layer->type == rnn_type)) {
        const ai_layer_gru* l = (const ai_layer_gru*)layer;
        return destroy ? l->destroy : l->init;
    }
    if (layer && layer->type == kept_state_type) {
        const ai_layer_kept_state* l = (const ai_layer_kept_state*)layer;
        return destroy ? l->destroy : l->init;
    }
    return NULL;
}

/* Runs the init functions of the layers that have one; a layer whose flags name a function its
 * record lacks, or whose init refuses (a stateful layer without its state buffer), fails the
 * initialisation with the layer's id. */
static ai_bool init_layers(ai_network* net) {
    ai_u16 i;
    for (i = 0; i < net->n_lifecycle; ++i) {
        const ai_layer_lifecycle* e = &net->lifecycle[i];
        ai_layer_func f;
        if (!(e->flags & AI_LAYER_HAS_INIT_FUNC)) continue;
        f = layer_func(e->layer, 0);
        if (!f) {
            set_error(net, AI_ERROR_INIT_FAILED, e->layer ? e->layer->id : 0);
            return AI_FALSE;
        }
        e->layer->status = AI_LAYER_STATUS_OK;
        f(e->layer);
        if (e->layer->status != AI_LAYER_STATUS_OK) {
            set_error(net, AI_ERROR_INIT_FAILED, e->layer->id);
            return AI_FALSE;
        }
    }
    return AI_TRUE;
}

ai_bool ai_network_init(ai_network* net, const ai_handle* pools, const ai_size* pool_sizes, ai_u16 n_pools,
                        ai_handle weights, ai_size weights_size) {
    ai_u32 i;
    if (!net->created) {
        set_error(net, AI_ERROR_INVALID_STATE, 0);
        return AI_FALSE;
    }
    net->initialised = AI_FALSE;
    if (n_pools != net->n_pools || (n_pools && (!pools || !pool_sizes))) {
        set_error(net, AI_ERROR_INIT_FAILED, n_pools);
        return AI_FALSE;
    }
    for (i = 0; i < n_pools; ++i) {
        if (!pools[i] || pool_sizes[i] < net->pool_sizes[i]) {
            set_error(net, AI_ERROR_INVALID_SIZE, i);
            return AI_FALSE;
        }
    }
    if (weights) {
        if (weights_size < net->weights_size) {
            set_error(net, AI_ERROR_INVALID_SIZE, 0xFFFFu);
            return AI_FALSE;
        }
        for (i = 0; i < net->n_weights; ++i) {
            const ai_tensor_binding* b = &net->weights[i];
            if (b->offset + b->tensor->byte_size > weights_size) {
                set_error(net, AI_ERROR_INVALID_SIZE, i);
                return AI_FALSE;
            }
            b->tensor->data = (ai_u8*)weights + b->offset;
        }
    }
    for (i = 0; i < net->n_activations; ++i) {
        const ai_tensor_binding* b = &net->activations[i];
        if (b->pool >= n_pools || b->offset + b->tensor->byte_size > pool_sizes[b->pool]) {
            set_error(net, AI_ERROR_INVALID_SIZE, i);
            return AI_FALSE;
        }
        b->tensor->data = (ai_u8*)pools[b->pool] + b->offset;
    }
    for (i = 0; i < net->n_inputs; ++i)
        if (net->input_buffers) describe(&net->input_buffers[i], net->inputs[i]);
    for (i = 0; i < net->n_outputs; ++i)
        if (net->output_buffers) describe(&net->output_buffers[i], net->outputs[i]);
    mark_caller_data(net, net->inputs, net->n_inputs);
    mark_caller_data(net, net->outputs, net->n_outputs);
    /* After the binding: a stateful layer's state lies in a pool. Initialising again starts the
     * states afresh. */
    if (!init_layers(net)) return AI_FALSE;
    net->initialised = AI_TRUE;
    return AI_TRUE;
}

ai_buffer* ai_network_inputs(ai_network* net, ai_u16* n) {
    if (n) *n = net->initialised ? net->n_inputs : 0;
    if (!net->initialised) set_error(net, AI_ERROR_INVALID_STATE, 0);
    return net->initialised ? net->input_buffers : NULL;
}

ai_buffer* ai_network_outputs(ai_network* net, ai_u16* n) {
    if (n) *n = net->initialised ? net->n_outputs : 0;
    if (!net->initialised) set_error(net, AI_ERROR_INVALID_STATE, 0);
    return net->initialised ? net->output_buffers : NULL;
}

ai_i32 ai_network_run(ai_network* net, const ai_buffer* input, ai_buffer* output) {
    ai_layer* layer;
    ai_u32 i;
    if (!net->initialised) {
        set_error(net, AI_ERROR_INVALID_STATE, 0);
        return 0;
    }
    for (i = 0; input && i < net->n_inputs; ++i) {
        ai_tensor* t = net->inputs[i];
        if (!input[i].data || input[i].byte_size < t->byte_size) {
            set_error(net, AI_ERROR_INVALID_INPUT, i);
            return 0;
        }
        /* An input the network does not allocate is read where the caller keeps it. */
        if (t->flags & AI_TENSOR_FLAG_CALLER_DATA) t->data = input[i].data;
        else if (input[i].data != t->data) memcpy(t->data, input[i].data, t->byte_size);
    }
    for (i = 0; i < net->n_inputs; ++i)
        if (!net->inputs[i]->data) {
            set_error(net, AI_ERROR_INVALID_INPUT, i);
            return 0;
        }
    /* An output the network does not allocate is written straight into the caller's buffer. */
    for (i = 0; i < net->n_outputs; ++i) {
        ai_tensor* t = net->outputs[i];
        if (!(t->flags & AI_TENSOR_FLAG_CALLER_DATA)) continue;
        if (!output || !output[i].data || output[i].byte_size < t->byte_size) {
            set_error(net, AI_ERROR_INVALID_OUTPUT, i);
            return 0;
        }
        t->data = output[i].data;
    }
    for (i = 0; i < net->n_io_views; ++i) net->io_views[i].view->data = net->io_views[i].of->data;
    for (layer = net->layers; layer; layer = layer->next) {
        /* Only a status a kernel set is reset: the records of lite layers are read-only. */
        if (layer->status != AI_LAYER_STATUS_OK) layer->status = AI_LAYER_STATUS_OK;
        if (!layer->forward) {
            set_error(net, AI_ERROR_NOT_IMPLEMENTED, layer->id);
            return 0;
        }
        layer->forward(layer);
        if (layer->status != AI_LAYER_STATUS_OK) {
            set_error(net, AI_ERROR_LAYER, layer->id);
            return 0;
        }
#ifdef CORVANE_RT_OBSERVER
        if (net->observer) net->observer(net->observer_ctx, layer);
#endif
    }
    for (i = 0; output && i < net->n_outputs; ++i) {
        const ai_tensor* t = net->outputs[i];
        if (!output[i].data || output[i].byte_size < t->byte_size) {
            set_error(net, AI_ERROR_INVALID_OUTPUT, i);
            return 0;
        }
        if (output[i].data != t->data) memcpy(output[i].data, t->data, t->byte_size);
    }
    /* One run computes one sample: a model batch above one is a data axis of it (its n counts the
     * samples), not several runs. */
    return 1;
}

ai_handle ai_network_destroy(ai_network* net) {
    ai_u16 i;
    if (net->initialised)
        for (i = 0; i < net->n_lifecycle; ++i) {
            const ai_layer_lifecycle* e = &net->lifecycle[i];
            const ai_layer_func f = e->flags & AI_LAYER_HAS_DESTROY_FUNC ? layer_func(e->layer, 1) : NULL;
            if (f) f(e->layer);
        }
    net->initialised = AI_FALSE;
    net->created = AI_FALSE;
    return NULL;
}

ai_error ai_network_get_error(ai_network* net) {
    const ai_error e = net->error;
    net->error.type = AI_ERROR_NONE;
    net->error.code = 0;
    return e;
}

void ai_network_set_observer(ai_network* net, ai_layer_observer observer, void* ctx) {
    net->observer = observer;
    net->observer_ctx = ctx;
}
