#include "passes/frontend/onnx/onnx_shape_fold.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "passes/frontend/onnx/onnx_conv_spell_out.hpp"
#include "passes/frontend/onnx/onnx_weight_fold.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

using Dims = std::vector<std::int64_t>;

// An integer tensor known at conversion: its sizes, its elements in row-major order, and the
// ONNX element type it is written back as.
struct IntValue {
    Dims dims;
    std::vector<std::int64_t> v;
    std::int32_t elem = onnx::TensorProto::INT64;
};

// Shape arithmetic holds a handful of numbers; a larger integer result is left to the layers.
constexpr std::int64_t kMaxFoldedInts = 1 << 16;
// A ConstantOfShape folds into a stored tensor up to this many elements.
constexpr std::int64_t kMaxFilledElements = 1 << 20;

std::int64_t count_of(const Dims& d) {
    std::int64_t n = 1;
    for (std::int64_t v : d) n *= v;
    return n;
}

bool is_int_elem(std::int32_t e) { return e == onnx::TensorProto::INT64 || e == onnx::TensorProto::INT32; }

const onnx::AttributeProto* attribute(const onnx::NodeProto& node, const char* name) {
    for (const auto& a : node.attribute())
        if (a.name() == name) return &a;
    return nullptr;
}

std::int64_t int_attribute(const onnx::NodeProto& node, const char* name, std::int64_t fallback) {
    const onnx::AttributeProto* a = attribute(node, name);
    return a ? a->i() : fallback;
}

std::optional<std::vector<std::int64_t>> ints_attribute(const onnx::NodeProto& node, const char* name) {
    const onnx::AttributeProto* a = attribute(node, name);
    if (!a) return std::nullopt;
    return std::vector<std::int64_t>(a->ints().begin(), a->ints().end());
}

// An axis of a tensor of `rank` axes, negative ones counted from the end; nullopt outside.
std::optional<std::int64_t> axis_of(std::int64_t axis, std::int64_t rank) {
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) return std::nullopt;
    return axis;
}

std::optional<IntValue> from_tensor(const OnnxModel& model, const onnx::TensorProto& t) {
    if (!is_int_elem(t.data_type())) return std::nullopt;
    const NdArray a = model.tensor_values(t);
    if (static_cast<std::int64_t>(a.size()) > kMaxFoldedInts) return std::nullopt;
    IntValue out;
    out.dims.assign(t.dims().begin(), t.dims().end());
    out.v = a.to_int64s();
    out.elem = t.data_type();
    return out;
}

// The value a Constant node writes, when it is an integer tensor.
std::optional<IntValue> constant_node_value(const OnnxModel& model, const onnx::NodeProto& node) {
    if (const auto* a = attribute(node, "value"); a && a->has_t()) return from_tensor(model, a->t());
    if (const auto* a = attribute(node, "value_int")) return IntValue{{}, {a->i()}, onnx::TensorProto::INT64};
    if (const auto* a = attribute(node, "value_ints"))
        return IntValue{{a->ints_size()}, {a->ints().begin(), a->ints().end()}, onnx::TensorProto::INT64};
    return std::nullopt;
}

std::optional<Dims> broadcast(const Dims& a, const Dims& b) {
    const std::size_t n = std::max(a.size(), b.size());
    Dims out(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t x = k + a.size() >= n ? a[k + a.size() - n] : 1;
        const std::int64_t y = k + b.size() >= n ? b[k + b.size() - n] : 1;
        if (x != y && x != 1 && y != 1) return std::nullopt;
        out[k] = x == 1 ? y : x;
    }
    return out;
}

// The flat index into `from` (broadcast to `to`) of the element at flat index `flat` of `to`.
std::int64_t broadcast_index(std::int64_t flat, const Dims& to, const Dims& from) {
    std::int64_t index = 0, stride = 1;
    for (std::size_t k = to.size(); k-- > 0;) {
        const std::int64_t coord = flat % to[k];
        flat /= to[k];
        const std::size_t lead = to.size() - from.size();
        if (k >= lead) {
            const std::int64_t size = from[k - lead];
            if (size != 1) index += coord * stride;
            stride *= size;
        }
    }
    return index;
}

template <class Op>
std::optional<IntValue> binary(const IntValue& a, const IntValue& b, Op op) {
    const auto dims = broadcast(a.dims, b.dims);
    if (!dims || a.elem != b.elem) return std::nullopt;
    IntValue out{*dims, {}, a.elem};
    const std::int64_t n = count_of(*dims);
    for (std::int64_t i = 0; i < n; ++i) {
        const auto r = op(a.v[broadcast_index(i, *dims, a.dims)], b.v[broadcast_index(i, *dims, b.dims)]);
        if (!r) return std::nullopt;
        out.v.push_back(*r);
    }
    return out;
}

// A Transpose by `perm` (reversed axes when none); nullopt for a perm that is no permutation.
std::optional<IntValue> transposed(const IntValue& x, std::optional<std::vector<std::int64_t>> perm) {
    const std::size_t rank = x.dims.size();
    if (!perm) {
        perm.emplace();
        for (std::size_t k = rank; k-- > 0;) perm->push_back(static_cast<std::int64_t>(k));
    }
    if (perm->size() != rank) return std::nullopt;
    std::vector<bool> seen(rank, false);
    for (std::int64_t p : *perm) {
        if (p < 0 || p >= static_cast<std::int64_t>(rank) || seen[static_cast<std::size_t>(p)]) return std::nullopt;
        seen[static_cast<std::size_t>(p)] = true;
    }
    std::vector<std::int64_t> stride(rank, 1);
    for (std::size_t k = rank; k-- > 1;) stride[k - 1] = stride[k] * x.dims[k];
    IntValue out{{}, {}, x.elem};
    for (std::int64_t p : *perm) out.dims.push_back(x.dims[static_cast<std::size_t>(p)]);
    const std::int64_t n = count_of(out.dims);
    for (std::int64_t flat = 0; flat < n; ++flat) {
        std::int64_t rest = flat, src = 0;
        for (std::size_t k = rank; k-- > 0;) {
            src += rest % out.dims[k] * stride[static_cast<std::size_t>((*perm)[k])];
            rest /= out.dims[k];
        }
        out.v.push_back(x.v[static_cast<std::size_t>(src)]);
    }
    return out;
}

// The elements at `index[k]` along each axis k: the general form of Slice.
IntValue pick(const IntValue& x, const std::vector<std::vector<std::int64_t>>& index) {
    IntValue out{{}, {}, x.elem};
    for (const auto& i : index) out.dims.push_back(static_cast<std::int64_t>(i.size()));
    const std::int64_t n = count_of(out.dims);
    for (std::int64_t flat = 0; flat < n; ++flat) {
        std::int64_t rest = flat, src = 0, stride = 1;
        for (std::size_t k = out.dims.size(); k-- > 0;) {
            src += index[k][rest % out.dims[k]] * stride;
            rest /= out.dims[k];
            stride *= x.dims[k];
        }
        out.v.push_back(x.v[src]);
    }
    return out;
}

std::optional<IntValue> slice(const IntValue& x, const std::vector<std::int64_t>& starts,
                              const std::vector<std::int64_t>& ends, std::optional<std::vector<std::int64_t>> axes,
                              std::optional<std::vector<std::int64_t>> steps) {
    const auto rank = static_cast<std::int64_t>(x.dims.size());
    if (starts.size() != ends.size()) return std::nullopt;
    if (!axes) {
        axes.emplace();
        for (std::size_t k = 0; k < starts.size(); ++k) axes->push_back(static_cast<std::int64_t>(k));
    }
    if (!steps) steps = std::vector<std::int64_t>(starts.size(), 1);
    if (axes->size() != starts.size() || steps->size() != starts.size()) return std::nullopt;
    std::vector<std::vector<std::int64_t>> index(x.dims.size());
    for (std::size_t k = 0; k < x.dims.size(); ++k)
        for (std::int64_t i = 0; i < x.dims[k]; ++i) index[k].push_back(i);
    std::set<std::int64_t> seen;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const auto axis = axis_of((*axes)[k], rank);
        const std::int64_t step = (*steps)[k];
        if (!axis || step == 0 || !seen.insert(*axis).second) return std::nullopt;
        const std::int64_t d = x.dims[*axis];
        // Bounds as ONNX clamps them: negatives count from the end, then into the axis (one
        // before its start for a backward end).
        std::int64_t s = starts[k], e = ends[k];
        if (s < 0) s += d;
        if (e < 0) e += d;
        if (step > 0) {
            s = std::clamp<std::int64_t>(s, 0, d);
            e = std::clamp<std::int64_t>(e, 0, d);
        } else {
            s = std::clamp<std::int64_t>(s, 0, d - 1);
            e = std::clamp<std::int64_t>(e, -1, d - 1);
        }
        std::vector<std::int64_t>& picked = index[*axis];
        picked.clear();
        for (std::int64_t i = s; step > 0 ? i < e : i > e; i += step) picked.push_back(i);
    }
    return pick(x, index);
}

std::optional<IntValue> gather(const IntValue& x, const IntValue& indices, std::int64_t axis_attr) {
    const auto axis = axis_of(axis_attr, static_cast<std::int64_t>(x.dims.size()));
    if (!axis) return std::nullopt;
    const std::int64_t d = x.dims[*axis];
    std::int64_t outer = 1, inner = 1;
    for (std::int64_t k = 0; k < *axis; ++k) outer *= x.dims[k];
    for (std::size_t k = *axis + 1; k < x.dims.size(); ++k) inner *= x.dims[k];
    IntValue out{{}, {}, x.elem};
    out.dims.assign(x.dims.begin(), x.dims.begin() + *axis);
    out.dims.insert(out.dims.end(), indices.dims.begin(), indices.dims.end());
    out.dims.insert(out.dims.end(), x.dims.begin() + *axis + 1, x.dims.end());
    for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t at : indices.v) {
            if (at < 0) at += d;
            if (at < 0 || at >= d) return std::nullopt;
            for (std::int64_t i = 0; i < inner; ++i) out.v.push_back(x.v[(o * d + at) * inner + i]);
        }
    return out;
}

