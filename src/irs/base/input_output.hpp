// The run's input/output record: which network inputs and outputs the generated code exchanges
// transposed, the validation data (arrays by direction and by the platform they are for or came
// from) and the run's batch size. The container holds one from the start; the formats pass sizes
// the transpose flags, the layout pass sets them, a pass that prepares validation inputs stores
// the arrays, and the writers, runners and metrics read them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ai_enum.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

#define CORVANE_IO_TYPE_MEMBERS(X) X(INPUT) X(OUTPUT) X(INTERNAL)
CORVANE_AI_ENUM(IOType, CORVANE_IO_TYPE_MEMBERS);
#define CORVANE_RUN_PLATFORM_MEMBERS(X)                                                              \
    X(HOST_DL) X(TARGET_C) X(HOST_C) X(USER_FILE) X(RANDOM) X(X86_MULTIPLE) X(X86_PYTHON) X(X86_KERAS) \
        X(X86_TFLITE)
CORVANE_AI_ENUM(RunPlatform, CORVANE_RUN_PLATFORM_MEMBERS);

class Logger;

class InputOutput {
public:
    // One array per network input (or output), in the network's order; the first axis counts
    // the batches. Empty when nothing was stored.
    //
    // X86_PYTHON stands for "the run's one reference": asked and not stored under that name, it
    // answers the model inputs where they were stored (user files, else random), and the
    // outputs or per-layer data of the reference interpreter that ran (TFLite, else Keras).
    const std::vector<NdArray>& get_data(IOType kind, RunPlatform platform) const;
    void set_data(IOType kind, RunPlatform platform, std::vector<NdArray> arrays) {
        data_[{kind, platform}] = std::move(arrays);
    }
    // Whether something was stored under exactly this pair (no alias).
    bool has_data(IOType kind, RunPlatform platform) const { return data_.contains({kind, platform}); }

    void set_batch_size(std::int64_t batch_size) { batch_size_ = batch_size; }
    // The last value given to set_batch_size; 0 before any.
    std::int64_t get_batch_size() const { return batch_size_; }

    // One flag per network input (head layer, in order) and per network output: true where a
    // layout transpose stands, so the generated code exchanges that tensor channel-first.
    std::vector<bool> transpose_input;
    std::vector<bool> transpose_output;

    // Where the code's layout of a network input (or output) differs from the model's own: the
    // code's sample shape and the axis order (batch first) that brings the code's arrays back to
    // the model's. None elsewhere. The saved archive holds the model's layout, which is what
    // `--valinput` / `--valoutput` read.
    struct ModelOrder {
        NdShape code_sample;
        std::vector<int> to_model;
        // Read off the shapes alone (a run from a deployment-info file, which names no layout):
        // taken only where the moved shape, and not the code's own, is the engine's exactly.
        bool from_shapes = false;
    };
    std::vector<std::optional<ModelOrder>> model_order_input;
    std::vector<std::optional<ModelOrder>> model_order_output;
    // The reference engine's own shapes of one run of each network input and output, where it
    // recorded them: an order above is only taken where it gives the engine's shape.
    std::vector<NdShape> engine_input_shapes;
    std::vector<NdShape> engine_output_shapes;
    // For each network output the reference engine laid out into the code's order (one run):
    // element j of the engine's own order sits at code position engine_to_code_output[k][j].
    // Empty where that move is a plain reshape, or was not recorded. The archive moves an output
    // back by it where no order above applies (a code output flattened from a layout no single
    // transpose of its held shape describes).
    std::vector<std::vector<std::int64_t>> engine_to_code_output;
    // Per expected output (--valoutput): true where its samples were given in the model's order and
    // held flattened, to be moved into the code's order by engine_to_code_output.
    std::vector<bool> outputs_in_engine_order;

    // The generated model's per-layer data (INTERNAL, TARGET_C as its runner stored it): for
    // each array, the model layer it stands for (the TFLite operator index; -1 for a C layer of
    // no model layer) and the C layer's name.
    std::vector<std::int64_t> c_layer_model_ids;
    std::vector<std::string> c_layer_names;

    // The name of a float reference that stands in for an interpreter (the imported graph run in
    // float: "IR float reference"); empty when the reference outputs, if any, come from one. A
    // float reference is compared in float, never in integer steps.
    std::string float_reference_label;

    // The run's reference engine again, on other inputs (in the store's layout, as the INPUT data
    // are held; `store` the run's record, read only), its outputs in the code's layout as the
    // reference outputs are stored; set by a runner whose reference stands (none for a float
    // reference standing in, or a quantised model's). `rerun_reference_name` names it in messages.
    std::function<std::vector<NdArray>(const InputOutput& store, const std::vector<NdArray>& inputs, Logger* logger)>
        rerun_reference;
    std::string rerun_reference_name;

    // Nothing recorded yet: no flags and no arrays.
    bool empty() const { return transpose_input.empty() && transpose_output.empty() && data_.empty(); }

private:
    std::map<std::pair<IOType, RunPlatform>, std::vector<NdArray>> data_;
    std::int64_t batch_size_ = 0;
};

}  // namespace corvane
