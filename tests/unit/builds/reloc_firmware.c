/* Firmware of the relocatable-image test on the emulated board: installs the model image at two
 * different addresses, runs it on the given input at each and prints each output in hex between
 * markers, with the address it ran at. The test writes reloc_params.h (pool sizes, input bytes). */
#include <stdint.h>
#include <string.h>

#include "ai_lite_types.h"
#include "corvane_reloc_loader.h"
#include "net_img_rel.h"
#include "reloc_params.h"

void semihosting_write0(const char* text);

static uint64_t area[2][RELOC_AREA_WORDS];
static uint64_t pools[RELOC_N_POOLS][RELOC_POOL_WORDS];
static int8_t output_bytes[RELOC_OUTPUT_BYTES];

static void put_hex(const void* data, uint32_t n) {
    static const char digits[] = "0123456789abcdef";
    char line[2 * 32 + 2];
    const unsigned char* p = (const unsigned char*)data;
    uint32_t i = 0, k;
    while (i < n) {
        for (k = 0; k < 32 && i < n; ++k, ++i) {
            line[2 * k] = digits[p[i] >> 4];
            line[2 * k + 1] = digits[p[i] & 15];
        }
        line[2 * k] = '\n';
        line[2 * k + 1] = 0;
        semihosting_write0(line);
    }
}

static int run_at(unsigned char* dest, uint32_t room) {
    corvane_reloc_image img;
    ai_handle pool_ptrs[RELOC_N_POOLS];
    ai_size sizes[RELOC_N_POOLS] = RELOC_POOL_SIZES;
    ai_u16 n_in = 0, n_out = 0, i;
    ai_buffer* in;
    ai_buffer* out;
    uint32_t addr = (uint32_t)(uintptr_t)dest;
    if (corvane_reloc_install(net_img_rel, sizeof net_img_rel, dest, room, &img) != CORVANE_RELOC_OK) return 10;
    for (i = 0; i < RELOC_N_POOLS; ++i) pool_ptrs[i] = pools[i];
#ifdef RELOC_WEIGHTS_BYTES
    /* A split image: the weights stay with the application. */
    corvane_reloc_call(&img, CORVANE_IMG_WEIGHTS, (uint32_t)(uintptr_t)reloc_weights, RELOC_WEIGHTS_BYTES, 0);
#endif
    if (corvane_reloc_call(&img, CORVANE_IMG_CREATE, 0, 0, 0) != 0) return 11;
    if (corvane_reloc_call(&img, CORVANE_IMG_INIT, (uint32_t)(uintptr_t)pool_ptrs, (uint32_t)(uintptr_t)sizes,
                           RELOC_N_POOLS) != 0)
        return 12;
    in = (ai_buffer*)(uintptr_t)corvane_reloc_call(&img, CORVANE_IMG_INPUTS, (uint32_t)(uintptr_t)&n_in, 0, 0);
    out = (ai_buffer*)(uintptr_t)corvane_reloc_call(&img, CORVANE_IMG_OUTPUTS, (uint32_t)(uintptr_t)&n_out, 0, 0);
    if (!in || !out || n_in != 1 || n_out != 1) return 13;
    in[0].data = (ai_handle)reloc_input;
    memset(output_bytes, 0, sizeof output_bytes);
    out[0].data = (ai_handle)output_bytes;
    if (corvane_reloc_call(&img, CORVANE_IMG_RUN, (uint32_t)(uintptr_t)in, (uint32_t)(uintptr_t)out, 0) < 1) return 14;
    corvane_reloc_call(&img, CORVANE_IMG_DESTROY, 0, 0, 0);
    semihosting_write0("LOADED-AT\n");
    put_hex(&addr, 4);
    semihosting_write0("BEGIN-RESULTS\n");
    put_hex(output_bytes, sizeof output_bytes);
    semihosting_write0("END-RESULTS\n");
    return 0;
}

int main(void) {
    int rc = run_at((unsigned char*)area[0], sizeof area[0]);
    /* The second copy 8 bytes into the second area: an address of no special alignment. */
    if (rc == 0) rc = run_at((unsigned char*)area[1] + 8, sizeof area[1] - 8);
    return rc;
}
