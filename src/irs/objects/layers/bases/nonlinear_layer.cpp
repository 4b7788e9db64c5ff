/*
 * Turns an activation name and the layer's tensor formats into the C call that the generated model
 * makes for it. Name tables map each activation to its C functions, and the lite path fills the
 * matching name template and appends the arguments that activation needs, taken from shapes,
 * quantisation scales or converted attributes. Integer softmax ties two methods together: the lite
 * call passes a scratch pointer, and scratch_buffers() sizes that table from the same "params"
 * attribute. Formats of tensors that vanished in merges are recovered from the merged layers. The
 * class record at the end registers the non-linearity conversion as a rewrite of this layer.
 */
#include "irs/objects/layers/bases/nonlinear_layer.hpp"

#include <algorithm>
#include <functional>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "formats/tflite/softmax_params.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

// True only for a hardmax with an explicit "axis" whose first input has size 1 along it. Each
// element is then the maximum of its own slice, so the lite call has to describe the tensor
// differently to the kernel. The empty default name lets this be asked of layers that carry no
// "nonlinearity". A missing input shape or an axis absent from the shape gives false.
bool hardmax_on_axis_of_one(const AILayer& layer) {
    if (layer.get_attribute("nonlinearity", Value("")).as_string() != "hardmax" || !layer.is_attribute("axis")) return false;
    const ShapeList& ins = layer.get_shapes(Direction::INPUT);
    if (ins.empty() || !ins[0]) return false;
    const AIShapeMap axis = value_axis(layer.get_attribute("axis"));
    return ins[0]->has_axis(axis) && ins[0]->get_value(axis) == 1;
}

// ---------------------------------------------------------------- tables

const CConf NonLinearLayer::kCLiteApis = CConf::parse(R"json({
  "_if32of32": {"apis": [{"name": "forward_lite_nl_{}_if32of32",
                          "args": ["t.out[0].ptr.type(handle)", "t.in[0].ptr.type(const handle)",
                                   "t.in[0].shape.prod.type(const s32)"],
                          "ret": []}]},
  "_is8os8": {"apis": [{"name": "forward_lite_nl_{}_is8os8",
                        "args": ["t.out[0].ptr.type(s8)", "t.in[0].ptr.type(const s8)",
                                 "t.in[0].shape.prod.type(const u32)"],
                        "ret": []}]}
})json");

// Rows are ordered pairs searched from the top by find(), so a repeated key would hide behind its
// first row. A name without a row yields a null pointer from find(), which differs from "NULL",
// the text of a null function pointer for identity.
const NonLinearLayer::NameTable NonLinearLayer::kNlArrayMap = {
    {"abs", "nl_func_abs_array_f32"},
    {"acos", "nl_func_acos_array_f32"},
    {"acosh", "nl_func_acosh_array_f32"},
    {"asin", "nl_func_asin_array_f32"},
    {"asinh", "nl_func_asinh_array_f32"},
    {"atan", "nl_func_atan_array_f32"},
    {"atanh", "nl_func_atanh_array_f32"},
    {"ceil", "nl_func_ceil_array_f32"},
    {"clip", "nl_func_clip_array_f32"},
    {"cos", "nl_func_cos_array_f32"},
    {"cosh", "nl_func_cosh_array_f32"},
    {"elu", "nl_func_elu_array_f32"},
    {"erf", "nl_func_erf_array_f32"},
    {"flexerf", "nl_func_erf_array_f32"},
    {"exp", "nl_func_exp_array_f32"},
    {"floor", "nl_func_floor_array_f32"},
    {"gelu", "nl_func_gelu_array_f32"},
    {"hard_sigmoid", "nl_func_hard_sigmoid_array_f32"},
    {"hard_swish", "nl_func_hard_swish_array_f32"},
    // A fused identity is a null function pointer.
    {"identity", "NULL"},
    {"log", "nl_func_log_array_f32"},
    {"logistic", "nl_func_logistic_array_f32"},
    {"neg", "nl_func_neg_array_f32"},
    {"logical_not", "nl_func_not_array_bool"},
    {"prelu", "nl_func_prelu_array_f32"},
    {"probit", "nl_func_probit_f32"},
    {"reciprocal", "nl_func_reciprocal_array_f32"},
    {"relu", "nl_func_relu_array_f32"},
    {"relu_generic", "nl_func_relu_generic_array_f32"},
    {"relu_thresholded", "nl_func_relu_thresholded_array_f32"},
    {"round", "nl_func_round_array_f32"},
    {"rsqrt", "nl_func_rsqrt_array_f32"},
    {"selu", "nl_func_selu_array_f32"},
    {"sigmoid", "nl_func_sigmoid_array_f32"},
    {"sign", "nl_func_sign_array_f32"},
    {"sin", "nl_func_sin_array_f32"},
    {"sinh", "nl_func_sinh_array_f32"},
    {"softmax", "nl_func_sm_channel_f32"},
    {"softmax_zero", "nl_func_sm_zero_channel_f32"},
    {"softplus", "nl_func_soft_plus_array_f32"},
    {"softsign", "nl_func_soft_sign_array_f32"},
    {"sqrt", "nl_func_sqrt_array_f32"},
    {"swish", "nl_func_swish_array_f32"},
    {"tan", "nl_func_tan_array_f32"},
    {"tanh", "nl_func_tanh_array_f32"},
};

