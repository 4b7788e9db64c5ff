/*
 * Holds the core of the convolution layer: checks at construction, default attributes, output
 * shapes, operation counts, the step from one spatial axis to two, and the move of unsigned
 * weights to signed ones. The steps share the layer's attribute map and its first parameter
 * record, which holds the weights. compute_shapes turns a padding strategy into explicit pads and
 * stores them, and _conv_shape then reads those pads to size the output. _get_complexity sizes its
 * output through _conv_shape as well, so the pads have to be settled before operations are
 * counted. The class record at the end ties the class to the framework operators it is built for.
 */
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "irs/objects/layers/conv_2d/conv_2d_run_time_weights.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/exceptions.hpp"
#include "irs/objects/ai_format.hpp"
#include "irs/objects/ai_graph.hpp"
#include "irs/objects/labels.hpp"
#include "irs/objects/layer/bias_codes.hpp"
#include "irs/objects/layers/conv_2d/conv_2d_values.hpp"
#include "core/logging.hpp"
#include "utilities/nd_array.hpp"
#include "irs/helpers/shape_utils.hpp"
#include "irs/objects/layers/keras_layer_imports.hpp"
#include "irs/objects/layers/rounding.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "irs/objects/layers/batchless_join.hpp"

namespace corvane {

using conv_values::ints;
using conv_values::pair_text;

// The delegating constructor below passes these two lists; a derived class can hand its own pair
// to the other constructor.
const std::vector<std::string> Conv2D::kMandatoryAttributes{"filter_size", "stride", "use_bias"};
const std::vector<std::string> Conv2D::kOptionalAttributes{
    "dilation",         "groups",       "is_grouped_conv", "num_units", "output_shape", "use_scale_offset",
    "use_threshold",    "pad_strategy", "orig_pad",        "pad",       "num_filters",  "orig_num_filters",
    "orig_dilation",    rounding::kAttribute};
// Kept apart from the optional list because with_always_optional appends them to whatever list a
// constructor receives, so a derived class accepts them without naming them.
const std::vector<std::string> Conv2D::kAlwaysOptionalAttributes{"is_depthwise", "pad_value", "pad_before_conv2d",
                                                                 "out_ch_format", "use_deep_kernels", kRealBias,
                                                                 "steps_in_batch", kScaleProductMultiplier};

namespace {

// Takes the list by value: the caller's list, often the static one above, must not grow with each
// layer built.
std::vector<std::string> with_always_optional(std::vector<std::string> optional) {
    optional.insert(optional.end(), Conv2D::kAlwaysOptionalAttributes.begin(),
                    Conv2D::kAlwaysOptionalAttributes.end());
    return optional;
}

// Sets the type before the base constructor receives the description, so the type passed by the
// constructor wins over one the description came with.
AILayerDescription typed(AILayerDescription d, AILayerType type) {
    d.layer_type = type;
    return d;
}

}  // namespace

Conv2D::Conv2D(AILayerDescription description) : Conv2D(std::move(description), AILayerType::CONV_2D, kMandatoryAttributes, kOptionalAttributes) {}

Conv2D::Conv2D(AILayerDescription description, AILayerType layer_type, std::vector<std::string> mandatory_attributes,
               const std::vector<std::string>& optional_attributes)
    : AILayer(typed(std::move(description), layer_type), std::move(mandatory_attributes),
              with_always_optional(optional_attributes)) {
    // Called from a constructor, this reaches the check of this class even if a derived class has
    // its own, since the derived part does not exist yet.
    check_construction(get_name(), get_all_shapes(), _attributes());
}

// Two independent checks: the filter size against the weights, when shapes are known, and the
// presence of some form of padding, which is needed with or without shapes.
void Conv2D::check_construction(const std::string& name, const LayerShapes& shapes, const ValueMap& attributes) const {
    // A layer may be built before its shapes are known, and then there are no weights to compare.
    // Once one of the six groups is filled, the weights shape has to be there as well, because it
    // is read without a test.
    const bool has_shapes = !(shapes.input_dl.empty() && shapes.input_c.empty() && shapes.output_dl.empty() &&
                              shapes.output_c.empty() && shapes.weight_dl.empty() && shapes.weight_c.empty());
    if (has_shapes) {
        const AIShapePtr& w = shapes.weight_dl.at("weights");
        std::vector<std::int64_t> filter = ints(get_attribute("filter_size"));
        // Both sides are brought to two entries: a filter [3] becomes [3, 1], and weights without
        // a W axis read as W = 1, so a 1-D layer passes before and after it gains its W axis.
        if (filter.size() == 1) filter.push_back(1);
        const std::vector<std::int64_t> weights{w->get_value(AIShapeMap::H), w->get_value(AIShapeMap::W, 1)};
        if (filter != weights)
            throw AssertionError(fmt::format("Mismatch between filter size and weights: {} vs. {}", pair_text(filter),
                                             pair_text(weights)));
    }
    // Only presence counts here, not content. compute_shapes is stricter: by then pad or
    // pad_strategy has to be set, orig_pad alone being refused.
    if (!attributes.contains("pad") && !attributes.contains("orig_pad") && !attributes.contains("pad_strategy"))
        throw AssertionError(fmt::format("pad, orig_pad, pad_strategy not set for {}", name));
}

// Gives pad and dilation the map form, with H and W, that the shape code looks up by axis name. A
// second run changes nothing, since filled entries are kept.
void Conv2D::_normalize_attributes(ValueMap& attributes) {
    // Importers may state "not given" as none, false, an empty map or an empty list; all four
    // count as missing. A number, even 0, does not.
    auto empty = [](const Value& v) {
        return v.is_none() || (v.is_bool() && !v.as_bool()) || (v.is_map() && v.as_map().empty()) ||
               (v.is_list() && v.as_list().empty());
    };
    if (!attributes.contains("pad") || empty(attributes.at("pad"))) {
        ValueMap pad;
        pad.insert_or_assign("H", PaddingLayer::pad_pair(0, 0));
        pad.insert_or_assign("W", PaddingLayer::pad_pair(0, 0));
        attributes.insert_or_assign("pad", Value(std::move(pad)));
    }
    if (attributes.contains("stride")) {
        Value& stride = attributes.at("stride");
        // A 1-D stride [2] becomes [2, 1]: one step along the added W axis, whose extent is one.
        if (stride.is_list() && stride.as_list().size() == 1) stride = Value::list({stride.as_list()[0], Value(1)});
    }
    if (!attributes.contains("dilation") || empty(attributes.at("dilation"))) {
        ValueMap dilation;
        dilation.insert_or_assign("H", Value(1));
        dilation.insert_or_assign("W", Value(1));
        attributes.insert_or_assign("dilation", Value(std::move(dilation)));
    } else {
        Value& dilation = attributes.at("dilation");
        // A dilation given as a plain list or number is refused instead of converted, because the
        // code after this reads it by axis name.
        if (!dilation.is_map())
            throw TypeError(fmt::format("dilation must be an axis map, not {}", dilation.repr()));
        // A map with only H, such as {H: 2}, is completed to {H: 2, W: 1}; a W already there is
        // the model's and stays.
        if (!dilation.as_map().contains("W")) dilation.as_map().insert_or_assign("W", Value(1));
    }
}

// Applies the same [n] to [n, 1] step to the attributes of a pooling joined to the convolution.
// Both keys are read without a test, so they must be present.
void Conv2D::_normalize_pool_attributes(ValueMap& attributes) {
    for (const char* key : {"pool_size", "pool_stride"}) {
        Value& v = attributes.at(key);
        if (v.is_list() && v.as_list().size() == 1) v = Value::list({v.as_list()[0], Value(1)});
    }
}

// Input 0 is the data the filters slide over and has to stay. A list without index 0, the empty
// list included, gives true.
bool Conv2D::input_can_be_removed(const std::vector<int>& input_index) const {
    return std::find(input_index.begin(), input_index.end(), 0) == input_index.end();
}

// Computes the output shape from the filter, stride, pads and dilation, without changing the
// layer. It gives no shape when more than two spatial axes remain or when _filter_output_shape
// finds no size; compute_shapes and _get_complexity both handle that case.
std::optional<AIShape> Conv2D::_conv_shape(const AIShape& in_shape) const {
    const std::vector<std::int64_t> filter = ints(get_attribute("filter_size"));
    const std::vector<std::int64_t> dilation =
        is_attribute("dilation") ? conv_values::dilation_factors(get_attribute("dilation")) : std::vector<std::int64_t>{1, 1};
    // The extent the filter covers with its gaps: 3 taps at dilation 2 reach over 5 positions, and
    // it is this 5 that decides how many places the filter fits.
    const std::vector<std::int64_t> eff = shape_utils::dilated_filter_size(filter, dilation);
    // With steps_in_batch set, one axis counts steps and is not slid over. It is left out only
    // while sizing; the result is built from in_shape, which still has it.
    const AIShape plane = get_attribute("steps_in_batch", Value(false)) == Value(true) ? without_steps_axis(in_shape) : in_shape;
    if (plane.get_space_values().size() > 2) return std::nullopt;
    const auto sizes = _filter_output_shape(plane, eff, ints(get_attribute("stride")), get_attribute("pad"));
    if (!sizes) return std::nullopt;
    const std::int64_t num_filters = get_attribute("num_filters").as_int();
    // num_filters has two meanings. For a grouped convolution it is already the total number of
    // output channels; otherwise it counts per group, so 8 groups with 2 filters each give 16
    // channels.
    const std::int64_t channels = get_attribute("is_grouped_conv", Value(false)).as_bool()
                                      ? num_filters
                                      : num_filters * get_attribute("groups", Value(1)).as_int();
    std::map<AIShapeMap, std::int64_t> updates(sizes->begin(), sizes->end());
    updates[AIShapeMap::CH] = channels;
    // Only the sized spatial axes and CH are replaced. The batch, a steps axis and the order of
    // the axes come over from the input unchanged.
    return in_shape.copy_update(updates);
}

// Gives the spatial sizes after padding alone, before the filter is applied: H = 224 with pads (1,
// 1) gives 226.
std::vector<std::pair<AIShapeMap, std::int64_t>> Conv2D::_pad_conv_output_shape(const AIShape& in_shape, const Value&,
                                                                                 const Value&, const Value& pad) {
    std::vector<std::pair<AIShapeMap, std::int64_t>> out;
    for (AIShapeMap axis : in_shape.get_space_dimensions()) {
        // The D axis of a plane's convolution is not padded (it counts into the batch).
        if (axis == AIShapeMap::D && !pad.as_map().contains("D")) continue;
        // Apart from D, a spatial axis has to have its entry in the pad map, which is why H and W
        // are both filled in beforehand.
        const auto [b, e] = PaddingLayer::read_pad_pair(pad.as_map().at(std::string(ai_enum_name(axis))));
        out.emplace_back(axis, in_shape.get_value(axis) + b + e);
    }
    return out;
}

// Works in stages: relabel an input whose axes carry unsuitable names and start again, check that
// it fits the weights, settle the pads, then size the output. An empty result means no shape could
// be given for this input, while an exception marks a convolution that is not supported or an
// attribute that is missing.
AILayer::ComputedShapes Conv2D::compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                               const std::optional<ValueArrays>& values) {
    ai_assert(!input_shapes.empty() && input_shapes[0], fmt::format("Conv2D {} has no input shape", get_name()));
    // A reduction without keepdims left the model's samples on CH, or a pack of an unpacked batch's
    // samples along another axis named the model's batch a data axis (a channel-last input of four
    // axes leading with it): the output is computed on the input as the convolution reads it, which
    // a relabelling reshape in front gives it before the batch of one
    // (eltwise_rewrites::relabel_samples_on_channels, relabel_leading_axis_as_batch).
    // So is an input whose spatial axes a reduction left as D and W (relabel_depth_as_height), and
    // one whose channels a reduction took away (relabel_channels_reduced_away: the model's axis 1).
    const AIShape& given = *input_shapes[0];
    // The layer's own graph stands in when the caller passes none; without either, the test for
    // reduced channels is left out, as it depends on the graph being channel first.
    const AIGraph* in_graph = graph != nullptr ? graph : get_graph();
    const bool channels_away = in_graph != nullptr && in_graph->get_channel_first() && channels_reduced_away(given);
    // So is a TFLite plane an unpack of five axes left as (BATCH, D, W, CH) or (BATCH, D, H, CH):
    // the kernels slide over its middle positions (relabel_plane).
    if (tflite_plane_labelled_otherwise(*this, given)) {
        // Works on a copy of the list, so the caller's shapes keep their labels. The relabelled
        // shape must no longer meet the test above, or the call would repeat without end.
        ShapeList relabelled = input_shapes;
        relabelled[0] = std::make_shared<AIShape>(plane_on_height_and_width(given));
        return compute_shapes(graph, relabelled, values);
    }
    if (samples_on_channels(given) || leading_axis_is_batch(given) || spatial_as_depth_and_width(given) || channels_away) {
        ShapeList relabelled = input_shapes;
        // The choices are tried in the order of the condition above, so an input that meets
        // several tests gets the first relabelling; the nested call then looks at the result
        // again.
        relabelled[0] = std::make_shared<AIShape>(samples_on_channels(given)    ? samples_put_on_batch(given)
                                                  : leading_axis_is_batch(given) ? leading_axis_put_on_batch(given)
                                                  : channels_away                ? channels_put_behind_batch(given)
                                                                                 : depth_put_on_height(given));
        return compute_shapes(graph, relabelled, values);
    }
    const AIShape& in_shape = *input_shapes[0];
    // An ONNX convolution learns its filters from its constant weights; weights that are a
    // graph input or another node's output never arrive.
    if (!is_attribute("num_filters") && get_original_layer_type() == std::optional<std::string>("Conv"))
        throw NotImplementedError(fmt::format("convolution {}: its weights are computed (a graph input or another "
                                              "node's output); the convolution kernels take constant weights",
                                              get_name()));
    const std::int64_t num_filters = get_attribute("num_filters").as_int();
    const std::int64_t groups = get_attribute("groups", Value(1)).as_int();
    const auto& original = get_original_layer_type();
    // For these ONNX operators a channel-last input gives no shape at all, rather than one
    // computed on axes in another order than the operator's.
    if (in_shape.is_channel_last() && original && (*original == "Conv" || *original == "QLinearConv")) return {};
    // The kernels slide over H and W: an input whose spatial axes carry other names (a reduction
    // without keepdims dropped H of a five-axis tensor, leaving D and W) would slide over the wrong ones.
    const ShapeMap space = in_shape.get_space_dimensions();
    std::vector<std::string> names;
    for (AIShapeMap axis : space) names.emplace_back(ai_enum_name(axis));
    // Only inputs with one or two spatial axes are judged by name here. With three, such as a
    // steps axis beside H and W, the decision falls to _conv_shape.
    if (space.size() <= 2)
        for (AIShapeMap axis : space)
            if (axis != AIShapeMap::H && axis != AIShapeMap::W)
                throw NotImplementedError(fmt::format("convolution {}: its input {} holds its spatial axes as {}; the "
                                                      "kernels slide over H and W",
                                                      get_name(), in_shape.str(), fmt::join(names, " and ")));

    const AIShapePtr& w_shape = get_weight_shapes(Implementation::DL).at("weights");
    const bool dw = get_attribute("is_depthwise", Value(false)).as_bool();
    // Compares input channels with what the weights expect. Ordinary case: 32 channels in 2 groups
    // need CH_IN = 16. Depthwise case: CH_IN = 16 with 2 filters per channel needs 8 input
    // channels. Floating-point division keeps an uneven split from matching: 10 channels in 4
    // groups give 2.5, where integer division would give 2 and could pass.
    const double expected = static_cast<double>(w_shape->get_value(AIShapeMap::CH_IN)) /
                            static_cast<double>(dw ? num_filters : 1);
    const double actual = static_cast<double>(in_shape.get_value(AIShapeMap::CH)) / static_cast<double>(dw ? 1 : groups);
    if (actual != expected) {
        if (Logger* l = get_logger())
            l->debug(fmt::format("Wrong input shape: {} vs. {}", Value(actual).repr(), Value(expected).repr()));
        return {};
    }
    // The strategy is resolved into numbers once, on the first input that gets this far. Later
    // calls find pad set and use it as it stands.
    if (!is_attribute("pad")) {
        if (!is_attribute("pad_strategy"))
            throw AssertionError(fmt::format("pad and padding_strategy attributes are not set for {}", str()));
        const std::string strategy = get_attribute("pad_strategy").as_string();
        Value pad;
        if (strategy == "valid") {
            ValueMap m;
            m.insert_or_assign("H", pad_pair(0, 0));
            m.insert_or_assign("W", pad_pair(0, 0));
            pad = Value(std::move(m));
        } else if (strategy == "causal" || strategy == "same") {
            const auto filter = ints(get_attribute("filter_size"));
            const Value& dil = get_attribute("dilation");
            // The factors go in the order H, W to line up with the filter size, and W is left out
            // where the map lacks it.
            std::vector<std::int64_t> factors{dil.as_map().at("H").as_int()};
            if (dil.as_map().contains("W")) factors.push_back(dil.as_map().at("W").as_int());
            // These strategies depend on the input as well as the filter, so the padding is
            // derived from the dilated filter, the stride and the spatial sizes, again without a
            // steps axis.
            const auto eff = shape_utils::dilated_filter_size(filter, factors);
            std::vector<std::optional<std::int64_t>> space;
            const AIShape plane = get_attribute("steps_in_batch", Value(false)) == Value(true)
                                      ? without_steps_axis(in_shape)
                                      : in_shape;
            for (auto v : plane.get_space_values()) space.emplace_back(v);
            pad = get_padding(get_logger(), strategy, eff, ints(get_attribute("stride")), space);
        } else {
            throw AssertionError(fmt::format("Unexpected pattern strategy for {}: {}", str(), strategy));
        }
        set_attribute("pad", std::move(pad));
    }
    auto out = _conv_shape(in_shape);
    // No size for the output ends in the same empty result as a channel mismatch, not in an
    // exception.
    if (!out) return {};
    ComputedShapes result;
    result.output_shapes = {std::make_shared<AIShape>(std::move(*out))};
    return result;
}

