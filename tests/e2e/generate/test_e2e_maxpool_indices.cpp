// ONNX MaxPool with its positions output read, generated and run on the host: the maxima and the
// int32 positions equal the shared onnx2c models' and the ONNX project's node test data, and
// ONNX Runtime's on made models (pads, storage_order 1, dilations, ceil mode, SAME_UPPER and
// SAME_LOWER, asymmetric pads; small integer inputs, so many windows hold equal maxima).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"

namespace unity_test_e2e_maxpool_indices {

namespace {

namespace fs = std::filesystem;
using namespace generate_jobs;

// A file of int64 values as the hex of the network's int32 ones.
std::string int64_file_as_int32_hex(const fs::path& file) {
    // Reads the whole file as raw bytes and turns each group of eight into eight hex digits, so
    // the result can be compared as text with a line the host program prints. An empty file gives
    // an empty string, which the caller has to rule out itself.
    const std::string raw = slurp(file);
    std::string hex;
    static const char* digits = "0123456789abcdef";
    // The bound is written as at + 8 <= size because size - 8 would wrap around for a file shorter
    // than eight bytes. Bytes after the last full group are dropped.
    for (std::size_t at = 0; at + 8 <= raw.size(); at += 8) {
        std::int64_t v;
        // Copied rather than read through a cast pointer, since the string's buffer has no
        // promised alignment for int64. The bytes are taken in the host's own order.
        std::memcpy(&v, raw.data() + at, 8);
        // Narrowed to int32 first, then made unsigned so that the shifts below work on plain bits:
        // -1 becomes ffffffff.
        const auto w = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
        for (int byte = 0; byte < 4; ++byte) {
            // Lowest byte first, whatever the host's order: position 5 becomes 05000000 and
            // position 258 becomes 02010000.
            const unsigned u = (w >> (8 * byte)) & 255u;
            hex += digits[u >> 4];
            hex += digits[u & 15];
        }
    }
    return hex;
}

std::string file_hex(const fs::path& file) {
    const std::string raw = slurp(file);
    std::string hex;
    static const char* digits = "0123456789abcdef";
    // The loop variable has to be unsigned char. With a signed char a byte from 0x80 up would
    // shift to a negative number and index before the digit table.
    for (unsigned char c : raw) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// A Python script makes the case folders and prints their names, each name becomes a job, all jobs
// are generated and built together, and then each host program's two output lines are compared
// with the expected files.
TEST(MaxPoolIndices, PositionsAndMaximaEqualTheTestDataAndOnnxRuntime) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import onnx'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with onnx";
    const fs::path runner = fs::path(CORVANE_BINARY_DIR) / "reference" / "onnx_runner.js";
    if (!fs::exists(runner) || sh("command -v node").status != 0) GTEST_SKIP() << "no ONNX Runtime runner";
    const fs::path shared = fs::path(CORVANE_SHARED_MODELS) / "onnx" / "onnx2c" / "local_ops";
    const fs::path node_cases = "/usr/share/libonnx-testdata/data/node";
    // Only folders present on this machine are taken, so the number of jobs expected further down
    // is worked out from this list and not fixed.
    std::vector<fs::path> dirs;
    for (const char* n : {"test_maxpool_stride_1", "test_maxpool_stride_2"})
        if (fs::exists(shared / n)) dirs.push_back(shared / n);
    for (const char* n : {"test_maxpool_with_argmax_2d_precomputed_pads", "test_maxpool_with_argmax_2d_precomputed_strides"})
        if (fs::exists(node_cases / n)) dirs.push_back(node_cases / n);
    const std::vector<std::string> made = {"pads_storage1", "dilated", "ceil", "same_upper", "same_lower_storage1",
                                           "valid_asymmetric_pads", "past_end"};
    const fs::path work = fresh_scratch("maxpool_indices");
    std::string args;
    for (const fs::path& d : dirs) args += " " + quoted(d);
    // The separator is added even when no folder was found, so the script can tell folders before
    // it from made case names after it. The names are single words and need no quoting.
    args += " --";
    for (const std::string& n : made) args += " " + n;
    // Standard error is joined to the output so that a failed assertion shows the script's
    // message. On success each output line is read as a case name, so a stray warning would count
    // as a job too.
    const Shell cases = sh("/usr/bin/python3 " + quoted(fs::path(CORVANE_SOURCE_DIR) / "tests" / "e2e" / "generate" /
                                                      "maxpool_indices_cases.py") +
                           " " + quoted(runner) + " " + quoted(work / "cases") + args + " 2>&1");
    ASSERT_EQ(cases.status, 0) << cases.out;
    std::vector<Job> jobs;
    std::istringstream names(cases.out);
    for (std::string n; std::getline(names, n);)
        jobs.push_back({n, work / "cases" / n / "model.onnx", false, work / n, work / (n + "_cwd")});
    // Catches a case the script left out or an extra line it printed. With all four data folders
    // present and the seven made cases, eleven jobs are expected.
    ASSERT_EQ(jobs.size(), dirs.size() + made.size());
    generate_and_build(jobs, work);
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.name);
        // A fatal failure inside the helper returns only from the helper. This wrapper ends the
        // test as well, before it tries to run a host program that may not have been built.
        ASSERT_NO_FATAL_FAILURE(expect_generated(job));
        // The input and expected files lie beside the case folder, as cases/name.in.bin, and not
        // inside it as the model does.
        const Shell ran = sh(quoted(job.out / "host") + " " + quoted(work / "cases" / (job.name + ".in.bin")));
        ASSERT_EQ(ran.status, 0) << ran.out;
        std::vector<std::string> got;
        std::istringstream lines(ran.out);
        for (std::string line; std::getline(lines, line);) got.push_back(line);
        // Exactly two lines, maxima and then positions. Anything else printed fails here, before
        // got[0] and got[1] are read.
        ASSERT_EQ(got.size(), 2u) << ran.out;
        // Maxima are compared byte for byte with no tolerance, so even 0.0 and -0.0 would count as
        // different.
        const std::string want_values = file_hex(work / "cases" / (job.name + ".out0.bin"));
        const std::string want_positions = int64_file_as_int32_hex(work / "cases" / (job.name + ".out1.bin"));
        // Without this an empty expected file would match an empty output line and the comparison
        // below would prove nothing.
        EXPECT_FALSE(want_positions.empty());
        EXPECT_EQ(got[0], want_values);
        EXPECT_EQ(got[1], want_positions);
    }
    // The scratch folder stays after a failure, so the models and generated sources can be looked
    // at.
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// export-onnx of a pool with its positions: ONNX Runtime runs the exported model to the same
// maxima and positions as the source model (a channel-last graph: the node between transposes).
TEST(MaxPoolIndices, TheExportedModelRunsAsTheSourceModelInOnnxRuntime) {
    // No C compiler is asked for here: the models are only exported and run, and nothing is built.
    if (sh("/usr/bin/python3 -c 'import onnx'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with onnx";
    const fs::path runner = fs::path(CORVANE_BINARY_DIR) / "reference" / "onnx_runner.js";
    if (!fs::exists(runner) || sh("command -v node").status != 0) GTEST_SKIP() << "no ONNX Runtime runner";
    const fs::path work = fresh_scratch("maxpool_indices_x");
    const Shell cases = sh("/usr/bin/python3 " + quoted(fs::path(CORVANE_SOURCE_DIR) / "tests" / "e2e" / "generate" /
                                                      "maxpool_indices_cases.py") +
                           " " + quoted(runner) + " " + quoted(work / "cases") +
                           " -- pads_storage1 same_lower_storage1 ceil 2>&1");
    ASSERT_EQ(cases.status, 0) << cases.out;
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is run. It looks up the input name in each model separately, so the export may
    // rename it. Positions are cast to int64 before comparing, and the exported model's own type
    // is printed for the check further down.
    std::ofstream(work / "same.py")
        << "import json, subprocess, sys\nimport numpy as np\n"
           "runner, source, exported, x, tmp = sys.argv[1:]\n"
           "def run(model, d):\n"
           "    import onnx\n"
           "    name = onnx.load(model).graph.input[0].name\n"
           "    r = subprocess.run(['node', runner, 'run', model, '--input', name + '=' + x, '--output-dir', d],\n"
           "                       capture_output=True, text=True, check=True)\n"
           "    return [np.load(o['file']) for o in json.loads(r.stdout)['outputs']]\n"
           "a, b = run(source, tmp + '/a'), run(exported, tmp + '/b')\n"
           "assert len(a) == 2 and len(b) == 2, (len(a), len(b))\n"
           "assert np.array_equal(a[0], b[0]), 'maxima differ'\n"
           "assert np.array_equal(a[1].astype(np.int64), b[1].astype(np.int64)), 'positions differ'\n"
           "print('same', b[1].dtype)\n";
    // These must be names given to the case script above, since the model and x.npy are read from
    // the folders it made.
    for (const char* name : {"pads_storage1", "same_lower_storage1", "ceil"}) {
        SCOPED_TRACE(name);
        const fs::path model = work / "cases" / name / "model.onnx";
        const fs::path out = work / (std::string(name) + "_export");
        const auto r = corvane::testing_support::run_program(
            CORVANE_PROGRAM, {"export-onnx", "-m", model.string(), "--target", "pelmoh7", "-o", out.string()},
            work.string());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::string exported;
        // The exported model is found by its extension, so the test does not depend on the file
        // name the program picks.
        for (const auto& e : fs::directory_iterator(out))
            if (e.path().extension() == ".onnx") exported = e.path().string();
        ASSERT_FALSE(exported.empty());
        // The order follows the script's sys.argv: runner, source, exported, x, tmp. The last is a
        // prefix under which the script uses one folder per run, a and b.
        const Shell same = sh("/usr/bin/python3 " + quoted(work / "same.py") + " " + quoted(runner) + " " + quoted(model) +
                              " " + quoted(fs::path(exported)) + " " + quoted(work / "cases" / name / "x.npy") + " " +
                              quoted(work / (std::string(name) + "_runs")) + " 2>&1");
        EXPECT_EQ(same.status, 0) << same.out;
        // The positions come out as the source model's int64.
        EXPECT_NE(same.out.find("same int64"), std::string::npos) << same.out;
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

// A one-axis window's positions are not built: refused by name, nothing written.
TEST(MaxPoolIndices, AOneAxisWindowIsRefusedByName) {
    if (sh("/usr/bin/python3 -c 'import onnx'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with onnx";
    const fs::path runner = fs::path(CORVANE_BINARY_DIR) / "reference" / "onnx_runner.js";
    if (!fs::exists(runner) || sh("command -v node").status != 0) GTEST_SKIP() << "no ONNX Runtime runner";
    const fs::path work = fresh_scratch("maxpool_indices_1d");
    const Shell cases = sh("/usr/bin/python3 " + quoted(fs::path(CORVANE_SOURCE_DIR) / "tests" / "e2e" / "generate" /
                                                      "maxpool_indices_cases.py") +
                           " " + quoted(runner) + " " + quoted(work / "cases") + " -- one_axis 2>&1");
    ASSERT_EQ(cases.status, 0) << cases.out;
    // The model path is built by the same expression here and in the expected message, because the
    // message must repeat the path as it was given.
    const auto r = corvane::testing_support::run_program(
        CORVANE_PROGRAM,
        {"generate", "-m", (work / "cases" / "one_axis" / "model.onnx").string(), "--target", "pelmoh7", "-o",
         (work / "out").string()},
        work.string());
    EXPECT_NE(r.status, 0);
    // Both streams are searched together, so the test does not fix which one carries the message.
    EXPECT_NE((r.out + r.err).find("NOT IMPLEMENTED: " + (work / "cases" / "one_axis" / "model.onnx").string() +
                                   ": MaxPool pool: positions of a 1-dimensional window "
                                   "(two-dimensional windows are built)"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_FALSE(fs::exists(work / "out" / "network.c"));
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace

}  // namespace unity_test_e2e_maxpool_indices
