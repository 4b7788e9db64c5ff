// GatherElements: shapes, the generated-code view, the ONNX import and the class record.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/gather/gather.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

// Takes the ONNX GatherElements operator from import to the parameters of its C kernel. The import
// writes the axis and the handling of negative indices as attributes, and the constructor fixes
// the layer type and fills in a default axis. Shape computation then builds the output from the
// indices' sizes. The C check stores the C shapes and the walk (dims, index dims, axis), which the
// rendering of the parameters reads back, so the check has to run before the rendering.
AILayerDescription as_gather_elements(AILayerDescription d) {
    d.layer_type = AILayerType::GATHER_ELEMENTS;
    return d;
}

// Attributes the layer may carry without requiring them: negative_from_end and onnx_rank come from
// the ONNX import, and the c_ names describe the kernel's walk.
const std::vector<std::string> kGatherElementsOptional = {"orig_axis", "negative_from_end", "data_rank", "indices_rank",
                                            "c_dims",    "c_idims",           "c_axis",    "onnx_rank"};

}  // namespace

GatherElements::GatherElements(AILayerDescription description)
    : AILayer(as_gather_elements(std::move(description)), {}, kGatherElementsOptional) {
    // Later code reads orig_axis without a default, so a description that lacks it gets 0 here,
    // the same default the ONNX import uses.
    if (!is_attribute("orig_axis")) set_attribute("orig_axis", Value(std::int64_t{0}));
}

std::vector<int> GatherElements::get_independent_formats_idx(Direction direction) const {
    return data_port_formats_idx(direction);
}

AIFormatMap GatherElements::compute_formats(AIGraph& graph, bool skip_out_formats) {
    return formats_with_output_of(*this, graph, skip_out_formats);
}

// The output has the indices' sizes, behind whatever leading axes the data holds beyond the
// model's rank. With data (1, 3, 4), a rank of 2 and indices (2, 4), the leading 1 is kept and the
// output is (1, 2, 4).
AILayer::ComputedShapes GatherElements::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                       const std::optional<ValueArrays>&) {
    if (input_shapes.size() < 2 || !input_shapes[0] || !input_shapes[1])
        throw IndexError(fmt::format("GatherElements {}: data and indices shapes are needed", get_name()));
    const AIShape& data = *input_shapes[0];
    const ShapeValues& dv = data.get_values();
    const auto rank = elements_data_rank(*this, dv);
    const ShapeValues iv = model_indices_sizes(*this, *input_shapes[1]);
    // Only the trailing rank sizes of the data are checked against the indices, so orig_axis
    // counts within the model's own axes and an added leading axis does not shift it.
    check_elements_indices(*this, "GatherElements", ShapeValues(dv.end() - rank, dv.end()), iv, nullptr,
                           get_attribute("orig_axis").as_int());
    ShapeValues sizes(dv.begin(), dv.end() - rank);
    sizes.insert(sizes.end(), iv.begin(), iv.end());
    AIGraph* graph = _graph();
    // A layer outside a graph is treated as channel last.
    const bool channel_last = !(graph && graph->get_channel_first());
    ComputedShapes r;
    r.output_shapes = {std::make_shared<AIShape>(
        sizes, AIShape::build_shape_map(data.has_axis(AIShapeMap::BATCH), channel_last, sizes.size()))};
    return r;
}

