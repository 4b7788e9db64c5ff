// The element-wise layer in an ONNX export: one node of the operation's ONNX operator, the
// constants the layer absorbed as initialisers at the ports they fed. The export is float:
// quantised operands are real values, so the output is FLOAT unless it is boolean (comparisons,
// logic) or a plain integer.
#include <map>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/eltwise/eltwise.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

const std::map<std::string, std::string>& operators() {
    static const std::map<std::string, std::string> ops{
        {"add", "Add"},       {"mul", "Mul"},         {"min", "Min"},
        {"max", "Max"},       {"sub", "Sub"},         {"div", "Div"},
        {"mod", "Mod"},       {"pow", "Pow"},         {"bitshift_right", "BitShift"},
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

}  // namespace

std::tuple<bool, bool, std::string> Eltwise::has_onnx_corresponding_layer() const {
    const auto it = operators().find(operation_of(*this));
    if (it == operators().end()) return {false, false, ""};
    return {true, false, it->second};
}

OnnxTensorNode Eltwise::get_onnx_tensor_node(AIGraph* graph, std::vector<std::string>& tensors, std::int64_t index,
                                             const std::vector<AILayerPtr>&, bool, bool) {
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
        add_onnx_attribute(node, "fmod", static_cast<std::int64_t>(type == onnx::TensorProto::FLOAT ? 1 : 0));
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
            NdArray values = folded_constant_values(*this, k, *outs.front());
            if (op == "And" || op == "Or" || op == "Xor") {
                onnx::TensorProto t;
                t.set_name(name);
                t.set_data_type(onnx::TensorProto::BOOL);
                for (std::int64_t d : values.shape()) t.add_dims(d);
                for (std::int64_t i = 0; i < values.size(); ++i) t.add_int32_data(values.get(i) != 0.0 ? 1 : 0);
                out.initializers.push_back(std::move(t));
            } else {
                out.initializers.push_back(onnx_float_tensor(name, values));
            }
            inputs.insert(inputs.begin() + open[k], name);
        }
    }
    if (inputs.size() < 2)
        throw AssertionError(fmt::format("ONNX export of {}: {} operands, two expected", get_name(), inputs.size()));
    tensors = inputs;

    const std::string out_name = base + "_out_0";
    const std::string node_out = operation == "not_equal" ? base + "_equal" : out_name;
    node.set_op_type(op);
    node.set_name(base);
    for (const std::string& i : inputs) node.add_input(i);
    node.add_output(node_out);
    out.nodes.push_back(node);
    if (operation == "not_equal") out.nodes.push_back(onnx_node("Not", {node_out}, {out_name}, base + "_not"));
    out.outputs.push_back(make_tensor_value_info(out_name, type, outs.front()->get_values()));
    return out;
}

}  // namespace corvane
