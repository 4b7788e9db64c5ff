// Placeholder (constant source layer) and Reshape, built through the standard factory.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/placeholder/placeholder.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"
#include "unit/support/error_text.hpp"
#include "utilities/nd_array.hpp"
#include "formats/import_calls.hpp"

using namespace corvane;
using corvane::testing_support::message_of;

namespace {

AILayerDescription placeholder_desc(std::vector<ParamEntry> params, ValueMapPtr attributes = nullptr) {
    AILayerDescription d;
    d.name = "c";
    d.layer_type = AILayerType::PLACEHOLDER;
    d.params = std::move(params);
    d.attributes = std::move(attributes);
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    d.shapes.weight_dl.insert_or_assign("out_0", std::make_shared<AIShape>(ShapeValues{1, 4},
                                                                          AIShape::build_shape_map(true, true, 2)));
    return d;
}

AILayerPtr make(AILayerDescription d) { return AILayerFactory::standard().create_layer(std::move(d)); }

TEST(Placeholder, SixtyFourBitIntegersAreNarrowedOrRefused) {
    constexpr std::int64_t i64max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t i64min = std::numeric_limits<std::int64_t>::min();
    // The extreme 64-bit values map to the 32-bit ones; the 32-bit limits themselves fit.
    auto given = std::make_shared<NdArray>(
        NdArray::from_values<std::int64_t>({i64max, -i64max, i64min, 7, 2147483647, -2147483648LL}));
    auto layer = make(placeholder_desc({Value(given)}));
    const Value held = layer->get_value();
    ASSERT_TRUE(held.is_array());
    EXPECT_EQ(held.as_array()->dtype(), DType::Int32);
    EXPECT_EQ(held.as_array()->to_int64s(),
              (std::vector<std::int64_t>{2147483647, -2147483647, -2147483648LL, 7, 2147483647, -2147483648LL}));
    EXPECT_EQ(given->dtype(), DType::Int64) << "the caller's array is never changed";
    EXPECT_EQ(given->to_int64s().front(), i64max);

    struct Case {
        NdArray array;
        std::string message;
    };
    const std::vector<Case> refused = {
        {NdArray::from_values<std::int64_t>({2147483648LL}), "int64 representation would be required, but not available"},
        {NdArray::from_values<std::int64_t>({-2147483649LL}), "int64 representation would be required, but not available"},
        {NdArray::from_values<std::uint64_t>({4294967296ULL}),
         "uint64 bits representation would be required, but not available"},
        {NdArray::from_values<std::uint64_t>({std::numeric_limits<std::uint64_t>::max()}),
         "uint64 bits representation would be required, but not available"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(message_of<NotImplementedError>([&] { make(placeholder_desc({Value(std::make_shared<NdArray>(c.array))})); }),
                  c.message);

    auto u = make(placeholder_desc({Value(std::make_shared<NdArray>(NdArray::from_values<std::uint64_t>({4294967295ULL, 0})))}));
    EXPECT_EQ(u->get_value().as_array()->dtype(), DType::UInt32);
    EXPECT_EQ(u->get_value().as_array()->to_int64s(), (std::vector<std::int64_t>{4294967295LL, 0}));
    // An empty 64-bit array has no extreme: it only changes type.
    auto e = make(placeholder_desc({Value(std::make_shared<NdArray>(NdArray(DType::Int64, {0})))}));
    EXPECT_EQ(e->get_value().as_array()->dtype(), DType::Int32);
    // Other element types are held as given.
    for (DType t : {DType::Int8, DType::Int16, DType::Int32, DType::Float32, DType::Bool}) {
        auto l = make(placeholder_desc({Value(std::make_shared<NdArray>(NdArray(t, {2})))}));
        EXPECT_EQ(l->get_value().as_array()->dtype(), t);
    }
}

TEST(Placeholder, StoreLayoutAndRefusals) {
    auto values = std::make_shared<NdArray>(NdArray::from_values<float>({1, 2, 3, 4}, {1, 4}));
    auto layer = make(placeholder_desc({Value(values)}));
    EXPECT_TRUE(layer->is_placeholder());
    EXPECT_EQ(layer->get_type(), "Placeholder");
    EXPECT_EQ(layer->get_selected_internal_apis(), ApiType::NONE);
    EXPECT_TRUE(layer->get_internal_apis().empty());
    EXPECT_EQ(layer->_get_param_names(), std::vector<std::string>{"out_0"});
    const auto shapes = layer->compute_shapes(nullptr, {}, std::nullopt);
    ASSERT_EQ(shapes.output_shapes.size(), 1u);
    EXPECT_EQ(shapes.output_shapes.front()->get_values(), (ShapeValues{1, 4}));
    ASSERT_TRUE(shapes.output_values);
    EXPECT_EQ(shapes.output_values->front().get(), values.get()) << "the constant itself, not a copy";
    EXPECT_FALSE(layer->_get_complexity({}, {}).has_value());

    // No value: an empty parameter list, still no run-time interface.
    auto empty = make(placeholder_desc({}));
    EXPECT_TRUE(empty->get_value().is_none());
    EXPECT_EQ(empty->get_selected_internal_apis(), ApiType::NONE);

    EXPECT_EQ(message_of<AssertionError>([&] { make(placeholder_desc({Value(values), Value(values)})); }),
              "Found 2 initializers for c");
    auto other_maps = std::make_shared<ValueMap>();
    other_maps->insert_or_assign("other_shape_maps", Value::list({}));
    EXPECT_NO_THROW(make(placeholder_desc({Value(values)}, other_maps)));
    auto wrong = std::make_shared<ValueMap>();
    wrong->insert_or_assign("wrapped_layer", Value());
    EXPECT_EQ(message_of<AssertionError>([&] { make(placeholder_desc({Value(values)}, wrong)); }),
              "Unexpected attribute wrapped_layer in layer of type Placeholder");
    EXPECT_EQ(message_of<AssertionError>([&] { layer->get_c_functions(); }),
              "Unexpected call of get_c_functions on placeholder c");
    EXPECT_TRUE(Placeholder::import_onnx_layer(OnnxImportCall{nullptr, nullptr, "x", "Constant", Value()}).empty());
}

TEST(Placeholder, BatchOneIsPrependedToShapeAndValues) {
    AIGraph graph;
    auto values = std::make_shared<NdArray>(NdArray::from_values<float>({1, 2, 3}, {3}));
    auto d = placeholder_desc({Value(values)});
    d.shapes.weight_dl.insert_or_assign("out_0", std::make_shared<AIShape>(ShapeValues{3},
                                                                          AIShape::build_shape_map(false, true, 1)));
    auto layer = make(std::move(d));
    graph.add_layer(layer);
    EXPECT_TRUE(layer->_optimize_add_batch_one());
    const auto shape = std::dynamic_pointer_cast<Placeholder>(layer)->value_shape();
    EXPECT_EQ(shape->get_values(), (ShapeValues{1, 3}));
    EXPECT_TRUE(shape->has_axis(AIShapeMap::BATCH));
    EXPECT_EQ(layer->get_value().as_array()->shape(), (NdShape{1, 3}));
    EXPECT_FALSE(layer->_optimize_add_batch_one()) << "a shape with a batch axis stays";
}

AILayerDescription reshape_desc(std::vector<std::int64_t> target) {
    AILayerDescription d;
    d.name = "r";
    d.layer_type = AILayerType::RESHAPE;
    ValueList shape;
    for (auto v : target) shape.emplace_back(v);
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("shape", Value(std::move(shape)));
    return d;
}

TEST(Reshape, TargetShapeAndElementCount) {
    auto layer = make(reshape_desc({1, 6}));
    EXPECT_TRUE(layer->is_reshape());
    const auto r = std::dynamic_pointer_cast<Reshape>(layer);
    EXPECT_EQ(r->target_shape().get_values(), (ShapeValues{1, 6}));
    EXPECT_EQ(r->target_shape().get_shape_map().front(), AIShapeMap::BATCH);
    auto in = std::make_shared<AIShape>(ShapeValues{1, 2, 3}, AIShape::build_shape_map(true, true, 3));
    auto values = std::make_shared<NdArray>(NdArray::from_values<float>({1, 2, 3, 4, 5, 6}, {1, 2, 3}));
    const auto shapes = layer->compute_shapes(nullptr, {in}, AILayer::ValueArrays{values});
    EXPECT_EQ(shapes.output_shapes.front()->get_values(), (ShapeValues{1, 6}));
    ASSERT_TRUE(shapes.output_values);
    EXPECT_EQ(shapes.output_values->front()->shape(), (NdShape{1, 6}));
    auto wrong = std::make_shared<AIShape>(ShapeValues{1, 2, 4}, AIShape::build_shape_map(true, true, 3));
    EXPECT_EQ(message_of<InvalidModelError>([&] { layer->compute_shapes(nullptr, {wrong}, std::nullopt); }),
              "Reshape r: input [1, 2, 4] and target [1, 6] hold different element counts");
    AILayerDescription no_shape;
    no_shape.name = "q";
    no_shape.layer_type = AILayerType::RESHAPE;
    auto unset = make(no_shape);
    EXPECT_EQ(message_of<AssertionError>([&] { unset->compute_shapes(nullptr, {in}, std::nullopt); }),
              "Reshape q has no target shape");
    EXPECT_EQ(message_of<AssertionError>([&] { layer->get_c_functions(); }), "c_in_0 not found in r");
}

TEST(Reshape, MinusOneIsResolvedAndBadTargetsRefused) {
    struct Case {
        std::vector<std::int64_t> target;
        std::int64_t count;
        std::vector<std::int64_t> resolved;  // empty: refused
        std::string message;
    };
    const std::vector<Case> cases = {
        {{1, -1}, 6, {1, 6}, ""},
        {{-1, 3}, 6, {2, 3}, ""},
        {{2, 3}, 6, {2, 3}, ""},
        {{-1, -1}, 6, {}, "op: target shape [-1, -1] has more than one -1"},
        {{4, -1}, 6, {}, "op: 6 elements cannot take the target shape [4, -1]"},
        {{2, 2}, 6, {}, "op: 6 elements cannot take the target shape [2, 2]"},
        {{0, 6}, 0, {}, "op: target shape [0, 6] has a size below 1"},
        {{-2, 3}, 6, {}, "op: target shape [-2, 3] has a size below 1"},
    };
    for (const auto& c : cases) {
        if (c.resolved.empty())
            EXPECT_EQ(message_of<InvalidModelError>([&] { resolve_reshape_target(c.target, c.count, "op"); }), c.message);
        else
            EXPECT_EQ(resolve_reshape_target(c.target, c.count, "op"), c.resolved);
    }
}

}  // namespace

namespace {

TEST(Placeholder, UnsignedEightBitConstantsBecomeSigned) {
    // scale 0.5, zero point 128: the signed codes are q - 128 with zero point 0.
    auto u8 = std::make_shared<AIFormat>(AIFormat::build_from_numpy(DType::UInt8, {0.5}, {128}, AIQuantizerType::UNIFORM));
    auto d = placeholder_desc({Value(std::make_shared<NdArray>(NdArray::from_values<std::uint8_t>({0, 1, 128, 255})))});
    d.formats.insert_or_assign("out_0", u8);
    auto layer = make(std::move(d));
    EXPECT_TRUE(layer->to_sssa(nullptr, nullptr, nullptr));
    const Value v = layer->get_value();
    EXPECT_EQ(v.as_array()->dtype(), DType::Int8);
    EXPECT_EQ(v.as_array()->to_int64s(), (std::vector<std::int64_t>{-128, -127, 0, 127}));
    const auto& f = layer->get_format("out_0");
    EXPECT_TRUE(f->is_signed());
    EXPECT_EQ(f->get_zero()->at(0), 0);
    EXPECT_EQ(f->get_scale()->at(0), 0.5);
    EXPECT_FALSE(layer->to_sssa(nullptr, nullptr, nullptr)) << "nothing left to convert";

    // A 16-bit unsigned quantised constant is refused rather than wrapped into 8 bits.
    auto u16 = std::make_shared<AIFormat>(AIFormat::build_from_numpy(DType::UInt16, {0.5}, {1000}, AIQuantizerType::UNIFORM));
    auto d16 = placeholder_desc({Value(std::make_shared<NdArray>(NdArray::from_values<std::uint16_t>({0, 60000})))});
    d16.formats.insert_or_assign("out_0", u16);
    auto wide = make(std::move(d16));
    const std::string refusal = message_of<NotImplementedError>([&] { wide->to_sssa(nullptr, nullptr, nullptr); });
    EXPECT_EQ(refusal.rfind("signed conversion of placeholder c of format (UNSIGNED, 16 bit", 0), 0u) << refusal;
    EXPECT_EQ(wide->get_value().as_array()->dtype(), DType::UInt16) << "left unchanged";
    EXPECT_TRUE(wide->get_format("out_0")->is_unsigned());
}


TEST(Placeholder, CViewKeepsTheFormatsKernelsReadAndFloatsTheRest) {
    auto q = [](DType t, bool quantised) {
        return quantised ? std::make_shared<AIFormat>(AIFormat::build_from_numpy(t, {0.5}, {1}, AIQuantizerType::UNIFORM))
                         : std::make_shared<AIFormat>(AIFormat::build_from_numpy(t));
    };
    struct Case {
        const char* what;
        AIFormatPtr model;
        bool kept;
    };
    for (const Case& c : {Case{"u8 quantised", q(DType::UInt8, true), true}, Case{"s8 quantised", q(DType::Int8, true), true},
                          Case{"s16 quantised", q(DType::Int16, true), true}, Case{"s16 plain", q(DType::Int16, false), true},
                          Case{"s32 quantised", q(DType::Int32, true), false},
                          Case{"f32", AIFormat::get_default_float32(), true}, Case{"bool", q(DType::Bool, false), true}}) {
        auto d = placeholder_desc({Value(std::make_shared<NdArray>(NdArray::from_values<float>({1, 2, 3, 4})))});
        d.formats.insert_or_assign("out_0", c.model);
        auto layer = make(std::move(d));
        layer->check_c_implementation(nullptr, nullptr);
        const AIFormatPtr& c_out = layer->get_format("c_out_0");
        if (c.kept)
            EXPECT_EQ(c_out.get(), layer->get_format("out_0").get()) << c.what;
        else
            EXPECT_EQ(c_out.get(), AIFormat::get_default_float32().get()) << c.what;
        EXPECT_EQ(*layer->get_weight_shapes(Implementation::C).at("out_0"),
                  layer->get_weight_shapes(Implementation::DL).at("out_0")->to_c_channel_last())
            << c.what;
    }
}

}  // namespace
