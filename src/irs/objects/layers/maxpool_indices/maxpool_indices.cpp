/*
 * Builds a two-dimensional max pooling that outputs both the pooled values and the position of
 * each maximum. The ONNX import fills an attribute map, and the shape computation checks it and
 * settles the pads and output size per axis. It writes the settled pads back into the attributes,
 * where both the C parameter rendering and the ONNX export read them. Shapes therefore have to be
 * computed before either of those runs. Values are float32 and positions signed 32-bit integers,
 * and the export bridges to ONNX's int64 positions and channel-first order where the graph
 * differs.
 */
#include "irs/objects/layers/maxpool_indices/maxpool_indices.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/onnx_export.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "utilities/onnx_utils.hpp"

namespace corvane {

namespace {

// Sets the type on a by-value copy while the base is being initialised, so the base constructor
// already sees a pooling layer whatever the description said.
AILayerDescription as_maxpool_indices(AILayerDescription d) {
    d.layer_type = AILayerType::POOL;
    return d;
}

// The one definition of the positions' format, shared by the import, the format computation and
// the C check so that the three agree.
AIFormatPtr index_format() { return std::make_shared<AIFormat>(AIFormatType::SIGNED, 32); }

// Reads a whole list of integers or throws; a partial list is not returned. An empty list passes,
// so callers check the length before they index.
std::vector<std::int64_t> ints(const Value& v, const std::string& what, const std::string& layer) {
    std::vector<std::int64_t> out;
    if (v.is_list())
        for (const Value& e : v.as_list()) {
            // Stopping early leaves the result shorter than the list, which the size test below
            // turns into the error: [2, "x", 3] gives 1 against 3.
            if (!e.is_int()) break;
            out.push_back(e.as_int());
        }
    // The list test comes first, so a value of another kind reaches the message without being read
    // as a list.
    if (!v.is_list() || out.size() != v.as_list().size())
        throw InvalidModelError(fmt::format("MaxPool {}: {} is not a list of integers: {}", layer, what, v.repr()));
    return out;
}

}  // namespace

MaxPoolIndices::MaxPoolIndices(AILayerDescription description)
    : AILayer(as_maxpool_indices(std::move(description)),
              std::vector<std::string>{"kernel", "strides", "dilations", "pads", "auto_pad", "ceil_mode",
                                       "storage_order", "with_positions"},
              ValueMap{}) {}

// Works each spatial axis out on its own, then gives both outputs the same shape. It also rewrites
// the "pads" attribute; running it again on the same input settles the same pads.
AILayer::ComputedShapes MaxPoolIndices::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                       const std::optional<ValueArrays>&) {
    if (input_shapes.empty() || !input_shapes.front())
        throw AssertionError(fmt::format("MaxPool {} has no input shape", get_name()));
    const AIShape& in = *input_shapes.front();
    const std::string& name = get_name();
    if (!in.has_axis(AIShapeMap::H) || !in.has_axis(AIShapeMap::W))
        throw InvalidModelError(fmt::format("MaxPool {}: its input {} has no H and W axes", name, in.str()));
    const auto k = ints(get_attribute("kernel"), "kernel_shape", name);
    const auto s = ints(get_attribute("strides"), "strides", name);
    const auto d = ints(get_attribute("dilations"), "dilations", name);
    // Order is begin H, begin W, end H, end W, so axis i owns p[i] and p[i + 2]. Not const,
    // because the loop below settles the pads in place.
    auto p = ints(get_attribute("pads"), "pads", name);
    // The loop indexes these lists without further checks, so the lengths have to be right here.
    if (k.size() != 2 || s.size() != 2 || d.size() != 2 || p.size() != 4)
        throw InvalidModelError(fmt::format("MaxPool {}: kernel_shape [{}], strides [{}], dilations [{}] and pads [{}] "
                                            "do not describe a two-dimensional window",
                                            name, fmt::join(k, ", "), fmt::join(s, ", "), fmt::join(d, ", "),
                                            fmt::join(p, ", ")));
    const std::string mode = get_attribute("auto_pad").as_string();
    const bool ceil = get_attribute("ceil_mode").as_int() != 0;
    const std::array<std::int64_t, 2> size{in.get_value(AIShapeMap::H), in.get_value(AIShapeMap::W)};
    std::array<std::int64_t, 2> out{};
    for (std::size_t i = 0; i < 2; ++i) {
        // Must come before the arithmetic below, which divides by the stride.
        if (k[i] < 1 || s[i] < 1 || d[i] < 1)
            throw InvalidModelError(fmt::format("MaxPool {}: kernel_shape [{}], strides [{}] and dilations [{}] must be "
                                                "at least 1",
                                                name, fmt::join(k, ", "), fmt::join(s, ", "), fmt::join(d, ", ")));
        // Extent of the dilated window on the input: a kernel of 3 with dilation 2 covers (3 - 1)
        // * 2 + 1 = 5 elements.
        const std::int64_t eff = (k[i] - 1) * d[i] + 1;
        if (mode == "VALID") {
            // VALID overrides whatever pads the node carried.
            p[i] = p[i + 2] = 0;
        } else if (mode == "SAME_UPPER" || mode == "SAME_LOWER") {
            // SAME asks for size / stride rounded up. Size 6, stride 2 and extent 3 give 3 places
            // and a total pad of 2 * 2 + 3 - 6 = 1. The clamp to 0 matters when the stride exceeds
            // the extent: size 4, stride 2, extent 1 would give -1.
            const std::int64_t o = (size[i] + s[i] - 1) / s[i];
            const std::int64_t total = std::max<std::int64_t>(0, (o - 1) * s[i] + eff - size[i]);
            // An odd total puts its extra element at the end for SAME_UPPER and at the beginning
            // for SAME_LOWER: a total of 1 splits into 0 and 1, or 1 and 0.
            p[i] = mode == "SAME_UPPER" ? total / 2 : total - total / 2;
            p[i + 2] = total - p[i];
        } else if (mode != "NOTSET") {
            throw InvalidModelError(fmt::format("MaxPool {}: unknown auto_pad \"{}\"", name, mode));
        }
        // A pad as long as the window would let a window lie wholly in padding, with no element to
        // take a maximum or a position from. Checked after auto_pad is resolved, so it covers
        // computed pads too.
        if (p[i] < 0 || p[i + 2] < 0 || p[i] >= eff || p[i + 2] >= eff)
            throw InvalidModelError(fmt::format("MaxPool {}: pads [{}] are negative or not below the window's extent {}",
                                                name, fmt::join(p, ", "), eff));
        // How far the window can slide from its first place: size 7, pads 1 and 1 and extent 3
        // leave 6, which at stride 2 makes 4 places.
        std::int64_t span = size[i] + p[i] + p[i + 2] - eff;
        // ONNX Runtime rounds the span's division by the stride toward zero: a window longer than
        // the padded input by less than a stride takes one place, reading past the end as padding.
        if (!ceil && span < 0 && -span < s[i]) {
            // The span is negative, so this lengthens the end pad by the shortfall: size 2 with
            // extent 3 and stride 2 has span -1 and gets one more element of end pad. The stored
            // pads then describe the single place explicitly.
            p[i + 2] -= span;
            span = 0;
        }
        // With ceil_mode every negative span ends here; without it, only a shortfall of a stride
        // or more.
        if (span < 0)
            throw InvalidModelError(fmt::format("MaxPool {}: the window's extent {} exceeds the padded input {}{}", name,
                                                eff, size[i] + p[i] + p[i + 2],
                                                ceil ? "" : " by a stride or more (ONNX Runtime's output is empty "
                                                            "along that axis)"));
        // Size 5, pads 1 and 1, extent 2 and stride 2 leave a span of 5: rounding down gives 3
        // places, rounding up 4. That fourth window would start at 6, which is not below 5 + 1, so
        // the rule below takes it back to 3.
        std::int64_t o = (ceil ? (span + s[i] - 1) / s[i] : span / s[i]) + 1;
        // A last window that would start in the end pad is dropped (the frameworks' ceil rule).
        if (ceil && (o - 1) * s[i] >= size[i] + p[i]) --o;
        out[i] = o;
    }
    // Replaces the imported pads with the settled ones. auto_pad stays as it was, so a SAME mode
    // is worked out afresh from the sizes on the next run.
    set_attribute("pads", Value(std::vector<std::int64_t>(p.begin(), p.end())));
    // Only H and W change; the other axes keep the input's sizes and order.
    const AIShapePtr shape =
        std::make_shared<AIShape>(in.copy_update({{AIShapeMap::H, out[0]}, {AIShapeMap::W, out[1]}}));
    ComputedShapes r;
    r.input_shapes = input_shapes;
    // The positions get a shape object of their own rather than sharing the values' one.
    r.output_shapes = {shape, std::make_shared<AIShape>(*shape)};
    return r;
}

