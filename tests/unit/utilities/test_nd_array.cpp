// Expected values below were computed once with numpy 1.24 and written down.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "utilities/nd_array.hpp"

using namespace corvane;
using namespace corvane::np;

namespace {

// Doubles hold integers exactly only up to 2^53, so the integer tests mostly read their results
// through the int64 helper below.
std::vector<double> D(const NdArray& a) { return a.to_doubles(); }
std::vector<std::int64_t> I(const NdArray& a) { return a.to_int64s(); }
// The default shape {-1} lets the array take its length from the values, which gives a
// one-dimensional array; tests pass a shape only when they need more axes.
NdArray F64(std::vector<double> v, NdShape s = {-1}) { return NdArray::from_values(v, std::move(s)); }
NdArray F32(std::vector<float> v, NdShape s = {-1}) { return NdArray::from_values(v, std::move(s)); }
NdArray I64(std::vector<std::int64_t> v, NdShape s = {-1}) { return NdArray::from_values(v, std::move(s)); }

// Same values, bit for bit (tells -0.0 from 0.0, NaN equals NaN).
void expect_bits(const std::vector<double>& got, const std::vector<double>& want) {
    // A fatal assertion leaves just this helper, which keeps the loop from indexing past the
    // shorter vector; the calling test carries on with its next statement.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // NaN compares unequal to itself, so it needs its own branch. The sign and payload of a
        // NaN are not compared.
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << "at " << i;
        } else {
            // == takes -0.0 and 0.0 for the same value, hence the separate sign check after it.
            EXPECT_EQ(got[i], want[i]) << "at " << i;
            EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i])) << "sign at " << i;
        }
    }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(Float16, RoundsToNearestEvenFromDoubleAndFloat) {
    struct Case {
        double value;
        std::uint16_t bits;
    };
    // The top of the range turns on a tie: 65504 is the largest finite half and the next step
    // would be 65536, so 65520 lies exactly midway and goes to infinity, while 65519.99 still
    // rounds down. At the bottom, 2^-25 is a tie that goes to zero and a value slightly above it
    // goes to the smallest subnormal.
    const Case cases[] = {
        {1.0, 0x3c00},          {65504.0, 0x7bff},       {65520.0, 0x7c00},
        {65519.99, 0x7bff},     {1e-8, 0x0000},          {std::ldexp(1.0, -24), 0x0001},
        {std::ldexp(1.0, -25), 0x0000},  // tie between 0 and the smallest subnormal: even
        {std::ldexp(1.0000001, -25), 0x0001}, {3 * std::ldexp(1.0, -26), 0x0001},
        {0.1, 0x2e66},          {-2.5, 0xc100},          {1.0 / 3, 0x3555},
        {6.1e-5, 0x03ff},       {kInf, 0x7c00},          {-kInf, 0xfc00},
        {-0.0, 0x8000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(double_to_half(c.value), c.bits) << c.value;
        // The cast rounds to float32 first, so this table can hold only values for which that
        // extra rounding does not change the half. The value below is one for which it does.
        EXPECT_EQ(float_to_half(static_cast<float>(c.value)), c.bits) << c.value;
    }
    // Rounding through float32 first would give 0x3c00 here: float64 -> float16 is direct.
    const double x = 1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40);
    // 1 + 2^-11 is exactly midway between 1 and the next half, 1 + 2^-10. The added 2^-40 breaks
    // the tie upward, but float32 has no bit for it and would be left with the tie, which goes to
    // the even 0x3c00.
    EXPECT_EQ(double_to_half(x), 0x3c01);
    // astype needs its own check, because it could take a detour through float32 even when the
    // conversion function does not. Viewing as uint16_t reads the stored bits.
    EXPECT_EQ(NdArray::from_values<double>({x}).astype(DType::Float16).view<std::uint16_t>()[0], 0x3c01);
    EXPECT_TRUE(std::isnan(half_to_float(double_to_half(kNaN))));
}

TEST(Float16, DecodesEveryClass) {
    struct Case {
        std::uint16_t bits;
        double value;
    };
    const Case cases[] = {{0x0001, 5.960464477539063e-08}, {0x03ff, 6.097555160522461e-05},
                          {0x0400, 6.103515625e-05},       {0x3555, 0.333251953125},
                          {0x7bff, 65504.0},               {0x7c00, kInf},
                          {0xfc00, -kInf},                 {0x8000, -0.0},
                          {0xc000, -2.0}};
    // Every half is exactly representable in float and in double, so the comparison needs no
    // tolerance.
    for (const auto& c : cases) expect_bits({half_to_float(c.bits)}, {c.value});
    // Every finite half survives the trip through float.
    for (std::uint32_t b = 0; b < 0x10000; ++b) {
        // An exponent field of all ones marks infinities and NaNs. They are left out because a NaN
        // payload need not survive the conversion; the infinities are covered by the tables.
        if ((b & 0x7c00) == 0x7c00) continue;
        // The fatal form stops at the first mismatch; a broken conversion could otherwise print up
        // to 63488 failures.
        ASSERT_EQ(float_to_half(half_to_float(static_cast<std::uint16_t>(b))), b);
    }
}

TEST(NdArray, ConstructionAndAccess) {
    const NdArray z = NdArray::zeros({2, 3}, DType::Int16);
    EXPECT_EQ(z.size(), 6);
    EXPECT_EQ(z.nbytes(), 12u);
    EXPECT_EQ(z.dim(-1), 3);
    // Strides count elements, not bytes: one row of this int16 array is 3 elements on, which would
    // be 6 in bytes.
    EXPECT_EQ(z.strides(), (NdShape{3, 1}));
    EXPECT_THROW(z.dim(2), IndexError);

    const NdArray f = NdArray::full({2, 2}, 2.5, DType::Float16);
    EXPECT_EQ(D(f), (std::vector<double>{2.5, 2.5, 2.5, 2.5}));
    EXPECT_EQ(f.view<std::uint16_t>()[0], 0x4100);
    // A view must name the storage type of the dtype. Float16 is stored as uint16_t, so asking for
    // float is refused instead of reinterpreting the bytes.
    EXPECT_THROW(f.view<float>(), TypeError);

    const NdArray a = NdArray::from_values<std::int32_t>({1, 2, 3, 4, 5, 6}, {2, 3});
    EXPECT_EQ(a.dtype(), DType::Int32);
    // A negative index counts from the end of its axis: {1, -1} is row 1, column 2, the sixth
    // value.
    EXPECT_EQ(a.at({1, -1}), 6.0);
    EXPECT_THROW(a.at({2, 0}), IndexError);
    EXPECT_THROW((NdArray::from_values<float>({1, 2, 3}, {2, 2})), ValueError);
    // One extent may be -1 and is worked out from the count: 6 values over 2 columns give 3 rows.
    // Three values over 2 columns, as tried below, leave a remainder and are refused.
    EXPECT_EQ((NdArray::from_values<float>({1, 2, 3, 4, 5, 6}, {-1, 2}).shape()), (NdShape{3, 2}));
    EXPECT_EQ(NdArray::from_doubles({1, 2, 3, 4}, {2, -1}, DType::Int8).shape(), (NdShape{2, 2}));
    EXPECT_THROW((NdArray::from_values<float>({1, 2, 3}, {-1, 2})), ValueError);
    // A 0-d array has one element and no axes, so even index 0 is one index too many. item() is
    // the way to read it, and it refuses arrays with more than one element.
    EXPECT_THROW(NdArray::scalar(1.0).at({0}), IndexError);
    EXPECT_EQ(NdArray::scalar(7.0, DType::Int8).item(), 7.0);
    EXPECT_THROW(a.item(), ValueError);

    // int4 holds one value per byte and wraps into -8..7.
    const NdArray q = NdArray::from_int64s({7, 8, -9, -8}, {4}, DType::Int4);
    // Wrapping is modulo 16: 8 becomes 8 - 16 = -8, and -9 becomes -9 + 16 = 7.
    EXPECT_EQ(I(q), (std::vector<std::int64_t>{7, -8, 7, -8}));
    EXPECT_EQ(q.nbytes(), 4u);
    const std::uint8_t raw[] = {0x0f, 0x07};
    // The low four bits are read as a signed number, so 0x0f comes back as -1 and not as 15.
    EXPECT_EQ(I(NdArray::from_bytes(DType::Int4, {2}, raw, 2)), (std::vector<std::int64_t>{-1, 7}));
}

