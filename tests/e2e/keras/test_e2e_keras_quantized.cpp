// Quantisation-aware Keras models through the command line: the QKeras mix generates; the Larq
// binary CNNs (bare, with +-1 padded and 1x1 binary convolutions, a binary dense with a bias, and
// with batch normalisations) and binary dense layers on float inputs
// generate with their 1-bit conversions and binary dense and convolution kernels (and a binary
// dense input with float kernels: a sign input quantiser without kernel quantiser), and their generated C, run on the host and on the emulated Cortex-M4,
// gives the outputs that numpy's +-1 arithmetic gives (written by the fixture script, not by
// this tool): exactly for the bare one. A QKeras activation between float-kernel layers keeps
// its clip and rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "unit/support/object_build.hpp"
#include "unit/support/python_script.hpp"
#include "utilities/npy.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::object_build_command;
using corvane::testing_support::python_script;
using corvane::testing_support::run_program;
using corvane::testing_support::sh;
using corvane::load_npy;
using corvane::load_npz_member;
using corvane::NdArray;

namespace {

fs::path quantized_models(const std::string& tag) {
    const auto probe = python_script("quantized_e2e_probe", "import h5py, numpy\nprint('ok')\n");
    if (!probe || !probe->exited_with(0)) return {};
    const fs::path d = fs::temp_directory_path() / ("corvane_keras_quantized_" + tag + "_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    const auto made = python_script(
        "quantized_e2e_fixture", "import runpy, sys\nsys.argv = ['make_quantized_models.py', '" + d.string() + "']\n" +
                                     "runpy.run_path('" +
                                     (fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras/make_quantized_models.py").string() +
                                     "', run_name='__main__')\n");
    EXPECT_TRUE(made && made->exited_with(0)) << (made ? made->out : "");
    return d;
}

// The largest magnitude of a reference: the scale of its tolerances.
double largest_magnitude(const NdArray& a) {
    double largest = 0;
    for (std::int64_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(a.get(i)));
    return largest;
}

// `corvane validate` of d/<model>.h5 for pelmof4 in `mode`, the model itself not run, on the
// fixture's d/<model>_input.npy and _output.npy, into d/val_<model>_<mode>: `got`, the C outputs;
// a fatal failure with what validate said unless it passes with as many values as `expected`.
void validate_on_fixture(const fs::path& d, const std::string& model, const std::string& mode, const NdArray& expected,
                         NdArray& got) {
    const fs::path out = d / ("val_" + model + "_" + mode);
    const auto val = run_program(CORVANE_PROGRAM, {"validate", "-m", (d / (model + ".h5")).string(), "--target", "pelmof4",
                                                   "--mode", mode, "--no-exec-model", "-vi",
                                                   (d / (model + "_input.npy")).string(), "-vo",
                                                   (d / (model + "_output.npy")).string(), "-o", out.string(), "-w",
                                                   (d / "ws").string()});
    ASSERT_EQ(val.status, 0) << val.out << val.err;
    got = load_npz_member(out / "network_val_io.npz", "c_outputs_1");
    ASSERT_EQ(got.size(), expected.size());
}

}  // namespace

TEST(KerasQuantizedE2e, QKerasMixGeneratesAndLarqBinaryCnnEqualsSignArithmeticOnHostAndBoard) {
    const fs::path d = quantized_models("cli");
    if (d.empty()) GTEST_SKIP() << "no python3 with h5py";
    const auto mix = run_program(CORVANE_PROGRAM, {"generate", "-m", (d / "qkeras_mix.h5").string(), "--target", "pelmoh7",
                                                   "-o", (d / "mix").string(), "-w", (d / "ws").string()});
    ASSERT_EQ(mix.status, 0) << mix.out << mix.err;
    EXPECT_TRUE(fs::exists(d / "mix" / "network.c"));

    const auto bnn = run_program(CORVANE_PROGRAM, {"generate", "-m", (d / "larq_bnn.h5").string(), "--target", "pelmoh7",
                                                   "-o", (d / "bnn").string(), "-w", (d / "ws").string()});
    ASSERT_EQ(bnn.status, 0) << bnn.out << bnn.err;
    std::stringstream lite;
    lite << std::ifstream(d / "bnn" / "network_lite.c").rdbuf();
    // The dense layer runs on packed signs; its input is the float -> 1-bit conversion.
    EXPECT_NE(lite.str().find("forward_lite_dense_is1of32ws1("), std::string::npos) << lite.str();
    EXPECT_NE(lite.str().find("forward_quantize(layer)"), std::string::npos);

    // The padded and the 1x1 binary convolutions run on the binary convolution kernels: the two
    // padded ones, whose output the next layer binarises, with a 1-bit output.
    const auto conv = run_program(CORVANE_PROGRAM, {"generate", "-m", (d / "larq_bin_conv.h5").string(), "--target", "pelmof4",
                                                    "-o", (d / "bin_conv").string(), "-w", (d / "ws").string()});
    ASSERT_EQ(conv.status, 0) << conv.out << conv.err;
    std::stringstream conv_lite;
    conv_lite << std::ifstream(d / "bin_conv" / "network_lite.c").rdbuf();
    const std::string cl = conv_lite.str();
    const std::size_t pos = cl.find("forward_lite_conv2d_is1os1ws1_bn_pad1(");
    EXPECT_NE(pos, std::string::npos) << cl;
    EXPECT_NE(cl.find("forward_lite_conv2d_is1os1ws1_bn_pad1(", pos + 1), std::string::npos) << cl;
    EXPECT_NE(cl.find("forward_pw_is1of32ws1_bn", cl.find("forward_lite_qpw_conv2d")), std::string::npos) << cl;

    std::vector<std::string> modes = {"host"};
    if (sh("command -v qemu-system-arm && command -v arm-none-eabi-gcc").status == 0) modes.push_back("target");
    // Sums of +-1 products are small integers: equal, not close (larq_bin_conv adds a float32
    // bias to them, one rounding as in numpy's float32 cast). With float inputs (a first layer
    // without input quantiser), or batch normalisations between the binary layers (float scale
    // and offset): float32 rounding against numpy's doubles.
    struct Row {
        std::string model;
        double tolerance;  // relative to the largest expected magnitude
    };
    // larq_dw_valid: a Larq depthwise kernel binarised by its quantiser, run by the float kernel;
    // larq_dw_same0_float: the same padded with 0 (Larq's pad_values), as the float kernel pads.
    for (const Row& r : {Row{"larq_bnn", 0.0}, Row{"larq_bin_conv", 0.0}, Row{"larq_dense_bias", 0.0}, Row{"larq_dw_valid", 0.0},
                         Row{"larq_dw_same0_float", 0.0},
                         Row{"larq_bnn_bn", 1e-6}, Row{"larq_dense_float_in0", 1e-6}, Row{"larq_dense_float_in1", 1e-6},
                         Row{"larq_dense_sign_in0", 1e-6}, Row{"larq_dense_sign_in1", 1e-6}}) {
        const NdArray expected = load_npy(d / (r.model + "_output.npy"));
        const double largest = largest_magnitude(expected);
        for (const std::string& mode : modes) {
            SCOPED_TRACE(r.model + " " + mode);
            NdArray got;
            ASSERT_NO_FATAL_FAILURE(validate_on_fixture(d, r.model, mode, expected, got));
            for (std::int64_t i = 0; i < got.size(); ++i)
                EXPECT_LE(std::abs(got.get(i) - expected.get(i)), r.tolerance * largest) << i;
        }
    }
    fs::remove_all(d);
}

// Binary layers whose output the next binary layer binarises at once, directly or through a
// batch normalisation: each takes the normalisation and the sign into itself and runs on a
// 1-bit output kernel (regular convolutions padded with +1 and with 0, depthwise ones padded with
// +1 and -1, a 1x1 one, before a -1-padded 3x3 one with a float output; dense layers with a
// bias and a normalisation, without a bias and with a float bias), so the only float -> 1-bit conversion left
// is the network input's. The same on 8-bit codes (QKeras quantized_bits(8), Larq 8-bit DoReFa)
// into binary-kernel convolutions and a dense layer (negative and zero normalisation scales), and
// binary dense layers on an input of several positions (no Flatten). The generated C, on the host
// and on the emulated Cortex-M4, gives the fixture's numpy +-1 arithmetic (sign(0) = +1; the
// normalisations of both signs, one of scale 0) exactly: the outputs are sums of +-1 products.
TEST(KerasQuantizedE2e, LarqSignsFoldIntoBinaryOutputKernelsAndEqualSignArithmeticOnHostAndBoard) {
    const fs::path d = quantized_models("thr");
    if (d.empty()) GTEST_SKIP() << "no python3 with h5py";
    struct Row {
        std::string model;
        std::vector<std::string> calls;  // in the order of the layers
        bool only_input_conversion;
        double tolerance;  // relative to the largest expected magnitude
        bool normalisation_left = false;
    };
    const std::vector<Row> rows = {
        {"larq_bnn_thr",
         {"forward_lite_conv2d_is1os1ws1_bn_pad1(", "forward_lite_conv2d_is1os1ws1_bn_pad0(", "forward_lite_dw_is1os1ws1_bn_pad1(",
          "forward_lite_dw_is1os1ws1_bn_pad1(", "forward_lite_pw_is1os1ws1_bn(", "forward_conv2d_is1of32ws1_bn_pad1(layer)"},
         true, 0.0},
        {"larq_mlp_thr",
         {"forward_lite_dense_is1os1ws1_bn(", "forward_lite_dense_is1os1ws1(", "forward_lite_dense_is1os1ws1_bn(",
          "forward_lite_dense_is1of32ws1("},
         true, 0.0},
        // 32 output channels: the optim2 form. The flatten between the second normalisation and the
        // dense keeps a conversion pair; the last normalisation's float output rounds in float32.
        {"larq_bnn_bn",
         {"forward_lite_conv2d_is1os1ws1_bn_pad1_optim2(", "forward_lite_conv2d_is1os1ws1_bn_pad1_optim2(",
          "forward_lite_dense_is1of32ws1("},
         false, 1e-6, true},
        // 8-bit codes in (QKeras quantized_bits(8); Larq's 8-bit DoReFa input quantiser), a binary
        // kernel, a normalisation and a sign: the 8-bit-input 1-bit-output kernels, whose threshold
        // is on the integer sum of codes times signs; the zero-padded +-1 convolution after them
        // runs on the float kernel over the dequantised signs.
        {"qkeras_q8_bin_conv_bn", {"forward_conv2d_is8os1ws8(layer)", "forward_lite_conv2d_if32of32wf32("}, false, 0.0},
        {"qkeras_q8_bin_conv_bn_valid", {"forward_conv2d_is8os1ws8(layer)", "forward_lite_conv2d_if32of32wf32("}, false, 0.0},
        {"larq_dorefa8_bin_conv_bn", {"forward_conv2d_dorefa_is8os1ws8(layer)", "forward_lite_conv2d_if32of32wf32("}, false, 0.0},
        // 16-bit codes in (quantized_bits(16,2)), a 3x2 binary kernel: the 16-bit-input kernel,
        // its threshold on the integer sum of codes times signs.
        {"qkeras_q16_bin_conv_bn", {"forward_lite_conv2d_is16os1ws1_bn_fxp(", "forward_lite_conv2d_if32of32wf32("}, false, 0.0},
        // Larq depthwise layers padded with pad_values 0 (zero padding: the _pad0 kernel) and 1.
        {"larq_dw_same0", {"forward_lite_dw_is1os1ws1_bn_pad0(", "forward_lite_conv2d_if32of32wf32("}, false, 0.0},
        {"larq_dw_same1", {"forward_lite_dw_is1os1ws1_bn_pad1(", "forward_lite_conv2d_if32of32wf32("}, false, 0.0},
        // The same padded with +1 (40 channels) and -1 and a float output: the binary depthwise
        // float-output kernel (the float kernels would pad with 0).
        {"larq_dw_same1_float", {"forward_dw_is1of32ws1_bn_pad1(layer)"}, true, 0.0},
        {"larq_dw_samem1_float", {"forward_dw_is1of32ws1_bn_pad1(layer)"}, true, 0.0},
        {"qkeras_q8_bin_dense_bn", {"forward_lite_dense_is8os1ws1_bn_fxp(", "forward_lite_dense_is1of32ws1("}, true, 0.0},
        // The same on 16-bit codes (quantized_bits(16,2)): the 16-bit-input 1-bit-output dense
        // kernel, its threshold ceil(-bias / step). On (3, 45) the dense becomes a 1x1
        // convolution: the 16-bit-input binary convolution kernel, the sign folded in too.
        {"qkeras_q16_bin_dense_bn", {"forward_lite_dense_is16os1ws1_bn_fxp(", "forward_lite_dense_is1of32ws1("}, true, 0.0},
        {"qkeras_q16_bin_dense_pos_bn", {"forward_lite_conv2d_is16os1ws1_bn_fxp(", "forward_dense_is1of32ws1(layer)"}, false, 0.0},
        // Dense layers on (3, 4, 40): the layer-record forms, one dense computation per position.
        {"larq_dense_pos", {"forward_dense_is1os1ws1(layer)", "forward_dense_is1of32ws1(layer)"}, true, 0.0},
        {"larq_dense_pos_bn", {"forward_dense_is1os1ws1_bn(layer)", "forward_dense_is1of32ws1(layer)"}, true, 0.0},
    };
    std::vector<std::string> modes = {"host"};
    if (sh("command -v qemu-system-arm && command -v arm-none-eabi-gcc").status == 0) modes.push_back("target");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.model);
        const auto gen = run_program(CORVANE_PROGRAM, {"generate", "-m", (d / (r.model + ".h5")).string(), "--target", "pelmof4",
                                                       "-o", (d / ("gen_" + r.model)).string(), "-w", (d / "ws").string()});
        ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
        // The activation pool's used size and its buffers' end agree (8-bit codes of 245 bytes end
        // the q8 pools unaligned: 980 + 245 bytes, no padding).
        EXPECT_EQ((gen.out + gen.err).find("max activation offset is invalid"), std::string::npos) << gen.out << gen.err;
        if (r.model == "qkeras_q8_bin_conv_bn") {
            std::stringstream config;
            config << std::ifstream(d / ("gen_" + r.model) / "network_config.h").rdbuf();
            EXPECT_NE(config.str().find("#define AI_NETWORK_ACTIVATIONS_SIZE (1225)"), std::string::npos) << config.str();
        }
        std::stringstream lite;
        lite << std::ifstream(d / ("gen_" + r.model) / "network_lite.c").rdbuf();
        const std::string text = lite.str();
        std::size_t at = 0;
        for (const std::string& call : r.calls) {
            at = text.find(call, at);
            ASSERT_NE(at, std::string::npos) << call << "\n" << text;
            ++at;
        }
        if (r.only_input_conversion) {
            std::size_t conversions = 0;
            for (std::size_t p = text.find("forward_quantize(layer)"); p != std::string::npos;
                 p = text.find("forward_quantize(layer)", p + 1))
                ++conversions;
            EXPECT_EQ(conversions, 1u) << text;
            EXPECT_EQ(text.find("forward_dequantize"), std::string::npos) << text;
            EXPECT_EQ(text.find("forward_scale_bias"), std::string::npos) << text;
        }
        // The normalisations behind the binary layers are folded in (larq_bnn_bn's last one is the output).
        if (!r.normalisation_left) {
            EXPECT_EQ(text.find("forward_scale_bias"), std::string::npos) << text;
        }

