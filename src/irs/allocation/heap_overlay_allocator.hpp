// The allocator front: searches a placement of a buffer schedule in the memory pools.
//
// Two searches run and the better placement wins (smaller peak under the profile):
//  - an online beam search that walks the schedule, asks the heap overlay for the placement
//    choices of each buffer, ranks the candidates with the heap overlay's ranking keys and
//    keeps the best `beam_width(effort)` of them; it is the only one that uses overlays;
//  - an offline planner that knows every lifetime up front and packs the buffers by
//    greedy placement under several orders, then perturbs the best order (deterministic
//    pseudo-random moves) until the peak meets the live-bytes lower bound or the effort's
//    budget is spent.
// Whatever wins is replayed into a fresh `HeapOverlay`, so the result is that allocator's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/allocation/heap_overlay.hpp"
#include "irs/base/context.hpp"
#include "irs/base/memory_options.hpp"

namespace corvane {

// What `allocation_init` prepares: the pools, profile and effort of one placement attempt.
struct AllocationStart {
    std::string name = "heap_overlay";
    std::vector<HeapOverlayPool> pools;
    HeapOverlayProfile profile = HeapOverlayProfile::SIZE;
    Effort effort = Effort::AUTO;
    bool overlay = true;
    bool allocate_activations = true;
};

// How a placement attempt went.
struct AllocationReport {
    bool success = false;
    std::string failed_buffer;     // the buffer no candidate could place
    std::string reason;            // why, in words
    std::int64_t lower_bound = 0;  // largest sum of live aligned sizes at one step
    std::int64_t online_size = -1;   // peak of the beam search (-1: it failed)
    std::int64_t offline_size = -1;  // peak of the offline planner (-1: not run or failed)
    // The search stopped at the first placement proven within `enough` bytes: the placement
    // is valid but maybe not the best one the full search finds.
    bool within_enough = false;
    // The placement handed back is unfinished: a search asked for its size alone stopped once
    // it was sure to end within `enough` (within_size_only).
    bool unfinished = false;
};

// The beam search of one schedule, its states saved every few steps, for the searches of
// schedules that begin with the same steps (a schedule with one layer's buffers changed): such
// a search starts from the last state saved before the first step where the two schedules part
// and finds the placement a search from the start finds. Made on the first search that asks
// (the others wait for it), then only read: searches on several threads resume from it.
class BeamResume {
public:
    // `start` as the searches that resume make theirs; its logger is dropped (a search with a
    // logger starts from the beginning, so that its trace is whole).
    BeamResume(AllocationStart start, Schedule schedule, std::size_t every = 16);
    ~BeamResume();
    BeamResume(const BeamResume&) = delete;
    BeamResume& operator=(const BeamResume&) = delete;

    // The beam to resume a search of `schedule` from (the allocators' own copies) and the number
    // of schedule steps it has done; nothing when no saved state past the first step applies.
    struct Resumed {
        std::vector<HeapOverlay> beam;
        std::size_t step = 0;
        // From this step on the schedule's steps are the saved schedule's, `shift` steps later.
        std::size_t same_from = 0;
        std::ptrdiff_t shift = 0;
    };
    std::optional<Resumed> resume(const AllocationStart& start, const Schedule& schedule) const;

    // Whether the resumed search's `beam` before `step` is sure to end as the saved search did,
    // whose best placement took at most `extent`: from a step of the common end on, its beam
    // offers every step to come what the saved beam offered there (each member the same extent,
    // live buffers and places read later, the ranking the same), so its best placement takes
    // what the saved one took.
    bool ends_within(const std::vector<HeapOverlay>& beam, std::size_t step, const Resumed& from,
                     std::int64_t extent) const;

    // The step count of each saved state (for tests).
    std::vector<std::size_t> saved_steps() const;

    struct Saved;

private:
    const std::vector<Saved>& saved() const;

    AllocationStart start_;
    Schedule schedule_;
    std::size_t every_;
    mutable std::once_flag once_;
    mutable std::vector<Saved> saved_;
    mutable std::optional<std::int64_t> final_size_;  // the saved search's best; none: it failed
};

class HeapOverlayAllocator {
public:
    // Takes the effort (an unknown name is a ValueError) and the profile (an unknown name leaves
    // SIZE) of the run's memory options; none: the defaults.
    HeapOverlayAllocator(const MemoryOptions* options, bool overlay = true, AllocLogger logger = {});

