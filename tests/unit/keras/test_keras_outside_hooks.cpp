// The Keras imports of the classes the importer itself owns: Input (InputLayer), ScaleBias
// (BatchNormalization, Rescaling), Reshape (Flatten, Reshape) and Pad (ZeroPadding1D/2D), called with
// hand-built layer records.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/input_layer.hpp"
#include "irs/objects/layers/normalization/layer_normalization.hpp"
#include "irs/objects/layers/pad/pad.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "irs/objects/layers/scale_bias/scale_bias.hpp"
#include "passes/frontend/keras/keras_model_walk.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/nd_array.hpp"

using namespace corvane;
using corvane::testing_support::message_of;
using json = nlohmann::json;

namespace {

// The record the importer hands a hook: class, name, config, weights, input shapes.
Value raw_layer(const std::string& cls, const json& config, std::vector<NdArray> weights = {},
                const json& input_shapes = json::array()) {
    ValueMap raw;
    raw.insert_or_assign("class_name", Value(cls));
    // The name is fixed, which is why the expected messages below all speak of layer 'l'.
    raw.insert_or_assign("name", Value(std::string("l")));
    raw.insert_or_assign("config", keras_json_value(config));
    ValueList arrays;
    // The weights were taken by value, so each array can be moved into its shared pointer without
    // another copy. Their order is kept, and the hooks depend on it.
    for (auto& w : weights) arrays.emplace_back(std::make_shared<NdArray>(std::move(w)));
    raw.insert_or_assign("weights", Value(std::move(arrays)));
    // A list with one shape for each input. The default is an empty list, which the tests use for
    // an input whose shape is not known.
    raw.insert_or_assign("input_shapes", keras_json_value(input_shapes));
    return Value(std::move(raw));
}

std::vector<AILayerDescription> import(const LayerClassInfo& record, const Value& raw) {
    // Only the raw record carries data; the other parts of the call are null, false or this empty
    // value. What a hook returns here therefore has to come from the record.
    static const Value none;
    return record.import_keras(KerasImportCall{nullptr, false, none, raw, none, nullptr, nullptr, none});
}

NdArray vec(std::vector<float> v) { return NdArray::from_values(v); }

}  // namespace

TEST(KerasInputLayer, ShapesWithTheBatchOfOneSample) {
    struct Case {
        json config;
        std::vector<std::int64_t> shape;
    };
    // A JSON null stands for Python's None. As the batch it becomes 1, so [None, 28, 28, 1] gives
    // {1, 28, 28, 1}. The shape is accepted under either of the two keys.
    const std::vector<Case> cases = {
        {{{"batch_input_shape", {nullptr, 28, 28, 1}}}, {1, 28, 28, 1}},
        {{{"batch_shape", {nullptr, 2}}}, {1, 2}},
        {{{"batch_shape", {3, 5}}}, {3, 5}},  // a fixed batch stays (the Input refuses it later by name)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config.dump());
        const auto d = import(Input::class_record, raw_layer("InputLayer", c.config));
        // A fatal check, since the lines below index d[0].
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].layer_type, AILayerType::INPUT);
        ASSERT_EQ(d[0].shapes.output_dl.size(), 1u);
        EXPECT_EQ(d[0].shapes.output_dl[0]->get_values(), c.shape);
    }
    // An unknown size is accepted only on axis 0. Here axis 0 and axis 2 are both null, and only
    // axis 2 is reported, counted with the batch as axis 0.
    EXPECT_EQ(message_of<NotImplementedError>([] {
                  import(Input::class_record, raw_layer("InputLayer", {{"batch_shape", {nullptr, 4, nullptr}}}));
              }),
              "Keras InputLayer 'l' has an unknown size on axis 2 ([None, 4, None]); give the input a fixed shape or its "
              "sizes with --fix-parametric-shapes");
    // A size of 0 is an error in the model itself, so the type is InvalidModelError, while the
    // unknown size above is a form that is not imported.
    EXPECT_EQ(message_of<InvalidModelError>(
                  [] { import(Input::class_record, raw_layer("InputLayer", {{"batch_shape", {nullptr, 0}}})); }),
              "Keras layer 'l' (InputLayer): 'batch_shape' holds 0, not a positive size");
    // With neither key present, the message names 'batch_input_shape' only.
    EXPECT_EQ(message_of<InvalidModelError>([] { import(Input::class_record, raw_layer("InputLayer", json::object())); }),
              "Keras layer 'l' (InputLayer): has no 'batch_input_shape'");
}

