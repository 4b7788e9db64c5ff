// One-operator int8 TFLite models (written with flatc, quantisation parameters as a converter
// writes them), generated through both interfaces, built with the run-time library and run on
// inputs over the whole int8 code range: the output bytes must equal those of TFLite Micro's
// reference integer kernels, which int8_reference.py computes again in plain integers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using namespace generate_jobs;

// A tensor of the model: a graph input when `data` is empty, else a constant with these bytes.
struct Operand {
    std::vector<int> shape;
    std::string type = "INT8";
    double scale = 0.0;  // 0: not quantised
    int zero_point = 0;
    std::vector<std::uint8_t> data = {};
};

Operand q8(std::vector<int> shape, double scale, int zero_point) { return {std::move(shape), "INT8", scale, zero_point}; }
Operand f32(std::vector<int> shape) { return {std::move(shape), "FLOAT32"}; }
Operand i32_constant(const std::vector<int>& shape, const std::vector<std::int32_t>& v) {
    Operand o{shape, "INT32"};
    for (std::int32_t x : v)
        for (int k = 0; k < 4; ++k) o.data.push_back(std::uint8_t((std::uint32_t(x) >> (8 * k)) & 0xff));
    return o;
}
Operand q8_constant(std::vector<int> shape, double scale, int zero_point, std::vector<std::uint8_t> codes) {
    return {std::move(shape), "INT8", scale, zero_point, std::move(codes)};
}

struct Int8Case {
    std::string name, code;
    std::vector<Operand> inputs;
    Operand output;
    std::string options = "";  // builtin_options_type and builtin_options, or empty
};

std::size_t elements(const std::vector<int>& shape) {
    std::size_t n = 1;
    for (int d : shape) n *= std::size_t(d);
    return n;
}

std::string model_json(const Int8Case& c) {
    auto list = [](const auto& v) {
        std::string s = "[";
        for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
        return s + "]";
    };
    std::string tensors, buffers = "{}";
    std::vector<int> graph_inputs, op_inputs;
    int buffer = 1;
    auto tensor = [&](const Operand& o, const std::string& name) {
        if (!tensors.empty()) tensors += ", ";
        std::ostringstream scale;
        scale.precision(9);
        scale << o.scale;
        tensors += R"({"name": ")" + name + R"(", "type": ")" + o.type + R"(", "shape": )" + list(o.shape);
        if (o.scale != 0.0)
            tensors += R"(, "quantization": {"scale": [)" + scale.str() + R"(], "zero_point": [)" +
                       std::to_string(o.zero_point) + "]}";
        if (!o.data.empty()) {
            tensors += R"(, "buffer": )" + std::to_string(buffer++);
            buffers += R"(, {"data": )" + list(o.data) + "}";
        }
        tensors += "}";
    };
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
        tensor(c.inputs[i], "in" + std::to_string(i));
        op_inputs.push_back(int(i));
        if (c.inputs[i].data.empty()) graph_inputs.push_back(int(i));
    }
    tensor(c.output, "out");
    const int out = int(c.inputs.size());
    return std::string(R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 0, "builtin_code": ")") +
           c.code + R"("}], "buffers": [)" + buffers + R"(], "subgraphs": [{"tensors": [)" + tensors +
           R"(], "inputs": )" + list(graph_inputs) + R"(, "outputs": [)" + std::to_string(out) +
           R"(], "operators": [{"opcode_index": 0, "inputs": )" + list(op_inputs) + R"(, "outputs": [)" +
           std::to_string(out) + "]" + (c.options.empty() ? std::string() : ", " + c.options) + "}]}]}";
}

// The bytes of graph input k: int8 codes walking the whole range (input 0 in order, input 1 with a
// stride prime to 256, so that pairs of codes mix), or floats around the output's code range
// including halves of its steps and values beyond it.
std::vector<std::uint8_t> input_bytes(const Operand& o, int k, double out_scale) {
    const std::size_t n = elements(o.shape);
    std::vector<std::uint8_t> b;
    if (o.type == "FLOAT32") {
        for (std::size_t i = 0; i < n; ++i) {
            const float v = float((double(i) - double(n) / 2.0) * 1.25 * out_scale);
            const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
            b.insert(b.end(), p, p + 4);
        }
        return b;
    }
    const std::size_t step = k == 0 ? 1 : 37, offset = k == 0 ? 0 : 101;
    for (std::size_t i = 0; i < n; ++i) b.push_back(std::uint8_t((i * step + offset) % 256));
    return b;
}

std::vector<std::uint8_t> codes(std::size_t n, std::size_t step, std::size_t offset) {
    std::vector<std::uint8_t> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(std::uint8_t((i * step + offset) % 256));
    return v;
}

std::string pool(const char* padding, int stride, int filter) {
    return std::string(R"("builtin_options_type": "Pool2DOptions", "builtin_options": {"padding": ")") + padding +
           R"(", "stride_w": )" + std::to_string(stride) + R"(, "stride_h": )" + std::to_string(stride) +
           R"(, "filter_width": )" + std::to_string(filter) + R"(, "filter_height": )" + std::to_string(filter) + "}";
}

