// Element types of numeric arrays, named as numpy names them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

enum class DType : std::uint8_t {
    Bool,
    Int4,  // stored one value per byte, range -8..7
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Float16,  // IEEE half, stored as its 16-bit pattern
    Float32,
    Float64,
};

// numpy's name of the type: "bool", "int8", "uint16", "float32", ...
constexpr std::string_view dtype_name(DType t) {
    switch (t) {
        case DType::Bool: return "bool";
        case DType::Int4: return "int4";
        case DType::Int8: return "int8";
        case DType::Int16: return "int16";
        case DType::Int32: return "int32";
        case DType::Int64: return "int64";
        case DType::UInt8: return "uint8";
        case DType::UInt16: return "uint16";
        case DType::UInt32: return "uint32";
        case DType::UInt64: return "uint64";
        case DType::Float16: return "float16";
        case DType::Float32: return "float32";
        case DType::Float64: return "float64";
    }
    return "?";
}

constexpr std::optional<DType> dtype_from_name(std::string_view name) {
    for (int i = 0; i <= static_cast<int>(DType::Float64); ++i) {
        const auto t = static_cast<DType>(i);
        if (dtype_name(t) == name) return t;
    }
    return std::nullopt;
}

// Bytes one element takes in memory.
constexpr std::size_t dtype_itemsize(DType t) {
    switch (t) {
        case DType::Bool:
        case DType::Int4:
        case DType::Int8:
        case DType::UInt8: return 1;
        case DType::Int16:
        case DType::UInt16:
        case DType::Float16: return 2;
        case DType::Int32:
        case DType::UInt32:
        case DType::Float32: return 4;
        case DType::Int64:
        case DType::UInt64:
        case DType::Float64: return 8;
    }
    return 0;
}

// Bits of information per element (4 for int4, 1 for bool is not assumed: 8).
constexpr int dtype_bits(DType t) { return t == DType::Int4 ? 4 : static_cast<int>(dtype_itemsize(t) * 8); }

constexpr bool dtype_is_float(DType t) {
    return t == DType::Float16 || t == DType::Float32 || t == DType::Float64;
}
constexpr bool dtype_is_signed_int(DType t) {
    return t == DType::Int4 || t == DType::Int8 || t == DType::Int16 || t == DType::Int32 ||
           t == DType::Int64;
}
constexpr bool dtype_is_unsigned_int(DType t) {
    return t == DType::UInt8 || t == DType::UInt16 || t == DType::UInt32 || t == DType::UInt64;
}
constexpr bool dtype_is_integer(DType t) { return dtype_is_signed_int(t) || dtype_is_unsigned_int(t); }

}  // namespace corvane
