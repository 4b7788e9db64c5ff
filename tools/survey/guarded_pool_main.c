/* A host program over a generated network "network" that runs it layer by layer in a guarded pool:
 * before each layer every byte of the activation pools that the layer's own tensors (inputs,
 * outputs, scratch) do not cover is poisoned, so a kernel that touches any other byte stops
 * AddressSanitizer with the layer named on stderr just before. After each layer, every tensor
 * still to be read later must hold the bytes it held when written: a layer that wrote over one
 * (a plan that overlaps a live tensor, an unsafe in-place layer) is reported as CLOBBER.
 *
 * Built with the run-time library compiled with CORVANE_RT_OBSERVER (the per-layer call) and
 * -fsanitize=address. Arguments: one raw input file per network input. Prints each output's
 * bytes in hex, one line each (as the tests' host program does); the plan on stderr. */
#include <sanitizer/asan_interface.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ai_network.h"
#include "network.h"

#define MAX_POOLS 8 /* activation pools, and the weights blob after them */

typedef struct {
    const ai_tensor* tensor;
    int written_by;  /* the layer listing it as an output; -1 for an input, -2 for none */
    int first_read;  /* the first layer reading it */
    int last_read;   /* the last layer reading it (or a view of it); n_layers for a network output */
    int written;     /* set once its writer ran */
    ai_u8* snapshot; /* its bytes then */
} tracked;

static ai_network* net_;
static ai_u8* pool_[MAX_POOLS];
static ai_size pool_size_[MAX_POOLS];
static int n_pools_;   /* activation pools */
static int n_guarded_; /* and the weights blob, when the network has one */
static const ai_layer** layers_;
static int n_layers_;
static tracked* tracked_;
static int n_tracked_;
static int current_;
static ai_u8 fill_ = 0xa5;

static int pool_of(const ai_tensor* t) {
    int k;
    if (!t || !t->data) return -1;
    for (k = 0; k < n_pools_; ++k)
        if ((ai_u8*)t->data >= pool_[k] && (ai_u8*)t->data < pool_[k] + pool_size_[k]) return k;
    return -1;
}

static int guarded_of(const ai_tensor* t) {
    const int k = pool_of(t);
    if (k >= 0 || n_guarded_ == n_pools_ || !t || !t->data) return k;
    return (ai_u8*)t->data >= pool_[n_pools_] && (ai_u8*)t->data < pool_[n_pools_] + pool_size_[n_pools_] ? n_pools_ : -1;
}

static void open_tensor(const ai_tensor* t) {
    const int k = guarded_of(t);
    ai_size size;
    if (k < 0 || !t->byte_size) return;
    /* Only pool bytes: a tensor said to run past its pool's end stays stopped there. */
    size = t->byte_size;
    if ((ai_u8*)t->data + size > pool_[k] + pool_size_[k]) size = (ai_size)(pool_[k] + pool_size_[k] - (ai_u8*)t->data);
    ASAN_UNPOISON_MEMORY_REGION(t->data, size);
}

static void open_list(ai_tensor* const* list, ai_u16 n) {
    ai_u16 i;
    for (i = 0; list && i < n; ++i) open_tensor(list[i]);
}

static void open_all(void) {
    int k;
    for (k = 0; k < n_guarded_; ++k) ASAN_UNPOISON_MEMORY_REGION(pool_[k], pool_size_[k]);
}

static int reads(const ai_layer* l, const ai_u8* p) {
    ai_u16 i;
    for (i = 0; i < l->n_in; ++i)
        if (l->in[i] && pool_of(l->in[i]) >= 0 && p >= (const ai_u8*)l->in[i]->data &&
            p < (const ai_u8*)l->in[i]->data + l->in[i]->byte_size)
            return 1;
    return 0;
}

/* A layer's outputs and scratch hold nothing of its own before it runs: their bytes that are none
 * of its inputs' get the run's fill, so that a kernel reading one before writing it gives outputs
 * that differ between the two runs. */
static void fill_list(const ai_layer* l, ai_tensor* const* list, ai_u16 n) {
    ai_u16 i;
    ai_size b;
    for (i = 0; list && i < n; ++i) {
        if (!list[i] || pool_of(list[i]) < 0) continue;
        for (b = 0; b < list[i]->byte_size; ++b) {
            ai_u8* p = (ai_u8*)list[i]->data + b;
            if (!reads(l, p)) *p = fill_;
        }
    }
}

static void guard(int index) {
    const ai_layer* l = layers_[index];
    int k;
    current_ = index;
    for (k = 0; k < n_guarded_; ++k) ASAN_POISON_MEMORY_REGION(pool_[k], pool_size_[k]);
    open_list(l->in, l->n_in);
    open_list(l->out, l->n_out);
    open_list(l->weights, l->n_weights);
    open_list(l->scratch, l->n_scratch);
    fill_list(l, l->out, l->n_out);
    fill_list(l, l->scratch, l->n_scratch);
    fprintf(stderr, "GUARD layer %d id %u %s\n", index, (unsigned)l->id, l->name ? l->name : "?");
}

