/*
 * Rewrites the graph's default-domain Pad nodes in two separate passes. One splits a Pad with
 * constant negative sizes into a Slice that crops and, where positive sizes remain, a Pad of the
 * cropped tensor. The other moves a Pad of zeros into the AveragePool that reads it and removes a
 * Pad whose sizes are all zero. The first evaluates small chains of constant nodes to learn the
 * sizes, while the second reads only stored tensors, Constant nodes and an Identity of them. Both
 * leave a Pad they cannot resolve as it is, collect their changes beside the node list while they
 * walk it, and rescan the model's types only after a change.
 */
#include "passes/frontend/onnx/onnx_pad_fold.hpp"

#include <algorithm>
#include <limits>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "passes/frontend/onnx/onnx_conv_spell_out.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// The result points into `node`, so it holds only while that node's attributes are left in place.
// A null result lets each caller apply the operator's own default.
const onnx::AttributeProto* attribute(const onnx::NodeProto& node, const char* name) {
    for (const auto& a : node.attribute())
        if (a.name() == name) return &a;
    return nullptr;
}

// The Pad's sizes (begins then ends, one per axis) when they and its value are constants and the
// value is zero; nullopt for any other form.
std::optional<std::vector<std::int64_t>> zero_pads(const OnnxModel& model, const onnx::NodeProto& pad,
                                                   const std::map<std::string, const onnx::TensorProto*>& constants) {
    // An absent mode means "constant" in ONNX. The other modes fill from the data, so their border
    // is not the zeros a pool's own padding stands for.
    if (const auto* mode = attribute(pad, "mode"); mode && mode->s() != "constant") return std::nullopt;
    // An omitted input and one that is not constant both give nullopt, so an optional input has to
    // be tested for presence before this is called.
    auto value_of = [&](int port) -> std::optional<NdArray> {
        if (pad.input_size() <= port || pad.input(port).empty()) return std::nullopt;
        const auto c = constants.find(pad.input(port));
        if (c == constants.end()) return std::nullopt;
        return model.tensor_values(*c->second, pad.name());
    };
    if (pad.input_size() > 3 && !pad.input(3).empty()) return std::nullopt;  // axes: not folded
    std::vector<std::int64_t> sizes;
    if (const auto* a = attribute(pad, "pads")) {  // before opset 11
        sizes.assign(a->ints().begin(), a->ints().end());
        if (const auto* v = attribute(pad, "value"); v && v->f() != 0.0f) return std::nullopt;
    } else {
        const auto p = value_of(1);
        if (!p || p->ndim() != 1) return std::nullopt;
        sizes = p->to_int64s();
    }
    // An omitted value is zero by the operator's default. One that is present must be known and
    // hold a single zero, or the Pad stays.
    if (pad.input_size() > 2 && !pad.input(2).empty()) {
        const auto v = value_of(2);
        if (!v || v->size() != 1 || v->to_doubles().front() != 0.0) return std::nullopt;
    }
    // A negative size crops, which a pool's pads cannot express, and an odd count does not split
    // into begins and ends. An empty list has to stop here too: the caller's all_of test for zeros
    // would hold for it and drop the Pad.
    if (sizes.empty() || sizes.size() % 2 != 0 ||
        std::any_of(sizes.begin(), sizes.end(), [](std::int64_t s) { return s < 0; }))
        return std::nullopt;
    return sizes;
}

// An AveragePool whose own padding is none (so the Pad's sizes can become its pads).
bool pads_nothing(const onnx::NodeProto& pool, std::size_t spatial) {
    // The SAME modes derive their padding from the size of the pool's input, and folding the Pad
    // changes that size.
    if (const auto* a = attribute(pool, "auto_pad"); a && a->s() != "NOTSET") return false;
    if (const auto* a = attribute(pool, "ceil_mode"); a && a->i() != 0) return false;
    if (const auto* a = attribute(pool, "pads"))
        if (std::any_of(a->ints().begin(), a->ints().end(), [](std::int64_t p) { return p != 0; })) return false;
    // One kernel entry per spatial axis shows that the pool works on the same axes as the Pad, so
    // two pads for each of them fit.
    const auto* k = attribute(pool, "kernel_shape");
    return k != nullptr && static_cast<std::size_t>(k->ints_size()) == spatial;
}

}  // namespace

