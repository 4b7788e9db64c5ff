#include "passes/frontend/onnx/onnx_pool_spell_out.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "formats/onnx/onnx_model.hpp"
#include "passes/frontend/onnx/onnx_spell_out.hpp"

namespace corvane {

namespace {

using Ints = std::vector<std::int64_t>;

// The node's attribute `name` as integers; `fallback` when it is absent.
Ints ints_of(const onnx::NodeProto& node, const char* name, Ints fallback) {
    for (const auto& a : node.attribute())
        if (a.name() == name) return Ints(a.ints().begin(), a.ints().end());
    return fallback;
}

onnx::TensorProto shape_tensor(const std::string& name, const Ints& dims) {
    onnx::TensorProto t;
    t.set_name(name);
    t.set_data_type(onnx::TensorProto::INT64);
    t.add_dims(static_cast<std::int64_t>(dims.size()));
    for (std::int64_t d : dims) t.add_int64_data(d);
    return t;
}

void set_ints(onnx::NodeProto& node, const char* name, const Ints& values) {
    for (auto& a : *node.mutable_attribute())
        if (a.name() == name) {
            a.clear_ints();
            for (std::int64_t v : values) a.add_ints(v);
            return;
        }
    onnx::AttributeProto* a = node.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    for (std::int64_t v : values) a->add_ints(v);
}

}  // namespace

void spell_out_depth_only_pools(OnnxModel& model) {
    bool any = false;
    for (const auto& n : model.graph().node())
        any = any || (OnnxModel::domain_of(n).empty() && (n.op_type() == "AveragePool" || n.op_type() == "MaxPool"));
    if (!any) return;
    std::set<std::string> read;
    for (const auto& n : model.graph().node())
        for (const auto& i : n.input()) read.insert(i);
    for (const auto& o : model.graph().output()) read.insert(o.name());
    OnnxSpellOut out(model);
    OnnxTensorTypes types(model);
    for (const onnx::NodeProto& node : out.old) {
        const bool pool = OnnxModel::domain_of(node).empty() && (node.op_type() == "AveragePool" || node.op_type() == "MaxPool");
        const bool indices = node.output_size() > 1 && !node.output(1).empty() && read.contains(node.output(1));
        std::optional<Ints> in, result;
        if (pool && !indices && node.input_size() == 1 && !node.output(0).empty()) {
            in = types.dims(node.input(0));
            result = types.dims(node.output(0));
        }
        const Ints kernel = ints_of(node, "kernel_shape", {});
        const Ints strides = ints_of(node, "strides", Ints(3, 1));
        const Ints pads = ints_of(node, "pads", Ints(6, 0));
        const Ints dilations = ints_of(node, "dilations", Ints(3, 1));
        bool auto_pad = false;
        for (const auto& a : node.attribute())
            auto_pad = auto_pad || (a.name() == "auto_pad" && a.s() != "NOTSET");
        const bool depth_only = in && result && in->size() == 5 && result->size() == 5 && kernel.size() == 3 &&
                                strides.size() == 3 && pads.size() == 6 && dilations.size() == 3 && !auto_pad &&
                                kernel[1] == 1 && kernel[2] == 1 && strides[1] == 1 && strides[2] == 1 &&
                                pads[1] == 0 && pads[2] == 0 && pads[4] == 0 && pads[5] == 0 && dilations[1] == 1 &&
                                dilations[2] == 1;
        if (!depth_only) {
            out.keep(node);
            continue;
        }
        const std::string base = node.name().empty() ? node.output(0) : node.name();
        const Ints flat = {(*in)[0], (*in)[1], (*in)[2], (*in)[3] * (*in)[4]};
        onnx::TensorProto to_flat = shape_tensor(out.fresh(base + "_flat_shape"), flat);
        onnx::TensorProto to_out = shape_tensor(out.fresh(base + "_out_shape"), *result);
        const std::string flat_in = out.add_node("Reshape", {node.input(0), to_flat.name()}, base + "_flat")->output(0);
        onnx::NodeProto* two = out.add_node(node.op_type(), {flat_in}, base + "_depth");
        for (const auto& a : node.attribute()) *two->add_attribute() = a;
        set_ints(*two, "kernel_shape", {kernel[0], 1});
        set_ints(*two, "strides", {strides[0], 1});
        set_ints(*two, "pads", {pads[0], 0, pads[3], 0});
        // AveragePool takes dilations from operator set 19 only: they are set where the node had them.
        for (const auto& a : node.attribute())
            if (a.name() == "dilations") set_ints(*two, "dilations", {dilations[0], 1});
        out.add_node("Reshape", {two->output(0), to_out.name()}, base, node.output(0));
        out.added.push_back(std::move(to_flat));
        out.added.push_back(std::move(to_out));
        out.changed = true;
    }
    out.finish();
}

}  // namespace corvane
