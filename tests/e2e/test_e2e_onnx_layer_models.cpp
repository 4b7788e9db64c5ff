// Small hand-made ONNX models of element-wise, activation, concatenation, reshape and
// matrix-product nodes (tests/fixtures/onnx/act, written by make_models.py there) through
// `validate --mode host`: the generated C's outputs against ONNX Runtime's, run here on the
// inputs validate used; and the nodes the import refuses, by name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <onnx/onnx_pb.h>

#include "core/exceptions.hpp"
#include "e2e/cached_onnx_runs.hpp"
#include "e2e/onnx_model_runs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/npy.hpp"
#include "utilities/reference_runners.hpp"

namespace unity_test_e2e_onnx_layer_models {

namespace {

namespace fs = std::filesystem;
using corvane::NdArray;
using corvane::NdShape;
using namespace corvane::testing_support::onnx_runs;

const fs::path kModels = fs::path(CORVANE_FIXTURES_DIR) / "onnx" / "act";

// Random inputs in [lo, hi]; by default on both sides of 0, so that the negative branch of
// every activation runs and the clip's bounds cut.
corvane::testing_support::RunResult validate(const fs::path& model, const fs::path& work, double lo = -3,
                                             double hi = 3) {
    return corvane::testing_support::run_program(
        CORVANE_PROGRAM, {"validate", "-m", model.string(), "--target", "pelmoh7", "--mode", "host", "--range",
                          fmt::format("{}", lo), fmt::format("{}", hi), "-o", (work / "o").string(), "-w",
                          (work / "w").string()},
        work.string());
}

std::vector<std::string> graph_inputs(const fs::path& model) {
    std::ifstream in(model, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    onnx::ModelProto proto;
    if (!proto.ParseFromString(bytes)) throw std::runtime_error("cannot parse " + model.string());
    std::vector<std::string> names;
    for (const auto& i : proto.graph().input()) {
        bool initialiser = false;
        for (const auto& t : proto.graph().initializer()) initialiser = initialiser || t.name() == i.name();
        if (!initialiser) names.push_back(i.name());
    }
    return names;
}

struct ModelCase {
    std::string model;
    NdShape input;  // of each input, one sample
    NdShape output;
    double lo = -3, hi = 3;
};

// Validates each model and compares the generated code's outputs with ONNX Runtime's on the
// inputs validate drew (rtol 1e-3, atol 1e-7).
void expect_matches_onnx_runtime(const std::vector<ModelCase>& cases) {
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(c.model);
        const fs::path model = kModels / (c.model + ".onnx");
        ASSERT_TRUE(fs::exists(model)) << model;
        TempDir work("onnx_layer_" + c.model);
        const auto run = validate(model, work.path, c.lo, c.hi);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("ONNX reference: ONNX Runtime"), std::string::npos) << run.out;

        const corvane::NpzMembers z = corvane::load_npz(work.path / "o" / "network_val_io.npz");
        std::map<std::string, const NdArray*> m;
        for (const auto& [k, a] : z) m[k] = &a;
        ASSERT_TRUE(m.count("m_inputs_1") && m.count("c_outputs_1"));
        const std::vector<std::string> names = graph_inputs(model);
        const std::int64_t samples = m["m_inputs_1"]->dim(0);
        ASSERT_GE(samples, 1);
        const std::vector<double> first_input = m["m_inputs_1"]->to_doubles();
        if (c.lo < -1) {
            EXPECT_LT(*std::min_element(first_input.begin(), first_input.end()), -1.0) << "no input below -1";
        }
        double worst = 0.0;
        for (std::int64_t s = 0; s < samples; ++s) {
            corvane::NamedArrays inputs;
            for (std::size_t i = 0; i < names.size(); ++i) {
                const std::string key = "m_inputs_" + std::to_string(i + 1);
                ASSERT_TRUE(m.count(key)) << key;
                // The second input of add_mul_broadcast is [1, 1, 4].
                NdShape shape = c.input;
                if (i > 0) shape = NdShape{1, 1, c.input.back()};
                // validate's archive holds the model's own layout, channel first ones too.
                inputs.emplace_back(names[i], sample(*m[key], s, shape));
            }
            const corvane::NamedArrays want = corvane::testing_support::cached_onnx_run(model, inputs);
            ASSERT_EQ(want.size(), 1u);
            const NdArray got = sample(*m["c_outputs_1"], s, c.output);
            ASSERT_EQ(got.size(), want[0].second.size());
            for (std::int64_t k = 0; k < got.size(); ++k) {
                const double w = want[0].second.get(k), g = got.get(k);
                EXPECT_LE(std::fabs(g - w), 1e-3 * std::fabs(w) + 1e-7)
                    << "sample " << s << " element " << k << ": generated " << g << ", ONNX Runtime " << w;
                if (w != 0.0) worst = std::max(worst, std::fabs(g - w) / std::fabs(w));
            }
        }
        std::cout << c.model << ": " << samples << " samples, worst relative error against ONNX Runtime " << worst
                  << "\n";
    }
}

// Element-wise, activation, concatenation, reshape and matrix-product nodes.
std::vector<ModelCase> node_cases() {
    return {
        {"clip_opset10", {1, 8}, {1, 8}},
        {"clip_opset13", {1, 8}, {1, 8}},
        // The left-out lower bound stays open; the upper bound keeps its place.
        {"clip_opset13_max_only", {1, 8}, {1, 8}},
        // A bound constant that a node behind the Clip reads too (kept for it as a placeholder).
        {"clip_bound_shared_div", {2, 8}, {2, 8}, -5, 5},
        {"clip_bound_shared_add", {2, 8}, {2, 8}},
        // Without the opset-13 default (the last axis) the softmax would run over axis 1.
        {"softmax_opset11_rank4", {1, 1, 1, 6}, {1, 1, 1, 6}},
        {"softmax_opset13_rank4", {1, 2, 3, 5}, {1, 2, 3, 5}},
        {"squeeze_opset11", {1, 6, 1}, {1, 6}},
        {"squeeze_opset13", {1, 6, 1}, {1, 6}},
        {"reshape_flatten_unsqueeze", {1, 2, 3, 4}, {1, 24}},
        {"gemm_transb_alpha_beta", {1, 6}, {1, 4}},
        {"matmul", {1, 5}, {1, 3}},
        {"add_mul_broadcast", {1, 3, 4}, {1, 3, 4}},
        // A (4), a () and a (3, 4) constant beside a (1, 3, 4) operand.
        {"eltwise_lower_rank_constants", {1, 3, 4}, {1, 3, 4}},
        {"concat_last_axis", {1, 2, 3}, {1, 2, 6}},
        {"leakyrelu", {1, 10}, {1, 10}},
        {"elu", {1, 10}, {1, 10}},
        {"selu", {1, 10}, {1, 10}},
        {"softplus", {1, 10}, {1, 10}},
        // exp overflows float32 above 88: softplus and mish are x there.
        {"softplus_wide", {1, 10}, {1, 10}, -120, 120},
        {"mish_wide", {1, 10}, {1, 10}, -120, 120},
        {"prelu", {1, 4, 3}, {1, 4, 3}},
        // The run-time library lacked the hard swish a convolution's fused activation calls.
        {"conv_hardswish", {1, 1, 6, 6}, {1, 144}},
        // A permutation of the model's three axes over a batch of two the code holds behind a
        // batch of one (torch's batch-first attention) was refused as of the wrong length.
        {"transpose_seq_first_batch2", {2, 10, 16}, {2, 10, 16}},
        // A channel shuffle at a batch of one: folded into one transpose of five axes it held the
        // groups on an axis no generated transpose walks, and every such model was refused.
        {"channel_shuffle_g2_opset11", {1, 3, 6, 5}, {1, 240}, -3, 3},
        {"channel_shuffle_g2_opset13", {1, 3, 6, 5}, {1, 240}, -3, 3},
        {"channel_shuffle_g2_opset17", {1, 3, 6, 5}, {1, 240}, -3, 3},
        {"channel_shuffle_g3_opset11", {1, 3, 6, 5}, {1, 360}, -3, 3},
        {"channel_shuffle_g3_opset13", {1, 3, 6, 5}, {1, 360}, -3, 3},
        {"channel_shuffle_g3_opset17", {1, 3, 6, 5}, {1, 360}, -3, 3},
        {"channel_shuffle_swap_hw", {1, 3, 6, 5}, {1, 360}, -3, 3},
        {"softmax_axis0_batch2", {2, 3, 4, 5}, {2, 3, 4, 5}},
        {"log_softmax_axis0_batch2", {2, 3, 4, 5}, {2, 3, 4, 5}},
    };
}

std::vector<ModelCase> activation_cases() {
    std::vector<ModelCase> cases;
    // One node per activation operator, on inputs inside its domain.
    const std::map<std::string, std::pair<double, double>> domain = {
        {"Acos", {-0.9, 0.9}}, {"Asin", {-0.9, 0.9}}, {"Atanh", {-0.9, 0.9}}, {"Acosh", {1.1, 3}},
        {"Log", {0.1, 3}},     {"Sqrt", {0.1, 3}},    {"Reciprocal", {0.1, 3}}, {"Tan", {-1.2, 1.2}}};
    for (const char* op : {"Abs", "Acos", "Acosh", "Asin", "Asinh", "Atan", "Atanh", "Ceil", "Cos", "Cosh", "Erf",
                           "Exp", "Floor", "HardSigmoid", "LogSoftmax", "Log", "Neg", "Reciprocal", "Relu", "Round",
                           "Sigmoid", "Sign", "Sin", "Sinh", "Softmax", "Softsign", "Sqrt", "Tan", "Tanh",
                           "ThresholdedRelu", "HardSwish", "Gelu", "Gelu_tanh", "Mish"}) {
        const auto d = domain.find(op);
        cases.push_back({std::string("unary_") + op, {1, 10}, {1, 10}, d == domain.end() ? -3.0 : d->second.first,
                         d == domain.end() ? 3.0 : d->second.second});
    }
    // Before opset 13, a softmax over the input flattened from axis 1: C, H and W together.
    cases.push_back({"softmax_opset11_flattened", {1, 3, 4, 5}, {1, 3, 4, 5}});
    return cases;
}

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.model; }

