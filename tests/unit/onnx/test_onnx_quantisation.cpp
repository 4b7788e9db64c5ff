// The quantisation that QuantizeLinear, DequantizeLinear and the QLinear operators state as
// inputs, read into a format: what a valid scale and zero point give, and each broken one
// refused by name (the value and the reason). The import's QuantizeLinear of known values gives
// ONNX Runtime's codes, and refuses what has none.
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include "core/exceptions.hpp"
#include "formats/onnx/onnx_quantisation.hpp"
#include "unit/support/files.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/reference_runners.hpp"

using namespace corvane;
namespace fs = std::filesystem;

namespace {

NdArray scales(std::vector<double> v, NdShape shape = {-1}) { return NdArray::from_doubles(v, shape, DType::Float32); }
NdArray zeros(std::vector<std::int64_t> v, DType t, NdShape shape = {-1}) { return NdArray::from_int64s(v, shape, t); }

TEST(OnnxQuantisation, FormatsOfValidParameters) {
    // Per tensor, uint8 zero point 128.
    const NdArray s1 = scales({0.5}, {});
    const NdArray z1 = zeros({128}, DType::UInt8, {});
    const AIFormat a = onnx_quantised_format(s1, &z1, std::nullopt, std::nullopt, "n");
    EXPECT_TRUE(a.is_unsigned());
    EXPECT_EQ(a.get_bit_size(), 8);
    EXPECT_EQ(a.get_scale({}), std::vector<double>{0.5});
    EXPECT_EQ(a.get_zero_ints(), std::vector<std::int64_t>{128});
    // Absent zero point: 0 of the codes' type, uint8 when that is not known either.
    const AIFormat b = onnx_quantised_format(s1, nullptr, std::nullopt, std::nullopt, "n");
    EXPECT_TRUE(b.is_unsigned());
    EXPECT_EQ(b.get_zero_ints(), std::vector<std::int64_t>{0});
    const AIFormat c = onnx_quantised_format(s1, nullptr, DType::Int8, std::nullopt, "n");
    EXPECT_TRUE(c.is_signed());
    // Per axis, int8, one scale and zero point per element of the axis.
    const NdArray s3 = scales({0.1, 0.2, 0.4});
    const NdArray z3 = zeros({-3, 0, 5}, DType::Int8);
    const AIFormat d = onnx_quantised_format(s3, &z3, DType::Int8, 3, "n");
    EXPECT_EQ(d.get_scale({}).size(), 3u);
    EXPECT_EQ(d.get_zero_ints(), (std::vector<std::int64_t>{-3, 0, 5}));
}

TEST(OnnxQuantisation, BrokenParametersAreRefusedByName) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const NdArray z1 = zeros({3}, DType::UInt8, {});
    const NdArray z2 = zeros({1, 2}, DType::UInt8);
    const NdArray zi8 = zeros({3}, DType::Int8, {});
    const NdArray z64 = zeros({0}, DType::Int64, {});
    const struct {
        NdArray scale;
        const NdArray* zero;
        std::optional<DType> codes;
        std::optional<std::int64_t> axis;
        const char* says;
    } cases[] = {
        {scales({0.0}, {}), &z1, std::nullopt, std::nullopt, "node q: the scale 0 is not a positive finite number"},
        {scales({-0.5}, {}), &z1, std::nullopt, std::nullopt, "node q: the scale -0.5 is not a positive finite number"},
        {scales({nan}, {}), &z1, std::nullopt, std::nullopt, "node q: the scale nan is not a positive finite number"},
        {scales({inf}, {}), &z1, std::nullopt, std::nullopt, "node q: the scale inf is not a positive finite number"},
        {scales({0.1, 0.2, 0.3}), &z2, std::nullopt, std::nullopt, "node q: the zero point has 2 values where the scale has 3"},
        {scales({0.1, 0.2}), &z2, std::nullopt, 3, "node q: the scale has 2 values, but the quantised axis has 3 elements"},
        {scales({0.1, 0.2, 0.3, 0.4}, {2, 2}), nullptr, std::nullopt, std::nullopt,
         "node q: the scale has 2 axes; it must be a single value or one value per element of the quantised axis"},
        {scales({0.5}, {}), &zi8, DType::UInt8, std::nullopt, "node q: the zero point is int8 but the codes are uint8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        try {
            (void)onnx_quantised_format(c.scale, c.zero, c.codes, c.axis, "node q");
            ADD_FAILURE() << "no error";
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message(), c.says);
        }
    }
    // Codes of a type no kernel reads.
    try {
        (void)onnx_quantised_format(scales({0.5}, {}), &z64, std::nullopt, std::nullopt, "node q");
        ADD_FAILURE() << "no error";
    } catch (const NotImplementedError& e) {
        EXPECT_NE(e.message().find("node q: codes of type int64"), std::string::npos) << e.message();
    }
}


