// PACK and UNPACK end to end: one-operator models (written with flatc, float and int8, several
// axes) generated, built and run on the host against numpy's np.stack and slices of the same inputs;
// the space/batch moves, and layers over a fixed batch above one against TFLite Micro's outputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/int8_models.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using namespace generate_jobs;
using int8_models::f32;
using int8_models::Int8Case;
using int8_models::Operand;
using int8_models::q8;

namespace {

std::string pack_options(int n, int axis) {
    return R"("builtin_options_type": "PackOptions", "builtin_options": {"values_count": )" + std::to_string(n) +
           R"(, "axis": )" + std::to_string(axis) + "}";
}

// Input k's bytes: distinct per input, so that inputs taken in the wrong order show.
std::vector<std::uint8_t> distinct_bytes(const Operand& o, int k) {
    const std::size_t n = int8_models::elements(o.shape);
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i < n; ++i) {
        if (o.type == "FLOAT32") {
            const float v = float(i) * 0.5f - float(k) * 100.0f;
            std::uint8_t raw[4];
            std::memcpy(raw, &v, 4);
            b.insert(b.end(), raw, raw + 4);
        } else {
            b.push_back(std::uint8_t((i * 7 + std::size_t(k) * 61) % 256));
        }
    }
    return b;
}

fs::path input_of(const fs::path& work, const std::string& name) { return work / (name + ".in.bin"); }

// Runs the host program of each job of `name` (both interfaces) with `args` and hands what it
// printed to `check`; a job that did not build, or whose run failed, fails unchecked.
void for_each_host_run(const std::vector<Job>& jobs, const std::string& name, const std::string& args,
                       const std::function<void(const std::string&)>& check) {
    for (const Job& job : jobs) {
        if (job.name != name) continue;
        SCOPED_TRACE(job.name + (job.legacy ? " (legacy interface)" : " (lite interface)"));
        if (!job.why.empty() || job.unsupported) {
            ADD_FAILURE() << job.said.substr(0, 600) << job.why.substr(0, 600);
            continue;
        }
        const Shell ran = sh(quoted(job.out / "host") + args);
        if (ran.status != 0) {
            ADD_FAILURE() << ran.out.substr(0, 600);
            continue;
        }
        check(ran.out);
    }
}

TEST(PackModels, OneOperatorPacksAreNumpysStack) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    struct Case {
        Int8Case model;
        int axis;  // numpy's, of the output
    };
    const Operand s8 = q8({1, 3, 4}, 0.05, -3);
    const std::vector<Case> cases = {
        {{"f32_axis1", "PACK", {f32({1, 3, 4}), f32({1, 3, 4})}, f32({1, 2, 3, 4}), pack_options(2, 1)}, 1},
        {{"f32_axis2_three", "PACK", {f32({1, 3, 4}), f32({1, 3, 4}), f32({1, 3, 4})}, f32({1, 3, 3, 4}),
          pack_options(3, 2)},
         2},
        {{"f32_axis_last", "PACK", {f32({1, 3, 4}), f32({1, 3, 4})}, f32({1, 3, 4, 2}), pack_options(2, -1)}, -1},
        {{"f32_2d_axis1", "PACK", {f32({1, 5}), f32({1, 5}), f32({1, 5})}, f32({1, 3, 5}), pack_options(3, 1)}, 1},
        {{"s8_axis1", "PACK", {s8, s8}, q8({1, 2, 3, 4}, 0.05, -3), pack_options(2, 1)}, 1},
        {{"s8_axis_last", "PACK", {s8, s8}, q8({1, 3, 4, 2}, 0.05, -3), pack_options(2, 3)}, 3},
    };
    const fs::path work = fresh_scratch("pack_ops");
    std::vector<Job> jobs;
    std::string script = "import numpy as np\n";
    std::vector<std::string> inputs_of;
    for (const Case& c : cases) {
        corvane::testing_support::write_bytes(work / (c.model.name + ".tflite"),
                                              corvane::testing_support::tflite_from_json(int8_models::model_json(c.model)));
        std::string files, arrays;
        for (std::size_t k = 0; k < c.model.inputs.size(); ++k) {
            const Operand& in = c.model.inputs[k];
            const fs::path input = work / (c.model.name + ".in" + std::to_string(k) + ".bin");
            corvane::testing_support::write_bytes(input, distinct_bytes(in, int(k)));
            files += " " + quoted(input);
            std::string shape;
            for (int d : in.shape) shape += std::to_string(d) + ",";
            arrays += "np.fromfile('" + input.string() + "', dtype=np." + (in.type == "FLOAT32" ? "float32" : "int8") +
                      ").reshape((" + shape + ")),";
        }
        inputs_of.push_back(files);
        script += "print(np.ascontiguousarray(np.stack([" + arrays + "], axis=" + std::to_string(c.axis) +
                  ")).tobytes().hex())\n";
        add_jobs(jobs, c.model.name, work / (c.model.name + ".tflite"), work);
    }
    std::vector<std::string> want;
    ASSERT_TRUE(reference_lines(work, script, want));
    ASSERT_EQ(want.size(), cases.size());
    generate_and_build(jobs, work);
    for (std::size_t i = 0; i < cases.size(); ++i)
        for_each_host_run(jobs, cases[i].model.name, inputs_of[i],
                          [&](const std::string& out) { EXPECT_EQ(out.substr(0, out.find('\n')), want[i]); });
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// A one-operator UNPACK model: input `in`, `n` outputs of `out_shape`.
std::string unpack_json(const Operand& in, const std::vector<int>& out_shape, int n, int axis) {
    const std::string q = in.scale != 0.0 ? R"(, "quantization": {"scale": [0.05], "zero_point": [-3]})" : "";
    std::string tensors = R"({"name": "x", "type": ")" + in.type + R"(", "shape": )" + json_list(in.shape) + q + "}";
    std::vector<int> outs;
    for (int k = 0; k < n; ++k) {
        tensors += R"(, {"name": "y)" + std::to_string(k) + R"(", "type": ")" + in.type + R"(", "shape": )" +
                   json_list(out_shape) + q + "}";
        outs.push_back(k + 1);
    }
    return R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 88, "builtin_code": "UNPACK"}],
        "buffers": [{}], "subgraphs": [{"tensors": [)" + tensors + R"(], "inputs": [0], "outputs": )" + json_list(outs) +
           R"(, "operators": [{"opcode_index": 0, "inputs": [0], "outputs": )" + json_list(outs) +
           R"(, "builtin_options_type": "UnpackOptions", "builtin_options": {"num": )" + std::to_string(n) +
           R"(, "axis": )" + std::to_string(axis) + "}}]}]}";
}

