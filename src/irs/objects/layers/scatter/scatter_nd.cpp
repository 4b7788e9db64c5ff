// The scatter of coordinate tuples: shapes, folding, the generated-code view, imports, record.
#include "irs/objects/layers/scatter/scatter_nd.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/gather/gather.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

AILayerDescription as_scatter(AILayerDescription d) {
    d.layer_type = AILayerType::SCATTER_ND;
    return d;
}

const std::vector<std::string> kOptional = {"reduction", "negative_from_end", "out_shape", "data_rank",
                                            "indices_rank", "c_dims", "c_depth", "onnx_rank"};
const std::vector<std::string> kReductions = {"none", "add", "mul", "max", "min"};

}  // namespace

ScatterND::ScatterND(AILayerDescription description) : AILayer(as_scatter(std::move(description)), {}, kOptional) {
    const std::string r = get_attribute("reduction", Value("none")).as_string();
    if (std::find(kReductions.begin(), kReductions.end(), r) == kReductions.end())
        throw ValueError(fmt::format("ScatterND {}: unknown reduction '{}'", get_name(), r));
}

std::vector<int> ScatterND::get_independent_formats_idx(Direction direction) const {
    ai_assert(direction == Direction::INPUT || direction == Direction::OUTPUT,
              "Direction must be either INPUT or OUTPUT");
    // The port whose format the output carries: the data, or without it the updates (never the
    // indices, which keep their integer format).
    if (direction == Direction::OUTPUT) return {0};
    return {has_data() ? 0 : 1};
}

AIFormatMap ScatterND::compute_formats(AIGraph& graph, bool skip_out_formats) {
    return formats_with_output_of(*this, graph, skip_out_formats, has_data() ? "in_0" : "in_1");
}

AILayer::ComputedShapes ScatterND::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                  const std::optional<ValueArrays>&) {
    const std::size_t base = has_data() ? 1 : 0;
    if (input_shapes.size() < base + 2 || !input_shapes[base] || !input_shapes[base + 1])
        throw IndexError(fmt::format("ScatterND {}: indices and updates shapes are needed", get_name()));
    AIShapePtr data;
    if (has_data()) {
        if (!input_shapes[0]) throw IndexError(fmt::format("ScatterND {}: no data shape", get_name()));
        data = input_shapes[0];
    } else {
        ShapeValues v;
        for (const Value& e : get_attribute("out_shape").as_list()) v.push_back(e.as_int());
        AIGraph* graph = _graph();
        const bool channel_last = !(graph && graph->get_channel_first());
        data = std::make_shared<AIShape>(v, AIShape::build_shape_map(true, channel_last, v.size()));
    }
    const ShapeValues& dv = data->get_values();
    // The model's rank, where the import knew it: axes put in front of the data (a batch of one an
    // element-wise node's rewrite added to a vector) are not the model's.
    if (!is_attribute("data_rank")) {
        const Value own = get_attribute("onnx_rank", Value());
        const auto held = static_cast<std::int64_t>(dv.size());
        set_attribute("data_rank", Value(own.is_int() && own.as_int() >= 1 && own.as_int() < held ? own.as_int() : held));
    }
    const auto rank = static_cast<std::size_t>(get_attribute("data_rank").as_int());
    const ShapeValues iv = model_indices_sizes(*this, *input_shapes[base]);
    if (iv.empty()) throw InvalidModelError(fmt::format("ScatterND {}: scalar indices", get_name()));
    const std::int64_t k = iv.back();
    if (k < 1 || static_cast<std::size_t>(k) > rank)
        throw InvalidModelError(fmt::format("ScatterND {}: index tuples of {} coordinates over data {}", get_name(), k,
                                            data->str()));
    ShapeValues want(iv.begin(), iv.end() - 1);
    for (std::size_t d = dv.size() - rank + static_cast<std::size_t>(k); d < dv.size(); ++d) want.push_back(dv[d]);
    std::int64_t want_n = 1, got_n = 1;
    for (std::int64_t v : want) want_n *= v;
    for (std::int64_t v : input_shapes[base + 1]->get_values()) got_n *= v;
    if (want_n != got_n)
        throw InvalidModelError(fmt::format("ScatterND {}: updates {} do not fit indices {} over data {} (expected {})",
                                            get_name(), input_shapes[base + 1]->str(), input_shapes[base]->str(),
                                            data->str(), want));
    ComputedShapes r;
    r.output_shapes = {std::make_shared<AIShape>(*data)};
    return r;
}

std::optional<AILayer::ValueArrays> ScatterND::compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                                  const ShapeList&) {
    // Scatters are computed by the kernel; constant ones are rare enough not to fold.
    return ValueArrays{nullptr};
}