std::optional<IntValue> concat(const std::vector<const IntValue*>& xs, std::int64_t axis_attr) {
    if (xs.empty()) return std::nullopt;
    const auto rank = static_cast<std::int64_t>(xs[0]->dims.size());
    const auto axis = axis_of(axis_attr, rank);
    if (!axis) return std::nullopt;
    IntValue out{xs[0]->dims, {}, xs[0]->elem};
    out.dims[*axis] = 0;
    for (const IntValue* x : xs) {
        if (static_cast<std::int64_t>(x->dims.size()) != rank || x->elem != out.elem) return std::nullopt;
        for (std::int64_t k = 0; k < rank; ++k)
            if (k != *axis && x->dims[k] != xs[0]->dims[k]) return std::nullopt;
        out.dims[*axis] += x->dims[*axis];
    }
    std::int64_t outer = 1;
    for (std::int64_t k = 0; k < *axis; ++k) outer *= out.dims[k];
    for (std::int64_t o = 0; o < outer; ++o)
        for (const IntValue* x : xs) {
            const std::int64_t block = outer == 0 ? 0 : static_cast<std::int64_t>(x->v.size()) / outer;
            out.v.insert(out.v.end(), x->v.begin() + o * block, x->v.begin() + (o + 1) * block);
        }
    return out;
}

std::optional<Dims> reshaped(const Dims& from, const std::vector<std::int64_t>& target, bool allow_zero) {
    Dims out;
    std::optional<std::size_t> infer;
    std::int64_t known = 1;
    for (std::size_t k = 0; k < target.size(); ++k) {
        std::int64_t t = target[k];
        if (t == 0 && !allow_zero) {
            if (k >= from.size()) return std::nullopt;
            t = from[k];
        }
        if (t == -1) {
            if (infer) return std::nullopt;
            infer = k;
            out.push_back(1);
            continue;
        }
        if (t < 0) return std::nullopt;
        known *= t;
        out.push_back(t);
    }
    const std::int64_t n = count_of(from);
    if (infer) {
        if (known == 0 || n % known != 0) return std::nullopt;
        out[*infer] = n / known;
    } else if (known != n) {
        return std::nullopt;
    }
    return out;
}

// Dims with `axes` (each counted in the output's rank) of size one put in.
std::optional<Dims> unsqueezed(const Dims& from, const std::vector<std::int64_t>& axes) {
    const auto rank = static_cast<std::int64_t>(from.size() + axes.size());
    std::set<std::int64_t> at;
    for (std::int64_t a : axes) {
        const auto k = axis_of(a, rank);
        if (!k || !at.insert(*k).second) return std::nullopt;
    }
    Dims out;
    std::size_t next = 0;
    for (std::int64_t k = 0; k < rank; ++k) out.push_back(at.contains(k) ? 1 : from[next++]);
    return out;
}

std::optional<Dims> squeezed(const Dims& from, const std::optional<std::vector<std::int64_t>>& axes) {
    std::set<std::int64_t> at;
    if (axes) {
        for (std::int64_t a : *axes) {
            const auto k = axis_of(a, static_cast<std::int64_t>(from.size()));
            if (!k || from[*k] != 1) return std::nullopt;
            at.insert(*k);
        }
    } else {
        for (std::size_t k = 0; k < from.size(); ++k)
            if (from[k] == 1) at.insert(static_cast<std::int64_t>(k));
    }
    Dims out;
    for (std::size_t k = 0; k < from.size(); ++k)
        if (!at.contains(static_cast<std::int64_t>(k))) out.push_back(from[k]);
    return out;
}

std::optional<std::int64_t> scalar_of(const IntValue* v) {
    if (!v || v->v.size() != 1) return std::nullopt;
    return v->v[0];
}

onnx::NodeProto constant_node(const std::string& name, const std::string& output, onnx::TensorProto value) {
    onnx::NodeProto c;
    c.set_op_type("Constant");
    c.set_name(name);
    c.add_output(output);
    onnx::AttributeProto* a = c.add_attribute();
    a->set_name("value");
    a->set_type(onnx::AttributeProto::TENSOR);
    *a->mutable_t() = std::move(value);
    return c;
}

// The bytes of the value 1 in ONNX element type `elem` (little-endian); empty for a type not written.
std::string one_in(std::int64_t elem) {
    auto bytes = [](auto v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); };
    switch (elem) {
        case onnx::TensorProto::FLOAT: return bytes(1.0f);
        case onnx::TensorProto::DOUBLE: return bytes(1.0);
        case onnx::TensorProto::FLOAT16: return bytes(std::uint16_t{0x3C00});
        case onnx::TensorProto::INT8: case onnx::TensorProto::UINT8: case onnx::TensorProto::BOOL:
            return bytes(std::uint8_t{1});
        case onnx::TensorProto::INT16: case onnx::TensorProto::UINT16: return bytes(std::uint16_t{1});
        case onnx::TensorProto::INT32: case onnx::TensorProto::UINT32: return bytes(std::uint32_t{1});
        case onnx::TensorProto::INT64: case onnx::TensorProto::UINT64: return bytes(std::uint64_t{1});
        default: return {};
    }
}

// The values of the stored tensors that are no graph input (of integer types only, with
// `indices_only`), up to the size a fold writes.
std::map<std::string, NdArray> stored_values(const OnnxModel& model, const std::set<std::string>& inputs,
                                             bool indices_only) {
    std::map<std::string, NdArray> out;
    for (const auto& t : model.graph().initializer())
        if (!inputs.contains(t.name()) && (!indices_only || is_int_elem(t.data_type())) &&
            count_of(Dims(t.dims().begin(), t.dims().end())) <= kMaxFilledElements)
            out.emplace(t.name(), model.tensor_values(t));
    return out;
}

// A node of the default domain writing one named output.
bool plain_node(const onnx::NodeProto& node) {
    return OnnxModel::domain_of(node).empty() && node.output_size() == 1 && !node.output(0).empty();
}

// A Constant node's tensor value into `known`.
void note_constant(const OnnxModel& model, const onnx::NodeProto& node, std::map<std::string, NdArray>& known) {
    if (const auto* a = attribute(node, "value"); a && a->has_t() && node.attribute_size() == 1)
        known.insert_or_assign(node.output(0), model.tensor_values(a->t()));
}

// The Constant node writing `node`'s output `output` as the value `v` of ONNX element type `elem`.
onnx::NodeProto folded_constant(const onnx::NodeProto& node, const std::string& output, const NdArray& v,
                                std::int32_t elem, std::set<std::string>& names) {
    onnx::TensorProto t;
    t.set_data_type(elem);
    for (const auto d : v.shape()) t.add_dims(d);
    t.set_raw_data(std::string(reinterpret_cast<const char*>(v.bytes()), v.nbytes()));
    const std::string base = !node.name().empty() ? node.name() : node.output(0);
    return constant_node(onnx_fresh_name(names, base + "_folded"), output, std::move(t));
}

onnx::TensorProto int_tensor(const IntValue& v) {
    onnx::TensorProto t;
    t.set_data_type(v.elem);
    for (std::int64_t d : v.dims) t.add_dims(d);
    for (std::int64_t x : v.v) {
        if (v.elem == onnx::TensorProto::INT32) t.add_int32_data(static_cast<std::int32_t>(x));
        else t.add_int64_data(x);
    }
    return t;
}

// The frame every fold here shares: walks the graph's nodes in order; `step` appends what replaces
// a node to the new list and says so, or the node stays. The graph is rewritten, its types
// rescanned, only where a node was replaced; returns whether one was.
template <class Step>
bool rewrite_nodes(OnnxModel& model, Step step) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    bool changed = false;
    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    for (const onnx::NodeProto& node : g.node()) {
        if (step(node, nodes)) {
            changed = true;
            continue;
        }
        *nodes.Add() = node;
    }
    if (!changed) return false;
    *g.mutable_node() = std::move(nodes);
    model.rescan_types();
    return true;
}

// The ONNX element type of an array type written back as a Constant; nullopt for the others.
std::optional<std::int32_t> onnx_elem_of(DType t) {
    switch (t) {
        case DType::Float32: return onnx::TensorProto::FLOAT;
        case DType::Float64: return onnx::TensorProto::DOUBLE;
        case DType::Int64: return onnx::TensorProto::INT64;
        case DType::Int32: return onnx::TensorProto::INT32;
        case DType::Int8: return onnx::TensorProto::INT8;
        case DType::UInt8: return onnx::TensorProto::UINT8;
        case DType::Bool: return onnx::TensorProto::BOOL;
        default: return std::nullopt;
    }
}

// The values a fold of arrays knows, by tensor name.
using KnownArrays = std::map<std::string, NdArray>;
// What a fold of arrays makes of a node: the values of its outputs, or nullopt where it stays.
using FoldedArrays = std::optional<std::vector<NdArray>>;

// The frame of the folds of arrays: the stored tensors that are no graph input (integer ones alone
// with `indices_only`) and each plain Constant node's value are known as the nodes are walked in
// order; a node `fold` gives a value of a type written back for each output becomes Constant nodes
// of them, which the nodes behind then know. Returns whether one was folded.
template <class Fold>
bool fold_known_arrays(OnnxModel& model, bool indices_only, Fold fold) {
    std::set<std::string> inputs;
    for (const auto& i : model.graph().input()) inputs.insert(i.name());
    KnownArrays known = stored_values(model, inputs, indices_only);
    std::set<std::string> names = onnx_graph_names(model.graph());
    return rewrite_nodes(model, [&](const onnx::NodeProto& node, google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes) {
        if (plain_node(node) && node.op_type() == "Constant") note_constant(model, node, known);
        FoldedArrays v = fold(node, std::as_const(known));
        const auto outs = static_cast<std::size_t>(node.output_size());
        if (!v || v->size() < outs ||
            std::any_of(v->begin(), v->begin() + static_cast<std::ptrdiff_t>(outs),
                        [](const NdArray& a) { return !onnx_elem_of(a.dtype()); }))
            return false;
        for (std::size_t k = 0; k < outs; ++k) {
            const std::string& out = node.output(static_cast<int>(k));
            if (out.empty()) continue;
            NdArray& a = (*v)[k];
            *nodes.Add() = folded_constant(node, out, a, *onnx_elem_of(a.dtype()), names);
            known.insert_or_assign(out, std::move(a));
        }
        return true;
    });
}

// A fold's one output value (moved: a braced list would copy it).
FoldedArrays one_array(NdArray v) {
    std::vector<NdArray> out;
    out.push_back(std::move(v));
    return out;
}

