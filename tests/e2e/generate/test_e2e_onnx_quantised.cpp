// Quantised ONNX models made by the fixture script: broken quantisation stops naming the file,
// the node and the reason, with nothing written; a QDQ model (hand-made, and a small CNN that
// torch quantised and ONNX Runtime cleaned) runs its convolutions and products on the integer
// kernels, within one output step of ONNX Runtime run on the QDQ file; a QLinearConv model
// matches an exact integer evaluation; ONNX Runtime's QLinear form of the CNN is refused naming
// the operator it holds that nothing imports.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/cached_onnx_runs.hpp"
#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/onnx_tie_runs.hpp"
#include "e2e/run_program.hpp"
#include "utilities/npy.hpp"

namespace unity_test_e2e_onnx_quantised {

namespace fs = std::filesystem;
using generate_jobs::Shell;
using generate_jobs::validate_on_host;

namespace {

const char* const kPython = "/usr/bin/python3";
const fs::path kScripts = fs::path(CORVANE_FIXTURES_DIR) / "onnx";

struct Made {
    fs::path dir;
    bool torch = false;
    std::string why_not;  // empty when the models were made
    ~Made() {
        std::error_code ignored;
        if (!dir.empty()) fs::remove_all(dir, ignored);
    }
};

// The fixture models, made once for every test here.
const Made& models() {
    static const Made made = [] {
        Made m;
        m.dir = fs::temp_directory_path() / ("corvane_onnx_quantised_" + std::to_string(getpid()));
        fs::remove_all(m.dir);
        if (!fs::exists(kPython) ||
            !corvane::testing_support::python_imports(kPython, "onnx, numpy")) {
            m.why_not = std::string("no ") + kPython + " with onnx and numpy";
            return m;
        }
        const fs::path runner = fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "onnx_runner.js";
        const auto r = corvane::testing_support::run_program(
            kPython, {(kScripts / "make_quantised_models.py").string(), m.dir.string(), runner.string()});
        if (r.status != 0) {
            m.why_not = "fixture script failed: " + r.out + r.err;
            return m;
        }
        m.torch = r.out.find("torch: yes") != std::string::npos;
        return m;
    }();
    return made;
}

#define QUANTISED_MODELS(dir)                                       \
    const Made& made_ = models();                                   \
    if (!made_.why_not.empty()) GTEST_SKIP() << made_.why_not;      \
    const fs::path dir = made_.dir

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The kernels the generated network calls.
std::string kernels(const fs::path& out) {
    std::string all;
    for (const auto& e : fs::directory_iterator(out))
        if (e.path().extension() == ".c") all += read(e.path());
    std::set<std::string> names;
    const std::regex call("forward_[A-Za-z0-9_]+");
    for (auto it = std::sregex_iterator(all.begin(), all.end(), call); it != std::sregex_iterator(); ++it)
        names.insert(it->str());
    std::string text;
    for (const auto& n : names) text += n + " ";
    return text;
}

TEST(OnnxQuantised, BrokenQuantisationStopsNamingFileNodeAndReason) {
    QUANTISED_MODELS(dir);
    const struct {
        const char* model;
        const char* says;
    } cases[] = {
        {"bad_zero_scale", "QuantizeLinear node q: the scale 0 is not a positive finite number"},
        {"bad_axis_length", "Node 'q' (DequantizeLinear): DequantizeLinear node q: the scale has 2 values, but axis 1 "
                            "of the input has 3 elements"},
        {"bad_zero_point_length", "Node 'q' (DequantizeLinear): DequantizeLinear node q: the zero point has 2 values "
                                  "where the scale has 3"},
        {"bad_zero_point_range", "initialiser tensor 'zero_point': int32_data holds 200, outside the range [-128, 127] "
                                 "of its type int8"},
    };
    corvane::testing_support::TempDir work;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const fs::path model = dir / (std::string(c.model) + ".onnx");
        const auto r = corvane::testing_support::run_in(work.path(), "",
                                                        "analyze -m '" + model.string() + "' --target pelmoh7 -o out");
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_EQ(r.last_line(), "E010(InvalidModelError): " + model.string() + ": " + c.says) << r.out;
        EXPECT_FALSE(fs::exists(work.path() / "out")) << "nothing is written for a refused model";
    }
}

// Float output of dequantised codes: within one step (its scale) of ONNX Runtime on the QDQ
// file with graph optimisation off, convolutions and products on integer kernels.
void expect_qdq_on_integer_kernels(const fs::path& model, const fs::path& work, const std::string& conv_kernel,
                                   bool dense) {
    const Shell run = validate_on_host(model, work);
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string step = read(fs::path(model).replace_extension(".step"));
    const auto steps = corvane::testing_support::compare_outputs_run(
        {"--step", step.substr(0, step.find('\n')), (work / "o" / "network_val_io.npz").string()});
    EXPECT_EQ(steps.status, 0) << steps.out << steps.err;
    EXPECT_NE(steps.out.find("steps_reference="), std::string::npos) << steps.out;
    std::cout << model.filename().string() << ": " << steps.out;
    const std::string called = kernels(work / "o");
    EXPECT_NE(called.find(conv_kernel + " "), std::string::npos) << called;
    if (dense) {
        // The int8 dense kernel of the float requantisation (ONNX Runtime's), which the lite
        // kernel of the fixed-point multiplier does not do.
        EXPECT_NE(called.find("forward_dense_integer_SSSA "), std::string::npos) << called;
        EXPECT_EQ(called.find("forward_lite_dense_is8os8ws8_rq "), std::string::npos) << called;
    }
    // No float convolution or product is left.
    EXPECT_EQ(called.find("if32of32wf32"), std::string::npos) << called;
    EXPECT_EQ(called.find("forward_conv2d "), std::string::npos) << called;
    EXPECT_EQ(called.find("forward_dense "), std::string::npos) << called;
}

TEST(OnnxQuantised, HandMadeQdqConvolutionWithPerChannelWeightsRunsInt8) {
    QUANTISED_MODELS(dir);
    corvane::testing_support::TempDir work;
    // The generic entry point: an ONNX layer requantises in float, which only the portable body does.
    expect_qdq_on_integer_kernels(dir / "qdq_conv_per_axis.onnx", work.path(), "forward_conv2d_integer_SSSA", false);
}

// The QLinear form's QGemm (uint8 codes of a pool through a Flatten, by int8 weights transposed)
// is held to the fixture's exact evaluation, not to ONNX Runtime: on machines without VNNI its
// uint8 x int8 product adds pairs in saturating 16 bits (here up to 16 steps off the exact codes,
// while its float run of the QDQ file equals them).
TEST(OnnxQuantised, TorchQuantisedCnnRunsInt8InBothForms) {
    QUANTISED_MODELS(dir);
    if (!made_.torch) GTEST_SKIP() << "no torch for " << kPython;
    corvane::testing_support::TempDir work;
    fs::create_directories(work.path() / "qdq");
    fs::create_directories(work.path() / "qlinear");
    expect_qdq_on_integer_kernels(dir / "cnn_qdq.onnx", work.path() / "qdq", "forward_conv2d_nl_pool_integer_SSSA",
                                  true);
    const fs::path out = work.path() / "qlinear";
    const fs::path expected = dir / "cnn_qlinear_expected.pb";
    const Shell run = validate_on_host(dir / "cnn_qlinear.onnx", out,
                                       {"--no-exec-model", "--valinput", (dir / "cnn_qlinear_input.pb").string(),
                                        "--valoutput", expected.string()});
    ASSERT_EQ(run.status, 0) << run.out;
    // Every dequantised code equals the exact evaluation's.
    const auto exact = corvane::testing_support::compare_outputs_run(
        {(out / "o" / "network_val_io.npz").string(), expected.string()});
    EXPECT_EQ(exact.status, 0) << exact.out << exact.err;
    EXPECT_NE(exact.out.find("worst_expected=0 "), std::string::npos) << exact.out;
    const std::string called = kernels(out / "o");
    EXPECT_NE(called.find("forward_dense_integer_SSSA "), std::string::npos) << called;
    EXPECT_EQ(called.find("forward_dense "), std::string::npos) << called;
}

// Casts around the quantisations, as exporters write them: torch's CNN as torch exports it (a
// Cast to the codes' own type after every QuantizeLinear, a bias's zero point a Cast of a
// ConstantOfShape; also with the codes themselves the graph output), and a QDQ convolution with one form of cast each. Each runs the integer
// convolution within one step of ONNX Runtime, on the host and on the emulated Cortex-M4. Before,
// torch's file stopped with an INTERNAL ERROR on the cast (NOT IMPLEMENTED giving the codes), a cast to float after a
// dequantisation left the convolution in float, int8 codes cast to int32 came out wrong by many
// steps, a cast of the float input stopped NOT IMPLEMENTED, and a zero point from a ConstantOfShape
// gave the bias's real values to the kernel as its codes; a scalar scale beside a zero point of one
// element stopped with a TOOL ERROR. A bias's zero point computed from constants (a ConstantOfShape
// of a size read through a Reshape, an Expand, a Tile or a Concat of one zero) and its scale a
// product of two run the same kernel. Codes cast to float (a dequantisation
// written out by hand) stop by name, nothing written.
TEST(OnnxQuantised, CastsAroundQuantisationsRunInt8) {
    QUANTISED_MODELS(dir);
    std::vector<std::pair<std::string, std::string>> models = {
        {"qdq_cast_same_type", "forward_conv2d_integer_SSSA"},
        {"qdq_cast_codes_output", "forward_conv2d_integer_SSSA"},
        {"qdq_cast_float_after_dequantize", "forward_conv2d_integer_SSSA"},
        {"qdq_cast_codes_int32", "forward_conv2d_integer_SSSA"},
        {"qdq_cast_before_quantize", "forward_conv2d_integer_SSSA"},
        {"qdq_cast_zero_point_filled", "forward_conv2d_integer_SSSA"},
        {"qdq_cast_zero_point_one_element", "forward_conv2d_integer_SSSA"},
        {"qdq_cast_zero_point_reshaped", "forward_conv2d_integer_SSSA"},
        {"qdq_cast_zero_point_expanded", "forward_conv2d_integer_SSSA"},
        {"qdq_cast_zero_point_tiled", "forward_conv2d_integer_SSSA"},
        {"qdq_cast_zero_point_joined", "forward_conv2d_integer_SSSA"},
        {"qdq_cast_scale_product", "forward_conv2d_integer_SSSA"}};
    if (made_.torch) models.emplace_back("cnn_qdq_torch", "forward_conv2d_nl_pool_integer_SSSA");
    corvane::testing_support::TempDir work;
    for (const auto& [name, kernel] : models) {
        const fs::path model = dir / (name + ".onnx");
        const std::string step = read(fs::path(model).replace_extension(".step"));
        for (const std::string& mode : onnx_tie_runs::validate_modes()) {
            SCOPED_TRACE(name + " " + mode);
            const fs::path out = work.path() / (name + "_" + mode);
            const auto run = corvane::testing_support::run_program(
                CORVANE_PROGRAM, {"validate", "-m", model.string(), "--target", "pelmof4", "--mode", mode, "-o",
                                  (out / "o").string(), "-w", (out / "w").string()});
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            if (run.status != 0) continue;
            const auto steps = corvane::testing_support::compare_outputs_run(
                {"--step", step.substr(0, step.find('\n')), (out / "o" / "network_val_io.npz").string()});
            EXPECT_EQ(steps.status, 0) << steps.out << steps.err;
            EXPECT_NE(steps.out.find("steps_reference="), std::string::npos) << steps.out;
            const std::string called = kernels(out / "o");
            EXPECT_NE(called.find(kernel + " "), std::string::npos) << called;
            EXPECT_EQ(called.find("forward_conv2d "), std::string::npos) << called;
            EXPECT_EQ(called.find("forward_cast"), std::string::npos) << called;
        }
    }
    const fs::path model = dir / "qdq_cast_codes_float.onnx";
    const auto r = corvane::testing_support::run_in(work.path(), "", "analyze -m '" + model.string() + "' --target pelmoh7 -o out");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(r.last_line(), "NOT IMPLEMENTED: " + model.string() + ": Cast node 'xd_cast': the codes of QuantizeLinear node "
                             "'q_in' cast to FLOAT (a DequantizeLinear of them, or a cast to their own type or a wider "
                             "integer read by DequantizeLinear, is imported)") << r.out;
    EXPECT_FALSE(fs::exists(work.path() / "out"));
}

// A torch-exported ConvTranspose2d with Q/DQ pairs as ONNX Runtime's quantiser writes them:
// the split's convolution runs the integer kernel (per-tensor uint8, per-channel int8 on the
// filter's output-channel axis 1; one of one spatial axis whose output reaches past every window)
// within one step of ONNX Runtime, on the generic entry point of the float requantisation, half
// to even, as an ONNX convolution's (ONNX Runtime computes the transposed convolution in float
// between the dequantisations). Per-channel weights of a
// grouped one stop by name, nothing written.
TEST(OnnxQuantised, QdqTransposedConvolutionsRunInt8) {
    QUANTISED_MODELS(dir);
    if (!made_.torch) GTEST_SKIP() << "no torch for " << kPython;
    for (const auto& [form, kernel] : {std::pair<const char*, const char*>{"per_tensor_u8", "forward_conv2d_integer_SSSA"},
                                       {"per_channel_s8", "forward_conv2d_integer_SSSA"},
                                       {"1d", "forward_conv2d_integer_SSSA"}}) {
        SCOPED_TRACE(form);
        corvane::testing_support::TempDir work;
        expect_qdq_on_integer_kernels(dir / (std::string("qdq_conv_transpose_") + form + ".onnx"), work.path(), kernel,
                                      false);
        EXPECT_NE(kernels(work.path() / "o").find("forward_upsample_zeros "), std::string::npos);
    }
    corvane::testing_support::TempDir work;
    const fs::path model = dir / "qdq_conv_transpose_grouped_per_channel.onnx";
    const auto r = corvane::testing_support::run_in(work.path(), "", "analyze -m '" + model.string() + "' --target pelmoh7 -o out");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(r.last_line(), "NOT IMPLEMENTED: " + model.string() + ": Node 'w_DequantizeLinear' (DequantizeLinear): the weights "
                             "of a grouped ConvTranspose quantised per channel (per tensor, or one group, is imported)") << r.out;
    EXPECT_FALSE(fs::exists(work.path() / "out"));
}

// ONNX Runtime's integer QLinear kernels are no reference on machines without VNNI (their
// uint8 x int8 products saturate): the fixture's exact evaluation is. A concatenation of inputs
// on other scales than its output's requantises them; the pools average the real values.
TEST(OnnxQuantised, QLinearFormsMatchAnExactEvaluation) {
    QUANTISED_MODELS(dir);
    const struct {
        const char* name;
        int inputs;
        const char* kernel;  // a kernel the network must call
    } cases[] = {
        {"qlinear_conv", 1, "forward_conv2d_integer_SSSA "},  // per channel, on the float requantisation
        {"qlinear_concat", 2, "forward_concat "},
        {"qlinear_avgpool", 1, "forward_ap_integer_half_even_INT8 "},
        {"qlinear_global_avgpool", 1, "forward_ap_integer_half_even_INT8 "},
        // A stack of weight matrices: the float product between a dequantisation and a
        // quantisation (the zero addend of the product stays the real 0 under the output's
        // zero point).
        {"qlinear_matmul_batched", 1, "forward_matmul "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        corvane::testing_support::TempDir work;
        const fs::path data = dir / c.name / "test_data_set_0";
        std::vector<std::string> options = {"--no-exec-model", "--valinput"};
        for (int k = 0; k < c.inputs; ++k) options.push_back((data / ("input_" + std::to_string(k) + ".pb")).string());
        options.push_back("--valoutput");
        options.push_back((data / "output_0.pb").string());
        const Shell run = validate_on_host(dir / c.name / "model.onnx", work.path(), options);
        ASSERT_EQ(run.status, 0) << run.out;
        const auto steps = corvane::testing_support::compare_outputs_run(
            {(work.path() / "o" / "network_val_io.npz").string(), (data / "output_0.pb").string()});
        EXPECT_EQ(steps.status, 0) << steps.out << steps.err;
        EXPECT_NE(steps.out.find("steps_expected="), std::string::npos) << steps.out;
        std::cout << c.name << ": " << steps.out;
        const std::string called = kernels(work.path() / "o");
        EXPECT_NE(called.find(c.kernel), std::string::npos) << called;
    }
}

// QDQ average pools on codes whose window means lie halfway between two codes
// (make_avgpool_tie_models.py: int8 and uint8, 2x2 and 3x3 windows, padding counted and not,
// one quantisation or two, saturation, global pools). ONNX Runtime quantises the real mean half
// to even; the generated code's codes equal its and numpy's byte for byte, on the host and on the
// emulated Cortex-M4. Before, the pools rounded ties away from zero (or upwards through the
// fixed-point multiplier) and validate failed.
TEST(OnnxQuantised, AveragePoolsRoundTiesToEvenAsOnnxRuntime) {
    if (!corvane::testing_support::python_imports(kPython, "onnx, numpy"))
        GTEST_SKIP() << "no " << kPython << " with onnx and numpy";
    corvane::testing_support::TempDir work;
    // Each model has outputs where rounding half away from zero gives another code; uint8 graphs
    // run on int8 codes (the top bit flipped) or on uint8 ones.
    onnx_tie_runs::expect_ties_as_numpy_and_onnx_runtime(
        work.path(), "make_avgpool_tie_models.py", 6, 8, [](const std::string& model) {
            return model.rfind("global", 0) == 0 ? "forward_ap_integer_half_even_" : "forward_ap_onnx_pool_";
        });
}

// QDQ average pools on the scales quantisers compute from value ranges
// (make_avgpool_float_order_models.py: int8 and uint8, 2x2, 3x3 and 3x2 windows, padding counted
// and not, one quantisation or two). The real values are inexact in float, and at a tie of the
// exact mean ONNX Runtime's float sum (its columns summed down, then across) picks the code: the
// generated code's codes equal its byte for byte, on the host and on the Cortex-M4. Before, the
// pools rounded the exact mean (QLinearAveragePool's arithmetic): 51 outputs off in these five
// models, and validate failed on a plain quantised AveragePool of scale 0.05.
TEST(OnnxQuantised, AveragePoolsOnRangeScalesSumAsOnnxRuntime) {
    if (!corvane::testing_support::python_imports(kPython, "onnx, numpy"))
        GTEST_SKIP() << "no " << kPython << " with onnx and numpy";
    corvane::testing_support::TempDir work;
    onnx_tie_runs::expect_ties_as_numpy_and_onnx_runtime(work.path(), "make_avgpool_float_order_models.py", 6, 5,
                                                         [](const std::string&) { return "forward_ap_onnx_pool_"; });
}

// QDQ max pools onto another quantisation (make_pool_rescale_tie_models.py: int8 and uint8
// pools, padding, scales off powers of two, a pool read by another), on codes whose results lie
// halfway between two codes. ONNX Runtime dequantises, pools in float and quantises half to even;
// the generated code's codes equal its and numpy's. Before, the max pools rescaled by a ratio of
// the scales rounding ties away from zero; a uint8 pool, or one with a reader, ran on its input's
// codes with a requantisation after it that rounded ties away from zero (14 of 48 off).
TEST(OnnxQuantised, RequantisingMaxPoolsRoundTiesToEvenAsOnnxRuntime) {
    if (!corvane::testing_support::python_imports(kPython, "onnx, numpy"))
        GTEST_SKIP() << "no " << kPython << " with onnx and numpy";
    corvane::testing_support::TempDir work;
    onnx_tie_runs::expect_ties_as_numpy_and_onnx_runtime(work.path(), "make_pool_rescale_tie_models.py", 3, 6,
                                                         [](const std::string&) { return "forward_mp_integer_half_even_"; });
}

// QDQ ReduceMean (make_channel_mean_tie_models.py: int8 and uint8, keepdims 0 and 1, one
// quantisation and two, batches of one and two) over H and W; over the channels alone, with H and
// W, or with W; and over axes that are not the last in the order the codes lie: H alone, the
// channels and H leaving W; in graphs made channel first by a window of one, or alone in their
// graph; on codes whose means lie halfway between two codes. ONNX Runtime's codes and numpy's
// equal the generated code's (an average pool over a strided view of the codes). Before, the means
// over H and W took TFLite MEAN's fixed-point arithmetic (ties upwards) and a mean alone in its
// graph stopped NOT IMPLEMENTED; the channel means stopped NOT IMPLEMENTED (the int8 Reduce has no
// mean) and, read in the model's channel order, mixed positions; H alone and the channels with H
// stopped NOT IMPLEMENTED (and, in a batch of two, still did until the pool over the input's
// own H or W took the samples in front).
TEST(OnnxQuantised, MeansOverAnyAxesRoundTiesToEvenAsOnnxRuntime) {
    if (!corvane::testing_support::python_imports(kPython, "onnx, numpy"))
        GTEST_SKIP() << "no " << kPython << " with onnx and numpy";
    corvane::testing_support::TempDir work;
    // The means of a whole sample are one output each: at least one tie a model.
    // The means whose summing order ONNX Runtime's reduction shows take its float steps.
    onnx_tie_runs::expect_ties_as_numpy_and_onnx_runtime(
        work.path(), "make_channel_mean_tie_models.py", 1, 23,
        [](const std::string&) { return "forward_ap_integer_half_even_|forward_ap_onnx_mean_"; });
}

// QDQ CumSum (make_qdq_cumsum_models.py: int8 and uint8, one scale each, along the channels, the
// height, the width counted from the end and a sequence's axes, exclusive, reverse and both,
// scales that are powers of two and scales that are not; int16 and uint16 codes; codes quantised
// per axis, along the summed axis or another). ONNX Runtime sums the real values in float32
// between its conversions and quantises half to even; the generated code's codes equal its and
// numpy's byte for byte, on the host and on the emulated Cortex-M4. Before, the form was refused
// (the int8 kernel sums as TFLite Micro does, which gives other codes); 16-bit codes were refused
// by the layer, and codes per axis of the data were taken into the layer's formats, whose
// conversions then stopped, not knowing the axis.
TEST(OnnxQuantised, CumSumsOfCodesSumInFloatAsOnnxRuntime) {
    if (!corvane::testing_support::python_imports(kPython, "onnx, numpy"))
        GTEST_SKIP() << "no " << kPython << " with onnx and numpy";
    corvane::testing_support::TempDir work;
    onnx_tie_runs::expect_ties_as_numpy_and_onnx_runtime(work.path(), "make_qdq_cumsum_models.py", 1, 13,
                                                         [](const std::string&) { return "forward_quantize_half_even"; });
}

// QDQ ReduceProd (make_qdq_reduce_prod_models.py: int8 and uint8, int16 and uint16 at opset 21,
// keepdims 0 and 1, one axis, two neighbouring ones and two apart, the batch of a two-sample
// input, a sequence, the axes as an input, saturating products, the static quantiser's float
// input and output). ONNX Runtime
// multiplies the real values in float32 between its conversions, in the model's order, over every
// axis by four lanes, and quantises half to even; the generated code's codes equal its and
// numpy's, on products halfway between two codes and on samples whose code the order of the
// float products decides (the whole tensor's lanes, the model's order against the codes' channel
// last one behind a MaxPool). Before, the form stopped NOT IMPLEMENTED (the integer product is
// TFLite's, whose fixed-point steps give other codes; the 16-bit form kept stopping after the
// 8-bit one was built).
TEST(OnnxQuantised, ReduceProductsOfCodesMultiplyInFloatAsOnnxRuntime) {
    if (!corvane::testing_support::python_imports(kPython, "onnx, numpy"))
        GTEST_SKIP() << "no " << kPython << " with onnx and numpy";
    corvane::testing_support::TempDir work;
    // The script asserts that each model tells a rounding or an order apart.
    onnx_tie_runs::expect_ties_as_numpy_and_onnx_runtime(
        work.path(), "make_qdq_reduce_prod_models.py", 0, 18, [](const std::string& model) -> std::string {
            if (model.find("every_axis") != std::string::npos) return "forward_reduce_prod_lanes(";
            if (model.find("maxpool") != std::string::npos) return "forward_reduce_prod_ordered(";
            return "forward_reduce_prod(";
        });
}

// QDQ ReduceSum, ReduceMean, ReduceMax and ReduceMin of 16-bit codes, and an 8-bit sum
// (make_qdq_reduce_sum_models.py: over H and W, every axis, the batch and channels with the last
// axis, channels and width apart and every axis but the batch behind a MaxPool, a sequence's last
// axis). ONNX Runtime sums the real values in float32 in its own order (lanes over the runs of the
// last reduced axes, one element after another otherwise, in the model's order) and quantises half
// to even: on samples whose code that order decides (output scales twice the input's), the
// generated code's codes equal its and numpy's. Before, the 16-bit forms stopped NOT IMPLEMENTED
// and the 8-bit sum, added in the codes' row-major order, was a code off on 8 of 64 outputs.
TEST(OnnxQuantised, ReduceSumsOfCodesAddInOnnxRuntimesOrder) {
    if (!corvane::testing_support::python_imports(kPython, "onnx, numpy"))
        GTEST_SKIP() << "no " << kPython << " with onnx and numpy";
    corvane::testing_support::TempDir work;
    // The script asserts that each sum and mean tells the order apart.
    onnx_tie_runs::expect_ties_as_numpy_and_onnx_runtime(
        work.path(), "make_qdq_reduce_sum_models.py", 0, 10, [](const std::string& model) -> std::string {
            if (model.starts_with("max")) return "forward_reduce_max(";
            if (model.starts_with("min")) return "forward_reduce_min(";
            return model.starts_with("mean") ? "forward_reduce_mean_lanes(" : "forward_reduce_sum_lanes(";
        });
}

// Quantised LogSoftmax as ONNX Runtime's static quantiser lays it out (make_qdq_log_softmax_models.py:
// the float input and output each through QuantizeLinear and DequantizeLinear of calibrated
// scales and zero points held as initialisers; uint8 and int8, the classes of a row, a sequence's
// middle axis, the channels, opset 11's flattened rows, TFLite's fixed output 16/256 and zero
// point 127). ONNX Runtime computes it in float between its conversions: the generated code runs
// the float log-softmax kernel between a dequantisation and a half-to-even quantisation and gives
// its outputs byte for byte, 40 samples a model, on the host and on the emulated Cortex-M4.
TEST(OnnxQuantised, QuantisedLogSoftmaxGivesOnnxRuntimesValues) {
    if (!corvane::testing_support::python_imports(kPython, "onnx, numpy"))
        GTEST_SKIP() << "no " << kPython << " with onnx and numpy";
    corvane::testing_support::TempDir work;
    const auto made = corvane::testing_support::cached_python_folder(kScripts / "make_qdq_log_softmax_models.py",
                                                                     work.path());
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    std::istringstream listed(made.out);
    std::string model;
    int count = 0;
    while (listed >> model) {
        ++count;
        for (const std::string& mode : onnx_tie_runs::validate_modes()) {
            SCOPED_TRACE(model + " " + mode);
            const fs::path out = work.path() / (model + "_" + mode);
            const auto val = onnx_tie_runs::validate_on_input(work.path(), model, mode, out);
            EXPECT_EQ(val.status, 0) << val.out.substr(val.out.size() > 2000 ? val.out.size() - 2000 : 0) << val.err;
            ASSERT_TRUE(fs::exists(out / "network_val_io.npz")) << val.out << val.err;
            const std::string c = read(out / "network_lite.c");
            EXPECT_NE(c.find("forward_lite_nl_log_softmax_if32of32("), std::string::npos) << c;
            EXPECT_NE(c.find("forward_quantize_half_even"), std::string::npos) << c;
            const corvane::NdArray got = corvane::load_npz_member(out / "network_val_io.npz", "c_outputs_1");
            const corvane::NdArray ort = corvane::load_npz_member(out / "network_val_io.npz", "m_outputs_1");
            ASSERT_EQ(got.size(), ort.size());
            std::int64_t off = 0, first = -1;
            for (std::int64_t i = 0; i < got.size(); ++i)
                if (got.get(i) != ort.get(i) && off++ == 0) first = i;
            EXPECT_EQ(off, 0) << "of " << got.size() << " values, the first " << first << ": got " << got.get(first)
                              << ", ONNX Runtime " << ort.get(first);
        }
    }
    EXPECT_EQ(count, 6) << made.out;
}

// Exported again (export-onnx writes them in float), the quantised models run in ONNX Runtime
// within one output step of their originals: QDQ files on inputs on their input grid against
// ONNX Runtime on the original (graph optimisation off), QLinear forms on the real values of
// their input codes against the exact evaluation.
TEST(OnnxQuantised, ExportedAgainTheyRunWithinOneStep) {
    QUANTISED_MODELS(dir);
    const fs::path runner = fs::path(CORVANE_SOURCE_DIR) / "tools" / "reference" / "onnx_runner.js";
    // The means over axes not last in the order the codes lie: the export reduces the model's axes.
    std::vector<fs::path> models = {dir / "qdq_conv_per_axis.onnx", dir / "qdq_mean_ch_s8.onnx", dir / "qdq_mean_h_u8.onnx"};
    if (made_.torch)
        for (const char* m : {"cnn_qdq.onnx", "qdq_conv_transpose_per_tensor_u8.onnx", "qdq_conv_transpose_per_channel_s8.onnx",
                              "qdq_conv_transpose_1d.onnx"})
            models.push_back(dir / m);
    for (const char* q : {"qlinear_conv", "qlinear_concat", "qlinear_avgpool", "qlinear_global_avgpool",
                          "qlinear_matmul_batched"})
        models.push_back(dir / q / "model.onnx");
    corvane::testing_support::TempDir work;
    int n = 0;
    for (const fs::path& model : models) {
        SCOPED_TRACE(model.string());
        const fs::path out = work.path() / std::to_string(n++);
        const auto exported = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"export-onnx", "-m", model.string(), "--target", "pelmoh7", "-o", out.string()});
        ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
        const fs::path file = out / (model.stem().string() + "_OE_3.3.1.onnx");
        ASSERT_TRUE(fs::exists(file)) << exported.out;
        const auto compared = corvane::testing_support::run_program(
            kPython, {(kScripts / "quantised_round_trip.py").string(), runner.string(), (out / "runs").string(),
                      model.string(), file.string(), "--assert-steps", "1"});
        EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
        EXPECT_NE(compared.out.find("worst="), std::string::npos) << compared.out << compared.err;
        std::cout << fs::relative(model, dir).string() << ": " << compared.out;
    }
}