// Far fewer names than the float table: "lut" and "swish" share one function, and a name missing
// here has no integer array function of its own.
const NonLinearLayer::NameTable NonLinearLayer::kNlArrayMapInteger = {
    {"prelu", "nl_func_prelu_array_integer"}, {"relu", "nl_func_relu_array_integer"},
    {"clip", "nl_func_clip_array_integer"},   {"lut", "nl_func_array_integer"},
    {"swish", "nl_func_array_integer"},       {"identity", "NULL"},
};

// The keys also feed nl_func_lite(), which makes one lite name per row, so adding or renaming a
// row here changes that table too. Several keys may share a function, as "not" and "logical_not"
// do.
const NonLinearLayer::NameTable NonLinearLayer::kNlForwardMap = {
    {"abs", "forward_abs"},
    {"acos", "forward_acos"},
    {"acosh", "forward_acosh"},
    {"asin", "forward_asin"},
    {"asinh", "forward_asinh"},
    {"atan", "forward_atan"},
    {"atanh", "forward_atanh"},
    {"clip", "forward_clip"},
    {"ceil", "forward_ceil"},
    {"cos", "forward_cos"},
    {"cosh", "forward_cosh"},
    {"elu", "forward_elu"},
    {"erf", "forward_erf"},
    {"flexerf", "forward_erf"},
    {"exp", "forward_exp"},
    {"floor", "forward_floor"},
    {"gelu", "forward_gelu"},
    {"hard_sigmoid", "forward_hard_sigmoid"},
    {"hardmax", "forward_hardmax"},
    {"hard_swish", "forward_hard_swish"},
    {"log", "forward_log"},
    {"log_softmax", "forward_log_sm"},
    {"neg", "forward_neg"},
    {"not", "forward_not"},
    {"logical_not", "forward_not"},
    {"prelu", "forward_prelu"},
    {"reciprocal", "forward_reciprocal"},
    {"relu", "forward_relu"},
    {"relu_generic", "forward_relu"},
    {"relu_thresholded", "forward_relu_thresholded"},
    {"round", "forward_round"},
    {"rsqrt", "forward_rsqrt"},
    {"selu", "forward_selu"},
    {"sigmoid", "forward_sigmoid"},
    {"sign", "forward_sign"},
    {"sin", "forward_sin"},
    {"sinh", "forward_sinh"},
    {"softmax", "forward_sm"},
    {"softplus", "forward_soft_plus"},
    {"softsign", "forward_soft_sign"},
    {"sqrt", "forward_sqrt"},
    {"square", "forward_square"},
    {"swish", "forward_swish"},
    {"mish", "forward_mish"},
    {"tan", "forward_tan"},
    {"tanh", "forward_tanh"},
};

