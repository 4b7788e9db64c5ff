/*
 * Backs the buffer and interval records with their out-of-line parts: text forms for dumps, the
 * rating of a pool against a buffer's request, and the JSON list form of a buffer. The text forms
 * build on shared helpers, so epochs read the same in both interval types and the level names
 * serve both property types. Reading a buffer list checks shape, size and alignment before the
 * record is returned, and reports those failures as ValueError. The list form carries only part of
 * a buffer, so properties, constraints and liveness do not survive a round trip.
 */
#include "irs/allocation/memory_assets.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"

namespace corvane {

// Kept out of line so that the inline alignment helpers in the header need neither fmt nor the
// exception types.
void throw_bad_alignment(std::int64_t alignment) {
    throw AssertionError(fmt::format("alignment must be positive, got {}", alignment));
}

namespace {
std::string epochs_text(const Epochs& epochs) {
    if (!epochs) return "None";
    return fmt::format("({}, {})", epochs->first, epochs->second);
}
// Whole values print as integers: 2.0 gives "2", while 1.5 takes the second path and gives "1.5".
std::string number_text(double v) {
    if (v == static_cast<double>(static_cast<std::int64_t>(v)))
        return std::to_string(static_cast<std::int64_t>(v));
    return fmt::format("{}", v);
}
}  // namespace

std::string Interval::str() const {
    return fmt::format("[{}, {}) epochs: {}", bottom, top, epochs_text(epochs));
}

// For bytes 0 to 64, match 2.0 and epochs 1 and 3 the text is "[0, 64) match: 2 epochs: (1, 3)".
std::string MatchInterval::str() const {
    return fmt::format("[{}, {}) match: {} epochs: {}", bottom, top, number_text(match),
                       epochs_text(epochs));
}

std::string to_string(MemThroughputLevel level) {
    switch (level) {
        case MemThroughputLevel::LOW: return "LOW";
        case MemThroughputLevel::MEDIUM: return "MEDIUM";
        case MemThroughputLevel::HIGH: return "HIGH";
    }
    // Reached only by a value cast from outside the enumerators.
    return "?";
}

std::string to_string(MemLatencyLevel level) {
    switch (level) {
        case MemLatencyLevel::LOW: return "LOW";
        case MemLatencyLevel::MEDIUM: return "MEDIUM";
        case MemLatencyLevel::HIGH: return "HIGH";
    }
    return "?";
}

std::string MemBufferProperty::str() const {
    return fmt::format("MemBufferProperty(throughput={}, latency={})", to_string(throughput),
                       to_string(latency));
}

MemPoolProperty::Match MemPoolProperty::match(const std::optional<MemBufferProperty>& buffer_prop,
                                              bool permissive) const {
    const bool verdict = activations || permissive;
    // A buffer without a request gets the full 2.0, but the verdict still depends on the pool, so
    // a perfect value can come with a refusal.
    if (!buffer_prop) return {verdict, PERFECT_MATCH.second};
    double value = 0.0;
    // The enums number their levels from worst to best, so >= means "at least as good" for both. A
    // MEDIUM throughput, LOW latency pool asked for HIGH and LOW fails 1 >= 2, passes 2 >= 2 and
    // gets 1.0.
    if (static_cast<int>(throughput) >= static_cast<int>(buffer_prop->throughput)) value += 1.0;
    if (static_cast<int>(latency) >= static_cast<int>(buffer_prop->latency)) value += 1.0;
    return {verdict, value};
}

double MemPoolProperty::score() const {
    // Runs from 0 (LOW throughput, HIGH latency) to 4 (HIGH throughput, LOW latency), with both
    // levels weighing the same.
    return static_cast<double>(static_cast<int>(throughput) + static_cast<int>(latency));
}

std::string MemPoolProperty::str() const {
    return fmt::format("MemPoolProperty(throughput={}, latency={}, activations={})",
                       to_string(throughput), to_string(latency), activations);
}

std::string OverlayInfo::to_ir(int indent) const {
    std::string mode;
    // The flags are tested one by one since they combine: mode 3 gives "DOWN|UP".
    if (mode_ & DOWN) mode += "DOWN";
    if (mode_ & UP) mode += mode.empty() ? "UP" : "|UP";
    if (mode.empty()) mode = "NONE";
    // A negative indent counts as 0; cast straight to size_t it would become a huge length.
    return fmt::format("{}OverlayInfo(depends_on={}, margin={}, mode={}, force={})",
                       std::string(static_cast<std::size_t>(indent < 0 ? 0 : indent), ' '),
                       depends_on_, margin_, mode, force_);
}

std::string to_string(const OverlayInfo& info) { return info.to_ir(0); }

// An empty array rather than a JSON null, so the dump shows "[]".
BufferConstraint::BufferConstraint(Predicate fnc) : BufferConstraint(std::move(fnc), Args::array()) {}

BufferConstraint::BufferConstraint(Predicate fnc, Args fnc_args, std::string label)
    : fnc(std::move(fnc)),
      fnc_args(std::make_shared<const Args>(std::move(fnc_args))),
      label(std::move(label)) {}

std::string BufferConstraint::to_ir(int indent) const {
    // A predicate has no printable form, so the label stands in for it.
    return fmt::format("{}BufferConstraint(fnc={}, fnc_args={})",
                       std::string(static_cast<std::size_t>(indent < 0 ? 0 : indent), ' '),
                       label.empty() ? "<predicate>" : label, fnc_args->dump());
}

bool BufferAllocation::force_overlay() const {
    for (const auto& o : overlays)
        if (o.force()) return true;
    return false;
}

nlohmann::ordered_json BufferAllocation::to_list() const {
    auto ovs = nlohmann::ordered_json::array();
    // Each overlay is written with all four items, even where they equal the defaults.
    for (const auto& o : overlays)
        ovs.push_back({o.depends_on(), o.margin(), o.mode(), o.force()});
    return nlohmann::ordered_json::array({name, size, alignment, ovs});
}

BufferAllocation BufferAllocation::from_list(const nlohmann::ordered_json& inputs) {
    // Name and size are required; the length test comes first so that both items exist when their
    // types are checked.
    if (!inputs.is_array() || inputs.size() < 2 || !inputs[0].is_string() ||
        !inputs[1].is_number_integer())
        throw ValueError(fmt::format("invalid buffer list form: {}", inputs.dump()));
    BufferAllocation buf;
    buf.name = inputs[0].get<std::string>();
    buf.size = inputs[1].get<std::int64_t>();
    if (buf.size < 0) throw ValueError(fmt::format("negative buffer size in {}", inputs.dump()));
    if (inputs.size() > 2) {
        // A power of two shares no bit with the number below it: 64 & 63 is 0, but 48 & 47 is 32
        // and is refused. The > 0 test must come first, as 0 would pass the bit test.
        const bool ok = inputs[2].is_number_integer() && inputs[2].get<std::int64_t>() > 0 &&
                        (inputs[2].get<std::int64_t>() & (inputs[2].get<std::int64_t>() - 1)) == 0;
        if (!ok)
            throw ValueError(fmt::format("buffer alignment is not a power of two in {}",
                                         inputs.dump()));
        buf.alignment = inputs[2].get<std::int64_t>();
    }
    if (inputs.size() > 3) {
        if (!inputs[3].is_array())
            throw ValueError(fmt::format("invalid buffer overlays in {}", inputs.dump()));
        for (const auto& o : inputs[3]) {
            if (!o.is_array() || o.size() < 2 || !o[0].is_string() || !o[1].is_number_integer())
                throw ValueError(fmt::format("invalid overlay in {}", inputs.dump()));
            // The short form [depends_on, margin] means DOWN and not forced, the same defaults as
            // the OverlayInfo constructor.
            const unsigned mode = o.size() > 2 ? o[2].get<unsigned>() : OverlayInfo::DOWN;
            const bool force = o.size() > 3 ? o[3].get<bool>() : false;
            buf.overlays.emplace_back(o[0].get<std::string>(), o[1].get<std::int64_t>(), mode,
                                      force);
        }
    }
    return buf;
}

// Liveness takes part in the comparison; constraints do not, so buffers that differ only in their
// constraints compare equal.
bool BufferAllocation::operator==(const BufferAllocation& other) const {
    return name == other.name && size == other.size && alignment == other.alignment &&
           prop == other.prop && overlays == other.overlays && liveness == other.liveness;
}

std::string BufferAllocation::str() const {
    return fmt::format("BufferAllocation(name={}, size={}, alignment={}, overlays={})", name,
                       size, alignment, overlays.size());
}

}  // namespace corvane
