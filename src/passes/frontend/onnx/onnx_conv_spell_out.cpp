#include "passes/frontend/onnx/onnx_conv_spell_out.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "passes/frontend/onnx/onnx_spell_out.hpp"

#include <onnx/shape_inference/implementation.h>

namespace corvane {

std::set<std::string> onnx_run_time_tensors(const onnx::GraphProto& g) {
    std::set<std::string> initialisers;
    for (const auto& t : g.initializer()) initialisers.insert(t.name());
    std::set<std::string> dynamic;
    for (const auto& i : g.input())
        if (!initialisers.contains(i.name())) dynamic.insert(i.name());
    // Nodes may be out of order: repeat until nothing is added.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& n : g.node()) {
            bool reads = false;
            for (const auto& t : n.input()) reads = reads || dynamic.contains(t);
            if (!reads) continue;
            for (const auto& o : n.output())
                if (!o.empty() && dynamic.insert(o).second) grew = true;
        }
    }
    return dynamic;
}

// Every name the graph uses (initialisers, inputs, value records, nodes, node outputs): the
// rewrites make fresh names outside it.
std::set<std::string> onnx_graph_names(const onnx::GraphProto& g) {
    std::set<std::string> names;
    for (const auto& t : g.initializer()) names.insert(t.name());
    for (const auto& i : g.input()) names.insert(i.name());
    for (const auto& v : g.value_info()) names.insert(v.name());
    for (const auto& n : g.node()) {
        names.insert(n.name());
        for (const auto& o : n.output()) names.insert(o);
    }
    return names;
}

OnnxTensorTypes::OnnxTensorTypes(const OnnxModel& model) : model_(model) {}
OnnxTensorTypes::~OnnxTensorTypes() = default;

std::optional<std::vector<std::int64_t>> OnnxTensorTypes::dims(const std::string& tensor) {
    if (const auto t = stated(tensor)) {
        std::vector<std::int64_t> out;
        for (const auto& d : *t->shape) out.push_back(*d.value);
        return out;
    }
    const onnx::TypeProto* t = inferred(tensor);
    if (!t || !t->tensor_type().has_shape()) return std::nullopt;
    std::vector<std::int64_t> out;
    for (const auto& d : t->tensor_type().shape().dim()) {
        if (!d.has_dim_value()) return std::nullopt;
        out.push_back(d.dim_value());
    }
    return out;
}

std::int32_t OnnxTensorTypes::elem_type(const std::string& tensor) {
    if (const auto t = stated(tensor)) return t->elem_type;
    const onnx::TypeProto* t = inferred(tensor);
    return t ? t->tensor_type().elem_type() : 0;
}

// The model's own record, when it gives the element type and every size.
const OnnxTensorType* OnnxTensorTypes::stated(const std::string& tensor) const {
    const auto it = model_.tensor_types().find(tensor);
    if (it == model_.tensor_types().end() || it->second.elem_type == 0 || !it->second.shape) return nullptr;
    for (const auto& d : *it->second.shape)
        if (!d.value) return nullptr;
    return &it->second;
}

const onnx::TypeProto* OnnxTensorTypes::inferred(const std::string& tensor) {
    if (!inferred_) {
        // The copy keeps the inferred records, not the weights.
        inferred_ = std::make_unique<onnx::ModelProto>(model_.inference_copy([](onnx::ModelProto& copy) {
            try {
                onnx::shape_inference::InferShapes(copy);
            } catch (const std::exception&) {
                // What inference cannot follow stays unknown, and is refused by name.
            }
        }));
        // Indexed once: a scan per question made the rewrites of a large graph quadratic.
        const auto& g = inferred_->graph();
        for (const auto* list : {&g.input(), &g.value_info(), &g.output()})
            for (const auto& v : *list)
                if (v.type().has_tensor_type()) inferred_types_.emplace(v.name(), &v.type());
    }
    const auto it = inferred_types_.find(tensor);
    return it == inferred_types_.end() ? nullptr : it->second;
}

std::string onnx_fresh_name(std::set<std::string>& names, const std::string& base) {
    for (int k = 0;; ++k) {
        std::string n = k == 0 ? base : fmt::format("{}_{}", base, k);
        if (names.insert(n).second) return n;
    }
}

onnx::NodeProto* onnx_make_node(onnx::NodeProto* n, std::set<std::string>& names, const std::string& op,
                                const std::vector<std::string>& inputs, const std::string& base,
                                const std::string& output) {
    n->set_op_type(op);
    n->set_name(onnx_fresh_name(names, base));
    for (const std::string& i : inputs) n->add_input(i);
    n->add_output(output.empty() ? onnx_fresh_name(names, base) : output);
    return n;
}