// The base fills the map first; the positions' entry is then replaced, so that it holds integers
// whatever the base chose for it.
AIFormatMap MaxPoolIndices::compute_formats(AIGraph& graph, bool) {
    AIFormatMap formats = AILayer::compute_formats(graph);
    formats.insert_or_assign("out_1", index_format());
    return formats;
}

// Fixes the kernel's formats, then refuses an input layout the kernel's four-axis tensors cannot
// hold, before the C activation shapes are set.
void MaxPoolIndices::check_c_implementation(const OptimizationObjective*, Context*) {
    set_format("c_in_0", AIFormat::get_default_float32());
    set_format("c_out_0", AIFormat::get_default_float32());
    set_format("c_out_1", index_format());
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    // A batch above one is held as D, E or T in front of the sample's axes: counted into the
    // tensors' n, outermost, so the kernel's positions run over the whole (N, C, H, W) as ONNX's.
    if (!ins.empty() && ins[0]) {
        // Turns true at the first H, W or CH and stays so. An extra axis larger than 1 passes only
        // if n_label accepts it and it comes earlier: (E, H, W, CH) with E = 2 passes, (H, E, W,
        // CH) throws. Axes of size 1 pass anywhere.
        bool inside = false;  // past the first of the sample's own axes
        for (AIShapeMap x : ins[0]->get_shape_map()) {
            const bool sample_axis = x == AIShapeMap::H || x == AIShapeMap::W || x == AIShapeMap::CH;
            inside = inside || sample_axis;
            if (x == AIShapeMap::BATCH || sample_axis || ins[0]->get_value(x) == 1 || (n_label(x) && !inside)) continue;
            throw NotImplementedError(fmt::format("MaxPool {}: the {} axis of its input {} has no place in the "
                                                  "kernel's (n, h, w, ch) tensors",
                                                  get_name(), ai_enum_name(x), ins[0]->str()));
        }
    }
    _set_c_activation_shapes();
}

