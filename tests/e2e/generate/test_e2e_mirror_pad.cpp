// TFLite MIRROR_PAD (REFLECT and SYMMETRIC) generated, built with the run-time library and run: the
// output bytes equal numpy.pad's with mode "reflect" / "symmetric", for float, int8 and uint8 tensors,
// pads on H, W and the channels, up to the widest each mode allows.
#include <gtest/gtest.h>

#include "e2e/generate/int8_models.hpp"

namespace {

using namespace int8_models;

std::string mirror(const char* mode) {
    return std::string(R"("builtin_options_type": "MirrorPadOptions", "builtin_options": {"mode": ")") + mode + "\"}";
}

}  // namespace

TEST(MirrorPadModels, ReflectAndSymmetricEqualNumpysPad) {
    // Input [1, 3, 4, 5]: reflect copies at most 2, 3 and 4 elements on a side of H, W and CH,
    // symmetric 3, 4 and 5.
    const std::vector<int> in = {1, 3, 4, 5};
    const std::vector<Int8Case> cases = {
        {"reflect_hw_int8", "MIRROR_PAD", {q8(in, 0.0235, -3), i32_constant({4, 2}, {0, 0, 2, 1, 3, 0, 0, 0})},
         q8({1, 6, 7, 5}, 0.0235, -3), mirror("REFLECT")},
        {"symmetric_hw_int8", "MIRROR_PAD", {q8(in, 0.0235, -3), i32_constant({4, 2}, {0, 0, 3, 1, 0, 4, 0, 0})},
         q8({1, 7, 8, 5}, 0.0235, -3), mirror("SYMMETRIC")},
        {"reflect_ch_float", "MIRROR_PAD", {f32(in), i32_constant({4, 2}, {0, 0, 1, 1, 1, 2, 4, 3})},
         f32({1, 5, 7, 12}), mirror("REFLECT")},
        {"symmetric_ch_float", "MIRROR_PAD", {f32(in), i32_constant({4, 2}, {0, 0, 0, 2, 4, 0, 5, 1})},
         f32({1, 5, 8, 11}), mirror("SYMMETRIC")},
        {"symmetric_uint8", "MIRROR_PAD",
         {{in, "UINT8", 0.0235, 128}, i32_constant({4, 2}, {0, 0, 1, 3, 4, 2, 0, 0})}, {{1, 7, 10, 5}, "UINT8", 0.0235, 128},
         mirror("SYMMETRIC")},
        // A file without options holds the schema's default mode, REFLECT.
        {"default_mode_float", "MIRROR_PAD", {f32(in), i32_constant({4, 2}, {0, 0, 2, 2, 1, 1, 0, 0})},
         f32({1, 7, 6, 5})},
    };
    expect_reference_bytes(cases, "mirror_pad");
}