        const NdArray expected = load_npy(d / (r.model + "_output.npy"));
        const double largest = largest_magnitude(expected);
        for (const std::string& mode : modes) {
            SCOPED_TRACE(mode);
            NdArray got;
            ASSERT_NO_FATAL_FAILURE(validate_on_fixture(d, r.model, mode, expected, got));
            for (std::int64_t i = 0; i < got.size(); ++i) EXPECT_LE(std::abs(got.get(i) - expected.get(i)), r.tolerance * largest) << i;
        }
    }
    fs::remove_all(d);
}

// A quantized_relu(4,2) between two QKeras layers that compute on float kernels: the generated
// C must apply the activation's clip to [0, 3.75] and its rounding to steps of 0.25, as QKeras
// does (the fixture script's numpy reference follows QKeras's quantized_relu formula), with the
// tool's default options.
TEST(KerasQuantizedE2e, QuantisedReluBetweenFloatKernelsKeepsItsClipAndRounding) {
    const fs::path d = quantized_models("relu_mid");
    if (d.empty()) GTEST_SKIP() << "no python3 with h5py";
    const NdArray expected = load_npy(d / "qkeras_relu_mid_output.npy");
    double largest = 0;
    for (std::int64_t i = 0; i < expected.size(); ++i) largest = std::max(largest, std::abs(expected.get(i)));
    std::vector<std::string> modes = {"host"};
    if (sh("command -v qemu-system-arm && command -v arm-none-eabi-gcc").status == 0) modes.push_back("target");
    for (const std::string& mode : modes) {
        SCOPED_TRACE(mode);
        const fs::path out = d / ("val_" + mode);
        const auto val = run_program(CORVANE_PROGRAM, {"validate", "-m", (d / "qkeras_relu_mid.h5").string(), "--target",
                                                       "pelmof4", "--mode", mode, "--no-exec-model", "-vi",
                                                       (d / "qkeras_relu_mid_input.npy").string(), "-vo",
                                                       (d / "qkeras_relu_mid_output.npy").string(), "-o", out.string(),
                                                       "-w", (d / "ws").string()});
        ASSERT_EQ(val.status, 0) << val.out << val.err;
        const NdArray got = load_npz_member(out / "network_val_io.npz", "c_outputs_1");
        ASSERT_EQ(got.size(), expected.size());
        // The steps of 0.25 survive float32 sums; the reference keeps the conv outputs off rounding ties.
        for (std::int64_t i = 0; i < got.size(); ++i)
            EXPECT_LE(std::abs(got.get(i) - expected.get(i)), 1e-5 * largest) << i;
    }
    fs::remove_all(d);
}

