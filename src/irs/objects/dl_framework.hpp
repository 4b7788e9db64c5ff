// The model formats the tool imports. Layer classes answer per format which operators they
// handle; the supported-operators report describes operators per format.
#pragma once

#include "core/ai_enum.hpp"

namespace corvane {

#define CORVANE_DL_FRAMEWORK_MEMBERS(X) X(KERAS) X(ONNX) X(TFLITE)
CORVANE_AI_ENUM(DLFramework, CORVANE_DL_FRAMEWORK_MEMBERS);

}  // namespace corvane
