// The quantisation that QuantizeLinear, DequantizeLinear and the QLinear operators state as
// inputs, read into a format: what a valid scale and zero point give, and each broken one
// refused by name (the value and the reason).
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.hpp"
#include "formats/onnx/onnx_quantisation.hpp"
#include "utilities/nd_array.hpp"

using namespace corvane;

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

}  // namespace
