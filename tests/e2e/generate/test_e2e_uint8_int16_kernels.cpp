// One-operator TFLite models of int16 and uint8 max pools, uint8 fully connected layers and uint8
// relus (written with flatc), generated through both interfaces, built with the run-time library and run on the
// host, and through `validate --mode target` on the emulated Cortex-M4 where it is installed: the
// output bytes must be TFLite Micro's reference runner's.
//
// The runner takes the int16 models as they are. It refuses uint8 MAX_POOL_2D and FULLY_CONNECTED,
// so a uint8 model is compared with its int8 twin: every code and zero point less 128. TFLite's
// uint8 reference kernels compute on code minus zero point (unchanged by the shift), add the output
// zero point and clamp to the activation's codes (shifted with it), so the uint8 model's bytes are
// the twin's with the top bit flipped. (uint8 average pools round differently from their twins:
// they are checked against int8_reference.py instead, at the end.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/int8_models.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/npy.hpp"

namespace uint8_int16_kernels {

using namespace generate_jobs;
using namespace int8_models;

const fs::path kRunner = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

Operand s16(std::vector<int> shape, double scale) { return {std::move(shape), "INT16", scale, 0}; }
Operand u8(std::vector<int> shape, double scale, int zero_point) { return {std::move(shape), "UINT8", scale, zero_point}; }
Operand u8_constant(std::vector<int> shape, double scale, int zero_point, std::vector<std::uint8_t> codes) {
    return {std::move(shape), "UINT8", scale, zero_point, std::move(codes)};
}
Operand bias(const std::vector<std::int32_t>& v, double scale) {
    Operand o = i32_constant({int(v.size())}, v);
    o.scale = scale;
    return o;
}

std::string pool2d(const char* padding, int stride_w, int stride_h, int filter_w, int filter_h, const char* act) {
    return std::string(R"("builtin_options_type": "Pool2DOptions", "builtin_options": {"padding": ")") + padding +
           R"(", "stride_w": )" + std::to_string(stride_w) + R"(, "stride_h": )" + std::to_string(stride_h) +
           R"(, "filter_width": )" + std::to_string(filter_w) + R"(, "filter_height": )" + std::to_string(filter_h) +
           R"(, "fused_activation_function": ")" + act + R"("})";
}

// The int8 twin of a uint8 model: codes and zero points less 128 (other tensors as they are).
Int8Case int8_twin(Int8Case c) {
    auto shift = [](Operand& o) {
        if (o.type != "UINT8") return;
        o.type = "INT8";
        o.zero_point -= 128;
        for (std::uint8_t& b : o.data) b ^= 0x80;
    };
    for (Operand& o : c.inputs) shift(o);
    shift(c.output);
    c.name += "_twin";
    return c;
}

// Input bytes that cover the whole code range: 8-bit codes in a stride prime to 256, 16-bit codes
// spread over -32768..32767 with the extremes and small values near zero among them.
std::vector<std::uint8_t> input_of(const Operand& o) {
    const std::size_t n = elements(o.shape);
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i < n; ++i) {
        if (o.type == "INT16") {
            const std::uint16_t v = i % 11 == 5 ? std::uint16_t(i % 7) - 3 : std::uint16_t(i * 40503u + 7);
            b.push_back(std::uint8_t(v & 0xff));
            b.push_back(std::uint8_t(v >> 8));
        } else {
            b.push_back(std::uint8_t((i * 73 + 11) % 256));
        }
    }
    return b;
}

