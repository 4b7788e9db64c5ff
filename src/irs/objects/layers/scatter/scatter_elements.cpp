// ScatterElements: shapes, the generated-code view, the ONNX import and the class record.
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
#include "irs/objects/layers/scatter/scatter_nd.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

AILayerDescription as_scatter_elements(AILayerDescription d) {
    d.layer_type = AILayerType::SCATTER_ELEMENTS;
    return d;
}

const std::vector<std::string> kScatterElementsOptional = {"orig_axis", "reduction", "negative_from_end", "data_rank", "indices_rank",
                                            "c_dims",    "c_idims",   "c_axis",            "onnx_rank",
                                            "c_istrides", "c_ustrides"};
const std::vector<std::string> kScatterElementsReductions = {"none", "add", "mul", "max", "min"};

}  // namespace

ScatterElements::ScatterElements(AILayerDescription description)
    : AILayer(as_scatter_elements(std::move(description)), {}, kScatterElementsOptional) {
    if (!is_attribute("orig_axis")) set_attribute("orig_axis", Value(std::int64_t{0}));
    const std::string r = get_attribute("reduction", Value("none")).as_string();
    if (std::find(kScatterElementsReductions.begin(), kScatterElementsReductions.end(), r) == kScatterElementsReductions.end())
        throw ValueError(fmt::format("ScatterElements {}: unknown reduction '{}'", get_name(), r));
}

std::vector<int> ScatterElements::get_independent_formats_idx(Direction direction) const {
    return data_port_formats_idx(direction);
}

AIFormatMap ScatterElements::compute_formats(AIGraph& graph, bool skip_out_formats) {
    return formats_with_output_of(*this, graph, skip_out_formats);
}

AILayer::ComputedShapes ScatterElements::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                        const std::optional<ValueArrays>&) {
    if (input_shapes.size() < 3 || !input_shapes[0] || !input_shapes[1] || !input_shapes[2])
        throw IndexError(fmt::format("ScatterElements {}: data, indices and updates shapes are needed", get_name()));
    const AIShape& data = *input_shapes[0];
    const ShapeValues& dv = data.get_values();
    const auto rank = elements_data_rank(*this, dv);
    const ShapeValues iv = model_indices_sizes(*this, *input_shapes[1]);
    const ShapeValues uv = model_indices_sizes(*this, *input_shapes[2]);
    check_elements_indices(*this, "ScatterElements", ShapeValues(dv.end() - rank, dv.end()), iv, &uv,
                           get_attribute("orig_axis").as_int());
    ComputedShapes r;
    r.output_shapes = {std::make_shared<AIShape>(data)};
    return r;
}

bool ScatterElements::_optimize_add_batch_one() {
    // The updates have the indices' shape and take the same batch treatment.
    return indexed_add_batch_one(*this, {1, 2});
}

