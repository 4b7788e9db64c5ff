// What the sampling layers share: formats, the model-order C view, the model's sizes and the
// export node at the model's ranks.
#include "irs/objects/layers/sampling/sampling.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

std::optional<ValueMap> SamplingLayer::_get_complexity(const ShapeList&, const ShapeList& out_shapes) {
    if (out_shapes.empty() || !out_shapes[0]) throw IndexError(fmt::format("{}: no output shape", get_name()));
    return _to_complexity(out_shapes[0]->get_sample_size());
}

AIFormatMap SamplingLayer::compute_formats(AIGraph& graph, bool skip_out_formats) {
    AIFormatMap m = AILayer::compute_formats(graph, true);
    if (!skip_out_formats && !m.contains("out_0")) m.insert_or_assign("out_0", AIFormat::get_default_float32());
    return m;
}

void SamplingLayer::check_c_implementation(const OptimizationObjective*, Context*) {
    const ShapeList& ins = get_shapes(Direction::INPUT);
    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    if (outs.empty() || !outs[0]) throw IndexError(fmt::format("{} {}: no output shape", get_type_enum(), get_name()));
    const std::vector<std::size_t> integer = index_ports();
    // Every refusal comes before a C format or shape is written.
    for (std::size_t p = 0; p < ins.size(); ++p) {
        if (!ins[p]) throw IndexError(fmt::format("{} {}: no shape at input {}", get_type_enum(), get_name(), p));
        const AIFormatPtr f = get_format(fmt::format("in_{}", p));
        const bool index = std::find(integer.begin(), integer.end(), p) != integer.end();
        if (index && (!f->is_non_quantized_integer() || (f->get_bit_size() != 32 && f->get_bit_size() != 64)))
            throw NotImplementedError(fmt::format("{} {}: input {} of format {} (32- or 64-bit integers only)",
                                                  get_type_enum(), get_name(), p, f->str()));
        if (!index && !(f->is_float() || f->is_quantized_integer()))
            throw NotImplementedError(fmt::format("{} {}: input {} of format {} (real values only: float or "
                                                  "quantised)",
                                                  get_type_enum(), get_name(), p, f->str()));
    }
    ShapeList c_in;
    for (std::size_t p = 0; p < ins.size(); ++p) {
        const bool index = std::find(integer.begin(), integer.end(), p) != integer.end();
        const std::string key = fmt::format("in_{}", p);
        set_format("c_" + key, index ? get_format(key) : AIFormat::get_default_float32());
        c_in.push_back(std::make_shared<AIShape>(ins[p]->to_c_channel_last()));
    }
    set_format("c_out_0", AIFormat::get_default_float32());
    // The kernels walk the flat tensors in the model's order: the C shapes keep the model's sizes.
    get_shapes(Direction::INPUT, Implementation::C) = c_in;
    get_shapes(Direction::OUTPUT, Implementation::C) = {std::make_shared<AIShape>(outs[0]->to_c_channel_last())};
}

ShapeValues SamplingLayer::model_sizes(std::size_t port, const AIShape& shape) {
    std::vector<std::int64_t> ranks;
    if (is_attribute("ranks"))
        for (const Value& v : get_attribute("ranks").as_list()) ranks.push_back(v.as_int());
    if (ranks.size() <= port) {
        ranks.resize(port + 1, -1);
        ranks[port] = static_cast<std::int64_t>(shape.size());
        set_attribute("ranks", Value(ranks));
    }
    if (ranks[port] < 0) {
        ranks[port] = static_cast<std::int64_t>(shape.size());
        set_attribute("ranks", Value(ranks));
    }
    const ShapeValues& v = shape.get_values();
    const auto rank = static_cast<std::size_t>(ranks[port]);
    if (rank > v.size()) return v;
    return ShapeValues(v.end() - static_cast<std::ptrdiff_t>(rank), v.end());
}

ShapeValues SamplingLayer::model_sizes(std::size_t port) {
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    if (port >= ins.size() || !ins[port])
        throw IndexError(fmt::format("{} {}: no shape at input {}", get_type_enum(), get_name(), port));
    return model_sizes(port, *ins[port]);
}

std::string SamplingLayer::code_strides(Direction direction, std::size_t port, std::size_t rank,
                                        std::size_t width) const {
    const ShapeList& shapes = get_shapes(direction, Implementation::DL);
    if (port >= shapes.size() || !shapes[port] || rank > shapes[port]->size() || rank > width)
        throw IndexError(fmt::format("{} {}: no shape of {} axes at port {}", get_type_enum(), get_name(), rank, port));
    const AIShape& model = *shapes[port];
    const AIShape code = model.to_c_channel_last();
    std::map<AIShapeMap, std::int64_t> stride;
    std::int64_t s = 1;
    for (std::size_t i = code.size(); i-- > 0;) {
        stride[code.get_shape_map()[i]] = s;
        s *= code.get_values()[i];
    }
    std::vector<std::int64_t> out(width, 0);
    // An axis the code view dropped (a batch of one) is always at 0: its stride does not matter.
    for (std::size_t k = 0; k < rank; ++k) {
        const AIShapeMap label = model.get_shape_map()[model.size() - rank + k];
        out[k] = stride.contains(label) ? stride.at(label) : 0;
    }
    return fmt::format("{{{}}}", fmt::join(out, ", "));
}

