/*
 * Implements a row-major n-dimensional array over a byte buffer, with numpy's rules for promotion,
 * casting, broadcasting and reduction. An operation picks a result dtype, casts its operands to
 * it, and uses visit() to turn the run-time dtype into a compile-time tag, under which load() and
 * store() move single elements between the buffer and a compute type. Element-wise work on mixed
 * shapes goes through one broadcast iterator, while reductions, take() and concatenation see the
 * array as outer, n and inner counts around one axis. Reshaping changes only the shape over the
 * same element order, whereas transposing, slicing and stretching write new buffers. The element
 * loops do no bounds checks and rely on the shape and size checks made before them.
 */
#include "utilities/nd_array.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include <fmt/format.h>

namespace corvane {

// ---------------------------------------------------------------- float16

float half_to_float(std::uint16_t h) {
    // The sign moves from bit 15 to bit 31; the three fields are then placed separately.
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exp = (h >> 10) & 0x1fu;
    std::uint32_t mant = h & 0x3ffu;
    std::uint32_t bits;
    // The top exponent marks infinity (mantissa zero) or NaN; shifting the mantissa by 13 keeps
    // the NaN's payload bits.
    if (exp == 0x1f) {
        bits = sign | 0x7f800000u | (mant << 13);
    } else if (exp != 0) {
        // 112 is the difference of the exponent biases, 127 - 15. For 0x3c00 the exponent 15
        // becomes 127, which is 1.0.
        bits = sign | ((exp + 112u) << 23) | (mant << 13);
    } else if (mant == 0) {
        bits = sign;
    } else {
        // Subnormal half: normalise into a float.
        int e = -1;
        // Shifts until the leading one reaches bit 10, which ends because mant is not zero here.
        // For h = 1 that takes ten shifts, e ends at 9 and the exponent field is 112 - 9 = 103,
        // giving 2^-24, the smallest half.
        do {
            ++e;
            mant <<= 1;
        } while ((mant & 0x400u) == 0);
        bits = sign | ((112u - static_cast<std::uint32_t>(e)) << 23) | ((mant & 0x3ffu) << 13);
    }
    return std::bit_cast<float>(bits);
}

std::uint16_t double_to_half(double value) {
    // Works on the bits so that the value is rounded once, to nearest with ties to even, whatever
    // the range it falls in: special values, overflow, normal halves, subnormal halves, or zero.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000u);
    const int exp = static_cast<int>((bits >> 52) & 0x7ffu);
    const std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
    if (exp == 0x7ff) {
        if (mant == 0) return sign | 0x7c00u;
        // Keeps the top ten of the 52 payload bits. If those are all zero the result would read as
        // infinity, hence the replacement below.
        auto m = static_cast<std::uint16_t>(mant >> 42);
        if (m == 0) m = 0x200u;  // keep it a NaN
        return sign | 0x7c00u | m;
    }
    if (exp == 0) return sign;  // double subnormals are far below half's range
    const int e = exp - 1023;
    // 2^16 and above lies past every finite half. Values just below it can still become infinity
    // through the rounding carry in the next branch.
    if (e >= 16) return sign | 0x7c00u;
    if (e >= -14) {
        std::uint64_t m = mant >> 42;
        const std::uint64_t rem = mant & ((std::uint64_t{1} << 42) - 1);
        const std::uint64_t half = std::uint64_t{1} << 41;
        // rem holds the 42 bits dropped and half is their midpoint; an exact tie goes to the even
        // mantissa. For 65520 the mantissa is 1023 with a tie, so m becomes 1024, and (30 << 10) +
        // 1024 is 0x7c00, infinity.
        if (rem > half || (rem == half && (m & 1u))) ++m;
        // A carry out of the mantissa moves into the exponent (up to infinity): intended.
        return static_cast<std::uint16_t>(sign + ((static_cast<std::uint64_t>(e + 15) << 10) + m));
    }
    // Below 2^-25 the value is less than half of the smallest subnormal, 2^-24, and rounds to a
    // signed zero. Exactly 2^-25 goes on to the tie test and also gives zero.
    if (e < -25) return sign;
    // A subnormal half has no hidden leading one, so the double's own is made explicit and shifted
    // along with the mantissa. The shift leaves m in units of 2^-24.
    const std::uint64_t sig = mant | (std::uint64_t{1} << 52);
    const int shift = 28 - e;  // 43..53
    std::uint64_t m = sig >> shift;
    const std::uint64_t rem = sig & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (rem > half || (rem == half && (m & 1u))) ++m;
    // m can round up to 1024, which is the bit pattern of the smallest normal half, so the carry
    // needs no special case.
    return static_cast<std::uint16_t>(sign | m);
}

// float -> double is exact, so one rounding from double is the correct single rounding.
std::uint16_t float_to_half(float value) { return double_to_half(static_cast<double>(value)); }

// ---------------------------------------------------------------- dtype machinery

namespace {

template <DType D> struct compute_s { using type = dtype_storage_t<D>; };
template <> struct compute_s<DType::Float16> { using type = float; };
// The type arithmetic runs in: float for float16, int8 for int4, the storage type otherwise.
template <DType D> using ctype = typename compute_s<D>::type;

// Carries a dtype as a type, so a generic lambda can read it back with decltype(tag)::value and
// use it in if constexpr and as a template argument.
template <DType D> using Tag = std::integral_constant<DType, D>;

// Calls f with the tag of a run-time dtype. The body of f is compiled for all thirteen dtypes,
// including ones the caller can't meet at run time, so it must compile for each, and every
// instantiation must return the same type; that is why lambdas with several kinds of return spell
// out their result type.
template <class F> decltype(auto) visit(DType t, F&& f) {
    switch (t) {
        case DType::Bool: return f(Tag<DType::Bool>{});
        case DType::Int4: return f(Tag<DType::Int4>{});
        case DType::Int8: return f(Tag<DType::Int8>{});
        case DType::Int16: return f(Tag<DType::Int16>{});
        case DType::Int32: return f(Tag<DType::Int32>{});
        case DType::Int64: return f(Tag<DType::Int64>{});
        case DType::UInt8: return f(Tag<DType::UInt8>{});
        case DType::UInt16: return f(Tag<DType::UInt16>{});
        case DType::UInt32: return f(Tag<DType::UInt32>{});
        case DType::UInt64: return f(Tag<DType::UInt64>{});
        case DType::Float16: return f(Tag<DType::Float16>{});
        case DType::Float32: return f(Tag<DType::Float32>{});
        case DType::Float64: return f(Tag<DType::Float64>{});
    }
    throw ValueError(fmt::format("unknown dtype {}", static_cast<int>(t)));
}

// visit() over only the dtypes a caller can meet: each loop is compiled per dtype, and most of
// this file's compile time is those loops.
template <DType... Ds> struct DTypes {};
using FloatDTypes = DTypes<DType::Float16, DType::Float32, DType::Float64>;

// Peels one dtype off the list per call. The last one is checked with an exception instead of
// being assumed, so a dtype left out of a list fails here and isn't read with the wrong element
// type.
template <DType D, DType... Rest, class F> decltype(auto) visit_first(DType t, F& f) {
    if constexpr (sizeof...(Rest) == 0) {
        if (t != D) throw AssertionError(fmt::format("unexpected dtype {}", dtype_name(t)));
        return f(Tag<D>{});
    } else {
        if (t == D) return f(Tag<D>{});
        return visit_first<Rest...>(t, f);
    }
}
template <DType... Ds, class F> decltype(auto) visit(DTypes<Ds...>, DType t, F&& f) {
    return visit_first<Ds...>(t, f);
}

// Keeps the low four bits and extends their sign: 7 stays 7, 8 becomes -8, 15 becomes -1 and -9
// becomes 7.
inline std::int8_t wrap_int4(std::int64_t v) {
    return static_cast<std::int8_t>(((v & 0xf) ^ 0x8) - 0x8);
}

// Reads element i, counted in elements and not in bytes, without a bounds check. Float16 is
// widened to float, a bool is true for every non-zero byte, and an int4 takes a whole int8 byte.
template <DType D> inline ctype<D> load(const std::byte* base, std::int64_t i) {
    if constexpr (D == DType::Bool) {
        return reinterpret_cast<const std::uint8_t*>(base)[i] != 0;
    } else if constexpr (D == DType::Float16) {
        return half_to_float(reinterpret_cast<const std::uint16_t*>(base)[i]);
    } else {
        return reinterpret_cast<const dtype_storage_t<D>*>(base)[i];
    }
}

// Writes the one stored form of each value: bools as 0 or 1, int4 wrapped to -8..7, float16
// rounded from float. operator== compares raw bytes and where() reads bool bytes directly, so
// results have to be written in this form.
template <DType D> inline void store(std::byte* base, std::int64_t i, ctype<D> v) {
    if constexpr (D == DType::Bool) {
        reinterpret_cast<std::uint8_t*>(base)[i] = v ? 1 : 0;
    } else if constexpr (D == DType::Float16) {
        reinterpret_cast<std::uint16_t*>(base)[i] = float_to_half(v);
    } else if constexpr (D == DType::Int4) {
        reinterpret_cast<std::int8_t*>(base)[i] = wrap_int4(v);
    } else {
        reinterpret_cast<dtype_storage_t<D>*>(base)[i] = v;
    }
}

// Both powers are exact doubles, while the largest int64 is not. The range tests therefore compare
// with < against the power of two and not with <= against the maximum.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// Float to integer as numpy does it on x86-64: truncation toward zero, wrap-around through the
// hardware conversion width, the "integer indefinite" value where that conversion fails.
template <DType To> ctype<To> float_to_int(double v) {
    using T = ctype<To>;
    // NaN and infinities fail this test as well. Converting them or an out-of-range double to an
    // integer is undefined in C++, so each branch has to sort them out before its cast.
    const bool fits64 = std::isfinite(v) && v >= -kTwo63 && v < kTwo63;
    if constexpr (To == DType::UInt64) {
        // The upper half of uint64 doesn't fit int64, so it is converted directly.
        if (std::isfinite(v) && v >= kTwo63 && v < kTwo64)
            return static_cast<std::uint64_t>(v);
        // Positive infinity ends here too. NaN, negative infinity and values below -2^63 are left
        // for the next line.
        if (v >= kTwo64) return 0u;
        if (!fits64) return std::uint64_t{1} << 63;
        // Negative values wrap by way of int64: -1.0 gives 2^64 - 1.
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else if constexpr (To == DType::Int64) {
        return fits64 ? static_cast<std::int64_t>(v) : std::numeric_limits<std::int64_t>::min();
    } else if constexpr (To == DType::UInt32) {
        // Between the two limits the value goes through int64 and keeps its low 32 bits, so -1.0
        // gives 4294967295.
        if (std::isnan(v) || v < -2147483648.0) return 0x80000000u;
        if (v >= 4294967296.0) return 0u;
        return static_cast<std::uint32_t>(static_cast<std::int64_t>(v));
    } else {
        // Truncation comes before the range matters, so the bounds are open one step further out:
        // -2147483648.5 truncates to -2147483648 and still fits.
        const bool fits32 = std::isfinite(v) && v > -2147483649.0 && v < 2147483648.0;
        if constexpr (To == DType::Int32) {
            return fits32 ? static_cast<std::int32_t>(v) : std::numeric_limits<std::int32_t>::min();
        } else if constexpr (To == DType::Int4) {
            return fits32 ? wrap_int4(static_cast<std::int64_t>(v)) : std::int8_t{0};
        } else {
            // The narrow types go through int32 and keep the low bits: 300.0 gives 44 in int8 as
            // well as in uint8. Outside the int32 range, and for NaN, the result is 0.
            return fits32 ? static_cast<T>(static_cast<std::int32_t>(v)) : T{0};
        }
    }
}

// Converts a compute value to the compute type of `To` by numpy's casting rules.
template <DType To, class From> inline ctype<To> cast_to(From v) {
    using T = ctype<To>;
    // The result is a compute value of To that already obeys To's range and precision. For float16
    // it is a float holding a half exactly, so that callers can apply it after every arithmetic
    // step to get numpy's intermediate rounding. In the bool case anything unequal to zero is
    // true: 0.5 and NaN give true, -0.0 gives false.
    if constexpr (To == DType::Bool) {
        return v != From{};
    } else if constexpr (dtype_is_integer(To)) {
        if constexpr (std::is_floating_point_v<From>) {
            return float_to_int<To>(static_cast<double>(v));
        } else if constexpr (To == DType::Int4) {
            return wrap_int4(static_cast<std::int64_t>(v));
        } else {
            // Integer narrowing keeps the low bits, so 300 becomes 44 in uint8.
            return static_cast<T>(v);
        }
    } else if constexpr (To == DType::Float16) {
        // One rounding straight to half (a double would otherwise round twice).
        return half_to_float(double_to_half(static_cast<double>(v)));
    } else {
        return static_cast<T>(v);
    }
}

// Orders the kinds bool, integer, float. Signed and unsigned share a rank, and promote_types()
// depends on 2 meaning float.
int kind_rank(DType t) {
    if (t == DType::Bool) return 0;
    if (dtype_is_integer(t)) return 1;
    return 2;
}

DType signed_of_size(std::size_t n) {
    switch (n) {
        case 1: return DType::Int8;
        case 2: return DType::Int16;
        case 4: return DType::Int32;
        default: return DType::Int64;
    }
}
DType unsigned_of_size(std::size_t n) {
    switch (n) {
        case 1: return DType::UInt8;
        case 2: return DType::UInt16;
        case 4: return DType::UInt32;
        default: return DType::UInt64;
    }
}
// Only 2, 4 and 8 are meaningful here. promote_types() doubles the integer's size before the call,
// so a size of 1 doesn't come from there.
DType float_of_size(std::size_t n) {
    switch (n) {
        case 2: return DType::Float16;
        case 4: return DType::Float32;
        default: return DType::Float64;
    }
}

// Turns a negative axis into one counted from the front, -1 with three axes being 2. With ndim 0
// every axis is refused.
int normalize_axis(int axis, int ndim) {
    if (axis < -ndim || axis >= ndim)
        throw IndexError(fmt::format("axis {} is out of bounds for array of dimension {}", axis,
                                     ndim));
    return axis < 0 ? axis + ndim : axis;
}

// Strides (elements) of `shape` seen through a broadcast to `out`: 0 on stretched axes.
NdShape broadcast_strides(const NdShape& shape, const NdShape& out) {
    // Axes are aligned on the right, and leading axes that shape lacks keep the stride 0. Shape
    // (3, 1) seen through (2, 3, 4) gives strides (0, 1, 0).
    NdShape st(out.size(), 0);
    const std::size_t off = out.size() - shape.size();
    std::int64_t s = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
        st[off + k] = shape[k] == 1 ? 0 : s;
        s *= shape[k];
    }
    return st;
}

// Calls row(ctx, o, ia, ib, n, ia_step, ib_step) for each innermost row of a broadcast
// iteration: the odometer is compiled once, only the row loops per element type.
using BroadcastRow = void (*)(void* ctx, std::int64_t o, std::int64_t ia, std::int64_t ib, std::int64_t n,
                              std::int64_t ia_step, std::int64_t ib_step);
void broadcast_rows(const NdShape& out, const NdShape& sa, const NdShape& sb, BroadcastRow row, void* ctx) {
    const std::int64_t total = shape_size(out);
    // The loop below calls row before it looks at any outer extent, so an empty shape has to leave
    // here.
    if (total == 0) return;
    const std::size_t nd = out.size();
    // A 0-d result has no innermost axis to run over, but it still holds one element.
    if (nd == 0) {
        row(ctx, 0, 0, 0, 1, 0, 0);
        return;
    }
    const std::int64_t inner = out[nd - 1];
    const std::int64_t ia_step = sa[nd - 1], ib_step = sb[nd - 1];
    std::vector<std::int64_t> idx(nd, 0);
    std::int64_t ia = 0, ib = 0, o = 0;
    while (true) {
        row(ctx, o, ia, ib, inner, ia_step, ib_step);
        o += inner;
        // advance outer odometer
        std::size_t d = nd - 1;
        // Moves to the next row: steps the axis just outside the current one and stops if it is
        // still in range. Otherwise that axis has advanced by its stride times its extent, which
        // is taken back before the carry goes one axis further out. A carry past axis 0 ends the
        // iteration, and so does the first row of a 1-d shape.
        while (true) {
            if (d == 0) return;
            --d;
            ++idx[d];
            ia += sa[d];
            ib += sb[d];
            if (idx[d] < out[d]) break;
            ia -= sa[d] * out[d];
            ib -= sb[d] * out[d];
            idx[d] = 0;
        }
    }
}

// Calls f(out_index, a_index, b_index) over a broadcast iteration.
template <class F>
void for_each_broadcast(const NdShape& out, const NdShape& sa, const NdShape& sb, F&& f) {
    using Fn = std::remove_reference_t<F>;
    // The lambda captures nothing, so it converts to a plain function pointer, and f travels as
    // the untyped context. f only has to live until this call returns, because broadcast_rows()
    // doesn't keep the pointer.
    broadcast_rows(out, sa, sb,
                   [](void* ctx, std::int64_t o, std::int64_t ia, std::int64_t ib, std::int64_t n,
                      std::int64_t ia_step, std::int64_t ib_step) {
                       Fn& fn = *static_cast<Fn*>(ctx);
                       // For a stretched innermost axis the step is 0, so the same element is read
                       // n times.
                       for (std::int64_t k = 0; k < n; ++k, ++o, ia += ia_step, ib += ib_step) fn(o, ia, ib);
                   },
                   const_cast<void*>(static_cast<const void*>(&f)));
}

// An operand cast to `D` without copying when it already has that dtype.
struct Casted {
    // Points either at the caller's array, which must outlive this object, or at tmp. Copying is
    // deleted because a copy's pointer would still refer to the tmp of the original.
    const NdArray* p;
    NdArray tmp;
    Casted(const NdArray& a, DType d) : p(&a) {
        if (a.dtype() != d) {
            tmp = a.astype(d);
            p = &tmp;
        }
    }
    Casted(const Casted&) = delete;
    const NdArray& operator*() const { return *p; }
};

// Element-wise binary operation: operands cast to `R`, op(T, T) gives the result in `Out`.
// Only the element loop is compiled per dtype; operands of the result's shape run as one row.
template <bool BoolOut, class Op, class... Set>
NdArray binary(const NdArray& a, const NdArray& b, DType r, Op op, Set... set) {
    // Computed before the casts, so shapes that don't fit throw before any conversion work is
    // done.
    const NdShape out_shape = broadcast_shapes(a.shape(), b.shape());
    Casted ca(a, r), cb(b, r);
    NdArray out(BoolOut ? DType::Bool : r, out_shape);
    // When neither operand is stretched, all three buffers have the same element order, and the
    // whole operation can run as one row with step 1. This also covers two 0-d operands, as a row
    // of one element.
    const bool flat = (*ca).shape() == out_shape && (*cb).shape() == out_shape;
    const NdShape shape = flat ? NdShape{out.size()} : out_shape;
    const NdShape sa = flat ? NdShape{1} : broadcast_strides((*ca).shape(), out_shape);
    const NdShape sb = flat ? NdShape{1} : broadcast_strides((*cb).shape(), out_shape);
    const std::byte* pa = (*ca).bytes();
    const std::byte* pb = (*cb).bytes();
    std::byte* po = out.bytes();
    // set is either empty, which selects the visit() over all dtypes, or a DTypes list, which
    // compiles the loop for those dtypes only and throws for others.
    visit(set..., r, [&](auto tag) {
        constexpr DType D = decltype(tag)::value;
        constexpr DType O = BoolOut ? DType::Bool : D;
        for_each_broadcast(shape, sa, sb, [&](std::int64_t o, std::int64_t ia, std::int64_t ib) {
            // The operator works in the compute type of D; a comparison's bool goes out as a Bool
            // element, any other result is stored as D.
            store<O>(po, o, static_cast<ctype<O>>(op(load<D>(pa, ia), load<D>(pb, ib))));
        });
    });
    return out;
}

// Element-wise unary operation in the compute type of `r`, result dtype `r`.
template <class Op, class... Set> NdArray unary(const NdArray& a, DType r, Op op, Set... set) {
    // The cast comes before op, so op sees values of the result dtype: a square root of int8 data
    // runs on floats. The shape doesn't change, so a flat loop over the elements is enough.
    Casted ca(a, r);
    NdArray out(r, a.shape());
    const std::byte* pa = (*ca).bytes();
    std::byte* po = out.bytes();
    const std::int64_t n = out.size();
    visit(set..., r, [&](auto tag) {
        constexpr DType D = decltype(tag)::value;
        for (std::int64_t i = 0; i < n; ++i) store<D>(po, i, op(load<D>(pa, i)));
    });
    return out;
}

// The unsigned type in which integer arithmetic wraps without undefined behaviour. Types narrower
// than int are raised to unsigned int, because C++ would otherwise promote them to signed int,
// where 65535 * 65535 overflows.
template <class T> using wide_unsigned =
    std::make_unsigned_t<std::conditional_t<(sizeof(T) < sizeof(int)), int, T>>;

template <class T> inline T op_add(T x, T y) {
    // Addition of bools is a logical or. Integers wrap on the cast back to T: in int8, 127 + 1
    // gives -128.
    if constexpr (std::is_same_v<T, bool>) return x || y;
    else if constexpr (std::is_integral_v<T>) return static_cast<T>(wide_unsigned<T>(x) + wide_unsigned<T>(y));
    else return x + y;
}
template <class T> inline T op_sub(T x, T y) {
    if constexpr (std::is_integral_v<T>) return static_cast<T>(wide_unsigned<T>(x) - wide_unsigned<T>(y));
    else return x - y;
}
template <class T> inline T op_mul(T x, T y) {
    // Multiplication of bools is a logical and, which together with op_add() lets matmul() give
    // the logical product of bool matrices.
    if constexpr (std::is_same_v<T, bool>) return x && y;
    else if constexpr (std::is_integral_v<T>) return static_cast<T>(wide_unsigned<T>(x) * wide_unsigned<T>(y));
    else return x * y;
}

// Derives Python's floored quotient and remainder from fmod, which truncates. For -7 and 3, fmod
// gives -1 and div is -2; the signs of remainder and divisor differ, so the remainder becomes 2
// and the quotient -3.
template <class T> inline T float_divmod(T a, T b, T* modulus) {
    T mod = std::fmod(a, b);
    // The remainder is NaN here and the quotient is an infinity or NaN from the plain division;
    // the corrections below would have nothing to work on.
    if (b == 0) {
        *modulus = mod;
        return a / b;
    }
    T div = (a - mod) / b;
    if (mod != 0) {
        if ((b < 0) != (mod < 0)) {
            mod += b;
            div -= T(1);
        }
    } else {
        // A zero remainder takes the sign of the divisor, so a negative divisor gives -0.0.
        mod = std::copysign(T(0), b);
    }
    T floordiv;
    // div should be a whole number already, but the division can round to just below it. floor
    // would then lose a whole unit, which the test against 0.5 gives back.
    if (div != 0) {
        floordiv = std::floor(div);
        if (div - floordiv > T(0.5)) floordiv += T(1);
    } else {
        // A zero quotient keeps the sign that the true quotient a / b has.
        floordiv = std::copysign(T(0), a / b);
    }
    *modulus = mod;
    return floordiv;
}

template <class T> inline T op_floordiv(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        if (b == 0) return a / b;
        T m;
        return float_divmod(a, b, &m);
    } else if constexpr (std::is_signed_v<T>) {
        // Integer division by zero is undefined in C++, so it is answered with 0 before the
        // division is reached.
        if (b == 0) return T(0);
        // The hardware division can't represent the smallest value divided by -1 either, so this
        // divisor is turned into a wrapping negation: int8 -128 gives -128.
        if (b == T(-1)) return static_cast<T>(T(0) - wide_unsigned<T>(a));  // INT_MIN // -1 wraps
        T q = static_cast<T>(a / b);
        // C++ truncates toward zero, so an inexact quotient of operands with different signs is
        // one too high: -7 / 2 is -3 and has to become -4.
        if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
        return q;
    } else {
        return b == 0 ? T(0) : static_cast<T>(a / b);
    }
}

template <class T> inline T op_mod(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        if (b == 0) return std::fmod(a, b);
        T m;
        float_divmod(a, b, &m);
        return m;
    } else if constexpr (std::is_signed_v<T>) {
        // Dividing by -1 leaves no remainder; answering it here keeps the smallest value % -1,
        // which is undefined, from being evaluated.
        if (b == 0 || b == T(-1)) return T(0);
        T r = static_cast<T>(a % b);
        // Gives the remainder the sign of the divisor: -7 % 3 is -1 in C++ and becomes 2.
        if (r != 0 && ((r < 0) != (b < 0))) r = static_cast<T>(r + b);
        return r;
    } else {
        return b == 0 ? T(0) : static_cast<T>(a % b);
    }
}