static tracked* track(const ai_tensor* t) {
    int i;
    if (pool_of(t) < 0 || !t->byte_size) return NULL;
    for (i = 0; i < n_tracked_; ++i)
        if (tracked_[i].tensor == t) return &tracked_[i];
    tracked_[n_tracked_].tensor = t;
    tracked_[n_tracked_].written_by = -2;
    tracked_[n_tracked_].first_read = -1;
    tracked_[n_tracked_].last_read = -1;
    return &tracked_[n_tracked_++];
}

static void take(tracked* e) {
    free(e->snapshot);
    e->snapshot = (ai_u8*)malloc(e->tensor->byte_size);
    memcpy(e->snapshot, e->tensor->data, e->tensor->byte_size);
    e->written = 1;
}

static int lists_out(const ai_layer* l, const ai_tensor* t) {
    ai_u16 i;
    for (i = 0; i < l->n_out; ++i)
        if (l->out[i] == t) return 1;
    return 0;
}

static void plan(void) {
    const ai_layer* l;
    int i, n_slots = 0;
    ai_u32 a;
    for (l = net_->layers; l; l = l->next) ++n_layers_;
    layers_ = (const ai_layer**)calloc((size_t)n_layers_ + 1, sizeof *layers_);
    for (l = net_->layers, i = 0; l; l = l->next) {
        layers_[i++] = l;
        n_slots += l->n_in + l->n_out;
    }
    tracked_ = (tracked*)calloc((size_t)n_slots + net_->n_inputs + net_->n_outputs + 1, sizeof *tracked_);
    for (i = 0; i < n_layers_; ++i) {
        ai_u16 j;
        l = layers_[i];
        for (j = 0; j < l->n_in; ++j) {
            tracked* e = track(l->in[j]);
            if (e && e->first_read < 0) e->first_read = i;
            if (e && e->last_read < i) e->last_read = i;
        }
        for (j = 0; j < l->n_out; ++j) {
            tracked* e = track(l->out[j]);
            if (e && e->written_by == -2) e->written_by = i;
        }
    }
    for (i = 0; i < net_->n_inputs; ++i) {
        tracked* e = track(net_->inputs[i]);
        if (e && e->written_by == -2) e->written_by = -1;
    }
    for (i = 0; i < net_->n_outputs; ++i) {
        tracked* e = track(net_->outputs[i]);
        if (e) e->last_read = n_layers_;
    }
    /* A tensor no layer writes is a view of one that some layer does (a removed reshape): of the
     * latest one written at its bytes before it is first read, whose readers it joins. */
    for (i = 0; i < n_tracked_; ++i) {
        int j, of = -1;
        if (tracked_[i].written_by != -2 || tracked_[i].first_read < 0) continue;
        for (j = 0; j < n_tracked_; ++j)
            if (tracked_[j].written_by != -2 && tracked_[j].written_by < tracked_[i].first_read &&
                tracked_[j].tensor->data == tracked_[i].tensor->data &&
                (of < 0 || tracked_[j].written_by > tracked_[of].written_by))
                of = j;
        if (of >= 0 && tracked_[of].last_read < tracked_[i].last_read) tracked_[of].last_read = tracked_[i].last_read;
    }
    for (i = 0; i < n_guarded_; ++i)
        fprintf(stderr, "%s %d %p %lu\n", i < n_pools_ ? "POOL" : "WEIGHTS", i, (void*)pool_[i], (unsigned long)pool_size_[i]);
    for (a = 0; a < net_->n_activations; ++a) {
        const ai_tensor_binding* b = &net_->activations[a];
        fprintf(stderr, "BIND %lu %u %lu %lu\n", (unsigned long)a, (unsigned)b->pool, (unsigned long)b->offset,
                (unsigned long)b->tensor->byte_size);
    }
    for (a = 0; n_guarded_ > n_pools_ && a < net_->n_weights; ++a) {
        const ai_tensor_binding* b = &net_->weights[a];
        fprintf(stderr, "BIND %lu %d %lu %lu\n", (unsigned long)(net_->n_activations + a), n_pools_,
                (unsigned long)b->offset, (unsigned long)b->tensor->byte_size);
    }
}