// The input bytes as a .npy file of the operand's type and shape (validate's input form).
void write_npy(const fs::path& path, const Operand& o, const std::vector<std::uint8_t>& bytes) {
    std::string shape = "(";
    for (int d : o.shape) shape += std::to_string(d) + ", ";
    shape = shape.substr(0, shape.size() - 2) + (o.shape.size() == 1 ? ",)" : ")");
    std::string header = std::string("{'descr': '") + (o.type == "INT16" ? "<i2" : o.type == "INT8" ? "|i1" : "|u1") +
                         "', 'fortran_order': False, 'shape': " + shape + ", }";
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    header += '\n';
    std::ofstream f(path, std::ios::binary);
    f.write("\x93NUMPY\x01\x00", 8);
    const char len[2] = {char(header.size() & 0xff), char(header.size() >> 8)};
    f.write(len, 2);
    f << header;
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The codes of an output array in hex, as the runner prints them (int16 little-endian).
std::string hex_codes(const corvane::NdArray& a, bool wide) {
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (std::int64_t i = 0; i < a.size(); ++i) {
        const auto v = std::uint16_t(std::int64_t(a.get(i)));
        for (int k = 0; k < (wide ? 2 : 1); ++k) {
            const std::uint8_t b = std::uint8_t(v >> (8 * k));
            s += hex[b >> 4];
            s += hex[b & 15];
        }
    }
    return s;
}

// The host program of each job of case `name` (both interfaces), run on `inputs`, prints `want`
// (output bytes in hex, `whose` reference's); a failure names the first byte that differs.
void expect_host_runs_give(const std::vector<Job>& jobs, const std::string& name, const std::vector<fs::path>& inputs,
                           const std::string& want, const std::string& whose) {
    for (const Job& job : jobs) {
        if (job.name != name) continue;
        SCOPED_TRACE(name + (job.legacy ? " (legacy interface)" : " (lite interface)"));
        ASSERT_FALSE(job.unsupported) << job.said;
        if (!job.why.empty()) {
            ADD_FAILURE() << job.why.substr(0, 600);
            continue;
        }
        const std::vector<std::string> got = host_lines(job, inputs);
        ASSERT_FALSE(got.empty());
        if (got[0] == want) continue;
        std::size_t at = 0;
        while (at < got[0].size() && at < want.size() && got[0][at] == want[at]) ++at;
        ADD_FAILURE() << "output differs from " << whose << " from byte " << at / 2 << ": got " << got[0].substr(at / 2 * 2, 32)
                      << ", want " << want.substr(at / 2 * 2, 32);
    }
}

// Generates and builds every case through both interfaces and compares each run's output bytes
// with the runner's (on the int8 twin for a uint8 model, its bytes' top bit flipped). With
// `float_stand_in`, validate has no exact reference for the operator and its float stand-in may
// call the run failed: the board's bytes are compared all the same.
void expect_runner_bytes(const std::vector<Int8Case>& cases, const std::string& tag, bool float_stand_in = false) {
    if (!fs::exists(kRunner)) GTEST_SKIP() << "no " << kRunner;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const fs::path work = fresh_scratch(tag);
    std::vector<Job> jobs;
    std::vector<std::vector<fs::path>> inputs(cases.size());
    std::vector<std::string> want(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Int8Case& c = cases[i];
        const fs::path model = work / (c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(model_json(c)));
        const bool unsigned8 = c.output.type == "UINT8";
        const Int8Case twin = unsigned8 ? int8_twin(c) : c;
        const fs::path ref_model = work / (twin.name + ".tflite");
        if (unsigned8)
            corvane::testing_support::write_bytes(ref_model, corvane::testing_support::tflite_from_json(model_json(twin)));
        std::vector<fs::path> ref_inputs;
        int k = 0;
        for (const Operand& o : c.inputs) {
            if (!o.data.empty()) continue;
            std::vector<std::uint8_t> bytes = input_of(o);
            inputs[i].push_back(work / (c.name + ".in" + std::to_string(k) + ".bin"));
            corvane::testing_support::write_bytes(inputs[i].back(), bytes);
            if (unsigned8) {
                for (std::uint8_t& b : bytes) b ^= 0x80;
                ref_inputs.push_back(work / (twin.name + ".in" + std::to_string(k) + ".bin"));
                corvane::testing_support::write_bytes(ref_inputs.back(), bytes);
            } else {
                ref_inputs.push_back(inputs[i].back());
            }
            ++k;
        }
        const FrameworkRun ref = framework_run(kRunner, ref_model, ref_inputs);
        ASSERT_EQ(ref.status, 0) << c.name << ": " << ref.out;
        want[i] = ref.line;
        if (unsigned8) {
            const auto bytes = from_hex(want[i]);
            static const char hex[] = "0123456789abcdef";
            want[i].clear();
            for (std::uint8_t b : bytes) {
                b ^= 0x80;
                want[i] += hex[b >> 4];
                want[i] += hex[b & 15];
            }
        }
        ASSERT_EQ(want[i].size(), 2 * elements(c.output.shape) * (c.output.type == "INT16" ? 2 : 1)) << c.name;
        add_jobs(jobs, c.name, model, work);
    }
    generate_and_build(jobs, work);
    for (std::size_t i = 0; i < cases.size(); ++i)
        ASSERT_NO_FATAL_FAILURE(expect_host_runs_give(jobs, cases[i].name, inputs[i], want[i], "TFLite Micro's"));
    // The emulated board: the generated C of each model built for the Cortex-M4 and run there.
    if (sh("command -v qemu-system-arm && command -v arm-none-eabi-gcc").status == 0) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Int8Case& c = cases[i];
            SCOPED_TRACE(c.name + " (emulated Cortex-M4)");
            // Each input of the model (a constant operand is none), in the order the host run takes them.
            std::vector<std::string> args = {"validate", "-m", (work / (c.name + ".tflite")).string(), "--target",
                                             "pelmof4", "--mode", "target", "-vi"};
            int k = 0;
            for (const Operand& in : c.inputs) {
                if (!in.data.empty()) continue;
                const fs::path npy = work / (c.name + ".in" + std::to_string(k++) + ".npy");
                write_npy(npy, in, input_of(in));
                args.push_back(npy.string());
            }
            const fs::path out = work / (c.name + "_board");
            for (const std::string& a : {std::string("-o"), out.string(), std::string("-w"), (work / (c.name + "_board_ws")).string()})
                args.push_back(a);
            const auto val = corvane::testing_support::run_program(CORVANE_PROGRAM, args);
            if (val.status != 0 && !(float_stand_in && fs::exists(out / "network_val_io.npz"))) {
                ADD_FAILURE() << "validate: " << val.out.substr(0, 1500) << val.err;
                continue;
            }
            EXPECT_EQ(hex_codes(corvane::load_npz_member(out / "network_val_io.npz", "c_outputs_1"), c.output.type == "INT16"),
                      want[i]);
        }
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// Shapes, SAME and VALID padding, strides and windows of each side, fused clamps; int16 zero points
// are 0 (TFLite's int16 quantisation), uint8 ones above 127 where a signed read would go wrong.
TEST(GenerateWideMaxPools, Int16AndUint8MaxPoolsGiveTfliteMicrosBytes) {
    expect_runner_bytes(
        {
            {"s16_same_s2_f3", "MAX_POOL_2D", {s16({1, 7, 7, 6}, 0.001)}, s16({1, 4, 4, 6}, 0.001),
             pool2d("SAME", 2, 2, 3, 3, "NONE")},
            {"s16_valid_s1_f2x3", "MAX_POOL_2D", {s16({1, 6, 5, 3}, 0.0005)}, s16({1, 4, 4, 3}, 0.0005),
             pool2d("VALID", 1, 1, 2, 3, "NONE")},
            {"s16_same_s3x1_relu6", "MAX_POOL_2D", {s16({1, 5, 9, 4}, 0.0004)}, s16({1, 5, 3, 4}, 0.0004),
             pool2d("SAME", 3, 1, 3, 2, "RELU6")},
            {"s16_same_s1_relu", "MAX_POOL_2D", {s16({1, 4, 4, 5}, 0.002)}, s16({1, 4, 4, 5}, 0.002),
             pool2d("SAME", 1, 1, 2, 2, "RELU")},
            {"u8_same_s2_f3", "MAX_POOL_2D", {u8({1, 7, 7, 6}, 0.0235, 125)}, u8({1, 4, 4, 6}, 0.0235, 125),
             pool2d("SAME", 2, 2, 3, 3, "NONE")},
            {"u8_valid_s2x1_f3x2", "MAX_POOL_2D", {u8({1, 6, 8, 5}, 0.0471, 140)}, u8({1, 5, 3, 5}, 0.0471, 140),
             pool2d("VALID", 2, 1, 3, 2, "NONE")},
            {"u8_same_s1_relu", "MAX_POOL_2D", {u8({1, 5, 5, 3}, 0.0235, 140)}, u8({1, 5, 5, 3}, 0.0235, 140),
             pool2d("SAME", 1, 1, 3, 3, "RELU")},
            {"u8_same_s2_relu6", "MAX_POOL_2D", {u8({1, 6, 6, 4}, 0.0392, 100)}, u8({1, 3, 3, 4}, 0.0392, 100),
             pool2d("SAME", 2, 2, 2, 2, "RELU6")},
        },
        "widemp");
}

std::string fc_options(const char* act) {
    return std::string(R"("builtin_options_type": "FullyConnectedOptions", "builtin_options": {"fused_activation_function": ")") +
           act + R"("})";
}

