// TFLite TOPK_V2 generated, built with the run-time library and run: the values and indices equal
// numpy's stable descending sort taken k (equal values: the lower index first), the int8 and
// uint8 values byte for byte (the framework copies the input codes).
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

namespace unity_test_e2e_topk {

namespace {

namespace fs = std::filesystem;
using namespace generate_jobs;

// One generated model and its expected result. The cases below fill it by position, so the order
// of the fields matters. The first entry of `shape` is the batch, and k is taken along the last.
struct TopKCase {
    std::string name, type;  // FLOAT32, INT8 or UINT8
    std::vector<int> shape;
    int k;
    double in_scale = 0.0, out_scale = 0.0;  // 0: not quantised
    // False makes k a second input of the graph with no stored value, so the model file no longer
    // tells what k is.
    bool k_constant = true;
};

// The text starts with its own comma so that it can follow a tensor's shape directly; for scale 0
// it is empty and the tensor stays plain. Nine significant digits are enough to bring any 32-bit
// float back exactly.
std::string quantisation(double scale, int zero) {
    if (scale == 0.0) return "";
    std::ostringstream s;
    s.precision(9);
    s << R"(, "quantization": {"scale": [)" << scale << R"(], "zero_point": [)" << zero << "]}";
    return s.str();
}

// The operator and the graph refer to tensors by their position: x is 0, k is 1, the values are 2
// and the indices 3. Reordering the tensors means changing those lists too.
std::string model_json(const TopKCase& c) {
    std::vector<int> out = c.shape;
    // Only the last axis shrinks: {1, 2, 3, 7} with k = 3 declares outputs of {1, 2, 3, 3}. An
    // out-of-range k is written just the same, which the refusal test relies on.
    out.back() = c.k;
    const std::string k_tensor = c.k_constant ? R"({"name": "k", "type": "INT32", "shape": [], "buffer": 1})"
                                              : R"({"name": "k", "type": "INT32", "shape": [1]})";
    // The INT32 value is spelled as four little-endian bytes with only the lowest one filled, so k
    // must stay within 0 .. 255. Buffer 0 is left empty, the one a tensor without a "buffer" entry
    // refers to.
    const std::string buffers = std::string(R"([{}, {"data": [)") + std::to_string(c.k) + ", 0, 0, 0]}]";
    return std::string(R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 48, "builtin_code": "TOPK_V2"}], )") +
           R"("buffers": )" + buffers + R"(, "subgraphs": [{"tensors": [)" + R"({"name": "x", "type": ")" + c.type +
           R"(", "shape": )" + json_list(c.shape) + quantisation(c.in_scale, 3) + "}, " + k_tensor + R"(, {"name": "v", "type": ")" +
           c.type + R"(", "shape": )" + json_list(out) + quantisation(c.out_scale, c.type == "UINT8" ? 130 : -5) + R"(}, {"name": "i", "type": "INT32", "shape": )" +
           json_list(out) + R"(}], "inputs": )" + (c.k_constant ? "[0]" : "[0, 1]") +
           R"(, "outputs": [2, 3], "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2, 3]}]}]})";
}

std::size_t count(const std::vector<int>& shape) {
    std::size_t n = 1;
    for (int d : shape) n *= std::size_t(d);
    return n;
}

// Inputs with many ties: values from a small set, so that equal elements meet in every line.
std::vector<std::uint8_t> input_bytes(const TopKCase& c) {
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; i < count(c.shape); ++i) {
        // The first seven values are -4, 3, 1, -1, -3, -4, 3. With k = 3 the result is 3, 3, 1 at
        // indices 1, 6, 2, so a sort that put the later of two equal values first would be caught.
        const int v = int((i * 7 + i / 5) % 9) - 4;  // -4 .. 4
        if (c.type == "FLOAT32") {
            const float f = float(v) * 0.5f;
            const auto* p = reinterpret_cast<const std::uint8_t*>(&f);
            b.insert(b.end(), p, p + 4);
        } else if (c.type == "INT8") {
            // The codes run from -120 to 120, so none wraps or saturates in int8; the uint8 ones
            // below run from 8 to 248.
            b.push_back(std::uint8_t(std::int8_t(v * 30)));
        } else {
            b.push_back(std::uint8_t(128 + v * 30));
        }
    }
    return b;
}

