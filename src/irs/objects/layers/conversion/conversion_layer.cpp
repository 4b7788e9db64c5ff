#include "irs/objects/operator_descriptor.hpp"
#include "irs/objects/layers/conversion/conversion_layer.hpp"
#include "irs/objects/layers/conversion/conversion_rewrites.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/base/context.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/ai_layer_factory.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/overlay_readers.hpp"
#include "irs/objects/layers/rounding.hpp"
#include "formats/import_calls.hpp"
#include "formats/keras/keras_layer_view.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"

namespace corvane {

namespace {

bool quantized(const AIFormat& f) { return f.is_quantized_integer(AIBitSizes::any()); }

AILayerDescription conversion_layer_typed(AILayerDescription d, AILayerType type) {
    d.layer_type = type;
    return d;
}

std::vector<TfliteImportedLayer> one_layer(AILayerType type, const std::vector<std::pair<std::string, AIFormatPtr>>& out_fmts) {
    AILayerDescription d;
    d.layer_type = type;
    d.attributes = std::make_shared<ValueMap>();
    for (const auto& [key, fmt] : out_fmts) d.formats.insert_or_assign(key, fmt);
    std::vector<TfliteImportedLayer> out;
    out.emplace_back(std::move(d), LayerParamRecords{});
    return out;
}

}  // namespace

bool ConversionLayer::is_conversion(const AIFormat& from_fmt, const AIFormat& to_fmt) {
    return (quantized(to_fmt) && quantized(from_fmt)) || (quantized(to_fmt) && from_fmt.is_float()) ||
           (to_fmt.is_float() && quantized(from_fmt));
}

void ConversionLayer::mark_inserted_rounding(ValueMap& attributes, const AIFormat& from_fmt, const AIFormat& to_fmt,
                                             const Context* context) {
    // Codes requantised to other codes stand for a DequantizeLinear and a QuantizeLinear too.
    if (context != nullptr && context->net_type == "onnx" && (from_fmt.is_float() || quantized(from_fmt)) &&
        quantized(to_fmt))
        rounding::mark(attributes);
}

AILayerPtr ConversionLayer::create_vovenex(AILayerFactory& nuboveth, AIGraph& graph, const AILayerPtr& from_layer,
                                           int source_order, const AIFormatPtr& from_fmt, const AIFormatPtr& to_fmt,
                                           Implementation implementation) {
    const bool conversion = is_conversion(*from_fmt, *to_fmt);
    std::set<std::string> names;
    for (const auto& l : graph.get_layers()) names.insert(l->get_name());
    std::string name = fmt::format("{}_{}_{}", from_layer->get_name(), source_order, conversion ? "conversion" : "cast");
    for (int counter = 2; names.count(name); ++counter) name += fmt::format("_{}", counter);

    AILayerDescription d;
    d.name = name;
    d.layer_type = conversion ? AILayerType::CONVERSION : AILayerType::CAST;
    d.original_layer_type = "";
    d.original_id = from_layer->get_original_id();
    d.attributes = std::make_shared<ValueMap>();
    Context* const context = from_layer->_context() != nullptr ? from_layer->_context() : graph.get_context();
    if (conversion) mark_inserted_rounding(*d.attributes, *from_fmt, *to_fmt, context);
    const bool c_view = implementation == Implementation::C;
    d.formats.insert_or_assign(c_view ? "c_in_0" : "in_0", from_fmt);
    d.formats.insert_or_assign(c_view ? "c_out_0" : "out_0", to_fmt);
    // Shapes first: a missing port fails before anything is created.
    const AILayer& producer = *from_layer;
    const ShapeList& dl = producer.get_shapes(Direction::OUTPUT, Implementation::DL);
    const auto pos = static_cast<std::size_t>(source_order);
    if (!dl.empty()) {
        if (source_order < 0 || pos >= dl.size()) throw IndexError("list index out of range");
        d.shapes.input_dl = {dl[pos]};
        d.shapes.output_dl = {dl[pos]};
    }
    if (c_view) {
        const ShapeList& c = producer.get_shapes(Direction::OUTPUT, Implementation::C);
        if (source_order < 0 || pos >= c.size()) throw IndexError("list index out of range");
        d.shapes.input_c = {c[pos]};
        d.shapes.output_c = {c[pos]};
    }
    AILayerPtr layer = nuboveth.create_layer(std::move(d));
    // The run's context, as the producer has it (the graph's when the producer has none).
    layer->set_context(context);
    graph.add_layer(layer, {{from_layer, source_order}});
    return layer;
}

AILayerPtr ConversionLayer::add_conversion(ConversionCache& created_conversions, AIGraph& graph,
                                           AILayerFactory& nuboveth, const AILayerPtr& from_layer,
                                           const AILayerPtr& to_layer, const ConversionEdge& edge_order,
                                           const AIFormatPtr& from_format, const AIFormatPtr& to_format,
                                           Implementation implementation) {
    const int source_out_order = edge_order.first;
    // Every check before the first change.
    std::size_t output_position = 0;
    if (!to_layer) {
        if (edge_order.second)
            throw AssertionError(fmt::format("Unexpected target_in_order {}", *edge_order.second));
        const auto& outputs = graph.get_output_layers();
        const auto it = std::find_if(outputs.begin(), outputs.end(), [&](const LayerOutput& o) {
            return o.first == from_layer && o.second == source_out_order;
        });
        if (it == outputs.end())
            throw AssertionError(fmt::format("({}, {}) is not in outputs", from_layer->get_name(), source_out_order));
        output_position = static_cast<std::size_t>(it - outputs.begin());
    } else {
        if (!edge_order.second) throw AssertionError("Unexpected target_in_order None");
        const auto orders = graph.get_edge_order(from_layer, to_layer);
        if (std::find(orders.begin(), orders.end(), EdgeOrder{source_out_order, *edge_order.second}) == orders.end())
            throw AssertionError(fmt::format("No edge ({}, {}) from {} to {}", source_out_order, *edge_order.second,
                                             from_layer->get_name(), to_layer->get_name()));
    }

    const auto key = std::make_tuple(from_layer, source_out_order, to_format->str());
    auto found = created_conversions.find(key);
    AILayerPtr conversion;
    if (found != created_conversions.end() && graph.contains(found->second)) {
        conversion = found->second;
    } else {
        conversion = create_vovenex(nuboveth, graph, from_layer, source_out_order, from_format, to_format, implementation);
        created_conversions.insert_or_assign(key, conversion);
    }

    if (to_layer) {
        graph.remove_edge_order(from_layer, to_layer, {source_out_order, *edge_order.second});
        graph.add_edge(conversion, to_layer, 0, *edge_order.second);
    } else {
        std::vector<LayerOutput> outputs = graph.get_output_layers();
        outputs[output_position] = {conversion, 0};
        graph.set_output_layers(std::move(outputs));
    }
    return conversion;
}

bool ConversionLayer::to_sssa(ValueMap* created_conversions, AILayerFactory* vovenex_class, AILayerFactory* nuboveth) {
    const AIFormat& in = *get_format("in_0");
    const AIFormat& out = *get_format("out_0");
    if (!in.is_float() && !quantized(in)) return false;
    if ((in.is_signed() && out.is_unsigned()) || (in.is_unsigned() && out.is_signed())) return false;
    if ((in.is_float() && out.is_signed()) || (in.is_signed() && out.is_float())) return false;
    if (in.is_signed() && out.is_signed()) return false;
    if (get_graph() != nullptr && !(in.is_unsigned() && out.is_float())) {
        for (const auto& [layer, port] : get_graph()->get_output_layers())
            if (layer.get() == this && port == 0) return false;
    }
    if (in.is_float() && out.is_float()) return false;
    if ((in.is_float() && out.is_unsigned()) || (in.is_unsigned() && out.is_float()))
        return AILayer::to_sssa(created_conversions, vovenex_class, nuboveth);
    // A requantisation between two unsigned formats inside the graph: both sides move to their
    // signed counterparts (the same shift of 128 on each), so the kernel computes the same codes
    // less 128 and the neighbours, turned signed as well, read them. Stopping the run here would
    // refuse every uint8 model with such a layer.
    if (in.is_unsigned() && out.is_unsigned() && quantized(out))
        return AILayer::to_sssa(created_conversions, vovenex_class, nuboveth);
    throw AssertionError(fmt::format("Unexpected conversion {} from {} to {}", get_name(), in.str(), out.str()));
}

AILayer::ComputedShapes ConversionLayer::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                        const std::optional<ValueArrays>& input_values) {
    ComputedShapes out;
    // An imported QuantizeLinear / DequantizeLinear whose scale or zero point the model computes
    // (or takes as a graph input) would otherwise lose that input and convert with none.
    const auto& original = get_original_layer_type();
    if (original && (*original == "QuantizeLinear" || *original == "DequantizeLinear"))
        for (std::size_t k = 1; k < std::min<std::size_t>(input_shapes.size(), 3); ++k)
            if (input_shapes[k] && (!input_values || input_values->size() <= k || !(*input_values)[k]))
                throw NotImplementedError(fmt::format(
                    "{} node {}: its {} is not a constant (computed by the model or a graph input); only constant "
                    "quantisation is compiled",
                    *original, get_name(), k == 1 ? "scale" : "zero point"));
    // One output, shaped as the data; further inputs (an imported node's scale and zero point)
    // shape nothing.
    if (!input_shapes.empty()) out.output_shapes = {input_shapes.front()};
    return out;
}

