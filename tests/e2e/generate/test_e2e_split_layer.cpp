// TFLite SPLIT and SPLIT_V generated, built with the run-time library and run: each part equals
// numpy's split of the input at the same places (float32 and int8, byte for byte: the parts are
// copies), along the channel, width and height axes, with a size of -1 standing for the rest.
// An axis the model computes is refused by name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_e2e_split_layer {

namespace {

namespace fs = std::filesystem;
using namespace generate_jobs;

// One row describes a whole case: model_json writes the model from it, input_bytes its input and
// numpy_reference the expected parts. The name also names the case's files and folders, so it must
// be unique within a test.
struct SplitCase {
    std::string name, op, type;  // SPLIT or SPLIT_V; FLOAT32 or INT8
    std::vector<int> shape;
    int axis;
    // For SPLIT only the length is read, never the values: {0, 0, 0} asks for three equal parts.
    std::vector<int> sizes;  // SPLIT_V: as given (-1 allowed); SPLIT: equal parts, their count
    // When false, the axis tensor gets no buffer and becomes a second input of the graph.
    bool axis_constant = true;
};

// Writes the integers as the decimal byte list a JSON buffer takes, low byte first: {1, 4} gives
// "1, 0, 0, 0, 4, 0, 0, 0" and -1 gives 255 four times. The separator depends on the whole string,
// so it also falls between two integers.
std::string int32_bytes(const std::vector<int>& v) {
    std::string s;
    for (int x : v) {
        const auto u = static_cast<std::uint32_t>(x);
        for (int b = 0; b < 4; ++b) s += (s.empty() ? "" : ", ") + std::to_string((u >> (8 * b)) & 0xff);
    }
    return s;
}

// The parts' sizes along the axis.
std::vector<int> parts(const SplitCase& c) {
    const int rank = static_cast<int>(c.shape.size());
    // A negative axis counts from the end: -1 on a shape of rank 3 is axis 2.
    const int size = c.shape[static_cast<std::size_t>(c.axis < 0 ? c.axis + rank : c.axis)];
    // The division drops a remainder, so a SPLIT row needs a size that its count of parts divides,
    // such as 6 into 3 parts of 2.
    if (c.op == "SPLIT") return std::vector<int>(c.sizes.size(), size / static_cast<int>(c.sizes.size()));
    std::vector<int> p = c.sizes;
    int rest = size;
    // The -1 takes nothing off: sizes {2, -1, 1} of 7 leave 4, giving parts 2, 4 and 1. Use one -1
    // at most, as each would receive the full rest.
    for (int s : p) rest -= s == -1 ? 0 : s;
    for (int& s : p)
        if (s == -1) s = rest;
    return p;
}

// The tensor order fixes every index used below: x is 0, axis is 1, SPLIT_V's sizes are 2, and the
// outputs follow.
std::string model_json(const SplitCase& c) {
    const bool v = c.op == "SPLIT_V";
    const int rank = static_cast<int>(c.shape.size());
    const std::size_t at = static_cast<std::size_t>(c.axis < 0 ? c.axis + rank : c.axis);
    // Input and outputs share one scale and zero point, so the parts keep the input's codes
    // without rescaling.
    const std::string q = c.type == "INT8" ? R"(, "quantization": {"scale": [0.5], "zero_point": [-3]})" : "";
    std::string tensors = R"({"name": "x", "type": ")" + c.type + R"(", "shape": )" + json_list(c.shape) + q + "}, " +
                          R"({"name": "axis", "type": "INT32", "shape": [])" + (c.axis_constant ? R"(, "buffer": 1)" : "") +
                          "}";
    if (v) tensors += R"(, {"name": "sizes", "type": "INT32", "shape": [)" + std::to_string(c.sizes.size()) + R"(], "buffer": 2})";
    std::vector<int> outs;
    // Index of the first output tensor: SPLIT_V's sizes tensor moves it from 2 to 3.
    const int first = v ? 3 : 2;
    const std::vector<int> p = parts(c);
    for (std::size_t k = 0; k < p.size(); ++k) {
        std::vector<int> s = c.shape;
        s[at] = p[k];
        tensors += R"(, {"name": "y)" + std::to_string(k) + R"(", "type": ")" + c.type + R"(", "shape": )" + json_list(s) + q + "}";
        outs.push_back(first + static_cast<int>(k));
    }
    // Buffer 0 stays empty. The axis bytes are written even for a computed axis, but then no
    // tensor refers to them.
    const std::string buffers = std::string(R"([{}, {"data": [)") + int32_bytes({c.axis}) + "]}" +
                                (v ? std::string(R"(, {"data": [)") + int32_bytes(c.sizes) + "]}" : "") + "]";
    // The operators order their inputs differently: SPLIT takes the axis before the data, SPLIT_V
    // the data, the sizes and then the axis.
    const std::string inputs = v ? "[0, 2, 1]" : "[1, 0]";
    const std::string options = v ? R"("builtin_options_type": "SplitVOptions", "builtin_options": {"num_splits": )" +
                                        std::to_string(p.size()) + "}"
                                  : R"("builtin_options_type": "SplitOptions", "builtin_options": {"num_splits": )" +
                                        std::to_string(p.size()) + "}";
    return std::string(R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": )") + (v ? "102" : "49") +
           R"(, "builtin_code": ")" + c.op + R"("}], "buffers": )" + buffers + R"(, "subgraphs": [{"tensors": [)" + tensors +
           R"(], "inputs": )" + (c.axis_constant ? "[0]" : "[0, 1]") + R"(, "outputs": )" + json_list(outs) +
           R"(, "operators": [{"opcode_index": 0, "inputs": )" + inputs + R"(, "outputs": )" + json_list(outs) + ", " + options +
           "}]}]}";
}

std::size_t count(const std::vector<int>& shape) {
    std::size_t n = 1;
    for (int d : shape) n *= std::size_t(d);
    return n;
}

std::vector<std::uint8_t> input_bytes(const SplitCase& c) {
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i < count(c.shape); ++i) {
        if (c.type == "FLOAT32") {
            // Steps of 0.25 from -3 are exact in float32, and each element differs, so a misplaced
            // one shows.
            const float f = static_cast<float>(i) * 0.25f - 3.0f;
            const auto* p = reinterpret_cast<const std::uint8_t*>(&f);
            b.insert(b.end(), p, p + 4);
        } else {
            // The codes stay within -125 to 125 and repeat only after 251 elements, as 37 and 251
            // share no factor: element 0 is -125, element 1 is -88.
            b.push_back(std::uint8_t(std::int8_t(static_cast<int>(i * 37 % 251) - 125)));
        }
    }
    return b;
}

