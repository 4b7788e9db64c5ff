// SpaceToBatch and BatchToSpace in an ONNX export, which has no such operator: the tensor in the
// model's order (batch, blocked axes, the others), its samples merged into the batch; then
// Pad + Reshape + Transpose + Reshape (to the batch), or Reshape + Transpose + Reshape + Slice of
// the crops (back to space); the result in the output's exported order again. The batch's index
// runs over the block offsets first and the samples last, as TFLite's kernels count it.
#include <algorithm>
#include <numeric>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/space_batch/space_batch.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

// An exported tensor seen in the model's order: batch, its samples (a model batch above one the
// network holds as a data axis behind a batch of one), the blocked axes, the rest as exported.
struct ModelOrder {
    std::vector<std::int64_t> perm;    // the Transpose from the exported order to this one
    std::vector<std::int64_t> dims;    // in this order
    std::vector<AIShapeMap> rest;      // the axes after the blocked ones
    std::int64_t batch = 1;            // batch times samples
    std::size_t leading = 1;           // 2 when the samples have an axis of their own
};

ModelOrder model_order(const AILayer& layer, const AIShape& s, const std::vector<AIShapeMap>& blocked) {
    const ShapeMap& map = s.get_shape_map();
    const ShapeValues& v = s.get_values();
    const auto batch = s.index_of(AIShapeMap::BATCH);
    if (!batch)
        throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of {} {}: a tensor {} without a batch axis",
                                              layer.get_type(), layer.get_name(), s.str()));
    std::optional<std::size_t> samples;
    if (v[*batch] == 1)
        for (std::size_t k = 0; k < map.size(); ++k) {
            const AIShapeMap a = map[k];
            if ((a != AIShapeMap::D && a != AIShapeMap::E && a != AIShapeMap::T) ||
                std::find(blocked.begin(), blocked.end(), a) != blocked.end())
                continue;
            if (samples)
                throw NotImplementedError(fmt::format("NOT IMPLEMENTED: ONNX export of {} {}: a tensor {} with two "
                                                      "axes that could hold the samples",
                                                      layer.get_type(), layer.get_name(), s.str()));
            samples = k;
        }
    ModelOrder o;
    o.perm.push_back(static_cast<std::int64_t>(*batch));
    if (samples) o.perm.push_back(static_cast<std::int64_t>(*samples));
    o.leading = o.perm.size();
    for (const AIShapeMap a : blocked) {
        const auto at = s.index_of(a);
        if (!at)
            throw AssertionError(fmt::format("ONNX export of {}: axis {} is not in {}", layer.get_name(),
                                             axis_value(a).str(), s.str()));
        o.perm.push_back(static_cast<std::int64_t>(*at));
    }
    for (std::size_t k = 0; k < map.size(); ++k)
        if (std::find(o.perm.begin(), o.perm.end(), static_cast<std::int64_t>(k)) == o.perm.end()) {
            o.perm.push_back(static_cast<std::int64_t>(k));
            o.rest.push_back(map[k]);
        }
    for (const std::int64_t p : o.perm) o.dims.push_back(v[static_cast<std::size_t>(p)]);
    o.batch = v[*batch] * (samples ? v[*samples] : 1);
    return o;
}

bool identity(const std::vector<std::int64_t>& perm) {
    for (std::size_t k = 0; k < perm.size(); ++k)
        if (perm[k] != static_cast<std::int64_t>(k)) return false;
    return true;
}

}  // namespace

std::tuple<bool, bool, std::string> SpaceBatchLayer::has_onnx_corresponding_layer() const {
    return {true, false, get_type()};
}