std::optional<ValueMap> ConversionLayer::_get_complexity(const ShapeList&, const ShapeList& out_shapes) {
    if (out_shapes.empty() || !out_shapes.front()) return std::nullopt;
    return _to_complexity(out_shapes.front()->get_sample_size());
}

// The kernel converts element by element: the formats stay as the model gives them and the
// generated code sees the activation shapes in their channel-last form (an imported cast had
// no code-view shape and stopped the run).
// Out of line: the value type is complete only where the JSON library is read.
std::pair<std::vector<std::string>, std::vector<CConf>> ConversionLayer::render_layer_params(const CConf&) {
    return {};
}

void ConversionLayer::check_c_implementation(const OptimizationObjective*, Context*) {
    _keep_original_formats();
    _set_c_activation_shapes();
}

bool ConversionLayer::is_quantize() const {
    return get_format("in_0")->is_float() && quantized(*get_format("out_0"));
}
bool ConversionLayer::is_dequantize() const {
    return quantized(*get_format("in_0")) && get_format("out_0")->is_float();
}
bool ConversionLayer::is_requantize() const {
    return quantized(*get_format("in_0")) && quantized(*get_format("out_0"));
}

const LayerClassInfo ConversionLayer::class_record{
    .name = "ConversionLayer",
    .rewrites = {{RewriteKind::OPT_RM_REDUNDANTCONVERSIONS, &ConversionRewrites::can_remove_redundant,
                  &ConversionRewrites::remove_redundant},
                 {RewriteKind::OPT_MERGE_CONSECUTIVE_CONVERSIONS, &ConversionRewrites::can_merge_consecutive,
                  &ConversionRewrites::merge_consecutive}},
    .bases = {&InPlaceLayer::class_record},
};

