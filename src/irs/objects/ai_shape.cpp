/*
 * Holds a tensor shape as two parallel lists, sizes and axis labels, and derives from them the
 * channel orders, element counts and axis positions that the kernel and ONNX views need. The main
 * constructor checks the pairing, so a shape rebuilt by relabelling or by moving the channel
 * passes that check again, whereas add_batch_one edits the lists of a copy directly. A batch above
 * one becomes a data axis under a label chosen by old_batch_axis; the free functions in the middle
 * recognise such axes and tell which of them count into the n of the kernels' (n, h, w, ch)
 * tensors. The relabelling helpers change labels alone and leave the sizes in their order, so each
 * fits only the shapes its matching predicate accepts.
 */
#include "irs/objects/ai_shape.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape_c_view.hpp"
#include "irs/objects/relabelled_batch.hpp"

namespace corvane {

// The numbers are also an ordering: old_batch_axis compares them to find the outermost axis of a
// shape, so changing one changes which label a batch gets.
int to_c(AIShapeMap axis) {
    switch (axis) {
        case AIShapeMap::CH_IN: return 0;
        case AIShapeMap::CH: return 1;
        case AIShapeMap::W: return 2;
        case AIShapeMap::H: return 3;
        case AIShapeMap::D: return 4;
        case AIShapeMap::E: return 5;
        case AIShapeMap::BATCH: return 6;
        case AIShapeMap::T: return 7;
    }
    // Reached only by a value outside the enumerators above, such as one cast from an integer.
    throw ValueError("unknown axis");
}

bool is_space_axis(AIShapeMap axis) {
    switch (axis) {
        case AIShapeMap::H:
        case AIShapeMap::W:
        case AIShapeMap::D:
        case AIShapeMap::E:
        case AIShapeMap::T: return true;
        default: return false;
    }
}

// Establishes what the other methods rely on: sizes[i] belongs to axes[i], and an axis occurs at
// most once, so index_of has a single answer. A relabelling that produces the same axis twice
// fails here.
AIShape::AIShape(ShapeValues shape, ShapeMap shape_map)
    : values_(std::move(shape)), map_(std::move(shape_map)) {
    if (values_.size() != map_.size())
        throw ValueError(fmt::format("shape has {} sizes but {} axes", values_.size(), map_.size()));
    for (std::size_t i = 0; i < map_.size(); ++i)
        for (std::size_t j = i + 1; j < map_.size(); ++j)
            if (map_[i] == map_[j])
                throw ValueError(fmt::format("axis {} appears twice in a shape", map_[i]));
}

// The shape is copied, not moved, into the first argument because the second one reads its size
// and the order in which arguments are evaluated is unspecified.
AIShape::AIShape(ShapeValues shape, bool channel_last)
    : AIShape(shape, build_shape_map(shape.size(), true, channel_last)) {}

// Picks the innermost labels for the rank. Channel-first with a batch, 4 axes give (BATCH, CH, H,
// W), 5 put D before H, 6 put T before D and 7 put E before T; 8 axes are refused.
ShapeMap AIShape::build_shape_map(std::size_t size, bool has_batch, bool channel_last) {
    ShapeMap out;
    if (size == 0) return out;
    std::size_t rest = size;
    if (has_batch) {
        out.push_back(AIShapeMap::BATCH);
        --rest;
    }
    // Must come before the subtraction below: rest is unsigned, and 0 - 1 would wrap to a huge
    // count of spatial axes.
    if (rest == 0) return out;
    const std::size_t n_space = rest - 1;  // one axis is the channel axis
    static const AIShapeMap kSpace[] = {AIShapeMap::E, AIShapeMap::T, AIShapeMap::D,
                                        AIShapeMap::H, AIShapeMap::W};
    if (n_space == 1) {
        // A single spatial axis is the height, so that a width lookup defaults to 1.
        ShapeMap space{AIShapeMap::H};
        if (!channel_last) out.push_back(AIShapeMap::CH);
        out.insert(out.end(), space.begin(), space.end());
        if (channel_last) out.push_back(AIShapeMap::CH);
        return out;
    }
    if (n_space > 5)
        throw ValueError(fmt::format("no standard axis sequence for {} axes", size));
    if (!channel_last) out.push_back(AIShapeMap::CH);
    // Takes the last n_space entries of kSpace: with n_space = 3 the loop starts at 2 and adds D,
    // H, W. With n_space = 0 it adds nothing, leaving the batch and the channel.
    for (std::size_t i = 5 - n_space; i < 5; ++i) out.push_back(kSpace[i]);
    if (channel_last) out.push_back(AIShapeMap::CH);
    return out;
}

// Gives only the labels the shape holds, in a fixed outer-to-inner order; the sizes stay as stored
// and have to be fetched by label, for example through get_values.
ShapeMap AIShape::get_canonical_shape_map() const {
    static const AIShapeMap kOrder[] = {AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::CH_IN, AIShapeMap::E,
                                        AIShapeMap::T,     AIShapeMap::D,  AIShapeMap::H,     AIShapeMap::W};
    ShapeMap out;
    for (AIShapeMap a : kOrder)
        if (has_axis(a)) out.push_back(a);
    return out;
}

std::optional<std::size_t> AIShape::index_of(AIShapeMap axis) const {
    for (std::size_t i = 0; i < map_.size(); ++i)
        if (map_[i] == axis) return i;
    return std::nullopt;
}

std::int64_t AIShape::get_value(AIShapeMap axis) const {
    const auto i = index_of(axis);
    if (!i) throw KeyError(fmt::format("axis {} not in shape {}", axis, str()));
    return values_[*i];
}

std::int64_t AIShape::get_value(AIShapeMap axis, std::int64_t default_value) const {
    const auto i = index_of(axis);
    return i ? values_[*i] : default_value;
}

// The result follows the order of `axes`, not that of the shape, and the first axis the shape
// lacks raises KeyError.
ShapeValues AIShape::get_values(const ShapeMap& axes) const {
    ShapeValues out;
    out.reserve(axes.size());
    for (AIShapeMap a : axes) out.push_back(get_value(a));
    return out;
}

void AIShape::set_value(AIShapeMap axis, std::int64_t value) {
    const auto i = index_of(axis);
    if (!i) throw KeyError(fmt::format("axis {} not in shape {}", axis, str()));
    values_[*i] = value;
}

// Not the opposite of is_channel_first: (BATCH, CH) satisfies both, and (BATCH, H, CH, W) neither.
bool AIShape::is_channel_last() const {
    return !map_.empty() && map_.back() == AIShapeMap::CH;
}

bool AIShape::is_channel_first() const {
    const auto i = index_of(AIShapeMap::CH);
    if (!i) return false;
    if (*i == 0) return true;
    return *i == 1 && map_[0] == AIShapeMap::BATCH;
}

namespace {
// Moves the channel axis to the end (last) or right after a leading batch axis (first).
// The generated code sees one sample at a time, so its view carries no batch axis: the
// batch of one is dropped there, never in the ONNX view; a larger batch is kept so that its
// size is never lost (the tensors then refuse it by name).
AIShape move_channel(const AIShape& s, bool last, bool drop_batch) {
    ShapeValues v = s.get_values();
    ShapeMap m = s.get_shape_map();
    if (drop_batch) {
        // The index stays put after an erase, since the next axis has moved into its place.
        for (std::size_t i = 0; i < m.size();) {
            if (m[i] == AIShapeMap::BATCH && v[i] == 1) {
                v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
                m.erase(m.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
    // The channel position is looked up after the batch may have gone, so it fits the shortened v
    // and m. A shape without CH is returned with no other change.
    const AIShape base(v, m);
    const auto ch = base.index_of(AIShapeMap::CH);
    if (!ch) return base;
    const std::int64_t ch_size = v[*ch];
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(*ch));
    m.erase(m.begin() + static_cast<std::ptrdiff_t>(*ch));
    // Computed after the channel was taken out, so the end is that of the shortened lists. (BATCH:
    // 1, CH: 3, H: 8, W: 6) becomes (H: 8, W: 6, CH: 3) for C channel-last and (BATCH: 1, H: 8, W:
    // 6, CH: 3) for ONNX channel-last.
    std::size_t at = v.size();
    if (!last) at = (!m.empty() && m[0] == AIShapeMap::BATCH) ? 1 : 0;
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), ch_size);
    m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), AIShapeMap::CH);
    return AIShape(std::move(v), std::move(m));
}
}  // namespace

