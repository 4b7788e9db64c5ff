/* The instruction benchmarks' host program for a generated network (legacy C API, one activation pool).
 * Input k is read from argv[k + 1]; with no file named the inputs keep what the pool holds (a run for its
 * instruction count only). Every output's bytes are printed in hex on one line, outputs in order.
 * Exit codes: 2-4 set-up (4: the files do not match the inputs), 5 a refused layer (say, a library whose
 * kernel wants another scratch size than the generated code gives). */
#include <stdio.h>
#include "network.h"
static unsigned char pool0[AI_NETWORK_ACTIVATIONS_SIZE + 16] __attribute__((aligned(16)));
static int load(const char* path, ai_buffer* b) {
    FILE* f = fopen(path, "rb");
    const int ok = f && fread(b->data, 1, b->byte_size, f) == b->byte_size;
    if (f) fclose(f);
    return ok;
}
int main(int argc, char** argv) {
    ai_handle net = NULL, pools[1];
    ai_size sizes[1], k;
    ai_u16 n = 0, o;
    ai_buffer *in, *out;
    pools[0] = pool0;
    sizes[0] = AI_NETWORK_ACTIVATIONS_0_SIZE;
    if (network_create(&net).type != AI_ERROR_NONE) return 2;
    if (!network_init(net, pools, sizes, AI_NETWORK_ACTIVATIONS_COUNT, NULL, 0)) return 3;
    in = network_inputs(net, &n);
    if (argc > 1 && argc != n + 1) return 4;
    for (o = 0; o + 1 < argc; ++o)
        if (!load(argv[o + 1], &in[o])) return 4;
    if (network_run(net, NULL, NULL) != 1) return 5;
    out = network_outputs(net, &n);
    for (o = 0; o < n; ++o)
        for (k = 0; k < out[o].byte_size; ++k) printf("%02x", ((const unsigned char*)out[o].data)[k]);
    printf("\n");
    return 0;
}
