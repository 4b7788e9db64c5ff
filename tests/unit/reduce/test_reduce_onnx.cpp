// The ONNX import of the reductions: the layer chains of each operator, the axes by operator set
// (attribute, constant input, none: every axis; no axes with noop_with_empty_axes: no layer; empty
// axes with it: no axis reduced), the axes input of a chain, and the refusals naming the layer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/reduce/reduce.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/onnx_node_record.hpp"
#include "utilities/nd_array.hpp"

namespace unity_test_reduce_onnx {

using namespace corvane;
using testing_support::message_of;
using testing_support::OnnxNodeRecord;

namespace {

using Ints = std::vector<std::int64_t>;

std::vector<AILayerDescription> import(const std::string& type, const OnnxNodeRecord& n) {
    return Reduce::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "r", type, n.value()});
}

std::shared_ptr<Reduce> make(const AILayerDescription& d) {
    return std::dynamic_pointer_cast<Reduce>(AILayerFactory::standard().create_layer(d));
}

AIShapePtr nchw(const ShapeValues& v) {
    return std::make_shared<AIShape>(v, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W});
}

std::string axes_text(const Reduce& r) {
    std::string t;
    for (AIShapeMap a : r.axes()) t += (t.empty() ? "" : " ") + axis_value(a).as_string();
    return t;
}

}  // namespace