AIShape AIShape::to_c_channel_last() const { return move_channel(*this, true, true); }
AIShape AIShape::to_c_channel_first() const { return move_channel(*this, false, true); }
AIShape AIShape::to_onnx_channel_last() const { return move_channel(*this, true, false); }
AIShape AIShape::to_onnx_channel_first() const { return move_channel(*this, false, false); }

// Returns four sizes in the order (BATCH, H, W, CH), or (CH, H, W, CH_IN) for a weight that has
// CH_IN; an axis the shape lacks counts as 1. (BATCH: 1, CH: 10) as an activation gives 1, 1, 1,
// 10.
ShapeValues get_c_shape_values(const AIShape& shape, bool is_activation_shape) {
    const bool weights = !is_activation_shape && shape.has_axis(AIShapeMap::CH_IN);
    const ShapeMap view = weights ? ShapeMap{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH_IN}
                                  : ShapeMap{AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH};
    const ShapeMap& axes = shape.get_shape_map();
    const ShapeValues& sizes = shape.get_values();
    // An axis outside the view may be left out only when its size is 1; dropping any other size
    // would change the element count without notice.
    for (std::size_t i = 0; i < axes.size(); ++i)
        if (std::find(view.begin(), view.end(), axes[i]) == view.end() && sizes[i] != 1)
            throw ValueError(fmt::format("shape {} has no four-dimensional {} view: axis {} has size {}", shape.str(),
                                         weights ? "weight" : "activation", axes[i], sizes[i]));
    ShapeValues out;
    out.reserve(view.size());
    for (AIShapeMap a : view) out.push_back(shape.get_value(a, 1));
    return out;
}