TEST(UnpackModels, OneOperatorUnpacksAreNumpysSlices) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    struct Case {
        std::string name;
        Operand in;
        std::vector<int> out_shape;
        int n, axis;
    };
    const std::vector<Case> cases = {
        {"f32_axis1", f32({1, 3, 4}), {1, 4}, 3, 1},
        {"f32_4d_axis2", f32({1, 2, 3, 4}), {1, 2, 4}, 3, 2},
        {"f32_axis_last", f32({1, 3, 4}), {1, 3}, 4, -1},
        {"s8_axis1", q8({1, 3, 4}, 0.05, -3), {1, 4}, 3, 1},
        // a fixed batch above one: the rows of the one sample the network computes
        {"f32_batch4_2d_axis1", f32({4, 3}), {4}, 3, 1},
        {"s8_batch3_2d_axis_last", q8({3, 2}, 0.05, -3), {3}, 2, -1},
    };
    const fs::path work = fresh_scratch("unpack_ops");
    std::vector<Job> jobs;
    std::string script = "import numpy as np\n";
    for (const Case& c : cases) {
        corvane::testing_support::write_bytes(work / (c.name + ".tflite"),
                                              corvane::testing_support::tflite_from_json(unpack_json(c.in, c.out_shape, c.n, c.axis)));
        const fs::path input = work / (c.name + ".in.bin");
        corvane::testing_support::write_bytes(input, distinct_bytes(c.in, 0));
        std::string shape;
        for (int d : c.in.shape) shape += std::to_string(d) + ",";
        script += "x = np.fromfile('" + input.string() + "', dtype=np." + (c.in.type == "FLOAT32" ? "float32" : "int8") +
                  ").reshape((" + shape + "))\nprint('\\n'.join(np.ascontiguousarray(np.take(x, k, axis=" +
                  std::to_string(c.axis) + ")).tobytes().hex() for k in range(x.shape[" + std::to_string(c.axis) + "])))\n";
        add_jobs(jobs, c.name, work / (c.name + ".tflite"), work);
    }
    std::vector<std::string> lines_out;
    ASSERT_TRUE(reference_lines(work, script, lines_out));
    generate_and_build(jobs, work);
    std::size_t at = 0;
    for (const Case& c : cases) {
        ASSERT_LE(at + std::size_t(c.n), lines_out.size());
        std::string want;
        for (int k = 0; k < c.n; ++k) want += lines_out[at + std::size_t(k)] + "\n";
        at += std::size_t(c.n);
        for_each_host_run(jobs, c.name, " " + quoted(input_of(work, c.name)),
                          [&](const std::string& out) { EXPECT_EQ(out, want); });
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// SPACE_TO_BATCH_ND and BATCH_TO_SPACE_ND alone (no convolution to make dilated): one-operator
// models with batches of 1 to 8, float and int8, against numpy's pad, reshape and transpose of the
// same input, and byte for byte against TFLite Micro's reference kernels where the runner is
// there. The int8 pads hold the output's zero point, as TFLite's kernels pad.
TEST(SpaceBatchModels, OneOperatorMovesAreNumpysBlocks) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    using corvane::testing_support::write_bytes;
    struct Case {
        std::string name;
        bool to_batch;
        Operand in, out;
        std::vector<int> block, amounts;  // amounts: (before, after) pairs, pads or crops
    };
    const std::vector<Case> cases = {
        {"s2b_f32_batch2", true, f32({2, 4, 4, 3}), f32({8, 3, 3, 3}), {2, 2}, {1, 1, 0, 2}},
        {"s2b_s8_batch3", true, q8({3, 3, 4, 2}, 0.05, -3), q8({12, 2, 2, 2}, 0.05, -3), {2, 2}, {1, 0, 0, 0}},
        {"s2b_f32_batch1", true, f32({1, 4, 6, 2}), f32({6, 2, 2, 2}), {2, 3}, {0, 0, 0, 0}},
        {"s2b_f32_3d_batch2", true, f32({2, 5, 3}), f32({4, 3, 3}), {2}, {0, 1}},
        {"b2s_f32_batch8", false, f32({8, 2, 3, 3}), f32({2, 3, 5, 3}), {2, 2}, {1, 0, 0, 1}},
        {"b2s_s8_batch4", false, q8({4, 2, 2, 2}, 0.05, -3), q8({1, 4, 3, 2}, 0.05, -3), {2, 2}, {0, 0, 0, 1}},
    };
    const fs::path work = fresh_scratch("space_batch");
    std::vector<Job> jobs;
    std::string script = "import numpy as np\n";
    auto list = [](const std::vector<int>& v) {
        std::string t;
        for (int d : v) t += std::to_string(d) + ",";
        return "(" + t + ")";
    };
    for (const Case& c : cases) {
        const std::size_t m = c.block.size();
        const Int8Case model{c.name,
                             c.to_batch ? "SPACE_TO_BATCH_ND" : "BATCH_TO_SPACE_ND",
                             {c.in, int8_models::i32_constant({int(m)}, {c.block.begin(), c.block.end()}),
                              int8_models::i32_constant({int(m), 2}, {c.amounts.begin(), c.amounts.end()})},
                             c.out};
        write_bytes(work / (c.name + ".tflite"),
                    corvane::testing_support::tflite_from_json(int8_models::model_json(model)));
        write_bytes(input_of(work, c.name), distinct_bytes(c.in, 1));
        const std::string dtype = c.in.type == "FLOAT32" ? "np.float32" : "np.int8";
        script += "x = np.fromfile('" + input_of(work, c.name).string() + "', dtype=" + dtype + ").reshape(" +
                  list(c.in.shape) + ")\nblock = " + list(c.block) + "\npairs = " + list(c.amounts) +
                  "\nm = len(block)\n";
        if (c.to_batch)
            script += "p = np.pad(x, [(0, 0)] + [(pairs[2*i], pairs[2*i+1]) for i in range(m)] + [(0, 0)] * (x.ndim - 1 - m), "
                      "constant_values=" + std::to_string(c.in.scale != 0.0 ? c.out.zero_point : 0) + ")\n"
                      "b = p.shape[0]\nsp = [p.shape[1 + i] // block[i] for i in range(m)]\n"
                      "shape = [b]\nfor i in range(m): shape += [sp[i], block[i]]\n"
                      "y = p.reshape(shape + list(p.shape[1 + m:]))\n"
                      "order = [2 + 2*i for i in range(m)] + [0] + [1 + 2*i for i in range(m)] + list(range(1 + 2*m, y.ndim))\n"
                      "y = y.transpose(order).reshape([b * int(np.prod(block))] + sp + list(p.shape[1 + m:]))\n";
        else
            script += "b = x.shape[0] // int(np.prod(block))\n"
                      "y = x.reshape(list(block) + [b] + list(x.shape[1:]))\n"
                      "order = [m] + sum([[m + 1 + i, i] for i in range(m)], []) + list(range(2*m + 1, y.ndim))\n"
                      "y = y.transpose(order).reshape([b] + [x.shape[1 + i] * block[i] for i in range(m)] + list(x.shape[1 + m:]))\n"
                      "y = y[(slice(None),) + tuple(slice(pairs[2*i], y.shape[1 + i] - pairs[2*i+1]) for i in range(m))]\n";
        script += "assert list(y.shape) == list(" + list(c.out.shape) + "), y.shape\n"
                  "print(np.ascontiguousarray(y).tobytes().hex())\n";
        add_jobs(jobs, c.name, work / (c.name + ".tflite"), work);
    }
    std::vector<std::string> want;
    ASSERT_TRUE(reference_lines(work, script, want));
    ASSERT_EQ(want.size(), cases.size());
    generate_and_build(jobs, work);
    for (std::size_t i = 0; i < cases.size(); ++i)
        for_each_host_run(jobs, cases[i].name, " " + quoted(input_of(work, cases[i].name)),
                          [&](const std::string& out) { EXPECT_EQ(out.substr(0, out.find('\n')), want[i]); });
    const fs::path tflm = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
    // TFLite Micro's int8 kernel pads with code 0, not with the zero point (real 0) that TFLite's
    // interpreter uses: its int8 bytes are not the reference for the pads, so float cases only.
    if (fs::exists(tflm))
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (cases[i].in.type != "FLOAT32") continue;
            SCOPED_TRACE(cases[i].name + " (TFLite Micro)");
            const FrameworkRun ran = framework_run(tflm, work / (cases[i].name + ".tflite"), input_of(work, cases[i].name));
            ASSERT_EQ(ran.status, 0) << ran.out;
            EXPECT_EQ(ran.line, want[i]);
        }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

