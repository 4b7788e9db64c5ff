// float32 TFLite graphs of a few operators (forms that random float graphs found failing), written
// with flatc, generated through both interfaces, built with the run-time library and run on the
// host: every output must be TensorFlow Lite Micro's within what float kernels legitimately differ
// by (the order of sums, exp / tanh approximations): 1e-4 of the output's largest magnitude.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/int8_models.hpp"
#include "e2e/generate/tflite_chains.hpp"
#include "unit/support/generated_host_main.hpp"

namespace unity_test_e2e_float_operator_chains {

namespace fs = std::filesystem;
using namespace generate_jobs;
using int8_models::f32;
using int8_models::Operand;
using tflite_chains::Chain;

const fs::path kRunner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

// `n` floats in [-2, 2) from a splitmix64 stream, as bytes.
std::vector<std::uint8_t> float_bytes(std::size_t n, std::uint64_t x) {
    std::vector<std::uint8_t> b;
    for (std::uint64_t z : tflite_chains::splitmix64(n, x)) {
        const float v = float(double(z >> 40) / double(1ull << 24) * 4.0 - 2.0);
        std::uint8_t w[4];
        std::memcpy(w, &v, 4);
        b.insert(b.end(), w, w + 4);
    }
    return b;
}

// A float32 constant of `shape` holding values of the stream `seed`.
Operand constant(std::vector<int> shape, std::uint64_t seed) {
    Operand o = f32(std::move(shape));
    o.data = float_bytes(int8_models::elements(o.shape), seed);
    return o;
}

std::vector<float> floats_of(const std::string& hex) {
    const std::vector<std::uint8_t> b = corvane::testing_support::from_hex(hex);
    std::vector<float> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

// Writes each chain and its inputs, takes TensorFlow Lite Micro's outputs, generates and builds each
// through both interfaces and compares every output within the tolerance.
void expect_tflite_micro_outputs(const std::vector<Chain>& chains, const std::string& tag) {
    const fs::path work = fresh_scratch(tag);
    tflite_chains::ChainRuns runs;
    const auto values = [](const Operand& t, std::size_t k) {
        return float_bytes(int8_models::elements(t.shape), std::uint64_t(5100 + 31 * k));
    };
    ASSERT_NO_FATAL_FAILURE(tflite_chains::run_chains(chains, work, kRunner, values, runs));
    tflite_chains::compare_outputs(runs, [](std::size_t k, const std::string& got, const std::string& want) {
        const std::vector<float> g = floats_of(got), w = floats_of(want);
        ASSERT_EQ(g.size(), w.size()) << "output " << k;
        float magnitude = 1e-3f, worst = 0.0f;
        for (float v : w) magnitude = std::max(magnitude, std::fabs(v));
        for (std::size_t e = 0; e < w.size(); ++e) worst = std::max(worst, std::fabs(g[e] - w[e]));
        EXPECT_LE(worst, 1e-4f * magnitude) << "output " << k << " of " << w.size() << " values";
    });
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

std::string missing_tools() {
    if (!fs::exists(kRunner)) return "no " + kRunner.string();
    if (sh("command -v cc").status != 0) return "no C compiler";
    return "";
}

std::string fully_connected(bool keep, const char* activation) {
    return std::string(R"("builtin_options_type": "FullyConnectedOptions", "builtin_options": {"fused_activation_function": ")") +
           activation + R"(", "keep_num_dims": )" + (keep ? "true" : "false") + "}";
}

std::string unpack(int num, int axis) {
    return R"("builtin_options_type": "UnpackOptions", "builtin_options": {"num": )" + std::to_string(num) +
           R"(, "axis": )" + std::to_string(axis) + "}";
}

// A fully connected layer keeping the axes of a map's unpacked channels, (1, 1, 2) and (1, 1, 1): the
// tensor's last axis, not labelled as channels, went so into the dense layer (an internal error).
TEST(FloatOperatorChains, FullyConnectedOfUnpackedChannelsGivesTfliteMicrosOutputs) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const Operand row = f32({1, 1, 2});
    Chain no_bias{"fully_connected_of_unpacked_channels",
                  {f32({1, 1, 2, 4}), row, row, row, row, constant({8, 2}, 11), f32({1, 1, 8})},
                  {{"UNPACK", {0}, {1, 2, 3, 4}, unpack(4, 3)}, {"FULLY_CONNECTED", {1, 5, -1}, {6}, fully_connected(true, "NONE")}},
                  {6, 3, 2}};
    const Operand one = f32({1, 1, 1});
    Chain biased{"fully_connected_of_unpacked_single_channels",
                 {f32({1, 1, 1, 3}), one, one, one, constant({5, 1}, 12), constant({5}, 13), f32({1, 1, 5})},
                 {{"UNPACK", {0}, {1, 2, 3}, unpack(3, -1)}, {"FULLY_CONNECTED", {2, 4, 5}, {6}, fully_connected(true, "RELU")}},
                 {6}};
    // Rows beyond the first (which went well before): the same path must keep them.
    const Operand rows = f32({1, 3, 2});
    Chain three_rows{"fully_connected_of_unpacked_rows",
                     {f32({1, 3, 2, 2}), rows, rows, constant({6, 2}, 14), constant({6}, 15), f32({1, 3, 6})},
                     {{"UNPACK", {0}, {1, 2}, unpack(2, 3)}, {"FULLY_CONNECTED", {2, 3, 4}, {5}, fully_connected(true, "RELU6")}},
                     {5, 1}};
    expect_tflite_micro_outputs({no_bias, biased, three_rows}, "float_fully_connected_unpacked");
}

