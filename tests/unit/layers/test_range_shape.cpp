// The layers that fold at conversion: Range's sequences against numpy.arange (integer and float,
// steps towards and away from the limit) and its refusals (a zero or non-finite input, an input
// that is no constant); Shape's refusals in a graph (a network output; fed by an input and
// feeding nothing) and an ONNX Shape's reading of the model's sizes from its held shape;
// BroadcastArgs against numpy's broadcast of the same shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/range/range.hpp"
#include "irs/objects/layers/shape/shape.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/python_script.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/nd_array.hpp"

namespace unity_test_range_shape {

using namespace corvane;
using testing_support::message_of;

namespace {

// Goes through the standard factory, so the tests meet the class that is registered for the type.
// The attribute map is handed over empty rather than null; tests that need attributes add them
// with set_attribute.
AILayerPtr make(AILayerType type, const std::string& name) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = type;
    d.attributes = std::make_shared<ValueMap>();
    return AILayerFactory::standard().create_layer(std::move(d));
}

// Builds rank 0 arrays (the shape list is {}) in the order start, limit, delta. Range reads its
// inputs by position, so the order must stay. The doubles are stored as `type`, which lets one
// helper serve the integer and the float cases.
AILayer::ValueArrays scalars(double start, double limit, double delta, DType type) {
    AILayer::ValueArrays v;
    for (double x : {start, limit, delta}) v.push_back(std::make_shared<NdArray>(NdArray::full({}, x, type)));
    return v;
}

// The format must stay equal to the script's "%.6g" joined by ", ", because the two sides are
// compared as text. An empty array gives "[]", as the script prints for an empty range.
std::string values_text(const NdArray& a) {
    std::vector<std::string> parts;
    for (std::int64_t i = 0; i < a.size(); ++i) parts.push_back(fmt::format("{:.6g}", a.get(i)));
    return fmt::format("[{}]", fmt::join(parts, ", "));
}

}  // namespace

// Python runs once for the whole table: one case per line goes in on stdin and one line per case
// comes back. The answers are then compared as text, the length first and the values after it.
TEST(RangeLayer, SequencesAreNumpysArange) {
    struct Case {
        double start, limit, delta;
        DType type;
    };
    // The limit is excluded: -7 to 8 by 3 gives -7, -4, -1, 2, 5, and 1 to 0 by -0.3 gives four
    // values, 1, 0.7, 0.4, 0.1. Three cases are empty: start equal to limit (3, 3, 1) and two
    // whose step leads away from the limit (0, 5, -1 and 2, -1, 0.25).
    const std::vector<Case> cases = {
        {0, 5, 1, DType::Int64},    {1, 10, 4, DType::Int64},    {5, 0, -2, DType::Int64},
        {3, 3, 1, DType::Int64},    {0, 5, -1, DType::Int64},    {-7, 8, 3, DType::Int32},
        {0, 1.5, 0.5, DType::Float32}, {1, 0, -0.3, DType::Float32}, {2, -1, 0.25, DType::Float32},
    };
    std::string input;
    // Whole doubles print without a decimal point ("5"), which Python's int() needs. The Int32
    // case is sent as int64: its values are the same in both types, and the layer's own dtype is
    // checked separately below.
    for (const Case& c : cases)
        input += fmt::format("{} {} {} {}\n", c.start, c.limit, c.delta, c.type == DType::Float32 ? "float32" : "int64");
    const auto run = testing_support::python_script("range_numpy", R"(
import sys
import numpy as np
for line in sys.stdin:
    s, l, d, t = line.split()
    conv = float if t == "float32" else int
    a = np.arange(np.array(conv(s), dtype=t), np.array(conv(l), dtype=t), np.array(conv(d), dtype=t))
    print(len(a), "[" + ", ".join("%.6g" % v for v in a) + "]")
)",
                                                    input);
    // A machine without Python or numpy has no reference to compare with, so the test is skipped
    // there and does not fail.
    if (!run || run->status != 0) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
    std::istringstream lines(run->out);
    // The same order as the input lines, which is what pairs a case with its answer. If the output
    // ends early, the ASSERT on getline stops the test.
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("start {} limit {} delta {}", c.start, c.limit, c.delta));
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        auto r = make(AILayerType::RANGE, "r1");
        const auto values = std::optional<AILayer::ValueArrays>(scalars(c.start, c.limit, c.delta, c.type));
        // No graph and no input shapes are given: the length follows from the three constant
        // values alone. The shapes computed here are then passed on to compute_out_values.
        const auto shapes = r->compute_shapes(nullptr, {}, values);
        ASSERT_EQ(shapes.output_shapes.size(), 1u);
        const auto out = r->compute_out_values({}, values, shapes.output_shapes);
        const NdArray& got = *(*out)[0];
        EXPECT_EQ(got.dtype(), c.type);
        // The length is taken from the BATCH axis of the computed shape and not from the array, so
        // shape and values are both held against numpy. For 5, 0, -2 the two sides read "3 [5, 3,
        // 1]".
        EXPECT_EQ(fmt::format("{} {}", shapes.output_shapes[0]->get_value(AIShapeMap::BATCH), values_text(got)), line);
    }
}