// One test a model, so that ctest spreads them over the cores.
class OnnxLayerModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(OnnxLayerModel, GeneratedCodeMatchesOnnxRuntime) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    expect_matches_onnx_runtime({GetParam()});
}

INSTANTIATE_TEST_SUITE_P(Nodes, OnnxLayerModel, ::testing::ValuesIn(node_cases()),
                         [](const auto& info) { return info.param.model; });
INSTANTIATE_TEST_SUITE_P(Activations, OnnxLayerModel, ::testing::ValuesIn(activation_cases()),
                         [](const auto& info) { return info.param.model; });

TEST(OnnxLayerModels, RefusedNodesAreNamedAndNothingIsWritten) {
    struct Case {
        const char* model;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"reshape_target_input",
         "NOT IMPLEMENTED: Reshape node reshape_by_input: its target shape is not a constant (a graph input)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        TempDir work(std::string("onnx_layer_refused_") + c.model);
        const fs::path model = kModels / (std::string(c.model) + ".onnx");
        const auto run = validate(model, work.path);
        EXPECT_NE(run.status, 0);
        EXPECT_NE((run.out + run.err).find(corvane::testing_support::with_model_file(c.message, model.string())),
                  std::string::npos)
            << run.out << run.err;
        EXPECT_FALSE(fs::exists(work.path / "o" / "network_val_io.npz"));
    }
}

