// The TFLite import of the pooling operators.
#include <fmt/format.h>

#include "core/exceptions.hpp"
#include "irs/objects/layers/bases/nonlinear_layer.hpp"
#include "irs/objects/layers/pool/pool.hpp"
#include "irs/objects/layers/bases/window_checks.hpp"
#include "formats/tflite/tflite_extract.hpp"
#include "formats/tflite/tflite_helper.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_walk.hpp"
#include "formats/tflite/tflite_options.hpp"

namespace corvane {

std::vector<TfliteImportedLayer> Pool::import_tflite_layer(const TfliteImportCall& call) {
    const std::string type = call.layer_type();
    std::string function;
    if (type == "AVERAGE_POOL_2D")
        function = "avg";
    else if (type == "MAX_POOL_2D")
        function = "max";
    else
        throw AssertionError("unexpected raw layer type");
    const auto& options = get_options<tflite::Pool2DOptions>(call.raw_layer);
    const Sizes size{options.filter_height(), options.filter_width()};
    const Sizes stride{options.stride_h(), options.stride_w()};
    const std::string layer_name =
        call.raw_layer.outputs() && call.raw_layer.outputs()->size() > 0 && call.raw_layer.outputs()->Get(0) >= 0
            ? call.model.tensor_name(call.model.tensor(call.raw_layer.outputs()->Get(0)))
            : type;
    window_checks::check_positive(layer_name, "kernel size", size);
    const auto inputs = extract_tensors(call.model, call.raw_layer.inputs());
    if (inputs.empty() || !inputs[0]) throw InvalidModelError(fmt::format("The {} operator has no data input", type));
    const auto values = extract_shape(*inputs[0]);
    if (!values) throw InvalidModelError(fmt::format("The input of the {} operator has no shape", type));
    const AIShape in_shape(*values, true);
    std::vector<std::optional<std::int64_t>> space;
    for (auto v : in_shape.get_space_values()) space.emplace_back(v);
    Value pad = get_padding(call.logger, call.tflite_helper.get_padding(options), size, stride, space);
    // A stride below one was refused just above, with the text the padding gives.
    window_checks::check_positive(layer_name, "stride", stride);

    AILayerDescription d;
    d.layer_type = AILayerType::POOL;
    d.attributes = std::make_shared<ValueMap>();
    d.attributes->insert_or_assign("pool_size", Value(size));
    d.attributes->insert_or_assign("pool_stride", Value(stride));
    d.attributes->insert_or_assign("pool_pad", std::move(pad));
    d.attributes->insert_or_assign("ceil_mode", "floor");
    d.attributes->insert_or_assign("pool_function", function);
    std::vector<TfliteImportedLayer> layers;
    layers.emplace_back(std::move(d), LayerParamRecords{});
    for (auto& f : NonLinearLayer::import_tflite_fused_nl_layer(call.tflite_helper, call.raw_layer, options))
        layers.push_back(std::move(f));
    // The operator's output formats go to the layer that gives the operator's output.
    for (const auto& [k, fmt] : call.out_fmts) layers.back().first.formats.insert_or_assign(k, fmt);
    return layers;
}

}  // namespace corvane
