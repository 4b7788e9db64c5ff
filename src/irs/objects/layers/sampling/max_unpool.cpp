// MaxUnpool: shapes (the given or the inferred output size), the ONNX import and export, the
// class record. The kernel is rank-free: positions count in the whole flat output.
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
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

AILayerDescription as_max_unpool(AILayerDescription d) {
    d.layer_type = AILayerType::MAX_UNPOOL;
    return d;
}

std::vector<std::int64_t> int_list(const Value& v) {
    std::vector<std::int64_t> out;
    if (v.is_list())
        for (const Value& e : v.as_list()) out.push_back(e.as_int());
    return out;
}

}  // namespace

MaxUnpool::MaxUnpool(AILayerDescription description)
    : AILayer(as_max_unpool(std::move(description)), {},
              std::vector<std::string>{"kernel", "strides", "pads", "ranks", "output_dims", "given_output_shape"}) {
    // No window yet: the shapes refuse it by name.
    for (const char* key : {"kernel", "strides", "pads"})
        if (!is_attribute(key)) set_attribute(key, Value(std::vector<std::int64_t>{}));
}

void MaxUnpool::absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>& input_values) {
    if (input_values && input_values->size() >= 3 && (*input_values)[2] && !is_attribute("given_output_shape"))
        set_attribute("given_output_shape", Value((*input_values)[2]->to_int64s()));
}

bool MaxUnpool::input_can_be_removed(const std::vector<int>& input_index) const {
    const auto& values = get_input_values();
    return input_index == std::vector<int>{2} && values && values->size() > 2 && (*values)[2] != nullptr;
}

AILayer::ComputedShapes MaxUnpool::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>& input_values) {
    if (input_shapes.size() < 2 || !input_shapes[0] || !input_shapes[1])
        throw IndexError(fmt::format("MaxUnpool {}: X and I shapes are needed", get_name()));
    const std::string& name = get_name();
    const ShapeValues x = model_sizes(0, *input_shapes[0]);
    const ShapeValues i = model_sizes(1, *input_shapes[1]);
    const auto k = int_list(get_attribute("kernel")), s = int_list(get_attribute("strides"));
    const auto p = int_list(get_attribute("pads"));
    const std::size_t spatial = k.size();
    if (x.size() != spatial + 2 || s.size() != spatial || p.size() != 2 * spatial)
        throw InvalidModelError(fmt::format("MaxUnpool {}: X of shape {} for kernel_shape [{}], strides [{}] and pads "
                                            "[{}]",
                                            name, x, fmt::join(k, ", "), fmt::join(s, ", "), fmt::join(p, ", ")));
    if (i != x)
        throw InvalidModelError(fmt::format("MaxUnpool {}: the positions I of shape {} differ from X's {}", name, i, x));
    ShapeValues dims{x[0], x[1]};
    for (std::size_t d = 0; d < spatial; ++d) {
        if (k[d] < 1 || s[d] < 1 || p[d] < 0 || p[d + spatial] < 0)
            throw InvalidModelError(fmt::format("MaxUnpool {}: kernel_shape [{}], strides [{}] and pads [{}] must be "
                                                "positive (pads at least 0)",
                                                name, fmt::join(k, ", "), fmt::join(s, ", "), fmt::join(p, ", ")));
        dims.push_back((x[d + 2] - 1) * s[d] + k[d] - p[d] - p[d + spatial]);
        if (dims.back() < 1)
            throw InvalidModelError(fmt::format("MaxUnpool {}: the unpooled size {} on spatial axis {}", name,
                                                dims.back(), d));
    }
    std::vector<std::int64_t> given = int_list(get_attribute("given_output_shape", Value()));
    if (given.empty() && input_shapes.size() >= 3) {
        if (input_values && input_values->size() >= 3 && (*input_values)[2]) given = (*input_values)[2]->to_int64s();
        else
            throw NotImplementedError(fmt::format("MaxUnpool {}: an output_shape known at run time only (the output's "
                                                  "size would follow a graph input; a constant output_shape is built)",
                                                  name));
    }
    if (!given.empty()) {
        if (given.size() != dims.size() || given[0] != dims[0] || given[1] != dims[1])
            throw InvalidModelError(fmt::format("MaxUnpool {}: output_shape [{}] for an unpooled {} (N and C kept)",
                                                name, fmt::join(given, ", "), dims));
        for (std::size_t d = 2; d < dims.size(); ++d)
            if (given[d] < dims[d])
                throw InvalidModelError(fmt::format("MaxUnpool {}: output_shape [{}] is smaller than the unpooled {}",
                                                    name, fmt::join(given, ", "), dims));
        dims.assign(given.begin(), given.end());
    }
    if (dims.size() > 6)
        throw NotImplementedError(fmt::format("MaxUnpool {}: an output of rank {} (the run-time tensors hold six axes)",
                                              name, dims.size()));
    set_attribute("output_dims", Value(std::vector<std::int64_t>(dims.begin(), dims.end())));
    ComputedShapes r;
    r.input_shapes = input_shapes;
    r.output_shapes = {output_shape(*input_shapes[0], dims)};
    return r;
}

