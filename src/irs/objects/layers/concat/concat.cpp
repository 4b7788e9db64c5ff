#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/layers/concat/concat.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape_c_view.hpp"
#include "irs/objects/layers/batchless_join.hpp"
#include "irs/objects/layers/positional_axes.hpp"
#include "irs/base/context.hpp"
#include "core/ir_debug.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

AILayerDescription as_concat(AILayerDescription d) {
    d.layer_type = AILayerType::CONCAT;
    return d;
}

bool is_qlinear(const AILayer& l) {
    const auto& t = l.get_original_layer_type();
    return t && *t == "QLinearConcat";
}

std::string map_text(const ShapeMap& m) {
    std::string out = "(";
    for (std::size_t i = 0; i < m.size(); ++i) out += (i ? ", " : "") + std::string(ai_enum_name(m[i]));
    return out + ")";
}

}  // namespace

Concat::Concat(AILayerDescription description)
    : AILayer(as_concat(std::move(description)), {"orig_axis"}, std::vector<std::string>{"axis", "c_axis", "onnx_rank", kAxesByPosition}) {}

namespace {

// Whether two shapes have the same axes once the batch and the outer D, E and T axes a batch above
// one becomes are left out: inputs of batches of different sizes, one relabelled and one not.
bool differ_by_outer_batch(const AIShape& x, const AIShape& y) {
    auto inner = [](const AIShape& s) {
        ShapeMap m;
        for (AIShapeMap a : s.get_shape_map())
            if (a != AIShapeMap::BATCH && !folded_into_n(s, a)) m.push_back(a);
        return m;
    };
    return inner(x) == inner(y);
}

// Inputs of batches of different sizes concatenated along the batch: a batch above one is an
// outer data axis (D, E or T, counted into the tensors' n) of its input, a batch of one is not.
// Each input without that axis is read as holding it with its batch's size (where the import put
// the batch) or with one element (behind the batch of one), so that all have the axes of the
// inputs holding it; the shapes and that axis, or nullopt when the inputs are not of this form.
std::optional<std::pair<ShapeList, AIShapeMap>> along_mixed_batches(const ShapeList& data, AIShapeMap a) {
    const AIShape* ref = nullptr;
    AIShapeMap outer = AIShapeMap::BATCH;
    for (const auto& s : data)
        if (!s) return std::nullopt;
    for (const auto& s : data) {
        for (AIShapeMap x : s->get_shape_map())
            if (folded_into_n(*s, x) && s->get_value(x) > 1) {
                ref = s.get();
                outer = x;
                break;
            }
        if (ref) break;
    }
    if (!ref || (a != outer && a != AIShapeMap::BATCH)) return std::nullopt;
    const ShapeMap& rm = ref->get_shape_map();
    const auto at = static_cast<std::size_t>(std::find(rm.begin(), rm.end(), outer) - rm.begin());
    ShapeList result;
    bool changed = false;
    for (const auto& s : data) {
        if (s->get_shape_map() == rm) {
            result.push_back(s);
            continue;
        }
        ShapeMap m = s->get_shape_map();
        ShapeValues v = s->get_values();
        if (m.size() == rm.size() && m[at] == AIShapeMap::BATCH) {
            m[at] = outer;
        } else if (m.size() + 1 == rm.size() && s->get_value(AIShapeMap::BATCH, 1) == 1) {
            m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), outer);
            v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), 1);
        } else {
            return std::nullopt;
        }
        if (m != rm) return std::nullopt;
        result.push_back(std::make_shared<AIShape>(std::move(v), std::move(m)));
        changed = true;
    }
    if (!changed) return std::nullopt;
    return std::make_pair(std::move(result), outer);
}

// A one-direction recurrent sequence (steps, 1, batch, units) keeps its direction axis as a batch
// of one inside the sample, the model's batch behind it. Concatenated along that axis (the
// directions of two such layers), the batch would grow inside the sample, where the tensors' n
// has no place for it. With the axis behind it (H or W) of one element, the two labels swap
// without moving a byte and the concatenation runs along that axis: the form an LSTM's sequence
// has. An input already of the swapped form is taken as it is; the shapes and the axis, or
// nullopt when the inputs are not of this form.
std::optional<std::pair<ShapeList, AIShapeMap>> along_inner_batch_of_one(const ShapeList& data, AIShapeMap a) {
    auto swapped = [](const AIShape& s) -> std::optional<std::pair<ShapeMap, AIShapeMap>> {
        const ShapeMap& m = s.get_shape_map();
        const auto b = s.index_of(AIShapeMap::BATCH);
        if (!b || *b == 0 || *b + 1 >= m.size()) return std::nullopt;
        const AIShapeMap x = m[*b + 1];
        if ((x != AIShapeMap::H && x != AIShapeMap::W) || s.get_values()[*b + 1] != 1) return std::nullopt;
        ShapeMap out = m;
        std::swap(out[*b], out[*b + 1]);
        return std::make_pair(out, x);
    };
    if (data.empty() || !data[0]) return std::nullopt;
    const auto first = swapped(*data[0]);
    // Along the inner batch of input 0, or inputs whose maps differ by that swap alone.
    bool differ = false;
    for (const auto& s : data) {
        if (!s) return std::nullopt;
        differ = differ || s->get_shape_map() != data[0]->get_shape_map();
    }
    ShapeMap target;
    AIShapeMap along = a;
    if (first && a == AIShapeMap::BATCH) {
        target = first->first;
        along = first->second;
    } else if (differ) {
        target = data[0]->get_shape_map();
    } else {
        return std::nullopt;
    }
    ShapeList result;
    for (const auto& s : data) {
        if (s->get_shape_map() == target) {
            result.push_back(s);
            continue;
        }
        const auto other = swapped(*s);
        if (!other || other->first != target) return std::nullopt;
        result.push_back(std::make_shared<AIShape>(s->get_values(), other->first));
    }
    return std::make_pair(std::move(result), along);
}

