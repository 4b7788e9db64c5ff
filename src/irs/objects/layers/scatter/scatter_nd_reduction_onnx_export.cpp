// A ScatterND with a reduction in the operator set the export writes (13), whose ScatterND has
// none: each index tuple becomes a flat position, compared with every position of the data's
// indexed axes; the updates that land on a place are combined (sum, product, largest, smallest)
// and then with the data. Tuples that name one place twice combine as the reduction asks. Where
// that form would be too large, a sum or product is operator set 16's ScatterND, a largest or
// smallest one tuple after another.
#include <algorithm>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/scatter/scatter_nd.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

void scatter_reduction_nodes(const AILayer& layer, const std::string& base, const std::vector<std::string>& inputs,
                             const std::vector<std::int64_t>& data_dims, const std::vector<std::int64_t>& index_dims,
                             const std::string& result, OnnxTensorNode& out) {
    const std::string reduction = layer.get_attribute("reduction", Value("none")).as_string();
    struct Form {
        const char* name;
        const char* reduce;
        const char* combine;
    };
    const std::vector<Form> forms{{"add", "ReduceSum", "Add"}, {"mul", "ReduceProd", "Mul"},
                                  {"max", "ReduceMax", "Max"}, {"min", "ReduceMin", "Min"}};
    const auto form = std::find_if(forms.begin(), forms.end(), [&](const Form& f) { return reduction == f.name; });
    if (form == forms.end())
        throw AssertionError(fmt::format("ONNX export of ScatterND {}: no reduction form for '{}'", layer.get_name(), reduction));
    // Boolean data reduce as 0 and 1 in int32 (a sum or largest is "any", a product or smallest
    // "all"), cast back to bool at the end.
    const std::int32_t given = onnx_export_type(layer);
    const bool boolean = given == onnx::TensorProto::BOOL;
    const std::int32_t type = boolean ? static_cast<std::int32_t>(onnx::TensorProto::INT32) : given;
    if (type != onnx::TensorProto::FLOAT && type != onnx::TensorProto::INT32 && type != onnx::TensorProto::INT64)
        throw AssertionError(fmt::format("ONNX export of ScatterND {}: data of ONNX type {}", layer.get_name(), given));
    if (inputs.size() != 3)
        throw AssertionError(fmt::format("ONNX export of ScatterND {}: {} inputs, data, indices and updates expected",
                                         layer.get_name(), inputs.size()));
    const std::int64_t q = index_dims.empty() ? 0 : index_dims.back();
    // The import refuses such tuples (a tuple names 1 to rank coordinates): one here is a fault.
    if (q < 1 || static_cast<std::size_t>(q) > data_dims.size())
        throw AssertionError(fmt::format("ONNX export of ScatterND {}: index tuples of {} for data of rank {}",
                                         layer.get_name(), q, data_dims.size()));
    const auto product = [](auto from, auto to) { return std::accumulate(from, to, std::int64_t{1}, std::multiplies<>()); };
    const std::int64_t tuples = product(index_dims.begin(), index_dims.end()) / q;
    const std::int64_t places = product(data_dims.begin(), data_dims.begin() + q);
    const std::int64_t block = product(data_dims.begin() + q, data_dims.end());
    // The spelt-out form holds every update at every place: where that would not fit in memory
    // the way the model does, a sum or product is the ScatterND of operator set 16, which has
    // them (the export raises its set for it); a largest or smallest (set 18's, past the ONNX
    // checker here) is combined one tuple after another, a few nodes each, up to kSequential tuples.
    constexpr std::int64_t kLargest = std::int64_t{1} << 24;
    constexpr std::int64_t kSequential = 4096;
    const bool too_wide =
        tuples > 0 && places > 0 && block > 0 && (tuples > kLargest / places || tuples * places > kLargest / block);
    const bool native = too_wide && (reduction == "add" || reduction == "mul");
    if (too_wide && !native && tuples > kSequential)
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of ScatterND {}: the reduction '{}' over {} "
                                              "tuples, {} places and blocks of {} (operator set 13 has no reductions; "
                                              "their spelt-out form would hold above {} values, and one tuple after "
                                              "another above {} tuples is refused)",
                                              layer.get_name(), reduction, tuples, places, block, kLargest, kSequential));
    const std::string b = base + "_reduce";
    auto node = [&](const std::string& op, const std::vector<std::string>& ins, const std::string& suffix) {
        out.nodes.push_back(onnx_node(op, ins, {b + "_" + suffix}, b + "_" + suffix));
        return b + "_" + suffix;
    };
    auto constant = [&](const std::string& suffix, const std::vector<std::int64_t>& values, std::vector<std::int64_t> dims) {
        out.initializers.push_back(onnx_int64_tensor(b + "_" + suffix, values, std::move(dims)));
        return b + "_" + suffix;
    };
    std::vector<std::string> in = inputs;
    const std::string target = boolean ? b + "_int32" : result;
    if (boolean)
        for (const std::size_t k : {std::size_t{0}, std::size_t{2}}) {
            in[k] = node("Cast", {inputs[k]}, k == 0 ? "data_int32" : "updates_int32");
            add_onnx_attribute(out.nodes.back(), "to", static_cast<std::int64_t>(onnx::TensorProto::INT32));
        }
    auto finish = [&] {
        if (!boolean) return;
        out.nodes.push_back(onnx_node("Cast", {target}, {result}, b + "_bool"));
        add_onnx_attribute(out.nodes.back(), "to", static_cast<std::int64_t>(onnx::TensorProto::BOOL));
    };
    // The tuples as int64 rows; a negative coordinate counts from the end of its axis.
    std::string idx = node("Cast", {in[1]}, "indices_int64");
    add_onnx_attribute(out.nodes.back(), "to", static_cast<std::int64_t>(onnx::TensorProto::INT64));
    idx = node("Reshape", {idx, constant("rows_shape", {tuples, q}, {2})}, "rows");
    const std::vector<std::int64_t> sizes(data_dims.begin(), data_dims.begin() + q);
    const std::string negative = node("Less", {idx, constant("zero", {0}, {1})}, "negative");
    const std::string wrapped = node("Add", {idx, constant("sizes", sizes, {1, q})}, "wrapped");
    idx = node("Where", {negative, wrapped, idx}, "from_start");
    if (too_wide && !native) {
        // Tuple t: the block at its place, combined with its updates, scattered back; in order,
        // so that tuples naming one place combine.
        const std::vector<std::int64_t> rest(data_dims.begin() + q, data_dims.end());
        std::vector<std::int64_t> one_block{1};
        one_block.insert(one_block.end(), rest.begin(), rest.end());
        const std::string blocks =
            node("Reshape", {in[2], constant("update_blocks_shape", {tuples, block}, {2})}, "update_blocks");
        const std::string block_shape =
            constant("one_block_shape", one_block, {static_cast<std::int64_t>(one_block.size())});
        std::string current = in[0];
        for (std::int64_t t = 0; t < tuples; ++t) {
            const std::string k = std::to_string(t);
            const std::string at = constant("at_" + k, {t}, {1});
            out.nodes.push_back(onnx_node("Gather", {idx, at}, {b + "_tuple_" + k}, b + "_tuple_" + k));
            const std::string tuple = b + "_tuple_" + k;
            out.nodes.push_back(onnx_node("Gather", {blocks, at}, {b + "_updates_" + k}, b + "_updates_" + k));
            const std::string upd = node("Reshape", {b + "_updates_" + k, block_shape}, "update_" + k);
            const std::string held = node("GatherND", {current, tuple}, "held_" + k);
            const std::string combined = node(form->combine, {held, upd}, "combined_" + k);
            const bool last = t + 1 == tuples;
            const std::string next = last ? target : b + "_data_" + k;
            out.nodes.push_back(onnx_node("ScatterND", {current, tuple, combined}, {next}, last ? b : next));
            current = next;
        }
        finish();
        return;
    }
    if (native) {
        const std::string tuples_back =
            node("Reshape", {idx, constant("index_shape", index_dims, {static_cast<std::int64_t>(index_dims.size())})},
                 "tuples");
        out.nodes.push_back(onnx_node("ScatterND", {in[0], tuples_back, in[2]}, {target}, b));
        add_onnx_attribute(out.nodes.back(), "reduction", reduction);
        finish();
        return;
    }
    std::vector<std::int64_t> strides(static_cast<std::size_t>(q), 1);
    for (std::int64_t k = q - 2; k >= 0; --k)
        strides[static_cast<std::size_t>(k)] = strides[static_cast<std::size_t>(k + 1)] * sizes[static_cast<std::size_t>(k + 1)];
    const std::string weighted = node("Mul", {idx, constant("strides", strides, {1, q})}, "weighted");
    const std::string flat = node("ReduceSum", {weighted, constant("tuple_axis", {1}, {1})}, "flat");
    add_onnx_attribute(out.nodes.back(), "keepdims", std::int64_t{1});
    std::vector<std::int64_t> all(static_cast<std::size_t>(places));
    std::iota(all.begin(), all.end(), std::int64_t{0});
    const std::string hit = node("Equal", {flat, constant("places", all, {1, places})}, "hit");
    const std::string hit3 = node("Reshape", {hit, constant("hit_shape", {tuples, places, 1}, {3})}, "hit_blocks");
    const std::string updates = node("Reshape", {in[2], constant("updates_shape", {tuples, 1, block}, {3})}, "updates");
    // Where no update lands: the reduction's identity in the data's type (integers have no
    // infinity: a largest or smallest starts from the type's far end).
    const auto identity = [&](auto lowest, auto highest) {
        using T = decltype(lowest);
        return reduction == "add" ? T{0} : reduction == "mul" ? T{1} : reduction == "max" ? lowest : highest;
    };
    const std::string fill = b + "_fill";
    if (type == onnx::TensorProto::FLOAT) {
        const float inf = std::numeric_limits<float>::infinity();
        out.initializers.push_back(onnx_float_tensor(fill, NdArray::from_values(std::vector<float>{identity(-inf, inf)}, {1})));
    } else if (type == onnx::TensorProto::INT64) {
        using L = std::numeric_limits<std::int64_t>;
        out.initializers.push_back(onnx_int64_tensor(fill, {identity(L::min(), L::max())}, {1}));
    } else {
        using L = std::numeric_limits<std::int32_t>;
        out.initializers.push_back(
            onnx_int32_tensor(fill, {identity(std::int64_t{L::min()}, std::int64_t{L::max()})}, {1}));
    }
    const std::string placed = node("Where", {hit3, updates, fill}, "placed");
    std::string combined;
    if (std::string(form->reduce) == "ReduceSum") {
        combined = node("ReduceSum", {placed, constant("tuples_axis", {0}, {1})}, "combined");
    } else {
        combined = node(form->reduce, {placed}, "combined");
        add_onnx_attribute(out.nodes.back(), "axes", std::vector<std::int64_t>{0});
    }
    add_onnx_attribute(out.nodes.back(), "keepdims", std::int64_t{0});
    combined = node("Reshape", {combined, constant("data_shape", data_dims, {static_cast<std::int64_t>(data_dims.size())})},
                    "at_data");
    out.nodes.push_back(onnx_node(form->combine, {in[0], combined}, {target}, b));
    finish();
}

}  // namespace corvane
