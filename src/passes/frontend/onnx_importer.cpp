#include "passes/frontend/onnx_importer.hpp"

#include <algorithm>
#include <any>
#include <variant>
#include <filesystem>
#include <map>
#include <set>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/layer_class_info.hpp"
#include "passes/frontend/onnx/onnx_conv_spell_out.hpp"
#include "passes/frontend/onnx/onnx_node_walk.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

bool ends_with_onnx(const std::string& text) {
    constexpr std::string_view suffix = ".onnx";
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Gives every symbolic dimension of the graph inputs a size: the user's ("generate.input_shapes")
// or 1. The model is not run through the ONNX checker here (fix_model does so, and the checker
// refuses models that run fine: newer IR versions, unsorted nodes).
void fix_input_dims(OnnxModel& model, const Context* context, Logger* logger) {
    onnx::ModelProto& proto = model.proto();
    const onnx::GraphProto& g = proto.graph();
    std::set<std::string> initialisers;
    for (const auto& t : g.initializer()) initialisers.insert(t.name());
    google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> inputs;
    for (const auto& i : g.input())
        if (!initialisers.contains(i.name())) *inputs.Add() = i;
    std::optional<std::string> asked;
    if (context) {
        const OptionValue v = context->get_option("generate.input_shapes", OptionValue());
        if (v.is_string()) asked = v.get<std::string>();
        else if (!v.is_null()) throw TypeError("Option generate.input_shapes must be a text");
    }
    // One shape alone, "(1,224,224,3)", is the shape of the first input.
    if (asked) {
        const py::PyValue parsed = parse_py_literal(*asked);
        if (const auto* t = std::get_if<py::PyValue::Tuple>(&parsed.variant());
            t && !t->items.empty() && std::all_of(t->items.begin(), t->items.end(), [](const py::PyValue& x) { return x.is_int(); }))
            asked = "[" + *asked + "]";
    }
    OnnxLog log;
    if (logger) log = [logger](const std::string& m) { logger->debug(m); };
    const auto fixed = _compute_new_tensor_shapes(inputs, asked, log);
    if (!fixed) return;
    auto stated = [](const onnx::ValueInfoProto& v) {
        std::vector<py::PyValue> dims;
        if (!v.type().has_tensor_type()) return dims;
        for (const auto& d : v.type().tensor_type().shape().dim()) {
            if (d.has_dim_value()) dims.emplace_back(d.dim_value());
            else if (!d.dim_param().empty()) dims.emplace_back(d.dim_param());
            else dims.emplace_back(std::int64_t{-1});  // unknown: a generated name
        }
        return dims;
    };
    OnnxDims in, out;
    // A symbolic name an input's axis was given a size for: the outputs' axes of that name
    // take it too (a batch "N" in and out).
    std::map<std::string, py::PyValue> named;
    std::size_t k = 0;
    for (const auto& i : g.input()) {
        if (initialisers.contains(i.name()) || k >= fixed->size()) {
            in.insert_or_assign(i.name(), stated(i));
            continue;
        }
        const std::vector<py::PyValue>& sizes = (*fixed)[k++];
        const auto& dims = i.type().tensor_type().shape().dim();
        for (int d = 0; d < dims.size() && d < static_cast<int>(sizes.size()); ++d)
            if (!dims[d].dim_param().empty() && sizes[static_cast<std::size_t>(d)].is_int())
                named.emplace(dims[d].dim_param(), sizes[static_cast<std::size_t>(d)]);
        in.insert_or_assign(i.name(), sizes);
    }
    for (const auto& o : g.output()) {
        std::vector<py::PyValue> dims = stated(o);
        for (auto& d : dims)
            if (d.is_str())
                if (const auto it = named.find(std::get<std::string>(d.variant())); it != named.end()) d = it->second;
        out.insert_or_assign(o.name(), std::move(dims));
    }
    custom_update_inputs_outputs_dims(proto, in, out);
    model.rescan_types();
}

// A QLinearMatMul whose constant B is a stack of matrices (three axes or more) has no int8 dense
// kernel (one weight matrix): it is spelt out as the product of its real values, the form a QDQ
// model gives, DequantizeLinear of A and of B, MatMul, QuantizeLinear to the output's codes. Its
// quantisations are per tensor; other forms are refused by name.
void spell_out_batched_qlinear_matmuls(OnnxModel& model) {
    onnx::GraphProto& g = *model.proto().mutable_graph();
    std::map<std::string, const onnx::TensorProto*> initialisers;
    for (const auto& t : g.initializer()) initialisers.emplace(t.name(), &t);
    auto elements = [&](const std::string& name) -> std::optional<std::int64_t> {
        const auto it = initialisers.find(name);
        if (it == initialisers.end()) return std::nullopt;
        std::int64_t n = 1;
        for (std::int64_t d : it->second->dims()) n *= d;
        return n;
    };
    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    bool changed = false;
    for (const onnx::NodeProto& node : g.node()) {
        const auto b = node.input_size() == 8 ? initialisers.find(node.input(3)) : initialisers.end();
        if (node.op_type() != "QLinearMatMul" || !OnnxModel::domain_of(node).empty() || b == initialisers.end() ||
            b->second->dims_size() < 3 || node.output_size() != 1) {
            *nodes.Add() = node;
            continue;
        }
        const std::string what = fmt::format("{}: QLinearMatMul node '{}'", model.filename(), node.name());
        for (int port : {1, 2, 4, 5, 6, 7})
            if (elements(node.input(port)) != std::optional<std::int64_t>(1))
                throw NotImplementedError(fmt::format("{}: a batch of weight matrices with its input {} '{}' not one "
                                                      "constant value (only quantisations per tensor are spelt out)",
                                                      what, port, node.input(port)));
        const std::string y = node.output(0);
        const std::string base = node.name().empty() ? y : node.name();
        auto add = [&](const char* type, std::vector<std::string> ins, const std::string& out, const std::string& name) {
            onnx::NodeProto* n = nodes.Add();
            n->set_op_type(type);
            n->set_name(name);
            for (const std::string& i : ins) n->add_input(i);
            n->add_output(out);
        };
        add("DequantizeLinear", {node.input(0), node.input(1), node.input(2)}, y + "_a_real", base + "_a_real");
        add("DequantizeLinear", {node.input(3), node.input(4), node.input(5)}, y + "_b_real", base + "_b_real");
        add("MatMul", {y + "_a_real", y + "_b_real"}, y + "_real", base + "_real");
        add("QuantizeLinear", {y + "_real", node.input(6), node.input(7)}, y, base);
        changed = true;
    }
    if (!changed) return;
    *g.mutable_node() = std::move(nodes);
    model.rescan_types();
}

// QLinearMatMul and QLinearConv compile their weights, bias, scales and zero points into the
// kernel's parameters: one of them given as a graph input (a value the caller passes each run)
// is refused by name rather than lost.
void refuse_run_time_qlinear_parameters(const OnnxModel& model) {
    const onnx::GraphProto& g = model.proto().graph();
    std::set<std::string> fed;
    for (const auto& i : g.input()) fed.insert(i.name());
    for (const auto& t : g.initializer()) fed.erase(t.name());
    static const std::map<std::string, std::vector<const char*>> kParameters = {
        {"QLinearMatMul", {"", "a_scale", "a_zero_point", "b", "b_scale", "b_zero_point", "y_scale", "y_zero_point"}},
        {"QLinearConv", {"", "x_scale", "x_zero_point", "w", "w_scale", "w_zero_point", "y_scale", "y_zero_point", "B"}}};
    for (const onnx::NodeProto& node : g.node()) {
        const auto it = kParameters.find(node.op_type());
        if (it == kParameters.end() || !OnnxModel::domain_of(node).empty()) continue;
        for (int port = 1; port < node.input_size() && port < static_cast<int>(it->second.size()); ++port)
            if (fed.contains(node.input(port)))
                throw NotImplementedError(fmt::format(
                    "{}: {} node '{}': its {} '{}' is a graph input; the kernel takes its weights, bias, scales and "
                    "zero points as constants (initialisers)",
                    model.filename(), node.op_type(), node.name(), it->second[static_cast<std::size_t>(port)],
                    node.input(port)));
    }
}

}  // namespace