// A one-node model x (float, `shape`) -> QuantizeLinear(x, scale[, zero]; axis) -> y.
onnx::ModelProto quantize_model(const std::vector<std::int64_t>& shape, const std::vector<float>& scale,
                                const std::vector<std::int32_t>* zero, onnx::TensorProto::DataType codes,
                                std::int64_t axis) {
    onnx::ModelProto m;
    m.set_ir_version(8);
    m.add_opset_import()->set_version(13);
    onnx::GraphProto* g = m.mutable_graph();
    g->set_name("q");
    auto value = [&](onnx::ValueInfoProto* v, const std::string& name, int type) {
        v->set_name(name);
        auto* t = v->mutable_type()->mutable_tensor_type();
        t->set_elem_type(type);
        for (const std::int64_t d : shape) t->mutable_shape()->add_dim()->set_dim_value(d);
    };
    value(g->add_input(), "x", onnx::TensorProto::FLOAT);
    value(g->add_output(), "y", codes);
    onnx::TensorProto* s = g->add_initializer();
    s->set_name("s");
    s->set_data_type(onnx::TensorProto::FLOAT);
    if (scale.size() > 1) s->add_dims(static_cast<std::int64_t>(scale.size()));
    for (const float v : scale) s->add_float_data(v);
    onnx::NodeProto* n = g->add_node();
    n->set_op_type("QuantizeLinear");
    n->add_input("x");
    n->add_input("s");
    if (zero) {
        onnx::TensorProto* z = g->add_initializer();
        z->set_name("z");
        z->set_data_type(codes);
        if (zero->size() > 1) z->add_dims(static_cast<std::int64_t>(zero->size()));
        for (const std::int32_t v : *zero) z->add_int32_data(v);
        n->add_input("z");
    }
    n->add_output("y");
    onnx::AttributeProto* a = n->add_attribute();
    a->set_name("axis");
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(axis);
    return m;
}

