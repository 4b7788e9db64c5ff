// The Keras import hooks of the layer classes, called as the importer calls them, with layer
// records written by hand as the Keras files hold them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/concat/concat.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/dense/dense.hpp"
#include "irs/objects/layers/eltwise/eltwise.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "irs/objects/layers/pool/pool.hpp"
#include "irs/objects/layers/slice/slice.hpp"
#include "irs/objects/layers/transpose/transpose.hpp"
#include "irs/objects/ir_export.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/nd_array.hpp"

namespace unity_test_keras_hooks {

using namespace corvane;
using corvane::testing_support::message_of;

namespace {

// The configurations are written as JSON text; the importer reads them as Values.
Value from_json(const nlohmann::ordered_json& j) { return value_from_json(j); }

// Distinct values, so that a reordered or reshaped array shows.
NdArrayPtr ramp(NdShape shape) {
    // Element i holds i * 0.5 - 3, which a float stores exactly. A {3, 4} shape gives twelve
    // values from -3.0 to 2.5, so a later comparison of contents needs no tolerance.
    const auto n = shape_size(shape);
    std::vector<float> v(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(i) * 0.5f - 3.0f;
    return std::make_shared<NdArray>(NdArray::from_values(v, shape));
}

// A layer record as the importer gives it: the activation is the config's one.
Value raw(const std::string& cls, const std::string& name, const std::string& config,
          std::vector<NdArrayPtr> weights = {}, std::vector<std::vector<std::int64_t>> in_shapes = {}) {
    // The keys set here are what the hooks can read from a layer. Weights keep the caller's order,
    // with the kernel before the bias, and each input shape includes the batch axis in front.
    ValueMap m;
    m.insert_or_assign("class_name", Value(cls));
    m.insert_or_assign("name", Value(name));
    Value cfg = from_json(nlohmann::ordered_json::parse(config));
    ValueList w;
    for (auto& a : weights) w.push_back(Value(a));
    ValueList shapes;
    for (auto& s : in_shapes) shapes.push_back(Value(s));
    // The activation has to be taken out before the next statement moves cfg away. A config
    // without the key leaves a default Value, so a test can leave the activation out altogether.
    const Value act = cfg.as_map().contains("activation") ? cfg.as_map().at("activation") : Value();
    m.insert_or_assign("config", std::move(cfg));
    m.insert_or_assign("weights", Value(std::move(w)));
    m.insert_or_assign("weight_names", Value(ValueList{}));
    m.insert_or_assign("input_shapes", Value(std::move(shapes)));
    m.insert_or_assign("activation", act);
    return Value(std::move(m));
}

// Calls the class's import hook directly and returns its records in order. Most tests look at the
// layer alone, so the model defaults to an empty Value and the inputs to an empty list; keras_3
// comes last, so a test that sets it must spell out the two before it.
std::vector<AILayerDescription> run(const LayerClassInfo& cls, const Value& layer, const Value& model = Value(),
                                    const Value& inputs = Value(ValueList{}), bool keras_3 = false) {
    // The fields are filled by position, so this line must follow the member order of
    // KerasImportCall. The null pointers mean that a hook under test has to manage without what
    // they would point to.
    const KerasImportCall call{nullptr, keras_3, model, layer, inputs, nullptr, nullptr, Value()};
    return cls.import_keras(call);
}

// An absent attribute comes back as a marker string instead of an exception, so a comparison fails
// with a readable value. It also lets a test tell an absent attribute from one that is present and
// null: the pool table expects "<missing>" for the first and Value() for the second. The marker is
// static because a reference to it is returned.
const Value& attr(const AILayerDescription& d, const std::string& key) {
    static const Value missing("<missing>");
    return d.attributes && d.attributes->contains(key) ? d.attributes->at(key) : missing;
}

// Spares the tests from naming the vector type; the element type is fixed to 64-bit integers, so
// that plain literals in a list need no cast.
Value ints(std::initializer_list<std::int64_t> v) { return Value(std::vector<std::int64_t>(v)); }

// Entries go in as written, and several tests compare keys() as well as the map, so the order in a
// braced list is part of the expectation: H before W, and "nonlinearity" before its parameters.
Value axis_map(std::initializer_list<std::pair<const char*, Value>> entries) {
    ValueMap m;
    for (const auto& [k, v] : entries) m.insert_or_assign(k, v);
    return Value(std::move(m));
}

// Returns the handle, not the contents. Comparing it with the array a test passed in therefore
// checks that the hook handed on the very same array; tests that expect a reshaped or spread copy
// dereference it or compare shapes and values. A missing index throws through at().
const NdArrayPtr& param(const AILayerDescription& d, std::size_t i) { return d.params.at(i).value.as_array(); }

// The extra text is spliced in before the closing brace, so it must be empty or start with a
// comma. It may repeat a key given here, and the later one counts: "dilation_rate": [2, 2] in
// extra yields a dilation of 2, and "use_bias": false turns the bias off.
std::string conv_config(const std::string& extra) {
    return R"({"kernel_size": [3, 3], "strides": [1, 1], "dilation_rate": [1, 1], "padding": "same",
               "data_format": "channels_last", "use_bias": true)" + extra + "}";
}

}  // namespace

// ---------------------------------------------------------------- convolutions

TEST(KerasConv, Conv2DWithReluIsTheConvolutionThenItsActivation) {
    // The kernel is height, width, input channels, filters; the bias has one value per filter,
    // hence 16 in both.
    auto k = ramp({3, 3, 8, 16}), b = ramp({16});
    const auto out = run(Conv2D::class_record,
                         raw("Conv2D", "c1", conv_config(R"(, "filters": 16, "groups": 1, "activation": "relu")"), {k, b},
                             {{1, 10, 10, 8}}));
    // Stops the test here on a wrong count, since the checks below index both records.
    ASSERT_EQ(out.size(), 2u);
    const auto& c = out[0];
    // With a real activation the convolution takes a suffixed name and the activation record takes
    // the layer's own name, so "c1" stands for the activated output.
    EXPECT_EQ(c.name, "c1_conv2d");
    EXPECT_EQ(c.layer_type, AILayerType::CONV_2D);
    // The comparison covers the order of the attributes as well as their presence, so adding,
    // dropping or moving one in the hook shows up here.
    const std::vector<std::string> keys = {"num_filters", "groups", "dilation", "use_bias", "stride", "filter_size",
                                           "pad_strategy", "is_grouped_conv", "pad_value", "is_depthwise"};
    EXPECT_EQ(c.attributes->keys(), keys);
    EXPECT_EQ(attr(c, "num_filters"), Value(16));
    EXPECT_EQ(attr(c, "groups"), Value(1));
    EXPECT_EQ(attr(c, "dilation"), axis_map({{"H", Value(1)}, {"W", Value(1)}}));
    EXPECT_EQ(attr(c, "stride"), ints({1, 1}));
    EXPECT_EQ(attr(c, "filter_size"), ints({3, 3}));
    EXPECT_EQ(attr(c, "pad_strategy"), Value("same"));
    // One group is no grouped convolution; the table in the next test has the case of four groups.
    EXPECT_EQ(attr(c, "is_grouped_conv"), Value(false));
    EXPECT_EQ(attr(c, "is_depthwise"), Value(false));
    EXPECT_EQ(attr(c, "pad_value"), Value(0));
    // Output, kernel and bias all start with the default float32 format. The "bias" entry depends
    // on the layer having a bias, as the separable and dense tests check from the other side.
    for (const char* f : {"out_0", "weights", "bias"}) {
        ASSERT_TRUE(c.formats.contains(f)) << f;
        EXPECT_EQ(c.formats.at(f), AIFormat::get_default_float32()) << f;
    }
    const auto& w = *c.shapes.weight_dl.at("weights");
    EXPECT_EQ(w.get_values(), (ShapeValues{3, 3, 8, 16}));
    // The axis names must line up with the sizes just checked: 3 is H, 3 is W, 8 is CH_IN and 16
    // is CH. Swapping the last two names would exchange input and output channels without changing
    // the sizes.
    EXPECT_EQ(w.get_shape_map(), (ShapeMap{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH_IN, AIShapeMap::CH}));
    EXPECT_EQ(c.shapes.weight_dl.at("bias")->get_shape_map(), ShapeMap{AIShapeMap::CH});
    ASSERT_EQ(c.params.size(), 2u);
    // Same handles as passed in: an ordinary kernel and its bias are neither copied nor reordered.
    EXPECT_EQ(param(c, 0), k);
    EXPECT_EQ(param(c, 1), b);
    EXPECT_EQ(out[1].name, "c1");
    EXPECT_EQ(out[1].layer_type, AILayerType::NON_LINEARITY);
    EXPECT_EQ(attr(out[1], "nonlinearity"), Value("relu"));
}

