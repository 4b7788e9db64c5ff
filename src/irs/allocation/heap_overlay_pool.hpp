// One contiguous memory pool with its placement rules. Offsets are signed: the pool grows
// below its lowest buffer as well as above its highest; the final record moves them to 0.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/allocation/heap_allocator.hpp"
#include "irs/allocation/memory_assets.hpp"
#include "irs/allocation/slot.hpp"
#include "core/ai_enum.hpp"

namespace corvane {

// A candidate offset of a buffer in a pool, and whether it lays the buffer over another one.
struct RawChoice {
    std::int64_t offset = 0;
    bool overlay = false;
    bool operator==(const RawChoice&) const = default;
};

// A distinct, constraint-checked candidate with its number among the pool's candidates.
struct PlacementChoice {
    std::int64_t offset = 0;
    bool overlay = false;
    std::int64_t number = 0;
    bool operator==(const PlacementChoice&) const = default;
};

// Storage a search reuses for the choices it asks at every step, so that asking allocates
// nothing once the vectors have grown.
struct ChoiceScratch {
    std::vector<std::pair<std::int64_t, std::int64_t>> live;  // live [bottom, top), sorted
    std::vector<MatchInterval> frees;
    std::vector<RawChoice> raw;
    std::vector<RawChoice> distinct;
    std::vector<PlacementChoice> pool_choices;
    std::vector<std::pair<std::array<double, 3>, std::size_t>> ranked_pools;  // key, pool
};

// Final placement of one pool.
struct PoolRecord {
    std::string name;
    std::int64_t pool_id = 0;
    std::string base_address;
    std::vector<Slot> slots;
    std::int64_t max_size = 0;
    std::int64_t min_size = 0;
    std::int64_t free_size = 0;
    std::int64_t order = 0;
    std::int64_t alignment = 1;
    MemPoolProperty prop;

    nlohmann::ordered_json to_json() const;
    std::string str() const;
};

// Construction options of a pool; absent ones take their defaults.
struct PoolOptions {
    std::optional<std::string> name;           // DEFAULT_MEM_POOL_NAME
    std::optional<std::int64_t> max_size;      // negative or absent: AI_MAX_INT
    std::optional<std::int64_t> alignment;     // 1
    std::optional<bool> overlay;               // true
    std::optional<std::variant<std::string, std::int64_t>> base_address;  // "NULL"
    std::optional<MemPoolProperty> prop;       // MemPoolProperty::default_()
    std::optional<std::int64_t> order;         // 0
    std::string str() const;
};

// A growing array whose copies share their unchanged blocks: a copy costs one pointer a block,
// and a write into a block another copy holds copies that block only. The beam search forks
// its pools at every step, so a pool's per-name and per-slot tables must not be copied whole.
template <typename T, std::size_t B = 64>
class SharedBlocks {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() {
        blocks_.clear();
        size_ = 0;
    }
    T operator[](std::size_t i) const { return (*blocks_[i / B])[i % B]; }
    void set(std::size_t i, T v) { own(i / B)[i % B] = v; }
    void push_back(T v) {
        if (size_ % B == 0) blocks_.push_back(std::make_shared<Block>());
        own(size_ / B)[size_ % B] = v;
        ++size_;
    }
    // Grows to n entries, the new ones `fill`.
    void grow(std::size_t n, T fill) {
        while (size_ < n) push_back(fill);
    }
    void reserve(std::size_t) {}
    // Gives this array blocks of its own, so that no other copy's blocks are read or counted.
    void unshare() {
        for (auto& b : blocks_) b = std::make_shared<Block>(*b);
    }

    class const_iterator {
    public:
        const_iterator(const SharedBlocks* a, std::size_t i) : a_(a), i_(i) {}
        T operator*() const { return (*a_)[i_]; }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

    private:
        const SharedBlocks* a_;
        std::size_t i_;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

private:
    using Block = std::array<T, B>;
    Block& own(std::size_t b) {
        if (blocks_[b].use_count() > 1) blocks_[b] = std::make_shared<Block>(*blocks_[b]);
        return *blocks_[b];
    }
    std::vector<std::shared_ptr<Block>> blocks_;
    std::size_t size_ = 0;
};

class HeapOverlayPool : public HeapAllocator {
public:
    explicit HeapOverlayPool(AllocLogger logger = {}, const PoolOptions& options = {});

    // -- state and views
    const MemPoolProperty& prop() const { return _prop; }
    std::int64_t size() const override { return _top - (_bottom < 0 ? _bottom : 0); }
    std::int64_t alignment() const { return _alignment; }
    bool overlay() const { return _overlay; }
    const std::string& base_address() const { return _base_address; }
    std::int64_t top() const { return _top; }
    std::int64_t bottom() const { return _bottom; }
    // Match values of every buffer placed since the last clear, released ones included.
    std::vector<double> matches() const;
    // How many values matches() holds, and how many of them are a perfect match: kept as the
    // buffers are placed, since the search scores every candidate by them.
    std::size_t match_count() const { return _slots.size(); }
    std::size_t perfect_match_count() const { return _perfect_matches; }
    // True when `other` is absent or strictly larger.
    bool better_than(const HeapOverlayPool* other) const;
    HeapOverlayPool& clear();
    HeapOverlayPool fork() const;
    // What fork() gives, made by moving this pool's state (left empty) instead of copying it.
    HeapOverlayPool fork_by_moving();
    bool has_buffer(const BufferAllocation& buf) const;

