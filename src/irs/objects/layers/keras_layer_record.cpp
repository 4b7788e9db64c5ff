// Reading the Keras layer record the importer hands to a hook, and the pieces several hooks share.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/exceptions.hpp"
#include "formats/keras/keras_wrapper_plan.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/helpers/shape_utils.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

// The constructor's initialisers call this before its body runs as_map, so a record that is not a
// map is refused with this message first. A key that is missing or holds no string gives an empty
// text instead of an error. That text is static because the function returns a reference.
const std::string& text_entry(const Value& raw, const char* key) {
    static const std::string empty;
    if (!raw.is_map()) throw InvalidModelError("A Keras layer record is not a map");
    const ValueMap& m = raw.as_map();
    if (!m.contains(key) || !m.at(key).is_string()) return empty;
    return m.at(key).as_string();
}

}  // namespace

KerasLayerRecord::KerasLayerRecord(const Value& raw_layer, bool is_keras_3)
    : raw_(raw_layer),
      class_name_(text_entry(raw_layer, "class_name")),
      name_(text_entry(raw_layer, "name")),
      is_keras_3_(is_keras_3) {
    const ValueMap& m = raw_.as_map();
    // A missing config, or one that is not a map, is tolerated: config_ is then not set. When it
    // is set, it points into the record's own map and is valid only as long as that map is.
    if (m.contains("config") && m.at("config").is_map()) config_ = &m.at("config").as_map();
}

std::string KerasLayerRecord::where() const { return fmt::format("Keras layer '{}' ({})", name_, class_name_); }

// Tests the pointer before the lookup, so a layer without a config answers false for every key.
// The getters below rely on this and never touch config_ unguarded.
bool KerasLayerRecord::has(const std::string& key) const { return config_ && config_->contains(key); }

const Value& KerasLayerRecord::get(const std::string& key) const {
    if (!has(key)) throw InvalidModelError(fmt::format("{}: the config has no '{}'", where(), key));
    return config_->at(key);
}

// The fallback covers only an absent key. A key that is present but holds None comes back as None,
// so callers that treat None as a default must test for it themselves.
Value KerasLayerRecord::get_or(const std::string& key, Value fallback) const {
    return has(key) ? config_->at(key) : std::move(fallback);
}

std::int64_t KerasLayerRecord::get_int(const std::string& key) const {
    const Value& v = get(key);
    if (v.is_int()) return v.as_int();
    // Accepts a double that survives the round trip through an integer: 3.0 gives 3, while 3.5
    // truncates to 3, compares unequal and falls through to the error.
    if (v.is_double() && v.as_double() == static_cast<double>(static_cast<std::int64_t>(v.as_double())))
        return static_cast<std::int64_t>(v.as_double());
    throw InvalidModelError(fmt::format("{}: '{}' is {}, not an integer", where(), key, v.repr()));
}

bool KerasLayerRecord::get_bool(const std::string& key) const {
    const Value& v = get(key);
    if (!v.is_bool()) throw InvalidModelError(fmt::format("{}: '{}' is {}, not true or false", where(), key, v.repr()));
    return v.as_bool();
}

double KerasLayerRecord::get_double(const std::string& key) const {
    const Value& v = get(key);
    if (v.is_int() || v.is_double()) return v.as_double();
    throw InvalidModelError(fmt::format("{}: '{}' is {}, not a number", where(), key, v.repr()));
}

// Returns a reference into the config, not a copy, so the result must not outlive the record's
// data.
const std::string& KerasLayerRecord::get_text(const std::string& key) const {
    const Value& v = get(key);
    if (!v.is_string()) throw InvalidModelError(fmt::format("{}: '{}' is {}, not a text", where(), key, v.repr()));
    return v.as_string();
}

// A lone integer is read as a list of one, so 2 and [2] give the same result. Callers that need
// one value per dimension must repeat it themselves. An empty list is valid and gives an empty
// vector.
std::vector<std::int64_t> KerasLayerRecord::get_ints(const std::string& key) const {
    const Value& v = get(key);
    std::vector<std::int64_t> out;
    if (v.is_int()) return {v.as_int()};
    if (v.is_list()) {
        for (const Value& e : v.as_list()) {
            // Stopping at the first entry that is not an integer leaves out shorter than the list,
            // and the size comparison below turns that into the error: [1, None] stops with 1 of
            // 2.
            if (!e.is_int()) break;
            out.push_back(e.as_int());
        }
        if (out.size() == v.as_list().size()) return out;
    }
    throw InvalidModelError(fmt::format("{}: '{}' is {}, not a list of integers", where(), key, v.repr()));
}

