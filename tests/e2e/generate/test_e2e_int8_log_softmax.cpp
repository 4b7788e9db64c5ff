// int8 LOG_SOFTMAX through the integer kernel, byte for byte against the framework's reference
// arithmetic (int8_reference.py's k_log_softmax), under both interfaces (the legacy layer and the
// lite function are separate entry points); and the forms that kernel cannot compute, refused by
// name before anything is written.
#include <gtest/gtest.h>

#include "e2e/generate/int8_models.hpp"

namespace {

using namespace int8_models;

// The kernel's one output quantisation.
Operand log_softmax_out(std::vector<int> shape) { return q8(std::move(shape), 16.0 / 256, 127); }

TEST(GenerateInt8LogSoftmax, OneOperatorModelsGiveTheFrameworksBytes) {
    // Input 0 walks the codes in order: a row of 256 holds every code once, so every difference to
    // the row's maximum from 0 to -255 occurs, across the cut at diff_min and the one after the log.
    const std::vector<Int8Case> cases = {
        // The model the split form got wrong (every code -128; the framework's start at 0x22).
        {"rows_of_32", "LOG_SOFTMAX", {q8({1, 8, 32}, 0.1176, 25)}, log_softmax_out({1, 8, 32})},
        {"channels", "LOG_SOFTMAX", {q8({1, 4, 4, 16}, 0.0627, -3)}, log_softmax_out({1, 4, 4, 16})},
        // Small scale: all 256 exponentials count and the sum is at its largest.
        {"all_codes_fine", "LOG_SOFTMAX", {q8({1, 2, 256}, 0.0118, 0)}, log_softmax_out({1, 2, 256})},
        // diff_min -248 cuts the last codes of the sum; results below the lowest code clamp.
        {"all_codes_mid", "LOG_SOFTMAX", {q8({1, 2, 256}, 0.1176, 25)}, log_softmax_out({1, 2, 256})},
        // A power of two: multiplier 2^30, the reverse multiplier exact; diff_min -31.
        {"all_codes_pow2", "LOG_SOFTMAX", {q8({1, 2, 256}, 0.5, -10)}, log_softmax_out({1, 2, 256})},
        {"all_codes_sixteenth", "LOG_SOFTMAX", {q8({1, 256}, 1.0 / 16, 7)}, log_softmax_out({1, 256})},
    };
    expect_reference_bytes(cases, "int8ls");
}

// What the integer kernel cannot compute stops the run under either interface, naming the layer
// and the reason; no network.c is written. (The framework's own preparation refuses the first two
// as well; past 4095 elements its 32-bit sum of exponentials overflows.)
TEST(GenerateInt8LogSoftmax, FormsWithoutTheIntegerKernelAreRefusedByName) {
    struct Refused {
        const char* name;
        Int8Case model;
        const char* says;
    };
    const std::vector<Refused> refused = {
        {"other_output",
         {"other_output", "LOG_SOFTMAX", {q8({1, 8, 32}, 0.1176, 25)}, q8({1, 8, 32}, 0.1, 0)},
         "(the integer kernel takes int8 in and writes int8 of scale 16/256, zero point 127)"},
        {"tiny_scale",
         {"tiny_scale", "LOG_SOFTMAX", {q8({1, 8, 32}, 0x1p-27, 0)}, log_softmax_out({1, 8, 32})},
         "LOG_SOFTMAX over int8 with input scale 7.450580596923828e-09: the integer kernel needs a scale above 2^-26"},
        {"long_axis",
         {"long_axis", "LOG_SOFTMAX", {q8({1, 4096}, 0.0627, 0)}, log_softmax_out({1, 4096})},
         "an int8 LOG_SOFTMAX over 4096 elements (the integer kernel's 32-bit sum holds 4095)"},
    };
    const fs::path work = fs::temp_directory_path() / ("corvane_int8ls_refused_" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    for (const Refused& r : refused) {
        const fs::path model = work / (std::string(r.name) + ".tflite");
        corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(model_json(r.model)));
        for (const bool legacy : {true, false}) {
            SCOPED_TRACE(std::string(r.name) + (legacy ? " (legacy interface)" : " (lite interface)"));
            const fs::path out = work / (std::string(r.name) + (legacy ? "_legacy" : "_lite"));
            std::vector<std::string> args = {"generate", "-m", model.string(), "--target", "pelmoh7", "-o",
                                             out.string()};
            if (legacy) args.insert(args.end(), {"--c-api", "legacy"});
            const auto run = corvane::testing_support::run_program(CORVANE_PROGRAM, args, work.string());
            EXPECT_NE(run.status, 0);
            const std::string said = run.out + run.err;
            EXPECT_NE(said.find("NOT IMPLEMENTED: "), std::string::npos) << said;
            EXPECT_NE(said.find(r.says), std::string::npos) << said;
            EXPECT_FALSE(fs::exists(out / "network.c"));
        }
    }
    fs::remove_all(work);
}

}  // namespace