std::string fused(const char* options_type, const char* activation) {
    return std::string(R"("builtin_options_type": ")") + options_type +
           R"(", "builtin_options": {"fused_activation_function": ")" + activation + R"("})";
}

// Scales and zero points of the kind a converter writes; shapes small, whole code range covered.
std::vector<Int8Case> int8_cases() {
    const std::vector<int> s256 = {1, 4, 8, 8};
    return {
        {"add_broadcast_channels", "ADD", {q8({1, 4, 4, 16}, 0.0235, -3), q8({1, 1, 1, 16}, 0.0471, 12)},
         q8({1, 4, 4, 16}, 0.0412, -7), fused("AddOptions", "NONE")},
        {"add_broadcast_pixels_relu6", "ADD", {q8({1, 4, 4, 16}, 0.0471, 12), q8({1, 4, 4, 1}, 0.0235, -3)},
         q8({1, 4, 4, 16}, 0.0302, -128), fused("AddOptions", "RELU6")},
        {"sub_broadcast", "SUB", {q8({1, 4, 4, 16}, 0.0235, -3), q8({1, 1, 1, 16}, 0.0118, 5)},
         q8({1, 4, 4, 16}, 0.0549, 9), fused("SubOptions", "NONE")},
        {"mul_broadcast", "MUL", {q8({1, 4, 4, 16}, 0.0235, -3), q8({1, 1, 1, 16}, 0.0471, 12)},
         q8({1, 4, 4, 16}, 0.0627, -20), fused("MulOptions", "NONE")},
        {"mul_same_shape_relu", "MUL", {q8(s256, 0.0392, -128), q8(s256, 0.0235, 3)}, q8(s256, 0.0118, -128),
         fused("MulOptions", "RELU")},
        {"maximum", "MAXIMUM", {q8(s256, 0.0235, -3), q8(s256, 0.0235, -3)}, q8(s256, 0.0235, -3)},
        {"minimum", "MINIMUM", {q8(s256, 0.0235, -3), q8(s256, 0.0235, -3)}, q8(s256, 0.0235, -3)},
        {"avgpool_same_s2", "AVERAGE_POOL_2D", {q8({1, 7, 7, 6}, 0.0235, -3)}, q8({1, 4, 4, 6}, 0.0235, -3),
         pool("SAME", 2, 3)},
        {"maxpool_same_s2", "MAX_POOL_2D", {q8({1, 7, 7, 6}, 0.0235, -3)}, q8({1, 4, 4, 6}, 0.0235, -3),
         pool("SAME", 2, 3)},
        {"avgpool_valid_s2", "AVERAGE_POOL_2D", {q8({1, 8, 8, 4}, 0.0471, 12)}, q8({1, 3, 3, 4}, 0.0471, 12),
         pool("VALID", 2, 3)},
        {"logistic", "LOGISTIC", {q8(s256, 0.0627, 5)}, q8(s256, 1.0 / 256, -128)},
        {"logistic_fine", "LOGISTIC", {q8(s256, 0.0118, -128)}, q8(s256, 1.0 / 256, -128)},
        {"tanh", "TANH", {q8(s256, 0.0314, -3)}, q8(s256, 1.0 / 128, 0)},
        {"tanh_wide", "TANH", {q8(s256, 0.0941, 20)}, q8(s256, 1.0 / 128, 0)},
        {"hard_swish", "HARD_SWISH", {q8(s256, 0.0471, 12)}, q8(s256, 0.0302, -95)},
        {"hard_swish_wide", "HARD_SWISH", {q8(s256, 0.0941, 12)}, q8(s256, 0.0196, -95)},
        {"squared_difference", "SQUARED_DIFFERENCE", {q8(s256, 0.0235, -3), q8(s256, 0.0471, 12)},
         q8(s256, 0.0627, -128)},
        {"elu", "ELU", {q8(s256, 0.0235, -3)}, q8(s256, 0.0196, -30)},
        {"elu_wide", "ELU", {q8(s256, 0.0941, 60)}, q8(s256, 0.0627, -100)},
        {"abs", "ABS", {q8(s256, 0.0235, -3)}, q8(s256, 0.0196, -128)},
        {"abs_narrow", "ABS", {q8(s256, 0.0118, -3)}, q8(s256, 0.0302, -128)},
        {"squeeze", "SQUEEZE", {q8({1, 4, 1, 64}, 0.0235, -3)}, q8({1, 4, 64}, 0.0235, -3),
         R"("builtin_options_type": "SqueezeOptions", "builtin_options": {"squeeze_dims": [2]})"},
        {"leaky_relu", "LEAKY_RELU", {q8(s256, 0.0471, 12)}, q8(s256, 0.0392, -30),
         R"("builtin_options_type": "LeakyReluOptions", "builtin_options": {"alpha": 0.2})"},
        {"relu", "RELU", {q8(s256, 0.0471, 12)}, q8(s256, 0.0235, -128)},
        {"relu6", "RELU6", {q8(s256, 0.0392, -10)}, q8(s256, 0.0392, -10)},
        {"relu_n1_to_1", "RELU_N1_TO_1", {q8(s256, 0.0118, 3)}, q8(s256, 0.0078, 0)},
        {"softmax_beta", "SOFTMAX", {q8({1, 8, 32}, 0.1176, 25)}, q8({1, 8, 32}, 1.0 / 256, -128),
         R"("builtin_options_type": "SoftmaxOptions", "builtin_options": {"beta": 0.7})"},
        {"softmax_fine", "SOFTMAX", {q8({1, 2, 128}, 0.0235, -3)}, q8({1, 2, 128}, 1.0 / 256, -128),
         R"("builtin_options_type": "SoftmaxOptions", "builtin_options": {"beta": 1.0})"},
        {"mean_hw", "MEAN", {q8({1, 6, 5, 8}, 0.0235, -3), i32_constant({2}, {1, 2})}, q8({1, 1, 1, 8}, 0.0188, 4),
         R"("builtin_options_type": "ReducerOptions", "builtin_options": {"keep_dims": true})"},
        {"pad", "PAD", {q8({1, 4, 4, 8}, 0.0235, -3), i32_constant({4, 2}, {0, 0, 1, 2, 2, 1, 0, 0})},
         q8({1, 7, 7, 8}, 0.0235, -3)},
        {"padv2", "PADV2",
         {q8({1, 4, 4, 8}, 0.0235, -3), i32_constant({4, 2}, {0, 0, 2, 0, 1, 1, 0, 0}),
          q8_constant({1}, 0.0235, -3, {17})},
         q8({1, 6, 6, 8}, 0.0235, -3)},
        {"reshape", "RESHAPE", {q8(s256, 0.0235, -3), i32_constant({3}, {1, 16, 16})}, q8({1, 16, 16}, 0.0235, -3)},
        {"transpose", "TRANSPOSE", {q8({1, 4, 8, 8}, 0.0235, -3), i32_constant({4}, {0, 2, 1, 3})},
         q8({1, 8, 4, 8}, 0.0235, -3)},
        {"concatenation", "CONCATENATION", {q8({1, 4, 4, 3}, 0.0235, -3), q8({1, 4, 4, 5}, 0.0235, -3)},
         q8({1, 4, 4, 8}, 0.0235, -3),
         R"("builtin_options_type": "ConcatenationOptions", "builtin_options": {"axis": 3})"},
        {"quantize_requantise", "QUANTIZE", {q8(s256, 0.0235, -3)}, q8(s256, 0.0412, 10)},
        {"quantize_float", "QUANTIZE", {f32({1, 256})}, q8({1, 256}, 0.0235, -3)},
        {"dequantize", "DEQUANTIZE", {q8(s256, 0.0235, -3)}, f32(s256)},
        {"prelu", "PRELU", {q8({1, 4, 4, 16}, 0.0235, -3), q8_constant({1, 4, 4, 16}, 0.0039, -10, codes(256, 29, 3))},
         q8({1, 4, 4, 16}, 0.0196, 7)},
    };
}

