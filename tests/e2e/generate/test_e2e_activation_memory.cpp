// Activation RAM of shared models: the analyze report's "activations (rw)" printed beside INDEX.md's
// live-activation lower bound (TFLite's own graph, no buffer sharing), and never above it; and the outputs of small graphs where a layer's
// input is read again after the layer, so that its output must not take the input's buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "e2e/generate/model_bytes.hpp"
#include "e2e/generate/model_reports.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using e2e_reports::index_files;
using e2e_reports::index_row;
using e2e_reports::live_lower_bound;
using e2e_reports::overlapping_live_buffers;
using e2e_reports::report_bytes;
using e2e_reports::slurp;
using corvane::testing_support::run_program;
using corvane::testing_support::TempDir;

namespace {

const fs::path kModels = fs::path(CORVANE_SHARED_MODELS);

struct BoundCase {
    std::string model;  // under tflite/
    bool padded_int8;   // SAME-padded int8 convolutions: no explicit Pad copy may be planned either
};
// Names the case in the test listing (otherwise "40-byte object").
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.model; }

// Float models whose activations follow their convolutions, the int8 models with SAME-padded
// convolutions (deep regular ones and 3x3 depthwise ones), and the float and int8 LSTM models. Their outputs are compared with the
// reference data by the proof and generate tests. ActivationPlacement leaves them to these tests,
// which make its checks too, so that no model is analysed twice.
const BoundCase kBoundCases[] = {BoundCase{"tflite-micro/magic_wand.tflite", false},
                                 BoundCase{"tinymaix/cifar10_f.tflite", false},
                                 BoundCase{"tinymaix/mnist_resnet_f.tflite", false},
                                 BoundCase{"tinymaix/mnist_dw_f.tflite", false},
                                 BoundCase{"tinymaix/vww96_f.tflite", false},
                                 BoundCase{"tinymaix/mnist_valid_f.tflite", false},
                                 BoundCase{"tinymaix/cifar10_q.tflite", true},
                                 BoundCase{"tinymaix/vww96_q.tflite", true},
                                 BoundCase{"tinymaix/mnist_resnet_q.tflite", true},
                                 // The LSTM's scratch is its cell and hidden state (the bound's
                                 // state tensors): no buffer of gates.
                                 BoundCase{"tflite-micro/trained_lstm.tflite", false},
                                 BoundCase{"tflite-micro/trained_lstm_int8.tflite", false}};

class ActivationBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(ActivationBound, ActivationsAreAtMostTheLiveBytesLowerBound) {
    const fs::path model = kModels / "tflite" / GetParam().model;
    if (!fs::exists(model)) GTEST_SKIP() << "shared model absent: " << model;
    const auto row = index_row(kModels / "INDEX.md", "tflite/" + GetParam().model);
    const auto cell = row.find("live-activation lower bound (bytes)");
    ASSERT_TRUE(cell != row.end() && !cell->second.empty()) << "no INDEX.md bound for " << GetParam().model;
    const long long bound = std::stoll(cell->second);

    TempDir work;
    const auto an = run_program(CORVANE_PROGRAM, {"analyze", "-m", model.string(), "--target", "pelmoh7"},
                                work.path().string());
    ASSERT_EQ(an.status, 0) << an.out << an.err;
    const fs::path out = work.path() / "corvane_output";
    const std::string report = slurp(out / "network_analyze_report.txt");
    if (GetParam().padded_int8) {
        EXPECT_EQ(report.find("_pad_before"), std::string::npos) << report;
        EXPECT_EQ(slurp(out / "network_c_info.json").find("_pad_before"), std::string::npos);
    }
    const long long activations = report_bytes(report, "activations \\(rw\\)");
    ASSERT_GT(activations, 0) << report;
    const auto info = nlohmann::json::parse(slurp(out / "network_c_info.json"));
    // ActivationPlacement's checks on this model: no two buffers alive together share bytes.
    EXPECT_EQ(overlapping_live_buffers(info), std::vector<std::string>{});
    const long long schedule = live_lower_bound(info);
    EXPECT_LE(activations, schedule);
    std::cout << "activations " << fs::path(GetParam().model).stem().string() << ": " << activations
              << " B, schedule live bytes " << schedule << " B, INDEX live-activation lower bound " << bound << " B\n";
    EXPECT_LE(activations, bound);
    // The generated schedule's live bytes with every buffer apart (no overlay) are within the
    // bound too: no activation is a layer of its own behind a float convolution, no buffer is
    // planned that no kernel reads (nor a byte past an input: cifar10_q's RGB convolution), and
    // a 1x1 integer convolution whose input columns fit the stack takes no scratch (vww96_q's
    // first one, whose live input and output make the bound alone).
    EXPECT_LE(schedule, bound);
}

