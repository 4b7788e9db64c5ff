/* Base types, format codes, flags and initialiser macros of the run-time library.
 * Plain C99; every name here is what the generated code writes verbatim. */
#ifndef AI_LITE_TYPES_H
#define AI_LITE_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int8_t ai_i8;
typedef uint8_t ai_u8;
typedef int16_t ai_i16;
typedef uint16_t ai_u16;
typedef int32_t ai_i32;
typedef uint32_t ai_u32;
typedef int64_t ai_i64;
typedef uint64_t ai_u64;
typedef float ai_float;
typedef double ai_double;
typedef uint8_t ai_bool;
typedef void* ai_handle;
typedef const void* ai_handle_const;
/* Sizes are 32 bits wide on every target, short sizes 16. */
typedef uint32_t ai_size;
typedef uint16_t ai_short_size;
/* Packed bits: 32 one-bit values per word. */
typedef uint32_t ai_pbits;
typedef int32_t ai_layer_format_type;

#define AI_TRUE ((ai_bool)1)
#define AI_FALSE ((ai_bool)0)
#define AI_HANDLE_NULL ((ai_handle)NULL)
#define AI_HANDLE_PTR(ptr_) ((ai_handle)(ptr_))

/* Array formats: small integer constants, combinable with the flags below by a bitwise or. */
#define LISIDUL_FORMAT_NONE (0x00)
#define LISIDUL_FORMAT_FLOAT (0x01)
#define LISIDUL_FORMAT_S1 (0x02)
#define LISIDUL_FORMAT_U2 (0x03)
#define LISIDUL_FORMAT_S2 (0x04)
#define LISIDUL_FORMAT_U4 (0x05)
#define LISIDUL_FORMAT_S4 (0x06)
#define LISIDUL_FORMAT_U8 (0x07)
#define LISIDUL_FORMAT_S8 (0x08)
#define LISIDUL_FORMAT_U16 (0x09)
#define LISIDUL_FORMAT_S16 (0x0A)
#define LISIDUL_FORMAT_U24 (0x0B)
#define LISIDUL_FORMAT_S24 (0x0C)
#define LISIDUL_FORMAT_U32 (0x0D)
#define LISIDUL_FORMAT_S32 (0x0E)
#define LISIDUL_FORMAT_S64 (0x0F)
#define LISIDUL_FORMAT_U64 (0x10)
#define LISIDUL_FORMAT_LUT4_FLOAT (0x11)
#define LISIDUL_FORMAT_LUT8_FLOAT (0x12)
#define LISIDUL_FORMAT_BOOL (0x13)
#define LISIDUL_FORMAT_MASK (0xFF)

/* Flags of an array format (high bits, clear of every format code). */
#define AI_FMT_FLAG_IS_IO (0x1u << 24)
#define AI_FMT_FLAG_CONST (0x1u << 25)
#define AI_FMT_FLAG_STATIC (0x1u << 26)
/* The tensor's intq.zeropoint points at ai_i16 values (ai_u16 for an unsigned format), not bytes:
 * set on a 16-bit tensor whose zero points do not all fit in -128..127. */
#define AI_FMT_FLAG_ZERO16 (0x1u << 27)

/* Buffer formats of the public buffer descriptor. */
#define AI_BUFFER_FORMAT_NONE (0x00)
#define AI_BUFFER_FORMAT_FLOAT (0x01)
#define AI_BUFFER_FORMAT_DOUBLE (0x02)
#define AI_BUFFER_FORMAT_U1 (0x03)
#define AI_BUFFER_FORMAT_S1 (0x04)
#define AI_BUFFER_FORMAT_U8 (0x05)
#define AI_BUFFER_FORMAT_S8 (0x06)
#define AI_BUFFER_FORMAT_U16 (0x07)
#define AI_BUFFER_FORMAT_S16 (0x08)
#define AI_BUFFER_FORMAT_U32 (0x09)
#define AI_BUFFER_FORMAT_S32 (0x0A)
#define AI_BUFFER_FORMAT_S64 (0x0B)
#define AI_BUFFER_FORMAT_U64 (0x0C)
#define AI_BUFFER_FORMAT_LUT4_FLOAT (0x0D)
#define AI_BUFFER_FORMAT_LUT8_FLOAT (0x0E)
#define AI_BUFFER_FORMAT_BOOL (0x0F)