// The folded scale and bias give what the framework's formula gives:
// gamma * (x - mean) / sqrt(variance + epsilon) + beta.
TEST(KerasBatchNormalization, FoldsIntoScaleAndBiasAsTheFormulaComputes) {
    // The third variance, 1e-6, is far below the epsilon of 1e-3 used below. Its scale is -1.5 /
    // sqrt(0.001001), about -47.4; without epsilon it would be -1500, so a forgotten epsilon
    // cannot pass.
    const std::vector<float> gamma{0.5f, 2.0f, -1.5f}, beta{0.1f, -0.2f, 3.0f}, mean{1.0f, -2.0f, 0.25f},
        var{0.04f, 9.0f, 1e-6f};
    struct Case {
        bool scale, center;
        json axis;
    };
    // The cases cover each combination of scale and center, and give the axis as a list and as a
    // plain number. On an input of four axes, 3 and -1 both mean the last one.
    for (const Case& c : {Case{true, true, json::array({3})}, Case{false, true, -1}, Case{true, false, 3},
                          Case{false, false, json::array({-1})}}) {
        SCOPED_TRACE(::testing::Message() << "scale " << c.scale << " center " << c.center);
        const double eps = 1e-3;
        // The file order is gamma, beta, mean, variance. An array that is switched off is absent
        // and not filled in, so without scale the first array is beta.
        std::vector<NdArray> w;
        if (c.scale) w.push_back(vec(gamma));
        if (c.center) w.push_back(vec(beta));
        w.push_back(vec(mean));
        w.push_back(vec(var));
        const json config = {{"axis", c.axis}, {"epsilon", eps}, {"scale", c.scale}, {"center", c.center}};
        const auto d = import(ScaleBias::class_record, raw_layer("BatchNormalization", config, w, {{1, 5, 5, 3}}));
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].layer_type, AILayerType::SCALE_BIAS);
        ASSERT_EQ(d[0].params.size(), 2u);
        // Folded, the scale is gamma / sqrt(variance + epsilon) and the bias is beta - mean *
        // scale. For channel 1 with both weights that is 2 / sqrt(9.001), about 0.6666, and -0.2 +
        // 2 * 0.6666, about 1.133.
        const NdArray& s = *d[0].params[0].value.as_array();
        const NdArray& b = *d[0].params[1].value.as_array();
        for (int ch = 0; ch < 3; ++ch)
            for (double x : {-3.0, 0.0, 0.7, 12.5}) {
                // A missing gamma counts as 1 and a missing beta as 0, the values that leave the
                // formula unchanged.
                const double g = c.scale ? gamma[ch] : 1.0, be = c.center ? beta[ch] : 0.0;
                const double want = g * (x - mean[ch]) / std::sqrt(double(var[ch]) + eps) + be;
                const double got = s.get(ch) * x + b.get(ch);
                // The tolerance is absolute below 1 and relative above it. Channel 2 at x = 12.5
                // gives about -578, where 2e-6 relative allows an error of about 0.0012.
                EXPECT_NEAR(got, want, 2e-6 * std::max(1.0, std::abs(want))) << "channel " << ch << " x " << x;
            }
    }
    // Runs the import for its error alone. The input always has 3 channels, so the axis and the
    // weights are what make a case fail.
    const auto bn = [](const json& config, std::vector<NdArray> w) {
        import(ScaleBias::class_record, raw_layer("BatchNormalization", config, std::move(w), {{1, 5, 5, 3}}));
    };
    const std::vector<NdArray> four{vec(gamma), vec(beta), vec(mean), vec(var)};
    EXPECT_EQ(message_of<NotImplementedError>([&] { bn({{"axis", 1}}, four); }),
              "Keras BatchNormalization 'l' on axis 1: only the last axis is imported");
    // Four arrays, less the beta that center = false removes, leaves 3 expected.
    EXPECT_EQ(message_of<InvalidModelError>([&] { bn({{"axis", -1}, {"center", false}}, four); }),
              "Keras layer 'l' (BatchNormalization): holds 4 weight arrays, 3 expected");
    // The mean has 2 values where the others have 3; the vectors are compared with each other.
    EXPECT_EQ(message_of<InvalidModelError>([&] { bn({{"axis", -1}}, {vec(gamma), vec(beta), vec({1, 2}), vec(var)}); }),
              "Keras layer 'l' (BatchNormalization): its weight vectors differ in length");
    // Here the four vectors agree on 3 values but the input has 4 channels, so this reaches the
    // comparison with the input and not the one between the vectors.
    EXPECT_EQ(message_of<InvalidModelError>([&] {
                  import(ScaleBias::class_record,
                         raw_layer("BatchNormalization", {{"axis", -1}}, {vec(gamma), vec(beta), vec(mean), vec(var)},
                                   {{1, 5, 5, 4}}));
              }),
              "Keras layer 'l' (BatchNormalization): 3 weights for 4 input channels");
}