namespace {

// Declared ahead because the two evaluators call each other: a Slice's bounds are constants of
// their own. The default depth stands here, as the definition below may not repeat it.
std::optional<std::vector<std::int64_t>> pad_constant_ints(const OnnxModel& model, const std::string& name,
                                                           const std::map<std::string, const onnx::NodeProto*>& producers,
                                                           const std::map<std::string, const onnx::TensorProto*>& stored,
                                                           int depth = 0);

// The value of `name` when constant: an initialiser no graph input overrides, a Constant node's
// value, or a Reshape, Cast, Identity, Transpose, Concat, Slice or ConstantOfShape of such, as
// torch writes the pads of F.pad (pairs reversed by a Slice of step -1 and a Transpose).
std::optional<NdArray> pad_constant_array(const OnnxModel& model, const std::string& name,
                                      const std::map<std::string, const onnx::NodeProto*>& producers,
                                      const std::map<std::string, const onnx::TensorProto*>& stored, int depth = 0) {
    // Every nested call adds one to the depth, so a long chain or a cycle of nodes ends as "not
    // constant" instead of recursing on.
    if (depth > 16) return std::nullopt;
    if (const auto t = stored.find(name); t != stored.end()) return model.tensor_values(*t->second, name);
    const auto p = producers.find(name);
    if (p == producers.end() || !OnnxModel::domain_of(*p->second).empty()) return std::nullopt;
    const onnx::NodeProto& n = *p->second;
    if (n.op_type() == "Constant") {
        // Only the tensor form of a Constant is read; one given through another attribute counts
        // as unknown.
        const auto* a = attribute(n, "value");
        if (!a || !a->has_t()) return std::nullopt;
        return model.tensor_values(a->t(), name);
    }
    const std::string& op = n.op_type();
    if (n.input_size() < 1 || (op != "Reshape" && op != "Cast" && op != "Identity" && op != "Transpose" &&
                               op != "Concat" && op != "ConstantOfShape" && op != "Slice"))
        return std::nullopt;
    // Input 0 is the data of each of these operators, or the shape for ConstantOfShape. Traced for
    // one-axis pads (1, 2) of a rank 3 tensor: Concat gives [1,2,0,0,0,0], Reshape
    // [[1,2],[0,0],[0,0]], the reversing Slice [[0,0],[0,0],[1,2]], Transpose [[0,0,1],[0,0,2]]
    // and the last Reshape [0,0,1,0,0,2], which is begins then ends.
    auto v = pad_constant_array(model, n.input(0), producers, stored, depth + 1);
    if (!v) return std::nullopt;
    // The input's values are the shape and the fill defaults to zero: an input of [4] with no
    // value gives [0,0,0,0]. The result is Int64 whatever the type of the value, as it serves as
    // sizes.
    if (op == "ConstantOfShape") {
        const auto* a = attribute(n, "value");
        const double fill = a && a->has_t() ? model.tensor_values(a->t(), name).to_doubles().at(0) : 0.0;
        return NdArray::full(v->to_int64s(), fill, DType::Int64);
    }
    if (op == "Concat") {
        const auto* a = attribute(n, "axis");
        std::vector<NdArray> parts{*v};
        // One part that is not constant makes the whole Concat unknown, since the sizes are needed
        // complete.
        for (int k = 1; k < n.input_size(); ++k) {
            auto part = pad_constant_array(model, n.input(k), producers, stored, depth + 1);
            if (!part) return std::nullopt;
            parts.push_back(std::move(*part));
        }
        return np::concatenate(parts, a ? static_cast<int>(a->i()) : 0);
    }
    if (op == "Slice") {
        // Operator set 10 on: starts, ends, axes and steps as inputs.
        std::vector<std::vector<std::int64_t>> bounds;
        // Inputs 1 to 4 land in bounds[0] to bounds[3]. An omitted one still takes its slot, as an
        // empty list, so that steps given without axes are not read as axes.
        for (int k = 1; k < std::min(n.input_size(), 5); ++k) {
            if (n.input(k).empty()) {
                bounds.emplace_back();
                continue;
            }
            auto b = pad_constant_ints(model, n.input(k), producers, stored, depth + 1);
            if (!b) return std::nullopt;
            bounds.push_back(std::move(*b));
        }
        // Fewer than two lists means that starts or ends did not come as inputs, as in the older
        // form with attributes, which is not evaluated.
        if (bounds.size() < 2 || bounds[0].size() != bounds[1].size()) return std::nullopt;
        NdArray out = *v;
        for (std::size_t j = 0; j < bounds[0].size(); ++j) {
            // Without axes, entry j cuts axis j; without steps, each step is 1. The cuts are
            // applied one after another, each to the result of the one before.
            const std::int64_t axis = bounds.size() > 2 && !bounds[2].empty() ? bounds[2].at(j) : static_cast<std::int64_t>(j);
            const std::int64_t step = bounds.size() > 3 && !bounds[3].empty() ? bounds[3].at(j) : 1;
            out = out.slice(static_cast<int>(axis < 0 ? axis + out.ndim() : axis), bounds[0][j], bounds[1][j], step);
        }
        return out;
    }
    if (n.op_type() == "Transpose") {
        const auto* perm = attribute(n, "perm");
        // An omitted perm means the axes in reverse order in ONNX.
        if (!perm) return v->transpose();
        return v->transpose(std::vector<int>(perm->ints().begin(), perm->ints().end()));
    }
    // Identity and Cast end here with their input's values. The Cast's target type is not applied,
    // as the sizes are read as int64 in the end.
    if (n.op_type() != "Reshape") return v;
    if (n.input_size() < 2) return std::nullopt;
    const auto target = pad_constant_array(model, n.input(1), producers, stored, depth + 1);
    if (!target) return std::nullopt;
    NdShape shape = target->to_int64s();
    // A 0 in the target copies the input's size at the same position: [0, 2] on a [3, 2] input
    // becomes [3, 2]. A 0 past the input's rank has nothing to copy, so the value counts as
    // unknown.
    for (std::size_t k = 0; k < shape.size(); ++k)
        if (shape[k] == 0) {
            if (k >= v->shape().size()) return std::nullopt;
            shape[k] = v->shape()[k];
        }
    return v->reshape(std::move(shape));
}

std::optional<std::vector<std::int64_t>> pad_constant_ints(const OnnxModel& model, const std::string& name,
                                                           const std::map<std::string, const onnx::NodeProto*>& producers,
                                                           const std::map<std::string, const onnx::TensorProto*>& stored,
                                                           int depth) {
    const auto v = pad_constant_array(model, name, producers, stored, depth);
    if (!v) return std::nullopt;
    return v->to_int64s();
}

// Lets both passes return before they build their maps when the graph has no Pad to look at.
bool has_default_pad(const onnx::GraphProto& g) {
    return std::any_of(g.node().begin(), g.node().end(),
                       [](const onnx::NodeProto& n) { return n.op_type() == "Pad" && OnnxModel::domain_of(n).empty(); });
}

}  // namespace

