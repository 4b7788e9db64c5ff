// The multi-pool allocator: one instance is one candidate solution of the placement search.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/allocation/heap_allocator.hpp"
#include "irs/allocation/heap_overlay_pool.hpp"

namespace corvane {

// Where a buffer may go: pool position, offset in that pool, overlay flag and the number of
// the choice among that pool's choices.
struct PoolChoice {
    std::int64_t pool_id = 0;
    std::int64_t pool_offset = 0;
    bool use_overlay = false;
    std::int64_t id_offset = 0;
    bool operator==(const PoolChoice&) const = default;
    std::string str() const;
};

// A ranking key held in place: what `HeapOverlay::rankings_of` returns, compared as that vector
// is (element by element, then by length), without an allocation a candidate.
struct RankKey {
    std::array<double, 4> v{};
    std::size_t n = 0;
    bool operator==(const RankKey& o) const {
        return n == o.n && std::equal(v.begin(), v.begin() + n, o.v.begin());
    }
    bool operator<(const RankKey& o) const {
        return std::lexicographical_compare(v.begin(), v.begin() + n, o.v.begin(), o.v.begin() + o.n);
    }
};

class HeapOverlay : public HeapAllocator {
public:
    // No pools: one default pool that takes overlays when `overlay` is true.
    explicit HeapOverlay(AllocLogger logger,
                         std::optional<std::vector<HeapOverlayPool>> pools = std::nullopt,
                         std::optional<HeapOverlayProfile> profile = std::nullopt,
                         bool overlay = true);

    std::int64_t size() const override;
    double fragmentation() const;
    std::vector<double> matches() const;
    // The pools' match_count() and perfect_match_count(), summed.
    std::size_t match_count() const;
    std::size_t perfect_match_count() const;
    std::int64_t used_overlays() const { return _stats.used_overlays; }
    std::int64_t num_used_slots() const;
    HeapOverlayProfile profile() const { return _profile; }

    bool better_than(const HeapOverlay* other) const;
    HeapOverlay& clear();
    HeapOverlay fork() const;
    // What fork() gives, made by moving this allocator's state (left empty) instead of copying
    // it: for a parent that is not read again.
    HeapOverlay fork_by_moving();

    // The pools' arena marks, and this allocator as it was at those marks sharing nothing with
    // it (HeapOverlayPool::detached, pool by pool).
    std::vector<HeapOverlayPool::ArenaMark> arena_marks() const;
    HeapOverlay detached(const std::vector<HeapOverlayPool::ArenaMark>& marks,
                         HeapOverlayPool::ArenaCopies& copies) const;

    // The choices of the best-ranked pool first; each pool's choices in the pool's order.
    std::vector<PoolChoice> get_choices(const BufferAllocation& buf) const;
    // get_choices into `out`, the working vectors kept in `scratch`.
    void get_choices(const BufferAllocation& buf, std::vector<PoolChoice>& out,
                     ChoiceScratch& scratch) const;
    double get_score() const;
    HeapOverlay& allocate(const BufferAllocation& buf, const PoolChoice& offset);
    HeapOverlay& release(const BufferAllocation& buf);
    // Pool i has the name looked up as names[i] (see HeapOverlayPool::look_up_name), when there.
    using PoolNames = std::vector<HeapOverlayPool::NameId>;
    HeapOverlay& allocate(const BufferAllocation& buf, const PoolChoice& offset, const PoolNames& names);
    HeapOverlay& release(const BufferAllocation& buf, const PoolNames& names);
    // buf.name looked up in each pool (for the allocators forked from this one).
    PoolNames look_up_name(const std::string& name) const;
    // The same into `out`, whose room is kept from step to step.
    void look_up_name(const std::string& name, PoolNames& out) const;
    std::vector<HeapOverlayPool>& get_pools() { return _pools; }
    const std::vector<HeapOverlayPool>& get_pools() const { return _pools; }
    // One record per pool with content, after merging whole pools into better-scored ones.
    std::vector<PoolRecord> get_allocations() const;
    // The sum of those records' max_size, made without naming their slots: what a search that
    // only compares placements by their bytes reads, once a placement of every buffer.
    std::int64_t allocated_size() const;
    std::vector<double> get_rankings(Effort effort) const;
    // The ranking key of a candidate described by its figures (what `get_rankings` computes
    // from the allocator's own), so a search can rank a placement before it forks for it.
    static std::vector<double> rankings_of(HeapOverlayProfile profile, Effort effort,
                                           double size, double age, double match_score,
                                           double used_overlays, double num_used_slots);
    static RankKey rank_key(HeapOverlayProfile profile, Effort effort, double size, double age,
                            double match_score, double used_overlays, double num_used_slots);
    void add_pools(std::vector<HeapOverlayPool> pools, bool append = false);
    void finalize(const Schedule& schedule) override;

    // Merge helpers (exposed for their tests).
    std::pair<bool, std::int64_t> _try_merge(PoolRecord& candidate,
                                             std::vector<PoolRecord*>& activations,
                                             bool permissive = true) const;
    std::tuple<std::vector<PoolRecord>, std::vector<PoolRecord>, std::int64_t> _get_activations(
        std::vector<PoolRecord> activations, bool merge = false) const;
    static std::tuple<int, std::int64_t, std::int64_t> _is_mergeable(const PoolRecord& src,
                                                                     const PoolRecord& dst,
                                                                     bool permissive);

    std::optional<std::string> solution_id;

private:
    struct ForkTag {};
    HeapOverlay(ForkTag, AllocLogger logger, std::vector<HeapOverlayPool> pools,
                HeapOverlayProfile profile);
    void init_pools(std::vector<HeapOverlayPool> pools);

    std::vector<HeapOverlayPool> _pools;
    HeapOverlayProfile _profile = HeapOverlayProfile::SIZE;
};

// Readers of saved schedules and allocations.
Schedule schedule_from_dict(const nlohmann::ordered_json& schedule);
nlohmann::ordered_json _get_dict_nested_item(const nlohmann::ordered_json& data,
                                             const std::string& item,
                                             const std::optional<std::string>& name = std::nullopt,
                                             const nlohmann::ordered_json& default_value = nullptr);
// Slots grouped by pool key, pools in order of first appearance, and the saved size.
std::pair<std::vector<std::vector<Slot>>, nlohmann::ordered_json> allocation_from_dict(
    const nlohmann::ordered_json& allocation,
    const std::optional<std::string>& allocator_name = std::nullopt);

}  // namespace corvane