// Raw bytes become the array as stored (bool normalised to 0 / 1); a count that does not fit the
// shape, or a negative extent, is refused by name.
TEST(NdArray, FromBytesTakesTheStorageAsItIs) {
    const float f[] = {1.5f, -2.0f, 0.0f, 3.25f, 7.0f, -0.5f};
    const NdArray a = NdArray::from_bytes(DType::Float32, {2, 3}, f, sizeof f);
    EXPECT_EQ(a.shape(), (NdShape{2, 3}));
    EXPECT_EQ(D(a), (std::vector<double>{1.5, -2.0, 0.0, 3.25, 7.0, -0.5}));
    // An empty shape means a 0-d array, which still holds one element and so needs 4 bytes.
    EXPECT_EQ(D(NdArray::from_bytes(DType::Float32, {}, f, 4)), std::vector<double>{1.5});
    // With a zero extent there is nothing to copy, so a null source is accepted.
    EXPECT_EQ(NdArray::from_bytes(DType::Int16, {0, 4}, nullptr, 0).nbytes(), 0u);
    const std::uint8_t b[] = {0, 2, 255};
    const NdArray flags = NdArray::from_bytes(DType::Bool, {3}, b, 3);
    // The stored bytes are compared rather than the values, because reading through a conversion
    // could hide a 2 or a 255 left in storage.
    EXPECT_EQ(std::vector<std::byte>(flags.bytes(), flags.bytes() + 3),
              (std::vector<std::byte>{std::byte{0}, std::byte{1}, std::byte{1}}));
    struct Refusal {
        NdShape shape;
        std::size_t nbytes;
        const char* text;
    };
    // Here -1 is a plain negative extent and is not inferred, unlike in from_values. The byte
    // counts in the texts come from the shape: 2 * 3 * 4 = 24, and 4 for the single element of
    // shape ().
    for (const Refusal& r : std::vector<Refusal>{
             {{2, 3}, 20, "20 bytes given for an array of shape (2, 3) and dtype float32 (24 bytes)"},
             {{}, 8, "8 bytes given for an array of shape () and dtype float32 (4 bytes)"},
             {{2, -1}, 8, "negative dimensions are not allowed"}}) {
        try {
            (void)NdArray::from_bytes(DType::Float32, r.shape, f, r.nbytes);
            ADD_FAILURE() << "accepted: " << r.text;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), r.text);
        }
    }
}

