// View selector: shapes and formats of layers and tensors are kept once for the model as the
// framework gives it (DL) and once for the generated code (C).
#pragma once

#include "core/ai_enum.hpp"

namespace corvane {

#define CORVANE_IMPLEMENTATION_MEMBERS(X) X(DL) X(C)
CORVANE_AI_ENUM(Implementation, CORVANE_IMPLEMENTATION_MEMBERS);

}  // namespace corvane
