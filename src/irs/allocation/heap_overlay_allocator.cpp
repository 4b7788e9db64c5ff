#include "irs/allocation/heap_overlay_allocator.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/exceptions.hpp"

namespace corvane {

namespace {

// One buffer of a schedule with its lifetime [start, end) in schedule positions.
struct Life {
    const BufferAllocation* buf = nullptr;
    std::size_t start = 0;
    std::size_t end = 0;  // release position, or the schedule length when never released
};

struct Lives {
    std::vector<Life> lives;                                      // in allocation order
    // Index into lives; the names are the schedule's own, which outlives this.
    std::unordered_map<std::string_view, std::size_t> by_name;
    std::vector<std::size_t> life_of_step;                        // per schedule step
};

Lives analyse(const Schedule& schedule) {
    Lives out;
    out.by_name.reserve(schedule.size() / 2 + 1);
    out.life_of_step.resize(schedule.size());
    std::vector<bool> released;  // per life
    for (std::size_t i = 0; i < schedule.size(); ++i) {
        const auto& [buf, allocated] = schedule[i];
        if (allocated) {
            // One look-up: the name goes in unless it is there already.
            const auto [it, fresh] = out.by_name.try_emplace(buf.name, out.lives.size());
            if (!fresh)
                throw ValueError(fmt::format(
                    "buffer {} is allocated twice in the schedule (steps {} and {})", buf.name,
                    out.lives[it->second].start, i));
            if (buf.size < 0)
                throw ValueError(fmt::format("buffer {} has a negative size {}", buf.name,
                                             buf.size));
            if (buf.alignment <= 0 || (buf.alignment & (buf.alignment - 1)) != 0)
                throw ValueError(fmt::format("buffer {} has alignment {}, not a power of two",
                                             buf.name, buf.alignment));
            out.life_of_step[i] = out.lives.size();
            out.lives.push_back(Life{&buf, i, schedule.size()});
            released.push_back(false);
        } else {
            const auto it = out.by_name.find(buf.name);
            if (it == out.by_name.end())
                throw ValueError(fmt::format(
                    "buffer {} is released at step {} before it is allocated", buf.name, i));
            if (released[it->second])
                throw ValueError(fmt::format("buffer {} is released twice in the schedule",
                                             buf.name));
            released[it->second] = true;
            out.life_of_step[i] = it->second;
            out.lives[it->second].end = i;
        }
    }
    return out;
}

// schedule_lower_bound of a schedule that `analyse` accepted, without looking names up again.
std::int64_t lower_bound_of(const Schedule& schedule, const Lives& lives) {
    std::int64_t live = 0, peak = 0;
    for (std::size_t i = 0; i < schedule.size(); ++i) {
        const auto& [buf, allocated] = schedule[i];
        const std::int64_t s = lives.lives[lives.life_of_step[i]].buf->size;
        if (!allocated) {
            live -= s;
            continue;
        }
        if (__builtin_add_overflow(live, s, &live))
            throw OverflowError(fmt::format("the buffers live with {} take more than {} bytes", buf.name,
                                            std::numeric_limits<std::int64_t>::max()));
        peak = std::max(peak, live);
    }
    return peak;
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
// packed whose lives meet its own, or over a packed buffer it may overlay (or that may
// overlay it) at the offset the overlay rule gives, when that saves room.
// A finished packing that a trial of a slightly different order reuses: where each buffer went
// and the ends of the extent just before it was packed.
struct OfflineReference {
    std::vector<std::int64_t> offsets;        // per life
    std::vector<bool> overlaid;               // per life
    std::vector<std::int64_t> top_before;     // per life
    std::vector<std::int64_t> bottom_before;  // per life
};

class OfflinePlanner {
public:
    OfflinePlanner(const Lives& lives, bool overlays, bool index) : lives_(lives.lives) {
        const std::size_t n = lives_.size();
        forced_.resize(n, false);
        sizes_.resize(n);
        starts_.resize(n);
        ends_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            forced_[i] = lives_[i].buf->force_overlay();
            sizes_[i] = lives_[i].buf->size;
            starts_[i] = lives_[i].start;
            ends_[i] = lives_[i].end;
        }
        // Each buffer's conflicts: the buffers whose lives meet its own. Lives in order of their
        // start, each one meets those started before it that are still live: a sweep instead of
        // a test of every pair.
        std::vector<std::size_t> by_start(n);
        std::iota(by_start.begin(), by_start.end(), 0);
        std::stable_sort(by_start.begin(), by_start.end(), [&](std::size_t a, std::size_t b) {
            return lives_[a].start < lives_[b].start;
        });
        // The lists are filled in place, in the sweep's order, without a vector per buffer; their
        // lengths come first, from a sweep that pairs nothing. A life (of some steps: one of none
        // meets nothing) meets those still live when it starts, and those that start while it is
        // live: the count of lives started between its start and its leaving the live list.
        conflict_begin_.assign(n + 1, 0);
        {
            struct Counted {
                std::size_t end;
                std::size_t who;
                std::size_t started;  // lives started up to and with this one
            };
            std::vector<Counted> live;
            std::size_t started = 0;
            for (std::size_t i : by_start) {
                const std::size_t start = lives_[i].start;
                std::erase_if(live, [&](const Counted& l) {
                    if (l.end > start) return false;
                    conflict_begin_[l.who + 1] += started - l.started;
                    return true;
                });
                if (start >= lives_[i].end) continue;
                conflict_begin_[i + 1] = live.size();
                live.push_back(Counted{lives_[i].end, i, ++started});
            }
            for (const Counted& l : live) conflict_begin_[l.who + 1] += started - l.started;
        }
        std::size_t most_conflicts = 0;
        for (std::size_t i = 0; i < n; ++i) {
            most_conflicts = std::max(most_conflicts, conflict_begin_[i + 1]);
            conflict_begin_[i + 1] += conflict_begin_[i];
        }
        // The packed buffers by offset pay off only where a buffer meets many others.
        index_packed_ = index && most_conflicts >= kIndexFrom;
        // Every entry is written below: no need to clear them first.
        conflicts_.reset(new std::uint32_t[conflict_begin_[n]]);
        std::vector<std::size_t> fill(conflict_begin_.begin(), conflict_begin_.end() - 1);
        std::vector<std::size_t> live;
        for (std::size_t i : by_start) {
            std::erase_if(live, [&](std::size_t j) { return lives_[j].end <= lives_[i].start; });
            if (lives_[i].start >= lives_[i].end) continue;
            for (std::size_t j : live) {
                conflicts_[fill[i]++] = static_cast<std::uint32_t>(j);
                conflicts_[fill[j]++] = static_cast<std::uint32_t>(i);
            }
            live.push_back(i);
        }
        for (std::size_t i = 0; i < n; ++i)
            if (fill[i] != conflict_begin_[i + 1])
                throw AssertionError(fmt::format("buffer {}: {} conflicts found, {} counted", lives_[i].buf->name,
                                                 fill[i] - conflict_begin_[i], conflict_begin_[i + 1] - conflict_begin_[i]));
        // The overlay relations, gathered then laid out per buffer one after another (each
        // buffer's in the order they were found), rather than a vector per buffer.
        struct Edge {
            std::size_t at;
            Relation r;
        };
        std::vector<Edge> edges;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& b = *lives_[i].buf;
            if (!overlays && !forced_[i]) continue;
            for (const auto& o : b.overlays) {
                const auto it = lives.by_name.find(o.depends_on());
                if (it == lives.by_name.end() || it->second == i) continue;
                const std::size_t j = it->second;
                edges.push_back(Edge{i, Relation{j, o.margin(), o.mode(), true}});
                edges.push_back(Edge{j, Relation{i, o.margin(), o.mode(), false}});
            }
        }
        relation_begin_.assign(n + 1, 0);
        for (const auto& e : edges) ++relation_begin_[e.at + 1];
        for (std::size_t i = 0; i < n; ++i) relation_begin_[i + 1] += relation_begin_[i];
        relations_.resize(edges.size());
        std::vector<std::size_t> next_relation(relation_begin_.begin(), relation_begin_.end() - 1);
        for (const auto& e : edges) relations_[next_relation[e.at]++] = e.r;
        offsets_.assign(n, 0);
        placed_.assign(n, 0);
        dirty_.assign(n, 0);
        in_window_.assign(n, 0);
    }

