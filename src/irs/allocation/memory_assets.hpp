// Memory-asset records: what arrays tell the memory allocator about their buffers (overlays,
// placement constraints, memory properties) and the interval records the allocator places.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

class Slot;
class HeapOverlayPool;

// Schedule positions (allocation, release) of a placed buffer.
using Epochs = std::optional<std::pair<std::int64_t, std::int64_t>>;

// Text name of the pool made when an allocator is given no pool.
inline constexpr const char* DEFAULT_MEM_POOL_NAME = "default_pool";

// AssertionError "alignment must be positive, got <alignment>".
[[noreturn]] void throw_bad_alignment(std::int64_t alignment);

// Inline: the placement search calls these for every offset it tries.
// Remainder in [0, alignment) also for negative values.
inline std::int64_t floor_mod(std::int64_t value, std::int64_t alignment) {
    if (alignment <= 0) throw_bad_alignment(alignment);
    const std::int64_t r = value % alignment;
    return r < 0 ? r + alignment : r;
}
// Greatest multiple of `alignment` not above `value` (floor semantics for negative values too).
inline std::int64_t align_floor(std::int64_t value, std::int64_t alignment) {
    return value - floor_mod(value, alignment);
}
// Least multiple of `alignment` not below `value`.
inline std::int64_t align_ceil(std::int64_t value, std::int64_t alignment) {
    const std::int64_t r = floor_mod(value, alignment);
    return r == 0 ? value : value + (alignment - r);
}

// A byte interval [bottom, top).
class Interval {
public:
    Interval() = default;
    Interval(std::int64_t bottom, std::int64_t top) : bottom(bottom), top(top) {}
    virtual ~Interval() = default;
    Interval(const Interval&) = default;
    Interval& operator=(const Interval&) = default;

    std::int64_t size() const { return top - bottom; }
    // True when `other` lies entirely within this interval.
    bool contains(const Interval& other) const {
        return bottom <= other.bottom && other.top <= top;
    }
    // True when the two intervals share at least one byte.
    bool overlaps(const Interval& other) const {
        return bottom < other.top && other.bottom < top;
    }
    virtual std::string str() const;

    std::int64_t bottom = 0;
    std::int64_t top = 0;
    Epochs epochs;
};

// A byte interval with the match value of the pool it was placed in.
class MatchInterval : public Interval {
public:
    MatchInterval() = default;
    MatchInterval(std::int64_t bottom, std::int64_t top, double match)
        : Interval(bottom, top), match(match) {}
    std::string str() const override;

    double match = 0.0;
};

// Memory quality levels, ordered from worst to best.
enum class MemThroughputLevel : int { LOW = 0, MEDIUM = 1, HIGH = 2 };
enum class MemLatencyLevel : int { HIGH = 0, MEDIUM = 1, LOW = 2 };  // LOW latency is best

std::string to_string(MemThroughputLevel level);
std::string to_string(MemLatencyLevel level);

// The memory a buffer asks for.
class MemBufferProperty {
public:
    MemBufferProperty() = default;
    MemBufferProperty(MemThroughputLevel throughput, MemLatencyLevel latency)
        : throughput(throughput), latency(latency) {}
    bool operator==(const MemBufferProperty&) const = default;
    std::string str() const;

    MemThroughputLevel throughput = MemThroughputLevel::HIGH;
    MemLatencyLevel latency = MemLatencyLevel::LOW;
};

// The memory a pool offers.
class MemPoolProperty {
public:
    // Verdict and match value of a buffer property against a pool.
    using Match = std::pair<bool, double>;
    // The match value of a pool that meets both requested levels.
    static constexpr Match PERFECT_MATCH{true, 2.0};

    MemPoolProperty() = default;
    MemPoolProperty(MemThroughputLevel throughput, MemLatencyLevel latency,
                    bool activations = true)
        : throughput(throughput), latency(latency), activations(activations) {}

    // The property of a pool described by nothing: fast memory open to activations.
    static MemPoolProperty default_() { return MemPoolProperty(); }

