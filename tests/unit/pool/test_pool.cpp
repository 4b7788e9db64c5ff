// The pooling layer: construction, padding and output shapes, removal, kernels and parameters,
// the lite kernel table, the signal-processing-unit fit, memory and the binarised-pool rewrite.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/pool/pool.hpp"
#include "irs/objects/layers/rounding.hpp"
#include "passes/ai_pass_type.hpp"
#include "unit/support/formats.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/stand_in_layer.hpp"

namespace unity_test_pool {

using namespace corvane;
using testing_support::message_of;

namespace {

// Order matters: lists for windows and strides run H first, then W, and a pad list runs begin,
// then end. The renderer swaps the window to W first, so sizes({2, 3}) is two high and three wide.
Value sizes(std::initializer_list<std::int64_t> v) {
    ValueList l;
    for (auto x : v) l.push_back(Value(x));
    return Value(std::move(l));
}

// Arguments go axis by axis (H begin, H end, W begin, W end), whereas the rendered and legacy pads
// go side by side (H begin, W begin, H end, W end). pad(1, 2, 0, 0) therefore turns up later as
// {1, 0, 2, 0}.
Value pad(std::int64_t hb, std::int64_t he, std::int64_t wb, std::int64_t we) {
    ValueMap m;
    m.insert_or_assign("H", sizes({hb, he}));
    m.insert_or_assign("W", sizes({wb, we}));
    return Value(std::move(m));
}

// Tags every dimension with its axis, so the layer finds H, W and the channels by tag; the
// one-dimensional tests build a shape with no W tag instead.
AIShapePtr bhwc(std::int64_t b, std::int64_t h, std::int64_t w, std::int64_t c) {
    return std::make_shared<AIShape>(ShapeValues{b, h, w, c},
                                     ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
}

using namespace testing_support::formats;
// With both defaults left alone, input and output share scale and zero point, so a pool between
// two such formats needs no requantisation. Tests that want one pass a different scale or zero.
AIFormatPtr qs8(double scale = 0.5, std::int64_t zero = 0) { return q(AIFormatType::SIGNED, 8, scale, zero); }
AIFormatPtr qu8(double scale = 0.5, std::int64_t zero = 128) { return q(AIFormatType::UNSIGNED, 8, scale, zero); }

// The defaults describe a complete 2 by 2 max pool with stride 2 and no padding, so pool({}) is
// valid and each test changes just the fields it is about.
struct PoolAttrs {
    std::string function = "max";
    Value size = sizes({2, 2});
    Value stride = sizes({2, 2});
    Value pool_pad = pad(0, 0, 0, 0);
    // Unset optionals are left out of the layer altogether, which differs from a null Value: size,
    // stride and pool_pad are inserted even when null. This one becomes the description's original
    // layer type, not an attribute.
    std::optional<std::string> original;
    std::optional<std::string> ceil_mode;
    std::optional<std::string> pad_strategy;
};

// Builds through the standard factory, not the constructor, so the factory's attribute checks run
// on every pool used here. No shapes or formats are set yet; a test that needs them sets them
// itself or goes through checked().
std::shared_ptr<Pool> pool(const PoolAttrs& s, const std::string& name = "pool") {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::POOL;
    d.original_layer_type = s.original;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("pool_function", s.function);
    d.attributes->insert_or_assign("pool_size", s.size);
    d.attributes->insert_or_assign("pool_stride", s.stride);
    d.attributes->insert_or_assign("pool_pad", s.pool_pad);
    if (s.ceil_mode) d.attributes->insert_or_assign("ceil_mode", *s.ceil_mode);
    if (s.pad_strategy) d.attributes->insert_or_assign("pad_strategy", *s.pad_strategy);
    // The factory returns the base layer type. The cast gives the tests the Pool methods, and a
    // null result throws here instead of being dereferenced later in a test.
    auto l = std::dynamic_pointer_cast<Pool>(AILayerFactory::standard().create_layer(std::move(d)));
    if (!l) throw std::runtime_error("not a Pool");
    return l;
}

// A pool with its shapes and model formats set, after the C check.
std::shared_ptr<Pool> checked(PoolAttrs s, const AIFormatPtr& in, const AIFormatPtr& out,
                              const AIShapePtr& in_shape = bhwc(1, 8, 8, 16)) {
    // The order below matters. Output shapes are computed from the input shape, so that comes
    // first, and the C check runs last because it derives c_in_0 and c_out_0 from the model
    // formats set here. Changing in_0 or out_0 afterwards would leave the C formats as they were.
    auto l = pool(s);
    l->set_format("in_0", in);
    l->set_format("out_0", out);
    l->set_shapes({in_shape}, Direction::INPUT);
    l->set_shapes(l->compute_shapes(nullptr, {in_shape}, std::nullopt).output_shapes, Direction::OUTPUT);
    l->check_c_implementation(nullptr, nullptr);
    return l;
}

}  // namespace

TEST(PoolConstruction, AttributesAndSmallAnswers) {
    auto l = pool({});
    EXPECT_EQ(l->get_type(), "Pool");
    EXPECT_TRUE(l->is_pooling());
    // This description is built by hand because pool() inserts pool_pad every time, and the first
    // check needs it missing. The lambdas pass d by copy, so it can be used twice, and the copies
    // share one attribute map.
    AILayerDescription d;
    d.name = "p";
    d.layer_type = AILayerType::POOL;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("pool_function", "max");
    d.attributes->insert_or_assign("pool_size", sizes({2, 2}));
    d.attributes->insert_or_assign("pool_stride", sizes({2, 2}));
    EXPECT_EQ(message_of<AssertionError>([&] { AILayerFactory::standard().create_layer(d); }),
              "pool_pad not set for layer of type Pool");
    // Supplying the missing attribute gets creation past the first error, so the next message can
    // only come from the unknown name strides.
    d.attributes->insert_or_assign("pool_pad", pad(0, 0, 0, 0));
    d.attributes->insert_or_assign("strides", sizes({1, 1}));
    EXPECT_EQ(message_of<AssertionError>([&] { AILayerFactory::standard().create_layer(d); }),
              "Unexpected attribute strides in layer of type Pool");

    // 3 by 3 window over an output sample of 2048: 18432 for either function.
    for (const char* fn : {"max", "avg"}) {
        PoolAttrs s;
        s.function = fn;
        s.size = sizes({3, 3});
        auto p = pool(s);
        // The output sample is 8 * 8 * 32 = 2048 and each output element costs the 3 * 3 = 9
        // window positions: 2048 * 9 = 18432. The output shape is passed in as given, so it need
        // not match what stride 2 would produce.
        const auto c = p->get_complexity({bhwc(1, 8, 8, 32)}, {bhwc(1, 8, 8, 32)});
        EXPECT_EQ(c->at(std::string(labels::N_MACC)).as_int(), 18432) << fn;
    }
    // The shapes are set by hand and agree with the default window: (4 - 2) / 2 + 1 = 2 along H
    // and W, with the three channels kept.
    auto m = pool({});
    m->set_shapes({bhwc(1, 4, 4, 3)}, Direction::INPUT);
    m->set_shapes({bhwc(1, 2, 2, 3)}, Direction::OUTPUT);
    EXPECT_EQ(m->get_independent_formats_idx(Direction::INPUT), std::vector<int>{0});
    PoolAttrs avg;
    avg.function = "avg";
    auto a = pool(avg);
    // Same input shape as the max pool above, so the different answer comes from the pool function
    // alone.
    a->set_shapes({bhwc(1, 4, 4, 3)}, Direction::INPUT);
    EXPECT_TRUE(a->get_independent_formats_idx(Direction::INPUT).empty());
    EXPECT_FALSE(m->input_can_be_removed({0}));
    EXPECT_TRUE(m->input_can_be_removed({3}));
    // Without input values the answer is a list holding one null array, not an empty list; code
    // that walks the result has to expect the null.
    EXPECT_EQ(m->compute_out_values({}, std::nullopt, {}), AILayer::ValueArrays{nullptr});
}

TEST(PoolShapes, ValidSameAndCeilOnSevenAndEight) {
    // Reference: TFLite and ONNX output sizes, floor((n + pads - f) / s) + 1, SAME = ceil(n / s).
    struct Case {
        std::string what;
        std::int64_t n;
        Value pool_pad;
        std::optional<std::string> ceil_mode;
        std::int64_t out;
    };
    // With window 3 and stride 2, n = 8 separates the modes: (8 - 3) / 2 = 2.5 gives 2 + 1 = 3
    // with floor and 3 + 1 = 4 with ceil. For n = 7 the division is exact (4 / 2 = 2), so both
    // give 3. SAME is tried in both spellings, since either must resolve.
    const std::vector<Case> cases = {
        {"valid floor 7", 7, Value("valid"), std::nullopt, 3}, {"valid floor 8", 8, Value("valid"), std::nullopt, 3},
        {"valid ceil 7", 7, pad(0, 0, 0, 0), "ceil", 3},       {"valid ceil 8", 8, pad(0, 0, 0, 0), "ceil", 4},
        {"same 7", 7, Value("SAME"), std::nullopt, 4},         {"same 8", 8, Value("same"), std::nullopt, 4},
    };
    for (const auto& c : cases) {
        PoolAttrs s;
        s.size = sizes({3, 3});
        s.stride = sizes({2, 2});
        s.pool_pad = c.pool_pad;
        s.ceil_mode = c.ceil_mode;
        auto l = pool(s);
        const auto r = l->compute_shapes(nullptr, {bhwc(1, c.n, c.n, 4)}, std::nullopt);
        // A fatal check, because the next line indexes the first shape and would read past the end
        // of an empty list.
        ASSERT_EQ(r.output_shapes.size(), 1u) << c.what;
        EXPECT_EQ(r.output_shapes[0]->get_values(), (ShapeValues{1, c.out, c.out, 4})) << c.what;
        // compute_shapes also changes the layer: a textual pool_pad is replaced by the per-axis
        // map, which is the form later steps read. Asking for shapes is therefore not free of side
        // effects.
        EXPECT_TRUE(l->get_attribute("pool_pad").is_map()) << c.what;
    }
}

TEST(PoolShapes, OnnxStrategiesPutTheRestOfTheTotalOnTheOtherSide) {
    // ONNX auto_pad: total = max(0, (ceil(n / s) - 1) * s + f - n); SAME_UPPER puts total // 2
    // first, SAME_LOWER last, the rest on the other side.
    struct Case {
        std::string strategy;
        std::int64_t n, s, f;
        std::pair<std::int64_t, std::int64_t> pads;
    };
    // n = 8, s = 2, f = 3 has an odd total: (4 - 1) * 2 + 3 - 8 = 1, which goes last for
    // SAME_UPPER and first for SAME_LOWER. n = 7 gives 2, split evenly. n = 6, s = 3, f = 2 gives
    // (2 - 1) * 3 + 2 - 6 = -1, which must be clamped to 0 and not become a negative pad.
    const std::vector<Case> cases = {
        {"SAME_UPPER", 7, 2, 3, {1, 1}}, {"SAME_UPPER", 8, 2, 3, {0, 1}}, {"SAME_LOWER", 8, 2, 3, {1, 0}},
        {"SAME_UPPER", 5, 1, 3, {1, 1}}, {"SAME_UPPER", 6, 3, 2, {0, 0}}, {"VALID", 9, 2, 3, {0, 0}},
    };
    for (const auto& c : cases) {
        // The arguments are strategy, window, input extent, then strides. Window and extent have
        // the same type, so swapping them would compile and quietly give other pads.
        const Value p = Pool::_get_pool_padding(c.strategy, {c.f, c.f}, {c.n, c.n}, {c.s, c.s});
        EXPECT_EQ(PaddingLayer::read_pad_pair(p.as_map().at("H")), c.pads) << c.strategy << " n=" << c.n;
        EXPECT_EQ(PaddingLayer::read_pad_pair(p.as_map().at("W")), c.pads) << c.strategy << " n=" << c.n;
    }
    // Strategy names are matched by exact case here: the lower-case "valid" that pool_pad accepts
    // as text is refused as a strategy. The message starts with a space.
    EXPECT_EQ(message_of<NotImplementedError>([] { Pool::_get_pool_padding("valid", {3, 3}, {8, 8}); }),
              " pad type not handled: valid");
    // Unresolved at import: compute_shapes resolves it; n = 8 stays 4 long.
    PoolAttrs s;
    s.size = sizes({3, 3});
    // A null pool_pad still counts as set, so the factory accepts the layer, and the strategy next
    // to it supplies the pads once the input extent is known.
    s.pool_pad = Value();
    s.pad_strategy = "SAME_UPPER";
    auto l = pool(s);
    // Channel-first input: 4 channels, 8 by 8. The total pad is 1, so each side comes to (8 + 1 -
    // 3) / 2 + 1 = 4 and the channel count stays in second place.
    const auto r = l->compute_shapes(nullptr, {std::make_shared<AIShape>(ShapeValues{1, 4, 8, 8}, false)}, std::nullopt);
    EXPECT_EQ(r.output_shapes[0]->get_values(), (ShapeValues{1, 4, 4, 4}));
    // A non-global ONNX pool on a channel-last input has no shape here.
    s.original = "MaxPool";
    // The refusal is an empty list, not an exception, so a caller must check the list before
    // indexing it.
    EXPECT_TRUE(pool(s)->compute_shapes(nullptr, {bhwc(1, 8, 8, 4)}, std::nullopt).output_shapes.empty());
}

TEST(PoolShapes, GlobalPoolTakesTheInputExtent) {
    PoolAttrs s;
    // A null window and stride stand for a global pool at construction; the extent is not known
    // until an input shape arrives.
    s.size = Value();
    s.stride = Value();
    auto l = pool(s);
    l->set_shapes({bhwc(1, 7, 7, 8)}, Direction::INPUT);
    const auto r = l->compute_shapes(nullptr, {bhwc(1, 7, 7, 8)}, std::nullopt);
    EXPECT_EQ(r.output_shapes[0]->get_values(), (ShapeValues{1, 1, 1, 8}));
    // compute_shapes writes the resolved window back to the layer, so from here on pool_size is a
    // concrete 7 by 7 and no longer null.
    EXPECT_EQ(l->get_attribute("pool_size"), sizes({7, 7}));
    EXPECT_TRUE(l->is_global());
    // is_global compares the window with the current input shape and keeps no flag. The 7 by 7
    // window covered the first input entirely but not a 14 by 14 one, so the answer changes with
    // the shape.
    l->set_shapes({bhwc(1, 14, 14, 8)}, Direction::INPUT);
    EXPECT_FALSE(l->is_global());
}

TEST(PoolRemoval, OnlyAOneByOneWindowWithoutPadding) {
    struct Case {
        Value size, stride, pool_pad;
        bool removed;
    };
    // Padding is judged on the attribute as it stands, since no shapes have been computed: an
    // all-zero map, an empty map and the exact text "same" allow removal, while null, "valid" and
    // "SAME" do not. Window and stride must both be 1 by 1 with two entries; a single {1} is not
    // enough, and stride 2 would drop elements.
    const std::vector<Case> cases = {
        {sizes({1, 1}), sizes({1, 1}), Value("same"), true},   {sizes({1, 1}), sizes({1, 1}), Value("valid"), false},
        {sizes({1, 1}), sizes({1, 1}), pad(0, 0, 0, 0), true}, {sizes({1, 1}), sizes({1, 1}), pad(0, 1, 0, 0), false},
        {sizes({1, 1}), sizes({1, 1}), Value(ValueMap{}), true}, {sizes({1, 1}), sizes({1, 1}), Value(), false},
        {sizes({1, 1}), sizes({2, 2}), pad(0, 0, 0, 0), false}, {sizes({2, 2}), sizes({1, 1}), pad(0, 0, 0, 0), false},
        {sizes({1}), sizes({1}), pad(0, 0, 0, 0), false},      {sizes({1, 1}), sizes({1, 1}), Value("SAME"), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        PoolAttrs s;
        s.size = cases[i].size;
        s.stride = cases[i].stride;
        s.pool_pad = cases[i].pool_pad;
        EXPECT_EQ(pool(s)->to_be_removed(nullptr), cases[i].removed) << "case " << i;
    }
}

TEST(PoolKernel, LegacyKernelPerFormatAndFunction) {
    struct Case {
        std::string fn;
        AIFormatPtr in, out;
        std::string kernel;
        // Compared by pointer below: true means c_in_0 is the very object f32() returns, not
        // merely an equal format.
        bool c_float;  // the C formats became the shared float32
    };
    const auto s16 = q(AIFormatType::SIGNED, 16, 0.5, 0);
    // Max only compares codes, so it keeps quantised inputs on the integer kernels for 8 and 16
    // bits. Average has integer kernels for 8 bits only: with 16-bit or mixed operands its C
    // formats turn into float. The max from qs8 to float also takes the float kernel name, but its
    // c_in_0 stays quantised.
    const std::vector<Case> cases = {
        {"max", f32(), f32(), "forward_mp", true},
        {"avg", f32(), f32(), "forward_ap", true},
        {"max", qs8(), qs8(), "forward_mp_integer_INT8", false},
        {"avg", qs8(), qs8(), "forward_ap_integer_INT8", false},
        {"max", qu8(), qu8(), "forward_mp_integer_UINT8", false},
        {"avg", qu8(), qu8(), "forward_ap_integer_UINT8", false},
        {"max", s16, s16, "forward_mp_integer_INT16", false},
        {"avg", s16, s16, "forward_ap", true},
        {"max", qs8(), f32(), "forward_mp", false},
        {"avg", qs8(), f32(), "forward_ap", true},
    };
    for (const auto& c : cases) {
        PoolAttrs s;
        s.function = c.fn;
        auto l = checked(s, c.in, c.out);
        const auto f = l->get_c_functions();
        // The list has four slots and the forward function is the second; the others are the same
        // for every format and function here.
        EXPECT_EQ(f, (std::vector<std::string>{"pool", c.kernel, "pool", ""})) << c.fn << " " << c.in->str();
        EXPECT_EQ(l->get_format("c_in_0") == f32(), c.c_float) << c.fn << " " << c.in->str();
    }
    PoolAttrs bad;
    // An unknown function passes both construction and the C check; it is not refused until a
    // kernel name is needed.
    bad.function = "lp";
    auto l = checked(bad, f32(), f32());
    EXPECT_EQ(message_of<AssertionError>([&] { l->get_c_functions(); }), "Unsupported pool function lp");
    auto u16 = q(AIFormatType::UNSIGNED, 16, 0.5, 0);
    // The function goes back to a known one so that the next errors come from the formats. Only
    // c_out_0 changes from here on, which shows that kernel choice follows the C output format and
    // not the model's out_0.
    l->set_attribute("pool_function", "max");
    l->set_format("c_out_0", u16);
    EXPECT_EQ(message_of<AssertionError>([&] { l->get_c_functions(); }), "Unsupported integer scheme UINT16");
    // A 32-bit integer format with no scale or zero point is not quantised, hence another
    // exception type than for UINT16, which is a quantised scheme without a kernel.
    l->set_format("c_out_0", std::make_shared<AIFormat>(AIFormatType::SIGNED, 32));
    // Plain integers (an ONNX MaxPool of uint8 or int32 data) are the model's, not a broken step.
    EXPECT_EQ(message_of<NotImplementedError>([&] { l->get_c_functions(); }),
              "Pool layer pool: no pool kernel for (SIGNED, 32 bit, C Size: 32 bits) operands (the kernels take float32 "
              "and quantised 8- and 16-bit tensors)");
}

// An average marked to round half to even (the ONNX import) runs on the kernel that quantises the
// real mean to the output's codes itself: its output quantisation stays, with no MEAN arithmetic
// and no requantisation after it; an ONNX AveragePool (between a DequantizeLinear and a
// QuantizeLinear) takes ONNX Runtime's float steps, a QLinearAveragePool the exact mean.
// Unmarked (TFLite) layers keep their kernels.
TEST(PoolKernel, HalfEvenAveragesKeepTheirOutputQuantisation) {
    struct Case {
        bool marked;
        std::string fn;
        AIFormatPtr in, out;
        Value pool_pad;
        std::string kernel;
        bool out_kept;  // c_out_0 is the layer's output format
        // Last and defaulted, so rows that do not depend on the original operator can leave it
        // out.
        std::optional<std::string> original = std::nullopt;
    };
    // Both differ from the input formats in scale and in zero point, so any row ending in one of
    // them needs a real requantisation; rows with equal formats on both sides need none.
    const auto s8b = q(AIFormatType::SIGNED, 8, 0.25, 3);
    const auto u8b = q(AIFormatType::UNSIGNED, 8, 0.25, 100);
    // Rows are meant to be read in pairs. An unmarked average onto another quantisation keeps its
    // output format without padding (the mean kernel) and loses it with padding. A marked max
    // falls back to the plain integer kernel when both quantisations are equal, since there is
    // nothing to round.
    const std::vector<Case> cases = {
        {true, "avg", qs8(), qs8(), pad(0, 0, 0, 0), "forward_ap_integer_half_even_INT8", true},
        {true, "avg", qs8(), s8b, pad(0, 0, 0, 0), "forward_ap_integer_half_even_INT8", true},
        {true, "avg", qs8(), s8b, pad(1, 1, 1, 1), "forward_ap_integer_half_even_INT8", true},
        {true, "avg", qu8(), u8b, pad(1, 0, 1, 0), "forward_ap_integer_half_even_UINT8", true},
        {true, "avg", qs8(), s8b, pad(1, 1, 1, 1), "forward_ap_onnx_pool_INT8", true, "AveragePool"},
        {true, "avg", qu8(), u8b, pad(0, 0, 0, 0), "forward_ap_onnx_pool_UINT8", true, "AveragePool"},
        {true, "avg", qs8(), s8b, pad(0, 0, 0, 0), "forward_ap_integer_half_even_INT8", true, "QLinearAveragePool"},
        // A marked max pool onto another quantisation requantises its largest value half to even
        // (never the lite kernel, whose ratio of scales rounds ties away from zero).
        {true, "max", qs8(), s8b, pad(0, 0, 0, 0), "forward_mp_integer_half_even_INT8", true},
        {true, "max", qu8(), u8b, pad(1, 1, 1, 1), "forward_mp_integer_half_even_UINT8", true},
        {true, "max", qs8(), qs8(), pad(0, 0, 0, 0), "forward_mp_integer_INT8", true},
        {false, "max", qs8(), s8b, pad(0, 0, 0, 0), "forward_mp_integer_INT8", true},
        {false, "avg", qs8(), s8b, pad(0, 0, 0, 0), "forward_ap_mean_integer_INT8", true},
        {false, "avg", qs8(), s8b, pad(1, 1, 1, 1), "forward_ap_integer_INT8", false},
        {false, "avg", qu8(), u8b, pad(1, 0, 1, 0), "forward_ap_integer_UINT8", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {} -> {} {}", c.marked, c.fn, c.in->str(), c.out->str(), c.pool_pad.repr()));
        PoolAttrs s;
        s.function = c.fn;
        s.pool_pad = c.pool_pad;
        s.original = c.original;
        auto l = pool(s);
        // The mark has to be in place before check_c_implementation, which settles the C output
        // format that the kernel name then depends on. That is why this test repeats the steps of
        // checked() instead of calling it.
        if (c.marked) l->set_attribute(rounding::kAttribute, Value(std::string(rounding::kHalfEven)));
        l->set_format("in_0", c.in);
        l->set_format("out_0", c.out);
        const auto in_shape = bhwc(1, 8, 8, 16);
        l->set_shapes({in_shape}, Direction::INPUT);
        l->set_shapes(l->compute_shapes(nullptr, {in_shape}, std::nullopt).output_shapes, Direction::OUTPUT);
        l->check_c_implementation(nullptr, nullptr);
        EXPECT_EQ(l->get_c_functions(), (std::vector<std::string>{"pool", c.kernel, "pool", ""}));
        // Formats are compared by content here, so an equal copy of the output format counts as
        // kept.
        EXPECT_EQ(*l->get_format("c_out_0") == *c.out, c.out_kept) << l->get_format("c_out_0")->str();
        // The lite list must agree with the legacy choice: a max pool whose legacy kernel rounds
        // half to even offers no lite kernel, and the other max rows do offer one. Averages are
        // not checked for this.
        if (c.fn == "max") {
            const auto apis = l->get_internal_apis();
            const bool lite = std::find(apis.begin(), apis.end(), ApiType::LITE) != apis.end();
            EXPECT_EQ(lite, c.kernel.find("half_even") == std::string::npos);
        }
    }
}

TEST(PoolParams, LegacyInitialisers) {
    PoolAttrs s;
    // Window and pads are uneven on purpose, so a swapped axis shows in the text: {2, 3} is H, W
    // and must render as (3, 2), width first. The pads render as H begin 0, W begin 1, H end 1, W
    // end 1.
    s.size = sizes({2, 3});
    s.stride = sizes({2, 2});
    s.pool_pad = pad(0, 1, 1, 1);
    auto l = pool(s);
    EXPECT_EQ(l->render_layer_params({}).first,
              (std::vector<std::string>{".pool_size = AI_SHAPE_2D_INIT(3, 2)", ".pool_stride = AI_SHAPE_2D_INIT(2, 2)",
                                        ".pool_pad = AI_SHAPE_INIT(4, 0, 1, 1, 1)"}));
    l->set_attribute("count_include_pad", std::int64_t{0});
    // Once set, count_include_pad takes index 2, where pool_pad stood a moment ago. Code that
    // finds an initialiser by position has to allow for this.
    EXPECT_EQ(l->render_layer_params({}).first[2], ".count_include_pad = 0");
    PoolAttrs one;
    one.size = sizes({3});
    one.stride = sizes({2});
    auto o = pool(one);
    // A single-entry window runs along H, so the width is filled in as 1: {3} renders as (1, 3)
    // and stride {2} as (1, 2).
    const auto texts = o->render_layer_params({}).first;
    EXPECT_EQ(texts[0], ".pool_size = AI_SHAPE_2D_INIT(1, 3)");
    EXPECT_EQ(texts[1], ".pool_stride = AI_SHAPE_2D_INIT(1, 2)");
    // Rendering fills in the width in the text alone; the attribute keeps its single entry, unlike
    // after add_w_dimension.
    EXPECT_EQ(o->get_attribute("pool_size"), sizes({3}));
    auto two = pool({});
    EXPECT_EQ(two->render_layer_params({}).first[0], ".pool_size = AI_SHAPE_2D_INIT(2, 2)");
}

// A one-bit signed code is 0 or -1. With scale 2 and zero point -0.5 these read as 2 * (0 + 0.5) =
// 1 and 2 * (-1 + 0.5) = -1, the pair is_minus_plus_one asks for.
TEST(PoolScratch, OnlyBinaryPoolsAndSizedByChannelWords) {
    auto bin = std::make_shared<AIFormat>(AIFormatType::SIGNED, 1, std::vector<double>{2.0},
                                          std::vector<AIZeroPoint>{-0.5}, AIQuantizerType::UNIFORM);
    ASSERT_TRUE(bin->is_minus_plus_one());
    // The lengths are 8 floats per started group of 32 channels: 64 fills two groups (16), 65
    // starts a third (24), and a single channel still takes a whole one (8).
    for (const auto& [channels, n] : std::vector<std::pair<std::int64_t, std::int64_t>>{{64, 16}, {65, 24}, {1, 8}}) {
        auto l = pool({});
        l->set_format("in_0", bin);
        l->set_format("out_0", bin);
        // The input shape is enough; the buffer depends on the channel count, so no output shape
        // is set.
        l->set_shapes({bhwc(1, 4, 4, channels)}, Direction::INPUT);
        const auto s = l->scratch_buffers();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].first.get_values(), ShapeValues{n});
        EXPECT_EQ(s[0].second, f32());
        // The hook the scratch-tensor pass asks gives the same buffer.
        const auto r = l->render_scratch(nullptr, nullptr, nullptr);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].shape->get_values(), ShapeValues{n});
        EXPECT_EQ(r[0].format, f32());
    }
    auto l = pool({});
    // An 8-bit pool gets no buffer, and the empty answer comes before any shape is needed: none is
    // set on this layer.
    l->set_format("in_0", qs8());
    l->set_format("out_0", qs8());
    EXPECT_TRUE(l->scratch_buffers().empty());
    EXPECT_TRUE(l->render_scratch(nullptr, nullptr, nullptr).empty());
}