// The same sequences at a batch above one, (H: steps, BATCH: 1, W: batch, CH: units), joined on
// their direction: the steps become the outer D and the direction H, the layout a layer of both
// directions gives its sequence, (D: steps, H: 2, W: batch, CH: units). No byte moves: each step
// of the output holds each input's step in turn, as the concatenation along H of records whose n
// counts the steps lays them out.
std::optional<std::pair<ShapeList, AIShapeMap>> along_direction_of_steps(const ShapeList& data, AIShapeMap a) {
    static const ShapeMap kSequence = {AIShapeMap::H, AIShapeMap::BATCH, AIShapeMap::W, AIShapeMap::CH};
    if (a != AIShapeMap::BATCH || data.empty()) return std::nullopt;
    ShapeList result;
    for (const auto& s : data) {
        if (!s || s->get_shape_map() != kSequence || s->get_value(AIShapeMap::BATCH) != 1) return std::nullopt;
        result.push_back(std::make_shared<AIShape>(
            s->get_values(), ShapeMap{AIShapeMap::D, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH}));
    }
    return std::make_pair(std::move(result), AIShapeMap::H);
}

// Inputs whose maps differ at one position alone, a batch of one in some and an H or W of one
// element in the others (an LSTM's last state (H: 1, BATCH: 1, CH) beside a GRU's (H: 1, W: 1,
// CH) at a batch of one): the same bytes, so each takes the H or W label; the shapes and the axis
// (that label where the concatenation ran along the batch), or nullopt when the inputs are not of
// this form. The H or W of an input without a batch axis may hold more than one element: a model
// tensor of rows read without a batch ((H: 2, CH: 6) of [2, 6]) beside one of the same rank
// under a batch of one ((BATCH: 1, CH: 6) of [1, 6]), lined up by position.
std::optional<std::pair<ShapeList, AIShapeMap>> along_batch_or_row_of_one(const ShapeList& data, AIShapeMap a) {
    if (data.empty()) return std::nullopt;
    for (const auto& s : data)
        if (!s) return std::nullopt;
    const ShapeMap& first = data[0]->get_shape_map();
    std::optional<std::size_t> at;
    AIShapeMap row = AIShapeMap::BATCH;
    for (const auto& s : data) {
        const ShapeMap& m = s->get_shape_map();
        if (m.size() != first.size()) return std::nullopt;
        for (std::size_t k = 0; k < m.size(); ++k) {
            if (m[k] == first[k]) continue;
            if (at && *at != k) return std::nullopt;
            at = k;
        }
    }
    if (!at) return std::nullopt;
    for (const auto& s : data) {
        const AIShapeMap x = s->get_shape_map()[*at];
        if (s->get_values()[*at] != 1 && (x == AIShapeMap::BATCH || s->has_axis(AIShapeMap::BATCH))) return std::nullopt;
        if (x == AIShapeMap::BATCH) continue;
        if ((x != AIShapeMap::H && x != AIShapeMap::W) || (row != AIShapeMap::BATCH && row != x)) return std::nullopt;
        row = x;
    }
    if (row == AIShapeMap::BATCH) return std::nullopt;
    ShapeList result;
    for (const auto& s : data) {
        ShapeMap m = s->get_shape_map();
        if (std::count(m.begin(), m.end(), row) != (m[*at] == row ? 1 : 0)) return std::nullopt;
        m[*at] = row;
        result.push_back(std::make_shared<AIShape>(s->get_values(), std::move(m)));
    }
    return std::make_pair(std::move(result), a == first[*at] ? row : a);
}

