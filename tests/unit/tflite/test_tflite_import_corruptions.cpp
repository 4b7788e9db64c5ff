// Real shared models, corrupted, through the whole importer pass with the standard layer
// classes: each corruption ends in one clear error naming what is wrong, never a crash, a hang
// or a foreign exception. (The reader's own checks have their tests in test_tflite_model.cpp;
// here the walk and the classes' import hooks see what passed the reader.)
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "passes/frontend/tflite_importer.hpp"
#include "unit/support/pass_test_support.hpp"
#include "unit/support/tflite_fixture.hpp"

namespace unity_test_tflite_import_corruptions {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace corvane;
using corvane::testing_support::PassRun;

namespace {

const fs::path kCorruptionModels = CORVANE_SHARED_MODELS;

// What one import ends in: "ok", or the error's kind and message.
struct Outcome {
    std::string kind;
    std::string message;
};

Outcome import_bytes(std::vector<std::uint8_t> bytes, bool tf_formats = true) {
    try {
        const auto model = TfliteModel::from_bytes(std::move(bytes), "m.tflite");
        PassRun run;
        run.context().set_option("env._USE_TF_FORMATS", tf_formats);
        run.context().net_type = "tflite";
        run.context().input_files = {"m.tflite"};
        TFLiteImporter pass;
        pass.initialize(run.ir);
        auto net = std::make_shared<AINetwork>("n");
        auto graph = net->add_graph(&run.context(), "g", true);
        pass.parse_model(*model, *graph);
        return {"ok", ""};
    } catch (const Exception& e) {
        return {e.kind(), e.message()};
    }
}

ordered_json model_json(const std::string& rel) {
    return ordered_json::parse(testing_support::tflite_to_json(kCorruptionModels / rel));
}

std::vector<std::uint8_t> bytes_of(const ordered_json& m) { return testing_support::tflite_from_json(m.dump()); }

ordered_json& sub(ordered_json& m) { return m["subgraphs"][0]; }

// The index of the first operator input that is a constant (a tensor with buffer data).
int first_constant_input(ordered_json& m, int op) {
    for (const auto& t : sub(m)["operators"][op]["inputs"]) {
        const int i = t.get<int>();
        if (i < 0) continue;
        const int b = sub(m)["tensors"][i]["buffer"].get<int>();
        if (b > 0 && !m["buffers"][b]["data"].empty()) return i;
    }
    throw std::runtime_error("operator has no constant input");
}

}  // namespace

TEST(TfliteImportCorruptions, EachCorruptionOfARealModelIsOneClearError) {
    struct Case {
        const char* what;
        const char* model;
        std::function<void(ordered_json&)> corrupt;
        const char* kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"operator input beyond the tensors", "tflite/glow-ops/conv2d_valid.tflite",
         [](ordered_json& m) { sub(m)["operators"][0]["inputs"][0] = 999; }, "InvalidModelError",
         "Operator 0 input 0: tensor index 999 is out of range (4 tensors)"},
        {"weights bigger than their buffer", "tflite/glow-ops/conv2d_valid.tflite",
         [](ordered_json& m) {
             auto& t = sub(m)["tensors"][first_constant_input(m, 0)];
             t["shape"][0] = t["shape"][0].get<int>() * 4;
         },
         "InvalidModelError",
         "Constant tensor 'conv2d/kernel' of shape (8, 2, 3, 3) and type float32 needs more than the 144 bytes its buffer holds"},
        {"weights omitted", "tflite/glow-ops/conv2d_valid.tflite",
         [](ordered_json& m) { sub(m)["operators"][0]["inputs"][1] = -1; }, "InvalidModelError",
         "Operator 0 (CONV_2D) omits its input 1, which CONV_2D requires"},
        // Fewer inputs than TFLite's kernels require: refused before any layer class reads them.
        {"an addition of one operand", "tflite/glow-ops/add.tflite",
         [](ordered_json& m) { sub(m)["operators"][0]["inputs"].erase(1); }, "InvalidModelError",
         "Operator 0 (ADD) has 1 input, but ADD takes 2 inputs"},
        {"a product without its weights", "tflite/tflite-micro/hello_world_int8.tflite",
         [](ordered_json& m) {
             auto& inputs = sub(m)["operators"][0]["inputs"];
             inputs = ordered_json::array({inputs[0]});
         },
         "InvalidModelError", "Operator 0 (FULLY_CONNECTED) has 1 input, but FULLY_CONNECTED takes 2 to 3 inputs"},
        {"weights of another rank", "tflite/glow-ops/conv2d_valid.tflite",
         [](ordered_json& m) {
             auto& t = sub(m)["tensors"][first_constant_input(m, 0)];
             std::int64_t n = 1;
             for (const auto& d : t["shape"]) n *= d.get<std::int64_t>();
             t["shape"] = {n};
         },
         "InvalidModelError",
         "The filter of the convolution conv2d/BiasAdd is not a 4-dimensional tensor"},
        {"an operator reading its own output", "tflite/glow-ops/conv2d_valid.tflite",
         [](ordered_json& m) { sub(m)["operators"][0]["inputs"][0] = sub(m)["operators"][0]["outputs"][0]; },
         "InvalidModelError",
         "Operator 0 (CONV_2D) reads its own output 'conv2d/BiasAdd'"},
        // A damaged output count or input buffer index: the memory planner met them as a fault of
        // its own ("INTERNAL ERROR: Not possible to overlay buffers with multiple I/O").
        {"a convolution of two outputs", "tflite/glow-ops/conv2d_valid.tflite",
         [](ordered_json& m) { sub(m)["operators"][0]["outputs"].push_back(first_constant_input(m, 0)); },
         "InvalidModelError", "Operator 0 (CONV_2D) has 2 outputs, but CONV_2D gives 1"},
        {"a model input holding the largest constant's buffer", "tflite/tinymaix/cifar10_f.tflite",
         [](ordered_json& m) {
             std::size_t best = 0, most = 0;
             for (std::size_t b = 0; b < m["buffers"].size(); ++b)
                 if (m["buffers"][b].contains("data") && m["buffers"][b]["data"].size() > most)
                     best = b, most = m["buffers"][b]["data"].size();
             sub(m)["tensors"][sub(m)["inputs"][0].get<int>()]["buffer"] = best;
         },
         "InvalidModelError", "The model input 'ftr0_input' holds 204800 bytes of constant data"},
        {"an operator without outputs", "tflite/tflite-micro/hello_world_int8.tflite",
         [](ordered_json& m) { sub(m)["operators"][1]["outputs"] = ordered_json::array(); }, "InvalidModelError",
         "Operator 1 (FULLY_CONNECTED) has no output"},
        {"two operators writing one tensor", "tflite/tflite-micro/hello_world_int8.tflite",
         [](ordered_json& m) { sub(m)["operators"][1]["outputs"][0] = sub(m)["operators"][0]["outputs"][0]; },
         "InvalidModelError",
         "Operator 1 (FULLY_CONNECTED) writes 'sequential/dense/MatMul;sequential/dense/Relu;sequential/dense/BiasAdd', which operator 0 already writes"},
        // Without options the schema's defaults apply; a convolution's default strides are 0.
        {"options left out", "tflite/glow-ops/conv2d_valid.tflite",
         [](ordered_json& m) {
             sub(m)["operators"][0]["builtin_options_type"] = "NONE";
             sub(m)["operators"][0].erase("builtin_options");
         },
         "InvalidModelError",
         "Stride 0 is not supported: strides must be at least 1"},
        {"an operator code no build knows", "tflite/glow-ops/conv2d_valid.tflite",
         [](ordered_json& m) {
             m["operator_codes"][0]["builtin_code"] = 250;
             m["operator_codes"][0]["deprecated_builtin_code"] = 127;
         },
         "InvalidModelError",
         "Operator 0: Unknown TFLite builtin operator code 250"},
        {"an input of more axes than the representation names", "tflite/glow-ops/add.tflite",
         [](ordered_json& m) {
             auto& t = sub(m)["tensors"][sub(m)["inputs"][0].get<int>()];
             t["shape"] = {1, 1, 1, 1, 1, 1, 1, 1};
         },
         "InvalidModelError", "Tensor 'input1': no standard axis sequence for 8 axes"},
        {"per-channel scales of another count", "tflite/tinymaix/mnist_dw_q.tflite",
         [](ordered_json& m) {
             auto& q = sub(m)["tensors"][first_constant_input(m, 0)]["quantization"];
             q["scale"].push_back(1.0);
             q["zero_point"].push_back(0);
         },
         "InvalidModelError",
         "Tensor 'sequential/ftr0a/Conv2D' has 5 quantisation scales for 4 channels along dimension 0"},
        {"a reshape to another element count", "tflite/glow-ops/reshape.tflite",
         [](ordered_json& m) {
             const int b = sub(m)["tensors"][first_constant_input(m, 0)]["buffer"].get<int>();
             m["buffers"][b]["data"][0] = m["buffers"][b]["data"][0].get<int>() + 1;
         },
         "InvalidModelError",
         "Operator 0 (RESHAPE): 6 elements cannot take the target shape [2, 6]"},
        // TFLite Micro writes a reshape by its stored output shape, and refuses one of no elements.
        {"a reshape whose stored output holds no elements", "tflite/glow-ops/reshape.tflite",
         [](ordered_json& m) { sub(m)["tensors"][sub(m)["operators"][0]["outputs"][0].get<int>()]["shape"] = {0}; },
         "InvalidModelError",
         "Operator 0 (RESHAPE): its output 'Reshape' of shape (0,) holds none of the 6 input elements"},
        // Without a shape operand TFLite reads new_shape and TFLite Micro the stored output: both
        // refuse where neither holds the input's elements.
        {"a reshape whose new_shape and stored output disagree, both of other elements", "tflite/glow-ops/reshape.tflite",
         [](ordered_json& m) {
             auto& op = sub(m)["operators"][0];
             const ordered_json data = op["inputs"][0];
             op["inputs"] = ordered_json::array({data});
             op["builtin_options"]["new_shape"] = {3, 3};
             sub(m)["tensors"][op["outputs"][0].get<int>()]["shape"] = {4, 2};
         },
         "InvalidModelError",
         "Operator 0 (RESHAPE): its new_shape (3, 3) and its output 'Reshape' of shape (4, 2) disagree, and neither "
         "holds the 6 input elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " (" + c.model + ")");
        if (!fs::exists(kCorruptionModels / c.model)) GTEST_SKIP() << "shared models absent";
        ordered_json m = model_json(c.model);
        c.corrupt(m);
        const Outcome o = import_bytes(bytes_of(m));
        EXPECT_EQ(o.kind, c.kind) << o.message;
        EXPECT_EQ(o.message, c.message);
    }
}

// A window or a permutation no kernel can take is refused at import, naming the layer and the
// value (it used to pass and fail in the C generation, or in the memory planning).
TEST(TfliteImportCorruptions, WindowGeometryAndPermutationsOutOfRange) {
    struct Case {
        const char* what;
        const char* model;
        std::function<void(ordered_json&)> corrupt;
        std::string message;
    };
    auto options = [](const char* key, std::int64_t v) {
        return [key, v](ordered_json& m) { sub(m)["operators"][0]["builtin_options"][key] = v; };
    };
    // The permutation is a constant int32 tensor: entry 1 rewritten in its little-endian bytes.
    auto perm_entry = [](std::int32_t v) {
        return [v](ordered_json& m) {
            const int b = sub(m)["tensors"][first_constant_input(m, 0)]["buffer"].get<int>();
            for (int k = 0; k < 4; ++k) m["buffers"][b]["data"][4 + k] = (static_cast<std::uint32_t>(v) >> (8 * k)) & 0xff;
        };
    };
    const std::vector<Case> cases = {
        {"a stride beyond 16 bits", "tflite/glow-ops/conv2d_valid.tflite", options("stride_w", 93936),
         "Layer 'conv2d/BiasAdd': stride 93936 is out of range (1..65535)"},
        {"a dilation of 0", "tflite/glow-ops/conv2d_valid.tflite", options("dilation_h_factor", 0),
         "Layer 'conv2d/BiasAdd': dilation 0 is out of range (1..65535)"},
        {"a negative depthwise dilation", "tflite/glow-ops/depthwise_conv2d_c2_m1.tflite",
         options("dilation_w_factor", -3), "Layer 'depthwise_conv2d/BiasAdd': dilation -3 is out of range (1..65535)"},
        {"a pool window of width 0", "tflite/glow-ops/maxpool2d_valid.tflite", options("filter_width", 0),
         "Layer 'max_pooling2d/MaxPool': kernel size 0 is out of range (1..65535)"},
        {"a pool stride beyond 16 bits", "tflite/glow-ops/avgpool2d_valid.tflite", options("stride_h", 70000),
         "Layer 'average_pooling2d/AvgPool': stride 70000 is out of range (1..65535)"},
        {"a permutation entry of -1", "tflite/glow-ops/transpose.tflite", perm_entry(-1),
         "Layer 'permute/transpose': perm 0,-1,1 is not a permutation of 0..2"},
        {"a permutation repeating an axis", "tflite/glow-ops/transpose.tflite", perm_entry(0),
         "Layer 'permute/transpose': perm 0,0,1 is not a permutation of 0..2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " (" + c.model + ")");
        if (!fs::exists(kCorruptionModels / c.model)) GTEST_SKIP() << "shared models absent";
        ordered_json m = model_json(c.model);
        c.corrupt(m);
        const Outcome o = import_bytes(bytes_of(m));
        EXPECT_EQ(o.kind, "InvalidModelError") << o.message;
        EXPECT_EQ(o.message, c.message);
    }
}

// What the mutation survey found reaching the layers as a fault of the tool ("negative MACC
// count", "batch larger than 1", formats of a NaN scale that differ from themselves): a graph
// input of a negative size and a quantisation scale that is no number are refused by name.
TEST(TfliteImportCorruptions, NegativeInputSizesAndScalesOfNoNumberAreInvalid) {
    struct Case {
        const char* what;
        const char* model;
        std::function<void(ordered_json&)> corrupt;
        std::string message;
    };
    auto input_shape = [](std::vector<std::int64_t> shape) {
        return [shape](ordered_json& m) { sub(m)["tensors"][sub(m)["inputs"][0].get<int>()]["shape"] = shape; };
    };
    // NaN and infinity are no JSON numbers: a marker value, written as flatc's literal.
    auto output_scale = [](ordered_json& m) {
        sub(m)["tensors"][sub(m)["outputs"][0].get<int>()]["quantization"]["scale"][0] = 1234.5;
    };
    const std::vector<Case> cases = {
        {"a batch of -1", "tflite/glow-ops/maxpool2d_same.tflite", input_shape({-1, 5, 5, 2}),
         "Tensor 'input' has the shape (-1, 5, 5, 2) with a negative dimension"},
        {"the smallest int32 size", "tflite/glow-ops/maxpool2d_same.tflite", input_shape({1, 5, 5, -2147483648LL}),
         "Tensor 'input' has the shape (1, 5, 5, -2147483648) with a negative dimension"},
        {"a scale of NaN", "tflite/tflite-micro/hello_world_int8.tflite", output_scale,
         "Tensor 'StatefulPartitionedCall:0' has the quantisation scale nan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " (" + c.model + ")");
        if (!fs::exists(kCorruptionModels / c.model)) GTEST_SKIP() << "shared models absent";
        ordered_json m = model_json(c.model);
        c.corrupt(m);
        std::string text = m.dump();
        if (const auto at = text.find("1234.5"); at != std::string::npos) text.replace(at, 6, "nan");
        const Outcome o = import_bytes(testing_support::tflite_from_json(text));
        EXPECT_EQ(o.kind, "InvalidModelError") << o.message;
        EXPECT_EQ(o.message, c.message);
    }
}

// TFLite's integer convolution kernels add an int32 bias as stored, never reading its zero point
// (its interpreter runs such a model): the import reads it the same way, as 0, rather than carry
// a value that failed the C generation.
TEST(TfliteImportCorruptions, AConvolutionBiasZeroPointIsReadAsTheKernelsReadIt) {
    const char* model = "tflite/tinymaix/mnist_dw_q.tflite";
    if (!fs::exists(kCorruptionModels / model)) GTEST_SKIP() << "shared models absent";
    ordered_json m = model_json(model);
    int changed = 0;
    for (auto& op : sub(m)["operators"]) {
        const auto& code = m["operator_codes"][op.value("opcode_index", 0)];
        if (code.value("builtin_code", "").find("CONV_2D") == std::string::npos) continue;
        if (op["inputs"].size() < 3 || op["inputs"][2].get<int>() < 0) continue;
        auto& t = sub(m)["tensors"][op["inputs"][2].get<int>()];
        if (t.value("type", "") != "INT32" || !t.contains("quantization")) continue;
        for (auto& z : t["quantization"]["zero_point"]) z = 67108864;
        ++changed;
    }
    ASSERT_GT(changed, 1);
    const auto parsed = TfliteModel::from_bytes(bytes_of(m), "m.tflite");
    PassRun run;
    run.context().set_option("env._USE_TF_FORMATS", true);
    run.context().net_type = "tflite";
    run.context().input_files = {"m.tflite"};
    TFLiteImporter pass;
    pass.initialize(run.ir);
    auto net = std::make_shared<AINetwork>("n");
    auto graph = net->add_graph(&run.context(), "g", true);
    pass.parse_model(*parsed, *graph);
    int biases = 0;
    for (const auto& layer : graph->get_layers()) {
        if (!layer->has_format("bias") || !layer->get_format("bias")->get_zero()) continue;
        ++biases;
        for (std::int64_t z : layer->get_format("bias")->get_zero_ints()) EXPECT_EQ(z, 0) << layer->get_name();
    }
    EXPECT_EQ(biases, changed);
}

// Byte flips of real models through the whole import: a clear error of the tool or a complete
// import, never a crash. CORVANE_FLIP_ROUNDS=N runs N times as many (the sanitizer build).
TEST(TfliteImportCorruptions, ByteFlipsThroughTheWholeImportNeverCrash) {
    const char* rounds_text = std::getenv("CORVANE_FLIP_ROUNDS");
    const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 1;
    const std::vector<std::pair<const char*, int>> files = {
        {"tflite/glow-ops/conv2d_valid.tflite", 300},
        {"tflite/tflite-micro/hello_world_int8.tflite", 300},
        {"tflite/tinymaix/mnist_dw_q.tflite", 200},
        {"tflite/glow-ops/reshape.tflite", 200},
    };
    std::mt19937 rng(1219);
    for (auto [file, count] : files) {
        SCOPED_TRACE(file);
        const auto original = testing_support::read_bytes(kCorruptionModels / file);
        if (original.empty()) GTEST_SKIP() << "shared models absent";
        ASSERT_EQ(import_bytes(original).kind, "ok");
        std::map<std::string, int> kinds;
        std::map<std::string, std::string> first_message;
        for (int i = 0; i < count * rounds; ++i) {
            auto bytes = original;
            for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k)
                bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            const Outcome o = import_bytes(std::move(bytes), rng() % 2 == 0);
            ++kinds[o.kind];
            first_message.emplace(o.kind, o.message);
            if (o.message.ends_with("does not contain a valid tflite model")) {
                EXPECT_EQ(o.kind, "InvalidModelError");
                EXPECT_EQ(o.message, "m.tflite does not contain a valid tflite model");
            }
        }
        for (const auto& [kind, n] : kinds)
            EXPECT_TRUE(kind == "ok" || kind == "ValueError" || kind == "InvalidModelError" ||
                        kind == "NotImplementedError")
                << kind << " x" << n << ": " << first_message[kind];
    }
}

}  // namespace unity_test_tflite_import_corruptions