// numpy's parts (one hex line each) of the input file.
std::vector<std::string> numpy_reference(const SplitCase& c, const fs::path& in) {
    const std::string dtype = c.type == "FLOAT32" ? "float32" : "int8";
    std::vector<int> cuts;
    int at = 0;
    const std::vector<int> p = parts(c);
    // np.split takes the positions of the cuts, not sizes, and the end of the last part is no cut:
    // parts 2, 4, 1 give cuts 2 and 6.
    for (std::size_t k = 0; k + 1 < p.size(); ++k) cuts.push_back(at += p[k]);
    const std::string script = "import numpy as np, sys\n"
                               "x = np.fromfile(sys.stdin.read().strip(), dtype=np." + dtype + ").reshape(" + json_list(c.shape) + ")\n"
                               "for part in np.split(x, " + json_list(cuts) + ", axis=" + std::to_string(c.axis) + "):\n"
                               "    print(np.ascontiguousarray(part).tobytes().hex())\n";
    // The input file's path goes in on standard input, as no shell quoting is needed there.
    const auto ref = corvane::testing_support::python_script(c.name + "_ref", script, in.string());
    // A fatal assertion cannot be used in a function that returns a value, so a failed script is
    // recorded here and the test goes on.
    EXPECT_TRUE(ref && ref->exited_with(0)) << (ref ? ref->out : "no /usr/bin/python3");
    return ref ? ref->lines() : std::vector<std::string>{};
}

}  // namespace

TEST(SplitModels, PartsEqualNumpysSplit) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const std::vector<SplitCase> cases = {
        {"channels_3", "SPLIT", "FLOAT32", {1, 2, 3, 6}, 3, {0, 0, 0}},
        {"width_2", "SPLIT", "FLOAT32", {1, 2, 4, 3}, 2, {0, 0}},
        {"height_2_i8", "SPLIT", "INT8", {1, 4, 3, 5}, 1, {0, 0}},
        {"v_rest", "SPLIT_V", "FLOAT32", {1, 3, 7}, -1, {2, -1, 1}},
        {"v_rows_i8", "SPLIT_V", "INT8", {1, 5, 4}, 1, {1, 4}},
    };
    const fs::path work = fresh_scratch("split_cases");
    std::vector<Job> jobs;
    // Filled in step with jobs, so index i means the same case in cases, jobs and want.
    std::vector<std::vector<std::string>> want;
    for (const SplitCase& c : cases) {
        const fs::path model = work / (c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(model_json(c)));
        const fs::path in = work / (c.name + ".in.bin");
        corvane::testing_support::write_bytes(in, input_bytes(c));
        want.push_back(numpy_reference(c, in));
        jobs.push_back({c.name, model, false, work / c.name, work / (c.name + "_cwd")});
    }
    // All the models and inputs must be on disk before this call, which handles every job
    // together.
    generate_and_build(jobs, work);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Job& job = jobs[i];
        SCOPED_TRACE(job.name);
        // Stops the test at a case that was not generated, before its program is run.
        ASSERT_NO_FATAL_FAILURE(expect_generated(job));
        const std::vector<std::string> got = host_lines(job, {work / (cases[i].name + ".in.bin")});
        // Compares the whole list, so a missing, extra or reordered part fails as well as a wrong
        // byte.
        EXPECT_EQ(got, want[i]);
    }
    // After a failure the folder stays, with the models and inputs that led to it.
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

TEST(SplitModels, RefusesAnAxisTheModelComputes) {
    const fs::path work = fresh_scratch("split_refusals");
    // Apart from the last field this is a plain split of 6 into two parts of 3, so the computed
    // axis is what sets it apart from the cases above.
    const SplitCase c{"axis_input", "SPLIT", "FLOAT32", {1, 6}, 1, {0, 0}, false};
    const fs::path model = work / (c.name + ".tflite");
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(model_json(c)));
    const fs::path out = work / "out";
    expect_generate_refuses(work, model, out, "SPLIT: its axis computed by the model (only a constant is supported)");
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace unity_test_e2e_split_layer