// A lone quantized_relu(4,2): the network's input and output are 4-bit codes, two a byte in the
// C (low nibble first). validate must hand the C packed inputs and read its packed outputs: the
// codes times the quantiser's step (2^2 / 2^4) equal the fixture's numpy formula exactly.
TEST(KerasQuantizedE2e, FourBitInputAndOutputValidateOnHostAndBoard) {
    const fs::path d = quantized_models("relu4");
    if (d.empty()) GTEST_SKIP() << "no python3 with h5py";
    const NdArray expected = load_npy(d / "qkeras_relu4_output.npy");
    std::vector<std::string> modes = {"host"};
    if (sh("command -v qemu-system-arm && command -v arm-none-eabi-gcc").status == 0) modes.push_back("target");
    for (const std::string& mode : modes) {
        SCOPED_TRACE(mode);
        const fs::path out = d / ("val_" + mode);
        const auto val = run_program(CORVANE_PROGRAM, {"validate", "-m", (d / "qkeras_relu4.h5").string(), "--target",
                                                       "pelmof4", "--mode", mode, "--no-exec-model", "-vi",
                                                       (d / "qkeras_relu4_input.npy").string(), "-vo",
                                                       (d / "qkeras_relu4_output.npy").string(), "-o", out.string(),
                                                       "-w", (d / "ws").string()});
        ASSERT_EQ(val.status, 0) << val.out << val.err;
        const NdArray got = load_npz_member(out / "network_val_io.npz", "c_outputs_1");
        ASSERT_EQ(got.size(), expected.size());
        for (std::int64_t i = 0; i < got.size(); ++i) EXPECT_EQ(got.get(i) * 0.25, expected.get(i)) << i;
    }
    fs::remove_all(d);
}