Operand batch_f32_constant(const std::vector<int>& shape, double first, double step) {
    Operand o = f32(shape);
    const std::size_t n = int8_models::elements(shape);
    for (std::size_t i = 0; i < n; ++i) {
        // A saw tooth of both signs, so that no two taps weigh the same.
        const float v = float(first + step * double((i * 7) % 11) - step * 5.0);
        std::uint8_t raw[4];
        std::memcpy(raw, &v, 4);
        o.data.insert(o.data.end(), raw, raw + 4);
    }
    return o;
}

Operand batch_i32_bias(const std::vector<std::int32_t>& v, double scale) {
    Operand o = int8_models::i32_constant({int(v.size())}, v);
    o.scale = scale;
    return o;
}

std::string batch_conv_options(const char* padding, int stride, const char* activation) {
    return std::string(R"("builtin_options_type": "Conv2DOptions", "builtin_options": {"padding": ")") + padding +
           R"(", "stride_w": )" + std::to_string(stride) + R"(, "stride_h": )" + std::to_string(stride) +
           R"(, "fused_activation_function": ")" + activation + R"("})";
}

std::vector<float> batch_floats_of_hex(const std::string& hex) {
    std::vector<float> v;
    for (std::size_t at = 0; at + 8 <= hex.size(); at += 8) {
        std::uint8_t raw[4];
        for (int k = 0; k < 4; ++k) raw[k] = std::uint8_t(std::stoul(hex.substr(at + 2 * std::size_t(k), 2), nullptr, 16));
        float f;
        std::memcpy(&f, raw, 4);
        v.push_back(f);
    }
    return v;
}

// The graph input bytes of a batch case: int8 codes stepping 37 through the whole range, floats a
// saw tooth of both signs with a small rise, so that no two elements tie (an arg max has one answer)
// and no sample equals another.
std::vector<std::uint8_t> batch_input_bytes(const Operand& o, int k) {
    const std::size_t n = int8_models::elements(o.shape);
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i < n; ++i) {
        if (o.type == "FLOAT32") {
            const float v = float((double((i * 37 + std::size_t(k) * 5) % 23) - 11.0) * 0.125 + double(i) * 0.001);
            std::uint8_t raw[4];
            std::memcpy(raw, &v, 4);
            b.insert(b.end(), raw, raw + 4);
        } else {
            b.push_back(std::uint8_t((i * 37 + std::size_t(k) * 11 + 5) % 256));
        }
    }
    return b;
}

