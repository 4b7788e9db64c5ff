#include "irs/objects/operator_descriptor.hpp"
#include "irs/objects/layers/reshape/reshape.hpp"

#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_array.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/samples_axis.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

std::vector<std::int64_t> shape_attribute(const AILayer& layer) {
    const Value shape = layer.get_attribute("shape", Value());
    if (!shape.is_list()) throw AssertionError(fmt::format("Reshape {} has no target shape", layer.get_name()));
    std::vector<std::int64_t> out;
    for (const Value& v : shape.as_list()) out.push_back(v.as_int());
    return out;
}

AILayerDescription as_reshape(AILayerDescription d) {
    d.layer_type = AILayerType::RESHAPE;
    return d;
}

std::int64_t element_count(const std::vector<std::int64_t>& dims) {
    std::int64_t n = 1;
    for (auto d : dims) n *= d;
    return n;
}

// A recurrent layer's sequence (steps, direction, batch, hidden) carries its batch of one after
// the step axis. Reshaping or squeezing it keeps that batch where its bytes are: the output axis
// of size one that starts after as many elements as the input's batch does. Named positionally,
// the step axis would be read as a batch. None when the input has no such batch or no output
// axis matches.
std::optional<ShapeMap> displaced_batch_map(const AIShape& in, const std::vector<std::int64_t>& dims,
                                            bool channel_last) {
    const auto b = in.index_of(AIShapeMap::BATCH);
    if (!b || *b == 0 || in.get_values()[*b] != 1 || dims.size() < 2) return std::nullopt;
    std::int64_t before = 1;
    for (std::size_t i = 0; i < *b; ++i) before *= in.get_values()[i];
    std::int64_t run = 1;
    for (std::size_t p = 0; p < dims.size(); ++p) {
        if (run == before && dims[p] == 1 && p > 0) {
            ShapeMap map = AIShape::build_shape_map(false, channel_last, dims.size() - 1);
            map.insert(map.begin() + static_cast<std::ptrdiff_t>(p), AIShapeMap::BATCH);
            return map;
        }
        run *= dims[p];
        if (run > before) break;
    }
    return std::nullopt;
}

// Whether the data `layer` reads (its input 0) holds the model's samples right behind the
// network's batch of one. Only an ONNX Unsqueeze asks (a rewrite's new layer may not be in the
// graph yet).
bool reads_noted_samples(const AIGraph* graph, const AILayer& layer) {
    if (!graph || !graph->contains(&layer) || layer.get_attribute("onnx_op", Value()) != Value(std::string("Unsqueeze")))
        return false;
    for (const LayerWithPorts& p : graph->get_predecessor_layers_with_ports(&layer))
        if (p.first && p.second.second == 0) return noted_samples(*graph, *p.first, p.second.first).has_value();
    return false;
}

}  // namespace

std::vector<std::int64_t> resolve_reshape_target(std::vector<std::int64_t> target, std::int64_t count,
                                                 const std::string& what) {
    std::optional<std::size_t> open;
    std::int64_t known = 1;
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == -1) {
            if (open) throw InvalidModelError(fmt::format("{}: target shape {} has more than one -1", what, target));
            open = i;
        } else if (target[i] < 1) {
            throw InvalidModelError(fmt::format("{}: target shape {} has a size below 1", what, target));
        } else {
            known *= target[i];
        }
    }
    if (open) {
        if (known == 0 || count % known != 0)
            throw InvalidModelError(
                fmt::format("{}: {} elements cannot take the target shape {}", what, count, target));
        target[*open] = count / known;
    }
    if (element_count(target) != count)
        throw InvalidModelError(fmt::format("{}: {} elements cannot take the target shape {}", what, count, target));
    return target;
}

AILayerDescription reshape_layer_description(const std::string& name, const std::optional<std::string>& original_type,
                                             std::optional<std::int64_t> original_id, const AIShapePtr& input,
                                             const AIShapePtr& output, const AIFormatPtr& format) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::RESHAPE;
    d.original_layer_type = original_type;
    d.original_id = original_id;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("shape", Value(output->get_values()));
    d.formats.insert_or_assign("in_0", format);
    d.formats.insert_or_assign("out_0", format);
    d.shapes.input_dl = {input};
    d.shapes.output_dl = {output};
    return d;
}

