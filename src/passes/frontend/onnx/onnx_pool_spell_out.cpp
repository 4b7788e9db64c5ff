#include "passes/frontend/onnx/onnx_pool_spell_out.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "formats/onnx/onnx_model.hpp"
#include "passes/frontend/onnx/onnx_spell_out.hpp"

namespace corvane {

namespace {

using Ints = std::vector<std::int64_t>;

// The node's attribute `name` as integers; `fallback` when it is absent.
Ints ints_of(const onnx::NodeProto& node, const char* name, Ints fallback) {
    for (const auto& a : node.attribute())
        if (a.name() == name) return Ints(a.ints().begin(), a.ints().end());
    return fallback;
}

onnx::TensorProto shape_tensor(const std::string& name, const Ints& dims) {
    onnx::TensorProto t;
    t.set_name(name);
    t.set_data_type(onnx::TensorProto::INT64);
    t.add_dims(static_cast<std::int64_t>(dims.size()));
    for (std::int64_t d : dims) t.add_int64_data(d);
    return t;
}

void set_ints(onnx::NodeProto& node, const char* name, const Ints& values) {
    for (auto& a : *node.mutable_attribute())
        if (a.name() == name) {
            a.clear_ints();
            for (std::int64_t v : values) a.add_ints(v);
            return;
        }
    onnx::AttributeProto* a = node.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    for (std::int64_t v : values) a->add_ints(v);
}

}  // namespace

namespace {

// ONNX's output size of one pooled axis of `n` elements (the window's extent (k - 1) * d + 1):
// in ceil mode a last window that would start in the end padding is dropped.
std::int64_t pooled_size(std::int64_t n, std::int64_t k, std::int64_t s, std::int64_t d, std::int64_t p0,
                         std::int64_t p1, bool ceil_mode) {
    const std::int64_t span = n + p0 + p1 - ((k - 1) * d + 1);
    if (span < 0) return 0;
    std::int64_t out = (ceil_mode ? (span + s - 1) / s : span / s) + 1;
    if (ceil_mode && (out - 1) * s >= n + p0) --out;
    return out;
}

// The explicit pads (begins, then ends) of a SAME_UPPER / SAME_LOWER / VALID pool over `space`,
// as ONNX defines them on the dilated extent; none for another mode.
std::optional<Ints> explicit_pads(const std::string& mode, const Ints& space, const Ints& kernel, const Ints& strides,
                                  const Ints& dilations) {
    const std::size_t r = space.size();
    Ints pads(2 * r, 0);
    if (mode == "VALID") return pads;
    if (mode != "SAME_UPPER" && mode != "SAME_LOWER") return std::nullopt;
    for (std::size_t i = 0; i < r; ++i) {
        const std::int64_t out = (space[i] + strides[i] - 1) / strides[i];
        const std::int64_t total =
            std::max<std::int64_t>(0, (out - 1) * strides[i] + (kernel[i] - 1) * dilations[i] + 1 - space[i]);
        const std::int64_t small = total / 2, large = total - small;
        pads[i] = mode == "SAME_UPPER" ? small : large;
        pads[i + r] = mode == "SAME_UPPER" ? large : small;
    }
    return pads;
}

// A two-axis copy of pool `node` on `input` with the window settings given, its other attributes
// (ceil_mode, count_include_pad, storage_order) as the node has them.
onnx::NodeProto* two_axis_pool(OnnxSpellOut& out, const onnx::NodeProto& node, const std::string& input,
                               const std::string& base, const Ints& kernel, const Ints& strides, const Ints& pads,
                               const Ints& dilations, bool had_dilations) {
    onnx::NodeProto* two = out.add_node(node.op_type(), {input}, base);
    for (const auto& a : node.attribute())
        if (a.name() != "auto_pad" && a.name() != "kernel_shape" && a.name() != "strides" && a.name() != "pads" &&
            a.name() != "dilations")
            *two->add_attribute() = a;
    set_ints(*two, "kernel_shape", kernel);
    set_ints(*two, "strides", strides);
    set_ints(*two, "pads", pads);
    // AveragePool takes dilations from operator set 19 only: they are set where the node had them.
    if (had_dilations) set_ints(*two, "dilations", dilations);
    return two;
}

}  // namespace

void spell_out_depth_only_pools(OnnxModel& model) {
    bool any = false;
    for (const auto& n : model.graph().node())
        any = any || (OnnxModel::domain_of(n).empty() &&
                      (n.op_type() == "AveragePool" || n.op_type() == "MaxPool" || n.op_type() == "GlobalAveragePool" ||
                       n.op_type() == "GlobalMaxPool"));
    if (!any) return;
    std::set<std::string> read;
    for (const auto& n : model.graph().node())
        for (const auto& i : n.input()) read.insert(i);
    for (const auto& o : model.graph().output()) read.insert(o.name());
    OnnxSpellOut out(model);
    OnnxTensorTypes types(model);
    auto known = [](const std::optional<Ints>& dims) {
        return dims && std::all_of(dims->begin(), dims->end(), [](std::int64_t d) { return d > 0; });
    };
    for (const onnx::NodeProto& node : out.old) {
        const bool global = OnnxModel::domain_of(node).empty() &&
                            (node.op_type() == "GlobalAveragePool" || node.op_type() == "GlobalMaxPool");
        const bool pool = OnnxModel::domain_of(node).empty() && (node.op_type() == "AveragePool" || node.op_type() == "MaxPool");
        const bool indices = node.output_size() > 1 && !node.output(1).empty() && read.contains(node.output(1));
        std::optional<Ints> in;
        if ((pool || global) && !indices && node.input_size() == 1 && !node.output(0).empty()) in = types.dims(node.input(0));
        if (!known(in) || in->size() != 5) {
            out.keep(node);
            continue;
        }
        const std::string base = node.name().empty() ? node.output(0) : node.name();
        auto reshape = [&](const std::string& x, const Ints& dims, const std::string& what, const std::string& output = {}) {
            onnx::TensorProto shape = shape_tensor(out.fresh(base + "_" + what + "_shape"), dims);
            const std::string r = out.add_node("Reshape", {x, shape.name()}, output.empty() ? base + "_" + what : base,
                                               output)->output(0);
            out.added.push_back(std::move(shape));
            return r;
        };
        const Ints& x = *in;
        if (global) {
            // A global pool over D, H and W: over their elements laid out as one axis.
            const std::string flat = reshape(node.input(0), {x[0], x[1], x[2] * x[3] * x[4], 1}, "flat");
            onnx::NodeProto* two = out.add_node(node.op_type(), {flat}, base + "_all");
            reshape(two->output(0), {x[0], x[1], 1, 1, 1}, "out", node.output(0));
            out.changed = true;
            continue;
        }
        const Ints kernel = ints_of(node, "kernel_shape", {});
        const Ints strides = ints_of(node, "strides", Ints(3, 1));
        Ints pads = ints_of(node, "pads", Ints(6, 0));
        const Ints dilations = ints_of(node, "dilations", Ints(3, 1));
        bool had_dilations = false, ceil_mode = false;
        std::string auto_pad = "NOTSET";
        for (const auto& a : node.attribute()) {
            if (a.name() == "auto_pad") auto_pad = a.s();
            if (a.name() == "dilations") had_dilations = true;
            if (a.name() == "ceil_mode") ceil_mode = a.i() != 0;
        }
        const Ints space = {x[2], x[3], x[4]};
        bool shaped = kernel.size() == 3 && strides.size() == 3 && pads.size() == 6 && dilations.size() == 3;
        for (std::size_t i = 0; shaped && i < 3; ++i)
            shaped = kernel[i] > 0 && strides[i] > 0 && dilations[i] > 0 && pads[i] >= 0 && pads[i + 3] >= 0;
        if (shaped && auto_pad != "NOTSET") {
            const std::optional<Ints> given = explicit_pads(auto_pad, space, kernel, strides, dilations);
            shaped = given.has_value() && !ceil_mode;
            if (shaped) pads = *given;
        }
        // The output's sizes as ONNX defines them (and ONNX Runtime computes them), whatever the
        // model's shape inference said: it drops no ceil-mode window, and knows no opset-19
        // dilations. An empty output is left to the pool layer.
        Ints y = {x[0], x[1], 0, 0, 0};
        for (std::size_t i = 0; shaped && i < 3; ++i) {
            y[i + 2] = pooled_size(space[i], kernel[i], strides[i], dilations[i], pads[i], pads[i + 3], ceil_mode);
            shaped = y[i + 2] > 0;
        }
        if (!shaped) {
            out.keep(node);
            continue;
        }
        const bool plane = kernel[1] != 1 || kernel[2] != 1 || strides[1] != 1 || strides[2] != 1 || pads[1] != 0 ||
                           pads[2] != 0 || pads[4] != 0 || pads[5] != 0;
        const bool depth = kernel[0] != 1 || strides[0] != 1 || pads[0] != 0 || pads[3] != 0;
        // A window on the depth alone: a pool of (D, H * W); on H and W: of (C * D) planes; on all
        // three, the two one after the other (the largest of the largest, and the mean of means
        // of equal counts, as a window's count is the product of its axes' counts).
        std::string at = node.input(0);
        if (plane) {
            at = reshape(at, {x[0], x[1] * x[2], x[3], x[4]}, "planes");
            at = two_axis_pool(out, node, at, base + "_plane", {kernel[1], kernel[2]}, {strides[1], strides[2]},
                               {pads[1], pads[2], pads[4], pads[5]}, {dilations[1], dilations[2]}, had_dilations)
                     ->output(0);
        }
        if (depth || !plane) {
            at = reshape(at, {x[0], x[1], x[2], y[3] * y[4]}, "flat");
            at = two_axis_pool(out, node, at, base + "_depth", {kernel[0], 1}, {strides[0], 1}, {pads[0], 0, pads[3], 0},
                               {dilations[0], 1}, had_dilations)
                     ->output(0);
        }
        reshape(at, y, "out", node.output(0));
        out.changed = true;
    }
    out.finish();
}

}  // namespace corvane