// Row counts, widths that are and are not multiples of four, weight and output zero points on both
// sides of 128, with and without a bias, fused clamps.
TEST(GenerateUint8FullyConnected, LayersGiveTfliteMicrosBytes) {
    const double sx = 0.0235, sw = 0.0118;
    expect_runner_bytes(
        {
            {"u8_fc", "FULLY_CONNECTED",
             {u8({2, 16}, sx, 125), u8_constant({8, 16}, sw, 130, codes(128, 37, 11)),
              bias({-3000, -2000, -1000, 0, 1000, 2000, 3000, 4000}, sx * sw)},
             u8({2, 8}, 0.05, 120), fc_options("NONE")},
            {"u8_fc_rows_relu", "FULLY_CONNECTED",
             {u8({3, 21}, sx, 140), u8_constant({7, 21}, sw, 101, codes(147, 53, 7)),
              bias({500, -700, 900, -1100, 1300, -1500, 0}, sx * sw)},
             u8({3, 7}, 0.03, 140), fc_options("RELU")},
            {"u8_fc_relu6", "FULLY_CONNECTED",
             {u8({1, 40}, 0.0471, 128), u8_constant({9, 40}, 0.0078, 150, codes(360, 29, 3)),
              bias({0, 100, -100, 2000, -2000, 40000, -40000, 7, -7}, 0.0471 * 0.0078)},
             u8({1, 9}, 0.04, 30), fc_options("RELU6")},
            {"u8_fc_no_bias", "FULLY_CONNECTED",
             {u8({4, 12}, sx, 0), u8_constant({5, 12}, sw, 255, codes(60, 97, 1))}, u8({4, 5}, 0.1, 200),
             fc_options("NONE")},
        },
        "u8fc");
}

// uint8 activations on their own: the lower bound is the output's zero point, read unsigned (above
// 127 an int8 reading clamps at the wrong code); with and without a rescaling to the output.
TEST(GenerateUint8Relu, ClampsAtTheUnsignedZeroPoint) {
    const std::vector<int> s256 = {1, 4, 8, 8};
    expect_runner_bytes(
        {
            {"u8_relu_zp140", "RELU", {u8(s256, 0.0235, 140)}, u8(s256, 0.0235, 140)},
            {"u8_relu_rescaled", "RELU", {u8(s256, 0.0471, 180)}, u8(s256, 0.0302, 150)},
            {"u8_relu6_zp200", "RELU6", {u8(s256, 0.0235, 200)}, u8(s256, 0.0235, 200)},
        },
        "u8relu");
}

// int8 DIV (it stopped at generate: the library had no int8 divide): each operand broadcast once,
// a fused RELU, and divisor codes at their zero point (the framework's reciprocal of 0 is
// reproduced). Output multipliers in [128, 256) keep every shift within 31 bits, where the
// framework's arithmetic is defined for every code pair. validate holds them to its exact
// reference and passes (its float stand-in differed where a divisor is at its zero point).
TEST(GenerateInt8Divide, BroadcastDivisionsGiveTfliteMicrosBytes) {
    expect_runner_bytes(
        {
            {"s8_div_channels", "DIV", {q8({1, 4, 4, 16}, 0.05, -3), q8({1, 1, 1, 16}, 0.02, 47)},
             q8({1, 4, 4, 16}, 0.0156, -5), fused("DivOptions", "NONE")},
            {"s8_div_pixels_relu", "DIV", {q8({1, 4, 4, 1}, 0.03, 10), q8({1, 4, 4, 8}, 0.04, -20)},
             q8({1, 4, 4, 8}, 0.00375, -128), fused("DivOptions", "RELU")},
        },
        "s8div");
}

// uint8 DIV (it stopped at generate: the library had no uint8 divide), against the int8 twin as
// the runner takes no uint8 DIV: each operand broadcast once, fused clamps, zero points on both sides
// of 128, every divisor code (its zero point among them) in the pixel case. Output multipliers of
// 2^7 and more keep every shift within 31 bits. validate holds them to its exact reference.
TEST(GenerateUint8Divide, BroadcastDivisionsGiveTheInt8TwinsBytes) {
    expect_runner_bytes(
        {
            {"u8_div_channels", "DIV", {u8({1, 4, 4, 16}, 0.05, 125), u8({1, 1, 1, 16}, 0.02, 175)},
             u8({1, 4, 4, 16}, 0.0156, 123), fused("DivOptions", "NONE")},
            {"u8_div_pixels_relu", "DIV", {u8({1, 4, 4, 1}, 0.03, 138), u8({1, 4, 4, 16}, 0.04, 108)},
             u8({1, 4, 4, 16}, 0.00375, 0), fused("DivOptions", "RELU")},
            {"u8_div_same_relu6", "DIV", {u8({1, 256}, 0.8, 128), u8({1, 256}, 0.05, 200)},
             u8({1, 256}, 0.02, 60), fused("DivOptions", "RELU6")},
        },
        "u8div");
}

// uint8 average pools (the runner refuses them; the twin would round halves of negative sums the
// other way): against int8_reference.py, TFLite's uint8 kernel in plain integers. Edge windows of
// SAME padding hold 4, 6 and 9 codes, so halves occur.
TEST(GenerateUint8AveragePool, PoolsGiveTflitesBytes) {
    expect_reference_bytes(
        {
            {"u8_avg_same_s2_f3", "AVERAGE_POOL_2D", {u8({1, 7, 7, 6}, 0.0235, 140)}, u8({1, 4, 4, 6}, 0.0235, 140),
             pool2d("SAME", 2, 2, 3, 3, "NONE")},
            {"u8_avg_valid_s1_f2x3_relu6", "AVERAGE_POOL_2D", {u8({1, 6, 5, 4}, 0.0392, 100)},
             u8({1, 4, 4, 4}, 0.0392, 100), pool2d("VALID", 1, 1, 2, 3, "RELU6")},
            {"u8_avg_same_s1_f2_relu", "AVERAGE_POOL_2D", {u8({1, 5, 5, 3}, 0.0235, 150)}, u8({1, 5, 5, 3}, 0.0235, 150),
             pool2d("SAME", 1, 1, 2, 2, "RELU")},
            // On the inputs above each window's mean is a whole code (codes in steps of an even
            // channel count; the third's relu bound of 150 clamps all its codes): no rounding shows.
            // Five channels put each 2x2 window's mean half a code past a whole one.
            {"u8_avg_same_s1_f2_ch5", "AVERAGE_POOL_2D", {u8({1, 6, 6, 5}, 0.0235, 128)}, u8({1, 6, 6, 5}, 0.0235, 128),
             pool2d("SAME", 1, 1, 2, 2, "NONE")},
        },
        "u8avg");
}

