#include "corvane_reloc_loader.h"

#include <string.h>

#define CORVANE_RELOC_MAGIC 0x4C525643u
#define CORVANE_RELOC_HEADER_WORDS 8u

static uint32_t read_word(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

int corvane_reloc_install(const void* file, uint32_t file_size, void* dest, uint32_t dest_size,
                          corvane_reloc_image* img) {
    const unsigned char* f = (const unsigned char*)file;
    unsigned char* d = (unsigned char*)dest;
    uint32_t load, bss, got, entry, n_rel, i;
    if (!f || !d || !img || file_size < 4u * CORVANE_RELOC_HEADER_WORDS) return CORVANE_RELOC_BAD_IMAGE;
    if (read_word(f) != CORVANE_RELOC_MAGIC || read_word(f + 4) != 1u) return CORVANE_RELOC_BAD_IMAGE;
    load = read_word(f + 8);
    bss = read_word(f + 12);
    got = read_word(f + 16);
    entry = read_word(f + 20);
    n_rel = read_word(f + 24);
    /* Every size is checked against the file before anything is written. */
    if (load < 4u * CORVANE_RELOC_HEADER_WORDS || load > file_size || n_rel > (file_size - load) / 4u ||
        load + 4u * n_rel != file_size || got >= load || (entry & ~1u) >= load)
        return CORVANE_RELOC_BAD_IMAGE;
    if (((uintptr_t)d & 7u) != 0) return CORVANE_RELOC_MISALIGNED;
    if (bss > dest_size || load > dest_size - bss) return CORVANE_RELOC_NO_ROOM;
    for (i = 0; i < n_rel; ++i) {
        const uint32_t off = read_word(f + load + 4u * i);
        if ((off & 3u) != 0 || off > load - 4u) return CORVANE_RELOC_BAD_RELOCATION;
    }
    memcpy(d, f, load);
    memset(d + load, 0, bss);
    for (i = 0; i < n_rel; ++i) {
        const uint32_t off = read_word(f + load + 4u * i);
        uint32_t v;
        memcpy(&v, d + off, 4);
        v += (uint32_t)(uintptr_t)d;
        memcpy(d + off, &v, 4);
    }
    img->base = d;
    img->got = (uint32_t)(uintptr_t)d + got;
    img->entry = ((uint32_t)(uintptr_t)d + (entry & ~1u)) | 1u;
    img->ram_size = load + bss;
    return CORVANE_RELOC_OK;
}

#if defined(__arm__)
/* r0 got, r1 entry, r2 op, r3 a, [sp] b, [sp+4] c: the image sees op, a, b, c with r9 at its GOT. */
__attribute__((naked)) static uint32_t corvane_reloc_invoke(uint32_t got, uint32_t entry, uint32_t op, uint32_t a,
                                                            uint32_t b, uint32_t c) {
    __asm__ volatile(
        "push {r4, r5, r9, lr}\n"
        "mov r9, r0\n"
        "mov r12, r1\n"
        "mov r0, r2\n"
        "mov r1, r3\n"
        "ldr r2, [sp, #16]\n"
        "ldr r3, [sp, #20]\n"
        "blx r12\n"
        "pop {r4, r5, r9, pc}\n");
}

uint32_t corvane_reloc_call(const corvane_reloc_image* img, uint32_t op, uint32_t a, uint32_t b, uint32_t c) {
    return corvane_reloc_invoke(img->got, img->entry, op, a, b, c);
}
#endif