// numpy's maximum and minimum: a NaN operand wins, the first one when both are NaN. Between
// equal values (0.0 and -0.0) float32 and float64 give the second operand, float16 the first.
template <bool Half = false, class T> inline T op_max(T x, T y) {
    if constexpr (std::is_floating_point_v<T>) {
        // Comparisons with NaN are false, so without these tests a NaN in x would lose to y.
        if (std::isnan(x)) return x;
        if (std::isnan(y)) return y;
        if constexpr (Half) return x >= y ? x : y;
    }
    return x > y ? x : y;
}
template <bool Half = false, class T> inline T op_min(T x, T y) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(x)) return x;
        if (std::isnan(y)) return y;
        if constexpr (Half) return x <= y ? x : y;
    }
    return x < y ? x : y;
}

// numpy 1.24's min_scalar_type of a 0-d array: the smallest dtype of its kind holding its
// value (non-negative integers count as unsigned). `small_unsigned` tells an unsigned result
// whose value also fits the signed type of that size, which then joins signed types as such.
DType min_scalar_type(const NdArray& a, bool& small_unsigned) {
    // An int64 holding 100 gives uint8 with small_unsigned set, as 100 also fits int8; 200 gives
    // uint8 with it clear; -200 gives int16. Reads element 0 only, so the array must hold one.
    small_unsigned = false;
    const DType t = a.dtype();
    if (t == DType::Bool || t == DType::Float16) return t;
    if (dtype_is_float(t)) {
        const double v = a.get(0);
        // Only the range counts, not the precision, so 0.1 becomes float16. Infinities and NaN
        // exist in every float type and take the smallest.
        if ((v > -65000 && v < 65000) || !std::isfinite(v)) return DType::Float16;
        if (t == DType::Float64 && v > -3.4e38 && v < 3.4e38) return DType::Float32;
        return t;
    }
    const std::size_t own = t == DType::Int4 ? 1 : dtype_itemsize(t);
    const bool is_unsigned = dtype_is_unsigned_int(t);
    if (is_unsigned || a.get_int(0) >= 0) {
        // A uint64 above the int64 maximum can't pass through get_int(), which returns a signed
        // value, so unsigned values are read as uint64.
        const std::uint64_t v = is_unsigned ? a.astype(DType::UInt64).view<std::uint64_t>()[0]
                                            : static_cast<std::uint64_t>(a.get_int(0));
        for (std::size_t n = 1; n <= own; n *= 2) {
            // The 8-byte case is written out because shifting a 64-bit one by 64 is undefined.
            const std::uint64_t umax = n == 8 ? UINT64_MAX : (std::uint64_t{1} << (8 * n)) - 1;
            if (v <= umax) {
                small_unsigned = v <= umax / 2;
                return unsigned_of_size(n);
            }
        }
        return unsigned_of_size(own);
    }
    const std::int64_t v = a.get_int(0);
    // Stops before the value's own size, which holds it without a test and is returned after the
    // loop.
    for (std::size_t n = 1; n < own; n *= 2) {
        const std::int64_t smin = -(std::int64_t{1} << (8 * n - 1));
        if (v >= smin) return signed_of_size(n);
    }
    return signed_of_size(own);
}

