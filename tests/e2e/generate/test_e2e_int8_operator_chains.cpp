// int8 TFLite graphs of a few operators where the rewrites meet (a transpose read twice by one
// layer, a clamp, a pool or a slice between two model outputs, a pack in front of a batch of one,
// the samples of a batch packed along another axis, axes a reduction or an unpack named anew,
// two requantisations before a concatenation, a product of two activations), and forms the framework
// runs that were refused (fully connected inputs of one axis, a batch above one, means that
// requantise), written with flatc: every output of the generated network must hold TensorFlow Lite
// Micro's bytes.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/int8_models.hpp"
#include "e2e/generate/tflite_chains.hpp"

namespace unity_test_e2e_int8_operator_chains {

namespace fs = std::filesystem;
using namespace generate_jobs;
using int8_models::Operand;
using int8_models::q8;
using int8_models::q8_constant;

const fs::path kRunner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

using tflite_chains::Chain;
using tflite_chains::chain_json;
using tflite_chains::Op;

// int8 codes spread over the whole range by a stride prime to 256, from `offset`.
std::vector<std::uint8_t> strided(std::size_t n, unsigned offset) {
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i < n; ++i) b.push_back(std::uint8_t(i * 97u + offset));
    return b;
}

// Pseudo-random int8 codes (splitmix64's low bytes): the codes of a product's ties come up.
std::vector<std::uint8_t> random_codes(std::size_t n, std::uint64_t x) {
    std::vector<std::uint8_t> b;
    for (std::uint64_t z : tflite_chains::splitmix64(n, x)) b.push_back(std::uint8_t(z));
    return b;
}

Operand i32(const std::vector<int>& shape, const std::vector<std::int32_t>& v) { return int8_models::i32_constant(shape, v); }

// Symmetric int8 weights of one scale, codes spread over the range.
Operand weights_of(std::vector<int> shape, double scale, unsigned offset) {
    std::vector<std::uint8_t> codes = strided(int8_models::elements(shape), offset);
    for (auto& w : codes)
        if (w == 0x80) w = 0x81;
    return Operand{std::move(shape), "INT8", scale, 0, codes};
}

// An int32 bias of scale in * w.
Operand bias_of(const std::vector<std::int32_t>& v, double scale) {
    Operand b = i32({int(v.size())}, v);
    b.scale = scale;
    return b;
}

std::vector<std::uint8_t> int64_codes(const std::vector<std::int64_t>& v) {
    std::vector<std::uint8_t> b;
    for (std::int64_t x : v)
        for (int k = 0; k < 8; ++k) b.push_back(std::uint8_t((std::uint64_t(x) >> (8 * k)) & 0xff));
    return b;
}