// ---------------------------------------------------------------- Conversion

Conversion::Conversion(AILayerDescription description)
    : AILayer(conversion_layer_typed(std::move(description), AILayerType::CONVERSION), {}, ValueMap{}) {}

namespace {

// The element type as TFLite names it ("int32", "float16").
std::string type_name(const AIFormat& f) {
    if (f.is_float()) return fmt::format("float{}", f.get_bit_size());
    if (f.is_bool()) return "bool";
    return fmt::format("{}int{}", f.is_unsigned() ? "u" : "", f.get_bit_size());
}

// Why the run-time library's conversion kernels cannot take `f`, or empty when they can: they
// take float32 and integers quantised per tensor in int8, uint8, int16, uint16, int4 and uint4 (these two
// to or from float only) and int32 (requantised, or quantised from float32), or per axis along one the
// kernels step through (`channels` scales, 0 for another axis: `axis` names it). Each zero point is stored in a byte, read unsigned for
// uint8 and signed otherwise; a 16-bit side's in 16 bits where a byte does not hold them.
std::string conversion_refusal(const AIFormat& f, bool requantize, bool int32_ok, std::int64_t channels,
                               const std::string& axis) {
    const std::string name = type_name(f);
    if (f.is_float()) return f.get_bit_size() == 32 ? "" : name + " is not converted";
    // The packed {-1, +1} format: the sign of a float and back, never requantised.
    if (f.is_minus_plus_one() && !requantize) return "";
    const int bits = f.get_bit_size();
    const bool kernel_type = (f.is_unsigned() && (bits == 8 || bits == 16)) ||
                             (f.is_signed() && (bits == 8 || bits == 16 || (bits == 32 && int32_ok))) ||
                             (bits == 4 && !requantize);
    if (!quantized(f) || !kernel_type)
        return fmt::format("the library converts float32, int8, uint8, int16 and uint16; int4 and uint4 only to or from "
                           "float32; and int32 only to or from another quantised integer type (or from float32 at "
                           "an int32 input built for float data); not {}{}",
                           quantized(f) ? "" : "unquantised ", name);
    const auto scales = static_cast<std::int64_t>(f.get_scale({}).size());
    if (scales > 1 && scales != channels)
        return fmt::format("the {} side has {} scales along {}, and the library converts per tensor or along the "
                           "channel, height or width axis only",
                           name, scales, axis);
    const std::int64_t lo = f.is_unsigned() ? 0 : (bits == 4 ? -8 : bits == 16 ? -32768 : -128);
    const std::int64_t hi = f.is_unsigned() ? (bits == 4 ? 15 : bits == 16 ? 65535 : 255) : (bits == 4 ? 7 : bits == 16 ? 32767 : 127);
    for (const std::int64_t z : f.get_zero_ints())
        if (z < lo || z > hi)
            return fmt::format("the {} zero point {} is outside [{}, {}], the range the library stores", name, z, lo, hi);
    return "";
}

}  // namespace

