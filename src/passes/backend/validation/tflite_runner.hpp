// The TFLite reference run of `validate`: the user's model run on the validation inputs by an
// engine independent of the generated code (by default the exact engine of formats/tflite_exact, in
// process; on request, or where the exact engine lacks an operator, a runner of tools/reference
// as a child process: TFLite's interpreter or Arm NN), its outputs brought to the generated
// model's layout and stored as the run's reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "irs/objects/ai_shape.hpp"
#include "passes/ai_pass.hpp"
#include "utilities/nd_array.hpp"
#include "utilities/reference_runners.hpp"

namespace corvane {

class AIGraph;
class AILayer;
class Context;

class Logger;
class Report;
class TfliteModel;
namespace tflite {
struct SubGraph;
}

// Layout helpers shared by the reference runners.
// Whether flag i is set (a missing flag reads false).
bool flag_at(const std::vector<bool>& flags, std::size_t i);
// Axis permutations moving the channel axis: last to position 1, and back.
std::vector<int> channel_last_to_first(int rank);
std::vector<int> channel_first_to_last(int rank);
// Whether a model's fixed batch `batch` (above one) is the data axis right behind the code's batch
// of one in `shape` (AIShape::add_batch_one); false without a shape.
bool batch_held_as_data(const AIShape* shape, std::int64_t batch);
// The shape of output `port` of `layer` as the model computes it; none without one.
const AIShape* model_port_shape(const AILayer* layer, int port);
// One input's samples in an engine's layout `s` (samples first): reshaped to (-1, s[1:]) when the
// generated model (`store_flag`) and the engine (`model_flag`) agree on the layout, else the
// channel axis moved (rank 3 to 5; other ranks are used as they are, with a warning).
// ValParamError for data whose rank does not allow the move.
// `batch_as_data`: the model's batch above one is a data axis in front of the code's sample
// (AIShape::add_batch_one); only the channels move, behind it.
NdArray to_engine_layout(const NdArray& inp, const NdShape& s, bool store_flag, bool model_flag,
                         const std::string& name, Logger* logger, bool batch_as_data = false);
// One output as the engine gave it (`out`, the samples along its first axis; `engine_shape` the
// engine's shape of one run, batch first) in the generated code's layout, one row per sample.
// `code` is the output's shape in the layout the code follows (axes named; none when unknown).
// When the code (`code_flag`) and the model (`model_flag`) disagree on the channel position,
// the values are first laid out by the code's sizes in the engine's order (which restores an
// output the engine flattened) and the channel axis is then moved. An output whose engine shape
// already equals the code's shape is left as it is, unless those sizes read the same in both
// orders (a cube such as (1,4,4,4)): then the flags decide. Without a code shape, or one that
// does not show the channel position its flag says, the channel axis of an engine output of
// rank 3 to 5 is moved (other ranks are compared as they are, with a warning). NotImplementedError
// "Input current shape len not supported" for a channel-first engine output beyond rank 5;
// ValDataError when the values do not fill the code's shape.
NdArray restore_output_layout(const NdArray& out, const NdShape& engine_shape, const AIShape* code, bool code_flag,
                              bool model_flag, const std::string& name, Logger* logger, bool batch_as_data = false);
// The reference in the layout an asked channel position gives the model's own output, from the
// engine's values and shape alone (never from the generated graph, so that a wrong layout of the
// code's output fails): a channel-last model tensor (N, d1..dk, C) given channel first
// (`code_flag`, the model not already ending channel first) is (N, C, d1..dk), the model's batch
// outermost; a model's own channel-first output given channel last is moved back. One row per
// run; none where nothing moves (the flags agree, fewer than three axes, sizes that do not fit).
std::optional<NdArray> asked_position_reference(const NdArray& out, const NdShape& engine_shape, bool code_flag,
                                                bool model_flag);
// Output `k`'s shape in the layout the generated code follows: in a run from the JSON
// description its "out_ai_shapes" entry, else the model-view shape of the graph's output (none
// when neither is there).
std::optional<AIShape> code_output_shape(const nlohmann::ordered_json& conf, bool val_json, const AIGraph* graph,
                                         std::size_t k);

// The generated model's input names in its order: from the JSON description ("json_c_net_in")
// or the C description's input records, else the report's.
std::vector<std::string> c_input_names(const nlohmann::ordered_json& conf, bool val_json, Report* report);
// The validation inputs (in the generated model's order, as `names` lists them) put in the
// engine's order `model_inputs`, matched by sanitised name; several inputs only, one is taken as
// it is. ValParamError naming a model input that has no data.
std::vector<NdArray> order_inputs_by_name(std::vector<NdArray> inputs, const std::vector<RunnerTensorInfo>& model_inputs,
                                          const std::vector<std::string>& names);
// Whether the original model exchanges each input and output in another layout than the generated
// code, because a rewrite took out the model's own transpose there (empty without a graph).
struct OriginalTransposeFlags {
    std::vector<bool> inputs;
    std::vector<bool> outputs;
};
OriginalTransposeFlags original_transpose_flags(const AIGraph* graph);
// A run from the JSON description, inputs or outputs: per model tensor, true when its shape in
// the model's view ("m_in_ai_shapes" / "m_out_ai_shapes") is not channel-last; the generated
// code's ("in_ai_shapes" / "out_ai_shapes") appended to `store_flags` the same way. On the host
// (`host`) the graph's flags, when there is a graph, replace the model's where the two differ.
// A description with neither list gives the graph's flags (none without a graph) and leaves
// `store_flags`; KeyError when one list of the pair is missing, ValParamError for a shape record
// that is not one; both lists are read before `store_flags` changes.
std::vector<bool> json_mode_transpose_flags(const nlohmann::ordered_json& conf, bool inputs, bool host,
                                            const std::vector<bool>* graph_flags, std::vector<bool>& store_flags);

// Every operator's first output of `model` run by `eng` on `inputs` (engine-ready, `samples`
// samples first): one entry per operator, (samples, -1), an empty array for an operator without
// an output. An engine that cannot give them leaves every entry empty, says so in `log` and, when
// given, in `report`; NotImplementedError for an output whose size is no multiple of `samples`.
// The runner engines' commands go to `session` when it is given and runs `eng` (the runner
// process the caller's other commands went to), else to a process of their own.
std::vector<NdArray> tflite_layer_outputs(const TfliteModel& model, const std::vector<NdArray>& inputs,
                                          std::int64_t samples, TfliteEngine eng, const RunnerConfig& cfg, Logger& log,
                                          Report* report, TfliteRunnerSession* session = nullptr);

// What settle_detection_ties did: a message for the log and the report (empty when no score
// ties), a warning when the interpreter's detections stand.
struct DetectionTieSettlement {
    std::string message;
    bool warning = false;
};

// The interpreter orders equal scores into a detection post-process by an unstable sort, where
// the generated code keeps them in anchor and class order; which detection wins among equals is
// the operator's choice. `scores` holds, per detection operator of `model` in operator order, the
// real values of the interpreter's score input (samples, anchors, columns); `outputs` the
// interpreter's model outputs, one row a sample. Where a sample's scores tie and all four outputs
// of the operator are model outputs, that sample's detections become those of `float_run` (called
// once, the IR float run's outputs in the same layout), provided it gives every output of the
// samples without ties exactly and, on the tied ones, the number of detections and the same
// detections (score, class, box) in another order (in a full regular output, the equals of its
// lowest score may be another choice among the candidates of that score; in the fast form an
// anchor's last kept classes may be others of the same score in its row); else `outputs` stays.
DetectionTieSettlement settle_detection_ties(const TfliteModel& model, const std::vector<NdArray>& scores,
                                             std::vector<NdArray>& outputs,
                                             const std::function<std::vector<NdArray>()>& float_run);

class TFLiteRunner final : public AIPass {
public:
    TFLiteRunner() : AIPass(AIPassType::ZUMOPIL) {}

