#include "irs/allocation/heap_overlay.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "core/exceptions.hpp"

namespace corvane {

std::string PoolChoice::str() const {
    return fmt::format("({}, {}, {}, {})", pool_id, pool_offset, use_overlay ? "True" : "False",
                       id_offset);
}

// ---------------------------------------------------------------------------------------------
// Construction, pools and state

HeapOverlay::HeapOverlay(AllocLogger logger, std::optional<std::vector<HeapOverlayPool>> pools,
                         std::optional<HeapOverlayProfile> profile, bool overlay)
    : HeapAllocator(std::move(logger), "heap_overlay") {
    if (!pools) {
        PoolOptions opts;
        opts.overlay = overlay;
        pools = std::vector<HeapOverlayPool>{HeapOverlayPool(_logger, opts)};
    }
    if (pools->empty()) throw AssertionError("pools are not a list: type(list)");
    _profile = profile.value_or(HeapOverlayProfile::SIZE);
    init_pools(std::move(*pools));
}

HeapOverlay::HeapOverlay(ForkTag, AllocLogger logger, std::vector<HeapOverlayPool> pools,
                         HeapOverlayProfile profile)
    : HeapAllocator(std::move(logger), "heap_overlay") {
    if (pools.empty()) throw AssertionError("pools are not a list: type(list)");
    _profile = profile;
    init_pools(std::move(pools));
}

void HeapOverlay::init_pools(std::vector<HeapOverlayPool> pools) {
    // A fork's pools all have room: they are taken whole, not moved one by one.
    if (std::all_of(pools.begin(), pools.end(), [](const HeapOverlayPool& p) { return p.max_size > 0; })) {
        _pools = std::move(pools);
    } else {
        _pools.clear();
        _pools.reserve(pools.size());
        for (auto& p : pools)
            if (p.max_size > 0) _pools.push_back(std::move(p));
    }
    solution_id.reset();
    if (_pools.size() == 1) {
        if (debug_on()) debug("---[HeapOverlay] forcing profile to SIZE with single heap");
        _profile = HeapOverlayProfile::SIZE;
    }
}

std::int64_t HeapOverlay::size() const {
    std::int64_t s = 0;
    for (const auto& p : _pools) s += p.size();
    return s;
}

double HeapOverlay::fragmentation() const {
    std::vector<std::int64_t> sizes;
    for (const auto& p : _pools)
        for (const auto& f : p.free_slots()) sizes.push_back(f.size());
    return _fragmentation_index(sizes);
}

std::vector<double> HeapOverlay::matches() const {
    std::vector<double> out;
    for (const auto& p : _pools) {
        const auto m = p.matches();
        out.insert(out.end(), m.begin(), m.end());
    }
    return out;
}

std::size_t HeapOverlay::match_count() const {
    std::size_t n = 0;
    for (const auto& p : _pools) n += p.match_count();
    return n;
}

std::size_t HeapOverlay::perfect_match_count() const {
    std::size_t n = 0;
    for (const auto& p : _pools) n += p.perfect_match_count();
    return n;
}

std::int64_t HeapOverlay::num_used_slots() const {
    std::int64_t n = 0;
    for (const auto& p : _pools) n += static_cast<std::int64_t>(p.used_count());
    return n;
}

HeapOverlay& HeapOverlay::clear() {
    for (auto& p : _pools) p.clear();
    _stats = kDefaultStats;
    _depth = 0;
    return *this;
}

HeapOverlay HeapOverlay::fork() const {
    std::vector<HeapOverlayPool> forked;
    forked.reserve(_pools.size());
    for (const auto& p : _pools) forked.push_back(p.fork());
    HeapOverlay child(ForkTag{}, _logger, std::move(forked), _profile);
    child._stats = _stats;
    child._depth = _depth + 1;
    child.solution_id = solution_id;
    return child;
}

HeapOverlay HeapOverlay::fork_by_moving() {
    std::vector<HeapOverlayPool> forked;
    forked.reserve(_pools.size());
    for (auto& p : _pools) forked.push_back(p.fork_by_moving());
    _pools.clear();
    HeapOverlay child(ForkTag{}, _logger, std::move(forked), _profile);
    child._stats = _stats;
    child._depth = _depth + 1;
    child.solution_id = std::move(solution_id);
    return child;
}

std::vector<HeapOverlayPool::ArenaMark> HeapOverlay::arena_marks() const {
    std::vector<HeapOverlayPool::ArenaMark> marks;
    marks.reserve(_pools.size());
    for (const auto& p : _pools) marks.push_back(p.arena_mark());
    return marks;
}

HeapOverlay HeapOverlay::detached(const std::vector<HeapOverlayPool::ArenaMark>& marks,
                                  HeapOverlayPool::ArenaCopies& copies) const {
    if (marks.size() != _pools.size())
        throw AssertionError(fmt::format("{} arena marks for {} pools", marks.size(), _pools.size()));
    HeapOverlay out(*this);
    for (std::size_t q = 0; q < _pools.size(); ++q) out._pools[q] = _pools[q].detached(marks[q], copies);
    return out;
}

void HeapOverlay::add_pools(std::vector<HeapOverlayPool> pools, bool append) {
    if (append) {
        for (auto& p : pools) _pools.push_back(std::move(p));
    } else {
        _pools = std::move(pools);
    }
}

// ---------------------------------------------------------------------------------------------
// Choices, allocation and release

std::vector<PoolChoice> HeapOverlay::get_choices(const BufferAllocation& buf) const {
    std::vector<PoolChoice> out;
    ChoiceScratch scratch;
    get_choices(buf, out, scratch);
    return out;
}

void HeapOverlay::get_choices(const BufferAllocation& buf, std::vector<PoolChoice>& out,
                              ChoiceScratch& scratch) const {
    out.clear();
    // One pool: nothing to rank.
    if (_pools.size() == 1) {
        if (!_pools[0].is_buffer_mappable(buf, false)) return;
        _pools[0].get_choices(buf, scratch.pool_choices, scratch);
        for (const auto& c : scratch.pool_choices) out.push_back({0, c.offset, c.overlay, c.number});
        return;
    }
    auto& ranked = scratch.ranked_pools;
    ranked.clear();
    for (std::size_t i = 0; i < _pools.size(); ++i)
        if (_pools[i].is_buffer_mappable(buf, false))
            ranked.emplace_back(_pools[i].ranking_from_buffer(buf, _profile), i);
    // A stable insertion sort: a target has a few pools, and this runs for every candidate.
    for (std::size_t i = 1; i < ranked.size(); ++i)
        for (std::size_t j = i; j > 0 && ranked[j].first < ranked[j - 1].first; --j)
            std::swap(ranked[j], ranked[j - 1]);
    for (const auto& [key, i] : ranked) {
        _pools[i].get_choices(buf, scratch.pool_choices, scratch);
        for (const auto& c : scratch.pool_choices)
            out.push_back({static_cast<std::int64_t>(i), c.offset, c.overlay, c.number});
    }
}

HeapOverlay& HeapOverlay::allocate(const BufferAllocation& buf, const PoolChoice& offset) {
    return allocate(buf, offset, PoolNames{});
}

HeapOverlay& HeapOverlay::release(const BufferAllocation& buf) { return release(buf, PoolNames{}); }

HeapOverlay::PoolNames HeapOverlay::look_up_name(const std::string& name) const {
    PoolNames out;
    look_up_name(name, out);
    return out;
}

void HeapOverlay::look_up_name(const std::string& name, PoolNames& out) const {
    out.clear();
    out.reserve(_pools.size());
    for (const auto& p : _pools) out.push_back(p.look_up_name(name));
}

namespace {
const HeapOverlayPool::NameId* name_in(const HeapOverlay::PoolNames& names, std::size_t pool) {
    return pool < names.size() ? &names[pool] : nullptr;
}
}  // namespace

HeapOverlay& HeapOverlay::allocate(const BufferAllocation& buf, const PoolChoice& offset, const PoolNames& names) {
    for (std::size_t q = 0; q < _pools.size(); ++q)
        if (_pools[q].has_buffer(buf, name_in(names, q)))
            throw AssertionError(fmt::format("buffer {} has been already allocated.", buf.name));
    if (offset.pool_id < 0 || offset.pool_id >= static_cast<std::int64_t>(_pools.size()))
        throw AssertionError(
            fmt::format("Invalid offset of type PoolChoice provided: {}", offset.str()));
    // The pool refuses before anything changes, so a refused placement leaves no trace.
    const auto target = static_cast<std::size_t>(offset.pool_id);
    _pools[target].allocate(buf, {offset.pool_offset, offset.id_offset}, name_in(names, target));
    if (solution_id) *solution_id += ":" + std::to_string(offset.id_offset);
    _stats.size_allocated += buf.size;
    _stats.age += 1;
    _stats.min_size = std::max(_stats.min_size, _stats.size_allocated);
    _stats.max_alignment = std::max(_stats.max_alignment, buf.alignment);
    if (offset.use_overlay) _stats.used_overlays += 1;
    return *this;
}

HeapOverlay& HeapOverlay::release(const BufferAllocation& buf, const PoolNames& names) {
    int holders = 0;
    for (std::size_t q = 0; q < _pools.size(); ++q)
        if (_pools[q].has_buffer(buf, name_in(names, q))) ++holders;
    // Check first: a buffer held by no pool or by several is refused without any change.
    if (holders != 1)
        throw AssertionError(
            fmt::format("buffer {} not present or removed {} times", buf.name, holders));
    for (std::size_t q = 0; q < _pools.size(); ++q)
        if (_pools[q].has_buffer(buf, name_in(names, q))) {
            _pools[q].release(buf, name_in(names, q));
            _stats.size_allocated -= buf.size;
        }
    _stats.age += 1;
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Scoring and ranking

double HeapOverlay::get_score() const {
    if (_pools.size() < 2) return 1.0;
    return 2.0 - static_cast<double>(perfect_match_count()) /
                     static_cast<double>(std::max<std::size_t>(match_count(), 1));
}

bool HeapOverlay::better_than(const HeapOverlay* other) const {
    if (other == nullptr) return true;
    const double s = static_cast<double>(size());
    const double o = static_cast<double>(other->size());
    switch (_profile) {
        case HeapOverlayProfile::SIZE: return s < o;
        case HeapOverlayProfile::BALANCED:
            if (std::fabs(s - o) < 0.1 * s) return s * get_score() < o * other->get_score();
            return s < o;
        default: return s * get_score() < o * other->get_score();
    }
}

std::vector<double> HeapOverlay::get_rankings(Effort effort) const {
    return rankings_of(_profile, effort, static_cast<double>(size()),
                       static_cast<double>(age()), get_score(),
                       static_cast<double>(used_overlays()),
                       static_cast<double>(num_used_slots()));
}

std::vector<double> HeapOverlay::rankings_of(HeapOverlayProfile profile, Effort effort,
                                             double s, double a, double score, double ov,
                                             double used) {
    const RankKey k = rank_key(profile, effort, s, a, score, ov, used);
    return {k.v.begin(), k.v.begin() + static_cast<std::ptrdiff_t>(k.n)};
}

RankKey HeapOverlay::rank_key(HeapOverlayProfile profile, Effort effort, double s, double a,
                              double score, double ov, double used) {
    const double balanced = s * score;
    const auto key = [](auto... v) { return RankKey{{static_cast<double>(v)...}, sizeof...(v)}; };
    if (effort == Effort::MINIMUM) return key(-a, s, -ov, used);
    switch (profile) {
        case HeapOverlayProfile::SIZE:
            if (effort == Effort::LOW) return key(-a, s, score);
            if (effort == Effort::MEDIUM) return key(s / (a + 1.0), score, -a);
            return key(s, score, -a);
        case HeapOverlayProfile::BALANCED:
            if (effort == Effort::LOW) return key(score, -a, s);
            if (effort == Effort::MEDIUM) return key(score, s, balanced / (a + 1.0), -a);
            return key(score, s, balanced, -a);
        default:
            if (effort == Effort::LOW) return key(score, -a, s);
            if (effort == Effort::MEDIUM) return key(balanced, score, balanced / (a + 1.0), -a);
            return key(balanced, score, s, -a);
    }
}

// ---------------------------------------------------------------------------------------------
// Final allocations and pool merge

std::tuple<int, std::int64_t, std::int64_t> HeapOverlay::_is_mergeable(const PoolRecord& src,
                                                                       const PoolRecord& dst,
                                                                       bool permissive) {
    if (src.max_size <= 0) return {0, 0, 0};
    // A pool that takes no buffers (a read-only region, say) receives none through a merge.
    if (!dst.prop.match(std::nullopt).first) return {0, 0, 0};
    std::int64_t offset = align_ceil(dst.max_size, src.alignment);
    const std::int64_t offset_dst = align_ceil(src.max_size, dst.alignment);
    std::int64_t pad_size = offset - dst.max_size;
    const std::int64_t pad_size_dst = offset_dst - src.max_size;
    int direction = 1;
    if (pad_size_dst < pad_size) {
        direction = -1;
        offset = offset_dst;
        pad_size = pad_size_dst;
    }
    const std::int64_t src_size = src.max_size + pad_size;
    const std::int64_t dst_free = dst.free_size;
    const double src_score = src.prop.score();
    const double dst_score = dst.prop.score();
    ai_assert(src_size >= 0 && offset >= 0, "inconsistent pool records in merge");
    const bool score_ok = permissive ? src_score <= dst_score : src_score == dst_score;
    if (score_ok && src_size <= dst_free) return {direction, offset, pad_size};
    return {0, 0, 0};
}

std::pair<bool, std::int64_t> HeapOverlay::_try_merge(PoolRecord& candidate,
                                                      std::vector<PoolRecord*>& activations,
                                                      bool permissive) const {
    PoolRecord* dst = nullptr;
    int direction = 0;
    std::int64_t offset = 0, pad_size = 0;
    for (PoolRecord* d : activations) {
        std::tie(direction, offset, pad_size) = _is_mergeable(candidate, *d, permissive);
        if (direction != 0) {
            dst = d;
            break;
        }
    }
    if (dst == nullptr) return {false, 0};
    const std::int64_t padded_max = candidate.max_size + pad_size;
    const std::int64_t padded_min = candidate.min_size + pad_size;
    dst->max_size += padded_max;
    dst->min_size += padded_min;
    dst->free_size -= padded_max;
    dst->alignment = std::max(candidate.alignment, dst->alignment);
    if (direction > 0) {
        debug(fmt::format("---[try_merge] Append slots adding related offset {} (queue at end)",
                          offset));
        for (auto& s : candidate.slots) dst->slots.push_back(s.shift(offset));
    } else {
        debug(fmt::format(
            "---[try_merge] Append slots adding related offset {} (queue at begin)", offset));
        std::vector<Slot> merged = candidate.slots;
        for (auto& s : dst->slots) merged.push_back(s.shift(offset));
        dst->slots = std::move(merged);
    }
    return {true, pad_size};
}

std::tuple<std::vector<PoolRecord>, std::vector<PoolRecord>, std::int64_t>
HeapOverlay::_get_activations(std::vector<PoolRecord> activations, bool merge) const {
    std::vector<PoolRecord> res, removed;
    std::int64_t padded_size = 0;
    std::vector<PoolRecord> working = std::move(activations);
    while (!working.empty()) {
        std::stable_sort(working.begin(), working.end(),
                         [](const PoolRecord& a, const PoolRecord& b) {
                             const double sa = a.prop.score(), sb = b.prop.score();
                             if (sa != sb) return sa < sb;
                             return -a.order < -b.order;
                         });
        PoolRecord candidate = std::move(working.front());
        working.erase(working.begin());
        bool is_merged = false;
        std::int64_t pad_size = 0;
        if (merge) {
            std::vector<PoolRecord*> rest;
            for (auto& w : working) rest.push_back(&w);
            std::tie(is_merged, pad_size) = _try_merge(candidate, rest, true);
        }
        if (is_merged || candidate.max_size <= 0) {
            padded_size += pad_size;
            removed.push_back(std::move(candidate));
        } else {
            res.push_back(std::move(candidate));
        }
    }
    const auto by_order = [](const PoolRecord& a, const PoolRecord& b) {
        return a.order < b.order;
    };
    std::stable_sort(removed.begin(), removed.end(), by_order);
    std::stable_sort(res.begin(), res.end(), by_order);
    for (std::size_t i = 0; i < res.size(); ++i) res[i].pool_id = static_cast<std::int64_t>(i);
    return {std::move(res), std::move(removed), padded_size};
}

std::vector<PoolRecord> HeapOverlay::get_allocations() const {
    std::vector<PoolRecord> records;
    for (const auto& p : _pools)
        for (auto& r : p.get_allocations(std::nullopt, true)) records.push_back(std::move(r));
    auto [res, unused_pools, padded_size] = _get_activations(std::move(records), true);
    if (padded_size > 0) debug(fmt::format("---Allocations padded size: {}", padded_size));
    if (debug_on()) {
        std::vector<std::string> texts;
        for (const auto& r : res) texts.push_back(r.str());
        debug(fmt::format("---Allocations: [{}]", fmt::join(texts, ", ")));
        if (!unused_pools.empty() && !res.empty()) {
            std::vector<std::string> names;
            for (const auto& r : unused_pools) names.push_back("'" + r.name + "'");
            debug(fmt::format("---There are unused pools[{}] = [{}]", names.size(),
                              fmt::join(names, ", ")));
        }
    }
    std::vector<std::string> slot_names;
    for (const auto& r : res)
        for (const auto& s : r.slots) slot_names.push_back(s.name);
    if (!slot_names.empty()) {
        std::unordered_set<std::string> distinct(slot_names.begin(), slot_names.end());
        if (distinct.size() != slot_names.size()) {
            std::vector<std::string> quoted;
            for (const auto& n : slot_names) quoted.push_back("'" + n + "'");
            throw AssertionError(
                fmt::format("Duplicates names has been found in allocations slots [{}]",
                            fmt::join(quoted, ", ")));
        }
    }
    return std::move(res);
}

std::int64_t HeapOverlay::allocated_size() const {
    std::vector<PoolRecord> records;
    for (const auto& p : _pools)
        for (auto& r : p.get_allocations(std::nullopt, true, false)) records.push_back(std::move(r));
    const auto [res, unused_pools, padded_size] = _get_activations(std::move(records), true);
    std::int64_t size = 0;
    for (const auto& r : res) size += r.max_size;
    return size;
}

void HeapOverlay::finalize(const Schedule& schedule) {
    for (auto& p : _pools) p.finalize(schedule);
}

// ---------------------------------------------------------------------------------------------
// Saved schedules and allocations

Schedule schedule_from_dict(const nlohmann::ordered_json& schedule) {
    Schedule out;
    if (!schedule.is_object() || !schedule.contains("schedule")) return out;
    const auto& entries = schedule["schedule"];
    if (entries.is_null()) return out;
    if (!entries.is_array())
        throw TypeError(fmt::format("the saved schedule is not a list: {}", entries.dump()));
    for (const auto& e : entries)
        if (!e.is_array()) return {};
    for (const auto& e : entries) {
        if (e.empty()) throw IndexError("empty entry in the saved schedule");
        nlohmann::ordered_json rest = nlohmann::ordered_json::array();
        for (std::size_t i = 1; i < e.size(); ++i) rest.push_back(e[i]);
        const auto& flag = e[0];
        bool truth = false;
        if (flag.is_boolean()) truth = flag.get<bool>();
        else if (flag.is_number()) truth = flag.get<double>() != 0.0;
        else if (flag.is_string()) truth = !flag.get<std::string>().empty();
        else if (flag.is_array() || flag.is_object()) truth = !flag.empty();
        out.emplace_back(BufferAllocation::from_list(rest), truth);
    }
    return out;
}

nlohmann::ordered_json _get_dict_nested_item(const nlohmann::ordered_json& data,
                                             const std::string& item,
                                             const std::optional<std::string>& name,
                                             const nlohmann::ordered_json& default_value) {
    if (!data.is_object()) return default_value;
    nlohmann::ordered_json nested = default_value;
    if (name && data.contains(*name)) {
        const auto& sub = data[*name];
        if (!sub.is_object())
            throw TypeError(fmt::format("the entry '{}' of the saved allocation is not a "
                                        "dictionary",
                                        *name));
        if (sub.contains(item)) nested = sub[item];
    }
    if (data.contains(item)) return data[item];
    return nested;
}

std::pair<std::vector<std::vector<Slot>>, nlohmann::ordered_json> allocation_from_dict(
    const nlohmann::ordered_json& allocation, const std::optional<std::string>& allocator_name) {
    auto entries = _get_dict_nested_item(allocation, "allocation", allocator_name, nullptr);
    if (entries.is_null()) entries = nlohmann::ordered_json::array();
    if (!entries.is_array())
        throw TypeError(fmt::format("the saved allocation is not a list: {}", entries.dump()));
    for (const auto& e : entries)
        if (!e.is_array()) {
            entries = nlohmann::ordered_json::array();
            break;
        }
    const auto size = _get_dict_nested_item(allocation, "size", allocator_name, 0);
    // Pools come back in the order their keys first appear, so the result is reproducible.
    std::vector<nlohmann::ordered_json> keys;
    std::vector<std::vector<Slot>> lists;
    for (const auto& e : entries) {
        if (e.empty()) throw IndexError("empty entry in the saved allocation");
        if (e[0].is_array() || e[0].is_object())
            throw TypeError(fmt::format("invalid pool key {}", e[0].dump()));
        std::size_t k = 0;
        while (k < keys.size() && keys[k] != e[0]) ++k;
        if (k == keys.size()) {
            keys.push_back(e[0]);
            lists.emplace_back();
        }
        nlohmann::ordered_json rest = nlohmann::ordered_json::array();
        for (std::size_t i = 1; i < e.size(); ++i) rest.push_back(e[i]);
        lists[k].push_back(Slot::from_list(rest));
    }
    return {std::move(lists), size};
}

}  // namespace corvane
