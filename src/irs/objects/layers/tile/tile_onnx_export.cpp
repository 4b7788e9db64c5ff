// The tile in an ONNX export: one Tile node (Expand for a layer made from one) whose int64
// second input is worked out from the exported input and output shapes, so that it follows the
// layout the export gives them.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/tile/tile.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

OnnxTensorNode Tile::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                          const std::vector<AILayerPtr>&, bool, bool) {
    const auto [ins, outs] = onnx_export_shapes(*this, tensors);
    const ShapeValues& in = ins.front()->get_values();
    const ShapeValues& out_values = outs.front()->get_values();
    const bool expand = get_original_layer_type().value_or("") == "Expand" || in.size() != out_values.size();
    std::vector<std::int64_t> second;
    if (expand) {
        second.assign(out_values.begin(), out_values.end());
    } else {
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (in[i] < 1 || out_values[i] % in[i] != 0)
                throw NotImplementedError(fmt::format("ONNX export of Tile {}: output {} is no whole tiling of input {}",
                                                      get_name(), outs.front()->str(), ins.front()->str()));
            second.push_back(out_values[i] / in[i]);
        }
    }
    const std::string base = fmt::format("{}_{}", std::get<2>(has_onnx_corresponding_layer()), index);
    OnnxTensorNode out;
    out.initializers.push_back(onnx_int64_tensor(base + "_repeats", second));
    // The data alone: an absorbed second input is no tensor of the export.
    tensors.resize(1);
    for (const onnx::TensorProto& t : out.initializers) tensors.push_back(t.name());
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx_export_type(*this), out_values));
    out.nodes.push_back(onnx_node(expand ? "Expand" : "Tile", tensors, {base + "_out_0"}, base));
    return out;
}

}  // namespace corvane