// One hook serves several Keras classes, and each row pins what differs between them: how many
// records come out, which name the last one has, and how groups, filters and axes are read from
// the config and the kernel.
TEST(KerasConv, KindsAndTheirAttributes) {
    struct Row {
        std::string label, cls, config;
        NdShape kernel;
        // Becomes the last size of the input shape. For the grouped row it differs from the
        // kernel's own channel size: 8 input channels in 4 groups leave 2 per group in the kernel.
        std::int64_t in_ch;
        std::size_t records;
        std::string last_name;
        Value num_filters, groups, grouped, depthwise, dilation;
        ShapeMap axes;
    };
    const ShapeMap hw{AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH_IN, AIShapeMap::CH};
    // In the depthwise row num_filters is the multiplier, 1, and groups is the number of input
    // channels, 8. is_grouped_conv stays false there although groups is above one, because
    // is_depthwise covers the case. A config without "groups" counts as one group, and a null
    // activation acts like "linear": no second record.
    const std::vector<Row> rows = {
        {"linear activation: one record under the layer's name", "Conv2D",
         conv_config(R"(, "filters": 16, "groups": 1, "activation": "linear")"), {3, 3, 8, 16}, 8, 1, "c",
         Value(16), Value(1), Value(false), Value(false), axis_map({{"H", Value(1)}, {"W", Value(1)}}), hw},
        {"grouped", "Conv2D", conv_config(R"(, "filters": 16, "groups": 4, "activation": null)"), {3, 3, 2, 16}, 8,
         1, "c", Value(16), Value(4), Value(true), Value(false), axis_map({{"H", Value(1)}, {"W", Value(1)}}), hw},
        {"older Keras without groups", "Conv2D", conv_config(R"(, "filters": 4, "activation": "linear")"),
         {3, 3, 8, 4}, 8, 1, "c", Value(4), Value(1), Value(false), Value(false),
         axis_map({{"H", Value(1)}, {"W", Value(1)}}), hw},
        {"one-dimensional", "Conv1D",
         R"({"kernel_size": [5], "strides": [1], "dilation_rate": [2], "padding": "valid", "use_bias": true,
             "filters": 16, "groups": 1, "activation": "linear"})",
         {5, 8, 16}, 8, 1, "c", Value(16), Value(1), Value(false), Value(false), axis_map({{"H", Value(2)}}),
         ShapeMap{AIShapeMap::H, AIShapeMap::CH_IN, AIShapeMap::CH}},
        {"depthwise", "DepthwiseConv2D",
         conv_config(R"(, "depth_multiplier": 1, "activation": "relu6", "dilation_rate": [2, 2])"), {3, 3, 8, 1}, 8,
         2, "c", Value(1), Value(8), Value(false), Value(true), axis_map({{"H", Value(2)}, {"W", Value(2)}}), hw},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        NdShape bias{r.kernel.back()};
        // The input has the same rank as the kernel: batch, spatial axes, channels. A {3, 3, 8,
        // 16} kernel gives {1, 12, 12, 8}, and the one-dimensional {5, 8, 16} gives {1, 12, 8}.
        std::vector<std::int64_t> in(r.kernel.size(), 12);
        in.front() = 1;
        in.back() = r.in_ch;
        const auto out = run(Conv2D::class_record, raw(r.cls, "c", r.config, {ramp(r.kernel), ramp(bias)}, {in}));
        ASSERT_EQ(out.size(), r.records);
        EXPECT_EQ(out.back().name, r.last_name);
        // The suffix appears only when an activation record follows; a lone convolution keeps the
        // plain name, which the check on the last record has already covered.
        if (r.records > 1) {
            EXPECT_EQ(out.front().name, "c_conv2d");
        }
        // The convolution comes first whether or not an activation follows, so the attribute
        // checks need no case distinction.
        const auto& c = out.front();
        EXPECT_EQ(attr(c, "num_filters"), r.num_filters);
        EXPECT_EQ(attr(c, "groups"), r.groups);
        EXPECT_EQ(attr(c, "is_grouped_conv"), r.grouped);
        EXPECT_EQ(attr(c, "is_depthwise"), r.depthwise);
        EXPECT_EQ(attr(c, "dilation"), r.dilation);
        EXPECT_EQ(c.shapes.weight_dl.at("weights")->get_shape_map(), r.axes);
        EXPECT_EQ(c.shapes.weight_dl.at("weights")->get_values(), r.kernel);
    }
}

// The multiplied channels must end up in the order in which Keras numbers its outputs, otherwise
// the bias and the following layers would meet the wrong channels.
TEST(KerasConv, DepthwiseMultiplierLaysTheKernelOutAsChannelTimesMultiplier) {
    // Output c*m + j comes from channel c and multiplier j: (3, 3, 8, 2) read as (3, 3, 16, 1).
    auto k = ramp({3, 3, 8, 2});
    const auto out = run(Conv2D::class_record,
                         raw("DepthwiseConv2D", "d", conv_config(R"(, "depth_multiplier": 2, "activation": "linear")"),
                             {k, ramp({16})}, {{1, 12, 12, 8}}));
    ASSERT_EQ(out.size(), 1u);
    // The filter count is per group: 8 groups with 2 filters each make the 16 outputs that the 16
    // bias values belong to.
    EXPECT_EQ(attr(out[0], "num_filters"), Value(2));
    EXPECT_EQ(attr(out[0], "groups"), Value(8));
    EXPECT_EQ(param(out[0], 0)->shape(), (NdShape{3, 3, 16, 1}));
    // The flat sequence of values stays the same, so this is a pure reshape. With the multiplier
    // as the last axis, channel 3 and multiplier 1 already sit at position 3 * 2 + 1 = 7 within
    // each (h, w) cell; a transpose would break that.
    EXPECT_EQ(param(out[0], 0)->to_doubles(), k->to_doubles());
    EXPECT_EQ(out[0].shapes.weight_dl.at("weights")->get_values(), (ShapeValues{3, 3, 16, 1}));
}

