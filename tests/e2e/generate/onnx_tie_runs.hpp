// Shared by the tests of ONNX models whose outputs fall on rounding ties: `corvane validate` of a
// fixture model on its own input, on the host and on the emulated Cortex-M4, and its output codes
// set against numpy's (written by the fixture script) and ONNX Runtime's.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/python_cache.hpp"
#include "e2e/run_program.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/npy.hpp"

namespace onnx_tie_runs {

namespace fs = std::filesystem;

// The validate modes to run: the host, and the emulated board where qemu and the Cortex-M tool
// chain are installed.
inline std::vector<std::string> validate_modes() {
    std::vector<std::string> modes = {"host"};
    if (corvane::testing_support::sh("command -v qemu-system-arm && command -v arm-none-eabi-gcc").status == 0)
        modes.push_back("target");
    return modes;
}

// `corvane validate` of work/MODEL.onnx for the Cortex-M4 in `mode` (host or target) on the input
// work/MODEL_input.npy, its outputs in `out` (network_val_io.npz: c_outputs_K the code's,
// m_outputs_K ONNX Runtime's).
inline corvane::testing_support::RunResult validate_on_input(const fs::path& work, const std::string& model,
                                                             const std::string& mode, const fs::path& out) {
    return corvane::testing_support::run_program(
        CORVANE_PROGRAM, {"validate", "-m", (work / (model + ".onnx")).string(), "--target", "pelmof4", "--mode", mode, "-vi",
                          (work / (model + "_input.npy")).string(), "-o", out.string(), "-w", (work / "ws").string()});
}

// Runs the fixture script `script` (tests/fixtures/onnx) into `work`. It writes MODEL.onnx,
// MODEL_input.npy and numpy's outputs MODEL_expected.npy, and lists a line a model: its name and
// how many of its outputs a rounding other than half to even would change, at least `least`;
// `models` models in all. Each is validated in every mode of validate_modes(): network_lite.c
// calls `kernel(model)` (or one of "A|B"), and ONNX Runtime's output and the generated code's equal numpy's, element
// by element. A failed validation still writes both outputs, so the count of elements off is told.
inline void expect_ties_as_numpy_and_onnx_runtime(const fs::path& work, const std::string& script, int least, int models,
                                                  const std::function<std::string(const std::string&)>& kernel) {
    const auto made = corvane::testing_support::cached_python_folder(fs::path(CORVANE_FIXTURES_DIR) / "onnx" / script, work);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const std::vector<std::string> modes = validate_modes();
    std::istringstream listed(made.out);
    std::string model;
    int telling = 0, count = 0;
    while (listed >> model >> telling) {
        ++count;
        EXPECT_GE(telling, least) << model;
        const corvane::NdArray want = corvane::load_npy(work / (model + "_expected.npy"));
        for (const std::string& mode : modes) {
            SCOPED_TRACE(model + " " + mode);
            const fs::path out = work / (model + "_" + mode);
            const auto val = validate_on_input(work, model, mode, out);
            EXPECT_EQ(val.status, 0) << val.out.substr(val.out.size() > 2000 ? val.out.size() - 2000 : 0) << val.err;
            ASSERT_TRUE(fs::exists(out / "network_val_io.npz")) << val.out << val.err;
            const std::string c = corvane::testing_support::slurp(out / "network_lite.c");
            // "A|B": either kernel.
            const std::string names = kernel(model);
            bool called = false;
            for (std::size_t at = 0, bar; at <= names.size(); at = bar + 1) {
                bar = std::min(names.find('|', at), names.size());
                called = called || c.find(names.substr(at, bar - at)) != std::string::npos;
            }
            EXPECT_TRUE(called) << "no " << names << " in:\n" << c;
            const corvane::NdArray got = corvane::load_npz_member(out / "network_val_io.npz", "c_outputs_1");
            const corvane::NdArray ort = corvane::load_npz_member(out / "network_val_io.npz", "m_outputs_1");
            ASSERT_EQ(got.size(), want.size());
            ASSERT_EQ(ort.size(), want.size());
            std::int64_t off = 0, first = -1;
            for (std::int64_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(ort.get(i), want.get(i)) << "ONNX Runtime against numpy, element " << i;
                if (got.get(i) == want.get(i)) continue;
                if (off++ == 0) first = i;
            }
            EXPECT_EQ(off, 0) << "of " << got.size() << " elements, the first " << first << ": got " << got.get(first)
                              << ", numpy " << want.get(first);
        }
    }
    EXPECT_EQ(count, models) << made.out;
}

}  // namespace onnx_tie_runs