void ScatterElements::check_c_implementation(const OptimizationObjective*, Context*) {
    const ShapeList& ins = get_shapes(Direction::INPUT);
    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    if (ins.size() < 3 || !ins[0] || !ins[1] || !ins[2] || outs.empty() || !outs[0])
        throw IndexError(fmt::format("ScatterElements {}: no shapes", get_name()));
    // Codes of one format are moved (or kept at the larger or smaller) as they are. A sum or
    // product of quantised codes, or codes of different scales, would not be that of their real
    // values, which ONNX Runtime combines between its DequantizeLinear and QuantizeLinear: those run
    // in float32 between conversions.
    const AIFormatPtr data_f = get_format("in_0"), updates_f = get_format("in_2"), out_f = get_format("out_0");
    const std::string reduction = get_attribute("reduction", Value("none")).as_string();
    const auto quantised = [](const AIFormat& f) { return f.is_quantized_integer(8) || f.is_quantized_integer(16); };
    const bool in_float = (quantised(*data_f) || quantised(*updates_f) || quantised(*out_f)) &&
                          (reduction == "add" || reduction == "mul" || !(*data_f == *out_f) || !(*updates_f == *out_f));
    if (in_float) {
        const AIFormatPtr idx = get_format("in_1");
        if (!idx->is_non_quantized_integer(32) && !idx->is_non_quantized_integer(64))
            throw NotImplementedError(fmt::format("{} {}: indices of format {} (32- or 64-bit integers only)",
                                                  get_type_enum(), get_name(), idx->str()));
    } else {
        check_indexed_formats(*this, 2, {1});
        if (!(*data_f == *out_f))
            throw NotImplementedError(fmt::format(
                "ScatterElements {}: the data format {} and the output format {} differ; moving the codes would "
                "change their values",
                get_name(), data_f->str(), out_f->str()));
    }
    const ShapeValues& dv = ins[0]->get_values();
    const auto rank = elements_kernel_rank(*this, "ScatterElements", dv);
    // The kernel reads each input laid out as the layer's own shape of it says: a constant the
    // batch rewrite relaid otherwise (a tensor of zeros over a batch above one, its values moved
    // to channels last) would be read in the wrong order.
    if (const AIGraph* graph = get_graph())
        for (const auto& [p, edge] : graph->get_predecessor_layers_with_ports(this)) {
            const ShapeList& held = p->get_shapes(Direction::OUTPUT);
            const auto port = static_cast<std::size_t>(edge.second);
            const auto out = static_cast<std::size_t>(edge.first);
            if (port < ins.size() && ins[port] && out < held.size() && held[out] && !(*held[out] == *ins[port]))
                throw NotImplementedError(fmt::format(
                    "ScatterElements {}: its input {} from {} is held {}, where the scatter reads it {}", get_name(),
                    port, p->get_name(), held[out]->str(), ins[port]->str()));
        }
    const ShapeValues iv = model_indices_sizes(*this, *ins[1]);
    const std::int64_t a = get_attribute("orig_axis").as_int();
    // The kernel walks the data and the output flat in the order of the dims it is given: the
    // model's, or where the code lays them out in another order (channels last) that memory
    // order, in which the scatter along the model's axis is the same scatter of the buffers as
    // they lie. The indices and the updates it steps through by their own strides, as the code
    // lays each out. Data and output of other layouts, or a tensor whose leading axes beyond the
    // model's hold more than one element, stop.
    const ShapeValues model_dims(dv.end() - rank, dv.end());
    // A batch above one is held on an axis behind a batch of one the model does not have: the
    // leading axes of one element beyond the model's rank hold nothing to walk.
    const auto model_axes_of = [&](const AIShape& s, const ShapeValues& want) -> std::optional<std::size_t> {
        const ShapeValues& held = s.get_values();
        if (held.size() < want.size()) return std::nullopt;
        const std::size_t lead = held.size() - want.size();
        if (!std::all_of(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(lead),
                         [](std::int64_t v) { return v == 1; }) ||
            !std::equal(held.begin() + static_cast<std::ptrdiff_t>(lead), held.end(), want.begin(), want.end()))
            return std::nullopt;
        return lead;
    };
    const std::optional<std::size_t> lead = model_axes_of(*ins[0], model_dims);
    const bool moved = gather_code_order_differs(*ins[0]) || gather_code_order_differs(*outs[0]);
    if (!lead || (moved && !(ins[0]->get_shape_map() == outs[0]->get_shape_map() &&
                             outs[0]->get_values() == ins[0]->get_values())))
        throw NotImplementedError(fmt::format(
            "ScatterElements {}: its data {} and output {} are laid out apart by the generated code; the kernel "
            "walks both in one order",
            get_name(), ins[0]->str(), outs[0]->str()));
    std::vector<std::size_t> order;
    if (moved) {
        for (std::size_t p : gather_c_memory_order(*ins[0]))
            if (p >= *lead) order.push_back(p - *lead);
    } else {
        for (std::size_t k = 0; k < static_cast<std::size_t>(rank); ++k) order.push_back(k);
    }
    // The element step of each model axis in a tensor as the code holds it.
    const auto steps_of = [&](const AIShape& s, const char* what) {
        const std::optional<std::size_t> at = model_axes_of(s, iv);
        if (!at)
            throw NotImplementedError(fmt::format("ScatterElements {}: its {} {} do not hold the indices' sizes {}",
                                                  get_name(), what, s.str(), iv));
        const std::vector<std::size_t> memory = gather_code_order_differs(s) ? gather_c_memory_order(s) : [&] {
            std::vector<std::size_t> v(s.size());
            for (std::size_t k = 0; k < v.size(); ++k) v[k] = k;
            return v;
        }();
        std::vector<std::int64_t> held_step(s.size(), 1);
        std::int64_t step = 1;
        for (std::size_t k = memory.size(); k-- > 0;) {
            held_step[memory[k]] = step;
            step *= s.get_values()[memory[k]];
        }
        ShapeValues walk;
        for (std::size_t m : order) walk.push_back(held_step[*at + m]);
        return walk;
    };
    const ShapeValues c_istrides = steps_of(*ins[1], "indices");
    const ShapeValues c_ustrides = steps_of(*ins[2], "updates");
    _keep_original_formats();
    if (in_float) {
        const AIFormatPtr& f32 = AIFormat::get_default_float32();
        for (const char* k : {"c_in_0", "c_in_2", "c_out_0"}) set_format(k, f32);
    }
    // The C shapes are the tensors as the code holds them; c_dims, c_idims and c_axis give the walk.
    ShapeList c_in;
    for (const auto& s : ins) c_in.push_back(s ? std::make_shared<AIShape>(s->to_c_channel_last()) : nullptr);
    get_shapes(Direction::INPUT, Implementation::C) = c_in;
    get_shapes(Direction::OUTPUT, Implementation::C) = {std::make_shared<AIShape>(outs[0]->to_c_channel_last())};
    set_elements_walk(*this, order, model_dims, iv, static_cast<std::size_t>(a < 0 ? a + rank : a));
    set_attribute("c_istrides", Value(c_istrides));
    set_attribute("c_ustrides", Value(c_ustrides));
}