// A PReLU of one slope for every element (PyTorch's default, (1, 1, 1) or (1) once converted), on a map
// and on a sequence: refused as shared axes before; the per-channel and per-element slopes beside it.
TEST(FloatOperatorChains, PreluOfOneSlopeGivesTfliteMicrosOutputs) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    struct Row {
        const char* name;
        std::vector<int> x, slope;
    };
    const std::vector<Row> rows = {{"prelu_one_slope_rank3", {1, 3, 4, 5}, {1, 1, 1}},
                                   {"prelu_one_slope_rank4", {1, 3, 4, 5}, {1, 1, 1, 1}},
                                   {"prelu_one_slope_vector", {1, 6, 3}, {1}},
                                   {"prelu_one_slope_one_channel", {1, 3, 4, 1}, {1, 1, 1}},
                                   {"prelu_slope_per_channel", {1, 3, 4, 5}, {1, 1, 5}},
                                   {"prelu_slope_per_element", {1, 3, 4, 5}, {3, 4, 5}}};
    std::vector<Chain> chains;
    std::uint64_t seed = 20;
    for (const Row& r : rows)
        chains.push_back(Chain{r.name, {f32(r.x), constant(r.slope, seed++), f32(r.x)}, {{"PRELU", {0, 1}, {2}}}, {2}});
    expect_tflite_micro_outputs(chains, "float_prelu_one_slope");
}

std::string pack(int count, int axis) {
    return R"("builtin_options_type": "PackOptions", "builtin_options": {"values_count": )" + std::to_string(count) +
           R"(, "axis": )" + std::to_string(axis) + "}";
}

// A PACK of an activation and a constant stacked innermost, where each input is reshaped first (refused by
// name before): the constant second and first, of three and four axes.
TEST(FloatOperatorChains, PackOfAnActivationAndAConstantGivesTfliteMicrosOutputs) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    Chain second{"activation_and_constant_packed_innermost", {f32({1, 2, 16}), constant({1, 2, 16}, 50), f32({1, 2, 16, 2})},
                 {{"PACK", {0, 1}, {2}, pack(2, -1)}}, {2}};
    Chain first{"constant_and_activation_packed_innermost", {constant({1, 3, 2, 5}, 51), f32({1, 3, 2, 5}), f32({1, 3, 2, 5, 2})},
                {{"PACK", {0, 1}, {2}, pack(2, 4)}}, {2}};
    expect_tflite_micro_outputs({second, first}, "float_pack_with_a_constant");
}

// A sample of a batch unpacked, (H, W, CH), packed and concatenated with a graph input of the same sizes,
// (BATCH, H, CH) as the import names it: TFLite reads both by position (refused before).
TEST(FloatOperatorChains, UnpackedSampleJoinedWithABatchGivesTfliteMicrosOutputs) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const Operand sample = f32({3, 2, 16});
    const auto joined = [&](const char* name, const char* code, std::vector<int> out, std::string options) {
        return Chain{name,
                     {f32({2, 3, 2, 16}), sample, sample, sample, f32(std::move(out))},
                     {{"UNPACK", {0}, {1, 2}, unpack(2, 0)}, {code, {3, 2}, {4}, std::move(options)}},
                     {4, 1}};
    };
    expect_tflite_micro_outputs(
        {joined("pack_of_an_input_and_a_sample", "PACK", {3, 2, 2, 16}, pack(2, 2)),
         joined("concatenation_of_an_input_and_a_sample", "CONCATENATION", {3, 4, 16},
                R"("builtin_options_type": "ConcatenationOptions", "builtin_options": {"axis": 1})")},
        "float_unpacked_sample_joined_with_a_batch");
}

