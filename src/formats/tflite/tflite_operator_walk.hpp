// The walk over the operators of a TFLite model's first subgraph, against a narrow interface:
// the layer classes answer through `TfliteImportHooks` looked up by operator type, and the graph
// side receives graph inputs, constants, layers and the model outputs through `TfliteGraphSink`.
// The walk names every layer (one name set for all of them, inputs and constants included),
// resolves every operator input to the layer output that produces it, and stops with one error
// naming every operator type that no class imports.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "irs/objects/ai_format.hpp"
#include "formats/tflite/tflite_model.hpp"
#include "formats/tflite/tflite_operator_inputs.hpp"
#include "utilities/nd_array.hpp"

namespace corvane {

class Context;
class Logger;
class TfliteHelper;

// One layer of an operator's import: a preferred name, the layer class's own description (the
// walk hands it on untouched) and the parameter arrays.
struct TfliteSubLayer {
    std::optional<std::string> name;
    std::any description;
    std::vector<NdArray> params;
    // The stored buffers of the operator's constant inputs (`tflite_constant_origin`, '+' between
    // them): the arrays the layer makes from them are of those buffers.
    std::string param_origin;
    // By default a layer reads the one before it (the first: the operator's activation inputs)
    // and the last one gives the operator's outputs. Layers side by side name their inputs here:
    // {-1, k} the operator's activation input k, {j, slot} output `slot` of the operator's layer j.
    std::optional<std::vector<std::pair<int, int>>> reads;
    // The operator outputs this layer's outputs 0, 1, ... give (empty: none, unless it is last
    // and no layer of the operator names any).
    std::vector<int> op_outputs;
};

// A class's import states `reads` and `op_outputs` of a layer as these description attributes
// (a list of [j, slot] pairs; a list of output numbers), which the walk's caller takes out.
inline constexpr const char* kTfliteReadsAttribute = "tflite_sub_layer_reads";
inline constexpr const char* kTfliteOutputsAttribute = "tflite_sub_layer_outputs";

// What a layer class's import receives.
struct TfliteImportCall {
    Logger* logger;
    Context& context;
    const TfliteModel& model;
    const tflite::Operator& raw_layer;
    const TfliteHelper& tflite_helper;
    int index;
    const std::vector<std::pair<std::string, AIFormatPtr>>& out_fmts;

    // The operator's type name ("CONV_2D", a custom code, ...), as the helper reads it.
    std::string layer_type() const;
};

// The class-level operations of the layer class that imports one operator type.
struct TfliteImportHooks {
    // n >= 0: the last n inputs are parameters; n < 0: the first -n.
    std::function<int(const std::string& type, int version)> get_tflite_params_count;
    // The operator's input tensor indices in the order the import expects (-1: absent); empty:
    // as stored.
    std::function<std::vector<std::int64_t>(const std::string& type, std::vector<std::int64_t>)>
        reorder_input_tensors;
    // One sub-layer per layer, in chain order (first takes the operator's inputs, last gives its outputs).
    std::function<std::vector<TfliteSubLayer>(const TfliteImportCall&)> import_tflite_layer;
};

// The hooks for an operator type; nullptr when no class imports it.
using TfliteHookLookup = std::function<const TfliteImportHooks*(const std::string& type)>;

// A layer output: (layer name, output slot).
using TfliteInputRef = std::pair<std::string, int>;

class TfliteGraphSink {
public:
    virtual ~TfliteGraphSink() = default;
    // A graph input (no data) or a constant, made when its first user is walked.
    virtual void add_source(const std::string& name, int original_id, const TfliteSourceTensor& record,
                            AIFormatPtr format) = 0;
    // A layer of operator `original_id`, its input ports connected to `inputs` in order.
    virtual void add_layer(const std::string& name, const std::string& original_layer_type, int original_id,
                           std::vector<std::string> corresponding_name, TfliteSubLayer sub_layer,
                           const std::vector<TfliteInputRef>& inputs) = 0;
    // Once, after the last operator: the model outputs in the model's order.
    virtual void finalize(const std::vector<TfliteInputRef>& outputs) = 0;
};

// The importer's name maps, kept across the walk.
struct TfliteWalkState {
    // Every name given to a layer of the graph being built.
    std::set<std::string> layer_names;
    // Model tensor name -> the layer output that produces it.
    std::map<std::string, TfliteInputRef> tensor_to_layer_index;
};

// `name`, or `name` + "_TYPE_NAME" as often as needed to be unused in `assigned`.
std::string deduplicate_layer_name(std::string name, const std::set<std::string>& assigned);

// InvalidModelError naming the first operator of subgraph 0 whose inputs break what TFLite's own
// kernels require of its type (ADD with one input, STRIDED_SLICE without its strides, ...).
void check_tflite_operator_arities(const TfliteModel& model, const TfliteHelper& helper);

// Imports subgraph 0. NotImplementedError "Unsupported layer types: A, B, stopping." (sorted)
// after visiting every operator when some type has no hooks; finalize is then not called.
void walk_tflite_operators(const TfliteModel& model, const TfliteHelper& helper, Context& context,
                           const TfliteHookLookup& hooks, TfliteGraphSink& sink, TfliteWalkState& state,
                           Logger* logger = nullptr);

}  // namespace corvane