namespace {

using Ints = std::vector<std::int64_t>;


Ints int_list(const onnx::NodeProto& node, const std::string& name, Ints fallback) {
    for (const auto& a : node.attribute())
        if (a.name() == name) return Ints(a.ints().begin(), a.ints().end());
    return fallback;
}

std::optional<std::int64_t> int_attr(const onnx::NodeProto& node, const std::string& name) {
    for (const auto& a : node.attribute())
        if (a.name() == name) return a.i();
    return std::nullopt;
}

std::string text_attr(const onnx::NodeProto& node, const std::string& name, const std::string& fallback) {
    for (const auto& a : node.attribute())
        if (a.name() == name) return a.s();
    return fallback;
}

// The nodes, initialisers and value records one spelt-out convolution adds.
class Builder {
public:
    Builder(onnx::GraphProto& g, google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes, std::string base,
            std::set<std::string>& names)
        : g_(g), nodes_(nodes), base_(std::move(base)), names_(names) {}

    std::string fresh(const std::string& what) {
        for (int k = 0;; ++k) {
            const std::string n = k == 0 ? fmt::format("{}_{}", base_, what) : fmt::format("{}_{}_{}", base_, what, k);
            if (names_.insert(n).second) return n;
        }
    }
    std::string ints(const std::string& what, const Ints& values) {
        const std::string name = fresh(what);
        onnx::TensorProto* t = g_.add_initializer();
        t->set_name(name);
        t->set_data_type(onnx::TensorProto::INT64);
        t->add_dims(static_cast<std::int64_t>(values.size()));
        for (std::int64_t v : values) t->add_int64_data(v);
        return name;
    }
    onnx::NodeProto* node(const char* type, const std::vector<std::string>& ins, const std::string& out) {
        onnx::NodeProto* n = nodes_.Add();
        n->set_op_type(type);
        n->set_name(out);
        for (const auto& i : ins) n->add_input(i);
        n->add_output(out);
        return n;
    }
    // A float tensor of these sizes, recorded for the walk's shape reads.
    std::string tensor(const std::string& what, const Ints& dims) {
        const std::string name = fresh(what);
        record(name, dims);
        return name;
    }
    void record(const std::string& name, const Ints& dims) {
        onnx::ValueInfoProto* v = g_.add_value_info();
        v->set_name(name);
        auto* tt = v->mutable_type()->mutable_tensor_type();
        tt->set_elem_type(onnx::TensorProto::FLOAT);
        for (std::int64_t d : dims) tt->mutable_shape()->add_dim()->set_dim_value(d);
    }
    // A tensor whose sizes the model does not state in full (shape inference found them) is
    // recorded: the walk reads them from the file.
    void record_unless_stated(const OnnxModel& model, const std::string& name, const Ints& dims) {
        const auto stated = model.tensor_types().find(name);
        bool sized = stated != model.tensor_types().end() && stated->second.shape;
        if (sized)
            for (const auto& dim : *stated->second.shape) sized = sized && dim.value.has_value();
        if (!sized) record(name, dims);
    }
    static void ints_attr(onnx::NodeProto* n, const char* name, const Ints& values) {
        onnx::AttributeProto* a = n->add_attribute();
        a->set_name(name);
        a->set_type(onnx::AttributeProto::INTS);
        for (std::int64_t v : values) a->add_ints(v);
    }
    std::string reshape(const std::string& in, const Ints& to, const std::string& what) {
        const std::string out = tensor(what, to);
        node("Reshape", {in, ints(what + "_shape", to)}, out);
        return out;
    }

private:
    onnx::GraphProto& g_;
    google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes_;
    std::string base_;
    std::set<std::string>& names_;
};

std::int64_t product(const Ints& v) {
    std::int64_t p = 1;
    for (std::int64_t x : v) p *= x;
    return p;
}

// Where computed weights stand in the generated code, as far as the kernel can tell.
enum class WeightsOrder {
    kAsGiven,    // laid out as a graph input of the same sizes would be
    kFlat,       // a Reshape of a vector or matrix: the model's order, read through a flat record
    kUnknown,    // anything else: spelt out
};

// Element-wise operators and Transpose: their output is laid out as a graph input of its sizes
// would be (a Reshape's flat copy is not).
bool keeps_layout(const onnx::NodeProto& n) {
    static const std::set<std::string> kinds = {"Add", "Sub", "Mul", "Div", "Neg", "Abs", "Relu", "Tanh", "Sigmoid",
                                                "Identity", "Transpose"};
    return OnnxModel::domain_of(n).empty() && kinds.contains(n.op_type()) && n.output_size() == 1;
}

WeightsOrder weights_order(const onnx::GraphProto& g, OnnxTensorTypes& types, const std::set<std::string>& dynamic,
                           const std::string& w) {
    std::map<std::string, const onnx::NodeProto*> producer;
    for (const auto& n : g.node())
        for (const auto& o : n.output()) producer[o] = &n;
    std::set<std::string> inputs;
    for (const auto& i : g.input()) inputs.insert(i.name());
    const auto p = producer.find(w);
    if (p == producer.end()) return WeightsOrder::kUnknown;
    const onnx::NodeProto& first = *p->second;
    if (OnnxModel::domain_of(first).empty() && first.op_type() == "Reshape" && first.input_size() >= 1) {
        const auto d = types.dims(first.input(0));
        return d && d->size() <= 2 ? WeightsOrder::kFlat : WeightsOrder::kUnknown;
    }
    // Every run-time operand, back to the graph inputs, four axes through those nodes.
    std::set<std::string> seen;
    std::vector<std::string> todo = {w};
    while (!todo.empty()) {
        const std::string t = todo.back();
        todo.pop_back();
        if (!seen.insert(t).second || !dynamic.contains(t)) continue;
        const auto d = types.dims(t);
        if (!d || d->size() != 4) return WeightsOrder::kUnknown;
        if (inputs.contains(t)) continue;
        const auto q = producer.find(t);
        if (q == producer.end() || !keeps_layout(*q->second)) return WeightsOrder::kUnknown;
        for (const auto& in : q->second->input()) todo.push_back(in);
    }
    return WeightsOrder::kAsGiven;
}

// What both run-time-weight rewrites require first of a node's data, weights and bias: float
// tensors of known sizes, one or two spatial axes, weights of the data's rank. `refuse` throws.
struct ConvOperands {
    Ints x, w, b;  // b empty when the node has no bias
};

template <class Refuse>
ConvOperands checked_conv_operands(OnnxTensorTypes& types, const onnx::NodeProto& node, const std::string& where,
                                   const char* kind, const Refuse& refuse) {
    const std::string& x = node.input(0);
    const std::string& w = node.input(1);
    const std::string b = node.input_size() > 2 ? node.input(2) : std::string();
    for (const std::string& t : {x, w, b})
        if (!t.empty() && types.elem_type(t) == 0)
            refuse(fmt::format("the element type of '{}' is not known", t));
        else if (!t.empty() && types.elem_type(t) != onnx::TensorProto::FLOAT)
            refuse(fmt::format("a {} with run-time weights is built for float tensors, and '{}' is {}", kind, t,
                               onnx_elem_type_name(types.elem_type(t))));
    const auto xd = types.dims(x);
    const auto wd = types.dims(w);
    const auto bd = b.empty() ? std::optional<Ints>(Ints{}) : types.dims(b);
    for (const auto& [t, d] : {std::pair{x, xd}, std::pair{w, wd}, std::pair{b, bd}})
        if (!d) refuse(fmt::format("the sizes of '{}' are not all known", t));
    const std::size_t rank = xd->size();
    if (rank != 3 && rank != 4)
        refuse(fmt::format("the data input '{}' has {} axes: one or two spatial axes are spelt out", x, rank));
    if (wd->size() != rank)
        throw InvalidModelError(fmt::format("{}: the weights '{}' {} do not have the {} axes of the data input", where, w,
                                            *wd, rank));
    return {*xd, *wd, *bd};
}

void spell_out(const OnnxModel& model, OnnxTensorTypes& types, const onnx::NodeProto& conv, int index, onnx::GraphProto& g,
               google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes, std::set<std::string>& names,
               const std::string& moving, bool weights_move, bool weights_given, WeightsOrder order) {
    const std::string where = fmt::format("{}: {}", model.filename(),
                                          conv.name().empty() ? fmt::format("Node {} (Conv)", index)
                                                              : fmt::format("Node '{}' (Conv)", conv.name()));
    const std::string what = fmt::format("{}: its {} known only at run time", where, moving);
    auto refuse = [&](const std::string& why) { throw NotImplementedError(fmt::format("{}; {}", what, why)); };
    if (conv.output_size() != 1 || conv.output(0).empty()) refuse("the node has not one output");
    const std::string& x = conv.input(0);
    const std::string& w = conv.input(1);
    const std::string b = conv.input_size() > 2 ? conv.input(2) : std::string();
    const ConvOperands operands = checked_conv_operands(types, conv, where, "convolution", refuse);
    const Ints& xd = operands.x;
    const Ints& wd = operands.w;
    const Ints& bd = operands.b;
    const std::size_t rank = xd.size();
    const std::int64_t group = int_attr(conv, "group").value_or(1);
    const std::int64_t n = xd[0], c = xd[1], o = wd[0];
    if (group < 1 || c % group != 0 || o % group != 0)
        throw InvalidModelError(fmt::format("{}: group {} does not divide the {} input and {} output channels", where,
                                            group, c, o));
    // Run-time weights take the kernel that reads them, grouped or not (one spatial axis as two,
    // the second of size one); the spell-out below is of one group.
    const bool on_kernel = weights_move && (rank == 3 || weights_given || order != WeightsOrder::kUnknown);
    if (group != 1 && !on_kernel)
        refuse(fmt::format("group {}: grouped and depthwise convolutions {}", group,
                           !weights_move ? "with a run-time bias are not spelt out"
                                         : "with run-time weights take them from a graph input, from element-wise "
                                           "operators of graph inputs or from a Reshape of a vector"));
    if (wd[1] * group != c)
        throw InvalidModelError(fmt::format("{}: the weights '{}' {} read {} input channels in each of {} groups, the "
                                            "data input has {}", where, w, wd, wd[1], group, c));
    if (!b.empty() && bd != Ints{o})
        throw InvalidModelError(fmt::format("{}: the bias '{}' {} is not one value per output channel ({})", where, b,
                                            bd, o));
    const std::size_t spatial = rank - 2;
    const Ints kernel(wd.begin() + 2, wd.end());
    const Ints in(xd.begin() + 2, xd.end());
    if (const Ints stated = int_list(conv, "kernel_shape", kernel); stated != kernel)
        throw InvalidModelError(fmt::format("{}: kernel_shape {} does not match the weights {}", where, stated, wd));
    const Ints strides = int_list(conv, "strides", Ints(spatial, 1));
    const Ints dilations = int_list(conv, "dilations", Ints(spatial, 1));
    Ints pads = int_list(conv, "pads", Ints(2 * spatial, 0));
    if (strides.size() != spatial || dilations.size() != spatial || pads.size() != 2 * spatial)
        throw InvalidModelError(fmt::format("{}: strides {}, dilations {} or pads {} do not fit {} spatial axes", where,
                                            strides, dilations, pads, spatial));
    for (std::size_t a = 0; a < spatial; ++a)
        if (strides[a] < 1 || dilations[a] < 1 || pads[a] < 0 || pads[a + spatial] < 0 || kernel[a] < 1)
            throw InvalidModelError(fmt::format("{}: strides {}, dilations {}, pads {} or kernel {} out of range", where,
                                                strides, dilations, pads, kernel));
    const std::string strategy = text_attr(conv, "auto_pad", "NOTSET");
    if (strategy == "VALID") {
        pads.assign(2 * spatial, 0);
    } else if (strategy == "SAME_UPPER" || strategy == "SAME_LOWER") {
        for (std::size_t a = 0; a < spatial; ++a) {
            const std::int64_t out = (in[a] + strides[a] - 1) / strides[a];
            const std::int64_t total =
                std::max<std::int64_t>(0, (out - 1) * strides[a] + (kernel[a] - 1) * dilations[a] + 1 - in[a]);
            pads[a] = strategy == "SAME_UPPER" ? total / 2 : total - total / 2;
            pads[a + spatial] = total - pads[a];
        }
    } else if (strategy != "NOTSET") {
        throw InvalidModelError(fmt::format("{}: auto_pad '{}' is none of NOTSET, VALID, SAME_UPPER, SAME_LOWER", where,
                                            strategy));
    }
    Ints padded(spatial), out(spatial);
    for (std::size_t a = 0; a < spatial; ++a) {
        padded[a] = in[a] + pads[a] + pads[a + spatial];
        const std::int64_t reach = (kernel[a] - 1) * dilations[a] + 1;
        if (padded[a] < reach)
            throw InvalidModelError(fmt::format("{}: the filter reaches {} along spatial axis {}, the padded input holds {}",
                                                where, reach, a, padded[a]));
        out[a] = (padded[a] - reach) / strides[a] + 1;
    }
    if (on_kernel) {
        // Two spatial axes with run-time weights run on the run-time weights kernel: the node
        // stays, its pads explicit, a bias read as (1, O) (a lone axis of a graph input would be
        // its batch). Weights that are a graph input, or element-wise results of graph inputs
        // of their sizes, are read as a graph input is laid out. A Reshape of a vector leaves
        // the model's order behind a channel-last record, which the kernel cannot tell from
        // the channel-last order a graph input is given in: those are read flattened to
        // (1, count), a flat copy that keeps the model's order. Other producers are spelt out.
        Builder make(g, nodes, conv.name().empty() ? conv.output(0) : conv.name(), names);
        make.record_unless_stated(model, x, xd);
        // One spatial axis: the data, the output and the filter get a second axis of one, the
        // weights (of any producer) flattened.
        const bool one_axis = rank == 3;
        const std::string data = one_axis ? make.reshape(x, {n, c, in[0], 1}, "data_2d") : x;
        std::string weights = w;
        if (!one_axis && (weights_given || order == WeightsOrder::kAsGiven)) make.record_unless_stated(model, w, wd);
        else weights = make.reshape(w, {1, product(wd)}, "flat_weights");
        const std::string bias = b.empty() ? b : make.reshape(b, {1, o}, "bias");
        onnx::NodeProto* kept = nodes.Add();
        *kept = conv;
        kept->set_input(0, data);
        kept->set_input(1, weights);
        if (!bias.empty()) kept->set_input(2, bias);
        auto* attrs = kept->mutable_attribute();
        for (int k = attrs->size() - 1; k >= 0; --k)
            if (attrs->Get(k).name() == "auto_pad" || attrs->Get(k).name() == "pads" ||
                attrs->Get(k).name() == "kernel_shape" ||
                (one_axis && (attrs->Get(k).name() == "strides" || attrs->Get(k).name() == "dilations")))
                attrs->DeleteSubrange(k, 1);
        if (!one_axis) {
            Builder::ints_attr(kept, "pads", pads);
            Builder::ints_attr(kept, "kernel_shape", kernel);
            return;
        }
        Builder::ints_attr(kept, "pads", {pads[0], 0, pads[1], 0});
        Builder::ints_attr(kept, "kernel_shape", {kernel[0], 1});
        Builder::ints_attr(kept, "strides", {strides[0], 1});
        Builder::ints_attr(kept, "dilations", {dilations[0], 1});
        const std::string made = make.tensor("output_2d", {n, o, out[0], 1});
        kept->set_output(0, made);
        make.node("Reshape", {made, make.ints("out_shape", {n, o, out[0]})}, conv.output(0));
        return;
    }
    const std::int64_t taps = product(kernel);
    const std::int64_t points = product(out);
    const bool whole = taps == 1 && pads == Ints(2 * spatial, 0) && strides == Ints(spatial, 1);
    const std::int64_t opset = model.opsets().contains("") ? model.opsets().at("") : 1;
    if (weights_move && !whole && opset < 10)
        refuse(fmt::format("opset {}: the taps are strided slices, spelt out from opset 10", opset));

    Builder make(g, nodes, conv.name().empty() ? conv.output(0) : conv.name(), names);
    Ints y = {n, o};
    y.insert(y.end(), out.begin(), out.end());
    if (!weights_move) {
        // Constant weights keep the convolution kernels; only the bias is added at run time.
        const std::string plain = make.tensor("unbiased", y);
        onnx::NodeProto* kept = nodes.Add();
        *kept = conv;
        kept->set_name(plain);
        kept->mutable_input()->DeleteSubrange(2, kept->input_size() - 2);
        kept->set_output(0, plain);
        Ints per_channel(rank, 1);
        per_channel[1] = o;
        make.node("Add", {plain, make.reshape(b, per_channel, "bias")}, conv.output(0));
        return;
    }
    Ints xdims = xd;
    std::string data = x;
    if (pads != Ints(2 * spatial, 0)) {
        Ints all(2 * rank, 0);
        for (std::size_t a = 0; a < spatial; ++a) {
            all[2 + a] = pads[a];
            all[rank + 2 + a] = pads[a + spatial];
            xdims[2 + a] = padded[a];
        }
        const std::string p = make.tensor("padded", xdims);
        if (opset >= 11) {
            make.node("Pad", {x, make.ints("pads", all)}, p);
        } else {
            onnx::NodeProto* pad = make.node("Pad", {x}, p);
            Builder::ints_attr(pad, "pads", all);
        }
        data = p;
    }
    // The weights as (1, O, C * taps): a tap's (O, C) matrix is every taps-th column from the
    // tap's. The leading 1 keeps O off the batch axis (the code computes one sample a run).
    const std::string w2 = make.reshape(w, {1, o, c * taps}, "weights");
    const Ints columns = {n, c, points};
    const Ints products = {n, o, points};
    std::string sum;
    for (std::int64_t t = 0; t < taps; ++t) {
        // The tap's place in the filter, the last spatial axis fastest (the weights' order).
        Ints at(spatial);
        for (std::int64_t r = t, a = static_cast<std::int64_t>(spatial) - 1; a >= 0; --a) {
            at[static_cast<std::size_t>(a)] = r % kernel[static_cast<std::size_t>(a)];
            r /= kernel[static_cast<std::size_t>(a)];
        }
        std::string tap_w = w2;
        if (taps > 1) {
            tap_w = make.tensor(fmt::format("w{}", t), {1, o, c});
            make.node("Slice", {w2, make.ints("ws", {t}), make.ints("we", {c * taps}), make.ints("wa", {2}),
                                make.ints("wt", {taps})}, tap_w);
        }
        std::string tap_x = data;
        if (!whole) {
            Ints starts(spatial), ends(spatial), axes(spatial);
            Ints sliced = xdims;
            for (std::size_t a = 0; a < spatial; ++a) {
                starts[a] = at[a] * dilations[a];
                ends[a] = starts[a] + (out[a] - 1) * strides[a] + 1;
                axes[a] = static_cast<std::int64_t>(2 + a);
                sliced[2 + a] = out[a];
            }
            tap_x = make.tensor(fmt::format("x{}", t), sliced);
            make.node("Slice", {data, make.ints("xs", starts), make.ints("xe", ends), make.ints("xa", axes),
                                make.ints("xt", strides)}, tap_x);
        }
        const std::string cols = make.reshape(tap_x, columns, fmt::format("cols{}", t));
        const std::string prod = make.tensor(fmt::format("prod{}", t), products);
        make.node("MatMul", {tap_w, cols}, prod);
        if (sum.empty()) {
            sum = prod;
        } else {
            const std::string s = make.tensor(fmt::format("sum{}", t), products);
            make.node("Add", {sum, prod}, s);
            sum = s;
        }
    }
    if (!b.empty()) {
        const std::string b2 = make.reshape(b, {1, o, 1}, "bias");
        const std::string s = make.tensor("biased", products);
        make.node("Add", {sum, b2}, s);
        sum = s;
    }
    make.node("Reshape", {sum, make.ints("out_shape", y)}, conv.output(0));
}

// A ConvTranspose with run-time weights as the convolution it equals, run on the kernel that
// reads its weights from a tensor: zeros put between the input's elements (nearest Resize by the
// strides times a constant mask; the strides - 1 zeros it leaves after the last element stand
// for as much of the end pad), padded by dilation * (kernel - 1) less the node's pads (the
// kernel's own pads, the input cut where the node's pads are larger), convolved with the weights'
// in and out channels swapped within each group and their taps reversed. Only the weights are
// copied in another order; the data is read where the zeros were put, or where it came. One
// spatial axis runs as two, the second of size one.
void spell_out_transposed(const OnnxModel& model, OnnxTensorTypes& types, const onnx::NodeProto& node, int index,
                          onnx::GraphProto& g, google::protobuf::RepeatedPtrField<onnx::NodeProto>& nodes,
                          std::set<std::string>& names) {
    const std::string where = fmt::format("{}: {}", model.filename(),
                                          node.name().empty() ? fmt::format("Node {} (ConvTranspose)", index)
                                                              : fmt::format("Node '{}' (ConvTranspose)", node.name()));
    const std::string& x = node.input(0);
    const std::string& w = node.input(1);
    const std::string b = node.input_size() > 2 ? node.input(2) : std::string();
    auto refuse = [&](const std::string& why) {
        throw NotImplementedError(fmt::format("{}: its weights '{}' are known only at run time; {}", where, w, why));
    };
    if (node.output_size() != 1 || node.output(0).empty()) refuse("the node has not one output");
    const ConvOperands operands = checked_conv_operands(types, node, where, "transposed convolution", refuse);
    const std::int64_t opset = model.opsets().contains("") ? model.opsets().at("") : 1;
    // The taps are reversed by a Slice of step -1.
    if (opset < 10) refuse(fmt::format("opset {}: it is spelt out in Slice nodes from opset 10", opset));
    const Ints& xd = operands.x;
    const Ints& wd = operands.w;
    const std::size_t rank = xd.size();
    const std::size_t spatial = rank - 2;
    const std::int64_t group = int_attr(node, "group").value_or(1);
    const std::int64_t n = xd[0], c = xd[1];
    if (group < 1 || c % group != 0)
        throw InvalidModelError(fmt::format("{}: group {} does not divide the {} input channels", where, group, c));
    if (wd[0] != c)
        throw InvalidModelError(fmt::format("{}: the weights '{}' {} read {} input channels, the data input has {}",
                                            where, w, wd, wd[0], c));
    const std::int64_t o = wd[1] * group;
    if (!b.empty() && operands.b != Ints{o})
        throw InvalidModelError(fmt::format("{}: the bias '{}' {} is not one value per output channel ({})", where, b,
                                            operands.b, o));
    const Ints kernel(wd.begin() + 2, wd.end());
    const Ints in(xd.begin() + 2, xd.end());
    if (const Ints stated = int_list(node, "kernel_shape", kernel); stated != kernel)
        throw InvalidModelError(fmt::format("{}: kernel_shape {} does not match the weights {}", where, stated, wd));
    const Ints strides = int_list(node, "strides", Ints(spatial, 1));
    const Ints dilations = int_list(node, "dilations", Ints(spatial, 1));
    const Ints extra = int_list(node, "output_padding", Ints(spatial, 0));
    Ints pads = int_list(node, "pads", Ints(2 * spatial, 0));
    const Ints wanted = int_list(node, "output_shape", {});
    if (strides.size() != spatial || dilations.size() != spatial || extra.size() != spatial ||
        pads.size() != 2 * spatial || (!wanted.empty() && wanted.size() != spatial))
        throw InvalidModelError(fmt::format("{}: strides {}, dilations {}, output_padding {}, pads {} or output_shape {} "
                                            "do not fit {} spatial axes", where, strides, dilations, extra, pads, wanted,
                                            spatial));
    for (std::size_t a = 0; a < spatial; ++a)
        if (strides[a] < 1 || dilations[a] < 1 || kernel[a] < 1 || extra[a] < 0 || pads[a] < 0 || pads[a + spatial] < 0)
            throw InvalidModelError(fmt::format("{}: strides {}, dilations {}, output_padding {}, pads {} or kernel {} out "
                                                "of range", where, strides, dilations, extra, pads, kernel));
    const std::string strategy = text_attr(node, "auto_pad", "NOTSET");
    if (strategy != "NOTSET" && strategy != "VALID" && strategy != "SAME_UPPER" && strategy != "SAME_LOWER")
        throw InvalidModelError(fmt::format("{}: auto_pad '{}' is none of NOTSET, VALID, SAME_UPPER, SAME_LOWER", where,
                                            strategy));
    if (!wanted.empty() || strategy == "SAME_UPPER" || strategy == "SAME_LOWER") {
        // The pads that give the asked output size (the input times the strides for SAME).
        for (std::size_t a = 0; a < spatial; ++a) {
            const std::int64_t size = wanted.empty() ? in[a] * strides[a] : wanted[a];
            // Below zero (an output larger than the full one) the pads grow it, halves rounded down.
            const std::int64_t total =
                strides[a] * (in[a] - 1) + extra[a] + (kernel[a] - 1) * dilations[a] + 1 - size;
            const std::int64_t half = total >= 0 ? total / 2 : -((1 - total) / 2);
            pads[a] = strategy == "SAME_UPPER" ? half : total - half;
            pads[a + spatial] = total - pads[a];
        }
    } else if (strategy == "VALID") {
        pads.assign(2 * spatial, 0);
    }
    const bool spread = strides != Ints(spatial, 1);
    // Two spatial axes from here on: one axis gets a second of size one.
    Ints k2 = kernel, d2 = dilations, s2 = strides, in2 = in, before(2, 0), after(2, 0);
    if (spatial == 1) {
        k2.push_back(1);
        d2.push_back(1);
        s2.push_back(1);
        in2.push_back(1);
    }
    // A strided one reads its input dilated by the strides: input element i stands at i x
    // stride of a virtual input ((in - 1) x stride + 1 long) that is never written.
    Ints dims = {n, c, (in2[0] - 1) * s2[0] + 1, (in2[1] - 1) * s2[1] + 1};
    for (std::size_t a = 0; a < spatial; ++a) {
        const std::int64_t reach = (kernel[a] - 1) * dilations[a];
        before[a] = reach - pads[a];
        after[a] = reach - pads[a + spatial] + extra[a];
        if (dims[2 + a] + before[a] + after[a] - reach < 1)
            throw InvalidModelError(fmt::format("{}: pads {} leave no output along spatial axis {}", where, pads, a));
    }
    Builder make(g, nodes, node.name().empty() ? node.output(0) : node.name(), names);
    make.record_unless_stated(model, x, xd);
    std::string data = spatial == 1 ? make.reshape(x, {n, c, in2[0], in2[1]}, "data_2d") : x;
    if (!spread && (std::any_of(before.begin(), before.end(), [](std::int64_t v) { return v < 0; }) ||
                    std::any_of(after.begin(), after.end(), [](std::int64_t v) { return v < 0; }))) {
        // Pads larger than the filter's reach cut the input instead (a dilated input is cut by
        // negative pads: its kernel starts the window inside it).
        Ints starts(2), ends(2), cropped = dims;
        for (std::size_t a = 0; a < 2; ++a) {
            starts[a] = std::max<std::int64_t>(0, -before[a]);
            ends[a] = dims[2 + a] - std::max<std::int64_t>(0, -after[a]);
            cropped[2 + a] = ends[a] - starts[a];
            before[a] = std::max<std::int64_t>(0, before[a]);
            after[a] = std::max<std::int64_t>(0, after[a]);
        }
        const std::string cut = make.tensor("cropped", cropped);
        make.node("Slice", {data, make.ints("crop_starts", starts), make.ints("crop_ends", ends),
                            make.ints("crop_axes", {2, 3})},
                  cut);
        data = cut;
        dims = cropped;
    }
    // The weights (C, O / group, taps) as the convolution's (O, C / group, taps), flattened in
    // that order: in and out channels swapped (a Transpose moves one axis behind a batch of one),
    // the taps reversed, then each group's output channels taken ahead of the others'.
    const std::int64_t taps = product(kernel), og = o / group, cg = c / group;
    const std::string by_tap = make.reshape(w, {1, c, og, taps}, "weights_by_tap");
    std::string swapped = make.tensor("weights_swapped", {1, og, c, taps});
    Builder::ints_attr(make.node("Transpose", {by_tap}, swapped), "perm", {0, 2, 1, 3});
    if (taps > 1) {
        const std::string reversed = make.tensor("weights_reversed", {1, og, c, taps});
        make.node("Slice", {swapped, make.ints("reverse_starts", {-1}),
                            make.ints("reverse_ends", {std::numeric_limits<std::int64_t>::min()}),
                            make.ints("reverse_axes", {3}), make.ints("reverse_steps", {-1})},
                  reversed);
        swapped = reversed;
    }
    if (group > 1) {
        const std::string by_group = make.reshape(swapped, {1, og, group, cg * taps}, "weights_by_group");
        swapped = make.tensor("weights_grouped", {1, group, og, cg * taps});
        Builder::ints_attr(make.node("Transpose", {by_group}, swapped), "perm", {0, 2, 1, 3});
    }
    const std::string weights = make.reshape(swapped, {1, o * cg * taps}, "conv_weights");
    std::vector<std::string> conv_inputs = {data, weights};
    if (!b.empty()) conv_inputs.push_back(make.reshape(b, {1, o}, "bias"));
    Ints y = {n, o};
    for (std::size_t a = 0; a < 2; ++a) y.push_back(dims[2 + a] + before[a] + after[a] - (k2[a] - 1) * d2[a]);
    const std::string made = spatial == 1 ? make.tensor("output_2d", y) : node.output(0);
    // Shape inference does not read the rewrite domain's Conv: its output is recorded.
    if (spread && spatial != 1) make.record_unless_stated(model, made, y);
    onnx::NodeProto* conv = make.node("Conv", conv_inputs, made);
    if (!node.name().empty()) conv->set_name(node.name());
    if (spread) {
        conv->set_domain(kOnnxRewriteDomain);
        Builder::ints_attr(conv, "input_dilations", s2);
    }
    Builder::ints_attr(conv, "kernel_shape", k2);
    Builder::ints_attr(conv, "dilations", d2);
    Builder::ints_attr(conv, "pads", {before[0], before[1], after[0], after[1]});
    if (group > 1) {
        onnx::AttributeProto* a = conv->add_attribute();
        a->set_name("group");
        a->set_type(onnx::AttributeProto::INT);
        a->set_i(group);
    }
    if (spatial == 1) make.node("Reshape", {made, make.ints("out_shape", {n, o, y[2]})}, node.output(0));
}

}  // namespace