TEST(PoolLite, KernelRecordAndScaleRatio) {
    // Input scale half the output's: the ratio argument is 0.5.
    auto l = checked({}, qs8(0.25, -1), qs8(0.5, -1));
    // The order of the list is fixed too: legacy first, then lite.
    EXPECT_EQ(l->get_internal_apis(), (std::vector<ApiType>{ApiType::LEGACY, ApiType::LITE}));
    // The signature is the key into the lite table: input type, output type, then the sign of the
    // scale ratio.
    EXPECT_EQ(l->_get_c_func_signature(), "is8os8_scalepos");
    const auto apis = l->get_layer_lite_apis();
    ASSERT_EQ(apis.size(), 1u);
    EXPECT_EQ(apis[0]["name"], "forward_lite_maxpool_is8os8_scalepos");
    ASSERT_EQ(apis[0]["args"].size(), 16u);
    // Index 13 is the ratio of input to output scale, 0.25 / 0.5, written as a float literal.
    // Index 5 is the window width, read from entry 1 of pool_size because the list is H first.
    EXPECT_EQ(apis[0]["args"][13], "v.eval(0.5f)");
    EXPECT_EQ(apis[0]["args"][5], "l.attr[pool_size][1].type(const u16)");
    // The class table keeps its placeholders: each layer completes its own copy.
    EXPECT_TRUE(Pool::c_lite_apis_table()["is8os8_scalepos"]["apis"][0]["args"][13].is_null());
    // Completing the lite record also leaves this attribute on the layer: the pads flattened to H
    // begin, W begin, H end, W end.
    EXPECT_EQ(l->get_attribute("legacy_pool_pad"), sizes({0, 0, 0, 0}));

    // One negative scale makes the ratio negative, which selects a separate kernel: dividing by a
    // negative number reverses the order, so the largest real value has the smallest code.
    auto neg = checked({}, qs8(-0.25, -1), qs8(0.5, -1));
    EXPECT_EQ(neg->_get_c_func_signature(), "is8os8_scaleneg");
    PoolAttrs avg;
    avg.function = "avg";
    EXPECT_EQ(checked(avg, qs8(), qs8())->get_internal_apis(), std::vector<ApiType>{ApiType::LEGACY});
    EXPECT_EQ(checked({}, f32(), f32())->get_internal_apis(), std::vector<ApiType>{ApiType::LEGACY});
}

