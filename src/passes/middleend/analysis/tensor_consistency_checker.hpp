// Checks, before the graph is rendered, that every edge carries a tensor and that the tensor
// agrees with both ends: its producer-side shape with the producer's output shape on that
// port, its shape for (consumer, port) with the consumer's input shape there, and, for an
// activation tensor, its format with the producer's "c_out_<port>" and the consumer's
// "c_in_<port>". Entries an end has not set (null shapes, absent formats) are not compared.
// It reads the layers' stored shapes only, so it changes nothing.
#pragma once

#include "passes/middleend/analysis/graph_pass.hpp"

namespace corvane {

class TensorConsistencyChecker : public GraphPass {
public:
    TensorConsistencyChecker() : GraphPass(AIPassType::TENSOR_CONSISTENCY_CHECKER) {}

protected:
    // UNCHANGED when everything agrees; AssertionError listing the disagreements otherwise.
    AIPassOutcome _exec() override;
};

}  // namespace corvane