// The node's inputs all named and known, in order; nullopt for a node without inputs or one not known.
std::optional<std::vector<const NdArray*>> all_inputs_known(const onnx::NodeProto& node, const KnownArrays& known) {
    std::vector<const NdArray*> in;
    for (const std::string& t : node.input()) {
        const auto it = t.empty() ? known.end() : known.find(t);
        if (it == known.end()) return std::nullopt;
        in.push_back(&it->second);
    }
    if (in.empty()) return std::nullopt;
    return in;
}

class ShapeFold {
public:
    // `constants`: integer nodes of stored or Constant operands alone fold too, not only those of
    // a Shape.
    explicit ShapeFold(OnnxModel& model, bool constants = false)
        : model_(model), g_(*model.proto().mutable_graph()), types_(model), constants_(constants) {
        if (const auto o = model.opsets().find(""); o != model.opsets().end()) opset_ = o->second;
        names_ = onnx_graph_names(g_);
        for (const auto& n : g_.node())
            for (const std::string& t : n.input()) used_.insert(t);
        for (const auto& o : g_.output()) used_.insert(o.name());
        const std::set<std::string> run_time = onnx_run_time_tensors(g_);
        std::set<std::string> inputs;
        for (const auto& i : g_.input()) inputs.insert(i.name());
        for (const auto& t : g_.initializer())
            if (!run_time.contains(t.name()) && !inputs.contains(t.name()))
                if (auto v = from_tensor(model_, t)) known_.emplace(t.name(), std::move(*v));
    }

    // Whether a node was folded.
    bool run() {
        return rewrite_nodes(model_, [&](const onnx::NodeProto& node, google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes) {
            if (OnnxModel::domain_of(node).empty() && node.op_type() == "Constant" && node.output_size() == 1)
                if (auto v = constant_node_value(model_, node)) known_.emplace(node.output(0), std::move(*v));
            return OnnxModel::domain_of(node).empty() && fold(node, nodes);
        });
    }

private:
    std::string name_for(const onnx::NodeProto& node, const std::string& suffix) {
        const std::string base = !node.name().empty() ? node.name() : node.output(0);
        return onnx_fresh_name(names_, base + suffix);
    }

    const IntValue* value(const std::string& t) const {
        const auto it = known_.find(t);
        return it == known_.end() ? nullptr : &it->second;
    }

    // The node's inputs as values (null for an absent optional one); nullopt when one is not known.
    std::optional<std::vector<const IntValue*>> inputs_of(const onnx::NodeProto& node) const {
        std::vector<const IntValue*> in;
        for (const std::string& t : node.input()) {
            if (t.empty()) {
                in.push_back(nullptr);
                continue;
            }
            const IntValue* v = value(t);
            if (!v) return std::nullopt;
            in.push_back(v);
        }
        return in;
    }

    bool from_shape(const onnx::NodeProto& node) const {
        return std::any_of(node.input().begin(), node.input().end(), [&](const std::string& t) { return derived_.contains(t); });
    }

    // The folded value of an integer node, nullopt for a form not folded.
    std::optional<IntValue> evaluate(const onnx::NodeProto& node, const std::vector<const IntValue*>& in) {
        const std::string& type = node.op_type();
        const IntValue* x = in.empty() ? nullptr : in[0];
        if (!x) return std::nullopt;
        if (type == "Identity") return *x;
        if (type == "Cast") {
            const std::int64_t to = int_attribute(node, "to", 0);
            if (!is_int_elem(static_cast<std::int32_t>(to))) return std::nullopt;
            IntValue out = *x;
            out.elem = static_cast<std::int32_t>(to);
            if (to == onnx::TensorProto::INT32)
                for (std::int64_t& v : out.v) v = static_cast<std::int32_t>(v);
            return out;
        }
        if (type == "Size") return IntValue{{}, {static_cast<std::int64_t>(x->v.size())}, onnx::TensorProto::INT64};
        if (type == "Neg" || type == "Abs") {
            IntValue out = *x;
            for (std::int64_t& v : out.v) v = type == "Neg" ? -v : std::abs(v);
            return out;
        }
        if ((type == "Add" || type == "Sub" || type == "Mul" || type == "Div" || type == "Max" || type == "Min" ||
             type == "Mod") &&
            in.size() == 2 && in[1]) {
            using R = std::optional<std::int64_t>;
            // Integer Mod takes the divisor's sign (Python's %), or with fmod the dividend's (C's).
            if (type == "Mod")
                return binary(*x, *in[1], [fmod = int_attribute(node, "fmod", 0) != 0](std::int64_t a, std::int64_t b) -> R {
                    if (b == 0) return std::nullopt;
                    const std::int64_t r = a % b;
                    return !fmod && r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
                });
            if (type == "Add") return binary(*x, *in[1], [](std::int64_t a, std::int64_t b) -> R { return a + b; });
            if (type == "Sub") return binary(*x, *in[1], [](std::int64_t a, std::int64_t b) -> R { return a - b; });
            if (type == "Mul") return binary(*x, *in[1], [](std::int64_t a, std::int64_t b) -> R { return a * b; });
            if (type == "Max") return binary(*x, *in[1], [](std::int64_t a, std::int64_t b) -> R { return std::max(a, b); });
            if (type == "Min") return binary(*x, *in[1], [](std::int64_t a, std::int64_t b) -> R { return std::min(a, b); });
            // Engines round an inexact integer quotient of operands of unlike signs differently
            // (toward zero or down); of sizes (torch's ceiling division (n + k - 1) / k) all agree.
            return binary(*x, *in[1], [](std::int64_t a, std::int64_t b) -> R {
                if (b == 0 || (a % b != 0 && (a < 0 || b < 0))) return std::nullopt;
                return a / b;
            });
        }
        if (type == "Slice") {
            if (opset_ < 10) {
                const auto starts = ints_attribute(node, "starts"), ends = ints_attribute(node, "ends");
                if (!starts || !ends) return std::nullopt;
                return slice(*x, *starts, *ends, ints_attribute(node, "axes"), std::nullopt);
            }
            if (in.size() < 3 || !in[1] || !in[2]) return std::nullopt;
            std::optional<std::vector<std::int64_t>> axes, steps;
            if (in.size() > 3 && in[3]) axes = in[3]->v;
            if (in.size() > 4 && in[4]) steps = in[4]->v;
            return slice(*x, in[1]->v, in[2]->v, axes, steps);
        }
        if (type == "Gather" && in.size() == 2 && in[1]) return gather(*x, *in[1], int_attribute(node, "axis", 0));
        if (type == "Transpose") return transposed(*x, ints_attribute(node, "perm"));
        if (type == "Concat") {
            std::vector<const IntValue*> parts;
            for (const IntValue* p : in)
                if (p) parts.push_back(p);
            return concat(parts, int_attribute(node, "axis", 0));
        }
        if (type == "Unsqueeze" || type == "Squeeze") {
            std::optional<std::vector<std::int64_t>> axes = ints_attribute(node, "axes");
            if (opset_ >= 13) axes = in.size() > 1 && in[1] ? std::optional(in[1]->v) : std::nullopt;
            std::optional<Dims> d;
            if (type == "Unsqueeze") d = axes ? unsqueezed(x->dims, *axes) : std::nullopt;
            else d = squeezed(x->dims, axes);
            if (!d) return std::nullopt;
            return IntValue{*d, x->v, x->elem};
        }
        if (type == "Reshape" && in.size() == 2 && in[1]) {
            const auto d = reshaped(x->dims, in[1]->v, int_attribute(node, "allowzero", 0) != 0);
            if (!d) return std::nullopt;
            return IntValue{*d, x->v, x->elem};
        }
        if (type == "Range" && in.size() == 3) {
            const auto start = scalar_of(in[0]), limit = scalar_of(in[1]), delta = scalar_of(in[2]);
            if (!start || !limit || !delta || *delta == 0 || in[1]->elem != x->elem || in[2]->elem != x->elem)
                return std::nullopt;
            IntValue out{{0}, {}, x->elem};
            for (std::int64_t v = *start; *delta > 0 ? v < *limit : v > *limit; v += *delta) {
                if (static_cast<std::int64_t>(out.v.size()) >= kMaxFoldedInts) return std::nullopt;
                out.v.push_back(v);
            }
            out.dims[0] = static_cast<std::int64_t>(out.v.size());
            return out;
        }
        return std::nullopt;
    }

    // A Shape of a tensor whose sizes are all known, with its start and end.
    std::optional<IntValue> shape_of(const onnx::NodeProto& node) {
        const auto d = types_.dims(node.input(0));
        if (!d) return std::nullopt;
        for (std::int64_t v : *d)
            if (v < 0) return std::nullopt;
        const auto rank = static_cast<std::int64_t>(d->size());
        auto bound = [&](const char* name, std::int64_t fallback) {
            const onnx::AttributeProto* a = attribute(node, name);
            if (!a) return fallback;
            std::int64_t b = a->i();
            if (b < 0) b += rank;
            return std::clamp<std::int64_t>(b, 0, rank);
        };
        const std::int64_t start = bound("start", 0), end = std::max(start, bound("end", rank));
        IntValue out{{end - start}, {d->begin() + start, d->begin() + end}, onnx::TensorProto::INT64};
        return out;
    }

    // A ConstantOfShape of a folded shape: a stored tensor of its value.
    bool fill(const onnx::NodeProto& node, const IntValue& shape, google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes) {
        if (shape.dims.size() != 1) return false;
        for (std::int64_t d : shape.v)
            if (d < 0) return false;
        const std::int64_t n = count_of(shape.v);
        if (n > kMaxFilledElements) return false;
        onnx::TensorProto t;
        std::string one;
        if (const auto* a = attribute(node, "value"); a && a->has_t()) {
            const NdArray v = model_.tensor_values(a->t());
            if (v.size() != 1) return false;
            t.set_data_type(a->t().data_type());
            one.assign(reinterpret_cast<const char*>(v.bytes()), v.nbytes());
        } else {
            t.set_data_type(onnx::TensorProto::FLOAT);
            one.assign(sizeof(float), '\0');
        }
        for (std::int64_t d : shape.v) t.add_dims(d);
        std::string raw;
        raw.reserve(one.size() * static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) raw += one;
        t.set_raw_data(std::move(raw));
        if (is_int_elem(t.data_type()) && n <= kMaxFoldedInts)
            known_.insert_or_assign(node.output(0), IntValue{shape.v, std::vector<std::int64_t>(n, from_bytes(one, t.data_type())),
                                                             t.data_type()});
        *nodes.Add() = constant_node(name_for(node, "_filled"), node.output(0), std::move(t));
        return true;
    }

