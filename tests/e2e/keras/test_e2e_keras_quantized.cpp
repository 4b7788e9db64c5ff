// Quantisation-aware Keras models through the command line: the QKeras mix generates; the Larq
// binary CNN stops, loudly and before writing anything, at the first layer the run-time library
// has no kernel for (its 1-bit input conversion).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/run_program.hpp"
#include "unit/support/python_script.hpp"

namespace fs = std::filesystem;
using corvane::testing_support::python_script;
using corvane::testing_support::run_program;

namespace {

fs::path quantized_models(const std::string& tag) {
    const auto probe = python_script("quantized_e2e_probe", "import h5py, numpy\nprint('ok')\n");
    if (!probe || !probe->exited_with(0)) return {};
    const fs::path d = fs::temp_directory_path() / ("corvane_keras_quantized_" + tag + "_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    const auto made = python_script(
        "quantized_e2e_fixture", "import runpy, sys\nsys.argv = ['make_quantized_models.py', '" + d.string() + "']\n" +
                                     "runpy.run_path('" +
                                     (fs::path(CORVANE_SOURCE_DIR) / "tests/fixtures/keras/make_quantized_models.py").string() +
                                     "', run_name='__main__')\n");
    EXPECT_TRUE(made && made->exited_with(0)) << (made ? made->out : "");
    return d;
}

}  // namespace

TEST(KerasQuantizedE2e, QKerasMixGeneratesAndLarqBinaryCnnStopsLoudly) {
    const fs::path d = quantized_models("cli");
    if (d.empty()) GTEST_SKIP() << "no python3 with h5py";
    const auto mix = run_program(CORVANE_PROGRAM, {"generate", "-m", (d / "qkeras_mix.h5").string(), "--target", "pelmoh7",
                                                   "-o", (d / "mix").string(), "-w", (d / "ws").string()});
    ASSERT_EQ(mix.status, 0) << mix.out << mix.err;
    EXPECT_TRUE(fs::exists(d / "mix" / "network.c"));
    const auto bnn = run_program(CORVANE_PROGRAM, {"generate", "-m", (d / "larq_bnn.h5").string(), "--target", "pelmoh7",
                                                   "-o", (d / "bnn").string(), "-w", (d / "ws").string()});
    EXPECT_NE(bnn.status, 0);
    EXPECT_NE((bnn.out + bnn.err).find("NOT IMPLEMENTED: C kernel of conversion qconv1 from float32 to int1"), std::string::npos)
        << bnn.out << bnn.err;
    EXPECT_FALSE(fs::exists(d / "bnn" / "network.c"));
    fs::remove_all(d);
}