bool ScatterND::_optimize_add_batch_one() {
    const std::size_t updates = has_data() ? 2 : 1;
    const ShapeList before = get_shapes(Direction::INPUT, Implementation::DL);
    const bool changed = indexed_add_batch_one(*this, {has_data() ? 1u : 0u});
    // Constant updates take what their constant producer becomes, as constant indices do: a vector
    // of 3 was held (BATCH: 1, H: 3) beside a producer's (BATCH: 1, CH: 3), refused as channel first.
    bool constant = true;
    if (const AIGraph* graph = _graph())
        for (const LayerWithPorts& p : graph->get_predecessor_layers_with_ports(this))
            if (p.second.second == static_cast<int>(updates)) constant = p.first->is_placeholder();
    ShapeList& now = get_shapes(Direction::INPUT, Implementation::DL);
    if (constant && updates < before.size() && updates < now.size() && before[updates]) {
        AIGraph* graph = _graph();
        now[updates] = indices_with_batch_one(*before[updates], !(graph && graph->get_channel_first()));
    }
    return changed;
}

void ScatterND::check_c_implementation(const OptimizationObjective*, Context*) {
    const std::size_t base = has_data() ? 1 : 0;
    const ShapeList& ins = get_shapes(Direction::INPUT);
    const ShapeList& outs = get_shapes(Direction::OUTPUT);
    if (ins.size() < base + 2 || outs.empty() || !outs[0])
        throw IndexError(fmt::format("ScatterND {}: no shapes", get_name()));
    for (const auto& s : ins)
        if (s && !s->is_channel_last())
            throw NotImplementedError(fmt::format("ScatterND {}: a channel-first input {}", get_name(), s->str()));
    // The updates are moved (or combined) as codes into the data's: all three must read alike.
    check_indexed_formats(*this, base + 1, {base});
    if (has_data() && !(*get_format("in_0") == *get_format("out_0")))
        throw NotImplementedError(fmt::format(
            "ScatterND {}: the data format {} and the output format {} differ; moving the codes would change their "
            "values",
            get_name(), get_format("in_0")->str(), get_format("out_0")->str()));
    const ShapeValues& dv = outs[0]->get_values();
    const auto rank = static_cast<std::ptrdiff_t>(get_attribute("data_rank", Value(std::int64_t(dv.size()))).as_int());
    if (rank > 8) throw NotImplementedError(fmt::format("ScatterND {}: data of more than 8 dimensions", get_name()));
    _keep_original_formats();
    ShapeList c_in;
    for (const auto& s : ins) c_in.push_back(s ? std::make_shared<AIShape>(s->to_c_channel_last()) : nullptr);
    get_shapes(Direction::INPUT, Implementation::C) = c_in;
    get_shapes(Direction::OUTPUT, Implementation::C) = {std::make_shared<AIShape>(outs[0]->to_c_channel_last())};
    set_attribute("c_dims", Value(ShapeValues(dv.end() - rank, dv.end())));
    set_attribute("c_depth", Value(ins[base]->get_values().back()));
}

std::vector<std::string> ScatterND::get_c_functions() const {
    return {"scatter_nd", "forward_scatter_nd", "scatter_nd", ""};
}

std::pair<std::vector<std::string>, std::vector<CConf>> ScatterND::render_layer_params(const CConf&) {
    auto record = std::make_shared<ValueMap>();
    record->insert_or_assign("values", Value(get_attribute("c_dims").as_list()));
    const AIFormat s32(AIFormatType::SIGNED, 32);
    auto [strings, arrays] = _build_param_array(get_name(), "dims", ParamList{record}, &s32);
    const std::string r = get_attribute("reduction", Value("none")).as_string();
    const auto code = std::find(kReductions.begin(), kReductions.end(), r) - kReductions.begin();
    const bool from_end = get_attribute("negative_from_end", Value(false)).truthy();
    for (const auto& s : _render_scalar({"depth", "reduction", "negative_from_end"},
                                        {std::to_string(get_attribute("c_depth").as_int()), std::to_string(code),
                                         from_end ? "1" : "0"}))
        strings.push_back(s);
    return {strings, arrays};
}

// ---------------------------------------------------------------- the data input of a TFLite scatter