// Settles in which order the kernel walks the three tensors, or stops when no single order fits
// them. The attributes and C shapes are written at the end, after the checks made here have
// passed.
void GatherElements::check_c_implementation(const OptimizationObjective*, Context*) {
    const ShapeList& ins = get_shapes(Direction::INPUT);
    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    if (ins.size() < 2 || !ins[0] || !ins[1] || outs.empty() || !outs[0])
        throw IndexError(fmt::format("GatherElements {}: no shapes", get_name()));
    check_indexed_formats(*this, 0, {1});
    const ShapeValues& dv = ins[0]->get_values();
    const auto rank = elements_kernel_rank(*this, "GatherElements", dv);
    const ShapeValues iv = model_indices_sizes(*this, *ins[1]);
    const std::int64_t a = get_attribute("orig_axis").as_int();
    // The kernel walks the flat tensors in the order of the dims it is given. Where the code lays
    // a buffer out in another order than the model's (channels last), data, indices and output of
    // the same axes are walked in that memory order: the gather along the model's axis is the
    // same gather of the buffers as they lie. Constant indices are held in the model's order, and
    // tensors of other axes would each need their own order: those stop.
    const ShapeValues model_dims(dv.end() - rank, dv.end());
    // A batch above one is held on an axis behind a batch of one the model does not have: the
    // leading axes of one element beyond the model's rank hold nothing to walk.
    const auto lead = static_cast<std::ptrdiff_t>(dv.size()) - rank;
    // The test of lead comes first because a negative one would put the end of the range before
    // its start. With lead 0 the range is empty and the result is true.
    const bool lead_of_ones = lead >= 0 && std::all_of(dv.begin(), dv.begin() + lead, [](std::int64_t v) { return v == 1; });
    // Starts as the identity, the model's own order, and is replaced further down only if a tensor
    // is laid out differently.
    std::vector<std::size_t> order(static_cast<std::size_t>(rank));
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    bool moved = false;
    for (const auto& [what, s] : {std::pair<const char*, const AIShapePtr&>{"data", ins[0]}, {"indices", ins[1]},
                                  {"output", outs[0]}}) {
        // A tensor whose memory order already matches the model's asks nothing of the others; if
        // that holds for all three, their axes are not compared at all.
        if (!gather_code_order_differs(*s)) continue;
        const AIGraph* graph = get_graph();
        bool constant_indices = false;
        // The indices arrive at input port 1; a placeholder as their producer marks them as
        // constant.
        if (graph != nullptr)
            for (const auto& [p, edge] : graph->get_predecessor_layers_with_ports(this))
                if (edge.second == 1 && p->is_placeholder()) constant_indices = true;
        const ShapeValues& held_iv = ins[1]->get_values();
        // The order of these conditions matters: lead_of_ones ensures that lead is not negative,
        // and the equal sizes ensure that held_iv has lead entries to step over, before the two
        // ranges are compared. The indices must hold the same leading ones as the data, followed
        // by exactly the model's index sizes.
        const bool same_axes = ins[0]->get_shape_map() == ins[1]->get_shape_map() &&
                               ins[0]->get_shape_map() == outs[0]->get_shape_map() && lead_of_ones &&
                               held_iv.size() == dv.size() &&
                               std::equal(held_iv.begin(), held_iv.begin() + lead, dv.begin()) &&
                               std::equal(held_iv.begin() + lead, held_iv.end(), iv.begin(), iv.end());
        // Constant indices are an obstacle only when their own layout would differ; if just the
        // data or the output moves, they do not stop the layer by themselves.
        if (!same_axes || (constant_indices && gather_code_order_differs(*ins[1])))
            throw NotImplementedError(fmt::format(
                "GatherElements {}: its {} {} is channel first, which the generated code lays out channel last; the "
                "kernel walks one order for all three tensors ({})",
                get_name(), what, s->str(),
                same_axes ? "constant indices are held in the model's order"
                          : "data, indices and output of other axes"));
        moved = true;
    }
    // One order serves all three tensors, since a move was accepted only with equal shape maps.
    // Positions in front of the model's axes are dropped and the rest shifted down: with lead 1, a
    // memory order of 0, 2, 3, 1 becomes 1, 2, 0.
    if (moved) {
        order.clear();
        for (std::size_t p : gather_c_memory_order(*ins[0]))
            if (static_cast<std::ptrdiff_t>(p) >= lead) order.push_back(p - static_cast<std::size_t>(lead));
    }
    _keep_original_formats();
    // The C shapes are the tensors as the code holds them; c_dims, c_idims and c_axis give the walk.
    get_shapes(Direction::INPUT, Implementation::C) = {std::make_shared<AIShape>(ins[0]->to_c_channel_last()),
                                                       std::make_shared<AIShape>(ins[1]->to_c_channel_last())};
    get_shapes(Direction::OUTPUT, Implementation::C) = {std::make_shared<AIShape>(outs[0]->to_c_channel_last())};
    // The axis is passed as a position in the model's order, like model_dims and iv, and a
    // negative one is counted from the end first: -1 with rank 3 becomes 2.
    set_elements_walk(*this, order, model_dims, iv, static_cast<std::size_t>(a < 0 ? a + rank : a));
}