    static std::int64_t from_bytes(const std::string& one, std::int32_t elem) {
        if (elem == onnx::TensorProto::INT32) {
            std::int32_t v = 0;
            std::memcpy(&v, one.data(), sizeof v);
            return v;
        }
        std::int64_t v = 0;
        std::memcpy(&v, one.data(), sizeof v);
        return v;
    }

    // The inference Dropout's mask as a constant; the Dropout keeps its data output.
    bool dropout_mask(const onnx::NodeProto& node, google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes) {
        // Below operator set 12 engines differ on the inference mask (ONNX Runtime writes zeros,
        // the operator's reference ones): that form stays refused.
        if (opset_ < 12 || node.output_size() < 2 || !used_.contains(node.output(1)) || node.output(0).empty() ||
            (node.input_size() > 2 && !node.input(2).empty()) || node.input_size() < 1)
            return false;
        const auto d = types_.dims(node.input(0));
        if (!d) return false;
        for (std::int64_t v : *d)
            if (v < 0) return false;
        const std::int64_t n = count_of(*d);
        if (n > kMaxFilledElements) return false;
        onnx::TensorProto t;
        t.set_data_type(onnx::TensorProto::BOOL);
        for (std::int64_t v : *d) t.add_dims(v);
        t.set_raw_data(std::string(static_cast<std::size_t>(n), '\1'));
        onnx::NodeProto data = node;
        data.clear_output();
        data.add_output(node.output(0));
        *nodes.Add() = std::move(data);
        *nodes.Add() = constant_node(name_for(node, "_mask"), node.output(1), std::move(t));
        return true;
    }

    // An EyeLike of an input whose shape is known: ones on diagonal k (column - row == k), zeros
    // elsewhere, of `dtype` or else the input's type. Only the input's shape is read, so the
    // constant stands for it.
    bool eye_like(const onnx::NodeProto& node, google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes) {
        if (node.input_size() != 1 || node.input(0).empty() || node.output_size() != 1 || node.output(0).empty())
            return false;
        const auto d = types_.dims(node.input(0));
        if (!d || d->size() != 2 || (*d)[0] < 0 || (*d)[1] < 0 || count_of(*d) > kMaxFilledElements) return false;
        const std::int64_t elem = int_attribute(node, "dtype", types_.elem_type(node.input(0)));
        const std::string one = one_in(elem);
        if (one.empty()) return false;
        const std::int64_t rows = (*d)[0], columns = (*d)[1], k = int_attribute(node, "k", 0);
        std::string raw(one.size() * static_cast<std::size_t>(rows * columns), '\0');
        for (std::int64_t r = 0; r < rows; ++r)
            if (const std::int64_t c = r + k; c >= 0 && c < columns)
                raw.replace(static_cast<std::size_t>(r * columns + c) * one.size(), one.size(), one);
        onnx::TensorProto t;
        t.set_data_type(static_cast<std::int32_t>(elem));
        t.add_dims(rows);
        t.add_dims(columns);
        t.set_raw_data(std::move(raw));
        *nodes.Add() = constant_node(name_for(node, "_eye"), node.output(0), std::move(t));
        return true;
    }

    bool fold(const onnx::NodeProto& node, google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes) {
        const std::string& type = node.op_type();
        if (type == "Dropout") return dropout_mask(node, nodes);
        if (type == "EyeLike") return eye_like(node, nodes);
        if (node.output_size() != 1 || node.output(0).empty() || node.input_size() < 1 || node.input(0).empty())
            return false;
        std::optional<IntValue> out;
        if (type == "Shape") {
            out = shape_of(node);
        } else {
            const bool of_shape = from_shape(node);
            if (!of_shape && !constants_) return false;
            const auto in = inputs_of(node);
            if (!in) return false;
            if (type == "ConstantOfShape") {
                // Of constants alone only an integer fill (torch's pads are zeros of int64).
                const onnx::AttributeProto* value = attribute(node, "value");
                if (!of_shape && !(value && value->has_t() && is_int_elem(value->t().data_type()))) return false;
                if (!fill(node, *(*in)[0], nodes)) return false;
                derived_.insert(node.output(0));
                return true;
            }
            out = evaluate(node, *in);
        }
        if (!out || static_cast<std::int64_t>(out->v.size()) > kMaxFoldedInts) return false;
        *nodes.Add() = constant_node(name_for(node, "_folded"), node.output(0), int_tensor(*out));
        known_.insert_or_assign(node.output(0), std::move(*out));
        derived_.insert(node.output(0));
        return true;
    }

    OnnxModel& model_;
    onnx::GraphProto& g_;
    OnnxTensorTypes types_;
    bool constants_ = false;
    std::int64_t opset_ = 0;
    std::set<std::string> names_;
    // Integer tensors known at conversion, and those of them computed from a Shape.
    std::map<std::string, IntValue> known_;
    std::set<std::string> derived_;
    // Tensors a node or the graph's outputs read.
    std::set<std::string> used_;
};

// Dropouts whose training_mode and ratio, known at conversion, make them the identity (training
// off, or a ratio of 0: torchvision's window attention calls dropout in training form with p=0)
// lose their training_mode input: the inference form, which the import takes.
void drop_identity_training_modes(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    const std::set<std::string> run_time = onnx_run_time_tensors(g);
    std::map<std::string, const onnx::TensorProto*> stored;
    for (const auto& t : g.initializer())
        if (!run_time.contains(t.name())) stored.emplace(t.name(), &t);
    for (const auto& n : g.node())
        if (OnnxModel::domain_of(n).empty() && n.op_type() == "Constant" && n.output_size() == 1)
            if (const auto* a = attribute(n, "value"); a && a->has_t()) stored.emplace(n.output(0), &a->t());
    // The one value of a stored scalar, nullopt when it is not one.
    const auto scalar = [&](const std::string& name) -> std::optional<double> {
        const auto it = stored.find(name);
        if (it == stored.end()) return std::nullopt;
        const std::vector<double> v = model.tensor_values(*it->second).to_doubles();
        return v.size() == 1 ? std::optional<double>(v[0]) : std::nullopt;
    };
    bool changed = false;
    for (onnx::NodeProto& n : *g.mutable_node()) {
        if (!OnnxModel::domain_of(n).empty() || n.op_type() != "Dropout" || n.input_size() < 3 || n.input(2).empty())
            continue;
        const std::optional<double> training = scalar(n.input(2));
        // An omitted ratio is 0.5.
        const std::optional<double> ratio = n.input(1).empty() ? std::optional<double>(0.5) : scalar(n.input(1));
        if (!(training && *training == 0) && !(ratio && *ratio == 0)) continue;
        n.mutable_input()->RemoveLast();
        changed = true;
    }
    if (changed) model.rescan_types();
}

}  // namespace

namespace {

// Runs rounds of `fold` while one folds. Sizes left unfolded past the bound would surface later as
// a misleading error on some node that reads them, so running out of rounds is refused here.
template <class Round>
void fold_rounds(const OnnxModel& model, int max_rounds, Round fold) {
    for (int round = 0; round < max_rounds; ++round)
        if (!fold()) return;
    if (fold())
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {}: the shape arithmetic needs more than {} folding rounds",
                                              model.filename(), max_rounds));
}

}  // namespace

void fold_onnx_shape_arithmetic(OnnxModel& model, int max_rounds) {
    drop_identity_training_modes(model);
    bool any = false;
    for (const auto& n : model.graph().node())
        if (OnnxModel::domain_of(n).empty() && (n.op_type() == "Shape" || n.op_type() == "Dropout" || n.op_type() == "EyeLike"))
            any = true;
    // A round's constants can make more sizes known: a Slice of the data by folded bounds, a
    // Reshape to a folded target, whose Shape the next round folds (torch's attention slices its
    // packed projection by sizes computed from the input's). Each round folds a node or stops.
    if (any) fold_rounds(model, max_rounds, [&] { return ShapeFold(model).run(); });
    // torch's F.pad of sizes computed from the input's (window attention pads to a multiple of
    // the window): the pads are integer nodes of stored zeros and folded sizes, and the padded
    // tensor's shape, which the reshapes behind need, is known only once they are folded. So is
    // a Reshape's target joined from constants (torch's export without constant folding writes
    // each target as a Concat of unsqueezed Constant sizes): the reshaped tensor's shape, which
    // the rewrites of the nodes behind read, is known only once that target is folded.
    std::set<std::string> computed;
    for (const auto& n : model.graph().node())
        if (n.op_type() != "Constant")
            for (const std::string& o : n.output()) computed.insert(o);
    for (const auto& n : model.graph().node())
        if (OnnxModel::domain_of(n).empty() && ((n.op_type() == "Pad" && any) || n.op_type() == "Reshape") &&
            n.input_size() > 1 && computed.contains(n.input(1))) {
            fold_integer_constants(model, max_rounds);
            return;
        }
}

void fold_integer_constants(OnnxModel& model, int max_rounds) {
    fold_rounds(model, max_rounds, [&] { return ShapeFold(model, true).run(); });
}