// numpy's values and indices (hex lines) of the input file along the last axis.
std::vector<std::string> numpy_reference(const TopKCase& c, const fs::path& in) {
    const std::string dtype = c.type == "FLOAT32" ? "float32" : c.type == "INT8" ? "int8" : "uint8";
    // Sorting the negated values keeps the lower index first among ties, which reversing an
    // ascending stable sort would not. They are widened to float64 first, as negating uint8 codes
    // would wrap. The indices are narrowed to int32 to have the same bytes as the model's INT32
    // output.
    const std::string script =
        "import numpy as np, sys\n"
        "x = np.fromfile(sys.stdin.read().strip(), dtype=np." + dtype + ").reshape(" + json_list(c.shape) + ")\n"
        "order = np.argsort(-x.astype(np.float64), axis=-1, kind='stable')[..., :" + std::to_string(c.k) + "]\n"
        "print(np.take_along_axis(x, order, axis=-1).tobytes().hex())\n"
        "print(order.astype(np.int32).tobytes().hex())\n";
    // The input file's path goes in on standard input, as no shell quoting is needed there.
    const auto ref = corvane::testing_support::python_script(c.name + "_ref", script, in.string());
    // An ASSERT cannot be used in a function that returns a value. After a failure the caller's
    // check for two lines stops the test.
    EXPECT_TRUE(ref && ref->exited_with(0)) << (ref ? ref->out : "no /usr/bin/python3");
    return ref ? ref->lines() : std::vector<std::string>{};
}

}  // namespace

// All models, inputs and references are written first, then everything is built in one call, and
// only then are the programs run and compared.
TEST(TopKModels, ValuesAndIndicesEqualNumpysStableSort) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    // Each name also names the case's files and finds its jobs again, so it must be unique.
    const std::vector<TopKCase> cases = {
        {"f32_k1", "FLOAT32", {1, 2, 3, 7}, 1},
        {"f32_k3", "FLOAT32", {1, 2, 3, 7}, 3},
        {"f32_all", "FLOAT32", {1, 2, 3, 7}, 7},
        {"f32_rank3", "FLOAT32", {1, 3, 10}, 4},
        {"f32_rank2", "FLOAT32", {1, 13}, 5},
        {"i8_k1", "INT8", {1, 4, 9}, 1, 0.5, 0.5},
        {"i8_k3", "INT8", {1, 4, 9}, 3, 0.5, 0.5},
        {"i8_all", "INT8", {1, 4, 9}, 9, 0.5, 0.5},
        // The output declares another quantisation: the framework still copies the input codes.
        {"i8_other_scale", "INT8", {1, 4, 9}, 3, 0.5, 0.125},
        {"u8_k3", "UINT8", {1, 2, 11}, 3, 0.25, 0.25},
        // A batch above one: every row of every sample.
        {"f32_batch3", "FLOAT32", {3, 2, 7}, 3},
        {"i8_batch4", "INT8", {4, 9}, 2, 0.5, 0.5},
    };
    const fs::path work = fresh_scratch("topk_cases");
    std::vector<Job> jobs;
    std::vector<std::vector<std::string>> want;
    for (const TopKCase& c : cases) {
        const fs::path model = work / (c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(model_json(c)));
        const fs::path in = work / (c.name + ".in.bin");
        corvane::testing_support::write_bytes(in, input_bytes(c));
        // Entry i belongs to cases[i]. The input file has to be on disk by now, as the script
        // reads it.
        want.push_back(numpy_reference(c, in));
        add_jobs(jobs, c.name, model, work);
    }
    generate_and_build(jobs, work);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        for (const Job& job : jobs) {
            if (job.name != cases[i].name) continue;
            SCOPED_TRACE(job.name + (job.legacy ? " (legacy interface)" : " (lite interface)"));
            // A fatal failure inside a helper only leaves the helper; this wrapper makes it end
            // the test as well.
            ASSERT_NO_FATAL_FAILURE(expect_generated(job));
            const std::vector<std::string> got = host_lines(job, {work / (cases[i].name + ".in.bin")});
            ASSERT_EQ(want[i].size(), 2u);
            ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
            // Both sides are hex text of the raw bytes, so there is no tolerance, for floats
            // either.
            EXPECT_EQ(got[0], want[i][0]) << "values";
            EXPECT_EQ(got[1], want[i][1]) << "indices";
        }
    }
    // After a failure the folder stays, with the models and inputs of the run.
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

TEST(TopKModels, RefusesKTheModelComputesAndKBeyondTheAxis) {
    struct Refusal {
        TopKCase c;
        std::string said;
    };
    // The first k is within range, so only its not being constant can be the reason; 6 and 0 are
    // the nearest values outside the axis of 5.
    const std::vector<Refusal> refusals = {
        {{"k_input", "FLOAT32", {1, 5}, 2, 0.0, 0.0, false}, "TOPK layer with second input non constant is not supported"},
        {{"k_too_big", "FLOAT32", {1, 5}, 6}, "k = 6 is outside 1 .. 5"},
        {{"k_zero", "FLOAT32", {1, 5}, 0}, "k = 0 is outside 1 .. 5"},
    };
    const fs::path work = fresh_scratch("topk_refusals");
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.c.name);
        const fs::path model = work / (r.c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(model_json(r.c)));
        const fs::path out = work / (r.c.name + "_out");
        expect_generate_refuses(work, model, out, r.said);
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace unity_test_e2e_topk
