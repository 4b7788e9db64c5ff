// A TFLite SOFTMAX computes exp(beta (x - max)) / sum with the model's beta, and beta 0 where
// the options are left out (the schema's default, which TFLite Micro reads): float32, int16 and
// int8-in/int16-out one-operator models written with flatc, against TFLite Micro's reference
// runner on the same inputs. int16 runs the framework's table kernel (its multiplier from beta and
// the input scale), int8 to int16 the int8 kernel's fixed point written to 16 bits (output 1/65536
// at zero point -32768, the one quantisation the framework takes), so the bytes are the
// framework's; float agrees within 1e-6. Before, every such model but a float one of beta 1
// stopped by name, an int16 one of beta 1 went through float and rounded other codes, and an int8
// one with int16 output ran in float between conversions, off by up to a few codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_e2e_softmax_beta {

namespace fs = std::filesystem;
using namespace generate_jobs;

struct BetaCase {
    std::string name;
    std::string type;           // FLOAT32, INT16 or INT8 (the input's; INT8 writes INT16 unless int8_out)
    std::optional<double> beta;  // none: the operator has no options
    std::vector<int> shape;
    double scale = 0.001;  // integer: the input's scale
    int zero = 0;          // integer: the input's zero point (the framework's int16 kernel takes 0 only)
    int amplitude = 0;     // integer: codes drawn in [zero - amplitude, zero + amplitude]
    bool int8_out = false;  // INT8: int8 output (scale 1/256, zero point -128) in place of INT16
};

std::string fmt_double(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

std::string softmax_json(const BetaCase& c) {
    const bool integer = c.type != "FLOAT32", int8 = c.type == "INT8";
    const std::string x_quant = integer ? R"(, "quantization": {"scale": [)" + fmt_double(c.scale) +
                                              R"(], "zero_point": [)" + std::to_string(c.zero) + "]}"
                                        : "";
    const std::string y_quant = !integer     ? ""
                                : c.int8_out ? R"(, "quantization": {"scale": [0.00390625], "zero_point": [-128]})"
                                : int8       ? R"(, "quantization": {"scale": [0.0000152587890625], "zero_point": [-32768]})"
                                             : R"(, "quantization": {"scale": [0.000030517578125], "zero_point": [0]})";
    const std::string options =
        c.beta ? R"(, "builtin_options_type": "SoftmaxOptions", "builtin_options": {"beta": )" + fmt_double(*c.beta) + "}"
               : "";
    return R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 25, "builtin_code": "SOFTMAX"}],
      "buffers": [{}], "subgraphs": [{"tensors": [{"name": "x", "type": ")" +
           c.type + R"(", "shape": )" + json_list(c.shape) + x_quant + R"(}, {"name": "y", "type": ")" +
           (c.int8_out ? std::string("INT8") : int8 ? std::string("INT16") : c.type) +
           R"(", "shape": )" + json_list(c.shape) + y_quant + R"(}], "inputs": [0], "outputs": [1],
      "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1])" + options + "}]}]}";
}

// Seeded input bytes: floats in [-4, 4), integer codes around the zero point.
std::vector<std::uint8_t> seeded_input(const BetaCase& c, std::uint32_t& state) {
    std::size_t n = 1;
    for (int d : c.shape) n *= std::size_t(d);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        if (c.type == "FLOAT32") {
            const float v = (float(state >> 8) / float(1u << 23) - 1.0f) * 4.0f;
            std::uint8_t b[4];
            std::memcpy(b, &v, 4);
            bytes.insert(bytes.end(), b, b + 4);
            continue;
        }
        const int draw = c.zero + int((state >> 8) % std::uint32_t(2 * c.amplitude + 1)) - c.amplitude;
        if (c.type == "INT8") {
            bytes.push_back(std::uint8_t(std::int8_t(std::clamp(draw, -128, 127))));
            continue;
        }
        const int code = std::clamp(draw, -32768, 32767);
        const auto v = std::uint16_t(std::int16_t(code));
        bytes.push_back(std::uint8_t(v & 255));
        bytes.push_back(std::uint8_t(v >> 8));
    }
    return bytes;
}

