// The linear classifier and the support-vector regressor in an ONNX export: one ai.onnx.ml node
// each, whose attributes are the operator's the layer keeps. The classifier's label is a real
// value in the graph: ONNX's int64 label is cast to it and given the graph's label shape.
#include <set>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/linear_ml/linear_ml.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace lml_onnx {

std::vector<double> values_of(const Value& v) {
    if (v.is_array()) return v.as_array()->to_doubles();
    std::vector<double> out;
    if (v.is_list())
        for (const Value& x : v.as_list()) out.push_back(x.as_double());
    else
        out.push_back(v.as_double());
    return out;
}

// The layer's attributes of `names` on `node`: texts, integers, integer lists and real lists.
void copy_attributes(const AILayer& layer, onnx::NodeProto& node, const std::vector<std::string>& names,
                     const std::set<std::string>& texts, const std::set<std::string>& integers,
                     const std::set<std::string>& integer_lists) {
    for (const std::string& name : names) {
        const Value v = layer.get_attribute(name, Value());
        if (v.is_none()) continue;
        if (texts.contains(name)) {
            add_onnx_attribute(node, name, v.as_string());
        } else if (integers.contains(name)) {
            add_onnx_attribute(node, name, v.as_int());
        } else if (integer_lists.contains(name)) {
            std::vector<std::int64_t> ints;
            for (double d : values_of(v)) ints.push_back(static_cast<std::int64_t>(d));
            add_onnx_attribute(node, name, ints);
        } else {
            const std::vector<double> d = values_of(v);
            add_onnx_attribute(node, name, std::vector<float>(d.begin(), d.end()));
        }
    }
}

}  // namespace lml_onnx

std::tuple<bool, bool, std::string> LinearClassifier::has_onnx_corresponding_layer() const {
    return {true, false, "LinearClassifier"};
}

OnnxTensorNode LinearClassifier::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                                      const std::vector<AILayerPtr>&, bool, bool) {
    if (tensors.size() != 1)
        throw AssertionError(fmt::format("ONNX export of {}: one input expected, not {}", get_name(), tensors.size()));
    if (!get_attribute("classlabels_strings", Value()).is_none())
        throw NotImplementedError(fmt::format("ONNX export of LinearClassifier {}: text class labels (the graph's "
                                              "label is a real value)",
                                              get_name()));
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.size() != 2 || !outs[0] || !outs[1])
        throw IndexError(fmt::format("{} has not two output shapes", get_name()));
    const std::string base = fmt::format("LinearClassifier_{}", index);
    OnnxTensorNode out;
    onnx::NodeProto node = onnx_node("LinearClassifier", {tensors.front()}, {base + "_label", base + "_out_1"}, base);
    node.set_domain("ai.onnx.ml");
    lml_onnx::copy_attributes(*this, node, optional_attribute_names(), {"post_transform"}, {"multi_class"},
                              {"classlabels_ints"});
    out.nodes.push_back(std::move(node));
    out.nodes.push_back(onnx_node("Cast", {base + "_label"}, {base + "_label_real"}, base + "_cast"));
    add_onnx_attribute(out.nodes.back(), "to", static_cast<std::int64_t>(onnx::TensorProto::FLOAT));
    const ShapeValues& label = outs[0]->get_values();
    out.initializers.push_back(onnx_int64_tensor(base + "_label_shape", std::vector<std::int64_t>(label.begin(), label.end())));
    out.nodes.push_back(onnx_node("Reshape", {base + "_label_real", base + "_label_shape"}, {base + "_out_0"},
                                  base + "_label_reshape"));
    tensors.push_back(base + "_label_shape");
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx::TensorProto::FLOAT, label));
    out.outputs.push_back(make_tensor_value_info(base + "_out_1", onnx::TensorProto::FLOAT, outs[1]->get_values()));
    return out;
}

std::tuple<bool, bool, std::string> SVMRegressor::has_onnx_corresponding_layer() const {
    return {true, false, "SVMRegressor"};
}

OnnxTensorNode SVMRegressor::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                                  const std::vector<AILayerPtr>&, bool, bool) {
    if (tensors.size() != 1)
        throw AssertionError(fmt::format("ONNX export of {}: one input expected, not {}", get_name(), tensors.size()));
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs[0]) throw IndexError(fmt::format("{} has no output shape", get_name()));
    const std::string base = fmt::format("SVMRegressor_{}", index);
    OnnxTensorNode out;
    onnx::NodeProto node = onnx_node("SVMRegressor", {tensors.front()}, {base + "_out_0"}, base);
    node.set_domain("ai.onnx.ml");
    lml_onnx::copy_attributes(*this, node, optional_attribute_names(), {"kernel_type", "post_transform"},
                              {"n_supports", "one_class"}, {});
    out.nodes.push_back(std::move(node));
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx::TensorProto::FLOAT, outs[0]->get_values()));
    return out;
}

}  // namespace corvane