void fold_constant_masks(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    static const std::set<std::string> kFolded = {"Equal", "Less", "Greater", "LessOrEqual", "GreaterOrEqual",
                                                  "Not",   "And",  "Or",      "Cast",        "Where"};
    bool any = false;
    for (const auto& n : g.node())
        if (OnnxModel::domain_of(n).empty() && kFolded.contains(n.op_type())) any = true;
    if (!any) return;
    std::set<std::string> outputs;
    for (const auto& o : g.output()) outputs.insert(o.name());
    fold_known_arrays(model, false, [&](const onnx::NodeProto& node, const KnownArrays& known) -> FoldedArrays {
        const auto known_in = all_inputs_known(node, known);
        if (!plain_node(node) || !kFolded.contains(node.op_type()) || outputs.contains(node.output(0)) || !known_in)
            return std::nullopt;
        const std::vector<const NdArray*>& in = *known_in;
        const std::string& type = node.op_type();
        std::optional<NdArray> v;
        try {
            if (type == "Not" && in.size() == 1 && in[0]->dtype() == DType::Bool) v = np::logical_not(*in[0]);
            else if (type == "Cast" && in.size() == 1 && int_attribute(node, "to", 0) == onnx::TensorProto::BOOL)
                v = np::not_equal(*in[0], NdArray::scalar(0.0, in[0]->dtype()));
            else if (type == "Where" && in.size() == 3 && in[0]->dtype() == DType::Bool && in[1]->dtype() == in[2]->dtype() &&
                     (in[1]->dtype() == DType::Float32 || in[1]->dtype() == DType::Bool))
                v = np::where(*in[0], *in[1], *in[2]);
            else if (in.size() == 2 && in[0]->dtype() == in[1]->dtype() && type != "Not" && type != "Cast" && type != "Where") {
                const bool logical = type == "And" || type == "Or";
                if (logical != (in[0]->dtype() == DType::Bool)) v = std::nullopt;
                else if (type == "Equal") v = np::equal(*in[0], *in[1]);
                else if (type == "Less") v = np::less(*in[0], *in[1]);
                else if (type == "Greater") v = np::greater(*in[0], *in[1]);
                else if (type == "LessOrEqual") v = np::less_equal(*in[0], *in[1]);
                else if (type == "GreaterOrEqual") v = np::greater_equal(*in[0], *in[1]);
                else if (type == "And") v = np::logical_and(*in[0], *in[1]);
                else v = np::logical_or(*in[0], *in[1]);
            }
        } catch (const std::exception&) {
            v = std::nullopt;  // operands that do not broadcast: the layer refuses them by name
        }
        if (!v || static_cast<std::int64_t>(v->size()) > kMaxFilledElements) return std::nullopt;
        return one_array(std::move(*v));
    });
}

namespace {

// ScatterND without reduction: the blocks of `data` that `indices` name replaced by `updates`;
// nullopt for indices outside the data or updates of another shape.
std::optional<NdArray> scattered(const NdArray& data, const NdArray& indices, const NdArray& updates) {
    if (indices.ndim() < 1 || updates.dtype() != data.dtype()) return std::nullopt;
    const std::int64_t k = indices.shape().back();
    if (k < 1 || k > data.ndim()) return std::nullopt;
    NdShape expected(indices.shape().begin(), indices.shape().end() - 1);
    expected.insert(expected.end(), data.shape().begin() + k, data.shape().end());
    if (updates.shape() != expected) return std::nullopt;
    const std::int64_t block = shape_size(NdShape(data.shape().begin() + k, data.shape().end()));
    const std::size_t bytes = static_cast<std::size_t>(block) * data.itemsize();
    const std::vector<std::int64_t> at = indices.to_int64s();
    NdArray out = data;
    for (std::int64_t row = 0; row * k < static_cast<std::int64_t>(at.size()); ++row) {
        std::int64_t flat = 0;
        for (std::int64_t a = 0; a < k; ++a) {
            const std::int64_t n = data.shape()[static_cast<std::size_t>(a)];
            std::int64_t i = at[static_cast<std::size_t>(row * k + a)];
            if (i < 0) i += n;
            if (i < 0 || i >= n) return std::nullopt;
            flat = flat * n + i;
        }
        std::memcpy(out.bytes() + static_cast<std::size_t>(flat) * bytes,
                    updates.bytes() + static_cast<std::size_t>(row) * bytes, bytes);
    }
    return out;
}

// The value of a node of known inputs, nullopt for a form not folded here.
std::optional<NdArray> evaluated(const onnx::NodeProto& node, const std::vector<std::optional<NdArray>>& in,
                                 const OnnxModel& model, std::int64_t opset) {
    const std::string& type = node.op_type();
    const NdArray& x = *in[0];
    auto given = [&](std::size_t k) { return k < in.size() && in[k]; };
    if (type == "Shape") {
        const auto rank = static_cast<std::int64_t>(x.ndim());
        auto bound = [&](const char* name, std::int64_t fallback) {
            const onnx::AttributeProto* a = attribute(node, name);
            const std::int64_t b = !a ? fallback : a->i() < 0 ? a->i() + rank : a->i();
            return std::clamp<std::int64_t>(b, 0, rank);
        };
        const std::int64_t start = bound("start", 0), end = std::max(start, bound("end", rank));
        const Dims d(x.shape().begin() + start, x.shape().begin() + end);
        return NdArray::from_int64s(d, NdShape{end - start}, DType::Int64);
    }
    if (type == "Size") return NdArray::from_int64s({x.size()}, NdShape{}, DType::Int64);
    if (type == "ConstantOfShape") {
        if (x.ndim() != 1) return std::nullopt;
        const NdShape shape = x.to_int64s();
        for (std::int64_t d : shape)
            if (d < 0) return std::nullopt;
        if (shape_size(shape) > kMaxFilledElements) return std::nullopt;
        const onnx::AttributeProto* a = attribute(node, "value");
        const NdArray one = a && a->has_t() ? model.tensor_values(a->t()) : NdArray::zeros({1});
        if (one.size() != 1) return std::nullopt;
        return one.reshape({}).broadcast_to(shape);
    }
    if (type == "Cast") {
        const auto to = static_cast<std::int32_t>(int_attribute(node, "to", 0));
        const DType t = onnx_elem_dtype(to, node.output(0));
        if (!onnx_elem_of(t)) return std::nullopt;
        return x.astype(t);
    }
    if (type == "Slice") {
        if (opset < 10 || !given(1) || !given(2)) return std::nullopt;
        const std::vector<std::int64_t> starts = in[1]->to_int64s(), ends = in[2]->to_int64s();
        std::vector<std::int64_t> axes(starts.size()), steps(starts.size(), 1);
        for (std::size_t k = 0; k < axes.size(); ++k) axes[k] = static_cast<std::int64_t>(k);
        if (given(3)) axes = in[3]->to_int64s();
        if (given(4)) steps = in[4]->to_int64s();
        if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
            return std::nullopt;
        NdArray out = x;
        for (std::size_t k = 0; k < starts.size(); ++k) {
            const auto axis = axis_of(axes[k], x.ndim());
            if (!axis || steps[k] == 0) return std::nullopt;
            // Python's slice clamps as ONNX's Slice does; bounds past any size stand for "to the end".
            const std::int64_t n = x.shape()[static_cast<std::size_t>(*axis)];
            const std::int64_t start = std::clamp(starts[k], -n - 1, n + 1), end = std::clamp(ends[k], -n - 1, n + 1);
            out = out.slice(static_cast<int>(*axis), start, end, steps[k]);
        }
        return out;
    }
    if (type == "Expand" && given(1)) {
        const NdShape target = in[1]->to_int64s();
        const NdShape shape = broadcast_shapes(x.shape(), target);
        if (shape_size(shape) > kMaxFilledElements) return std::nullopt;
        return x.broadcast_to(shape);
    }
    if (type == "Concat") {
        std::vector<NdArray> parts;
        for (const auto& p : in)
            if (p) parts.push_back(*p);
        const auto axis = axis_of(int_attribute(node, "axis", 0), x.ndim());
        if (!axis) return std::nullopt;
        return np::concatenate(parts, static_cast<int>(*axis));
    }
    if (type == "Gather" && given(1)) {
        const auto axis = axis_of(int_attribute(node, "axis", 0), x.ndim());
        if (!axis) return std::nullopt;
        const NdArray taken = x.take(in[1]->to_int64s(), static_cast<int>(*axis));
        NdShape shape(x.shape().begin(), x.shape().begin() + *axis);
        shape.insert(shape.end(), in[1]->shape().begin(), in[1]->shape().end());
        shape.insert(shape.end(), x.shape().begin() + *axis + 1, x.shape().end());
        return taken.reshape(shape);
    }
    if (type == "Range" && given(1) && given(2)) {
        if (x.size() != 1 || in[1]->size() != 1 || in[2]->size() != 1 || in[2]->item() == 0.0) return std::nullopt;
        const double n = std::ceil((in[1]->item() - x.item()) / in[2]->item());
        if (n > static_cast<double>(kMaxFilledElements)) return std::nullopt;
        return NdArray::arange(x.item(), in[1]->item(), in[2]->item(), x.dtype());
    }
    if (type == "ScatterND" && given(1) && given(2) && attribute(node, "reduction") == nullptr)
        return scattered(x, *in[1], *in[2]);
    if (type == "Equal" && given(1) && in[1]->dtype() == x.dtype()) return np::equal(x, *in[1]);
    if (type == "Not" && x.dtype() == DType::Bool) return np::logical_not(x);
    if (type == "Where" && given(1) && given(2) && x.dtype() == DType::Bool && in[1]->dtype() == in[2]->dtype())
        return np::where(x, *in[1], *in[2]);
    // Integer Div rounds differently among engines for operands of unlike signs: left to the layers.
    if ((type == "Add" || type == "Sub" || type == "Mul") && given(1) && in[1]->dtype() == x.dtype() &&
        x.dtype() != DType::Bool) {
        if (type == "Add") return np::add(x, *in[1]);
        if (type == "Sub") return np::subtract(x, *in[1]);
        return np::multiply(x, *in[1]);
    }
    if (type == "Identity" || type == "Transpose" || type == "Reshape" || type == "Flatten" || type == "Squeeze" ||
        type == "Unsqueeze")
        return fold_constant_node(node, in, fmt::format("{}: node {}", model.filename(), node.output(0)));
    return std::nullopt;
}

}  // namespace

