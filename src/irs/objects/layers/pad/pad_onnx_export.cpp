// The padding layer in an ONNX export: one Pad node whose pads (begins then ends, in the
// exported axis order) are an int64 initialiser and whose constant value a float one. The
// symmetric mirror, which Pad lacks, is each padded axis's reversed edge slices concatenated
// around the input.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/layers/pad/pad.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

// The symmetric mirror of `from` (sizes `dims`) by `pads` (begins then ends), into base_out_0:
// along each padded axis in turn, the first `begin` elements reversed, the tensor, and the last
// `end` reversed (the edge element repeated, where a reflection leaves it out), joined by a Concat.
void add_symmetric_pads(OnnxTensorNode& out, const std::string& base, std::string from,
                        const std::vector<std::int64_t>& dims, const std::vector<std::int64_t>& pads) {
    const std::size_t rank = dims.size();
    // Slice's end past the first element of a reversed run: anything below -dims clamps there.
    const std::int64_t before_first = std::numeric_limits<std::int64_t>::min();
    std::vector<std::size_t> padded;
    for (std::size_t k = 0; k < rank; ++k)
        if (pads[k] != 0 || pads[rank + k] != 0) padded.push_back(k);
    if (padded.empty()) {
        out.nodes.push_back(onnx_node("Identity", {from}, {base + "_out_0"}, base));
        return;
    }
    for (std::size_t j = 0; j < padded.size(); ++j) {
        const std::size_t k = padded[j];
        const std::int64_t n = dims[k], begin = pads[k], end = pads[rank + k];
        const std::string at = fmt::format("{}_axis{}", base, k);
        std::vector<std::string> parts;
        auto reversed = [&](const std::string& what, std::int64_t first, std::int64_t stop) {
            out.initializers.push_back(onnx_int64_tensor(at + "_" + what + "_starts", {first}));
            out.initializers.push_back(onnx_int64_tensor(at + "_" + what + "_ends", {stop}));
            out.initializers.push_back(onnx_int64_tensor(at + "_" + what + "_axes", {static_cast<std::int64_t>(k)}));
            out.initializers.push_back(onnx_int64_tensor(at + "_" + what + "_steps", {-1}));
            out.nodes.push_back(onnx_node("Slice",
                                          {from, at + "_" + what + "_starts", at + "_" + what + "_ends",
                                           at + "_" + what + "_axes", at + "_" + what + "_steps"},
                                          {at + "_" + what}, at + "_" + what));
            parts.push_back(at + "_" + what);
        };
        if (begin > 0) reversed("begin", begin - 1, before_first);
        parts.push_back(from);
        if (end > 0) reversed("end", n - 1, n - 1 - end >= 0 ? n - 1 - end : before_first);
        const std::string joined = j + 1 == padded.size() ? base + "_out_0" : at + "_padded";
        out.nodes.push_back(onnx_node("Concat", parts, {joined}, at + "_concat"));
        add_onnx_attribute(out.nodes.back(), "axis", static_cast<std::int64_t>(k));
        from = joined;
    }
}

}  // namespace

std::tuple<bool, bool, std::string> Pad::has_onnx_corresponding_layer() const { return {true, false, "Pad"}; }

