/*
 * Divides a tensor into consecutive parts along one axis, from model import to the parameters of
 * the C kernel. The two importers store the axis as a position, the output count and, where given,
 * the part sizes as attributes. compute_shapes turns that position into a named axis, which
 * kernel_split_axis reads back later, so shapes have to be computed before the C check and the
 * rendering. Shape computation and constant folding both take their sizes from part_sizes, so the
 * two agree on where each part begins and ends.
 */
#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/layers/split/split.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "irs/objects/n_runs.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// Stamps the type before the base class receives the description, so whatever layer_type the
// caller left there is overwritten.
AILayerDescription as_split(AILayerDescription d) {
    d.layer_type = AILayerType::SPLIT;
    return d;
}

// Accepts both forms the sizes come in, an array or a list of ints. A value that is neither gives
// an empty vector, which part_sizes takes as a request for equal parts.
std::vector<std::int64_t> split_sizes_of(const Value& v) {
    std::vector<std::int64_t> out;
    if (v.is_array()) return v.as_array()->to_int64s();
    if (v.is_list())
        for (const Value& x : v.as_list()) out.push_back(x.as_int());
    return out;
}

}  // namespace

Split::Split(AILayerDescription description)
    : AILayer(as_split(std::move(description)), {},
              std::vector<std::string>{"orig_axis", "split", "n_outputs", "ir_axis", "c_axis"}) {}

int Split::_get_output_tensors_number() const { return static_cast<int>(get_attribute("n_outputs").as_int()); }

// Moves constant sizes from the second input into the "split" attribute, replacing what import
// stored there. part_sizes looks only at the attribute, so this has to happen before shapes are
// computed; otherwise sizes given as an input would be ignored and equal parts assumed. With fewer
// than two inputs the attribute stays as it is.
void Split::absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>& input_values) {
    if (!input_values || input_values->size() < 2) return;
    if (!(*input_values)[1])
        throw NotImplementedError(fmt::format("Split {}: part sizes computed by the model (only constant sizes are "
                                              "supported)", get_name()));
    const std::vector<std::int64_t> sizes = (*input_values)[1]->to_int64s();
    set_attribute("split", Value(ValueList(sizes.begin(), sizes.end())));
}

// Returns exactly n_outputs sizes, each positive and together equal to axis_size, or throws.
// Callers can therefore add them up as offsets without further checks.
std::vector<std::int64_t> Split::part_sizes(std::int64_t axis_size) const {
    const std::int64_t n = _get_output_tensors_number();
    std::vector<std::int64_t> sizes = split_sizes_of(get_attribute("split", Value()));
    // One size of -1 (TFLite SPLIT_V): what the others leave of the axis.
    if (std::count(sizes.begin(), sizes.end(), -1) == 1) {
        // For an axis of 10 and sizes (3, -1, 2), rest ends as 10 - 3 - 2 = 5 and the parts become
        // (3, 5, 2). The -1 itself is skipped in the subtraction, as it is a marker and not a
        // size.
        std::int64_t rest = axis_size;
        for (std::int64_t s : sizes) rest -= s == -1 ? 0 : s;
        std::replace(sizes.begin(), sizes.end(), std::int64_t{-1}, rest);
    }
    if (sizes.empty()) {
        // Equal parts; when the axis does not divide, the last part is the smaller one.
        const std::int64_t part = (axis_size + n - 1) / n;
        // The part size is rounded up: an axis of 7 in 3 parts gives 3, 3, 1. With many outputs
        // the axis can run out early: 6 in 5 parts gives 2, 2, 2, 0 and then -2, which max lifts
        // to 0. Such empty parts are refused at the end of the method.
        for (std::int64_t k = 0; k < n; ++k) sizes.push_back(std::max<std::int64_t>(0, std::min(part, axis_size - k * part)));
    }
    std::int64_t total = 0;
    for (std::int64_t s : sizes) total += s;
    if (static_cast<std::int64_t>(sizes.size()) != n || total != axis_size)
        throw InvalidModelError(fmt::format("Split {}: parts {} for {} outputs along an axis of {}", get_name(),
                                            fmt::join(sizes, ", "), n, axis_size));
    // The sum alone does not prove the sizes usable. Sizes (8, -1, 5) on an axis of 10 resolve to
    // (8, -3, 5), which still adds up to 10, and two entries of -1 are never resolved at all; both
    // cases stop here.
    for (std::int64_t s : sizes)
        if (s <= 0)
            throw NotImplementedError(fmt::format("Split {}: an empty part (parts {})", get_name(), fmt::join(sizes, ", ")));
    return sizes;
}

