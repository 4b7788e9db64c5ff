// Constant folding of activations and the absorption of a prelu's constant slope and a clip's
// constant bounds, against numpy's values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "unit/placeholder/placeholder_fixture.hpp"
#include "unit/support/formats.hpp"
#include "unit/support/stand_in_layer.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {
namespace {

using namespace testing_support::formats;

// Builds a layer through the standard factory, with the kind stored as the "nonlinearity"
// attribute. The extra attributes go in after it, so a "nonlinearity" key among them would replace
// the kind. The cast gives null if the factory returns another layer type, and the tests use the
// result without checking it.
std::shared_ptr<NonLinearity> act(const std::string& kind, ValueMap extra = {}) {
    AILayerDescription d;
    d.name = kind + "_0";
    d.layer_type = AILayerType::NON_LINEARITY;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("nonlinearity", kind);
    for (auto& [k, v] : extra) d.attributes->insert_or_assign(k, v);
    return std::dynamic_pointer_cast<NonLinearity>(AILayerFactory::standard().create_layer(std::move(d)));
}

// Shape of one batch row with c channels. It matches the {1, n} arrays of f32s, so bc(2) describes
// f32s of two values.
AIShapePtr bc(std::int64_t c) {
    return std::make_shared<AIShape>(ShapeValues{1, c}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH});
}

NdArrayPtr f32s(std::vector<float> v) {
    const auto n = static_cast<std::int64_t>(v.size());
    return std::make_shared<NdArray>(NdArray::from_values(v, {1, n}));
}

