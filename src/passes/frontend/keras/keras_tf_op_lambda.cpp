#include "passes/frontend/keras/keras_tf_op_lambda.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "irs/helpers/shape_utils.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/keras_tf_op_layer.hpp"
#include "irs/objects/layers/resize/resize.hpp"
#include "irs/objects/layers/slice/slice.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

namespace {

const std::map<std::string, std::string>& eltwise_functions() {
    static const std::map<std::string, std::string> m = {
        {"__operators__.add", "add"}, {"math.add", "add"},     {"math.subtract", "sub"},
        {"math.multiply", "mul"},     {"math.maximum", "max"}, {"math.minimum", "min"},
        {"math.truediv", "div"},      {"math.divide", "div"},  {"math.pow", "pow"},
    };
    return m;
}

const std::map<std::string, std::string>& activation_functions() {
    static const std::map<std::string, std::string> m = {
        {"nn.relu", "relu"},     {"nn.relu6", "relu6"},         {"math.sigmoid", "sigmoid"},
        {"math.tanh", "tanh"},   {"math.negative", "neg"},      {"math.square", "square"},
        {"math.sqrt", "sqrt"},   {"math.exp", "exp"},           {"nn.silu", "swish"},
        {"nn.swish", "swish"},   {"math.abs", "abs"},           {"math.log", "log"},
        {"math.rsqrt", "rsqrt"}, {"math.softplus", "softplus"}, {"math.erf", "erf"},
        {"nn.elu", "elu"},       {"nn.selu", "selu"},           {"nn.softsign", "softsign"},
        {"math.softsign", "softsign"}, {"math.sign", "sign"},   {"math.floor", "floor"},
        {"math.ceil", "ceil"},   {"math.round", "round"},       {"math.reciprocal", "reciprocal"},
        {"math.sin", "sin"},     {"math.cos", "cos"},
    };
    return m;
}

const std::map<std::string, std::string>& reduce_functions() {
    static const std::map<std::string, std::string> m = {{"math.reduce_mean", "mean"},
                                                         {"math.reduce_sum", "sum"},
                                                         {"math.reduce_max", "max"},
                                                         {"math.reduce_min", "min"},
                                                         {"math.reduce_prod", "prod"}};
    return m;
}

// The keyword arguments each other function takes besides its first one (the tensor).
const std::map<std::string, std::set<std::string>>& shaped_functions() {
    static const std::map<std::string, std::set<std::string>> m = {
        {"nn.bias_add", {"bias", "data_format"}},
        {"nn.softmax", {"axis"}},
        {"math.softmax", {"axis"}},
        {"nn.log_softmax", {"axis"}},
        {"reshape", {"shape"}},
        {"concat", {"axis"}},
        {"expand_dims", {"axis"}},
        {"squeeze", {"axis"}},
        {"transpose", {"perm", "conjugate"}},
        {"cast", {"dtype"}},
        {"math.reduce_mean", {"axis", "keepdims"}},
        {"math.reduce_sum", {"axis", "keepdims"}},
        {"math.reduce_max", {"axis", "keepdims"}},
        {"math.reduce_min", {"axis", "keepdims"}},
        {"math.reduce_prod", {"axis", "keepdims"}},
        {"__operators__.getitem", {"slice_spec"}},
        {"nn.gelu", {"approximate"}},
        {"nn.leaky_relu", {"alpha"}},
        {"clip_by_value", {"clip_value_min", "clip_value_max"}},
        {"image.resize", {"size", "method", "preserve_aspect_ratio", "antialias"}},
        {"math.argmax", {"axis", "output_type"}},
        {"math.argmin", {"axis", "output_type"}},
        {"pad", {"paddings", "mode", "constant_values"}},
        {"tile", {"multiples"}},
        {"split", {"num_or_size_splits", "axis", "num"}},
        {"unstack", {"num", "axis"}},
        {"stack", {"axis"}},
        {"gather", {"indices", "axis", "batch_dims", "validate_indices"}},
        {"linalg.matmul",
         {"b", "transpose_a", "transpose_b", "adjoint_a", "adjoint_b", "a_is_sparse", "b_is_sparse",
          "output_type"}},
    };
    return m;
}

std::string refusal(const KerasLayerNode& node, const std::string& function,
                    const std::string& why) {
    return fmt::format("Keras TFOpLambda layer '{}': function '{}' {}", node.name, function, why);
}

// The constant keyword argument `key` of the call, null when absent (an absent argument and a
// None one mean the same).
const nlohmann::json& keyword(const KerasLayerNode& node, const std::string& key) {
    static const nlohmann::json none;
    for (const KerasOperand& o : node.operands)
        if (!o.tensor && o.keyword == key) return o.constant;
    return none;
}

std::int64_t integer(const KerasLayerNode& node, const std::string& function,
                     const std::string& key, const nlohmann::json& v) {
    if (!v.is_number_integer())
        throw NotImplementedError(refusal(
            node, function, fmt::format("with {} = {} (only an integer is taken)", key, v.dump())));
    return v.get<std::int64_t>();
}

std::vector<std::int64_t> integers(const KerasLayerNode& node, const std::string& function,
                                   const std::string& key, const nlohmann::json& v) {
    if (v.is_number_integer()) return {v.get<std::int64_t>()};
    std::vector<std::int64_t> out;
    if (v.is_array())
        for (const nlohmann::json& e : v) {
            if (!e.is_number_integer()) break;
            out.push_back(e.get<std::int64_t>());
        }
    if (!v.is_array() || out.size() != v.size())
        throw NotImplementedError(refusal(
            node, function,
            fmt::format("with {} = {} (only integers known when the model is saved are taken)", key,
                        v.dump())));
    return out;
}

// An axis of an input of rank `rank` (batch first) as a non-negative index; the batch axis and an
// axis out of range are refused.
std::int64_t data_axis(const KerasLayerNode& node, const std::string& function, std::int64_t axis,
                       std::int64_t rank) {
    const std::int64_t a = axis < 0 ? axis + rank : axis;
    if (a < 0 || a >= rank)
        throw InvalidModelError(
            fmt::format("Keras TFOpLambda layer '{}' ({}): axis {} of an input of rank {}",
                        node.name, function, axis, rank));
    if (a == 0) throw NotImplementedError(refusal(node, function, "over the batch axis"));
    return a;
}

const std::vector<std::int64_t>& known_shape(
    const KerasLayerNode& node, const std::string& function,
    const std::vector<std::optional<std::vector<std::int64_t>>>& shapes) {
    if (shapes.empty() || !shapes.front() || shapes.front()->empty())
        throw NotImplementedError(refusal(node, function, "on an input whose shape is not known"));
    return *shapes.front();
}

nlohmann::json sizes_json(const std::vector<std::int64_t>& v) {
    nlohmann::json out = nlohmann::json::array();
    for (auto x : v) out.push_back(x);
    return out;
}

// x[spec] (Keras 2 stores each slice as {"start", "stop", "step"}, `...` as {"class_name":
// "__ellipsis__"}, None as null): the strided slice TensorFlow makes of it, imported as the
// TensorFlow-operator layer StridedSlice is. The ellipsis is spelt out here, an index taken as
// given, in range.
std::vector<AILayerDescription> getitem_layers(const KerasLayerNode& node,
                                               const std::string& function,
                                               const std::vector<std::int64_t>& in) {
    const nlohmann::json& spec_value = keyword(node, "slice_spec");
    const nlohmann::json spec =
        spec_value.is_array() ? spec_value : nlohmann::json::array({spec_value});
    const auto rank = static_cast<std::int64_t>(in.size());
    auto is_ellipsis = [](const nlohmann::json& e) {
        return e.is_object() && e.contains("class_name") && e["class_name"] == "__ellipsis__";
    };
    std::int64_t ellipses = 0, new_axes = 0;
    for (const nlohmann::json& e : spec) {
        if (e.is_null()) ++new_axes;
        if (is_ellipsis(e)) ++ellipses;
    }
    // tf.newaxis (None) adds an axis of size 1 where it stands: the slice of the other entries,
    // then a reshape. One before the batch axis would move the batch.
    if (!spec.empty() && spec.front().is_null())
        throw NotImplementedError(refusal(node, function, "with a new axis (None) before the batch axis"));
    const auto stated = static_cast<std::int64_t>(spec.size()) - ellipses - new_axes;
    if (ellipses > 1 || stated > rank)
        throw InvalidModelError(fmt::format(
            "Keras TFOpLambda layer '{}' (__operators__.getitem): slice {} of an input of rank {}",
            node.name, spec.dump(), rank));
    const nlohmann::json whole = {{"start", nullptr}, {"stop", nullptr}, {"step", nullptr}};
    nlohmann::json axes = nlohmann::json::array();
    // The output's sizes, batch first, with the new axes in place.
    std::vector<std::int64_t> out_shape;
    std::vector<bool> new_axis_at;  // per output axis
    auto slice_size = [](std::int64_t size, std::optional<std::int64_t> start,
                         std::optional<std::int64_t> stop, std::int64_t step) {
        // Python's slice(start, stop, step).indices(size), counted.
        auto clamp = [&](std::optional<std::int64_t> v, std::int64_t otherwise) {
            if (!v) return otherwise;
            std::int64_t x = *v < 0 ? *v + size : *v;
            if (step > 0) return std::clamp<std::int64_t>(x, 0, size);
            return std::clamp<std::int64_t>(x, -1, size - 1);
        };
        const std::int64_t b = clamp(start, step > 0 ? 0 : size - 1);
        const std::int64_t e = clamp(stop, step > 0 ? size : -1);
        if (step > 0) return e > b ? (e - b + step - 1) / step : std::int64_t{0};
        return b > e ? (b - e + (-step) - 1) / (-step) : std::int64_t{0};
    };
    for (const nlohmann::json& e : spec) {
        if (e.is_null()) {
            new_axis_at.push_back(true);
            continue;
        }
        if (!is_ellipsis(e)) {
            axes.push_back(e);
            if (!e.is_number_integer()) new_axis_at.push_back(false);
            continue;
        }
        for (std::int64_t i = 0; i < rank - stated; ++i) {
            axes.push_back(whole);
            new_axis_at.push_back(false);
        }
    }
    while (static_cast<std::int64_t>(axes.size()) < rank) {
        axes.push_back(whole);
        new_axis_at.push_back(false);
    }
    std::vector<double> begin, end, strides;
    std::vector<std::int64_t> kept_sizes;  // the sizes of the axes the slice keeps
    std::int64_t begin_mask = 0, end_mask = 0, shrink_mask = 0;
    auto bound = [&](const nlohmann::json& v, const char* what) -> std::optional<std::int64_t> {
        if (v.is_null()) return std::nullopt;
        if (!v.is_number_integer())
            throw NotImplementedError(
                refusal(node, function,
                        fmt::format("with a slice {} of {} (only integers known when "
                                    "the model is saved are taken)",
                                    what, v.dump())));
        return v.get<std::int64_t>();
    };
    for (std::int64_t a = 0; a < rank; ++a) {
        const nlohmann::json& e = axes[static_cast<std::size_t>(a)];
        const std::int64_t bit = std::int64_t{1} << a;
        if (e.is_number_integer()) {
            std::int64_t i = e.get<std::int64_t>();
            const std::int64_t size = in[static_cast<std::size_t>(a)];
            if (i < 0) i += size;
            if (a > 0 && (i < 0 || i >= size))
                throw InvalidModelError(fmt::format(
                    "Keras TFOpLambda layer '{}' (__operators__.getitem): index {} of axis {} "
                    "of size {}",
                    node.name, e.get<std::int64_t>(), a, size));
            if (a == 0)
                throw NotImplementedError(refusal(node, function, "that indexes the batch axis"));
            begin.push_back(static_cast<double>(i));
            end.push_back(static_cast<double>(i + 1));
            strides.push_back(1);
            shrink_mask |= bit;
            continue;
        }
        if (!e.is_object() || !e.contains("start") || !e.contains("stop") || !e.contains("step"))
            throw NotImplementedError(
                refusal(node, function, fmt::format("with a slice entry {}", e.dump())));
        const auto start = bound(e["start"], "start"), stop = bound(e["stop"], "stop"),
                   step = bound(e["step"], "step");
        if (step && *step == 0)
            throw InvalidModelError(fmt::format(
                "Keras TFOpLambda layer '{}' (__operators__.getitem): a step of 0", node.name));
        // The batch axis whole: `:` or `0:`.
        if (a == 0 && ((start && *start != 0) || stop || (step && *step != 1)))
            throw NotImplementedError(refusal(node, function, "that slices the batch axis"));
        kept_sizes.push_back(slice_size(in[static_cast<std::size_t>(a)], start, stop, step.value_or(1)));
        begin.push_back(static_cast<double>(start.value_or(0)));
        end.push_back(static_cast<double>(stop.value_or(0)));
        strides.push_back(static_cast<double>(step.value_or(1)));
        if (!start) begin_mask |= bit;
        if (!stop) end_mask |= bit;
    }
    for (std::size_t k = 0, o = 0; o < new_axis_at.size(); ++o)
        out_shape.push_back(new_axis_at[o] ? 1 : kept_sizes.at(k++));
    std::vector<AILayerDescription> out;
    std::optional<AILayerDescription> new_axis_reshape;
    if (new_axes > 0) {
        const bool sliced = begin_mask != (std::int64_t{1} << rank) - 1 ||
                            end_mask != (std::int64_t{1} << rank) - 1 || shrink_mask != 0 ||
                            std::any_of(strides.begin(), strides.end(), [](double v) { return v != 1; });
        AILayerDescription r;
        r.layer_type = AILayerType::RESHAPE;
        r.attributes = std::make_shared<ValueMap>();
        ValueList dims;
        for (auto v : out_shape) dims.emplace_back(v);
        r.attributes->insert_or_assign("shape", Value(std::move(dims)));
        r.shapes.output_dl = {std::make_shared<AIShape>(
            ShapeValues(out_shape.begin(), out_shape.end()),
            AIShape::build_shape_map(true, true, out_shape.size()))};
        if (!sliced) {
            out.push_back(std::move(r));
            return out;
        }
        new_axis_reshape = std::move(r);
    }
    KerasTfOpLayer raw;
    raw.name = node.name;
    raw.op = "StridedSlice";
    const NdShape n{rank};
    raw.constants.insert_or_assign(1, NdArray::from_doubles(begin, n, DType::Float32));
    raw.constants.insert_or_assign(2, NdArray::from_doubles(end, n, DType::Float32));
    raw.constants.insert_or_assign(3, NdArray::from_doubles(strides, n, DType::Float32));
    raw.int_attrs = {
        {"begin_mask", begin_mask}, {"end_mask", end_mask}, {"shrink_axis_mask", shrink_mask}};
    raw.input_shape = in;
    const KerasTfOpInput x{"x", 0};
    std::vector<KerasTfOpRecord> records =
        slice_import_keras_tensorflow_op_layer(nullptr, raw, {x});
    // A chain: the slice reads the tensor, each later record the one before.
    for (std::size_t k = 0; k < records.size(); ++k) {
        const KerasTfOpInput want = k == 0 ? x : KerasTfOpInput{records[k - 1].description.name, 0};
        ai_assert(records[k].inputs.size() == 1 && records[k].inputs.front() == want,
                  "a strided slice import is no chain");
    }
    for (std::size_t k = 0; k < records.size(); ++k) {
        AILayerDescription d = std::move(records[k].description);
        if (k > 0) d.name = fmt::format("{}_{}", node.name, k == 1 ? "shrink" : std::to_string(k));
        out.push_back(std::move(d));
    }
    if (new_axis_reshape) {
        new_axis_reshape->name = node.name + "_new_axis";
        out.push_back(std::move(*new_axis_reshape));
    }
    return out;
}

// tf.image.resize to a size known when the model is saved, at half-pixel centres: bilinear and
// nearest (TensorFlow's resize_bilinear and resize_nearest_neighbor), bicubic (its
// resize_bicubic: Keys' cubic of a = -0.5, no taps outside the input, the fraction rounded to
// 1024 phases), area (its resize_area), and lanczos3, lanczos5, gaussian and mitchellcubic (its
// ScaleAndTranslate). antialias changes nothing for nearest and area (TensorFlow ignores it);
// for bilinear and bicubic it is ScaleAndTranslate of the triangle and of Keys' cubic, which
// where no axis shrinks is the plain resize (bicubic of exact weights). preserve_aspect_ratio
// scales both axes by the smaller of the two ratios, rounded as TensorFlow does in float32.
AILayerDescription image_resize_layer(const KerasLayerNode& node, const std::string& function,
                                      const std::vector<std::int64_t>& in) {
    if (in.size() != 4)
        throw NotImplementedError(refusal(
            node, function, fmt::format("of an input of rank {} (batch, height, width, channels "
                                        "is taken)",
                                        in.size())));
    std::vector<std::int64_t> size = integers(node, function, "size", keyword(node, "size"));
    if (size.size() != 2 || size[0] < 1 || size[1] < 1)
        throw InvalidModelError(fmt::format(
            "Keras TFOpLambda layer '{}' (image.resize): size {} is not a height and a width of "
            "at least 1",
            node.name, sizes_json(size).dump()));
    const nlohmann::json& m = keyword(node, "method");
    const std::string method = m.is_null() ? "bilinear" : m.is_string() ? m.get<std::string>() : "";
    if (!Resize::is_tf_image_method(method))
        throw NotImplementedError(refusal(
            node, function,
            fmt::format("with method {} (bilinear, nearest, bicubic, area, lanczos3, lanczos5, gaussian and "
                        "mitchellcubic are taken)",
                        m.dump())));
    auto flag = [&](const char* key) {
        const nlohmann::json& f = keyword(node, key);
        if (!f.is_null() && !f.is_boolean())
            throw NotImplementedError(refusal(node, function, fmt::format("with {} = {}", key, f.dump())));
        return f.is_boolean() && f.get<bool>();
    };
    if (flag("preserve_aspect_ratio")) {
        // TensorFlow: the smaller ratio in float32, each side rounded half to even.
        const float ratio = std::min(static_cast<float>(size[0]) / static_cast<float>(in[1]),
                                     static_cast<float>(size[1]) / static_cast<float>(in[2]));
        for (std::size_t k = 0; k < 2; ++k)
            size[k] = static_cast<std::int64_t>(std::nearbyint(ratio * static_cast<float>(in[k + 1])));
        if (size[0] < 1 || size[1] < 1)
            throw InvalidModelError(fmt::format(
                "Keras TFOpLambda layer '{}' (image.resize): preserving the aspect ratio of {}x{} gives {}x{}",
                node.name, in[1], in[2], size[0], size[1]));
    }
    return Resize::tf_image_resize(size[0], size[1], in[1], in[2], method, flag("antialias"));
}

}  // namespace