OnnxImporter::OnnxImporter() : OnnxImporter(&AILayerFactory::standard()) {}

OnnxImporter::OnnxImporter(const AILayerFactory* factory) : Importer(AIPassType::ONNX_IMPORTER), factory_(factory) {}

OnnxImporter::~OnnxImporter() = default;

std::shared_ptr<OnnxModel> OnnxImporter::_load_onnx_model(const std::string& filename) {
    try {
        return OnnxModel::load(filename);
    } catch (const InvalidModelError& e) {
        const std::string text = e.mess().value_or("");
        if (std::string_view(e.class_name()) != "InvalidModelError" || text.find(filename) != std::string::npos) throw;
        throw InvalidModelError(fmt::format("{}: {}", filename, text));
    }
}

bool OnnxImporter::_has_to_be_executed() {
    ai_assert(_context != nullptr && _ai_intermediate_representation != nullptr, "importer asked before initialisation");
    const MergeInfo& merge = _ai_intermediate_representation->get_merge_info_instance();
    if (!merge.empty()) {
        for (const auto& entry : merge.merge_models)
            if (entry.is_string() && ends_with_onnx(entry.get<std::string>())) return true;
        for (const auto& [i, object] : merge.merge_objects)
            if (object.class_name == "ModelProto") return true;
        if (!_context->input_files.empty() && ends_with_onnx(_context->input_files.front())) return true;
    }
    return _context->net_type == "onnx";
}

