// The transposed convolution: construction, shapes, the pad arithmetic of its split, and the
// refusals of the generated-code side (the split replaces every one before code generation).
#include "irs/objects/layers/conv_transpose/conv_transpose.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "irs/objects/ai_shape.hpp"
#include "irs/objects/layers/batchless_join.hpp"
#include "irs/objects/layers/conv_2d/conv_2d_values.hpp"
#include "irs/objects/layers/rounding.hpp"
#include "irs/objects/relabelled_batch.hpp"
#include "irs/helpers/shape_utils.hpp"

namespace corvane {

using conv_values::ints;

// Computes the output shape of a transposed convolution and converts between the forms its pads
// take. A requested output size becomes four signed pads, ordered H begin, W begin, H end, W end;
// the pad maps move negative end pads into output_padding, and signed_pad joins the two attributes
// again for compute_shapes. The split geometry turns four such pads into a convolution's pad, a
// crop and an extra pad. A negative end pad stands for output beyond the last window.
const std::vector<std::string> ConvTranspose::kMandatoryAttributes{"dilation", "filter_size", "groups",
                                                                   "num_filters", "stride", "use_bias"};
const std::vector<std::string> ConvTranspose::kOptionalAttributes{
    "output_padding", "output_shape", "is_grouped_conv", "pad_type", "pad_value", "pad", "pad_strategy", "orig_pad",
    rounding::kAttribute};

namespace {

// Works on its own copy, since the constructor hands the unchanged description to Conv2D as well.
AILayerDescription typed(AILayerDescription d) {
    d.layer_type = AILayerType::CONV_TRANSPOSE;
    return d;
}

std::vector<std::string> with_always_optional(std::vector<std::string> optional) {
    optional.insert(optional.end(), Conv2D::kAlwaysOptionalAttributes.begin(), Conv2D::kAlwaysOptionalAttributes.end());
    return optional;
}

}  // namespace

bool ConvTransposeSplitGeometry::has_crop() const {
    return std::any_of(crop.begin(), crop.end(), [](std::int64_t v) { return v != 0; });
}
bool ConvTransposeSplitGeometry::has_extra_pad() const {
    return std::any_of(extra_pad.begin(), extra_pad.end(), [](std::int64_t v) { return v != 0; });
}

// Each side's pad p gives q = e - 1 - p, spread over three non-negative parts so that conv_pad +
// extra_pad - crop = q. For e = 3, p = 1 gives a conv_pad of 1; p = 4 gives q = -2, so a conv_pad
// of 0 and a crop of 2; p = -1 gives q = 3, so a conv_pad of 2 and an extra_pad of 1.
ConvTransposeSplitGeometry conv_transpose_split_geometry(const std::array<std::int64_t, 4>& pad,
                                                         const std::array<std::int64_t, 2>& kernel_eff) {
    ConvTransposeSplitGeometry g;
    for (std::size_t i = 0; i < 4; ++i) {
        // Sides alternate between H and W, so i % 2 picks the matching kernel extent. It must be
        // at least 1, since std::clamp is undefined when its upper bound lies below its lower one.
        const std::int64_t e = kernel_eff[i % 2];
        const std::int64_t q = e - 1 - pad[i];  // the convolution's pad before clamping
        g.crop[i] = q < 0 ? -q : 0;
        g.conv_pad[i] = std::clamp<std::int64_t>(q, 0, e - 1);
        g.extra_pad[i] = q > e - 1 ? q - (e - 1) : 0;
    }
    return g;
}

// An end pad of -1 becomes a pad of 0 with an output_padding of 1, which signed_pad subtracts to
// get -1 back. Begin pads pass through unchanged; conv_transpose_pad_for_output yields none below
// 0.
ConvTransposePadMaps conv_transpose_pad_maps(const std::array<std::int64_t, 4>& pad4) {
    ConvTransposePadMaps m;
    m.pad.insert_or_assign("H", PaddingLayer::pad_pair(pad4[0], std::max<std::int64_t>(pad4[2], 0)));
    m.pad.insert_or_assign("W", PaddingLayer::pad_pair(pad4[1], std::max<std::int64_t>(pad4[3], 0)));
    m.output_padding.insert_or_assign("H", PaddingLayer::pad_pair(0, std::max<std::int64_t>(-pad4[2], 0)));
    m.output_padding.insert_or_assign("W", PaddingLayer::pad_pair(0, std::max<std::int64_t>(-pad4[3], 0)));
    return m;
}

// The begin pad comes from the forward convolution and the end pad is whatever then remains of the
// natural output, so compute_shapes arrives at the requested size again. That holds only if filter
// carries the dilated extent, since no dilation is applied here.
std::array<std::int64_t, 4> conv_transpose_pad_for_output(Logger* logger, const std::string& pad_type,
                                                          const std::array<std::int64_t, 2>& requested,
                                                          const std::array<std::int64_t, 2>& input,
                                                          const std::array<std::int64_t, 2>& filter,
                                                          const std::array<std::int64_t, 2>& stride,
                                                          const std::string& layer_text) {
    for (std::size_t i = 0; i < 2; ++i)
        if (requested[i] < 1)
            throw InvalidModelError(fmt::format("{}: the requested output size {} of axis {} is below 1", layer_text,
                                                requested[i], i == 0 ? "H" : "W"));
    // The begin pads are those of a convolution with this filter and stride over the requested
    // output: the framework places the windows that way.
    const Value forward = PaddingLayer::get_padding(logger, pad_type, {filter[0], filter[1]}, std::vector<std::int64_t>{stride[0], stride[1]},
                                                    std::vector<std::optional<std::int64_t>>{requested[0], requested[1]});
    std::array<std::int64_t, 4> pad{};
    const char* axes[2] = {"H", "W"};
    for (std::size_t i = 0; i < 2; ++i) {
        const std::int64_t begin = PaddingLayer::read_pad_pair(forward.as_map().at(axes[i])).first;
        const std::int64_t natural = stride[i] * (input[i] - 1) + filter[i];
        // For input 4, stride 2 and filter 3 the natural size is 2 * 3 + 3 = 9; with a begin of 0,
        // a request of 8 leaves an end of 1 and a request of 10 an end of -1.
        const std::int64_t end = natural - begin - requested[i];
        // A negative end is output past every window (only the bias reaches it): the split pads
        // for it. A crop of the whole natural output is no transposed convolution.
        if (begin < 0 || begin >= natural || end >= natural)
            throw InvalidModelError(fmt::format("{}: the requested output size {} of axis {} needs a crop of {} and {} "
                                                "of the natural output {}",
                                                layer_text, requested[i], axes[i], begin, end, natural));
        pad[i] = begin;
        pad[i + 2] = end;
    }
    return pad;
}

// AILayer is a virtual base, so the most derived class builds it: the layer type and the full
// optional list have to be passed here, because what Conv2D's constructor would give it is
// skipped.
ConvTranspose::ConvTranspose(AILayerDescription description)
    : AILayer(typed(description), kMandatoryAttributes, with_always_optional(kOptionalAttributes)),
      Conv2D(description, AILayerType::CONV_TRANSPOSE, kMandatoryAttributes, kOptionalAttributes) {}

// Axes absent from the map keep a pad of 0. Pads shrink the output and output_padding enlarges it,
// so the latter is subtracted: H pads (1, 1) with an output_padding of (0, 1) come out as 1 and 0,
// and a result may fall below 0.
std::array<std::int64_t, 4> ConvTranspose::signed_pad() const {
    const Value& pad = get_attribute("pad");
    if (!pad.is_map()) throw AssertionError(fmt::format("ConvTranspose {}: pad {} is no pad map", get_name(), pad.repr()));
    const Value extra = get_attribute("output_padding", Value());
    std::array<std::int64_t, 4> out{};
    for (const auto& [axis, i] : {std::pair<const char*, std::size_t>{"H", 0}, {"W", 1}}) {
        if (pad.as_map().contains(axis)) {
            const auto [b, e] = read_pad_pair(pad.as_map().at(axis));
            out[i] = b;
            out[i + 2] = e;
        }
        if (extra.is_map() && extra.as_map().contains(axis)) {
            const auto [b, e] = read_pad_pair(extra.as_map().at(axis));
            out[i] -= b;
            out[i + 2] -= e;
        }
    }
    return out;
}

std::vector<std::string> ConvTranspose::_get_param_names() const {
    if (get_attribute("use_bias").truthy()) return {"weights", "bias"};
    return {"weights"};
}

// The result rests on the input shape, the DL weight shape and the attributes; graph and values
// are only passed on to the recursive call.
AILayer::ComputedShapes ConvTranspose::compute_shapes(AIGraph* graph, const ShapeList& input_shapes,
                                                      const std::optional<ValueArrays>& values) {
    if (input_shapes.empty() || !input_shapes[0])
        throw IndexError(fmt::format("ConvTranspose {} has no input shape", get_name()));
    const AIShape& in = *input_shapes[0];
    // A TFLite plane an unpack of five axes left as (BATCH, D, W, CH), or a sample an unpack along
    // their batch left leading with a data axis, (D, H, W, CH): the operator reads its positions as
    // (BATCH, H, W, CH), once a reshape in front relabels it (the convolution's add-batch-one
    // rewrite: relabel_plane, relabel_leading_axis_as_batch).
    if (tflite_plane_labelled_otherwise(*this, in) || leading_axis_is_batch(in)) {
        // The list is copied, so the caller's shapes stay as they were. The relabelled shape must
        // meet neither condition above, or the recursion would not end.
        ShapeList relabelled = input_shapes;
        relabelled[0] = std::make_shared<AIShape>(leading_axis_is_batch(in) ? leading_axis_put_on_batch(in)
                                                                             : plane_on_height_and_width(in));
        return compute_shapes(graph, relabelled, values);
    }
    const std::string text = fmt::format("{} {}", get_original_layer_type().value_or("ConvTranspose"), get_name());
    if (!is_attribute("pad") || !get_attribute("pad").is_map())
        throw NotImplementedError(fmt::format("{}: pads from an output shape the model computes", text));
    const WeightShapes& weights = get_weight_shapes(Implementation::DL);
    if (!weights.contains("weights") || !weights.at("weights"))
        throw NotImplementedError(fmt::format("{}: a filter the model computes", text));
    const AIShape& w = *weights.at("weights");
    const std::int64_t groups = get_attribute("groups", Value(1)).as_int();
    // A filter whose first axis is the input channels (ONNX's layout) holds all of them; one
    // whose input channels come last (TFLite's) holds those of one group.
    const bool ch_in_first = !w.get_shape_map().empty() && w.get_shape_map()[0] == AIShapeMap::CH_IN;
    // With 2 groups, a filter listing 4 input channels last stands for 8, while one listing 8
    // first already counts them all.
    const std::int64_t w_in = w.get_value(AIShapeMap::CH_IN) * (ch_in_first ? 1 : groups);
    if (!in.has_axis(AIShapeMap::CH) || in.get_value(AIShapeMap::CH) != w_in)
        throw InvalidModelError(fmt::format("{}: the filter takes {} input channels, the input {} has {}", text,
                                            w_in, in.str(),
                                            in.has_axis(AIShapeMap::CH) ? in.get_value(AIShapeMap::CH) : 0));
    const auto filter = ints(get_attribute("filter_size"));
    const auto stride = ints(get_attribute("stride"));
    const auto dilation = conv_values::dilation_factors(get_attribute("dilation"));
    const auto eff = shape_utils::dilated_filter_size(filter, dilation);
    const auto space = (get_attribute("steps_in_batch", Value(false)) == Value(true) ? without_steps_axis(in) : in)
                           .get_space_dimensions();
    // Entry 1 of eff and stride is read below even for an input with H alone, so two entries are
    // required whatever the number of spatial axes.
    if (space.empty() || space.size() > 2 || eff.size() < 2 || stride.size() < 2)
        throw NotImplementedError(fmt::format("{}: transposed convolutions over {} spatial axes", text, space.size()));
    if (space[0] != AIShapeMap::H || (space.size() == 2 && space[1] != AIShapeMap::W))
        throw NotImplementedError(fmt::format("{}: spatial axes other than H and W", text));
    const auto pad4 = signed_pad();
    // A one-dimensional input (H alone) is one of width 1, which the filter must keep so.
    if (space.size() == 1 && (eff[1] != 1 || stride[1] != 1 || pad4[1] != 0 || pad4[3] != 0))
        throw InvalidModelError(fmt::format("{}: an input without width, a filter width of {} and width pads ({}, {})",
                                            text, eff[1], pad4[1], pad4[3]));
    std::map<AIShapeMap, std::int64_t> updates;
    for (std::size_t i = 0; i < space.size(); ++i) {
        const std::string axis(ai_enum_name(space[i]));
        // Input 4, stride 2, extent 3 and pads 0 and 1 give 6 + 3 - 1 = 8; an end pad of -1
        // instead gives 10. The loop covers the axes the input has, so one with H alone gets no W
        // entry.
        const std::int64_t n = stride[i] * (in.get_value(space[i]) - 1) + eff[i] - pad4[i] - pad4[i + 2];
        if (n < 1)
            throw InvalidModelError(fmt::format("{}: its output would have {} elements along {}", text, n, axis));
        updates[space[i]] = n;
    }
    const std::int64_t num_filters = get_attribute("num_filters").as_int();
    // num_filters is taken per group unless is_grouped_conv is set, when it is the total: 4
    // filters in 2 groups give 8 channels without the flag and 4 with it.
    updates[AIShapeMap::CH] =
        get_attribute("is_grouped_conv", Value(false)).truthy() ? num_filters : num_filters * groups;
    ComputedShapes r;
    r.output_shapes = {std::make_shared<AIShape>(in.copy_update(updates))};
    return r;
}

// Throws whatever the arguments; the message carries the original layer type and the name, so the
// failure can be traced to the model's own layer.
void ConvTranspose::check_c_implementation(const OptimizationObjective*, Context*) {
    throw NotImplementedError(fmt::format("{} layer C code is not available: layer {} was not split into the layers "
                                          "the run-time library runs",
                                          get_original_layer_type().value_or("ConvTranspose"), get_name()));
}

// A call to this or to render_layer_params counts as an internal error, not as an unsupported
// model, hence an AssertionError instead of the NotImplementedError above.
std::vector<std::string> ConvTranspose::get_c_functions() const { throw AssertionError("Unexpected call"); }

std::pair<std::vector<std::string>, std::vector<CConf>> ConvTranspose::render_layer_params(const CConf&) {
    throw AssertionError("Unexpected call");
}

}  // namespace corvane