const NonLinearLayer::NameTable NonLinearLayer::kNlForwardMapInteger = {
    {"prelu", "forward_prelu_integer"}, {"relu", "forward_relu_integer"}, {"clip", "forward_clip_integer"},
    {"softmax", "forward_sm_integer"},  {"lut", "forward_nl_integer"},
    {"log_softmax", "forward_log_sm_integer"},
};

const NonLinearLayer::QuantizationTable NonLinearLayer::kNlForwardMapQuantization = {
    {{"sign", 1}, "forward_sign_if32o1"},
};

const std::vector<std::string> NonLinearLayer::kNlWholeAxis = {"softmax", "hardmax"};

// Each row holds the text put into the "{}" of the API name and a kind that selects the extra
// arguments. Kind 1 passes NULL, kinds 2 and 3 both pass the "params" attribute as a float array,
// and an empty kind means the arguments are chosen by name in _c_functions_lite_apis_update(). For
// example "flexerf" carries the fragment "erf", so the float template becomes
// forward_lite_nl_erf_if32of32.
const NonLinearLayer::LiteTable NonLinearLayer::kNlLiteMap = {
    {"abs", {"abs", 1}},
    {"acos", {"acos", 1}},
    {"acosh", {"acosh", 1}},
    {"asin", {"asin", 1}},
    {"asinh", {"asinh", 1}},
    {"atan", {"atan", 1}},
    {"atanh", {"atanh", 1}},
    {"ceil", {"ceil", 1}},
    {"clip", {"clip", 3}},
    {"cos", {"cos", 1}},
    {"cosh", {"cosh", 1}},
    {"elu", {"elu", 2}},
    {"erf", {"erf", 1}},
    {"flexerf", {"erf", 1}},
    {"exp", {"exp", 1}},
    {"floor", {"floor", 1}},
    {"gelu", {"gelu", 2}},
    {"hardmax", {"hardmax", std::nullopt}},
    {"hard_sigmoid", {"hard_sigmoid", 3}},
    {"hard_swish", {"hard_swish", 1}},
    {"log", {"log", 1}},
    {"log_softmax", {"log_softmax", std::nullopt}},
    {"logistic", {"logistic", 1}},
    {"neg", {"neg", 1}},
    {"prelu", {"prelu", std::nullopt}},
    {"reciprocal", {"reciprocal", 1}},
    {"relu", {"relu", 1}},
    {"relu_generic", {"relu_generic", 3}},
    {"relu_thresholded", {"relu_thresholded", 2}},
    {"round", {"round", 1}},
    {"rsqrt", {"rsqrt", 1}},
    {"selu", {"selu", 3}},
    {"sigmoid", {"sigmoid", 1}},
    {"sign", {"sign", 1}},
    {"sin", {"sin", 1}},
    {"sinh", {"sinh", 1}},
    {"softmax", {"softmax", std::nullopt}},
    {"softmax_zero_channel", {"softmax_zero_channel", std::nullopt}},
    {"soft_plus", {"soft_plus", 1}},
    {"soft_sign", {"soft_sign", 1}},
    {"sqrt", {"sqrt", 1}},
    {"square", {"square", 1}},
    {"swish", {"swish", 1}},
    {"mish", {"mish", 1}},
    {"tan", {"tan", 1}},
    {"tanh", {"tanh", 1}},
};

// Linear search that returns a pointer into the table itself, valid as long as the table lives, or
// null when the name has no row. Callers must test for null.
const std::string* NonLinearLayer::find(const NameTable& table, const std::string& name) {
    for (const auto& [key, value] : table)
        if (key == name) return &value;
    return nullptr;
}

const NonLinearLayer::LiteEntry* NonLinearLayer::find(const LiteTable& table, const std::string& name) {
    for (const auto& [key, value] : table)
        if (key == name) return &value;
    return nullptr;
}

const NonLinearLayer::NameTable& NonLinearLayer::nl_func_lite() const {
    // Built once, on the first call, and shared by every layer afterwards. The key itself fills
    // the template, so "abs" becomes forward_lite_nl_abs_if32of32.
    static const NameTable table = [] {
        // The template comes from parsed JSON at run time, which is why the format call below
        // needs fmt::runtime instead of a checked literal.
        const std::string templ = kCLiteApis.at("_if32of32").at("apis").at(0).at("name").get<std::string>();
        NameTable out;
        for (const auto& [key, _] : kNlForwardMap) out.emplace_back(key, fmt::format(fmt::runtime(templ), key));
        return out;
    }();
    return table;
}

