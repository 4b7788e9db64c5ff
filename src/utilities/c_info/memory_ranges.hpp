// Used address ranges of one memory (kept sorted and merged) and memory addresses that are
// absolute or relative to a symbol.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::c_info {

class Dipapek {
public:
    using Range = std::pair<std::int64_t, std::int64_t>;  // [start, end)

    explicit Dipapek(std::vector<Range> used_ranges = {}, std::int64_t base_address = 0,
                     std::optional<std::int64_t> lowest_used_address = std::nullopt)
        : used_ranges(std::move(used_ranges)),
          base_address(base_address),
          highest_used_address(base_address),
          lowest_used_address(lowest_used_address) {}

    // Adds [base, end); touching or overlapping ranges merge.
    void add_range(std::int64_t base, std::int64_t end);
    // Span from the lowest start to the highest address reached, gaps included.
    std::int64_t get_size() const;
    std::vector<std::string> get_range_list() const;
    std::string get_range(const std::string& desc) const;
    std::string str() const;
    bool operator==(const Dipapek&) const = default;

    std::vector<Range> used_ranges;
    std::int64_t base_address;
    std::int64_t highest_used_address;
    std::optional<std::int64_t> lowest_used_address;
};

class Address {
public:
    enum class AddrType { RELATIVE = 1, ABSOLUTE = 2 };

    // An integer base makes an absolute address, a text base a relative one.
    template <std::integral Int>
    Address(Int base, std::int64_t offset)
        : _offset(offset),
          _atype(AddrType::ABSOLUTE),
          _base(static_cast<std::int64_t>(base)),
          _base_symbol(kAbsolute) {}
    Address(std::string base_symbol, std::int64_t offset)
        : _offset(offset), _atype(AddrType::RELATIVE), _base(0), _base_symbol(std::move(base_symbol)) {}
    Address(const char* base_symbol, std::int64_t offset) : Address(std::string(base_symbol), offset) {}
    // Any other base (none included) is refused with ValueError.
    static Address from_base(const std::variant<std::monostate, std::int64_t, std::string>& base,
                             std::int64_t offset);

    const std::string& base() const { return _base_symbol; }
    bool is_absolute() const { return _atype == AddrType::ABSOLUTE; }
    bool is_compatible(const Address& other_add) const { return base() == other_add.base(); }
    std::int64_t value() const { return _atype == AddrType::RELATIVE ? _offset : _base + _offset; }
    Address operator+(std::int64_t other) const;
    Address operator+(const Address& other) const;
    std::string str() const;

    static constexpr const char* kAbsolute = "ABSOLUTE ADDRESS";

private:
    std::int64_t _offset;
    AddrType _atype;
    std::int64_t _base;
    std::string _base_symbol;
};

}  // namespace corvane::c_info