// A plane an unpack of five axes leaves as (BATCH, D, W, CH), read by position as H and W by a
// transposed convolution and by depth to space (refused before: "spatial axes other than H and W",
// "has no height, width and channel axes").
TEST(FloatOperatorChains, PlaneAnUnpackOfFiveAxesLeavesGivesTfliteMicrosOutputs) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    Chain transposed{"five_axes_unpacked_then_transpose_conv",
                     {f32({1, 3, 2, 4, 5}), f32({1, 3, 4, 5}), f32({1, 3, 4, 5}), int8_models::i32_constant({4}, {1, 6, 8, 2}),
                      constant({2, 3, 3, 5}, 60), constant({2}, 61), f32({1, 6, 8, 2})},
                     {{"UNPACK", {0}, {1, 2}, unpack(2, 2)},
                      {"TRANSPOSE_CONV", {3, 4, 2, 5}, {6},
                       R"("builtin_options_type": "TransposeConvOptions", "builtin_options": {"padding": "SAME", "stride_w": 2, "stride_h": 2})"}},
                     {6, 1}};
    Chain to_space{"five_axes_unpacked_along_w_then_depth_to_space",
                   {f32({1, 3, 2, 2, 8}), f32({1, 3, 2, 8}), f32({1, 3, 2, 8}), f32({1, 6, 4, 2})},
                   {{"UNPACK", {0}, {1, 2}, unpack(2, 3)},
                    {"DEPTH_TO_SPACE", {2}, {3}, R"("builtin_options_type": "DepthToSpaceOptions", "builtin_options": {"block_size": 2})"}},
                   {3, 1}};
    expect_tflite_micro_outputs({transposed, to_space}, "float_plane_of_an_unpack");
}

// A PRELU of a rank-1 input, its slope along the one axis (the batch, made a data axis by the
// batch-of-one rewrite): one slope per element, one for all, and behind a reshape. Refused before.
TEST(FloatOperatorChains, PreluOfARankOneInputGivesTfliteMicrosOutputs) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto prelu = [](const char* name, int n, std::vector<int> a, std::uint64_t seed) {
        return Chain{name, {f32({n}), constant(std::move(a), seed), f32({n})}, {{"PRELU", {0, 1}, {2}}}, {2}};
    };
    Chain reshaped{"prelu_of_a_reshaped_vector",
                   {f32({1, 1, 1, 6}), int8_models::i32_constant({1}, {6}), f32({6}), constant({6}, 33), f32({6})},
                   {{"RESHAPE", {0, 1}, {2}}, {"PRELU", {2, 3}, {4}}},
                   {4}};
    expect_tflite_micro_outputs({prelu("prelu_vector_slope_per_element", 7, {7}, 31), prelu("prelu_vector_one_slope", 4, {1}, 32),
                                 reshaped},
                                "float_prelu_rank_one");
}

// A MEAN and a SUM of a scalar (a REDUCE_MIN of a vector of one element gives it): TFLite leaves the
// axes of a scalar unused and reduces its one element. Was called an invalid model.
TEST(FloatOperatorChains, ReductionsOfAScalarGiveTfliteMicrosOutputs) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const std::string reducer = R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": false})";
    const auto of_scalar = [&](const char* name, const char* code, int axis) {
        return Chain{name,
                     {f32({1}), int8_models::i32_constant({1}, {0}), f32({}), int8_models::i32_constant({1}, {axis}), f32({})},
                     {{"REDUCE_MIN", {0, 1}, {2}, reducer}, {code, {2, 3}, {4}, reducer}},
                     {4}};
    };
    expect_tflite_micro_outputs({of_scalar("mean_of_a_scalar", "MEAN", -1), of_scalar("sum_of_a_scalar", "SUM", 0)},
                                "float_reductions_of_a_scalar");
}