// Inputs of one sample, some held under a batch of one in front of their axes and some without
// it (a reduction that dropped the model's first axes beside a node that put a batch back): the
// same data, so each input without the batch gets the batch of one the others hold. Nullopt when
// the axes behind it differ or every input holds it alike.
std::optional<ShapeList> batch_of_one_left_out(const ShapeList& data) {
    auto behind_batch_of_one = [](const AIShape& s) {
        return !s.get_shape_map().empty() && s.get_shape_map().front() == AIShapeMap::BATCH && s.get_values().front() == 1;
    };
    const AIShape* with = nullptr;
    bool some_without = false;
    for (const auto& s : data) {
        if (!s) return std::nullopt;
        if (behind_batch_of_one(*s)) with = with ? with : s.get();
        else if (s->has_axis(AIShapeMap::BATCH)) return std::nullopt;
        else some_without = true;
    }
    if (!with || !some_without) return std::nullopt;
    const ShapeMap rest(with->get_shape_map().begin() + 1, with->get_shape_map().end());
    ShapeList result;
    for (const auto& s : data) {
        if (behind_batch_of_one(*s)) {
            if (ShapeMap(s->get_shape_map().begin() + 1, s->get_shape_map().end()) != rest) return std::nullopt;
            result.push_back(s);
            continue;
        }
        if (s->get_shape_map() != rest) return std::nullopt;
        ShapeValues values{1};
        values.insert(values.end(), s->get_values().begin(), s->get_values().end());
        result.push_back(std::make_shared<AIShape>(std::move(values), with->get_shape_map()));
    }
    return result;
}

// Inputs of the same rank whose maps differ only in which spatial label (D, H or W) a position
// carries, the batch and the channel where input 0 has them (a reduction without keepdims beside an
// Unsqueeze, each naming the positions its own way): the axes stand in the same order, so the bytes
// are the same and each takes input 0's labels. So do a batch and one axis behind it, whether that
// axis is named the channels or a spatial one (a constant matrix beside a reduction an export leaves
// without channels): a single data axis lies in the same place in every layout. Nullopt when the
// inputs are not of this form.
std::optional<ShapeList> spatial_labels_renamed(const ShapeList& data) {
    auto spatial = [](AIShapeMap x) { return x == AIShapeMap::D || x == AIShapeMap::H || x == AIShapeMap::W; };
    auto lone_axis = [&](const ShapeMap& m, std::size_t k) {
        return m.size() == 2 && k == 1 && m[0] == AIShapeMap::BATCH && (spatial(m[1]) || m[1] == AIShapeMap::CH);
    };
    if (data.empty() || !data[0]) return std::nullopt;
    const ShapeMap& first = data[0]->get_shape_map();
    ShapeList result;
    bool changed = false;
    for (const auto& s : data) {
        if (!s || s->size() != first.size()) return std::nullopt;
        const ShapeMap& m = s->get_shape_map();
        for (std::size_t k = 0; k < m.size(); ++k)
            if (m[k] != first[k] && !(spatial(m[k]) && spatial(first[k])) && !(lone_axis(m, k) && lone_axis(first, k)))
                return std::nullopt;
        changed = changed || m != first;
        result.push_back(m == first ? s : std::make_shared<AIShape>(s->get_values(), first));
    }
    if (!changed) return std::nullopt;
    return result;
}

// Constants of the rank of a data input, labelled as a graph input of their rank (a batch in
// front) where the import holds the data under other labels (a batch above one held as a data
// axis, a reduction that dropped the batch): the same positions, and, with the channels at the
// same position, the same bytes, so each such constant takes the first data input's labels (and
// the batch of one the data holds in front of its own axes). A constant whose channels stand
// elsewhere holds its bytes in another order than the data's labels lay them out: it takes them
// only where `own_labels` says its placeholder can take them itself (it is listed in `moved`), so
// that its bytes are laid out anew from the model's order; one that cannot is listed in `kept`.
// Nullopt when there is no such constant.
std::optional<ShapeList> constants_on_data_labels(const ShapeList& data,
                                                  const std::optional<AILayer::ValueArrays>& values,
                                                  const std::vector<bool>& own_labels, std::vector<std::size_t>& moved,
                                                  std::vector<std::size_t>& kept) {
    if (!values || values->size() != data.size()) return std::nullopt;
    const AIShape* ref = nullptr;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (!data[i]) return std::nullopt;
        if (!ref && !(*values)[i]) ref = data[i].get();
    }
    if (!ref) return std::nullopt;
    const ShapeMap& rm = ref->get_shape_map();
    const bool lead = !rm.empty() && rm.front() == AIShapeMap::BATCH && ref->get_values().front() == 1;
    const ShapeMap own(rm.begin() + (lead ? 1 : 0), rm.end());  // the data's axes behind a batch of one
    const auto ch = [](const ShapeMap& m) { return std::find(m.begin(), m.end(), AIShapeMap::CH) - m.begin(); };
    ShapeList result;
    bool changed = false;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const ShapeMap& m = data[i]->get_shape_map();
        // With at most one axis above one, the constant's bytes are the same in any order of its axes,
        // so the channels' position does not matter (a reduction without keepdims labels its output's
        // positions its own way).
        const ShapeValues& cv = data[i]->get_values();
        const bool one_run = std::count_if(cv.begin(), cv.end(), [](std::int64_t n) { return n != 1; }) <= 1;
        const bool same_bytes = m.size() == rm.size() && (ch(m) == ch(rm) || one_run);
        // A batch and one axis behind it on both sides hold that axis in the same place in every
        // layout, whatever it is named: such a constant is no reordered one and keeps its labels
        // (spatial_labels_renamed gives the inputs one name below).
        const bool lone_axis = m.size() == 2 && rm.size() == 2 && m[0] == AIShapeMap::BATCH && rm[0] == AIShapeMap::BATCH;
        const bool reordered = (*values)[i] && m.size() == rm.size() && !same_bytes && !lone_axis;
        const bool relaid = reordered && i < own_labels.size() && own_labels[i];
        if (reordered && !relaid) kept.push_back(i);
        const bool same_rank = same_bytes || relaid;
        const bool behind_lead = lead && m.size() == own.size() && ch(m) == ch(own);
        if (!(*values)[i] || m == rm || (!same_rank && !behind_lead)) {
            result.push_back(data[i]);
            continue;
        }
        if (relaid) moved.push_back(i);
        ShapeValues v = data[i]->get_values();
        if (!same_rank) v.insert(v.begin(), 1);
        result.push_back(std::make_shared<AIShape>(std::move(v), rm));
        changed = true;
    }
    if (!changed) return std::nullopt;
    return result;
}

