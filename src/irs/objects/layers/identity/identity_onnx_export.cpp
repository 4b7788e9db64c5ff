// The identity in an ONNX export: one Identity node. The identity of a constant (a network
// output that became a constant) reads the constant, written as an initialiser of its output's
// shape; otherwise it passes its input on.
#include <algorithm>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/identity/identity.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

// The sizes of a constant's record, in its channel-first order.
std::vector<std::int64_t> record_sizes(const ValueMap& record) {
    std::vector<std::int64_t> sizes;
    for (const Value& v : record.at("shape").as_map().at("shape").as_list()) sizes.push_back(v.as_int());
    return sizes;
}

// Whether the output is the constant of `record` with a batch above one made a samples axis behind
// a batch of one: the output's labels then differ from the record's (its first axis D where the
// record has H, say), while both hold the constant channel last, the record's first axis (the
// channels) moved behind the others.
bool relabelled_samples(const ValueMap& record, const AIShape& out) {
    const ValueMap& shape = record.at("shape").as_map();
    const ValueList& axes = shape.at("axes").as_list();
    if (axes.size() < 2 || value_axis(axes.front()) != AIShapeMap::CH || out.get_shape_map().back() != AIShapeMap::CH ||
        out.size() != axes.size() + 1 || out.get_values().front() != 1 || !folded_into_n(out, out.get_shape_map()[1]))
        return false;
    std::vector<std::int64_t> sizes = record_sizes(record);
    std::rotate(sizes.begin(), sizes.begin() + 1, sizes.end());
    return std::vector<std::int64_t>(out.get_values().begin() + 1, out.get_values().end()) == sizes;
}

// The record's values channel last, in the output's sizes `dims`.
NdArray channel_last_values(const ValueMap& record, const std::vector<std::int64_t>& dims) {
    const std::vector<std::int64_t> sizes = record_sizes(record);
    std::vector<int> perm;
    for (std::size_t k = 1; k < sizes.size(); ++k) perm.push_back(static_cast<int>(k));
    perm.push_back(0);
    return record.at("values").as_array()->astype(DType::Float32).reshape(NdShape(sizes.begin(), sizes.end()))
        .transpose(perm).reshape(NdShape(dims.begin(), dims.end()));
}

}  // namespace

std::tuple<bool, bool, std::string> Identity::has_onnx_corresponding_layer() const { return {true, false, "Identity"}; }

OnnxTensorNode Identity::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                              const std::vector<AILayerPtr>&, bool, bool) {
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.empty() || !outs.front()) throw IndexError(fmt::format("{} has no output shape", get_name()));
    const std::string base = fmt::format("Identity_{}", index);
    OnnxTensorNode out;
    const ParamList& params = get_params();
    if (!params.empty()) {
        const NdArrayPtr& stored = params.front()->at("values").as_array();
        ai_assert(stored != nullptr, fmt::format("the constant of {} holds no array", get_name()));
        const std::vector<std::int64_t> dims = outs.front()->get_values();
        // Its values in the output's shape. A record with its own axes holds them channel first:
        // they are laid out in the output's order (a plain reshape wrote them transposed).
        const bool has_axes = params.front()->contains("shape") && params.front()->at("shape").is_map();
        NdArray values = !has_axes ? stored->astype(DType::Float32).reshape(NdShape(dims.begin(), dims.end()))
                         : relabelled_samples(*params.front(), *outs.front()) ? channel_last_values(*params.front(), dims)
                                                                             : folded_constant_values(*this, 0, *outs.front());
        out.initializers.push_back(onnx_float_tensor(base + "_value", values));
        tensors = {base + "_value"};
    } else if (tensors.size() != 1) {
        throw AssertionError(fmt::format("ONNX export of {}: one input expected, not {}", get_name(), tensors.size()));
    }
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", params.empty() ? onnx_export_type(*this)
                                                                                 : onnx::TensorProto::FLOAT,
                                                 outs.front()->get_values()));
    out.nodes.push_back(onnx_node("Identity", tensors, {base + "_out_0"}, base));
    return out;
}

}  // namespace corvane