// Scalar graph inputs (rank 0), which TFLite runs as one element: beside a scalar constant, a
// constant matrix and a second input, through element-wise operators and a reshape. Each was
// refused as an invalid model ("Empty tensor shape").
TEST(FloatOperatorChains, ScalarGraphInputsGiveTfliteMicrosOutputs) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const Operand scalar = f32({});
    expect_tflite_micro_outputs(
        {Chain{"scalar_plus_a_scalar_constant", {scalar, constant({}, 60), scalar}, {{"ADD", {0, 1}, {2}}}, {2}},
         Chain{"scalar_times_a_matrix", {scalar, constant({2, 3}, 61), f32({2, 3})}, {{"MUL", {0, 1}, {2}}}, {2}},
         Chain{"scalar_plus_a_row_input", {scalar, f32({1, 4}), f32({1, 4})}, {{"ADD", {0, 1}, {2}}}, {2}},
         Chain{"maximum_of_two_scalars", {scalar, scalar, scalar}, {{"MAXIMUM", {0, 1}, {2}}}, {2}},
         Chain{"logistic_and_relu_of_a_scalar", {scalar, scalar, scalar}, {{"LOGISTIC", {0}, {1}}, {"RELU", {0}, {2}}}, {1, 2}},
         Chain{"scalar_reshaped", {scalar, int8_models::i32_constant({2}, {1, 1}), f32({1, 1})}, {{"RESHAPE", {0, 1}, {2}}}, {2}},
         // A fully connected product of a scalar: one row of one (an internal error before).
         Chain{"fully_connected_of_a_scalar", {scalar, constant({3, 1}, 62), constant({3}, 63), f32({1, 3})},
               {{"FULLY_CONNECTED", {0, 1, 2}, {3}, fully_connected(false, "NONE")}}, {3}}},
        "float_scalar_graph_inputs");
}

// Tensors with no shape vector at all (the schema makes it optional; a model edited through the
// flatbuffer object API writes none for a scalar): TFLite Micro reads each as a scalar. A graph
// input, a constant and outputs of a reduction and an addition; were refused ("Empty tensor shape").
TEST(FloatOperatorChains, TensorsWithoutAShapeVectorAreScalars) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto shapeless = [](Operand o) {
        o.shape_field = false;
        return o;
    };
    const Operand scalar = shapeless(f32({}));
    const std::string reducer = R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": false})";
    expect_tflite_micro_outputs(
        {Chain{"shapeless_input_times_a_matrix", {scalar, constant({2, 3}, 70), f32({2, 3})}, {{"MUL", {0, 1}, {2}}}, {2}},
         Chain{"shapeless_input_plus_a_shapeless_constant", {scalar, shapeless(constant({}, 71)), scalar},
               {{"ADD", {0, 1}, {2}}}, {2}},
         Chain{"row_plus_a_shapeless_constant", {f32({1, 5}), shapeless(constant({}, 72)), f32({1, 5})},
               {{"SUB", {0, 1}, {2}}}, {2}},
         Chain{"sum_of_a_vector_into_a_shapeless_output", {f32({6}), int8_models::i32_constant({1}, {0}), scalar},
               {{"SUM", {0, 1}, {2}, reducer}}, {2}},
         Chain{"fully_connected_of_a_shapeless_input", {scalar, constant({2, 1}, 73), f32({1, 2})},
               {{"FULLY_CONNECTED", {0, 1, -1}, {2}, fully_connected(false, "RELU")}}, {2}}},
        "float_shapeless_tensors");
}