// Vectors joined end to end, a constant among them labelled as a batch (the import's label of a
// constant vector) beside a run-time vector labelled otherwise (alone, or behind a batch of one):
// one axis holds the same bytes under any label, so each such constant takes the run-time vectors'
// label (a batch of one is put in front after, as for any input without it). Nullopt when the
// inputs are not of this form.
std::optional<ShapeList> constant_vectors_relabelled(const ShapeList& data, const std::optional<AILayer::ValueArrays>& values) {
    std::optional<AIShapeMap> label;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (!data[i]) return std::nullopt;
        const bool constant = values && i < values->size() && (*values)[i];
        const ShapeMap& m = data[i]->get_shape_map();
        // A run-time vector: one axis, or one behind a batch of one.
        const bool behind_one = m.size() == 2 && m.front() == AIShapeMap::BATCH && data[i]->get_values().front() == 1;
        if (constant || !(m.size() == 1 || behind_one)) continue;
        const AIShapeMap x = m.back();
        if (x == AIShapeMap::BATCH) continue;
        if (label && *label != x) return std::nullopt;
        label = x;
    }
    if (!label) return std::nullopt;
    ShapeList result;
    bool changed = false;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const bool constant = values && i < values->size() && (*values)[i];
        if (constant && data[i]->size() == 1 && data[i]->get_shape_map().front() == AIShapeMap::BATCH) {
            result.push_back(std::make_shared<AIShape>(data[i]->get_values(), ShapeMap{*label}));
            changed = true;
        } else {
            result.push_back(data[i]);
        }
    }
    if (!changed) return std::nullopt;
    return result;
}

// Vectors of a model of rank one computed under different labels (a reshape to one axis held as a
// batch, an element-wise node that put a batch of one in front of channels): each holds at most
// one axis above one, so its bytes are in the same order under any label, and each takes the
// labels of the first input whose long axis is not a batch. Nullopt when the inputs are not of
// this form.
std::optional<ShapeList> model_vectors_relabelled(const ShapeList& data) {
    const auto long_axis = [](const AIShape& s) -> std::optional<std::size_t> {
        std::optional<std::size_t> at;
        for (std::size_t k = 0; k < s.size(); ++k)
            if (s.get_values()[k] != 1) {
                if (at) return std::nullopt;
                at = k;
            }
        return at ? at : std::optional<std::size_t>(s.size() - 1);  // all ones: any axis holds them
    };
    const AIShape* ref = nullptr;
    for (const auto& s : data) {
        if (!s || s->size() == 0 || s->size() > 2 || !long_axis(*s)) return std::nullopt;
        const ShapeMap& m = s->get_shape_map();
        const bool behind_one = m.size() == 2 && m.front() == AIShapeMap::BATCH && s->get_values().front() == 1;
        if (!ref && (m.size() == 1 || behind_one) && m.back() != AIShapeMap::BATCH) ref = s.get();
    }
    if (!ref) return std::nullopt;
    const ShapeMap& rm = ref->get_shape_map();
    ShapeList result;
    bool changed = false;
    for (const auto& s : data) {
        if (s->get_shape_map() == rm) {
            result.push_back(s);
            continue;
        }
        ShapeValues v(rm.size(), 1);
        v.back() = s->get_values()[*long_axis(*s)];
        result.push_back(std::make_shared<AIShape>(std::move(v), rm));
        changed = true;
    }
    if (!changed) return std::nullopt;
    return result;
}

