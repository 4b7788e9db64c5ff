// Dft in an ONNX export: one DFT or STFT node (operator set 17, whose DFT takes the axis as an
// attribute) at the model's rank, its constant scalars and window as initialisers.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/signal/dft.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

std::tuple<bool, bool, std::string> Dft::has_onnx_corresponding_layer() const {
    return {true, false, get_attribute("op").as_string()};
}

// Emits the transform with up to two reshapes around it, one to the model's rank and one back.
// Scalars absorbed from constant inputs become initialisers again; a run-time window is the one
// extra tensor the caller passes in.
OnnxTensorNode Dft::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                         const std::vector<AILayerPtr>&, bool, bool) {
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    const std::string op = get_attribute("op").as_string();
    const bool run_time_window = get_attribute("run_time_window", Value(false)).truthy();
    const std::size_t wanted = run_time_window ? 2 : 1;
    if (tensors.size() != wanted || ins.empty() || !ins[0] || outs.empty() || !outs[0])
        throw AssertionError(fmt::format("ONNX export of {} {}: {} inputs, {} expected", op, get_name(), tensors.size(),
                                         wanted));
    const std::string base = fmt::format("{}_{}", op, index);
    OnnxTensorNode out;
    std::vector<std::string> inputs = {tensors[0]};
    // Read at the model's rank: a batch of one put in front goes.
    const ShapeValues dims = model_dims(*ins[0]);
    if (dims.size() != ins[0]->size()) {
        const std::string name = base + "_data_at_rank";
        add_onnx_reshape_to(out, inputs[0], name, dims);
        inputs[0] = name;
    }
    // Registers the value as an initialiser and returns its name, so the call can serve directly
    // as a node input.
    auto scalar = [&](const std::string& suffix, std::int64_t v) {
        out.initializers.push_back(onnx_int64_tensor(base + suffix, {v}, {}));
        return base + suffix;
    };
    // ONNX tells inputs apart by position, so a missing one takes an empty name, and empty names
    // at the end are dropped further down. A DFT without dft_length ends with its data alone,
    // while an STFT without a window keeps the gap in front of frame_length.
    if (op == "DFT") {
        inputs.push_back(is_attribute("dft_length") ? scalar("_dft_length", get_attribute("dft_length").as_int())
                                                    : std::string());
    } else {
        inputs.push_back(scalar("_frame_step", get_attribute("frame_step").as_int()));
        if (run_time_window) {
            inputs.push_back(tensors[1]);
        } else if (const NdArray* w = window()) {
            out.initializers.push_back(onnx_float_tensor(base + "_window", *w));
            inputs.push_back(base + "_window");
        } else {
            inputs.push_back(std::string());
        }
        inputs.push_back(is_attribute("frame_length") ? scalar("_frame_length", get_attribute("frame_length").as_int())
                                                      : std::string());
    }
    while (!inputs.empty() && inputs.back().empty()) inputs.pop_back();
    const ShapeValues& ov = outs[0]->get_values();
    const bool reshaped = dims.size() != ins[0]->size();
    // The transform writes straight to the final name unless a reshape has to follow; then that
    // name is left for the reshape.
    const std::string result = reshaped ? base + "_at_rank" : base + "_out_0";
    onnx::NodeProto node = onnx_node(op, inputs, {result}, base);
    add_onnx_attribute(node, "onesided", get_attribute("onesided").as_int());
    if (op == "DFT") {
        add_onnx_attribute(node, "inverse", get_attribute("inverse").as_int());
        const std::int64_t a = get_attribute("orig_axis").as_int();
        // Counted from the front at the model's rank, which is the rank the node sees: -2 at rank
        // 3 becomes 1.
        add_onnx_attribute(node, "axis", a < 0 ? a + static_cast<std::int64_t>(dims.size()) : a);
    }
    out.nodes.push_back(std::move(node));
    if (reshaped) {
        add_onnx_reshape(out, base, result, base + "_out_0", {ov.begin(), ov.end()});
    }
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx::TensorProto::FLOAT, ov));
    // Hands the caller the node's actual input list, with the names of reshaped data and
    // initialisers in it.
    tensors = inputs;
    return out;
}

}  // namespace corvane