    // A fresh attempt over one default pool, or over the pools given.
    AllocationStart allocation_init(const OptionValue& allocate_activations = true) const;
    AllocationStart allocation_init(const OptionValue& allocate_activations,
                                    std::vector<HeapOverlayPool> pools) const;

    // Searches a placement of `schedule`; the heap overlay is finalized with the schedule.
    // On failure the second value is false and `handle_allocation_failure` tells why.
    std::pair<std::shared_ptr<HeapOverlay>, bool> allocation_try(const AllocationStart& start,
                                                                 const Schedule& schedule);
    // Always raises UnfeasibleAllocation naming the buffer that could not be placed.
    [[noreturn]] void handle_allocation_failure(const AllocationStart& start,
                                                const Schedule& schedule) const;

    const AllocationReport& last_report() const { return report_; }
    Effort effort = Effort::AUTO;
    std::optional<HeapOverlayProfile> profile;
    // Which searches run (both by default; at least one must stay on).
    bool use_offline = true;
    bool use_online = true;
    // The offline search's trials pack again only what their change of order may move, and stop
    // once they cannot win; off, each packs from scratch: the same placements, slower.
    bool reuse_packings = true;
    // A buffer that meets many others finds its busy neighbours in an index of the packed buffers
    // by offset rather than in its own list of neighbours; off, always the list: the same
    // placements, slower on graphs where many buffers live together.
    bool index_packings = true;
    // A caller that only asks whether the placement takes at most this many bytes (the sum of
    // the records' sizes): once a placement is certain to stay within it, the search stops
    // there, and the report says so. Only with one pool and the SIZE profile, where the full
    // search could only find a placement as small or smaller; otherwise the full search runs.
    std::optional<std::int64_t> enough;
    // The beam search of a schedule that begins as this one's resumes from its saved states
    // (only without a logger): the same placement, without the steps before the first change.
    std::shared_ptr<const BeamResume> resume;
    // The caller reads of a placement within `enough` its size alone (at most `enough`): a
    // resumed search that is sure to end within stops there, its placement unfinished.
    bool within_size_only = false;

private:
    bool overlay_ = true;
    AllocLogger logger_;
    AllocationReport report_;
};

// Beam width of the online search for an effort.
std::size_t beam_width(Effort effort);

// Largest sum of the sizes of the buffers live at one step of the schedule: no placement
// without overlays is smaller. (Readers of aligned traces round the sizes up beforehand.)
std::int64_t schedule_lower_bound(const Schedule& schedule);

// Checks a placement against its schedule: every allocated buffer has exactly one slot of its
// size, aligned, and no two buffers live at the same step overlap in one pool unless one may
// overlay the other. Returns the first fault found, or nothing.
std::optional<std::string> check_placement(const Schedule& schedule,
                                           const std::vector<PoolRecord>& records);

// (records as maps with "name", "pool_id", "max_size", ...; total bytes; peak live bytes).
std::tuple<std::vector<nlohmann::ordered_json>, std::int64_t, std::int64_t> get_allocations_info(
    const Context* context, const HeapOverlay& placement);

// PNG drawing of a placement (developer mode), written atomically to `path`: one band per
// pool, steps left to right, offsets top to bottom. The two flags select nothing yet.
void render_pegopirs(const std::string& name, const std::string& path, bool flag_a, bool flag_b,
                     const HeapOverlay& placement, const AllocLogger& logger);

// The allocation in force and its schedule, kept by the run's solution.
class AllocationState {
public:
    std::pair<std::shared_ptr<HeapOverlay>, Schedule> get_allocation_state() const {
        return {placement_, schedule_};
    }
    // Stores the pair; `force_update` marks the state as chosen over an earlier one.
    void update_allocation_state(std::shared_ptr<HeapOverlay> placement, Schedule schedule,
                                 bool force_update = false) {
        placement_ = std::move(placement);
        schedule_ = std::move(schedule);
        forced_ = force_update;
    }
    bool forced() const { return forced_; }

private:
    std::shared_ptr<HeapOverlay> placement_;
    Schedule schedule_;
    bool forced_ = false;
};

}  // namespace corvane
