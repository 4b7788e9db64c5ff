// ARG_MAX / ARG_MIN (TFLite) and ArgMax / ArgMin (ONNX) generated, built with the run-time library
// and run: the int32 positions equal numpy's argmax/argmin (ties: the first position; a NaN never
// takes the place and a line starting with one answers 0, as TFLite and ONNX Runtime do: numpy
// runs on the NaNs made the losing infinity, the first NaN element kept),
// the reference outputs shipped with the shared TFLite models, and the ONNX project's node test
// data (select_last_index and keepdims included).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/python_cache.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_e2e_argminmax {

namespace {

namespace fs = std::filesystem;
using namespace generate_jobs;

const fs::path kGlow = fs::path(CORVANE_SHARED_MODELS) / "tflite" / "glow-ops";
const fs::path kNodeCases = "/usr/share/libonnx-testdata/data/node";

struct ArgCase {
    std::string name, op, type;  // op ARG_MAX or ARG_MIN; type FLOAT32, INT8 or UINT8
    std::vector<int> shape;
    int axis;
    std::string output_type = "INT32";
    bool nans = false;
};

std::string model_json(const ArgCase& c) {
    std::vector<int> out;
    const int rank = int(c.shape.size());
    const int at = c.axis < 0 ? c.axis + rank : c.axis;
    for (int i = 0; i < rank; ++i)
        if (i != at) out.push_back(c.shape[std::size_t(i)]);
    const int code = c.op == "ARG_MAX" ? 56 : 79;
    const std::string options = c.op == "ARG_MAX" ? "ArgMaxOptions" : "ArgMinOptions";
    const std::string quant =
        c.type == "FLOAT32" ? "" : std::string(R"(, "quantization": {"scale": [0.5], "zero_point": [)") +
                                       (c.type == "INT8" ? "-3" : "128") + "]}";
    const auto a = static_cast<std::uint32_t>(c.axis);
    const std::string axis_bytes = std::to_string(a & 255) + ", " + std::to_string((a >> 8) & 255) + ", " +
                                   std::to_string((a >> 16) & 255) + ", " + std::to_string(a >> 24);
    return std::string(R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": )") + std::to_string(code) +
           R"(, "builtin_code": ")" + c.op + R"("}], "buffers": [{}, {"data": [)" + axis_bytes +
           R"(]}], "subgraphs": [{"tensors": [{"name": "x", "type": ")" + c.type + R"(", "shape": )" + json_list(c.shape) +
           quant + R"(}, {"name": "axis", "type": "INT32", "shape": [1], "buffer": 1}, {"name": "y", "type": ")" +
           c.output_type + R"(", "shape": )" + json_list(out) +
           R"(}], "inputs": [0], "outputs": [2], "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2], )" +
           R"("builtin_options_type": ")" + options + R"(", "builtin_options": {"output_type": ")" + c.output_type +
           R"("}}]}]})";
}

std::size_t count(const std::vector<int>& shape) {
    std::size_t n = 1;
    for (int d : shape) n *= std::size_t(d);
    return n;
}

// Inputs from a small set of values, so that ties meet in every line; NaNs at some places.
std::vector<std::uint8_t> input_bytes(const ArgCase& c) {
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i < count(c.shape); ++i) {
        const int v = int((i * 7 + i / 5) % 5) - 2;  // -2 .. 2
        if (c.type == "FLOAT32") {
            float f = float(v) * 0.75f;
            // Some lines start with a NaN (index 0 along the last axis of 9), others hold one later.
            if (c.nans && (i % 11 == 3 || i % 18 == 0)) f = std::numeric_limits<float>::quiet_NaN();
            const auto* p = reinterpret_cast<const std::uint8_t*>(&f);
            b.insert(b.end(), p, p + 4);
        } else if (c.type == "INT8") {
            b.push_back(std::uint8_t(std::int8_t(v * 60)));
        } else {
            b.push_back(std::uint8_t(128 + v * 60));
        }
    }
    return b;
}

// numpy's positions (int32 hex) of the input file along the case's axis.
std::string numpy_reference(const ArgCase& c, const fs::path& in) {
    const std::string dtype = c.type == "FLOAT32" ? "float32" : c.type == "INT8" ? "int8" : "uint8";
    const std::string fn = c.op == "ARG_MAX" ? "argmax" : "argmin";
    const std::string script = "import numpy as np, sys\n"
                               "x = np.fromfile(sys.stdin.read().strip(), dtype=np." + dtype + ").reshape(" +
                               json_list(c.shape) + ")\n"
                               "x = np.moveaxis(x.astype(np.float64), " + std::to_string(c.axis) + ", -1)\n"
                               "first_nan = np.isnan(x[..., 0])\n"
                               "r = np." + fn + "(np.where(np.isnan(x), " + (c.op == "ARG_MAX" ? "-np.inf" : "np.inf") +
                               ", x), axis=-1)\n"
                               "r[first_nan] = 0\n"
                               "print(r.astype(np.int32).tobytes().hex())\n";
    const auto ref = corvane::testing_support::python_script(c.name + "_ref", script, in.string());
    EXPECT_TRUE(ref && ref->exited_with(0)) << (ref ? ref->out : "no /usr/bin/python3");
    const auto lines = ref ? ref->lines() : std::vector<std::string>{};
    return lines.empty() ? std::string() : lines.front();
}