// Writes each chain and its inputs, takes TensorFlow Lite Micro's output lines, generates and builds
// each through both interfaces and compares every output line.
void expect_tflite_micro_outputs(const std::vector<Chain>& chains, const std::string& tag) {
    const fs::path work = fresh_scratch(tag);
    tflite_chains::ChainRuns runs;
    const auto codes = [](const Operand& t, std::size_t k) {
        return random_codes(int8_models::elements(t.shape) * (t.type == "INT16" ? 2 : 1), std::uint64_t(4700 + 31 * k));
    };
    ASSERT_NO_FATAL_FAILURE(tflite_chains::run_chains(chains, work, kRunner, codes, runs));
    tflite_chains::compare_outputs(runs, [](std::size_t k, const std::string& got, const std::string& want) {
        if (got == want) return;
        std::size_t at = 0;
        while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
        ADD_FAILURE() << "output " << k << " differs from TFLite Micro's from byte " << at / 2 << ": got "
                      << got.substr(at / 2 * 2, 16) << ", want " << want.substr(at / 2 * 2, 16);
    });
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

std::string missing_tools() {
    if (!fs::exists(kRunner)) return "no " + kRunner.string();
    if (sh("command -v cc").status != 0) return "no C compiler";
    return "";
}

TEST(Int8OperatorChains, RewritesMeetingInAChainGiveTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const Operand x = q8({1, 4, 6, 3}, 0.0145, -78);
    // A transpose moving the batch of one inward, read twice by one layer (x + x, min(x, x)).
    const Operand moved = q8({4, 3, 1, 6}, 0.0145, -78);
    const std::string add_relu6 = R"("builtin_options_type": "AddOptions", "builtin_options": {"fused_activation_function": "RELU6"})";
    Chain transposed_twice_add{"transposed_twice_add",
                               {x, i32({4}, {1, 3, 0, 2}), moved, q8({4, 3, 1, 6}, 0.0235, -128)},
                               {{"TRANSPOSE", {0, 1}, {2}}, {"ADD", {2, 2}, {3}, add_relu6}},
                               {3}};
    Chain transposed_twice_min{"transposed_twice_min",
                               {x, i32({4}, {1, 3, 0, 2}), moved, moved},
                               {{"TRANSPOSE", {0, 1}, {2}}, {"MINIMUM", {2, 2}, {3}}},
                               {3}};
    // A fully connected layer with a fused ReLU and a ReLU after it, both model outputs: the second
    // clamps nothing, yet it stays an output of its own.
    std::vector<std::uint8_t> weights = strided(5 * 3, 7);
    for (auto& w : weights)
        if (w == 0x80) w = 0x81;  // symmetric int8 weights
    std::vector<std::int32_t> bias = {120, -340, 0, 77, -5};
    Chain clamp_between_outputs{"clamp_between_outputs",
                                {q8({2, 3}, 0.0165, -77), {{5, 3}, "INT8", 0.032, 0, weights}, i32({5}, bias),
                                 q8({2, 5}, 0.0124, -128), q8({2, 5}, 0.0124, -128)},
                                {{"FULLY_CONNECTED", {0, 1, 2}, {3},
                                  R"("builtin_options_type": "FullyConnectedOptions", "builtin_options": {"fused_activation_function": "RELU"})"},
                                 {"RELU", {3}, {4}}},
                                {4, 3}};
    clamp_between_outputs.tensors[2].scale = 0.0165 * 0.032;
    // A RELU6 that keeps every code of its format (and a 1x1 max pool) after a layer that is a
    // model output too: each stays, copying the codes into an output of its own.
    const Operand positive = q8({1, 9, 7, 5}, 0.018472288290336324, -128);
    Chain keeps_every_code{"keeps_every_code",
                           {q8({1, 9, 7, 5}, 0.009813403154241172, -113), positive, positive},
                           {{"ADD", {0, 0}, {1}, R"("builtin_options_type": "AddOptions", "builtin_options": {"fused_activation_function": "RELU"})"},
                            {"RELU6", {1}, {2}}},
                           {2, 1}};
    Chain pool_between_outputs{
        "pool_between_outputs",
        {x, q8({1, 4, 6, 3}, 0.0121, -128), q8({1, 4, 6, 3}, 0.0121, -128)},
        {{"RELU", {0}, {1}},
         {"MAX_POOL_2D", {1}, {2},
          R"("builtin_options_type": "Pool2DOptions", "builtin_options": {"padding": "VALID", "stride_w": 1, "stride_h": 1, "filter_width": 1, "filter_height": 1})"}},
        {2, 1}};
    // A max pool with a ReLU that clamps nothing (zero point -128), then a requantisation, both
    // model outputs: the pool stays before the requantisation, its own codes an output.
    const Operand pooled = q8({1, 2, 6, 32}, 0.21283517254854387, -128);
    Chain pool_before_requantised_output{
        "pool_before_requantised_output",
        {pooled, pooled, q8({1, 2, 6, 32}, 0.6385055176456316, -128)},
        {{"MAX_POOL_2D", {0}, {1},
          R"("builtin_options_type": "Pool2DOptions", "builtin_options": {"padding": "SAME", "stride_w": 1, "stride_h": 1, "filter_width": 6, "filter_height": 2, "fused_activation_function": "RELU"})"},
         {"QUANTIZE", {1}, {2}}},
        {1, 2}};
    // A QUANTIZE that keeps scale and zero point, read from a model output and one itself: it
    // stays, copying the codes into an output of its own.
    const Operand averaged = q8({1, 7, 3, 9}, 0.016121880819536607, 58);
    Chain requantised_copy_of_output{
        "requantised_copy_of_output",
        {q8({1, 13, 7, 9}, 0.016121880819536607, 58), averaged, averaged},
        {{"AVERAGE_POOL_2D", {0}, {1},
          R"("builtin_options_type": "Pool2DOptions", "builtin_options": {"padding": "SAME", "stride_w": 3, "stride_h": 2, "filter_width": 3, "filter_height": 2, "fused_activation_function": "RELU"})"},
         {"QUANTIZE", {1}, {2}}},
        {2, 1}};
    // PACK along the first axis of inputs of a batch of one: the output holds input 0's bytes, then
    // input 1's (also read by a MINIMUM with a constant on the last axis).
    const Operand row = q8({1, 5, 6}, 0.0145, -78);
    Operand bound = q8({1, 1, 1, 6}, 0.0145, -78);
    bound.data = strided(6, 40);
    Chain packed_in_front{"packed_in_front",
                          {row, row, q8({2, 1, 5, 6}, 0.0145, -78), bound, q8({2, 1, 5, 6}, 0.0145, -78)},
                          {{"PACK", {0, 1}, {2}, R"("builtin_options_type": "PackOptions", "builtin_options": {"values_count": 2, "axis": 0})"},
                           {"MINIMUM", {2, 3}, {4}}},
                          {2, 4}};
    // A STRIDED_SLICE that keeps everything after another slice, both model outputs: it stays.
    const Operand cut = q8({1, 3, 6, 3}, 0.0145, -78);
    Chain slice_between_outputs{
        "slice_between_outputs",
        {x, i32({4}, {0, 1, 0, 0}), i32({4}, {1, 4, 6, 3}), i32({4}, {1, 1, 1, 1}), cut, i32({4}, {0, 0, 0, 0}),
         i32({4}, {1, 3, 6, 3}), cut},
        {{"STRIDED_SLICE", {0, 1, 2, 3}, {4}, R"("builtin_options_type": "StridedSliceOptions", "builtin_options": {})"},
         {"STRIDED_SLICE", {4, 5, 6, 3}, {7}, R"("builtin_options_type": "StridedSliceOptions", "builtin_options": {})"}},
        {7, 4}};
    // A zero PAD before a convolution that is a model output too: it is not folded into the
    // convolution, its output stays (int8 depthwise, 16x8 regular).
    const Operand q16 = {{1, 12, 10, 3}, "INT16", 9.551406857569113e-05, 0};
    Operand padded16 = q16;
    padded16.shape = {1, 13, 10, 3};
    Chain pad_between_outputs{
        "pad_between_outputs",
        {x, i32({4, 2}, {0, 0, 1, 0, 0, 0, 0, 0}), q8({1, 5, 6, 3}, 0.0145, -78), weights_of({1, 3, 3, 3}, 0.02, 4),
         bias_of({10, -20, 30}, 0.0145 * 0.02), q8({1, 3, 4, 3}, 0.05, 3), q16, padded16,
         weights_of({4, 3, 3, 3}, 0.03, 9), {{4}, "INT64", 9.551406857569113e-05 * 0.03, 0, int64_codes({50, -70, 0, 900})},
         {{1, 11, 8, 4}, "INT16", 0.0009, 0}},
        {{"PAD", {0, 1}, {2}},
         {"DEPTHWISE_CONV_2D", {2, 3, 4}, {5},
          R"("builtin_options_type": "DepthwiseConv2DOptions", "builtin_options": {"padding": "VALID", "stride_w": 1, "stride_h": 1, "depth_multiplier": 1})"},
         {"PAD", {6, 1}, {7}},
         {"CONV_2D", {7, 8, 9}, {10},
          R"("builtin_options_type": "Conv2DOptions", "builtin_options": {"padding": "VALID", "stride_w": 1, "stride_h": 1, "fused_activation_function": "RELU"})"}},
        {5, 2, 10, 7}};
    // Axes a reduction without keepdims or an unpack left named otherwise: the PAD and MEAN after
    // them take the model's axes by position.
    const Operand m = q8({1, 11, 1, 8}, 0.015245367350307855, 95);
    const auto same = [&](std::vector<int> shape) { return q8(std::move(shape), m.scale, m.zero_point); };
    Chain reduced_then_padded{"reduced_then_padded",
                              {m, i32({1}, {1}), same({1, 1, 8}), i32({3, 2}, {0, 0, 0, 3, 1, 0}), same({1, 4, 9})},
                              {{"MEAN", {0, 1}, {2}, R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": false})"},
                               {"PAD", {2, 3}, {4}}},
                              {4}};
    Chain unpacked_then_padded{"unpacked_then_padded",
                               {same({1, 5, 6, 2}), same({1, 5, 6}), same({1, 5, 6}), i32({3, 2}, {0, 0, 1, 0, 0, 2}),
                                same({1, 6, 8}), i32({2}, {1, 2}), same({1, 1, 1})},
                               {{"UNPACK", {0}, {1, 2}, R"("builtin_options_type": "UnpackOptions", "builtin_options": {"num": 2, "axis": 3})"},
                                {"PAD", {1, 3}, {4}},
                                {"MEAN", {2, 5}, {6}, R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": true})"}},
                               {4, 6}};
    // A reduction without keepdims (its output named (BATCH, W, CH)) stacked with a graph input of
    // that rank (named (BATCH, H, CH)), either first: the same bytes at the same positions, packed
    // by position.
    Chain reduced_then_packed{
        "reduced_then_packed",
        {same({1, 5, 2, 16}), i32({1}, {1}), same({1, 2, 16}), same({1, 2, 16}), same({1, 2, 2, 16}), same({1, 2, 16, 2})},
        {{"MEAN", {0, 1}, {2}, R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": false})"},
         {"PACK", {2, 3}, {4}, R"("builtin_options_type": "PackOptions", "builtin_options": {"values_count": 2, "axis": 2})"},
         {"PACK", {3, 2}, {5}, R"("builtin_options_type": "PackOptions", "builtin_options": {"values_count": 2, "axis": -1})"}},
        {4, 5}};
    // Tensors an unpack gave, joined again by a CONCATENATION whose axis is their position (int8
    // along the last axis, counted from the end; 16x8 along the last one after a requantisation).
    Chain unpacked_then_joined{"unpacked_then_joined",
                               {same({1, 5, 6, 2}), same({1, 5, 6}), same({1, 5, 6}), same({1, 5, 12})},
                               {{"UNPACK", {0}, {1, 2}, R"("builtin_options_type": "UnpackOptions", "builtin_options": {"num": 2, "axis": 3})"},
                                {"CONCATENATION", {2, 1}, {3},
                                 R"("builtin_options_type": "ConcatenationOptions", "builtin_options": {"axis": -1})"}},
                               {3}};
    // An unpack along a batch of two gives tensors of three axes, (3, 4, 5), named (H, W, CH) where
    // a tensor of that rank is named (BATCH, H, CH): a MEAN, a CONCATENATION and a PAD after it
    // take the model's axes by position, though the input holds every name.
    const Operand part = same({3, 4, 5});
    Chain unbatched_then_reduced{
        "unbatched_then_reduced",
        {same({2, 3, 4, 5}), part, part, i32({2}, {1, 2}), same({3, 1, 1}), same({3, 8, 5}), i32({3, 2}, {0, 0, 1, 0, 1, 2}),
         same({3, 5, 8})},
        {{"UNPACK", {0}, {1, 2}, R"("builtin_options_type": "UnpackOptions", "builtin_options": {"num": 2, "axis": 0})"},
         {"MEAN", {1, 3}, {4}, R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": true})"},
         {"CONCATENATION", {1, 2}, {5}, R"("builtin_options_type": "ConcatenationOptions", "builtin_options": {"axis": 1})"},
         {"PAD", {2, 6}, {7}}},
        {4, 5, 7}};
    const auto s16 = [](std::vector<int> shape, double scale) { return Operand{std::move(shape), "INT16", scale, 0}; };
    Chain unpacked_then_joined16{"unpacked_then_joined16",
                                 {s16({1, 9, 7, 2}, 0.00012), s16({1, 9, 7}, 0.00012), s16({1, 9, 7}, 0.00012),
                                  s16({1, 9, 7}, 0.0002), s16({1, 9, 7}, 0.0002), s16({1, 9, 14}, 0.0002)},
                                 {{"UNPACK", {0}, {1, 2}, R"("builtin_options_type": "UnpackOptions", "builtin_options": {"num": 2, "axis": 3})"},
                                  {"QUANTIZE", {1}, {3}},
                                  {"QUANTIZE", {2}, {4}},
                                  {"CONCATENATION", {3, 4}, {5},
                                   R"("builtin_options_type": "ConcatenationOptions", "builtin_options": {"axis": 2})"}},
                                 {5}};
    // Two requantisations in a row before a concatenation: the codes are rounded twice, as the
    // framework rounds them, not once from the first scale to the last.
    const Operand joined = q8({1, 8, 16, 3}, 0.019549572000715686, -8);
    Chain requantised_twice{"requantised_twice",
                            {q8({1, 8, 16, 3}, 0.005614935150040581, -30), q8({1, 8, 16, 3}, 0.016844805450121743, -30),
                             joined, joined, q8({3, 8, 16, 3}, 0.019549572000715686, -8), joined},
                            {{"QUANTIZE", {0}, {1}},
                             {"QUANTIZE", {1}, {2}},
                             {"CONCATENATION", {2, 3, 5}, {4},
                              R"("builtin_options_type": "ConcatenationOptions", "builtin_options": {"axis": 0})"}},
                            {4}};
    expect_tflite_micro_outputs({transposed_twice_add, transposed_twice_min, clamp_between_outputs, keeps_every_code,
                                 pool_between_outputs, pool_before_requantised_output, requantised_copy_of_output, slice_between_outputs, packed_in_front, pad_between_outputs, reduced_then_padded, unpacked_then_padded, reduced_then_packed, unpacked_then_joined,
                                 unpacked_then_joined16, unbatched_then_reduced, requantised_twice},
                                "int8_operator_chains");
}

// An int8 BATCH_MATMUL of two activations runs the framework's integer product (32-bit sums of the
// codes less their zero points, a fixed-point requantisation); a float product between
// conversions lands a step off near ties.
TEST(Int8OperatorChains, BatchMatMulOfTwoActivationsGivesTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto options = [](bool adj_x, bool adj_y) {
        return std::string(R"("builtin_options_type": "BatchMatMulOptions", "builtin_options": {"adj_x": )") +
               (adj_x ? "true" : "false") + R"(, "adj_y": )" + (adj_y ? "true" : "false") + "}";
    };
    // x . x^T, one tensor read as both operands (an attention score's form).
    Chain self{"self_product",
               {q8({1, 64, 8}, 0.012582924934310126, 20), q8({1, 64, 64}, 0.07693455586903865, 0)},
               {{"BATCH_MATMUL", {0, 0}, {1}, options(false, true)}},
               {1}};
    // Two inputs of other zero points, stacks broadcast, then the product of the product (its
    // error, if any, grows).
    Chain stacked{"stacked_product",
                  {q8({2, 5, 7}, 0.02, -11), q8({1, 7, 9}, 0.03, 37), q8({2, 5, 9}, 0.09, 5), q8({2, 5, 5}, 0.6, -3)},
                  {{"BATCH_MATMUL", {0, 1}, {2}, options(false, false)}, {"BATCH_MATMUL", {2, 2}, {3}, options(false, true)}},
                  {3, 2}};
    // The first operand transposed.
    Chain transposed{"transposed_product",
                     {q8({3, 16, 12}, 0.015, 3), q8({3, 16, 15}, 0.011, -100), q8({3, 12, 15}, 0.06, 0)},
                     {{"BATCH_MATMUL", {0, 1}, {2}, options(true, false)}},
                     {2}};
    // x . x^T of a vector sequence, the model output transposed back: kept as a layout transpose after
    // the product (its float form once swapped the wrong axes of the product's buffer).
    Chain transposed_back{"self_product_transposed_back",
                          {q8({1, 6, 3}, 0.02, 4), q8({1, 6, 6}, 0.05, -9), i32({3}, {0, 2, 1}), q8({1, 6, 6}, 0.05, -9)},
                          {{"BATCH_MATMUL", {0, 0}, {1}, options(false, true)}, {"TRANSPOSE", {1, 2}, {3}}},
                          {3}};
    // Scales whose product, taken in double, puts the requantisation of a code product of 192 (3 x 64,
    // 0.498 of an output step) on a tie that rounds up twice; TFLite rounds the scales' product to
    // float first and gives 0.
    Chain scale_tie{"self_product_scale_tie",
                    {q8({1, 48, 1}, 0.3956091665675643, 0), q8({1, 48, 48}, 60.3342198122984, 0)},
                    {{"BATCH_MATMUL", {0, 0}, {1}, options(false, true)}},
                    {1}};
    expect_tflite_micro_outputs({self, stacked, transposed, transposed_back, scale_tie}, "int8_batch_matmul_chains");
}

// Dilated int8 convolutions the integer kernels run: a 1x1 one (its dilation moves no tap) and
// ones of a single output channel (its one weight scale is a scale per channel). Between float
// conversions they were a step off the framework here and there.
TEST(Int8OperatorChains, DilatedConvolutionsGiveTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto weights = weights_of;
    const auto bias = bias_of;
    const auto conv = [](const char* options_type, const char* padding, const char* activation, const char* more) {
        return std::string(R"("builtin_options_type": ")") + options_type + R"(", "builtin_options": {"padding": ")" +
               padding + R"(", "stride_w": 1, "stride_h": 1, "fused_activation_function": ")" + activation +
               R"(", "dilation_w_factor": 2, "dilation_h_factor": 2)" + more + "}";
    };
    const double in1x1 = 0.11317096467188183;
    Chain pointwise{"pointwise_dilated",
                    {q8({1, 24, 24, 8}, in1x1, 0), weights({16, 1, 1, 8}, 0.044, 5),
                     bias({300, -1200, 45, 0, 999, -77, 12, 640, -3000, 150, 8, -45, 1000, -999, 33, 2}, in1x1 * 0.044),
                     q8({1, 24, 24, 16}, 1.0 / 127, 0)},
                    {{"CONV_2D", {0, 1, 2}, {3}, conv("Conv2DOptions", "VALID", "RELU_N1_TO_1", "")}},
                    {3}};
    // Per-channel weight scales and the biases' scales in * w of each.
    std::string w_scales, b_scales, zeros;
    for (int k = 0; k < 16; ++k) {
        const double w = 0.02 + 0.003 * k;
        w_scales += (k ? ", " : "") + std::to_string(w);
        b_scales += (k ? ", " : "") + std::to_string(in1x1 * w);
        zeros += k ? ", 0" : "0";
    }
    pointwise.quantization[1] = R"({"scale": [)" + w_scales + R"(], "zero_point": [)" + zeros + R"(], "quantized_dimension": 0})";
    pointwise.quantization[2] = R"({"scale": [)" + b_scales + R"(], "zero_point": [)" + zeros + R"(], "quantized_dimension": 0})";
    const double in_dw = 0.11795367747249064;
    Chain one_channel_depthwise{
        "one_channel_depthwise_dilated",
        {q8({1, 40, 40, 1}, in_dw, 0), weights({1, 2, 2, 1}, 0.04376332938401406, 9), bias({57}, in_dw * 0.04376332938401406),
         q8({1, 38, 38, 1}, 1.1614424070893654, 0)},
        {{"DEPTHWISE_CONV_2D", {0, 1, 2}, {3}, conv("DepthwiseConv2DOptions", "VALID", "NONE", R"(, "depth_multiplier": 1)")}},
        {3}};
    const double in_conv = 0.0231;
    Chain one_channel_conv{"one_channel_conv_dilated",
                           {q8({1, 40, 41, 3}, in_conv, 7), weights({1, 3, 3, 3}, 0.0087, 2), bias({-400}, in_conv * 0.0087),
                            q8({1, 36, 37, 1}, 0.09, -20)},
                           {{"CONV_2D", {0, 1, 2}, {3}, conv("Conv2DOptions", "VALID", "RELU", "")}},
                           {3}};
    // A per-channel convolution feeding a dilated 3x3 depthwise one: the undilated 3x3 body reads its
    // input channel first, the dilated one channel last; the convolution wrote its output channel
    // first for the dilated reader (random m4 graph 9022, 74 of 78 codes off).
    const double in_head = 0.013195518177127226, mid = 0.023529411764705882;
    Chain into_dilated_depthwise{
        "conv_into_dilated_depthwise",
        {q8({1, 9, 17, 3}, in_head, -51), weights({6, 3, 3, 3}, 0.03, 3), bias({400, -900, 120, 0, 2500, -60}, in_head * 0.03),
         q8({1, 9, 17, 6}, mid, -128), weights({1, 3, 3, 6}, 0.04, 11), bias({-200, 700, 0, 1500, -80, 90}, mid * 0.04),
         q8({1, 5, 13, 6}, 0.8610851375933858, -128)},
        {{"CONV_2D", {0, 1, 2}, {3},
          R"("builtin_options_type": "Conv2DOptions", "builtin_options": {"padding": "SAME", "stride_w": 1, "stride_h": 1, )"
          R"("fused_activation_function": "RELU6"})"},
         {"DEPTHWISE_CONV_2D", {3, 4, 5}, {6}, conv("DepthwiseConv2DOptions", "VALID", "RELU", R"(, "depth_multiplier": 1)")}},
        {6}};
    std::string head_w, head_b, dw_w, dw_b, six_zeros;
    for (int k = 0; k < 6; ++k) {
        head_w += (k ? ", " : "") + std::to_string(0.01 + 0.007 * k);
        head_b += (k ? ", " : "") + std::to_string(in_head * (0.01 + 0.007 * k));
        dw_w += (k ? ", " : "") + std::to_string(0.015 + 0.006 * k);
        dw_b += (k ? ", " : "") + std::to_string(mid * (0.015 + 0.006 * k));
        six_zeros += k ? ", 0" : "0";
    }
    const auto per_channel = [&](const std::string& scales, int dim) {
        return R"({"scale": [)" + scales + R"(], "zero_point": [)" + six_zeros + R"(], "quantized_dimension": )" +
               std::to_string(dim) + "}";
    };
    into_dilated_depthwise.quantization[1] = per_channel(head_w, 0);
    into_dilated_depthwise.quantization[2] = per_channel(head_b, 0);
    into_dilated_depthwise.quantization[4] = per_channel(dw_w, 3);
    into_dilated_depthwise.quantization[5] = per_channel(dw_b, 0);
    expect_tflite_micro_outputs({pointwise, one_channel_depthwise, one_channel_conv, into_dilated_depthwise},
                                "int8_dilated_convs");
}