// A reshape to `out`, the batch axis its first: the forms that change the batch's size (a concat
// along it, a reshape of the batch of one into another leading size) as the model's batch above
// one is carried, behind the batch of one.
AILayerDescription keras_reshape_step(const std::string& name, const std::vector<std::int64_t>& out) {
    AILayerDescription r;
    r.name = name;
    r.layer_type = AILayerType::RESHAPE;
    r.attributes = std::make_shared<ValueMap>();
    ValueList dims;
    for (auto v : out) dims.emplace_back(v);
    r.attributes->insert_or_assign("shape", Value(std::move(dims)));
    const ShapeValues values(out.begin(), out.end());
    r.shapes.output_dl = {std::make_shared<AIShape>(values, AIShape::build_shape_map(true, true, values.size()))};
    return r;
}

namespace {

// The input under a new batch of one: its own batch (a fixed batch above one, or one) becomes a
// data axis that a reduction, a gather, a transpose or a split after it takes like any other.
std::vector<std::int64_t> under_one(const std::vector<std::int64_t>& in) {
    std::vector<std::int64_t> under{1};
    under.insert(under.end(), in.begin(), in.end());
    return under;
}

// The reshape back to TensorFlow's sizes `out`; a scalar is held as one element (the plan says
// so, for the ONNX export to declare the model's rank-0 output).
AILayerDescription tf_sizes_step(TfOpLambdaPlan& plan, const std::string& name, const std::vector<std::int64_t>& out) {
    plan.scalar = out.empty();
    return keras_reshape_step(name, out.empty() ? std::vector<std::int64_t>{1} : out);
}

// A transpose by `perm` (full, the batch axis first).
AILayerDescription transpose_step(const std::vector<std::int64_t>& perm) {
    AILayerDescription t;
    t.layer_type = AILayerType::TRANSPOSE;
    t.attributes = std::make_shared<ValueMap>();
    t.attributes->insert_or_assign("dl_remapping", Value(perm));
    t.attributes->insert_or_assign("transpose_shape_map", Value(false));
    t.attributes->insert_or_assign("original_transpose_input", Value(false));
    t.attributes->insert_or_assign("original_transpose_output", Value(false));
    return t;
}

}  // namespace