bool Split::_optimize_add_batch_one() {
    // Taken before the base call, which may change the input shapes: the helper below needs the
    // earlier shapes to tell how the axis position moved.
    const ShapeList old_inputs = get_shapes(Direction::INPUT, Implementation::DL);
    const bool changed = _base_optimize_add_batch_one();
    // Only c_axis is refreshed, the attribute from which the kernel's axis is derived.
    if (const auto axis = move_orig_axis_past_batch_one(*this, old_inputs, "Split")) set_attribute("c_axis", axis_value(*axis));
    return changed;
}

// Besides returning shapes, this records the resolved axis in the attributes. For an input of (1,
// 8, 8, 6) split at position 3 into two equal parts, each output is (1, 8, 8, 3) with the input's
// axis order.
AILayer::ComputedShapes Split::compute_shapes(AIGraph*, const ShapeList& input_shapes, const std::optional<ValueArrays>&) {
    if (input_shapes.empty() || !input_shapes.front())
        throw AssertionError(fmt::format("Split {} has no input shape", get_name()));
    const AIShape& in = *input_shapes.front();
    const AIShapeMap axis =
        axis_at_position(*this, "Split", get_attribute("orig_axis", Value(std::int64_t{0})).as_int(), in);
    set_attribute("ir_axis", axis_value(axis));
    // Starts out equal to ir_axis; _optimize_add_batch_one may set it anew later.
    set_attribute("c_axis", axis_value(axis));
    ComputedShapes out;
    // Every port keeps its shape, the sizes' too: their edge stays until the constant goes (with
    // its shape) in the removal of constant layers, and the list must cover the edges till then.
    out.input_shapes = input_shapes;
    for (std::int64_t size : part_sizes(in.get_value(axis))) {
        ShapeValues values;
        for (AIShapeMap a : in.get_shape_map()) values.push_back(a == axis ? size : in.get_value(a));
        out.output_shapes.push_back(std::make_shared<AIShape>(values, in.get_shape_map()));
    }
    return out;
}

// Folds the split when the data input is a known constant, by cutting the array itself. The result
// has one entry per output, and the entries stay null when the data is unknown.
std::optional<AILayer::ValueArrays> Split::compute_out_values(const ShapeList&, const std::optional<ValueArrays>& input_values,
                                                              const ShapeList&) {
    ValueArrays result(static_cast<std::size_t>(_get_output_tensors_number()), nullptr);
    if (!input_values || input_values->empty() || !(*input_values)[0]) return result;
    const NdArray& value = *(*input_values)[0];
    // A constant holds the model's own layout: the axis is the node's position.
    const std::int64_t p = get_attribute("orig_axis", Value(std::int64_t{0})).as_int();
    // A negative position counts from the end: -1 on a value of rank 4 becomes 3. A position still
    // out of range leaves the results null instead of throwing.
    const int at = static_cast<int>(p < 0 ? value.ndim() + p : p);
    if (at < 0 || at >= value.ndim()) return result;
    std::int64_t start = 0;
    const std::vector<std::int64_t> sizes = part_sizes(value.dim(at));
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        // Each part begins where the previous one ended: sizes (3, 5, 2) cut the ranges 0 to 3, 3
        // to 8 and 8 to 10, the end excluded.
        result[k] = std::make_shared<NdArray>(value.slice(at, start, start + sizes[k], 1));
        start += sizes[k];
    }
    return result;
}

