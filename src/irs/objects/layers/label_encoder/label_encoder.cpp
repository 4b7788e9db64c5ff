/*
 * Turns an ONNX-ML LabelEncoder node into a layer whose key and value lists become parameter
 * tables for C code. The import checks the node, copies its attributes into a layer description
 * and sets the two port formats. The layer object keeps no list of its own: keys, values and
 * default are read back from the attributes at each call, as doubles. The C rewrite then builds
 * the two tables with their formats and DL weight shapes, and the C check copies those shapes to
 * the C implementation. The integer range check comes before the narrowing to int32.
 */
#include "irs/objects/layers/label_encoder/label_encoder.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "formats/onnx/onnx_model.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/bases/onnx_ml_attributes.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace label_encoder_detail {

// Accepts the three shapes an attribute may take: an array, a single number (a list of one) or a
// list of numbers. Doubles hold every int32 exactly, so the later range check and the cast back to
// int32 lose nothing for values in range.
std::vector<double> doubles_of(const Value& v) {
    if (v.is_array()) return v.as_array()->to_doubles();
    std::vector<double> out;
    if (v.is_number()) return {v.as_double()};
    for (const Value& x : v.as_list()) out.push_back(x.as_double());
    return out;
}

// Counts entries the way doubles_of yields them, without converting: a single number counts as 1,
// so one bare key pairs with a one-entry value list.
std::size_t length_of(const Value& v) {
    if (v.is_array()) return static_cast<std::size_t>(v.as_array()->size());
    if (v.is_list()) return v.as_list().size();
    return 1;
}

// Narrows to float first, so the shortest text that gives back the same float is written. A whole
// number needs ".0" before the suffix, since "1f" is no C literal: 1 gives "1.0f", -0.0 gives
// "-0.0f", while 0.5 gives "0.5f" and 1e20 "1e+20f".
std::string c_float(double v) {
    if (std::isnan(v)) return "NAN";
    std::string s = fmt::format("{}", static_cast<float>(v));
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s + "f";
}

// Takes a copy of the description so the type can be set inside the constructor's initialiser,
// before the base class sees it.
AILayerDescription as_label_encoder(AILayerDescription d) {
    d.layer_type = AILayerType::LABEL_ENCODER;
    return d;
}

}  // namespace label_encoder_detail

namespace led = label_encoder_detail;

const std::vector<std::string>& LabelEncoder::attribute_names() {
    static const std::vector<std::string> names = {"default_float", "default_int64", "keys_floats",
                                                   "keys_int64s",   "values_floats", "values_int64s"};
    return names;
}

// AILayer is initialised here directly, as a virtual base must be by the most derived class;
// whatever type the description carried is overwritten.
LabelEncoder::LabelEncoder(AILayerDescription description)
    : AILayer(led::as_label_encoder(std::move(description)), {}, attribute_names()) {}

// The presence of the float list alone decides the type. The import guarantees exactly one list
// per side, so "not float" means the int64 list is there for keys() and values() to read.
bool LabelEncoder::float_keys() const { return !get_attribute("keys_floats", Value()).is_none(); }
bool LabelEncoder::float_values() const { return !get_attribute("values_floats", Value()).is_none(); }

std::vector<double> LabelEncoder::keys() const {
    return led::doubles_of(get_attribute(float_keys() ? "keys_floats" : "keys_int64s"));
}

std::vector<double> LabelEncoder::values() const {
    return led::doubles_of(get_attribute(float_values() ? "values_floats" : "values_int64s"));
}

// ONNX's defaults: -0.0 for float values, -1 for integer ones.
double LabelEncoder::default_value() const {
    // The type of the values picks the default, not which default the model wrote: a default_int64
    // beside float values is never read.
    if (float_values()) return get_attribute("default_float", Value(-0.0)).as_double();
    return static_cast<double>(get_attribute("default_int64", Value(std::int64_t{-1})).as_int());
}

std::optional<ValueMap> LabelEncoder::_get_complexity(const ShapeList& in_shapes, const ShapeList&) {
    // One comparison per key and element.
    std::int64_t elements = 1;
    // A missing input shape leaves the count at 1. With shape values 1 and 10 and 5 keys the
    // result is 10 * 5 = 50.
    if (!in_shapes.empty() && in_shapes[0])
        for (std::int64_t v : in_shapes[0]->get_values()) elements *= v;
    return _to_complexity(elements * static_cast<std::int64_t>(keys().size()));
}

std::vector<std::string> LabelEncoder::_get_param_names() const {
    // No names until make_c_compliant has stored the tables. The order here must match the order
    // in which it pushes them: keys first, then values.
    if (get_params().empty()) return {};
    return {"keys", "values"};
}

