// The ONNX import of the pooling nodes: the record of each of the six operators, the pads of
// the auto_pad strategies (ONNX's: total = max((ceil(in / s) - 1) * s + k - in, 0), the odd
// element at the end for SAME_UPPER, at the beginning for SAME_LOWER) and the refused settings.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/pool/pool.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/onnx_window_record.hpp"
#include "unit/support/stand_in_layer.hpp"

namespace corvane {
namespace {

using testing_support::info_of;
using testing_support::message_of;
using testing_support::pads;
using V = std::vector<std::int64_t>;

// Runs the Pool import on a single node named "p" and returns the descriptions before any layer is
// built from them, so a test can look at the bare record. The two leading pointers are null, so
// whatever the import learns about attributes and input shapes must come in through `info`. The
// name "p" comes back in the record and in the error texts compared further down.
std::vector<AILayerDescription> import(const std::string& type, const Value& info) {
    return Pool::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "p", type, info});
}

// Pins the complete record of a plain max pool, where the table test below compares chosen keys of
// many nodes.
TEST(PoolOnnx, MaxPoolRecord) {
    const auto r = import("MaxPool", info_of({{"kernel_shape", Value(V{3, 3})},
                                              {"strides", Value(V{2, 2})},
                                              {"pads", Value(V{1, 1, 1, 1})}}));
    // The size is asserted before r[0] is touched, so an empty result ends the test instead of
    // indexing past the end.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].name, "p");
    EXPECT_EQ(r[0].layer_type, AILayerType::POOL);
    // The comparison covers the whole map, so an attribute added to the record fails here as
    // surely as a missing or changed one. A max pool therefore carries no count_include_pad.
    const ValueMap expected{{"pool_function", Value("max")}, {"pool_stride", Value(V{2, 2})},
                            {"pool_size", Value(V{3, 3})},   {"pool_pad", pads(1, 1, 1, 1)},
                            {"ceil_mode", Value("floor")},   {"pad_strategy", Value("NOTSET")},
                            {"rounding", Value("half_even")}};
    EXPECT_EQ(*r[0].attributes, expected);
    ASSERT_EQ(r[0].formats.size(), 1u);
    EXPECT_EQ(r[0].formats.at("out_0"), AIFormat::get_default_float32());
    // The record must also be acceptable to the layer's own construction, not just equal to the
    // expected map.
    EXPECT_NO_THROW(make_layer<Pool>(r[0]));
}

