// The resize layer in an ONNX export: one opset-13 Resize node whose scales or sizes (and, under
// tf_crop_and_resize, roi) are initialisers over every exported axis, in the exported order. Sizes
// are written where ONNX Runtime's scale from them (output over input, in float32) is the layer's
// own; scales where its output size from them (input times scale, truncated) is the layer's.
// Forms opset 13 has no words for (antialiasing an axis that shrinks, half_pixel_symmetric, an aspect policy's common
// scale that neither gives) stop by name.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/ai_enum.hpp"
#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/resize/resize.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

onnx::TensorProto float_list(const std::string& name, const std::vector<float>& values) {
    onnx::TensorProto t;
    t.set_name(name);
    t.set_data_type(onnx::TensorProto::FLOAT);
    t.add_dims(static_cast<std::int64_t>(values.size()));
    for (const float v : values) t.add_float_data(v);
    return t;
}

// The value of `map` under the name of `axis`, or nullptr.
const Value* axis_entry(const Value& map, AIShapeMap axis) {
    if (!map.is_map()) return nullptr;
    const auto it = map.as_map().find(std::string(ai_enum_name(axis)));
    return it == map.as_map().end() ? nullptr : &it->second;
}

}  // namespace

std::tuple<bool, bool, std::string> Resize::has_onnx_corresponding_layer() const { return {true, false, "Resize"}; }

OnnxTensorNode Resize::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                            const std::vector<AILayerPtr>&, bool, bool) {
    if (tensors.empty()) throw AssertionError(fmt::format("ONNX export of {}: no input tensor", get_name()));
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (ins.empty() || !ins.front() || outs.empty() || !outs.front())
        throw IndexError(fmt::format("{} has no input or output shape", get_name()));
    const AIShape& in = *ins.front();
    const std::vector<std::int64_t> in_dims = in.get_values();
    const std::vector<std::int64_t> out_dims = outs.front()->get_values();
    const ShapeMap& axes = in.get_shape_map();
    if (out_dims.size() != in_dims.size())
        throw AssertionError(fmt::format("ONNX export of Resize {}: its input {} and output {} differ in rank", get_name(),
                                         in.str(), outs.front()->str()));
    const std::string base = fmt::format("Resize_{}", index);
    const std::int32_t type = onnx_export_type(*this);
    // The constant ports of the model are no tensors of the export.
    tensors.resize(1);
    OnnxTensorNode out;
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", type, out_dims));

    // The upsampling with zeros comes from splitting a transposed convolution for the C code; the
    // export writes ConvTranspose whole and never meets it.
    if (!is_sized())
        throw NotImplementedError(fmt::format("ONNX export of Resize {}: the mode upsample_zeros (a split transposed "
                                              "convolution's part)", get_name()));
    const std::string coordinate = get_attribute("coordinate").as_string();
    if (coordinate == "half_pixel_symmetric")
        throw NotImplementedError(fmt::format("ONNX export of Resize {}: the coordinate transformation "
                                              "half_pixel_symmetric (Resize from opset 18; the export writes opset 13)",
                                              get_name()));
    // Each exported axis: the layer's scale and size, an axis it leaves out kept as it is.
    const Value& scale_map = get_attribute("scales");
    const Value& size_map = get_attribute("sizes", Value());
    std::vector<float> scales;
    std::vector<std::int64_t> sizes;
    for (std::size_t k = 0; k < axes.size(); ++k) {
        const Value* s = axis_entry(scale_map, axes[k]);
        const Value* n = axis_entry(size_map, axes[k]);
        scales.push_back(s ? static_cast<float>(s->is_int() ? double(s->as_int()) : s->as_double()) : 1.0f);
        sizes.push_back(n ? n->as_int() : in_dims[k]);
    }
    if (sizes != out_dims)
        throw AssertionError(fmt::format("ONNX export of Resize {}: its sizes ({}) are not its output {}", get_name(),
                                         fmt::join(sizes, ", "), outs.front()->str()));
    // One sample that stays one reads that sample whatever the scale (a region aside): an aspect
    // policy's common scale on such an axis is written as 1.
    for (std::size_t k = 0; k < axes.size(); ++k)
        if (in_dims[k] == 1 && sizes[k] == 1 && coordinate != "tf_crop_and_resize") scales[k] = 1.0f;
    // Antialiasing widens only the filter of an axis that shrinks: without one it changes nothing.
    if (get_attribute("antialias", Value(std::int64_t{0})).as_int() != 0)
        for (std::size_t k = 0; k < axes.size(); ++k)
            if (scales[k] < 1.0f && in_dims[k] > 1)
                throw NotImplementedError(fmt::format("ONNX export of Resize {}: antialias on the axis {} it shrinks "
                                                      "(scale {}; an attribute of Resize from opset 18, the export "
                                                      "writes opset 13)",
                                                      get_name(), ai_enum_name(axes[k]), scales[k]));
    bool by_sizes = true, by_scales = true;
    for (std::size_t k = 0; k < axes.size(); ++k) {
        by_sizes = by_sizes && static_cast<float>(sizes[k]) / static_cast<float>(in_dims[k]) == scales[k];
        by_scales = by_scales &&
                    static_cast<std::int64_t>(static_cast<float>(in_dims[k]) * scales[k]) == sizes[k];
    }
    if (!by_sizes && !by_scales)
        throw NotImplementedError(fmt::format("ONNX export of Resize {}: its scales ({}) over {} give "
                                              "neither its output {} nor that output's own scales (a "
                                              "keep_aspect_ratio_policy of opset 18)",
                                              get_name(), fmt::join(scales, ", "), in.str(), outs.front()->str()));
    std::vector<std::string> reads{tensors[0], "", "", ""};
    if (coordinate == "tf_crop_and_resize") {
        const Value& region = get_attribute("roi", Value());
        std::vector<float> starts, ends;
        for (const AIShapeMap a : axes) {
            const Value* se = axis_entry(region, a);
            starts.push_back(se ? static_cast<float>(se->as_list().at(0).as_double()) : 0.0f);
            ends.push_back(se ? static_cast<float>(se->as_list().at(1).as_double()) : 1.0f);
        }
        starts.insert(starts.end(), ends.begin(), ends.end());
        out.initializers.push_back(float_list(base + "_roi", starts));
        reads[1] = base + "_roi";
    }
    if (by_sizes) {
        out.initializers.push_back(onnx_int64_tensor(base + "_sizes", sizes));
        reads[3] = base + "_sizes";
    } else {
        out.initializers.push_back(float_list(base + "_scales", scales));
        reads[2] = base + "_scales";
        reads.pop_back();
    }
    onnx::NodeProto node = onnx_node("Resize", reads, {base + "_out_0"}, base);
    add_onnx_attribute(node, "mode", get_attribute("mode").as_string());
    add_onnx_attribute(node, "coordinate_transformation_mode", coordinate);
    if (is_nearest())
        add_onnx_attribute(node, "nearest_mode", get_attribute("nearest_mode", Value("round_prefer_floor")).as_string());
    if (is_cubic()) {
        add_onnx_attribute(node, "cubic_coeff_a",
                           static_cast<float>(get_attribute("cubic_coeff_a", Value(-0.75)).as_double()));
        add_onnx_attribute(node, "exclude_outside", get_attribute("exclude_outside", Value(std::int64_t{0})).as_int());
    }
    if (coordinate == "tf_crop_and_resize")
        add_onnx_attribute(node, "extrapolation_value",
                           static_cast<float>(get_attribute("extrapolation", Value(0.0)).as_double()));
    out.nodes.push_back(std::move(node));
    return out;
}

}  // namespace corvane