TEST(PoolLite, NoLiteWithoutARowAndNoWriteOnAZeroScale) {
    // Unsigned 16-bit with a negative scale, and mixed signedness: the table has no kernel.
    auto u16neg = checked({}, q(AIFormatType::UNSIGNED, 16, -0.5, 0), q(AIFormatType::UNSIGNED, 16, 0.5, 0));
    EXPECT_EQ(u16neg->get_internal_apis(), std::vector<ApiType>{ApiType::LEGACY});
    auto mixed = checked({}, qs8(), qu8());
    EXPECT_FALSE(mixed->_is_lite());
    auto s16neg = checked({}, q(AIFormatType::SIGNED, 16, -0.5, 0), q(AIFormatType::SIGNED, 16, 0.5, 0));
    EXPECT_FALSE(s16neg->_is_lite());
    // _is_lite answers false for a combination without a row, while asking for the signature
    // directly throws. Callers should ask _is_lite first.
    EXPECT_EQ(message_of<AssertionError>([&] { s16neg->_get_c_func_signature(); }),
              "Unsupported quant_scheme is16os16 and negative scale");

    PoolAttrs one;
    one.size = sizes({3});
    one.stride = sizes({2});
    one.pool_pad = pad(1, 2, 0, 0);
    // The output scale of 0 gets through the shape and C checks; it matters when the ratio 0.5 / 0
    // is needed.
    auto l = checked(one, qs8(0.5, 0), qs8(0.0, 0), std::make_shared<AIShape>(ShapeValues{1, 20, 8},
                                                                                ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::CH}));
    // get builds new objects from the table, so the updates below fill this vector and leave the
    // class table as it is.
    std::vector<CConf> apis = Pool::c_lite_apis_table()["is8os8_scalepos"]["apis"].get<std::vector<CConf>>();
    // The ratio has to be checked before any attribute is written. If the stride were widened
    // first, a failed update would leave the layer half changed, which the next two checks rule
    // out.
    EXPECT_THROW(l->_c_functions_lite_apis_update(apis), ValueError);
    EXPECT_EQ(l->get_attribute("pool_stride"), sizes({2}));  // nothing written
    EXPECT_FALSE(l->is_attribute("legacy_pool_pad"));
    // A one-dimensional window runs down H only: one wide, stepping one across.
    l->set_format("c_out_0", qs8(0.25, 0));
    // The same vector works after the failed attempt. This time the stride gains its width entry,
    // the ratio is 0.5 / 0.25 = 2, the width argument becomes a literal 1 because pool_size has no
    // second entry, and the pads (H 1 and 2, W none) flatten to {1, 0, 2, 0}.
    l->_c_functions_lite_apis_update(apis);
    EXPECT_EQ(apis[0]["args"][5], "v.pool_size_1.eval(1).type(const u16)");
    EXPECT_EQ(l->get_attribute("pool_stride"), sizes({2, 1}));
    EXPECT_EQ(apis[0]["args"][13], "v.eval(2.0f)");
    EXPECT_EQ(l->get_attribute("legacy_pool_pad"), sizes({1, 0, 2, 0}));
}