INSTANTIATE_TEST_SUITE_P(SharedModels, ActivationBound, ::testing::ValuesIn(kBoundCases),
                         [](const auto& info) { return fs::path(info.param.model).stem().string(); });

// Every shared TFLite model that analyze compiles: no two activation buffers alive together share
// bytes, checked on the deployment info alone, and the activations are at most the generated
// schedule's live bound (disjoint buffers). Printed beside them INDEX.md's bound (TFLite's own
// graph): the figure lies below a bound where outputs overlay their inputs (strided_slice_test4's
// slice writes its (1, 3, 1) output over its input: 48 bytes, where INDEX.md counts the output of
// declared shape [] as one float). First the check itself on a placement
// that breaks the rule (a 1x1 convolution's output over an input the addition reads later).
TEST(ActivationPlacement, NoBuffersAliveTogetherShareBytesInAnySharedModel) {
    const auto broken = nlohmann::json::parse(R"({"memory_pools": [{"name": "ram", "kind": "activations"}],
      "buffers": [{"id": 0, "name": "x", "mem_pool": "ram", "offset": 0, "size_bytes": 8},
                  {"id": 1, "name": "a", "mem_pool": "ram", "offset": 8, "size_bytes": 8},
                  {"id": 2, "name": "b", "mem_pool": "ram", "offset": 8, "size_bytes": 8},
                  {"id": 3, "name": "c", "mem_pool": "ram", "offset": 0, "size_bytes": 8}],
      "graphs": [{"inputs": [0], "outputs": [3], "nodes": [
        {"type": "Nonlinearity", "inputs": [0], "outputs": [1], "scratchs": []},
        {"type": "Conv2D", "inputs": [1], "outputs": [2], "scratchs": []},
        {"type": "Eltwise", "inputs": [2, 1], "outputs": [3], "scratchs": []}]}]})");
    EXPECT_EQ(overlapping_live_buffers(broken), std::vector<std::string>{"a [8, 16) and b [8, 16)"});

    const auto files = index_files(kModels / "INDEX.md", "tflite/");
    if (files.empty()) GTEST_SKIP() << "shared models absent";
    std::size_t compiled = 0;
    TempDir work;
    std::size_t bound_cases = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        if (std::any_of(std::begin(kBoundCases), std::end(kBoundCases),
                        [&](const BoundCase& c) { return "tflite/" + c.model == file; })) {
            ++bound_cases;  // analysed and checked by ActivationBound
            continue;
        }
        std::string folder = file;
        std::replace(folder.begin(), folder.end(), '/', '_');
        const fs::path cwd = work.path() / folder;
        fs::create_directories(cwd);
        const auto an = run_program(CORVANE_PROGRAM, {"analyze", "-m", (kModels / file).string(), "--target", "pelmoh7"},
                                    cwd.string());
        if (an.status != 0) continue;  // an operator without a layer class, or a batch above one
        ++compiled;
        const fs::path out = cwd / "corvane_output";
        const auto info = nlohmann::json::parse(slurp(out / "network_c_info.json"));
        EXPECT_EQ(overlapping_live_buffers(info), std::vector<std::string>{});
        const auto row = index_row(kModels / "INDEX.md", file);
        const auto cell = row.find("live-activation lower bound (bytes)");
        const long long activations = report_bytes(slurp(out / "network_analyze_report.txt"), "activations \\(rw\\)");
        EXPECT_LE(activations, live_lower_bound(info));
        std::cout << "placement " << file << ": activations " << activations
                  << " B, schedule live bound " << live_lower_bound(info) << " B, INDEX bound "
                  << (cell == row.end() || cell->second.empty() ? "?" : cell->second) << "\n";
    }
    std::cout << "placements checked: " << compiled << " of " << files.size() - bound_cases
              << " shared TFLite models (" << bound_cases << " more by ActivationBound)\n";
    // Every bound case is a shared model: none of them slipped out of both tests by a renamed file.
    EXPECT_EQ(bound_cases, std::size(kBoundCases));
    EXPECT_GT(compiled, 0u);
}