std::vector<std::string> MaxPoolIndices::get_c_functions() const {
    return {"maxpool_indices", "forward_maxpool_indices", "maxpool_indices", ""};
}

// Names and values are parallel lists, so an entry added to one needs its partner at the same
// place in the other. Only the begin pads are rendered; the end pads have no parameter here,
// though they did count in the output's size.
std::pair<std::vector<std::string>, std::vector<CConf>> MaxPoolIndices::render_layer_params(const CConf&) {
    const std::string& name = get_name();
    const auto k = ints(get_attribute("kernel"), "kernel_shape", name);
    const auto s = ints(get_attribute("strides"), "strides", name);
    const auto d = ints(get_attribute("dilations"), "dilations", name);
    const auto p = ints(get_attribute("pads"), "pads", name);
    auto t = [](std::int64_t v) { return std::to_string(v); };
    return {_render_scalar({"size_h", "size_w", "stride_h", "stride_w", "pad_h", "pad_w", "dilation_h", "dilation_w",
                            "storage_order"},
                           {t(k[0]), t(k[1]), t(s[0]), t(s[1]), t(p[0]), t(p[1]), t(d[0]), t(d[1]),
                            get_attribute("storage_order").as_int() != 0 ? "1" : "0"}),
            {}};
}

// Emits MaxPool alone when the graph is channel-first and its positions are int64. Another index
// type adds a Cast, and a channel-last graph adds a Transpose before the pooling and one after it
// for each output.
OnnxTensorNode MaxPoolIndices::get_onnx_tensor_node(AIGraph*, std::vector<std::string>& tensors, std::int64_t index,
                                                    const std::vector<AILayerPtr>&, bool, bool channel_last) {
    if (tensors.size() != 1)
        throw AssertionError(fmt::format("ONNX export of {}: one input expected, not {}", get_name(), tensors.size()));
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    if (outs.size() != 2 || !outs[0] || !outs[1])
        throw IndexError(fmt::format("{} has not two output shapes", get_name()));
    const std::string& name = get_name();
    const std::string base = fmt::format("MaxPool_{}", index);
    // ONNX's MaxPool yields int64 positions only, so any other type here calls for the Cast at the
    // end.
    const std::int32_t index_type = onnx_export_type(*this, "out_1");
    const std::string values = base + "_out_0", positions = base + "_out_1";
    // A channel-last graph: the node runs between transposes (its positions count in N, C, H, W).
    const std::string in = channel_last ? base + "_in_nchw" : tensors[0];
    const std::string pooled = channel_last ? base + "_values_nchw" : values;
    // MaxPool writes straight to the final output name when no node follows it; otherwise it
    // writes to an intermediate name that the next node reads.
    const std::string raw = channel_last ? base + "_indices_nchw"
                            : index_type == onnx::TensorProto::INT64 ? positions
                                                                     : base + "_indices_int64";
    OnnxTensorNode out;
    out.outputs.push_back(make_tensor_value_info(values, onnx::TensorProto::FLOAT, outs[0]->get_values()));
    out.outputs.push_back(make_tensor_value_info(positions, index_type, outs[1]->get_values()));
    if (channel_last) {
        out.nodes.push_back(onnx_node("Transpose", {tensors[0]}, {in}, base + "_to_nchw"));
        // Moves the channels to second place: (1, 8, 6, 3) becomes (1, 3, 8, 6).
        add_onnx_attribute(out.nodes.back(), "perm", std::vector<std::int64_t>{0, 3, 1, 2});
    }
    out.nodes.push_back(onnx_node("MaxPool", {in}, {pooled, raw}, base));
    // Use this reference only until the next node is appended, since growing the list can move its
    // elements. auto_pad is not written, as ONNX does not allow it beside explicit pads.
    onnx::NodeProto& node = out.nodes.back();
    add_onnx_attribute(node, "kernel_shape", ints(get_attribute("kernel"), "kernel_shape", name));
    add_onnx_attribute(node, "strides", ints(get_attribute("strides"), "strides", name));
    add_onnx_attribute(node, "dilations", ints(get_attribute("dilations"), "dilations", name));
    // The pads the shape computation settled (auto_pad's included).
    add_onnx_attribute(node, "pads", ints(get_attribute("pads"), "pads", name));
    // Both flags default to 0 in ONNX, so they are written only when set.
    if (get_attribute("ceil_mode").as_int() != 0) add_onnx_attribute(node, "ceil_mode", std::int64_t{1});
    if (get_attribute("storage_order").as_int() != 0) add_onnx_attribute(node, "storage_order", std::int64_t{1});
    // Names the tensor that holds the positions so far; if it is already the final output, no Cast
    // is added.
    std::string cast_from = raw;
    if (channel_last) {
        out.nodes.push_back(onnx_node("Transpose", {pooled}, {values}, base + "_values_to_nhwc"));
        add_onnx_attribute(out.nodes.back(), "perm", std::vector<std::int64_t>{0, 2, 3, 1});
        // The transpose rearranges the positions tensor but leaves the numbers in it alone, so
        // they still count in N, C, H, W.
        cast_from = index_type == onnx::TensorProto::INT64 ? positions : base + "_indices_int64";
        out.nodes.push_back(onnx_node("Transpose", {raw}, {cast_from}, base + "_indices_to_nhwc"));
        add_onnx_attribute(out.nodes.back(), "perm", std::vector<std::int64_t>{0, 2, 3, 1});
    }
    if (cast_from != positions) {
        out.nodes.push_back(onnx_node("Cast", {cast_from}, {positions}, base + "_cast"));
        add_onnx_attribute(out.nodes.back(), "to", static_cast<std::int64_t>(index_type));
    }
    return out;
}