// ---------------------------------------------------------------- lite call

namespace {

std::string eval_int(std::int64_t n) { return fmt::format("v.eval({})", n); }

// An array as a plain (nested) list of numbers.
Value array_to_list(const NdArray& a) {
    const std::vector<double> flat = a.to_doubles();
    // Integers and booleans stay integers in the list, so a 1 is not turned into 1.0; other types
    // are emitted as floating point.
    const bool integral = dtype_is_integer(a.dtype()) || a.dtype() == DType::Bool;
    auto number = [&](std::size_t i) { return integral ? Value(static_cast<std::int64_t>(flat[i])) : Value(flat[i]); };
    // An array without dimensions becomes a bare number, not a list of one; the recursion below
    // needs at least one dimension.
    if (a.ndim() == 0) return number(0);
    // One position counter is shared by all levels of the recursion, so the flat values are
    // consumed in order with the last dimension running fastest. Shape (2, 3) gives [[v0, v1, v2],
    // [v3, v4, v5]].
    std::size_t pos = 0;
    std::function<Value(int)> build = [&](int dim) -> Value {
        ValueList out;
        for (std::int64_t i = 0; i < a.shape()[dim]; ++i)
            out.push_back(dim + 1 == a.ndim() ? number(pos++) : build(dim + 1));
        return Value(std::move(out));
    };
    return build(0);
}

}  // namespace