// A batch-1 channel shuffle (Reshape to (1, G, C/G, H, W), Transpose (0, 2, 1, 3, 4), Reshape back)
// is one permutation of the channel-last buffer: each pixel's (G, C/G) channels read as (C/G, G).
// The generated network runs it as the one transpose over (H W, G, C/G), not as a layout move in
// front of and behind each reshape around the transpose (five copies); with the pixel axes
// swapped as well, over (H, W, G, C/G) to (W, H, C/G, G). Their outputs against ONNX Runtime: the
// Nodes rows above.
TEST(OnnxLayerModels, ChannelShuffleRunsAsOneTransposeOfTheBuffer) {
    struct Case {
        std::string model, form;
    };
    std::vector<Case> cases;
    for (const int g : {2, 3})
        for (const int opset : {11, 13, 17})
            cases.push_back({fmt::format("channel_shuffle_g{}_opset{}", g, opset),
                             // 6 x 5 pixels of g groups of 4 channels.
                             fmt::format(".in_dims = AI_SHAPE_INIT(3, 30, {}, 4), .perm = AI_SHAPE_INIT(3, 0, 2, 1)", g)});
    cases.push_back({"channel_shuffle_swap_hw", ".in_dims = AI_SHAPE_INIT(4, 6, 5, 3, 4), .perm = AI_SHAPE_INIT(4, 1, 0, 3, 2)"});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.model);
        TempDir work("onnx_layer_one_shuffle_" + k.model);
        const auto run = validate(kModels / (k.model + ".onnx"), work.path);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        std::ifstream in(work.path / "o" / "network.c");
        const std::string c{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::size_t transposes = 0;
        for (std::size_t at = c.find(".type = transpose_type"); at != std::string::npos;
             at = c.find(".type = transpose_type", at + 1))
            ++transposes;
        // The chain's transpose and the layout move in front of the closing Flatten.
        EXPECT_EQ(transposes, 2u) << c;
        EXPECT_EQ(c.find("reshape_1_model_order"), std::string::npos);
        EXPECT_EQ(c.find("reshape_3_code_order"), std::string::npos);
        EXPECT_NE(c.find(k.form), std::string::npos) << c;
    }
}

