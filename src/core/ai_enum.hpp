// Enumeration base of the whole system.
//
// An enumeration is declared from one X-macro list of its members:
//
//     #define DIRECTION_MEMBERS(X) X(INPUT) X(OUTPUT) X(WEIGHT)
//     CORVANE_AI_ENUM(Direction, DIRECTION_MEMBERS)
//
// Members are numbered by ordinal in declaration order; the flag value of the n-th member is
// 2**(n-1) (`ai_enum_value`, which refuses ordinals past 63: big catalogues use ordinals and
// `std::bitset` for sets). The text form of a member is its name, also through fmt's "{}".
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "core/exceptions.hpp"

namespace corvane {

// The member names of an enumeration come from `ai_enum_names(E)`, which CORVANE_AI_ENUM
// declares next to the enumeration and argument-dependent look-up finds, so enumerations may
// live in any namespace or inside a class.
template <typename E>
concept AIEnumType = std::is_enum_v<E> && requires(E e) { ai_enum_names(e); };

template <AIEnumType E>
struct AIEnumTraits {
    static constexpr auto names = ai_enum_names(E{});
};

template <AIEnumType E>
constexpr std::size_t ai_enum_count() {
    return AIEnumTraits<E>::names.size();
}

template <AIEnumType E>
constexpr std::size_t ai_enum_ordinal(E e) {
    return static_cast<std::size_t>(e);
}

// The member name (text form). Enumerations with their own text form overload `to_string`.
template <AIEnumType E>
constexpr std::string_view ai_enum_name(E e) {
    const auto i = static_cast<std::size_t>(e);
    return i < AIEnumTraits<E>::names.size() ? AIEnumTraits<E>::names[i] : std::string_view("?");
}

// Flag value 2**ordinal; members past the 64th have no 64-bit value.
template <AIEnumType E>
std::uint64_t ai_enum_value(E e) {
    const auto i = static_cast<std::size_t>(e);
    if (i >= 64) throw OverflowError("enumeration value does not fit in 64 bits");
    return std::uint64_t{1} << i;
}

template <AIEnumType E>
constexpr std::optional<E> ai_enum_from_name(std::string_view name) {
    const auto& names = AIEnumTraits<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<E>(i);
    return std::nullopt;
}

// All members in declaration order.
template <AIEnumType E>
constexpr std::array<E, AIEnumTraits<E>::names.size()> ai_enum_members() {
    std::array<E, AIEnumTraits<E>::names.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
    return out;
}

// A set of members, for catalogues beyond 64 members.
template <AIEnumType E>
class AIEnumSet {
public:
    AIEnumSet() = default;
    AIEnumSet(std::initializer_list<E> members) {
        for (E e : members) insert(e);
    }
    void insert(E e) { bits_.set(static_cast<std::size_t>(e)); }
    void erase(E e) { bits_.reset(static_cast<std::size_t>(e)); }
    bool contains(E e) const { return bits_.test(static_cast<std::size_t>(e)); }
    bool empty() const { return bits_.none(); }
    std::size_t size() const { return bits_.count(); }
    bool operator==(const AIEnumSet&) const = default;

private:
    std::bitset<AIEnumTraits<E>::names.size()> bits_;
};

#define CORVANE_AI_ENUM_MEMBER_(m) m,
#define CORVANE_AI_ENUM_NAME_(m) #m,

// Declares `enum class Name` and its member names at namespace scope (any namespace).
// CORVANE_AI_ENUM_OWN_TEXT leaves `to_string` to the enumeration (own text form).
#define CORVANE_AI_ENUM_OWN_TEXT(Name, MEMBERS)                                          \
    enum class Name : std::uint16_t { MEMBERS(CORVANE_AI_ENUM_MEMBER_) };                \
    [[maybe_unused]] constexpr auto ai_enum_names(Name) {                                \
        return std::to_array<std::string_view>({MEMBERS(CORVANE_AI_ENUM_NAME_)});        \
    }

#define CORVANE_AI_ENUM(Name, MEMBERS)                                                   \
    CORVANE_AI_ENUM_OWN_TEXT(Name, MEMBERS)                                              \
    inline std::string to_string(Name e) { return std::string(::corvane::ai_enum_name(e)); }

// The same inside a class body (a nested enumeration such as a store-key list).
#define CORVANE_AI_ENUM_IN_CLASS(Name, MEMBERS)                                          \
    enum class Name : std::uint16_t { MEMBERS(CORVANE_AI_ENUM_MEMBER_) };                \
    friend constexpr auto ai_enum_names(Name) {                                          \
        return std::to_array<std::string_view>({MEMBERS(CORVANE_AI_ENUM_NAME_)});        \
    }                                                                                    \
    friend std::string to_string(Name e) { return std::string(::corvane::ai_enum_name(e)); }

// Numeric limits shared by the system.
inline constexpr std::int64_t AI_MAX_INT = 2147483647;
inline constexpr std::int64_t AI_MIN_INT = -2147483648LL;
inline constexpr std::int64_t AI_MAX_UINT = 4294967295LL;
inline constexpr std::int64_t AI_MIN_UINT = 0;
inline constexpr double AI_FLOAT_TOLERANCE = 6.1920929e-05;

}  // namespace corvane

// "{}" formats a member as its text form.
template <corvane::AIEnumType E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(E e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(std::string_view(to_string(e)), ctx);
    }
};
