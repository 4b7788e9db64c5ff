// The merge of several imported model networks into the run's network.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "irs/base/ai_intermediate_representation.hpp"
#include "irs/base/context.hpp"
#include "irs/base/merge_info.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_network.hpp"
#include "irs/objects/direction.hpp"
#include "irs/objects/implementation.hpp"
#include "irs/objects/layer/ai_layer.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "formats/onnx/onnx_quantisation.hpp"
#include "utilities/reference_runners.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "passes/frontend/merge/merge_passes.hpp"
#include "passes/middleend/optimizations/feature_gates.hpp"

namespace corvane {

using ojson = nlohmann::ordered_json;

namespace {

// An edge to add between two models: producer output (layer, port) into consumer (layer, port).
struct MergeEdge {
    // One edge stands for one reading port of a replaced input: an input read by two layers, or by
    // two ports of one layer, gives two edges with the same source. The edges are only collected
    // while the description is read and are added to the run's graph after every check has passed.
    AILayerPtr source;
    int source_port;
    AILayerPtr target;
    int target_port;
    AILayerPtr replaced_input;  // the model input whose place the producer takes
};

// Turns the index pairs of the description into layers. The accessors return references into the
// two vectors, so these must be filled for all models before the first lookup and must not grow
// afterwards.
struct MergeRun {
    const MergeInfo& info;
    std::string description;  // the --conf file, for the messages
    std::vector<std::vector<AILayerPtr>> inputs;   // per model, its input layers in order
    std::vector<std::vector<LayerOutput>> outputs;  // per model, its outputs in order