// Gives the arrays in the order of the record. A missing weights entry counts as zero arrays,
// which is an error only if at_least is above zero. Arrays beyond at_least are returned too, so a
// caller can look for an optional bias by the size.
std::vector<NdArrayPtr> KerasLayerRecord::weights(std::size_t at_least) const {
    std::vector<NdArrayPtr> out;
    const ValueMap& m = raw_.as_map();
    if (m.contains("weights") && m.at("weights").is_list())
        for (const Value& w : m.at("weights").as_list()) {
            if (!w.is_array()) throw InvalidModelError(fmt::format("{}: a weight is not an array", where()));
            out.push_back(w.as_array());
        }
    if (out.size() < at_least)
        throw InvalidModelError(fmt::format("{}: {} weight arrays, {} expected", where(), out.size(), at_least));
    return out;
}

// True means that the layer keeps a steps axis and that its first input has five axes. False means
// only that the flag is not set: the shape is not looked at then, so a layer without a known input
// shape still passes.
bool keras_require_steps_of_planes(const KerasLayerRecord& layer) {
    if (layer.get_or(keras_keeps_steps_key, Value(false)) != Value(true)) return false;
    const std::size_t rank = layer.input_shape(0).size();
    if (rank != 5)
        throw NotImplementedError(fmt::format("{} in a TimeDistributed: an input of {} axes (only (batch, steps, rows, "
                                              "cols, channels) is taken)",
                                              layer.where(), rank));
    return true;
}

// Gives a shape only if every dimension is an integer. An unknown dimension such as None makes the
// whole shape unknown and throws, since dropping it would shift the axes: [None, 28, 28] would
// otherwise read as [28, 28]. An empty shape is refused as well.
std::vector<std::int64_t> KerasLayerRecord::input_shape(std::size_t i) const {
    const ValueMap& m = raw_.as_map();
    if (m.contains("input_shapes") && m.at("input_shapes").is_list() && m.at("input_shapes").as_list().size() > i) {
        const Value& s = m.at("input_shapes").as_list()[i];
        std::vector<std::int64_t> out;
        if (s.is_list())
            for (const Value& d : s.as_list())
                if (d.is_int()) out.push_back(d.as_int());
        if (s.is_list() && out.size() == s.as_list().size() && !out.empty()) return out;
    }
    throw InvalidModelError(fmt::format("{}: the shape of input {} is not known", where(), i));
}

// The record's own activation entry wins over the one in the config. An entry that is not a string
// is passed over, so the result can be empty even though the config has an activation key.
std::optional<std::string> KerasLayerRecord::activation() const {
    const ValueMap& m = raw_.as_map();
    if (m.contains("activation") && m.at("activation").is_string()) return m.at("activation").as_string();
    if (has("activation") && config_->at("activation").is_string()) return config_->at("activation").as_string();
    return std::nullopt;
}

// Takes one value per spatial dimension, or a single value for all of them, and keys the values by
// axis name.
Value conv_list_to_axis_map(const Value& attr_list, std::size_t filter_dims) {
    if (!attr_list.is_list())
        throw AssertionError(fmt::format("Unexpected attribute type \"{}\" instead of list or tuple.",
                                         Value::kind_name(attr_list.kind())));
    ValueList values = attr_list.as_list();
    // With two filter dimensions [2] becomes [2, 2] and then H = 2, W = 2. With one filter
    // dimension the list already has the right length.
    if (values.size() == 1 && filter_dims != 1) values = ValueList(filter_dims, values.front());
    if (values.size() != filter_dims)
        throw AssertionError(fmt::format(
            "Attribute should have lenght in (1, len(filter_size))-> attr: {} filter_size: {}", attr_list.repr(),
            filter_dims));
    // H first, then W, as the convolutions read dilations; further dimensions after them.
    const ShapeMap axes{AIShapeMap::H, AIShapeMap::W, AIShapeMap::D, AIShapeMap::E};
    ValueMap out;
    // The second bound stops at the four named axes, so values past the fourth are not written.
    for (std::size_t i = 0; i < values.size() && i < axes.size(); ++i)
        out.insert_or_assign(axis_value(axes[i]).as_string(), values[i]);
    return Value(std::move(out));
}

