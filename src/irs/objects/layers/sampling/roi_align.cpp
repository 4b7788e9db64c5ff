// RoiAlign: shapes, the kernel's parameters, the ONNX import and export, the class record.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/sampling/sampling.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/onnx_utils.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

namespace {

AILayerDescription as_roi_align(AILayerDescription d) {
    d.layer_type = AILayerType::ROI_ALIGN;
    return d;
}

std::int64_t default_opset(const Value& info) {
    const ValueMap& m = info.as_map();
    if (!m.contains("model_opsets")) return 1;
    const ValueMap& sets = m.at("model_opsets").as_map();
    return sets.contains("") ? sets.at("").as_int() : 1;
}

}  // namespace

RoiAlign::RoiAlign(AILayerDescription description)
    : AILayer(as_roi_align(std::move(description)), {},
              std::vector<std::string>{"mode", "output_height", "output_width", "sampling_ratio", "spatial_scale",
                                       "half_pixel", "ranks"}) {
    // The operator's defaults (opset 16's coordinates).
    if (!is_attribute("mode")) set_attribute("mode", Value("avg"));
    if (!is_attribute("output_height")) set_attribute("output_height", Value(std::int64_t{1}));
    if (!is_attribute("output_width")) set_attribute("output_width", Value(std::int64_t{1}));
    if (!is_attribute("sampling_ratio")) set_attribute("sampling_ratio", Value(std::int64_t{0}));
    if (!is_attribute("spatial_scale")) set_attribute("spatial_scale", Value(1.0));
    if (!is_attribute("half_pixel")) set_attribute("half_pixel", Value(std::int64_t{1}));
}

AILayer::ComputedShapes RoiAlign::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                 const std::optional<ValueArrays>&) {
    if (input_shapes.size() < 3 || !input_shapes[0] || !input_shapes[1] || !input_shapes[2])
        throw IndexError(fmt::format("RoiAlign {}: X, rois and batch_indices shapes are needed", get_name()));
    const ShapeValues x = model_sizes(0, *input_shapes[0]);
    const ShapeValues rois = model_sizes(1, *input_shapes[1]);
    const ShapeValues which = model_sizes(2, *input_shapes[2]);
    if (x.size() != 4)
        throw InvalidModelError(fmt::format("RoiAlign {}: X of shape {} ((N, C, H, W) expected)", get_name(), x));
    if (rois.size() != 2 || rois[1] != 4 || which.size() != 1 || which[0] != rois[0])
        throw InvalidModelError(fmt::format("RoiAlign {}: rois of shape {} and batch_indices of shape {} ((R, 4) and "
                                            "(R) expected)",
                                            get_name(), rois, which));
    const std::int64_t oh = get_attribute("output_height").as_int(), ow = get_attribute("output_width").as_int();
    if (oh < 1 || ow < 1)
        throw InvalidModelError(fmt::format("RoiAlign {}: output_height {} and output_width {} must be at least 1",
                                            get_name(), oh, ow));
    ComputedShapes r;
    r.input_shapes = input_shapes;
    r.output_shapes = {output_shape(*input_shapes[0], ShapeValues{rois[0], x[1], oh, ow})};
    return r;
}

std::vector<std::string> RoiAlign::get_c_functions() const { return {"roi_align", "forward_roi_align", "roi_align", ""}; }

std::pair<std::vector<std::string>, std::vector<CConf>> RoiAlign::render_layer_params(const CConf&) {
    const ShapeValues x = model_sizes(0);
    const ShapeValues rois = model_sizes(1);
    auto t = [](std::int64_t v) { return std::to_string(v); };
    const bool half = get_attribute("half_pixel").as_int() != 0;
    const std::string which = code_strides(Direction::INPUT, 2, 1, 1);
    return {_render_scalar({"n", "c", "h", "w", "rois", "oh", "ow", "sampling_ratio", "mode", "spatial_scale", "offset",
                            "sx", "sb", "si", "sy"},
                           {t(x[0]), t(x[1]), t(x[2]), t(x[3]), t(rois[0]), t(get_attribute("output_height").as_int()),
                            t(get_attribute("output_width").as_int()), t(get_attribute("sampling_ratio").as_int()),
                            get_attribute("mode").as_string() == "max" ? "1" : "0",
                            py::float32_repr(static_cast<float>(get_attribute("spatial_scale").as_double())),
                            half ? "0.5f" : "0.0f", code_strides(Direction::INPUT, 0, 4, 4),
                            code_strides(Direction::INPUT, 1, 2, 2), which.substr(1, which.size() - 2),
                            code_strides(Direction::OUTPUT, 0, 4, 4)}),
            {}};
}