// Calls compute_out_values directly on a layer that belongs to no graph, once with a constant
// input and once with a null entry, which stands for an input not known ahead of the run.
TEST(NonLinearityValues, FoldsTheTableKindsOfAConstantInputOnly) {
    struct Case {
        std::string kind;
        std::vector<float> in;
        std::vector<float> expected;  // numpy's function of that name on float32
    };
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {"exp", {0.0f, 1.0f}, {1.0f, 2.7182817f}},
        {"floor", {-1.5f, 2.7f}, {-2.0f, 2.0f}},
        {"neg", {3.0f, -0.0f}, {-3.0f, 0.0f}},
        {"log", {1.0f, 0.0f}, {0.0f, -inf}},
        {"sqrt", {4.0f, 2.0f}, {2.0f, 1.4142135f}},
        {"abs", {-1.5f, -0.0f}, {1.5f, 0.0f}},
        {"ceil", {-1.5f, 2.1f}, {-1.0f, 3.0f}},
        {"sign", {-2.0f, 0.0f, 3.5f}, {-1.0f, 0.0f, 1.0f}},
        {"square", {1.1f, -3.0f}, {1.21f, 9.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        auto l = act(c.kind);
        // Element-wise functions keep the input's shape, so the same list serves as both shape
        // arguments of the call.
        const ShapeList shapes{bc(static_cast<std::int64_t>(c.in.size()))};
        const auto out = l->compute_out_values(shapes, AILayer::ValueArrays{f32s(c.in)}, shapes);
        ASSERT_TRUE(out && out->size() == 1 && out->front());
        EXPECT_EQ(out->front()->dtype(), DType::Float32);
        EXPECT_EQ(out->front()->shape(), (NdShape{1, static_cast<std::int64_t>(c.in.size())}));
        // Exact comparison, with no tolerance for rounding. As -0.0 equals 0.0 here, the sign of a
        // zero is not checked: for "neg" and "abs" of -0.0 either zero passes.
        for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(float(out->front()->get(i)), c.expected[i]) << i;
        // Not constant: nothing to fold.
        const auto open = l->compute_out_values(shapes, AILayer::ValueArrays{nullptr}, shapes);
        // The result still has one entry per output, and that entry is null. A missing list would
        // fail here, so callers can index the output first and then test it for null.
        ASSERT_TRUE(open && open->size() == 1);
        EXPECT_FALSE(open->front());
    }
    // Of a slope the layer has not got, or across an axis not settled yet: not folded.
    for (const std::string kind : {"softmax", "prelu"}) {
        SCOPED_TRACE(kind);
        const ShapeList shapes{bc(2)};
        // The softmax has had no compute_shapes call, so no axis is settled. The prelu gets one
        // value where its slope would be the second. Both must answer with a null entry and not
        // throw.
        const auto out = act(kind)->compute_out_values(shapes, AILayer::ValueArrays{f32s({1.0f, 2.0f})}, shapes);
        ASSERT_TRUE(out && out->size() == 1);
        EXPECT_FALSE(out->front());
    }
}

// Every element-wise function of constants folds, in the input's type: floats as numpy computes
// them in float32 (NaN outside a function's domain, round half to even as ONNX rounds), integers
// exactly (an int64 above 2^53 keeps its last bit), a clip of constant bounds with max winning.
TEST(NonLinearityValues, EveryElementwiseFunctionOfConstantsFolds) {
    // One float case: attributes are handed to act, so the same kind can appear twice with
    // different settings, as relu does with and without "alpha".
    struct Case {
        std::string kind;
        ValueMap attributes;
        std::vector<float> in;
        std::vector<float> expected;  // numpy on float32
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> floats = {
        {"sigmoid", {}, {-2.0f, 0.5f, 3.0f}, {0.11920293f, 0.62245935f, 0.95257413f}},
        {"tanh", {}, {-2.0f, 0.5f, 3.0f}, {-0.96402758f, 0.46211720f, 0.99505478f}},
        {"sin", {}, {-2.0f, 0.5f, 3.0f}, {-0.90929741f, 0.47942555f, 0.14112000f}},
        {"cos", {}, {-2.0f, 0.5f, 3.0f}, {-0.41614681f, 0.87758255f, -0.98999250f}},
        {"reciprocal", {}, {-2.0f, 0.5f, 3.0f}, {-0.5f, 2.0f, 0.33333334f}},
        {"erf", {}, {-2.0f, 0.5f, 3.0f}, {-0.99532229f, 0.52049988f, 0.99997789f}},
        {"softplus", {}, {-2.0f, 0.5f, 3.0f}, {0.12692800f, 0.97407699f, 3.04858732f}},
        {"relu", {}, {-2.0f, 0.5f}, {0.0f, 0.5f}},
        {"relu", {{"alpha", Value(0.1)}}, {-2.0f, 0.5f}, {-0.2f, 0.5f}},
        {"round", {}, {0.5f, 1.5f, 2.5f, -2.5f, 2.6f}, {0.0f, 2.0f, 2.0f, -2.0f, 3.0f}},
        {"log", {}, {-1.0f, 1.0f}, {nan, 0.0f}},
        {"sqrt", {}, {-1.0f, 4.0f}, {nan, 2.0f}},
        {"asin", {}, {2.0f, 1.0f}, {nan, 1.5707964f}},
        {"clip", {{"min", Value(-1.0)}, {"max", Value(2.0)}}, {-3.0f, 0.5f, 3.0f}, {-1.0f, 0.5f, 2.0f}},
    };
    for (const auto& c : floats) {
        SCOPED_TRACE(c.kind + " " + std::to_string(c.attributes.size()));
        auto l = act(c.kind, c.attributes);
        // Counted before folding and compared afterwards, so a fold that removes "alpha", "min" or
        // "max" from the layer is noticed. Only the count is compared, not the values.
        const std::size_t attributes = l->get_attributes().size();
        const ShapeList shapes{bc(static_cast<std::int64_t>(c.in.size()))};
        const auto out = l->compute_out_values(shapes, AILayer::ValueArrays{f32s(c.in)}, shapes);
        ASSERT_TRUE(out && out->size() == 1 && out->front());
        EXPECT_EQ(out->front()->dtype(), DType::Float32);
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const float got = float(out->front()->get(i));
            // NaN is unequal to everything, itself included, so an expected NaN needs its own
            // test. The other values may differ by a few units in the last place, since functions
            // such as erf and tanh can round differently between math libraries.
            if (std::isnan(c.expected[i])) EXPECT_TRUE(std::isnan(got)) << i;
            else EXPECT_FLOAT_EQ(got, c.expected[i]) << i;
        }
        // The attributes stay for the layer's own run.
        EXPECT_EQ(l->get_attributes().size(), attributes);
    }

    // 2^53 + 1 is 9007199254740993, the first positive integer a double cannot hold. Folding by
    // way of double would give 9007199254740992, and the "abs" and "neg" cases would fail.
    const std::int64_t big = (std::int64_t{1} << 53) + 1;
    const auto ints = std::make_shared<NdArray>(NdArray::from_values<std::int64_t>({-big, 0, 7}));
    struct IntCase {
        std::string kind;
        std::vector<std::int64_t> expected;  // numpy on int64
    };
    // Each kind runs on -big, 0 and 7. For relu the negative value becomes 0 and 7 passes through;
    // for sign the large magnitude must still come out as exactly -1.
    for (const auto& c : std::vector<IntCase>{{"abs", {big, 0, 7}}, {"neg", {big, 0, -7}}, {"sign", {-1, 0, 1}},
                                               {"relu", {0, 0, 7}}}) {
        SCOPED_TRACE(c.kind);
        const ShapeList shapes{bc(3)};
        const auto out = act(c.kind)->compute_out_values(shapes, AILayer::ValueArrays{ints}, shapes);
        ASSERT_TRUE(out && out->front());
        ASSERT_EQ(out->front()->dtype(), DType::Int64);
        // Read through a typed view and not through to_doubles, which would round the large value
        // and hide the loss this case looks for.
        const auto v = out->front()->view<std::int64_t>();
        EXPECT_EQ(std::vector<std::int64_t>(v.begin(), v.end()), c.expected);
    }
    // A function of floats alone does not fold an integer input.
    const ShapeList three{bc(3)};
    // The exact sigmoid of an integer is in general not an integer, so there is no result in the
    // input's own type. The entry stays null.
    const auto sig = act("sigmoid")->compute_out_values(three, AILayer::ValueArrays{ints}, three);
    ASSERT_TRUE(sig && sig->size() == 1);
    EXPECT_FALSE(sig->front());

    // Clip of int32 with constant bounds (ONNX: min above max gives max); a bound given at run time
    // leaves it to the layer; an empty bound is open.
    const auto i32 = std::make_shared<NdArray>(NdArray::from_values<std::int32_t>({-5, 3, 9}));
    // The empty shape makes a bound with no axes, a single scalar element.
    auto bound = [](std::int32_t v) { return std::make_shared<NdArray>(NdArray::from_values<std::int32_t>({v}, {})); };
    // Both bound attributes are present but hold no value, so the bounds come from the second and
    // third entries of the value list. The one layer serves all the calls below, so each fold has
    // to use the bounds of its own call and not those of an earlier one.
    auto clip = act("clip", {{"min", Value()}, {"max", Value()}});
    auto folded = clip->compute_out_values(three, AILayer::ValueArrays{i32, bound(0), bound(4)}, three);
    ASSERT_TRUE(folded && folded->front());
    EXPECT_EQ(folded->front()->dtype(), DType::Int32);
    EXPECT_EQ(folded->front()->to_doubles(), (std::vector<double>{0, 3, 4}));
    // The lower bound applies first and the upper one last: -5, 3 and 9 become 5, 5 and 9, then
    // all become 1. The other order would give 5 for every element.
    folded = clip->compute_out_values(three, AILayer::ValueArrays{i32, bound(5), bound(1)}, three);
    ASSERT_TRUE(folded && folded->front());
    EXPECT_EQ(folded->front()->to_doubles(), (std::vector<double>{1, 1, 1}));
    // An array with no elements is a known value that sets no limit, so -5 passes and only 9 is
    // cut to 4. This differs from the null entry further down, where the bound is unknown and
    // nothing can be folded.
    const auto empty = std::make_shared<NdArray>(NdArray(DType::Int32, NdShape{0}));
    folded = clip->compute_out_values(three, AILayer::ValueArrays{i32, empty, bound(4)}, three);
    ASSERT_TRUE(folded && folded->front());
    EXPECT_EQ(folded->front()->to_doubles(), (std::vector<double>{-5, 3, 4}));
    folded = clip->compute_out_values(three, AILayer::ValueArrays{i32, nullptr, bound(4)}, three);
    ASSERT_TRUE(folded && folded->size() == 1);
    EXPECT_FALSE(folded->front());
}

// A softmax or hardmax of a constant along the axis its shape settles, or over the axes an ONNX
// operator set before 13 flattens; a prelu of a constant slope broadcast to the input: numpy's.
TEST(NonLinearityValues, FunctionsAcrossAnAxisOfConstantsFold) {
    struct Case {
        std::string what;
        std::string kind;
        ValueMap attributes;
        NdShape shape;
        std::vector<float> in;
        std::vector<float> expected;  // numpy on float32
    };
    const std::vector<float> a = {1, 2, 3, 0, -1, 5};
    // Flattened from axis 1, these are two groups of four: (0.5, -1, 2, 0) and (1, 1, -3, 0.25).
    // The second has a tie for its largest element, so hardmax must mark the first 1 only.
    const std::vector<float> b = {0.5f, -1, 2, 0, 1, 1, -3, 0.25f};
    // Worked examples: along the first axis, column (1, 0) gives e / (e + 1) = 0.731. In the
    // flattened case, the third element of the first group is e^2 over the sum of all four
    // exponentials, 7.389 / 10.406 = 0.710. Normalising over the last axis alone would give pairs
    // that sum to 1.
    const std::vector<Case> cases = {
        {"softmax, last axis", "softmax", {{"orig_axis", Value(std::int64_t{-1})}}, {2, 3}, a,
         {0.0900305733f, 0.244728461f, 0.665240943f, 0.00667641219f, 0.00245611486f, 0.990867496f}},
        {"softmax, first axis", "softmax", {{"orig_axis", Value(std::int64_t{0})}}, {2, 3}, a,
         {0.731058598f, 0.952574134f, 0.119202919f, 0.268941402f, 0.0474258736f, 0.880797029f}},
        {"softmax flattened from axis 1", "softmax",
         {{"orig_axis", Value(std::int64_t{1})}, {"flatten_axis", Value(std::int64_t{1})}}, {2, 2, 2}, b,
         {0.158444688f, 0.035353791f, 0.710099876f, 0.0961015671f, 0.40149644f, 0.40149644f, 0.00735366391f,
          0.189653486f}},
        // The first of equal largest elements wins.
        {"hardmax, first axis, ties", "hardmax", {{"orig_axis", Value(std::int64_t{0})}}, {2, 3}, {1, 2, 3, 1, 2, 5},
         {1, 1, 0, 0, 0, 1}},
        {"hardmax flattened from axis 1", "hardmax",
         {{"orig_axis", Value(std::int64_t{1})}, {"flatten_axis", Value(std::int64_t{1})}}, {2, 2, 2}, b,
         {0, 0, 1, 0, 1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto l = act(c.kind, c.attributes);
        const ShapeList shapes{std::make_shared<AIShape>(ShapeValues(c.shape.begin(), c.shape.end()),
                                                         AIShape::build_shape_map(true, true, c.shape.size()))};
        const AILayer::ValueArrays values{std::make_shared<NdArray>(NdArray::from_values(c.in, c.shape))};
        // Has to run before the fold, because it settles the axis that compute_out_values works
        // along. It also gets the constant values, since the flattened softmax is refused when its
        // input is not constant.
        l->compute_shapes(nullptr, shapes, values);
        const auto out = l->compute_out_values(shapes, values, shapes);
        ASSERT_TRUE(out && out->size() == 1 && out->front());
        EXPECT_EQ(out->front()->dtype(), DType::Float32);
        EXPECT_EQ(out->front()->shape(), c.shape);
        for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_FLOAT_EQ(float(out->front()->get(i)), c.expected[i]) << i;
    }
    // Over several axes of an input the model computes: refused once its shape is known.
    auto open = act("softmax", {{"orig_axis", Value(std::int64_t{1})}, {"flatten_axis", Value(std::int64_t{1})}});
    const ShapeList three_axes{std::make_shared<AIShape>(ShapeValues{2, 2, 2}, AIShape::build_shape_map(true, true, 3))};
    EXPECT_THROW(open->compute_shapes(nullptr, three_axes, AILayer::ValueArrays{nullptr}), NotImplementedError);

    // prelu: x where x >= 0, else x times its slope, the slope (3, 1) broadcast to x (2, 3, 2).
    const ShapeList x_shape{std::make_shared<AIShape>(ShapeValues{2, 3, 2}, AIShape::build_shape_map(true, true, 3))};
    const auto x = std::make_shared<NdArray>(
        NdArray::from_values<float>({-1, 2, -4, 0, -2, 3, 5, -6, -0.5f, 8, -1, -1}, {2, 3, 2}));
    // Broadcasting lines axes up from the last one, so (3, 1) gives one slope per index of x's
    // middle axis: 0.5, -0.25 and 2, repeated over both batches and both columns.
    const auto slope = std::make_shared<NdArray>(NdArray::from_values<float>({0.5f, -0.25f, 2}, {3, 1}));
    const auto out = act("prelu")->compute_out_values(x_shape, AILayer::ValueArrays{x, slope}, x_shape);
    ASSERT_TRUE(out && out->front());
    EXPECT_EQ(out->front()->shape(), (NdShape{2, 3, 2}));
    // Examples: -1 times 0.5 is -0.5, -4 times -0.25 is 1, -2 times 2 is -4, and -0.5 times -0.25
    // is 0.125. A negative slope can thus turn a negative input positive. Zero and positive inputs
    // stay as they are.
    EXPECT_EQ(out->front()->to_doubles(), (std::vector<double>{-0.5, 2, 1, 0, -4, 3, 5, -3, 0.125, 8, -2, -2}));
    const auto open_slope = act("prelu")->compute_out_values(x_shape, AILayer::ValueArrays{x, nullptr}, x_shape);
    ASSERT_TRUE(open_slope && open_slope->size() == 1);
    EXPECT_FALSE(open_slope->front());
}

// Over a single element softmax is e^x / e^x, which is 1 for every finite x, so the output is
// known even though the input is not. Size 4 is the counter-example: there the result depends on
// the input and stays null.
TEST(NonLinearityValues, ASoftmaxOverOneElementIsOnesWhateverItsInput) {
    for (std::int64_t size : {1, 4}) {
        SCOPED_TRACE(size);
        auto l = act("softmax", {{"orig_axis", Value(std::int64_t{-1})}});
        const ShapeList shapes{bc(size)};
        l->compute_shapes(nullptr, shapes, std::nullopt);  // sets "axis"
        const auto out = l->compute_out_values(shapes, AILayer::ValueArrays{nullptr}, shapes);
        ASSERT_TRUE(out && out->size() == 1);
        if (size == 4) {
            EXPECT_FALSE(out->front());
            continue;
        }
        ASSERT_TRUE(out->front());
        EXPECT_EQ(out->front()->shape(), (NdShape{1, 1}));
        EXPECT_EQ(out->front()->get(0), 1.0);
    }
}

// x -> prelu <- slope, in a graph: the slope becomes the parameter "alpha" with the producer's format.
TEST(NonLinearityValues, APreluTakesItsConstantSlopeWithTheProducersFormat) {
    struct Case {
        std::string what;
        bool from_placeholder;
        std::size_t slope_axes;
        // Axis map expected on the weight shape of "alpha" after the slope has been absorbed.
        ShapeMap expected_map;  // one axis: channel-last, no batch; else the input's own
    };
    const ShapeMap nhwc{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH};
    const std::vector<Case> cases = {
        {"slope of one axis from a placeholder", true, 1, ShapeMap{AIShapeMap::CH}},
        {"slope of the input's axes from another layer", false, 4, nhwc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AINetwork net{"net"};
        // A raw pointer, so the graph lives only as long as the network that holds it; net has to
        // stay in scope for the whole pass.
        AIGraph* g = net.add_graph(nullptr, "main", true).get();
        auto x = testing_support::stand_in("x");
        auto l = act("prelu");
        const NdShape dims = c.slope_axes == 1 ? NdShape{3} : NdShape{1, 1, 1, 3};
        // The same three slopes in both cases, one per channel of the input. Only the number of
        // axes differs, {3} or {1, 1, 1, 3}.
        const auto slope = std::make_shared<NdArray>(NdArray::from_values<float>({0.1f, 0.2f, 0.3f}, dims));
        AILayerPtr producer;
        const AIFormatPtr slope_fmt = s8(0.02, 3);
        if (c.from_placeholder) {
            producer = placeholder_test::placeholder("slope", *slope, placeholder_test::shape({3}, {AIShapeMap::CH}), slope_fmt);
        } else {
            auto other = testing_support::stand_in("slope");
            other->set_format("in_0", slope_fmt);
            producer = other;
        }
        g->add_layer(x);
        g->add_layer(producer);
        // The order of the edges matters: x feeds input 0 and the slope's producer input 1. The
        // link must exist before the slope is absorbed, because the value array alone carries no
        // quantisation format.
        g->add_layer(l, {{x, 0}, {producer, 0}});
        const auto in = std::make_shared<AIShape>(ShapeValues{1, 2, 2, 3}, nhwc);
        // The slope's shape is passed as null, so the weight shape checked below has to follow
        // from the array's own dimensions. The null first value says that x is computed at run
        // time.
        l->absorb_constant_inputs({in, nullptr}, AILayer::ValueArrays{nullptr, slope});
        ASSERT_EQ(l->get_params().size(), 1u);
        // Compares pointers, not contents: the parameter must share the very array that was passed
        // in, with no copy made.
        EXPECT_EQ(l->get_params()[0]->at("values").as_array(), slope);
        const AIShapePtr w = l->get_weight_shapes(Implementation::DL).at("alpha");
        EXPECT_EQ(w->get_shape_map(), c.expected_map);
        EXPECT_EQ(w->get_values(), (ShapeValues(dims.begin(), dims.end())));
        EXPECT_EQ(*l->get_format("alpha"), *slope_fmt);
    }
}

TEST(NonLinearityValues, AClipTakesItsConstantBounds) {
    // The value list follows the layer's inputs: the data first, then the lower bound, then the
    // upper one. A null or absent bound counts as not given.
    struct Case {
        std::string what;
        AILayer::ValueArrays values;
        double lo, hi;
    };
    // A bound that is not given still becomes an attribute, the finite number
    // 3.4028234663852886e38 with the sign of its side. With several elements the first one counts:
    // 0.5 and 6 are taken, although 0.7 and 5 would be tighter.
    const std::vector<Case> cases = {
        {"lower bound only", {nullptr, f32s({0.0f})}, 0.0, 3.4028234663852886e38},
        {"both bounds, first elements", {nullptr, f32s({0.5f, 0.7f}), f32s({6.0f, 5.0f})}, 0.5, 6.0},
        {"upper bound only (the lower one left out)", {nullptr, nullptr, f32s({6.0f})}, -3.4028234663852886e38, 6.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto l = act("clip");
        l->absorb_constant_inputs({bc(2)}, c.values);
        EXPECT_DOUBLE_EQ(l->get_attribute("min").as_double(), c.lo);
        EXPECT_DOUBLE_EQ(l->get_attribute("max").as_double(), c.hi);
    }
    // One value only, and a prelu with three: left as they are.
    auto clip = act("clip");
    // The only value is the data input itself, so there is no bound to take and "min" must not
    // appear, even though the data is constant.
    clip->absorb_constant_inputs({bc(2)}, AILayer::ValueArrays{f32s({1.0f, 2.0f})});
    EXPECT_FALSE(clip->is_attribute("min"));
    auto prelu = act("prelu");
    // A prelu takes a slope from exactly two inputs. With a third value present nothing is
    // absorbed, not even the slope in second place.
    prelu->absorb_constant_inputs({bc(2)}, AILayer::ValueArrays{nullptr, f32s({1.0f, 2.0f}), f32s({1.0f, 2.0f})});
    EXPECT_TRUE(prelu->get_params().empty());
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// A prelu with ten float slopes in both views: a float C slope gets the count ahead of it, an
// integer one does not; a relu has nothing to lay out.
TEST(NonLinearityValues, AFloatPreluSlopeGetsItsCountAsPrePad) {
    for (const bool float_slope : {true, false}) {
        SCOPED_TRACE(float_slope ? "float slope" : "int8 slope");
        auto l = act("prelu");
        // Both the layer and its record are made anew in each pass. resize_weights writes
        // "pre_pad" into the record, so a shared one would carry the float pass's entry into the
        // int8 pass.
        auto record = std::make_shared<ValueMap>();
        record->insert_or_assign("values", Value(std::make_shared<NdArray>(NdArray::full({1, 10}, 0.25, DType::Float32))));
        l->set_params({record});
        const auto shape = std::make_shared<AIShape>(ShapeValues{1, 10}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH});
        // Writes through the reference get_weight_shapes returns, so the entry stays in the layer.
        // The two views differ in rank: {1, 10} with a batch axis for DL, and {10} with channels
        // only for C.
        l->get_weight_shapes(Implementation::DL).insert_or_assign("alpha", shape);
        l->get_weight_shapes(Implementation::C).insert_or_assign(
            "alpha", std::make_shared<AIShape>(ShapeValues{10}, ShapeMap{AIShapeMap::CH}));
        // The format named "c_alpha" decides whether a count is added. The stored values are
        // Float32 in both passes, so their type cannot be what the layer goes by.
        l->set_format("c_alpha", float_slope ? f32() : s8(0.01, 0));
        l->resize_weights(nullptr);
        const ValueMap& alpha = *l->get_params().at(0);
        if (!float_slope) {
            EXPECT_FALSE(alpha.contains("pre_pad"));
            continue;
        }
        ASSERT_TRUE(alpha.contains("pre_pad"));
        const NdArray& pad = *alpha.at("pre_pad").as_array();
        EXPECT_EQ(pad.size(), 1);
        // The pad has as many axes as the slope values, though it holds one element only: the
        // slope count, 10, stored as a number.
        EXPECT_EQ(pad.ndim(), alpha.at("values").as_array()->ndim());
        EXPECT_EQ(pad.get(0), 10.0);
    }
    auto relu = act("relu");
    // With no parameters at all the call must return normally and leave the list empty.
    relu->resize_weights(nullptr);
    EXPECT_TRUE(relu->get_params().empty());
}

}  // namespace
}  // namespace corvane