// Window layers whose output may lie over their own input: the output rows outgrow the input's
// (a depth multiplier, more output channels) while the window reaches rows back, so the output
// must start far enough below the input that no output byte lands on an input pixel a window
// still reads. Too small a margin changed the codes with no error.
TEST(Int8OperatorChains, WindowsLaidOverTheirOwnInputGiveTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto options = [](const char* type, int sh, int sw, const char* more) {
        return std::string(R"("builtin_options_type": ")") + type + R"(", "builtin_options": {"padding": "SAME", "stride_w": )" +
               std::to_string(sw) + R"(, "stride_h": )" + std::to_string(sh) + R"(, "fused_activation_function": "NONE")" + more + "}";
    };
    const double in_dw = 0.00784313725490196, w_dw = 0.03;
    Chain depthwise{"multiplier_over_input",
                    {q8({1, 7, 5, 13}, in_dw, 0), weights_of({1, 7, 7, 26}, w_dw, 5),
                     bias_of(std::vector<std::int32_t>(26, 300), in_dw * w_dw), q8({1, 4, 3, 26}, 0.25, 0)},
                    {{"DEPTHWISE_CONV_2D", {0, 1, 2}, {3}, options("DepthwiseConv2DOptions", 2, 2, R"(, "depth_multiplier": 2)")}},
                    {3}};
    const double in_conv = 0.0131, w_conv = 0.011;
    Chain conv{"more_channels_over_input",
               {q8({1, 9, 8, 2}, in_conv, -7), weights_of({7, 6, 2, 2}, w_conv, 3),
                bias_of({40, -90, 0, 310, -5, 77, -260}, in_conv * w_conv), q8({1, 5, 3, 7}, 0.021, 4)},
               {{"CONV_2D", {0, 1, 2}, {3}, options("Conv2DOptions", 2, 3, "")}},
               {3}};
    expect_tflite_micro_outputs({depthwise, conv}, "int8_windows_over_input");
}

// Dilated depthwise layers and pools whose output lies over their own input by the raster margin
// (for the depthwise ones it counts the window's reach, its taps a dilation apart), one output
// pixel less where each output channel reads its own input channel alone or a plain layer has one
// output channel, nearer still for a depth multiplier, on the host and on the emulated Cortex-M4,
// where the DSP depthwise body serves the layer of whole pixels apart, the DSP column body the
// one-channel convolution and the DSP pool body the pools: TFLite Micro's bytes. Each model's
// output must start below its input by the margin, so that the layout is the one under test.
TEST(Int8OperatorChains, DilatedWindowsAndPoolsLaidOverTheirOwnInputGiveTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto options = [](int stride, int dilation, int multiplier) {
        return R"("builtin_options_type": "DepthwiseConv2DOptions", "builtin_options": {"padding": "SAME", "stride_w": )" +
               std::to_string(stride) + R"(, "stride_h": )" + std::to_string(stride) + R"(, "dilation_w_factor": )" +
               std::to_string(dilation) + R"(, "dilation_h_factor": )" + std::to_string(dilation) +
               R"(, "depth_multiplier": )" + std::to_string(multiplier) + R"(, "fused_activation_function": "NONE"})";
    };
    const double in = 0.0213, w = 0.0119;
    // A 3x3 window two apart over 10x10x4: the output (whole pixels of 4 bytes) 88 bytes below (each
    // channel reads only its own input channel; a pixel nearer changes codes).
    Chain whole_pixels{"dilated_whole_pixels_over_input",
                       {q8({1, 10, 10, 4}, in, 3), weights_of({1, 3, 3, 4}, w, 11),
                        bias_of({-600, 0, 450, 1200}, in * w), q8({1, 10, 10, 4}, 0.047, -2)},
                       {{"DEPTHWISE_CONV_2D", {0, 1, 2}, {3}, options(1, 2, 1)}},
                       {3}};
    // A depth multiplier of 2 (output rows outgrow the input's), 3x3 two apart over 5x7x3: 156 bytes,
    // the smallest distance of four bytes' steps at which no input byte is written before it is read
    // (153 at one byte's).
    Chain multiplier{"dilated_multiplier_over_input",
                     {q8({1, 5, 7, 3}, in, -9), weights_of({1, 3, 3, 6}, w, 29),
                      bias_of({300, -300, 90, 0, 1500, -45}, in * w), q8({1, 5, 7, 6}, 0.051, 6)},
                     {{"DEPTHWISE_CONV_2D", {0, 1, 2}, {3}, options(1, 2, 2)}},
                     {3}};
    // Undilated, 3x3 over 4x7x3 with a multiplier of 2: 108 bytes (the raster rule kept 111, 112 at
    // four bytes' steps), the smallest distance at which no input byte is written before it is read.
    Chain multiplier_near{"multiplier_over_input_nearer",
                          {q8({1, 4, 7, 3}, in, 5), weights_of({1, 3, 3, 6}, w, 13),
                           bias_of({-700, 20, 0, 380, 95, -1100}, in * w), q8({1, 4, 7, 6}, 0.044, -3)},
                          {{"DEPTHWISE_CONV_2D", {0, 1, 2}, {3}, options(1, 1, 2)}},
                          {3}};
    // A plain 3x3 SAME convolution of one channel over 9x11: 12 bytes (the raster rule kept 13, 16
    // at four bytes' steps).
    Chain one_channel{"one_channel_conv_over_input",
                      {q8({1, 9, 11, 1}, in, -4), weights_of({1, 3, 3, 1}, w, 7), bias_of({250}, in * w),
                       q8({1, 9, 11, 1}, 0.039, 8)},
                      {{"CONV_2D", {0, 1, 2}, {3},
                        R"("builtin_options_type": "Conv2DOptions", "builtin_options": {"padding": "SAME", "stride_w": 1, )"
                        R"("stride_h": 1, "fused_activation_function": "NONE"})"}},
                      {3}};
    // 3x3 SAME pools of stride 1 over 8x8x4: 36 bytes (the raster rule kept 40, the older one 72).
    const auto pool = [](const char* name, const char* code) {
        const Operand x = q8({1, 8, 8, 4}, 0.0213, 3);
        return Chain{name,
                     {x, x},
                     {{code, {0}, {1}, R"("builtin_options_type": "Pool2DOptions", "builtin_options": {"padding": "SAME", )"
                                       R"("stride_w": 1, "stride_h": 1, "filter_width": 3, "filter_height": 3, )"
                                       R"("fused_activation_function": "NONE"})"}},
                     {1}};
    };
    const std::vector<Chain> chains = {whole_pixels, multiplier, multiplier_near, one_channel,
                                       pool("max_pool_over_input", "MAX_POOL_2D"), pool("average_pool_over_input", "AVERAGE_POOL_2D")};
    const std::vector<int> margins = {88, 156, 108, 12, 36, 36};
    expect_tflite_micro_outputs(chains, "int8_dilated_over_input");
    if (sh("command -v arm-none-eabi-gcc && command -v qemu-system-arm").status != 0) GTEST_SKIP() << "no Cortex-M tool chain or qemu";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const fs::path work = fresh_scratch("int8_dilated_over_input_board");
    // Input file to .npy (the model's shape); then the board's output (the validate archive's
    // c_outputs_1) against TFLite Micro's hex line; then the output's and input's offsets.
    std::ofstream(work / "board.py") << R"(import sys, json, numpy as np
if sys.argv[1] == 'npy':
    np.save(sys.argv[3], np.fromfile(sys.argv[2], dtype=np.int8).reshape([int(v) for v in sys.argv[4].split(',')]))
elif sys.argv[1] == 'check':
    got = np.load(sys.argv[2])['c_outputs_1'].astype(np.int8).tobytes().hex()
    print('equal' if got == sys.argv[3] else 'differs from byte %d' % next(i // 2 for i in range(len(got)) if got[i] != sys.argv[3][i]))
else:
    found = {}
    def walk(o):
        if isinstance(o, dict):
            b = o.get('buffers')
            if isinstance(b, list):
                for x in b:
                    if isinstance(x, dict) and 'offset' in x and x.get('mem_pool') != 'weights': found[x['name']] = x['offset']
            for v in o.values(): walk(v)
        elif isinstance(o, list):
            for v in o: walk(v)
    walk(json.load(open(sys.argv[2])))
    others = [v for k, v in found.items() if k != 't0_output_array']
    print(found.get('t0_output_array', -1) - others[0] if len(others) == 1 else 'buffers %s' % sorted(found))
)";
    for (std::size_t i = 0; i < chains.size(); ++i) {
        const Chain& c = chains[i];
        SCOPED_TRACE(c.name + " (Cortex-M4)");
        const fs::path model = work / (c.name + ".tflite"), input = work / (c.name + ".in.bin");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(chain_json(c)));
        corvane::testing_support::write_bytes(input, random_codes(int8_models::elements(c.tensors[0].shape), 4700));
        const FrameworkRun run = framework_run(kRunner, model, std::vector<fs::path>{input});
        ASSERT_EQ(run.status, 0) << run.out;
        std::string shape;
        for (int d : c.tensors[0].shape) shape += (shape.empty() ? "" : ",") + std::to_string(d);
        const auto npy = sh("/usr/bin/python3 " + quoted(work / "board.py") + " npy " + quoted(input) + " " +
                            quoted(work / (c.name + ".npy")) + " " + shape);
        ASSERT_EQ(npy.status, 0) << npy.out;
        const fs::path out = work / (c.name + "_out");
        const auto ran = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"validate", "--mode", "target", "--target", "pelmof4", "-m", model.string(), "-o", out.string(),
                              "-w", (work / (c.name + "_ws")).string(), "--valinput", (work / (c.name + ".npy")).string()},
            work.string());
        ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
        ASSERT_NE(ran.out.find("Cortex-M4"), std::string::npos) << ran.out;
        const auto offsets = sh("/usr/bin/python3 " + quoted(work / "board.py") + " offsets " + quoted(out / "network_c_info_valid.json"));
        EXPECT_EQ(offsets.out, std::to_string(margins[i]) + "\n") << "the output's distance below its input";
        const auto compared = sh("/usr/bin/python3 " + quoted(work / "board.py") + " check " +
                                 quoted(out / "network_val_io.npz") + " " + run.line);
        EXPECT_EQ(compared.out, "equal\n");
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// Transposes and a slice whose input a reduction without keepdims, an unpack or a pack along the
// first axis named otherwise than a tensor of that rank is named (the operators' axes are
// positions), a transpose of one axis, one moving the model's first axis when a batch of one was
// put in front of it, an L2 normalisation of one axis, and the operators of two spatial axes
// reading a plane an unpack of five axes left under other labels.
TEST(Int8OperatorChains, OperatorsOnAxesNamedAnewGiveTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const Operand u = q8({1, 8, 5, 2}, 0.023236507346235714, 23);
    const auto same = [&](std::vector<int> shape) { return q8(std::move(shape), u.scale, u.zero_point); };
    // Unpacked along the channels, then the three axes reversed (the batch of one goes last).
    Chain unpacked_then_transposed{
        "unpacked_then_transposed",
        {u, same({1, 8, 5}), same({1, 8, 5}), i32({3}, {2, 1, 0}), same({5, 8, 1})},
        {{"UNPACK", {0}, {1, 2}, R"("builtin_options_type": "UnpackOptions", "builtin_options": {"num": 2, "axis": 3})"},
         {"TRANSPOSE", {2, 3}, {4}}},
        {1, 4}};
    // 16x8: a mean over the height without keepdims, a maximum with a constant, then the two
    // inner axes swapped at a model output (which the import took for a layout change).
    const double s16 = 8.804676814068667e-05;
    const auto q16 = [&](std::vector<int> shape) { return Operand{std::move(shape), "INT16", s16, 0}; };
    Operand bound = q16({1, 16, 3});
    bound.data = strided(2 * 16 * 3, 11);
    Chain reduced_then_transposed{
        "reduced_then_transposed",
        {q16({1, 4, 16, 3}), i32({1}, {1}), q16({1, 16, 3}), bound, q16({1, 16, 3}), i32({3}, {0, 2, 1}), q16({1, 3, 16})},
        {{"MEAN", {0, 1}, {2}, R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": false})"},
         {"MAXIMUM", {2, 3}, {4}},
         {"TRANSPOSE", {4, 5}, {6}}},
        {6, 2}};
    // One axis: the permutation [0] is a copy.
    Chain rank_one{"transposed_rank_one",
                   {same({21}), i32({1}, {0}), same({21}), same({21})},
                   {{"TRANSPOSE", {0, 1}, {2}}, {"RELU", {2}, {3}}},
                   {3}};
    // Two tensors packed along a new first axis (held behind a batch of one), which the
    // permutation then moves last.
    const Operand row = same({1, 7, 9});
    Chain packed_then_transposed{
        "packed_then_transposed",
        {row, row, same({2, 1, 7, 9}), i32({4}, {1, 2, 3, 0}), same({1, 7, 9, 2})},
        {{"PACK", {0, 1}, {2}, R"("builtin_options_type": "PackOptions", "builtin_options": {"values_count": 2, "axis": 0})"},
         {"TRANSPOSE", {2, 3}, {4}}},
        {4}};
    // A SLICE after an unpack along the channels: its bounds are positions too.
    Chain unpacked_then_sliced{
        "unpacked_then_sliced",
        {same({1, 4, 8, 3}), same({1, 4, 8}), same({1, 4, 8}), same({1, 4, 8}), i32({3}, {0, 1, 2}), i32({3}, {1, 2, -1}),
         same({1, 2, 6})},
        {{"UNPACK", {0}, {1, 2, 3}, R"("builtin_options_type": "UnpackOptions", "builtin_options": {"num": 3, "axis": 3})"},
         {"SLICE", {3, 4, 5}, {6}}},
        {1, 2, 6}};
    // A SLICE after an unpack along a batch of three that keeps the first axis whole: the unpack
    // leaves (H, W, CH), every name the slice's rank gives but the batch it leaves out, so its cut
    // of position 1 is one of W (it was taken for H: "the bounds [4:5] of axis H lie outside its size 1").
    Chain batch_unpacked_then_sliced{
        "batch_unpacked_then_sliced",
        {same({3, 1, 5, 16}), same({1, 5, 16}), same({1, 5, 16}), same({1, 5, 16}), i32({3}, {0, 4, 3}),
         i32({3}, {1, 1, 5}), same({1, 1, 5})},
        {{"UNPACK", {0}, {1, 2, 3}, R"("builtin_options_type": "UnpackOptions", "builtin_options": {"num": 3, "axis": 0})"},
         {"SLICE", {2, 4, 5}, {6}}},
        {1, 6}};
    // A resize of a sample of five axes unpacked along H (or W): the unpack leaves (BATCH, D, W, CH) (or
    // (BATCH, D, H, CH)), whose middle positions the resize scales as H and W (it was called a model
    // error: "its input (BATCH: 1, D: 10, W: 8, CH: 1) has no H axis").
    const auto resized = [&](const char* name, const char* code, std::vector<int> in, int axis, std::vector<int> size,
                             const char* options) {
        std::vector<int> sample = in;
        sample.erase(sample.begin() + axis);
        const std::vector<int> out = {sample[0], size[0], size[1], sample[3]};
        return Chain{name,
                     {same(in), same(sample), same(sample), i32({2}, {size[0], size[1]}), same(out)},
                     {{"UNPACK", {0}, {1, 2}, fmt::format(R"("builtin_options_type": "UnpackOptions", "builtin_options": {{"num": 2, "axis": {}}})", axis)},
                      {code, {1, 3}, {4}, options}},
                     {4, 2}};
    };
    const Chain unpacked_then_resized = resized(
        "five_axes_unpacked_then_resized", "RESIZE_NEAREST_NEIGHBOR", {1, 10, 2, 8, 1}, 2, {11, 16},
        R"("builtin_options_type": "ResizeNearestNeighborOptions", "builtin_options": {"align_corners": false, "half_pixel_centers": true})");
    const Chain unpacked_width_then_resized = resized(
        "five_axes_unpacked_along_w_then_resized", "RESIZE_BILINEAR", {1, 4, 3, 2, 3}, 3, {8, 6},
        R"("builtin_options_type": "ResizeBilinearOptions", "builtin_options": {"align_corners": false, "half_pixel_centers": true})");
    // The same planes read by a pool (which slid its window over H and W of (BATCH, D, H, CH): silently
    // wrong codes) and by a depthwise convolution (refused: "holds its spatial axes as D and W").
    const auto probability = [](std::vector<int> shape) { return q8(std::move(shape), 1.0 / 256, -128); };
    const Chain unpacked_then_pooled{
        "five_axes_unpacked_then_pooled",
        {probability({1, 8, 2, 3, 2}), probability({1, 8, 2, 2}), probability({1, 8, 2, 2}), probability({1, 8, 2, 2}),
         probability({1, 1, 1, 2})},
        {{"UNPACK", {0}, {1, 2, 3}, R"("builtin_options_type": "UnpackOptions", "builtin_options": {"num": 3, "axis": 3})"},
         {"AVERAGE_POOL_2D", {3}, {4},
          R"("builtin_options_type": "Pool2DOptions", "builtin_options": {"padding": "VALID", "stride_w": 2, "stride_h": 8, "filter_width": 2, "filter_height": 8, "fused_activation_function": "RELU"})"}},
        {4, 1}};
    Operand depthwise = weights_of({1, 1, 3, 5}, 0.031, 5);
    const Chain unpacked_then_convolved{
        "five_axes_unpacked_then_convolved",
        {same({1, 3, 2, 4, 5}), same({1, 3, 4, 5}), same({1, 3, 4, 5}), depthwise,
         bias_of({40, -300, 7, 0, 1200}, u.scale * 0.031), same({1, 3, 2, 5})},
        {{"UNPACK", {0}, {1, 2}, R"("builtin_options_type": "UnpackOptions", "builtin_options": {"num": 2, "axis": 2})"},
         {"DEPTHWISE_CONV_2D", {2, 3, 4}, {5},
          R"("builtin_options_type": "DepthwiseConv2DOptions", "builtin_options": {"padding": "SAME", "stride_w": 2, "stride_h": 1, "depth_multiplier": 1, "fused_activation_function": "NONE"})"}},
        {5, 1}};
    // The same planes read by the other operators of two spatial axes: space to depth and depth to
    // space, space to batch and a transposed convolution of stride 2, along H and along W (refused as
    // model errors, "has no height, width and channel axes", or "spatial axes other than H and W").
    // No padding of space to batch: the framework pads with the code 0, not the zero point.
    // (`before` and `after`: the operator's other operands, on either side of the plane.)
    const auto unpacked_then = [&](const char* name, std::vector<int> in, int axis, const char* code, std::vector<Operand> before,
                                   std::vector<Operand> after, Operand out, const char* options) {
        std::vector<int> sample = in;
        sample.erase(sample.begin() + axis);
        std::vector<Operand> tensors = {same(in), same(sample), same(sample)};
        std::vector<int> reads;
        for (Operand& o : before) {
            reads.push_back(int(tensors.size()));
            tensors.push_back(std::move(o));
        }
        reads.push_back(2);
        for (Operand& o : after) {
            reads.push_back(int(tensors.size()));
            tensors.push_back(std::move(o));
        }
        const int y = int(tensors.size());
        tensors.push_back(std::move(out));
        return Chain{name, tensors,
                     {{"UNPACK", {0}, {1, 2}, fmt::format(R"("builtin_options_type": "UnpackOptions", "builtin_options": {{"num": 2, "axis": {}}})", axis)},
                      {code, reads, {y}, options}},
                     {y, 1}};
    };
    const Chain unpacked_then_to_depth = unpacked_then(
        "five_axes_unpacked_then_space_to_depth", {1, 4, 2, 6, 3}, 2, "SPACE_TO_DEPTH", {}, {}, same({1, 2, 3, 12}),
        R"("builtin_options_type": "SpaceToDepthOptions", "builtin_options": {"block_size": 2})");
    const Chain unpacked_width_then_to_space = unpacked_then(
        "five_axes_unpacked_along_w_then_depth_to_space", {1, 3, 2, 2, 8}, 3, "DEPTH_TO_SPACE", {}, {}, same({1, 6, 4, 2}),
        R"("builtin_options_type": "DepthToSpaceOptions", "builtin_options": {"block_size": 2})");
    const Chain unpacked_then_to_batch = unpacked_then(
        "five_axes_unpacked_then_space_to_batch", {1, 4, 2, 6, 3}, 2, "SPACE_TO_BATCH_ND", {},
        {i32({2}, {2, 2}), i32({2, 2}, {0, 0, 0, 0})}, same({4, 2, 3, 3}), "");
    const Chain unpacked_width_then_to_batch = unpacked_then(
        "five_axes_unpacked_along_w_then_space_to_batch", {1, 6, 2, 2, 3}, 3, "SPACE_TO_BATCH_ND", {},
        {i32({2}, {3, 1}), i32({2, 2}, {0, 0, 0, 0})}, same({3, 2, 2, 3}), "");
    const Chain unpacked_then_transposed_conv = unpacked_then(
        "five_axes_unpacked_then_transpose_conv", {1, 3, 2, 4, 5}, 2, "TRANSPOSE_CONV",
        {i32({4}, {1, 6, 8, 2}), weights_of({2, 3, 3, 5}, 0.027, 7)}, {bias_of({150, -2000}, u.scale * 0.027)},
        q8({1, 6, 8, 2}, 0.05, -3),
        R"("builtin_options_type": "TransposeConvOptions", "builtin_options": {"padding": "SAME", "stride_w": 2, "stride_h": 2})");
    // A sample an unpack along the batch of five axes leaves, (D, H, W, CH), whose first position the
    // operator takes for the batch (refused: "transposed convolutions over 3 spatial axes", or
    // called a model error: "its input (D: 1, H: 4, W: 6, CH: 3) has no batch axis").
    const Chain batch_unpacked_then_transposed_conv = unpacked_then(
        "five_axes_unpacked_along_the_batch_then_transpose_conv", {2, 2, 3, 4, 5}, 0, "TRANSPOSE_CONV",
        {i32({4}, {2, 6, 8, 2}), weights_of({2, 3, 3, 5}, 0.027, 7)}, {bias_of({150, -2000}, u.scale * 0.027)},
        q8({2, 6, 8, 2}, 0.05, -3),
        R"("builtin_options_type": "TransposeConvOptions", "builtin_options": {"padding": "SAME", "stride_w": 2, "stride_h": 2})");
    const Chain batch_unpacked_then_to_batch = unpacked_then(
        "five_axes_unpacked_along_the_batch_then_space_to_batch", {2, 1, 4, 6, 3}, 0, "SPACE_TO_BATCH_ND", {},
        {i32({2}, {2, 2}), i32({2, 2}, {0, 0, 0, 0})}, same({4, 2, 3, 3}), "");
    // An L2_NORMALIZATION of one axis: its last axis, which the batch of one put in front labels anew.
    Chain l2_vector{"l2_normalized_vector", {q8({64}, 1.0 / 256, -128), q8({64}, 1.0 / 128, 0)}, {{"L2_NORMALIZATION", {0}, {1}}}, {1}};
    expect_tflite_micro_outputs({unpacked_then_transposed, reduced_then_transposed, rank_one, packed_then_transposed,
                                 unpacked_then_sliced, batch_unpacked_then_sliced, l2_vector, unpacked_then_resized,
                                 unpacked_width_then_resized, unpacked_then_pooled, unpacked_then_convolved,
                                 unpacked_then_to_depth, unpacked_width_then_to_space, unpacked_then_to_batch,
                                 unpacked_width_then_to_batch, unpacked_then_transposed_conv,
                                 batch_unpacked_then_transposed_conv, batch_unpacked_then_to_batch},
                                "int8_renamed_axes");
}

// Forms of the further operators: a 16x8 ABS between two scales requantises by the framework's
// quotient of the two, divided in single precision (the quotient in double is another multiplier,
// a step off at ties); a space-to-batch convolution whose crops exceed the padding stays as the
// model has it; a requantisation that keeps every code between two model outputs stays; a 16x8
// fully connected layer whose requantised sums leave 32 bits wraps them as the framework does; a
// strided slice reversing axes of one element is a plain slice; a whole slice of one axis a copy.
TEST(Int8OperatorChains, FurtherOperatorFormsGiveTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto q16 = [](std::vector<int> shape, double scale) { return Operand{std::move(shape), "INT16", scale, 0}; };
    Chain abs16{"abs_rescaled_16x8",
                {q16({1, 24, 33, 8}, 7.234252622566243e-06), q16({1, 24, 33, 8}, 7.234473401173457e-06)},
                {{"ABS", {0}, {1}}},
                {1}};
    const double in = 0.009505079438690656;
    Chain cropped{"space_to_batch_cropped",
                  {q8({1, 24, 24, 3}, in, -43), i32({2}, {2, 2}), i32({2, 2}, {0, 0, 0, 0}), q8({4, 12, 12, 3}, in, -43),
                   weights_of({1, 3, 3, 3}, 0.0067, 5), bias_of({40, -300, 1200}, in * 0.0067), q8({4, 10, 10, 3}, 0.0412, 0),
                   i32({2, 2}, {0, 0, 0, 1}), q8({1, 20, 19, 3}, 0.0412, 0)},
                  {{"SPACE_TO_BATCH_ND", {0, 1, 2}, {3}},
                   {"DEPTHWISE_CONV_2D", {3, 4, 5}, {6},
                    R"("builtin_options_type": "DepthwiseConv2DOptions", "builtin_options": {"padding": "VALID", "stride_w": 1, "stride_h": 1, "depth_multiplier": 1})"},
                   {"BATCH_TO_SPACE_ND", {6, 1, 7}, {8}}},
                  {8}};
    const Operand log_probs = q8({1, 11, 7, 16}, 16.0 / 256, 127);
    Chain kept_codes{"requantised_between_outputs",
                     {q8({1, 11, 7, 16}, 0.003372002150820336, -128), log_probs, log_probs},
                     {{"LOG_SOFTMAX", {0}, {1}}, {"QUANTIZE", {1}, {2}}},
                     {2, 1}};
    // A 16x8 FULLY_CONNECTED whose multiplier is large (a wide input range, an output clamped to
    // [-1, 1]): the framework keeps the low 32 bits of the shifted product before the clamp.
    const double x16 = 5.557797289910567, w8 = 0.012128822328807324;
    Chain wide_product{
        "fully_connected_16x8_wrapping",
        {q16({1, 4}, x16), weights_of({8, 4}, w8, 3),
         {{8}, "INT64", x16 * w8, 0, int64_codes({5, -3, 0, 1, 2, -7, 4, 0})}, q16({1, 8}, 1.0 / 32767)},
        {{"FULLY_CONNECTED", {0, 1, 2}, {3},
          R"("builtin_options_type": "FullyConnectedOptions", "builtin_options": {"fused_activation_function": "RELU_N1_TO_1"})"}},
        {3}};
    // A STRIDED_SLICE reversing its axes of one element (the batch among them, by masks): a slice
    // with unit strides, not a gather along the batch.
    const Operand sliced_in = q8({1, 6, 1, 4}, 0.021, 9);
    Chain reversed_ones{
        "reversed_axes_of_one",
        {sliced_in, i32({4}, {0, 1, 0, 1}), i32({4}, {0, 5, 0, 4}), i32({4}, {-1, 1, -1, 1}), q8({1, 4, 1, 3}, 0.021, 9)},
        {{"STRIDED_SLICE", {0, 1, 2, 3}, {4},
          R"("builtin_options_type": "StridedSliceOptions", "builtin_options": {"begin_mask": 5, "end_mask": 5})"}},
        {4}};
    // A SLICE of a tensor of one axis taking it whole: a copy.
    Chain whole_vector{"sliced_vector_whole",
                       {q8({12}, 0.021, 9), i32({1}, {0}), i32({1}, {-1}), q8({12}, 0.021, 9), q8({12}, 0.03, -2)},
                       {{"SLICE", {0, 1, 2}, {3}}, {"QUANTIZE", {3}, {4}}},
                       {4}};
    expect_tflite_micro_outputs({abs16, cropped, kept_codes, wide_product, reversed_ones, whole_vector},
                                "further_operator_forms");
}

// TFLite's FULLY_CONNECTED of an input of one axis (one row, kept as one axis or not), of rows
// folded from outer axes and of axes kept: the output's values and axes are the framework's.
TEST(Int8OperatorChains, FullyConnectedFormsGiveTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto fc = [](bool keep, const char* activation) {
        return std::string(R"("builtin_options_type": "FullyConnectedOptions", "builtin_options": {"fused_activation_function": ")") +
               activation + R"(", "keep_num_dims": )" + (keep ? "true" : "false") + "}";
    };
    const double in = 0.0211;
    const Operand w = weights_of({5, 7}, 0.013, 3);
    const Operand b = bias_of({300, -1200, 45, 0, 999}, in * 0.013);
    Chain vector_rows{"fully_connected_of_a_vector",
                      {q8({7}, in, 26), w, b, q8({1, 5}, 0.05, -128)},
                      {{"FULLY_CONNECTED", {0, 1, 2}, {3}, fc(false, "RELU6")}},
                      {3}};
    Chain vector_kept{"fully_connected_of_a_vector_kept",
                      {q8({7}, in, 26), w, b, q8({5}, 0.04, 3)},
                      {{"FULLY_CONNECTED", {0, 1, 2}, {3}, fc(true, "NONE")}},
                      {3}};
    Chain folded{"fully_connected_of_folded_rows",
                 {q8({1, 2, 3, 7}, in, -9), w, b, q8({6, 5}, 0.04, 3)},
                 {{"FULLY_CONNECTED", {0, 1, 2}, {3}, fc(false, "NONE")}},
                 {3}};
    Chain kept{"fully_connected_keeping_axes",
               {q8({1, 4, 7}, in, -9), w, b, q8({1, 4, 5}, 0.04, 3)},
               {{"FULLY_CONNECTED", {0, 1, 2}, {3}, fc(true, "RELU")}},
               {3}};
    // Keeping the axes of an unpacked tensor, (1, 9, 9): its last axis is
    // the one the weights take, not flattened.
    const Operand piece = q8({1, 9, 9}, in, -9);
    Chain unpacked_kept{"fully_connected_of_an_unpacked_tensor",
                        {q8({1, 9, 9, 2}, in, -9), piece, piece, weights_of({5, 9}, 0.013, 7),
                         bias_of({30, -120, 450, 0, 99}, in * 0.013), q8({1, 9, 5}, 0.04, 3)},
                        {{"UNPACK", {0}, {1, 2}, R"("builtin_options_type": "UnpackOptions", "builtin_options": {"num": 2, "axis": 3})"},
                         {"FULLY_CONNECTED", {1, 3, 4}, {5}, fc(true, "RELU_N1_TO_1")}},
                        {5, 2}};
    // The same of an unpacked tensor of one row, (1, 1, 2): its axes once went unlabelled as channels into
    // the dense layer (an internal error), with or without a bias.
    const Operand row = q8({1, 1, 2}, in, -9);
    Chain unpacked_row{"fully_connected_of_an_unpacked_row",
                       {q8({1, 1, 2, 4}, in, -9), row, row, row, row, weights_of({8, 2}, 0.013, 5), q8({1, 1, 8}, 0.04, 3)},
                       {{"UNPACK", {0}, {1, 2, 3, 4}, R"("builtin_options_type": "UnpackOptions", "builtin_options": {"num": 4, "axis": 3})"},
                        {"FULLY_CONNECTED", {1, 5, -1}, {6}, fc(true, "NONE")}},
                       {6, 3}};
    // 16x8: int16 codes, int8 weights, an int64 bias.
    const double in16 = 0.00011;
    Chain vector16{"fully_connected_of_a_vector16",
                   {{{12}, "INT16", in16, 0}, weights_of({4, 12}, 0.02, 11),
                    {{4}, "INT64", in16 * 0.02, 0, int64_codes({900, -70, 0, 4000})}, {{1, 4}, "INT16", 0.0004, 0}},
                   {{"FULLY_CONNECTED", {0, 1, 2}, {3}, fc(false, "NONE")}},
                   {3}};
    // Scales whose product rounded to a float (TFLite's multiplier) and the double product give
    // multipliers 65 apart: a sum of 123216 requantises to 37 by the first, 38 by the second. The
    // biases put that sum at one unit of each row whatever its (first) input code: one row (the
    // dense kernel) and many (a 1x1 convolution, once a code off).
    const double si = 0.09575451165437698, sw = 0.0012797473464161158;
    std::vector<std::int32_t> near_tie;
    for (int j = 0; j < 256; ++j) near_tie.push_back(123216 - (j - 128));
    std::vector<std::uint8_t> first_code;
    for (int j = 0; j < 256; ++j) first_code.insert(first_code.end(), {1, 0});
    Chain float_product_rows{"fully_connected_float_product_rows",
                             {q8({4, 2}, si, 0), {{256, 2}, "INT8", sw, 0, first_code}, bias_of(near_tie, si * sw),
                              q8({4, 256}, 0.4026448428630829, 0)},
                             {{"FULLY_CONNECTED", {0, 1, 2}, {3}, fc(false, "NONE")}},
                             {3}};
    Chain float_product_one{"fully_connected_float_product_one_row",
                            {q8({1, 1}, si, 0), {{256, 1}, "INT8", sw, 0, std::vector<std::uint8_t>(256, 1)},
                             bias_of(near_tie, si * sw), q8({1, 256}, 0.4026448428630829, 0)},
                            {{"FULLY_CONNECTED", {0, 1, 2}, {3}, fc(false, "NONE")}},
                            {3}};
    expect_tflite_micro_outputs({vector_rows, vector_kept, folded, kept, unpacked_kept, unpacked_row, vector16, float_product_one, float_product_rows},
                                "int8_fully_connected_forms");
}