namespace {

bool is_float_array(const NdArray& a) { return a.dtype() == DType::Float32 || a.dtype() == DType::Float64; }

// A value ONNX Runtime's Cast gives from `x` to `to`; nullopt for a type not written back, a NaN,
// or a float out of the integer's range (a C cast of it is undefined).
std::optional<NdArray> control_cast(const NdArray& x, DType to) {
    const bool from_ok = is_float_array(x) || x.dtype() == DType::Int64 || x.dtype() == DType::Int32 || x.dtype() == DType::Bool;
    const bool to_ok = to == DType::Float32 || to == DType::Float64 || to == DType::Int64 || to == DType::Int32 || to == DType::Bool;
    if (!from_ok || !to_ok) return std::nullopt;
    if (to == DType::Bool) return np::not_equal(x, NdArray::scalar(0.0, x.dtype()));
    if (is_float_array(x) && (to == DType::Int64 || to == DType::Int32)) {
        // Truncated toward zero; the bounds as doubles: -2^63 is exact, 2^63 lies past the largest.
        const double lo = to == DType::Int64 ? -9223372036854775808.0 : -2147483648.0;
        const double hi = to == DType::Int64 ? 9223372036854775808.0 : 2147483648.0;
        for (double v : x.to_doubles())
            if (!(std::trunc(v) >= lo && std::trunc(v) < hi)) return std::nullopt;
    }
    return x.astype(to);
}

// The value of a node of known float (or cast) operands, nullopt for a form not folded here.
// Integer arithmetic is the shape fold's (fold_integer_constants).
std::optional<NdArray> control_value(const onnx::NodeProto& node, const std::vector<const NdArray*>& in) {
    const std::string& type = node.op_type();
    for (const NdArray* a : in)
        if (is_float_array(*a))
            for (double v : a->to_doubles())
                if (std::isnan(v)) return std::nullopt;
    const NdArray& x = *in[0];
    if (type == "Identity" && in.size() == 1) return x;
    if (type == "Cast" && in.size() == 1)
        return control_cast(x, onnx_elem_dtype(static_cast<std::int32_t>(int_attribute(node, "to", 0)), node.output(0)));
    for (const NdArray* a : in)
        if (a->dtype() != x.dtype() || !is_float_array(*a)) return std::nullopt;
    if (in.size() == 1) {
        if (type == "Neg") return np::negative(x);
        if (type == "Abs") return np::abs(x);
        if (type == "Ceil") return np::ceil(x);
        if (type == "Floor") return np::floor(x);
        if (type == "Relu") return np::maximum(x, NdArray::scalar(0.0, x.dtype()));
    }
    if (in.size() == 2) {
        if (type == "Add") return np::add(x, *in[1]);
        if (type == "Sub") return np::subtract(x, *in[1]);
        if (type == "Mul") return np::multiply(x, *in[1]);
        if (type == "Div") return np::divide(x, *in[1]);
    }
    // Max and Min take any number of operands, broadcast together.
    if (type == "Max" || type == "Min") {
        NdArray out = x;
        for (std::size_t k = 1; k < in.size(); ++k) out = type == "Max" ? np::maximum(out, *in[k]) : np::minimum(out, *in[k]);
        return out;
    }
    return std::nullopt;
}

}  // namespace

bool fold_control_constants(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    static const std::set<std::string> kFolded = {"Identity", "Cast", "Neg", "Abs", "Ceil", "Floor", "Relu",
                                                  "Add",      "Sub",  "Mul", "Div", "Max",  "Min"};
    // The tensors the controls read, and back from them every input of the nodes writing them.
    std::map<std::string, const onnx::NodeProto*> producer;
    std::vector<std::string> todo;
    for (const auto& n : g.node()) {
        for (const std::string& o : n.output())
            if (!o.empty()) producer.emplace(o, &n);
        if (!OnnxModel::domain_of(n).empty()) continue;
        if (n.op_type() == "Loop")
            for (int k = 0; k < std::min(2, n.input_size()); ++k) todo.push_back(n.input(k));
        if (n.op_type() == "If" && n.input_size() > 0) todo.push_back(n.input(0));
    }
    std::set<std::string> feeds;
    while (!todo.empty()) {
        const std::string t = std::move(todo.back());
        todo.pop_back();
        if (t.empty() || !feeds.insert(t).second) continue;
        if (const auto it = producer.find(t); it != producer.end())
            for (const std::string& i : it->second->input()) todo.push_back(i);
    }
    if (feeds.empty()) return false;
    std::set<std::string> outputs;
    for (const auto& o : g.output()) outputs.insert(o.name());
    return fold_known_arrays(model, false, [&](const onnx::NodeProto& node, const KnownArrays& known) -> FoldedArrays {
        const auto in = all_inputs_known(node, known);
        if (!plain_node(node) || !kFolded.contains(node.op_type()) || !feeds.contains(node.output(0)) ||
            outputs.contains(node.output(0)) || !in)
            return std::nullopt;
        std::optional<NdArray> v;
        try {
            v = control_value(node, *in);
        } catch (const std::exception&) {
            v = std::nullopt;  // operands that do not broadcast: the layer refuses them by name
        }
        if (!v || static_cast<std::int64_t>(v->size()) > kMaxFoldedInts) return std::nullopt;
        return one_array(std::move(*v));
    });
}

void fold_constant_tensors(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    static const std::set<std::string> kFolded = {"Shape",  "Size",  "ConstantOfShape", "Cast",    "Slice",   "Expand",
                                                  "Concat", "Gather", "Range",          "ScatterND", "Equal", "Not",
                                                  "Where",  "Add",   "Sub",             "Mul",     "Identity", "Transpose",
                                                  "Reshape", "Flatten", "Squeeze",      "Unsqueeze"};
    if (std::none_of(g.node().begin(), g.node().end(), [](const onnx::NodeProto& n) { return n.op_type() == "ScatterND"; }))
        return;
    std::set<std::string> outputs;
    for (const auto& o : g.output()) outputs.insert(o.name());
    const auto o = model.opsets().find("");
    const std::int64_t opset = o == model.opsets().end() ? 0 : o->second;
    // Seeds: Constant nodes and stored index tensors. Stored float (and quantised) tensors are
    // weights, which the walk folds into its layers itself.
    fold_known_arrays(model, true, [&](const onnx::NodeProto& node, const KnownArrays& known) -> FoldedArrays {
        if (!plain_node(node) || !kFolded.contains(node.op_type()) || outputs.contains(node.output(0)) ||
            node.input_size() == 0 || node.input(0).empty())
            return std::nullopt;
        std::vector<std::optional<NdArray>> in;
        for (const std::string& t : node.input()) {
            const auto it = t.empty() ? known.end() : known.find(t);
            if (!t.empty() && it == known.end()) return std::nullopt;
            in.push_back(it == known.end() ? std::nullopt : std::optional(it->second));
        }
        std::optional<NdArray> v;
        try {
            v = evaluated(node, in, model, opset);
        } catch (const std::exception&) {
            v = std::nullopt;  // operands the operator rejects: the layer refuses them by name
        }
        if (!v || v->size() > kMaxFilledElements) return std::nullopt;
        return one_array(std::move(*v));
    });
}

void fold_constant_nonzeros(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    if (std::none_of(g.node().begin(), g.node().end(), [](const onnx::NodeProto& n) {
            return OnnxModel::domain_of(n).empty() && n.op_type() == "NonZero";
        }))
        return;
    std::set<std::string> read, outputs;
    for (const auto& n : g.node())
        if (OnnxModel::domain_of(n).empty() && n.op_type() == "NonZero" && n.input_size() == 1) read.insert(n.input(0));
    for (const auto& o : g.output()) outputs.insert(o.name());
    fold_known_arrays(model, false, [&](const onnx::NodeProto& node, const KnownArrays& known) -> FoldedArrays {
        const bool plain = plain_node(node);
        // torch's masked_select of a constant mask expands it to the data's (known) shape first.
        if (plain && node.op_type() == "Expand" && node.input_size() == 2 && read.contains(node.output(0)) &&
            !outputs.contains(node.output(0)) && known.contains(node.input(0)) && known.contains(node.input(1))) {
            std::optional<NdArray> v;
            try {
                const NdArray& x = known.at(node.input(0));
                v = x.broadcast_to(broadcast_shapes(x.shape(), known.at(node.input(1)).to_int64s()));
            } catch (const std::exception&) {
                v = std::nullopt;  // sizes that do not broadcast: the layer refuses them by name
            }
            if (v && onnx_elem_of(v->dtype()) && static_cast<std::int64_t>(v->size()) <= kMaxFilledElements)
                return one_array(std::move(*v));
        }
        const auto it = plain && node.op_type() == "NonZero" && node.input_size() == 1 ? known.find(node.input(0))
                                                                                      : known.end();
        if (it == known.end() || it->second.ndim() == 0) return std::nullopt;
        // Row-major order: the k-th element not zero gives column k, its coordinates down the rows.
        const NdArray& x = it->second;
        const NdShape& dims = x.shape();
        const std::vector<double> v = x.to_doubles();
        std::vector<std::int64_t> at;
        for (std::size_t i = 0; i < v.size(); ++i)
            if (v[i] != 0.0) at.push_back(static_cast<std::int64_t>(i));
        const auto rank = static_cast<std::int64_t>(dims.size());
        const auto count = static_cast<std::int64_t>(at.size());
        if (count == 0 || rank * count > kMaxFilledElements) return std::nullopt;
        std::vector<std::int64_t> out(static_cast<std::size_t>(rank * count));
        for (std::int64_t k = 0; k < count; ++k) {
            std::int64_t flat = at[static_cast<std::size_t>(k)];
            for (std::int64_t a = rank - 1; a >= 0; --a) {
                const std::int64_t d = dims[static_cast<std::size_t>(a)];
                out[static_cast<std::size_t>(a * count + k)] = flat % d;
                flat /= d;
            }
        }
        return one_array(NdArray::from_int64s(out, NdShape{rank, count}, DType::Int64));
    });
}