std::optional<AILayer::ValueArrays> Conv2D::compute_out_values(const ShapeList&, const std::optional<ValueArrays>&,
                                                               const ShapeList&) {
    // One null entry stands for the single output: it exists, but no constant value is computed
    // for it.
    return ValueArrays{nullptr};
}

// Counts multiply-accumulates and adds those of the layers merged into this one. With 8 input
// channels, 16 filters of 3x3 and a 10x10 output, the product is 8 * 9 * 16 * 100 = 115200, and a
// bias adds 16 more.
std::optional<ValueMap> Conv2D::_get_complexity(const ShapeList& in_shapes, const ShapeList& out_shapes) {
    if (in_shapes.empty() || !in_shapes[0]) return std::nullopt;
    // A 1-D convolution over a batch above one holds the batch in an outer axis (D) beside its
    // one spatial axis: the count is per sample, times the samples.
    AIShape per_sample = *in_shapes[0];
    std::int64_t samples = 1;
    // Two spatial axes beside a stride of one entry reveal the 1-D case. After add_w_dimension the
    // stride has two entries, so a real plane does not come in here.
    if (per_sample.get_space_values().size() == 2 && ints(get_attribute("stride")).size() == 1) {
        ShapeValues values;
        ShapeMap axes;
        for (const AIShapeMap a : per_sample.get_shape_map()) {
            if (n_label(a)) {
                // The axis leaves the shape and goes into the factor instead: an outer axis of 4
                // gives samples = 4, and _conv_shape then sees one sample only.
                samples *= per_sample.get_value(a);
                continue;
            }
            values.push_back(per_sample.get_value(a));
            axes.push_back(a);
        }
        per_sample = AIShape(std::move(values), std::move(axes));
    }
    // Without an output shape there is nothing to count: no figure rather than a made-up one.
    const auto out = _conv_shape(per_sample);
    if (!out) return std::nullopt;
    const auto filter = ints(get_attribute("filter_size"));
    std::int64_t cost = in_shapes[0]->get_value(AIShapeMap::CH);
    for (auto k : filter) cost *= k;
    std::int64_t count = cost * get_attribute("num_filters").as_int() * samples;
    for (auto v : out->get_space_values()) count *= v;
    if (get_attribute("use_bias").as_bool()) {
        const std::int64_t ch = out->get_value(AIShapeMap::CH);
        if (Logger* l = get_logger()) l->debug(fmt::format("For bias adding {}", ch));
        // The bias counts once per output channel and sample, not once per output position.
        count += ch * samples;
    }
    auto complexity = _to_complexity(count);
    if (!complexity) return complexity;
    const ShapeList own_out{std::make_shared<AIShape>(*out)};
    for (const auto& merged : get_merged_layers()) {
        // A merged nonlinearity works on the convolution's own result, so it is counted on that
        // shape. Other merged layers may change the size, so they get the layer's final output
        // shape when there is one.
        const ShapeList merged_out = merged->get_type() == "Nonlinearity" || out_shapes.empty()
                                         ? own_out
                                         : ShapeList{out_shapes[0]};
        _merge_complexity(*complexity, merged->get_complexity(in_shapes, merged_out));
    }
    return complexity;
}

