// The placed-interval record, the allocator enumerations and the allocation statistics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/allocation/memory_assets.hpp"

namespace corvane {

// Search effort: selects the ranking keys and, in the allocator front, the search breadth.
enum class Effort : int { AUTO = 1, MINIMUM = 2, LOW = 3, MEDIUM = 4, HIGH = 5, FULLSEARCH = 6 };
// Allocator profile: selects the comparison and ranking rules.
enum class HeapOverlayProfile : int { AUTO = 1, BALANCED = 2, SIZE = 4, SPEED = 8 };

std::string to_string(Effort e);
std::string to_string(HeapOverlayProfile p);
// Member named `name` (case-insensitive); throws ValueError naming the value otherwise.
Effort effort_from_string(const std::string& name);
HeapOverlayProfile profile_from_string(const std::string& name);

// Statistics every allocator keeps (the template `kDefaultStats` holds the initial values).
struct AllocatorStats {
    std::int64_t age = 0;             // allocate and release steps taken
    std::int64_t max_alignment = 1;   // largest alignment met so far
    std::int64_t min_size = 0;        // peak of size_allocated
    std::int64_t size_allocated = 0;  // bytes of the live buffers
    std::int64_t used_overlays = 0;   // placements made over another buffer
    bool operator==(const AllocatorStats&) const = default;
};
inline constexpr AllocatorStats kDefaultStats{};

// 0.0 when the free space is one gap (or none), toward 1.0 when it is split in many gaps.
double _fragmentation_index(const std::vector<std::int64_t>& sizes);

// One placed buffer.
class Slot : public MatchInterval {
public:
    Slot() = default;
    Slot(std::string name, std::int64_t bottom, std::int64_t top, double match, Epochs epochs)
        : MatchInterval(bottom, top, match), name(std::move(name)) {
        this->epochs = epochs;
    }

    // The slot called `name` covering `interval` (match 0 unless it is a MatchInterval).
    static Slot as_slot(const std::string& name, const Interval& interval);

    // "({name}, {bottom}, {top}) size: {size} match: {match} epochs: {epochs}"
    std::string str() const override;

    // [name, bottom, top, match] or, with epochs, [name, bottom, top, match, first, last].
    nlohmann::ordered_json to_list() const;
    static Slot from_list(const nlohmann::ordered_json& inputs);

    // Moves the slot by `offset` in place and returns it.
    Slot& shift(std::int64_t offset) {
        bottom += offset;
        top += offset;
        return *this;
    }

    bool operator==(const Slot& o) const {
        return name == o.name && bottom == o.bottom && top == o.top && match == o.match &&
               epochs == o.epochs;
    }

    std::string name;
};

std::ostream& operator<<(std::ostream& os, const Slot& slot);

}  // namespace corvane