// A separable layer becomes a depthwise record, a 1x1 convolution over its outputs and, if there
// is one, an activation. The test pins which of them gets the bias, the padding and the layer's
// own name.
TEST(KerasConv, SeparableSplitsIntoDepthwiseAndPointwise) {
    // The sizes chain: 8 channels times multiplier 2 give 16, which the pointwise kernel takes in,
    // and its 32 filters match the bias.
    auto dw = ramp({3, 3, 8, 2}), pw = ramp({1, 1, 16, 32}), b = ramp({32});
    struct Row {
        std::string activation;
        std::vector<std::string> names;
    };
    // The activation is written as JSON text, so a name carries its own quotes and null does not.
    // The last record is named "s" in both cases; the pointwise record has that name itself until
    // an activation follows and pushes it to "s_separableconv".
    for (const Row& r : std::vector<Row>{{"null", {"s_conv2d", "s"}}, {"\"tanh\"", {"s_conv2d", "s_separableconv", "s"}}}) {
        SCOPED_TRACE(r.activation);
        const auto out = run(
            Conv2D::class_record,
            raw("SeparableConv2D", "s",
                conv_config(R"(, "depth_multiplier": 2, "filters": 32, "activation": )" + r.activation), {dw, pw, b},
                {{1, 12, 12, 8}}));
        ASSERT_EQ(out.size(), r.names.size());
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].name, r.names[i]);
        const auto& d = out[0];
        // The config says use_bias is true, but the bias is added after the pointwise step. The
        // depthwise record must therefore claim none, and must carry no bias format, shape or
        // parameter either.
        EXPECT_EQ(attr(d, "use_bias"), Value(false));
        EXPECT_EQ(attr(d, "pad_strategy"), Value("same"));
        EXPECT_FALSE(d.formats.contains("bias"));
        EXPECT_FALSE(d.shapes.weight_dl.contains("bias"));
        ASSERT_EQ(d.params.size(), 1u);
        EXPECT_EQ(param(d, 0)->shape(), (NdShape{3, 3, 16, 1}));
        EXPECT_EQ(d.shapes.weight_dl.at("weights")->get_values(), (ShapeValues{3, 3, 16, 1}));
        const auto& p = out[1];
        // The pointwise record has attributes of its own: an explicit "pad" in place of a
        // strategy, and no depthwise or grouped flags.
        const std::vector<std::string> keys = {"num_filters", "filter_size", "stride", "pad", "groups", "dilation", "use_bias"};
        EXPECT_EQ(p.attributes->keys(), keys);
        EXPECT_EQ(attr(p, "num_filters"), Value(32));
        EXPECT_EQ(attr(p, "filter_size"), ints({1, 1}));
        // Stride 1 and zero padding with a 1x1 filter leave the spatial size alone. The layer's
        // strides and padding have to act once, in the depthwise step.
        EXPECT_EQ(attr(p, "stride"), ints({1, 1}));
        EXPECT_EQ(attr(p, "groups"), Value(1));
        EXPECT_EQ(attr(p, "use_bias"), Value(true));
        EXPECT_EQ(attr(p, "pad"), axis_map({{"H", ints({0, 0})}, {"W", ints({0, 0})}}));
        EXPECT_TRUE(p.formats.contains("bias"));
        ASSERT_EQ(p.params.size(), 2u);
        // The pointwise kernel needs no new layout, so the array passes through unchanged, with
        // the bias as the second parameter.
        EXPECT_EQ(param(p, 0), pw);
        EXPECT_EQ(param(p, 1), b);
    }
    // Multiplier 1 keeps the depthwise kernel as it is.
    auto dw1 = ramp({3, 3, 8, 1});
    // No activation key at all, so two records are expected, as with null. The repeated "use_bias"
    // overrides the true from conv_config, and the pointwise record is then left with its kernel
    // as the only parameter.
    const auto out = run(Conv2D::class_record,
                         raw("SeparableConv2D", "s", conv_config(R"(, "depth_multiplier": 1, "filters": 4, "use_bias": false)"),
                             {dw1, ramp({1, 1, 8, 4})}, {{1, 12, 12, 8}}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(param(out[0], 0), dw1);
    EXPECT_EQ(attr(out[1], "use_bias"), Value(false));
    EXPECT_EQ(out[1].params.size(), 1u);
    // One-dimensional kinds read their multiplier alike: (k, c, m) as (k, c*m, 1).
    const std::string one_d = R"({"kernel_size": [3], "strides": [1], "dilation_rate": [1], "padding": "valid",
                                  "use_bias": false, "filters": 4, "depth_multiplier": 2})";
    for (const char* kind : {"SeparableConv1D", "DepthwiseConv1D"}) {
        SCOPED_TRACE(kind);
        // Both kinds share the config and the depthwise array. The separable kind also brings a
        // pointwise kernel {1, 16, 4}, whose 16 is 8 channels times multiplier 2, and gives a
        // second record.
        const bool separable = std::string(kind) == "SeparableConv1D";
        std::vector<NdArrayPtr> arrays{ramp({3, 8, 2})};
        if (separable) arrays.push_back(ramp({1, 16, 4}));
        const auto layers = run(Conv2D::class_record, raw(kind, "s1", one_d, arrays, {{1, 9, 8}}));
        ASSERT_EQ(layers.size(), separable ? 2u : 1u);
        EXPECT_EQ(param(layers[0], 0)->shape(), (NdShape{3, 16, 1}));
        EXPECT_EQ(attr(layers[0], "groups"), Value(8));
    }
}

// A record whose parts contradict each other must stop the import with a message that names the
// layer and its class. The texts are compared in full, so a change of wording in the hook has to
// be made here too.
TEST(KerasConv, RefusedLayersNameTheLayerAndTheReason) {
    struct Row {
        std::string label;
        Value layer;
        std::string message;
    };
    // Some rows break more than one rule, which fixes the order of the checks: the {3, 8, 4}
    // kernel also disagrees with kernel_size [3, 3], yet the number of dimensions is what gets
    // reported. Most rows give no input shapes, so those checks have to work from the config and
    // the kernel alone.
    const std::vector<Row> invalid = {
        {"five-dimensional kernel", raw("Conv2D", "c", conv_config(R"(, "filters": 1, "use_bias": false)"), {ramp({1, 1, 1, 1, 1})}),
         "Keras layer 'c' (Conv2D): Shape of weights is (1, 1, 1, 1, 1)"},
        {"3-D kernel for a 2-D kind", raw("Conv2D", "c", conv_config(R"(, "filters": 4, "use_bias": false)"), {ramp({3, 8, 4})}),
         "Keras layer 'c' (Conv2D): a 3-dimensional kernel (3, 8, 4) for a two-dimensional convolution"},
        {"4-D kernel for a 1-D kind",
         raw("Conv1D", "c", R"({"kernel_size": [3], "strides": [1], "padding": "valid", "use_bias": false, "filters": 4})",
             {ramp({3, 3, 8, 4})}),
         "Keras layer 'c' (Conv1D): a 4-dimensional kernel (3, 3, 8, 4) for a one-dimensional convolution"},
        {"bias array missing", raw("Conv2D", "c", conv_config(R"(, "filters": 4)"), {ramp({3, 3, 8, 4})}),
         "Keras layer 'c' (Conv2D): 1 weight arrays, 2 expected"},
        {"kernel_size against the kernel", raw("Conv2D", "c", conv_config(R"(, "filters": 4, "use_bias": false)"), {ramp({5, 5, 8, 4})}),
         "Keras layer 'c' (Conv2D): kernel_size [3, 3] does not match the kernel (5, 5, 8, 4)"},
        {"depthwise kernel against the input channels",
         raw("DepthwiseConv2D", "d", conv_config(R"(, "depth_multiplier": 1, "use_bias": false)"), {ramp({3, 3, 4, 1})}, {{1, 8, 8, 8}}),
         "Keras layer 'd' (DepthwiseConv2D): a depthwise kernel (3, 3, 4, 1) on 8 input channels"},
        {"no filters", raw("Conv2D", "c", conv_config(R"(, "use_bias": false)"), {ramp({3, 3, 8, 4})}),
         "Keras layer 'c' (Conv2D): the config has no 'filters'"},
    };
    for (const auto& r : invalid) {
        SCOPED_TRACE(r.label);
        // The layer was already built with the table, so an error can come only from the hook
        // itself.
        EXPECT_EQ(message_of<InvalidModelError>([&] { run(Conv2D::class_record, r.layer); }), r.message);
    }
    // Three dilation values fit neither one nor two spatial axes. The error is an AssertionError
    // with the same text as a direct call to conv_list_to_axis_map gives, without the layer's name
    // in front.
    EXPECT_EQ(message_of<AssertionError>([&] {
                  run(Conv2D::class_record,
                      raw("Conv2D", "c", conv_config(R"(, "filters": 4, "use_bias": false, "dilation_rate": [1, 2, 3])"),
                          {ramp({3, 3, 8, 4})}));
              }),
              "Attribute should have lenght in (1, len(filter_size))-> attr: [1, 2, 3] filter_size: 2");
    // The bias array is supplied here because use_bias stays true; without it the count of weight
    // arrays would be reported instead of the unknown activation.
    EXPECT_EQ(message_of<NotImplementedError>([&] {
                  run(Conv2D::class_record, raw("Conv2D", "c", conv_config(R"(, "filters": 4, "activation": "sparsemax")"),
                                                {ramp({3, 3, 8, 4}), ramp({4})}));
              }),
              "Nonlinearity 'sparsemax' not supported");
}