// Rewrites the first API entry in place: its name still holds a "{}" on entry and is filled on
// return, and the extra arguments go after those of the template. The order in which they are
// pushed is the parameter order of the C function, so it must not be changed on one side alone. It
// may also write attributes on the layer, which the argument strings then refer to.
std::vector<CConf>& NonLinearLayer::_c_functions_lite_apis_update(std::vector<CConf>& apis) {
    const std::string name = get_attribute("nonlinearity").as_string();
    const LiteEntry* entry = find(nl_lite_map(), name);

    // For softmax and log_softmax, axis_elem is the length of the normalised axis and inner_loop
    // the number of elements between two neighbours along it. With a C layout of batch, H=4, W=5,
    // CH=10, axis CH gives 10 and 1, while axis H gives 4 and 5 * 10 = 50.
    std::int64_t axis_elem = 0, inner_loop = 1;
    if (name == "softmax" || name == "log_softmax") {
        const AIShapeMap axis = value_axis(get_attribute("axis"));
        const AILayer& self = *this;
        axis_elem = self.get_shapes(Direction::INPUT).at(0)->get_value(axis);
        const AIShape& c_shape = *self.get_shapes(Direction::INPUT, Implementation::C).at(0);
        const ShapeMap& axes = c_shape.get_shape_map();
        // Walks the C layout from the innermost axis outwards and stops at the softmax axis, so
        // only axes stored inside it are multiplied in. The batch and axes without a size, read as
        // -1, are left out of the product.
        for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
            if (*it == axis) break;
            if (*it == AIShapeMap::BATCH) continue;
            const std::int64_t size = c_shape.get_value(*it, -1);
            if (size < 0) continue;
            inner_loop *= size;
        }
    }
    // A name without a row stops here, before the entry is dereferenced.
    if (!entry) throw AssertionError(fmt::format("{}: NL Lite API not supported yet.", name));
    if (apis.empty()) throw IndexError("list index out of range");

    // The suffix of this name, such as _is8os8, also tells the branches below which data types the
    // call is for, so it is kept unfilled until the end.
    const std::string api_name = apis.front().at("name").get<std::string>();
    std::string fragment = entry->fragment;
    std::vector<std::string> extra;
    if (!entry->kind) {
        if (name == "softmax_zero_channel") {
            extra.push_back("t.in[0].shape[ch].type(const u32)");
            extra.push_back("t.in[0].shape[ch].type(const u32)");
            extra.push_back("t.out[0].shape[ch].type(const u32)");
        }
        // These two come first for both activations; the integer parameters pushed later follow
        // them.
        if (name == "softmax" || name == "log_softmax") {
            extra.push_back(eval_int(inner_loop));
            extra.push_back(eval_int(axis_elem));
        }
        if (name == "log_softmax" && api_name.find("_is8os8") != std::string::npos) {
            const LogSoftmaxParams p = log_softmax_integer_params();
            for (const std::int64_t v : {std::int64_t(p.input_multiplier), std::int64_t(p.input_left_shift),
                                         std::int64_t(p.reverse_multiplier), std::int64_t(p.reverse_shift),
                                         p.diff_min})
                extra.push_back(eval_int(v));
        }
        if (name == "softmax" || name == "softmax_zero_channel") {
            if (api_name.find("_is8os8") != std::string::npos) {
                const double beta = get_attribute("beta", Value(1.0)).as_double();
                const auto& scale = get_format("c_in_0")->get_scale();
                if (!scale || scale->empty())
                    throw TypeError(fmt::format("{}: input format has no scale", get_name()));
                // Computed from beta and the input scale first, then replaced if the layer already
                // carries converted parameters.
                SoftmaxParams p = get_layer_softmax_params(get_name(), beta, scale->front(), get_logger());
                // The conversion of the activation took beta into its integer parameters and
                // dropped the attribute: those parameters are the model's.
                const Value converted = get_attribute("params", Value());
                // Only a list of exactly three integers, in the order multiplier, left shift,
                // diff_min, overrides the computed values; anything else leaves them in force.
                if (converted.is_list() && converted.as_list().size() == 3) {
                    const ValueList& v = converted.as_list();
                    if (v[0].is_int() && v[1].is_int() && v[2].is_int())
                        p = SoftmaxParams{v[0].as_int(), static_cast<int>(v[1].as_int()), v[2].as_int()};
                }
                extra.push_back(eval_int(p.quantized_multiplier));
                extra.push_back(eval_int(p.left_shift));
                extra.push_back(eval_int(p.diff_min));
                extra.push_back("t.scratch[0].ptr.type(s32)");
            } else if (name == "softmax" && api_name.find("_if32of32") != std::string::npos) {
                // A beta other than 1 has its own entry, which takes it: beta 1 keeps the plain call.
                const Value beta = get_attribute("beta", Value(1.0));
                // Beta may be stored as an array or as a plain number. With beta 2.0 the call
                // becomes forward_lite_nl_softmax_beta_if32of32 and takes one more float argument;
                // with exactly 1.0 neither the name nor the arguments change.
                if ((beta.is_array() ? beta.as_array()->item() : beta.as_double()) != 1.0) {
                    fragment = "softmax_beta";
                    extra.push_back("l.attr[beta].type(const f32)");
                }
            }
        } else if (name == "prelu") {
            extra.push_back("t.weight[0].ptr.type(const handle)");
        } else if (name == "hardmax") {
            const AILayer& self = *this;
            const AIShape& c_shape = *self.get_shapes(Direction::INPUT, Implementation::C).at(0);
            // H and W count as 1 when the shape lacks them, whereas CH is read without a default.
            const std::int64_t h = c_shape.get_value(AIShapeMap::H, 1);
            const std::int64_t w = c_shape.get_value(AIShapeMap::W, 1);
            const std::int64_t ch = c_shape.get_value(AIShapeMap::CH);
            // For H=2, W=3, CH=4 the usual pair is 6 and 4. If the hardmax axis has size 1 the
            // pair is 24 and 1, so that every element forms a group of its own instead of
            // competing across the channels.
            if (hardmax_on_axis_of_one(self))
                set_attribute("kernel_params", Value(ValueList{Value(h * w * ch), Value(std::int64_t{1})}));
            else
                set_attribute("kernel_params", Value(ValueList{Value(h * w), Value(ch)}));
            // Refers to the attribute written just above, so the attribute must be set whenever
            // this argument is pushed.
            extra.push_back("l.attr[kernel_params].type(const size[]).cast(handle)");
        }
    } else if (*entry->kind == 1) {
        // Activations without parameters still fill the parameter slot of the call, with a null
        // pointer.
        extra.push_back("v.eval(NULL)");
    } else if (*entry->kind <= 3) {
        const Value& params = get_attribute("params");
        const ValueList& items = params.as_list();
        if (items.empty()) throw IndexError("list index out of range");
        extra.push_back("l.attr[params].type(const f32[]).cast(handle)");
        // Parameters held as arrays are turned into plain nested lists, and items that are already
        // plain are kept. The new list is complete before set_attribute replaces the one being
        // read.
        if (items.front().is_array()) {
            ValueList plain;
            for (const Value& item : items) plain.push_back(item.is_array() ? array_to_list(*item.as_array()) : item);
            set_attribute("params", Value(std::move(plain)));
        }
    }

    CConf& first = apis.front();
    // The fragment is inserted only now because the softmax branch may have switched it to
    // "softmax_beta".
    first["name"] = fmt::format(fmt::runtime(api_name), fragment);
    for (const std::string& arg : extra) first["args"].push_back(arg);
    return apis;
}