// A memory pool file whose one pool is smaller than the model's activation peak (hello_world_int8:
// 32 bytes, INDEX.md's live-activation lower bound) ends the run with E700 and a non-zero exit,
// writing no report; a pool of exactly the peak places the activations in it.
TEST(ActivationPoolLimit, APoolBelowThePeakEndsTheRunWithE700) {
    const fs::path model = kModels / "tflite/tflite-micro/hello_world_int8.tflite";
    if (!fs::exists(model)) GTEST_SKIP() << "shared model absent: " << model;
    const auto row = index_row(kModels / "INDEX.md", "tflite/tflite-micro/hello_world_int8.tflite");
    const auto cell = row.find("live-activation lower bound (bytes)");
    ASSERT_TRUE(cell != row.end() && !cell->second.empty());
    const long long peak = std::stoll(cell->second);
    struct Case {
        long long size;
        bool fits;
    };
    for (const Case c : {Case{peak - 4, false}, Case{peak, true}}) {
        SCOPED_TRACE(c.size);
        TempDir work;
        const fs::path pools = work.path() / "pools.json";
        std::ofstream(pools) << R"({"pools": [{"name": "sram", "size": )" << c.size << R"(, "alignment": 4}]})";
        const auto an = run_program(CORVANE_PROGRAM,
                                    {"analyze", "-m", model.string(), "--target", "pelmoh7", "--target.memory_pool",
                                     pools.string()},
                                    work.path().string());
        const fs::path report = work.path() / "corvane_output" / "network_analyze_report.txt";
        if (!c.fits) {
            EXPECT_EQ(an.status, 255) << an.out << an.err;
            EXPECT_NE(an.out.find("\nE700(UnfeasibleAllocation): " + model.string() + ": no memory pool has room for buffer "),
                      std::string::npos)
                << an.out;
            EXPECT_FALSE(fs::exists(report));
            continue;
        }
        ASSERT_EQ(an.status, 0) << an.out << an.err;
        const std::string text = slurp(report);
        EXPECT_EQ(report_bytes(text, "activations \\(rw\\)"), peak) << text;
        EXPECT_NE(text.find("activations/sram"), std::string::npos) << text;
    }
}