std::vector<float> floats_of(const std::string& hex) {
    const std::vector<std::uint8_t> b = from_hex(hex);
    std::vector<float> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

// The table: beta absent (0), 0.5, 1 and 2 over several input scales (multipliers below and above
// one), one row and several rows of the last axis. int8: input scales where every difference
// counts and where the widest fall below diff_min (written as the lowest code), a zero point off 0,
// a row wide enough that the sum has bits over one.
std::vector<BetaCase> beta_cases() {
    return {
        {"f_absent", "FLOAT32", std::nullopt, {1, 10}},
        {"f_b0_5_rows", "FLOAT32", 0.5, {2, 3, 7}},
        {"f_b2", "FLOAT32", 2.0, {1, 10}},
        {"f_b2_rows", "FLOAT32", 2.0, {2, 3, 7}},
        {"s_absent", "INT16", std::nullopt, {1, 10}, 0.001, 0, 6000},
        {"s_b0_5_rows", "INT16", 0.5, {2, 3, 7}, 0.001, 0, 8000},
        {"s_b1", "INT16", 1.0, {1, 10}, 0.001, 0, 6000},
        {"s_b1_small_scale", "INT16", 1.0, {1, 16}, 0.0001, 0, 32767},
        {"s_b2_rows", "INT16", 2.0, {2, 3, 7}, 0.0005, 0, 9000},
        {"s_b2_coarse", "INT16", 2.0, {1, 12}, 0.004, 0, 1500},
        {"s_b0_5_wide", "INT16", 0.5, {1, 40}, 0.01, 0, 900},
        {"q_b0_25", "INT8", 0.25, {1, 10}, 0.05, 0, 128},
        {"q_b1_rows", "INT8", 1.0, {2, 3, 7}, 0.0625, 3, 128},
        {"q_b1_cut", "INT8", 1.0, {1, 16}, 0.25, -5, 128},
        {"q_b0_5_fine", "INT8", 0.5, {1, 12}, 0.01, 0, 128},
        {"q_b2_wide", "INT8", 2.0, {1, 300}, 0.02, 10, 128},
        // The int8 kernels keep each exponential in a table by difference to the row's maximum:
        // rows longer than the table and many rows sharing it, ties at the maximum (a narrow
        // amplitude over a long row), beta x scale between 16 and 32 (where the framework's shift
        // of 31 leaves diff_min 0, the compiler's capped one -1), past 32 (the multiplier at its
        // cap), and tiny (every exponential near one: to 16 bits a sum past 512; to 8 bits just
        // under it, where the framework's reference stops). The runner's output line is read whole
        // up to 2048 bytes.
        {"q_b1_long", "INT8", 1.0, {1, 1000}, 0.03, 0, 128},
        {"q_b1_long_to8", "INT8", 1.0, {1, 1500}, 0.03, 0, 128, true},
        {"q_b0_7_rows_to8", "INT8", 0.7, {30, 9}, 0.1176, 25, 128, true},
        {"q_b1_long_rows_to8", "INT8", 1.0, {3, 600}, 0.02, -3, 128, true},
        {"q_b1_ties_to8", "INT8", 1.0, {4, 400}, 0.05, 100, 2, true},
        {"q_b1_ties", "INT8", 1.0, {2, 500}, 0.05, 100, 2},
        {"q_b2_scale10_to8", "INT8", 2.0, {6, 16}, 10.0, 0, 3, true},
        {"q_b2_scale10", "INT8", 2.0, {6, 16}, 10.0, 0, 3},
        {"q_b1_scale64_to8", "INT8", 1.0, {6, 16}, 64.0, 0, 2, true},
        {"q_b1_scale16_to8", "INT8", 1.0, {6, 16}, 16.0, 0, 2, true},
        {"q_b1_tiny_to8", "INT8", 1.0, {2, 500}, 1.0 / 16777216, 0, 128, true},
        {"q_b1_tiny", "INT8", 1.0, {1, 1000}, 1.0 / 16777216, 0, 128},
    };
}

}  // namespace unity_test_e2e_softmax_beta