// Quantising known values as the import folds them gives ONNX Runtime's QuantizeLinear codes: the
// division in float32 (scales like 0.1 hold no exact binary value), ties to the even code (x / s
// of 2.5, 3.5, -2.5, -0.5), saturation at both ends, no zero point meaning uint8 codes of 0, and
// per axis along a leading, a middle and a last (negative) axis.
TEST(OnnxQuantisation, QuantisedValuesAreOnnxRuntimes) {
    try {
        find_reference_runner("onnx_runner.js");
    } catch (const FileNotFoundError& e) {
        GTEST_SKIP() << e.message();
    }
    const std::vector<float> x = {0.0f, 1.25f, 1.75f, -1.25f, -0.25f, 0.75f, 0.3f, -0.3f,
                                  1e9f, -1e9f, 12.7f, -12.85f, 0.05f, 0.15f, 0.35f, -0.45f,
                                  63.5f, -64.25f, 2.0f, -7.0f, 0.999f, 1.001f, -3.3f, 5.55f};
    const std::vector<std::int32_t> z_tensor = {-3}, z_rows = {0, 10, -5}, z_mid = {100, 0}, z_cols = {1, 2, 3, 250};
    const struct {
        const char* name;
        std::vector<std::int64_t> shape;
        std::vector<float> scale;
        const std::vector<std::int32_t>* zero;
        onnx::TensorProto::DataType codes;
        std::int64_t axis;
    } cases[] = {
        {"int8 per tensor", {4, 6}, {0.5f}, &z_tensor, onnx::TensorProto::INT8, 1},
        {"uint8 without a zero point", {4, 6}, {0.1f}, nullptr, onnx::TensorProto::UINT8, 1},
        {"int8 along axis 0", {3, 8}, {0.5f, 0.1f, 2.0f}, &z_rows, onnx::TensorProto::INT8, 0},
        {"uint8 along a middle axis", {3, 2, 4}, {0.25f, 0.05f}, &z_mid, onnx::TensorProto::UINT8, 1},
        {"uint8 along the last axis, counted from the end", {2, 3, 4}, {0.5f, 0.1f, 3.0f, 0.01f}, &z_cols,
         onnx::TensorProto::UINT8, -1},
    };
    testing_support::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path model = dir.path() / (std::string(c.name) + ".onnx");
        {
            std::ofstream out(model, std::ios::binary);
            ASSERT_TRUE(quantize_model(c.shape, c.scale, c.zero, c.codes, c.axis).SerializeToOstream(&out));
        }
        const NdArray xs = NdArray::from_values(x, NdShape(c.shape.begin(), c.shape.end()));
        const NamedArrays got = onnx_run(model, {{"x", xs}});
        ASSERT_EQ(got.size(), 1u);
        const DType type = c.codes == onnx::TensorProto::INT8 ? DType::Int8 : DType::UInt8;
        const NdArray s = NdArray::from_values(c.scale, c.scale.size() > 1 ? NdShape{-1} : NdShape{});
        std::optional<NdArray> z;
        if (c.zero)
            z = NdArray::from_int64s(std::vector<std::int64_t>(c.zero->begin(), c.zero->end()),
                                     c.scale.size() > 1 ? NdShape{-1} : NdShape{}, type);
        const NdArray mine = onnx_quantise(xs, s, z ? &*z : nullptr, c.axis, "node q");
        EXPECT_EQ(mine.dtype(), type);
        EXPECT_EQ(mine.shape(), got[0].second.shape());
        EXPECT_EQ(mine.to_int64s(), got[0].second.to_int64s());
    }
}

// What has no codes is refused by name, never quantised: a scale of 0 (0 / 0 is a NaN), a
// negative or an infinite one, a NaN among the values, an axis outside them, a scale of another
// length than the axis, codes of values that are not real numbers.
TEST(OnnxQuantisation, ValuesWithoutCodesAreRefusedByName) {
    const NdArray x = NdArray::from_values(std::vector<float>{0.0f, 1.0f, -2.0f, 3.0f, 4.0f, 5.0f}, {2, 3});
    const NdArray with_nan =
        NdArray::from_values(std::vector<float>{0.0f, std::numeric_limits<float>::quiet_NaN()}, {2});
    const NdArray whole = NdArray::from_int64s({0, 1, 2}, {3}, DType::Int32);
    const NdArray z1 = zeros({0}, DType::Int8, {});
    const NdArray z3 = zeros({0, 0, 0}, DType::Int8);
    const struct {
        const NdArray* x;
        NdArray scale;
        const NdArray* zero;
        std::int64_t axis;
        const char* says;
    } cases[] = {
        {&x, scales({0.0}, {}), &z1, 1, "node q: the scale 0 is not a positive finite number"},
        {&x, scales({0.5, 0.0, 1.0}), &z3, 1, "node q: the scale 0 is not a positive finite number"},
        {&x, scales({-0.5}, {}), &z1, 1, "node q: the scale -0.5 is not a positive finite number"},
        {&x, scales({std::numeric_limits<double>::infinity()}, {}), &z1, 1,
         "node q: the scale inf is not a positive finite number"},
        {&with_nan, scales({0.5}, {}), &z1, 1, "node q: element 1 of its input is not a number"},
        {&x, scales({0.5, 0.5, 0.5}), &z3, 2, "node q: axis 2 is outside the 2 axes of its input"},
        {&x, scales({0.5, 0.5, 0.5}), &z3, 0, "node q: the scale has 3 values, but axis 0 of the input has 2 elements"},
        {&whole, scales({0.5}, {}), &z1, 1, "node q: its input is int32; QuantizeLinear quantises real numbers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        try {
            (void)onnx_quantise(*c.x, c.scale, c.zero, c.axis, "node q");
            ADD_FAILURE() << "no error";
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message(), c.says);
        }
    }
}

}  // namespace
