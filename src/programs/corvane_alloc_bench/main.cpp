// corvane-alloc-bench: runs the activation allocator on every model of an ALLOC/FREE trace
// file and compares the peak found with the trace's figure and the live-bytes lower bound.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "irs/allocation/alloc_trace.hpp"
#include "irs/allocation/heap_overlay_allocator.hpp"
#include "irs/base/exceptions.hpp"

using namespace corvane;

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr,
                     "usage: corvane-alloc-bench <trace file> [effort] [--online-only]\n");
        return 2;
    }
    try {
        const auto models = read_alloc_traces(argv[1]);
        HeapOverlayAllocator front(nullptr, true);
        for (int i = 2; i < argc; ++i) {
            if (std::string(argv[i]) == "--online-only")
                front.use_offline = false;
            else
                front.effort = effort_from_string(argv[i]);
        }
        int at_lower_bound = 0, above_mem = 0, invalid = 0;
        double total_seconds = 0.0;
        for (const auto& m : models) {
            const auto t0 = std::chrono::steady_clock::now();
            const auto start = front.allocation_init(true);
            auto [placement, ok] = front.allocation_try(start, m.schedule);
            if (!ok) front.handle_allocation_failure(start, m.schedule);
            const auto records = placement->get_allocations();
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            total_seconds += seconds;
            std::int64_t peak = 0;
            for (const auto& r : records) peak += r.max_size;
            const auto lb = schedule_lower_bound(m.schedule);
            const auto fault = check_placement(m.schedule, records);
            if (fault) ++invalid;
            if (peak == lb) ++at_lower_bound;
            if (m.mem && peak > *m.mem) ++above_mem;
            fmt::print("model={} peak={} mem={} lower_bound={} seconds={:.6f}{}\n", m.name, peak,
                       m.mem ? std::to_string(*m.mem) : std::string("none"), lb, seconds,
                       fault ? " INVALID: " + *fault : std::string());
        }
        fmt::print("total models={} at_lower_bound={} above_mem={} seconds={:.6f}\n",
                   models.size(), at_lower_bound, above_mem, total_seconds);
        return invalid == 0 ? 0 : 1;
    } catch (const QvmAiException& e) {
        std::fprintf(stderr, "%s\n", e.str().c_str());
        return 1;
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s: %s\n", e.kind(), e.message().c_str());
        return 1;
    }
}