// QKeras models against the fixture's numpy evaluation of the quantisers' published formulas:
// the mix (QConv2D with quantized_bits kernel and bias, quantized_relu(4,2), a binary
// QDepthwiseConv2D, quantized_tanh(4), a quantized_bits(2,1,1) QDense; float output), and a
// QConv2D with quantized_tanh(4, use_real_tanh) (4-bit codes out, steps of 1/8). Two faults
// showed here: quantized_tanh ran the real tanh where QKeras computes the hard tanh
// clip(x, -1, 1) (the mix); and the tanh read its input already quantised to its own output grid,
// clipped to [-1, 0.875] before the tanh, so it never passed +-0.75 (tanh_real). With
// symmetric set (tanh_sym: the older text form quantized_tanh(4,0,1), hard tanh; tanh_sym_real:
// a record with use_real_tanh) QKeras stops at -7/8: the tool's -1 showed as code -8. A binary
// QConv2D whose output takes a 16-bit quantized_relu (unpadded) or quantized_tanh (zero padded)
// runs on the 1-bit-input 16-bit-output kernels (checked by name): its codes are exact; so does
// one on 16-bit codes (quantized_bits(16,0)) with the output at the input's step of 2^-15, on
// the 16-bit-input binary-weight kernel. 8-bit codes (quantized_bits(8)) into a binary-kernel
// QDense with a float output, without and with a float bias, run on the 8-bit-input binary-weight
// dense kernel (checked by name): before it the bias sent the layer to float kernels, which lost
// the input's rounding. A float-output binary QDense followed by quantized_relu(16,6) ends on the
// float to uint16 conversion: its codes are exact; quantized_relu(16,6) on the input before one
// makes the network's input uint16 codes, turned back to float by the uint16 to float conversion.
// 16-bit codes of one step into the binary convolution with another step out (a layer that runs
// in float), and quantized_bits(8) into a float-output binary QDense then quantized_relu(16,6):
// the input quantiser's rounding is kept before the float layer. quantized_relu(16,2) codes
// (uint16, half of them from 32768 up) into a binary QConv2D and a binary activation: before, the
// sign folded into a 16-bit kernel that reads signed codes (l2r 1.29); now the layer runs unfolded.
// Ternary kernels (ternary() as text, ternary(alpha="auto_po2") as a record) and a
// stochastic_binary(alpha="auto") kernel: per-channel scales fitted to the kernels themselves, and a
// quantized_po2 kernel (signed powers of two). A
// quantized_relu with a negative_slope of 1/4 ends on int8 codes of 1/32 down to -1.
TEST(KerasQuantizedE2e, QKerasModelsEqualThePublishedQuantiserFormulasOnHostAndBoard) {
    const fs::path d = quantized_models("mix");
    if (d.empty()) GTEST_SKIP() << "no python3 with h5py";
    std::vector<std::string> modes = {"host"};
    if (sh("command -v qemu-system-arm && command -v arm-none-eabi-gcc").status == 0) modes.push_back("target");
    struct Row {
        std::string model;
        double step;  // 0: float output; else the output's codes times this step
        double tolerance;  // relative to the largest expected magnitude
    };
    for (const Row& r : {Row{"qkeras_mix", 0.0, 1e-5}, Row{"qkeras_tanh_real", 0.125, 0.0},
                         Row{"qkeras_tanh_sym", 0.125, 0.0}, Row{"qkeras_tanh_sym_real", 0.125, 0.0},
                         Row{"qkeras_bin_conv16_relu", 1.0 / 1024, 0.0}, Row{"qkeras_bin_conv16_tanh", 1.0 / 32768, 0.0},
                         Row{"qkeras_q16_bin_conv16", 1.0 / 32768, 0.0}, Row{"qkeras_q8_bin_dense0", 0.0, 1e-6},
                         Row{"qkeras_q8_bin_dense1", 0.0, 1e-6}, Row{"qkeras_bin_dense_relu16", 1.0 / 1024, 0.0},
                         Row{"qkeras_relu16_bin_dense", 0.0, 1e-6}, Row{"qkeras_q16_bin_conv16_rescale", 1.0 / 32768, 0.0},
                         Row{"qkeras_q8_bin_dense_relu16_0", 1.0 / 1024, 0.0},
                         Row{"qkeras_q8_bin_dense_relu16_1", 1.0 / 1024, 0.0}, Row{"qkeras_relu16_bin_conv", 0.0, 0.0},
                         Row{"qkeras_ternary_weights", 0.0, 1e-5}, Row{"qkeras_leaky_relu8", 1.0 / 32, 0.0}}) {
        const NdArray expected = load_npy(d / (r.model + "_output.npy"));
        const double largest = largest_magnitude(expected);
        for (const std::string& mode : modes) {
            SCOPED_TRACE(r.model + " " + mode);
            const fs::path out = d / ("val_" + r.model + "_" + mode);
            NdArray got;
            ASSERT_NO_FATAL_FAILURE(validate_on_fixture(d, r.model, mode, expected, got));
            if (r.model.find("bin_conv16") != std::string::npos && !r.model.ends_with("_rescale")) {
                std::stringstream lite;
                lite << std::ifstream(out / "network_lite.c").rdbuf();
                const char* kernel = r.model == "qkeras_q16_bin_conv16" ? "forward_lite_conv2d_is16os16ws1_fxp("
                                     : r.model.ends_with("relu")        ? "forward_lite_conv2d_is1ou16ws1_bn_pad1_optim1_fxp("
                                                                        : "forward_lite_conv2d_is1os16ws1_bn_pad0_fxp(";
                EXPECT_NE(lite.str().find(kernel), std::string::npos) << kernel;
            }
            if (r.model.starts_with("qkeras_q8_bin_dense") && r.model.find("relu16") == std::string::npos) {
                std::stringstream c;
                c << std::ifstream(out / "network_lite.c").rdbuf() << std::ifstream(out / "network.c").rdbuf();
                EXPECT_NE(c.str().find("forward_dense_is8of32ws1_bn(layer)"), std::string::npos) << c.str();
            }
            // The references keep the relu and tanh inputs off rounding ties: only float32 sums differ.
            for (std::int64_t i = 0; i < got.size(); ++i) {
                const double v = r.step > 0 ? got.get(i) * r.step : got.get(i);
                EXPECT_LE(std::abs(v - expected.get(i)), r.tolerance * largest) << i;
            }
        }
    }
    fs::remove_all(d);
}