namespace {

// The placeholder's axes by rank: first the one it takes, then the same sizes read without a
// batch (kept as "other_shape_maps"); none beyond rank 5.
std::vector<ShapeMap> zero_data_shape_maps(const ShapeValues& sizes, bool channel_first) {
    using A = AIShapeMap;
    const std::size_t r = sizes.size();
    if (r == 0) return {ShapeMap{}};
    if (r == 1) return sizes[0] == 0 ? std::vector<ShapeMap>{ShapeMap{}} : std::vector<ShapeMap>{{A::BATCH}, {A::CH}};
    if (r > 5) return {};
    const std::vector<A> spatial = {A::H, A::W, A::D, A::E};
    ShapeMap with_batch{A::BATCH}, without;
    for (std::size_t k = 0; k + 2 < r; ++k) with_batch.push_back(spatial[k]);
    for (std::size_t k = 0; k + 1 < r; ++k) without.push_back(spatial[k]);
    if (channel_first) {
        with_batch.insert(with_batch.begin() + 1, A::CH);
        without.insert(without.begin(), A::CH);
    } else {
        with_batch.push_back(A::CH);
        without.push_back(A::CH);
    }
    return {with_batch, without};
}

}  // namespace

bool ScatterND::needs_zero_data_input() const {
    if (get_original_layer_type() != "SCATTER_ND" || has_data()) return false;
    const auto& values = get_input_values();
    if (!values) return true;
    for (const auto& v : *values)
        if (!v) return true;
    return false;
}

bool ScatterND::add_zero_data_input(AIGraph& graph, AILayerFactory& factory) {
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs[0]) throw IndexError(fmt::format("ScatterND {}: no output shape", get_name()));
    const ShapeValues sizes = outs[0]->get_values();
    // The producers of the indices (port 0) and the updates (port 1), with their output ports.
    std::optional<LayerWithPorts> indices, updates;
    const auto feeding = graph.get_predecessor_layers_with_ports(this);
    for (const LayerWithPorts& p : feeding) {
        if (p.second.second == 0 && !indices) indices = p;
        if (p.second.second == 1 && !updates) updates = p;
    }
    if (!indices || !updates)
        throw IndexError(fmt::format("ScatterND {}: the indices and the updates need a producer each", get_name()));
    const AIFormatPtr fmt = updates->first->get_format(fmt::format("out_{}", updates->second.first));
    if (!fmt) throw IndexError(fmt::format("ScatterND {}: its updates have no format", get_name()));
    const std::vector<ShapeMap> maps = zero_data_shape_maps(sizes, graph.get_channel_first());
    if (maps.empty())
        throw NotImplementedError(fmt::format("ScatterND {}: an output of {} dimensions", get_name(), sizes.size()));
    // Everything is made before the graph changes.
    NdShape dims(sizes.begin(), sizes.end());
    auto zeros = std::make_shared<NdArray>(fmt->get_dtype(), dims);
    std::memset(zeros->bytes(), 0, zeros->nbytes());
    auto shape = std::make_shared<AIShape>(sizes, maps[0]);
    ValueList others;
    for (std::size_t k = 1; k < maps.size(); ++k) {
        ValueList axes;
        for (AIShapeMap a : maps[k]) axes.push_back(axis_value(a));
        others.push_back(Value(std::move(axes)));
    }
    const std::int64_t n = get_original_id().value_or(-1) + 1;
    AILayerDescription d;
    d.name = fmt::format("placeholder_scatter_nd{}", n);
    d.layer_type = AILayerType::PLACEHOLDER;
    d.original_layer_type = get_original_layer_type();
    d.original_id = n;
    d.params.emplace_back(Value(zeros));
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("other_shape_maps", Value(std::move(others)));
    d.formats.insert_or_assign("out_0", std::const_pointer_cast<AIFormat>(fmt));
    d.shapes.weight_dl.insert_or_assign("out_0", shape);
    d.shapes.output_dl = {shape};
    AILayerPtr placeholder = factory.create_layer(std::move(d));
    placeholder->set_logger(get_logger());
    if (_context() != nullptr) placeholder->set_context(_context());
    for (const LayerWithPorts& p : feeding) graph.remove_edge_order(p.first.get(), this, p.second);
    graph.add_edge(indices->first.get(), this, indices->second.first, 1);
    graph.add_edge(updates->first.get(), this, updates->second.first, 2);
    graph.add_layer(placeholder, {});
    graph.add_edge(placeholder.get(), this, 0, 0);
    // The layer now reads the ONNX order (data, indices, updates): its shapes, formats and known
    // values follow, and the output-shape attribute that stood for the data goes.
    const ShapeList ins = get_shapes(Direction::INPUT, Implementation::DL);
    set_shapes({shape, ins.size() > 0 ? ins[0] : nullptr, ins.size() > 1 ? ins[1] : nullptr}, Direction::INPUT,
               Implementation::DL);
    const AIFormatPtr in0 = has_format("in_0") ? get_format("in_0") : nullptr;
    const AIFormatPtr in1 = has_format("in_1") ? get_format("in_1") : nullptr;
    set_format("in_0", std::const_pointer_cast<AIFormat>(fmt));
    if (in0) set_format("in_1", in0);
    if (in1) set_format("in_2", in1);
    if (const auto& values = get_input_values()) {
        ValueArrays moved{zeros};
        for (std::size_t k = 0; k < 2; ++k) moved.push_back(k < values->size() ? (*values)[k] : nullptr);
        set_input_values(moved);
    }
    pop_attribute("out_shape");
    graph.topological_sort();
    return true;
}