    // Why Arm NN cannot be trusted with this model (an operator it lacks or computes
    // differently); empty when it can run it.
    static std::string declined_reason(const TfliteModel& model);
    // The engine the run option `validate.reference` names (the exact engine when unset);
    // ValParamError for another value.
    static TfliteEngine engine(const Context& c);
    // The model's inputs and outputs as a runner describes them, for the in-process exact engine.
    static RunnerModelInfo exact_model_info(const TfliteModel& model);

    // One input's samples in the engine's layout, shape (-1, s[1:]) and element type: channel
    // axis moved when the generated model's flag and the model's flag differ; float32 data for a
    // quantised integer input quantised with its pair (ValParamError for a scale of 0).
    NdArray _tf_prepare_input(const NdArray& inp, const RunnerTensorInfo& details, std::size_t index,
                              const std::vector<bool>& transpose_inputs) const;

    // A copy of the model file whose first subgraph lists `outputs` (tensor indices) as its
    // outputs: the new list appended at the end of the copy and the subgraph's field pointed at
    // it; everything else keeps its bytes. ValueError for a subgraph without an outputs field.
    static std::vector<std::uint8_t> with_subgraph_outputs(const TfliteModel& model,
                                                           const std::vector<std::int32_t>& outputs);

    // The byte position of element `index` of `subgraph`'s outputs vector inside `buffer` (the
    // model buffer the accessor reads), 0 when the subgraph has no outputs field. `index` is not
    // checked against the vector's length: a position, no element is read.
    static std::size_t get_outputs_offset(std::span<const std::uint8_t> buffer, const tflite::SubGraph& subgraph,
                                          std::size_t index);
    // A copy of `model_buffer` whose subgraph 0 gives tensor `new_tensor_i` as its first output:
    // the same length, only those 4 bytes changed (the index's low 32 bits, little-endian).
    // ValueError for a buffer that is no TFLite model, without a subgraph, or whose subgraph 0 has
    // no output to replace (the position would fall on the root offset or past the vector).
    static std::vector<std::uint8_t> buffer_change_output_tensor_to(std::span<const std::uint8_t> model_buffer,
                                                                    std::int64_t new_tensor_i);

