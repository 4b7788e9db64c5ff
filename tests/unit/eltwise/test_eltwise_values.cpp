// The element-wise layer on constants and neighbours: folding, the simplifier hooks, the
// quantised ONNX operators' formats, the per-channel operand, new nodes and buffer overlays.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/ai_tensor.hpp"
#include "unit/eltwise/eltwise_fixture.hpp"
#include "unit/support/error_text.hpp"

using namespace corvane;
using namespace corvane::eltwise_test;
using testing_support::message_of;

namespace {

// Feeds constants, formats and neighbouring layers to the element-wise layer and checks what it
// decides from them. Folding wraps a layer with its producers so that constant inputs can be
// evaluated directly; the simplifier, QLinear and placeholder tests instead build a graph and ask
// the layer which inputs or formats it would use. OverlayGraph goes one level lower and adds
// tensors and arrays, since buffer sharing is decided on those. Expected numbers follow numpy and
// ONNX, and undefined integer results must raise an error naming the layer.
NdArrayPtr arr(const NdArray& a) { return std::make_shared<NdArray>(a); }

// An element-wise layer fed by two producers with the given output formats.
struct Folding {
    // The producers are there only to supply input formats; the values to fold are passed to
    // fold() separately. The graph is kept as a member so that the layer's connections last as
    // long as the layer is used.
    std::shared_ptr<Eltwise> layer;
    AIGraph graph;
    // Makes one producer per format, connected in order, so in_fmts[i] describes port i. Without
    // out_fmt the layer gets no "out_0" format; the quantised tests pass one because the result
    // must be encoded in it.
    Folding(const std::string& op, std::vector<AIFormatPtr> in_fmts, AIFormatPtr out_fmt = nullptr) {
        layer = eltwise(op);
        std::vector<LayerOutput> edges;
        for (std::size_t i = 0; i < in_fmts.size(); ++i) {
            auto p = producer("p" + std::to_string(i), in_fmts[i]);
            graph.add_layer(p);
            edges.emplace_back(p, 0);
        }
        graph.add_layer(layer, edges);
        if (out_fmt) layer->set_format("out_0", out_fmt);
    }
    // A null entry in values stands for an input that is not constant. The layer still answers
    // with a list of one entry, and a null entry there means "not folded", so callers test the
    // returned pointer before reading it.
    NdArrayPtr fold(std::vector<NdArrayPtr> values) {
        const auto r = layer->compute_out_values({}, AILayer::ValueArrays(values.begin(), values.end()), {});
        EXPECT_TRUE(r && r->size() == 1);
        return (*r)[0];
    }
};

}  // namespace