// Returns the attribute's values when it holds exactly five integers, in the field order of
// LogSoftmaxParams; otherwise derives them from the first input scale. An input format without a
// scale is an error only in the second case.
LogSoftmaxParams NonLinearLayer::log_softmax_integer_params() const {
    const Value given = get_attribute("params", Value());
    if (given.is_list() && given.as_list().size() == 5) {
        const ValueList& v = given.as_list();
        if (std::all_of(v.begin(), v.end(), [](const Value& x) { return x.is_int(); }))
            return {static_cast<std::int32_t>(v[0].as_int()), static_cast<int>(v[1].as_int()),
                    static_cast<std::int32_t>(v[2].as_int()), static_cast<int>(v[3].as_int()), v[4].as_int()};
    }
    const auto& scale = get_format("c_in_0")->get_scale();
    if (!scale || scale->empty()) throw TypeError(fmt::format("{}: input format has no scale", get_name()));
    return get_log_softmax_params(scale->front());
}

// ---------------------------------------------------------------- signature, formats, APIs

std::string NonLinearLayer::_get_c_func_signature() const {
    const AIFormat& in = *get_format("c_in_0");
    const AIFormat& out = *get_format("c_out_0");
    // The order of the checks is a priority: a format that passes several is named by the first
    // one that holds.
    auto checks = [](const AIFormat& f) {
        return std::vector<std::pair<const char*, bool>>{
            {"s1", f.is_minus_plus_one()},
            {"s8", f.is_quantized_integer(8)},
            {"s16", f.is_quantized_integer(16)},
            {"f32", f.is_float()},
        };
    };
    const auto in_checks = checks(in);
    const auto out_checks = checks(out);
    // Combines the first matching input key with the first matching output key, so a quantised
    // 8-bit input with a float output gives "_is8of32". If either side matches no check the result
    // is the empty string.
    for (const auto& [in_key, in_ok] : in_checks) {
        if (!in_ok) continue;
        for (const auto& [out_key, out_ok] : out_checks)
            if (out_ok) return fmt::format("_i{}o{}", in_key, out_key);
    }
    return "";
}