namespace {

void spell_out_run_time_transposed_convolutions(OnnxModel& model) {
    const std::set<std::string> dynamic = onnx_run_time_tensors(model.proto().graph());
    OnnxTensorTypes types(model);
    OnnxSpellOut out(model);
    for (int i = 0; i < out.old.size(); ++i) {
        const onnx::NodeProto& node = out.old.Get(i);
        if (node.op_type() == "ConvTranspose" && OnnxModel::domain_of(node).empty() && node.input_size() >= 2 &&
            dynamic.contains(node.input(1))) {
            spell_out_transposed(model, types, node, i, out.graph, out.nodes, out.names);
            out.changed = true;
        } else {
            out.keep(node);
        }
    }
    if (!out.changed) return;
    // Shape inference skips the rewrite domain's nodes only when the model imports it (or uses none).
    bool imported = true;
    for (const auto& n : out.nodes) imported = imported && n.domain() != kOnnxRewriteDomain;
    for (const auto& op : model.proto().opset_import()) imported = imported || op.domain() == kOnnxRewriteDomain;
    if (!imported) {
        onnx::OperatorSetIdProto* op = model.proto().add_opset_import();
        op->set_domain(kOnnxRewriteDomain);
        op->set_version(1);
    }
    out.finish();
}

void spell_out_run_time_weight_convolutions(OnnxModel& model) {
    const std::set<std::string> dynamic = onnx_run_time_tensors(model.proto().graph());
    OnnxTensorTypes types(model);
    // The node list is read from a copy: the builder adds initialisers and value records to the graph.
    OnnxSpellOut out(model);
    onnx::GraphProto& g = out.graph;
    const google::protobuf::RepeatedPtrField<onnx::NodeProto>& old = out.old;
    onnx::GraphProto old_graph;
    *old_graph.mutable_node() = old;
    *old_graph.mutable_input() = g.input();
    for (int i = 0; i < old.size(); ++i) {
        const onnx::NodeProto& node = old.Get(i);
        const bool conv = node.op_type() == "Conv" && OnnxModel::domain_of(node).empty() && node.input_size() >= 2;
        const bool w_dynamic = conv && dynamic.contains(node.input(1));
        const bool b_dynamic = conv && node.input_size() > 2 && dynamic.contains(node.input(2));
        if (!w_dynamic && !b_dynamic) {
            out.keep(node);
            continue;
        }
        const std::string moving =
            w_dynamic && b_dynamic ? fmt::format("weights '{}' and bias '{}' are", node.input(1), node.input(2))
            : w_dynamic            ? fmt::format("weights '{}' are", node.input(1))
                                   : fmt::format("bias '{}' is", node.input(2));
        bool given = false;
        for (const auto& in : g.input()) given = given || (w_dynamic && in.name() == node.input(1));
        const WeightsOrder order =
            w_dynamic && !given ? weights_order(old_graph, types, dynamic, node.input(1)) : WeightsOrder::kUnknown;
        spell_out(model, types, node, i, g, out.nodes, out.names, moving, w_dynamic, given, order);
        out.changed = true;
    }
    out.finish();
}

}  // namespace

void spell_out_input_weight_convolutions(OnnxModel& model) {
    spell_out_run_time_weight_convolutions(model);
    // A transposed convolution with run-time weights becomes a Conv the reading kernel runs as it
    // stands: after the rewrite above, which would spell it out.
    spell_out_run_time_transposed_convolutions(model);
}

}  // namespace corvane
