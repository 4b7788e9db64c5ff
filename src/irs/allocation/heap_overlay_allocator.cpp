#include "irs/allocation/heap_overlay_allocator.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "irs/base/exceptions.hpp"

namespace corvane {

namespace {

// One buffer of a schedule with its lifetime [start, end) in schedule positions.
struct Life {
    const BufferAllocation* buf = nullptr;
    std::size_t start = 0;
    std::size_t end = 0;  // release position, or the schedule length when never released
};

struct Lives {
    std::vector<Life> lives;                                  // in allocation order
    std::unordered_map<std::string, std::size_t> by_name;     // index into lives
};

Lives analyse(const Schedule& schedule) {
    Lives out;
    std::unordered_set<std::string> released;
    for (std::size_t i = 0; i < schedule.size(); ++i) {
        const auto& [buf, allocated] = schedule[i];
        const auto it = out.by_name.find(buf.name);
        if (allocated) {
            if (it != out.by_name.end())
                throw ValueError(fmt::format(
                    "buffer {} is allocated twice in the schedule (steps {} and {})", buf.name,
                    out.lives[it->second].start, i));
            if (buf.size < 0)
                throw ValueError(fmt::format("buffer {} has a negative size {}", buf.name,
                                             buf.size));
            if (buf.alignment <= 0 || (buf.alignment & (buf.alignment - 1)) != 0)
                throw ValueError(fmt::format("buffer {} has alignment {}, not a power of two",
                                             buf.name, buf.alignment));
            out.by_name.emplace(buf.name, out.lives.size());
            out.lives.push_back(Life{&buf, i, schedule.size()});
        } else {
            if (it == out.by_name.end())
                throw ValueError(fmt::format(
                    "buffer {} is released at step {} before it is allocated", buf.name, i));
            if (!released.insert(buf.name).second)
                throw ValueError(fmt::format("buffer {} is released twice in the schedule",
                                             buf.name));
            out.lives[it->second].end = i;
        }
    }
    return out;
}

std::int64_t aligned_size(const BufferAllocation& b) { return align_ceil(b.size, b.alignment); }

// Deterministic pseudo-random numbers (same sequence on every platform).
struct XorShift {
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

// ------------------------------------------------------------------------------------------
// Offline planner: every lifetime is known; buffers are packed one by one in a given order,
// each at the lowest (first fit) or tightest (best fit) offset free of the buffers already
// packed whose lives meet its own.
class OfflinePlanner {
public:
    explicit OfflinePlanner(const Lives& lives) : lives_(lives.lives) {
        const std::size_t n = lives_.size();
        conflicts_.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j)
                if (lives_[i].start < lives_[j].end && lives_[j].start < lives_[i].end) {
                    conflicts_[i].push_back(j);
                    conflicts_[j].push_back(i);
                }
        offsets_.assign(n, -1);
    }

    std::size_t size() const { return lives_.size(); }

    // Packs in `order`; returns the peak, fills `offsets`.
    std::int64_t place(const std::vector<std::size_t>& order, bool best_fit,
                       std::vector<std::int64_t>& offsets) {
        std::fill(offsets_.begin(), offsets_.end(), -1);
        std::int64_t peak = 0;
        std::vector<std::pair<std::int64_t, std::int64_t>> busy;
        for (std::size_t i : order) {
            const auto& b = *lives_[i].buf;
            busy.clear();
            for (std::size_t j : conflicts_[i])
                if (offsets_[j] >= 0 && lives_[j].buf->size > 0)
                    busy.emplace_back(offsets_[j], offsets_[j] + lives_[j].buf->size);
            std::sort(busy.begin(), busy.end());
            std::int64_t chosen = -1;
            std::int64_t chosen_gap = 0;
            std::int64_t cursor = 0;
            for (const auto& [lo, hi] : busy) {
                const std::int64_t cand = align_ceil(cursor, b.alignment);
                if (cand + b.size <= lo) {
                    const std::int64_t gap = lo - cursor;
                    if (!best_fit) {
                        chosen = cand;
                        break;
                    }
                    if (chosen < 0 || gap < chosen_gap) {
                        chosen = cand;
                        chosen_gap = gap;
                    }
                }
                cursor = std::max(cursor, hi);
            }
            if (chosen < 0) chosen = align_ceil(cursor, b.alignment);
            offsets_[i] = chosen;
            peak = std::max(peak, chosen + b.size);
        }
        offsets = offsets_;
        return peak;
    }