DType promote_small(DType t1, bool small1, DType t2, bool small2) {
    // Swaps so that the small operand comes first; the recursion ends at once, since small1 is
    // then true.
    if (small2 && !small1) return promote_small(t2, small2, t1, small1);
    // A small unsigned value counts as signed next to a signed type: 100 as uint8 with int8 stays
    // int8, while plain promotion of uint8 and int8 gives int16. Next to an unsigned type it stays
    // unsigned.
    if (small1 && t2 != DType::Bool && !dtype_is_unsigned_int(t2))
        return promote_types(signed_of_size(dtype_itemsize(t1)), t2);
    return promote_types(t1, t2);
}

}  // namespace

namespace {

// numpy counts 0-d operands by value when there are n-d ones of the same or a higher kind.
bool uses_min_scalar(std::initializer_list<const NdArray*> operands) {
    // With only 0-d operands, or with a scalar of a higher kind than any array, the dtypes count
    // as they are: an int8 array with a float64 scalar promotes to float64, whatever the scalar's
    // value.
    bool all_scalars = true;
    int max_array_kind = -1, max_scalar_kind = -1;
    for (const NdArray* a : operands) {
        int& k = a->ndim() == 0 ? max_scalar_kind : max_array_kind;
        k = std::max(k, kind_rank(a->dtype()));
        if (a->ndim() != 0) all_scalars = false;
    }
    return !all_scalars && max_array_kind >= max_scalar_kind;
}

// int8 found for int4 arrays (numpy knows no int4) stays int4 when every other operand is a
// bool array or a scalar in int4's range.
DType keep_int4(std::initializer_list<const NdArray*> operands, DType r) {
    // result_type() and first_safe_loop() treat int4 as int8 while they search, and this step
    // restores it. An int4 array with the scalar 7 stays int4; with 8 it becomes int8.
    if (r != DType::Int8) return r;
    bool int4_arrays = false;
    for (const NdArray* a : operands) {
        if (a->ndim() == 0) {
            if (dtype_is_float(a->dtype())) return r;
            if (a->dtype() != DType::Bool) {
                // Through float64 so that one comparison serves every integer dtype, including
                // large uint64 values.
                const NdArray v = a->astype(DType::Float64);
                if (v.get(0) < -8 || v.get(0) > 7) return r;
            }
        } else if (a->dtype() == DType::Int4) {
            int4_arrays = true;
        } else if (a->dtype() != DType::Bool) {
            return r;
        }
    }
    return int4_arrays ? DType::Int4 : r;
}

// Whether a 0-d operand casts safely to `to` by its value, as numpy's loop search checks it.
bool scalar_casts_safely(const NdArray& s, DType to) {
    // The dtype alone may settle it; only otherwise does the value count. An int64 scalar 100
    // isn't castable to int8 by dtype, but its minimal type is a small uint8, read here as int8,
    // and passes. With 200 the minimal type stays uint8, so int8 is refused and int16 accepted.
    if (can_cast_safely(s.dtype(), to)) return true;
    bool small = false;
    DType m = min_scalar_type(s, small);
    if (small && !dtype_is_unsigned_int(to)) m = signed_of_size(dtype_itemsize(m));
    return can_cast_safely(m, to);
}

// The order decides the result, because first_safe_loop() takes the first type that fits. The
// three float types must stay last: kFloatLoops is cut from position 8 onward.
constexpr DType kIntFloatLoops[] = {DType::Int8,   DType::UInt8,   DType::Int16,   DType::UInt16,
                                    DType::Int32,  DType::UInt32,  DType::Int64,   DType::UInt64,
                                    DType::Float16, DType::Float32, DType::Float64};
constexpr std::span<const DType> kFloatLoops(kIntFloatLoops + 8, 3);

// numpy 1.24's type resolution by loop search, which floor_divide, remainder, power and true
// division with a float operand use: the first of the loop types, in numpy's order, that every
// operand casts to safely (0-d operands by value). uint8 // 256 so gives int16 where
// result_type gives uint16.
DType first_safe_loop(const char* ufunc, std::initializer_list<const NdArray*> operands,
                      std::span<const DType> loops) {
    const bool by_value = uses_min_scalar(operands);
    for (DType t : loops) {
        bool ok = true;
        for (const NdArray* a : operands) {
            const DType d = a->dtype() == DType::Int4 ? DType::Int8 : a->dtype();
            // A 0-d operand is judged by value only when value-based rules apply to the whole set
            // of operands; in every other case its dtype is what counts.
            if (!(by_value && a->ndim() == 0 ? scalar_casts_safely(*a, t) : can_cast_safely(d, t))) {
                ok = false;
                break;
            }
        }
        if (ok) return keep_int4(operands, t);
    }
    std::string types;
    for (const NdArray* a : operands) types += std::string(types.empty() ? "" : ", ") + std::string(dtype_name(a->dtype()));
    throw TypeError(fmt::format("ufunc '{}' not supported for the input types ({})", ufunc, types));
}

}  // namespace

DType result_type(std::initializer_list<const NdArray*> operands) {
    if (operands.size() == 0) throw ValueError("at least one array or dtype is required");
    if (!uses_min_scalar(operands)) {
        // Starts from the first operand and promotes it with itself once, which changes nothing.
        DType r = (*operands.begin())->dtype();
        for (const NdArray* a : operands) r = promote_types(r, a->dtype());
        return r;
    }
    // Value-based: 0-d operands take their minimal dtype.
    DType r{};
    bool r_small = false, first = true;
    // Folds the operands from left to right. An int8 array with an int64 scalar 5 stays int8,
    // because 5 is a small unsigned value; with 200 the scalar counts as a real uint8 and the
    // result is int16.
    for (const NdArray* a : operands) {
        bool small = false;
        DType t = a->ndim() == 0 ? min_scalar_type(*a, small) : a->dtype();
        if (t == DType::Int4) t = DType::Int8;
        if (first) {
            r = t;
            r_small = small;
            first = false;
        } else {
            // The promotion needs r_small as it was before this operand, so it is computed first.
            // The flag survives only while every operand so far was a small unsigned scalar.
            const DType p = promote_small(t, small, r, r_small);
            r_small = small && r_small;
            r = p;
        }
    }
    return keep_int4(operands, r);
}

namespace {

}  // namespace

// ---------------------------------------------------------------- promotion

DType promote_types(DType a, DType b) {
    // Equal types return before int4 is replaced, so two int4 operands stay int4. Beside any other
    // type int4 acts as int8, which is why equality is tested again.
    if (a == b) return a;
    if (a == DType::Int4) a = DType::Int8;
    if (b == DType::Int4) b = DType::Int8;
    if (a == b) return a;
    const int ka = kind_rank(a), kb = kind_rank(b);
    if (ka != kb) {
        const DType hi = ka > kb ? a : b;
        const DType lo = ka > kb ? b : a;
        if (lo == DType::Bool) return hi;
        if (hi == DType::Bool) return lo;
        // float with integer: the smallest float at least as big as both, holding the integer
        // safely (int8 fits float16, int16 float32, int32/int64 float64).
        std::size_t need = dtype_itemsize(lo) * 2;
        if (need < dtype_itemsize(hi)) need = dtype_itemsize(hi);
        // int8 with float16 needs 2 bytes and gives float16; int16 with float16 needs 4 and gives
        // float32; int64 would need 16 and is capped at float64.
        return float_of_size(std::min<std::size_t>(need, 8));
    }
    if (ka == 2) return dtype_itemsize(a) > dtype_itemsize(b) ? a : b;
    const bool sa = dtype_is_signed_int(a), sb = dtype_is_signed_int(b);
    // Within one signedness the larger type holds both ranges.
    if (sa == sb) return dtype_itemsize(a) > dtype_itemsize(b) ? a : b;
    const DType s = sa ? a : b;
    const DType u = sa ? b : a;
    // A signed type holds an unsigned one only if it is strictly larger: int32 with uint16 is
    // int32. At equal or smaller size the next signed size up is taken, uint8 with int8 giving
    // int16. uint64 has no such type and falls to float64.
    if (dtype_itemsize(s) > dtype_itemsize(u)) return s;
    if (dtype_itemsize(u) == 8) return DType::Float64;
    return signed_of_size(dtype_itemsize(u) * 2);
}

// A cast counts as allowed when promotion with the target adds nothing to the target. It follows
// numpy's table and not exactness: int64 to float64 passes, although large integers lose digits.
bool can_cast_safely(DType from, DType to) { return promote_types(from, to) == to; }

// An empty shape gives 1, so a 0-d array holds one element, and a zero extent makes the whole size
// 0.
std::int64_t shape_size(const NdShape& shape) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

std::string shape_str(const NdShape& shape) {
    std::string s = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    // A one-axis shape is written as Python writes a tuple of one, (3,), and an empty shape comes
    // out as ().
    if (shape.size() == 1) s += ",";
    return s + ")";
}

NdShape broadcast_shapes(const NdShape& a, const NdShape& b) {
    const std::size_t n = std::max(a.size(), b.size());
    NdShape out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The shorter shape is padded with ones on the left: (3, 1) with (4,) is read as (3, 1)
        // and (1, 4) and gives (3, 4).
        const std::int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
        const std::int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
        if (da != db && da != 1 && db != 1)
            throw ValueError(fmt::format(
                "operands could not be broadcast together with shapes {} {}", shape_str(a),
                shape_str(b)));
        // Only a 1 stretches, also down to nothing: 1 with 0 gives 0.
        out[i] = da == 1 ? db : da;
    }
    return out;
}

// ---------------------------------------------------------------- NdArray

NdArray::NdArray() = default;

namespace {

// The element count of an array of that dtype and shape, refused as numpy refuses it.
std::int64_t checked_size(DType dtype, const NdShape& shape) {
    std::int64_t n = 1;
    // The limit is in elements, so that the size in bytes also fits a signed 64-bit number.
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / static_cast<std::int64_t>(dtype_itemsize(dtype));
    for (auto d : shape) {
        if (d < 0) throw ValueError("negative dimensions are not allowed");
        // Compares by division before multiplying, so n * d can't overflow. A zero extent skips
        // the test, since it would divide by zero.
        if (d != 0 && n > limit / d)
            throw ValueError("array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.");
        n *= d;
    }
    return shape_size(shape);
}

}  // namespace

NdArray::NdArray(DType dtype, NdShape shape) : dtype_(dtype), shape_(std::move(shape)) {
    // The size must be known and checked before storage is requested. The elements start as zero
    // bytes, which is 0 or false in every dtype here.
    size_ = checked_size(dtype_, shape_);
    data_.assign(static_cast<std::size_t>(size_) * dtype_itemsize(dtype_), std::byte{0});
}

NdArray NdArray::from_bytes(DType dtype, NdShape shape, const void* data, std::size_t nbytes) {
    // The bytes are copied in once: no zero-filled storage first (a model's weights pass here).
    NdArray a;
    a.dtype_ = dtype;
    a.size_ = checked_size(dtype, shape);
    a.shape_ = std::move(shape);
    const std::size_t expected = static_cast<std::size_t>(a.size_) * dtype_itemsize(dtype);
    // The caller's byte count has to match the shape exactly; nothing is copied before this test.
    if (nbytes != expected)
        throw ValueError(fmt::format("{} bytes given for an array of shape {} and dtype {} ({} bytes)",
                                     nbytes, shape_str(a.shape()), dtype_name(dtype), expected));
    const auto* bytes = static_cast<const std::byte*>(data);
    // For an empty array the data pointer isn't used at all.
    if (nbytes) a.data_.assign(bytes, bytes + nbytes);
    // Bytes from outside may hold a bool as any non-zero byte or an int4 with stray upper bits.
    // Both are brought to the form store() writes, 0x0f becoming -1 for int4, since equality
    // compares raw bytes.
    if (dtype == DType::Bool)
        for (auto& x : a.data_) x = x != std::byte{0} ? std::byte{1} : std::byte{0};
    if (dtype == DType::Int4)
        for (auto& x : a.data_) x = static_cast<std::byte>(wrap_int4(static_cast<std::int8_t>(x)));
    return a;
}