TEST(GenerateInt8Operators, OneOperatorModelsGiveTfliteMicrosBytes) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const auto cases = int8_cases();
    const fs::path work = fs::temp_directory_path() / ("corvane_int8op_" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    std::vector<Job> jobs;
    std::string list;
    std::vector<std::string> run_args;
    for (const Int8Case& c : cases) {
        const std::string json = model_json(c);
        corvane::testing_support::write_text(work / (c.name + ".json"), json);
        corvane::testing_support::write_bytes(work / (c.name + ".tflite"), corvane::testing_support::tflite_from_json(json));
        std::string args, listed;
        int k = 0;
        for (const Operand& o : c.inputs) {
            if (!o.data.empty()) continue;
            const fs::path f = work / (c.name + ".in" + std::to_string(k) + ".bin");
            corvane::testing_support::write_bytes(f, input_bytes(o, k, c.output.scale));
            args += " '" + f.string() + "'";
            listed += " " + f.string();
            ++k;
        }
        run_args.push_back(args);
        list += (work / (c.name + ".json")).string() + listed + "\n";
        for (const bool legacy : {true, false}) {
            const std::string tag = c.name + (legacy ? "_legacy" : "_lite");
            jobs.push_back({c.name, work / (c.name + ".tflite"), legacy, work / tag, work / (tag + "_cwd")});
        }
    }
    std::ofstream(work / "cases.list") << list;
    const Shell ref = sh("/usr/bin/python3 '" + std::string(CORVANE_SOURCE_DIR) +
                         "/tests/e2e/generate/int8_reference.py' '" + (work / "cases.list").string() + "'");
    ASSERT_EQ(ref.status, 0) << ref.out;
    std::vector<std::string> want;
    {
        std::istringstream lines(ref.out);
        for (std::string line; std::getline(lines, line);) want.push_back(line);
    }
    ASSERT_EQ(want.size(), cases.size()) << ref.out;
    generate_and_build(jobs, work);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Int8Case& c = cases[i];
        if (want[i].size() != 2 * elements(c.output.shape) * (c.output.type == "FLOAT32" ? 4 : 1)) {
            ADD_FAILURE() << c.name << ": the reference gave " << want[i].substr(0, 300);
            continue;
        }
        for (const Job& job : jobs) {
            if (job.name != c.name) continue;
            SCOPED_TRACE(c.name + (job.legacy ? " (legacy interface)" : " (lite interface)"));
            ASSERT_FALSE(job.unsupported) << job.said;
            if (!job.why.empty()) {
                ADD_FAILURE() << job.why.substr(0, 600);
                continue;
            }
            const Shell ran = sh("'" + (job.out / "host").string() + "'" + run_args[i]);
            ASSERT_EQ(ran.status, 0) << ran.out;
            const std::string got = ran.out.substr(0, ran.out.find('\n'));
            if (got == want[i]) continue;
            std::size_t at = 0;
            while (at < got.size() && at < want[i].size() && got[at] == want[i][at]) ++at;
            ADD_FAILURE() << "output differs from TFLite Micro's from byte " << at / 2 << ": got "
                          << got.substr(at / 2 * 2, 32) << ", want " << want[i].substr(at / 2 * 2, 32);
        }
    }
    if (!HasFailure()) fs::remove_all(work);
}