// Readers of a tensor an unpack of the channels gave, which look for its channels in its last
// axis: a fully connected layer folding its rows, a PRELU of one slope a channel, a concatenation
// with a tensor of the same rank along its channels, a 16x8 difference of single elements then a
// fully connected layer keeping the axes, and a batch of two unpacked then read by a fully
// connected layer.
TEST(Int8OperatorChains, ReadersOfUnpackedChannelsGiveTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto fc = [](bool keep) {
        return std::string(R"("builtin_options_type": "FullyConnectedOptions", "builtin_options": {"fused_activation_function": "NONE", "keep_num_dims": )") +
               (keep ? "true" : "false") + "}";
    };
    const std::string unpack2 = R"("builtin_options_type": "UnpackOptions", "builtin_options": {"num": 2, "axis": 3})";
    const double in = 0.0173;
    const Operand piece = q8({1, 4, 6}, in, 11);
    Chain folded{"unpacked_then_fully_connected",
                 {q8({1, 4, 6, 2}, in, 11), piece, piece, weights_of({5, 6}, 0.012, 4),
                  bias_of({70, -400, 0, 1200, -33}, in * 0.012), q8({4, 5}, 0.05, -6)},
                 {{"UNPACK", {0}, {1, 2}, unpack2}, {"FULLY_CONNECTED", {2, 3, 4}, {5}, fc(false)}},
                 {5, 1}};
    Operand slopes = q8({6}, 0.009, 3);
    slopes.data = strided(6, 40);
    Chain prelu{"unpacked_then_prelu",
                {q8({1, 4, 6, 2}, in, 11), piece, piece, slopes, q8({1, 4, 6}, 0.015, 30)},
                {{"UNPACK", {0}, {1, 2}, unpack2}, {"PRELU", {1, 3}, {4}}},
                {4, 2}};
    Chain joined{"unpacked_joined_along_channels",
                 {q8({1, 4, 6, 2}, in, 11), piece, piece, q8({1, 4, 3}, in, 11), q8({1, 4, 9}, in, 11)},
                 {{"UNPACK", {0}, {1, 2}, unpack2},
                  {"CONCATENATION", {1, 3}, {4}, R"("builtin_options_type": "ConcatenationOptions", "builtin_options": {"axis": 2})"}},
                 {4, 2}};
    const auto s16 = [](std::vector<int> shape, double scale) { return Operand{std::move(shape), "INT16", scale, 0}; };
    const Operand part16 = s16({1, 1, 1}, 0.00023);
    Chain difference16{"unpacked16_difference_then_fully_connected",
                       {s16({1, 1, 1, 3}, 0.00023), part16, part16, part16, s16({1, 1, 1}, 0.0003), weights_of({10, 1}, 0.01, 9),
                        {{10}, "INT64", 0.0003 * 0.01, 0, int64_codes({500, -20, 0, 7000, -900, 3, 44, -4000, 60, 1})},
                        s16({1, 1, 10}, 0.0009)},
                       {{"UNPACK", {0}, {1, 2, 3}, R"("builtin_options_type": "UnpackOptions", "builtin_options": {"num": 3, "axis": 3})"},
                        {"SUB", {3, 1}, {4}, R"("builtin_options_type": "SubOptions", "builtin_options": {"fused_activation_function": "RELU6"})"},
                        {"FULLY_CONNECTED", {4, 5, 6}, {7}, fc(true)}},
                       {7, 2, 1}};
    const Operand batch_piece = q8({2, 4, 6}, in, 11);
    Chain batch{"unpacked_batch_then_fully_connected",
                {q8({2, 4, 6, 2}, in, 11), batch_piece, batch_piece, weights_of({5, 6}, 0.012, 4),
                 bias_of({70, -400, 0, 1200, -33}, in * 0.012), q8({2, 4, 5}, 0.05, -6)},
                {{"UNPACK", {0}, {1, 2}, unpack2}, {"FULLY_CONNECTED", {2, 3, 4}, {5}, fc(true)}},
                {5, 1}};
    // One run each: a refusal or a wrong status of one does not hide the others.
    for (const Chain& c : {folded, prelu, joined, difference16, batch}) expect_tflite_micro_outputs({c}, "int8_" + c.name);
}