std::vector<std::string> GatherElements::get_c_functions() const {
    return {"gather_elements", "forward_gather_elements", "gather_elements", ""};
}

// Renders the two size arrays first, then the scalars. c_axis is read without a default, so it
// must have been set by then.
std::pair<std::vector<std::string>, std::vector<CConf>> GatherElements::render_layer_params(const CConf&) {
    std::vector<std::string> strings;
    std::vector<CConf> arrays;
    append_s32_attribute_arrays(*this, {"dims", "idims"}, strings, arrays);
    // A description that does not carry the attribute renders 0, which leaves negative indices
    // uncounted from the end.
    const bool from_end = get_attribute("negative_from_end", Value(false)).truthy();
    for (const auto& s : _render_scalar({"axis", "negative_from_end"},
                                        {std::to_string(get_attribute("c_axis").as_int()), from_end ? "1" : "0"}))
        strings.push_back(s);
    return {strings, arrays};
}

// Serves both operator names of the class record, but builds a layer for GatherElements alone: a
// loss node that still has its own name here was not converted earlier and stops with the node's
// name.
std::vector<AILayerDescription> GatherElements::import_onnx_layer(const OnnxImportCall& call) {
    // The importer writes a NegativeLogLikelihoodLoss of float scores and integer targets as
    // GatherElements, Gather, Where and reductions before the walk.
    if (call.layer_type == "NegativeLogLikelihoodLoss")
        throw NotImplementedError(fmt::format("NegativeLogLikelihoodLoss node {}: only float32 scores with int32 or "
                                              "int64 targets are converted",
                                              call.layer_name));
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::GATHER_ELEMENTS;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("orig_axis", Value(get_onnx_param(attr, "axis", Value(std::int64_t{0})).as_int()));
    // ONNX lets an index count from the end of its axis: -1 along an axis of size 4 means position
    // 3.
    d.attributes->insert_or_assign("negative_from_end", Value(true));
    // The rank is noted only when the import can tell it; otherwise the attribute stays absent
    // instead of holding a made-up value.
    if (const auto rank = onnx_input_rank(call, 0)) d.attributes->insert_or_assign("onnx_rank", Value(*rank));
    for (const auto& [k, f] : call.formats) d.formats.insert_or_assign(k, std::const_pointer_cast<AIFormat>(f));
    return {std::move(d)};
}

void GatherElements::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("activation function");
    // The loss shares this class, so the operator's name picks the text, and the early return
    // keeps the general description from replacing it.
    if (op_desc.name() == "NegativeLogLikelihoodLoss") {
        op_desc.set_description("The negated score of each target class, weighted, reduced by none, mean or sum");
        op_desc.add_notes("float32 scores, int32 or int64 targets");
        return;
    }
    op_desc.set_description("Gathers elements of the data along an axis at the positions the indices hold");
}

// The loss is listed beside GatherElements so that a node left unconverted reaches the import
// above and gets its specific error.
const LayerClassInfo GatherElements::class_record{
    .name = "GatherElements",
    .layer_type = AILayerType::GATHER_ELEMENTS,
    .operators = {.onnx = {"GatherElements", "NegativeLogLikelihoodLoss"}},
    .construct = &construct_layer<GatherElements>,
    .import_onnx_layer = &GatherElements::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &GatherElements::get_description,
    .bases = {&DataMovementLayer::class_record},
};

}  // namespace corvane