// Returns the formats just before and just after the activation itself, in that order. These
// differ from the layer's own input and output once other layers have been merged into it.
std::pair<AIFormatPtr, AIFormatPtr> NonLinearLayer::_get_nl_formats(const AIGraph& network) const {
    // The two accessors are called through a non-const pointer; the lists are only read here.
    auto* self = const_cast<NonLinearLayer*>(this);
    const std::vector<AIFormatPtr>& fmts = self->get_opt_formats();
    const std::vector<AILayerPtr>& layers = self->get_merged_layers();
    // The format of the tensor that vanished when a layer of `type` was merged behind this one:
    // its input. The opt formats pair up with the merged layers only where every merge recorded
    // one; a merged pad records its own, a merged activation or pool none, so theirs is read
    // from the merged layer itself.
    auto merged = [&](const char* type) -> std::optional<AIFormatPtr> {
        // The first merged layer of the requested type decides. With a pad and an activation
        // merged but only one recorded format, the sizes differ, so the activation's own c_in_0 is
        // used, or in_0 if it has no C format.
        for (std::size_t pos = 0; pos < layers.size(); ++pos) {
            const AILayer& m = *layers[pos];
            if (m.get_type() != type) continue;
            if (fmts.size() == layers.size()) return fmts[pos];
            for (const char* name : {"c_in_0", "in_0"})
                if (m.has_format(name)) return m.get_format(name);
            throw AssertionError(fmt::format("{}: the merged {} has no input format", get_name(), m.get_name()));
        }
        // An empty optional means that no such layer was merged, which sends the caller to its
        // fallback.
        return std::nullopt;
    };
    // With a pool merged behind the activation, the activation's output is the pool's input, not
    // the output of the whole layer.
    AIFormatPtr next_fmt;
    if (auto f = merged("Pool")) next_fmt = *f;
    else next_fmt = get_format("c_out_0");
    // With a merged activation, its input is the tensor wanted here; otherwise the output format
    // of the first predecessor is taken.
    AIFormatPtr prev_fmt;
    if (auto f = merged("Nonlinearity")) {
        prev_fmt = *f;
    } else {
        const auto preds = network.get_predecessor_layers(this);
        // A layer fed by nothing in the graph reads its own input format.
        prev_fmt = preds.empty() ? get_format("c_in_0") : preds.front()->get_format("c_out_0");
    }
    return {prev_fmt, next_fmt};
}

// The legacy API is offered in every case, and the lite one is added only when the layer's C
// implementation is LITE.
std::vector<ApiType> NonLinearLayer::get_internal_apis() const {
    std::vector<ApiType> out{ApiType::LEGACY};
    if (_c_implementation() == AILayerLite::CImplementations::LITE) out.push_back(ApiType::LITE);
    return out;
}

// ---------------------------------------------------------------- scratch, weights

std::vector<std::pair<AIShapePtr, AIFormatPtr>> NonLinearLayer::scratch_buffers() const {
    const AIFormat& in = *get_format("c_in_0");
    const AIFormat& out = *get_format("c_out_0");
    const Value nl = get_attribute("nonlinearity", Value(""));
    const bool io_type_match = in.get_c_type_desc() == out.get_c_type_desc();
    // The int8 kernel written to 16 bits keeps the same table of exponentials.
    const bool to_int16 = in.is_quantized_integer(8) && in.is_signed() && out.is_quantized_integer(16) && out.is_signed();
    std::vector<std::pair<AIShapePtr, AIFormatPtr>> buffers;
    // Only softmax on 8-bit input needs scratch memory, and only if the output has the same 8-bit
    // C type or if both are signed and the output has 16 bits. Every other case returns an empty
    // list.
    if (!(in.is_quantized_integer(8) && (to_int16 || (out.is_quantized_integer(8) && io_type_match)) && nl.is_string() &&
          nl.as_string() == "softmax"))
        return buffers;
    // Without converted parameters this default leads to the full table of 256 entries.
    std::int64_t diff_min = -256;
    const Value params = get_attribute("params", Value(""));
    if (params.is_list() && params.as_list().size() == 3) diff_min = params.as_list()[2].as_int();
    // The table needs one 32-bit entry per input difference down to diff_min, and never more than
    // 256. A diff_min of -124 gives 124 entries, while -300 is capped at 256.
    const std::int64_t n = -diff_min < 256 ? -diff_min : 256;
    auto shape = std::make_shared<AIShape>(ShapeValues{n}, ShapeMap{AIShapeMap::CH});
    auto format = std::make_shared<const AIFormat>(AIFormatType::SIGNED, 32);
    if (Logger* log = get_logger())
        log->debug(fmt::format("---Added scratch buffer for nl {}: shape({}) fmt({})", nl.as_string(), shape->str(),
                               format->str()));
    buffers.emplace_back(std::move(shape), std::move(format));
    return buffers;
}

