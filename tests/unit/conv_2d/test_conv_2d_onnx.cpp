// The ONNX import of Conv and QLinearConv nodes: the record the hook makes from the node's
// attributes, which inputs get placeholders, the per-axis reading of list attributes, and what
// the constant absorption then resolves (SAME pads from the input size, dilations given without
// a kernel shape). Expected pads follow the ONNX operator definition:
// total = max((ceil(in / s) - 1) * s + (k - 1) * d + 1 - in, 0), SAME_UPPER puts the odd element
// at the end, SAME_LOWER at the beginning.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/onnx_window_record.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace unity_test_conv_2d_onnx {
namespace {

using testing_support::info_of;
using testing_support::message_of;
using testing_support::pads;
using V = std::vector<std::int64_t>;

// Runs the hook of the convolution's class record directly, with null for the two pointers that
// start the call, so no graph or model is needed. The result is a list, and the tests check or
// assume that its one record is at index 0. The fixed name "c" is what ConvRecord expects back.
std::vector<AILayerDescription> import(const std::string& type, const Value& info) {
    return Conv2D::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "c", type, info});
}

// Builds the per-axis form of a list attribute, {"H": 2, "W": 3} for dilations [2, 3]. With no
// entries it gives an empty map, which is not the same as the none value Value() that some records
// hold for dilation.
Value axes(std::vector<std::pair<const char*, std::int64_t>> entries) {
    ValueMap m;
    for (const auto& [k, v] : entries) m.insert_or_assign(k, Value(v));
    return Value(std::move(m));
}

// The node gives kernel_shape alone, so every other entry of the record shows what the hook fills
// in by default.
TEST(Conv2DOnnx, ConvRecord) {
    const auto r = import("Conv", info_of({{"kernel_shape", Value(V{3, 3})}}));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].name, "c");
    EXPECT_EQ(r[0].layer_type, AILayerType::CONV_2D);
    // The whole map is compared, so an entry added to the record fails here as well as a changed
    // one. The padding appears twice: "pad" by axis, still zero, and "orig_pad" as the flat list
    // of the node, from which the absorption can work out the real pads.
    const ValueMap expected{{"pad", pads(0, 0, 0, 0)},
                            {"pad_strategy", Value("NOTSET")},
                            {"orig_pad", Value(V{0, 0, 0, 0})},
                            {"stride", Value(V{1, 1})},
                            {"groups", Value(1)},
                            {"filter_size", Value(V{3, 3})},
                            {"dilation", axes({{"H", 1}, {"W", 1}})},
                            {"orig_num_filters", Value()},
                            {"use_bias", Value()},
                            {"is_depthwise", Value()},
                            {"pad_value", Value(0)},
                            // Integer sums requantised as ONNX Runtime does.
                            {"rounding", Value("half_even")}};
    EXPECT_EQ(*r[0].attributes, expected);
    ASSERT_EQ(r[0].formats.size(), 1u);
    EXPECT_EQ(r[0].formats.at("weights"), AIFormat::get_default_float32());
    // Shapes stay empty at import, even with a known kernel shape; the tests further down supply
    // them to the absorption.
    EXPECT_TRUE(r[0].shapes.input_dl.empty() && r[0].shapes.output_dl.empty() && r[0].shapes.weight_dl.empty());
    // The record makes a layer (every attribute is one the convolution declares).
    EXPECT_NO_THROW(make_layer<Conv2D>(r[0]));
}