// The refusals come from compute_shapes, before values are asked for. The whole text is compared,
// so a change of wording in the layer shows up here.
TEST(RangeLayer, ZeroAndNonFiniteInputsAreModelErrors) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    struct Refused {
        double start, limit, delta;
        DType type;
        std::string said;
    };
    // A delta of 0 has no length to give, and it is refused for integers and floats alike. The
    // non-finite cases put the bad value in a different input each time, while the message lists
    // all three inputs.
    const std::vector<Refused> cases = {
        {0, 5, 0, DType::Int64, "Range r1: delta is 0"},
        {0, 5, 0, DType::Float32, "Range r1: delta is 0"},
        {nan, 5, 1, DType::Float32, "Range r1: start nan, limit 5 and delta 1 must be finite"},
        {0, inf, 1, DType::Float32, "Range r1: start 0, limit inf and delta 1 must be finite"},
        {0, 1, -inf, DType::Float32, "Range r1: start 0, limit 1 and delta -inf must be finite"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.said);
        auto r = make(AILayerType::RANGE, "r1");
        const auto values = std::optional<AILayer::ValueArrays>(scalars(c.start, c.limit, c.delta, c.type));
        EXPECT_EQ(message_of<InvalidModelError>([&] { r->compute_shapes(nullptr, {}, values); }), c.said);
    }
    // An input that is no constant: the first one missing names itself.
    auto r = make(AILayerType::RANGE, "r1");
    // Limit and delta are both missing, yet the message names limit: the inputs are checked in
    // order and the first gap ends the check.
    AILayer::ValueArrays partial = scalars(0, 5, 1, DType::Int64);
    partial[1] = nullptr;
    partial[2] = nullptr;
    EXPECT_EQ(message_of<NotImplementedError>([&] { r->compute_shapes(nullptr, {}, partial); }),
              "Cannot compute output shape of r1 because limit cannot be computed as a constant");
    // Range has no C function to name. It has to be folded away before C code is written, so
    // asking for one is an assertion and not a model error.
    EXPECT_EQ(message_of<AssertionError>([&] { (void)r->get_c_functions(); }), "r1 of type range has not been removed");
}

TEST(ShapeLayer, RefusedAsAnOutputAndAsTheOnlyLayer) {
    const auto in_shape = std::make_shared<AIShape>(ShapeValues{1, 4, 6}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::CH});
    // Both graphs hold x feeding s1. They differ in the set_output_layers call alone, and that
    // decides which of the two refusals is given.
    for (const bool is_output : {true, false}) {
        SCOPED_TRACE(is_output ? "a network output" : "feeding nothing");
        AIGraph graph;
        auto input = testing_support::stand_in("x", AILayerType::INPUT);
        auto shape = make(AILayerType::SHAPE, "s1");
        graph.add_layer(input);
        graph.add_layer(shape, {{input, 0}});
        if (is_output) graph.set_output_layers(std::vector<AILayerPtr>{shape});
        // The layer looks up its place in the graph, so it must be added and connected before this
        // call.
        const std::string said = message_of<NotImplementedError>([&] { shape->compute_shapes(&graph, {in_shape}, {}); });
        EXPECT_EQ(said, is_output ? "Shape layer cannot be an output of the network"
                                  : "Shape layer is not supported when it is the only layer of a network");
    }
    // Fed by a layer that is no input and feeding something, it gives the sizes in its input's order.
    AIGraph graph;
    auto input = testing_support::stand_in("x", AILayerType::INPUT);
    auto middle = testing_support::stand_in("m");
    auto shape = make(AILayerType::SHAPE, "s1");
    auto after = testing_support::stand_in("a");
    graph.add_layer(input);
    graph.add_layer(middle, {{input, 0}});
    graph.add_layer(shape, {{middle, 0}});
    graph.add_layer(after, {{shape, 0}});
    graph.set_output_layers(std::vector<AILayerPtr>{after});
    // No constant values are passed in, and output_values still come back: the sizes are known
    // from the input's shape.
    const auto computed = shape->compute_shapes(&graph, {in_shape}, {});
    ASSERT_TRUE(computed.output_values);
    EXPECT_EQ((*computed.output_values)[0]->to_int64s(), (std::vector<std::int64_t>{1, 4, 6}));
    // The result is a list of sizes, so its own shape has one axis, as long as the input's rank: 3
    // for (1, 4, 6).
    EXPECT_EQ(computed.output_shapes[0]->str(), "(BATCH: 3)");
}