    // The runner program and its limits (tests give a fake one).
    RunnerConfig runner_config;

protected:
    AIPassOutcome _exec() override;
    bool _has_to_be_executed() override;

private:
    // Per operator, its first output for every sample (samples, -1); an empty array where the
    // operator has none or the engine gave none.
    // Where the engine declines the model: the IR float reference's outputs stored as the run's
    // reference (OUTPUT, X86_PYTHON) and the store labelled; a graph with a layer class that has
    // no float run leaves no reference (said in the log and the report).
    AIPassOutcome _ir_float_reference(const std::string& model_file, const std::vector<NdArray>& inputs,
                                      const nlohmann::ordered_json& conf, bool val_json);
    // The IR float run's outputs on the store's `inputs`, in the generated model's layout.
    std::vector<NdArray> _ir_float_outputs(const std::string& model_file, const std::vector<NdArray>& inputs,
                                           const nlohmann::ordered_json& conf, bool val_json);
    std::vector<NdArray> per_layer(const TfliteModel& model, const std::vector<NdArray>& inputs, std::int64_t samples,
                                   TfliteEngine eng, const RunnerConfig& cfg, TfliteRunnerSession* session);
    // No engine output for this run (`why` says why): with the user's reference outputs those
    // stand alone; without, the IR float reference stands in. Said in the log and the report.
    AIPassOutcome _no_engine_run(const std::string& why, const std::string& model_file,
                                 const std::vector<NdArray>& inputs, const nlohmann::ordered_json& conf, bool val_json);
};

}  // namespace corvane
