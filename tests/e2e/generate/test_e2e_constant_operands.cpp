// Element-wise operators with a constant operand beside an activation [1, 2, 2, 3]: the common
// "x - mean", "x / scale", "max(x, floor)" of real models. A lower-rank constant broadcasts by
// TFLite's trailing-axis rule ([3] and [1, 1, 1, 3] along the channels, [2, 2, 3] over the whole
// sample, [] everywhere). Each model is generated under both interfaces, built with the run-time
// library and run; the outputs are checked against numpy's broadcasting of the same operation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/model_bytes.hpp"
#include "e2e/run_program.hpp"
#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::python_imports;
using corvane::testing_support::run_program;

namespace {

using e2e_bytes::float_bytes;
using e2e_bytes::floats_of_hex;
using e2e_bytes::join_ints;

// The little-endian bytes of `values` as a flatc byte list.
// x [1, 2, 2, 3] (op) c of `shape` holding `values`; `swap` puts the constant first.
std::string model_json(const std::string& op, const std::string& options, const std::vector<int>& shape,
                       const std::vector<float>& values, bool swap) {
    // Swapping changes only the order in which the operator reads its operands; x stays tensor 0
    // and the network's only input, so the caller feeds the same file either way.
    const std::string inputs = swap ? "[1, 0]" : "[0, 1]";
    // Only c's buffer holds data, which makes it the constant; x and y point at empty buffers. The
    // output shape is fixed to x's, so the constant must broadcast to [1, 2, 2, 3] without
    // widening it. An empty shape vector gives "shape": [], a scalar, and the empty options table
    // leaves a fused activation at its default, none.
    return R"({"version": 3, "operator_codes": [{"builtin_code": ")" + op + R"("}],
      "buffers": [{}, {}, {"data": [)" + float_bytes(values) + R"(]}, {}],
      "subgraphs": [{"tensors": [{"name": "x", "shape": [1, 2, 2, 3], "buffer": 1},
                                 {"name": "c", "shape": [)" + join_ints(shape) + R"(], "buffer": 2},
                                 {"name": "y", "shape": [1, 2, 2, 3], "buffer": 3}],
                     "inputs": [0], "outputs": [2],
                     "operators": [{"opcode_index": 0, "inputs": )" + inputs + R"(, "outputs": [2],
                                    "builtin_options_type": ")" + options + R"(", "builtin_options": {}}]}]})";
}

// numpy's result of `expr` over a = x, b = the constant of `shape` (both float32), as hex bytes.
std::string numpy_hex(const std::string& expr, const std::vector<float>& x, const std::vector<int>& shape,
                      const std::vector<float>& c) {
    // The script is passed on the command line and prints one line of hex. Nine significant digits
    // are enough for a float32 to survive the trip through decimal text, so numpy computes on the
    // same bits as the model.
    std::ostringstream py;
    py.precision(9);
    py << "import numpy as np\na = np.array([";
    for (float v : x) py << v << ",";
    py << "], dtype=np.float32).reshape(1, 2, 2, 3)\nb = np.array([";
    for (float v : c) py << v << ",";
    // For a scalar the join is empty and reshape([]) turns the one value into a zero-dimensional
    // array.
    py << "], dtype=np.float32).reshape([" << join_ints(shape) << "])\n";
    // The broadcast to x's shape raises an error in Python if the expression gives a shape that
    // does not fit, and the cast keeps the result at four bytes an element.
    py << "print(np.broadcast_to(np.asarray(" << expr << ", dtype=np.float32), (1, 2, 2, 3)).tobytes().hex())\n";
    const auto r = run_program("/usr/bin/python3", {"-c", py.str()});
    // A failure comes back as text in place of the hex; the caller's length check catches it and
    // prints it.
    if (r.status != 0) return "python3: " + r.out + r.err;
    return r.out.substr(0, r.out.find('\n'));
}

}  // namespace

