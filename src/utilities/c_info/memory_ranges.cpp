/*
 * Tracks which parts of a memory are in use and does arithmetic on addresses that are absolute or
 * tied to a symbol. add_range places a range in sorted order, merges what it touches and moves the
 * lowest and highest marks, from which get_size derives the span. The text methods print the
 * merged ranges with sizes from format_size. Address values add up only when both are absolute or
 * both share a symbol.
 */
#include "utilities/c_info/memory_ranges.hpp"

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "utilities/c_info/key_table.hpp"

namespace corvane::c_info {

void Dipapek::add_range(std::int64_t base, std::int64_t end) {
    if (end > highest_used_address) highest_used_address = end;
    if (!lowest_used_address || base < *lowest_used_address) lowest_used_address = base;
    if (used_ranges.empty()) {
        used_ranges.emplace_back(base, end);
        return;
    }
    for (std::size_t idx = 0; idx < used_ranges.size(); ++idx) {
        auto& [s, e] = used_ranges[idx];
        // Strictly before this range with a gap between them, so it goes in here and the list
        // stays sorted.
        if (base < s && end < s) {
            used_ranges.insert(used_ranges.begin() + static_cast<std::ptrdiff_t>(idx), {base, end});
            break;
        }
        // Strictly after this range: look at the next one, or append behind the last. With base
        // equal to e the ranges touch and fall through to the merge.
        if (base > e) {
            if (idx + 1 == used_ranges.size()) {
                used_ranges.emplace_back(base, end);
                break;
            }
            continue;
        }
        used_ranges[idx] = {std::min(s, base), std::max(e, end)};
        break;
    }
    // Absorb the later ranges a grown range now reaches.
    bool merged = true;
    // With [0, 10) and [20, 30), adding [10, 20) first grows the former to [0, 20), then this loop
    // joins it with the latter into [0, 30). The scan restarts after an erase because the
    // positions have shifted.
    while (merged && used_ranges.size() >= 2) {
        merged = false;
        for (std::size_t k = 1; k < used_ranges.size(); ++k) {
            if (used_ranges[k].first <= used_ranges[k - 1].second) {
                // A later range that ends inside the earlier one must not shorten it.
                if (used_ranges[k].second >= used_ranges[k - 1].second)
                    used_ranges[k - 1].second = used_ranges[k].second;
                used_ranges.erase(used_ranges.begin() + static_cast<std::ptrdiff_t>(k));
                merged = true;
                break;
            }
        }
    }
}

std::int64_t Dipapek::get_size() const {
    // Without a lowest address nothing has been used and the size is 0.
    return lowest_used_address ? highest_used_address - *lowest_used_address : 0;
}

std::vector<std::string> Dipapek::get_range_list() const {
    std::vector<std::string> out;
    for (const auto& [s, e] : used_ranges) out.push_back(fmt::format("0x{:08X}-0x{:08X}", s, e));
    return out;
}

std::string Dipapek::str() const {
    std::string out = "Used size: " + format_size(get_size());
    for (const auto& [s, e] : used_ranges)
        out += fmt::format("\n\t\t0x{:8X} - 0x{:8X} ({})", s, e, format_size(e - s));
    return out;
}

std::string Dipapek::get_range(const std::string& desc) const {
    return fmt::format("\t{:<15} -- {}", desc, str());
}

Address Address::from_base(const std::variant<std::monostate, std::int64_t, std::string>& base,
                           std::int64_t offset) {
    if (const auto* i = std::get_if<std::int64_t>(&base)) return Address(*i, offset);
    if (const auto* s = std::get_if<std::string>(&base)) return Address(*s, offset);
    throw ValueError("Address: base address should be a string or an integer");
}

Address Address::operator+(std::int64_t other) const {
    Address copy = *this;
    copy._offset += other;
    return copy;
}

Address Address::operator+(const Address& other) const {
    if (_atype != other._atype) throw ValueError("Cannot add an absolute and a relative address");
    if (_atype == AddrType::RELATIVE) {
        if (_base_symbol != other._base_symbol)
            throw ValueError("Cannot add relative addresses with different base symbol");
        return Address(_base_symbol, _offset + other._offset);
    }
    // The smaller base is kept and the offset makes up the rest, so the value is the sum of both:
    // 0x100+0x10 and 0x200+0x20 give base 0x100, offset 0x230, value 0x330.
    const std::int64_t b = other._base < _base ? other._base : _base;
    return Address(b, value() + other.value() - b);
}

std::string Address::str() const {
    const std::int64_t v = value();
    // The sign goes in front of the prefix, so -16 reads -0x10.
    const std::string hex = v < 0 ? fmt::format("-0x{:x}", -v) : fmt::format("0x{:x}", v);
    return is_absolute() ? "0+" + hex : _base_symbol + " + " + hex;
}

}  // namespace corvane::c_info
