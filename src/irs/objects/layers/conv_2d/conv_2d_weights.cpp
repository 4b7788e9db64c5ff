// Weights in the layout the C kernels read: the 8-bit grouped and depthwise kernels take their
// channels regrouped; a float PReLU alpha carries its pre-pad.
#include <string>

#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/layers/conv_2d/conv_2d.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

void Conv2D::_relay_dilated_depthwise_for_group_kernel() {
    // A dilated float depthwise convolution runs on the group kernel (one group an input channel),
    // which reads its filters (out, h, w, 1); the depthwise kernels' layout is (h, w, out).
    if (!get_attribute("is_depthwise", Value(false)).truthy() || !has_format("c_weights") ||
        !get_format("c_weights")->is_float())
        return;
    const Value dilation = get_attribute("dilation", Value());
    bool dilated = false;
    if (dilation.is_map())
        for (const auto& [axis, v] : dilation.as_map()) dilated |= v.as_int() != 1;
    if (!dilated) return;
    const ParamList& params = get_params();
    ai_assert(!params.empty() && params[0]->at("values").is_array(),
              fmt::format("{} has no weights array to re-lay", get_name()));
    const NdArray& values = *params[0]->at("values").as_array();
    const AIShapePtr& old_shape = get_weight_shapes(Implementation::C).at("weights");
    const std::int64_t h = old_shape->get_value(AIShapeMap::H);
    const std::int64_t w = old_shape->get_value(AIShapeMap::W, 1);
    const ShapeList& outs = get_shapes(Direction::OUTPUT, Implementation::DL);
    ai_assert(!outs.empty() && outs.front(), fmt::format("{} has no output shape", get_name()));
    const std::int64_t out = outs.front()->get_value(AIShapeMap::CH);
    if (out * h * w != values.size())
        throw InvalidModelError(fmt::format("{}: depthwise weights of {} elements for {} filters of {}x{}", get_name(),
                                            values.size(), out, h, w));
    NdArray relaid = values.reshape(NdShape{h * w, out}).transpose({1, 0}).reshape(NdShape{out, h, w, 1});
    // A new record: the model's may be shared.
    auto rec = std::make_shared<ValueMap>(*params[0]);
    rec->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(relaid))));
    ParamList relaid_params = params;
    relaid_params[0] = std::move(rec);
    set_params(std::move(relaid_params));
    get_weight_shapes(Implementation::C).insert_or_assign(
        "weights", std::make_shared<AIShape>(ShapeValues{out, h, w, 1},
                                             ShapeMap{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH_IN}));
}

void Conv2D::resize_weights(Context* context) {
    AILayer::resize_weights(context);
    const std::int64_t groups = get_attribute("groups", Value(1)).as_int();
    const std::int64_t num_filters = get_attribute("num_filters").as_int();
    // Only depthwise filters are regrouped: the 8-bit grouped bodies read a grouped conv's as the
    // float one does, (out, fh, fw, in / groups), the order they already have.
    const bool depthwise = get_attribute("is_depthwise", Value(false)).truthy();
    if (get_format("c_out_0")->is_quantized_integer(8) && depthwise && groups > 1 && num_filters > 1) {
        const ParamList& params = get_params();
        ai_assert(!params.empty() && params[0]->at("values").is_array(),
                  fmt::format("{} has no weights array to re-lay", get_name()));
        const NdArray& values = *params[0]->at("values").as_array();
        const AIShapePtr& old_shape = get_weight_shapes(Implementation::C).at("weights");
        const std::int64_t ch = old_shape->get_value(AIShapeMap::CH);
        const std::int64_t ch_in = old_shape->get_value(AIShapeMap::CH_IN);
        const std::int64_t new_ch = ch * num_filters;
        const std::int64_t new_ch_in = ch_in / num_filters;
        const std::int64_t h = old_shape->get_value(AIShapeMap::H);
        const std::int64_t w = old_shape->get_value(AIShapeMap::W);
        // Channels that do not split into the filters leave no valid regrouping.
        if (new_ch * h * w * new_ch_in != values.size())
            throw InvalidModelError(fmt::format(
                "{}: weights of {} elements in C shape {} cannot be regrouped for {} groups and {} filters", get_name(),
                values.size(), old_shape->str(), groups, num_filters));
        NdArray relaid = values.transpose({1, 2, 3, 0}).reshape(NdShape{new_ch, h, w, new_ch_in});
        params[0]->insert_or_assign("values", Value(std::make_shared<NdArray>(std::move(relaid))));
        get_weight_shapes(Implementation::C).insert_or_assign(
            "weights", std::make_shared<AIShape>(ShapeValues{new_ch, h, w, new_ch_in},
                                                 ShapeMap{AIShapeMap::CH, AIShapeMap::H, AIShapeMap::W, AIShapeMap::CH_IN}));
    }
    _relay_dilated_depthwise_for_group_kernel();
    const Value nl = get_attribute("nonlinearity", Value(std::string()));
    if (nl.is_string() && nl.as_string() == "prelu" && get_format("c_alpha")->is_float())
        _insert_float_pre_pad("alpha");
}

}  // namespace corvane
