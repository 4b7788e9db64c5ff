#include "irs/objects/layers/gemm/gemm_import.hpp"

#include <fmt/format.h>

#include "irs/base/exceptions.hpp"
#include "irs/objects/layers/bases/nonlinear_layer.hpp"
#include "passes/frontend/tflite/tflite_helper.hpp"
#include "passes/frontend/tflite/tflite_options.hpp"

namespace corvane {

std::vector<TfliteImportedLayer> import_tflite_gemm(const TfliteModel& model, const tflite::Operator& raw_layer,
                                                    const TfliteHelper& tflite_helper,
                                                    const std::vector<std::pair<std::string, AIFormatPtr>>& out_fmts) {
    const std::string type = tflite_helper.get_layer_type(model, raw_layer);
    int transa = 0, transb = 1;
    bool keep_num_dims = true;
    const bool batch = type == "BATCH_MATMUL";
    if (batch) {
        const auto& o = get_options<tflite::BatchMatMulOptions>(raw_layer);
        transa = o.adj_x() ? 1 : 0;
        transb = o.adj_y() ? 1 : 0;
    } else {
        const auto& o = get_options<tflite::FullyConnectedOptions>(raw_layer);
        // Shuffled weights hold another layout than (units, inputs); reading them as such
        // would compute a different product.
        if (o.weights_format() != tflite::FullyConnectedOptionsWeightsFormat::DEFAULT)
            throw NotImplementedError(fmt::format("FULLY_CONNECTED weights format {}",
                                                  tflite::EnumNameFullyConnectedOptionsWeightsFormat(o.weights_format())));
        keep_num_dims = o.keep_num_dims();
    }
    AILayerDescription d;
    d.layer_type = AILayerType::GEMM;
    d.attributes = std::make_shared<ValueMap>(ValueMap{{"alpha", Value(1.0)},
                                                       {"beta", Value(1.0)},
                                                       {"transa", Value(transa)},
                                                       {"transb", Value(transb)},
                                                       {"transout", Value(false)},
                                                       {"keep_num_dims", Value(keep_num_dims)}});
    std::vector<TfliteImportedLayer> out{{d, {}}};
    if (!batch) {
        for (auto& nl : NonLinearLayer::import_tflite_fused_nl_layer(tflite_helper, raw_layer,
                                                                     get_options<tflite::FullyConnectedOptions>(raw_layer)))
            out.push_back(std::move(nl));
    }
    for (auto& [record, params] : out) {
        (void)params;
        for (const auto& [key, fmt_] : out_fmts) record.formats.insert_or_assign(key, fmt_);
    }
    return out;
}

int gemm_tflite_params_count(const std::string& layer_type, int layer_version) {
    if (layer_type == "FULLY_CONNECTED" || layer_type == "BATCH_MATMUL") return 0;
    throw AssertionError(fmt::format("Unexpected tflite layer type: {}({})", layer_type, layer_version));
}

}  // namespace corvane
