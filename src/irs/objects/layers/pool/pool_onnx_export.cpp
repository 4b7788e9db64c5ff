// The pooling layer in an ONNX export: one float node, MaxPool or AveragePool, or the global
// form when the window covers the whole input. Quantised pools are written in float too. A 2-D
// pool over a model batch above one, which the network holds as a data axis behind a batch of
// one, runs with those samples put back on the batch axis around the node.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layer/onnx_samples_export.hpp"
#include "irs/objects/layers/pool/pool.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

std::string function_of(const AILayer& layer) {
    const Value v = layer.get_attribute("pool_function", Value(std::string()));
    return v.is_string() ? v.as_string() : std::string();
}

std::vector<std::int64_t> first_values(const AILayer& layer, const Value& v, const char* what, std::size_t n) {
    if (!v.is_list()) throw AssertionError(fmt::format("Unexpected attribute: {} -- type: {}", v.repr(), what));
    std::vector<std::int64_t> out;
    for (const Value& x : v.as_list()) out.push_back(x.as_int());
    if (out.size() == 1 && n == 2) out.push_back(1);
    if (out.size() < n)
        throw IndexError(fmt::format("ONNX export of {}: {} has {} values for {} spatial axes", layer.get_name(), what,
                                     out.size(), n));
    out.resize(n);
    return out;
}

}  // namespace

std::tuple<bool, bool, std::string> Pool::has_onnx_corresponding_layer() const {
    const std::string f = function_of(*this);
    if (f == "max") return {true, false, "MaxPool"};
    if (f == "avg") return {true, false, "AveragePool"};
    return {false, false, ""};
}

OnnxTensorNode Pool::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                          const std::vector<AILayerPtr>&, bool, bool) {
    const std::string f = function_of(*this);
    if (f != "max" && f != "avg")
        throw NotImplementedError(fmt::format("ONNX export of Pool {} ({}): not implemented onnx layer: {}", get_name(),
                                              f.empty() ? "no function" : f, get_name()));
    if (tensors.size() != 1)
        throw AssertionError(fmt::format("ONNX export of {}: one input expected, not {}", get_name(), tensors.size()));
    const std::string base = fmt::format("{}_{}", std::get<2>(has_onnx_corresponding_layer()), index);
    const ShapeList& ins = get_shapes(Direction::INPUT);
    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    if (ins.empty() || !ins.front() || outs.empty() || !outs.front())
        throw IndexError(fmt::format("{} has no input or output shape", get_name()));
    const AIShape& in = *ins.front();
    const AIShape& result = *outs.front();
    // A window of two axes over a shape of three spatial axes reads the third as the samples of a
    // model batch above one; counted as spatial, the window attributes would not fit.
    const Value size = get_attribute("pool_size", Value());
    std::optional<SamplesBehindBatch> samples;
    if (size.is_list() && size.as_list().size() <= 2) samples = samples_around_node(in, result);
    // Samples beside a height alone ((1, C, N, H): a 1-D pool over each sample's sequence, as a
    // Keras fixed batch above one gives it) go on the node's batch too, (N, C, H): left in place,
    // the window's height would fall on the samples. Any other such layout stops below.
    bool rows = false;
    if (!samples && size.is_list() && size.as_list().size() <= 2) {
        samples = samples_around_1d_node(in, result);
        rows = samples.has_value();
    }
    if (!samples && in.size() == 4 && in.get_value(AIShapeMap::BATCH, 0) == 1 && in.has_axis(AIShapeMap::CH) &&
        in.has_axis(AIShapeMap::H) && !in.has_axis(AIShapeMap::W))
        for (const AIShapeMap a : in.get_shape_map())
            if (n_label(a) && in.get_value(a) > 1)
                throw NotImplementedError(fmt::format(
                    "NOT IMPLEMENTED: ONNX export of Pool {}: its input {} holds the {} samples of a model batch above "
                    "one beside one spatial axis",
                    get_name(), in.str(), in.get_value(a)));
    ShapeMap space = result.get_space_dimensions();
    ShapeValues in_space = in.get_space_values();
    if (samples) {
        std::erase(space, result.get_shape_map()[static_cast<std::size_t>(samples->out[1])]);
        in_space = {in.get_value(AIShapeMap::H, 1)};
        if (!rows) in_space.push_back(in.get_value(AIShapeMap::W, 1));
    }
    const std::vector<std::int64_t> pads = compute_onnx_pad(get_attribute("pool_pad"), space);
    const std::vector<std::int64_t> kernel = first_values(*this, size, "pool_size", space.size());
    const bool no_pad = std::all_of(pads.begin(), pads.end(), [](std::int64_t p) { return p == 0; });
    const bool global = no_pad && !is_dilated() && kernel == std::vector<std::int64_t>(in_space.begin(), in_space.end());
    // AveragePool takes dilations from opset 19, past the set the export writes.
    if (is_dilated() && f == "avg")
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of Pool {}: a dilated average pool (AveragePool "
                                              "takes dilations from opset 19 only)",
                                              get_name()));

    onnx::NodeProto node;
    std::string op;
    if (global) {
        op = f == "max" ? "GlobalMaxPool" : "GlobalAveragePool";
    } else {
        op = f == "max" ? "MaxPool" : "AveragePool";
        add_onnx_attribute(node, "strides", first_values(*this, get_attribute("pool_stride", Value()), "pool_stride", space.size()));
        const Value strategy = get_attribute("pad_strategy", Value());
        const bool automatic = strategy.is_string() && strategy.as_string() != "NOTSET" && !strategy.as_string().empty();
        // ONNX takes either explicit pads or a padding strategy.
        if (!pads.empty() && !automatic) add_onnx_attribute(node, "pads", pads);
        add_onnx_attribute(node, "kernel_shape", kernel);
        const Value ceil = get_attribute("ceil_mode", Value());
        if (ceil.is_string() && ceil.as_string() == "ceil") add_onnx_attribute(node, "ceil_mode", static_cast<std::int64_t>(1));
        if (f == "avg") {
            const Value include = get_attribute("count_include_pad", Value());
            if (include.is_number())
                add_onnx_attribute(node, "count_include_pad", static_cast<std::int64_t>(include.as_int()));
        }
        if (automatic) add_onnx_attribute(node, "auto_pad", strategy.as_string());
        if (is_dilated()) {
            std::vector<std::int64_t> d = dilation();
            d.resize(space.size());
            add_onnx_attribute(node, "dilations", d);
        }
    }
    OnnxTensorNode out;
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx::TensorProto::FLOAT, result.get_values()));
    std::string pooled = base + "_out_0";
    if (samples) {
        // (1, N, C, H, W) in the input's exported order to the model's own (N, C, H, W), and the
        // node's (N, C, H', W') back to the output's exported order.
        tensors.front() = put_samples_on_batch(out, base, tensors.front(), in, *samples);
        pooled = base + "_pooled";
    }
    node.set_op_type(op);
    node.set_name(base);
    for (const std::string& t : tensors) node.add_input(t);
    node.add_output(pooled);
    out.nodes.push_back(std::move(node));
    if (samples) take_samples_off_batch(out, base, pooled, result, *samples, base + "_out_0", base + "_samples_back");
    return out;
}

}  // namespace corvane