// A float softmax's beta has no place in the library's float kernels: a model with beta 0.5 must be
// refused by name under both interfaces, not given the values of beta 1.
TEST(GenerateInt8Operators, AFloatSoftmaxWithAnotherBetaIsRefusedByName) {
    const fs::path work = fs::temp_directory_path() / ("corvane_smbeta_" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    const Int8Case c{"softmax_float_beta", "SOFTMAX", {f32({1, 8})}, f32({1, 8}),
                     R"("builtin_options_type": "SoftmaxOptions", "builtin_options": {"beta": 0.5})"};
    corvane::testing_support::write_bytes(work / "m.tflite", corvane::testing_support::tflite_from_json(model_json(c)));
    for (const bool legacy : {true, false}) {
        SCOPED_TRACE(legacy ? "legacy interface" : "lite interface");
        std::vector<std::string> args = {"generate", "-m", (work / "m.tflite").string(), "--target", "pelmoh7",
                                         "-o", (work / (legacy ? "legacy" : "lite")).string()};
        if (legacy) args.insert(args.end(), {"--c-api", "legacy"});
        const auto r = corvane::testing_support::run_program(CORVANE_PROGRAM, args, work.string());
        EXPECT_NE(r.status, 0);
        EXPECT_NE((r.out + r.err).find("NOT IMPLEMENTED: layer nl_0: a float softmax with beta 0.5"), std::string::npos)
            << r.out << r.err;
        EXPECT_FALSE(fs::exists(work / (legacy ? "legacy" : "lite") / "network.c"));
    }
    fs::remove_all(work);
}

}  // namespace