// The target may be set after construction (by a rewrite); it is checked where it is used.
Reshape::Reshape(AILayerDescription description)
    : AILayer(as_reshape(std::move(description)), {},
              std::vector<std::string>{"shape", "output_copy", "onnx_op", "onnx_shape", "allowzero", "axis", "axes",
                                       "axes_input", "onnx_model_sizes", "onnx_rank", "copies_code_order",
                                       "parameter_is_graph_input"}) {
    if (get_attribute("shape", Value()).is_none()) return;
    for (auto d : shape_attribute(*this))
        if (d < 1) throw InvalidModelError(fmt::format("Reshape {}: target size {} is below 1", get_name(), d));
}

AIShape Reshape::target_shape() const {
    const auto dims = shape_attribute(*this);
    return AIShape(dims, AIShape::build_shape_map(true, true, dims.size()));
}

AILayer::ComputedShapes Reshape::compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                                const std::optional<ValueArrays>& input_values) {
    ai_assert(!input_shapes.empty() && input_shapes.front(), fmt::format("Reshape {} has no input shape", get_name()));
    // An ONNX node's target follows from its input each time: a later pass may change that.
    AIShape target = [&] {
        const AIShape& in = *input_shapes.front();
        const auto dims = onnx_target(in.get_values(), reads_noted_samples(graph, *this));
        if (!dims) return target_shape();
        set_attribute("shape", Value(*dims));
        // An Unsqueeze whose new axes took the places of the axes put in front of its input holds
        // the input's own sizes: its axes keep their labels.
        if (*dims == in.get_values() && get_attribute("onnx_op", Value()) == Value(std::string("Unsqueeze")))
            return in;
        const bool channel_last = !(graph && graph->get_channel_first());
        if (const auto map = displaced_batch_map(*input_shapes.front(), *dims, channel_last)) return AIShape(*dims, *map);
        return AIShape(*dims, AIShape::build_shape_map(true, channel_last, dims->size()));
    }();
    const std::int64_t in_count = element_count(input_shapes.front()->get_values());
    if (in_count != element_count(target.get_values()))
        throw InvalidModelError(fmt::format("Reshape {}: input {} and target {} hold different element counts",
                                            get_name(), input_shapes.front()->get_values(), target.get_values()));
    ComputedShapes out;
    out.input_shapes = input_shapes;
    out.output_shapes = {std::make_shared<AIShape>(target)};
    if (input_values && !input_values->empty() && input_values->front())
        out.output_values = ValueArrays{std::make_shared<NdArray>(input_values->front()->reshape(target.get_values()))};
    return out;
}

bool Reshape::_optimize_add_batch_one() {
    // Worked out first: a layer without a target refuses before its shapes change.
    const Value shape = get_attribute("shape", Value());
    // A Flatten's axis is a position in its input, not an axis name: kept away from the base's
    // re-labelling and moved past the batch axis put in front of the input.
    std::optional<std::int64_t> flatten_axis;
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const bool batch_added = !ins.empty() && ins.front() && !ins.front()->has_axis(AIShapeMap::BATCH);
    if (is_attribute("axis") && get_attribute("axis").is_int()) {
        flatten_axis = get_attribute("axis").as_int();
        _attributes().erase("axis");
    }
    // So are a Squeeze's or Unsqueeze's axes: positions, those counted from the front move past
    // the batch.
    std::optional<ValueList> position_axes;
    if (is_attribute("axes") && get_attribute("axes").is_list()) {
        const ValueList& axes = get_attribute("axes").as_list();
        if (!axes.empty() && std::all_of(axes.begin(), axes.end(), [](const Value& v) { return v.is_int(); })) {
            position_axes = axes;
            _attributes().erase("axes");
        }
    }
    // A Squeeze of all unit axes names none: nothing to re-label.
    const bool no_axes = is_attribute("axes") && get_attribute("axes").is_none();
    if (no_axes) _attributes().erase("axes");
    const bool changed = _base_optimize_add_batch_one();
    if (no_axes) set_attribute("axes", Value());
    if (flatten_axis) {
        set_attribute("axis", Value(batch_added && *flatten_axis >= 0 ? *flatten_axis + 1 : *flatten_axis));
        // As for the axes below: the model's rank counts the batch, which the axis is past already.
        const Value own = get_attribute("onnx_rank", Value());
        if (batch_added && own.is_int()) set_attribute("onnx_rank", Value(own.as_int() + 1));
    }
    if (position_axes) {
        for (Value& v : *position_axes)
            if (batch_added && v.as_int() >= 0) v = Value(v.as_int() + 1);
        set_attribute("axes", Value(std::move(*position_axes)));
        // The model's rank then counts the batch too: the axes are past it already.
        const Value own = get_attribute("onnx_rank", Value());
        if (batch_added && own.is_int()) set_attribute("onnx_rank", Value(own.as_int() + 1));
    }
    if (!shape.is_list()) return changed;
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs.front()) return changed;
    ValueList dims = shape.as_list();
    if (dims.size() + 1 == outs.front()->size()) {
        dims.insert(dims.begin(), Value(std::int64_t{1}));
        set_attribute("shape", Value(std::move(dims)));
    }
    return changed;
}