AILayer::ComputedShapes LabelEncoder::compute_shapes(AIGraph*, const ShapeList& input_shapes,
                                                     const std::optional<ValueArrays>&) {
    const AIShape& in = *input_shapes.at(0);
    ComputedShapes out;
    // A new shape object with the same values and map, so input and output do not share one.
    out.output_shapes.push_back(std::make_shared<AIShape>(in.get_values(), in.get_shape_map()));
    return out;
}

void LabelEncoder::check_integer_ranges() const {
    auto fits = [&](const std::vector<double>& list, bool is_float, const char* what) {
        if (is_float) return;
        // Written as a negated range test so that a NaN is refused too. Both limits are included:
        // 2147483647 passes, 2147483648 does not.
        for (double v : list)
            if (!(v >= -2147483648.0 && v <= 2147483647.0))
                throw NotImplementedError(fmt::format("LabelEncoder {}: {} {} in C code (int32 tensors)", get_name(), what, v));
    };
    fits(keys(), float_keys(), "key");
    fits(values(), float_values(), "value");
    // The default follows the type of the values; when the model gives none for integer values, -1
    // is checked and passes.
    fits({default_value()}, float_values(), "default");
}

// The C kernel reads and writes float32 or int32 tensors (the tool holds an int64 tensor in
// 32 bits); integer keys and values must fit that.
void LabelEncoder::check_c_implementation(const OptimizationObjective*, Context*) {
    // Each port is tied to its side of the table: the input must have the type of the keys, the
    // output that of the values. The two may differ, as with int32 in and float32 out.
    const std::pair<const char*, bool> ports[] = {{"in_0", float_keys()}, {"out_0", float_values()}};
    for (const auto& [port, is_float] : ports) {
        const AIFormatPtr& f = get_format(port);
        const bool ok = is_float ? f->is_float() && f->get_bit_size() == 32
                                 : f->get_format_type() == AIFormatType::SIGNED && f->get_bit_size() == 32;
        if (!ok)
            throw NotImplementedError(fmt::format("LabelEncoder {}: {} of format {} for {} {} in C code (float32 or "
                                                  "int32 only)", get_name(), port[0] == 'i' ? "an input" : "an output",
                                                  f->str(), is_float ? "float" : "integer", port[0] == 'i' ? "keys" : "values"));
    }
    check_integer_ranges();
    _keep_original_formats();
    _set_c_activation_shapes();
    // Copied, not referenced, because the C shapes are written while these are read. The entries
    // come from make_c_compliant; a parameter name without a DL shape makes at() throw.
    const WeightShapes dl = get_weight_shapes(Implementation::DL);
    WeightShapes& c = get_weight_shapes(Implementation::C);
    for (const auto& name : get_param_names()) c.insert_or_assign(name, dl.at(name));
}

std::vector<std::string> LabelEncoder::get_c_functions() const {
    return {"label_encoder", "forward_label_encoder", "label_encoder", CConf::object().dump()};
}

std::pair<std::vector<std::string>, std::vector<CConf>> LabelEncoder::render_layer_params(const CConf&) {
    const double d = default_value();
    // Both scalars are always rendered and the one that does not apply is 0. Float values without
    // a default give "-0.0f" and "0"; integer values without one give "0.0f" and "-1".
    return {_render_scalar({"default_float", "default_int"},
                           {led::c_float(float_values() ? d : 0.0), std::to_string(float_values() ? 0 : static_cast<std::int64_t>(d))}),
            {}};
}

// ---- import ----