NdArray NdArray::from_doubles(const std::vector<double>& values, NdShape shape, DType dtype) {
    // A shape with -1 among several axes is built flat first and left to reshape() to resolve. The
    // inner call has a single axis, so it doesn't come back here.
    if (std::find(shape.begin(), shape.end(), -1) != shape.end() && shape.size() != 1)
        return from_doubles(values, NdShape{-1}, dtype).reshape(std::move(shape));
    if (shape.size() == 1 && shape[0] == -1) shape[0] = static_cast<std::int64_t>(values.size());
    NdArray a(dtype, std::move(shape));
    if (static_cast<std::int64_t>(values.size()) != a.size())
        throw ValueError(fmt::format("cannot make an array of shape {} from {} values",
                                     shape_str(a.shape()), values.size()));
    // set() casts each value by numpy's rules, so 1.7 becomes 1 in an integer array.
    for (std::int64_t i = 0; i < a.size(); ++i) a.set(i, values[static_cast<std::size_t>(i)]);
    return a;
}

NdArray NdArray::from_int64s(const std::vector<std::int64_t>& values, NdShape shape, DType dtype) {
    // Takes the same route as from_doubles() but writes with set_int(), so integers beyond 2^53
    // aren't rounded through a double.
    if (std::find(shape.begin(), shape.end(), -1) != shape.end() && shape.size() != 1)
        return from_int64s(values, NdShape{-1}, dtype).reshape(std::move(shape));
    if (shape.size() == 1 && shape[0] == -1) shape[0] = static_cast<std::int64_t>(values.size());
    NdArray a(dtype, std::move(shape));
    if (static_cast<std::int64_t>(values.size()) != a.size())
        throw ValueError(fmt::format("cannot make an array of shape {} from {} values",
                                     shape_str(a.shape()), values.size()));
    for (std::int64_t i = 0; i < a.size(); ++i) a.set_int(i, values[static_cast<std::size_t>(i)]);
    return a;
}

// An empty shape makes this a 0-d array, the kind that promotion judges by value.
NdArray NdArray::scalar(double value, DType dtype) {
    NdArray a(dtype, {});
    a.set(0, value);
    return a;
}

NdArray NdArray::zeros(NdShape shape, DType dtype) { return NdArray(dtype, std::move(shape)); }
NdArray NdArray::ones(NdShape shape, DType dtype) { return full(std::move(shape), 1.0, dtype); }

NdArray NdArray::full(NdShape shape, double value, DType dtype) {
    NdArray a(dtype, std::move(shape));
    // set() would refuse index 0 of an empty array.
    if (a.size() == 0) return a;
    // The value is cast once, into element 0; the rest are byte copies of it, whatever the dtype.
    a.set(0, value);
    const std::size_t w = a.itemsize();
    for (std::int64_t i = 1; i < a.size(); ++i)
        std::memcpy(a.data_.data() + i * w, a.data_.data(), w);
    return a;
}

NdArray NdArray::arange(double start, double stop, double step, DType dtype) {
    if (step == 0) throw ValueError("Maximum allowed size exceeded");
    // Rounds the count up, so stop itself is left out: 0 to 1 by 0.3 gives 4 elements. A step that
    // points away from stop gives a negative length and an empty array, and a NaN length does the
    // same.
    const double len = std::ceil((stop - start) / step);
    const std::int64_t n = len > 0 ? static_cast<std::int64_t>(len) : 0;
    NdArray a(dtype, {n});
    if (dtype_is_float(dtype)) {
        visit(dtype, [&](auto tag) {
            constexpr DType D = decltype(tag)::value;
            // visit() compiles this body for the integer dtypes too, and they have nothing to do
            // here.
            if constexpr (dtype_is_float(D)) {
                // As numpy: first value and the rounded difference of the first two.
                using T = ctype<D>;
                const T first = cast_to<D>(start);
                const T delta = cast_to<D>(cast_to<D>(start + step) - first);
                // Each element is computed from its index and not from the previous element, so
                // rounding errors don't build up along the array.
                for (std::int64_t i = 0; i < n; ++i)
                    store<D>(a.data_.data(), i, cast_to<D>(first + static_cast<T>(i) * delta));
            }
        });
    } else {
        // Computed in double and truncated on storing: 0 to 2 by 0.5 in an integer dtype gives 0,
        // 0, 1, 1.
        for (std::int64_t i = 0; i < n; ++i) a.set(i, start + static_cast<double>(i) * step);
    }
    return a;
}

std::int64_t NdArray::dim(int axis) const { return shape_[static_cast<std::size_t>(normalize_axis(axis, ndim()))]; }

// Row-major strides counted in elements, not bytes: shape (2, 3, 4) gives (12, 4, 1).
NdShape NdArray::strides() const {
    NdShape st(shape_.size());
    std::int64_t s = 1;
    for (std::size_t k = shape_.size(); k-- > 0;) {
        st[k] = s;
        s *= shape_[k];
    }
    return st;
}

void NdArray::check_view(bool matches) const {
    if (!matches)
        throw TypeError(fmt::format("element type does not match the array dtype {}", dtype_name(dtype_)));
}

// Flat positions must be non-negative; only the per-axis indices of flat_index() may count from
// the end.
static void check_flat(std::int64_t flat, std::int64_t size) {
    if (flat < 0 || flat >= size)
        throw IndexError(fmt::format("index {} is out of bounds for size {}", flat, size));
}

// Integers beyond 2^53 lose digits in the double returned; get_int() reads them exactly.
double NdArray::get(std::int64_t flat) const {
    check_flat(flat, size_);
    return visit(dtype_, [&](auto tag) -> double {
        return static_cast<double>(load<decltype(tag)::value>(data_.data(), flat));
    });
}

std::int64_t NdArray::get_int(std::int64_t flat) const {
    check_flat(flat, size_);
    return visit(dtype_, [&](auto tag) -> std::int64_t {
        // Floats are truncated by float_to_int(), so NaN gives the smallest int64, and uint64
        // values above the int64 maximum wrap to negative ones.
        return cast_to<DType::Int64>(load<decltype(tag)::value>(data_.data(), flat));
    });
}

std::int64_t NdArray::flat_index(std::span<const std::int64_t> index) const {
    if (static_cast<int>(index.size()) != ndim())
        throw IndexError(fmt::format("{} indices given for an array of dimension {}", index.size(), ndim()));
    std::int64_t flat = 0;
    for (std::size_t k = 0; k < index.size(); ++k) {
        std::int64_t i = index[k];
        if (i < -shape_[k] || i >= shape_[k])
            throw IndexError(fmt::format("index {} is out of bounds for axis {} with size {}", i, k,
                                         shape_[k]));
        if (i < 0) i += shape_[k];
        // Folds the axes from the outside in. For shape (2, 3) and index (1, -1), -1 becomes 2 and
        // the result is 1 * 3 + 2 = 5. An empty index on a 0-d array gives 0.
        flat = flat * shape_[k] + i;
    }
    return flat;
}

double NdArray::at(std::initializer_list<std::int64_t> index) const {
    return get(flat_index(std::span<const std::int64_t>(index.begin(), index.size())));
}

void NdArray::set(std::int64_t flat, double value) {
    check_flat(flat, size_);
    visit(dtype_, [&](auto tag) {
        constexpr DType D = decltype(tag)::value;
        store<D>(data_.data(), flat, cast_to<D>(value));
    });
}

// Casts straight from int64, without a double in between, so 64-bit targets take every value
// exactly.
void NdArray::set_int(std::int64_t flat, std::int64_t value) {
    check_flat(flat, size_);
    visit(dtype_, [&](auto tag) {
        constexpr DType D = decltype(tag)::value;
        store<D>(data_.data(), flat, cast_to<D>(value));
    });
}

// Accepts any number of axes as long as one element is held, such as shape (1, 1).
double NdArray::item() const {
    if (size_ != 1) throw ValueError("can only convert an array of size 1 to a Python scalar");
    return get(0);
}

std::vector<double> NdArray::to_doubles() const {
    std::vector<double> v(static_cast<std::size_t>(size_));
    visit(dtype_, [&](auto tag) {
        for (std::int64_t i = 0; i < size_; ++i)
            v[static_cast<std::size_t>(i)] = static_cast<double>(load<decltype(tag)::value>(data_.data(), i));
    });
    return v;
}

std::vector<std::int64_t> NdArray::to_int64s() const {
    std::vector<std::int64_t> v(static_cast<std::size_t>(size_));
    visit(dtype_, [&](auto tag) {
        for (std::int64_t i = 0; i < size_; ++i)
            v[static_cast<std::size_t>(i)] = cast_to<DType::Int64>(load<decltype(tag)::value>(data_.data(), i));
    });
    return v;
}

namespace {

// The type a source element is widened to before a cast: every integer type but uint64 (and
// bool) holds its values exactly in int64, float16 and float32 in float. cast_to gives the same
// result from the widened value as from the element's own compute type, and the casts then
// compile once per source kind instead of once per source dtype.
template <DType F> using widened_t = std::conditional_t<
    F == DType::Float64, double,
    std::conditional_t<F == DType::Float16 || F == DType::Float32, float,
                       std::conditional_t<F == DType::UInt64, std::uint64_t, std::int64_t>>>;

template <class W>
void cast_widened(DType from, const std::byte* src, DType to, std::byte* dst, std::int64_t n) {
    // The elements pass through a small buffer in blocks, so the dtype is switched on twice per
    // block and not per element, and the stack use stays fixed.
    constexpr std::int64_t kBlock = 512;
    W buf[kBlock];
    for (std::int64_t s = 0; s < n; s += kBlock) {
        const std::int64_t len = std::min(kBlock, n - s);
        visit(from, [&](auto f) {
            constexpr DType F = decltype(f)::value;
            // Loads compile only for source dtypes whose widened type is W. A caller that picks
            // another W would leave the buffer unfilled, so the choice in astype() has to agree
            // with widened_t.
            if constexpr (std::is_same_v<widened_t<F>, W>)
                for (std::int64_t i = 0; i < len; ++i) buf[i] = static_cast<W>(load<F>(src, s + i));
        });
        visit(to, [&](auto t) {
            constexpr DType T = decltype(t)::value;
            if constexpr (std::is_same_v<W, double> && T == DType::Float16) {
                // Writes the half bits directly after the single rounding, without making a float
                // of them and converting that back.
                auto* d = reinterpret_cast<std::uint16_t*>(dst);
                for (std::int64_t i = 0; i < len; ++i) d[s + i] = double_to_half(buf[i]);
            } else {
                for (std::int64_t i = 0; i < len; ++i) store<T>(dst, s + i, cast_to<T>(buf[i]));
            }
        });
    }
}

}  // namespace

NdArray NdArray::astype(DType dtype) const {
    // The same dtype gives a plain copy. Casted avoids even that where the operand is only read.
    if (dtype == dtype_) return *this;
    NdArray out(dtype, shape_);
    const std::byte* src = data_.data();
    std::byte* dst = out.data_.data();
    if (dtype_ == DType::Float16 && dtype == DType::UInt32) {
        // numpy converts half through a 64-bit integer and keeps the low 32 bits, so NaN and
        // the infinities give 0 (wider floats take a vector path instead).
        auto* d = reinterpret_cast<std::uint32_t*>(dst);
        for (std::int64_t i = 0; i < size_; ++i) {
            const float v = load<DType::Float16>(src, i);
            d[i] = std::isfinite(v) ? static_cast<std::uint32_t>(static_cast<std::int64_t>(v)) : 0u;
        }
    } else if (dtype_ == DType::Float64) {
        // From here on each branch names the W that widened_t gives for this source dtype; the two
        // have to be changed together.
        cast_widened<double>(dtype_, src, dtype, dst, size_);
    } else if (dtype_is_float(dtype_)) {
        cast_widened<float>(dtype_, src, dtype, dst, size_);
    } else if (dtype_ == DType::UInt64) {
        cast_widened<std::uint64_t>(dtype_, src, dtype, dst, size_);
    } else {
        cast_widened<std::int64_t>(dtype_, src, dtype, dst, size_);
    }
    return out;
}

namespace {

// `shape` with its one -1 resolved, for an array of `size_` elements; ValueError when it does
// not hold them.
NdShape reshape_extents(NdShape shape, std::int64_t size_) {
    // For 12 elements, (3, -1) becomes (3, 4). An empty shape leaves known at 1, so only an array
    // of one element can take it.
    int unknown = -1;
    std::int64_t known = 1;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (shape[k] == -1) {
            if (unknown >= 0) throw ValueError("can only specify one unknown dimension");
            unknown = static_cast<int>(k);
        } else if (shape[k] < 0) {
            throw ValueError("negative dimensions are not allowed");
        } else {
            known *= shape[k];
        }
    }
    if (unknown >= 0) {
        // With a zero among the known extents any number would fit the unknown one, so it is
        // refused, as is a size that doesn't divide evenly.
        if (known == 0 || size_ % known != 0)
            throw ValueError(fmt::format("cannot reshape array of size {} into shape {}", size_, shape_str(shape)));
        shape[static_cast<std::size_t>(unknown)] = size_ / known;
    } else if (known != size_) {
        throw ValueError(fmt::format("cannot reshape array of size {} into shape {}", size_, shape_str(shape)));
    }
    return shape;
}

}  // namespace