TEST(PoolTxu, SignalProcessingUnitFit) {
    struct Case {
        std::string what, fn;
        std::int64_t wh, ww, sh, sw;
        ShapeValues in;  // H, W, C
        // The expected return value of can_use_txu; 0 means that the pool cannot run on the unit.
        int mode;
        Value pool_pad = pad(0, 0, 0, 0);
        double out_scale = 0.5;
    };
    // Several rows sit next to a limit. 8 * 8 * 16 = 1024 elements is refused as too small, while
    // 8 * 8 * 17 = 1088 and 47 * 23 * 1 = 1081 pass. Padding is accepted for max and refused for
    // average. An odd average window is refused at 3 by 3 with stride 1, yet 7 by 7 is accepted
    // when it covers the whole input.
    const std::vector<Case> cases = {
        {"global average 7x7x256", "avg", 7, 7, 7, 7, {7, 7, 256}, 2},
        {"max 2x2 on 8x8x16: too small", "max", 2, 2, 2, 2, {8, 8, 16}, 0},
        {"max 2x2 on 8x8x17", "max", 2, 2, 2, 2, {8, 8, 17}, 2},
        {"max 3x3 s3 on 47x23x1", "max", 3, 3, 3, 3, {47, 23, 1}, 1},
        {"max 2x2 on 16x16x16", "max", 2, 2, 2, 2, {16, 16, 16}, 2},
        {"max 2x2 padded", "max", 2, 2, 2, 2, {16, 16, 16}, 2, pad(0, 1, 0, 1)},
        {"avg 2x2 padded", "avg", 2, 2, 2, 2, {16, 16, 16}, 0, pad(0, 1, 0, 1)},
        {"max 2x2 on 256x256x64: no fit", "max", 2, 2, 2, 2, {256, 256, 64}, 0},
        {"avg 3x3 s1 on 9x9x32: odd window", "avg", 3, 3, 1, 1, {9, 9, 32}, 0},
        {"1x1 window", "max", 1, 1, 1, 1, {32, 32, 8}, 0},
        {"scales differ", "max", 2, 2, 2, 2, {16, 16, 16}, 0, pad(0, 0, 0, 0), 0.25},
    };
    for (const auto& c : cases) {
        PoolAttrs s;
        s.function = c.fn;
        s.size = sizes({c.wh, c.ww});
        s.stride = sizes({c.sh, c.sw});
        s.pool_pad = c.pool_pad;
        auto l = pool(s);
        l->set_format("in_0", qs8(0.5, 0));
        l->set_format("out_0", qs8(c.out_scale, 0));
        const auto in = bhwc(1, c.in[0], c.in[1], c.in[2]);
        l->set_shapes({in}, Direction::INPUT);
        l->set_shapes(l->compute_shapes(nullptr, {in}, std::nullopt).output_shapes, Direction::OUTPUT);
        EXPECT_EQ(l->can_use_txu(4096, true), c.mode) << c.what;
        // With the second argument false the answer is 0 for every row, including those that fit.
        EXPECT_EQ(l->can_use_txu(4096, false), 0) << c.what;
    }
    // One-dimensional: window 3, step 3 along H, no W axis.
    PoolAttrs one;
    one.size = sizes({3});
    one.stride = sizes({3});
    auto l = pool(one);
    l->set_format("in_0", qs8());
    l->set_format("out_0", qs8());
    const ShapeMap bhc{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::CH};
    l->set_shapes({std::make_shared<AIShape>(ShapeValues{1, 1200, 4}, bhc)}, Direction::INPUT);
    // The output is written by hand to match the window: (1200 - 3) / 3 + 1 = 400. A missing W
    // axis must not stop the pool from fitting.
    l->set_shapes({std::make_shared<AIShape>(ShapeValues{1, 400, 4}, bhc)}, Direction::OUTPUT);
    EXPECT_EQ(l->can_use_txu(4096, true), 1);
    // Unsigned data never runs on the unit.
    l->set_format("in_0", qu8());
    l->set_format("out_0", qu8());
    EXPECT_EQ(l->can_use_txu(4096, true), 0);
}

