#include "irs/objects/layers/unpack/unpack.hpp"

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "formats/tflite/tflite_options.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

AILayerDescription as_unpack(AILayerDescription d) {
    d.layer_type = AILayerType::UNPACK;
    return d;
}

// A part of `in` without `axis`. Unpacking the channels of a channel-last input leaves as innermost
// the axis that held the width (or height): it is the part's channel axis, as a channel-last
// tensor of that rank has it, which layers reading the part for its channels look for. The
// generated code's bytes are the same under either name.
AIShape part_without(const AIShape& in, AIShapeMap axis) {
    ShapeValues values;
    ShapeMap map;
    for (AIShapeMap a : in.get_shape_map())
        if (a != axis) {
            values.push_back(in.get_value(a));
            map.push_back(a);
        }
    const bool channels = axis == AIShapeMap::CH && !in.get_shape_map().empty() && in.get_shape_map().back() == axis;
    if (channels && !map.empty() && (map.back() == AIShapeMap::W || map.back() == AIShapeMap::H)) map.back() = AIShapeMap::CH;
    return AIShape(std::move(values), std::move(map));
}

}  // namespace

Unpack::Unpack(AILayerDescription description)
    : AILayer(as_unpack(description), {},
              std::vector<std::string>{"orig_axis", "split", "n_outputs", "ir_axis", "c_axis"}),
      Split(as_unpack(description)) {}

AILayer::ComputedShapes Unpack::compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                               const std::optional<ValueArrays>& input_values) {
    ComputedShapes out = Split::compute_shapes(graph, input_shapes, input_values);
    const AIShapeMap axis = value_axis(get_attribute("ir_axis"));
    const std::int64_t size = input_shapes.front()->get_value(axis);
    if (size != _get_output_tensors_number())
        throw InvalidModelError(fmt::format("Unpack {}: {} outputs from an axis of {}", get_name(),
                                            _get_output_tensors_number(), size));
    for (AIShapePtr& s : out.output_shapes) s = std::make_shared<AIShape>(part_without(*s, axis));
    return out;
}

bool Unpack::_optimize_add_batch_one() {
    const ShapeList old_inputs = get_shapes(Direction::INPUT, Implementation::DL);
    bool above_one = false;
    for (const auto& s : old_inputs) above_one = above_one || (s && s->get_value(AIShapeMap::BATCH, 1) > 1);
    const bool along_batch = above_one && value_is_axis(get_attribute("ir_axis"), AIShapeMap::BATCH);
    _base_optimize_add_batch_one();
    if (!above_one) return true;
    // Along the batch: a split along the data axis the batch became, one sample an output.
    if (along_batch) {
        const auto axis = move_orig_axis_past_batch_one(*this, old_inputs, "Unpack");
        if (!axis || *axis == AIShapeMap::BATCH)
            throw AssertionError(fmt::format("Unpack {}: its batch axis found no place behind the batch of one",
                                             get_name()));
        set_attribute("c_axis", axis_value(*axis));
    }
    // Each output on its own would label the batch after its own axes (an output without H
    // takes H where the input took D): the input's shape without the unpacked axis instead.
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& old_outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (ins.empty() || !ins[0]) return true;
    const AIShapeMap axis = value_axis(get_attribute("ir_axis"));
    const auto part = std::make_shared<AIShape>(part_without(*ins[0], axis));
    ShapeList outs;
    for (const AIShapePtr& o : old_outs) {
        if (o && o->get_values() != part->get_values() && o->get_sample_size() != part->get_sample_size())
            throw AssertionError(fmt::format("Unpack {}: output {} is no part {} of its input", get_name(), o->str(),
                                             part->str()));
        // Unpacked channels: the output's own axes, named as a channel-last part (see part_without),
        // take the batch as every output does; the input's labels could put the channel name on
        // the axis that holds the samples.
        if (o && axis == AIShapeMap::CH && !along_batch) outs.push_back(std::make_shared<AIShape>(o->add_batch_one()));
        else outs.push_back(std::make_shared<AIShape>(*part));
    }
    set_shapes(outs, Direction::OUTPUT);
    return true;
}

std::optional<AILayer::ValueArrays> Unpack::compute_out_values(const ShapeList& input_shapes,
                                                               const std::optional<ValueArrays>& input_values,
                                                               const ShapeList& out_shapes) {
    auto parts = Split::compute_out_values(input_shapes, input_values, out_shapes);
    if (!parts || !input_values || input_values->empty() || !(*input_values)[0]) return parts;
    const std::int64_t p = get_attribute("orig_axis").as_int();
    const int at = static_cast<int>(p < 0 ? (*input_values)[0]->ndim() + p : p);
    for (auto& part : *parts) {
        if (!part) continue;
        std::vector<std::int64_t> shape = part->shape();
        shape.erase(shape.begin() + at);
        part = std::make_shared<NdArray>(part->reshape(shape));
    }
    return parts;
}

std::tuple<bool, bool, std::string> Unpack::has_onnx_corresponding_layer() const {
    return AILayer::has_onnx_corresponding_layer();
}

std::vector<TfliteImportedLayer> Unpack::import_tflite_layer(const TfliteImportCall& call) {
    const auto inputs = extract_tensors(call.model, call.raw_layer.inputs());
    const auto& options = get_options<tflite::UnpackOptions>(call.raw_layer);
    if (inputs.empty() || !inputs[0]) throw InvalidModelError("The UNPACK operator has no input");
    const auto shape = extract_shape(*inputs[0]);
    const int rank = shape ? static_cast<int>(shape->size()) : 0;
    const int axis = options.axis();
    if (axis < -rank || axis >= rank)
        throw InvalidModelError(fmt::format("The UNPACK operator's axis {} is outside the {} axes of its input", axis, rank));
    const auto outputs = static_cast<int>(call.raw_layer.outputs() ? call.raw_layer.outputs()->size() : 0);
    if (options.num() != outputs)
        throw InvalidModelError(
            fmt::format("The UNPACK operator states {} outputs but has {}", options.num(), outputs));
    AILayerDescription d;
    d.layer_type = AILayerType::UNPACK;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("orig_axis", Value(static_cast<std::int64_t>(axis)));
    d.attributes->insert_or_assign("n_outputs", Value(static_cast<std::int64_t>(outputs)));
    for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, f);
    return {TfliteImportedLayer{std::move(d), {}}};
}

const LayerClassInfo Unpack::class_record{
    .name = "Unpack",
    .layer_type = AILayerType::UNPACK,
    .operators = {{}, {}, {"UNPACK"}},
    .construct = &construct_layer<Unpack>,
    .import_tflite_layer = &Unpack::import_tflite_layer,
    .get_tflite_params_count = [](const std::string&, int) { return 0; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            op_desc.set_category("split operator");
            op_desc.set_description("Slices its input along one axis into outputs without that axis");
            op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
        },
    .bases = {&Split::class_record},
};

}  // namespace corvane