// ---------------------------------------------------------------- imports and record

int ScatterND::get_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "SCATTER_ND") return 1;  // the output shape
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

std::vector<TfliteImportedLayer> ScatterND::import_tflite_layer(const TfliteImportCall& call) {
    const auto inputs = extract_tensors(call.model, call.raw_layer.inputs());
    const tflite::Tensor* shape_tensor = inputs.size() > 2 ? inputs[2] : nullptr;
    const auto shape = shape_tensor ? extract_array(call.tflite_helper, call.context, call.model, *shape_tensor)
                                    : std::nullopt;
    if (!shape) throw NotImplementedError("SCATTER_ND with an output shape that is not constant is not supported");
    const std::vector<std::int64_t> dims = shape->to_int64s();
    for (std::int64_t d : dims)
        if (d < 1) throw InvalidModelError(fmt::format("SCATTER_ND: output shape {} holds a size below 1", dims));
    AILayerDescription d;
    d.layer_type = AILayerType::SCATTER_ND;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("out_shape", Value(dims));
    // The framework adds every update into a zeroed output: updates naming one place sum.
    d.attributes->insert_or_assign("reduction", Value("add"));
    for (const auto& [k, f] : call.out_fmts) d.formats.insert_or_assign(k, std::const_pointer_cast<AIFormat>(f));
    return {TfliteImportedLayer{std::move(d), {}}};
}

std::vector<AILayerDescription> ScatterND::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    const std::string reduction = get_onnx_param(attr, "reduction", Value("none")).as_string();
    if (std::find(kReductions.begin(), kReductions.end(), reduction) == kReductions.end())
        throw InvalidModelError(fmt::format("ScatterND node {}: unknown reduction '{}'", call.layer_name, reduction));
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::SCATTER_ND;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("reduction", Value(reduction));
    d.attributes->insert_or_assign("negative_from_end", Value(true));
    if (const auto rank = onnx_input_rank(call, 0)) d.attributes->insert_or_assign("onnx_rank", Value(*rank));
    for (const auto& [k, f] : call.formats) d.formats.insert_or_assign(k, std::const_pointer_cast<AIFormat>(f));
    return {std::move(d)};
}

void ScatterND::get_description(OperatorDescriptor& op_desc) {
    op_desc.set_category("activation function");
    op_desc.set_description("Scatters updates into the data at the coordinates the indices list");
    op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
}

const LayerClassInfo ScatterND::class_record{
    .name = "ScatterND",
    .layer_type = AILayerType::SCATTER_ND,
    .operators = {.onnx = {"ScatterND"}, .tflite = {"SCATTER_ND"}},
    .construct = &construct_layer<ScatterND>,
    .import_onnx_layer = &ScatterND::import_onnx_layer,
    .import_tflite_layer = &ScatterND::import_tflite_layer,
    .get_tflite_params_count = &ScatterND::get_tflite_params_count,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &ScatterND::get_description,
    .rewrites =
        {
            {RewriteKind::OPT_ADD_INPUT_TENSOR_SCATTER_ND,
             [](AILayer& l, const AIGraph*, AILayer*, Context* c, const OptimizationObjective*) {
                 // An export writes the zero data as the node's initialiser itself: a placeholder
                 // would be folded into the layer's constants, laid out as weights.
                 if (!c) c = l._context();
                 if (c && c->get_command() == Command::EXPORT_ONNX) return false;
                 return dynamic_cast<ScatterND&>(l).needs_zero_data_input();
             },
             [](AILayer& l, AIGraph* g, AILayerFactory* f, AILayer*) {
                 ai_assert(g != nullptr && f != nullptr,
                           fmt::format("ScatterND {}: the data input needs the graph and the factory", l.get_name()));
                 return dynamic_cast<ScatterND&>(l).add_zero_data_input(*g, *f);
             }},
        },
    .bases = {&DataMovementLayer::class_record},
};

}  // namespace corvane
