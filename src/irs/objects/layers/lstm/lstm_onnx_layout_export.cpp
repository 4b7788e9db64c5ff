// The ONNX export of an LSTM still in the ONNX layout (imported from ONNX, not rewritten for
// the C kernels): one LSTM node whose initialisers are the held parameters back in the
// operator's layout (W and R with their gate columns as rows, the peepholes input, output,
// forget), the initial states as held, every output the layer has.
#include <algorithm>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/lstm/lstm.hpp"
#include "irs/objects/layers/recurrent/recurrent_onnx_export.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

std::vector<std::string> names_of(const Value& v) {
    if (v.is_string()) return {v.as_string()};
    std::vector<std::string> out;
    for (const Value& x : v.as_list()) out.push_back(x.as_string());
    return out;
}

}  // namespace

bool Lstm::in_onnx_layout() const {
    return !get_attribute("direction", Value()).is_none() && !get_attribute("c_compliant", Value(false)).truthy();
}

OnnxTensorNode Lstm::onnx_layout_tensor_node(const AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index) {
    const std::vector<int> positions = has_runtime_weights() ? runtime_input_positions() : std::vector<int>{0};
    // The export folds a run-time-weights layer's constant operands into its parameters, one
    // record per port no producer feeds, in port order: they go back in as initialisers.
    std::vector<int> constant_ports;
    if (has_runtime_weights()) {
        if (graph == nullptr)
            throw AssertionError(fmt::format("ONNX export of LSTM {}: its constant operands need the graph", get_name()));
        constant_ports = open_input_ports(*graph, *this, positions.size());
        if (constant_ports.size() != get_params().size() || tensors.size() + constant_ports.size() != positions.size())
            throw AssertionError(fmt::format("ONNX export of LSTM {}: {} constant records for {} open inputs of {} "
                                             "({} computed)",
                                             get_name(), get_params().size(), constant_ports.size(), positions.size(),
                                             tensors.size()));
        if (!constant_ports.empty() && constant_ports.front() == 0)
            throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of LSTM {}: a constant sequence X",
                                                  get_name()));
    }
    if (!has_runtime_weights() && tensors.size() != 1)
        throw AssertionError(fmt::format("ONNX export of LSTM {}: {} inputs, one expected", get_name(), tensors.size()));
    const std::string base = fmt::format("LSTM_{}", index);
    const std::vector<std::string> names = get_param_names();
    const ParamList& params = get_params();
    auto value = [&](const std::string& n) -> const NdArray* {
        const auto it = std::find(names.begin(), names.end(), n);
        if (it == names.end()) return nullptr;
        const std::size_t i = static_cast<std::size_t>(it - names.begin());
        if (i >= params.size() || !params[i]->contains("values") || !params[i]->at("values").is_array())
            throw AssertionError(fmt::format("ONNX export of LSTM {}: parameter {} has no values", get_name(), n));
        return params[i]->at("values").as_array().get();
    };
    const NdArray* kernel = value("kernel");
    const NdArray* recurrent = value("recurrent");
    if (!has_runtime_weights() && (!kernel || !recurrent || kernel->ndim() != 3 || recurrent->ndim() != 3))
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of LSTM {} without its constant weights",
                                              get_name()));
    OnnxTensorNode out;
    // The input as the operator takes it, (steps, batch, features), whatever rank the export
    // gave its tensor.
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    // A run-time-weights layer's sequence has no batch axis of its own: the batch of one the
    // batch rewrite put in front is no axis of the operator's.
    ShapeValues x_dims = ins.empty() || !ins[0] ? ShapeValues{} : ins[0]->get_values();
    if (has_runtime_weights() && x_dims.size() == 4 && ins[0]->get_shape_map().front() == AIShapeMap::BATCH &&
        x_dims.front() == 1)
        x_dims.erase(x_dims.begin());
    // In a channel-first graph a run-time-weights layer's constants are held as the model gave
    // them ("model_values") and its sequence in the export's own view: the operator's sizes come
    // from the element count, the batch and the features.
    const bool channel_first = has_runtime_weights() && graph != nullptr && graph->get_channel_first();
    if (channel_first && !ins.empty() && ins[0]) {
        std::int64_t count = 1;
        for (std::int64_t d : ins[0]->get_values()) count *= d;
        const std::int64_t batch = get_attribute("runtime_batch", Value(std::int64_t{1})).as_int();
        const std::int64_t features = get_attribute("n_features").as_int();
        if (batch <= 0 || features <= 0 || count % (batch * features) != 0)
            throw AssertionError(fmt::format("ONNX export of LSTM {}: a sequence of {} elements for a batch of {} and {} "
                                             "features",
                                             get_name(), count, batch, features));
        const std::int64_t steps = count / (batch * features);
        x_dims = batch_axis() == 0 ? ShapeValues{batch, steps, features} : ShapeValues{steps, batch, features};
    }
    if (x_dims.size() != 3)
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of LSTM {}: an input of other than three axes",
                                              get_name()));
    // A sequence coming out of a channel-first part is held batch first, (1, steps, features),
    // and arrives in the operator's (steps, 1, features): the same values in the same order.
    if (!has_runtime_weights() && ins[0]->get_shape_map().front() == AIShapeMap::BATCH && x_dims.front() == 1)
        std::swap(x_dims[0], x_dims[1]);
    out.initializers.push_back(onnx_int64_tensor(base + "_x_shape", x_dims));
    // The export writes opset 13, whose LSTM takes no layout attribute: a batch-first layer's
    // sequence and initial states are transposed to time first, its outputs back.
    const bool first = has_runtime_weights() && batch_axis() == 0;
    std::vector<std::string> inputs = {first ? base + "_x_time_first" : base + "_x"};
    auto add = [&](const std::string& suffix, const NdArray& a) {
        out.initializers.push_back(onnx_float_tensor(base + suffix, a.astype(DType::Float32)));
        inputs.push_back(base + suffix);
    };
    std::vector<onnx::NodeProto> operand_reshapes;
    if (has_runtime_weights()) {
        // Operands read at run time: the layer's own inputs, each at its position in the node,
        // reshaped to the operator's rank (the export may have given them a batch of one).
        const std::int64_t units = get_attribute("num_units").as_int();
        const std::int64_t dirs = get_attribute("direction").str().find("bidirectional") != std::string::npos ? 2 : 1;
        const std::int64_t features = x_dims[2], batch = x_dims[batch_axis()];
        std::size_t record = 0, computed = 1;
        for (std::size_t port = 1; port < positions.size(); ++port) {
            const int pos = positions[port];
            if (std::find(constant_ports.begin(), constant_ports.end(), static_cast<int>(port)) != constant_ports.end()) {
                // The operator's own sizes; the record holds the constant channel first (the
                // channel axis moved ahead of the others), which is undone here.
                std::vector<std::int64_t> want;
                switch (pos) {
                    case 1: want = {dirs, 4 * units, features}; break;
                    case 2: want = {dirs, 4 * units, units}; break;
                    case 3: want = {dirs, 8 * units}; break;
                    case 4: want = {batch}; break;
                    case 5:
                    case 6: want = batch_axis() == 0 ? std::vector<std::int64_t>{batch, dirs, units}
                                                     : std::vector<std::int64_t>{dirs, batch, units}; break;
                    case 7: want = {dirs, 3 * units}; break;
                    default:
                        throw AssertionError(fmt::format("ONNX export of LSTM {}: input {} is no operand", get_name(), pos));
                }
                const ValueMapPtr& r = get_params()[record++];
                if (!r || !r->contains("values") || !r->at("values").is_array())
                    throw AssertionError(fmt::format("ONNX export of LSTM {}: constant input {} has no values", get_name(), pos));
                const bool as_given = channel_first && r->contains("model_values") && r->at("model_values").is_array();
                NdArray a = *r->at(as_given ? "model_values" : "values").as_array();
                std::int64_t count = 1;
                for (std::int64_t d : want) count *= d;
                if (a.size() != count)
                    throw AssertionError(fmt::format("ONNX export of LSTM {}: constant input {} holds {} values, {} expected",
                                                     get_name(), pos, a.size(), count));
                const std::string name = fmt::format("{}_const_{}", base, pos);
                if (pos == 4) {
                    // Sequence lengths are positions: kept as held, int32 as the operator takes them.
                    std::vector<std::int64_t> lengths;
                    for (std::int64_t i = 0; i < a.size(); ++i) lengths.push_back(static_cast<std::int64_t>(a.get(i)));
                    out.initializers.push_back(onnx_int32_tensor(name, lengths, want));
                } else {
                    if (a.ndim() == 3 && !as_given) a = a.transpose({1, 2, 0});
                    a = a.astype(DType::Float32).reshape(NdShape(want.begin(), want.end()));
                    if (first && (pos == 5 || pos == 6)) a = a.transpose({1, 0, 2});
                    out.initializers.push_back(onnx_float_tensor(name, a));
                }
                inputs.resize(static_cast<std::size_t>(pos));
                inputs.push_back(name);
                continue;
            }
            const std::size_t rank = pos == 4 ? 1 : pos == 3 || pos == 7 ? 2 : 3;
            ShapeValues dims = port < ins.size() && ins[port] ? ins[port]->get_values() : ShapeValues{};
            if (channel_first && port < ins.size() && ins[port]) {
                // A run-time operand read from a graph input holds the model's order: the
                // operator's own sizes.
                switch (pos) {
                    case 1: dims = {dirs, 4 * units, features}; break;
                    case 2: dims = {dirs, 4 * units, units}; break;
                    case 3: dims = {dirs, 8 * units}; break;
                    case 4: dims = {batch}; break;
                    case 7: dims = {dirs, 3 * units}; break;
                    default: dims = batch_axis() == 0 ? ShapeValues{batch, dirs, units} : ShapeValues{dirs, batch, units}; break;
                }
                bool from_input = false;
                for (const auto& [producer, order] : graph->get_predecessor_layers_with_ports(this))
                    from_input = from_input || (order.second == static_cast<int>(port) && producer->is_input());
                if (!from_input)
                    throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of LSTM {} in a channel-first graph: "
                                                          "input {} computed by a layer",
                                                          get_name(), pos));
            }
            if (dims.size() == rank + 1 && ins[port]->get_shape_map().front() == AIShapeMap::BATCH && dims.front() == 1)
                dims.erase(dims.begin());
            else if (const auto b = ins[port] ? ins[port]->index_of(AIShapeMap::BATCH) : std::nullopt;
                     channel_first && dims.size() == rank + 1 && b && dims[*b] == 1)
                dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(*b));
            if (dims.size() != rank)
                throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of LSTM {}: input {} of shape {}",
                                                      get_name(), pos, ins[port] ? ins[port]->str() : "none"));
            const std::string shaped = fmt::format("{}_in_{}", base, pos);
            out.initializers.push_back(onnx_int64_tensor(shaped + "_shape", dims));
            operand_reshapes.push_back(
                onnx_node("Reshape", {tensors[computed++], shaped + "_shape"}, {shaped}, shaped + "_reshape"));
            inputs.resize(static_cast<std::size_t>(pos));
            if (first && (pos == 5 || pos == 6)) {
                operand_reshapes.push_back(onnx_node("Transpose", {shaped}, {shaped + "_time_first"}, shaped + "_time_first"));
                add_onnx_attribute(operand_reshapes.back(), "perm", std::vector<std::int64_t>{1, 0, 2});
                inputs.push_back(shaped + "_time_first");
            } else {
                inputs.push_back(shaped);
            }
        }
    } else {
    add("_kernel", kernel->transpose({0, 2, 1}));
    add("_recurrent", recurrent->transpose({0, 2, 1}));
    const bool use_bias = get_attribute("use_bias").truthy();
    if (use_bias) add("_bias", *value("bias"));
    else inputs.emplace_back();
    inputs.emplace_back();  // sequence_lens
    for (const char* s : {"initial_h", "initial_c"}) {
        const NdArray* v = get_attribute(std::string("use_") + s, Value(false)).truthy() ? value(s) : nullptr;
        if (v) add(std::string("_") + s, *v);
        else inputs.emplace_back();
    }
    }
    if (const NdArray* p = get_attribute("use_peepholes", Value(false)).truthy() ? value("peepholes") : nullptr) {
        // Held input, forget, output; ONNX's P is input, output, forget.
        const std::int64_t u = p->dim(1) / 3;
        std::vector<std::int64_t> order;
        for (std::int64_t block : {0, 2, 1})
            for (std::int64_t i = 0; i < u; ++i) order.push_back(block * u + i);
        add("_peepholes", p->take(order, 1));
    }
    while (inputs.back().empty()) inputs.pop_back();
    const std::string x = tensors.front();
    if (!has_runtime_weights()) {
        tensors = inputs;
        tensors.front() = x;
    }

    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    std::vector<std::string> out_names;
    std::vector<onnx::NodeProto> to_batch_first;
    if (has_runtime_weights()) {
        // The operator's shapes (the layer's have no batch axis of their own); port k is the
        // k-th output the model uses once the outputs are renumbered.
        const std::int64_t units = get_attribute("num_units").as_int();
        const std::int64_t dirs = get_attribute("direction").str().find("bidirectional") != std::string::npos ? 2 : 1;
        std::vector<int> position_of;
        const std::uint32_t mask = runtime_output_mask();
        for (int p = 0; p < 3; ++p)
            if (!get_attribute("c_compliant", Value(false)).truthy() || (mask & (1u << p))) position_of.push_back(p);
        for (std::size_t k = 0; k < outs.size() && k < position_of.size(); ++k) {
            const int p = position_of[k];
            out_names.resize(static_cast<std::size_t>(p));
            const std::string name = fmt::format("{}_out_{}", base, k);
            std::vector<std::int64_t> dims =
                p == 0 ? std::vector<std::int64_t>{x_dims[0], dirs, x_dims[1], units} : std::vector<std::int64_t>{dirs, x_dims[1], units};
            if (batch_axis() == 0)  // batch first: x_dims is (batch, steps, features)
                dims = p == 0 ? std::vector<std::int64_t>{x_dims[0], x_dims[1], dirs, units}
                              : std::vector<std::int64_t>{x_dims[0], dirs, units};
            write_recurrent_onnx_output(out, out_names, to_batch_first, name, p == 0, dims, outs[k], channel_first,
                                        first);
        }
    } else {
    const std::int64_t units = get_attribute("num_units").as_int();
    const std::int64_t dirs = get_attribute("direction").str().find("bidirectional") != std::string::npos ? 2 : 1;
    for (std::size_t k = 0; k < outs.size(); ++k) {
        const std::string name = fmt::format("{}_out_{}", base, k);
        const std::vector<std::int64_t> held = outs[k]->get_values();
        // A batch-first layer holds (1, directions, units) where the operator gives (directions,
        // 1, units): the same values, reshaped to the held sizes.
        const std::vector<std::int64_t> op = k == 0 ? std::vector<std::int64_t>{x_dims[0], dirs, x_dims[1], units}
                                                    : std::vector<std::int64_t>{dirs, x_dims[1], units};
        std::int64_t held_count = 1, op_count = 1;
        for (std::int64_t v : held) held_count *= v;
        for (std::int64_t v : op) op_count *= v;
        bool read = graph == nullptr;
        if (graph)
            for (const auto& [reader, order] : graph->get_successor_layers_with_ports(this))
                read = read || order.first == static_cast<int>(k);
        const bool same = x_dims[1] == 1 && held != op && held_count == op_count && held.size() == op.size();
        // A graph output read by no layer takes the operator's (the model's) sizes as they come.
        const bool reshaped = same && read;
        out_names.push_back(reshaped ? name + "_operator" : name);
        if (reshaped) {
            out.initializers.push_back(onnx_int64_tensor(name + "_shape", held, {static_cast<std::int64_t>(held.size())}));
            to_batch_first.push_back(onnx_node("Reshape", {out_names.back(), name + "_shape"}, {name}, name + "_reshape"));
        }
        out.outputs.push_back(make_tensor_value_info(name, onnx::TensorProto::FLOAT, same && !read ? op : held));
    }
    }
    onnx::NodeProto node = onnx_node("LSTM", inputs, out_names, base);
    add_onnx_attribute(node, "hidden_size", get_attribute("num_units").as_int());
    const std::string direction = get_attribute("direction").as_string();
    onnx::AttributeProto* d = node.add_attribute();
    d->set_name("direction");
    d->set_type(onnx::AttributeProto::STRING);
    d->set_s(direction);
    const auto f = names_of(get_attribute("recurrent_nl")), g = names_of(get_attribute("activation_nl")),
               h = names_of(get_attribute("out_nl"));
    onnx::AttributeProto* acts = node.add_attribute();
    acts->set_name("activations");
    acts->set_type(onnx::AttributeProto::STRINGS);
    const std::string what = fmt::format("LSTM {}", get_name());
    for (std::size_t k = 0; k < f.size(); ++k)
        for (const std::string* n : {&f[k], &g.at(k), &h.at(k)}) acts->add_strings(onnx_recurrent_activation(*n, what));
    for (const char* key : {"activation_alpha", "activation_beta"}) {
        const Value v = get_attribute(key, Value(ValueList{}));
        if (!v.is_list() || v.as_list().empty()) continue;
        onnx::AttributeProto* a = node.add_attribute();
        a->set_name(key);
        a->set_type(onnx::AttributeProto::FLOATS);
        for (const Value& x : v.as_list()) a->add_floats(static_cast<float>(x.as_double()));
    }
    const double clip = get_attribute("cell_clip").as_double();
    if (clip > 0.0 && clip < 3e38) {
        onnx::AttributeProto* c = node.add_attribute();
        c->set_name("clip");
        c->set_type(onnx::AttributeProto::FLOAT);
        c->set_f(static_cast<float>(clip));
    }
    onnx::NodeProto reshape = onnx_node("Reshape", {x, base + "_x_shape"}, {base + "_x"}, base + "_reshape_in");
    out.nodes = {reshape};
    if (first) {
        out.nodes.push_back(onnx_node("Transpose", {base + "_x"}, {base + "_x_time_first"}, base + "_x_time_first"));
        add_onnx_attribute(out.nodes.back(), "perm", std::vector<std::int64_t>{1, 0, 2});
    }
    out.nodes.insert(out.nodes.end(), operand_reshapes.begin(), operand_reshapes.end());
    out.nodes.push_back(node);
    out.nodes.insert(out.nodes.end(), to_batch_first.begin(), to_batch_first.end());
    return out;
}

}  // namespace corvane
