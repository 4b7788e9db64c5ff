#include "irs/objects/layers/inplace_layer.hpp"

namespace corvane {

const LayerClassInfo InPlaceLayer::class_record{.name = "InPlaceLayer", .bases = {&AILayer::class_record}};

}  // namespace corvane