// Generates, builds and runs every case under both interfaces and compares each output line with
// the TFLite Micro reference runner's: int8 and int32 byte for byte, float within 1e-5. A case's
// model is its Int8Case, or `models[i]` (flatc JSON) where that is not empty, with `outputs[i]`
// its output operands.
void expect_tflite_micro_outputs(const std::vector<Int8Case>& cases, const std::string& tag,
                                 const std::vector<std::string>& models = {},
                                 const std::vector<std::vector<Operand>>& outputs = {},
                                 bool saw_tooth_inputs = false) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const fs::path tflm = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";
    if (!fs::exists(tflm)) GTEST_SKIP() << "no TFLite Micro reference runner at " << tflm;
    const fs::path work = fs::temp_directory_path() / ("corvane_" + tag + "_" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    std::vector<Job> jobs;
    std::vector<std::string> inputs_of;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Int8Case& c = cases[i];
        const std::string json = i < models.size() && !models[i].empty() ? models[i] : int8_models::model_json(c);
        corvane::testing_support::write_bytes(work / (c.name + ".tflite"), corvane::testing_support::tflite_from_json(json));
        std::string files;
        int k = 0;
        for (const Operand& o : c.inputs) {
            if (!o.data.empty()) continue;
            const fs::path f = work / (c.name + ".in" + std::to_string(k) + ".bin");
            corvane::testing_support::write_bytes(f, saw_tooth_inputs ? batch_input_bytes(o, k)
                                                                     : int8_models::input_bytes(o, k, c.output.scale));
            files += " " + quoted(f);
            ++k;
        }
        inputs_of.push_back(files);
        add_jobs(jobs, c.name, work / (c.name + ".tflite"), work);
    }
    generate_and_build(jobs, work);
    auto lines_of = [](const std::string& out) {
        std::vector<std::string> v;
        std::istringstream said(out);
        for (std::string line; std::getline(said, line);)
            if (line.rfind("arena_used_bytes", 0) != 0) v.push_back(line);
        return v;
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Int8Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::vector<Operand> outs = i < outputs.size() && !outputs[i].empty() ? outputs[i] : std::vector<Operand>{c.output};
        const Shell ref = sh(quoted(tflm) + " " + quoted(work / (c.name + ".tflite")) + " --inputs" + inputs_of[i]);
        ASSERT_EQ(ref.status, 0) << ref.out;
        const std::vector<std::string> want = lines_of(ref.out);
        ASSERT_GE(want.size(), outs.size()) << ref.out;
        for (std::size_t o = 0; o < outs.size(); ++o)
            ASSERT_EQ(want[o].size(), 2 * int8_models::elements(outs[o].shape) * (outs[o].type == "INT8" ? 1 : 4))
                << ref.out;
        for_each_host_run(jobs, c.name, inputs_of[i], [&](const std::string& ran) {
            std::vector<std::string> got;
            std::istringstream said(ran);
            for (std::string line; got.size() < outs.size() && std::getline(said, line);) got.push_back(line);
            ASSERT_EQ(got.size(), outs.size()) << ran.substr(0, 600);
            for (std::size_t o = 0; o < outs.size(); ++o) {
                SCOPED_TRACE("output " + std::to_string(o));
                if (outs[o].type != "FLOAT32") {
                    EXPECT_EQ(got[o], want[o]);
                    continue;
                }
                const std::vector<float> g = batch_floats_of_hex(got[o]), w = batch_floats_of_hex(want[o]);
                ASSERT_EQ(g.size(), w.size()) << got[o].substr(0, 200);
                std::size_t off = 0, first = w.size();
                for (std::size_t e = 0; e < w.size(); ++e)
                    if (!(std::fabs(g[e] - w[e]) <= 1e-5 * (1.0 + std::fabs(w[e])))) {
                        if (off++ == 0) first = e;
                    }
                EXPECT_EQ(off, 0u) << off << " of " << w.size() << " elements differ, the first " << first << ": got "
                                   << (first < w.size() ? g[first] : 0.f) << ", want "
                                   << (first < w.size() ? w[first] : 0.f);
            }
        });
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// Element-wise arithmetic, convolutions, dense layers and pooling over a batch above one: the
// batch becomes a data axis of the one sample the network computes, and the kernels loop it.
TEST(BatchLayerModels, EverySampleOfTheBatchGivesTfliteMicrosOutput) {
    const double sx = 0.05, sw = 0.02;
    const std::vector<Int8Case> cases = {
        {"add_f32_batch4", "ADD", {f32({4, 3, 3, 2}), f32({4, 3, 3, 2})}, f32({4, 3, 3, 2}),
         int8_models::fused("AddOptions", "NONE")},
        // the second operand is one sample, added to each of the three
        {"add_f32_batch3_one_sample", "ADD", {f32({3, 2, 2, 4}), f32({1, 2, 2, 4})}, f32({3, 2, 2, 4}),
         int8_models::fused("AddOptions", "RELU")},
        {"add_s8_batch3", "ADD", {q8({3, 2, 3, 4}, sx, -3), q8({3, 2, 3, 4}, 0.03, 5)}, q8({3, 2, 3, 4}, 0.07, 2),
         int8_models::fused("AddOptions", "NONE")},
        {"conv_f32_batch3",
         "CONV_2D",
         {f32({3, 5, 5, 2}), batch_f32_constant({4, 3, 3, 2}, 0.0, 0.125), batch_f32_constant({4}, 0.25, 0.5)},
         f32({3, 3, 3, 4}),
         batch_conv_options("VALID", 1, "RELU")},
        {"conv_f32_batch2_same_stride2",
         "CONV_2D",
         {f32({2, 5, 4, 3}), batch_f32_constant({2, 3, 3, 3}, 0.0, 0.25), batch_f32_constant({2}, -0.5, 0.25)},
         f32({2, 3, 2, 2}),
         batch_conv_options("SAME", 2, "NONE")},
        {"conv_s8_batch4",
         "CONV_2D",
         {q8({4, 4, 4, 3}, sx, -3), int8_models::q8_constant({2, 3, 3, 3}, sw, 0, int8_models::codes(54, 37, 11)),
          batch_i32_bias({150, -320}, sx * sw)},
         q8({4, 4, 4, 2}, 0.04, 1),
         batch_conv_options("SAME", 1, "NONE")},
        {"fc_f32_batch3",
         "FULLY_CONNECTED",
         {f32({3, 5}), batch_f32_constant({4, 5}, 0.0, 0.25), batch_f32_constant({4}, 0.5, 0.25)},
         f32({3, 4}),
         int8_models::fused("FullyConnectedOptions", "NONE")},
        {"fc_s8_batch4",
         "FULLY_CONNECTED",
         {q8({4, 6}, sx, -3), int8_models::q8_constant({3, 6}, sw, 0, int8_models::codes(18, 29, 3)),
          batch_i32_bias({40, -75, 9}, sx * sw)},
         q8({4, 3}, 0.03, -2),
         int8_models::fused("FullyConnectedOptions", "NONE")},
        {"avgpool_f32_batch3", "AVERAGE_POOL_2D", {f32({3, 4, 4, 2})}, f32({3, 2, 2, 2}),
         int8_models::pool("VALID", 2, 2)},
        {"maxpool_s8_batch4", "MAX_POOL_2D", {q8({4, 4, 4, 3}, sx, -3)}, q8({4, 2, 2, 3}, sx, -3),
         int8_models::pool("SAME", 2, 3)},
        {"logistic_f32_batch4", "LOGISTIC", {f32({4, 6})}, f32({4, 6})},
    };
    expect_tflite_micro_outputs(cases, "batch_layers");
}

// A BOOL constant of 0 and 1 bytes.
Operand bool_constant(const std::vector<int>& shape, const std::vector<std::uint8_t>& v) {
    Operand o{shape, "BOOL"};
    o.data = v;
    return o;
}

std::string batch_options(const char* type, const std::string& fields) {
    return std::string(R"("builtin_options_type": ")") + type + R"(", "builtin_options": {)" + fields + "}";
}

// A one-operator SPLIT model: the axis a constant, `x` cut into `parts` equal outputs along it.
std::string batch_split_json(const Operand& x, int axis, int parts) {
    const std::string q = x.scale != 0.0 ? R"(, "quantization": {"scale": [0.05], "zero_point": [-3]})" : "";
    std::vector<int> part = x.shape;
    part[std::size_t(axis)] /= parts;
    std::string tensors = R"({"name": "axis", "type": "INT32", "shape": [], "buffer": 1}, {"name": "x", "type": ")" +
                          x.type + R"(", "shape": )" + json_list(x.shape) + q + "}";
    std::vector<int> outs;
    for (int k = 0; k < parts; ++k) {
        tensors += R"(, {"name": "y)" + std::to_string(k) + R"(", "type": ")" + x.type + R"(", "shape": )" +
                   json_list(part) + q + "}";
        outs.push_back(k + 2);
    }
    return R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 49, "builtin_code": "SPLIT"}],
        "buffers": [{}, {"data": [)" + std::to_string(axis) + R"(, 0, 0, 0]}], "subgraphs": [{"tensors": [)" + tensors +
           R"(], "inputs": [1], "outputs": )" + json_list(outs) + R"(, "operators": [{"opcode_index": 0, "inputs": [0, 1],
        "outputs": )" + json_list(outs) + R"(, "builtin_options_type": "SplitOptions", "builtin_options": {"num_splits": )" +
           std::to_string(parts) + "}}]}]}";
}

// Data movement (concatenation, pad, slices, transposes, gathers, resize, depth and space moves),
// reductions, row-wise layers (L2 norm, arg max, soft max, batched matrix product) and element
// choices (SELECT_V2) over a batch above one: each takes the batch as an outer data axis of the one sample
// (their kernels loop the tensors' n); concatenating along the batch, reducing it and an arg max
// over it as well, padding, slicing, gathering and reversing whole samples (the kernels step
// through n), stacking along it (refused by name once), and reversing each sample along its own axes. (TFLite Micro has no TILE nor TOPK_V2: TileModels and TopKModels check them
// against numpy.)
TEST(BatchLayerModels, DataMovementAndReductionsGiveTfliteMicrosOutputForEverySample) {
    using int8_models::i32_constant;
    const double sx = 0.05;
    const Operand s8_scores = q8({4, 6}, 1.0 / 256, -128);
    const std::vector<Int8Case> cases = {
        {"concat_f32_batch3_ch", "CONCATENATION", {f32({3, 2, 2, 3}), f32({3, 2, 2, 2})}, f32({3, 2, 2, 5}),
         batch_options("ConcatenationOptions", R"("axis": 3)")},
        {"concat_s8_batch2_h", "CONCATENATION", {q8({2, 2, 3, 4}, sx, -3), q8({2, 1, 3, 4}, sx, -3)},
         q8({2, 3, 3, 4}, sx, -3), batch_options("ConcatenationOptions", R"("axis": 1)")},
        // along the batch itself: the samples of one input, then those of the other
        {"concat_f32_along_batch", "CONCATENATION", {f32({2, 2, 3}), f32({3, 2, 3})}, f32({5, 2, 3}),
         batch_options("ConcatenationOptions", R"("axis": 0)")},
        {"argmax_f32_batch3_over_the_batch", "ARG_MAX", {f32({3, 4, 7}), i32_constant({1}, {0})}, {{4, 7}, "INT32"},
         batch_options("ArgMaxOptions", R"("output_type": "INT32")")},
        {"concat_s8_along_batch", "CONCATENATION", {q8({2, 2, 3}, 0.05, -3), q8({1, 2, 3}, 0.05, -3)}, q8({3, 2, 3}, 0.05, -3),
         batch_options("ConcatenationOptions", R"("axis": 0)")},
        {"mean_f32_over_the_batch", "MEAN", {f32({3, 4, 2}), i32_constant({1}, {0})}, f32({1, 4, 2}),
         batch_options("ReducerOptions", R"("keep_dims": true)")},
        {"sum_f32_over_the_batch_drop", "SUM", {f32({3, 4, 2}), i32_constant({1}, {0})}, f32({4, 2}),
         batch_options("ReducerOptions", R"("keep_dims": false)")},
        {"sum_f32_over_batch_and_ch", "SUM", {f32({3, 4, 2}), i32_constant({2}, {0, 2})}, f32({4}),
         batch_options("ReducerOptions", R"("keep_dims": false)")},
        // two axes: the batch becomes the rows (h) of the one sample
        {"sum_f32_2d_over_the_batch", "SUM", {f32({4, 3}), i32_constant({1}, {0})}, f32({3}),
         batch_options("ReducerOptions", R"("keep_dims": false)")},
        {"mean_f32_2d_over_the_batch_keep", "MEAN", {f32({4, 3}), i32_constant({1}, {0})}, f32({1, 3}),
         batch_options("ReducerOptions", R"("keep_dims": true)")},
        {"argmax_f32_2d_over_the_batch", "ARG_MAX", {f32({4, 3}), i32_constant({1}, {0})}, {{3}, "INT32"},
         batch_options("ArgMaxOptions", R"("output_type": "INT32")")},
        {"transpose_f32_2d_batch_and_ch", "TRANSPOSE", {f32({3, 5}), i32_constant({2}, {1, 0})}, f32({5, 3})},
        {"concat_f32_2d_along_batch", "CONCATENATION", {f32({2, 3}), f32({3, 3})}, f32({5, 3}),
         batch_options("ConcatenationOptions", R"("axis": 0)")},
        {"pad_f32_batch3", "PAD", {f32({3, 3, 3, 2}), i32_constant({4, 2}, {0, 0, 1, 0, 0, 2, 0, 0})}, f32({3, 4, 5, 2})},
        {"pad_s8_batch2", "PAD", {q8({2, 2, 3, 4}, sx, -3), i32_constant({4, 2}, {0, 0, 1, 1, 2, 0, 0, 1})},
         q8({2, 4, 5, 5}, sx, -3)},
        {"slice_f32_batch4", "SLICE",
         {f32({4, 5, 4, 3}), i32_constant({4}, {0, 1, 0, 1}), i32_constant({4}, {-1, 3, 4, 2})}, f32({4, 3, 4, 2})},
        {"strided_slice_s8_batch3", "STRIDED_SLICE",
         {q8({3, 6, 4}, sx, -3), i32_constant({3}, {0, 1, 0}), i32_constant({3}, {3, 6, 3}),
          i32_constant({3}, {1, 2, 1})},
         q8({3, 3, 3}, sx, -3),
         batch_options("StridedSliceOptions", R"("begin_mask": 0, "end_mask": 0, "shrink_axis_mask": 0)")},
        {"transpose_f32_batch2", "TRANSPOSE", {f32({2, 3, 4, 5}), i32_constant({4}, {0, 2, 1, 3})}, f32({2, 4, 3, 5})},
        {"transpose_s8_batch3", "TRANSPOSE", {q8({3, 4, 5}, sx, -3), i32_constant({3}, {0, 2, 1})}, q8({3, 5, 4}, sx, -3)},
        {"mean_f32_batch3_hw", "MEAN", {f32({3, 4, 4, 2}), i32_constant({2}, {1, 2})}, f32({3, 1, 1, 2}),
         batch_options("ReducerOptions", R"("keep_dims": true)")},
        {"max_s8_batch2_w", "REDUCE_MAX", {q8({2, 3, 5, 4}, sx, -3), i32_constant({1}, {2})}, q8({2, 3, 4}, sx, -3),
         batch_options("ReducerOptions", R"("keep_dims": false)")},
        {"sum_f32_batch4_ch", "SUM", {f32({4, 3, 5}), i32_constant({1}, {-1})}, f32({4, 3}),
         batch_options("ReducerOptions", R"("keep_dims": false)")},
        {"resize_bilinear_f32_batch2", "RESIZE_BILINEAR", {f32({2, 3, 4, 2}), i32_constant({2}, {5, 7})},
         f32({2, 5, 7, 2}), batch_options("ResizeBilinearOptions", R"("align_corners": false, "half_pixel_centers": false)")},
        {"gather_f32_batch3_h", "GATHER", {f32({3, 5, 4}), i32_constant({2}, {3, 1})}, f32({3, 2, 4}),
         batch_options("GatherOptions", R"("axis": 1, "batch_dims": 0)")},
        {"gather_s8_batch2_ch", "GATHER", {q8({2, 3, 6}, sx, -3), i32_constant({3}, {5, 0, 2})}, q8({2, 3, 3}, sx, -3),
         batch_options("GatherOptions", R"("axis": 2, "batch_dims": 0)")},
        {"l2norm_f32_batch4", "L2_NORMALIZATION", {f32({4, 6})}, f32({4, 6}),
         batch_options("L2NormOptions", R"("fused_activation_function": "NONE")")},
        {"l2norm_f32_batch2_rows", "L2_NORMALIZATION", {f32({2, 3, 5})}, f32({2, 3, 5}),
         batch_options("L2NormOptions", R"("fused_activation_function": "NONE")")},
        {"argmax_f32_batch3", "ARG_MAX", {f32({3, 4, 7}), i32_constant({1}, {-1})}, {{3, 4}, "INT32"},
         batch_options("ArgMaxOptions", R"("output_type": "INT32")")},
        {"batch_matmul_f32_batch2", "BATCH_MATMUL", {f32({2, 3, 4}), f32({2, 4, 5})}, f32({2, 3, 5}),
         batch_options("BatchMatMulOptions", R"("adj_x": false, "adj_y": false)")},
        {"depth_to_space_f32_batch2", "DEPTH_TO_SPACE", {f32({2, 2, 3, 8})}, f32({2, 4, 6, 2}),
         batch_options("DepthToSpaceOptions", R"("block_size": 2)")},
        {"space_to_depth_s8_batch3", "SPACE_TO_DEPTH", {q8({3, 4, 4, 2}, sx, -3)}, q8({3, 2, 2, 8}, sx, -3),
         batch_options("SpaceToDepthOptions", R"("block_size": 2)")},
        {"softmax_f32_batch3_rows", "SOFTMAX", {f32({3, 2, 5})}, f32({3, 2, 5}), batch_options("SoftmaxOptions", R"("beta": 1.0)")},
        {"softmax_s8_batch4", "SOFTMAX", {q8({4, 6}, 0.1, 3)}, s8_scores, batch_options("SoftmaxOptions", R"("beta": 1.0)")},
        // a choice per element, the condition a constant of its own per sample (broadcast over h)
        {"select_f32_batch2", "SELECT_V2", {bool_constant({2, 1, 4}, {1, 0, 0, 1, 0, 1, 1, 0}), f32({2, 3, 4}), f32({2, 3, 4})},
         f32({2, 3, 4})},
        {"select_s8_batch3", "SELECT_V2",
         {bool_constant({3, 2, 1}, {1, 0, 0, 1, 1, 1}), q8({3, 2, 5}, sx, -3), q8({3, 2, 5}, sx, -3)}, q8({3, 2, 5}, sx, -3)},
        // along the batch itself: whole samples padded in, cut out (a window, every other one,
        // in reverse order), picked by indices and reversed
        {"pad_f32_along_batch", "PAD", {f32({2, 3, 4}), i32_constant({3, 2}, {1, 1, 0, 0, 0, 0})}, f32({4, 3, 4})},
        {"pad_s8_along_batch_and_h", "PAD", {q8({2, 2, 3, 4}, sx, -3), i32_constant({4, 2}, {0, 1, 1, 0, 0, 0, 0, 0})},
         q8({3, 3, 3, 4}, sx, -3)},
        {"slice_f32_along_batch", "SLICE",
         {f32({4, 3, 2}), i32_constant({3}, {1, 0, 0}), i32_constant({3}, {2, 3, 2})}, f32({2, 3, 2})},
        {"slice_s8_along_batch_and_w", "SLICE",
         {q8({4, 2, 3, 2}, sx, -3), i32_constant({4}, {2, 0, 1, 0}), i32_constant({4}, {-1, 2, 2, 2})},
         q8({2, 2, 2, 2}, sx, -3)},
        {"strided_slice_f32_every_other_sample", "STRIDED_SLICE",
         {f32({4, 6}), i32_constant({2}, {0, 1}), i32_constant({2}, {4, 6}), i32_constant({2}, {2, 2})}, f32({2, 3}),
         batch_options("StridedSliceOptions", R"("begin_mask": 0, "end_mask": 0, "shrink_axis_mask": 0)")},
        {"strided_slice_s8_samples_reversed", "STRIDED_SLICE",
         {q8({3, 2, 4}, sx, -3), i32_constant({3}, {2, 0, 0}), i32_constant({3}, {0, 2, 4}), i32_constant({3}, {-1, 1, 1})},
         q8({3, 2, 4}, sx, -3),
         batch_options("StridedSliceOptions", R"("begin_mask": 0, "end_mask": 1, "shrink_axis_mask": 0)")},
        {"gather_f32_along_batch", "GATHER", {f32({3, 4, 2}), i32_constant({2}, {2, 0})}, f32({2, 4, 2}),
         batch_options("GatherOptions", R"("axis": 0, "batch_dims": 0)")},
        {"gather_s8_along_batch", "GATHER", {q8({3, 2, 3}, sx, -3), i32_constant({4}, {1, 1, 0, 2})}, q8({4, 2, 3}, sx, -3),
         batch_options("GatherOptions", R"("axis": 0, "batch_dims": 0)")},
        // coordinate tuples: rows of a batch of one gathered into two (refused as a batch of 2
        // once), and pairs over the first two axes of a batch of 2
        {"gather_nd_f32_rows_of_one_sample", "GATHER_ND", {f32({1, 4}), i32_constant({2, 1}, {0, 0})}, f32({2, 4})},
        {"gather_nd_f32_batch2_pairs", "GATHER_ND", {f32({2, 4, 5, 3}), i32_constant({2, 2, 2}, {0, 1, 0, 2, 1, 0, 1, 3})},
         f32({2, 2, 5, 3})},
        // stacked along the batch: the inputs whole, one after another (two axes: the samples as
        // rows of the one output sample; three and four: an outer axis beside theirs)
        {"pack_f32_2d_along_batch", "PACK", {f32({2, 3}), f32({2, 3})}, f32({2, 2, 3}), pack_options(2, 0)},
        {"pack_s8_along_batch", "PACK", {q8({3, 2, 4}, sx, -3), q8({3, 2, 4}, sx, -3)}, q8({2, 3, 2, 4}, sx, -3),
         pack_options(2, 0)},
        {"pack_f32_4d_along_batch", "PACK", {f32({2, 3, 2, 4}), f32({2, 3, 2, 4}), f32({2, 3, 2, 4})},
         f32({3, 2, 3, 2, 4}), pack_options(3, 0)},
        {"reverse_f32_along_batch", "REVERSE_V2", {f32({3, 2, 4}), i32_constant({1}, {0})}, f32({3, 2, 4})},
        {"reverse_s8_along_batch", "REVERSE_V2", {q8({4, 2, 3, 2}, sx, -3), i32_constant({1}, {0})},
         q8({4, 2, 3, 2}, sx, -3)},
        // a batch of one reversed along the batch is the input itself (once refused)
        {"reverse_f32_one_sample_along_batch", "REVERSE_V2", {f32({1, 3, 4}), i32_constant({1}, {0})}, f32({1, 3, 4})},
        {"reverse_s8_one_sample_along_batch", "REVERSE_V2", {q8({1, 2, 3, 2}, sx, -3), i32_constant({1}, {-4})},
         q8({1, 2, 3, 2}, sx, -3)},
        {"reverse_s8_one_element", "REVERSE_V2", {q8({1}, sx, -3), i32_constant({1}, {0})}, q8({1}, sx, -3)},
        // each sample reversed on its own, along h, w, the channels and the rows of a 3-D input
        {"reverse_f32_batch2_h", "REVERSE_V2", {f32({2, 4, 5, 3}), i32_constant({1}, {1})}, f32({2, 4, 5, 3})},
        {"reverse_s8_batch3_w", "REVERSE_V2", {q8({3, 2, 5, 2}, sx, -3), i32_constant({1}, {2})},
         q8({3, 2, 5, 2}, sx, -3)},
        {"reverse_f32_batch2_ch", "REVERSE_V2", {f32({2, 3, 2, 4}), i32_constant({1}, {-1})}, f32({2, 3, 2, 4})},
        {"reverse_s8_batch4_rows", "REVERSE_V2", {q8({4, 3, 5}, sx, -3), i32_constant({1}, {1})}, q8({4, 3, 5}, sx, -3)},
    };
    // Splits: several outputs, each compared; the models are written by hand.
    const Operand split_f32 = f32({3, 2, 4, 6}), split_s8 = q8({2, 3, 4, 2}, sx, -3);
    std::vector<Int8Case> all = cases;
    std::vector<std::string> models(cases.size());
    std::vector<std::vector<Operand>> outputs(cases.size());
    all.push_back({"split_f32_batch3_ch", "SPLIT", {i32_constant({}, {3}), split_f32}, f32({3, 2, 4, 3})});
    models.push_back(batch_split_json(split_f32, 3, 2));
    outputs.push_back({f32({3, 2, 4, 3}), f32({3, 2, 4, 3})});
    all.push_back({"split_s8_batch2_h", "SPLIT", {i32_constant({}, {1}), split_s8}, q8({2, 1, 4, 2}, sx, -3)});
    models.push_back(batch_split_json(split_s8, 1, 3));
    outputs.push_back({q8({2, 1, 4, 2}, sx, -3), q8({2, 1, 4, 2}, sx, -3), q8({2, 1, 4, 2}, sx, -3)});
    // along the batch: each output holds some of the samples
    const Operand split_rows = f32({4, 3}), split_samples = q8({4, 2, 3}, sx, -3);
    all.push_back({"split_f32_2d_along_batch", "SPLIT", {i32_constant({}, {0}), split_rows}, f32({2, 3})});
    models.push_back(batch_split_json(split_rows, 0, 2));
    outputs.push_back({f32({2, 3}), f32({2, 3})});
    all.push_back({"split_s8_along_batch", "SPLIT", {i32_constant({}, {0}), split_samples}, q8({2, 2, 3}, sx, -3)});
    models.push_back(batch_split_json(split_samples, 0, 2));
    outputs.push_back({q8({2, 2, 3}, sx, -3), q8({2, 2, 3}, sx, -3)});
    // unstacked along the batch: one sample an output, as rows (2-D), as an outer axis (3-, 4-D)
    all.push_back({"unpack_f32_2d_along_batch", "UNPACK", {f32({3, 2})}, f32({2})});
    models.push_back(unpack_json(f32({3, 2}), {2}, 3, 0));
    outputs.push_back({f32({2}), f32({2}), f32({2})});
    all.push_back({"unpack_s8_along_batch", "UNPACK", {q8({2, 3, 4}, sx, -3)}, q8({3, 4}, sx, -3)});
    models.push_back(unpack_json(q8({2, 3, 4}, sx, -3), {3, 4}, 2, 0));
    outputs.push_back({q8({3, 4}, sx, -3), q8({3, 4}, sx, -3)});
    all.push_back({"unpack_f32_4d_along_batch", "UNPACK", {f32({3, 2, 4, 5})}, f32({2, 4, 5})});
    models.push_back(unpack_json(f32({3, 2, 4, 5}), {2, 4, 5}, 3, 0));
    outputs.push_back({f32({2, 4, 5}), f32({2, 4, 5}), f32({2, 4, 5})});
    expect_tflite_micro_outputs(all, "batch_moves", models, outputs, true);
}

// Transposes that move a batch above one among the other axes (the network holds that batch in
// its tensors' n, and the kernel that lets n move runs them): float within 1e-5 (a copy: equal),
// int8 codes byte for byte against TensorFlow Lite Micro. The first stopped by name once ("it
// moves its outer axis D"); so did the five-axis ones, whose batch shares n with a depth ("it moves
// its outer axis E"), before the kernel of up to six axes.
TEST(BatchLayerModels, TransposesThatMoveTheBatchGiveTfliteMicrosBytes) {
    using int8_models::i32_constant;
    const double sx = 0.05;
    const std::vector<Int8Case> cases = {
        {"transpose_f32_batch_h", "TRANSPOSE", {f32({2, 3, 4}), i32_constant({3}, {1, 0, 2})}, f32({3, 2, 4})},
        {"transpose_f32_batch_to_w", "TRANSPOSE", {f32({2, 3, 4, 5}), i32_constant({4}, {1, 2, 0, 3})},
         f32({3, 4, 2, 5})},
        {"transpose_s8_batch_last", "TRANSPOSE", {q8({2, 3, 4, 5}, sx, -3), i32_constant({4}, {3, 0, 2, 1})},
         q8({5, 2, 4, 3}, sx, -3)},
        {"transpose_s8_reversed", "TRANSPOSE", {q8({2, 3, 4, 5}, sx, -3), i32_constant({4}, {3, 2, 1, 0})},
         q8({5, 4, 3, 2}, sx, -3)},
        {"transpose_s8_2d", "TRANSPOSE", {q8({3, 4}, sx, -3), i32_constant({2}, {1, 0})}, q8({4, 3}, sx, -3)},
        // Five axes, the batch sharing n with a depth: the kernel of up to six axes.
        {"transpose_f32_batch_depth", "TRANSPOSE", {f32({2, 3, 2, 4, 5}), i32_constant({5}, {1, 0, 2, 3, 4})},
         f32({3, 2, 2, 4, 5})},
        {"transpose_s8_batch_depth_mixed", "TRANSPOSE", {q8({2, 3, 2, 4, 5}, sx, -3), i32_constant({5}, {2, 4, 0, 3, 1})},
         q8({2, 5, 2, 4, 3}, sx, -3)},
    };
    expect_tflite_micro_outputs(cases, "batch_transposes", {}, {}, true);
}

}  // namespace
