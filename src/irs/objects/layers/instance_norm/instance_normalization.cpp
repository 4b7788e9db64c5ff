#include "irs/objects/layers/instance_norm/instance_normalization.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "formats/import_calls.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layer/rewrite_kind.hpp"
#include "irs/objects/layers/eltwise/eltwise_rewrites.hpp"
#include "irs/objects/layers/onnx_node_info.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/operator_descriptor.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/py_format.hpp"

namespace corvane {

namespace {

AILayerDescription as_instance_norm(AILayerDescription d) {
    d.layer_type = AILayerType::INSTANCE_NORMALIZATION;
    return d;
}

std::int64_t param_size(const AILayer& layer, std::size_t i) {
    const ParamList& p = layer.get_params();
    if (i >= p.size() || !p[i] || !p[i]->contains("values") || !p[i]->at("values").as_array()) return -1;
    return p[i]->at("values").as_array()->size();
}

}  // namespace

InstanceNormalization::InstanceNormalization(AILayerDescription description)
    : AILayer(as_instance_norm(std::move(description)), {"epsilon"}, std::vector<std::string>{"channels_axis"}) {}

void InstanceNormalization::absorb_constant_inputs(const ShapeList&, const std::optional<ValueArrays>& input_values) {
    if (has_params() && get_params().size() == 2) return;
    if (!input_values || input_values->size() < 2) return;
    static const char* const kNames[] = {"", "scale", "bias"};
    if (input_values->size() != 3)
        throw InvalidModelError(fmt::format("InstanceNormalization {} has {} inputs, 3 expected (input, scale, B)",
                                            get_name(), input_values->size()));
    for (std::size_t k = 1; k < 3; ++k)
        if (!(*input_values)[k])
            throw NotImplementedError(fmt::format("InstanceNormalization {}: its {} is computed by the model (only a "
                                                  "constant scale and B are supported)",
                                                  get_name(), kNames[k]));
    ParamList params;
    for (std::size_t k = 1; k < 3; ++k) {
        const NdArray& v = *(*input_values)[k];
        if (v.ndim() != 1)
            throw InvalidModelError(fmt::format("InstanceNormalization {}: its {} has shape {}, one value per channel "
                                                "expected",
                                                get_name(), kNames[k], shape_str(v.shape())));
        add_float_param(params, kNames[k], v.astype(DType::Float32),
                        std::make_shared<AIShape>(ShapeValues{v.size()}, ShapeMap{AIShapeMap::CH}));
    }
    set_params(std::move(params));
}

AILayer::ComputedShapes InstanceNormalization::compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                                              const std::optional<ValueArrays>& values) {
    if (input_shapes.empty() || !input_shapes.front())
        throw AssertionError(fmt::format("InstanceNormalization {} has no input shape", get_name()));
    const AIShape& in = *input_shapes.front();
    if (!has_params() || get_params().size() != 2)
        throw NotImplementedError(fmt::format("InstanceNormalization {}: its scale and B are not constant", get_name()));
    // A reduction without keepdims left the model's samples on CH: the output is the input as the
    // kernel reads it, which a relabelling reshape in front gives it before the batch of one
    // (eltwise_rewrites::relabel_samples_on_channels); the input keeps the reduction's labels until then.
    if (samples_on_channels(in)) {
        ShapeList relabelled = input_shapes;
        relabelled[0] = std::make_shared<AIShape>(samples_put_on_batch(in));
        ComputedShapes out = compute_shapes(graph, relabelled, values);
        out.input_shapes = input_shapes;
        return out;
    }
    // Several samples beside a width and no height (a reduction over H): the batch of one would put
    // them on H, normalised with the rows; the input is relabelled W -> H in front
    // (eltwise_rewrites::relabel_width_as_height) and the output carries the new labels from here.
    if (samples_beside_width_only(in)) {
        ShapeList relabelled = input_shapes;
        relabelled[0] = std::make_shared<AIShape>(width_put_on_height(in));
        ComputedShapes out = compute_shapes(graph, relabelled, values);
        out.input_shapes = input_shapes;
        return out;
    }
    // The model's channels are its axis 1 whatever the import named it: a reduction without keepdims
    // in front can leave them under a spatial label and the normalised axes behind it, CH among them
    // (the kernel, normalising per CH, took the wrong axis: silently so where both sizes agree). The
    // label is kept: the batch-of-one rewrite puts axes in front later. The code holds those axes in
    // the model's order, each channel's values together, which the kernel reads channel by channel.
    const ShapeMap& axes = in.get_shape_map();
    if (!is_attribute("channels_axis") && in.size() > 2 && axes[0] == AIShapeMap::BATCH && axes[1] != AIShapeMap::CH &&
        param_size(*this, 0) == in.get_values()[1] && param_size(*this, 1) == in.get_values()[1])
        set_attribute("channels_axis", Value(std::string(ai_enum_name(axes[1]))));
    const std::optional<AIShapeMap> outer =
        is_attribute("channels_axis") ? ai_enum_from_name<AIShapeMap>(get_attribute("channels_axis").as_string())
                                      : std::nullopt;
    if (outer && !in.has_axis(*outer))
        throw AssertionError(fmt::format("InstanceNormalization {}: its input {} lost the channels' axis {}", get_name(),
                                         to_string(in), ai_enum_name(*outer)));
    const std::int64_t channels = in.get_value(outer ? *outer : AIShapeMap::CH, -1);
    for (std::size_t k = 0; k < 2; ++k)
        if (param_size(*this, k) != channels)
            throw InvalidModelError(fmt::format("InstanceNormalization {}: its {} holds {} values for the {} channels of "
                                                "its input {}",
                                                get_name(), k == 0 ? "scale" : "B", param_size(*this, k), channels,
                                                to_string(in)));
    ComputedShapes out;
    out.input_shapes = input_shapes;
    out.output_shapes = {input_shapes.front()};
    return out;
}