TEST(PoolMemory, OverlayMarginInTheEstimate) {
    PoolAttrs s;
    s.size = sizes({3, 3});
    s.stride = sizes({1, 1});
    // One row and column of padding on each side keeps the extent: (8 + 2 - 3) / 1 + 1 = 8, hence
    // equal input and output shapes below. Overlapping windows make the output need a margin on
    // top of the shared buffer.
    s.pool_pad = pad(1, 1, 1, 1);
    auto l = pool(s);
    l->set_format("in_0", qs8());
    l->set_format("out_0", qs8());
    l->set_shapes({bhwc(1, 8, 8, 16)}, Direction::INPUT);
    l->set_shapes({bhwc(1, 8, 8, 16)}, Direction::OUTPUT);
    // 1024 input bytes + 16 * (2 + 8 * 2) margin.
    EXPECT_EQ(l->estimate_activations_size(nullptr), 1024 + 288);
    l->set_format("in_0", f32());
    l->set_format("out_0", f32());
    // The input part grows fourfold, 1024 * 4 = 4096, but the margin does not: 4 * 288 would be
    // 1152, not 1216. Float pools have a margin of their own, so one cannot be scaled from the
    // other.
    EXPECT_EQ(l->estimate_activations_size(nullptr), 4096 + 1216);
}