std::vector<std::string> ScatterElements::get_c_functions() const {
    return {"scatter_elements", "forward_scatter_elements", "scatter_elements", ""};
}

std::pair<std::vector<std::string>, std::vector<CConf>> ScatterElements::render_layer_params(const CConf&) {
    std::vector<std::string> strings;
    std::vector<CConf> arrays;
    append_s32_attribute_arrays(*this, {"dims", "idims", "istrides", "ustrides"}, strings, arrays);
    const std::string r = get_attribute("reduction", Value("none")).as_string();
    const auto code = std::find(kScatterElementsReductions.begin(), kScatterElementsReductions.end(), r) - kScatterElementsReductions.begin();
    const bool from_end = get_attribute("negative_from_end", Value(false)).truthy();
    for (const auto& s : _render_scalar({"axis", "reduction", "negative_from_end"},
                                        {std::to_string(get_attribute("c_axis").as_int()), std::to_string(code),
                                         from_end ? "1" : "0"}))
        strings.push_back(s);
    return {strings, arrays};
}

std::vector<AILayerDescription> ScatterElements::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    const std::string reduction = get_onnx_param(attr, "reduction", Value("none")).as_string();
    if (std::find(kScatterElementsReductions.begin(), kScatterElementsReductions.end(), reduction) == kScatterElementsReductions.end())
        throw InvalidModelError(
            fmt::format("{} node {}: unknown reduction '{}'", call.layer_type, call.layer_name, reduction));
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::SCATTER_ELEMENTS;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("orig_axis", Value(get_onnx_param(attr, "axis", Value(std::int64_t{0})).as_int()));
    d.attributes->insert_or_assign("reduction", Value(reduction));
    d.attributes->insert_or_assign("negative_from_end", Value(true));
    if (const auto rank = onnx_input_rank(call, 0)) d.attributes->insert_or_assign("onnx_rank", Value(*rank));
    for (const auto& [k, f] : call.formats) d.formats.insert_or_assign(k, std::const_pointer_cast<AIFormat>(f));
    return {std::move(d)};
}

void ScatterElements::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("activation function");
    op_desc.set_description("Scatters each update into the data at its own position, its index along an axis");
    op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
}

const LayerClassInfo ScatterElements::class_record{
    .name = "ScatterElements",
    .layer_type = AILayerType::SCATTER_ELEMENTS,
    .operators = {.onnx = {"ScatterElements", "Scatter"}},
    .construct = &construct_layer<ScatterElements>,
    .import_onnx_layer = &ScatterElements::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &ScatterElements::get_description,
    .bases = {&DataMovementLayer::class_record},
};

}  // namespace corvane