// The int64 positions of a reference file (after its `skip` header bytes) as int32 hex.
std::string int64_file_as_int32_hex(const fs::path& file, std::size_t skip) {
    const std::string raw = slurp(file);
    std::string hex;
    static const char* digits = "0123456789abcdef";
    for (std::size_t at = skip; at + 8 <= raw.size(); at += 8) {
        std::int64_t v;
        std::memcpy(&v, raw.data() + at, 8);
        const auto w = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
        for (int byte = 0; byte < 4; ++byte) {
            const unsigned u = (w >> (8 * byte)) & 255u;
            hex += digits[u >> 4];
            hex += digits[u & 15];
        }
    }
    return hex;
}

}  // namespace

TEST(ArgMinMaxModels, PositionsEqualNumpysArgmaxAndArgmin) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const std::vector<ArgCase> cases = {
        {"max_last", "ARG_MAX", "FLOAT32", {1, 3, 4, 7}, -1},
        {"min_last", "ARG_MIN", "FLOAT32", {1, 3, 4, 7}, 3},
        {"max_h", "ARG_MAX", "FLOAT32", {1, 5, 4, 3}, 1},
        {"min_w", "ARG_MIN", "FLOAT32", {1, 5, 4, 3}, 2},
        {"max_rank3_mid", "ARG_MAX", "FLOAT32", {1, 6, 5}, 1},
        {"max_rank2", "ARG_MAX", "FLOAT32", {1, 13}, 1},
        {"max_nan", "ARG_MAX", "FLOAT32", {1, 4, 9}, -1, "INT32", true},
        {"min_nan", "ARG_MIN", "FLOAT32", {1, 9, 4}, 1, "INT32", true},
        {"max_int64_out", "ARG_MAX", "FLOAT32", {1, 2, 10}, -1, "INT64"},
        {"max_i8", "ARG_MAX", "INT8", {1, 4, 9}, -1},
        {"min_i8_h", "ARG_MIN", "INT8", {1, 4, 9, 2}, 1},
        {"max_u8", "ARG_MAX", "UINT8", {1, 2, 11}, 2},
        {"min_u8", "ARG_MIN", "UINT8", {1, 2, 11}, -1},
    };
    const fs::path work = fresh_scratch("argminmax_cases");
    std::vector<Job> jobs;
    std::vector<std::string> want;
    for (const ArgCase& c : cases) {
        const fs::path model = work / (c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(model_json(c)));
        const fs::path in = work / (c.name + ".in.bin");
        corvane::testing_support::write_bytes(in, input_bytes(c));
        want.push_back(numpy_reference(c, in));
        add_jobs(jobs, c.name, model, work);
    }
    generate_and_build(jobs, work);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        for (const Job& job : jobs) {
            if (job.name != cases[i].name) continue;
            SCOPED_TRACE(job.name + (job.legacy ? " (legacy interface)" : " (lite interface)"));
            ASSERT_NO_FATAL_FAILURE(expect_generated(job));
            const auto got = host_lines(job, {work / (cases[i].name + ".in.bin")});
            ASSERT_EQ(got.size(), 1u);
            EXPECT_FALSE(want[i].empty());
            EXPECT_EQ(got[0], want[i]);
        }
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// The shared glow models declare int64 outputs; the generated network gives the same positions as int32.
TEST(ArgMinMaxModels, SharedTfliteModelsMatchTheirReferenceOutputs) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!fs::is_directory(kGlow)) GTEST_SKIP() << "no shared glow models";
    const fs::path work = fresh_scratch("argminmax_glow");
    std::vector<Job> jobs;
    for (const char* name : {"arg_max", "arg_min"}) {
        ASSERT_TRUE(fs::exists(kGlow / (std::string(name) + ".tflite"))) << kGlow;
        const std::string raw = slurp(kGlow / (std::string(name) + ".inp0"));
        ASSERT_GT(raw.size(), 1u);
        std::ofstream(work / (std::string(name) + ".in.bin"), std::ios::binary) << raw.substr(1);
        jobs.push_back({name, kGlow / (std::string(name) + ".tflite"), false, work / name, work / (std::string(name) + "_cwd")});
    }
    generate_and_build(jobs, work);
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.name);
        ASSERT_NO_FATAL_FAILURE(expect_generated(job));
        const auto got = host_lines(job, {work / (job.name + ".in.bin")});
        ASSERT_EQ(got.size(), 1u);
        const std::string want = int64_file_as_int32_hex(kGlow / (job.name + ".out0"), 1);
        EXPECT_EQ(want.size(), 2u * 4u * 2u);  // int32 [1, 2]
        EXPECT_EQ(got[0], want);
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// The ONNX project's node models (axis 1 and -1, keepdims 0 and 1, select_last_index) cut to their
// first sample by the backend-case fixture script, against their test_data_set_0: the float input
// and the int64 positions. The default-axis cases select across the batch of 2, which a network
// of one sample a run cannot hold: left out.
TEST(ArgMinMaxModels, OnnxNodeModelsMatchTheirTestData) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!fs::is_directory(kNodeCases)) GTEST_SKIP() << "no " << kNodeCases;
    if (sh("/usr/bin/python3 -c 'import onnx'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with onnx";
    const fs::path work = fresh_scratch("argminmax_onnx");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kNodeCases)) {
        const std::string n = entry.path().filename().string();
        if ((n.rfind("test_argmax_", 0) == 0 || n.rfind("test_argmin_", 0) == 0) &&
            n.find("_expanded") == std::string::npos && n.find("default_axis") == std::string::npos)
            names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 24u);
    std::vector<std::string> cases;
    corvane::testing_support::FolderRun from{{kNodeCases.parent_path().string()}, {}};
    for (const std::string& n : names) {
        cases.push_back("node/" + n);
        from.reads.push_back(kNodeCases / n);
    }
    const auto made = corvane::testing_support::cached_python_folder(
        fs::path(CORVANE_FIXTURES_DIR) / "onnx" / "make_backend_cases.py", work / "b1", cases, from);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    // The network takes its input channels last (its default): the channel-first data set is
    // moved so; the positions' order is the same in both layouts (their axis is one or gone).
    const std::string convert = "import onnx, sys\nimport numpy as np\nfrom onnx import numpy_helper\n"
                                "for line in sys.stdin.read().split():\n"
                                "    src, dst = line.split('=')\n"
                                "    a = numpy_helper.to_array(onnx.load_tensor(src))\n"
                                "    if dst.endswith('.in.bin') and a.ndim >= 3: a = np.moveaxis(a, 1, -1)\n"
                                "    open(dst, 'wb').write(np.ascontiguousarray(a).tobytes())\n";
    std::string pairs;
    std::vector<Job> jobs;
    for (const std::string& n : names) {
        const fs::path set = work / "b1" / n / "test_data_set_0";
        pairs += (set / "input_0.pb").string() + "=" + (work / (n + ".in.bin")).string() + "\n";
        pairs += (set / "output_0.pb").string() + "=" + (work / (n + ".out.bin")).string() + "\n";
        jobs.push_back({n, work / "b1" / n / "model.onnx", false, work / n, work / (n + "_cwd")});
    }
    const auto conv = corvane::testing_support::python_script("argminmax_onnx_data", convert, pairs);
    ASSERT_TRUE(conv && conv->exited_with(0)) << (conv ? conv->out : "no /usr/bin/python3");
    generate_and_build(jobs, work);
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.name);
        ASSERT_NO_FATAL_FAILURE(expect_generated(job));
        const auto got = host_lines(job, {work / (job.name + ".in.bin")});
        ASSERT_EQ(got.size(), 1u);
        // The data set's int64 positions, as the network's int32.
        const std::string want = int64_file_as_int32_hex(work / (job.name + ".out.bin"), 0);
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(got[0], want);
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