    std::size_t size() const { return lives_.size(); }

    // Returned by `place` when the extent grew past its bound: the packing was left unfinished.
    static constexpr std::int64_t EXCEEDED = std::numeric_limits<std::int64_t>::max();

    // Packs in `order`; returns the extent (-1 when a forced overlay finds no place) and
    // fills `offsets` and `overlaid` (which buffers sit over another one).
    // The extent only grows as buffers are packed, so once it passes `bound` the packing stops
    // with EXCEEDED (offsets and overlaid untouched).
    // With `ref`, the packing (same fit) of an order that `order` turns into by moving the buffers
    // `moved` elsewhere: a buffer's place depends only on the buffers packed before it whose lives
    // or overlay rules meet its own, their places, and (with overlay rules) the extent's ends so
    // far. A buffer none of whose such neighbours moved or changed place, with the same ends when
    // it has rules, goes where it went in `ref`; only the others are packed again.
    std::int64_t place(const std::vector<std::size_t>& order, bool best_fit,
                       std::vector<std::int64_t>& offsets, std::vector<bool>& overlaid,
                       std::int64_t bound = EXCEEDED, const OfflineReference* ref = nullptr,
                       const std::vector<std::size_t>& moved = {}, std::size_t window_lo = 0,
                       std::size_t window_hi = 0) {
        std::fill(placed_.begin(), placed_.end(), std::uint8_t{0});
        overlaid_.assign(lives_.size(), false);
        packed_.clear();
        blocks_.clear();
        packed_max_start_ = 0;
        packed_min_end_ = std::numeric_limits<std::size_t>::max();
        packed_max_size_ = 0;
        packed_empty_life_ = false;
        for (std::size_t i : dirty_list_) dirty_[i] = 0;
        dirty_list_.clear();
        if (ref != nullptr && !moved.empty()) {
            // A moved buffer now comes before or after the buffers of the positions it crossed
            // (all in [window_lo, window_hi] of `order`), and no other pair changed sides.
            for (std::size_t k = window_lo; k <= window_hi; ++k) in_window_[order[k]] = 1;
            for (std::size_t m : moved) {
                mark_dirty(m);
                for (std::size_t c = conflict_begin_[m]; c < conflict_begin_[m + 1]; ++c)
                    if (in_window_[conflicts_[c]]) mark_dirty(conflicts_[c]);
                for (const auto& r : relations_of(m))
                    if (in_window_[r.other]) mark_dirty(r.other);
            }
            for (std::size_t k = window_lo; k <= window_hi; ++k) in_window_[order[k]] = 0;
        }
        std::int64_t top = 0, bottom = 0;
        for (std::size_t i : order) {
            const auto& b = *lives_[i].buf;
            if (ref != nullptr && !dirty_[i] &&
                (relations_of(i).empty() ||
                 (top == ref->top_before[i] && bottom == ref->bottom_before[i]))) {
                offsets_[i] = ref->offsets[i];
                overlaid_[i] = ref->overlaid[i];
                placed_[i] = 1;
                note_packed(i);
                top = std::max(top, offsets_[i] + b.size);
                bottom = std::min(bottom, offsets_[i]);
                if (top - bottom > bound) return EXCEEDED;
                continue;
            }
            busy_.clear();
            const std::size_t n_conflicts = conflict_begin_[i + 1] - conflict_begin_[i];
            // Every packed buffer meets this one (each started before it ends and ends after
            // it starts): the busy ranges are all packed ones, whose union the fit reads.
            all_meet_ = index_packed_ && b.size > 0 && !packed_empty_life_ && starts_[i] < ends_[i] &&
                        packed_max_start_ < ends_[i] && packed_min_end_ > starts_[i];
            if (all_meet_) {
                // Nothing to gather: the fit and the overlay test read the index itself.
            } else if (index_packed_ && packed_.size() <= 2 * n_conflicts) {
                // Most packed buffers meet this one: a walk of them in offset order gives the
                // busy ranges already sorted, with no sort and no write-back.
                const std::size_t si = starts_[i], ei = ends_[i];
                for (const std::uint32_t j : packed_)
                    if (std::max(si, starts_[j]) < std::min(ei, ends_[j]))
                        busy_.push_back({offsets_[j], offsets_[j] + sizes_[j], j});
            } else {
                rest_.clear();
                for (std::size_t c = conflict_begin_[i]; c < conflict_begin_[i + 1]; ++c) {
                    const std::uint32_t j = conflicts_[c];
                    if (placed_[j] && sizes_[j] > 0)
                        busy_.push_back({offsets_[j], offsets_[j] + sizes_[j], j});
                    else
                        rest_.push_back(j);
                }
                // The fit reads the busy ranges by their low ends only (of two with the same low
                // end neither leaves a gap before the other), and the overlay test reads them all.
                if (!forced_[i]) sort_busy(i);
            }
            std::optional<std::int64_t> fit;
            if (!forced_[i]) fit = all_meet_ ? fit_in_blocks(b, best_fit) : fit_offset(b, best_fit);
            // Overlay offsets relative to packed partners.
            std::optional<std::int64_t> over;
            std::int64_t over_extent = 0;
            for (const auto& r : relations_of(i)) {
                if (!placed_[r.other]) continue;
                for (unsigned dir : {unsigned(OverlayInfo::DOWN), unsigned(OverlayInfo::UP)}) {
                    if (!(r.mode & dir)) continue;
                    const auto c = relation_offset(i, r, dir);
                    if (!c || !overlay_valid(i, *c)) continue;
                    const std::int64_t ext = std::max(top, *c + b.size) -
                                             std::min({std::int64_t{0}, bottom, *c});
                    if (!over || ext < over_extent || (ext == over_extent && *c < *over)) {
                        over = c;
                        over_extent = ext;
                    }
                }
            }
            std::int64_t chosen;
            if (over && (!fit || over_extent <= std::max(top, *fit + b.size) -
                                                     std::min({std::int64_t{0}, bottom, *fit}))) {
                chosen = *over;
                overlaid_[i] = true;
            } else if (fit) {
                chosen = *fit;
            } else {
                return -1;
            }
            offsets_[i] = chosen;
            placed_[i] = 1;
            note_packed(i);
            if (ref != nullptr && chosen != ref->offsets[i]) mark_neighbours(i);
            top = std::max(top, chosen + b.size);
            bottom = std::min(bottom, chosen);
            if (top - bottom > bound) return EXCEEDED;
        }
        offsets = offsets_;
        overlaid = overlaid_;
        return top - bottom;
    }

    // The reference of a finished packing of `order`.
    OfflineReference reference(const std::vector<std::size_t>& order,
                               const std::vector<std::int64_t>& offsets,
                               const std::vector<bool>& overlaid) const {
        OfflineReference ref{offsets, overlaid, std::vector<std::int64_t>(order.size()),
                             std::vector<std::int64_t>(order.size())};
        std::int64_t top = 0, bottom = 0;
        for (std::size_t i : order) {
            ref.top_before[i] = top;
            ref.bottom_before[i] = bottom;
            top = std::max(top, offsets[i] + sizes_[i]);
            bottom = std::min(bottom, offsets[i]);
        }
        return ref;
    }

private:
    // A buffer meeting at least this many others turns the index of packed buffers on.
    static constexpr std::size_t kIndexFrom = 32;