// Runs in three passes: write each model with its expected values and job scripts, run all the
// scripts in parallel, then read the results back in job order. A failing job therefore shows only
// in the last pass.
TEST(ConstantOperands, ConstantsBroadcastAsTfliteAlignsThem) {
    if (run_program("/bin/sh", {"-c", "command -v cc"}).status != 0) GTEST_SKIP() << "no C compiler";
    if (!python_imports("/usr/bin/python3", "numpy")) GTEST_SKIP() << "no numpy";
    // In the numpy expression a is x and b is the constant, whichever comes first in the model, so
    // a row with swap set must also have its expression reversed: "b - a", not "a - b".
    struct Case {
        const char* op;
        const char* options;
        std::vector<int> shape;
        std::vector<float> values;
        bool swap;
        const char* numpy;
    };
    // No value is zero, so the rows that divide by this constant stay finite.
    const std::vector<float> per_channel = {1.5f, -2.0f, 4.0f};
    std::vector<float> per_element(12);
    // Runs from -1 to 1.75 and is zero at element 4 (0.25 * 4 - 1), so it suits the SUB and ADD
    // rows but not a division by the constant.
    for (int i = 0; i < 12; ++i) per_element[std::size_t(i)] = 0.25f * float(i) - 1.0f;
    const std::vector<Case> cases = {
        {"SUB", "SubOptions", {3}, per_channel, false, "a - b"},
        {"DIV", "DivOptions", {3}, per_channel, false, "a / b"},
        {"MAXIMUM", "MaximumMinimumOptions", {3}, per_channel, false, "np.maximum(a, b)"},
        {"MINIMUM", "MaximumMinimumOptions", {3}, per_channel, false, "np.minimum(a, b)"},
        {"ADD", "AddOptions", {3}, per_channel, false, "a + b"},
        {"MUL", "MulOptions", {3}, per_channel, false, "a * b"},
        // The constant first: "mean - x" and "scale / x".
        {"SUB", "SubOptions", {3}, per_channel, true, "b - a"},
        {"DIV", "DivOptions", {3}, per_channel, true, "b / a"},
        {"SUB", "SubOptions", {1, 1, 1, 3}, per_channel, false, "a - b"},
        {"MUL", "MulOptions", {1, 1, 1, 3}, per_channel, false, "a * b"},
        {"SUB", "SubOptions", {2, 2, 3}, per_element, false, "a - b"},
        {"ADD", "AddOptions", {2, 2, 3}, per_element, false, "a + b"},
        {"MUL", "MulOptions", {}, {2.5f}, false, "a * b"},
        {"SUB", "SubOptions", {}, {0.75f}, false, "a - b"},
        {"MAXIMUM", "MaximumMinimumOptions", {1}, {0.5f}, false, "np.maximum(a, b)"},
    };
    std::vector<float> x(12);
    for (int i = 0; i < 12; ++i) x[std::size_t(i)] = -3.1f + 0.75f * float(i);  // no zero: "b / a" stays finite
    const corvane::testing_support::TempDir work;
    // 48 bytes are the 12 floats. The stream is a temporary, closed at the end of the statement,
    // so the file is complete before a job reads it.
    std::ofstream(work.path() / "x.bin", std::ios::binary).write(reinterpret_cast<const char*>(x.data()), 48);
    // One job per case and interface: generate, build and run in a shell script, four at a time.
    struct Job {
        // Index into both cases and expected; the two interfaces of a case share one expected
        // result.
        std::size_t c;
        bool legacy;
        fs::path out;
    };
    std::vector<Job> jobs;
    std::vector<std::vector<float>> expected(cases.size());
    std::string list;
    // Quotes a path for the shell; the path itself must hold no single quote.
    auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        const std::string want = numpy_hex(c.numpy, x, c.shape, c.values);
        // 12 floats of 4 bytes, two hex digits a byte, make 96 characters.
        ASSERT_EQ(want.size(), 96u) << c.numpy << ": " << want;
        expected[k] = floats_of_hex(want);
        // The index keeps the names apart where an operator returns in the table: SUB_0, SUB_6 and
        // SUB_8 would otherwise overwrite one another's model and output folder.
        const std::string tag = std::string(c.op) + "_" + std::to_string(k);
        const fs::path model = work.path() / (tag + ".tflite");
        corvane::testing_support::write_bytes(
            model, corvane::testing_support::tflite_from_json(model_json(c.op, c.options, c.shape, c.values, c.swap)));
        for (const bool legacy : {false, true}) {
            const fs::path out = work.path() / (tag + (legacy ? "_legacy" : "_lite"));
            // The folder must exist before the script is written into it, and before the shell
            // opens the log there.
            fs::create_directories(out);
            // The steps are chained with &&, so a failed generation or build ends the job with no
            // hex file and its reason in the log. The first step creates the log and the later
            // ones append; the host program's standard output goes to hex alone, so that messages
            // on standard error do not mix with the result.
            std::ofstream(out / "job.sh") << q(CORVANE_PROGRAM) << " generate -m " << q(model) << " --target pelmoh7 -o "
                                          << q(out) << " --workspace " << q(out.string() + "_ws")
                                          << (legacy ? " --c-api legacy" : "") << " > " << q(out / "log") << " 2>&1 &&\n"
                                          << generate_jobs::build_host_command(out) << " >> " << q(out / "log")
                                          << " 2>&1 &&\n"
                                          << q(out / "host") << " " << q(work.path() / "x.bin") << " > " << q(out / "hex")
                                          << " 2>> " << q(out / "log") << "\n";
            // One path a line, unquoted: xargs splits on blanks, so the temporary folder's path
            // must not contain any.
            list += (out / "job.sh").string() + "\n";
            jobs.push_back({k, legacy, out});
        }
    }
    // The list must be closed before xargs reads it. The status of xargs is dropped on purpose,
    // since the last pass checks each job by its output and can name the case that failed.
    std::ofstream(work.path() / "jobs.list") << list;
    (void)run_program("/bin/sh", {"-c", "xargs -P 4 -n 1 sh < " + q(work.path() / "jobs.list")});
    for (const Job& job : jobs) {
        const Case& c = cases[job.c];
        SCOPED_TRACE(std::string(c.op) + " " + c.numpy + " with b of shape [" + join_ints(c.shape) + "], " +
                     (job.legacy ? "legacy" : "lite"));
        std::ifstream hex_file(job.out / "hex"), log_file(job.out / "log");
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string hex, log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
        // If the job failed before its run, the file does not open and hex stays empty; the count
        // check then prints the log.
        std::getline(hex_file, hex);
        const std::vector<float> got = floats_of_hex(hex);
        ASSERT_EQ(got.size(), 12u) << log;
        // The tolerance has an absolute part for results near zero and a relative one for large
        // ones. For the last element of the per-channel MUL, 5.15 * 4 = 20.6, it is about 2.2e-5,
        // some ten float32 steps.
        for (std::size_t i = 0; i < 12; ++i)
            EXPECT_NEAR(got[i], expected[job.c][i], 1e-6 + 1e-6 * std::fabs(expected[job.c][i])) << "element " << i;
        // The constant is the network's only weight: the report counts its bytes.
        std::ifstream report(job.out / "network_generate_report.txt");
        // Stays empty when no line starts with the label, which the colon check reports before the
        // number is parsed.
        std::string line, weights_line;
        while (std::getline(report, line))
            if (line.rfind("weights (ro)", 0) == 0) weights_line = line;
        const std::size_t colon = weights_line.find(':');
        ASSERT_NE(colon, std::string::npos) << "no weights line in the report";
        // The parse skips the blanks after the colon and stops at the unit. Four bytes a value
        // give 12 for a per-channel constant, 48 for the whole sample and 4 for a scalar: the
        // constant is stored as given, not expanded to x's shape.
        EXPECT_EQ(std::stol(weights_line.substr(colon + 1)), long(4 * c.values.size())) << weights_line;
    }
}