// The in-sensor run time (target yorth1): there a convolution padded with a non-zero value gets
// an explicit Pad layer, and the 1-bit regular convolutions off the fast path run on the plain
// kernel, which pads with +1 (here unpadded once the Pad layer took the pads) or, padded with
// 0, on the zero-padding kernel. No validation runs for that target, so the generated C is built
// on the host with the run-time library's sources (warnings as errors) and run on the fixture's
// input: its outputs equal numpy's +-1 arithmetic exactly. Before, the pad rewrite never settled
// on these models (a Pad layer of no padding added again and again); and larq_bnn (padded -1,
// fast kernels, a float-output dense) stopped "expected a bool value, got int": the lite update
// stores flatten_output as the 0/1 of its u8 argument, which the kernel choice read as a bool.
TEST(KerasQuantizedE2e, InSensorBinaryConvolutionsBuiltForTheHostEqualSignArithmetic) {
    const fs::path d = quantized_models("yorth");
    if (d.empty()) GTEST_SKIP() << "no python3 with h5py";
    const fs::path src = fs::path(CORVANE_SOURCE_DIR);
    {
        std::ofstream main_c(d / "host_main.c");
        main_c << "#include <stdio.h>\n#include \"network.h\"\n"
                  "static unsigned char pool0[AI_NETWORK_ACTIVATIONS_SIZE + 16] __attribute__((aligned(16)));\n"
                  "int main(int argc, char** argv) {\n"
                  "    ai_handle net = NULL, pools[1];\n    ai_size sizes[1];\n    ai_u16 n = 0;\n"
                  "    ai_buffer *in, *out;\n    FILE* f;\n    (void)argc;\n"
                  "    pools[0] = pool0;\n    sizes[0] = AI_NETWORK_ACTIVATIONS_0_SIZE;\n"
                  "    if (network_create(&net).type != AI_ERROR_NONE) return 2;\n"
                  "    if (!network_init(net, pools, sizes, AI_NETWORK_ACTIVATIONS_COUNT, NULL, 0)) return 3;\n"
                  "    in = network_inputs(net, &n);\n"
                  "    if (!(f = fopen(argv[1], \"rb\")) || fread(in[0].data, 1, in[0].byte_size, f) != in[0].byte_size) return 4;\n"
                  "    fclose(f);\n"
                  "    if (network_run(net, NULL, NULL) != 1) return 5;\n"
                  "    out = network_outputs(net, &n);\n"
                  "    if (!(f = fopen(argv[2], \"wb\")) || fwrite(out[0].data, 1, out[0].byte_size, f) != out[0].byte_size) return 6;\n"
                  "    fclose(f);\n    return 0;\n}\n";
    }
    struct Row {
        std::string model;
        std::vector<std::string> calls;  // in the order of the layers
    };
    const std::vector<Row> rows = {
        {"larq_bin_conv", {"forward_pad(", "forward_lite_conv2d_is1os1ws1_bn(", "forward_pad(", "forward_lite_conv2d_is1os1ws1_bn("}},
        {"larq_bnn_thr", {"forward_lite_conv2d_is1os1ws1_bn(", "forward_lite_conv2d_is1os1ws1_bn_pad0("}},
        {"larq_bnn",
         {"forward_lite_conv2d_is1os1ws1_bn_pad1_optim2(", "forward_lite_conv2d_is1os1ws1_bn_pad1_optim2(",
          "forward_lite_dense_is1of32ws1("}},
    };
    // The run-time library's sources, built with the program's flags (their headers are the
    // library's own) into objects every model's program links.
    const std::string runtime_flags = "-std=c99 -O2 -Wall -Wextra -Werror -ffp-contract=off -I'" +
                                      (src / "runtime/include").string() + "' -I'" + (src / "runtime/src").string() + "'";
    std::string runtime_objects;
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(src / "runtime/src"))
            if (e.path().extension() == ".c") names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        std::string list;
        for (const std::string& n : names) {
            list += " '" + n + "'";
            runtime_objects += " 'runtime_objects/" + n.substr(0, n.size() - 2) + ".o'";
        }
        const auto compiled = sh("(launcher=$(command -v ccache || true); mkdir -p runtime_objects && for s in" + list +
                                     "; do CCACHE_DEPEND=1 $launcher cc " + runtime_flags + " -MD -c '" +
                                     (src / "runtime/src").string() + "'/\"$s\" -o runtime_objects/\"${s%.c}.o\" || exit $?; done)",
                                 d.string());
        ASSERT_EQ(compiled.status, 0) << compiled.out;
    }
    for (const Row& r : rows) {
        SCOPED_TRACE(r.model);
        const fs::path out = d / ("gen_" + r.model);
        const auto gen = run_program(CORVANE_PROGRAM, {"generate", "-m", (d / (r.model + ".h5")).string(), "--target", "yorth1",
                                                       "-o", out.string(), "-w", (d / "ws").string()});
        ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
        std::stringstream lite;
        lite << std::ifstream(out / "network_lite.c").rdbuf();
        std::size_t at = 0;
        for (const std::string& call : r.calls) {
            at = lite.str().find(call, at);
            ASSERT_NE(at, std::string::npos) << call << "\n" << lite.str();
            ++at;
        }
        // The program, the generated sources and the library's own, one object a source through the
        // compiler cache: the library's objects are compiled once for the three models, and the
        // other suite's compiles of the same sources are hits. Run in `d`, the generated folder
        // named relative to it.
        const std::string folder = "gen_" + r.model;
        const auto built = sh(object_build_command({"cc", runtime_flags + " -I" + folder,
                                                    {"host_main.c", folder + "/network.c", folder + "/network_data.c",
                                                     folder + "/network_lite.c", folder + "/network_data_params.c"},
                                                    runtime_objects + " -lm", folder + "/objects", folder + "/host", true}),
                              d.string());
        ASSERT_EQ(built.status, 0) << built.out << built.err;
        const NdArray input = load_npy(d / (r.model + "_input.npy"));
        {
            std::ofstream raw(out / "input.bin", std::ios::binary);
            for (std::int64_t i = 0; i < input.size(); ++i) {
                const float v = static_cast<float>(input.get(i));
                raw.write(reinterpret_cast<const char*>(&v), sizeof v);
            }
        }
        const auto ran = sh((out / "host").string() + " " + (out / "input.bin").string() + " " + (out / "output.bin").string());
        ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
        const NdArray expected = load_npy(d / (r.model + "_output.npy"));
        std::ifstream raw(out / "output.bin", std::ios::binary);
        std::vector<float> got(static_cast<std::size_t>(expected.size()));
        raw.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size() * sizeof(float)));
        ASSERT_EQ(raw.gcount(), static_cast<std::streamsize>(got.size() * sizeof(float)));
        for (std::int64_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], expected.get(i)) << i;
    }
    fs::remove_all(d);
}