// A per-axis quantisation runs in the kernels along the channel axis or a spatial axis H or W of
// the channel-last layout: the axis' size and stride there (the product of the sizes of the axes
// inside it); 0 steps for an axis the kernels cannot take. With the axis as an error names it.
Conversion::QuantisedAxis Conversion::quantised_axis() const {
    const Value axis = get_attribute("quantised_axis", Value());
    if (!axis.is_int()) return {0, 1, "an axis the model does not name"};
    const ShapeList& ins = get_shapes(Direction::INPUT, Implementation::DL);
    const std::string onnx_axis = fmt::format("axis {}", axis.as_int());
    if (ins.empty() || !ins.front()) return {0, 1, onnx_axis};
    const AIShape& shape = *ins.front();
    const ShapeMap& map = shape.get_shape_map();
    const std::int64_t k = axis.as_int();
    if (k < 0 || k >= static_cast<std::int64_t>(map.size())) return {0, 1, onnx_axis};
    const AIShapeMap named = map[static_cast<std::size_t>(k)];
    const std::string text = fmt::format("{} ({})", onnx_axis, to_string(named));
    if (named != AIShapeMap::CH && named != AIShapeMap::H && named != AIShapeMap::W) return {0, 1, text};
    std::int64_t stride = 1;
    for (const AIShapeMap inner : {AIShapeMap::CH, AIShapeMap::W, AIShapeMap::H}) {
        if (inner == named) break;
        stride *= shape.get_value(inner, 1);
    }
    return {shape.get_value(named), stride, text};
}

std::vector<std::string> Conversion::get_c_functions() const {
    const AIFormat& in = *get_format("c_in_0");
    const AIFormat& out = *get_format("c_out_0");
    // The C layer type is the run-time library's: quantize, dequantize or requantize.
    std::string type;
    if (in.is_float() && quantized(out)) type = "quantize";
    else if (quantized(in) && out.is_float()) type = "dequantize";
    else if (quantized(in) && quantized(out)) type = "requantize";
    else throw AssertionError(fmt::format("Conversion {}: no conversion kernel from {} to {}", get_name(), in.str(), out.str()));
    // A pair the kernel would refuse fails every run with a layer error: stop here instead.
    const QuantisedAxis axis = quantised_axis();
    // int32 codes: requantised (TFLite's QUANTIZE between integers), or quantised from float32 by
    // a conversion the compiler puts in (an int32 input built for float data). A model's own
    // QUANTIZE from float32 to int32 stays refused: TFLite Micro runs none.
    const auto& original = get_original_layer_type();
    const bool inserted = !original || original->empty();
    std::string why = conversion_refusal(in, type == "requantize", type == "requantize", axis.steps, axis.text);
    if (why.empty())
        why = conversion_refusal(out, type == "requantize", type == "requantize" || (type == "quantize" && inserted),
                                 axis.steps, axis.text);
    if (!why.empty())
        throw NotImplementedError(
            fmt::format("C kernel of conversion {} from {} to {}: {}", get_name(), type_name(in), type_name(out), why));
    // ONNX's QuantizeLinear rounds ties to the even code; TFLite's QUANTIZE (the plain kernel)
    // rounds them away from zero. A requantisation so marked stands for a DequantizeLinear and a
    // QuantizeLinear (merged, or codes read where the model had real numbers): the real value,
    // then the quotient half to even, where the fixed-point multiplier rounds ties upwards.
    if (type == "quantize" && rounding::half_even(*this) && !out.is_minus_plus_one())
        return {type, "forward_quantize_half_even", type, ""};
    if (type == "requantize" && rounding::half_even(*this) && out.get_bit_size() != 32)
        return {type, "forward_requantize_half_even", type, ""};
    // Four items, as every class answers: the conversion kernels take no capabilities.
    return {type, "forward_" + type, type, ""};
}

