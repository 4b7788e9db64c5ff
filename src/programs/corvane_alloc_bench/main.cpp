// corvane-alloc-bench: runs the activation allocator on every model of an ALLOC/FREE trace
// file and compares the peak found with the trace's figure and the live-bytes lower bound.
#include <chrono>
#include <cstdio>
#include <exception>
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "irs/allocation/alloc_trace.hpp"
#include "irs/allocation/heap_overlay_allocator.hpp"
#include "core/exceptions.hpp"

using namespace corvane;

int main(int argc, char** argv) {
    // Six counts the program name, the trace file and up to four further arguments. Exit code 2 is
    // kept for wrong usage; errors and invalid placements give 1.
    if (argc < 2 || argc > 6) {
        std::fprintf(stderr,
                     "usage: corvane-alloc-bench <trace file> [effort] [--online-only] "
                     "[--overlays] [--verbose]\n");
        return 2;
    }
    try {
        const auto models = read_alloc_traces(argv[1]);
        HeapOverlayAllocator front(nullptr, true);
        bool overlays = false, verbose = false;
        // Options may come in any order. Text that is not one of the three flags goes to
        // effort_from_string, and a later effort replaces an earlier one.
        for (int i = 2; i < argc; ++i) {
            if (std::string(argv[i]) == "--online-only")
                front.use_offline = false;
            else if (std::string(argv[i]) == "--overlays")
                overlays = true;
            else if (std::string(argv[i]) == "--verbose")
                verbose = true;
            else
                front.effort = effort_from_string(argv[i]);
        }
        int at_lower_bound = 0, above_mem = 0, invalid = 0;
        double total_seconds = 0.0;
        // Taken by value, because models is const and the overlay variant below edits the
        // schedule.
        for (auto m : models) {
            // Stress variant: every buffer may lie over the buffer allocated just before it
            // (as a layer's output over its input), when that one is still live.
            if (overlays) {
                std::vector<std::string> live;
                std::unordered_map<std::string, std::vector<OverlayInfo>> extra;
                for (auto& [buf, allocated] : m.schedule) {
                    if (allocated) {
                        // The lookup comes before the push, so a buffer is not offered itself. For
                        // alloc A, alloc B, free B, alloc C, both B and C may lie over A, while A
                        // gets nothing.
                        if (!live.empty()) extra[buf.name].emplace_back(live.back(), 0);
                        live.push_back(buf.name);
                    } else {
                        // Buffers may be freed in any order, so the name is searched for and not
                        // just popped from the end.
                        live.erase(std::find(live.begin(), live.end(), buf.name));
                    }
                    // Replaces the overlays read from the trace. The free entry gets the same list
                    // as its allocation, and a buffer without a live predecessor gets an empty
                    // one.
                    buf.overlays = extra[buf.name];
                }
            }
            // The timed span covers the allocator's work up to the records; the checks and
            // printing below stay outside.
            const auto t0 = std::chrono::steady_clock::now();
            const auto start = front.allocation_init(true);
            auto [placement, ok] = front.allocation_try(start, m.schedule);
            if (!ok) front.handle_allocation_failure(start, m.schedule);
            const auto records = placement->get_allocations();
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            total_seconds += seconds;
            std::int64_t peak = 0;
            // The peak is the sum of max_size over all records, not the largest of them.
            for (const auto& r : records) peak += r.max_size;
            const auto lb = schedule_lower_bound(m.schedule);
            const auto fault = check_placement(m.schedule, records);
            if (fault) ++invalid;
            if (peak == lb) ++at_lower_bound;
            // A model without a figure in the trace never counts as above it.
            if (m.mem && peak > *m.mem) ++above_mem;
            const auto& rep = front.last_report();
            fmt::print("model={} peak={} mem={} lower_bound={} seconds={:.6f}{}{}\n", m.name, peak,
                       m.mem ? std::to_string(*m.mem) : std::string("none"), lb, seconds,
                       verbose ? fmt::format(" online={} offline={}", rep.online_size,
                                             rep.offline_size)
                               : std::string(),
                       fault ? " INVALID: " + *fault : std::string());
        }
        fmt::print("total models={} at_lower_bound={} above_mem={} seconds={:.6f}\n",
                   models.size(), at_lower_bound, above_mem, total_seconds);
        // Only invalid placements make the run fail; a peak above the trace's figure is just
        // reported.
        return invalid == 0 ? 0 : 1;
    } catch (const QvmAiException& e) {
        std::fprintf(stderr, "%s\n", e.str().c_str());
        return 1;
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s: %s\n", e.kind(), e.message().c_str());
        return 1;
    }
}
