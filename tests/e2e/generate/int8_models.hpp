// One-operator int8 TFLite models written with flatc (quantisation parameters as a converter writes
// them), generated through the chosen interfaces, built with the run-time library and run on inputs
// over the whole int8 code range; their output bytes are checked against int8_reference.py.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace int8_models {

namespace fs = std::filesystem;
using namespace generate_jobs;

// A tensor of the model: a graph input when `data` is empty, else a constant with these bytes.
struct Operand {
    std::vector<int> shape;
    std::string type = "INT8";
    double scale = 0.0;  // 0: not quantised
    int zero_point = 0;
    std::vector<std::uint8_t> data = {};
    // false: the tensor has no shape vector at all (the schema makes it optional: a scalar).
    bool shape_field = true;
    // true: a constant whose buffer holds no bytes (no data vector at all).
    bool empty_buffer = false;
};

inline Operand q8(std::vector<int> shape, double scale, int zero_point) { return {std::move(shape), "INT8", scale, zero_point}; }
inline Operand f32(std::vector<int> shape) { return {std::move(shape), "FLOAT32"}; }
inline Operand i32_constant(const std::vector<int>& shape, const std::vector<std::int32_t>& v) {
    Operand o{shape, "INT32"};
    for (std::int32_t x : v)
        for (int k = 0; k < 4; ++k) o.data.push_back(std::uint8_t((std::uint32_t(x) >> (8 * k)) & 0xff));
    return o;
}
inline Operand q8_constant(std::vector<int> shape, double scale, int zero_point, std::vector<std::uint8_t> codes) {
    return {std::move(shape), "INT8", scale, zero_point, std::move(codes)};
}

struct Int8Case {
    std::string name, code;
    std::vector<Operand> inputs;
    Operand output;
    std::string options = "";  // builtin_options_type and builtin_options, or empty
    bool both_interfaces = true;  // false: the lite interface only (the two share the kernel)
};

inline std::size_t elements(const std::vector<int>& shape) {
    std::size_t n = 1;
    for (int d : shape) n *= std::size_t(d);
    return n;
}

inline std::string model_json(const Int8Case& c) {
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
        tensors += R"({"name": ")" + name + R"(", "type": ")" + o.type + R"(")";
        if (o.shape_field) tensors += R"(, "shape": )" + list(o.shape);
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
inline std::vector<std::uint8_t> input_bytes(const Operand& o, int k, double out_scale) {
    const std::size_t n = elements(o.shape);
    std::vector<std::uint8_t> b;
    if (o.type == "FLOAT32") {
        for (std::size_t i = 0; i < n; ++i) {
            // A float output has no scale: quarter steps, exact in float sums and short products.
            const double step = out_scale != 0.0 ? out_scale : 0.25;
            const float v = float((double(i) - double(n) / 2.0) * 1.25 * step);
            const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
            b.insert(b.end(), p, p + 4);
        }
        return b;
    }
    // int16 codes: a stride prime to 2^16 over the whole range, so that neighbours differ widely.
    if (o.type == "INT16") {
        for (std::size_t i = 0; i < n; ++i) {
            const auto v = std::uint16_t((i * 40503 + std::size_t(k) * 7919 + 12345) % 65536);
            b.push_back(std::uint8_t(v & 0xff));
            b.push_back(std::uint8_t(v >> 8));
        }
        return b;
    }
    // Bools: true at every 17th element from the fourth, so that some reductions find none.
    if (o.type == "BOOL") {
        for (std::size_t i = 0; i < n; ++i) b.push_back(i % 17 == 3 ? 1 : 0);
        return b;
    }
    // Past 256 elements the second input also moves on by one every 256: 65536 elements give every
    // pair of codes.
    const std::size_t step = k == 0 ? 1 : 37, offset = k == 0 ? 0 : 101;
    for (std::size_t i = 0; i < n; ++i) b.push_back(std::uint8_t((i * step + offset + (k == 0 ? 0 : i / 256)) % 256));
    return b;
}

inline std::vector<std::uint8_t> codes(std::size_t n, std::size_t step, std::size_t offset) {
    std::vector<std::uint8_t> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(std::uint8_t((i * step + offset) % 256));
    return v;
}

inline std::string pool(const char* padding, int stride, int filter) {
    return std::string(R"("builtin_options_type": "Pool2DOptions", "builtin_options": {"padding": ")") + padding +
           R"(", "stride_w": )" + std::to_string(stride) + R"(, "stride_h": )" + std::to_string(stride) +
           R"(, "filter_width": )" + std::to_string(filter) + R"(, "filter_height": )" + std::to_string(filter) + "}";
}

inline std::string fused(const char* options_type, const char* activation) {
    return std::string(R"("builtin_options_type": ")") + options_type +
           R"(", "builtin_options": {"fused_activation_function": ")" + activation + R"("})";
}

// Generates, builds and runs every case (both interfaces unless the case says otherwise) and
// compares its output bytes with the reference's; `tag` names the scratch folder.
inline void expect_reference_bytes(const std::vector<Int8Case>& cases, const std::string& tag) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const fs::path work = fresh_scratch(tag);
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
            if (legacy && !c.both_interfaces) continue;
            const std::string job_tag = c.name + (legacy ? "_legacy" : "_lite");
            jobs.push_back({c.name, work / (c.name + ".tflite"), legacy, work / job_tag, work / (job_tag + "_cwd")});
        }
    }
    std::vector<std::string> want;
    ASSERT_NO_FATAL_FAILURE(int8_reference_lines(work, list, cases.size(), want));
    generate_and_build(jobs, work);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Int8Case& c = cases[i];
        const std::size_t item = c.output.type == "FLOAT32" ? 4 : c.output.type == "INT16" ? 2 : 1;
        if (want[i].size() != 2 * elements(c.output.shape) * item) {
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
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace int8_models