namespace unity_test_e2e_softmax_beta {

// Each row through both C interfaces, run on the host and compared with TFLite Micro's outputs.
TEST(SoftmaxBeta, TheModelsBetaGivesTfliteMicrosOutputs) {
    const fs::path runner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
    if (!fs::exists(runner)) GTEST_SKIP() << "no TFLite Micro reference runner at " << runner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    corvane::testing_support::TempDir work;
    const std::vector<BetaCase> cases = beta_cases();
    std::vector<Job> jobs;
    std::vector<FrameworkRun> want;
    std::vector<fs::path> inputs;
    std::uint32_t state = 2027;
    for (const BetaCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path model = work.path() / (c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(softmax_json(c)));
        inputs.push_back(work.path() / (c.name + ".in.bin"));
        corvane::testing_support::write_bytes(inputs.back(), seeded_input(c, state));
        want.push_back(framework_run(runner, model, inputs.back()));
        ASSERT_EQ(want.back().status, 0) << want.back().out;
        add_jobs(jobs, c.name, model, work.path());
    }
    generate_and_build(jobs, work.path());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const BetaCase& c = cases[i / 2];
        SCOPED_TRACE(c.name + (jobs[i].legacy ? " legacy" : " lite"));
        ASSERT_TRUE(jobs[i].why.empty() && !jobs[i].unsupported) << jobs[i].said.substr(0, 600) << jobs[i].why.substr(0, 600);
        const std::vector<std::string> got = host_lines(jobs[i], {inputs[i / 2]});
        ASSERT_FALSE(got.empty());
        const std::string network = slurp(jobs[i].out / "network.c") + slurp(jobs[i].out / "network_lite.c");
        if (c.type != "FLOAT32") {
            // The framework's kernel, not a float detour.
            if (c.int8_out)
                EXPECT_TRUE(network.find(jobs[i].legacy ? "forward_sm_integer" : "forward_lite_nl_softmax_is8os8(") !=
                            std::string::npos);
            else
                EXPECT_NE(network.find(c.type == "INT8" ? "forward_sm_s8_s16" : "forward_sm_s16"), std::string::npos);
            EXPECT_EQ(got[0], want[i / 2].line);
            continue;
        }
        const std::vector<float> g = floats_of(got[0]), w = floats_of(want[i / 2].line);
        ASSERT_EQ(g.size(), w.size());
        double worst = 0;
        for (std::size_t e = 0; e < g.size(); ++e) worst = std::max(worst, double(std::abs(g[e] - w[e])));
        EXPECT_LT(worst, 1e-6);
    }
}

// validate's references take the same beta: the exact engine runs the int16 kernel and the int8
// one to int16 (not a float detour), the generated code equal to it at every code, on the host
// and on the emulated Cortex-M4; a float model agrees with TFLite's interpreter.
TEST(SoftmaxBeta, ValidateComparesWithAReferenceOfTheSameBeta) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!fs::exists(fs::path(CORVANE_BINARY_DIR) / "reference/tflite_runner.js")) GTEST_SKIP() << "no TFLite reference runner";
    const bool board = sh("command -v arm-none-eabi-gcc && command -v qemu-system-arm").status == 0;
    corvane::testing_support::TempDir work;
    for (const BetaCase& c : beta_cases()) {
        if (c.name != "s_absent" && c.name != "s_b2_rows" && c.name != "s_b2_coarse" && c.name != "f_b2_rows" &&
            c.name != "q_b1_rows" && c.name != "q_b1_cut")
            continue;
        for (const std::string mode : {"host", "target"}) {
            if (mode == "target" && !board) continue;
            SCOPED_TRACE(c.name + " " + mode);
            const fs::path dir = work.path() / (c.name + "_" + mode);
            fs::create_directories(dir);
            corvane::testing_support::write_bytes(dir / "m.tflite", corvane::testing_support::tflite_from_json(softmax_json(c)));
            const auto run = corvane::testing_support::run_program(
                CORVANE_PROGRAM,
                {"validate", "-m", (dir / "m.tflite").string(), "--target", mode == "host" ? "pelmoh7" : "pelmof4", "--mode",
                 mode, "-o", (dir / "o").string(), "-w", (dir / "w").string()},
                dir.string());
            const std::string said = run.out + run.err;
            EXPECT_EQ(run.status, 0) << said;
            if (c.type != "FLOAT32") {
                EXPECT_NE(said.find("TFLite reference: Corvane exact TFLite reference"), std::string::npos) << said;
                EXPECT_NE(said.find("Validation passed: x-cross max_lsb=0"), std::string::npos) << said;
            } else {
                EXPECT_NE(said.find("Validation passed: x-cross l2r="), std::string::npos) << said;
            }
        }
    }
}

}  // namespace unity_test_e2e_softmax_beta