// A softmax along the samples (axis 0 of a batch of two) runs through the lite call, which carries
// its geometry; the layer record is what a debugger or the generic forward reads, and it named D,
// an axis no softmax kernel knows (the generic forward stops with bad parameters on it), where
// the axis is the tensors' whole n: the batch axis.
TEST(OnnxLayerModels, SoftmaxAlongTheSamplesRecordsTheBatchAxis) {
    for (const char* model : {"softmax_axis0_batch2", "log_softmax_axis0_batch2"}) {
        SCOPED_TRACE(model);
        TempDir work(std::string("onnx_layer_softmax_batch_") + model);
        const auto run = validate(kModels / (std::string(model) + ".onnx"), work.path);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        std::ifstream in(work.path / "o" / "network.c");
        const std::string c{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_NE(c.find(".axis = 6\n"), std::string::npos) << c;  // AI_AXIS_BATCH
        EXPECT_EQ(c.find(".axis = 4"), std::string::npos) << c;
    }
}

// Names are the model's own text: quotes, backslashes, a comment's end, line breaks and non-ASCII
// letters in tensor and node names, names that differ only in such characters, and node names
// whose C symbols the run-time headers declare (the type ai_layer for a node "ai", the kernel
// forward_lite_conv2d_sssa8_ch for a node "conv2d_sssa8_ch"). The generated C compiles as strict
// C99, and nothing is written outside the output and workspace folders.
TEST(OnnxLayerModels, AnyNamesGiveGeneratedCodeThatCompiles) {
    TempDir work("onnx_layer_hostile_names");
    onnx::ModelProto model;
    model.set_ir_version(8);
    model.add_opset_import()->set_version(13);
    model.set_producer_name("p \"*/\" \\\n");
    onnx::GraphProto* g = model.mutable_graph();
    g->set_name("graph \"g\" */ \\\n");
    const std::string in = "in \"q\" \\ */ x\n y \xc3\xa9 ?\?/", w = "W */ \"w\" \\n\n",
                      out = "out\r\n#include <x>\t\xc3\xbc */";
    auto value = [](onnx::ValueInfoProto* v, const std::string& name) {
        v->set_name(name);
        auto* t = v->mutable_type()->mutable_tensor_type();
        t->set_elem_type(onnx::TensorProto::FLOAT);
        t->mutable_shape()->add_dim()->set_dim_value(1);
        t->mutable_shape()->add_dim()->set_dim_value(4);
    };
    value(g->add_input(), in);
    value(g->add_output(), out);
    onnx::TensorProto* weights = g->add_initializer();
    weights->set_name(w);
    weights->set_data_type(onnx::TensorProto::FLOAT);
    weights->add_dims(4);
    weights->add_dims(4);
    for (int i = 0; i < 16; ++i) weights->add_float_data(0.25f * static_cast<float>(i % 5) - 0.5f);
    auto node = [&](const char* type, const std::string& name, std::vector<std::string> ins, const std::string& o) {
        onnx::NodeProto* n = g->add_node();
        n->set_op_type(type);
        n->set_name(name);
        for (const auto& i : ins) n->add_input(i);
        n->add_output(o);
    };
    node("MatMul", "ai", {in, w}, "a-b");
    node("Relu", "conv2d_sssa8_ch", {"a-b"}, "a_b");
    node("Sigmoid", "ai_layer", {"a_b"}, "a.b");
    node("Add", "forward_scale", {"a.b", "a-b"}, "\xc3\xa9");
    node("Tanh", "node \"1\" */ \\ \n \xc3\xa9", {"\xc3\xa9"}, out);
    const fs::path path = work.path / "names.onnx";
    {
        std::ofstream f(path, std::ios::binary);
        ASSERT_TRUE(model.SerializeToOstream(&f));
    }
    const auto generated = run("generate", path, work.path);
    ASSERT_EQ(generated.status, 0) << generated.out << generated.err;
    EXPECT_EQ(strict_c99_builds(work.path / "o"), "");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(work.path)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"names.onnx", "o", "w"}));
}