// Models of a batch above one, which the framework computes sample by sample: a fully connected
// layer and a softmax after it, an element-wise sum with a constant, a convolution, and a batch a
// reshape makes, each reaching a model output.
TEST(Int8OperatorChains, BatchAboveOneGivesTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const std::string none = R"("builtin_options_type": "FullyConnectedOptions", "builtin_options": {"fused_activation_function": "NONE"})";
    const double in = 0.0189;
    Chain dense_softmax{"batch_dense_softmax",
                        {q8({3, 10}, in, 7), weights_of({8, 10}, 0.011, 5), bias_of({40, -300, 0, 77, 12, -5, 600, -90}, in * 0.011),
                         q8({3, 8}, 0.06, 2), q8({3, 8}, 1.0 / 256, -128)},
                        {{"FULLY_CONNECTED", {0, 1, 2}, {3}, none},
                         {"SOFTMAX", {3}, {4}, R"("builtin_options_type": "SoftmaxOptions", "builtin_options": {"beta": 1.0})"}},
                        {4, 3}};
    Operand offsets = q8({6}, 0.0189, -3);
    offsets.data = strided(6, 21);
    Chain eltwise{"batch_add_constant",
                  {q8({4, 6}, in, 7), offsets, q8({4, 6}, 0.03, -120)},
                  {{"ADD", {0, 1}, {2}, R"("builtin_options_type": "AddOptions", "builtin_options": {"fused_activation_function": "RELU"})"}},
                  {2}};
    Chain conv{"batch_conv",
               {q8({2, 6, 5, 3}, in, -4), weights_of({4, 3, 3, 3}, 0.017, 8), bias_of({100, -200, 3, 50}, in * 0.017),
                q8({2, 4, 3, 4}, 0.05, 1)},
               {{"CONV_2D", {0, 1, 2}, {3},
                 R"("builtin_options_type": "Conv2DOptions", "builtin_options": {"padding": "VALID", "stride_w": 1, "stride_h": 1, "fused_activation_function": "NONE"})"}},
               {3}};
    Chain reshaped{"batch_from_a_reshape",
                   {q8({1, 30, 8}, in, 7), i32({2}, {30, 8}), q8({30, 8}, in, 7), weights_of({3, 8}, 0.02, 1),
                    bias_of({5, -9, 70}, in * 0.02), q8({30, 3}, 0.03, -1)},
                   {{"RESHAPE", {0, 1}, {2}, R"("builtin_options_type": "ReshapeOptions", "builtin_options": {"new_shape": [30, 8]})"},
                    {"FULLY_CONNECTED", {2, 3, 4}, {5}, none}},
                   {5}};
    expect_tflite_micro_outputs({dense_softmax, eltwise, conv, reshaped}, "int8_batch_above_one");
}

// A batch unpacked, then packed again along the batch: the pack's output keeps that batch as a data
// axis behind a batch of one, each input a sample. The samples in their order, in the other order
// with one through a RELU on the way, and three of a 16x8 batch in another order.
TEST(Int8OperatorChains, PackAlongABatchAboveOneGivesTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const Operand batch = q8({2, 4, 5, 3}, 0.005, 91), row = q8({4, 5, 3}, 0.005, 91);
    const std::string unpack = R"("builtin_options_type": "UnpackOptions", "builtin_options": {"num": 2, "axis": 0})";
    const std::string pack = R"("builtin_options_type": "PackOptions", "builtin_options": {"values_count": 2, "axis": 0})";
    const Chain repacked{"repacked_batch", {batch, row, row, batch}, {{"UNPACK", {0}, {1, 2}, unpack}, {"PACK", {1, 2}, {3}, pack}}, {3}};
    const Chain swapped{"repacked_batch_swapped",
                        {batch, row, row, row, batch},
                        {{"UNPACK", {0}, {1, 2}, unpack}, {"RELU", {1}, {3}}, {"PACK", {2, 3}, {4}, pack}},
                        {4, 1}};
    const auto s16 = [](std::vector<int> shape) { return Operand{std::move(shape), "INT16", 0.0004, 0}; };
    const Chain three16{"repacked_batch16",
                        {s16({3, 6, 4}), s16({6, 4}), s16({6, 4}), s16({6, 4}), s16({3, 6, 4})},
                        {{"UNPACK", {0}, {1, 2, 3}, R"("builtin_options_type": "UnpackOptions", "builtin_options": {"num": 3, "axis": 0})"},
                         {"PACK", {3, 1, 2}, {4}, R"("builtin_options_type": "PackOptions", "builtin_options": {"values_count": 3, "axis": 0})"}},
                        {4}};
    for (const Chain& c : {repacked, swapped, three16}) expect_tflite_micro_outputs({c}, "int8_" + c.name);
}