TEST(NdArray, Arange) {
    EXPECT_EQ(I(NdArray::arange(5)), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    // The stop is exclusive in both directions: after 1 the next value would be -2, which is past
    // 0.
    EXPECT_EQ(I(NdArray::arange(10, 0, -3)), (std::vector<std::int64_t>{10, 7, 4, 1}));
    EXPECT_EQ(NdArray::arange(3, 3).size(), 0);
    EXPECT_EQ(D(NdArray::arange(0, 1, 0.25, DType::Float32)), (std::vector<double>{0, 0.25, 0.5, 0.75}));
    // A zero step would never reach the stop, so it is an error and not an empty range.
    EXPECT_THROW(NdArray::arange(0, 1, 0), ValueError);
}

TEST(NdArray, AstypeFollowsNumpyCasting) {
    struct Case {
        std::vector<double> in;
        DType to;
        std::vector<std::int64_t> want;
    };
    // For the 8-bit targets the low byte is what remains: 300 gives 300 - 256 = 44, and -129 gives
    // -129 + 256 = 127. NaN and infinity end as 0 there but as INT32_MIN for int32, which is also
    // the result for 3e9, a finite value out of range. For bool, NaN counts as nonzero and so as
    // true.
    const Case cases[] = {
        // float -> int truncates toward zero, then wraps through the hardware width
        {{2.9, -2.9, 255.5, 256.0, -0.5, -129.0}, DType::UInt8, {2, 254, 255, 0, 0, 127}},
        {{2.9, -2.9, 127.9, 128.0, -129.0}, DType::Int8, {2, -2, 127, -128, 127}},
        {{kNaN, kInf, 300.0, -1.0}, DType::Int8, {0, 0, 44, -1}},
        {{kNaN, kInf, -kInf, 3e9, 300.0, -1.0}, DType::Int32,
         {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, 300, -1}},
        {{0.0, -0.0, kNaN, 0.1}, DType::Bool, {0, 0, 1, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(I(F64(c.in).astype(c.to)), c.want) << dtype_name(c.to);

    const NdArray nan_u64 = F64({kNaN, -1.0}).astype(DType::UInt64);
    // 2^63 does not fit in int64, so the results are read as uint64 directly and not through the
    // int64 helper.
    EXPECT_EQ(nan_u64.view<std::uint64_t>()[0], std::uint64_t{1} << 63);
    EXPECT_EQ(nan_u64.view<std::uint64_t>()[1], std::numeric_limits<std::uint64_t>::max());

    // int -> int wraps around
    EXPECT_EQ(I(I64({300, -1, 65535, -32769}).astype(DType::Int16)), (std::vector<std::int64_t>{300, -1, -1, 32767}));
    // The low byte decides: 300 - 256 = 44, while -1, 65535 and -32769 all end in 0xff and give
    // 255.
    EXPECT_EQ(I(I64({300, -1, 65535, -32769}).astype(DType::UInt8)), (std::vector<std::int64_t>{44, 255, 255, 255}));
    // to float32 rounds to nearest
    EXPECT_EQ(F64({0.1}).astype(DType::Float32).view<float>()[0], 0.1f);
}

TEST(NdArray, PromoteTypes) {
    struct Case {
        DType a, b, want;
    };
    // The result is the smallest type that holds both inputs. Int8 with uint8 needs int16, and
    // int64 with uint64 has no common integer type and falls to float64. Float16 has 11
    // significant bits, enough for the 8-bit integers but not for int16, which therefore leads to
    // float32; float32 with int32 goes to float64 for the same reason.
    const Case cases[] = {
        {DType::Int8, DType::UInt8, DType::Int16},       {DType::Int64, DType::UInt64, DType::Float64},
        {DType::UInt32, DType::Int32, DType::Int64},     {DType::UInt8, DType::Int32, DType::Int32},
        {DType::Float16, DType::Int8, DType::Float16},   {DType::Float16, DType::Int16, DType::Float32},
        {DType::Float32, DType::Int32, DType::Float64},  {DType::Float32, DType::Int16, DType::Float32},
        {DType::Float16, DType::UInt8, DType::Float16},  {DType::Bool, DType::UInt16, DType::UInt16},
        {DType::Bool, DType::Float16, DType::Float16},   {DType::Int4, DType::Int4, DType::Int4},
        {DType::Int4, DType::Int16, DType::Int16},       {DType::Float32, DType::Float64, DType::Float64},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(promote_types(c.a, c.b), c.want) << dtype_name(c.a) << "+" << dtype_name(c.b);
        // Promotion must not depend on operand order, so each pair is tried both ways round.
        EXPECT_EQ(promote_types(c.b, c.a), c.want);
    }
    // Float32 has 24 significant bits: each int16 value is exact in it, but the int32 value 2^24 +
    // 1 is not.
    EXPECT_TRUE(can_cast_safely(DType::Int16, DType::Float32));
    EXPECT_FALSE(can_cast_safely(DType::Int32, DType::Float32));
}

TEST(NdArray, RoundHalfToEven) {
    expect_bits(D(round(F64({-7.5, -2.5, -1.5, -0.5, 0.5, 1.5, 2.5, 3.7, -3.7}))),
                {-8.0, -2.0, -2.0, -0.0, 0.0, 2.0, 2.0, 4.0, -4.0});
    // numpy scales, rounds and scales back: 1.005 * 100 is 100.49999...
    expect_bits(D(round(F64({1.005, 2.675, -0.125, 0.125}), 2)), {1.0, 2.68, -0.12, 0.12});
    // Negative decimals round to the left of the point: 1250 becomes 12.5 hundreds and goes to the
    // even 12, while 1350 becomes 13.5 and goes to 14.
    expect_bits(D(round(F64({1234.5, 1250., 1350., -1250.}), -2)), {1200.0, 1200.0, 1400.0, -1200.0});
    // float32 rounds in float32
    EXPECT_EQ(D(round(F32({1.005f, 2.675f, 0.285f}), 2)),
              (std::vector<double>{1.0, 2.680000066757202, 0.2800000011920929}));
    // integers: unchanged for decimals >= 0, half to even through float64 otherwise
    const NdArray ints = I64({15, 25, -15, -25});
    // Array equality also compares dtypes, so this shows that the integers were not turned into
    // floats on the way.
    EXPECT_EQ(round(ints), ints);
    // 15 and 25 are 1.5 and 2.5 tens, and both round to 2, the even neighbour, giving 20.
    EXPECT_EQ(I(round(ints, -1)), (std::vector<std::int64_t>{20, 20, -20, -20}));
    EXPECT_EQ(round(ints, -1).dtype(), DType::Int64);
    // rint of integers gives floats (int16 -> float32)
    EXPECT_EQ(rint(NdArray::from_values<std::int16_t>({4})).dtype(), DType::Float32);
    // The float type follows the width of the integer: int8 is covered by float16, where the int16
    // input above needed float32.
    EXPECT_EQ(sqrt(NdArray::from_values<std::int8_t>({4})).dtype(), DType::Float16);
}

TEST(NdArray, FloorDivideAndModTakeTheDivisorsSign) {
    const NdArray x = I64({7, -7, 7, -7, 0, -8}), y = I64({2, 2, -2, -2, 3, 3});
    // The quotient rounds down, not toward zero: -7 / 2 is -3.5 and gives -4. The remainder then
    // has to satisfy x = quotient * y + remainder, so it is -7 + 8 = 1.
    EXPECT_EQ(I(floor_divide(x, y)), (std::vector<std::int64_t>{3, -4, -4, 3, 0, -3}));
    EXPECT_EQ(I(mod(x, y)), (std::vector<std::int64_t>{1, 1, -1, -1, 0, 1}));

    const NdArray xf = F64({7.5, -7.5, 7.5, -7.5, 1.0, -1.0, 0.0, -0.0});
    const NdArray yf = F64({2., 2., -2., -2., kInf, kInf, -3., 3.});
    // With an infinite divisor, -1.0 gives quotient -1, since the exact result lies just below
    // zero. The remainder must carry the divisor's sign and is therefore infinity in the next
    // check. A zero remainder also takes the divisor's sign, so 0.0 by -3 leaves -0.0.
    expect_bits(D(floor_divide(xf, yf)), {3.0, -4.0, -4.0, 3.0, 0.0, -1.0, -0.0, -0.0});
    expect_bits(D(mod(xf, yf)), {1.5, 0.5, -0.5, -1.5, 1.0, kInf, -0.0, 0.0});

    // division by zero: 0 for integers, inf/nan for floats; INT_MIN // -1 wraps
    const NdArray i32 = NdArray::from_values<std::int32_t>({5, -5});
    const NdArray zero32 = NdArray::zeros({2}, DType::Int32);
    EXPECT_EQ(I(floor_divide(i32, zero32)), (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(I(mod(i32, zero32)), (std::vector<std::int64_t>{0, 0}));
    // The float quotient follows ordinary division, where 0 / 0 is NaN, but a remainder by zero is
    // NaN for each numerator.
    expect_bits(D(floor_divide(F64({1.0, -1.0, 0.0}), 0.0)), {kInf, -kInf, kNaN});
    expect_bits(D(mod(F64({1.0, -1.0, 0.0}), 0.0)), {kNaN, kNaN, kNaN});
    const NdArray m128 = NdArray::from_values<std::int8_t>({-128});
    const NdArray m1 = NdArray::from_values<std::int8_t>({-1});
    // The true quotient, 128, is one more than int8 can hold and wraps back to -128. The remainder
    // is still 0.
    EXPECT_EQ(I(floor_divide(m128, m1)), (std::vector<std::int64_t>{-128}));
    EXPECT_EQ(I(mod(m128, m1)), (std::vector<std::int64_t>{0}));
}

TEST(NdArray, BroadcastingBinaryOps) {
    const NdArray col = I64({1, 2, 3}, {3, 1});
    const NdArray row = I64({10, 20}, {2});
    const NdArray s = add(col, row);
    EXPECT_EQ(s.shape(), (NdShape{3, 2}));
    // Shapes are lined up from the right, so (2,) acts as (1, 2) against (3, 1), and both operands
    // are stretched: the first row is 1 + 10 and 1 + 20.
    EXPECT_EQ(I(s), (std::vector<std::int64_t>{11, 21, 12, 22, 13, 23}));
    // Subtraction with the operands swapped would show an implementation that reorders them to
    // suit the broadcast: 10 - 1 is 9, not -9.
    EXPECT_EQ(I(subtract(row, col)), (std::vector<std::int64_t>{9, 19, 8, 18, 7, 17}));
    EXPECT_EQ(I(multiply(col, NdArray::scalar(2, DType::Int64))), (std::vector<std::int64_t>{2, 4, 6}));
    EXPECT_EQ(I(greater(col, I64({2}))), (std::vector<std::int64_t>{0, 0, 1}));
    EXPECT_EQ(equal(col, row).dtype(), DType::Bool);
    try {
        add(I64({1, 2, 3}), I64({1, 2}));
        // FAIL leaves the test at once, so a missing exception also skips the checks that follow.
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "operands could not be broadcast together with shapes (3,) (2,)");
    }

    // dtypes: int8 + uint8 -> int16, wrap-around within the result type
    const NdArray i8 = NdArray::from_values<std::int8_t>({127, -128});
    const NdArray u8 = NdArray::from_values<std::uint8_t>({255, 1});
    EXPECT_EQ(add(i8, u8).dtype(), DType::Int16);
    // 127 + 255 = 382 needs the wider type. Two int8 operands stay int8 below, so 127 + 127 = 254
    // wraps to -2.
    EXPECT_EQ(I(add(i8, u8)), (std::vector<std::int64_t>{382, -127}));
    EXPECT_EQ(I(add(i8, i8)), (std::vector<std::int64_t>{-2, 0}));
    // Dividing two int8 arrays gives float64, unlike sqrt, which takes int8 to float16. Once a
    // float operand is present, as below, its type decides.
    EXPECT_EQ(divide(i8, i8).dtype(), DType::Float64);
    EXPECT_EQ(divide(i8, NdArray::full({1}, 2, DType::Float16)).dtype(), DType::Float16);
    // Python ints keep the array's dtype while the value fits; a Python float is a float
    EXPECT_EQ(add(u8, 1).dtype(), DType::UInt8);
    // A Python integer that does not fit widens the array only as far as needed, and signedness
    // follows the array: 300 takes uint8 to uint16 and int8 to int16.
    EXPECT_EQ(add(u8, 300).dtype(), DType::UInt16);
    EXPECT_EQ(add(i8, 300).dtype(), DType::Int16);
    EXPECT_EQ(add(i8, 0.5).dtype(), DType::Float64);
    EXPECT_EQ(multiply(u8, 2.0).dtype(), DType::Float64);
    // An integer is of a higher kind than bool, so the bool array cannot keep its dtype and the
    // result is int64.
    EXPECT_EQ(add(NdArray::from_values<bool>({true}), 1).dtype(), DType::Int64);
    // 1e-3 is not exact in float32, yet the dtype stays: between floats the range of the scalar
    // counts, not its precision.
    EXPECT_EQ(add(F32({1}), 1e-3).dtype(), DType::Float32);
    EXPECT_THROW(subtract(NdArray::from_values<bool>({true}), NdArray::from_values<bool>({true})), TypeError);

    // maximum / minimum propagate NaN
    expect_bits(D(maximum(F64({1, kNaN, 3}), F64({2, 0, kNaN}))), {2, kNaN, kNaN});
    expect_bits(D(minimum(F64({1, kNaN, 3}), 2.0)), {1, kNaN, 2});
    // float16 arithmetic rounds each result to half
    EXPECT_EQ(D(add(NdArray::full({1}, 2048, DType::Float16), NdArray::full({1}, 1, DType::Float16))),
              (std::vector<double>{2048}));
    EXPECT_EQ(I(power(I64({2, 3, -2}), I64({10, 0, 3}))), (std::vector<std::int64_t>{1024, 1, -8}));
    // 2 to the power -1 is no integer, so integer powers refuse negative exponents instead of
    // returning a truncated 0.
    EXPECT_THROW(power(I64({2}), I64({-1})), ValueError);
    // A nonzero condition picks from the second argument, and the one-element third argument is
    // broadcast over the places that remain.
    EXPECT_EQ(I(where(I64({1, 0, 1}), I64({1, 2, 3}), I64({-1}))), (std::vector<std::int64_t>{1, -1, 3}));
}

TEST(NdArray, Clip) {
    EXPECT_EQ(I(clip(NdArray::from_values<std::int16_t>({-3, 0, 5, 200}), -1, 100)),
              (std::vector<std::int64_t>{-1, 0, 5, 100}));
    expect_bits(D(clip(F64({-3.5, kNaN, 5.5}), -1, 2)), {-1, kNaN, 2});
    // No uint8 lies below -500, so nothing may change. A bound wrapped into uint8 would be 12 and
    // would wrongly raise the 0.
    EXPECT_EQ(I(clip(NdArray::from_values<std::uint8_t>({0, 100, 255}), -500, std::nullopt)),
              (std::vector<std::int64_t>{0, 100, 255}));
    EXPECT_EQ(I(clip(NdArray::from_values<std::uint8_t>({0, 100, 255}), std::nullopt, 99)),
              (std::vector<std::int64_t>{0, 99, 99}));
    EXPECT_EQ(clip(NdArray::from_values<std::int8_t>({1}), 0, 1000).dtype(), DType::Int16);
}

TEST(NdArray, ReshapeTransposeSqueezeSlice) {
    // The 0.1 steps are inexact in float32, so these elements reveal a detour through float64 as
    // well as a wrong order.
    const NdArray m = multiply(NdArray::arange(0, 24, 1, DType::Float32).reshape({2, 3, 4}), 0.1);
    EXPECT_EQ(m.dtype(), DType::Float32);
    const NdArray t = m.transpose({1, 0, 2});
    EXPECT_EQ(t.shape(), (NdShape{3, 2, 4}));
    // A transposed array is read here in its new row-major order. The first eight elements are
    // rows [0, 0] and [1, 0] of the source, that is steps 0 to 3 followed by 12 to 15.
    const std::vector<float> t8(t.view<float>().begin(), t.view<float>().begin() + 8);
    EXPECT_EQ(t8, (std::vector<float>{0.0f, 0.1f, 0.2f, 0.3f, 1.2f, 1.3000001f, 1.4f, 1.5f}));
    const NdArray r = m.transpose();
    EXPECT_EQ(r.shape(), (NdShape{4, 3, 2}));
    // Without arguments the axes are reversed, so r[0, 0, 1] is m[1, 0, 0], element 12 of the
    // source.
    EXPECT_EQ(r.view<float>()[1], 1.2f);
    EXPECT_EQ(m.transpose({-1, 0, 1}).shape(), (NdShape{4, 2, 3}));
    // The list must be a permutation: a repeated axis is refused, and so is a list shorter than
    // the rank.
    EXPECT_THROW(m.transpose({0, 0, 1}), ValueError);
    EXPECT_THROW(m.transpose({0, 1}), ValueError);

    EXPECT_EQ(m.reshape({-1, 4}).shape(), (NdShape{6, 4}));
    // 24 elements cannot be split into 5 equal parts, and two unknown extents, as below, have no
    // single answer.
    EXPECT_THROW(m.reshape({5, -1}), ValueError);
    EXPECT_THROW(m.reshape({-1, -1}), ValueError);
    EXPECT_THROW(m.reshape({25}), ValueError);
    // A temporary's reshape takes its elements over: the same shape rules, errors and elements,
    // and a refused shape leaves the array whole.
    NdArray taken = m;
    // std::move selects the overload for temporaries. The source is not read after a successful
    // move; the comparison below uses m.
    const NdArray moved = std::move(taken).reshape({-1, 4});
    EXPECT_EQ(moved.shape(), (NdShape{6, 4}));
    EXPECT_EQ(moved, m.reshape({6, 4}));
    NdArray kept = m;
    EXPECT_THROW(std::move(kept).reshape({5, -1}), ValueError);
    // The array is used again after the first refusal, which works only if the shape is checked
    // before any element is taken.
    EXPECT_THROW(std::move(kept).reshape({-1, -1}), ValueError);
    EXPECT_EQ(kept, m);

    const NdArray s = NdArray::zeros({1, 3, 1});
    EXPECT_EQ(s.squeeze().shape(), (NdShape{3}));
    EXPECT_EQ(s.squeeze(-1).shape(), (NdShape{1, 3}));
    // Squeezing can drop only axes of extent 1, and axis 1 has extent 3.
    EXPECT_THROW(s.squeeze(1), ValueError);
    // A negative position counts in the result, which has one more axis, so -1 appends at the end.
    EXPECT_EQ(s.expand_dims(-1).shape(), (NdShape{1, 3, 1, 1}));
    EXPECT_EQ(s.expand_dims(0).shape(), (NdShape{1, 1, 3, 1}));

    const NdArray a = NdArray::arange(10);
    // An empty start or stop leaves that side open, and which end it then means depends on the
    // sign of the step.
    struct Case {
        std::optional<std::int64_t> start, stop;
        std::int64_t step;
        std::vector<std::int64_t> want;
    };
    // Bounds are clamped, not refused: 20 to 30 is empty and -100 becomes 0. Going backwards, a
    // stop of -20 lies before the first element, so 0 is still included, whereas an open start
    // means the last element, 9.
    const Case cases[] = {
        {2, 5, 1, {2, 3, 4}},      {-3, std::nullopt, 1, {7, 8, 9}},
        {std::nullopt, std::nullopt, -3, {9, 6, 3, 0}}, {8, 2, -2, {8, 6, 4}},
        {20, 30, 1, {}},           {-100, 2, 1, {0, 1}},
        {std::nullopt, -20, -1, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(I(a.slice(0, c.start, c.stop, c.step)), c.want);
    EXPECT_THROW(a.slice(0, 0, 1, 0), ValueError);
    const NdArray m2 = I64({1, 2, 3, 4, 5, 6}, {2, 3});
    EXPECT_EQ(I(m2.slice(1, 1, std::nullopt)), (std::vector<std::int64_t>{2, 3, 5, 6}));
    // take keeps the order of its index list, so columns -1 and 0 give 3, 1 from the first row.
    // Unlike slice bounds, an index out of range is an error.
    EXPECT_EQ(I(m2.take({-1, 0}, 1)), (std::vector<std::int64_t>{3, 1, 6, 4}));
    EXPECT_THROW(m2.take({3}, 1), IndexError);
}

TEST(NdArray, ReductionsMatchNumpy) {
    const NdArray m = multiply(NdArray::arange(0, 24, 1, DType::Float32).reshape({2, 3, 4}), 0.1);
    // Keeping the results in float allows exact comparison with float literals; the last digit
    // shows the order in which the terms were added.
    auto f32 = [](const NdArray& a) { return std::vector<float>(a.view<float>().begin(), a.view<float>().end()); };
    EXPECT_EQ(f32(sum(m)), (std::vector<float>{27.600002f}));
    EXPECT_EQ(f32(sum(m, 0)), (std::vector<float>{1.2f, 1.4000001f, 1.6f, 1.8f, 2.0f, 2.2f, 2.4f, 2.6f,
                                                  2.8f, 3.0000002f, 3.2f, 3.4f}));
    EXPECT_EQ(f32(sum(m, 1)), (std::vector<float>{1.2f, 1.5f, 1.8f, 2.1f, 4.8f, 5.1000004f, 5.4f, 5.7f}));
    EXPECT_EQ(f32(sum(m, 2)), (std::vector<float>{0.6f, 2.2f, 3.8000002f, 5.4f, 7.0000005f, 8.6f}));
    // The third argument keeps the reduced axis with extent 1, so the result can still be
    // broadcast against the input.
    EXPECT_EQ(sum(m, -1, true).shape(), (NdShape{2, 3, 1}));
    EXPECT_EQ(sum(m, std::nullopt, true).shape(), (NdShape{1, 1, 1}));
    EXPECT_EQ(f32(mean(m)), (std::vector<float>{1.1500001f}));
    EXPECT_EQ(f32(mean(m, 1)), (std::vector<float>{0.4f, 0.5f, 0.59999996f, 0.7f, 1.6f, 1.7000002f,
                                                   1.8000001f, 1.9f}));
    // numpy's pairwise summation: 8 partial sums, then blocks of 128
    std::vector<float> v = {1e8f, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1e8f};
    v.resize(31, 1.0f);
    // Near 1e8 a float moves in steps of 8, so small terms are lost. The 31 values sum to 29
    // exactly and to 20 from left to right. With eight partial sums, the four that involve 1e8 and
    // -1e8 cancel to 0, the other four hold 3 each, and the 7 leftover values bring 12 to 19.
    EXPECT_EQ(sum(F32(v)).item(), 19.0);
    std::vector<float> w(200);
    for (int i = 0; i < 200; ++i) w[static_cast<std::size_t>(i)] = static_cast<float>(i * 0.1 + 1e4);
    // 200 elements exceed one block of 128, so this sum takes the path that splits the range.
    EXPECT_EQ(sum(F32(w)).item(), 2001990.0);

    const NdArray i8 = NdArray::from_values<std::int8_t>({1, 2, 3, 4, 5, 6}, {2, 3});
    EXPECT_EQ(prod(i8, 1).dtype(), DType::Int64);
    EXPECT_EQ(I(prod(i8, 1)), (std::vector<std::int64_t>{6, 120}));
    // Small integers are summed in 64 bits, signed or unsigned like the input: 200 + 100 would
    // wrap to 44 in uint8.
    EXPECT_EQ(sum(NdArray::from_values<std::uint8_t>({200, 100})).dtype(), DType::UInt64);
    EXPECT_EQ(sum(NdArray::from_values<std::uint8_t>({200, 100})).item(), 300.0);
    EXPECT_EQ(sum(NdArray::from_values<bool>({true, true, false})).item(), 2.0);
    EXPECT_EQ(D(mean(NdArray::from_values<std::int8_t>({1, 2, 3, 5}, {2, 2}), 0)), (std::vector<double>{2.0, 3.5}));
    EXPECT_EQ(mean(NdArray::full({2}, 1, DType::Float16)).dtype(), DType::Float16);
    // A negative zero on its own sums to positive zero, as it does when added to a start value of
    // 0.0.
    expect_bits({sum(F64({-0.0})).item()}, {0.0});
    // float16: contiguous runs accumulate in float, outer axes round to half at every step
    const NdArray h1 = NdArray::from_doubles({60000, 60000, -60000}, {3}, DType::Float16);
    // The running total reaches 120000, beyond the largest half, and comes back to 60000 before it
    // is rounded.
    EXPECT_EQ(sum(h1).item(), 60000.0);
    // The product is 45000, but halves in this range are 32 apart, and the nearest one is 1406 *
    // 32 = 44992.
    EXPECT_EQ(prod(NdArray::from_doubles({300, 300, 0.5}, {3}, DType::Float16)).item(), 44992.0);
    const NdArray h2 = NdArray::from_doubles({60000, 1, 60000, 1, -60000, 1}, {3, 2}, DType::Float16);
    // Along the outer axis 60000 + 60000 is stored as a half and becomes infinity, from which
    // subtracting 60000 cannot return. The products below overflow in the same way at 300 * 300.
    expect_bits(D(sum(h2, 0)), {kInf, 3.0});
    const NdArray h3 = NdArray::from_doubles({300, 1, 300, 1, 0.5, 1}, {3, 2}, DType::Float16);
    expect_bits(D(prod(h3, 0)), {kInf, 1.0});

    EXPECT_TRUE(std::isnan(max(F64({1.0, kNaN, 3.0})).item()));
    EXPECT_EQ(I(min(I64({3, 1, 2, 4}, {2, 2}), 0)), (std::vector<std::int64_t>{2, 1}));
    EXPECT_EQ(argmax(I64({1, 3, 3, 2})).item(), 1.0);
    // The first NaN wins over larger numbers, and among equal maxima, as in the line above, the
    // first position is returned.
    EXPECT_EQ(argmax(F64({1.0, kNaN, 5.0, kNaN})).item(), 1.0);
    EXPECT_EQ(I(argmax(I64({1, 9, 2, 8, 3, 8}, {2, 3}), 1)), (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(I(argmin(I64({1, 9, 2, 8, 3, 0}, {2, 3}), 0)), (std::vector<std::int64_t>{0, 1, 1}));
    EXPECT_EQ(I(any(I64({0, 0, 0, 1}, {2, 2}), 1)), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(I(all(I64({1, 2, 0, 1}, {2, 2}), 0)), (std::vector<std::int64_t>{0, 1}));
    // With no elements, "all" is true and "any" is false: both have an identity to start from,
    // which maximum and argmax lack.
    EXPECT_TRUE(all(NdArray::zeros({0})).item());
    EXPECT_FALSE(any(NdArray::zeros({0})).item());

    try {
        max(NdArray::zeros({0}));
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "zero-size array to reduction operation maximum which has no identity");
    }
    // An empty array is acceptable when no result has to come from zero elements: shape (0, 3)
    // over axis 1 needs no results. Shape (3, 0) below needs three, each from nothing, and is
    // refused.
    EXPECT_EQ(max(NdArray::zeros({0, 3}), 1).shape(), (NdShape{0}));
    EXPECT_THROW(min(NdArray::zeros({3, 0}), 1), ValueError);
    EXPECT_THROW(argmax(NdArray::zeros({0})), ValueError);
    EXPECT_THROW(sum(m, 3), IndexError);
}

TEST(NdArray, ConcatenateAndStack) {
    const NdArray a = I64({1, 2, 3, 4}, {2, 2});
    const NdArray b = NdArray::from_values<std::int8_t>({5, 6}, {2, 1});
    // Extents may differ only along the joined axis, here 2 and 1 columns. Joining the same arrays
    // along axis 0 fails below because their column counts do not agree.
    const NdArray c = concatenate({a, b}, 1);
    EXPECT_EQ(c.shape(), (NdShape{2, 3}));
    EXPECT_EQ(c.dtype(), DType::Int64);
    EXPECT_EQ(I(c), (std::vector<std::int64_t>{1, 2, 5, 3, 4, 6}));
    EXPECT_EQ(I(concatenate({a, a}, 0)), (std::vector<std::int64_t>{1, 2, 3, 4, 1, 2, 3, 4}));
    EXPECT_EQ(concatenate({F32({1}), I64({2})}).dtype(), DType::Float64);
    EXPECT_THROW(concatenate({a, b}, 0), ValueError);
    EXPECT_THROW(concatenate({}), ValueError);
    // Unlike concatenate, stack adds an axis. Placed at position 1, it pairs the inputs element by
    // element: {1, 3} and {2, 4}.
    const NdArray s = stack({I64({1, 2}), I64({3, 4})}, 1);
    EXPECT_EQ(s.shape(), (NdShape{2, 2}));
    EXPECT_EQ(I(s), (std::vector<std::int64_t>{1, 3, 2, 4}));
}

TEST(NdArray, EqualityAndAllclose) {
    // array_equal compares values across dtypes, but not across shapes, even ones that broadcast.
    // The == operator further down also demands the same dtype.
    EXPECT_TRUE(array_equal(I64({1, 2}), F32({1, 2})));
    EXPECT_FALSE(array_equal(I64({1, 2}), I64({1, 2}, {2, 1})));
    EXPECT_FALSE(array_equal(F64({kNaN}), F64({kNaN})));
    EXPECT_TRUE(array_equal(F64({kNaN}), F64({kNaN}), true));
    EXPECT_FALSE(I64({1, 2}) == F32({1, 2}));
    EXPECT_TRUE(I64({1, 2}) == I64({1, 2}));
    // The second pair differs by 1e5, which passes only because the tolerance grows with the size
    // of the values.
    EXPECT_TRUE(allclose(F64({1.0, 1e10}), F64({1.0 + 1e-9, 1.00001e10})));
    EXPECT_FALSE(allclose(F64({1.0}), F64({1.001})));
    EXPECT_TRUE(allclose(F64({kInf, 1}), F64({kInf})) == false);
    // Infinities of the same sign need a direct comparison, since their difference is NaN and
    // would fail a tolerance test.
    EXPECT_TRUE(allclose(F64({kInf, kInf}), F64({kInf})));
    EXPECT_FALSE(allclose(F64({kInf}), F64({-kInf})));
    EXPECT_TRUE(allclose(F64({kNaN}), F64({kNaN}), 1e-5, 1e-8, true));
    // Shapes that do not broadcast are an error here, where array_equal would answer false.
    EXPECT_THROW(allclose(F64({1, 2, 3}), F64({1, 2})), ValueError);
}

TEST(NdArray, TextFormsAsNumpyPrintsThem) {
    struct Case {
        NdArray a;
        const char* repr;
        const char* str;
    };
    // The repr form puts commas between elements and leaves out the dtype for non-empty float64,
    // int64 and bool arrays; the str form uses spaces and names no dtype. Columns share one width,
    // so True is padded to the length of False. A wide spread of magnitudes switches the whole
    // array to exponents. Long rows wrap and continue under the first element, and the
    // 2000-element array shows three items at either end of a row.
    const Case cases[] = {
        {F64({0.5, 1, 2.25}), "array([0.5 , 1.  , 2.25])", "[0.5  1.   2.25]"},
        {F64({1e-5, 1.0}), "array([1.e-05, 1.e+00])", "[1.e-05 1.e+00]"},
        {F64({kNaN, 1.5, -kInf}), "array([ nan,  1.5, -inf])", "[ nan  1.5 -inf]"},
        {F64({-0.0, 0.0}), "array([-0.,  0.])", "[-0.  0.]"},
        {NdArray::from_values<std::int8_t>({1, 2}), "array([1, 2], dtype=int8)", "[1 2]"},
        {NdArray::from_values<bool>({true, false}), "array([ True, False])", "[ True False]"},
        {NdArray::zeros({0}), "array([], dtype=float32)", "[]"},
        {NdArray::zeros({0, 3}, DType::Float64), "array([], shape=(0, 3), dtype=float64)", "[]"},
        {NdArray::scalar(1.0), "array(1.)", "1.0"},
        {NdArray::from_values<float>({1.0f / 3, 2e-3f, 100.0f}),
         "array([3.3333334e-01, 2.0000001e-03, 1.0000000e+02], dtype=float32)",
         "[3.3333334e-01 2.0000001e-03 1.0000000e+02]"},
        // digits past the shortest ones are exact, not zeros
        {NdArray::from_values<float>({6.0868983e-06f, 1.0f}),
         "array([6.0868983e-06, 1.0000000e+00], dtype=float32)", "[6.0868983e-06 1.0000000e+00]"},
        {NdArray::from_doubles({48064, 1.5}, {2}, DType::Float16),
         "array([4.806e+04, 1.500e+00], dtype=float16)", "[4.806e+04 1.500e+00]"},
        {NdArray::from_doubles({0.1}, {1}, DType::Float16), "array([0.1], dtype=float16)", "[0.1]"},
        {NdArray::from_values<std::uint64_t>({18446744073709551615ull, 0}),
         "array([18446744073709551615,                    0], dtype=uint64)",
         "[18446744073709551615                    0]"},
        {NdArray::arange(30),
         "array([ 0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15, 16,\n"
         "       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29])",
         "[ 0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19 20 21 22 23\n"
         " 24 25 26 27 28 29]"},
        {NdArray::arange(2000).reshape({2, 1000}),
         "array([[   0,    1,    2, ...,  997,  998,  999],\n"
         "       [1000, 1001, 1002, ..., 1997, 1998, 1999]])",
         "[[   0    1    2 ...  997  998  999]\n [1000 1001 1002 ... 1997 1998 1999]]"},
        {multiply(NdArray::arange(0, 12, 1, DType::Float64).reshape({2, 3, 2}), 1.5),
         "array([[[ 0. ,  1.5],\n        [ 3. ,  4.5],\n        [ 6. ,  7.5]],\n\n"
         "       [[ 9. , 10.5],\n        [12. , 13.5],\n        [15. , 16.5]]])",
         "[[[ 0.   1.5]\n  [ 3.   4.5]\n  [ 6.   7.5]]\n\n [[ 9.  10.5]\n  [12.  13.5]\n  [15.  16.5]]]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(array_repr(c.a), c.repr);
        EXPECT_EQ(array_str(c.a), c.str);
    }
}

TEST(NdArray, FlipTileRepeatPadMatmul) {
    const NdArray m = NdArray::arange(6).reshape({2, 3});
    EXPECT_EQ(I(flip(m, 1)), (std::vector<std::int64_t>{2, 1, 0, 5, 4, 3}));
    // Without an axis the flip runs along both axes, which reverses the whole element order.
    EXPECT_EQ(I(flip(m)), (std::vector<std::int64_t>{5, 4, 3, 2, 1, 0}));

    const NdArray t = tile(I64({1, 2}), {2, 2});
    EXPECT_EQ(t.shape(), (NdShape{2, 4}));
    EXPECT_EQ(I(t), (std::vector<std::int64_t>{1, 2, 1, 2, 1, 2, 1, 2}));
    // A repeat list shorter than the rank is filled with ones in front: {2} acts as {1, 2} and
    // widens the rows.
    EXPECT_EQ(tile(m, {2}).shape(), (NdShape{2, 6}));
    EXPECT_EQ(I(tile(m, {2})), (std::vector<std::int64_t>{0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}));
    EXPECT_EQ(tile(m, {0, 1}).shape(), (NdShape{0, 3}));

    // Whole rows are repeated, giving the same flat sequence as the tile above although the rows
    // have 3 elements and not 6. Without an axis, as below, the array is flattened and single
    // elements are repeated.
    EXPECT_EQ(I(repeat(m, 2, 0)), (std::vector<std::int64_t>{0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}));
    EXPECT_EQ(I(repeat(m, 2)), (std::vector<std::int64_t>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}));
    EXPECT_THROW(repeat(m, -1), ValueError);

    // Each pair gives the padding before and after one axis: one row on top and two columns on the
    // right, so (2, 3) grows to (3, 5).
    const NdArray p = pad(m, {{1, 0}, {0, 2}}, 9);
    EXPECT_EQ(p.shape(), (NdShape{3, 5}));
    EXPECT_EQ(I(p), (std::vector<std::int64_t>{9, 9, 9, 9, 9, 0, 1, 2, 9, 9, 3, 4, 5, 9, 9}));
    EXPECT_THROW(pad(m, {{1, 0}}), ValueError);

    // batched, broadcast over the leading axis, int32 with int8 gives int32
    const NdArray a = NdArray::arange(0, 24, 1, DType::Int32).reshape({2, 3, 4});
    const NdArray b = NdArray::arange(0, 8, 1, DType::Int8).reshape({4, 2});
    const NdArray r = matmul(a, b);
    EXPECT_EQ(r.dtype(), DType::Int32);
    EXPECT_EQ(r.shape(), (NdShape{2, 3, 2}));
    // The single 4 by 2 matrix is used for both matrices of the batch. The first result is 0*0 +
    // 1*2 + 2*4 + 3*6 = 28.
    EXPECT_EQ(I(r), (std::vector<std::int64_t>{28, 34, 76, 98, 124, 162, 172, 226, 220, 290, 268, 354}));
    // A 1-D operand acts as a row on the left and as a column on the right, and the axis added for
    // it is dropped again; two vectors therefore leave a 0-d result.
    EXPECT_EQ(I(matmul(I64({1, 2, 3}), m.reshape({3, 2}))), (std::vector<std::int64_t>{16, 22}));
    EXPECT_EQ(I(matmul(m, I64({1, 2, 3}))), (std::vector<std::int64_t>{8, 26}));
    EXPECT_EQ(matmul(I64({1, 2}), I64({3, 4})).shape(), NdShape{});
    EXPECT_EQ(matmul(I64({1, 2}), I64({3, 4})).item(), 11.0);
    // float16 products round to half at every step, as numpy's loop does
    const NdArray h = NdArray::from_doubles({0.1, 0.2, 0.3, 0.4}, {2, 2}, DType::Float16);
    const NdArray hh = matmul(h, h);
    EXPECT_EQ(std::vector<std::uint16_t>(hh.view<std::uint16_t>().begin(), hh.view<std::uint16_t>().end()),
              (std::vector<std::uint16_t>{11387, 11878, 12493, 13066}));
    EXPECT_THROW(matmul(m, m), ValueError);
    EXPECT_THROW(matmul(NdArray::scalar(1), m), ValueError);
}

namespace {
// Comparing the stored bits avoids any conversion, so a difference in the last place of a half is
// visible. The view throws for an array of another storage type.
std::vector<std::uint16_t> half_bits(const NdArray& a) {
    const auto v = a.view<std::uint16_t>();
    return {v.begin(), v.end()};
}
}  // namespace

TEST(NdArray, Float16MatmulSumsInFloatAndRoundsOnce) {
    // Rounding after every term would give 2048 (each +1 is lost) and inf (60000 + 60000).
    const NdArray a = NdArray::from_doubles({2048, 1, 1, 1, 1, 60000, 60000, -60000, 0, 0}, {2, 5}, DType::Float16);
    // Multiplying by ones turns each output into a row sum: 2048 + 4 = 2052 and 60000 + 60000 -
    // 60000 = 60000, once per column.
    const NdArray r = matmul(a, NdArray::ones({5, 2}, DType::Float16));
    EXPECT_EQ(r.dtype(), DType::Float16);
    EXPECT_EQ(D(r), (std::vector<double>{2052, 2052, 60000, 60000}));
    // slice keeps the reduced axis, giving (1, 5), so the reshape is needed to reach the vector by
    // vector case.
    EXPECT_EQ(D(matmul(a.slice(0, 0, 1).reshape({5}), NdArray::ones({5}, DType::Float16))), (std::vector<double>{2052}));
}

TEST(NdArray, ZeroDimOperandsAndPythonScalarsCountByValue) {
    auto arr = [](DType t) { return NdArray::ones({2}, t); };
    auto zero_d = [](double v, DType t) { return NdArray::scalar(v, t); };
    struct Case {
        NdArray a, b;
        DType want;
    };
    // Against an array of the same or a higher kind, a 0-d operand counts as the smallest type
    // that holds its value: 100 leaves int8 alone, 200 needs int16. A 300 counts as a 16-bit
    // integer, which takes float16 to float32. For floats only the range matters, so 0.1 and NaN
    // keep float16 while 70000 does not. A 0-d float against an integer array is of a higher kind,
    // and its own dtype takes part.
    const Case cases[] = {
        {arr(DType::UInt8), zero_d(4, DType::Int64), DType::UInt8},
        {arr(DType::Int8), zero_d(1000, DType::Int64), DType::Int16},
        {arr(DType::Int8), zero_d(100, DType::UInt16), DType::Int8},
        {arr(DType::Int8), zero_d(200, DType::UInt16), DType::Int16},
        {arr(DType::UInt8), zero_d(-1, DType::Int64), DType::Int16},
        {arr(DType::UInt32), zero_d(-1, DType::Int8), DType::Int64},
        {arr(DType::UInt64), zero_d(1, DType::Int64), DType::UInt64},
        {arr(DType::Int16), zero_d(1, DType::Bool), DType::Int16},
        {arr(DType::Bool), zero_d(1, DType::Int64), DType::Int64},
        {arr(DType::Float16), zero_d(0.1, DType::Float64), DType::Float16},
        {arr(DType::Float16), zero_d(70000, DType::Float64), DType::Float32},
        {arr(DType::Float16), zero_d(300, DType::Int64), DType::Float32},
        {arr(DType::Float16), zero_d(std::nan(""), DType::Float64), DType::Float16},
        {arr(DType::Float32), zero_d(1e39, DType::Float64), DType::Float64},
        {arr(DType::Int32), zero_d(70000, DType::Float32), DType::Float64},
        {arr(DType::UInt8), zero_d(2, DType::Float64), DType::Float64},
        {arr(DType::Int16), zero_d(kInf, DType::Float64), DType::Float64},
        // Only 0-d operands: ordinary promotion.
        {zero_d(3, DType::UInt8), zero_d(4, DType::Int64), DType::Int64},
    };
    for (const auto& c : cases) {
        // The loop shares its assertions among many pairs, so the trace names the pair and the
        // value that failed.
        SCOPED_TRACE(std::string(dtype_name(c.a.dtype())) + " with 0-d " + std::string(dtype_name(c.b.dtype())) +
                     " " + std::to_string(c.b.item()));
        EXPECT_EQ(result_type(c.a, c.b), c.want);
        EXPECT_EQ(add(c.a, c.b).dtype(), c.want);
        EXPECT_EQ(add(c.b, c.a).dtype(), c.want);
    }
    // The int64 with uint64 promotion holds above int64's range too.
    EXPECT_EQ(add(arr(DType::Int64), PyScalar(std::uint64_t{1} << 63)).dtype(), DType::Float64);
    // Values are computed in the result type: 100 + 100 wraps in int8.
    EXPECT_EQ(I(add(NdArray::full({1}, 100, DType::Int8), 100)), (std::vector<std::int64_t>{-56}));
    // 1000 does not fit in int8, so the sum is computed in int16 and does not wrap.
    EXPECT_EQ(I(add(NdArray::full({1}, 100, DType::Int8), 1000)), (std::vector<std::int64_t>{1100}));
    // int4 stays int4 with small integers.
    EXPECT_EQ(add(arr(DType::Int4), 3).dtype(), DType::Int4);
    // 100 lies outside -8..7, and the next type that holds it is int8.
    EXPECT_EQ(add(arr(DType::Int4), 100).dtype(), DType::Int8);
}

TEST(NdArray, ClipCountsItsBoundsByValue) {
    const NdArray i8 = NdArray::from_values<std::int8_t>({1, -5, 100});
    const NdArray c = clip(i8, 0, 1000);
    // The upper bound sets the dtype even though no element reaches it, so the type does not
    // depend on the array's contents.
    EXPECT_EQ(c.dtype(), DType::Int16);
    EXPECT_EQ(I(c), (std::vector<std::int64_t>{1, 0, 100}));
    // A NaN bound is an infinity; the Python float makes the result float64.
    const NdArray n = clip(i8, std::nan(""), 2);
    EXPECT_EQ(n.dtype(), DType::Float64);
    // The NaN lower bound holds nothing back: -5 stays, and only 100 is cut, to 2.
    EXPECT_EQ(D(n), (std::vector<double>{1, -5, 2}));
    // Signed zeros as numpy orders them: max(x, lo) then min(., hi), the bound winning ties.
    expect_bits(D(clip(F64({-0.0, 0.0, kNaN, 5.0}), 0.0, -0.0)), {-0.0, -0.0, kNaN, -0.0});
    // -0.0 ties with the lower bound 0.0 and the bound wins, so the sign changes.
    expect_bits(D(clip(F64({-0.0, 1.0}), 0.0, std::nullopt)), {0.0, 1.0});
    try {
        clip(i8, std::nullopt, std::nullopt);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_EQ(e.message(), "One of max or min must be given");
    }
}

TEST(NdArray, LongSumsAddPairwiseInBlocksAsNumpyDoes) {
    std::vector<float> x(20000);
    // The multiplier scatters values below 1430 over the array, so rounding errors depend on the
    // order of addition. The division is done in double and rounded to float once.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(static_cast<double>((i * 7919) % 10007) / 7.0);
    const NdArray a = F32(x);
    // Bit patterns numpy 1.24 gives; one pairwise sum over all 20000 differs in the last bits.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(sum(a).view<float>()[0]), 1264197007u);
    // Each row is summed on its own, so the grouping starts afresh at element 10000.
    const NdArray rows = sum(a.reshape({2, 10000}), 1);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(rows.view<float>()[0]), 1255810150u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(rows.view<float>()[1]), 1255806650u);
    const NdArray h = a.astype(DType::Float16);
    // The sum is beyond the range of a half and is stored as infinity, 31744 being 0x7c00. The
    // mean is finite, so it has to be divided before it is rounded to half.
    EXPECT_EQ(half_bits(mean(h)), std::vector<std::uint16_t>{24981});
    EXPECT_EQ(half_bits(sum(h)), std::vector<std::uint16_t>{31744});
    // float16 products are rounded to half once per block.
    std::vector<double> p(9000);
    // Both factors are direct neighbours of 1 in float16 and enter without rounding, so a
    // difference in the result comes from how the running product is rounded.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = i % 3 ? 1 + std::ldexp(1.0, -10) : 1 - std::ldexp(1.0, -11);
    const NdArray ph = NdArray::from_doubles(p, {-1}, DType::Float16);
    EXPECT_EQ(half_bits(prod(ph)), std::vector<std::uint16_t>{21772});
    EXPECT_EQ(half_bits(prod(ph.slice(0, 0, 8192))), std::vector<std::uint16_t>{21197});
}

TEST(NdArray, Float16ToUint32KeepsTheLow32BitsAsNumpyDoes) {
    const NdArray h = NdArray::from_doubles({kNaN, kInf, -kInf, -1, 65504, -65504}, {-1}, DType::Float16);
    const NdArray u = h.astype(DType::UInt32);
    // -1 becomes 2^32 - 1, and -65504 becomes 2^32 - 65504 = 4294901792. NaN and the infinities
    // leave 0 in the low 32 bits.
    EXPECT_EQ(std::vector<std::uint32_t>(u.view<std::uint32_t>().begin(), u.view<std::uint32_t>().end()),
              (std::vector<std::uint32_t>{0, 0, 0, 4294967295u, 65504, 4294901792u}));
}

TEST(NdArray, MaximumOfSignedZerosPicksTheOperandNumpyPicks) {
    for (DType t : {DType::Float16, DType::Float32, DType::Float64}) {
        SCOPED_TRACE(dtype_name(t));
        // The two zeros compare equal, so only the sign bit can tell which operand was returned.
        const NdArray neg = NdArray::full({1}, -0.0, t), pos = NdArray::full({1}, 0.0, t);
        const bool half = t == DType::Float16;
        // float16 keeps the first of equal operands, the others the second.
        EXPECT_EQ(std::signbit(maximum(neg, pos).get(0)), half);
        // Swapping the operands flips the expectation: with -0.0 second, float32 and float64
        // return it and float16 does not.
        EXPECT_EQ(std::signbit(maximum(pos, neg).get(0)), !half);
        EXPECT_EQ(std::signbit(minimum(neg, pos).get(0)), half);
        EXPECT_EQ(std::signbit(minimum(pos, neg).get(0)), !half);
    }
}