// Inputs of the same rank whose maps differ only in their first axis, a batch in some, above one
// in at least one (a reshape's, a graph input's; a constant row beside them), and one other label
// in the rest (the H a two-axis input's batch is held as, the W of the rows a reduction over the
// batch leaves, the T or D an outer batch became): the
// code lays a tensor out in its map's order with the channels last, and the first axis, not the
// channels, is the outermost in both, so the bytes are the same and each takes the other label.
// The shapes and the axis (that label where the concatenation ran along the batch), or nullopt
// when the inputs are not of this form.
std::optional<std::pair<ShapeList, AIShapeMap>> batch_above_one_relabelled(const ShapeList& data, AIShapeMap a) {
    std::optional<AIShapeMap> label;
    bool batch = false;
    for (const auto& s : data) {
        if (!s || s->size() < 2 || s->size() != data[0]->size()) return std::nullopt;
        const ShapeMap& m = s->get_shape_map();
        if (!std::equal(m.begin() + 1, m.end(), data[0]->get_shape_map().begin() + 1)) return std::nullopt;
        if (m.front() == AIShapeMap::BATCH) {
            batch = batch || s->get_values().front() != 1;
            continue;
        }
        if (m.front() != AIShapeMap::H && m.front() != AIShapeMap::W && !n_label(m.front())) return std::nullopt;
        if (label && *label != m.front()) return std::nullopt;
        label = m.front();
    }
    if (!label || !batch) return std::nullopt;
    const ShapeMap& rest = data[0]->get_shape_map();
    if (std::find(rest.begin() + 1, rest.end(), *label) != rest.end()) return std::nullopt;
    ShapeList result;
    for (const auto& s : data) {
        ShapeMap m = s->get_shape_map();
        m.front() = *label;
        result.push_back(m == s->get_shape_map() ? s : std::make_shared<AIShape>(s->get_values(), std::move(m)));
    }
    return std::make_pair(std::move(result), a == AIShapeMap::BATCH ? *label : a);
}

// Inputs of one sample where some lead with a batch of one and others with an outer D, E or T of
// one element (a model batch above one held as that axis, then sliced to one sample), the axes
// behind alike: an outer axis of one folded into n holds the same bytes as the batch of one, so
// each takes the batch. Nullopt when the inputs are not of this form.
std::optional<ShapeList> outer_axis_of_one_as_batch(const ShapeList& data) {
    const AIShape* ref = nullptr;
    for (const auto& s : data) {
        if (!s || s->size() < 2) return std::nullopt;
        if (!ref && s->get_shape_map().front() == AIShapeMap::BATCH && s->get_values().front() == 1) ref = s.get();
    }
    if (!ref) return std::nullopt;
    const ShapeMap& rm = ref->get_shape_map();
    ShapeList result;
    bool changed = false;
    for (const auto& s : data) {
        const ShapeMap& m = s->get_shape_map();
        if (m == rm) {
            result.push_back(s);
            continue;
        }
        if (m.size() != rm.size() || !std::equal(m.begin() + 1, m.end(), rm.begin() + 1) ||
            !folded_into_n(*s, m.front()) || s->get_values().front() != 1)
            return std::nullopt;
        result.push_back(std::make_shared<AIShape>(s->get_values(), rm));
        changed = true;
    }
    if (!changed) return std::nullopt;
    return result;
}

}  // namespace

Value Concat::concat_axis() const {
    const Value orig = get_attribute("orig_axis");
    return get_attribute("axis", orig);
}

bool Concat::to_be_removed(AIGraph*) const {
    AIGraph* graph = _graph();
    ai_assert(graph != nullptr, fmt::format("{}: not in a graph", get_name()));
    const auto preds = graph->get_predecessor_layers_with_ports(this);
    if (preds.size() != 1) return false;
    const auto& outputs = graph->get_output_layers();
    auto is_output = [&](const AILayer* l, int port) {
        return std::any_of(outputs.begin(), outputs.end(),
                           [&](const LayerOutput& o) { return o.first.get() == l && o.second == port; });
    };
    if (!is_output(this, 0)) return true;
    return !is_output(preds[0].first.get(), preds[0].second.first);
}

// ---------------------------------------------------------------- in place (off)

bool Concat::_could_be_inplace(AIGraph& graph) const {
    const auto [ins, outs] = get_io_arrays(
        graph, TensorKinds{AITensor::TYPES::ACTIVATIONS, AITensor::TYPES::WEIGHTS, AITensor::TYPES::PLACEHOLDER});
    std::size_t dynamic = 0;
    for (const auto& a : ins) {
        const ArrayAttr d = a->get_attribute("dynamic", ArrayAttr(Value(false)));
        if (d.is_value() && d.value().truthy()) ++dynamic;
    }
    if (dynamic <= 1 || dynamic != ins.size()) return false;
    ai_assert(ins.size() > 1 && outs.size() == 1);
    std::set<std::string> names;
    for (const auto& a : ins) names.insert(a->get_name());
    const Value axis = concat_axis();
    if (!value_is_axis(axis, AIShapeMap::H) || names.size() != ins.size()) return false;
    if (!outs[0]->get_attribute("dynamic").value().truthy()) return false;
    ir_debug(get_logger(), fmt::format("[{}] axis({}) Concat Layer could be inplace.", get_name(), axis.str()));
    return false;
}

void Concat::add_overlay_info(AIGraph* graph, Context*, AILayer* wrapper) {
    if (wrapper) return;
    ai_assert(graph != nullptr, fmt::format("{}: overlay information needs the graph", get_name()));
    (void)_could_be_inplace(*graph);
}

// ---------------------------------------------------------------- shapes and values