std::vector<ScratchEntry> NonLinearLayer::render_scratch(AIGraph*, Context*, AILayer*) {
    std::vector<ScratchEntry> out;
    for (const auto& [shape, format] : scratch_buffers()) out.push_back({shape, format});
    return out;
}

// Brings parameter arrays of one to four dimensions to four, with a trailing 1 for the shorter
// ones: 16 values become (1, 1, 16, 1), and (8, 16) becomes (1, 8, 16, 1). The element count never
// changes.
NdArrayPtr NonLinearLayer::resize_nl_weights(const NdArrayPtr& alpha) {
    const NdShape& s = alpha->shape();
    switch (s.size()) {
    case 1:
        return std::make_shared<NdArray>(alpha->reshape({1, 1, alpha->size(), 1}));
    case 2:
        return std::make_shared<NdArray>(alpha->reshape({1, s[0], s[1], 1}));
    case 3:
        return std::make_shared<NdArray>(alpha->reshape({s[0], s[1], s[2], 1}));
    case 4:
        // Already in the final form: the caller gets the same shared array back, not a copy, so a
        // change made through one pointer shows through the other.
        return alpha;
    // Reached by arrays without dimensions and by those with more than four; the shape is spelled
    // out as a tuple for the message.
    default: {
        std::vector<std::string> parts;
        for (auto d : s) parts.push_back(std::to_string(d));
        const std::string text = s.size() == 1 ? "(" + parts[0] + ",)" : "(" + fmt::format("{}", fmt::join(parts, ", ")) + ")";
        throw AssertionError("Unexpected shape in non linearity parameter " + text);
    }
    }
}

// Adds a "pre_pad" entry to the named parameter: an array with as many dimensions as its values,
// each of size 1, holding the element count as a float. Values of shape (1, 1, 16, 1) give a (1,
// 1, 1, 1) array containing 16.0. An existing entry is overwritten.
void NonLinearLayer::_insert_float_pre_pad(const std::string& param_name) {
    const std::vector<std::string> names = get_param_names();
    const auto it = std::find(names.begin(), names.end(), param_name);
    if (it == names.end()) throw ValueError(fmt::format("'{}' is not in list", param_name));
    // Names and parameters are parallel lists, so the position of the name selects the parameter.
    // A name without a matching parameter is caught by the range check below.
    const auto pos = static_cast<std::size_t>(it - names.begin());
    const ParamList& params = get_params();
    if (pos >= params.size()) throw IndexError("list index out of range");
    const NdArray& values = *params[pos]->at("values").as_array();
    const NdArray pre_pad =
        NdArray::full(NdShape(static_cast<std::size_t>(values.ndim()), 1), static_cast<double>(values.size()),
                      DType::Float32);
    params[pos]->insert_or_assign("pre_pad", Value(std::make_shared<NdArray>(pre_pad)));
}

// ---------------------------------------------------------------- record

namespace {

// The rewrite table takes plain functions, so this forwards to the method and ignores the rest of
// the arguments. The reference cast throws std::bad_cast for a layer that is not a NonLinearLayer.
bool check_convert_non_linearity(AILayer& layer, const AIGraph*, AILayer*, Context*, const OptimizationObjective*) {
    return dynamic_cast<NonLinearLayer&>(layer)._can_be_optimized_convert_non_linearity();
}

// Counterpart of the check above. Only the graph is passed on, and the method's result is returned
// unchanged.
bool apply_convert_non_linearity(AILayer& layer, AIGraph* graph, AILayerFactory*, AILayer*) {
    return dynamic_cast<NonLinearLayer&>(layer)._opt_convert_non_linearity(graph);
}

}  // namespace

// Pairs the check with the function that applies the rewrite. The bases are stored as addresses,
// so this record does not depend on theirs having been initialised first.
const LayerClassInfo NonLinearLayer::class_record{
    .name = "NonLinearLayer",
    .rewrites = {{RewriteKind::OPT_CONVERT_NON_LINEARITY, &check_convert_non_linearity, &apply_convert_non_linearity}},
    .bases = {&AILayerLite::class_record, &ComputationLayer::class_record},
};

}  // namespace corvane