// A list from the config may hold one value for all axes or one value per axis; any other length
// is refused.
TEST(KerasConv, PerDimensionListsBecomeAxisMaps) {
    struct Row {
        Value list;
        std::size_t dims;
        Value expected;
    };
    // [2] over two axes spreads to H 2 and W 2, while [1, 2] is taken in order. With no axes the
    // result is an empty map, both for an empty list and for a list of one value that has nowhere
    // to go.
    const std::vector<Row> rows = {
        {ints({2}), 2, axis_map({{"H", Value(2)}, {"W", Value(2)}})},
        {ints({1, 2}), 2, axis_map({{"H", Value(1)}, {"W", Value(2)}})},
        {ints({2}), 1, axis_map({{"H", Value(2)}})},
        {Value(ValueList{}), 0, Value(ValueMap{})},
        {ints({5}), 0, Value(ValueMap{})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.list.repr());
        const Value got = conv_list_to_axis_map(r.list, r.dims);
        EXPECT_EQ(got, r.expected);
        // Has to hold before as_map() is used on the result; an empty result must still be a map
        // and not a null Value.
        ASSERT_TRUE(got.is_map());
        EXPECT_EQ(got.as_map().keys(), r.expected.as_map().keys());
    }
    EXPECT_EQ(message_of<AssertionError>([] { conv_list_to_axis_map(ints({1, 2, 3}), 2); }),
              "Attribute should have lenght in (1, len(filter_size))-> attr: [1, 2, 3] filter_size: 2");
    // The limit follows the number of axes: two values are fine for two axes and too many for one.
    EXPECT_EQ(message_of<AssertionError>([] { conv_list_to_axis_map(ints({1, 2}), 1); }),
              "Attribute should have lenght in (1, len(filter_size))-> attr: [1, 2] filter_size: 1");
    // A bare number is not taken as a list of one. Only part of the message is checked, and find()
    // returns npos if that part is absent.
    EXPECT_NE(message_of<AssertionError>([] { conv_list_to_axis_map(Value(3), 2); }).find("instead of list or tuple."),
              std::string::npos);
}

// ---------------------------------------------------------------- dense

TEST(KerasDense, KernelBiasAndActivation) {
    // Three inputs and four units: the kernel's last axis and the bias both have the size of
    // "units".
    auto k = ramp({3, 4}), b = ramp({4});
    auto out = run(Dense::class_record, raw("Dense", "fc1", R"({"units": 4, "use_bias": true, "activation": "relu"})", {k, b}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].name, "fc1_dense");
    EXPECT_EQ(out[0].layer_type, AILayerType::DENSE);
    EXPECT_EQ(out[0].attributes->keys(), (std::vector<std::string>{"num_units", "use_bias"}));
    EXPECT_EQ(attr(out[0], "num_units"), Value(4));
    EXPECT_EQ(param(out[0], 0), k);
    EXPECT_EQ(param(out[0], 1), b);
    EXPECT_EQ(out[0].shapes.weight_dl.at("weights")->get_values(), (ShapeValues{3, 4}));
    // A dense kernel has no spatial axes, so the input axis comes first and the units are the
    // channel axis.
    EXPECT_EQ(out[0].shapes.weight_dl.at("weights")->get_shape_map(), (ShapeMap{AIShapeMap::CH_IN, AIShapeMap::CH}));
    EXPECT_EQ(out[0].shapes.weight_dl.at("bias")->get_shape_map(), ShapeMap{AIShapeMap::CH});
    for (const char* f : {"out_0", "weights", "bias"}) EXPECT_EQ(out[0].formats.at(f), AIFormat::get_default_float32());
    EXPECT_EQ(out[1].name, "fc1");
    EXPECT_EQ(attr(out[1], "nonlinearity"), Value("relu"));

    // Both spellings of no activation must give one record under the layer's own name, without the
    // "_dense" suffix. The texts are JSON, hence the quotes within "linear".
    for (const char* act : {"\"linear\"", "null"}) {
        out = run(Dense::class_record,
                  raw("Dense", "fc1", std::string(R"({"units": 4, "use_bias": false, "activation": )") + act + "}", {k}));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].name, "fc1");
        EXPECT_EQ(out[0].params.size(), 1u);
        // Without a bias its format, shape and parameter are all left out, not merely marked
        // unused, so code reading the record can look for the key.
        EXPECT_FALSE(out[0].formats.contains("bias"));
        EXPECT_FALSE(out[0].shapes.weight_dl.contains("bias"));
        EXPECT_EQ(attr(out[0], "use_bias"), Value(false));
    }
    // The kernel has 4 columns against 5 units. The shape check comes from the config's "units",
    // not from the bias, which is absent here.
    EXPECT_EQ(message_of<InvalidModelError>([&] {
                  run(Dense::class_record, raw("Dense", "fc", R"({"units": 5, "use_bias": false})", {k}));
              }),
              "Keras layer 'fc' (Dense): a kernel of shape (3, 4) for 5 units");
    // The kernel fits, so the bias check is reached: 3 values for 4 units. A shape with one axis
    // is printed with a trailing comma.
    EXPECT_EQ(message_of<InvalidModelError>([&] {
                  run(Dense::class_record, raw("Dense", "fc", R"({"units": 4, "use_bias": true})", {k, ramp({3})}));
              }),
              "Keras layer 'fc' (Dense): a bias of shape (3,) for 4 units");
    // The class name is tested as well as the contents: this config and kernel would pass for a
    // Dense layer. The message is compared exactly, including the missing space before the class
    // name.
    EXPECT_EQ(message_of<AssertionError>([&] {
                  run(Dense::class_record, raw("EinsumDense", "e", R"({"units": 4, "use_bias": false})", {k}));
              }),
              "Unexpected layer typeEinsumDense");
}

// ---------------------------------------------------------------- activations