// A batch unpacked, then its samples packed along another axis: the output's leading axis is the
// samples' first, a batch of its own by position (one, or above one), and the inputs and output
// both take a batch of one in front. Stacked in the middle, innermost, next to the first axis, an
// output of a batch of one, a RELU behind, 16x8 samples of two axes (whose stacking axis the import
// names for an output with a batch) and samples of four axes.
TEST(Int8OperatorChains, PackOfSamplesAlongAnotherAxisGivesTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto unpack = [](int n) {
        return fmt::format(R"("builtin_options_type": "UnpackOptions", "builtin_options": {{"num": {}, "axis": 0}})", n);
    };
    const auto pack = [](int n, int axis) {
        return fmt::format(R"("builtin_options_type": "PackOptions", "builtin_options": {{"values_count": {}, "axis": {}}})",
                           n, axis);
    };
    const auto q = [](std::vector<int> shape) { return q8(std::move(shape), 0.005, 91); };
    const auto repacked = [&](std::string name, std::vector<int> in, int axis, std::vector<int> out) {
        std::vector<int> sample(in.begin() + 1, in.end());
        return Chain{std::move(name), {q(in), q(sample), q(sample), q(out)},
                     {{"UNPACK", {0}, {1, 2}, unpack(2)}, {"PACK", {1, 2}, {3}, pack(2, axis)}}, {3}};
    };
    const Chain middle = repacked("samples_packed_in_the_middle", {2, 8, 3, 5}, 2, {8, 3, 2, 5});
    const Chain innermost = repacked("samples_packed_innermost", {2, 8, 3, 5}, 3, {8, 3, 5, 2});
    const Chain second = repacked("samples_packed_second", {2, 7, 3, 5}, 1, {7, 2, 3, 5});
    const Chain one = repacked("samples_packed_into_a_batch_of_one", {2, 1, 3, 5}, 2, {1, 3, 2, 5});
    const Chain relu{"samples_packed_then_relu",
                     {q({2, 4, 6, 3}), q({4, 6, 3}), q({4, 6, 3}), q({4, 6, 3}), q({4, 2, 6, 3}), q({4, 2, 6, 3})},
                     {{"UNPACK", {0}, {1, 2}, unpack(2)},
                      {"RELU", {2}, {3}},
                      {"PACK", {3, 1}, {4}, pack(2, 1)},
                      {"RELU", {4}, {5}}},
                     {5}};
    const auto s16 = [](std::vector<int> shape) { return Operand{std::move(shape), "INT16", 0.0004, 0}; };
    const Chain three16{"samples16_packed_innermost",
                        {s16({3, 6, 4}), s16({6, 4}), s16({6, 4}), s16({6, 4}), s16({6, 4, 3})},
                        {{"UNPACK", {0}, {1, 2, 3}, unpack(3)}, {"PACK", {3, 1, 2}, {4}, pack(3, 2)}},
                        {4}};
    const Chain rows16{"samples16_packed_second",
                       {s16({3, 6, 4}), s16({6, 4}), s16({6, 4}), s16({6, 4}), s16({6, 3, 4})},
                       {{"UNPACK", {0}, {1, 2, 3}, unpack(3)}, {"PACK", {3, 1, 2}, {4}, pack(3, 1)}},
                       {4}};
    const Chain deep = repacked("samples_of_four_axes_packed", {2, 3, 4, 5, 2}, 2, {3, 4, 2, 5, 2});
    for (const Chain& c : {middle, innermost, second, one, relu, three16, rows16, deep})
        expect_tflite_micro_outputs({c}, "int8_" + c.name);
}

// A batch unpacked, its samples packed along another axis, then a convolution or a pool: the
// model's 4-D tensor holds its batch on the pack's leading axis, which the pack names a data axis
// (its output was called invalid). The random graph's form (a fully connected layer keeping the
// axes in between, a dilated depthwise layer of a batch of one), a convolution of a batch above
// one, a depthwise one of samples stacked innermost, and the two pools of a batch above one.
TEST(Int8OperatorChains, WindowOfPackedSamplesGivesTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto unpack = R"("builtin_options_type": "UnpackOptions", "builtin_options": {"num": 2, "axis": 0})";
    const auto pack = [](int axis) {
        return fmt::format(R"("builtin_options_type": "PackOptions", "builtin_options": {{"values_count": 2, "axis": {}}})", axis);
    };
    const auto conv = [](const char* type, const char* padding, int dilation, const char* more) {
        return fmt::format(R"("builtin_options_type": "{}", "builtin_options": {{"padding": "{}", "stride_w": 1, "stride_h": 1, )"
                           R"("dilation_w_factor": {}, "dilation_h_factor": {}{}, "fused_activation_function": "NONE"}})",
                           type, padding, dilation, dilation, more);
    };
    const double in = 0.0213, w = 0.0119;
    const auto q = [&](std::vector<int> shape) { return q8(std::move(shape), in, 5); };
    const Chain survey_form{
        "packed_samples_dense_then_dilated_depthwise",
        {q({2, 1, 2, 40}), q({1, 2, 40}), q({1, 2, 40}), q({1, 2, 2, 40}), weights_of({3, 40}, 0.013, 7),
         bias_of({300, -1200, 45}, in * 0.013), q8({1, 2, 2, 3}, 0.04, -3), weights_of({1, 3, 3, 3}, w, 11),
         bias_of({-600, 0, 450}, 0.04 * w), q8({1, 2, 2, 3}, 0.047, -2)},
        {{"UNPACK", {0}, {1, 2}, unpack},
         {"PACK", {1, 2}, {3}, pack(1)},
         {"FULLY_CONNECTED", {3, 4, 5}, {6},
          R"("builtin_options_type": "FullyConnectedOptions", "builtin_options": {"fused_activation_function": "NONE", "keep_num_dims": true})"},
         {"DEPTHWISE_CONV_2D", {6, 7, 8}, {9}, conv("DepthwiseConv2DOptions", "SAME", 2, R"(, "depth_multiplier": 1)")}},
        {9}};
    const Chain batch_above_one{"packed_samples_then_conv_of_a_batch_of_four",
                                {q({2, 4, 3, 5}), q({4, 3, 5}), q({4, 3, 5}), q({4, 2, 3, 5}), weights_of({4, 3, 3, 5}, w, 3),
                                 bias_of({100, -200, 3, 50}, in * w), q8({4, 2, 3, 4}, 0.05, 1)},
                                {{"UNPACK", {0}, {1, 2}, unpack},
                                 {"PACK", {1, 2}, {3}, pack(1)},
                                 {"CONV_2D", {3, 4, 5}, {6}, conv("Conv2DOptions", "SAME", 1, "")}},
                                {6}};
    const Chain innermost{"samples_packed_innermost_then_depthwise",
                          {q({2, 3, 4, 5}), q({3, 4, 5}), q({3, 4, 5}), q({3, 4, 5, 2}), weights_of({1, 2, 2, 4}, w, 29),
                           bias_of({300, -300, 90, 0}, in * w), q8({3, 3, 4, 4}, 0.051, 6)},
                          {{"UNPACK", {0}, {1, 2}, unpack},
                           {"PACK", {1, 2}, {3}, pack(3)},
                           {"DEPTHWISE_CONV_2D", {3, 4, 5}, {6}, conv("DepthwiseConv2DOptions", "VALID", 1, R"(, "depth_multiplier": 2)")}},
                          {6}};
    const auto pool = [&](const char* name, const char* code) {
        return Chain{name,
                     {q({2, 4, 6, 3}), q({4, 6, 3}), q({4, 6, 3}), q({4, 2, 6, 3}), q({4, 1, 5, 3})},
                     {{"UNPACK", {0}, {1, 2}, unpack},
                      {"PACK", {1, 2}, {3}, pack(1)},
                      {code, {3}, {4}, R"("builtin_options_type": "Pool2DOptions", "builtin_options": {"padding": "VALID", )"
                                       R"("stride_w": 1, "stride_h": 1, "filter_width": 2, "filter_height": 2, )"
                                       R"("fused_activation_function": "NONE"})"}},
                     {4}};
    };
    for (const Chain& c : {survey_form, batch_above_one, innermost, pool("packed_samples_then_max_pool", "MAX_POOL_2D"),
                           pool("packed_samples_then_average_pool", "AVERAGE_POOL_2D")})
        expect_tflite_micro_outputs({c}, "int8_" + c.name);
}

// A STRIDED_SLICE of a step other than one (a chain of gathers) that picks one sample of a batch
// above one, read by a TRANSPOSE: the transpose takes the slice's output as a batch of one. A step
// along the height, the 16x8 form with negative steps and masks read by a SLICE too, and a
// transpose that keeps the width and channels in their order.
TEST(Int8OperatorChains, SampleGatheredOutOfABatchThenTransposedGivesTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto strided = [](int begin_mask) {
        return fmt::format(
            R"("builtin_options_type": "StridedSliceOptions", "builtin_options": {{"begin_mask": {}, "end_mask": 0}})",
            begin_mask);
    };
    const auto q = [](std::vector<int> shape) { return q8(std::move(shape), 0.011, -3); };
    const auto picked = [&](std::string name, std::vector<int> perm, std::vector<int> out) {
        return Chain{std::move(name),
                     {q({2, 6, 5, 4}), i32({4}, {1, 0, 0, 0}), i32({4}, {2, 6, 5, 4}), i32({4}, {1, 2, 1, 1}),
                      q({1, 3, 5, 4}), i32({4}, perm), q(out)},
                     {{"STRIDED_SLICE", {0, 1, 2, 3}, {4}, strided(0)}, {"TRANSPOSE", {4, 5}, {6}}},
                     {6}};
    };
    const Chain channels_first = picked("sample_gathered_then_channels_first", {0, 3, 1, 2}, {1, 4, 3, 5});
    const Chain rows_swapped = picked("sample_gathered_then_rows_swapped", {0, 2, 1, 3}, {1, 5, 3, 4});
    const auto s16 = [](std::vector<int> shape) { return Operand{std::move(shape), "INT16", 0.000106, 0}; };
    const Chain reversed16{"sample16_gathered_reversed_then_transposed_and_sliced",
                           {s16({2, 16, 17, 8}), i32({4}, {1, 9, 15, 4}), i32({4}, {0, 15, 16, 5}),
                            i32({4}, {-1, 2, 2, -1}), s16({1, 3, 1, 2}), i32({4}, {0, 3, 1, 2}), s16({1, 2, 3, 1}),
                            i32({4}, {0, 1, 0, 1}), i32({4}, {1, 1, 1, 1}), s16({1, 1, 1, 1})},
                           {{"STRIDED_SLICE", {0, 1, 2, 3}, {4}, strided(9)},
                            {"TRANSPOSE", {4, 5}, {6}},
                            {"SLICE", {4, 7, 8}, {9}}},
                           {6, 9}};
    for (const Chain& c : {channels_first, rows_swapped, reversed16}) expect_tflite_micro_outputs({c}, "int8_" + c.name);
}

// A 16x8 STRIDED_SLICE of a step other than one (a gather) of a tensor of one axis, which holds no
// channels: forward with a step of 7 and backward from the end with a step of -3.
TEST(Int8OperatorChains, SteppedSliceOfOneAxisGivesTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto s16 = [](std::vector<int> shape) { return Operand{std::move(shape), "INT16", 0.000122, 0}; };
    const auto stepped = [&](std::string name, int begin, int end, int step, int n) {
        return Chain{std::move(name),
                     {s16({1, 4, 6, 8}), i32({1}, {192}), s16({192}), i32({1}, {begin}), i32({1}, {end}),
                      i32({1}, {step}), s16({n})},
                     {{"RESHAPE", {0, 1}, {2}, R"("builtin_options_type": "ReshapeOptions", "builtin_options": {"new_shape": [192]})"},
                      {"STRIDED_SLICE", {2, 3, 4, 5}, {6},
                       R"("builtin_options_type": "StridedSliceOptions", "builtin_options": {"begin_mask": 0, "end_mask": 0})"}},
                     {6}};
    };
    const Chain forward = stepped("slice16_of_one_axis_stepped", 5, 150, 7, 21);
    const Chain backward = stepped("slice16_of_one_axis_stepped_back", -10, 3, -3, 60);
    for (const Chain& c : {forward, backward}) expect_tflite_micro_outputs({c}, "int8_" + c.name);
}

// A PRELU of a rank-1 input: its one axis is the batch, which the batch-of-one rewrite makes a data
// axis; the slope follows it (refused before, and laid along the channels it generated a network that
// failed at its first run). One slope per element, one slope for all, a single element, and the
// random graph's form: a map reshaped to a vector, the PRELU both an output and read by an ARG_MIN.
TEST(Int8OperatorChains, PreluOfARankOneInputGivesTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto slope = [](std::vector<int> shape, unsigned offset) {
        return Operand{shape, "INT8", 0.0137, 0, strided(std::size_t(int8_models::elements(shape)), offset)};
    };
    const auto prelu = [&](const char* name, int n, std::vector<int> a) {
        return Chain{name, {q8({n}, 0.0047, -24), slope(std::move(a), 29), q8({n}, 0.0205, 23)}, {{"PRELU", {0, 1}, {2}}}, {2}};
    };
    const Operand vector = q8({3}, 0.0047, -24);
    Chain survey_form{"prelu_of_a_reshaped_vector",
                      {q8({1, 1, 1, 3}, 0.0047, -24), i32({1}, {3}), vector, slope({3}, 41), q8({3}, 0.0205, 23),
                       i32({1}, {0}), {{}, "INT32"}},
                      {{"RESHAPE", {0, 1}, {2}},
                       {"PRELU", {2, 3}, {4}},
                       {"ARG_MIN", {4, 5}, {6}, R"("builtin_options_type": "ArgMinOptions", "builtin_options": {"output_type": "INT32"})"}},
                      {6, 4}};
    expect_tflite_micro_outputs({prelu("prelu_vector_slope_per_element", 3, {3}), prelu("prelu_long_vector", 37, {37}),
                                 prelu("prelu_vector_one_slope", 5, {1}), prelu("prelu_single_element", 1, {1}), survey_form},
                                "int8_prelu_rank_one");
}