namespace {

// The outputs of a Unique of `x` (ONNX Runtime's semantics), nullopt for a NaN or an axis outside.
std::optional<std::vector<NdArray>> unique_of(const NdArray& x, const onnx::NodeProto& node) {
    if (x.ndim() == 0 && attribute(node, "axis")) return std::nullopt;
    const bool sorted = int_attribute(node, "sorted", 1) != 0;
    // The tensor as rows: slices along the axis, or its elements one by one.
    NdArray rows;
    std::optional<std::int64_t> axis;
    if (attribute(node, "axis")) {
        axis = axis_of(int_attribute(node, "axis", 0), x.ndim());
        if (!axis) return std::nullopt;
        std::vector<int> perm{static_cast<int>(*axis)};
        for (int a = 0; a < static_cast<int>(x.ndim()); ++a)
            if (a != *axis) perm.push_back(a);
        const std::int64_t n = x.shape()[static_cast<std::size_t>(*axis)];
        rows = x.transpose(perm).reshape(NdShape{n, n == 0 ? 0 : x.size() / n});
    } else {
        rows = x.reshape(NdShape{x.size(), 1});
    }
    const std::int64_t n = rows.shape()[0], width = rows.shape()[1];
    if (n == 0) return std::nullopt;
    // Rows compared by value: doubles for floats (-0 equal to 0), int64 for integers (exact).
    const bool floating = dtype_is_float(x.dtype());
    const std::vector<double> d = floating ? rows.to_doubles() : std::vector<double>{};
    const std::vector<std::int64_t> i = floating ? std::vector<std::int64_t>{} : rows.to_int64s();
    if (floating && std::any_of(d.begin(), d.end(), [](double v) { return std::isnan(v); })) return std::nullopt;
    const auto less = [&](std::int64_t a, std::int64_t b) {
        for (std::int64_t k = 0; k < width; ++k) {
            const std::size_t ia = static_cast<std::size_t>(a * width + k), ib = static_cast<std::size_t>(b * width + k);
            if (floating ? d[ia] != d[ib] : i[ia] != i[ib]) return floating ? d[ia] < d[ib] : i[ia] < i[ib];
        }
        return false;
    };
    // First occurrences in the order seen, then (sorted) by value; each row's place among them.
    std::vector<std::int64_t> first, inverse(static_cast<std::size_t>(n)), counts;
    std::map<std::int64_t, std::int64_t, decltype(less)> seen(less);
    for (std::int64_t r = 0; r < n; ++r) {
        const auto [it, added] = seen.emplace(r, static_cast<std::int64_t>(first.size()));
        if (added) {
            first.push_back(r);
            counts.push_back(0);
        }
        inverse[static_cast<std::size_t>(r)] = it->second;
        ++counts[static_cast<std::size_t>(it->second)];
    }
    if (sorted) {
        std::vector<std::int64_t> order, place(first.size());
        for (const auto& [row, k] : seen) order.push_back(k);
        std::vector<std::int64_t> f, c;
        for (std::size_t j = 0; j < order.size(); ++j) {
            place[static_cast<std::size_t>(order[j])] = static_cast<std::int64_t>(j);
            f.push_back(first[static_cast<std::size_t>(order[j])]);
            c.push_back(counts[static_cast<std::size_t>(order[j])]);
        }
        for (std::int64_t& v : inverse) v = place[static_cast<std::size_t>(v)];
        first = std::move(f);
        counts = std::move(c);
    }
    const auto count = static_cast<std::int64_t>(first.size());
    NdArray y = axis ? x.take(first, static_cast<int>(*axis)) : x.reshape(NdShape{x.size()}).take(first, 0);
    return std::vector<NdArray>{std::move(y), NdArray::from_int64s(first, NdShape{count}, DType::Int64),
                                NdArray::from_int64s(inverse, NdShape{n}, DType::Int64),
                                NdArray::from_int64s(counts, NdShape{count}, DType::Int64)};
}

// Whether ONNX Runtime's NonMaxSuppression suppresses box `b` behind the kept box `a` (float32).
bool suppressed_by_overlap(const float* a, const float* b, bool centred, float iou_threshold) {
    float ax0, ax1, ay0, ay1, bx0, bx1, by0, by1;
    if (!centred) {  // [y1, x1, y2, x2], any diagonal pair of corners
        ax0 = std::min(a[1], a[3]), ax1 = std::max(a[1], a[3]), ay0 = std::min(a[0], a[2]), ay1 = std::max(a[0], a[2]);
        bx0 = std::min(b[1], b[3]), bx1 = std::max(b[1], b[3]), by0 = std::min(b[0], b[2]), by1 = std::max(b[0], b[2]);
    } else {  // [x_centre, y_centre, width, height]
        ax0 = a[0] - a[2] / 2, ax1 = a[0] + a[2] / 2, ay0 = a[1] - a[3] / 2, ay1 = a[1] + a[3] / 2;
        bx0 = b[0] - b[2] / 2, bx1 = b[0] + b[2] / 2, by0 = b[1] - b[3] / 2, by1 = b[1] + b[3] / 2;
    }
    const float ix0 = std::max(ax0, bx0), ix1 = std::min(ax1, bx1), iy0 = std::max(ay0, by0), iy1 = std::min(ay1, by1);
    if (ix1 <= ix0 || iy1 <= iy0) return false;
    const float inter = (ix1 - ix0) * (iy1 - iy0);
    const float area_a = (ax1 - ax0) * (ay1 - ay0), area_b = (bx1 - bx0) * (by1 - by0);
    const float joined = area_a + area_b - inter;
    if (inter <= 0.0f || area_a <= 0.0f || area_b <= 0.0f || joined <= 0.0f) return false;
    return inter / joined > iou_threshold;
}

// The selected indices of a NonMaxSuppression of known inputs; nullopt for a form not folded.
std::optional<NdArray> suppression_of(const onnx::NodeProto& node, const std::vector<const NdArray*>& in) {
    const NdArray& boxes = *in[0];
    const NdArray& scores = *in[1];
    const std::int64_t centre = int_attribute(node, "center_point_box", 0);
    if (boxes.dtype() != DType::Float32 || scores.dtype() != DType::Float32 || boxes.ndim() != 3 || scores.ndim() != 3 ||
        (centre != 0 && centre != 1))
        return std::nullopt;
    const std::int64_t batches = boxes.shape()[0], count = boxes.shape()[1], classes = scores.shape()[1];
    if (boxes.shape()[2] != 4 || scores.shape()[0] != batches || scores.shape()[2] != count) return std::nullopt;
    const auto given = [&](std::size_t k) { return k < in.size() && in[k] != nullptr; };
    const auto one = [&](std::size_t k) -> std::optional<double> {
        if (!given(k) || in[k]->size() != 1) return std::nullopt;
        return in[k]->to_doubles()[0];
    };
    if ((given(2) && !one(2)) || (given(3) && !one(3)) || (given(4) && !one(4))) return std::nullopt;
    const std::int64_t most = given(2) ? std::max<std::int64_t>(in[2]->to_int64s()[0], 0) : 0;
    const float iou = given(3) ? static_cast<float>(*one(3)) : 0.0f;
    if (!(iou >= 0.0f && iou <= 1.0f) || most == 0) return std::nullopt;
    const std::optional<float> floor_score = given(4) ? std::optional<float>(static_cast<float>(*one(4))) : std::nullopt;
    const std::vector<float> b(boxes.view<float>().begin(), boxes.view<float>().end());
    const std::vector<float> s(scores.view<float>().begin(), scores.view<float>().end());
    if (std::any_of(s.begin(), s.end(), [](float v) { return std::isnan(v); }) ||
        std::any_of(b.begin(), b.end(), [](float v) { return std::isnan(v); }))
        return std::nullopt;
    std::vector<std::int64_t> out;
    for (std::int64_t n = 0; n < batches; ++n)
        for (std::int64_t c = 0; c < classes; ++c) {
            const float* sc = s.data() + (n * classes + c) * count;
            const float* bx = b.data() + n * count * 4;
            std::vector<std::int64_t> order;
            for (std::int64_t k = 0; k < count; ++k)
                if (!floor_score || sc[k] > *floor_score) order.push_back(k);
            std::stable_sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t y) { return sc[x] > sc[y]; });
            std::vector<std::int64_t> kept;
            for (std::int64_t k : order) {
                if (static_cast<std::int64_t>(kept.size()) >= most) break;
                if (std::none_of(kept.begin(), kept.end(),
                                 [&](std::int64_t a) { return suppressed_by_overlap(bx + 4 * a, bx + 4 * k, centre == 1, iou); })) {
                    kept.push_back(k);
                    out.insert(out.end(), {n, c, k});
                }
            }
        }
    if (out.empty()) return std::nullopt;
    return NdArray::from_int64s(out, NdShape{static_cast<std::int64_t>(out.size() / 3), 3}, DType::Int64);
}

}  // namespace

void fold_constant_value_sized(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    const auto taken = [](const onnx::NodeProto& n) {
        return OnnxModel::domain_of(n).empty() && (n.op_type() == "Unique" || n.op_type() == "NonMaxSuppression");
    };
    if (std::none_of(g.node().begin(), g.node().end(), taken)) return;
    fold_known_arrays(model, false, [&](const onnx::NodeProto& node, const KnownArrays& known) -> FoldedArrays {
        std::vector<const NdArray*> in;
        bool all_known = taken(node) && node.input_size() > 0;
        for (const std::string& t : node.input()) {
            const auto it = t.empty() ? known.end() : known.find(t);
            if (!t.empty() && it == known.end()) all_known = false;
            in.push_back(it == known.end() ? nullptr : &it->second);
        }
        std::optional<std::vector<NdArray>> v;
        if (all_known && in[0]) {
            try {
                if (node.op_type() == "Unique" && in.size() == 1) v = unique_of(*in[0], node);
                else if (node.op_type() == "NonMaxSuppression" && in.size() >= 2 && in[1])
                    if (auto selected = suppression_of(node, in)) v = std::vector<NdArray>{std::move(*selected)};
            } catch (const std::exception&) {
                v = std::nullopt;  // a form the operator rejects: the walk refuses it by name
            }
        }
        // Each output within the size a fold writes; the frame checks the number and the types.
        if (v)
            for (int k = 0; k < node.output_size() && static_cast<std::size_t>(k) < v->size(); ++k)
                if (static_cast<std::int64_t>((*v)[static_cast<std::size_t>(k)].size()) > kMaxFilledElements)
                    return std::nullopt;
        return v;
    });
}