// Rescaling: x * scale + offset on the channel axis, one number spread over every channel or one
// per channel; lengths that fit no channel count and non-numbers refused by name.
TEST(KerasRescaling, ScalesAndOffsetsPerChannel) {
    struct Case {
        json config;
        std::vector<float> scale, offset;
    };
    // The first case spreads one scale over three channels, the second mixes a list of scales with
    // a single offset, and the third has no 'scale' at all, which counts as 1.
    for (const Case& c : {Case{{{"scale", 0.00392156862745098}, {"offset", 0.0}}, {0.00392156862745098f, 0.00392156862745098f,
                                                                                   0.00392156862745098f}, {0, 0, 0}},
                          Case{{{"scale", {0.5, -2.0, 0.25}}, {"offset", 1.5}}, {0.5f, -2.0f, 0.25f}, {1.5f, 1.5f, 1.5f}},
                          Case{{{"offset", {1, 2, 3}}}, {1, 1, 1}, {1, 2, 3}}}) {
        SCOPED_TRACE(c.config.dump());
        // A Rescaling layer has no weight arrays; its numbers come from the config.
        const auto d = import(ScaleBias::class_record, raw_layer("Rescaling", c.config, {}, {{1, 4, 5, 3}}));
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].layer_type, AILayerType::SCALE_BIAS);
        ASSERT_EQ(d[0].params.size(), 2u);
        for (int ch = 0; ch < 3; ++ch) {
            // Compared without a tolerance against float values, so a scale kept in double
            // precision would not equal 0.00392156862745098f.
            EXPECT_EQ(d[0].params[0].value.as_array()->get(ch), c.scale[ch]) << ch;
            EXPECT_EQ(d[0].params[1].value.as_array()->get(ch), c.offset[ch]) << ch;
        }
    }
    // Two values are neither one number to spread nor one for each of the 3 channels.
    EXPECT_EQ(message_of<InvalidModelError>([] {
                  import(ScaleBias::class_record, raw_layer("Rescaling", {{"scale", {1.0, 2.0}}}, {}, {{1, 4, 5, 3}}));
              }),
              "Keras layer 'l' (Rescaling): 'scale' holds 2 values for 3 channels");
    EXPECT_EQ(message_of<InvalidModelError>([] {
                  import(ScaleBias::class_record, raw_layer("Rescaling", {{"offset", "half"}}, {}, {{1, 4, 5, 3}}));
              }),
              "Keras layer 'l' (Rescaling): 'offset' is 'half', not a number");
}