std::vector<AILayerDescription> import_keras_nl_layer(const KerasLayerRecord& layer, bool /*channel_last*/,
                                                      const std::optional<std::string>& act) {
    std::string name;
    // A name passed by the caller takes precedence over the layer's own activation. The parameters
    // further down are still read from the layer's config in both cases.
    if (act) {
        name = *act;
    } else {
        const auto a = layer.activation();
        if (!a) throw InvalidModelError(fmt::format("{}: no activation is named", layer.where()));
        name = *a;
    }
    // Keras 3 writes swish as "silu", and hard swish as "hard_silu".
    if (name == "silu") name = "swish";
    if (name == "hard_silu") name = "hard_swish";
    static const std::set<std::string> kOwnNames = {
        "abs",  "acos",  "acosh", "asin", "asinh", "atan",  "atanh", "ceil", "cos",  "cosh",  "erf",  "exp",   "floor",
        "log",  "neg",   "not",   "round", "rsqrt", "sign", "sin",   "square", "sqrt", "swish", "tan", "tanh", "mish",
        "log_softmax"};
    auto a = std::make_shared<ValueMap>();
    // The shared map is asked first, so a name found there is written in its mapped form. The
    // names in kOwnNames go through unchanged.
    if (shape_utils::NL_MAP.contains(name)) {
        a->insert_or_assign("nonlinearity", Value(shape_utils::NL_MAP.get(name)));
    } else if (kOwnNames.contains(name)) {
        a->insert_or_assign("nonlinearity", Value(name));
    } else if (name == "clip") {
        a->insert_or_assign("nonlinearity", Value("clip"));
        // Both bounds are required: get throws if the config lacks either one.
        a->insert_or_assign("min", layer.get("clip_value_min"));
        a->insert_or_assign("max", layer.get("clip_value_max"));
    } else if (name == "lambda") {
        throw NotImplementedError("Lambda functions as activations are not supported; use Keras advanced activations instead.");
    } else {
        throw NotImplementedError(fmt::format("Nonlinearity '{}' not supported", name));
    }
    // These branches test the Keras name, not the mapped one, because names that may map to the
    // same nonlinearity still need different parameters.
    if (name == "relu") {
        if (layer.has("alpha")) a->insert_or_assign("alpha", Value(layer.get_double("alpha")));
        // The order matters: where a config holds both spellings, the later assignment wins, so
        // negative_slope overrides alpha and theta overrides threshold.
        if (layer.has("negative_slope")) a->insert_or_assign("alpha", Value(layer.get_double("negative_slope")));
        if (layer.has("threshold")) a->insert_or_assign("threshold", Value(layer.get_double("threshold")));
        if (layer.has("theta")) a->insert_or_assign("threshold", Value(layer.get_double("theta")));
        // A max_value of None means no upper limit. The attribute is then left out, as get_double
        // would throw on None.
        if (layer.has("max_value") && !layer.get("max_value").is_none())
            a->insert_or_assign("max_value", Value(layer.get_double("max_value")));
    } else if (name == "relu6") {
        a->insert_or_assign("max_value", Value(6.0));
    } else if (name == "relu_n1_to_1") {
        // A clip needs its bounds: the name states them.
        a->insert_or_assign("min", Value(-1.0));
        a->insert_or_assign("max", Value(1.0));
    } else if (name == "relu_0_to_1") {
        a->insert_or_assign("max_value", Value(1.0));
    } else if (name == "selu") {
        a->insert_or_assign("alpha", Value(1.6732632423543772));
        a->insert_or_assign("scale", Value(1.0507009873554805));
    } else if (name == "elu") {
        if (layer.has("alpha")) a->insert_or_assign("alpha", Value(layer.get_double("alpha")));
        // An ELU is a SELU of scale 1, whatever default the kernels hold.
        a->insert_or_assign("scale", Value(1.0));
    } else if (name == "leaky_relu") {
        // The activation function's own slope; a layer that states one keeps it.
        double alpha = 0.2;
        if (layer.has("alpha")) alpha = layer.get_double("alpha");
        if (layer.has("negative_slope")) alpha = layer.get_double("negative_slope");
        a->insert_or_assign("alpha", Value(alpha));
    } else if (name == "softmax" || name == "log_softmax") {
        // Without an axis in the config the last one is used. The value is the Keras axis as
        // given, negative numbers included.
        a->insert_or_assign("orig_axis", layer.has("axis") ? layer.get("axis") : Value(-1));
    } else if (name == "hard_sigmoid") {
        // Keras 2: clip(0.2 x + 0.5, 0, 1); Keras 3: relu6(x + 3) / 6, a slope of 1/6.
        a->insert_or_assign("alpha", Value(layer.is_keras_3() ? 1.0 / 6.0 : 0.2));
        a->insert_or_assign("beta", Value(0.5));
    } else if (name == "gelu") {
        // Without the key no attribute is written, so the choice between the exact and the
        // approximate form is left to the reader of the description.
        if (layer.has("approximate")) a->insert_or_assign("approximate", layer.get("approximate"));
    }
    AILayerDescription d;
    d.layer_type = AILayerType::NON_LINEARITY;
    d.attributes = std::move(a);
    d.name = layer.name();
    return {std::move(d)};
}

}  // namespace corvane

namespace corvane {

bool keras_hook_imports(const std::string& class_name) {
    // The one custom kind without a kernel is routed to its class but not imported.
    return class_name != "CustomReciprocal";
}

}  // namespace corvane