void OnnxImporter::_parse(const std::vector<std::string>& input_files, AIGraph& graph) {
    if (input_files.empty() || input_files.front().empty()) throw ValueError("no model file given");
    const std::string& file = input_files.front();
    const auto model = _load_onnx_model(file);
    try {
        parse_model(*model, graph);
    } catch (const InvalidModelError& e) {
        // The walk names the node or tensor; the user also needs the file.
        const std::string text = e.mess().value_or("");
        if (std::string_view(e.class_name()) != "InvalidModelError" || text.find(file) != std::string::npos) throw;
        throw InvalidModelError(fmt::format("{}: {}", file, text));
    }
}

void OnnxImporter::_parse(const MergeModelObject& model, AIGraph& graph) {
    if (const auto* held = std::any_cast<std::shared_ptr<OnnxModel>>(&model.model); held && *held) {
        // The import fixes sizes and rewrites nodes: on its own copy, the caller's model stays as it was.
        OnnxModel copy = **held;
        parse_model(copy, graph);
        return;
    }
    if (const auto* proto = std::any_cast<onnx::ModelProto>(&model.model)) {
        const auto loaded = OnnxModel::from_proto(*proto, ".", fmt::format("merged model {}", model.name));
        parse_model(*loaded, graph);
        return;
    }
    throw ValueError(fmt::format("a merged {} model held in memory is not an ONNX model", model.class_name));
}

void OnnxImporter::rewrite_as_imported(OnnxModel& model, const Context* context) {
    fix_input_dims(model, context, nullptr);
    spell_out_batched_qlinear_matmuls(model);
    spell_out_input_weight_convolutions(model);
}

void OnnxImporter::parse_model(OnnxModel& model, AIGraph& graph) {
    ai_assert(_context != nullptr, "ONNX import before initialisation");
    if (!_name_to_ai_layer) _name_to_ai_layer.emplace();
    fix_input_dims(model, _context, _logger);
    refuse_run_time_qlinear_parameters(model);
    spell_out_batched_qlinear_matmuls(model);
    spell_out_input_weight_convolutions(model);
    const FrameworkOperatorMap classes = factory_->get_dl_layer_int_layer(DLFramework::ONNX, _context->developer_mode);
    const OnnxClassLookup lookup = [&](const onnx::NodeProto& node) -> const LayerClassInfo* {
        const std::string domain = OnnxModel::domain_of(node);
        // Of the other domains only the contributed quantised operators some classes list, and
        // the ONNX-ML operators (opsets 1 to 3) of the classes built for them.
        const bool ml = domain == kOnnxMlDomain && is_onnx_ml_operator(node.op_type());
        // The training domain's loss gradient, accumulator and ReLU gradient have classes of their own.
        const bool training = domain == kOnnxContribDomain &&
                              (node.op_type() == "SoftmaxCrossEntropyLossGrad" || node.op_type() == "InPlaceAccumulatorV2" ||
                               node.op_type() == "ReluGrad");
        if (!domain.empty() && !ml && !training &&
            (domain != kOnnxContribDomain || node.op_type().rfind("QLinear", 0) != 0))
            return nullptr;
        if (!classes.contains(node.op_type())) return nullptr;
        const LayerClassInfo* record = classes.at(node.op_type());
        if (record->pending || !record->hook(&LayerClassInfo::import_onnx_layer)) return nullptr;
        return record;
    };
    OnnxWalkState walk;
    walk.tensor_to_layer_index = _tensor_to_layer_index;
    walk.name_to_layer = &*_name_to_ai_layer;
    for (const auto& [name, layer] : *_name_to_ai_layer) walk.layer_names.insert(name);
    // The maps keep what was made, also when the walk stops.
    struct KeepMap {
        OnnxWalkState& walk;
        std::map<std::string, std::pair<std::string, int>>& target;
        ~KeepMap() { target = walk.tensor_to_layer_index; }
    } keep{walk, _tensor_to_layer_index};
    walk_onnx_graph(model, *_context, *factory_, lookup, graph, walk, _logger);
}

}  // namespace corvane
