/* Installs a relocatable model image (written by the code generator's relocatable build) at any
 * 8-byte aligned address of RAM and calls into it. The image runs with r9 at its GOT; the call
 * sets r9 for the call and restores the caller's. */
#ifndef CORVANE_RELOC_LOADER_H
#define CORVANE_RELOC_LOADER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct corvane_reloc_image_ {
    unsigned char* base; /* where the image lies */
    uint32_t got;        /* address of its GOT */
    uint32_t entry;      /* address of its entry (Thumb bit set) */
    uint32_t ram_size;   /* bytes used at base: load region and bss */
} corvane_reloc_image;

enum {
    CORVANE_RELOC_OK = 0,
    CORVANE_RELOC_BAD_IMAGE = -1,    /* no header, or sizes that do not fit the file */
    CORVANE_RELOC_NO_ROOM = -2,      /* the destination is smaller than load region and bss */
    CORVANE_RELOC_MISALIGNED = -3,   /* destination not 8-byte aligned */
    CORVANE_RELOC_BAD_RELOCATION = -4 /* a relocation outside the load region */
};

/* Copies the load region to dest, clears the bss after it and adds dest to every relocated word.
 * Nothing is called; on error img is left unset. */
int corvane_reloc_install(const void* file, uint32_t file_size, void* dest, uint32_t dest_size,
                          corvane_reloc_image* img);

/* Image entry operations. */
enum { CORVANE_IMG_CREATE = 0, CORVANE_IMG_INIT = 1, CORVANE_IMG_INPUTS = 2, CORVANE_IMG_OUTPUTS = 3,
       CORVANE_IMG_RUN = 4, CORVANE_IMG_DESTROY = 5, CORVANE_IMG_WEIGHTS = 6 };

#if defined(__arm__)
uint32_t corvane_reloc_call(const corvane_reloc_image* img, uint32_t op, uint32_t a, uint32_t b, uint32_t c);
#endif

#ifdef __cplusplus
}
#endif

#endif