// Finds a free label for the batch that lies outside every other axis by the numbers of to_c. For
// (BATCH, CH, H, W) the outermost is H with 3, so D with 4 is taken; for (BATCH, CH) it is H.
// Empty when no label fits.
std::optional<AIShapeMap> old_batch_axis(const AIShape& shape) {
    int outer = -1;
    for (AIShapeMap a : shape.get_shape_map())
        if (a != AIShapeMap::BATCH) outer = std::max(outer, to_c(a));
    for (AIShapeMap a : {AIShapeMap::H, AIShapeMap::D, AIShapeMap::E, AIShapeMap::T})
        if (!shape.has_axis(a) && to_c(a) > outer) return a;
    // Six axes, T and D outermost (a torch pixel shuffle's [N, C, r, r, H, W] over a batch): the
    // batch goes in front of them as E, the form a graph input of six axes takes, all three
    // counted into the tensors' n.
    ShapeMap m;
    for (AIShapeMap a : shape.get_shape_map())
        if (a != AIShapeMap::CH) m.push_back(a);
    if (m.size() >= 3 && m[0] == AIShapeMap::BATCH && m[1] == AIShapeMap::T && m[2] == AIShapeMap::D &&
        !shape.has_axis(AIShapeMap::E))
        return AIShapeMap::E;
    return std::nullopt;
}

bool may_label_batch(AIShapeMap a) {
    return a == AIShapeMap::H || n_label(a);
}

bool n_label(AIShapeMap a) { return a == AIShapeMap::D || a == AIShapeMap::E || a == AIShapeMap::T; }

// Tells from the labels alone whether an axis such as add_batch_one inserts stands behind the
// batch. (BATCH, H, CH) answers false because it is also the ordinary channel-last map of three
// axes; (BATCH, H, CH, W) answers true.
bool relabelled_batch_behind(const ShapeMap& axes) {
    if (axes.size() < 3 || axes[0] != AIShapeMap::BATCH) return false;
    if (axes[1] == AIShapeMap::H) return axes.size() >= 4 && axes[2] == AIShapeMap::CH;
    return n_label(axes[1]);
}

// True when only BATCH and other n labels stand in front of `a`. D counts into n in (BATCH, D, CH,
// H, W), but not in (BATCH, CH, D, H, W), where the loop stops at CH; an absent axis gives false.
bool folded_into_n(const AIShape& shape, AIShapeMap a) {
    if (!n_label(a)) return false;
    for (AIShapeMap m : shape.get_shape_map()) {
        if (m == a) return true;
        if (m != AIShapeMap::BATCH && !n_label(m)) return false;
    }
    return false;
}

bool samples_on_channels(const AIShape& shape) {
    return shape.size() >= 3 && !shape.has_axis(AIShapeMap::BATCH) && shape.get_shape_map().front() == AIShapeMap::CH;
}

