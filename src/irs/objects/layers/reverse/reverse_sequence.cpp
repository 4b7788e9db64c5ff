// ReverseSequence with run-time lengths: shapes, the generated-code view, the ONNX import and
// export, and the class record.
#include "irs/objects/layers/reverse/reverse_sequence.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/gather/gather.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

// Sets the type on its own copy of the description, so the constructor does not depend on the
// caller having set it.
AILayerDescription as_reverse_sequence(AILayerDescription d) {
    d.layer_type = AILayerType::REVERSE_SEQUENCE;
    return d;
}

// These attributes are filled at different stages: the constructor guarantees the two axes,
// compute_shapes records "data_rank", and check_c_implementation writes "c_dims" for the
// rendering.
const std::vector<std::string> kReverseSequenceOptional = {"batch_axis", "time_axis", "data_rank", "indices_rank",
                                                           "c_dims"};

}  // namespace

ReverseSequence::ReverseSequence(AILayerDescription description)
    : AILayer(as_reverse_sequence(std::move(description)), {}, kReverseSequenceOptional) {
    // Values from the import win; the defaults, the same as in import_onnx_layer, mean time first
    // and batch second. Later code reads both attributes without a fallback, so they must exist
    // from here on.
    if (!is_attribute("batch_axis")) set_attribute("batch_axis", Value(std::int64_t{1}));
    if (!is_attribute("time_axis")) set_attribute("time_axis", Value(std::int64_t{0}));
}

std::optional<ValueMap> ReverseSequence::_get_complexity(const ShapeList& in_shapes, const ShapeList&) {
    if (in_shapes.empty() || !in_shapes[0]) throw IndexError(fmt::format("{}: no input shape", get_name()));
    // The lengths are known only at run time, so the cost is that of a full sample, however short
    // the sequences turn out to be.
    return _to_complexity(in_shapes[0]->get_sample_size());
}

// Index 0 is the answer for both directions, so the lengths at input 1 are not reported here.
std::vector<int> ReverseSequence::get_independent_formats_idx(Direction direction) const {
    ai_assert(direction == Direction::INPUT || direction == Direction::OUTPUT,
              "Direction must be either INPUT or OUTPUT");
    return {0};
}

AIFormatMap ReverseSequence::compute_formats(AIGraph& graph, bool skip_out_formats) {
    // The base class is told to skip the outputs whatever the caller asked, so that the output
    // format can be taken from the data input below. Equal formats are what lets
    // check_c_implementation move the elements without going through floats. An "out_0" that is
    // already in the map is left alone.
    AIFormatMap m = AILayer::compute_formats(graph, true);
    if (!skip_out_formats && !m.contains("out_0") && m.contains("in_0")) m.insert_or_assign("out_0", m.at("in_0"));
    return m;
}

// Gives the data sizes as the model numbers them, by keeping the last "data_rank" sizes of the
// held shape. Data of (5, 2, 8) held as (1, 5, 2, 8) with "data_rank" 3 gives (5, 2, 8), so
// "batch_axis" and "time_axis" still point at the right sizes.
ShapeValues ReverseSequence::model_dims(const AIShape& data) const {
    const ShapeValues& dv = data.get_values();
    const auto rank = static_cast<std::size_t>(get_attribute("data_rank", Value(std::int64_t(dv.size()))).as_int());
    // A recorded rank above the held one returns the whole shape; the subtraction below would
    // otherwise start before the first element.
    if (rank > dv.size()) return dv;
    return ShapeValues(dv.end() - static_cast<std::ptrdiff_t>(rank), dv.end());
}

AILayer::ComputedShapes ReverseSequence::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                        const std::optional<ValueArrays>&) {
    if (input_shapes.size() < 2 || !input_shapes[0] || !input_shapes[1])
        throw IndexError(fmt::format("ReverseSequence {}: data and sequence_lens shapes are needed", get_name()));
    const AIShape& data = *input_shapes[0];
    // Recorded once and then left alone: if a batch of one is later put in front, a second call
    // must not replace rank 3 by 4, or model_dims would keep the extra axis and both axis numbers
    // would be off by one.
    if (!is_attribute("data_rank")) set_attribute("data_rank", Value(static_cast<std::int64_t>(data.size())));
    const ShapeValues dims = model_dims(data);
    const std::int64_t b = get_attribute("batch_axis").as_int(), t = get_attribute("time_axis").as_int();
    // The axes must be 0 and 1 in either order. Equal values are refused, and so are negative
    // ones, since nothing normalizes them before this test.
    if (!((b == 0 && t == 1) || (b == 1 && t == 0)))
        throw InvalidModelError(fmt::format("ReverseSequence {}: batch_axis {} and time_axis {} (one must be 0, the "
                                            "other 1)",
                                            get_name(), b, t));
    // Has to come before the batch size is read, as "batch_axis" may be 1 and would index past the
    // end of a rank 1 shape.
    if (dims.size() < 2)
        throw InvalidModelError(fmt::format("ReverseSequence {}: data of rank {} (2 or more needed)", get_name(),
                                            dims.size()));
    const ShapeValues lens = model_indices_sizes(*this, *input_shapes[1]);
    const std::int64_t batch = dims[static_cast<std::size_t>(b)];
    // There is one length for each batch entry: data of (5, 2, 8) with "batch_axis" 1 needs
    // lengths of shape (2).
    if (lens.size() != 1 || lens[0] != batch)
        throw InvalidModelError(fmt::format("ReverseSequence {}: sequence_lens of shape {} for a batch of {} (axis {} "
                                            "of {})",
                                            get_name(), lens, batch, b, dims));
    ComputedShapes r;
    r.input_shapes = input_shapes;
    r.output_shapes = {input_shapes[0]};
    return r;
}