// LayerNormalization: the axes as positions after the batch, gamma and beta kept in their file
// order on the normalised sizes (Keras reshapes them, listed axes in any order), ones and zeros
// without scale or center; forms not taken refused by kind and text.
TEST(KerasLayerNormalization, ReadsAxesAndWeightsAndRefusesByName) {
    // The default input has axes of 3, 5 and 4 after the batch, all different, so a mixed-up axis
    // shows in the sizes.
    const auto ln = [](const json& config, std::vector<NdArray> w, const json& in = {{1, 3, 5, 4}}) {
        return import(LayerNormalization::class_record, raw_layer("LayerNormalization", config, std::move(w), in));
    };
    std::vector<float> g(20), b(20);
    // The 20 values are all different, so any reordering of the block is caught by the element
    // checks below.
    for (int i = 0; i < 20; ++i) g[i] = 0.5f + 0.1f * float(i), b[i] = -1.0f + 0.05f * float(i);
    // Listed (w... ch) as [3, 2]: Keras' gamma has shape (4, 5) and is read as the (5, 4) block.
    const auto d = ln({{"axis", {3, -2}}, {"epsilon", 0.25}},
                      {NdArray::from_values(g).reshape({4, 5}), NdArray::from_values(b).reshape({4, 5})});
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].layer_type, AILayerType::LAYER_NORMALIZATION);
    // On four axes -2 means axis 2, and the list is sorted: [3, -2] becomes [2, 3].
    EXPECT_EQ(d[0].attributes->at("orig_axes").repr(), "[2, 3]");
    EXPECT_DOUBLE_EQ(d[0].attributes->at("epsilon").as_double(), 0.25);
    ASSERT_EQ(d[0].params.size(), 2u);
    const NdArray& gamma = *d[0].params[0].record->at("values").as_array();
    const NdArray& beta = *d[0].params[1].record->at("values").as_array();
    // The shape follows the sorted axes, 5 then 4, though the file has (4, 5). The values are not
    // transposed: element i of the block is still element i of the file.
    EXPECT_EQ(gamma.shape(), (NdShape{5, 4}));
    for (int i = 0; i < 20; ++i) {
        EXPECT_FLOAT_EQ(gamma.get(i), g[i]);
        EXPECT_FLOAT_EQ(beta.get(i), b[i]);
    }
    // With four axes, positions 2 and 3 are W and CH. With three axes, as in the case below,
    // position 1 is H.
    EXPECT_EQ(d[0].shapes.weight_dl.at("scale")->get_shape_map(), (ShapeMap{AIShapeMap::W, AIShapeMap::CH}));
    // Neither scale nor center: no weights, gamma 1 and beta 0 over the time axis.
    const auto plain = ln({{"axis", 1}, {"scale", false}, {"center", false}}, {}, {{1, 6, 4}});
    // The weights are made up from the input shape here, since the file holds none: axis 1 of [1,
    // 6, 4] gives 6 elements, and index 5 is the last of them.
    const NdArray& ones = *plain[0].params[0].record->at("values").as_array();
    const NdArray& zeros = *plain[0].params[1].record->at("values").as_array();
    EXPECT_EQ(ones.shape(), (NdShape{6}));
    EXPECT_EQ(ones.get(5), 1.0);
    EXPECT_EQ(zeros.get(5), 0.0);
    EXPECT_EQ(plain[0].shapes.weight_dl.at("bias")->get_shape_map(), (ShapeMap{AIShapeMap::H}));

    // Four values fit the last axis of the default input, so the cases on axis -1 fail for the
    // reason in their message and not for a wrong length.
    const NdArray g4 = vec({1, 1, 1, 1}), b4 = vec({0, 0, 0, 0});
    EXPECT_EQ(message_of<NotImplementedError>([&] { ln({{"axis", {0, 3}}}, {g4, b4}); }),
              "Keras layer 'l' (LayerNormalization): it normalises along the batch axis (axis [0, 3]); only axes "
              "after the batch are imported");
    EXPECT_EQ(message_of<NotImplementedError>([&] { ln({{"axis", -1}, {"rms_scaling", true}}, {g4, b4}); }),
              "Keras layer 'l' (LayerNormalization): rms_scaling (only the mean-and-variance form is imported)");
    // An input of four axes has the indexes 0 to 3, so 4 is the first one past the end.
    EXPECT_EQ(message_of<InvalidModelError>([&] { ln({{"axis", 4}}, {g4, b4}); }),
              "Keras layer 'l' (LayerNormalization): axis 4 is out of range for its input of 4 axes");
    // 3 and -1 differ as written but are the same axis of four, so repeats are found after
    // negative axes are resolved. The message quotes the axis as the config wrote it.
    EXPECT_EQ(message_of<InvalidModelError>([&] { ln({{"axis", {3, -1}}}, {g4, b4}); }),
              "Keras layer 'l' (LayerNormalization): axis -1 is listed twice");
    EXPECT_EQ(message_of<InvalidModelError>([&] { ln({{"axis", -1}, {"center", false}}, {g4, b4}); }),
              "Keras layer 'l' (LayerNormalization): holds 2 weight arrays, 1 expected");
    // Axes 2 and 3 hold 5 * 4 = 20 elements, against the 4 values of gamma.
    EXPECT_EQ(message_of<InvalidModelError>([&] { ln({{"axis", {2, 3}}}, {g4, b4}); }),
              "Keras layer 'l' (LayerNormalization): its gamma holds 4 values for the 20 elements of the "
              "normalised axes 5x4");
    EXPECT_EQ(message_of<InvalidModelError>([&] { ln({{"axis", "last"}}, {g4, b4}); }),
              "Keras layer 'l' (LayerNormalization): axis 'last' is no integer or list of integers");
    // The explicit empty list replaces the default input of the helper.
    EXPECT_EQ(message_of<InvalidModelError>([&] { ln({{"axis", -1}}, {g4, b4}, json::array()); }),
              "Keras layer 'l' (LayerNormalization): its input shape is not known");
}

