// The support-vector classifier in an ONNX export: one ai.onnx.ml SVMClassifier node whose
// attributes are the operator's lists the layer keeps. The label is a real value in the graph:
// ONNX's int64 label is cast to it and given the graph's label shape.
#include <set>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/svc/svc.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace svc_onnx {

std::vector<double> values_of(const Value& v) {
    if (v.is_array()) return v.as_array()->to_doubles();
    std::vector<double> out;
    if (v.is_list())
        for (const Value& x : v.as_list()) out.push_back(x.as_double());
    else
        out.push_back(v.as_double());
    return out;
}

}  // namespace svc_onnx

std::tuple<bool, bool, std::string> SVC::has_onnx_corresponding_layer() const { return {true, false, "SVMClassifier"}; }

OnnxTensorNode SVC::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                         const std::vector<AILayerPtr>&, bool, bool) {
    if (tensors.size() != 1)
        throw AssertionError(fmt::format("ONNX export of {}: one input expected, not {}", get_name(), tensors.size()));
    if (get_attribute("classlabels_ints", Value()).is_none())
        throw NotImplementedError(fmt::format("ONNX export of SVC {}: text class labels (the graph's label is a real "
                                              "value)",
                                              get_name()));
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.size() != 2 || !outs[0] || !outs[1])
        throw IndexError(fmt::format("{} has not two output shapes", get_name()));
    const std::string base = fmt::format("SVMClassifier_{}", index);
    OnnxTensorNode out;
    onnx::NodeProto node = onnx_node("SVMClassifier", {tensors.front()}, {base + "_label", base + "_out_1"}, base);
    node.set_domain("ai.onnx.ml");
    static const std::set<std::string> integer_lists{"classlabels_ints", "vectors_per_class"};
    static const std::set<std::string> texts{"kernel_type", "post_transform"};
    static const std::set<std::string> real_lists{"coefficients", "kernel_params", "prob_a", "prob_b", "rho",
                                                  "support_vectors"};
    for (const std::string& name : optional_attribute_names()) {
        const Value v = get_attribute(name, Value());
        if (v.is_none()) continue;
        if (texts.contains(name)) {
            add_onnx_attribute(node, name, v.as_string());
        } else if (integer_lists.contains(name)) {
            std::vector<std::int64_t> ints;
            for (double d : svc_onnx::values_of(v)) ints.push_back(static_cast<std::int64_t>(d));
            add_onnx_attribute(node, name, ints);
        } else if (real_lists.contains(name)) {
            const std::vector<double> d = svc_onnx::values_of(v);
            add_onnx_attribute(node, name, std::vector<float>(d.begin(), d.end()));
        }
    }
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

}  // namespace corvane