namespace {

// TFLite's integer ADD and MUL (its reference kernels' fixed-point steps, in Python integers) over
// int8 x [1, 2, 2, 3] and an int8 per-channel constant c [3]; prints the output codes as hex.
const char* const kInt8Reference = R"(
import math, sys, numpy as np
def qm(d):
    if d == 0: return 0, 0
    q, s = math.frexp(d)
    f = int(round(q * (1 << 31)))
    if f == (1 << 31): f //= 2; s += 1
    return (0, 0) if s < -31 else (f, s)
def high_mul(a, b):
    if a == b == -(1 << 31): return (1 << 31) - 1
    v = a * b + ((1 << 30) if a * b >= 0 else 1 - (1 << 30))
    return v // (1 << 31) if v >= 0 else -((-v) // (1 << 31))
def div_pot(x, e):
    mask = (1 << e) - 1
    return (x >> e) + (1 if (x & mask) > (mask >> 1) + (1 if x < 0 else 0) else 0)
def scale(x, m, s): return div_pot(high_mul(x * (1 << max(s, 0)), m), max(-s, 0))
f = lambda v: float(np.float32(v))
op, sx, zx, sc, zc, so, zo = sys.argv[1], f(sys.argv[2]), int(sys.argv[3]), f(sys.argv[4]), int(sys.argv[5]), f(sys.argv[6]), int(sys.argv[7])
x = [int(v) for v in np.fromfile(sys.argv[8], dtype=np.int8)]
c = [int(v) for v in sys.argv[9].split(',')]
out = []
for i, v in enumerate(x):
    k = c[i % 3]
    if op == 'ADD':
        t = 2 * max(sx, sc)
        a = scale((v - zx) << 20, *qm(sx / t))
        b = scale((k - zc) << 20, *qm(sc / t))
        r = scale(a + b, *qm(t / ((1 << 20) * so))) + zo
    else:
        r = scale((v - zx) * (k - zc), *qm(sx * sc / so)) + zo
    out.append(max(-128, min(127, r)) & 255)
print(bytes(out).hex())
)";

}  // namespace