TEST(KerasActivation, ActivationNamesGiveTheirKinds) {
    struct Row {
        // The extra text goes into the config right after the activation name, so it starts with a
        // comma when it is not empty.
        std::string activation, extra;
        Value expected;  // the whole attribute map
    };
    // Only a short name for axis_map; the maps built with it here hold attributes, not axes.
    auto m = [](std::initializer_list<std::pair<const char*, Value>> e) { return axis_map(e); };
    // Several Keras names share one kind and differ in parameters: relu6 is relu with a maximum of
    // 6, and elu is selu with scale 1. For elu, alpha is written only if the config gives it,
    // whereas leaky_relu falls back to 0.2 and softmax to axis -1. Note that "linear" gives an
    // identity record here, because an Activation layer has to produce something under its name,
    // while a convolution or dense layer adds no record for it.
    const std::vector<Row> rows = {
        {"relu6", "", m({{"nonlinearity", Value("relu")}, {"max_value", Value(6.0)}})},
        {"relu_n1_to_1", "", m({{"nonlinearity", Value("clip")}, {"min", Value(-1.0)}, {"max", Value(1.0)}})},
        {"relu_0_to_1", "", m({{"nonlinearity", Value("relu")}, {"max_value", Value(1.0)}})},
        {"elu", "", m({{"nonlinearity", Value("selu")}, {"scale", Value(1.0)}})},
        {"elu", R"(, "alpha": 0.5)", m({{"nonlinearity", Value("selu")}, {"alpha", Value(0.5)}, {"scale", Value(1.0)}})},
        {"selu", "", m({{"nonlinearity", Value("selu")}, {"alpha", Value(1.6732632423543772)}, {"scale", Value(1.0507009873554805)}})},
        {"leaky_relu", "", m({{"nonlinearity", Value("relu")}, {"alpha", Value(0.2)}})},
        {"leaky_relu", R"(, "negative_slope": 0.1)", m({{"nonlinearity", Value("relu")}, {"alpha", Value(0.1)}})},
        {"softmax", "", m({{"nonlinearity", Value("softmax")}, {"orig_axis", Value(-1)}})},
        {"softmax", R"(, "axis": 1)", m({{"nonlinearity", Value("softmax")}, {"orig_axis", Value(1)}})},
        {"log_softmax", "", m({{"nonlinearity", Value("log_softmax")}, {"orig_axis", Value(-1)}})},
        {"exponential", "", m({{"nonlinearity", Value("exp")}})},
        {"exp", "", m({{"nonlinearity", Value("exp")}})},
        {"linear", "", m({{"nonlinearity", Value("identity")}})},
        {"sigmoid", "", m({{"nonlinearity", Value("sigmoid")}})},
        {"swish", "", m({{"nonlinearity", Value("swish")}})},
        {"silu", "", m({{"nonlinearity", Value("swish")}})},
        {"mish", "", m({{"nonlinearity", Value("mish")}})},
        {"hard_sigmoid", "", m({{"nonlinearity", Value("hard_sigmoid")}, {"alpha", Value(0.2)}, {"beta", Value(0.5)}})},
        {"clip", R"(, "clip_value_min": 0, "clip_value_max": 2.5)",
         m({{"nonlinearity", Value("clip")}, {"min", Value(0)}, {"max", Value(2.5)}})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.activation + r.extra);
        const auto out = run(NonLinearity::class_record,
                             raw("Activation", "a", R"({"activation": ")" + r.activation + "\"" + r.extra + "}"));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].name, "a");
        EXPECT_EQ(out[0].layer_type, AILayerType::NON_LINEARITY);
        // Compares the whole map, so an attribute that does not belong to the kind fails the row
        // as surely as a wrong value; the next check adds the order.
        EXPECT_EQ(Value(*out[0].attributes), r.expected);
        EXPECT_EQ(out[0].attributes->keys(), r.expected.as_map().keys());
        EXPECT_TRUE(out[0].formats.empty());
        EXPECT_TRUE(out[0].params.empty());
    }
    // Keras 3's hard sigmoid is relu6(x + 3) / 6: a slope of 1/6, not Keras 2's 0.2.
    const auto k3 = run(NonLinearity::class_record, raw("Activation", "a", R"({"activation": "hard_sigmoid"})"), Value(),
                        Value(ValueList{}), true);
    // Written out, relu6(x + 3) / 6 is x / 6 + 0.5 between -3 and 3, so alpha is 1/6 and beta
    // stays at 0.5.
    EXPECT_EQ(Value(*k3[0].attributes),
              m({{"nonlinearity", Value("hard_sigmoid")}, {"alpha", Value(1.0 / 6.0)}, {"beta", Value(0.5)}}));
    // Activation names are matched with their case: "relu" is known, "ReLU" is a layer class and
    // no activation name.
    EXPECT_EQ(message_of<NotImplementedError>([] {
                  run(NonLinearity::class_record, raw("Activation", "a", R"({"activation": "ReLU"})"));
              }),
              "Nonlinearity 'ReLU' not supported");
    // A lambda gets its own message, which tells the user what to use instead of calling the name
    // unknown.
    EXPECT_EQ(message_of<NotImplementedError>([] {
                  run(NonLinearity::class_record, raw("Activation", "a", R"({"activation": "lambda"})"));
              }),
              "Lambda functions as activations are not supported; use Keras advanced activations instead.");
}

// Here the kind comes from the class name and the parameters from the config keys of that class,
// some of which changed their names between Keras releases.
TEST(KerasActivation, LayerClassesGiveTheirKinds) {
    struct Row {
        std::string cls, config;
        Value expected;
    };
    auto m = [](std::initializer_list<std::pair<const char*, Value>> e) { return axis_map(e); };
    // Two rows hold competing keys to fix which one wins: ReLU takes negative_slope 0.1 over alpha
    // 0.7, and ThresholdedReLU takes theta 1.0 over threshold 0.2. A null max_value is left out of
    // the record, and the integer 6 comes out as 6.0. LeakyReLU accepts either alpha or
    // negative_slope.
    const std::vector<Row> rows = {
        {"ReLU", R"({"negative_slope": 0.1, "threshold": 0.5, "max_value": null})",
         m({{"nonlinearity", Value("relu")}, {"alpha", Value(0.1)}, {"threshold", Value(0.5)}})},
        {"ReLU", R"({"alpha": 0.7, "negative_slope": 0.1, "max_value": 6})",
         m({{"nonlinearity", Value("relu")}, {"alpha", Value(0.1)}, {"max_value", Value(6.0)}})},
        {"ThresholdedReLU", R"({"threshold": 0.2, "theta": 1.0})", m({{"nonlinearity", Value("relu")}, {"threshold", Value(1.0)}})},
        {"LeakyReLU", R"({"alpha": 0.3})", m({{"nonlinearity", Value("relu")}, {"alpha", Value(0.3)}})},
        {"LeakyReLU", R"({"negative_slope": 0.01})", m({{"nonlinearity", Value("relu")}, {"alpha", Value(0.01)}})},
        {"LeakyRelu", R"({"negative_slope": 0.2})", m({{"nonlinearity", Value("relu")}, {"alpha", Value(0.2)}})},
        {"ELU", R"({"alpha": 1.0})", m({{"nonlinearity", Value("selu")}, {"alpha", Value(1.0)}, {"scale", Value(1.0)}})},
        {"Softmax", R"({"axis": -1})", m({{"nonlinearity", Value("softmax")}, {"orig_axis", Value(-1)}})},
        {"Arccosh", "{}", m({{"nonlinearity", Value("acosh")}})},
        {"Absolute", "{}", m({{"nonlinearity", Value("abs")}})},
        {"HardSilu", "{}", m({{"nonlinearity", Value("hard_swish")}})},
        {"LogicalNot", "{}", m({{"nonlinearity", Value("not")}})},
        {"Negative", "{}", m({{"nonlinearity", Value("neg")}})},
        {"Relu6", "{}", m({{"nonlinearity", Value("relu")}, {"max_value", Value(6.0)}})},
        {"CustomSquare", "{}", m({{"nonlinearity", Value("square")}})},
        {"Tanh", "{}", m({{"nonlinearity", Value("tanh")}})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cls + " " + r.config);
        const auto out = run(NonLinearity::class_record, raw(r.cls, "n", r.config));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].name, "n");
        EXPECT_EQ(Value(*out[0].attributes), r.expected);
        EXPECT_EQ(out[0].attributes->keys(), r.expected.as_map().keys());
    }
    // Class names must match exactly: lower-case "relu" is refused here although it is a valid
    // activation name, and a name that merely starts like a known one, as "Arcfoo" does, is
    // refused too.
    for (const char* cls : {"Sigmoid", "relu", "Arcfoo"})
        EXPECT_EQ(message_of<AssertionError>([&] { run(NonLinearity::class_record, raw(cls, "n", "{}")); }),
                  std::string("Unexpected raw_layer_type: ") + cls);
    // This class name gets past the class check but leads to a kind without support, so the error
    // is of another type and names the kind, not the class.
    EXPECT_EQ(message_of<NotImplementedError>([] { run(NonLinearity::class_record, raw("CustomReciprocal", "n", "{}")); }),
              "Nonlinearity 'reciprocal' not supported");
}

