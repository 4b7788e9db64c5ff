// FULLY_CONNECTED layers with a fused RELU, RELU6 and RELU_N1_TO_1 whose clamps the output
// formats do not imply (int8: zero points and scales chosen so that every bound cuts values;
// float: values beyond each bound), generated through both interfaces, built with the run-time
// library and run: every layer's output against numpy's own evaluation of TFLite's arithmetic
// (integer products, the doubled high multiply and rounding shift, the activation's code range).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_program.hpp"
#include "unit/support/generated_host_main.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_dense_fused_activation {

namespace fs = std::filesystem;
using corvane::testing_support::run_program;
using corvane::testing_support::TempDir;

namespace {

// Writes model.json, input.bin and expected.txt (one hex line per model output) into argv[1]
// for the kind argv[2] ("int8" or "float").
const char* const kModelAndReference = R"PY(
import json, sys, numpy as np
out, kind = sys.argv[1], sys.argv[2]
int8 = kind == "int8"
rng = np.random.default_rng(7)
acts = ["RELU", "RELU6", "RELU_N1_TO_1"]
widths = [6, 5, 4, 3]
# Output (scale, zero point) per layer: each activation's bounds fall inside the int8 range.
out_q = [(0.04, -10), (0.1, 5), (0.02, 0)]
tensors, buffers, ops = [], [{}], []
def tensor(name, shape, ttype, data=None, q=None):
    b = 0
    if data is not None:
        buffers.append({"data": list(data)}); b = len(buffers) - 1
    t = {"name": name, "shape": shape, "buffer": b, "type": ttype}
    if q: t["quantization"] = {"scale": [q[0]], "zero_point": [q[1]]}
    tensors.append(t); return len(tensors) - 1

def qmul(real):
    f, e = np.frexp(real); m = int(round(f * (1 << 31)))
    if m == 1 << 31: m //= 2; e += 1
    return m, int(e)
def mbqm(x, m, s):
    x = x * (1 << max(s, 0)); right = max(-s, 0)
    ab = x * m; v = ab + ((1 << 30) if ab >= 0 else 1 - (1 << 30))
    high = abs(v) >> 31 if v >= 0 else -(abs(v) >> 31)
    mask = (1 << right) - 1
    return (high >> right) + (1 if (high & mask) > (mask >> 1) + (1 if high < 0 else 0) else 0)

if int8:
    x_in = np.array([100, -90, 37, -128, 127, -5], np.int8); in_q = (0.05, 3)
else:
    x_in = np.array([1.5, -2.0, 0.25, 3.0, -0.75, 2.5], np.float32); in_q = None
prev = tensor("x", [1, widths[0]], "INT8" if int8 else "FLOAT32", q=in_q)
cur, cur_q, outputs, expected = x_in, in_q, [], []
for k, act in enumerate(acts):
    ni, no = widths[k], widths[k + 1]
    if int8:
        w = rng.integers(-127, 128, (no, ni)).astype(np.int8); b = rng.integers(-3000, 3000, no).astype("<i4")
        wq = 0.02
        wt = tensor("w%d" % k, [no, ni], "INT8", w.tobytes(), (wq, 0))
        bt = tensor("b%d" % k, [no], "INT32", b.tobytes(), (cur_q[0] * wq, 0))
        so, zo = out_q[k]
        y = tensor("y%d" % k, [1, no], "INT8", q=(so, zo))
        acc = w.astype(np.int64) @ (cur.astype(np.int64) - cur_q[1]) + b
        m, s = qmul(float(np.float32(cur_q[0]) * np.float32(wq)) / float(np.float32(so)))
        code = lambda r: zo + int(round(r / float(np.float32(so))))
        lo = max(-128, code({"RELU": 0.0, "RELU6": 0.0, "RELU_N1_TO_1": -1.0}[act]))
        hi = 127 if act == "RELU" else min(127, code({"RELU6": 6.0, "RELU_N1_TO_1": 1.0}[act]))
        raw = [mbqm(int(a), m, s) + zo for a in acc]
        # Every bound must cut something, or dropping it would go unnoticed.
        assert any(v < lo for v in raw) and (act == "RELU" or any(v > hi for v in raw)), (act, raw, lo, hi)
        cur = np.array([min(max(v, lo), hi) for v in raw], np.int8); cur_q = (so, zo)
    else:
        w = (rng.uniform(-1, 1, (no, ni)) * [1, 8, 3][k]).astype("<f4"); b = rng.uniform(-1, 1, no).astype("<f4")
        wt = tensor("w%d" % k, [no, ni], "FLOAT32", w.tobytes()); bt = tensor("b%d" % k, [no], "FLOAT32", b.tobytes())
        y = tensor("y%d" % k, [1, no], "FLOAT32")
        acc = np.array([np.float32(sum((np.float32(cur[i]) * w[o, i] for i in range(ni)), np.float32(0)) + b[o])
                        for o in range(no)], np.float32)
        lo, hi = {"RELU": (0.0, np.inf), "RELU6": (0.0, 6.0), "RELU_N1_TO_1": (-1.0, 1.0)}[act]
        assert (acc < lo).any() and (act == "RELU" or (acc > hi).any()), (act, acc)
        cur = np.clip(acc, lo, hi).astype(np.float32)
    ops.append({"opcode_index": 0, "inputs": [prev, wt, bt], "outputs": [y],
                "builtin_options_type": "FullyConnectedOptions",
                "builtin_options": {"fused_activation_function": act}})
    outputs.append(y); expected.append(cur.tobytes().hex()); prev = y
model = {"version": 3, "operator_codes": [{"builtin_code": "FULLY_CONNECTED", "deprecated_builtin_code": 9}],
         "buffers": buffers,
         "subgraphs": [{"tensors": tensors, "inputs": [0], "outputs": outputs, "operators": ops}]}
json.dump(model, open(out + "/model.json", "w"))
x_in.tofile(out + "/input.bin")
open(out + "/expected.txt", "w").write("\n".join(expected) + "\n")
)PY";