    [[noreturn]] void fail(const std::string& what) const {
        throw ValParamError(fmt::format("merge description {}: {}", description, what));
    }
    // Both indices count from 0, and the model index is tested first because the layer index is
    // tested against that model's list. {"Input_model": 1, "Input_layer": 0} gives inputs[1][0]. A
    // record that lacks a key throws the JSON library's own exception rather than fail's
    // ValParamError.
    const AILayerPtr& input(const ojson& record) const {
        const auto m = record.at("Input_model").get<std::size_t>();
        const auto k = record.at("Input_layer").get<std::size_t>();
        if (m >= inputs.size()) fail(fmt::format("Input_model {} names no model", m));
        if (k >= inputs[m].size())
            fail(fmt::format("Input_layer {} names no input of model {} (it has {})", k, m, inputs[m].size()));
        return inputs[m][k];
    }
    // Works as input() does, but a result is a layer together with its port, since one layer can
    // give several of a model's outputs.
    const LayerOutput& output(const ojson& record) const {
        const auto m = record.at("Output_model").get<std::size_t>();
        const auto k = record.at("Output_layer").get<std::size_t>();
        if (m >= outputs.size()) fail(fmt::format("Output_model {} names no model", m));
        if (k >= outputs[m].size())
            fail(fmt::format("Output_layer {} names no output of model {} (it has {})", k, m, outputs[m].size()));
        return outputs[m][k];
    }
};

// Sizes of the first output of an input layer, or of a producer's output, in the model's view.
ShapeValues merge_output_sizes(AILayer& layer, int port) {
    const ShapeList& shapes = layer.get_shapes(Direction::OUTPUT, Implementation::DL);
    if (static_cast<std::size_t>(port) >= shapes.size() || !shapes[port])
        throw AssertionError(fmt::format("{} has no shape for output {}", layer.get_name(), port));
    const AIShape& s = *shapes[port];
    return s.get_values(s.get_shape_map());
}

// The pointer is borrowed from the layer and is null when the first output has no shape. Callers
// copy the shape or use it at once and do not store the pointer.
const AIShape* merge_first_shape(AILayer& layer) {
    const ShapeList& shapes = layer.get_shapes(Direction::OUTPUT, Implementation::DL);
    return shapes.empty() || !shapes[0] ? nullptr : shapes[0].get();
}

// A connection's sizes with an open first size (0, or a dimension left open) read as 1.
ShapeValues merge_connection_sizes(ShapeValues v) {
    // A negative size reads as 1 at any position, a 0 only in first place: {-1, 224, 224, 3} and
    // {0, 224, 224, 3} both become {1, 224, 224, 3}, while the 0 in {1, 0, 8} stays and matches
    // only another 0.
    for (auto& d : v)
        if (d < 0) d = 1;
    if (!v.empty() && v[0] == 0) v[0] = 1;
    return v;
}

// Each output's sizes as the model file states them (the imported graph knows only its inputs'
// shapes at this point); an open ONNX dimension reads 0.
std::vector<ShapeValues> merge_model_output_sizes(const ojson& model) {
    // Entry k belongs to output k of the file. The list stays empty for a model that is no path,
    // or whose path has neither ending, and callers take an empty list as the sign to look at the
    // graph instead.
    std::vector<ShapeValues> out;
    if (!model.is_string()) return out;
    const std::string path = model.get<std::string>();
    if (path.ends_with(".tflite")) {
        const TfliteModelPtr m = TfliteModel::load(path);
        const auto* indices = m->subgraph().outputs();
        if (indices)
            for (const std::int32_t index : *indices) {
                ShapeValues v;
                // A tensor without a shape still gets an entry, an empty one, so that the outputs
                // after it keep their positions.
                if (const auto* shape = m->tensor(index).shape())
                    for (const std::int32_t d : *shape) v.push_back(d);
                out.push_back(std::move(v));
            }
    } else if (path.ends_with(".onnx")) {
        const auto m = OnnxModel::load(path);
        for (const auto& o : m->graph().output()) {
            ShapeValues v;
            for (const auto& d : o.type().tensor_type().shape().dim()) v.push_back(d.has_dim_value() ? d.dim_value() : 0);
            out.push_back(std::move(v));
        }
    }
    return out;
}

// Each output's sizes of a model whose file states none (a Keras model states only its inputs):
// the shapes its layers compute from its inputs', in graph order, the graph left as it is.
std::vector<ShapeValues> merge_graph_output_sizes(AIGraph& graph) {
    // Shapes are collected here and not set on the layers. One pass is enough only where a
    // producer comes before its readers in the graph's layer order; a layer met before one of its
    // producers stays unknown.
    std::map<const AILayer*, ShapeList> computed;
    for (const AILayerPtr& layer : graph.get_layers()) {
        if (layer->get_type_enum() == AILayerType::INPUT) {
            computed[layer.get()] = layer->get_shapes(Direction::OUTPUT, Implementation::DL);
            continue;
        }
        ShapeList in;
        bool known = true;
        for (const auto& [p, order] : graph.get_predecessor_layers_with_ports(layer)) {
            const auto it = computed.find(p.get());
            const auto src = static_cast<std::size_t>(order.first), dst = static_cast<std::size_t>(order.second);
            // One input without a shape leaves the whole layer out of the map, which in turn
            // leaves out the layers that read it.
            if (it == computed.end() || src >= it->second.size() || !it->second[src]) {
                known = false;
                break;
            }
            // Predecessors can arrive in any port order, so the list grows to the port at hand. If
            // only port 1 is connected, it becomes {null, shape}, and the null test below then
            // skips the layer.
            if (in.size() <= dst) in.resize(dst + 1);
            in[dst] = it->second[src];
        }
        if (!known || std::any_of(in.begin(), in.end(), [](const AIShapePtr& s) { return s == nullptr; })) continue;
        try {
            computed[layer.get()] = layer->compute_shapes(&graph, in, std::nullopt).output_shapes;
        } catch (const std::exception&) {
            // A layer whose shape needs more than its input shapes: its outputs stay unknown.
        }
    }
    std::vector<ShapeValues> out;
    for (const auto& [layer, port] : graph.get_output_layers()) {
        const auto it = computed.find(layer.get());
        // A single unknown output empties the whole result. A shortened list would shift the later
        // outputs to wrong indices, whereas an empty one sends the caller to its fallback.
        if (it == computed.end() || static_cast<std::size_t>(port) >= it->second.size() || !it->second[port]) return {};
        const AIShape& s = *it->second[static_cast<std::size_t>(port)];
        out.push_back(s.get_values(s.get_shape_map()));
    }
    return out;
}

// Whether an output of the graph has no shape yet (only a Keras import leaves them so).
bool merge_outputs_unshaped(const AIGraph& graph) {
    return std::any_of(graph.get_output_layers().begin(), graph.get_output_layers().end(), [](const LayerOutput& o) {
        const ShapeList& shapes = o.first->get_shapes(Direction::OUTPUT, Implementation::DL);
        return static_cast<std::size_t>(o.second) >= shapes.size() || !shapes[static_cast<std::size_t>(o.second)];
    });
}

// An ONNX model's input (initialisers left out) and output element types, from its file.
std::pair<std::vector<std::optional<DType>>, std::vector<std::optional<DType>>> merge_onnx_io_types(const ojson& model) {
    // The first list holds the inputs, the second the outputs. For a model that is no .onnx path
    // both stay empty, and the caller's fill loops then do nothing.
    std::pair<std::vector<std::optional<DType>>, std::vector<std::optional<DType>>> out;
    if (!model.is_string() || !model.get<std::string>().ends_with(".onnx")) return out;
    const auto m = OnnxModel::load(model.get<std::string>());
    auto type_of = [](int elem_type) -> std::optional<DType> {
        switch (elem_type) {
            // The cases are the element type codes of ONNX's TensorProto; a code without a case
            // gives nullopt, so the entry keeps its position but stays unknown.
            case 1: return DType::Float32;
            case 2: return DType::UInt8;
            case 3: return DType::Int8;
            case 4: return DType::UInt16;
            case 5: return DType::Int16;
            case 6: return DType::Int32;
            case 7: return DType::Int64;
            case 9: return DType::Bool;
            case 10: return DType::Float16;
            case 11: return DType::Float64;
            case 12: return DType::UInt32;
            case 13: return DType::UInt64;
            default: return std::nullopt;
        }
    };
    // An ONNX graph may list its weights among its inputs as well. Counting them would shift the
    // positions: with inputs w and x, and w an initialiser, only x is listed, and it is input 0.
    std::set<std::string> constants;
    for (const auto& init : m->graph().initializer()) constants.insert(init.name());
    for (const auto& i : m->graph().input())
        if (!constants.contains(i.name())) out.first.push_back(type_of(i.type().tensor_type().elem_type()));
    for (const auto& o : m->graph().output()) out.second.push_back(type_of(o.type().tensor_type().elem_type()));
    return out;
}

// A layer's format under `key`, null when it has none yet (an ONNX layer gets its formats later).
AIFormatPtr merge_format_of(AILayer& layer, const std::string& key) {
    auto& formats = layer.get_formats();
    return formats.contains(key) ? formats.at(key) : AIFormatPtr();
}

std::string merge_format_text(const AIFormatPtr& f) { return f ? to_string(*f) : std::string("none"); }

// A format that cannot be given as one element type throws in get_dtype. That is treated like a
// missing format, which lets the type stated in the model file fill the place.
std::optional<DType> merge_format_dtype(const AIFormatPtr& f) {
    if (!f) return std::nullopt;
    try {
        return f->get_dtype();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// The entries follow the file's order: inputs without the constants, then all outputs. An edge
// whose format cannot be established keeps its place as nullopt, because callers index by the
// description's layer numbers.
OnnxEdgeFormats onnx_edge_formats(const std::filesystem::path& model) {
    OnnxEdgeFormats out;
    const auto m = OnnxModel::load(model.string());
    const onnx::GraphProto& g = m->graph();
    std::map<std::string, const onnx::TensorProto*> constants;
    for (const auto& init : g.initializer()) constants[init.name()] = &init;
    // Constant nodes count as constants just like initialisers, but only through a tensor in their
    // "value" attribute. The map holds pointers into the loaded model, which m keeps alive until
    // the function returns.
    for (const auto& node : g.node())
        if (node.op_type() == "Constant" && node.output_size() == 1)
            for (const auto& a : node.attribute())
                if (a.name() == "value" && a.has_t()) constants[node.output(0)] = &a.t();
    // The format a Q or DQ node states with constant scalar operands.
    auto node_format = [&](const onnx::NodeProto& node) -> std::optional<AIFormat> {
        // Gives a format only for one scale and at most one zero point, both known from the file.
        // Per-axis parameters (a scale of 8 values, say), blocked quantisation, and operands
        // computed at run time all give nullopt, as does a tensor that fails to convert.
        if (node.input_size() < 2 || !constants.contains(node.input(1))) return std::nullopt;
        // ONNX marks an omitted optional operand with an empty name, so a third input that is
        // present but empty means there is no zero point, and onnx_quantised_format then gets a
        // null pointer for it.
        const bool has_zero = node.input_size() > 2 && !node.input(2).empty();
        if (has_zero && !constants.contains(node.input(2))) return std::nullopt;
        for (const auto& a : node.attribute())
            if (a.name() == "block_size" && a.i() != 0) return std::nullopt;
        try {
            const NdArray scale = tensor_proto_to_ndarray(*constants.at(node.input(1)));
            if (scale.size() != 1) return std::nullopt;
            std::optional<NdArray> zero;
            if (has_zero) zero = tensor_proto_to_ndarray(*constants.at(node.input(2)));
            if (zero && zero->size() != 1) return std::nullopt;
            return onnx_quantised_format(scale, zero ? &*zero : nullptr, std::nullopt, std::nullopt,
                                         node.op_type() + " node " + node.name());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    auto float_edge = [](const onnx::ValueInfoProto& v) -> std::optional<AIFormat> {
        if (v.type().tensor_type().elem_type() == onnx::TensorProto::FLOAT) return *AIFormat::get_default_float32();
        return std::nullopt;
    };
    for (const auto& i : g.input()) {
        if (constants.contains(i.name())) continue;
        std::optional<AIFormat> f = float_edge(i);
        if (!f) {
            // The type of an integer input states no scale, so the format is taken from its
            // readers, and they must agree. Two DequantizeLinear nodes with scale 0.5 and the same
            // zero point and type give that format; scales 0.5 and 0.25 give none.
            std::optional<AIFormat> seen;
            bool all = true, any = false;
            for (const auto& node : g.node())
                for (const auto& in : node.input()) {
                    if (in != i.name()) continue;
                    any = true;
                    const auto nf = node.op_type() == "DequantizeLinear" && node.input(0) == in
                                        ? node_format(node)
                                        : std::optional<AIFormat>();
                    // A reader that is no DequantizeLinear, or that takes the input as its scale
                    // or zero point, has no nf and so clears `all` for good. An input that nobody
                    // reads leaves `any` false and stays unknown too.
                    if (!nf || (seen && !(*seen == *nf))) all = false;
                    else seen = nf;
                }
            if (any && all) f = seen;
        }
        out.inputs.push_back(std::move(f));
    }
    for (const auto& o : g.output()) {
        // An output that is not float is known only when a QuantizeLinear writes it directly;
        // codes that pass through another node first, such as a Reshape, give nullopt.
        std::optional<AIFormat> f = float_edge(o);
        if (!f)
            for (const auto& node : g.node())
                if (node.op_type() == "QuantizeLinear" && node.output_size() > 0 && node.output(0) == o.name())
                    f = node_format(node);
        out.outputs.push_back(std::move(f));
    }
    return out;
}

// Accepts three spellings of each type: the ONNX Runtime form such as "tensor(float)", the name
// from dtype_name, and that name in capitals. The match is exact, so any other mix of case gives
// nullopt. The table is built once, at the first call, and std::less<> lets a string_view be
// looked up without making a string.
std::optional<DType> Merge::_convert_to_numpy_dtype(std::string_view tensor_type) {
    static const std::map<std::string, DType, std::less<>> table = [] {
        std::map<std::string, DType, std::less<>> t;
        const std::pair<const char*, DType> names[] = {
            {"float", DType::Float32}, {"double", DType::Float64}, {"int8", DType::Int8},    {"int16", DType::Int16},
            {"int32", DType::Int32},   {"int64", DType::Int64},    {"bool", DType::Bool},    {"uint8", DType::UInt8},
            {"uint16", DType::UInt16}, {"uint32", DType::UInt32},  {"uint64", DType::UInt64}, {"float16", DType::Float16}};
        for (const auto& [onnx, type] : names) {
            std::string numpy = dtype_name(type).data();
            std::string upper = numpy;
            // The character goes through unsigned char because toupper is undefined for negative
            // values.
            std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
            t.emplace(fmt::format("tensor({})", onnx), type);
            t.emplace(numpy, type);
            t.emplace(upper, type);
        }
        // ONNX spells the float types FLOAT and DOUBLE.
        t.emplace("FLOAT", DType::Float32);
        // emplace leaves an existing key as it is, so a spelling that the loop has already added
        // does no harm here.
        t.emplace("DOUBLE", DType::Float64);
        t.emplace("FLOAT16", DType::Float16);
        return t;
    }();
    const auto it = table.find(tensor_type);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// A loaded description is reason enough to run. The options alone also start the pass, so a merge
// that was asked for without a description ends in _exec's ValParamError instead of being skipped
// silently.
bool Merge::_has_to_be_executed() {
    if (!_ai_intermediate_representation->get_merge_info_instance().empty()) return true;
    const bool asked = option_truthy(_context->get_option("generate.merge", OptionValue())) ||
                       option_truthy(_context->get_option("generate.ood", OptionValue()));
    if (!asked && _logger)
        _logger->debug(fmt::format("Merge: skipped, not asked for: {}", feature_trigger(RunFeature::MERGED_RUN).text));
    return asked;
}

// Works in stages whose order matters: resolve every record, record shapes and graphs, check
// channel position and shapes, then fill the run's graph, join the formats, order inputs and
// outputs, make names unique, and note the element types. The importers must have filled
// merge_nets beforehand, with entry i belonging to merge_models[i], since one index is used for
// both throughout.
AIPassOutcome Merge::_exec() {
    MergeInfo& info = _ai_intermediate_representation->get_merge_info_instance();
    if (info.empty() || (info.merge_inputs.empty() && info.merge_outputs.empty()))
        throw ValParamError("generate.merge needs a merge description (--conf)");
    const OptionValue conf = _context->get_option("general.conf", OptionValue());
    MergeRun run{info, conf.is_string() ? conf.get<std::string>() : std::string("(given by the caller)"), {}, {}};
    if (!info.merge_nets || info.merge_nets->size() != info.merge_models.size())
        throw AssertionError("the merged models were not imported");
    const auto& nets = *info.merge_nets;
    for (std::size_t i = 0; i < nets.size(); ++i) {
        if (!nets[i] || !nets[i]->get_graph())
            run.fail(fmt::format("model {} ({}) was not imported", i, info.merge_models[i].dump()));
        AIGraph& g = *nets[i]->get_graph();
        // An Input_layer number is a position in this list, so it follows the order of the input
        // layers in the imported graph.
        run.inputs.push_back(g.get_layers([](const AILayer& l) { return l.is_input(); }));
        run.outputs.push_back(g.get_output_layers());
    }

    // Kept inputs, shared inputs, kept outputs, connections: every record resolved before any change.
    std::vector<AILayerPtr> kept_inputs;
    std::vector<MergeEdge> edges;
    // Serves twice: while records are read it reveals an input that is fed a second time, and
    // during assembly it keeps these inputs out of the run's graph.
    std::set<const AILayer*> replaced;
    // Every consumer of a replaced model input, on its own port, is fed by the new producer.
    auto feed_consumers = [&](const AILayerPtr& replaced_input, const AILayerPtr& source, int port) {
        if (!replaced.insert(replaced_input.get()).second)
            run.fail(fmt::format("input {} is fed twice", replaced_input->get_name()));
        // The consumers are read from the model's own graph, which still has its edges to the
        // input at this point. An input without consumers gives no edge but still counts as
        // replaced.
        AIGraph* g = replaced_input->get_graph();
        for (const auto& [consumer, order] : g->get_successor_layers_with_ports(replaced_input.get()))
            edges.push_back({source, port, consumer, order.second, replaced_input});
    };
    struct SharedCheck {
        AILayerPtr first, other;
    };
    std::vector<SharedCheck> shared;
    // An object keeps one input. An array shares one: [A, B, C] keeps A, and the consumers of B
    // and C are then fed by output 0 of A. An array of one element acts like an object; an empty
    // array or any other kind of value is passed over.
    for (const ojson& entry : info.merge_inputs) {
        if (entry.is_object()) {
            kept_inputs.push_back(run.input(entry));
        } else if (entry.is_array() && !entry.empty()) {
            const AILayerPtr& first = run.input(entry.at(0));
            kept_inputs.push_back(first);
            for (std::size_t r = 1; r < entry.size(); ++r) {
                const AILayerPtr& other = run.input(entry.at(r));
                shared.push_back({first, other});
                feed_consumers(other, first, 0);
            }
        }
    }
    std::vector<LayerOutput> kept_outputs;
    for (const ojson& record : info.merge_outputs) kept_outputs.push_back(run.output(record));
    struct ConnectionCheck {
        // The indices are kept beside the resolved layers because the model file is looked up by
        // them and the error message names them.
        std::size_t out_model, out_layer, in_model, in_layer;
        LayerOutput producer;
        AILayerPtr consumer;
    };
    std::vector<ConnectionCheck> connections;
    // Each connection is a pair with the output record first and the input record second. If its
    // input was already replaced by a sharing entry or an earlier connection, feed_consumers
    // fails.
    for (const ojson& c : info.merge_connections) {
        const LayerOutput& producer = run.output(c.at(0));
        const AILayerPtr& consumer = run.input(c.at(1));
        connections.push_back({c.at(0).at("Output_model").get<std::size_t>(), c.at(0).at("Output_layer").get<std::size_t>(),
                               c.at(1).at("Input_model").get<std::size_t>(), c.at(1).at("Input_layer").get<std::size_t>(),
                               producer, consumer});
        feed_consumers(consumer, producer.first, producer.second);
    }
    // This has to wait until both loops are done: an input kept by the first loop may only later
    // turn out to be the target of a connection.
    for (const AILayerPtr& k : kept_inputs)
        if (replaced.contains(k.get())) run.fail(fmt::format("input {} is kept and fed by another model", k->get_name()));

    // Shapes and graphs, recorded before the checks.
    MergeShapes shapes;
    for (std::size_t i = 0; i < nets.size(); ++i) {
        std::vector<AIShape> in, out;
        // An input without a shape is left out, so this list can be shorter than the model's list
        // of inputs.
        for (const AILayerPtr& l : run.inputs[i])
            if (const AIShape* s = merge_first_shape(*l)) in.push_back(*s);
        // Output maps follow the model's first input (batch, channel position), sizes the model file.
        const AIShape* first = run.inputs[i].empty() ? nullptr : merge_first_shape(*run.inputs[i].front());
        std::vector<ShapeValues> sizes = merge_model_output_sizes(info.merge_models[i]);
        // The graph is asked only when the file stated nothing and an output has no shape in the
        // graph either. If the outputs do have shapes, the list stays empty here and no output
        // shapes are recorded.
        if (sizes.empty() && merge_outputs_unshaped(*nets[i]->get_graph()))
            sizes = merge_graph_output_sizes(*nets[i]->get_graph());
        for (const ShapeValues& v : sizes) {
            // A model with no shaped first input gets a map without batch and with channels last.
            bool has_batch = first && std::ranges::find(first->get_shape_map(), AIShapeMap::BATCH) != first->get_shape_map().end();
            out.emplace_back(v, AIShape::build_shape_map(v.size(), has_batch, first ? first->is_channel_last() : true));
        }
        shapes.input_shapes.push_back(std::move(in));
        shapes.output_shapes.push_back(std::move(out));
    }
    info.merge_shapes = shapes;
    info.merge_graphs.clear();
    for (const auto& net : nets) info.merge_graphs.push_back(net->get_graph());

    // Channel position: a model's verdict from its inputs (rank 1 and 2 inputs of a channel-last
    // model say nothing).
    std::vector<bool> verdicts;
    // A model's inputs are combined with "and", so one channel-first input makes the whole model
    // channel-first. A model with no input that counts adds no verdict and can be merged with
    // either kind.
    for (std::size_t i = 0; i < nets.size(); ++i) {
        std::optional<bool> model_last;
        // The flag list may be shorter than the list of models, and an entry may be unset; both
        // read as not flagged, and inputs of every rank then count.
        const bool flagged_last = i < info.channel_last_models.size() && info.channel_last_models[i].value_or(false);
        for (const AIShape& s : shapes.input_shapes[i]) {
            if (flagged_last && s.size() <= 2) continue;
            model_last = model_last.value_or(true) && s.is_channel_last();
        }
        if (model_last) verdicts.push_back(*model_last);
    }
    // With no verdicts at all both tests are true, since all_of and none_of hold for an empty
    // range, and the merge goes on. That is why the last step also asks whether verdicts is empty
    // before it sets channel-first.
    const bool all_last = std::all_of(verdicts.begin(), verdicts.end(), [](bool v) { return v; });
    const bool all_first = std::none_of(verdicts.begin(), verdicts.end(), [](bool v) { return v; });
    if (!all_last && !all_first)
        throw NotImplementedError("Merging of models with different channel position is not implemented");

    // Shapes across every connection, and of every shared input against its first.
    std::map<std::size_t, std::vector<ShapeValues>> model_outputs;
    for (const ConnectionCheck& c : connections) {
        // The sizes are worked out once per producing model, however many connections leave it, as
        // this may load the model file again. An empty result is kept as well.
        if (!model_outputs.contains(c.out_model)) {
            model_outputs[c.out_model] = merge_model_output_sizes(info.merge_models[c.out_model]);
            if (model_outputs[c.out_model].empty() && merge_outputs_unshaped(*nets[c.out_model]->get_graph()))
                model_outputs[c.out_model] = merge_graph_output_sizes(*nets[c.out_model]->get_graph());
        }
        const auto& listed = model_outputs[c.out_model];
        // The file's sizes come first, and the producer layer's own shape is used only when the
        // list has no entry for this output. An ONNX output {0, 10} fits an input {-1, 10}, as
        // both read {1, 10}; {1, 10} against {1, 10, 1} is refused, for sizes must be equal and
        // nothing is broadcast.
        const ShapeValues produced = merge_connection_sizes(
            c.out_layer < listed.size() ? listed[c.out_layer] : merge_output_sizes(*c.producer.first, c.producer.second));
        const ShapeValues consumed = merge_connection_sizes(merge_output_sizes(*c.consumer, 0));
        if (produced != consumed)
            throw InvalidModelError(fmt::format("Input {} of model {} and Output {} of model {} shapes are not compatible",
                                                c.in_layer, c.in_model, c.out_layer, c.out_model));
    }
    // Shared inputs are compared as they stand, without merge_connection_sizes, so an open size
    // and a 1 count as different here although a connection would accept them.
    for (const SharedCheck& s : shared) {
        const ShapeValues a = merge_output_sizes(*s.first, 0);
        const ShapeValues b = merge_output_sizes(*s.other, 0);
        if (a != b)
            throw InvalidModelError(fmt::format("Input model shape [{}] and Input model [{}] shape are not compatible",
                                                fmt::join(a, ", "), fmt::join(b, ", ")));
    }

    // Assembly: the models' layers (the very objects) in the run's graph, but the replaced inputs.
    AINetwork* network = _ai_intermediate_representation->get_network();
    ai_assert(network != nullptr && network->get_graph() != nullptr, "the merge has no network to fill");
    AIGraph& merged = *network->get_graph();
    // A layer object enters the run's graph once even if it turns up in more than one model's
    // graph. The set also tells the edge pass below which ends exist.
    std::set<const AILayer*> copied;
    for (const auto& net : nets) {
        for (const AILayerPtr& layer : net->get_graph()->get_layers()) {
            if (replaced.contains(layer.get()) || copied.contains(layer.get())) continue;
            merged.add_layer(layer, {});
            copied.insert(layer.get());
        }
    }
    // Edges need a second pass because both ends must already be in the run's graph. Edges out of
    // a replaced input are dropped here; the collected MergeEdge list supplies their successors.
    for (const auto& net : nets) {
        AIGraph& g = *net->get_graph();
        for (const AILayerPtr& layer : g.get_layers()) {
            if (!copied.contains(layer.get())) continue;
            for (const auto& [consumer, order] : g.get_successor_layers_with_ports(layer.get())) {
                if (!copied.contains(consumer.get())) continue;
                // Two layers can be joined by several edges, and each port pair counts as its own:
                // a multiplication of x by itself has (0, 0) and (0, 1), and both are kept. Only a
                // pair that is already present is skipped.
                const auto present = merged.get_edge_order(layer.get(), consumer.get());
                if (std::ranges::find(present, order) == present.end())
                    merged.add_edge(layer.get(), consumer.get(), order.first, order.second);
            }
        }
    }
    info.merge_layers.clear();
    // An ONNX producer's QuantizeLinear gets its scale and zero point from constants after the
    // merge: its codes' format comes from the model file, or the join would read as a plain cast
    // and the optimiser would fold the two models' Quantize/Dequantize pair into float. A float
    // ONNX layer that has no format yet (an activation) gives float32, as its file says: without
    // it no join is added, and a quantised consumer would be computed in float on its integer
    // weights.
    std::map<std::pair<const AILayer*, int>, AIFormatPtr> file_formats;
    std::map<std::size_t, OnnxEdgeFormats> onnx_files;
    for (const ConnectionCheck& c : connections) {
        const ojson& model = info.merge_models[c.out_model];
        if (!model.is_string() || !model.get<std::string>().ends_with(".onnx")) continue;
        if (!onnx_files.contains(c.out_model)) onnx_files[c.out_model] = onnx_edge_formats(model.get<std::string>());
        const auto& outs = onnx_files[c.out_model].outputs;
        if (c.out_layer >= outs.size() || !outs[c.out_layer]) continue;
        // A file format is noted in two cases: it is a quantised integer one, or the producer has
        // no format of its own. A float format from the file is thus ignored where the layer
        // already has one.
        const bool unformatted =
            !merge_format_of(*c.producer.first, fmt::format("out_{}", c.producer.second));
        if (outs[c.out_layer]->is_quantized_integer(AIBitSizes::any()) || unformatted)
            file_formats[{c.producer.first.get(), c.producer.second}] = std::make_shared<const AIFormat>(*outs[c.out_layer]);
    }
    ConversionCache conversions;
    for (const MergeEdge& e : edges) {
        merged.add_edge(e.source.get(), e.target.get(), e.source_port, e.target_port);
        info.merge_layers.push_back({e.source, e.target});
        // The consumer reads the codes of the input it replaced: where the producer writes
        // another format, a conversion between them (one per producer output and format).
        AIFormatPtr produced = merge_format_of(*e.source, fmt::format("out_{}", e.source_port));
        // The layer's own quantised integer format wins over the file's. The file's is taken where
        // the layer has none, or has one that is not a quantised integer, such as float32.
        if (const auto f = file_formats.find({e.source.get(), e.source_port});
            f != file_formats.end() && (!produced || !produced->is_quantized_integer(AIBitSizes::any())))
            produced = f->second;
        // The replaced input is no longer part of the run's graph, but the edge still holds it,
        // and its output format is what the consumer was built to read.
        const AIFormatPtr expected = merge_format_of(*e.replaced_input, "out_0");
        // Equal element types are not enough. If the producer writes int8 with scale 0.5 and the
        // consumer expects scale 0.25, both with zero point 0, the value 2.0 is code 4 on one side
        // and 8 on the other. When either format is unknown, the plain edge stays without a
        // conversion.
        if (produced && expected && !(*produced == *expected)) {
            if (_logger)
                _logger->debug(fmt::format("merge: {} output {} ({}) converted for {} ({})", e.source->get_name(),
                                           e.source_port, merge_format_text(produced), e.target->get_name(),
                                           merge_format_text(expected)));
            const AILayerPtr join =
                ConversionLayer::add_conversion(conversions, merged, AILayerFactory::standard(), e.source, e.target,
                                                {e.source_port, e.target_port}, produced, expected, Implementation::DL);
            // The consumer's codes: no later merge of conversions may fold this one away.
            join->set_attribute(std::string(ConversionLayer::kMergeJoin), Value(true));
        }
    }
    // The network's inputs in the description's order, ahead of every other layer.
    for (auto it = kept_inputs.rbegin(); it != kept_inputs.rend(); ++it) {
        // Going backwards and moving each input to the front yields the forward order: for a, b, c
        // the front becomes c, then b c, then a b c. The list is read anew each time because every
        // move changes the first layer.
        const std::vector<AILayerPtr> now = merged.get_layers();
        if (now.front().get() != it->get()) merged.move_layer_before(it->get(), now.front().get());
    }
    // Replaced inputs were never added, so an input found here that is not kept was named by no
    // record at all.
    for (const AILayerPtr& l : merged.get_layers())
        if (l->is_input() && std::ranges::find(kept_inputs, l) == kept_inputs.end())
            run.fail(fmt::format("input {} is neither kept nor fed by another model (inputs list it nowhere)",
                                 l->get_name()));
    merged.set_output_layers(kept_outputs);
    // Sorting waits until all edges are in. A connection from model 1 into model 0 puts a producer
    // behind its consumer, as the layers were added model by model.
    merged.topological_sort();

    // Unique layer names: every holder of a name but its last gets "<name>_<id>".
    std::unordered_map<std::string, std::vector<AILayer*>> by_name;
    // Three layers named "conv" with ids 4, 9 and 12, in that order, end as "conv_4", "conv_9" and
    // "conv". Each renamed layer leaves the list of holders, so the last one finds itself alone
    // and keeps the name.
    for (const AILayerPtr& l : merged.get_layers()) by_name[l->get_name()].push_back(l.get());
    for (const AILayerPtr& l : merged.get_layers()) {
        auto& holders = by_name[l->get_name()];
        if (holders.size() > 1 && holders.back() != l.get()) {
            std::erase(holders, l.get());
            l->set_name(fmt::format("{}_{}", l->get_name(), l->id()));
        }
    }

    // Element types of each model's inputs and outputs.
    MergeFormats formats;
    for (std::size_t i = 0; i < nets.size(); ++i) {
        std::vector<std::optional<DType>> in, out;
        // Replaced inputs are included, as run.inputs still lists them, so position k in these
        // lists matches the numbering of the description.
        for (const AILayerPtr& l : run.inputs[i]) in.push_back(merge_format_dtype(merge_format_of(*l, "out_0")));
        for (const auto& [layer, port] : run.outputs[i])
            out.push_back(merge_format_dtype(merge_format_of(*layer, fmt::format("out_{}", port))));
        // Formats an importer leaves for later (ONNX) come from the model file.
        const auto from_file = merge_onnx_io_types(info.merge_models[i]);
        // Only gaps are filled; a type known from the layer's format is never overwritten. The
        // shorter of the two lists sets the bound, so models without file types pass through
        // unchanged.
        for (std::size_t k = 0; k < in.size() && k < from_file.first.size(); ++k)
            if (!in[k]) in[k] = from_file.first[k];
        for (std::size_t k = 0; k < out.size() && k < from_file.second.size(); ++k)
            if (!out[k]) out[k] = from_file.second[k];
        formats.inputs_format.push_back(std::move(in));
        formats.outputs_format.push_back(std::move(out));
    }
    info.merge_formats = std::move(formats);

    // For an empty list all_of is true without calling the lambda, so front() is not reached, and
    // the next line tests for empty before it reads the first entry. Two equal types give that
    // type; two different ones give "multiple".
    const bool same_type = std::all_of(info.net_types.begin(), info.net_types.end(),
                                       [&](const std::string& t) { return t == info.net_types.front(); });
    if (!info.net_types.empty()) _context->net_type = same_type ? info.net_types.front() : std::string("multiple");
    if (!verdicts.empty() && all_first) merged.set_channel_first(true);
    return AIPassOutcome::SUCCESS;
}

}  // namespace corvane
