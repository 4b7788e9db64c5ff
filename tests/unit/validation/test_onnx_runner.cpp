// The ONNX reference run: the gate, and whole runs of a shared model compared with the outputs
// stored beside it (rtol 1e-3, atol 1e-7).
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/base/input_output.hpp"
#include "irs/report/report.hpp"
#include "irs/base/solution.hpp"
#include "passes/backend/validation/onnx_runner.hpp"
#include "passes/pass_registry.hpp"
#include "unit/support/pass_test_support.hpp"
#include "utilities/reference_runners.hpp"

namespace corvane {
namespace unity_test_onnx_runner {
namespace {

namespace fs = std::filesystem;
using testing_support::PassRun;

// Both paths rest on macros set by the build, so the models and the runner script may be absent at
// run time; the model test checks for them before use.
const fs::path kModels = CORVANE_SHARED_MODELS;
const fs::path kRunner = fs::path(CORVANE_BINARY_DIR) / "reference" / "onnx_runner.js";

// Fixture for a validation of an ONNX model, with the pass already created and initialised. The
// pass is a member of the derived struct, so it is destroyed before the ir it was initialised
// with.
struct OnnxRun : PassRun {
    OnnxRun() {
        context().set_option("general.command", "VALIDATE");
        context().net_type = "onnx";
        ir.set_input_output(make_owned<InputOutput>());
        ir.set_report(make_owned<Report>(context(), *ir.get_solution()));
        pass = pass_class("OnnxRunner").create();
        pass->initialize(ir);
        // The cast is to a reference: if the registry gave another type it would throw
        // std::bad_cast here instead of leaving the runner path unset.
        dynamic_cast<OnnxRunner&>(*pass).runner_config.program = kRunner;
    }
    std::unique_ptr<AIPass> pass;
};

TEST(OnnxRunnerGate, RunsForAnOnnxModelInAValidation) {
    EXPECT_TRUE(OnnxRun().pass->has_to_be_executed());
    {
        OnnxRun run;
        run.context().net_type = "tflite";
        EXPECT_FALSE(run.pass->has_to_be_executed());
    }
    // Either option alone closes the gate; a new fixture per key keeps the first from hiding the
    // second.
    for (const char* key : {"validate.no_exec_model", "env._DRY_RUN"}) {
        OnnxRun run;
        run.context().set_option(key, true);
        EXPECT_FALSE(run.pass->has_to_be_executed()) << key;
    }
}

TEST(OnnxRunnerModels, MnistMatchesItsStoredOutputs) {
    const fs::path dir = kModels / "onnx" / "onnx2c" / "mnist";
    if (!fs::exists(dir / "model.onnx") || !fs::exists(kRunner)) GTEST_SKIP() << "no shared models or no ONNX runner";
    // The three stored samples run as one validation of three samples.
    std::vector<NdArray> in, want;
    // Inputs and wanted outputs are loaded in the same order, so row k of the joined result
    // belongs to want[k].
    for (int k = 0; k < 3; ++k) {
        const fs::path set = dir / ("test_data_set_" + std::to_string(k));
        in.push_back(load_tensor_proto(set / "input_0.pb"));
        want.push_back(load_tensor_proto(set / "output_0.pb"));
    }
    OnnxRun run;
    run.context().input_files = {(dir / "model.onnx").string()};
    // Joining along axis 0 turns the three stored inputs into one batch.
    run.ir.get_input_output()->set_data(IOType::INPUT, RunPlatform::USER_FILE, {np::concatenate(in, 0)});
    EXPECT_EQ(run.pass->exec(), AIPassOutcome::SUCCESS);
    const auto& got = run.ir.get_input_output()->get_data(IOType::OUTPUT, RunPlatform::X86_PYTHON);
    ASSERT_EQ(got.size(), 1u);
    // Asserted before the values are read, because the loop below indexes up to 2 * 10 + 9 = 29.
    ASSERT_EQ(got[0].shape(), (NdShape{3, 10}));
    const auto a = got[0].to_doubles();
    for (int k = 0; k < 3; ++k) {
        const auto b = want[std::size_t(k)].to_doubles();
        ASSERT_EQ(b.size(), 10u);
        // The flat index is row times ten plus class: sample 2, class 5 is a[25]. The tolerance
        // grows with the stored value: for 8.0 it is 0.0000001 + 0.008 = 0.0080001, and for 0 the
        // absolute part alone remains.
        for (std::size_t i = 0; i < 10; ++i)
            EXPECT_LE(std::fabs(a[std::size_t(k) * 10 + i] - b[i]), 1e-7 + 1e-3 * std::fabs(b[i])) << k << " " << i;
    }
}

}  // namespace
}  // namespace unity_test_onnx_runner
}  // namespace corvane