/* The same formats in the runtime-tensor namespace. */
#define QVAI_FORMAT_NONE AI_BUFFER_FORMAT_NONE
#define QVAI_FORMAT_FLOAT32 AI_BUFFER_FORMAT_FLOAT
#define QVAI_FORMAT_FLOAT64 AI_BUFFER_FORMAT_DOUBLE
#define QVAI_FORMAT_U1 AI_BUFFER_FORMAT_U1
#define QVAI_FORMAT_S1 AI_BUFFER_FORMAT_S1
#define QVAI_FORMAT_U8 AI_BUFFER_FORMAT_U8
#define QVAI_FORMAT_S8 AI_BUFFER_FORMAT_S8
#define QVAI_FORMAT_U16 AI_BUFFER_FORMAT_U16
#define QVAI_FORMAT_S16 AI_BUFFER_FORMAT_S16
#define QVAI_FORMAT_U32 AI_BUFFER_FORMAT_U32
#define QVAI_FORMAT_S32 AI_BUFFER_FORMAT_S32
#define QVAI_FORMAT_S64 AI_BUFFER_FORMAT_S64
#define QVAI_FORMAT_U64 AI_BUFFER_FORMAT_U64
#define QVAI_FORMAT_LUT4_FLOAT AI_BUFFER_FORMAT_LUT4_FLOAT
#define QVAI_FORMAT_LUT8_FLOAT AI_BUFFER_FORMAT_LUT8_FLOAT
#define QVAI_FORMAT_BOOL AI_BUFFER_FORMAT_BOOL

/* Flags of a runtime tensor descriptor. */
#define QVAI_FLAG_NONE (0x0u)
#define QVAI_FLAG_INPUT (0x1u << 0)
#define QVAI_FLAG_OUTPUT (0x1u << 1)
#define QVAI_FLAG_ACTIVATION (0x1u << 2)
#define QVAI_FLAG_WEIGHTS (0x1u << 3)
#define QVAI_FLAG_SCRATCH (0x1u << 4)
#define QVAI_FLAG_PER_CHANNEL (0x1u << 5)
#define QVAI_FLAG_CHANNEL_FIRST (0x1u << 6)
#define QVAI_FLAG_CHANNEL_LAST (0x1u << 7)
#define QVAI_FLAG_HAS_BATCH (0x1u << 8)
/* Set by the network's init on an input or output it keeps no buffer for (the run uses the caller's). */
#define AI_TENSOR_FLAG_CALLER_DATA (0x1u << 31)
/* Network inputs and outputs; preallocated: the buffer lies in the pools the tool sized. */
#define QVAI_FLAG_INPUTS (0x1u << 9)
#define QVAI_FLAG_OUTPUTS (0x1u << 10)
#define QVAI_FLAG_PREALLOCATED (0x1u << 11)

/* Meta flags of a buffer: it carries integer quantisation parameters. */
#define AI_BUFFER_META_HAS_INTQ_INFO (0x1u << 0)
/* Its intq.zeropoint points at 16-bit zero points (ai_i16, or ai_u16 for an unsigned format). */
#define AI_BUFFER_META_ZERO16 (0x1u << 1)

/* Channel layout of a layer's input or output ("same": the buffer includes the pad). */
#define AI_LAYER_FORMAT_CHANNEL_LAST_VALID ((ai_layer_format_type)0x00)
#define AI_LAYER_FORMAT_CHANNEL_LAST_SAME ((ai_layer_format_type)0x01)
#define AI_LAYER_FORMAT_CHANNEL_FIRST_VALID ((ai_layer_format_type)0x02)
#define AI_LAYER_FORMAT_CHANNEL_FIRST_SAME ((ai_layer_format_type)0x03)
#define AI_LAYER_FORMAT_CHANNEL_FIRST_SAME2 ((ai_layer_format_type)0x04)