std::optional<AIShape> InstanceNormalization::channels_outer_view() const {
    if (!is_attribute("channels_axis")) return std::nullopt;
    const auto label = ai_enum_from_name<AIShapeMap>(get_attribute("channels_axis").as_string());
    const ShapeList& in = get_shapes(Direction::INPUT, Implementation::DL);
    if (!label || in.empty() || !in.front() || !in.front()->has_axis(*label))
        throw AssertionError(fmt::format("InstanceNormalization {}: no input holding its channels' axis", get_name()));
    const AIShape& s = *in.front();
    const ShapeMap& axes = s.get_shape_map();
    const auto at = static_cast<std::size_t>(std::find(axes.begin(), axes.end(), *label) - axes.begin());
    // The kernel's view of the same bytes: the samples (the batch, a model batch held in n), then
    // each channel's values together. That holds only where the code keeps the axes in this order.
    ShapeMap model_order;
    for (AIShapeMap a : axes)
        if (!(a == AIShapeMap::BATCH && s.get_value(AIShapeMap::BATCH, 1) == 1)) model_order.push_back(a);
    const bool outer_in_n = std::all_of(axes.begin(), axes.begin() + static_cast<std::ptrdiff_t>(at),
                                        [](AIShapeMap a) { return a == AIShapeMap::BATCH || n_label(a); });
    if (!outer_in_n || s.to_c_channel_last().get_shape_map() != model_order)
        throw NotImplementedError(fmt::format(
            "InstanceNormalization {}: its input {} holds the model's channels on axis {}, which the code does not "
            "keep outside the normalised axes in the model's order",
            get_name(), s.str(), ai_enum_name(*label)));
    ShapeValues v(s.get_values().begin(), s.get_values().begin() + static_cast<std::ptrdiff_t>(at));
    ShapeMap m(axes.begin(), axes.begin() + static_cast<std::ptrdiff_t>(at));
    std::int64_t count = 1;
    for (std::size_t k = at + 1; k < axes.size(); ++k) count *= s.get_values()[k];
    v.insert(v.end(), {1, count, s.get_values()[at]});
    m.insert(m.end(), {AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
    return AIShape(std::move(v), std::move(m)).to_c_channel_last();
}

void InstanceNormalization::check_c_implementation(const OptimizationObjective*, Context*) {
    // A model batch above one is an outer axis in the tensors' n by now (the batch-of-one rewrite),
    // which the kernel normalises sample by sample.
    const ShapeList& in = get_shapes(Direction::INPUT, Implementation::DL);
    if (!in.empty() && in.front() && in.front()->get_value(AIShapeMap::BATCH, 1) > 1)
        throw NotImplementedError("InstanceNormalization with batch size larger than 1 is not supported");
    // An axis of the sample other than H and W (the depth of a five-axis input, after its
    // channels) is counted into the tensors' n, which the kernel takes for separate samples: each
    // depth slice would be normalised on its own. The code holds the spatial axes channel last, in
    // the model's order, so the kernel is given a view of the same bytes whose H spans all of them
    // but the innermost (D x H, W); the axes before the channels (a model batch) stay in n.
    std::optional<AIShape> view;
    if (const std::optional<AIShape> rows = channels_outer_view(); rows) {
        view = rows;
    } else if (!in.empty() && in.front()) {
        const AIShape& s = *in.front();
        const ShapeMap& axes = s.get_shape_map();
        const auto ch = std::find(axes.begin(), axes.end(), AIShapeMap::CH);
        bool other = false;
        for (auto a = ch == axes.end() ? axes.end() : ch + 1; a != axes.end(); ++a)
            other = other || (*a != AIShapeMap::H && *a != AIShapeMap::W && s.get_value(*a, 1) > 1);
        if (other) {
            const auto at = static_cast<std::size_t>(ch - axes.begin());
            const std::size_t spatial = axes.size() - at - 1;
            // The code's order: the axes before CH, then the spatial ones as the model has them, CH last.
            ShapeMap code_order(axes.begin(), axes.begin() + static_cast<std::ptrdiff_t>(at));
            code_order.insert(code_order.end(), ch + 1, axes.end());
            code_order.push_back(AIShapeMap::CH);
            const ShapeMap held = s.to_c_channel_last().get_shape_map();
            ShapeMap expected;
            for (std::size_t k = 0; k < code_order.size(); ++k)
                if (!(code_order[k] == AIShapeMap::BATCH && s.get_value(AIShapeMap::BATCH, 1) == 1))
                    expected.push_back(code_order[k]);
            const bool outer_in_n = std::all_of(axes.begin(), ch, [](AIShapeMap a) {
                return a == AIShapeMap::BATCH || n_label(a);
            });
            if (spatial < 2 || held != expected || !outer_in_n)
                throw NotImplementedError(fmt::format(
                    "InstanceNormalization {}: its input {} has a spatial axis besides H and W that the code does not "
                    "hold beside them; the kernel normalises over H and W only",
                    get_name(), s.str()));
            ShapeValues v;
            ShapeMap m;
            for (std::size_t k = 0; k < at; ++k) {
                v.push_back(s.get_values()[k]);
                m.push_back(axes[k]);
            }
            std::int64_t h = 1;
            for (std::size_t k = at + 1; k + 1 < axes.size(); ++k) h *= s.get_values()[k];
            v.insert(v.end(), {h, s.get_values().back(), s.get_value(AIShapeMap::CH)});
            m.insert(m.end(), {AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH});
            view = AIShape(std::move(v), std::move(m)).to_c_channel_last();
        }
    }
    set_c_float_shapes();
    if (view) {
        set_shapes({std::make_shared<AIShape>(*view)}, Direction::INPUT, Implementation::C);
        set_shapes({std::make_shared<AIShape>(*view)}, Direction::OUTPUT, Implementation::C);
    }
}

std::pair<std::vector<std::string>, std::vector<CConf>> InstanceNormalization::render_layer_params(const CConf&) {
    // The kernel's field is a float: the shortest text of the float32 value (ONNX stores a float).
    return {_render_scalar({"eps", "channels_outer"},
                           {py::float32_repr(static_cast<float>(get_attribute("epsilon").as_double())),
                            is_attribute("channels_axis") ? "1" : "0"}),
            {}};
}

std::vector<AILayerDescription> InstanceNormalization::import_onnx_layer(const OnnxImportCall& call) {
    const ValueMap& attr = onnx_node_attributes(call);
    const double epsilon = onnx_epsilon(attr, fmt::format("InstanceNormalization node {}", call.layer_name));
    for (std::size_t k = 1; k <= 2; ++k)
        if (onnx_input_name(call, k).empty())
            throw InvalidModelError(fmt::format("InstanceNormalization node {} has no input {} (scale and B are needed)",
                                                call.layer_name, k));
    AILayerDescription d;
    d.name = call.layer_name;
    d.layer_type = AILayerType::INSTANCE_NORMALIZATION;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("epsilon", Value(epsilon));
    d.formats.insert_or_assign("out_0", AIFormat::get_default_float32());
    return {std::move(d)};
}

const LayerClassInfo InstanceNormalization::class_record{
    .name = "InstanceNormalization",
    .layer_type = AILayerType::INSTANCE_NORMALIZATION,
    .operators = {{}, {"InstanceNormalization"}, {}},
    .construct = &construct_layer<InstanceNormalization>,
    .import_onnx_layer = &InstanceNormalization::import_onnx_layer,
    .is_onnx_channel_first = &InstanceNormalization::is_onnx_channel_first,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description =
        [](OperatorDescriptor& op_desc) {
            op_desc.set_category("normalization function");
            op_desc.set_description("Apply instance normalization");
            op_desc.set_input_data_types(std::vector<std::string>{"float32"});
            op_desc.add_notes("scale and B constants or inputs");
        },
    .rewrites =
        {
            // An input whose samples a reduction left on CH is relabelled first, and so is a
            // (BATCH, CH, W) of several samples without H (they would land on H, normalised with
            // the rows): the pass then visits the new reshape, and this layer on its next visit.
            {RewriteKind::OPT_ADD_BATCH_ONE,
             [](AILayer& l, const AIGraph* g, AILayer* w, Context* c, const OptimizationObjective* o) {
                 const ShapeList& ins = l.get_shapes(Direction::INPUT, Implementation::DL);
                 if (!ins.empty() && ins[0] && samples_on_channels(*ins[0])) return true;
                 if (!ins.empty() && ins[0] && samples_beside_width_only(*ins[0])) return true;
                 const LayerRewrite* base = AILayer::class_record.find_rewrite(RewriteKind::OPT_ADD_BATCH_ONE);
                 return base != nullptr && base->check(l, g, w, c, o);
             },
             [](AILayer& l, AIGraph* g, AILayerFactory* f, AILayer*) {
                 return eltwise_rewrites::relabel_samples_on_channels(l, g, f) ||
                        eltwise_rewrites::relabel_width_as_height(l, g, f) || l._optimize_add_batch_one();
             }},
        },
    .bases = {&InPlaceLayer::class_record},
};

}  // namespace corvane
