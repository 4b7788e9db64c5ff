// A convolution made from an ONNX Conv or QLinearConv node takes its weights, its bias and the
// quantisation entries of QLinearConv from constant inputs of the node, and derives from the
// weights what a TFLite import reads from the operator: filter count, depthwise flag, filter
// size, default dilation, bias flag and the explicit pads.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/bias_codes.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/conv_2d/conv_2d_values.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/onnx_utils.hpp"
#include "irs/helpers/shape_utils.hpp"

namespace corvane {

namespace {

const char* const kNotConstant = "Convolution with multiple not constant inputs not supported";

bool is_integer_type(DType t) { return t != DType::Float32 && t != DType::Float64 && t != DType::Float16; }

std::vector<AIZeroPoint> zero_points(const NdArray& a) {
    std::vector<AIZeroPoint> out;
    if (is_integer_type(a.dtype())) {
        for (auto z : a.to_int64s()) out.emplace_back(z);
    } else {
        for (auto z : a.to_doubles()) out.emplace_back(z);
    }
    return out;
}

ValueMapPtr values_record(NdArrayPtr values) {
    auto rec = std::make_shared<ValueMap>();
    rec->insert_or_assign("values", Value(std::move(values)));
    return rec;
}

}  // namespace

std::set<std::string> Conv2D::get_json_input_layers() const {
    return {"Conv1D", "Conv2D", "DepthwiseConv1D", "DepthwiseConv2D", "SeparableConv1D", "SeparableConv2D"};
}

void Conv2D::absorb_constant_inputs(const ShapeList& input_shapes, const std::optional<ValueArrays>& input_values) {
    // A layer that knows its filter count is complete.
    if (is_attribute("num_filters") && !get_attribute("num_filters").is_none()) return;
    const Value orig = get_attribute("orig_num_filters", Value());
    if (!is_attribute("num_filters") && !orig.is_none()) {
        set_attribute("num_filters", orig);
        return;
    }

    // Everything is read and checked before the first write, so that a refused layer stays as
    // it was.
    const ValueArrays none_given;
    const ValueArrays& v = input_values ? *input_values : none_given;
    auto entry = [&](std::size_t i) -> NdArrayPtr { return i < v.size() ? v[i] : nullptr; };
    const std::string type = get_original_layer_type().value_or("");
    ParamList params = get_params();
    std::vector<std::pair<std::string, AIFormatPtr>> formats;

    if (type == "Conv") {
        AIGraph* graph = _graph();
        ai_assert(graph != nullptr, fmt::format("{} is in no graph: its constant inputs have no producers", get_name()));
        const std::vector<AILayerPtr> producers = graph->get_predecessor_layers(this);
        if (producers.size() < 2)
            throw InvalidModelError(fmt::format("The convolution {} has no weights input", get_name()));
        const bool with_bias = producers.size() == 3;
        if (!entry(1) || (with_bias && !entry(2))) throw NotImplementedError(kNotConstant);
        // The producer's own format of the value it hands over.
        auto format_of = [](const AILayer& producer) -> AIFormatPtr {
            const std::string key = producer.is_placeholder() ? "out_0" : "in_0";
            return producer.has_format(key) ? producer.get_format(key) : AIFormat::get_default_float32();
        };
        formats.emplace_back("weights", format_of(*producers[1]));
        params.push_back(values_record(entry(1)));
        if (with_bias) {
            AIFormatPtr f = format_of(*producers[2]);
            NdArrayPtr bias = entry(2);
            // A dequantisation computed in the graph (its zero point not a stored constant) hands
            // over the real values: under its codes' format they are put back to codes, which the
            // kernels read a quantised bias as.
            if (!producers[2]->is_placeholder() && !is_integer_type(bias->dtype()) && f->is_quantized_integer(32)) {
                auto codes = real_bias_as_codes(*bias, *f);
                if (!codes)
                    throw NotImplementedError(fmt::format("The convolution {}: a bias of {} values dequantised "
                                                          "with {} scales", get_name(), bias->size(),
                                                          f->get_scale({}).size()));
                bias = std::make_shared<NdArray>(std::move(*codes));
            }
            formats.emplace_back("bias", f);
            params.push_back(values_record(bias));
        }
    } else if (type == "QLinearConv") {
        if (v.size() != 8 && v.size() != 9)
            throw InvalidModelError(fmt::format("The QLinearConv {} has {} inputs: 8 or 9 are needed", get_name(), v.size()));
        const bool with_bias = v.size() == 9;
        for (std::size_t port = 1; port < v.size(); ++port)
            if (!v[port]) throw NotImplementedError(fmt::format("{}: input {} of {} is not constant", kNotConstant, port, get_name()));
        auto quantized = [&](std::size_t scale_port, std::size_t zero_port) {
            return std::make_shared<const AIFormat>(AIFormat::build_from_numpy(
                v[zero_port]->dtype(), v[scale_port]->to_doubles(), zero_points(*v[zero_port]), AIQuantizerType::UNIFORM));
        };
        formats.emplace_back("in_0", quantized(1, 2));
        formats.emplace_back("out_0", quantized(6, 7));
        formats.emplace_back("weights", quantized(4, 5));
        params.push_back(values_record(v[3]));
        if (with_bias) {
            // The bias is quantised at input scale times weight scale, zero point 0.
            const NdArray& w_scale = *v[4];
            const std::vector<double> in_scale = v[1]->to_doubles();
            if (in_scale.empty()) throw InvalidModelError(fmt::format("The QLinearConv {} has no input scale", get_name()));
            std::vector<double> scales;
            for (double s : w_scale.to_doubles())
                scales.push_back(w_scale.dtype() == DType::Float32
                                     ? static_cast<double>(static_cast<float>(in_scale[0]) * static_cast<float>(s))
                                     : in_scale[0] * s);
            std::vector<AIZeroPoint> zeros(scales.size(), AIZeroPoint(0));
            formats.emplace_back("bias", std::make_shared<const AIFormat>(AIFormat::build_from_numpy(
                                             v[8]->dtype(), std::move(scales), std::move(zeros), AIQuantizerType::UNIFORM)));
            params.push_back(values_record(v[8]));
        }
    }
    if (params.empty() || !params[0] || !params[0]->contains("values") || !params[0]->at("values").as_array())
        throw AssertionError(fmt::format("{} ({}) has no weights to take its filters from", get_name(),
                                         type.empty() ? std::string("no original type") : type));

    NdArrayPtr w = params[0]->at("values").as_array();
    // Weights of three or four spatial axes are a valid model the kernels cannot run.
    if (w->ndim() == 5 || w->ndim() == 6)
        throw NotImplementedError(fmt::format(
            "the convolution {} has weights {} of {} spatial axes; the run-time library convolves "
            "over one or two", get_name(), shape_str(w->shape()), w->ndim() - 2));
    if (w->ndim() != 3 && w->ndim() != 4)
        throw InvalidModelError(fmt::format("The weights of the convolution {} have {} axes, not 3 or 4: {}", get_name(),
                                            w->ndim(), shape_str(w->shape())));
    // The weights' own spatial dimension count (before a one-dimensional kernel gets its W).
    const std::size_t kernel_dims = static_cast<std::size_t>(w->ndim()) - 2;
    const std::int64_t filters = w->dim(0);
    const std::int64_t groups = get_attribute("groups", Value(1)).as_int();
    if (groups < 1) throw InvalidModelError(fmt::format("The convolution {} has {} groups", get_name(), groups));
    const bool depthwise = w->dim(1) == 1 && filters % groups == 0 && groups > 1;
    if (w->ndim() == 3) {
        // A one-dimensional kernel: a trailing W of one.
        w = std::make_shared<NdArray>(w->reshape({w->dim(0), w->dim(1), w->dim(2), 1}));
        auto rec = std::make_shared<ValueMap>(*params[0]);
        rec->insert_or_assign("values", Value(w));
        params[0] = rec;
    }
    const ShapeMap axes = depthwise ? ShapeMap{AIShapeMap::CH_IN, AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W}
                                    : ShapeMap{AIShapeMap::CH, AIShapeMap::CH_IN, AIShapeMap::H, AIShapeMap::W};
    const auto weight_shape = std::make_shared<AIShape>(ShapeValues(w->shape().begin(), w->shape().end()), axes);
    const ShapeValues filter_size = weight_shape->get_values(ShapeMap{AIShapeMap::H, AIShapeMap::W});
    AIShapePtr bias_shape;
    if (params.size() > 1) {
        const NdArrayPtr& b = params[1] && params[1]->contains("values") ? params[1]->at("values").as_array() : nullptr;
        if (!b || b->ndim() != 1)
            throw InvalidModelError(fmt::format("The bias of the convolution {} is not one-dimensional{}", get_name(),
                                                b ? ": " + shape_str(b->shape()) : std::string()));
        bias_shape = std::make_shared<AIShape>(ShapeValues{b->dim(0)}, ShapeMap{AIShapeMap::CH});
    }
    const bool set_dilation = !is_attribute("dilation") || get_attribute("dilation").is_none();
    Value dilation;
    if (set_dilation && is_attribute("orig_dilation") && !get_attribute("orig_dilation").is_none()) {
        // Dilations the node gave without a kernel shape: the weights tell their dimensions now.
        dilation = Value(from_list_to_dict_attr(get_attribute("orig_dilation"), kernel_dims));
    } else if (set_dilation) {
        ValueMap ones;
        ones.insert_or_assign("H", Value(1));
        ones.insert_or_assign("W", Value(1));
        dilation = Value(std::move(ones));
    } else {
        dilation = get_attribute("dilation");
    }
    // The ONNX pads the import kept, resolved now that the filter size is known; a SAME_* strategy
    // also needs the input's spatial sizes, which make the total (windows shift without them).
    std::optional<Value> pad;
    if (is_attribute("orig_pad") && get_attribute("orig_pad").is_list() && !get_attribute("orig_pad").as_list().empty()) {
        std::optional<std::vector<std::int64_t>> space;
        if (!input_shapes.empty() && input_shapes[0]) {
            const ShapeValues values = input_shapes[0]->get_space_values();
            if (!values.empty()) space = std::vector<std::int64_t>(values.begin(), values.end());
        }
        const PaddingMap pads = get_onnx_padding(conv_values::ints(get_attribute("orig_pad")),
                                                 get_attribute("pad_strategy").as_string(),
                                                 std::vector<std::int64_t>(filter_size.begin(), filter_size.end()),
                                                 conv_values::ints(get_attribute("stride")),
                                                 conv_values::dilation_factors(dilation), space);
        ValueMap m;
        m.insert_or_assign("H", pad_pair(pads.at(AIShapeMap::H).first, pads.at(AIShapeMap::H).second));
        m.insert_or_assign("W", pad_pair(pads.at(AIShapeMap::W).first, pads.at(AIShapeMap::W).second));
        pad = Value(std::move(m));
    }

    for (auto& [key, f] : formats) set_format(key, f);
    if (Logger* l = get_logger()) l->debug(fmt::format("Weights shape is {}", weight_shape->str()));
    get_weight_shapes(Implementation::DL).insert_or_assign("weights", weight_shape);
    set_params(params);
    set_attribute("is_depthwise", Value(depthwise));
    if (set_dilation) set_attribute("dilation", dilation);
    set_attribute("filter_size", Value(std::vector<std::int64_t>(filter_size.begin(), filter_size.end())));
    set_attribute("use_bias", Value(bias_shape != nullptr));
    if (bias_shape) get_weight_shapes(Implementation::DL).insert_or_assign("bias", bias_shape);
    set_attribute("num_filters", Value(filters / groups));
    if (pad) set_attribute("pad", std::move(*pad));
}

}  // namespace corvane