// Only the multiply-accumulate entry is summed; other entries of the merged layer are dropped. A
// missing or empty source leaves the count as it is, but a filled one must hold the entry.
void Conv2D::_merge_complexity(ValueMap& complexity, const std::optional<ValueMap>& src_complexity) {
    if (!src_complexity || src_complexity->empty()) return;
    const std::string key(labels::N_MACC);
    complexity.insert_or_assign(key, complexity.at(key).as_int() + src_complexity->at(key).as_int());
}

// Turns a 1-D convolution into a plane with W = 1. Activations, weight values, weight shape and
// attributes have to move together, because check_construction and the shape code compare them
// with each other. Parts that already have W are left alone, so a second call does no harm to the
// weights or attributes.
void Conv2D::add_w_dimension() {
    _add_w_dimension_activations();
    WeightShapes& weights = get_weight_shapes(Implementation::DL);
    if (weights.contains("weights") && weights.at("weights") && !weights.at("weights")->has_axis(AIShapeMap::W)) {
        const AIShape& w = *weights.at("weights");
        const auto& params = get_params();
        ai_assert(!params.empty() && params[0] && params[0]->contains("values"),
                  fmt::format("Conv2D {} has no weight values", get_name()));
        Value& values = params[0]->at("values");
        if (values.is_array() && values.as_array()) {
            ShapeValues s = values.as_array()->shape();
            // A trailing extent of one keeps the number and order of the elements: (16, 8, 3)
            // becomes (16, 8, 3, 1). The labels below get W in the same last place, so values and
            // shape still agree.
            s.push_back(1);
            values = Value(std::make_shared<NdArray>(values.as_array()->reshape(s)));
        }
        ShapeValues sizes = w.get_values(w.get_shape_map());
        sizes.push_back(1);
        ShapeMap axes = w.get_shape_map();
        axes.push_back(AIShapeMap::W);
        weights.insert_or_assign("weights", std::make_shared<AIShape>(std::move(sizes), std::move(axes)));
    }
    for (const char* key : {"filter_size", "stride"}) {
        if (!is_attribute(key)) continue;
        const Value& v = get_attribute(key);
        if (v.is_list() && v.as_list().size() == 1) set_attribute(key, Value::list({v.as_list()[0], Value(1)}));
    }
    // An existing W pad or dilation is the model's own: it is kept, and a missing one is added
    // with its neutral value so that both attributes cover H and W.
    Value pad = get_attribute("pad");
    if (pad.is_map() && !pad.as_map().contains("W")) {
        pad.as_map().insert_or_assign("W", pad_pair(0, 0));
        set_attribute("pad", std::move(pad));
    }
    Value dilation = get_attribute("dilation");
    if (dilation.is_map() && !dilation.as_map().contains("W")) {
        dilation.as_map().insert_or_assign("W", Value(1));
        set_attribute("dilation", std::move(dilation));
    }
}