    // Keeps packed_ (the packed buffers of some bytes, by offset) up to date.
    void note_packed(std::size_t i) {
        if (!index_packed_ || sizes_[i] <= 0) return;
        const std::int64_t off = offsets_[i];
        const auto at = std::upper_bound(packed_.begin(), packed_.end(), off,
                                         [&](std::int64_t o, std::uint32_t j) { return o < offsets_[j]; });
        packed_.insert(at, static_cast<std::uint32_t>(i));
        packed_max_start_ = std::max(packed_max_start_, starts_[i]);
        packed_min_end_ = std::min(packed_min_end_, ends_[i]);
        packed_max_size_ = std::max(packed_max_size_, sizes_[i]);
        if (starts_[i] >= ends_[i]) packed_empty_life_ = true;
        // The union of the packed ranges, as blocks apart from each other: ranges that overlap
        // or touch join.
        std::int64_t lo = off, hi = off + sizes_[i];
        auto first = std::lower_bound(blocks_.begin(), blocks_.end(), lo,
                                      [](const std::pair<std::int64_t, std::int64_t>& k, std::int64_t v) {
                                          return k.second < v;
                                      });
        auto last = first;
        for (; last != blocks_.end() && last->first <= hi; ++last) {
            lo = std::min(lo, last->first);
            hi = std::max(hi, last->second);
        }
        if (first == last) {
            blocks_.insert(first, {lo, hi});
        } else {
            *first = {lo, hi};
            blocks_.erase(first + 1, last);
        }
    }

    // fit_offset over every packed range: ranges of a block leave no gap between them that a
    // buffer of some bytes could take, so the blocks alone give the same offset.
    std::int64_t fit_in_blocks(const BufferAllocation& b, bool best_fit) const {
        std::int64_t chosen = -1, chosen_gap = 0, cursor = 0;
        for (const auto& [lo, hi] : blocks_) {
            if (cursor + b.size > lo) {
                cursor = std::max(cursor, hi);
                continue;
            }
            const std::int64_t cand = align_ceil(cursor, b.alignment);
            if (cand + b.size <= lo) {
                const std::int64_t gap = lo - cursor;
                if (!best_fit) return cand;
                if (chosen < 0 || gap < chosen_gap) {
                    chosen = cand;
                    chosen_gap = gap;
                }
            }
            cursor = std::max(cursor, hi);
        }
        return chosen >= 0 ? chosen : align_ceil(cursor, b.alignment);
    }

    void mark_dirty(std::size_t i) {
        if (dirty_[i]) return;
        dirty_[i] = 1;
        dirty_list_.push_back(i);
    }
    // Every buffer whose place may depend on buffer i's: those whose lives meet its own, and its
    // overlay partners.
    void mark_neighbours(std::size_t i) {
        for (std::size_t c = conflict_begin_[i]; c < conflict_begin_[i + 1]; ++c) mark_dirty(conflicts_[c]);
        for (const auto& r : relations_of(i)) mark_dirty(r.other);
    }

    struct Relation {
        std::size_t other;
        std::int64_t margin;
        unsigned mode;
        bool self_over_other;  // true: this buffer lies over `other`
    };
    struct Busy {
        std::int64_t lo, hi;
        std::size_t who;
    };

    // Sorts the busy ranges of buffer i by their low ends. The neighbours are kept in the order
    // they last had, so that the next packing, whose places differ little from this one, finds
    // them nearly sorted: an insertion sort then costs little more than the gathering.
    void sort_busy(std::size_t i) {
        const auto by_lo = [](const Busy& x, const Busy& y) { return x.lo < y.lo; };
        std::size_t descents = 0;
        for (std::size_t k = 1; k < busy_.size(); ++k) descents += busy_[k].lo < busy_[k - 1].lo;
        if (descents * 8 > busy_.size() + 64) {
            std::sort(busy_.begin(), busy_.end(), by_lo);
        } else if (descents > 0) {
            // An insertion sort. A range that goes back a long way finds its place by a binary
            // search, and the ranges it passes move in one block: the same stable order, without
            // a step per range crossed.
            const auto by_lo_key = [](std::int64_t lo, const Busy& x) { return lo < x.lo; };
            for (std::size_t k = 1; k < busy_.size(); ++k) {
                if (!(busy_[k].lo < busy_[k - 1].lo)) continue;
                const Busy v = busy_[k];
                std::size_t m = k;
                const std::size_t stop = k > 8 ? k - 8 : 0;
                for (; m > stop && v.lo < busy_[m - 1].lo; --m) busy_[m] = busy_[m - 1];
                if (m > 0 && m == stop && v.lo < busy_[m - 1].lo) {
                    const auto hole = busy_.begin() + static_cast<std::ptrdiff_t>(m);
                    const auto at = std::upper_bound(busy_.begin(), hole, v.lo, by_lo_key);
                    std::move_backward(at, hole, hole + 1);
                    *at = v;
                } else {
                    busy_[m] = v;
                }
            }
        }
        std::size_t w = conflict_begin_[i];
        for (const auto& bz : busy_) conflicts_[w++] = static_cast<std::uint32_t>(bz.who);
        for (const std::uint32_t j : rest_) conflicts_[w++] = j;
    }

    std::int64_t fit_offset(const BufferAllocation& b, bool best_fit) const {
        std::int64_t chosen = -1, chosen_gap = 0, cursor = 0;
        for (const auto& bz : busy_) {
            // The aligned candidate is no lower than the cursor: a range that starts before
            // cursor + size leaves no room, and the division is spared.
            if (cursor + b.size > bz.lo) {
                cursor = std::max(cursor, bz.hi);
                continue;
            }
            const std::int64_t cand = align_ceil(cursor, b.alignment);
            if (cand + b.size <= bz.lo) {
                const std::int64_t gap = bz.lo - cursor;
                if (!best_fit) return cand;
                if (chosen < 0 || gap < chosen_gap) {
                    chosen = cand;
                    chosen_gap = gap;
                }
            }
            cursor = std::max(cursor, bz.hi);
        }
        return chosen >= 0 ? chosen : align_ceil(cursor, b.alignment);
    }

    // The offset of buffer i that the overlay rule `dir` of relation r gives.
    std::optional<std::int64_t> relation_offset(std::size_t i, const Relation& r,
                                                unsigned dir) const {
        const auto& b = *lives_[i].buf;
        const std::int64_t other = offsets_[r.other];
        if (r.self_over_other)
            return dir == OverlayInfo::DOWN ? align_floor(other - r.margin, b.alignment)
                                            : align_ceil(other + r.margin, b.alignment);
        // The other buffer lies over this one: find this one's offset that puts it there.
        const std::int64_t a_other = lives_[r.other].buf->alignment;
        const std::int64_t c = dir == OverlayInfo::DOWN ? align_ceil(other + r.margin, b.alignment)
                                                        : align_floor(other - r.margin, b.alignment);
        const std::int64_t back = dir == OverlayInfo::DOWN ? align_floor(c - r.margin, a_other)
                                                           : align_ceil(c + r.margin, a_other);
        if (back != other) return std::nullopt;
        return c;
    }

    bool satisfied(std::size_t i, std::int64_t c, std::size_t j) const {
        for (const auto& r : relations_of(i)) {
            if (r.other != j) continue;
            for (unsigned dir : {unsigned(OverlayInfo::DOWN), unsigned(OverlayInfo::UP)})
                if ((r.mode & dir) && relation_offset(i, r, dir) == c) return true;
        }
        return false;
    }

    // The overlay offset meets only partners whose rule it follows.
    bool overlay_valid(std::size_t i, std::int64_t c) const {
        const std::int64_t hi = c + lives_[i].buf->size;
        if (all_meet_) {
            // The packed ranges that may meet [c, hi): no range is longer than the longest.
            auto it = std::upper_bound(packed_.begin(), packed_.end(), c - packed_max_size_,
                                       [&](std::int64_t o, std::uint32_t j) { return o < offsets_[j]; });
            for (; it != packed_.end() && offsets_[*it] < hi; ++it) {
                if (!(c < offsets_[*it] + sizes_[*it])) continue;
                if (!satisfied(i, c, *it)) return false;
            }
            return true;
        }
        for (const auto& bz : busy_) {
            if (!(bz.lo < hi && c < bz.hi)) continue;
            if (!satisfied(i, c, bz.who)) return false;
        }
        return true;
    }