// Attributes one at a time: what each record entry becomes.
TEST(Conv2DOnnx, AttributesBothOperators) {
    // One node and what its record must show. A row names just the entries it is about, unlike the
    // full comparison in ConvRecord.
    struct Case {
        const char* what;
        std::string type;
        ValueMap attr;
        std::optional<V> input;
        ValueMap expected;   // entries that must hold these values
        // Keys that must not be in the map at all. An entry that is present with the none value
        // counts as present: a Conv without kernel_shape has filter_size set to none but has no
        // dilation key.
        std::vector<std::string> absent;
    };
    // The arguments of pads() run H begin, H end, W begin, W end, so the one-dimensional [1, 2]
    // becomes (1, 2, 0, 0). SAME by the formula above: a kernel of 4 on 8 with stride 1 needs 7 +
    // 3 + 1 - 8 = 3, split (1, 2) for UPPER and (2, 1) for LOWER. On 5x6 with kernel 3 and stride
    // 2, H needs 4 + 2 + 1 - 5 = 2 and W needs 4 + 2 + 1 - 6 = 1. The dilated row on 7x7 needs 6 +
    // 4 + 1 - 7 = 4 high and 6 + 3 + 1 - 7 = 3 wide.
    const std::vector<Case> cases{
        {"Conv: explicit pads and SAME are kept for the absorption", "Conv",
         {{"kernel_shape", Value(V{3, 3})}, {"pads", Value(V{1, 1, 1, 1})}, {"auto_pad", Value("SAME_UPPER")}},
         std::nullopt,
         {{"pad", pads(0, 0, 0, 0)}, {"orig_pad", Value(V{1, 1, 1, 1})}, {"pad_strategy", Value("SAME_UPPER")}},
         {}},
        {"Conv: strides, group, dilations", "Conv",
         {{"kernel_shape", Value(V{3, 3})}, {"strides", Value(V{2, 1})}, {"group", Value(4)}, {"dilations", Value(V{2, 3})}},
         std::nullopt,
         {{"stride", Value(V{2, 1})}, {"groups", Value(4)}, {"dilation", axes({{"H", 2}, {"W", 3}})}},
         {"orig_dilation"}},
        {"Conv: one dilation for both axes", "Conv",
         {{"kernel_shape", Value(V{3, 3})}, {"dilations", Value(V{2})}},
         std::nullopt,
         {{"dilation", axes({{"H", 2}, {"W", 2}})}},
         {}},
        {"Conv: one-dimensional", "Conv",
         {{"kernel_shape", Value(V{5})}, {"strides", Value(V{2})}, {"pads", Value(V{1, 2})}},
         std::nullopt,
         {{"filter_size", Value(V{5})}, {"stride", Value(V{2})}, {"orig_pad", Value(V{1, 2})}, {"dilation", axes({{"H", 1}})}},
         {}},
        {"Conv without kernel_shape: no filter size, the dilations kept as given", "Conv",
         {{"dilations", Value(V{2, 2})}},
         std::nullopt,
         {{"filter_size", Value()}, {"orig_dilation", Value(V{2, 2})}},
         {"dilation"}},
        {"Conv without kernel_shape nor dilations", "Conv", {}, std::nullopt, {{"filter_size", Value()}},
         {"dilation", "orig_dilation"}},
        {"QLinearConv: no kernel shape", "QLinearConv", {}, std::nullopt,
         {{"filter_size", Value()}, {"dilation", Value()}, {"pad", pads(0, 0, 0, 0)}},
         {"orig_pad", "orig_dilation"}},
        {"QLinearConv: one-dimensional pads", "QLinearConv",
         {{"kernel_shape", Value(V{3})}, {"pads", Value(V{1, 2})}},
         std::nullopt,
         {{"pad", pads(1, 2, 0, 0)}, {"dilation", axes({{"H", 1}})}},
         {"orig_pad"}},
        {"QLinearConv: VALID drops the pads", "QLinearConv",
         {{"kernel_shape", Value(V{3, 3})}, {"pads", Value(V{1, 1, 1, 1})}, {"auto_pad", Value("VALID")}},
         std::nullopt,
         {{"pad", pads(0, 0, 0, 0)}, {"pad_strategy", Value("VALID")}},
         {}},
        {"QLinearConv: SAME_UPPER with the input size, even kernel", "QLinearConv",
         {{"kernel_shape", Value(V{4, 4})}, {"auto_pad", Value("SAME_UPPER")}},
         V{1, 3, 8, 8},
         {{"pad", pads(1, 2, 1, 2)}},
         {"orig_pad"}},
        {"QLinearConv: SAME_LOWER with the input size, even kernel", "QLinearConv",
         {{"kernel_shape", Value(V{4, 4})}, {"auto_pad", Value("SAME_LOWER")}},
         V{1, 3, 8, 8},
         {{"pad", pads(2, 1, 2, 1)}},
         {"orig_pad"}},
        {"QLinearConv: SAME_UPPER stride 2 on 5x6", "QLinearConv",
         {{"kernel_shape", Value(V{3, 3})}, {"strides", Value(V{2, 2})}, {"auto_pad", Value("SAME_UPPER")}},
         V{1, 3, 5, 6},
         {{"pad", pads(1, 1, 0, 1)}},
         {"orig_pad"}},
        {"QLinearConv: SAME_LOWER dilated on 7x7", "QLinearConv",
         {{"kernel_shape", Value(V{3, 2})}, {"dilations", Value(V{2, 3})}, {"auto_pad", Value("SAME_LOWER")}},
         V{1, 3, 7, 7},
         {{"pad", pads(2, 2, 2, 1)}, {"dilation", axes({{"H", 2}, {"W", 3}})}},
         {"orig_pad"}},
        {"QLinearConv: SAME without the input size waits for the absorption", "QLinearConv",
         {{"kernel_shape", Value(V{3, 3})}, {"strides", Value(V{2, 2})}, {"auto_pad", Value("SAME_UPPER")}},
         std::nullopt,
         {{"pad", pads(0, 0, 0, 0)}, {"orig_pad", Value(V{0, 0, 0, 0})}},
         {}},
        {"QLinearConv: SAME without kernel shape waits for the absorption", "QLinearConv",
         {{"auto_pad", Value("SAME_LOWER")}, {"dilations", Value(V{2, 2})}},
         V{1, 3, 5, 5},
         {{"pad", pads(0, 0, 0, 0)}, {"orig_pad", Value(V{0, 0, 0, 0})}, {"orig_dilation", Value(V{2, 2})},
          {"dilation", Value()}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An input of nullopt stands for a node whose input size is unknown at import. That
        // decides whether a QLinearConv with SAME gets its pads here or leaves them, with
        // orig_pad, to the absorption.
        const auto r = import(c.type, info_of(c.attr, c.input));
        ASSERT_EQ(r.size(), 1u);
        const ValueMap& a = *r[0].attributes;
        for (const auto& [k, v] : c.expected) {
            // Stops before at() is called on an absent key, and prints the key. Being an ASSERT,
            // it ends the whole test, so later rows are not tried.
            ASSERT_TRUE(a.contains(k)) << k;
            EXPECT_EQ(a.at(k), v) << k << ": " << a.at(k).repr();
        }
        for (const auto& k : c.absent) EXPECT_FALSE(a.contains(k)) << k;
        // A QLinearConv record carries no formats, while the Conv record above already has a
        // float32 one for its weights.
        if (c.type == "QLinearConv") {
            EXPECT_TRUE(r[0].formats.empty());
        }
        // Rows that leave the filter size or the dilation open must make a layer too, since the
        // absorption works on a layer that already exists.
        EXPECT_NO_THROW(make_layer<Conv2D>(r[0]));
    }
}

// Each refusal is checked by its exact text, spelling and leading blank included, so a reworded
// message has to be changed here too.
TEST(Conv2DOnnx, RefusedNodes) {
    EXPECT_EQ(message_of<AssertionError>([] { import("ConvTranspose", info_of({})); }),
              "Unexpected layer type: ConvTranspose");
    // The attribute map is read first, whatever the operator.
    EXPECT_THROW(import("ConvTranspose", Value(ValueMap{})), KeyError);
    // Three dilations fit neither accepted length for a 3x3 kernel, which are one value for both
    // axes or one value per axis.
    EXPECT_EQ(message_of<AssertionError>(
                  [] { import("Conv", info_of({{"kernel_shape", Value(V{3, 3})}, {"dilations", Value(V{1, 2, 3})}})); }),
              "Attribute should have lenght in (1, len(filter_size))-> attr: [1, 2, 3] filter_size: 2");
    // There is no kernel_shape here, so the dilations could not be spread over axes yet; their
    // type is checked at import all the same.
    EXPECT_EQ(message_of<AssertionError>([] { import("Conv", info_of({{"dilations", Value(2)}})); }),
              "Unexpected attribute type \"int\" instead of list or tuple.");
    // The unknown strategy is rejected during the import itself, because QLinearConv works on its
    // pads there.
    EXPECT_EQ(message_of<NotImplementedError>([] {
                  import("QLinearConv", info_of({{"kernel_shape", Value(V{3, 3})}, {"auto_pad", Value("same")}}));
              }),
              " pad type not handled: same");
}

TEST(Conv2DOnnx, ListAttributesByAxis) {
    struct Case {
        Value list;
        std::size_t dims;
        Value expected;
    };
    // A single value is repeated for each axis, a full list is matched by position, and dims cuts
    // the axes to H when it is 1. With dims 0 the result is empty, both for an empty list and for
    // a list of one value, which is accepted and then used by no axis.
    const std::vector<Case> cases{
        {Value(V{2}), 2, axes({{"H", 2}, {"W", 2}})},
        {Value(V{1, 2}), 2, axes({{"H", 1}, {"W", 2}})},
        {Value(V{2}), 1, axes({{"H", 2}})},
        {Value(V{}), 0, axes({})},
        {Value(V{5}), 0, axes({})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list.repr());
        const ValueMap m = Conv2D::from_list_to_dict_attr(c.list, c.dims);
        EXPECT_EQ(Value(m), c.expected);
        // H before W, as the rest of the convolution reads them.
        if (m.size() == 2) {
            // The order is checked apart from the values. Maps with one entry or none have no
            // order to check, hence the size test, which also keeps begin() away from an empty
            // map.
            EXPECT_EQ(m.begin()->first, "H");
        }
    }
    EXPECT_EQ(message_of<AssertionError>([] { Conv2D::from_list_to_dict_attr(Value(V{1, 2, 3}), 2); }),
              "Attribute should have lenght in (1, len(filter_size))-> attr: [1, 2, 3] filter_size: 2");
    // A list longer than the number of axes is refused rather than cut: [1, 2] for one axis does
    // not become H = 1.
    EXPECT_EQ(message_of<AssertionError>([] { Conv2D::from_list_to_dict_attr(Value(V{1, 2}), 1); }),
              "Attribute should have lenght in (1, len(filter_size))-> attr: [1, 2] filter_size: 1");
    EXPECT_EQ(message_of<AssertionError>([] { Conv2D::from_list_to_dict_attr(Value(3), 2); }),
              "Unexpected attribute type \"int\" instead of list or tuple.");
}

TEST(Conv2DOnnx, PlaceholdersAndChannelOrder) {
    // Input 0 is the data and is the one index here that gets a placeholder. For the others the
    // answer is no: 1 and 2 are the weights and bias of a Conv, and 8 is the bias of a QLinearConv
    // in the ONNX input order.
    for (const int i : {0, 1, 2, 8}) {
        const auto [make, batch] = Conv2D::class_record.onnx_placeholder(nullptr, i, AILayerType::CONV_2D, nullptr);
        EXPECT_EQ(make, i == 0) << i;
        EXPECT_FALSE(batch.has_value()) << i;
    }
    EXPECT_TRUE(Conv2D::class_record.onnx_channel_first(nullptr, AILayerType::CONV_2D));
}

// ---------------------------------------------------------------- after the constant absorption

struct Graph {
    AIGraph graph;
    std::shared_ptr<Conv2D> conv;
    std::vector<std::shared_ptr<testing_support::StandInLayer>> producers;
};

// The layer of an imported record, fed by the data input and `constants` constant producers.
std::unique_ptr<Graph> imported(const std::string& type, const ValueMap& attr, int constants) {
    auto g = std::make_unique<Graph>();
    // Imported without an input size, so SAME pads cannot be resolved yet, for either operator,
    // and have to come from the absorption.
    AILayerDescription d = import(type, info_of(attr))[0];
    // Has to be set before the description is moved into make_layer on the next line.
    d.original_layer_type = type;
    g->conv = make_layer<Conv2D>(std::move(d));
    std::vector<LayerOutput> inputs;
    // The bound is inclusive because index 0 is the data input "x". With constants = 1 the inputs
    // are x and c1, with 7 they are x and c1 to c7, in the order of the ONNX inputs.
    for (int i = 0; i <= constants; ++i) {
        auto p = testing_support::stand_in(i == 0 ? "x" : "c" + std::to_string(i));
        g->graph.add_layer(p);
        g->producers.push_back(p);
        inputs.push_back({p, 0});
    }
    g->graph.add_layer(g->conv, inputs);
    return g;
}

// The tests that use this look at pads, dilations and output sizes, which depend on the shape of
// the weights and not on their values.
NdArrayPtr zeros(NdShape s) { return std::make_shared<NdArray>(NdArray::zeros(s)); }

// SAME pads depend on the input size once the stride exceeds 1: 5 and 6 wide inputs need
// different pads for the same 3x3 stride-2 kernel.
TEST(Conv2DOnnx, SamePadsFromTheInputSize) {
    struct Case {
        const char* strategy;
        V input;  // N, C, spatial
        V kernel, strides;
        std::optional<V> dilations;
        Value pad;
        V out_space;
    };
    // On 6 wide the total is (3 - 1) * 2 + 2 + 1 - 6 = 1, so UPPER gives (0, 1) and LOWER (1, 0);
    // on 5 it is 2, and both give (1, 1). A 2x2 kernel on 6x5 needs nothing high and 1 wide. The
    // dilated row on 9x8 needs 8 + 4 + 1 - 9 = 4 and 6 + 4 + 1 - 8 = 3, and its output is ceil(9 /
    // 2) = 5 by ceil(8 / 2) = 4. VALID has (5 - 3) / 2 + 1 = 2.
    const std::vector<Case> cases{
        {"SAME_UPPER", {1, 2, 5, 5}, {3, 3}, {2, 2}, std::nullopt, pads(1, 1, 1, 1), {3, 3}},
        {"SAME_LOWER", {1, 2, 5, 5}, {3, 3}, {2, 2}, std::nullopt, pads(1, 1, 1, 1), {3, 3}},
        {"SAME_UPPER", {1, 2, 6, 6}, {3, 3}, {2, 2}, std::nullopt, pads(0, 1, 0, 1), {3, 3}},
        {"SAME_LOWER", {1, 2, 6, 6}, {3, 3}, {2, 2}, std::nullopt, pads(1, 0, 1, 0), {3, 3}},
        {"SAME_UPPER", {1, 2, 6, 5}, {2, 2}, {2, 2}, std::nullopt, pads(0, 0, 0, 1), {3, 3}},
        {"SAME_UPPER", {1, 2, 7, 7}, {3, 3}, {3, 3}, std::nullopt, pads(1, 1, 1, 1), {3, 3}},
        {"SAME_UPPER", {1, 2, 9, 8}, {3, 3}, {2, 2}, V{2, 2}, pads(2, 2, 1, 2), {5, 4}},
        {"SAME_LOWER", {1, 2, 5, 5}, {3, 3}, {1, 1}, V{2, 2}, pads(2, 2, 2, 2), {5, 5}},
        {"VALID", {1, 2, 5, 5}, {3, 3}, {2, 2}, std::nullopt, pads(0, 0, 0, 0), {2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.strategy) + " " + ::testing::PrintToString(c.input));
        ValueMap attr{{"kernel_shape", Value(c.kernel)}, {"strides", Value(c.strides)}, {"auto_pad", Value(c.strategy)}};
        // Rows without dilations leave the attribute out instead of passing ones, so the default
        // of the import is used as well.
        if (c.dilations) attr.insert_or_assign("dilations", Value(*c.dilations));
        auto g = imported("Conv", attr, 1);
        // With false the sizes are read as N, C, spatial, the ONNX order.
        const auto in = std::make_shared<AIShape>(AIShape(c.input, false));
        // Shapes and values are both listed by input position. The data has a shape and a null
        // value, the weights a value and a null shape. The weights are laid out as filters, input
        // channels, kernel height, kernel width, so their channels must follow the input and their
        // kernel the attribute.
        g->conv->absorb_constant_inputs({in, nullptr},
                                        AILayer::ValueArrays{nullptr, zeros({4, c.input[1], c.kernel[0], c.kernel[1]})});
        EXPECT_EQ(g->conv->get_attribute("pad"), c.pad) << g->conv->get_attribute("pad").repr();
        // Comes after the absorption, because the output size is computed with the pads that were
        // set there; the out_space column would not match the zero pads of the record.
        const auto out = g->conv->compute_shapes(&g->graph, {in}, std::nullopt).output_shapes;
        ASSERT_EQ(out.size(), 1u);
        ASSERT_TRUE(out[0]);
        EXPECT_EQ(out[0]->get_values({AIShapeMap::H, AIShapeMap::W}), c.out_space);
    }
}

// A Conv node may leave out kernel_shape: its dilations then apply once the weights tell the
// filter size; for QLinearConv the SAME pads wait for it too.
TEST(Conv2DOnnx, DilationsWithoutKernelShape) {
    {
        // Until the absorption the record holds the plain list under orig_dilation and has no
        // dilation entry; the 3x3 weights below show that there are two axes.
        auto g = imported("Conv", {{"dilations", Value(V{2, 3})}}, 1);
        const auto in = std::make_shared<AIShape>(AIShape(V{1, 2, 9, 9}, false));
        g->conv->absorb_constant_inputs({in, nullptr}, AILayer::ValueArrays{nullptr, zeros({4, 2, 3, 3})});
        EXPECT_EQ(g->conv->get_attribute("dilation"), axes({{"H", 2}, {"W", 3}}));
        const auto out = g->conv->compute_shapes(&g->graph, {in}, std::nullopt).output_shapes;
        ASSERT_TRUE(out.at(0));
        // 9 - (3 - 1) * 2 = 5 high, 9 - (3 - 1) * 3 = 3 wide.
        EXPECT_EQ(out[0]->get_values({AIShapeMap::H, AIShapeMap::W}), (V{5, 3}));
    }
    {
        // One dilation for a one-dimensional kernel: H only.
        auto g = imported("Conv", {{"dilations", Value(V{2})}}, 1);
        const auto in = std::make_shared<AIShape>(AIShape(V{1, 2, 9}, false));
        // Weights with three dimensions have one spatial axis, so the single dilation must not be
        // given to W as well.
        g->conv->absorb_constant_inputs({in, nullptr}, AILayer::ValueArrays{nullptr, zeros({4, 2, 3})});
        EXPECT_EQ(g->conv->get_attribute("dilation"), axes({{"H", 2}})) << g->conv->get_attribute("dilation").repr();
    }
    {
        // SAME_UPPER with the dilated 3x3 window on 5x5: total 4, (2, 2).
        auto g = imported("Conv", {{"dilations", Value(V{2, 2})}, {"auto_pad", Value("SAME_UPPER")}}, 1);
        const auto in = std::make_shared<AIShape>(AIShape(V{1, 2, 5, 5}, false));
        g->conv->absorb_constant_inputs({in, nullptr}, AILayer::ValueArrays{nullptr, zeros({4, 2, 3, 3})});
        // The dilations have to be spread before the pads are computed: an undilated 3x3 kernel
        // would need a total of 2 here and give (1, 1).
        EXPECT_EQ(g->conv->get_attribute("pad"), pads(2, 2, 2, 2));
    }
    {
        // Dilations that fit no weight shape fail with the length message.
        auto g = imported("Conv", {{"dilations", Value(V{2, 2, 2})}}, 1);
        EXPECT_EQ(message_of<AssertionError>([&] {
                      // No input shape is passed, and the failure still comes, since the length is
                      // compared with the two spatial axes of the weights alone.
                      g->conv->absorb_constant_inputs({}, AILayer::ValueArrays{nullptr, zeros({4, 2, 3, 3})});
                  }),
                  "Attribute should have lenght in (1, len(filter_size))-> attr: [2, 2, 2] filter_size: 2");
    }
}

// A QLinearConv whose SAME pads could not be made at import (no kernel shape, or no input size)
// gets them from its weights and input shape: 3x3 stride 2 on 5x5 is (1, 1), on 6x6 (0, 1)
// for SAME_UPPER.
TEST(Conv2DOnnx, QLinearConvSamePadsAfterTheAbsorption) {
    struct Case {
        const char* what;
        ValueMap attr;
        V input;
        Value pad;
    };
    // The LOWER row on 6x6 has a total of 1, put at the beginning. The last row has no strides, so
    // they default to 1, and its total is 4 + 4 + 1 - 5 = 4.
    const std::vector<Case> cases{
        {"no kernel shape", {{"strides", Value(V{2, 2})}, {"auto_pad", Value("SAME_UPPER")}}, {1, 2, 5, 5},
         pads(1, 1, 1, 1)},
        {"no kernel shape, 6x6", {{"strides", Value(V{2, 2})}, {"auto_pad", Value("SAME_UPPER")}}, {1, 2, 6, 6},
         pads(0, 1, 0, 1)},
        {"kernel shape without input size",
         {{"kernel_shape", Value(V{3, 3})}, {"strides", Value(V{2, 2})}, {"auto_pad", Value("SAME_LOWER")}},
         {1, 2, 6, 6}, pads(1, 0, 1, 0)},
        {"dilations without kernel shape",
         {{"dilations", Value(V{2, 2})}, {"auto_pad", Value("SAME_LOWER")}}, {1, 2, 5, 5}, pads(2, 2, 2, 2)},
    };
    // The empty shape makes an array with no dimensions, so scales and zero points are scalars,
    // meaning one value for the whole tensor.
    auto scalar = [](float v) { return std::make_shared<NdArray>(NdArray::from_values<float>({v}, {})); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto g = imported("QLinearConv", c.attr, 7);
        // Slot i is ONNX input i: x, its scale and zero point, the weights, their scale and zero
        // point, then the scale and zero point of the output. Slot 0 stays null because the data
        // is no constant. The weights are therefore at 3, not at 1 as for Conv, and the optional
        // bias at 8 is left out.
        AILayer::ValueArrays v(8);
        v[1] = scalar(0.05f);
        v[2] = std::make_shared<NdArray>(NdArray::from_values<std::int8_t>({0}, {}));
        // Two input channels match C of every input in the table, and 3x3 matches the row that
        // does give a kernel shape.
        v[3] = std::make_shared<NdArray>(NdArray::zeros({4, 2, 3, 3}, DType::Int8));
        v[4] = scalar(0.2f);
        v[5] = std::make_shared<NdArray>(NdArray::from_values<std::int8_t>({0}, {}));
        v[6] = scalar(0.5f);
        v[7] = std::make_shared<NdArray>(NdArray::from_values<std::int8_t>({0}, {}));
        const auto in = std::make_shared<AIShape>(AIShape(c.input, false));
        g->conv->absorb_constant_inputs({in}, v);
        EXPECT_EQ(g->conv->get_attribute("pad"), c.pad) << g->conv->get_attribute("pad").repr();
    }
}

}  // namespace
}  // namespace unity_test_conv_2d_onnx
}  // namespace corvane