// int8 pools of scales at most 1e-6 apart pass TFLite Micro's check, which then copies the codes
// (as Int16Operators.PoolsOfScalesWithinAMillionthKeepTheCodes checks for int16). Scales this small
// put 1e-6 at ratios of 0.917 and 1.1, which would move most codes by steps.
TEST(GenerateWideMaxPools, Int8PoolsOfScalesWithinAMillionthKeepTheCodes) {
    expect_runner_bytes(
        {
            {"s8_max_near_scales_valid_f2", "MAX_POOL_2D", {q8({1, 6, 6, 3}, 0.00001, -5)}, q8({1, 3, 3, 3}, 0.0000109, -5),
             pool2d("VALID", 2, 2, 2, 2, "NONE")},
            {"s8_avg_near_scales_same_f3x2", "AVERAGE_POOL_2D", {q8({1, 9, 8, 5}, 0.00001, 7)},
             q8({1, 5, 4, 5}, 0.0000091, 7), pool2d("SAME", 2, 2, 2, 3, "NONE")},
        },
        "s8near");
}

// uint8 pools whose output has another scale and zero point: TFLite's kernels (TFLite Micro has
// none) assert one quantisation in debug builds only and copy the codes, as int8_reference.py does;
// they were requantised here. Windows of 4, 6 and 9 codes; a fused relu clamps at the output's zero
// point.
TEST(GenerateUint8Pools, PoolsOfTwoQuantisationsCopyTheCodesAsTflite) {
    expect_reference_bytes(
        {
            {"u8_max_two_scales_same_s2_f3", "MAX_POOL_2D", {u8({1, 7, 7, 6}, 0.0235, 140)}, u8({1, 4, 4, 6}, 0.0471, 100),
             pool2d("SAME", 2, 2, 3, 3, "NONE")},
            {"u8_max_two_scales_valid_relu", "MAX_POOL_2D", {u8({1, 6, 6, 4}, 0.02, 128)}, u8({1, 3, 3, 4}, 0.016, 150),
             pool2d("VALID", 2, 2, 2, 2, "RELU")},
            {"u8_avg_two_scales_same_s1_f2_ch5", "AVERAGE_POOL_2D", {u8({1, 6, 6, 5}, 0.0235, 128)},
             u8({1, 6, 6, 5}, 0.03, 110), pool2d("SAME", 1, 1, 2, 2, "NONE")},
        },
        "u8twoq");
}

// Weight codes of steps of 32 around the zero point 100, some past int8 once it is taken off
// (228 is 128 above it): 100 + 32 * (((i * step) % 8) - 3).
std::vector<std::uint8_t> wide_weights(std::size_t n, std::size_t step) {
    std::vector<std::uint8_t> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(std::uint8_t(100 + 32 * (int((i * step) % 8) - 3)));
    return v;
}

std::string conv_options(const char* type, const char* padding, int stride, const char* act, int multiplier) {
    return std::string(R"("builtin_options_type": ")") + type + R"(", "builtin_options": {"padding": ")" + padding +
           R"(", "stride_w": )" + std::to_string(stride) + R"(, "stride_h": )" + std::to_string(stride) +
           (multiplier > 0 ? R"(, "depth_multiplier": )" + std::to_string(multiplier) : std::string()) +
           R"(, "fused_activation_function": ")" + act + R"("})";
}

struct ConvCase {
    Int8Case model;      // its first input and its output are the graph's
    std::string kernel;  // a kernel the generated code must call (empty: any)
    std::string json;    // the model, when not model_json(model)
    int conversions = -1;  // the conversion layers the generated network must have (-1: any number)
};

// The conversion layers of a generated network, counted in its report's C layer table.
int conversion_layers(const fs::path& out) {
    std::istringstream report(slurp(out / "network_generate_report.txt"));
    int n = 0;
    bool c_layers = false;
    for (std::string line; std::getline(report, line);) {
        if (line.rfind("C-Layers", 0) == 0) c_layers = true;
        else if (c_layers && line.find(" Conversion") != std::string::npos) ++n;
    }
    return n;
}

// A model of two operators, the second reading the first's output as its input 0; the graph's
// input is the first's input 0, its output the second's.
std::string chain_json(const Int8Case& a, const Int8Case& b) {
    auto list = [](const std::vector<int>& v) {
        std::string s = "[";
        for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
        return s + "]";
    };
    std::string tensors, buffers = "{}";
    int count = 0, buffer = 1;
    auto tensor = [&](const Operand& o) {
        if (!tensors.empty()) tensors += ", ";
        std::ostringstream scale;
        scale.precision(9);
        scale << o.scale;
        tensors += R"({"name": "t)" + std::to_string(count) + R"(", "type": ")" + o.type + R"(", "shape": )" + list(o.shape);
        if (o.scale != 0.0)
            tensors += R"(, "quantization": {"scale": [)" + scale.str() + R"(], "zero_point": [)" +
                       std::to_string(o.zero_point) + "]}";
        if (!o.data.empty()) {
            tensors += R"(, "buffer": )" + std::to_string(buffer++);
            std::vector<int> bytes(o.data.begin(), o.data.end());
            buffers += R"(, {"data": )" + list(bytes) + "}";
        }
        tensors += "}";
        return count++;
    };
    std::vector<int> a_in, b_in;
    for (const Operand& o : a.inputs) a_in.push_back(tensor(o));
    const int mid = tensor(a.output);
    b_in.push_back(mid);
    for (std::size_t i = 1; i < b.inputs.size(); ++i) b_in.push_back(tensor(b.inputs[i]));
    const int out = tensor(b.output);
    auto op = [&](int code, const std::vector<int>& ins, int o, const std::string& options) {
        return R"({"opcode_index": )" + std::to_string(code) + R"(, "inputs": )" + list(ins) + R"(, "outputs": [)" +
               std::to_string(o) + "]" + (options.empty() ? std::string() : ", " + options) + "}";
    };
    return std::string(R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 0, "builtin_code": ")") + a.code +
           R"("}, {"deprecated_builtin_code": 0, "builtin_code": ")" + b.code + R"("}], "buffers": [)" + buffers +
           R"(], "subgraphs": [{"tensors": [)" + tensors + R"(], "inputs": [)" + std::to_string(a_in[0]) +
           R"(], "outputs": [)" + std::to_string(out) + R"(], "operators": [)" + op(0, a_in, mid, a.options) + ", " +
           op(1, b_in, out, b.options) + "]}]}";
}