    const std::vector<Life>& lives_;
    std::unique_ptr<std::uint32_t[]> conflicts_;    // all buffers' conflicts, one after another
    std::vector<std::size_t> conflict_begin_;       // buffer i's: [begin[i], begin[i + 1])
    std::vector<std::int64_t> sizes_;
    std::vector<std::size_t> starts_, ends_;     // each buffer's life
    bool index_packed_ = false;
    std::vector<std::uint32_t> packed_;          // packed buffers of some bytes, by offset
    std::vector<std::pair<std::int64_t, std::int64_t>> blocks_;  // their union, by offset
    std::size_t packed_max_start_ = 0, packed_min_end_ = 0;      // over the packed ones' lives
    std::int64_t packed_max_size_ = 0;
    bool packed_empty_life_ = false;  // a packed one has a life of no steps (it meets nothing)
    bool all_meet_ = false;           // the buffer being packed meets every packed one
    std::vector<Relation> relations_;            // all buffers' relations, one after another
    std::vector<std::size_t> relation_begin_;    // buffer i's: [begin[i], begin[i + 1])
    std::span<const Relation> relations_of(std::size_t i) const {
        const std::size_t b = relation_begin_[i], e = relation_begin_[i + 1];
        if (b == e) return {};
        return {relations_.data() + b, e - b};
    }
    std::vector<bool> forced_;
    std::vector<std::int64_t> offsets_;
    std::vector<std::uint8_t> placed_;
    std::vector<std::uint8_t> dirty_;
    std::vector<std::uint8_t> in_window_;
    std::vector<std::size_t> dirty_list_;
    std::vector<bool> overlaid_;
    std::vector<Busy> busy_;
    std::vector<std::uint32_t> rest_;  // the neighbours not in busy_, in their order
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

// How the offline trials pack (HeapOverlayAllocator::reuse_packings and index_packings).
struct PackingMode {
    bool reuse = true;
    bool index = true;
};

struct OfflinePlan {
    std::vector<std::int64_t> offsets;  // per life
    std::vector<bool> overlaid;         // per life: placed over another buffer
    std::int64_t extent = -1;           // -1: no packing found
};

// Best packing found. Without overlays nothing beats the lower bound, so reaching it ends
// the search; with overlays the whole budget is used.
OfflinePlan plan_offline(const Lives& lives, const Schedule& schedule, Effort effort,
                         std::int64_t lower_bound, bool overlays, PackingMode mode,
                         std::optional<std::int64_t> enough, bool perturb) {
    OfflinePlanner planner(lives, overlays, mode.index);
    const bool reuse = mode.reuse;
    const std::size_t n = planner.size();
    OfflinePlan best;
    if (n == 0) {
        best.extent = 0;
        return best;
    }
    bool any_relation = false;
    for (const auto& l : lives.lives)
        if (!l.buf->overlays.empty()) any_relation = true;
    // An extent within `enough` ends the search as well: the caller needs no smaller one.
    const std::int64_t target = std::max(any_relation ? 0 : lower_bound, enough.value_or(0));
    // Bytes live at each step, to find the buffers that sit in the crowded part of the run.
    // A sweep of the lives' ends gives the load, and a table of the load's maxima over runs of
    // 2^k steps each life's highest load, in time linear in the steps and buffers rather than in
    // the sum of the lives' lengths.
    const std::size_t steps = schedule.size() + 1;
    std::vector<std::int64_t> load(steps, 0), rise(steps, 0), fall(steps, 0);
    for (const auto& l : lives.lives) {
        if (l.start >= l.end) continue;
        const auto s = aligned_size(*l.buf);
        rise[l.start] += s;
        fall[l.end] += s;
    }
    for (std::size_t t = 0; t < steps; ++t) load[t] = (t == 0 ? 0 : load[t - 1]) - fall[t] + rise[t];
    std::vector<std::vector<std::int64_t>> peak_of_run{load};  // [k][t]: max of load[t, t + 2^k)
    for (std::size_t k = 1; (std::size_t{1} << k) <= steps; ++k) {
        const auto& prev = peak_of_run[k - 1];
        const std::size_t half = std::size_t{1} << (k - 1);
        std::vector<std::int64_t> row(steps - (std::size_t{1} << k) + 1);
        for (std::size_t t = 0; t < row.size(); ++t) row[t] = std::max(prev[t], prev[t + half]);
        peak_of_run.push_back(std::move(row));
    }
    std::vector<std::int64_t> crowd(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t a = lives.lives[i].start, b = lives.lives[i].end;
        if (a >= b) continue;
        const std::size_t k = static_cast<std::size_t>(std::bit_width(b - a)) - 1;
        crowd[i] = std::max({std::int64_t{0}, peak_of_run[k][a], peak_of_run[k][b - (std::size_t{1} << k)]});
    }

    const auto& L = lives.lives;
    std::vector<std::size_t> base(n);
    std::iota(base.begin(), base.end(), 0);
    // The starting orders, sorted with their comparisons inlined (no call through a wrapper
    // per comparison).
    constexpr std::size_t n_orders = 5;
    const auto sorted = [&](std::size_t kind) {
        std::vector<std::size_t> o = base;
        const auto by = [&](const auto& cmp) { std::stable_sort(o.begin(), o.end(), cmp); };
        switch (kind) {
            case 0:  // largest first
                by([&](std::size_t a, std::size_t b) {
                    if (L[a].buf->size != L[b].buf->size) return L[a].buf->size > L[b].buf->size;
                    return L[a].start < L[b].start;
                });
                break;
            case 1:  // crowded lives first, then largest
                by([&](std::size_t a, std::size_t b) {
                    if (crowd[a] != crowd[b]) return crowd[a] > crowd[b];
                    if (L[a].buf->size != L[b].buf->size) return L[a].buf->size > L[b].buf->size;
                    return L[a].start < L[b].start;
                });
                break;
            case 2:  // longest lives first
                by([&](std::size_t a, std::size_t b) {
                    const auto da = L[a].end - L[a].start, db = L[b].end - L[b].start;
                    if (da != db) return da > db;
                    if (L[a].buf->size != L[b].buf->size) return L[a].buf->size > L[b].buf->size;
                    return L[a].start < L[b].start;
                });
                break;
            case 3:  // largest area first
                by([&](std::size_t a, std::size_t b) {
                    const auto aa = L[a].buf->size * static_cast<std::int64_t>(L[a].end - L[a].start);
                    const auto ab = L[b].buf->size * static_cast<std::int64_t>(L[b].end - L[b].start);
                    if (aa != ab) return aa > ab;
                    return L[a].start < L[b].start;
                });
                break;
            default:  // run order
                by([&](std::size_t a, std::size_t b) { return L[a].start < L[b].start; });
                break;
        }
        return o;
    };
    std::vector<std::int64_t> offsets;
    std::vector<bool> overlaid;
    std::vector<std::size_t> order;
    bool best_fit_mode = false;
    const auto better = [](std::int64_t extent, std::int64_t than) {
        return extent >= 0 && (than < 0 || extent < than);
    };
    std::vector<std::vector<std::size_t>> tried;
    for (std::size_t kind = 0; kind < n_orders; ++kind) {
        const std::vector<std::size_t> o = sorted(kind);
        // An order met before packs as it did then, under a bound no larger: it cannot win.
        if (std::find(tried.begin(), tried.end(), o) != tried.end()) continue;
        tried.push_back(o);
        for (bool bf : {false, true}) {
            // Only a smaller extent is taken: a packing that grows past the best stops there.
            const auto extent = planner.place(o, bf, offsets, overlaid,
                                              reuse && best.extent >= 0 ? best.extent
                                                                        : OfflinePlanner::EXCEEDED);
            if (better(extent, best.extent)) {
                best = OfflinePlan{offsets, overlaid, extent};
                order = o;
                best_fit_mode = bf;
            }
            if (best.extent >= 0 && best.extent <= target) return best;
        }
    }
    if (best.extent < 0 || !perturb) return best;
    // Perturb the best order: move one buffer elsewhere in the order or swap two; keep moves
    // that do not make the extent worse.
    XorShift rng;
    // The packing of `order` in force: a trial that keeps its fit packs again only what its
    // move may have changed.
    OfflineReference cur = planner.reference(order, best.offsets, best.overlaid);
    const std::vector<std::int64_t>& cur_offsets = cur.offsets;
    std::vector<std::size_t> moved;
    // A packing with the other fit, of an order that `order` turns into by moving the buffers
    // `other_moved`: a trial of that fit packs again only what those moves and its own may have
    // changed. Such a trial runs to its end (a rejected one is the next reference).
    std::optional<OfflineReference> other;
    std::vector<std::size_t> other_moved;
    std::int64_t current = best.extent;
    const std::size_t budget = offline_budget(effort);
    // Give up early once a quarter of the budget brings no improvement.
    const std::size_t patience = std::max<std::size_t>(budget / 4, 50);
    std::size_t since_best = 0;
    for (std::size_t it = 0; it < budget && best.extent > target && since_best < patience;
         ++it, ++since_best) {
        std::vector<std::size_t> trial = order;
        moved.clear();
        std::pair<std::size_t, std::size_t> window{0, 0};  // positions the moved buffers crossed
        const std::size_t kind = rng.below(3);
        if (kind == 0) {
            const std::size_t i = rng.below(n), j = rng.below(n);
            std::swap(trial[i], trial[j]);
            if (i != j) moved.insert(moved.end(), {trial[i], trial[j]});
            window = {std::min(i, j), std::max(i, j)};
        } else if (kind == 1) {
            const std::size_t i = rng.below(n), j = rng.below(n);
            const std::size_t v = trial[i];
            if (i != j) moved.push_back(v);
            window = {std::min(i, j), std::max(i, j)};
            trial.erase(trial.begin() + static_cast<std::ptrdiff_t>(i));
            trial.insert(trial.begin() + static_cast<std::ptrdiff_t>(j), v);
        } else {
            // Pull a buffer that reaches the top toward the front.
            std::int64_t top = 0;
            for (std::size_t k = 0; k < n; ++k)
                top = std::max(top, cur_offsets[k] + L[k].buf->size);
            std::vector<std::size_t> at_top;
            for (std::size_t k = 0; k < n; ++k)
                if (cur_offsets[trial[k]] + L[trial[k]].buf->size == top) at_top.push_back(k);
            if (at_top.empty()) continue;
            const std::size_t k = at_top[rng.below(at_top.size())];
            const std::size_t j = rng.below(k + 1);
            const std::size_t v = trial[k];
            trial.erase(trial.begin() + static_cast<std::ptrdiff_t>(k));
            trial.insert(trial.begin() + static_cast<std::ptrdiff_t>(j), v);
            if (j != k) moved.push_back(v);
            window = {j, k};
        }
        const bool bf = (rng.below(4) == 0) ? !best_fit_mode : best_fit_mode;
        // A trial is kept only when its extent is no larger than the one in force.
        std::int64_t extent;
        if (!reuse) {
            extent = planner.place(trial, bf, offsets, overlaid);
        } else if (bf == best_fit_mode) {
            extent = planner.place(trial, bf, offsets, overlaid, current, &cur, moved,
                                   window.first, window.second);
        } else {
            // Moves since the other packing: any buffer may have crossed any other of them.
            other_moved.insert(other_moved.end(), moved.begin(), moved.end());
            const bool reuse = other && other_moved.size() <= n / 8;
            extent = planner.place(trial, bf, offsets, overlaid, OfflinePlanner::EXCEEDED,
                                   reuse ? &*other : nullptr, other_moved, 0, n - 1);
            if (extent >= 0 && extent > current) {
                other = planner.reference(trial, offsets, overlaid);
                other_moved = moved;
            } else {
                other_moved.resize(other_moved.size() - moved.size());
            }
        }
        if (extent >= 0 && extent <= current) {
            current = extent;
            if (bf != best_fit_mode) {
                other = std::move(cur);
                other_moved = moved;
            } else {
                other_moved.insert(other_moved.end(), moved.begin(), moved.end());
            }
            cur = planner.reference(trial, offsets, overlaid);
            order = std::move(trial);
            best_fit_mode = bf;
            if (extent < best.extent) {
                best = OfflinePlan{offsets, overlaid, extent};
                since_best = 0;
            }
        }
    }
    return best;
}

// The whole schedule in one pool, already analysed: what repack would otherwise work out again
// from a copy of it.
struct OnePool {
    const Lives& lives;
    std::int64_t lower_bound;
};

// Packs the buffers of each pool offline (the pool of every buffer given by `pool_of`, or
// every buffer in the one pool of `one_pool`) and replays the packing into a fresh heap
// overlay; nothing when a packing, a constraint or a pool limit fails.
std::optional<HeapOverlay> repack(const AllocationStart& start, const Schedule& schedule,
                                  const std::unordered_map<std::string, std::size_t>& pool_of,
                                  Effort effort, const AllocLogger& logger, PackingMode mode,
                                  std::optional<std::int64_t> enough = std::nullopt,
                                  bool perturb = true, std::optional<OnePool> one_pool = std::nullopt) {
    HeapOverlay heap(logger, start.pools, start.profile);
    const std::size_t npools = heap.get_pools().size();
    if (npools != 1) one_pool.reset();
    std::vector<Schedule> subs(one_pool ? 0 : npools);
    if (!one_pool) {
        for (const auto& entry : schedule) {
            const auto it = pool_of.find(entry.first.name);
            if (it == pool_of.end() || it->second >= npools) return std::nullopt;
            subs[it->second].push_back(entry);
        }
    }
    std::vector<Lives> lives(one_pool ? 0 : npools);
    const auto lives_of = [&](std::size_t q) -> const Lives& { return one_pool ? one_pool->lives : lives[q]; };
    std::vector<OfflinePlan> plans(npools);
    if (one_pool) {
        if (!schedule.empty()) {
            plans[0] = plan_offline(one_pool->lives, schedule, effort, one_pool->lower_bound,
                                    heap.get_pools()[0].overlay(), mode, enough, perturb);
            if (plans[0].extent < 0) return std::nullopt;
        }
    } else {
        for (std::size_t q = 0; q < npools; ++q) {
            if (subs[q].empty()) continue;
            lives[q] = analyse(subs[q]);
            plans[q] = plan_offline(lives[q], subs[q], effort, lower_bound_of(subs[q], lives[q]),
                                    heap.get_pools()[q].overlay(), mode, enough, perturb);
            if (plans[q].extent < 0) return std::nullopt;
        }
    }
    // Lives are in allocation order: a pool's k-th allocation is its k-th life.
    std::vector<std::size_t> allocated_in(npools, 0);
    HeapOverlay::PoolNames names;
    for (const auto& [buf, allocated] : schedule) {
        // The name is looked up once a step, as the beam search does.
        heap.look_up_name(buf.name, names);
        if (!allocated) {
            heap.release(buf, names);
            continue;
        }
        const std::size_t q = one_pool ? 0 : pool_of.at(buf.name);
        auto& pool = heap.get_pools()[q];
        const std::size_t idx = allocated_in[q]++;
        if (idx >= lives_of(q).lives.size())
            throw AssertionError(fmt::format("buffer {} is beyond the {} lives of its pool", buf.name, idx));
        const std::int64_t off = plans[q].offsets[idx];
        if (!pool.is_buffer_mappable(buf, false)) return std::nullopt;
        if (!buf.constraints.empty()) {
            const Slot candidate(buf.name, off, off + buf.size, 0.0, std::nullopt);
            for (const auto& k : buf.constraints)
                if (!k.fnc || !k.fnc(candidate, *k.fnc_args, pool)) return std::nullopt;
        }
        const std::int64_t top = std::max(pool.top(), off + buf.size);
        const std::int64_t bottom = std::min({std::int64_t{0}, pool.bottom(), off});
        if (top - bottom > pool.max_size) return std::nullopt;
        heap.allocate(buf, PoolChoice{static_cast<std::int64_t>(q), off,
                                      static_cast<bool>(plans[q].overlaid[idx]), 0},
                      names);
    }
    return heap;
}

// The largest extent of a one-pool placement whose record is sure to take at most `enough`
// bytes, none when no extent is (or when a buffer has placement conditions).
// The record moves the buffers up by the bottom rounded to the largest alignment; that adds
// nothing when every buffer has that alignment (every offset, the bottom included, is then a
// multiple of it), and less than the alignment otherwise. The full search differs from one
// that stops early only by going on: its offline extent is no larger, its online result is
// taken only when smaller, and conditions that could refuse its packing are excluded here, so
// its record too stays within `enough`.
std::optional<std::int64_t> enough_extent(const Lives& lives, std::int64_t pool_alignment,
                                          std::int64_t enough) {
    std::int64_t alignment = std::max<std::int64_t>(pool_alignment, 1);
    for (const auto& l : lives.lives) {
        if (!l.buf->constraints.empty()) return std::nullopt;
        alignment = std::max(alignment, l.buf->alignment);
    }
    bool uniform = true;
    for (const auto& l : lives.lives)
        if (l.buf->alignment != alignment) uniform = false;
    const std::int64_t extent = uniform ? enough : enough - (alignment - 1);
    if (extent < 0) return std::nullopt;
    return extent;
}

// Hash of the live placement of a heap overlay (order-independent).
std::uint64_t live_hash(const HeapOverlay& heap) {
    std::uint64_t h = 0;
    const auto& pools = heap.get_pools();
    for (std::size_t p = 0; p < pools.size(); ++p) {
        pools[p].for_each_live_hashed([&](std::size_t n, const MatchInterval& iv) {
            h += n * 0x9E3779B97F4A7C15ull ^
                 (static_cast<std::uint64_t>(iv.bottom) * 0xC2B2AE3D27D4EB4Full + p);
        });
        h ^= (static_cast<std::uint64_t>(pools[p].top()) * 0x165667B19E3779F9ull) +
             (static_cast<std::uint64_t>(pools[p].bottom()) << 1) + p;
    }
    return h;
}

// The online beam search over the heap overlay's own choices and ranking keys: its best
// placement, or the buffer no candidate could place and why.
struct BeamResult {
    std::optional<HeapOverlay> placement;
    bool ends_within = false;  // stopped where the search was sure to end within the bound asked
    std::string failed_buffer;
    std::string reason;
};

// With `resume`, the search starts from its state saved last before `schedule` parts from the
// schedule it saved; `save` is handed the beam before each step.
using BeamSave = std::function<void(std::size_t, const std::vector<HeapOverlay>&)>;
BeamResult beam_search(const AllocationStart& start, const Schedule& schedule, Effort eff,
                       const AllocLogger& logger, const BeamResume* resume = nullptr,
                       const BeamSave& save = {}, std::optional<std::int64_t> within = std::nullopt) {
    BeamResult out;
    const std::size_t width = beam_width(eff);
    std::vector<HeapOverlay> beam;
    std::size_t first = 0;
    std::optional<BeamResume::Resumed> resumed;
    if (resume != nullptr && eff == start.effort) resumed = resume->resume(start, schedule);
    if (resumed) {
        beam = std::move(resumed->beam);
        first = resumed->step;
    } else {
        beam.push_back(HeapOverlay(logger, start.pools, start.profile));
    }
    struct Cand {
        RankKey key;
        std::int64_t span;
        std::size_t parent;
        std::size_t index;
        PoolChoice choice;
        std::uint64_t hash;
    };
    bool failed = false;
    // Kept from step to step: a step allocates only its forks.
    ChoiceScratch scratch;
    std::vector<PoolChoice> choices;
    std::vector<std::int64_t> live_tops;
    std::vector<Cand> cands;
    std::vector<std::uint64_t> seen;
    std::unordered_set<std::uint64_t> seen_many;
    std::vector<HeapOverlay> next;
    std::vector<std::size_t> picked, last_child;
    HeapOverlay::PoolNames names;
    for (std::size_t step = first; step < schedule.size(); ++step) {
        if (save) save(step, beam);
        if (within && resumed && resume->ends_within(beam, step, *resumed, *within)) {
            out.placement = std::move(beam.front());
            out.ends_within = true;
            return out;
        }
        const auto& [buf, allocated] = schedule[step];
        // The beam's allocators share their pools' arenas: the name is looked up there once.
        beam.front().look_up_name(buf.name, names);
        if (!allocated) {
            for (auto& s : beam) s.release(buf, names);
            continue;
        }
        const std::uint64_t name_hash = std::hash<std::string>{}(buf.name);
        cands.clear();
        for (std::size_t p = 0; p < beam.size(); ++p) {
            const HeapOverlay& parent = beam[p];
            parent.get_choices(buf, choices, scratch);
            if (choices.empty()) continue;
            const auto& pools = parent.get_pools();
            std::int64_t total = 0;
            live_tops.assign(pools.size(), 0);
            for (std::size_t q = 0; q < pools.size(); ++q) {
                total += pools[q].size();
                std::int64_t t = std::numeric_limits<std::int64_t>::min();
                pools[q].for_each_live([&](const std::string&, const MatchInterval& iv) {
                    t = std::max(t, iv.top);
                });
                live_tops[q] = t;
            }
            const double perfect = MemPoolProperty::PERFECT_MATCH.second;
            const bool several = pools.size() >= 2;
            const std::size_t n_matches = several ? parent.match_count() : 0;
            const std::size_t perfect_count = several ? parent.perfect_match_count() : 0;
            const std::uint64_t base_hash = live_hash(parent);
            for (std::size_t c = 0; c < choices.size(); ++c) {
                const auto& ch = choices[c];
                const auto q = static_cast<std::size_t>(ch.pool_id);
                const auto& pool = pools[q];
                const std::int64_t top = std::max(pool.top(), ch.pool_offset + buf.size);
                const std::int64_t bottom = std::min(pool.bottom(), ch.pool_offset);
                const std::int64_t new_size = top - std::min<std::int64_t>(0, bottom);
                const std::int64_t size = total - pool.size() + new_size;
                double score = 1.0;
                if (pools.size() >= 2) {
                    const double m = pool.prop().match(buf.prop).second;
                    const auto cnt = perfect_count + (m == perfect ? 1 : 0);
                    score = 2.0 - static_cast<double>(cnt) /
                                      static_cast<double>(n_matches + 1);
                }
                const RankKey key = HeapOverlay::rank_key(
                    start.profile, eff, static_cast<double>(size),
                    static_cast<double>(parent.age() + 1), score,
                    static_cast<double>(parent.used_overlays() + (ch.use_overlay ? 1 : 0)),
                    static_cast<double>(parent.num_used_slots() + 1));
                // Tie-break: keep the live buffers packed (lower highest live top).
                const std::int64_t live_top = std::max(live_tops[q], ch.pool_offset + buf.size);
                const std::uint64_t h =
                    base_hash +
                    (name_hash * 0x9E3779B97F4A7C15ull ^
                     (static_cast<std::uint64_t>(ch.pool_offset) * 0xC2B2AE3D27D4EB4Full +
                      static_cast<std::uint64_t>(ch.pool_id))) +
                    static_cast<std::uint64_t>(top) * 31 + static_cast<std::uint64_t>(bottom);
                cands.push_back(Cand{key, live_top, p, c, ch, h});
            }
        }
        if (cands.empty()) {
            failed = true;
            out.failed_buffer = buf.name;
            out.reason = fmt::format(
                "no memory pool has room for buffer {} ({} bytes, alignment {})", buf.name,
                buf.size, buf.alignment);
            break;
        }
        const auto before = [](const Cand& a, const Cand& b) {
            if (!(a.key == b.key)) return a.key < b.key;
            if (a.span != b.span) return a.span < b.span;
            if (a.parent != b.parent) return a.parent < b.parent;
            return a.index < b.index;
        };
        // `before` is a total order (parent and index tell any two candidates apart), so any
        // sort gives the one order. Only the front is read, up to `width` placements not seen:
        // many candidates sort a front of them first, and the rest only when the front runs out.
        std::size_t sorted_to = cands.size();
        if (cands.size() <= 48) {
            for (std::size_t i = 1; i < cands.size(); ++i) {
                if (!before(cands[i], cands[i - 1])) continue;
                Cand moving = std::move(cands[i]);
                std::size_t j = i;
                for (; j > 0 && before(moving, cands[j - 1]); --j) cands[j] = std::move(cands[j - 1]);
                cands[j] = std::move(moving);
            }
        } else {
            sorted_to = std::min(cands.size(), 4 * width + 16);
            std::partial_sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(sorted_to), cands.end(),
                              before);
        }
        next.clear();
        next.reserve(width);
        seen.clear();
        seen_many.clear();
        // The placements already taken, by hash: a short list, a set once it is long.
        const auto first_seen = [&](std::uint64_t h) {
            if (!seen_many.empty()) return seen_many.insert(h).second;
            if (std::find(seen.begin(), seen.end(), h) != seen.end()) return false;
            seen.push_back(h);
            if (seen.size() > 32) seen_many.insert(seen.begin(), seen.end());
            return true;
        };
        picked.clear();
        for (std::size_t i = 0; i < cands.size() && picked.size() < width; ++i) {
            if (i == sorted_to) {
                std::sort(cands.begin() + static_cast<std::ptrdiff_t>(i), cands.end(), before);
                sorted_to = cands.size();
            }
            if (first_seen(cands[i].hash)) picked.push_back(i);
        }
        // The old beam is dropped after this step: a parent's last child takes its state.
        last_child.assign(beam.size(), picked.size());
        for (std::size_t k = 0; k < picked.size(); ++k) last_child[cands[picked[k]].parent] = k;
        for (std::size_t k = 0; k < picked.size(); ++k) {
            const Cand& c = cands[picked[k]];
            HeapOverlay child =
                last_child[c.parent] == k ? beam[c.parent].fork_by_moving() : beam[c.parent].fork();
            child.allocate(buf, c.choice, names);
            next.push_back(std::move(child));
        }
        std::swap(beam, next);
    }
    if (failed) return out;
    const HeapOverlay* best = nullptr;
    for (const auto& s : beam)
        if (s.better_than(best)) best = &s;
    out.placement = *best;
    return out;
}

// Whether two schedule steps are the same for a search: equal buffers (BufferAllocation's ==
// leaves their constraints out) with the same constraints, that is copies of one constraint
// (its argument list is shared by its copies).
bool same_step(const ScheduleEntry& a, const ScheduleEntry& b) {
    if (a.second != b.second || !(a.first == b.first)) return false;
    const auto& ka = a.first.constraints;
    const auto& kb = b.first.constraints;
    if (ka.size() != kb.size()) return false;
    for (std::size_t i = 0; i < ka.size(); ++i)
        if (ka[i].fnc_args == nullptr || ka[i].fnc_args != kb[i].fnc_args || ka[i].label != kb[i].label ||
            ka[i].fnc.target_type() != kb[i].fnc.target_type())
            return false;
    return true;
}

bool same_pools(const AllocationStart& a, const AllocationStart& b) {
    if (a.pools.size() != b.pools.size() || a.profile != b.profile || a.effort != b.effort) return false;
    for (std::size_t q = 0; q < a.pools.size(); ++q) {
        const HeapOverlayPool& x = a.pools[q];
        const HeapOverlayPool& y = b.pools[q];
        if (x.name() != y.name() || x.max_size != y.max_size || x.alignment() != y.alignment() ||
            x.overlay() != y.overlay() || x.base_address() != y.base_address() || x.order != y.order ||
            !(x.prop() == y.prop()) || x.age() != 0 || y.age() != 0)
            return false;
    }
    return true;
}

}  // namespace

