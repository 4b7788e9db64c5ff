// Dilated ONNX pools (MaxPool dilations, AveragePool's of opset 19), generated and run on the host
// and on the emulated Cortex-M4: the outputs equal ONNX Runtime's bit for bit on torch.onnx.export
// models, the ONNX node test and made models (SAME padding, ceil mode, count_include_pad, QDQ max
// pools of one and of two quantisations); the export writes the dilations back (an AveragePool's
// in opset-13 operators); the forms that stay unsupported are refused by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "utilities/npy.hpp"

namespace unity_test_e2e_dilated_pools {

namespace {

namespace fs = std::filesystem;
using namespace generate_jobs;

std::string bytes_hex(const std::string& raw) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : raw) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

bool tools_missing(std::string& why) {
    const fs::path runner = fs::path(CORVANE_BINARY_DIR) / "reference" / "onnx_runner.js";
    if (sh("/usr/bin/python3 -c 'import onnx, torch'").status != 0) why = "no /usr/bin/python3 with onnx and torch";
    else if (!fs::exists(runner) || sh("command -v node").status != 0) why = "no ONNX Runtime runner";
    return !why.empty();
}

// The cases' models, inputs and ONNX Runtime's outputs in work/cases (dilated_pool_cases.py).
void make_cases(const fs::path& work, const std::vector<std::string>& names) {
    std::string args;
    for (const std::string& n : names) args += " " + n;
    const Shell made = sh("/usr/bin/python3 " +
                          quoted(fs::path(CORVANE_SOURCE_DIR) / "tests" / "e2e" / "generate" / "dilated_pool_cases.py") +
                          " " + quoted(fs::path(CORVANE_BINARY_DIR) / "reference" / "onnx_runner.js") + " " +
                          quoted(work / "cases") + args + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
}

// Whether `text` names the function `name` (not a longer name it begins).
bool names_function(const std::string& text, const std::string& name) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const char next = at + name.size() < text.size() ? text[at + name.size()] : ' ';
        if (!(std::isalnum(static_cast<unsigned char>(next)) || next == '_')) return true;
    }
    return false;
}

struct Case {
    std::string name;
    std::string kernel;  // the pool kernel the generated network calls
};

}  // namespace

TEST(DilatedPools, GeneratedCodeEqualsOnnxRuntimeBitForBit) {
    std::string why;
    if (tools_missing(why)) GTEST_SKIP() << why;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    const std::vector<Case> cases = {
        {"mp1d_d2", "forward_mp_dilated"},
        {"mp1d_d3_s2_p1_ceil", "forward_mp_dilated"},
        {"mp2d_d2", "forward_mp_dilated"},
        {"mp2d_d2x3_s2x1_p1", "forward_mp_dilated"},
        {"mp2d_d3_s2_p1_ceil", "forward_mp_dilated"},
        {"test_maxpool_2d_dilations", "forward_mp_dilated"},
        {"mp2d_same_upper_d2", "forward_mp_dilated"},
        {"ap2d_d2_p1", "forward_ap_dilated"},
        {"ap2d_d2_s2_ceil_count_pad", "forward_ap_dilated"},
        {"ap1d_d3", "forward_ap_dilated"},
        {"ap2d_same_lower_d2", "forward_ap_dilated"},
        {"ap2d_d2_batch3", "forward_ap_dilated"},
        // One quantisation: the pool runs on the codes; two: in float between conversions, as
        // ONNX Runtime runs it between its QuantizeLinear nodes.
        {"qdq_s8_one_scale", "forward_mp_dilated_integer_INT8"},
        // uint8 codes run as their signed twins.
        {"qdq_u8_one_scale", "forward_mp_dilated_integer_INT8"},
        {"qdq_s8_two_scales", "forward_mp_dilated"},
    };
    const fs::path work = fresh_scratch("dilated_pools");
    std::vector<std::string> names;
    for (const Case& c : cases) names.push_back(c.name);
    ASSERT_NO_FATAL_FAILURE(make_cases(work, names));
    std::vector<Job> jobs;
    for (const Case& c : cases) jobs.push_back({c.name, work / "cases" / c.name / "model.onnx", false, work / c.name,
                                                work / (c.name + "_cwd")});
    generate_and_build(jobs, work);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Job& job = jobs[i];
        SCOPED_TRACE(job.name);
        ASSERT_NO_FATAL_FAILURE(expect_generated(job));
        const std::string network = slurp(job.out / "network.c");
        EXPECT_TRUE(names_function(network + slurp(job.out / "network_lite.c"), cases[i].kernel))
            << "no call of " << cases[i].kernel;
        EXPECT_NE(network.find(".pool_dilation = AI_SHAPE_2D_INIT("), std::string::npos);
        const std::vector<std::string> got = host_lines(job, {work / "cases" / (job.name + ".in.bin")});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], bytes_hex(slurp(work / "cases" / (job.name + ".out.bin"))));
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// The float32 values of the little-endian bytes `raw`.
std::vector<float> floats_of(const std::string& raw) {
    std::vector<float> v(raw.size() / sizeof(float));
    std::memcpy(v.data(), raw.data(), v.size() * sizeof(float));
    return v;
}