    // A buffer name looked up once in a pool's arena, for the pools that share the arena (its
    // forks, e.g. a search's candidates at one step): they then find the name without hashing
    // it. A pool of another arena, or an arena that learnt names since, looks it up as before.
    struct NameId {
        std::shared_ptr<const void> arena;
        std::int32_t id = -1;         // -1: unknown to the arena when looked up
        std::size_t names_known = 0;  // how many names the arena knew then
        std::size_t hash = 0;         // std::hash of the name, for the arena to learn it without hashing
    };
    NameId look_up_name(const std::string& name) const;

    // How far the pool's arena (shared with its forks) had grown: a state saved then reads no
    // record or name past it.
    struct ArenaMark {
        std::size_t records = 0;
        std::size_t names = 0;
    };
    ArenaMark arena_mark() const;
    // The arenas `detached` copied, by the arena each copies: pools that shared one arena share
    // its copy.
    class ArenaCopies {
        friend class HeapOverlayPool;
        std::vector<std::pair<const void*, std::shared_ptr<void>>> made_;
    };
    // This pool as it was at `mark` (this pool's state, saved then), sharing nothing with it: an
    // arena of the records and names it had then, and blocks of its own. Searches on several
    // threads resume from one saved state this way, each writing only its own copies.
    HeapOverlayPool detached(const ArenaMark& mark, ArenaCopies& copies) const;
    // Whether this pool offers every buffer to come the choices `other` offers: the same room,
    // extent and live buffers (names and places, in placement order), and the same places of the
    // released buffers `read` that overlay rules to come refer to.
    bool offers_alike(const HeapOverlayPool& other, const std::vector<std::string>& read) const;
    bool has_buffer(const BufferAllocation& buf, const NameId* name) const;
    // Whether the pool's memory property admits the buffer (and the pool has room at all).
    bool is_buffer_mappable(const BufferAllocation& buf, bool permissive = false) const;
    template <typename Condition>
    auto is_buffer_mappable(const BufferAllocation& buf, bool permissive,
                            Condition condition) const {
        using R = decltype(condition(MemPoolProperty::Match{}));
        if (max_size <= 0) return R{};
        return condition(_prop.match(buf.prop, permissive));
    }
    std::vector<HeapOverlayPool*> get_pools() { return {this}; }
    std::string str() const;

    // -- allocation, release, slot views
    HeapOverlayPool& allocate(const BufferAllocation& buf, std::pair<std::int64_t, std::int64_t> offset);
    HeapOverlayPool& release(const BufferAllocation& buf);
    // The same, `name` (or nullptr) looked up by look_up_name for buf.name.
    HeapOverlayPool& allocate(const BufferAllocation& buf, std::pair<std::int64_t, std::int64_t> offset,
                              const NameId* name);
    HeapOverlayPool& release(const BufferAllocation& buf, const NameId* name);
    std::vector<MatchInterval> _allocated_slots() const;
    std::vector<std::pair<std::string, MatchInterval>> allocated_slots() const;
    // Holes between live buffers inside [_bottom, _top), ascending. Live buffers that overlap
    // or nest are merged first, so a hole never lies inside a live buffer.
    std::vector<MatchInterval> free_slots() const;
    std::vector<MatchInterval> used_slots() const;
    double fragmentation() const;
    std::optional<std::int64_t> _align_offset(std::int64_t offset, std::int64_t alignment,
                                              std::int64_t limit, const std::string& msg) const;
    bool _is_allocable(std::int64_t requested_size) const { return requested_size <= max_size; }
    // The interval placed for `name` since the last clear (live or released), if any.
    const MatchInterval* slot_of(const std::string& name) const;
    // Names of the live buffers, in placement order.
    std::vector<std::string> used_names() const;
    std::size_t used_count() const { return _used.size(); }
    // Calls f(name, interval) for every live buffer, in placement order.
    template <typename F>
    void for_each_live(F&& f) const {
        for (auto e : _used) f(_arena->names[_arena->entry_name[e]], _arena->intervals[e]);
    }
    // Calls f(std::hash of the name, interval) for every live buffer, in placement order.
    template <typename F>
    void for_each_live_hashed(F&& f) const {
        for (auto e : _used) f(_arena->name_hashes[_arena->entry_name[e]], _arena->intervals[e]);
    }