// Gives each further output the format of out_0, since the parts are copies and
// check_c_implementation demands one format throughout. If the base class supplies no out_0,
// nothing is added.
AIFormatMap Split::compute_formats(AIGraph& graph, bool skip_out_formats) {
    AIFormatMap formats = AILayer::compute_formats(graph, skip_out_formats);
    if (formats.contains("out_0"))
        for (int k = 1; k < _get_output_tensors_number(); ++k)
            formats.insert_or_assign(fmt::format("out_{}", k), formats.at("out_0"));
    return formats;
}

// Yields the axis as the kernel sees it and how many separate splits it has to run. The check and
// the rendering both call this, so the axis that was approved is the one written out.
std::pair<AIShapeMap, std::int64_t> Split::kernel_split_axis() const {
    const AIShapeMap axis = value_axis(get_attribute("c_axis"));
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    // An axis counted into the tensors' n (read on the code's channel-last view: a channel-first
    // labelling lists the channel before the axes of n): the kernel splits n, once for each
    // sample of the n axes outside it.
    if (!ins.empty() && ins[0])
        if (const auto run = n_run(ins[0]->to_c_channel_last(), axis)) return {AIShapeMap::BATCH, run->outer};
    return {axis, 1};
}

void Split::check_c_implementation(const OptimizationObjective*, Context*) {
    // absorb_constant_inputs copies the sizes but leaves the input in place; a second input still
    // present at this stage is therefore rejected.
    if (get_shapes(Direction::INPUT).size() > 1)
        throw NotImplementedError(fmt::format("Split {}: part sizes computed by the model (only constant sizes are "
                                              "supported)", get_name()));
    AIShapeMap axis = kernel_split_axis().first;
    // Tests the kernel's axis and not c_axis, so an axis outside these four still passes when it
    // is counted into n, as it then arrives as BATCH.
    if (axis != AIShapeMap::CH && axis != AIShapeMap::W && axis != AIShapeMap::H && axis != AIShapeMap::BATCH)
        throw NotImplementedError(fmt::format("Split {}: along the {} axis (batch, height, width or channel only)",
                                              get_name(), ai_enum_name(axis)));
    const AIFormatPtr in = get_format("in_0");
    for (int k = 0; k < _get_output_tensors_number(); ++k) {
        const AIFormatPtr out = get_format(fmt::format("out_{}", k));
        if (out->str() != in->str())
            throw NotImplementedError(fmt::format("Split {}: output {} of format {} from an input of format {} (the "
                                                  "parts are copies)", get_name(), k, out->str(), in->str()));
    }
    // Reached only after the checks above have passed, so a refused layer does not get these
    // changes.
    _keep_original_formats();
    _set_c_activation_shapes();
}

std::vector<std::string> Split::get_c_functions() const { return {"split", "forward_split", "split", ""}; }

std::pair<std::vector<std::string>, std::vector<CConf>> Split::render_layer_params(const CConf&) {
    const auto [axis, n_outer] = kernel_split_axis();
    // n_outer is written only when it differs from 1; the ordinary case renders the axis alone.
    if (n_outer != 1)
        return {_render_scalar({"axis", "n_outer"}, {std::to_string(to_c(axis)), std::to_string(n_outer)}), {}};
    return {_render_scalar({"axis"}, {std::to_string(to_c(axis))}), {}};
}