// A RESHAPE whose shape operand is a constant whose buffer holds nothing (TFLite Micro sizes the
// output by its stored shape and never reads the operand): the operand of one size, of none (a
// scalar, as TFLite reads it), beside new_shape, and a lone input with the legacy new_shape [0] of
// a scalar. Each was refused (the operand "no earlier operator writes", or "a size below 1").
// Then new_shape against the stored output shape.
TEST(FloatOperatorChains, ReshapesOfAShapeOperandWithoutDataGiveTfliteMicrosOutputs) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto no_data = [](std::vector<int> shape) {
        Operand o{std::move(shape), "INT32"};
        o.empty_buffer = true;
        return o;
    };
    const auto new_shape = [](const char* v) {
        return std::string(R"("builtin_options_type": "ReshapeOptions", "builtin_options": {"new_shape": )") + v + "}";
    };
    const std::string softmax = R"("builtin_options_type": "SoftmaxOptions", "builtin_options": {"beta": 1.0})";
    expect_tflite_micro_outputs(
        {Chain{"reshape_by_its_output_shape", {f32({1, 2, 6}), no_data({2}), f32({4, 3}), f32({4, 3})},
               {{"RESHAPE", {0, 1}, {2}}, {"SOFTMAX", {2}, {3}, softmax}}, {3}},
         Chain{"reshape_by_new_shape", {f32({1, 2, 6}), no_data({3}), f32({1, 3, 4}), f32({1, 3, 4})},
               {{"RESHAPE", {0, 1}, {2}, new_shape("[1, 3, 4]")}, {"SOFTMAX", {2}, {3}, softmax}}, {3}},
         Chain{"reshape_to_a_scalar_by_an_empty_shape", {f32({1, 1}), no_data({0}), f32({}), constant({2, 2}, 73), f32({2, 2})},
               {{"RESHAPE", {0, 1}, {2}}, {"MUL", {2, 3}, {4}}}, {4}},
         Chain{"reshape_of_one_input_to_a_legacy_scalar", {f32({1, 1, 1}), f32({}), constant({3}, 74), f32({3})},
               {{"RESHAPE", {0}, {1}, new_shape("[0]")}, {"ADD", {1, 2}, {3}}}, {3}},
         // A new_shape that disagrees with the stored output (the same elements): TFLite Micro
         // takes the output's shape, whose last axis the Softmax then runs over. The compiler took
         // new_shape and gave a softmax over rows of 3.
         Chain{"reshape_by_its_output_shape_over_new_shape", {f32({1, 12}), f32({1, 3, 4}), f32({1, 3, 4})},
               {{"RESHAPE", {0}, {1}, new_shape("[1, 4, 3]")}, {"SOFTMAX", {1}, {2}, softmax}}, {2}},
         Chain{"reshape_by_its_output_shape_over_new_shape_beside_an_operand_without_data",
               {f32({1, 2, 6}), no_data({3}), f32({1, 3, 4}), f32({1, 3, 4})},
               {{"RESHAPE", {0, 1}, {2}, new_shape("[1, -1, 3]")}, {"SOFTMAX", {2}, {3}, softmax}}, {3}}},
        "float_reshape_shape_without_data");
}

// A RESHAPE whose constant shape operand holds the input's elements in other axes than its stored
// output: TFLite Micro writes the output by its stored shape and never reads the operand, so the
// Softmax behind runs over the stored last axis. The compiler took the operand (rows of 3, of 6).
TEST(FloatOperatorChains, ReshapesByAnOperandOtherThanTheirOutputGiveTfliteMicrosOutputs) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto i32 = int8_models::i32_constant;
    const std::string softmax = R"("builtin_options_type": "SoftmaxOptions", "builtin_options": {"beta": 1.0})";
    expect_tflite_micro_outputs(
        {Chain{"reshape_by_its_output_shape_over_the_operand", {f32({1, 12}), i32({3}, {1, 4, 3}), f32({1, 3, 4}), f32({1, 3, 4})},
               {{"RESHAPE", {0, 1}, {2}}, {"SOFTMAX", {2}, {3}, softmax}}, {3}},
         // An operand of another rank, with -1.
         Chain{"reshape_by_its_output_shape_over_an_operand_of_another_rank",
               {f32({1, 2, 6}), i32({2}, {-1, 6}), f32({1, 4, 3}), f32({1, 4, 3})},
               {{"RESHAPE", {0, 1}, {2}}, {"SOFTMAX", {2}, {3}, softmax}}, {3}},
         // Where the two agree once -1 is resolved, the operand's reshape as before.
         Chain{"reshape_by_an_operand_agreeing_with_its_output", {f32({1, 12}), i32({3}, {1, -1, 4}), f32({1, 3, 4}), f32({1, 3, 4})},
               {{"RESHAPE", {0, 1}, {2}}, {"SOFTMAX", {2}, {3}, softmax}}, {3}}},
        "float_reshape_operand_other_than_output");
}

// A stored tensor that holds no elements (a size of zero, no data) has no place in the generated
// code; a float32 SUM of it reads none and gives zeros, as TFLite Micro does: over the empty axis,
// keeping it, and over all axes, each into an operator behind. Were refused as tensors nothing
// writes.
Operand stored_empty(std::vector<int> shape, const char* type = "FLOAT32") {
    Operand o{std::move(shape), type};
    if (o.type == "INT8") o.scale = 0.05, o.zero_point = 3;
    o.empty_buffer = true;
    return o;
}