static void after_layer(void* ctx, const ai_layer* layer) {
    int i;
    (void)ctx;
    (void)layer;
    open_all();
    for (i = 0; i < n_tracked_; ++i) {
        tracked* e = &tracked_[i];
        const ai_u8* now = (const ai_u8*)e->tensor->data;
        if (lists_out(layers_[current_], e->tensor)) {
            take(e);
        } else if (e->written && e->last_read > current_ && memcmp(e->snapshot, now, e->tensor->byte_size) != 0) {
            const int p = pool_of(e->tensor);
            ai_size k = 0;
            while (e->snapshot[k] == now[k]) ++k;
            fprintf(stderr,
                    "CLOBBER layer %d %s changed byte %lu of the tensor at pool %d offset %lu (%lu bytes), written by "
                    "layer %d, read again by layer %d\n",
                    current_, layers_[current_]->name ? layers_[current_]->name : "?", (unsigned long)k, p,
                    (unsigned long)(now - pool_[p]), (unsigned long)e->tensor->byte_size, e->written_by, e->last_read);
            exit(21);
        }
    }
    if (current_ + 1 < n_layers_) guard(current_ + 1);
}

static int read_input(const ai_buffer* in, const char* path) {
    FILE* f = fopen(path, "rb");
    size_t got;
    if (!f) return 5;
    got = fread(in->data, 1, in->byte_size, f);
    fclose(f);
    return got == in->byte_size ? 0 : 6;
}

int main(int argc, char** argv) {
    ai_handle net = NULL;
    ai_handle pools[MAX_POOLS];
    ai_u16 n_in = 0, n_out = 0, i;
    ai_buffer *in, *out;
    int k, rc;
    size_t shift;
    if (network_create(&net).type != AI_ERROR_NONE) return 2;
    net_ = (ai_network*)net;
    n_pools_ = net_->n_pools;
    if (n_pools_ + 1 > MAX_POOLS) return 8;
    /* The sanitizer marks bytes in groups of 8 from the group's start: a tensor that starts 4 bytes
     * into a group opens those 4 bytes before it too. Run once with each shift to cover both. */
    shift = getenv("CORVANE_GUARD_SHIFT") ? (size_t)atoi(getenv("CORVANE_GUARD_SHIFT")) : 0;
    if (getenv("CORVANE_GUARD_FILL")) fill_ = (ai_u8)strtol(getenv("CORVANE_GUARD_FILL"), NULL, 0);
    for (k = 0; k < n_pools_; ++k) {
        /* Each pool ends where its allocation does: a byte past the end is outside it. */
        ai_u8* raw;
        pool_size_[k] = net_->pool_sizes[k];
        raw = (ai_u8*)malloc(pool_size_[k] + shift + 1);
        pool_[k] = raw + shift;
        memset(pool_[k], fill_, pool_size_[k]);
        if (shift) ASAN_POISON_MEMORY_REGION(raw, shift);
        ASAN_POISON_MEMORY_REGION(pool_[k] + pool_size_[k], 1);
        pools[k] = pool_[k];
    }
    if (!network_init(net, pools, pool_size_, (ai_u16)n_pools_, NULL, 0)) return 3;
    n_guarded_ = n_pools_;
    if (net_->n_weights && net_->weights_size) {
        /* The weights in a blob of their own, placed as the pools are, guarded the same way: each
         * binding's tensor still points at its table, whose bytes the blob takes. */
        ai_u8* raw = (ai_u8*)malloc(net_->weights_size + shift + 1);
        ai_u8* blob = raw + shift;
        ai_u32 w;
        memset(blob, 0, net_->weights_size);
        for (w = 0; w < net_->n_weights; ++w)
            memcpy(blob + net_->weights[w].offset, net_->weights[w].tensor->data, net_->weights[w].tensor->byte_size);
        if (shift) ASAN_POISON_MEMORY_REGION(raw, shift);
        ASAN_POISON_MEMORY_REGION(blob + net_->weights_size, 1);
        if (!network_init(net, pools, pool_size_, (ai_u16)n_pools_, blob, net_->weights_size)) return 3;
        pool_[n_pools_] = blob;
        pool_size_[n_pools_] = net_->weights_size;
        n_guarded_ = n_pools_ + 1;
    }
    in = network_inputs(net, &n_in);
    if (argc != n_in + 1) return 4;
    for (i = 0; i < n_in; ++i)
        if ((rc = read_input(&in[i], argv[i + 1])) != 0) return rc;
    plan();
    for (k = 0; k < n_tracked_; ++k)
        if (tracked_[k].written_by == -1) take(&tracked_[k]);
    ai_network_set_observer(net_, after_layer, NULL);
    if (n_layers_) guard(0);
    rc = network_run(net, NULL, NULL);
    open_all();
    if (rc != 1) {
        fprintf(stderr, "RUN FAILED error %d at layer %d %s, status %d\n", (int)network_get_error(net).type, current_,
                layers_[current_]->name ? layers_[current_]->name : "?", (int)layers_[current_]->status);
        return 7;
    }
    out = network_outputs(net, &n_out);
    for (i = 0; i < n_out; ++i) {
        const unsigned char* p = (const unsigned char*)out[i].data;
        ai_size b;
        for (b = 0; b < out[i].byte_size; ++b) printf("%02x", p[b]);
        printf("\n");
    }
    return 0;
}