bool ReverseSequence::_optimize_add_batch_one() { return indexed_add_batch_one(*this, {1}); }

void ReverseSequence::check_c_implementation(const OptimizationObjective*, Context*) {
    const ShapeList& ins = get_shapes(Direction::INPUT);
    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    if (ins.size() < 2 || !ins[0] || !ins[1] || outs.empty() || !outs[0])
        throw IndexError(fmt::format("ReverseSequence {}: no shapes", get_name()));
    // Every refusal comes before a C format or shape is written.
    const AIFormatPtr lens = get_format("in_1");
    // A length is a count of time steps, so quantized codes, which mean something only together
    // with a scale, are not accepted.
    if (!lens->is_non_quantized_integer() || (lens->get_bit_size() != 32 && lens->get_bit_size() != 64))
        throw NotImplementedError(fmt::format("ReverseSequence {}: sequence_lens of format {} (32- or 64-bit "
                                              "integers only)",
                                              get_name(), lens->str()));
    const AIFormatPtr data = get_format("in_0"), out = get_format("out_0");
    const int bits = data->get_bit_size();
    if (*data == *out && (bits == 8 || bits == 16 || bits == 32)) {
        // Stands ahead of _keep_original_formats so that the check is done before formats are
        // written.
        check_indexed_formats(*this, 0, {1});
        _keep_original_formats();
    } else {
        // Codes of two scales (a QDQ pair of other parameters): moved as their real values.
        set_format("c_in_0", AIFormat::get_default_float32());
        set_format("c_out_0", AIFormat::get_default_float32());
        // The lengths keep their integer format even when the data goes through floats.
        set_format("c_in_1", lens);
    }
    // The kernel walks the flat tensors in the model's order: the C shapes keep the model's sizes.
    get_shapes(Direction::INPUT, Implementation::C) = {std::make_shared<AIShape>(ins[0]->to_c_channel_last()),
                                                       std::make_shared<AIShape>(ins[1]->to_c_channel_last())};
    get_shapes(Direction::OUTPUT, Implementation::C) = {std::make_shared<AIShape>(outs[0]->to_c_channel_last())};
    // Stored for render_layer_params, which reads it without a default, so this method has to run
    // first. These are the model's sizes, without a batch axis put in front, to match the two axis
    // numbers rendered beside them.
    set_attribute("c_dims", Value(model_dims(*ins[0])));
}

std::vector<std::string> ReverseSequence::get_c_functions() const {
    return {"reverse_sequence", "forward_reverse_sequence", "reverse_sequence", ""};
}

std::pair<std::vector<std::string>, std::vector<CConf>> ReverseSequence::render_layer_params(const CConf&) {
    // The sizes are written as signed 32-bit integers, whatever the format of the data or the
    // lengths.
    const AIFormat s32(AIFormatType::SIGNED, 32);
    auto record = std::make_shared<ValueMap>();
    record->insert_or_assign("values", Value(get_attribute("c_dims").as_list()));
    auto [strings, arrays] = _build_param_array(get_name(), "dims", ParamList{record}, &s32);
    // The two axes are plain scalars and join the strings that _build_param_array returned for the
    // "dims" array.
    for (const auto& s : _render_scalar({"batch_axis", "time_axis"},
                                        {std::to_string(get_attribute("batch_axis").as_int()),
                                         std::to_string(get_attribute("time_axis").as_int())}))
        strings.push_back(s);
    return {strings, arrays};
}

// Builds a single layer description and copies the axes as the node gives them; whether they form
// a valid pair is tested later, in compute_shapes.
std::vector<AILayerDescription> ReverseSequence::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::REVERSE_SEQUENCE;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("batch_axis",
                                   Value(get_onnx_param(attr, "batch_axis", Value(std::int64_t{1})).as_int()));
    d.attributes->insert_or_assign("time_axis",
                                   Value(get_onnx_param(attr, "time_axis", Value(std::int64_t{0})).as_int()));
    // The call hands out pointers to const formats while a description holds non-const ones. The
    // cast shares the format object and does not copy it, so a change made through the layer is
    // seen by other holders too.
    for (const auto& [k, f] : call.formats) d.formats.insert_or_assign(k, std::const_pointer_cast<AIFormat>(f));
    return {std::move(d)};
}