// A SLICE cutting a window out of a tensor of one axis (a map reshaped to a vector, say): that axis is
// the batch, which the batch-of-one rewrite makes a data axis the window then cuts (refused before
// as a cut of the batch). Alone, into a requantisation, an addition of a constant vector, a fully
// connected layer, a concatenation with another window, a 16x8 window, a window to the end (-1)
// and the random graph's form: a convolution's output reshaped to a vector and cut.
TEST(Int8OperatorChains, WindowsOfAVectorGiveTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const Operand v = q8({40}, 0.021, 9), w = q8({11}, 0.021, 9);
    const auto window = [&](const char* name, int begin, int size, std::vector<Operand> after, std::vector<Op> ops) {
        Chain c{name, {v, i32({1}, {begin}), i32({1}, {size}), w}, {{"SLICE", {0, 1, 2}, {3}}}, {}};
        for (Operand& t : after) c.tensors.push_back(std::move(t));
        for (Op& op : ops) c.ops.push_back(std::move(op));
        c.outputs = {int(c.tensors.size()) - 1};
        return c;
    };
    const std::string fc = R"("builtin_options_type": "FullyConnectedOptions", "builtin_options": {"fused_activation_function": "RELU"})";
    const std::string concat = R"("builtin_options_type": "ConcatenationOptions", "builtin_options": {"axis": 0})";
    const std::vector<Chain> alone = {
        window("vector_window", 13, 11, {}, {}),
        window("vector_window_requantised", 29, 11, {q8({11}, 0.034, -20)}, {{"QUANTIZE", {3}, {4}}}),
        window("vector_window_plus_constant", 0, 11, {q8_constant({11}, 0.017, 3, strided(11, 5)), q8({11}, 0.04, -7)},
               {{"ADD", {3, 4}, {5}}}),
        window("vector_window_fully_connected", 7, 11, {weights_of({6, 11}, 0.013, 3), q8({1, 6}, 0.05, -128)},
               {{"FULLY_CONNECTED", {3, 4, -1}, {5}, fc}}),
        window("vector_windows_joined", 2, 11, {i32({1}, {30}), i32({1}, {-1}), q8({10}, 0.021, 9), q8({21}, 0.021, 9)},
               {{"SLICE", {0, 4, 5}, {6}}, {"CONCATENATION", {3, 6}, {7}, concat}}),
    };
    const Operand s16 = Operand{{64}, "INT16", 0.0004, 0}, s16w = Operand{{17}, "INT16", 0.0004, 0};
    Chain window16{"vector_window16", {s16, i32({1}, {40}), i32({1}, {17}), s16w}, {{"SLICE", {0, 1, 2}, {3}}}, {3}};
    Chain to_end{"vector_window_to_the_end", {v, i32({1}, {31}), i32({1}, {-1}), q8({9}, 0.021, 9)}, {{"SLICE", {0, 1, 2}, {3}}}, {3}};
    // The random graph's form: a convolution's output (1, 4, 5, 3) as a vector of 60, cut at 17 for 23.
    const double in = 0.0145;
    Chain conv_cut{"convolution_reshaped_and_cut",
                   {q8({1, 4, 5, 2}, in, -5), weights_of({3, 2, 2, 2}, 0.011, 7), bias_of({30, -200, 5}, in * 0.011),
                    q8({1, 4, 5, 3}, 0.02, 3), i32({1}, {60}), q8({60}, 0.02, 3), i32({1}, {17}), i32({1}, {23}), q8({23}, 0.02, 3)},
                   {{"CONV_2D", {0, 1, 2}, {3},
                     R"("builtin_options_type": "Conv2DOptions", "builtin_options": {"padding": "SAME", "stride_w": 1, "stride_h": 1, "fused_activation_function": "NONE"})"},
                    {"RESHAPE", {3, 4}, {5}},
                    {"SLICE", {5, 6, 7}, {8}}},
                   {8}};
    std::vector<Chain> chains = alone;
    chains.insert(chains.end(), {window16, to_end, conv_cut});
    expect_tflite_micro_outputs(chains, "int8_windows_of_a_vector");
}

// A reduction of a scalar (a reduction of a vector of one element gives it): TFLite leaves its axes
// unused and reduces the one element, which a MEAN or SUM of two quantisations requantises. Was
// called an invalid model ("axis -1 is out of range for []"). Each chain has four lanes, four
// graph inputs of one code each.
TEST(Int8OperatorChains, ReductionsOfAScalarGiveTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto reducer = [](bool keep) {
        return std::string(R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": )") +
               (keep ? "true" : "false") + "}";
    };
    const auto lanes = [&](const char* name, const char* code, Operand in, Operand out, int axis, bool keep) {
        Chain c{name, {}, {}, {}};
        for (int lane = 0; lane < 4; ++lane) {
            const int t = int(c.tensors.size());
            Operand scalar = in;
            scalar.shape = {};
            in.shape = {1};
            out.shape = {};
            c.tensors.insert(c.tensors.end(), {in, i32({1}, {0}), scalar, i32({1}, {axis}), out});
            // TFLite Micro's REDUCE_MIN takes no int16: a MEAN of one quantisation gives the 16x8 scalar.
            c.ops.push_back({in.type == "INT16" ? "MEAN" : "REDUCE_MIN", {t, t + 1}, {t + 2}, reducer(false)});
            c.ops.push_back({code, {t + 2, t + 3}, {t + 4}, reducer(keep)});
            c.outputs.push_back(t + 4);
        }
        return c;
    };
    const auto s16 = [](double scale) { return Operand{{1}, "INT16", scale, 0}; };
    expect_tflite_micro_outputs(
        {lanes("mean_of_a_scalar", "MEAN", q8({1}, 0.0078, 0), q8({1}, 0.0039, -17), -1, false),
         lanes("mean_of_a_scalar_kept", "MEAN", q8({1}, 0.0211, 9), q8({1}, 0.0173, -3), 0, true),
         lanes("sum_of_a_scalar", "SUM", q8({1}, 0.0211, 9), q8({1}, 0.0302, 4), -1, false),
         lanes("max_of_a_scalar", "REDUCE_MAX", q8({1}, 0.0211, 9), q8({1}, 0.0211, 9), -1, false),
         lanes("min_of_a_scalar", "REDUCE_MIN", q8({1}, 0.0211, 9), q8({1}, 0.0211, 9), 0, false),
         lanes("mean16_of_a_scalar", "MEAN", s16(0.00031), s16(0.00047), -1, false),
         lanes("sum16_of_a_scalar", "SUM", s16(0.00031), s16(0.00023), -1, false)},
        "int8_reductions_of_a_scalar");
}

// Scalar graph inputs (rank 0), which TFLite runs as one element: an int8 scalar added to a
// vector input and multiplied by a constant scalar. Refused as an invalid model before.
TEST(Int8OperatorChains, ScalarGraphInputsGiveTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    expect_tflite_micro_outputs(
        {Chain{"int8_scalar_plus_a_vector", {q8({}, 0.05, 3), q8({4}, 0.04, -5), q8({4}, 0.08, 1)}, {{"ADD", {0, 1}, {2}}}, {2}},
         Chain{"int8_scalar_times_a_constant",
               {q8({}, 0.0211, 9), q8_constant({}, 0.013, -2, {77}), q8({}, 0.0173, -3)},
               {{"MUL", {0, 1}, {2}}},
               {2}}},
        "int8_scalar_graph_inputs");
}

// TFLite Micro's integer MEAN requantises from the input's scale to the output's: 16x8 means over
// the plane and over the channels, and means over a batch of one alone (int8 and 16x8), which
// average nothing but still requantise each code.
TEST(Int8OperatorChains, RequantisingMeansGiveTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto mean = [](bool keep) {
        return std::string(R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": )") +
               (keep ? "true" : "false") + "}";
    };
    const auto s16 = [](std::vector<int> shape, double scale) { return Operand{std::move(shape), "INT16", scale, 0}; };
    const Operand x16 = s16({1, 6, 5, 4}, 0.00031);
    Chain plane{"mean16_of_the_plane", {x16, i32({2}, {1, 2}), s16({1, 1, 1, 4}, 0.00013)},
                {{"MEAN", {0, 1}, {2}, mean(true)}}, {2}};
    Chain channels{"mean16_of_the_channels", {x16, i32({1}, {3}), s16({1, 6, 5}, 0.00017)},
                   {{"MEAN", {0, 1}, {2}, mean(false)}}, {2}};
    Chain batch16{"mean16_of_a_batch_of_one", {s16({1, 12}, 0.00031), i32({1}, {0}), s16({12}, 0.00047)},
                  {{"MEAN", {0, 1}, {2}, mean(false)}}, {2}};
    Chain batch8{"mean8_of_a_batch_of_one", {q8({1, 12}, 0.0189, 5), i32({1}, {0}), q8({1, 12}, 0.0123, -17)},
                 {{"MEAN", {0, 1}, {2}, mean(true)}}, {2}};
    expect_tflite_micro_outputs({plane, channels, batch16, batch8}, "int8_requantising_means");
}

// An int8 LOG_SOFTMAX of a tensor of one axis (a map reshaped to a vector): its rows are that axis,
// the batch the batch-of-one rewrite makes a data axis, which the integer kernel takes as channels
// through a transpose each way (the way back failed with an internal error, "axis CH not in
// shape"). A vector of 1152 as the random graph drew it, a short one, and a map reshaped then read
// by a RELU behind. A vector of one element stays a batch of one, one row of one element (refused
// as a log-softmax along the batch before): as given, and as a mean leaves it.
TEST(Int8OperatorChains, LogSoftmaxOfAVectorGivesTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const Operand sm = q8({1152}, 16.0 / 256, 127);
    const Operand sm1 = q8({1}, 16.0 / 256, 127);
    const Chain wide{"log_softmax_of_a_vector", {q8({1152}, 0.0078125, 0), sm}, {{"LOG_SOFTMAX", {0}, {1}}}, {1}};
    const Chain short_one{"log_softmax_of_a_short_vector", {q8({37}, 0.1176, 25), q8({37}, 16.0 / 256, 127)},
                          {{"LOG_SOFTMAX", {0}, {1}}}, {1}};
    const Chain reshaped{"log_softmax_of_a_reshaped_map",
                         {q8({1, 4, 6, 8}, 0.0421, -9), i32({1}, {192}), q8({192}, 0.0421, -9), q8({192}, 16.0 / 256, 127),
                          q8({192}, 16.0 / 256, 127)},
                         {{"RESHAPE", {0, 1}, {2}}, {"LOG_SOFTMAX", {2}, {3}}, {"RELU", {3}, {4}}},
                         {4, 3}};
    const Chain one_element{"log_softmax_of_one_element", {q8({1}, 0.029509693426070405, -20), sm1},
                            {{"LOG_SOFTMAX", {0}, {1}}}, {1}};
    const Chain of_a_mean{"log_softmax_of_a_mean",
                          {q8({1, 16}, 0.0295, -20), i32({1}, {1}), q8({1}, 0.0117, 3), sm1, sm1},
                          {{"MEAN", {0, 1}, {2}, R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": false})"},
                           {"LOG_SOFTMAX", {2}, {3}}, {"RELU", {3}, {4}}},
                          {4, 3}};
    expect_tflite_micro_outputs({wide, short_one, reshaped, one_element, of_a_mean}, "int8_log_softmax_of_a_vector");
}

// A PACK along axis 0 of single elements (a reduction's one value, say): inputs of (BATCH 1) stack
// into a (1, n, 1) output, each input's byte in turn (an internal error before: "2 inputs of
// (BATCH: 1) do not stack into ..."). A tensor packed with itself and distinct inputs, int8 and
// 16x8, and the random graph's form: a MEAN to one value, packed with itself, into a FULLY_CONNECTED.
TEST(Int8OperatorChains, PackOfSingleElementsGivesTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto pack = [](int n) {
        return fmt::format(R"("builtin_options_type": "PackOptions", "builtin_options": {{"values_count": {}, "axis": 0}})", n);
    };
    const auto s16 = [](std::vector<int> shape) { return Operand{std::move(shape), "INT16", 0.0004, 0}; };
    const Chain itself{"element_packed_with_itself", {q8({1}, 0.021, 9), q8({2, 1}, 0.021, 9)},
                       {{"PACK", {0, 0}, {1}, pack(2)}}, {1}};
    const Chain three{"three_elements_packed", {q8({1}, 0.021, 9), q8({1}, 0.021, 9), q8({1}, 0.021, 9), q8({3, 1}, 0.021, 9)},
                      {{"PACK", {0, 1, 2}, {3}, pack(3)}}, {3}};
    const Chain itself16{"element16_packed_with_itself", {s16({1}), s16({2, 1})}, {{"PACK", {0, 0}, {1}, pack(2)}}, {1}};
    const Chain two16{"elements16_packed", {s16({1}), s16({1}), s16({2, 1})}, {{"PACK", {1, 0}, {2}, pack(2)}}, {2}};
    const std::string fc = R"("builtin_options_type": "FullyConnectedOptions", "builtin_options": {"fused_activation_function": "NONE"})";
    const Chain mean_packed{"mean_packed_into_a_dense_layer",
                            {q8({1, 8}, 0.031, -4), i32({1}, {1}), q8({1}, 0.019, 2), q8({2, 1}, 0.019, 2),
                             weights_of({3, 1}, 0.012, 5), q8({2, 3}, 0.004, -10)},
                            {{"MEAN", {0, 1}, {2}, R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": false})"},
                             {"PACK", {2, 2}, {3}, pack(2)},
                             {"FULLY_CONNECTED", {3, 4, -1}, {5}, fc}},
                            {5}};
    for (const Chain& c : {itself, three, itself16, two16, mean_packed}) expect_tflite_micro_outputs({c}, "int8_" + c.name);
}

