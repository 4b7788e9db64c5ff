// The class record of a layer class: everything the factory, the importers and the optimisation
// template need to know about a class without holding one of its layers.
//
// Each layer class declares its record and `class_info()` with CORVANE_LAYER_CLASS_RECORD()
// (layer/ai_layer.hpp) and defines `class_record` next to its tables. The record names the class and its layer type, lists the
// operators it imports per model format (written once: this list is the class's
// get_supported_layers answer), holds the class-level operations as typed function pointers
// (a hook of the wrong signature does not compile), and declares the class's rewrites by pass
// kind. Fields left empty fall through to the records in `bases`, in order, ending at AILayer's
// record, which holds the base answers.
//
// A class that is not built yet is a pending record: it answers its operator names and nothing
// else, and creating one of its layers raises NotImplementedError naming it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "irs/objects/ai_layer_type.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "irs/objects/dl_framework.hpp"

namespace corvane {

class AIFormat;
class AILayer;
class AIGraph;
class AIShape;
class AILayerFactory;
class Context;
class Logger;
class OperatorDescriptor;
enum class OptimizationObjective : std::uint16_t;
class TfliteHelper;
class TfliteModel;
class Value;
struct AILayerDescription;
struct KerasImportCall;
struct KerasTfOpInput;
struct KerasTfOpLayer;
struct KerasTfOpRecord;
struct KerasWrapperCall;
struct KerasWrapperPlan;
struct OnnxImportCall;
struct TfliteImportCall;
namespace tflite {
struct Operator;
}
enum class RewriteKind : std::uint16_t;
using AILayerPtr = std::shared_ptr<AILayer>;
using LayerCConf = nlohmann::ordered_json;
using LayerParamRecords = std::vector<std::shared_ptr<OrderedMap<std::string, Value>>>;

// Operator names of one class per model format.
struct LayerOperatorNames {
    std::vector<std::string> keras, onnx, tflite;
    const std::vector<std::string>& of(DLFramework framework) const;
};

// One entry of a class's rewrite table. `check` sees the graph read-only (it decides, it never
// changes anything); `apply` makes the change and tells whether the graph changed. An entry
// without `apply` is declared but not written yet: asking it raises NotImplementedError.
// A class declares its entries' functions by these types: `static LayerRewrite::CheckFunction
// can_merge_x;` and `static LayerRewrite::ApplyFunction merge_x;`.
struct LayerRewrite {
    using CheckFunction = bool(AILayer& layer, const AIGraph* graph, AILayer* wrapper, Context* context,
                               const OptimizationObjective* objective);
    using ApplyFunction = bool(AILayer& layer, AIGraph* graph, AILayerFactory* factory, AILayer* wrapper);
    using Check = CheckFunction*;
    using Apply = ApplyFunction*;

    RewriteKind kind;
    Check check = nullptr;
    Apply apply = nullptr;