// PReLU is the activation with a weight: the slope must be given axes that line up with the
// input's axes after the batch.
TEST(KerasActivation, PreluSlopeAxes) {
    struct Row {
        NdShape slope;
        ShapeMap axes;
    };
    // Three axes read as H, W, CH, and a single axis as CH. No input shapes are given, so there is
    // no size to spread to and the slopes with ones in them stay as they are.
    const std::vector<Row> rows = {
        {{1, 1, 16}, {AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH}},
        {{4, 4, 16}, {AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH}},
        {{16}, {AIShapeMap::CH}},
        {{1, 1, 1}, {AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(shape_str(r.slope));
        auto a = ramp(r.slope);
        const auto out = run(NonLinearity::class_record, raw("PReLU", "p", R"({"shared_axes": null})", {a}));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(attr(out[0], "nonlinearity"), Value("prelu"));
        EXPECT_EQ(out[0].formats.at("alpha"), AIFormat::get_default_float32());
        // In contrast to the convolution and dense records, only the slope has a format here.
        EXPECT_FALSE(out[0].formats.contains("out_0"));
        EXPECT_EQ(out[0].shapes.weight_dl.at("alpha")->get_shape_map(), r.axes);
        EXPECT_EQ(out[0].shapes.weight_dl.at("alpha")->get_values(), r.slope);
        EXPECT_EQ(param(out[0], 0), a);
    }
    // A shared axis after an unshared one: the slope spread over the input's size there, the
    // leading shared axes kept.
    struct Spread {
        NdShape slope, input, want;
    };
    // The wanted shape follows the input without its batch axis. {8, 1, 16} on {1, 8, 4, 16} has a
    // 1 after the 8, so it grows to 4. In {1, 16, 1} on {1, 3, 16, 5} the leading 1 stays although
    // the input has 3 there, and only the last one grows, to 5. Where the input's own size is 1,
    // the slope is unchanged.
    for (const Spread& r : {Spread{{8, 1, 16}, {1, 8, 4, 16}, {8, 4, 16}}, Spread{{1, 16, 1}, {1, 3, 16, 5}, {1, 16, 5}},
                            Spread{{6, 1}, {1, 6, 3}, {6, 3}}, Spread{{1, 6, 1}, {1, 10, 6, 1}, {1, 6, 1}}}) {
        SCOPED_TRACE(shape_str(r.slope));
        auto a = ramp(r.slope);
        const auto out = run(NonLinearity::class_record, raw("PReLU", "p", "{}", {a}, {r.input}));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].shapes.weight_dl.at("alpha")->get_values(), r.want);
        // Compares contents this time, since spreading may make a new array: each value must be
        // repeated along the shared axis, not just the shape enlarged.
        EXPECT_EQ(*param(out[0], 0), a->broadcast_to(r.want));
    }
    // An input of rank 3 has two axes besides the batch, so a slope with three cannot be lined up.
    EXPECT_EQ(message_of<InvalidModelError>([&] {
                  run(NonLinearity::class_record, raw("PReLU", "p", "{}", {ramp({8, 1, 16})}, {{1, 8, 16}}));
              }),
              "Keras layer 'p' (PReLU): a slope of 3 axes for an input of rank 3");
}

// ---------------------------------------------------------------- pools

TEST(KerasPool, WindowedAndGlobalPools) {
    // Global pools write explicit zero padding, where windowed pools pass on the strategy from the
    // config.
    auto pad0 = axis_map({{"H", ints({0, 0})}, {"W", ints({0, 0})}});
    struct Row {
        std::string cls, config;
        std::vector<std::string> names;
        // Value() in the size and stride columns means that the attribute is there and null. The
        // text "<missing>" in the ceil column is the marker from attr, so the global pools must
        // not write ceil_mode at all.
        Value size, stride, pad, function, ceil;
    };
    // The two data formats give the same record for MaxPooling2D. Null strides fall back to the
    // pool size, so [3, 3] pools move by 3. A global pool that drops the pooled axes needs two
    // records, the pool as "mp_pool" and a reshape that takes the layer's name.
    const std::vector<Row> rows = {
        {"MaxPooling2D", R"({"pool_size": [2, 2], "strides": [2, 2], "padding": "valid", "data_format": "channels_last"})",
         {"mp"}, ints({2, 2}), ints({2, 2}), Value("valid"), Value("max"), Value("floor")},
        {"MaxPooling2D", R"({"pool_size": [2, 2], "strides": [2, 2], "padding": "valid", "data_format": "channels_first"})",
         {"mp"}, ints({2, 2}), ints({2, 2}), Value("valid"), Value("max"), Value("floor")},
        {"AveragePooling1D", R"({"pool_size": [3], "strides": [1], "padding": "same"})", {"mp"}, ints({3}), ints({1}),
         Value("same"), Value("avg"), Value("floor")},
        {"AveragePooling2D", R"({"pool_size": [3, 3], "strides": null, "padding": "valid"})", {"mp"}, ints({3, 3}),
         ints({3, 3}), Value("valid"), Value("avg"), Value("floor")},
        {"GlobalAveragePooling2D", R"({"keepdims": false})", {"mp_pool", "mp"}, Value(), Value(), pad0, Value("avg"),
         Value("<missing>")},
        {"GlobalMaxPooling1D", R"({"keepdims": true})", {"mp"}, Value(), Value(), pad0, Value("max"), Value("<missing>")},
        // Older Keras writes no keepdims; it dropped the pooled axes.
        {"GlobalAveragePooling2D", R"({"data_format": "channels_last"})", {"mp_pool", "mp"}, Value(), Value(), pad0,
         Value("avg"), Value("<missing>")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cls + " " + r.config);
        const auto out = run(Pool::class_record, raw(r.cls, "mp", r.config, {}, {{1, 7, 7, 8}}));
        ASSERT_EQ(out.size(), r.names.size());
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].name, r.names[i]);
        const auto& p = out[0];
        EXPECT_EQ(p.layer_type, AILayerType::POOL);
        EXPECT_EQ(attr(p, "pool_size"), r.size);
        EXPECT_EQ(attr(p, "pool_stride"), r.stride);
        EXPECT_EQ(attr(p, "pool_pad"), r.pad);
        EXPECT_EQ(attr(p, "pool_function"), r.function);
        EXPECT_EQ(attr(p, "ceil_mode"), r.ceil);
        EXPECT_TRUE(p.params.empty());
        // The pool turns the input {1, 7, 7, 8} into {1, 1, 1, 8}; the reshape then keeps only the
        // batch and the 8 channels.
        if (out.size() == 2) {
            EXPECT_EQ(out[1].layer_type, AILayerType::RESHAPE);
            EXPECT_EQ(attr(out[1], "shape"), ints({1, 8}));
        }
    }
    // A value of the wrong type is refused instead of being read as true, which would silently
    // change the output's rank.
    EXPECT_EQ(message_of<InvalidModelError>([] {
                  run(Pool::class_record, raw("GlobalMaxPooling2D", "g", R"({"keepdims": "yes"})"));
              }),
              "Keras layer 'g' (GlobalMaxPooling2D): 'keepdims' is 'yes', not true or false");
}

// ---------------------------------------------------------------- merge layers

