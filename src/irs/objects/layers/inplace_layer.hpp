// Base of the layers whose output may share their input's buffer (activations, conversions,
// identities): the output is written element by element from the same element of the input.
#pragma once

#include "irs/objects/layer/ai_layer.hpp"

namespace corvane {

class InPlaceLayer : public virtual AILayer {
public:
    // Output element i depends on input element i only, so the output may overlay the input.
    virtual bool is_in_place() const { return true; }

    // The family's record: the bases its classes fall through to.
    static const LayerClassInfo class_record;
};

}  // namespace corvane
