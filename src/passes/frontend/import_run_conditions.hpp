// The import-list passes whose work is not built yet. Each serves one feature of the feature-pass
// table (a merge, an out-of-distribution detector, a cut, a Keras or ONNX model):
// it runs, and then fails with "NOT IMPLEMENTED: <feature>: pass <Name>", only when the run asks
// for that feature; a run without it skips the pass.
#pragma once

#include "passes/middleend/optimizations/feature_gates.hpp"

namespace corvane {

// Each line: class name, pass kind, singleton.
#define CORVANE_GATED_IMPORT_PASSES(X)                             \
    X(CutModel, CUT_MODEL, true)

CORVANE_GATED_IMPORT_PASSES(CORVANE_DECLARE_FEATURE_GATED_PASS)

}  // namespace corvane