// Lists the parameters this layer has, weights first; other methods here rely on the weights being
// record 0. Scale and offset come as a pair under one flag.
std::vector<std::string> Conv2D::_get_param_names() const {
    // An ONNX layer knows whether it has a bias only once it absorbed its constant inputs: none
    // until then.
    auto flag = [&](const char* name) {
        const Value v = get_attribute(name, Value(false));
        // The attribute can be present yet none, so that is tested before it is read as a boolean.
        return !v.is_none() && v.as_bool();
    };
    std::vector<std::string> names{"weights"};
    if (flag("use_bias")) names.push_back("bias");
    if (flag("use_scale_offset")) {
        names.push_back("scale");
        names.push_back("offset");
    }
    if (flag("use_threshold")) names.push_back("threshold");
    return names;
}

namespace {
bool merged_has(const std::vector<std::string>& types, std::string_view t) {
    return std::find(types.begin(), types.end(), t) != types.end();
}
}  // namespace

bool Conv2D::_merged_with_nl() const { return merged_has(get_merged_types(), "Nonlinearity"); }
bool Conv2D::_merged_with_pad() const { return merged_has(get_merged_types(), "Pad"); }
bool Conv2D::_merged_with_pool() const { return merged_has(get_merged_types(), "Pool"); }

}  // namespace corvane

