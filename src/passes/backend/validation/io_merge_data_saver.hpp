// Keeps the data of each model of a merged `validate` run: per model of the chain, the inputs its
// reference run took and the outputs it gave, in the layout of the run's own archive
// (m_inputs_<k>, m_outputs_<k>), one archive per model.
#pragma once

#include <cstddef>
#include <filesystem>

#include "passes/ai_pass.hpp"

namespace corvane {

class IOMergeDataSaver final : public AIPass {
public:
    IOMergeDataSaver() : AIPass(AIPassType::IO_MERGE_DATA_SAVER) {}
    // "<output_dir>/<name>_val_io_model<index>.npz".
    std::filesystem::path archive_path(std::size_t index) const;

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;
};

}  // namespace corvane