// An ONNX Shape answers the model tensor's sizes: past the axes of one the import puts in front
// of its held shape; it stops, naming itself, where the held shape cannot be read so (rank not
// known, other axes in front, fewer axes, a size the model states otherwise).
TEST(ShapeLayer, OnnxShapeAnswersTheModelsSizesOrStops) {
    using M = AIShapeMap;
    // `held` and `map` are the sizes and axis names of the input's shape as the layer sees it.
    // `rank` and `stated` are what the import recorded of the model's tensor; a none `stated`
    // leaves its attribute unset.
    struct Case {
        ShapeValues held;
        ShapeMap map;
        Value rank;
        Value stated;
        std::string want;  // the answer, or the end of the stop's text
    };
    const ShapeMap bhwc{M::BATCH, M::H, M::W, M::CH};
    const auto list = [](std::vector<std::int64_t> v) {
        ValueList l;
        for (auto e : v) l.emplace_back(e);
        return Value(std::move(l));
    };
    // Four held axes against a rank of 3 leave 4 - 3 = 1 axis in front. It is passed over if it is
    // a BATCH of 1, giving [10, 2, 16], and refused if it holds 2. Rank 4 passes over nothing and
    // keeps the held order, also for BATCH, CH, H, W. A stated -1 matches any size, so the held 2
    // is the answer there. Stated sizes are matched after the skip, which is why axis 0 holds 10.
    const std::vector<Case> cases = {
        {{1, 10, 2, 16}, bhwc, Value(std::int64_t{3}), Value(), "[10, 2, 16]"},
        {{1, 10, 2, 16}, bhwc, Value(std::int64_t{3}), list({10, -1, 16}), "[10, 2, 16]"},
        {{1, 10, 2, 16}, bhwc, Value(std::int64_t{4}), Value(), "[1, 10, 2, 16]"},
        {{2, 4, 6, 6}, ShapeMap{M::BATCH, M::CH, M::H, M::W}, Value(std::int64_t{4}), Value(), "[2, 4, 6, 6]"},
        {{1, 10, 2, 16}, bhwc, Value(), Value(), "the rank of the model's tensor is not known"},
        {{2, 10, 2, 16}, bhwc, Value(std::int64_t{3}), Value(),
         "its 1 leading axes are not axes of one in front of the model's 3"},
        {{10, 2, 16}, ShapeMap{M::H, M::W, M::CH}, Value(std::int64_t{4}), Value(),
         "it has fewer axes than the model's tensor (4)"},
        {{1, 10, 2, 16}, bhwc, Value(std::int64_t{3}), list({2, 10, 16}), "axis 0 holds 10 where the model states 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        AILayerPtr shape = make(AILayerType::SHAPE, "s1");
        // Set even when the rank is none. A recorded but unknown rank stops the layer, while a
        // missing attribute, as for s2 at the end, lets the held shape be the answer.
        shape->set_attribute("onnx_rank", c.rank);
        if (!c.stated.is_none()) shape->set_attribute("onnx_sizes", c.stated);
        const ShapeList in{std::make_shared<AIShape>(c.held, c.map)};
        // `want` also selects the branch: a text starting with "[" is an expected answer, anything
        // else the end of an expected refusal.
        if (c.want.starts_with("[")) {
            const auto out = shape->compute_out_values(in, std::nullopt, {});
            EXPECT_EQ(fmt::format("[{}]", fmt::join((*out)[0]->to_int64s(), ", ")), c.want);
        } else {
            const std::string said = message_of<NotImplementedError>([&] { shape->compute_out_values(in, std::nullopt, {}); });
            EXPECT_TRUE(said.starts_with("Shape s1: the sizes of its input in the model cannot be read exactly from its "
                                         "shape as held, ")) << said;
            EXPECT_TRUE(said.ends_with(c.want)) << said;
        }
    }
    // Without the import's record (TFLite SHAPE, Keras) the held shape is the answer.
    AILayerPtr plain = make(AILayerType::SHAPE, "s2");
    const ShapeList in{std::make_shared<AIShape>(ShapeValues{1, 10, 2, 16}, bhwc)};
    EXPECT_EQ((*plain->compute_out_values(in, std::nullopt, {}))[0]->to_int64s(), (std::vector<std::int64_t>{1, 10, 2, 16}));
}

TEST(BroadcastArgsLayer, IsNumpysBroadcastOfTheTwoShapes) {
    struct Case {
        std::vector<std::int64_t> a, b, want;  // want: numpy.broadcast_shapes(a, b)
    };
    // Shapes are aligned at their last axis: (1, 3, 1) with (4) sets 4 against 1 and gives (1, 3,
    // 4). A 0 against a 1 stays 0, so (5, 0) with (1) is (5, 0); taking the larger size would give
    // 1 there.
    const std::vector<Case> cases = {
        {{1, 3, 1}, {4}, {1, 3, 4}}, {{2, 1}, {1, 5, 1, 3}, {1, 5, 2, 3}}, {{5, 0}, {1}, {5, 0}}, {{7}, {7}, {7}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("({}) with ({})", fmt::join(c.a, ", "), fmt::join(c.b, ", ")));
        auto l = make(AILayerType::BROADCAST_ARGS, "b1");
        // The inputs are one-dimensional arrays whose values are shapes, so an input's own shape
        // is the number of those values: (3) for {1, 3, 1}.
        const auto sa = std::make_shared<AIShape>(ShapeValues{static_cast<std::int64_t>(c.a.size())}, ShapeMap{AIShapeMap::CH});
        const auto sb = std::make_shared<AIShape>(ShapeValues{static_cast<std::int64_t>(c.b.size())}, ShapeMap{AIShapeMap::CH});
        AILayer::ValueArrays v{std::make_shared<NdArray>(NdArray::from_int64s(c.a, {static_cast<std::int64_t>(c.a.size())}, DType::Int32)),
                               std::make_shared<NdArray>(NdArray::from_int64s(c.b, {static_cast<std::int64_t>(c.b.size())}, DType::Int32))};
        const auto computed = l->compute_shapes(nullptr, {sa, sb}, v);
        ASSERT_TRUE(computed.output_values);
        EXPECT_EQ((*computed.output_values)[0]->to_int64s(), c.want);
        // The output's single size is the rank of the broadcast shape, 4 for (1, 5, 2, 3).
        EXPECT_EQ(computed.output_shapes[0]->get_values(), (ShapeValues{static_cast<std::int64_t>(c.want.size())}));
    }
    auto l = make(AILayerType::BROADCAST_ARGS, "b1");
    const auto s3 = std::make_shared<AIShape>(ShapeValues{3}, ShapeMap{AIShapeMap::CH});
    // Positions 0 and 2 agree; at position 1 the sizes are 3 and 5 and neither is 1, so the
    // message points there.
    AILayer::ValueArrays v{std::make_shared<NdArray>(NdArray::from_int64s({2, 3, 4}, {3}, DType::Int32)),
                           std::make_shared<NdArray>(NdArray::from_int64s({2, 5, 4}, {3}, DType::Int32))};
    EXPECT_EQ(message_of<NotImplementedError>([&] { l->compute_shapes(nullptr, {s3, s3}, v); }),
              "BroadcastArgs b1: the shapes (2, 3, 4) and (2, 5, 4) do not broadcast: sizes 3 and 5 at position 1");
    // A null entry stands for an input without a constant value. Its shape is still given, which
    // shows that knowing the shape is not enough.
    v[1] = nullptr;
    EXPECT_EQ(message_of<NotImplementedError>([&] { l->compute_shapes(nullptr, {s3, s3}, v); }),
              "BroadcastArgs b1: shapes computed at run time are not supported; both inputs must be constants at "
              "conversion");
}

}  // namespace unity_test_range_shape
