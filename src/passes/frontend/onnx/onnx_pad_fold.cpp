#include "passes/frontend/onnx/onnx_pad_fold.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "formats/onnx/onnx_model.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

const onnx::AttributeProto* attribute(const onnx::NodeProto& node, const char* name) {
    for (const auto& a : node.attribute())
        if (a.name() == name) return &a;
    return nullptr;
}

// The Pad's sizes (begins then ends, one per axis) when they and its value are constants and the
// value is zero; nullopt for any other form.
std::optional<std::vector<std::int64_t>> zero_pads(const OnnxModel& model, const onnx::NodeProto& pad,
                                                   const std::map<std::string, const onnx::TensorProto*>& constants) {
    if (const auto* mode = attribute(pad, "mode"); mode && mode->s() != "constant") return std::nullopt;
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
    if (pad.input_size() > 2 && !pad.input(2).empty()) {
        const auto v = value_of(2);
        if (!v || v->size() != 1 || v->to_doubles().front() != 0.0) return std::nullopt;
    }
    if (sizes.empty() || sizes.size() % 2 != 0 ||
        std::any_of(sizes.begin(), sizes.end(), [](std::int64_t s) { return s < 0; }))
        return std::nullopt;
    return sizes;
}

// An AveragePool whose own padding is none (so the Pad's sizes can become its pads).
bool pads_nothing(const onnx::NodeProto& pool, std::size_t spatial) {
    if (const auto* a = attribute(pool, "auto_pad"); a && a->s() != "NOTSET") return false;
    if (const auto* a = attribute(pool, "ceil_mode"); a && a->i() != 0) return false;
    if (const auto* a = attribute(pool, "pads"))
        if (std::any_of(a->ints().begin(), a->ints().end(), [](std::int64_t p) { return p != 0; })) return false;
    const auto* k = attribute(pool, "kernel_shape");
    return k != nullptr && static_cast<std::size_t>(k->ints_size()) == spatial;
}

}  // namespace

void fold_pads_into_average_pools(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    bool any = false;
    for (const auto& n : g.node())
        if (n.op_type() == "Pad" && OnnxModel::domain_of(n).empty()) any = true;
    if (!any) return;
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
            if (const auto c = constants.find(n.input(0)); c != constants.end())
                constants.emplace(n.output(0), c->second);
        }
    }
    std::map<std::string, std::vector<std::pair<onnx::NodeProto*, int>>> readers;
    for (auto& n : *g.mutable_node())
        for (int i = 0; i < n.input_size(); ++i) readers[n.input(i)].emplace_back(&n, i);

    std::set<const onnx::NodeProto*> dropped;
    for (const onnx::NodeProto& pad : g.node()) {
        if (pad.op_type() != "Pad" || !OnnxModel::domain_of(pad).empty() || pad.input_size() < 1 ||
            pad.output_size() != 1 || graph_outputs.contains(pad.output(0)))
            continue;
        const auto sizes = zero_pads(model, pad, constants);
        if (!sizes) continue;
        const auto& uses = readers[pad.output(0)];
        if (std::all_of(sizes->begin(), sizes->end(), [](std::int64_t s) { return s == 0; })) {
            for (const auto& [reader, port] : uses) reader->set_input(port, pad.input(0));
            dropped.insert(&pad);
            continue;
        }
        const std::size_t rank = sizes->size() / 2;
        if (rank < 3 || uses.size() != 1 || uses.front().second != 0) continue;
        onnx::NodeProto& pool = *uses.front().first;
        if (pool.op_type() != "AveragePool" || !OnnxModel::domain_of(pool).empty() || !pads_nothing(pool, rank - 2))
            continue;
        // The batch and the channels keep their sizes; the spatial begins then ends become the pool's pads.
        if ((*sizes)[0] != 0 || (*sizes)[1] != 0 || (*sizes)[rank] != 0 || (*sizes)[rank + 1] != 0) continue;
        std::vector<std::int64_t> pads;
        for (std::size_t k = 2; k < rank; ++k) pads.push_back((*sizes)[k]);
        for (std::size_t k = 2; k < rank; ++k) pads.push_back((*sizes)[rank + k]);
        google::protobuf::RepeatedPtrField<onnx::AttributeProto> kept;
        for (const auto& a : pool.attribute())
            if (a.name() != "pads" && a.name() != "count_include_pad") *kept.Add() = a;
        pool.mutable_attribute()->Swap(&kept);
        onnx::AttributeProto* p = pool.add_attribute();
        p->set_name("pads");
        p->set_type(onnx::AttributeProto::INTS);
        for (const std::int64_t v : pads) p->add_ints(v);
        onnx::AttributeProto* c = pool.add_attribute();
        c->set_name("count_include_pad");
        c->set_type(onnx::AttributeProto::INT);
        c->set_i(1);
        pool.set_input(0, pad.input(0));
        dropped.insert(&pad);
    }
    if (dropped.empty()) return;
    google::protobuf::RepeatedPtrField<onnx::NodeProto> kept;
    for (const auto& n : g.node())
        if (!dropped.contains(&n)) *kept.Add() = n;
    g.mutable_node()->Swap(&kept);
    model.rescan_types();
}

}  // namespace corvane