// Pools that the import spells out as two-axis ones: windows over three spatial axes (the planes
// of each depth, then the depth; a global pool over the three as one axis), and ceil mode whose
// last window would start past the input (ONNX and torch drop it). Before, the 3-D windows
// stopped ("Only 1D and 2D Pooling"), a 5-D GlobalAveragePool stopped with an invalid-model
// error, and the ceil-mode sizes kept the dropped window (validate: INTERNAL ERROR, shapes
// differ). A max pool gives ONNX Runtime's bytes; an average sums in another order, so within
// float32 rounding of it.
TEST(DilatedPools, ThreeAxisWindowsAndCeilModeEqualOnnxRuntime) {
    std::string why;
    if (tools_missing(why)) GTEST_SKIP() << why;
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    struct Row {
        std::string name;
        bool exact;
    };
    const std::vector<Row> rows = {
        {"mp2d_k2_s3_ceil", true},      {"ap2d_k2_s3_ceil", false},     {"mp3d_k3_s2_p1", true},
        {"mp3d_k122", true},            {"ap3d_k2", false},             {"ap3d_k3_s2_p1_ceil", false},
        {"ap3d_k3_p1_count_pad", false}, {"gap3d", false},              {"gmp3d", true},
        {"mp3d_same_lower_d2", true},   {"mp3d_d2_ceil", true},         {"ap3d_d2", false},
        {"gmp3d_made", true},
    };
    const fs::path work = fresh_scratch("volume_pools");
    std::vector<std::string> names;
    for (const Row& r : rows) names.push_back(r.name);
    ASSERT_NO_FATAL_FAILURE(make_cases(work, names));
    std::vector<Job> jobs;
    for (const Row& r : rows)
        jobs.push_back({r.name, work / "cases" / r.name / "model.onnx", false, work / r.name, work / (r.name + "_cwd")});
    generate_and_build(jobs, work);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Job& job = jobs[i];
        SCOPED_TRACE(job.name);
        ASSERT_NO_FATAL_FAILURE(expect_generated(job));
        const std::vector<std::string> got = host_lines(job, {work / "cases" / (job.name + ".in.bin")});
        ASSERT_EQ(got.size(), 1u);
        const std::string want = slurp(work / "cases" / (job.name + ".out.bin"));
        if (rows[i].exact) {
            EXPECT_EQ(got[0], bytes_hex(want));
            continue;
        }
        ASSERT_EQ(got[0].size(), 2 * want.size());
        std::string raw;
        for (std::size_t k = 0; k + 1 < got[0].size(); k += 2) raw += static_cast<char>(std::stoi(got[0].substr(k, 2), nullptr, 16));
        const std::vector<float> g = floats_of(raw), w = floats_of(want);
        for (std::size_t k = 0; k < w.size(); ++k)
            ASSERT_NEAR(g[k], w[k], 1e-6f * std::max(1.0f, std::fabs(w[k]))) << "element " << k;
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// validate on the host (its own comparison with ONNX Runtime), and the int8 pool and a float one
// on the emulated Cortex-M4 board: the board's outputs are ONNX Runtime's bytes.
TEST(DilatedPools, ValidateOnTheHostAndTheEmulatedBoardMatchesOnnxRuntime) {
    std::string why;
    if (tools_missing(why)) GTEST_SKIP() << why;
    const fs::path work = fresh_scratch("dilated_pools_validate");
    ASSERT_NO_FATAL_FAILURE(make_cases(work, {"mp2d_d2x3_s2x1_p1", "qdq_s8_one_scale", "ap2d_d2_s2_ceil_count_pad"}));
    {
        const fs::path dir = work / "host";
        fs::create_directories(dir);
        const Shell v = validate_on_host(work / "cases" / "mp2d_d2x3_s2x1_p1" / "model.onnx", dir);
        ASSERT_EQ(v.status, 0) << v.out;
    }
    if (sh("command -v qemu-system-arm && command -v arm-none-eabi-gcc").status != 0) {
        GTEST_SKIP() << "no qemu-system-arm or arm-none-eabi-gcc for the board rows";
    }
    for (const char* name : {"qdq_s8_one_scale", "ap2d_d2_s2_ceil_count_pad"}) {
        SCOPED_TRACE(name);
        const fs::path out = work / (std::string(name) + "_board");
        const auto val = corvane::testing_support::run_program(
            CORVANE_PROGRAM,
            {"validate", "-m", (work / "cases" / name / "model.onnx").string(), "--target", "pelmof4", "--mode", "target",
             "-vi", (work / "cases" / name / "x.npy").string(), "-o", out.string(), "-w",
             (work / (std::string(name) + "_board_ws")).string()},
            work.string());
        ASSERT_EQ(val.status, 0) << val.out.substr(0, 1500) << val.err;
        // The archive holds the model's NCHW; the cases' bytes are the code's channel-last ones.
        const corvane::NdArray saved = corvane::load_npz_member(out / "network_val_io.npz", "c_outputs_1");
        const corvane::NdArray got = saved.ndim() == 4 ? saved.transpose({0, 2, 3, 1}) : saved;
        EXPECT_EQ(bytes_hex(std::string(reinterpret_cast<const char*>(got.bytes()), got.nbytes())),
                  bytes_hex(slurp(work / "cases" / (std::string(name) + ".out.bin"))));
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// export-onnx writes MaxPool's dilations, and a dilated AveragePool in operators of the opset it
// writes (AveragePool has dilations from opset 19 only): ONNX Runtime runs each export to the
// source model's outputs, the same floats; a MaxPool keeps its node and dilations, an
// AveragePool becomes Pad, Slice, Add and Div (ceil mode, count_include_pad, SAME pads, 1-D and
// 2-D). A ceil-mode pool whose last window is dropped exports as a floor-mode one (before, the
// ONNX checker refused the export: INTERNAL ERROR).
TEST(DilatedPools, TheExportRunsToTheSourceModelsOutputs) {
    std::string why;
    if (tools_missing(why)) GTEST_SKIP() << why;
    const fs::path work = fresh_scratch("dilated_pools_export");
    struct Row {
        std::string name, said;  // `said`: what the export's nodes show
    };
    const std::vector<Row> rows = {
        {"mp2d_d2x3_s2x1_p1", "MaxPool dilations [[2, 3]]"},
        {"mp1d_d3_s2_p1_ceil", "MaxPool dilations [[3]]"},
        {"ap2d_d2_p1", "opset 13 ops Add Div Pad Slice"},
        {"ap2d_d2_s2_ceil_count_pad", "opset 13 ops Add Div Pad Slice"},
        {"ap1d_d3", "opset 13 ops Add Div Pad Slice"},
        {"ap2d_same_lower_d2", "opset 13 ops Add Div Pad Slice"},
        {"ap2d_d2_batch3", "opset 13 ops Add Div Pad Slice"},
        // Ceil mode whose last window is dropped: a floor-mode pool of the same windows, which
        // the ONNX checker's shape inference sizes as the layer does.
        {"mp2d_k2_s3_ceil", "MaxPool dilations []"},
        {"ap2d_k2_s3_ceil", "opset 13 ops AveragePool"},
        // Over three spatial axes: the import's two-axis pools between Reshapes.
        {"mp3d_d2_ceil", "MaxPool dilations [[2, 1]]"},
    };
    std::vector<std::string> names;
    for (const Row& r : rows) names.push_back(r.name);
    ASSERT_NO_FATAL_FAILURE(make_cases(work, names));
    for (const Row& row : rows) {
        const std::string& name = row.name;
        SCOPED_TRACE(name);
        const fs::path out = work / (name + "_export");
        const auto r = corvane::testing_support::run_program(
            CORVANE_PROGRAM,
            {"export-onnx", "-m", (work / "cases" / name / "model.onnx").string(), "--target", "pelmoh7", "-o", out.string()},
            work.string());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::string exported;
        for (const auto& e : fs::directory_iterator(out))
            if (e.path().extension() == ".onnx") exported = e.path().string();
        ASSERT_FALSE(exported.empty());
        const Shell ran = sh(
            "/usr/bin/python3 -c 'import json, subprocess, sys, numpy as np, onnx\n"
            "m = sys.argv[1]\n"
            "g = onnx.load(m)\n"
            "p = [n for n in g.graph.node if n.op_type == \"MaxPool\"]\n"
            "if p: print(\"MaxPool dilations\", [list(a.ints) for n in p for a in n.attribute if a.name == \"dilations\"])\n"
            "else: print(\"opset\", g.opset_import[0].version, \"ops\", \" \".join(sorted({n.op_type for n in g.graph.node})))\n"
            "r = subprocess.run([\"node\", sys.argv[2], \"run\", m, \"--input\", g.graph.input[0].name + \"=\" + "
            "sys.argv[3], \"--output-dir\", sys.argv[4]], capture_output=True, text=True, check=True)\n"
            "y = np.load(json.loads(r.stdout)[\"outputs\"][0][\"file\"])\n"
            "w = np.load(sys.argv[5])\n"
            "print(\"same\" if y.shape == w.shape and np.array_equal(y, w) else \"differ by %s\" % "
            "(np.abs(y - w).max() if y.shape == w.shape else (y.shape, w.shape)))' " +
            quoted(fs::path(exported)) + " " + quoted(fs::path(CORVANE_BINARY_DIR) / "reference" / "onnx_runner.js") + " " +
            quoted(work / "cases" / name / "x.npy") + " " + quoted(work / (name + "_ort")) + " " +
            quoted(work / "cases" / name / "ort" / "output_0.npy") + " 2>&1");
        ASSERT_EQ(ran.status, 0) << ran.out;
        EXPECT_NE(ran.out.find(row.said), std::string::npos) << ran.out;
        EXPECT_NE(ran.out.find("same"), std::string::npos) << ran.out;
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace unity_test_e2e_dilated_pools
