// Keeps a channel-first model right where the generated code's channel-last buffers meet a
// reshape. A channel-first activation with spatial axes holds its elements in (C, H, W) order in
// the model but in (H, W, C) order in the generated code; a Reshape/Flatten that makes a vector
// of it would hand its readers the elements in the code's order. Where every reader is a
// matrix product with constant weights, the weight rows are reordered to the code's order (no
// extra layer); otherwise a transpose in front of the reshape puts the model's order back, and
// one behind it lays out channel last an output of several channels with spatial axes. A
// relabelled batch (a data axis in front of each sample) stays in front. Channel-last graphs
// have nothing to map and skip.
#pragma once

#include <string>
#include <vector>

#include "passes/middleend/analysis/graph_pass.hpp"

namespace corvane {

class CFormatsWeightsChannelsMapper : public GraphPass {
public:
    CFormatsWeightsChannelsMapper() : GraphPass(AIPassType::C_FORMATS_WEIGHTS_CHANNELS_MAPPER) {}

    // The row order a vector read from a buffer laid out channel last takes: entry p is the
    // model-order (channel-first) index of the element at buffer position p, for `samples`
    // blocks (a relabelled batch) of `channels` channels of `spatial` elements each.
    static std::vector<std::int64_t> channel_last_rows(std::int64_t channels, std::int64_t spatial,
                                                       std::int64_t samples = 1);

protected:
    bool _has_to_be_executed() override;
    AIPassOutcome _exec() override;
};

}  // namespace corvane
