// The ONNX import of Cast: the output format `to` names, a constant folded as the cast kernel
// converts (truncation toward zero, bools as not zero), and what stays unfolded or is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "unit/support/error_text.hpp"
#include "unit/support/onnx_node_record.hpp"
#include "utilities/nd_array.hpp"

using namespace corvane;
using testing_support::message_of;
using testing_support::OnnxNodeRecord;

namespace {

AILayerPtr cast_to(std::int64_t to) {
    OnnxNodeRecord n;
    n.with("to", Value(to));
    auto records = Cast::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "c", "Cast", n.value()});
    EXPECT_EQ(records.size(), 1u);
    return AILayerFactory::standard().create_layer(records.at(0));
}

}  // namespace

TEST(CastOnnx, ConstantsFoldIntoTheTypeToNames) {
    // ONNX element types: 1 FLOAT, 3 INT8, 6 INT32, 9 BOOL, 11 DOUBLE (held in float32, as every
    // double tensor of an import: no kernel reads float64).
    const auto half = std::make_shared<NdArray>(
        NdArray::from_doubles({1.5, -2.75, 65504.0}, NdShape{3}, DType::Float16));
    const auto reals = std::make_shared<NdArray>(NdArray::from_values<float>({2.9f, -2.9f, 0.0f, 127.5f}));
    struct Case {
        std::int64_t to;
        NdArrayPtr in;
        DType dtype;
        std::vector<double> want;
    };
    const std::vector<Case> cases = {
        {1, half, DType::Float32, {1.5, -2.75, 65504.0}},
        {11, half, DType::Float32, {1.5, -2.75, 65504.0}},
        {11, reals, DType::Float32, {2.9f, -2.9f, 0.0f, 127.5f}},
        {6, reals, DType::Int32, {2, -2, 0, 127}},
        {3, reals, DType::Int8, {2, -2, 0, 127}},
        {9, reals, DType::Bool, {1, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        AILayerPtr l = cast_to(c.to);
        EXPECT_EQ(l->get_format("out_0")->get_dtype(), c.dtype);
        const auto v = l->compute_out_values({}, AILayer::ValueArrays{c.in}, {});
        ASSERT_TRUE(v && v->at(0));
        EXPECT_EQ(v->at(0)->dtype(), c.dtype);
        EXPECT_EQ(v->at(0)->to_doubles(), c.want);
    }
    // A value outside the integer type has no defined cast: nothing is folded.
    const auto big = std::make_shared<NdArray>(NdArray::from_values<float>({300.0f}));
    EXPECT_EQ(cast_to(3)->compute_out_values({}, AILayer::ValueArrays{big}, {})->at(0), nullptr);
    // A constant without a batch of one gets one before its axes.
    const AIShape vector(ShapeValues{20}, ShapeMap{AIShapeMap::BATCH});
    const AIShape one(ShapeValues{1, 20}, ShapeMap{AIShapeMap::BATCH, AIShapeMap::CH});
    EXPECT_EQ(Cast::class_record.onnx_placeholder(nullptr, 0, AILayerType::CAST, &vector).second, std::optional<bool>(true));
    EXPECT_EQ(Cast::class_record.onnx_placeholder(nullptr, 0, AILayerType::CAST, &one).second, std::optional<bool>(false));
}

TEST(CastOnnx, TypesWithoutAFormatAreRefusedNamingTheNode) {
    EXPECT_EQ(message_of<NotImplementedError>([] { cast_to(8); }).rfind("Cast node c: a cast to the element type 8 (", 0), 0u)
        << message_of<NotImplementedError>([] { cast_to(8); });
    OnnxNodeRecord none;
    EXPECT_EQ(message_of<InvalidModelError>([&] {
                  Cast::class_record.import_onnx(OnnxImportCall{nullptr, nullptr, "c", "Cast", none.value()});
              }),
              "Cast node c has no element type 'to'");
}

// A cast to float16 (ONNX type 10) stays float32, as the network carries float16 tensors, and
// rounds: a constant folds to numpy's float16 values (np.float32(x).astype(np.float16)), and
// the kernel is the rounding one, on float32 only.
TEST(CastOnnx, ToFloat16RoundsAsNumpyAndKeepsFloat32) {
    AILayerPtr l = cast_to(10);
    EXPECT_EQ(l->get_format("out_0")->get_dtype(), DType::Float32);
    EXPECT_TRUE(Cast::rounds_to_float16(*l));
    EXPECT_FALSE(Cast::rounds_to_float16(*cast_to(1)));
    const double inf = std::numeric_limits<double>::infinity();
    // Ties of both parities, just below the tie above 65504 and on it, the tie below the smallest
    // subnormal and the one above it, a negative, NaN.
    const std::vector<float> x = {1.00048828125f, 1.00146484375f, 2049.0f, 65519.99609375f, 65520.0f, 1e-9f,
                                  2.9802322387695312e-08f, 8.940696716308594e-08f, -0.1f, NAN};
    const std::vector<double> want = {1.0, 1.001953125, 2048.0, 65504.0, inf, 0.0, 0.0, 1.1920928955078125e-07,
                                      -0.0999755859375};
    const auto v = l->compute_out_values({}, AILayer::ValueArrays{std::make_shared<NdArray>(NdArray::from_values<float>(x))}, {});
    ASSERT_TRUE(v && v->at(0));
    EXPECT_EQ(v->at(0)->dtype(), DType::Float32);
    std::vector<double> got = v->at(0)->to_doubles();
    ASSERT_EQ(got.size(), x.size());
    EXPECT_TRUE(std::isnan(got.back()));
    got.pop_back();
    EXPECT_EQ(got, want);

    const AIFormatPtr f32 = AIFormat::get_default_float32();
    l->set_format("c_in_0", f32);
    l->set_format("c_out_0", f32);
    EXPECT_EQ(l->get_c_functions(), (std::vector<std::string>{"cast", "forward_cast_float16", "cast", ""}));
    l->set_format("c_in_0", std::make_shared<AIFormat>(AIFormat::build_from_numpy(DType::Int32)));
    EXPECT_EQ(message_of<NotImplementedError>([&] { l->get_c_functions(); }),
              "C kernel of cast c to float16 from int32 to float32: the rounding to float16 runs on float32 tensors only");
}