TEST(PoolBinarize, MaxPoolMovesBehindAnIntegerConversion) {
    // Builds src -> pool -> (bn) -> conv -> consumers, with the conversion as the graph's only
    // output. The pool works on floats and conv_fmt is what the conversion produces, so each
    // refusal below comes from changing one argument or the output list.
    auto make = [](const std::string& fn, AIFormatPtr conv_fmt, bool with_bn, std::int64_t consumers) {
        struct G {
            // The context is declared first so that it is destroyed last; the pool is given a raw
            // pointer to it. Being on the heap, it also keeps its address when G is returned by
            // value.
            std::unique_ptr<Context> context = std::make_unique<Context>();
            std::unique_ptr<AIGraph> graph = std::make_unique<AIGraph>();
            std::shared_ptr<Pool> pool;
            AILayerPtr src, bn, conv;
            std::vector<AILayerPtr> outs;
        } g;
        PoolAttrs s;
        s.function = fn;
        g.pool = pool(s);
        g.pool->set_context(g.context.get());
        g.pool->set_shapes({bhwc(1, 4, 4, 3)}, Direction::INPUT);
        g.pool->set_shapes({bhwc(1, 2, 2, 3)}, Direction::OUTPUT);
        g.pool->set_format("in_0", f32());
        g.pool->set_format("out_0", f32());
        g.src = testing_support::stand_in("src");
        g.conv = testing_support::stand_in("conv", AILayerType::CONVERSION);
        g.conv->set_format("out_0", conv_fmt);
        g.graph->add_layer(g.src);
        g.graph->add_layer(g.pool, {{g.src, 0}});
        AILayerPtr before_conv = g.pool;
        if (with_bn) {
            g.bn = testing_support::stand_in("bn", AILayerType::SCALE_BIAS);
            g.graph->add_layer(g.bn, {{g.pool, 0}});
            before_conv = g.bn;
        }
        g.graph->add_layer(g.conv, {{before_conv, 0}});
        for (std::int64_t i = 0; i < consumers; ++i) {
            auto c = testing_support::stand_in("use" + std::to_string(i));
            g.graph->add_layer(c, {{g.conv, 0}});
            g.outs.push_back(c);
        }
        // Making the conversion an output as well as a producer for the consumers lets the test
        // see whether the rewrite moves both kinds of use.
        g.graph->set_output_layers(std::vector<LayerOutput>{{g.conv, 0}});
        return g;
    };
    auto g = make("max", qs8(0.5, 0), true, 2);
    // Fatal, because optimize is only meaningful once can_be_optimized has agreed.
    ASSERT_TRUE(g.pool->can_be_optimized(g.graph.get(), RewriteKind::PEFISUD, nullptr, nullptr, nullptr));
    EXPECT_TRUE(g.pool->optimize(g.graph.get(), RewriteKind::PEFISUD, nullptr, nullptr));
    // After the rewrite the chain is src -> bn -> conv -> pool -> consumers. Both consumers must
    // now read the pool; one left on the conversion would receive 4 by 4 data where it expects 2
    // by 2.
    EXPECT_EQ(g.graph->get_predecessor_layers(g.bn), std::vector<AILayerPtr>{g.src});
    EXPECT_EQ(g.graph->get_successor_layers(g.conv), std::vector<AILayerPtr>{g.pool});
    for (const auto& c : g.outs) EXPECT_EQ(g.graph->get_predecessor_layers(c), std::vector<AILayerPtr>{g.pool});
    // The pool now reads integer codes, so its input format has to become the conversion's output
    // format; left as float it would select the wrong kernel.
    EXPECT_EQ(g.pool->get_format("in_0"), g.conv->get_format("out_0"));
    // The graph output moves along with the consumers; otherwise the model would return the
    // unpooled tensor.
    EXPECT_EQ(g.graph->get_output_layers()[0].first, g.pool);
    // The conversion now runs before the pooling, so its output shape has to grow from the pooled
    // 2 by 2 to the pool's input extent of 4 by 4.
    EXPECT_EQ(*g.conv->get_shapes(Direction::OUTPUT)[0], *bhwc(1, 4, 4, 3));

    EXPECT_FALSE(make("avg", qs8(), true, 1).pool->can_be_optimized(make("avg", qs8(), true, 1).graph.get(),
                                                                     RewriteKind::PEFISUD, nullptr, nullptr, nullptr));
    // A conversion to float gives the pool no integer codes to work on, so there is nothing to
    // gain and the move is refused.
    auto fl = make("max", f32(), false, 1);
    EXPECT_FALSE(fl.pool->can_be_optimized(fl.graph.get(), RewriteKind::PEFISUD, nullptr, nullptr, nullptr));
    // max(a * x) is a * min(x) for a < 0: a negative scale stops the move.
    auto neg = make("max", qs8(-0.5, 0), false, 1);
    EXPECT_FALSE(neg.pool->can_be_optimized(neg.graph.get(), RewriteKind::PEFISUD, nullptr, nullptr, nullptr));
    // The scale-bias layer is optional: a pool feeding the conversion directly can move too.
    auto direct = make("max", qs8(), false, 1);
    EXPECT_TRUE(direct.pool->can_be_optimized(direct.graph.get(), RewriteKind::PEFISUD, nullptr, nullptr, nullptr));
    // The pool's (or the scale-bias's) own codes are a model output too: nothing would compute
    // them once the pool ran after the conversion.
    for (const bool with_bn : {false, true}) {
        auto both = make("max", qs8(), with_bn, 1);
        const AILayerPtr before = with_bn ? both.bn : AILayerPtr(both.pool);
        // This replaces the output list set in make. The conversion stays an output, so the extra
        // one in front of it is the only difference from the accepted graphs.
        both.graph->set_output_layers(std::vector<LayerOutput>{{before, 0}, {both.conv, 0}});
        EXPECT_FALSE(both.pool->can_be_optimized(both.graph.get(), RewriteKind::PEFISUD, nullptr, nullptr, nullptr))
            << (with_bn ? "scale-bias" : "pool") << " output";
    }
}