// Three axes, none repeated, so the shape is BATCH, CH and W in some order. A missing batch reads
// as 1 and fails the test.
bool samples_beside_width_only(const AIShape& shape) {
    return shape.size() == 3 && shape.get_value(AIShapeMap::BATCH, 1) > 1 && shape.has_axis(AIShapeMap::CH) &&
           shape.has_axis(AIShapeMap::W) && !shape.has_axis(AIShapeMap::H);
}

// Expects a shape without H; one that has both H and W would end up with two H axes and be refused
// by the constructor.
AIShape width_put_on_height(const AIShape& shape) {
    // Channel-last in the code, (W, CH) and (H, CH) of W = H hold the same bytes.
    ShapeMap m = shape.get_shape_map();
    std::replace(m.begin(), m.end(), AIShapeMap::W, AIShapeMap::H);
    return AIShape(shape.get_values(), std::move(m));
}

// Reads the leading axis as samples and the second as channels: (CH: 8, H: 3, W: 5) becomes
// (BATCH: 8, CH: 3, H: 5).
AIShape samples_put_on_batch(const AIShape& shape) {
    // The spatial axes as an ONNX graph input of that rank takes them: H alone, H and W, D, H and W.
    static const std::vector<ShapeMap> spatial{{AIShapeMap::H},
                                               {AIShapeMap::H, AIShapeMap::W},
                                               {AIShapeMap::D, AIShapeMap::H, AIShapeMap::W}};
    // Needs at least two axes, as the unsigned subtraction would wrap otherwise;
    // samples_on_channels guarantees three. With more than three axes behind the first two, their
    // labels are kept.
    const std::size_t k = shape.size() - 2;
    ShapeMap m{AIShapeMap::BATCH, AIShapeMap::CH};
    if (k >= 1 && k <= spatial.size())
        m.insert(m.end(), spatial[k - 1].begin(), spatial[k - 1].end());
    else
        m.insert(m.end(), shape.get_shape_map().begin() + 2, shape.get_shape_map().end());
    return AIShape(shape.get_values(), std::move(m));
}

bool spatial_as_depth_and_width(const AIShape& shape) {
    // (CH, D, W) or (CH, D, H) at the end, nothing but a batch in front: the model's (N, C, D, W)
    // or (N, C, D, H).
    const ShapeMap& m = shape.get_shape_map();
    const std::size_t n = m.size();
    if (n < 3 || m[n - 3] != AIShapeMap::CH || m[n - 2] != AIShapeMap::D ||
        (m[n - 1] != AIShapeMap::W && m[n - 1] != AIShapeMap::H))
        return false;
    return std::all_of(m.begin(), m.end() - 3, [](AIShapeMap a) { return a == AIShapeMap::BATCH; });
}

// Meant for the shapes spatial_as_depth_and_width accepts: (CH: 3, D: 4, H: 9) becomes (CH: 3, H:
// 4, W: 9). A shape with D, H and W together would get two W axes and be refused.
AIShape depth_put_on_height(const AIShape& shape) {
    ShapeMap m = shape.get_shape_map();
    // An H behind the depth becomes W first: D, H lie in memory as H, W do.
    std::replace(m.begin(), m.end(), AIShapeMap::H, AIShapeMap::W);
    // Run first, this step would yield an H that the other replacement then turns into W, leaving
    // two W axes.
    std::replace(m.begin(), m.end(), AIShapeMap::D, AIShapeMap::H);
    return AIShape(shape.get_values(), std::move(m));
}

// Matches by label order alone, whatever the sizes; the last axis may be CH or W, since
// channels_put_behind_batch renames all four by position.
bool channels_reduced_away(const AIShape& shape) {
    const ShapeMap& m = shape.get_shape_map();
    return m.size() == 4 && m[0] == AIShapeMap::BATCH && m[1] == AIShapeMap::D && m[2] == AIShapeMap::H &&
           (m[3] == AIShapeMap::CH || m[3] == AIShapeMap::W);
}

// (BATCH: 1, D: 3, H: 8, W: 6) becomes (BATCH: 1, CH: 3, H: 8, W: 6). Any other number of sizes
// than four is refused by the constructor.
AIShape channels_put_behind_batch(const AIShape& shape) {
    return AIShape(shape.get_values(), {AIShapeMap::BATCH, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W});
}