// Generates and builds each uint8 convolution through both interfaces (with `options` added) and
// compares the host run's output bytes with int8_reference.py's (TFLite's uint8 convolution in
// plain integers; the runner has no uint8 convolution). With `signed_input` the code is handed the
// input's signed twin (top bit flipped), as generate.sssa makes it. With `board`, each model is
// also validated on the emulated Cortex-M4 where it is installed, against the same bytes.
void expect_uint8_conv_reference(const std::vector<ConvCase>& cases, const std::string& tag,
                                 const std::vector<std::string>& options, bool signed_input, bool board) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const fs::path work = fresh_scratch(tag);
    std::vector<Job> jobs;
    std::string list;
    for (const ConvCase& c : cases) {
        const Int8Case& m = c.model;
        const std::string json = c.json.empty() ? model_json(m) : c.json;
        corvane::testing_support::write_text(work / (m.name + ".json"), json);
        corvane::testing_support::write_bytes(work / (m.name + ".tflite"), corvane::testing_support::tflite_from_json(json));
        // The model's uint8 input for the reference; the code's (its signed twin, if asked).
        std::vector<std::uint8_t> bytes = input_bytes(m.inputs[0], 0, m.output.scale);
        corvane::testing_support::write_bytes(work / (m.name + ".in0.bin"), bytes);
        if (signed_input)
            for (std::uint8_t& b : bytes) b ^= 0x80;
        corvane::testing_support::write_bytes(work / (m.name + ".in0c.bin"), bytes);
        list += (work / (m.name + ".json")).string() + " " + (work / (m.name + ".in0.bin")).string() + "\n";
        add_jobs(jobs, m.name, work / (m.name + ".tflite"), work);
    }
    for (Job& job : jobs) job.options = options;
    std::vector<std::string> want;
    ASSERT_NO_FATAL_FAILURE(int8_reference_lines(work, list, cases.size(), want));
    generate_and_build(jobs, work);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Int8Case& m = cases[i].model;
        ASSERT_EQ(want[i].size(), 2 * elements(m.output.shape)) << m.name << ": " << want[i].substr(0, 300);
        // Not every output is the zero point, nor every one a saturated code.
        EXPECT_GT(std::set<std::string>({want[i].substr(0, 2), want[i].substr(2, 2), want[i].substr(8, 2)}).size(), 1u)
            << m.name;
        for (const Job& job : jobs) {
            if (job.name != m.name) continue;
            SCOPED_TRACE(m.name + (job.legacy ? " (legacy interface)" : " (lite interface)"));
            ASSERT_TRUE(job.why.empty() && !job.unsupported) << job.said << job.why.substr(0, 600);
            const std::string net = slurp(job.out / "network.c") + slurp(job.out / "network_lite.c");
            if (!cases[i].kernel.empty()) {
                EXPECT_NE(net.find(cases[i].kernel), std::string::npos) << "no " << cases[i].kernel;
            }
            if (cases[i].conversions >= 0) {
                EXPECT_EQ(conversion_layers(job.out), cases[i].conversions);
            }
            const std::vector<std::string> got = host_lines(job, {work / (m.name + ".in0c.bin")});
            ASSERT_FALSE(got.empty());
            if (got[0] == want[i]) continue;
            std::size_t at = 0, off = 0;
            for (std::size_t k = 0; k + 1 < got[0].size() && k + 1 < want[i].size(); k += 2)
                if (got[0].compare(k, 2, want[i], k, 2) != 0) off += (off == 0 ? (at = k, 1) : 1);
            ADD_FAILURE() << off << " of " << elements(m.output.shape) << " codes differ from TFLite's, the first at hex digit "
                          << at << ": got " << got[0].substr(at / 4 * 4, 32) << ", want " << want[i].substr(at / 4 * 4, 32);
        }
    }
    if (board && sh("command -v qemu-system-arm && command -v arm-none-eabi-gcc").status == 0) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Int8Case& m = cases[i].model;
            SCOPED_TRACE(m.name + " (emulated Cortex-M4)");
            const fs::path npy = work / (m.name + ".in0.npy");
            write_npy(npy, m.inputs.front(), input_bytes(m.inputs[0], 0, m.output.scale));
            // The reference's bytes as the expected outputs: validate's own TFLite engine runs other
            // kernels, a step or two off TFLite's reference ones on a few codes of a chain.
            const fs::path expected = work / (m.name + ".out.npy");
            write_npy(expected, m.output, from_hex(want[i]));
            const fs::path out = work / (m.name + "_board");
            const auto val = corvane::testing_support::run_program(
                CORVANE_PROGRAM, {"validate", "-m", (work / (m.name + ".tflite")).string(), "--target", "pelmof4", "--mode",
                                  "target", "-vi", npy.string(), "--valoutput", expected.string(), "-o", out.string(), "-w",
                                  (work / (m.name + "_board_ws")).string()});
            if (val.status != 0) {
                ADD_FAILURE() << "validate: " << val.out.substr(0, 1500) << val.err;
                continue;
            }
            EXPECT_EQ(hex_codes(corvane::load_npz_member(out / "network_val_io.npz", "c_outputs_1"), false), want[i]);
        }
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// Forms no converter writes and TFLite's interpreter refuses or reads otherwise: uint8 max pools
// whose input scale is negative (the largest real value is the smallest code), and uint8 fully
// connected layers whose weights have a scale and zero point per output (a one-row layer, and
// layers of several rows, which once became convolutions that have no such kernel). The reference
// is numpy on real values: dequantised codes, the pool's maximum or the float product plus bias,
// quantised to the output (half to even) and clamped to the activation.
struct RealCase {
    std::string name, json;
    std::vector<int> in_shape;
};

std::string floats(const std::vector<double>& v) {
    std::ostringstream s;
    s.precision(9);
    for (std::size_t i = 0; i < v.size(); ++i) s << (i ? ", " : "") << v[i];
    return "[" + s.str() + "]";
}

std::string ints(const std::vector<int>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return "[" + s + "]";
}

std::string qtensor(const std::string& name, const std::string& type, const std::vector<int>& shape,
                    const std::vector<double>& scales, const std::vector<int>& zeros, int buffer = 0) {
    return R"({"name": ")" + name + R"(", "type": ")" + type + R"(", "shape": )" + ints(shape) +
           (buffer ? R"(, "buffer": )" + std::to_string(buffer) : std::string()) + R"(, "quantization": {"scale": )" +
           floats(scales) + R"(, "zero_point": )" + ints(zeros) + R"(, "quantized_dimension": 0}})";
}

RealCase negative_scale_pool(const std::string& name, std::vector<int> in, std::vector<int> out, double s_in, int z_in,
                             double s_out, int z_out, const std::string& options) {
    const std::string json = R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 0, "builtin_code": "MAX_POOL_2D"}],)"
                             R"( "buffers": [{}], "subgraphs": [{"tensors": [)" +
                             qtensor("in", "UINT8", in, {s_in}, {z_in}) + ", " + qtensor("out", "UINT8", out, {s_out}, {z_out}) +
                             R"(], "inputs": [0], "outputs": [1], "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1], )" +
                             options + "}]}]}";
    return {name, json, in};
}

