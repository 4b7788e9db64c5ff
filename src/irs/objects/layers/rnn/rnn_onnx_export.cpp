// The ONNX export of a GRU or RNN layer that holds its weights (Keras, TFLite): one GRU / RNN
// node (time first) with W, R and B as initialisers (held in the operator's layout), between a
// Transpose of the batch-first input and a Transpose and Reshape back to (batch, steps, units);
// the last state reshaped to (batch, units). A layer imported from ONNX reads its operands as
// inputs and has no export of its own yet.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/rnn/rnn_layers.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

std::string onnx_activation(const std::string& name, const std::string& layer) {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"sigmoid", "Sigmoid"}, {"tanh", "Tanh"},         {"relu", "Relu"},         {"hard_sigmoid", "HardSigmoid"},
        {"elu", "Elu"},         {"softsign", "Softsign"}, {"softplus", "Softplus"}};
    for (const auto& [ir, o] : table)
        if (ir == name) return o;
    throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of {}: the activation {}", layer, name));
}

onnx::TensorProto int64_tensor(const std::string& name, const std::vector<std::int64_t>& values) {
    onnx::TensorProto t;
    t.set_name(name);
    t.set_data_type(onnx::TensorProto::INT64);
    t.add_dims(static_cast<std::int64_t>(values.size()));
    for (std::int64_t v : values) t.add_int64_data(v);
    return t;
}

}  // namespace

OnnxTensorNode SequenceRecurrentLayer::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors,
                                                            std::int64_t index, const std::vector<AILayerPtr>&, bool,
                                                            bool) {
    const std::string what = fmt::format("{} {}", kind(), get_name());
    if (!held_weights())
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of {}: operands read as inputs (a layer "
                                              "imported from ONNX)",
                                              what));
    const bool seqs = get_attribute("return_sequences").truthy();
    if (get_attribute("go_backwards").truthy() && seqs)
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of {}: a backward sequence in the order "
                                              "the steps ran",
                                              what));
    if (tensors.size() != 1)
        throw AssertionError(fmt::format("ONNX export of {}: {} inputs, one expected", what, tensors.size()));
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    if (ins.empty() || !ins[0] || ins[0]->size() != 3)
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of {}: an input of other than three axes", what));
    const std::int64_t batch = ins[0]->get_values()[0], steps = ins[0]->get_values()[1];
    const std::int64_t h = get_attribute("num_units").as_int();
    const std::string base = fmt::format("{}_{}", kind(), index);
    const ParamList& params = get_params();
    if (params.size() != 3)
        throw AssertionError(fmt::format("ONNX export of {}: {} parameter records, W, R and B expected", what, params.size()));
    OnnxTensorNode out;
    const char* suffix[] = {"_W", "_R", "_B"};
    for (std::size_t k = 0; k < 3; ++k) {
        if (!params[k] || !params[k]->contains("values") || !params[k]->at("values").is_array())
            throw AssertionError(fmt::format("ONNX export of {}: parameter {} has no values", what, k));
        out.initializers.push_back(
            onnx_float_tensor(base + suffix[k], params[k]->at("values").as_array()->astype(DType::Float32)));
    }
    out.initializers.push_back(int64_tensor(base + "_y_shape", {batch, steps, h}));
    out.initializers.push_back(int64_tensor(base + "_h_shape", {batch, h}));
    const std::string x = tensors.front();
    for (const char* s : suffix) tensors.push_back(base + s);
    onnx::NodeProto to_time = onnx_node("Transpose", {x}, {base + "_time_major"}, base + "_transpose_in");
    add_onnx_attribute(to_time, "perm", std::vector<std::int64_t>{1, 0, 2});
    onnx::NodeProto node = onnx_node(kind(), {base + "_time_major", base + "_W", base + "_R", base + "_B"},
                                     {base + "_y", base + "_yh"}, base);
    add_onnx_attribute(node, "hidden_size", h);
    std::vector<std::string> acts;
    auto name_of = [](const Value& v) { return v.is_string() ? v.as_string() : std::string("tanh"); };
    if (gates() == 3) acts.push_back(onnx_activation(name_of(get_attribute("recurrent_nl", Value("sigmoid"))), what));
    const std::string act = name_of(get_attribute("activation_nl"));
    if (act == "linear" || act == "identity")
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of {}: a linear activation", what));
    acts.push_back(onnx_activation(act, what));
    add_onnx_attribute(node, "activations", acts);
    if (get_attribute("go_backwards").truthy()) add_onnx_attribute(node, "direction", std::string("reverse"));
    if (gates() == 3 && get_attribute("linear_before_reset", Value(false)).truthy())
        add_onnx_attribute(node, "linear_before_reset", std::int64_t{1});
    out.nodes = {to_time, node};
    if (seqs) {
        onnx::NodeProto back = onnx_node("Transpose", {base + "_y"}, {base + "_batch_major"}, base + "_transpose_out");
        add_onnx_attribute(back, "perm", std::vector<std::int64_t>{2, 0, 1, 3});
        out.nodes.push_back(back);
        out.nodes.push_back(
            onnx_node("Reshape", {base + "_batch_major", base + "_y_shape"}, {base + "_out_0"}, base + "_reshape_y"));
        out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx::TensorProto::FLOAT, {batch, steps, h}));
    }
    if (output_mask() & 2u) {
        const std::string name = fmt::format("{}_out_{}", base, seqs ? 1 : 0);
        out.nodes.push_back(onnx_node("Reshape", {base + "_yh", base + "_h_shape"}, {name}, base + "_reshape_h"));
        out.outputs.push_back(make_tensor_value_info(name, onnx::TensorProto::FLOAT, {batch, h}));
    }
    return out;
}

}  // namespace corvane