    bool is_written() const { return check != nullptr && apply != nullptr; }
};

// A rewrite declared for `kind` whose code is still to come.
constexpr LayerRewrite pending_rewrite(RewriteKind kind) { return LayerRewrite{kind, nullptr, nullptr}; }

// What a TFLite import hook gives back per layer: its description and its parameter records.
// A description whose `name` is empty is named by the importer.
using TfliteImportedLayer = std::pair<AILayerDescription, LayerParamRecords>;
// The formats of an operator's outputs: "out_<i>" -> format of output i, in output order.
using TfliteOutFormats = std::vector<std::pair<std::string, std::shared_ptr<const AIFormat>>>;

struct LayerClassInfo {
    // ---- class-level operations (function pointers: the compiler checks each signature) ----
    using Construct = AILayerPtr (*)(AILayerDescription description);
    using GetSupportedLayers = std::vector<std::string> (*)(DLFramework framework);
    // The import hooks take their format's import call: the layer or operator, its model, the
    // run's context, the logger (formats/import_calls.hpp).
    using ImportKerasLayer = std::vector<AILayerDescription> (*)(const KerasImportCall& call);
    using ImportOnnxLayer = std::vector<AILayerDescription> (*)(const OnnxImportCall& call);
    // A Keras wrapper layer's class reads the wrapper into the layers it stands for
    // (formats/keras/keras_wrapper_plan.hpp) in place of importing it.
    using PlanKerasWrapper = KerasWrapperPlan (*)(const KerasWrapperCall& call);
    // formats/tflite/tflite_operator_walk.hpp. The model is checked (every index in range)
    // before any hook sees it.
    using ImportTfliteLayer = std::vector<TfliteImportedLayer> (*)(const TfliteImportCall& call);
    using GetTfliteParamsCount = int (*)(const std::string& layer_type, int layer_version);
    using ReorderInputTensors = std::vector<std::int64_t> (*)(const std::string& raw_layer_type,
                                                              std::vector<std::int64_t> input_tensors);
    using CreateOnnxPlaceholder = std::pair<bool, std::optional<bool>> (*)(Logger* logger, int input_counter,
                                                                           AILayerType layer_type,
                                                                           const AIShape* input_shape);
    using IsOnnxChannelFirst = bool (*)(Logger* logger, AILayerType layer_type);
    using AddSupportedKerasCustomObjects = void (*)(CustomLayersInformation* custom_layers_info, const std::string& h5_file,
                                                    bool is_keras_3, Context* context, Logger* logger);
    using AddEquivalenceToCustomObjects = void (*)(CustomLayersInformation* custom_layers_info, bool is_keras_3);
    using AddKerasTensorflowOpLayer = void (*)(CustomLayersInformation* custom_layers_info);
    // A Keras TensorFlow-operator layer of a type the class registered (keras_tf_op_layer.hpp);
    // `inputs` are the layer's tensor inputs in operand order.
    using ImportKerasTensorflowOpLayer = std::vector<KerasTfOpRecord> (*)(Logger* logger, const KerasTfOpLayer& raw_layer,
                                                                          const std::vector<KerasTfOpInput>& inputs);
    using GetSupportedTfCustomLayer = std::vector<std::string> (*)();
    using GetLambdaOperators = LambdaOperators (*)();
    using GetLiteApis = std::vector<LayerCConf> (*)();
    using GetDescription = void (*)(OperatorDescriptor& op_desc);
    using GetKerasShortName = std::string (*)(const OperatorDescriptor& op_desc);

    std::string name;                       // "Conv2D"
    std::optional<AILayerType> layer_type;  // its key in the type map; none for list-only classes
    LayerOperatorNames operators;           // per model format
    bool pending = false;                   // not built yet

    // Builds a layer from a description (the class sets its own type): `&construct_layer<T>`.
    // Empty for classes that make no layer.
    Construct construct = nullptr;
    // Only for a class whose answer is not its fixed `operators` lists.
    GetSupportedLayers get_supported_layers = nullptr;
    ImportKerasLayer import_keras_layer = nullptr;
    PlanKerasWrapper plan_keras_wrapper = nullptr;
    ImportOnnxLayer import_onnx_layer = nullptr;
    ImportTfliteLayer import_tflite_layer = nullptr;
    GetTfliteParamsCount get_tflite_params_count = nullptr;
    ReorderInputTensors reorder_input_tensors = nullptr;
    CreateOnnxPlaceholder create_onnx_placeholder = nullptr;
    IsOnnxChannelFirst is_onnx_channel_first = nullptr;
    AddSupportedKerasCustomObjects add_supported_keras_custom_objects = nullptr;
    AddEquivalenceToCustomObjects add_equivalence_to_custom_objects = nullptr;
    AddKerasTensorflowOpLayer add_keras_tensorflow_op_layer = nullptr;
    ImportKerasTensorflowOpLayer import_keras_tensorflow_op_layer = nullptr;
    GetSupportedTfCustomLayer get_supported_tf_custom_layer = nullptr;
    GetLambdaOperators get_lambda_operators = nullptr;
    GetLiteApis get_lite_apis = nullptr;
    GetDescription get_description = nullptr;
    // The name under which the supported-operators report shows a Keras operator.
    GetKerasShortName get_keras_short_name = nullptr;