RealCase channel_fc(const std::string& name, int rows, int n_in, const std::vector<double>& sw, const std::vector<int>& zw,
                    bool with_bias, int z_out, const char* act) {
    const double sx = 0.0235, so = 0.05;
    const int n_out = int(sw.size());
    std::vector<int> w(std::size_t(n_out * n_in));
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = int((i * 89 + 23) % 256);
    std::vector<int> bias_bytes;
    std::vector<double> sb;
    for (int o = 0; o < n_out; ++o) {
        const std::int32_t b = (o % 2 ? -1 : 1) * (700 * o + 150);
        for (int k = 0; k < 4; ++k) bias_bytes.push_back(int((std::uint32_t(b) >> (8 * k)) & 0xff));
        sb.push_back(sx * sw[std::size_t(o)]);
    }
    std::string tensors = qtensor("in", "UINT8", {rows, n_in}, {sx}, {125}) + ", " +
                          qtensor("w", "UINT8", {n_out, n_in}, sw, zw, 1) + ", ";
    std::string buffers = R"({}, {"data": )" + ints(w) + "}";
    std::string inputs = "[0, 1, -1]";
    if (with_bias) {
        tensors += qtensor("b", "INT32", {n_out}, sb, std::vector<int>(std::size_t(n_out), 0), 2) + ", ";
        buffers += R"(, {"data": )" + ints(bias_bytes) + "}";
        inputs = "[0, 1, 2]";
    }
    const int out = with_bias ? 3 : 2;
    tensors += qtensor("out", "UINT8", {rows, n_out}, {so}, {z_out});
    const std::string json =
        R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 0, "builtin_code": "FULLY_CONNECTED"}], "buffers": [)" +
        buffers + R"(], "subgraphs": [{"tensors": [)" + tensors + R"(], "inputs": [0], "outputs": [)" + std::to_string(out) +
        R"(], "operators": [{"opcode_index": 0, "inputs": )" + inputs + R"(, "outputs": [)" + std::to_string(out) +
        R"(], "builtin_options_type": "FullyConnectedOptions", "builtin_options": {"fused_activation_function": ")" + act +
        R"("}}]}]})";
    return {name, json, {rows, n_in}};
}

// numpy on real values, from each model's JSON and its input bytes: one hex line per case.
const char* kRealReference = R"PY(
import json
import numpy as np

def hexline(codes):
    return "".join("%02x" % int(c) for c in codes.reshape(-1))

def quantise(real, q, act_lo=0, act_hi=255):
    s, z = q["scale"][0], q["zero_point"][0]
    return np.clip(np.rint(real / s) + z, max(0, act_lo), min(255, act_hi))

for line in open(LIST).read().split("\n"):
    if not line:
        continue
    model_path, input_path = line.split()
    m = json.load(open(model_path))
    g = m["subgraphs"][0]
    op = g["operators"][0]
    t = g["tensors"]
    x_t = t[op["inputs"][0]]
    y_t = t[op["outputs"][0]]
    x = np.fromfile(input_path, np.uint8).astype(np.float64).reshape(x_t["shape"])
    xq = x_t["quantization"]
    xr = (x - xq["zero_point"][0]) * xq["scale"][0]
    code = m["operator_codes"][0]["builtin_code"]
    o = op["builtin_options"]
    if code == "MAX_POOL_2D":
        n, h, w, c = xr.shape
        _, oh, ow, _ = y_t["shape"]
        fh, fw, sh, sw = o["filter_height"], o["filter_width"], o["stride_h"], o["stride_w"]
        if o["padding"] == "SAME":
            ph = max((oh - 1) * sh + fh - h, 0) // 2
            pw = max((ow - 1) * sw + fw - w, 0) // 2
        else:
            ph = pw = 0
        y = np.zeros((n, oh, ow, c))
        for i in range(oh):
            for j in range(ow):
                y0, x0 = i * sh - ph, j * sw - pw
                win = xr[:, max(y0, 0):min(y0 + fh, h), max(x0, 0):min(x0 + fw, w), :]
                y[:, i, j, :] = win.max(axis=(1, 2))
        print(hexline(quantise(y, y_t["quantization"])))
    else:
        wt = t[op["inputs"][1]]
        wq = wt["quantization"]
        wc = np.array(m["buffers"][wt["buffer"]]["data"], np.float64).reshape(wt["shape"])
        wr = (wc - np.array(wq["zero_point"], np.float64)[:, None]) * np.array(wq["scale"], np.float64)[:, None]
        y = xr @ wr.T
        if op["inputs"][2] >= 0:
            bt = t[op["inputs"][2]]
            b = np.frombuffer(bytes(m["buffers"][bt["buffer"]]["data"]), "<i4").astype(np.float64)
            y = y + b * np.array(bt["quantization"]["scale"], np.float64)
        z = y_t["quantization"]["zero_point"][0]
        lo = z if o["fused_activation_function"] == "RELU" else 0
        print(hexline(quantise(y, y_t["quantization"], act_lo=lo)))
)PY";

void expect_real_reference_bytes(const std::vector<RealCase>& cases, const std::string& tag) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const fs::path work = fresh_scratch(tag);
    std::vector<Job> jobs;
    std::string list;
    std::vector<fs::path> inputs;
    for (const RealCase& c : cases) {
        corvane::testing_support::write_text(work / (c.name + ".json"), c.json);
        const fs::path model = work / (c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(c.json));
        inputs.push_back(work / (c.name + ".in0.bin"));
        corvane::testing_support::write_bytes(inputs.back(), input_of(u8(c.in_shape, 1.0, 0)));
        list += (work / (c.name + ".json")).string() + " " + inputs.back().string() + "\n";
        add_jobs(jobs, c.name, model, work);
    }
    std::ofstream(work / "cases.list") << list;
    std::vector<std::string> want;
    ASSERT_TRUE(reference_lines(work, "LIST = r'" + (work / "cases.list").string() + "'\n" + kRealReference, want));
    ASSERT_EQ(want.size(), cases.size());
    generate_and_build(jobs, work);
    for (std::size_t i = 0; i < cases.size(); ++i)
        ASSERT_NO_FATAL_FAILURE(expect_host_runs_give(jobs, cases[i].name, {inputs[i]}, want[i], "numpy's"));
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// SAME and VALID windows, the output at the input's quantisation or rescaled (to a negative scale,
// and to a positive one, where the smallest code gives the largest value still).
TEST(GenerateUint8MaxPools, NegativeInputScalesPoolTheLargestRealValue) {
    expect_real_reference_bytes(
        {
            negative_scale_pool("u8_neg_same_s2_f3", {1, 5, 5, 3}, {1, 3, 3, 3}, -0.0235, 140, -0.0235, 140,
                                pool2d("SAME", 2, 2, 3, 3, "NONE")),
            negative_scale_pool("u8_neg_valid_s2x1_f3x2_rescaled", {1, 6, 7, 4}, {1, 5, 3, 4}, -0.0235, 140, -0.0301, 100,
                                pool2d("VALID", 2, 1, 3, 2, "NONE")),
            negative_scale_pool("u8_neg_to_positive_same_s1_f2", {1, 4, 4, 5}, {1, 4, 4, 5}, -0.02, 128, 0.0257, 60,
                                pool2d("SAME", 1, 1, 2, 2, "NONE")),
        },
        "u8negmp");
}