    // -- placement choices
    std::optional<std::int64_t> _get_overlay_offset_down(
        const BufferAllocation& buf, const OverlayInfo& overlay,
        const std::vector<MatchInterval>& free_slots) const;
    std::optional<std::int64_t> _get_overlay_offset_up(
        const BufferAllocation& buf, const OverlayInfo& overlay,
        const std::vector<MatchInterval>& free_slots) const;
    std::vector<RawChoice> _get_choices(const BufferAllocation& buf) const;
    std::vector<std::int64_t> _get_simple_heap_choices(const BufferAllocation& buf) const;
    std::vector<RawChoice> _filter_choices(const std::vector<RawChoice>& choices,
                                           const BufferAllocation& buf) const;
    std::vector<PlacementChoice> get_choices(const BufferAllocation& buf) const;
    // get_choices into `out`, its working vectors kept in `scratch` (out may not be one of them).
    void get_choices(const BufferAllocation& buf, std::vector<PlacementChoice>& out,
                     ChoiceScratch& scratch) const;

    // -- ranking keys
    std::vector<double> get_rankings_from_buffer(const BufferAllocation& buf,
                                                 std::optional<HeapOverlayProfile> profile) const;
    // The same key held in place.
    std::array<double, 3> ranking_from_buffer(const BufferAllocation& buf,
                                              std::optional<HeapOverlayProfile> profile) const;
    std::vector<double> get_rankings(Effort effort) const;

    // -- final placement
    // Without `with_slots` the record holds the figures alone (no slot named, none checked).
    std::vector<PoolRecord> get_allocations(std::optional<std::int64_t> pool_id = std::nullopt,
                                            bool include_empty = false, bool with_slots = true) const;
    void finalize(const Schedule& schedule) override;

    std::int64_t max_size = AI_MAX_INT;
    std::int64_t order = 0;

private:
    // Records and names live in an arena that a pool shares with its forks: a fork copies
    // only index vectors, and a record written through one pool (its epochs) shows in every
    // pool that holds it. Records are only ever appended.
    struct Arena {
        std::deque<MatchInterval> intervals;            // entry -> record (stable addresses)
        std::vector<std::int32_t> entry_name;           // entry -> name id
        // A name as a view into `names` (whose strings never move) with its hash: the map
        // neither copies the name nor hashes it again.
        struct NameKey {
            std::string_view text;
            std::size_t hash;
        };
        struct NameKeyHash {
            std::size_t operator()(const NameKey& k) const { return k.hash; }
        };
        struct NameKeyEqual {
            bool operator()(const NameKey& a, const NameKey& b) const { return a.text == b.text; }
        };
        Arena() = default;
        Arena(const Arena&) = delete;  // the keys view this arena's own names
        Arena& operator=(const Arena&) = delete;
        std::deque<std::string> names;                  // name id -> name
        std::vector<std::size_t> name_hashes;           // name id -> std::hash of the name
        std::unordered_map<NameKey, std::int32_t, NameKeyHash, NameKeyEqual> name_ids;
        std::int32_t find(std::string_view name, std::size_t hash) const {
            const auto it = name_ids.find(NameKey{name, hash});
            return it == name_ids.end() ? -1 : it->second;
        }
    };
    std::int32_t entry_of(const std::string& name, const NameId* hint = nullptr) const;
    // The arena's id of `name`, -1 when unknown.
    std::int32_t name_id_of(const std::string& name, const NameId* hint) const;
    const MatchInterval& record(std::int32_t e) const { return _arena->intervals[e]; }
    const std::string& name_of(std::int32_t e) const { return _arena->names[_arena->entry_name[e]]; }
    // True when [bottom, top) meets a live buffer that `buf` has no overlay permission on.
    // `overlaid` is the buffer the candidate is computed over.
    bool meets_foreign_live(const BufferAllocation& buf, const std::string& overlaid,
                            std::int64_t bottom, std::int64_t top) const;
    // Whether growing the pool to cover [bottom, top) stays within max_size.
    bool fits_extent(std::int64_t bottom, std::int64_t top) const;
    // The overlay offset of `buf` over the buffer `overlay` depends on, below it or above it.
    std::optional<std::int64_t> _get_overlay_offset(const BufferAllocation& buf, const OverlayInfo& overlay,
                                                    const std::vector<MatchInterval>& free_slots, bool up) const;
    // free_slots into `out`; `live` holds the sorted live intervals.
    void free_slots_into(std::vector<MatchInterval>& out,
                         std::vector<std::pair<std::int64_t, std::int64_t>>& live) const;
    void _get_choices_into(const BufferAllocation& buf, std::vector<RawChoice>& out,
                           ChoiceScratch& scratch) const;

    std::int64_t _alignment = 1;
    bool _overlay = true;
    std::string _base_address = "NULL";
    std::shared_ptr<Arena> _arena = std::make_shared<Arena>();
    SharedBlocks<std::int32_t> _slots;    // entries placed since the last clear, in order
    SharedBlocks<std::int32_t> _by_name;  // name id -> entry, -1 when not placed here
    std::vector<std::int32_t> _used;     // live entries, in placement order
    std::size_t _perfect_matches = 0;    // entries of _slots placed with a perfect match
    std::int64_t _top = 0;
    std::int64_t _bottom = 0;
    MemPoolProperty _prop;
};

}  // namespace corvane