std::vector<AILayerDescription> LabelEncoder::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = call.layer_info.as_map().at("attr").as_map();
    // Named by its output tensor too: an unnamed node's import name is a placeholder.
    std::string output;
    const Value& outputs = call.layer_info.as_map().at("output_tensors");
    if (outputs.is_map() && !outputs.as_map().empty()) output = outputs.as_map().begin()->first;
    const std::string who = output.empty() ? fmt::format("LabelEncoder {}", call.layer_name)
                                           : fmt::format("LabelEncoder {} (output '{}')", call.layer_name, output);
    onnx_ml::check_opset(call, who);
    // Tested before the key and value lists are looked up, so a text model is refused as
    // unsupported instead of as a model with neither list.
    for (const char* text : {"keys_strings", "values_strings", "classes_strings"})
        if (attr.contains(text))
            throw NotImplementedError(fmt::format("{}: text keys or values ({}) in C code", who, text));
    // Returns the name of the one attribute that is given; equal flags mean both or neither, and
    // both cases are an invalid model.
    auto present = [&](const char* a, const char* b) -> std::string {
        const bool has_a = attr.contains(a), has_b = attr.contains(b);
        if (has_a == has_b)
            throw InvalidModelError(fmt::format("{}: one of {} or {} is expected, {} given", who, a, b,
                                                has_a ? "both" : "neither"));
        return has_a ? a : b;
    };
    const std::string k = present("keys_int64s", "keys_floats");
    const std::string v = present("values_int64s", "values_floats");
    if (led::length_of(attr.at(k)) != led::length_of(attr.at(v)))
        throw InvalidModelError(fmt::format("{}: {} has {} entries and {} {}; one value per key is expected", who, k,
                                            led::length_of(attr.at(k)), v, led::length_of(attr.at(v))));
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::LABEL_ENCODER;
    d.attributes = std::make_shared<ValueMap>();
    // Only attributes the node has are copied. An absent one must stay absent, since float_keys(),
    // float_values() and default_value() choose by presence.
    for (const char* name : {"keys_int64s", "keys_floats", "values_int64s", "values_floats", "default_int64",
                             "default_float"})
        if (attr.contains(name)) d.attributes->insert_or_assign(name, attr.at(name));
    // Integer tensors are held in 32 bits, as the tool holds every int64 tensor.
    const auto i32 = std::make_shared<AIFormat>(AIFormatType::SIGNED, 32);
    // These formats agree with what check_c_implementation demands: keys_int64s with values_floats
    // gives a signed 32-bit input and a float32 output.
    d.formats.insert_or_assign("in_0", k == "keys_floats" ? AIFormat::get_default_float32() : i32);
    d.formats.insert_or_assign("out_0", v == "values_floats" ? AIFormat::get_default_float32() : i32);
    return {d};
}

void LabelEncoder::get_description(OperatorDescriptor& op_desc) {
    if (op_desc.toolbox() != DLFramework::ONNX) return;
    op_desc.set_category("onnx.ml");
    op_desc.set_description("Maps each element of the input through a key to value table (the default for an "
                            "element that is no key).");
    op_desc.add_notes(std::vector<std::string>{
        "Integer or float keys and values; text keys or values are not supported.",
        "In C code integer keys and values are int32."});
}

// The tables are built once, from the attributes.
bool LabelEncoder::can_make_c_compliant(AILayer& layer, const AIGraph*, AILayer*, Context*,
                                        const OptimizationObjective*) {
    // make_c_compliant leaves two parameters behind, so this turns false after one run and the
    // rewrite is not applied again.
    return layer.get_params().empty();
}

// The keys and the values as tables of their tensor's element type (float32 or int32).
bool LabelEncoder::make_c_compliant(AILayer& layer, AIGraph*, AILayerFactory*, AILayer*) {
    auto& le = dynamic_cast<LabelEncoder&>(layer);
    // Refused before an integer table is made of values it cannot hold.
    le.check_integer_ranges();
    ParamList params;
    WeightShapes shapes;
    // The lists are taken out of the attributes by value and the order of the rows fixes the
    // parameter order that _get_param_names reports.
    const std::tuple<std::string, std::vector<double>, bool> tables[] = {{"keys", le.keys(), le.float_keys()},
                                                                        {"values", le.values(), le.float_values()}};
    for (const auto& [name, list, is_float] : tables) {
        auto record = std::make_shared<ValueMap>();
        NdArray array = is_float ? NdArray::from_values(std::vector<float>(list.begin(), list.end()))
                                 : NdArray::from_values(std::vector<std::int32_t>(list.begin(), list.end()));
        record->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(array))));
        params.push_back(record);
        le.set_format(name, is_float ? AIFormat::get_default_float32() : std::make_shared<AIFormat>(AIFormatType::SIGNED, 32));
        // One dimension, the channel, as long as the list: 5 keys give a shape of 5.
        shapes.insert_or_assign(name, std::make_shared<AIShape>(ShapeValues{static_cast<std::int64_t>(list.size())},
                                                                ShapeMap{AIShapeMap::CH}));
    }
    // Replaces the whole DL shape map, and does so before the parameters are set, so the names
    // never appear without their shapes.
    le.get_weight_shapes(Implementation::DL) = shapes;
    le.set_params(std::move(params));
    return true;
}

// Registers the layer for the ONNX operator only; the Keras and TensorFlow hooks are deliberately
// empty functions, and the single rewrite pairs the check with the table builder.
const LayerClassInfo LabelEncoder::class_record{
    .name = "LabelEncoder",
    .layer_type = AILayerType::LABEL_ENCODER,
    .operators = {.onnx = {"LabelEncoder"}},
    .construct = &construct_layer<LabelEncoder>,
    .import_onnx_layer = &LabelEncoder::import_onnx_layer,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &LabelEncoder::get_description,
    .rewrites = {{RewriteKind::OPT_MAKE_C_COMPLIANT, &LabelEncoder::can_make_c_compliant,
                  &LabelEncoder::make_c_compliant}},
    .bases = {&ComputationLayer::class_record},
};

}  // namespace corvane
