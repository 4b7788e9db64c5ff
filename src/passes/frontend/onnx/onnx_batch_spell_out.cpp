#include "passes/frontend/onnx/onnx_batch_spell_out.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "formats/onnx/onnx_model.hpp"
#include "passes/frontend/onnx/onnx_conv_spell_out.hpp"
#include "passes/frontend/onnx/onnx_spell_out.hpp"

namespace corvane {

namespace {

using Dims = std::vector<std::int64_t>;

std::int64_t batch_elements(const Dims& d) {
    std::int64_t n = 1;
    for (std::int64_t v : d) n *= v;
    return n;
}

std::int64_t batch_node_int(const onnx::NodeProto& node, const char* name, std::int64_t fallback) {
    for (const auto& a : node.attribute())
        if (a.name() == name) return a.i();
    return fallback;
}

}  // namespace

void spell_out_batch_spanning_nodes(OnnxModel& model) {
    OnnxSpellOut out(model);
    // The model's own record, else ONNX shape inference on a copy (what it cannot follow stays
    // unknown and the node as it is).
    OnnxTensorTypes types(model);
    auto dims_of = [&](const std::string& tensor) { return types.dims(tensor); };
    std::map<std::string, const onnx::TensorProto*> constants;
    for (const auto& t : out.graph.initializer()) constants.emplace(t.name(), &t);
    auto shape_constant = [&](const Dims& dims, const std::string& base) {
        onnx::TensorProto t;
        t.set_name(out.fresh(base));
        t.set_data_type(onnx::TensorProto::INT64);
        t.add_dims(static_cast<std::int64_t>(dims.size()));
        for (std::int64_t v : dims) t.add_int64_data(v);
        out.added.push_back(t);
        return t.name();
    };
    auto reshape = [&](const std::string& in, const Dims& to, const std::string& result, const std::string& base) {
        out.add_node("Reshape", {in, shape_constant(to, base + "_shape")}, base, result);
    };
    // A QDQ graph quantises a tensor by the nodes around it: a Reshape put between a
    // DequantizeLinear and its reader, or between a node and its QuantizeLinear, hides that
    // quantisation from the node, which then takes another's (a Concat its first input's, clipping
    // the others). The same quantize / dequantize round trip behind the Reshape keeps it exact.
    std::map<std::string, const onnx::NodeProto*> producer;
    std::map<std::string, std::vector<const onnx::NodeProto*>> readers;
    for (const onnx::NodeProto& n : out.old) {
        for (const auto& o : n.output()) producer[o] = &n;
        for (const auto& i : n.input()) readers[i].push_back(&n);
    }
    std::set<std::string> graph_outputs;
    for (const auto& o : out.graph.output()) graph_outputs.insert(o.name());
    auto per_tensor = [&](const onnx::NodeProto& q) {
        // A scale and zero point of one value each, both given (the zero point fixes the codes' type).
        if (q.input_size() < 3 || q.input(2).empty()) return false;
        for (int k : {1, 2}) {
            const std::optional<Dims> d = dims_of(q.input(k));
            if (!d || batch_elements(*d) != 1) return false;
        }
        return true;
    };
    // The quantisation (scale, zero point) `tensor` is dequantised from, when one DequantizeLinear
    // of one scale gives it.
    auto dequantised_by = [&](const std::string& tensor) -> const onnx::NodeProto* {
        const auto it = producer.find(tensor);
        if (it == producer.end() || it->second->op_type() != "DequantizeLinear" ||
            !OnnxModel::domain_of(*it->second).empty() || !per_tensor(*it->second))
            return nullptr;
        return it->second;
    };
    // The quantisation every reader of `tensor` applies, when all are QuantizeLinear of one scale
    // and zero point and the tensor is not a graph output.
    auto quantised_by = [&](const std::string& tensor) -> const onnx::NodeProto* {
        const auto it = readers.find(tensor);
        if (it == readers.end() || graph_outputs.contains(tensor)) return nullptr;
        const onnx::NodeProto* first = it->second.front();
        for (const onnx::NodeProto* r : it->second)
            if (r->op_type() != "QuantizeLinear" || !OnnxModel::domain_of(*r).empty() || !per_tensor(*r) ||
                r->input(0) != tensor || r->input(1) != first->input(1) || r->input(2) != first->input(2))
                return nullptr;
        return first;
    };
    auto round_trip = [&](const std::string& in, const onnx::NodeProto& q, const std::string& base) {
        const std::string codes = out.fresh(base + "_codes");
        out.add_node("QuantizeLinear", {in, q.input(1), q.input(2)}, base + "_quantize", codes);
        const std::string values = out.fresh(base + "_values");
        out.add_node("DequantizeLinear", {codes, q.input(1), q.input(2)}, base + "_dequantize", values);
        return values;
    };
    for (const onnx::NodeProto& node : out.old) {
        const std::string& type = node.op_type();
        const bool plain = OnnxModel::domain_of(node).empty() && node.input_size() >= 1 && node.output_size() >= 1 &&
                           !node.output(0).empty();
        const std::string base = node.name().empty() ? (plain ? node.output(0) : std::string()) : node.name();
        const std::optional<Dims> x = plain ? dims_of(node.input(0)) : std::nullopt;

        if (x && type == "LayerNormalization" && x->size() >= 2 && (*x)[0] > 1 &&
            (batch_node_int(node, "axis", -1) == 0 ||
             batch_node_int(node, "axis", -1) == -static_cast<std::int64_t>(x->size()))) {
            // The normalised shape is the whole input: one row of it all, its Scale and B flattened.
            const std::int64_t n = batch_elements(*x);
            std::vector<std::string> flat_params;
            bool constant = true;
            for (int k : {1, 2}) {
                if (node.input_size() <= k || node.input(k).empty()) continue;
                const auto it = constants.find(node.input(k));
                if (it == constants.end()) {
                    constant = false;
                    break;
                }
                const NdArray v = model.tensor_values(*it->second, node.name());
                if (v.ndim() > static_cast<std::int64_t>(x->size())) {
                    constant = false;  // the layer names the misfit
                    break;
                }
                bool fits = true;
                for (std::int64_t d = 0; d < v.ndim(); ++d) {
                    const std::int64_t vd = v.shape()[static_cast<std::size_t>(v.ndim() - 1 - d)];
                    if (vd != 1 && vd != (*x)[x->size() - 1 - static_cast<std::size_t>(d)]) fits = false;
                }
                if (!fits) {
                    constant = false;
                    break;
                }
                const NdArray full = v.astype(DType::Float32).broadcast_to(NdShape(x->begin(), x->end()));
                onnx::TensorProto t;
                t.set_name(out.fresh(base + (k == 1 ? "_flat_scale" : "_flat_b")));
                t.set_data_type(onnx::TensorProto::FLOAT);
                t.add_dims(n);
                for (double e : full.to_doubles()) t.add_float_data(static_cast<float>(e));
                out.added.push_back(t);
                flat_params.push_back(t.name());
            }
            if (constant && flat_params.size() >= 1) {
                const std::string row = out.fresh(node.output(0) + "_row");
                reshape(node.input(0), {1, n}, row, base + "_to_row");
                onnx::NodeProto* ln = out.nodes.Add();
                *ln = node;
                ln->clear_input();
                ln->add_input(row);
                for (const std::string& p : flat_params) ln->add_input(p);
                for (auto& a : *ln->mutable_attribute())
                    if (a.name() == "axis") a.set_i(1);
                // Each output of the row form, with the model's shape and name it is reshaped to.
                struct Back {
                    std::string row;
                    Dims dims;
                    std::string name;
                };
                std::vector<Back> back;
                for (int k = 0; k < node.output_size(); ++k) {
                    if (node.output(k).empty()) continue;
                    const std::string row_out = out.fresh(node.output(k) + "_row");
                    ln->set_output(k, row_out);
                    back.push_back({row_out, k == 0 ? *x : Dims(x->size(), 1), node.output(k)});
                }
                for (const Back& b : back) reshape(b.row, b.dims, b.name, base + "_from_row");
                out.changed = true;
                continue;
            }
        }

        if (x && type == "Concat" && x->size() == 3 && batch_node_int(node, "axis", 0) % 3 == 0 && node.input_size() >= 2) {
            // First axes of different sizes, a one among them: the batch of one stays a batch, the
            // others become a data axis of each sample; with a second axis of one each is a four-
            // axis tensor whose first axis is the batch, which the concatenation of mixed batches takes.
            std::vector<Dims> ins;
            for (const auto& i : node.input())
                if (const auto d = dims_of(i); d && d->size() == 3) ins.push_back(*d);
            bool mixed = ins.size() == static_cast<std::size_t>(node.input_size());
            bool one = false, above = false;
            for (const Dims& d : ins) {
                one = one || d[0] == 1;
                above = above || d[0] > 1;
            }
            if (mixed && one && above) {
                onnx::NodeProto cat = node;
                std::int64_t total = 0;
                for (int k = 0; k < node.input_size(); ++k) {
                    const Dims& d = ins[static_cast<std::size_t>(k)];
                    const std::string four = out.fresh(node.input(k) + "_four_axes");
                    reshape(node.input(k), {d[0], 1, d[1], d[2]}, four, base + "_input_four_axes");
                    const onnx::NodeProto* dq = dequantised_by(node.input(k));
                    cat.set_input(k, dq ? round_trip(four, *dq, base + "_input_four_axes") : four);
                    total += d[0];
                }
                for (auto& a : *cat.mutable_attribute())
                    if (a.name() == "axis") a.set_i(0);
                const std::string joined = out.fresh(node.output(0) + "_four_axes");
                cat.set_output(0, joined);
                *out.nodes.Add() = cat;
                const onnx::NodeProto* q = quantised_by(node.output(0));
                reshape(q ? round_trip(joined, *q, base + "_three_axes") : joined, {total, ins[0][1], ins[0][2]},
                        node.output(0), base + "_three_axes");
                out.changed = true;
                continue;
            }
        }

        if (x && type == "Gather" && node.input_size() == 2 && batch_node_int(node, "axis", 0) == 0 && x->size() >= 2) {
            const auto it = constants.find(node.input(1));
            const std::optional<Dims> idx = dims_of(node.input(1));
            if (it != constants.end() && idx && idx->size() >= 2) {
                const NdArray indices = model.tensor_values(*it->second, node.name());
                onnx::TensorProto t;
                t.set_name(out.fresh(node.input(1) + "_flat"));
                t.set_data_type(onnx::TensorProto::INT64);
                t.add_dims(batch_elements(*idx));
                for (std::int64_t v : indices.to_int64s()) t.add_int64_data(v);
                out.added.push_back(t);
                onnx::NodeProto gather = node;
                gather.set_input(1, t.name());
                const std::string picked = out.fresh(node.output(0) + "_picked");
                gather.set_output(0, picked);
                *out.nodes.Add() = gather;
                Dims y = *idx;
                y.insert(y.end(), x->begin() + 1, x->end());
                reshape(picked, y, node.output(0), base + "_by_index_matrix");
                out.changed = true;
                continue;
            }
        }
        if (x && type == "Transpose" && node.input_size() == 1 && x->size() >= 2 && (*x)[0] > 1) {
            Dims perm;
            for (const auto& a : node.attribute())
                if (a.name() == "perm") perm.assign(a.ints().begin(), a.ints().end());
            std::vector<std::size_t> kept;  // the axes of more than one element, in the input's order
            for (std::size_t i = 0; i < x->size(); ++i)
                if ((*x)[i] != 1) kept.push_back(i);
            bool valid = perm.size() == x->size() && perm[0] != 0;
            for (std::int64_t p : perm) valid = valid && p >= 0 && static_cast<std::size_t>(p) < x->size();
            if (valid && kept.size() < x->size()) {
                // The input's first axis (a batch above one, or a step axis in front of a batch of
                // one) moves and an axis of one is there: the same bytes are those axes of more
                // than one behind a leading one, permuted with the leading one kept first.
                Dims front(x->size(), 1), moved(x->size(), 1), order{0};
                for (std::size_t j = 0; j < kept.size(); ++j) front[j + 1] = (*x)[kept[j]];
                for (std::int64_t p : perm) {
                    const auto at = std::find(kept.begin(), kept.end(), static_cast<std::size_t>(p));
                    if (at != kept.end()) order.push_back(1 + (at - kept.begin()));
                }
                for (std::size_t j = kept.size() + 1; j < x->size(); ++j) order.push_back(static_cast<std::int64_t>(j));
                for (std::size_t j = 1; j < order.size(); ++j) moved[j] = front[static_cast<std::size_t>(order[j])];
                Dims y;
                for (std::int64_t p : perm) y.push_back((*x)[static_cast<std::size_t>(p)]);
                const std::string leading = out.fresh(node.input(0) + "_leading_one");
                reshape(node.input(0), front, leading, base + "_leading_one");
                onnx::NodeProto t = node;
                t.set_input(0, leading);
                for (auto& a : *t.mutable_attribute())
                    if (a.name() == "perm") {
                        a.clear_ints();
                        for (std::int64_t p : order) a.add_ints(p);
                    }
                const std::string permuted = out.fresh(node.output(0) + "_leading_one");
                t.set_output(0, permuted);
                *out.nodes.Add() = t;
                reshape(permuted, y, node.output(0), base + "_to_output");
                out.changed = true;
                continue;
            }
        }
        if (x && type == "MatMul" && node.input_size() == 2 && x->size() == 3 && (*x)[0] > 1 && (*x)[1] == 1 &&
            constants.contains(node.input(1))) {
            // A sequence-first [T, 1, K] by a constant [K, M] (a linear layer after a permute): the
            // same rows as [T, K], the batch of one put back after the product.
            const std::optional<Dims> w = dims_of(node.input(1));
            if (w && w->size() == 2 && (*w)[0] == (*x)[2]) {
                const std::string rows = out.fresh(node.input(0) + "_rows");
                reshape(node.input(0), {(*x)[0], (*x)[2]}, rows, base + "_rows");
                onnx::NodeProto mm = node;
                mm.set_input(0, rows);
                const std::string product_rows = out.fresh(node.output(0) + "_rows");
                mm.set_output(0, product_rows);
                *out.nodes.Add() = mm;
                reshape(product_rows, {(*x)[0], 1, (*w)[1]}, node.output(0), base + "_sequence_first");
                out.changed = true;
                continue;
            }
        }
        out.keep(node);
    }
    out.finish();
}

}  // namespace corvane
