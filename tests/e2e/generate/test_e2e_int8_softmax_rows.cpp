// The int8 SOFTMAX kernel sums a row's exponentials in 32 bits, each term at most 2^19: rows of
// 4095 elements, the longest that fit, give the framework's bytes even where the sum is at its
// largest, and so do rows whose sum passes 512 (a rounding shift of more than 31 bits); a row of
// 4096 would overflow that sum and is refused by name before anything is written, as a softmax of
// a scalar (no TFLite model) is.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "e2e/generate/int8_models.hpp"
#include "unit/support/error_text.hpp"

namespace {

using namespace int8_models;

const char* const kSoftmaxOptions = R"("builtin_options_type": "SoftmaxOptions", "builtin_options": {"beta": 1.0})";

Operand softmax_out(std::vector<int> shape) { return q8(std::move(shape), 1.0 / 256, -128); }

TEST(GenerateInt8SoftmaxRows, RowsOf4095GiveTheFrameworksBytes) {
    const std::vector<Int8Case> cases = {
        // A tiny input scale: every exponential is close to one, so the sum of each row is about
        // 1% under 4095 * 2^19, itself just under the 32-bit limit.
        {"rows_4095_sum_at_its_largest", "SOFTMAX", {q8({1, 2, 4095}, 1e-4, 0)}, softmax_out({1, 2, 4095}), kSoftmaxOptions},
        // A converter's scale: the codes walk the range sixteen times per row, a sum of about 700.
        {"row_4095", "SOFTMAX", {q8({1, 4095}, 0.0235, -3)}, softmax_out({1, 4095}), kSoftmaxOptions},
        // Around a sum of 512, where the output's rounding shift passes 31 bits: just under it the
        // results sit at the rounding point between the two lowest codes, just over it all are
        // the lowest.
        {"row_511", "SOFTMAX", {q8({1, 511}, 1e-4, 0)}, softmax_out({1, 511}), kSoftmaxOptions},
        {"row_520", "SOFTMAX", {q8({1, 520}, 1e-4, 0)}, softmax_out({1, 520}), kSoftmaxOptions},
    };
    expect_reference_bytes(cases, "int8smrows");
}

// A model refused through both interfaces with each of `parts` in what generate prints, nothing written.
void expect_refused(const std::string& name, const std::string& json, const std::vector<std::string>& parts) {
    const fs::path work = fs::temp_directory_path() / ("corvane_int8smrows_refused_" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path model = work / (name + ".tflite");
    corvane::testing_support::write_bytes(model, corvane::testing_support::tflite_from_json(json));
    for (const bool legacy : {true, false}) {
        SCOPED_TRACE(name + (legacy ? " legacy interface" : " lite interface"));
        const fs::path out = work / (legacy ? "legacy" : "lite");
        std::vector<std::string> args = {"generate", "-m", model.string(), "--target", "pelmoh7", "-o", out.string()};
        if (legacy) args.insert(args.end(), {"--c-api", "legacy"});
        const auto run = corvane::testing_support::run_program(CORVANE_PROGRAM, args, work.string());
        EXPECT_NE(run.status, 0);
        const std::string said = run.out + run.err;
        for (const std::string& part : parts)
            EXPECT_NE(said.find(corvane::testing_support::with_model_file(part, model.string())), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(out / "network.c"));
    }
    fs::remove_all(work);
}

TEST(GenerateInt8SoftmaxRows, ARowOf4096IsRefusedByName) {
    const Int8Case c{"row_4096", "SOFTMAX", {q8({1, 4096}, 1e-4, 0)}, softmax_out({1, 4096}), kSoftmaxOptions};
    expect_refused(c.name, model_json(c),
                   {"NOT IMPLEMENTED: layer nl_0: an int8 SOFTMAX over 4096 elements (the integer kernel's "
                    "32-bit sum holds 4095)"});
}

// A SUM of every axis, then a SOFTMAX of that scalar: `type` float32 or int8 (quantisation `q`).
std::string scalar_softmax_json(const std::string& type, const std::string& q_in, const std::string& q_out) {
    return R"({"version": 3, "operator_codes": [{"deprecated_builtin_code": 74, "builtin_code": "SUM"},
        {"deprecated_builtin_code": 25, "builtin_code": "SOFTMAX"}],
      "buffers": [{}, {"data": [0, 0, 0, 0, 1, 0, 0, 0]}],
      "subgraphs": [{"tensors": [
        {"name": "x", "type": ")" + type + R"(", "shape": [1, 4])" + q_in + R"(},
        {"name": "axes", "type": "INT32", "shape": [2], "buffer": 1},
        {"name": "s", "type": ")" + type + R"(", "shape": [])" + q_in + R"(},
        {"name": "y", "type": ")" + type + R"(", "shape": [])" + q_out + R"(}],
       "inputs": [0], "outputs": [3],
       "operators": [{"opcode_index": 0, "inputs": [0, 1], "outputs": [2], "builtin_options_type": "ReducerOptions",
                      "builtin_options": {"keep_dims": false}},
                     {"opcode_index": 1, "inputs": [2], "outputs": [3], )" + kSoftmaxOptions + "}]}]}";
}

// A softmax of a tensor of no axes (a full reduction before it) is no TFLite model: both TFLite
// runtimes refuse it. It once stopped with "TOOL ERROR: tuple index out of range".
TEST(GenerateInt8SoftmaxRows, AScalarSoftmaxIsAnInvalidModel) {
    const std::string why = "E010(InvalidModelError): ";
    const std::string what = "Operator 1 (SOFTMAX): its input has no dimensions (a softmax runs along the last axis of "
                             "a tensor of at least one)";
    const std::string q_in = R"(, "quantization": {"scale": [0.05], "zero_point": [3]})";
    const std::string q_out = R"(, "quantization": {"scale": [0.00390625], "zero_point": [-128]})";
    for (const auto& [name, json] : {std::pair<std::string, std::string>{"scalar_f32", scalar_softmax_json("FLOAT32", "", "")},
                                     {"scalar_s8", scalar_softmax_json("INT8", q_in, q_out)}}) {
        expect_refused(name, json, {why, what});
    }
}

}  // namespace