TEST(KerasMerge, ClassNamesGiveOperations) {
    // The flag marks operations whose result is a truth value; these need an output format of
    // their own, the others get none from the hook.
    struct Row {
        std::string cls, operation;
        bool boolean;
    };
    // The class name alone decides the operation, so the configs are empty. The mapping is not a
    // plain lower-casing: Mod becomes floor_mod and GreaterEqual becomes greaterorequal. A bitwise
    // shift gives numbers, so its flag is false, unlike LogicalXor.
    const std::vector<Row> rows = {
        {"Add", "add", false},          {"Subtract", "sub", false},   {"Multiply", "mul", false},
        {"Average", "avg", false},      {"Maximum", "max", false},    {"Minimum", "min", false},
        {"Mod", "floor_mod", false},    {"CustomFloorMod", "floor_mod", false}, {"FloorDivide", "floor_div", false},
        {"CustomPow", "pow", false},    {"Equal", "equal", true},     {"GreaterEqual", "greaterorequal", true},
        {"LogicalXor", "xor", true},    {"BitwiseRightShift", "bitshift_right", false},
    };
    std::vector<AIFormatPtr> bool_formats;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cls);
        const auto out = run(Eltwise::class_record, raw(r.cls, "m", "{}"));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].name, "m");
        EXPECT_EQ(out[0].layer_type, AILayerType::ELTWISE);
        EXPECT_EQ(Value(*out[0].attributes), axis_map({{"operation", Value(r.operation)}}));
        EXPECT_TRUE(out[0].params.empty());
        EXPECT_TRUE(out[0].shapes.weight_dl.empty());
        ASSERT_EQ(out[0].formats.size(), r.boolean ? 1u : 0u);
        if (r.boolean) {
            // Truth values are held in 8 bits each, not in single bits.
            EXPECT_TRUE(out[0].formats.at("out_0")->is_bool());
            EXPECT_EQ(out[0].formats.at("out_0")->get_bit_size(), 8);
            bool_formats.push_back(out[0].formats.at("out_0"));
        }
    }
    // Equal, GreaterEqual and LogicalXor are the three rows with the flag set; the check also
    // keeps the indexing below within bounds.
    ASSERT_EQ(bool_formats.size(), 3u);
    // Two layers must not share one bool format object, so that a change to the format of one
    // cannot reach the other.
    EXPECT_NE(bool_formats[0], bool_formats[1]);
    // Neither a similar name nor the lower-case form is accepted as Add.
    for (const char* cls : {"AddV2", "add"})
        EXPECT_EQ(message_of<AssertionError>([&] { run(Eltwise::class_record, raw(cls, "m", "{}")); }),
                  std::string("Unexpected raw layer type ") + cls);
}

// ---------------------------------------------------------------- concatenate, permute, cropping

TEST(KerasConcat, AxisAsGivenAndAsShapeAxis) {
    struct Row {
        std::int64_t axis;
        std::vector<std::int64_t> shape;
        std::string expected;
    };
    // Axis 0 is the batch, and the last axis is CH whatever the rank: -1 and 3 agree at rank 4.
    // Axis 1 is H both at rank 4 and at rank 3.
    const std::vector<Row> rows = {{-1, {1, 8, 8, 4}, "CH"}, {3, {1, 8, 8, 4}, "CH"}, {1, {1, 8, 8, 4}, "H"},
                                   {2, {1, 8, 8, 4}, "W"},   {-1, {1, 10}, "CH"},     {1, {1, 5, 3}, "H"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.axis);
        // The shape is given twice because a concatenation has two inputs here; both have the same
        // rank, which is what the axis is resolved against.
        const auto out = run(Concat::class_record,
                             raw("Concatenate", "cat", R"({"axis": )" + std::to_string(r.axis) + "}", {}, {r.shape, r.shape}));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].name, "cat");
        EXPECT_EQ(out[0].layer_type, AILayerType::CONCAT);
        // The original number is kept as written, so -1 stays -1 even though the named axis next
        // to it is already resolved.
        EXPECT_EQ(attr(out[0], "orig_axis"), Value(r.axis));
        EXPECT_EQ(attr(out[0], "axis"), Value(r.expected));
    }
    // With rank 4 the last valid index is 3, so 4 is the first one past the end.
    EXPECT_EQ(message_of<InvalidModelError>([] {
                  run(Concat::class_record, raw("Concatenate", "cat", R"({"axis": 4})", {}, {{1, 8, 8, 4}}));
              }),
              "Keras layer 'cat' (Concatenate): axis 4 of an input of rank 4");
}

// A permutation at the edge of a model may only convert between channels-first and channels-last.
// The hook flags such a layer, and this needs the whole model and the names of the layer's inputs,
// not just the layer record.
TEST(KerasPermute, FullPermutationAndModelEndFlags) {
    // OUT is a placeholder that each row replaces with the name of the model's output layer, which
    // decides whether "p" stands at the end.
    const std::string functional = R"({"class_name": "Functional", "config": {"name": "m",
        "layers": [{"class_name": "InputLayer", "name": "in", "config": {"name": "in"}},
                   {"class_name": "Permute", "name": "p", "config": {"name": "p"}},
                   {"class_name": "Dense", "name": "d", "config": {"name": "d"}}],
        "input_layers": [["in", 0, 0]], "output_layers": [["OUT", 0, 0]]}})";
    struct Row {
        std::string label, dims, input, output;
        std::vector<std::int64_t> perm;
        bool marked_in, marked_out, channel_last;
    };
    // Keras counts dims from 1 and leaves out the batch, so [2, 3, 1] becomes {0, 2, 3, 1}.
    // Position alone sets no flag: at the input, [2, 3, 1] moves the channels last and is marked,
    // while [3, 1, 2] is not; at the output it is [3, 1, 2] that counts. channel_last is false
    // just in the rows marked at the input, where the incoming data still has its channels first.
    const std::vector<Row> rows = {
        {"inside the model", "[2, 1]", "d", "d", {0, 2, 1}, false, false, true},
        {"at the model input, first to last", "[2, 3, 1]", "in", "d", {0, 2, 3, 1}, true, false, false},
        {"at the model input, not first to last", "[3, 1, 2]", "in", "d", {0, 3, 1, 2}, false, false, true},
        {"at the model output", "[3, 1, 2]", "d", "p", {0, 3, 1, 2}, false, true, true},
        // One swap cannot be both moves: reading the input, it moves the channels last.
        {"rank-3 swap at both ends", "[2, 1]", "in", "p", {0, 2, 1}, true, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        // A fresh copy for each row, since the placeholder is gone after the replacement. The
        // search is case-sensitive, so "output_layers" does not match.
        std::string model_text = functional;
        model_text.replace(model_text.find("OUT"), 3, r.output);
        const Value model = from_json(nlohmann::ordered_json::parse(model_text));
        const auto out = run(Transpose::class_record, raw("Permute", "p", R"({"dims": )" + r.dims + "}"), model,
                             Value(ValueList{Value(r.input)}));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].name, "p");
        EXPECT_EQ(out[0].layer_type, AILayerType::TRANSPOSE);
        EXPECT_EQ(attr(out[0], "dl_remapping"), Value(r.perm));
        EXPECT_EQ(attr(out[0], "transpose_shape_map"), Value(false));
        EXPECT_EQ(attr(out[0], "original_transpose_input"), Value(r.marked_in));
        EXPECT_EQ(attr(out[0], "original_transpose_output"), Value(r.marked_out));
        // The expected mapping comes from the same function that Transpose offers, called with the
        // row's channel_last. The check is therefore about which permutation and layout the hook
        // passes on, not about the mapping's own arithmetic.
        EXPECT_EQ(attr(out[0], "ir_remapping"),
                  axis_mapping_value(Transpose::_compute_output_input_mapping(nullptr, r.perm, r.channel_last)));
    }
    // A Sequential model: its first layer reads the input, its last gives the output.
    const Value seq = from_json(nlohmann::ordered_json::parse(R"({"class_name": "Sequential", "config": {"name": "s",
        "layers": [{"class_name": "InputLayer", "config": {"name": "in"}}, {"class_name": "Permute", "config": {"name": "p"}}]}})"));
    // No input_layers or output_layers exist in this model, so the ends follow from the order of
    // the list. "p" is also the last layer, but [2, 3, 1] is not the move back to channels first,
    // so the output flag stays false.
    const auto out = run(Transpose::class_record, raw("Permute", "p", R"({"dims": [2, 3, 1]})"), seq,
                         Value(ValueList{Value("in")}));
    EXPECT_EQ(attr(out[0], "original_transpose_input"), Value(true));
    EXPECT_EQ(attr(out[0], "original_transpose_output"), Value(false));
    // Axis 1 twice and axis 2 never. The model is left empty, so the dims have to be checked
    // without it.
    EXPECT_EQ(message_of<InvalidModelError>([] {
                  run(Transpose::class_record, raw("Permute", "p", R"({"dims": [1, 1]})"));
              }),
              "Keras layer 'p' (Permute): dims [1, 1] are no permutation of the axes");
}