// Unlike the float test, this one runs its steps one after another, stops at the first that fails,
// and compares the codes exactly, since integer arithmetic leaves no rounding to tolerate.
TEST(ConstantOperands, Int8PerChannelConstantsGiveTfliteIntegerResults) {
    if (run_program("/bin/sh", {"-c", "command -v cc"}).status != 0) GTEST_SKIP() << "no C compiler";
    if (!python_imports("/usr/bin/python3", "numpy")) GTEST_SKIP() << "no numpy";
    const corvane::testing_support::TempDir work;
    std::vector<signed char> x(12);
    // Steps of 23 from -128 to 125 cover nearly the whole int8 range without overflowing it (11 *
    // 23 - 128 = 125).
    for (int i = 0; i < 12; ++i) x[std::size_t(i)] = static_cast<signed char>(i * 23 - 128);
    std::ofstream(work.path() / "x.bin", std::ios::binary).write(reinterpret_cast<const char*>(x.data()), 12);
    // Scales and zero points of x, c and y; c's codes {10, -20, 40}.
    const char* const q[] = {"0.1", "3", "0.05", "0", "0.2", "-5"};
    // The scales and zero points stay strings so that the model and the reference script get the
    // same digits.
    for (const std::string op : {"ADD", "MUL"}) {
        SCOPED_TRACE(op);
        // The buffer lists unsigned bytes, so the code -20 is written 236 (256 - 20). These bytes
        // must match the codes passed to the reference script below.
        const std::string json = R"({"version": 3, "operator_codes": [{"builtin_code": ")" + op + R"("}],
          "buffers": [{}, {}, {"data": [10, 236, 40]}, {}],
          "subgraphs": [{"tensors": [
              {"name": "x", "shape": [1, 2, 2, 3], "type": "INT8", "buffer": 1,
               "quantization": {"scale": [)" + q[0] + R"(], "zero_point": [)" + q[1] + R"(]}},
              {"name": "c", "shape": [3], "type": "INT8", "buffer": 2,
               "quantization": {"scale": [)" + q[2] + R"(], "zero_point": [)" + q[3] + R"(]}},
              {"name": "y", "shape": [1, 2, 2, 3], "type": "INT8", "buffer": 3,
               "quantization": {"scale": [)" + q[4] + R"(], "zero_point": [)" + q[5] + R"(]}}],
            "inputs": [0], "outputs": [2],
            "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2],
                           "builtin_options_type": ")" + (op == "ADD" ? "AddOptions" : "MulOptions") +
                                 R"(", "builtin_options": {}}]}]})";
        const fs::path model = work.path() / (op + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
        // The order is the one the script reads from sys.argv: operator, scale and zero point of
        // x, c and y, input file, codes of c. For the first element, x = -128 and c = 10 stand for
        // -13.1 and 0.5; ADD gives -12.6 / 0.2 - 5 = -68, printed as bc, and MUL gives -32.75,
        // rounded to -33, less 5 = -38, printed as da.
        const auto ref = run_program("/usr/bin/python3", {"-c", kInt8Reference, op, q[0], q[1], q[2], q[3], q[4], q[5],
                                                          (work.path() / "x.bin").string(), "10,-20,40"});
        ASSERT_EQ(ref.status, 0) << ref.out << ref.err;
        const std::string want = ref.out.substr(0, ref.out.find('\n'));
        // 12 one-byte codes make 24 hex digits.
        ASSERT_EQ(want.size(), 24u) << want;
        for (const bool legacy : {false, true}) {
            const fs::path out = work.path() / (op + (legacy ? "_legacy" : "_lite"));
            std::vector<std::string> args = {"generate", "-m", model.string(), "--target", "pelmoh7",
                                             "-o", out.string(), "--workspace", out.string() + "_ws"};
            // Without this option generate uses the lite interface.
            if (legacy) args.insert(args.end(), {"--c-api", "legacy"});
            const auto gen = run_program(CORVANE_PROGRAM, args);
            ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
            // Standard error is folded into standard output, so the message below shows the
            // compiler's errors.
            const auto build = run_program("/bin/sh", {"-c", generate_jobs::build_host_command(out) + " 2>&1"});
            ASSERT_EQ(build.status, 0) << build.out;
            const auto ran = run_program((out / "host").string(), {(work.path() / "x.bin").string()});
            ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
            EXPECT_EQ(ran.out.substr(0, ran.out.find('\n')), want) << (legacy ? "legacy" : "lite");
            // The three codes in the weights, padded to a word; the report counts what the blob holds.
            std::ifstream report(out / "network_generate_report.txt");
            std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
            // The match includes the report's column spacing, so a change to that layout fails
            // here too.
            EXPECT_NE(text.find("weights (ro)       :   4 B (4 B) (1 segment)"), std::string::npos) << text;
        }
    }
}
