/*
 * Keeps the placement of buffers in one memory pool: it proposes offsets for a buffer, books the
 * one the caller picks, and at the end turns the booked slots into a record whose offsets start at
 * zero or above. Interval records and names live in an arena that forks share, while each fork has
 * its own lists of entry indices into it, so a search can branch cheaply. A released buffer leaves
 * only the live list `_used`; its slot stays known for later overlays and for the final record.
 * Offsets may be negative while the search runs, because the pool can grow downwards too, and
 * `get_allocations` shifts them. Call `finalize` before `get_allocations` when the slots should
 * carry their epochs.
 */
#include "irs/allocation/heap_overlay_pool.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/exceptions.hpp"

namespace corvane {

namespace {

// The sign goes before the prefix: -16 becomes "-0x10", not a two's complement pattern.
std::string hex_text(std::int64_t v) {
    if (v < 0) return fmt::format("-0x{:x}", -v);
    return fmt::format("0x{:x}", v);
}

std::string opt_text(const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : std::string("None");
}

std::string list_text(const std::vector<std::int64_t>& v) {
    return fmt::format("[{}]", fmt::join(v, ", "));
}

// A power of two shares no bit with its predecessor: 64 & 63 is 0, while 96 & 95 is 64. The test
// for v > 0 is needed because 0 would pass the bit test.
bool is_power_of_two(std::int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

// The placement search runs these checks for every offset it tries: the message is formatted
// only when one fails.
template <typename... Args>
void assert_that(bool condition, fmt::format_string<Args...> format, Args&&... args) {
    // Only the formatting is put off; the arguments are still evaluated on every call, so keep
    // them cheap on the search path.
    if (!condition) throw AssertionError(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

nlohmann::ordered_json PoolRecord::to_json() const {
    // The ordered JSON type keeps the keys in the order of insertion, so moving these lines
    // changes the printed text.
    nlohmann::ordered_json j;
    j["name"] = name;
    j["pool_id"] = pool_id;
    j["base_address"] = base_address;
    auto s = nlohmann::ordered_json::array();
    for (const auto& slot : slots) s.push_back(slot.to_list());
    j["slots"] = s;
    j["max_size"] = max_size;
    j["min_size"] = min_size;
    j["free_size"] = free_size;
    j["order"] = order;
    j["alignment"] = alignment;
    j["prop"] = prop.str();
    return j;
}

std::string PoolRecord::str() const { return to_json().dump(); }

// Prints only the options that are set, in the style of a Python dict, such as {'name': 'a',
// 'overlay': True}. The constructor puts this text into its error message.
std::string PoolOptions::str() const {
    std::vector<std::string> parts;
    if (name) parts.push_back(fmt::format("'name': '{}'", *name));
    if (max_size) parts.push_back(fmt::format("'max_size': {}", *max_size));
    if (alignment) parts.push_back(fmt::format("'alignment': {}", *alignment));
    if (overlay) parts.push_back(fmt::format("'overlay': {}", *overlay ? "True" : "False"));
    if (base_address) {
        if (const auto* s = std::get_if<std::string>(&*base_address))
            parts.push_back(fmt::format("'base_address': '{}'", *s));
        else
            parts.push_back(
                fmt::format("'base_address': {}", std::get<std::int64_t>(*base_address)));
    }
    if (prop) parts.push_back(fmt::format("'prop': {}", prop->str()));
    if (order) parts.push_back(fmt::format("'order': {}", *order));
    // The doubled braces are literal ones around the joined parts; with no option set the result
    // is {}.
    return fmt::format("{{{}}}", fmt::join(parts, ", "));
}

// ---------------------------------------------------------------------------------------------
// Construction, state and views

HeapOverlayPool::HeapOverlayPool(AllocLogger logger, const PoolOptions& options)
    : HeapAllocator(std::move(logger), options.name.value_or(DEFAULT_MEM_POOL_NAME)) {
    // A missing or negative maximum means no limit and becomes AI_MAX_INT below. Zero is kept as
    // it is, and `is_buffer_mappable` then turns every buffer away.
    const std::int64_t requested_max = options.max_size.value_or(-1);
    _alignment = options.alignment.value_or(1);
    _overlay = options.overlay.value_or(true);
    // The base address is kept as text: a string is taken unchanged and a number is written in
    // hex, so 4096 becomes "0x1000".
    if (options.base_address) {
        if (const auto* s = std::get_if<std::string>(&*options.base_address))
            _base_address = *s;
        else
            _base_address = hex_text(std::get<std::int64_t>(*options.base_address));
    }
    _prop = options.prop.value_or(MemPoolProperty::default_());
    max_size = requested_max >= 0 ? requested_max : AI_MAX_INT;
    order = options.order.value_or(0);
    // A pool alignment that is no power of two would break every offset rule below.
    if (order < 0 || !is_power_of_two(_alignment))
        throw AssertionError("Invalid arguments provided: " + options.str());
}

// Scores come in allocation order and include buffers released since, because `_slots` never loses
// an entry on release.
std::vector<double> HeapOverlayPool::matches() const {
    std::vector<double> out;
    out.reserve(_slots.size());
    for (auto e : _slots) out.push_back(record(e).match);
    return out;
}

// Only a strictly smaller pool wins, so on equal sizes the earlier candidate stays. No other pool
// counts as beaten.
bool HeapOverlayPool::better_than(const HeapOverlayPool* other) const {
    if (other == nullptr) return true;
    return size() < other->size();
}

// Empties the placement but leaves the configuration (name, limit, alignment, property, order) in
// place. The arena is replaced rather than emptied, since other pools may still index into it.
HeapOverlayPool& HeapOverlayPool::clear() {
    _arena = std::make_shared<Arena>();  // forks keep the old records
    _slots.clear();
    _by_name.clear();
    _used.clear();
    _perfect_matches = 0;
    _top = 0;
    _bottom = 0;
    _stats = kDefaultStats;
    _depth = 0;
    return *this;
}

// Both pools go on appending to the same arena. That works because an entry index is never reused
// and each pool reads only the entries in its own lists.
HeapOverlayPool HeapOverlayPool::fork() const {
    HeapOverlayPool child(*this);  // shares the interval records, copies the containers
    child._depth = _depth + 1;
    return child;
}

// Spares the copy of the containers when this pool's own state is no longer needed. The depth is
// read first, before the move takes the contents away.
HeapOverlayPool HeapOverlayPool::fork_by_moving() {
    const int depth = _depth;
    HeapOverlayPool child(std::move(*this));
    child._depth = depth + 1;
    return child;
}

// Hashes and looks up a name once, so that the calls for one buffer on several forks of an arena
// can share the work. The count of known names tells `name_id_of` later which names are new since
// then.
HeapOverlayPool::NameId HeapOverlayPool::look_up_name(const std::string& name) const {
    const std::size_t hash = std::hash<std::string_view>{}(name);
    return NameId{_arena, _arena->find(name, hash), _arena->names.size(), hash};
}

// Marks how far the arena is filled now. Records and names are only appended, so everything a pool
// refers to at this moment lies before the mark.
HeapOverlayPool::ArenaMark HeapOverlayPool::arena_mark() const {
    return ArenaMark{_arena->intervals.size(), _arena->names.size()};
}

// Copies the pool together with the part of its arena before the mark, so that the copy no longer
// depends on what other forks append. The mark must be taken after the pool's last allocation, or
// its lists would point past the end of the copied records.
HeapOverlayPool HeapOverlayPool::detached(const ArenaMark& mark, ArenaCopies& copies) const {
    std::shared_ptr<Arena> arena;
    // Pools that shared an arena must share its copy as well: the first one makes the copy and the
    // others find it here, where their mark is not looked at again.
    for (const auto& [from, copy] : copies.made_)
        if (from == _arena.get()) arena = std::static_pointer_cast<Arena>(copy);
    if (!arena) {
        const Arena& a = *_arena;
        assert_that(mark.records <= a.intervals.size() && mark.names <= a.names.size(),
                    "pool {} has {} records and {} names, fewer than the {} and {} of its mark", _name,
                    a.intervals.size(), a.names.size(), mark.records, mark.names);
        arena = std::make_shared<Arena>();
        const auto records = static_cast<std::ptrdiff_t>(mark.records);
        const auto names = static_cast<std::ptrdiff_t>(mark.names);
        // Copying a prefix leaves each index as it was, so the entries in `_slots`, `_used` and
        // `_by_name` stay valid without being translated.
        arena->intervals.assign(a.intervals.begin(), a.intervals.begin() + records);
        arena->entry_name.assign(a.entry_name.begin(), a.entry_name.begin() + records);
        arena->names.assign(a.names.begin(), a.names.begin() + names);
        arena->name_hashes.assign(a.name_hashes.begin(), a.name_hashes.begin() + names);
        arena->name_ids.reserve(mark.names);
        // The lookup table is built anew from the copied names and stored hashes; no key is taken
        // from the old arena and no name is hashed again.
        for (std::size_t i = 0; i < mark.names; ++i)
            arena->name_ids.emplace(Arena::NameKey{arena->names[i], arena->name_hashes[i]},
                                    static_cast<std::int32_t>(i));
        copies.made_.emplace_back(_arena.get(), arena);
    }
    HeapOverlayPool out(*this);
    out._arena = std::move(arena);
    // The copy constructor may leave these containers sharing storage with the source; this gives
    // the result storage of its own.
    out._slots.unshare();
    out._by_name.unshare();
    return out;
}

// Tells whether two pools would offer the same places from here on, given the names in `read` that
// later steps look up. Age and the other statistics are not compared, so equal ranking keys have
// to be checked separately.
bool HeapOverlayPool::offers_alike(const HeapOverlayPool& other, const std::vector<std::string>& read) const {
    if (_top != other._top || _bottom != other._bottom || max_size != other.max_size ||
        _alignment != other._alignment || _overlay != other._overlay || !(_prop == other._prop) ||
        _used.size() != other._used.size())
        return false;
    // Live buffers are compared position by position, so the same set allocated in a different
    // order counts as different.
    for (std::size_t i = 0; i < _used.size(); ++i) {
        const MatchInterval& a = record(_used[i]);
        const MatchInterval& b = other.record(other._used[i]);
        if (a.bottom != b.bottom || a.top != b.top || a.match != b.match || name_of(_used[i]) != other.name_of(other._used[i]))
            return false;
    }
    // Names read later may belong to released buffers, which `_used` no longer lists but whose
    // slots can still be overlaid. Both pools must know the name at the same bounds, or neither
    // may know it.
    for (const auto& name : read) {
        const MatchInterval* a = slot_of(name);
        const MatchInterval* b = other.slot_of(name);
        if ((a == nullptr) != (b == nullptr)) return false;
        if (a != nullptr && (a->bottom != b->bottom || a->top != b->top)) return false;
    }
    return true;
}

// Finds the arena's id of a name, or -1. A hint counts only for the arena it was made from; for
// another arena just its hash is of use.
std::int32_t HeapOverlayPool::name_id_of(const std::string& name, const NameId* hint) const {
    // Ids are never reassigned; a name unknown then is one of the names added since, or unknown.
    if (hint != nullptr && hint->arena.get() == _arena.get()) {
        if (hint->id >= 0) return hint->id;
        const std::size_t n = _arena->names.size();
        // A few new names are compared directly, which avoids the table: with 10 names known at
        // the hint and 12 now, only names 10 and 11 are checked. Beyond 4 new names the table
        // lookup takes over.
        if (hint->names_known <= n && n - hint->names_known <= 4) {
            for (std::size_t i = hint->names_known; i < n; ++i)
                if (_arena->names[i] == name) return static_cast<std::int32_t>(i);
            return -1;
        }
    }
    return _arena->find(name, hint != nullptr ? hint->hash : std::hash<std::string_view>{}(name));
}

// Gives the entry for a name in this pool, live or released, or -1. The arena may know a name that
// only another fork has allocated; `_by_name` is then too short or holds -1 there.
std::int32_t HeapOverlayPool::entry_of(const std::string& name, const NameId* hint) const {
    const std::int32_t id = name_id_of(name, hint);
    if (id < 0) return -1;
    return static_cast<std::size_t>(id) < _by_name.size() ? _by_name[static_cast<std::size_t>(id)] : -1;
}

// Finds released buffers as well, which the overlay search relies on. Use `has_buffer` to ask
// whether a buffer is still live.
const MatchInterval* HeapOverlayPool::slot_of(const std::string& name) const {
    const auto e = entry_of(name);
    return e < 0 ? nullptr : &record(e);
}

std::vector<std::string> HeapOverlayPool::used_names() const {
    std::vector<std::string> out;
    out.reserve(_used.size());
    for (auto e : _used) out.push_back(name_of(e));
    return out;
}

bool HeapOverlayPool::has_buffer(const BufferAllocation& buf) const { return has_buffer(buf, nullptr); }

// True only for a live buffer. A live buffer under this name but with another size is an error and
// throws instead of returning false.
bool HeapOverlayPool::has_buffer(const BufferAllocation& buf, const NameId* name) const {
    const auto e = entry_of(buf.name, name);
    if (e < 0 || std::find(_used.begin(), _used.end(), e) == _used.end()) return false;
    const MatchInterval* iv = &record(e);
    assert_that(iv != nullptr && iv->size() == buf.size,
                "buffer {} held by pool {} with another size", buf.name, _name);
    return true;
}

bool HeapOverlayPool::is_buffer_mappable(const BufferAllocation& buf, bool permissive) const {
    if (max_size <= 0) return false;
    return _prop.match(buf.prop, permissive).first;
}

std::string HeapOverlayPool::str() const {
    std::vector<std::string> entries;
    for (auto e : _slots) entries.push_back(name_of(e) + ": " + record(e).str());
    return fmt::format("{} - Age: {} {{{}}}", _name, age(), fmt::join(entries, ", "));
}

// ---------------------------------------------------------------------------------------------
// Allocation, release, views

HeapOverlayPool& HeapOverlayPool::allocate(const BufferAllocation& buf,
                                           std::pair<std::int64_t, std::int64_t> offset) {
    return allocate(buf, offset, nullptr);
}

// Books the buffer at `offset.first`; the end of its slot follows from the buffer's size. All
// checks come before the first change, so a rejected buffer leaves the pool and the arena as they
// were. Free space and overlap are not checked here: the caller must pass an offset that
// `get_choices` offered.
HeapOverlayPool& HeapOverlayPool::allocate(const BufferAllocation& buf, std::pair<std::int64_t, std::int64_t> offset,
                                           const NameId* name) {
    // A name can be booked once per pool. Release leaves `_by_name` filled, so even a released
    // buffer cannot come back under the same name until `clear`.
    const std::int32_t known_id = name_id_of(buf.name, name);
    if (known_id >= 0 && static_cast<std::size_t>(known_id) < _by_name.size() &&
        _by_name[static_cast<std::size_t>(known_id)] >= 0) {
        std::vector<std::string> names;
        for (auto e : _slots) names.push_back("'" + name_of(e) + "'");
        throw AssertionError(
            fmt::format("{} already in [{}]", buf.name, fmt::join(names, ", ")));
    }
    assert_that(is_power_of_two(buf.alignment), "buffer {} has alignment {}, not a power of two",
                buf.name, buf.alignment);
    const std::int64_t start = offset.first;
    // Offsets below zero are normal here, hence the floor modulo: -64 with alignment 64 gives 0
    // and passes.
    assert_that(floor_mod(start, buf.alignment) == 0,
                "offset {} of buffer {} is not a multiple of its alignment {}", start, buf.name,
                buf.alignment);
    const auto m = _prop.match(buf.prop, false);
    if (!m.first)
        throw AssertionError(fmt::format("{} not allocatable on pool {}", buf.name, _name));
    std::size_t name_id = 0;
    if (known_id >= 0) {
        name_id = static_cast<std::size_t>(known_id);
    } else {
        // Unknown to the arena (name_id_of is exact): it learns the name, hashed once.
        const std::size_t hash = name != nullptr ? name->hash : std::hash<std::string_view>{}(buf.name);
        name_id = _arena->names.size();
        _arena->names.push_back(buf.name);
        _arena->name_hashes.push_back(hash);
        _arena->name_ids.emplace(Arena::NameKey{_arena->names.back(), hash}, static_cast<std::int32_t>(name_id));
    }
    // The index is taken before the append and becomes the new record's position. The interval and
    // its name id must be appended together, since both lists are read with the same index.
    const auto e = static_cast<std::int32_t>(_arena->intervals.size());
    _arena->intervals.emplace_back(start, start + buf.size, m.second);
    _arena->entry_name.push_back(static_cast<std::int32_t>(name_id));
    // Other forks may have added names to the arena that this pool never saw; the gaps are filled
    // with -1, which `entry_of` reads as not allocated here.
    if (_by_name.size() <= name_id) _by_name.grow(name_id + 1, -1);
    _by_name.set(name_id, e);
    _used.push_back(e);
    _slots.push_back(e);
    if (m.second == MemPoolProperty::PERFECT_MATCH.second) ++_perfect_matches;
    const MatchInterval* iv = &record(e);
    // The bounds only widen. Release does not pull them back, so the pool's extent is the peak
    // over its whole history.
    if (iv->top > _top) _top = iv->top;
    if (iv->bottom < _bottom) _bottom = iv->bottom;
    _stats.size_allocated += buf.size;
    _stats.age += 1;
    // `min_size` is the high-water mark of the live bytes: allocate 100 and 50, release 100,
    // allocate 60, and it stays at 150 while 110 bytes are live.
    if (_stats.size_allocated > _stats.min_size) _stats.min_size = _stats.size_allocated;
    _stats.max_alignment = std::max({_stats.max_alignment, buf.alignment, _alignment});
    return *this;
}

HeapOverlayPool& HeapOverlayPool::release(const BufferAllocation& buf) { return release(buf, nullptr); }

// Takes the buffer off the live list, which makes its space a hole for later choices. The record
// stays in `_slots` and `_by_name`. Releasing an unknown or already released buffer throws.
HeapOverlayPool& HeapOverlayPool::release(const BufferAllocation& buf, const NameId* name) {
    const auto e = entry_of(buf.name, name);
    const auto it = e < 0 ? _used.end() : std::find(_used.begin(), _used.end(), e);
    if (it == _used.end())
        throw KeyError(fmt::format("buffer {} is not live in pool {}", buf.name, _name));
    _used.erase(it);
    _stats.size_allocated -= record(e).size();
    // Age counts allocations and releases alike, and the ranking keys use it as a measure of
    // progress.
    _stats.age += 1;
    return *this;
}

std::vector<std::pair<std::string, MatchInterval>> HeapOverlayPool::allocated_slots() const {
    std::vector<std::pair<std::string, MatchInterval>> out;
    out.reserve(_used.size());
    for (auto e : _used) out.emplace_back(name_of(e), record(e));
    // The stable sort keeps buffers with the same bottom, such as overlaid ones, in allocation
    // order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.second.bottom < b.second.bottom;
    });
    return out;
}

std::vector<MatchInterval> HeapOverlayPool::_allocated_slots() const {
    std::vector<MatchInterval> out;
    out.reserve(_used.size());
    for (auto e : _used) out.push_back(record(e));
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.bottom < b.bottom; });
    return out;
}

std::vector<MatchInterval> HeapOverlayPool::free_slots() const {
    std::vector<MatchInterval> out;
    std::vector<std::pair<std::int64_t, std::int64_t>> live;
    free_slots_into(out, live);
    return out;
}

// Writes the holes between `_bottom` and `_top` into the caller's vectors, which the search reuses
// to avoid allocating memory for each buffer.
void HeapOverlayPool::free_slots_into(std::vector<MatchInterval>& out,
                                      std::vector<std::pair<std::int64_t, std::int64_t>>& live) const {
    // The holes depend only on the bounds: live buffers of one bottom may come in any order.
    live.clear();
    for (auto e : _used) live.emplace_back(record(e).bottom, record(e).top);
    std::sort(live.begin(), live.end());
    out.clear();
    // The cursor holds the highest end seen so far. With bounds [-64, 256) and live slots [0, 128)
    // and [64, 192), the holes are [-64, 0) and [192, 256).
    std::int64_t cursor = _bottom;
    for (const auto& [bottom, top] : live) {
        if (bottom > cursor) out.emplace_back(cursor, bottom, 0.0);
        cursor = std::max(cursor, top);  // nested or overlapping live buffers: no gap inside
    }
    if (_top > cursor) out.emplace_back(cursor, _top, 0.0);
}

std::vector<MatchInterval> HeapOverlayPool::used_slots() const {
    std::vector<MatchInterval> out;
    out.reserve(_used.size());
    for (auto e : _used) out.push_back(record(e));
    return out;
}

double HeapOverlayPool::fragmentation() const {
    std::vector<std::int64_t> sizes;
    for (const auto& f : free_slots()) sizes.push_back(f.size());
    return _fragmentation_index(sizes);
}

// Rounds an offset towards the limit, or gives nothing when the aligned value would pass it.
// Offset 100 with alignment 64 and limit 200 gives 128, but with limit 110 nothing fits. From 200
// down to limit 100 it gives 192.
std::optional<std::int64_t> HeapOverlayPool::_align_offset(std::int64_t offset,
                                                           std::int64_t alignment,
                                                           std::int64_t limit,
                                                           const std::string& msg) const {
    std::optional<std::int64_t> result;
    if (limit < offset) {
        const auto r = align_floor(offset, alignment);
        if (r >= limit) result = r;
    } else {
        const auto r = align_ceil(offset, alignment);
        if (r <= limit) result = r;
    }
    if ((!result || *result != offset) && debug_on())
        debug(fmt::format("[align_offset] {} {} -> {} limit: {} alignment: {}", msg, offset,
                          opt_text(result), limit, alignment));
    return result;
}

// ---------------------------------------------------------------------------------------------
// Placement choices

bool HeapOverlayPool::meets_foreign_live(const BufferAllocation& buf,
                                         const std::string& overlaid, std::int64_t bottom,
                                         std::int64_t top) const {
    // Tells whether the range would cut into a live buffer that `buf` may not share memory with.
    // The overlaid buffer and every other buffer in `buf.overlays` are permitted.
    for (auto e : _used) {
        const MatchInterval* iv = &record(e);
        const std::string& n = name_of(e);
        // Ranges are half open, so slots that only touch, such as [0, 64) and [64, 128), do not
        // meet.
        if (!(iv->bottom < top && bottom < iv->top)) continue;
        bool permitted = n == overlaid;
        for (const auto& o : buf.overlays)
            if (o.depends_on() == n) {
                permitted = true;
                break;
            }
        if (!permitted) return true;
    }
    return false;
}

// Checks the whole span the pool would have afterwards, on both sides at once: with bounds [0,
// 256), a slot at [-64, 64) needs 320 bytes.
bool HeapOverlayPool::fits_extent(std::int64_t bottom, std::int64_t top) const {
    const std::int64_t new_top = std::max(_top, top);
    const std::int64_t new_bottom = std::min({std::int64_t{0}, _bottom, bottom});
    return _is_allocable(new_top - new_bottom);
}

std::optional<std::int64_t> HeapOverlayPool::_get_overlay_offset_down(
    const BufferAllocation& buf, const OverlayInfo& overlay,
    const std::vector<MatchInterval>& free_slots) const {
    return _get_overlay_offset(buf, overlay, free_slots, false);
}

std::optional<std::int64_t> HeapOverlayPool::_get_overlay_offset_up(
    const BufferAllocation& buf, const OverlayInfo& overlay,
    const std::vector<MatchInterval>& free_slots) const {
    return _get_overlay_offset(buf, overlay, free_slots, true);
}

// Finds one place for the buffer that starts at the overlaid slot's bottom, moved by the margin:
// upwards for `up`, downwards otherwise. For a slot [128, 256) with margin 16 and alignment 64, up
// gives 192 and down gives 64. It gives nothing if the overlaid buffer was never in this pool.
std::optional<std::int64_t> HeapOverlayPool::_get_overlay_offset(const BufferAllocation& buf,
                                                                  const OverlayInfo& overlay,
                                                                  const std::vector<MatchInterval>& free_slots,
                                                                  bool up) const {
    const std::int64_t margin = overlay.margin();
    assert_that(margin >= 0, "negative overlay margin {} for buffer {}", margin, buf.name);
    const MatchInterval* in_slot = slot_of(overlay.depends_on());
    if (in_slot == nullptr) return std::nullopt;
    const std::int64_t start = up ? align_ceil(in_slot->bottom + margin, buf.alignment)
                                  : align_floor(in_slot->bottom - margin, buf.alignment);
    const Interval buf_interval(start, start + buf.size);
    // The side the buffer may stick out of the overlaid one: the overlaid slot's edge there
    // and the pool's.
    const std::int64_t slot_edge = up ? in_slot->top : in_slot->bottom;
    const std::int64_t pool_edge = up ? _top : _bottom;
    std::optional<std::int64_t> result;
    if (in_slot->contains(buf_interval)) {
        result = start;
    } else {
        // The hole next to the overlaid slot on that side.
        const MatchInterval* gap = nullptr;
        for (const auto& f : free_slots)
            if ((up ? f.bottom : f.top) == slot_edge) {
                gap = &f;
                break;
            }
        // A hole that reaches the pool's edge does not have to hold the whole buffer, because the
        // pool can grow there. A hole closed by a live buffer has to.
        const bool gap_at_pool_edge = gap != nullptr && (up ? gap->top : gap->bottom) == pool_edge;
        if (gap != nullptr && !gap_at_pool_edge &&
            (up ? gap->top >= buf_interval.top : buf_interval.bottom >= gap->bottom)) {
            result = start;
        } else if (gap_at_pool_edge || slot_edge == pool_edge) {
            // The delta is negative when the buffer ends inside the hole at the edge; then the
            // pool does not grow at all.
            const std::int64_t delta = up ? buf_interval.top - _top : _bottom - buf_interval.bottom;
            if (_is_allocable(size() + delta)) result = start;
        }
    }
    // The buffer may reach past the overlaid one: it must neither meet another live buffer
    // (a released slot may hold a newer buffer by now) nor grow the pool past its limit.
    if (result && (meets_foreign_live(buf, overlay.depends_on(), buf_interval.bottom, buf_interval.top) ||
                   !fits_extent(buf_interval.bottom, buf_interval.top)))
        result.reset();
    return result;
}

std::vector<RawChoice> HeapOverlayPool::_get_choices(const BufferAllocation& buf) const {
    std::vector<RawChoice> out;
    ChoiceScratch scratch;
    _get_choices_into(buf, out, scratch);
    return out;
}

// Collects the candidates in a fixed order: holes, overlays, growth at the top, growth at the
// bottom. The order matters, as the position of a candidate becomes its index in `get_choices`.
// The same offset can occur twice.
void HeapOverlayPool::_get_choices_into(const BufferAllocation& buf, std::vector<RawChoice>& out,
                                        ChoiceScratch& scratch) const {
    out.clear();
    const bool buf_force = buf.force_overlay();
    free_slots_into(scratch.frees, scratch.live);
    const std::vector<MatchInterval>& frees = scratch.frees;
    assert_that(buf.alignment > 0, "buffer {} has alignment {}", buf.name, buf.alignment);
    if (!buf_force) {
        for (const auto& slot : frees) {
            if (slot.size() < buf.size) continue;
            // The label only serves the debug text. Formatting it for each hole would slow the
            // search, so it stays empty otherwise.
            const std::string label = debug_on() ? slot.str() : std::string();
            const auto offset_down =
                _align_offset(slot.bottom, buf.alignment, slot.top - buf.size,
                              debug_on() ? fmt::format("free slot bottom {}", label) : label);
            if (offset_down) out.push_back({*offset_down, false});
            // The buffer is also tried at the top end of a larger hole. In a hole [0, 256), a
            // buffer of 100 bytes with alignment 64 gets offset 0 from below and 128 from above.
            if (slot.size() > buf.size) {
                const auto offset_top =
                    _align_offset(slot.top - buf.size, buf.alignment, slot.bottom,
                                  debug_on() ? fmt::format("free slot top {}", label) : label);
                if (offset_top && offset_top != offset_down) out.push_back({*offset_top, false});
            }
        }
    }
    // A buffer that forces its overlay gets these choices even in a pool with overlays switched
    // off, and gets no others, because the function returns right after. One overlay can give two
    // places when its mode has both bits.
    if (_overlay || buf_force) {
        for (const auto& ov : buf.overlays) {
            if (ov.mode() & OverlayInfo::DOWN)
                if (auto o = _get_overlay_offset_down(buf, ov, frees)) out.push_back({*o, true});
            if (ov.mode() & OverlayInfo::UP)
                if (auto o = _get_overlay_offset_up(buf, ov, frees)) out.push_back({*o, true});
        }
    }
    if (buf_force) return;

    // Growth at the top, measured from the live buffers.
    std::int64_t high = _top;
    std::int64_t low = _bottom;
    // Starting at the live buffers reuses released space at the edge. With `_top` at 256, the last
    // live byte before 100, and 200 bytes at alignment 64, the buffer starts at 128 and ends at
    // 328, so the pool grows by 72 instead of 200. With nothing live, the pool's own edges are
    // used.
    if (!_used.empty()) {
        high = record(_used.front()).top;
        low = record(_used.front()).bottom;
        for (auto e : _used) {
            high = std::max(high, record(e).top);
            low = std::min(low, record(e).bottom);
        }
    }
    ai_assert(high <= _top, "live buffer above the pool top");
    {
        const std::int64_t start = align_ceil(high, buf.alignment);
        const std::int64_t delta = start + buf.size - _top;
        if (_is_allocable(size() + delta)) out.push_back({start, false});
    }
    // Growth at the bottom.
    {
        // Rounding goes down, away from the live buffers, so the end of the new slot cannot reach
        // into them: with `low` at 0, 100 bytes at alignment 64 start at -128 and end at -28.
        const std::int64_t raw = low - buf.size;
        ai_assert(raw >= _bottom - buf.size, "live buffer below the pool bottom");
        const std::int64_t start = align_floor(raw, buf.alignment);
        const std::int64_t delta = _bottom - start;
        if (_is_allocable(size() + delta)) out.push_back({start, false});
    }
}

// A reduced set of choices: the bottom of each hole that fits, then growth at the top. Overlays,
// constraints and downward growth play no part, and an offset can appear twice when the hole at
// the top also fits the buffer.
std::vector<std::int64_t> HeapOverlayPool::_get_simple_heap_choices(
    const BufferAllocation& buf) const {
    std::vector<std::int64_t> out;
    const std::vector<MatchInterval> frees = free_slots();
    assert_that(buf.alignment > 0, "buffer {} has alignment {}", buf.name, buf.alignment);
    for (const auto& slot : frees) {
        if (slot.size() < buf.size) continue;
        const auto o = _align_offset(
            slot.bottom, buf.alignment, slot.top - buf.size,
            debug_on() ? fmt::format("free slot bottom {}", slot.str()) : std::string());
        if (o) out.push_back(*o);
    }
    std::int64_t high = _top;
    if (!_used.empty()) {
        high = record(_used.front()).top;
        for (auto e : _used) high = std::max(high, record(e).top);
    }
    const std::int64_t start = align_ceil(high, buf.alignment);
    if (_is_allocable(size() + start + buf.size - _top)) out.push_back(start);
    return out;
}

// Keeps the choices that pass every constraint, in their old order. A constraint without a
// function rejects each choice. The candidate slot has a match of 0 and no epochs, so a constraint
// can rely on its name and bounds only.
std::vector<RawChoice> HeapOverlayPool::_filter_choices(const std::vector<RawChoice>& choices,
                                                        const BufferAllocation& buf) const {
    if (buf.constraints.empty()) return choices;
    std::vector<RawChoice> out;
    for (const auto& c : choices) {
        const Slot candidate(buf.name, c.offset, c.offset + buf.size, 0.0, std::nullopt);
        bool ok = true;
        for (const auto& k : buf.constraints) {
            if (!k.fnc || !k.fnc(candidate, *k.fnc_args, *this)) {
                ok = false;
                break;
            }
        }
        if (ok) out.push_back(c);
    }
    return out;
}

std::vector<PlacementChoice> HeapOverlayPool::get_choices(const BufferAllocation& buf) const {
    std::vector<PlacementChoice> out;
    ChoiceScratch scratch;
    get_choices(buf, out, scratch);
    return out;
}

// The full path to the choices: collect, drop repeats, apply constraints, number what is left. The
// scratch vectors are overwritten on each call, so one scratch must not serve two calls at once.
void HeapOverlayPool::get_choices(const BufferAllocation& buf, std::vector<PlacementChoice>& out,
                                  ChoiceScratch& scratch) const {
    _get_choices_into(buf, scratch.raw, scratch);
    std::vector<RawChoice>& distinct = scratch.distinct;
    distinct.clear();
    // The first of equal choices stays, which keeps the order of collection. The list is short, so
    // a linear search is enough.
    for (const auto& c : scratch.raw)
        if (std::find(distinct.begin(), distinct.end(), c) == distinct.end())
            distinct.push_back(c);
    out.clear();
    const auto emit = [&out](const std::vector<RawChoice>& kept) {
        // The index counts after filtering, so it runs from 0 without gaps and depends on the
        // constraints.
        for (std::size_t i = 0; i < kept.size(); ++i)
            out.push_back({kept[i].offset, kept[i].overlay, static_cast<std::int64_t>(i)});
    };
    // Constraints run the caller's checks, which may ask this pool again: their own vectors.
    if (buf.constraints.empty()) emit(distinct);
    else emit(_filter_choices(distinct, buf));
}

// ---------------------------------------------------------------------------------------------
// Ranking keys

std::vector<double> HeapOverlayPool::get_rankings_from_buffer(
    const BufferAllocation& buf, std::optional<HeapOverlayProfile> profile) const {
    const auto key = ranking_from_buffer(buf, profile);
    return {key.begin(), key.end()};
}

// Builds a key to be compared element by element. Score and age are negated, so where smaller keys
// come first, a better match and a more advanced pool win. BALANCED and SIZE put the pool's size
// first; any other profile, or none, puts the match first.
std::array<double, 3> HeapOverlayPool::ranking_from_buffer(
    const BufferAllocation& buf, std::optional<HeapOverlayProfile> profile) const {
    const double buf_score = _prop.match(buf.prop).second;
    const double s = static_cast<double>(size());
    const double a = static_cast<double>(age());
    if (profile == HeapOverlayProfile::BALANCED || profile == HeapOverlayProfile::SIZE)
        return {s, -buf_score, -a};
    return {-buf_score, s, -a};
}

// Ranks the pool by its state alone, without a buffer. LOW looks at age before size, and the
// default at size before age.
std::vector<double> HeapOverlayPool::get_rankings(Effort effort) const {
    const double s = static_cast<double>(size());
    const double a = static_cast<double>(age());
    switch (effort) {
        case Effort::LOW: return {-a, s};
        // MEDIUM weighs size against progress: 1200 bytes at age 5 give 200. The added 1 keeps a
        // pool of age 0 from dividing by zero.
        case Effort::MEDIUM: return {s / (a + 1.0), -a};
        default: return {s, -a};
    }
}

// ---------------------------------------------------------------------------------------------
// Final placement

std::vector<PoolRecord> HeapOverlayPool::get_allocations(std::optional<std::int64_t> pool_id,
                                                         bool include_empty, bool with_slots) const {
    // `_slots` also holds released buffers, so a pool counts as empty only if nothing was ever
    // placed in it.
    if (_slots.empty() && !include_empty) return {};
    const std::int64_t alignment = _stats.max_alignment;
    const std::int64_t delta = -_bottom;
    // The shift is rounded up to the largest alignment in use, so that it changes no slot's
    // alignment. With `_bottom` at -100 and alignment 64 the shift is 128: a slot at -64 moves to
    // 64, and 28 bytes of padding lie below the lowest slot.
    const std::int64_t offset = delta > 0 ? align_ceil(delta, alignment) : align_floor(delta, alignment);
    if (debug_on())
        debug(fmt::format("---bottom({}) delta({}) offset({}) alignment({})", _bottom, delta,
                          offset, alignment));
    PoolRecord rec;
    if (with_slots) {
        rec.slots.reserve(_slots.size());
        for (auto e : _slots) {
            const MatchInterval& iv = record(e);
            Slot s(name_of(e), iv.bottom, iv.top, iv.match, iv.epochs);
            rec.slots.push_back(s.shift(offset));
        }
    }
    // These checks need the slots, so a caller who asks for sizes alone skips them and their cost.
    if (!rec.slots.empty()) {
        std::vector<std::int64_t> before, after, res_before, res_after;
        for (auto e : _slots) before.push_back(record(e).bottom);
        for (const auto& s : rec.slots) after.push_back(s.bottom);
        for (auto b : before) res_before.push_back(floor_mod(b, alignment));
        for (auto b : after) res_after.push_back(floor_mod(b, alignment));
        if (debug_on()) {
            debug(fmt::format("  ## interval_offsets: {}", list_text(before)));
            debug(fmt::format("  ## offsets: {}", list_text(after)));
            debug(fmt::format("  ## alignments2: {}", list_text(res_after)));
        }
        // At least one buffer must start at or below 0. A pool whose first buffer was booked
        // higher up would carry unused space at its start.
        assert_that(*std::min_element(before.begin(), before.end()) <= 0,
                    "pool {}: every buffer lies above the pool bottom", _name);
        assert_that(*std::min_element(after.begin(), after.end()) >= 0,
                    "pool {}: a moved buffer lies below 0", _name);
        assert_that(res_before == res_after, "pool {}: moving the buffers changed their alignment",
                    _name);
    }
    // `offset - delta` is the padding from rounding the shift, from 0 up to one byte less than the
    // alignment. It counts as used: a span of 1000 bytes with 28 of padding needs 1028 and must
    // still fit `max_size`.
    const std::int64_t rec_min = min_size() + offset - delta;
    const std::int64_t rec_max = size() + offset - delta;
    assert_that(max_size >= rec_max, "pool {} needs {} bytes but holds {}", _name, rec_max,
                max_size);
    if (debug_on())
        debug(fmt::format("---[get_allocations] min_size({}) -> delta({}) max_size({}) -> "
                          "delta({})",
                          min_size(), rec_min - min_size(), size(), rec_max - size()));
    rec.name = _name;
    // Without an explicit id, the pool's order serves as its id.
    rec.pool_id = pool_id.value_or(order);
    rec.base_address = _base_address;
    rec.max_size = rec_max;
    rec.min_size = rec_min;
    rec.free_size = max_size - rec_max;
    rec.order = order;
    rec.alignment = alignment;
    rec.prop = _prop;
    return {rec};
}

// Writes into each slot the schedule steps at which its buffer was allocated and released. The
// epochs go into the arena's records, so forks that hold the same entry see them too.
void HeapOverlayPool::finalize(const Schedule& schedule) {
    for (std::size_t age = 0; age < schedule.size(); ++age) {
        const auto& [buf, allocated] = schedule[age];
        const auto e = entry_of(buf.name);
        // The schedule covers all pools; buffers that were never placed in this one are passed
        // over.
        if (e < 0) continue;
        MatchInterval& iv = _arena->intervals[static_cast<std::size_t>(e)];
        const auto a = static_cast<std::int64_t>(age);
        if (allocated) {
            // Allocation at step 3 sets (3, 3), and a release at step 7 makes it (3, 7). A buffer
            // the schedule never releases keeps its allocation step as its end.
            iv.epochs = std::make_pair(a, a);
        } else {
            if (!iv.epochs)
                throw KeyError(fmt::format("buffer {} released before it was allocated",
                                           buf.name));
            iv.epochs = std::make_pair(iv.epochs->first, a);
        }
    }
}

}  // namespace corvane
