#include "irs/objects/layers/bases/label_scores_layer.hpp"

#include "irs/objects/layer/layer_class_info.hpp"

namespace corvane {

const LayerClassInfo LabelScoresLayer::class_record{
    .name = "LabelScoresLayer", .bases = {&MultipleOutputLayer::class_record, &ComputationLayer::class_record}};

}  // namespace corvane