TEST(PoolFactory, OperatorListsAndParameterCount) {
    const LayerClassInfo& cls = Pool::class_record;
    EXPECT_EQ(cls.supported_layers(DLFramework::TFLITE), (std::vector<std::string>{"AVERAGE_POOL_2D", "MAX_POOL_2D"}));
    EXPECT_EQ(cls.supported_layers(DLFramework::ONNX).size(), 6u);
    EXPECT_EQ(cls.supported_layers(DLFramework::KERAS).size(), 8u);
    // A framework's whole operator list is resolved in one call, so this fails if building that
    // list throws for any of the three.
    for (DLFramework f : {DLFramework::KERAS, DLFramework::ONNX, DLFramework::TFLITE})
        EXPECT_NO_THROW(AILayerFactory::standard().get_dl_layer_int_layer(f, false));
    // Pooling has no weights, so the count is 0 even with three inputs. The operator name is still
    // checked, and the error text carries both name and number.
    EXPECT_EQ(cls.tflite_params_count("AVERAGE_POOL_2D", 3), 0);
    EXPECT_EQ(message_of<AssertionError>([&] { cls.tflite_params_count("CONV_2D", 1); }),
              "Unexpected tflite layer type: CONV_2D(1)");
    auto l = pool({});
    EXPECT_TRUE(l->get_json_input_layers().contains("MaxPool2D"));
    EXPECT_FALSE(l->get_json_input_layers().contains("GlobalMaxPool"));
}