namespace corvane {

// The bases are named by address only, so their records need not be initialised before this one,
// whereas _rewrites() is called while this record is being set up.
const LayerClassInfo Conv2D::class_record{
    .name = "Conv2D",
    .layer_type = AILayerType::CONV_2D,
    .operators = {.keras = {"Conv1D", "Conv2D", "SeparableConv1D", "SeparableConv2D", "DepthwiseConv1D", "DepthwiseConv2D",
                            "QConv1D",
                            "QConv2D", "QDepthwiseConv2D", "QuantConv2D", "QuantDepthwiseConv2D"},
                  .onnx = {"Conv", "QLinearConv"},
                  .tflite = {"CONV_2D", "DEPTHWISE_CONV_2D"}},
    // A convolution whose weights are an activation is its own class: none of Conv2D's passes,
    // which all read constant weights, applies to it.
    .construct =
        [](AILayerDescription d) -> AILayerPtr {
            // Only the presence of the attribute decides, not its value, and it is read before the
            // description is moved into the chosen class.
            if (d.attributes && d.attributes->contains("run_time_weights"))
                return construct_layer<Conv2DRunTimeWeights>(std::move(d));
            return construct_layer<Conv2D>(std::move(d));
        },
    .import_keras_layer = &import_keras_conv_2d,
    .import_onnx_layer = &Conv2D::import_onnx_layer,
    .import_tflite_layer = &Conv2D::import_tflite_layer,
    .get_tflite_params_count = &Conv2D::get_tflite_params_count,
    .create_onnx_placeholder = &Conv2D::create_onnx_placeholder,
    .is_onnx_channel_first = &Conv2D::is_onnx_channel_first,
    .add_equivalence_to_custom_objects = [](CustomLayersInformation*, bool) {},
    .add_keras_tensorflow_op_layer = [](CustomLayersInformation*) {},
    .get_lambda_operators = [] { return LambdaOperators{}; },
    .get_description = &Conv2D::get_description,
    .get_keras_short_name = &Conv2D::_get_keras_short_name,
    .rewrites = Conv2D::_rewrites(),
    .bases = {&NonLinearLayer::class_record, &PaddingLayer::class_record},
};

}  // namespace corvane