TEST(EltwiseFolding, OperationsOnRealIntegerAndBooleanValues) {
    struct Case {
        std::string op;
        NdArray a, b;
        NdArray expected;  // numpy, cast to numpy.result_type of the operands
    };
    // Integer division truncates while "mod" takes the divisor's sign: -7 / 2 gives -3, and -7 mod
    // 2 gives 1. Shifts keep only the bits of the operand's type: 255 << 1 is 510, which leaves
    // 254 in a uint8. The least int32 is paired with -1 under "fmod" because the plain C++
    // remainder overflows there, although the answer is 0.
    const std::vector<Case> cases = {
        {"div", NdArray::from_values<std::int32_t>({7, -7}), NdArray::from_values<std::int32_t>({2, 2}),
         NdArray::from_values<std::int32_t>({3, -3})},
        {"mod", NdArray::from_values<std::int32_t>({-7, 7}), NdArray::from_values<std::int32_t>({2, -2}),
         NdArray::from_values<std::int32_t>({1, -1})},
        {"mod", NdArray::from_values<double>({7.5}), NdArray::from_values<double>({2.0}), NdArray::from_values<double>({1.5})},
        // Comparisons and logic give booleans whatever the operands' type (numpy, ONNX).
        {"equal", NdArray::from_values<float>({1, 2}), NdArray::from_values<float>({1, 3}), NdArray::from_values<bool>({true, false})},
        {"not_equal", NdArray::from_values<float>({1, 2}), NdArray::from_values<float>({1, 3}), NdArray::from_values<bool>({false, true})},
        {"greater", NdArray::from_values<float>({1, 2, 3}), NdArray::from_values<float>({2}), NdArray::from_values<bool>({false, false, true})},
        {"greaterorequal", NdArray::from_values<std::int32_t>({1, 2, 3}), NdArray::from_values<std::int32_t>({2}),
         NdArray::from_values<bool>({false, true, true})},
        {"less", NdArray::from_values<float>({1, 2, 3}), NdArray::from_values<float>({2}), NdArray::from_values<bool>({true, false, false})},
        {"lessorequal", NdArray::from_values<float>({1, 2, 3}), NdArray::from_values<float>({2}), NdArray::from_values<bool>({true, true, false})},
        {"and", NdArray::from_values<bool>({true, true, false, false}), NdArray::from_values<bool>({true, false, true, false}),
         NdArray::from_values<bool>({true, false, false, false})},
        {"or", NdArray::from_values<bool>({true, true, false, false}), NdArray::from_values<bool>({true, false, true, false}),
         NdArray::from_values<bool>({true, true, true, false})},
        {"sub", NdArray::from_values<float>({1, 2, 3, 4, 5, 6}, {2, 3}), NdArray::from_values<float>({1, 1, 1}),
         NdArray::from_values<float>({0, 1, 2, 3, 4, 5}, {2, 3})},
        // A real first operand keeps its fraction: numpy gives 4.5 and 5.0 as float64.
        {"add", NdArray::from_values<float>({2.5f}), NdArray::from_values<std::int32_t>({2}), NdArray::from_values<double>({4.5})},
        {"mul", NdArray::from_values<float>({2.5f}), NdArray::from_values<std::int32_t>({2}), NdArray::from_values<double>({5.0})},
        // torch's attention scale sqrt(d), a Pow of two constants; a Min broadcast over a row.
        {"pow", NdArray::from_values<float>({4, 2}), NdArray::from_values<float>({0.5f, 3}), NdArray::from_values<float>({2, 8})},
        {"min", NdArray::from_values<float>({1, 5, -2, 7}, {2, 2}), NdArray::from_values<float>({3, 2}),
         NdArray::from_values<float>({1, 2, -2, 2}, {2, 2})},
        // ONNX Mod with fmod 1 (numpy.fmod): the dividend's sign, not the divisor's as mod.
        {"fmod", NdArray::from_values<float>({-7.25f, 7.25f, -4}), NdArray::from_values<float>({2, -2, 2}),
         NdArray::from_values<float>({-1.25f, 1.25f, -0.0f})},
        {"fmod", NdArray::from_values<std::int32_t>({-7, 7, -2147483647 - 1}),
         NdArray::from_values<std::int32_t>({2, -3, -1}), NdArray::from_values<std::int32_t>({-1, 1, 0})},
        {"xor", NdArray::from_values<bool>({true, true, false, false}), NdArray::from_values<bool>({true, false, true, false}),
         NdArray::from_values<bool>({false, true, true, false})},
        // numpy.left_shift / right_shift; a uint8 shifted by 8 or more is 0 (C widens it to int).
        {"bitshift_left", NdArray::from_values<std::uint8_t>({1, 255, 3, 1}), NdArray::from_values<std::uint8_t>({3, 1, 7, 8}),
         NdArray::from_values<std::uint8_t>({8, 254, 128, 0})},
        {"bitshift_right", NdArray::from_values<std::uint32_t>({4000000000u, 255, 1}),
         NdArray::from_values<std::uint32_t>({31, 4, 0}), NdArray::from_values<std::uint32_t>({1, 15, 1})},
        // Mean: numpy (a + b) * float32(1 / 2).
        {"avg", NdArray::from_values<float>({1, 2.5f}), NdArray::from_values<float>({2, -0.5f}),
         NdArray::from_values<float>({1.5f, 1})},
    };
    for (const auto& c : cases) {
        // The float format is used even for integer and boolean arrays. It carries no scale or
        // zero point, so the values are taken as they stand and the arrays' own types decide the
        // result type.
        Folding f(c.op, {f32(), f32()});
        const NdArrayPtr r = f.fold({arr(c.a), arr(c.b)});
        ASSERT_TRUE(r) << c.op;
        // The type needs its own check because to_doubles() erases it: an int32 3 and a float 3
        // would compare equal. The comparison as doubles also treats -0.0 and 0.0 as equal.
        EXPECT_EQ(r->dtype(), c.expected.dtype()) << c.op;
        EXPECT_EQ(r->shape(), c.expected.shape()) << c.op;
        EXPECT_EQ(r->to_doubles(), c.expected.to_doubles()) << c.op;
    }
    // Kept out of the table because NaN is unequal to itself, so comparing it with an expected
    // value would fail even for a right result. A maximum must pass NaN on instead of choosing the
    // 1.
    Folding nan("max", {f32(), f32()});
    const auto r = nan.fold({arr(NdArray::from_values<float>({NAN})), arr(NdArray::from_values<float>({1}))});
    EXPECT_TRUE(std::isnan(r->get(0)));
}

