// The TFLite import of CONV_2D and DEPTHWISE_CONV_2D operators into one convolution record.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "irs/objects/ai_format.hpp"
#include "irs/objects/layer/ai_layer_description.hpp"
#include "irs/objects/layer/layer_class_info.hpp"

namespace corvane {

class Context;
class Logger;
class TfliteHelper;
class TfliteModel;
namespace tflite {
struct Operator;
}

// The options both operator kinds share, as the import reads them.
struct TfliteConvOptions {
    std::int64_t stride_h = 1, stride_w = 1;
    std::int64_t dilation_h = 1, dilation_w = 1;
    std::string padding;        // "same" or "valid"
    int fused_activation = 0;   // the schema's ActivationFunctionType code, 0 for none
};

// The convolution's description (type, attributes, formats, weight shapes; no name) and its
// parameter records: the filter, then the bias when the operator has one.
struct TfliteConvImport {
    AILayerDescription description;
    LayerParamRecords params;
    TfliteConvOptions options;
};

// InvalidModelError for an operator that describes no convolution (no filter, input channels not
// a multiple of the filter's, a stride below 1, a filter without data, a data input without
// shape or of size 0). A bias input of index -1 means no bias.
TfliteConvImport import_tflite_conv(Logger* logger, const Context& context, const TfliteModel& model,
                                    const tflite::Operator& raw_layer, const TfliteHelper& tflite_helper,
                                    const std::vector<std::pair<std::string, AIFormatPtr>>& out_fmts);

}  // namespace corvane