using Shell = corvane::testing_support::RunResult;
using corvane::testing_support::sh;

using corvane::testing_support::slurp;

// Runs one three-layer model per data type through both C interfaces. Every layer's output is also
// a model output, so a clamp lost in an early layer shows on its own line instead of being hidden
// by a later one. In int8 the clamps are codes: RELU6 at scale 0.1 and zero point 5 allows
// 0/0.1+5=5 to 6/0.1+5=65, so a raw 80 must come out as 65, where plain int8 saturation would
// leave it at 80.
TEST(DenseFusedActivation, EveryFusedClampSurvivesBothInterfaces) {
    if (sh("command -v cc").status != 0) GTEST_SKIP() << "no C compiler";
    // Probes the same interpreter by absolute path that later runs the script, so a numpy
    // installed only for another python does not count.
    if (sh("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "no numpy";
    TempDir dir;
    // The script and the host program are written once and shared by both kinds; whatever depends
    // on the kind goes into its own subdirectory.
    corvane::testing_support::write_text(dir.path() / "make.py", kModelAndReference);
    corvane::testing_support::write_text(dir.path() / "host_main.c", corvane::testing_support::kGeneratedHostMain);
    const std::string rt = std::string(CORVANE_BINARY_DIR) + "/runtime";
    // Each literal is converted to std::string, which the path and message concatenations below
    // need.
    for (const std::string kind : {"int8", "float"}) {
        const fs::path k = dir.path() / kind;
        fs::create_directories(k);
        // The generator has a fixed seed, so the weights repeat from run to run. The script also
        // asserts that every bound of each activation cuts at least one value; if new scales or
        // inputs break that, it exits with an error and the status check below stops the test.
        const Shell made = sh("/usr/bin/python3 '" + (dir.path() / "make.py").string() + "' '" + k.string() + "' " + kind);
        ASSERT_EQ(made.status, 0) << made.out;
        const std::string json = slurp(k / "model.json");
        corvane::testing_support::write_bytes(k / "model.tflite", corvane::testing_support::tflite_from_json(json));
        // Read once, outside the interface loop, so both interfaces are held to the same bytes.
        // There is one line per layer: the int8 layers of 5, 4 and 3 units give 10, 8 and 6 hex
        // digits, the float ones 40, 32 and 24.
        const std::string expected = slurp(k / "expected.txt");
        for (const bool legacy : {true, false}) {
            SCOPED_TRACE(kind + (legacy ? " legacy" : " lite"));
            // Each interface gets its own directory; otherwise the search for generated sources
            // below could pick up files left by the previous pass.
            const fs::path out = k / (legacy ? "legacy" : "lite");
            std::vector<std::string> args = {"generate", "-m", (k / "model.tflite").string(), "--target", "pelmoh7",
                                             "-o", out.string()};
            // Only the legacy pass names its interface; the lite pass relies on the generator's
            // default.
            if (legacy) args.insert(args.end(), {"--c-api", "legacy"});
            const auto gen = run_program(CORVANE_PROGRAM, args, k.string());
            ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
            std::string sources = " '" + (dir.path() / "host_main.c").string() + "'";
            // Takes only the sources that were generated, because cc would stop on a named file
            // that does not exist.
            for (const char* f : {"network.c", "network_lite.c", "network_data.c", "network_data_params.c"})
                if (fs::exists(out / f)) sources += " '" + (out / f).string() + "'";
            // Contraction is off because a fused multiply-add rounds once, while the numpy
            // reference rounds each product to float32 and then each sum; the last bits could
            // differ and the comparison is exact. The library follows the sources and -lm follows
            // the library, since a linker that reads left to right takes from an archive only what
            // earlier inputs still need.
            const Shell built = sh("cc -std=c99 -ffp-contract=off -O1 -I'" + rt + "/include' -I'" + out.string() + "'" +
                                   sources + " '" + CORVANE_RT_LIBRARY + "' -lm " + CORVANE_RT_HOST_LINK_FLAGS + " -o '" +
                                   (out / "host").string() + "'");
            ASSERT_EQ(built.status, 0) << built.out;
            // The input file holds the raw bytes of six values, 6 bytes for int8 and 24 for float,
            // with no header.
            const Shell ran = sh("'" + (out / "host").string() + "' '" + (k / "input.bin").string() + "'");
            // Checked before the output, so a host program that fails is reported by its status
            // and not as a mismatch of values.
            ASSERT_EQ(ran.status, 0) << ran.out;
            // Float too compares bytes: the products are added in the model's order, one rounding each.
            EXPECT_EQ(ran.out, expected);
        }
    }
}

}  // namespace

}  // namespace unity_test_dense_fused_activation