bool leading_axis_is_batch(const AIShape& shape) {
    const ShapeMap& m = shape.get_shape_map();
    return m.size() == 4 && n_label(m[0]) && m[1] == AIShapeMap::H && m[2] == AIShapeMap::W && m[3] == AIShapeMap::CH;
}

// For shapes that leading_axis_is_batch accepts: (D: 4, H: 8, W: 6, CH: 3) becomes (BATCH: 4, H:
// 8, W: 6, CH: 3).
AIShape leading_axis_put_on_batch(const AIShape& shape) {
    return AIShape(shape.get_values(), {AIShapeMap::BATCH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
}

// Position of CH when every axis between the leading batch and CH counts into n: 2 for (BATCH, D,
// CH, H, W). Empty for (BATCH, CH, H, W), with nothing in between, and for (BATCH, H, CH), as H is
// no n label.
std::optional<std::size_t> channel_behind_samples(const AIShape& shape) {
    const auto ch = shape.index_of(AIShapeMap::CH);
    if (!ch || *ch < 2 || shape.get_shape_map().front() != AIShapeMap::BATCH) return std::nullopt;
    for (std::size_t k = 1; k < *ch; ++k)
        if (!folded_into_n(shape, shape.get_shape_map()[k])) return std::nullopt;
    return *ch;
}

// A permutation that brings the n labels right behind a batch of one: (BATCH: 1, CH: 3, D: 4, H:
// 8, W: 6) gives 0, 2, 1, 3, 4. The default of 0 makes a shape without a batch fail the test.
std::optional<std::vector<std::int64_t>> samples_behind_batch(const AIShape& shape) {
    if (shape.size() != 5 || shape.get_value(AIShapeMap::BATCH, 0) != 1) return std::nullopt;
    std::vector<std::int64_t> at;
    for (const AIShapeMap a : {AIShapeMap::BATCH, AIShapeMap::D, AIShapeMap::E, AIShapeMap::T, AIShapeMap::CH,
                               AIShapeMap::H, AIShapeMap::W})
        if (const auto k = shape.index_of(a)) at.push_back(static_cast<std::int64_t>(*k));
    // Fewer than five positions means the shape has an axis not in the list above, namely CH_IN.
    if (at.size() != 5) return std::nullopt;
    return at;
}

// Builds the axis order that moves `from` to position `to`, counted after its removal; a larger
// `to` means the end. Rank 4, from 1 to 3 gives 0, 2, 3, 1. `from` must be below `rank`.
std::vector<std::int64_t> axis_moved(std::size_t rank, std::size_t from, std::size_t to) {
    std::vector<std::int64_t> p;
    for (std::size_t k = 0; k < rank; ++k)
        if (k != from) p.push_back(static_cast<std::int64_t>(k));
    p.insert(p.begin() + static_cast<std::ptrdiff_t>(std::min(to, p.size())), static_cast<std::int64_t>(from));
    return p;
}

// Follows an axis position through add_batch_one for a shape whose batch leads. If an axis was
// inserted, 1 becomes 2, and 0 becomes 1, where the samples now are. A negative position is kept:
// counted from the end, it still names the same data.
std::int64_t position_after_batch_one(std::int64_t p, const AIShape& before, const AIShape& after) {
    const bool relabelled = before.get_value(AIShapeMap::BATCH, 1) > 1 && after.size() == before.size() + 1;
    return relabelled && p >= 0 ? p + 1 : p;
}

// Translates an axis into the one the kernel must work along. An axis outside n stays itself; one
// folded into n becomes BATCH, which is right only if n consists of that axis alone. (BATCH: 1, D:
// 4, H, W, CH) along D gives BATCH, but with T: 2 beside D it is refused.
AIShapeMap kernel_axis_for(const AIShape& shape, AIShapeMap a, const std::string& layer) {
    if (!folded_into_n(shape, a)) return a;
    for (AIShapeMap other : shape.get_shape_map())
        if (other != a && other != AIShapeMap::BATCH && folded_into_n(shape, other) && shape.get_value(other) != 1)
            throw NotImplementedError(fmt::format("{}: along axis {} of {}, which shares the tensors' n with axis {}",
                                                  layer, a, shape.str(), other));
    if (shape.get_value(AIShapeMap::BATCH, 1) != 1)
        throw NotImplementedError(fmt::format("{}: along axis {} of {}, which shares the tensors' n with the batch",
                                              layer, a, shape.str()));
    return AIShapeMap::BATCH;
}

// Lets through axes that are 1 or count into n. D: 4 passes in (BATCH, D, H, W, CH) but is refused
// in (BATCH, CH, D, H, W), where the channel stands before it.
void refuse_axes_outside_nhwc(const AIShape& input, const std::string& who) {
    for (AIShapeMap x : input.get_shape_map())
        if (x != AIShapeMap::BATCH && x != AIShapeMap::H && x != AIShapeMap::W && x != AIShapeMap::CH &&
            input.get_value(x) != 1 && !folded_into_n(input, x))
            throw NotImplementedError(fmt::format("{}: the {} axis of its input {} has no place in the kernel's (n, h, w, "
                                                  "ch) tensors",
                                                  who, ai_enum_name(x), input.str()));
}

// (BATCH: 4, CH: 3, H: 8, W: 6) becomes (BATCH: 1, D: 4, CH: 3, H: 8, W: 6), with the same element
// count and order. Without a batch, a one is put in front; a batch of one or less is just set to
// one.
AIShape AIShape::add_batch_one(bool /*channel_last*/) const {
    if (const auto b = index_of(AIShapeMap::BATCH)) {
        AIShape out = *this;
        if (values_[*b] > 1) {
            // A fixed batch above one becomes a data axis right behind a batch of one: the network
            // then computes the whole batch in one run.
            const auto l = old_batch_axis(*this);
            if (!l)
                throw NotImplementedError(fmt::format(
                    "NOT IMPLEMENTED: shape {} has a batch of {} and no free outer axis to hold it", str(),
                    values_[*b]));
            // Both lists must grow at the same position to stay paired. No constructor check runs
            // here; the labels stay unique because old_batch_axis returns only an axis the shape
            // lacks.
            out.values_.insert(out.values_.begin() + static_cast<std::ptrdiff_t>(*b) + 1, values_[*b]);
            out.map_.insert(out.map_.begin() + static_cast<std::ptrdiff_t>(*b) + 1, *l);
        }
        out.values_[*b] = 1;
        return out;
    }
    ShapeValues v = values_;
    ShapeMap m = map_;
    v.insert(v.begin(), 1);
    m.insert(m.begin(), AIShapeMap::BATCH);
    return AIShape(std::move(v), std::move(m));
}

namespace {

// n * v, refused when the product leaves 64 bits: a size that wraps would be reported, and
// planned, as a small one.
std::int64_t checked_product(std::int64_t n, std::int64_t v, const AIShape& shape) {
    // The builtin of GCC and Clang returns true when the exact product does not fit r.
    std::int64_t r;
    if (__builtin_mul_overflow(n, v, &r))
        throw InvalidModelError(fmt::format("shape {} has more elements than a 64-bit size counts", shape.str()));
    return r;
}

}  // namespace

std::int64_t AIShape::get_sample_size() const {
    std::int64_t n = 1;
    for (std::size_t i = 0; i < values_.size(); ++i)
        if (map_[i] != AIShapeMap::BATCH) n = checked_product(n, values_[i], *this);
    return n;
}

// Counts one sample, without the batch; no format means 32 bits per element. With 1-bit data, (H:
// 2, W: 2, CH: 40) has 160 elements in 4 runs, each padded from 40 to 64, so 256 elements or 32
// bytes.
std::int64_t AIShape::get_padded_sample_size(const AIFormat* fmt, bool in_bytes) const {
    const std::int64_t n = get_sample_size();
    const int bits = fmt ? fmt->get_bit_size() : 32;
    std::int64_t padded = n;
    if (bits > 0 && bits < 8) {
        // Sub-byte elements are packed along the channels: 1-bit data in 32-bit words, other
        // sub-byte sizes in bytes; each channel run is padded to a whole storage word.
        const std::int64_t word_bits = bits == 1 ? 32 : 8;
        const std::int64_t per_word = word_bits / bits;
        // Without a channel axis the whole sample is one run. The check below keeps a channel size
        // of zero from being a divisor.
        const std::int64_t ch = get_value(AIShapeMap::CH, n);
        const std::int64_t runs = ch > 0 ? n / ch : 0;
        padded = runs * ((ch + per_word - 1) / per_word) * per_word;
    }
    if (!in_bytes) return padded;
    // In 128 bits: the bits of a size that fits 64 bits in bytes may not.
    const __int128 bytes = (static_cast<__int128>(padded) * std::max(bits, 1) + 7) / 8;
    if (bytes > INT64_MAX)
        throw InvalidModelError(fmt::format("shape {} has more bytes than a 64-bit size counts", str()));
    return static_cast<std::int64_t>(bytes);
}

std::int64_t AIShape::get_size() const {
    std::int64_t n = 1;
    for (auto v : values_) n = checked_product(n, v, *this);
    return n;
}

// Batch and channel may have any size: (BATCH: 4, CH: 10, H: 1) is 1-D, and so is an empty shape.
// A CH_IN above one makes it false.
bool AIShape::is_1d() const {
    for (std::size_t i = 0; i < map_.size(); ++i)
        if (map_[i] != AIShapeMap::BATCH && map_[i] != AIShapeMap::CH && values_[i] > 1) return false;
    return true;
}

ShapeValues AIShape::get_non_batch_values() const {
    ShapeValues out;
    for (std::size_t i = 0; i < values_.size(); ++i)
        if (map_[i] != AIShapeMap::BATCH) out.push_back(values_[i]);
    return out;
}

ShapeMap AIShape::get_non_batch_dimensions() const {
    ShapeMap out;
    for (auto a : map_)
        if (a != AIShapeMap::BATCH) out.push_back(a);
    return out;
}

ShapeValues AIShape::get_space_values() const {
    ShapeValues out;
    for (std::size_t i = 0; i < values_.size(); ++i)
        if (is_space_axis(map_[i])) out.push_back(values_[i]);
    return out;
}

// Drops D whatever its size, so the element count can shrink: (BATCH: 1, D: 5, CH: 8) becomes
// (BATCH: 1, CH: 8), 40 elements down to 8. The other axes keep their order.
AIShape without_steps_axis(const AIShape& shape) {
    ShapeValues values;
    ShapeMap axes;
    for (const AIShapeMap a : shape.get_shape_map()) {
        if (a == AIShapeMap::D) continue;
        values.push_back(shape.get_value(a));
        axes.push_back(a);
    }
    return AIShape(std::move(values), std::move(axes));
}

// Uses the same filter and order as get_space_values, so entry i of one belongs to entry i of the
// other.
ShapeMap AIShape::get_space_dimensions() const {
    ShapeMap out;
    for (auto a : map_)
        if (is_space_axis(a)) out.push_back(a);
    return out;
}

// Can only change sizes of axes already present; set_value raises KeyError for another one, and
// this shape stays untouched as the edits go to a copy.
AIShape AIShape::copy_update(const std::map<AIShapeMap, std::int64_t>& updates) const {
    AIShape out = *this;
    for (const auto& [axis, value] : updates) out.set_value(axis, value);
    return out;
}

std::string AIShape::str() const {
    std::string out = "(";
    for (std::size_t i = 0; i < values_.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{}: {}", map_[i], values_[i]);
    }
    return out + ")";
}

// Writes sizes and axis names as two arrays in the same order; a reader has to pair them by index.
nlohmann::ordered_json AIShape::to_ir() const {
    nlohmann::ordered_json out;
    out["shape"] = values_;
    auto axes = nlohmann::ordered_json::array();
    for (AIShapeMap a : map_) axes.push_back(to_string(a));
    out["axes"] = std::move(axes);
    return out;
}

std::string to_string(const AIShape& shape) { return shape.str(); }

Value axis_value(AIShapeMap axis) { return Value(std::string(ai_enum_name(axis))); }

// Reads back what axis_value writes. A string that names no axis and a value that is no string
// both end in the same TypeError.
AIShapeMap value_axis(const Value& v) {
    if (v.is_string())
        if (const auto a = ai_enum_from_name<AIShapeMap>(v.as_string())) return *a;
    throw TypeError(fmt::format("{} names no axis", v.repr()));
}

// Compares by name without converting, so a value that is no axis at all gives false where
// value_axis would throw.
bool value_is_axis(const Value& v, AIShapeMap axis) {
    return v.is_string() && v.as_string() == ai_enum_name(axis);
}

}  // namespace corvane
