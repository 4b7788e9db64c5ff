/*
 * Describes an axis permutation by names: an AxisMapping is a list of pairs, each output axis with
 * the input axis that fills it. Free helpers read such mappings from attributes, write them back,
 * complete and compare them. The layer derives a mapping from a positional permutation, and tells
 * from a mapping and the input shape whether a swap of two axes leaves the element order alone.
 * When a leading batch axis is added, it rewrites both shapes first, then the stored mapping, so
 * that the axis names in `ir_remapping` keep matching the input shape.
 */
#include "irs/objects/layers/transpose/transpose.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "core/ir_debug.hpp"

namespace corvane {

namespace {

// Takes the description by value and hands it back, so that the type is already TRANSPOSE when the
// base constructor receives it, whatever type the caller had set.
AILayerDescription as_transpose(AILayerDescription d) {
    d.layer_type = AILayerType::TRANSPOSE;
    return d;
}

// The kind names of values as the messages of this tool give them.
std::string kind_name(const Value& v) {
    if (v.is_none()) return "NoneType";
    if (v.is_bool()) return "bool";
    if (v.is_int()) return "int";
    if (v.is_double()) return "float";
    if (v.is_string()) return "str";
    if (v.is_list()) return "list";
    if (v.is_map()) return "dict";
    return "numpy.ndarray";
}

}  // namespace

// ---------------------------------------------------------------- mappings

AxisMapping axis_mapping_of(const Value& attribute) {
    AxisMapping out;
    // An attribute of None is a valid empty mapping; another value that is not a map is a
    // TypeError.
    if (attribute.is_none()) return out;
    if (!attribute.is_map()) throw TypeError(fmt::format("an axis mapping is a map, not {}", attribute.repr()));
    for (const auto& [k, v] : attribute.as_map()) out.emplace_back(value_axis(Value(k)), value_axis(v));
    return out;
}

Value axis_mapping_value(const AxisMapping& mapping) {
    ValueMap m;
    // With a key given twice the last pair wins here, while mapping_at returns the first, so a
    // mapping should hold each output axis once.
    for (const auto& [k, v] : mapping) m.insert_or_assign(std::string(ai_enum_name(k)), axis_value(v));
    return Value(std::move(m));
}

// Looks up the input axis that fills output axis `key`; nullopt means the mapping says nothing of
// that axis, which is not the same as the axis staying in place.
std::optional<AIShapeMap> mapping_at(const AxisMapping& mapping, AIShapeMap key) {
    for (const auto& [k, v] : mapping)
        if (k == key) return v;
    return std::nullopt;
}

// Gives each of the four axes a source, pairing the missing outputs with the unused inputs in the
// order BATCH, H, W, CH. From {H <- W} the unused inputs are BATCH, H, CH and the missing outputs
// BATCH, W, CH, which adds BATCH <- BATCH, W <- H, CH <- CH.
void complete_kernel_mapping(AxisMapping& kernel) {
    using A = AIShapeMap;
    // Collected before the loop below appends entries, since each appended pair uses up one of
    // these inputs.
    std::vector<A> free_in;
    for (A a : {A::BATCH, A::H, A::W, A::CH})
        if (std::none_of(kernel.begin(), kernel.end(), [&](const auto& e) { return e.second == a; })) free_in.push_back(a);
    std::size_t next = 0;
    for (A a : {A::BATCH, A::H, A::W, A::CH})
        if (!mapping_at(kernel, a)) kernel.emplace_back(a, free_in.at(next++));
}

// Needs entries for CH, W and H, because the lookup is dereferenced unchecked; a mapping that went
// through complete_kernel_mapping has them. The slots come out in the fixed order CH, W, H, and
// BATCH is dropped.
AxisMapping kernel_slots(const AxisMapping& kernel) {
    AxisMapping slots;
    for (AIShapeMap a : {AIShapeMap::CH, AIShapeMap::W, AIShapeMap::H}) slots.emplace_back(a, *mapping_at(kernel, a));
    return slots;
}

// The order of the pairs does not count. A key absent from `b` gives nullopt, which equals no
// axis, so the comparison fails as it should.
bool same_mapping(const AxisMapping& a, const AxisMapping& b) {
    if (a.size() != b.size()) return false;
    return std::all_of(a.begin(), a.end(), [&](const auto& e) { return mapping_at(b, e.first) == e.second; });
}

std::string mapping_text(const AxisMapping& mapping) {
    std::string out;
    for (const auto& [k, v] : mapping)
        out += fmt::format("{}{} <- {}", out.empty() ? "" : ", ", ai_enum_name(k), ai_enum_name(v));
    return "{" + out + "}";
}

// True for 0, 2, 3, 1 on four axes: the batch stays, the spatial axes move up one place and the
// channels go last. Entries must be non-negative to match.
bool is_channel_first_to_last(const std::vector<std::int64_t>& perm) {
    const std::size_t n = perm.size();
    if (n < 3 || n > 6 || perm[0] != 0 || perm[n - 1] != 1) return false;
    for (std::size_t i = 1; i + 1 < n; ++i)
        if (perm[i] != static_cast<std::int64_t>(i + 1)) return false;
    return true;
}

// The inverse of the test above: 0, 3, 1, 2 on four axes. On three axes both tests accept 0, 2, 1,
// so the order in which a caller asks them decides that case.
bool is_channel_last_to_first(const std::vector<std::int64_t>& perm) {
    const std::size_t n = perm.size();
    if (n < 3 || n > 6 || perm[0] != 0 || perm[1] != static_cast<std::int64_t>(n - 1)) return false;
    for (std::size_t i = 2; i < n; ++i)
        if (perm[i] != static_cast<std::int64_t>(i - 1)) return false;
    return true;
}

// ---------------------------------------------------------------- the layer

Transpose::Transpose(AILayerDescription description)
    : AILayer(as_transpose(std::move(description)), {"transpose_shape_map"},
              std::vector<std::string>{"dl_remapping", "ir_remapping", "c_remapping", "keep_float",
                                       "switch_channel_position", "original_transpose_input",
                                       "original_transpose_output", "c_nd_dims", "c_nd_perm"}) {
    const Value& flag = get_attribute("transpose_shape_map");
    if (!flag.is_bool())
        throw AssertionError(fmt::format("The mandatory attribute 'transpose_shape_map' is of type <class '{}'>",
                                         kind_name(flag)) +
                             " while it must be of type <class 'bool'>");
}

std::optional<ValueMap> Transpose::_get_complexity(const ShapeList&, const ShapeList& out_shapes) {
    if (out_shapes.empty() || !out_shapes[0]) throw IndexError(fmt::format("{}: no output shape", get_name()));
    // Half a multiply-accumulate per moved element, truncated.
    return _to_complexity(out_shapes[0]->get_sample_size() / 2);
}

// ---------------------------------------------------------------- shape switch dictionary

ShapeSwitchDict Transpose::_compute_shape_switch_dict(const AxisMapping& this_mapping, const AIShape& input_shape) {
    using A = AIShapeMap;
    struct Row {
        const char* key;
        A a, b, c;
    };
    // Each row is a pair of axes that may trade places (a, b) and the third axis (c) that must
    // then stay where it is. The row order is also the order of the result.
    static const Row rows[] = {{"batch_h", A::BATCH, A::H, A::CH},
                               {"batch_ch", A::BATCH, A::CH, A::H},
                               {"h_ch", A::H, A::CH, A::BATCH}};
    // A size that is not known counts as 1.
    auto size = [&](A axis) {
        const std::int64_t v = input_shape.get_value(axis);
        return v <= 0 ? std::int64_t{1} : v;
    };
    int above_one = 0;
    for (std::int64_t v : input_shape.get_values())
        if (v > 1) ++above_one;
    // With a single axis above one, no permutation can change the order of the elements in memory.
    // Unknown sizes are not counted as above one.
    const bool only_one_not_one = above_one == 1;
    ShapeSwitchDict out;
    int removable = 0;
    for (const Row& r : rows) {
        ShapeCouple couple;
        const auto ma = mapping_at(this_mapping, r.a), mb = mapping_at(this_mapping, r.b);
        if (ma && mb) {
            const auto mc = mapping_at(this_mapping, r.c);
            // A true swap: each axis is filled from the other, and the third one is fixed or not
            // mapped at all.
            couple.switch_ = *ma == r.b && *mb == r.a && (!mc || *mc == r.c);
            const bool channel_last = input_shape.is_channel_last();
            // Exactly one of the two sizes is above one. Swapping neighbouring axes then moves no
            // data: (1, 5, 3, 8) to (5, 1, 3, 8) keeps the element order.
            auto pair_rule = [&] { return (size(r.a) > 1) != (size(r.b) > 1); };
            bool can = false;
            // The pair rule holds only where the two axes are neighbours: BATCH and H in
            // channel-last shapes, BATCH and CH in channel-first ones. In the other layout, and
            // for H with CH, the stricter single-axis rule applies.
            if (std::string_view(r.key) == "batch_h")
                can = (couple.switch_ && channel_last && pair_rule()) || (!channel_last && only_one_not_one);
            else if (std::string_view(r.key) == "batch_ch")
                can = (couple.switch_ && !channel_last && pair_rule()) || (channel_last && only_one_not_one);
            else
                can = couple.switch_ && only_one_not_one;
            couple.can_remove_transpose = can;
            // For the two batch rows `can` may be true without a swap, so both flags are needed to
            // count a couple as removable.
            if (couple.switch_ && can) ++removable;
        }
        // Added even when an axis of the pair has no mapping; the couple then keeps its default
        // values, and the result has its three keys in each case.
        out.emplace_back(r.key, couple);
    }
    // Any two rows share an axis, and that axis has one source, so at most one row can be a swap;
    // this guards that rule.
    if (removable > 1) throw AssertionError("The transpose layer seems to be removable for more than one shape couple");
    return out;
}

// ---------------------------------------------------------------- permutation to axis mapping

AxisMapping Transpose::_compute_output_input_mapping(Logger* logger, const std::vector<std::int64_t>& dims,
                                                     bool channel_last) {
    using A = AIShapeMap;
    // The names come from the rank and the layout alone. The output positions get the same names
    // as the input ones, so the mapping relates places within one layout.
    ShapeMap labels;
    switch (dims.size()) {
        // One axis: the only permutation leaves it where it is (a copy).
        case 1: labels = {A::CH}; break;
        case 2: labels = {A::BATCH, A::CH}; break;
        case 3: labels = channel_last ? ShapeMap{A::BATCH, A::H, A::CH} : ShapeMap{A::BATCH, A::CH, A::H}; break;
        case 4:
            labels = channel_last ? ShapeMap{A::BATCH, A::H, A::W, A::CH} : ShapeMap{A::BATCH, A::CH, A::H, A::W};
            break;
        // The order the shapes of five axes take (AIShape::build_shape_map): the depth leads the
        // spatial axes, else the mapping would name the depth for the axis behind the width.
        case 5:
            labels = channel_last ? ShapeMap{A::BATCH, A::D, A::H, A::W, A::CH}
                                  : ShapeMap{A::BATCH, A::CH, A::D, A::H, A::W};
            break;
        default: throw NotImplementedError("Transpose on more than 5 dimensions is not supported");
    }
    const auto n = static_cast<std::int64_t>(labels.size());
    ShapeMap moved;
    for (std::int64_t d : dims) {
        // Negative entries count from the end, as sequence indexing does.
        const std::int64_t i = d < 0 ? d + n : d;
        // With four axes -1 has become 3 and passes, while -5 has become -1 and is refused.
        if (i < 0 || i >= n) throw IndexError(fmt::format("permutation entry {} out of range for {} axes", d, n));
        moved.push_back(labels[static_cast<std::size_t>(i)]);
    }
    auto text = [](const ShapeMap& m) {
        std::string s;
        for (A a : m) s += (s.empty() ? "" : ", ") + std::string(ai_enum_name(a));
        return s;
    };
    ir_debug(logger, fmt::format("Input shape is ({})", text(labels)));
    ir_debug(logger, fmt::format("Output shape is ({})", text(moved)));
    // Pairs the name of each output position with the input axis moved there. Channel-last with 0,
    // 3, 1, 2 gives BATCH <- BATCH, H <- CH, W <- H, CH <- W.
    AxisMapping out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == labels[i]; });
        if (it != out.end()) it->second = moved[i];
        else out.emplace_back(labels[i], moved[i]);
    }
    return out;
}