const std::string kSumOptions = R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": false})";

TEST(FloatOperatorChains, SumsOfAStoredEmptyTensorGiveTfliteMicrosOutputs) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto i32 = int8_models::i32_constant;
    const std::string keep = R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": true})";
    expect_tflite_micro_outputs(
        {Chain{"sum_over_the_empty_axis_plus_an_input",
               {f32({1, 4}), stored_empty({1, 0, 4}), i32({1}, {1}), f32({1, 4}), f32({1, 4})},
               {{"SUM", {1, 2}, {3}, kSumOptions}, {"ADD", {0, 3}, {4}}}, {4}},
         Chain{"sum_keeping_the_empty_axis_times_an_input",
               {f32({1, 1, 3}), stored_empty({1, 0, 3}), i32({1}, {-2}), f32({1, 1, 3}), f32({1, 1, 3})},
               {{"SUM", {1, 2}, {3}, keep}, {"MUL", {0, 3}, {4}}}, {4}},
         Chain{"sum_over_all_axes_minus_an_input",
               {f32({2, 5}), stored_empty({2, 0}), i32({2}, {0, 1}), f32({}), f32({2, 5})},
               {{"SUM", {1, 2}, {3}, kSumOptions}, {"SUB", {0, 3}, {4}}}, {4}}},
        "float_sums_of_a_stored_empty_tensor");
}

// The reductions of no elements TFLite Micro gives no defined output for are refused by name: it
// fails on a float32 MEAN, leaves an integer SUM's or MEAN's output unwritten, and calls a tensor an
// operator writes of no elements a dynamic tensor. A graph input of no elements, which it runs, has
// no place in the generated code. Each was refused as an invalid model, naming a tensor nothing
// writes, an empty shape or no shape.
TEST(FloatOperatorChains, ReductionsOfNoElementsWithoutAnOutputOfTfliteMicroAreRefusedByName) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const fs::path work = fresh_scratch("float_reductions_of_no_elements_refused");
    const auto i32 = int8_models::i32_constant;
    const Operand q_out = int8_models::q8({1, 4}, 0.05, 3);
    const std::string holds = "holds no elements; an empty tensor has no place in the generated code";
    struct Row {
        Chain chain;
        std::string said;
    };
    const std::vector<Row> rows = {
        {Chain{"mean_of_a_stored_empty_tensor", {f32({1, 4}), stored_empty({1, 0, 4}), i32({1}, {1}), f32({1, 4}), f32({1, 4})},
               {{"MEAN", {1, 2}, {3}, kSumOptions}, {"ADD", {0, 3}, {4}}}, {4}},
         "NOT IMPLEMENTED: Operator 0 (MEAN): its input 't1' of shape (1, 0, 4) " + holds +
             " (TFLite Micro fails on a float32 MEAN of no elements)"},
        {Chain{"int8_sum_of_a_stored_empty_tensor",
               {q_out, stored_empty({1, 0, 4}, "INT8"), i32({1}, {1}), q_out, q_out},
               {{"SUM", {1, 2}, {3}, kSumOptions}, {"ADD", {0, 3}, {4}}}, {4}},
         "NOT IMPLEMENTED: Operator 0 (SUM): its input 't1' of shape (1, 0, 4) " + holds +
             " (TFLite Micro leaves the output of an integer SUM of no elements unwritten)"},
        {Chain{"sum_into_an_output_of_no_elements", {f32({1, 4}), stored_empty({1, 0, 4}), i32({1}, {2}), f32({1, 0})},
               {{"SUM", {1, 2}, {3}, kSumOptions}}, {3}},
         "NOT IMPLEMENTED: Operator 0 (SUM): its input 't1' of shape (1, 0, 4) " + holds +
             " (a float32 SUM of it is built, as zeros, only into an output of the reduction's shape that holds elements)"},
        {Chain{"sum_of_a_slice_of_no_elements",
               {f32({1, 4, 4}), i32({3}, {0, 2, 0}), i32({3}, {1, 0, 4}), f32({1, 0, 4}), i32({1}, {1}), f32({1, 4})},
               {{"SLICE", {0, 1, 2}, {3}}, {"SUM", {3, 4}, {5}, kSumOptions}}, {5}},
         "NOT IMPLEMENTED: Operator 1 (SUM): its input 't3' of shape (1, 0, 4) " + holds},
        {Chain{"sum_of_an_input_of_no_elements", {f32({1, 0, 4}), i32({1}, {1}), f32({1, 4})},
               {{"SUM", {0, 1}, {2}, kSumOptions}}, {2}},
         "NOT IMPLEMENTED: Tensor 't0' of shape (1, 0, 4) " + holds},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.chain.name);
        const fs::path model = work / (r.chain.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(tflite_chains::chain_json(r.chain)));
        expect_generate_refuses(work, model, work / (r.chain.name + "_out"), r.said);
    }
    // TFLite Micro's own run of the MEAN stops (a crash of its kernel), and of the slice of no
    // elements it refuses.
    for (std::size_t k : {std::size_t(0), std::size_t(3)}) {
        const fs::path model = work / (rows[k].chain.name + ".tflite"), input = work / (rows[k].chain.name + ".in0.bin");
        corvane::testing_support::write_bytes(input, float_bytes(int8_models::elements(rows[k].chain.tensors[0].shape), 7));
        const auto run = corvane::testing_support::run_program(kRunner.string(), {model.string(), "--inputs", input.string()});
        EXPECT_TRUE(run.signal != 0 || run.status != 0) << rows[k].chain.name << ": " << run.out;
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// A SLICE cutting a window out of a tensor of one axis (the batch, made a data axis by the
// batch-of-one rewrite), alone and into an addition of a constant vector. Refused before.
TEST(FloatOperatorChains, WindowsOfAVectorGiveTfliteMicrosOutputs) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto i32 = int8_models::i32_constant;
    Chain alone{"vector_window", {f32({30}), i32({1}, {4}), i32({1}, {9}), f32({9})}, {{"SLICE", {0, 1, 2}, {3}}}, {3}};
    Chain added{"vector_window_plus_constant",
                {f32({30}), i32({1}, {20}), i32({1}, {-1}), f32({10}), constant({10}, 40), f32({10})},
                {{"SLICE", {0, 1, 2}, {3}}, {"ADD", {3, 4}, {5}}},
                {5}};
    expect_tflite_micro_outputs({alone, added}, "float_windows_of_a_vector");
}