// Each row imports one node and checks a subset of its record: the keys in `expected` must be
// there with these values, those in `absent` must not be there, and other keys are left alone. A
// row can so name just the attributes its setting influences.
TEST(PoolOnnx, WindowedPools) {
    struct Case {
        const char* what;
        std::string type;
        ValueMap attr;
        // Shape of the node's input, channels first. With nullopt the import gets no shape, and -1
        // stands for a size that is not known, so a SAME strategy cannot work out its pads in
        // either case.
        std::optional<V> input;
        ValueMap expected;
        std::vector<std::string> absent;
    };
    // pads() takes top, bottom, left, right, while ONNX lists the beginnings first and then the
    // ends: {0, 1, 2, 3} becomes pads(0, 2, 1, 3). A one-dimensional window fills the first pair
    // and leaves the second at 0. For SAME on 6x6 with kernel 3 and stride 2 the total is (3 - 1)
    // * 2 + 3 - 6 = 1, put at the end by UPPER and at the beginning by LOWER. On 5x7 with kernel
    // 2x4 and the default stride 1 the totals are 1 and 3, which LOWER splits into 1 + 0 and 2 +
    // 1.
    const std::vector<Case> cases{
        {"pads in ONNX order", "MaxPool", {{"kernel_shape", Value(V{2, 2})}, {"pads", Value(V{0, 1, 2, 3})}}, std::nullopt,
         {{"pool_pad", pads(0, 2, 1, 3)}, {"rounding", Value("half_even")}}, {"count_include_pad"}},
        {"one-dimensional", "MaxPool",
         {{"kernel_shape", Value(V{3})}, {"strides", Value(V{2})}, {"pads", Value(V{1, 2})}}, std::nullopt,
         {{"pool_size", Value(V{3})}, {"pool_stride", Value(V{2})}, {"pool_pad", pads(1, 2, 0, 0)}}, {}},
        {"defaults", "AveragePool", {}, std::nullopt,
         {{"pool_function", Value("avg")}, {"pool_size", Value(V{1, 1})}, {"pool_stride", Value(V{1, 1})},
          {"pool_pad", pads(0, 0, 0, 0)}, {"ceil_mode", Value("floor")}, {"count_include_pad", Value(0)},
          {"rounding", Value("half_even")}},
         {}},
        {"ceil mode and count_include_pad", "AveragePool",
         {{"kernel_shape", Value(V{3, 3})}, {"ceil_mode", Value(1)}, {"count_include_pad", Value(1)}}, std::nullopt,
         {{"ceil_mode", Value("ceil")}, {"count_include_pad", Value(1)}}, {}},
        {"SAME_UPPER stride 2 on 5x5, pads ignored", "MaxPool",
         {{"kernel_shape", Value(V{3, 3})}, {"strides", Value(V{2, 2})}, {"pads", Value(V{0, 0, 0, 0})},
          {"auto_pad", Value("SAME_UPPER")}},
         V{1, 8, 5, 5}, {{"pool_pad", pads(1, 1, 1, 1)}, {"pad_strategy", Value("SAME_UPPER")}}, {}},
        {"SAME_UPPER stride 2 on 6x6", "MaxPool",
         {{"kernel_shape", Value(V{3, 3})}, {"strides", Value(V{2, 2})}, {"auto_pad", Value("SAME_UPPER")}},
         V{1, 8, 6, 6}, {{"pool_pad", pads(0, 1, 0, 1)}}, {}},
        {"SAME_LOWER stride 2 on 6x6", "MaxPool",
         {{"kernel_shape", Value(V{3, 3})}, {"strides", Value(V{2, 2})}, {"auto_pad", Value("SAME_LOWER")}},
         V{1, 8, 6, 6}, {{"pool_pad", pads(1, 0, 1, 0)}}, {}},
        {"SAME_LOWER even kernel on 5x7", "AveragePool",
         {{"kernel_shape", Value(V{2, 4})}, {"auto_pad", Value("SAME_LOWER")}},
         V{1, 8, 5, 7}, {{"pool_pad", pads(1, 0, 2, 1)}}, {}},
        {"SAME_UPPER one-dimensional", "MaxPool",
         {{"kernel_shape", Value(V{3})}, {"strides", Value(V{2})}, {"auto_pad", Value("SAME_UPPER")}},
         V{1, 8, 6}, {{"pool_pad", pads(0, 1, 0, 0)}}, {}},
        {"SAME_UPPER without input shapes: pads wait for the shapes", "MaxPool",
         {{"kernel_shape", Value(V{3, 3})}, {"auto_pad", Value("SAME_UPPER")}}, std::nullopt,
         {{"pool_pad", Value()}, {"pad_strategy", Value("SAME_UPPER")}}, {}},
        {"SAME_UPPER with a symbolic size: pads wait for the shapes", "MaxPool",
         {{"kernel_shape", Value(V{3, 3})}, {"auto_pad", Value("SAME_UPPER")}}, V{1, 8, -1, 5},
         {{"pool_pad", Value()}}, {}},
        {"VALID", "MaxPool", {{"kernel_shape", Value(V{3, 3})}, {"pads", Value(V{1, 1, 1, 1})}, {"auto_pad", Value("VALID")}},
         V{1, 8, 5, 5}, {{"pool_pad", pads(0, 0, 0, 0)}, {"pad_strategy", Value("VALID")}}, {}},
        {"NOTSET keeps the pads", "MaxPool",
         {{"kernel_shape", Value(V{3, 3})}, {"pads", Value(V{1, 0, 1, 0})}, {"auto_pad", Value("NOTSET")}}, V{1, 8, 5, 5},
         {{"pool_pad", pads(1, 1, 0, 0)}}, {}},
        {"dilations of one pass, unrecorded", "AveragePool", {{"kernel_shape", Value(V{2, 2})}, {"dilations", Value(V{1, 1})}},
         std::nullopt, {{"pool_size", Value(V{2, 2})}}, {"pool_dilation"}},
        {"dilations kept, height first", "MaxPool", {{"kernel_shape", Value(V{3, 2})}, {"dilations", Value(V{2, 3})}},
         std::nullopt, {{"pool_size", Value(V{3, 2})}, {"pool_dilation", Value(V{2, 3})}}, {}},
        {"one-dimensional dilation", "AveragePool", {{"kernel_shape", Value(V{3})}, {"dilations", Value(V{3})}},
         std::nullopt, {{"pool_dilation", Value(V{3})}}, {}},
        // The window spans (3 - 1) * 2 + 1 = 5: totals of 4 (9 high) and 3 (10 wide) at stride 2.
        {"SAME_UPPER pads of the dilated extent", "MaxPool",
         {{"kernel_shape", Value(V{3, 3})}, {"strides", Value(V{2, 2})}, {"dilations", Value(V{2, 2})},
          {"auto_pad", Value("SAME_UPPER")}},
         V{1, 8, 9, 10}, {{"pool_pad", pads(2, 2, 1, 2)}}, {}},
        {"storage_order 0 passes", "MaxPool", {{"storage_order", Value(0)}}, std::nullopt, {{"pool_function", Value("max")}}, {}},
        {"storage_order is not read by an average pool", "AveragePool", {{"storage_order", Value(1)}}, std::nullopt,
         {{"pool_function", Value("avg")}}, {}},
        {"QLinearAveragePool", "QLinearAveragePool", {{"kernel_shape", Value(V{2, 2})}, {"count_include_pad", Value(1)}},
         std::nullopt, {{"pool_function", Value("avg")}, {"count_include_pad", Value(1)}, {"rounding", Value("half_even")}},
         {}},
    };
    // The trace puts the row's description into every failure below it, since the assertions are
    // shared by all rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = import(c.type, info_of(c.attr, c.input));
        ASSERT_EQ(r.size(), 1u);
        const ValueMap& a = *r[0].attributes;
        for (const auto& [k, v] : c.expected) {
            // Asserting the key first turns a missing attribute into a failure that names it,
            // before at() is called on the map.
            ASSERT_TRUE(a.contains(k)) << k;
            EXPECT_EQ(a.at(k), v) << k << ": " << a.at(k).repr();
        }
        for (const auto& k : c.absent) EXPECT_FALSE(a.contains(k)) << k;
        // The import records an output format for the float operators of this table and leaves it
        // out for the quantised one, so both directions are checked by one equality.
        EXPECT_EQ(r[0].formats.empty(), c.type == "QLinearAveragePool");
        // This also covers the rows whose pool_pad is still none: a layer must be constructible
        // before its pads are known.
        EXPECT_NO_THROW(make_layer<Pool>(r[0]));
    }
}