// The float functions on the host and on the emulated Cortex-M4, on the same inputs: every output's
// bytes agree (the board's C library gave other last bits than the host's: the softplus, log and
// erf of the first model, the tan, asin, sinh and others of the second), and validate holds each
// run against ONNX Runtime.
TEST(OnnxLayerModels, FloatFunctionsGiveTheSameBitsOnTheBoardAsOnTheHost) {
    if (runner_missing()) GTEST_SKIP() << "no onnx_runner.js";
    if (corvane::testing_support::run_program("/bin/sh", {"-c", "command -v arm-none-eabi-gcc && command -v qemu-system-arm"})
            .status != 0)
        GTEST_SKIP() << "no cross compiler or emulator";
    struct Model {
        const char* name;  // Softplus, Log, Erf, Elu, Pow, LogSoftmax, Sin, Cos; Tan .. Atanh; Gelu (tanh), Mish, log-sum-exp
        int outputs;
    };
    for (const Model& m : {Model{"float_functions_board", 8}, Model{"trig_hyperbolic_board", 9}, Model{"exp_tanh_board", 3}}) {
        SCOPED_TRACE(m.name);
        TempDir work(std::string("onnx_layer_") + m.name);
        std::vector<float> x(64);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.05f + 0.09375f * float(i);  // 0.05 .. 5.96
        corvane::save_npy(work.path / "x.npy", NdArray::from_values<float>(x, {1, 64}));
        std::map<std::string, corvane::NpzMembers> runs;
        for (const auto& [mode, target] : {std::pair<std::string, std::string>{"host", "pelmoh7"}, {"target", "pelmof4"}}) {
            const auto run = corvane::testing_support::run_program(
                CORVANE_PROGRAM,
                {"validate", "-m", (kModels / (std::string(m.name) + ".onnx")).string(), "--target", target, "--mode", mode,
                 "--valinput", (work.path / "x.npy").string(), "-o", (work.path / mode / "o").string(), "-w",
                 (work.path / mode / "w").string()},
                work.path.string());
            ASSERT_EQ(run.status, 0) << mode << run.out << run.err;
            runs[mode] = corvane::load_npz(work.path / mode / "o" / "network_val_io.npz");
        }
        std::map<std::string, std::string> board;
        for (const auto& [name, a] : runs["target"]) board[name] = corvane::npy_to_bytes(a);
        int outputs = 0;
        for (const auto& [name, a] : runs["host"]) {
            if (name.rfind("c_outputs_", 0) != 0) continue;
            ++outputs;
            ASSERT_TRUE(board.contains(name)) << name;
            // Count the differing 4-byte values: a dump of thousands of floats says less.
            const std::string host = corvane::npy_to_bytes(a);
            const std::string& target = board[name];
            ASSERT_EQ(host.size(), target.size()) << name;
            ASSERT_TRUE(host.size() >= 10 && host[6] == 1) << name << ": not a version 1 .npy";
            const std::size_t data = 10 + std::size_t(uint8_t(host[8])) + 256 * std::size_t(uint8_t(host[9]));
            ASSERT_EQ(host.compare(0, data, target, 0, data), 0) << name << ": the headers differ";
            std::size_t differ = 0;
            for (std::size_t i = data; i + 4 <= host.size(); i += 4) differ += host.compare(i, 4, target, i, 4) != 0;
            EXPECT_EQ(differ, 0u) << name << ": " << differ << " of " << (host.size() - data) / 4 << " values differ";
        }
        EXPECT_EQ(outputs, m.outputs);
    }
}
}  // namespace
}  // namespace unity_test_e2e_onnx_layer_models