TEST(EltwiseFolding, EveryInputOrNone) {
    // The three inputs of a sum of constants: all take part (numpy: 1 + 10 + 100).
    Folding three("add", {f32(), f32(), f32()});
    const auto r = three.fold({arr(NdArray::from_values<float>({1})), arr(NdArray::from_values<float>({10})),
                               arr(NdArray::from_values<float>({100}))});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->to_doubles(), std::vector<double>{111});
    // Not every input constant, or an operation that does not fold: no value.
    Folding partial("add", {f32(), f32()});
    // One missing value is enough to give up, as a partial sum would not be the layer's output.
    EXPECT_FALSE(partial.fold({arr(NdArray::from_values<float>({1})), nullptr}));
    // "add" folds but "sum" does not, although both add their operands; these operations are
    // declined quietly with a null value, not with an error.
    for (const char* op : {"sum", "atan2", "squared_diff"}) {
        Folding other(op, {f32(), f32()});
        EXPECT_FALSE(other.fold({arr(NdArray::from_values<float>({1})), arr(NdArray::from_values<float>({2}))})) << op;
    }
    Folding bad("add", {f32(), f32()});
    // Shapes {2, 3} and {2} meet at the last axis with 3 against 2 and cannot broadcast. This is
    // an invalid model and not a case to skip, so it throws instead of returning null.
    EXPECT_THROW(bad.fold({arr(NdArray::from_values<float>({1, 2, 3, 4, 5, 6}, {2, 3})),
                           arr(NdArray::from_values<float>({1, 2}))}),
                 ValueError);
}

// A Mean of three: the sum times the float32 nearest 1/3, as ONNX Runtime computes it (numpy:
// (a + b + c) * float32(1 / 3) gives 1.6666667 and 2.3333335 where the sum over 3 gives 1.6666666
// and 2.3333333); values ONNX leaves undefined stop naming the layer.
TEST(EltwiseFolding, MeanOfThreeAndUndefinedValues) {
    Folding mean("avg", {f32(), f32(), f32()});
    // The sums are 1 + 1 + 3 = 5 and 2 + 2 + 3 = 7, chosen because multiplying by the rounded
    // third and dividing by 3 give different float32 results for them.
    const auto m = mean.fold({arr(NdArray::from_values<float>({1, 2})), arr(NdArray::from_values<float>({1, 2})),
                              arr(NdArray::from_values<float>({3, 3}))});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->dtype(), DType::Float32);
    // These are the exact float32 results written as doubles, so the comparison needs no tolerance
    // and tells neighbouring floats apart.
    EXPECT_EQ(m->to_doubles(), (std::vector<double>{1.6666667461395264, 2.3333334922790527}));
    Folding zero("fmod", {f32(), f32()});
    using corvane::testing_support::message_of;
    // The first element, 7 by 2, is well defined; a single bad element still has to stop the whole
    // fold.
    EXPECT_EQ(message_of<InvalidModelError>([&] {
                  zero.fold({arr(NdArray::from_values<std::int32_t>({7, 1})), arr(NdArray::from_values<std::int32_t>({2, 0}))});
              }),
              "Eltwise layer " + zero.layer->get_name() +
                  ": its fmod of constants holds an integer divided by zero, which ONNX leaves undefined");
    // ONNX Div of integers truncates toward zero in the operands' type: through float64 the
    // int64 2^53 + 1 lost its last bit; by zero, or the least int32 by -1, is no value at all.
    Folding div("div", {f32(), f32()});
    // 2^53 + 1 is the first positive integer that float64 cannot hold. Half of it is
    // 4503599627370496.5, so the negated value also shows that the quotient is cut toward zero and
    // not rounded down.
    const std::int64_t big = (std::int64_t{1} << 53) + 1;
    const auto q = div.fold({arr(NdArray::from_values<std::int64_t>({big, -big, -7})), arr(NdArray::from_values<std::int64_t>({1, 2, 2}))});
    ASSERT_TRUE(q);
    ASSERT_EQ(q->dtype(), DType::Int64);
    // Read as int64 on purpose: to_doubles() would round the first quotient back to 2^53 and hide
    // the very loss this checks for.
    const auto qs = q->view<std::int64_t>();
    EXPECT_EQ(std::vector<std::int64_t>(qs.begin(), qs.end()), (std::vector<std::int64_t>{big, -(big / 2), -3}));
    EXPECT_EQ(message_of<InvalidModelError>([&] {
                  div.fold({arr(NdArray::from_values<std::int32_t>({7, 1})), arr(NdArray::from_values<std::int32_t>({2, 0}))});
              }),
              "Eltwise layer " + div.layer->get_name() +
                  ": its div of constants holds an integer divided by zero, which ONNX leaves undefined");
    // The quotient would be 2147483648, one more than an int32 can hold. The operand is written as
    // -2147483647 - 1 because 2147483648 by itself does not fit an int.
    EXPECT_EQ(message_of<InvalidModelError>([&] {
                  div.fold({arr(NdArray::from_values<std::int32_t>({-2147483647 - 1})), arr(NdArray::from_values<std::int32_t>({-1}))});
              }),
              "Eltwise layer " + div.layer->get_name() +
                  ": its div of constants holds the least integer divided by -1, which overflows its type");
    // A float divides as numpy does: by zero gives infinity.
    const auto inf = div.fold({arr(NdArray::from_values<float>({1})), arr(NdArray::from_values<float>({0}))});
    ASSERT_TRUE(inf);
    EXPECT_TRUE(std::isinf(inf->get(0)));
    // Valid shift counts for a 32-bit operand end at 31. A uint8 shifted by 8 is accepted in the
    // table above and gives 0, so the limit is not simply the operand's width.
    Folding wide("bitshift_left", {f32(), f32()});
    EXPECT_EQ(message_of<InvalidModelError>([&] {
                  wide.fold({arr(NdArray::from_values<std::uint32_t>({1})), arr(NdArray::from_values<std::uint32_t>({32}))});
              }),
              "Eltwise layer " + wide.layer->get_name() +
                  ": its bitshift_left of constants holds a shift of 32 bits of a 32-bit integer, which ONNX leaves "
                  "undefined");
}