// Models as torch quantises and exports them (make_torch_quant_models.py), each with per-tensor
// and per-channel weights, give ONNX Runtime's codes on the host and on the emulated Cortex-M4:
// - ResNet blocks of FX graph mode: the input's scale and zero point and each bias's size come
//   through Identity nodes, the bias's zero point a Cast of a ConstantOfShape of such a size.
//   Before, that zero point was not folded and the bias took its real values under the codes'
//   format: 255 steps off. With the size read through a Reshape the zero point is computed in
//   the graph, and the import folds it as well (before, 255 steps off; then the convolution put
//   the real values it was handed back to codes).
// - Linear layers of FX graph mode whose bias sizes are read through a Reshape (the zero point
//   computed in the graph), as a Gemm (per tensor and per channel) and as a MatMul and an Add.
//   Before, the Gemm's bias took its real values under the codes' format (the product's output
//   l2r 0.57 off ONNX Runtime's); the MatMul and Add form held. The import folds that zero point
//   too, so the per-channel Gemm runs the integer kernel of a stored zero point (before, the float
//   dense kernel on real values put back to codes). With the zero point an Expand of one zero, a
//   computation the import leaves, the Gemm puts the real values it is handed back to codes.
// - Pools of eager mode: an average pool counting its padding is a Pad of zeros then an
//   AveragePool without pads, one without padding a Pad of no sizes. Before, the Pad stayed a
//   layer and both ran in float between conversions: 8 and 16 outputs a step off.
TEST(OnnxQuantised, TorchQuantisedModelsGiveOnnxRuntimesCodes) {
    if (!corvane::testing_support::python_imports(kPython, "onnx, numpy, torch"))
        GTEST_SKIP() << "no " << kPython << " with onnx, numpy and torch";
    corvane::testing_support::TempDir work;
    const fs::path dir = work.path() / "models";
    const auto made = corvane::testing_support::run_program(
        kPython, {(kScripts / "make_torch_quant_models.py").string(), dir.string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    ASSERT_NE(made.out.find("torch: yes"), std::string::npos) << made.out;
    const struct {
        const char* model;
        const char* kernel;  // a kernel the network must call
        const char* not_called;
    } cases[] = {
        {"resnet_fx_qnnpack", "forward_conv2d_integer_SSSA ", "forward_conv2d "},
        {"resnet_fx_fbgemm", "forward_conv2d_integer_SSSA ", "forward_conv2d "},
        {"resnet_fx_qnnpack_reshaped_size", "forward_conv2d_integer_SSSA ", "forward_conv2d "},
        {"linear_fx_qnnpack_reshaped_size", "forward_conv2d_integer_SSSA ", "forward_dense "},
        {"linear_fx_fbgemm_reshaped_size", "forward_conv2d_integer_SSSA ", "forward_dense "},
        {"linear_fx_qnnpack_expanded_zero", "forward_conv2d_integer_SSSA ", "forward_dense "},
        {"linear3d_fx_qnnpack_reshaped_size", "forward_scale_bias ", "forward_conv2d "},
        {"pools_eager_qnnpack", "forward_ap_onnx_pool_INT8 ", "forward_pad "},
        {"pools_eager_fbgemm", "forward_ap_onnx_pool_INT8 ", "forward_pad "},
    };
    for (const auto& c : cases) {
        const fs::path model = dir / (std::string(c.model) + ".onnx");
        const std::string step = read(fs::path(model).replace_extension(".step"));
        for (const std::string& mode : onnx_tie_runs::validate_modes()) {
            SCOPED_TRACE(std::string(c.model) + " " + mode);
            const fs::path out = work.path() / (std::string(c.model) + "_" + mode);
            const auto run = corvane::testing_support::run_program(
                CORVANE_PROGRAM, {"validate", "-m", model.string(), "--target", "pelmof4", "--mode", mode, "-o",
                                  (out / "o").string(), "-w", (out / "w").string()});
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            const auto steps = corvane::testing_support::compare_outputs_run(
                {"--step", step.substr(0, step.find('\n')), (out / "o" / "network_val_io.npz").string()});
            EXPECT_EQ(steps.status, 0) << steps.out << steps.err;
            EXPECT_NE(steps.out.find("steps_reference=0 (0 one step off)"), std::string::npos) << steps.out;
            const std::string called = kernels(out / "o");
            EXPECT_NE(called.find(c.kernel), std::string::npos) << called;
            EXPECT_EQ(called.find(c.not_called), std::string::npos) << called;
        }
    }
}

// validate's ONNX Runtime reference of a QDQ model runs its convolutions on the runtime's integer
// kernels (graph optimisation extended), where the generated code's integer sums are its own: the
// shared int8 TFLite network vww96_q as a QDQ file (tflite_int8_to_qdq_onnx.py, as a converter
// writes it) had 3 outputs a step off at "disabled", the float convolution of the dequantised
// values. So had that file with its last convolution of float weights and bias
// (float_last_convolution.py), whose reference stayed at "disabled" for it: the runtime would
// quantise such constant parameters itself above that level. They are now inputs of a copy run at
// "extended", and a float bias too large for int32 codes (fq_conv_big_bias_s8, which wrapped from
// "basic" on: l2r 1.8) stays the model's. A float model keeps "disabled"; the reference line names
// the level.
TEST(OnnxQuantised, ValidateTakesOnnxRuntimesIntegerKernelsForQdqConvolutions) {
    QUANTISED_MODELS(dir);
    const fs::path tflite = fs::path(CORVANE_SHARED_MODELS) / "tflite" / "tinymaix" / "vww96_q.tflite";
    if (!fs::exists(tflite)) GTEST_SKIP() << "no " << tflite;
    corvane::testing_support::TempDir work;
    const fs::path qdq = work.path() / "vww96_q_qdq.onnx";
    const auto made = corvane::testing_support::run_program(
        kPython, {(fs::path(CORVANE_SOURCE_DIR) / "tools" / "bench" / "tflite_int8_to_qdq_onnx.py").string(),
                  tflite.string(), qdq.string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const std::string step = made.out.substr(made.out.find('=') + 1, made.out.find('\n') - made.out.find('=') - 1);
    fs::create_directories(work.path() / "vww");
    const Shell run = validate_on_host(qdq, work.path() / "vww");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("ONNX reference: ONNX Runtime "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(", graph optimisation extended (QDQ convolutions and products on its integer kernels"),
              std::string::npos)
        << run.out;
    const auto steps = corvane::testing_support::compare_outputs_run(
        {"--step", step, (work.path() / "vww" / "o" / "network_val_io.npz").string()});
    EXPECT_EQ(steps.status, 0) << steps.out << steps.err;
    EXPECT_NE(steps.out.find("steps_reference=0 (0 one step off)"), std::string::npos) << steps.out;

    const auto fq = corvane::testing_support::run_program(
        kPython, {(kScripts / "make_float_weight_qdq_models.py").string(), (work.path() / "fq").string()});
    ASSERT_EQ(fq.status, 0) << fq.out << fq.err;
    struct Level {
        fs::path model;
        const char* line;
    };
    const fs::path mixed = work.path() / "vww96_q_qdq_float_last.onnx";
    const auto floated = corvane::testing_support::run_program(
        kPython, {(kScripts / "float_last_convolution.py").string(), qdq.string(), mixed.string()});
    ASSERT_EQ(floated.status, 0) << floated.out << floated.err;
    const char* const as_inputs =
        ", graph optimisation extended (QDQ convolutions and products on its integer kernels, the other QDQ operators "
        "in float, the convolutions and Gemms of float weights or bias in float, those parameters given as inputs)";
    const Level levels[] = {
        {mixed, as_inputs},
        {work.path() / "fq" / "fq_conv_big_bias_s8.onnx",
         ", graph optimisation extended (QDQ convolutions and products on its integer kernels, the convolutions and "
         "Gemms of float weights or bias in float, those parameters given as inputs)"},
        {fs::path(CORVANE_SHARED_MODELS) / "onnx" / "onnx2c" / "simple_networks" / "conv_3ch.onnx",
         ", graph optimisation disabled\n"},
    };
    for (const Level& l : levels) {
        SCOPED_TRACE(l.model.filename().string());
        if (!fs::exists(l.model)) {
            ADD_FAILURE() << "no " << l.model;
            continue;
        }
        const fs::path out = work.path() / l.model.stem();
        fs::create_directories(out);
        const Shell r = validate_on_host(l.model, out);
        EXPECT_NE(r.out.find(l.line), std::string::npos) << r.out;
        if (l.model == fs::path(CORVANE_SHARED_MODELS) / "onnx" / "onnx2c" / "simple_networks" / "conv_3ch.onnx") continue;
        // The generated code's codes are the reference's: vww96's in steps, the bias model's values.
        std::vector<std::string> args = {(out / "o" / "network_val_io.npz").string()};
        if (l.model == mixed) args.insert(args.begin(), {"--step", step});
        const auto off = corvane::testing_support::compare_outputs_run(args);
        EXPECT_EQ(off.status, 0) << off.out << off.err;
        EXPECT_NE(off.out.find(l.model == mixed ? "steps_reference=0 (0 one step off)" : "worst_reference=0\n"),
                  std::string::npos)
            << off.out;
    }
}

}  // namespace

#undef QUANTISED_MODELS
}  // namespace unity_test_e2e_onnx_quantised
