// GridSample: shapes, the kernel's parameters, the ONNX import and export, the class record.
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

namespace corvane {

namespace {

AILayerDescription as_grid_sample(AILayerDescription d) {
    d.layer_type = AILayerType::GRID_SAMPLE;
    return d;
}

const std::vector<std::string> kModes = {"bilinear", "nearest", "bicubic"};
const std::vector<std::string> kPaddings = {"zeros", "border", "reflection"};

std::size_t place_of(const std::vector<std::string>& words, const std::string& w) {
    return static_cast<std::size_t>(std::find(words.begin(), words.end(), w) - words.begin());
}

}  // namespace

GridSample::GridSample(AILayerDescription description)
    : AILayer(as_grid_sample(std::move(description)), {},
              std::vector<std::string>{"mode", "padding_mode", "align_corners", "ranks"}) {
    // The operator's defaults.
    if (!is_attribute("mode")) set_attribute("mode", Value("bilinear"));
    if (!is_attribute("padding_mode")) set_attribute("padding_mode", Value("zeros"));
    if (!is_attribute("align_corners")) set_attribute("align_corners", Value(std::int64_t{0}));
}

AILayer::ComputedShapes GridSample::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                   const std::optional<ValueArrays>&) {
    if (input_shapes.size() < 2 || !input_shapes[0] || !input_shapes[1])
        throw IndexError(fmt::format("GridSample {}: X and grid shapes are needed", get_name()));
    const ShapeValues x = model_sizes(0, *input_shapes[0]);
    const ShapeValues g = model_sizes(1, *input_shapes[1]);
    if (x.size() == 5) {
        if (g.size() != 5 || g[0] != x[0] || g[4] != 3)
            throw InvalidModelError(fmt::format("GridSample {}: a grid of shape {} for X of shape {} (X (N, C, D, H, W) "
                                                "and the grid (N, D_out, H_out, W_out, 3) expected)",
                                                get_name(), g, x));
        // ONNX Runtime refuses it too ("mode_ != Cubic"): nothing could check a kernel.
        if (get_attribute("mode").as_string() == "bicubic")
            throw NotImplementedError(fmt::format("GridSample {}: cubic sampling of a 5-D X {} (linear and nearest are "
                                                  "built; ONNX Runtime has no volumetric cubic kernel to check one)",
                                                  get_name(), x));
        ComputedShapes r;
        r.input_shapes = input_shapes;
        r.output_shapes = {output_shape(*input_shapes[0], ShapeValues{x[0], x[1], g[1], g[2], g[3]})};
        return r;
    }
    if (x.size() != 4 || g.size() != 4 || g[0] != x[0] || g[3] != 2)
        throw InvalidModelError(fmt::format("GridSample {}: a grid of shape {} for X of shape {} (X (N, C, H, W) and "
                                            "the grid (N, H_out, W_out, 2) expected)",
                                            get_name(), g, x));
    ComputedShapes r;
    r.input_shapes = input_shapes;
    r.output_shapes = {output_shape(*input_shapes[0], ShapeValues{x[0], x[1], g[1], g[2]})};
    return r;
}

std::vector<std::string> GridSample::get_c_functions() const {
    return {"grid_sample", "forward_grid_sample", "grid_sample", ""};
}

std::pair<std::vector<std::string>, std::vector<CConf>> GridSample::render_layer_params(const CConf&) {
    const ShapeValues x = model_sizes(0);
    const ShapeValues g = model_sizes(1);
    auto t = [](std::int64_t v) { return std::to_string(v); };
    const std::string mode = t(static_cast<std::int64_t>(place_of(kModes, get_attribute("mode").as_string())));
    const std::string padding = t(static_cast<std::int64_t>(place_of(kPaddings, get_attribute("padding_mode").as_string())));
    const std::string align = t(get_attribute("align_corners").as_int() != 0 ? 1 : 0);
    if (x.size() == 5)
        return {_render_scalar({"n", "c", "d", "h", "w", "od", "oh", "ow", "mode", "padding", "align_corners", "sx", "sg",
                                "sy", "volumetric"},
                               {t(x[0]), t(x[1]), t(x[2]), t(x[3]), t(x[4]), t(g[1]), t(g[2]), t(g[3]), mode, padding, align,
                                code_strides(Direction::INPUT, 0, 5, 5), code_strides(Direction::INPUT, 1, 5, 5),
                                code_strides(Direction::OUTPUT, 0, 5, 5), "1"}),
                {}};
    return {_render_scalar({"n", "c", "h", "w", "oh", "ow", "mode", "padding", "align_corners", "sx", "sg", "sy"},
                           {t(x[0]), t(x[1]), t(x[2]), t(x[3]), t(g[1]), t(g[2]), mode, padding, align,
                            code_strides(Direction::INPUT, 0, 4, 5), code_strides(Direction::INPUT, 1, 4, 5),
                            code_strides(Direction::OUTPUT, 0, 4, 5)}),
            {}};
}

