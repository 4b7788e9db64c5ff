// The layer factory: the one place that maps a layer type, or a model format's operator name,
// to the layer class that implements it.
//
// Every layer class is listed once, in `standard_layer_classes()` (no self-registration: a
// static library would drop it), by its class record (layer/layer_class_info.hpp): its name,
// its layer type (if it has one), how to construct it, its operators and class-level answers.
// A class that is not built yet is listed by a pending record with the operator names it will
// answer; creating a layer of it raises NotImplementedError naming the class.
//
// Callers that rewrite layers receive the factory as an `AILayerFactory*`; the tables are
// filled once and never change.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "irs/objects/ai_layer_type.hpp"
#include "irs/objects/custom_layers_information.hpp"
#include "irs/objects/dl_framework.hpp"
#include "irs/objects/layer/layer_class_info.hpp"
#include "core/value.hpp"

namespace corvane {

class AIFormat;
struct LayerShapes;
struct ParamEntry;
// The same aliases as the layer's header; the factory's declarations need only the names.
using AIFormatMap = OrderedMap<std::string, std::shared_ptr<const AIFormat>>;
using CConf = nlohmann::ordered_json;
class Context;
class Logger;

// Receives each debug line of the factory, already formatted.
using FactoryLog = std::function<void(const std::string&)>;

// Which list a class stands in (1-based position; 0: not in that list).
struct LayerClassRow {
    LayerClassInfo cls;
    int regular = 0;
    int training = 0;
};

// Every layer class, in load order.
const std::vector<LayerClassRow>& standard_layer_classes();

// One row per framework operator: name -> class, in walk order.
using FrameworkOperatorMap = OrderedMap<std::string, const LayerClassInfo*>;

class AILayerFactory {
public:
    // The standard tables.
    AILayerFactory();
    // Tables built from other rows (for tools that register extra classes, and tests).
    explicit AILayerFactory(std::vector<LayerClassRow> rows);
    // The tables point into the rows: a factory is never copied.
    AILayerFactory(const AILayerFactory&) = delete;
    AILayerFactory& operator=(const AILayerFactory&) = delete;
    // The standard factory, made once. It has no mutating operation: the reference is
    // non-const only so that it can be handed on as the `AILayerFactory*` of layer rewrites.
    static AILayerFactory& standard();

    // ---- tables ----
    const std::vector<const LayerClassInfo*>& _subclasses() const { return subclasses_; }
    const std::vector<const LayerClassInfo*>& _odl_subclasses() const { return odl_subclasses_; }
    const std::map<AILayerType, const LayerClassInfo*>& _enum_to_class() const { return enum_to_class_; }
    const std::vector<LayerClassRow>& rows() const { return rows_; }

    // ---- creation ----
    // A new layer of the class registered for description.layer_type. AssertionError
    // "{} passed as layer type: {}" for a value that is no member; KeyError carrying the
    // member when no class is registered (MATMUL, STRIDED_SLICE); NotImplementedError naming
    // the class when it is not built yet. Errors of the constructor pass unchanged.
    AILayerPtr create_layer(AILayerDescription description) const;
    AILayerPtr create_layer(std::string name, AILayerType layer_type, std::optional<std::string> original_layer_type,
                            std::vector<ParamEntry> params, std::optional<std::int64_t> original_id,
                            ValueMapPtr attributes, AIFormatMap formats, std::vector<std::string> corresponding_name,
                            LayerShapes shapes) const;
    // The class for an operator of a model format (KeyError naming the operator when no class
    // handles it), and a layer of it.
    const LayerClassInfo& get_layer_class(DLFramework dl_framework, const std::string& operator_name,
                                        bool enable_odl) const;
    AILayerPtr create_layer_for_operator(DLFramework dl_framework, const std::string& operator_name,
                                         AILayerDescription description, bool enable_odl = false) const;

    // ---- framework queries (walk: the regular list, then the training list when switched on) ----
    // AssertionError "Layer {N} supported by {C} and {old}" for a name claimed twice.
    FrameworkOperatorMap get_dl_layer_int_layer(DLFramework dl_framework, bool enable_odl) const;
    // Lets every class register its Keras needs in `custom_layers_info`; the training list is walked in
    // developer mode. One debug line per class before its three calls.
    void get_supported_keras_custom_objects(bool is_keras_3, CustomLayersInformation* custom_layers_info,
                                            const std::string& h5_file, Context* context, Logger* logger,
                                            const FactoryLog& debug = {}) const;
    std::vector<std::string> get_supported_tf_custom_layer(bool enable_odl) const;
    // A later class's parser replaces an earlier one of the same name. AssertionError
    // "get_lambda_operators not overriden by {}" when a class does not refine the operation.
    LambdaOperators get_lambda_operators(bool enable_odl, Logger* logger, const FactoryLog& debug = {}) const;
    // Sorted by "name" (stable; KeyError "name" for an item without it).
    std::vector<CConf> get_lite_apis(bool enable_odl) const;

private:
    std::vector<const LayerClassInfo*> walk(bool enable_odl) const;
    void build_tables();

    std::vector<LayerClassRow> rows_;
    std::vector<const LayerClassInfo*> subclasses_;
    std::vector<const LayerClassInfo*> odl_subclasses_;
    std::map<AILayerType, const LayerClassInfo*> enum_to_class_;
};

}  // namespace corvane
