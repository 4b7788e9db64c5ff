// The element-wise layer in an ONNX export: one node of the operation's ONNX operator, the
// constants the layer absorbed as initialisers at the ports they fed. The export is float:
// quantised operands are real values, so the output is FLOAT unless it is boolean (comparisons,
// logic) or a plain integer.
#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/eltwise/eltwise.hpp"
#include "irs/objects/samples_axis.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

const std::map<std::string, std::string>& operators() {
    static const std::map<std::string, std::string> ops{
        {"add", "Add"},       {"mul", "Mul"},         {"min", "Min"},
        {"max", "Max"},       {"sub", "Sub"},         {"div", "Div"},
        {"mod", "Mod"},       {"fmod", "Mod"},        {"pow", "Pow"},         {"bitshift_right", "BitShift"},
        {"bitshift_left", "BitShift"}, {"greaterorequal", "GreaterOrEqual"}, {"greater", "Greater"},
        {"less", "Less"},     {"lessorequal", "LessOrEqual"}, {"equal", "Equal"},
        {"not_equal", "Equal"}, {"and", "And"},       {"or", "Or"},
        {"xor", "Xor"},
        // The sum of two operands (a scaler's offset, a split n-ary sum) and the mean of any number.
        {"sum", "Add"}, {"avg", "Mean"},
    };
    return ops;
}

bool is_boolean_op(const std::string& op) {
    return op == "Greater" || op == "GreaterOrEqual" || op == "Less" || op == "LessOrEqual" || op == "Equal" ||
           op == "And" || op == "Or" || op == "Xor";
}

std::string operation_of(const AILayer& layer) {
    const Value v = layer.get_attribute("operation", Value(std::string()));
    return v.is_string() ? v.as_string() : std::string();
}

// A cast node of `from` to `to` (an ONNX element type).
onnx::NodeProto cast_node(const std::string& from, const std::string& name, std::int64_t to) {
    onnx::NodeProto n = onnx_node("Cast", {from}, {name}, name);
    add_onnx_attribute(n, "to", to);
    return n;
}

// Constant `k` as the model broadcast it against the output (model_aligned_constant), when the
// record still holds the model's values (a pass that changed the values leaves the record's own).
// The record's axes name the layout the import gave the constant, which a reduction dropping or
// relabelling axes in front of the layer does not follow: a [9] constant beside the (1, 8, 9)
// sum over a convolution's channels was put along the 8, and along the wrong axis of equal sizes.
std::optional<NdArray> model_broadcast_constant(const AILayer& layer, std::size_t k, const AIShape& target,
                                                const char* key = "model_values") {
    const ValueMap& record = *layer.get_params().at(k);
    if (!record.contains(key) || !record.at(key).is_array() || !record.contains("values") || !record.at("values").is_array())
        return std::nullopt;
    const NdArrayPtr& model = record.at(key).as_array();
    const NdArrayPtr& held = record.at("values").as_array();
    if (!model || !held || model->size() != held->size()) return std::nullopt;
    std::vector<double> a = model->to_doubles(), b = held->to_doubles();
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) return std::nullopt;
    const ShapeList& model_outs = layer.get_shapes(Direction::OUTPUT);
    if (model_outs.empty() || !model_outs.front()) return std::nullopt;
    // Lined up with the output in the code's order, channels last: a part exported channels
    // first holds (BATCH, CH, H, W) there, where a TFLite [C] put along W broadcast as wrongly.
    return model_aligned_constant(layer, k, model_outs.front()->to_onnx_channel_last(), target, key);
}