TEST(EltwiseFolding, QuantisedOperandsGiveCodesOfTheOutputType) {
    // The codes include both ends of int8 and the zero point of the first format, so that
    // clipping, a real zero and ordinary values are covered together.
    const NdArray a = NdArray::from_values<std::int8_t>({-128, -3, 0, 50, 127});
    const NdArray b = NdArray::from_values<std::int8_t>({10, 20, -20, 0, 5});
    // numpy: ((a + 3) * 0.5 + b * 0.25) / 0.75, rounded, plus the zero point, clipped.
    Folding s8("add", {qs8(0.5, -3), qs8(0.25, 0)}, qs8(0.75, 5));
    const auto r8 = s8.fold({arr(a), arr(b)});
    EXPECT_EQ(r8->dtype(), DType::Int8);
    // A code stands for scale * (code - zero point). First element: (-128 + 3) * 0.5 = -62.5, plus
    // 10 * 0.25 = 2.5 gives -60; divided by 0.75 that is -80, and adding the zero point 5 gives
    // -75.
    EXPECT_EQ(r8->to_int64s(), (std::vector<std::int64_t>{-75, 12, 0, 40, 93}));
    // An unsigned output keeps unsigned codes (216 is not the int8 -40).
    Folding u8("add", {qs8(0.5, -3), qs8(0.25, 0)}, qu8(0.75, 128));
    const auto ru = u8.fold({arr(a), arr(b)});
    EXPECT_EQ(ru->dtype(), DType::UInt8);
    // The same real sums with another zero point: the first is -80 + 128 = 48, and the last is
    // 66.25 / 0.75 = 88.33, rounded to 88, plus 128 = 216.
    EXPECT_EQ(ru->to_int64s(), (std::vector<std::int64_t>{48, 135, 123, 163, 216}));
    Folding mul("mul", {qs8(0.5, -3), qs8(0.25, 0)}, qs8(0.75, 5));
    // The first product, -62.5 * 2.5 = -156.25, divided by 0.75 and shifted by 5 would be about
    // -203, so it is clipped to -128. The second element is the real 0 and therefore gives the
    // output zero point, 5.
    EXPECT_EQ(mul.fold({arr(a), arr(b)})->to_int64s(), (std::vector<std::int64_t>{-128, 5, -5, 5, 113}));
    // Codes next to real values cannot be combined: no folding.
    Folding mixed("add", {qs8(0.5, -3), f32()}, qs8(0.75, 5));
    // The second operand has no scale, so the layer declines instead of treating its numbers as
    // codes.
    EXPECT_FALSE(mixed.fold({arr(a), arr(NdArray::from_values<float>({1, 1, 1, 1, 1}))}));
}