namespace {

// The value ONNX Runtime gives a reduction over no element; nullopt for an operator not folded.
std::optional<double> empty_reduction_value(const std::string& op) {
    static const std::map<std::string, double> values{
        {"ReduceSum", 0.0}, {"ReduceMean", 0.0}, {"ReduceL1", 0.0}, {"ReduceL2", 0.0}, {"ReduceSumSquare", 0.0},
        {"ReduceProd", 1.0}, {"ReduceMax", -INFINITY}, {"ReduceMin", INFINITY}, {"ReduceLogSum", -INFINITY},
        {"ReduceLogSumExp", -INFINITY}};
    const auto it = values.find(op);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// The lowest and highest value of an integer element type a reduction over no element of it
// folds for (ONNX Runtime's types: int32 and int64, and int8 and uint8 for the maximum and minimum).
std::optional<std::pair<std::int64_t, std::int64_t>> empty_reduction_int_range(const std::string& op, std::int32_t elem) {
    switch (elem) {
    case onnx::TensorProto::INT32: return std::pair<std::int64_t, std::int64_t>{INT32_MIN, INT32_MAX};
    case onnx::TensorProto::INT64: return std::pair<std::int64_t, std::int64_t>{INT64_MIN, INT64_MAX};
    case onnx::TensorProto::INT8:
        if (op == "ReduceMax" || op == "ReduceMin") return std::pair<std::int64_t, std::int64_t>{-128, 127};
        return std::nullopt;
    case onnx::TensorProto::UINT8:
        if (op == "ReduceMax" || op == "ReduceMin") return std::pair<std::int64_t, std::int64_t>{0, 255};
        return std::nullopt;
    default: return std::nullopt;
    }
}

// The written nodes that only what nothing reads now needed, back from the tensors `dropped`.
void drop_unread_nodes(onnx::GraphProto& g, std::set<std::string> dropped) {
    std::set<std::string> outputs;
    for (const auto& o : g.output()) outputs.insert(o.name());
    for (bool again = true; again;) {
        again = false;
        std::set<std::string> read(outputs);
        for (const auto& n : g.node())
            for (const std::string& t : n.input()) read.insert(t);
        google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
        for (const onnx::NodeProto& n : g.node()) {
            const bool dead = n.output_size() > 0 && std::all_of(n.output().begin(), n.output().end(), [&](const std::string& o) {
                return o.empty() || (dropped.contains(o) && !read.contains(o));
            });
            if (dead) {
                for (const std::string& t : n.input()) dropped.insert(t);
                again = true;
                continue;
            }
            *nodes.Add() = n;
        }
        *g.mutable_node() = std::move(nodes);
    }
}

}  // namespace

void fold_empty_reductions(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    if (std::none_of(g.node().begin(), g.node().end(), [](const onnx::NodeProto& n) {
            return OnnxModel::domain_of(n).empty() && empty_reduction_value(n.op_type());
        }))
        return;
    OnnxTensorTypes types(model);
    std::set<std::string> inputs, outputs;
    for (const auto& i : g.input()) inputs.insert(i.name());
    for (const auto& o : g.output()) outputs.insert(o.name());
    // The constant axes operands: stored tensors and Constant nodes.
    std::map<std::string, std::vector<std::int64_t>> constants;
    for (const auto& t : g.initializer())
        if (!inputs.contains(t.name()) && is_int_elem(t.data_type()) && t.dims_size() <= 1)
            constants.emplace(t.name(), model.tensor_values(t).to_int64s());
    for (const auto& n : g.node())
        if (OnnxModel::domain_of(n).empty() && n.op_type() == "Constant" && n.output_size() == 1)
            if (const auto* a = attribute(n, "value"); a && a->has_t() && is_int_elem(a->t().data_type()))
                constants.emplace(n.output(0), model.tensor_values(a->t()).to_int64s());
    std::set<std::string> names = onnx_graph_names(g), dropped;
    const bool changed = rewrite_nodes(model, [&](const onnx::NodeProto& node, auto& nodes) {
        const std::optional<double> value = OnnxModel::domain_of(node).empty() ? empty_reduction_value(node.op_type())
                                                                              : std::nullopt;
        if (!value || node.input_size() < 1 || node.output_size() != 1 || inputs.contains(node.input(0))) return false;
        const std::optional<Dims> in = types.dims(node.input(0));
        const std::int32_t elem = types.elem_type(node.input(0));
        if (!in || count_of(*in) != 0) return false;
        const bool floats = elem == onnx::TensorProto::FLOAT || elem == onnx::TensorProto::DOUBLE;
        const std::optional<std::pair<std::int64_t, std::int64_t>> ints = empty_reduction_int_range(node.op_type(), elem);
        if (!floats && !ints) return false;
        std::vector<std::int64_t> axes;
        if (node.input_size() >= 2 && !node.input(1).empty()) {
            const auto it = constants.find(node.input(1));
            if (it == constants.end()) return false;  // axes known at run time: the import refuses them by name
            axes = it->second;
        } else if (const auto listed = ints_attribute(node, "axes")) {
            axes = *listed;
        }
        const auto rank = static_cast<std::int64_t>(in->size());
        std::vector<bool> reduced(in->size(), axes.empty());
        // No axes and the no-op flag: the output is the (empty) input itself.
        if (axes.empty() && int_attribute(node, "noop_with_empty_axes", 0) != 0) return false;
        for (std::int64_t a : axes) {
            const std::optional<std::int64_t> k = axis_of(a, rank);
            if (!k) return false;  // the import names the axis outside the input
            reduced[static_cast<std::size_t>(*k)] = true;
        }
        const bool keep = int_attribute(node, "keepdims", 1) != 0;
        Dims out;
        for (std::size_t k = 0; k < in->size(); ++k)
            if (!reduced[k]) out.push_back((*in)[k]);
            else if (keep) out.push_back(1);
        // An output of no element is an empty tensor itself: left for the import to refuse by name.
        if (count_of(out) == 0 || count_of(out) > kMaxFilledElements) return false;
        NdArray v(floats ? (elem == onnx::TensorProto::FLOAT ? DType::Float32 : DType::Float64)
                         : onnx_elem_dtype(elem, node.op_type()),
                  NdShape(out.begin(), out.end()));
        // Integers: ONNX Runtime's infinities are the type's own extremes (-inf its lowest value).
        const std::int64_t whole = !ints ? 0 : *value < 0 && std::isinf(*value) ? ints->first
                                           : *value > 0 && std::isinf(*value)   ? ints->second
                                                                                 : static_cast<std::int64_t>(*value);
        // The code holds int64 as int32: ONNX Runtime's int64 extreme as a graph output would be
        // another number there (read by a Max or Min, the int32 extreme gives the same result).
        if (!floats && (whole < INT32_MIN || whole > INT32_MAX) && outputs.contains(node.output(0)))
            throw NotImplementedError(fmt::format(
                "NOT IMPLEMENTED: {}: {} node '{}' over no element: ONNX Runtime's value {} is a graph output, "
                "which the generated code holds as int32",
                model.filename(), node.op_type(), node.name().empty() ? node.output(0) : node.name(), whole));
        for (std::int64_t i = 0; i < v.size(); ++i)
            if (floats) v.set(i, *value);
            else v.set_int(i, whole);
        *nodes.Add() = folded_constant(node, node.output(0), v, elem, names);
        for (const std::string& t : node.input()) dropped.insert(t);
        return true;
    });
    if (!changed) return;
    drop_unread_nodes(g, dropped);
    model.rescan_types();
}

void drop_empty_concat_inputs(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    if (std::none_of(g.node().begin(), g.node().end(),
                     [](const onnx::NodeProto& n) { return OnnxModel::domain_of(n).empty() && n.op_type() == "Concat"; }))
        return;
    OnnxTensorTypes types(model);
    std::set<std::string> inputs;
    for (const auto& i : g.input()) inputs.insert(i.name());
    const auto empty = [&](const std::string& t) -> std::optional<bool> {
        const auto d = types.dims(t);
        if (!d) return std::nullopt;
        return std::find(d->begin(), d->end(), std::int64_t{0}) != d->end();
    };
    std::set<std::string> dropped;
    bool changed = false;
    for (onnx::NodeProto& n : *g.mutable_node()) {
        if (!OnnxModel::domain_of(n).empty() || n.op_type() != "Concat") continue;
        std::vector<std::string> kept;
        bool holds = false;
        for (const std::string& t : n.input()) {
            const std::optional<bool> e = empty(t);
            if (e && *e && !inputs.contains(t)) continue;
            holds = holds || !(e && *e);
            kept.push_back(t);
        }
        // A Concat of empties alone is an empty tensor itself.
        if (!holds && std::none_of(n.input().begin(), n.input().end(), [&](const std::string& t) { return inputs.contains(t); }))
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {}: Concat node '{}': every input holds no element; "
                                                  "empty tensors are not supported",
                                                  model.filename(), n.name().empty() ? n.output(0) : n.name()));
        if (!holds || kept.size() == static_cast<std::size_t>(n.input_size())) continue;
        for (const std::string& t : n.input())
            if (std::find(kept.begin(), kept.end(), t) == kept.end()) dropped.insert(t);
        n.clear_input();
        for (const std::string& t : kept) n.add_input(t);
        changed = true;
    }
    if (!changed) return;
    drop_unread_nodes(*model.proto().mutable_graph(), dropped);
    model.rescan_types();
}

void refuse_int64_extremes_read_as_numbers(const OnnxModel& model) {
    const onnx::GraphProto& g = model.proto().graph();
    std::set<std::string> inputs, outputs;
    for (const auto& i : g.input()) inputs.insert(i.name());
    for (const auto& o : g.output()) outputs.insert(o.name());
    // The stored int64 tensors and Constant nodes holding an extreme, and the extreme.
    std::map<std::string, std::int64_t> extreme;
    auto note = [&](const std::string& name, const onnx::TensorProto& t) {
        if (t.data_type() != onnx::TensorProto::INT64) return;
        for (const std::int64_t v : model.tensor_values(t, "tensor '" + name + "'").to_int64s())
            if (v == INT64_MAX || v == INT64_MIN || v == -INT64_MAX) {
                extreme.emplace(name, v);
                return;
            }
    };
    for (const auto& t : g.initializer())
        if (!inputs.contains(t.name())) note(t.name(), t);
    for (const auto& n : g.node())
        if (OnnxModel::domain_of(n).empty() && n.op_type() == "Constant" && n.output_size() == 1)
            if (const auto* a = attribute(n, "value"); a && a->has_t()) note(n.output(0), a->t());
    if (extreme.empty()) return;
    // The code holds int64 as int32 and an int64 extreme as int32's: exact as a bound (Max, Min,
    // Clip, a Slice's end), not as a number a comparison, arithmetic, a selection or a graph
    // output reads (x at int32's extreme compares otherwise; a result is another number).
    static const std::set<std::string> as_number{"Add",  "Sub",   "Mul", "Div", "Mod",  "Equal",  "Less",
                                                 "Greater", "LessOrEqual", "GreaterOrEqual", "Where", "Sum",
                                                 "Neg",  "Abs",   "Sign"};
    for (const auto& [name, v] : extreme)
        if (outputs.contains(name))
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: {}: the int64 constant '{}' holds {}, a graph output "
                                                  "the generated code holds as int32",
                                                  model.filename(), name, v));
    for (const auto& n : g.node()) {
        if (!OnnxModel::domain_of(n).empty() || !as_number.contains(n.op_type())) continue;
        for (const std::string& in : n.input())
            if (const auto it = extreme.find(in); it != extreme.end())
                throw NotImplementedError(fmt::format(
                    "NOT IMPLEMENTED: {}: {} node '{}' reads the int64 constant '{}' holding {}, which the generated "
                    "code holds as int32's extreme: the result would differ (it is exact only as a bound of a Max, "
                    "Min, Clip or Slice)",
                    model.filename(), n.op_type(), n.name().empty() ? n.output(0) : n.name(), in, it->second));
    }
}

}  // namespace corvane
