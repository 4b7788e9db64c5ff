// ONNX ReduceLogSumExp validated on the host: the generated code's outputs against the ONNX
// project's node cases (axes 1 and -2, keepdims 0 and 1, the default axes over the batch of 3)
// and their test_data_set_0 outputs, and cases of our own against numpy's float64 log-sum-exp:
// values near 1000 and -1000 whose exp overflows or underflows a float unless shifted, axes given
// as the opset-18 input, a 4-D input over H and W. (validate also holds each against ONNX Runtime.)
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/generate/generate_jobs.hpp"
#include "unit/support/python_script.hpp"

namespace unity_test_e2e_reduce_log_sum_exp {

namespace {

namespace fs = std::filesystem;
using namespace generate_jobs;

const fs::path kNodeCases = "/usr/share/libonnx-testdata/data/node";

// Writes, for each case NAME, NAME.onnx, NAME.in.bin (float32, the network's channels-last
// layout) and NAME.want.bin (the expected float32 output in that layout).
// Writes, for each case NAME, NAME.onnx, NAME.input.npy (the model's layout) and NAME.want.npy.
const char* const kMakeCases = R"PY(
import os, sys
import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto

src, out = sys.stdin.read().split()

def lse(x, axes, keep):
    x = x.astype(np.float64)
    m = np.max(x, axis=axes, keepdims=True)
    with np.errstate(invalid="ignore", divide="ignore"):
        s = np.log(np.sum(np.exp(x - np.where(np.isfinite(m), m, 0)), axis=axes, keepdims=True)) + np.where(np.isfinite(m), m, 0)
    s = np.where(np.isinf(m), m, s)
    return s if keep else np.squeeze(s, axis=axes)

def save(name, model, x, want, check=True):
    if check:  # this onnx predates opset 18's axes input
        onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, name + ".onnx"))
    np.save(os.path.join(out, name + ".input.npy"), x.astype(np.float32))
    np.save(os.path.join(out, name + ".want.npy"), want.astype(np.float32))

# The node cases as they are (a batch of 3), against their data set.
for case in sorted(os.listdir(src)):
    if not case.startswith("test_reduce_log_sum_exp_") or case.endswith("_expanded"):
        continue
    x = numpy_helper.to_array(onnx.load_tensor(os.path.join(src, case, "test_data_set_0", "input_0.pb")))
    y = numpy_helper.to_array(onnx.load_tensor(os.path.join(src, case, "test_data_set_0", "output_0.pb")))
    save(case, onnx.load(os.path.join(src, case, "model.onnx")), x, y)

def own(name, x, axes, keep, opset=13):
    want = lse(x, tuple(a % x.ndim for a in axes), keep)
    inputs, inits, attrs = ["data"], [], {"keepdims": keep}
    if opset >= 18:
        inputs.append("axes")
        inits.append(numpy_helper.from_array(np.array(axes, np.int64), "axes"))
    else:
        attrs["axes"] = list(axes)
    ins = [helper.make_tensor_value_info("data", TensorProto.FLOAT, list(x.shape))]
    outs = [helper.make_tensor_value_info("reduced", TensorProto.FLOAT, list(want.shape))]
    g = helper.make_graph([helper.make_node("ReduceLogSumExp", inputs, ["reduced"], **attrs)], name, ins, outs, inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 8
    save(name, m, x, want, check=opset < 18)

rng = np.random.default_rng(7)
big = (1000.0 + rng.uniform(-2, 2, size=(1, 3, 4))).astype(np.float32)
own("large_values_channels", big, [1], 0)
# exp underflows to 0 here: unshifted, every value would be log(0) = -inf.
own("large_negative_values", (-1000.0 + rng.uniform(-2, 2, size=(1, 2, 5))).astype(np.float32), [1], 1)
own("axes_input_opset18", rng.uniform(-5, 5, size=(1, 4, 3)).astype(np.float32), [-1], 1, opset=18)
own("four_d_h_w", rng.uniform(-4, 4, size=(1, 3, 4, 5)).astype(np.float32), [2, 3], 0)
own("four_d_all_but_batch", rng.uniform(-4, 4, size=(1, 2, 3, 2)).astype(np.float32), [1, 2, 3], 1)
)PY";

// The generated code's outputs of a host validation against NAME.want.npy: "" when within
// 2e-6 of max(1, |want|) (an infinity only against itself), else what differs.
const char* const kCompare = R"PY(
import sys
import numpy as np
npz, want = sys.stdin.read().split()
got = np.load(npz)["c_outputs_1"].astype(np.float64).ravel()
ref = np.load(want).astype(np.float64).ravel()
if got.size != ref.size:
    print(f"{got.size} values, the reference {ref.size}"); sys.exit(1)
inf = np.isinf(ref)
if np.any(got[inf] != ref[inf]) or np.any(~np.isfinite(got[~inf])):
    print(f"infinities differ: {got} against {ref}"); sys.exit(1)
d = np.abs(got[~inf] - ref[~inf]) / np.maximum(1.0, np.abs(ref[~inf]))
if d.size and d.max() > 2e-6:
    i = int(np.argmax(d)); print(f"{got[~inf][i]!r} against {ref[~inf][i]!r}"); sys.exit(1)
print("ok")
)PY";

}  // namespace

TEST(ReduceLogSumExpModels, NodeCasesAndShiftedSumsEqualTheirReferences) {
    if (!fs::is_directory(kNodeCases)) GTEST_SKIP() << "no " << kNodeCases;
    const fs::path work = fresh_scratch("lse_cases");
    const auto made = corvane::testing_support::python_script(
        "lse_cases", kMakeCases, kNodeCases.string() + "\n" + work.string() + "\n");
    ASSERT_TRUE(made && made->exited_with(0)) << (made ? made->out : "no /usr/bin/python3");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work))
        if (e.path().extension() == ".onnx") names.push_back(e.path().stem().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 8u + 5u);
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        const fs::path w = work / n;
        fs::create_directories(w);
        const Shell ran = validate_on_host(work / (n + ".onnx"), w, {"--valinput", (work / (n + ".input.npy")).string()});
        ASSERT_EQ(ran.status, 0) << ran.out;
        const auto cmp = corvane::testing_support::python_script(
            "lse_compare", kCompare, (w / "o" / "network_val_io.npz").string() + "\n" + (work / (n + ".want.npy")).string() + "\n");
        ASSERT_TRUE(cmp.has_value());
        EXPECT_TRUE(cmp->exited_with(0)) << cmp->out;
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(work);
}

}  // namespace unity_test_e2e_reduce_log_sum_exp