TEST(EltwiseSimplifier, NeutralOperandsAndPassThroughs) {
    const double inf = std::numeric_limits<double>::infinity();
    {
        AIGraph g;
        auto x = producer("x", f32());
        auto c = constant("inf", NdArray::from_values<float>({static_cast<float>(inf)}), f32());
        // Also infinite throughout, but with two elements. Such a constant can widen the result by
        // broadcasting, so dropping it could change the output shape; only the single-value
        // constant may be reported.
        auto many = constant("infs", NdArray::from_values<float>({static_cast<float>(inf), static_cast<float>(inf)}), f32());
        auto l = eltwise("min");
        g.add_layer(x);
        g.add_layer(c);
        g.add_layer(many);
        g.add_layer(l, {{x, 0}, {c, 0}, {many, 0}});
        EXPECT_EQ(l->get_bad_inputs(&g), (std::vector<AILayerPtr>{c}));
    }
    // "stored" is the raw number in the array. For a quantised format it is a code, and whether it
    // means zero depends on the zero point.
    struct SubCase {
        std::string what;
        AIFormatPtr fmt;
        float stored;
        bool bad;
    };
    // x - c is x only when c stands for the real 0.
    const std::vector<SubCase> subs = {
        {"float zero", f32(), 0.0f, true},
        {"code equal to its zero point", qs8(0.5, -128), -128.0f, true},
        {"code 0 of zero point -128 (real 64)", qs8(0.5, -128), 0.0f, false},
        {"float one", f32(), 1.0f, false},
    };
    for (const auto& c : subs) {
        AIGraph g;
        auto x = producer("x", c.fmt);
        auto k = constant("k", NdArray::from_values<float>({c.stored}), c.fmt);
        auto l = eltwise("sub");
        g.add_layer(x);
        g.add_layer(k);
        g.add_layer(l, {{x, 0}, {k, 0}});
        EXPECT_EQ(l->get_bad_inputs(&g).size(), c.bad ? 1u : 0u) << c.what;
        // The same operands the other way round: c - x is not x even for c = 0, so a constant in
        // first place must be kept whatever its value.
        AIGraph g2;
        auto l2 = eltwise("sub");
        g2.add_layer(k);
        g2.add_layer(x);
        g2.add_layer(l2, {{k, 0}, {x, 0}});
        EXPECT_TRUE(l2->get_bad_inputs(&g2).empty()) << c.what << " as the first operand";
    }
    // The constant is a stored 0 in each row; only the formats vary. x_in and x_out are the
    // formats the producer reads and writes.
    struct AddCase {
        std::string what;
        AIFormatPtr x_in, x_out, k_fmt;
        bool bad;
    };
    // A stored int8 0 is the real 0 only with zero point 0; with -128 it stands for 64. In the
    // last row the constant is a true zero, but the producer reads float and writes int8, and in
    // that case the addition is kept.
    const std::vector<AddCase> adds = {
        {"float zero", f32(), f32(), f32(), true},
        {"int8 zero of zero point 0", qs8(0.5, 0), qs8(0.5, 0), qs8(0.5, 0), true},
        {"int8 zero of zero point -128", qs8(0.5, 0), qs8(0.5, 0), qs8(0.5, -128), false},
        {"producer changes format", f32(), qs8(0.5, 0), f32(), false},
    };
    for (const auto& c : adds) {
        AIGraph g;
        auto x = producer("x", c.x_out, c.x_in);
        auto k = constant("k", NdArray::from_values<float>({0.0f}), c.k_fmt);
        auto l = eltwise("add");
        g.add_layer(x);
        g.add_layer(k);
        g.add_layer(l, {{x, 0}, {k, 0}});
        EXPECT_EQ(l->get_bad_inputs(&g).size(), c.bad ? 1u : 0u) << c.what;
    }
    {
        AIGraph g;
        auto x = producer("x", f32(), f32());
        auto one = constant("one", NdArray::from_values<float>({1.0f}), f32());
        auto l = eltwise("mul");
        g.add_layer(x);
        g.add_layer(one);
        g.add_layer(l, {{x, 0}, {one, 0}});
        // A factor of 1 leaves the values alone too, yet the layer does not report it: the
        // constant stays in the graph.
        EXPECT_TRUE(l->get_bad_inputs(&g).empty());
    }
    // One input passes through only where the operation is the identity on it.
    const std::vector<std::pair<std::string, bool>> ones = {
        {"sum", true}, {"add", true}, {"max", true}, {"not", false}, {"sub", false}, {"div", false}, {"pow", false}};
    for (const auto& [op, removed] : ones) {
        auto l = eltwise(op);
        // to_be_removed is called without a graph, so the number of recorded input shapes is what
        // tells one input from two.
        l->set_shapes({bhwc(1, 2, 2, 3)}, Direction::INPUT);
        EXPECT_EQ(l->to_be_removed(nullptr), removed) << op;
    }
    auto two = eltwise("sum");
    two->set_shapes({bhwc(1, 2, 2, 3), bhwc(1, 2, 2, 3)}, Direction::INPUT);
    EXPECT_FALSE(two->to_be_removed(nullptr));

    auto q = eltwise("add", "q", "QLinearAdd");
    std::vector<bool> got;
    // A QLinear operator lists data, scale and zero point for each operand, then the output's
    // scale and zero point. Ports 0 and 3 carry data and must stay; 1 is a scale and 7 the output
    // zero point, which can go once they are known as formats.
    for (int port : {0, 1, 3, 7}) got.push_back(q->input_can_be_removed({port}));
    EXPECT_EQ(got, (std::vector<bool>{false, true, false, true}));
    // The same port 1 is the second operand in a plain Add, so the answer has to depend on the
    // original operator type.
    EXPECT_FALSE(eltwise("add", "a", "Add")->input_can_be_removed({1}));
}