void ReverseSequence::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("Reshape layer");
    op_desc.set_description("Reverses the first sequence_lens[b] time steps of each batch entry b");
    op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8", "int16"});
    op_desc.add_notes("batch_axis and time_axis are 0 and 1, in either order");
    op_desc.add_notes("a length outside [0, time steps] stops the network with the layer's error");
}

// ---------------------------------------------------------------- ONNX export

std::tuple<bool, bool, std::string> ReverseSequence::has_onnx_corresponding_layer() const {
    return {true, false, "ReverseSequence"};
}

// Builds up to five nodes: a reshape of the data, a reshape and a cast of the lengths, the
// operator itself, and a reshape back. They are appended in that order because ONNX wants a node's
// inputs to be produced by earlier nodes.
OnnxTensorNode ReverseSequence::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                                     const std::vector<AILayerPtr>&, bool, bool) {
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (tensors.size() != 2 || ins.size() < 2 || !ins[0] || !ins[1] || outs.empty() || !outs[0])
        throw AssertionError(fmt::format("ONNX export of ReverseSequence {}: {} inputs, the data and the lengths "
                                         "expected",
                                         get_name(), tensors.size()));
    const std::string base = fmt::format("ReverseSequence_{}", index);
    OnnxTensorNode out;
    // A working copy of the input names: each node put in front replaces the name it consumes, so
    // the next step reads the latest tensor.
    std::vector<std::string> inputs = tensors;
    // Read at the model's ranks: a batch of one put in front of the data or the lengths goes.
    const ShapeValues dims = model_dims(*ins[0]);
    // Data held as (1, 5, 2, 8) for a model rank of 3 is reshaped to (5, 2, 8), since the node's
    // axis numbers count in the model's dimensions.
    if (dims.size() != ins[0]->size()) {
        const std::string name = base + "_data_at_rank";
        add_onnx_reshape_to(out, inputs[0], name, dims);
        inputs[0] = name;
    }
    const std::int64_t batch = dims[static_cast<std::size_t>(get_attribute("batch_axis").as_int())];
    // Lengths held as (1, 2) for a batch of 2 go back to (2), because the operator takes a vector
    // of lengths.
    if (ins[1]->size() != 1) {
        const std::string name = base + "_lens_at_rank";
        add_onnx_reshape_to(out, inputs[1], name, {batch});
        inputs[1] = name;
    }
    // The operator takes int64 lengths; the graph may hold them as int32.
    if (onnx_export_type(*this, "in_1") != onnx::TensorProto::INT64) {
        const std::string name = base + "_lens_int64";
        // Reads inputs[1] after the possible reshape, so the cast applies to the vector and not to
        // the tensor as the graph holds it.
        out.nodes.push_back(onnx_node("Cast", {inputs[1]}, {name}, name));
        add_onnx_attribute(out.nodes.back(), "to", static_cast<std::int64_t>(onnx::TensorProto::INT64));
        inputs[1] = name;
    }
    const ShapeValues& ov = outs[0]->get_values();
    const bool reshaped = dims.size() != ov.size();
    // The last node must produce the "_out_0" name that is declared as the output below. When a
    // reshape still follows, the operator writes to an intermediate name instead.
    const std::string result = reshaped ? base + "_at_rank" : base + "_out_0";
    onnx::NodeProto node = onnx_node("ReverseSequence", inputs, {result}, base);
    add_onnx_attribute(node, "batch_axis", get_attribute("batch_axis").as_int());
    add_onnx_attribute(node, "time_axis", get_attribute("time_axis").as_int());
    out.nodes.push_back(std::move(node));
    if (reshaped) {
        // Restores the held output shape, for example (5, 2, 8) back to (1, 5, 2, 8), so the
        // tensor agrees with the sizes declared for it below.
        add_onnx_reshape(out, base, result, base + "_out_0", {ov.begin(), ov.end()});
    }
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx_export_type(*this), ov));
    // Hands the caller the names the operator really consumes, which differ from the ones passed
    // in when a reshape or cast was added.
    tensors = inputs;
    return out;
}

// Registers the ONNX operator as the one source of this layer, with import_onnx_layer as its
// importer.
const LayerClassInfo ReverseSequence::class_record{
    .name = "ReverseSequence",
    .layer_type = AILayerType::REVERSE_SEQUENCE,
    .operators = {.onnx = {"ReverseSequence"}},
    .construct = &construct_layer<ReverseSequence>,
    .import_onnx_layer = &ReverseSequence::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &ReverseSequence::get_description,
    .bases = {&DataMovementLayer::class_record},
};

}  // namespace corvane
