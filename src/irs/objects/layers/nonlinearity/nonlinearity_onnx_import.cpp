// ONNX import of the activation operators: one NonLinearity record per node, its kind and
// attributes read in the form of the model's operator set.
#include <algorithm>
#include <cctype>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/layers/nonlinearity/nonlinearity.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"
#include "utilities/text.hpp"

namespace corvane {

namespace {

constexpr double kFloatMax = static_cast<double>(std::numeric_limits<float>::max());

// The types whose kind is their name in lower case.
const std::set<std::string>& lowered_types() {
    static const std::set<std::string> names = {
        "Abs",  "Acos",  "Acosh", "Asin",    "Asinh",      "Atan", "Atanh",   "Ceil",    "Clip",    "Cos",
        "Cosh", "Elu",   "Erf",   "Exp",     "Floor",      "Gelu", "Hardmax", "LeakyRelu", "Log",   "Neg",
        "Not",  "PRelu", "Reciprocal", "Relu", "Round",    "Selu", "Sigmoid", "Sign",    "Sin",     "Sinh",
        "Softmax", "Softplus", "Softsign", "Sqrt", "Tan",  "Tanh", "Mish"};
    return names;
}

// A bound given as a one-element tensor or list is that element.
Value single(const Value& v) {
    if (v.is_array()) return Value(v.as_array()->get(0));
    if (v.is_list() && v.as_list().size() == 1) return v.as_list()[0];
    return v;
}

// The axis a softmax, hardmax or log-softmax node normalises over, as the layer counts it.
// From operator set 13 it is one axis (default the last). Before 13 the operator works on the
// input flattened into two parts at `axis` (default 1): that is one axis only when at most one
// of the sizes from `axis` on is larger than 1. When the input shape is not known yet the
// layer decides once it is ("flatten_axis").
// Over several axes the layer decides too: a constant's is folded, any other refused naming the
// node ("flatten_origin").
struct SoftmaxAxis {
    std::int64_t orig_axis;
    std::optional<std::int64_t> flatten_axis;
    std::optional<std::string> flatten_origin = std::nullopt;
};

SoftmaxAxis normalised_axis(const OnnxImportCall& call) {
    const std::int64_t opset = onnx_default_opset(call);
    if (opset >= 13) return {onnx_int_attribute(call, "axis", -1), std::nullopt};
    const std::int64_t axis = onnx_int_attribute(call, "axis", 1);
    if (axis == -1) return {axis, std::nullopt};  // flattened from the last axis: that axis alone
    const auto shape = onnx_input_shape(call, 0);
    if (!shape) return {axis, axis};
    const std::string what = fmt::format("{} node {} at operator set {}", call.layer_type, call.layer_name, opset);
    if (flattens_several_axes(*shape, axis)) return {axis, axis, what};
    const auto one = single_flattened_axis(*shape, axis, what);
    if (!one)
        throw InvalidModelError(fmt::format("{} node {}: axis {} is out of range for the input shape {}",
                                            call.layer_type, call.layer_name, axis, *shape));
    return {*one, std::nullopt};
}

// The attributes of a softmax, hardmax or log-softmax layer that say its axis.
void put_normalised_axis(ValueMap& a, const OnnxImportCall& call) {
    const SoftmaxAxis axis = normalised_axis(call);
    a.insert_or_assign("orig_axis", Value(axis.orig_axis));
    if (axis.flatten_axis) a.insert_or_assign("flatten_axis", Value(*axis.flatten_axis));
    if (axis.flatten_origin) a.insert_or_assign("flatten_origin", Value(*axis.flatten_origin));
    if (const auto rank = onnx_input_rank(call, 0)) a.insert_or_assign("onnx_rank", Value(*rank));
}

AILayerDescription record(const std::string& name, ValueMap attributes) {
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::NON_LINEARITY;
    d.attributes = std::make_shared<ValueMap>(std::move(attributes));
    return d;
}

}  // namespace

std::vector<AILayerDescription> NonLinearity::import_onnx_layer(const OnnxImportCall& call) {
    const std::string& type = call.layer_type;
    // The importer writes a float Celu as Elu (divided and multiplied by alpha) before the walk.
    if (type == "Celu")
        throw NotImplementedError(fmt::format("Celu node {}: only a float32 input is converted", call.layer_name));
    const ValueMap& attr = onnx_node_attributes(call);
    std::string kind;
    if (lowered_types().contains(type)) kind = ascii_lower(type);
    else if (type == "HardSigmoid") kind = "hard_sigmoid";
    else if (type == "HardSwish") kind = "hard_swish";
    else if (type == "LogSoftmax") kind = "log_softmax";
    else if (type == "ThresholdedRelu") kind = "thr_relu";
    else throw NotImplementedError("Non supported non linearity layer " + type);

    ValueMap a;
    a.insert_or_assign("nonlinearity", Value(kind));
    if (kind == "leakyrelu") {
        a.insert_or_assign("nonlinearity", Value("relu"));
        a.insert_or_assign("alpha", get_onnx_param(attr, "alpha", Value(0.01)));
    } else if (kind == "thr_relu") {
        a.insert_or_assign("nonlinearity", Value("relu"));
        a.insert_or_assign("threshold", get_onnx_param(attr, "alpha", Value(1.0)));
    } else if (kind == "clip") {
        if (onnx_default_opset(call) >= 11) {
            // The bounds are inputs 1 and 2; the layer reads their values when it absorbs its
            // constant inputs. A bound the node leaves out is open.
            a.insert_or_assign("min", onnx_input_name(call, 1).empty() ? Value(-kFloatMax) : Value());
            a.insert_or_assign("max", onnx_input_name(call, 2).empty() ? Value(kFloatMax) : Value());
        } else {
            a.insert_or_assign("min", single(get_onnx_param(attr, "min", Value(-kFloatMax))));
            a.insert_or_assign("max", single(get_onnx_param(attr, "max", Value(kFloatMax))));
        }
    } else if (kind == "hard_sigmoid") {
        a.insert_or_assign("alpha", get_onnx_param(attr, "alpha", Value(0.2)));
        a.insert_or_assign("beta", get_onnx_param(attr, "beta", Value(0.5)));
    } else if (kind == "softmax" || kind == "hardmax" || kind == "log_softmax") {
        put_normalised_axis(a, call);
    } else if (kind == "elu") {
        a.insert_or_assign("nonlinearity", Value("selu"));
        a.insert_or_assign("alpha", get_onnx_param(attr, "alpha", Value(1.0)));
        a.insert_or_assign("scale", Value(1.0));
    } else if (kind == "selu") {
        a.insert_or_assign("alpha", get_onnx_param(attr, "alpha", Value(1.6732631921768188)));
        a.insert_or_assign("scale", get_onnx_param(attr, "gamma", Value(1.0507010221481323)));
    } else if (kind == "gelu") {
        a.insert_or_assign("approximate", get_onnx_param(attr, "approximate", Value("none")));
    }
    AILayerDescription d = record(call.layer_name, std::move(a));
    // A logical not gives booleans whatever its caller's formats say.
    if (kind == "not")
        d.formats.insert_or_assign("out_0", std::make_shared<AIFormat>(AIFormat::build_from_numpy(DType::Bool)));
    return {d};
}

}  // namespace corvane