NdArray NdArray::reshape(NdShape shape) const& {
    NdShape extents = reshape_extents(std::move(shape), size_);
    // Copies the elements and replaces only the shape; the row-major order of the buffer is the
    // same under both shapes.
    NdArray out = *this;
    out.shape_ = std::move(extents);
    return out;
}

NdArray NdArray::reshape(NdShape shape) && {
    // Resolved before the move, so a shape that doesn't fit throws while this array still owns its
    // elements. On success the buffer is handed on without a copy.
    NdShape extents = reshape_extents(std::move(shape), size_);
    NdArray out = std::move(*this);
    out.shape_ = std::move(extents);
    return out;
}

NdArray NdArray::flatten() const { return reshape({size_}); }

NdArray NdArray::transpose() const {
    std::vector<int> axes(shape_.size());
    // Filling from the back gives the axes in reverse order, (2, 1, 0) for three axes.
    std::iota(axes.rbegin(), axes.rend(), 0);
    return transpose(axes);
}

NdArray NdArray::transpose(const std::vector<int>& axes_in) const {
    const int nd = ndim();
    if (static_cast<int>(axes_in.size()) != nd) throw ValueError("axes don't match array");
    std::vector<int> axes(axes_in.size());
    std::vector<bool> seen(axes.size(), false);
    for (std::size_t k = 0; k < axes.size(); ++k) {
        axes[k] = normalize_axis(axes_in[k], nd);
        // With the count checked above and repeats refused here, axes is a true permutation and
        // each element is copied exactly once.
        if (seen[static_cast<std::size_t>(axes[k])]) throw ValueError("repeated axis in transpose");
        seen[static_cast<std::size_t>(axes[k])] = true;
    }
    NdShape out_shape(axes.size()), src_strides(axes.size());
    const NdShape st = strides();
    for (std::size_t k = 0; k < axes.size(); ++k) {
        out_shape[k] = shape_[static_cast<std::size_t>(axes[k])];
        // The output is walked in its own order while the source position moves by the permuted
        // strides. Shape (2, 3) with axes (1, 0) gives source strides (1, 3), so elements 0, 3, 1,
        // 4, 2, 5 are read in turn.
        src_strides[k] = st[static_cast<std::size_t>(axes[k])];
    }
    NdArray out(dtype_, out_shape);
    const std::size_t w = itemsize();
    // The iterator expects two operands; the second stays at position 0 and its index is ignored.
    const NdShape zero(axes.size(), 0);
    const std::byte* src = data_.data();
    std::byte* dst = out.data_.data();
    // Copies by element width and not by dtype: four loops serve all dtypes, and the bits arrive
    // unchanged.
    auto copy = [&](auto word) {
        using W = decltype(word);
        const W* s = reinterpret_cast<const W*>(src);
        W* d = reinterpret_cast<W*>(dst);
        for_each_broadcast(out_shape, src_strides, zero,
                           [&](std::int64_t o, std::int64_t i, std::int64_t) { d[o] = s[i]; });
    };
    if (w == 1) copy(std::uint8_t{});
    else if (w == 2) copy(std::uint16_t{});
    else if (w == 4) copy(std::uint32_t{});
    else copy(std::uint64_t{});
    return out;
}

NdArray NdArray::squeeze() const {
    NdShape s;
    for (auto d : shape_)
        if (d != 1) s.push_back(d);
    return reshape(s);
}

NdArray NdArray::squeeze(int axis) const {
    const int a = normalize_axis(axis, ndim());
    if (shape_[static_cast<std::size_t>(a)] != 1)
        throw ValueError("cannot select an axis to squeeze out which has size not equal to one");
    NdShape s = shape_;
    s.erase(s.begin() + a);
    return reshape(s);
}

NdArray NdArray::expand_dims(int axis) const {
    // The result has one axis more, so the axis is checked against ndim() + 1: axis ndim()
    // appends, and -1 means the new last axis.
    const int a = normalize_axis(axis, ndim() + 1);
    NdShape s = shape_;
    s.insert(s.begin() + a, 1);
    return reshape(s);
}

namespace {
// View of an array around one axis: `outer` blocks of `n` steps of `inner` elements.
struct AxisLayout {
    // Shape (2, 3, 4) around axis 1 is outer 2, n 3, inner 4, and element k of block o starts at
    // (o * n + k) * inner. A product over no axes stays 1.
    std::int64_t outer = 1, n = 1, inner = 1;
};
AxisLayout axis_layout(const NdShape& shape, int axis) {
    AxisLayout l;
    for (int k = 0; k < axis; ++k) l.outer *= shape[static_cast<std::size_t>(k)];
    l.n = shape[static_cast<std::size_t>(axis)];
    for (std::size_t k = static_cast<std::size_t>(axis) + 1; k < shape.size(); ++k) l.inner *= shape[k];
    return l;
}
}  // namespace

NdArray NdArray::take(const std::vector<std::int64_t>& indices, int axis) const {
    const int a = normalize_axis(axis, ndim());
    const AxisLayout l = axis_layout(shape_, a);
    NdShape s = shape_;
    s[static_cast<std::size_t>(a)] = static_cast<std::int64_t>(indices.size());
    NdArray out(dtype_, s);
    // Everything inside the axis is contiguous, so each index copies one block of bytes per outer
    // step.
    const std::size_t block = static_cast<std::size_t>(l.inner) * itemsize();
    std::byte* dst = out.data_.data();
    for (std::int64_t o = 0; o < l.outer; ++o) {
        for (std::int64_t idx : indices) {
            // Indices may repeat, come in any order and count from the end; flip(), slice() and
            // repeat() are built on that.
            if (idx < -l.n || idx >= l.n)
                throw IndexError(fmt::format("index {} is out of bounds for axis {} with size {}",
                                             idx, a, l.n));
            if (idx < 0) idx += l.n;
            // An inner extent of 0 makes the block empty; the copy is skipped but the index has
            // still been checked.
            if (block) std::memcpy(dst, data_.data() + (o * l.n + idx) * static_cast<std::int64_t>(block), block);
            dst += block;
        }
    }
    return out;
}

NdArray NdArray::slice(int axis, std::optional<std::int64_t> start, std::optional<std::int64_t> stop,
                       std::int64_t step) const {
    if (step == 0) throw ValueError("slice step cannot be zero");
    const std::int64_t n = dim(axis);
    // Python's slice.indices clamping.
    std::int64_t lo, hi;
    if (step > 0) {
        // Out-of-range bounds are clamped, not refused. With n = 5, a start of -2 becomes 3 and an
        // open stop becomes 5, which selects 3 and 4; a start of 9 becomes 5 and selects nothing.
        lo = start ? (*start < 0 ? std::max<std::int64_t>(*start + n, 0) : std::min(*start, n)) : 0;
        hi = stop ? (*stop < 0 ? std::max<std::int64_t>(*stop + n, 0) : std::min(*stop, n)) : n;
    } else {
        // Going backwards, the bounds lie between -1 and n - 1, where -1 as stop means just before
        // element 0. With n = 5 and no bounds, the walk goes from 4 down to 0. A caller's own stop
        // of -1 still means the last element, since n is added to it.
        lo = start ? (*start < 0 ? std::max<std::int64_t>(*start + n, -1) : std::min(*start, n - 1)) : n - 1;
        hi = stop ? (*stop < 0 ? std::max<std::int64_t>(*stop + n, -1) : std::min(*stop, n - 1)) : -1;
    }
    std::vector<std::int64_t> idx;
    if (step > 0)
        for (std::int64_t i = lo; i < hi; i += step) idx.push_back(i);
    else
        for (std::int64_t i = lo; i > hi; i += step) idx.push_back(i);
    // The selected elements are copied; the result doesn't share storage with this array.
    return take(idx, axis);
}

NdArray NdArray::broadcast_to(const NdShape& shape) const {
    const NdShape b = broadcast_shapes(shape_, shape);
    // broadcast_shapes() is symmetric and would also stretch the target. Comparing with the
    // requested shape refuses that: (3,) to (1,) broadcasts to (3,), which isn't what was asked
    // for.
    if (b != shape || shape.size() < shape_.size())
        throw ValueError(fmt::format("operands could not be broadcast together with remapped shapes "
                                     "[original->remapped]: {} and requested shape {}",
                                     shape_str(shape_), shape_str(shape)));
    NdArray out(dtype_, shape);
    const std::size_t w = itemsize();
    const NdShape zero(shape.size(), 0);
    // Stretched axes have stride 0, so the same source element is written again for each position
    // along them.
    for_each_broadcast(shape, broadcast_strides(shape_, shape), zero,
                       [&](std::int64_t o, std::int64_t i, std::int64_t) {
                           std::memcpy(out.data_.data() + o * static_cast<std::int64_t>(w),
                                       data_.data() + i * static_cast<std::int64_t>(w), w);
                       });
    return out;
}

bool operator==(const NdArray& a, const NdArray& b) {
    // Compares stored bytes, not values: two NaNs with the same bits are equal, 0.0 and -0.0 are
    // not, and arrays of different dtype differ. np::array_equal() compares by value.
    return a.dtype_ == b.dtype_ && a.shape_ == b.shape_ && a.data_ == b.data_;
}