std::optional<AILayerDescription> tf_op_lambda_layer(const std::string& function) {
    AILayerDescription d;
    d.attributes = std::make_shared<ValueMap>();
    if (const auto it = eltwise_functions().find(function); it != eltwise_functions().end()) {
        d.layer_type = AILayerType::ELTWISE;
        d.attributes->insert_or_assign("operation", Value(it->second));
        return d;
    }
    if (const auto it = activation_functions().find(function); it != activation_functions().end()) {
        d.layer_type = AILayerType::NON_LINEARITY;
        const std::string& kind = it->second;
        d.attributes->insert_or_assign(
            "nonlinearity",
            Value(shape_utils::NL_MAP.contains(kind) ? std::string(shape_utils::NL_MAP.get(kind))
                                                     : kind));
        // elu is the selu of scale 1; selu has TensorFlow's constants.
        if (kind == "elu" || kind == "selu") {
            d.attributes->insert_or_assign("alpha", Value(kind == "elu" ? 1.0 : 1.6732632423543772));
            d.attributes->insert_or_assign("scale", Value(kind == "elu" ? 1.0 : 1.0507009873554805));
        }
        // relu6 is relu bounded at a float32 6, as the activation import writes it.
        if (kind == "relu6")
            d.attributes->insert_or_assign(
                "max_value",
                Value(std::make_shared<NdArray>(NdArray::scalar(6.0, DType::Float32))));
        return d;
    }
    return std::nullopt;
}

bool tf_op_lambda_known(const std::string& function) {
    return eltwise_functions().contains(function) || activation_functions().contains(function) ||
           shaped_functions().contains(function);
}

std::vector<std::size_t> tf_op_lambda_inputs(const KerasLayerNode& node,
                                             const std::string& function) {
    const auto& ops = node.operands;
    std::vector<std::size_t> inputs;
    if (eltwise_functions().contains(function)) {
        // x and y, in call order: either may be a constant, one at least is a tensor.
        for (std::size_t k = 0; k < ops.size(); ++k) {
            if (!ops[k].keyword.empty() && ops[k].keyword != "y")
                throw NotImplementedError(
                    refusal(node, function, fmt::format("with argument '{}'", ops[k].keyword)));
            inputs.push_back(k);
        }
        if (inputs.size() != 2)
            throw NotImplementedError(refusal(
                node, function, fmt::format("with {} operands (two are taken)", inputs.size())));
        return inputs;
    }
    const bool concat = function == "concat" || function == "stack";
    const auto shaped = shaped_functions().find(function);
    const std::set<std::string> none;
    const std::set<std::string>& allowed =
        shaped == shaped_functions().end() ? none : shaped->second;
    for (std::size_t k = 0; k < ops.size(); ++k) {
        const KerasOperand& o = ops[k];
        if (o.keyword.empty()) {
            if (!o.tensor) throw NotImplementedError(refusal(node, function, "of a constant"));
            inputs.push_back(k);
            continue;
        }
        // silu's beta of 1 is the swish.
        if (o.keyword == "beta" && function == "nn.silu" && !o.tensor && o.constant.is_number() &&
            o.constant.get<double>() == 1.0)
            continue;
        if (!allowed.contains(o.keyword))
            throw NotImplementedError(
                refusal(node, function, fmt::format("with argument '{}'", o.keyword)));
        // matmul's b may be a tensor: the product's second input.
        if (o.tensor && function == "linalg.matmul" && o.keyword == "b") continue;
        if (o.tensor)
            throw NotImplementedError(
                refusal(node, function,
                        fmt::format("with argument '{}' computed by the model", o.keyword)));
    }
    if (inputs.empty() || (!concat && inputs.size() != 1))
        throw NotImplementedError(
            refusal(node, function, fmt::format("of {} tensors", inputs.size())));
    if (function == "linalg.matmul")
        for (std::size_t k = 0; k < ops.size(); ++k)
            if (ops[k].keyword == "b" && ops[k].tensor) inputs.push_back(k);
    if (function == "nn.bias_add") {
        const nlohmann::json& f = keyword(node, "data_format");
        if (!f.is_null() &&
            !(f.is_string() && f.get<std::string>().size() >= 2 &&
              f.get<std::string>().front() == 'N' && f.get<std::string>().back() == 'C'))
            throw NotImplementedError(
                refusal(node, function, fmt::format("with data_format {}", f.dump())));
        // The bias is the second input of the addition.
        for (std::size_t k = 0; k < ops.size(); ++k)
            if (ops[k].keyword == "bias") inputs.push_back(k);
        if (inputs.size() != 2)
            throw NotImplementedError(refusal(node, function, "without a bias"));
    }
    return inputs;
}