// One row (a dense kernel), three and four rows (once turned into a convolution that stopped on
// forward_conv2d_integer_UAUA_ch), weight zero points across the code range, widths that are not
// multiples of four, no bias, and a relu whose bound is an unsigned zero point past 127.
TEST(GenerateUint8FullyConnected, WeightsOfAScalePerOutputGiveNumpysBytes) {
    const std::vector<double> sw = {0.01, 0.02, 0.005, 0.012, 0.03};
    const std::vector<int> zw = {130, 10, 250, 128, 60};
    expect_real_reference_bytes(
        {
            channel_fc("u8_fc_ch_row", 1, 12, sw, zw, true, 120, "NONE"),
            channel_fc("u8_fc_ch_rows", 3, 13, sw, zw, true, 120, "NONE"),
            channel_fc("u8_fc_ch_rows_relu", 4, 21, {0.004, 0.009, 0.0071}, {0, 255, 77}, true, 140, "RELU"),
            channel_fc("u8_fc_ch_no_bias", 2, 7, {0.011, 0.006, 0.02, 0.015}, {200, 3, 128, 90}, false, 100, "NONE"),
        },
        "u8fcch");
}

// A 1x1 convolution, a strided 3x3 and a depthwise 3x3 of wide weights (above), named `prefix`
// + conv_1x1, conv_3x3_s2, dw_3x3, each with the integer kernel it must call.
std::vector<ConvCase> wide_weight_convs(const std::string& prefix) {
    const double sx = 0.015625, sw = 0.0078125, so = 0.03125;  // sx * sw / so = 2^-8
    return {
        {{prefix + "conv_1x1", "CONV_2D",
          {u8({1, 8, 8, 2}, sx, 64), u8_constant({8, 1, 1, 2}, sw, 100, wide_weights(16, 3)),
           bias({-96, 32, 0, 160, -32, 64, 4096, -4096}, sx * sw)},
          u8({1, 8, 8, 8}, so, 128), conv_options("Conv2DOptions", "VALID", 1, "NONE", 0)},
         "forward_conv2d_integer_SASA"},
        {{prefix + "conv_3x3_s2", "CONV_2D",
          {u8({1, 7, 7, 2}, sx, 60), u8_constant({4, 3, 3, 2}, sw, 100, wide_weights(72, 5)),
           bias({3200, 2048, 4096, 5120}, sx * sw)},
          u8({1, 4, 4, 4}, so * 4, 120), conv_options("Conv2DOptions", "SAME", 2, "NONE", 0)},
         "forward_conv2d_integer_SASA"},
        {{prefix + "dw_3x3", "DEPTHWISE_CONV_2D",
          {u8({1, 6, 6, 4}, sx, 70), u8_constant({1, 3, 3, 4}, sw, 100, wide_weights(36, 7)),
           bias({0, 32, -32, 64}, sx * sw)},
          u8({1, 6, 6, 4}, so, 130), conv_options("DepthwiseConv2DOptions", "SAME", 1, "NONE", 1)},
         "forward_dw_integer_SASA"},
    };
}

// uint8 convolutions with wide weights (above), run as their signed twin (the run option
// generate.sssa: inputs and outputs shifted by 128 at the network's edges, the weights shifted with
// their zero point, the kernels that subtract it). Weight steps of 32 and power-of-two scales put
// about one sum in eight half a step between two codes: TFLite's uint8 kernels requantise with the
// fixed-point multiplier, which rounds those away from zero; the kernel rounded them half to even,
// as an ONNX layer asks, and was a step off on half of them.
TEST(GenerateUint8Convolutions, SignedTwinRoundsAsTflitesUint8Kernels) {
    expect_uint8_conv_reference(wide_weight_convs("u8w_"), "u8wconv", {"--generate.sssa", "true"}, true, false);
}

// A legacy uint8 TFLite model as it is: its convolutions, which have no unsigned kernel, run on
// their signed twin between exact conversions, while its interface stays uint8. Wide weights reach
// the uint8-weight kernels, narrow ones (within int8 of their zero point) the int8 ones; fused
// clamps at both ends, a depth multiplier of 2. The generation stopped ("no kernel
// forward_conv2d_integer_UAUA") before.
TEST(GenerateUint8Convolutions, UnsignedModelsRunWithUnsignedInterface) {
    const double sx = 0.015625, sw = 0.0078125, so = 0.03125;  // sx * sw / so = 2^-8
    std::vector<std::uint8_t> narrow;
    for (std::size_t i = 0; i < 72; ++i) narrow.push_back(std::uint8_t(25 + (i * 23) % 231));  // 140 - 115 .. 140 + 115
    // Two layers in a row: the codes between them are unsigned, as the model states, whichever
    // layer reads them (a convolution on its twin, or a max pool on uint8 codes).
    const Int8Case conv{"", "CONV_2D",
                        {u8({1, 6, 6, 2}, sx, 80), u8_constant({4, 3, 3, 2}, sw, 100, wide_weights(72, 3)),
                         bias({320, -320, 0, 640}, sx * sw)},
                        u8({1, 6, 6, 4}, so * 2, 110), conv_options("Conv2DOptions", "SAME", 1, "RELU", 0)};
    const Int8Case dw{"", "DEPTHWISE_CONV_2D",
                      {u8({1, 6, 6, 4}, so * 2, 110), u8_constant({1, 3, 3, 4}, sw, 100, wide_weights(36, 5)),
                       bias({0, 64, -64, 128}, so * 2 * sw)},
                      u8({1, 6, 6, 4}, so, 128), conv_options("DepthwiseConv2DOptions", "SAME", 1, "NONE", 1)};
    const Int8Case pool{"", "MAX_POOL_2D", {u8({1, 6, 6, 4}, so * 2, 110)}, u8({1, 3, 3, 4}, so * 2, 110),
                        pool2d("SAME", 2, 2, 2, 2, "NONE")};
    auto chain = [&](const char* name, const Int8Case& b) {
        return Int8Case{name, "", {conv.inputs[0]}, b.output};
    };
    std::vector<ConvCase> cases = {
        {chain("u8_conv_then_dw", dw), "forward_dw_integer_SASA", chain_json(conv, dw)},
        {chain("u8_conv_then_maxpool", pool), "forward_conv2d_integer_SASA", chain_json(conv, pool)},
    };
    for (ConvCase& c : wide_weight_convs("u8_")) cases.push_back(std::move(c));
    cases.insert(cases.end(), {
        {{"u8_conv_3x3_relu6", "CONV_2D",
          {u8({1, 6, 6, 2}, sx, 150), u8_constant({3, 3, 3, 2}, sw, 100, wide_weights(54, 3)),
           bias({-640, 0, 960}, sx * sw)},
          u8({1, 6, 6, 3}, so * 2, 20), conv_options("Conv2DOptions", "SAME", 1, "RELU6", 0)},
         "forward_conv2d_integer_SASA"},
        {{"u8_dw_x2_s2_relu", "DEPTHWISE_CONV_2D",
          {u8({1, 7, 7, 3}, sx, 90), u8_constant({1, 3, 3, 6}, sw, 100, wide_weights(54, 5)),
           bias({64, -64, 0, 320, -320, 32}, sx * sw)},
          u8({1, 4, 4, 6}, so, 130), conv_options("DepthwiseConv2DOptions", "SAME", 2, "RELU", 2)},
         "forward_dw_integer_SASA"},
        {{"u8_conv_narrow_3x3", "CONV_2D",
          {u8({1, 5, 5, 4}, sx, 110), u8_constant({2, 3, 3, 4}, sw, 140, narrow), bias({500, -500}, sx * sw)},
          u8({1, 5, 5, 2}, so * 8, 125), conv_options("Conv2DOptions", "SAME", 1, "NONE", 0)},
         ""},
    });
    expect_uint8_conv_reference(cases, "u8conv", {}, false, true);
}