// The stride of a per-axis side along an axis other than the channel axis (the kernels' default).
std::pair<std::vector<std::string>, std::vector<CConf>> Conversion::render_layer_params(const CConf&) {
    const bool per_axis = get_format("c_in_0")->get_scale({}).size() > 1 || get_format("c_out_0")->get_scale({}).size() > 1;
    if (!per_axis) return {};
    const QuantisedAxis axis = quantised_axis();
    if (axis.stride <= 1) return {};
    return {_render_scalar({"q_stride"}, {std::to_string(axis.stride)}), {}};
}

std::vector<TfliteImportedLayer> Conversion::import_tflite_layer(const TfliteImportCall& call) {
    const std::string type = call.layer_type();
    if (type != "QUANTIZE" && type != "DEQUANTIZE") throw AssertionError("Unexpected layer type " + type);
    return one_layer(AILayerType::CONVERSION, call.out_fmts);
}

const LayerClassInfo Conversion::class_record{
    .name = "Conversion",
    .layer_type = AILayerType::CONVERSION,
    .operators = {.onnx = {"QuantizeLinear", "DequantizeLinear", "DynamicQuantizeLinear"},
                  .tflite = {"QUANTIZE", "DEQUANTIZE"}},
    .construct = &construct_layer<Conversion>,
    .import_onnx_layer = &Conversion::import_onnx_layer,
    .import_tflite_layer = &Conversion::import_tflite_layer,
    .get_tflite_params_count = [](const std::string&, int) { return 0; },
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            op_desc.set_category("quantization operator");
            if (op_desc.name() == "DynamicQuantizeLinear") {
                op_desc.set_description("Quantizes a float tensor to uint8 by the scale and zero point of its own "
                                        "range, computed at run time");
                op_desc.set_input_data_types(std::vector<std::string>{"float32"});
                return;
            }
            const bool quantize = op_desc.name() == "QUANTIZE" || op_desc.name() == "QuantizeLinear";
            op_desc.set_description(quantize ? "Quantizes a float tensor, or requantizes an integer tensor"
                                             : "Converts a quantized tensor to float");
            op_desc.set_input_data_types(std::vector<std::string>{"float32", "int8", "uint8"});
        },
    .rewrites = {{RewriteKind::DENIKIL,
                  [](AILayer& l, const AIGraph* graph, AILayer*, Context*, const OptimizationObjective*) {
                      return dynamic_cast<const Conversion&>(l).can_absorb_qdq(graph);
                  },
                  [](AILayer& l, AIGraph* graph, AILayerFactory*, AILayer*) {
                      return dynamic_cast<Conversion&>(l).absorb_qdq(graph);
                  }}},
    .bases = {&ConversionLayer::class_record},
};

// ---------------------------------------------------------------- Cast

Cast::Cast(AILayerDescription description)
    : AILayer(conversion_layer_typed(std::move(description), AILayerType::CAST), {},
              ValueMap{{"keep_float", Value()}, {kToFloat16, Value()}, {kWrapIntegers, Value()}, {kToBfloat16, Value()}}) {}

bool Cast::rounds_to_bfloat16(const AILayer& layer) {
    if (layer.get_type_enum() != AILayerType::CAST) return false;
    const Value v = layer.get_attribute(kToBfloat16, Value(false));
    return v.is_bool() && v.as_bool();
}

bool Cast::wraps_integers(const AILayer& layer) {
    if (layer.get_type_enum() != AILayerType::CAST) return false;
    const Value v = layer.get_attribute(kWrapIntegers, Value(false));
    return v.is_bool() && v.as_bool();
}