OnnxTensorNode Pad::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                         const std::vector<AILayerPtr>& inputs, bool, bool) {
    if (tensors.empty()) throw AssertionError(fmt::format("ONNX export of {}: no input tensor", get_name()));
    const Value mode_value = get_attribute("mode", Value(std::string("constant")));
    const std::string mode = mode_value.is_string() ? mode_value.as_string() : std::string("constant");
    if (mode != "constant" && mode != "reflect" && mode != "edge" && mode != "symmetric")
        throw NotImplementedError(fmt::format("ONNX export of Pad {}: the {} mode has no opset-13 Pad counterpart",
                                              get_name(), mode));
    const auto [ins, outs] = onnx_export_shapes(*this, tensors);
    const Value pads = get_attribute("pads");
    if (!pads.is_map()) throw ValueError(fmt::format("ONNX export of Pad {}: pads {} are no axis map", get_name(), pads.repr()));
    const ShapeMap in_map = ins.front()->get_shape_map();
    std::vector<std::int64_t> begins(in_map.size(), 0), ends(in_map.size(), 0);
    for (const auto& [key, pair] : pads.as_map()) {
        const AIShapeMap axis = value_axis(Value(key));
        const auto p = std::find(in_map.begin(), in_map.end(), axis);
        if (p == in_map.end())
            throw NotImplementedError(fmt::format("ONNX export of Pad {}: its input {} has no {} axis", get_name(),
                                                  ins.front()->str(), key));
        const ValueList& be = pair.as_list();
        if (be.size() != 2) throw ValueError(fmt::format("ONNX export of Pad {}: pad {} of axis {}", get_name(), pair.repr(), key));
        begins[static_cast<std::size_t>(p - in_map.begin())] = be[0].as_int();
        ends[static_cast<std::size_t>(p - in_map.begin())] = be[1].as_int();
    }
    begins.insert(begins.end(), ends.begin(), ends.end());
    const std::string base = fmt::format("Pad_{}", index);
    OnnxTensorNode out;
    // A producer that gives the model's tensor without the batch of one the code put in front of
    // it here (a reduction of every axis but the model's first, keepdims 0, gives (1,) where the
    // pad reads (1, 1)): the pads name the code's axes, so the tensor takes that leading one first.
    if (!inputs.empty() && inputs.front()) {
        const ShapeList& fed = inputs.front()->get_shapes(Direction::OUTPUT, Implementation::DL);
        const std::vector<std::int64_t>& want = ins.front()->get_values();
        if (fed.size() == 1 && fed.front() && fed.front()->size() + 1 == want.size() && want.front() == 1 &&
            std::equal(want.begin() + 1, want.end(), fed.front()->get_values().begin())) {
            out.initializers.push_back(onnx_int64_tensor(base + "_batched_shape", want));
            out.nodes.push_back(onnx_node("Reshape", {tensors.front(), base + "_batched_shape"}, {base + "_batched"},
                                          base + "_batched"));
            tensors.front() = base + "_batched";
        }
    }
    if (mode == "symmetric") {
        add_symmetric_pads(out, base, tensors.front(), ins.front()->get_values(), begins);
        out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx::TensorProto::FLOAT, outs.front()->get_values()));
        return out;
    }
    out.initializers.push_back(onnx_int64_tensor(base + "_pads", begins));
    onnx::NodeProto node;
    if (mode == "constant") {
        const Value v = get_attribute("constant_value", Value(0.0));
        double value = v.is_number() ? v.as_double() : 0.0;
        // Codes: the value the generated code pads, the real value of its code. The export's own
        // quantisation of the padded tensor rounds the model's value onto the input's codes, and a
        // requantisation behind it would round a second time where the model rounds once.
        const AIFormatPtr f = get_format("out_0", nullptr);
        if (f && f->is_quantized_integer(AIBitSizes::any()) && f->get_scale() && f->get_scale()->size() == 1 &&
            f->get_zero() && f->get_zero()->size() == 1 && std::isfinite(value))
            value = f->get_scale()->front() * static_cast<double>(pad_code("out_0") - f->get_zero()->front().as_int());
        out.initializers.push_back(onnx_float_tensor(base + "_value", NdArray::scalar(value, DType::Float32)));
    }
    tensors.resize(1);
    for (const onnx::TensorProto& t : out.initializers)
        if (t.name() != base + "_batched_shape") tensors.push_back(t.name());
    out.outputs.push_back(make_tensor_value_info(base + "_out_0", onnx::TensorProto::FLOAT, outs.front()->get_values()));
    node = onnx_node("Pad", tensors, {base + "_out_0"}, base);
    add_onnx_attribute(node, "mode", mode);
    out.nodes.push_back(std::move(node));
    return out;
}

}  // namespace corvane
