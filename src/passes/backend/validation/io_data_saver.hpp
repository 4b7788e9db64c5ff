// Keeps the data of a `validate` run: the inputs, the reference outputs and the generated model's
// outputs in one numpy archive, in the layout the validation-data pass reads back
// (m_inputs_<k>, m_outputs_<k>; the C outputs as c_outputs_<k>), all three in the model's own
// layout; the per-layer pairs (m_layer_<i>, c_layer_<i>) stay in the code's.
#pragma once

#include <filesystem>

#include "passes/backend/validation/io_data.hpp"

namespace corvane {

class IODataSaver final : public IOData {
public:
    IODataSaver() : IOData(AIPassType::IO_DATA_SAVER) {}
    // "<output_dir>/<name>_val_io.npz".
    std::filesystem::path archive_path() const;

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;
};

}  // namespace corvane