bool Cast::narrows_integers(const AIFormat& from, const AIFormat& to) {
    if (!from.is_non_quantized_integer() || !to.is_non_quantized_integer()) return false;
    const bool holds = from.is_signed() ? to.is_signed() && to.get_bit_size() >= from.get_bit_size()
                                        : to.get_bit_size() > from.get_bit_size() ||
                                              (!to.is_signed() && to.get_bit_size() == from.get_bit_size());
    return !holds;
}

bool Cast::rounds_to_float16(const AILayer& layer) {
    if (layer.get_type_enum() != AILayerType::CAST) return false;
    const Value v = layer.get_attribute(kToFloat16, Value(false));
    return v.is_bool() && v.as_bool();
}

namespace {

// The element types forward_cast converts between: float32, booleans and plain (not quantised)
// integers of 8, 16 or 32 bits.
bool castable(const AIFormat& f) {
    if (f.is_float()) return f.get_bit_size() == 32;
    if (f.is_bool()) return true;
    if (!f.is_non_quantized_integer()) return false;
    const int bits = f.get_bit_size();
    return bits == 8 || bits == 16 || bits == 32;
}

}  // namespace

void Cast::add_overlay_info(AIGraph* graph, Context*, AILayer* wrapper) {
    if (wrapper || graph == nullptr || !(rounds_to_float16(*this) || rounds_to_bfloat16(*this))) return;
    add_element_wise_overlay(*graph, *this);
}

std::vector<std::string> Cast::get_c_functions() const {
    const AIFormat& in = *get_format("c_in_0");
    const AIFormat& out = *get_format("c_out_0");
    if (rounds_to_bfloat16(*this)) {
        const auto f32 = [](const AIFormat& f) { return f.is_float() && f.get_bit_size() == 32; };
        if (!f32(in) || !f32(out))
            throw NotImplementedError(fmt::format("C kernel of cast {} to bfloat16 from {} to {}: the rounding to "
                                                  "bfloat16 runs on float32 tensors only",
                                                  get_name(), type_name(in), type_name(out)));
        return {"cast", "forward_cast_bfloat16", "cast", ""};
    }
    if (rounds_to_float16(*this)) {
        // The rounding kernel reads and writes float32 only.
        const auto f32 = [](const AIFormat& f) { return f.is_float() && f.get_bit_size() == 32; };
        if (!f32(in) || !f32(out))
            throw NotImplementedError(fmt::format("C kernel of cast {} to float16 from {} to {}: the rounding to "
                                                  "float16 runs on float32 tensors only",
                                                  get_name(), type_name(in), type_name(out)));
        return {"cast", "forward_cast_float16", "cast", ""};
    }
    if (!castable(in) || !castable(out))
        throw NotImplementedError(fmt::format("C kernel of cast {} from {} to {}", get_name(), in.str(), out.str()));
    // Only a cast between integers can wrap; from float or bool the plain cast is the same one.
    const auto integer = [](const AIFormat& f) { return f.is_non_quantized_integer(); };
    if (wraps_integers(*this) && integer(in) && integer(out)) return {"cast", "forward_cast_wrap", "cast", ""};
    return {"cast", "forward_cast", "cast", ""};
}

std::vector<TfliteImportedLayer> Cast::import_tflite_layer(const TfliteImportCall& call) {
    const std::string type = call.layer_type();
    if (type != "CAST") throw AssertionError("Unexpected layer type " + type);
    std::vector<TfliteImportedLayer> layers = one_layer(AILayerType::CAST, call.out_fmts);
    // TFLite's CAST is a C++ static_cast: a narrowing integer cast keeps the low bits.
    const auto inputs = extract_tensors(call.model, call.raw_layer.inputs());
    if (!inputs.empty() && inputs[0] && !call.out_fmts.empty() && call.out_fmts.front().second) {
        AIFormatPtr from;
        try {
            from = call.tflite_helper.to_ir_format(call.context, inputs[0]);
        } catch (const Exception&) {
            // A type without a format is refused where the tensor itself is imported.
        }
        if (from && narrows_integers(*from, *call.out_fmts.front().second)) {
            AILayerDescription& d = layers.front().first;
            if (!d.attributes) d.attributes = std::make_shared<ValueMap>();
            d.attributes->insert_or_assign(kWrapIntegers, Value(true));
        }
    }
    return layers;
}

