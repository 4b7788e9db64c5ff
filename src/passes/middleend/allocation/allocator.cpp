/*
 * Reads the target's memory pools and prepares allocation starts and loggers for the allocation
 * passes. A pool file is checked entry by entry and becomes a list of pool options, which the base
 * pass keeps from initialisation onwards. Each allocation start then builds fresh pools from that
 * list, or uses the front's default pool when there is no list. The free functions take all they
 * need as arguments, so a pass that does not derive from Allocator can use them too.
 */
#include "passes/middleend/allocation/allocator.hpp"

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "core/exceptions.hpp"
#include "core/logging.hpp"

namespace corvane {

std::vector<PoolOptions> read_memory_pool_file(const std::string& path) {
    // The file is the user's option value: its faults are refusals of that option.
    std::error_code ec;
    // With an error code the test does not throw: a path that does not exist gives false and is
    // refused by the open check below. A folder needs its own test because some platforms let a
    // stream open one.
    if (std::filesystem::is_directory(path, ec))
        throw CliArgumentError(fmt::format("memory pool file {}: is a folder, not a JSON file", path));
    std::ifstream in(path);
    if (!in) throw CliArgumentError(fmt::format("memory pool file {}: cannot be read", path));
    nlohmann::ordered_json doc;
    try {
        doc = nlohmann::ordered_json::parse(in);
    } catch (const nlohmann::json::parse_error& e) {
        throw CliArgumentError(fmt::format("memory pool file {}: not JSON ({})", path, e.what()));
    }
    // The order of the tests matters: contains() must succeed before doc["pools"] is read, as
    // operator[] on a non-const object would insert a missing key.
    if (!doc.is_object() || !doc.contains("pools") || !doc["pools"].is_array() || doc["pools"].empty())
        throw CliArgumentError(fmt::format("memory pool file {}: expected a non-empty \"pools\" list", path));
    std::vector<PoolOptions> pools;
    std::set<std::string> names;
    for (std::size_t i = 0; i < doc["pools"].size(); ++i) {
        const auto& p = doc["pools"][i];
        // The message gives the zero-based position, since an entry without a usable name cannot
        // be named.
        if (!p.is_object() || !p.contains("name") || !p["name"].is_string())
            throw CliArgumentError(fmt::format("memory pool file {}: pool {} has no \"name\" text", path, i));
        PoolOptions o;
        o.name = p["name"].get<std::string>();
        if (!names.insert(*o.name).second)
            throw CliArgumentError(fmt::format("memory pool file {}: pool name \"{}\" is used twice", path, *o.name));
        for (const char* key : {"size", "alignment"}) {
            // An absent key leaves the default of PoolOptions in force.
            if (!p.contains(key)) continue;
            // The JSON type decides, not the value: 4 is accepted, while 4.0 and "4" are refused.
            if (!p[key].is_number_integer())
                throw CliArgumentError(fmt::format("memory pool file {}: \"{}\" of pool \"{}\" is not an integer",
                                             path, key, *o.name));
            const std::int64_t v = p[key].get<std::int64_t>();
            if (std::string(key) == "size") {
                // Stored without a range check, because a negative size is a legal way to say
                // unbounded.
                o.max_size = v;
            } else {
                // Offsets are 32-bit on the targets: 2^31 is the largest alignment one can meet.
                if (v < 1 || v > (std::int64_t{1} << 31) || (v & (v - 1)) != 0)
                    throw CliArgumentError(fmt::format("memory pool file {}: alignment {} of pool \"{}\" is not a "
                                                       "power of two from 1 to 2^31 (bytes)",
                                                       path, v, *o.name));
                // Only powers of two arrive here: 8 & 7 is 0 and passes, 12 & 11 is 8 and is
                // refused. Zero would also pass the mask, which is why v < 1 is tested as well.
                o.alignment = v;
            }
        }
        o.order = static_cast<std::int64_t>(i);
        pools.push_back(std::move(o));
    }
    return pools;
}

std::optional<std::vector<PoolOptions>> target_memory_pools(const Context& context) {
    const OptionValue file = context.get_option("target.memory_pool", nullptr);
    // No value means the front's default pool. A returned list holds at least one pool, because
    // the reader refuses an empty one.
    if (!file.is_string() || file.get<std::string>().empty()) return std::nullopt;
    return read_memory_pool_file(file.get<std::string>());
}

AllocationStart allocation_init_for_target(const HeapOverlayAllocator& front, const MemoryOptions& memory,
                                           const OptionValue& allocate_activations,
                                           const std::optional<std::vector<PoolOptions>>& pools,
                                           const AllocLogger& logger) {
    if (!pools) return front.allocation_init(allocate_activations);
    std::vector<HeapOverlayPool> made;
    // Each option set is copied, so setting the overlay leaves the caller's list unchanged for the
    // next start.
    for (PoolOptions o : *pools) {
        o.overlay = memory.overlay;
        made.emplace_back(logger, o);
    }
    return front.allocation_init(allocate_activations, std::move(made));
}

void Allocator::_initialize(AIIntermediateRepresentation& ai_intermediate_representation) {
    // The base call comes first because the lines below read the options through _context.
    AIPass::_initialize(ai_intermediate_representation);
    _memory = MemoryOptions::from(*_context);
    const OptionValue file = _context->get_option("target.memory_pool", nullptr);
    if (file.is_string() && !file.get<std::string>().empty()) _pools_args = file.get<std::string>();
    // The file is parsed here, so a fault in it surfaces at initialisation and not in the middle
    // of a placement.
    _pools = target_memory_pools(*_context);
}

AllocLogger Allocator::_alloc_logger() const {
    // None when debug lines are dropped: the placement formats its lines only for a logger it has.
    Logger* logger = _logger;
    if (logger == nullptr || !logger->is_enabled_for(LogLevel::DEBUG)) return {};
    // The lambda captures the logger pointer and not the pass, so the logger must outlive each
    // allocator that holds the callback.
    return [logger](const std::string& message) { logger->debug(message); };
}

AllocationStart Allocator::_allocation_init(const HeapOverlayAllocator& front,
                                            const OptionValue& allocate_activations) const {
    return allocation_init_for_target(front, _memory, allocate_activations, _pools, _alloc_logger());
}

}  // namespace corvane