/* A 2D size or step, width first. */
typedef struct ai_shape_2d_ {
    ai_u32 w;
    ai_u32 h;
} ai_shape_2d;

#define AI_SHAPE_MAX_DIMS (6)
/* A shape of up to six dimensions; as a pad: (h before, w before, h after, w after). */
typedef struct ai_shape_ {
    ai_u32 size;
    ai_i32 data[AI_SHAPE_MAX_DIMS];
} ai_shape;

#define AI_SHAPE_2D_INIT(w_, h_) { (ai_u32)(w_), (ai_u32)(h_) }
#define AI_SHAPE_INIT(n_, ...) { (ai_u32)(n_), { __VA_ARGS__ } }

/* Integer quantisation of a buffer: per-tensor when size is 1, per-channel otherwise. A zero
 * point is one byte: read it as ai_u8 for an unsigned format (zero points 0 to 255); with
 * AI_FMT_FLAG_ZERO16 (AI_BUFFER_META_ZERO16) the pointer holds 16-bit zero points instead. */
typedef struct ai_intq_info_ {
    ai_u32 size;
    const ai_float* scale;
    const ai_i8* zeropoint;
} ai_intq_info;

/* The public buffer descriptor of a network input or output: what the caller reads and fills. */
typedef struct ai_buffer_ {
    ai_u32 format;
    ai_handle data;
    ai_u32 meta_flags;
    const ai_intq_info* intq;
    ai_u32 n_batches;
    ai_u32 h;
    ai_u32 w;
    ai_u32 ch;
    ai_size size;       /* elements */
    ai_size byte_size;  /* bytes */
    const char* name;
} ai_buffer;

/* Runtime-API records: counted constant arrays and the tensor descriptor, initialised as
 * .size_bytes = 40, .flags = (QVAI_FLAG_HAS_BATCH|QVAI_FLAG_CHANNEL_LAST), .format = QVAI_FORMAT_FLOAT32,
 * .shape = {3, (const int32_t[3]){1, 5, 2}}, .scale = {0, NULL}, .zeropoint = {0, NULL}, .name = "out_0" */
typedef struct qvai_array_i32_ {
    ai_u32 size;
    const int32_t* data;
} qvai_array_i32;

typedef struct qvai_array_f32_ {
    ai_u32 size;
    const float* data;
} qvai_array_f32;

typedef struct qvai_array_i16_ {
    ai_u32 size;
    const int16_t* data;
} qvai_array_i16;

typedef struct qvai_tensor_ {
    ai_size size_bytes;
    ai_u32 flags;
    ai_u32 format;
    qvai_array_i32 shape; /* leading 1, then the sizes of the C shape's axes */
    qvai_array_f32 scale;
    qvai_array_i16 zeropoint;
    const char* name;
} qvai_tensor;

/* Errors of the network runtime. */
typedef enum {
    AI_ERROR_NONE = 0x00,
    AI_ERROR_INVALID_HANDLE = 0x10,
    AI_ERROR_INVALID_STATE = 0x11,
    AI_ERROR_INVALID_INPUT = 0x12,
    AI_ERROR_INVALID_OUTPUT = 0x13,
    AI_ERROR_INVALID_PARAM = 0x14,
    AI_ERROR_INVALID_SIZE = 0x15,
    AI_ERROR_INVALID_FORMAT = 0x16,
    AI_ERROR_CREATE_FAILED = 0x30,
    AI_ERROR_INIT_FAILED = 0x31,
    AI_ERROR_LAYER = 0x40,
    AI_ERROR_NOT_IMPLEMENTED = 0x41
} ai_error_type;

typedef struct ai_error_ {
    ai_u32 type; /* ai_error_type */
    ai_u32 code; /* layer id, or a detail of the error */
} ai_error;

#ifdef __cplusplus
}
#endif

#endif /* AI_LITE_TYPES_H */