struct BeamResume::Saved {
    std::size_t step = 0;  // schedule steps done
    std::vector<HeapOverlay> beam;
    std::vector<std::vector<HeapOverlayPool::ArenaMark>> marks;  // per member, per pool
    std::vector<std::string> read;  // buffers not placed from here on whose places later steps read
    bool constrained = false;       // a later step has constraints
};

BeamResume::BeamResume(AllocationStart start, Schedule schedule, std::size_t every)
    : start_(std::move(start)), schedule_(std::move(schedule)), every_(std::max<std::size_t>(every, 1)) {}

BeamResume::~BeamResume() = default;

const std::vector<BeamResume::Saved>& BeamResume::saved() const {
    std::call_once(once_, [&] {
        std::vector<Saved> made;
        const BeamResult result = beam_search(start_, schedule_, start_.effort, AllocLogger{}, nullptr,
                                              [&](std::size_t step, const std::vector<HeapOverlay>& beam) {
                                                  if (step == 0 || step % every_ != 0) return;
                                                  Saved& s = made.emplace_back(Saved{step, beam, {}, {}, false});
                                                  for (const auto& member : beam) s.marks.push_back(member.arena_marks());
                                              });
        if (result.placement) final_size_ = result.placement->size();
        // What the steps from each saved one on read of the buffers they do not place: the places
        // of those their overlay rules refer to; constraints may read anything.
        std::unordered_map<std::string, std::size_t> allocated_at;
        for (std::size_t i = 0; i < schedule_.size(); ++i)
            if (schedule_[i].second) allocated_at.emplace(schedule_[i].first.name, i);
        std::vector<std::string> refs;
        bool constrained = false;
        std::size_t i = schedule_.size();
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            for (; i > it->step; --i) {
                const auto& [buf, allocated] = schedule_[i - 1];
                if (!buf.constraints.empty()) constrained = true;
                if (allocated)
                    for (const auto& o : buf.overlays) refs.push_back(o.depends_on());
            }
            it->constrained = constrained;
            for (const auto& name : refs) {
                const auto at = allocated_at.find(name);
                if ((at == allocated_at.end() || at->second < it->step) &&
                    std::find(it->read.begin(), it->read.end(), name) == it->read.end())
                    it->read.push_back(name);
            }
        }
        saved_ = std::move(made);
    });
    return saved_;
}