TEST(EltwiseQLinear, FormatsFromConstantsAndProducers) {
    auto values = [](std::vector<NdArray> v) {
        AILayer::ValueArrays out;
        for (auto& a : v) out.push_back(arr(a));
        return out;
    };
    // The empty shape makes a rank-0 scalar, unlike the one-element arrays used for the data
    // inputs.
    auto sc = [](double v) { return NdArray::from_values<float>({static_cast<float>(v)}, {}); };
    auto zp = [](std::uint8_t v) { return NdArray::from_values<std::uint8_t>({v}, {}); };
    auto l = eltwise("add", "qadd", "QLinearAdd");
    // Input order: first data, its scale and zero point, second data, its scale and zero point,
    // output scale, output zero point. The output zero point is int8 while the others are uint8,
    // to show that signedness comes from each zero point's own type.
    l->absorb_constant_inputs({}, values({NdArray::zeros({1}), sc(0.5), zp(128), NdArray::zeros({1}), sc(0.25), zp(0),
                                          sc(1.0), NdArray::from_values<std::int8_t>({10}, {})}));
    EXPECT_EQ(*l->get_format("in_0"), *qu8(0.5, 128));
    // The second operand keeps its original port number 3; the formats are not renumbered to 0 and
    // 1 at this stage.
    EXPECT_EQ(*l->get_format("in_3"), *qu8(0.25, 0));
    EXPECT_EQ(*l->get_format("out_0"), *qs8(1.0, 10));
    EXPECT_FALSE(l->has_format("in_1"));
    // A scale that is not constant: nothing changes.
    auto m = eltwise("mul", "qmul", "QLinearMul");
    AILayer::ValueArrays partial = values({NdArray::zeros({1}), sc(0.5), zp(1), NdArray::zeros({1}), sc(0.5), zp(1), sc(1.0), zp(3)});
    // Entry 6 is the output scale, the last scale in the list. Both inputs are fully described,
    // yet no format may be set, so a failure cannot leave a half-quantised layer.
    partial[6] = nullptr;
    EXPECT_THROW(m->absorb_constant_inputs({}, partial), ValueError);
    EXPECT_TRUE(m->get_formats().empty());
    auto plain = eltwise("add", "plain", "Add");
    // A plain Add has no scale inputs, so its constant is an operand and must not be read as a
    // quantisation parameter.
    plain->absorb_constant_inputs({}, values({sc(1.0)}));
    EXPECT_TRUE(plain->get_formats().empty());

    // compute_formats: a constant input takes the declared input format.
    AIGraph g;
    auto x = producer("x", qs8(0.1, 0));
    auto k = constant("k", NdArray::from_values<std::int8_t>({3}), f32());
    auto q = eltwise("mul", "qm", "QLinearMul");
    // The layer declares what port 1 should be while the constant still says float; the two have
    // to be brought together before the output format can be worked out.
    q->set_format("in_1", qs8(0.2, 1));
    g.add_layer(x);
    g.add_layer(k);
    g.add_layer(q, {{x, 0}, {k, 0}});
    // With no output format set, the layer would derive one from its inputs, but 0.1 with zero
    // point 0 and 0.2 with zero point 1 do not agree. rfind with position 0 tests that the message
    // starts with this text.
    EXPECT_EQ(message_of<AssertionError>([&] { q->compute_formats(g); }).rfind("Different input formats: ", 0), 0u);
    // The constant has taken the declared format even though the call ended in an error, so that
    // step comes before the comparison of inputs. The ordinary producer x is left as it was.
    EXPECT_EQ(*k->get_format("out_0"), *qs8(0.2, 1));
    EXPECT_EQ(*x->get_format("out_0"), *qs8(0.1, 0));
    // With the second argument set, the disagreement is tolerated: the input formats are still
    // returned, and "out_0" is simply absent.
    const AIFormatMap skipped = q->compute_formats(g, true);
    EXPECT_FALSE(skipped.contains("out_0"));
    EXPECT_EQ(*skipped.at("in_0"), *qs8(0.1, 0));
    // An output format set beforehand settles the matter, and inputs of different formats are then
    // accepted without the flag.
    q->set_format("out_0", qs8(0.3, 2));
    EXPECT_EQ(*q->compute_formats(g).at("out_0"), *qs8(0.3, 2));
}

TEST(EltwisePlaceholders, SinglePerChannelOrSingleValueConstant) {
    // "squeezed" is the shape expected of the returned values once axes of size 1 are dropped; a
    // single value ends up as a rank-0 scalar.
    struct Case {
        std::string what;
        AIShapePtr weight;
        NdArray values;
        bool found;
        NdShape squeezed;
    };
    // The output has 16 channels, so a constant must hold one value per channel or just one value.
    // Eight channels do not fit, and the 4x4 constant would broadcast over height and width but is
    // not a per-channel operand.
    const std::vector<Case> cases = {
        {"CH 16", shape({16}, {AIShapeMap::CH}), NdArray::zeros({16}), true, {16}},
        {"1x1x1x16", bhwc(1, 1, 1, 16), NdArray::zeros({1, 1, 1, 16}), true, {16}},
        {"CH 8 against 16", shape({8}, {AIShapeMap::CH}), NdArray::zeros({8}), false, {}},
        {"single value", shape({1}, {AIShapeMap::CH}), NdArray::zeros({1}), true, {}},
        {"H W 4x4", shape({4, 4}, {AIShapeMap::H, AIShapeMap::W}), NdArray::zeros({4, 4}), false, {}},
    };
    for (const auto& c : cases) {
        AIGraph g;
        auto x = producer("x", f32());
        auto k = constant("k", c.values, f32());
        // The weight shape names the axes of the constant, which the bare array cannot do: 16
        // values count as per-channel only because their axis is marked as the channel.
        WeightShapes w;
        w.insert_or_assign("out_0", c.weight);
        k->set_weight_shapes(w, Implementation::DL);
        auto l = eltwise("mul");
        l->set_shapes({bhwc(1, 4, 4, 16)}, Direction::OUTPUT);
        g.add_layer(x);
        g.add_layer(k);
        g.add_layer(l, {{x, 0}, {k, 0}});
        const auto [index, ph, vals] = l->_get_placeholders(g, *l);
        // "Not found" is reported by a null constant layer, so the index and values are read only
        // after that test.
        EXPECT_EQ(ph != nullptr, c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(index, 1) << c.what;
            EXPECT_EQ(vals->shape(), c.squeezed) << c.what;
        }
    }
}