// Whether constant `k`'s labels and the model's values (`key`) disagree on whether it runs along
// the samples: the output holds a model batch above one as `samples` right behind a batch of one,
// so the model's tensor has one axis fewer and its first axis is those samples. A constant the
// labels put along the samples where the model's has one element on its first axis (a [1, 2]
// beside a Transpose of a split's (2, 2), its 2 labelled along the samples) is placed wrongly by
// them, and so is the opposite.
bool labels_disagree_on_samples(const AILayer& layer, std::size_t k, AIShapeMap samples, std::size_t rank,
                                const char* key) {
    const ValueMap& record = *layer.get_params().at(k);
    if (!record.contains(key) || !record.at(key).is_array() || !record.at(key).as_array() || !record.contains("shape") ||
        !record.at("shape").is_map())
        return false;
    const ValueMap& shape = record.at("shape").as_map();
    const ValueList& sizes = shape.at("shape").as_list();
    const ValueList& axes = shape.at("axes").as_list();
    if (sizes.size() != axes.size()) return false;
    bool labelled = false;
    for (std::size_t a = 0; a < axes.size(); ++a)
        if (value_axis(axes[a]) == samples && sizes[a].as_int() > 1) labelled = true;
    NdShape dims = record.at(key).as_array()->shape();
    while (dims.size() > rank && dims.front() == 1) dims.erase(dims.begin());
    if (dims.size() > rank) return false;
    const bool model = dims.size() == rank && rank > 0 && dims.front() > 1;
    return labelled != model;
}

// Whether an operand of `dims` broadcasts onto `out` of as many axes without growing it.
bool broadcasts_onto(const NdShape& dims, const std::vector<std::int64_t>& out) {
    if (dims.size() != out.size()) return false;
    for (std::size_t k = 0; k < dims.size(); ++k)
        if (dims[k] != 1 && dims[k] != out[k]) return false;
    return true;
}

// A constant of plain integers in the integer type the operation computes in (`type`): ONNX's
// arithmetic takes operands of one type.
onnx::TensorProto integer_constant_tensor(const std::string& name, const NdArray& values, std::int32_t type) {
    onnx::TensorProto t;
    t.set_name(name);
    t.set_data_type(type);
    for (std::int64_t d : values.shape()) t.add_dims(d);
    for (std::int64_t i = 0; i < values.size(); ++i) {
        const auto v = static_cast<std::int64_t>(values.get(i));
        if (type == onnx::TensorProto::INT64) t.add_int64_data(v);
        else if (type == onnx::TensorProto::UINT32 || type == onnx::TensorProto::UINT64)
            t.add_uint64_data(static_cast<std::uint64_t>(v));
        else t.add_int32_data(static_cast<std::int32_t>(v));
    }
    return t;
}

}  // namespace

bool Eltwise::exports_run_time_quantisation(const AIGraph& graph) const {
    const auto original = get_original_layer_type();
    if (!original || (*original != "QLinearAdd" && *original != "QLinearMul") || !graph.contains(this)) return false;
    std::size_t inputs = 0;
    bool computed_parameter = false;
    for (const auto& producer : graph.get_predecessor_layers(this))
        for (const auto& [out_i, in_j] : graph.get_edge_order(producer.get(), this)) {
            ++inputs;
            if (in_j != 0 && in_j != 3 && !producer->is_placeholder()) computed_parameter = true;
        }
    return computed_parameter && inputs + get_params().size() == 8;
}