std::optional<BeamResume::Resumed> BeamResume::resume(const AllocationStart& start,
                                                      const Schedule& schedule) const {
    if (!same_pools(start, start_)) return std::nullopt;
    const std::size_t common = std::min(schedule.size(), schedule_.size());
    // A state saved after its first step at most: a search from the start costs as little.
    if (common <= every_) return std::nullopt;
    std::size_t parted = 0;
    while (parted < common && same_step(schedule[parted], schedule_[parted])) ++parted;
    const std::vector<Saved>& all = saved();
    // The last state saved with no step past the parting done.
    auto it = std::upper_bound(all.begin(), all.end(), parted,
                               [](std::size_t p, const Saved& s) { return p < s.step; });
    if (it == all.begin()) return std::nullopt;
    const Saved& from = *std::prev(it);
    Resumed out;
    out.step = from.step;
    std::size_t same = 0;  // steps the two schedules end with alike
    while (same < common && same_step(schedule[schedule.size() - 1 - same], schedule_[schedule_.size() - 1 - same]))
        ++same;
    out.same_from = schedule.size() - same;
    out.shift = static_cast<std::ptrdiff_t>(schedule_.size()) - static_cast<std::ptrdiff_t>(schedule.size());
    out.beam.reserve(from.beam.size());
    HeapOverlayPool::ArenaCopies copies;
    for (std::size_t k = 0; k < from.beam.size(); ++k) out.beam.push_back(from.beam[k].detached(from.marks[k], copies));
    return out;
}

