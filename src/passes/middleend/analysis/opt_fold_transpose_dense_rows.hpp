// A transpose whose one reader is a reshape to a vector read only by matrix products with
// constant weights (a channels_first Keras model's Flatten -> Dense, say) moves its elements into
// the order the products' weight rows are listed in: the rows take the order of the transpose's
// input instead, and the transpose goes (no run-time copy, one activation buffer fewer).
#pragma once

#include "passes/middleend/analysis/graph_pass.hpp"

namespace corvane {

class OptFoldTransposeDenseRows : public GraphPass {
public:
    OptFoldTransposeDenseRows() : GraphPass(AIPassType::OPT_FOLD_TRANSPOSE_DENSE_ROWS) {}

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