void Reshape::check_c_implementation(const OptimizationObjective*, Context*) {
    _set_c_formats();
    _set_c_activation_shapes();
}

std::vector<std::string> Reshape::get_c_functions() const {
    const AIFormatPtr& in = get_format("c_in_0");
    const AIFormatPtr& out = get_format("c_out_0");
    if (!in || !out)
        throw AssertionError(fmt::format("Reshape {}: no C formats (the C check has not run)", get_name()));
    if (!(*in == *out))
        throw AssertionError(fmt::format("Reshape {}: a copy cannot convert {} to {}", get_name(), in->str(), out->str()));
    const AIFormatType t = out->get_format_type();
    // A flat byte copy: any element type the run-time library stores, bool (one byte) included.
    if (t != AIFormatType::FLOAT && t != AIFormatType::SIGNED && t != AIFormatType::UNSIGNED && t != AIFormatType::BOOL)
        throw AssertionError(fmt::format("Unsupported operands type: {}", ai_enum_name(t)));
    return {"reshape", "forward_reshape", "reshape", ""};
}

std::pair<std::vector<std::string>, std::vector<CConf>> Reshape::render_layer_params(const CConf&) { return {{}, {}}; }

void Reshape::add_overlay_info(AIGraph* graph, Context*, AILayer* wrapper) {
    if (wrapper) return;
    // A copy layer exists to give its output a buffer apart from its input's.
    if (get_attribute("output_copy", Value(false)).as_bool()) return;
    ai_assert(graph != nullptr, fmt::format("{}: overlay information needs the graph", get_name()));
    auto [prev, next] = get_io_arrays(*graph);
    if (prev.size() != 1 || next.size() != 1)
        throw AssertionError(fmt::format("Reshape layer {}: overlay failed: unsupported I/O configuration", get_name()));
    if (!prev[0]->get_attribute("dynamic").value().as_bool()) return;
    if (prev[0]->get_byte_size() != next[0]->get_byte_size()) return;
    next[0]->add_overlays({AIArray::create_overlay(prev[0]->get_name(), 0)});
}

const LayerClassInfo Reshape::class_record{
    .name = "Reshape",
    .layer_type = AILayerType::RESHAPE,
    .operators = {{"Reshape", "Flatten"},
                  {"Reshape", "Flatten", "Squeeze", "Unsqueeze"},
                  {"RESHAPE", "SQUEEZE", "EXPAND_DIMS"}},
    .construct = &construct_layer<Reshape>,
    .import_keras_layer = &Reshape::import_keras_layer,
    .import_onnx_layer = &Reshape::import_onnx_layer,
    .import_tflite_layer = &Reshape::import_tflite_layer,
    .get_tflite_params_count = &Reshape::get_tflite_params_count,
    .reorder_input_tensors = &Reshape::reorder_input_tensors,
    .create_onnx_placeholder = &Reshape::create_onnx_placeholder,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            op_desc.set_category("reshaping operator");
            op_desc.set_description("Gives a new shape to the input tensor without changing its data");
            if (op_desc.toolbox() == DLFramework::TFLITE)
                op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
        },
    .get_keras_short_name = [](const OperatorDescriptor& op_desc) { return "layers." + op_desc.name(); },
    .bases = {&DataMovementLayer::class_record},
};

}  // namespace corvane
