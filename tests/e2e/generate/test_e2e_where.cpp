// SELECT / SELECT_V2 (TFLite) and Where (ONNX) generated, built with the run-time library and
// run: the outputs equal numpy's where and TFLite Micro's over the same inputs (broadcast shapes, lower ranks, a
// scalar branch, int8 and uint8 codes), and the ONNX project's node test data; shapes that do not
// broadcast and branches whose codes mean other values than the output's are refused by name.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_e2e_where {

namespace {

namespace fs = std::filesystem;
using namespace generate_jobs;

// The ONNX test skips itself when this directory is absent.
const fs::path kNodeCases = "/usr/share/libonnx-testdata/data/node";
// An optional second reference: without this program the SELECT_V2 cases are still checked against
// numpy, and only the comparison with TFLite Micro drops out.
const fs::path kTflm = fs::path(CORVANE_SHARED_MODELS).parent_path() / "tools" / "tflm-reference" / "tflm_ref_runner";

// One single-operator model and the shapes of its three inputs and its output. The tables below
// fill it by position, so the order of the fields matters. An empty shape is a scalar. The float
// cases that set `constants` pass {} for both quantizations, which replaces the defaults with
// empty strings; that does no harm, as model_json writes a quantization only for the integer
// types.
struct WhereCase {
    std::string name, op, type;  // op SELECT or SELECT_V2; type FLOAT32, INT8 or UINT8
    std::vector<int> cond, x, y, out;
    std::string x_quant = R"({"scale": [0.25], "zero_point": [3]})";  // for INT8 / UINT8 (y and output alike)
    std::string y_quant = R"({"scale": [0.25], "zero_point": [3]})";
    bool constants = false;  // the condition and y constants of the model, x its only input
};

// Bytes become decimal numbers in a JSON list: {1, 0} gives "[1, 0]" and no bytes give "[]".
std::string bytes_list(const std::vector<std::uint8_t>& b) {
    std::string s = "[";
    for (std::size_t i = 0; i < b.size(); ++i) s += (i ? ", " : "") + std::to_string(b[i]);
    return s + "]";
}

// With `constants`, the condition and y hold the given bytes (buffers 1 and 2).
std::string model_json(const WhereCase& c, const std::vector<std::vector<std::uint8_t>>& data = {}) {
    // Integer models carry a quantization on x, y and the output; the BOOL condition has none in
    // any model.
    const bool q = c.type != "FLOAT32";
    // Buffer 0 is the empty buffer that opens the model's list, so a tensor left at 0 gets no
    // "buffer" key and holds no constant data.
    auto tensor = [&](const char* name, const std::string& type, const std::vector<int>& shape,
                      const std::string& quant, int buffer = 0) {
        return std::string(R"({"name": ")") + name + R"(", "type": ")" + type + R"(", "shape": )" + json_list(shape) +
               (q && type != "BOOL" ? R"(, "quantization": )" + quant : std::string()) +
               (buffer ? R"(, "buffer": )" + std::to_string(buffer) : std::string()) + "}";
    };
    // With constants the caller must pass the bytes: data.at() throws on an empty list rather than
    // writing a model without them.
    const bool k = c.constants;
    // The builtin operator codes of the TFLite schema. Both fit the old 8-bit field, so the same
    // number can go in deprecated_builtin_code.
    const int code = c.op == "SELECT" ? 64 : 123;
    const std::string options = c.op == "SELECT" ? "SelectOptions" : "SelectV2Options";
    // Tensor indices are fixed by the order written here: 0 condition, 1 x, 2 y, 3 output. The
    // operator reads 0, 1, 2 in every case, while the graph's inputs shrink to [1] when the
    // condition and y are constants. The output takes x's quantization, so a case with another
    // y_quant has a y that disagrees with the output.
    return std::string(R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": )") + std::to_string(code) +
           R"(, "builtin_code": ")" + c.op + R"("}], "buffers": [{})" +
           (k ? R"(, {"data": )" + bytes_list(data.at(0)) + R"(}, {"data": )" + bytes_list(data.at(2)) + "}" : "") +
           R"(], "subgraphs": [{"tensors": [)" + tensor("cond", "BOOL", c.cond, "", k ? 1 : 0) + ", " +
           tensor("x", c.type, c.x, c.x_quant) + ", " + tensor("y", c.type, c.y, c.y_quant, k ? 2 : 0) + ", " +
           tensor("z", c.type, c.out, c.x_quant) + R"(], "inputs": )" + (k ? "[1]" : "[0, 1, 2]") +
           R"(, "outputs": [3], "operators": [{"opcode_index": 0, "inputs": [0, 1, 2], )" +
           R"("outputs": [3], "builtin_options_type": ")" + options + R"(", "builtin_options": {}}]}]})";
}

// Number of elements of a shape. The empty shape of a scalar gives 1, so a scalar branch still
// gets one value.
std::size_t count(const std::vector<int>& shape) {
    std::size_t n = 1;
    for (int d : shape) n *= std::size_t(d);
    return n;
}

// The input bytes: a condition of irregular truth, x and y of distinct values (x positive, y negative).
std::vector<std::vector<std::uint8_t>> input_bytes(const WhereCase& c) {
    std::vector<std::uint8_t> cond, x, y;
    // The i / 3 term breaks the period of three: elements 0 to 9 come out as 1 0 0 0 1 0 0 0 1 1.
    // A mix-up of axes is then less likely to select the same elements by chance. Element 0 is
    // true, so a condition of one element selects x.
    for (std::size_t i = 0; i < count(c.cond); ++i) cond.push_back((i * 5 + i / 3) % 3 == 0 ? 1 : 0);
    auto fill = [&](std::vector<std::uint8_t>& b, std::size_t n, int sign) {
        for (std::size_t i = 0; i < n; ++i) {
            if (c.type == "FLOAT32") {
                // Steps of a quarter are exact in binary: x runs 1.5, 1.75, 2.0 and y runs -1.5,
                // -1.75, -2.0, so the outputs can be compared bit for bit.
                const float f = float(sign) * (1.5f + float(i) * 0.25f);
                const auto* p = reinterpret_cast<const std::uint8_t*>(&f);
                b.insert(b.end(), p, p + 4);
            } else if (c.type == "INT8") {
                // Codes stay within 1 to 100 for x and -100 to -1 for y, so none overflows int8;
                // the values repeat after 100 elements.
                b.push_back(std::uint8_t(std::int8_t(sign * int(1 + i % 100))));
            } else {
                // The same idea around the middle of the unsigned range: x takes 129 to 228 and y
                // 127 down to 28, so a code tells which branch it came from.
                b.push_back(std::uint8_t(128 + sign * int(1 + i % 100)));
            }
        }
    };
    fill(x, count(c.x), 1);
    fill(y, count(c.y), -1);
    // This order is relied on elsewhere: model_json takes elements 0 and 2 as the constants, and
    // write_inputs numbers the files by it.
    return {cond, x, y};
}

// Writes all three files even when the model holds constants, because the numpy reference needs
// the condition and y as well.
std::vector<fs::path> write_inputs(const WhereCase& c, const std::vector<std::vector<std::uint8_t>>& bytes,
                                   const fs::path& work) {
    std::vector<fs::path> files;
    for (std::size_t k = 0; k < 3; ++k) {
        files.push_back(work / (c.name + ".in" + std::to_string(k) + ".bin"));
        corvane::testing_support::write_bytes(files.back(), bytes[k]);
    }
    return files;
}

// numpy's where over the three files, as hex.
std::string numpy_reference(const WhereCase& c, const std::vector<fs::path>& in) {
    const std::string dtype = c.type == "FLOAT32" ? "float32" : c.type == "INT8" ? "int8" : "uint8";
    // A 1-D condition of SELECT picks whole slices along the first axis, whereas numpy would line
    // it up with the last one. It is therefore reshaped first: with an x of rank 3, a condition of
    // shape [n] becomes [n, 1, 1]. SELECT_V2 follows numpy's broadcasting and needs no such step.
    // The result is printed as one line of hex.
    const std::string script =
        "import numpy as np, sys\n"
        "f = sys.stdin.read().split()\n"
        "c = np.fromfile(f[0], dtype=np.uint8).astype(bool).reshape(" + json_list(c.cond) + ")\n"
        "x = np.fromfile(f[1], dtype=np." + dtype + ").reshape(" + json_list(c.x) + ")\n"
        "y = np.fromfile(f[2], dtype=np." + dtype + ").reshape(" + json_list(c.y) + ")\n" +
        (c.op == "SELECT" && c.cond.size() == 1 && c.x.size() > 1
             ? "c = c.reshape([-1] + [1] * (x.ndim - 1))\n"
             : "") +
        "print(np.ascontiguousarray(np.where(c, x, y)).tobytes().hex())\n";
    // The script splits its standard input at white space, so the three paths must not contain
    // any.
    const auto ref = corvane::testing_support::python_script(c.name + "_ref", script,
                                                             in[0].string() + " " + in[1].string() + " " + in[2].string());
    // A fatal assertion cannot be used in a function that returns a value. On failure this records
    // the error and an empty string goes back, which the length check in the test also catches.
    EXPECT_TRUE(ref && ref->exited_with(0)) << (ref ? ref->out : "no /usr/bin/python3");
    const auto lines = ref ? ref->lines() : std::vector<std::string>{};
    return lines.empty() ? std::string() : lines.front();
}

}  // namespace

// Each case goes through three stages: its model, inputs and references are prepared, all jobs are
// generated and built together, then every job's host output is compared. The vectors `want`,
// `inputs` and `tflm` run parallel to `cases`, so each pass of the first loop must add exactly one
// entry to each.
TEST(WhereModels, OneOperatorSelectsAreNumpysWhere) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const std::vector<WhereCase> cases = {
        {"v2_same", "SELECT_V2", "FLOAT32", {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"v2_each_broadcasts", "SELECT_V2", "FLOAT32", {1, 1, 3, 1}, {1, 2, 3, 4}, {1, 2, 1, 4}, {1, 2, 3, 4}},
        {"v2_cond_widest", "SELECT_V2", "FLOAT32", {1, 3, 5}, {1, 1, 5}, {1, 3, 1}, {1, 3, 5}},
        {"v2_lower_ranks", "SELECT_V2", "FLOAT32", {4}, {1, 2, 3, 4}, {3, 1}, {1, 2, 3, 4}, {}, {}, true},
        {"v2_scalar_branch", "SELECT_V2", "FLOAT32", {1, 6}, {1, 6}, {}, {1, 6}, {}, {}, true},
        {"v1_same", "SELECT", "FLOAT32", {1, 3, 4}, {1, 3, 4}, {1, 3, 4}, {1, 3, 4}},
        {"v1_first_axis", "SELECT", "FLOAT32", {1}, {1, 3, 4}, {1, 3, 4}, {1, 3, 4}},
        {"v2_int8", "SELECT_V2", "INT8", {1, 5, 1}, {1, 5, 6}, {1, 1, 6}, {1, 5, 6}},
        {"v1_uint8", "SELECT", "UINT8", {1, 2, 2, 3}, {1, 2, 2, 3}, {1, 2, 2, 3}, {1, 2, 2, 3}},
    };
    const fs::path work = fresh_scratch("where_cases");
    std::vector<Job> jobs;
    std::vector<std::string> want;
    std::vector<std::vector<fs::path>> inputs;
    std::vector<std::string> tflm;  // TFLite Micro's output on the same model and inputs
    for (const WhereCase& c : cases) {
        // One set of bytes feeds the model's constants, the input files and the reference, so all
        // of them see the same data.
        const auto bytes = input_bytes(c);
        const fs::path model = work / (c.name + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(model_json(c, bytes)));
        inputs.push_back(write_inputs(c, bytes, work));
        want.push_back(numpy_reference(c, inputs.back()));
        // Only x is an input of a model with constants. The cut has to come after numpy_reference,
        // which reads all three files.
        if (c.constants) inputs.back() = {inputs.back()[1]};
        // TFLite Micro registers SELECT_V2 only.
        tflm.emplace_back();
        // An empty entry in `tflm` means there is nothing to compare. A run that printed nothing
        // is therefore stored as "(no output)", which makes the comparison below fail instead of
        // being skipped.
        if (fs::exists(kTflm) && c.op == "SELECT_V2") {
            const FrameworkRun ref = framework_run(kTflm, model, inputs.back());
            EXPECT_EQ(ref.status, 0) << ref.out;
            tflm.back() = ref.lines.empty() ? "(no output)" : ref.line;
        }
        add_jobs(jobs, c.name, model, work);
    }
    generate_and_build(jobs, work);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Jobs are matched to their case by name, so case names must be unique; a case may have a
        // job for each interface.
        for (const Job& job : jobs) {
            if (job.name != cases[i].name) continue;
            SCOPED_TRACE(job.name + (job.legacy ? " (legacy interface)" : " (lite interface)"));
            // A fatal failure inside the helper only leaves the helper; this wrapper ends the test
            // before a program that was not built is run.
            ASSERT_NO_FATAL_FAILURE(expect_generated(job));
            const auto got = host_lines(job, inputs[i]);
            ASSERT_EQ(got.size(), 1u);
            // Two hex digits per byte: 24 floats make 192 characters. This also stops an empty
            // reference from agreeing with an empty output.
            EXPECT_EQ(want[i].size(), 2 * count(cases[i].out) * (cases[i].type == "FLOAT32" ? 4 : 1));
            EXPECT_EQ(got[0], want[i]);
            if (!tflm[i].empty()) {
                EXPECT_EQ(got[0], tflm[i]);
            }
        }
    }
    // After a failure the scratch folder stays, so the models, generated code and logs can be
    // looked at.
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// The ONNX project's Where node models (float and int64 branches) against their test_data_set_0,
// cut to the first sample (row) of their batch of 2: the network runs one sample at a time, and
// holds int64 tensors as int32 (the data set's values fit).
TEST(WhereModels, OnnxNodeModelsMatchTheirTestData) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (!fs::is_directory(kNodeCases)) GTEST_SKIP() << "no " << kNodeCases;
    if (sh("/usr/bin/python3 -c 'import onnx'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with onnx";
    const fs::path work = fresh_scratch("where_onnx");
    const std::vector<std::string> names = {"test_where_example", "test_where_long_example"};
    // The script sets the first dimension to 1 in the model's declared inputs and outputs and cuts
    // the arrays to match. The order of `files` matters: the first three become raw input files,
    // the fourth is written as hex, the form the host program's output is compared in.
    const std::string cut = "import onnx, sys\nimport numpy as np\nfrom onnx import numpy_helper\n"
                            "src, dst = sys.stdin.read().split()\n"
                            "m = onnx.load(src + '/model.onnx')\n"
                            "for v in list(m.graph.input) + list(m.graph.output):\n"
                            "    v.type.tensor_type.shape.dim[0].dim_value = 1\n"
                            "onnx.save(m, dst + '.onnx')\n"
                            "files = ['input_0', 'input_1', 'input_2', 'output_0']\n"
                            "for k, f in enumerate(files):\n"
                            "    a = numpy_helper.to_array(onnx.load_tensor(src + '/test_data_set_0/' + f + '.pb'))[:1]\n"
                            "    if a.dtype == np.int64:\n"
                            "        assert (a.astype(np.int32) == a).all()\n"
                            "        a = a.astype(np.int32)\n"
                            "    b = np.ascontiguousarray(a).tobytes()\n"
                            "    if k < 3: open(dst + '.in%d.bin' % k, 'wb').write(b)\n"
                            "    else: open(dst + '.out.hex', 'w').write(b.hex())\n";
    std::vector<Job> jobs;
    for (const std::string& n : names) {
        // The script gets the source folder and the prefix of everything it writes.
        const auto made = corvane::testing_support::python_script("where_onnx_cut_" + n, cut,
                                                                  (kNodeCases / n).string() + " " + (work / n).string());
        ASSERT_TRUE(made && made->exited_with(0)) << (made ? made->out : "no /usr/bin/python3");
        jobs.push_back({n, work / (n + ".onnx"), false, work / n, work / (n + "_cwd")});
    }
    generate_and_build(jobs, work);
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.name);
        ASSERT_NO_FATAL_FAILURE(expect_generated(job));
        std::vector<fs::path> in;
        // These names must match those the script writes: the prefix, then .in0.bin to .in2.bin.
        for (int k = 0; k < 3; ++k) in.push_back(work / fmt::format("{}.in{}.bin", job.name, k));
        const auto got = host_lines(job, in);
        ASSERT_EQ(got.size(), 1u);
        const std::string want = slurp(work / (job.name + ".out.hex"));
        // Without this, a missing reference file could pass as an empty expected output.
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(got[0], want);
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// Only generation is exercised here, so no compiler or numpy is needed. The two SELECT cases have
// shapes that would broadcast under SELECT_V2, such as a y of (1, 1, 4) against (1, 3, 4), and
// check that the older operator's stricter shape rules are kept.
TEST(WhereModels, RefusesShapesThatDoNotBroadcastAndCodesOfOtherMeaning) {
    struct Refusal {
        WhereCase c;
        std::string said;
    };
    // With the output's scale of 0.25 the code 7 means (7 - 3) * 0.25 = 1, but with this one it
    // means 2. Copying y's codes unchanged would alter their values.
    const std::string other = R"({"scale": [0.5], "zero_point": [3]})";
    const std::vector<Refusal> refusals = {
        {{"v2_no_broadcast", "SELECT_V2", "FLOAT32", {1, 3, 1}, {1, 3, 4}, {1, 2, 4}, {1, 3, 4}},
         "E010(InvalidModelError): Where where_0: the condition (1, 3, 1), x (1, 3, 4) and y (1, 2, 4) cannot be "
         "broadcast together"},
        {{"v1_branches_differ", "SELECT", "FLOAT32", {1, 3, 4}, {1, 3, 4}, {1, 1, 4}, {1, 3, 4}},
         "E010(InvalidModelError): Where where_0 (SELECT): x (1, 3, 4) and y (1, 1, 4) differ in shape"},
        {{"v1_cond_neither", "SELECT", "FLOAT32", {1, 1, 4}, {1, 3, 4}, {1, 3, 4}, {1, 3, 4}},
         "E010(InvalidModelError): Where where_0 (SELECT): the condition (1, 1, 4) is neither of x's shape (1, 3, 4) "
         "nor 1-D of its first axis"},
        {{"int8_other_scale", "SELECT_V2", "INT8", {1, 4}, {1, 4}, {1, 4}, {1, 4}, R"({"scale": [0.25], "zero_point": [3]})", other},
         "Where where_0: x "},
    };
    const fs::path work = fresh_scratch("where_refusals");
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.c.name);
        const fs::path model = work / (r.c.name + ".tflite");
        // No bytes are passed to model_json, so a case that sets `constants` cannot be added to
        // this table as it stands.
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(model_json(r.c)));
        const fs::path out = work / (r.c.name + "_out");
        expect_generate_refuses(work, model, out, r.said);
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace unity_test_e2e_where