// A global pool has no kernel of its own in the node, so window and stride are both taken from the
// spatial sizes of the input: 1x64x7x5 gives 7x5 for each. The unequal sides would show a swap of
// height and width.
TEST(PoolOnnx, GlobalPools) {
    const auto r = import("GlobalAveragePool", info_of({}, V{1, 64, 7, 5}));
    ASSERT_EQ(r.size(), 1u);
    // Compared as a whole map: unlike the windowed average pool, this record holds neither
    // count_include_pad nor pad_strategy.
    const ValueMap expected{{"pool_function", Value("avg")}, {"pool_stride", Value(V{7, 5})},
                            {"pool_size", Value(V{7, 5})},   {"pool_pad", pads(0, 0, 0, 0)},
                            {"ceil_mode", Value("floor")},   {"rounding", Value("half_even")}};
    EXPECT_EQ(*r[0].attributes, expected);
    EXPECT_TRUE(r[0].formats.empty());
    EXPECT_NO_THROW(make_layer<Pool>(r[0]));

    // These calls index [0] directly and look at one attribute each, because the full record is
    // already pinned above.
    EXPECT_EQ(import("GlobalMaxPool", info_of({}, V{1, 4, 3, 3}))[0].attributes->at("pool_function"), Value("max"));
    // A max pool onto another quantisation requantises half to even too.
    EXPECT_EQ(import("GlobalMaxPool", info_of({}, V{1, 4, 3, 3}))[0].attributes->at("rounding"), Value("half_even"));
    EXPECT_EQ(import("QLinearGlobalAveragePool", info_of({}, V{1, 4, 3, 3}))[0].attributes->at("pool_function"),
              Value("avg"));
    // A one-dimensional input pools its one spatial axis (not the channels).
    EXPECT_EQ(import("GlobalAveragePool", info_of({}, V{1, 16, 9}))[0].attributes->at("pool_size"), Value(V{9}));
    // Without the input shape the window waits for the shape computation.
    const auto unknown = import("GlobalMaxPool", info_of({}));
    // The keys are present with a none value rather than left out, which is how the record says
    // that the window is still to be determined.
    EXPECT_TRUE(unknown[0].attributes->at("pool_size").is_none());
    EXPECT_TRUE(unknown[0].attributes->at("pool_stride").is_none());
    // A rank 5 input leaves three spatial axes. The text is compared to the letter, including the
    // count written as 3.0.
    EXPECT_EQ(message_of<NotImplementedError>(
                  [] { import("GlobalMaxPool", info_of({{"pads", Value(V{0, 0, 0, 0, 0, 0})}}, V{1, 4, 3, 3, 3})); }),
              "Pool on 3.0 dimensions is not supported");
}