// A PACK of an activation and a constant of its shape, either first (tf.stack of a tensor and a
// constant): the constant stays a tensor of its own (it stopped with an internal error, "absorb_constant_inputs"),
// or, stacked innermost, becomes a constant of the reshaped shape.
// And a reduction's output of four axes beside a graph input that names the positions otherwise
// (it was called a model error).
TEST(Int8OperatorChains, PackOfAnActivationAndAConstantGivesTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto pack = [](int axis) {
        return fmt::format(R"("builtin_options_type": "PackOptions", "builtin_options": {{"values_count": 2, "axis": {}}})", axis);
    };
    const auto q = [](std::vector<int> shape) { return q8(std::move(shape), 0.02, -3); };
    Operand c = q({1, 2, 16});
    c.data = strided(32, 11);
    const Operand mean_axis = i32({1}, {1});
    const std::string mean = R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": false})";
    const Chain front{"activation_and_constant_packed_in_front",
                      {q({1, 2, 16}), c, q({2, 1, 2, 16})}, {{"PACK", {0, 1}, {2}, pack(0)}}, {2}};
    const Chain middle{"constant_and_reduction_packed_in_the_middle",
                       {q({1, 5, 2, 16}), mean_axis, q({1, 2, 16}), c, q({1, 2, 2, 16})},
                       {{"MEAN", {0, 1}, {2}, mean}, {"PACK", {3, 2}, {4}, pack(2)}},
                       {4}};
    const Chain second{"reduction_and_constant_packed_second",
                       {q({1, 5, 2, 16}), mean_axis, q({1, 2, 16}), c, q({1, 2, 2, 16})},
                       {{"MEAN", {0, 1}, {2}, mean}, {"PACK", {2, 3}, {4}, pack(-3)}},
                       {4}};
    // A reduction of five axes, (BATCH, D, W, CH), beside a graph input's (BATCH, H, W, CH), either first.
    const Chain deep{"reduction_of_five_axes_packed",
                     {q({1, 4, 3, 2, 6}), i32({1}, {2}), q({1, 4, 2, 6}), q({1, 4, 2, 6}), q({1, 2, 4, 2, 6}), q({1, 4, 2, 2, 6})},
                     {{"MEAN", {0, 1}, {2}, mean}, {"PACK", {2, 3}, {4}, pack(1)}, {"PACK", {3, 2}, {5}, pack(-3)}},
                     {4, 5}};
    // Stacked innermost, where each input is reshaped first (refused by name before): the constant
    // second, first and twice with one of its copies read by an addition too, after a reduction,
    // and in 16x8.
    const Chain innermost{"activation_and_constant_packed_innermost", {q({1, 2, 16}), c, q({1, 2, 16, 2})},
                          {{"PACK", {0, 1}, {2}, pack(-1)}}, {2}};
    const Chain shared{"constant_packed_innermost_twice_and_added",
                       {q({1, 2, 16}), c, q({1, 2, 16, 3}), q8({1, 2, 16}, 0.03, 5)},
                       {{"PACK", {1, 0, 1}, {2}, R"("builtin_options_type": "PackOptions", "builtin_options": {"values_count": 3, "axis": 3})"},
                        {"ADD", {0, 1}, {3}, R"("builtin_options_type": "AddOptions", "builtin_options": {})"}},
                       {2, 3}};
    const Chain reduced{"constant_and_reduction_packed_innermost",
                        {q({1, 5, 2, 16}), mean_axis, q({1, 2, 16}), c, q({1, 2, 16, 2})},
                        {{"MEAN", {0, 1}, {2}, mean}, {"PACK", {3, 2}, {4}, pack(3)}},
                        {4}};
    const auto s16 = [](std::vector<int> shape) { return Operand{std::move(shape), "INT16", 0.0004, 0}; };
    Operand c16 = s16({1, 3, 2, 5});
    c16.data = strided(2 * 30, 29);
    const Chain innermost16{"activation16_and_constant_packed_innermost", {c16, s16({1, 3, 2, 5}), s16({1, 3, 2, 5, 2})},
                            {{"PACK", {0, 1}, {2}, pack(4)}}, {2}};
    for (const Chain& chain : {front, middle, second, deep, innermost, shared, reduced, innermost16})
        expect_tflite_micro_outputs({chain}, "int8_" + chain.name);
}

// A CONCATENATION of tensors of five or six axes, and a PACK of four or five into five or six, along a
// middle axis: the import named the axis at position 1 H where a tensor of five axes holds
// (BATCH, D, H, W, CH), and the network joined the tensors along position 2 (wrong bytes).
TEST(Int8OperatorChains, JoinsAlongAMiddleAxisOfFiveAxesGiveTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto q = [](std::vector<int> shape) { return q8(std::move(shape), 0.02, -3); };
    std::vector<Chain> chains;
    const auto joined = [&](const std::vector<int>& in, int axis) {
        std::vector<int> out = in;
        out[static_cast<std::size_t>(axis < 0 ? axis + int(in.size()) : axis)] *= 2;
        chains.push_back({fmt::format("concatenated_{}_along_{}", fmt::join(in, "x"), axis), {q(in), q(in), q(out)},
                          {{"CONCATENATION", {0, 1}, {2},
                            fmt::format(R"("builtin_options_type": "ConcatenationOptions", "builtin_options": {{"axis": {}}})", axis)}},
                          {2}});
    };
    const auto packed = [&](const std::vector<int>& in, int axis) {
        std::vector<int> out = in;
        out.insert(out.begin() + axis, 2);
        chains.push_back({fmt::format("packed_{}_along_{}", fmt::join(in, "x"), axis), {q(in), q(in), q(out)},
                          {{"PACK", {1, 0}, {2},
                            fmt::format(R"("builtin_options_type": "PackOptions", "builtin_options": {{"values_count": 2, "axis": {}}})", axis)}},
                          {2}});
    };
    for (int axis : {1, 2, -2}) joined({1, 4, 3, 2, 6}, axis);
    joined({1, 2, 3, 2, 2, 3}, 3);
    for (int axis : {1, 2, 3}) packed({1, 3, 4, 5}, axis);
    packed({3, 4, 5, 2}, 2);
    packed({1, 2, 3, 4, 5}, 4);
    expect_tflite_micro_outputs(chains, "int8_five_axes_joined");
}

// A dilated convolution as the converter writes it, SPACE_TO_BATCH_ND -> DEPTHWISE_CONV_2D ->
// BATCH_TO_SPACE_ND, whose convolution's batch of blocks is a model output too: the chain then stays
// as the model has it (its rebuild as one dilated convolution stopped with an internal error, "cannot
// remove ...: it and its producer ... are both model outputs"). The chain without that output is
// rebuilt as before.
TEST(Int8OperatorChains, DilatedChainWithAnInnerOutputGivesTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const double in = 0.016;
    const std::string dw = R"("builtin_options_type": "DepthwiseConv2DOptions", "builtin_options": {"padding": "VALID", "stride_w": 1, "stride_h": 1, "depth_multiplier": 1, "fused_activation_function": "NONE"})";
    const auto chain = [&](const char* name, std::vector<int> outputs) {
        return Chain{name,
                     {q8({1, 6, 10, 7}, in, -128), i32({2}, {2, 2}), i32({2, 2}, {0, 0, 0, 0}), q8({4, 3, 5, 7}, in, -128),
                      weights_of({1, 3, 3, 7}, 0.031, 5), bias_of({40, -300, 7, 0, 1200, -45, 99}, in * 0.031),
                      q8({4, 1, 3, 7}, 0.3, 0), q8({1, 2, 6, 7}, 0.3, 0)},
                     {{"SPACE_TO_BATCH_ND", {0, 1, 2}, {3}},
                      {"DEPTHWISE_CONV_2D", {3, 4, 5}, {6}, dw},
                      {"BATCH_TO_SPACE_ND", {6, 1, 2}, {7}}},
                     std::move(outputs)};
    };
    for (const Chain& c : {chain("dilated_chain_with_its_blocks_an_output", {7, 6}), chain("dilated_chain", {7})})
        expect_tflite_micro_outputs({c}, "int8_" + c.name);
}

// A batch unpacked, one sample combined with a constant of its own rank (a [1, 1, 2] maximum, an
// [8, 1, 2] addition, a subtraction from a [1, 5, 1] constant), then joined with a sample: the
// result keeps the sample's axes, the constant lining up by position (the constant's labels named
// the result before, and the concatenation was refused as one of different batches).
TEST(Int8OperatorChains, UnpackedSampleWithAConstantGivesTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const std::string unpack = R"("builtin_options_type": "UnpackOptions", "builtin_options": {"num": 2, "axis": 0})";
    const std::string concat = R"("builtin_options_type": "ConcatenationOptions", "builtin_options": {"axis": 1})";
    const auto q = [](std::vector<int> shape) { return q8(std::move(shape), 0.0232, 23); };
    const auto with = [&](const char* name, const char* code, std::vector<int> c_shape, bool constant_first) {
        const Operand c = q8_constant(c_shape, 0.0232, 23, strided(std::size_t(int8_models::elements(c_shape)), 11));
        return Chain{name,
                     {q({2, 8, 5, 2}), q({8, 5, 2}), q({8, 5, 2}), c, q({8, 5, 2}), q({8, 10, 2})},
                     {{"UNPACK", {0}, {1, 2}, unpack},
                      {code, constant_first ? std::vector<int>{3, 2} : std::vector<int>{2, 3}, {4}},
                      {"CONCATENATION", {1, 4}, {5}, concat}},
                     {5}};
    };
    expect_tflite_micro_outputs({with("unpacked_sample_maximum_with_a_constant", "MAXIMUM", {1, 1, 2}, false),
                                 with("unpacked_sample_plus_a_constant_of_rows", "ADD", {8, 1, 2}, false),
                                 with("constant_minus_an_unpacked_sample", "SUB", {1, 5, 1}, true)},
                                "int8_unpacked_sample_with_a_constant");
}

// A sample of a batch unpacked, (H, W, CH) once the batch is gone, joined with a graph input or a
// constant of the same sizes, which the import names (BATCH, H, CH): TFLite reads both by position.
// Concatenated and packed along the first, a middle and the last axis, either first, a constant
// packed beside it, 16x8, and packs of samples of two and four axes (refused before: "hold batches of
// different sizes" / "names the positions of input 0 ... otherwise").
TEST(Int8OperatorChains, UnpackedSampleJoinedWithABatchGivesTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const std::string unpack = R"("builtin_options_type": "UnpackOptions", "builtin_options": {"num": 2, "axis": 0})";
    std::vector<Chain> chains;
    const auto join = [&](const char* code, int axis, bool sample_first, bool constant, const char* type,
                          std::vector<int> sample = {3, 2, 16}) {
        const auto q = [&](std::vector<int> shape) {
            return std::string(type) == "INT16" ? Operand{std::move(shape), "INT16", 0.0004, 0} : q8(std::move(shape), 0.0232, 23);
        };
        const int rank = int(sample.size());
        std::vector<int> out = sample;
        const bool pack = std::string(code) == "PACK";
        if (pack)
            out.insert(out.begin() + (axis < 0 ? axis + rank + 1 : axis), 2);
        else
            out[std::size_t(axis < 0 ? axis + rank : axis)] *= 2;
        std::vector<int> batch = sample;
        batch.insert(batch.begin(), 2);
        Operand other = q(sample);
        if (constant) other.data = strided(std::size_t(int8_models::elements(sample)) * (other.type == "INT16" ? 2 : 1), 11);
        const std::string options =
            pack ? fmt::format(R"("builtin_options_type": "PackOptions", "builtin_options": {{"values_count": 2, "axis": {}}})", axis)
                 : fmt::format(R"("builtin_options_type": "ConcatenationOptions", "builtin_options": {{"axis": {}}})", axis);
        chains.push_back({fmt::format("{}{}_{}_{}_of_a_sample{}_{}", type == std::string("INT16") ? "s16_" : "", code, axis,
                                      constant ? "constant" : "input", rank, sample_first ? "first" : "second"),
                          {q(batch), q(sample), q(sample), other, q(out)},
                          {{"UNPACK", {0}, {1, 2}, unpack},
                           {code, sample_first ? std::vector<int>{2, 3} : std::vector<int>{3, 2}, {4}, options}},
                          {4, 1}});
    };
    for (int axis : {0, 1, -1}) {
        join("CONCATENATION", axis, true, false, "INT8");
        join("PACK", axis, false, false, "INT8");
    }
    join("CONCATENATION", 1, false, false, "INT8");
    join("PACK", 3, true, false, "INT8");
    join("PACK", 2, true, true, "INT8");
    join("PACK", -1, false, true, "INT8");
    join("CONCATENATION", 2, false, false, "INT16");
    join("PACK", 1, true, false, "INT16");
    // Packs of samples of two and of four axes, (H, CH) and (D, H, W, CH) beside (BATCH, CH) and (BATCH, H, W, CH).
    join("PACK", 1, true, false, "INT8", {3, 16});
    join("PACK", 2, false, false, "INT8", {3, 2, 5, 4});
    expect_tflite_micro_outputs(chains, "int8_unpacked_sample_joined_with_a_batch");
}

// A RESHAPE whose constant shape operand disagrees with its stored output (the same elements):
// TFLite Micro writes the output by the stored shape, and the Softmax behind runs over its last
// axis (the compiler took the operand: rows of 3).
TEST(Int8OperatorChains, ReshapeByAnOperandOtherThanItsOutputGivesTfliteMicrosBytes) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const Operand x = q8({1, 3, 4}, 0.0471, 5);
    const Chain softmax{"int8_reshape_by_its_output_shape_over_the_operand",
                        {q8({1, 12}, 0.0471, 5), i32({3}, {1, 4, 3}), x, q8({1, 3, 4}, 1.0 / 256, -128)},
                        {{"RESHAPE", {0, 1}, {2}},
                         {"SOFTMAX", {2}, {3}, R"("builtin_options_type": "SoftmaxOptions", "builtin_options": {"beta": 1.0})"}},
                        {3}};
    expect_tflite_micro_outputs({softmax}, "int8_reshape_operand_other_than_output");
}

}  // namespace unity_test_e2e_int8_operator_chains