// `validate` for the in-sensor target on the host: the code generated for yorth1 (its Pad layers
// and plain, zero-padding and fast 1-bit kernels) built here and run on the fixture's inputs
// equals numpy's +-1 arithmetic exactly. Before, every validate for that family stopped "NOT
// IMPLEMENTED: the yorth target family". On the device itself (no emulator of it here) the run
// stops by name before a file is written.
TEST(KerasQuantizedE2e, InSensorTargetValidatesOnTheHostAndRefusesTheDeviceByName) {
    const fs::path d = quantized_models("yorth_validate");
    if (d.empty()) GTEST_SKIP() << "no python3 with h5py";
    for (const std::string model : {"larq_bin_conv", "larq_bnn_thr", "larq_bnn"}) {
        SCOPED_TRACE(model);
        const fs::path out = d / ("val_" + model);
        const auto val = run_program(CORVANE_PROGRAM, {"validate", "-m", (d / (model + ".h5")).string(), "--target", "yorth1",
                                                       "--mode", "host", "--no-exec-model", "-vi",
                                                       (d / (model + "_input.npy")).string(), "-vo",
                                                       (d / (model + "_output.npy")).string(), "-o", out.string(), "-w",
                                                       (d / "ws").string()});
        ASSERT_EQ(val.status, 0) << val.out << val.err;
        std::stringstream lite;
        lite << std::ifstream(out / "network_lite.c").rdbuf();
        // The in-sensor kernel choice, not another family's.
        EXPECT_NE(lite.str().find(model == "larq_bnn" ? "forward_lite_conv2d_is1os1ws1_bn_pad1_optim2("
                                                      : "forward_lite_conv2d_is1os1ws1_bn("),
                  std::string::npos)
            << lite.str();
        const NdArray expected = load_npy(d / (model + "_output.npy"));
        const NdArray got = load_npz_member(out / "network_val_io.npz", "c_outputs_1");
        ASSERT_EQ(got.size(), expected.size());
        for (std::int64_t i = 0; i < got.size(); ++i) EXPECT_EQ(got.get(i), expected.get(i)) << i;
    }
    const fs::path out = d / "val_device";
    const auto dev = run_program(CORVANE_PROGRAM, {"validate", "-m", (d / "larq_bnn.h5").string(), "--target", "yorth1",
                                                   "--mode", "target", "--no-exec-model", "-vi",
                                                   (d / "larq_bnn_input.npy").string(), "-o", out.string(), "-w",
                                                   (d / "ws").string()});
    EXPECT_NE(dev.status, 0);
    EXPECT_NE((dev.out + dev.err).find("NOT IMPLEMENTED: a validation on the yorth device, which has no emulator here"),
              std::string::npos)
        << dev.out << dev.err;
    EXPECT_FALSE(fs::exists(out / "network.c"));
    fs::remove_all(d);
}
