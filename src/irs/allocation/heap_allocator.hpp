// Common base of the memory allocators: logger, name, fork depth and statistics.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "irs/allocation/slot.hpp"

namespace corvane {

// Receives the allocators' debug lines; an empty sink drops them (and skips their formatting).
using AllocLogger = std::function<void(const std::string&)>;

// One step of a buffer schedule: the buffer and whether it is allocated (true) or released.
using ScheduleEntry = std::pair<BufferAllocation, bool>;
// The steps in execution order; a step's position counted from 0 is its age.
using Schedule = std::vector<ScheduleEntry>;

class HeapAllocator {
public:
    HeapAllocator(AllocLogger logger, std::string name)
        : _logger(std::move(logger)), _name(std::move(name)) {}
    virtual ~HeapAllocator() = default;

    std::int64_t age() const { return _stats.age; }
    int depth() const { return _depth; }
    const std::string& name() const { return _name; }
    // The smaller of the current size and the peak of the allocated bytes.
    std::int64_t min_size() const {
        const auto s = size();
        return s < _stats.min_size ? s : _stats.min_size;
    }
    virtual std::int64_t size() const = 0;
    // Called once every buffer of the schedule is placed; the base has nothing to do.
    virtual void finalize(const Schedule& /*schedule*/) {}
    const AllocatorStats& stats() const { return _stats; }

protected:
    bool debug_on() const { return static_cast<bool>(_logger); }
    void debug(const std::string& line) const {
        if (_logger) _logger(line);
    }

    AllocLogger _logger;
    std::string _name;
    int _depth = 0;
    AllocatorStats _stats = kDefaultStats;
};

}  // namespace corvane