TfOpLambdaPlan tf_op_lambda_plan(
    const KerasLayerNode& node, const std::string& function,
    const std::vector<std::optional<std::vector<std::int64_t>>>& input_shapes) {
    TfOpLambdaPlan plan;
    if (auto d = tf_op_lambda_layer(function)) {
        plan.layers.push_back(std::move(*d));
        return plan;
    }
    if (function == "nn.bias_add") {
        const auto& in = known_shape(node, function, input_shapes);
        const nlohmann::json& bias = keyword(node, "bias");
        if (!bias.is_array() || bias.empty() ||
            !std::all_of(bias.begin(), bias.end(),
                         [](const nlohmann::json& v) { return v.is_number(); }))
            throw NotImplementedError(
                refusal(node, function, "with a bias that is not a list of numbers"));
        if (static_cast<std::int64_t>(bias.size()) != in.back())
            throw InvalidModelError(fmt::format(
                "Keras TFOpLambda layer '{}' (nn.bias_add): a bias of {} values for {} channels",
                node.name, bias.size(), in.back()));
        plan.layers.push_back(*tf_op_lambda_layer("math.add"));
        return plan;
    }
    if (function == "nn.gelu" || function == "nn.leaky_relu" || function == "clip_by_value") {
        AILayerDescription d;
        d.layer_type = AILayerType::NON_LINEARITY;
        d.attributes = std::make_shared<ValueMap>();
        auto number = [&](const std::string& key, std::optional<double> otherwise) {
            const nlohmann::json& v = keyword(node, key);
            if (v.is_null() && otherwise) return *otherwise;
            if (!v.is_number())
                throw NotImplementedError(
                    refusal(node, function,
                            fmt::format("with {} = {} (only a number is taken)", key, v.dump())));
            return v.get<double>();
        };
        if (function == "nn.gelu") {
            const nlohmann::json& a = keyword(node, "approximate");
            if (!a.is_null() && !a.is_boolean())
                throw NotImplementedError(
                    refusal(node, function, fmt::format("with approximate = {}", a.dump())));
            d.attributes->insert_or_assign("nonlinearity",
                                           Value(std::string(shape_utils::NL_MAP.get("gelu"))));
            d.attributes->insert_or_assign("approximate", Value(a.is_boolean() && a.get<bool>()));
        } else if (function == "nn.leaky_relu") {
            // TensorFlow's own slope when none is given.
            d.attributes->insert_or_assign(
                "nonlinearity", Value(std::string(shape_utils::NL_MAP.get("leaky_relu"))));
            d.attributes->insert_or_assign("alpha", Value(number("alpha", 0.2)));
        } else {
            const double low = number("clip_value_min", std::nullopt),
                         high = number("clip_value_max", std::nullopt);
            if (low > high)
                throw InvalidModelError(
                    fmt::format("Keras TFOpLambda layer '{}' (clip_by_value): a minimum {} above "
                                "the maximum {}",
                                node.name, low, high));
            d.attributes->insert_or_assign("nonlinearity", Value(std::string("clip")));
            d.attributes->insert_or_assign("min", Value(low));
            d.attributes->insert_or_assign("max", Value(high));
        }
        plan.layers.push_back(std::move(d));
        return plan;
    }
    if (function == "cast") {
        const nlohmann::json& t = keyword(node, "dtype");
        if (!(t.is_string() && t.get<std::string>() == "float32"))
            throw NotImplementedError(
                refusal(node, function, fmt::format("to {} (only float32 is taken)", t.dump())));
        plan.pass_through = true;
        return plan;
    }
    if (function == "nn.softmax" || function == "math.softmax") {
        const nlohmann::json& a = keyword(node, "axis");
        const std::int64_t axis = a.is_null() ? -1 : integer(node, function, "axis", a);
        const auto& in = known_shape(node, function, input_shapes);
        data_axis(node, function, axis, static_cast<std::int64_t>(in.size()));
        plan.keras_class = "Softmax";
        plan.keras_config = {{"name", node.name}, {"axis", axis}, {"dtype", "float32"}};
        return plan;
    }
    // tf.nn.log_softmax and tf.math.log_softmax (one function, recorded by its first name):
    // over the last axis when none is given.
    if (function == "nn.log_softmax") {
        const nlohmann::json& a = keyword(node, "axis");
        const std::int64_t axis = a.is_null() ? -1 : integer(node, function, "axis", a);
        const auto& in = known_shape(node, function, input_shapes);
        data_axis(node, function, axis, static_cast<std::int64_t>(in.size()));
        plan.keras_class = "Activation";
        plan.keras_config = {{"name", node.name}, {"activation", "log_softmax"}, {"axis", axis}, {"dtype", "float32"}};
        return plan;
    }
    if (function == "stack") {
        // TensorFlow's default axis is 0: a new batch axis.
        const nlohmann::json& given = keyword(node, "axis");
        const nlohmann::json a = given.is_null() ? nlohmann::json(0) : given;
        const auto& in = known_shape(node, function, input_shapes);
        for (const auto& other : input_shapes)
            if (!other || *other != in)
                throw InvalidModelError(fmt::format(
                    "Keras TFOpLambda layer '{}' (stack): tensors of shapes {} and {}", node.name,
                    sizes_json(in).dump(), other ? sizes_json(*other).dump() : "unknown"));
        const auto out_rank = static_cast<std::int64_t>(in.size()) + 1;
        std::int64_t axis = integer(node, function, "axis", a);
        if (axis < 0) axis += out_rank;
        if (axis < 0 || axis >= out_rank)
            throw InvalidModelError(fmt::format(
                "Keras TFOpLambda layer '{}' (stack): axis {} of an output of rank {}", node.name,
                a.dump(), out_rank));
        if (axis == 0) {
            // A new batch axis of the inputs' count, the old batch (one, or a fixed batch) after
            // it: their concatenation along the batch, reshaped.
            std::vector<std::int64_t> out{static_cast<std::int64_t>(input_shapes.size())};
            out.insert(out.end(), in.begin(), in.end());
            AILayerDescription c;
            c.layer_type = AILayerType::CONCAT;
            c.attributes = std::make_shared<ValueMap>();
            c.attributes->insert_or_assign("orig_axis", Value(std::int64_t{0}));
            c.attributes->insert_or_assign(
                "axis", axis_value(AIShape::build_shape_map(true, true, in.size())[0]));
            plan.layers.push_back(std::move(c));
            plan.layers.push_back(keras_reshape_step(node.name + "_stacked", out));
            return plan;
        }
        AILayerDescription d;
        d.layer_type = AILayerType::PACK;
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign(
            "ir_axis", axis_value(AIShape::build_shape_map(true, true, static_cast<std::size_t>(
                                                                            out_rank))[static_cast<std::size_t>(axis)]));
        plan.layers.push_back(std::move(d));
        return plan;
    }
    if (function == "concat") {
        const std::int64_t axis = integer(node, function, "axis", keyword(node, "axis"));
        const auto& in = known_shape(node, function, input_shapes);
        // Along the batch axis the result's batch is the sum of the inputs' (each a batch of one
        // as a run computes it, or a fixed batch).
        if (axis != 0 && axis != -static_cast<std::int64_t>(in.size()))
            data_axis(node, function, axis, static_cast<std::int64_t>(in.size()));
        plan.keras_class = "Concatenate";
        plan.keras_config = {{"name", node.name}, {"axis", axis}, {"dtype", "float32"}};
        return plan;
    }
    const auto& in = known_shape(node, function, input_shapes);
    const auto rank = static_cast<std::int64_t>(in.size());
    if (function == "__operators__.getitem") {
        plan.layers = getitem_layers(node, function, in);
        return plan;
    }
    if (const auto r = reduce_functions().find(function); r != reduce_functions().end()) {
        const nlohmann::json& a = keyword(node, "axis");
        const nlohmann::json& k = keyword(node, "keepdims");
        if (!k.is_null() && !k.is_boolean())
            throw NotImplementedError(
                refusal(node, function, fmt::format("with keepdims = {}", k.dump())));
        // A batch of one reduces to itself: the other axes alone. Dropped (no keepdims), the
        // next kept axis becomes the batch: a reshape to the kept sizes.
        const bool keepdims = k.is_boolean() && k.get<bool>();
        const bool keep_batch = in.front() == 1;
        std::vector<std::int64_t> named;
        if (a.is_null())
            for (std::int64_t i = 1; i < rank; ++i) named.push_back(i);
        else
            named = integers(node, function, "axis", a);
        std::set<std::int64_t> reduced;  // the axes TensorFlow reduces, the batch's 0
        for (const std::int64_t axis : named) {
            const std::int64_t i = axis < 0 ? axis + rank : axis;
            if (i < 0 || i >= rank)
                throw InvalidModelError(fmt::format("Keras TFOpLambda layer '{}' ({}): axis {} of an input of rank {}",
                                                    node.name, function, axis, rank));
            reduced.insert(i);
        }
        if (a.is_null())
            for (std::int64_t i = 0; i < rank; ++i) reduced.insert(i);
        const bool everything = static_cast<std::int64_t>(reduced.size()) == rank;
        if ((reduced.contains(0) && !keep_batch) || (everything && !keepdims)) {
            // A batch above one reduced (or every axis reduced to a scalar): under a new batch
            // of one the old batch is a data axis the reduction takes, kept; a reshape then gives
            // TensorFlow's sizes.
            const std::vector<std::int64_t> under = under_one(in);
            const ShapeMap map = AIShape(ShapeValues(under.begin(), under.end()), true).get_shape_map();
            ValueList axes;
            std::vector<std::int64_t> out;
            for (std::int64_t i = 0; i < rank; ++i) {
                if (reduced.contains(i)) axes.push_back(axis_value(map[static_cast<std::size_t>(i + 1)]));
                if (!reduced.contains(i) || keepdims) out.push_back(reduced.contains(i) ? 1 : in[static_cast<std::size_t>(i)]);
            }
            plan.layers.push_back(keras_reshape_step(node.name + "_under", under));
            AILayerDescription d;
            d.layer_type = AILayerType::REDUCE;
            d.attributes = std::make_shared<ValueMap>();
            d.attributes->insert_or_assign("operation", Value(r->second));
            d.attributes->insert_or_assign("axes", Value(std::move(axes)));
            d.attributes->insert_or_assign("keepdims", Value(std::int64_t{1}));
            plan.layers.push_back(std::move(d));
            plan.layers.push_back(tf_sizes_step(plan, node.name + "_reduced", out));
            return plan;
        }
        const ShapeMap map = AIShape(ShapeValues(in.begin(), in.end()), true).get_shape_map();
        ValueList axes;
        std::set<std::int64_t> seen;
        bool batch = false;
        for (const std::int64_t axis : named) {
            if ((axis == 0 || axis == -rank) && keep_batch) {
                batch = true;
                continue;
            }
            const std::int64_t i = data_axis(node, function, axis, rank);
            if (seen.insert(i).second) axes.push_back(axis_value(map[static_cast<std::size_t>(i)]));
        }
        // The sizes TensorFlow keeps, once the batch of one is dropped.
        std::vector<std::int64_t> kept;
        for (std::int64_t i = 1; i < rank; ++i)
            if (!seen.contains(i)) kept.push_back(in[static_cast<std::size_t>(i)]);
        if (axes.empty() && batch) {
            if (keepdims) {
                plan.pass_through = true;
            } else {
                plan.layers.push_back(keras_reshape_step(node.name, kept));
            }
            return plan;
        }
        if (axes.empty()) throw NotImplementedError(refusal(node, function, "over no axis"));
        AILayerDescription d;
        d.layer_type = AILayerType::REDUCE;
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("operation", Value(r->second));
        d.attributes->insert_or_assign("axes", Value(std::move(axes)));
        d.attributes->insert_or_assign("keepdims", Value(std::int64_t{keepdims ? 1 : 0}));
        plan.layers.push_back(std::move(d));
        if (batch && !keepdims) plan.layers.push_back(keras_reshape_step(node.name + "_kept", kept));
        return plan;
    }
    if (function == "split" || function == "unstack") {
        // TensorFlow's default axis is 0, the batch.
        const nlohmann::json& a = keyword(node, "axis");
        const std::int64_t given = a.is_null() ? 0 : integer(node, function, "axis", a);
        // Along the batch: split under a new batch of one, each part reshaped to TensorFlow's sizes.
        const bool along_batch = given == 0 || given == -rank;
        const std::int64_t axis = along_batch ? 0 : data_axis(node, function, given, rank);
        const std::int64_t size = in[static_cast<std::size_t>(axis)];
        std::vector<std::int64_t> sizes;
        // A run computes a batch of one; a model of any batch may be run on more.
        const auto one_sample_parts = [&](std::size_t parts) {
            if (along_batch && size == 1 && parts != 1)
                throw NotImplementedError(refusal(
                    node, function, fmt::format("along the batch axis in {} parts (a run computes a batch of 1); TensorFlow cannot split a "
                                            "batch of 1 either",
                                            parts)));
        };
        if (function == "unstack") {
            sizes.assign(static_cast<std::size_t>(size), 1);
        } else {
            const nlohmann::json& n = keyword(node, "num_or_size_splits");
            if (n.is_number_integer()) {
                const std::int64_t parts = n.get<std::int64_t>();
                one_sample_parts(static_cast<std::size_t>(std::max<std::int64_t>(parts, 1)));
                if (parts < 1 || size % parts != 0)
                    throw InvalidModelError(fmt::format(
                        "Keras TFOpLambda layer '{}' (split): {} parts of an axis of size {}",
                        node.name, parts, size));
                sizes.assign(static_cast<std::size_t>(parts), size / parts);
            } else {
                sizes = integers(node, function, "num_or_size_splits", n);
                one_sample_parts(sizes.size());
                // One size may be -1: the rest of the axis.
                std::int64_t known = 0, unknown = 0;
                for (const std::int64_t v : sizes) {
                    if (v == -1) ++unknown;
                    else known += v;
                }
                for (auto& v : sizes)
                    if (v == -1) v = size - known;
                std::int64_t total = 0;
                for (const std::int64_t v : sizes) total += v;
                if (unknown > 1 || sizes.empty() || total != size ||
                    std::any_of(sizes.begin(), sizes.end(), [](std::int64_t v) { return v < 0; }))
                    throw InvalidModelError(fmt::format(
                        "Keras TFOpLambda layer '{}' (split): sizes {} of an axis of size {}",
                        node.name, n.dump(), size));
            }
            // An empty part has no buffer of its own.
            if (std::find(sizes.begin(), sizes.end(), 0) != sizes.end())
                throw NotImplementedError(refusal(node, function, "with an empty part"));
        }
        const nlohmann::json& num = keyword(node, "num");
        if (!num.is_null() &&
            integer(node, function, "num", num) != static_cast<std::int64_t>(sizes.size()))
            throw InvalidModelError(fmt::format(
                "Keras TFOpLambda layer '{}' ({}): num {} for {} parts", node.name, function,
                num.dump(), sizes.size()));
        if (along_batch) {
            if (function == "unstack" && rank == 1) {
                // At a batch of one, the one part is the one element, a scalar in TensorFlow.
                if (sizes.size() == 1) {
                    plan.layers.push_back(tf_sizes_step(plan, node.name + "_scalar", {}));
                    plan.tensors = 1;
                    return plan;
                }
                // At a fixed batch, each sample's element is a scalar: the parts of the batch
                // under a new batch of one, each held as one element.
                plan.scalar = true;
            }
            plan.layers.push_back(keras_reshape_step(node.name + "_under", under_one(in)));
            plan.lead = 1;
            for (std::size_t k = 0; k < sizes.size(); ++k) {
                std::vector<std::int64_t> part(in.begin(), in.end());
                part.front() = sizes[k];
                if (function == "unstack") part.erase(part.begin());
                if (part.empty()) part.push_back(1);
                plan.tensor_steps.push_back(keras_reshape_step(fmt::format("{}_part_{}", node.name, k), part));
            }
        }
        AILayerDescription d;
        d.layer_type = function == "split" ? AILayerType::SPLIT : AILayerType::UNPACK;
        d.attributes = std::make_shared<ValueMap>();
        if (along_batch) d.name = node.name + "_parts";
        d.attributes->insert_or_assign("orig_axis", Value(along_batch ? std::int64_t{1} : axis));
        d.attributes->insert_or_assign("n_outputs", Value(static_cast<std::int64_t>(sizes.size())));
        if (function == "split")
            d.attributes->insert_or_assign("split", Value(ValueList(sizes.begin(), sizes.end())));
        for (std::size_t k = 0; k < sizes.size(); ++k)
            d.formats.insert_or_assign(fmt::format("out_{}", k), AIFormat::get_default_float32());
        plan.tensors = sizes.size();
        plan.layers.push_back(std::move(d));
        // A single part is the call's one tensor: its reshape is the chain's next step.
        if (sizes.size() == 1 && !plan.tensor_steps.empty()) {
            plan.layers.push_back(std::move(plan.tensor_steps.front()));
            plan.tensor_steps.clear();
        }
        return plan;
    }
    if (function == "linalg.matmul") {
        // A tensor by a constant matrix: a Dense layer without bias over the last axis.
        auto flag = [&](const char* key) {
            const nlohmann::json& f = keyword(node, key);
            if (!f.is_null() && !f.is_boolean())
                throw NotImplementedError(refusal(node, function, fmt::format("with {} = {}", key, f.dump())));
            return f.is_boolean() && f.get<bool>();
        };
        // The adjoint of a real matrix is its transpose.
        const bool transpose_a = flag("transpose_a") != flag("adjoint_a");
        if (flag("transpose_a") && flag("adjoint_a"))
            throw InvalidModelError(fmt::format(
                "Keras TFOpLambda layer '{}' (linalg.matmul): transpose_a and adjoint_a together", node.name));
        // The matrix of a rank-2 input is (batch, K): transposed by a constant matrix of a row
        // per sample, its product (K, units) leads with K, the new batch. By a tensor (batch,
        // units) the same product: both under a new batch of one, a product of rank-3 operands.
        if (transpose_a && rank == 2 && input_shapes.size() == 2 && input_shapes[1] && input_shapes[1]->size() == 2 &&
            !flag("transpose_b") && !flag("adjoint_b")) {
            const std::vector<std::int64_t>& b_shape = *input_shapes[1];
            if (b_shape.front() != in.front())
                throw InvalidModelError(fmt::format(
                    "Keras TFOpLambda layer '{}' (linalg.matmul): tensors of shapes {} transposed and {} (as many rows "
                    "in both)",
                    node.name, sizes_json(in).dump(), sizes_json(b_shape).dump()));
            const nlohmann::json& t = keyword(node, "output_type");
            if (!t.is_null() && t != "float32")
                throw NotImplementedError(refusal(node, function, fmt::format("with output_type {}", t.dump())));
            plan.input_steps.resize(2);
            plan.input_steps[0].push_back(keras_reshape_step(node.name + "_rows", under_one(in)));
            plan.input_steps[1].push_back(keras_reshape_step(node.name + "_b_rows", under_one(b_shape)));
            AILayerDescription d;
            d.layer_type = AILayerType::GEMM;
            d.original_layer_type = std::string("MatMul");
            d.attributes = std::make_shared<ValueMap>(ValueMap{{"alpha", Value(1.0)},
                                                               {"beta", Value(1.0)},
                                                               {"transa", Value(1)},
                                                               {"transb", Value(0)},
                                                               {"transout", Value(false)},
                                                               {"keep_num_dims", Value(true)}});
            plan.layers.push_back(std::move(d));
            plan.layers.push_back(keras_reshape_step(node.name + "_product", {in[1], b_shape[1]}));
            return plan;
        }
        if (transpose_a && (rank < 2 || (rank == 2 && input_shapes.size() == 2)))
            throw NotImplementedError(refusal(
                node, function,
                fmt::format("with its first operand transposed, of rank {}{} (its matrix holds the batch axis; "
                            "taken by a constant matrix or a tensor not transposed)",
                            rank, input_shapes.size() == 2 ? ", by a tensor transposed" : "")));
        const bool transpose_b = flag("transpose_b") != flag("adjoint_b");
        if (flag("transpose_b") && flag("adjoint_b"))
            throw InvalidModelError(fmt::format(
                "Keras TFOpLambda layer '{}' (linalg.matmul): transpose_b and adjoint_b together", node.name));
        (void)flag("a_is_sparse");
        (void)flag("b_is_sparse");
        const nlohmann::json& t = keyword(node, "output_type");
        if (!t.is_null() && t != "float32")
            throw NotImplementedError(refusal(node, function, fmt::format("with output_type {}", t.dump())));
        if (input_shapes.size() == 2) {
            // Two tensors: a product of the matrices on their last two axes, the axes before
            // (the batch first) alike in both.
            const auto& b_shape = input_shapes[1];
            if (!b_shape)
                throw NotImplementedError(refusal(node, function, "by a tensor whose shape is not known"));
            auto rows_cols = [&](const std::vector<std::int64_t>& v, bool transposed) {
                const std::int64_t r = v[v.size() - 2], c = v.back();
                return transposed ? std::pair{c, r} : std::pair{r, c};
            };
            if (rank < 3 || b_shape->size() != in.size() ||
                !std::equal(in.begin(), in.end() - 2, b_shape->begin()) ||
                rows_cols(in, transpose_a).second != rows_cols(*b_shape, transpose_b).first)
                throw InvalidModelError(fmt::format(
                    "Keras TFOpLambda layer '{}' (linalg.matmul): tensors of shapes {}{} and {}{} (matrices on the "
                    "last two axes, the axes before alike)",
                    node.name, sizes_json(in).dump(), transpose_a ? " transposed" : "", sizes_json(*b_shape).dump(),
                    transpose_b ? " transposed" : ""));
            AILayerDescription d;
            d.layer_type = AILayerType::GEMM;
            d.original_layer_type = std::string("MatMul");
            d.attributes = std::make_shared<ValueMap>(ValueMap{{"alpha", Value(1.0)},
                                                               {"beta", Value(1.0)},
                                                               {"transa", Value(transpose_a ? 1 : 0)},
                                                               {"transb", Value(transpose_b ? 1 : 0)},
                                                               {"transout", Value(false)},
                                                               {"keep_num_dims", Value(true)}});
            plan.layers.push_back(std::move(d));
            return plan;
        }
        const nlohmann::json& b = keyword(node, "b");
        std::vector<double> values;
        bool matrix = b.is_array() && !b.empty() && b[0].is_array() && !b[0].empty();
        const std::size_t rows = matrix ? b.size() : 0, cols = matrix ? b[0].size() : 0;
        for (std::size_t r = 0; matrix && r < rows; ++r) {
            matrix = b[r].is_array() && b[r].size() == cols;
            for (std::size_t c = 0; matrix && c < cols; ++c) {
                matrix = b[r][c].is_number();
                if (matrix) values.push_back(b[r][c].get<double>());
            }
        }
        if (!matrix)
            throw NotImplementedError(refusal(
                node, function, "by a b that is not a constant matrix (a list of equal rows of numbers)"));
        const auto k = static_cast<std::int64_t>(transpose_b ? cols : rows);
        const auto units = static_cast<std::int64_t>(transpose_b ? rows : cols);
        if (rank < 2 || in[static_cast<std::size_t>(rank - (transpose_a ? 2 : 1))] != k)
            throw InvalidModelError(fmt::format(
                "Keras TFOpLambda layer '{}' (linalg.matmul): an input of shape {}{} by a {}x{} matrix{}", node.name,
                sizes_json(in).dump(), transpose_a ? " transposed" : "", rows, cols,
                transpose_b ? " transposed" : ""));
        if (transpose_a) {
            // The transposed input by the constant matrix: the product of two operands, the
            // matrix a float constant its second.
            plan.constants.push_back(NdArray::from_doubles(
                values, NdShape{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)}, DType::Float32));
            AILayerDescription d;
            d.layer_type = AILayerType::GEMM;
            d.original_layer_type = std::string("MatMul");
            d.attributes = std::make_shared<ValueMap>(ValueMap{{"alpha", Value(1.0)},
                                                               {"beta", Value(1.0)},
                                                               {"transa", Value(1)},
                                                               {"transb", Value(transpose_b ? 1 : 0)},
                                                               {"transout", Value(false)},
                                                               {"keep_num_dims", Value(true)}});
            plan.layers.push_back(std::move(d));
            if (rank == 2) plan.layers.push_back(keras_reshape_step(node.name + "_product", {in[1], units}));
            return plan;
        }
        NdArray kernel = NdArray::from_doubles(values, NdShape{static_cast<std::int64_t>(rows),
                                                               static_cast<std::int64_t>(cols)},
                                               DType::Float32);
        if (transpose_b) {
            std::vector<double> swapped(values.size());
            for (std::size_t r = 0; r < rows; ++r)
                for (std::size_t c = 0; c < cols; ++c) swapped[c * rows + r] = values[r * cols + c];
            kernel = NdArray::from_doubles(swapped, NdShape{k, units}, DType::Float32);
        }
        plan.keras_class = "Dense";
        plan.keras_config = {{"name", node.name},   {"units", units},       {"use_bias", false},
                             {"activation", "linear"}, {"dtype", "float32"}, {"trainable", true}};
        plan.keras_weights.push_back(KerasWeight{node.name + "/kernel:0", std::move(kernel)});
        return plan;
    }
    if (function == "gather") {
        const nlohmann::json& i = keyword(node, "indices");
        if (i.is_null()) throw NotImplementedError(refusal(node, function, "without indices"));
        // The indices as a nested list of integers: their sizes and values.
        std::vector<std::int64_t> index_sizes, indices;
        {
            std::vector<const nlohmann::json*> level{&i};
            while (level.front()->is_array()) {
                const std::size_t n = level.front()->size();
                std::vector<const nlohmann::json*> next;
                for (const nlohmann::json* e : level) {
                    if (!e->is_array() || e->size() != n)
                        throw NotImplementedError(refusal(
                            node, function,
                            fmt::format("with indices = {} (only integers known when the model is saved, in "
                                        "equal rows, are taken)",
                                        i.dump())));
                    for (const nlohmann::json& x : *e) next.push_back(&x);
                }
                index_sizes.push_back(static_cast<std::int64_t>(n));
                level = std::move(next);
                if (level.empty()) break;
            }
            for (const nlohmann::json* e : level) {
                if (!e->is_number_integer())
                    throw NotImplementedError(refusal(
                        node, function,
                        fmt::format("with indices = {} (only integers known when the model is saved are taken)",
                                    i.dump())));
                indices.push_back(e->get<std::int64_t>());
            }
        }
        const auto index_rank = static_cast<std::int64_t>(index_sizes.size());
        const nlohmann::json& b = keyword(node, "batch_dims");
        std::int64_t batch_dims = b.is_null() ? 0 : integer(node, function, "batch_dims", b);
        if (batch_dims < 0) batch_dims += index_rank;
        if (batch_dims < 0 || batch_dims > index_rank || batch_dims >= rank)
            throw InvalidModelError(fmt::format(
                "Keras TFOpLambda layer '{}' (gather): batch_dims {} for indices of rank {} and an input of rank {}",
                node.name, b.dump(), index_rank, rank));
        // TensorFlow's axis defaults to batch_dims.
        const nlohmann::json& a = keyword(node, "axis");
        // Along the batch axis (no axis, or 0): the samples the indices pick, a new batch.
        std::int64_t axis = a.is_null() ? batch_dims : integer(node, function, "axis", a);
        if (axis != 0 && axis != -rank) axis = data_axis(node, function, axis, rank);
        if (axis < 0) axis += rank;
        if (axis < batch_dims)
            throw InvalidModelError(fmt::format(
                "Keras TFOpLambda layer '{}' (gather): axis {} before batch_dims {}", node.name, axis, batch_dims));
        // The leading batch_dims axes pair the input's with the indices'. Of size one each (the
        // batch of one a run computes), each sample takes all the indices: a plain gather of the
        // indices behind those axes. Paired axes after the batch above one take each their own
        // row of indices: an element gather (below).
        bool paired = false;
        for (std::int64_t k = 0; k < batch_dims; ++k) {
            const std::int64_t have = in[static_cast<std::size_t>(k)], want = index_sizes[static_cast<std::size_t>(k)];
            if (k > 0 && have != want)
                throw InvalidModelError(fmt::format(
                    "Keras TFOpLambda layer '{}' (gather): batch_dims {}: axis {} of the indices has size {}, of the "
                    "input {}",
                    node.name, batch_dims, k, want, have));
            if (k == 0 && want == have && have > 1) {
                // A fixed batch paired with the indices' first axis: under a new batch of one
                // (paired with a new first axis of one of the indices) it is one more paired axis
                // after the batch; then TensorFlow's sizes.
                KerasLayerNode under = node;
                for (KerasOperand& o : under.operands) {
                    if (o.tensor) continue;
                    if (o.keyword == "indices") o.constant = nlohmann::json::array({o.constant});
                    if (o.keyword == "batch_dims") o.constant = batch_dims + 1;
                    if (o.keyword == "axis") o.constant = axis + 1;
                }
                if (std::none_of(under.operands.begin(), under.operands.end(),
                                 [](const KerasOperand& o) { return !o.tensor && o.keyword == "axis"; }))
                    under.operands.push_back(KerasOperand{std::nullopt, axis + 1, "axis"});
                TfOpLambdaPlan inner = tf_op_lambda_plan(under, function, {under_one(in)});
                std::vector<std::int64_t> out(in.begin(), in.begin() + axis);
                out.insert(out.end(), index_sizes.begin() + batch_dims, index_sizes.end());
                out.insert(out.end(), in.begin() + axis + 1, in.end());
                inner.layers.insert(inner.layers.begin(), keras_reshape_step(node.name + "_under", under_one(in)));
                inner.lead = 1;
                inner.layers.front().name = node.name + "_under";
                if (inner.layers.size() > 1 && inner.layers[1].name.empty()) inner.layers[1].name = node.name + "_paired";
                inner.layers.push_back(tf_sizes_step(inner, node.name + "_sizes", out));
                return inner;
            }
            if (k == 0 && (want != 1 || have != 1))
                throw NotImplementedError(refusal(
                    node, function,
                    fmt::format("with batch_dims = {} over a batch of {} (the batch axis is taken at one)",
                                batch_dims, std::max(want, have))));
            paired = paired || have != 1;
        }
        index_sizes.erase(index_sizes.begin(), index_sizes.begin() + batch_dims);
        const nlohmann::json& v = keyword(node, "validate_indices");
        if (!v.is_null() && !v.is_boolean())
            throw NotImplementedError(
                refusal(node, function, fmt::format("with validate_indices = {}", v.dump())));
        if (indices.empty()) throw NotImplementedError(refusal(node, function, "of no index"));
        // TensorFlow refuses an index outside the axis (a negative one too).
        const std::int64_t size = in[static_cast<std::size_t>(axis)];
        // A batch other than one a run computes may hold more samples.
        for (const std::int64_t k : indices)
            if (axis == 0 && size == 1 && (k < 0 || k >= size))
                throw NotImplementedError(refusal(
                    node, function,
                    fmt::format("along the batch axis at index {} (a run computes a batch of {}); TensorFlow refuses that "
                                "index at a batch of {} too",
                                k, size, size)));
        for (const std::int64_t k : indices)
            if (k < 0 || k >= size)
                throw InvalidModelError(fmt::format(
                    "Keras TFOpLambda layer '{}' (gather): index {} of axis {} of size {}",
                    node.name, k, axis, size));
        if (paired) {
            // Element gather along the axis: the indices spread to the data's axes (after the
            // batch), the row of the paired axes repeated over the axes between them and the
            // axis and over those after it, the gathered indices flattened to one axis; a
            // reshape then gives TensorFlow's shape (the indices' own axes in place of the axis).
            std::int64_t taken = 1;
            for (const std::int64_t v : index_sizes) taken *= v;
            std::vector<std::int64_t> spread(in.begin() + 1, in.end());
            spread[static_cast<std::size_t>(axis - 1)] = taken;
            std::int64_t pairs = 1, between = 1, after = 1;
            for (std::int64_t k = 1; k < batch_dims; ++k) pairs *= in[static_cast<std::size_t>(k)];
            for (std::int64_t k = batch_dims; k < axis; ++k) between *= in[static_cast<std::size_t>(k)];
            for (std::int64_t k = axis + 1; k < rank; ++k) after *= in[static_cast<std::size_t>(k)];
            std::vector<double> values;
            values.reserve(static_cast<std::size_t>(pairs * between * taken * after));
            for (std::int64_t p = 0; p < pairs; ++p)
                for (std::int64_t m = 0; m < between; ++m)
                    for (std::int64_t j = 0; j < taken; ++j)
                        for (std::int64_t r = 0; r < after; ++r)
                            values.push_back(static_cast<double>(indices[static_cast<std::size_t>(p * taken + j)]));
            plan.constants.push_back(NdArray::from_doubles(values, NdShape(spread.begin(), spread.end()), DType::Int32));
            AILayerDescription d;
            d.layer_type = AILayerType::GATHER_ELEMENTS;
            d.attributes = std::make_shared<ValueMap>();
            d.attributes->insert_or_assign("orig_axis", Value(axis));
            plan.layers.push_back(std::move(d));
            ShapeValues out(in.begin(), in.begin() + axis);
            out.insert(out.end(), index_sizes.begin(), index_sizes.end());
            out.insert(out.end(), in.begin() + axis + 1, in.end());
            if (index_sizes.size() != 1) {
                AILayerDescription r;
                r.name = node.name + "_shape";
                r.layer_type = AILayerType::RESHAPE;
                r.attributes = std::make_shared<ValueMap>();
                ValueList dims;
                for (auto v : out) dims.emplace_back(v);
                r.attributes->insert_or_assign("shape", Value(std::move(dims)));
                r.shapes.output_dl = {
                    std::make_shared<AIShape>(out, AIShape::build_shape_map(true, true, out.size()))};
                plan.layers.push_back(std::move(r));
            }
            return plan;
        }
        if (axis == 0) {
            // Every index picks the one sample (an index past it stopped above): the sample
            // repeated once per index, in the indices' shape in front of its other axes.
            std::vector<std::int64_t> out(index_sizes.begin(), index_sizes.end());
            out.insert(out.end(), in.begin() + 1, in.end());
            if (in.front() != 1) {
                // A fixed batch above one: the samples picked along it under a new batch of one.
                std::vector<double> values(indices.begin(), indices.end());
                plan.constants.push_back(
                    NdArray::from_doubles(values, NdShape(index_sizes.begin(), index_sizes.end()), DType::Int32));
                plan.layers.push_back(keras_reshape_step(node.name + "_under", under_one(in)));
                plan.lead = 1;
                AILayerDescription d;
                d.name = node.name + "_picked";
                d.layer_type = AILayerType::GATHER;
                d.attributes = std::make_shared<ValueMap>();
                d.attributes->insert_or_assign("orig_axis", Value(std::int64_t{1}));
                d.attributes->insert_or_assign("indices_rank", Value(static_cast<std::int64_t>(index_sizes.size())));
                plan.layers.push_back(std::move(d));
                plan.layers.push_back(tf_sizes_step(plan, node.name + "_sizes", out));
                return plan;
            }
            if (out.empty())
                throw NotImplementedError(refusal(node, function, "of one index along the only axis"));
            const auto count = static_cast<std::int64_t>(indices.size());
            if (count > 1) {
                std::vector<std::int64_t> repeats(in.size(), 1);
                repeats.front() = count;
                AILayerDescription t;
                t.layer_type = AILayerType::TILE;
                t.attributes = std::make_shared<ValueMap>();
                t.attributes->insert_or_assign("repeats", Value(repeats));
                plan.layers.push_back(std::move(t));
            }
            plan.layers.push_back(keras_reshape_step(node.name + "_picked", out));
            return plan;
        }
        std::vector<double> values(indices.begin(), indices.end());
        plan.constants.push_back(
            NdArray::from_doubles(values, NdShape(index_sizes.begin(), index_sizes.end()), DType::Int32));
        AILayerDescription d;
        d.layer_type = AILayerType::GATHER;
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("orig_axis", Value(axis));
        // The indices' own rank: the batch-led constant's first axis is none of theirs.
        d.attributes->insert_or_assign("indices_rank", Value(static_cast<std::int64_t>(index_sizes.size())));
        plan.layers.push_back(std::move(d));
        return plan;
    }
    if (function == "image.resize") {
        plan.layers.push_back(image_resize_layer(node, function, in));
        return plan;
    }
    if (function == "math.argmax" || function == "math.argmin") {
        // TensorFlow's default axis is 0, the batch.
        const nlohmann::json& a = keyword(node, "axis");
        const std::int64_t given = a.is_null() ? 0 : integer(node, function, "axis", a);
        // Along the batch: under a new batch of one, then TensorFlow's sizes (the other axes).
        const bool along_batch = given == 0 || given == -rank;
        const std::int64_t axis = along_batch ? 1 : data_axis(node, function, given, rank);
        if (along_batch) {
            plan.layers.push_back(keras_reshape_step(node.name + "_under", under_one(in)));
            plan.lead = 1;
        }
        // The indices are written as int32 whichever integer type the model asks for.
        const nlohmann::json& t = keyword(node, "output_type");
        if (!t.is_null() && !(t.is_string() && (t == "int64" || t == "int32")))
            throw NotImplementedError(
                refusal(node, function, fmt::format("with output_type {}", t.dump())));
        AILayerDescription d;
        d.layer_type = AILayerType::ARGMINMAX;
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("is_min",
                                       Value(std::int64_t{function == "math.argmin" ? 1 : 0}));
        d.attributes->insert_or_assign("orig_axis", Value(axis));
        d.attributes->insert_or_assign("keepdims", Value(std::int64_t{0}));
        // TensorFlow gives the first of equal values.
        d.attributes->insert_or_assign("select_last_index", Value(std::int64_t{0}));
        if (along_batch) d.name = node.name + "_index";
        plan.layers.push_back(std::move(d));
        if (along_batch) {
            // The indices keep their integer type through the reshape.
            AILayerDescription r = tf_sizes_step(plan, node.name + "_sizes", {in.begin() + 1, in.end()});
            r.formats.insert_or_assign("out_0", std::make_shared<AIFormat>(AIFormatType::SIGNED, 32));
            plan.layers.push_back(std::move(r));
        }
        return plan;
    }
    if (function == "pad") {
        const nlohmann::json& p = keyword(node, "paddings");
        std::vector<std::int64_t> flat;
        bool pairs = p.is_array() && static_cast<std::int64_t>(p.size()) == rank;
        for (std::size_t i = 0; pairs && i < p.size(); ++i) {
            pairs = p[i].is_array() && p[i].size() == 2 && p[i][0].is_number_integer() &&
                    p[i][1].is_number_integer();
            if (pairs)
                for (const nlohmann::json& v : p[i]) flat.push_back(v.get<std::int64_t>());
        }
        if (!pairs)
            throw NotImplementedError(refusal(
                node, function,
                fmt::format("with paddings {} (a constant [before, after] pair per axis of the rank "
                            "{} input is taken)",
                            p.dump(), rank)));
        const nlohmann::json& m = keyword(node, "mode");
        std::string mode = m.is_null() ? "CONSTANT" : m.is_string() ? m.get<std::string>() : "";
        std::transform(mode.begin(), mode.end(), mode.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (mode != "constant" && mode != "reflect" && mode != "symmetric")
            throw NotImplementedError(refusal(node, function, fmt::format("with mode {}", m.dump())));
        const nlohmann::json& c = keyword(node, "constant_values");
        if (!c.is_null() && !c.is_number())
            throw NotImplementedError(
                refusal(node, function, fmt::format("with constant_values = {}", c.dump())));
        // Padding the batch axis: the input under a new batch of one, its old batch a data axis
        // the pad widens, reshaped to lead again.
        const bool batch_padded = flat[0] > 0 || flat[1] > 0;
        std::vector<std::int64_t> under{1};
        under.insert(under.end(), in.begin(), in.end());
        const std::vector<std::int64_t>& padded_shape = batch_padded ? under : in;
        const std::int64_t shift = batch_padded ? 1 : 0;
        const ShapeMap map =
            AIShape(ShapeValues(padded_shape.begin(), padded_shape.end()), true).get_shape_map();
        ValueMap pads;
        std::vector<std::int64_t> out;
        for (std::int64_t i = 0; i < rank; ++i) {
            const std::int64_t before = flat[2 * i], after = flat[2 * i + 1];
            out.push_back(in[static_cast<std::size_t>(i)] + before + after);
            if (before < 0 || after < 0)
                throw InvalidModelError(fmt::format(
                    "Keras TFOpLambda layer '{}' (pad): negative padding ({}, {}) on axis {}",
                    node.name, before, after, i));
            // A mirror takes at most the axis's size less one (reflect) or its size (symmetric).
            const std::int64_t most = in[static_cast<std::size_t>(i)] - (mode == "reflect" ? 1 : 0);
            if (mode != "constant" && (before > most || after > most))
                throw InvalidModelError(fmt::format(
                    "Keras TFOpLambda layer '{}' (pad): padding ({}, {}) of axis {} of size {} in "
                    "mode {}",
                    node.name, before, after, i, in[static_cast<std::size_t>(i)], mode));
            if (before == 0 && after == 0) continue;
            pads.insert_or_assign(axis_value(map[static_cast<std::size_t>(i + shift)]).as_string(),
                                  Value::list({Value(before), Value(after)}));
        }
        if (batch_padded) plan.layers.push_back(keras_reshape_step(node.name + "_under", under));
        AILayerDescription d;
        d.layer_type = AILayerType::PAD;
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("pads", Value(std::move(pads)));
        d.attributes->insert_or_assign("mode", Value(mode));
        d.attributes->insert_or_assign("constant_value", Value(c.is_null() ? 0.0 : c.get<double>()));
        plan.layers.push_back(std::move(d));
        if (batch_padded) plan.layers.push_back(keras_reshape_step(node.name + "_padded", out));
        return plan;
    }
    if (function == "tile") {
        const std::vector<std::int64_t> m =
            integers(node, function, "multiples", keyword(node, "multiples"));
        if (static_cast<std::int64_t>(m.size()) != rank ||
            std::any_of(m.begin(), m.end(), [](std::int64_t v) { return v < 1; }))
            throw InvalidModelError(fmt::format(
                "Keras TFOpLambda layer '{}' (tile): multiples {} of an input of rank {} (one "
                "count of at least 1 per axis)",
                node.name, sizes_json(m).dump(), rank));
        AILayerDescription d;
        d.layer_type = AILayerType::TILE;
        d.attributes = std::make_shared<ValueMap>();
        d.attributes->insert_or_assign("repeats", Value(m));
        plan.layers.push_back(std::move(d));
        return plan;
    }
    std::vector<std::int64_t> target;  // the output's sizes after the batch
    if (function == "reshape") {
        const std::vector<std::int64_t> shape =
            integers(node, function, "shape", keyword(node, "shape"));
        // The batch stays first: -1, or 1 where the input's batch is 1. Another first size at a
        // batch of one is a new batch of that size, the elements in their order.
        if (!shape.empty() && shape.front() != -1 && !(shape.front() == 1 && in.front() == 1)) {
            std::int64_t total = 1, known = 1, unknown = 0;
            for (const std::int64_t v : in) total *= v;
            for (const std::int64_t v : shape) {
                if (v == -1) ++unknown;
                else known *= v;
            }
            std::vector<std::int64_t> out = shape;
            if (unknown == 1 && known > 0 && total % known == 0)
                for (auto& v : out)
                    if (v == -1) v = total / known;
            std::int64_t count = 1;
            for (const std::int64_t v : out) count *= v;
            if (unknown > 1 || count != total ||
                std::any_of(out.begin(), out.end(), [](std::int64_t v) { return v < 1; }))
                throw InvalidModelError(fmt::format(
                    "Keras TFOpLambda layer '{}' (reshape): {} elements of shape {} to {} ({})", node.name, total,
                    sizes_json(in).dump(), sizes_json(shape).dump(),
                    in.front() == 1 ? "a run computes a batch of one" : "the model's fixed batch"));
            plan.layers.push_back(keras_reshape_step(node.name, out));
            return plan;
        }
        if (shape.empty())
            throw NotImplementedError(
                refusal(node, function, "to [] (the first size must keep the batch: -1)"));
        target.assign(shape.begin() + 1, shape.end());
    } else if (function == "expand_dims") {
        std::int64_t axis = integer(node, function, "axis", keyword(node, "axis"));
        if (axis < 0) axis += rank + 1;
        if (axis < 0 || axis > rank)
            throw InvalidModelError(fmt::format(
                "Keras TFOpLambda layer '{}' (expand_dims): axis {} of an input of rank {}",
                node.name, integer(node, function, "axis", keyword(node, "axis")), rank));
        // Before the batch axis: a batch of one in front of the old one, the same elements.
        if (axis == 0 && in.front() != 1) {
            // A batch of one in front of the fixed batch: the same elements.
            plan.layers.push_back(keras_reshape_step(node.name, under_one(in)));
            return plan;
        }
        if (axis == 0) {
            target = in;
        } else {
            target.assign(in.begin() + 1, in.end());
            target.insert(target.begin() + (axis - 1), 1);
        }
    } else if (function == "squeeze") {
        const nlohmann::json& a = keyword(node, "axis");
        std::set<std::int64_t> drop;
        if (a.is_null()) {
            for (std::int64_t i = 1; i < rank; ++i)
                if (in[static_cast<std::size_t>(i)] == 1) drop.insert(i);
        } else {
            for (const std::int64_t axis : integers(node, function, "axis", a)) {
                const std::int64_t i = data_axis(node, function, axis, rank);
                if (in[static_cast<std::size_t>(i)] != 1)
                    throw InvalidModelError(fmt::format(
                        "Keras TFOpLambda layer '{}' (squeeze): axis {} has size {}, not 1",
                        node.name, axis, in[static_cast<std::size_t>(i)]));
                drop.insert(i);
            }
        }
        for (std::int64_t i = 1; i < rank; ++i)
            if (!drop.contains(i)) target.push_back(in[static_cast<std::size_t>(i)]);
    } else if (function == "transpose") {
        const nlohmann::json& c = keyword(node, "conjugate");
        if (!c.is_null() && !(c.is_boolean() && !c.get<bool>()))
            throw NotImplementedError(
                refusal(node, function, fmt::format("with conjugate = {}", c.dump())));
        const nlohmann::json& p = keyword(node, "perm");
        if (p.is_null())
            throw NotImplementedError(
                refusal(node, function, "without perm (it reverses the batch axis too)"));
        std::vector<std::int64_t> perm = integers(node, function, "perm", p);
        std::vector<std::int64_t> sorted = perm;
        for (auto& v : sorted)
            if (v < 0) v += rank;
        std::sort(sorted.begin(), sorted.end());
        bool full = static_cast<std::int64_t>(sorted.size()) == rank;
        for (std::int64_t i = 0; full && i < rank; ++i)
            full = sorted[static_cast<std::size_t>(i)] == i;
        if (!full)
            throw InvalidModelError(fmt::format(
                "Keras TFOpLambda layer '{}' (transpose): perm {} of an input of rank {}",
                node.name, p.dump(), rank));
        for (auto& v : perm)
            if (v < 0) v += rank;
        if (perm.front() != 0) {
            // A batch of one moved among axes that keep their order: the same elements, a new
            // shape (its first size the new batch).
            std::vector<std::int64_t> kept;
            for (const std::int64_t v : perm)
                if (in[static_cast<std::size_t>(v)] != 1) kept.push_back(v);
            std::vector<std::int64_t> out;
            for (const std::int64_t v : perm) out.push_back(in[static_cast<std::size_t>(v)]);
            if (in.front() == 1 && std::is_sorted(kept.begin(), kept.end())) {
                plan.layers.push_back(keras_reshape_step(node.name, out));
                return plan;
            }
            // The batch moved among axes that change order, or a fixed batch moved: under a new
            // batch of one the permutation moves data axes alone, then TensorFlow's sizes.
            std::vector<std::int64_t> moved{0};
            for (const std::int64_t v : perm) moved.push_back(v + 1);
            plan.layers.push_back(keras_reshape_step(node.name + "_under", under_one(in)));
            AILayerDescription t = transpose_step(moved);
            t.name = node.name + "_moved";
            plan.layers.push_back(std::move(t));
            plan.layers.push_back(keras_reshape_step(node.name + "_sizes", out));
            return plan;
        }
        plan.keras_class = "Permute";
        plan.keras_config = {{"name", node.name},
                             {"dims", sizes_json({perm.begin() + 1, perm.end()})},
                             {"dtype", "float32"}};
        return plan;
    } else {
        throw AssertionError(fmt::format("TFOpLambda function '{}' has no plan", function));
    }
    plan.keras_class = "Reshape";
    plan.keras_config = {
        {"name", node.name}, {"target_shape", sizes_json(target)}, {"dtype", "float32"}};
    return plan;
}

}  // namespace corvane