// ---------------------------------------------------------------- batch of one

bool Transpose::_optimize_add_batch_one() {
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (ins.empty() || !ins[0] || outs.empty() || !outs[0])
        throw IndexError(fmt::format("{}: no shapes for the batch of one", get_name()));
    // Copies, since `ins` and `outs` are references and the old input shape is still read after
    // set_shapes has stored the new ones.
    const AIShape input_shape = *ins[0];
    const AIShape output_shape = *outs[0];
    // A layer without a graph counts as channel-last.
    const bool channel_last = !(_graph() && _graph()->get_channel_first());
    const AIShape new_input = input_shape.add_batch_one(channel_last);
    const AIShape new_output = output_shape.add_batch_one(channel_last);
    set_shapes({std::make_shared<AIShape>(new_input)}, Direction::INPUT, Implementation::DL);
    set_shapes({std::make_shared<AIShape>(new_output)}, Direction::OUTPUT, Implementation::DL);

    AxisMapping mapping = axis_mapping_of(get_attribute("ir_remapping"));
    const auto batch_at = input_shape.index_of(AIShapeMap::BATCH);
    // The input had no batch axis: the other names stay valid, and the mapping only needs the
    // batch to map to itself.
    if (!batch_at) {
        if (auto it = std::find_if(mapping.begin(), mapping.end(),
                                   [](const auto& e) { return e.first == AIShapeMap::BATCH; });
            it != mapping.end())
            it->second = AIShapeMap::BATCH;
        else
            mapping.emplace_back(AIShapeMap::BATCH, AIShapeMap::BATCH);
        // The positional permutation gains the new leading axis too, so that a later shape
        // inference that derives the mapping again from it sees one entry per axis.
        if (is_attribute("dl_remapping") && get_attribute("dl_remapping").is_list()) {
            // The new axis takes place 0 and the old entries shift by one: 1, 0 becomes 0, 2, 1.
            std::vector<std::int64_t> perm{0};
            for (const auto& v : get_attribute("dl_remapping").as_list()) perm.push_back(v.as_int() + 1);
            set_attribute("dl_remapping", Value(perm));
        }
    } else if (input_shape.get_values()[*batch_at] > 0 && new_input.get_shape_map() != input_shape.get_shape_map()) {
        // A batch set to one in place keeps every axis name, and so the mapping; only a shape
        // that gains a leading axis renames the others.
        const ShapeMap& old_map = input_shape.get_shape_map();
        // Leaves out the new leading axis, so that old_map[i] and new_map[i] name the same axis
        // before and after.
        const ShapeMap new_map(new_input.get_shape_map().begin() + 1, new_input.get_shape_map().end());
        auto text = [](const ShapeMap& m) {
            std::string s;
            for (AIShapeMap a : m) s += (s.empty() ? "" : ", ") + std::string(ai_enum_name(a));
            return "(" + s + ")";
        };
        if (old_map.size() != new_map.size())
            throw AssertionError(fmt::format("Error in recomputing ir_remapping of transpose: {} vs. {}",
                                             text(old_map), text(new_map)));
        // Gives an axis its name in the new shape; a name the old shape lacks is a KeyError, so a
        // mapping that does not fit the input is not carried over.
        auto translate = [&](AIShapeMap a) {
            AIShapeMap found = a;
            bool hit = false;
            for (std::size_t i = 0; i < old_map.size(); ++i)
                if (old_map[i] == a) {
                    found = new_map[i];
                    hit = true;
                }
            if (!hit) throw KeyError(std::string(ai_enum_name(a)));
            return found;
        };
        // Keys and sources are both renamed. If (BATCH, CH) becomes (BATCH, H, CH), the old BATCH
        // is now H, and BATCH <- CH, CH <- BATCH turns into H <- CH, CH <- H beside the new BATCH
        // <- BATCH.
        AxisMapping renamed{{AIShapeMap::BATCH, AIShapeMap::BATCH}};
        for (const auto& [k, v] : mapping) {
            const AIShapeMap nk = translate(k), nv = translate(v);
            auto it = std::find_if(renamed.begin(), renamed.end(), [&](const auto& e) { return e.first == nk; });
            if (it != renamed.end()) it->second = nv;
            else renamed.emplace_back(nk, nv);
        }
        mapping = std::move(renamed);
    }
    set_attribute("ir_remapping", axis_mapping_value(mapping));
    return true;
}

}  // namespace corvane