// Two kinds of refusal are kept apart by exception type: NotImplementedError for a setting or
// operator that the pool does not take, InvalidModelError for dilations that make no sense for the
// window. A change of type fails as well as a change of wording.
TEST(PoolOnnx, RefusedNodes) {
    struct Case {
        std::string type;
        ValueMap attr;
        std::string message;
    };
    // The messages are matched exactly, down to the leading blank of the pad type text. The
    // three-axis kernels are refused with the same message whether pads or dilations come along.
    const std::vector<Case> cases{
        {"Conv", {}, "pool layer not supported: Conv"},
        // ONNX Runtime's contrib operator has no dilations.
        {"QLinearAveragePool", {{"kernel_shape", Value(V{2, 2})}, {"dilations", Value(V{1, 2})}},
         "The attribute dilations different from the default value is not supported for: QLinearAveragePool"},
        {"MaxPool", {{"storage_order", Value(1)}},
         "The attribute storage_order different from the default value is not supported for MaxPool"},
        {"MaxPool", {{"kernel_shape", Value(V{2, 2, 2})}, {"pads", Value(V{0, 0, 0, 0, 0, 0})}},
         "Only 1D and 2D Pooling are supported."},
        {"MaxPool", {{"kernel_shape", Value(V{2, 2, 2})}, {"dilations", Value(V{2, 2, 2})}},
         "Only 1D and 2D Pooling are supported."},
        {"MaxPool", {{"kernel_shape", Value(V{2, 2})}, {"auto_pad", Value("same")}}, " pad type not handled: same"},
    };
    // The same 1x3x5x5 input is given to every row, so a refusal comes from the node's type or
    // attributes and not from an absent shape.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(message_of<NotImplementedError>([&] { import(c.type, info_of(c.attr, V{1, 3, 5, 5})); }), c.message);
    }
    // Dilations out of range or not one an axis.
    for (const auto& [attr, message] : std::vector<std::pair<ValueMap, std::string>>{
             {{{"kernel_shape", Value(V{2, 2})}, {"dilations", Value(V{0, 1})}},
              "Layer 'p': dilation 0 is out of range (1..65535)"},
             {{{"kernel_shape", Value(V{2, 2})}, {"dilations", Value(V{2})}},
              "p: dilations of 1 entries for a window of 2 axes"},
             {{{"kernel_shape", Value(V{3, 3})}, {"dilations", Value(V{40000, 1})}},
              "Layer 'p': dilated kernel extent 80001 is out of range (1..65535)"}}) {
        // A dilation of 40000 lies within the range by itself, but with kernel 3 the extent is (3
        // - 1) * 40000 + 1 = 80001, past the 65535 limit. The extent thus needs its own check
        // besides the one on the factor.
        SCOPED_TRACE(message);
        EXPECT_EQ(message_of<InvalidModelError>([&] { import("MaxPool", info_of(attr, V{1, 3, 5, 5})); }), message);
    }
    // A bare map lacks the entries that info_of supplies, and the import reports that as a
    // KeyError instead of falling back to defaults.
    EXPECT_THROW(import("MaxPool", Value(ValueMap{})), KeyError);
    EXPECT_TRUE(Pool::class_record.onnx_channel_first(nullptr, AILayerType::POOL));
}