// Builds a second node list in graph order, copying each node it does not rewrite, and swaps it in
// at the end. Throws InvalidModelError when a crop would leave an axis of known size empty.
void crop_negative_pads(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    if (!has_default_pad(g)) return;
    std::set<std::string> graph_inputs;
    for (const auto& i : g.input()) graph_inputs.insert(i.name());
    std::map<std::string, const onnx::TensorProto*> stored;
    for (const auto& t : g.initializer())
        if (!graph_inputs.contains(t.name())) stored.emplace(t.name(), &t);
    // These pointers, like those in `stored`, lead into the graph, so the node list must not be
    // replaced while the loop below runs. New nodes and tensors wait in `nodes` and `added`.
    std::map<std::string, const onnx::NodeProto*> producers;
    for (const auto& n : g.node())
        for (const auto& o : n.output()) producers.emplace(o, &n);
    const auto opset_at = model.opsets().find("");
    const std::int64_t opset = opset_at == model.opsets().end() ? 1 : opset_at->second;
    OnnxTensorTypes types(model);
    std::set<std::string> names = onnx_graph_names(g);
    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    std::vector<onnx::TensorProto> added;
    bool changed = false;
    for (const onnx::NodeProto& pad : g.node()) {
        if (pad.op_type() != "Pad" || !OnnxModel::domain_of(pad).empty() || pad.input_size() < 1 || pad.output_size() != 1) {
            *nodes.Add() = pad;
            continue;
        }
        const bool in_attribute = opset < 11;
        // Operator set 1 names the attribute "paddings", later sets "pads".
        const char* key = attribute(pad, "pads") ? "pads" : "paddings";
        std::optional<std::vector<std::int64_t>> sizes;
        if (in_attribute) {
            if (const auto* a = attribute(pad, key)) sizes = std::vector<std::int64_t>(a->ints().begin(), a->ints().end());
        } else if (pad.input_size() > 1 && !pad.input(1).empty()) {
            sizes = pad_constant_ints(model, pad.input(1), producers, stored);
        }
        const bool has_axes = !in_attribute && pad.input_size() > 3 && !pad.input(3).empty();
        std::optional<std::vector<std::int64_t>> axes;
        if (has_axes) axes = pad_constant_ints(model, pad.input(3), producers, stored);
        // The Pad is copied unchanged when its sizes or axes are not constant, when their counts
        // do not match (two sizes per axis) or when no size is negative.
        if (!sizes || sizes->size() % 2 != 0 || (has_axes && (!axes || axes->size() * 2 != sizes->size())) ||
            std::none_of(sizes->begin(), sizes->end(), [](std::int64_t s) { return s < 0; })) {
            *nodes.Add() = pad;
            continue;
        }
        const std::size_t count = sizes->size() / 2;
        // Without an axes input, pair k belongs to axis k.
        if (!axes) {
            axes.emplace();
            for (std::size_t k = 0; k < count; ++k) axes->push_back(static_cast<std::int64_t>(k));
        }
        const std::string what = fmt::format("{}: Pad node '{}'", model.filename(), pad.name().empty() ? pad.output(0) : pad.name());
        const auto dims = types.dims(pad.input(0));
        // The crop first (what the negative pads remove), then the positive pads of the cropped
        // tensor: the reflect and edge modes mirror what is left, as ONNX Runtime does.
        std::vector<std::int64_t> starts, ends, cut_axes, kept(sizes->size(), 0);
        // Each size is split in two: its negative part goes to the Slice, its positive part to
        // `kept`. Begins (0, -1) and ends (2, 0) give a Slice of axis 1 from 1 onwards and a Pad
        // of [0, 0, 2, 0].
        for (std::size_t k = 0; k < count; ++k) {
            const std::int64_t before = (*sizes)[k], after = (*sizes)[k + count];
            kept[k] = std::max<std::int64_t>(before, 0);
            kept[k + count] = std::max<std::int64_t>(after, 0);
            if (before >= 0 && after >= 0) continue;
            std::int64_t axis = (*axes)[k];
            // The axis is normalised for this check alone; the Slice receives it as the Pad had
            // it. With the input's sizes unknown the check is skipped.
            if (dims && axis < 0) axis += static_cast<std::int64_t>(dims->size());
            if (dims && axis >= 0 && static_cast<std::size_t>(axis) < dims->size()) {
                const std::int64_t size = (*dims)[static_cast<std::size_t>(axis)];
                // The crop comes first, so a positive size on the other side cannot make up for
                // it: on 5 elements, (-2, -3) leaves none, and (-6, 4) is refused too although the
                // sum is 3.
                if (size + before + after <= 0 || -before >= size || -after >= size)
                    throw InvalidModelError(fmt::format("{}: the pads ({}, {}) on axis {} remove all of its {} elements or more",
                                                        what, before, after, (*axes)[k], size));
            }
            cut_axes.push_back((*axes)[k]);
            // A negative end counts from the back, as Slice reads it, and the largest int64 means
            // "to the end". On 6 elements, (-1, -2) gives start 1 and end -2, which keeps elements
            // 1 to 3.
            starts.push_back(before < 0 ? -before : 0);
            ends.push_back(after < 0 ? after : std::numeric_limits<std::int64_t>::max());
        }
        const std::string base = pad.name().empty() ? pad.output(0) : pad.name();
        // Queues an INT64 vector as a new initialiser under an unused name. The name is returned
        // as a copy, so later growth of `added` does not affect it.
        auto ints = [&](const std::string& part, const std::vector<std::int64_t>& v) {
            onnx::TensorProto t;
            t.set_name(onnx_fresh_name(names, base + "_" + part));
            t.set_data_type(onnx::TensorProto::INT64);
            t.add_dims(static_cast<std::int64_t>(v.size()));
            for (const std::int64_t e : v) t.add_int64_data(e);
            added.push_back(std::move(t));
            return added.back().name();
        };
        // With nothing left to pad, the Slice takes over the Pad's output name and its readers
        // need no change. Otherwise the Pad keeps that name and reads the Slice's output.
        const bool pads_left = std::any_of(kept.begin(), kept.end(), [](std::int64_t s) { return s > 0; });
        const std::string cut = pads_left ? std::string() : pad.output(0);
        // Before operator set 10 a Slice takes its bounds as attributes.
        const std::vector<std::string> bounds =
            opset < 10 ? std::vector<std::string>{pad.input(0)}
                       : std::vector<std::string>{pad.input(0), ints("crop_starts", starts), ints("crop_ends", ends),
                                                  ints("crop_axes", cut_axes)};
        onnx::NodeProto* slice = onnx_make_node(nodes.Add(), names, "Slice", bounds, pads_left ? base + "_crop" : base, cut);
        if (opset < 10)
            for (const auto& [name, v] : {std::pair{"starts", &starts}, std::pair{"ends", &ends}, std::pair{"axes", &cut_axes}}) {
                onnx::AttributeProto* a = slice->add_attribute();
                a->set_name(name);
                a->set_type(onnx::AttributeProto::INTS);
                for (const std::int64_t e : *v) a->add_ints(e);
            }
        if (pads_left) {
            // The copy keeps the mode, value and axes; only the data input and the sizes change.
            // `slice` stays valid across this second Add, as a RepeatedPtrField holds its elements
            // by pointer.
            onnx::NodeProto& rest = *nodes.Add() = pad;
            rest.set_input(0, slice->output(0));
            if (in_attribute) {
                for (auto& a : *rest.mutable_attribute())
                    if (a.name() == key) {
                        a.clear_ints();
                        for (const std::int64_t e : kept) a.add_ints(e);
                    }
            } else {
                // A new tensor is named here instead of editing the old one, which other nodes may
                // read as well. `kept` has the layout of the original sizes, so an axes input
                // still matches it.
                rest.set_input(1, ints("kept_pads", kept));
            }
        }
        changed = true;
    }
    if (!changed) return;
    for (auto& t : added) *g.add_initializer() = std::move(t);
    *g.mutable_node() = std::move(nodes);
    model.rescan_types();
}