AILayer::ComputedShapes Concat::compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                               const std::optional<ValueArrays>& input_values) {
    ComputedShapes out;
    ShapeList data;
    std::vector<std::size_t> reordered_constants;  // constants whose bytes the data's labels would reorder
    if (is_qlinear(*this)) {
        for (std::size_t i = 2; i < input_shapes.size(); i += 3) data.push_back(input_shapes[i]);
    } else {
        data = input_shapes;
    }
    if (data.empty() || !data[0]) throw IndexError(fmt::format("{}: no data input shape", get_name()));
    // Integer constant vectors alone (the sizes a PyTorch export builds for an Expand or a Reshape) join
    // end to end whatever axis each was labelled with: they fold, no tensor of the network holds them.
    if (!is_qlinear(*this) && input_values && input_values->size() == data.size() &&
        std::all_of(input_values->begin(), input_values->end(), [](const NdArrayPtr& v) {
            return v && v->ndim() == 1 && (v->dtype() == DType::Int64 || v->dtype() == DType::Int32);
        }) &&
        std::all_of(data.begin(), data.end(), [](const AIShapePtr& d) { return d && d->size() == 1; })) {
        std::int64_t total = 0;
        for (const auto& v : *input_values) total += v->size();
        set_attribute("axis", axis_value(data[0]->get_shape_map()[0]));
        out.output_shapes = {std::make_shared<AIShape>(ShapeValues{total}, data[0]->get_shape_map())};
        return out;
    }
    if (!is_qlinear(*this)) {
        // A stored constant of an ONNX model read by this join alone can take other labels itself:
        // its values are in the model's order, which its labels name by position.
        std::vector<bool> own_labels(data.size(), false);
        const bool onnx = _context() && _context()->net_type == "onnx";
        if (graph && onnx)
            for (const auto& [pred, ports] : graph->get_predecessor_layers_with_ports(this)) {
                const auto port = static_cast<std::size_t>(ports.second);
                const auto readers = graph->get_successor_layers(pred);
                if (port < own_labels.size() && pred->is_placeholder() && readers.size() == 1 && readers[0].get() == this)
                    own_labels[port] = true;
            }
        std::vector<std::size_t> moved;
        auto relabelled = constants_on_data_labels(data, input_values, own_labels, moved, reordered_constants);
        if (!onnx) reordered_constants.clear();
        if (relabelled) {
            data = std::move(*relabelled);
            if (!moved.empty()) {
                out.input_shapes = input_shapes;
                for (std::size_t i : moved) out.input_shapes[i] = data[i];
            }
            for (const auto& [pred, ports] : graph ? graph->get_predecessor_layers_with_ports(this)
                                                   : std::vector<LayerWithPorts>{}) {
                const auto port = static_cast<std::size_t>(ports.second);
                if (std::find(moved.begin(), moved.end(), port) == moved.end()) continue;
                // Its values keep the model's order; the weights are laid out from these labels.
                pred->get_weight_shapes(Implementation::DL).insert_or_assign("out_0", data[port]);
                ShapeList& made = pred->get_shapes(Direction::OUTPUT, Implementation::DL);
                if (!made.empty()) made.front() = data[port];
            }
        }
    }
    // TFLite reads the inputs by position: an unpack's samples (no batch) beside inputs holding the
    // batch at the same positions take the batch holders' labels (the batch-of-one rewrite
    // relabels their tensors so), unless they differ in the first label alone (relabelled below).
    // So does ONNX beside a batch above one: a tensor read without a batch holds the samples on
    // its first data axis where a reshape's output holds them on the batch. An input held with
    // axes of one in front of the model's is read without them first.
    std::vector<bool> constant(data.size(), false);
    if (!is_qlinear(*this) && input_values)
        for (std::size_t i = 0; i < constant.size() && i < input_values->size(); ++i) constant[i] = (*input_values)[i] != nullptr;
    if (!is_qlinear(*this))
        if (auto trimmed = join_inputs_at_model_rank(*this, graph, data, constant)) data = std::move(*trimmed);
    if (concat_reads_batchless_by_position(*this, graph, data, constant))
        if (const auto labels = batch_holder_labels(data, true))
            for (auto& s : data)
                if (!s->has_axis(AIShapeMap::BATCH)) s = std::make_shared<AIShape>(s->get_values(), *labels);
    if (const Value own = get_attribute("onnx_rank", Value()); !is_qlinear(*this) && own.is_int() && own.as_int() == 1)
        if (auto relabelled = model_vectors_relabelled(data)) data = std::move(*relabelled);
    const AIShape& first_given = *data[0];
    const Value orig = get_attribute("orig_axis");
    Value axis = get_attribute("axis", Value());
    if (axis.is_none()) {
        if (orig.is_int()) {
            const auto rank = static_cast<std::int64_t>(first_given.size());
            // An axis counted from the front skips the axes put before the model's own.
            const Value own = get_attribute("onnx_rank", Value());
            const std::int64_t lead = own.is_int() && own.as_int() < rank ? rank - own.as_int() : 0;
            std::int64_t pos = orig.as_int() < 0 ? rank + orig.as_int() : orig.as_int() + lead;
            if (pos < 0) pos += rank;  // indexed like a sequence once more
            if (pos < 0 || pos >= rank)
                throw IndexError(fmt::format("{}: axis {} out of range for {}", get_name(), orig.as_int(), first_given.str()));
            axis = axis_value(first_given.get_shape_map()[pos]);
        } else {
            axis = orig;
        }
    }
    AIShapeMap a = value_axis(axis);
    if (!is_qlinear(*this))
        if (auto relabelled = constant_vectors_relabelled(data, input_values)) {
            data = std::move(*relabelled);
            if (a == AIShapeMap::BATCH && data[0]->size() == 1) {
                a = data[0]->get_shape_map().front();
                axis = axis_value(a);
            }
        }
    if (auto outer = outer_axis_of_one_as_batch(data)) {
        if (!data[0]->has_axis(a) || data[0]->get_shape_map().front() == a) a = (*outer)[0]->get_shape_map().front();
        axis = axis_value(a);
        data = std::move(*outer);
    }
    if (a != AIShapeMap::BATCH)
        if (auto padded = batch_of_one_left_out(data)) data = std::move(*padded);
    if (auto relabelled = batch_above_one_relabelled(data, a)) {
        data = std::move(relabelled->first);
        a = relabelled->second;
        axis = axis_value(a);
    }
    if (auto mixed = along_mixed_batches(data, a)) {
        data = std::move(mixed->first);
        a = mixed->second;
        axis = axis_value(a);
    }
    if (auto inner = along_inner_batch_of_one(data, a)) {
        data = std::move(inner->first);
        a = inner->second;
        axis = axis_value(a);
    } else if (auto steps = along_direction_of_steps(data, a)) {
        data = std::move(steps->first);
        a = steps->second;
        axis = axis_value(a);
    } else if (auto rows = along_batch_or_row_of_one(data, a)) {
        data = std::move(rows->first);
        a = rows->second;
        axis = axis_value(a);
    } else if (auto renamed = spatial_labels_renamed(data)) {
        data = std::move(*renamed);
    }
    // TFLite's axis is a position: after a producer that names the positions otherwise (an
    // unpack, a reduction without keepdims) it is the axis the input holds there.
    const bool placing = is_attribute(kAxesByPosition);
    if (placing) pop_attribute(kAxesByPosition);
    if (_context() && _context()->net_type == "tflite")
        if (const auto moved = positional_axes({a}, *data[0], placing)) {
            a = moved->front();
            axis = axis_value(a);
        }
    ir_debug(get_logger(), fmt::format("Axis is {}", axis.str()));
    set_attribute("axis", axis);
    const AIShape& first = *data[0];
    if (!first.has_axis(a)) {
        out.output_shapes = {nullptr, nullptr};
        return out;
    }
    // Inputs that disagree off the axis describe no concatenation: the model is wrong.
    for (std::size_t i = 1; i < data.size(); ++i) {
        const AIShape& other = *data[i];
        // (A batch above one read as a data axis of a two- or three-axis input beside a batch of
        // one kept as such is of the same kind: the axes disagree only through the batch. So is a
        // batch of one put in front of an input whose first axis became a data axis, beside one
        // whose batch is that axis.)
        const bool batches_differ = other.has_axis(AIShapeMap::BATCH) && first.has_axis(AIShapeMap::BATCH) &&
                                    other.get_value(AIShapeMap::BATCH) != first.get_value(AIShapeMap::BATCH);
        if (other.get_shape_map() != first.get_shape_map() &&
            std::find(reordered_constants.begin(), reordered_constants.end(), i) != reordered_constants.end())
            throw NotImplementedError(fmt::format(
                "Concat layer {}: input {} is a constant {} whose axes the network holds in another order than input "
                "0's {}, and it is not a stored constant this join alone reads, so its bytes cannot be laid out anew "
                "for it",
                get_name(), i, other.str(), first.str()));
        if (other.get_shape_map() != first.get_shape_map() &&
            (differ_by_outer_batch(other, first) || batches_differ ||
             other.has_axis(AIShapeMap::BATCH) != first.has_axis(AIShapeMap::BATCH)))
            throw NotImplementedError(fmt::format(
                "Concat layer {}: input {} {} and input 0 {} hold batches of different sizes, which the network keeps "
                "as an outer axis in only some of them",
                get_name(), i, other.str(), first.str()));
        if (other.get_shape_map() != first.get_shape_map())
            throw InvalidModelError(fmt::format("Concat layer {}: input {} has axes {} where input 0 has {}", get_name(),
                                                i, map_text(other.get_shape_map()), map_text(first.get_shape_map())));
        for (AIShapeMap t : first.get_shape_map())
            if (t != a && first.get_value(t) != other.get_value(t))
                throw InvalidModelError(fmt::format("Concat layer {}: input {} has {} {} where input 0 has {}",
                                                    get_name(), i, ai_enum_name(t), other.get_value(t), first.get_value(t)));
    }
    ShapeValues values;
    for (AIShapeMap d : first.get_shape_map()) {
        if (d != a) {
            values.push_back(first.get_value(d));
        } else {
            std::int64_t sum = 0;
            for (const auto& s : data) sum += s->get_value(d);
            values.push_back(sum);
        }
    }
    out.output_shapes = {std::make_shared<AIShape>(std::move(values), first.get_shape_map())};
    return out;
}

