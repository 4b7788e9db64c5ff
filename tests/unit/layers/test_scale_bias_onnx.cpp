// The ONNX import of BatchNormalization: the scale and bias the statistics give against the
// operator's own formula in numpy, and the forms it refuses naming the node.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/scale_bias/scale_bias.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/onnx_node_record.hpp"
#include "unit/support/python_script.hpp"
#include "utilities/nd_array.hpp"

namespace unity_test_scale_bias_onnx {

using namespace corvane;
using testing_support::message_of;
using testing_support::OnnxNodeRecord;

namespace {

// A node without attributes, which the import takes as the inference form. The input order x,
// scale, B, mean, var is the order in which the shapes and values are passed below.
OnnxNodeRecord batch_norm() {
    OnnxNodeRecord n;
    n.opset = 15;
    n.inputs = {"x", "scale", "B", "mean", "var"};
    return n;
}

// Calls the layer's own import function directly, without a model around it. The node name "bn" is
// the one the expected messages quote.
std::vector<AILayerDescription> import(const OnnxNodeRecord& n) {
    return ScaleBias::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "bn", "BatchNormalization", n.value()});
}

NdArrayPtr f32(const std::vector<float>& v) { return std::make_shared<NdArray>(NdArray::from_values<float>(v)); }

// Names the axes in ONNX order, with the channels second; the count of statistics is checked
// against CH.
AIShapePtr nchw(const ShapeValues& v) {
    return std::make_shared<AIShape>(v, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W});
}

}  // namespace

TEST(ScaleBiasOnnx, StatisticsBecomeTheScaleAndBiasOfTheOperatorsFormula) {
    // y = (x - mean) / sqrt(var + epsilon) * scale + B for x = 0.75 on three channels.
    const auto ref = testing_support::python_script("batchnorm_onnx", R"(
import numpy as np
x = np.float32(0.75)
scale = np.array([0.5, -2.0, 1.25], np.float32); B = np.array([0.1, 0.0, -3.0], np.float32)
mean = np.array([1.0, -0.5, 2.0], np.float32); var = np.array([0.25, 4.0, 1e-4], np.float32)
eps = np.float32(1e-3)
print(" ".join(repr(float(v)) for v in (x - mean) / np.sqrt(var + eps) * scale + B))
)");
    if (!ref || ref->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    OnnxNodeRecord n = batch_norm();
    // The epsilon must equal the script's eps. It matters most on the last channel, where var is
    // 1e-4: sqrt(0.0011) is about 0.033, against 0.01 without it. Momentum plays no part in the
    // inference formula.
    n.with("epsilon", Value(1e-3)).with("momentum", Value(0.9));
    auto records = import(n);
    ASSERT_EQ(records.size(), 1u);
    records[0].original_layer_type = "BatchNormalization";
    auto l = std::dynamic_pointer_cast<ScaleBias>(AILayerFactory::standard().create_layer(records[0]));
    ASSERT_NE(l, nullptr);
    // The data input alone has a shape here; the four statistics are described by their values.
    const ShapeList shapes{nchw({1, 3, 2, 2}), nullptr, nullptr, nullptr, nullptr};
    // The formula is folded into one scale and one bias per channel: s = scale / sqrt(var +
    // epsilon) and b = B - mean * s. On the first channel s is 0.5 / sqrt(0.251), about 0.998, and
    // b about -0.898, so x = 0.75 gives about -0.1495. This has to come before compute_shapes,
    // which stops while the statistics are still open.
    l->absorb_constant_inputs(shapes, AILayer::ValueArrays{nullptr, f32({0.5f, -2.0f, 1.25f}), f32({0.1f, 0.0f, -3.0f}),
                                                           f32({1.0f, -0.5f, 2.0f}), f32({0.25f, 4.0f, 1e-4f})});
    EXPECT_EQ(l->compute_shapes(nullptr, shapes, std::nullopt).output_shapes.at(0)->get_values(), (ShapeValues{1, 3, 2, 2}));
    EXPECT_EQ(l->axis(), AIShapeMap::CH);
    const auto s = l->get_params().at(0)->at("values").as_array()->to_doubles();
    const auto b = l->get_params().at(1)->at("values").as_array()->to_doubles();
    std::istringstream want(ref->out);
    for (std::size_t c = 0; c < 3; ++c) {
        double y = 0;
        want >> y;
        // The tolerance is absolute for results up to 1 and relative above: the last channel is
        // near -50.1, which allows about 5e-5.
        EXPECT_NEAR(s[c] * 0.75 + b[c], y, 1e-6 * std::max(1.0, std::abs(y))) << "channel " << c;
    }
    // Once absorbed, the statistics are no longer needed as inputs, so input 1 may go; the data at
    // input 0 must stay.
    EXPECT_TRUE(l->input_can_be_removed({1}));
    EXPECT_FALSE(l->input_can_be_removed({0}));
}

TEST(ScaleBiasOnnx, TrainingFormsAndStatisticsThatDoNotFitAreRefused) {
    OnnxNodeRecord training = batch_norm();
    // This form is refused by the import itself, before a layer exists.
    training.with("training_mode", Value(std::int64_t{1}));
    EXPECT_EQ(message_of<NotImplementedError>([&] { import(training); }),
              "BatchNormalization node bn: training_mode 1 (the training form updates its statistics); only the "
              "inference form is imported");
    OnnxNodeRecord spatial = batch_norm();
    // The spatial attribute belongs to the older operator sets, so the record is moved back to 7.
    spatial.opset = 7;
    spatial.with("spatial", Value(std::int64_t{0}));
    EXPECT_EQ(message_of<NotImplementedError>([&] { import(spatial); }),
              "BatchNormalization node bn: spatial 0 (statistics per element); only per-channel statistics are imported");

    // Makes a fresh layer for each case, so a refused absorption leaves nothing behind for the
    // next one.
    auto make = [] {
        auto records = import(batch_norm());
        return AILayerFactory::standard().create_layer(records.at(0));
    };
    const ShapeList shapes{nchw({1, 3, 2, 2}), nullptr, nullptr, nullptr, nullptr};
    // Three of the statistics hold 3 values and var holds 2, so the message names var.
    auto short_var = make();
    EXPECT_EQ(message_of<InvalidModelError>([&] {
                  short_var->absorb_constant_inputs(shapes, AILayer::ValueArrays{nullptr, f32({1, 1, 1}), f32({0, 0, 0}),
                                                                                 f32({0, 0, 0}), f32({1, 1})});
              }),
              "BatchNormalization bn: var holds 2 values of shape (2,), 3 expected (one per channel)");
    // The four statistics agree on 2 values, so none is the odd one out; the clash is with the
    // input's 3 channels, and the message shows its whole shape.
    auto other_channels = make();
    EXPECT_EQ(message_of<InvalidModelError>([&] {
                  other_channels->absorb_constant_inputs(shapes, AILayer::ValueArrays{nullptr, f32({1, 1}), f32({0, 0}),
                                                                                      f32({0, 0}), f32({1, 1})});
              }),
              "BatchNormalization bn: 2 statistics for the 3 channels of its input (BATCH: 1, CH: 3, H: 2, W: 2)");
    // Statistics that are graph inputs: nothing is absorbed, the shapes stop by name.
    auto open = make();
    EXPECT_EQ(message_of<NotImplementedError>([&] { open->compute_shapes(nullptr, shapes, std::nullopt); }),
              "BatchNormalization bn: its scale, B, mean and var are not constant");
}

}  // namespace unity_test_scale_bias_onnx
