// The TFLite import of convolutions: every convolution of the shared models, and small models
// written with flatc for the cases the shared ones do not hold.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/conv_2d/conv_2d_import.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/tflite_fixture.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"

namespace corvane {
namespace unity_test_conv_2d_tflite {
namespace {

namespace fs = std::filesystem;
using testing_support::message_of;
using V = std::vector<std::int64_t>;
// The root comes from a macro that must be a string literal set at build time. The tests that read
// shared models probe for INDEX.md under it first and skip when it is missing; the models
// themselves sit below its tflite directory.
const fs::path kModels = CORVANE_SHARED_MODELS;

// One convolution in two forms: the record exactly as the import returned it, and a layer built
// from a copy of the record's description. Tests of attributes and weight shapes read the record,
// tests of shapes and counts use the layer.
struct ImportedConv {
    std::shared_ptr<Conv2D> layer;
    TfliteConvImport record;
    // Taken from the operator's tensors and not from the layer's shape computation, so out can
    // serve as the expected value for compute_shapes.
    AIShape in, out;  // the model's own shapes
};

// Returns the convolutions in operator order, which the expected count lists rely on. The context
// and the helper are static and thus shared by all calls in the test program.
std::vector<ImportedConv> import_convs(const TfliteModel& model) {
    static const Context context;
    static const TfliteHelper helper;
    std::vector<ImportedConv> out;
    for (int i = 0; i < model.operator_count(); ++i) {
        const auto& op = model.op(i);
        const std::string type = helper.get_layer_type(model, op);
        // The other operators are passed over but still advance i, so a layer named conv_3 is the
        // convolution at operator index 3 and not the fourth convolution of the model.
        if (type != "CONV_2D" && type != "DEPTHWISE_CONV_2D") continue;
        // The layer pointer stays null until the description has been copied and completed below;
        // the import itself sets up no layer here.
        ImportedConv c{nullptr, import_tflite_conv(nullptr, context, model, op, helper, {}), {}, {}};
        // A copy, because make_layer consumes the description it is given while the tests still
        // read c.record.description afterwards. Name and original layer type are set on the copy
        // alone.
        AILayerDescription d = c.record.description;
        d.name = fmt::format("conv_{}", i);
        d.original_layer_type = type;
        c.layer = make_layer<Conv2D>(std::move(d));
        // Input 0 of both operator types is the data tensor; input 1 is the filter and input 2 the
        // optional bias. The optional from extract_shape is dereferenced unchecked, so these
        // models must carry a shape for input 0 and output 0.
        c.in = AIShape(*extract_shape(model.tensor(op.inputs()->Get(0))), true);
        c.out = AIShape(*extract_shape(model.tensor(op.outputs()->Get(0))), true);
        out.push_back(std::move(c));
    }
    return out;
}

// Gives -1 when the layer reports no complexity. No expected count is negative, so a missing
// result shows up as a failed comparison and not as a crash on an empty value.
std::int64_t macc_of(ImportedConv& c) {
    const auto m = c.layer->_get_complexity({std::make_shared<AIShape>(c.in)}, {std::make_shared<AIShape>(c.out)});
    return m ? m->at(std::string(labels::N_MACC)).as_int() : -1;
}

// Each convolution of the shared models imports and, from the model's input shape, gets the
// model's own output shape; the MACC counts are the network's multiply-accumulates per
// convolution (bias adds counted once per output channel).
TEST(Conv2DTflite, SharedModelsImportWithTheirOwnShapesAndCounts) {
    if (!fs::exists(kModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    int convolutions = 0;
    // Keyed by file stem without the directory, with counts appended in operator order. Two models
    // with the same stem in different directories would therefore share one list and break the
    // exact comparisons below.
    std::map<std::string, V> counts;
    for (const auto& entry : fs::recursive_directory_iterator(kModels / "tflite")) {
        if (entry.path().extension() != ".tflite") continue;
        const std::string rel = fs::relative(entry.path(), kModels / "tflite").string();
        // The two traces name the model file and then the layer, since one loop body checks all
        // models and a bare shape mismatch would not tell which convolution failed.
        SCOPED_TRACE(rel);
        const auto model = TfliteModel::load(entry.path().string());
        auto convs = import_convs(*model);
        for (auto& c : convs) {
            ++convolutions;
            SCOPED_TRACE(c.layer->get_name());
            // Only the input shape goes in, so the result depends on the imported filter size,
            // stride, dilation and pads. A wrong pad pair shows here as an output of the wrong
            // height or width.
            const auto shapes = c.layer->compute_shapes(nullptr, {std::make_shared<AIShape>(c.in)}, std::nullopt);
            // An assertion and not an expectation, as the next line indexes element 0.
            ASSERT_EQ(shapes.output_shapes.size(), 1u);
            EXPECT_EQ(shapes.output_shapes[0]->get_values(), c.out.get_values());
            counts[entry.path().stem().string()].push_back(macc_of(c));
        }
    }
    // A pinned total over all models below the tflite directory. It fails when a model with
    // convolutions is added or removed, and also when the operator filter starts to pass over
    // convolutions, which the per-layer checks would not notice.
    EXPECT_EQ(convolutions, 101);
    for (const char* m : {"cifar10_f", "cifar10_q"}) EXPECT_EQ(counts[m], (V{614432, 1638432, 819264})) << m;
    // The last count can be traced: that depthwise convolution gives 7x7x32 = 1568 outputs, times
    // 9 filter taps = 14112, plus 32 bias adds = 14144.
    EXPECT_EQ(counts["mnist_dw_q"], (V{7060, 7060, 28240, 14144}));
    EXPECT_EQ(counts["micro_speech_quantized"], (V{320008}));
    EXPECT_EQ(counts["network_model"], (V{1040}));
    // The subscript creates an empty list for a model that was not found, so a missing file fails
    // the search below instead of throwing. One known count is looked for here and the rest of the
    // list is left open.
    const auto& mw = counts["magic_wand"];
    EXPECT_NE(std::find(mw.begin(), mw.end(), 36872), mw.end());
    // These two are checked by their sum over the whole network. The int64 start value makes
    // std::accumulate add in 64 bits; a plain 0 would make it add in int.
    for (const char* m : {"vww96_f", "vww96_q"})
        EXPECT_EQ(std::accumulate(counts[m].begin(), counts[m].end(), std::int64_t{0}), 7496498) << m;
}

TEST(Conv2DTflite, RecordsOfTheSharedModels) {
    if (!fs::exists(kModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    // Depth multiplier 2 on 2 channels: 2 filters per group, 2 groups.
    auto m2 = TfliteModel::load((kModels / "tflite/glow-ops/depthwise_conv2d_c2_m2.tflite").string());
    auto convs = import_convs(*m2);
    ASSERT_EQ(convs.size(), 1u);
    const ValueMap& a = *convs[0].record.description.attributes;
    // The key list is compared as a vector and is not alphabetical, so the order of the attributes
    // is pinned along with their names.
    EXPECT_EQ(a.keys(), (std::vector<std::string>{"num_filters", "dilation", "filter_size", "stride", "groups", "pad",
                                                  "use_bias", "is_grouped_conv", "is_depthwise"}));
    // num_filters counts per group for a depthwise convolution: 2 filters in each of 2 groups make
    // 4 output channels.
    EXPECT_EQ(a.at("num_filters"), Value(2));
    EXPECT_EQ(a.at("groups"), Value(2));
    EXPECT_EQ(a.at("is_depthwise"), Value(true));
    // The two flags exclude each other here: with 2 groups the layer is marked depthwise and not
    // also grouped.
    EXPECT_EQ(a.at("is_grouped_conv"), Value(false));
    const auto& w = *convs[0].record.description.shapes.weight_dl.at("weights");
    // The multiplied output axis is labelled CH_IN and the leading axis CH, the reverse of the
    // one-channel model further down.
    EXPECT_EQ(w.get_shape_map(), (ShapeMap{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH_IN}));
    // mnist_dw_q's multiplier-2 depthwise convolution over 16 channels (7x7x16 -> 7x7x32): 2 filters
    // a group, a group an input channel.
    auto dw = TfliteModel::load((kModels / "tflite/tinymaix/mnist_dw_q.tflite").string());
    // Counts how often the expectation in the loop was reached. Without the check after the loop,
    // a model in which nothing matches would pass unnoticed.
    int multiplied = 0;
    for (const auto& c : import_convs(*dw)) {
        const ValueMap& at = *c.record.description.attributes;
        // Selects by the imported attributes, so the model's ordinary convolutions and its
        // depthwise ones with one filter per group drop out.
        if (!at.at("is_depthwise").truthy() || at.at("num_filters") != Value(2)) continue;
        ++multiplied;
        EXPECT_EQ(at.at("groups").as_int(), 16);
    }
    EXPECT_EQ(multiplied, 1);
    // One input channel: an ordinary convolution with the multiplier's filters.
    auto c1 = TfliteModel::load((kModels / "tflite/glow-ops/depthwise_conv2d_c1_m2.tflite").string());
    // Replacing the vector releases the first model's records; the references a and w point into
    // them and must not be read from here on.
    convs = import_convs(*c1);
    ASSERT_EQ(convs.size(), 1u);
    const ValueMap& b = *convs[0].record.description.attributes;
    // With a single input channel there is one group whatever the multiplier, so the operator type
    // alone does not decide is_depthwise: this operator is a DEPTHWISE_CONV_2D as well.
    EXPECT_EQ(b.at("groups"), Value(1));
    EXPECT_EQ(b.at("num_filters"), Value(2));
    EXPECT_EQ(b.at("is_depthwise"), Value(false));
    // TFLite stores a depthwise filter as (1, H, W, outputs). With one input channel the leading 1
    // can be read as the input channel count, hence CH_IN first and CH last.
    EXPECT_EQ(convs[0].record.description.shapes.weight_dl.at("weights")->get_shape_map(),
              (ShapeMap{AIShapeMap::CH_IN, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH}));
    // "same" on a 5x5 input with a 2x3 filter: the odd pad goes after (0, 1) on H, (1, 1) on W.
    auto same = TfliteModel::load((kModels / "tflite/glow-ops/conv2d_same.tflite").string());
    convs = import_convs(*same);
    ASSERT_EQ(convs.size(), 1u);
    ValueMap pad;
    // Along H the filter size 2 needs 1 row in all: half of it rounded down, 0, goes before and
    // the remaining 1 after. Along W size 3 needs 2 columns, split 1 and 1.
    pad.insert_or_assign("H", PaddingLayer::pad_pair(0, 1));
    pad.insert_or_assign("W", PaddingLayer::pad_pair(1, 1));
    EXPECT_EQ(convs[0].record.description.attributes->at("filter_size"), Value(V{2, 3}));
    EXPECT_EQ(convs[0].record.description.attributes->at("pad"), Value(pad))
        << convs[0].record.description.attributes->at("pad").repr();
    // Filter and bias; the bias must have its own format entry too.
    EXPECT_EQ(convs[0].record.params.size(), 2u);
    EXPECT_TRUE(convs[0].record.description.formats.contains("bias"));
}

// Through the class record, as the importer calls it: a fused activation becomes a second
// record, a NON_LINEARITY that gets the operator's output formats too.
TEST(Conv2DTflite, RecordHookAndFusedActivation) {
    if (!fs::exists(kModels / "INDEX.md")) GTEST_SKIP() << "shared models absent";
    Context context;
    const TfliteHelper helper;
    int relu6 = 0, plain = 0;
    for (const char* rel : {"tinymaix/vww96_f.tflite", "tinymaix/cifar10_f.tflite"}) {
        const auto model = TfliteModel::load((kModels / "tflite" / rel).string());
        for (int i = 0; i < model->operator_count(); ++i) {
            const auto& op = model->op(i);
            const std::string type = helper.get_layer_type(*model, op);
            if (type != "CONV_2D" && type != "DEPTHWISE_CONV_2D") continue;
            // The formats are handed in from outside, as a caller would do it. The test then looks
            // for the same out_0 format in all returned records, not just in the last one.
            const TfliteOutFormats out{{"out_0", AIFormat::get_default_float32()}};
            const auto layers = Conv2D::class_record.import_tflite(TfliteImportCall{nullptr, context, *model, op, helper, i, out});
            // The checks below index the first record, so an empty result has to stop the test
            // here.
            ASSERT_FALSE(layers.empty());
            EXPECT_EQ(layers[0].first.layer_type, AILayerType::CONV_2D);
            for (const auto& [d, p] : layers) EXPECT_EQ(d.formats.at("out_0"), AIFormat::get_default_float32());
            // The options are a flatbuffers union whose accessor returns null for a different
            // member type, so the accessor has to be chosen by operator type before the activation
            // is read.
            const std::string act = helper.get_nl(static_cast<int>(
                type == "CONV_2D" ? op.builtin_options_as_Conv2DOptions()->fused_activation_function()
                                  : op.builtin_options_as_DepthwiseConv2DOptions()->fused_activation_function()));
            if (act == "none") {
                EXPECT_EQ(layers.size(), 1u);
                ++plain;
                continue;
            }
            // The convolution comes first and its activation second; the index 1 below relies on
            // that.
            ASSERT_EQ(layers.size(), 2u) << act;
            EXPECT_EQ(layers[1].first.layer_type, AILayerType::NON_LINEARITY);
            if (act == "relu6") {
                ++relu6;
                // The upper bound is held as a float32 array and not as a plain number, so its
                // type is checked before its element is read.
                const Value& max = layers[1].first.attributes->at("max_value");
                ASSERT_TRUE(max.is_array());
                EXPECT_EQ(max.as_array()->dtype(), DType::Float32);
                EXPECT_EQ(max.as_array()->get(0), 6.0);
            }
        }
    }
    // Keeps the test from passing without having seen either of the two cases. The split between
    // them is only printed, not pinned.
    EXPECT_GT(relu6 + plain, 0);
    std::cout << "fused relu6: " << relu6 << ", without activation: " << plain << "\n";
}

// A float CONV_2D of `channels` inputs with a filter (filters, 3, 3, per_group), inputs as given
// (-1 marks an absent one).
std::string conv_json(int channels, int filters, int per_group, const std::string& inputs, int stride = 1) {
    // Elements, not bytes: conv_json(4, 2, 4, ...) gives 2 * 3 * 3 * 4 = 72 floats, and the loop
    // below writes 288 zero bytes. Buffer length and tensor shape must agree.
    const int n = filters * 3 * 3 * per_group;
    std::string bytes;
    // The comma goes before each byte except the first, since JSON allows none at the end.
    for (int i = 0; i < n * 4; ++i) bytes += (i ? "," : "") + std::string("0");
    std::string bias;
    for (int i = 0; i < filters * 4; ++i) bias += (i ? "," : "") + std::string("0");
    // The text is a fmt pattern, so literal JSON braces are doubled and single ones mark arguments
    // by position. The stride {6} fills both stride_w and stride_h.
    return fmt::format(R"({{"version": 3,
 "operator_codes": [{{"deprecated_builtin_code": 3, "builtin_code": "CONV_2D", "version": 1}}],
 "subgraphs": [{{
   "tensors": [
     {{"shape": [1, 6, 6, {0}], "type": "FLOAT32", "buffer": 0, "name": "in"}},
     {{"shape": [{1}, 3, 3, {2}], "type": "FLOAT32", "buffer": 1, "name": "filter"}},
     {{"shape": [{1}], "type": "FLOAT32", "buffer": 2, "name": "bias"}},
     {{"shape": [1, 4, 4, {1}], "type": "FLOAT32", "buffer": 0, "name": "out"}}],
   "inputs": [0], "outputs": [3],
   "operators": [{{"opcode_index": 0, "inputs": [{3}], "outputs": [3],
     "builtin_options_type": "Conv2DOptions",
     "builtin_options": {{"padding": "VALID", "stride_w": {6}, "stride_h": {6}}}}}]}}],
 "buffers": [{{}}, {{"data": [{4}]}}, {{"data": [{5}]}}]}})",
                       channels, filters, per_group, inputs, bytes, bias, stride);
}

// Takes the whole path from JSON through the binary model to the built layer, so a refusal at any
// of these steps reaches the caller as its own exception. The returned copy outlives the model,
// which ends with this function.
ImportedConv import_json(const std::string& json) {
    const auto model = TfliteModel::from_bytes(testing_support::tflite_from_json(json), "model.tflite");
    auto convs = import_convs(*model);
    if (convs.size() != 1) throw std::runtime_error("expected one convolution");
    return convs[0];
}

TEST(Conv2DTflite, AbsentBiasAndChannelMismatch) {
    // Index -1 marks the optional bias as absent: no bias, one parameter.
    auto c = import_json(conv_json(4, 2, 4, "0, 1, -1"));
    // The bias has to be gone from all four places that could mention it: parameters, attribute,
    // formats and weight shapes.
    EXPECT_EQ(c.record.params.size(), 1u);
    EXPECT_EQ(c.record.description.attributes->at("use_bias"), Value(false));
    EXPECT_FALSE(c.record.description.formats.contains("bias"));
    EXPECT_FALSE(c.record.description.shapes.weight_dl.contains("bias"));
    // Same model with the bias connected, so the difference in the results comes from the input
    // list alone.
    c = import_json(conv_json(4, 2, 4, "0, 1, 2"));
    EXPECT_EQ(c.record.params.size(), 2u);
    EXPECT_EQ(c.record.description.attributes->at("use_bias"), Value(true));
    // One bias value per filter, hence a shape of the single value 2.
    EXPECT_EQ(c.record.description.shapes.weight_dl.at("bias")->get_values(), (V{2}));
    // Grouped: 8 channels, 4 per filter.
    c = import_json(conv_json(8, 2, 4, "0, 1, 2"));
    // Derived from the shapes, as TFLite has no groups field: 8 input channels over 4 per filter
    // make 2 groups.
    EXPECT_EQ(c.record.description.attributes->at("groups"), Value(2));
    EXPECT_EQ(c.record.description.attributes->at("is_grouped_conv"), Value(true));
    // 10 channels against 4 per filter describe no convolution.
    EXPECT_EQ(message_of<InvalidModelError>([] { import_json(conv_json(10, 2, 4, "0, 1, 2")); }),
              "The convolution out has 10 input channels, not a multiple of the filter's 4 input channels");
    // A stride of 0 must be refused before a layer is returned, since output sizes are found by
    // dividing by the stride.
    EXPECT_EQ(message_of<InvalidModelError>([] { import_json(conv_json(4, 2, 4, "0, 1, 2", 0)); }),
              "Stride 0 is not supported: strides must be at least 1");
}

}  // namespace
}  // namespace unity_test_conv_2d_tflite
}  // namespace corvane