// QLinearAdd/QLinearMul whose scales or zero points are given at run time: the codes and zero
// points keep their 8-bit type and the arithmetic is written out in float as the kernel does it:
// each operand (code - zero point) * scale (a constant operand's codes as floats), the operation,
// the result divided by the output scale, rounded half to even, the zero point added, saturated
// and cast back to the codes' type.
// No quantise or dequantise node: the values are ordinary tensors.
OnnxTensorNode Eltwise::run_time_quantised_tensor_node(AIGraph* graph, std::vector<std::string>& tensors,
                                                       std::int64_t index) {
    const std::string operation = operation_of(*this);
    if (operation != "add" && operation != "mul")
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of Eltwise {}: a {} reading its quantisation "
                                              "at run time",
                                              get_name(), operation));
    if (graph == nullptr) throw AssertionError(fmt::format("ONNX export of {}: its constants need the graph", get_name()));
    const std::string base = fmt::format("{}_{}", operation == "add" ? "QLinearAdd" : "QLinearMul", index);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs.front()) throw IndexError(fmt::format("{} has no output shape", get_name()));
    const AIFormatPtr& codes = get_format("out_0");
    if (!codes || !codes->is_non_quantized_integer() || codes->get_bit_size() != 8)
        throw AssertionError(fmt::format("ONNX export of {}: output format {} where 8-bit codes are expected", get_name(),
                                         codes ? codes->str() : "none"));
    const bool is_signed = codes->is_signed();
    OnnxTensorNode out;
    // The eight operands as float tensors, in the operator's order; constants the layer absorbed
    // (one value each) become float initialisers.
    std::vector<std::string> real(8);
    std::vector<std::string> computed;
    for (const std::string& t : tensors)
        if (!t.empty()) computed.push_back(t);
    const ParamList& params = get_params();
    const std::vector<int> open = open_input_ports(*graph, *this, 8);
    if (open.size() != params.size() || computed.size() + open.size() != 8)
        throw AssertionError(fmt::format("ONNX export of {}: {} constants for {} open inputs, {} computed", get_name(),
                                         params.size(), open.size(), computed.size()));
    std::size_t next = 0;
    for (int port = 0; port < 8; ++port) {
        const auto it = std::find(open.begin(), open.end(), port);
        const std::string name = fmt::format("{}_in{}", base, port);
        if (it != open.end()) {
            const std::size_t k = static_cast<std::size_t>(it - open.begin());
            const NdArrayPtr& v = params[k]->at("values").as_array();
            if (v && v->size() > 1 && (port == 0 || port == 3)) {
                // A constant operand of many codes: as floats, laid out to broadcast against the output.
                out.initializers.push_back(onnx_float_tensor(name, folded_constant_values(*this, k, *outs.front())));
                real[static_cast<std::size_t>(port)] = name;
                continue;
            }
            if (!v || v->size() != 1)
                throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of {}: input {} of {} values (a "
                                                      "scale or zero point of {} is one value)",
                                                      get_name(), port, v ? v->size() : 0,
                                                      operation == "add" ? "QLinearAdd" : "QLinearMul"));
            out.initializers.push_back(onnx_float_tensor(name, NdArray::scalar(v->get(0), DType::Float32)));
        } else {
            // Scales are float already; codes and zero points are cast.
            if (port == 1 || port == 4 || port == 6) {
                real[static_cast<std::size_t>(port)] = computed[next++];
                continue;
            }
            out.nodes.push_back(cast_node(computed[next++], name, onnx::TensorProto::FLOAT));
        }
        real[static_cast<std::size_t>(port)] = name;
    }
    auto node = [&](const std::string& op, const std::vector<std::string>& in, const std::string& suffix) {
        out.nodes.push_back(onnx_node(op, in, {base + suffix}, base + suffix));
        return base + suffix;
    };
    const std::string a = node("Mul", {node("Sub", {real[0], real[2]}, "_a_centred"), real[1]}, "_a_real");
    const std::string b = node("Mul", {node("Sub", {real[3], real[5]}, "_b_centred"), real[4]}, "_b_real");
    const std::string y = node(operation == "add" ? "Add" : "Mul", {a, b}, "_real");
    const std::string q = node("Add", {node("Round", {node("Div", {y, real[6]}, "_steps")}, "_rounded"), real[7]},
                               "_shifted");
    out.initializers.push_back(onnx_float_tensor(base + "_min", NdArray::scalar(is_signed ? -128.0 : 0.0, DType::Float32)));
    out.initializers.push_back(onnx_float_tensor(base + "_max", NdArray::scalar(is_signed ? 127.0 : 255.0, DType::Float32)));
    const std::string saturated = node("Clip", {q, base + "_min", base + "_max"}, "_saturated");
    const std::int32_t type = is_signed ? onnx::TensorProto::INT8 : onnx::TensorProto::UINT8;
    out.nodes.push_back(cast_node(saturated, base + "_out_0", type));
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", type, outs.front()->get_values()));
    tensors = computed;
    return out;
}

std::tuple<bool, bool, std::string> Eltwise::has_onnx_corresponding_layer() const {
    const auto it = operators().find(operation_of(*this));
    if (it == operators().end()) return {false, false, ""};
    return {true, false, it->second};
}