    // Verdict: the pool takes activation buffers (a permissive match takes any buffer).
    // Match value: the number of requested levels the pool meets, from 0 to 2; a buffer that
    // asks for nothing matches perfectly.
    Match match(const std::optional<MemBufferProperty>& buffer_prop,
                bool permissive = false) const;
    // Quality of the pool's memory; a better memory has a higher score.
    double score() const;
    bool operator==(const MemPoolProperty&) const = default;
    std::string str() const;

    MemThroughputLevel throughput = MemThroughputLevel::HIGH;
    MemLatencyLevel latency = MemLatencyLevel::LOW;
    bool activations = true;
};

// Permission for a buffer to lie over the buffer of another array.
class OverlayInfo {
public:
    // Direction flags, combinable: DOWN places the buffer from `margin` bytes below the start
    // of the overlaid buffer; UP places it to end `margin` bytes above the overlaid buffer's
    // end.
    enum MODE : unsigned { DOWN = 1, UP = 2 };

    OverlayInfo(std::string depends_on, std::int64_t margin, unsigned mode = DOWN,
                bool force = false)
        : depends_on_(std::move(depends_on)), margin_(margin), mode_(mode), force_(force) {}

    const std::string& depends_on() const { return depends_on_; }
    std::int64_t margin() const { return margin_; }
    unsigned mode() const { return mode_; }
    bool force() const { return force_; }

    bool operator==(const OverlayInfo&) const = default;
    // Short record for the IR dumps.
    std::string to_ir(int indent = 0) const;
    std::string str() const { return to_ir(0); }

private:
    std::string depends_on_;
    std::int64_t margin_ = 0;
    unsigned mode_ = DOWN;
    bool force_ = false;
};

std::string to_string(const OverlayInfo& info);

// A placement condition on a buffer: `fnc(candidate, fnc_args, pool)` accepts or refuses a
// candidate slot; the predicate reads the pool only through `allocated_slots`.
class BufferConstraint {
public:
    using Args = nlohmann::ordered_json;
    using Predicate = std::function<bool(const Slot&, const Args&, const HeapOverlayPool&)>;

    // Without arguments the predicate is given an empty list.
    BufferConstraint(Predicate fnc);  // NOLINT: implicit on purpose
    BufferConstraint(Predicate fnc, Args fnc_args, std::string label = {});

    std::string to_ir(int indent = 0) const;

    Predicate fnc;
    // Held by pointer so that this header needs only the JSON library's declarations; the
    // list is never changed once made, so copies of a constraint share it.
    std::shared_ptr<const Args> fnc_args;
    std::string label;  // what the predicate checks, for dumps
};

// One buffer to place.
class BufferAllocation {
public:
    BufferAllocation() = default;
    BufferAllocation(std::string name, std::int64_t size, std::int64_t alignment = 1,
                     std::optional<MemBufferProperty> prop = std::nullopt,
                     std::vector<BufferConstraint> constraints = {},
                     std::vector<OverlayInfo> overlays = {},
                     std::optional<std::pair<std::int64_t, std::int64_t>> liveness = std::nullopt)
        : name(std::move(name)),
          size(size),
          alignment(alignment),
          prop(std::move(prop)),
          constraints(std::move(constraints)),
          overlays(std::move(overlays)),
          liveness(liveness) {}

    // True when some overlay is mandatory: the buffer then takes overlay placements only.
    bool force_overlay() const;

    // List form: [name, size, alignment, [[depends_on, margin, mode, force], ...]].
    nlohmann::ordered_json to_list() const;
    static BufferAllocation from_list(const nlohmann::ordered_json& inputs);

    // Equal names, sizes, alignments, properties and overlays (constraints hold functions).
    bool operator==(const BufferAllocation& other) const;
    std::string str() const;

    std::string name;
    std::int64_t size = 0;
    std::int64_t alignment = 1;
    std::optional<MemBufferProperty> prop;
    std::vector<BufferConstraint> constraints;
    std::vector<OverlayInfo> overlays;
    std::optional<std::pair<std::int64_t, std::int64_t>> liveness;
};

}  // namespace corvane