TEST(ArgMinMaxModels, RefusesAnAxisOutsideTheInputOrComputedByTheModel) {
    struct Refusal {
        ArgCase c;
        bool axis_input;  // the axis a graph input, not a constant
        std::string said;
    };
    const std::vector<Refusal> refusals = {
        {{"axis_too_big", "ARG_MAX", "FLOAT32", {1, 4, 5}, 3}, false, "axis 3 is out of range for its input"},
        {{"axis_too_small", "ARG_MIN", "FLOAT32", {1, 4, 5}, -4}, false, "axis -4 is out of range for its input"},
        {{"axis_input", "ARG_MAX", "FLOAT32", {1, 4, 5}, 1}, true, "(ARG_MAX) with its axis computed at run time"},
    };
    const fs::path work = fresh_scratch("argminmax_refusals");
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.c.name);
        std::string json = model_json(r.c);
        if (r.axis_input) {
            json.replace(json.find(R"(, "buffer": 1})"), 14, "}");
            json.replace(json.find(R"("inputs": [0])"), 13, R"("inputs": [0, 1])");
        }
        const fs::path model = work / (r.c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
        const fs::path out = work / (r.c.name + "_out");
        expect_generate_refuses(work, model, out, r.said);
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace unity_test_e2e_argminmax