TEST(EltwiseNewNode, CopiesTheOperationAndConnectsInputsInOrder) {
    AIGraph g;
    auto a = producer("a", f32());
    auto b = producer("b", f32());
    auto base = eltwise("sum", "base", "Sum");
    g.add_layer(a);
    g.add_layer(b);
    g.add_layer(base, {{a, 0}, {b, 0}});
    // Only the output format is supplied, to show below that the new node takes its formats from
    // this map and not from the base layer.
    AIFormatMap fmts;
    fmts.insert_or_assign("out_0", qs8(0.5, 0));
    // The inputs are passed in the opposite order to the base layer's, so the port check can tell
    // the list's order from a copy of the old connections.
    const AILayerPtr n = base->_add_eltwise_node("base_1", g, {b, a}, AILayerFactory::standard(), fmts);
    EXPECT_TRUE(g.contains(n));
    EXPECT_EQ(n->get_attribute("operation").as_string(), "sum");
    EXPECT_EQ(n->get_original_layer_type(), std::optional<std::string>("Sum"));
    EXPECT_EQ(n->get_original_id(), base->get_original_id());
    // An edge order is (output port, input port): b now feeds port 0 and a feeds port 1.
    EXPECT_EQ(g.get_edge_order(b, n), (std::vector<EdgeOrder>{{0, 0}}));
    EXPECT_EQ(g.get_edge_order(a, n), (std::vector<EdgeOrder>{{0, 1}}));
    EXPECT_EQ(n->get_formats().size(), 1u);
    // Creating the node adds edges but takes none away; the base layer stays connected, and
    // removing it is left to the caller.
    EXPECT_EQ(g.get_predecessor_layers(base).size(), 2u);
}

TEST(EltwiseActivationSize, TheFirstInputIsShared) {
    auto l = eltwise("add");
    l->set_format("in_0", f32());
    l->set_format("in_1", f32());
    l->set_format("out_0", f32());
    // 25 and 10 float elements in, 25 out: 100 + 40 + 100 bytes, less the first input.
    l->set_shapes({shape({1, 25}, {AIShapeMap::BATCH, AIShapeMap::CH}), shape({1, 10}, {AIShapeMap::BATCH, AIShapeMap::CH})},
                  Direction::INPUT);
    l->set_shapes({shape({1, 25}, {AIShapeMap::BATCH, AIShapeMap::CH})}, Direction::OUTPUT);
    // The input left out is the one on port 0, not the smallest: leaving out the 10-element input
    // would give 200 bytes.
    EXPECT_EQ(l->estimate_activations_size(nullptr), 140);
}

namespace {

struct OverlayGraph {
    // The network owns the graph, and g is only a plain pointer into it, so it is valid as long as
    // this object lives.
    AINetwork net{"net"};
    AIGraph* g = nullptr;
    std::shared_ptr<Eltwise> layer;
    std::vector<AIArrayPtr> inputs;
    AIArrayPtr output;