namespace corvane {

// Tells whether some uint8 weight, less its zero point, falls outside the int8 range, in which
// case to_sssa shifts the codes instead of using the shared conversion. Changes nothing; missing
// or unexpected data gives false.
bool Conv2D::has_wide_uint8_weights() const {
    if (has_format("c_weights") || !has_format("weights")) return false;
    const AIFormatPtr& w = get_format("weights");
    if (!w || !w->is_unsigned() || !w->is_quantized_integer(8)) return false;
    const std::size_t scales = w->get_scale(std::vector<double>{}).size();
    const auto zeros = w->get_zero_ints();
    // There must be one zero point for each scale, as the loop below picks the zero point by
    // channel.
    if (zeros.size() != scales || zeros.empty()) return false;
    // A float bias beside a zero point per channel stays on the float kernels, which add it
    // exactly as ONNX Runtime's float graph does (as int32 codes it is a step off on some outputs).
    if (zeros.size() > 1 && has_format("bias") && get_format("bias") && get_format("bias")->is_float()) return false;
    const ParamList& params = get_params();
    if (params.empty() || !params[0] || !params[0]->contains("values")) return false;
    const Value& v = params[0]->at("values");
    if (!v.is_array() || !v.as_array() || v.as_array()->dtype() != DType::UInt8) return false;
    const NdArray& codes = *v.as_array();
    // A zero point per output channel, along the first axis of the codes.
    const std::int64_t channels = zeros.size() == 1 ? 1 : codes.ndim() == 0 ? 0 : codes.dim(0);
    // The first comparison also guards the division: zeros is not empty, so a channel count of 0
    // fails it before the remainder is taken.
    if (channels != static_cast<std::int64_t>(zeros.size()) || codes.size() % channels != 0) return false;
    const std::int64_t per_channel = codes.size() / channels;
    for (std::int64_t i = 0; i < codes.size(); ++i) {
        // The channel is the outermost axis, so its codes lie together: with 27 codes per channel,
        // code 30 belongs to channel 1.
        const std::int64_t d = codes.get_int(i) - zeros[static_cast<std::size_t>(i / per_channel)];
        // Code 200 with zero point 50 gives 150, which int8 cannot hold, so one such weight
        // settles it. With zero point 128 the differences run from -128 to 127 and none is found.
        if (d < -128 || d > 127) return true;
    }
    return false;  // the shared conversion makes them symmetric at the same scales
}

// Converts the layer to signed formats. Weights that fit go through the shared path, the only one
// that uses the three arguments; wide ones are shifted here.
bool Conv2D::to_sssa(ValueMap* created_conversions, AILayerFactory* vovenex_class, AILayerFactory* nuboveth) {
    if (!has_wide_uint8_weights())
        return _to_sssa_conv_dense(created_conversions, vovenex_class, nuboveth);
    // Everything is read and checked before the first write.
    for (const char* port : {"in_0", "out_0"}) {
        // Ports that are absent, without a format or already signed need no conversion. An
        // unsigned one must have the scheme UA or US, and a refusal at this point leaves the layer
        // as it was.
        if (!has_format(port) || !get_format(port) || !get_format(port)->is_unsigned()) continue;
        const std::string s = _get_integer_scheme_from_fmt(*get_format(port));
        if (s != "UA" && s != "US")
            throw AssertionError(fmt::format("Conversion of {} of {} from {} to SA not supported", port, get_name(), s));
    }
    shift_uint8_weights_to_int8(*this);
    auto& opts = get_opt_formats();
    // Replaces each unsigned integer format, whatever its width, by a new signed object instead of
    // editing it, since the pointer may be shared. Empty entries, floats and signed formats stay.
    for (auto& f : opts)
        if (f && f->is_unsigned() && f->is_quantized_integer(AIBitSizes::any())) f = std::make_shared<AIFormat>(f->to_signed());
    return true;
}

}  // namespace corvane