std::vector<AILayerDescription> Split::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& info = call.layer_info.as_map();
    const ValueMap& attr = info.at("attr").as_map();
    std::int64_t n = 0;
    std::vector<std::int64_t> positions;
    for (const Value& v : info.at("output_positions").as_list()) positions.push_back(v.as_int());
    // The outputs in use must be 0, 1, 2 and so on without a gap. Positions (0, 2) fail at k = 1,
    // because later code numbers the parts by their place in the list and would hand the second
    // part to the third output.
    for (std::size_t k = 0; k < positions.size(); ++k)
        if (positions[k] != static_cast<std::int64_t>(k))
            throw NotImplementedError(fmt::format("Split {}: output {} of the node is left out", call.layer_name, k));
    n = static_cast<std::int64_t>(positions.size());
    // The part sizes as a graph input would be the outputs' shapes, known only at run time; the
    // generated code's buffers have fixed sizes.
    if (onnx_input_is_graph_input(call, 1))
        throw NotImplementedError(fmt::format("Split {}: its part sizes input '{}' is a graph input (only constant "
                                              "sizes are supported: they give the outputs' shapes)",
                                              call.layer_name, onnx_input_name(call, 1)));
    if (attr.contains("num_outputs") && attr.at("num_outputs").as_int() != n)
        throw ValueError(fmt::format("num_outputs {} for {} outputs", attr.at("num_outputs").as_int(), n));
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::SPLIT;
    d.attributes = std::make_shared<ValueMap>();
    // Stored as the node gives it, negative values included; it is resolved against the input's
    // rank once that is known.
    d.attributes->insert_or_assign("orig_axis", Value(attr.contains("axis") ? attr.at("axis").as_int() : 0));
    d.attributes->insert_or_assign("n_outputs", Value(n));
    if (attr.contains("split")) {
        const std::vector<std::int64_t> sizes = split_sizes_of(attr.at("split"));
        d.attributes->insert_or_assign("split", Value(ValueList(sizes.begin(), sizes.end())));
    }
    return {std::move(d)};
}

// SPLIT takes the axis first; SPLIT_V the sizes and the axis after the data.
int Split::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "SPLIT") return -1;
    if (layer_type == "SPLIT_V") return 2;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

std::vector<TfliteImportedLayer> Split::import_tflite_layer(const TfliteImportCall& call) {
    const std::string type = call.layer_type();
    // Reads an input that must be constant. A tensor that is absent and one without extractable
    // data end in the same error, so the callers below always receive values.
    auto constant = [&](int input, const char* what) {
        const tflite::Tensor* t = extract_input_tensor(call.model, call.raw_layer, input);
        std::optional<NdArray> v = t ? extract_array(call.tflite_helper, call.context, call.model, *t) : std::nullopt;
        if (!v) throw NotImplementedError(fmt::format("{}: its {} computed by the model (only a constant is supported)",
                                                      type, what));
        return v->to_int64s();
    };
    const std::vector<std::int64_t> axis = constant(type == "SPLIT" ? 0 : 2, "axis");
    // Guards the axis[0] read below against an empty tensor and refuses several axes.
    if (axis.size() != 1) throw InvalidModelError(fmt::format("{}: an axis of {} values", type, axis.size()));
    AILayerDescription d;
    d.layer_type = AILayerType::SPLIT;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("orig_axis", Value(axis[0]));
    const auto outputs = static_cast<std::int64_t>(call.raw_layer.outputs() ? call.raw_layer.outputs()->size() : 0);
    d.attributes->insert_or_assign("n_outputs", Value(outputs));
    if (type == "SPLIT_V") {
        // A size of -1 is kept as it is, since the length of the axis is not looked at here;
        // part_sizes resolves it later.
        const std::vector<std::int64_t> sizes = constant(1, "size_splits");
        d.attributes->insert_or_assign("split", Value(ValueList(sizes.begin(), sizes.end())));
    }
    for (const auto& [key, f] : call.out_fmts) d.formats.insert_or_assign(key, f);
    return {TfliteImportedLayer{std::move(d), {}}};
}

const LayerClassInfo Split::class_record{
    .name = "Split",
    .layer_type = AILayerType::SPLIT,
    .operators = {{}, {"Split"}, {"SPLIT", "SPLIT_V"}},
    .construct = &construct_layer<Split>,
    .import_onnx_layer = &Split::import_onnx_layer,
    .import_tflite_layer = &Split::import_tflite_layer,
    .get_tflite_params_count = &Split::get_tflite_params_count,
    // An ONNX axis is a position of the node's channel-first shape.
    .is_onnx_channel_first = [](Logger*, AILayerType) { return true; },
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            // For other toolboxes the descriptor is left untouched.
            if (op_desc.toolbox() != DLFramework::ONNX) return;
            op_desc.set_category("split operator");
            op_desc.set_description("Splits a tensor into consecutive parts along one axis");
        },
    .bases = {&MultipleOutputLayer::class_record},
};

}  // namespace corvane