// A batch product whose output, a model output, the model transposes back ([0, 2, 1]): the product lays
// its rows on the buffer's width where the model's (B, H, CH) names a height, and the layout transpose put
// back for the output swapped the height (of one) with the channels (the run stopped at its first layer
// check, status 7). x . x^T and a product of two inputs, square and not; also read by another layer.
TEST(FloatOperatorChains, TransposedBatchProductOutputsGiveTfliteMicrosOutputs) {
    if (const std::string why = missing_tools(); !why.empty()) GTEST_SKIP() << why;
    const auto options = [](bool adj_y) {
        return std::string(R"("builtin_options_type": "BatchMatMulOptions", "builtin_options": {"adj_x": false, "adj_y": )") +
               (adj_y ? "true" : "false") + "}";
    };
    const auto perm = int8_models::i32_constant({3}, {0, 2, 1});
    Chain self{"self_product_transposed",
               {f32({1, 6, 3}), f32({1, 6, 6}), perm, f32({1, 6, 6})},
               {{"BATCH_MATMUL", {0, 0}, {1}, options(true)}, {"TRANSPOSE", {1, 2}, {3}}},
               {3}};
    Chain two{"product_transposed",
              {f32({1, 4, 3}), f32({1, 3, 7}), f32({1, 4, 7}), perm, f32({1, 7, 4})},
              {{"BATCH_MATMUL", {0, 1}, {2}, options(false)}, {"TRANSPOSE", {2, 3}, {4}}},
              {4}};
    Chain read{"product_transposed_and_read",
               {f32({1, 5, 2}), f32({1, 5, 5}), perm, f32({1, 5, 5}), f32({1, 5, 5})},
               {{"BATCH_MATMUL", {0, 0}, {1}, options(true)}, {"TRANSPOSE", {1, 2}, {3}}, {"RELU", {1}, {4}}},
               {3, 4}};
    expect_tflite_micro_outputs({self, two, read}, "float_transposed_batch_products");
}

}  // namespace unity_test_e2e_float_operator_chains