    const std::vector<Life>& lives() const { return lives_; }

private:
    const std::vector<Life>& lives_;
    std::vector<std::vector<std::size_t>> conflicts_;
    std::vector<std::int64_t> offsets_;
};

std::size_t offline_budget(Effort effort) {
    switch (effort) {
        case Effort::MINIMUM: return 0;
        case Effort::LOW: return 100;
        case Effort::MEDIUM: return 400;
        case Effort::HIGH: return 4000;
        case Effort::FULLSEARCH: return 40000;
        default: return 1200;
    }
}

// Best packing found: offsets per life, and its peak.
std::pair<std::vector<std::int64_t>, std::int64_t> plan_offline(const Lives& lives,
                                                                 const Schedule& schedule,
                                                                 Effort effort,
                                                                 std::int64_t lower_bound) {
    OfflinePlanner planner(lives);
    const std::size_t n = planner.size();
    if (n == 0) return {{}, 0};
    // Bytes live at each step, to find the buffers that sit in the crowded part of the run.
    std::vector<std::int64_t> load(schedule.size() + 1, 0);
    for (const auto& l : lives.lives) {
        const auto s = aligned_size(*l.buf);
        for (std::size_t t = l.start; t < l.end; ++t) load[t] += s;
    }
    std::vector<std::int64_t> crowd(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t t = lives.lives[i].start; t < lives.lives[i].end; ++t)
            crowd[i] = std::max(crowd[i], load[t]);

    const auto& L = lives.lives;
    std::vector<std::size_t> base(n);
    std::iota(base.begin(), base.end(), 0);
    using Cmp = std::function<bool(std::size_t, std::size_t)>;
    const std::vector<Cmp> orders = {
        [&](std::size_t a, std::size_t b) {  // largest first
            if (L[a].buf->size != L[b].buf->size) return L[a].buf->size > L[b].buf->size;
            return L[a].start < L[b].start;
        },
        [&](std::size_t a, std::size_t b) {  // crowded lives first, then largest
            if (crowd[a] != crowd[b]) return crowd[a] > crowd[b];
            if (L[a].buf->size != L[b].buf->size) return L[a].buf->size > L[b].buf->size;
            return L[a].start < L[b].start;
        },
        [&](std::size_t a, std::size_t b) {  // longest lives first
            const auto da = L[a].end - L[a].start, db = L[b].end - L[b].start;
            if (da != db) return da > db;
            if (L[a].buf->size != L[b].buf->size) return L[a].buf->size > L[b].buf->size;
            return L[a].start < L[b].start;
        },
        [&](std::size_t a, std::size_t b) {  // largest area first
            const auto aa = L[a].buf->size * static_cast<std::int64_t>(L[a].end - L[a].start);
            const auto ab = L[b].buf->size * static_cast<std::int64_t>(L[b].end - L[b].start);
            if (aa != ab) return aa > ab;
            return L[a].start < L[b].start;
        },
        [&](std::size_t a, std::size_t b) { return L[a].start < L[b].start; },  // run order
    };
    std::vector<std::int64_t> offsets, best_offsets;
    std::vector<std::size_t> best_order;
    std::int64_t best = -1;
    bool best_fit_mode = false;
    for (const auto& cmp : orders) {
        std::vector<std::size_t> order = base;
        std::stable_sort(order.begin(), order.end(), cmp);
        for (bool bf : {false, true}) {
            const auto peak = planner.place(order, bf, offsets);
            if (best < 0 || peak < best) {
                best = peak;
                best_offsets = offsets;
                best_order = order;
                best_fit_mode = bf;
            }
            if (best <= lower_bound) return {best_offsets, best};
        }
    }
    // Perturb the best order: move one buffer elsewhere in the order or swap two; keep moves
    // that do not make the peak worse.
    XorShift rng;
    std::vector<std::size_t> order = best_order;
    std::vector<std::int64_t> cur_offsets = best_offsets;
    std::int64_t current = best;
    const std::size_t budget = offline_budget(effort);
    for (std::size_t it = 0; it < budget && best > lower_bound; ++it) {
        std::vector<std::size_t> trial = order;
        const std::size_t kind = rng.below(3);
        if (kind == 0) {
            const std::size_t i = rng.below(n), j = rng.below(n);
            std::swap(trial[i], trial[j]);
        } else if (kind == 1) {
            const std::size_t i = rng.below(n), j = rng.below(n);
            const std::size_t v = trial[i];
            trial.erase(trial.begin() + static_cast<std::ptrdiff_t>(i));
            trial.insert(trial.begin() + static_cast<std::ptrdiff_t>(j), v);
        } else {
            // Pull a buffer that reaches the peak toward the front.
            std::vector<std::size_t> at_peak;
            for (std::size_t k = 0; k < n; ++k)
                if (cur_offsets[trial[k]] + L[trial[k]].buf->size == current)
                    at_peak.push_back(k);
            if (at_peak.empty()) continue;
            const std::size_t k = at_peak[rng.below(at_peak.size())];
            const std::size_t j = rng.below(k + 1);
            const std::size_t v = trial[k];
            trial.erase(trial.begin() + static_cast<std::ptrdiff_t>(k));
            trial.insert(trial.begin() + static_cast<std::ptrdiff_t>(j), v);
        }
        const bool bf = (rng.below(4) == 0) ? !best_fit_mode : best_fit_mode;
        const auto peak = planner.place(trial, bf, offsets);
        if (peak <= current) {
            current = peak;
            cur_offsets = offsets;
            order = std::move(trial);
            best_fit_mode = bf;
            if (peak < best) {
                best = peak;
                best_offsets = offsets;
            }
        }
    }
    return {best_offsets, best};
}

// Replays offline offsets into a heap overlay; nothing when a constraint or a pool refuses.
std::optional<HeapOverlay> replay_offline(const AllocationStart& start, const Schedule& schedule,
                                          const Lives& lives,
                                          const std::vector<std::int64_t>& offsets,
                                          const AllocLogger& logger) {
    HeapOverlay heap(logger, start.pools, start.profile);
    if (heap.get_pools().size() != 1) return std::nullopt;
    auto& pool = heap.get_pools()[0];
    for (const auto& [buf, allocated] : schedule) {
        if (!allocated) {
            heap.release(buf);
            continue;
        }
        const std::int64_t off = offsets[lives.by_name.at(buf.name)];
        if (!pool.is_buffer_mappable(buf, false)) return std::nullopt;
        const Slot candidate(buf.name, off, off + buf.size, 0.0, std::nullopt);
        for (const auto& k : buf.constraints)
            if (!k.fnc || !k.fnc(candidate, k.fnc_args, pool)) return std::nullopt;
        if (std::max(pool.top(), off + buf.size) > pool.max_size) return std::nullopt;
        heap.allocate(buf, PoolChoice{0, off, false, 0});
    }
    return heap;
}

// Hash of the live placement of a heap overlay (order-independent).
std::uint64_t live_hash(const HeapOverlay& heap) {
    std::uint64_t h = 0;
    const auto& pools = heap.get_pools();
    for (std::size_t p = 0; p < pools.size(); ++p) {
        for (const auto& n : pools[p].used_names()) {
            const auto* iv = pools[p].slot_of(n);
            h += std::hash<std::string>{}(n) * 0x9E3779B97F4A7C15ull ^
                 (static_cast<std::uint64_t>(iv->bottom) * 0xC2B2AE3D27D4EB4Full + p);
        }
        h ^= (static_cast<std::uint64_t>(pools[p].top()) * 0x165667B19E3779F9ull) +
             (static_cast<std::uint64_t>(pools[p].bottom()) << 1) + p;
    }
    return h;
}

}  // namespace

std::size_t beam_width(Effort effort) {
    switch (effort) {
        case Effort::MINIMUM: return 1;
        case Effort::LOW: return 2;
        case Effort::MEDIUM: return 4;
        case Effort::HIGH: return 16;
        case Effort::FULLSEARCH: return 64;
        default: return 8;
    }
}

std::int64_t schedule_lower_bound(const Schedule& schedule) {
    std::int64_t live = 0, peak = 0;
    std::unordered_map<std::string, std::int64_t> sizes;
    for (const auto& [buf, allocated] : schedule) {
        if (allocated) {
            const auto s = aligned_size(buf);
            sizes[buf.name] = s;
            live += s;
            peak = std::max(peak, live);
        } else {
            const auto it = sizes.find(buf.name);
            if (it != sizes.end()) {
                live -= it->second;
                sizes.erase(it);
            }
        }
    }
    return peak;
}

// ---------------------------------------------------------------------------------------------

HeapOverlayAllocator::HeapOverlayAllocator(const Context* context, bool overlay,
                                           AllocLogger logger)
    : context_(context), overlay_(overlay), logger_(std::move(logger)) {
    if (context_ != nullptr) {
        const auto e = context_->get_option("memory.allocator_effort", nullptr);
        if (e.is_string()) effort = effort_from_string(e.get<std::string>());
        const auto p = context_->get_option("memory.allocator_profile", nullptr);
        if (p.is_string()) profile = profile_from_string(p.get<std::string>());
    }
}

AllocationStart HeapOverlayAllocator::allocation_init(const OptionValue& allocate_activations) const {
    PoolOptions opts;
    opts.overlay = overlay_;
    return allocation_init(allocate_activations, {HeapOverlayPool(logger_, opts)});
}

AllocationStart HeapOverlayAllocator::allocation_init(const OptionValue& allocate_activations,
                                                      std::vector<HeapOverlayPool> pools) const {
    AllocationStart start;
    start.pools = std::move(pools);
    for (auto& p : start.pools) p.clear();
    start.profile = profile.value_or(HeapOverlayProfile::SIZE);
    start.effort = effort;
    start.overlay = overlay_;
    start.allocate_activations = allocate_activations.is_boolean()
                                     ? allocate_activations.get<bool>()
                                     : !allocate_activations.is_null();
    return start;
}

std::pair<std::shared_ptr<HeapOverlay>, bool> HeapOverlayAllocator::allocation_try(
    const AllocationStart& start, const Schedule& schedule) {
    report_ = AllocationReport{};
    const Lives lives = analyse(schedule);
    report_.lower_bound = schedule_lower_bound(schedule);
    const Effort eff = start.effort;

    bool any_overlay = false, any_force = false;
    for (const auto& l : lives.lives) {
        if (!l.buf->overlays.empty()) any_overlay = true;
        if (l.buf->force_overlay()) any_force = true;
    }

    // Offline packing, for one pool and buffers that need no overlay.
    std::optional<HeapOverlay> offline;
    HeapOverlay probe(logger_, start.pools, start.profile);
    if (use_offline && probe.get_pools().size() == 1 && !any_force) {
        auto [offsets, peak] = plan_offline(lives, schedule, eff, report_.lower_bound);
        offline = replay_offline(start, schedule, lives, offsets, logger_);
        if (offline) report_.offline_size = offline->size();
    }

    // Online beam search over the heap overlay's own choices and ranking keys. Without
    // overlays it cannot go below the lower bound, so an offline packing there ends the search.
    std::optional<HeapOverlay> online;
    const bool need_online = !(offline && !any_overlay && offline->size() <= report_.lower_bound);
    if (need_online) {
        const std::size_t width = beam_width(eff);
        std::vector<HeapOverlay> beam;
        beam.push_back(HeapOverlay(logger_, start.pools, start.profile));
        struct Cand {
            std::vector<double> key;
            std::int64_t span;
            std::size_t parent;
            std::size_t index;
            PoolChoice choice;
            std::uint64_t hash;
        };
        bool failed = false;
        for (const auto& [buf, allocated] : schedule) {
            if (!allocated) {
                for (auto& s : beam) s.release(buf);
                continue;
            }
            std::vector<Cand> cands;
            for (std::size_t p = 0; p < beam.size(); ++p) {
                const HeapOverlay& parent = beam[p];
                const auto choices = parent.get_choices(buf);
                if (choices.empty()) continue;
                const auto& pools = parent.get_pools();
                std::int64_t total = 0;
                for (const auto& pl : pools) total += pl.size();
                const auto parent_matches = parent.matches();
                const double perfect = MemPoolProperty::PERFECT_MATCH.second;
                const auto perfect_count =
                    std::count(parent_matches.begin(), parent_matches.end(), perfect);
                const std::uint64_t base_hash = live_hash(parent);
                for (std::size_t c = 0; c < choices.size(); ++c) {
                    const auto& ch = choices[c];
                    const auto& pool = pools[static_cast<std::size_t>(ch.pool_id)];
                    const std::int64_t top = std::max(pool.top(), ch.pool_offset + buf.size);
                    const std::int64_t bottom = std::min(pool.bottom(), ch.pool_offset);
                    const std::int64_t new_size = top - std::min<std::int64_t>(0, bottom);
                    const std::int64_t size = total - pool.size() + new_size;
                    double score = 1.0;
                    if (pools.size() >= 2) {
                        const double m = pool.prop().match(buf.prop).second;
                        const auto cnt = perfect_count + (m == perfect ? 1 : 0);
                        score = 2.0 - static_cast<double>(cnt) /
                                          static_cast<double>(parent_matches.size() + 1);
                    }
                    auto key = HeapOverlay::rankings_of(
                        start.profile, eff, static_cast<double>(size),
                        static_cast<double>(parent.age() + 1), score,
                        static_cast<double>(parent.used_overlays() + (ch.use_overlay ? 1 : 0)),
                        static_cast<double>(parent.num_used_slots() + 1));
                    // Tie-break: keep the live buffers packed (lower highest live top).
                    std::int64_t live_top = ch.pool_offset + buf.size;
                    for (const auto& n : pool.used_names())
                        live_top = std::max(live_top, pool.slot_of(n)->top);
                    const std::uint64_t h =
                        base_hash +
                        (std::hash<std::string>{}(buf.name) * 0x9E3779B97F4A7C15ull ^
                         (static_cast<std::uint64_t>(ch.pool_offset) * 0xC2B2AE3D27D4EB4Full +
                          static_cast<std::uint64_t>(ch.pool_id))) +
                        static_cast<std::uint64_t>(top) * 31 + static_cast<std::uint64_t>(bottom);
                    cands.push_back(Cand{std::move(key), live_top, p, c, ch, h});
                }
            }
            if (cands.empty()) {
                failed = true;
                report_.failed_buffer = buf.name;
                report_.reason = fmt::format(
                    "no memory pool has room for buffer {} ({} bytes, alignment {})", buf.name,
                    buf.size, buf.alignment);
                break;
            }
            std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
                if (a.key != b.key) return a.key < b.key;
                if (a.span != b.span) return a.span < b.span;
                if (a.parent != b.parent) return a.parent < b.parent;
                return a.index < b.index;
            });
            std::vector<HeapOverlay> next;
            std::unordered_set<std::uint64_t> seen;
            for (const auto& c : cands) {
                if (next.size() >= width) break;
                if (!seen.insert(c.hash).second) continue;
                HeapOverlay child = beam[c.parent].fork();
                child.allocate(buf, c.choice);
                next.push_back(std::move(child));
            }
            beam = std::move(next);
        }
        if (!failed) {
            const HeapOverlay* best = nullptr;
            for (const auto& s : beam)
                if (s.better_than(best)) best = &s;
            online = *best;
            report_.online_size = online->size();
        } else if (!offline) {
            report_.success = false;
            auto heap = std::make_shared<HeapOverlay>(logger_, start.pools, start.profile);
            return {heap, false};
        }
    }

    std::shared_ptr<HeapOverlay> result;
    if (online && offline) {
        result = std::make_shared<HeapOverlay>(offline->better_than(&*online) ? *offline
                                                                              : *online);
    } else if (online) {
        result = std::make_shared<HeapOverlay>(*online);
    } else {
        result = std::make_shared<HeapOverlay>(*offline);
    }
    result->finalize(schedule);
    report_.success = true;
    if (logger_)
        logger_(fmt::format("---[HeapOverlayAllocator] {} buffers: size {} (lower bound {}, "
                            "online {}, offline {})",
                            lives.lives.size(), result->size(), report_.lower_bound,
                            report_.online_size, report_.offline_size));
    return {result, true};
}