// Tells this layer's descriptions from other pooling ones by the flag the import sets. A
// description without attributes, or without the flag, answers false.
bool MaxPoolIndices::describes(const AILayerDescription& d) {
    return d.attributes && d.attributes->contains("with_positions") && d.attributes->at("with_positions").truthy();
}

// Copies the node's attributes into a description, filling in ONNX's defaults for absent ones.
// Only kernel_shape is required. The lengths of strides, dilations and pads are left to the shape
// computation to check.
std::vector<AILayerDescription> MaxPoolIndices::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    const std::string& name = call.layer_name;
    auto list = [&](const char* key, std::vector<std::int64_t> fallback) {
        return attr.contains(key) ? ints(attr.at(key), key, name) : fallback;
    };
    if (!attr.contains("kernel_shape"))
        throw InvalidModelError(fmt::format("MaxPool {}: no kernel_shape attribute", name));
    const auto k = list("kernel_shape", {});
    if (k.size() != 2)
        throw NotImplementedError(fmt::format("MaxPool {}: positions of a {}-dimensional window (two-dimensional windows "
                                              "are built)",
                                              name, k.size()));
    const std::int64_t order = attr.contains("storage_order") ? attr.at("storage_order").as_int() : 0;
    if (order != 0 && order != 1)
        throw InvalidModelError(fmt::format("MaxPool {}: storage_order {} (0 or 1)", name, order));
    AILayerDescription d;
    d.name = name;
    d.layer_type = AILayerType::POOL;
    d.attributes = std::make_shared<ValueMap>();
    ValueMap& a = *d.attributes;
    a.insert_or_assign("kernel", Value(k));
    a.insert_or_assign("strides", Value(list("strides", {1, 1})));
    a.insert_or_assign("dilations", Value(list("dilations", {1, 1})));
    a.insert_or_assign("pads", Value(list("pads", {0, 0, 0, 0})));
    a.insert_or_assign("auto_pad", Value(attr.contains("auto_pad") ? attr.at("auto_pad").as_string() : "NOTSET"));
    // Any non-zero ceil_mode is stored as 1.
    a.insert_or_assign("ceil_mode", Value(std::int64_t{attr.contains("ceil_mode") && attr.at("ceil_mode").as_int() ? 1 : 0}));
    a.insert_or_assign("storage_order", Value(order));
    // The mark that describes() looks for; without it the description would read as a pooling that
    // gives values only.
    a.insert_or_assign("with_positions", Value(std::int64_t{1}));
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    d.formats.insert_or_assign("out_1", index_format());
    return {std::move(d)};
}

// Made by the MaxPool import only (a pool layer that Pool's record constructs as this class when
// the description asks for the positions): it answers no operator name of its own.
const LayerClassInfo MaxPoolIndices::class_record{
    .name = "MaxPoolIndices",
    .layer_type = AILayerType::POOL,
    .operators = {{}, {}, {}},
    .construct = &construct_layer<MaxPoolIndices>,
    .import_onnx_layer = &MaxPoolIndices::import_onnx_layer,
    .is_onnx_channel_first = [](Logger*, AILayerType) { return true; },
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = [](OperatorDescriptor&) {},
    .bases = {&MultipleOutputLayer::class_record},
};

}  // namespace corvane