// x -> tanh -> a; b = a + x; c = a * b: the activation's and the addition's inputs are both read
// again later. And x -> tanh -> a; p = 3x3 max pool of a (stride 1, same size); c = a * p. And a
// 1x1 convolution whose input is read again after it.
TEST(LaterReaders, AnInputReadAgainLaterKeepsItsBuffer) {
    struct Case {
        const char* name;
        const char* codes;      // operator codes
        const char* operators;  // operator list
        // Constant tensors after x, a, b, c (indices 4 on) and their buffers after the empty one.
        std::string constants = "", buffers = "";
    };
    const std::string w = e2e_bytes::float_bytes({0.5f, -1.0f, 2.0f, 0.25f}), bias = e2e_bytes::float_bytes({0.1f, -0.2f});
    const Case cases[] = {
        {"tanh_add_mul",
         R"([{"deprecated_builtin_code": 28, "builtin_code": "TANH"}, {"deprecated_builtin_code": 0, "builtin_code": "ADD"},
             {"deprecated_builtin_code": 18, "builtin_code": "MUL"}])",
         R"([{"opcode_index": 0, "inputs": [0], "outputs": [1]},
             {"opcode_index": 1, "inputs": [1, 0], "outputs": [2], "builtin_options_type": "AddOptions", "builtin_options": {}},
             {"opcode_index": 2, "inputs": [1, 2], "outputs": [3], "builtin_options_type": "MulOptions", "builtin_options": {}}])"},
        {"tanh_pool_mul",
         R"([{"deprecated_builtin_code": 28, "builtin_code": "TANH"}, {"deprecated_builtin_code": 17, "builtin_code": "MAX_POOL_2D"},
             {"deprecated_builtin_code": 18, "builtin_code": "MUL"}])",
         R"([{"opcode_index": 0, "inputs": [0], "outputs": [1]},
             {"opcode_index": 1, "inputs": [1], "outputs": [2], "builtin_options_type": "Pool2DOptions",
              "builtin_options": {"padding": "SAME", "stride_w": 1, "stride_h": 1, "filter_width": 3, "filter_height": 3}},
             {"opcode_index": 2, "inputs": [1, 2], "outputs": [3], "builtin_options_type": "MulOptions", "builtin_options": {}}])"},
        // A 1x1 convolution may write its output over its input; x is read again by the add (the
        // planner keeps a live input apart even where a layer would allow the overlay).
        {"conv_tanh_add",
         R"([{"deprecated_builtin_code": 3, "builtin_code": "CONV_2D"}, {"deprecated_builtin_code": 28, "builtin_code": "TANH"},
             {"deprecated_builtin_code": 0, "builtin_code": "ADD"}])",
         R"([{"opcode_index": 0, "inputs": [0, 4, 5], "outputs": [1], "builtin_options_type": "Conv2DOptions",
              "builtin_options": {"padding": "VALID", "stride_w": 1, "stride_h": 1}},
             {"opcode_index": 1, "inputs": [1], "outputs": [2]},
             {"opcode_index": 2, "inputs": [2, 0], "outputs": [3], "builtin_options_type": "AddOptions", "builtin_options": {}}])",
         R"(, {"name": "w", "shape": [2, 1, 1, 2], "buffer": 1}, {"name": "bias", "shape": [2], "buffer": 2})",
         ", {\"data\": [" + w + "]}, {\"data\": [" + bias + "]}"},
        // x -> tanh -> a; b = 1x1 convolution of a; c = b + a: the convolution's input is an inner
        // buffer the addition reads after it, so the convolution's output must not take it.
        {"tanh_conv_add",
         R"([{"deprecated_builtin_code": 28, "builtin_code": "TANH"}, {"deprecated_builtin_code": 3, "builtin_code": "CONV_2D"},
             {"deprecated_builtin_code": 0, "builtin_code": "ADD"}])",
         R"([{"opcode_index": 0, "inputs": [0], "outputs": [1]},
             {"opcode_index": 1, "inputs": [1, 4, 5], "outputs": [2], "builtin_options_type": "Conv2DOptions",
              "builtin_options": {"padding": "VALID", "stride_w": 1, "stride_h": 1}},
             {"opcode_index": 2, "inputs": [2, 1], "outputs": [3], "builtin_options_type": "AddOptions", "builtin_options": {}}])",
         R"(, {"name": "w", "shape": [2, 1, 1, 2], "buffer": 1}, {"name": "bias", "shape": [2], "buffer": 2})",
         ", {\"data\": [" + w + "]}, {\"data\": [" + bias + "]}"},
    };
    TempDir work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string json = std::string(R"({"version": 3, "operator_codes": )") + c.codes +
                                 R"(, "buffers": [{})" + c.buffers + R"(], "subgraphs": [{"tensors": [{"name": "x", "shape": [1, 4, 4, 2]},
            {"name": "a", "shape": [1, 4, 4, 2]}, {"name": "b", "shape": [1, 4, 4, 2]}, {"name": "c", "shape": [1, 4, 4, 2]})" +
                                 c.constants + R"(], "inputs": [0], "outputs": [3], "operators": )" + c.operators + "}]}";
        const fs::path model = work.path() / (std::string(c.name) + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
        const fs::path cwd = work.path() / c.name;
        fs::create_directories(cwd);
        // The generated C on the host against the reference interpreter, on random inputs.
        const auto val = run_program(CORVANE_PROGRAM, {"validate", "--mode", "host", "-m", model.string(), "--target", "pelmoh7"},
                                     cwd.string());
        // The placement itself: the re-read input keeps bytes of its own while it lives.
        const std::string info = slurp(cwd / "corvane_output" / "network_c_info_valid.json");
        ASSERT_FALSE(info.empty()) << val.out << val.err;
        EXPECT_EQ(overlapping_live_buffers(nlohmann::json::parse(info)), std::vector<std::string>{});
        ASSERT_EQ(val.status, 0) << val.out << val.err;
        EXPECT_NE(val.out.find("\nValidation passed: "), std::string::npos) << val.out;
        EXPECT_EQ(val.out.find("validation error above the expected one"), std::string::npos) << val.out;
    }
}

}  // namespace