void HeapOverlayAllocator::handle_allocation_failure(const AllocationStart& start,
                                                     const Schedule& schedule) const {
    std::string why = report_.reason;
    if (why.empty())
        why = fmt::format("no valid placement of the {} schedule steps was found in {} pool(s)",
                          schedule.size(), start.pools.size());
    throw UnfeasibleAllocation(why);
}

// ---------------------------------------------------------------------------------------------

std::optional<std::string> check_placement(const Schedule& schedule,
                                           const std::vector<PoolRecord>& records) {
    struct Where {
        std::int64_t pool;
        std::int64_t bottom;
        std::int64_t top;
    };
    std::unordered_map<std::string, Where> where;
    for (const auto& r : records)
        for (const auto& s : r.slots) {
            if (!where.emplace(s.name, Where{r.pool_id, s.bottom, s.top}).second)
                return fmt::format("buffer {} is placed twice", s.name);
            if (s.bottom < 0 || s.top > r.max_size)
                return fmt::format("buffer {} [{}, {}) lies outside pool {} of {} bytes", s.name,
                                   s.bottom, s.top, r.pool_id, r.max_size);
        }
    Lives lives;
    try {
        lives = analyse(schedule);
    } catch (const Exception& e) {
        return e.message();
    }
    const auto& L = lives.lives;
    for (const auto& l : L) {
        const auto it = where.find(l.buf->name);
        if (it == where.end()) return fmt::format("buffer {} has no slot", l.buf->name);
        if (it->second.top - it->second.bottom != l.buf->size)
            return fmt::format("buffer {} of {} bytes has a slot of {} bytes", l.buf->name,
                               l.buf->size, it->second.top - it->second.bottom);
        if (floor_mod(it->second.bottom, l.buf->alignment) != 0)
            return fmt::format("buffer {} at {} breaks its alignment {}", l.buf->name,
                               it->second.bottom, l.buf->alignment);
    }
    const auto may_overlay = [](const BufferAllocation& a, const BufferAllocation& b) {
        for (const auto& o : a.overlays)
            if (o.depends_on() == b.name) return true;
        return false;
    };
    for (std::size_t i = 0; i < L.size(); ++i) {
        const Where& wi = where.at(L[i].buf->name);
        for (std::size_t j = i + 1; j < L.size(); ++j) {
            if (!(L[i].start < L[j].end && L[j].start < L[i].end)) continue;
            const Where& wj = where.at(L[j].buf->name);
            if (wi.pool != wj.pool) continue;
            if (!(wi.bottom < wj.top && wj.bottom < wi.top)) continue;
            if (may_overlay(*L[i].buf, *L[j].buf) || may_overlay(*L[j].buf, *L[i].buf)) continue;
            return fmt::format("buffers {} [{}, {}) and {} [{}, {}) are live together and "
                               "overlap in pool {}",
                               L[i].buf->name, wi.bottom, wi.top, L[j].buf->name, wj.bottom,
                               wj.top, wi.pool);
        }
    }
    return std::nullopt;
}

std::tuple<std::vector<nlohmann::ordered_json>, std::int64_t, std::int64_t> get_allocations_info(
    const Context* /*context*/, const HeapOverlay& placement) {
    std::vector<nlohmann::ordered_json> records;
    std::int64_t total = 0, peak = 0;
    for (const auto& r : placement.get_allocations()) {
        records.push_back(r.to_json());
        total += r.max_size;
        peak += r.min_size;
    }
    return {std::move(records), total, peak};
}

void render_pegopirs(const std::string& /*name*/, const std::string& /*path*/, bool, bool,
                     const HeapOverlay& /*placement*/, const AllocLogger& /*logger*/) {
    throw NotImplementedError("NOT IMPLEMENTED: drawing of a memory placement as a PNG image");
}

}  // namespace corvane