AIShapePtr SamplingLayer::output_shape(const AIShape& data, const ShapeValues& dims) {
    const ShapeValues lead = [&] {
        const ShapeValues& v = data.get_values();
        const ShapeValues model = model_sizes(0, data);
        return ShapeValues(v.begin(), v.end() - static_cast<std::ptrdiff_t>(model.size()));
    }();
    ShapeValues sizes = lead;
    sizes.insert(sizes.end(), dims.begin(), dims.end());
    AIGraph* graph = _graph();
    const bool channel_last = !(graph && graph->get_channel_first());
    return std::make_shared<AIShape>(sizes,
                                     AIShape::build_shape_map(data.has_axis(AIShapeMap::BATCH), channel_last, sizes.size()));
}

std::int64_t SamplingLayer::compute_onnx_exporter_shape(AIGraph* graph, AILayerFactory* factory,
                                                        OnnxChannelPositions& is_onnx_ch_last_layers,
                                                        std::int64_t layer_idx) {
    onnx_model_in_.clear();
    onnx_model_out_.clear();
    for (const AIShapePtr& s : get_shapes(Direction::INPUT)) onnx_model_in_.push_back(s ? std::make_shared<AIShape>(*s) : nullptr);
    for (const AIShapePtr& s : get_shapes(Direction::OUTPUT)) onnx_model_out_.push_back(s ? std::make_shared<AIShape>(*s) : nullptr);
    const std::int64_t next = AILayer::compute_onnx_exporter_shape(graph, factory, is_onnx_ch_last_layers, layer_idx);
    const ShapeList& ins = get_shapes(Direction::INPUT);
    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    onnx_in_perm_.assign(onnx_model_in_.size(), {});
    for (std::size_t p = 0; p < onnx_model_in_.size() && p < ins.size(); ++p)
        if (onnx_model_in_[p] && ins[p]) onnx_in_perm_[p] = exported_axis_order(*onnx_model_in_[p], *ins[p]);
    onnx_out_perm_.clear();
    if (!onnx_model_out_.empty() && onnx_model_out_[0] && !outs.empty() && outs[0])
        onnx_out_perm_ = exported_axis_order(*onnx_model_out_[0], *outs[0]);
    return next;
}

std::size_t SamplingLayer::model_rank_node(OnnxTensorNode& out, std::vector<std::string>& tensors, std::int64_t index,
                                           const std::string& op) {
    const ShapeList exported_in = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList exported_out = get_shapes(Direction::OUTPUT, Implementation::DL);
    // The node is written for the model's shapes (kept by the layout pass); the exported ones
    // come back after.
    const ShapeList ins = onnx_model_in_.size() == exported_in.size() ? onnx_model_in_ : exported_in;
    const ShapeList outs = onnx_model_out_.size() == exported_out.size() ? onnx_model_out_ : exported_out;
    if (tensors.size() < ins.size() || outs.empty() || !outs[0] || exported_out.empty() || !exported_out[0])
        throw AssertionError(fmt::format("ONNX export of {} {}: {} input tensors for {} inputs", op, get_name(),
                                         tensors.size(), ins.size()));
    const std::string base = fmt::format("{}_{}", op, index);
    std::vector<std::string> inputs = tensors;
    const std::vector<std::size_t> integer = index_ports();
    for (std::size_t p = 0; p < ins.size(); ++p) {
        if (!ins[p]) throw IndexError(fmt::format("{} {}: no shape at input {}", op, get_name(), p));
        if (p < onnx_in_perm_.size() && !onnx_in_perm_[p].empty()) {
            const std::vector<std::int64_t>& perm = onnx_in_perm_[p];
            std::vector<std::int64_t> to_model(perm.size());
            for (std::size_t j = 0; j < perm.size(); ++j) to_model[static_cast<std::size_t>(perm[j])] = static_cast<std::int64_t>(j);
            const std::string name = fmt::format("{}_in_{}_model_order", base, p);
            out.nodes.push_back(onnx_node("Transpose", {inputs[p]}, {name}, name));
            add_onnx_attribute(out.nodes.back(), "perm", to_model);
            inputs[p] = name;
        }
        const ShapeValues dims = model_sizes(p, *ins[p]);
        if (dims.size() != ins[p]->size()) {
            const std::string name = fmt::format("{}_in_{}_at_rank", base, p);
            add_onnx_reshape_to(out, inputs[p], name, dims);
            inputs[p] = name;
        }
        const bool index_port = std::find(integer.begin(), integer.end(), p) != integer.end();
        if (index_port && onnx_export_type(*this, fmt::format("in_{}", p)) != onnx::TensorProto::INT64) {
            const std::string name = fmt::format("{}_in_{}_int64", base, p);
            out.nodes.push_back(onnx_node("Cast", {inputs[p]}, {name}, name));
            add_onnx_attribute(out.nodes.back(), "to", static_cast<std::int64_t>(onnx::TensorProto::INT64));
            inputs[p] = name;
        }
    }
    const ShapeValues& held = outs[0]->get_values();
    const ShapeValues dims = model_sizes(0, *ins[0]);
    const bool reshaped = dims.size() != ins[0]->size();
    const bool moved = !onnx_out_perm_.empty();
    const std::string held_name = moved ? base + "_model_order" : base + "_out_0";
    const std::string result = reshaped ? base + "_at_rank" : held_name;
    out.nodes.push_back(onnx_node(op, inputs, {result}, base));
    const std::size_t node = out.nodes.size() - 1;
    if (reshaped) {
        add_onnx_reshape(out, base, result, held_name, {held.begin(), held.end()});
    }
    if (moved) {
        out.nodes.push_back(onnx_node("Transpose", {held_name}, {base + "_out_0"}, base + "_exported_order"));
        add_onnx_attribute(out.nodes.back(), "perm", onnx_out_perm_);
    }
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx::TensorProto::FLOAT, exported_out[0]->get_values()));
    tensors = inputs;
    return node;
}

}  // namespace corvane