OnnxTensorNode Eltwise::get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                             const std::vector<AILayerPtr>&, bool, bool) {
    if (graph != nullptr && exports_run_time_quantisation(*graph)) return run_time_quantised_tensor_node(graph, tensors, index);
    const std::string operation = operation_of(*this);
    const auto [known, quantised, op] = has_onnx_corresponding_layer();
    (void)quantised;
    if (!known)
        throw NotImplementedError(fmt::format("ONNX export of Eltwise {} ({}): not implemented onnx layer: {}", get_name(),
                                              operation, get_name()));
    const std::string base = fmt::format("{}_{}", op, index);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs.front()) throw IndexError(fmt::format("{} has no output shape", get_name()));

    onnx::NodeProto node;
    std::int32_t type = onnx::TensorProto::FLOAT;
    const AIFormatPtr& out_format = get_format("out_0");
    if (is_boolean_op(op)) {
        type = onnx::TensorProto::BOOL;
    } else if (op == "BitShift") {
        const std::string element = out_format ? out_format->get_numpy_format() : std::string("float32");
        static const std::map<std::string, std::int32_t> unsigned_types{{"uint8", onnx::TensorProto::UINT8},
                                                                        {"uint16", onnx::TensorProto::UINT16},
                                                                        {"uint32", onnx::TensorProto::UINT32},
                                                                        {"uint64", onnx::TensorProto::UINT64}};
        if (!out_format || !out_format->is_non_quantized_integer() || !unsigned_types.contains(element))
            throw NotImplementedError(fmt::format("ONNX export of Eltwise {}: a bit shift of {} data (ONNX shifts "
                                                  "unsigned integers only)",
                                                  get_name(), element));
        type = unsigned_types.at(element);
        add_onnx_attribute(node, "direction", std::string(operation == "bitshift_left" ? "LEFT" : "RIGHT"));
    } else if (op == "Mod") {
        type = onnx_export_type(*this);
        // fmod for real values; the integer remainder takes the divisor's sign, as a floor modulo.
        add_onnx_attribute(node, "fmod",
                           static_cast<std::int64_t>(operation == "fmod" || type == onnx::TensorProto::FLOAT ? 1 : 0));
    } else {
        type = onnx_export_type(*this);
        if (op == "Mean" && type != onnx::TensorProto::FLOAT)
            throw NotImplementedError(fmt::format("ONNX export of Eltwise {}: a mean of {} values (ONNX's Mean takes real "
                                                  "values only)",
                                                  get_name(), out_format ? out_format->get_numpy_format() : "integer"));
    }

    // The absorbed constants at the ports no producer feeds, in port order.
    const ParamList& params = get_params();
    std::vector<std::string> inputs;
    for (const std::string& t : tensors)
        if (!t.empty()) inputs.push_back(t);
    OnnxTensorNode out;
    if (!params.empty()) {
        if (graph == nullptr) throw AssertionError(fmt::format("ONNX export of {}: its constants need the graph", get_name()));
        const std::vector<int> open = open_input_ports(*graph, *this, inputs.size() + params.size());
        if (open.size() != params.size())
            throw AssertionError(fmt::format("ONNX export of {}: {} constants for {} open inputs", get_name(),
                                             params.size(), open.size()));
        for (std::size_t k = 0; k < params.size(); ++k) {
            const std::string name = fmt::format("{}_param{}", base, open[k]);
            // A quantised constant's record holds the model's real values in place of model_values.
            const char* key = get_params().at(k)->contains("model_values") ? "model_values" : "model_real_values";
            std::optional<NdArray> broadcast;
            // An output without channels (a sum over them dropped the axis) has no axis a layout
            // moves: the code's order is the model's, and a vector the import labelled along H
            // while the model broadcasts it along the last axis is placed by the model.
            const ShapeList& model_outs = get_shapes(Direction::OUTPUT);
            const bool no_channels = !outs.front()->has_axis(AIShapeMap::CH) && !model_outs.empty() &&
                                     model_outs.front() && !model_outs.front()->has_axis(AIShapeMap::CH);
            if (no_channels || model_order_is_held_order(*this, k, key)) broadcast = model_broadcast_constant(*this, k, *outs.front(), key);
            NdArray values = broadcast ? std::move(*broadcast) : folded_constant_values(*this, k, *outs.front());
            // Placed by the code's labels it may not broadcast against the output (one value per
            // sample of a batch held as samples put along the axis behind them): then the model's
            // values line up with the model's axes.
            if (!broadcast && !broadcasts_onto(values.shape(), outs.front()->get_values()))
                if (auto model = model_broadcast_constant(*this, k, *outs.front(), key)) values = std::move(*model);
            // Its labels may also contradict the model on the samples while still broadcasting.
            if (const HeldSamplesView view = held_samples_view(*graph, *this, 0, *outs.front());
                !broadcast && view.at == std::optional<std::size_t>(1))
                if (labels_disagree_on_samples(*this, k, *view.label, outs.front()->size() - 1, key))
                    if (auto model = model_broadcast_constant(*this, k, *outs.front(), key)) values = std::move(*model);
            if (op == "And" || op == "Or" || op == "Xor") {
                onnx::TensorProto t;
                t.set_name(name);
                t.set_data_type(onnx::TensorProto::BOOL);
                for (std::int64_t d : values.shape()) t.add_dims(d);
                for (std::int64_t i = 0; i < values.size(); ++i) t.add_int32_data(values.get(i) != 0.0 ? 1 : 0);
                out.initializers.push_back(std::move(t));
            } else if (type != onnx::TensorProto::FLOAT && type != onnx::TensorProto::BOOL) {
                out.initializers.push_back(integer_constant_tensor(name, values, type));
            } else {
                out.initializers.push_back(onnx_float_tensor(name, values));
            }
            inputs.insert(inputs.begin() + open[k], name);
        }
    }
    // ONNX's Max, Min, Mean and Sum take any number of operands, one among them (the model's own
    // node of one input): an addition of one operand is written as Sum, Add taking two.
    const std::string node_op = inputs.size() == 1 && op == "Add" ? std::string("Sum") : op;
    const bool variadic = node_op == "Max" || node_op == "Min" || node_op == "Mean" || node_op == "Sum";
    if (inputs.empty() || (inputs.size() < 2 && !variadic))
        throw AssertionError(fmt::format("ONNX export of {}: {} operands, two expected", get_name(), inputs.size()));
    tensors = inputs;

    const std::string out_name = base + "_out_0";
    // Opset 13 adds, subtracts and multiplies 32- and 64-bit integers only: narrower ones go
    // through int32, whose low bits the cast back keeps (the wrapped result of the narrow type).
    const bool narrow_integers = (op == "Add" || op == "Sub" || op == "Mul") &&
                                 (type == onnx::TensorProto::INT8 || type == onnx::TensorProto::UINT8 ||
                                  type == onnx::TensorProto::INT16 || type == onnx::TensorProto::UINT16);
    if (narrow_integers) {
        node.set_op_type(op);
        node.set_name(base);
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            const std::string wide = fmt::format("{}_in{}_int32", base, k);
            out.nodes.push_back(cast_node(inputs[k], wide, onnx::TensorProto::INT32));
            node.add_input(wide);
        }
        node.add_output(base + "_int32");
        out.nodes.push_back(node);
        out.nodes.push_back(cast_node(base + "_int32", out_name, type));
        out.outputs.push_back(make_tensor_value_info(out_name, type, outs.front()->get_values()));
        return out;
    }
    const std::string node_out = operation == "not_equal" ? base + "_equal" : out_name;
    node.set_op_type(node_op);
    node.set_name(base);
    for (const std::string& i : inputs) node.add_input(i);
    node.add_output(node_out);
    out.nodes.push_back(node);
    if (operation == "not_equal") out.nodes.push_back(onnx_node("Not", {node_out}, {out_name}, base + "_not"));
    out.outputs.push_back(make_tensor_value_info(out_name, type, outs.front()->get_values()));
    return out;
}

}  // namespace corvane