TEST(ReduceOnnx, EachOperatorIsItsChainOfLayers) {
    struct Case {
        const char* type;
        std::vector<std::string> chain;  // layer name: kind (the reduction's operation or the function)
    };
    const std::vector<Case> cases = {
        {"ReduceMean", {"r: mean"}},
        {"ReduceProd", {"r: prod"}},
        {"ReduceL1", {"r_abs: abs", "r: sum"}},
        {"ReduceSumSquare", {"r_square: square", "r: sum"}},
        {"ReduceL2", {"r_square: square", "r_sum: sum", "r: sqrt"}},
        {"ReduceLogSum", {"r_sum: sum", "r: log"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        OnnxNodeRecord n;
        n.with("axes", Value(Ints{1})).with("keepdims", Value(std::int64_t{0}));
        std::vector<std::string> got;
        for (const AILayerDescription& d : import(c.type, n)) {
            const ValueMap& a = *d.attributes;
            const bool reduce = d.layer_type == AILayerType::REDUCE;
            got.push_back(d.name + ": " + a.at(reduce ? "operation" : "nonlinearity").as_string());
            if (reduce) {
                EXPECT_EQ(a.at("keepdims").as_int(), 0);
            }
        }
        EXPECT_EQ(got, c.chain);
    }
}

TEST(ReduceOnnx, AxesByOperatorSetAreNamedByTheInput) {
    const ShapeValues in{1, 3, 4, 5};
    // ReduceMean before 18: the attribute; none: every axis.
    OnnxNodeRecord attr;
    attr.with("axes", Value(Ints{-1, 2}));
    auto a = make(import("ReduceMean", attr).at(0));
    EXPECT_EQ(a->compute_shapes(nullptr, {nchw(in)}, std::nullopt).output_shapes.at(0)->get_values(),
              (ShapeValues{1, 3, 1, 1}));
    EXPECT_EQ(axes_text(*a), "W H");
    auto all = make(import("ReduceMax", OnnxNodeRecord{}).at(0));
    all->compute_shapes(nullptr, {nchw(in)}, std::nullopt);
    EXPECT_EQ(axes_text(*all), "BATCH CH H W");

    // ReduceSum from 13: the second input, read when the constants are absorbed.
    OnnxNodeRecord input;
    input.inputs = {"x", "axes"};
    input.with("keepdims", Value(std::int64_t{0}));
    auto s = make(import("ReduceSum", input).at(0));
    const auto axes = std::make_shared<NdArray>(NdArray::from_int64s({1}, NdShape{1}, DType::Int64));
    s->absorb_constant_inputs({nchw(in), nullptr}, AILayer::ValueArrays{nullptr, axes});
    EXPECT_EQ(s->compute_shapes(nullptr, {nchw(in), nullptr}, std::nullopt).output_shapes.at(0)->get_values(),
              (ShapeValues{1, 4, 5}));
    EXPECT_EQ(axes_text(*s), "CH");
    EXPECT_TRUE(s->input_can_be_removed({1}));
    EXPECT_FALSE(s->input_can_be_removed({0}));
    // Axes computed at run time stop by name.
    auto open = make(import("ReduceSum", input).at(0));
    EXPECT_EQ(message_of<NotImplementedError>([&] { open->compute_shapes(nullptr, {nchw(in)}, std::nullopt); }),
              "Reduce r: axes that are not constant (its axes input is computed at run time, so would be its "
              "output's shape; the generated code's buffers have fixed sizes)");
    // No axes and noop_with_empty_axes: the output is the input, no layer.
    OnnxNodeRecord noop;
    noop.with("noop_with_empty_axes", Value(std::int64_t{1}));
    EXPECT_TRUE(import("ReduceSum", noop).empty());
    noop.opset = 18;
    EXPECT_TRUE(import("ReduceMean", noop).empty());
    // An empty constant axes input with the flag: reduced over no axis, the shape kept.
    OnnxNodeRecord empty_noop;
    empty_noop.opset = 18;
    empty_noop.inputs = {"x", "axes"};
    empty_noop.with("noop_with_empty_axes", Value(std::int64_t{1})).with("keepdims", Value(std::int64_t{0}));
    auto e = make(import("ReduceMax", empty_noop).at(0));
    const auto none = std::make_shared<NdArray>(NdArray::from_int64s({}, NdShape{0}, DType::Int64));
    e->absorb_constant_inputs({nchw(in), nullptr}, AILayer::ValueArrays{nullptr, none});
    EXPECT_EQ(e->compute_shapes(nullptr, {nchw(in), nullptr}, std::nullopt).output_shapes.at(0)->get_values(), in);
    EXPECT_EQ(axes_text(*e), "");
    // Without it, an empty axes input reduces every axis.
    empty_noop.attr.erase("noop_with_empty_axes");
    auto every = make(import("ReduceMax", empty_noop).at(0));
    every->absorb_constant_inputs({nchw(in), nullptr}, AILayer::ValueArrays{nullptr, none});
    every->compute_shapes(nullptr, {nchw(in), nullptr}, std::nullopt);
    EXPECT_EQ(axes_text(*every), "BATCH CH H W");
}

TEST(ReduceOnnx, AxesTheLayerCannotTakeAreRefused) {
    OnnxNodeRecord twice;
    twice.with("axes", Value(Ints{1, -3}));
    auto t = make(import("ReduceMean", twice).at(0));
    EXPECT_EQ(message_of<InvalidModelError>([&] { t->compute_shapes(nullptr, {nchw({1, 3, 4, 5})}, std::nullopt); }),
              "Reduce r: axis -3 is given twice");
    OnnxNodeRecord outside;
    outside.with("axes", Value(Ints{4}));
    auto o = make(import("ReduceMean", outside).at(0));
    EXPECT_EQ(message_of<InvalidModelError>([&] { o->compute_shapes(nullptr, {nchw({1, 3, 4, 5})}, std::nullopt); }),
              "Reduce r: axis 4 is outside its input (BATCH: 1, CH: 3, H: 4, W: 5)");
}

// From 18 the axes are an input: a chain starting with abs or square takes the data first and
// hands the axes on to its reduction (the importer wires "chain_inputs", then drops it).
TEST(ReduceOnnx, AxesInputGoesPastTheChainsHeadToTheReduction) {
    for (const char* type : {"ReduceL1", "ReduceSumSquare", "ReduceL2"}) {
        SCOPED_TRACE(type);
        OnnxNodeRecord n;
        n.opset = 18;
        n.inputs = {"x", "axes"};
        const auto records = import(type, n);
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(records[0].layer_type, AILayerType::NON_LINEARITY);
        EXPECT_EQ(records[0].attributes->at("chain_inputs").as_list(), (ValueList{Value(std::int64_t{0})}));
        EXPECT_EQ(records[1].layer_type, AILayerType::REDUCE);
        EXPECT_EQ(records[1].attributes->at("chain_inputs").as_list(), (ValueList{Value(std::int64_t{1})}));
        EXPECT_EQ(records[1].attributes->at("axes_port").as_int(), 1);
        for (std::size_t k = 2; k < records.size(); ++k) EXPECT_FALSE(records[k].attributes->contains("chain_inputs"));
    }
    // Before 18 (or with no axes input) every record takes the chain's usual inputs.
    OnnxNodeRecord old;
    old.with("axes", Value(Ints{1}));
    for (const AILayerDescription& d : import("ReduceL1", old)) EXPECT_FALSE(d.attributes->contains("chain_inputs"));
}

}  // namespace unity_test_reduce_onnx