    // The class's own rewrites, one entry per pass kind.
    std::vector<LayerRewrite> rewrites;
    // The records of the class's direct bases, in declaration order. Hooks and rewrites not
    // found in this record are looked up along `linearized()`.
    std::vector<const LayerClassInfo*> bases;

    bool is_built() const { return construct != nullptr; }
    // This record, then its bases in fall-through order: depth first, left to right, a record
    // reached twice kept at its last place, so that a shared base (AILayer, ComputationLayer)
    // comes after every class that derives from it, as in Python's method order.
    std::vector<const LayerClassInfo*> linearized() const;
    // The class's text form in messages: "corvane::Conv2D".
    std::string str() const { return "corvane::" + name; }

    // ---- rewrites ----
    // The entry for `kind` in this record or, failing that, in its bases; null when the class
    // declares no rewrite of that kind. `declared_by` receives the record holding the entry.
    const LayerRewrite* find_rewrite(RewriteKind kind, const LayerClassInfo** declared_by = nullptr) const;
    bool declares(RewriteKind kind) const { return find_rewrite(kind) != nullptr; }
    // The written entry for `kind`, or null when none is declared; NotImplementedError naming
    // the class and the kind when the entry is declared but not written.
    const LayerRewrite* written_rewrite(RewriteKind kind) const;
    // Whether the base chain ends at AILayer's record.
    bool reaches_base() const;

    // ---- class-level answers (the hook, a base's, or the base answer) ----
    std::vector<std::string> supported_layers(DLFramework framework) const;
    std::vector<AILayerDescription> import_keras(const KerasImportCall& call) const;
    std::vector<AILayerDescription> import_onnx(const OnnxImportCall& call) const;
    std::vector<TfliteImportedLayer> import_tflite(const TfliteImportCall& call) const;
    int tflite_params_count(const std::string& layer_type, int layer_version) const;
    std::vector<std::int64_t> reorder_inputs(const std::string& raw_layer_type,
                                             std::vector<std::int64_t> input_tensors) const;
    std::pair<bool, std::optional<bool>> onnx_placeholder(Logger* logger, int input_counter, AILayerType layer_type,
                                                          const AIShape* input_shape) const;
    bool onnx_channel_first(Logger* logger, AILayerType layer_type) const;
    void keras_custom_objects(CustomLayersInformation* custom_layers_info, const std::string& h5_file, bool is_keras_3,
                              Context* context, Logger* logger) const;
    void equivalence_to_custom_objects(CustomLayersInformation* custom_layers_info, bool is_keras_3) const;
    void keras_tensorflow_op_layer(CustomLayersInformation* custom_layers_info) const;
    std::vector<std::string> supported_tf_custom_layer() const;
    LambdaOperators lambda_operators() const;
    std::vector<LayerCConf> lite_apis() const;
    // Fills the descriptor; a pending class, or one that gives no description, marks it not
    // supported, so that only operators a built class describes are listed.
    void describe(OperatorDescriptor& op_desc) const;
    // The displayed name: for Keras the class's Keras short name (AssertionError
    // "_get_keras_short_name to be implemented for layer supporting {}" without one), else s_name.
    std::string short_name(const OperatorDescriptor& op_desc) const;

    // The first non-empty `field` along `linearized()`; null when none has one.
    template <typename F>
    F hook(F LayerClassInfo::*field) const {
        if (this->*field) return this->*field;
        for (const LayerClassInfo* record : linearized())
            if (record->*field) return record->*field;
        return nullptr;
    }
};

// A class that is not built yet: it answers `names`, registers nothing, and construction
// raises NotImplementedError "layer class <name>" (the driver shows "NOT IMPLEMENTED: ...").
LayerClassInfo pending_layer_class(std::string name, std::optional<AILayerType> layer_type, LayerOperatorNames names,
                                   std::vector<LayerRewrite> rewrites = {});

}  // namespace corvane