// Keras gives the amounts to cut off, while the slice record holds the range to keep: starts is
// the front cut and ends is the size minus the back cut.
TEST(KerasCropping, KeptRangePerAxis) {
    struct Row {
        std::string cls, cropping;
        std::vector<std::int64_t> shape;
        Value starts, ends;
    };
    // For {1, 20, 8} and [2, 1] the range is 2 to 20 - 1 = 19. [[1, 2], [3, 4]] on 10 by 12 keeps
    // 1 to 8 and 3 to 8. In two dimensions a flat [1, 2] is one symmetric cut per axis, so H keeps
    // 1 to 9 and W 2 to 10, whereas the same form in Cropping1D means front and back. A single 1
    // cuts one from all four sides.
    const std::vector<Row> rows = {
        {"Cropping1D", "[2, 1]", {1, 20, 8}, axis_map({{"H", Value(2)}}), axis_map({{"H", Value(19)}})},
        {"Cropping2D", "[[1, 2], [3, 4]]", {1, 10, 12, 3}, axis_map({{"H", Value(1)}, {"W", Value(3)}}),
         axis_map({{"H", Value(8)}, {"W", Value(8)}})},
        {"Cropping2D", "[[0, 0], [0, 0]]", {1, 10, 12, 3}, axis_map({{"H", Value(0)}, {"W", Value(0)}}),
         axis_map({{"H", Value(10)}, {"W", Value(12)}})},
        {"Cropping2D", "[1, 2]", {1, 10, 12, 3}, axis_map({{"H", Value(1)}, {"W", Value(2)}}),
         axis_map({{"H", Value(9)}, {"W", Value(10)}})},
        {"Cropping2D", "1", {1, 10, 12, 3}, axis_map({{"H", Value(1)}, {"W", Value(1)}}),
         axis_map({{"H", Value(9)}, {"W", Value(11)}})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cls + " " + r.cropping);
        const auto out = run(Slice::class_record, raw(r.cls, "crop", R"({"cropping": )" + r.cropping + "}", {}, {r.shape}));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].name, "crop");
        EXPECT_EQ(out[0].layer_type, AILayerType::SLICE);
        EXPECT_EQ(out[0].attributes->keys(), (std::vector<std::string>{"starts", "ends"}));
        EXPECT_EQ(attr(out[0], "starts"), r.starts);
        EXPECT_EQ(attr(out[0], "ends"), r.ends);
        EXPECT_TRUE(out[0].params.empty());
    }
    // The cuts of 10 and 10 use up all 20 elements; an empty result is refused, not just a
    // negative one.
    EXPECT_EQ(message_of<InvalidModelError>([] {
                  run(Slice::class_record, raw("Cropping1D", "crop", R"({"cropping": [10, 10]})", {}, {{1, 20, 8}}));
              }),
              "Keras layer 'crop' (Cropping1D): cropping (10, 10) of an axis of size 20");
    // Three numbers fit none of the accepted forms: a single number, one number per axis, or one
    // pair per axis.
    EXPECT_EQ(message_of<InvalidModelError>([] {
                  run(Slice::class_record, raw("Cropping2D", "crop", R"({"cropping": [1, 2, 3]})", {}, {{1, 20, 8, 3}}));
              }),
              "Keras layer 'crop' (Cropping2D): 'cropping' is [1, 2, 3], not 2 pairs of integers");
}

// ---------------------------------------------------------------- the layers the records make

TEST(KerasRecords, LayersBuiltFromThemGiveKerasOutputShapes) {
    // Output shapes as Keras computes them: "same" is ceil(n / s), "valid" (n - k) / s + 1.
    struct Row {
        std::string label;
        // A pointer, so that a row can choose the hook without copying the class record.
        const LayerClassInfo* cls;
        Value layer;
        ShapeValues in, out;
    };
    // Worked sizes: the first convolution gives ceil(28 / 2) = 14, the second (15 - 5) / 2 + 1 =
    // 6. The valid pool gives (9 - 2) / 2 + 1 = 4 with the division rounded down, the same-padded
    // one ceil(9 / 2) = 5. The depthwise row has 8 * 2 = 16 channels, and the cropping leaves 10 -
    // 3 = 7 by 12 - 7 = 5. The rows use linear activations and keepdims true, so that a single
    // record describes the whole layer.
    const std::vector<Row> rows = {
        {"conv same stride 2", &Conv2D::class_record,
         raw("Conv2D", "c", R"({"kernel_size": [3, 3], "strides": [2, 2], "padding": "same", "use_bias": true,
                               "filters": 16, "activation": "linear"})", {ramp({3, 3, 1, 16}), ramp({16})}, {{1, 28, 28, 1}}),
         {1, 28, 28, 1}, {1, 14, 14, 16}},
        {"conv valid 5x5 stride 2", &Conv2D::class_record,
         raw("Conv2D", "c", R"({"kernel_size": [5, 5], "strides": [2, 2], "padding": "valid", "use_bias": false,
                               "filters": 4, "activation": "linear"})", {ramp({5, 5, 3, 4})}, {{1, 15, 15, 3}}),
         {1, 15, 15, 3}, {1, 6, 6, 4}},
        {"depthwise multiplier 2", &Conv2D::class_record,
         raw("DepthwiseConv2D", "d", R"({"kernel_size": [3, 3], "strides": [1, 1], "padding": "same", "use_bias": true,
                                        "depth_multiplier": 2, "activation": "linear"})",
             {ramp({3, 3, 8, 2}), ramp({16})}, {{1, 7, 7, 8}}),
         {1, 7, 7, 8}, {1, 7, 7, 16}},
        {"dense", &Dense::class_record,
         raw("Dense", "fc", R"({"units": 10, "use_bias": true, "activation": "linear"})", {ramp({64, 10}), ramp({10})}),
         {1, 64}, {1, 10}},
        {"max pool valid", &Pool::class_record,
         raw("MaxPooling2D", "p", R"({"pool_size": [2, 2], "strides": [2, 2], "padding": "valid"})"), {1, 9, 9, 4},
         {1, 4, 4, 4}},
        {"average pool same", &Pool::class_record,
         raw("AveragePooling2D", "p", R"({"pool_size": [3, 3], "strides": [2, 2], "padding": "same"})"), {1, 9, 9, 4},
         {1, 5, 5, 4}},
        {"global pool kept", &Pool::class_record, raw("GlobalAveragePooling2D", "g", R"({"keepdims": true})"),
         {1, 7, 7, 8}, {1, 1, 1, 8}},
        {"cropping", &Slice::class_record,
         raw("Cropping2D", "c", R"({"cropping": [[1, 2], [3, 4]]})", {}, {{1, 10, 12, 3}}), {1, 10, 12, 3}, {1, 7, 5, 3}},
    };
    const AILayerFactory& factory = AILayerFactory::standard();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        auto records = run(*r.cls, r.layer);
        ASSERT_FALSE(records.empty());
        // Copied because the factory needs two more fields, which are filled in here from the
        // Keras class name and a plain id of 0.
        AILayerDescription d = records.front();
        d.original_layer_type = r.layer.as_map().at("class_name").as_string();
        d.original_id = 0;
        const AILayerPtr layer = factory.create_layer(d);
        ASSERT_TRUE(layer);
        // The layer works out its output from the input shape alone, which joins the two halves:
        // attributes written by the hook must be ones the built layer understands.
        const auto shapes = layer->compute_shapes(nullptr, {std::make_shared<AIShape>(r.in, true)}, std::nullopt);
        ASSERT_EQ(shapes.output_shapes.size(), 1u);
        EXPECT_EQ(shapes.output_shapes[0]->get_values(), r.out);
    }
}

}  // namespace unity_test_keras_hooks