// A dilated window's output counts the places of its extent (k - 1) * d + 1, floor or ceil as
// ONNX: 9 high, k 3, d 2, pads 1 + 1, stride 2: (9 + 2 - 5) / 2 + 1 = 4; 10 wide, k 2, d 3, no pads,
// stride 3: (10 - 4) / 3 + 1 = 3, and with ceil_mode 1 on 11 wide: ceil(7 / 3) + 1 = 4.
TEST(PoolOnnx, DilatedOutputShapes) {
    // The last two rows share the width 11 and differ in the rounding alone: 7 / 3 is rounded up
    // to 3 or down to 2 before the 1 is added. The height divides evenly, (11 - 5) / 2 = 3, so it
    // stays 4 in both modes.
    for (const auto& [ceil, width, out_w] : std::vector<std::tuple<int, std::int64_t, std::int64_t>>{
             {0, 10, 3}, {1, 11, 4}, {0, 11, 3}}) {
        SCOPED_TRACE(::testing::PrintToString(std::make_tuple(ceil, width)));
        AILayerDescription d = import("MaxPool", info_of({{"kernel_shape", Value(V{3, 2})},
                                                          {"strides", Value(V{2, 3})},
                                                          {"pads", Value(V{1, 0, 1, 0})},
                                                          {"dilations", Value(V{2, 3})},
                                                          {"ceil_mode", Value(ceil)}}))[0];
        // Has to be set before the next statement, which moves the description into the layer.
        d.original_layer_type = "MaxPool";
        auto layer = make_layer<Pool>(std::move(d));
        EXPECT_TRUE(layer->is_dilated());
        // The extents follow (k - 1) * d + 1 per axis: (3 - 1) * 2 + 1 = 5 high and (2 - 1) * 3 +
        // 1 = 4 wide.
        EXPECT_EQ(layer->dilated_window(), (V{5, 4}));
        const auto in = std::make_shared<AIShape>(AIShape(V{1, 8, 9, width}, false));
        const auto out = layer->compute_shapes(nullptr, {in}, std::nullopt).output_shapes;
        ASSERT_EQ(out.size(), 1u);
        // The sizes are fetched by axis name, so the check does not depend on the order in which
        // the output shape stores its axes.
        EXPECT_EQ(out[0]->get_values({AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W}), (V{8, 4, out_w}));
    }
}

// The pads a SAME strategy leaves to the shape computation come out as ONNX's once the input is known.
TEST(PoolOnnx, DeferredSamePadsAndTheOutputShape) {
    // Both 6x6 rows end in the same 3x3 output, because the total padding of 1 is equal: (6 + 1 -
    // 3) / 2 + 1 = 3. Only the comparison of pool_pad can tell UPPER from LOWER.
    for (const auto& [strategy, input, pad] : std::vector<std::tuple<std::string, V, Value>>{
             {"SAME_UPPER", V{1, 8, 5, 5}, pads(1, 1, 1, 1)},
             {"SAME_UPPER", V{1, 8, 6, 6}, pads(0, 1, 0, 1)},
             {"SAME_LOWER", V{1, 8, 6, 6}, pads(1, 0, 1, 0)}}) {
        SCOPED_TRACE(strategy + " " + ::testing::PrintToString(input));
        // No input shape is handed to the import, which leaves pool_pad none in the description.
        AILayerDescription d = import("MaxPool", info_of({{"kernel_shape", Value(V{3, 3})},
                                                          {"strides", Value(V{2, 2})},
                                                          {"auto_pad", Value(strategy)}}))[0];
        d.original_layer_type = "MaxPool";
        auto layer = make_layer<Pool>(std::move(d));
        const auto in = std::make_shared<AIShape>(AIShape(input, false));
        const auto out = layer->compute_shapes(nullptr, {in}, std::nullopt).output_shapes;
        // Read after compute_shapes on purpose: that call stores the resolved pads in the layer
        // besides returning the output shape.
        EXPECT_EQ(layer->get_attribute("pool_pad"), pad) << layer->get_attribute("pool_pad").repr();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]->get_values({AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W}), (V{8, 3, 3}));
    }
}

}  // namespace
}  // namespace corvane