OnnxTensorNode RoiAlign::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                              const std::vector<AILayerPtr>&, bool, bool) {
    OnnxTensorNode out;
    onnx::NodeProto& node = out.nodes[model_rank_node(out, tensors, index, "RoiAlign")];
    add_onnx_attribute(node, "mode", get_attribute("mode").as_string());
    add_onnx_attribute(node, "output_height", get_attribute("output_height").as_int());
    add_onnx_attribute(node, "output_width", get_attribute("output_width").as_int());
    add_onnx_attribute(node, "sampling_ratio", get_attribute("sampling_ratio").as_int());
    add_onnx_attribute(node, "spatial_scale", static_cast<float>(get_attribute("spatial_scale").as_double()));
    add_onnx_attribute(node, "coordinate_transformation_mode",
                       std::string(get_attribute("half_pixel").as_int() != 0 ? "half_pixel" : "output_half_pixel"));
    return out;
}

std::vector<AILayerDescription> RoiAlign::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    const std::string& name = call.layer_name;
    const std::string mode = get_onnx_param(attr, "mode", Value("avg")).as_string();
    // Opset 10 knows one transformation, the one later sets call output_half_pixel.
    const std::string fallback = default_opset(call.layer_info) >= 16 ? "half_pixel" : "output_half_pixel";
    const std::string transform = get_onnx_param(attr, "coordinate_transformation_mode", Value(fallback)).as_string();
    const std::int64_t ratio = get_onnx_param(attr, "sampling_ratio", Value(std::int64_t{0})).as_int();
    if (mode != "avg" && mode != "max")
        throw InvalidModelError(fmt::format("RoiAlign {}: unknown mode \"{}\" (avg or max)", name, mode));
    if (transform != "half_pixel" && transform != "output_half_pixel")
        throw InvalidModelError(fmt::format("RoiAlign {}: unknown coordinate_transformation_mode \"{}\" (half_pixel "
                                            "or output_half_pixel)",
                                            name, transform));
    if (ratio < 0)
        throw InvalidModelError(fmt::format("RoiAlign {}: sampling_ratio {} (0 or more)", name, ratio));
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::ROI_ALIGN;
    d.attributes = std::make_shared<ValueMap>();
    ValueMap& a = *d.attributes;
    a.insert_or_assign("mode", Value(mode));
    a.insert_or_assign("output_height", Value(get_onnx_param(attr, "output_height", Value(std::int64_t{1})).as_int()));
    a.insert_or_assign("output_width", Value(get_onnx_param(attr, "output_width", Value(std::int64_t{1})).as_int()));
    a.insert_or_assign("sampling_ratio", Value(ratio));
    a.insert_or_assign("spatial_scale", Value(get_onnx_param(attr, "spatial_scale", Value(1.0)).as_double()));
    a.insert_or_assign("half_pixel", Value(std::int64_t{transform == "half_pixel" ? 1 : 0}));
    for (const auto& [k, f] : call.formats) d.formats.insert_or_assign(k, std::const_pointer_cast<AIFormat>(f));
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    return {std::move(d)};
}

void RoiAlign::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("pooling layer");
    op_desc.set_description("Pools each region of interest of X (N, C, H, W) into a fixed grid of bilinear samples");
    op_desc.set_input_data_types(std::vector<std::string>{"float32"});
    op_desc.add_notes("modes avg and max; half_pixel and output_half_pixel coordinates");
    op_desc.add_notes("a batch index outside [0, N) stops the network with the layer's error");
}

const LayerClassInfo RoiAlign::class_record{
    .name = "RoiAlign",
    .layer_type = AILayerType::ROI_ALIGN,
    .operators = {.onnx = {"RoiAlign"}},
    .construct = &construct_layer<RoiAlign>,
    .import_onnx_layer = &RoiAlign::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &RoiAlign::get_description,
    .bases = {&ComputationLayer::class_record},
};

}  // namespace corvane
