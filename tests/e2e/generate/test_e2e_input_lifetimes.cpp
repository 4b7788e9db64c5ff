// Every network input is written by the application before the run: a second input that only a
// later layer reads must not share memory with the first one, which an earlier layer has
// already read by then. The generated network run on both inputs against numpy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "e2e/generate/model_bytes.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace fs = std::filesystem;
using namespace generate_jobs;

namespace {

// a [1, 3, 4, 5] -> AVERAGE_POOL_2D 2x2 VALID -> p [1, 2, 3, 5]; p + b [1, 2, 3, 5] -> y, float32.
const char* const kModel = R"({"version": 3,
  "operator_codes": [{"deprecated_builtin_code": 1, "builtin_code": "AVERAGE_POOL_2D"}, {"builtin_code": "ADD"}],
  "buffers": [{}], "subgraphs": [{"tensors": [
    {"name": "a", "shape": [1, 3, 4, 5]}, {"name": "p", "shape": [1, 2, 3, 5]},
    {"name": "b", "shape": [1, 2, 3, 5]}, {"name": "y", "shape": [1, 2, 3, 5]}],
    "inputs": [0, 2], "outputs": [3],
    "operators": [{"opcode_index": 0, "inputs": [0], "outputs": [1], "builtin_options_type": "Pool2DOptions",
                   "builtin_options": {"padding": "VALID", "stride_w": 1, "stride_h": 1, "filter_width": 2,
                                       "filter_height": 2}},
                  {"opcode_index": 1, "inputs": [1, 2], "outputs": [3]}]}]})";

const char* const kReference = R"(
import sys
import numpy as np
w = sys.argv[1]
a = (np.arange(60) * 0.25 - 7).astype(np.float32).reshape(1, 3, 4, 5)
b = (np.arange(30) * -0.5 + 3).astype(np.float32).reshape(1, 2, 3, 5)
a.tofile(w + "/a.bin"); b.tofile(w + "/b.bin")
p = (a[:, :2, :3] + a[:, 1:, :3] + a[:, :2, 1:] + a[:, 1:, 1:]) / np.float32(4)
print((p + b).astype(np.float32).tobytes().hex())
)";

}  // namespace

TEST(InputLifetimes, ASecondInputReadOnlyByALaterLayerKeepsItsOwnMemory) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    const corvane::testing_support::TempDir work;
    const fs::path w = work.path();
    corvane::testing_support::write_bytes(w / "m.tflite", corvane::testing_support::tflite_from_json(kModel));
    corvane::testing_support::write_text(w / "reference.py", kReference);
    const Shell ref = sh("/usr/bin/python3 '" + (w / "reference.py").string() + "' '" + w.string() + "'");
    ASSERT_EQ(ref.status, 0) << ref.out;
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "lite");
        const fs::path out = w / (legacy ? "legacy" : "lite");
        const Shell g = sh("cd '" + w.string() + "' && '" + CORVANE_PROGRAM + "' generate -m '" + (w / "m.tflite").string() +
                           "' --target pelmoh7 -o '" + out.string() + "' --workspace '" + out.string() + "_ws'" +
                           (legacy ? " --c-api legacy" : ""));
        ASSERT_EQ(g.status, 0) << g.out;
        const Shell b = build_host(out);
        ASSERT_EQ(b.status, 0) << b.out;
        const Shell ran = sh("'" + (out / "host").string() + "' '" + (w / "a.bin").string() + "' '" +
                             (w / "b.bin").string() + "'");
        ASSERT_EQ(ran.status, 0) << ran.out;
        corvane::testing_support::expect_reference_output(from_hex(ran.out.substr(0, ran.out.find('\n'))),
                                                          from_hex(ref.out.substr(0, ref.out.find('\n'))), "float32");
    }
}