// The 3x3 uint8 convolution (6x6x2 to 6x6x4, SAME, wide weights) in front of the layers below: its
// output, which only the next layer reads, may lie under that layer's output.
Int8Case front_conv() {
    const double sx = 0.015625, sw = 0.0078125, so = 0.03125;  // sx * sw / so = 2^-8
    return {"", "CONV_2D",
            {u8({1, 6, 6, 2}, sx, 80), u8_constant({4, 3, 3, 2}, sw, 100, wide_weights(72, 3)),
             bias({320, -320, 0, 640}, sx * sw)},
            u8({1, 6, 6, 4}, so * 2, 110), conv_options("Conv2DOptions", "SAME", 1, "NONE", 0)};
}

// A depthwise layer of weights with a zero point and a depth multiplier behind a convolution, so
// that its output may be laid over its input: its body works one output channel at a time over
// the whole image, which overwrote input pixels later channels still read (the raster margin holds
// only for a pixel-by-pixel order). Multiplier 1 (four channels at a time, whole pixels apart) may
// be laid over its input.
TEST(GenerateUint8Convolutions, DepthMultipliersBehindAConvolutionKeepTheirInput) {
    const double sw = 0.0078125, so = 0.03125;
    const Int8Case conv = front_conv();
    auto dw = [&](int stride, int multiplier, int out_hw) {
        const int out_ch = 4 * multiplier;
        std::vector<int> b;
        for (int k = 0; k < out_ch; ++k) b.push_back((k % 3 - 1) * 64 + 32 * k);
        return Int8Case{"", "DEPTHWISE_CONV_2D",
                        {u8({1, 6, 6, 4}, so * 2, 110), u8_constant({1, 3, 3, out_ch}, sw, 100, wide_weights(9 * out_ch, 5)),
                         bias(b, so * 2 * sw)},
                        u8({1, out_hw, out_hw, out_ch}, so, 128),
                        conv_options("DepthwiseConv2DOptions", "SAME", stride, "NONE", multiplier)};
    };
    auto chain = [&](const char* name, const Int8Case& b) {
        return ConvCase{{name, "", {conv.inputs[0]}, b.output}, "forward_dw_integer_SASA", chain_json(conv, b)};
    };
    expect_uint8_conv_reference({chain("u8_conv_dw_x2", dw(1, 2, 6)), chain("u8_conv_dw_x3_s2", dw(2, 3, 3)),
                                 chain("u8_conv_dw_x1", dw(1, 1, 6))},
                                "u8dwover", {}, false, true);
}

// Two uint8 convolutions in a row, each run on its signed twin: the codes between them stay
// signed. Each conversion around one of them is exact, so the flip to uint8 behind the first and
// back in front of the second convert nothing together; the network's own uint8 input and output
// keep theirs.
TEST(GenerateUint8Convolutions, ConvolutionsInARowPassSignedCodesBetweenThem) {
    const double sw = 0.0078125, so = 0.03125;
    const Int8Case conv = front_conv();
    const Int8Case dw{"", "DEPTHWISE_CONV_2D",
                      {u8({1, 6, 6, 4}, so * 2, 110), u8_constant({1, 3, 3, 4}, sw, 100, wide_weights(36, 5)),
                       bias({0, 64, -64, 128}, so * 2 * sw)},
                      u8({1, 6, 6, 4}, so, 128), conv_options("DepthwiseConv2DOptions", "SAME", 1, "NONE", 1)};
    const Int8Case conv_1x1{"", "CONV_2D",
                            {u8({1, 6, 6, 4}, so * 2, 110), u8_constant({3, 1, 1, 4}, sw, 100, wide_weights(12, 5)),
                             bias({-96, 32, 160}, so * 2 * sw)},
                            u8({1, 6, 6, 3}, so, 120), conv_options("Conv2DOptions", "VALID", 1, "NONE", 0)};
    auto clamped = [&](const char* act) {
        Int8Case c = conv;
        c.options = conv_options("Conv2DOptions", "SAME", 1, act, 0);
        return c;
    };
    expect_uint8_conv_reference(
        {
            {{"u8_conv_dw_pair", "", {conv.inputs[0]}, dw.output}, "forward_dw_integer_SASA", chain_json(conv, dw), 2},
            {{"u8_conv_1x1_pair", "", {conv.inputs[0]}, conv_1x1.output}, "forward_conv2d_integer_SASA",
             chain_json(conv, conv_1x1), 2},
            // A fused clamp, a layer of its own on the codes between the two, takes the signed codes too.
            {{"u8_conv_relu_dw_pair", "", {conv.inputs[0]}, dw.output}, "forward_dw_integer_SASA",
             chain_json(clamped("RELU"), dw), 2},
            {{"u8_conv_relu6_1x1_pair", "", {conv.inputs[0]}, conv_1x1.output}, "forward_conv2d_integer_SASA",
             chain_json(clamped("RELU6"), conv_1x1), 2},
        },
        "u8pair", {}, false, true);
}

}  // namespace uint8_int16_kernels
