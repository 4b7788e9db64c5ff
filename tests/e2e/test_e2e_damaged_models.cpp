// Shared models with one or two bytes changed, as a bad download or another tool's writer leaves
// them: a stop after the file was read (a layer's check, the C mapping, a rewrite) names the file
// as the importers' own stops do, and a value the format has no meaning for is an invalid model,
// not a form still to be built.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "e2e/run_program.hpp"
#include "unit/support/files.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "utilities/subprocess.hpp"

namespace unity_test_e2e_damaged_models {

namespace fs = std::filesystem;

namespace {

const fs::path kModels = CORVANE_SHARED_MODELS;

// Writes the shared model `model` with `bytes` changed, runs analyze and generate on it and checks
// each fails with `said` ({file}: the damaged file) as its last line, writing nothing.
void expect_refusal(const std::string& name, const std::string& model_name,
                    const std::vector<std::pair<std::size_t, char>>& changes, const std::string& said) {
    const fs::path source = kModels / model_name;
    std::ifstream in(source, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    corvane::testing_support::TempDir work;
    const fs::path model = work.path() / (name + source.extension().string());
    for (const auto& [at, value] : changes) {
        ASSERT_LT(at, bytes.size());
        ASSERT_NE(bytes[at], value) << "the byte already holds the damage";
        bytes[at] = value;
    }
    std::ofstream(model, std::ios::binary) << bytes;
    std::string expected = said;
    if (const auto at = expected.find("{file}"); at != std::string::npos) expected.replace(at, 6, model.string());
    for (const char* command : {"analyze", "generate"}) {
        SCOPED_TRACE(command);
        const auto r = corvane::testing_support::run_in(
            work.path(), "", std::string(command) + " -m '" + model.string() + "' --target pelmoh7");
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_EQ(r.last_line(), expected) << r.out;
        EXPECT_FALSE(fs::exists(work.path() / "corvane_output")) << "a failed run writes nothing";
    }
}

TEST(DamagedModelsCli, StopsAfterTheImportNameTheFileAndInvalidValuesAreInvalidModels) {
    struct Case {
        const char* name;
        const char* model;
        std::vector<std::pair<std::size_t, char>> bytes;  // position, new value
        std::string said;                                 // after "E010(InvalidModelError): <file>: "
    };
    const std::vector<Case> cases = {
        // A scale of the conv's bias no longer input scale x weight scale: was NOT IMPLEMENTED, unnamed.
        {"bias_scale", "tflite/tinymaix/mnist_arduino_q.tflite", {{3203, 57}, {3797, 78}},
         "Model is malformed: wrong bias format for conv2d_1 channel 0: 0.0004284825408831239 vs. "
         "0.00010712063522078097 (C mapping of layer conv2d_1, formats weights s8, bias s32, out_0 s8, in_0 s8)"},
        // A conv's data input of shape (0, ...): was "NOT IMPLEMENTED: Input shape of convolution cannot be identified".
        {"conv_input_shape", "tflite/tinymaix/mnist_arduino_q.tflite", {{2172, 0}},
         "The convolution sequential/activation/Relu;sequential/batch_normalization/FusedBatchNormV3;sequential/ftr2/"
         "BiasAdd/ReadVariableOp/resource;sequential/ftr2/BiasAdd;sequential/ftr2/Conv2D1 reads the data input "
         "'sequential/relu1/Relu;sequential/bn1/FusedBatchNormV3;sequential/ftr1/BiasAdd/ReadVariableOp/resource;"
         "sequential/ftr1/BiasAdd;sequential/ftr1/Conv2D1', which has no shape or a size of 0"},
        // FC weights of shape (0, 6) over 60 bytes: was an INTERNAL ERROR ("batch larger than 1") at C mapping.
        {"empty_constant", "tflite/tinymaix/mnist_arduino_q.tflite", {{2648, 0}},
         "Constant tensor 'sequential/fc1/MatMul' of shape (0, 6) holds no elements, but its buffer holds 60 bytes"},
        // A reshape target that no longer fits: the rewrite's stop, which named no file.
        {"reshape_count", "tflite/tinymaix/mnist_resnet_f.tflite", {{91912, 4}},
         "Reshape reshape_5: input [1, 3, 1, 48] and target [1, 432] hold different element counts"},
        // A tree's mode no longer one of the operator's: was NOT IMPLEMENTED ("only BRANCH_LEQ and LEAF").
        {"tree_mode", "onnx/onnx2c/simple_networks/treeensembleclassifier.onnx", {{53712, 'X'}},
         "Node 'TreeEnsembleClassifier' (TreeEnsembleClassifier): node 5 of tree 50 (entry 797): branch mode "
         "'BRANCHXLEQ' is none of the operator's modes"},
        // A conv weight scale made 0 while the channel's values are not: was "TOOL ERROR: Unexpected
        // value ...", no file (mutation seed 9, tflite_mnist_resnet_q_fbfield5_26692).
        {"weight_scale_zero", "tflite/tinymaix/mnist_resnet_q.tflite", {{26692, 0}, {26693, 0}, {26694, 0}, {26695, 0}},
         "Unexpected value -19 with scale 0 in weights of channel 21 of conv2d_1"},
        // The softmax input's scale made 0: was "TOOL ERROR: No softmax multiplier above 1 ...", no
        // file (mutation seed 10, tflite_micro_speech_quantized_fbfield27_17976).
        {"softmax_scale_zero", "tflite/tflite-micro/micro_speech_quantized.tflite",
         {{17976, 0}, {17977, 0}, {17978, 0}, {17979, 0}},
         "Softmax input scale 0.0 is not a positive finite number"},
        // An LSTM's hidden_size made 0 (or -1: an INTERNAL ERROR "negative MACC count"), or 5 over
        // weights of 12 gate columns: was "TOOL ERROR: LSTM lstm: its kernel has 12 gate columns
        // ...", no file (mutation seed 11, onnx_lstm_k1_b1_r1_flip22 / _onnxsem3_3).
        {"hidden_size_zero", "onnx/onnx2c/simple_networks/lstm_k1_b1_r1.onnx", {{266, 0}},
         "LSTM node lstm: hidden_size 0 is not a positive number of units"},
        {"hidden_size_columns", "onnx/onnx2c/simple_networks/lstm_k1_b1_r1.onnx", {{266, 5}},
         "LSTM lstm: its kernel has 12 gate columns where 4 x 5 units make 20"},
        // A tensor's quantisation offset moved onto a table without scales: the int8 depthwise filter
        // reached the C mapping as "NOT IMPLEMENTED: Quantization scheme with weight format (SIGNED, 8
        // bit ...)", no file (mutation seed 6060, tflite_mnist_dw_q_fboff8_4912); the data input and
        // output alike (TFLite Micro refuses all three).
        {"filter_no_scales", "tflite/tinymaix/mnist_dw_q.tflite", {{4912, 4}},
         "Operator 3 (DEPTHWISE_CONV_2D): its int8 filter 'sequential/batch_normalization_1/FusedBatchNormV3;"
         "sequential/ftr1b/depthwise;sequential/ftr1b/BiasAdd;sequential/ftr1b/BiasAdd/ReadVariableOp/resource' "
         "has no quantisation scales"},
        {"input_no_scales", "tflite/tinymaix/mnist_dw_q.tflite", {{7340, 44}},
         "Operator 0 (CONV_2D): its int8 input 'ftr0a_input' has no quantisation scales"},
        {"output_no_scales", "tflite/tinymaix/mnist_dw_q.tflite", {{2720, 16}},
         "Operator 5 (FULLY_CONNECTED): its int8 output 'sequential/fc1/MatMul;sequential/fc1/BiasAdd' has no "
         "quantisation scales"},
        // A layer's dtype "floav32": was NOT IMPLEMENTED ("only float32, float16 and float64 models").
        {"keras_dtype", "keras/tinymaix/mnist_fc.h5", {{3050, 'v'}},
         "Keras layer 'sm' has dtype 'floav32', which is no Keras dtype"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!fs::exists(kModels / c.model)) GTEST_SKIP() << "shared models absent";
        expect_refusal(c.name, c.model, c.bytes, "E010(InvalidModelError): {file}: " + c.said);
    }
}

// A form not built stops naming the model file once, after the family, in every format (by its
// full path, as the E-coded errors do, however the command line gave it): an operator no layer
// imports (TFLite), a node form (ONNX), a Keras layer form; a stop of what the run asks for (a
// formats file) names none.
TEST(DamagedModelsCli, NotImplementedStopsNameTheModelFileOnce) {
    corvane::testing_support::TempDir work;
    const fs::path d = work.path();
    corvane::testing_support::write_bytes(
        d / "rnn.tflite", corvane::testing_support::tflite_from_json(
                              corvane::testing_support::one_operator_json("BIDIRECTIONAL_SEQUENCE_RNN")));
    corvane::testing_support::write_bytes(
        d / "relu.tflite", corvane::testing_support::tflite_from_json(corvane::testing_support::one_operator_json("RELU")));
    fs::copy_file(fs::path(CORVANE_FIXTURES_DIR) / "onnx/ml/refused/svr_post_transform.onnx", d / "svr.onnx");
    const bool keras = corvane::testing_support::have_h5py();
    if (keras) {
        const auto made = corvane::run_process({"/usr/bin/python3",
                                                (fs::path(CORVANE_FIXTURES_DIR) / "keras/make_mini_model.py").string(),
                                                (d / "lambda.h5").string(), (d / "x.npy").string(),
                                                (d / "y.npy").string(), "lambda"});
        ASSERT_TRUE(made.ok()) << made.stdout_data << made.stderr_data;
    }
    std::ofstream(d / "formats.json") << "{}";
    struct Case {
        std::string model;  // as the command line gives it
        std::string options;
        std::string said;   // the last line, {file} standing for the model's full path
    };
    std::vector<Case> cases = {
        {"rnn.tflite", "", "NOT IMPLEMENTED: {file}: Unsupported layer types: BIDIRECTIONAL_SEQUENCE_RNN, stopping."},
        {(d / "rnn.tflite").string(), "",
         "NOT IMPLEMENTED: {file}: Unsupported layer types: BIDIRECTIONAL_SEQUENCE_RNN, stopping."},
        {"svr.onnx", "", "NOT IMPLEMENTED: {file}: SVMRegressor: post_transform LOGISTIC (only NONE is supported)"},
        {"relu.tflite", " -q formats.json", "NOT IMPLEMENTED: a formats file (generate.quantization_conf)"},
    };
    if (keras)
        cases.push_back({(d / "lambda.h5").string(), "",
                         "NOT IMPLEMENTED: {file}: Keras Lambda layer 'code' holds Python code, which is never run; "
                         "rewrite it with built-in layers"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model + c.options);
        std::string expected = c.said;
        if (const auto at = expected.find("{file}"); at != std::string::npos)
            expected.replace(at, 6, (d / c.model).string());
        const auto r = corvane::testing_support::run_in(
            d, "", "generate -m '" + c.model + "' --target pelmoh7 -o out" + c.options);
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_EQ(r.last_line(), expected) << r.out;
        EXPECT_FALSE(fs::exists(d / "out")) << "a failed run writes nothing";
    }
}

// Refusals told by steps that know no file (the allocators) name it once at the command's end,
// and bytes of no UTF-8 character in a damaged name are written escaped, not raw.
TEST(DamagedModelsCli, RefusalsNameTheFileAndEscapeBytesOfNoCharacter) {
    struct Case {
        const char* name;
        const char* model;
        std::vector<std::pair<std::size_t, char>> bytes;
        std::string said;  // the last line, {file} standing for the damaged file
    };
    const std::vector<Case> cases = {
        // A shape made [1, 640, 1, 1024] (mutation seed 6062, tflite_tanh_fbfield19_260).
        {"pool_too_big", "tflite/glow-ops/tanh.tflite", {{260, 0}, {262, 1}},
         "E700(UnfeasibleAllocation): {file}: The model does not fit the device: the pools placed in RAM need "
         "2,621,440 B (2.50 MiB) (activations pool \"default_pool\": 2,621,440 B (2.50 MiB)) but the device "
         "pelmoh7 has 1,048,576 B (1.00 MiB) of RAM"},
        // "Transpose" made "Tr<" and three bytes of no character (mutation seed 6064, onnx_conv_k2_run3).
        {"op_type_bytes", "onnx/onnx2c/simple_networks/conv_k2.onnx",
         {{367, '<'}, {368, '\xa2'}, {369, '\xf3'}, {370, '\xf6'}},
         "NOT IMPLEMENTED: {file}: Unsupported layer types: Tr<\\xa2\\xf3\\xf6ose, stopping."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!fs::exists(kModels / c.model)) GTEST_SKIP() << "shared models absent";
        expect_refusal(c.name, c.model, c.bytes, c.said);
    }
}

}  // namespace

}  // namespace unity_test_e2e_damaged_models