OnnxTensorNode GridSample::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                                const std::vector<AILayerPtr>&, bool, bool) {
    // Opset 16's GridSample is 4-D only; the volumetric node needs opset 20, past the ONNX
    // library this tool checks its exports with.
    if (model_sizes(0).size() == 5)
        throw NotImplementedError(fmt::format("ONNX export of GridSample {} of a 5-D X (opset 20, above "
                                              "the opsets the exporter's ONNX checker knows)",
                                              get_name()));
    OnnxTensorNode out;
    onnx::NodeProto& node = out.nodes[model_rank_node(out, tensors, index, "GridSample")];
    add_onnx_attribute(node, "mode", get_attribute("mode").as_string());
    add_onnx_attribute(node, "padding_mode", get_attribute("padding_mode").as_string());
    add_onnx_attribute(node, "align_corners", get_attribute("align_corners").as_int());
    return out;
}

std::vector<AILayerDescription> GridSample::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    std::string mode = get_onnx_param(attr, "mode", Value("bilinear")).as_string();
    // Opset 20 names the modes of any rank.
    if (mode == "linear") mode = "bilinear";
    if (mode == "cubic") mode = "bicubic";
    const std::string padding = get_onnx_param(attr, "padding_mode", Value("zeros")).as_string();
    const std::int64_t align = get_onnx_param(attr, "align_corners", Value(std::int64_t{0})).as_int();
    if (place_of(kModes, mode) == kModes.size())
        throw InvalidModelError(fmt::format("GridSample {}: unknown mode \"{}\" (bilinear, nearest or bicubic)",
                                            call.layer_name, mode));
    if (place_of(kPaddings, padding) == kPaddings.size())
        throw InvalidModelError(fmt::format("GridSample {}: unknown padding_mode \"{}\" (zeros, border or reflection)",
                                            call.layer_name, padding));
    if (align != 0 && align != 1)
        throw InvalidModelError(fmt::format("GridSample {}: align_corners {} (0 or 1)", call.layer_name, align));
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::GRID_SAMPLE;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("mode", Value(mode));
    d.attributes->insert_or_assign("padding_mode", Value(padding));
    d.attributes->insert_or_assign("align_corners", Value(align));
    for (const auto& [k, f] : call.formats) d.formats.insert_or_assign(k, std::const_pointer_cast<AIFormat>(f));
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    return {std::move(d)};
}

void GridSample::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("resizing layer");
    op_desc.set_description("Samples X (N, C, H, W) at the normalised positions of a grid (N, H_out, W_out, 2)");
    op_desc.set_input_data_types(std::vector<std::string>{"float32"});
    op_desc.add_notes("modes bilinear, nearest and bicubic; padding zeros, border and reflection; align_corners 0 or 1");
    op_desc.add_notes("5-D X (opset 20): linear and nearest; its ONNX export is refused (opset 20)");
}

const LayerClassInfo GridSample::class_record{
    .name = "GridSample",
    .layer_type = AILayerType::GRID_SAMPLE,
    .operators = {.onnx = {"GridSample"}},
    .construct = &construct_layer<GridSample>,
    .import_onnx_layer = &GridSample::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &GridSample::get_description,
    .bases = {&ComputationLayer::class_record},
};

}  // namespace corvane
