// The ONNX import of Slice. Operator sets before 10 give starts, ends and axes as attributes,
// kept here as the node gives them; later ones give starts, ends, axes and steps as inputs, which
// the layer takes when it absorbs its constant inputs. Shape inference resolves both forms
// against the input's axes (negative positions count from the end, ends beyond the axis clamp).
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"
#include "irs/objects/layers/slice/slice.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

Value int_array(const std::vector<std::int64_t>& values) {
    return Value(std::make_shared<NdArray>(
        NdArray::from_int64s(values, NdShape{static_cast<std::int64_t>(values.size())}, DType::Int64)));
}

}  // namespace

std::vector<AILayerDescription> Slice::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    const std::string what = fmt::format("Slice node {}", call.layer_name);
    AILayerDescription d;
    d.layer_type = AILayerType::SLICE;
    d.attributes = std::make_shared<ValueMap>();
    ValueMap& a = *d.attributes;
    if (!attr.empty()) {
        const std::vector<std::int64_t> starts =
            onnx_int_list(get_onnx_param(attr, "starts", Value(ValueList{})), what + " starts").value_or(std::vector<std::int64_t>{});
        const std::vector<std::int64_t> ends =
            onnx_int_list(get_onnx_param(attr, "ends", Value(ValueList{})), what + " ends").value_or(std::vector<std::int64_t>{});
        std::vector<std::int64_t> positions;
        for (std::size_t i = 0; i < starts.size(); ++i) positions.push_back(static_cast<std::int64_t>(i));
        const std::vector<std::int64_t> axes =
            onnx_int_list(get_onnx_param(attr, "axes", Value(positions)), what + " axes").value_or(positions);
        a.insert_or_assign("orig_axes", int_array(axes));
        a.insert_or_assign("orig_starts", int_array(starts));
        a.insert_or_assign("orig_ends", int_array(ends));
    } else {
        a.insert_or_assign("orig_axes", Value());
        a.insert_or_assign("orig_starts", Value());
        a.insert_or_assign("orig_ends", Value());
    }
    // The model's rank of the data: its axes counted from the front skip any the import put before them.
    if (const auto rank = onnx_input_rank(call, 0)) a.insert_or_assign("onnx_rank", Value(*rank));
    d.name = call.layer_name;
    return {std::move(d)};
}

}  // namespace corvane