AILayerDescription Cast::keras_cast(const std::string& what, const std::string& dtype) {
    static const std::map<std::string, std::pair<AIFormatType, int>> integers = {
        {"int8", {AIFormatType::SIGNED, 8}},      {"uint8", {AIFormatType::UNSIGNED, 8}},
        {"int16", {AIFormatType::SIGNED, 16}},    {"uint16", {AIFormatType::UNSIGNED, 16}},
        {"int32", {AIFormatType::SIGNED, 32}},    {"uint32", {AIFormatType::UNSIGNED, 32}},
        {"int64", {AIFormatType::SIGNED, 32}},    {"uint64", {AIFormatType::UNSIGNED, 32}},
        {"bool", {AIFormatType::BOOL, 8}}};
    AILayerDescription d;
    d.layer_type = AILayerType::CAST;
    d.attributes = std::make_shared<ValueMap>();
    if (dtype == "float32" || dtype == "float64" || dtype == "float16") {
        d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
        if (dtype == "float16") d.attributes->insert_or_assign(kToFloat16, Value(true));
    } else if (dtype == "bfloat16") {
        d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
        d.attributes->insert_or_assign(kToBfloat16, Value(true));
    } else if (const auto i = integers.find(dtype); i != integers.end()) {
        d.formats.insert_or_assign("out_0", std::make_shared<AIFormat>(i->second.first, i->second.second));
    } else {
        throw NotImplementedError(fmt::format("{} to '{}': casts to float32, float16, bfloat16, float64, bool and "
                                              "the integer types are imported",
                                              what, dtype));
    }
    return d;
}

std::vector<AILayerDescription> Cast::import_keras_layer(const KerasImportCall& call) {
    const KerasLayerView layer(call.raw_layer);
    const Value dtype = layer.get("dtype", Value());
    const std::string what = fmt::format("Keras operation '{}' (Cast)", layer.name());
    if (!dtype.is_string()) throw NotImplementedError(fmt::format("{} to {}: a dtype that is no name", what, dtype.repr()));
    return {keras_cast(what, dtype.as_string())};
}

const LayerClassInfo Cast::class_record{
    .name = "Cast",
    .layer_type = AILayerType::CAST,
    .operators = {.keras = {"Cast"}, .onnx = {"Cast", "CastLike"}, .tflite = {"CAST"}},
    .construct = &construct_layer<Cast>,
    .import_keras_layer = &Cast::import_keras_layer,
    .import_onnx_layer = &Cast::import_onnx_layer,
    .import_tflite_layer = &Cast::import_tflite_layer,
    .get_tflite_params_count = [](const std::string&, int) { return 0; },
    .create_onnx_placeholder = &Cast::create_onnx_placeholder,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            if (op_desc.toolbox() == DLFramework::KERAS) {
                op_desc.set_category("type conversion");
                op_desc.set_description("Converts its input to another element type (keras.ops.cast)");
                op_desc.set_input_data_types(std::vector<std::string>{"float32", "bool", "int8", "uint8", "int16",
                                                                      "uint16", "int32", "uint32"});
                op_desc.add_notes("to float32, float16 (rounded, carried as float32), float64 (as float32), bool or "
                                  "an integer type (int64 as int32, uint64 as uint32); a narrowing integer cast and "
                                  "bfloat16 are refused; an integer Input it reads is taken by the generated code in "
                                  "its own type");
                return;
            }
            // The TFLite CAST stays out of the list, as before this description.
            if (op_desc.toolbox() != DLFramework::ONNX) return op_desc.set_not_supported();
            op_desc.set_category("type conversion");
            op_desc.set_description(op_desc.name() == "CastLike"
                                        ? "Converts its input to the element type of its second input"
                                        : "Converts its input to the element type 'to' names");
            op_desc.set_input_data_types(std::vector<std::string>{"float32", "bool", "int8", "uint8", "int16",
                                                                  "uint16", "int32", "uint32"});
            op_desc.add_notes("float to integer truncates toward zero; a constant input folds at conversion; to "
                              "float16 rounds to the nearest binary16 value (ties to even), carried in float32");
        },
    .get_keras_short_name = [](const OperatorDescriptor&) { return std::string("ops.cast"); },
    .bases = {&ConversionLayer::class_record},
};

}  // namespace corvane
