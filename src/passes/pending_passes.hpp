// Pass classes of this system whose work is not built yet.
//
// Each is an `UnbuiltPass` that fails with NotImplementedError naming itself when it runs. The
// module that builds a class replaces its line here by its own header (and the registration
// list includes that header).
//
// Each line: class name, pass kind, whether the kind may be initialised only once per run.
#pragma once

#include "passes/unbuilt_pass.hpp"

namespace corvane {

#define CORVANE_PENDING_PASSES(X) \
    X(TFLiteRunner, ZUMOPIL, true) \
    X(L2RComputer, VESULITH, true) \
    X(MetricsComputer, TITEPUK, true) \

CORVANE_PENDING_PASSES(CORVANE_DECLARE_UNBUILT_PASS)

}  // namespace corvane