// Edits the readers in place and only marks the Pads to remove, as the loop is still walking the
// list that holds them.
void fold_pads_into_average_pools(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    if (!has_default_pad(g)) return;
    std::set<std::string> graph_inputs, graph_outputs;
    for (const auto& i : g.input()) graph_inputs.insert(i.name());
    for (const auto& o : g.output()) graph_outputs.insert(o.name());
    // Constants by name: initialisers that no graph input overrides, Constant nodes' values and
    // an Identity of one of them.
    std::map<std::string, const onnx::TensorProto*> constants;
    for (const auto& t : g.initializer())
        if (!graph_inputs.contains(t.name())) constants.emplace(t.name(), &t);
    for (const auto& n : g.node()) {
        if (!OnnxModel::domain_of(n).empty() || n.output_size() != 1) continue;
        if (n.op_type() == "Constant") {
            if (const auto* a = attribute(n, "value"); a && a->has_t()) constants.emplace(n.output(0), &a->t());
        } else if (n.op_type() == "Identity" && n.input_size() == 1) {
            // Found only when the source was entered earlier in this walk, which ONNX's
            // topological node order provides; a chain of Identity nodes resolves the same way.
            if (const auto c = constants.find(n.input(0)); c != constants.end())
                constants.emplace(n.output(0), c->second);
        }
    }
    // One entry per input read: a node that reads a tensor on two inputs appears twice, so a list
    // of one entry means a single read by a single node.
    std::map<std::string, std::vector<std::pair<onnx::NodeProto*, int>>> readers;
    for (auto& n : *g.mutable_node())
        for (int i = 0; i < n.input_size(); ++i) readers[n.input(i)].emplace_back(&n, i);

    std::set<const onnx::NodeProto*> dropped;
    // Each bypass removes at least one Pad, so the repeated call at the end comes to a stop.
    bool bypassed = false;
    for (const onnx::NodeProto& pad : g.node()) {
        // A Pad that gives a graph output stays, since its output name has to keep a producer.
        if (pad.op_type() != "Pad" || !OnnxModel::domain_of(pad).empty() || pad.input_size() < 1 ||
            pad.output_size() != 1 || graph_outputs.contains(pad.output(0)))
            continue;
        const auto sizes = zero_pads(model, pad, constants);
        if (!sizes) continue;
        const auto& uses = readers[pad.output(0)];
        if (std::all_of(sizes->begin(), sizes->end(), [](std::int64_t s) { return s == 0; })) {
            // The input name is read from the live node, so a row of empty Pads in graph order
            // collapses in one walk. `readers` is not updated, which is why a pool behind such a
            // Pad is matched only on the repeated call.
            for (const auto& [reader, port] : uses) reader->set_input(port, pad.input(0));
            dropped.insert(&pad);
            bypassed = true;
            continue;
        }
        const std::size_t rank = sizes->size() / 2;
        // Rank 3 is the least with a spatial axis. Any second reader would still need the padded
        // tensor, and the pool must read it as its data.
        if (rank < 3 || uses.size() != 1 || uses.front().second != 0) continue;
        onnx::NodeProto& pool = *uses.front().first;
        if (pool.op_type() != "AveragePool" || !OnnxModel::domain_of(pool).empty() || !pads_nothing(pool, rank - 2))
            continue;
        // The batch and the channels keep their sizes; the spatial begins then ends become the pool's pads.
        if ((*sizes)[0] != 0 || (*sizes)[1] != 0 || (*sizes)[rank] != 0 || (*sizes)[rank + 1] != 0) continue;
        // For rank 4, sizes [0,0,1,2, 0,0,3,4] become pads [1,2, 3,4]: the begins of the spatial
        // axes, then their ends.
        std::vector<std::int64_t> pads;
        for (std::size_t k = 2; k < rank; ++k) pads.push_back((*sizes)[k]);
        for (std::size_t k = 2; k < rank; ++k) pads.push_back((*sizes)[rank + k]);
        google::protobuf::RepeatedPtrField<onnx::AttributeProto> kept;
        // Both attributes are set anew below, and leaving the old ones would give the node two of
        // a name. No padding is lost, as pads_nothing has found the pool's own pads to be zero.
        for (const auto& a : pool.attribute())
            if (a.name() != "pads" && a.name() != "count_include_pad") *kept.Add() = a;
        pool.mutable_attribute()->Swap(&kept);
        onnx::AttributeProto* p = pool.add_attribute();
        p->set_name("pads");
        p->set_type(onnx::AttributeProto::INTS);
        for (const std::int64_t v : pads) p->add_ints(v);
        // The Pad's zeros were ordinary elements to the pool and counted in its divisor, so they
        // must go on counting. A window of 3 over a padded 0 and the values 2 and 4 averages 2;
        // without this it would give 3.
        onnx::AttributeProto* c = pool.add_attribute();
        c->set_name("count_include_pad");
        c->set_type(onnx::AttributeProto::INT);
        c->set_i(1);
        pool.set_input(0, pad.input(0));
        dropped.insert(&pad);
    }
    if (dropped.empty()) return;
    // Pads are told apart by address, so the original list has to stay in place until this copy is
    // finished.
    google::protobuf::RepeatedPtrField<onnx::NodeProto> kept;
    for (const auto& n : g.node())
        if (!dropped.contains(&n)) *kept.Add() = n;
    g.mutable_node()->Swap(&kept);
    model.rescan_types();
    // A Pad read through a Pad of nothing (torch's LocalResponseNorm: its pad of the channels, then
    // the pool's own of zeros) now meets the pool it was kept from: once more.
    if (bypassed) fold_pads_into_average_pools(model);
}

}  // namespace corvane