bool BeamResume::ends_within(const std::vector<HeapOverlay>& beam, std::size_t step, const Resumed& from,
                             std::int64_t extent) const {
    if (!final_size_ || *final_size_ > extent || step < from.same_from) return false;
    const auto at = static_cast<std::ptrdiff_t>(step) + from.shift;
    const std::vector<Saved>& all = saved();
    const auto it = std::lower_bound(all.begin(), all.end(), static_cast<std::size_t>(at),
                                     [](const Saved& s, std::size_t a) { return s.step < a; });
    if (it == all.end() || it->step != static_cast<std::size_t>(at) || it->constrained) return false;
    const Saved& saved = *it;
    if (saved.beam.size() != beam.size()) return false;
    // The ranking keys read a member's age (and, at the least effort, its overlays used) besides
    // what its pools offer: they must differ by one amount over the beam, none where the key
    // divides by the age.
    const std::int64_t age_shift = beam.front().age() - saved.beam.front().age();
    const std::int64_t overlay_shift = beam.front().used_overlays() - saved.beam.front().used_overlays();
    if (start_.effort == Effort::MEDIUM && age_shift != 0) return false;
    for (std::size_t k = 0; k < beam.size(); ++k) {
        const HeapOverlay& a = beam[k];
        const HeapOverlay& b = saved.beam[k];
        if (a.age() - b.age() != age_shift || a.used_overlays() - b.used_overlays() != overlay_shift ||
            a.profile() != b.profile() || a.get_pools().size() != 1 || b.get_pools().size() != 1 ||
            !a.get_pools()[0].offers_alike(b.get_pools()[0], saved.read))
            return false;
    }
    return true;
}