// Unlike rendering, add_w_dimension changes the layer for good. The window and stride get a
// trailing 1, and both shapes get a W of 1 just before the channels, so all four stay consistent:
// H still gives (20 - 3) / 2 + 1 = 9 with floor, and W gives 1.
TEST(PoolWAxis, OneDimensionalPoolGetsAWidthOfOne) {
    PoolAttrs s;
    s.size = sizes({3});
    s.stride = sizes({2});
    auto l = pool(s);
    const ShapeMap bhc{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::CH};
    l->set_shapes({std::make_shared<AIShape>(ShapeValues{1, 20, 8}, bhc)}, Direction::INPUT);
    l->set_shapes({std::make_shared<AIShape>(ShapeValues{1, 9, 8}, bhc)}, Direction::OUTPUT);
    // Both shapes have to be set by now, since the call rewrites them together with the
    // attributes.
    l->add_w_dimension();
    EXPECT_EQ(l->get_attribute("pool_size"), sizes({3, 1}));
    EXPECT_EQ(l->get_attribute("pool_stride"), sizes({2, 1}));
    EXPECT_EQ(l->get_shapes(Direction::INPUT)[0]->get_values(), (ShapeValues{1, 20, 1, 8}));
    EXPECT_EQ(l->get_shapes(Direction::OUTPUT)[0]->get_values(), (ShapeValues{1, 9, 1, 8}));
}

}  // namespace unity_test_pool