std::optional<AILayer::ValueArrays> Concat::compute_out_values(const ShapeList&,
                                                               const std::optional<ValueArrays>& input_values,
                                                               const ShapeList& out_shapes) {
    const ValueArrays none{nullptr};
    if (out_shapes.empty() || !out_shapes[0] || !input_values || input_values->empty()) return none;
    for (const auto& v : *input_values)
        if (!v) return none;
    // Codes of different quantisations cannot be joined as they are.
    if (AIGraph* graph = _graph()) {
        std::vector<AIFormatPtr> fmts;
        for (const auto& p : graph->get_predecessor_layers(this))
            for (const auto& [out_i, in_j] : graph->get_edge_order(p.get(), this)) {
                // A producer whose formats are not set yet (a shape computation) has none: it
                // joins whatever the others hold.
                const std::string key = fmt::format("out_{}", out_i);
                if (p->has_format(key) && p->get_format(key)) fmts.push_back(p->get_format(key));
            }
        for (const auto& f : fmts)
            if (!(*f == *fmts[0])) return none;
    }
    const ValueArrays& values = *input_values;
    const NdShape first = values[0]->shape();
    const ShapeValues out_values = out_shapes[0]->get_values();
    std::vector<NdArray> arrays;
    if (first.size() == 1) {
        for (const auto& v : values) arrays.push_back(v->flatten());
        return ValueArrays{std::make_shared<NdArray>(np::concatenate(arrays, 0))};
    }
    if (first.size() == 3) {
        std::vector<int> differ;
        for (std::size_t i = 0; i < first.size() && i < out_values.size(); ++i)
            if (first[i] != out_values[i]) differ.push_back(static_cast<int>(i));
        if (differ.size() != 1)
            throw AssertionError("concatenation axis is expected to be an array with a single element");
        for (const auto& v : values) arrays.push_back(*v);
        return ValueArrays{std::make_shared<NdArray>(np::concatenate(arrays, differ[0]))};
    }
    return none;
}