    // "padded" is the element count including padding, which can exceed "elements". "dynamic" says
    // whether the array lives in activation memory; only such memory can be shared.
    struct Array {
        AIFormatPtr fmt;
        std::int64_t elements, padded;
        bool dynamic = true;
    };
    // Creates a one-axis activation tensor with a single array in it. The array is also handed
    // back through "made", because the tests read the overlay records from the array and not from
    // the tensor.
    AITensorPtr tensor(const std::string& name, const Array& a, AIArrayPtr* made) {
        TensorShapes shapes;
        ViewShapes views;
        views.insert_or_assign(Implementation::C, shape({a.elements}, {AIShapeMap::CH}));
        shapes.insert_or_assign(Direction::INPUT, views);
        auto t = g->create_tensor(name, shapes, AITensor::TYPES::ACTIVATIONS);
        ArrayAttributes attrs;
        attrs.insert_or_assign("fmt", ArrayAttr(a.fmt));
        attrs.insert_or_assign("elements", ArrayAttr(a.elements));
        attrs.insert_or_assign("padded_elements", ArrayAttr(a.padded));
        attrs.insert_or_assign("dynamic", ArrayAttr(a.dynamic));
        *made = t->create_array(name, std::move(attrs));
        // Creating the array is not enough; it also has to be attached, or the tensor would have
        // no buffer for the layer to look at.
        t->add_array(*made);
        return t;
    }
    // Layers and edges come first and tensors second, because a tensor is placed between a
    // producer and a reader that must both be in the graph already.
    OverlayGraph(const std::vector<Array>& ins, const Array& out) {
        g = net.add_graph(nullptr, "main", true).get();
        layer = eltwise("add");
        std::vector<LayerOutput> edges;
        std::vector<AILayerPtr> producers;
        for (std::size_t i = 0; i < ins.size(); ++i) {
            auto p = producer("p" + std::to_string(i), ins[i].fmt);
            g->add_layer(p);
            edges.emplace_back(p, 0);
            producers.push_back(p);
        }
        g->add_layer(layer, edges);
        // The output tensor needs a reader to sit in front of, so this layer exists only to give
        // the output an edge.
        auto next = producer("next", out.fmt);
        g->add_layer(next, {{layer, 0}});
        for (std::size_t i = 0; i < ins.size(); ++i) {
            AIArrayPtr a;
            g->add_tensor(producers[i], layer, tensor("x" + std::to_string(i), ins[i], &a));
            inputs.push_back(a);
        }
        g->add_tensor(layer, next, tensor("y", out, &output));
    }
};

}  // namespace

TEST(EltwiseOverlay, OutputMayLieOverInputsOfTheSameKindAndCount) {
    using A = OverlayGraph::Array;
    struct Case {
        std::string what;
        std::vector<A> ins;
        A out;
        std::vector<std::pair<std::string, std::int64_t>> expected;  // (overlaid array, margin)
    };
    // The margin is how far the output must start below the input so that writing never overtakes
    // unread input: 24 int16 values take 48 bytes over 24 bytes of int8, so 48 - 24 = 24. When the
    // output is no larger per element it is 0. Float and int8 are not overlaid at all, nor is a
    // 3-element operand that broadcasts and is read repeatedly.
    const std::vector<Case> cases = {
        {"float, same size", {{f32(), 24, 24}}, {f32(), 24, 24}, {{"x0_array", 0}}},
        // 24 int8 bytes under 48 int16 bytes: the output starts 24 bytes lower.
        {"int8 under int16", {{qs8(0.5, 0), 24, 24}}, {qs16(0.5, 0), 24, 24}, {{"x0_array", 24}}},
        {"int16 under int8", {{qs16(0.5, 0), 24, 24}}, {qs8(0.5, 0), 24, 24}, {{"x0_array", 0}}},
        {"float in, int8 out", {{f32(), 24, 24}}, {qs8(0.5, 0), 24, 24}, {}},
        {"second broadcast", {{f32(), 24, 24}, {f32(), 3, 3}}, {f32(), 24, 24}, {{"x0_array", 0}}},
        {"both qualify", {{f32(), 24, 24}, {f32(), 24, 24}}, {f32(), 24, 24}, {{"x0_array", 0}, {"x1_array", 0}}},
        {"not in activation memory", {{f32(), 24, 24, false}}, {f32(), 24, 24}, {}},
        {"padded more than the output", {{f32(), 24, 32}}, {f32(), 24, 24}, {}},
    };
    for (const auto& c : cases) {
        OverlayGraph og(c.ins, c.out);
        // The result is written as records on the output array, one for each input it may lie
        // over; nothing is returned.
        og.layer->add_overlay_info(og.g, nullptr, nullptr);
        const auto overlays = og.output->get_overlays();
        // Asserting on the count first keeps the index into "expected" within range. The order of
        // the records must also follow the order of the inputs.
        ASSERT_EQ(overlays.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < overlays.size(); ++i) {
            EXPECT_EQ(overlays[i].depends_on(), c.expected[i].first) << c.what;
            EXPECT_EQ(overlays[i].margin(), c.expected[i].second) << c.what;
        }
    }
    // Three inputs of equal format and size would each qualify on their own; it is the number of
    // inputs that is rejected, with an error instead of an empty list.
    OverlayGraph three({{f32(), 4, 4}, {f32(), 4, 4}, {f32(), 4, 4}}, {f32(), 4, 4});
    EXPECT_EQ(message_of<AssertionError>([&] { three.layer->add_overlay_info(three.g, nullptr, nullptr); }),
              "Eltwise layer: overlay failed: unsupported I/O configuration");
    // A wrapped layer gets no record and nothing is checked.
    EXPECT_NO_THROW(three.layer->add_overlay_info(three.g, nullptr, three.layer.get()));
}