TEST(KerasReshape, FlattenAndReshapeKeepTheBatch) {
    struct Case {
        const char* cls;
        json config;
        json input;
        std::vector<std::int64_t> shape;
    };
    // Flatten multiplies the axes after the batch: 7 * 7 * 4 = 196. A target_shape does not
    // include the batch, which is put in front, and -1 is worked out from the rest: 8 / 4 = 2
    // gives {1, 2, 4}.
    const std::vector<Case> cases = {
        {"Flatten", json::object(), {1, 7, 7, 4}, {1, 196}},
        {"Flatten", json::object(), {1, 10}, {1, 10}},
        {"Reshape", {{"target_shape", {-1, 4}}}, {1, 8}, {1, 2, 4}},
        {"Reshape", {{"target_shape", {2, 2, 2}}}, {1, 2, 4}, {1, 2, 2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " " + c.config.dump());
        // json::array states that this is a list holding one shape. A bare {c.input} may be read
        // as a copy of the shape itself.
        const auto d = import(Reshape::class_record, raw_layer(c.cls, c.config, {}, json::array({c.input})));
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].layer_type, AILayerType::RESHAPE);
        ValueList shape;
        for (auto v : c.shape) shape.emplace_back(v);
        // The attribute and the output shape are both checked, and both include the batch.
        EXPECT_EQ(d[0].attributes->at("shape"), Value(shape));
        EXPECT_EQ(d[0].shapes.output_dl.at(0)->get_values(), c.shape);
    }
    // Flatten needs the sizes of its input to multiply them, so an empty shape list is refused.
    EXPECT_EQ(message_of<InvalidModelError>([] { import(Reshape::class_record, raw_layer("Flatten", json::object())); }),
              "Keras layer 'l' (Flatten): the shape of its input is not known");
    // 3 * 3 = 9 elements cannot be made from 8. Only the start of the message, which names the
    // layer, is fixed here.
    const std::string bad = message_of<InvalidModelError>(
        [] { import(Reshape::class_record, raw_layer("Reshape", {{"target_shape", {3, 3}}}, {}, {{1, 8}})); });
    EXPECT_EQ(bad.rfind("Keras layer 'l' (Reshape)", 0), 0u) << bad;
}

TEST(KerasZeroPadding, PadsTheSpatialAxesWithZeros) {
    // The pads are keyed by the text form of the axis, so the expected maps take their keys from
    // the same function.
    const std::string h = axis_value(AIShapeMap::H).as_string(), w = axis_value(AIShapeMap::W).as_string();
    struct Case {
        const char* cls;
        json padding;
        json input;
        ValueMap pads;
    };
    // The padding before and after one axis, in that order.
    auto two = [](std::int64_t a, std::int64_t b) { return Value::list({Value(a), Value(b)}); };
    // A pair means different things by class: for ZeroPadding2D {2, 0} is height and width, each
    // on both sides, but for ZeroPadding1D {0, 3} is before and after. An axis with no padding on
    // either side gets no entry, while {0, 3} keeps its zero.
    const std::vector<Case> cases = {
        {"ZeroPadding2D", 1, {1, 4, 4, 3}, {{h, two(1, 1)}, {w, two(1, 1)}}},
        {"ZeroPadding2D", {2, 0}, {1, 4, 4, 3}, {{h, two(2, 2)}}},  // (height, width), each on both sides
        {"ZeroPadding2D", {{1, 2}, {3, 4}}, {1, 4, 4, 3}, {{h, two(1, 2)}, {w, two(3, 4)}}},
        {"ZeroPadding1D", 2, {1, 6, 3}, {{h, two(2, 2)}}},
        {"ZeroPadding1D", {0, 3}, {1, 6, 3}, {{h, two(0, 3)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cls) + " " + c.padding.dump());
        const auto d = import(Pad::class_record, raw_layer(c.cls, {{"padding", c.padding}}, {}, json::array({c.input})));
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].layer_type, AILayerType::PAD);
        // The whole map is compared, so an extra entry for an axis without padding would fail.
        EXPECT_EQ(d[0].attributes->at("pads"), Value(c.pads));
        EXPECT_EQ(d[0].attributes->at("mode").as_string(), "constant");
        EXPECT_EQ(d[0].attributes->at("constant_value").as_double(), 0.0);
    }
    EXPECT_EQ(message_of<InvalidModelError>(
                  [] { import(Pad::class_record, raw_layer("ZeroPadding2D", {{"padding", -1}}, {}, {{1, 4, 4, 3}})); }),
              "Keras layer 'l' (ZeroPadding2D): 'padding' holds -1, not a count");
    // ZeroPadding1D takes batch, steps and channels; an input of four axes is refused and not
    // padded on one of them.
    EXPECT_EQ(message_of<InvalidModelError>(
                  [] { import(Pad::class_record, raw_layer("ZeroPadding1D", {{"padding", 1}}, {}, {{1, 4, 4, 3}})); }),
              "Keras layer 'l' (ZeroPadding1D): its input has 4 axes, not 3");
}