OnnxTensorNode SpaceBatchLayer::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                                     const std::vector<AILayerPtr>&, bool, bool) {
    const auto [ins, outs] = onnx_export_shapes(*this, tensors);
    const bool to_batch = is_space_to_batch();
    const auto blocks = block_shape();
    const auto amounts = pairs(to_batch ? "pad" : "crops");
    std::vector<AIShapeMap> blocked;
    std::vector<std::int64_t> block;
    for (const auto& [axis, b] : blocks) {
        blocked.push_back(axis);
        block.push_back(b);
    }
    const std::size_t m = blocked.size();
    const std::int64_t count = std::accumulate(block.begin(), block.end(), std::int64_t{1}, std::multiplies<>());
    const ModelOrder in = model_order(*this, *ins.front(), blocked);
    const ModelOrder out_order = model_order(*this, *outs.front(), blocked);
    if (in.rest != out_order.rest)
        throw AssertionError(fmt::format("ONNX export of {}: input {} and output {} differ off the blocked axes",
                                         get_name(), ins.front()->str(), outs.front()->str()));

    const std::string base = fmt::format("{}_{}", get_type(), index);
    OnnxTensorNode out;
    std::string t = tensors.front();
    tensors.resize(1);
    auto step = [&](const std::string& op, std::vector<std::string> inputs, const std::string& suffix) {
        const std::string name = base + "_" + suffix;
        out.nodes.push_back(onnx_node(op, std::move(inputs), {name}, name));
        return name;
    };
    auto reshape = [&](const std::string& from, const std::vector<std::int64_t>& dims, const std::string& suffix) {
        out.initializers.push_back(onnx_int64_tensor(base + "_" + suffix + "_shape", dims));
        return step("Reshape", {from, base + "_" + suffix + "_shape"}, suffix);
    };
    auto transpose = [&](const std::string& from, const std::vector<std::int64_t>& perm, const std::string& suffix) {
        const std::string name = step("Transpose", {from}, suffix);
        add_onnx_attribute(out.nodes.back(), "perm", perm);
        return name;
    };

    if (!identity(in.perm)) t = transpose(t, in.perm, "model_order");
    // (batch, blocked axes, rest): the samples merged into the batch.
    std::vector<std::int64_t> dims{in.batch};
    dims.insert(dims.end(), in.dims.begin() + static_cast<std::ptrdiff_t>(in.leading), in.dims.end());
    if (in.leading > 1) t = reshape(t, dims, "merged");
    const std::size_t rank = dims.size();
    std::vector<std::int64_t> rest(dims.begin() + static_cast<std::ptrdiff_t>(1 + m), dims.end());
    auto before = [&](std::size_t i) { return amounts.contains(blocked[i]) ? amounts.at(blocked[i]).first : std::int64_t{0}; };
    auto after = [&](std::size_t i) { return amounts.contains(blocked[i]) ? amounts.at(blocked[i]).second : std::int64_t{0}; };
    std::vector<std::int64_t> result;  // (batch, blocked axes, rest) of the output
    if (to_batch) {
        // Pad the blocked axes (zeros: TFLite pads with the zero point, a real 0).
        std::vector<std::int64_t> pads(2 * rank, 0);
        for (std::size_t i = 0; i < m; ++i) {
            pads[1 + i] = before(i);
            pads[rank + 1 + i] = after(i);
            dims[1 + i] += before(i) + after(i);
            if (dims[1 + i] % block[i] != 0)
                throw InvalidModelError(fmt::format("{}: padded size {} of axis {} is no multiple of block {}",
                                                    get_name(), dims[1 + i], axis_value(blocked[i]).str(), block[i]));
        }
        if (std::any_of(pads.begin(), pads.end(), [](std::int64_t p) { return p != 0; })) {
            out.initializers.push_back(onnx_int64_tensor(base + "_pads", pads));
            t = step("Pad", {t, base + "_pads"}, "padded");
        }
        // (batch, h / bh, bh, w / bw, bw, rest) -> (bh, bw, batch, h / bh, w / bw, rest).
        std::vector<std::int64_t> split{dims[0]}, perm, joined{count * dims[0]};
        for (std::size_t i = 0; i < m; ++i) {
            split.push_back(dims[1 + i] / block[i]);
            split.push_back(block[i]);
            perm.push_back(static_cast<std::int64_t>(2 + 2 * i));
            joined.push_back(dims[1 + i] / block[i]);
        }
        perm.push_back(0);
        for (std::size_t i = 0; i < m; ++i) perm.push_back(static_cast<std::int64_t>(1 + 2 * i));
        for (std::size_t k = 0; k < rest.size(); ++k) perm.push_back(static_cast<std::int64_t>(1 + 2 * m + k));
        split.insert(split.end(), rest.begin(), rest.end());
        joined.insert(joined.end(), rest.begin(), rest.end());
        t = reshape(t, split, "blocks");
        t = transpose(t, perm, "blocks_first");
        t = reshape(t, joined, "folded");
        result = joined;
    } else {
        if (dims[0] % count != 0)
            throw InvalidModelError(fmt::format("{}: batch {} is no multiple of the {} blocks", get_name(), dims[0], count));
        const std::int64_t n = dims[0] / count;
        // (bh, bw, batch, h, w, rest) -> (batch, h, bh, w, bw, rest) -> (batch, h bh, w bw, rest).
        std::vector<std::int64_t> split(block), perm{static_cast<std::int64_t>(m)}, joined{n};
        split.push_back(n);
        for (std::size_t i = 0; i < m; ++i) {
            split.push_back(dims[1 + i]);
            perm.push_back(static_cast<std::int64_t>(m + 1 + i));
            perm.push_back(static_cast<std::int64_t>(i));
            joined.push_back(dims[1 + i] * block[i]);
        }
        for (std::size_t k = 0; k < rest.size(); ++k) perm.push_back(static_cast<std::int64_t>(2 * m + 1 + k));
        split.insert(split.end(), rest.begin(), rest.end());
        joined.insert(joined.end(), rest.begin(), rest.end());
        t = reshape(t, split, "blocks");
        t = transpose(t, perm, "space_first");
        t = reshape(t, joined, "unfolded");
        std::vector<std::int64_t> starts, ends, axes;
        for (std::size_t i = 0; i < m; ++i) {
            if (before(i) == 0 && after(i) == 0) continue;
            if (before(i) + after(i) > joined[1 + i])
                throw InvalidModelError(fmt::format("{}: crops ({}, {}) of axis {} of size {}", get_name(), before(i),
                                                    after(i), axis_value(blocked[i]).str(), joined[1 + i]));
            starts.push_back(before(i));
            ends.push_back(joined[1 + i] - after(i));
            axes.push_back(static_cast<std::int64_t>(1 + i));
            joined[1 + i] -= before(i) + after(i);
        }
        if (!axes.empty()) {
            for (const auto& [suffix, values] : {std::pair{"_starts", starts}, {"_ends", ends}, {"_axes", axes}})
                out.initializers.push_back(onnx_int64_tensor(base + suffix, values));
            t = step("Slice", {t, base + "_starts", base + "_ends", base + "_axes"}, "cropped");
        }
        result = joined;
    }
    // The output in its exported order: the batch apart from the samples again, then moved.
    std::vector<std::int64_t> want{out_order.batch};
    want.insert(want.end(), out_order.dims.begin() + static_cast<std::ptrdiff_t>(out_order.leading), out_order.dims.end());
    if (result != want)
        throw AssertionError(fmt::format("ONNX export of {}: the moves give ({}) for the output {}", get_name(),
                                         fmt::join(result, ", "), outs.front()->str()));
    if (out_order.leading > 1) t = reshape(t, out_order.dims, "samples");
    std::vector<std::int64_t> back(out_order.perm.size());
    for (std::size_t k = 0; k < out_order.perm.size(); ++k)
        back[static_cast<std::size_t>(out_order.perm[k])] = static_cast<std::int64_t>(k);
    if (!identity(back)) t = transpose(t, back, "exported_order");
    if (out.nodes.empty()) t = step("Identity", {t}, "moved");
    // The last node writes the layer's output tensor.
    out.nodes.back().set_output(0, base + "_out");
    out.outputs.push_back(make_tensor_value_info(base + "_out", onnx_export_type(*this), outs.front()->get_values()));
    return out;
}

}  // namespace corvane
