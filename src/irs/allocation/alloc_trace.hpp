// Reader of ALLOC/FREE allocation traces (one block per model: MODEL, ALIGN, ALLOC <id> <size>,
// FREE <id>, MEM <expected bytes>, EFF <ratio>; '#' starts a comment line).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "irs/allocation/heap_allocator.hpp"

namespace corvane {

struct TraceModel {
    std::string name;
    std::int64_t alignment = 1;
    Schedule schedule;                // sizes rounded up to the alignment
    std::optional<std::int64_t> mem;  // the trace's expected memory figure
    int line = 0;                     // line of the MODEL keyword
};

// Parses the trace file; errors name the file, the line and the reason.
std::vector<TraceModel> read_alloc_traces(const std::string& path);

}  // namespace corvane