namespace np {

// ---------------------------------------------------------------- element-wise

NdArray add(const NdArray& a, const NdArray& b) {
    return binary<false>(a, b, result_type(a, b), [](auto x, auto y) { return op_add(x, y); });
}
NdArray subtract(const NdArray& a, const NdArray& b) {
    const DType r = result_type(a, b);
    // Must be refused here, since op_sub() would treat bools as ordinary integers.
    if (r == DType::Bool)
        throw TypeError("numpy boolean subtract, the `-` operator, is not supported, use the "
                        "bitwise_xor, the `^` operator, or the logical_xor function instead.");
    return binary<false>(a, b, r, [](auto x, auto y) { return op_sub(x, y); });
}
NdArray multiply(const NdArray& a, const NdArray& b) {
    return binary<false>(a, b, result_type(a, b), [](auto x, auto y) { return op_mul(x, y); });
}
NdArray divide(const NdArray& a, const NdArray& b) {
    // Integer and bool operands divide in float64; otherwise numpy searches its float loops.
    const bool integral = !dtype_is_float(a.dtype()) && !dtype_is_float(b.dtype());
    // Two uint8 arrays divide in float64, whereas a float32 array by an int64 scalar 2 stays
    // float32, because the scalar is judged by its value.
    const DType r = integral ? DType::Float64 : first_safe_loop("divide", {&a, &b}, kFloatLoops);
    return binary<false>(a, b, r, [](auto x, auto y) { return x / y; }, FloatDTypes{});
}

NdArray floor_divide(const NdArray& a, const NdArray& b) {
    return binary<false>(a, b, first_safe_loop("floor_divide", {&a, &b}, kIntFloatLoops), [](auto x, auto y) {
        // The loop search offers no Bool loop, so two bool operands run in int8; this branch only
        // lets the lambda compile for every dtype.
        if constexpr (std::is_same_v<decltype(x), bool>) return x;
        else return op_floordiv(x, y);
    });
}
NdArray mod(const NdArray& a, const NdArray& b) {
    return binary<false>(a, b, first_safe_loop("remainder", {&a, &b}, kIntFloatLoops), [](auto x, auto y) {
        if constexpr (std::is_same_v<decltype(x), bool>) return x;
        else return op_mod(x, y);
    });
}
NdArray power(const NdArray& a, const NdArray& b) {
    return binary<false>(a, b, first_safe_loop("power", {&a, &b}, kIntFloatLoops), [](auto x, auto y) {
        using T = decltype(x);
        if constexpr (std::is_same_v<T, bool>) {
            return x;
        } else if constexpr (std::is_floating_point_v<T>) {
            return static_cast<T>(std::pow(x, y));
        } else {
            if constexpr (std::is_signed_v<T>)
                if (y < 0) throw ValueError("Integers to negative integer powers are not allowed.");
            T r = 1, base = x;
            // Squares and multiplies by the bits of the exponent: for 3 to the 5th, r becomes 3,
            // base goes to 9 and then 81, and r ends at 243. Overflow wraps through op_mul(), and
            // an exponent of 0 gives 1, for base 0 too.
            for (auto e = static_cast<std::uint64_t>(y); e; e >>= 1) {
                if (e & 1u) r = op_mul(r, base);
                base = op_mul(base, base);
            }
            return r;
        }
    });
}
NdArray maximum(const NdArray& a, const NdArray& b) {
    const DType r = result_type(a, b);
    // float16 computes in float, so op_max() can't tell it from float32 by its type and needs the
    // flag to choose the operand kept between equals.
    if (r == DType::Float16) return binary<false>(a, b, r, [](auto x, auto y) { return op_max<true>(x, y); });
    return binary<false>(a, b, r, [](auto x, auto y) { return op_max(x, y); });
}
NdArray minimum(const NdArray& a, const NdArray& b) {
    const DType r = result_type(a, b);
    if (r == DType::Float16) return binary<false>(a, b, r, [](auto x, auto y) { return op_min<true>(x, y); });
    return binary<false>(a, b, r, [](auto x, auto y) { return op_min(x, y); });
}

// Both operands are cast to their common dtype before comparing, so int64 against uint64 is
// compared in float64, where neighbouring values beyond 2^53 can come out equal. With a NaN only
// not_equal gives true.
#define CORVANE_COMPARE(name, expr)                                                        \
    NdArray name(const NdArray& a, const NdArray& b) {                                     \
        return binary<true>(a, b, result_type(a, b),                     \
                            [](auto x, auto y) -> bool { return expr; });                  \
    }
CORVANE_COMPARE(equal, x == y)
CORVANE_COMPARE(not_equal, x != y)
CORVANE_COMPARE(less, x < y)
CORVANE_COMPARE(less_equal, x <= y)
CORVANE_COMPARE(greater, x > y)
CORVANE_COMPARE(greater_equal, x >= y)
#undef CORVANE_COMPARE

NdArray logical_and(const NdArray& a, const NdArray& b) {
    // Each operand is turned into bool by itself, without promotion between the two; any non-zero
    // value counts as true, NaN included.
    return binary<true>(a.astype(DType::Bool), b.astype(DType::Bool), DType::Bool,
                        [](bool x, bool y) { return x && y; });
}
NdArray logical_or(const NdArray& a, const NdArray& b) {
    return binary<true>(a.astype(DType::Bool), b.astype(DType::Bool), DType::Bool,
                        [](bool x, bool y) { return x || y; });
}

// The scalar forms only unwrap the scalar; the choice of dtype and the errors come from the array
// forms.
NdArray add(const NdArray& a, const PyScalar& b) { return add(a, b.array()); }
NdArray subtract(const NdArray& a, const PyScalar& b) { return subtract(a, b.array()); }
NdArray multiply(const NdArray& a, const PyScalar& b) { return multiply(a, b.array()); }
NdArray divide(const NdArray& a, const PyScalar& b) { return divide(a, b.array()); }
NdArray floor_divide(const NdArray& a, const PyScalar& b) { return floor_divide(a, b.array()); }
NdArray mod(const NdArray& a, const PyScalar& b) { return mod(a, b.array()); }
NdArray power(const NdArray& a, const PyScalar& b) { return power(a, b.array()); }
NdArray maximum(const NdArray& a, const PyScalar& b) { return maximum(a, b.array()); }
NdArray minimum(const NdArray& a, const PyScalar& b) { return minimum(a, b.array()); }


NdArray where(const NdArray& cond, const NdArray& a, const NdArray& b) {
    const NdShape shape = broadcast_shapes(broadcast_shapes(cond.shape(), a.shape()), b.shape());
    // The dtype comes from the two value operands alone; the condition only takes part in the
    // broadcast.
    const DType r = result_type(a, b);
    const NdArray c = cond.astype(DType::Bool).broadcast_to(shape);
    const NdArray x = a.astype(r).broadcast_to(shape);
    const NdArray y = b.astype(r).broadcast_to(shape);
    NdArray out(r, shape);
    const std::size_t w = dtype_itemsize(r);
    // The three arrays have the same shape by now, so one flat index serves all of them and the
    // chosen element is copied as bytes.
    const auto* cb = reinterpret_cast<const std::uint8_t*>(c.bytes());
    for (std::int64_t i = 0; i < out.size(); ++i)
        std::memcpy(out.bytes() + i * static_cast<std::int64_t>(w),
                    (cb[i] ? x.bytes() : y.bytes()) + i * static_cast<std::int64_t>(w), w);
    return out;
}

// ---------------------------------------------------------------- unary

namespace {
// Float-valued functions of integers give the smallest float holding them (int8 -> float16).
DType float_result(DType t) { return dtype_is_float(t) ? t : promote_types(t, DType::Float16); }

template <class F> NdArray float_unary(const NdArray& a, F f) {
    // The function runs in the compute type of the result, so a float16 result is computed in
    // float and rounded once on storing.
    return unary(a, float_result(a.dtype()), [f](auto x) { return static_cast<decltype(x)>(f(x)); },
                 FloatDTypes{});
}
}  // namespace

NdArray negative(const NdArray& a) {
    if (a.dtype() == DType::Bool)
        throw TypeError("The numpy boolean negative, the `-` operator, is not supported, use the "
                        "`~` operator or the logical_not function instead.");
    return unary(a, a.dtype(), [](auto x) {
        using T = decltype(x);
        // Negation wraps as subtraction from zero: int8 -128 stays -128 and uint8 1 becomes 255.
        if constexpr (std::is_integral_v<T>) return static_cast<T>(wide_unsigned<T>(0) - wide_unsigned<T>(x));
        else return -x;
    });
}

NdArray abs(const NdArray& a) {
    return unary(a, a.dtype(), [](auto x) {
        using T = decltype(x);
        // The smallest signed value has no positive counterpart and stays as it is: -128 for int8,
        // and for int4 the 8 wraps back to -8 when stored.
        if constexpr (std::is_same_v<T, bool> || std::is_unsigned_v<T>) return x;
        else if constexpr (std::is_integral_v<T>) return x < 0 ? static_cast<T>(wide_unsigned<T>(0) - wide_unsigned<T>(x)) : x;
        else return std::fabs(x);
    });
}

// Halves go to the even neighbour under the default rounding mode, so 2.5 gives 2. These functions
// return floats for integer input as well.
NdArray rint(const NdArray& a) { return float_unary(a, [](auto x) { return std::rint(x); }); }
NdArray floor(const NdArray& a) { return float_unary(a, [](auto x) { return std::floor(x); }); }
NdArray ceil(const NdArray& a) { return float_unary(a, [](auto x) { return std::ceil(x); }); }
NdArray trunc(const NdArray& a) { return float_unary(a, [](auto x) { return std::trunc(x); }); }
NdArray sqrt(const NdArray& a) { return float_unary(a, [](auto x) { return std::sqrt(x); }); }
NdArray exp(const NdArray& a) { return float_unary(a, [](auto x) { return std::exp(x); }); }
NdArray log(const NdArray& a) { return float_unary(a, [](auto x) { return std::log(x); }); }
NdArray log2(const NdArray& a) { return float_unary(a, [](auto x) { return std::log2(x); }); }

NdArray round(const NdArray& a, int decimals) {
    const DType t = a.dtype();
    if (t == DType::Bool) {
        if (decimals == 0) return rint(a);
        throw TypeError("Cannot cast ufunc 'multiply' output from dtype('float64') to dtype('bool') "
                        "with casting rule 'same_kind'");
    }
    if (!dtype_is_float(t)) {
        // Integers have no decimals to drop, so only negative counts change them: 1250 with -2
        // becomes 12.5, rounds to the even 12 and gives 1200.
        if (decimals >= 0) return a;
        // As numpy: through float64, then back to the integer dtype.
        return round(a.astype(DType::Float64), decimals).astype(t);
    }
    if (decimals == 0) return rint(a);
    return visit(t, [&](auto tag) -> NdArray {
        constexpr DType D = decltype(tag)::value;
        if constexpr (dtype_is_float(D)) {
            using T = ctype<D>;
            // The factor is a Python float taking the array's dtype, each step rounds to it.
            const T f = cast_to<D>(std::pow(10.0, std::abs(decimals)));
            NdArray out(D, a.shape());
            for (std::int64_t i = 0; i < a.size(); ++i) {
                const T x = load<D>(a.bytes(), i);
                T y;
                // The factor is a whole power of ten in both directions, because 0.01 has no exact
                // binary form while 100 has. The casts after each step matter for float16, whose
                // arithmetic would otherwise keep float precision in between.
                if (decimals > 0) y = cast_to<D>(cast_to<D>(std::rint(cast_to<D>(x * f))) / f);
                else y = cast_to<D>(cast_to<D>(std::rint(cast_to<D>(x / f))) * f);
                store<D>(out.bytes(), i, y);
            }
            return out;
        } else {
            return a;
        }
    });
}

NdArray clip(const NdArray& a, std::optional<PyScalar> lo, std::optional<PyScalar> hi) {
    if (!lo && !hi) throw ValueError("One of max or min must be given");
    // numpy takes a NaN bound as the infinity on its side.
    if (lo && lo->is_float() && std::isnan(lo->value())) lo = PyScalar(-std::numeric_limits<double>::infinity());
    if (hi && hi->is_float() && std::isnan(hi->value())) hi = PyScalar(std::numeric_limits<double>::infinity());
    // With one bound this is a plain minimum or maximum, including their dtype rules.
    if (!lo) return minimum(a, *hi);
    if (!hi) return maximum(a, *lo);
    const DType r = result_type({&a, &lo->array(), &hi->array()});
    return visit(r, [&](auto tag) -> NdArray {
        constexpr DType D = decltype(tag)::value;
        using T = ctype<D>;
        // The bounds are cast to the result dtype once, ahead of the loop. The array returned by
        // astype() lives to the end of the statement, long enough for load() to read it.
        const T l = load<D>(lo->array().astype(D).bytes(), 0);
        const T h = load<D>(hi->array().astype(D).bytes(), 0);
        // numpy's min(max(x, lo), hi), where a NaN on the left wins; float16 keeps the left
        // one of equal values, the other types the right one.
        return unary(a, D, [=](T x) {
            if constexpr (std::is_floating_point_v<T>) {
                if (std::isnan(x)) return x;
            }
            // The lower bound is applied first and the upper one last, so when lo is above hi the
            // result is hi: with bounds 5 and 3 every number gives 3.
            const T t = D == DType::Float16 ? (x >= l ? x : l) : (x > l ? x : l);
            if constexpr (std::is_floating_point_v<T>) {
                if (std::isnan(t)) return t;
            }
            if (D == DType::Float16) return t <= h ? t : h;
            return t < h ? t : h;
        }, DTypes<D>{});
    });
}

namespace {
template <class Pred> NdArray float_predicate(const NdArray& a, Pred pred, bool for_integers) {
    NdArray out(DType::Bool, a.shape());
    auto* o = reinterpret_cast<std::uint8_t*>(out.bytes());
    visit(a.dtype(), [&](auto tag) {
        constexpr DType D = decltype(tag)::value;
        if constexpr (dtype_is_float(D)) {
            for (std::int64_t i = 0; i < a.size(); ++i) o[i] = pred(load<D>(a.bytes(), i)) ? 1 : 0;
        } else {
            // An integer or bool can be neither NaN nor infinite, so the answer is the same for
            // the whole array and no element is read.
            std::memset(o, for_integers ? 1 : 0, static_cast<std::size_t>(a.size()));
        }
    });
    return out;
}
}  // namespace

NdArray isnan(const NdArray& a) {
    return float_predicate(a, [](auto x) { return std::isnan(x); }, false);
}
NdArray isfinite(const NdArray& a) {
    return float_predicate(a, [](auto x) { return std::isfinite(x); }, true);
}

// The functions below give NaN outside their domain, for example arcsin of 2, and don't throw.
NdArray sin(const NdArray& a) { return float_unary(a, [](auto x) { return std::sin(x); }); }
NdArray cos(const NdArray& a) { return float_unary(a, [](auto x) { return std::cos(x); }); }
NdArray tan(const NdArray& a) { return float_unary(a, [](auto x) { return std::tan(x); }); }
NdArray arcsin(const NdArray& a) { return float_unary(a, [](auto x) { return std::asin(x); }); }
NdArray arccos(const NdArray& a) { return float_unary(a, [](auto x) { return std::acos(x); }); }
NdArray arctan(const NdArray& a) { return float_unary(a, [](auto x) { return std::atan(x); }); }
NdArray sinh(const NdArray& a) { return float_unary(a, [](auto x) { return std::sinh(x); }); }
NdArray cosh(const NdArray& a) { return float_unary(a, [](auto x) { return std::cosh(x); }); }
NdArray tanh(const NdArray& a) { return float_unary(a, [](auto x) { return std::tanh(x); }); }
NdArray arcsinh(const NdArray& a) { return float_unary(a, [](auto x) { return std::asinh(x); }); }
NdArray arccosh(const NdArray& a) { return float_unary(a, [](auto x) { return std::acosh(x); }); }
NdArray arctanh(const NdArray& a) { return float_unary(a, [](auto x) { return std::atanh(x); }); }

NdArray erf(const NdArray& a) {
    // Computed and returned in float64 for every input dtype, unlike the functions above, which
    // keep a float input's own dtype.
    return unary(a, DType::Float64, [](double x) { return std::erf(x); }, DTypes<DType::Float64>{});
}

NdArray sign(const NdArray& a) {
    if (a.dtype() == DType::Bool)
        throw TypeError("The numpy boolean sign is not supported.");
    return unary(a, a.dtype(), [](auto x) {
        using T = decltype(x);
        if constexpr (std::is_floating_point_v<T>) {
            // NaN would fail both comparisons below and come out as 0, so it is passed through
            // first.
            if (std::isnan(x)) return x;
            return static_cast<T>(x > 0 ? 1 : (x < 0 ? -1 : 0));
        } else if constexpr (std::is_unsigned_v<T>) {
            return static_cast<T>(x > 0 ? 1 : 0);
        } else {
            return static_cast<T>(x > 0 ? 1 : (x < 0 ? -1 : 0));
        }
    });
}

NdArray logical_not(const NdArray& a) {
    NdArray out(DType::Bool, a.shape());
    auto* o = reinterpret_cast<std::uint8_t*>(out.bytes());
    visit(a.dtype(), [&](auto tag) {
        constexpr DType D = decltype(tag)::value;
        // -0.0 equals zero and gives 1; NaN doesn't and gives 0.
        for (std::int64_t i = 0; i < a.size(); ++i) o[i] = load<D>(a.bytes(), i) == 0 ? 1 : 0;
    });
    return out;
}

// ---------------------------------------------------------------- reductions

namespace {

// Holds what a reduction needs to walk the input (l) and to build its result (out_shape). It
// depends only on the shape, so a plan made from an array also fits a cast copy of it.
struct ReducePlan {
    AxisLayout l;
    NdShape out_shape;
};

ReducePlan reduce_plan(const NdArray& a, std::optional<int> axis, bool keepdims) {
    ReducePlan p;
    // Without an axis the buffer is one run: outer and inner stay 1 and n is the element count.
    // out_shape stays empty for a 0-d result, or gets a 1 per axis with keepdims.
    if (!axis) {
        p.l.n = a.size();
        if (keepdims) p.out_shape.assign(a.shape().size(), 1);
        return p;
    }
    const int ax = normalize_axis(*axis, a.ndim());
    p.l = axis_layout(a.shape(), ax);
    p.out_shape = a.shape();
    // Shape (2, 3, 4) reduced over axis 1 gives (2, 1, 4) with keepdims and (2, 4) without.
    if (keepdims) p.out_shape[static_cast<std::size_t>(ax)] = 1;
    else p.out_shape.erase(p.out_shape.begin() + ax);
    return p;
}

// numpy's pairwise summation (8 accumulators, blocks of 128), so float sums match it bit for bit.
template <class Acc, class Load> Acc pairwise_sum(Load&& ld, std::int64_t start, std::int64_t n) {
    if (n < 8) {
        Acc res = -0.0;  // -0.0 + x keeps x exactly, also for x == -0.0
        for (std::int64_t i = 0; i < n; ++i) res += ld(start + i);
        return res;
    }
    if (n <= 128) {
        // Float addition isn't associative, so the eight running sums and the order they are
        // joined in are part of the result and can't be simplified. For n = 20, elements 8 to 15
        // go through the loop and 16 to 19 are added one by one at the end.
        Acc r[8];
        for (int j = 0; j < 8; ++j) r[j] = ld(start + j);
        std::int64_t i;
        for (i = 8; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += ld(start + i + j);
        Acc res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += ld(start + i);
        return res;
    }
    std::int64_t n2 = n / 2;
    // Rounds the split down to a multiple of 8, so the left part has no leftover elements: 200
    // splits into 96 and 104.
    n2 -= n2 % 8;
    return pairwise_sum<Acc>(ld, start, n2) + pairwise_sum<Acc>(ld, start + n2, n - n2);
}

// numpy's reductions see the data in blocks of its buffer size: each block is summed pairwise
// and added to the running result, which is stored in the result dtype between blocks.
constexpr std::int64_t kReduceBlock = 8192;

// Sum of a float array in dtype D (D float). Contiguous runs use the pairwise sum per block;
// reductions over an outer axis add rows in order, as numpy's strided loops do.
template <DType D> NdArray float_sum(const NdArray& a, const ReducePlan& p) {
    using T = ctype<D>;
    NdArray out(D, p.out_shape);
    const std::byte* src = a.bytes();
    const AxisLayout& l = p.l;
    for (std::int64_t o = 0; o < l.outer; ++o) {
        for (std::int64_t i = 0; i < l.inner; ++i) {
            const std::int64_t base = o * l.n * l.inner + i;
            // An empty run never enters the loops below and gives 0.
            T acc = 0;
            if (l.inner == 1) {
                for (std::int64_t s = 0; s < l.n; s += kReduceBlock) {
                    const std::int64_t len = std::min(kReduceBlock, l.n - s);
                    // For float16 the block is summed in float, and only the running total is
                    // rounded to half, once per block.
                    acc = cast_to<D>(acc + pairwise_sum<T>([&](std::int64_t k) { return load<D>(src, k); },
                                                           base + s, len));
                }
            } else {
                // Elements of one result lie inner apart; here the running total is rounded to the
                // dtype after every addition.
                for (std::int64_t k = 0; k < l.n; ++k) acc = cast_to<D>(acc + load<D>(src, base + k * l.inner));
            }
            store<D>(out.bytes(), o * l.inner + i, acc);
        }
    }
    return out;
}

// A generic fold: init(first value) then step(acc, value); result stored by `fin`.
template <DType D, DType O, class Init, class Step>
NdArray fold(const NdArray& a, const ReducePlan& p, Init init, Step step) {
    NdArray out(O, p.out_shape);
    const std::byte* src = a.bytes();
    const AxisLayout& l = p.l;
    for (std::int64_t o = 0; o < l.outer; ++o) {
        for (std::int64_t i = 0; i < l.inner; ++i) {
            const std::int64_t base = o * l.n * l.inner + i;
            auto acc = init();
            // step also gets the position k, which lets callers treat the first element or a block
            // boundary specially. With n at 0 the result is what init() gives.
            for (std::int64_t k = 0; k < l.n; ++k) acc = step(acc, load<D>(src, base + k * l.inner), k);
            store<O>(out.bytes(), o * l.inner + i, static_cast<ctype<O>>(acc));
        }
    }
    return out;
}

DType sum_type(DType t) {
    // Integers are widened to 64 bits so that small types don't wrap: 200 uint8 values of 255 sum
    // to 51000.
    if (t == DType::Bool || dtype_is_signed_int(t)) return DType::Int64;
    if (dtype_is_unsigned_int(t)) return DType::UInt64;
    return t;
}

NdArray sum_impl(const NdArray& a, const ReducePlan& p, bool product) {
    const DType r = sum_type(a.dtype());
    Casted c(a, r);
    using SumDTypes = DTypes<DType::Int64, DType::UInt64, DType::Float16, DType::Float32, DType::Float64>;
    return visit(SumDTypes{}, r, [&](auto tag) -> NdArray {
        constexpr DType D = decltype(tag)::value;
        using T = ctype<D>;
        if constexpr (dtype_is_float(D)) {
            if (!product) return float_sum<D>(*c, p);
            // Contiguous float16 products run in float and round to half once per block, as
            // numpy's loop does.
            if (D == DType::Float16 && p.l.inner == 1)
                return fold<D, D>(*c, p, [] { return T(1); }, [](T acc, T x, std::int64_t k) {
                    // Rounds the product so far before each new block begins; the last block is
                    // rounded when fold() stores the result.
                    if (k % kReduceBlock == 0) acc = cast_to<D>(acc);
                    return acc * x;
                });
            return fold<D, D>(*c, p, [] { return T(1); }, [](T acc, T x, std::int64_t) { return cast_to<D>(acc * x); });
        } else if constexpr (D == DType::Int64 || D == DType::UInt64) {
            // Overflow wraps modulo 2^64 in both signednesses, through the unsigned arithmetic of
            // op_mul() and op_add().
            if (product) return fold<D, D>(*c, p, [] { return T(1); }, [](T acc, T x, std::int64_t) { return op_mul(acc, x); });
            return fold<D, D>(*c, p, [] { return T(0); }, [](T acc, T x, std::int64_t) { return op_add(acc, x); });
        } else {
            throw AssertionError("unexpected sum type");
        }
    });
}

NdArray minmax(const NdArray& a, std::optional<int> axis, bool keepdims, bool is_max) {
    const ReducePlan p = reduce_plan(a, axis, keepdims);
    // An empty axis is an error only if some result would need a value from it: shape (0, 3) over
    // axis 0 throws, over axis 1 it gives an empty array.
    if (p.l.n == 0 && shape_size(p.out_shape) > 0)
        throw ValueError(fmt::format("zero-size array to reduction operation {} which has no identity",
                                     is_max ? "maximum" : "minimum"));
    return visit(a.dtype(), [&](auto tag) -> NdArray {
        constexpr DType D = decltype(tag)::value;
        using T = ctype<D>;
        // The starting value is a placeholder that the first element replaces; starting from 0
        // would be wrong for a maximum of negative numbers. A NaN stays once met, since op_max()
        // and op_min() return it.
        return fold<D, D>(a, p, [] { return T{}; }, [is_max](T acc, T x, std::int64_t k) -> T {
            if (k == 0) return x;
            return is_max ? op_max(acc, x) : op_min(acc, x);
        });
    });
}

}  // namespace

NdArray sum(const NdArray& a, std::optional<int> axis, bool keepdims) {
    return sum_impl(a, reduce_plan(a, axis, keepdims), false);
}
NdArray prod(const NdArray& a, std::optional<int> axis, bool keepdims) {
    return sum_impl(a, reduce_plan(a, axis, keepdims), true);
}

NdArray min(const NdArray& a, std::optional<int> axis, bool keepdims) { return minmax(a, axis, keepdims, false); }
NdArray max(const NdArray& a, std::optional<int> axis, bool keepdims) { return minmax(a, axis, keepdims, true); }

NdArray mean(const NdArray& a, std::optional<int> axis, bool keepdims) {
    const ReducePlan p = reduce_plan(a, axis, keepdims);
    const DType t = a.dtype();
    // numpy sums integers in float64 and float16 in float32, then divides by the count.
    const DType acc = dtype_is_float(t) ? (t == DType::Float16 ? DType::Float32 : t) : DType::Float64;
    const DType res = dtype_is_float(t) ? t : DType::Float64;
    const NdArray s = visit(FloatDTypes{}, acc, [&](auto tag) -> NdArray {
        constexpr DType D = decltype(tag)::value;
        // The plan was made from the uncast array and still fits, as astype() keeps the shape.
        if constexpr (dtype_is_float(D)) return float_sum<D>(a.astype(D), p);
        else return NdArray();
    });
    // The number of elements behind each result, not the size of the array. An empty axis divides
    // 0 by 0 and gives NaN.
    const double count = static_cast<double>(p.l.n);
    return visit(FloatDTypes{}, acc, [&](auto tag) -> NdArray {
        constexpr DType D = decltype(tag)::value;
        using T = ctype<D>;
        if constexpr (dtype_is_float(D)) {
            NdArray q(D, s.shape());
            for (std::int64_t i = 0; i < s.size(); ++i)
                store<D>(q.bytes(), i, static_cast<T>(load<D>(s.bytes(), i) / static_cast<T>(count)));
            // Brings a float16 mean back from float32; for the other dtypes this is a plain copy.
            return q.astype(res);
        } else {
            return NdArray();
        }
    });
}

NdArray any(const NdArray& a, std::optional<int> axis, bool keepdims) {
    const ReducePlan p = reduce_plan(a, axis, keepdims);
    const NdArray b = a.astype(DType::Bool);
    // An empty axis gives false here and true in all(). NaN counts as true in both.
    return fold<DType::Bool, DType::Bool>(b, p, [] { return false; }, [](bool acc, bool x, std::int64_t) { return acc || x; });
}
NdArray all(const NdArray& a, std::optional<int> axis, bool keepdims) {
    const ReducePlan p = reduce_plan(a, axis, keepdims);
    const NdArray b = a.astype(DType::Bool);
    return fold<DType::Bool, DType::Bool>(b, p, [] { return true; }, [](bool acc, bool x, std::int64_t) { return acc && x; });
}

namespace {
NdArray arg_extreme(const NdArray& a, std::optional<int> axis, bool is_max) {
    // Without an axis the index returned is the position in the flattened array.
    const ReducePlan p = reduce_plan(a, axis, false);
    if (p.l.n == 0)
        throw ValueError(fmt::format("attempt to get {} of an empty sequence", is_max ? "argmax" : "argmin"));
    return visit(a.dtype(), [&](auto tag) -> NdArray {
        constexpr DType D = decltype(tag)::value;
        using T = ctype<D>;
        // idx of -1 marks that no element has been taken yet, so best isn't compared before it
        // holds a real value.
        struct St {
            T best{};
            std::int64_t idx = -1;
            bool nan = false;
        };
        NdArray out(DType::Int64, p.out_shape);
        const AxisLayout& l = p.l;
        for (std::int64_t o = 0; o < l.outer; ++o) {
            for (std::int64_t i = 0; i < l.inner; ++i) {
                const std::int64_t base = o * l.n * l.inner + i;
                St s;
                for (std::int64_t k = 0; k < l.n && !s.nan; ++k) {
                    const T x = load<D>(a.bytes(), base + k * l.inner);
                    if constexpr (std::is_floating_point_v<T>) {
                        // The first NaN wins over every number, so the scan of this run ends
                        // there.
                        if (std::isnan(x)) {
                            s.idx = k;
                            s.nan = true;
                            break;
                        }
                    }
                    // The strict comparison keeps the first of equal values: the maximum of 3, 7,
                    // 7 is at index 1.
                    if (s.idx < 0 || (is_max ? x > s.best : x < s.best)) {
                        s.best = x;
                        s.idx = k;
                    }
                }
                out.set_int(o * l.inner + i, s.idx);
            }
        }
        return out;
    });
}
}  // namespace

NdArray argmax(const NdArray& a, std::optional<int> axis) { return arg_extreme(a, axis, true); }
NdArray argmin(const NdArray& a, std::optional<int> axis) { return arg_extreme(a, axis, false); }

// ---------------------------------------------------------------- combining

NdArray concatenate(const std::vector<NdArray>& arrays, int axis) {
    if (arrays.empty()) throw ValueError("need at least one array to concatenate");
    const NdArray& first = arrays.front();
    if (first.ndim() == 0) throw ValueError("zero-dimensional arrays cannot be concatenated");
    const int ax = normalize_axis(axis, first.ndim());
    DType r = first.dtype();
    NdShape shape = first.shape();
    // The extent along the axis starts at 0 and collects that of each array in the loop, the first
    // one included.
    shape[static_cast<std::size_t>(ax)] = 0;
    for (std::size_t k = 0; k < arrays.size(); ++k) {
        const NdArray& a = arrays[k];
        if (a.ndim() != first.ndim())
            throw ValueError(fmt::format(
                "all the input array dimensions except for the concatenation axis must match "
                "exactly, but along dimension 0, the array at index 0 has {} dimension(s) and the "
                "array at index {} has {} dimension(s)", first.ndim(), k, a.ndim()));
        for (int d = 0; d < a.ndim(); ++d)
            if (d != ax && a.shape()[static_cast<std::size_t>(d)] != first.shape()[static_cast<std::size_t>(d)])
                throw ValueError(fmt::format(
                    "all the input array dimensions except for the concatenation axis must match "
                    "exactly, but along dimension {}, the array at index 0 has size {} and the "
                    "array at index {} has size {}", d, first.shape()[static_cast<std::size_t>(d)], k,
                    a.shape()[static_cast<std::size_t>(d)]));
        shape[static_cast<std::size_t>(ax)] += a.shape()[static_cast<std::size_t>(ax)];
        // Promotion goes by dtype alone; 0-d arrays are refused, so there are no scalars to judge
        // by value.
        r = promote_types(r, a.dtype());
    }
    NdArray out(r, shape);
    const AxisLayout lo = axis_layout(shape, ax);
    const std::size_t w = dtype_itemsize(r);
    std::int64_t offset = 0;  // along the axis
    for (const NdArray& a0 : arrays) {
        Casted c(a0, r);
        const NdArray& a = *c;
        const AxisLayout la = axis_layout(a.shape(), ax);
        // One copy moves an array's whole extent along the axis with all that lies inside it.
        // Outer and inner counts agree between source and result; only n differs.
        const std::size_t block = static_cast<std::size_t>(la.n * la.inner) * w;
        for (std::int64_t o = 0; o < la.outer; ++o)
            if (block)
                std::memcpy(out.bytes() + ((o * lo.n + offset) * lo.inner) * static_cast<std::int64_t>(w),
                            a.bytes() + o * static_cast<std::int64_t>(block), block);
        // With shapes (2, 1) and (2, 2) joined along axis 1, the second array starts at offset 1
        // and its rows land at elements 1 and 4 of the (2, 3) result.
        offset += la.n;
    }
    return out;
}

NdArray stack(const std::vector<NdArray>& arrays, int axis) {
    if (arrays.empty()) throw ValueError("need at least one array to stack");
    for (const auto& a : arrays)
        if (a.shape() != arrays.front().shape())
            throw ValueError("all input arrays must have the same shape");
    // The new axis is counted in the result, which has one more than the inputs. 0-d arrays work
    // too, since expand_dims() gives them the axis that concatenate() demands.
    const int ax = normalize_axis(axis, arrays.front().ndim() + 1);
    std::vector<NdArray> ex;
    ex.reserve(arrays.size());
    for (const auto& a : arrays) ex.push_back(a.expand_dims(ax));
    return concatenate(ex, ax);
}

// ---------------------------------------------------------------- rearranging

NdArray flip(const NdArray& a, std::optional<int> axis) {
    // Flipping every axis in turn reverses the whole element order; a 0-d array comes back
    // unchanged.
    if (!axis) {
        NdArray out = a;
        for (int k = 0; k < a.ndim(); ++k) out = flip(out, k);
        return out;
    }
    const int ax = normalize_axis(*axis, a.ndim());
    std::vector<std::int64_t> idx(static_cast<std::size_t>(a.shape()[static_cast<std::size_t>(ax)]));
    for (std::size_t k = 0; k < idx.size(); ++k) idx[k] = static_cast<std::int64_t>(idx.size() - 1 - k);
    return a.take(idx, ax);
}

NdArray tile(const NdArray& a0, const std::vector<std::int64_t>& reps) {
    for (auto r : reps)
        if (r < 0) throw ValueError("negative dimensions are not allowed");
    NdArray a = a0;
    std::vector<std::int64_t> r = reps;
    // Align the array's axes and the repetitions on the right.
    while (static_cast<std::size_t>(a.ndim()) < r.size()) a = a.expand_dims(0);
    while (r.size() < static_cast<std::size_t>(a.ndim())) r.insert(r.begin(), 1);
    // Repeats one axis at a time, each on the result so far: (2,) with reps (2, 2) is first seen
    // as (1, 2), then grows to (2, 2) and to (2, 4).
    for (std::size_t k = 0; k < r.size(); ++k) {
        if (r[k] == 1) continue;
        std::vector<NdArray> parts(static_cast<std::size_t>(r[k]), a);
        // A repetition of 0 leaves no parts, which concatenate() would refuse, so the empty array
        // is built directly and keeps its dtype.
        if (parts.empty()) {
            NdShape s = a.shape();
            s[k] = 0;
            a = NdArray(a.dtype(), s);
        } else {
            a = concatenate(parts, static_cast<int>(k));
        }
    }
    return a;
}

NdArray repeat(const NdArray& a, std::int64_t repeats, std::optional<int> axis) {
    if (repeats < 0) throw ValueError("repeats may not contain negative values.");
    if (!axis) return repeat(a.flatten(), repeats, 0);
    const int ax = normalize_axis(*axis, a.ndim());
    std::vector<std::int64_t> idx;
    const std::int64_t n = a.shape()[static_cast<std::size_t>(ax)];
    idx.reserve(static_cast<std::size_t>(n * repeats));
    // Each index is listed repeats times in a row, so elements 0 and 1 with repeats 2 are taken as
    // 0, 0, 1, 1, where tile() would give 0, 1, 0, 1.
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t k = 0; k < repeats; ++k) idx.push_back(i);
    return a.take(idx, ax);
}

NdArray pad(const NdArray& a, const std::vector<std::pair<std::int64_t, std::int64_t>>& pads, double constant) {
    if (static_cast<int>(pads.size()) != a.ndim())
        throw ValueError(fmt::format("{} pad widths given for an array of dimension {}", pads.size(), a.ndim()));
    NdShape shape = a.shape();
    for (std::size_t k = 0; k < pads.size(); ++k) {
        if (pads[k].first < 0 || pads[k].second < 0) throw ValueError("index can't contain negative values");
        shape[k] += pads[k].first + pads[k].second;
    }
    NdArray out = NdArray::full(shape, constant, a.dtype());
    if (a.size() == 0) return out;
    const NdShape os = out.strides();
    std::int64_t base = 0;
    // base is where the first element of a lands in the padded array. For a (2, 2) array with one
    // element before each axis, the result is (3, 3) with strides (3, 1), base is 4, and the
    // elements go to 4, 5, 7 and 8.
    for (std::size_t k = 0; k < pads.size(); ++k) base += pads[k].first * os[k];
    const std::size_t w = a.itemsize();
    // Copy each element to its place inside the padded array.
    for_each_broadcast(a.shape(), os, a.strides(),
                       [&](std::int64_t, std::int64_t o, std::int64_t i) {
                           std::memcpy(out.bytes() + (base + o) * static_cast<std::int64_t>(w),
                                       a.bytes() + i * static_cast<std::int64_t>(w), w);
                       });
    return out;
}

NdArray matmul(const NdArray& a0, const NdArray& b0) {
    if (a0.ndim() == 0 || b0.ndim() == 0)
        throw ValueError("matmul: Input operand does not have enough dimensions");
    // A vector is treated as a matrix of one row on the left or one column on the right; the added
    // axis is left out again from the final shape, so (2, 3) times (3,) gives (2,).
    const bool a_vec = a0.ndim() == 1, b_vec = b0.ndim() == 1;
    const NdArray a = a_vec ? a0.expand_dims(0) : a0;
    const NdArray b = b_vec ? b0.expand_dims(-1) : b0;
    const std::int64_t n = a.dim(-2), k = a.dim(-1), k2 = b.dim(-2), m = b.dim(-1);
    if (k != k2)
        throw ValueError(fmt::format("matmul: Input operand 1 has a mismatch in its core dimension 0, with "
                                     "gufunc signature (n?,k),(k,m?)->(n?,m?) (size {} is different from {})",
                                     k2, k));
    const NdShape a_batch(a.shape().begin(), a.shape().end() - 2);
    const NdShape b_batch(b.shape().begin(), b.shape().end() - 2);
    // Only the axes before the last two broadcast; the matrix extents have to match as they are.
    const NdShape batch = broadcast_shapes(a_batch, b_batch);
    NdShape out_shape = batch;
    out_shape.push_back(n);
    out_shape.push_back(m);
    const DType r = result_type(a, b);
    NdShape ab = batch, bb = batch;
    ab.push_back(n), ab.push_back(k);
    bb.push_back(k), bb.push_back(m);
    // Stretched batches are written out in full, so the loop can find matrix q by plain
    // multiplication.
    const NdArray A = a.astype(r).broadcast_to(ab);
    const NdArray B = b.astype(r).broadcast_to(bb);
    NdArray out(r, out_shape);
    // Without batch axes the shape is empty and its size 1, so a single product is computed.
    const std::int64_t nb = shape_size(batch);
    visit(r, [&](auto tag) {
        constexpr DType D = decltype(tag)::value;
        using T = ctype<D>;
        for (std::int64_t q = 0; q < nb; ++q) {
            const std::int64_t ao = q * n * k, bo = q * k * m, oo = q * n * m;
            for (std::int64_t i = 0; i < n; ++i)
                for (std::int64_t j = 0; j < m; ++j) {
                    // float16 sums its products in float and rounds once, as numpy's loop does.
                    T acc{};
                    // With k at 0 nothing is added and the element is 0. For bools the sum of
                    // products is an or of ands.
                    for (std::int64_t t = 0; t < k; ++t)
                        acc = op_add(acc, op_mul(load<D>(A.bytes(), ao + i * k + t),
                                                 load<D>(B.bytes(), bo + t * m + j)));
                    store<D>(out.bytes(), oo + i * m + j, acc);
                }
        }
    });
    NdShape final_shape = batch;
    if (!a_vec) final_shape.push_back(n);
    if (!b_vec) final_shape.push_back(m);
    return out.reshape(final_shape);
}

// ---------------------------------------------------------------- comparing

bool array_equal(const NdArray& a, const NdArray& b, bool equal_nan) {
    // Shapes must match exactly; without this test equal() would broadcast them.
    if (a.shape() != b.shape()) return false;
    // The comparison runs in the common dtype, so arrays of different dtypes with the same values
    // are equal.
    const NdArray eq = equal(a, b);
    if (!equal_nan) return all(eq).item() != 0;
    // NaN differs from itself in equal(), so positions where both are NaN are admitted separately.
    const NdArray both_nan = logical_and(isnan(a), isnan(b));
    return all(logical_or(eq, both_nan)).item() != 0;
}

bool allclose(const NdArray& a, const NdArray& b, double rtol, double atol, bool equal_nan) {
    const NdShape shape = broadcast_shapes(a.shape(), b.shape());
    Casted ca(a, DType::Float64), cb(b, DType::Float64);
    // Declared outside the conditions because x and y below may refer to them, and they must live
    // until the loop is done.
    NdArray bx, by;
    if ((*ca).shape() != shape) bx = (*ca).broadcast_to(shape);
    if ((*cb).shape() != shape) by = (*cb).broadcast_to(shape);
    const NdArray& x = (*ca).shape() != shape ? bx : *ca;
    const NdArray& y = (*cb).shape() != shape ? by : *cb;
    const auto xs = x.view<double>();
    const auto ys = y.view<double>();
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const double p = xs[i], q = ys[i];
        if (std::isnan(p) || std::isnan(q)) {
            if (equal_nan && std::isnan(p) && std::isnan(q)) continue;
            return false;
        }
        // Infinities match only the same infinity. They can't go through the tolerance test: their
        // difference may be NaN, and an infinite q would make the tolerance itself infinite and
        // accept any finite p.
        if (std::isinf(p) || std::isinf(q)) {
            if (p != q) return false;
            continue;
        }
        // The relative part is scaled by b alone, so swapping the arguments can change the answer.
        // With rtol 0.105 and atol 0, 100 against 90 allows 9.45 and fails, while 90 against 100
        // allows 10.5 and passes. Written as a negated <= so that a NaN tolerance fails as well.
        if (!(std::fabs(p - q) <= atol + rtol * std::fabs(q))) return false;
    }
    return true;
}

}  // namespace np

NdArray operator+(const NdArray& a, const NdArray& b) { return np::add(a, b); }
NdArray operator-(const NdArray& a, const NdArray& b) { return np::subtract(a, b); }
NdArray operator*(const NdArray& a, const NdArray& b) { return np::multiply(a, b); }
NdArray operator/(const NdArray& a, const NdArray& b) { return np::divide(a, b); }

}  // namespace corvane
