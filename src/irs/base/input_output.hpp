// The run's input/output record: which network inputs and outputs the generated code exchanges
// transposed, and the validation data, arrays by direction (inputs, outputs) and by the platform
// they are for or came from. The container holds one from the start; the formats pass sizes the
// transpose flags, the layout pass sets them, a pass that prepares validation inputs stores the
// arrays, and the writers and runners read them.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "irs/base/ai_enum.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

#define CORVANE_IO_TYPE_MEMBERS(X) X(INPUT) X(OUTPUT)
CORVANE_AI_ENUM(IOType, CORVANE_IO_TYPE_MEMBERS);
#define CORVANE_RUN_PLATFORM_MEMBERS(X) X(HOST_DL) X(TARGET_C) X(HOST_C)
CORVANE_AI_ENUM(RunPlatform, CORVANE_RUN_PLATFORM_MEMBERS);

class InputOutput {
public:
    // One array per network input (or output), in the network's order; the first axis counts
    // the batches. Empty when nothing was stored.
    const std::vector<NdArray>& get_data(IOType kind, RunPlatform platform) const {
        static const std::vector<NdArray> none;
        auto it = data_.find({kind, platform});
        return it == data_.end() ? none : it->second;
    }
    void set_data(IOType kind, RunPlatform platform, std::vector<NdArray> arrays) {
        data_[{kind, platform}] = std::move(arrays);
    }

    // One flag per network input (head layer, in order) and per network output: true where a
    // layout transpose stands, so the generated code exchanges that tensor channel-first.
    std::vector<bool> transpose_input;
    std::vector<bool> transpose_output;

    // Nothing recorded yet: no flags and no arrays.
    bool empty() const { return transpose_input.empty() && transpose_output.empty() && data_.empty(); }

private:
    std::map<std::pair<IOType, RunPlatform>, std::vector<NdArray>> data_;
};

}  // namespace corvane