std::vector<std::size_t> BeamResume::saved_steps() const {
    std::vector<std::size_t> out;
    for (const auto& s : saved()) out.push_back(s.step);
    return out;
}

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
            const auto s = buf.size;
            sizes[buf.name] = s;
            if (__builtin_add_overflow(live, s, &live))
                throw OverflowError(fmt::format("the buffers live with {} take more than {} bytes", buf.name,
                                                std::numeric_limits<std::int64_t>::max()));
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

HeapOverlayAllocator::HeapOverlayAllocator(const MemoryOptions* options, bool overlay, AllocLogger logger)
    : overlay_(overlay), logger_(std::move(logger)) {
    if (options != nullptr) {
        if (options->effort) effort = effort_from_string(*options->effort);
        // The profile is a preference whose permitted names the option checker owns: a name
        // this allocator does not know leaves the SIZE profile.
        if (options->profile) {
            try {
                profile = profile_from_string(*options->profile);
            } catch (const ValueError&) {
                if (logger_)
                    logger_(fmt::format("---[HeapOverlayAllocator] unknown profile '{}', using SIZE", *options->profile));
            }
        }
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
    report_.lower_bound = lower_bound_of(schedule, lives);
    const Effort eff = start.effort;

    bool any_overlay = false;
    for (const auto& l : lives.lives)
        if (!l.buf->overlays.empty()) any_overlay = true;

    // Offline packing: with one pool at once; with several, per pool once the beam search
    // has chosen each buffer's pool.
    std::optional<HeapOverlay> offline;
    HeapOverlay probe(logger_, start.pools, start.profile);
    const bool single_pool = probe.get_pools().size() == 1;
    // The extent below which the offline packing already answers the caller's `enough`.
    std::optional<std::int64_t> stop_at;
    if (use_offline && single_pool && enough && start.profile == HeapOverlayProfile::SIZE)
        stop_at = enough_extent(lives, probe.get_pools()[0].alignment(), *enough);
    // The placements handed on are moved, not copied: each is the try's last use of it.
    const auto within = [&](HeapOverlay&& found, const char* search) {
        auto result = std::make_shared<HeapOverlay>(std::move(found));
        result->finalize(schedule);
        report_.success = true;
        report_.within_enough = true;
        if (logger_)
            logger_(fmt::format("---[HeapOverlayAllocator] {} buffers: size {} within {} ({} "
                                "search, lower bound {})",
                                lives.lives.size(), result->size(), *enough, search,
                                report_.lower_bound));
        return std::pair<std::shared_ptr<HeapOverlay>, bool>{result, true};
    };
    const PackingMode packing{reuse_packings, index_packings};
    // One pool: every buffer is in it, and the schedule's lives are its own.
    std::optional<OnePool> one_pool;
    if (single_pool) one_pool.emplace(OnePool{lives, report_.lower_bound});
    const std::unordered_map<std::string, std::size_t> pool_of;
    // Asked only whether the placement fits, the cheap tries come first: the offline packing
    // of its starting orders, then the beam search (kept for the full search below).
    std::optional<BeamResult> searched;
    if (stop_at) {
        auto first = repack(start, schedule, pool_of, eff, logger_, packing, stop_at, false, one_pool);
        if (first && first->size() <= *stop_at) return within(std::move(*first), "offline");
        if (use_online) {
            searched = beam_search(start, schedule, eff, logger_, logger_ ? nullptr : resume.get(), {},
                                   within_size_only ? stop_at : std::nullopt);
            if (searched->placement && (searched->ends_within || searched->placement->size() <= *stop_at)) {
                report_.unfinished = searched->ends_within;
                return within(std::move(*searched->placement), "online");
            }
        }
    }
    if (use_offline && single_pool) {
        offline = repack(start, schedule, pool_of, eff, logger_, packing, stop_at, true, one_pool);
        if (offline) report_.offline_size = offline->size();
    }
    if (offline && stop_at && offline->size() <= *stop_at) return within(std::move(*offline), "offline");

    // Online beam search over the heap overlay's own choices and ranking keys. Without
    // overlays it cannot go below the lower bound, so an offline packing there ends the search.
    std::optional<HeapOverlay> online;
    const bool need_online =
        use_online && !(offline && !any_overlay && offline->size() <= report_.lower_bound);
    if (need_online) {
        BeamResult beam = searched ? std::move(*searched)
                                    : beam_search(start, schedule, eff, logger_, logger_ ? nullptr : resume.get());
        report_.failed_buffer = beam.failed_buffer;
        report_.reason = beam.reason;
        if (beam.placement) {
            online = std::move(beam.placement);
            report_.online_size = online->size();
            if (use_offline && !single_pool) {
                std::unordered_map<std::string, std::size_t> pool_of;
                const auto& pools = online->get_pools();
                for (std::size_t q = 0; q < pools.size(); ++q)
                    for (const auto& l : lives.lives)
                        if (pools[q].slot_of(l.buf->name)) pool_of.emplace(l.buf->name, q);
                offline = repack(start, schedule, pool_of, eff, logger_, packing);
                if (offline) report_.offline_size = offline->size();
            }
        }
    }
    if (!online && !offline) {
        if (report_.reason.empty())
            report_.reason = "no search found a placement of the schedule";
        report_.success = false;
        return {std::make_shared<HeapOverlay>(logger_, start.pools, start.profile), false};
    }

    std::shared_ptr<HeapOverlay> result;
    if (online && offline) {
        result = std::make_shared<HeapOverlay>(offline->better_than(&*online) ? std::move(*offline)
                                                                              : std::move(*online));
    } else if (online) {
        result = std::make_shared<HeapOverlay>(std::move(*online));
    } else {
        result = std::make_shared<HeapOverlay>(std::move(*offline));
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
            // An empty buffer holds no byte to share, wherever its offset lies.
            if (wi.bottom == wi.top || wj.bottom == wj.top) continue;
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

}  // namespace corvane