std::vector<std::string> MaxUnpool::get_c_functions() const {
    return {"max_unpool", "forward_max_unpool", "max_unpool", ""};
}

std::pair<std::vector<std::string>, std::vector<CConf>> MaxUnpool::render_layer_params(const CConf&) {
    const ShapeValues x = model_sizes(0);
    const std::vector<std::int64_t> y = int_list(get_attribute("output_dims"));
    std::vector<std::int64_t> xd(6, 1), yd(6, 1);
    std::copy(x.begin(), x.end(), xd.begin());
    std::copy(y.begin(), y.end(), yd.begin());
    return {_render_scalar({"rank", "xdims", "ydims", "sx", "si", "sy"},
                           {std::to_string(x.size()), fmt::format("{{{}}}", fmt::join(xd, ", ")),
                            fmt::format("{{{}}}", fmt::join(yd, ", ")), code_strides(Direction::INPUT, 0, x.size(), 6),
                            code_strides(Direction::INPUT, 1, x.size(), 6), code_strides(Direction::OUTPUT, 0, y.size(), 6)}),
            {}};
}

OnnxTensorNode MaxUnpool::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                               const std::vector<AILayerPtr>&, bool, bool) {
    OnnxTensorNode out;
    // The output's model sizes, always given: the exported node gives the shape this one has.
    const std::string shape = fmt::format("MaxUnpool_{}_output_shape", index);
    out.initializers.push_back(onnx_int64_tensor(shape, int_list(get_attribute("output_dims"))));
    tensors.resize(2);
    tensors.push_back(shape);
    onnx::NodeProto& node = out.nodes[model_rank_node(out, tensors, index, "MaxUnpool")];
    add_onnx_attribute(node, "kernel_shape", int_list(get_attribute("kernel")));
    add_onnx_attribute(node, "strides", int_list(get_attribute("strides")));
    add_onnx_attribute(node, "pads", int_list(get_attribute("pads")));
    return out;
}

std::vector<AILayerDescription> MaxUnpool::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    const std::string& name = call.layer_name;
    if (!attr.contains("kernel_shape"))
        throw InvalidModelError(fmt::format("MaxUnpool {}: no kernel_shape attribute", name));
    const std::vector<std::int64_t> k = int_list(attr.at("kernel_shape"));
    if (k.empty() || k.size() > 4)
        throw InvalidModelError(fmt::format("MaxUnpool {}: a kernel_shape of {} axes", name, k.size()));
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::MAX_UNPOOL;
    d.attributes = std::make_shared<ValueMap>();
    ValueMap& a = *d.attributes;
    a.insert_or_assign("kernel", Value(k));
    a.insert_or_assign("strides", Value(attr.contains("strides") ? int_list(attr.at("strides"))
                                                                 : std::vector<std::int64_t>(k.size(), 1)));
    a.insert_or_assign("pads", Value(attr.contains("pads") ? int_list(attr.at("pads"))
                                                           : std::vector<std::int64_t>(2 * k.size(), 0)));
    for (const auto& [key, f] : call.formats) d.formats.insert_or_assign(key, std::const_pointer_cast<AIFormat>(f));
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    return {std::move(d)};
}

void MaxUnpool::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("pooling layer");
    op_desc.set_description("Puts the values of X at the positions I of a zero tensor of the unpooled shape");
    op_desc.set_input_data_types(std::vector<std::string>{"float32"});
    op_desc.add_notes("output_shape a constant or left out; a position outside the output stops the network with "
                      "the layer's error");
}

const LayerClassInfo MaxUnpool::class_record{
    .name = "MaxUnpool",
    .layer_type = AILayerType::MAX_UNPOOL,
    .operators = {.onnx = {"MaxUnpool"}},
    .construct = &construct_layer<MaxUnpool>,
    .import_onnx_layer = &MaxUnpool::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &MaxUnpool::get_description,
    .bases = {&ComputationLayer::class_record},
};

}  // namespace corvane