bool Concat::input_can_be_removed(const std::vector<int>& input_index) const {
    if (!is_qlinear(*this)) return false;
    ai_assert(!input_index.empty(), "input_can_be_removed needs an input index");
    return input_index[0] % 3 != 2;
}

void Concat::reset_shapes() {
    AILayer::reset_shapes();
    if (is_attribute("axis")) pop_attribute("axis");
}

Concat::PlaceholderReshape Concat::reshape_placeholder(AIGraph*, int, const NdArray& param, const AIShape& shape) const {
    const NdShape& d = param.shape();
    const ShapeMap& target = shape.get_shape_map();
    auto has = [&](AIShapeMap a) { return std::find(target.begin(), target.end(), a) != target.end(); };
    auto reshaped = [&](NdShape to) { return std::make_shared<NdArray>(param.reshape(std::move(to))); };
    using A = AIShapeMap;
    switch (d.size()) {
        case 1: return {reshaped({1, 1, d[0], 1}), AIShape(d, ShapeMap{A::CH})};
        case 2: return {reshaped(get_c_shape_values(shape)), AIShape(d, ShapeMap{A::H, A::CH})};
        case 3:
            if (has(A::CH) && has(A::H))
                return {reshaped(get_c_shape_values(shape)), AIShape(d, true)};
            return {reshaped({d[0], d[1], d[2], 1}), AIShape(d, ShapeMap{A::H, A::W, A::CH})};
        case 4:
            return {reshaped(get_c_shape_values(shape, true)), AIShape(d, ShapeMap{A::H, A::W, A::CH, A::CH_IN})};
        default: throw AssertionError(fmt::format("Unexpected number of dimensions in param: {}", d.size()));
    }
}

void Concat::absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>& input_values) {
    if (!is_qlinear(*this)) return;
    const ValueArrays values = input_values.value_or(ValueArrays{});
    auto value = [&](std::size_t i) -> const NdArray& {
        if (i >= values.size() || !values[i])
            throw ValueError(fmt::format("{}: input {} of QLinearConcat is not constant", get_name(), i));
        return *values[i];
    };
    const DType type = value(1).dtype();
    auto build = [&](std::size_t scale, std::size_t zero) {
        std::vector<AIZeroPoint> zeros;
        for (auto z : value(zero).to_int64s()) zeros.emplace_back(z);
        return std::make_shared<AIFormat>(
            AIFormat::build_from_numpy(type, value(scale).to_doubles(), std::move(zeros), AIQuantizerType::UNIFORM));
    };
    set_format("out_0", build(0, 1));
    const std::size_t m = values.size() >= 2 ? (values.size() - 2) / 3 : 0;
    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t p = 3 * k + 2;
        set_format(fmt::format("in_{}", p), build(p + 1, p + 2));
    }
}

}  // namespace corvane
